// Reload tasks: a slice of up to 512 objects at a time on an
// "object/index" unit; each join schedules the next, so one unit at a time
// touches a task's cursor.

#include "objstore/ns_reload.h"

#include <errno.h>
#include <inttypes.h>
#include <qf/json.h>
#include <stdlib.h>
#include <string.h>

#include <rvldb/rvldb.h>
#include <rvldb/sb.h>

#include "core/smr.h"
#include "core/timer.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"

namespace {

// Runs reloads of stored objects as background tasks. rvl_ns_reload checks the request, builds a
// task of one of three kinds, claims the namespace's reload flag and links the task into
// `running`. slice_run then works through the objects, and slice_join schedules more, waits on a
// timer or ends the task. The root namespace's lock guards the list, which the status functions
// walk. The flag, the index reference and the SMR section taken at the start are given back
// together in task_remove, and the memory is freed through SMR.
struct reload_task {
	rvl_ck_entry_t smr; // first: the entry is the task
	rvl_smr_section_t section;
	// Kept because task_remove has to close the section on the record it was opened on.
	rvl_smr_record_t *section_record;
	uint64_t id;
	rvl_ns_t *ns;
	LIST_ENTRY(reload_task) linkage;
	// Selects the valid member of u, also when task_reclaim decides what to free.
	rvl_ns_reload_type_t type;
	union {
		struct {
			uint64_t first;
			uint64_t last;
		} range;
		struct {
			uint64_t *objects;
		} array;
		struct {
			rvldb *db;
			rvldb_sb *corrupted_rows;
			rvldb_sb_iterator_t sb_iter;
			// next_txid as read when the reload was requested; rows at or above it are not
			// reloaded.
			uint64_t max;
		} recovery;
	} u;
	// Objects taken so far, counted even when one cannot be opened; the task is done once this
	// reaches n_objects.
	size_t cursor;
	size_t n_objects;
};

LIST_HEAD(, reload_task) running = LIST_HEAD_INITIALIZER(running);
// The first task id is 2: the counter starts at 1 and every task takes
// its next value.
uint64_t reload_task_ids = 1;

const char *
type_word(rvl_ns_reload_type_t type)
{
	switch (type) {
	case NS_RELOAD_RANGE:
		return "range";
	case NS_RELOAD_ARRAY:
		return "array";
	default:
		return "recovery";
	}
}

// 0 tells the caller that nothing was started; it cannot be taken for a task, whose ids begin at
// 2.
uint64_t
noop(const char *reason)
{
	rvl_log(RVL_LOG_DEBUG, "Got noop request: %s\n", reason);
	return 0;
}

int
compare_ids(const void *a, const void *b)
{
	return rvl_object_id_compare(*static_cast<const uint64_t *>(a),
	    *static_cast<const uint64_t *>(b));
}

// Used as the SMR callback, and called directly for a task that was never shared. corrupted_rows
// is null when its creation failed.
void
task_reclaim(rvl_ck_entry_t *entry)
{
	auto *t = reinterpret_cast<reload_task *>(entry);
	if (t->type == NS_RELOAD_ARRAY)
		free(t->u.array.objects);
	if (t->type == NS_RELOAD_RECOVERY &&
	    t->u.recovery.corrupted_rows != nullptr)
		rvldb_sb_destroy(t->u.recovery.corrupted_rows);
	free(t);
}

// Undoes the setup of rvl_ns_reload. The flag is cleared only after the task has left the list, so
// the list never holds two tasks of one namespace.
void
task_remove(reload_task *t, const char *reason)
{
	rvl_ns_t *root = rvl_ns_root_get();
	rvl_ns_lock(root);
	LIST_REMOVE(t, linkage);
	rvl_ns_unlock(root);
	rvl_smr_section_close(
	    t->section_record, &t->section, __func__, __LINE__);
	rvl_object_index_delref(t);
	rvl_assert(rvl_ns_option_unset(t->ns, RVL_NS_C_RELOAD));
	// Read before rvl_smr_call, after which the task may be freed.
	const char *name = t->ns->loc.name;
	rvl_smr_call(&t->smr, task_reclaim);
	rvl_log(RVL_LOG_INFO, "[%s] %s.\n", name, reason);
}

// The next corrupted row to reload; false when the task ends early. Row 0
// is no transaction id: it is skipped and not counted.
bool
recovery_next(reload_task *t, uint64_t *id)
{
	for (;;) {
		uint64_t row;
		if (!rvldb_sb_iterator_next(&t->u.recovery.sb_iter, &row)) {
			// With the cursor at the end, slice_join finishes the task instead of scheduling
			// another slice.
			t->cursor = t->n_objects;
			return false;
		}
		// The row count included row 0, and rvl_object_open asserts on id 0 here. With rows 0, 5
		// and 9 and max 8, n_objects drops from 3 to 2, row 5 is reloaded, and row 9 ends the task
		// with one object skipped.
		if (row == 0) {
			t->n_objects--;
			if (t->cursor >= t->n_objects)
				return false;
			continue;
		}
		// The rows were sorted at the start, so those after this one are out of range too.
		if (row >= t->u.recovery.max) {
			RVL_NS_LOG(RVL_LOG_INFO, t->ns,
			    "Early exit in reload_next, skipping %zu "
			    "objects.\n",
			    t->n_objects - t->cursor);
			t->cursor = t->n_objects;
			return false;
		}
		*id = row;
		return true;
	}
}

void *
slice_run(rvl_pu_task_t *, void *cl)
{
	auto *t = static_cast<reload_task *>(cl);
	// 1300 objects take three slices: 512, 512 and 276.
	for (unsigned n = 0;
	     n < RVL_NS_RELOAD_SLICE && t->cursor < t->n_objects; n++) {
		uint64_t id;
		if (t->type == NS_RELOAD_RECOVERY) {
			if (!recovery_next(t, &id))
				break;
		} else {
			id = t->type == NS_RELOAD_RANGE
			    ? t->u.range.first + t->cursor
			    : t->u.array.objects[t->cursor];
		}
		t->cursor++;
		rvl_error_t e = {};
		// With any format and no state flags, only an object in the namespace's table is found; an
		// unknown id gives null and is passed over. The reference is held in t's name until the
		// close below.
		rvl_object_t *obj = rvl_object_open(
		    t->ns, id, RVL_OBJECT_FORMAT_ANY, 0, 0, t, &e);
		if (obj == nullptr)
			continue;
		if ((__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
		        RVL_OBJECT_F_DELETED) == 0)
			rvl_ns_reload_obj(obj);
		rvl_object_close(obj, t);
	}
	return t;
}

void slice_join(void *cl);

// A slice the index units refused (their queue full, or no dispatcher to
// them for want of a descriptor) is scheduled again a second later.
void
slice_retry(rvl_io_timer_t *timer)
{
	// The payload belongs to the timer, so the task pointer is copied out before the timer is
	// destroyed.
	auto *t = *static_cast<reload_task **>(rvl_io_timer_payload(timer));
	rvl_io_timer_destroy(timer);
	slice_join(t);
}

void
slice_join(void *cl)
{
	auto *t = static_cast<reload_task *>(cl);
	if (t->cursor < t->n_objects) {
		// A refused slice leaves the cursor unmoved, so the retry starts at the same object.
		if (rvl_object_sched(slice_run, t, slice_join))
			return;
		// Saved at once, since creating the timer may change errno.
		int err = errno;
		rvl_io_timer_t *timer =
		    rvl_io_timer_delay_create(1, slice_retry, sizeof t);
		if (timer != nullptr) {
			*static_cast<reload_task **>(
			    rvl_io_timer_payload(timer)) = t;
			if (rvl_io_timer_arm(timer)) {
				RVL_NS_LOG(RVL_LOG_WARNING, t->ns,
				    "Unable to schedule the next reload "
				    "slice (%s): tried again in a second.\n",
				    rvl_strerror(err));
				return;
			}
			err = errno;
			rvl_io_timer_destroy(timer);
		} else {
			err = errno;
		}
		// Neither the slice nor a timer to try again: the reload
		// ends here, the rows not reloaded yet as they were.
		RVL_NS_LOG(RVL_LOG_ERROR, t->ns,
		    "Unable to schedule the next reload slice (%s): the reload "
		    "stops after %zu of %zu objects; ask for it again.\n",
		    rvl_strerror(err), t->cursor, t->n_objects);
		// No rvldb_sync on this path, so a recovery that stops early does not clear the marks.
		task_remove(t, "Reload stopped");
		return;
	}
	if (t->type == NS_RELOAD_RECOVERY) {
		// The rows are whole again: the database forgets their marks.
		RVL_NS_LOG(
		    RVL_LOG_INFO, t->ns, "repairing attribute's rvldb.\n");
		// A failure is only logged; the task is removed as completed either way.
		rvldb_error e = {};
		if (!rvldb_sync(t->u.recovery.db, RVLDB_SYNC_REPAIRED, nullptr,
		        nullptr, &e))
			RVL_NS_LOG(RVL_LOG_ERROR, t->ns,
			    "failed marking rvldb as recovered: %s\n",
			    e.message != nullptr ? e.message : "");
	}
	task_remove(t, "Reload completed");
}

} // namespace

// Recovery takes precedence over a list of objects, and a list over the range.
uint64_t
rvl_ns_reload(rvl_ns_t *ns, uint64_t first, uint64_t last, size_t n_objects,
    uint64_t *objects, bool recovery, rvl_error_t *error)
{
	rvldb *db = nullptr;
	if (recovery) {
		free(objects);
		objects = nullptr;
		db = rvl_object_project_rvldb(rvl_object_project(ns));
		if (db == nullptr || !rvldb_corrupted(db, nullptr))
			return noop("recovery mode requested, but not corrupt");
	}
	uint64_t next = __atomic_load_n(&ns->next_txid, __ATOMIC_ACQUIRE);
	if (objects != nullptr && n_objects == 0) {
		free(objects);
		return noop("no objects requested for reload");
	}
	if (objects == nullptr && !recovery) {
		if (first > last)
			return noop("invalid range requested: first > last");
		if (first >= next)
			return noop("invalid range requested: first >= maxid");
		// first < next means next is at least 1, so next - 1 cannot wrap. With next 51, a request
		// for 10..100 becomes 10..50, which is 41 objects.
		if (last > next - 1)
			last = next - 1;
	}
	auto *t = static_cast<reload_task *>(calloc(1, sizeof(reload_task)));
	if (t == nullptr) {
		free(objects);
		rvl_error_set(error, rvl_strerror(errno), errno);
		return RVL_NS_RELOAD_FAILED;
	}
	t->id = __atomic_add_fetch(&reload_task_ids, 1, __ATOMIC_ACQ_REL);
	t->ns = ns;
	if (recovery) {
		t->type = NS_RELOAD_RECOVERY;
		t->u.recovery.db = db;
		t->u.recovery.max = next;
		rvldb_sb *sb = rvldb_sb_create();
		t->u.recovery.corrupted_rows = sb;
		rvldb_error re = {};
		if (sb == nullptr || !rvldb_corrupted_rows(db, sb, &re)) {
			task_reclaim(&t->smr);
			rvl_error_set(
			    error, "failed alloc corrupted rows", ENOMEM);
			return RVL_NS_RELOAD_FAILED;
		}
		rvldb_sb_sort(sb);
		rvldb_sb_iterator_init(&t->u.recovery.sb_iter, sb);
		t->n_objects = rvldb_sb_popcount(sb);
		// For a recovery or a list, first and last only serve the log line at the end.
		rvldb_sb_span(sb, &first, &last);
	} else if (objects != nullptr) {
		t->type = NS_RELOAD_ARRAY;
		qsort(objects, n_objects, sizeof *objects, compare_ids);
		t->u.array.objects = objects;
		t->n_objects = n_objects;
		first = objects[0];
		last = objects[n_objects - 1];
	} else {
		t->type = NS_RELOAD_RANGE;
		t->u.range.first = first;
		t->u.range.last = last;
		t->n_objects = last - first + 1;
	}
	// The old value tells whether another reload holds the flag. If so, the flag is left to that
	// reload, and this task, not yet shared, is freed directly.
	if (__atomic_fetch_or(&ns->options, RVL_NS_C_RELOAD, __ATOMIC_ACQ_REL) &
	    RVL_NS_C_RELOAD) {
		task_reclaim(&t->smr);
		rvl_error_set(error, "operation in progress", 115);
		return RVL_NS_RELOAD_FAILED;
	}
	// All of this precedes the scheduling because task_remove, which may follow it, undoes each
	// step.
	rvl_object_index_addref(t);
	rvl_ns_t *root = rvl_ns_root_get();
	rvl_ns_lock(root);
	LIST_INSERT_HEAD(&running, t, linkage);
	rvl_ns_unlock(root);
	t->section_record = rvl_smr_current();
	rvl_smr_section_begin(
	    t->section_record, &t->section, __func__, __LINE__);
	// Copied now: once scheduled, the task may finish and be freed before the log line.
	uint64_t id = t->id;
	size_t n = t->n_objects;
	// The first slice gets no timer: the caller is told EAGAIN and can ask again.
	if (!rvl_object_sched(slice_run, t, slice_join)) {
		task_remove(t, "Unable to queue reload");
		rvl_error_set(error, "Unable to queue reload", EAGAIN);
		return RVL_NS_RELOAD_FAILED;
	}
	RVL_NS_LOG(RVL_LOG_INFO, ns,
	    "Reloading %zu objects %" PRIx64 "..%" PRIx64 "\n", n, first, last);
	return id;
}

void
rvl_ns_reload_obj(rvl_object_t *obj)
{
	if (obj == nullptr || obj->loc.format > RVL_OBJECT_FORMAT_SOURCEMAP)
		return;
	RVL_NS_LOG(RVL_LOG_DEBUG, obj->loc.ns, "[%016jx] Reloading object\n",
	    (uintmax_t)obj->loc.id.value);
	// An object that was idle has its file opened again.
	rvl_error_t e = {};
	if (rvl_object_find_buffer(obj, &e) == nullptr) {
		RVL_NS_LOG(RVL_LOG_WARNING, obj->loc.ns,
		    "[%016jx] Cannot open the object to reload it: %s\n",
		    (uintmax_t)obj->loc.id.value, rvl_error_message(&e));
		return;
	}
	rvl_object_writer_t *w = rvl_object_writer_create(obj, &e);
	if (w == nullptr)
		return;
	// Marks the content as already stored, as object_load does, so that a failed indexing does not
	// cost the object.
	rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_PRECIOUS);
	rvl_object_consume(w, &e);
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	// Commits under the id the object already has, without finalizing: no new transaction id is
	// drawn, the file is not renamed and listeners are not told.
	if (rvl_object_writer_successful(w))
		rvl_object_writer_commit(
		    w, obj->loc.id.value, (f & RVL_OBJECT_F_TX) != 0, &e);
	else
		RVL_NS_LOG(RVL_LOG_WARNING, obj->loc.ns,
		    "Failed consuming object: %s\n", rvl_error_message(&e));
	rvl_object_writer_destroy(w);
}

size_t
rvl_ns_reload_running(void)
{
	size_t n = 0;
	rvl_ns_t *root = rvl_ns_root_get();
	rvl_ns_lock(root);
	reload_task *t;
	// A task waiting on its retry timer is still in the list and counts as running.
	LIST_FOREACH(t, &running, linkage)
	n++;
	rvl_ns_unlock(root);
	return n;
}

namespace {

// Walks up the parents starting at ns itself, so a namespace counts as below itself.
bool
below(rvl_ns_t *ns, rvl_ns_t *under)
{
	for (; ns != nullptr; ns = ns->loc.parent)
		if (ns == under)
			return true;
	return false;
}

} // namespace

int
rvl_ns_reload_status_json(qf_json_writer *w, rvl_ns_t *under,
    bool (*shown)(rvl_ns_t *ns, void *closure), void *closure)
{
	rvl_log(RVL_LOG_DEBUG, "Fetching reload status for project=%s\n",
	    under != nullptr ? under->loc.name : "(null)");
	qf_json_object_field(w, "reloads", QF_JSON_NUL_TERMINATED);
	qf_json_object_begin(w);
	rvl_ns_t *root = rvl_ns_root_get();
	rvl_ns_lock(root);
	reload_task *t;
	// `shown` is called with the root namespace locked.
	LIST_FOREACH(t, &running, linkage)
	{
		char path[4096];
		if ((under != nullptr && !below(t->ns, under)) ||
		    (shown != nullptr && !shown(t->ns, closure)))
			continue;
		// The path is the member's name, so a namespace that yields none is left out.
		if (rvl_ns_path(path, sizeof path, t->ns, nullptr) <= 0)
			continue;
		qf_json_object_field(w, path, strlen(path));
		qf_json_object_begin(w);
		qf_json_object_field(w, "id", QF_JSON_NUL_TERMINATED);
		qf_json_uint(w, t->id);
		qf_json_object_field(w, "cursor", QF_JSON_NUL_TERMINATED);
		qf_json_uint(w, t->cursor);
		qf_json_object_field(w, "n_objects", QF_JSON_NUL_TERMINATED);
		qf_json_uint(w, t->n_objects);
		qf_json_object_field(w, "type", QF_JSON_NUL_TERMINATED);
		qf_json_string(
		    w, type_word(t->type), strlen(type_word(t->type)));
		// The union holds these bounds for a range only; last is the value after clamping.
		if (t->type == NS_RELOAD_RANGE) {
			qf_json_object_field(
			    w, "first", QF_JSON_NUL_TERMINATED);
			qf_json_uint(w, t->u.range.first);
			qf_json_object_field(w, "last", QF_JSON_NUL_TERMINATED);
			qf_json_uint(w, t->u.range.last);
		}
		qf_json_object_end(w);
	}
	rvl_ns_unlock(root);
	qf_json_object_end(w);
	return 0;
}

rvl_console_session_state_t
rvl_console_ns_reload_status(rvl_console_session_t *session)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	rvl_ns_t *root = rvl_ns_root_get();
	rvl_ns_lock(root);
	// Printed under the lock, so that "none running" agrees with the list walked next.
	bool ok = rvl_console_printf(session, &state, "Reload task status: %s",
	    LIST_EMPTY(&running) ? "none running.\n" : "\n");
	reload_task *t;
	LIST_FOREACH(t, &running, linkage)
	{
		char path[4096];
		if (!ok)
			break;
		rvl_ns_path(path, sizeof path, t->ns, nullptr);
		// After one full slice of 1300 objects this shows 788 to go.
		ok = rvl_console_printf(session, &state,
		    "  [%" PRIu64 "] %s: %s (%zu to go)\n", t->id, path,
		    type_word(t->type), t->n_objects - t->cursor);
	}
	rvl_ns_unlock(root);
	return state;
}
