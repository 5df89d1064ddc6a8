// The hang checker and the console listings of units and dispatchers.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/cbuf.h"
#include "core/console.h"
#include "base/log.h"
#include "runtime_env.h"

using rvl_test::maintenance;
using rvl_test::run_until;

namespace {

// The test sets release_busy and the unit sets busy_started; both are cleared before the task is
// sent, so that neither side acts on an old value.
std::atomic<bool> release_busy;
std::atomic<bool> busy_started;

// Keeps the unit inside one loop iteration for as long as the test wants, which is what the
// checker has to notice.
void *
busy_task(rvl_pu_task_t *, void *)
{
	busy_started = true;
	while (!release_busy)
		usleep(1000);
	return nullptr;
}

// The checker counts whole seconds of the monotonic clock: starting just
// after a second begins leaves almost a second of margin for each step below.
void
wait_for_next_second()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// With 250000000 ns into the second, this sleeps 750000 us to its end and 5000 us more.
	usleep((useconds_t)((1000000000L - ts.tv_nsec) / 1000 + 5000));
}

// With a time-out of 1 s, the first check only notes the iteration, the second, a second later, is
// at the limit but not past it, and the third, at two seconds, reports the hang. The group's other
// unit stays idle throughout and must not be the one named.
TEST(HangCheck, BusyUnitIsReportedIdleOneNever)
{
	rvl_pu_group_t *g = rvl_pu_group_spawn(
	    nullptr, nullptr, 2, 0, RVL_PU_F_EPOLL | RVL_PU_F_SMR, "busy");
	rvl_pu_t *busy = g->active[0];
	// Monitors live for the process.
	static rvl_pu_watchdog_monitor_t *m = rvl_pu_watchdog_monitor_create(1);
	rvl_pu_t *hung = nullptr;
	uint64_t since = 0;

	release_busy = false;
	busy_started = false;
	rvl_pu_send(busy, busy_task, nullptr, nullptr);
	ASSERT_TRUE(run_until([] { return busy_started.load(); }));
	wait_for_next_second();
	EXPECT_TRUE(rvl_pu_watchdog_check(m, &hung, &since)) << "first sight";
	sleep(1);
	EXPECT_TRUE(rvl_pu_watchdog_check(m, &hung, &since))
	    << "not yet past the time-out";
	sleep(1);
	EXPECT_FALSE(rvl_pu_watchdog_check(m, &hung, &since));
	EXPECT_EQ(hung, busy);
	EXPECT_GT(since, 0u);

	// Ticking shows progress.
	release_busy = true;
	// The two counters are equal once the unit has finished its iteration. Releasing the task is
	// not enough, since the iteration ends a little later on the unit's own thread.
	ASSERT_TRUE(run_until([&] {
		return __atomic_load_n(&busy->watchdog.a, __ATOMIC_RELAXED) ==
		    __atomic_load_n(&busy->watchdog.b, __ATOMIC_RELAXED);
	}));
	EXPECT_TRUE(rvl_pu_watchdog_check(m, &hung, &since));
}

// The checker's clock, set by the table below.
std::atomic<uint64_t> fake_seconds{1000};

// Time stands still between steps. The value carries over from row to row and only grows, as a
// monotonic clock must.
uint64_t
fake_clock(void)
{
	return fake_seconds.load();
}

// A unit of its own whose loop iteration the table holds or lets end.
struct held_unit {
	// Must come first: the table creates a held_unit from the unit alone and leaves both flags at
	// their defaults.
	rvl_pu_t *pu;
	std::atomic<bool> release{false};
	std::atomic<bool> started{false};
};

void *
held_task(rvl_pu_task_t *, void *cl)
{
	auto *u = static_cast<held_unit *>(cl);
	u->started = true;
	while (!u->release)
		usleep(1000);
	return nullptr;
}

// What the checker says of one unit through its steps, on a clock the
// test moves: "alive again" for a unit seen in a new loop iteration more
// than the time-out (10 s here) after it was last seen in one, however
// long it waited for events meanwhile, and never for a unit first seen
// then; "might be hung" for a unit seen twice in one iteration, and a
// hang past the time-out.
TEST(HangCheck, AliveAgainInAnIterationMoreThanTheTimeOutAfterTheLast)
{
	// busy puts the unit in an iteration that lasts, idle lets that iteration end, and check asks
	// the checker. later moves the clock by 5 s, within the time-out of 10 s, and later_long by
	// 400 s, well past it.
	enum step { busy, idle, check, later, later_long };
	// The two messages may come from any check of the row, but hung is judged on the last one, so
	// every row has to end with a check.
	struct row {
		const char *name;
		std::vector<step> steps;
		bool might_be_hung; // said at some check
		bool alive_again;   // said at some check
		bool hung;          // the last check's verdict
	} rows[] = {
	    {"busy, waiting a long time, busy again",
	        {busy, check, idle, check, later_long, check, busy, check},
	        false, true, false},
	    {"busy, waiting unchecked a long time, busy again",
	        {busy, check, idle, later_long, busy, check}, false, true,
	        false},
	    {"busy, waiting a short time, busy again",
	        {busy, check, idle, check, later, check, busy, check}, false,
	        false, false},
	    {"first seen busy after a long wait",
	        {idle, check, later_long, check, busy, check}, false, false,
	        false},
	    {"seen in one iteration twice, then waiting",
	        {busy, check, later, check, idle, check}, true, false, false},
	    {"seen in one iteration twice, then in the next",
	        {busy, check, later, check, idle, busy, check}, true, false,
	        false},
	    {"moving on between checks a long time apart",
	        {busy, check, later_long, idle, busy, check}, false, true,
	        false},
	    {"one iteration past the time-out",
	        {busy, check, later_long, check}, true, false, true},
	};
	// In place before any monitor of the table exists, so a monitor never compares times from two
	// clocks.
	rvl_pu_watchdog_clock_set(fake_clock);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		static int n;
		// Units never end, so those of earlier rows are still there; a name per row lets the
		// messages be told apart.
		std::string name = "held" + std::to_string(n++);
		rvl_pu_group_t *g = rvl_pu_group_spawn(nullptr, nullptr, 1, 0,
		    RVL_PU_F_EPOLL | RVL_PU_F_SMR, name.c_str());
		ASSERT_NE(g, nullptr);
		// Units and monitors live for the process.
		static std::vector<std::unique_ptr<held_unit>> units;
		static std::vector<rvl_pu_watchdog_monitor_t *> monitors;
		// Allocated singly because a task may still hold the pointer while the vector grows.
		units.emplace_back(new held_unit{g->active[0]});
		held_unit *u = units.back().get();
		// A new monitor has seen no unit yet, so nothing noted in an earlier row can affect this
		// one.
		monitors.push_back(rvl_pu_watchdog_monitor_create(10));
		rvl_pu_watchdog_monitor_t *m = monitors.back();
		std::string said;
		bool verdict = true;
		bool running = false;
		for (step st : r.steps) {
			switch (st) {
			case busy:
				// Cleared before sending: a release left over from an idle step would let the task
				// end at once, and an old started would end the wait below too soon.
				u->release = false;
				u->started = false;
				rvl_pu_send(u->pu, held_task, u, nullptr);
				// Waits until the task runs, so that a following check finds the unit inside the
				// iteration and not with the task still queued.
				ASSERT_TRUE(run_until(
				    [&] { return u->started.load(); }));
				running = true;
				break;
			case idle:
				u->release = true;
				// Waits for the iteration to end, not just the task, or the next check could still
				// see the unit in the old one.
				ASSERT_TRUE(run_until([&] {
					return __atomic_load_n(&u->pu->watchdog.a,
					           __ATOMIC_RELAXED) ==
					    __atomic_load_n(&u->pu->watchdog.b,
					        __ATOMIC_RELAXED);
				}));
				running = false;
				break;
			case check: {
				rvl_pu_t *hung = nullptr;
				uint64_t since = 0;
				::testing::internal::CaptureStderr();
				// Output is captured around the check alone and added up, so a message from an
				// early check is still found after the last step.
				verdict = rvl_pu_watchdog_check(m, &hung, &since);
				said += ::testing::internal::GetCapturedStderr();
				if (!verdict)
					EXPECT_EQ(hung, u->pu);
				break;
			}
			case later:
				fake_seconds += 5;
				break;
			case later_long:
				fake_seconds += 400;
				break;
			}
		}
		// A row may end with its task still held. The unit lives on, so it is let go here, before
		// the next row starts.
		if (running) {
			u->release = true;
			ASSERT_TRUE(run_until([&] {
				return __atomic_load_n(
				           &u->pu->watchdog.a, __ATOMIC_RELAXED) ==
				    __atomic_load_n(
				        &u->pu->watchdog.b, __ATOMIC_RELAXED);
			}));
		}
		// The messages name a unit as name(id). Searching for that form keeps remarks about other
		// units of the process out of the result.
		std::string id = name + "(" + std::to_string(u->pu->id) + ")";
		EXPECT_EQ(said.find(id + " might be hung") != std::string::npos,
		    r.might_be_hung)
		    << said;
		EXPECT_EQ(said.find(id + " is alive again...") !=
		        std::string::npos,
		    r.alive_again)
		    << said;
		EXPECT_EQ(!verdict, r.hung) << said;
	}
	rvl_pu_watchdog_clock_set(nullptr);
}

using rvl_test::run;

class Console : public ::testing::Test {
protected:
	// googletest runs this again for each repetition when tests are repeated, while the commands
	// stay registered for the process; the flag keeps registration to one call.
	static void
	SetUpTestSuite()
	{
		static bool once;
		if (!once)
			rvl_pu_console_register();
		once = true;
	}
};

TEST_F(Console, UnitListing)
{
	std::string out = run("pu list");
	// rfind with position 0 tests for a prefix, so the maintenance unit has to be listed first.
	// The rest is searched for, because units of earlier tests are listed too.
	EXPECT_EQ(out.rfind("    Name: maintenance\n     PID: ", 0), 0u) << out;
	EXPECT_NE(
	    out.find(
	        "Features: epoll smr \nWorkload: idle rt \n   Cores: Any\n"),
	    std::string::npos)
	    << out;
	EXPECT_NE(out.find("     SMR: "), std::string::npos);
	EXPECT_NE(
	    out.find("\n     - active:\n     - free:"), std::string::npos);
	EXPECT_NE(out.find(std::string(72, '-') + "\n    Name: smr/gc\n"),
	    std::string::npos);
	EXPECT_EQ(out.find("Event:"), std::string::npos);

	std::string events = run("pu list -e");
	EXPECT_NE(events.find("   Event: PIN fd:"), std::string::npos);
	EXPECT_NE(events.find("handler:rvl_pu_ptp_drain("), std::string::npos);
	// An unknown option is not an error: the plain listing comes out, without events.
	EXPECT_EQ(run("pu list -x").find("Event:"), std::string::npos);
}

// A missing, unknown or surplus word each gives the usage text.
TEST_F(Console, UsageTexts)
{
	EXPECT_EQ(run("pu"), "Usage: pu list [-e]\n");
	EXPECT_EQ(run("pu foo"), "Usage: pu list [-e]\n");
	EXPECT_EQ(run("dispatch"), "Usage: dispatch <list>\n");
	EXPECT_EQ(run("dispatch list extra"), "Usage: dispatch <list>\n");
}

void *
nothing(rvl_pu_task_t *, void *)
{
	return nullptr;
}

TEST_F(Console, DispatcherListing)
{
	rvl_pu_group_t *g = rvl_pu_group_spawn(
	    nullptr, nullptr, 1, 0, RVL_PU_F_EPOLL, "listed");
	rvl_pu_sched_ll_t cf = {2};
	rvl_pu_dispatch_t *dp = rvl_pu_dispatch_create(g, RVL_PU_SCHED_LL, &cf);
	ASSERT_NE(dp, nullptr);
	// One scheduled task makes sure the dispatcher has been used before it is listed.
	ASSERT_TRUE(rvl_pu_sched(dp, nothing, nullptr, nullptr));

	std::string out = run("dispatch list");
	// Stops just before the unit's id, which depends on how many units were spawned earlier. The
	// task and pending figures vary with timing, so only their labels are looked for below.
	std::string head =
	    " 1. [master 0 maintenance] [group listed] [policy ll]\n"
	    "    Scheduler:\n    Slaves: 1\n    Slave:\n        [ 0] [PU ";
	EXPECT_EQ(out.rfind(head, 0), 0u) << out;
	EXPECT_NE(out.find("[tasks "), std::string::npos);
	EXPECT_NE(out.find("        [pending "), std::string::npos);
}

} // namespace

namespace {

TEST(LogDump, EveryUnitWithItsRecentRecords)
{
	// Logged from the test thread, which is the maintenance unit, so it must come out as the
	// newest record under maintenance/0.
	rvl_log(RVL_LOG_ERROR, "log dump marker %d\n", 271828);
	struct json_object *logs = json_object_new_object();
	ASSERT_TRUE(pu_dump_logs(logs));
	struct json_object *mine;
	// The array is borrowed from logs and goes with it.
	ASSERT_TRUE(json_object_object_get_ex(logs, "maintenance/0", &mine));
	ASSERT_TRUE(json_object_is_type(mine, json_type_array));
	size_t n = json_object_array_length(mine);
	ASSERT_GT(n, 0u);
	EXPECT_LE(n, 64u);
	// Copied into a string because json-c owns the text and frees it with the object.
	std::string last =
	    json_object_get_string(json_object_array_get_idx(mine, n - 1));
	EXPECT_NE(last.find("log dump marker 271828"), std::string::npos)
	    << last;
	EXPECT_NE(last.find("[" + std::to_string(getpid()) + "/T0]"),
	    std::string::npos);
	// Passing no place for the value asks only whether the key exists: the collector must have an
	// entry, whatever it logged.
	EXPECT_TRUE(json_object_object_get_ex(logs, "smr/gc/0", nullptr));
	json_object_put(logs);
}

} // namespace
