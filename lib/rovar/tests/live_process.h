// Live fixture processes for the ptrace tests: the fixture program is
// compiled once per test program with the local toolchain, started with a
// mode, and inspected once it says "ready".
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "rovar/process.h"
#include "rovar/target/target.h"

namespace vxtest {

// The fixture built with the given optimisation flags ("-O0", "-O2").
const std::string &LiveFixture(const std::string &opt);

class LiveProcess {
public:
	// Starts the fixture in `mode` and waits (bounded) for its "ready" line.
	LiveProcess(const std::string &binary, const std::string &mode);
	// The same in the directory given, with core files as large as the
	// hard limit allows: for a fixture that crashes.
	LiveProcess(const std::string &binary, const std::string &mode,
	    const std::string &cwd);
	// Waits (bounded) for the process to end; its wait status, or -1.
	int Wait();
	~LiveProcess();
	pid_t
	pid() const
	{
		return pid_;
	}
	bool
	ready() const
	{
		return ready_;
	}
	std::vector<pid_t> Tasks() const;

private:
	void Start(const std::string &binary, const std::string &mode,
	    const std::string *cwd);
	pid_t pid_ = -1;
	bool ready_ = false;
};

// Why ptrace cannot be used here, or empty when it can.
std::string PtraceUnavailable();

// Starts the library for a test of traced fixtures; why ptrace cannot be
// used here (the test skips), or empty.
inline std::string
TracedSetUp()
{
	InitLibrary();
	return PtraceUnavailable();
}

class TracedTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		if (std::string why = TracedSetUp(); !why.empty())
			GTEST_SKIP() << why;
	}
};

// One frame of gdb's "bt full": the function with its parameters and
// locals (name and value as gdb prints them), in order.
struct GdbFrame {
	std::string function;
	std::vector<std::pair<std::string, std::string>> variables;
	uint64_t flags = 0;
	// The first this many variables are the parameters of the frame line.
	size_t n_parameters = 0;
	// Where the frame is, as gdb says it ("file.c:12"), or empty.
	std::string at;
};

// gdb on a target ("-p PID", or "PROGRAM CORE"): every thread's "bt full"
// by thread id, innermost frame first; the values of `prints` (global
// expressions) in order; and per thread the values of `thread_prints`.
struct GdbView {
	std::map<pid_t, std::vector<GdbFrame>> threads;
	std::vector<std::string> printed;
	std::map<pid_t, std::vector<std::string>> thread_printed;
};
// `settings` are gdb commands run before the others (e.g. "set print
// static-members off").
GdbView GdbInspect(const std::string &target,
    const std::vector<std::string> &prints,
    const std::vector<std::string> &thread_prints,
    const std::vector<std::string> &settings = {});
std::map<pid_t, std::vector<GdbFrame>> GdbBtFull(pid_t pid);

// The snapshot fixture (data/snapshot_fixture.c) built with its shared
// library beside it, once per test program.
const std::string &SnapshotFixture();

// The values fixture (data/values_fixture.c: bit-fields sharing a storage
// unit, character arrays with NULs and bytes that are not printable, a
// thread parked in a signal handler), built once per test program and
// DWARF version flag.
const std::string &ValuesFixture(const std::string &dwarf = "-gdwarf-4");

// The C++ fixture (data/cxx_fixture.cc: classes with every kind of
// inheritance, references, enum classes, static members, a shadowed
// local, hot and cold parts at -O2), built with DWARF 4 at the
// optimisation given ("-O0", "-O2"), once per test program and level.
const std::string &CxxFixture(const std::string &opt);

// The optimised-values fixture (data/optimised_fixture.cc: a tail call
// through a function pointer, an entry value inside an expression, a
// typed register at entry, __int128, member pointers, wide text), built
// with g++ at the optimisation and DWARF version given ("-O2",
// "-gdwarf-4"), once per test program, level and version.
const std::string &OptimisedFixture(
    const std::string &opt, const std::string &dwarf = "-gdwarf-4");

// The registers fixture (data/registers_fixture.cc: small structures kept
// whole in registers, an iterator, a structure over two registers, values
// known only as constants, tail calls), built with `compiler` ("g++",
// "clang++") and DWARF 4 at the optimisation given, once per test
// program, compiler and level. Another program of data/ by its `source`
// (data/convert_fixture.c: values converted by the debugging
// information's expressions, _Float16; data/bounds_fixture.cc: arrays of
// run-time lengths, __int128 locals, arguments passed on in registers).
const std::string &RegistersFixture(const std::string &compiler,
    const std::string &opt,
    const std::string &source = "registers_fixture.cc");

// Why the kernel cannot write a core into the fixture's working directory
// here, or empty.
std::string KernelCoresUnavailable();
// Runs the program in `mode` in a directory of its own until it dies (sent
// kill_signal, when not 0, once ready) and moves the kernel's core into
// dir; the core's path, or empty with *skip set when this host writes no
// core there. *pid receives the process's id.
std::string KernelCore(const TempDir &dir, const std::string &program,
    const std::string &mode, int kill_signal, pid_t *pid, std::string *skip);

// The fields of a thread's signal information that gdb prints.
struct GdbSiginfo {
	int signo = 0, code = 0;
	int64_t pid = 0;   // _kill.si_pid
	uint64_t addr = 0; // _sigfault.si_addr
};

// gdb's view of a process: per thread id, the function names of "bt",
// innermost first, the registers asked for and, for a core, the signal
// information ("Unable to read siginfo": none).
struct GdbThread {
	std::vector<std::string> functions;
	std::map<std::string, uint64_t> registers;
	bool has_siginfo = false;
	GdbSiginfo siginfo;
	std::string tls; // the value of fixture_tls as gdb prints it
};
std::map<pid_t, GdbThread> GdbThreads(
    pid_t pid, const std::string &extra_command = "");

// gdb's view of a core file of a program: its threads, the thread it
// selects, and the signal it says ended the program (0 when it says none).
struct GdbCore {
	std::map<pid_t, GdbThread> threads;
	pid_t current = 0;
	int terminated_by = 0;
};
GdbCore GdbCoreOf(const std::string &program, const std::string &core);
// Writes a core of a live process with gdb's gcore; false when it cannot.
bool Gcore(pid_t pid, const std::string &path);

// The fixture's thread-local fixture_tls of every thread of an attached
// process, read at the TLS block libthread_db finds for the executable;
// threads whose lookup fails are missing, with the reason in *error.
std::map<pid_t, int> FixtureTls(::vx_process *p, std::string *error);

// A live process (or a core file) attached through the library for the
// length of a test: the destructor detaches and releases it on every way
// out of the test, so a failed assertion never leaves the fixture traced.
class Attached {
public:
	explicit Attached(
	    pid_t pid, const vx_process_options *options = nullptr);
	// A core file of the program.
	Attached(const std::string &core, const std::string &program);
	~Attached();
	Attached(const Attached &) = delete;
	Attached &operator=(const Attached &) = delete;

	bool
	ok() const
	{
		return ok_;
	}
	// The attach's error text.
	std::string error() const;
	vx_process *
	process()
	{
		return &process_;
	}
	vx_target *
	target()
	{
		return &target_;
	}

private:
	vx_target target_ = {};
	vx_process process_ = {};
	vx_error error_ = {};
	bool ok_ = false;
};

} // namespace vxtest
