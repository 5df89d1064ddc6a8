// The submission endpoint's shared steps: the start of every handler call,
// the credential and limit checks, opening, writing, committing and
// publishing the object, the reply and the clean-up.
#include "submission/post.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "access/limits.h"
#include "base/cbuf.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/spare.h"
#include "base/uuid.h"
#include "core/metrics.h"
#include "core/pu.h"
#include "http/credentials.h"
#include "core/smr.h"
#include "objstore/loader.h"
#include "objstore/ns.h"
#include "objstore/object_attachment.h"
#include "objstore/object_fork.h"
#include "objstore/object_writer.h"
#include "services/buffer.h"
#include "submission/post_reply.h"
#include "tenancy/project.h"
#include "tenancy/sbkt.h"
#include "tenancy/session.h"
#include "tenancy/token.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"

post_context post_ctx;

const post_handler_ops post_ops = {"standard", nullptr, nullptr};

namespace {

// Object bytes the disk must still hold above its reserve: refused with
// "Quota exceeded" (EDQUOT) when it cannot.
bool
storage_admit(rvl_storage_t *storage, size_t len, rvl_error_t *error)
{
	return storage == nullptr || storage->ops->write_size == nullptr ||
	    storage->ops->write_size(storage, len, error) >= 0;
}

bool
space_admit(rvl_buffer_t *buf, size_t len, rvl_error_t *error)
{
	return storage_admit(buf->storage, len, error);
}

// A switch in the query: on when given without a value or with any value
// but "0" and "false".
bool
param_on(const rvl_httpd_request_t *request, const char *name)
{
	const char *v = rvl_httpd_request_qs_get(request, name);
	return v != nullptr && strcmp(v, "0") != 0 &&
	    strcasecmp(v, "false") != 0;
}

void
uuid_text(char out[RVL_UUID_STRING_LEN], uint64_t oid)
{
	rvl_uuid_t u;
	rvl_uuid_from_u128(&u, oid, 0);
	rvl_uuid_to_string(out, &u);
}

void
post_fulfill_cb(void *cl, rvl_object_writer_t *w, rvl_error_t *error)
{
	auto *phs = static_cast<post_handler_state *>(cl);
	// A symbol upload's reply waits for its conversion.
	if (post_conversion_pending(phs, w, error))
		return;
	post_fulfill(phs, w, error);
}

// "universe/project" of a failed submission's log line, so that an
// operator can tell whose report failed.
std::string
project_label(const rvl_project_t *project)
{
	if (project == nullptr)
		return "none";
	const char *name = rvl_project_name_get(project);
	std::string label =
	    project->universe != nullptr && project->universe->name != nullptr
	    ? std::string(project->universe->name) + "/"
	    : std::string();
	return label + (name != nullptr ? name : "");
}

// A report acknowledged before its processing: a failure there is a
// failed submission of its project, logged with the request id its reply
// carried. The object is gone when the failure is told: what is needed of
// it is kept here.
struct processed_closure {
	uint64_t oid;
	uint64_t project_id;
};

// The closure last ended on this unit, kept for its next report: both its
// making and its end (the callback, or the publication that finished at
// once) run on the unit that received the report.
thread_local rvl_spare<processed_closure> spare_closure;

processed_closure *
processed_take(void)
{
	processed_closure *c = spare_closure.take();
	if (c == nullptr)
		return static_cast<processed_closure *>(malloc(sizeof *c));
	return c;
}

void
processed_give_back(processed_closure *c)
{
	spare_closure.give_back(c);
}

void
post_processed_cb(void *cl, rvl_object_writer_t *, rvl_error_t *error)
{
	auto *c = static_cast<processed_closure *>(cl);
	if (post_error_set(error)) {
		char rxid[RVL_UUID_STRING_LEN];
		uuid_text(rxid, c->oid);
		rvl_project_t *project = rvl_project_from_id(c->project_id);
		rvl_project_metric_add(
		    project, RVL_PROJECT_METRIC_POST_FAIL_COUNT, 1);
		uint64_t since = 0;
		const bool logged = rvl_log_recurring(
		    "report processing", rvl_error_message(error), &since);
		char note[RVL_LOG_RECURRING_NOTE_SIZE];
		rvl_log(logged ? RVL_LOG_ERROR : RVL_LOG_DEBUG,
		    "[%s] Failed post: %s (project %s)%s\n", rxid,
		    rvl_error_message(error), project_label(project).c_str(),
		    rvl_log_recurring_note(note, since));
	}
	processed_give_back(c);
}

} // namespace

bool
post_space_admit(post_handler_state *phs, size_t len, rvl_error_t *error)
{
	return storage_admit(phs->storage, len, error);
}

bool
post_size_admit(
    post_handler_state *phs, uint64_t size, bool whole, rvl_error_t *error)
{
	if (phs->name.att_name != nullptr || (phs->flags & PHS_F_RESOURCE) ||
	    (phs->obj.current.obj != nullptr &&
	        phs->obj.current.obj->loc.name != nullptr))
		return true;
	const rvl_object_adapter_t *a = rvl_object_adapter_get(phs->format);
	return a == nullptr || a->size_admit == nullptr ||
	    a->size_admit(size, whole, error);
}

post_handler_state *
post_state_of(const rvl_httpd_request_t *request)
{
	return static_cast<post_handler_state *>(rvl_httpd_session_scratch_get(
	    rvl_httpd_request_session_get(request)));
}

bool
post_call_begin(const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, const post_handler_ops *ops,
    post_handler_state **phs, const char **body, size_t *length,
    rvl_url_handler_status_t *status)
{
	*phs = post_state_of(request);
	*status = RVL_URL_ERROR;
	if (*phs == nullptr ||
	    !post_start(*phs, request, response, ops, status))
		return false;
	rvl_httpd_request_body_get(request, body, length);
	return true;
}

rvl_url_handler_status_t
post_refuse_missing_param(post_handler_state *phs, const char *name)
{
	phs->flags |= PHS_F_DONE;
	rvl_httpd_response_error_missing_param(phs->http.response, name);
	rvl_error_t none = {};
	post_fulfill(phs, nullptr, &none);
	return RVL_URL_ERROR;
}

bool
post_error_set(const rvl_error_t *error)
{
	return error->static_msg != nullptr ||
	    (error->flags & RVL_ERROR_F_FORMATTED) != 0;
}

post_handler_state *
post_state_create(rvl_storage_t *storage)
{
	auto *phs = static_cast<post_handler_state *>(
	    calloc(1, sizeof(post_handler_state)));
	if (phs == nullptr)
		return nullptr;
	phs->ctx = phs;
	phs->storage = storage;
	return phs;
}

void
post_state_release(void *p)
{
	auto *phs = static_cast<post_handler_state *>(p);
	phs_cleanup(phs, true);
}

rvl_url_handler_status_t
post_refuse(post_handler_state *phs, unsigned int code, const char *message)
{
	phs->flags |= PHS_F_DONE;
	// Refused once its project is known: a failed submission of it.
	if (phs->project != nullptr)
		rvl_project_metric_add(
		    phs->project, RVL_PROJECT_METRIC_POST_FAIL_COUNT, 1);
	if (message != nullptr)
		rvl_httpd_response_error_printf(
		    phs->http.response, code, message);
	else
		rvl_httpd_response_error(phs->http.response, code);
	rvl_error_t none = {};
	post_fulfill(phs, nullptr, &none);
	return RVL_URL_ERROR;
}

void
post_error_reply(
    rvl_httpd_response_t *response, const rvl_error_t *error, unsigned code)
{
	rvl_httpd_response_error_errno(response, error, code);
}

rvl_url_handler_status_t
post_refuse_error(
    post_handler_state *phs, unsigned int code, const rvl_error_t *error)
{
	phs->flags |= PHS_F_DONE;
	post_error_reply(phs->http.response, error, code);
	rvl_error_t none = {};
	post_fulfill(phs, nullptr, &none);
	return RVL_URL_ERROR;
}

rvl_url_handler_status_t
post_refuse_authentication(post_handler_state *phs, const rvl_error_t *error)
{
	// A credential or right refused is the request's (403); a check that
	// could not be made (memory) is the server's, and the client sends
	// the report again.
	if (rvl_error_is_client(error))
		return post_refuse(
		    phs, RVL_HTTPD_E_ACCESS_DENIED, rvl_error_message(error));
	return post_refuse_error(phs, RVL_HTTPD_E_ACCESS_DENIED, error);
}

bool
post_start(post_handler_state *phs, const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, const post_handler_ops *ops,
    rvl_url_handler_status_t *status)
{
	*status = RVL_URL_ERROR;
	if (!rvl_loader_complete()) {
		phs->flags |= PHS_F_DONE;
		rvl_httpd_response_error(response, RVL_HTTPD_E_STATUS_UNAVAIL);
		return false;
	}
	rvl_http_method_t method = rvl_httpd_request_method_get(request);
	if (method == RVL_HTTP_OPTIONS) {
		rvl_httpd_response_header_set(
		    response, "Access-Control-Allow-Methods", "POST, OPTIONS");
		rvl_httpd_response_header_set(
		    response, "Access-Control-Allow-Headers", "Content-Type");
		rvl_httpd_response_header_set(
		    response, "Vary", "Accept-Encoding, Origin");
		rvl_httpd_response_header_set(
		    response, "Content-Encoding", "gzip");
		*status = RVL_URL_OK;
		return false;
	}
	if (method != RVL_HTTP_POST) {
		phs->flags |= PHS_F_DONE;
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(
		    response, RVL_HTTPD_S_METHOD_NOT_ALLOWED);
		return false;
	}
	if (phs->flags & PHS_F_DONE)
		return false;
	phs->ops = ops;
	if (phs->http.request == nullptr) {
		rvl_log(RVL_LOG_DEBUG,
		    "[session %p phs %p] %s post request begin\n",
		    (void *)rvl_httpd_request_session_get(request), (void *)phs,
		    ops->name);
		phs->oid = 0;
		rvl_mem_builder_init(
		    &phs->http.body_builder, POST_BODY_BUILDER_MAX);
		// Kept, cleared, from one request of the connection to the
		// next.
		if (phs->name_values == nullptr) {
			rvl_httpd_kv_list_init(&phs->name_values_list);
			phs->name_values = &phs->name_values_list;
		}
		phs->http.request = request;
		phs->http.response = response;
	}
	*status = RVL_URL_OK;
	return true;
}

bool
post_authenticate(post_handler_state *phs, const char *token,
    const char *project, const char *universe, rvl_error_t *error)
{
	const rvl_httpd_request_t *request = phs->http.request;
	bool symbol = post_format_is_symbol(phs->format);
	unsigned long capability =
	    symbol ? RVL_TOKEN_C_SYMBOL_POST : RVL_TOKEN_C_ERROR_POST;
	rvl_cred_t cred = {};

	if (!rvl_httpd_token_authenticate(&cred, request, token,
	        capability | RVL_CRED_F_SESSION | RVL_CRED_F_NO_OVERRIDE))
		return rvl_error_client_set(error, "invalid token", 1);
	bool sync_wish =
	    param_on(request, "_mod_sync") || param_on(request, "sync");
	bool log_wish = param_on(request, "_mod_log");

	// The token's record (its bucket is read when the request ends) is
	// held by the request: a token deleted meanwhile has its record
	// reclaimed after a grace period, which does not wait for a streamed
	// request. Accepted without naming a token (no superuser yet, or the
	// insecure switch), a token-shaped text must still be a token that
	// may post.
	const rvl_token_t *api = nullptr;
	if (cred.token.present || strlen(token) == 64) {
		api = rvl_token_hold(token, capability);
		if (api == nullptr)
			return rvl_error_client_set(error, "invalid token", 1);
		if (api->project == nullptr || api->project->deleted.load()) {
			rvl_token_release(api);
			return rvl_error_client_set(error, "invalid token", 1);
		}
		rvl_token_release(phs->token);
		phs->token = api;
		phs->project = api->project;
		if (sync_wish && (api->capabilities & RVL_TOKEN_C_SYNC_POST))
			phs->flags |= PHS_F_SYNC;
	} else {
		if (!rvl_httpd_token_authenticate(
		        &cred, request, token, RVL_CRED_F_SESSION))
			return rvl_error_client_set(
			    error, "invalid session token", 1);
		// The request holds its session; the user's record is read
		// here, in a section: one changed or deleted meanwhile is
		// retired after a grace period, which no body streaming in
		// waits for.
		rvl_smr_read_section section;
		rvl_user_t *user = cred.session != nullptr
		    ? rvl_session_user_get(cred.session)
		    : nullptr;
		if (project == nullptr)
			return rvl_error_client_set(
			    error, "no project specified", 1);
		if (universe == nullptr)
			return rvl_error_client_set(
			    error, "no universe specified", 1);
		rvl_universe_t *u = rvl_universe_get(universe);
		if (u == nullptr || !rvl_user_access(user, u))
			return rvl_error_client_set(
			    error, "universe not found", 1);
		// Reports and symbols change what a project's crashes say:
		// a guest only reads them.
		if (!rvl_cred_role_ok(&cred, RVL_USER_ROLE_MEMBER))
			return rvl_error_client_set(
			    error, "permission denied", 1);
		rvl_project_t *p = rvl_universe_project_get(u, project);
		if (p == nullptr || p->deleted.load())
			return rvl_error_client_set(
			    error, "project not found", 1);
		phs->project = p;
		if (sync_wish)
			phs->flags |= PHS_F_SYNC;
	}

	if (sync_wish) {
		if ((phs->flags & PHS_F_SYNC) == 0)
			return rvl_error_client_set(
			    error, "sync requested, but not allowed", 1);
		if (log_wish) {
			phs->logbuf = rvl_cbuf_create(256);
			if (phs->logbuf == nullptr)
				return rvl_error_set(
				    error, rvl_strerror(ENOMEM), ENOMEM);
		}
		rvl_log(RVL_LOG_DEBUG, "[%p] Using synchronous mode\n",
		    (void *)phs);
		return true;
	}
	if (log_wish)
		return rvl_error_client_set(
		    error, "log requested, but not sync", EINVAL);
	if (post_ctx.sync_sample != 0) {
		rvl_pu_t *pu = rvl_pu_current();
		long draw = pu != nullptr ? rvl_pu_rand(pu) : random();
		if ((uint64_t)draw % 100 < post_ctx.sync_sample) {
			phs->flags |= PHS_F_SYNC | PHS_F_SAMPLED;
			rvl_log(RVL_LOG_DEBUG, "[%p] Forcing synchronous\n",
			    (void *)phs);
		}
	}
	return true;
}

bool
post_limit_admit(post_handler_state *phs)
{
	rvl_universe_t *u = phs->project->universe;

	if (u == nullptr || post_format_is_symbol(phs->format))
		return true;
	if (phs->format == RVL_OBJECT_FORMAT_BLOB)
		return rvl_limits_attachment_ok(u);
	// A request is charged once, however many objects it opens; a counted
	// submission is never uncounted.
	if (phs->counted)
		return true;
	if (!rvl_limits_submission_admit(u))
		return false;
	phs->counted = true;
	return true;
}

namespace {

// The stored object an attachment or "_kv" upload goes into, with a
// reference for the request.
bool
parent_open(post_handler_state *phs, rvl_object_t **out, rvl_error_t *error)
{
	if (phs->oid == 0)
		return rvl_error_client_set(
		    error, "attachment without object", EINVAL);
	rvl_error_t e = {};
	rvl_object_t *obj = rvl_object_open(phs->ns, phs->oid,
	    RVL_OBJECT_FORMAT_ANY, O_RDONLY, 0, phs->ctx, &e);
	if (obj != nullptr &&
	    (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        RVL_OBJECT_F_DELETED) != 0) {
		rvl_object_close(obj, phs->ctx);
		obj = nullptr;
	}
	if (obj == nullptr)
		return rvl_error_client_set(error, "unknown object", ENOENT);
	*out = obj;
	return true;
}

// The fork of parent the upload writes: its "_kv" request document or a
// new attachment under the requested name.
rvl_object_t *
fork_open(post_handler_state *phs, rvl_object_t *parent, rvl_error_t *error)
{
	rvl_object_t *obj = nullptr;
	if (phs->flags & PHS_F_RESOURCE) {
		rvl_object_fork_t *f =
		    rvl_object_kv_fork_open(parent, O_CREAT | O_EXCL | O_RDWR,
		        RVL_OBJECT_F_STAGE, phs->ctx, error);
		if (f != nullptr)
			obj = &f->obj;
	} else {
		rvl_object_attachment_t *a = rvl_object_attachment_open(parent,
		    phs->name.att_name, phs->ctx, O_RDWR | O_CREAT | O_EXCL,
		    RVL_OBJECT_F_STAGE, error);
		if (a != nullptr) {
			phs->attachment = a;
			obj = &a->fork->obj;
		}
	}
	free(phs->name.str);
	phs->name.str = nullptr;
	phs->name.att_name = nullptr;
	return obj;
}

} // namespace

bool
post_object_open(post_handler_state *phs, size_t size_hint, rvl_error_t *error)
{
	rvl_assert(
	    phs->obj.current.obj == nullptr && phs->obj.current.buf == nullptr);
	if (!post_space_admit(phs, size_hint, error))
		return false;
	if (phs->ns == nullptr) {
		phs->ns = post_format_is_symbol(phs->format)
		    ? post_symbol_ns(phs, error)
		    : rvl_project_ns_open(phs->project, phs->storage, 0,
		          O_RDWR | O_CREAT, error);
		if (phs->ns == nullptr)
			return false;
	}
	bool into_existing =
	    phs->name.att_name != nullptr || (phs->flags & PHS_F_RESOURCE);
	rvl_object_t *obj;
	if (into_existing) {
		obj = phs->obj.root.obj;
		if (obj == nullptr && !parent_open(phs, &obj, error))
			return false;
	} else {
		obj = rvl_object_open(phs->ns, phs->oid, phs->format,
		    O_RDWR | O_CREAT | O_EXCL, 0, phs->ctx, error);
		if (obj == nullptr)
			return false;
		phs->obj.current.obj = obj;
	}
	if (phs->obj.root.obj == nullptr) {
		if (!rvl_object_state_set(
		        obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS)) {
			if (into_existing)
				rvl_object_close(obj, phs->ctx);
			else
				pending_object_discard(phs, &phs->obj.current);
			return rvl_error_set(
			    error, rvl_strerror(EINPROGRESS), EINPROGRESS);
		}
		phs->obj.root.obj = obj;
		phs->obj.parent_held = into_existing;
	}
	if (into_existing) {
		obj = fork_open(phs, obj, error);
		if (obj == nullptr)
			return false;
		phs->obj.current.obj = obj;
	}
	rvl_buffer_t *buf =
	    rvl_object_buffer_open(obj, O_RDWR | O_CREAT, error);
	phs->obj.current.buf = buf;
	bool ok = buf != nullptr && space_admit(buf, size_hint, error);
	if (ok && size_hint > 0 &&
	    !rvl_buffer_ensure(buf, 0, (int64_t)size_hint))
		ok = rvl_error_storage_set(error, rvl_strerror(errno), errno);
	if (!ok) {
		// Refused once opened: the staged file and its descriptor go
		// now, whatever the refusal was.
		pending_object_discard(phs, &phs->obj.current);
		return false;
	}
	phs->flags |= PHS_F_OPEN;
	rvl_project_metric_add(phs->project, RVL_PROJECT_METRIC_POST_COUNT, 1);
	if ((phs->flags & PHS_F_SYNC) && post_ctx.metrics.counter != nullptr)
		rvl_metric_counter_add(post_ctx.metrics.counter, 1);
	return true;
}

bool
post_object_write(post_handler_state *phs, const char *data, size_t len,
    rvl_histogram_t **histogram, rvl_error_t *error)
{
	rvl_tsc_t stamp;
	rvl_histogram_start(histogram, &stamp);
	rvl_buffer_t *buf = phs->obj.current.buf;
	if (!post_size_admit(phs, (uint64_t)buf->cursor + len, false, error) ||
	    !space_admit(buf, len, error))
		return false;
	if (len > 0 &&
	    !rvl_buffer_write_at(buf, data, len, RVL_BUFFER_CURSOR, error))
		return false;
	rvl_histogram_stop(histogram, stamp);
	rvl_log(RVL_LOG_DEBUG,
	    "Wrote %zu bytes to object (present size: %zu)\n", len,
	    (size_t)buf->cursor);
	return true;
}

namespace {

// Attributes of a new crash or symbol object: the form's fields, else the
// request's query parameters, never the parameters that steer the
// submission (the token among them would sit in clear in the project's
// column database).
bool
store_attributes(
    post_handler_state *phs, rvl_object_writer_t *w, rvl_error_t *error)
{
	const rvl_httpd_kv_list_t *list = phs->name_values;
	if (list == nullptr || rvl_httpd_kv_list_length(list) == 0)
		list = rvl_httpd_request_params_get(phs->http.request);
	if (list == nullptr)
		return true;
	rvl_httpd_kv_list_iterator_t it;
	rvl_httpd_kv_pair_t kv;
	rvl_httpd_kv_list_iterator_init(&it, list);
	while (rvl_httpd_kv_list_iterator_next(&it, &kv) ==
	    RVL_HTTPD_KV_LIST_ITER_OK) {
		if (post_parameter_is_control(kv.key))
			continue;
		const char *v = kv.value != nullptr ? kv.value : "";
		if (!rvl_object_writer_store_str(
		        w, kv.key, v, strlen(v), error))
			return false;
	}
	return true;
}

} // namespace

namespace {

bool
kv_document_check(rvl_buffer_t *buf, rvl_error_t *error)
{
	// Read through the buffer: what was written may not be mapped yet.
	std::string text((size_t)buf->cursor, '\0');
	if (!rvl_buffer_pread(buf, text.data(), text.size(), 0, error))
		return false;
	rvl_json_reader reader;
	json_object *doc = reader.read(text.data(), text.size());
	if (reader.no_memory())
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	enum json_tokener_error je = reader.error();
	if (je == json_tokener_continue)
		je = json_tokener_error_parse_eof;
	// No document and no error is the literal null.
	bool ok = doc != nullptr && je == json_tokener_success &&
	    json_object_is_type(doc, json_type_object);
	if (!ok)
		rvl_error_client_printf(error, EINVAL,
		    "invalid _kv document: %s",
		    je != json_tokener_success ? json_tokener_error_desc(je)
		                               : "not a JSON object");
	json_object_put(doc);
	return ok;
}

} // namespace

namespace {

// The reply's next step once the object is published, or not: the handler
// status, RVL_URL_DEFERRED while a synchronous reply waits for processing.
// A floated response is pinned back to its connection unless `resumed`
// (the caller completes it).
rvl_url_handler_status_t
post_published(post_handler_state *phs, processed_closure *processed,
    bool published, bool finalized, bool resumed, rvl_error_t *error)
{
	bool sync = (phs->flags & PHS_F_SYNC) != 0;
	// Published but finished at once, or not published: the callback
	// never runs.
	if (processed != nullptr && (!published || finalized))
		processed_give_back(processed);
	if (!published || finalized)
		post_conversion_drop(phs);
	if (published && !finalized)
		return sync ? RVL_URL_DEFERRED : RVL_URL_OK;
	if (!resumed && rvl_httpd_response_floated(phs->http.response))
		rvl_httpd_response_pin(phs->http.response);
	if (published)
		return RVL_URL_OK;
	if (!post_error_set(error))
		rvl_error_set(error, "object publication failed", EAGAIN);
	return RVL_URL_ERROR;
}

// A reply waiting for the flush round of its object.
struct post_flush_wait {
	post_handler_state *phs;
	processed_closure *processed;
};

// The round has ended: the reply goes out, unless a synchronous one now
// waits for the object's processing.
void
post_flushed(void *cl, bool published, bool finalized, rvl_error_t *error)
{
	auto *wait = static_cast<post_flush_wait *>(cl);
	post_handler_state *phs = wait->phs;
	processed_closure *processed = wait->processed;
	free(wait);
	rvl_httpd_response_t *response = phs->http.response;
	if (post_published(phs, processed, published, finalized, true, error) ==
	    RVL_URL_DEFERRED)
		return;
	// The reply is written now (post_fulfill frees the state of a
	// connection that went meanwhile: no response is left to write).
	post_fulfill(phs, nullptr, error);
	if (response != nullptr)
		rvl_httpd_response_complete(response);
}

} // namespace

rvl_url_handler_status_t
post_commit(post_handler_state *phs, rvl_error_t *error)
{
	rvl_object_t *obj = phs->obj.current.obj;
	rvl_buffer_t *buf = phs->obj.current.buf;

	if (buf->cursor == 0) {
		rvl_error_client_set(error, "zero-length object submitted", 0);
		return RVL_URL_ERROR;
	}
	// A "_kv" document that is no JSON object is refused here, whether
	// or not the client waits for its processing.
	if ((phs->flags & PHS_F_RESOURCE) != 0 &&
	    !kv_document_check(buf, error))
		return RVL_URL_ERROR;
	bool sync = (phs->flags & PHS_F_SYNC) != 0;
	rvl_object_writer_t *w = rvl_object_writer_create(obj, error);
	if (w == nullptr)
		return RVL_URL_ERROR;
	if (obj->loc.name == nullptr && !store_attributes(phs, w, error)) {
		rvl_object_writer_destroy(w);
		return RVL_URL_ERROR;
	}
	// A client that waits for the processing is answered by it: until
	// then nothing is acknowledged, and a failure refuses it whole.
	if (sync && (phs->flags & PHS_F_SAMPLED) == 0)
		rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_AWAITED);
	if (post_ctx.set_client_ip && obj->loc.name == nullptr) {
		const struct sockaddr_in *peer =
		    rvl_httpd_session_peer_ipv4_get(
		        rvl_httpd_request_session_get(phs->http.request));
		rvl_error_t ignored = {};
		if (peer != nullptr)
			(void)rvl_object_writer_store_int(w, "client.ipv4",
			    ntohl(peer->sin_addr.s_addr), &ignored);
	}
	if (phs->name_values != nullptr)
		rvl_httpd_kv_list_clear(phs->name_values);
	// Attachments go first: they are stored under the crash object's
	// identifier. One that cannot be stored refuses the form, crash and
	// all (the crash is still open, and discarded with the request), so
	// that the client sends it again rather than lose the attachment.
	if (phs->obj.n_attachments > 0 &&
	    !multipart_attachments_publish(phs, error)) {
		rvl_log(RVL_LOG_WARNING,
		    "[%" PRIx64 "] Failed post of an attachment: %s\n",
		    obj->loc.id.value, rvl_error_message(error));
		rvl_object_writer_destroy(w);
		return RVL_URL_ERROR;
	}
	if (sync) {
		if (phs->logbuf != nullptr)
			rvl_cbuf_printf(&phs->logbuf, "[");
		if (!rvl_httpd_response_float(phs->http.response)) {
			rvl_object_writer_destroy(w);
			rvl_error_set(error, "failed to float", EAGAIN);
			return RVL_URL_ERROR;
		}
	}

	// From here the object belongs to publication: whatever happens,
	// clean-up must not discard it again.
	phs->flags &= ~PHS_F_OPEN;
	rvl_project_metric_add(
	    phs->project, RVL_PROJECT_METRIC_POST_BYTES, (uint64_t)buf->cursor);
	if (phs->obj.root.obj == obj) {
		(void)rvl_object_state_unset(
		    obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS);
		phs->obj.root = {};
	}
	phs->obj.current = {};
	post_conversion_wait(phs, obj);
	bool finalized = false;
	// Without sync the reply goes now; a failure of the processing is
	// told to post_processed_cb (none when its closure cannot be made).
	processed_closure *processed = nullptr;
	if (!sync) {
		processed = processed_take();
		if (processed != nullptr)
			*processed = {obj->loc.id.value,
			    phs->project != nullptr ? phs->project->id : 0};
	}
	// With "sync" on, the reply waits for the disk's next flush round,
	// which covers every object finished meanwhile; the unit serves its
	// other connections until then. The round's answer comes back to this
	// unit: the connection is held in its loop rather than floated.
	bool deferred = false;
	post_flush_wait *wait = nullptr;
	if (rvl_object_publish_defers(obj)) {
		if (!sync)
			rvl_httpd_response_hold(phs->http.response);
		wait = static_cast<post_flush_wait *>(malloc(sizeof *wait));
		if (wait != nullptr)
			*wait = {phs, processed};
		else if (!sync)
			rvl_httpd_response_pin(phs->http.response);
	}
	rvl_object_publish_cb_t *cb = sync ? post_fulfill_cb
	    : processed != nullptr         ? post_processed_cb
	                                   : nullptr;
	void *cl = sync ? static_cast<void *>(phs) : processed;
	bool published = wait != nullptr
	    ? rvl_object_publish_deferred(&buf, &w, cb, cl, phs->ctx,
	          &finalized, &deferred, post_flushed, wait, error)
	    : rvl_object_publish(&buf, &w, cb, cl, phs->ctx, &finalized, error);
	if (deferred)
		return RVL_URL_DEFERRED;
	free(wait);
	if (buf != nullptr)
		rvl_buffer_close(buf, obj);
	return post_published(
	    phs, processed, published, finalized, false, error);
}

void
post_fulfill(
    post_handler_state *phs, rvl_object_writer_t *w, rvl_error_t *error)
{
	if (phs->ops != nullptr && phs->ops->commit_cb != nullptr)
		phs->ops->commit_cb(phs, error);
	char rxid[RVL_UUID_STRING_LEN];
	uuid_text(rxid, phs->oid);
	// The object was processed: by the writer's processing, or by its
	// processing and the conversion the reply waited for.
	bool processed = w != nullptr || phs->conversion.reply_waits;
	uint64_t processed_id =
	    w != nullptr ? w->obj->loc.id.value : phs->conversion.object_id;
	if (phs->conversion.reply_waits)
		phs->conversion = {};

	if (post_error_set(error)) {
		const char *msg = rvl_error_message(error);
		// Once per kind of post and error, with the count of like
		// failures since (a failing disk refuses every request); each
		// one, at DEBUG, with the request id the reply names (_rxid),
		// so that a client's failed synchronous post can be found.
		const char *step = phs->project == nullptr ? "post"
		    : phs->attachment != nullptr           ? "attachment post"
		    : (phs->flags & PHS_F_RESOURCE)        ? "resource post"
		                                           : "report post";
		uint64_t since = 0;
		const bool logged = rvl_log_recurring(step, msg, &since);
		char note[RVL_LOG_RECURRING_NOTE_SIZE];
		const char *more = rvl_log_recurring_note(note, since);
		int error_level = logged ? RVL_LOG_ERROR : RVL_LOG_DEBUG;
		int warning_level = logged ? RVL_LOG_WARNING : RVL_LOG_DEBUG;
		if (phs->project == nullptr)
			rvl_log(error_level, "Failed post: %s%s\n", msg, more);
		else if (phs->attachment != nullptr)
			rvl_log(warning_level,
			    "Failed post of attachment %s: %s%s\n",
			    phs->attachment->name != nullptr
			        ? phs->attachment->name
			        : "",
			    msg, more);
		else if (phs->flags & PHS_F_RESOURCE)
			rvl_log(warning_level,
			    "Failed post of kv resource: %s%s\n", msg, more);
		else
			rvl_log(phs->oid == 0 ? error_level : warning_level,
			    "[%s] Failed post: %s (project %s)%s\n", rxid, msg,
			    project_label(phs->project).c_str(), more);
		// The client did not ask to wait: it gets the success reply.
		if (w != nullptr && (phs->flags & PHS_F_SAMPLED))
			rvl_error_clear(error);
		else if (phs->project != nullptr)
			rvl_project_metric_add(phs->project,
			    RVL_PROJECT_METRIC_POST_FAIL_COUNT, 1);
	} else {
		rvl_log(RVL_LOG_DEBUG, "[%p] Request fulfilled\n", (void *)phs);
	}
	if ((phs->flags & PHS_F_OPEN) == 0)
		phs->obj.current = {};
	if (phs->http.response == nullptr) {
		rvl_log(RVL_LOG_DEBUG, "[%p] No response, cleaning up\n",
		    (void *)phs);
		if (phs->ops != nullptr && phs->ops->cleanup_cb != nullptr)
			phs->ops->cleanup_cb(phs);
		phs_cleanup(phs, true);
		return;
	}
	rvl_httpd_response_t *response = phs->http.response;
	bool error_set = post_error_set(error);
	if ((phs->flags & PHS_F_DONE) == 0 && !error_set) {
		rvl_httpd_response_status_code_set(response, RVL_HTTPD_S_OK);
		post_reply r = {};
		r.rxid = rxid;
		r.bare_rxid = (phs->flags & PHS_F_BARE_RXID) != 0;
		r.resource = (phs->flags & PHS_F_RESOURCE) != 0;
		if (phs->attachment != nullptr) {
			r.attachment_name = phs->attachment->name;
			r.attachment_id = phs->attachment->id;
		}
		// An attachment is stored at once: it names the object it was
		// written into, with or without a writer.
		if (phs->attachment != nullptr) {
			r.show_object = true;
			r.object_id = processed ? processed_id : phs->oid;
		} else if (processed &&
		    (phs->flags & (PHS_F_SYNC | PHS_F_SAMPLED)) == PHS_F_SYNC) {
			r.show_object = true;
			r.object_id = processed_id;
		}
		rvl_cbuf_t *buckets = nullptr;
		// An object without a call stack (a symbol upload, a "_kv"
		// change) has no fingerprint: its all-zero one is not shown.
		if (w != nullptr && rvl_object_writer_successful(w) &&
		    w->signature[strspn(w->signature, "0")] != '\0') {
			r.fingerprint = w->signature;
			r.unique = (w->signature_flags & 1) != 0;
			if (phs->token != nullptr &&
			    phs->token->sb != nullptr) {
				buckets = rvl_cbuf_create(256);
				if (buckets != nullptr) {
					(void)rvl_sbkt_print(
					    &buckets, phs->token->sb, w);
					rvl_cbuf_append(&buckets, "", 1);
					r.buckets =
					    rvl_cbuf_memory(buckets, nullptr);
				}
			}
		}
		r.note = phs->conversion_note;
		if (phs->logbuf != nullptr) {
			rvl_cbuf_printf(&phs->logbuf, "]");
			rvl_cbuf_append(&phs->logbuf, "", 1);
			r.log = rvl_cbuf_memory(phs->logbuf, nullptr);
		}
		if (!post_reply_render(
		        rvl_httpd_response_body_get(response), &r))
			rvl_log(RVL_LOG_ERROR,
			    "[%s] Failed to render the reply\n", rxid);
		rvl_cbuf_destroy(buckets);
		rvl_cbuf_destroy(phs->logbuf);
		phs->logbuf = nullptr;
		free(phs->conversion_note);
		phs->conversion_note = nullptr;
		const char *bucket = rvl_httpd_request_header_get(
		    phs->http.request, "X-Submission-Bucket");
		// After processing the object has its transaction id, which
		// names its row; before, only its received id is known.
		if (phs->token != nullptr && phs->token->sb != nullptr &&
		    bucket != nullptr)
			rvl_sbkt_action(phs->project,
			    processed ? processed_id : phs->oid, bucket);
	} else if ((phs->flags & PHS_F_DONE) == 0 && error_set) {
		unsigned int code =
		    rvl_httpd_response_status_code_get(response);
		if (code == RVL_HTTPD_S_UNSPECIFIED || code == RVL_HTTPD_S_OK)
			post_error_reply(
			    response, error, RVL_HTTPD_E_MALFORMED_REQ);
		phs->flags |= PHS_F_DONE;
	}
	if (processed && (phs->flags & PHS_F_SYNC)) {
		rvl_log(RVL_LOG_DEBUG, "[phs %p] Completing sync response\n",
		    (void *)phs);
		rvl_httpd_response_complete(response);
	}
}

void
pending_object_discard(post_handler_state *phs, pending_object *po)
{
	rvl_object_t *obj = po->obj;
	if (obj == nullptr)
		return;
	if (po->buf != nullptr)
		rvl_buffer_close(po->buf, obj);
	*po = {};
	rvl_log(RVL_LOG_DEBUG, "[%p %" PRIx64 "]:%s submission failed\n",
	    (void *)phs, obj->loc.id.value,
	    phs->ops != nullptr ? phs->ops->name : "");
	if (phs->obj.root.obj == obj) {
		(void)rvl_object_state_unset(
		    obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS);
		phs->obj.root = {};
	}
	// An aborted writer's finalisation removes the file and drops the
	// reference the opening took.
	rvl_error_t e = {};
	rvl_object_writer_t *w = rvl_object_writer_create(obj, &e);
	if (w == nullptr) {
		rvl_object_close(obj, phs->ctx);
		return;
	}
	rvl_object_writer_abort(w);
	// Never acknowledged: refused whole, whatever failed.
	rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_AWAITED);
	if (!rvl_object_finalize(w, phs->ctx, &e) && post_error_set(&e))
		rvl_log(RVL_LOG_DEBUG, "%" PRIx64 ":%s unlink failed: %s\n",
		    obj->loc.id.value,
		    phs->ops != nullptr ? phs->ops->name : "",
		    rvl_error_message(&e));
	rvl_object_writer_destroy(w);
}

void
post_object_cleanup(post_handler_state *phs)
{
	pending_object_discard(phs, &phs->obj.current);
	if (phs->name_values != nullptr)
		rvl_httpd_kv_list_clear(phs->name_values);
	phs->flags &= ~(PHS_F_IN_PART | PHS_F_OPEN);
	phs->part_type = MULTIPART_TYPE_UNKNOWN;
	free(phs->name.str);
	phs->name.str = nullptr;
	phs->name.att_name = nullptr;
	phs->attachment = nullptr;
	phs->ns = nullptr;
	phs->obj.current = {};
}

void
phs_cleanup(post_handler_state *phs, bool final)
{
	post_conversion_drop(phs);
	free(phs->conversion_note);
	phs->conversion_note = nullptr;
	rvl_cbuf_destroy(phs->logbuf);
	phs->logbuf = nullptr;
	if (phs->obj.root.obj != nullptr &&
	    phs->obj.root.obj != phs->obj.current.obj) {
		rvl_assert(rvl_object_state_unset(
		    phs->obj.root.obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS));
		if (phs->obj.parent_held)
			rvl_object_close(phs->obj.root.obj, phs->ctx);
		phs->obj.root = {};
	}
	phs->obj.parent_held = false;
	post_object_cleanup(phs);
	if (phs->http.request != nullptr)
		rvl_mem_builder_deinit(&phs->http.body_builder);
	if (final) {
		if (phs->name_values != nullptr)
			rvl_httpd_kv_list_deinit(phs->name_values);
		phs->name_values = nullptr;
	} else if (phs->name_values != nullptr) {
		rvl_httpd_kv_list_clear(phs->name_values);
	}
	phs->oid = 0;
	rvl_log(RVL_LOG_DEBUG, "[phs %p] post request end (flags %u)\n",
	    (void *)phs, phs->flags);
	phs->project = nullptr;
	rvl_token_release(phs->token);
	phs->token = nullptr;
	phs->http.request = nullptr;
	phs->http.response = nullptr;
	phs->flags = 0;
	phs->counted = false;
	phs->format = RVL_OBJECT_FORMAT_VXT;
	if (final) {
		rvl_log(RVL_LOG_DEBUG, "[phs %p] free(%p)\n", (void *)phs,
		    (void *)phs);
		free(phs);
	}
}

void
post_request_cleanup(
    const rvl_httpd_request_t *request, void *, unsigned int flags)
{
	post_handler_state *phs = post_state_of(request);
	if (phs == nullptr)
		return;
	if (phs->http.request != nullptr)
		rvl_assert(phs->http.request == request);
	bool final = (flags & 1) != 0;
	if (final)
		rvl_httpd_session_scratch_set(
		    rvl_httpd_request_session_get(request), nullptr);
	phs_cleanup(phs, final);
}

// The standard flavour: one body, one object.
rvl_url_handler_status_t
url_handler_post(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	post_handler_state *phs;
	rvl_url_handler_status_t status;
	const char *body;
	size_t length;
	if (!post_call_begin(
	        request, response, &post_ops, &phs, &body, &length, &status))
		return status;
	rvl_error_t error = {};

	if (phs->obj.current.obj == nullptr) {
		if (body == nullptr)
			return post_refuse(
			    phs, RVL_HTTPD_E_EMPTY_BODY, nullptr);
		size_t hint = 0;
		const char *cl =
		    rvl_httpd_request_header_get(request, "Content-Length");
		if (!rvl_httpd_request_compressed(request) && cl != nullptr &&
		    cl[0] != '-') {
			char *end;
			errno = 0;
			unsigned long long v = strtoull(cl, &end, 10);
			if (errno == 0 && end != cl && *end == '\0')
				hint = (size_t)v;
		}
		const char *token = rvl_httpd_request_qs_get(request, "token");
		if (token == nullptr)
			token = rvl_httpd_request_header_get(
			    request, "X-Ravlen-Token");
		const char *format =
		    rvl_httpd_request_qs_get(request, "format");
		const char *object =
		    rvl_httpd_request_qs_get(request, "object");
		const char *resource =
		    rvl_httpd_request_qs_get(request, "resource");
		const char *att =
		    rvl_httpd_request_qs_get(request, "attachment_name");
		const char *mod_response =
		    rvl_httpd_request_qs_get(request, "_mod_response");
		if (mod_response != nullptr &&
		    strcmp(mod_response, "rxid") == 0)
			phs->flags |= PHS_F_BARE_RXID;
		if (token == nullptr)
			return post_refuse_missing_param(phs, "token");
		bool attachment = false;
		if (resource != nullptr) {
			if (object == nullptr)
				return post_refuse(phs,
				    RVL_HTTPD_E_MALFORMED_REQ,
				    "resource and object must be specified "
				    "together");
			if (strcmp(resource, "_kv") != 0)
				return post_refuse(phs,
				    RVL_HTTPD_E_NO_SUCH_OBJECT,
				    "unknown resource specified");
			phs->flags |= PHS_F_RESOURCE;
			if (att != nullptr)
				return post_refuse(phs,
				    RVL_HTTPD_E_MALFORMED_REQ,
				    "resource and attachment are mutually "
				    "exclusive");
		} else if (att != nullptr) {
			if (object == nullptr)
				return post_refuse(phs,
				    RVL_HTTPD_E_MALFORMED_REQ,
				    "object and attachment must be specified "
				    "together");
			free(phs->name.str);
			phs->name.str = strdup(att);
			if (phs->name.str == nullptr)
				return post_refuse(
				    phs, RVL_HTTPD_E_OOM, nullptr);
			phs->name.att_name = phs->name.str;
			attachment = true;
		}
		// An attachment is a blob; a "_kv" upload is charged, and
		// authorised, by its "format" like a crash.
		phs->format =
		    attachment ? RVL_OBJECT_FORMAT_BLOB : RVL_OBJECT_FORMAT_VXT;
		if (!attachment && format != nullptr) {
			phs->format = post_format_from_str(format);
			if (phs->format == RVL_OBJECT_FORMAT_COUNT) {
				phs->flags |= PHS_F_DONE;
				rvl_httpd_response_error_fmt(response,
				    RVL_HTTPD_E_INVALID_PARAM,
				    "invalid parameter 'format': the formats "
				    "are "
				    "%s",
				    post_format_names());
				rvl_error_t none = {};
				post_fulfill(phs, nullptr, &none);
				return RVL_URL_ERROR;
			}
		}
		if (phs->project == nullptr &&
		    !post_authenticate(phs, token,
		        rvl_httpd_request_qs_get(request, "project"),
		        rvl_httpd_request_qs_get(request, "universe"), &error))
			return post_refuse_authentication(phs, &error);
		// Out of service for a deletion not stored yet: to be tried again.
		if (phs->project != nullptr && rvl_project_withdrawn(phs->project))
			return post_refuse(phs, RVL_HTTPD_E_STATUS_UNAVAIL,
			    "project is being deleted");
		if (object != nullptr &&
		    !rvl_object_id_from_oidstr(
		        phs->project, object, &phs->oid, &error)) {
			if (error.errnum == ENOENT)
				return post_refuse(
				    phs, RVL_HTTPD_E_NO_SUCH_OBJECT, nullptr);
			// A name that does not parse is the request's; a
			// look-up that failed is the server's. Either is a
			// failed submission of the project.
			if (rvl_error_is_client(&error))
				return post_refuse(phs,
				    RVL_HTTPD_E_MALFORMED_REQ,
				    rvl_error_message(&error));
			rvl_project_metric_add(phs->project,
			    RVL_PROJECT_METRIC_POST_FAIL_COUNT, 1);
			return post_refuse_error(
			    phs, RVL_HTTPD_E_STATUS_UNAVAIL, &error);
		}
		if (!post_limit_admit(phs))
			return post_refuse(phs, RVL_HTTPD_E_LIMIT_EXCEEDED,
			    "Object limit exceeded for this account");
		// A body announced over its format's bound is refused at its
		// head, before anything of it is written.
		if (hint > 0 && !post_size_admit(phs, hint, true, &error))
			return post_refuse_error(
			    phs, RVL_HTTPD_E_MALFORMED_REQ, &error);
		// The object an attachment or "_kv" upload names may be gone.
		if (!post_object_open(phs, hint, &error))
			return post_refuse_error(phs,
			    object != nullptr &&
			            rvl_error_code(&error) == ENOENT
			        ? RVL_HTTPD_E_NO_SUCH_OBJECT
			        : RVL_HTTPD_E_INTERNAL_ERROR,
			    &error);
		rvl_log(RVL_LOG_DEBUG, "[%p] standard post file begin\n",
		    (void *)phs);
	}

	if (body != nullptr) {
		// A report is checked against its format's signature before
		// anything of it is kept or acknowledged: a JSON report posted
		// without "format" would otherwise be lost after its "ok".
		std::string refusal;
		if (length > 0 && phs->obj.current.buf->cursor == 0 &&
		    (phs->flags & PHS_F_RESOURCE) == 0 &&
		    !post_body_signature_check(
		        phs->format, body, length, &refusal))
			return post_refuse(
			    phs, RVL_HTTPD_E_INVALID_PARAM, refusal.c_str());
		if (!post_object_write(phs, body, length,
		        &post_ctx.metrics.std.write, &error)) {
			post_fulfill(phs, nullptr, &error);
			return RVL_URL_ERROR;
		}
		return RVL_URL_OK;
	}

	rvl_log(RVL_LOG_DEBUG, "submission completed\n");
	phs->oid = phs->obj.current.obj->loc.id.value;
	rvl_tsc_t stamp;
	rvl_histogram_start(&post_ctx.metrics.std.commit, &stamp);
	status = post_commit(phs, &error);
	rvl_histogram_stop(&post_ctx.metrics.std.commit, stamp);
	if (status == RVL_URL_DEFERRED)
		return status;
	post_fulfill(phs, nullptr, &error);
	return status;
}
