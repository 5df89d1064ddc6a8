// The hang checker: a unit is hung when it has stayed inside one loop
// iteration, without a tick, for longer than the time-out as seen by two
// checks. Units waiting for events are never reported; a check leaves
// their last sighting as it was, so a unit seen in a new iteration more
// than the time-out after its last sighting (back from a long wait, say)
// is said to be "alive again".
//
// The checks run on the maintenance unit's timer and skip that unit: a
// maintenance unit stuck inside a handler stops the checks themselves, so
// nothing here reports it. Its heartbeat stops with it, which an outside
// supervisor watching GIMLI_HB_FD sees.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/pu.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"

struct rvl_pu_watchdog_snapshot {
	// When the unit was last seen in a new loop iteration, in monotonic
	// seconds; 0 for never.
	uint64_t timestamp;
	rvl_pu_watchdog_t value;
};

struct rvl_pu_watchdog_monitor {
	std::vector<rvl_pu_watchdog_snapshot> snapshot;
	unsigned int timeout;
};

rvl_pu_watchdog_monitor_t *
rvl_pu_watchdog_monitor_create(unsigned int timeout)
{
	auto *m = new rvl_pu_watchdog_monitor();

	m->timeout = timeout;
	m->snapshot.resize(rvl_pu_count());
	return m;
}

namespace {

uint64_t
monotonic_seconds(void)
{
	return (uint64_t)rvl_monotonic_ms() / 1000;
}

rvl_pu_watchdog_clock_fn *clock_fn = monotonic_seconds;

struct check_ctx {
	rvl_pu_watchdog_monitor_t *m;
	uint64_t now;
	size_t i;
	rvl_pu_t *self;
	rvl_pu_t *hung;
	uint64_t hung_since;
};

void
check_one(rvl_pu_t *pu, void *arg)
{
	auto *c = static_cast<check_ctx *>(arg);
	size_t i = c->i++;

	if (i >= c->m->snapshot.size() || c->hung != nullptr || pu == c->self ||
	    (pu->flags & RVL_PU_F_NO_WATCHDOG) != 0)
		return;
	rvl_pu_watchdog_t v;
	v.a = __atomic_load_n(&pu->watchdog.a, __ATOMIC_RELAXED);
	v.b = __atomic_load_n(&pu->watchdog.b, __ATOMIC_RELAXED);
	if (v.a == v.b)
		return; // waiting for events: its last sighting stands
	rvl_pu_watchdog_snapshot &s = c->m->snapshot[i];
	// Inside the iteration seen last time.
	if (v.a == s.value.a && s.timestamp != 0) {
		uint64_t since = c->now - s.timestamp;

		rvl_log(RVL_LOG_WARNING,
		    "%s(%u) might be hung (%jus) because of `%s`...\n",
		    pu->name, pu->id, (uintmax_t)since,
		    pu->wait_msg != nullptr ? pu->wait_msg : "<null>");
		if (since > c->m->timeout) {
			c->hung = pu;
			c->hung_since = s.timestamp;
		}
		return;
	}
	rvl_log(RVL_LOG_DEBUG,
	    "[%p] %s(%u) snap@%ld %lu/%lu prev@%ld %lu/%lu\n", (void *)pu,
	    pu->name, pu->id, (long)c->now, (unsigned long)v.a,
	    (unsigned long)v.b, (long)s.timestamp, (unsigned long)s.value.a,
	    (unsigned long)s.value.b);
	if (s.timestamp != 0 && c->now - s.timestamp > c->m->timeout)
		rvl_log(RVL_LOG_INFO, "%s(%u) is alive again...\n", pu->name,
		    pu->id);
	s = {c->now, v};
}

} // namespace

bool
rvl_pu_watchdog_check(
    rvl_pu_watchdog_monitor_t *m, rvl_pu_t **pu, uint64_t *timestamp)
{
	const uint64_t now_s = clock_fn();
	size_t n = rvl_pu_count();
	if (n != m->snapshot.size()) {
		m->snapshot.assign(n, rvl_pu_watchdog_snapshot{});
	}
	check_ctx c = {m, now_s, 0, rvl_pu_current(), nullptr, 0};
	rvl_pu_foreach(check_one, &c);
	if (c.hung != nullptr) {
		*pu = c.hung;
		*timestamp = c.hung_since;
		return false;
	}
	return true;
}

void
rvl_pu_watchdog_clock_set(rvl_pu_watchdog_clock_fn *fn)
{
	clock_fn = fn != nullptr ? fn : monotonic_seconds;
}
