// Multipart submissions: one multipart/form-data request carries the crash
// file (a part named "upload_file..."), named attachments of it (parts
// named "attachment_...") and attribute values (text parts).
//
// The crash object is opened by the first file part, whichever kind it is:
// attachments that arrive before the crash file are opened on it at once,
// so they are stored under the crash object's identifier in either order.
// Attachments wait, written but unpublished, until the request ends; then
// they are published just before the crash object. A request that ends
// without a crash file, or fails anywhere, leaves nothing behind.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "services/buffer.h"
#include "tenancy/project.h"
#include "base/log.h"
#include "objstore/object_attachment.h"
#include "objstore/object_fork.h"
#include "objstore/object_writer.h"
#include "submission/post.h"

const post_handler_ops post_mp_ops = {"multipart", nullptr, nullptr};

namespace {

// A request value: the query parameter, else the form field collected so
// far (fields after the part that needs them are not seen).
const char *
request_value(post_handler_state *phs, const char *name)
{
	const char *v = rvl_httpd_request_qs_get(phs->http.request, name);
	if (v == nullptr && phs->name_values != nullptr)
		v = rvl_httpd_kv_list_lookup(phs->name_values, name);
	return v;
}

// Whether the form already holds the attachment `name` (its field
// name): one whose part carried a file name, or one written in this
// request with or without one.
bool
name_taken(const std::string &name, void *cl)
{
	auto *phs = static_cast<post_handler_state *>(cl);
	if (phs->name_values != nullptr &&
	    rvl_httpd_kv_list_lookup(phs->name_values, name.c_str()) != nullptr)
		return true;
	std::string att = name.substr(strlen(MULTIPART_ATTACHMENT_PREFIX));
	for (size_t i = 0; i < phs->obj.n_attachments; i++) {
		const rvl_object_t *o = phs->obj.attachments[i].obj;
		uint64_t id;
		const char *have;
		rvl_error_t e = {};
		if (o != nullptr && o->loc.name != nullptr &&
		    rvl_attachment_fork_name_parse(o->loc.name, &id, &have, &e) &&
		    rvl_attachment_name_matches(have, att.c_str()))
			return true;
	}
	return false;
}

bool
have_crash_file(const post_handler_state *phs)
{
	return phs->obj.root.obj != nullptr && phs->obj.root.buf != nullptr;
}

rvl_url_handler_status_t
part_headers(post_handler_state *phs)
{
	const rvl_httpd_request_t *r = phs->http.request;
	multipart_part part;
	multipart_refusal refusal;
	if (!multipart_part_read(&part,
	        rvl_httpd_request_part_header_get(r, "Content-Disposition"),
	        rvl_httpd_request_part_header_get(r, "Content-Type"),
	        have_crash_file(phs), name_taken, phs, &refusal))
		return post_refuse(phs, refusal.code, refusal.message.c_str());
	if (part.has_filename &&
	    !rvl_httpd_kv_list_append(
	        phs->name_values, part.name.c_str(), part.filename.c_str()))
		return post_refuse(phs, RVL_HTTPD_E_OOM, nullptr);
	free(phs->name.str);
	phs->name.str = strdup(part.type == MULTIPART_TYPE_ATTACHMENT
	        ? part.att_name.c_str()
	        : part.name.c_str());
	if (phs->name.str == nullptr)
		return post_refuse(phs, RVL_HTTPD_E_OOM, nullptr);
	phs->name.att_name =
	    part.type == MULTIPART_TYPE_ATTACHMENT ? phs->name.str : nullptr;
	phs->part_type = part.type;
	rvl_log(RVL_LOG_DEBUG, "[session %p phs %p] part type %d [%s=%s]\n",
	    (void *)rvl_httpd_request_session_get(r), (void *)phs,
	    (int)part.type, part.name.c_str(), part.filename.c_str());
	phs->flags |= PHS_F_IN_PART;
	return RVL_URL_OK;
}

rvl_url_handler_status_t
text_part(post_handler_state *phs, const char *body, size_t length)
{
	rvl_log(RVL_LOG_DEBUG, "multipart post handler kv\n");
	if (length != SIZE_MAX) {
		if (rvl_mem_builder_append(
		        &phs->http.body_builder, body, length))
			return RVL_URL_OK;
		// Past the bound the field is the client's; a failure within
		// it is the server's memory running out.
		if (!rvl_mem_builder_fits(&phs->http.body_builder, length))
			return post_refuse(
			    phs, RVL_HTTPD_E_MALFORMED_REQ, "kv too long");
		return post_refuse(phs, RVL_HTTPD_E_OOM, nullptr);
	}
	const char *value = nullptr;
	size_t n = 0;
	_rvl_mem_builder_data_get(&phs->http.body_builder, &value, &n);
	// An attribute without a value is the client's mistake, not the
	// server's.
	if (value == nullptr || n == 0)
		return post_refuse(phs, RVL_HTTPD_E_MALFORMED_REQ,
		    ("empty form field: \"" + std::string(phs->name.str) +
		        "\" has no value")
		        .c_str());
	std::string text(value, n);
	rvl_mem_builder_reset(&phs->http.body_builder);
	if (!rvl_httpd_kv_list_append(
	        phs->name_values, phs->name.str, text.c_str()))
		return post_refuse(phs, RVL_HTTPD_E_OOM, nullptr);
	phs->flags &= ~PHS_F_IN_PART;
	free(phs->name.str);
	phs->name = {};
	return RVL_URL_OK;
}

// The crash object, opened by the first file part of the request.
bool
root_open(post_handler_state *phs, rvl_error_t *error)
{
	if (phs->obj.root.obj != nullptr)
		return true;
	if (phs->ns == nullptr) {
		phs->ns = post_format_is_symbol(phs->format)
		    ? post_symbol_ns(phs, error)
		    : rvl_project_ns_open(phs->project, phs->storage, 0,
		          O_RDWR | O_CREAT, error);
		if (phs->ns == nullptr)
			return false;
	}
	rvl_object_t *obj = rvl_object_open(phs->ns, 0, phs->format,
	    O_RDWR | O_CREAT | O_EXCL, 0, phs->ctx, error);
	if (obj == nullptr)
		return false;
	phs->obj.root.obj = obj;
	if (!rvl_object_state_set(obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS))
		return rvl_error_set(
		    error, rvl_strerror(EINPROGRESS), EINPROGRESS);
	phs->oid = obj->loc.id.value;
	return true;
}

bool
file_open(post_handler_state *phs, size_t size_hint, rvl_error_t *error)
{
	if (!post_space_admit(phs, size_hint, error) || !root_open(phs, error))
		return false;
	rvl_buffer_t *buf;
	if (phs->part_type == MULTIPART_TYPE_ROOT) {
		buf = rvl_object_buffer_open(
		    phs->obj.root.obj, O_RDWR | O_CREAT, error);
		if (buf == nullptr)
			return false;
		phs->obj.root.buf = buf;
		phs->obj.current = phs->obj.root;
	} else {
		rvl_object_attachment_t *a = rvl_object_attachment_open(
		    phs->obj.root.obj, phs->name.att_name, phs->ctx,
		    O_RDWR | O_CREAT | O_EXCL, RVL_OBJECT_F_STAGE, error);
		if (a == nullptr)
			return false;
		const char *ctype = rvl_httpd_request_part_header_get(
		    phs->http.request, "Content-Type");
		phs->obj.current.obj = &a->fork->obj;
		phs->attachment = a;
		buf = nullptr;
		if (ctype == nullptr ||
		    rvl_object_attachment_ctype_set(a, ctype, error))
			buf = rvl_object_buffer_open(
			    &a->fork->obj, O_RDWR | O_CREAT, error);
		phs->obj.current.buf = buf;
		if (buf == nullptr) {
			// The staged attachment goes with the refusal.
			pending_object_discard(phs, &phs->obj.current);
			phs->attachment = nullptr;
			return false;
		}
	}
	if (size_hint > 0 && !rvl_buffer_ensure(buf, 0, (int64_t)size_hint)) {
		rvl_error_storage_set(error, rvl_strerror(errno), errno);
		if (phs->obj.current.obj != phs->obj.root.obj) {
			pending_object_discard(phs, &phs->obj.current);
			phs->attachment = nullptr;
		}
		return false;
	}
	phs->flags |= PHS_F_OPEN;
	return true;
}

rvl_url_handler_status_t
file_setup(post_handler_state *phs, size_t first_length)
{
	rvl_log(RVL_LOG_DEBUG, "multipart post handler file begin\n");
	const char *token =
	    rvl_httpd_request_qs_get(phs->http.request, "token");
	if (token == nullptr)
		token = rvl_httpd_request_header_get(
		    phs->http.request, "X-Ravlen-Token");
	if (token == nullptr && phs->name_values != nullptr)
		token = rvl_httpd_kv_list_lookup(phs->name_values, "token");
	if (token == nullptr)
		return post_refuse_missing_param(phs, "token");
	// The format is fixed by the first file part: the crash object is
	// opened then.
	if (phs->obj.root.obj == nullptr) {
		phs->format =
		    post_format_from_str(request_value(phs, "format"));
		if (phs->format == RVL_OBJECT_FORMAT_COUNT)
			phs->format = RVL_OBJECT_FORMAT_MINIDUMP;
	}
	rvl_error_t error = {};
	if (phs->project == nullptr) {
		if (!post_authenticate(phs, token,
		        request_value(phs, "project"),
		        request_value(phs, "universe"), &error))
			return post_refuse_authentication(phs, &error);
	}
	// Out of service for a deletion not stored yet: to be tried again.
	if (phs->project != nullptr && rvl_project_withdrawn(phs->project))
		return post_refuse(phs, RVL_HTTPD_E_STATUS_UNAVAIL,
		    "project is being deleted");
	if (phs->part_type == MULTIPART_TYPE_ROOT) {
		if (!post_limit_admit(phs))
			return post_refuse(phs, RVL_HTTPD_E_LIMIT_EXCEEDED,
			    "Object limit exceeded for this account");
	} else {
		rvl_object_format_t f = phs->format;
		phs->format = RVL_OBJECT_FORMAT_BLOB;
		bool ok = post_limit_admit(phs);
		phs->format = f;
		if (!ok)
			return post_refuse(phs, RVL_HTTPD_E_LIMIT_EXCEEDED,
			    "Object limit exceeded for this account");
	}
	size_t hint = first_length == SIZE_MAX ? 0 : first_length;
	if (!file_open(phs, hint, &error))
		return post_refuse_error(
		    phs, RVL_HTTPD_E_INTERNAL_ERROR, &error);
	return RVL_URL_OK;
}

rvl_url_handler_status_t
file_end(post_handler_state *phs)
{
	rvl_log(RVL_LOG_DEBUG, "multipart post handler file end\n");
	if (phs->part_type == MULTIPART_TYPE_ATTACHMENT) {
		auto *grown =
		    static_cast<pending_object *>(realloc(phs->obj.attachments,
		        (phs->obj.n_attachments + 1) * sizeof(pending_object)));
		if (grown == nullptr)
			return post_refuse(phs, RVL_HTTPD_E_OOM, nullptr);
		phs->obj.attachments = grown;
		grown[phs->obj.n_attachments++] = phs->obj.current;
	}
	// The root keeps its object and buffer; an attachment now sits in
	// the list. Neither is the current object any more.
	phs->obj.current = {};
	phs->flags &= ~(PHS_F_OPEN | PHS_F_IN_PART);
	phs->part_type = MULTIPART_TYPE_UNKNOWN;
	phs->attachment = nullptr;
	free(phs->name.str);
	phs->name = {};
	return RVL_URL_OK;
}

rvl_url_handler_status_t
file_part(post_handler_state *phs, const char *body, size_t length)
{
	if (phs->obj.current.obj == nullptr) {
		rvl_url_handler_status_t st = file_setup(phs, length);
		if (st != RVL_URL_OK)
			return st;
	}
	if (length == SIZE_MAX)
		return file_end(phs);
	rvl_log(RVL_LOG_DEBUG, "multipart post handler file body\n");
	// The report's first bytes must fit its format, as for a plain body.
	std::string refusal;
	if (phs->part_type == MULTIPART_TYPE_ROOT && length > 0 &&
	    phs->obj.current.buf->cursor == 0 &&
	    !post_body_signature_check(phs->format, body, length, &refusal))
		return post_refuse(
		    phs, RVL_HTTPD_E_INVALID_PARAM, refusal.c_str());
	rvl_error_t error = {};
	if (!post_object_write(
	        phs, body, length, &post_ctx.metrics.multipart.write, &error)) {
		post_fulfill(phs, nullptr, &error);
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}

rvl_url_handler_status_t
request_end(post_handler_state *phs)
{
	rvl_log(RVL_LOG_DEBUG, "multipart post handler end\n");
	rvl_error_t error = {};
	if (phs->obj.current.obj != nullptr && file_end(phs) != RVL_URL_OK)
		return RVL_URL_ERROR;
	const char *mod =
	    rvl_httpd_request_qs_get(phs->http.request, "_mod_response");
	if (mod != nullptr && strcmp(mod, "rxid") == 0)
		phs->flags |= PHS_F_BARE_RXID;
	if (!have_crash_file(phs)) {
		rvl_error_client_set(&error, "no root object supplied", EINVAL);
		post_fulfill(phs, nullptr, &error);
		return RVL_URL_ERROR;
	}
	// The query parameters join the form's values as attributes.
	rvl_httpd_kv_list_iterator_t it;
	rvl_httpd_kv_pair_t kv;
	rvl_httpd_kv_list_iterator_init(
	    &it, rvl_httpd_request_params_get(phs->http.request));
	while (rvl_httpd_kv_list_iterator_next(&it, &kv) ==
	    RVL_HTTPD_KV_LIST_ITER_OK)
		if (!rvl_httpd_kv_list_append(phs->name_values, kv.key,
		        kv.value != nullptr ? kv.value : ""))
			return post_refuse(
			    phs, RVL_HTTPD_E_OOM, "failed to append kv list");
	// The form's own file names ("upload_file" = its file name) stay
	// attributes; a field that only named an attachment's file does too.
	phs->obj.current = phs->obj.root;
	phs->flags |= PHS_F_OPEN;
	phs->oid = phs->obj.root.obj->loc.id.value;
	rvl_url_handler_status_t status = post_commit(phs, &error);
	if (status == RVL_URL_DEFERRED)
		return status;
	post_fulfill(phs, nullptr, &error);
	return status;
}

// Everything the request opened and did not hand to publication.
void
multipart_phs_cleanup(post_handler_state *phs)
{
	if (phs->obj.current.obj == phs->obj.root.obj)
		phs->obj.current = {};
	pending_object_discard(phs, &phs->obj.current);
	pending_object_discard(phs, &phs->obj.root);
	for (size_t i = 0; i < phs->obj.n_attachments; i++)
		pending_object_discard(phs, &phs->obj.attachments[i]);
	free(phs->obj.attachments);
	phs->obj.attachments = nullptr;
	phs->obj.n_attachments = 0;
}

} // namespace

bool
multipart_attachments_publish(post_handler_state *phs, rvl_error_t *error)
{
	bool all = true;
	rvl_log(RVL_LOG_DEBUG, "[phs %p] publishing %zu attachments\n",
	    (void *)phs, phs->obj.n_attachments);
	for (size_t i = 0; i < phs->obj.n_attachments; i++) {
		pending_object po = phs->obj.attachments[i];
		phs->obj.attachments[i] = {};
		rvl_error_t e = {};
		rvl_object_writer_t *w = rvl_object_writer_create(po.obj, &e);
		bool finalized = false;
		bool ok = w != nullptr &&
		    rvl_object_publish(&po.buf, &w, nullptr, nullptr, phs->ctx,
		        &finalized, &e);
		if (w != nullptr)
			rvl_object_writer_destroy(w);
		if (po.buf != nullptr)
			rvl_buffer_close(po.buf, po.obj);
		if (!ok) {
			rvl_log(RVL_LOG_DEBUG,
			    "multipart post [id %" PRIx64
			    " attachment %zu] failure: %s\n",
			    phs->oid, i, rvl_error_message(&e));
			if (all)
				*error = e;
			all = false;
		}
	}
	free(phs->obj.attachments);
	phs->obj.attachments = nullptr;
	phs->obj.n_attachments = 0;
	return all;
}

rvl_url_handler_status_t
url_handler_post_multipart(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	post_handler_state *phs;
	rvl_url_handler_status_t status;
	const char *body;
	size_t length;
	if (!post_call_begin(
	        request, response, &post_mp_ops, &phs, &body, &length, &status))
		return status;
	if (body == nullptr)
		return request_end(phs);
	if ((phs->flags & PHS_F_IN_PART) == 0) {
		status = part_headers(phs);
		if (status != RVL_URL_OK)
			return status;
	}
	switch (phs->part_type) {
	case MULTIPART_TYPE_KV:
		return text_part(phs, body, length);
	case MULTIPART_TYPE_ROOT:
	case MULTIPART_TYPE_ATTACHMENT:
		return file_part(phs, body, length);
	default:
		return post_refuse(phs, RVL_HTTPD_E_MALFORMED_REQ,
		    "form-data has an unknown part");
	}
}

void
multipart_post_cleanup(
    const rvl_httpd_request_t *request, void *closure, unsigned int flags)
{
	post_handler_state *phs = post_state_of(request);
	if (phs != nullptr)
		multipart_phs_cleanup(phs);
	post_request_cleanup(request, closure, flags);
}
