// api/mox on the real program's administration listener: open while no
// superuser exists, closed to callers without a credential afterwards, and
// so again after a restart; what it stores is in the configuration
// database.
#include <gtest/gtest.h>

#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"

namespace {

http_response
mox(uint16_t port, const std::string &actions, const std::string &from = "")
{
	http_client c(port, "", 20000, from);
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
		uint16_t port = server.admin_port();
		ASSERT_NE(port, 0) << server.err();
		// No superuser yet: anyone may configure, from anywhere.
		http_response a = mox(port, R"([{"action":"create",)"
		    R"("type":"configuration/universe","object":{"name":"acme"}}])",
		    "127.0.0.2");
		EXPECT_EQ(a.status, 200) << a.body;
		EXPECT_NE(a.body.find("\"code\":0"), std::string::npos) << a.body;
		a = mox(port, R"([{"action":"create","type":"configuration/users",)"
		    R"("object":{"username":"root","email":"root@example.test",)"
		    R"("method":"password","password":")" + secret + R"(",)"
		    R"("universe":1,"superuser":1}}])", "127.0.0.2");
		EXPECT_NE(a.body.find("\"code\":0"), std::string::npos) << a.body;
		// Now a caller needs a credential, unless on loopback.
		a = mox(port, R"([{"action":"get","type":"configuration/users"}])",
		    "127.0.0.2");
		EXPECT_EQ(a.status, 403);
		EXPECT_EQ(a.body, kRefused);
		a = mox(port, R"([{"action":"get","type":"configuration/users"}])");
		EXPECT_EQ(a.status, 200);
		EXPECT_NE(a.body.find("\"username\":\"root\""), std::string::npos)
		    << a.body;
		ravlend_result r = server.stop();
		ASSERT_EQ(r.status, 0) << r.err;
		// Never the password, in the log or in the database.
		EXPECT_EQ(r.err.find(secret), std::string::npos);
		EXPECT_EQ(r.err.find("password1"), std::string::npos);
	}
	EXPECT_EQ(shell_output("sqlite3 '" + dir.path + "/db/config.db' 'SELECT "
	    "username, superuser, length(password) > 20 FROM users'"),
	    "root|1|1\n");

	// After a restart the stored superuser keeps the listener closed.
	ravlend_process server(conf);
	uint16_t port = server.admin_port();
	ASSERT_NE(port, 0) << server.err();
	http_response a = mox(port, R"([{"action":"schema",)"
	    R"("model":"configuration"}])", "127.0.0.2");
	EXPECT_EQ(a.status, 403);
	EXPECT_EQ(a.body, kRefused);
	http_client c(port, "", 20000);
	a = c.request("POST", "/api/mox", "");
	EXPECT_EQ(a.status, 500);
	EXPECT_EQ(a.body, "{\n  \"results\" : [\n    {\n      \"code\" : 2,"
	    "\n      \"string\" : \"empty request\"\n    }\n  ]\n}\n");
	EXPECT_EQ(server.stop().status, 0);
}

} // namespace
