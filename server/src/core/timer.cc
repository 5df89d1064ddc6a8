// Timers of the current unit: the per-clock wheels, the loop's wait they
// bound and the operations on one timer.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/io/io.h"
#include "core/pu.h"
#include "core/timer.h"
#include "base/invariant.h"
#include "base/log.h"

// Hands back the address of the slot, not the wheel, so that rvl_io_timersets_prepare can fill an
// empty one through it. Every clock other than the delay clock maps to abstimerset.
static rvl_timerset **
wheel_slot(rvl_pu *pu, clockid_t clock)
{
	return clock == RVL_TIMER_DELAY_CLOCK ? &pu->reltimerset
	                                      : &pu->abstimerset;
}

// The wheels are changed without a lock, so a timer may be touched only on the unit that
// initialized it. A deinitialized timer has a null owner and fails here too.
static void
check_owner(const rvl_io_timer_t *timer)
{
	rvl_assert(timer->owner != nullptr && timer->owner == rvl_pu_current());
}

static bool
timer_init(rvl_io_timer_t *timer, clockid_t clock, int64_t abs_expiry,
    rvl_io_timer_handler_t *handler, const char *handler_name)
{
	rvl_pu *pu = rvl_pu_current();

	rvl_assert(pu != nullptr);
	// This wipes the flags and the bucket linkage, so the timer must not be armed: its wheel would
	// still point at it. A payload behind the structure is left alone.
	memset(timer, 0, sizeof(*timer));
	timer->owner = pu;
	timer->handler = handler;
	timer->handler_name = handler_name;
	timer->clock = clock;
	timer->abs_expiry = abs_expiry;
	rvl_log(RVL_LOG_DEBUG, "Initialized timer %p, clock %s, expiry %jd.\n",
	    (void *)timer, rvl_timer_clock_name(clock), (intmax_t)abs_expiry);
	return true;
}

// Whole seconds only; the fraction is dropped. At 100.9 a delay of 5 gives expiry 105, which is
// 4.1 seconds away.
static bool
delay_now(int64_t *now)
{
	struct timespec tp;

	if (rvl_timer_clock(RVL_TIMER_DELAY_CLOCK, &tp) != 0) {
		rvl_log(RVL_LOG_ERROR,
		    "Could not sample time from clock %s: \"%s\".\n",
		    rvl_timer_clock_name(RVL_TIMER_DELAY_CLOCK),
		    rvl_strerror(errno));
		return false;
	}
	*now = tp.tv_sec;
	return true;
}

bool
_rvl_io_timer_delay_init(rvl_io_timer_t *timer, int64_t rel_expiry,
    rvl_io_timer_handler_t *handler, const char *handler_name)
{
	int64_t now = 0;

	if (!delay_now(&now))
		return false;
	return timer_init(timer, RVL_TIMER_DELAY_CLOCK, now + rel_expiry,
	    handler, handler_name);
}

bool
_rvl_io_timer_deadline_init(rvl_io_timer_t *timer, int64_t abs_expiry,
    rvl_io_timer_handler_t *handler, const char *handler_name)
{
	return timer_init(
	    timer, RVL_TIMER_DEADLINE_CLOCK, abs_expiry, handler, handler_name);
}

// The payload offset must be computed exactly as in rvl_io_timer_payload, or callers would write
// outside the block. The zeroing covers the payload as well, and the later initialization does not
// touch it.
static rvl_io_timer_t *
timer_alloc(size_t payload)
{
	size_t size = rvl_io_payload_offset(
	    rvl_io_payload_offset(sizeof(rvl_io_timer_t)) + payload);
	auto *t = static_cast<rvl_io_timer_t *>(aligned_alloc(16, size));

	if (t == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Could not allocate timer.\n");
		return nullptr;
	}
	memset(t, 0, size);
	return t;
}

rvl_io_timer_t *
_rvl_io_timer_delay_create(int64_t rel_expiry, rvl_io_timer_handler_t *handler,
    const char *handler_name, size_t payload)
{
	rvl_io_timer_t *t = timer_alloc(payload);

	// Reading the clock can fail after the allocation. No wheel or reader has seen the timer yet,
	// so a plain free is enough.
	if (t != nullptr &&
	    !_rvl_io_timer_delay_init(t, rel_expiry, handler, handler_name)) {
		free(t);
		return nullptr;
	}
	return t;
}

rvl_io_timer_t *
_rvl_io_timer_deadline_create(int64_t abs_expiry,
    rvl_io_timer_handler_t *handler, const char *handler_name, size_t payload)
{
	rvl_io_timer_t *t = timer_alloc(payload);

	// The result can be ignored: a deadline needs no clock reading, and timer_init returns true on
	// every path.
	if (t != nullptr)
		_rvl_io_timer_deadline_init(
		    t, abs_expiry, handler, handler_name);
	return t;
}

void *
rvl_io_timer_payload(rvl_io_timer_t *timer)
{
	return reinterpret_cast<char *>(timer) +
	    rvl_io_payload_offset(sizeof(*timer));
}

static rvl_timerset *
timerset_create(clockid_t clock)
{
	auto *ts = static_cast<rvl_timerset *>(calloc(1, sizeof(rvl_timerset)));

	if (ts == nullptr)
		return nullptr;
	if (!rvl_timerset_init(ts, clock, rvl_timer_clock)) {
		free(ts);
		return nullptr;
	}
	return ts;
}

bool
rvl_io_timersets_prepare(rvl_pu *pu)
{
	for (clockid_t clock :
	    {RVL_TIMER_DELAY_CLOCK, RVL_TIMER_DEADLINE_CLOCK}) {
		rvl_timerset **slot = wheel_slot(pu, clock);
		// A wheel that exists is kept with its timers, so a call repeated after a failure creates
		// just what is still absent.
		if (*slot != nullptr)
			continue;
		*slot = timerset_create(clock);
		if (*slot == nullptr) {
			rvl_log(RVL_LOG_EMERG,
			    "Could not create timerset for clock %s.\n",
			    rvl_timer_clock_name(clock));
			return false;
		}
	}
	return true;
}

bool
rvl_io_timer_arm(rvl_io_timer_t *timer)
{
	check_owner(timer);
	rvl_assert((timer->flags & RVL_IO_TIMER_F_DESTROYED) == 0);
	rvl_timerset **slot = wheel_slot(timer->owner, timer->clock);
	// Linking a timer twice would corrupt the bucket list, as it has a single bucket_linkage.
	if (timer->flags & RVL_IO_TIMER_F_ARMED) {
		rvl_log(RVL_LOG_ERROR,
		    "Declined attempt to add already-added timer %p to "
		    "timerset %p.\n",
		    (void *)timer, (void *)*slot);
		return false;
	}
	// Every unit with an event loop has its wheels from its start.
	if (*slot == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "Declined timer %p on unit %s, which has no event loop.\n",
		    (void *)timer, timer->owner->name);
		errno = EINVAL;
		return false;
	}
	rvl_timerset_add(*slot, timer);
	return true;
}

// Leaves abs_expiry as it was, so arming the timer again restores the same expiry.
bool
rvl_io_timer_disarm(rvl_io_timer_t *timer)
{
	check_owner(timer);
	rvl_assert((timer->flags & RVL_IO_TIMER_F_DESTROYED) == 0);
	rvl_timerset *ts = *wheel_slot(timer->owner, timer->clock);
	if ((timer->flags & RVL_IO_TIMER_F_ARMED) == 0) {
		rvl_log(RVL_LOG_ERROR,
		    "Declined removal of not-added timer %p from timerset "
		    "%p.\n",
		    (void *)timer, (void *)ts);
		return false;
	}
	if (timer->timerset != ts) {
		rvl_log(RVL_LOG_ERROR,
		    "Declined removal of timer %p from non-owning timerset "
		    "%p.\n",
		    (void *)timer, (void *)ts);
		return false;
	}
	rvl_timerset_remove(ts, timer);
	return true;
}

bool
rvl_io_timer_is_armed(const rvl_io_timer_t *timer)
{
	return (timer->flags & RVL_IO_TIMER_F_ARMED) != 0;
}

// For a delay timer expiry counts from now; for a deadline timer it is the absolute second. The
// clock is read before anything changes, so on failure the timer keeps its old expiry and stays
// armed if it was.
bool
rvl_io_timer_reset(rvl_io_timer_t *timer, int64_t expiry)
{
	check_owner(timer);
	rvl_assert((timer->flags & RVL_IO_TIMER_F_DESTROYED) == 0);
	int64_t abs_expiry = expiry;
	if (timer->clock == RVL_TIMER_DELAY_CLOCK) {
		int64_t now = 0;

		if (!delay_now(&now))
			return false;
		abs_expiry = now + expiry;
	} else {
		rvl_log(RVL_LOG_DEBUG, "Reset deadline timer %p to %jd.\n",
		    (void *)timer, (intmax_t)expiry);
	}
	// The wheel files timers by expiry, so an armed one is taken out before the change and put
	// back after it. Both calls sit inside rvl_assert and rely on it evaluating its argument in
	// every build.
	if (rvl_io_timer_is_armed(timer)) {
		rvl_assert(rvl_io_timer_disarm(timer));
		timer->abs_expiry = abs_expiry;
		rvl_assert(rvl_io_timer_arm(timer));
	} else {
		timer->abs_expiry = abs_expiry;
	}
	return true;
}

bool
rvl_io_timer_rearm(rvl_io_timer_t *timer, int64_t expiry, const char *what)
{
	// Reset has already put an armed timer back in its wheel, and arming it again would be
	// declined; only an unarmed one needs the second call.
	if (rvl_io_timer_reset(timer, expiry) &&
	    (rvl_io_timer_is_armed(timer) || rvl_io_timer_arm(timer)))
		return true;
	rvl_log(RVL_LOG_ERROR, "%s: cannot rearm its timer: %s\n", what,
	    rvl_strerror(errno));
	return false;
}

bool
rvl_io_timer_float(rvl_io_timer_t *timer)
{
	bool ok = rvl_io_timer_disarm(timer);

	rvl_log(RVL_LOG_DEBUG, "%s timer: %p\n",
	    ok ? "Floated" : "Failed to float", (void *)timer);
	return ok;
}

// Undoes rvl_io_timer_float. The expiry is the one stored, so time spent floated is not added to
// it.
bool
rvl_io_timer_pin(rvl_io_timer_t *timer)
{
	bool ok = rvl_io_timer_arm(timer);

	rvl_log(RVL_LOG_DEBUG, "%s timer: %p\n",
	    ok ? "Pinned" : "Failed to pin", (void *)timer);
	return ok;
}

void
rvl_io_timer_deinit(rvl_io_timer_t *timer)
{
	// Goes to the wheel directly because rvl_io_timer_disarm asserts that the destroyed flag is
	// clear, and rvl_io_timer_destroy sets it before coming here. An unarmed timer is in no wheel
	// and may be released from any thread.
	if (rvl_io_timer_is_armed(timer)) {
		check_owner(timer);
		rvl_timerset_remove(timer->timerset, timer);
	}
	timer->owner = nullptr;
}

static void
timer_free(rvl_ck_entry_t *entry)
{
	// The callback receives the embedded smr_entry; stepping back by its offset gives the start of
	// the allocation.
	auto *t =
	    reinterpret_cast<rvl_io_timer_t *>(reinterpret_cast<char *>(entry) -
	        offsetof(rvl_io_timer_t, smr_entry));

	rvl_log(RVL_LOG_DEBUG, "Timer %p destroyed.\n", (void *)t);
	free(t);
}

// For timers from the create functions only, since the memory ends in free; one embedded in
// another object takes rvl_io_timer_deinit.
void
rvl_io_timer_destroy(rvl_io_timer_t *timer)
{
	rvl_assert((timer->flags & RVL_IO_TIMER_F_DESTROYED) == 0);
	timer->flags |= RVL_IO_TIMER_F_DESTROYED;
	rvl_io_timer_deinit(timer);
	rvl_log(RVL_LOG_DEBUG,
	    "Timer %p will be destroyed at SMR epochcompletion.\n",
	    (void *)timer);
	rvl_pu *pu = rvl_pu_current();
	if (pu != nullptr && (pu->flags & RVL_PU_F_SMR) != 0)
		rvl_smr_call(&timer->smr_entry, timer_free);
	else
		timer_free(
		    &timer
		         ->smr_entry); // no reader can see a unit without reclamation
}

void
rvl_io_timers_dispatch_through_now(void)
{
	rvl_pu *pu = rvl_pu_current();

	if (pu == nullptr)
		return;
	if (pu->abstimerset != nullptr)
		rvl_timerset_dispatch_through_now(pu->abstimerset);
	if (pu->reltimerset != nullptr)
		rvl_timerset_dispatch_through_now(pu->reltimerset);
}

// Milliseconds from now until the wheel next needs to run (at most
// `most`), -1 when it holds no timer.
static int
wheel_wait_ms(const rvl_timerset *ts, int most)
{
	if (ts == nullptr || ts->num_timers == 0)
		return -1;
	struct timespec tp;
	// A clock that cannot be read is read again in a second.
	if (ts->now(ts->clock, &tp) != 0)
		return most < 1000 ? most : 1000;
	// With the next wakeup at 105 and the clock at 103.25, this is 2000000000 - 250000000, or
	// 1750000000 ns.
	int64_t left_ns = (rvl_timerset_next_wakeup(ts) - tp.tv_sec) *
	        INT64_C(1000000000) -
	    tp.tv_nsec;
	if (left_ns <= 0)
		return 0;
	// Rounds up, so 1500001 ns becomes 2 ms. Rounding down would end the wait before the second is
	// reached and make the loop spin on zero waits.
	int64_t ms = (left_ns + 999999) / 1000000;
	// Compared in 64 bits before the cast, so a very distant expiry is cut to the limit and does
	// not wrap.
	return ms < most ? (int)ms : most;
}

int
rvl_io_timers_wait_ms(void)
{
	rvl_pu *pu = rvl_pu_current();

	if (pu == nullptr)
		return -1;
	int rel = wheel_wait_ms(pu->reltimerset, INT32_MAX);
	int abs = wheel_wait_ms(pu->abstimerset, RVL_TIMERSET_DEADLINE_WAIT_MS);
	// -1 means no timer and must not win as the smaller number: 5000 and -1 give 5000, while two
	// empty wheels give -1.
	if (rel < 0)
		return abs;
	return abs >= 0 && abs < rel ? abs : rel;
}
