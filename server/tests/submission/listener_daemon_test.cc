// The submission listeners of the real ravlend: the "write" block's checks,
// the listeners its bind lists create (a raw "writer" listener among them,
// which listens but is served by nobody), and the default listeners made
// when no bind list is given.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"

namespace {

// A configuration with the console and administration listeners on free
// loopback ports and the test's own "write" block (its members).
std::string
listener_with_write(const std::string &write_members)
{
	return ", \"listener\": {\"http-console\": {\"threads\": 1, \"bind\": "
	       "[{\"hostname\": \"127.0.0.1\", \"service\": \"0\"}]}, "
	       "\"write\": {" +
	    write_members + "}}";
}

std::string
config_with_write(const scratch_dir &dir, const std::string &write_members)
{
	return base_config(dir, listener_with_write(write_members));
}

// The stored submission listeners: type, address, service, TLS and
// concurrency, one line each.
std::string
writer_listeners(const scratch_dir &dir)
{
	return shell_output("sqlite3 '" + dir.path +
	    "/db/config.db' "
	    "'SELECT type, address, service, ssl, concurrency FROM listener "
	    "WHERE type LIKE \"%writer\" ORDER BY type, service'");
}

std::string
bind_entry(const std::string &members)
{
	return "[{\"hostname\": \"127.0.0.1\", " + members + "}]";
}

} // namespace

// A missing or faulty "listener" or "write" block stops the server at
// start-up with status 1 and its message.
TEST(SubmissionListeners, WriteBlockIsChecked)
{
	const std::string port = "\"service\": \"0\"";
	const struct {
		std::string listener; // the configuration's "listener" member
		const char *message;
	} cases[] = {
	    {"", "Failed to find listener block."},
	    {", \"listener\": {\"http-console\": {\"threads\": 1}}",
	        "Failed to find native block."},
	    {listener_with_write("\"http_bind\": " + bind_entry(port)),
	        "No thread specification found in listener block."},
	    {listener_with_write("\"threads\": 0"),
	        "Listener thread count is insufficient."},
	    {listener_with_write(
	         "\"threads\": 1, \"http_bind\": [{\"service\": \"0\"}]"),
	        "Missing hostname specification."},
	    // Of the wrong type: named by the configuration check. A port
	    // may be a number.
	    {listener_with_write("\"threads\": 1, \"bind\": [{\"hostname\": "
	                         "7, \"service\": \"0\"}]"),
	        "\"listener\" \"write\" \"bind\" [0] \"hostname\" must be a "
	        "string."},
	    {listener_with_write(
	         "\"threads\": 1, \"https_bind\": " + bind_entry("\"x\": 1")),
	        "Missing port specification."},
	    {listener_with_write("\"threads\": 1, \"http_bind\": " +
	         bind_entry("\"service\": true")),
	        "\"listener\" \"write\" \"http_bind\" [0] \"service\" must be "
	        "a port number (0 to 65535), as a number or a text of its "
	        "digits."},
	    {listener_with_write("\"threads\": 1, \"http_bind\": " +
	         bind_entry(port + ", \"concurrency\": 0")),
	        "HTTPD concurrency must be > 0."},
	};
	for (const auto &c : cases) {
		scratch_dir dir;
		ravlend_result r =
		    run_ravlend({"-f", "-c", base_config(dir, c.listener)});
		EXPECT_EQ(r.status, 1) << c.listener << "\n" << r.err;
		size_t at = r.err.find(c.message);
		EXPECT_NE(at, std::string::npos) << c.listener << "\n"
		                                 << r.err;
		// Said once.
		if (at != std::string::npos) {
			EXPECT_EQ(r.err.find(c.message, at + 1),
			    std::string::npos)
			    << c.listener << "\n"
			    << r.err;
		}
	}
}

// Bind lists create exactly the listeners they name (no defaults beside
// them); the raw "writer" listener's socket listens, but no server accepts
// on it, while the "http/writer" one answers.
TEST(SubmissionListeners, RawWriterListensAndIsServedByNobody)
{
	scratch_dir dir;
	std::string conf = config_with_write(dir,
	    "\"threads\": 1, \"bind\": " + bind_entry("\"service\": \"0\"") +
	        ", \"http_bind\": " +
	        bind_entry("\"service\": \"0\", \"concurrency\": 5"));
	ravlend_process server(conf);
	uint16_t raw = server.listener_port("writer", 60000);
	uint16_t http = server.submission_port(60000);
	ASSERT_NE(raw, 0) << server.err();
	ASSERT_NE(http, 0) << server.err();

	// The submission listener answers (503 until the loader is done).
	int status = 0;
	for (int i = 0; i < 300 && status != 200; i++) {
		http_client served(http, "", 2000);
		status = served.request("OPTIONS", "/post").status;
		if (status != 200)
			usleep(100000);
	}
	EXPECT_EQ(status, 200);

	// The kernel completes the connection from the socket's backlog;
	// nobody ever reads the request or answers it.
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(raw);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(connect(fd, (struct sockaddr *)&sa, sizeof sa), 0);
	const char request[] = "OPTIONS /post HTTP/1.1\r\nHost: h\r\n\r\n";
	ASSERT_EQ(write(fd, request, sizeof request - 1),
	    (ssize_t)(sizeof request - 1));
	struct pollfd p = {fd, POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 3000), 0) << "the raw listener answered";
	close(fd);

	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("Creating writer writer listener from config "
	                     "file at [127.0.0.1]:0 (No SSL)."),
	    std::string::npos)
	    << r.err;
	// Stored as configured: the service "0" asks for a free port.
	EXPECT_EQ(writer_listeners(dir),
	    "http/writer|127.0.0.1|0|0|5\n"
	    "writer|127.0.0.1|0|0|0\n");
}

// Without bind lists the four default submission listeners are created
// and opened on their fixed ports: the raw "writer" on 6096, plain
// "http/writer" on 6097 and TLS ones on 6098 and 8443. The server runs in
// a network of its own, so those ports never meet another process's.
TEST(SubmissionListeners, DefaultListenersOnTheirFixedPorts)
{
	scratch_dir dir;
	ravlend_process server(config_with_write(dir, "\"threads\": 1"), {},
	    ravlend_network::private_namespace);
	bool up =
	    server.wait_for("Listener type http/mox took free port", 60000);
	ravlend_result r = server.stop();
	if (!up && r.status == ravlend_process::kNoPrivateNetwork)
		GTEST_SKIP() << "no user namespaces on this host";
	ASSERT_TRUE(up) << r.err;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(writer_listeners(dir),
	    "http/writer|0.0.0.0|6097|0|1024\n"
	    "http/writer|0.0.0.0|6098|1|1024\n"
	    "http/writer|0.0.0.0|8443|1|1024\n"
	    "writer|0.0.0.0|6096|0|1024\n");
	for (const char *port : {"6096", "6097", "6098", "8443"})
		EXPECT_NE(
		    r.err.find(std::string("TCP socket open on service '") +
		        port + "'"),
		    std::string::npos)
		    << port << "\n"
		    << r.err;
	EXPECT_EQ(r.err.find("Failed to start listener"), std::string::npos)
	    << r.err;
}

// A port another process holds is named with the listener, its address and
// port, on standard error in the foreground, and the server runs on
// without it. A port changed in the file after the first start is noted
// beside the one in effect (the configuration database's).
TEST(SubmissionListeners, TakenPortsAndChangedFilesAreNamed)
{
	int held = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(held, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t n = sizeof a;
	ASSERT_EQ(bind(held, (sockaddr *)&a, sizeof a), 0);
	ASSERT_EQ(listen(held, 1), 0);
	ASSERT_EQ(getsockname(held, (sockaddr *)&a, &n), 0);
	const std::string port = std::to_string(ntohs(a.sin_port));
	scratch_dir dir;
	auto config = [&](const std::string &console_port) {
		return base_config(dir,
		    ", \"listener\": {\"http-console\": {\"threads\": 1, "
		    "\"bind\": [{\"hostname\": \"127.0.0.1\", \"service\": \"" +
		        console_port +
		        "\"}]}, \"write\": {\"threads\": 1, \"http_bind\": " +
		        bind_entry("\"service\": \"0\"") + "}}" +
		        svclayer_member(dir));
	};
	// Every listener is named "Default": its lines name its type and what
	// it serves.
	{
		ravlend_process server(config(port));
		EXPECT_TRUE(server.wait_for(
		    "Failed to bind listener \"Default\" (http/console: REST API "
		    "and console) on 127.0.0.1 port " +
		    port + ": Address already in use\n"))
		    << server.err();
		uint16_t submissions = server.submission_port();
		EXPECT_NE(submissions, 0) << server.err();
		EXPECT_TRUE(server.wait_for("] TCP socket open on service '" +
		    std::to_string(submissions) +
		    "' (http/writer: submissions).\n"))
		    << server.err();
		EXPECT_TRUE(server.wait_for("' (http/mox: administration).\n"))
		    << server.err();
		EXPECT_EQ(server.stop().status, 0);
	}
	{
		ravlend_process server(config("0"));
		EXPECT_TRUE(server.wait_for(
		    "Listener \"Default\" (http/console: REST API and console): "
		    "the configuration file says 127.0.0.1 port 0, the "
		    "configuration database 127.0.0.1 port " +
		    port + ", which is in effect"))
		    << server.err();
		// The submission listener's file entry is what the database
		// holds: nothing to note.
		EXPECT_NE(server.submission_port(), 0) << server.err();
		EXPECT_EQ(server.err().find("submissions): the configuration"),
		    std::string::npos)
		    << server.err();
		// Nothing claims that the file's entries made listeners.
		EXPECT_EQ(server.err().find("from config file"), std::string::npos)
		    << server.err();
		EXPECT_EQ(server.stop().status, 0);
	}
	close(held);
}
