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
#include "../submission/submission_env.h"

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
	                     "specification for email\n"),
	    std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("Failed to apply configuration database: invalid "
	                     "column specification for email\n"),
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

// No row a tenant can write stops the start: one of each type whose
// handler refuses it at load is named in the log with its project, skipped
// and counted, while every other object loads and every tenant is served.
// (A resource override that does not apply is kept without effect: it
// never fails its load.) A saved query with a member the query does not
// know loads, as such members are ignored.
TEST(ConfigurationDatabase, TenantRowsThatDoNotLoadAreSkipped)
{
	using submission_test::server;
	server s;
	s.password("rootpass12");
	const struct {
		const char *type;
		std::string row;
		const char *logged;
	} rows[] = {
	    {"users",
	        "(1, 2, 5, 'w@x.test', 'wiz', 'password', NULL, NULL, 1, 0, 1, "
	        "'wizard', 0)",
	        "[users] \"wiz\" of universe \"acme\": invalid role."},
	    {"project", "(1, 2, 3, 1, 'orphan', 99, 0)",
	        "[project] \"orphan\" of universe \"acme\": failed to find "
	        "owning user for project."},
	    {"api_token",
	        "(1, 2, X'" + std::string(64, '9') +
	            "', 1, 'error:pnst', 1, NULL)",
	        "[api_token] 99999999... of project \"proj\" (universe "
	        "\"acme\"): unknown capability."},
	    {"attribute", "(1, 2, 1, 'colour', NULL, 'paint', 'd')",
	        "[attribute] \"colour\" of project \"proj\" (universe "
	        "\"acme\"): unknown column type."},
	    {"deduplication",
	        "(1, 2, 1, 'dd', 4, 1, NULL, NULL, 1, 'not json', 0)",
	        "[deduplication] \"dd\" of project \"proj\" (universe "
	        "\"acme\"): rules is invalid JSON."},
	    {"instance_retention", "(1, 2, 1, '{')",
	        "[instance_retention] id 1: Invalid retention policy JSON."},
	    {"project_retention", "(1, 2, 1, '{')",
	        "[project_retention] of project \"proj\" (universe \"acme\"): "
	        "Invalid retention policy JSON."},
	    {"query", "(1, 2, 'empty', 1, 1, NULL, '{}', NULL)",
	        "[query] \"empty\" of project \"proj\" (universe \"acme\"): "
	        "must have between [1, RVL_QUERY_MAX] queries."},
	    {"report",
	        "(1, 2, 7, 1, 1, 0, 'weekly', NULL, 1, 'week', 'UTC', 9, 'x', "
	        "NULL)",
	        "[report] id 7 of project \"proj\" (universe \"acme\"): "
	        "malformed widgets field."},
	    // A name's control characters are escaped: it writes no line.
	    {"scrubber",
	        "(1, 2, 3, 'bad' || char(10) || 'scrub', 1, '(', NULL, NULL, "
	        "'all', 'all', 1)",
	        "[scrubber] \"bad\\x0ascrub\" of project \"proj\" (universe "
	        "\"acme\"): regexp compilation failure"},
	    {"signup_pending",
	        "(1, 2, 1, 'p@x.test', 'pend', 'password', 'tok1', NULL, "
	        "'wizard')",
	        "[signup_pending] \"p@x.test\" of universe \"acme\": unknown "
	        "role."},
	    {"signup_whitelist", "(1, 2, 'example.org', 1, 'admin', 'password')",
	        "[signup_whitelist] \"example.org\" of universe \"acme\": only "
	        "member and guest roles permitted."},
	    {"symsrv",
	        "(1, 2, 1, 1, 'http://sym.example/', 'sym', 'x', '[]')",
	        "[symsrv] \"http://sym.example/\" of project \"proj\" "
	        "(universe \"acme\"): settings must be JSON object members."},
	    {"token", "(1, 2, X'01020304', 1, 1, 0, 0)",
	        "[token] 01020304... of project \"proj\" (universe \"acme\"): "
	        "failed to find token."},
	    {"universe_retention", "(1, 2, 1, '{')",
	        "[universe_retention] of universe \"acme\": Invalid retention "
	        "policy JSON."},
	    {"watcher_new",
	        "(1, 2, 'w-bad', 1, 1, 'trigger', 'x', NULL, 'email', 60, 1, "
	        "'{}')",
	        "[watcher_new] \"w-bad\" of project \"proj\" (universe "
	        "\"acme\"): a script action type is required."},
	};
	for (const auto &r : rows)
		s.rows += std::string("INSERT INTO ") + r.type + " VALUES " +
		    r.row + ";";
	// A saved query stored by an earlier release with a member the query
	// does not know, and one of an owner that no longer exists.
	s.rows += "INSERT INTO query VALUES (1, 2, 'typo', 1, 1, NULL, "
	          "'{\"t\":{\"query\":{\"selct\":[\"hostname\"]}}}', NULL);"
	          "INSERT INTO query VALUES (1, 2, 'ownerless', 1, 99, NULL, "
	          "'{\"t\":{\"query\":{}}}', NULL);";
	std::string status, listing;
	ravlend_result r = s.run([&] {
		// Both tenants are served.
		for (const std::string &token :
		    {submission_test::kTokenPost, submission_test::kTokenLimited}) {
			http_client c(s.port, "", 60000);
			EXPECT_EQ(c.request("POST",
			                "/post?format=json&token=" + token,
			                submission_test::crash_report("skipped"))
			              .status,
			    200)
			    << token;
		}
		std::string session = s.login("rootpass12");
		http_client c(s.console_port, "", 60000);
		status = c.request("POST", "/api/control",
		              "{\"token\":\"" + session +
		                  "\",\"action\":\"status\"}")
		             .body;
		http_client l(s.console_port, "", 60000);
		listing = l.request("POST", "/api/queries?universe=acme&token=" + session,
		               "{\"action\":\"list\",\"form\":{\"project\":"
		               "\"proj\"}}")
		              .body;
	});
	ASSERT_EQ(r.status, 0) << r.err;
	for (const auto &row : rows)
		EXPECT_NE(r.err.find(std::string("Failed to load ") + row.logged),
		    std::string::npos)
		    << row.type << "\n"
		    << r.err;
	EXPECT_EQ(r.err.find("Failed to apply"), std::string::npos) << r.err;
	EXPECT_EQ(submission_test::json_member(status, "configuration.skipped"),
	    std::to_string(sizeof rows / sizeof rows[0]))
	    << status;
	// The query with the unknown member is listed with its owner; the
	// ownerless one is not built.
	EXPECT_EQ(submission_test::json_member(listing, "response.proj.0.name"),
	    "\"typo\"")
	    << listing;
	EXPECT_EQ(submission_test::json_member(listing, "response.proj.0.owner"),
	    "\"root\"")
	    << listing;
	EXPECT_EQ(submission_test::json_member(listing, "response.proj.1"), "")
	    << listing;
	// The rows stay as they were.
	EXPECT_EQ(s.sqlite("SELECT name FROM query ORDER BY name;"),
	    "empty\nownerless\ntypo\n");
}

} // namespace
