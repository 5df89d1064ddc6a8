// The hierarchical wheel: filing, carrying and firing. The unit and loop
// glue live in timer.cc.
#include <errno.h>

#include "core/pu.h"
#include "core/timer.h"
#include "base/invariant.h"
#include "base/log.h"

// Defaults to clock_gettime. A replacement has to return 0 on success and leave the cause in errno
// on failure, because that is what the callers of a set's now function test and log.
rvl_timer_clock_fn *rvl_timer_clock = clock_gettime;

const char *
rvl_timer_clock_name(clockid_t clock)
{
	switch (clock) {
	case RVL_TIMER_DELAY_CLOCK:
		return "RVL_TIMER_DELAY_CLOCK";
	case RVL_TIMER_DEADLINE_CLOCK:
		return "RVL_TIMER_DEADLINE_CLOCK";
	default:
		return "<Unknown>";
	}
}

// Derives current_time from the epoch start and the three cursors, so a step that moves a cursor
// has to refresh it before timers are re-filed or fired. With cursors 5, 2 and 1 the present is
// epoch_origin + 5 + 128 + 4096.
static void
recompute(struct rvl_timerset *ts)
{
	ts->current_time = ts->epoch_origin + ts->level1_cursor +
	    64 * (int64_t)ts->level2_cursor + 4096 * (int64_t)ts->level3_cursor;
}

bool
rvl_timerset_init(
    struct rvl_timerset *ts, clockid_t clock, rvl_timer_clock_fn *now)
{
	struct timespec tp;

	ts->clock = clock;
	ts->now = now;
	ts->num_timers = 0;
	ts->num_level1_timers = ts->num_level2_timers = 0;
	ts->num_level3_timers = ts->num_overflow_timers = 0;
	for (auto &b : ts->buckets)
		TAILQ_INIT(&b);
	// Buckets and counts are ready by now, but on failure the cursors and current_time stay unset,
	// so the set must not be used.
	if (now(clock, &tp) != 0) {
		rvl_log(RVL_LOG_ERROR, "Failed to sample now: \"%s\".\n",
		    rvl_strerror(errno));
		return false;
	}
	int64_t t = tp.tv_sec;
	// Rounds down to an epoch boundary and splits the rest into base-64 digits: a remainder of
	// 4229 seconds gives level 3 = 1, level 2 = 2 and level 1 = 5.
	ts->epoch_origin = t - (t % RVL_TIMERSET_EPOCH);
	int64_t r = t - ts->epoch_origin;
	ts->level3_cursor = (unsigned int)(r / 4096);
	ts->level2_cursor = (unsigned int)((r / 64) % 64);
	ts->level1_cursor = (unsigned int)(r % 64);
	recompute(ts);
	return true;
}

// The levels share one bucket array, level 1 first and overflow last, so these tests have to run
// in rising order.
static uint32_t *
level_count(struct rvl_timerset *ts, uint32_t bucket)
{
	if (bucket < RVL_TIMERSET_LEVEL2)
		return &ts->num_level1_timers;
	if (bucket < RVL_TIMERSET_LEVEL3)
		return &ts->num_level2_timers;
	if (bucket < RVL_TIMERSET_OVERFLOW)
		return &ts->num_level3_timers;
	return &ts->num_overflow_timers;
}

void
rvl_timerset_add(struct rvl_timerset *ts, rvl_io_timer_t *timer)
{
	// An overdue timer is due now.
	int64_t d = (timer->abs_expiry > ts->current_time ? timer->abs_expiry
	                                                  : ts->current_time) -
	    ts->current_time;
	uint32_t bucket;

	// Works like a base-64 addition with carry: the highest digit that changes picks the level.
	// With the level-1 cursor at 60, the level-2 cursor at 5 and a timer 10 seconds away, s1 is 70
	// and s2 is 6. The timer waits in level-2 slot 6 and moves to level-1 slot 6 when that cursor
	// arrives.
	int64_t s1 = ts->level1_cursor + d;
	if (s1 < 64) {
		bucket = (uint32_t)s1;
	} else {
		int64_t s2 = ts->level2_cursor + s1 / 64;
		if (s2 < 64) {
			bucket = RVL_TIMERSET_LEVEL2 + (uint32_t)s2;
		} else {
			int64_t s3 = ts->level3_cursor + s2 / 64;
			bucket = s3 < 64 ? RVL_TIMERSET_LEVEL3 + (uint32_t)s3
			                 : RVL_TIMERSET_OVERFLOW;
		}
	}
	TAILQ_INSERT_TAIL(&ts->buckets[bucket], timer, bucket_linkage);
	timer->owning_bucket = bucket;
	timer->timerset = ts;
	timer->flags |= RVL_IO_TIMER_F_ARMED;
	ts->num_timers++;
	(*level_count(ts, bucket))++;
}

void
rvl_timerset_remove(struct rvl_timerset *ts, rvl_io_timer_t *timer)
{
	// Relies on owning_bucket, so the timer must currently be filed in this very set.
	TAILQ_REMOVE(&ts->buckets[timer->owning_bucket], timer, bucket_linkage);
	ts->num_timers--;
	(*level_count(ts, timer->owning_bucket))--;
	timer->flags &= ~RVL_IO_TIMER_F_ARMED;
	timer->timerset = NULL;
}

// Re-files every timer of a bucket from the (new) present. Timers may land
// in the same bucket again (overflow), so the bucket is emptied first.
static void
refile(struct rvl_timerset *ts, uint32_t bucket, const char *what)
{
	struct rvl_timerset_bucket pending;

	TAILQ_INIT(&pending);
	TAILQ_CONCAT(&pending, &ts->buckets[bucket], bucket_linkage);
	// Each timer is taken off the counts here because rvl_timerset_add counts it again, perhaps on
	// another level.
	uint32_t *count = level_count(ts, bucket);
	while (!TAILQ_EMPTY(&pending)) {
		rvl_io_timer_t *t = TAILQ_FIRST(&pending);

		TAILQ_REMOVE(&pending, t, bucket_linkage);
		(*count)--;
		ts->num_timers--;
		if (what != NULL)
			rvl_log(RVL_LOG_DEBUG, "Timer %p @ %jd %s.\n",
			    (void *)t, (intmax_t)t->abs_expiry, what);
		rvl_timerset_add(ts, t);
	}
}

// Returns true when the epoch rolled over.
static bool
level3_step(struct rvl_timerset *ts)
{
	if (++ts->level3_cursor == RVL_TIMERSET_SLOTS) {
		ts->level3_cursor = 0;
		ts->epoch_origin += RVL_TIMERSET_EPOCH;
		recompute(ts);
		rvl_log(RVL_LOG_DEBUG, "timerset %p epoch overflowed.\n",
		    (void *)ts);
		rvl_log(RVL_LOG_DEBUG,
		    "Reprocessing overflow bucket of timerset %p.\n",
		    (void *)ts);
		refile(ts, RVL_TIMERSET_OVERFLOW, NULL);
		return true;
	}
	recompute(ts);
	refile(ts, RVL_TIMERSET_LEVEL3 + ts->level3_cursor, "level3->level2");
	return false;
}

static void
level2_step(struct rvl_timerset *ts)
{
	if (++ts->level2_cursor == RVL_TIMERSET_SLOTS) {
		ts->level2_cursor = 0;
		// After a rollover the overflow timers have been filed from the new present. Level-2 slot
		// 0 has nothing to carry, since a timer filed on level 2 has s2 of at least 1.
		if (level3_step(ts))
			return;
	} else {
		recompute(ts);
	}
	refile(ts, RVL_TIMERSET_LEVEL2 + ts->level2_cursor, "level2->level1");
}

static void
level1_step(struct rvl_timerset *ts)
{
	if (++ts->level1_cursor == RVL_TIMERSET_SLOTS) {
		// Reset before the carry, because the higher steps compute the present and re-file from
		// this cursor.
		ts->level1_cursor = 0;
		level2_step(ts);
	} else {
		recompute(ts);
	}
}

static void
fire_current(struct rvl_timerset *ts)
{
	struct rvl_timerset_bucket *b = &ts->buckets[ts->level1_cursor];

	while (!TAILQ_EMPTY(b)) {
		// The head is fetched afresh each round because a handler may add or remove timers. The
		// timer is unfiled before its handler runs, so the handler can arm it again, and it is not
		// touched afterwards. A timer armed for the present or the past lands in this same slot
		// and fires in this loop.
		rvl_io_timer_t *t = TAILQ_FIRST(b);

		rvl_assert(t->owner == rvl_pu_current());
		rvl_assert((t->flags & RVL_IO_TIMER_F_DESTROYED) == 0);
		rvl_assert(t->abs_expiry <= ts->current_time);
		rvl_timerset_remove(ts, t);
		t->handler(t);
	}
}

void
rvl_timerset_dispatch_through_now(struct rvl_timerset *ts)
{
	struct timespec tp;

	if (ts->now(ts->clock, &tp) != 0) {
		rvl_log(RVL_LOG_ERROR,
		    "Could not sample time from clock %s: \"%s\".\n",
		    rvl_timer_clock_name(ts->clock), rvl_strerror(errno));
		return;
	}
	int64_t t = tp.tv_sec;
	if (t < ts->current_time) {
		// Never early, never twice: wait for the clock to catch up.
		rvl_log(RVL_LOG_DEBUG,
		    "Time regression prevented dispatch on clock %s: \"%s\".\n",
		    rvl_timer_clock_name(ts->clock), rvl_strerror(errno));
		return;
	}
	// Timers that were due when added sit in the current slot and must fire even if no new second
	// has begun.
	fire_current(ts);
	int64_t n = t - ts->current_time;
	for (int64_t c = 0; c < n;) {
		// Long strides are taken only from a boundary with the lower levels empty, so no due timer
		// is jumped over. With 200 seconds to go and level 1 staying empty from cursor 0, that is
		// three strides of 64 and eight single steps.
		if (c + 4096 <= n && ts->num_level1_timers == 0 &&
		    ts->num_level2_timers == 0 && ts->level1_cursor == 0 &&
		    ts->level2_cursor == 0) {
			level3_step(ts);
			c += 4096;
		} else if (c + 64 <= n && ts->num_level1_timers == 0 &&
		    ts->level1_cursor == 0) {
			level2_step(ts);
			c += 64;
		} else {
			level1_step(ts);
			c += 1;
		}
		fire_current(ts);
	}
}

int64_t
rvl_timerset_next_wakeup(const struct rvl_timerset *ts)
{
	// The result may come before any timer is due, but not after. A non-zero cursor forces the
	// shorter wait, since the next carry is then less than a full stride away.
	if (ts->num_level1_timers != 0 || ts->level1_cursor != 0)
		return ts->current_time + 1;
	if (ts->num_level2_timers != 0 || ts->level2_cursor != 0)
		return ts->current_time + 64;
	if (ts->num_level3_timers != 0 || ts->level3_cursor != 0)
		return ts->current_time + 4096;
	return ts->current_time + RVL_TIMERSET_EPOCH;
}
