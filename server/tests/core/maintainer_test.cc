// The maintenance unit's duties in-process: the "watchdog" block, the
// console commands, the heartbeat and the hang watchdog's abort.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/cbuf.h"
#include "core/console.h"
#include "core/heartbeat.h"
#include "core/maintainer.h"
#include "core/signal.h"
#include "base/misc.h"
#include "runtime_env.h"

using rvl_test::run_until;

namespace {

using rvl_test::doc;

TEST(WatchdogBlock, ValuesAndDefaults)
{
	// A "watchdog" that is no object gives the defaults, 30 and 300. Values are converted, not
	// refused: the string "10" becomes 10, 2.9 is cut to 2 and true counts as 1.
	struct {
		const char *json;
		int interval, timeout;
	} cases[] = {
	    {"{}", 30, 300},
	    {R"({"watchdog": 5})", 30, 300},
	    {R"({"watchdog": {"interval": "10"}})", 10, 300},
	    {R"({"watchdog": {"interval": 2.9, "timeout": true}})", 2, 1},
	};
	for (const auto &c : cases) {
		struct json_object *j = doc(c.json);
		int interval, timeout;
		rvl_maintainer_watchdog_config(j, &interval, &timeout);
		EXPECT_EQ(interval, c.interval) << c.json;
		EXPECT_EQ(timeout, c.timeout) << c.json;
		json_object_put(j);
	}
}

TEST(WatchdogBlockDeathTest, BadValuesStopStartUp)
{
	int i, t;
	// EXPECT_EXIT runs the call in a child process, so the exit with status 1 ends the child and
	// not the test; the message is matched against the child's standard error.
	EXPECT_EXIT(rvl_maintainer_watchdog_config(
	                doc(R"({"watchdog": {"interval": 0}})"), &i, &t),
	    ::testing::ExitedWithCode(1), "Watchdog interval must be >= 0.");
	EXPECT_EXIT(rvl_maintainer_watchdog_config(
	                doc(R"({"watchdog": {"timeout": -5}})"), &i, &t),
	    ::testing::ExitedWithCode(1), "Watchdog timeout must be > 0.");
}

class Maintainer : public ::testing::Test {
protected:
	static void
	SetUpTestSuite()
	{
		// The suite's set-up runs again when the tests are repeated in one process, and this flag
		// keeps the maintainer from being set up twice. The short interval and time-out make a
		// hang show within seconds.
		static bool once;
		if (once)
			return;
		once = true;
		struct json_object *j =
		    doc(R"({"watchdog": {"interval": 1, "timeout": 2}})");
		rvl_maintainer_setup(j);
		json_object_put(j);
	}
};

using rvl_test::run;

TEST_F(Maintainer, VersionAndPidCommands)
{
	EXPECT_TRUE(rvl_maintainer());
	// The test's own unit is the maintenance unit, so driving its loop with run_until is what runs
	// the watchdog in the tests below.
	EXPECT_EQ(rvl_maintainer_pu_get(), rvl_test::maintenance);
	EXPECT_EQ(run("version"), "1.41.22\n");
	EXPECT_EQ(run("pid"), std::to_string(getpid()) + "\n");
}

std::atomic<bool> sleeper_ran;

void *
mark_ran(rvl_pu_task_t *, void *)
{
	sleeper_ran = true;
	return nullptr;
}

TEST_F(Maintainer, IdleUnitsSurviveTheWatchdog)
{
	// Kept for the process's life, as the maintainer keeps its own.
	static rvl_pu_watchdog_monitor_t *monitor;

	rvl_pu_group_t *g = rvl_pu_group_spawn(
	    nullptr, nullptr, 1, 0, RVL_PU_F_EPOLL, "sleeper");
	ASSERT_NE(g, nullptr);
	// The unit has run work and gone back to waiting for events.
	rvl_pu_send(g->active[0], mark_ran, nullptr, nullptr);
	ASSERT_TRUE(run_until([] { return sleeper_ran.load(); }, 60000));
	monitor = rvl_pu_watchdog_monitor_create(2);
	ASSERT_NE(monitor, nullptr);
	// A check every second for longer than the monitor's two-second
	// timeout, with an idle unit: a monitor of our own never finds it
	// hung, and the maintainer's watchdog (interval 1, timeout 2), which
	// would abort the process, does not either.
	const int64_t start = rvl_monotonic_ms();
	// The checks fall at 1000, 2000 and 3000 ms counted from start, so lateness in one does not
	// add to the next; the last lies past the two-second time-out.
	for (int64_t i = 1; i <= 3; i++) {
		ASSERT_TRUE(run_until(
		    [&] { return rvl_monotonic_ms() >= start + i * 1000; },
		    60000));
		rvl_pu_t *hung = nullptr;
		uint64_t since = 0;
		// True means that no unit was found hung; hung stays null then, which is why the message
		// tests it.
		EXPECT_TRUE(rvl_pu_watchdog_check(monitor, &hung, &since))
		    << (hung != nullptr ? hung->name : "") << " taken for hung";
	}
}

std::atomic<bool> stuck_entered;

void *
stuck(rvl_pu_task_t *, void *)
{
	// Set before the endless loop, so the test knows that the unit is inside the task. pause()
	// returns after a handled signal, and the loop keeps the task from ending even then.
	stuck_entered = true;
	for (;;)
		pause();
}

TEST_F(Maintainer, HungUnitAbortsTheProcess)
{
	// The unit is spawned inside the statement because a forked child inherits only the calling
	// thread. Both exits print a text that does not match the pattern, so they fail the test and
	// say why.
	EXPECT_DEATH(
	    {
		    rvl_pu_group_t *g = rvl_pu_group_spawn(
		        nullptr, nullptr, 1, 0, RVL_PU_F_EPOLL, "stuck");
		    rvl_pu_send(g->active[0], stuck, nullptr, nullptr);
		    if (!run_until(
		            [] { return stuck_entered.load(); }, 60000)) {
			    fputs("the unit never ran the task\n", stderr);
			    exit(1);
		    }
		    // The unit is hung: from here on this loop runs the
		    // maintainer's watchdog, whose abort is the only way out
		    // within the minute.
		    run_until([] { return false; }, 60000);
		    fputs("the watchdog let a hung unit run\n", stderr);
		    exit(1);
	    },
	    "\\[stuck\\([0-9]+\\)\\] has timed out since [0-9]+: waiting on: "
	    "`<null>`");
}

TEST(Heartbeat, StateWordAndBeats)
{
	EXPECT_EQ(rvl_heartbeat_attach(), nullptr) << "no supervisor";
	int fd = memfd_create("hb", 0);
	ASSERT_GE(fd, 0);
	// Eight bytes hold two 32-bit words, zero at first: the state, then the count of beats.
	ASSERT_EQ(ftruncate(fd, 8), 0);
	setenv("GIMLI_HB_FD", std::to_string(fd).c_str(), 1);
	rvl_heartbeat *hb = rvl_heartbeat_attach();
	// Removed before the assertion, so that a failure does not leave the variable set for later
	// tests.
	unsetenv("GIMLI_HB_FD");
	ASSERT_NE(hb, nullptr);
	rvl_heartbeat_set_state(hb, RVL_HEARTBEAT_RUNNING);
	rvl_heartbeat_set_state(hb, RVL_HEARTBEAT_RUNNING);
	uint32_t words[2];
	// Read through the descriptor rather than hb->word, which shows that the writes reach whoever
	// shares the file.
	ASSERT_EQ(pread(fd, words, sizeof(words), 0), (ssize_t)sizeof(words));
	EXPECT_EQ(words[0], 2u);
	// Two calls with the same state make two beats: the count rises even when the state does not
	// change.
	EXPECT_EQ(words[1], 2u);
	munmap((void *)hb->word, 8);
	free(hb);
	close(fd);

	setenv("GIMLI_HB_FD", "not-a-number", 1);
	EXPECT_EQ(rvl_heartbeat_attach(), nullptr);
	unsetenv("GIMLI_HB_FD");
}

} // namespace

namespace {

// Serves the dispatches made in this process. The shutdown runs in a child, whose changes to it
// are lost here, so the handlers also print to standard error.
std::string handler_trace;

bool
first_handler(const struct signalfd_siginfo *)
{
	handler_trace += "first ";
	fputs("first\n", stderr);
	return true;
}

bool
second_handler(const struct signalfd_siginfo *)
{
	handler_trace += "second ";
	fputs("second\n", stderr);
	return true;
}

TEST(SignalDispatch, HandlersRunNewestFirst)
{
	rvl_signal_reload_register_handler(first_handler);
	rvl_signal_reload_register_handler(second_handler);
	rvl_signal_shutdown_register_handler(first_handler);
	rvl_signal_shutdown_register_handler(second_handler);

	struct signalfd_siginfo info = {};
	info.ssi_signo = SIGHUP;
	handler_trace.clear();
	rvl_signal_dispatch(&info);
	EXPECT_EQ(handler_trace, "second first ");
	// A reload runs its handlers but does not begin a shutdown.
	EXPECT_FALSE(rvl_signal_shutdown_initiated());

	info.ssi_signo = SIGUSR1;
	handler_trace.clear();
	rvl_signal_dispatch(&info);
	EXPECT_EQ(handler_trace, "") << "not a signal the server acts on";

	info.ssi_signo = SIGTERM;
	// Dispatching SIGTERM ends the process with status 0 after the handlers, hence the child; its
	// output shows the same newest-first order.
	EXPECT_EXIT(rvl_signal_dispatch(&info), ::testing::ExitedWithCode(0),
	    "second\nfirst\n");
}

} // namespace
