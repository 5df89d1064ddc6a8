#pragma once
// Runs the real ravlend binary as a child process for command-line and
// start-up tests: captures its output and bounds every wait.

#include <functional>
#include <string>
#include <signal.h>
#include <string>
#include <vector>

struct ravlend_result {
	int status = -1;       // exit status, or -1 when killed by a signal
	int signal = 0;
	std::string out, err;
	bool timed_out = false;
};

// A scratch directory under /tmp, removed with everything in it.
struct scratch_dir {
	std::string path;
	scratch_dir();
	~scratch_dir();
	std::string file(const std::string &name, const std::string &text,
	    int mode = 0644) const;
};

// A "storage" member with one disk under dir, for configurations that must
// start: the object store needs at least one disk.
std::string storage_member(const std::string &dir);

// Runs ravlend with args until it exits, or until `timeout_ms` passes
// (then it is killed). When `stop_when` is non-empty, `on_match` (if any)
// is called with the process id once standard error contains it, and then
// `stop_signal` is sent.
ravlend_result run_ravlend(const std::vector<std::string> &args,
    const std::string &stop_when = "", int stop_signal = SIGTERM,
    int timeout_ms = 30000,
    const std::function<void(int pid)> &on_match = nullptr);

// The standard output of a shell command line (for tools such as sqlite3).
std::string shell_output(const std::string &command);
