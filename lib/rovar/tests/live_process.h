// Live fixture processes for the ptrace tests: the fixture program is
// compiled once per test program with the local toolchain, started with a
// mode, and inspected once it says "ready".
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "process.h"
#include "target/target.h"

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

// A live process attached through the library for the length of a test.
class Attached {
public:
	explicit Attached(
	    pid_t pid, const vx_process_options *options = nullptr);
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

private:
	vx_target target_ = {};
	vx_process process_ = {};
	vx_error error_ = {};
	bool ok_ = false;
};

} // namespace vxtest
