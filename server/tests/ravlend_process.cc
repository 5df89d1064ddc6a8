#include "ravlend_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#ifndef RAVLEND_PATH
#error "RAVLEND_PATH must name the ravlend binary"
#endif

std::string
scratch_dir::file(
    const std::string &name, const std::string &text, int mode) const
{
	std::string p = path + "/" + name;
	// A name with directories ("schemas/jira/descriptor.json") gets them.
	std::filesystem::create_directories(
	    std::filesystem::path(p).parent_path());
	std::ofstream(p) << text;
	chmod(p.c_str(), mode);
	return p;
}

std::string
storage_member(const std::string &dir)
{
	return "\"storage\": {\"disks\": [{\"name\": \"disk\", \"path\": \"" +
	    dir + "/disk\", \"concurrency\": 1, \"reserve\": 1048576}]}";
}

std::string
submission_member()
{
	return ", \"listener\": {\"write\": {\"threads\": 1, \"http_bind\": "
	       "[{\"hostname\": \"127.0.0.1\", \"service\": \"0\"}]}}";
}

static long
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static bool
write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return false;
	bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	close(fd);
	return ok;
}

// In the child, before exec: a network namespace of its own (through a
// user namespace mapping the same user and group) with its loopback up,
// so fixed ports bind without touching the host's. Only async-signal-safe
// calls; the texts are formatted before the fork.
static bool
enter_private_network(const char *uid_map, const char *gid_map)
{
	if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
		return false;
	if (!write_text("/proc/self/setgroups", "deny") ||
	    !write_text("/proc/self/uid_map", uid_map) ||
	    !write_text("/proc/self/gid_map", gid_map))
		return false;
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	struct ifreq ifr = {};
	memcpy(ifr.ifr_name, "lo", 3);
	bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
	    (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
	close(s);
	return up;
}

// A configuration with disks names its own "varprefix": the
// default run directory is shared by every test running at the same time,
// and a second server there exits at once, finding the first one's lock.
static void
expect_own_run_directory(const std::vector<std::string> &args)
{
	for (size_t i = 0; i + 1 < args.size(); i++) {
		if (args[i] != "-c")
			continue;
		std::ifstream in(args[i + 1]);
		std::string text((std::istreambuf_iterator<char>(in)),
		    std::istreambuf_iterator<char>());
		if (text.find("\"disks\"") != std::string::npos &&
		    text.find("\"varprefix\"") == std::string::npos)
			ADD_FAILURE() << args[i + 1]
			              << " names no \"varprefix\": the server "
			                 "would share the default run directory "
			                 "with other tests";
	}
}

// Starts ravlend with args; out[0] and err[0] are the read ends of its
// standard output and error. -1 when it could not be started. A child that
// cannot enter the private network it was asked for exits with status
// kNoPrivateNetwork.
static pid_t
spawn(const std::vector<std::string> &args, int out[2], int err[2],
    ravlend_network network = ravlend_network::shared,
    unsigned descriptor_limit = 0)
{
	expect_own_run_directory(args);
	const struct rlimit nofile = {descriptor_limit, descriptor_limit};
	char uid_map[64], gid_map[64];
	snprintf(uid_map, sizeof uid_map, "%u %u 1", (unsigned)getuid(),
	    (unsigned)getuid());
	snprintf(gid_map, sizeof gid_map, "%u %u 1", (unsigned)getgid(),
	    (unsigned)getgid());
	if (pipe2(out, O_CLOEXEC) != 0)
		return -1;
	if (pipe2(err, O_CLOEXEC) != 0) {
		close(out[0]);
		close(out[1]);
		return -1;
	}
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(RAVLEND_PATH));
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		if (network == ravlend_network::private_namespace &&
		    !enter_private_network(uid_map, gid_map))
			_exit(ravlend_process::kNoPrivateNetwork);
		if (descriptor_limit != 0 &&
		    setrlimit(RLIMIT_NOFILE, &nofile) != 0)
			_exit(127);
		execv(argv[0], argv.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	if (pid < 0) {
		close(out[0]);
		close(err[0]);
	}
	return pid;
}

static void
exit_status(int status, ravlend_result *r)
{
	if (WIFEXITED(status))
		r->status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		r->signal = WTERMSIG(status);
}

// Reads a child's standard output and error into r until both are closed or
// `quit` is set, then sets `closed`; `changed` is notified after each read.
static void
drain_output(int out_fd, int err_fd, ravlend_result *r, std::mutex &mutex,
    std::condition_variable &changed, bool &closed,
    const std::atomic<bool> &quit)
{
	struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
	int open_fds = 2;
	while (open_fds > 0 && !quit) {
		if (poll(fds, 2, 200) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n < 0 && (errno == EINTR || errno == EAGAIN))
				continue;
			std::lock_guard<std::mutex> lock(mutex);
			if (n <= 0) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
				continue;
			}
			(i == 0 ? r->out : r->err).append(buf, (size_t)n);
		}
		changed.notify_all();
	}
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);
	std::lock_guard<std::mutex> lock(mutex);
	closed = true;
	changed.notify_all();
}

ravlend_result
run_ravlend(const std::vector<std::string> &args, const std::string &stop_when,
    int stop_signal, int timeout_ms,
    const std::function<void(int pid)> &on_match)
{
	int out[2], err[2];
	ravlend_result r;
	pid_t pid = spawn(args, out, err);
	if (pid < 0)
		return r;

	// The pipes are drained on their own thread, also while on_match
	// runs: a server whose pipe is full blocks in its next log line.
	std::mutex mutex;
	std::condition_variable changed;
	bool closed = false;
	std::atomic<bool> quit{false};
	std::thread reader([&] {
		drain_output(out[0], err[0], &r, mutex, changed, closed, quit);
	});

	auto deadline = std::chrono::steady_clock::now() +
	    std::chrono::milliseconds(timeout_ms);
	if (!stop_when.empty()) {
		std::unique_lock<std::mutex> lock(mutex);
		changed.wait_until(lock, deadline, [&] {
			return closed || r.err.find(stop_when) != std::string::npos;
		});
		bool found = r.err.find(stop_when) != std::string::npos;
		lock.unlock();
		if (found) {
			if (on_match)
				on_match(pid);
			kill(pid, stop_signal);
		}
	}
	{
		std::unique_lock<std::mutex> lock(mutex);
		if (!changed.wait_until(lock, deadline, [&] { return closed; })) {
			r.timed_out = true;
			kill(pid, SIGKILL);
			quit = true;
		}
	}
	reader.join();

	int status;
	waitpid(pid, &status, 0);
	exit_status(status, &r);
	return r;
}

std::string
shell_output(const std::string &command)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

std::string
svclayer_member(const scratch_dir &dir, const std::string &proxy,
    const std::string &more_members)
{
	return ", \"svclayer\": {\"descriptorpaths\": [\"" + dir.path +
	    "/services.d/\"], \"varpath\": \"" + dir.path +
	    "/svclayer/\", \"proxy\": " + proxy + more_members + "}";
}

std::string
base_config(const scratch_dir &dir, const std::string &members)
{
	// Four fork helpers rather than the default sixteen: each is a fork of
	// the sanitized server, tens of milliseconds of processor time at every
	// start, and no test needs more at once. A test that does names its
	// own configuration.
	return dir.file("ravlend.conf",
	    "{" + storage_member(dir.path) + ", \"fork\": 4" +
	        ", \"configuration\": \"" + dir.path +
	        "/db/config.db\", \"varprefix\": \"" + dir.path +
	        "/run\", \"console\": {\"bind\": {\"hostname\": "
	        "\"127.0.0.1\", \"service\": \"0\"}}" +
	        members + "}");
}

std::string
default_config(const scratch_dir &dir, const std::string &extra_members)
{
	return base_config(dir,
	    ", \"listener\": {\"http-console\": {\"threads\": 1, \"bind\": "
	    "[{\"hostname\": \"127.0.0.1\", \"service\": \"0\"}]}, "
	    "\"write\": {\"threads\": 1, \"http_bind\": "
	    "[{\"hostname\": \"127.0.0.1\", \"service\": \"0\"}]}}" +
	        svclayer_member(dir) + extra_members);
}

uint16_t
logged_listener_port(const std::string &log, const std::string &type)
{
	const std::string marker = "Listener type " + type + " took free port ";
	size_t at = log.find(marker);
	if (at == std::string::npos)
		return 0;
	return (uint16_t)atoi(log.c_str() + at + marker.size());
}

ravlend_process::ravlend_process(const std::string &config_path,
    const std::vector<std::string> &more_args, ravlend_network network,
    unsigned descriptor_limit)
{
	std::vector<std::string> args = {"-f", "-c", config_path};
	args.insert(args.end(), more_args.begin(), more_args.end());
	int out[2], err[2];
	pid_ = spawn(args, out, err, network, descriptor_limit);
	if (pid_ < 0) {
		exited_ = output_closed_ = true;
		return;
	}
	reader_ = std::thread(&ravlend_process::collect, this, out[0], err[0]);
}

ravlend_process::~ravlend_process()
{
	if (pid_ > 0 && !exited_)
		stop(SIGKILL, 10000);
	quit_ = true;
	if (reader_.joinable())
		reader_.join();
	// A server that went away in the middle of a test shows there only as
	// refused connections: a failed test tells how its server ended and
	// the end of what it logged.
	if (pid_ > 0 && ::testing::Test::HasFailure()) {
		const std::string &err = result_.err;
		size_t from = err.size() > 6000 ? err.size() - 6000 : 0;
		fprintf(stderr,
		    "ravlend %d ended with status %d, signal %d%s; the end of "
		    "its standard error:\n%s\n",
		    (int)pid_, result_.status, result_.signal,
		    result_.timed_out ? " (killed after the time to stop)" : "",
		    err.substr(from).c_str());
	}
}

void
ravlend_process::collect(int out_fd, int err_fd)
{
	drain_output(
	    out_fd, err_fd, &result_, mutex_, changed_, output_closed_, quit_);
}

bool
ravlend_process::wait_for(const std::string &text, int timeout_ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
	           [&] {
		           return result_.err.find(text) != std::string::npos ||
		               output_closed_;
	           }) &&
	    result_.err.find(text) != std::string::npos;
}

unsigned
ravlend_process::open_descriptors() const
{
	unsigned n = 0;
	std::error_code ec;
	for (std::filesystem::directory_iterator
	         it("/proc/" + std::to_string(pid_) + "/fd", ec),
	     end;
	     !ec && it != end; it.increment(ec))
		n++;
	return n;
}

unsigned
ravlend_process::open_descriptors(const std::string &part) const
{
	unsigned n = 0;
	std::error_code ec;
	for (std::filesystem::directory_iterator
	         it("/proc/" + std::to_string(pid_) + "/fd", ec),
	     end;
	     !ec && it != end; it.increment(ec)) {
		std::error_code lc;
		std::filesystem::path target =
		    std::filesystem::read_symlink(it->path(), lc);
		if (!lc && target.native().find(part) != std::string::npos)
			n++;
	}
	return n;
}

uint16_t
ravlend_process::listener_port(const std::string &type, int timeout_ms)
{
	if (!wait_for("Listener type " + type + " took free port ", timeout_ms))
		return 0;
	return logged_listener_port(err(), type);
}

uint16_t
ravlend_process::console_port(int timeout_ms)
{
	return listener_port("http/console", timeout_ms);
}

uint16_t
ravlend_process::submission_port(int timeout_ms)
{
	return listener_port("http/writer", timeout_ms);
}

uint16_t
ravlend_process::admin_port(int timeout_ms)
{
	return listener_port("http/mox", timeout_ms);
}

std::string
ravlend_process::err() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return result_.err;
}

ravlend_result
ravlend_process::stop(int signal, int timeout_ms)
{
	if (pid_ < 0)
		return ravlend_result();
	if (!exited_) {
		kill(pid_, signal);
		long deadline = now_ms() + timeout_ms;
		int status = 0;
		pid_t w;
		while ((w = waitpid(pid_, &status, WNOHANG)) == 0 &&
		    now_ms() < deadline)
			usleep(10000);
		if (w == 0) {
			result_.timed_out = true;
			kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
		}
		exit_status(status, &result_);
		exited_ = true;
	}
	// The output ends with the process (a child it left behind may
	// still hold the pipes: do not wait for those).
	std::unique_lock<std::mutex> lock(mutex_);
	changed_.wait_for(lock, std::chrono::milliseconds(5000),
	    [&] { return output_closed_; });
	return result_; // a copy, taken under the lock
}
