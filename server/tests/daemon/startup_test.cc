#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "../ravlend_process.h"

namespace {

const char kUsage[] =
    "Usage: " RAVLEND_PATH " [options]\n\n"
    "    -c [configuration file]    Configuration file to read for server "
    "options.\n"
    "    -f                         Run in foreground mode.\n"
    "    -b                         Send all dumps to blackhole.\n"
    "    -v                         Print version and exit.\n"
    "    -F                         Force re-evaluation and indexing of "
    "objects.\n"
    "    -h                         Print this help text and exit.\n"
    "    -m                         Reclaim memory of mmaped crash dumps.\n";

const char kStarted[] = "Initializing configuration sub-system.";

int
mode_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

} // namespace

TEST(CommandLine, VersionAndHelp)
{
	struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
	    {{"-v"}, "1.41.22\n"},
	    {{"-v", "-c", "/nonexistent"}, "1.41.22\n"},
	    {{"-v", "-h"}, "1.41.22\n"},
	    {{"-h"}, kUsage},
	};
	for (const auto &c : cases) {
		ravlend_result r = run_ravlend(c.args);
		EXPECT_EQ(r.status, 0) << c.args[0];
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
	}
}

TEST(CommandLine, UsageErrors)
{
	scratch_dir dir;
	std::string conf = dir.file("c.json", "{}");
	struct {
		std::vector<std::string> args;
		std::string err_part;
	} cases[] = {
	    {{}, "] Configuration file must be specified.\n"},
	    {{"-f"}, "Configuration file must be specified.\n"},
	    {{"-b", "-c", conf}, "invalid option -- 'b'\n"},
	    {{"-c", conf, "extra"}, ""},
	    {{"-c"}, "option requires an argument"},
	};
	for (const auto &c : cases) {
		ravlend_result r = run_ravlend(c.args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
		ASSERT_GE(r.err.size(), sizeof kUsage - 1);
		EXPECT_EQ(
		    r.err.substr(r.err.size() - (sizeof kUsage - 1)), kUsage);
	}
}

TEST(CommandLine, RecordFormat)
{
	ravlend_result r = run_ravlend({});
	std::regex record("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\dZ "
	                  "\\[\\d+/T0\\] \\[main:\\d+\\] "
	                  "Configuration file must be specified\\.\n");
	std::string first = r.err.substr(0, r.err.find('\n') + 1);
	EXPECT_TRUE(std::regex_match(first, record)) << first;
}

TEST(Startup, ConfigurationFileFailures)
{
	scratch_dir dir;
	struct {
		std::string text; // empty: the file is not created
		std::string name;
		std::string message;
	} cases[] = {
	    {"", "missing.json",
	        "Failed to open configuration file [" + dir.path +
	            "/missing.json]: No such file or directory\n"},
	    {"\x01", "empty.json", "Failed to map configuration file.\n"},
	    // A text that is not JSON: where and why.
	    {"[1,", "truncated.json",
	        "Failed to parse configuration file [" + dir.path +
	            "/truncated.json]: line 1, column 4: unexpected end of "
	            "data.\n"},
	    {"{} x", "trailing.json",
	        "Failed to parse configuration file [" + dir.path +
	            "/trailing.json]: line 1, column 4: text after the end of "
	            "the document.\n"},
	    {"{\n  \"storage\": {},\n  \"log\": x\n}", "syntax.json",
	        "Failed to parse configuration file [" + dir.path +
	            "/syntax.json]: line 3, column 10: unexpected character.\n"},
	    {"[1]", "array.json",
	        "Failed to parse configuration file [" + dir.path +
	            "/array.json]: the document is not a JSON object.\n"},
	    {"{}", "noconf.json", "Failed to find configuration block.\n"},
	    {"{\"configuration\": \"rel/db\"}", "relative.json",
	        "Configuration database must be full path.\n"},
	    // A key of another type than its reader takes is named, at any
	    // depth (a string is no boolean: "yes" does not turn a switch
	    // off unsaid).
	    {"{\"configuration\": 5}", "number.json",
	        "Configuration file [" + dir.path +
	            "/number.json]: \"configuration\" must be a string.\n"},
	    {"{\"configuration\": \"/db\", \"storage\": {\"sync\": \"yes\"}}",
	        "sync.json",
	        "Configuration file [" + dir.path +
	            "/sync.json]: \"storage\" \"sync\" must be a boolean.\n"},
	    {"{\"configuration\": \"/db\", \"varprefix\": 7}", "varprefix.json",
	        "\"varprefix\" must be a string.\n"},
	    {"{\"configuration\": \"/db\", \"httpd\": {\"idle_timeout\": "
	     "\"5\"}}",
	        "timeout.json", "\"httpd\" \"idle_timeout\" must be an integer.\n"},
	    {"{\"configuration\": \"/db\", \"sampling\": {\"missing_symbols\": "
	     "{\"process_private\": []}}}",
	        "deep.json",
	        "\"sampling\" \"missing_symbols\" \"process_private\" must be "
	        "a boolean.\n"},
	    {"{\"configuration\": \"/db\", \"listener\": []}", "block.json",
	        "\"listener\" must be an object.\n"},
	    {"{\"configuration\": \"" + dir.path + "/folder\"}", "dir.json",
	        "Database '" + dir.path + "/folder' not a file!\n"},
	};
	mkdir((dir.path + "/folder").c_str(), 0700);
	for (const auto &c : cases) {
		std::string path = dir.path + "/" + c.name;
		if (c.text == "\x01")
			dir.file(c.name, "");
		else if (!c.text.empty())
			dir.file(c.name, c.text);
		ravlend_result r = run_ravlend({"-f", "-c", path});
		EXPECT_EQ(r.status, 1) << c.name;
		EXPECT_NE(r.err.find(c.message), std::string::npos)
		    << c.name << ": " << r.err;
	}
}

TEST(Startup, MappedConfigurationOfAWholePage)
{
	// A document filling its pages exactly must parse without reading
	// past the mapping.
	scratch_dir dir;
	std::string head = "{" + storage_member(dir.path) + submission_member() +
	    ", \"configuration\": \"" + dir.path + "/db\", \"varprefix\": \"" +
	    dir.path + "/run\", \"pad\": \"";
	std::string doc =
	    head + std::string(4096 - head.size() - 2, 'x') + "\"}";
	ASSERT_EQ(doc.size(), 4096u);
	std::string conf = dir.file("page.json", doc);
	ravlend_result r = run_ravlend({"-f", "-c", conf}, kStarted);
	EXPECT_EQ(r.status, 0) << r.err;
}

// The parser also takes forms strict JSON does not, as
// docs/configuration.md says: a comma after the last member, comments,
// single quotes, literals in capitals. Such a file starts.
TEST(Startup, ConfigurationParserTakesItsLaxForms)
{
	scratch_dir dir;
	std::string conf = dir.file("lax.json",
	    "{" + storage_member(dir.path) + submission_member() +
	        ", /* the database */ \"configuration\": '" + dir.path +
	        "/db', // to the end of the line\n \"varprefix\": \"" +
	        dir.path + "/run\", \"source_store\": FALSE,}");
	ravlend_result r = run_ravlend({"-f", "-c", conf}, kStarted);
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Startup, DatabaseCreatedWithPrivateModes)
{
	scratch_dir dir;
	std::string db = dir.path + "/a/b/configuration.db";
	std::string conf = dir.file("c.json",
	    "{" + storage_member(dir.path) + submission_member() + ", \"configuration\": \"" + db +
	        "\", \"varprefix\": \"" + dir.path + "/run\"}");
	ravlend_result r = run_ravlend({"-f", "-c", conf}, kStarted);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(mode_of(dir.path + "/a"), 0700);
	EXPECT_EQ(mode_of(dir.path + "/a/b"), 0700);
	EXPECT_EQ(mode_of(db), 0600);

	chmod(db.c_str(), 0644);
	r = run_ravlend({"-d", "-f", "-c", conf}, kStarted);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(mode_of(db), 0600);
}

TEST(Startup, StopsInOrderOnShutdownSignals)
{
	scratch_dir dir;
	std::string conf = dir.file("c.json",
	    "{" + storage_member(dir.path) + submission_member() + ", \"configuration\": \"" +
	        dir.path + "/db\", \"varprefix\": \"" + dir.path + "/run\"}");
	for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
		ravlend_result r =
		    run_ravlend({"-f", "-c", conf}, kStarted, sig);
		EXPECT_EQ(r.status, 0) << sig << r.err;
		EXPECT_FALSE(r.timed_out);
	}

	// A signal outside the shutdown set is not swallowed.
	ravlend_result r = run_ravlend({"-f", "-c", conf}, kStarted, SIGUSR1);
	EXPECT_EQ(r.signal, SIGUSR1);
}

namespace {

// A connection to the loopback port with what was sent on it; -1 on
// failure.
int
send_loopback(uint16_t port, const std::string &bytes)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0 ||
	    write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

// Whether the server read everything sent on fd, a connection to its
// loopback port: its socket's receive queue (in /proc/net/tcp, in hex) is
// empty. Waits 30 s at most.
bool
received_all(int fd, uint16_t port)
{
	struct sockaddr_in mine = {};
	socklen_t len = sizeof mine;
	if (getsockname(fd, (struct sockaddr *)&mine, &len) != 0)
		return false;
	char local[32], remote[32];
	snprintf(local, sizeof local, "0100007F:%04X", port);
	snprintf(remote, sizeof remote, "0100007F:%04X", ntohs(mine.sin_port));
	for (int i = 0; i < 3000; i++) {
		std::ifstream tcp("/proc/net/tcp");
		for (std::string line; std::getline(tcp, line);) {
			if (line.find(std::string(local) + " " + remote) ==
			    std::string::npos)
				continue;
			// "sl local remote st tx_queue:rx_queue ..."
			std::istringstream in(line);
			std::string sl, l, r, st, queues;
			in >> sl >> l >> r >> st >> queues;
			size_t colon = queues.find(':');
			if (colon != std::string::npos &&
			    std::stoul(queues.substr(colon + 1), nullptr, 16) ==
			        0)
				return true;
		}
		usleep(10000);
	}
	return false;
}

// Whatever the server answers on fd until it closes it (30 s at most).
std::string
read_all(int fd)
{
	struct timeval tv = {30, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, (size_t)n);
	return text;
}

} // namespace

// At a stop, the server first takes no new connection and answers those
// in flight; its pid file and console socket go last. While they are
// there it still holds its store, so that a second server cannot take the
// run directory, the pid file or the console socket from a server that
// still answers: a request sent in part when SIGTERM arrives is answered
// while both files are still there.
TEST(Startup, PidFileAndConsoleSocketGoLastAtAStop)
{
	scratch_dir dir;
	std::string conf = default_config(dir);
	ravlend_process p(conf);
	uint16_t port = p.submission_port(60000);
	ASSERT_NE(port, 0) << p.err();
	ASSERT_TRUE(p.wait_for("Domain socket open on", 60000)) << p.err();
	const std::string pid = dir.path + "/run/ravlend.pid";
	const std::string sock = dir.path + "/run/ravlend.socket";
	const std::string body = "{\"uuid\":\"x\"}";
	int fd = send_loopback(port,
	    "POST /post?format=json&token=00 HTTP/1.1\r\nHost: x\r\n"
	    "Content-Length: " +
	        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
	        body.substr(0, 4));
	ASSERT_GE(fd, 0);
	// The server has read the request's head (it is in flight) once the
	// bytes sent are gone from its side's receive queue; then SIGTERM.
	ASSERT_TRUE(received_all(fd, port)) << p.err();
	kill(p.pid(), SIGTERM);
	ASSERT_TRUE(p.wait_for("Stopping: no new connections", 30000))
	    << p.err();
	EXPECT_TRUE(std::filesystem::exists(pid));
	EXPECT_TRUE(std::filesystem::exists(sock));
	ASSERT_EQ(write(fd, body.data() + 4, body.size() - 4),
	    (ssize_t)body.size() - 4);
	std::string answer = read_all(fd);
	close(fd);
	EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
	ravlend_result r = p.stop(0);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(std::filesystem::exists(pid));
	EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST(Startup, LogBlock)
{
	scratch_dir dir;
	std::string db = storage_member(dir.path) + submission_member() + ", \"configuration\": \"" +
	    dir.path + "/db\", \"varprefix\": \"" + dir.path + "/run\"";
	struct {
		std::string log;
		int status;
		std::vector<std::string> expected; // in this order
		bool started_visible;
	} cases[] = {
	    {"{\"levels\": [\"verbose\"]}", 1,
	        {"invalid log level verbose\n",
	            "error reading logging levels\n"},
	        false},
	    {"{\"stderr_levels\": 3}", 1,
	        {"logging level settings must be arrays of strings\n",
	            "error reading stderr logging levels\n"},
	        false},
	    {"{\"levels\": [1]}", 1,
	        {"each item in log level lists must be a string\n"}, false},
	    {"{\"include_pid\": \"yes\"}", 1,
	        {"include_pid setting must have a boolean type\n"}, false},
	    {"{\"prefix\": null}", 1,
	        {"prefix setting must have a string type\n"}, false},
	    {"{\"levels\": [\"error\"]}", 0, {}, false},
	    {"{\"stderr_levels\": [\"none\", \"error\"]}", 0, {}, false},
	    {"{\"levels\": [\"Warning\", \"NOTICE\"], \"prefix\": \"x\"}", 0,
	        {"Initializing configuration sub-system.\n"}, true},
	    {"{\"prefix\": 5}", 1, {"\"log\" \"prefix\" must be a string.\n"},
	        false},
	    {"{\"console_direct\": 1, \"print_stderr\": false}", 0,
	        {"Initializing configuration sub-system.\n"}, true},
	};
	for (const auto &c : cases) {
		std::string conf =
		    dir.file("c.json", "{" + db + ", \"log\": " + c.log + "}");
		// Quiet configurations never show the start-up record: stop them
		// once they are up, by the database file's appearance.
		ravlend_result r;
		if (c.status == 0 && !c.started_visible) {
			r = run_ravlend({"-f", "-c", conf}, "", SIGTERM, 1500);
			EXPECT_TRUE(r.timed_out) << c.log;
			// None may show, not even those logged before the log
			// block was read (clock calibration).
			EXPECT_EQ(r.err.find(kStarted), std::string::npos)
			    << c.log;
			EXPECT_EQ(r.err.find("[tsc]"), std::string::npos)
			    << c.log << r.err;
			continue;
		}
		r = run_ravlend({"-f", "-c", conf}, kStarted);
		EXPECT_EQ(r.status, c.status) << c.log << r.err;
		size_t at = 0;
		for (const auto &e : c.expected) {
			size_t found = r.err.find(e, at);
			EXPECT_NE(found, std::string::npos) << c.log << r.err;
			at = found == std::string::npos ? at : found;
		}
	}
}

namespace {

// Processes whose command line names the file.
std::vector<int>
processes_naming(const std::string &file)
{
	std::vector<int> pids;
	for (const auto &e : std::filesystem::directory_iterator("/proc")) {
		std::string name = e.path().filename();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		// Other processes come and go meanwhile: a read that fails
		// (the process is gone) names nothing.
		int fd =
		    open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		std::string cmdline;
		char buf[4096];
		ssize_t n;
		while ((n = read(fd, buf, sizeof buf)) > 0)
			cmdline.append(buf, (size_t)n);
		close(fd);
		if (cmdline.find(file) != std::string::npos)
			pids.push_back(std::stoi(name));
	}
	return pids;
}

// Whether every process naming the file has gone within 20 s.
bool
none_left_naming(const std::string &file)
{
	for (int i = 0; i < 800; i++) {
		if (processes_naming(file).empty())
			return true;
		usleep(25 * 1000);
	}
	return false;
}

int
parent_of(int pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("PPid:", 0) == 0)
			return std::stoi(line.substr(5));
	return -1;
}

} // namespace

TEST(Startup, DaemonisesWithoutForeground)
{
	scratch_dir dir;
	std::string conf = dir.file("daemon.json",
	    "{" + storage_member(dir.path) + submission_member() + ", \"configuration\": \"" +
	        dir.path + "/db\", \"varprefix\": \"" + dir.path + "/run\"}");
	ravlend_result r = run_ravlend({"-c", conf});
	EXPECT_EQ(r.status, 0);
	EXPECT_FALSE(r.timed_out); // the parent returns once the daemon runs

	// The daemon runs on, its fork helpers beside it as its children.
	std::vector<int> pids = processes_naming(conf), daemons;
	for (int pid : pids)
		if (std::find(pids.begin(), pids.end(), parent_of(pid)) ==
		    pids.end())
			daemons.push_back(pid);
	ASSERT_EQ(daemons.size(), 1u);
	// The run directory's pid file names the detached process (the one
	// to stop), which no longer holds the starting terminal's output.
	std::ifstream pid_file(dir.path + "/run/ravlend.pid");
	int named = 0;
	pid_file >> named;
	EXPECT_EQ(named, daemons[0]);
	std::string fd2 = "/proc/" + std::to_string(daemons[0]) + "/fd/2";
	char target[256] = "";
	ssize_t n = readlink(fd2.c_str(), target, sizeof target - 1);
	EXPECT_EQ(std::string(target, n > 0 ? (size_t)n : 0), "/dev/null");
	kill(daemons[0], SIGTERM);
	bool gone = none_left_naming(conf);
	EXPECT_TRUE(gone);
	if (!gone)
		kill(daemons[0], SIGKILL);
	EXPECT_FALSE(std::filesystem::exists(dir.path + "/run/ravlend.pid"));
}

// The starting terminal is told when no syslog daemon takes records at
// /dev/log, where a detached server's log goes (it would be lost), and only
// then. The host's /dev/log is whatever other processes make it: each start
// runs in a mount namespace of its own whose /dev holds the nodes the
// server opens and, in one case, a socket this test listens on as the
// syslog daemon. (Root only: mount namespaces.)
TEST(Startup, DetachedServerWithoutSyslogSaysItsLogIsLost)
{
	if (geteuid() != 0 ||
	    system("unshare -m --propagation private true 2>/dev/null") != 0)
		GTEST_SKIP() << "no mount namespace to make /dev/log in";
	const char warning[] = "No syslog daemon takes records at /dev/log";
	for (bool syslog : {false, true}) {
		SCOPED_TRACE(syslog ? "a syslog daemon" : "no syslog daemon");
		scratch_dir dir;
		std::string conf = dir.file("daemon.json",
		    "{" + storage_member(dir.path) + submission_member() +
		        ", \"configuration\": \"" + dir.path +
		        "/db\", \"varprefix\": \"" + dir.path + "/run\"}");
		const std::string dev = dir.path + "/dev";
		ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
		std::string binds;
		for (const char *node : {"null", "zero", "random", "urandom"}) {
			close(open((dev + "/" + node).c_str(),
			    O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
			binds += std::string("mount --bind /dev/") + node + " '" +
			    dev + "/" + node + "' && ";
		}
		int listener = -1;
		if (syslog) {
			listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			struct sockaddr_un sa = {};
			sa.sun_family = AF_UNIX;
			snprintf(sa.sun_path, sizeof sa.sun_path, "%s/log",
			    dev.c_str());
			ASSERT_EQ(bind(listener, (struct sockaddr *)&sa,
			              sizeof sa),
			    0)
			    << strerror(errno);
			struct timeval tv = {0, 200 * 1000};
			setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv,
			    sizeof tv);
		}
		// The syslog daemon's side: records taken as they come (a full
		// queue would hold the server up).
		std::atomic<bool> stop{false};
		std::atomic<unsigned> records{0};
		std::thread syslogd([&] {
			char record[2048];
			while (listener >= 0 && !stop.load())
				if (recv(listener, record, sizeof record, 0) > 0)
					records++;
		});
		// Into a file: the detached server's helpers keep no pipe open.
		const std::string err = dir.path + "/started.txt";
		std::string out = shell_output(
		    "unshare -m --propagation private sh -c \"" + binds +
		    "mount --rbind '" + dev + "' /dev && exec " RAVLEND_PATH
		    " -c '" + conf + "'\" >'" + err + "' 2>&1; echo \"status " +
		    "$?\"; cat '" + err + "'");
		EXPECT_NE(out.find("status 0"), std::string::npos) << out;
		EXPECT_EQ(out.find(warning) != std::string::npos, !syslog)
		    << out;
		// The detached server logs to the test's socket.
		for (int i = 0; syslog && i < 300 && records.load() == 0; i++)
			usleep(100 * 1000);
		EXPECT_EQ(records.load() > 0, syslog);
		for (int pid : processes_naming(conf))
			kill(pid, SIGTERM);
		EXPECT_TRUE(none_left_naming(conf));
		for (int pid : processes_naming(conf))
			kill(pid, SIGKILL);
		stop = true;
		syslogd.join();
		if (listener >= 0)
			close(listener);
	}
}

// A second server on a store that a running one holds (its disk, its
// configuration database or its run directory, alone or together) stops
// at once with status 1, detached or not, naming what is held and the
// holder's process id; the first keeps its pid file, its console socket
// and its listeners. A pid file that is a symbolic link is not followed.
TEST(Startup, SecondServerOnAStoreIsRefused)
{
	scratch_dir dir, other;
	std::string conf = default_config(dir);
	ravlend_process first(conf);
	ASSERT_TRUE(first.wait_for("Domain socket open on", 60000))
	    << first.err();
	uint16_t console = first.console_port();
	ASSERT_NE(console, 0);
	struct stat socket_before;
	ASSERT_EQ(
	    stat((dir.path + "/run/ravlend.socket").c_str(), &socket_before),
	    0);
	const std::string pid = std::to_string(first.pid());
	const std::string text = shell_output("cat '" + conf + "'");
	const std::string d = dir.path, o = other.path;
	struct second {
		const char *what;
		std::string config;
		bool detached;
		const char *held;
	} seconds[] = {
	    {"same configuration", text, false, "disk"},
	    {"same configuration, detached", text, true, "disk"},
	    {"the disk only", "", false, "disk"},
	    {"the database only", "", false, "configuration database"},
	    {"the run directory only", "", false, "run directory"},
	};
	// The first server's configuration with all but one of its disk,
	// database and run directory moved to another directory.
	auto only = [&](bool disk, bool db, bool run) {
		std::string t = text;
		auto swap = [&](const std::string &from,
		                const std::string &to) {
			size_t at = t.find(from);
			if (at != std::string::npos)
				t.replace(at, from.size(), to);
		};
		if (!disk)
			swap("\"" + d + "/disk\"", "\"" + o + "/disk\"");
		if (!db)
			swap(d + "/db/config.db", o + "/db/config.db");
		if (!run)
			swap("\"" + d + "/run\"", "\"" + o + "/run\"");
		return t;
	};
	seconds[2].config = only(true, false, false);
	seconds[3].config = only(false, true, false);
	seconds[4].config = only(false, false, true);
	for (const second &s : seconds) {
		std::string path = other.file("second.conf", s.config);
		std::vector<std::string> args = {"-c", path};
		if (!s.detached)
			args.push_back("-f");
		ravlend_result r = run_ravlend(args, "", SIGTERM, 60000);
		EXPECT_EQ(r.status, 1) << s.what << ": " << r.err;
		EXPECT_NE(
		    r.err.find(std::string("Unable to lock the ") + s.held),
		    std::string::npos)
		    << s.what << ": " << r.err;
		EXPECT_NE(
		    r.err.find("another server (pid " + pid + ") uses it"),
		    std::string::npos)
		    << s.what << ": " << r.err;
	}
	// The first server is untouched and serves.
	std::ifstream pid_file(dir.path + "/run/ravlend.pid");
	std::string named;
	pid_file >> named;
	EXPECT_EQ(named, pid);
	struct stat socket_after;
	ASSERT_EQ(
	    stat((dir.path + "/run/ravlend.socket").c_str(), &socket_after), 0);
	EXPECT_EQ(socket_after.st_ino, socket_before.st_ino);
	EXPECT_EQ(first.console_port(), console);
	EXPECT_EQ(shell_output("curl -s -o /dev/null -w '%{http_code}' "
	                       "http://127.0.0.1:" +
	              std::to_string(console) + "/robots.txt"),
	    "200");
	ravlend_result stopped = first.stop();
	EXPECT_EQ(stopped.status, 0) << stopped.err;

	// Once it stopped, its store starts again; a pid file that is a
	// symbolic link is refused, and what it points at is left alone.
	std::string target = other.file("precious", "keep me\n");
	std::filesystem::create_symlink(target, dir.path + "/run/ravlend.pid");
	ravlend_result r = run_ravlend({"-c", conf, "-f"}, "", SIGTERM, 60000);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(
	    r.err.find("Unable to lock the run directory"), std::string::npos)
	    << r.err;
	EXPECT_EQ(shell_output("cat '" + target + "'"), "keep me\n");
	std::filesystem::remove(dir.path + "/run/ravlend.pid");
	ravlend_process again(conf);
	EXPECT_TRUE(again.wait_for("Domain socket open on", 60000))
	    << again.err();
	EXPECT_EQ(again.stop().status, 0);
}

// A key the server does not read (a misspelt block or member, at any
// depth) is named; start-up goes on.
// A folder the server keeps files in (run directory, disk, the
// configuration database's, the service layer's) that another local user
// could change is refused at start, naming it, the folder at fault and the
// command that fixes it; every refused folder is named by the one start.
// Another user's folder, or symbolic link, on the way is refused, as is a
// folder writable by others, or by a group other than root's, without the
// sticky bit (the server's own folder is never writable by others). What
// no other user can change starts: folders made under umask 002
// (root:root 0775), a sticky folder writable by all above the store as
// /tmp is, root's own link, and folders of the owner of the configuration
// file (an operator's store on her own mount, with her configuration).
TEST(Startup, DirectoriesAnotherUserCanChangeAreRefused)
{
	const uid_t she = 65534;
	const struct {
		const char *what;
		// Each folder of the scratch directory d ("": d itself) made
		// with its mode and owner (0: root), before the start.
		struct made {
			const char *folder;
			mode_t mode;
			uid_t owner;
			gid_t group;
		} folders[3];
		// A symbolic link in d to a folder of the second scratch
		// directory o, owned by link_owner, or none.
		const char *link;
		uid_t link_owner;
		// The configuration file (and d) owned by her.
		bool hers;
		// The refusals' texts, with d and o for "{d}" and "{o}";
		// none when the server starts.
		std::vector<std::string> refusals;
	} cases[] = {
	    {"folders made under umask 002",
	        {{"run", 0775, 0, 0}, {"disk", 0775, 0, 0}, {"db", 0775, 0, 0}},
	        nullptr, 0, false, {}},
	    {"run directory writable by another group",
	        {{"run", 0770, 0, she}}, nullptr, 0, false,
	        {"Refusing the run directory {d}/run: {d}/run is writable by "
	         "group 65534, which is neither root's group nor the server's "
	         "nor the own group of the configuration file's owner, so "
	         "another user could replace what the server keeps there. "
	         "To go on: chmod g-w '{d}/run' (or chgrp 0 '{d}/run')."}},
	    {"disk writable by others, database folder another user's",
	        {{"disk", 0703, 0, 0}, {"db", 0700, she, she}}, nullptr, 0,
	        false,
	        {"Refusing the disk {d}/disk: {d}/disk is writable by every "
	         "user, so another user could replace what the server keeps "
	         "there. To go on: chmod o-w '{d}/disk'.",
	            "Refusing the configuration database {d}/db: {d}/db is "
	            "owned by user 65534, who is neither root nor the server's "
	            "user nor the owner of the configuration file, so another "
	            "user could replace what the server keeps there. To go on: "
	            "chown root '{d}/db', or choose a folder of the server's "
	            "own."}},
	    {"the disk itself sticky and writable by all",
	        {{"disk", 01777, 0, 0}}, nullptr, 0, false,
	        {"Refusing the disk {d}/disk: {d}/disk is writable by every "
	         "user"}},
	    {"run directory a root link into a folder writable by others",
	        {{"", 0700, 0, 0}}, "run", 0, false,
	        {"Refusing the run directory {d}/run: {o} is writable by every "
	         "user"}},
	    {"a sticky folder writable by all above the store",
	        {{"", 01777, 0, 0}}, nullptr, 0, false, {}},
	    {"in a sticky folder, her link to a folder of root's",
	        {{"", 01777, 0, 0}}, "run", she, false,
	        {"Refusing the run directory {d}/run: {d}/run is a symbolic "
	         "link owned by user 65534, who could point it elsewhere at "
	         "any time. To go on: chown -h root '{d}/run', or name the "
	         "folder it leads to instead."}},
	    {"in a sticky folder, root's link to a folder of root's",
	        {{"", 01777, 0, 0}}, "run", 0, false, {}},
	    {"her checkout made under umask 002, its folders made by root",
	        {{"", 0775, she, she}, {"run", 0775, 0, 0},
	            {"disk", 0775, 0, 0}},
	        nullptr, 0, true, {}},
	    {"the store of the configuration file's owner",
	        {{"run", 0700, she, she}, {"disk", 0750, she, she},
	            {"db", 0700, she, she}},
	        nullptr, 0, true, {}},
	};
	if (geteuid() != 0)
		GTEST_SKIP() << "another user's folder needs root to make";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		scratch_dir dir, other;
		std::string conf = default_config(dir);
		for (const auto &f : c.folders) {
			if (f.folder == nullptr)
				continue;
			const std::string folder = dir.path +
			    (f.folder[0] != '\0' ? std::string("/") + f.folder
			                         : "");
			mkdir(folder.c_str(), 0700);
			ASSERT_EQ(chown(folder.c_str(), f.owner, f.group), 0);
			ASSERT_EQ(chmod(folder.c_str(), f.mode), 0);
		}
		// Root's own folder the link leads to; in it, a pid file that
		// must stay as it is.
		const std::string victim = other.path + "/ravlend.pid";
		if (c.link != nullptr) {
			chmod(other.path.c_str(),
			    c.link_owner == 0 && c.refusals.size() == 1 ? 0777
			                                               : 0700);
			const std::string at = dir.path + "/" + c.link;
			ASSERT_EQ(symlink(other.path.c_str(), at.c_str()), 0);
			ASSERT_EQ(lchown(at.c_str(), c.link_owner, c.link_owner),
			    0);
			std::ofstream(victim) << "keep me\n";
		}
		if (c.hers) {
			ASSERT_EQ(chown(conf.c_str(), she, she), 0);
			ASSERT_EQ(chown(dir.path.c_str(), she, she), 0);
		}
		ravlend_result r = run_ravlend(
		    {"-f", "-c", conf}, "Domain socket open on", SIGTERM, 60000);
		if (c.refusals.empty()) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_NE(r.err.find("Domain socket open on"),
			    std::string::npos)
			    << r.err;
		} else {
			EXPECT_EQ(r.status, 1) << r.err;
			for (std::string refusal : c.refusals) {
				for (auto [key, value] :
				    {std::pair<std::string, std::string>{
				         "{d}", dir.path},
				        {"{o}", other.path}})
					for (size_t at;
					     (at = refusal.find(key)) !=
					     std::string::npos;)
						refusal.replace(
						    at, key.size(), value);
				EXPECT_NE(r.err.find(refusal), std::string::npos)
				    << refusal << "\n"
				    << r.err;
			}
			// Nothing of the store is made or opened; what a
			// link leads to is left alone.
			bool run_made = false;
			for (const auto &f : c.folders)
				run_made = run_made ||
				    (f.folder != nullptr &&
				        strcmp(f.folder, "run") == 0);
			if (c.link == nullptr)
				EXPECT_FALSE(std::filesystem::exists(
				    dir.path + (run_made ? "/run/ravlend.pid"
				                         : "/run")));
			else
				EXPECT_EQ(shell_output("cat '" + victim + "'"),
				    "keep me\n");
		}
		chmod(other.path.c_str(), 0700);
		chmod(dir.path.c_str(), 0700);
	}
}

TEST(Startup, UnknownTopLevelKeysAreNamed)
{
	scratch_dir dir;
	ravlend_process server(default_config(dir,
	    ", \"listner\": {}, \"httpd\": {\"idle_timout\": 5}, "
	    "\"sampling\": {\"missing_symbols\": {\"private\": true}}"));
	EXPECT_TRUE(server.wait_for("Configuration file [" + dir.path +
	    "/ravlend.conf]: unknown top-level key \"listner\" (ignored).\n"))
	    << server.err();
	// Each warning is waited for: the lines arrive as start-up goes on.
	for (const char *key : {"\"httpd\" \"idle_timout\"",
	         "\"sampling\" \"missing_symbols\" \"private\""})
		EXPECT_TRUE(server.wait_for("Configuration file [" + dir.path +
		    "/ravlend.conf]: unknown key " + key + " (ignored).\n"))
		    << key << server.err();
	EXPECT_NE(server.console_port(), 0) << server.err();
	EXPECT_EQ(server.err().find("unknown top-level key \"listener\""),
	    std::string::npos);
	EXPECT_EQ(server.stop().status, 0);
}

// Inside blocks and lists too, a value of another type than its reader
// takes stops the start naming the key, the element's place and the type;
// nothing of the wrong type becomes a default unsaid.
TEST(Startup, WrongTypesInsideBlocksAndListsStopTheStart)
{
	scratch_dir dir;
	const std::string port =
	    "a port number (0 to 65535), as a number or a text of its digits";
	const struct {
		const char *members; // of the document, after "configuration"
		std::string message; // after "Configuration file [...]: "
	} cases[] = {
	    {"\"console\": {\"bind\": {\"service\": true}}",
	        "\"console\" \"bind\" \"service\" must be " + port},
	    {"\"console\": {\"bind\": {\"service\": 70000}}",
	        "\"console\" \"bind\" \"service\" must be " + port},
	    {"\"console\": {\"bind\": {\"service\": [7565]}}",
	        "\"console\" \"bind\" \"service\" must be " + port},
	    // A text: the listeners take only digits, no service name.
	    {"\"console\": {\"bind\": {\"service\": \"http\"}}",
	        "\"console\" \"bind\" \"service\" must be " + port},
	    {"\"listener\": {\"http-console\": {\"bind\": [{\"hostname\": "
	     "\"h\", \"service\": \"https\"}]}}",
	        "\"listener\" \"http-console\" \"bind\" [0] \"service\" "
	        "must be " +
	            port},
	    {"\"listener\": {\"write\": {\"bind\": [{\"service\": \"\"}]}}",
	        "\"listener\" \"write\" \"bind\" [0] \"service\" must be " +
	            port},
	    {"\"listener\": {\"write\": {\"http_bind\": [{\"hostname\": "
	     "\"h\", \"service\": \"80a\"}]}}",
	        "\"listener\" \"write\" \"http_bind\" [0] \"service\" must "
	        "be " +
	            port},
	    {"\"listener\": {\"write\": {\"https_bind\": [{\"hostname\": "
	     "\"h\", \"service\": \"65536\"}]}}",
	        "\"listener\" \"write\" \"https_bind\" [0] \"service\" "
	        "must be " +
	            port},
	    {"\"console\": {\"bind\": {\"hostname\": 127}}",
	        "\"console\" \"bind\" \"hostname\" must be a string"},
	    {"\"console\": {\"bind\": {\"concurrency\": \"8\"}}",
	        "\"console\" \"bind\" \"concurrency\" must be an integer"},
	    {"\"console\": {\"bind\": \"127.0.0.1:7565\"}",
	        "\"console\" \"bind\" must be an object"},
	    {"\"listener\": {\"http-console\": {\"bind\": [{\"hostname\": 1, "
	     "\"service\": \"0\"}]}}",
	        "\"listener\" \"http-console\" \"bind\" [0] \"hostname\" must "
	        "be a string"},
	    {"\"listener\": {\"write\": {\"http_bind\": [{\"hostname\": "
	     "\"h\", \"service\": {}}]}}",
	        "\"listener\" \"write\" \"http_bind\" [0] \"service\" must be " +
	            port},
	    {"\"listener\": {\"write\": {\"https_bind\": [\"h:6098\"]}}",
	        "\"listener\" \"write\" \"https_bind\" [0] must be an object"},
	    {"\"listener\": {\"write\": {\"bind\": [{\"service\": 1}, "
	     "{\"concurrency\": \"2\"}]}}",
	        "\"listener\" \"write\" \"bind\" [1] \"concurrency\" must be an "
	        "integer"},
	    {"\"auth\": {\"member_privileges\": [1]}",
	        "\"auth\" \"member_privileges\" [0] must be a string"},
	    {"\"httpd\": {\"authenticated\": [\"10.0.0.1\", true]}",
	        "\"httpd\" \"authenticated\" [1] must be a string"},
	    {"\"indexing\": {\"retain_all\": [5]}",
	        "\"indexing\" \"retain_all\" [0] must be a string"},
	    {"\"sampling\": {\"backoffs\": [5]}",
	        "\"sampling\" \"backoffs\" [0] must be an object"},
	    {"\"sampling\": {\"backoffs\": [{\"count\": \"3\"}]}",
	        "\"sampling\" \"backoffs\" [0] \"count\" must be an integer"},
	    {"\"httpd\": {\"servers\": {\"writer\": 5}}",
	        "\"httpd\" \"servers\" \"writer\" must be an object"},
	    {"\"httpd\": {\"servers\": {\"writer\": {\"header_timeout\": "
	     "\"5\"}}}",
	        "\"httpd\" \"servers\" \"writer\" \"header_timeout\" must be an "
	        "integer"},
	    {"\"callstack\": {\"mine\": {\"path\": 5}}",
	        "\"callstack\" \"mine\" \"path\" must be a string"},
	    {"\"callstack\": {\"mine\": {\"path\": \"/r.json\", "
	     "\"languages\": \"c\"}}",
	        "\"callstack\" \"mine\" \"languages\" must be a list"},
	};
	int n = 0;
	for (const auto &c : cases) {
		std::string name = "typed" + std::to_string(n++) + ".json";
		std::string path = dir.file(name,
		    "{\"configuration\": \"" + dir.path + "/db/config.db\", " +
		        c.members + "}");
		ravlend_result r = run_ravlend({"-f", "-c", path});
		EXPECT_EQ(r.status, 1) << c.members;
		EXPECT_NE(r.err.find("Configuration file [" + path +
		              "]: " + c.message + ".\n"),
		    std::string::npos)
		    << c.members << ": " << r.err;
	}
}

// A port given as a number is the port meant, on every listener the
// configuration file makes: the administration listener's included (it
// opened 9040 instead, without a word).
TEST(Startup, PortsGivenAsNumbersAreThePortsMeant)
{
	scratch_dir dir;
	std::string conf = dir.file("numbers.conf",
	    "{" + storage_member(dir.path) + ", \"fork\": 4" +
	        ", \"configuration\": \"" + dir.path +
	        "/db/config.db\", \"varprefix\": \"" + dir.path +
	        "/run\", \"console\": {\"bind\": {\"hostname\": "
	        "\"127.0.0.1\", \"service\": 0}}, \"listener\": "
	        "{\"http-console\": {\"threads\": 1, \"bind\": "
	        "[{\"hostname\": \"127.0.0.1\", \"service\": 0}]}, "
	        "\"write\": {\"threads\": 1, \"http_bind\": "
	        "[{\"hostname\": \"127.0.0.1\", \"service\": 0}]}}" +
	        svclayer_member(dir) + "}");
	ravlend_process server(conf);
	EXPECT_NE(server.admin_port(), 0) << server.err();
	EXPECT_NE(server.console_port(), 0) << server.err();
	EXPECT_NE(server.submission_port(), 0) << server.err();
	EXPECT_EQ(server.err().find("9040"), std::string::npos) << server.err();
	EXPECT_EQ(server.stop().status, 0);
}

// Started as root with "security" "uid"/"gid", a fresh store is made for
// the server's user before the privileges are dropped: every folder and
// file it uses afterwards is that user's, and the server serves, stops and
// starts again. A folder it could not use once it drops them is refused at
// start, naming it and the command that fixes it.
TEST(Startup, FreshStoreStartedAsRootForAServiceUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "dropping privileges needs root";
	const uid_t nobody = 65534;
	scratch_dir dir;
	// The service user may pass through the scratch folder.
	ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
	const std::string conf = default_config(dir,
	    ", \"security\": {\"uid\": 65534, \"gid\": 65534}");
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round == 0 ? "fresh store" : "restart");
		ravlend_process server(conf);
		uint16_t console = server.console_port(60000);
		ASSERT_NE(console, 0) << server.err();
		EXPECT_NE(server.err().find("Dropped privileges to user 65534"),
		    std::string::npos)
		    << server.err();
		EXPECT_EQ(shell_output("curl -s -o /dev/null -w '%{http_code}' "
		                       "http://127.0.0.1:" +
		              std::to_string(console) + "/robots.txt"),
		    "200");
		for (const char *made : {"db", "db/config.db", "db/config.db.lock",
		         "disk", "disk/ravlend.lock", "run", "run/ravlend.pid",
		         "services.d", "svclayer", "svclayer/_all.json"}) {
			struct stat st;
			ASSERT_EQ(
			    lstat((dir.path + "/" + made).c_str(), &st), 0)
			    << made;
			EXPECT_EQ(st.st_uid, nobody) << made;
			EXPECT_EQ(st.st_gid, nobody) << made;
		}
		ravlend_result r = server.stop();
		EXPECT_EQ(r.status, 0) << r.err;
	}

	// A descriptor folder of root's that the server's user cannot read,
	// and a database folder it cannot write, are named at once.
	scratch_dir other;
	ASSERT_EQ(chmod(other.path.c_str(), 0711), 0);
	const std::string again = default_config(other,
	    ", \"security\": {\"uid\": 65534, \"gid\": 65534}");
	ASSERT_EQ(mkdir((other.path + "/services.d").c_str(), 0700), 0);
	ASSERT_EQ(mkdir((other.path + "/db").c_str(), 0755), 0);
	ravlend_result r = run_ravlend({"-f", "-c", again}, "", SIGTERM, 60000);
	EXPECT_EQ(r.status, 1) << r.err;
	for (const std::string refusal :
	    {"Refusing the service descriptor folder " + other.path +
	            "/services.d/: " + other.path +
	            "/services.d cannot be read by the server's user 65534 "
	            "once it drops its privileges (\"security\" \"uid\"). To "
	            "go on: chown 65534:65534 '" +
	            other.path + "/services.d'.",
	        "Refusing the configuration database " + other.path + "/db: " +
	            other.path +
	            "/db cannot be written by the server's user 65534 once it "
	            "drops its privileges (\"security\" \"uid\"). To go on: "
	            "chown 65534:65534 '" +
	            other.path + "/db'."})
		EXPECT_NE(r.err.find(refusal), std::string::npos)
		    << refusal << "\n"
		    << r.err;
	EXPECT_FALSE(std::filesystem::exists(other.path + "/db/config.db"));
}

// `make run` checks the folders of its store (under VAR) before it builds
// anything, by the server's rule, and names every refused folder at once
// with the command that fixes it and how to keep the store elsewhere;
// folders no other user can change pass: made under umask 002, or the
// operator's own (her var folder, holding the configuration).
TEST(Startup, MakeRunChecksItsFoldersBeforeBuilding)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "another user's folder needs root to make";
	const std::string script = RVL_SOURCE_DIR "/scripts/check-folders";
	const struct {
		const char *what;
		// Folders of VAR: name, mode, owner, group; a name ending in
		// "@" is a symbolic link (to a folder of root's) owned by the
		// owner.
		struct made {
			const char *name;
			mode_t mode;
			uid_t owner;
			gid_t group;
		} folders[4];
		std::vector<std::string> refusals; // with {v} for VAR
	} cases[] = {
	    {"made under umask 002",
	        {{"", 0775, 0, 0}, {"run", 0775, 0, 0}, {"db", 0775, 0, 0},
	            {"disk0", 0775, 0, 0}},
	        {}},
	    {"the operator's own var folder, holding the configuration",
	        {{"", 0755, 65534, 65534}, {"run", 0700, 65534, 65534},
	            {"db", 0700, 65534, 65534}, {"disk0", 0700, 65534, 65534}},
	        {}},
	    {"her var folder made under umask 002, its folders made by root",
	        {{"", 02775, 65534, 65534}, {"run", 0775, 0, 0},
	            {"db", 0700, 0, 0}},
	        {}},
	    {"three folders another user could change",
	        {{"", 0755, 0, 0}, {"run", 0777, 0, 0}, {"db", 0770, 0, 65534},
	            {"disk0", 0700, 65534, 65534}},
	        {"make run: refusing {v}/run: it is writable by every user. To "
	         "go on: chmod o-w '{v}/run'.",
	            "make run: refusing {v}/db: it is writable by group 65534, "
	            "which is neither root's group nor yours nor the own group "
	            "of the configuration file's owner. To go on: chmod g-w "
	            "'{v}/db'.",
	            "make run: refusing {v}/disk0: it is owned by user 65534, "
	            "who is neither root nor you nor the owner of the "
	            "configuration file. To go on: chown 0 '{v}/disk0'."}},
	    {"another user's link",
	        {{"", 0755, 0, 0}, {"disk0@", 0700, 65534, 65534}},
	        {"make run: refusing {v}/disk0: it is a symbolic link owned by "
	         "user 65534, who could point it elsewhere at any time. To go "
	         "on: chown -h 0 '{v}/disk0', or name the folder it leads to "
	         "instead."}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		scratch_dir dir;
		const std::string var = dir.path + "/var";
		for (const auto &f : c.folders) {
			if (f.name == nullptr)
				continue;
			std::string name = f.name;
			const bool link = !name.empty() && name.back() == '@';
			if (link)
				name.pop_back();
			const std::string at = var + (name.empty() ? "" : "/") + name;
			if (link) {
				ASSERT_EQ(symlink(dir.path.c_str(), at.c_str()), 0);
				ASSERT_EQ(lchown(at.c_str(), f.owner, f.group), 0);
				continue;
			}
			ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at;
			ASSERT_EQ(chown(at.c_str(), f.owner, f.group), 0);
			ASSERT_EQ(chmod(at.c_str(), f.mode), 0);
		}
		const std::string out = shell_output("'" + script + "' '" + var +
		    "' '" + var + "/ravlend.conf' 2>&1; echo \"status $?\"");
		if (c.refusals.empty()) {
			EXPECT_EQ(out, "status 0\n");
			continue;
		}
		for (std::string refusal : c.refusals) {
			for (size_t at; (at = refusal.find("{v}")) !=
			     std::string::npos;)
				refusal.replace(at, 3, var);
			EXPECT_NE(out.find(refusal + "\n"), std::string::npos)
			    << refusal << "\n"
			    << out;
		}
		EXPECT_NE(out.find("nothing was built: " +
		              std::to_string(c.refusals.size()) +
		              " folder(s) above could be changed by\nanother "
		              "local user"),
		    std::string::npos)
		    << out;
		EXPECT_NE(out.find("\n    make run VAR=/path/to/a/folder/of/"
		                   "yours\nstatus 1\n"),
		    std::string::npos)
		    << out;
		// make run itself stops there, before it installs or builds.
		if (c.refusals.size() == 3) {
			const std::string made = shell_output("make -C '" RVL_SOURCE_DIR
			    "' run VAR='" + var + "' BUILD='" + dir.path +
			    "/build' 2>&1; echo \"status $?\"");
			for (std::string refusal : c.refusals) {
				for (size_t at; (at = refusal.find("{v}")) !=
				     std::string::npos;)
					refusal.replace(at, 3, var);
				EXPECT_NE(made.find(refusal), std::string::npos)
				    << made;
			}
			EXPECT_EQ(made.find("install-deps"), std::string::npos)
			    << made;
			EXPECT_EQ(made.find("cmake"), std::string::npos) << made;
			EXPECT_FALSE(std::filesystem::exists(dir.path + "/build"));
			EXPECT_EQ(made.rfind("status 0"), std::string::npos)
			    << made;
		}
	}
}
