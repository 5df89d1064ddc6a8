/*
 * Runs the process's periodic upkeep on the unit that calls setup. Setup registers two console
 * commands, reads the watchdog limits, arms a timer and attaches the heartbeat, keeping what later
 * calls need in one file-wide context. Each timer run reclaims memory, checks the units for a hang
 * and then renews the heartbeat, after which the timer is armed again. A hang ends the process
 * through abort().
 */
#include <json-c/json.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/log.h"
#include "base/misc.h"
#include "core/console.h"
#include "core/heartbeat.h"
#include "core/maintainer.h"
#include "core/pu.h"
#include "core/signal.h"
#include "core/timer.h"

namespace {

// Filled in by rvl_maintainer_setup and read without a lock. hb is null when no heartbeat could be
// attached, so its users test it first.
struct {
	rvl_pu_t *pu;
	rvl_heartbeat *hb;
	rvl_pu_watchdog_monitor_t *monitor;
	rvl_io_timer_t *timer;
} maintainer_ctx;

rvl_console_session_state_t
version_command(rvl_console_session_t *s, int, const char **)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	rvl_console_printf(s, &state, "%s\n", rvl_version());
	return state;
}

rvl_console_session_state_t
pid_command(rvl_console_session_t *s, int, const char **)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	rvl_console_printf(s, &state, "%ju\n", (uintmax_t)getpid());
	return state;
}

// Handed to rvl_smr_gc as a callback, so that the heartbeat can be renewed from inside a
// reclamation and not just after the hang check.
void
maintainer_ping(void *)
{
	if (maintainer_ctx.hb != nullptr)
		rvl_heartbeat_set_state(
		    maintainer_ctx.hb, RVL_HEARTBEAT_RUNNING);
	rvl_log(RVL_LOG_DEBUG, "Tick: %p\n", (void *)maintainer_ctx.hb);
}

// The timer is armed again only after the run is over, with the interval that setup stored in its
// payload.
void
maintainer_watchdog(rvl_io_timer_t *timer)
{
	int interval = *static_cast<int *>(rvl_io_timer_payload(timer));

	rvl_maintainer_watchdog_run();
	(void)rvl_io_timer_rearm(timer, interval, "watchdog");
}

} // namespace

void
rvl_maintainer_watchdog_run(void)
{
	rvl_pu_t *hung;
	uint64_t since;

	// A stuck reclamation stops the heartbeat without stopping this timer.
	(void)rvl_smr_gc(maintainer_ping, nullptr);
	// hung and since are read only when the check answers false.
	if (!rvl_pu_watchdog_check(maintainer_ctx.monitor, &hung, &since)) {
		rvl_log(RVL_LOG_ERROR,
		    "[%p] [%s(%u)] has timed out since %ju: waiting on: `%s`\n",
		    (void *)hung, hung->name, hung->id, (uintmax_t)since,
		    hung->wait_msg != nullptr ? hung->wait_msg : "<null>");
		// SIGABRT can leave a core dump showing where the hung unit stands, which a plain exit
		// would not.
		abort();
	}
	if (maintainer_ctx.hb != nullptr)
		rvl_heartbeat_set_state(
		    maintainer_ctx.hb, RVL_HEARTBEAT_RUNNING);
	// Failures that stopped get the count of those held back.
	rvl_log_recurring_flush();
}

// A missing block, or one that is not an object, leaves both defaults, and each key overrides only
// its own. json-c turns a null or unparsable value into 0, so "timeout": null ends the process
// instead of selecting 300.
void
rvl_maintainer_watchdog_config(
    struct json_object *json, int *interval, int *timeout)
{
	struct json_object *block, *v;

	*interval = 30;
	*timeout = 300;
	if (json == nullptr ||
	    !json_object_object_get_ex(json, "watchdog", &block) ||
	    !json_object_is_type(block, json_type_object))
		return;
	if (json_object_object_get_ex(block, "interval", &v)) {
		*interval = json_object_get_int(v);
		if (*interval < 1) {
			rvl_log(
			    RVL_LOG_ERROR, "Watchdog interval must be >= 0.\n");
			rvl_exit_failure();
		}
	}
	if (json_object_object_get_ex(block, "timeout", &v)) {
		*timeout = json_object_get_int(v);
		if (*timeout < 1) {
			rvl_log(
			    RVL_LOG_ERROR, "Watchdog timeout must be > 0.\n");
			rvl_exit_failure();
		}
	}
}

void
rvl_maintainer_setup(struct json_object *json)
{
	int interval, timeout;

	rvl_log(RVL_LOG_NOTICE, "Initializing maintainer subsystem.\n");
	maintainer_ctx.pu = rvl_pu_current();
	// What this unit defers (a configuration change's records, the column
	// files of a deleted project, and what their release defers in turn)
	// waits for one grace period at the end of the round that deferred
	// it, not for the next watchdog tick.
	if (maintainer_ctx.pu != nullptr)
		rvl_pu_gc_threshold_set(maintainer_ctx.pu, 1);
	rvl_console_subsystem_init(json);
	if (!rvl_console_register(
	        version_command, "version", "Print Ravlen version.") ||
	    !rvl_console_register(
	        pid_command, "pid", "Print Ravlen primary pid."))
		rvl_exit_failure();
	rvl_maintainer_watchdog_config(json, &interval, &timeout);
	maintainer_ctx.timer = rvl_io_timer_delay_create(
	    interval, maintainer_watchdog, sizeof(int));
	if (maintainer_ctx.timer == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to allocate watchdog timer.\n");
		rvl_exit_failure();
	}
	*static_cast<int *>(rvl_io_timer_payload(maintainer_ctx.timer)) =
	    interval;
	// The payload must hold the interval before this point, because the handler reads it on its
	// first run.
	if (!rvl_io_timer_arm(maintainer_ctx.timer)) {
		rvl_log(RVL_LOG_ERROR, "Failed to arm watchdog timer.\n");
		rvl_exit_failure();
	}
	maintainer_ctx.hb = rvl_heartbeat_attach();
	if (maintainer_ctx.hb != nullptr)
		rvl_log(RVL_LOG_INFO, "Watchdog monitor attached.\n");
	else
		rvl_log(RVL_LOG_WARNING, "No watchdog monitor was found.\n");
	maintainer_ctx.monitor =
	    rvl_pu_watchdog_monitor_create((unsigned)timeout);
	(void)rvl_signal_subsystem_init();
}

// Without the null test, a thread that has no current unit would count as the maintainer before
// setup, null being equal to null.
bool
rvl_maintainer(void)
{
	return maintainer_ctx.pu != nullptr &&
	    rvl_pu_current() == maintainer_ctx.pu;
}

rvl_pu_t *
rvl_maintainer_pu_get(void)
{
	return maintainer_ctx.pu;
}
