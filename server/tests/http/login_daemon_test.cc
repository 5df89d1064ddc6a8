// Logins on the real ravlend: api/login, api/logout, api/saml and
// api/is_configured on the console listener, and login on the
// administration listener, before and after the first superuser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "../access/hex.h"
#include "../ravlend_process.h"
#include "tenancy/password.h"
#include "http_client.h"
#include "json_doc.h"

namespace {

const char malformed[] =
    "{\"error\":{\"code\":32768, \"message\":\"malformed request\"}}";
const char denied[] = "{\"error\":{\"code\":6, \"message\":\"access denied\"}}";

const char form[] = "Content-Type: application/x-www-form-urlencoded\r\n";

bool
is_token(const std::string &t)
{
	return t.size() == 32 &&
	    t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

http_response
post(uint16_t port, const std::string &path, const std::string &body,
    const std::string &headers = form, const std::string &from = "")
{
	http_client c(port, "", 20000, from);
	return c.request("POST", path, body, headers);
}

// api/is_configured once the start-up loader has finished (it answers 503
// "status not available" until then).
std::string
is_configured(uint16_t port)
{
	http_response r;
	for (int i = 0; i < 300; i++) {
		http_client c(port);
		r = c.request("GET", "/api/is_configured");
		if (r.status != 503)
			break;
		usleep(100000);
	}
	return r.body;
}

std::string
cookie_of(const std::string &token)
{
	return "token=" + token +
	    "; Max-Age=2592000; HttpOnly; SameSite=Strict; Path=/;";
}

std::string
sqlite(const scratch_dir &dir, const std::string &file, const std::string &sql)
{
	return shell_output(
	    "sqlite3 '" + dir.path + "/" + file + "' \"" + sql + "\"");
}

} // namespace

// Before the first superuser any name and password open a session without
// a user; the session logs in again by its token and ends at logout.
TEST(Login, BeforeTheFirstSuperuser)
{
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	uint16_t port = server.console_port();
	ASSERT_NE(port, 0) << server.err();

	http_client c(port);
	http_response r = c.request("GET", "/api/login");
	EXPECT_EQ(r.status, 405);
	EXPECT_EQ(r.body, malformed);

	r = post(port, "/api/login", "username=x&password=y");
	ASSERT_EQ(r.status, 200) << r.body;
	json_doc doc(r.body);
	ASSERT_NE(doc.j, nullptr) << r.body;
	std::string token = unquote(doc.at("token"));
	EXPECT_TRUE(is_token(token)) << r.body;
	EXPECT_EQ(doc.at("config"), "{\"version\":\"1.41.22\"}");
	EXPECT_NE(doc.at("endpoints.api/login"), "") << r.body;
	EXPECT_EQ(doc.at("services"), "[]");
	EXPECT_EQ(doc.at("universes"), "{}");
	EXPECT_FALSE(doc.has("user"));
	EXPECT_FALSE(doc.has("uid"));
	// Pretty-printed with two-space indentation.
	EXPECT_NE(r.body.find("\n  \"token\""), std::string::npos) << r.body;
	EXPECT_EQ(r.header("Set-Cookie"), cookie_of(token));

	EXPECT_EQ(is_configured(port), "0");

	// The same session again by its token.
	r = post(port, "/api/login", "token=" + token);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(unquote(json_doc(r.body).at("token")), token);
	EXPECT_EQ(r.header("Set-Cookie"), cookie_of(token));

	r = post(port, "/api/logout", "", "X-Ravlen-Token: " + token + "\r\n");
	EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
	r = post(port, "/api/login", "token=" + token);
	EXPECT_EQ(r.status, 403);
	EXPECT_EQ(r.body, denied);

	struct {
		std::string body, headers;
		int status;
		std::string answer;
	} refusals[] = {
	    {"", form, 400,
	        "{\"error\":{\"code\":32769, \"message\":\"empty body\"}}"},
	    {"password=y", form, 400,
	        "{\"error\":{\"code\":32770, "
	        "\"message\":\"missing parameter 'username'\"}}"},
	    {"username=x", form, 400,
	        "{\"error\":{\"code\":32770, "
	        "\"message\":\"missing parameter 'password'\"}}"},
	    {"token=" + std::string(32, '0'), form, 403, denied},
	    // No companion service is known: a service login never passes.
	    {"username=x&password=y",
	        std::string(form) +
	            "X-Service-Name: svc\r\nX-Service-Nonce: n1\r\n"
	            "X-Service-HMAC: " +
	            std::string(64, 'a') + "\r\n",
	        403, denied},
	};
	for (const auto &f : refusals) {
		r = post(port, "/api/login", f.body, f.headers);
		EXPECT_EQ(r.status, f.status) << f.body;
		EXPECT_EQ(r.body, f.answer) << f.body;
	}
	ravlend_result end = server.stop();
	EXPECT_EQ(end.status, 0);
	EXPECT_EQ(end.err.find(token), std::string::npos); // never logged
}

namespace {

// A server whose configuration database holds two universes, a superuser,
// users of each universe and a single-sign-on user.
struct tenants {
	scratch_dir dir;
	std::string conf;
	const char *root_password = "Root-Passw0rd!";
	const char *alice_password = "Alice-Passw0rd!";

	tenants()
	{
		// Of the host's addresses only 127.0.0.1, where the tests'
		// single-sign-on front end runs, is trusted.
		conf = default_config(dir,
		    ", \"security\": {\"max_auth_tries\": 3}"
		    ", \"httpd\": {\"nolocalauth\": true, "
		    "\"authenticated\": [\"127.0.0.1\"]}"
		    ", \"audit\": {\"path\": \"" +
		        dir.path + "/audit.db\"}");
		ravlend_result r = run_ravlend({"-f", "-c", conf},
		    "Listener type http/console took free port");
		EXPECT_EQ(r.status, 0) << r.err;
		sqlite(dir, "db/config.db",
		    "INSERT INTO universe VALUES (1, 2, 1, 'acme', 0);"
		    "INSERT INTO universe VALUES (1, 2, 2, 'other', 0);"
		    "INSERT INTO users VALUES (1, 2, 1, 'root@x.test', 'root', "
		    "'password', X'" +
		        hash(root_password) +
		        "', NULL, 1, 1, 1, "
		        "'admin', 0);"
		        "INSERT INTO users VALUES (1, 2, 2, 'alice@x.test', "
		        "'alice', "
		        "'password', X'" +
		        hash(alice_password) +
		        "', NULL, 1, 0, 1, "
		        "'member', 0);"
		        "INSERT INTO users VALUES (1, 2, 3, 'carol@x.test', "
		        "'carol', "
		        "'password', X'" +
		        hash(alice_password) +
		        "', NULL, 1, 0, 2, "
		        "'member', 0);"
		        "INSERT INTO users VALUES (1, 2, 4, 'sam@x.test', "
		        "'sam', "
		        "'saml', NULL, NULL, 1, 0, 1, 'member', 0);");
	}

	static std::string
	hash(const char *password)
	{
		return access_test::password_hash_hex(password);
	}
};

std::string
login_body(const std::string &user, const std::string &password)
{
	return "username=" + user + "&password=" + password;
}

} // namespace

TEST(Login, PasswordsUsersAndLockOut)
{
	tenants t;
	ravlend_process server(t.conf);
	uint16_t port = server.console_port();
	ASSERT_NE(port, 0) << server.err();
	const std::string acme = "/api/login?universe=acme";

	EXPECT_EQ(is_configured(port), "1");

	http_response r = post(port, acme, login_body("root", t.root_password));
	ASSERT_EQ(r.status, 200) << r.body;
	json_doc root(r.body);
	EXPECT_EQ(root.at("username"), "\"root\"");
	EXPECT_EQ(root.at("uid"), "1");
	EXPECT_EQ(root.at("user.superuser"), "1");
	EXPECT_EQ(root.at("user.method"), "\"password\"");
	EXPECT_EQ(root.at("universe.name"), "\"acme\"");
	EXPECT_TRUE(root.has("universes.acme.projects"));
	EXPECT_TRUE(root.has("universes.other"));
	const std::string root_token = unquote(root.at("token"));

	// By e-mail address; the member sees only its universe.
	r = post(port, acme, login_body("alice@x.test", t.alice_password));
	ASSERT_EQ(r.status, 200) << r.body;
	json_doc alice(r.body);
	EXPECT_EQ(alice.at("username"), "\"alice\"");
	EXPECT_EQ(alice.at("role"), "\"member\"");
	EXPECT_TRUE(alice.has("universes.acme"));
	EXPECT_FALSE(alice.has("universes.other"));
	const std::string alice_token = unquote(alice.at("token"));

	struct {
		std::string path, body;
		int status;
		std::string answer;
	} refusals[] = {
	    // An unknown name is answered as a wrong password is.
	    {acme, login_body("bob", "x"), 403, denied},
	    // A user of another universe is no user here.
	    {acme, login_body("carol", t.alice_password), 403, denied},
	    // A user who signs in elsewhere is told where.
	    {acme, login_body("sam", "x"), 403,
	        "{\"error\":{\"code\":8, \"message\":\"incorrect "
	        "authentication method: use SSO instead\"}}"},
	    // Three failures lock the account, the right password too.
	    {acme, login_body("alice", "wrong1"), 403, denied},
	    {acme, login_body("alice", "wrong2"), 403, denied},
	    {acme, login_body("alice", "wrong3"), 403, denied},
	    {acme, login_body("alice", t.alice_password), 403, denied},
	};
	for (const auto &f : refusals) {
		r = post(port, f.path, f.body);
		EXPECT_EQ(r.status, f.status) << f.body;
		EXPECT_EQ(r.body, f.answer) << f.body;
	}
	// A session opened before the lock-out still logs in by token.
	r = post(port, acme, "token=" + alice_token);
	EXPECT_EQ(r.status, 200);

	// The administration listener serves the same login.
	uint16_t admin = server.admin_port();
	ASSERT_NE(admin, 0);
	r = post(
	    admin, "/login?universe=acme", login_body("root", t.root_password));
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(json_doc(r.body).at("username"), "\"root\"");

	ravlend_result end = server.stop();
	EXPECT_EQ(end.status, 0);
	for (const std::string &secret : {std::string(t.root_password),
	         std::string(t.alice_password), root_token, alice_token})
		EXPECT_EQ(end.err.find(secret), std::string::npos) << secret;
	std::string audit = sqlite(t.dir, "audit.db",
	    "SELECT username, result, "
	    "message FROM audit_entry WHERE subsystem = 'login' ORDER BY id");
	// Named by its e-mail address, the user is named in the entry.
	EXPECT_NE(audit.find("alice|0|peer=\"127.0.0.1:"), std::string::npos)
	    << audit;
	EXPECT_NE(audit.find("reason=\"consecutive failures exceeded\""),
	    std::string::npos)
	    << audit;
	EXPECT_NE(audit.find("reason=\"badpassword\""), std::string::npos)
	    << audit;
	EXPECT_NE(audit.find("reason=\"invalid login method used\""),
	    std::string::npos)
	    << audit;
}

// api/saml: a trusted front end asks for a session by e-mail address; a
// superuser's session may ask from anywhere.
TEST(Login, SingleSignOn)
{
	tenants t;
	ravlend_process server(t.conf);
	uint16_t port = server.console_port();
	ASSERT_NE(port, 0) << server.err();
	const std::string saml = "/api/saml?universe=acme";
	const std::string json = "Content-Type: application/json\r\n";

	http_response r = post(port, saml,
	    "{\"action\":\"login\",\"form\":{\"email\":\"alice@x.test\"}}",
	    json);
	ASSERT_EQ(r.status, 200) << r.body;
	json_doc ok(r.body);
	EXPECT_EQ(ok.at("status"), "\"ok\"");
	const std::string alice_token = unquote(ok.at("response.token"));
	EXPECT_TRUE(is_token(alice_token)) << r.body;
	EXPECT_EQ(r.header("Set-Cookie"), "");
	// The session is a real one.
	r = post(port, "/api/login?universe=acme", "token=" + alice_token);
	EXPECT_EQ(json_doc(r.body).at("username"), "\"alice\"");

	r = post(port, "/api/login?universe=acme",
	    login_body("root", t.root_password));
	const std::string root_token = unquote(json_doc(r.body).at("token"));

	auto error = [](const char *message, const char *code) {
		return std::string("{\"error\":{\"message\":\"") + message +
		    "\",\"code\":\"" + code + "\"}}\n";
	};
	const std::string untrusted = "127.0.0.2";
	struct {
		std::string path, body, from, answer;
	} cases[] = {
	    {saml, "", "", error("invalid request", "invalid_request")},
	    {"/api/saml?universe=nowhere", "{}", "",
	        error("universe not found", "invalid_request")},
	    {saml, "{\"action\":", "", error("invalid json", "invalid_json")},
	    {saml,
	        "{\"action\":\"login\",\"form\":{\"email\":\"alice@x.test\"}}",
	        untrusted, error("permission denied", "permission_denied")},
	    // Nor does a caller that is not the front end learn which
	    // universes exist.
	    {"/api/saml?universe=nowhere",
	        "{\"action\":\"login\",\"form\":{\"email\":\"alice@x.test\"}}",
	        untrusted, error("permission denied", "permission_denied")},
	    {saml,
	        "{\"token\":\"" + alice_token +
	            "\",\"action\":\"login\","
	            "\"form\":{\"email\":\"root@x.test\"}}",
	        untrusted, error("permission denied", "permission_denied")},
	    {saml, "{}", "", error("action is missing", "invalid_request")},
	    {saml, "{\"action\":\"logout\"}", "",
	        error("unknown action", "invalid_request")},
	    {saml, "{\"action\":\"login\"}", "",
	        error("missing form", "invalid_request")},
	    {saml, "{\"action\":\"login\",\"form\":{\"email\":null}}", "",
	        error("missing email", "invalid_request")},
	    {saml,
	        "{\"action\":\"login\",\"form\":{\"email\":\"carol@x.test\"}}",
	        "", error("no such user", "invalid_request")},
	};
	for (const auto &c : cases) {
		r = post(port, c.path, c.body, json, c.from);
		EXPECT_EQ(r.status, 400) << c.body;
		EXPECT_EQ(r.body, c.answer) << c.body;
	}
	// A superuser's session may ask from an untrusted address.
	r = post(port, saml,
	    "{\"token\":\"" + root_token +
	        "\",\"action\":"
	        "\"login\",\"form\":{\"email\":\"sam@x.test\"}}",
	    json, untrusted);
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_TRUE(is_token(unquote(json_doc(r.body).at("response.token"))));
	// GET is refused with the common envelope.
	http_client c(port);
	r = c.request("GET", saml);
	EXPECT_EQ(r.status, 405);
	EXPECT_EQ(r.body, malformed);
	EXPECT_EQ(server.stop().status, 0);
}

// The administration listener is stored at the first start and answers
// login again after a restart.
TEST(Login, AdministrationListenerAfterARestart)
{
	tenants t;
	for (int run = 0; run < 2; run++) {
		ravlend_process server(t.conf);
		uint16_t admin = server.admin_port();
		ASSERT_NE(admin, 0) << server.err();
		EXPECT_EQ(is_configured(admin), "1") << run;
		http_response r = post(admin, "/login?universe=acme",
		    login_body("root", t.root_password));
		EXPECT_EQ(r.status, 200) << run << r.body;
		EXPECT_EQ(json_doc(r.body).at("username"), "\"root\"") << run;
		EXPECT_EQ(server.stop().status, 0);
	}
	EXPECT_EQ(sqlite(t.dir, "db/config.db",
	              "SELECT count(*) FROM listener WHERE type = 'http/mox'"),
	    "1\n");
}
