// Objects: open, write, commit, publish, index on "object/index", and
// finalize (transaction id, attribute commit, transacted file name,
// visibility in the namespace's object table and to its listeners).

#include "objstore/object.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/cbuf.h"
#include "base/digest.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/spare.h"
#include "core/console.h"
#include "core/metrics.h"
#include "core/pu.h"
#include "core/signal.h"
#include "core/smr.h"
#include "core/topology.h"
#include "objstore/disk_object.h"
#include "objstore/loader.h"
#include "objstore/ns.h"
#include "objstore/object_attachment.h"
#include "objstore/object_fate.h"
#include "objstore/object_fork.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "objstore/storage.h"
#include "services/buffer.h"

extern const rvl_object_adapter_t *const __start_rvl_object_adapters_section[]
    __attribute__((weak));
extern const rvl_object_adapter_t *const __stop_rvl_object_adapters_section[]
    __attribute__((weak));

namespace {

struct {
	rvl_pu_group_t *index_pool;
	rvl_object_adapter_t adapters[RVL_OBJECT_FORMAT_COUNT];
	bool registered[RVL_OBJECT_FORMAT_COUNT];
	uint32_t retain_success;
	uint32_t retain_failed;
	uint32_t index_pending;
	bool skip_buffer_open;
	bool mutate_objects;
	uint32_t mutate_freq;
	struct {
		rvl_metric_counter_t *submitted;
		rvl_metric_counter_t *retained;
	} metrics;
} obj_ctx;

thread_local rvl_pu_dispatch_t *index_dispatch;

// Retention bit of each format; 0 for a format without one.
const uint32_t format_bit[RVL_OBJECT_FORMAT_COUNT] = {
    1, 2, 4, 8, 16, 0, 32, 0, 0};

struct publish_tuple {
	rvl_object_writer_t *writer;
	rvl_object_publish_cb_t *cb;
	void *cl;
	void *ctx;
	rvl_error_t error;
	rvl_pu_t *origin; // the unit that published it, where cb runs
};

// The tuple last ended on this unit, kept for its next publication (a
// tuple is made and ended by the unit that publishes).
thread_local rvl_spare<publish_tuple> spare_tuple_of_unit;

publish_tuple *
tuple_take()
{
	publish_tuple *t = spare_tuple_of_unit.take();
	if (t == nullptr)
		return static_cast<publish_tuple *>(
		    calloc(1, sizeof(publish_tuple)));
	*t = {};
	return t;
}

void
tuple_give_back(publish_tuple *t)
{
	spare_tuple_of_unit.give_back(t);
}

#define OBJ_LOG(LEVEL, OBJ, FMT, ...)                       \
	RVL_NS_LOG((LEVEL), (OBJ)->loc.ns, "[%016jx] " FMT, \
	    (uintmax_t)(OBJ)->loc.id.value, ##__VA_ARGS__)

const rvl_storage_backend_ops_t *
ops_of(rvl_object_t *obj)
{
	return obj->backend->storage->ops;
}

void
buffer_obj_addref(const char *fn, size_t line, rvl_object_t *obj, void *ctx)
{
	_rvl_object_addref(fn, line, obj, ctx);
}

void
buffer_obj_close(const char *fn, size_t line, rvl_object_t *obj, void *ctx)
{
	_rvl_object_close(fn, line, obj, ctx);
}

const rvl_buffer_object_ops_t buffer_object_ops = {
    buffer_obj_addref, buffer_obj_close};

void
object_reclaim(rvl_ck_entry_t *entry)
{
	auto *obj = reinterpret_cast<rvl_object_t *>(entry);
	if (obj->loc.name != nullptr) {
		rvl_object_fork_reclaim(obj);
		return;
	}
	rvl_object_evict(obj);
	rvl_trace_free(rvl_trace_of(obj));
}

bool
flag_match(uint32_t mask, const rvl_object_t *obj)
{
	if (obj->loc.format >= RVL_OBJECT_FORMAT_COUNT)
		return false;
	return (mask & format_bit[obj->loc.format]) != 0;
}

void
publish_event(rvl_object_t *obj, bool publication)
{
	rvl_ns_t *ns = obj->loc.ns;
	unsigned n = 0;
	rvl_ns_lock(ns);
	rvl_ns_event_listener_t *l;
	LIST_FOREACH(l, &ns->listeners, linkage)
	{
		auto fn = publication ? l->object_create : l->object_delete;
		if (fn != nullptr) {
			fn(obj, l->cl);
			n++;
		}
	}
	rvl_ns_unlock(ns);
	rvl_log(RVL_LOG_DEBUG, "%u listeners notified of %s\n", n,
	    publication ? "publication" : "failure");
}

// Retention decisions, before finalisation and after the attribute commit.
void
writer_finalize(rvl_object_writer_t *w)
{
	rvl_object_t *obj = w->obj;
	if (rvl_object_writer_successful(w)) {
		if (!rvl_object_writer_retaining(w) &&
		    flag_match(__atomic_load_n(
		                   &obj_ctx.retain_success, __ATOMIC_RELAXED),
		        obj))
			rvl_object_writer_set_retain(w);
	} else if (flag_match(__atomic_load_n(
	                          &obj_ctx.retain_failed, __ATOMIC_RELAXED),
	               obj)) {
		rvl_object_writer_set_orphan(w);
	}
	if (rvl_object_writer_is_main_obj(w) && !rvl_object_writer_retaining(w))
		__atomic_or_fetch(
		    &obj->loc.flags, RVL_OBJECT_F_DELETED, __ATOMIC_ACQ_REL);
}

void
object_orphan(rvl_object_t *obj)
{
	rvl_error_t e;
	if (obj->backend == nullptr || !ops_of(obj)->orphan_obj(obj, &e)) {
		OBJ_LOG(RVL_LOG_DEBUG, obj, "Object orphan failed\n");
		return;
	}
	OBJ_LOG(RVL_LOG_DEBUG, obj, "Object orphaned\n");
	__atomic_and_fetch(&obj->loc.flags,
	    ~(RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX), __ATOMIC_ACQ_REL);
}

// Kept reports are logged once per step and error, not once per report:
// the first since the last retry round's line is logged here, the others
// are counted in the next round's line, as are a round's own failures.
// `step` is "indexing", or "final name" for a report whose row is written
// and whose file could not take its final name.
void
note_kept(rvl_object_t *obj, const rvl_error_t *error, const char *step)
{
	const char *why = rvl_error_message(error);
	if (rvl_object_loader_retrying()) {
		rvl_object_loader_kept_again(why);
		return;
	}
	if (!rvl_object_loader_kept(step, why))
		return;
	if (strcmp(step, "final name") == 0)
		OBJ_LOG(RVL_LOG_WARNING, obj,
		    "Indexed, but its file keeps its received name (%s): kept "
		    "to be given its final name later; further reports kept "
		    "so are counted in the next retry round's line.\n",
		    why);
	else
		OBJ_LOG(RVL_LOG_WARNING, obj,
		    "Indexing failed (%s): kept on disk to be indexed again; "
		    "further reports kept so are counted in the next retry "
		    "round's line.\n",
		    why);
}

constexpr uint32_t kReceivedState =
    RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX | RVL_OBJECT_F_RETRIED;

// What is known of an object before its indexing: whether it is a fork,
// a received report, stored by a backend. The rest is filled in by its
// finalizing.
rvl_object_fate_facts_t
facts_of(const rvl_object_t *obj)
{
	rvl_object_fate_facts_t facts = {};
	facts.fork = obj->loc.name != nullptr;
	facts.received = rvl_object_received(obj);
	facts.backend = obj->backend != nullptr;
	return facts;
}

// Keeps a received report on disk for a later indexing (its fate
// RVL_OBJECT_FATE_KEPT, or RVL_OBJECT_FATE_KEPT_INDEXED with `indexed`):
// by the loader's next retry round, or by the next start at the latest.
// A report marked for re-indexing gets its received name back, so that it
// is indexed instead of taken for one that broke the indexer. `txid` is
// the transaction id its indexing drew (0 for none): its next indexing
// writes that row again; with `indexed`, that row is written whole and
// only the file's final name is left to give.
void
keep_on_disk(
    rvl_object_t *obj, const rvl_error_t *error, uint64_t txid, bool indexed)
{
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if ((f & RVL_OBJECT_F_REINDEX) != 0) {
		rvl_error_t e = {};
		// Renames reindex.<id> back to ready.<id>.
		// One that keeps the mark is retried all the same: the round
		// clears it first.
		if (ops_of(obj)->ready_obj(obj, &e))
			__atomic_store_n(&obj->loc.flags,
			    (f & ~RVL_OBJECT_F_REINDEX) | RVL_OBJECT_F_READY,
			    __ATOMIC_RELEASE);
	}
	note_kept(obj, error, indexed ? "final name" : "indexing");
	rvl_object_loader_retry(obj->loc.ns, obj->loc.id.value, obj->loc.format,
	    txid,
	    __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) & kReceivedState,
	    indexed);
}

// The transaction id of the row that already holds the object's received
// id, when there is one: looked up in the column, for the namespaces whose
// rows could not be searched at start-up.
bool
already_indexed(rvl_object_t *obj, uint64_t *txid)
{
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	void *project = ops->project_from_ns != nullptr
	    ? ops->project_from_ns(obj->loc.ns)
	    : nullptr;
	rvldb *db = rvl_object_project_rvldb(project);
	uint64_t row = 0;
	rvl_error_t e = {};
	if (db == nullptr ||
	    !rvl_object_row_of_rxid(
	        db, (unsigned __int128)obj->loc.id.value, &row, &e) ||
	    row == 0 || row >= RVL_NS_TXID_END)
		return false;
	// The row is reused only while no transaction id at or above it was
	// handed out since the start: the counter is raised past it first, so
	// that no other object can draw it. Otherwise the object gets a fresh
	// id, as any other.
	uint64_t cur =
	    __atomic_load_n(&obj->loc.ns->next_txid, __ATOMIC_ACQUIRE);
	do {
		if (cur > row)
			return false;
	} while (!__atomic_compare_exchange_n(&obj->loc.ns->next_txid, &cur,
	    row + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
	*txid = row;
	return true;
}

// Registers a finalized main object under its transaction id, in the
// entry no object holds. The id of a file found at start (or a row claimed
// again) may be another object's already, a file of the same id on another
// disk: that one stays, this one is not registered (its file is found again
// by the next start) rather than the server stopped.
void
table_install(rvl_object_t *obj)
{
	uint64_t id = obj->loc.id.value;
	if (rvl_lut_claim(&obj->loc.ns->objects, id, obj))
		return;
	OBJ_LOG(RVL_LOG_ERROR, obj,
	    "Unable to register transaction id %jx: another object holds "
	    "it; this one stays on disk, not registered.\n",
	    (uintmax_t)id);
	rvl_object_close(obj, obj->loc.ns);
}

bool
finalize_tx(rvl_object_writer_t *w, uint64_t *txid, bool *oid_is_txid,
    rvl_error_t *error)
{
	rvl_object_t *obj = w->obj;
	if (obj->loc.name != nullptr) {
		// A fork's row is its parent's.
		rvl_object_t *parent = rvl_object_fork_of(obj)->parent;
		if (parent == nullptr || parent->loc.id.value == 0)
			return rvl_error_set(
			    error, "fork with non-transacted parent", EINVAL);
		*txid = parent->loc.id.value;
		*oid_is_txid =
		    (__atomic_load_n(&parent->loc.flags, __ATOMIC_ACQUIRE) &
		        RVL_OBJECT_F_TX) != 0;
		return true;
	}
	uint32_t flags = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if (rvl_object_received(obj)) {
		// A report that already holds a row (indexed before a crash
		// while its file kept its received id, or an earlier try that
		// drew a transaction id and failed) writes over that row,
		// never a second one.
		uint64_t row =
		    rvl_object_loader_row_of(obj->loc.ns, obj->loc.id.value);
		if (row == 0 && (flags & RVL_OBJECT_F_REINDEX) &&
		    rvl_object_loader_rows_unknown(obj->loc.ns))
			(void)already_indexed(obj, &row);
		if (row != 0) {
			OBJ_LOG(RVL_LOG_NOTICE, obj,
			    "Already holds row %ju: written over.\n",
			    (uintmax_t)row);
			*txid = row;
		} else {
			*txid = rvl_ns_transact(obj->loc.ns);
		}
		if (*txid >= RVL_NS_TXID_END)
			return rvl_error_set(error, "out of id space", ENOENT);
		if (!rvl_object_writer_store_int(
		        w, "_rxid", obj->loc.id.value, error))
			return false;
		*oid_is_txid = true;
		return true;
	}
	*txid = obj->loc.id.value;
	*oid_is_txid = false;
	return true;
}

pthread_rwlock_t *solo_lock(void);
rvl_object_fate_t finalize_object(
    rvl_object_writer_t *w, void *ctx, rvl_error_t *error);

// The indexing of a published object ended the server (a failure that
// stops it, on the index unit's thread): the unit that published it answers
// its request, told the server failed, while the stop drains the requests
// in flight. The tuple and its writer are left as they are: the failed
// thread never returns to them.
void *
consume_failed_answer(rvl_pu_task_t *, void *cl)
{
	auto *t = static_cast<publish_tuple *>(cl);
	rvl_error_set(&t->error,
	    "the server failed while indexing this report, and stops", EIO);
	rvl_error_storage(&t->error);
	if (t->cb != nullptr)
		t->cb(t->cl, t->writer, &t->error);
	return nullptr;
}

void
consume_failed(void *cl)
{
	auto *t = static_cast<publish_tuple *>(cl);
	if (t->origin != nullptr)
		rvl_pu_send(t->origin, consume_failed_answer, t, nullptr);
}

void *
object_consume(rvl_pu_task_t *, void *cl)
{
	auto *t = static_cast<publish_tuple *>(cl);
	rvl_signal_failure_hook_set(consume_failed, t);
	pthread_rwlock_rdlock(solo_lock());
	rvl_object_consume(t->writer, &t->error);
	pthread_rwlock_unlock(solo_lock());
	rvl_signal_failure_hook_set(nullptr, nullptr);
	return t;
}

void
object_finalize_join(void *cl)
{
	auto *t = static_cast<publish_tuple *>(cl);
	rvl_object_t *obj = t->writer->obj;
	// Finalizing releases the caller's reference; the record is read
	// (the log, the callback's writer) until the end, under one of its
	// own.
	rvl_object_addref(obj, t);
	// A report kept on disk was logged so.
	rvl_object_fate_t fate = finalize_object(t->writer, t->ctx, &t->error);
	if (!rvl_object_fate_stored(fate) && fate != RVL_OBJECT_FATE_KEPT)
		OBJ_LOG(RVL_LOG_WARNING, obj,
		    "Unable to finalize: %s:%zu: error %d: %s\n",
		    t->error.fn != nullptr ? t->error.fn : "", t->error.line,
		    rvl_error_code(&t->error), rvl_error_message(&t->error));
	if (t->cb != nullptr)
		t->cb(t->cl, t->writer, &t->error);
	rvl_object_writer_destroy(t->writer);
	rvl_object_close(obj, t);
	rvl_object_index_delref(t);
	tuple_give_back(t);
}

// This unit's dispatcher to the index units, made on first use.
bool
index_dispatch_ready(void)
{
	if (index_dispatch == nullptr) {
		rvl_assert(obj_ctx.index_pool != nullptr &&
		    "object subsystem not started");
		index_dispatch = rvl_pu_dispatch_create(
		    obj_ctx.index_pool, RVL_PU_SCHED_FIFO, nullptr);
		// Made on a unit's first use, maybe while descriptors have
		// run out: that object fails (errno says why), the server
		// goes on and the next one tries again.
		if (index_dispatch == nullptr) {
			int err = errno;
			rvl_log(RVL_LOG_ERROR,
			    "Failed to initialize object dispatcher: %s\n",
			    rvl_strerror(err));
			errno = err;
			return false;
		}
	}
	return true;
}

bool
object_sched(rvl_pu_task_cb_t *task, void *cl, rvl_pu_join_cb_t *join)
{
	return index_dispatch_ready() &&
	    rvl_pu_sched(index_dispatch, task, cl, join);
}

// A disk unit's dispatcher is made at start-up rather than by its first
// report: its descriptors are then among those the started server holds,
// and a server started just within its descriptor limit does not run out
// once reports have reached every disk unit.
void *
index_dispatch_prepare(rvl_pu_task_t *, void *cl)
{
	(void)index_dispatch_ready();
	__atomic_sub_fetch(static_cast<unsigned *>(cl), 1u, __ATOMIC_ACQ_REL);
	return nullptr;
}

bool
disk_units_prepare(rvl_storage_t *storage, void *cl)
{
	rvl_pu_group_t *g = storage->dp.slave;
	for (unsigned i = 0; g != nullptr && i < g->n_active; i++) {
		if (g->active[i] == nullptr)
			continue;
		__atomic_add_fetch(
		    static_cast<unsigned *>(cl), 1u, __ATOMIC_ACQ_REL);
		rvl_pu_send(g->active[i], index_dispatch_prepare, cl, nullptr);
	}
	return true;
}

bool
retain_array(uint32_t *mask, json_object *indexing, const char *key)
{
	json_object *a;
	if (indexing == nullptr ||
	    !json_object_object_get_ex(indexing, key, &a) ||
	    !json_object_is_type(a, json_type_array))
		return true;
	for (size_t i = 0; i < json_object_array_length(a); i++) {
		json_object *el = json_object_array_get_idx(a, i);
		rvl_error_t e;
		if (!json_object_is_type(el, json_type_string) ||
		    !rvl_object_retain_apply(
		        mask, json_object_get_string(el), &e))
			break;
	}
	return true;
}

rvl_console_session_state_t
retain_command(rvl_console_session_t *session, int argc, const char **argv,
    uint32_t *mask, const char *word)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	if (argc == 0) {
		rvl_console_printf(session, &state,
		    "Usage: %s <[-]type> ... <[-]type>\n", word);
		return state;
	}
	for (int i = 0; i < argc; i++) {
		rvl_error_t e = {};
		if (!rvl_object_retain_apply(mask, argv[i], &e)) {
			rvl_console_printf(session, &state, ":: ERROR: %s\n",
			    rvl_error_message(&e));
			return state;
		}
	}
	rvl_console_printf(session, &state, ":: New retain flags: %u\n",
	    __atomic_load_n(mask, __ATOMIC_ACQUIRE));
	return state;
}

rvl_console_session_state_t
retain_success_command(
    rvl_console_session_t *session, int argc, const char **argv)
{
	return retain_command(
	    session, argc, argv, &obj_ctx.retain_success, "retain_success");
}

rvl_console_session_state_t
retain_failed_command(
    rvl_console_session_t *session, int argc, const char **argv)
{
	return retain_command(
	    session, argc, argv, &obj_ctx.retain_failed, "retain_failed");
}

// Test mode: a share of objects gets its receive time as time stamp and a
// random fingerprint. Returns false when a store failed.
bool
mutate(rvl_object_writer_t *w, uint64_t c, rvl_error_t *error)
{
	bool selected = true;
	if (obj_ctx.mutate_freq < 100) {
		rvl_pu_t *pu = rvl_pu_current();
		long r = pu != nullptr ? rvl_pu_rand(pu) : lrand48();
		selected = (uint32_t)(r % 100) < obj_ctx.mutate_freq;
	}
	if ((selected || w->timestamp > c + 60) &&
	    !rvl_object_writer_store_timestamp(w, c, error))
		return false;
	if (!selected)
		return true;
	rvl_sha256_t sha;
	if (!rvl_sha256_gen(&sha))
		return rvl_error_set(error, "failed to create sha", 0);
	char text[2 * RVL_SHA256_LEN + 1];
	rvl_sha256_to_string(text, &sha);
	// The random value replaces the signature, so the row's fingerprint is
	// the mutated one (queued as a plain value it would be overwritten by
	// the signature at commit and only reach the dictionary).
	return rvl_object_writer_store_signature(w, text, error);
}

void
count_finalized(rvl_object_t *obj, bool retained)
{
	if (obj->loc.name != nullptr)
		return;
	if (obj_ctx.metrics.submitted != nullptr)
		rvl_metric_counter_add(obj_ctx.metrics.submitted, 1);
	if (retained && obj_ctx.metrics.retained != nullptr)
		rvl_metric_counter_add(obj_ctx.metrics.retained, 1);
}

// A fork found at start-up is a "_kv" fork, a resource or an attachment.
bool
fork_identify(rvl_object_fork_t *fork, bool *do_process)
{
	return rvl_object_kv_fork_identify(fork, do_process) ||
	    rvl_object_resource_fork_identify(fork, do_process) ||
	    rvl_object_attachment_fork_identify(fork, do_process);
}

} // namespace

bool
rvl_object_resource_shortage(int code)
{
	switch (code) {
	case EMFILE:
	case ENFILE:
	case ENOMEM:
	case ENOBUFS:
	case ENOSPC:
	case EDQUOT:
	case EAGAIN:
		return true;
	default:
		return false;
	}
}

bool
rvl_object_sched(rvl_pu_task_cb_t *task, void *cl, rvl_pu_join_cb_t *join)
{
	return object_sched(task, cl, join);
}

const rvl_object_adapter_t *
rvl_object_adapter_get(rvl_object_format_t format)
{
	if ((unsigned)format >= RVL_OBJECT_FORMAT_COUNT ||
	    !obj_ctx.registered[format])
		return nullptr;
	return &obj_ctx.adapters[format];
}

bool
rvl_object_retain_apply(uint32_t *mask, const char *word, rvl_error_t *error)
{
	static const struct {
		const char *name;
		uint32_t bits;
	} words[] = {{"all", 63}, {"symbols", 24}, {"vxt", 1}, {"minidump", 4},
	    {"proguard", 32}, {"json", 2}};
	bool clear = word[0] == '-';
	const char *name = clear ? word + 1 : word;
	for (const auto &w : words) {
		if (strcmp(w.name, name) != 0)
			continue;
		if (clear)
			__atomic_and_fetch(mask, ~w.bits, __ATOMIC_ACQ_REL);
		else
			__atomic_or_fetch(mask, w.bits, __ATOMIC_ACQ_REL);
		return true;
	}
	return rvl_error_set(error, "invalid retain_failed flag", EINVAL);
}

void
rvl_object_publish_delete(rvl_object_t *obj)
{
	publish_event(obj, false);
}

bool
rvl_object_skip_buffer_open(void)
{
	return obj_ctx.skip_buffer_open;
}
uint32_t
rvl_object_retain_success(void)
{
	return __atomic_load_n(&obj_ctx.retain_success, __ATOMIC_ACQUIRE);
}
uint32_t
rvl_object_retain_failed(void)
{
	return __atomic_load_n(&obj_ctx.retain_failed, __ATOMIC_ACQUIRE);
}

void
rvl_object_subsystem_init(json_object *json)
{
	if (__start_rvl_object_adapters_section != nullptr) {
		for (const rvl_object_adapter_t *const *a =
		         __start_rvl_object_adapters_section;
		     a < __stop_rvl_object_adapters_section; a++) {
			rvl_object_format_t f = (*a)->format;
			rvl_assert((unsigned)f < RVL_OBJECT_FORMAT_COUNT);
			if (obj_ctx.registered[f]) {
				rvl_log(RVL_LOG_ERROR,
				    "Detected error condition.\n");
				break;
			}
			obj_ctx.adapters[f] = **a;
			obj_ctx.registered[f] = true;
			rvl_error_t e;
			if ((*a)->init != nullptr && !(*a)->init(&e))
				rvl_assert(!"adapter initialisation failed");
		}
	}

	json_object *indexing = nullptr;
	if (json != nullptr &&
	    !json_object_object_get_ex(json, "indexing", &indexing))
		indexing = nullptr;
	uint32_t cores = 0, gc = 1;
	bool retain_all = false;
	json_object *object_block;
	if (json != nullptr &&
	    json_object_object_get_ex(json, "object", &object_block)) {
		rvl_error_t je;
		rvl_json_get_bool(&obj_ctx.skip_buffer_open, object_block,
		    "skip_buffer_open", &je);
	}
	if (indexing != nullptr) {
		rvl_error_t je;
		rvl_json_get_uint(&cores, indexing, "cores", &je);
		rvl_json_get_uint(&gc, indexing, "gc_threshold", &je);
		rvl_json_get_bool(&retain_all, indexing, "retain_all", &je);
	}
	if (cores == 0)
		cores = (uint32_t)rvl_pu_num_usable();
	obj_ctx.mutate_freq = 100;
	if (indexing != nullptr) {
		rvl_error_t je;
		rvl_json_get_bool(
		    &obj_ctx.mutate_objects, indexing, "mutate", &je);
		if (!rvl_json_get_uint(
		        &obj_ctx.mutate_freq, indexing, "mutate_freq", &je) ||
		    obj_ctx.mutate_freq > 100)
			obj_ctx.mutate_freq = 100;
	}
	if (retain_all)
		obj_ctx.retain_success = 63;
	retain_array(&obj_ctx.retain_success, indexing, "retain_success");
	if (!rvl_console_register(retain_success_command, "retain_success",
	        "Flip success retention bits")) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to register retain_success command.\n");
		rvl_exit_failure();
	}
	retain_array(&obj_ctx.retain_failed, indexing, "retain_failed");
	if (!rvl_console_register(retain_failed_command, "retain_failed",
	        "Flip failure retention bits")) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to register retain_failed command.\n");
		rvl_exit_failure();
	}
	rvl_object_sampling_attributes_init(json);
	if (rvl_metric_root != nullptr) {
		rvl_metric_ns_t *mns =
		    rvl_metric_ns(rvl_metric_root, "objects");
		if (mns != nullptr) {
			obj_ctx.metrics.submitted =
			    rvl_metric_counter(mns, "submitted");
			obj_ctx.metrics.retained =
			    rvl_metric_counter(mns, "retained");
		}
	}

	rvl_buffer_object_ops_set(&buffer_object_ops);
	obj_ctx.index_pool = rvl_pu_group_spawn(nullptr, nullptr, cores,
	    RVL_PU_WORKLOAD_CPU, RVL_PU_F_EPOLL | RVL_PU_F_SMR, "object/index");
	if (obj_ctx.index_pool == nullptr) {
		rvl_log(RVL_LOG_EMERG, "Failed to spawn indexing PUs.\n");
		rvl_exit_failure();
	}
	rvl_pu_group_gc_threshold_set(obj_ctx.index_pool, gc);
	rvl_log(RVL_LOG_INFO, "Started %d indexing PUs.\n", (int)cores);
	static unsigned preparing;
	rvl_storage_foreach(disk_units_prepare, &preparing);
	for (int waited = 0; waited < 30000 &&
	     __atomic_load_n(&preparing, __ATOMIC_ACQUIRE) != 0;
	     waited++)
		rvl_pu_sleep_us(1000);
	if (obj_ctx.mutate_objects)
		rvl_log(RVL_LOG_INFO,
		    "Objects will be mutated on %u%% frequency.\n",
		    obj_ctx.mutate_freq);
}

uint32_t
rvl_object_refs(const rvl_object_t *obj)
{
	return __atomic_load_n(&obj->refs.count, __ATOMIC_ACQUIRE);
}

bool
rvl_object_state_set(rvl_object_t *obj, uint32_t bits)
{
	uint32_t old = __atomic_load_n(&obj->state, __ATOMIC_ACQUIRE);
	do {
		if (old & bits)
			return false;
	} while (!__atomic_compare_exchange_n(&obj->state, &old, old | bits,
	    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
	return true;
}

bool
rvl_object_state_unset(rvl_object_t *obj, uint32_t bits)
{
	uint32_t old = __atomic_load_n(&obj->state, __ATOMIC_ACQUIRE);
	do {
		if ((old & bits) == 0)
			return false;
	} while (!__atomic_compare_exchange_n(&obj->state, &old, old & ~bits,
	    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
	return true;
}

void
_rvl_object_addref(const char *fn, size_t line, rvl_object_t *obj, void *ctx)
{
	unsigned n = rvl_refcount_add(&obj->refs, fn, line, ctx);
	rvl_assert(n > 1 ||
	    (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        (RVL_OBJECT_F_DELETED | RVL_OBJECT_F_UNPUBLISHED)) != 0);
}

void
_rvl_object_close(const char *fn, size_t line, rvl_object_t *obj, void *ctx)
{
	// Every look at the record happens while the caller's reference still
	// holds it: once that reference is gone, another holder may pack the
	// record and free it. The reference goes only while the count is the
	// one the decision was taken on; a count that moved meanwhile is
	// looked at again.
	const bool unnamed = obj->loc.name == nullptr;
	for (;;) {
		uint32_t held = rvl_object_refs(obj);
		if (held == 3 && unnamed &&
		    __atomic_load_n(&obj->buf, __ATOMIC_ACQUIRE) != nullptr &&
		    rvl_lut_get(&obj->loc.ns->objects, obj->loc.id.value) ==
		        obj) {
			// Only the namespace and the record's own buffer hold it
			// besides the caller: the buffer goes, then the record
			// is packed.
			rvl_object_evict(obj);
			continue;
		}
		if (held == 2) {
			// One holder besides the caller: the record's buffer
			// goes, and a main object held by its namespace alone
			// is packed into its slot.
			rvl_object_evict(obj);
			if (unnamed && rvl_ns_object_pack(obj))
				continue;
		}
		if (!rvl_refcount_del_from(&obj->refs, held, fn, line, ctx))
			continue;
		rvl_log(RVL_LOG_DEBUG, "[%s:%zu %p] holds=%u ctx=%p\n", fn,
		    line, (void *)obj, held - 1, ctx);
		if (held == 1) {
			rvl_log(RVL_LOG_DEBUG,
			    "[%p] Scheduling object reclaim.\n", (void *)obj);
			rvl_smr_call(&obj->smr, object_reclaim);
		}
		return;
	}
}

void
rvl_object_evict(rvl_object_t *obj)
{
	rvl_buffer_t *b =
	    __atomic_exchange_n(&obj->buf, nullptr, __ATOMIC_ACQ_REL);
	if (b != nullptr)
		rvl_buffer_close(b, obj);
}

rvl_buffer_t *
_rvl_object_buffer_open(const char *fn, size_t line, rvl_object_t *obj,
    int oflags, rvl_error_t *error)
{
	if (obj->backend == nullptr) {
		rvl_ns_t *ns = obj->loc.ns;
		rvl_ns_lock(ns);
		uint32_t n = ns->backends.length;
		rvl_ns_backend_t *pick = nullptr;
		for (uint32_t i = 0; i < n; i++) {
			pick = static_cast<rvl_ns_backend_t *>(
			    ns->backends.value[i]);
			if (pick->storage->ops->select_ok(pick->storage))
				break;
		}
		rvl_ns_unlock(ns);
		if (pick == nullptr) {
			rvl_error_set(error, "no backend available", EAGAIN);
			return nullptr;
		}
		obj->backend = pick;
	}
	const rvl_storage_backend_ops_t *ops = ops_of(obj);
	rvl_buffer_t *b = obj->loc.name != nullptr
	    ? ops->open_fork(obj, oflags, error)
	    : ops->open_buf(obj, oflags, error);
	if (b == nullptr)
		return nullptr;
	_rvl_object_addref(fn, line, obj, b);
	rvl_log(
	    RVL_LOG_DEBUG, "[via %s:%zu] returning %p\n", fn, line, (void *)b);
	return b;
}

rvl_buffer_t *
rvl_object_buffer_reopen(rvl_object_t *obj, rvl_error_t *error)
{
	rvl_buffer_t *b = rvl_object_buffer_open(obj, 0, error);
	if (b == nullptr)
		return nullptr;
	rvl_buffer_t *old = __atomic_exchange_n(&obj->buf, b, __ATOMIC_ACQ_REL);
	if (old != nullptr)
		rvl_buffer_close(old, obj);
	return b;
}

rvl_buffer_t *
rvl_object_find_buffer(rvl_object_t *obj, rvl_error_t *error)
{
	rvl_buffer_t *b = __atomic_load_n(&obj->buf, __ATOMIC_ACQUIRE);
	if (b != nullptr)
		return b;
	if (obj->backend != nullptr)
		return rvl_object_buffer_reopen(obj, error);
	rvl_ns_t *ns = obj->loc.ns;
	uint32_t n = __atomic_load_n(&ns->backends.length, __ATOMIC_ACQUIRE);
	if (n == 0) {
		rvl_error_set(error, "no backend available", EAGAIN);
		return nullptr;
	}
	for (uint32_t i = 0; i < n; i++) {
		obj->backend =
		    static_cast<rvl_ns_backend_t *>(ns->backends.value[i]);
		b = rvl_object_buffer_reopen(obj, error);
		if (b != nullptr)
			return b;
	}
	obj->backend = nullptr;
	return nullptr;
}

bool
rvl_object_metadata_load(rvl_object_t *obj, rvl_error_t *error)
{
	rvl_error_t e = {};
	bool found = true;
	rvl_ns_lock(obj->loc.ns);
	if ((__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        RVL_OBJECT_F_LOCATED) == 0)
		found = rvl_object_find_buffer(obj, &e) != nullptr;
	rvl_ns_unlock(obj->loc.ns);
	if ((__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        RVL_OBJECT_F_LOCATED) != 0)
		return true;
	if (found)
		rvl_error_set(&e, "object not located", EIO);
	if (error != nullptr)
		*error = e;
	return false;
}

rvl_trace_t *
rvl_trace_allocate(rvl_ns_t *ns, uint64_t id, uint32_t objflags, const char *fn,
    size_t line, void *ctx, rvl_error_t *error)
{
	auto *trace =
	    static_cast<rvl_trace_t *>(calloc(1, sizeof(rvl_trace_t)));
	if (trace == nullptr) {
		rvl_error_set(error, rvl_strerror(errno), errno);
		return nullptr;
	}
	rvl_assert(pthread_mutex_init(&trace->lock, nullptr) == 0);
	rvl_object_t *obj = &trace->obj;
	rvl_refcount_init(&obj->refs, fn, line, ctx);
	obj->loc.ns = ns;
	obj->loc.id.value = id;
	obj->loc.flags = objflags;
	rvl_log(RVL_LOG_DEBUG, "[%s:%zu %p] init: holds=1 ctx=%p\n", fn, line,
	    (void *)obj, ctx);
	return trace;
}

void
rvl_trace_free(rvl_trace_t *trace)
{
	pthread_mutex_destroy(&trace->lock);
	free(trace);
}

rvl_object_t *
rvl_object_open(rvl_ns_t *ns, uint64_t id, rvl_object_format_t format,
    int oflags, uint32_t objflags, void *ctx, rvl_error_t *error)
{
	const uint32_t state_bits =
	    RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX;
	rvl_assert(((oflags & O_CREAT) != 0) == ((oflags & O_EXCL) != 0) ||
	    (oflags & O_EXCL) == 0);
	rvl_assert(format < RVL_OBJECT_FORMAT_COUNT ||
	    (format == RVL_OBJECT_FORMAT_ANY && (objflags & state_bits) == 0));
	if (id == 0) {
		rvl_assert(oflags & O_CREAT);
		rvl_assert((objflags & RVL_OBJECT_F_CACHE_ONLY) == 0);
		id = rvl_ns_allocate(ns);
		objflags |= RVL_OBJECT_F_STAGE;
	}
	if ((objflags & state_bits) == 0) {
		// A look into the cache takes no reference: the lookup's own
		// is dropped again, the record staying in the table.
		static char cache_look;
		const bool cache = (objflags & RVL_OBJECT_F_CACHE_ONLY) != 0;
		void *holder = cache ? &cache_look : ctx;
		rvl_object_t *found = rvl_ns_object_get(ns, id, holder);
		if (found != nullptr) {
			if (oflags & O_EXCL) {
				rvl_object_close(found, holder);
				rvl_error_set(
				    error, "object already exists", EEXIST);
				return nullptr;
			}
			if (cache)
				rvl_refcount_del(
				    &found->refs, __func__, __LINE__, holder);
			return found;
		}
		if (format == RVL_OBJECT_FORMAT_ANY ||
		    (objflags & RVL_OBJECT_F_CACHE_ONLY)) {
			rvl_error_set(error, "unknown object", ENOENT);
			return nullptr;
		}
	}
	rvl_trace_t *trace = rvl_trace_allocate(ns, id,
	    (objflags & (state_bits | RVL_OBJECT_F_TX | RVL_OBJECT_F_RETRIED)) |
	        RVL_OBJECT_F_UNPUBLISHED,
	    __func__, __LINE__, ctx, error);
	if (trace == nullptr)
		return nullptr;
	rvl_object_t *obj = &trace->obj;
	obj->loc.format = format;
	if (!obj_ctx.skip_buffer_open && (oflags & O_CREAT) == 0 &&
	    rvl_object_find_buffer(obj, error) == nullptr) {
		rvl_object_evict(obj);
		rvl_trace_free(trace);
		return nullptr;
	}
	OBJ_LOG(RVL_LOG_DEBUG, obj, "[%p] Opened\n", (void *)obj);
	return obj;
}

namespace {

// The format's and the fork's steps before a commit; they may replace *buf.
bool
commit_prepare(rvl_object_writer_t *w, rvl_buffer_t **buf, rvl_error_t *error)
{
	rvl_object_t *obj = w->obj;
	const rvl_object_adapter_t *a = rvl_object_adapter_get(obj->loc.format);
	if (obj->loc.name == nullptr && a != nullptr &&
	    a->pre_commit != nullptr && !a->pre_commit(w, buf, error))
		return false;
	if (obj->loc.name != nullptr) {
		rvl_object_fork_t *fork = rvl_object_fork_of(obj);
		if (fork->ops != nullptr && fork->ops->pre_commit != nullptr &&
		    !fork->ops->pre_commit(fork, buf, error))
			return false;
	}
	return true;
}

// The committed buffer becomes the object's.
void
buffer_install(rvl_object_t *obj, rvl_buffer_t *b)
{
	b->cursor = 0;
	rvl_buffer_t *old = __atomic_exchange_n(&obj->buf, b, __ATOMIC_ACQ_REL);
	if (old != nullptr)
		rvl_buffer_close(old, obj);
}

void
mark_ready(rvl_object_t *obj)
{
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	__atomic_store_n(&obj->loc.flags,
	    (f & ~RVL_OBJECT_F_STAGE) | RVL_OBJECT_F_READY, __ATOMIC_RELEASE);
}

} // namespace

namespace {

// The commit past its preparation: the buffer's own commit, then the file
// made ready.
bool
commit_prepared(rvl_object_writer_t *w, rvl_buffer_t **buf, rvl_error_t *error)
{
	rvl_object_t *obj = w->obj;
	rvl_buffer_t *b = *buf;
	bool ok = b->ops->commit_cb == nullptr || b->ops->commit_cb(b, error);
	b->cursor = 0;
	if (!ok)
		return false;
	buffer_install(obj, b);
	*buf = nullptr;
	if (!ops_of(obj)->ready_obj(obj, error))
		return false;
	mark_ready(obj);
	return true;
}

} // namespace

bool
rvl_object_commit(
    rvl_object_writer_t *w, rvl_buffer_t **buf, rvl_error_t *error)
{
	return commit_prepare(w, buf, error) && commit_prepared(w, buf, error);
}

namespace {

// Deep enough to overflow any thread's stack.
[[gnu::noinline]] unsigned
test_overflow(unsigned depth)
{
	volatile char frame[4096];
	frame[0] = (char)depth;
	if (depth == UINT_MAX)
		return frame[0];
	return test_overflow(depth + 1) + frame[0];
}

// Tests make the indexing of one report end the server:
// RVL_TEST_INDEX_ABORT="<received id>[:abort|:overflow|:kill|:fail|
// :faillocked]", an abort before its format adapter runs (the default), a
// stack overflow after it, a SIGKILL or a failure that ends the server
// (rvl_exit_failure) before it, or that failure with its namespace's lock
// held (which the stop's steps wait for). Received id 0 is the first report
// indexed, whatever its id. Read from the environment only.
void
test_index_fault(rvl_object_t *obj, bool adapted)
{
	static const char *spec = getenv("RVL_TEST_INDEX_ABORT");
	static bool first_taken;
	if (spec == nullptr || obj->loc.name != nullptr)
		return;
	char *end = nullptr;
	uint64_t id = strtoull(spec, &end, 16);
	if (id == 0) {
		if (adapted ||
		    __atomic_exchange_n(&first_taken, true, __ATOMIC_ACQ_REL))
			return;
	} else if (id != obj->loc.id.value) {
		return;
	}
	const char *how = *end == ':' ? end + 1 : "abort";
	if (strcmp(how, "overflow") == 0) {
		if (!adapted)
			return;
		OBJ_LOG(RVL_LOG_NOTICE, obj, "test: indexing overflows\n");
		test_overflow(0);
	}
	if (adapted)
		return;
	if (strcmp(how, "kill") == 0) {
		OBJ_LOG(RVL_LOG_NOTICE, obj, "test: indexing is killed\n");
		raise(SIGKILL);
	}
	if (strcmp(how, "fail") == 0) {
		OBJ_LOG(RVL_LOG_EMERG, obj, "test: indexing fails\n");
		rvl_exit_failure();
	}
	if (strcmp(how, "faillocked") == 0) {
		pthread_mutex_lock(&obj->loc.ns->lock);
		OBJ_LOG(RVL_LOG_EMERG, obj,
		    "test: indexing fails, its namespace locked\n");
		rvl_exit_failure();
	}
	OBJ_LOG(RVL_LOG_NOTICE, obj, "test: indexing aborts\n");
	abort();
}

// Indexing alone: a report whose indexing was interrupted while others
// were indexed with it (a "reindex." file) is a suspect, as is every one of
// those others: a kill from outside (the OOM killer, kill -9) says nothing
// about which of them caused it. A suspect is indexed again alone, this
// lock held for writing from its mark to the end of its indexing, while
// every other indexing holds it for reading; only an interruption of that
// lone indexing ("retry.") sets it aside. Writers are preferred, so that a
// steady stream of reports cannot hold a suspect back for long.
pthread_rwlock_t *
solo_lock(void)
{
	static pthread_rwlock_t lock;
	static pthread_once_t once = PTHREAD_ONCE_INIT;
	pthread_once(&once, [] {
		pthread_rwlockattr_t attr;
		pthread_rwlockattr_init(&attr);
		pthread_rwlockattr_setkind_np(
		    &attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
		pthread_rwlock_init(&lock, &attr);
		pthread_rwlockattr_destroy(&attr);
	});
	return &lock;
}

// Whether a received report found at start is a suspect: interrupted once,
// in company.
bool
suspect(const rvl_object_t *obj, uint32_t f)
{
	return obj->loc.name == nullptr && obj->backend != nullptr &&
	    (f & RVL_OBJECT_F_REINDEX) != 0 && (f & RVL_OBJECT_F_RETRIED) == 0;
}

// The start's mark of one more indexing of a received report: "ready."
// becomes "reindex.", "reindex." (one indexing interrupted in company)
// becomes "retry." as it is indexed again alone. A "retry." file was
// interrupted while it was indexed alone, whatever ended the server (a
// fault, the OOM killer, kill -9): it is set aside rather than indexed
// again, so that it cannot keep the server from starting. False when it
// is not to be indexed.
bool
begin_attempt(rvl_object_t *obj, uint32_t f)
{
	if ((f & (RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX)) == 0 ||
	    obj->backend == nullptr)
		return true;
	if ((f & RVL_OBJECT_F_REINDEX) && (f & RVL_OBJECT_F_RETRIED)) {
		OBJ_LOG(RVL_LOG_ERROR, obj,
		    "Its indexing was interrupted twice, the second time while "
		    "it was indexed alone: set aside\n");
		object_orphan(obj);
		// Left where it is should the move fail: found again by the
		// next start, never unlinked.
		return false;
	}
	if (f & RVL_OBJECT_F_REINDEX)
		OBJ_LOG(RVL_LOG_WARNING, obj,
		    "Indexing again, alone, after an interrupted indexing\n");
	rvl_error_t e = {};
	if (!ops_of(obj)->reindex_obj(obj, &e)) {
		// Indexed all the same (a shortage of descriptors fails what
		// follows too, and the report is kept to be indexed again);
		// should this attempt be interrupted, it goes uncounted.
		OBJ_LOG(RVL_LOG_WARNING, obj,
		    "Unable to mark its indexing: %s\n", rvl_error_message(&e));
		return true;
	}
	__atomic_store_n(&obj->loc.flags,
	    f & RVL_OBJECT_F_REINDEX
	        ? f | RVL_OBJECT_F_RETRIED
	        : (f & ~RVL_OBJECT_F_READY) | RVL_OBJECT_F_REINDEX,
	    __ATOMIC_RELEASE);
	return true;
}

} // namespace

void
rvl_object_consume(rvl_object_writer_t *w, rvl_error_t *error)
{
	rvl_object_t *obj = w->obj;
	rvl_object_metadata_load(obj, nullptr);
	// The receive time, read once: the file's change time moves on while
	// the object is indexed (a rename, a look-up of its status).
	const uint64_t received = (uint64_t)obj->stat.ost_ctime;
	if (!rvl_object_writer_store_int(
	        w, "timestamp.received", received, error)) {
		rvl_object_writer_abort(w);
		return;
	}
	rvl_object_format_t format = obj->loc.format;
	if (obj->loc.name != nullptr) {
		rvl_object_fork_t *fork = rvl_object_fork_of(obj);
		if (fork->ops != nullptr && fork->ops->consume != nullptr) {
			fork->ops->consume(fork, w, error);
			return;
		}
		if (fork->parent != nullptr)
			format = fork->parent->loc.format;
	} else {
		// Renderings of the earlier content are stale now.
		rvl_error_t e;
		rvl_object_delete_resource(obj, "json.gz", &e);
		rvl_object_delete_resource(obj, "txt.gz", &e);
	}
	rvl_assert(format < RVL_OBJECT_FORMAT_COUNT);
	const rvl_object_adapter_t *a = rvl_object_adapter_get(format);
	if (a == nullptr || a->handler == nullptr) {
		// A format nobody indexes (attachments, or an adapter that was
		// never registered) cannot be consumed.
		rvl_error_set(
		    error, "no handler for object format", EOPNOTSUPP);
		rvl_object_writer_abort(w);
		return;
	}
	rvl_object_writer_order_set(w, RVL_OBJECT_WRITER_O_LIFO);
	test_index_fault(obj, false);
	a->handler(obj, w, error);
	rvl_object_writer_order_set(w, RVL_OBJECT_WRITER_O_FIFO);
	if (!rvl_object_writer_successful(w)) {
		const char *m = rvl_error_message(error);
		if (m == nullptr || m[0] == '\0')
			rvl_error_set(error, "unknown handler error", 0);
		return;
	}
	if (obj->loc.name != nullptr)
		return;
	uint64_t c = received;
	bool ok = obj_ctx.mutate_objects
	    ? mutate(w, c, error)
	    : (w->timestamp <= c + 60 ||
	          rvl_object_writer_store_timestamp(w, c, error));
	if (!ok) {
		rvl_object_writer_abort(w);
		return;
	}
	if (w->object_size == 0) {
		rvl_buffer_t *b = __atomic_load_n(&obj->buf, __ATOMIC_ACQUIRE);
		w->object_size =
		    b != nullptr ? (size_t)b->size : (size_t)obj->stat.ost_size;
	}
	// A transacted object indexed again gets its mutations back.
	if ((__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        (RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY |
	            RVL_OBJECT_F_REINDEX)) == 0)
		rvl_object_kv_fork_parent_load(w);
}

namespace {

void object_load(rvl_object_t *obj, void *ctx, uint32_t f);

} // namespace

void
rvl_object_load(rvl_object_t *obj, void *ctx)
{
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if (f & RVL_OBJECT_F_STAGE) {
		object_load(obj, ctx, f);
		return;
	}
	const bool alone = suspect(obj, f);
	if (alone)
		pthread_rwlock_wrlock(solo_lock());
	else
		pthread_rwlock_rdlock(solo_lock());
	object_load(obj, ctx, f);
	pthread_rwlock_unlock(solo_lock());
}

namespace {

// A report kept with its row written whole and its file under its
// received name: the file is given its final name, the row left as it
// is (never indexed a second time).
void
finish_rename(rvl_object_t *obj, uint64_t txid, void *ctx)
{
	rvl_ns_t *ns = obj->loc.ns;
	const uint64_t rxid = obj->loc.id.value;
	const uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	rvl_error_t e = {};
	if (!ops_of(obj)->finalize_obj(obj, txid, &e)) {
		note_kept(obj, &e, "final name");
		rvl_object_loader_retry(
		    ns, rxid, obj->loc.format, txid, f & kReceivedState, true);
		rvl_object_close(obj, ctx);
		return;
	}
	obj->loc.id.value = txid;
	__atomic_store_n(&obj->loc.flags,
	    (f & ~(kReceivedState | RVL_OBJECT_F_UNPUBLISHED)) |
	        RVL_OBJECT_F_TX,
	    __ATOMIC_RELEASE);
	rvl_object_loader_indexed(ns, rxid);
	rvl_object_addref(obj, ns);
	rvl_lut_set(&ns->objects, txid, obj);
	publish_event(obj, true);
	count_finalized(obj, true);
	OBJ_LOG(RVL_LOG_DEBUG, obj, "Given its final name (txid %04jX)\n",
	    (uintmax_t)txid);
	rvl_object_close(obj, ctx);
}

} // namespace

bool
rvl_object_received(const rvl_object_t *obj)
{
	return obj->loc.name == nullptr &&
	    (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        (RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX)) != 0;
}

void
rvl_object_retry(rvl_object_t *obj, uint64_t row, bool indexed, void *ctx)
{
	if (indexed && row != 0) {
		finish_rename(obj, row, ctx);
		return;
	}
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if ((f & RVL_OBJECT_F_REINDEX) != 0) {
		// Kept with the start's mark, which could not be cleared then:
		// cleared first, so that this indexing counts as a retry and
		// not as an interrupted one.
		rvl_error_t e = {};
		if (!ops_of(obj)->ready_obj(obj, &e)) {
			note_kept(obj, &e, "indexing");
			rvl_object_loader_retry(obj->loc.ns, obj->loc.id.value,
			    obj->loc.format, row, f & kReceivedState, false);
			rvl_object_close(obj, ctx);
			return;
		}
		__atomic_store_n(&obj->loc.flags,
		    (f & ~(RVL_OBJECT_F_REINDEX | RVL_OBJECT_F_RETRIED)) |
		        RVL_OBJECT_F_READY,
		    __ATOMIC_RELEASE);
	}
	rvl_object_load(obj, ctx);
}

namespace {

void
object_load(rvl_object_t *obj, void *ctx, uint32_t f)
{
	if (f & RVL_OBJECT_F_STAGE) {
		// Never completed: nothing to keep.
		rvl_error_t e = {};
		if (rvl_object_unlink(obj, &e))
			OBJ_LOG(RVL_LOG_DEBUG, obj, "Incomplete, unlink: %s\n",
			    "succeeded");
		else
			OBJ_LOG(RVL_LOG_ERROR, obj, "Incomplete, unlink: %s\n",
			    rvl_error_message(&e));
		rvl_object_close(obj, ctx);
		return;
	}
	if (obj->loc.name != nullptr) {
		bool do_process = false;
		if (!fork_identify(rvl_object_fork_of(obj), &do_process) ||
		    !do_process) {
			rvl_object_close(obj, ctx);
			return;
		}
	} else if (!begin_attempt(obj, f)) {
		rvl_object_close(obj, ctx);
		return;
	}
	// From here to the end of its indexing, a fatal signal on this
	// thread sets a report received before this start aside.
	rvl_disk_object_crash_guard_arm(obj);
	rvl_error_t e = {};
	rvl_object_writer_t *w = rvl_object_writer_create(obj, &e);
	if (w == nullptr) {
		rvl_disk_object_crash_guard_disarm();
		// Without a writer for want of a resource: its reindex mark
		// goes, so that the next start indexes it again (logged so).
		// Whatever else its fate says, its file is left as it is.
		rvl_object_fate_facts_t facts = facts_of(obj);
		facts.client_error = rvl_error_is_client(&e);
		if (rvl_object_fate(&facts) == RVL_OBJECT_FATE_KEPT)
			keep_on_disk(obj, &e, 0, false);
		else
			OBJ_LOG(RVL_LOG_WARNING, obj,
			    "Unable to finalize: %s\n", rvl_error_message(&e));
		rvl_object_close(obj, ctx);
		return;
	}
	// What is stored already must not go, whatever its indexing meets: a
	// main object past its received name, a fork not waiting for its
	// processing (a staged file never reaches this point).
	const bool received = rvl_object_received(obj);
	const bool fork_waiting = obj->loc.name != nullptr &&
	    (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        (RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX)) != 0;
	if (!received && !fork_waiting)
		rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_PRECIOUS);
	rvl_object_consume(w, &e);
	// A received report its adapter proved malformed is evidence: set
	// aside, never unlinked. One that failed otherwise (a resource, the
	// storage) is kept to be indexed again instead.
	if (received && !rvl_object_writer_successful(w) &&
	    rvl_error_is_client(&e)) {
		OBJ_LOG(RVL_LOG_ERROR, obj, "Unable to index: %s\n",
		    rvl_error_message(&e));
		rvl_object_writer_set_orphan(w);
	}
	test_index_fault(obj, true);
	// Finalizing releases ctx's reference; the log reads the record.
	rvl_object_addref(obj, w);
	// A report kept on disk was logged so.
	rvl_object_fate_t fate = finalize_object(w, ctx, &e);
	if (!rvl_object_fate_stored(fate) && fate != RVL_OBJECT_FATE_KEPT)
		OBJ_LOG(RVL_LOG_WARNING, obj, "Unable to finalize: %s\n",
		    rvl_error_message(&e));
	rvl_disk_object_crash_guard_disarm();
	rvl_object_writer_destroy(w);
	rvl_object_close(obj, w);
}

} // namespace

void
rvl_object_writer_object_finalize(rvl_object_writer_t *w)
{
	if (rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_FINALIZED))
		return;
	const rvl_object_adapter_t *a =
	    rvl_object_adapter_get(w->obj->loc.format);
	if (a != nullptr && a->finalize != nullptr)
		a->finalize(w);
	rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_FINALIZED);
	memset(w->finalize_bytes, 0, sizeof w->finalize_bytes);
}

namespace {

// Unlinks an object's file (where a backend stores it) and marks the
// object deleted.
void
unlink_file(rvl_object_t *obj)
{
	rvl_error_t e;
	if (obj->backend != nullptr && !ops_of(obj)->unlink_obj(obj, &e))
		rvl_log(RVL_LOG_DEBUG, "Unlink failed: %s\n",
		    rvl_error_message(&e));
	__atomic_or_fetch(
	    &obj->loc.flags, RVL_OBJECT_F_DELETED, __ATOMIC_ACQ_REL);
}

// Finalizes an object: its indexing's last steps (its transaction id, what
// its final name needs, the attribute commit, the retention decision, the
// final name), then its fate decided once from what they left
// (rvl_object_fate) and carried out here. Releases ctx's reference.
rvl_object_fate_t
finalize_object(rvl_object_writer_t *w, void *ctx, rvl_error_t *error)
{
	rvl_object_t *obj = w->obj;
	rvl_error_t none = {};
	if (error == nullptr)
		error = &none;
	rvl_object_fate_facts_t facts = facts_of(obj);
	facts.awaited = rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_AWAITED);
	// A received main object: its received id, and the transaction id
	// it drew.
	const uint64_t rxid = obj->loc.id.value;
	uint64_t drawn = 0;
	if (rvl_object_writer_successful(w)) {
		uint64_t txid = 0;
		bool oid_is_txid = false;
		bool ok = finalize_tx(w, &txid, &oid_is_txid, error);
		if (ok && oid_is_txid && !facts.fork)
			drawn = txid;
		// Whatever the final name needs is made before the row is
		// written: its failure indexes nothing.
		const rvl_storage_backend_ops_t *ops = ops_of(obj);
		if (ok && oid_is_txid && !facts.fork &&
		    ops->finalize_prepare_obj != nullptr &&
		    !ops->finalize_prepare_obj(obj, txid, error)) {
			// Nothing was written with the id: a later indexing
			// draws its own.
			ok = false;
			drawn = 0;
		}
		facts.row_written =
		    ok && rvl_object_writer_commit(w, txid, oid_is_txid, error);
		facts.named = facts.row_written;
		if (facts.row_written) {
			writer_finalize(w);
			if (oid_is_txid && rvl_object_writer_retaining(w)) {
				facts.named =
				    ops_of(obj)->finalize_obj(obj, txid, error);
				if (facts.named) {
					uint32_t f = __atomic_load_n(
					    &obj->loc.flags, __ATOMIC_ACQUIRE);
					rvl_assert(obj->loc.name != nullptr ||
					    (f & RVL_OBJECT_F_TX) == 0);
					obj->loc.id.value = txid;
					__atomic_store_n(&obj->loc.flags,
					    (f &
					        ~(RVL_OBJECT_F_READY |
					            RVL_OBJECT_F_REINDEX)) |
					        RVL_OBJECT_F_TX,
					    __ATOMIC_RELEASE);
				}
			}
		}
		// A step that failed fails the indexing, but for a received
		// report whose row is written and whose file could not take
		// its final name: that one is stored.
		if (!facts.row_written || (!facts.named && drawn == 0))
			rvl_object_writer_abort(w);
	}
	facts.retaining = rvl_object_writer_retaining(w);
	facts.orphaning = rvl_object_writer_orphaning(w);
	facts.client_error = rvl_error_is_client(error);
	const rvl_object_fate_t fate = rvl_object_fate(&facts);
	switch (fate) {
	case RVL_OBJECT_FATE_KEPT_INDEXED: {
		// Stored and indexed, under its received name still: its row
		// stands, and its file is kept to be renamed by a later
		// indexing, which writes that row again (never a second one).
		// The client is told it is stored, as it is.
		rvl_error_t kept = *error;
		rvl_error_clear(error);
		keep_on_disk(obj, &kept, drawn, true);
		publish_event(obj, false);
		break;
	}
	case RVL_OBJECT_FATE_KEPT:
		// The file stays for a later indexing (at the next start at
		// the latest): nothing is unlinked.
		keep_on_disk(obj, error, drawn, false);
		publish_event(obj, false);
		break;
	case RVL_OBJECT_FATE_SET_ASIDE:
		// Left where it is should the move fail: found again by the
		// next start, never unlinked.
		object_orphan(obj);
		[[fallthrough]];
	case RVL_OBJECT_FATE_LEFT:
		// Done with: what its earlier tries left is forgotten.
		if (facts.received)
			rvl_object_loader_indexed(obj->loc.ns, rxid);
		publish_event(obj, false);
		break;
	case RVL_OBJECT_FATE_REFUSED:
		if (facts.received)
			rvl_object_loader_indexed(obj->loc.ns, rxid);
		unlink_file(obj);
		// A report that failed takes the attachments stored on it
		// along (a form's are stored before its crash): none stays
		// as a file of no report.
		if (!facts.fork)
			rvl_object_attachments_delete_all(obj);
		publish_event(obj, false);
		break;
	case RVL_OBJECT_FATE_PUBLISHED:
	case RVL_OBJECT_FATE_PUBLISHED_UNLINKED: {
		if (facts.received)
			rvl_object_loader_indexed(obj->loc.ns, rxid);
		const bool retaining = fate == RVL_OBJECT_FATE_PUBLISHED;
		if (!retaining) {
			unlink_file(obj);
		} else if (!facts.fork) {
			rvl_assert(obj->loc.id.value != 0);
			rvl_object_addref(obj, obj->loc.ns);
			table_install(obj);
		} else {
			rvl_object_fork_t *fork = rvl_object_fork_of(obj);
			if (fork->ops != nullptr &&
			    fork->ops->publish != nullptr)
				fork->ops->publish(fork);
		}
		__atomic_and_fetch(&obj->loc.flags, ~RVL_OBJECT_F_UNPUBLISHED,
		    __ATOMIC_ACQ_REL);
		publish_event(obj, true);
		count_finalized(obj, retaining);
		rvl_log(RVL_LOG_DEBUG,
		    "Finalized %s (txid %04jX), %sretained\n",
		    facts.fork ? "fork" : "object",
		    (uintmax_t)obj->loc.id.value, retaining ? "" : "not ");
		break;
	}
	}
	rvl_object_writer_object_finalize(w);
	rvl_object_close(obj, ctx);
	return fate;
}

} // namespace

bool
rvl_object_finalize(rvl_object_writer_t *w, void *ctx, rvl_error_t *error)
{
	return rvl_object_fate_stored(finalize_object(w, ctx, error));
}

bool
rvl_object_finalize_now(
    rvl_object_writer_t *w, void *ctx, bool *result, rvl_error_t *error)
{
	rvl_object_t *obj = w->obj;
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if (obj->loc.name != nullptr) {
		rvl_object_fork_t *fork = rvl_object_fork_of(obj);
		if (fork->ops != nullptr && fork->ops->consume != nullptr &&
		    (fork->ops->consume_needed == nullptr ||
		        fork->ops->consume_needed(fork)))
			return false;
	} else if (f &
	    (RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX)) {
		return false;
	}
	writer_finalize(w);
	*result = rvl_object_finalize(w, ctx, error);
	return true;
}

void
_rvl_object_index_addref(void *ctx, const char *fn, size_t line)
{
	uint32_t n =
	    __atomic_add_fetch(&obj_ctx.index_pending, 1, __ATOMIC_ACQ_REL);
	rvl_log(RVL_LOG_DEBUG, "[%s:%zu] index referenced [%u] by %p\n", fn,
	    line, n, ctx);
}

bool
_rvl_object_index_delref(void *ctx, const char *fn, size_t line)
{
	uint32_t n =
	    __atomic_sub_fetch(&obj_ctx.index_pending, 1, __ATOMIC_ACQ_REL);
	rvl_assert(n != UINT32_MAX);
	rvl_log(RVL_LOG_DEBUG, "[%s:%zu] index released [%u] by %p\n", fn, line,
	    n, ctx);
	return n == 0;
}

uint32_t
rvl_object_index_pending(void)
{
	return __atomic_load_n(&obj_ctx.index_pending, __ATOMIC_ACQUIRE);
}

namespace {

// A committed object: finalized at once, or handed to the index units
// (cb(cl, ...) then runs on this unit once it is processed).
bool
publish_committed(rvl_object_writer_t *w, rvl_object_publish_cb_t *cb, void *cl,
    void *ctx, bool *finalized, rvl_error_t *error)
{
	bool result;
	if (rvl_object_finalize_now(w, ctx, &result, error)) {
		*finalized = true;
		rvl_object_writer_destroy(w);
		return result;
	}
	publish_tuple *t = tuple_take();
	if (t == nullptr) {
		rvl_error_set(error, "out of memory", ENOMEM);
		return false;
	}
	t->writer = w;
	t->cb = cb;
	t->cl = cl;
	t->ctx = ctx;
	t->origin = rvl_pu_current();
	rvl_object_index_addref(t);
	errno = 0;
	if (object_sched(object_consume, t, object_finalize_join))
		return true;
	int err = errno;
	rvl_object_index_delref(t);
	tuple_give_back(t);
	// Running out of descriptors or memory says so.
	if (err == EMFILE || err == ENFILE || err == ENOMEM)
		rvl_error_printf(error, err, "object dispatch failed: %s",
		    rvl_strerror(err));
	else // the server's failure, never the request's: retried later
		rvl_error_set(error, "object dispatch failed", EAGAIN);
	return false;
}

// A publication that failed: the object is finalized as aborted.
bool
publish_failed(
    rvl_object_writer_t *w, rvl_buffer_t **buf, void *ctx, bool *finalized)
{
	if (*buf != nullptr) {
		rvl_buffer_close(*buf, w->obj);
		*buf = nullptr;
	}
	rvl_object_writer_abort(w);
	// A refusal: nothing of the object is kept, whatever the failure
	// (its client was never told it is stored).
	rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_AWAITED);
	rvl_error_t e = {};
	rvl_object_finalize(w, ctx, &e);
	*finalized = true;
	rvl_object_writer_destroy(w);
	return false;
}

// A publication waiting for its disk's flush round.
struct deferred_publish {
	rvl_object_writer_t *w;
	rvl_buffer_t *buf; // committed, the object's once the round ends
	rvl_object_publish_cb_t *cb;
	void *cl;
	void *ctx;
	rvl_object_publish_resume_t *resume;
	void *resume_cl;
};

void
publish_flushed(void *cl, bool renamed, const rvl_error_t *failure)
{
	auto *d = static_cast<deferred_publish *>(cl);
	rvl_object_writer_t *w = d->w;
	rvl_object_t *obj = w->obj;
	rvl_buffer_t *none = nullptr;
	// The committed buffer is the object's even when the round failed,
	// as with a failed rename inline; and a file renamed ready is known
	// by that name, so that a failure removes it rather than leaving it
	// to be indexed at the next start after its submission was refused.
	buffer_install(obj, d->buf);
	if (renamed)
		mark_ready(obj);
	rvl_error_t error = {};
	bool finalized = false, published;
	if (failure == nullptr) {
		published = publish_committed(
		    w, d->cb, d->cl, d->ctx, &finalized, &error);
		if (!published && !finalized)
			published =
			    publish_failed(w, &none, d->ctx, &finalized);
	} else {
		error = *failure;
		published = publish_failed(w, &none, d->ctx, &finalized);
	}
	rvl_object_publish_resume_t *resume = d->resume;
	void *resume_cl = d->resume_cl;
	free(d);
	resume(resume_cl, published, finalized, &error);
}

} // namespace

namespace {

// Publishes an object whose commit has been prepared.
bool
publish_prepared(rvl_buffer_t **buf, rvl_object_writer_t *w,
    rvl_object_publish_cb_t *cb, void *cl, void *ctx, bool *finalized,
    rvl_error_t *error)
{
	if (commit_prepared(w, buf, error)) {
		if (publish_committed(w, cb, cl, ctx, finalized, error))
			return true;
		if (*finalized)
			return false;
	}
	return publish_failed(w, buf, ctx, finalized);
}

} // namespace

bool
rvl_object_publish(rvl_buffer_t **buf, rvl_object_writer_t **wp,
    rvl_object_publish_cb_t *cb, void *cl, void *ctx, bool *finalized,
    rvl_error_t *error)
{
	rvl_object_writer_t *w = *wp;
	*wp = nullptr;
	*finalized = false;
	if (!commit_prepare(w, buf, error))
		return publish_failed(w, buf, ctx, finalized);
	return publish_prepared(buf, w, cb, cl, ctx, finalized, error);
}

bool
rvl_object_publish_defers(rvl_object_t *obj)
{
	const rvl_storage_backend_ops_t *ops = ops_of(obj);
	return ops->flush_deferrable != nullptr && ops->flush_deferrable(obj);
}

bool
rvl_object_publish_deferred(rvl_buffer_t **buf, rvl_object_writer_t **wp,
    rvl_object_publish_cb_t *cb, void *cl, void *ctx, bool *finalized,
    bool *deferred, rvl_object_publish_resume_t *resume, void *resume_cl,
    rvl_error_t *error)
{
	rvl_object_writer_t *w = *wp;
	rvl_object_t *obj = w->obj;
	*deferred = false;
	const rvl_storage_backend_ops_t *ops = ops_of(obj);
	if (ops->flush_ready_obj == nullptr || !rvl_object_publish_defers(obj))
		return rvl_object_publish(
		    buf, wp, cb, cl, ctx, finalized, error);
	*wp = nullptr;
	*finalized = false;
	if (!commit_prepare(w, buf, error))
		return publish_failed(w, buf, ctx, finalized);
	auto *d = static_cast<deferred_publish *>(
	    calloc(1, sizeof(deferred_publish)));
	if (d == nullptr) {
		rvl_error_set(error, "out of memory", ENOMEM);
		return publish_failed(w, buf, ctx, finalized);
	}
	rvl_buffer_t *b = *buf;
	*d = {w, b, cb, cl, ctx, resume, resume_cl};
	int r = ops->flush_ready_obj(obj, b, publish_flushed, d, error);
	if (r > 0) {
		*buf = nullptr;
		*deferred = true;
		return true;
	}
	free(d);
	if (r < 0)
		return publish_failed(w, buf, ctx, finalized);
	// Declined after all: the commit, already prepared, is done here.
	return publish_prepared(buf, w, cb, cl, ctx, finalized, error);
}

namespace {

bool
range_ok(rvl_buffer_t *buf, size_t len, int64_t off, rvl_error_t *error)
{
	if (off < 0 || (uint64_t)off > (uint64_t)buf->size ||
	    len > (uint64_t)buf->size - (uint64_t)off)
		return rvl_error_set(
		    error, "read beyond end of object", EINVAL);
	return true;
}

} // namespace

bool
rvl_buffer_pread(
    rvl_buffer_t *buf, void *dst, size_t len, int64_t off, rvl_error_t *error)
{
	if (!range_ok(buf, len, off, error))
		return false;
	if (buf->ops->read_cb != nullptr)
		return buf->ops->read_cb(buf, dst, len, off, error);
	void *map = buf->ops->map_cb(buf, 0, error);
	if (map == RVL_BUFFER_MAP_FAILED)
		return false;
	memcpy(dst, static_cast<char *>(map) + off, len);
	return true;
}

bool
rvl_buffer_read_cbuf_impl(rvl_cbuf_t **out, rvl_buffer_t *buf, size_t len,
    int64_t off, rvl_error_t *error)
{
	if (!range_ok(buf, len, off, error))
		return false;
	if (buf->ops->read_cbuf_cb != nullptr)
		return buf->ops->read_cbuf_cb(out, buf, len, off, error);
	void *map = buf->ops->map_cb(buf, 0, error);
	if (map == RVL_BUFFER_MAP_FAILED)
		return false;
	if (!rvl_cbuf_append(out, static_cast<char *>(map) + off, len))
		return rvl_error_set(error, rvl_strerror(errno), errno);
	return true;
}

bool
rvl_object_fork_writer_commit(
    rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	rvl_object_fork_t *fork = rvl_object_fork_of(obj);
	if (fork->ops == nullptr || fork->ops->writer_commit == nullptr)
		return true;
	return fork->ops->writer_commit(w, error);
}
