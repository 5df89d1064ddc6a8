// The project routes on the real ravlend: a tenant, a user and a project
// stored in its configuration database are served by api/query, api/issue
// and api/queries on the console listener.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"

namespace {

// Runs ravlend twice on one scratch configuration: the first start creates the database, rows are
// put in with the sqlite3 tool while the server is down, and the second start has to serve them. A
// table of requests is then sent, each on a connection of its own, and the bodies are kept by
// index for the checks that follow. `member` picks one value out of a body, optionally one level
// deeper, and returns it as JSON text, so strings keep their quotes; a missing member or a body
// that is not JSON gives an empty string.
std::string
member(const std::string &json, const char *name, const char *inner = nullptr)
{
	json_object *doc = json_tokener_parse(json.c_str()), *v = nullptr;
	std::string out;
	if (doc != nullptr && json_object_object_get_ex(doc, name, &v) &&
	    (inner == nullptr || json_object_object_get_ex(v, inner, &v)))
		out = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
	// v is borrowed from doc, so its text is copied into out before this release. A failed parse
	// leaves doc NULL, which json_object_put accepts.
	json_object_put(doc);
	return out;
}

} // namespace

TEST(ApiDaemon, StoredProjectAnswersQueries)
{
	scratch_dir dir;
	std::string conf = default_config(dir);
	{
		// The first start creates the configuration database.
		ravlend_process first(conf);
		ASSERT_NE(first.console_port(), 0) << first.err();
		ravlend_result r = first.stop();
		ASSERT_EQ(r.status, 0) << r.err;
	}
	std::string db = dir.path + "/db/config.db";
	// The ids have to agree across the three rows: ann and the project both name universe 1, and
	// the project's owner is ann's uid, 1.
	shell_output("sqlite3 '" + db +
	    "' \""
	    "INSERT INTO universe(__create, __modify, id, name) VALUES (1, 1, "
	    "1, 'acme');"
	    "INSERT INTO users(__create, __modify, uid, email, username, "
	    "method, "
	    "superuser, universe, role) VALUES (1, 1, 1, 'a@example.test', "
	    "'ann', "
	    "'password', 1, 1, 'admin');"
	    "INSERT INTO project(__create, __modify, pid, universe, name, "
	    "owner) "
	    "VALUES (1, 1, 1, 1, 'web', 1);\"");
	// Reads back the last of the three inserts before the server starts; sqlite3 ends each row
	// with a newline.
	ASSERT_EQ(
	    shell_output("sqlite3 '" + db + "' 'SELECT name FROM project'"),
	    "web\n");

	ravlend_process server(conf);
	uint16_t port = server.console_port();
	ASSERT_NE(port, 0) << server.err();
	// The checks below the loop pick answers by position (0 to 2 and 5 to 7), so a new case
	// belongs at the end.
	struct {
		const char *name;
		const char *method, *path, *body;
		int status;
	} cases[] = {
	    {"query", "POST", "/api/query?project=web",
	        "{\"fold\":{\"hostname\":[[\"unique\"]]}}", 200},
	    {"describe", "POST", "/api/query?project=web&action=describe", "",
	        200},
	    {"issue", "POST", "/api/issue",
	        "{\"project\":\"web\",\"fingerprint\":[\"ff\"]}", 200},
	    {"unknown project", "POST", "/api/query?project=nope", "{}", 404},
	    {"queries need a session", "POST", "/api/queries",
	        "{\"action\":\"list\",\"form\":{\"project\":\"web\"}}", 403},
	    // A GET of one issue: what the caller left out or named wrongly
	    // is the caller's error.
	    {"issue without project", "GET", "/api/issue?fingerprint=ff", "",
	        400},
	    {"issue without fingerprint", "GET", "/api/issue?project=web", "",
	        400},
	    {"unknown fingerprint", "GET",
	        "/api/issue?project=web&fingerprint=ff", "", 404},
	};
	const size_t n = sizeof cases / sizeof cases[0];
	std::string answers[n];
	for (size_t i = 0; i < n; i++) {
		http_client c(port, "", 60000);
		ASSERT_TRUE(c.connected());
		http_response r =
		    c.request(cases[i].method, cases[i].path, cases[i].body);
		EXPECT_EQ(r.status, cases[i].status)
		    << cases[i].name << ": " << r.body;
		answers[i] = r.body;
	}
	// Loopback requests pass without a user.
	EXPECT_EQ(member(answers[0], "_", "user"), "\"(nouser)\"")
	    << answers[0];
	// These names exist only in the rows inserted above, so they show that the second start loaded
	// them.
	EXPECT_EQ(member(answers[0], "_", "universe"), "\"acme\"");
	EXPECT_EQ(member(answers[0], "_", "navigation"), "[\"web\"]");
	EXPECT_EQ(member(answers[0], "response", "version"), "\"1.0\"");
	EXPECT_NE(member(answers[1], "describe"), "") << answers[1];
	// The POST answers for each fingerprint, so an unknown one is an error inside a 200; the GET
	// of the same fingerprint, case 7, is a 404.
	EXPECT_EQ(answers[2],
	    "{\"results\":[{\"fingerprint\":\"ff\","
	    "\"error\":\"no such fingerprint found\"}]}");
	EXPECT_EQ(answers[5],
	    "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	    "'project'\"}}");
	EXPECT_EQ(answers[6],
	    "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	    "'fingerprint'\"}}");
	EXPECT_EQ(member(answers[7], "error", "message"),
	    "\"no such fingerprint found\"")
	    << answers[7];
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
}
