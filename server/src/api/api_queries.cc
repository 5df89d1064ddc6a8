// api/queries: a project's saved queries over REST. "list" and "execute"
// answer on the HTTP unit; "save" stores a configuration object on the
// maintenance unit, whose event puts the query in the project's set.
#include <string.h>
#include <strings.h>
#include <time.h>

#include <memory>
#include <new>
#include <string>

#include <json-c/json.h>

#include "base/cbuf.h"
#include "base/json_access.h"
#include "tenancy/project.h"
#include "tenancy/query_set.h"
#include "tenancy/user.h"
#include "core/maintainer.h"
#include "core/pu.h"
#include "api/api.h"
#include "http/credentials.h"
#include "console/url.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "mox/mox.h"
#include "qf/json.h"
#include "tenancy/query_json.h"
#include "http/request_json.h"

namespace {

using json_ptr = std::unique_ptr<json_object, int (*)(json_object *)>;

// The values index ops, and QUERIES_COUNT doubles as "no operation chosen". Both switches on the
// operation treat their default branch as save, so a new value needs a case of its own in each.
enum queries_op {
	QUERIES_LIST = 0,
	QUERIES_EXECUTE = 1,
	QUERIES_SAVE = 2,
	QUERIES_COUNT = 3
};

// Same order as queries_op: body_parse turns the matching index straight into the operation. The
// match ignores case, so "LIST" works as "list".
const char *const ops[QUERIES_COUNT] = {"list", "execute", "save"};

// Handed to the printf-style error call as its format by both execute and save, so a percent sign
// in it would be read as a conversion.
const char name_too_long[] =
    "query name length maximum of RVL_QUERY_NAME_MAX_LEN exceeded.";

// The parsed request. The text pointers are borrowed from the JSON tree that body owns and are
// never freed on their own, so they hold only as long as this form does; work that outlives the
// handler must copy them.
struct queries_form {
	queries_op operation = QUERIES_COUNT;
	const char *project = nullptr;
	// Bit 1 is "extended" and bit 2 is "expanded"; a form with both set gives 3.
	uint32_t flags = 0;             // list
	const char *name = nullptr;     // execute, save
	const char *metadata = nullptr; // save
	const char *queries = nullptr;  // save: JSON text of the object
	const char *payload = nullptr;  // save
	json_ptr body{nullptr, json_object_put};
};

// The members of "form", read through the typed reader; a refusal is
// named "form" as a whole by the caller.

// A member that, when present and a string, must have text.
bool
optional_text(json_object *form, const char *member, const char **out)
{
	const char *text = nullptr;
	size_t length;
	// Read into a local so that an absent member leaves the caller's default in *out. Absent gives
	// true with *out still NULL, "x" gives true with *out set, and "" gives false, which fails the
	// form.
	if (!rvl_request_json_string_len(&text, &length, form, member,
	        RVL_REQUEST_JSON_OPTIONAL, nullptr) ||
	    text == nullptr)
		return true;
	*out = text;
	return length > 0;
}

// The 0 in place of RVL_REQUEST_JSON_OPTIONAL makes an absent member a failure. The length is not
// looked at, so only presence and type are decided here.
bool
required_string(json_object *form, const char *member, const char **out)
{
	size_t length;
	return rvl_request_json_string_len(
	    out, &length, form, member, 0, nullptr);
}

bool
flag(json_object *form, const char *member)
{
	bool on = false;
	// The reader's answer is dropped on purpose of the signature: a flag has no way to fail the
	// form.
	rvl_request_json_bool(
	    &on, form, member, RVL_REQUEST_JSON_OPTIONAL, nullptr);
	return on;
}

// Fills the form in the order body, action, "form" members, and stops at the first refusal. False
// means the error is already written, so the caller only has to return.
bool
body_parse(const rvl_httpd_request_t *request, rvl_httpd_response_t *response,
    queries_form *f)
{
	const char *body;
	size_t length;
	rvl_httpd_request_body_get(request, &body, &length);
	if (body == nullptr || length == 0) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_EMPTY_BODY);
		return false;
	}
	// The body comes as pointer and length, while the parser takes a terminated string; the
	// temporary copy supplies the terminator.
	f->body.reset(rvl_rvldb_json_parse(std::string(body, length).c_str()));
	json_object *doc = f->body.get();
	if (doc == nullptr) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		return false;
	}
	if (!json_object_is_type(doc, json_type_object)) {
		rvl_log(RVL_LOG_WARNING, "not an object\n");
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		return false;
	}
	const char *action = nullptr;
	if (required_string(doc, "action", &action)) {
		for (int i = 0; i < QUERIES_COUNT; i++) {
			if (strcasecmp(action, ops[i]) == 0)
				f->operation = (queries_op)i;
		}
	}
	// An action that is missing, not a string or not in ops leaves the initial value in place, and
	// all three are refused here. Past this point the operation is one of the three real ones.
	if (f->operation == QUERIES_COUNT) {
		rvl_httpd_response_error_invalid_param(response, "action");
		return false;
	}
	json_object *form = nullptr, *v = nullptr;
	// The outcome is collected in ok and not answered yet. When it is false, form may still be
	// NULL, which is why each case below tests ok before it reads a member.
	bool ok = rvl_request_json_object(&form, doc, "form", 0, nullptr) &&
	    required_string(form, "project", &f->project);
	switch (f->operation) {
	case QUERIES_LIST:
		if (ok)
			f->flags = (flag(form, "extended") ? 1u : 0u) |
			    (flag(form, "expanded") ? 2u : 0u);
		break;
	case QUERIES_EXECUTE:
		ok = ok && required_string(form, "query", &f->name);
		break;
	// Only save can get here, since QUERIES_COUNT was refused above.
	default:
		ok = ok && required_string(form, "name", &f->name) &&
		    rvl_request_json_object(&v, form, "queries", 0, nullptr) &&
		    optional_text(form, "metadata", &f->metadata) &&
		    optional_text(form, "payload", &f->payload);
		if (ok) {
			// The templates are stored as text, so the object is turned back into compact JSON.
			// NOSLASHESCAPE keeps "a/b" as it is, where json-c would otherwise write "a\/b".
			const char *text = rvl_json_text(v,
			    JSON_C_TO_STRING_PLAIN |
			        JSON_C_TO_STRING_NOSLASHESCAPE, nullptr);
			// Returns at once, so that the refusal of "form" below is not written on top of the
			// out-of-memory answer.
			if (text == nullptr) {
				rvl_httpd_response_error(
				    response, RVL_HTTPD_E_OOM);
				return false;
			}
			f->queries = text;
		}
		break;
	}
	if (!ok) {
		rvl_httpd_response_error_invalid_param(response, "form");
		return false;
	}
	return true;
}

// Answers {"status":"ok","response":{NAME:...}}, where NAME is the project's name and
// rvl_query_set_json writes the value after it.
rvl_url_handler_status_t
queries_list(rvl_httpd_response_t *response, rvl_project_t *p, uint32_t flags)
{
	rvl_cbuf_t **b = rvl_httpd_response_body_get(response);
	qf_json_writer *w = rvl_cbuf_json_writer(b, 8, 0, false);
	if (w != nullptr) {
		qf_json_object_begin(w);
		qf_json_object_field(w, "status", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, "ok", QF_JSON_NUL_TERMINATED);
		qf_json_object_field(w, "response", QF_JSON_NUL_TERMINATED);
		qf_json_object_begin(w);
		qf_json_object_field(w, p->name, QF_JSON_NUL_TERMINATED);
		rvl_query_set_json(w, p, flags, time(nullptr));
		qf_json_object_end(w);
		qf_json_object_end(w);
	}
	// The writes above are not checked one by one; the result of closing the writer decides for
	// all of them. On failure the body may hold half a document, so it is emptied before the error
	// is written.
	if (w == nullptr || qf_json_destroy(w) != QF_ERR_NONE) {
		rvl_cbuf_reset(*b, nullptr);
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}

// One execution of a saved query; the callback may run before the run
// call returns (then the handler answers at once).
struct execute_ctx {
	// Shared by rvl_query_set_execute_by_name and execute_done. The callback sets done, the
	// handler sets returned, and whichever side comes second deletes the context. Both are plain
	// bools without a lock, so the two sides must not run at the same moment.
	rvl_httpd_response_t *response;
	bool returned = false;
	bool done = false;
};

// Writes the outcome into the response. A document means success and is copied into the body;
// error is read only when there is none.
void
execute_done(rvl_cbuf_t *document, const char *error, void *closure)
{
	auto *ctx = static_cast<execute_ctx *>(closure);
	rvl_cbuf_t **b = rvl_httpd_response_body_get(ctx->response);
	size_t length;
	// The callback gets a message and no code, so a refused write is recognised by its text and
	// answered as access denied instead of an internal error.
	if (document == nullptr && strcmp(error, rvl_rvldb_write_denied) == 0)
		rvl_httpd_response_error(
		    ctx->response, RVL_HTTPD_E_ACCESS_DENIED);
	else if (document == nullptr)
		rvl_httpd_response_error_printf(
		    ctx->response, RVL_HTTPD_E_INTERNAL_ERROR, error);
	else if (!rvl_cbuf_append(b, rvl_cbuf_memory(document, &length),
	             rvl_cbuf_length(document)))
		rvl_httpd_response_error(ctx->response, RVL_HTTPD_E_OOM);
	ctx->done = true;
	// With returned still false, the handler is waiting in rvl_query_set_run and will read
	// ctx->done next, so the context must survive and the handler finishes the response. Otherwise
	// nobody else will, and it is done here.
	if (ctx->returned) {
		rvl_httpd_response_t *response = ctx->response;
		delete ctx;
		rvl_httpd_response_complete(response);
	}
}

rvl_url_handler_status_t
rvl_query_set_execute_by_name(rvl_httpd_response_t *response, rvl_project_t *p,
    rvl_user_t *user, bool may_write, const char *name)
{
	// The shared pointer keeps the query alive for the length of this call, even if the project's
	// set lets go of it meanwhile.
	std::shared_ptr<rvl_query_t> q =
	    rvl_query_set_find_by_name(p->queries, name);
	if (q == nullptr) {
		rvl_httpd_response_error_printf(
		    response, RVL_HTTPD_E_INVALID_PARAM, "query not found");
		return RVL_URL_OK;
	}
	auto *ctx = new (std::nothrow) execute_ctx();
	if (ctx == nullptr) {
		rvl_httpd_response_error_printf(
		    response, RVL_HTTPD_E_OOM, "failed allocating queries");
		return RVL_URL_OK;
	}
	ctx->response = response;
	// The response is detached from the handler before the run starts, because the callback may
	// have to complete it later. No one else has seen the context yet, so a failure here frees it
	// directly.
	if (!rvl_httpd_response_float(response)) {
		delete ctx;
		rvl_httpd_response_error_printf(response,
		    RVL_HTTPD_E_STATUS_UNAVAIL, "failed to dispatch event");
		return RVL_URL_OK;
	}
	rvl_error_t e;
	bool started =
	    rvl_query_set_run(p, q, user != nullptr ? user->username : nullptr,
	        may_write, time(nullptr), execute_done, ctx, &e);
	// From here the context belongs to execute_done, which deletes it; nothing may touch it after
	// this return.
	if (started && !ctx->done) {
		ctx->returned = true;
		return RVL_URL_DEFERRED;
	}
	// Either the run did not start or the callback has already filled the response. Pinning takes
	// back the float, so the answer goes out through the return value and
	// rvl_httpd_response_complete is not called.
	rvl_httpd_response_pin(response);
	if (!started)
		rvl_httpd_response_error_printf(response,
		    RVL_HTTPD_E_INTERNAL_ERROR, rvl_error_message(&e));
	delete ctx;
	return RVL_URL_OK;
}

// Carries one save across the units: queries_save fills it, save_task records the outcome in error
// or no_memory, and save_join answers and deletes it.
struct save_closure {
	rvl_httpd_response_t *response;
	rvl_project_t *project;
	// The user's record may be replaced meanwhile: what the checks need
	// is copied.
	bool has_user, superuser, member;
	int64_t uid;
	std::string name, metadata, queries, payload;
	bool has_metadata, has_payload;
	std::string error; // empty: saved
	bool no_memory = false; // the save ran out of memory
};

// Builds the "configuration/query" object and creates it. A stored query
// of the same name (ignoring case) is changed instead: creating it again
// would be refused as a duplicate, and saving over a query is what the
// caller asked for once the ownership check passed.
bool
save_object(save_closure *c, mox_error_t *error)
{
	// Each put clears built when it fails, so a single test after the last one covers the whole
	// object, including a failed allocation of it.
	json_ptr j(json_object_new_object(), json_object_put);
	bool built = j != nullptr;
	rvl_json_put_text(j.get(), "name", c->name.c_str(), &built);
	rvl_json_put(j.get(), "project",
	    json_object_new_int64((int64_t)c->project->id), &built);
	rvl_json_put(j.get(), "owner", json_object_new_int64(c->uid), &built);
	// Left out altogether when the form had none, so that an absent metadata is not stored as an
	// empty one.
	if (c->has_metadata)
		rvl_json_put_text(
		    j.get(), "metadata", c->metadata.c_str(), &built);
	rvl_json_put_text(j.get(), "queries", c->queries.c_str(), &built);
	if (c->has_payload)
		rvl_json_put_text(
		    j.get(), "payload", c->payload.c_str(), &built);
	if (!built) {
		c->no_memory = true;
		return false;
	}
	mox_object_header_t *h = mox_object_from_json(
	    "configuration/query", j.get(), MOX_JSON_FULL, error);
	if (h == nullptr) {
		if (error->message == nullptr)
			error->message = "object allocation failure";
		return false;
	}
	h->ns = -1;
	mox_reference_t live = {};
	// The new object serves as the key of the look-up. When a stored one is found the new one has
	// done its work and is destroyed, and the change goes on from the stored header.
	if (mox_object_get(&live, h, error) && live.header != nullptr) {
		mox_object_destroy(h);
		// Only the templates and the payload change: the stored
		// query keeps its name, owner and metadata.
		json_ptr m(json_object_new_object(), json_object_put);
		built = m != nullptr;
		rvl_json_put_text(
		    m.get(), "queries", c->queries.c_str(), &built);
		if (c->has_payload)
			rvl_json_put_text(
			    m.get(), "payload", c->payload.c_str(), &built);
		if (!built) {
			c->no_memory = true;
			return false;
		}
		// The change is made on an inherited copy and then applied by the mutate call, not written
		// into the live object. The copy is destroyed here only when one of these steps fails.
		mox_object_header_t *copy = _mox_object_inherit(live.header);
		if (copy == nullptr ||
		    !mox_object_set_json(
		        copy, m.get(), MOX_JSON_MUTATION, error) ||
		    !_mox_object_mutate(copy, nullptr, error)) {
			if (copy != nullptr)
				mox_object_destroy(copy);
			if (error->message == nullptr)
				error->message = "object allocation failure";
			return false;
		}
		return true;
	}
	*error = {};
	// The error was just cleared because a look-up that found nothing may have filled it, and
	// save_task would otherwise report that message for a failed create.
	mox_reference_t out;
	return mox_object_create_release(h, &out, error);
}

// Runs on the maintenance unit and must not write the response itself. Each path returns the
// closure, with the outcome left in it for save_join.
void *
save_task(rvl_pu_task_t *, void *cl)
{
	auto *c = static_cast<save_closure *>(cl);
	// A user who holds a member's role (a superuser holds every role).
	if (!c->has_user || !c->member) {
		c->error = "permission denied";
		return c;
	}
	if (!c->superuser) {
		std::shared_ptr<rvl_query_t> q = rvl_query_set_find_by_name(
		    c->project->queries, c->name.c_str());
		// A name that is not taken passes, and so does the caller's own query. A query owned by
		// uid 7 is refused to uid 9 unless that user is a superuser.
		if (q != nullptr && q->owner != (uint64_t)c->uid) {
			c->error = "permission denied";
			return c;
		}
	}
	mox_error_t e = {};
	// Running out of memory leaves error empty, which alone would read as saved; no_memory is what
	// marks it as a failure.
	if (!save_object(c, &e) && !c->no_memory)
		c->error =
		    e.message != nullptr ? e.message : "failed saving query";
	return c;
}

void
save_join(void *cl)
{
	auto *c = static_cast<save_closure *>(cl);
	rvl_httpd_response_t *response = c->response;
	// no_memory has to be tested first, because error is empty in that case too. The 15 below is
	// the length of {"status":"ok"} and must change with the text.
	if (c->no_memory)
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
	else if (!c->error.empty())
		rvl_httpd_response_error_printf(
		    response, RVL_HTTPD_E_INTERNAL_ERROR, c->error.c_str());
	else
		rvl_cbuf_append(rvl_httpd_response_body_get(response),
		    "{\"status\":\"ok\"}", 15);
	// The response was copied out of the closure above, since completing it comes after the
	// delete.
	delete c;
	rvl_httpd_response_complete(response);
}

rvl_url_handler_status_t
queries_save(rvl_httpd_response_t *response, rvl_project_t *p, rvl_user_t *user,
    const queries_form &f)
{
	if (!rvl_httpd_response_float(response)) {
		rvl_httpd_response_error_printf(response,
		    RVL_HTTPD_E_STATUS_UNAVAIL,
		    "failed transferring ownership");
		return RVL_URL_OK;
	}
	// The response is already floating, so a failed allocation has to pin it again before the
	// error can go out through the return value.
	auto *c = new (std::nothrow) save_closure();
	if (c == nullptr) {
		rvl_httpd_response_pin(response);
		rvl_httpd_response_error_printf(
		    response, RVL_HTTPD_E_OOM, "failed allocating req");
		return RVL_URL_OK;
	}
	c->response = response;
	c->project = p;
	c->has_user = user != nullptr;
	c->superuser = user != nullptr && user->superuser;
	c->member = rvl_user_role(user, RVL_USER_ROLE_MEMBER);
	// The -1 never becomes an owner: save_task refuses a closure without a user before it builds
	// the object.
	c->uid = user != nullptr ? user->uid.id : -1;
	c->name = f.name;
	c->has_metadata = f.metadata != nullptr;
	c->metadata = f.metadata != nullptr ? f.metadata : "";
	c->queries = f.queries;
	c->has_payload = f.payload != nullptr;
	c->payload = f.payload != nullptr ? f.payload : "";
	// The closure now belongs to the two callbacks and must not be touched here again. It holds
	// copies of the form's texts, because the form dies when the handler returns.
	rvl_pu_send(rvl_maintainer_pu_get(), save_task, c, save_join);
	return RVL_URL_DEFERRED;
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_queries(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(request) != RVL_HTTP_POST) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(response, 405);
		return RVL_URL_ERROR;
	}
	rvl_api_caller_t caller;
	if (!rvl_api_caller_get(request, response,
	        RVL_CRED_F_SESSION | RVL_CRED_F_NO_OVERRIDE, &caller))
		return RVL_URL_ERROR;
	// Parsed before the project is looked up, because the project's name is in the form and not in
	// the query string.
	queries_form f;
	if (!body_parse(request, response, &f))
		return RVL_URL_ERROR;
	rvl_project_t *p = rvl_api_project_get(response, &caller, f.project);
	if (p == nullptr)
		return RVL_URL_ERROR;
	switch (f.operation) {
	case QUERIES_LIST:
		return queries_list(response, p, f.flags);
	case QUERIES_EXECUTE:
		// The limit counts bytes, and a name of exactly RVL_QUERY_NAME_MAX_LEN still passes.
		if (strlen(f.name) > RVL_QUERY_NAME_MAX_LEN) {
			rvl_httpd_response_error_printf(
			    response, RVL_HTTPD_E_MALFORMED_REQ, name_too_long);
			return RVL_URL_ERROR;
		}
		return rvl_query_set_execute_by_name(response, p, caller.user,
		    rvl_api_caller_may_write(&caller), f.name);
	default:
		if (strlen(f.name) > RVL_QUERY_NAME_MAX_LEN) {
			rvl_httpd_response_error_printf(
			    response, RVL_HTTPD_E_MALFORMED_REQ, name_too_long);
			return RVL_URL_ERROR;
		}
		// Whether the user may save is not decided here: save_task checks the role and the
		// ownership on the maintenance unit.
		return queries_save(response, p, caller.user, f);
	}
}
