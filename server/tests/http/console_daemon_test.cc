// The console listener of the real ravlend: its units serve the whole route
// table, and its listeners come from the "listener" "http-console" block.
#include <gtest/gtest.h>

#include <string>

#include "../ravlend_process.h"
#include "http_client.h"

namespace {

const char malformed[] =
    "{\"error\":{\"code\":32768, \"message\":\"malformed request\"}}";
const char not_implemented[] =
    "{\"error\":{\"code\":65537, \"message\":\"not implemented\"}}";

std::string
listeners(const scratch_dir &dir)
{
	return shell_output("sqlite3 '" + dir.path + "/db/config.db' "
	    "'SELECT address, service, ssl, concurrency FROM listener "
	    "WHERE type = \"http/console\" ORDER BY id'");
}

std::string
console_block(const std::string &members)
{
	return ", \"listener\": {\"http-console\": {" + members + "}}";
}

// A configuration whose listener block is the test's own.
std::string
config_with(const scratch_dir &dir, const std::string &listener_block)
{
	return dir.file("ravlend.conf", "{" + storage_member(dir.path) +
	    ", \"configuration\": \"" + dir.path + "/db/config.db\""
	    ", \"varprefix\": \"" + dir.path + "/run\""
	    ", \"console\": {\"bind\": {\"hostname\": \"127.0.0.1\", "
	    "\"service\": \"0\"}}" + listener_block + "}");
}

} // namespace

// Handlers built elsewhere answer through the table; routes whose handler
// is still to come answer "not implemented", never the page; the
// configuration graph's routes are on the console listener too.
TEST(ConsoleListener, RoutesReachTheirHandlers)
{
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	uint16_t port = server.console_port();
	ASSERT_NE(port, 0) << server.err();

	struct {
		const char *method, *path;
		int status;
		const char *body;
	} cases[] = {
		// No universe exists yet: the limits handler refuses.
		{ "GET", "/api/limits", 400, malformed },
		// The security handler takes POST only.
		{ "GET", "/api/control/security", 405, malformed },
		{ "POST", "/api/control/security", 400, malformed },
		{ "GET", "/api/query", 405, malformed },
		{ "GET", "/api/bucket", 503, not_implemented },
		{ "GET", "/api/workflow/describe", 503, not_implemented },
		{ "GET", "/api/config", 503, not_implemented },
		{ "GET", "/api/is_configured", 503, not_implemented },
	};
	for (const auto &c : cases) {
		http_client client(port);
		ASSERT_TRUE(client.connected());
		http_response r = client.request(c.method, c.path);
		EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
		EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
		EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.path;
	}
	// The administration listener still answers beside it.
	uint16_t admin = server.admin_port();
	ASSERT_NE(admin, 0);
	http_client client(admin);
	EXPECT_EQ(client.request("GET", "/api/config").body, not_implemented);

	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(listeners(dir), "127.0.0.1|0|0|0\n");
}

// Bind entries become listeners last entry first; a numeric service is a
// port; "ssl" makes them TLS listeners.
TEST(ConsoleListener, BindEntriesAreCreatedLastFirst)
{
	scratch_dir dir;
	uint16_t a = free_loopback_port(), b = free_loopback_port();
	std::string conf = config_with(dir, console_block(
	    "\"threads\": 2, \"bind\": ["
	    "{\"hostname\": \"127.0.0.1\", \"service\": \"" + std::to_string(a) +
	    "\"}, {\"hostname\": \"127.0.0.1\", \"service\": " +
	    std::to_string(b) + ", \"concurrency\": 7}]"));
	ravlend_process server(conf);
	ASSERT_TRUE(server.wait_for("TCP socket open on service '" +
	    std::to_string(a) + "'")) << server.err();
	ASSERT_TRUE(server.wait_for("TCP socket open on service '" +
	    std::to_string(b) + "'")) << server.err();
	for (uint16_t port : { a, b }) {
		http_client client(port);
		EXPECT_EQ(client.request("GET", "/api/bucket").body, not_implemented);
	}
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(listeners(dir), "127.0.0.1|" + std::to_string(b) + "|0|7\n"
	    "127.0.0.1|" + std::to_string(a) + "|0|0\n");
	size_t first = r.err.find("Creating HTTP console listener 127.0.0.1:" +
	    std::to_string(b));
	ASSERT_NE(first, std::string::npos) << r.err;
	EXPECT_LT(first, r.err.find("Creating HTTP console listener 127.0.0.1:" +
	    std::to_string(a)));
}

// Faulty blocks end start-up with status 1 and a message; a configuration
// without a console block runs no console service and says nothing of it.
TEST(ConsoleListener, ConfigurationIsChecked)
{
	struct {
		std::string block;
		int status;
		const char *message;
	} cases[] = {
		{ console_block("\"bind\": []"), 1,
		    "No thread specification found in listener block." },
		{ console_block("\"threads\": \"2\""), 1,
		    "No thread specification found in listener block." },
		{ console_block("\"threads\": 0"), 1,
		    "Listener thread count is insufficient." },
		{ console_block("\"threads\": 1, \"bind\": [{\"service\": \"0\"}]"),
		    1, "Missing hostname specification." },
		{ console_block("\"threads\": 1, \"bind\": [{\"hostname\": "
		    "\"127.0.0.1\"}]"), 1, "Missing port specification." },
		{ console_block("\"threads\": 1, \"bind\": [{\"hostname\": "
		    "\"127.0.0.1\", \"service\": \"0\", \"concurrency\": 0}]"), 1,
		    "HTTPD concurrency must be > 0." },
		{ ", \"listener\": {}", 0, nullptr },
	};
	for (const auto &c : cases) {
		scratch_dir dir;
		std::string conf = config_with(dir, c.block);
		ravlend_result r = c.status != 0 ?
		    run_ravlend({"-f", "-c", conf}) :
		    run_ravlend({"-f", "-c", conf}, "Listener type http/mox took");
		EXPECT_EQ(r.status, c.status) << c.block << r.err;
		if (c.message != nullptr) {
			EXPECT_NE(r.err.find(c.message), std::string::npos)
			    << c.block << r.err;
		} else {
			EXPECT_EQ(r.err.find("HTTP console"), std::string::npos) << r.err;
			EXPECT_EQ(listeners(dir), "");
		}
	}
}
