// A deleted user's uid, a deleted project's pid, goes to the next one
// created. What the server kept for the old owner under that id, outside
// its configuration row, must not pass to the new one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "../ravlend_process.h"
#include "daemon_http.h"
#include "hex.h"

namespace reused_id_test {
namespace {

using namespace access_test;

const char kPassword[] = "Reused-Passw0rd";
const char kDenied[] =
    "{\"error\":{\"code\":6, \"message\":\"access denied\"}}";

std::string
user_object(const std::string &name, int universe, const char *role,
    bool superuser = false)
{
	return user_action(name, universe, role, kPassword, superuser);
}

bool
names_last_project(const std::string &doc, const std::string &pid)
{
	return std::regex_search(
	    doc, std::regex("\"last_project_pid\": ?" + pid + "[^0-9]"));
}

size_t
occurrences(const std::string &text, const std::string &part)
{
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos;
	     at = text.find(part, at + part.size()))
		n++;
	return n;
}

struct reuse_server {
	scratch_dir dir;
	std::string conf = default_config(dir);
	ravlend_process server{conf};
	uint16_t web = 0, admin = 0;
	std::string root; // the superuser's session header

	// alpha: root (superuser, uid 1), mia (member); beta: bo (admin).
	void
	start()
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
		        user_object("bo", 2, "admin") + "]",
		    "", "");
		for (const auto &[code, text] : mox_outcomes(r))
			ASSERT_EQ(code, 0) << text << " " << r.body;
		root = "X-Ravlen-Token: " +
		    login(web, "alpha", "root", kPassword, "127.0.0.2") + "\r\n";
	}

	// The actions' reply as root, every action expected to succeed.
	http_response
	act(const std::string &actions)
	{
		http_response r = mox(web, "[" + actions + "]", root);
		auto outcomes = mox_outcomes(r);
		EXPECT_FALSE(outcomes.empty()) << r.body;
		for (const auto &[code, text] : outcomes)
			EXPECT_EQ(code, 0) << text << ": " << actions;
		return r;
	}

	std::string
	new_user(const std::string &name)
	{
		return mox_result(act(user_object(name, 1, "member")), 0, "uid");
	}

	void
	delete_user(const std::string &name)
	{
		act(R"({"action":"delete","type":"configuration/users","key":)"
		    R"({"username":")" +
		    name + R"(","universe":1}})");
	}

	std::string
	new_project(const std::string &name, int universe, int owner)
	{
		return mox_result(
		    act(R"({"action":"create","type":"configuration/project","object":{"name":")" +
		        name + R"(","universe":)" + std::to_string(universe) +
		        R"(,"owner":)" + std::to_string(owner) + "}}"),
		    0, "pid");
	}

	void
	delete_project(int universe, const std::string &name)
	{
		act(R"({"action":"delete","type":"configuration/project",)"
		    R"("key":{"universe":)" +
		    std::to_string(universe) + R"(,"name":")" + name +
		    R"("},"cascade":true})");
	}

	// The bootstrap document a session is given again.
	std::string
	bootstrap(const std::string &universe, const std::string &session)
	{
		return request(web, "POST", "/api/login?universe=" + universe,
		    "token=" + session, kForm)
		    .body;
	}
};

// Owner kinds x what is kept under their ids: each row gives the old
// owner some state, deletes it, creates the next owner of its kind (which
// gets the same id) and checks that the new owner finds none of it.
TEST(DaemonReusedId, NothingKeptUnderAnIdPassesToItsNextOwner)
{
	reuse_server s;
	ASSERT_NO_FATAL_FAILURE(s.start());
	int address = 10;
	auto from = [&address] {
		return "127.0.0." + std::to_string(address++);
	};

	struct row {
		const char *owner, *state;
		// Gives the old owner (user "di" of alpha, or project "old"
		// of alpha, which mia queries) the state; what it returns is
		// kept for check.
		std::function<std::string(const std::string &id)> give;
		// Whether the new owner (user "dee", or project "other" of
		// beta) with the same id finds none of it.
		std::function<void(const std::string &kept,
		    const std::string &id)>
		    check;
	};
	auto fail_login = [&](const std::string &name) {
		EXPECT_EQ(request(s.web, "POST", "/api/login?universe=alpha",
		              "username=" + name + "&password=x", kForm, from())
		              .body,
		    kDenied);
	};
	auto slowed = [](const std::string &count, const std::string &uid) {
		return "Logins slowed: " + count +
		    " failed in a row for user uid " + uid + ";";
	};
	auto logged = [&](const std::string &text, size_t times) {
		for (int i = 0;
		     i < 300 && occurrences(s.server.err(), text) < times; i++)
			usleep(100000);
		return occurrences(s.server.err(), text);
	};
	const std::vector<row> rows = {
	    {"user", "a session she opened",
	        [&](const std::string &) {
		        std::string session =
		            login(s.web, "alpha", "di", kPassword, from());
		        EXPECT_EQ(session.size(), 32u);
		        return session;
	        },
	        [&](const std::string &session, const std::string &) {
		        http_response r = request(s.web, "GET", "/api/session",
		            "", "X-Ravlen-Token: " + session + "\r\n");
		        EXPECT_NE(r.status, 200) << r.body;
		        EXPECT_EQ(r.body.find("dee"), std::string::npos)
		            << r.body;
		        EXPECT_EQ(s.bootstrap("alpha", session), kDenied);
	        }},
	    {"user", "the failed logins counted against her",
	        [&](const std::string &uid) {
		        // Three in a row slow her logins, from whatever address.
		        for (int i = 0; i < 3; i++)
			        fail_login("di");
		        EXPECT_EQ(logged(slowed("3", uid), 1), 1u)
		            << s.server.err();
		        return std::string();
	        },
	        [&](const std::string &, const std::string &uid) {
		        // The next user starts from no failure: her own third
		        // in a row is the first that slows her. An inherited
		        // count would have gone on from the old one's instead.
		        for (int i = 0; i < 3; i++)
			        fail_login("dee");
		        EXPECT_EQ(logged(slowed("3", uid), 2), 2u)
		            << s.server.err();
		        EXPECT_EQ(occurrences(s.server.err(), slowed("4", uid)),
		            0u)
		            << s.server.err();
	        }},
	    {"project", "the last project a user queried",
	        [&](const std::string &pid) {
		        std::string mia =
		            login(s.web, "alpha", "mia", kPassword, from());
		        http_response r = request(s.web, "POST",
		            "/api/query?universe=alpha&project=old", "{}",
		            "X-Ravlen-Token: " + mia + "\r\n");
		        EXPECT_EQ(r.status, 200) << r.body;
		        std::string doc = s.bootstrap("alpha", mia);
		        EXPECT_TRUE(names_last_project(doc, pid)) << doc;
		        return mia;
	        },
	        [&](const std::string &mia, const std::string &pid) {
		        std::string doc = s.bootstrap("alpha", mia);
		        EXPECT_NE(doc.find("mia"), std::string::npos) << doc;
		        EXPECT_FALSE(names_last_project(doc, pid)) << doc;
	        }},
	};

	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.owner) + ": " + r.state);
		if (std::string(r.owner) == "user") {
			std::string uid = s.new_user("di");
			ASSERT_FALSE(uid.empty());
			std::string kept = r.give(uid);
			s.delete_user("di");
			ASSERT_EQ(s.new_user("dee"), uid);
			r.check(kept, uid);
			s.delete_user("dee");
		} else {
			std::string pid = s.new_project("old", 1, 1);
			ASSERT_FALSE(pid.empty());
			std::string kept = r.give(pid);
			s.delete_project(1, "old");
			ASSERT_EQ(s.new_project("other", 2, 3), pid);
			r.check(kept, pid);
			s.delete_project(2, "other");
		}
	}
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0);
}

} // namespace
} // namespace reused_id_test
