// The core-file target against cores of the fixture written by gdb's gcore
// from a live process and by the kernel when the fixture dies: threads, the
// faulting thread, signal information, call stacks and thread-local values
// are compared with gdb reading the same core; constants, relocated
// read-only tables and written data of the executable and the C library
// read back although a core leaves the objects' read-only segments out.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "fixture.h"
#include "live_process.h"
#include "rovar/pmap.h"
#include "rovar/process.h"
#include "rovar/target/target.h"
#include "rovar/walk.h"

namespace vxtest {
namespace {

const std::set<std::string> kFixtureFunctions = {"block_forever",
    "worker_inner", "worker", "main_inner", "main_outer", "main",
    "handler_wait", "handler", "raise_here", "call_bad", "crash_inner"};

std::string
FixtureNames(const std::vector<std::string> &names)
{
	std::string out;
	for (const std::string &n : names)
		if (kFixtureFunctions.count(n))
			out += n + " ";
	return out;
}

// How a core of the fixture comes about.
enum class Writer {
	kGcore,  // gdb's gcore of the live process
	kKernel, // the kernel, when the fixture crashes or is sent kill_signal
};

struct CoreCase {
	const char *what;
	const char *mode; // the fixture's mode
	Writer writer;
	int kill_signal; // sent once the fixture is ready; 0: it crashes alone
	size_t threads;
};

const CoreCase kCases[] = {
    {"gcore_threads", "threads", Writer::kGcore, 0, 3},
    {"gcore_signal_handler", "signal", Writer::kGcore, 0, 1},
    {"gcore_bad_function_pointer", "badptr", Writer::kGcore, 0, 1},
    {"kernel_crash_threads", "crash", Writer::kKernel, 0, 3},
    {"kernel_signal_handler", "signal", Writer::kKernel, SIGQUIT, 1},
    {"kernel_bad_function_pointer", "badptr", Writer::kKernel, SIGABRT, 1},
};

struct Param {
	CoreCase c;
	const char *opt;
	std::string what;
};

void
PrintTo(const Param &p, std::ostream *out)
{
	*out << p.what;
}

std::vector<Param>
Params()
{
	std::vector<Param> out;
	for (const CoreCase &c : kCases)
		for (const char *opt : {"-O0", "-O2"})
			out.push_back({c, opt, std::string(c.what) + opt});
	return out;
}

// Writes the case's core of the fixture into dir; empty with *skip set
// when this host cannot.
std::string
WriteCore(const TempDir &dir, const std::string &program, const CoreCase &c,
    pid_t *pid, std::string *skip)
{
	if (c.writer == Writer::kGcore) {
		*skip = PtraceUnavailable();
		if (!skip->empty())
			return "";
		LiveProcess fixture(program, c.mode);
		EXPECT_TRUE(fixture.ready());
		*pid = fixture.pid();
		std::string core = dir.File("gcore");
		EXPECT_TRUE(Gcore(fixture.pid(), core));
		return core;
	}
	return KernelCore(dir, program, c.mode, c.kill_signal, pid, skip);
}

class CoreTest : public ::testing::TestWithParam<Param> {
protected:
	void
	SetUp() override
	{
		InitLibrary();
	}
};

// Reads a NUL-terminated string of at most 63 bytes.
std::string
ReadString(vx_process *p, uint64_t address)
{
	char text[64] = {};
	vx_error e = {};
	for (size_t i = 0; i + 1 < sizeof text; i++)
		if (vx_process_read(p, address + i, &text[i], 1, &e) != 1 ||
		    text[i] == '\0')
			break;
	return text;
}

uint64_t
Symbol(vx_process *p, const char *name)
{
	uint64_t address = 0;
	EXPECT_NE(vx_pmap_symbol_name(
	              &p->map, nullptr, name, nullptr, nullptr, &address),
	    nullptr)
	    << name;
	return address;
}

TEST_P(CoreTest, MatchesGdbOnTheSameCore)
{
	const CoreCase &c = GetParam().c;
	TempDir dir;
	std::string program = LiveFixture(GetParam().opt);
	pid_t pid = 0;
	std::string skip;
	std::string core = WriteCore(dir, program, c, &pid, &skip);
	if (!skip.empty())
		GTEST_SKIP() << skip;
	ASSERT_FALSE(core.empty());
	GdbCore gdb = GdbCoreOf(program, core);
	ASSERT_EQ(gdb.threads.size(), c.threads) << "gdb read no core";

	vx_target target = {};
	vx_process p = {};
	vx_error e = {};
	ASSERT_TRUE(
	    vx_target_core(&target, core.c_str(), program.c_str(), nullptr, &e))
	    << vx_error_message(&e);
	ASSERT_TRUE(vx_process_attach(&p, &target, nullptr, &e))
	    << vx_error_message(&e);
	EXPECT_EQ(p.pid, pid);
	EXPECT_EQ(p.n_threads, c.threads);

	// The faulting thread is the one gdb selects when it says a signal
	// ended the program; a core of a live process has none.
	std::set<pid_t> faulted;
	for (vx_thread *t : *p.threads)
		if (t->flags & VX_THREAD_FAULTED)
			faulted.insert(t->tid);
	if (gdb.terminated_by != 0) {
		EXPECT_EQ(faulted, std::set<pid_t>{gdb.current});
		EXPECT_EQ(gdb.terminated_by,
		    c.kill_signal != 0 ? c.kill_signal : SIGSEGV);
	} else {
		EXPECT_TRUE(faulted.empty());
		EXPECT_EQ(c.writer, Writer::kGcore);
	}

	std::string tls_error;
	std::map<pid_t, int> tls = FixtureTls(&p, &tls_error);
	EXPECT_EQ(tls.size(), c.threads) << tls_error;
	std::multiset<int> tls_values;
	for (auto &[tid, g] : gdb.threads) {
		SCOPED_TRACE("thread " + std::to_string(tid));
		vx_thread *t = vx_process_thread_get(&p, tid);
		ASSERT_NE(t, nullptr);
		siginfo_t info = {};
		vx_process_siginfo_result r =
		    vx_process_thread_siginfo(t, &info, &e);
		EXPECT_EQ(r == VX_PROCESS_SIGINFO_SUCCESS, g.has_siginfo);
		if (r == VX_PROCESS_SIGINFO_SUCCESS && g.has_siginfo) {
			EXPECT_EQ(info.si_signo, g.siginfo.signo);
			EXPECT_EQ(info.si_code, g.siginfo.code);
			EXPECT_EQ(info.si_pid, g.siginfo.pid);
			EXPECT_EQ(
			    uint64_t(uintptr_t(info.si_addr)), g.siginfo.addr);
		}

		vx stack = {};
		ASSERT_TRUE(vx_thread_walk(&stack, t, 0));
		std::vector<std::string> ours;
		for (size_t i = 0; i < stack.n_frame; i++) {
			const char *n =
			    vx_symbol_name_address(&stack.frame[i].cursor,
			        vx_unwind_effective_pc(&stack.frame[i].cursor));
			ours.push_back(n ? n : "??");
		}
		EXPECT_EQ(FixtureNames(ours), FixtureNames(g.functions));
		EXPECT_FALSE(FixtureNames(ours).empty());
		vx_deinit(&stack);

		// Thread-local storage through libthread_db, as gdb finds it.
		EXPECT_EQ(std::to_string(tls[tid]), g.tls);
		tls_values.insert(tls[tid]);
	}
	// The main thread keeps the initial value; workers stored their
	// arguments.
	const std::multiset<int> expected_tls = c.threads == 3
	    ? std::multiset<int>{7, 100, 101}
	    : std::multiset<int>{7};
	EXPECT_EQ(tls_values, expected_tls);

	// Read-only data no core holds, from the executable's file.
	EXPECT_EQ(ReadString(&p, Symbol(&p, "fixture_rodata")),
	    "fixture read-only text");
	int primes[8] = {};
	ASSERT_EQ(vx_process_read(&p, Symbol(&p, "fixture_primes"), primes,
	              sizeof primes, &e),
	    ssize_t(sizeof primes))
	    << vx_error_message(&e);
	EXPECT_EQ(std::vector<int>(primes, primes + 8),
	    (std::vector<int>{2, 3, 5, 7, 11, 13, 17, 19}));
	// A table the dynamic linker relocated: the file holds no pointers, the
	// core's read-only page does, and they lead into read-only data.
	uint64_t words[3] = {};
	ASSERT_EQ(vx_process_read(
	              &p, Symbol(&p, "fixture_words"), words, sizeof words, &e),
	    ssize_t(sizeof words))
	    << vx_error_message(&e);
	std::vector<std::string> read_words;
	for (uint64_t w : words)
		read_words.push_back(ReadString(&p, w));
	EXPECT_EQ(
	    read_words, (std::vector<std::string>{"alpha", "beta", "gamma"}));
	// Data the process wrote wins over the file's initial values.
	int value = 0;
	ASSERT_EQ(vx_process_read(&p, Symbol(&p, "fixture_written"), &value,
	              sizeof value, &e),
	    ssize_t(sizeof value));
	EXPECT_EQ(value, pid);
	ASSERT_EQ(vx_process_read(&p, Symbol(&p, "fixture_global"), &value,
	              sizeof value, &e),
	    ssize_t(sizeof value));
	EXPECT_EQ(value, 42);
	// The C library's read-only data, through a pointer the process kept.
	uint64_t version = 0;
	ASSERT_EQ(vx_process_read(&p, Symbol(&p, "fixture_libc_version"),
	              &version, sizeof version, &e),
	    ssize_t(sizeof version));
	EXPECT_EQ(ReadString(&p, version), gnu_get_libc_version());
	// The same file is mapped into this test: the C library's pages read
	// from the core as this process holds them. The first page is the only
	// one of its segment a kernel core keeps, the second comes from the
	// file, and the code of gnu_get_libc_version from a segment the core
	// lacks.
	Dl_info self = {};
	ASSERT_NE(
	    dladdr(reinterpret_cast<void *>(&gnu_get_libc_version), &self), 0);
	auto self_base = reinterpret_cast<uintptr_t>(self.dli_fbase);
	uint64_t core_base =
	    version - (uintptr_t(gnu_get_libc_version()) - self_base);
	uint64_t code =
	    reinterpret_cast<uintptr_t>(&gnu_get_libc_version) - self_base;
	for (uint64_t at : {uint64_t(0), uint64_t(0x1000), code}) {
		uint8_t bytes[64] = {};
		ASSERT_EQ(vx_process_read(
		              &p, core_base + at, bytes, sizeof bytes, &e),
		    ssize_t(sizeof bytes))
		    << vx_error_message(&e) << " at offset " << at;
		EXPECT_EQ(memcmp(bytes,
		              reinterpret_cast<const void *>(self_base + at),
		              sizeof bytes),
		    0)
		    << "at offset " << at;
	}

	// Live-only operations are refused.
	EXPECT_FALSE(vx_process_detach(&p, 0, &e));
	EXPECT_STREQ(e.message, "Operation unsupported");
	vx_process_deinit(&p);
	vx_target_deinit(&target);
}

INSTANTIATE_TEST_SUITE_P(
    Cores, CoreTest, ::testing::ValuesIn(Params()), ParamName<Param>);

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

// The notes of an ELF core: type, and where the header and description
// lie in the file.
struct Note {
	uint32_t type;
	size_t header, desc;
	uint32_t size;
};

std::vector<Note>
CoreNotes(const std::vector<uint8_t> &core)
{
	std::vector<Note> notes;
	auto u16 = [&](size_t at) {
		uint16_t v;
		memcpy(&v, &core[at], 2);
		return v;
	};
	auto u32 = [&](size_t at) {
		uint32_t v;
		memcpy(&v, &core[at], 4);
		return v;
	};
	auto u64 = [&](size_t at) {
		uint64_t v;
		memcpy(&v, &core[at], 8);
		return v;
	};
	uint64_t phoff = u64(0x20);
	for (uint16_t i = 0; i < u16(0x38); i++) {
		size_t ph = phoff + size_t(u16(0x36)) * i;
		if (u32(ph) != PT_NOTE)
			continue;
		size_t at = u64(ph + 8), end = at + u64(ph + 32);
		while (at + 12 <= end) {
			Note n = {u32(at + 8), at,
			    at + 12 + ((u32(at) + 3) & ~3u), u32(at + 4)};
			notes.push_back(n);
			at = n.desc + ((n.size + 3) & ~3u);
		}
	}
	return notes;
}

// A kernel core of the crashing fixture with its notes edited: the load
// follows the notes the core carries, and refuses malformed ones.
TEST(CoreTargetTest, EditedNotesOfAKernelCore)
{
	InitLibrary();
	TempDir dir;
	std::string program = LiveFixture("-O0");
	const CoreCase crash = {"", "crash", Writer::kKernel, 0, 3};
	pid_t pid = 0;
	std::string skip;
	std::string path = WriteCore(dir, program, crash, &pid, &skip);
	if (!skip.empty())
		GTEST_SKIP() << skip;
	std::vector<uint8_t> original;
	{
		std::ifstream in(path, std::ios::binary);
		original.assign(std::istreambuf_iterator<char>(in), {});
	}
	std::vector<Note> notes = CoreNotes(original);
	auto first = [&](uint32_t type) {
		for (const Note &n : notes)
			if (n.type == type)
				return n;
		ADD_FAILURE() << "no note of type " << type;
		return Note{};
	};
	std::vector<pid_t> tids;
	for (const Note &n : notes)
		if (n.type == NT_PRSTATUS) {
			pid_t tid;
			memcpy(&tid, &original[n.desc + 32], sizeof tid);
			tids.push_back(tid);
		}
	ASSERT_EQ(tids.size(), 3u);
	ASSERT_EQ(tids[0], pid);
	const Note prstatus = first(NT_PRSTATUS);
	const Note siginfo = first(0x53494749);
	const Note files = first(0x46494c45);
	auto set16 = [](std::vector<uint8_t> &b, size_t at, int16_t v) {
		memcpy(&b[at], &v, 2);
	};
	auto set32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) {
		memcpy(&b[at], &v, 4);
	};

	struct Case {
		const char *what;
		std::function<void(std::vector<uint8_t> &)> edit;
		const char *load_warning; // or none: the load succeeds
		pid_t faulting;           // 0: none
		int signo; // of the first thread's record; 0: none
	} cases[] = {
	    {"as written", [](std::vector<uint8_t> &) {}, nullptr, tids[0],
	        SIGSEGV},
	    // The first thread with a current signal is the faulting one; a
	    // record without one keeps its own signal.
	    {"first thread without a signal",
	        [&](std::vector<uint8_t> &b) {
		        set16(b, prstatus.desc + 12, 0);
	        },
	        nullptr, tids[1], SIGSEGV},
	    {"no thread with a signal",
	        [&](std::vector<uint8_t> &b) {
		        for (const Note &n : notes)
			        if (n.type == NT_PRSTATUS)
				        set16(b, n.desc + 12, 0);
	        },
	        nullptr, 0, SIGSEGV},
	    // The thread's current signal replaces its record's.
	    {"record of another signal",
	        [&](std::vector<uint8_t> &b) {
		        set32(b, siginfo.desc, SIGBUS);
	        },
	        nullptr, tids[0], SIGSEGV},
	    {"no signal record",
	        [&](std::vector<uint8_t> &b) {
		        set32(b, siginfo.header + 8, 0x7777);
	        },
	        nullptr, tids[0], 0},
	    // Without names for the mappings, the objects of the link map
	    // name them.
	    {"no file note",
	        [&](std::vector<uint8_t> &b) {
		        set32(b, files.header + 8, 0x7777);
	        },
	        nullptr, tids[0], SIGSEGV},
	    {"thread status of 340 bytes",
	        [&](std::vector<uint8_t> &b) {
		        set32(b, prstatus.header + 4, 340);
	        },
	        "NT_PRSTATUS section incorrect size.", 0, 0},
	    {"file count beyond the note",
	        [&](std::vector<uint8_t> &b) {
		        set32(b, files.desc, 1u << 30);
	        },
	        "Failed to process the mapped file list", 0, 0},
	    {"file name without its end",
	        [&](std::vector<uint8_t> &b) {
		        b[files.desc + files.size - 1] = 'x';
	        },
	        "Failed to process the mapped file list", 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint8_t> bytes = original;
		c.edit(bytes);
		std::string edited = dir.File("edited");
		dir.WriteBytes("edited", bytes);
		vx_target target = {};
		vx_process p = {};
		vx_error e = {};
		bool loaded;
		{
			LogCapture log;
			loaded = vx_target_core(&target, edited.c_str(),
			    program.c_str(), nullptr, &e);
			if (c.load_warning != nullptr) {
				EXPECT_TRUE(log.Contains(c.load_warning))
				    << log.text();
			}
		}
		if (c.load_warning != nullptr) {
			EXPECT_FALSE(loaded);
			EXPECT_STREQ(e.message, "failed to load target");
			continue;
		}
		ASSERT_TRUE(loaded) << vx_error_message(&e);
		ASSERT_TRUE(vx_process_attach(&p, &target, nullptr, &e))
		    << vx_error_message(&e);
		EXPECT_EQ(p.n_threads, 3u);
		pid_t faulting = 0;
		for (vx_thread *t : *p.threads)
			if (t->flags & VX_THREAD_FAULTED) {
				EXPECT_EQ(faulting, 0)
				    << "a second faulting thread";
				faulting = t->tid;
			}
		EXPECT_EQ(faulting, c.faulting);
		siginfo_t info = {};
		vx_process_siginfo_result r = vx_process_thread_siginfo(
		    vx_process_thread_get(&p, tids[0]), &info, &e);
		EXPECT_EQ(r,
		    c.signo != 0 ? VX_PROCESS_SIGINFO_SUCCESS
		                 : VX_PROCESS_SIGINFO_NONE);
		if (r == VX_PROCESS_SIGINFO_SUCCESS) {
			EXPECT_EQ(info.si_signo, c.signo);
		}
		// The other threads have no record.
		EXPECT_EQ(vx_process_thread_siginfo(
		              vx_process_thread_get(&p, tids[1]), &info, &e),
		    VX_PROCESS_SIGINFO_NONE);
		// The executable's relocated table and what it points to, and the
		// TLS of every thread.
		uint64_t word = 0;
		ASSERT_EQ(vx_process_read(&p, Symbol(&p, "fixture_words"),
		              &word, sizeof word, &e),
		    ssize_t(sizeof word));
		EXPECT_EQ(ReadString(&p, word), "alpha");
		std::string tls_error;
		EXPECT_EQ(FixtureTls(&p, &tls_error).size(), 3u) << tls_error;
		vx_process_deinit(&p);
		vx_target_deinit(&target);
	}
}

} // namespace
} // namespace vxtest
