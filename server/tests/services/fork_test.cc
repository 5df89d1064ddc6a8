// The "fork" group on the runtime: helpers as children of the process,
// commands dispatched from a unit with results joined back on it.
#include "services/fork.h"

#include <dirent.h>
#include <json-c/json.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "services_env.h"

namespace {

const char probe[] = RVL_FORK_PROBE;

std::vector<pid_t>
Children()
{
	std::vector<pid_t> out;
	DIR *d = opendir("/proc/self/task");
	if (d == nullptr)
		return out;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream f(
		    std::string("/proc/self/task/") + e->d_name + "/children");
		pid_t p;
		while (f >> p)
			out.push_back(p);
	}
	closedir(d);
	return out;
}

void
InitFork(const char *conf_text)
{
	json_object *conf = json_tokener_parse(conf_text);
	rvl_fork_subsystem_init(conf);
	json_object_put(conf);
}

// The units live as long as the process: one configuration for all the
// tests of a process that share it.
void
InitTwoHelpersOnce()
{
	static bool done = false;
	if (!done)
		InitFork("{\"fork\": 2}");
	done = true;
}

struct Command {
	std::vector<std::string> args;
	std::vector<struct iovec> iov;
	rvl_fork_dispatch_message_t msg;
	rvl_cbuf_t *out = nullptr;
	int rc = 1000;
	bool done = false;

	explicit Command(std::vector<std::string> a) : args(std::move(a))
	{
		for (std::string &s : args)
			iov.push_back({s.data(), s.size() + 1});
		rvl_fork_dispatch_message_init(&msg);
		msg.iovec = iov.data();
		msg.iovcnt = (int)iov.size();
		msg.cl = this;
		rvl_fork_set_dispatch_stdout(&msg, &out, false);
	}
	~Command() { rvl_cbuf_destroy(out); }

	static void
	Done(rvl_fork_dispatch_message_t *msg, int rc)
	{
		auto *c = static_cast<Command *>(msg->cl);
		c->rc = rc;
		c->done = true;
	}

	bool
	Dispatch()
	{
		rvl_error_t e;
		rvl_fork_dispatch_t *dp = rvl_fork_tls_dispatcher(&e);
		return dp != nullptr && rvl_fork_dispatch(dp, Done, &msg);
	}

	std::string
	Output()
	{
		rvl_cbuf_t *b = rvl_fork_dispatch_message_stdout(&msg);
		size_t len = 0;
		const char *p = b != nullptr ? rvl_cbuf_memory(b, &len) : "";
		return std::string(p, len);
	}
};

std::mutex warnings_mutex;
std::vector<std::string> warnings;

void
capture(const char *record)
{
	std::lock_guard<std::mutex> guard(warnings_mutex);
	warnings.push_back(record);
}

TEST(ForkTest, HelpersRunCommandsForAUnit)
{
	std::vector<pid_t> before = Children();
	InitTwoHelpersOnce();
	EXPECT_EQ(Children().size(), before.size() + 2);

	Command exit3({probe, "exit", "3"});
	Command out({probe, "out", "4"});
	ASSERT_TRUE(exit3.Dispatch());
	ASSERT_TRUE(out.Dispatch());
	EXPECT_EQ(exit3.msg.exec_timeout, RVL_FORK_DEFAULT_TIMEOUT);
	ASSERT_TRUE(rvl_test::RunUntil([&] { return exit3.done && out.done; }));
	EXPECT_EQ(exit3.rc, 3);
	EXPECT_EQ(out.rc, 0);
	EXPECT_EQ(out.Output(), "xxxx");
	EXPECT_EQ(exit3.Output(), "");
}

TEST(ForkTest, MoreCommandsThanHelpersWaitTheirTurn)
{
	InitTwoHelpersOnce();
	std::vector<std::unique_ptr<Command>> cmds;
	for (int i = 0; i < 5; i++)
		cmds.push_back(
		    std::make_unique<Command>(std::vector<std::string>{
		        probe, "sleep", "200", "exit", std::to_string(i)}));

	auto start = std::chrono::steady_clock::now();
	for (auto &c : cmds)
		ASSERT_TRUE(c->Dispatch());
	ASSERT_TRUE(rvl_test::RunUntil([&] {
		for (auto &c : cmds)
			if (!c->done)
				return false;
		return true;
	}));
	// Two at a time: three rounds of 200 ms.
	EXPECT_GE(std::chrono::steady_clock::now() - start,
	    std::chrono::milliseconds(590));
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(cmds[i]->rc, i);
}

TEST(ForkTest, KilledHelperIsLoggedAndItsUnitFails)
{
	std::vector<pid_t> before = Children();
	InitTwoHelpersOnce();
	std::vector<pid_t> after = Children();
	ASSERT_GE(after.size(), 2u);
	pid_t victim = after.back();

	warnings.clear();
	rvl_log_sinks_set([](int, const char *) {}, capture);
	ASSERT_EQ(kill(victim, SIGKILL), 0);
	std::string expected =
	    "Fork child " + std::to_string(victim) + " exited (signal 9)\n";
	bool seen = rvl_test::RunUntil([&] {
		rvl_fork_signal(nullptr);
		std::lock_guard<std::mutex> guard(warnings_mutex);
		for (const std::string &w : warnings)
			if (w.size() >= expected.size() &&
			    w.compare(w.size() - expected.size(),
			        expected.size(), expected) == 0)
				return true;
		return false;
	});
	rvl_log_sinks_set(nullptr, nullptr);
	EXPECT_TRUE(seen);

	// The group shares one queue: the dead helper's unit fails what it takes
	// with -2 at once, the other runs what it takes; nothing waits for a time
	// limit. Which unit takes what is the scheduler's choice: on a loaded
	// machine the dead helper's unit may drain many rounds before the other
	// is scheduled, so rounds go on until both have taken some (or a
	// generous bound has passed).
	int ran = 0, failed = 0;
	const auto until =
	    std::chrono::steady_clock::now() + std::chrono::seconds(120);
	while ((ran == 0 || failed == 0) &&
	    std::chrono::steady_clock::now() < until) {
		std::vector<std::unique_ptr<Command>> cmds;
		for (int i = 0; i < 6; i++)
			cmds.push_back(
			    std::make_unique<Command>(std::vector<std::string>{
			        probe, "sleep", "100", "exit", "9"}));
		for (auto &c : cmds)
			ASSERT_TRUE(c->Dispatch());
		ASSERT_TRUE(rvl_test::RunUntil([&] {
			for (auto &c : cmds)
				if (!c->done)
					return false;
			return true;
		}));
		for (auto &c : cmds) {
			EXPECT_TRUE(c->rc == 9 || c->rc == -2) << c->rc;
			ran += c->rc == 9;
			failed += c->rc == -2;
		}
	}
	EXPECT_GE(ran, 1);
	EXPECT_GE(failed, 1);
	(void)before;
}

TEST(ForkDeathTest, AbortOnExit)
{
	::testing::FLAGS_gtest_death_test_style = "threadsafe";
	EXPECT_DEATH(
	    {
		    size_t before = Children().size();
		    InitFork("{\"fork\": 1, \"abort_on_exit\": true}");
		    std::vector<pid_t> after = Children();
		    if (after.size() != before + 1)
			    _exit(3);
		    kill(after.back(), SIGKILL);
		    for (int i = 0; i < 500; i++) {
			    usleep(10000);
			    rvl_fork_signal(nullptr);
		    }
		    _exit(4);
	    },
	    "exited \\(signal 9\\)");
}

TEST(ForkDeathTest, NoUnitsRefuseEveryCommand)
{
	::testing::FLAGS_gtest_death_test_style = "threadsafe";
	EXPECT_EXIT(
	    {
		    InitFork("{\"fork\": 0}");
		    Command c({probe});
		    _exit(c.Dispatch() ? 1 : 7);
	    },
	    ::testing::ExitedWithCode(7), "Failed to dispatch fork task");
}

} // namespace
