// The loader's progress: the "loader" console command and the "startup"
// status member. Both walk the per-disk records, which are freed only
// after a grace period once every disk is done.

#include <qf/json.h>
#include <stdlib.h>
#include <string.h>

#include "core/console.h"
#include "core/smr.h"
#include "objstore/loader.h"
#include "objstore/disk_object.h"
#include "base/log.h"
#include "objstore/ns_reload.h"
#include "objstore/object_loader.h"

namespace ol = rvl_object_loader;

namespace {

const char indent[] = "    ";

const char *
storage_type_name(int type)
{
	return type == RVL_STORAGE_T_DISK ? "disk" : "unknown";
}

// Stops at the first write that fails and returns false, leaving `state` as that write set it. A
// disk type's heading is held back until one of its disks is found still loading, so a type with
// none prints nothing.
bool
print_records(
    rvl_console_session_t *session, rvl_console_session_state_t *state)
{
	for (int type = 0; type < RVL_STORAGE_T_COUNT; type++) {
		ol::storage_record *sr = &ol::ctx.srecords[type];
		// Loaded once into a local: record_delref may clear the field during the walk. `count`
		// keeps its value after that, so the null test in the loop below is what ends the walk for
		// a finished type.
		ol::record *records =
		    __atomic_load_n(&sr->ol_records, __ATOMIC_ACQUIRE);
		bool header = false;
		for (uint32_t i = 0; records != nullptr && i < sr->count; i++) {
			ol::record *r = &records[i];
			// References reach zero when the disk's storage task and all its namespace tasks have
			// joined, so a finished disk drops out of the list. A slot start_scan never filled
			// also has zero, and its `storage` is null.
			if (__atomic_load_n(&r->refs, __ATOMIC_ACQUIRE) <= 0)
				continue;
			if (!header &&
			    !rvl_console_printf(session, state, "%s:\n",
			        storage_type_name(type)))
				return false;
			header = true;
			int n = (int)strlen(indent);
			// A namespace counted in neither "to evaluate" nor "done" is being scanned: 5 found, 2
			// to evaluate and 1 done leave 2 in progress.
			if (!rvl_console_printf(
			        session, state, "  %s:\n", r->storage->url) ||
			    !rvl_console_printf(session, state,
			        "%.*snamespaces found: %u\n", n, indent,
			        __atomic_load_n(
			            &r->num_found, __ATOMIC_ACQUIRE)) ||
			    !rvl_console_printf(session, state,
			        "%.*snamespaces to evaluate: %u\n", n, indent,
			        __atomic_load_n(
			            &r->num_todo, __ATOMIC_ACQUIRE)) ||
			    !rvl_console_printf(session, state,
			        "%.*snamespaces done: %u\n", n, indent,
			        r->num_done))
				return false;
		}
	}
	return true;
}

rvl_console_session_state_t
loader_command(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	// The arguments start at the subcommand, so "loader status" arrives with argc 1.
	if (argc != 1 ||
	    (strcmp(argv[0], "status") != 0 && strcmp(argv[0], "st") != 0)) {
		rvl_console_printf(session, &state,
		    ":: Usage: loader <subcommand> [options]\n");
		rvl_console_printf(
		    session, &state, ":: Valid subcommands: status\n");
		return state;
	}
	bool ok = rvl_console_printf(session, &state, "Startup load status: ");
	if (ok && rvl_loader_complete())
		ok = rvl_console_printf(session, &state, "done.\n");
	else if (ok)
		ok = rvl_console_printf(session, &state, "\n") &&
		    print_records(session, &state);
	// Replaces `state` only when every write so far succeeded; otherwise the state left by the
	// failed write is what the session gets back.
	if (ok)
		state = rvl_console_ns_reload_status(session);
	rvl_console_printf(session, &state, ":: END Loader status\n");
	return state;
}

void
uint_member(qf_json_writer *w, const char *name, uint64_t value)
{
	qf_json_object_field(w, name, QF_JSON_NUL_TERMINATED);
	qf_json_uint(w, value);
}

// The caller holds the record's lock: tasks move between the two lists under it, and ns_task_join
// unlinks a task under it before handing it over to be freed.
void
task_list_json(qf_json_writer *w, const char *name, ol::ns_task_list *list)
{
	qf_json_object_field(w, name, QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	ol::ns_task *t;
	LIST_FOREACH(t, list, linkage)
	{
		char path[4096];
		qf_json_array_element(w);
		qf_json_object_begin(w);
		rvl_ns_path(path, sizeof path, t->ns, nullptr);
		qf_json_object_field(w, "name", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, path, strlen(path));
		// The last id in scan order, not the highest.
		uint_member(w, "last_oid", t->last_oid);
		// The next id to hand out, one past the highest transacted id seen: after object 31 it is
		// at least 32.
		uint_member(w, "max_txid",
		    __atomic_load_n(&t->ns->next_txid, __ATOMIC_ACQUIRE));
		uint_member(w, "num_objects", t->num_objects);
		uint_member(w, "num_forks", t->num_forks);
		uint_member(w, "num_staged", t->num_staged);
		uint_member(w, "num_objects_enqueued", t->num_objects_enqueued);
		qf_json_object_end(w);
	}
	qf_json_array_end(w);
}

} // namespace

void
rvl_object_loader_console_register(void)
{
	if (!rvl_console_register(
	        loader_command, "loader", "Object loader introspection")) {
		rvl_log(RVL_LOG_EMERG, "Failed to register loader console.\n");
		rvl_exit_failure();
	}
}

// Adds one "startup" member to an object the caller has already begun. Disk types disappear from
// it as they finish, while the two report counts at the end are written whether or not loading is
// over.
int
rvl_object_loader_status_json(qf_json_writer *w)
{
	rvl_smr_record_t *rec = rvl_smr_current();
	rvl_smr_section_t section;
	if (rec != nullptr)
		rvl_smr_section_begin(rec, &section, __func__, __LINE__);
	qf_json_object_field(w, "startup", QF_JSON_NUL_TERMINATED);
	qf_json_object_begin(w);
	for (int type = 0; type < RVL_STORAGE_T_COUNT; type++) {
		ol::storage_record *sr = &ol::ctx.srecords[type];
		ol::record *records =
		    __atomic_load_n(&sr->ol_records, __ATOMIC_ACQUIRE);
		// record_delref brings `active` to zero before it clears the array, so both are tested to
		// leave out a finished type.
		if (records == nullptr ||
		    __atomic_load_n(&sr->active, __ATOMIC_ACQUIRE) == 0)
			continue;
		qf_json_object_field(
		    w, storage_type_name(type), QF_JSON_NUL_TERMINATED);
		qf_json_object_begin(w);
		for (uint32_t i = 0; i < sr->count; i++) {
			ol::record *r = &records[i];
			if (__atomic_load_n(&r->refs, __ATOMIC_ACQUIRE) <= 0)
				continue;
			qf_json_object_field(
			    w, r->storage->url, strlen(r->storage->url));
			qf_json_object_begin(w);
			// One hold covers both lists, so a task moving from one to the other appears exactly
			// once. `num_done` is raised after the lock is dropped, so a namespace just joined may
			// briefly be in neither list nor in "done".
			pthread_mutex_lock(&r->lock);
			uint_member(w, "found", r->num_found);
			uint_member(w, "done", r->num_done);
			task_list_json(w, "todo", &r->n_tasks_todo);
			task_list_json(w, "inprogress", &r->n_tasks_inprogress);
			pthread_mutex_unlock(&r->lock);
			qf_json_object_end(w);
		}
		qf_json_object_end(w);
	}
	// Reports set aside in `_orphans` (never indexed): found at start or
	// set aside since.
	uint_member(w, "orphans", rvl_disk_orphans_count());
	// Acknowledged reports kept on disk for a retry round.
	uint_member(w, "kept", rvl_object_loader_kept_count());
	qf_json_object_end(w);
	if (rec != nullptr)
		rvl_smr_section_close(rec, &section, __func__, __LINE__);
	return 0;
}
