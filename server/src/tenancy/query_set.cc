/*
 * Keeps a project's saved queries in a mutex-guarded map and runs one as a group of parallel tasks
 * with a single answer. Configuration events build a query from its JSON text, which checks it and
 * turns its members into templates, and put it in the project's set or take it out. A run expands
 * the templates for one moment, starts a task for each, and counts them down; whichever finishes
 * last writes the combined document, calls back and frees the run. Queries are shared pointers, so
 * a run or a listing keeps using the one it holds after the set has replaced or dropped it.
 */
#include "tenancy/query_set.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "base/cbuf.h"
#include "base/json_access.h"
#include "tenancy/project.h"
#include "core/pu.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "mox/mox.h"
#include "objstore/ns.h"
#include "qf/json.h"
#include "tenancy/glue.h"
#include "tenancy/user.h"
#include "tenancy/query_json.h"
#include "services/template.h"

// Runs when the last shared pointer goes, which may be at the end of a run that outlived the
// query's place in the set. Only the first n_templates slots are walked, so a query whose building
// stopped halfway is released correctly too.
rvl_query::~rvl_query()
{
	free(name);
	free(payload);
	for (uint32_t i = 0; i < n_templates; i++)
		rvl_template_destroy(templates[i]);
}

// The mutex covers the map alone. Code that needs a query copies its shared pointer under the lock
// and works on it after unlocking.
struct rvl_query_set {
	std::mutex mutex;
	// Keyed by the lower-cased name: names differing in case are one.
	std::map<std::string, std::shared_ptr<rvl_query_t>> queries;
};

namespace {

// Folds byte by byte with tolower, so "Errors" and "ERRORS" give the same key. NULL becomes the
// empty key.
std::string
lower(const char *s)
{
	std::string out(s != NULL ? s : "");
	for (char &c : out)
		c = (char)tolower((unsigned char)c);
	return out;
}

// Wall-clock microseconds since the epoch: 2 s and 5 us give 2000005. The cast to 64 bits comes
// before the multiplication, so the product is computed in 64 bits.
uint64_t
now_us(void)
{
	struct timeval tv;
	gettimeofday(&tv, NULL);
	return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

struct task_ctx;

// The state of one run, allocated by rvl_query_set_run and deleted by finalize, or by the run
// itself when a template can't be expanded. It holds its own reference to the query, because
// finalize still reads the templates' names and payloads.
struct execute_ctx {
	rvl_project_t *project;
	std::shared_ptr<rvl_query_t> query;
	std::string user;
	uint64_t us;
	rvl_tsc_t tsc; // 0 when the project's query histogram is off
	// Tasks not yet finished, including those not yet started. It is a plain integer, which relies
	// on the callbacks running on the unit that started the run.
	uint32_t tasks_left;
	rvl_query_execute_cb_t *cb;
	void *closure;
	// One template's run; its index is the same as in the query's templates. A result still NULL
	// when the count reaches zero marks the task as failed, and error then holds the message.
	struct task {
		execute_ctx *parent;
		char *query;
		char *result;
		char *stats;
		std::string error;
	} results[RVL_QUERY_MAX];
};

// The writer's userdata is the address of the buffer pointer, not the buffer, because the append
// takes that address and can replace the pointer.
bool
write_buf(qf_json_writer *w, const char *data, size_t length)
{
	return rvl_cbuf_append(
	    static_cast<rvl_cbuf_t **>(w->userdata), data, length);
}

void
navigation_name(const char *name, void *cl)
{
	auto *w = static_cast<qf_json_writer *>(cl);
	qf_json_array_element(w);
	qf_json_string(w, name, QF_JSON_NUL_TERMINATED);
}

// Must be called once, when no task is left: it answers through the callback and then deletes ctx,
// so no caller may touch ctx or its tasks afterwards.
void
finalize(execute_ctx *ctx)
{
	const rvl_query_t *q = ctx->query.get();
	const char *failed = NULL;
	// Picks the failure by template order, not by time: if tasks 1 and 2 both failed, the message
	// is that of 1 even when 2 failed first. One failure discards the other tasks' results.
	for (uint32_t i = 0; i < q->n_templates && failed == NULL; i++)
		if (ctx->results[i].result == NULL)
			failed = ctx->results[i].error.c_str();

	rvl_cbuf_t *body = NULL;
	uint64_t latency = now_us() - ctx->us;
	if (failed == NULL) {
		body = rvl_cbuf_create(4096);
		qf_json_writer *w = body != NULL
		    ? qf_json_create(16, 0, false, write_buf, &body)
		    : NULL;
		if (w == NULL) {
			failed = "failed allocating writer";
		} else {
			qf_json_object_begin(w);
			qf_json_object_field(
			    w, "status", QF_JSON_NUL_TERMINATED);
			qf_json_string(w, "ok", 2);
			qf_json_object_field(
			    w, "response", QF_JSON_NUL_TERMINATED);
			qf_json_object_begin(w);
			qf_json_object_field(
			    w, "queries", QF_JSON_NUL_TERMINATED);
			qf_json_object_begin(w);
			for (uint32_t i = 0; i < q->n_templates; i++) {
				const auto &t = ctx->results[i];
				qf_json_object_field(w, q->templates[i]->name,
				    QF_JSON_NUL_TERMINATED);
				qf_json_object_begin(w);
				qf_json_object_field(
				    w, "query", QF_JSON_NUL_TERMINATED);
				// The query, payload, result and statistics are already JSON text, so they go in
				// raw; written as strings they would arrive quoted and escaped.
				qf_json_raw(w, t.query, strlen(t.query));
				if (q->templates[i]->payload != NULL) {
					qf_json_object_field(w, "payload",
					    QF_JSON_NUL_TERMINATED);
					qf_json_raw(w, q->templates[i]->payload,
					    strlen(q->templates[i]->payload));
				}
				qf_json_object_field(
				    w, "result", QF_JSON_NUL_TERMINATED);
				qf_json_raw(w, t.result, strlen(t.result));
				if (t.stats != NULL) {
					qf_json_object_field(w, "runtime",
					    QF_JSON_NUL_TERMINATED);
					qf_json_raw(
					    w, t.stats, strlen(t.stats));
				}
				qf_json_object_end(w);
			}
			qf_json_object_end(w);
			qf_json_object_field(w, "_", QF_JSON_NUL_TERMINATED);
			qf_json_object_begin(w);
			qf_json_object_field(w, "user", QF_JSON_NUL_TERMINATED);
			qf_json_string(w, ctx->user.c_str(), ctx->user.size());
			qf_json_object_field(
			    w, "project", QF_JSON_NUL_TERMINATED);
			qf_json_string(
			    w, ctx->project->name, QF_JSON_NUL_TERMINATED);
			qf_json_object_field(w, "tx", QF_JSON_NUL_TERMINATED);
			// Loaded atomically because the counter belongs to the namespace, not to this run; the
			// value is the one at answer time, not the one the tasks ran at.
			qf_json_uint(w,
			    __atomic_load_n(&ctx->project->ns->next_txid,
			        __ATOMIC_ACQUIRE));
			// The tenancy hooks are optional: without them, or without a name for the universe,
			// the field is written as an empty string.
			const rvl_project_tenancy_t *t =
			    rvl_project_tenancy_get();
			const char *un = t != NULL && t->universe_name != NULL
			    ? t->universe_name(ctx->project->universe)
			    : NULL;
			qf_json_object_field(
			    w, "universe", QF_JSON_NUL_TERMINATED);
			qf_json_string(
			    w, un != NULL ? un : "", QF_JSON_NUL_TERMINATED);
			char text[32];
			snprintf(text, sizeof text, "%ld us", (long)latency);
			qf_json_object_field(
			    w, "latency", QF_JSON_NUL_TERMINATED);
			qf_json_string(w, text, QF_JSON_NUL_TERMINATED);
			qf_json_object_field(
			    w, "navigation", QF_JSON_NUL_TERMINATED);
			qf_json_array_begin(w);
			rvl_project_foreach_name(
			    ctx->project->universe, navigation_name, w);
			qf_json_array_end(w);
			qf_json_object_end(w);
			qf_json_object_end(w);
			qf_json_object_end(w);
			// The results of the writer calls above are not looked at one by one; the status from
			// destroying the writer decides. On failure the partial body is dropped, so the
			// callback gets an error and no document.
			if (qf_json_destroy(w) != QF_ERR_NONE) {
				failed = "failed serializing response";
				rvl_cbuf_destroy(body);
				body = NULL;
			}
		}
	}
	// Only a successful answer is reported to the project, with its latency.
	if (failed == NULL)
		rvl_project_query_answered(ctx->project, latency, ctx->tsc);
	// The callback borrows both arguments: the document is destroyed right after it returns, and
	// the error may point into a task that goes with ctx. A callback that needs them later must
	// copy them.
	ctx->cb(failed == NULL ? body : NULL, failed, ctx->closure);
	if (failed == NULL)
		rvl_cbuf_destroy(body);
	for (uint32_t i = 0; i < q->n_templates; i++) {
		free(ctx->results[i].query);
		rvldb_qvm_pp_text_free(ctx->results[i].result);
		free(ctx->results[i].stats);
	}
	delete ctx;
}

// Takes over result and stats, which finalize releases. The error is read only when result is
// NULL, and its message is copied into the task.
void
query_response_cb(
    char *result, char *stats, void *closure, const rvldb_error *error)
{
	auto *t = static_cast<execute_ctx::task *>(closure);
	t->result = result;
	t->stats = stats;
	if (result == NULL)
		t->error =
		    error->message != NULL ? error->message : "query failed";
	// finalize deletes the run that contains t, so nothing may use t after this.
	if (--t->parent->tasks_left == 0)
		finalize(t->parent);
}

bool
query_event(mox_model_t *, mox_op_t op, mox_object_header_t *h, void *,
    mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_query *>(h);
	switch (op) {
	// Creating and changing take the same path: the query is built anew in full, and the insertion
	// replaces an entry of the same name. If the build fails, the set is left as it was.
	case MOX_OP_CREATE:
	case MOX_OP_MUTATE: {
		// A query of no known user is accepted and not built.
		if (rvl_user_from_uid(o->owner) == NULL)
			return true;
		rvl_project_t *p = rvl_project_from_id((uint64_t)o->project);
		if (p == NULL)
			return mox_refuse_object(error, "project not found");
		rvl_error_t e = {};
		auto q = rvl_query_build(o->name, (uint64_t)o->owner,
		    (uint64_t)h->st.modify, o->queries, o->payload, &e);
		// Its queries' text is the object's, as the builder marks it.
		if (q == nullptr)
			return rvl_error_is_client(&e)
			    ? mox_refuse_object(error, e.static_msg)
			    : mox_refuse(error, e.static_msg);
		if (!rvl_query_set_insert(p->queries, q, &e))
			return mox_refuse(
			    error, "failed inserting query in set");
		return true;
	}
	case MOX_OP_DELETE: {
		rvl_project_t *p = rvl_project_from_id((uint64_t)o->project);
		if (p == NULL)
			return mox_refuse_object(error, "project not found");
		// A query of no known user was never built: there is nothing
		// to take out of the set.
		rvl_error_t e = {};
		(void)rvl_query_set_remove(p->queries, o->name, &e);
		return true;
	}
	case MOX_OP_STATE:
		return false;
	default:
		return true;
	}
}

} // namespace

rvl_query_set_t *
rvl_query_set_create(void)
{
	return new (std::nothrow) rvl_query_set_t();
}

void
rvl_query_set_destroy(rvl_query_set_t *set)
{
	delete set;
}

// An existing entry with the same lower-cased name is replaced without an error. Its query lives
// on while a run or a listing still holds it.
bool
rvl_query_set_insert(
    rvl_query_set_t *set, std::shared_ptr<rvl_query_t> q, rvl_error_t *error)
{
	if (set == NULL || q == nullptr)
		return rvl_error_set(error, "failed inserting query in set", 0);
	std::lock_guard<std::mutex> g(set->mutex);
	// std::move is only a cast here; the pointer is emptied inside the assignment, after the key
	// has been made from q->name.
	set->queries[lower(q->name)] = std::move(q);
	return true;
}

bool
rvl_query_set_remove(rvl_query_set_t *set, const char *name, rvl_error_t *error)
{
	std::lock_guard<std::mutex> g(set->mutex);
	if (set->queries.erase(lower(name)) == 0)
		return rvl_error_set(error, "failed removing query", 0);
	return true;
}

// Returns a shared pointer copied under the lock, so the query stays valid for the caller even if
// it is removed right after. NULL when the name is unknown.
std::shared_ptr<rvl_query_t>
rvl_query_set_find_by_name(rvl_query_set_t *set, const char *name)
{
	std::lock_guard<std::mutex> g(set->mutex);
	auto it = set->queries.find(lower(name));
	return it == set->queries.end() ? nullptr : it->second;
}

rvl_user_t *
rvl_query_owner(const rvl_query_t *query)
{
	return query != NULL ? rvl_user_from_uid((int64_t)query->owner) : NULL;
}

// Any failure returns NULL with error set. Faults in the given text are set as client errors,
// which query_event uses to refuse the object itself; running out of memory is not.
std::shared_ptr<rvl_query_t>
rvl_query_build(const char *name, uint64_t owner, uint64_t modify,
    const char *queries, const char *payload, rvl_error_t *error)
{
	json_object *doc = rvl_rvldb_json_parse(queries);
	if (doc == NULL) {
		rvl_error_client_set(
		    error, "malformed queries json provided", 0);
		return nullptr;
	}
	// Releases the document on each return path. The member names and serialized texts used below
	// belong to it, so it has to outlive the loop.
	std::unique_ptr<json_object, int (*)(json_object *)> hold(
	    doc, json_object_put);
	if (!json_object_is_type(doc, json_type_object)) {
		rvl_error_client_set(error, "queries must be an object", 0);
		return nullptr;
	}
	int n = json_object_object_length(doc);
	// The upper bound also protects the fixed templates array: 32 members fill it exactly, while
	// 33 are refused before anything is stored. An empty object gives 0 and is refused as well.
	if (n < 1 || n > RVL_QUERY_MAX) {
		rvl_error_client_set(
		    error, "must have between [1, RVL_QUERY_MAX] queries", 0);
		return nullptr;
	}
	// The parentheses value-initialize the query, so n_templates starts at 0 and the pointers at
	// NULL. The destructor depends on that when a return below drops a half-built query.
	auto q = std::make_shared<rvl_query_t>();
	q->name = strdup(name != NULL ? name : "");
	q->owner = owner;
	q->modify = modify;
	q->payload = payload != NULL ? strdup(payload) : NULL;
	json_object_object_foreach(doc, member, value)
	{
		if (!json_object_is_type(value, json_type_object)) {
			rvl_error_client_set(
			    error, "query must be of type object", 0);
			return nullptr;
		}
		json_object *pl = NULL, *query = NULL;
		const char *payload_text = NULL;
		if (json_object_object_get_ex(value, "payload", &pl) &&
		    (payload_text = rvl_json_text(pl, JSON_C_TO_STRING_PLAIN,
		         nullptr)) == nullptr) {
			rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
			return nullptr;
		}
		if (!rvl_json_get_object(&query, value, "query", NULL)) {
			rvl_error_client_set(error, "invalid query field", 0);
			return nullptr;
		}
		// Validates the query as stored, before its templates are expanded, so a malformed member
		// is refused when the query is saved and not first when it is run.
		rvldb_error ve = {};
		if (!rvl_rvldb_json_validate(query, &ve)) {
			rvl_error_client_set(error, ve.message, 0);
			return nullptr;
		}
		// Without the no-slash-escape flag json-c would write "a/b" as "a\/b" in the stored query
		// text.
		const char *query_text = rvl_json_text(query,
		    JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE,
		    nullptr);
		if (query_text == nullptr) {
			rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
			return nullptr;
		}
		mox_error_t me = {};
		rvl_template_t *t = rvl_template_create(
		    member, query_text, payload_text, &me);
		if (t == NULL) {
			rvl_error_set(error,
			    me.message != NULL ? me.message
			                       : "template failure",
			    0);
			if (me.object)
				rvl_error_client(error);
			return nullptr;
		}
		// The count moves only once the template exists, so it never covers an empty slot.
		q->templates[q->n_templates++] = t;
	}
	return q;
}

void
rvl_query_set_json(
    qf_json_writer *w, rvl_project_t *p, uint32_t flags, time_t now)
{
	// The pointers are copied under the lock and the writing happens after it is released, so
	// expanding templates doesn't block inserts and lookups. The list follows the map's order, by
	// lower-cased name.
	std::vector<std::shared_ptr<rvl_query_t>> list;
	{
		std::lock_guard<std::mutex> g(p->queries->mutex);
		for (auto &e : p->queries->queries)
			list.push_back(e.second);
	}
	// One evaluation context serves the whole listing, so all the expanded queries refer to the
	// same moment.
	rvl_template_eval_ctx_t ctx;
	rvl_template_eval_ctx_init_at(&ctx, now);
	qf_json_array_begin(w);
	for (auto &q : list) {
		qf_json_array_element(w);
		qf_json_object_begin(w);
		qf_json_object_field(w, "name", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, q->name, QF_JSON_NUL_TERMINATED);
		qf_json_object_field(w, "modify", QF_JSON_NUL_TERMINATED);
		qf_json_uint(w, q->modify);
		qf_json_object_field(w, "owner", QF_JSON_NUL_TERMINATED);
		const rvl_user_t *owner = rvl_query_owner(q.get());
		if (owner != NULL && owner->username != NULL)
			qf_json_string(
			    w, owner->username, QF_JSON_NUL_TERMINATED);
		else
			qf_json_null(w);
		// Either bit opens the "queries" object: 1 gives the stored text, 2 the expanded text, 3
		// both, and 0 leaves the object out.
		if (flags & 3) {
			qf_json_object_field(
			    w, "queries", QF_JSON_NUL_TERMINATED);
			qf_json_object_begin(w);
			for (uint32_t i = 0; i < q->n_templates; i++) {
				rvl_template_t *t = q->templates[i];
				qf_json_object_field(
				    w, t->name, QF_JSON_NUL_TERMINATED);
				qf_json_object_begin(w);
				if (flags & 1) {
					qf_json_object_field(
					    w, "query", QF_JSON_NUL_TERMINATED);
					qf_json_raw(
					    w, t->query, strlen(t->query));
					if (t->payload != NULL) {
						qf_json_object_field(w,
						    "payload",
						    QF_JSON_NUL_TERMINATED);
						qf_json_raw(w, t->payload,
						    strlen(t->payload));
					}
				}
				if (flags & 2) {
					rvl_error_t e;
					char *x =
					    rvl_template_eval(t, &ctx, &e);
					// A template that can't be expanded just lacks its "expanded" field; the
					// listing goes on.
					if (x != NULL) {
						qf_json_object_field(w,
						    "expanded",
						    QF_JSON_NUL_TERMINATED);
						qf_json_raw(w, x, strlen(x));
						free(x);
					}
				}
				qf_json_object_end(w);
			}
			qf_json_object_end(w);
		}
		if (q->payload != NULL) {
			qf_json_object_field(
			    w, "payload", QF_JSON_NUL_TERMINATED);
			// Unlike a template's payload, the query's own is kept as the text it was given and
			// never parsed as JSON here, so it is written as a string.
			qf_json_string(w, q->payload, QF_JSON_NUL_TERMINATED);
		}
		qf_json_object_end(w);
	}
	qf_json_array_end(w);
	rvl_template_eval_ctx_deinit(&ctx);
}

// Works in two passes: all templates are expanded first, then the tasks are started. An expansion
// failure can therefore still return false with nothing started; after that, failures reach the
// caller through the callback and the function returns true.
bool
rvl_query_set_run(rvl_project_t *p, std::shared_ptr<rvl_query_t> q,
    const char *user_name, bool may_write, time_t now,
    rvl_query_execute_cb_t *cb, void *closure, rvl_error_t *error)
{
	auto *ctx = new (std::nothrow) execute_ctx();
	if (ctx == NULL)
		return rvl_error_set(
		    error, "failed allocating queries", ENOMEM);
	ctx->project = p;
	rvl_project_query_started(p, &ctx->tsc);
	ctx->query = q;
	ctx->user = user_name != NULL ? user_name : "(nouser)";
	ctx->cb = cb;
	ctx->closure = closure;
	rvl_template_eval_ctx_t ec;
	rvl_template_eval_ctx_init_at(&ec, now);
	for (uint32_t i = 0; i < q->n_templates; i++) {
		ctx->results[i].parent = ctx;
		ctx->results[i].query =
		    rvl_template_eval(q->templates[i], &ec, error);
		if (ctx->results[i].query == NULL) {
			// Entry i is NULL, so only the texts before it need freeing.
			for (uint32_t k = 0; k < i; k++)
				free(ctx->results[k].query);
			rvl_template_eval_ctx_deinit(&ec);
			delete ctx;
			return false;
		}
	}
	rvl_template_eval_ctx_deinit(&ec);
	// The full count is set before the first start. Counting up while starting could let an early
	// finish reach zero and answer with tasks still to come.
	ctx->tasks_left = q->n_templates;
	// Taken after the expansion, so the reported latency covers the tasks and the wait for them,
	// but not the template evaluation.
	ctx->us = now_us();
	uint32_t n = q->n_templates;
	for (uint32_t i = 0; i < n; i++) {
		rvldb_error e = {};
		auto *t = &ctx->results[i];
		if (!rvl_rvldb_json_run(
		        p, t->query, may_write, query_response_cb, t, &e)) {
			// e lasts for one iteration only, so its message is copied. The result stays NULL,
			// which is how finalize recognizes the failure; the remaining tasks are still started.
			t->error =
			    e.message != NULL ? e.message : "query failed";
			// The last one to finish answers, possibly right here.
			if (--ctx->tasks_left == 0) {
				// Reached when this start failed and no other task is pending, for example when
				// all of them failed to start. ctx is gone afterwards, hence the immediate return.
				finalize(ctx);
				return true;
			}
		}
	}
	return true;
}

void
_mox_i_register_query_1(void)
{
	mox_route("configuration/query", query_event, 0);
}
