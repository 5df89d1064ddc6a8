// Console commands "pu" and "dispatch".
#include <hwloc.h>
#include <stdlib.h>
#include <string.h>

#include "base/cbuf.h"
#include "core/console.h"
#include "core/pu.h"
#include "core/pu_internal.h"
#include "core/topology.h"
#include "base/log.h"

namespace {

// Answers the console commands that list units and dispatchers. For units, the handler puts a
// context on its stack and sends it through rvl_pu_foreach, which calls back once per unit to
// print a block and a separator. The whole listing is therefore written under the unit list's read
// lock. The iterator cannot be stopped, so the first failed write sets a flag in the context that
// turns the remaining visits into no-ops. The commands exist only once the registration function
// at the end has run.
const char separator[] = "-----------------------------------------------------"
                         "-------------------\n";

// Lives on pu_command's stack for one listing. state points to that function's local, which it
// returns to the console afterwards.
struct list_ctx {
	rvl_console_session_t *session;
	rvl_console_session_state_t *state;
	bool events;
	bool failed;
};

// Stops at the first failed write and returns false. It takes no lock, so the caller must keep the
// list from changing. The mask prints by position: read and close without write gives "r-c".
bool
print_events(list_ctx *c, const char *kind, struct rvl_io_event_list *list)
{
	rvl_io_event_t *ev;

	TAILQ_FOREACH(ev, list, floatpin_linkage)
	{
		if (!rvl_console_printf(c->session, c->state,
		        "   Event: %s fd:%d mask:%c%c%c handler:%s(%p)\n", kind,
		        ev->fd, (ev->mask & RVL_IO_EVENT_READ) ? 'r' : '-',
		        (ev->mask & RVL_IO_EVENT_WRITE) ? 'w' : '-',
		        (ev->mask & RVL_IO_EVENT_CLOSE) ? 'c' : '-',
		        ev->handler_name != nullptr ? ev->handler_name
		                                    : "<null>",
		        (void *)ev))
			return false;
	}
	return true;
}

// One unit's block; false when output failed.
bool
print_unit(list_ctx *c, rvl_pu_t *pu)
{
	// The session's own buffer, for helpers that append to it directly instead of going through
	// rvl_console_printf.
	rvl_cbuf_t **out = rvl_console_buffer(c->session);

// Leaves print_unit with false when a write fails, so it must not be used while a lock is held;
// the event listing below keeps its result in a variable instead.
#define P(...)                                                              \
	do {                                                                \
		if (!rvl_console_printf(c->session, c->state, __VA_ARGS__)) \
			return false;                                       \
	} while (0)
	P("    Name: %s\n", pu->name);
	P("     PID: %ju\n", (uintmax_t)pu->pid);
	// Other threads may change the load while it is printed, hence one atomic read for both the
	// test and the output.
	int32_t load = __atomic_load_n(&pu->write.load, __ATOMIC_RELAXED);
	if (load != 0)
		P("    Load: %d\n", load);
	P("Features: %s%s\n", (pu->flags & RVL_PU_F_EPOLL) ? "epoll " : "",
	    (pu->flags & RVL_PU_F_SMR) ? "smr " : "");
	P("Workload: %s%s%s%s%s\n",
	    (pu->workload & RVL_PU_WORKLOAD_DISK) ? "disk " : "",
	    (pu->workload & RVL_PU_WORKLOAD_NETWORK) ? "network " : "",
	    (pu->workload & RVL_PU_WORKLOAD_CPU) ? "cpu " : "",
	    (pu->workload & RVL_PU_WORKLOAD_IDLE) ? "idle " : "",
	    (pu->workload & RVL_PU_WORKLOAD_RT) ? "rt " : "");
	P("   Cores: ");
	if (!rvl_pu_cores_print(out, pu->cpuset))
		return true; // the block ends at the diagnostic
	P("\n");
	if (pu->flags & RVL_PU_F_SMR) {
		rvl_ck_record_stat_t st;

		rvl_ck_record_stat(pu->smr.record, &st);
		P("     SMR: %uG [+%u] %u ([+%u] %u, [+%u] %u) / %up %uP %ur "
		  "%luR %uD %uHW (%s:%u)\n",
		    st.global_epoch, st.active, st.epoch, st.bucket_count[0],
		    st.bucket_epoch[0], st.bucket_count[1], st.bucket_epoch[1],
		    st.n_pending, st.n_peak, pu->gc_threshold,
		    (unsigned long)pu->n_gc_reclaims, st.n_dispatch,
		    pu->smr.highwater, pu->smr.fn_highwater,
		    pu->smr.line_highwater);
		P("     - active:");
		for (auto *e = pu->smr.active; e != nullptr; e = e->entry)
			if (!rvl_smr_section_entry_print(out, e))
				return false;
		P("\n     - free:");
		for (auto *e = pu->smr.free; e != nullptr; e = e->entry)
			if (!rvl_smr_section_entry_print(out, e))
				return false;
		P("\n");
	}
	// A unit without the epoll flag never had its notify set up by rvl_pu_put, so its event lists
	// must not be walked.
	if (c->events && (pu->flags & RVL_PU_F_EPOLL)) {
		// Held over both walks, with the floated list's own mutex taken inside it. A failed write
		// only clears ok, so both locks are released before the function returns.
		rvl_io_event_destroy_lock();
		bool ok = print_events(c, "PIN", &pu->notify.pinned_events);
		if (ok) {
			pthread_mutex_lock(&pu->notify.floated_events_mutex);
			ok = print_events(c, "FLT", &pu->notify.floated_events);
			pthread_mutex_unlock(&pu->notify.floated_events_mutex);
		}
		rvl_io_event_destroy_unlock();
		if (!ok)
			return false;
	}
#undef P
	return true;
}

// The separator is part of the unit's output: if it fails, the listing counts as failed too.
void
list_one(rvl_pu_t *pu, void *arg)
{
	auto *c = static_cast<list_ctx *>(arg);

	if (c->failed)
		return;
	if (!print_unit(c, pu) ||
	    !rvl_console_printf(c->session, c->state, "%s", separator))
		c->failed = true;
}

// argv starts after the command's name, so "pu list -e" arrives as two arguments with "list"
// first. Another second word gives the plain list; other forms print the usage.
rvl_console_session_state_t
pu_command(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	if ((argc == 1 || argc == 2) && strcmp(argv[0], "list") == 0) {
		list_ctx c = {session, &state,
		    argc == 2 && strcmp(argv[1], "-e") == 0, false};

		rvl_pu_foreach(list_one, &c);
		return state;
	}
	rvl_console_printf(session, &state, "Usage: pu list [-e]\n");
	return state;
}

rvl_console_session_state_t
dispatch_command(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	if (argc == 1 && strcmp(argv[0], "list") == 0) {
		rvl_pu_dispatch_list_print(session, &state);
		return state;
	}
	rvl_console_printf(session, &state, "Usage: dispatch <list>\n");
	return state;
}

} // namespace

// The second command is registered only if the first succeeded; either failure ends the process.
void
rvl_pu_console_register(void)
{
	if (!rvl_console_register(
	        pu_command, "pu", "Manage processing units.") ||
	    !rvl_console_register(
	        dispatch_command, "dispatch", "Manage dispatchers."))
		rvl_exit_failure();
}
