// The live-process target against forked fixtures: threads, registers and
// maps against /proc and gdb, call stacks walked by CFI and frame pointers
// against gdb's "bt", signal frames, a bad function pointer, and detach.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "rovar/bf.h"
#include "rovar/dwarf/frame.h"
#include "rovar/dwarf/lines.h"
#include "fixture.h"
#include "live_process.h"
#include "rovar/pmap.h"
#include "rovar/process.h"
#include "rovar/target/target.h"
#include "rovar/walk.h"

// The proc-service callbacks the library defines besides the exported ones.
extern "C" {
// Declared here with C linkage so that the calls below bind to the library's unmangled
// definitions. The struct stays opaque: the test passes a cast vx_process pointer for it.
struct ps_prochandle;
int ps_pread(struct ps_prochandle *, void *, void *, size_t);
int ps_pwrite(struct ps_prochandle *, void *, const void *, size_t);
int ps_pstop(struct ps_prochandle *);
int ps_lcontinue(struct ps_prochandle *, int);
}

namespace vxtest {
namespace {

// Both sides of a stack comparison are cut down to these names, so libc's frames, which gdb and
// the library may name differently, do not decide a test. A fixture function absent from this set
// is dropped from both sides, and a mismatch in it goes unnoticed.
const std::set<std::string> kFixtureFunctions = {"block_forever",
    "worker_inner", "worker", "main_inner", "main_outer", "main",
    "handler_wait", "handler", "raise_here", "call_bad", "crash_inner",
    "block_until_stopped", "no_return_rule"};

// Order and repeats are kept, so a swapped or doubled fixture frame still shows as a difference.
std::vector<std::string>
FixtureOnly(const std::vector<std::string> &names)
{
	std::vector<std::string> out;
	for (const std::string &n : names)
		if (kFixtureFunctions.count(n))
			out.push_back(n);
	return out;
}

// Function names of a thread's walk, innermost first, with the frames.
std::vector<std::string>
Names(vx_thread *t, vx *stack)
{
	// The caller passes a zeroed vx and releases it with vx_deinit() once it is done with the
	// frames; the walk's result stays usable after this returns.
	std::vector<std::string> names;
	// The limit 0 walks the whole stack. EXPECT is used because ASSERT returns without a value and
	// so cannot stand in a function that returns one; after a failed walk the names cover whatever
	// frames the stack holds.
	EXPECT_TRUE(vx_thread_walk(stack, t, 0));
	for (size_t i = 0; i < stack->n_frame; i++) {
		vx_unwind_cursor *c = &stack->frame[i].cursor;
		// A caller's saved PC is a return address, one past its call. When the call is the last
		// instruction of a function, that address already belongs to the next symbol, hence the
		// effective PC.
		uint64_t pc = vx_unwind_effective_pc(c);
		const char *n = vx_symbol_name_address(c, pc);
		// A frame without a symbol still gets an entry, which keeps names[i] the name of
		// stack->frame[i]. LastFrameOfAShortWalkHasNoFrameBase uses an index found in the names to
		// pick a frame.
		names.push_back(n ? n : "??");
	}
	return names;
}

// Comparing joined strings makes a failure print both stacks whole. The trailing space does no
// harm, since both sides get it.
std::string
Join(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + " ";
	return s;
}

// The parameter is the optimisation flag of the fixture build, so a TEST_P body runs once for -O0
// and once for -O2. A skip raised in SetUp keeps the body from running, so the tests attach
// without asking again whether ptrace works.
class LiveTest : public ::testing::TestWithParam<const char *> {
protected:
	void
	SetUp() override
	{
		if (std::string why = TracedSetUp(); !why.empty())
			GTEST_SKIP() << why;
	}
};

TEST_P(LiveTest, ThreadsRegistersAndMapsMatchProcAndGdb)
{
	LiveProcess fixture(LiveFixture(GetParam()), "threads");
	ASSERT_TRUE(fixture.ready());
	// gdb has to be finished before Attached is made, because a task can have only one tracer at a
	// time. The registers of the two inspections can be compared because the fixture's threads
	// stay blocked in between.
	auto gdb = GdbThreads(
	    fixture.pid(), "thread apply all info registers rip rsp");
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	vx_process *p = a.process();

	std::vector<pid_t> tasks = fixture.Tasks();
	EXPECT_EQ(p->n_threads, tasks.size());
	for (pid_t tid : tasks) {
		vx_thread *t = vx_process_thread_get(p, tid);
		ASSERT_NE(t, nullptr) << tid;
		// One bit per register, all set: with a count of 17, for example, the mask would be
		// 0x1ffff. A register that was not fetched leaves its bit clear and fails here.
		EXPECT_EQ(
		    t->cursor.registers.present, (1u << VX_REG_COUNT) - 1);
		EXPECT_EQ(
		    t->cursor.registers.ip, t->cursor.registers.r[VX_REG_RIP]);
		// A task that gdb did not list is passed over here; the check for an empty map after the
		// loop keeps the test from passing with nothing compared.
		if (gdb.count(tid)) {
			EXPECT_EQ(t->cursor.registers.r[VX_REG_RIP],
			    gdb[tid].registers["rip"])
			    << tid;
			EXPECT_EQ(t->cursor.registers.r[VX_REG_RSP],
			    gdb[tid].registers["rsp"])
			    << tid;
		}
	}
	if (gdb.empty())
		ADD_FAILURE() << "gdb gave no threads";

	// Every line of the maps file is an entry, in the same order.
	std::ifstream maps("/proc/" + std::to_string(fixture.pid()) + "/maps");
	// The process is still attached and stopped while the file is read, so its mappings cannot
	// change under the comparison. A line starting "7ffc0000-7ffc2000" gives the base 0x7ffc0000.
	std::vector<uint64_t> bases;
	for (std::string line; std::getline(maps, line);)
		bases.push_back(
		    std::stoull(line.substr(0, line.find('-')), nullptr, 16));
	// This must stop the test on a mismatch, since the loop below indexes both lists with the same
	// i.
	ASSERT_EQ(p->map.cache.address_length, bases.size());
	for (size_t i = 0; i < bases.size(); i++)
		EXPECT_EQ(p->map.cache.address[i].base, bases[i]);
	uint64_t low = 0, high = 0;
	EXPECT_TRUE(vx_pmap_stack_boundaries(p, &low, &high));
	vx_thread *main = vx_process_thread_get(p, fixture.pid());
	ASSERT_NE(main, nullptr);
	// The range is half-open: low belongs to the stack, high is the first address past it.
	EXPECT_TRUE(main->cursor.registers.r[VX_REG_RSP] >= low &&
	    main->cursor.registers.r[VX_REG_RSP] < high);
	ASSERT_NE(p->executable, nullptr);
	EXPECT_EQ(std::string(p->exec_path), LiveFixture(GetParam()));

	// Memory reads: the fixture's global through its symbol.
	uint64_t address = 0;
	ASSERT_NE(vx_pmap_symbol_name(&p->map, nullptr, "fixture_global",
	              nullptr, nullptr, &address),
	    nullptr);
	int value = 0;
	vx_error e = {};
	ASSERT_EQ(vx_process_read(p, address, &value, sizeof value, &e),
	    ssize_t(sizeof value));
	EXPECT_EQ(value, 42);

	// Thread-local storage through libthread_db: the main thread keeps
	// the initial value, the workers stored their arguments.
	std::string tls_error;
	std::map<pid_t, int> tls = FixtureTls(p, &tls_error);
	// Three threads: the main one and two workers. The size is checked before the lookup by pid,
	// because operator[] would add a zero entry for a missing thread.
	EXPECT_EQ(tls.size(), 3u) << tls_error;
	EXPECT_EQ(tls[fixture.pid()], 7);
	// Which worker got which thread id is not known, so the values are compared as a sorted
	// collection without their ids.
	std::multiset<int> values;
	for (auto &[tid, v] : tls)
		values.insert(v);
	EXPECT_EQ(values, (std::multiset<int>{7, 100, 101}));

	// The environment of the process, as the target reads it.
	const char *path = nullptr;
	EXPECT_TRUE(vx_process_environ_lookup(p, "PATH", &path, &e));
	// The fixture inherits this program's environment, so both must see the same PATH. Without one
	// here there is nothing to compare with, and getenv's null must not reach the string
	// comparison.
	if (getenv("PATH") != nullptr) {
		EXPECT_STREQ(path, getenv("PATH"));
	}
}

TEST_P(LiveTest, CallStacksMatchGdb)
{
	LiveProcess fixture(LiveFixture(GetParam()), "threads");
	ASSERT_TRUE(fixture.ready());
	auto gdb = GdbThreads(fixture.pid());
	ASSERT_EQ(gdb.size(), 3u);
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	// The loop is driven by gdb's threads; the assertion on the count above ensures that it runs
	// for all three.
	for (auto &[tid, g] : gdb) {
		vx_thread *t = vx_process_thread_get(a.process(), tid);
		ASSERT_NE(t, nullptr);
		vx stack = {};
		std::vector<std::string> ours = Names(t, &stack);
		EXPECT_EQ(
		    Join(FixtureOnly(ours)), Join(FixtureOnly(g.functions)))
		    << "ours: " << Join(ours) << "\ngdb: " << Join(g.functions);
		// Two empty filtered lists would compare equal, so the match above only means something if
		// at least one fixture function was found.
		EXPECT_FALSE(FixtureOnly(ours).empty());
		// Every frame after the first is a caller: the stack only grows.
		for (size_t i = 1; i < stack.n_frame; i++)
			EXPECT_GT(stack.frame[i].cursor.registers.r[VX_REG_RSP],
			    stack.frame[i - 1].cursor.registers.r[VX_REG_RSP]);
		vx_deinit(&stack);
	}
}

TEST_P(LiveTest, SignalHandlerFrameCarriesSiginfo)
{
	LiveProcess fixture(LiveFixture(GetParam()), "signal");
	ASSERT_TRUE(fixture.ready());
	auto gdb = GdbThreads(fixture.pid());
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	vx_thread *t = vx_process_thread_get(a.process(), fixture.pid());
	ASSERT_NE(t, nullptr);
	vx stack = {};
	std::vector<std::string> ours = Names(t, &stack);
	EXPECT_EQ(Join(FixtureOnly(ours)),
	    Join(FixtureOnly(gdb[fixture.pid()].functions)))
	    << "ours: " << Join(ours)
	    << "\ngdb: " << Join(gdb[fixture.pid()].functions);
	// The frame interrupted by the signal is the first signal frame; its
	// information lies above the trampoline.
	size_t interrupted = 0;
	// The search starts at 1 and stops at the first hit, which leaves 0 free to mean that no
	// signal frame was found.
	for (size_t i = 1; i < stack.n_frame && interrupted == 0; i++)
		if (stack.frame[i].cursor.flags & VX_UNWIND_SIGNAL)
			interrupted = i;
	ASSERT_NE(interrupted, 0u) << Join(ours);
	siginfo_t info = {};
	EXPECT_EQ(vx_frame_siginfo(&info, &stack.frame[interrupted]),
	    VX_PROCESS_SIGINFO_SUCCESS);
	EXPECT_EQ(info.si_signo, SIGUSR1)
	    << "interrupted frame " << interrupted << " of " << Join(ours);
	// The fixture sends the signal to itself, so the sender recorded by the kernel is its own pid.
	EXPECT_EQ(info.si_pid, fixture.pid());
	// The innermost frame runs inside the handler and was not itself interrupted, so asking it for
	// signal information must give none, not the data of the outer frame.
	EXPECT_EQ(
	    vx_frame_siginfo(&info, &stack.frame[0]), VX_PROCESS_SIGINFO_NONE);
	vx_deinit(&stack);
}

TEST_P(LiveTest, BadFunctionPointerIsRecoveredFromTheStack)
{
	LiveProcess fixture(LiveFixture(GetParam()), "badptr");
	ASSERT_TRUE(fixture.ready());
	auto gdb = GdbThreads(fixture.pid());
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	vx_thread *t = vx_process_thread_get(a.process(), fixture.pid());
	ASSERT_NE(t, nullptr);
	vx stack = {};
	std::vector<std::string> ours = Names(t, &stack);
	EXPECT_EQ(Join(FixtureOnly(ours)),
	    Join(FixtureOnly(gdb[fixture.pid()].functions)))
	    << "ours: " << Join(ours)
	    << "\ngdb: " << Join(gdb[fixture.pid()].functions);
	bool rescued = false;
	// The body reads frame i + 1, so the last frame is left out: with four frames i runs from 0 to
	// 2. Written as i + 1 < n_frame, the bound also holds for an empty stack, where n_frame - 1
	// would wrap around.
	for (size_t i = 0; i + 1 < stack.n_frame; i++)
		if (stack.frame[i].cursor.registers.r[VX_REG_RIP] == 0x10) {
			rescued = true;
			// The flag sits on the recovered caller, not on the frame with the bad PC: it tells
			// how a frame was found. The call pushed 8 bytes and nothing ran at 0x10, so the
			// return address is still at the top of the stack; a stack pointer of 0x7000 there
			// means 0x7008 in the caller.
			EXPECT_TRUE(
			    stack.frame[i + 1].flags & VX_FRAME_FALLBACK);
			// The caller's stack pointer lies above the pushed return address.
			EXPECT_EQ(
			    stack.frame[i + 1].cursor.registers.r[VX_REG_RSP],
			    stack.frame[i].cursor.registers.r[VX_REG_RSP] + 8);
		}
	// Without this the test would pass if the walk never produced a frame at 0x10 with a caller
	// after it.
	EXPECT_TRUE(rescued) << Join(ours);
	vx_deinit(&stack);
}

// Call-frame rules that keep the return address "same value" say nothing
// of where the caller is: the walk ends at that frame, as gdb's ("frame
// did not save the PC"), instead of repeating the frame.
TEST_P(LiveTest, AReturnAddressTheRulesDoNotSaveEndsTheWalk)
{
	LiveProcess fixture(LiveFixture(GetParam()), "norule");
	ASSERT_TRUE(fixture.ready());
	auto gdb = GdbThreads(fixture.pid());
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	vx_thread *t = vx_process_thread_get(a.process(), fixture.pid());
	ASSERT_NE(t, nullptr);
	vx stack = {};
	std::vector<std::string> ours = Names(t, &stack);
	EXPECT_EQ(Join(FixtureOnly(ours)),
	    Join(FixtureOnly(gdb[fixture.pid()].functions)))
	    << "ours: " << Join(ours)
	    << "\ngdb: " << Join(gdb[fixture.pid()].functions);
	// back() on an empty vector is undefined, so an empty walk has to end the test here.
	ASSERT_FALSE(ours.empty());
	EXPECT_EQ(ours.back(), "no_return_rule") << Join(ours);
	vx_deinit(&stack);
}

// Takes over SetUp for tests that choose their build themselves. They are declared with TEST_F, so
// no parameter is set and GetParam() must not be called in them.
class LiveTargetTest : public LiveTest {};

// Names of a resolved frame with its inline frames, innermost first, as
// addr2line -i prints them.
std::vector<std::string>
ResolvedNames(vx_frame *f)
{
	std::vector<std::string> names;
	// The list starts at the innermost inline frame and runs outwards; the function that
	// physically owns the frame is added last. For inline_host that gives two inlined names and
	// then inline_host itself.
	for (vx_frame *i = f->inlined; i != nullptr; i = i->inlined)
		names.push_back(i->name ? i->name : "??");
	names.push_back(f->name ? f->name : "??");
	return names;
}

// At -O0; the frames of the -O2 fixture, with their tail-call frames and
// variables, are compared with gdb in bt_full_test.cc.
TEST_F(LiveTargetTest, FramesResolveWithInlineFramesAsAddr2line)
{
	LiveProcess fixture(LiveFixture("-O0"), "inline");
	ASSERT_TRUE(fixture.ready());
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	vx_thread *t = vx_process_thread_get(a.process(), fixture.pid());
	ASSERT_NE(t, nullptr);
	vx stack = {};
	ASSERT_TRUE(vx_thread_walk(&stack, t, 0));
	// Set once the loop meets inline_host, so a walk that misses the frame fails instead of
	// skipping the checks on its variables.
	bool host = false;
	for (size_t i = 0; i < stack.n_frame; i++) {
		vx_frame *f = &stack.frame[i];
		uint64_t pc = vx_unwind_effective_pc(&f->cursor);
		vx_bf *bf = vx_process_backing_file(a.process(), pc);
		// Frames in other objects, such as libc, are passed over: only the fixture is known to be
		// built for this comparison.
		if (bf == nullptr ||
		    std::string(bf->path) != LiveFixture("-O0"))
			continue;
		vx_dwarf *dwarf = vx_bf_dwarf(bf);
		ASSERT_NE(dwarf, nullptr);
		std::string out;
		char address[32];
		// addr2line wants the address as linked, so the load offset is taken off: a PC of
		// 0x555555555149 in an object relocated by 0x555555554000 becomes 0x1149.
		snprintf(address, sizeof address, "%#llx",
		    (unsigned long long)(pc - vx_bf_relocate(bf)));
		ASSERT_TRUE(vxtest::Run("addr2line -f -i -e " +
		        std::string(bf->path) + " " + address,
		    &out));
		std::vector<std::string> lines = Lines(out);
		ASSERT_GE(lines.size(), 2u);
		if (lines[1].rfind("??", 0) == 0) {
			// Start-up code without debug information.
			EXPECT_FALSE(vx_dwarf_resolve_frame(
			    f, dwarf, VX_DWARF_RESOLVE_INLINE))
			    << lines[0];
			continue;
		}
		ASSERT_TRUE(
		    vx_dwarf_resolve_frame(f, dwarf, VX_DWARF_RESOLVE_INLINE))
		    << vx_error_message(&f->error) << " " << lines[0];
		std::vector<std::string> expected;
		// With -f, addr2line prints two lines per function, the name and then the position, so the
		// names are at 0, 2, 4 and so on.
		for (size_t l = 0; l < lines.size(); l += 2)
			expected.push_back(lines[l]);
		EXPECT_EQ(Join(ResolvedNames(f)), Join(expected)) << address;
		if (f->name != nullptr &&
		    std::string(f->name) == "inline_host") {
			host = true;
			EXPECT_EQ(ResolvedNames(f).size(), 3u);
			{
				// Parameters and locals of the frame read their values.
				vx_variable *n = vx_frame_fprm(f, 0);
				ASSERT_NE(n, nullptr);
				EXPECT_STREQ(n->name, "n");
				ASSERT_TRUE(vx_variable_value(n))
				    << vx_error_message(&n->error);
				EXPECT_EQ(n->value.v.ll, 5);
				vx_variable *local =
				    vx_frame_variable_find(f, "local");
				ASSERT_NE(local, nullptr);
				ASSERT_TRUE(vx_variable_value(local))
				    << vx_error_message(&local->error);
				EXPECT_EQ(local->value.v.ll, 6);
			}
		}
	}
	EXPECT_TRUE(host);
	vx_deinit(&stack);
}

// Test names may hold only letters, digits and underscores, so the leading dash is skipped: "-O2"
// becomes "O2".
INSTANTIATE_TEST_SUITE_P(Optimisation, LiveTest,
    ::testing::Values("-O0", "-O2"),
    [](const auto &info) { return std::string(info.param + 1); });

// The last frame of a walk cut short has no caller, so no CFA: it is still
// named, and a variable located from its frame base (the CFA at -O0) is not
// read at an offset from 0.
TEST_F(LiveTargetTest, LastFrameOfAShortWalkHasNoFrameBase)
{
	LiveProcess fixture(LiveFixture("-O0"), "threads");
	ASSERT_TRUE(fixture.ready());
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	vx_thread *t = vx_process_thread_get(a.process(), fixture.pid());
	ASSERT_NE(t, nullptr);
	vx full = {};
	// The full walk only serves to find the index of main_inner, as the number of libc frames
	// below it is not fixed. The short walks then use that index as their limit.
	std::vector<std::string> names = Names(t, &full);
	vx_deinit(&full);
	size_t at = 0;
	while (at < names.size() && names[at] != "main_inner")
		at++;
	ASSERT_LT(at, names.size()) << Join(names);
	// An index of 0 would be passed on as the limit 0, which walks the whole stack instead of
	// cutting it short.
	ASSERT_GT(at, 0u);
	// The limit counts steps to a caller, not frames. If main_inner is at index 3, a limit of 3
	// gives frames 0 to 3 with main_inner last, and a limit of 4 adds its caller.
	for (size_t count : {at, at + 1}) {
		SCOPED_TRACE(count == at ? "last frame" : "with its caller");
		vx stack = {};
		ASSERT_TRUE(vx_thread_walk(&stack, t, count));
		ASSERT_GT(stack.n_frame, at);
		vx_frame *f = &stack.frame[at];
		vx_bf *bf = vx_process_backing_file(
		    a.process(), vx_unwind_effective_pc(&f->cursor));
		ASSERT_NE(bf, nullptr);
		vx_dwarf *dwarf = vx_bf_dwarf(bf);
		ASSERT_NE(dwarf, nullptr);
		ASSERT_TRUE(vx_dwarf_resolve_frame(f, dwarf, 0))
		    << vx_error_message(&f->error);
		EXPECT_STREQ(f->name, "main_inner");
		vx_variable *n = vx_frame_fprm(f, 0);
		ASSERT_NE(n, nullptr);
		// The same parameter is read both ways: without the caller it must fail with a reason, and
		// with one more frame it must give the value, which shows that the missing caller alone
		// makes the difference.
		if (count == at) {
			EXPECT_FALSE(vx_variable_value(n));
			EXPECT_STREQ(n->error.message, "frame base not established");
		} else {
			ASSERT_TRUE(vx_variable_value(n))
			    << vx_error_message(&n->error);
			EXPECT_EQ(n->value.v.ll, 2);
		}
		vx_deinit(&stack);
	}
}

TEST_F(LiveTargetTest, DetachLeavesTheProcessStoppedOrRunning)
{
	// Flag 0x2 has to leave the process stopped and 0x4 has to let it go on. A released fixture
	// shows as sleeping because its threads are blocked.
	struct Case {
		unsigned flags;
		vx_target_process_state state;
	} cases[] = {{0x2, VX_TARGET_PROCESS_STATE_STOPPED},
	    {0x4, VX_TARGET_PROCESS_STATE_SLEEPING}};
	for (const Case &c : cases) {
		// A fresh fixture per case, so that one left stopped does not affect the next.
		LiveProcess fixture(LiveFixture("-O0"), "threads");
		ASSERT_TRUE(fixture.ready());
		vx_error e = {};
		{
			Attached a(fixture.pid());
			ASSERT_TRUE(a.ok()) << a.error();
			// The detach with the flags comes first; the destructor of Attached then runs at the
			// end of this block, so the state polled below is the one left after both.
			EXPECT_TRUE(vx_process_detach(a.process(), c.flags, &e));
		}
		vx_target_process_state state = VX_TARGET_PROCESS_STATE_UNKNOWN;
		// The kernel may take a moment to show the new state, so it is polled up to 100 times at
		// 20 ms, about two seconds, and the loop ends early on a match.
		for (int i = 0; i < 100 && state != c.state; i++) {
			usleep(20000);
			ASSERT_TRUE(vx_target_process_os_state(
			    fixture.pid(), &state, &e));
		}
		EXPECT_EQ(state, c.state) << c.flags;
	}
}

TEST_F(LiveTargetTest, RefusesMissingProcessesAndSecondAttach)
{
	vx_target target = {};
	vx_error e = {};
	// A child that has exited and been waited for gives a pid with no process behind it. Without
	// the waitpid() it would remain as a zombie and keep its /proc entry. _exit() keeps the child
	// from running the exit handlers and flushing the buffers it shares with the test program.
	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	int status;
	waitpid(gone, &status, 0);
	EXPECT_FALSE(vx_target_process(&target, gone, nullptr, &e));
	EXPECT_STREQ(e.message, "failed to open path");

	LiveProcess fixture(LiveFixture("-O0"), "threads");
	ASSERT_TRUE(fixture.ready());
	Attached first(fixture.pid());
	ASSERT_TRUE(first.ok()) << first.error();
	vx_process second = {};
	// The second process record is new and empty; the refusal comes from reusing the target that
	// the first one holds.
	EXPECT_FALSE(vx_process_attach(&second, first.target(), nullptr, &e));
	EXPECT_STREQ(e.message, "already attached");
}

TEST_F(LiveTargetTest, ThreadListLimitsTheAttach)
{
	LiveProcess fixture(LiveFixture("-O0"), "threads");
	ASSERT_TRUE(fixture.ready());
	// The options point into this array, so it is declared before them and outlives the attach.
	pid_t only[] = {fixture.pid()};
	vx_process_options options = {};
	options.tid = only;
	options.n_tid = 1;
	Attached a(fixture.pid(), &options);
	ASSERT_TRUE(a.ok()) << a.error();
	EXPECT_EQ(a.process()->n_threads, 1u);
	EXPECT_NE(vx_process_thread_get(a.process(), fixture.pid()), nullptr);
}

TEST_F(LiveTargetTest, ReadCacheServesPiecesAndFallsBack)
{
	LiveProcess fixture(LiveFixture("-O0"), "threads");
	ASSERT_TRUE(fixture.ready());
	vx_process_options options = {};
	// Room for four blocks of 4096 bytes, so the three blocks read below fit together.
	options.cache_size = 4 * 4096;
	Attached a(fixture.pid(), &options);
	ASSERT_TRUE(a.ok()) << a.error();
	vx_process *p = a.process();
	vx_thread *main = vx_process_thread_get(p, fixture.pid());
	ASSERT_NE(main, nullptr);
	uint64_t low = 0, high = 0;
	ASSERT_TRUE(vx_pmap_stack_boundaries(p, &low, &high));
	ASSERT_GE(high - low, 3 * 4096u);
	// Three blocks in one request: three pieces, all read whole.
	std::vector<uint8_t> buf(4096 + 2);
	vx_error e = {};
	// The read starts on the last byte of one block, covers the next whole and ends on the first
	// byte of a third: 1 + 4096 + 1 = 4098 bytes. With high at 0x9000 it runs from 0x6fff up to
	// and including 0x8000.
	uint64_t start = high - 3 * 4096 + 4095;
	EXPECT_EQ(vx_process_read(p, start, buf.data(), buf.size(), &e),
	    ssize_t(buf.size()));
	vx_process_cache_stat st;
	vx_process_cache_stat_get(&st, p);
	// The single call counts as three requests, one per block touched, while the byte count adds
	// up to the size asked for.
	EXPECT_EQ(st.requests, 3u);
	EXPECT_EQ(st.req_bytes, buf.size());
	EXPECT_EQ(st.misses, 3u);
	// The last byte again: the most recently used block.
	uint8_t byte;
	EXPECT_EQ(vx_process_read(p, start + buf.size() - 1, &byte, 1, &e), 1);
	vx_process_cache_stat_get(&st, p);
	EXPECT_EQ(st.mru_hits, 1u);
	EXPECT_EQ(byte, buf.back());
	// An unmapped block falls back to the direct read, which fails.
	EXPECT_EQ(vx_process_read(p, 0x1000, &byte, 1, &e), -1);
	vx_process_cache_stat_get(&st, p);
	EXPECT_EQ(st.errors, 1u);
}

// The process record's forwarders, section reads and constructor tables,
// PC resolution, a section's dump and the proc-service callbacks that
// libthread_db may ask for, on an attached fixture; nm and the source are
// the oracles.
TEST_F(LiveTargetTest, ProcessOperationsOnAnAttachedFixture)
{
	const std::string exe = LiveFixture("-O0");
	LiveProcess fixture(exe, "threads");
	ASSERT_TRUE(fixture.ready());
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	vx_process *p = a.process();
	vx_error e = {};

	// A live target stops and continues threads only through ptrace's
	// own attach and detach.
	EXPECT_FALSE(vx_process_pstop(p, 0, &e));
	EXPECT_STREQ(e.message, "operation unsupported");
	EXPECT_FALSE(vx_process_pcontinue(p, &e));
	EXPECT_FALSE(vx_process_thread_continue(p, fixture.pid(), &e));
	EXPECT_STREQ(e.message, "operation unsupported");

	uint64_t address = 0;
	ASSERT_NE(vx_pmap_symbol_name(
	              &p->map, nullptr, "main_inner", nullptr, nullptr, &address),
	    nullptr);
	char path[4096] = {};
	uint64_t base = 0, offset = 0;
	ASSERT_TRUE(vx_process_get_elf_image(
	    p, address, &base, &offset, path, sizeof path, &e))
	    << vx_error_message(&e);
	EXPECT_EQ(std::string(path), exe);
	EXPECT_LE(base, address);

	vx_dwarf_line line = {};
	const char *function = nullptr;
	ASSERT_TRUE(vx_process_resolve_pc(p, address, &line, &function, 0, 0));
	EXPECT_STREQ(function, "main_inner");
	ASSERT_NE(line.path, nullptr);
	EXPECT_NE(std::string(line.path).find("live_fixture.c"),
	    std::string::npos);
	// No mapping covers 0x10, so the lookup must report failure instead of returning the previous
	// result.
	EXPECT_FALSE(vx_process_resolve_pc(p, 0x10, &line, &function, 0, 0));

	// The constructor and destructor tables hold the addresses of the
	// compiler's own entries, as nm names them.
	vx_bf_ctors_iterator it;
	vx_bf_ctors_iterator_init(&it, p->executable, p,
	    VX_BF_CTORS | VX_BF_DTORS);
	std::vector<std::pair<int, std::string>> entries;
	vx_bf_ctors_entry entry;
	while (vx_bf_ctors_iterator_next(&it, &entry) == VX_BF_ITER_OK) {
		vx_bf_symbol *s = vx_bf_symbol_address_get(
		    p->executable, entry.address);
		entries.emplace_back(entry.type, s != nullptr ? s->name : "?");
	}
	vx_bf_ctors_iterator_deinit(&it);
	// Both entries come from the compiler's start-up objects. A constructor or destructor function
	// added to the fixture would appear here too and has to be added to the list.
	EXPECT_EQ(entries,
	    (std::vector<std::pair<int, std::string>>{
	        {VX_BF_CTORS, "frame_dummy"},
	        {VX_BF_DTORS, "__do_global_dtors_aux"}}));
	size_t length = 0;
	EXPECT_EQ(vx_process_section_read(p, p->executable, ".nothere", &length),
	    nullptr);

	char *dump = nullptr;
	size_t size = 0;
	FILE *f = open_memstream(&dump, &size);
	vx_bf_section_print(
	    f, p->executable, vx_bf_section_find(p->executable, ".text", 0), 0);
	// The memory stream sets dump and size only when it is flushed or closed, so the close has to
	// come before the first look at the text. The buffer is then the caller's to free.
	fclose(f);
	EXPECT_NE(std::string(dump).find("\".text\" : {"), std::string::npos)
	    << dump;
	EXPECT_NE(std::string(dump).find("\"type\" : \"program defined bits\""),
	    std::string::npos)
	    << dump;
	free(dump);

	// The library's callbacks take its own process record as the opaque handle, so the cast passes
	// p unchanged.
	auto *ph = reinterpret_cast<struct ps_prochandle *>(p);
	uint64_t global = 0;
	ASSERT_NE(vx_pmap_symbol_name(&p->map, nullptr, "fixture_global",
	              nullptr, nullptr, &global),
	    nullptr);
	int value = 0;
	// The proc-service calls return 0 for success and another value for an error, the reverse of
	// the library's own true and false.
	EXPECT_EQ(ps_pread(ph, reinterpret_cast<void *>(global), &value,
	              sizeof value),
	    0);
	EXPECT_EQ(value, 42);
	EXPECT_NE(ps_pwrite(ph, reinterpret_cast<void *>(global), &value,
	              sizeof value),
	    0);
	EXPECT_NE(ps_pread(ph, reinterpret_cast<void *>(0x10), &value,
	              sizeof value),
	    0);
	// Stopping and continuing through this interface is refused just as through vx_process_pstop()
	// and vx_process_thread_continue() above.
	EXPECT_NE(ps_pstop(ph), 0);
	EXPECT_NE(ps_lcontinue(ph, fixture.pid()), 0);
}

TEST(ProcessTest, ThreadFilterConsumesTheList)
{
	vx_process p = {};
	pid_t tids[] = {5, 7};
	p.options.tid = tids;
	p.options.n_tid = 2;
	// A match is taken off the list. After 7 only 5 is left, so 9 gives 0: not wanted, but others
	// are still to come. After 5 the list is empty, and the same 9 now gives -1, which tells the
	// caller that no further thread can match.
	EXPECT_EQ(vx_process_include(&p, 7), 1);
	EXPECT_EQ(vx_process_include(&p, 9), 0);
	EXPECT_EQ(vx_process_include(&p, 5), 1);
	EXPECT_EQ(vx_process_include(&p, 9), -1);
}

} // namespace
} // namespace vxtest
