// The real ravlend: threads, signals, the "watchdog" and "pu" blocks, the
// metrics token and daemonising. Every wait is bounded; every server is
// stopped by the test.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../temp_dir.h"
#include "core/tsc.h"
#include "base/log.h"

namespace {

struct server {
	pid_t pid = -1;
	int err = -1; // read end of standard error
	std::string output;
	std::string conf;
	std::unique_ptr<rvl_test::TempDir> scratch;
	std::string dir;

	~server()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		if (err >= 0)
			close(err);
	}

	void
	start(const std::string &extra, bool foreground = true)
	{
		scratch = std::make_unique<rvl_test::TempDir>();
		dir = scratch->path();
		conf = dir + "/ravlend.conf";
		std::ofstream(conf)
		    << "{\"storage\": {\"disks\": [{\"name\": \"disk\", "
		       "\"path\": \""
		    << dir
		    << "/disk\", \"concurrency\": 1}]}, \"configuration\": \""
		    << dir << "/db/config.db\", \"varprefix\": \"" << dir
		    << "/run\", \"listener\": {\"write\": {\"threads\": 1, "
		       "\"http_bind\": [{\"hostname\": \"127.0.0.1\", "
		       "\"service\": \"0\"}]}}"
		    << (extra.empty() ? "" : ", ") << extra << "}";
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			dup2(p[1], 2);
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 1);
			if (foreground)
				execl(RAVLEND_PATH, "ravlend", "-f", "-c",
				    conf.c_str(), (char *)nullptr);
			else
				execl(RAVLEND_PATH, "ravlend", "-c",
				    conf.c_str(), (char *)nullptr);
			_exit(127);
		}
		close(p[1]);
		err = p[0];
		fcntl(err, F_SETFL, O_NONBLOCK);
	}

	// Reads standard error until text appears or the time runs out.
	bool
	wait_for(const std::string &text, int timeout_ms = 60000)
	{
		auto end = std::chrono::steady_clock::now() +
		    std::chrono::milliseconds(timeout_ms);
		while (output.find(text) == std::string::npos) {
			if (std::chrono::steady_clock::now() > end)
				return false;
			struct pollfd pfd = {err, POLLIN, 0};
			if (poll(&pfd, 1, 50) > 0) {
				char buf[4096];
				ssize_t n = read(err, buf, sizeof(buf));
				if (n > 0)
					output.append(buf, (size_t)n);
				else if (n == 0 &&
				    output.find(text) == std::string::npos)
					return false;
			}
		}
		return true;
	}

	// Collects what the process left in the pipe (it has ended, so the
	// writers are gone unless a forked helper still holds the pipe).
	void
	drain()
	{
		char buf[4096];
		for (int i = 0; i < 100; i++) {
			ssize_t n = read(err, buf, sizeof(buf));
			if (n > 0)
				output.append(buf, (size_t)n);
			else if (n == 0 || errno != EAGAIN)
				return;
			else
				usleep(1000);
		}
	}

	// The wait status, or -1 when the process is still running after the
	// time-out.
	int
	wait_exit(int timeout_ms = 30000)
	{
		auto end = std::chrono::steady_clock::now() +
		    std::chrono::milliseconds(timeout_ms);
		for (;;) {
			int status;
			if (waitpid(pid, &status, WNOHANG) == pid) {
				pid = -1;
				drain();
				return status;
			}
			if (std::chrono::steady_clock::now() > end)
				return -1;
			// What it writes meanwhile is read: a full pipe would
			// hold its stop in a write to standard error.
			char buf[4096];
			ssize_t n = read(err, buf, sizeof(buf));
			if (n > 0)
				output.append(buf, (size_t)n);
			else
				usleep(10000);
		}
	}

	// The last record of start-up at the default levels: the routes of the
	// configuration graph are attached, and only the load of the graph
	// is left before the loop.
	bool
	running_loop()
	{
		return wait_for("Searching for [configuration/watcher_new].");
	}
};

std::vector<std::string>
thread_names(pid_t pid)
{
	std::vector<std::string> names;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return names;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream f(dir + "/" + e->d_name + "/comm");
		std::string s;
		std::getline(f, s);
		names.push_back(s);
	}
	closedir(d);
	return names;
}

std::string calibration_records;

// The start of the line naming the clock reader that calibration chooses for
// this machine's processor, or "" when it named none.
std::string
calibration_reader()
{
	calibration_records.clear();
	rvl_log_sinks_set([](int, const char *) {},
	    [](const char *record) { calibration_records += record; });
	rvl_tsc_calibrate(rvl_tsc_hardware);
	rvl_log_sinks_set(nullptr, nullptr);
	for (const char *reader : {"[tsc] rdtscp (frequency=",
	         "[tsc] clock_gettime(CLOCK_MONOTONIC) (granularity="})
		if (calibration_records.find(reader) != std::string::npos)
			return reader;
	return "";
}

TEST(Daemon, ThreadsBearUnitNumbers)
{
	server s;
	s.start("");
	ASSERT_TRUE(s.running_loop()) << s.output;
	std::set<std::string> names;
	for (auto &n : thread_names(s.pid))
		names.insert(n);
	EXPECT_TRUE(names.count("ravlend/0")) << "the maintenance unit";
	EXPECT_TRUE(names.count("ravlend/1")) << "the collector";
	EXPECT_NE(
	    s.output.find("No watchdog monitor was found."), std::string::npos);
	EXPECT_NE(s.output.find("Initializing processor subsystem."),
	    std::string::npos);
	// Calibration names the reader it chose from the processor's data;
	// calibrating here, from the same data, says which one that is.
	std::string reader = calibration_reader();
	ASSERT_FALSE(reader.empty()) << "calibration here named no reader";
	EXPECT_NE(s.output.find(reader), std::string::npos) << s.output;
}

TEST(Daemon, TerminationSignalsEndInOrderWithStatusZero)
{
	for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
		server s;
		// The time counts from the loop: past the configuration
		// database's writes, whose disk flushes depend on the machine.
		s.start("\"log\": {\"stderr_levels\": [\"all\"]}");
		ASSERT_TRUE(s.wait_for("Ensured [watcher_new]")) << s.output;
		auto t0 = std::chrono::steady_clock::now();
		kill(s.pid, sig);
		int status = s.wait_exit();
		ASSERT_NE(status, -1)
		    << "signal " << sig << " did not stop it\n" << s.output;
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		    << sig;
		EXPECT_LT(std::chrono::steady_clock::now() - t0,
		    std::chrono::seconds(10));
	}
}

TEST(Daemon, HangUpContinuesAndOtherSignalsKeepTheirDefault)
{
	server s;
	s.start("");
	ASSERT_TRUE(s.running_loop());
	kill(s.pid, SIGHUP);
	EXPECT_EQ(s.wait_exit(300), -1) << "still running after SIGHUP";
	kill(s.pid, SIGUSR1);
	int status = s.wait_exit();
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
}

TEST(Daemon, TerminationDuringStartUpWaitsForTheLoop)
{
	server s;
	s.start("");
	ASSERT_TRUE(s.wait_for("Initializing configuration sub-system."));
	kill(s.pid, SIGTERM);
	int status = s.wait_exit();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.output;
}

TEST(Daemon, BadBlocksStopStartUp)
{
	struct {
		const char *block;
		const char *message;
	} cases[] = {
	    {R"("watchdog": {"interval": 0})",
	        "Watchdog interval must be >= 0."},
	    {R"("watchdog": {"timeout": -5})", "Watchdog timeout must be > 0."},
	    {R"("pu": {"x": {"core": [1.5]}})",
	        "PU core value must be a list of ints"},
	    {R"("pu": {"a": {"core": [0]}, "b": {"core": [0]}})",
	        "Core 0 has been reserved by multiple processing units"},
	    {R"("metrics": {"token": null})", "metric token is invalid"},
	};
	// Detached, the starting process waits for the daemon's start-up and
	// reports its failure as its own, message and status.
	for (bool foreground : {true, false}) {
		for (const auto &c : cases) {
			server s;
			s.start(c.block, foreground);
			int status = s.wait_exit();
			EXPECT_TRUE(
			    WIFEXITED(status) && WEXITSTATUS(status) == 1)
			    << c.block << (foreground ? "" : " detached");
			EXPECT_NE(s.output.find(c.message), std::string::npos)
			    << s.output;
		}
	}
}

TEST(Daemon, MetricsTokenIsNeverLogged)
{
	server s;
	s.start(R"("metrics": {"token": "tok-5e1f2a"})");
	ASSERT_TRUE(s.running_loop());
	EXPECT_NE(s.output.find("metric token set."), std::string::npos);
	EXPECT_EQ(s.output.find("tok-5e1f2a"), std::string::npos);
}

std::string
cpus_allowed(pid_t pid, const std::string &comm)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	std::string result;
	while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
		std::string t = dir + "/" + e->d_name;
		std::ifstream c(t + "/comm");
		std::string name;
		std::getline(c, name);
		if (name != comm)
			continue;
		std::ifstream st(t + "/status");
		for (std::string line; std::getline(st, line);)
			if (line.rfind("Cpus_allowed_list:", 0) == 0)
				result = line.substr(
				    line.find_first_not_of(" \t", 18));
	}
	if (d != nullptr)
		closedir(d);
	return result;
}

TEST(Daemon, CollectorBoundToItsCoreUnlessAffinityIsOff)
{
	if (std::thread::hardware_concurrency() < 2)
		GTEST_SKIP() << "needs two CPUs";
	server bound;
	bound.start(R"("pu": {"smr/gc": {"core": [0]}})");
	ASSERT_TRUE(bound.running_loop());
	EXPECT_EQ(cpus_allowed(bound.pid, "ravlend/1"), "0");

	server unbound;
	unbound.start(R"("affinity": false, "pu": {"smr/gc": {"core": [0]}})");
	ASSERT_TRUE(unbound.running_loop());
	EXPECT_NE(cpus_allowed(unbound.pid, "ravlend/1"), "0");
	EXPECT_EQ(cpus_allowed(unbound.pid, "ravlend/1"),
	    cpus_allowed(unbound.pid, "ravlend/0"));
}

std::string
proc_field(pid_t pid, const char *key)
{
	std::ifstream st("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(st, line);)
		if (line.rfind(key, 0) == 0)
			return line.substr(
			    line.find_first_not_of(" \t", strlen(key)));
	return "";
}

// The process that wrote the record holding `text`: every record names its
// writer ("[pid/Tunit]"), and the detached parent passes the daemon's records
// on unchanged. -1 when no record holds it.
pid_t
record_writer(const std::string &output, const std::string &text)
{
	size_t at = output.find(text);
	if (at == std::string::npos)
		return -1;
	size_t line = output.rfind('\n', at);
	line = line == std::string::npos ? 0 : line + 1;
	size_t open = output.find(" [", line);
	if (open == std::string::npos || open > at)
		return -1;
	return atoi(output.c_str() + open + 2);
}

// Gone, or a zombie that nobody reaps in this container.
bool
ended(pid_t pid)
{
	return kill(pid, 0) != 0 ||
	    proc_field(pid, "State:").rfind("Z", 0) == 0;
}

TEST(Daemon, DetachesWithoutForeground)
{
	server s;
	s.start("", false);
	int status = s.wait_exit();
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.output;
	// It returned once the daemon had finished start-up, whose messages
	// it passed on.
	EXPECT_NE(
	    s.output.find("Initializing business objects"), std::string::npos)
	    << s.output;
	pid_t daemon = record_writer(s.output, "Initializing business objects");
	ASSERT_GT(daemon, 0) << s.output;
	ASSERT_NE(daemon, s.pid)
	    << "start-up ran in the daemon, not the parent";
	usleep(300000);
	EXPECT_FALSE(ended(daemon)) << "the daemon runs on";
	kill(daemon, SIGTERM);
	for (int i = 0; i < 100 && !ended(daemon); i++)
		usleep(20000);
	EXPECT_TRUE(ended(daemon)) << "SIGTERM ends the daemon";
}

} // namespace
