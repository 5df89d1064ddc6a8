// The workflow endpoints on the real ravlend: api/workflow runs the
// workflow tool (a script written here) with "action" and the watcher's
// integration type, hands it the payload on standard input and maps its
// exit status and output; api/workflow/describe serves the integration
// descriptors read from the configured directory.
#include <gtest/gtest.h>

#include <string>

#include "../access/hex.h"
#include "integrations_env.h"

namespace {

using integrations_test::member;
using integrations_test::read_file;
using integrations_test::server;
using integrations_test::watcher_create;

std::string
error_body(int code, const std::string &message)
{
	return "{\"error\":{\"code\":" + std::to_string(code) +
	    ", \"message\":\"" + message + "\"}}";
}

// The tool records its arguments and standard input, then prints the reply
// file and exits with the status file's number.
std::string
tool_body(const std::string &dir)
{
	return "echo \"$0|$*\" > '" + dir +
	    "/argv'\n"
	    "cat > '" +
	    dir +
	    "/stdin'\n"
	    "[ -e '" +
	    dir + "/reply' ] && cat '" + dir +
	    "/reply'\n"
	    "exit $(cat '" +
	    dir + "/status' 2>/dev/null || echo 0)\n";
}

TEST(DaemonWorkflow, ActionsRunTheToolWithThePayloadAndMapItsAnswer)
{
	server s("\"debug\": true, \"href\": \"https://tickets.test/\", "
	         "\"path\": \"/nonexistent\"");
	// The tool path is only known once the scratch directory exists:
	// rewrite the configuration with it before the server starts.
	const std::string d = s.dir.path;
	const std::string tool = s.script("workflow.sh", tool_body(d));
	s.conf = default_config(s.dir,
	    ", \"workflow\": {\"debug\": true, "
	    "\"href\": \"https://tickets.test/\", \"path\": \"" +
	        tool + "\", \"schema\": \"" + d + "/schemas\"}");
	const std::string tracker = s.script("jira.py", "exit 0\n");
	s.dir.file("schemas/jira/descriptor.json",
	    R"({"description":{"type":"jira","name":"Jira"},)"
	    R"("schemas":{"actions":{"ticket:sync":{},"create":{}}},"extra":1})");
	s.dir.file(
	    "schemas/noname/descriptor.json", R"({"description":{"type":""}})");
	s.dir.file("schemas/plain/descriptor.json",
	    R"({"description":{"type":"plain"}})");
	s.dir.file("schemas/.hidden/descriptor.json",
	    R"({"description":{"type":"hidden"}})");
	s.start();
	http_response r = s.mox("[" +
	    watcher_create("jira-sync", tracker, "disabled", 1, 1,
	        "\"{\\\"server\\\":\\\"jira.test\\\"}\"") +
	    "]");
	ASSERT_EQ(r.status, 200) << r.body;

	const std::string url = "/api/workflow?universe=acme&project=proj"
	                        "&watcher=jira-sync";
	s.dir.file("reply", R"({"ticket":"RVL-1"})");
	r = s.request("POST", url, R"({"type":"create","action":{"n":1}})");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body, R"({"ticket":"RVL-1"})");
	EXPECT_EQ(read_file(d + "/argv"), tool + "|action jira\n");
	// Standard input: the body, the watcher's settings as
	// "configuration" and what the server adds under "ravlend".
	json_object *in = json_tokener_parse(read_file(d + "/stdin").c_str());
	ASSERT_NE(in, nullptr) << read_file(d + "/stdin");
	EXPECT_STREQ(json_object_get_string(member(in, "type")), "create");
	EXPECT_STREQ(json_object_get_string(
	                 member(member(in, "configuration"), "server")),
	    "jira.test");
	json_object *rv = member(in, "ravlend");
	EXPECT_STREQ(json_object_get_string(member(rv, "universe")), "acme");
	EXPECT_STREQ(json_object_get_string(member(rv, "project")), "proj");
	EXPECT_STREQ(
	    json_object_get_string(member(rv, "watcher")), "jira-sync");
	EXPECT_STREQ(json_object_get_string(member(rv, "href")),
	    "https://tickets.test/");
	EXPECT_EQ(json_object_get_string(member(rv, "url")),
	    "http://127.0.0.1:" + std::to_string(s.console) + "/");
	json_object_put(in);

	// What the tool answers, and what the request gets.
	struct {
		const char *what, *reply, *status;
		int http;
		std::string body;
	} answers[] = {
	    {"error with message", R"({"error":{"message":"no such project"}})",
	        "0", 400, error_body(32773, "no such project")},
	    {"error without message", R"({"error":{}})", "0", 400,
	        error_body(32773, "Error unspecified.")},
	    {"no output", "", "0", 500, error_body(65536, "internal error")},
	    {"not JSON", "ticket made", "0", 500,
	        error_body(65536, "internal error")},
	    {"failed", R"({"ticket":"RVL-2"})", "4", 500,
	        error_body(65536, "Failed performing action")},
	};
	for (const auto &a : answers) {
		s.dir.file("reply", a.reply);
		s.dir.file("status", a.status);
		r = s.request("POST", url, R"({"type":"create"})");
		EXPECT_EQ(r.status, a.http) << a.what << ": " << r.body;
		EXPECT_EQ(r.body, a.body) << a.what;
	}

	// Requests refused before the tool runs.
	struct {
		std::string method, path, body;
		int http;
		std::string reply;
	} refused[] = {
	    {"GET", url, "", 405, error_body(32768, "malformed request")},
	    {"POST", "/api/workflow?universe=acme&watcher=jira-sync",
	        R"({"type":"x"})", 400,
	        error_body(32770, "missing parameter 'project'")},
	    {"POST", "/api/workflow?universe=acme&project=proj&watcher=nope",
	        R"({"type":"x"})", 400,
	        error_body(32771, "invalid parameter 'watcher'")},
	    {"POST", url, "", 400, error_body(32769, "empty body")},
	    {"POST", url, "[1]", 400,
	        error_body(32771, "invalid parameter 'body'")},
	    {"POST", url, "{}", 400,
	        error_body(32770, "missing parameter 'type'")},
	    {"POST", url, R"({"type":1})", 400,
	        error_body(32771, "invalid parameter 'type'")},
	    {"POST", url, R"({"type":"x","configuration":"s"})", 400,
	        error_body(32771, "invalid parameter 'configuration'")},
	};
	for (const auto &c : refused) {
		r = s.request(c.method, c.path, c.body);
		EXPECT_EQ(r.status, c.http) << c.path << " " << c.body;
		EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
	}

	// The descriptors: the summary, one type, a watcher's type.
	r = s.request("GET", "/api/workflow/describe");
	EXPECT_EQ(r.status, 200);
	json_object *doc = json_tokener_parse(r.body.c_str());
	json_object *integrations = member(doc, "integrations");
	if (integrations == nullptr) {
		json_object_put(doc);
		FAIL() << r.body;
	}
	EXPECT_EQ(json_object_object_length(integrations), 2) << r.body;
	EXPECT_STREQ(
	    json_object_to_json_string_ext(member(integrations, "jira"),
	        JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE),
	    R"({"description":{"type":"jira","name":"Jira"},)"
	    R"("actions":["ticket:sync","create"]})");
	EXPECT_STREQ(json_object_to_json_string_ext(
	                 member(integrations, "plain"), JSON_C_TO_STRING_PLAIN),
	    R"({"description":{"type":"plain"}})");
	json_object_put(doc);

	r = s.request("GET", "/api/workflow/describe?type=jira");
	EXPECT_EQ(r.body,
	    R"({"description":{"type":"jira","name":"Jira"},)"
	    R"("schemas":{"actions":{"ticket:sync":{},"create":{}}},"extra":1})");
	r = s.request("GET", "/api/workflow/describe?watcher=jira-sync");
	EXPECT_EQ(r.body,
	    R"({"description":{"type":"jira","name":"Jira"},)"
	    R"("schemas":{"actions":{"ticket:sync":{},"create":{}}},"extra":1})");
	r = s.request("GET", "/api/workflow/describe?type=hidden");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, error_body(32771, "invalid parameter 'type'"));
	s.stop();
}

// A watcher belongs to its tenant: a member of another universe can name it
// in api/workflow/describe or in a ticket of their own issue, and neither
// reveals it nor makes it run (its settings hold the first tenant's
// tracker credentials, the payload the second tenant's crash).
TEST(DaemonWorkflow, AnotherTenantsWatcherIsNeitherDescribedNorRun)
{
	server s("\"debug\": true, \"path\": \"/nonexistent\"");
	const std::string d = s.dir.path;
	// Every run appends its standard input, one line per run.
	const std::string tool = s.script("workflow.sh",
	    "cat >> '" + d + "/runs'; echo >> '" + d + "/runs'\n");
	s.conf = default_config(s.dir,
	    ", \"workflow\": {\"debug\": true, \"path\": \"" + tool +
	        "\", \"schema\": \"" + d + "/schemas\"}");
	s.dir.file("schemas/jira/descriptor.json",
	    R"({"description":{"type":"jira","name":"Jira"}})");
	const char *password = "Mallory-Passw0rd!";
	const std::string token_other(64, 'b'), token_acme(64, 'c');
	s.sqlite("INSERT INTO universe VALUES (1, 2, 2, 'other', 0);"
	         "INSERT INTO users VALUES (1, 2, 2, 'mallory@x.test', "
	         "'mallory', 'password', X'" +
	    access_test::password_hash_hex(password) +
	    "', NULL, 1, 0, 2, 'admin', 0);"
	    "INSERT INTO project VALUES (1, 2, 2, 2, 'theirs', 2, 0);"
	    "INSERT INTO api_token VALUES (1, 2, X'" +
	    token_other +
	    "', 2, 'error:post sync:post', 2, NULL);"
	    "INSERT INTO api_token VALUES (1, 2, X'" +
	    token_acme + "', 1, 'error:post sync:post', 1, NULL);");
	s.start();
	const std::string tracker = s.script("jira.py", "exit 0\n");
	http_response r = s.mox("[" +
	    watcher_create("jira-sync", tracker, "disabled", 1, 1,
	        "\"{\\\"password\\\":\\\"acme-secret\\\"}\"") +
	    "]");
	ASSERT_EQ(r.status, 200) << r.body;
	ASSERT_NE(r.body.find("\"success\""), std::string::npos) << r.body;

	http_client login(s.console, "", 60000, "127.0.0.2");
	r = login.request("POST", "/api/login?universe=other",
	    std::string("username=mallory&password=") + password,
	    "Content-Type: application/x-www-form-urlencoded\r\n");
	ASSERT_EQ(r.status, 200) << r.body;
	json_object *doc = json_tokener_parse(r.body.c_str());
	const std::string session =
	    json_object_get_string(member(doc, "token"));
	json_object_put(doc);
	auto as_mallory = [&](const std::string &method,
	                      const std::string &path,
	                      const std::string &body = "") {
		http_client c(s.console, "", 60000, "127.0.0.2");
		return c.request(method, path, body,
		    "Content-Type: application/json\r\n"
		    "X-Ravlen-Token: " +
		        session + "\r\n");
	};

	// Described to its own tenant, unknown to the other.
	r = s.request("GET", "/api/workflow/describe?watcher=jira-sync");
	EXPECT_EQ(r.status, 200) << r.body;
	r = as_mallory("GET", "/api/workflow/describe?watcher=jira-sync");
	EXPECT_EQ(r.status, 400) << r.body;
	EXPECT_EQ(r.body, error_body(32771, "invalid parameter 'watcher'"));
	EXPECT_EQ(as_mallory("GET", "/api/workflow/describe?watcher=none").body,
	    r.body);

	// The same crash in both tenants: one fingerprint, one issue each.
	auto post = [&](const std::string &token) {
		http_client c(s.submission, "", 60000);
		http_response p =
		    c.request("POST", "/post?format=json&sync=1&token=" + token,
		        integrations_test::crash_report("tenant_crash"),
		        "Content-Type: application/json\r\n");
		EXPECT_EQ(p.status, 200) << p.body;
		json_object *j = json_tokener_parse(p.body.c_str());
		std::string fp =
		    json_object_get_string(member(j, "fingerprint"));
		json_object_put(j);
		return fp;
	};
	const std::string fp = post(token_other);
	ASSERT_EQ(post(token_acme), fp);
	auto ticket = [&](const std::string &project) {
		return "{\"project\":\"" + project + "\",\"fingerprint\":[\"" +
		    fp +
		    "\"],\"ticket\":{\"value\":[{\"watcher\":\"jira-sync\","
		    "\"short\":\"T-1\",\"url\":\"https://tickets.test/1\","
		    "\"state\":\"open\"}]}}";
	};
	// The other tenant's ticket, then the owner's own: both events are
	// handled by the same pass, so a run for the other tenant would
	// follow the owner's within moments.
	r = as_mallory("POST", "/api/issue?universe=other", ticket("theirs"));
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
	r = s.request("POST", "/api/issue?universe=acme", ticket("proj"));
	EXPECT_EQ(r.status, 200) << r.body;
	ASSERT_TRUE(integrations_test::eventually([&] {
		return read_file(d + "/runs").find("\"proj\"") !=
		    std::string::npos;
	})) << read_file(d + "/runs");
	std::this_thread::sleep_for(std::chrono::seconds(2));
	const std::string runs = read_file(d + "/runs");
	EXPECT_EQ(runs.find("\"theirs\""), std::string::npos) << runs;
	EXPECT_EQ(runs.find("\"other\""), std::string::npos) << runs;
	s.stop();
}

} // namespace
