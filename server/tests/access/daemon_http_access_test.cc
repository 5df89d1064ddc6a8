// Access on the real ravlend over HTTP: the first superuser created through
// the server's own configuration route, a password login giving a session
// cookie, API tokens made at run time and accepted exactly where their
// capabilities allow (at once, and refused at once once changed or
// deleted), the socket console, and a log free of every secret of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ravlend_process.h"
#include "console_client.h"
#include "daemon_http.h"
#include "hex.h"

namespace {

using namespace access_test;

const char kPassword[] = "Correct-Horse-7";

const char kCrash[] =
    "{\"uuid\":\"2b8e4b0c-4bd8-4d7e-9c1a-2a7f3c4d5e6f\","
    "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"11\","
    "\"agent\":\"test\",\"agentVersion\":\"1\",\"mainThread\":\"1\","
    "\"threads\":{\"1\":{\"name\":\"main\",\"stack\":[{\"funcName\":\"f\"}]}},"
    "\"classifiers\":[\"c\"]}";

// What a request with a credential did: refused as a credential failure
// (403, code 5 or 6), or let through to the route's own work.
bool
refused(const http_response &r)
{
	return r.status == 403 &&
	    (r.body.find("\"code\":5,") != std::string::npos ||
	        r.body.find("\"code\":6,") != std::string::npos);
}

struct route {
	const char *name;
	bool submission; // on the submission listener, else the console's
	const char *method, *path, *body;
	unsigned needs; // capability bits that let a token in; 0: none does
};

enum : unsigned {
	ERROR_POST = 1,
	SYMBOL_POST = 2,
	QUERY_POST = 4,
	OBJECT_GET = 0x20,
	SYNC_POST = 0x40,
};

const route routes[] = {
    {"submission", true, "POST", "/post?format=json", kCrash, ERROR_POST},
    {"symbol upload", true, "POST", "/post?format=symbols", "MODULE x",
        SYMBOL_POST},
    {"query", false, "POST", "/api/query?universe=acme&project=proj", "{}",
        QUERY_POST},
    {"object", false, "GET", "/api/get?universe=acme&project=proj&object=1", "",
        OBJECT_GET},
    {"delete", false, "POST", "/api/delete?universe=acme",
        "{\"project\":\"proj\",\"objects\":[\"1\"]}", 0},
    {"limits", false, "GET", "/api/limits?universe=acme", "", 0},
    {"security", false, "POST", "/api/control/security?universe=acme",
        "{\"action\":\"reactivate\",\"form\":{\"username\":\"root\"}}", 0},
    {"audit", false, "POST", "/api/control/audit?universe=acme",
        "{\"action\":\"extract\"}", 0},
    {"session", false, "GET", "/api/session", "", 0},
    {"configuration", false, "POST", "/api/mox",
        "{\"actions\":[{\"action\":\"get\",\"type\":\"configuration/users\"}]}",
        0},
};

const struct {
	const char *words;
	unsigned bits;
} masks[] = {
    {"error:post", ERROR_POST},
    {"symbol:post", SYMBOL_POST},
    {"query:post", QUERY_POST},
    {"object:get", OBJECT_GET},
    {"sync:post", SYNC_POST},
    {"error:post query:post object:get", ERROR_POST | QUERY_POST | OBJECT_GET},
};

TEST(DaemonAccess, FirstSuperuserLoginTokenMasksAndConsole)
{
	scratch_dir dir;
	ravlend_process server(
	    default_config(dir, ", \"log\": {\"stderr_levels\": [\"all\"]}"));
	uint16_t web = server.console_port(120000);
	uint16_t post = server.submission_port(120000);
	ASSERT_NE(web, 0) << server.err();
	ASSERT_NE(post, 0) << server.err();
	ASSERT_EQ(is_configured(web), "0");

	// Before the first superuser a request without a credential passes the
	// check from loopback only, and has no session to show.
	http_response r = request(web, "GET", "/api/session");
	EXPECT_EQ(r.status, 403);
	r = request(web, "GET", "/api/session", "", "", "");
	EXPECT_EQ(r.status, 500);
	EXPECT_EQ(r.body,
	    "{\"error\":{\"code\":65536, \"message\":\"failed to "
	    "find session\"}}");

	// The first superuser, through the console listener: from loopback,
	// as nobody from outside configures the server before it exists.
	const std::string first =
	    R"([{"action":"create","type":"configuration/universe",
	    "object":{"name":"acme"}},
	    {"action":"create","type":"configuration/users","object":{
	     "username":"root","email":"root@acme.test","method":"password",
	     "password":")" +
	    hex(kPassword) + R"(","universe":1,"superuser":1}},
	    {"action":"create","type":"configuration/project","object":{
	     "name":"proj","universe":1,"owner":1}}])";
	r = mox(web, first);
	EXPECT_EQ(r.status, 403) << r.body;
	EXPECT_EQ(is_configured(web), "0");
	r = mox(web, first, "", "127.0.0.1");
	for (const auto &o : mox_outcomes(r))
		EXPECT_EQ(o.first, 0) << o.second;
	ASSERT_EQ(mox_outcomes(r).size(), 3u) << r.body;
	EXPECT_EQ(is_configured(web), "1");
	// Now closed to callers without a credential.
	r = mox(web, R"([{"action":"get","type":"configuration/users"}])");
	EXPECT_EQ(r.status, 403);

	// A password login sets the session cookie.
	EXPECT_EQ(login(web, "acme", "root", "wrong-password"), "");
	r = request(web, "POST", "/api/login?universe=acme",
	    std::string("username=root&password=") + kPassword, kForm);
	ASSERT_EQ(r.status, 200) << r.body;
	std::string session = unquote(json_doc(r.body).at("token"));
	ASSERT_EQ(session.size(), 32u);
	EXPECT_EQ(r.header("Set-Cookie").rfind("token=" + session + ";", 0), 0u)
	    << r.header("Set-Cookie");

	// Tokens made at run time, with the session as the credential.
	std::string creates;
	for (const auto &m : masks) {
		creates += std::string(creates.empty() ? "[" : ",") +
		    R"({"action":"create","type":"configuration/api_token",)"
		    R"("object":{"id":"00","project":1,"owner":1,"capabilities":")" +
		    m.words + "\"}}";
	}
	r = mox(web, creates + "]", cookie(session));
	std::vector<std::string> tokens;
	for (size_t i = 0; i < std::size(masks); i++) {
		tokens.push_back(mox_result(r, i, "id"));
		ASSERT_EQ(tokens.back().size(), 64u) << r.body;
	}

	auto call = [&](const route &rt, const std::string &credential) {
		return request(rt.submission ? post : web, rt.method, rt.path,
		    rt.body,
		    credential +
		        (rt.body[0] == '{'
		                ? "Content-Type: application/json\r\n"
		                : ""));
	};
	for (size_t i = 0; i < std::size(masks); i++) {
		for (const route &rt : routes) {
			r = call(rt, "X-Ravlen-Token: " + tokens[i] + "\r\n");
			EXPECT_EQ(!refused(r), (rt.needs & masks[i].bits) != 0)
			    << masks[i].words << " on " << rt.name << ": "
			    << r.status << " " << r.body;
		}
	}
	// The session cookie is let into every console route; nothing at all
	// into none of them.
	for (const route &rt : routes) {
		if (rt.submission)
			continue;
		EXPECT_FALSE(refused(call(rt, cookie(session)))) << rt.name;
		EXPECT_TRUE(refused(call(rt, ""))) << rt.name;
	}

	// A change of capabilities, and a deletion, count at once.
	const route &submit = routes[0], &query = routes[2];
	const std::string query_token = "X-Ravlen-Token: " + tokens[2] + "\r\n";
	r = mox(web,
	    R"([{"action":"modify","type":"configuration/api_token",)"
	    R"("key":{"id":")" +
	        tokens[2] +
	        R"("},)"
	        R"("fields":{"capabilities":"error:post"}}])",
	    cookie(session));
	EXPECT_EQ(mox_outcomes(r).at(0).first, 0) << r.body;
	EXPECT_FALSE(refused(call(submit, query_token)));
	EXPECT_TRUE(refused(call(query, query_token)));
	r = mox(web,
	    R"([{"action":"delete","type":"configuration/api_token",)"
	    R"("key":{"id":")" +
	        tokens[2] + R"("}}])",
	    cookie(session));
	EXPECT_EQ(mox_outcomes(r).at(0).first, 0) << r.body;
	r = call(submit, query_token);
	EXPECT_TRUE(refused(r)) << r.body;
	EXPECT_EQ(
	    r.body, "{\"error\":{\"code\":6, \"message\":\"invalid token\"}}");

	// The socket console answers.
	{
		console c(dir.path + "/run/ravlend.socket");
		ASSERT_GE(c.fd, 0);
		ASSERT_TRUE(c.send("help\nquit\n"));
		EXPECT_TRUE(c.closed());
		EXPECT_NE(c.in.find("Command: user\n"), std::string::npos)
		    << c.in;
	}

	// Logged out, the cookie no longer counts.
	r = request(web, "POST", "/api/logout", "", cookie(session));
	EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
	EXPECT_TRUE(refused(call(routes[8], cookie(session))));

	ravlend_result done = server.stop();
	EXPECT_EQ(done.status, 0);
	ASSERT_NE(done.err.find("Processing command: help"), std::string::npos)
	    << "the log was not captured";
	std::vector<std::string> secrets = tokens;
	secrets.insert(secrets.end(),
	    {kPassword, hex(kPassword), session, "wrong-password"});
	for (const std::string &secret : secrets) {
		size_t at = done.err.find(secret);
		if (at == std::string::npos)
			continue;
		size_t line = done.err.rfind('\n', at) + 1;
		ADD_FAILURE()
		    << "a secret in the log: "
		    << done.err.substr(line, done.err.find('\n', at) - line);
	}
}

} // namespace
