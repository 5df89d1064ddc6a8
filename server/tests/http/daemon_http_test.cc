// The real ravlend answers HTTP/1.1 on its default administration listener,
// plain and, with a "console" "ssl" section, over TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "../ravlend_process.h"
#include "http_client.h"
#include "missing_tool.h"
#include "tls_fixture.h"

namespace {

// The ssl text is spliced in raw right after the closing brace of "bind", so it has to be empty or
// begin with a comma, as in ', "ssl": {...}'. The file name is fixed, so a second call with the
// same dir writes to the same ravlend.conf.
std::string
config(const scratch_dir &dir, uint16_t port, const std::string &ssl)
{
	return dir.file("ravlend.conf",
	    "{" + storage_member(dir.path) + submission_member() +
	        ", \"configuration\": \"" + dir.path +
	        "/db/config.db\", \"varprefix\": \"" + dir.path +
	        "/run\", "
	        "\"httpd\": {\"log_http_connection_errors\": true}, "
	        "\"console\": {\"bind\": {\"hostname\": \"127.0.0.1\", "
	        "\"service\": \"" +
	        std::to_string(port) + "\"}" + ssl + "}}");
}

// Runs the whole conversation over one connection, so the order of requests matters: the one
// asking for "Connection: close" must come last. An empty ca means plain HTTP; the TLS tests pass
// the fixture's CA file. A failed ASSERT here only returns from this function, and the calling
// test carries on with its own checks.
void
exercise(uint16_t port, const std::string &ca)
{
	http_client c(port, ca);
	ASSERT_TRUE(c.connected());
	http_response r = c.request("GET", "/");
	EXPECT_EQ(r.status, 200);
	// rfind with position 0 can match only at the start of the body, so this is a prefix test: 0
	// if the page begins with the doctype, npos otherwise.
	EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u) << r.body;
	EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
	// Keep-alive, pipelining and the refusal of other methods.
	ASSERT_TRUE(c.send("GET /robots.txt HTTP/1.1\r\n\r\n"
	                   "DELETE /index.html HTTP/1.1\r\n\r\n"));
	// Both requests went out in one send, so the answers have to be read in the same order:
	// robots.txt first, then the refused DELETE. That refusal must leave the connection open for
	// the next request.
	ASSERT_TRUE(c.read_response(&r));
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "User-agent: *\nDisallow: /\n");
	ASSERT_TRUE(c.read_response(&r));
	EXPECT_EQ(r.status, 405);
	EXPECT_EQ(r.body,
	    "{\"error\":{\"code\":32768, \"message\":\"malformed request\"}}");
	r = c.request("GET", "/api/config", "", "Connection: close\r\n");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.header("Connection"), "close");
	EXPECT_TRUE(c.wait_closed());
}

} // namespace

TEST(DaemonHttp, DefaultAdministrationListenerAnswers)
{
	scratch_dir dir;
	uint16_t port = free_loopback_port();
	std::string conf = config(dir, port, "");
	ravlend_result r = run_ravlend({"-f", "-c", conf},
	    "TCP socket open on service '" + std::to_string(port) + "'",
	    SIGTERM, 30000, [&](int) { exercise(port, ""); });
	EXPECT_EQ(r.status, 0) << r.err;
	// On this first start the http/mox type has no listener of its own yet, which is why the
	// default one gets created. The restart test expects the same message to be absent.
	EXPECT_NE(r.err.find("Listener type http/mox has no active listeners"),
	    std::string::npos)
	    << r.err;
}

TEST(DaemonHttp, DefaultAdministrationListenerOverTls)
{
	const tls_fixture *f = tls_fixture_get();
	// The fixture is null when no certificate could be made, so this check stands before the first
	// use of f.
	if (f == nullptr)
		RVL_MISSING_TOOL("openssl (to make a certificate)");
	scratch_dir dir;
	uint16_t port = free_loopback_port();
	std::string conf = config(dir, port,
	    ", \"ssl\": {\"key\": \"" + f->encrypted_key_file +
	        "\", \"password\": \"secret\", "
	        "\"certificate\": \"" +
	        f->cert_file + "\", \"method\": \"TLS\"}");
	ravlend_result r = run_ravlend({"-f", "-c", conf},
	    "TCP socket open on service '" + std::to_string(port) + "'",
	    SIGTERM, 30000, [&](int) {
		    exercise(port, f->ca_cert_file);
		    // A plain client gets no answer from a TLS port.
		    http_client plain(port, "", 3000);
		    // A status of -1 stands for no HTTP response at all, as opposed to an error status
		    // sent by the server.
		    EXPECT_EQ(plain.request("GET", "/").status, -1);
	    });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("SSL: using TLS method"), std::string::npos)
	    << r.err;
	EXPECT_EQ(r.err.find("secret"), std::string::npos); // never logged
}

TEST(DaemonHttp, BusyDefaultPortIsReportedAndTheServerGoesOn)
{
	scratch_dir dir;
	uint16_t port = free_loopback_port();
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// The port must be taken before ravlend starts, and fd stays open until run_ravlend has
	// returned; closing it earlier would let the server's bind succeed.
	ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	ASSERT_EQ(listen(fd, 1), 0);
	std::string conf = config(dir, port, "");
	// The text handed over is the bind failure instead of the usual "TCP socket open", and the
	// exit status must still be 0.
	ravlend_result r = run_ravlend({"-f", "-c", conf},
	    "Failed to start listener (http/mox: administration): bind "
	    "failure");
	close(fd);
	EXPECT_EQ(r.status, 0) << r.err;
}

// The default listener is stored at the first start; later starts load it
// from the configuration database, whatever the "console" block says now,
// and it keeps accepting.
TEST(DaemonHttp, StoredListenerIsLoadedAgainAtRestart)
{
	scratch_dir dir;
	uint16_t port = free_loopback_port();
	std::string conf = config(dir, port, "");
	const std::string open =
	    "TCP socket open on service '" + std::to_string(port) + "'";
	// This run only fills the configuration database, so it needs no client callback.
	ravlend_result r = run_ravlend({"-f", "-c", conf}, open);
	ASSERT_EQ(r.status, 0) << r.err;
	std::string db = dir.path + "/db/config.db";
	// Beside it, the submission listener of the file and the default
	// socket console.
	EXPECT_EQ(shell_output("sqlite3 '" + db +
	              "' 'SELECT groupname, type, "
	              "address, service, ssl, undeletable FROM listener'"),
	    "Default|http/writer|127.0.0.1|0|0|0\n"
	    "Default|console/socket|" +
	        dir.path +
	        "/run/ravlend.socket||0|0\n"
	        "Default|http/mox|127.0.0.1|" +
	        std::to_string(port) + "|0|1\n");

	// The returned path is dropped because conf already holds it. The string open still names the
	// first port, so the second run must come up on the stored one.
	config(dir, free_loopback_port(), ""); // another port: not used now
	r = run_ravlend({"-f", "-c", conf}, open, SIGTERM, 30000,
	    [&](int) { exercise(port, ""); });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("has no active listeners"), std::string::npos)
	    << r.err;
	// Still three rows: the restart neither duplicated the default listener nor added one for the
	// new port.
	EXPECT_EQ(shell_output(
	              "sqlite3 '" + db + "' 'SELECT count(*) FROM listener'"),
	    "3\n");
}

// The key files of the "console" "ssl" section are read once into the TLS
// object; later starts serve TLS from the database without them.
TEST(DaemonHttp, TlsIdentityIsStoredAndServedWithoutTheKeyFiles)
{
	const tls_fixture *f = tls_fixture_get();
	if (f == nullptr)
		RVL_MISSING_TOOL("openssl (to make a certificate)");
	scratch_dir dir;
	uint16_t port = free_loopback_port();
	// The tests share the fixture, so its key and certificate are copied into the scratch
	// directory, where they can be deleted without harm to the others.
	std::string key = dir.file("server.key", f->encrypted_key, 0600);
	std::string cert = dir.file("server.crt", f->cert);
	std::string conf = config(dir, port,
	    ", \"ssl\": {\"key\": \"" + key +
	        "\", \"password\": \"secret\", \"certificate\": \"" + cert +
	        "\"}");
	ravlend_result r = run_ravlend({"-f", "-c", conf},
	    "TCP socket open on service '" + std::to_string(port) + "'");
	ASSERT_EQ(r.status, 0) << r.err;
	std::string db = dir.path + "/db/config.db";
	// Comparing lengths with 0 shows that both columns are filled without printing the key; each
	// comparison yields 1.
	EXPECT_EQ(shell_output("sqlite3 '" + db +
	              "' 'SELECT name, method, "
	              "length(key) > 0, length(cert) > 0 FROM ssl'"),
	    "Default|2|1|1\n");
	// Deleted only after the first run has ended, so the second has nothing but the database to
	// take the identity from.
	unlink(key.c_str());
	unlink(cert.c_str());
	r = run_ravlend({"-f", "-c", conf},
	    "TCP socket open on service '" + std::to_string(port) + "'",
	    SIGTERM, 30000, [&](int) { exercise(port, f->ca_cert_file); });
	EXPECT_EQ(r.status, 0) << r.err;
	// The unchanged config still names both deleted files, yet no failed read may be logged.
	EXPECT_EQ(r.err.find("Unable to read"), std::string::npos) << r.err;
}
