// Every console route that changes something, tried on the real ravlend by
// every kind of caller: nobody, a project's own API token, another tenant's,
// pages of other origins riding the superuser's session cookie, a guest, a
// member, a member of another tenant, an administrator and the superuser.
// A caller is let through only where a check grants it; where refused,
// nothing changed.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "../ravlend_process.h"
#include "daemon_http.h"
#include "hex.h"

namespace writes_test {

using namespace access_test;

const char kPassword[] = "Writes-Passw0rd";
const char kJson[] = "Content-Type: application/json\r\n";
// A report whose uuid ends in $n.
const char kCrash[] =
    "{\"uuid\":\"2b8e4b0c-4bd8-4d7e-9c1a-$n\","
    "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"11\","
    "\"agent\":\"test\",\"agentVersion\":\"1\",\"mainThread\":\"1\","
    "\"threads\":{\"1\":{\"name\":\"main\",\"stack\":[{\"funcName\":\"f\"}]}}}";

// Roles in the order that grants more.
enum level { NOBODY, GUEST, MEMBER, ADMIN, SUPERUSER };

struct requester {
	std::string kind;
	level role;
	bool in_alpha;       // a user of the tenant every route names
	std::string headers; // the credential as sent
	std::string token;   // the credential for routes that take it in the
	                     // body ("" for none)
	std::string session; // the login session it rides, or ""
};

// A route and the request that would change something in alpha's project
// "pa". "$token" in the body is the requester's credential text, "$n" a
// number of the row's own, "$obj" the object prepare() made.
struct write_route {
	const char *name, *method, *path, *body;
	level needs;
	bool own_tenant; // a user of another tenant gets nothing
	// The credential goes in the body ("$token") and only there: a
	// cookie is no credential for it.
	bool in_body;
	// What the request would change, as text; empty: not observed.
	std::function<std::string(const requester &, const std::string &n)>
	    state;
};

std::string
user(const std::string &name, int universe, const char *role,
    bool superuser = false)
{
	return user_action(name, universe, role, kPassword, superuser);
}

// Refused by a credential or right check: a 403 or a universe or project
// the caller may not know of (404, the 400 of the routes that name the
// universe in the body: "invalid parameter 'universe'", "missing parameter
// 'universe'", or the bare malformed request of those that check it after
// the credential: api/limits, api/control/histogram,
// api/control/security), or a route's own envelope saying so.
bool
refused(const http_response &r)
{
	return r.status == 403 || r.status == 404 ||
	    (r.status == 400 &&
	        r.body.find("parameter 'universe'") != std::string::npos) ||
	    (r.status == 400 &&
	        r.body ==
	            "{\"error\":{\"code\":32768, \"message\":\"malformed "
	            "request\"}}") ||
	    r.body.find("permission denied") != std::string::npos ||
	    r.body.find("permission_denied") != std::string::npos ||
	    r.body.find("\"universe not found\"") != std::string::npos;
}

TEST(DaemonWrites, EveryWritingRouteEveryRequester)
{
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	const uint16_t web = server.console_port(120000);
	const uint16_t admin = server.admin_port(120000);
	const uint16_t post = server.submission_port(120000);
	ASSERT_NE(web, 0) << server.err();
	ASSERT_NE(admin, 0) << server.err();
	ASSERT_NE(post, 0) << server.err();
	ASSERT_EQ(is_configured(web), "0");

	// alpha: root (superuser), ada (administrator), mia (member), gus
	// (guest), project pa owned by root; beta: bo (member), project pb.
	// An API token of each project with every capability; a report of
	// pa.
	http_response r = mox(admin,
	    std::string("[") +
	        R"({"action":"create","type":"configuration/universe","object":{"name":"alpha"}},)"
	        R"({"action":"create","type":"configuration/universe","object":{"name":"beta"}},)" +
	        user("root", 1, "admin", true) + "," +
	        user("ada", 1, "admin") + "," + user("mia", 1, "member") +
	        "," + user("gus", 1, "guest") + "," +
	        user("bo", 2, "member") + "," +
	        R"({"action":"create","type":"configuration/project","object":{"name":"pa","universe":1,"owner":1}},)"
	        R"({"action":"create","type":"configuration/project","object":{"name":"pb","universe":2,"owner":5}},)"
	        R"({"action":"create","type":"configuration/api_token","object":{"id":"00","project":1,"owner":1,)"
	        R"("capabilities":"error:post symbol:post query:post object:get sync:post"}},)"
	        R"({"action":"create","type":"configuration/api_token","object":{"id":"00","project":2,"owner":5,)"
	        R"("capabilities":"error:post symbol:post query:post object:get sync:post"}},)"
	        R"({"action":"create","type":"configuration/report","object":{"id":0,"owner":1,"project":1,)"
	        R"("title":"weekly","period":"week","day":1,"hour":9,"timezone":"Europe/Oslo",)"
	        R"("widgets":"{}","include_users":0}}])",
	    "", "");
	auto outcomes = mox_outcomes(r);
	ASSERT_EQ(outcomes.size(), 12u) << r.body;
	for (const auto &[code, text] : outcomes)
		ASSERT_EQ(code, 0) << text << " " << r.body;
	const std::string alpha_token = mox_result(r, 9, "id"),
	                  beta_token = mox_result(r, 10, "id");
	ASSERT_EQ(alpha_token.size(), 64u) << r.body;
	ASSERT_EQ(beta_token.size(), 64u) << r.body;
	const std::string report = mox_result(r, 11, "id");
	ASSERT_FALSE(report.empty()) << r.body;

	auto session_of = [&](const char *universe, const char *name) {
		std::string s = login(web, universe, name, kPassword);
		EXPECT_EQ(s.size(), 32u) << name;
		return s;
	};
	auto header = [](const std::string &credential) {
		return "X-Ravlen-Token: " + credential + "\r\n";
	};
	const std::string root = session_of("alpha", "root");
	const std::string root_header = header(root);
	// Pages of other origins on this host (the same site: the browser
	// sends the cookie along) and the console's own page, each with a
	// session of the superuser's.
	std::vector<requester> who;
	who.push_back({"nobody", NOBODY, false, "", "", ""});
	who.push_back({"the project's API token", NOBODY, false,
	    header(alpha_token), alpha_token, ""});
	who.push_back({"another tenant's API token", NOBODY, false,
	    header(beta_token), beta_token, ""});
	for (const char *page : {"Origin: http://127.0.0.1:1\r\n",
	         "Referer: http://127.0.0.1:1/page\r\n",
	         "Sec-Fetch-Site: same-site\r\n",
	         "Sec-Fetch-Site: cross-site\r\n"}) {
		std::string s = session_of("alpha", "root");
		std::string line(page, strlen(page) - 2);
		who.push_back({"the superuser's cookie from a page that says " +
		        line,
		    NOBODY, false, "Cookie: token=" + s + "\r\n" + page, "", s});
	}
	struct {
		const char *kind, *universe, *name;
		level role;
		bool in_alpha;
	} const users[] = {
	    {"a guest", "alpha", "gus", GUEST, true},
	    {"a member", "alpha", "mia", MEMBER, true},
	    {"a member of another tenant", "beta", "bo", MEMBER, false},
	    {"an administrator", "alpha", "ada", ADMIN, true},
	    {"the superuser", "alpha", "root", SUPERUSER, true},
	};
	for (const auto &u : users) {
		std::string s = session_of(u.universe, u.name);
		who.push_back({u.kind, u.role, u.in_alpha, header(s), s, s});
	}
	{
		std::string s = session_of("alpha", "root");
		who.push_back({"the superuser's cookie on the console's page",
		    SUPERUSER, true, cookie(s), "", s});
	}

	// A fresh object of pa, and whether it is there.
	std::string object;
	auto submit = [&](const std::string &n) {
		std::string uuid_end = std::string(12 - n.size(), '0') + n;
		http_response made = request(post, "POST",
		    "/post?format=json&sync=1&token=" + alpha_token,
		    replace_all(kCrash, "$n", uuid_end), kJson, "");
		object = made.status == 200
		    ? unquote(json_doc(made.body).at("object"))
		    : "";
		EXPECT_FALSE(object.empty()) << made.status << made.body;
	};
	auto object_there = [&](const requester &, const std::string &) {
		return std::to_string(
		    request(web, "GET",
		        "/api/get?universe=alpha&project=pa&object=" + object,
		        "", root_header)
		        .status);
	};
	auto query_saved = [&](const requester &, const std::string &n) {
		http_response got = request(web, "POST",
		    "/api/queries?universe=alpha",
		    R"({"action":"list","form":{"project":"pa"}})",
		    root_header + kJson);
		EXPECT_EQ(got.status, 200) << got.body;
		return std::to_string(
		    got.body.find("\"q" + n + "\"") != std::string::npos);
	};
	// The resources of the session the requester rides ("" for none).
	auto resources = [&](const requester &q, const std::string &) {
		if (q.session.empty())
			return std::string();
		http_response got = request(
		    web, "GET", "/api/session", "", header(q.session));
		return std::to_string(got.status) + " " +
		    std::to_string(got.body.find("\"api\":\"v") !=
		        std::string::npos);
	};

	const write_route routes[] = {
	    {"delete an object", "POST", "/api/delete?universe=alpha",
	        R"({"project":"pa","objects":["$obj"],"sync":true})", ADMIN,
	        true, false, object_there},
	    {"save a query", "POST", "/api/queries?universe=alpha",
	        R"({"action":"save","form":{"project":"pa","name":"q$n",)"
	        R"("queries":{"q":{"query":{}}}}})",
	        MEMBER, true, false, query_saved},
	    {"change issues", "POST", "/api/issue?universe=alpha",
	        R"({"project":"pa","fingerprint":["f$n"],)"
	        R"("tags":{"action":"set","value":"t$n"}})",
	        MEMBER, true, false, nullptr},
	    {"run a workflow action", "POST",
	        "/api/workflow?universe=alpha&project=pa&watcher=w$n",
	        R"({"type":"create"})", MEMBER, true, false, nullptr},
	    {"mail a report", "POST", "/api/report?universe=alpha",
	        R"({"action":"send","form":{"rcpt":"r$n@x.test","id":$report}})",
	        MEMBER, true, false, nullptr},
	    {"reload a project", "POST", "/api/control",
	        R"({"token":"","action":"reload","universe":"alpha",)"
	        R"("project":"pa","first":"1","last":"1"})",
	        ADMIN, true, false, nullptr},
	    {"reset sampling", "POST", "/api/sampling",
	        R"({"token":"","action":"reset","universe":"alpha",)"
	        R"("project":"pa"})",
	        ADMIN, true, false, nullptr},
	    {"reactivate an account", "POST",
	        "/api/control/security?universe=alpha",
	        R"({"action":"reactivate","form":{"username":"mia"}})", ADMIN,
	        true, false, nullptr},
	    {"reconnect a service", "POST", "/api/svclayer",
	        R"({"action":"reconnect","token":"$token","name":"s$n"})",
	        SUPERUSER, true, true, nullptr},
	    {"sign a user in by single sign-on", "POST",
	        "/api/saml?universe=alpha",
	        R"({"token":"$token","action":"login",)"
	        R"("form":{"email":"mia@x.test"}})",
	        SUPERUSER, true, true, nullptr},
	    {"set a session resource", "POST", "/api/session",
	        R"({"action":"set","form":{"resources":{"api":"v$n/"}}})",
	        GUEST, false, false, resources},
	    // Last: it ends the sessions it is granted.
	    {"log out", "GET", "/api/logout", "", GUEST, false, false,
	        resources},
	};

	int serial = 0;
	for (const write_route &rt : routes) {
		for (const requester &q : who) {
			std::string n = std::to_string(++serial);
			if (std::string(rt.name) == "delete an object")
				submit(n);
			std::string body = replace_all(rt.body, "$token", q.token);
			body = replace_all(body, "$n", n);
			body = replace_all(body, "$obj", object);
			body = replace_all(body, "$report", report);
			std::string path = replace_all(rt.path, "$n", n);
			std::string before =
			    rt.state != nullptr ? rt.state(q, n) : "";
			http_response got = request(web, rt.method, path, body,
			    q.headers + (body.empty() ? "" : kJson));
			std::string after =
			    rt.state != nullptr ? rt.state(q, n) : "";
			bool granted = q.role >= rt.needs &&
			    (q.in_alpha || !rt.own_tenant) &&
			    (!rt.in_body || !q.token.empty());
			EXPECT_EQ(!refused(got), granted)
			    << rt.name << " by " << q.kind << ": " << got.status
			    << " " << got.body;
			if (rt.state != nullptr) {
				EXPECT_EQ(before != after, granted)
				    << rt.name << " by " << q.kind << ": "
				    << before << " -> " << after;
			}
			if (!granted) {
				EXPECT_EQ(got.body.find("\"token\""),
				    std::string::npos)
				    << rt.name << " by " << q.kind;
			}
		}
	}
	EXPECT_EQ(server.stop().status, 0);
}

} // namespace writes_test
