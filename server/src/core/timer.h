#pragma once
// Timers of a processing unit: delay timers on the monotonic clock and
// deadline timers on the wall clock, each kind kept in a hierarchical wheel
// (rvl_timerset) of one-second resolution: three levels of 64 buckets and an
// overflow bucket. A unit's wheels hold no descriptor: the unit's loop waits
// no longer than until the nearest wheel next needs to run.

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>
#include <time.h>

#include "core/ck_glue.h"

struct rvl_pu;
struct rvl_timerset;

#define RVL_TIMER_DELAY_CLOCK CLOCK_MONOTONIC
#define RVL_TIMER_DEADLINE_CLOCK CLOCK_REALTIME

#define RVL_IO_TIMER_F_ARMED 0x1u
#define RVL_IO_TIMER_F_DESTROYED 0x2u

typedef struct rvl_io_timer rvl_io_timer_t;
typedef void rvl_io_timer_handler_t(rvl_io_timer_t *);

struct rvl_io_timer {
	clockid_t clock;
	struct rvl_pu *owner;
	int64_t abs_expiry; // whole seconds on clock
	rvl_io_timer_handler_t *handler;
	const char *handler_name;
	struct rvl_timerset *timerset; // while armed
	uint32_t flags;
	uint32_t owning_bucket;
	TAILQ_ENTRY(rvl_io_timer) bucket_linkage;
	rvl_ck_entry_t smr_entry;
	// The caller's payload follows, 16-byte aligned.
} __attribute__((aligned(16)));

// Wheel geometry: a level-n bucket spans 64^(n-1) seconds.
#define RVL_TIMERSET_SLOTS 64u
#define RVL_TIMERSET_LEVEL2 64u
#define RVL_TIMERSET_LEVEL3 128u
#define RVL_TIMERSET_OVERFLOW 192u
#define RVL_TIMERSET_N_BUCKETS 193u
#define RVL_TIMERSET_EPOCH (64 * 64 * 64)

// Reads a clock; the seam through which tests drive wheels with a fake clock.
typedef int rvl_timer_clock_fn(clockid_t, struct timespec *);

TAILQ_HEAD(rvl_timerset_bucket, rvl_io_timer);

struct rvl_timerset {
	clockid_t clock;
	uint32_t num_timers;
	// Always epoch_origin + level1_cursor + 64 level2_cursor + 4096 level3_cursor.
	int64_t current_time;
	int64_t epoch_origin;
	unsigned int level1_cursor, level2_cursor, level3_cursor;
	uint32_t num_level1_timers, num_level2_timers, num_level3_timers,
	    num_overflow_timers;
	struct rvl_timerset_bucket buckets[RVL_TIMERSET_N_BUCKETS];
	rvl_timer_clock_fn *now;
};

// Clock reader used by wheels created from now on (tests replace it).
extern rvl_timer_clock_fn *rvl_timer_clock;
const char *rvl_timer_clock_name(clockid_t clock);

bool _rvl_io_timer_delay_init(rvl_io_timer_t *timer, int64_t rel_expiry,
    rvl_io_timer_handler_t *handler, const char *handler_name);
bool _rvl_io_timer_deadline_init(rvl_io_timer_t *timer, int64_t abs_expiry,
    rvl_io_timer_handler_t *handler, const char *handler_name);
rvl_io_timer_t *_rvl_io_timer_delay_create(int64_t rel_expiry,
    rvl_io_timer_handler_t *handler, const char *handler_name, size_t payload);
rvl_io_timer_t *_rvl_io_timer_deadline_create(int64_t abs_expiry,
    rvl_io_timer_handler_t *handler, const char *handler_name, size_t payload);

#define rvl_io_timer_delay_init(T, E, H) \
	_rvl_io_timer_delay_init((T), (E), (H), #H)
#define rvl_io_timer_deadline_init(T, E, H) \
	_rvl_io_timer_deadline_init((T), (E), (H), #H)
#define rvl_io_timer_delay_create(E, H, P) \
	_rvl_io_timer_delay_create((E), (H), #H, (P))
#define rvl_io_timer_deadline_create(E, H, P) \
	_rvl_io_timer_deadline_create((E), (H), #H, (P))

void *rvl_io_timer_payload(rvl_io_timer_t *timer);
// Makes the unit's timer wheels (one a clock) at the unit's start; they are
// kept for its life and need no descriptor, so that arming a timer never
// needs a resource (a timer that could not be armed at the descriptor limit
// would never fire: an accept back-off, a retry).
bool rvl_io_timersets_prepare(struct rvl_pu *pu);
// Never fails for want of a resource: false only for a timer already armed
// or a unit without an event loop (errno EINVAL).
bool rvl_io_timer_arm(rvl_io_timer_t *timer);
bool rvl_io_timer_disarm(rvl_io_timer_t *timer);
bool rvl_io_timer_is_armed(const rvl_io_timer_t *timer);
bool rvl_io_timer_reset(rvl_io_timer_t *timer, int64_t expiry);
// A fired periodic timer armed again `expiry` from now (delay clock) or at
// it; a failure is logged at ERROR naming `what` and returns false, for the
// caller to retry when it can: a background task never ends the process.
bool rvl_io_timer_rearm(
    rvl_io_timer_t *timer, int64_t expiry, const char *what);
bool rvl_io_timer_float(rvl_io_timer_t *timer);
bool rvl_io_timer_pin(rvl_io_timer_t *timer);
void rvl_io_timer_deinit(rvl_io_timer_t *timer);
void rvl_io_timer_destroy(rvl_io_timer_t *timer);

// Loop steps (the event loop calls them on the owning unit).
void rvl_io_timers_dispatch_through_now(void);
// The longest the unit's coming wait may last, in milliseconds, for its
// timers to fire on time (the timer step runs after every wait); -1 when
// no timer is armed. A deadline timer's wait is cut to
// RVL_TIMERSET_DEADLINE_WAIT_MS, so that a step of the wall clock delays it
// by no more.
#define RVL_TIMERSET_DEADLINE_WAIT_MS 60000
int rvl_io_timers_wait_ms(void);

// The wheel itself, independent of descriptors and units.
bool rvl_timerset_init(
    struct rvl_timerset *ts, clockid_t clock, rvl_timer_clock_fn *now);
void rvl_timerset_add(struct rvl_timerset *ts, rvl_io_timer_t *timer);
void rvl_timerset_remove(struct rvl_timerset *ts, rvl_io_timer_t *timer);
void rvl_timerset_dispatch_through_now(struct rvl_timerset *ts);
// Absolute second at which the wheel next needs to run.
int64_t rvl_timerset_next_wakeup(const struct rvl_timerset *ts);
