// Accounts on the real ravlend: the socket console's protocol, and a
// superuser stored in the configuration database logging in with a
// password over the console, with every log line of the run kept free of
// passwords, hashes and tokens.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>

#include "../ravlend_process.h"
#include "tenancy/password.h"
#include "console_client.h"
#include "hex.h"

namespace {

using access_test::console;

struct server {
	scratch_dir dir;
	std::string db = dir.path + "/db/configuration.db";
	std::string socket_path = dir.path + "/run/ravlend.socket";
	std::string conf = dir.file("ravlend.conf",
	    "{" + storage_member(dir.path) + submission_member() + ", \"configuration\": \"" + db +
	        "\", \"varprefix\": \"" + dir.path +
	        "/run\", "
	        "\"console\": {\"bind\": {\"hostname\": \"127.0.0.1\", "
	        "\"service\": \"0\"}, \"timeout\": 2}, "
	        "\"log\": {\"stderr_levels\": [\"all\"]}}");

	ravlend_result
	run(const std::function<void()> &f)
	{
		return run_ravlend({"-f", "-c", conf}, "Domain socket open on",
		    SIGTERM, 60000, [&](int) { f(); });
	}

	std::string
	sqlite(const std::string &command)
	{
		return shell_output("sqlite3 '" + db + "' \"" + command + "\"");
	}
};

const char banner[] = ":: Ravlen Database (";

TEST(DaemonConsole, Protocol)
{
	server s;
	ravlend_result r = s.run([&] {
		{
			console c(s.socket_path);
			ASSERT_GE(c.fd, 0);
			ASSERT_TRUE(c.send("help\nbogus\nquit\n"));
			EXPECT_TRUE(c.closed());
			EXPECT_EQ(c.in.rfind(banner, 0), 0u) << c.in;
			EXPECT_NE(c.in.find("Command: user\nManage users.\n\n"),
			    std::string::npos)
			    << c.in;
			EXPECT_NE(c.in.find("Command: quit\nDisconnect.\n\n"),
			    std::string::npos);
			// Newest registration first: the users' command is
			// registered after the socket console's own.
			EXPECT_LT(c.in.find("Command: user\n"),
			    c.in.find("Command: quit\n"));
			size_t unknown = c.in.find(":: Unknown command.\n");
			EXPECT_NE(unknown, std::string::npos);
			EXPECT_EQ(
			    c.in.substr(c.in.size() - 12), ":: Goodbye.\n");
		}
		{
			// The last command's state wins: sync after quit keeps
			// the session; a carriage return is part of the word.
			console c(s.socket_path);
			ASSERT_TRUE(c.send("quit\nsync\n"));
			EXPECT_TRUE(c.read_until(":: Goodbye.\n:: OK\n"));
			ASSERT_TRUE(c.send("help\r\nuser\n"));
			EXPECT_TRUE(
			    c.read_until(":: Unknown command.\n:: Usage: user "
			                 "<list | login | logout>\n"))
			    << c.in;
			ASSERT_TRUE(c.send("user logout\nhang\n"));
			EXPECT_TRUE(c.read_until(":: Already logged out\n"
			                         ":: Hang is disabled.\n"))
			    << c.in;
			ASSERT_TRUE(c.send("quit\n"));
			EXPECT_TRUE(c.closed());
		}
		{
			// A half-close right after a command still gets its
			// answer.
			console c(s.socket_path);
			ASSERT_TRUE(c.send("help\n"));
			shutdown(c.fd, SHUT_WR);
			EXPECT_TRUE(c.closed());
			EXPECT_NE(
			    c.in.find("Command: help\n"), std::string::npos);
		}
		{
			// A line longer than the buffer can never complete.
			console c(s.socket_path);
			ASSERT_TRUE(c.send(std::string(5000, 'x')));
			EXPECT_TRUE(c.closed());
			EXPECT_NE(c.in.find(":: Line too long.\n"),
			    std::string::npos);
		}
		{
			// Silence ends the session (2 seconds in this
			// configuration; the timer wheel counts whole seconds).
			console c(s.socket_path);
			EXPECT_TRUE(c.read_until(banner));
			auto start = std::chrono::steady_clock::now();
			EXPECT_TRUE(c.closed(20000));
			EXPECT_GE(std::chrono::steady_clock::now() - start,
			    std::chrono::milliseconds(900));
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

using access_test::hex;

// The first superuser, stored as the configuration database holds it, logs
// in with a password; an older hash form is upgraded at that login.
TEST(DaemonConsole, PasswordLoginAndNoSecretInTheLog)
{
	server s;
	const char password[] = "Tr0ub4dor&3x";
	const char legacy_password[] = "0ldPassw0rd!";
	ravlend_result r = s.run([] {});
	ASSERT_EQ(r.status, 0) << r.err;

	rvl_auth_hash_t h;
	ASSERT_TRUE(rvl_auth_hash_set(&h, password));
	size_t n;
	const uint8_t *bytes = rvl_auth_hash_bytes(&h, &n);
	rvl_auth_salted_hash_t old;
	ASSERT_TRUE(
	    rvl_auth_salted_hash_make(&old, "legacy", legacy_password, "3f"));
	std::string old_hex =
	    hex(reinterpret_cast<uint8_t *>(&old), sizeof old);
	s.sqlite("INSERT INTO universe VALUES (1, 2, 1, 'acme', 0);"
	         "INSERT INTO users VALUES (1, 2, 1, 'root@x.test', 'root', "
	         "'password', X'" +
	    hex(bytes, n) +
	    "', NULL, 1, 1, 1, 'admin', 0);"
	    "INSERT INTO users VALUES (1, 2, 2, 'legacy@x.test', 'legacy', "
	    "'password', X'" +
	    old_hex + "', NULL, 1, 0, 1, 'member', 0);");

	r = s.run([&] {
		console c(s.socket_path);
		ASSERT_GE(c.fd, 0);
		ASSERT_TRUE(c.send("debug\n"));
		ASSERT_TRUE(c.read_until(":: Debug"));
		if (c.in.find(":: Debug OFF.") != std::string::npos) {
			// Debug was on already (the log block): keep it on.
			ASSERT_TRUE(c.send("debug\n"));
			ASSERT_TRUE(c.read_until(":: Debug ON."));
		}
		ASSERT_TRUE(
		    c.send(std::string("user login root wrong-password\n")));
		EXPECT_TRUE(
		    c.read_until(":: Invalid username and/or password\n"));
		ASSERT_TRUE(
		    c.send(std::string("user login root ") + password + "\n"));
		EXPECT_TRUE(c.read_until(":: OK root\n")) << c.in;
		ASSERT_TRUE(c.send("user login root x\n"));
		EXPECT_TRUE(c.read_until(":: Must logout first.\n"));
		ASSERT_TRUE(c.send("user logout\nuser login legacy " +
		    std::string(legacy_password) + "\n"));
		EXPECT_TRUE(c.read_until(":: OK legacy\n")) << c.in;
		ASSERT_TRUE(c.send("user list\n"));
		EXPECT_TRUE(
		    c.read_until("legacy@x.test\n      Password: yescrypt\n"))
		    << c.in;
		EXPECT_NE(c.in.find("* [1] root"), std::string::npos) << c.in;
		ASSERT_TRUE(c.send("quit\n"));
		EXPECT_TRUE(c.closed());
	});
	EXPECT_EQ(r.status, 0) << r.err;
	// The upgrade was stored.
	EXPECT_EQ(s.sqlite("SELECT substr(password, 1, 3) FROM users WHERE "
	                   "username = 'legacy';"),
	    "$y$\n");
	// The attempts were logged, the secrets never.
	EXPECT_NE(r.err.find("Processing command: user login root [omitted]"),
	    std::string::npos)
	    << r.err;
	for (const std::string &secret :
	    {std::string(password), std::string(legacy_password),
	        std::string("wrong-password"), hex(bytes, n),
	        std::string(reinterpret_cast<const char *>(bytes), n), old_hex})
		EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
}

} // namespace
