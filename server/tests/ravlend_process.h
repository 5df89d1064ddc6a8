#pragma once
// Runs the real ravlend binary as a child process for command-line and
// start-up tests: captures its output and bounds every wait.

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

struct ravlend_result {
	int status = -1; // exit status, or -1 when killed by a signal
	int signal = 0;
	std::string out, err;
	bool timed_out = false;
};

// A scratch directory for a run of the program, removed with everything in
// it; file() writes a file, making the directories its name holds.
struct scratch_dir {
	rvl_test::TempDir made;
	const std::string path = made.path();
	std::string file(const std::string &name, const std::string &text,
	    int mode = 0644) const;
};

// A "storage" member with one disk under dir, for configurations that must
// start: the object store needs at least one disk. Its reserve is 1 MiB, in
// bytes rather than the default share of the file system, so that no test
// depends on how full the host's disk is.
std::string storage_member(const std::string &dir);

// A "listener" member with the submission side every configuration must
// have: one unit, one plain HTTP submission listener on a free loopback
// port (never the default ports, which parallel tests would share).
std::string submission_member();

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

// The "svclayer" member (with its leading ", ") keeping the service
// layer's directories under dir: the descriptor directory dir/services.d
// and the layer's files in dir/svclayer. Unless a test is about the
// outside proxy, `proxy` keeps it off, so that the console opens its own
// port. more_members are further members of the block (", \"k\": v").
std::string svclayer_member(const scratch_dir &dir,
    const std::string &proxy = "{\"disabled\": true}",
    const std::string &more_members = "");

// The harness's standard configuration, written to dir/ravlend.conf: one
// storage disk, the configuration database and the run directory under
// dir, the console listener (REST API and web console, one unit), the
// submission listener (one unit) and the administration listener on
// 127.0.0.1 with ports the system picks (read them with
// ravlend_process::console_port, submission_port and admin_port). extra_members
// are further top-level members, written as ", \"key\": value, ...".
std::string default_config(
    const scratch_dir &dir, const std::string &extra_members = "");

// The part every test configuration shares, written to dir/ravlend.conf:
// the storage disk, configuration database, run directory and socket
// console under dir, then `members` (", \"key\": value, ..."), which name
// the listeners.
std::string base_config(const scratch_dir &dir, const std::string &members);

// The port a listener of `type` ("http/console", "http/mox") took when its
// configured service was "0", as ravlend logged it; 0 when not logged.
uint16_t logged_listener_port(const std::string &log, const std::string &type);

// Where ravlend's sockets live: the host's network, or a network namespace
// of its own (loopback only), where the fixed ports of a default listener
// block can bind without meeting other processes; the test cannot reach
// those listeners.
enum class ravlend_network { shared, private_namespace };

// ravlend running in the background (in the foreground mode, -f added
// here): its output is collected while the test talks to it. The
// destructor kills a server still running.
class ravlend_process {
public:
	// The exit status of a server that could not be given the private
	// network it was asked for (no user namespaces on this host).
	static constexpr int kNoPrivateNetwork = 125;

	// descriptor_limit, when not 0, is the server's descriptor limit,
	// soft and hard (so that the server cannot raise it).
	explicit ravlend_process(const std::string &config_path,
	    const std::vector<std::string> &more_args = {},
	    ravlend_network network = ravlend_network::shared,
	    unsigned descriptor_limit = 0);
	~ravlend_process();
	ravlend_process(const ravlend_process &) = delete;
	ravlend_process &operator=(const ravlend_process &) = delete;

	// Waits until standard error contains text; false when the server
	// exited or the time ran out first.
	bool wait_for(const std::string &text, int timeout_ms = 30000);
	// Waits for the console (REST and web console) listener, or the
	// administration listener, configured on port 0 to be bound; 0 when it
	// was not within the time.
	uint16_t console_port(int timeout_ms = 30000);
	uint16_t admin_port(int timeout_ms = 30000);
	// The plain submission listener ("http/writer") on port 0.
	uint16_t submission_port(int timeout_ms = 30000);
	uint16_t listener_port(const std::string &type, int timeout_ms = 30000);
	// Standard error so far.
	std::string err() const;
	// The number of descriptors the server has open now (0 once gone).
	unsigned open_descriptors() const;
	// Those of them open on files whose path holds `part`.
	unsigned open_descriptors(const std::string &part) const;
	pid_t
	pid() const
	{
		return pid_;
	}
	// Sends the signal and waits for the exit (SIGKILL after the time).
	ravlend_result stop(int signal = SIGTERM, int timeout_ms = 30000);

private:
	void collect(int out_fd, int err_fd);
	pid_t pid_ = -1;
	bool exited_ = false;
	mutable std::mutex mutex_;
	std::condition_variable changed_;
	ravlend_result result_;
	bool output_closed_ = false;
	std::atomic<bool> quit_{false};
	std::thread reader_;
};
