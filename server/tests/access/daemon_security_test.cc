// The real ravlend attacked as a browser and an outsider would: the
// bootstrap window from another address, session cookies sent by pages of
// other sites, names rebound to loopback, credentials that fail, and what
// the server tells callers who should learn nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "../ravlend_process.h"
#include "daemon_http.h"
#include "hex.h"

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
	return R"({"action":"create","type":"configuration/users","object":{)"
	       R"("username":")" +
	    name + R"(","email":")" + name +
	    R"(@x.test","method":"password",)" + R"("password":")" +
	    hex(kPassword) + R"(","universe":)" + std::to_string(universe) +
	    R"(,"role":")" + role + R"(","superuser":)" +
	    (superuser ? "1" : "0") + "}}";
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
	    {"mox, no origin at all", s.web, "/api/mox", jar + json, create,
	        false},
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
		if (c.allowed)
			EXPECT_EQ(mox_outcomes(r).at(0).first, 0) << c.name;
	}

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

	r = request(s.web, "GET", "/api/config?universe=beta", "", header);
	EXPECT_TRUE(refused(r)) << r.body;
	EXPECT_EQ(r.body.find("beta"), std::string::npos) << r.body;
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
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0);
}

} // namespace
