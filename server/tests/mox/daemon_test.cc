// The configuration database of the real program: created with its 22
// tables at the first start, loaded again at every later one, and a bad row
// stops the start-up with the column's message.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../ravlend_process.h"

namespace {

// Printed at DEBUG once every table exists; the load follows it before the
// main loop takes the stop signal.
const char kEnsured[] = "Ensured [watcher_new]";

struct server {
	scratch_dir dir;
	std::string db = dir.path + "/db/configuration.db";
	std::string conf = dir.file("ravlend.conf",
	    "{" + storage_member(dir.path) + submission_member() +
	        ", \"configuration\": \"" + db + "\", \"varprefix\": \"" +
	        dir.path +
	        "/run\", \"log\": "
	        "{\"stderr_levels\": [\"all\"]}}");

	ravlend_result
	start()
	{
		return run_ravlend(
		    {"-f", "-c", conf}, kEnsured, SIGTERM, 30000);
	}

	std::string
	sqlite(const std::string &command)
	{
		return shell_output("sqlite3 '" + db + "' '" + command + "'");
	}
};

std::string
golden_schema()
{
	std::ifstream in(MOX_GOLDEN_DIR "/schema.sql");
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

TEST(ConfigurationDatabase, FirstStartCreatesTheTablesAndRestartsKeepThem)
{
	server s;
	ravlend_result r = s.start();
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(r.timed_out);
	EXPECT_NE(
	    r.err.find("Creating model [configuration].\n"), std::string::npos);
	EXPECT_NE(r.err.find("Register: [configuration/watcher_new]\n"),
	    std::string::npos);
	EXPECT_EQ(s.sqlite(".schema"), golden_schema());
	std::istringstream tables(s.sqlite(".tables"));
	std::vector<std::string> names{
	    std::istream_iterator<std::string>(tables),
	    std::istream_iterator<std::string>()};
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names,
	    (std::vector<std::string>{"api_token", "attribute", "deduplication",
	        "instance_retention", "limits", "listener", "project",
	        "project_retention", "query", "report", "resource_override",
	        "scrubber", "signup_pending", "signup_whitelist", "smtp", "ssl",
	        "symsrv", "token", "universe", "universe_retention", "users",
	        "watcher_new"}));

	// A stored configuration is loaded again and left as it was.
	s.sqlite("INSERT INTO universe VALUES (1, 2, 1, \"acme\", 0);"
	         "INSERT INTO users VALUES (1, 2, 1, \"a@x\", \"admin\", "
	         "\"password\", NULL, NULL, 1, 1, 1, \"admin\", 0);"
	         "INSERT INTO project VALUES (1, 2, 1, 1, \"proj\", 1, 0);");
	std::string before = s.sqlite(".dump");
	for (int i = 0; i < 2; i++) {
		r = s.start();
		ASSERT_EQ(r.status, 0) << r.err;
		// (Opening a universe's namespace probes every disk for it
		// first; a disk without it answers "Failed to open" at DEBUG.)
		EXPECT_EQ(r.err.find("Failed to load"), std::string::npos)
		    << r.err;
		EXPECT_EQ(r.err.find("Failed to apply"), std::string::npos)
		    << r.err;
		EXPECT_EQ(s.sqlite(".dump"), before);
	}
}

TEST(ConfigurationDatabase, BadRowStopsTheStartUp)
{
	server s;
	ASSERT_EQ(s.start().status, 0);
	// A users table as another writer might have left it: email may be
	// NULL there.
	s.sqlite(
	    "INSERT INTO universe VALUES (1, 2, 1, \"acme\", 0);"
	    "DROP TABLE users; CREATE TABLE users(__create integer NOT NULL,"
	    "__modify integer NOT NULL,uid integer PRIMARY KEY,email text,"
	    "username text,method text NOT NULL,password blob,metadata text,"
	    "active integer DEFAULT 1,superuser integer DEFAULT 1,universe "
	    "integer NOT NULL,role text,deleted integer DEFAULT 0);"
	    "INSERT INTO users VALUES (1, 2, 1, NULL, \"admin\", \"password\", "
	    "NULL, NULL, 1, 1, 1, NULL, 0);");
	ravlend_result r = s.start();
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Failed to load [users]: invalid column "
	                     "definition for email\n"),
	    std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("Failed to apply configuration database: invalid "
	                     "column definition for email\n"),
	    std::string::npos)
	    << r.err;
}

TEST(ConfigurationDatabase, BadListenerRowStopsTheStartUp)
{
	server s;
	ASSERT_EQ(s.start().status, 0);
	s.sqlite(
	    "INSERT INTO listener VALUES (1, 2, 50, \"bad\", 0, "
	    "\"http/console\", \"127.0.0.1\", NULL, \"80a\", 16, 0, 0, 0);");
	ravlend_result r = s.start();
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Failed to load [listener]: Service must be an "
	                     "integer\n"),
	    std::string::npos)
	    << r.err;
}

TEST(ConfigurationDatabase, UnreadableDatabaseStopsTheStartUp)
{
	server s;
	std::ofstream(s.dir.path + "/garbage.db") << std::string(4096, 'x');
	std::string conf = s.dir.file("bad.conf",
	    "{" + storage_member(s.dir.path) + submission_member() +
	        ", \"configuration\": \"" + s.dir.path +
	        "/garbage.db\", \"varprefix\": \"" + s.dir.path + "/run\"}");
	ravlend_result r = run_ravlend({"-f", "-c", conf}, "", SIGTERM, 30000);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Failed to ensure [universe]: file is not a "
	                     "database\n"),
	    std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("Failed to apply configuration database: file is "
	                     "not a database\n"),
	    std::string::npos)
	    << r.err;
}

} // namespace
