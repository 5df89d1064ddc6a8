/*
 * Connects the rvldb engine to the server: it hands the engine its memory and SMR hooks, picks the
 * disk storage, and runs JSON queries on a pool of query units. rvl_rvldb_subsystem_init reads the
 * configuration and must run before queries, as it makes the pool. rvl_rvldb_json_run schedules a
 * query, run_task executes it on a query unit through rvl_rvldb_json_execute, and run_join hands
 * result, statistics and error to the callback. Each calling thread keeps its own dispatch, while
 * the sync switch and the time budget are shared atomics.
 */
#include "tenancy/glue.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include <json-c/json.h>

#include "base/fd.h"
#include "base/json_access.h"
#include "base/log.h"
#include "core/pu.h"
#include "core/smr.h"
#include "objstore/storage.h"
#include "tenancy/attribute.h"
#include "tenancy/issue.h"
#include "tenancy/project.h"
#include "tenancy/query_json.h"

namespace {

// Owned copy of the configured path; NULL makes rvl_rvldb_storage_get ask rvl_storage_balance for
// a disk storage.
char *rvldb_path;
std::atomic<bool> rvldb_sync_noop;
// Time one query may take on a query unit, microseconds (0: no bound).
std::atomic<uint64_t> query_budget{RVL_RVLDB_QUERY_BUDGET_DEFAULT * 1000000ull};
rvl_pu_group_t *pool;
// Made on a thread's first query by rvl_rvldb_dispatch_prepare, then kept.
thread_local rvl_pu_dispatch_t *dispatch;

void *
alloc_malloc(size_t n)
{
	return malloc(n);
}

void *
alloc_realloc(void *p, size_t old, size_t n, bool defer)
{
	if (!defer)
		return realloc(p, n);
	return rvl_smr_realloc(p, old, n);
}

// Deferral needs a current SMR record on the calling thread; without one the memory is freed at
// once. smr_call follows the same rule.
void
alloc_free(void *p, size_t, bool defer)
{
	if (defer && rvl_smr_current() != nullptr)
		rvl_smr_defer(free, p);
	else
		free(p);
}

void
smr_call(rvldb_smr_cb_t *cb, void *p)
{
	if (rvl_smr_current() != nullptr)
		rvl_smr_defer(cb, p);
	else
		cb(p);
}

// One query's trip to a query unit and back. string is borrowed: the caller of rvl_rvldb_json_run
// must keep the text until the callback.
struct run_context {
	rvl_project_t *pr;
	const char *string;
	bool may_write;
	char *result;
	char *stats;
	rvl_rvldb_cb_t *fn;
	void *cl;
	rvldb_error ce;
	// The error's text: a message formatted into a thread's buffer on the
	// query unit is copied here before the join reads it elsewhere.
	char message[640];
};

// Declared ahead for run_task. The default code stands here only, as C++ forbids repeating it in
// the definition.
bool fail(rvldb_error *error, const char *message, uint64_t code = 0);

void *
run_task(rvl_pu_task_t *, void *cl)
{
	auto *ctx = static_cast<run_context *>(cl);
	// A query that runs out of memory in a C++ allocation (its compiler,
	// its printer) fails alone, not the server.
	try {
		rvl_rvldb_json_execute(ctx->pr, ctx->string, ctx->may_write,
		    &ctx->result, &ctx->stats, &ctx->ce);
	} catch (const std::bad_alloc &) {
		// result and stats have different release functions. Both are set to NULL so that the
		// callback sees the error alone.
		rvldb_qvm_pp_text_free(ctx->result);
		free(ctx->stats);
		ctx->result = nullptr;
		ctx->stats = nullptr;
		fail(&ctx->ce, "memory allocation error", ENOMEM);
	}
	// ce.message may point at a thread_local buffer of this unit, which a later query there can
	// overwrite. Longer texts are cut to 639 characters.
	if (ctx->ce.message != NULL) {
		snprintf(
		    ctx->message, sizeof ctx->message, "%s", ctx->ce.message);
		ctx->ce.message = ctx->message;
	}
	return ctx;
}

// result and stats pass to the callback and are not freed here. The error's text dies with ctx, so
// the callback must copy what it wants to keep.
void
run_join(void *cl)
{
	auto *ctx = static_cast<run_context *>(cl);
	ctx->fn(ctx->result, ctx->stats, ctx->cl, &ctx->ce);
	delete ctx;
}

bool
fail(rvldb_error *error, const char *message, uint64_t code)
{
	return rvldb_error_set(error, message, code);
}

// The first column of a query document's filter, group, fold, then of the
// selection, that the table lacks; none when all exist.
const char *
missing_column(
    rvldb *db, json_object *doc, const rvl_rvldb_projection *projection)
{
	// Only element 0 of filter and of group is looked at. For the filter [{"a": 1, "b": 2}] where
	// only b lacks a column, "b" is returned. The name points into doc or the projection, so it
	// must be used before they are released.
	json_object *filter, *element, *group, *fold;
	if (json_object_object_get_ex(doc, "filter", &filter) &&
	    json_object_is_type(filter, json_type_array) &&
	    (element = json_object_array_get_idx(filter, 0)) != NULL &&
	    json_object_is_type(element, json_type_object)) {
		json_object_object_foreach(element, column, conditions)
		{
			(void)conditions;
			if (rvldb_column_get(db, column) == NULL)
				return column;
		}
	}
	if (json_object_object_get_ex(doc, "group", &group) &&
	    json_object_is_type(group, json_type_array) &&
	    (element = json_object_array_get_idx(group, 0)) != NULL &&
	    json_object_is_type(element, json_type_string) &&
	    rvldb_column_get(db, json_object_get_string(element)) == NULL)
		return json_object_get_string(element);
	if (json_object_object_get_ex(doc, "fold", &fold) &&
	    json_object_is_type(fold, json_type_object)) {
		json_object_object_foreach(fold, column, aggregates)
		{
			(void)aggregates;
			if (rvldb_column_get(db, column) == NULL)
				return column;
		}
	}
	for (size_t i = 0; i < projection->length; i++)
		if (rvldb_column_get(db, projection->names[i]) == NULL)
			return projection->names[i];
	return NULL;
}

// A query naming a column the table lacks (a custom attribute before its
// configuration/attribute exists) is refused with the column's name, for
// a group, a fold or a selection as for a filter, rather than answering
// one group of every row, null or nothing.
bool
columns_exist(rvldb *db, json_object *doc, json_object *tmpl_doc,
    const rvl_rvldb_projection *projection, rvldb_error *error)
{
	// Outlives the call because the error refers to it. At most 19 + 64 + 1 characters and the NUL
	// are written, 85 of the 128 bytes, however long the name is.
	static thread_local char text[128];
	const char *missing = missing_column(db, doc, projection);
	if (missing == NULL && tmpl_doc != NULL)
		missing = missing_column(db, tmpl_doc, projection);
	if (missing == NULL)
		return true;
	snprintf(text, sizeof text, "column not found: \"%.64s\"", missing);
	return fail(error, text);
}

} // namespace

void
rvl_rvldb_subsystem_init(struct json_object *json)
{
	// Start from the defaults, so that a second call does not inherit the path or the sync switch
	// of the first.
	free(rvldb_path);
	rvldb_path = NULL;
	rvldb_sync_noop.store(false);
	json_object *block, *path, *budget;
	uint64_t seconds = RVL_RVLDB_QUERY_BUDGET_DEFAULT;
	if (json != NULL && json_object_object_get_ex(json, "rvldb", &block) &&
	    json_object_is_type(block, json_type_object) &&
	    json_object_object_get_ex(block, "query_budget", &budget)) {
		if (!json_object_is_type(budget, json_type_int) ||
		    json_object_get_int64(budget) < 0) {
			rvl_log(RVL_LOG_EMERG, "Invalid rvldb query_budget.\n");
			rvl_exit_failure();
		}
		seconds = (uint64_t)json_object_get_int64(budget);
	}
	// Seconds in the configuration, microseconds in the budget: 5 becomes 5000000, and 0 stays 0,
	// no bound.
	rvl_rvldb_query_budget_set(seconds * 1000000ull);
	json_object *open_files;
	unsigned long files = rvl_rvldb_open_files_default();
	if (json != NULL && json_object_object_get_ex(json, "rvldb", &block) &&
	    json_object_is_type(block, json_type_object) &&
	    json_object_object_get_ex(block, "open_files", &open_files)) {
		if (!json_object_is_type(open_files, json_type_int) ||
		    json_object_get_int64(open_files) < 1) {
			rvl_log(RVL_LOG_EMERG,
			    "Invalid rvldb open_files: a positive integer "
			    "is expected.\n");
			rvl_exit_failure();
		}
		files = (unsigned long)json_object_get_int64(open_files);
	}
	rvldb_file_cache_bound_set(files);
	if (json != NULL && json_object_object_get_ex(json, "rvldb", &block) &&
	    json_object_is_type(block, json_type_object) &&
	    json_object_object_get_ex(block, "path", &path)) {
		if (!json_object_is_type(path, json_type_string)) {
			rvl_log(RVL_LOG_EMERG, "Invalid rvldb path type.\n");
			rvl_exit_failure();
		}
		rvldb_path = strdup(json_object_get_string(path));
		rvl_log(
		    RVL_LOG_INFO, "Using '%s' as RVLDB path.\n", rvldb_path);
	}
	static rvldb_allocator allocator;
	allocator.memory.malloc = alloc_malloc;
	allocator.memory.realloc = alloc_realloc;
	allocator.memory.free = alloc_free;
	allocator.smr.call = smr_call;
	rvldb_error e = {};
	if (!rvldb_init(&allocator, &e)) {
		rvl_log(RVL_LOG_ERROR, "rvldb: %s\n", e.message);
		rvl_exit_failure();
	}
	// Started last, so that no query unit exists before rvldb_init has succeeded.
	pool = rvl_pu_group_spawn(NULL, NULL, RVL_RVLDB_POOL_SIZE,
	    RVL_PU_WORKLOAD_CPU, RVL_PU_F_EPOLL | RVL_PU_F_SMR, "rvldb");
	if (pool == NULL)
		abort();
}

rvl_storage_t *
rvl_rvldb_storage_get(void)
{
	rvl_storage_t *s = rvldb_path != NULL
	    ? rvl_storage_find(RVL_STORAGE_T_DISK, rvldb_path)
	    : rvl_storage_balance(RVL_STORAGE_T_DISK);
	if (s == NULL) {
		rvl_log(
		    RVL_LOG_EMERG, "Failed to get RVLDB storage instance.\n");
		rvl_exit_failure();
	}
	return s;
}

// Unlike rvl_rvldb_storage_get, this leaves a missing storage to the caller: NULL when no path was
// configured or rvl_storage_find has none for it.
rvl_storage_t *
rvl_rvldb_storage_configured(void)
{
	return rvldb_path != NULL
	    ? rvl_storage_find(RVL_STORAGE_T_DISK, rvldb_path)
	    : NULL;
}

// A skipped sync returns true without calling progress or touching error, so true alone does not
// prove that data was flushed.
bool
rvl_rvldb_sync(rvldb *db, unsigned flags, rvldb_progress_cb_t *progress,
    void *closure, rvldb_error *error)
{
	if (rvldb_sync_noop.load()) {
		rvl_log(RVL_LOG_INFO, "Asked for rvldb flush but skipping.\n");
		return true;
	}
	return rvldb_sync(db, flags, progress, closure, error);
}

// A quarter of the descriptor limit, but no less than RVL_RVLDB_OPEN_FILES_MIN: a limit of 65536
// gives 16384 if that is above the minimum.
unsigned long
rvl_rvldb_open_files_default(void)
{
	unsigned long limit = rvl_fd_limit();
	if (limit == 0) // unlimited
		return 1024;
	return limit / 4 > RVL_RVLDB_OPEN_FILES_MIN ? limit / 4
	                                            : RVL_RVLDB_OPEN_FILES_MIN;
}

void
rvl_rvldb_query_budget_set(uint64_t microseconds)
{
	query_budget.store(microseconds);
}

void
rvl_rvldb_set_sync_noop(bool skip)
{
	rvl_log(RVL_LOG_INFO, "%s rvldb synchronization.\n",
	    skip ? "Disabling" : "Enabling");
	rvldb_sync_noop.store(skip);
}

// A failed creation leaves dispatch NULL, so the next call tries again.
bool
rvl_rvldb_dispatch_prepare(void)
{
	if (dispatch == NULL && pool != NULL)
		dispatch = rvl_pu_dispatch_create(pool, RVL_PU_SCHED_FIFO, NULL);
	return dispatch != NULL;
}

// False means that error is set and cb will not run, so closure stays with the caller; after true
// the outcome, good or bad, comes through cb.
bool
rvl_rvldb_json_run(rvl_project_t *pr, const char *text, bool may_write,
    rvl_rvldb_cb_t *cb, void *closure, rvldb_error *error)
{
	if (!rvl_rvldb_dispatch_prepare())
		return fail(error, "server is busy");
	auto *ctx = new (std::nothrow) run_context();
	if (ctx == NULL)
		return fail(error, "query allocation failure", errno);
	ctx->pr = pr;
	ctx->string = text;
	ctx->may_write = may_write;
	ctx->fn = cb;
	ctx->cl = closure;
	if (!rvl_pu_sched(dispatch, run_task, ctx, run_join)) {
		delete ctx;
		return fail(error, "server load too high");
	}
	return true;
}

// Runs on the calling thread from parsing to printing. Once the document has parsed, each step
// depends on ok, and failures fall through to the shared cleanup instead of returning.
void
rvl_rvldb_json_execute(rvl_project_t *pr, const char *text, bool may_write,
    char **result, char **stats, rvldb_error *error)
{
	*result = NULL;
	*stats = NULL;
	if (text == NULL || *text == '\0') {
		fail(error, "empty query");
		return;
	}
	json_object *doc = rvl_rvldb_json_parse(text);
	if (doc == NULL) {
		// Where and why, as the strict parser finds it (it refuses
		// whatever the query's parser refuses).
		thread_local char message[160];
		char why[128] = "";
		json_object_put(rvl_json_parse_len_why(
		    text, strlen(text), why, sizeof why));
		snprintf(message, sizeof message, "parse error%s%s",
		    why[0] != '\0' ? ": " : "", why);
		fail(error, message);
		return;
	}
	json_object *tmpl_doc = NULL;
	rvldb_qvm *qvm = NULL;
	rvl_rvldb_compile c;
	// Set up before the checks that follow, as the cleanup deinitializes c whichever of them
	// fails.
	rvl_rvldb_compile_init(&c, NULL);

	rvldb *db = pr->prvldb;
	bool issues = false;
	json_object *v;
	bool ok = true;
	if (!json_object_is_type(doc, json_type_object)) {
		ok = fail(error, "query must be an object");
	} else if (json_object_object_get_ex(doc, "table", &v)) {
		const char *t = json_object_get_string(v);
		if (!json_object_is_type(v, json_type_string))
			ok = fail(error, "table not a string");
		else if (strcmp(t, "issues") == 0) {
			db = pr->issues.db;
			issues = true;
		} else if (strcmp(t, "objects") != 0)
			ok = fail(error, "unknown table specified");
	}
	if (ok && db == NULL)
		ok = fail(error, "unknown table specified");
	if (ok && (qvm = rvldb_qvm_create(db, error)) == NULL)
		ok = fail(error, "memory allocation error", ENOMEM);
	if (ok) {
		// The budget is read once per query, so a change affects only queries set up later.
		rvldb_qvm_set_budget(qvm, query_budget.load());
		// A large grouping runs on as many threads as there are query
		// units.
		rvldb_qvm_set_units(qvm, RVL_RVLDB_POOL_SIZE);
		if (issues)
			qvm_set_set_cb(qvm, qvm_issues_cb);
		c.qvm = qvm;
		c.may_write = may_write;
		ok = rvl_rvldb_parse(&c, doc, error);
	}
	// The template is compiled into the same c after the query itself, so both act in one
	// execution. tmpl_doc is kept, since columns_exist checks its columns too.
	if (ok && json_object_object_get_ex(doc, "template", &v)) {
		const char *name = json_object_get_string(v);
		const char *text2;
		if (!json_object_is_type(v, json_type_string))
			ok = fail(error, "template not a string");
		else if (pr->attributes == NULL)
			ok = fail(error, "set not found");
		else if ((text2 = rvl_attribute_query(pr->attributes, name)) ==
		    NULL)
			ok = fail(error, "template not found");
		else if ((tmpl_doc = rvl_rvldb_json_parse(text2)) == NULL)
			ok = fail(error, "template parse error");
		else
			ok = rvl_rvldb_parse(&c, tmpl_doc, error);
	}
	// Has to follow parsing, which fills c.projection, and precede execution.
	if (ok)
		ok = columns_exist(db, doc, tmpl_doc, &c.projection, error);
	if (ok)
		ok = rvldb_qvm_execute(qvm, error);
	if (ok) {
		rvldb_qvm_pp *pp = rvldb_qvm_pp_create(qvm, RVLDB_QVM_P_JSON,
		    c.projection.names, c.projection.length, error);
		if (pp != NULL) {
			// A separate error for the printers: failing to print the result is reported to the
			// caller, but failing statistics only leave stats NULL and the result stands.
			rvldb_error pe = {};
			if (!rvldb_qvm_pp_asprint(pp, result, &pe)) {
				*result = NULL;
				*error = pe;
			}
			if (!rvldb_qvm_stats_asprint(qvm, stats, &pe))
				*stats = NULL;
			else if (!rvl_rvldb_ignored_append(&c, stats))
				rvl_log(RVL_LOG_ERROR, "Failed to name the "
				    "ignored query members: out of memory\n");
			rvldb_qvm_pp_destroy(pp);
		}
	}
	// c holds a pointer to qvm, so it goes first. json_object_put accepts the NULL that tmpl_doc
	// has when no template was named.
	rvl_rvldb_compile_deinit(&c);
	if (qvm != NULL)
		rvldb_qvm_destroy(qvm);
	json_object_put(tmpl_doc);
	json_object_put(doc);
}

// False, with out untouched, when there is no project, database, room or value; the reason in e is
// dropped. Longer text is cut: with out_size 4, "hello" becomes "hel".
bool
rvl_rvldb_row_string(struct rvl_project *pr, const char *column, uint64_t row,
    char *out, size_t out_size)
{
	char *text = NULL;
	rvldb_error e = {};
	rvldb_id id = {row};
	if (pr == NULL || pr->prvldb == NULL || out_size == 0 ||
	    !rvldb_string_value(&text, pr->prvldb, column, id, &e) ||
	    text == NULL)
		return false;
	snprintf(out, out_size, "%s", text);
	free(text);
	return true;
}
