// The wheel against a naive model, driven by a fake clock.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "core/pu.h"
#include "core/timer.h"

namespace {

// The wheel's only source of time, in seconds. It moves when a test assigns it, so nothing here
// depends on how fast the tests run.
int64_t fake_now;

int
fake_clock(clockid_t, struct timespec *ts)
{
	ts->tv_sec = fake_now;
	ts->tv_nsec = 0;
	return 0;
}

// The timer has to stay the first member: on_fire gets a pointer to it and casts that back to the
// probe.
struct probe {
	rvl_io_timer_t timer;
	int id;
};

std::vector<std::pair<int, int64_t>> fired; // (id, clock at firing)

// Records the clock at dispatch, not the timer's expiry, so a timer that fires late shows up with
// a later second.
void
on_fire(rvl_io_timer_t *t)
{
	fired.emplace_back(reinterpret_cast<probe *>(t)->id, fake_now);
}

class Wheel : public ::testing::Test {
protected:
	void
	start(int64_t now)
	{
		// The clock is set first because initialising the wheel reads it to place the cursors.
		fake_now = now;
		fired.clear();
		ASSERT_TRUE(
		    rvl_timerset_init(&ts, CLOCK_MONOTONIC, fake_clock));
	}

	// Files a timer for an absolute second. The wheel refers to the timer in place, so each probe
	// has its own heap block, which keeps its address when the vector grows.
	probe *
	arm(int id, int64_t expiry)
	{
		auto p = std::make_unique<probe>();
		memset(&p->timer, 0, sizeof(p->timer));
		p->timer.clock = CLOCK_MONOTONIC;
		p->timer.owner = rvl_pu_current();
		p->timer.abs_expiry = expiry;
		p->timer.handler = on_fire;
		p->id = id;
		rvl_timerset_add(&ts, &p->timer);
		probes.push_back(std::move(p));
		return probes.back().get();
	}

	void
	advance_to(int64_t t)
	{
		fake_now = t;
		rvl_timerset_dispatch_through_now(&ts);
		// Holds after every dispatch: the cursors are the digits, base 64, of the present within
		// its epoch. At second 70 they are 6, 1 and 0, as 0 + 6 + 64 * 1 = 70.
		EXPECT_EQ(ts.current_time,
		    ts.epoch_origin + ts.level1_cursor +
		        64 * (int64_t)ts.level2_cursor +
		        4096 * (int64_t)ts.level3_cursor);
	}

	rvl_timerset ts;
	std::vector<std::unique_ptr<probe>> probes;
};

TEST_F(Wheel, PresentIsSplitIntoCursors)
{
	start(3 * 262144 + 5 * 4096 + 7 * 64 + 9);
	EXPECT_EQ(ts.epoch_origin, 3 * 262144);
	EXPECT_EQ(ts.level3_cursor, 5u);
	EXPECT_EQ(ts.level2_cursor, 7u);
	EXPECT_EQ(ts.level1_cursor, 9u);
	EXPECT_EQ(ts.current_time, fake_now);
}

// Buckets 0 to 63 are level 1 (a second each), 64 to 127 level 2 (64 s), 128 to 191 level 3 (4096
// s) and 192 the overflow. Counted from the epoch's origin, 10 ahead is second 70, slot 1 of level
// 2, bucket 65; 4 + 64 * 63 ahead is second 4096, slot 1 of level 3, bucket 129.
TEST_F(Wheel, FilingByDistance)
{
	// Present at second 60 of level 1.
	start(262144 + 60);
	struct {
		int64_t ahead;
		uint32_t bucket;
	} cases[] = {
	    {0, 60}, {-5, 60},         // overdue timers are due now
	    {3, 63}, {10, 64 + 0 + 1}, // crosses into the next level-2 slot
	    {4 + 64 * 62, 64 + 63}, {4 + 64 * 63, 128 + 1}, // next level-3 slot
	    {300000, 192},                                  // beyond this epoch
	};
	for (const auto &c : cases) {
		probe *p = arm(0, fake_now + c.ahead);
		EXPECT_EQ(p->timer.owning_bucket, c.bucket)
		    << "ahead " << c.ahead;
	}
	EXPECT_EQ(ts.num_timers, 7u);
	EXPECT_EQ(ts.num_level1_timers, 3u);
	EXPECT_EQ(ts.num_level2_timers, 2u);
	EXPECT_EQ(ts.num_level3_timers, 1u);
	EXPECT_EQ(ts.num_overflow_timers, 1u);
}

TEST_F(Wheel, CarryRefilesLevelTwoIntoLevelOne)
{
	start(60);
	arm(1, 70);
	advance_to(63);
	EXPECT_TRUE(fired.empty());
	advance_to(64);
	// Second 70 was filed in slot 1 of level 2. Reaching 64 wraps level 1 and empties that slot
	// into it, at 70 - 64 = 6.
	EXPECT_EQ(probes[0]->timer.owning_bucket, 6u); // re-filed at the wrap
	advance_to(69);
	EXPECT_TRUE(fired.empty());
	advance_to(70);
	ASSERT_EQ(fired.size(), 1u);
	EXPECT_EQ(fired[0].second, 70);
}

TEST_F(Wheel, OverflowFiresAfterEpochRollOver)
{
	start(1000);
	// Expiry 301000 lies past the epoch's end at 262144, so the timer starts in the overflow and
	// can reach a level only once the origin has moved.
	arm(1, 1000 + 300000);
	advance_to(262143);
	EXPECT_TRUE(fired.empty());
	advance_to(262144 + 1000);
	EXPECT_TRUE(fired.empty());
	EXPECT_EQ(ts.epoch_origin, 262144);
	advance_to(1000 + 299999);
	EXPECT_TRUE(fired.empty());
	advance_to(1000 + 300000);
	ASSERT_EQ(fired.size(), 1u);
}

TEST_F(Wheel, ClockGoingBackFiresNothingEarly)
{
	start(5000);
	arm(1, 5010);
	advance_to(5005);
	advance_to(1000); // stepped back: nothing moves
	// The wheel keeps its own present when the clock falls behind it, and goes on from there once
	// the clock has passed it again.
	EXPECT_EQ(ts.current_time, 5005);
	EXPECT_TRUE(fired.empty());
	advance_to(5009);
	EXPECT_TRUE(fired.empty());
	advance_to(5010);
	EXPECT_EQ(fired.size(), 1u);
}

TEST_F(Wheel, SameSecondFiresInFilingOrder)
{
	start(100);
	arm(1, 200);
	arm(2, 150);
	arm(3, 200);
	arm(4, 150);
	// One dispatch covers 900 seconds. It still goes through expiries in order, 150 before 200,
	// and keeps the order of arming within a second, even though both pairs come down from level
	// 2.
	advance_to(1000);
	std::vector<int> order;
	for (auto &f : fired)
		order.push_back(f.first);
	EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3}));
}

// The wake-up is the next slot boundary of the lowest level that holds a timer, not the expiry
// itself: a timer 5000 s ahead sits in level 3 and asks for a wake-up after 4096 s. An empty wheel
// wakes at the next epoch.
TEST_F(Wheel, NextWakeUpFollowsTheLowestPopulatedLevel)
{
	start(262144 * 2); // all cursors 0
	EXPECT_EQ(rvl_timerset_next_wakeup(&ts), fake_now + 262144);
	arm(1, fake_now + 5000);
	EXPECT_EQ(rvl_timerset_next_wakeup(&ts), fake_now + 4096);
	arm(2, fake_now + 100);
	EXPECT_EQ(rvl_timerset_next_wakeup(&ts), fake_now + 64);
	arm(3, fake_now + 10);
	EXPECT_EQ(rvl_timerset_next_wakeup(&ts), fake_now + 1);
}

// Random timers and random clock jumps: every timer fires at the first
// dispatch at which the clock has reached its expiry, never earlier, once.
TEST_F(Wheel, MatchesNaiveModel)
{
	// The fixed seed makes a failing round repeat exactly.
	std::mt19937_64 rng(42);
	for (int round = 0; round < 20; round++) {
		int64_t t0 = (int64_t)(rng() % (4 * 262144));
		start(t0);
		// Probes left from the last round are freed only after start() has set the wheel up anew.
		probes.clear();
		std::map<int, int64_t> expiry;
		int next_id = 0;
		int64_t now = t0;
		for (int step = 0; step < 300; step++) {
			int n = (int)(rng() % 4);
			for (int k = 0; k < n; k++) {
				// The spans reach each level and, at up to 599999 s, more than two epochs ahead. A
				// distance of 0 is possible and is due at the next dispatch.
				static const int64_t spans[] = {
				    3, 70, 5000, 300000, 600000};
				int64_t d = (int64_t)(rng() % spans[rng() % 5]);
				arm(next_id, now + d);
				expiry[next_id++] = now + d;
			}
			static const int64_t jumps[] = {
			    1, 2, 64, 1000, 5000, 100000};
			now += (int64_t)(rng() % jumps[rng() % 6]);
			size_t before = fired.size();
			advance_to(now);
			int64_t last = INT64_MIN;
			for (size_t i = before; i < fired.size(); i++) {
				// Fired ids are erased below, so at() throws if a timer fires a second time.
				int64_t e = expiry.at(fired[i].first);
				EXPECT_LE(e, now);
				EXPECT_GE(e, last)
				    << "fire order follows expiry";
				last = e;
				expiry.erase(fired[i].first);
			}
			for (auto &[id, e] : expiry)
				ASSERT_GT(e, now) << "timer " << id << " late";
		}
		EXPECT_EQ(ts.num_timers, expiry.size());
	}
}

} // namespace
