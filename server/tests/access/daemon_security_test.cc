// The real ravlend attacked as a browser and an outsider would: the
// bootstrap window from another address, session cookies sent by pages of
// other sites, names rebound to loopback, credentials that fail, and what
// the server tells callers who should learn nothing.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../nginx_process.h"
#include "../ravlend_process.h"
#include "daemon_http.h"
#include "hex.h"
#include "missing_tool.h"

namespace {

using namespace access_test;

const char kPassword[] = "Security-Passw0rd";
const char kInvalidToken[] =
    "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}";
const char kDenied[] =
    "{\"error\":{\"code\":6, \"message\":\"access denied\"}}";

std::string
user_object(const std::string &name, int universe, const char *role,
    bool superuser = false)
{
	return user_action(name, universe, role, kPassword, superuser);
}

// A request written out whole, with the Host it names.
http_response
raw(uint16_t port, const std::string &method, const std::string &path,
    const std::string &host, const std::string &headers,
    const std::string &body = "", const std::string &from = "")
{
	http_client c(port, "", kSlowMs, from);
	http_response r;
	if (!c.send(method + " " + path + " HTTP/1.1\r\nHost: " + host +
	        "\r\n" + headers + "Content-Length: " +
	        std::to_string(body.size()) + "\r\n\r\n" + body) ||
	    !c.read_response(&r))
		r.status = -1;
	return r;
}

bool
refused(const http_response &r)
{
	return r.status == 403;
}

struct server_fixture {
	scratch_dir dir;
	std::string conf = default_config(dir);
	ravlend_process server{conf};
	uint16_t web = 0, admin = 0;

	// alpha: root (superuser), mia (member), project "pa"; beta: bo
	// (member), project "pb". From loopback, before any superuser.
	void
	configure()
	{
		web = server.console_port(120000);
		admin = server.admin_port(120000);
		ASSERT_NE(web, 0) << server.err();
		ASSERT_NE(admin, 0) << server.err();
		ASSERT_EQ(is_configured(web), "0");
		http_response r = mox(admin,
		    std::string("[") +
		        R"({"action":"create","type":"configuration/universe","object":{"name":"alpha"}},)"
		        R"({"action":"create","type":"configuration/universe","object":{"name":"beta"}},)" +
		        user_object("root", 1, "admin", true) + "," +
		        user_object("mia", 1, "member") + "," +
		        user_object("bo", 2, "member") + "," +
		        R"({"action":"create","type":"configuration/project","object":{"name":"pa","universe":1,"owner":1}},)"
		        R"({"action":"create","type":"configuration/project","object":{"name":"pb","universe":2,"owner":3}}])",
		    "", "");
		for (const auto &[code, text] : mox_outcomes(r))
			ASSERT_EQ(code, 0) << text << " " << r.body;
		ASSERT_EQ(mox_outcomes(r).size(), 7u) << r.body;
	}
};

// Before the first superuser exists nothing from outside configures the
// server, on either listener; loopback does.
TEST(DaemonSecurity, BootstrapWindowIsOpenToLoopbackOnly)
{
	server_fixture s;
	s.web = s.server.console_port(120000);
	s.admin = s.server.admin_port(120000);
	ASSERT_NE(s.web, 0) << s.server.err();
	ASSERT_NE(s.admin, 0) << s.server.err();
	ASSERT_EQ(is_configured(s.web), "0");
	const std::string universe = R"([{"action":"create",)"
	                             R"("type":"configuration/universe",)"
	                             R"("object":{"name":"acme"}}])";
	for (uint16_t port : {s.web, s.admin}) {
		http_response r = mox(port, universe);
		EXPECT_EQ(r.status, 403) << r.body;
		EXPECT_EQ(r.body, kInvalidToken);
		r = request(port, "GET", "/api/config");
		EXPECT_EQ(r.status, 403) << r.body;
	}
	// A login before the first superuser opens a session that may do
	// everything: not for outsiders.
	http_response r = request(
	    s.web, "POST", "/api/login", "username=x&password=y", kForm);
	EXPECT_EQ(r.status, 403) << r.body;
	EXPECT_EQ(r.body, kDenied);
	// Nor for a page whose name was rebound to loopback.
	r = raw(s.admin, "POST", "/api/mox", "evil.example",
	    "Content-Type: application/json\r\n",
	    "{\"actions\":" + universe + "}");
	EXPECT_EQ(r.status, 403) << r.body;
	r = mox(s.admin, universe, "", "");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(mox_outcomes(r).at(0).first, 0) << r.body;

	// Loopback's session without a user is no credential from outside,
	// and the first superuser ends it everywhere.
	const std::string early = login(s.web, "acme", "x", "y", "");
	ASSERT_EQ(early.size(), 32u);
	const std::string early_token = "X-Ravlen-Token: " + early + "\r\n";
	const std::string get_tokens = R"([{"action":"get",)"
	                               R"("type":"configuration/api_token"}])";
	r = mox(s.web, get_tokens, early_token);
	EXPECT_EQ(r.status, 403) << r.body;
	r = request(s.web, "GET", "/api/session", "", early_token);
	EXPECT_EQ(r.status, 403) << r.body;
	r = mox(s.web, get_tokens, early_token, "");
	EXPECT_EQ(r.status, 200) << r.body;
	r = mox(s.admin, "[" + user_object("root", 1, "admin", true) + "]", "",
	    "");
	ASSERT_EQ(mox_outcomes(r).at(0).first, 0) << r.body;
	for (const char *from : {kOutside, ""}) {
		r = mox(s.web, get_tokens, early_token, from);
		EXPECT_EQ(r.status, 403) << from << ": " << r.body;
	}
	EXPECT_EQ(s.server.stop().status, 0);
}

// Session cookies: SameSite, kept to their listener, honoured for a change
// only from the listener's own page and never for a JSON body sent as a
// form. Trusted-address requests must name this server. A credential that
// fails is refused from loopback too.
TEST(DaemonSecurity, BrowsersCannotBeTurnedAgainstTheServer)
{
	server_fixture s;
	ASSERT_NO_FATAL_FAILURE(s.configure());

	http_response r = request(s.web, "POST", "/api/login?universe=alpha",
	    std::string("username=root&password=") + kPassword, kForm);
	ASSERT_EQ(r.status, 200) << r.body;
	const std::string root = unquote(json_doc(r.body).at("token"));
	std::string set_cookie = r.header("Set-Cookie");
	EXPECT_EQ(set_cookie.rfind("token=" + root + ";", 0), 0u) << set_cookie;
	EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos)
	    << set_cookie;
	EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos) << set_cookie;
	// The administration listener's cookie has a name of its own.
	r = request(s.admin, "POST", "/login?universe=alpha",
	    std::string("username=root&password=") + kPassword, kForm);
	ASSERT_EQ(r.status, 200) << r.body;
	const std::string admin_session = unquote(json_doc(r.body).at("token"));
	EXPECT_EQ(r.header("Set-Cookie")
	              .rfind("admin_token=" + admin_session + ";", 0),
	    0u)
	    << r.header("Set-Cookie");

	const std::string make_token =
	    R"({"action":"create","type":"configuration/api_token","object":)"
	    R"({"id":"00","project":1,"owner":1,"capabilities":"query:post"}})";
	const std::string create = "{\"actions\":[" + make_token + "]}";
	const std::string jar = "Cookie: token=" + root + "\r\n";
	const std::string own = "Origin: http://127.0.0.1\r\n";
	const std::string evil = "Origin: http://evil.example\r\n";
	const std::string json = "Content-Type: application/json\r\n";
	const std::string text = "Content-Type: text/plain\r\n";
	struct {
		const char *name;
		uint16_t port;
		std::string path, headers, body;
		bool allowed;
	} cases[] = {
	    {"mox, foreign page, text/plain", s.web, "/api/mox",
	        jar + evil + text, create, false},
	    {"mox, foreign page, JSON", s.web, "/api/mox", jar + evil + json,
	        create, false},
	    {"mox, own page, text/plain", s.web, "/api/mox", jar + own + text,
	        create, false},
	    {"mox, no page named, a form's type (curl -d)", s.web, "/api/mox",
	        jar + kForm, create, false},
	    {"mox, no page named, JSON (a program)", s.web, "/api/mox",
	        jar + json, create, true},
	    {"mox, foreign referer", s.web, "/api/mox",
	        jar + "Referer: http://evil.example/x\r\n" + json, create,
	        false},
	    {"delete, foreign page", s.web, "/api/delete?universe=beta",
	        jar + evil + text, R"({"project":"pb","objects":["1"]})",
	        false},
	    {"query, foreign page", s.web,
	        "/api/query?universe=beta&project=pb", jar + evil + text,
	        R"({"set":{}})", false},
	    {"logout, foreign page", s.web, "/api/logout", jar + evil, "",
	        false},
	    {"console cookie on the administration listener", s.admin,
	        "/api/mox", jar + own + json, create, false},
	    {"administration cookie on the administration listener", s.admin,
	        "/api/mox",
	        "Cookie: admin_token=" + admin_session + "\r\n" + own + json,
	        create, true},
	    {"mox, own page, JSON", s.web, "/api/mox", jar + own + json, create,
	        true},
	    {"mox, own referer", s.web, "/api/mox",
	        jar + "Referer: http://127.0.0.1/console/\r\n" + json, create,
	        true},
	    {"mox, header token from anywhere", s.web, "/api/mox",
	        "X-Ravlen-Token: " + root + "\r\n" + evil + text, create, true},
	};
	for (const auto &c : cases) {
		r = request(c.port, "POST", c.path, c.body, c.headers);
		EXPECT_EQ(refused(r), !c.allowed)
		    << c.name << ": " << r.status << " " << r.body;
		// A refused cookie is answered with the rule that refused it.
		if (!c.allowed && c.port == s.web &&
		    c.headers.find("Cookie") != std::string::npos) {
			EXPECT_NE(
			    r.body.find("session cookie"), std::string::npos)
			    << c.name << ": " << r.body;
		}
		if (c.allowed)
			EXPECT_EQ(mox_outcomes(r).at(0).first, 0) << c.name;
	}
	// The log names the rule too.
	for (const char *rule : {"sent by a page of another origin",
	         "on a request that names no page and is not sent as "
	         "application/json",
	         "on a JSON body sent as a form"})
		EXPECT_TRUE(s.server.wait_for(
		    std::string("Refusing a request's session cookie ") + rule +
		        ".\n",
		    10000))
		    << rule;

	// Rebinding: from loopback without a credential, the Host must be an
	// address, localhost or the listener's configured name.
	const std::string get_tokens = R"({"actions":[{"action":"get",)"
	                               R"("type":"configuration/api_token"}]})";
	for (const char *host : {"evil.example", "evil.example:80"}) {
		std::string origin =
		    std::string("Origin: http://") + host + "\r\n";
		r = raw(s.admin, "POST", "/api/mox", host, origin + json,
		    get_tokens);
		EXPECT_TRUE(refused(r)) << host << ": " << r.body;
		r = raw(s.web, "GET", "/api/config", host, origin);
		EXPECT_TRUE(refused(r)) << host << ": " << r.body;
		r = raw(s.web, "POST", "/api/saml?universe=alpha", host,
		    origin + json,
		    R"({"action":"login","form":{"email":"mia@x.test"}})");
		EXPECT_EQ(r.body.find("\"token\""), std::string::npos)
		    << host << ": " << r.body;
		EXPECT_NE(r.status, 200) << host;
	}
	for (const char *host : {"127.0.0.1", "localhost", "[::1]:9"}) {
		r = raw(s.admin, "POST", "/api/mox", host, json, get_tokens);
		EXPECT_EQ(r.status, 200) << host << ": " << r.body;
	}

	// A credential that fails is refused from loopback too.
	std::string token = mox_result(mox(s.admin, "[" + make_token + "]",
	                                   "X-Ravlen-Token: " + root + "\r\n"),
	    0, "id");
	ASSERT_EQ(token.size(), 64u);
	for (const std::string &bad :
	    {"?token=00" + token, "?token=" + std::string(64, 'b'),
	        "?token=" + std::string(32, 'c'), std::string("?token=x")}) {
		r = request(
		    s.admin, "POST", "/api/mox" + bad, get_tokens, json, "");
		EXPECT_TRUE(refused(r)) << bad << ": " << r.body;
	}
	r = request(s.web, "GET", "/api/config", "",
	    "Cookie: token=" + root.substr(1) + "\r\n", "");
	EXPECT_TRUE(refused(r)) << r.body;
	// No credential at all: loopback is still trusted.
	r = request(s.admin, "POST", "/api/mox", get_tokens, json, "");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_NE(r.body.find(token), std::string::npos);
	EXPECT_EQ(s.server.stop().status, 0);
}

// What a session cookie counts for, by what the browser says of the page
// that sent it (Fetch Metadata, else Origin or Referer) and whether the
// route changes state. "none" is the user's own navigation, which the
// browser keeps across the redirects of a link opened from a mail or
// another program, one that another site answers with a redirect here
// included: it reads, and changes nothing unless sent as JSON, which no
// navigation is. Each refusal names its rule.
TEST(DaemonSecurity, ACookieCountsByWhatTheBrowserSaysAndWhatTheRouteDoes)
{
	server_fixture s;
	ASSERT_NO_FATAL_FAILURE(s.configure());
	auto fresh = [&] {
		std::string session = login(s.web, "alpha", "root", kPassword);
		EXPECT_EQ(session.size(), 32u);
		return session;
	};
	auto lives = [&](const std::string &session) {
		return request(s.web, "GET", "/api/session", "",
		           "X-Ravlen-Token: " + session + "\r\n")
		           .status == 200;
	};
	const char kForeign[] =
	    "session cookie sent by a page of another origin";
	const char kUnnamed[] = "session cookie on a request that names no "
	                        "page and is not sent as application/json";
	const char kOutside[] = "session cookie on a change that no page of "
	                        "the console made and that is not sent as "
	                        "application/json";
	const std::string navigate =
	    "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
	const std::string fetch =
	    "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
	const std::string image =
	    "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n";
	const std::string json = "Content-Type: application/json\r\n";
	const std::string text = "Content-Type: text/plain\r\n";
	const std::string form =
	    "Content-Type: application/x-www-form-urlencoded\r\n";
	// api/session reads; api/logout changes state whatever the method.
	struct {
		const char *method, *path;
		const char *site; // Sec-Fetch-Site, nullptr for none sent
		std::string mode, type;
		const char *refusal; // nullptr: the cookie counts
	} const rows[] = {
	    {"GET", "/api/session", "none", navigate, "", nullptr},
	    {"GET", "/api/session", "same-origin", fetch, "", nullptr},
	    {"GET", "/api/session", nullptr, "", "", nullptr},
	    {"GET", "/api/session", "cross-site", navigate, "", kForeign},
	    {"GET", "/api/session", "same-site", image, "", kForeign},
	    // The link in a mail to another site that answers with a
	    // redirect to api/logout.
	    {"GET", "/api/logout", "none", navigate, "", kOutside},
	    {"GET", "/api/logout", "none", image, text, kOutside},
	    {"POST", "/api/logout", "none", navigate, form, kOutside},
	    {"POST", "/api/logout", "none", navigate, text, kOutside},
	    {"POST", "/api/logout", "none", fetch, json, nullptr},
	    {"GET", "/api/logout", "same-origin", navigate, "", nullptr},
	    {"POST", "/api/logout", "same-origin", fetch, text, nullptr},
	    {"GET", "/api/logout", "cross-site", navigate, "", kForeign},
	    {"POST", "/api/logout", "same-site", fetch, json, kForeign},
	    {"GET", "/api/logout", nullptr, "", "", kUnnamed},
	    {"POST", "/api/logout", nullptr, "", form, kUnnamed},
	    {"POST", "/api/logout", nullptr, "", json, nullptr},
	};
	std::string session = fresh();
	for (const auto &row : rows) {
		std::string what = std::string(row.method) + " " + row.path +
		    ", Sec-Fetch-Site " + (row.site ? row.site : "absent") +
		    ", " + row.mode + row.type;
		std::string headers = "Cookie: token=" + session + "\r\n" +
		    (row.site ? std::string("Sec-Fetch-Site: ") + row.site +
		                "\r\n"
		              : "") +
		    row.mode + row.type;
		http_response r =
		    request(s.web, row.method, row.path, "", headers);
		bool logout = strcmp(row.path, "/api/logout") == 0;
		if (row.refusal != nullptr) {
			EXPECT_EQ(r.status, 403) << what << ": " << r.body;
			// Refused as a caller the route does not let in, with
			// the rule as the message.
			EXPECT_EQ(r.body,
			    std::string("{\"error\":{\"code\":6, ") +
			        "\"message\":\"" + row.refusal + "\"}}")
			    << what;
			EXPECT_TRUE(lives(session)) << what;
			continue;
		}
		EXPECT_EQ(r.status, 200) << what << ": " << r.body;
		if (logout) {
			EXPECT_FALSE(lives(session)) << what;
			session = fresh();
		}
	}

	// The administration listener refuses by the same rules in the same
	// words as the console listener, each with its own cookie, on every
	// route the two share.
	http_response r = request(s.admin, "POST", "/login?universe=alpha",
	    std::string("username=root&password=") + kPassword, kForm);
	ASSERT_EQ(r.status, 200) << r.body;
	const std::string admin_session = unquote(json_doc(r.body).at("token"));
	const std::string get_tokens = R"({"actions":[{"action":"get",)"
	                               R"("type":"configuration/api_token"}]})";
	struct {
		const char *what;
		std::string headers;
		const char *refusal;
	} const rules[] = {
	    {"a page of another origin",
	        "Origin: http://evil.example\r\n" + json, kForeign},
	    {"a cross-site fetch", "Sec-Fetch-Site: cross-site\r\n" + fetch,
	        kForeign},
	    {"a change that names no page, sent as a form", form, kUnnamed},
	    {"a change the user's own navigation asks for",
	        "Sec-Fetch-Site: none\r\n" + navigate, kOutside},
	    {"a JSON body sent as text", "Origin: http://127.0.0.1\r\n" + text,
	        "session cookie on a JSON body sent as a form"},
	};
	struct {
		const char *method, *path, *body;
	} const shared[] = {
	    {"POST", "/api/mox", get_tokens.c_str()},
	    {"GET", "/api/config", ""},
	    {"GET", "/api/log", ""},
	};
	for (const auto &route : shared)
		for (const auto &rule : rules) {
			std::string what = std::string(route.method) + " " +
			    route.path + ", " + rule.what;
			auto sent = [&](uint16_t port, const std::string &jar) {
				return request(port, route.method, route.path,
				    route.body,
				    "Cookie: " + jar + "\r\n" + rule.headers);
			};
			const std::string console_jar = "token=" + session,
			                  admin_jar =
			                      "admin_token=" + admin_session;
			http_response console = sent(s.web, console_jar);
			http_response admin = sent(s.admin, admin_jar);
			EXPECT_EQ(console.status, admin.status) << what;
			EXPECT_EQ(console.body, admin.body) << what;
			// A GET reads: only a foreign page is refused there.
			if (strcmp(route.method, "GET") == 0 &&
			    rule.refusal != kForeign) {
				EXPECT_EQ(admin.status, 200)
				    << what << ": " << admin.body;
				continue;
			}
			EXPECT_EQ(admin.status, 403) << what;
			EXPECT_NE(
			    admin.body.find(rule.refusal), std::string::npos)
			    << what << ": " << admin.body;
			// The browser sends each listener's cookie to every
			// port: the other one's is no credential, and the same
			// rule refuses it in the same words.
			for (auto [port, jar] :
			    {std::make_pair(s.admin, console_jar),
			        std::make_pair(s.web, admin_jar)}) {
				http_response other = sent(port, jar);
				EXPECT_EQ(other.status, admin.status)
				    << what << ", " << jar;
				EXPECT_EQ(other.body, admin.body)
				    << what << ", " << jar;
			}
		}
	EXPECT_EQ(s.server.stop().status, 0);
}

// Rights a member of alpha tries to stretch from outside, row by row: what
// reaches another user's sessions, invitations above her role, host
// accounts, another tenant's rules, login from a foreign page, and what a
// guest may change.
TEST(DaemonSecurity, MembersStayWithinTheirRights)
{
	server_fixture s;
	ASSERT_NO_FATAL_FAILURE(s.configure());
	// ada (uid 4) administers alpha, gus (uid 5) is its guest.
	http_response r = mox(s.admin,
	    "[" + user_object("ada", 1, "admin") + "," +
	        user_object("gus", 1, "guest") + "]",
	    "", "");
	for (const auto &[code, text] : mox_outcomes(r))
		ASSERT_EQ(code, 0) << text;
	std::map<std::string, std::string> as;
	for (const char *name : {"root", "mia", "ada", "gus"})
		as[name] = "X-Ravlen-Token: " +
		    login(s.web, "alpha", name, kPassword) + "\r\n";
	as["bo"] = "X-Ravlen-Token: " + login(s.web, "beta", "bo", kPassword) +
	    "\r\n";
	for (const auto &[name, header] : as)
		ASSERT_EQ(header.size(), 16u + 32u + 2u) << name;

	auto override_of = [](int uid, const char *name, const char *value,
	                       int owner) {
		return std::string(R"({"action":"create",)"
		                   R"("type":"configuration/resource_override",)"
		                   R"("object":{"uid":)") +
		    std::to_string(uid) + R"(,"universe":1,"name":")" + name +
		    R"(","value":")" + value + R"(","owner":)" +
		    std::to_string(owner) + "}}";
	};
	auto invitation = [](const char *email, const char *role,
	                      const char *method = "password") {
		std::string name(email, strchr(email, '@'));
		return std::string(R"({"action":"create",)"
		                   R"("type":"configuration/signup_pending",)"
		                   R"("object":{"universe":1,"email":")") +
		    email + R"(","username":"invited-)" + name +
		    R"(","method":")" + method +
		    R"(","token":"","role":")" + role + R"("}})";
	};
	const char *own = "https://console.vexlund.com/8/_assets/main.js";
	const char *evil = "https://evil.example.com/x.js";
	const char *not_allowed =
	    "asset URL outside the configured frontend origin";
	struct {
		const char *what, *who;
		std::string action;
		const char *refusal; // nullptr: allowed
	} rows[] = {
	    {"a member presets the superuser's script", "mia",
	        override_of(1, "assets_js", own, 2), "permission denied"},
	    {"a member presets every user's script", "mia",
	        override_of(0, "assets_js", own, 2), "permission denied"},
	    {"an administrator presets a member's script", "ada",
	        override_of(2, "assets_js", own, 4), "permission denied"},
	    {"her own script from elsewhere", "mia",
	        override_of(2, "assets_js", evil, 2), not_allowed},
	    {"an asset base whose user part names the asset host", "mia",
	        override_of(2, "frontend",
	            "https://console.vexlund.com@evil.example.com/", 2),
	        not_allowed},
	    {"the superuser's script from elsewhere", "root",
	        override_of(2, "assets_css", evil, 1), not_allowed},
	    {"her own script from the asset host", "mia",
	        override_of(2, "assets_js", own, 2), nullptr},
	    {"... changed to point elsewhere", "mia",
	        R"({"action":"modify","type":"configuration/resource_override",)"
	        R"("key":{"uid":2,"universe":1,"name":"assets_js"},)"
	        R"("fields":{"value":"https://evil.example.com/y.js"}})",
	        not_allowed},
	    {"the superuser presets a member's stylesheet", "root",
	        override_of(2, "assets_css", own, 1), nullptr},
	    {"a member invites an administrator", "mia",
	        invitation("a@x.test", "admin"), "permission denied"},
	    {"a member invites a member", "mia", invitation("m@x.test", "member"),
	        nullptr},
	    {"... and raises the invitation to administrator", "mia",
	        R"({"action":"modify","type":"configuration/signup_pending",)"
	        R"("key":{"universe":1,"email":"m@x.test"},)"
	        R"("fields":{"role":"admin"}})",
	        "Permission denied."},
	    {"a guest invites a guest", "gus", invitation("g@x.test", "guest"),
	        "permission denied"},
	    {"an administrator invites an administrator", "ada",
	        invitation("b@x.test", "admin"), nullptr},
	    {"an administrator makes a PAM user", "ada",
	        R"({"action":"create","type":"configuration/users","object":)"
	        R"({"username":"daemon","email":"d@x.test","method":"pam",)"
	        R"("universe":1,"role":"member","superuser":0}})",
	        "PAM is not configured"},
	    {"the superuser makes a PAM user where none is configured", "root",
	        R"({"action":"create","type":"configuration/users","object":)"
	        R"({"username":"daemon","email":"d@x.test","method":"pam",)"
	        R"("universe":1,"role":"member","superuser":0}})",
	        "PAM is not configured"},
	    {"a PAM invitation", "ada", invitation("p@x.test", "member", "pam"),
	        "PAM is not configured"},
	};
	for (const auto &row : rows) {
		r = mox(s.web, "[" + row.action + "]", as[row.who]);
		auto outcome = mox_outcomes(r);
		ASSERT_EQ(outcome.size(), 1u) << row.what << ": " << r.body;
		if (row.refusal == nullptr) {
			EXPECT_EQ(outcome[0].first, 0)
			    << row.what << ": " << outcome[0].second;
		} else {
			EXPECT_NE(outcome[0].first, 0) << row.what;
			EXPECT_NE(r.body.find(row.refusal), std::string::npos)
			    << row.what << ": " << r.body;
		}
	}
	// Only the superuser's stylesheet and mia's own script reach her
	// sessions.
	const std::string mia_session = login(s.web, "alpha", "mia", kPassword);
	r = request(s.web, "GET", "/api/session", "",
	    "X-Ravlen-Token: " + mia_session + "\r\n");
	EXPECT_NE(r.body.find(std::string("\"assets_js\":\"") + own),
	    std::string::npos)
	    << r.body;
	EXPECT_EQ(r.body.find("evil"), std::string::npos) << r.body;
	// The page names where its scripts may come from.
	r = request(s.web, "GET", "/", "",
	    "Cookie: token=" + mia_session + "\r\n");
	EXPECT_EQ(r.status, 200);
	EXPECT_NE(r.body.find(std::string("src=\"") + own), std::string::npos)
	    << r.body;
	std::string policy = r.header("Content-Security-Policy");
	EXPECT_EQ(policy.rfind("script-src 'sha256-", 0), 0u) << policy;
	EXPECT_EQ(policy.substr(policy.size() - 28),
	    " https://console.vexlund.com")
	    << policy;

	// Invitation tokens: the inviter saw hers in the reply; listings
	// show them to administrators only.
	const std::string pending = R"([{"action":"get",)"
	                            R"("type":"configuration/signup_pending"}])";
	r = mox(s.web, pending, as["mia"]);
	EXPECT_EQ(r.body.find("m@x.test"), std::string::npos) << r.body;
	r = mox(s.web, pending, as["ada"]);
	EXPECT_NE(r.body.find("m@x.test"), std::string::npos) << r.body;
	EXPECT_NE(r.body.find("\"token\""), std::string::npos) << r.body;

	// Another tenant's call-stack rules, read by every role of alpha.
	const std::string rules = "/api/callstack?universe=beta&project=pb&"
	                          "action=get";
	for (const char *who : {"mia", "ada", "gus"}) {
		r = request(s.web, "GET", rules, "", as[who]);
		EXPECT_NE(r.status, 200) << who << ": " << r.body;
		EXPECT_EQ(r.body.find("rulesets"), std::string::npos) << who;
	}
	r = request(s.web, "GET", rules, "", as["bo"]);
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_NE(r.body.find("rulesets"), std::string::npos) << r.body;

	// Login from a page of another site, with a password or with the
	// attacker's own session.
	const std::string password_form =
	    std::string("username=mia&password=") + kPassword;
	struct {
		const char *what, *headers;
		std::string body;
		int status;
	} logins[] = {
	    {"foreign origin", "Origin: http://evil.example\r\n", password_form,
	        403},
	    {"foreign referer", "Referer: http://evil.example/login\r\n",
	        password_form, 403},
	    {"foreign origin, the attacker's session",
	        "Origin: http://evil.example\r\n", "token=" + mia_session, 403},
	    {"own origin", "Origin: http://127.0.0.1\r\n", password_form, 200},
	    {"own referer", "Referer: http://127.0.0.1/\r\n",
	        "token=" + mia_session, 200},
	    // Fetch Metadata is believed over the rest: a page that withholds
	    // its Referer is still another site's.
	    {"cross-site fetch, nothing else", "Sec-Fetch-Site: cross-site\r\n",
	        "token=" + mia_session, 403},
	    {"same-site fetch, own referer",
	        "Sec-Fetch-Site: same-site\r\n"
	        "Referer: http://127.0.0.1/\r\n",
	        password_form, 403},
	    {"same-origin fetch", "Sec-Fetch-Site: same-origin\r\n",
	        password_form, 200},
	};
	for (const auto &l : logins) {
		r = request(s.web, "POST", "/api/login?universe=alpha", l.body,
		    std::string(kForm) + l.headers);
		EXPECT_EQ(r.status, l.status) << l.what << ": " << r.body;
		EXPECT_EQ(r.header("Set-Cookie").empty(), l.status != 200)
		    << l.what;
	}
	// The console page with a session in its address, reached from a
	// page of another site: that session is not set as the browser's.
	struct {
		const char *what, *headers;
		bool cookie;
	} pages[] = {
	    {"foreign referer", "Referer: http://evil.example/x\r\n", false},
	    {"foreign origin", "Origin: http://evil.example\r\n", false},
	    {"own referer", "Referer: http://127.0.0.1/\r\n", true},
	    {"typed in (neither)", "", true},
	    {"cross-site navigation without a referer",
	        "Sec-Fetch-Site: cross-site\r\n", false},
	    {"same-site navigation", "Sec-Fetch-Site: same-site\r\n", false},
	    {"cross-site navigation naming this page",
	        "Sec-Fetch-Site: cross-site\r\nReferer: http://127.0.0.1/\r\n",
	        false},
	    {"typed in, with fetch metadata", "Sec-Fetch-Site: none\r\n", true},
	    {"from a page of this server", "Sec-Fetch-Site: same-origin\r\n",
	        true},
	};
	for (const auto &p : pages) {
		r = request(s.web, "GET", "/?token=" + mia_session, "", p.headers);
		EXPECT_EQ(r.status, 200) << p.what;
		EXPECT_EQ(r.header("Set-Cookie").find("token=" + mia_session),
		    p.cookie ? 0u : std::string::npos)
		    << p.what << ": " << r.header("Set-Cookie");
	}
	// The same link opened from outside the browser (a mail, another
	// program: no page, no Referer) while the browser holds a session of
	// another user: that session stays the browser's. One of the link's
	// own user, or none that lives, is replaced.
	const std::string victim = as["ada"].substr(16, 32);
	const std::string mia_again = login(s.web, "alpha", "mia", kPassword);
	ASSERT_EQ(mia_again.size(), 32u);
	struct {
		const char *what;
		std::string held, kept;
	} held[] = {
	    {"another user's session", victim, victim},
	    {"the same user's other session", mia_again, mia_session},
	    {"a session that does not live", std::string(32, '0'), mia_session},
	};
	for (const auto &h : held)
		for (const char *how : {"Sec-Fetch-Site: none\r\n", ""}) {
			r = request(s.web, "GET", "/?token=" + mia_session, "",
			    "Cookie: token=" + h.held + "\r\n" + how);
			EXPECT_EQ(r.status, 200) << h.what;
			EXPECT_EQ(r.header("Set-Cookie")
			              .find("token=" + h.kept + ";"),
			    0u)
			    << h.what << " " << how << ": "
			    << r.header("Set-Cookie");
		}
	r = request(s.web, "GET", "/api/session", "", cookie(victim));
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_NE(r.body.find("\"uid\":4,"), std::string::npos) << r.body;

	// api/logout takes any method. A page of another site that makes the
	// browser GET it sends no session (the cookie is SameSite=Strict):
	// nothing ends. The session's own GET ends it.
	const std::string logout_session =
	    login(s.web, "alpha", "mia", kPassword);
	ASSERT_EQ(logout_session.size(), 32u);
	for (const char *from : {"Referer: http://evil.example/page\r\n",
	         "Origin: http://evil.example\r\n"}) {
		r = request(s.web, "GET", "/api/logout", "", from);
		EXPECT_EQ(r.status, 403) << from << r.body;
		EXPECT_EQ(r.body, kDenied) << from;
	}
	r = request(s.web, "GET", "/api/session", "",
	    "X-Ravlen-Token: " + logout_session + "\r\n");
	EXPECT_EQ(r.status, 200) << r.body;
	r = request(s.web, "GET", "/api/logout", "", cookie(logout_session));
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
	r = request(s.web, "GET", "/api/session", "",
	    "X-Ravlen-Token: " + logout_session + "\r\n");
	EXPECT_EQ(r.status, 403) << r.body;
	r = request(s.web, "GET", "/api/session", "",
	    "X-Ravlen-Token: " + mia_session + "\r\n");
	EXPECT_EQ(r.status, 200) << r.body;

	// A guest reads a project's crashes; posting them, or symbols that
	// change how they read, takes a member.
	uint16_t submissions = s.server.submission_port();
	ASSERT_NE(submissions, 0);
	const std::string report =
	    R"({"uuid":"2b8e4b0c-4bd8-4d7e-9c1a-2a7f3c4d5e6f",)"
	    R"("timestamp":1700000000,"lang":"c","langVersion":"11",)"
	    R"("agent":"test","agentVersion":"1","mainThread":"1",)"
	    R"("threads":{"1":{"name":"main","stack":[{"funcName":"main"}]}}})";
	for (const char *who : {"gus", "mia"}) {
		std::string session = as[who].substr(16, 32);
		for (const char *format : {"json", "symbols"}) {
			r = request(submissions, "POST",
			    std::string("/post?format=") + format +
			        "&universe=alpha&project=pa&token=" + session,
			    report);
			bool guest = std::string(who) == "gus";
			EXPECT_EQ(r.body.find("permission denied") !=
			        std::string::npos,
			    guest)
			    << who << " " << format << ": " << r.body;
			if (guest)
				EXPECT_EQ(r.status, 403) << format;
		}
	}
	EXPECT_EQ(s.server.stop().status, 0);
}

// nginx on the same host in front of the console listener: every client's
// request reaches the server from 127.0.0.1. With "nolocalauth" no address
// but the listed ones is trusted, loopback included; a forwarded request is
// trusted by no address whatever the switch says.
TEST(DaemonSecurity, ASameHostProxyOpensNothing)
{
	if (access("/usr/sbin/nginx", X_OK) != 0)
		RVL_MISSING_TOOL("nginx (scripts/deps/http.txt)");
	const std::string get_tokens = R"([{"action":"get",)"
	                               R"("type":"configuration/api_token"}])";
	for (bool nolocalauth : {true, false}) {
		scratch_dir dir;
		ravlend_process server(default_config(dir,
		    std::string(", \"httpd\": {\"nolocalauth\": ") +
		        (nolocalauth ? "true" : "false") +
		        ", \"authenticated\": [\"127.0.0.3\"]}"));
		uint16_t web = server.console_port(120000);
		ASSERT_NE(web, 0) << server.err();
		ASSERT_EQ(is_configured(web), "0");
		// Bootstrapped from the listed address.
		http_response r = mox(web,
		    std::string(R"([{"action":"create","type":"configuration/universe","object":{"name":"alpha"}},)") +
		        user_object("root", 1, "admin", true) + "]",
		    "", "127.0.0.3");
		for (const auto &[code, text] : mox_outcomes(r))
			ASSERT_EQ(code, 0) << text << " " << r.body;

		// A plain proxy, and one that says whom it forwards for and
		// passes the client's Host on.
		uint16_t plain = free_loopback_port(),
		         forwarding = free_loopback_port();
		const std::string upstream =
		    "proxy_pass http://127.0.0.1:" + std::to_string(web) + ";";
		const std::string nginx_dir = dir.path + "/nginx";
		std::string conf = nginx_conf(nginx_dir,
		    " server { listen 127.0.0.1:" + std::to_string(plain) +
		        "; location / { " + upstream + " } }\n" +
		        " server { listen 127.0.0.1:" +
		        std::to_string(forwarding) +
		        "; location / { proxy_set_header Host $host; "
		        "proxy_set_header X-Forwarded-For "
		        "$proxy_add_x_forwarded_for; " +
		        upstream + " } }\n");
		nginx_process nginx(
		    nginx_dir, dir.file("nginx/nginx.conf", conf));
		ASSERT_TRUE(nginx.started());
		http_response through;
		for (int i = 0; i < 200; i++) {
			through = request(forwarding, "GET", "/robots.txt");
			if (through.status == 200)
				break;
			usleep(50000);
		}
		ASSERT_EQ(through.status, 200) << "nginx did not start";

		struct {
			const char *what;
			uint16_t port;
			const char *from;
			std::string headers;
			bool trusted;
		} rows[] = {
		    {"a remote client through the forwarding proxy, its "
		     "address-literal Host passed on",
		        forwarding, kOutside, "", false},
		    {"loopback itself, forwarded", web, "",
		        "X-Real-IP: 203.0.113.9\r\n", false},
		    {"loopback itself, Forwarded", web, "",
		        "Forwarded: for=203.0.113.9\r\n", false},
		    {"the listed address", web, "127.0.0.3", "", true},
		    {"a remote client through the plain proxy", plain, kOutside,
		        "", !nolocalauth},
		    {"loopback itself", web, "", "", !nolocalauth},
		};
		for (const auto &row : rows) {
			r = mox(row.port, get_tokens, row.headers, row.from);
			EXPECT_EQ(r.status, row.trusted ? 200 : 403)
			    << (nolocalauth ? "nolocalauth: " : "") << row.what
			    << ": " << r.body;
		}
		EXPECT_EQ(server.stop().status, 0);
	}
}

// What callers learn: metrics only with a credential or from a trusted
// address; another tenant's universe never named; one answer for an
// unknown name and a wrong password; repeated failures slowed.
TEST(DaemonSecurity, NothingLeaksToCallersWithoutARight)
{
	server_fixture s;
	ASSERT_NO_FATAL_FAILURE(s.configure());
	const std::string mia = login(s.web, "alpha", "mia", kPassword);
	ASSERT_EQ(mia.size(), 32u);
	const std::string header = "X-Ravlen-Token: " + mia + "\r\n";

	http_response r = request(s.web, "GET", "/api/metrics");
	EXPECT_TRUE(refused(r)) << r.body;
	EXPECT_EQ(r.body.find("alpha"), std::string::npos);
	r = request(s.web, "GET", "/api/metrics", "", header);
	EXPECT_EQ(r.status, 200) << r.body;
	r = request(s.web, "GET", "/api/metrics", "", "", "");
	EXPECT_EQ(r.status, 200) << r.body;

	// A member sees her universe's metrics, not another tenant's.
	r = request(s.web, "GET", "/api/metrics", "", header);
	EXPECT_NE(r.body.find("\"alpha\""), std::string::npos) << r.body;
	EXPECT_EQ(r.body.find("\"beta\""), std::string::npos) << r.body;
	r = request(s.web, "GET", "/api/metrics", "",
	    "X-Ravlen-Token: " + login(s.web, "alpha", "root", kPassword) +
	        "\r\n");
	EXPECT_NE(r.body.find("\"beta\""), std::string::npos) << r.body;

	// Another tenant's universe is answered as one that does not exist:
	// with her own document, which names neither.
	r = request(s.web, "GET", "/api/config?universe=beta", "", header);
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body.find("beta"), std::string::npos) << r.body;
	EXPECT_EQ(r.body,
	    request(s.web, "GET", "/api/config?universe=nosuch", "", header)
	        .body);
	r = request(s.web, "GET", "/api/config?universe=alpha", "", header);
	EXPECT_EQ(r.status, 200) << r.body;

	// One answer for an unknown name and a wrong password.
	http_response unknown =
	    request(s.web, "POST", "/api/login?universe=alpha",
	        "username=nobody&password=x", kForm, "127.0.0.3");
	http_response wrong =
	    request(s.web, "POST", "/api/login?universe=alpha",
	        "username=mia&password=x", kForm, "127.0.0.4");
	EXPECT_EQ(unknown.status, 403);
	EXPECT_EQ(unknown.body, kDenied);
	EXPECT_EQ(wrong.status, 403);
	EXPECT_EQ(wrong.body, kDenied);
	// bo of beta is no user of alpha, and is told nothing more.
	r = request(s.web, "POST", "/api/login?universe=alpha",
	    std::string("username=bo&password=") + kPassword, kForm,
	    "127.0.0.5");
	EXPECT_EQ(r.body, kDenied);

	// Repeated failures for one user (the wrong password above was the
	// first of three): the right password waits too, for a while only.
	for (int i = 0; i < 2; i++) {
		r = request(s.web, "POST", "/api/login?universe=alpha",
		    "username=mia&password=wrong", kForm, "127.0.0.6");
		EXPECT_EQ(r.body, kDenied);
	}
	EXPECT_EQ(login(s.web, "alpha", "mia", kPassword, "127.0.0.7"), "");
	// The count is the user's, by whichever name she is given.
	EXPECT_EQ(login(s.web, "alpha", "mia@x.test", kPassword, "127.0.0.10"),
	    "");
	usleep(1200 * 1000);
	EXPECT_EQ(
	    login(s.web, "alpha", "mia", kPassword, "127.0.0.7").size(), 32u);
	// Repeated failures from one address, whatever the names.
	for (const char *name : {"a", "b", "c"}) {
		r = request(s.web, "POST", "/api/login?universe=alpha",
		    std::string("username=") + name + "&password=x", kForm,
		    "127.0.0.8");
		EXPECT_EQ(r.body, kDenied);
	}
	EXPECT_EQ(login(s.web, "alpha", "mia", kPassword, "127.0.0.8"), "");
	EXPECT_EQ(
	    login(s.web, "alpha", "mia", kPassword, "127.0.0.9").size(), 32u);
	// Each slowing is logged, with the user by uid or the address; an
	// unknown name typed by the caller never reaches the log.
	EXPECT_TRUE(s.server.wait_for("Logins slowed: 3 failed in a row for "
	                              "address 127.0.0.8; its logins are "
	                              "refused unchecked for 1000 ms.",
	    10000))
	    << s.server.err();
	EXPECT_NE(s.server.err().find("Logins slowed: 3 failed in a row for "
	                              "user uid "),
	    std::string::npos)
	    << s.server.err();

	// Attempts side by side are counted before any is checked: the
	// right password behind a dozen wrong ones gets nothing.
	{
		auto attempt = [](const std::string &password) {
			std::string body = "username=bo&password=" + password;
			return "POST /api/login?universe=beta HTTP/1.1\r\n"
			       "Host: 127.0.0.1\r\n" +
			    std::string(kForm) + "Content-Length: " +
			    std::to_string(body.size()) + "\r\n\r\n" + body;
		};
		std::vector<std::unique_ptr<http_client>> burst;
		for (int i = 0; i <= 12; i++) {
			burst.push_back(std::make_unique<http_client>(
			    s.web, "", kSlowMs, "127.0.0.12"));
			ASSERT_TRUE(burst.back()->send(
			    attempt(i < 12 ? "wrong" : kPassword)));
		}
		for (auto &c : burst) {
			http_response got;
			ASSERT_TRUE(c->read_response(&got));
			EXPECT_EQ(got.body, kDenied);
		}
		usleep(1200 * 1000);
	}

	// One answer whether a name is known or not: password reset and
	// sign-up outside the whitelist.
	http_response known = request(s.web, "GET",
	    "/api/reset?universe=alpha&username=mia", "", "", "127.0.0.13");
	unknown = request(s.web, "GET",
	    "/api/reset?universe=alpha&username=nobody", "", "", "127.0.0.13");
	EXPECT_EQ(known.status, unknown.status);
	EXPECT_EQ(known.body, unknown.body);
	auto signup = [&](const char *name) {
		return request(s.web, "POST", "/api/signup?universe=alpha",
		    std::string(R"({"action":"create","form":{"username":")") +
		        name + R"(","email":"mia@x.test"}})",
		    "Content-Type: application/json\r\n", "127.0.0.13");
	};
	known = signup("mia");
	unknown = signup("nobody");
	EXPECT_EQ(known.body, unknown.body);
	EXPECT_EQ(known.status, unknown.status);
	r = mox(s.admin,
	    R"([{"action":"create","type":"configuration/users","object":)"
	    R"({"username":"sam","email":"sam@x.test","method":"saml",)"
	    R"("universe":1,"role":"member","superuser":0}}])",
	    "", "");
	ASSERT_EQ(mox_outcomes(r).at(0).first, 0) << r.body;
	// A user who signs in elsewhere is told where (what the console
	// shows her), and no failure is counted against her.
	for (int i = 0; i < 4; i++) {
		r = request(s.web, "POST", "/api/login?universe=alpha",
		    "username=sam&password=x", kForm, "127.0.0.14");
		EXPECT_EQ(r.status, 403);
		EXPECT_EQ(r.body,
		    "{\"error\":{\"code\":8, \"message\":\"incorrect "
		    "authentication method: use SSO instead\"}}");
	}

	// A new password, whoever sets it, ends the user's sessions.
	auto users_change = [](const char *name, int universe,
	                        const std::string &fields) {
		return std::string(R"([{"action":"modify",)"
		                   R"("type":"configuration/users","key":)"
		                   R"({"username":")") +
		    name + R"(","universe":)" + std::to_string(universe) +
		    R"(},"fields":)" + fields + "}]";
	};
	auto alive = [&](const std::string &session) {
		return request(s.web, "GET", "/api/session", "",
		           "X-Ravlen-Token: " + session + "\r\n")
		           .status == 200;
	};
	const std::string other = login(s.web, "alpha", "mia", kPassword,
	                      "127.0.0.15"),
	                  own = login(s.web, "alpha", "mia", kPassword,
	                      "127.0.0.15");
	ASSERT_TRUE(alive(other));
	const std::string next = "Second-Passw0rd";
	r = mox(s.web,
	    users_change("mia", 1, R"({"password":")" + hex(next) + "\"}"),
	    "X-Ravlen-Token: " + own + "\r\n");
	EXPECT_EQ(mox_outcomes(r).at(0).first, 0) << r.body;
	EXPECT_FALSE(alive(other));
	// No reply carries a password: the echoed actions hold it as null,
	// for a change as for a creation (a reply saved to a file would
	// otherwise keep it in clear).
	EXPECT_EQ(r.body.find(hex(next)), std::string::npos) << r.body;
	{
		const std::string kit = "Kit-0wn-Passw0rd";
		http_response made = mox(s.admin,
		    R"([{"action":"create","type":"configuration/users",)"
		    R"("object":{"username":"kit","email":"kit@x.test",)"
		    R"("method":"password","password":")" +
		        hex(kit) +
		        R"(","universe":1,"role":"member","superuser":0}}])",
		    "", "");
		ASSERT_EQ(mox_outcomes(made).at(0).first, 0) << made.body;
		EXPECT_EQ(made.body.find(hex(kit)), std::string::npos)
		    << made.body;
		EXPECT_NE(made.body.find("\"password\":null"), std::string::npos)
		    << made.body;
		EXPECT_EQ(login(s.web, "alpha", "kit", kit, "127.0.0.19")
		              .size(),
		    32u);
	}
	const std::string root = login(s.web, "alpha", "root", kPassword,
	                      "127.0.0.15"),
	                  again = login(s.web, "alpha", "mia", next,
	                      "127.0.0.16");
	ASSERT_TRUE(alive(again));
	r = mox(s.web,
	    users_change(
	        "mia", 1, R"({"password":")" + hex(kPassword) + "\"}"),
	    "X-Ravlen-Token: " + root + "\r\n");
	EXPECT_EQ(mox_outcomes(r).at(0).first, 0) << r.body;
	EXPECT_FALSE(alive(again));
	const std::string bo = login(s.web, "beta", "bo", kPassword,
	    "127.0.0.17");
	ASSERT_TRUE(alive(bo));
	// `active` is a stored column only: 0 takes nothing away (a create
	// without it stores 0 too).
	r = mox(s.web, users_change("bo", 2, R"({"active":0})"),
	    "X-Ravlen-Token: " + root + "\r\n");
	EXPECT_EQ(mox_outcomes(r).at(0).first, 0) << r.body;
	EXPECT_TRUE(alive(bo));
	EXPECT_EQ(login(s.web, "beta", "bo", kPassword, "127.0.0.18").size(),
	    32u);
	// Deleting the user is what removes an account: her sessions end at
	// once, and her name opens nothing any more. (bo owns a project: his
	// account cannot go before it.)
	r = mox(s.web,
	    R"([{"action":"delete","type":"configuration/users","key":)"
	    R"({"username":"bo","universe":2}}])",
	    "X-Ravlen-Token: " + root + "\r\n");
	EXPECT_EQ(mox_outcomes(r).at(0).first, 1) << r.body;
	EXPECT_TRUE(alive(bo));
	r = mox(s.web,
	    R"([{"action":"create","type":"configuration/users","object":)"
	    R"({"username":"cy","email":"cy@x.test","method":"password",)"
	    R"("password":")" +
	        hex(kPassword) +
	        R"(","universe":2,"role":"member","superuser":0}}])",
	    "X-Ravlen-Token: " + root + "\r\n");
	ASSERT_EQ(mox_outcomes(r).at(0).first, 0) << r.body;
	const std::string cy =
	    login(s.web, "beta", "cy", kPassword, "127.0.0.19");
	ASSERT_TRUE(alive(cy));
	r = mox(s.web,
	    R"([{"action":"delete","type":"configuration/users","key":)"
	    R"({"username":"cy","universe":2}}])",
	    "X-Ravlen-Token: " + root + "\r\n");
	EXPECT_EQ(mox_outcomes(r).at(0).first, 0) << r.body;
	EXPECT_FALSE(alive(cy));
	r = request(s.web, "POST", "/api/login?universe=beta", "token=" + cy,
	    kForm, "127.0.0.20");
	EXPECT_EQ(r.body, kDenied);
	r = request(s.web, "POST", "/api/login?universe=beta",
	    std::string("username=cy&password=") + kPassword, kForm,
	    "127.0.0.20");
	EXPECT_EQ(r.body, kDenied);

	// A user's saved query, and a setting made for her by another user
	// (bo, who owns pb),
	// are hers: they keep her account until they go, and go with it in a
	// cascade. The next user made, who gets her id again, finds neither.
	auto create_user = [&](const char *name) {
		return mox(s.web,
		    std::string(
		        R"([{"action":"create","type":"configuration/users","object":)"
		        R"({"username":")") +
		        name + R"(","email":")" + name +
		        R"(@x.test","method":"password","password":")" +
		        hex(kPassword) +
		        R"(","universe":2,"role":"member","superuser":0}}])",
		    "X-Ravlen-Token: " + root + "\r\n");
	};
	auto uid_of = [&](const std::string &session) {
		http_response got = request(s.web, "GET", "/api/session", "",
		    "X-Ravlen-Token: " + session + "\r\n");
		std::smatch m;
		return std::regex_search(
		           got.body, m, std::regex("\"uid\": ?([0-9]+)"))
		    ? m[1].str()
		    : got.body;
	};
	auto saved = [&](const std::string &session) {
		return request(s.web, "POST",
		    "/api/queries?universe=beta&token=" + session,
		    R"({"action":"list","form":{"project":"pb","extended":true}})")
		    .body;
	};
	ASSERT_EQ(mox_outcomes(create_user("di")).at(0).first, 0);
	const std::string di =
	    login(s.web, "beta", "di", kPassword, "127.0.0.21");
	ASSERT_EQ(di.size(), 32u);
	const std::string di_uid = uid_of(di);
	r = request(s.web, "POST", "/api/queries?universe=beta&token=" + di,
	    R"({"action":"save","form":{"project":"pb","name":"di-daily",)"
	    R"("queries":{"q":{"query":{}}}}})");
	ASSERT_EQ(r.body, "{\"status\":\"ok\"}");
	ASSERT_NE(saved(di).find("di-daily"), std::string::npos) << saved(di);
	const std::string di_key = R"({"username":"di","universe":2})";
	const struct {
		const char *what, *rows, *cascade;
		int code;
	} removals[] = {
	    {"her saved query keeps her", "", "", 1},
	    {"so does a setting made for her",
	        R"({"action":"delete","type":"configuration/query",)"
	        R"("key":{"name":"di-daily","project":2}},)"
	        R"({"action":"create","type":"configuration/resource_override",)"
	        R"("object":{"uid":)",
	        "", 1},
	    {"a cascade takes them along", "", R"(,"cascade":true)", 0},
	};
	for (const auto &d : removals) {
		std::string rows = d.rows;
		if (!rows.empty())
			rows += di_uid +
			    R"(,"universe":2,"name":"early_access","value":"true","owner":3}},)";
		r = mox(s.web,
		    "[" + rows +
		        R"({"action":"delete","type":"configuration/users","key":)" +
		        di_key + d.cascade + "}]",
		    "X-Ravlen-Token: " + root + "\r\n");
		auto outcomes = mox_outcomes(r);
		ASSERT_FALSE(outcomes.empty()) << r.body;
		for (size_t i = 0; i + 1 < outcomes.size(); i++)
			EXPECT_EQ(outcomes[i].first, 0)
			    << d.what << ": " << r.body;
		EXPECT_EQ(outcomes.back().first, d.code)
		    << d.what << ": " << r.body;
	}
	ASSERT_EQ(mox_outcomes(create_user("dee")).at(0).first, 0);
	const std::string dee =
	    login(s.web, "beta", "dee", kPassword, "127.0.0.22");
	ASSERT_EQ(dee.size(), 32u);
	EXPECT_EQ(uid_of(dee), di_uid);
	EXPECT_EQ(saved(dee).find("di-daily"), std::string::npos) << saved(dee);
	r = request(s.web, "GET", "/api/session", "",
	    "X-Ravlen-Token: " + dee + "\r\n");
	EXPECT_EQ(r.body.find("early_access"), std::string::npos) << r.body;
	r = mox(s.web,
	    R"([{"action":"get","type":"configuration/query"},)"
	    R"({"action":"get","type":"configuration/resource_override"}])",
	    "X-Ravlen-Token: " + root + "\r\n");
	EXPECT_EQ(r.body.find("di-daily"), std::string::npos) << r.body;
	EXPECT_EQ(r.body.find("early_access"), std::string::npos) << r.body;
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0);
}

} // namespace
