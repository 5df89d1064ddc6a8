// The core-file target against cores of the fixture: one written by gdb's
// gcore from a live process, one written by the kernel when the fixture
// crashes. Threads, the faulting thread, signal information and call
// stacks are compared with gdb reading the same core; read-only data of
// the executable reads back although the core leaves it out.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "fixture.h"
#include "live_process.h"
#include "pmap.h"
#include "process.h"
#include "target/target.h"
#include "walk.h"

namespace vxtest {
namespace {

const std::set<std::string> kFixtureFunctions = {"block_forever",
    "worker_inner", "worker", "main_inner", "main_outer", "main",
    "crash_inner"};

std::string
FixtureNames(const std::vector<std::string> &names)
{
	std::string out;
	for (const std::string &n : names)
		if (kFixtureFunctions.count(n))
			out += n + " ";
	return out;
}

class CoreTest : public ::testing::TestWithParam<const char *> {
protected:
	void
	SetUp() override
	{
		InitLibrary();
	}

	// Loads the core and checks it against gdb on the same files.
	void
	Check(const std::string &program, const std::string &core,
	    size_t threads, pid_t faulting, int signo)
	{
		auto gdb = GdbCoreThreads(program, core);
		vx_target target = {};
		vx_process p = {};
		vx_error e = {};
		ASSERT_TRUE(vx_target_core(
		    &target, core.c_str(), program.c_str(), nullptr, &e))
		    << vx_error_message(&e);
		ASSERT_TRUE(vx_process_attach(&p, &target, nullptr, &e))
		    << vx_error_message(&e);
		EXPECT_EQ(p.n_threads, threads);
		EXPECT_EQ(gdb.size(), threads);
		if (faulting != 0) {
			vx_thread *t = vx_process_thread_get(&p, faulting);
			ASSERT_NE(t, nullptr);
			EXPECT_TRUE(t->flags & VX_THREAD_FAULTED);
			siginfo_t info;
			ASSERT_EQ(vx_process_thread_siginfo(t, &info, &e),
			    VX_PROCESS_SIGINFO_SUCCESS);
			EXPECT_EQ(info.si_signo, signo);
		}
		for (auto &[tid, g] : gdb) {
			vx_thread *t = vx_process_thread_get(&p, tid);
			ASSERT_NE(t, nullptr) << tid;
			vx stack = {};
			ASSERT_TRUE(vx_thread_walk(&stack, t, 0));
			std::vector<std::string> ours;
			for (size_t i = 0; i < stack.n_frame; i++) {
				const char *n = vx_symbol_name_address(
				    &stack.frame[i].cursor,
				    vx_unwind_effective_pc(
				        &stack.frame[i].cursor));
				ours.push_back(n ? n : "??");
			}
			EXPECT_EQ(FixtureNames(ours), FixtureNames(g.functions))
			    << tid;
			EXPECT_FALSE(FixtureNames(ours).empty()) << tid;
			vx_deinit(&stack);
		}
		// The string constant lives in a read-only segment no core holds.
		uint64_t address = 0;
		ASSERT_NE(vx_pmap_symbol_name(&p.map, nullptr, "fixture_rodata",
		              nullptr, nullptr, &address),
		    nullptr);
		char text[32] = {};
		ASSERT_EQ(vx_process_read(&p, address, text, 23, &e), 23)
		    << vx_error_message(&e);
		EXPECT_STREQ(text, "fixture read-only text");
		// And the data segment reads the values the process held.
		ASSERT_NE(vx_pmap_symbol_name(&p.map, nullptr, "fixture_global",
		              nullptr, nullptr, &address),
		    nullptr);
		int value = 0;
		ASSERT_EQ(
		    vx_process_read(&p, address, &value, sizeof value, &e),
		    ssize_t(sizeof value));
		EXPECT_EQ(value, 42);
		// Live-only operations are refused.
		EXPECT_FALSE(vx_process_detach(&p, 0, &e));
		EXPECT_STREQ(e.message, "Operation unsupported");
		vx_process_deinit(&p);
		vx_target_deinit(&target);
	}
};

TEST_P(CoreTest, GcoreOfALiveProcessMatchesGdb)
{
	std::string why = PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	TempDir dir;
	std::string program = LiveFixture(GetParam());
	LiveProcess fixture(program, "threads");
	ASSERT_TRUE(fixture.ready());
	std::string core = dir.File("gcore");
	ASSERT_TRUE(Gcore(fixture.pid(), core));
	Check(program, core, 3, 0, 0);
}

TEST_P(CoreTest, KernelCoreOfACrashMatchesGdb)
{
	std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
	std::string pattern;
	std::getline(pattern_file, pattern);
	if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/' ||
	    pattern.find('%') != std::string::npos)
		GTEST_SKIP()
		    << "the kernel writes cores elsewhere here (core_pattern \""
		    << pattern << "\")";
	TempDir dir;
	std::string program = LiveFixture(GetParam());
	LiveProcess fixture(program, "crash", dir.path());
	ASSERT_TRUE(fixture.ready());
	pid_t pid = fixture.pid();
	int status = fixture.Wait();
	ASSERT_TRUE(WIFSIGNALED(status));
	std::string core = dir.File(pattern);
	if (access(core.c_str(), R_OK) != 0)
		GTEST_SKIP()
		    << "no kernel core was written ("
		    << (WCOREDUMP(status) ? "dumped" : "not dumped") << ")";
	Check(program, core, 3, pid, SIGSEGV);
}

INSTANTIATE_TEST_SUITE_P(Optimisation, CoreTest,
    ::testing::Values("-O0", "-O2"),
    [](const auto &info) { return std::string(info.param + 1); });

TEST(CoreTargetTest, RefusesFilesThatAreNotCores)
{
	InitLibrary();
	TempDir dir;
	dir.Write("text", "not an ELF file");
	vx_target target = {};
	vx_error e = {};
	std::string program = LiveFixture("-O0");
	EXPECT_FALSE(vx_target_core(
	    &target, program.c_str(), program.c_str(), nullptr, &e));
	EXPECT_STREQ(e.message, "no target type found");
	EXPECT_FALSE(vx_target_core(&target, dir.File("missing").c_str(),
	    program.c_str(), nullptr, &e));
	EXPECT_STREQ(e.message, "failed to canonicalize core file path");
}

} // namespace
} // namespace vxtest
