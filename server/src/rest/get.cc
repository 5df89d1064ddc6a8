// api/get streams a stored object, one of its renderings or one of its
// attachments; api/list lists an object's attachments. Both hand the
// reading to the object store, which may finish on a disk's unit: the
// response is floated meanwhile and completed from there.
//
// Attachments carry names and content types chosen by whoever submitted
// the crash. They never reach a header unquoted, and they are always served
// as downloads of a type that a browser does not run as the console's own
// page.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qf/json.h>

#include <string>

#include "services/buffer.h"
#include "base/cbuf.h"
#include "base/config.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "console/url.h"
#include "objstore/loader.h"
#include "base/log.h"
#include "objstore/object.h"
#include "objstore/object_attachment.h"
#include "objstore/object_fork.h"
#include "rest/rest.h"

namespace {

// An error reply is the JSON envelope, said so, and never sniffed into
// something a browser runs (it may echo the request's names).
void
error_headers(rvl_httpd_response_t *r, bool nosniff)
{
	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	if (nosniff)
		rvl_httpd_response_header_set(
		    r, "X-Content-Type-Options", "nosniff");
}

// The closure of api/get; the object store keeps a copy for a completion
// that runs after the handler returned.
struct url_session {
	rvl_httpd_response_t *response;
	rvl_object_t *obj;
	rvl_project_t *project;
	bool attachment;
};

// A row's string value in the project's column database, or "".
std::string
row_string(rvl_project_t *p, const char *column, uint64_t row)
{
	rvldb *db = p != nullptr ? p->prvldb : nullptr;
	if (db == nullptr || rvldb_column_get(db, column) == nullptr)
		return "";
	char *s = nullptr;
	rvldb_error e = {};
	if (!rvldb_string_value(&s, db, column, {row}, &e) || s == nullptr)
		return "";
	std::string out(s);
	free(s);
	return out;
}

bool
row_deleted(rvl_project_t *p, uint64_t row)
{
	rvldb *db = p != nullptr ? p->prvldb : nullptr;
	rvldb_error e = {};
	return db != nullptr && rvldb_column_get(db, "_deleted") != nullptr &&
	    rvldb_bitmap_test(db, "_deleted", {row}, &e);
}

void
fingerprint_header(rvl_httpd_response_t *r, rvl_project_t *p, uint64_t row)
{
	std::string fp = row_string(p, "fingerprint", row);
	if (!fp.empty())
		rvl_httpd_response_header_set(
		    r, "X-Object-Fingerprint", fp.c_str());
}

void
set_object_headers(const url_session *s, const rvl_marshal_object_t *t)
{
	rvl_httpd_response_t *r = s->response;
	rvl_object_t *obj = t->buf->object != nullptr ? t->buf->object : s->obj;
	if (obj->loc.name != nullptr &&
	    rvl_object_fork_of(obj)->parent != nullptr)
		obj = rvl_object_fork_of(obj)->parent;
	uint64_t row = obj->loc.id.value;

	if (s->attachment) {
		rvl_rest_attachment_headers_set(
		    r, t->filename, t->content_type);
	} else {
		char value[512];
		if (t->suffix != nullptr) {
			snprintf(value, sizeof value,
			    "inline; filename=\"%" PRIx64 ".%s\"", row,
			    t->suffix);
			rvl_httpd_response_header_set(
			    r, "Content-Disposition", value);
		}
		// Objects and renderings carry the store's own types, else the
		// one registered for their suffix or file name.
		const char *type = t->content_type != nullptr ? t->content_type
		    : t->suffix != nullptr ? rvl_httpd_mimetype_get(t->suffix)
		    : t->filename != nullptr
		    ? rvl_httpd_mimetype_get(t->filename)
		    : "application/octet-stream";
		rvl_httpd_response_header_set(r, "Content-Type", type);
	}
	if (t->content_encoding != nullptr)
		rvl_httpd_response_header_set(
		    r, "Content-Encoding", t->content_encoding);
	if (obj->loc.format == RVL_OBJECT_FORMAT_MINIDUMP) {
		std::string missing =
		    row_string(s->project, "_missing_symbol", row);
		if (!missing.empty())
			rvl_httpd_response_header_set(
			    r, "X-Object-Missing-Symbol", missing.c_str());
	}
	fingerprint_header(r, s->project, row);
}

// The answer to a stored object, rendering or attachment that was not
// delivered. Absent (ENOENT) or refused as the request's own: "no such
// object", or "deleted object" for a row marked deleted. Damaged
// (EBADMSG): the server's, for good. Anything else (descriptors or
// memory run short, a disk that fails, a rendering that did not run) is
// the server's too, and may pass.
unsigned
read_failure_code(const rvl_error_t *error, rvl_project_t *p, uint64_t row)
{
	int e = error != nullptr ? rvl_error_code(error) : 0;
	if (e == EBADMSG)
		return RVL_HTTPD_E_INTERNAL_ERROR;
	if (e == ENOENT || (error != nullptr && rvl_error_is_client(error)))
		return row_deleted(p, row) ? RVL_HTTPD_E_DELETED_OBJECT
		                           : RVL_HTTPD_E_NO_SUCH_OBJECT;
	return RVL_HTTPD_E_STATUS_UNAVAIL;
}

void
url_handler_get_done(
    void *closure, rvl_marshal_object_t *target, bool async, rvl_error_t *error)
{
	auto *s = static_cast<url_session *>(closure);
	rvl_httpd_response_t *r = s->response;

	// Whatever the outcome, the reply is not sniffed into something a
	// browser runs.
	rvl_httpd_response_header_set(r, "X-Content-Type-Options", "nosniff");
	if (target != nullptr && target->buf != nullptr) {
		rvl_error_t e = {};
		if (!rvl_buffer_read_cbuf(
		        rvl_httpd_response_body_get(r), target->buf, &e)) {
			error_headers(r, false);
			rvl_httpd_response_error_printf(r,
			    RVL_HTTPD_E_INTERNAL_ERROR, rvl_error_message(&e));
		} else {
			set_object_headers(s, target);
			rvl_log(RVL_LOG_DEBUG, "%s response\n",
			    s->attachment ? "attachment" : "object");
		}
		// The response holds its own copy: the descriptor the
		// object, rendering or attachment kept open for it is
		// released (the buffer's reference keeps its owner alive
		// until then).
		if (target->buf->object != nullptr)
			rvl_object_evict(target->buf->object);
		rvl_buffer_close(target->buf, target);
		target->buf = nullptr;
	} else {
		uint64_t row = s->obj->loc.id.value;
		unsigned code = read_failure_code(error, s->project, row);
		const char *message =
		    error != nullptr ? rvl_error_message(error) : nullptr;
		if (message == nullptr || *message == '\0')
			message = rvl_httpd_error_text(
			    code == RVL_HTTPD_E_DELETED_OBJECT
			        ? unsigned{RVL_HTTPD_E_NO_SUCH_OBJECT}
			        : code);
		error_headers(r, false);
		rvl_httpd_response_error_printf(r, code, message);
		fingerprint_header(r, s->project, row);
	}
	rvl_object_evict(s->obj);
	rvl_object_close(s->obj, r);
	if (async)
		rvl_httpd_response_complete(r);
}

// The "what" of the restricted-get log line.
std::string
get_target_text(const rvl_httpd_request_t *q)
{
	const char *v;
	if ((v = rvl_httpd_request_qs_get(q, "resource")) != nullptr)
		return v;
	if ((v = rvl_httpd_request_qs_get(q, "attachment_name")) != nullptr)
		return std::string("attachment=") + v;
	if ((v = rvl_httpd_request_qs_get(q, "attachment_id")) != nullptr)
		return std::string("attachment_id=") + v;
	return "object";
}

void
restricted_get_log(
    const rvl_httpd_request_t *q, const char *object, const rvl_user_t *user)
{
	char *forwarded = nullptr;
	const char *peer = rvl_httpd_request_peername_get(q, &forwarded);
	std::string proxy = "<no proxy>";
	if (forwarded != nullptr) {
		proxy.assign(forwarded, strcspn(forwarded, ", "));
		free(forwarded);
	}
	rvl_log(RVL_LOG_INFO, "GET of %s:%s attempted by %s:%lld from %s %s\n",
	    object, get_target_text(q).c_str(),
	    user != nullptr ? user->username : "<unknown>",
	    user != nullptr ? (long long)user->uid.id : -1LL, proxy.c_str(),
	    peer != nullptr ? peer : "<unknown>");
}

// The object a client names in a project, held for the response. False
// after answering a namespace or an object that cannot be opened for any
// reason but its absence (503), a text that does not parse (400) or a
// received identifier that names no object (absent: 404, with
// `absent_text` when given); true with *obj NULL when the object is
// absent or deleted.
bool
object_lookup(rvl_project_t *p, const char *text, rvl_httpd_response_t *r,
    uint64_t *oid, rvl_object_t **obj, const char *absent_text)
{
	rvl_error_t e = {};
	*obj = nullptr;
	rvl_ns_t *ns = rvl_project_ns_open(p, nullptr, 0, 0, &e);
	if (ns == nullptr) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return false;
	}
	if (!rvl_rest_object_id(ns, text, oid, &e)) {
		// No row to tell deleted from never stored: absent.
		if (rvl_error_code(&e) == ENOENT && absent_text != nullptr)
			rvl_httpd_response_error_printf(
			    r, RVL_HTTPD_E_NO_SUCH_OBJECT, absent_text);
		else if (rvl_error_code(&e) == ENOENT)
			rvl_httpd_response_error(r, RVL_HTTPD_E_NO_SUCH_OBJECT);
		else if (rvl_error_is_client(&e))
			rvl_httpd_response_error_invalid_param(r, "object");
		else
			rvl_httpd_response_error_printf(r,
			    RVL_HTTPD_E_STATUS_UNAVAIL, rvl_error_message(&e));
		return false;
	}
	*obj = rvl_object_open(
	    ns, *oid, RVL_OBJECT_FORMAT_ANY, O_RDONLY, 0, r, &e);
	if (*obj == nullptr && rvl_error_code(&e) != ENOENT) {
		rvl_httpd_response_error_printf(
		    r, RVL_HTTPD_E_STATUS_UNAVAIL, rvl_error_message(&e));
		return false;
	}
	if (*obj != nullptr &&
	    (__atomic_load_n(&(*obj)->loc.flags, __ATOMIC_ACQUIRE) &
	        RVL_OBJECT_F_DELETED) != 0) {
		rvl_object_close(*obj, r);
		*obj = nullptr;
	}
	return true;
}

// An attachment number: hexadecimal, not all ones.
bool
attachment_id_parse(const char *text, uint64_t *id)
{
	char *end = nullptr;
	if (text[0] == '\0' || !isxdigit((unsigned char)text[0]))
		return false;
	errno = 0;
	unsigned long long v = strtoull(text, &end, 16);
	if (errno != 0 || *end != '\0' || v == UINT64_MAX)
		return false;
	*id = v;
	return true;
}

rvl_url_handler_status_t
get_handle(const rvl_httpd_request_t *q, rvl_httpd_response_t *r)
{
	rvl_cred_t cred;

	if (!rvl_loader_objects_ready()) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	if (rvl_httpd_request_method_get(q) != RVL_HTTP_GET) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(r, 405);
		return RVL_URL_ERROR;
	}
	if (!rvl_httpd_authenticate(&cred, q,
	        RVL_TOKEN_C_OBJECT_GET | RVL_CRED_F_NO_OVERRIDE |
	            RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	const char *object = rvl_httpd_request_qs_get(q, "object");
	const char *att_id = rvl_httpd_request_qs_get(q, "attachment_id");
	const char *att_name = rvl_httpd_request_qs_get(q, "attachment_name");
	const char *inline_ = rvl_httpd_request_qs_get(q, "attachment_inline");
	const char *resource = rvl_httpd_request_qs_get(q, "resource");
	const char *project_name = rvl_httpd_request_qs_get(q, "project");
	if (object == nullptr) {
		rvl_httpd_response_error_missing_param(r, "object");
		return RVL_URL_ERROR;
	}
	if (att_id != nullptr && att_name != nullptr) {
		rvl_httpd_response_error_printf(r, RVL_HTTPD_E_MALFORMED_REQ,
		    "cannot specify both attachment id and name");
		return RVL_URL_ERROR;
	}
	bool attachment = att_id != nullptr || att_name != nullptr;
	if (attachment && resource != nullptr) {
		rvl_httpd_response_error_printf(r, RVL_HTTPD_E_MALFORMED_REQ,
		    "cannot specify both attachment and resource");
		return RVL_URL_ERROR;
	}
	if (project_name == nullptr) {
		rvl_httpd_response_error_missing_param(r, "project");
		return RVL_URL_ERROR;
	}
	rvl_universe_t *u = rvl_httpd_request_universe(q);
	rvl_user_t *user = rvl_rest_cred_user(&cred);
	// A token reads its project's universe only, a user her own: another
	// is answered as one that does not exist, whatever projects it holds.
	bool foreign = cred.token.present
	    ? cred.token.project == nullptr ||
	        cred.token.project->universe != u
	    : !rvl_cred_trusted(&cred) &&
	        (user == nullptr || !rvl_user_access(user, u));
	if (u == nullptr || foreign) {
		rvl_httpd_response_error_universe(q, r);
		return RVL_URL_ERROR;
	}
	rvl_project_t *p = rvl_project_find(u, project_name);
	if (p == nullptr) {
		rvl_httpd_response_error_project(project_name, r);
		return RVL_URL_ERROR;
	}
	if (rvl_config_restrict_get)
		restricted_get_log(q, object, user);
	bool json_gz = resource != nullptr && strcmp(resource, "json.gz") == 0;
	// What each caller may read: a trusted one everything; an API token
	// its own project's rendering; a user of the universe the rendering,
	// and the rest too unless downloads are restricted, when it takes a
	// member.
	if (cred.token.present) {
		if (cred.token.project != p) {
			rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
			return RVL_URL_ERROR;
		}
		if (!json_gz) {
			rvl_httpd_response_error_invalid_param(r, "resource");
			return RVL_URL_ERROR;
		}
	} else if (!rvl_cred_trusted(&cred)) {
		if (rvl_config_restrict_get && !json_gz &&
		    !rvl_cred_role_ok(&cred, RVL_USER_ROLE_MEMBER)) {
			rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
			return RVL_URL_ERROR;
		}
	}
	url_session s = {r, nullptr, p, attachment};
	uint64_t oid;
	if (!object_lookup(p, object, r, &oid, &s.obj, rvl_strerror(ENOENT)))
		return RVL_URL_ERROR;
	if (s.obj == nullptr) {
		// The completion's answer for an absent object, without one.
		rvl_httpd_response_error_printf(r,
		    row_deleted(p, oid) ? RVL_HTTPD_E_DELETED_OBJECT
		                        : RVL_HTTPD_E_NO_SUCH_OBJECT,
		    rvl_strerror(ENOENT));
		fingerprint_header(r, p, oid);
		return RVL_URL_ERROR;
	}
	// A file that cannot be found is absent (404) or the server's failure
	// (descriptors short, a failing disk: 503); one found empty is
	// damaged.
	rvl_error_t located = {};
	if (!rvl_object_metadata_load(s.obj, &located)) {
		rvl_object_close(s.obj, r);
		rvl_httpd_response_error_printf(r,
		    read_failure_code(&located, p, oid),
		    rvl_error_message(&located));
		fingerprint_header(r, p, oid);
		return RVL_URL_ERROR;
	}
	if (s.obj->stat.ost_size == 0) {
		rvl_object_close(s.obj, r);
		rvl_httpd_response_error(r, RVL_HTTPD_E_INTERNAL_ERROR);
		return RVL_URL_ERROR;
	}
	uint64_t aid = 0;
	if (att_id != nullptr && !attachment_id_parse(att_id, &aid)) {
		rvl_object_close(s.obj, r);
		rvl_httpd_response_error_invalid_param(r, "attachment_id");
		return RVL_URL_ERROR;
	}
	if (!rvl_httpd_response_float(r)) {
		rvl_object_close(s.obj, r);
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	rvl_object_t *answer;
	if (attachment) {
		uint32_t flags =
		    inline_ != nullptr && strcmp(inline_, "true") == 0
		    ? RVL_ATTACHMENT_F_INLINE
		    : 0;
		answer = rvl_object_attachment_marshal(s.obj, aid, att_name,
		    flags, url_handler_get_done, &s, sizeof s);
	} else {
		answer = rvl_object_marshal(
		    s.obj, resource, url_handler_get_done, &s, sizeof s);
	}
	if (answer == RVL_OBJECT_MARSHAL_ASYNC)
		return RVL_URL_DEFERRED;
	rvl_httpd_response_pin(r);
	return RVL_URL_OK;
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_get(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_url_handler_status_t status = get_handle(q, r);
	if (status == RVL_URL_ERROR)
		error_headers(r, true);
	return status;
}

namespace {

struct list_context {
	rvl_object_t *obj;
	rvl_httpd_response_t *response;
};

void
list_write(rvl_httpd_response_t *r, rvl_object_t *obj)
{
	rvl_cbuf_t **body = rvl_httpd_response_body_get(r);
	qf_json_writer *w = rvl_cbuf_json_writer(body, 4, 0, false);
	if (w == nullptr) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return;
	}
	// Names are the submitters' UTF-8: written as they are, not byte by
	// byte.
	qf_json_setopt(w, QF_JSON_OPT_UTF8, true);
	qf_json_object_begin(w);
	qf_json_object_field(w, "attachments", QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	rvl_trace_t *trace = reinterpret_cast<rvl_trace_t *>(obj);
	pthread_mutex_lock(&trace->lock);
	for (auto *a =
	         static_cast<rvl_object_attachment_t *>(trace->attachments);
	     a != nullptr; a = a->next) {
		char id[24];
		snprintf(id, sizeof id, "%" PRIx64, a->id);
		qf_json_array_element(w);
		qf_json_object_begin(w);
		qf_json_object_field(w, "id", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, id, QF_JSON_NUL_TERMINATED);
		qf_json_object_field(w, "name", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, a->name != nullptr ? a->name : "",
		    QF_JSON_NUL_TERMINATED);
		qf_json_object_field(w, "size", QF_JSON_NUL_TERMINATED);
		qf_json_uint(w, a->data_len);
		if (a->flags & RVL_ATTACHMENT_F_INLINE) {
			qf_json_object_field(
			    w, "inline", QF_JSON_NUL_TERMINATED);
			qf_json_bool(w, true);
		}
		if (a->flags & RVL_ATTACHMENT_F_DAMAGED) {
			qf_json_object_field(
			    w, "damaged", QF_JSON_NUL_TERMINATED);
			qf_json_bool(w, true);
		}
		qf_json_object_field(w, "content_type", QF_JSON_NUL_TERMINATED);
		qf_json_string(w,
		    a->ctype != nullptr
		        ? a->ctype
		        : rvl_httpd_mimetype_get(
		              a->name != nullptr ? a->name : ""),
		    QF_JSON_NUL_TERMINATED);
		qf_json_object_end(w);
	}
	pthread_mutex_unlock(&trace->lock);
	qf_json_array_end(w);
	qf_json_object_end(w);
	if (qf_json_destroy(w) != QF_ERR_NONE) {
		rvl_cbuf_reset(*body, nullptr);
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
	}
}

void
url_handler_list_done(
    bool success, bool async, void *closure, const rvl_error_t *error)
{
	auto *c = static_cast<list_context *>(closure);

	rvl_log(RVL_LOG_DEBUG, "success=%s async=%s cl=%p error=%p\n",
	    success ? "true" : "false", async ? "true" : "false", closure,
	    (const void *)error);
	if (success) {
		list_write(c->response, c->obj);
	} else {
		const char *m =
		    error != nullptr ? rvl_error_message(error) : nullptr;
		// The request's own failure only where the refusing code
		// marked it so (422). An attachment chain that does not read
		// is damage, the server's for good (500); anything else is
		// the server's and may pass (503).
		int e = error != nullptr ? rvl_error_code(error) : 0;
		bool client = error != nullptr && rvl_error_is_client(error);
		unsigned int code = client ? RVL_HTTPD_E_MALFORMED_REQ
		    : e == EBADMSG         ? RVL_HTTPD_E_INTERNAL_ERROR
		                           : RVL_HTTPD_E_STATUS_UNAVAIL;
		rvl_httpd_response_error_printf(c->response, code,
		    m != nullptr && *m != '\0' ? m
		                                : rvl_httpd_error_text(code));
		if (client)
			rvl_httpd_response_status_code_set(c->response,
			    (rvl_httpd_response_status_code_t)422);
	}
	rvl_object_evict(c->obj);
	rvl_object_close(c->obj, c->response);
	if (async)
		rvl_httpd_response_complete(c->response);
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_list(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;

	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	if (!rvl_loader_objects_ready()) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	if (rvl_httpd_request_method_get(q) != RVL_HTTP_GET) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(r, 405);
		return RVL_URL_ERROR;
	}
	const char *object = rvl_httpd_request_qs_get(q, "object");
	if (object == nullptr) {
		rvl_httpd_response_error_missing_param(r, "object");
		return RVL_URL_ERROR;
	}
	if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	rvl_user_t *user = rvl_rest_cred_user(&cred);
	const char *project_name = rvl_httpd_request_qs_get(q, "project");
	if (project_name == nullptr) {
		rvl_httpd_response_error_missing_param(r, "project");
		return RVL_URL_ERROR;
	}
	rvl_universe_t *u = rvl_httpd_request_universe(q);
	if (u == nullptr || !rvl_user_access(user, u)) {
		rvl_httpd_response_error_universe(q, r);
		return RVL_URL_ERROR;
	}
	rvl_project_t *p = rvl_project_find(u, project_name);
	if (p == nullptr) {
		rvl_httpd_response_error_project(project_name, r);
		return RVL_URL_ERROR;
	}
	list_context c = {nullptr, r};
	uint64_t oid;
	if (!object_lookup(p, object, r, &oid, &c.obj, nullptr))
		return RVL_URL_ERROR;
	if (c.obj == nullptr) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_NO_SUCH_OBJECT);
		return RVL_URL_ERROR;
	}
	rvl_error_t located = {};
	if (!rvl_object_metadata_load(c.obj, &located)) {
		rvl_object_close(c.obj, r);
		rvl_httpd_response_error_printf(r,
		    read_failure_code(&located, p, oid),
		    rvl_error_message(&located));
		return RVL_URL_ERROR;
	}
	if (c.obj->stat.ost_size == 0) {
		rvl_object_close(c.obj, r);
		rvl_httpd_response_error_printf(
		    r, RVL_HTTPD_E_INTERNAL_ERROR, "empty object");
		return RVL_URL_ERROR;
	}
	if (!rvl_httpd_response_float(r)) {
		// The completion answers the failure and releases the object.
		rvl_error_t none = {};
		url_handler_list_done(false, false, &c, &none);
		return RVL_URL_ERROR;
	}
	bool loaded = false;
	if (rvl_object_attachments_load(
	        c.obj, &loaded, url_handler_list_done, &c, sizeof c) &&
	    !loaded)
		return RVL_URL_DEFERRED;
	rvl_httpd_response_pin(r);
	return RVL_URL_OK;
}
