// The "security" block: the privilege drop, run in forked children (the
// tests run as root), and its configuration errors.
#include <grp.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "access/security.h"
#include "tenancy/user.h"

namespace {

json_object *
config(const std::string &text)
{
	json_object *j = json_tokener_parse(text.c_str());
	EXPECT_NE(j, nullptr) << text;
	return j;
}

// Runs f in a child; its exit status.
int
in_child(int (*f)(void))
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(f());
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Security, PrivilegeDropInAForkedChild)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	EXPECT_EQ(in_child([]() -> int {
		struct passwd *pw = getpwnam("nobody");
		struct group *gr = getgrnam("nogroup");
		if (pw == nullptr || gr == nullptr)
			return 0; // no such accounts here: nothing to check
		uid_t uid = pw->pw_uid;
		gid_t gid = gr->gr_gid;
		rvl_security_subsystem_init(config("{\"security\":{\"uid\":"
		                                   "\"nobody\",\"gid\":" +
		    std::to_string(gid) + ",\"max_auth_tries\":3}}"));
		if (rvl_security_get_max_auth_tries() != 3 ||
		    rvl_user_max_auth_tries != 3)
			return 2;
		if (!rvl_security_privilege_drop())
			return 3;
		gid_t groups[4];
		int n = getgroups(4, groups);
		if (getuid() != uid || geteuid() != uid || getgid() != gid ||
		    n != 1 || groups[0] != gid)
			return 4;
		if (setuid(0) == 0)
			return 5; // the drop must be for good
		// Already the target user: the group list still has to be
		// set, which now fails.
		if (rvl_security_privilege_drop())
			return 6;
		return 0;
	}),
	    0);
}

TEST(Security, NothingConfiguredDropsNothing)
{
	EXPECT_EQ(in_child([]() -> int {
		uid_t before = geteuid();
		rvl_security_subsystem_init(config("{\"security\":{}}"));
		if (!rvl_security_privilege_drop() || geteuid() != before)
			return 1;
		return rvl_security_get_max_auth_tries() == 0 ? 0 : 2;
	}),
	    0);
}

TEST(SecurityDeathTest, BadBlocksStopTheStartUp)
{
	struct {
		const char *json, *message;
	} cases[] = {
	    {"{\"security\":{\"uid\":\"root\"}}",
	        "No group ID specified in security config"},
	    {"{\"security\":{\"uid\":\"no-such-user-here\",\"gid\":0}}",
	        "Invalid user ID"},
	    {"{\"security\":{\"uid\":-1,\"gid\":0}}", "Invalid user ID"},
	    {"{\"security\":{\"uid\":[0],\"gid\":0}}", "Invalid user ID"},
	    {"{\"security\":{\"uid\":0,\"gid\":\"no-such-group-here\"}}",
	        "Invalid group ID"},
	};
	for (const auto &c : cases)
		EXPECT_EXIT(rvl_security_subsystem_init(config(c.json)),
		    ::testing::ExitedWithCode(1), c.message)
		    << c.json;
}

} // namespace
