// The real ravlend's event descriptors stay as many as it held once it
// served: rounds of a login, api/session, an api/mox get and change, a
// logout and submissions (whose objects retention deletes) open none that
// stays, whichever of its units reclaims memory first.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "submission_env.h"

namespace event_descriptor_test {

using submission_test::kTokenPost;
using submission_test::server;

// The eventfd descriptors the process holds now.
unsigned
eventfds(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return 0;
	unsigned n = 0;
	while (struct dirent *e = readdir(d)) {
		char target[PATH_MAX];
		ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target,
		    sizeof target - 1);
		if (len <= 0)
			continue;
		target[len] = '\0';
		if (std::string(target) == "anon_inode:[eventfd]")
			n++;
	}
	closedir(d);
	return n;
}

TEST(EventDescriptors, RoundsOfLoginsAndSubmissionsOpenNoneThatStays)
{
	server s;
	s.password("descriptor-password");
	// Reports go a second after they came, so that deletions run too.
	s.rows +=
	    "INSERT INTO project_retention VALUES (1, 2, 1, "
	    "'[{\"criteria\":[{\"type\":\"object-age\",\"op\":\"at-least\","
	    "\"time\":\"1\"}],\"actions\":[{\"type\":\"delete-all\","
	    "\"subsets\":[\"physical\"]}]}]');";
	ravlend_result r = s.run([&] {
		pid_t pid = s.process->pid();
		const unsigned serving = eventfds(pid);
		ASSERT_GT(serving, 0u);
		for (int round = 0; round < 5; round++) {
			SCOPED_TRACE("round " + std::to_string(round));
			std::string session = s.login("descriptor-password");
			ASSERT_FALSE(session.empty());
			const std::string h = "X-Ravlen-Token: " + session + "\r\n";
			auto console = [&](const char *method, const char *path,
			                   const std::string &body) {
				http_client c(s.console_port, "", 60000);
				return c.request(method, path, body, h);
			};
			EXPECT_EQ(console("GET", "/api/session", "").status, 200);
			http_response m = console("POST", "/api/mox",
			    R"({"actions":[{"action":"get","type":"configuration/project"}]})");
			EXPECT_EQ(m.status, 200) << m.body;
			m = console("POST", "/api/mox",
			    R"({"actions":[{"action":"modify","type":"configuration/users",)"
			    R"("key":{"username":"root","universe":1},)"
			    R"("fields":{"email":"root+)" +
			        std::to_string(round) + R"(@x.test"}}]})");
			EXPECT_EQ(m.status, 200) << m.body;
			EXPECT_EQ(m.body.find("\"code\":1"), std::string::npos)
			    << m.body;
			EXPECT_EQ(console("POST", "/api/logout", "").status, 200);
			http_client p(s.port, "", 60000);
			for (int i = 0; i < 20; i++)
				EXPECT_EQ(p.request("POST",
				               "/post?format=json&token=" +
				                   kTokenPost,
				               submission_test::crash_report(
				                   "round-" + std::to_string(round)))
				              .status,
				    200);
			sleep(1);
		}
		EXPECT_EQ(eventfds(pid), serving);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace event_descriptor_test
