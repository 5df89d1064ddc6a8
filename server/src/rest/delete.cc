// api/delete: deletes objects of a project, single attachments or
// resources of objects, or one storage subset of objects. The request
// becomes a list of deletion tuples for the object store, which works on
// the disks' units. The reply goes out once the deletion is scheduled, or
// with "sync" once it has finished, listing the objects that failed.
#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <json-c/json.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/cbuf.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "core/pu.h"
#include "core/smr.h"
#include "base/escape.h"
#include "console/url.h"
#include "base/json_access.h"
#include "objstore/loader.h"
#include "base/log.h"
#include "objstore/object_delete.h"
#include "rest/rest.h"
#include "http/request_json.h"

namespace {

#define DELTASK_F_NAMED 0x1u      // attachment or resource tuples
#define DELTASK_F_FLOATED 0x2u    // the response was floated
#define DELTASK_F_REPLIED 0x4u    // an error reply was written
#define DELTASK_F_WIDE_ERROR 0x8u // a deletion-wide error was recorded

struct delete_task {
	rvl_httpd_response_t *response;
	rvl_project_t *project;
	pthread_mutex_t lock;
	std::string errbuf; // collected error members, under lock
	bool errors;
	uint32_t flags;
	rvl_pu_t *caller;
	// The handler is still running on its unit: a deletion finishing
	// there meanwhile leaves the reply to the handler.
	bool in_handler;
	bool done_early;
	size_t otups_alloclen;
	rvl_object_tuples_t *otups;
};

bool
deltask_add(delete_task *t, uint8_t type, uint64_t id, uint64_t aid,
    const char *name, rvl_error_t *e)
{
	size_t name_len = name != nullptr ? strlen(name) : 0;
	if (name_len > UINT16_MAX)
		return rvl_error_set(e, "name too long", ENAMETOOLONG);
	rvl_object_tup_t *tup =
	    rvl_object_tuples_append_size(&t->otups, &t->otups_alloclen,
	        RVL_OBJECT_TUP_SIZE + name_len, nullptr, nullptr, e);
	if (tup == nullptr)
		return false;
	tup->type = type;
	tup->id = id;
	tup->aid = aid;
	tup->name_len = (uint16_t)name_len;
	if (name_len > 0)
		memcpy(tup->name, name, name_len);
	if (type != RVL_OBJECT_T_OBJECT)
		t->flags |= DELTASK_F_NAMED;
	return true;
}

// One element of "objects": an object text, or {"id", and one of
// "attachment_id", "attachment_name", "resource"}.
bool
deltask_element(delete_task *t, rvl_ns_t *ns, json_object *el, rvl_error_t *e)
{
	uint64_t id;
	if (json_object_is_type(el, json_type_string)) {
		if (!rvl_rest_object_id(ns, json_object_get_string(el), &id, e))
			return false;
		return deltask_add(
		    t, RVL_OBJECT_T_OBJECT, id, UINT64_MAX, nullptr, e);
	}
	if (!json_object_is_type(el, json_type_object))
		return rvl_error_set(e, "invalid object format", EINVAL);
	// Each member is read through the request accessor; its refusal is
	// logged in the words below and answered as an invalid "objects".
	rvl_error_t refusal = {};
	const char *text = nullptr;
	size_t len = 0;
	if (!rvl_request_json_string_len(&text, &len, el, "id", 0, &refusal))
		return rvl_error_set(e,
		    rvl_error_code(&refusal) == ENOENT
		        ? "object tuple id not specified"
		        : "invalid object.id format",
		    EINVAL);
	if (!rvl_rest_object_id(ns, text, &id, e))
		return false;
	text = nullptr;
	if (!rvl_request_json_string_len(&text, &len, el, "attachment_id",
	        RVL_REQUEST_JSON_OPTIONAL, &refusal))
		return rvl_error_set(
		    e, "attachment_id must be a string", EINVAL);
	if (text != nullptr) {
		char *end = nullptr;
		errno = 0;
		unsigned long long aid = isxdigit((unsigned char)text[0])
		    ? strtoull(text, &end, 16)
		    : 0;
		if (end == nullptr || *end != '\0' || errno != 0 ||
		    aid == UINT64_MAX)
			return rvl_error_set(
			    e, "invalid attachment_id format", EINVAL);
		return deltask_add(
		    t, RVL_OBJECT_T_ATTACHMENT, id, aid, nullptr, e);
	}
	if (!rvl_request_json_string_len(&text, &len, el, "attachment_name",
	        RVL_REQUEST_JSON_OPTIONAL, &refusal))
		return rvl_error_set(
		    e, "attachment_name must be a string", EINVAL);
	if (text != nullptr)
		return deltask_add(
		    t, RVL_OBJECT_T_ATTACHMENT, id, UINT64_MAX, text, e);
	if (!rvl_request_json_string_len(&text, &len, el, "resource",
	        RVL_REQUEST_JSON_OPTIONAL, &refusal))
		return rvl_error_set(e, "resource must be a string", EINVAL);
	if (text != nullptr)
		return deltask_add(
		    t, RVL_OBJECT_T_RESOURCE, id, UINT64_MAX, text, e);
	return deltask_add(t, RVL_OBJECT_T_OBJECT, id, UINT64_MAX, nullptr, e);
}

void
delete_error(void *closure, rvl_ns_t *, uint64_t id, const rvl_error_t *error)
{
	auto *t = static_cast<delete_task *>(closure);
	if (id == 0 && rvl_error_code(error) == ENOENT)
		return;
	char head[32];
	pthread_mutex_lock(&t->lock);
	if (id != 0) {
		snprintf(head, sizeof head, "\"%" PRIx64 "\": \"", id);
		t->errbuf += std::string(t->errors ? "," : "") + head +
		    rvl_rest_json_escaped(rvl_error_message(error)) + "\"";
		t->errors = true;
	} else if ((t->flags & DELTASK_F_WIDE_ERROR) == 0) {
		t->flags |= DELTASK_F_WIDE_ERROR;
		t->errbuf += std::string(t->errors ? "," : "") +
		    "\"message\": \"" +
		    rvl_rest_json_escaped(rvl_error_message(error)) +
		    "\",\"code\": \"" + std::to_string(rvl_error_code(error)) +
		    "\"";
		t->errors = true;
	}
	pthread_mutex_unlock(&t->lock);
}

void
delete_task_free(delete_task *t)
{
	pthread_mutex_destroy(&t->lock);
	free(t->otups);
	delete t;
}

// Writes the reply and releases the task; on the handler's unit.
void
delete_finish(delete_task *t, bool handler_running)
{
	rvl_httpd_response_t *r = t->response;
	if ((t->flags & DELTASK_F_REPLIED) == 0) {
		rvl_cbuf_t **body = rvl_httpd_response_body_get(r);
		if (t->errors) {
			rvl_cbuf_printf(
			    body, "{\"error\":{%s}}\n", t->errbuf.c_str());
		} else {
			rvl_cbuf_printf(body, "{\"response\":\"ok\"}\n");
		}
	}
	bool floated = (t->flags & DELTASK_F_FLOATED) != 0;
	delete_task_free(t);
	if (floated) {
		if (handler_running)
			rvl_httpd_response_pin(r);
		else
			rvl_httpd_response_complete(r);
	}
}

void *
delete_finish_task(rvl_pu_task_t *, void *closure)
{
	delete_finish(static_cast<delete_task *>(closure), false);
	return nullptr;
}

// The deletion's completion: runs once, on whichever unit finished it.
// The response belongs to the handler's unit, so it is finished there.
void
delete_done(void *closure)
{
	auto *t = static_cast<delete_task *>(closure);
	rvl_log(RVL_LOG_DEBUG, "[%p] completed delete task\n", closure);
	if (rvl_pu_current() == t->caller && t->in_handler)
		t->done_early = true;
	else if (rvl_pu_current() == t->caller)
		delete_finish(t, false);
	else
		rvl_pu_send(t->caller, delete_finish_task, t, nullptr);
}

// An error reply: the envelope alone, never followed by the success body.
rvl_url_handler_status_t
delete_fail(delete_task *t, json_object *doc, rvl_smr_section_t *smr)
{
	t->flags |= DELTASK_F_REPLIED;
	if (smr != nullptr)
		rvl_smr_end(smr);
	if (doc != nullptr)
		json_object_put(doc);
	delete_finish(t, true);
	return RVL_URL_ERROR;
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_delete(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	if (!rvl_loader_objects_ready()) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	if (rvl_httpd_request_method_get(q) != RVL_HTTP_POST) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(r, 405);
		return RVL_URL_ERROR;
	}
	auto *t = new (std::nothrow) delete_task();
	if (t == nullptr) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	pthread_mutex_init(&t->lock, nullptr);
	t->response = r;
	t->caller = rvl_pu_current();
	rvl_smr_section_t smr;
	rvl_smr_begin(&smr);

	if (rvl_rest_request_body_empty(q)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_EMPTY_BODY);
		return delete_fail(t, nullptr, &smr);
	}
	bool no_memory;
	json_object *doc = rvl_rest_request_json(q, &no_memory);
	if (doc == nullptr || !json_object_is_type(doc, json_type_object)) {
		rvl_httpd_response_error(r,
		    no_memory ? RVL_HTTPD_E_OOM : RVL_HTTPD_E_MALFORMED_REQ);
		return delete_fail(t, doc, &smr);
	}
	json_object *objects = nullptr, *subsets = nullptr;
	const char *project_name = nullptr;
	rvl_error_t refusal = {};
	if (!rvl_request_json_string(&project_name, doc, "project",
	        RVL_REQUEST_JSON_OPTIONAL, &refusal) ||
	    !rvl_request_json_array(&objects, doc, "objects",
	        RVL_REQUEST_JSON_OPTIONAL, &refusal)) {
		rvl_request_json_refuse(r, &refusal);
		return delete_fail(t, doc, &smr);
	}
	bool have_project = project_name != nullptr;
	// Any value of "sync", false included, asks to wait.
	bool sync = json_object_object_get_ex(doc, "sync", nullptr);
	// Subsets of another type are ignored.
	(void)rvl_request_json_array(
	    &subsets, doc, "subsets", RVL_REQUEST_JSON_OPTIONAL, nullptr);

	rvl_cred_t cred;
	if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return delete_fail(t, doc, &smr);
	}
	rvl_user_t *user = rvl_rest_cred_user(&cred);
	if (!have_project) {
		rvl_httpd_response_error_missing_param(r, "project");
		return delete_fail(t, doc, &smr);
	}
	rvl_universe_t *u = rvl_httpd_request_universe(q);
	if (u == nullptr || !rvl_user_access(user, u)) {
		rvl_httpd_response_error_universe(q, r);
		return delete_fail(t, doc, &smr);
	}
	t->project = rvl_project_find(u, project_name);
	if (t->project == nullptr) {
		rvl_httpd_response_error_project(project_name, r);
		return delete_fail(t, doc, &smr);
	}
	// The project's owner, an administrator of its universe or a
	// superuser; or a caller the no-credential rule let in.
	if (!rvl_cred_trusted(&cred) &&
	    !rvl_project_mutate_ok(t->project, user)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
		return delete_fail(t, doc, &smr);
	}
	rvl_log(RVL_LOG_DEBUG, "deltask %p project %p\n", (void *)t,
	    (void *)t->project);

	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_project_ns_open(t->project, nullptr, 0, 0, &e);
	if (objects == nullptr) {
		rvl_log(RVL_LOG_DEBUG, "delete failed: %s\n",
		    "no objects specified");
		rvl_httpd_response_error_invalid_param(r, "objects");
		return delete_fail(t, doc, &smr);
	}
	if (ns == nullptr) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return delete_fail(t, doc, &smr);
	}
	for (size_t i = 0; i < json_object_array_length(objects); i++) {
		if (!deltask_element(
		        t, ns, json_object_array_get_idx(objects, i), &e)) {
			rvl_log(RVL_LOG_DEBUG, "delete failed: %s\n",
			    rvl_error_message(&e));
			rvl_httpd_response_error_invalid_param(r, "objects");
			return delete_fail(t, doc, &smr);
		}
	}
	uint32_t subset_flags = 0;
	if (subsets != nullptr && json_object_array_length(subsets) > 0 &&
	    (t->flags & DELTASK_F_NAMED) != 0) {
		rvl_httpd_response_error_printf(r, RVL_HTTPD_E_MALFORMED_REQ,
		    "Subsets are incompatible with attachments or resources");
		return delete_fail(t, doc, &smr);
	}
	// An array of subsets holds strings only.
	if (subsets != nullptr &&
	    !rvl_request_json_string_array(&subsets, doc, "subsets",
	        RVL_REQUEST_JSON_OPTIONAL, nullptr)) {
		rvl_httpd_response_error_invalid_param(r, "subsets");
		return delete_fail(t, doc, &smr);
	}
	for (size_t i = 0;
	     subsets != nullptr && i < json_object_array_length(subsets); i++) {
		const char *name =
		    json_object_get_string(json_object_array_get_idx(subsets, i));
		rvl_log(RVL_LOG_DEBUG, "Got subset '%s'\n", name);
		if (strcmp(name, "physical") == 0) {
			subset_flags |= RVL_OBJDEL_F_PHYSICAL;
		} else if (strcmp(name, "rvldb") == 0) {
			subset_flags |= RVL_OBJDEL_F_RVLDB;
		} else {
			rvl_httpd_response_error_invalid_param(r, "subsets");
			return delete_fail(t, doc, &smr);
		}
	}
	// Both subsets together are the whole deletion.
	if (subset_flags == (RVL_OBJDEL_F_PHYSICAL | RVL_OBJDEL_F_RVLDB))
		subset_flags = 0;

	rvl_object_deletion_t *d =
	    rvl_object_delete_init(ns, t->otups, subset_flags, &e);
	if (d == nullptr) {
		if (rvl_error_code(&e) == ENOENT) {
			// None of the objects exists: nothing to do.
			rvl_smr_end(&smr);
			json_object_put(doc);
			delete_finish(t, true);
			return RVL_URL_OK;
		}
		rvl_log(RVL_LOG_DEBUG, "delete failed: %s\n",
		    rvl_error_message(&e));
		rvl_httpd_response_error_printf(
		    r, RVL_HTTPD_E_STATUS_UNAVAIL, rvl_error_message(&e));
		return delete_fail(t, doc, &smr);
	}
	if (sync) {
		if (!rvl_httpd_response_float(r)) {
			rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
			// The deletion still runs; it just reports to nobody.
			rvl_object_delete_reason_set(d, "user-request", "%s",
			    user != nullptr ? user->username : "(nouser)");
			rvl_object_delete_execute(d, &e);
			return delete_fail(t, doc, &smr);
		}
		t->flags |= DELTASK_F_FLOATED;
		rvl_object_delete_callback_set(d, t, delete_done, delete_error);
	}
	rvl_object_delete_reason_set(d, "user-request", "%s",
	    user != nullptr ? user->username : "(nouser)");
	uint32_t found = rvl_object_delete_found(d);
	t->in_handler = true;
	bool executed = rvl_object_delete_execute(d, &e);
	t->in_handler = false;
	if (!executed) {
		// The store could not start a prepared deletion: report it
		// rather than stopping the server.
		rvl_httpd_response_error_printf(
		    r, RVL_HTTPD_E_STATUS_UNAVAIL, rvl_error_message(&e));
		return delete_fail(t, doc, &smr);
	}
	rvl_log(RVL_LOG_DEBUG, "deletion %p scheduled with %u objects\n",
	    (void *)d, found);
	rvl_smr_end(&smr);
	json_object_put(doc);
	if (sync && !t->done_early)
		return RVL_URL_DEFERRED;
	delete_finish(t, true);
	return RVL_URL_OK;
}
