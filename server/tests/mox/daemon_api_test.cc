// api/mox on the real program's administration listener: open while no
// superuser exists, closed to callers without a credential afterwards, and
// so again after a restart; what it stores is in the configuration
// database.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "permission_matrix.h"

namespace {

// Generous: password hashing is slow on purpose, and more so under the
// sanitizers on a busy machine.
http_response
mox(uint16_t port, const std::string &actions, const std::string &from = "")
{
	http_client c(port, "", 180000, from);
	return c.request("POST", "/api/mox", "{\"actions\":" + actions + "}");
}

const char kRefused[] =
    "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}";

TEST(DaemonMox, FirstSuperuserClosesTheAdministrationListener)
{
	scratch_dir dir;
	std::string conf = default_config(dir);
	const std::string secret = "70617373776f726431"; // "password1"
	{
		ravlend_process server(conf);
		uint16_t port = server.admin_port(120000);
		ASSERT_NE(port, 0) << server.err();
		// No superuser yet: only a trusted peer configures the server.
		const std::string universe = R"([{"action":"create",)"
		    R"("type":"configuration/universe","object":{"name":"acme"}}])";
		http_response a = mox(port, universe, "127.0.0.2");
		EXPECT_EQ(a.status, 403) << a.body;
		EXPECT_EQ(a.body, kRefused);
		a = mox(port, universe);
		EXPECT_EQ(a.status, 200) << a.body;
		EXPECT_NE(a.body.find("\"code\":0"), std::string::npos)
		    << a.body;
		a = mox(port,
		    R"([{"action":"create","type":"configuration/users",)"
		    R"("object":{"username":"root","email":"root@example.test",)"
		    R"("method":"password","password":")" +
		        secret +
		        R"(",)"
		        R"("universe":1,"superuser":1}}])");
		EXPECT_NE(a.body.find("\"code\":0"), std::string::npos)
		    << a.body;
		// Now a caller needs a credential, unless on loopback.
		a = mox(port,
		    R"([{"action":"get","type":"configuration/users"}])",
		    "127.0.0.2");
		EXPECT_EQ(a.status, 403);
		EXPECT_EQ(a.body, kRefused);
		a = mox(
		    port, R"([{"action":"get","type":"configuration/users"}])");
		EXPECT_EQ(a.status, 200);
		EXPECT_NE(
		    a.body.find("\"username\":\"root\""), std::string::npos)
		    << a.body;
		ravlend_result r = server.stop();
		ASSERT_EQ(r.status, 0) << r.err;
		// Never the password, in the log or in the database.
		EXPECT_EQ(r.err.find(secret), std::string::npos);
		EXPECT_EQ(r.err.find("password1"), std::string::npos);
	}
	EXPECT_EQ(shell_output("sqlite3 '" + dir.path +
	              "/db/config.db' 'SELECT "
	              "username, superuser, length(password) > 20 FROM users'"),
	    "root|1|1\n");

	// After a restart the stored superuser keeps the listener closed.
	ravlend_process server(conf);
	uint16_t port = server.admin_port(120000);
	ASSERT_NE(port, 0) << server.err();
	http_response a = mox(port,
	    R"([{"action":"schema",)"
	    R"("model":"configuration"}])",
	    "127.0.0.2");
	EXPECT_EQ(a.status, 403);
	EXPECT_EQ(a.body, kRefused);
	http_client c(port, "", 120000);
	a = c.request("POST", "/api/mox", "");
	EXPECT_EQ(a.status, 500);
	EXPECT_EQ(a.body,
	    "{\n  \"results\" : [\n    {\n      \"code\" : 2,"
	    "\n      \"string\" : \"empty request\"\n    }\n  ]\n}\n");
	EXPECT_EQ(server.stop().status, 0);
}

// The permission table on the real program: every user logs in on the
// administration listener and sends its session token from an address
// that the loopback rule does not cover.
TEST(DaemonMox, PermissionMatrixOnTheAdministrationListener)
{
	scratch_dir dir;
	ravlend_process server(default_config(
	    dir, ", \"audit\": {\"path\": \"" + dir.path + "/audit.db\"}"));
	uint16_t port = server.admin_port(120000);
	ASSERT_NE(port, 0) << server.err();
	const std::string pw = "70617373776f726431"; // "password1"
	auto user = [&](const char *name, int universe, int superuser,
	                const char *role) {
		return std::string("{\"action\":\"create\",\"type\":"
		                   "\"configuration/"
		                   "users\",\"object\":{\"username\":\"") +
		    name + "\",\"email\":\"" + name +
		    "@example.test\",\"method\":"
		    "\"password\",\"password\":\"" +
		    pw + "\",\"universe\":" + std::to_string(universe) +
		    ",\"superuser\":" + std::to_string(superuser) +
		    ",\"role\":\"" + role + "\"}}";
	};
	// The cast, in one request from loopback: ids count from 1.
	http_response r = mox(port,
	    "[{\"action\":\"create\",\"type\":"
	    "\"configuration/universe\",\"object\":{\"name\":\"acme\"}},"
	    "{\"action\":\"create\",\"type\":\"configuration/universe\","
	    "\"object\":{\"name\":\"other\"}}," +
	        user("root", 1, 1, "admin") + "," +
	        user("admin", 1, 0, "admin") + "," +
	        user("member", 1, 0, "member") + "," +
	        user("guest", 1, 0, "guest") + "," +
	        user("stranger", 2, 0, "admin") +
	        ","
	        "{\"action\":\"create\",\"type\":\"configuration/project\","
	        "\"object\":{\"universe\":1,\"name\":\"app\",\"owner\":3}},"
	        "{\"action\":\"create\",\"type\":\"configuration/smtp\","
	        "\"object\":{\"id\":0,\"mail_from\":\"ravlen@example.test\","
	        "\"server\":\"smtp://"
	        "127.0.0.1:1\",\"password\":\"mailsecret\"}}]");
	ASSERT_EQ(r.status, 200);
	ASSERT_EQ(r.body.find("\"code\":1"), std::string::npos) << r.body;
	ASSERT_EQ(r.body.find("\"code\":2"), std::string::npos) << r.body;
	const std::map<std::string, int64_t> ids = {{"acme", 1}, {"other", 2},
	    {"root", 1}, {"admin", 2}, {"member", 3}, {"guest", 4},
	    {"stranger", 5}};

	std::map<std::string, std::string> token;
	for (const char *kind :
	    {"root", "admin", "member", "guest", "stranger"}) {
		http_client c(port, "", 120000, "127.0.0.2");
		std::string universe =
		    strcmp(kind, "stranger") == 0 ? "other" : "acme";
		http_response l =
		    c.request("POST", "/login?universe=" + universe,
		        std::string("username=") + kind + "&password=password1",
		        "Content-Type: application/x-www-form-urlencoded\r\n");
		if (l.status == 404 || l.status == 503)
			GTEST_SKIP()
			    << "no login on the administration listener yet";
		json_object *j = json_tokener_parse(l.body.c_str());
		json_object *t = nullptr;
		ASSERT_TRUE(
		    j != nullptr && json_object_object_get_ex(j, "token", &t))
		    << kind << ": " << l.status << " " << l.body;
		token[kind] = json_object_get_string(t);
		json_object_put(j);
	}

	for (const mox_test::matrix_row &row : mox_test::kMatrix) {
		SCOPED_TRACE(std::string(row.kind) + " " + row.action);
		std::string action = mox_test::matrix_action(row.action, ids);
		bool none = strcmp(row.kind, "none") == 0;
		http_client c(port, "", 120000, none ? "" : "127.0.0.2");
		mox_test::outcome o = mox_test::first_result(c.request("POST",
		    "/api/mox", "{\"actions\":[" + action + "]}",
		    none ? "" : "X-Ravlen-Token: " + token[row.kind] + "\r\n"));
		EXPECT_EQ(o.code, row.code) << o.text;
		EXPECT_EQ(o.text, row.text);
		if (row.count >= 0)
			EXPECT_EQ(o.count, row.count) << o.result;
	}
	ravlend_result end = server.stop();
	EXPECT_EQ(end.status, 0);
	for (const auto &[kind, t] : token)
		EXPECT_EQ(end.err.find(t), std::string::npos) << kind;
	EXPECT_EQ(end.err.find("mailsecret"), std::string::npos);
	// Every change attempt is in the audit trail, refusals with reasons.
	std::string audit = shell_output("sqlite3 '" + dir.path +
	    "/audit.db' \"SELECT count(*) FROM audit_entry WHERE subsystem = "
	    "'configuration' AND message LIKE "
	    "'%reason=\\\"permission denied\\\"%'\"");
	EXPECT_NE(audit, "0\n") << audit;
}

} // namespace
