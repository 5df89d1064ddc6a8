// The services in the real ravlend: fork helpers as children of the server,
// a killed helper logged, and the audit database created at start-up.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../ravlend_process.h"

namespace {

// Reads the children file of every thread under /proc and joins the pids. The result is empty if
// the process is already gone.
std::vector<int>
ChildrenOf(int pid)
{
	std::vector<int> out;
	// Helpers are forked by the fork units' threads, not the main thread.
	std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(task_dir.c_str());
	if (d == nullptr)
		return out;
	while (struct dirent *e = readdir(d)) {
		// Skips the "." and ".." entries; the others are thread ids.
		if (e->d_name[0] == '.')
			continue;
		// If the thread has ended meanwhile the stream fails to open, and the loop below adds
		// nothing.
		std::ifstream t(task_dir + "/" + e->d_name + "/children");
		int c;
		while (t >> c)
			out.push_back(c);
	}
	closedir(d);
	return out;
}

// Returns the kernel's name for the process without the newline, or an empty string if it no
// longer exists.
std::string
Comm(int pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
	std::string s;
	std::getline(f, s);
	return s;
}

TEST(DaemonServicesTest, HelpersAreChildrenAndAKilledOneIsLogged)
{
	scratch_dir dir;
	std::string audit = dir.path + "/audit.db";
	std::string conf = dir.file("ravlend.conf",
	    "{" + storage_member(dir.path) + submission_member() +
	        ", \"configuration\": \"" + dir.path +
	        "/db/config.db\", \"varprefix\": \"" + dir.path +
	        "/run\", \"fork\": 3, \"audit\": {\"path\": \"" + audit +
	        "\"}}");

	std::vector<int> helpers;
	std::vector<std::string> comms;
	int victim = 0;
	ravlend_result r = run_ravlend({"-f", "-c", conf},
	    "Initializing business objects", SIGTERM, 20000, [&](int pid) {
		    helpers = ChildrenOf(pid);
		    // Nothing may be killed without a helper: front() needs a non-empty vector, and victim
		    // would stay 0. The size check after the run then reports the failure.
		    if (helpers.empty())
			    return;
		    // Names are collected before the kill, while the helpers are running.
		    for (int h : helpers)
			    comms.push_back(Comm(h));
		    victim = helpers.front();
		    // SIGKILL cannot be caught or ignored, so the helper surely ends by signal 9, the
		    // number expected in the log.
		    kill(victim, SIGKILL);
		    // The maintenance unit takes the SIGCHLD in its loop.
		    std::this_thread::sleep_for(
		        std::chrono::milliseconds(1500));
	    });

	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.err;
	// Matches the "fork": 3 setting, and also fails if the callback found no helpers.
	ASSERT_EQ(helpers.size(), 3u) << r.err;
	for (const std::string &c : comms)
		EXPECT_EQ(c.rfind("ravlend/", 0), 0u)
		    << c; // named after its unit
	EXPECT_NE(r.err.find("Fork child " + std::to_string(victim) +
	              " exited (signal 9)"),
	    std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("Audit log is enabled at " + audit +
	              " (age=15552000, interval=300)."),
	    std::string::npos)
	    << r.err;

	// The command-line shell prints the stored statement with a semicolon and a newline added. The
	// file is read after the server has ended, so the table must have been left on disk.
	EXPECT_EQ(shell_output("sqlite3 '" + audit + "' .schema"),
	    "CREATE TABLE audit_entry(__create integer NOT NULL,__modify "
	    "integer "
	    "NOT NULL,id integer PRIMARY KEY UNIQUE,subsystem text NOT NULL,"
	    "timestamp integer DEFAULT 0,uid integer DEFAULT 0,username text,"
	    "namespace integer DEFAULT 0,result integer DEFAULT 0,universe "
	    "text,"
	    "message text NOT NULL,UNIQUE(id));\n");
}

TEST(DaemonServicesTest, WithoutAuditBlockNoDatabase)
{
	scratch_dir dir;
	// Same settings as above apart from a single helper and no audit block, which alone decides
	// whether the log is enabled.
	std::string conf = dir.file("ravlend.conf",
	    "{" + storage_member(dir.path) + submission_member() +
	        ", \"configuration\": \"" + dir.path +
	        "/db/config.db\", \"varprefix\": \"" + dir.path +
	        "/run\", \"fork\": 1}");
	ravlend_result r = run_ravlend({"-f", "-c", conf},
	    "Initializing business objects", SIGTERM, 20000);
	EXPECT_EQ(r.status, 0) << r.err;
	// The start-up line begins with these words, so their absence from the error output shows that
	// auditing stayed off.
	EXPECT_EQ(r.err.find("Audit log"), std::string::npos);
}

} // namespace
