// The loader's state machine: a count of outstanding work whose fall to
// zero moves the state one step on, and the work of each new state.

#include "objstore/disk_object.h"
#include "objstore/loader.h"

#include <inttypes.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "base/config.h"
#include "core/pu.h"
#include "core/smr.h"
#include "core/timer.h"
#include "base/invariant.h"
#include "base/log.h"
#include "objstore/ns.h"
#include "objstore/ns_reload.h"
#include "objstore/object_attachment.h"
#include "objstore/objstore_tenancy.h"
#include "objstore/subsystems.h"

namespace {

struct {
	rvl_storage_dispatcher_set_t dps;
	uint32_t state;
	int32_t refs;
} loader_ctx;

// The loading made a record for every object of the store and folded each
// back into its table's one-word form, beside its batches and lookups: all
// freed, on many units at once and in among what lives on, so that the
// allocator kept their pages (some 300 bytes per object) for the life of
// the process. Those frees are deferred past a grace period on the unit that
// made them, and run there, in that unit's arena. So once the loader is
// complete every unit with a reclamation record is asked for two grace
// periods of its own: the frees it had deferred until its first request run
// on it right after that request's answer, and the second answer comes
// after them. When the last unit has answered its second, the
// free pages of every arena go back to the system, once.
struct trim_round {
	std::atomic<uint32_t> left{1}; // one per unit asked, one for the asker
	size_t units = 0;
};

void
release_loading_memory(trim_round *round)
{
	if (round != nullptr &&
	    round->left.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
	malloc_trim(0);
	rvl_log(RVL_LOG_INFO,
	    "Memory freed by the loading returned to the system (%zu units "
	    "past two grace periods).\n",
	    round != nullptr ? round->units : (size_t)0);
	delete round;
}

void
unit_second_grace(void *cl)
{
	release_loading_memory(static_cast<trim_round *>(cl));
}

void
unit_first_grace(void *cl)
{
	if (!rvl_smr_gc(unit_second_grace, cl))
		unit_second_grace(cl);
}

void *
unit_flush(rvl_pu_task_t *, void *cl)
{
	if (!rvl_smr_gc(unit_first_grace, cl))
		unit_second_grace(cl);
	return nullptr;
}

bool
reclaims(const rvl_pu_t *pu)
{
	const unsigned long both = RVL_PU_F_EPOLL | RVL_PU_F_SMR;
	return pu != nullptr && (pu->flags & both) == both;
}

void
ask_unit(rvl_pu_t *pu, void *cl)
{
	auto *round = static_cast<trim_round *>(cl);
	if (!reclaims(pu))
		return;
	round->left.fetch_add(1, std::memory_order_relaxed);
	round->units++;
	rvl_pu_send(pu, unit_flush, round, nullptr);
}

void
release_loading_memory_later(void)
{
	if (!reclaims(rvl_pu_current())) {
		release_loading_memory(nullptr);
		return;
	}
	auto *round = new (std::nothrow) trim_round;
	if (round == nullptr) {
		release_loading_memory(nullptr);
		return;
	}
	rvl_pu_foreach(ask_unit, round);
	release_loading_memory(round);
}

const char *
bool_text(bool b)
{
	return b ? "true" : "false";
}

void
state_set(loader_state_t s)
{
	__atomic_store_n(&loader_ctx.state, (uint32_t)s, __ATOMIC_RELEASE);
}

bool
clear_project(const rvl_objstore_project_t *p, void *)
{
	rvl_ns_option_unset(p->ns, RVL_NS_C_RELOAD);
	uint64_t max_id = RVL_NS_TXID_END, count = 0;
	rvl_ns_lut_clear_unused(p->ns, 1, &max_id, &count);
	rvl_log(RVL_LOG_DEBUG,
	    "%u were in flight, maxid: %" PRIx64 " first_invalid %llu\n",
	    (unsigned)count, max_id, (unsigned long long)max_id);
	return true;
}

// A killed server leaves the pages it had written since its last sync with
// stale checksums, which the next start marks corrupt. Every object is on
// disk by now, so the rows of those pages are indexed again from their
// objects and the marks cleared; a database that is not corrupt is left
// alone.
bool
repair_project(const rvl_objstore_project_t *p, void *)
{
	rvl_error_t e = {};
	if (rvl_ns_reload(p->ns, 0, 0, 0, nullptr, true, &e) ==
	    RVL_NS_RELOAD_FAILED)
		rvl_log(RVL_LOG_ERROR,
		    "[%s/%s] Unable to repair the project's rvldb: %s\n",
		    p->universe, p->name, rvl_error_message(&e));
	return true;
}

// The stale in-flight slots of transactions that never finished (but for
// the rows claimed by reports to index again), and the re-index requests
// that this start has honoured.
void
synchronise(void)
{
	cf.reprocess = false;
	rvl_loader_addref(&loader_ctx);
	rvl_objstore_tenancy()->project_foreach(clear_project, nullptr);
	// The rows that reports indexed before the stop hold stay theirs.
	rvl_object_loader_rows_in_flight();
	rvl_loader_delref(&loader_ctx);
}

// Tests hold the loader back while the file that RVL_TEST_LOADER_HOLD names
// exists, so that what the server does before it is ready can be seen; the
// file that RVL_TEST_LOADER_HOLD_INDEXING names holds it in the indexing
// state the same way, so that what runs while it indexes can be.
struct hold {
	const char *path;
	rvl_io_timer_t *timer;
	const char *state;
};
hold holds[2] = {{nullptr, nullptr, "held"},
    {nullptr, nullptr, "held in its indexing state"}};

void
hold_check(rvl_io_timer_t *timer)
{
	hold *h = *static_cast<hold **>(rvl_io_timer_payload(timer));
	if (access(h->path, F_OK) == 0) {
		if (!rvl_io_timer_reset(timer, 1) || !rvl_io_timer_arm(timer))
			rvl_log(RVL_LOG_ERROR,
			    "test hold: unable to arm its timer.\n");
		return;
	}
	rvl_log(RVL_LOG_NOTICE, "test hold: loader released.\n");
	rvl_loader_delref(h);
}

void
hold_start(hold *h, const char *variable)
{
	h->path = getenv(variable);
	if (h->path == nullptr || h->path[0] == '\0')
		return;
	rvl_loader_addref(h);
	h->timer = rvl_io_timer_delay_create(1, hold_check, sizeof(hold *));
	if (h->timer != nullptr)
		*static_cast<hold **>(rvl_io_timer_payload(h->timer)) = h;
	if (h->timer == nullptr || !rvl_io_timer_arm(h->timer)) {
		rvl_log(RVL_LOG_EMERG, "test hold: unable to arm its timer.\n");
		rvl_exit_failure();
	}
	rvl_log(RVL_LOG_NOTICE, "test hold: loader %s while %s exists.\n",
	    h->state, h->path);
}

void
advance(void)
{
	loader_state_t s = rvl_loader_state();
	rvl_assert(s < RVL_LOADER_STATE_DONE);
	s = static_cast<loader_state_t>(s + 1);
	state_set(s);
	switch (s) {
	case RVL_LOADER_STATE_MIGRATIONS:
		if (!rvl_migration_execute(RVL_MIGRATION_EP_POST_LOADER)) {
			rvl_log(RVL_LOG_ERROR,
			    "Failed running post loader migrations.\n");
			rvl_exit_failure();
		}
		state_set(RVL_LOADER_STATE_SYNCING);
		synchronise();
		break;
	case RVL_LOADER_STATE_SYNCING:
		synchronise();
		break;
	case RVL_LOADER_STATE_INDEXING:
		rvl_log(RVL_LOG_INFO, "Namespaces loaded, indexing started.\n");
		rvl_ns_event_listener_kick();
		rvl_loader_addref(&loader_ctx);
		hold_start(&holds[1], "RVL_TEST_LOADER_HOLD_INDEXING");
		rvl_object_loader_index();
		rvl_loader_delref(&loader_ctx);
		break;
	case RVL_LOADER_STATE_DONE:
		// Attachment ids found on disk have all been seen: new
		// attachments are known whole from their creation on.
		rvl_object_attachments_loader_done(true);
		rvl_log(RVL_LOG_INFO, "Loader complete.\n");
		rvl_objstore_tenancy()->project_foreach(
		    repair_project, nullptr);
		release_loading_memory_later();
		break;
	default:
		rvl_assert(!"loader state out of range");
	}
}

} // namespace

loader_state_t
rvl_loader_state(void)
{
	return static_cast<loader_state_t>(
	    __atomic_load_n(&loader_ctx.state, __ATOMIC_ACQUIRE));
}

void
rvl_loader_absent(void)
{
	rvl_assert(rvl_loader_state() == RVL_LOADER_STATE_NOT_STARTED);
	state_set(RVL_LOADER_STATE_DONE);
}

bool
rvl_loader_objects_ready(void)
{
	return rvl_loader_state() >= RVL_LOADER_STATE_INDEXING;
}

bool
rvl_loader_complete(void)
{
	return rvl_loader_state() == RVL_LOADER_STATE_DONE;
}

void
_rvl_loader_addref(void *holder, const char *fn, size_t line)
{
	loader_state_t s = rvl_loader_state();
	rvl_assert(
	    s >= RVL_LOADER_STATE_PROCESSING && s <= RVL_LOADER_STATE_INDEXING);
	int32_t n = __atomic_add_fetch(&loader_ctx.refs, 1, __ATOMIC_ACQ_REL);
	bool overload = n <= 0;
	rvl_assert(overload == false);
	rvl_log(RVL_LOG_DEBUG, "[%s:%zu] loader (state %d) held by %p -> %d\n",
	    fn, line, (int)s, holder, n);
}

void
_rvl_loader_delref(void *holder, const char *fn, size_t line)
{
	int32_t n = __atomic_sub_fetch(&loader_ctx.refs, 1, __ATOMIC_ACQ_REL);
	rvl_assert(n >= 0);
	rvl_log(RVL_LOG_DEBUG,
	    "[%s:%zu] loader (state %d) rele by %p -> %d (%s)\n", fn, line,
	    (int)rvl_loader_state(), holder, n, bool_text(n == 0));
	if (n == 0)
		advance();
}

void
rvl_loader_subsystem_init(struct json_object *json)
{
	rvl_log(RVL_LOG_NOTICE, "Initializing loader subsystem.\n");
	rvl_disk_object_crash_guard_install();
	// The record starts zeroed (NOT_STARTED), and other units read its
	// state from their start: it is never written over whole.
	state_set(RVL_LOADER_STATE_PROCESSING);
	rvl_loader_addref(&loader_ctx);
	if (!rvl_storage_dispatch_init(
	        &loader_ctx.dps, RVL_STORAGE_DISPATCH_T_ONESHOT)) {
		rvl_log(RVL_LOG_EMERG, "Failed to init loader dispatchers.\n");
		rvl_exit_failure();
	}
	hold_start(&holds[0], "RVL_TEST_LOADER_HOLD");
	if (!rvl_object_loader_init(json, &loader_ctx.dps))
		rvl_exit_failure();
	rvl_loader_delref(&loader_ctx);
}
