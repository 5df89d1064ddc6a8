#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
	    {"{\"configuration\": \"" + dir.path + "\"}", "dir.json",
	        "Database '" + dir.path + "' not a file!\n"},
	};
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
	// Whether a syslog daemon takes records here, as the test finds it
	// before and after the start (another test may stand in for one).
	auto syslog_here = [] {
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		strcpy(sa.sun_path, "/dev/log");
		for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
			int fd = socket(AF_UNIX, type, 0);
			bool ok = connect(fd, (struct sockaddr *)&sa,
			              sizeof sa) == 0;
			close(fd);
			if (ok)
				return true;
		}
		return false;
	};
	bool syslog_before = syslog_here();
	ravlend_result r = run_ravlend({"-c", conf});
	EXPECT_EQ(r.status, 0);
	EXPECT_FALSE(r.timed_out); // the parent returns once the daemon runs
	// Without one, the starting terminal is told that the detached
	// server's log would be lost.
	if (syslog_before == syslog_here()) {
		EXPECT_EQ(r.err.find("No syslog daemon takes records at "
		                     "/dev/log") != std::string::npos,
		    !syslog_before)
		    << r.err;
	}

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
	bool gone = false;
	for (int i = 0; i < 800 && !gone; i++) {
		gone = processes_naming(conf).empty();
		if (!gone)
			usleep(25 * 1000);
	}
	EXPECT_TRUE(gone);
	if (!gone)
		kill(daemons[0], SIGKILL);
	EXPECT_FALSE(std::filesystem::exists(dir.path + "/run/ravlend.pid"));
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
