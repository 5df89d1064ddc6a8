// api/mox on the real program's administration listener: open while no
// superuser exists, closed to callers without a credential afterwards, and
// so again after a restart; what it stores is in the configuration
// database.
#include <gtest/gtest.h>

#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"

namespace {

struct server {
	scratch_dir dir;
	uint16_t port = free_loopback_port();
	std::string db = dir.path + "/db/configuration.db";
	std::string conf = dir.file("ravlend.conf", "{" +
	    storage_member(dir.path) + ", \"configuration\": \"" + db +
	    "\", \"varprefix\": \"" + dir.path + "/run\", " +
	    administration_listener_member(port) + ", \"log\": "
	    "{\"stderr_levels\": [\"all\"]}}");

	// Runs ravlend until f, called once the listener accepts, returns.
	ravlend_result run(const std::function<void()> &f)
	{
		return run_ravlend({ "-f", "-c", conf },
		    kAdministrationListenerOpen, SIGTERM, 60000,
		    [&](int) { f(); });
	}

	http_response mox(const std::string &actions,
	    const std::string &from = "")
	{
		http_client c(port, "", 20000, from);
		return c.request("POST", "/api/mox", "{\"actions\":" + actions +
		    "}");
	}
};

const char kRefused[] =
    "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}";

TEST(DaemonMox, FirstSuperuserClosesTheAdministrationListener)
{
	server s;
	const std::string secret = "70617373776f726431"; // "password1"
	ravlend_result r = s.run([&] {
		// No superuser yet: anyone may configure, from anywhere.
		http_response a = s.mox(R"([{"action":"create",)"
		    R"("type":"configuration/universe","object":{"name":"acme"}}])",
		    "127.0.0.2");
		EXPECT_EQ(a.status, 200) << a.body;
		EXPECT_NE(a.body.find("\"code\":0"), std::string::npos) << a.body;
		a = s.mox(R"([{"action":"create","type":"configuration/users",)"
		    R"("object":{"username":"root","email":"root@example.test",)"
		    R"("method":"password","password":")" + secret + R"(",)"
		    R"("universe":1,"superuser":1}}])", "127.0.0.2");
		EXPECT_NE(a.body.find("\"code\":0"), std::string::npos) << a.body;
		// Now a caller needs a credential, unless on loopback.
		a = s.mox(R"([{"action":"get","type":"configuration/users"}])",
		    "127.0.0.2");
		EXPECT_EQ(a.status, 403);
		EXPECT_EQ(a.body, kRefused);
		a = s.mox(R"([{"action":"get","type":"configuration/users"}])");
		EXPECT_EQ(a.status, 200);
		EXPECT_NE(a.body.find("\"username\":\"root\""), std::string::npos)
		    << a.body;
	});
	ASSERT_EQ(r.status, 0) << r.err;
	// Stored, with a hash and never the password, which no log line shows.
	EXPECT_EQ(shell_output("sqlite3 '" + s.db + "' 'SELECT username, "
	    "superuser, length(password) > 20 FROM users'"), "root|1|1\n");
	EXPECT_EQ(r.err.find(secret), std::string::npos);
	EXPECT_EQ(r.err.find("password1"), std::string::npos);

	r = s.run([&] {
		http_response a = s.mox(R"([{"action":"schema",)"
		    R"("model":"configuration"}])", "127.0.0.2");
		EXPECT_EQ(a.status, 403);
		EXPECT_EQ(a.body, kRefused);
		http_client c(s.port, "", 20000);
		a = c.request("POST", "/api/mox", "");
		EXPECT_EQ(a.status, 500);
		EXPECT_EQ(a.body, "{\n  \"results\" : [\n    {\n      \"code\" : 2,"
		    "\n      \"string\" : \"empty request\"\n    }\n  ]\n}\n");
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
