// api/sampling: what submission sampling has recorded per universe and
// project ("status"), and clearing it ("reset").
#include <errno.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>

#include <qf/json.h>

#include "base/cbuf.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "core/smr.h"
#include "console/url.h"
#include "base/log.h"
#include "objstore/object_writer.h"
#include "rest/rest.h"
#include "http/request_json.h"
#include "objstore/sampling.h"
#include "base/string_array.h"

namespace {

// Answers a POST that either reports or clears sampling state for a selection of universes and
// projects. The handler parses the body, and sampling_run checks the action, credential, selection
// and role in that order before anything is reported or cleared. Both actions share one walk,
// which calls a visitor when a universe opens, for its selected projects and when it closes. The
// context carries the selection, cursors, JSON writer and first error between these steps, so the
// walk must set the cursors and flags before each visit.
#define SAMPLING_IT_OPEN 0x1u
#define SAMPLING_IT_CLOSE 0x2u

// State of one request. It starts zeroed, so a null universe and project mean that nothing has
// been selected. The universe and project pointers are borrowed, while the fingerprint strings are
// owned copies that the handler frees.
struct sampling_handler_ctx {
	rvl_user_t *user;
	rvl_universe_t *universe; // the selection; either may be null
	rvl_project_t *project;
	bool mutating;
	struct rvl_string_array fingerprints;
	rvl_httpd_response_t *rp;
	qf_json_writer *writer;
	rvl_universe_t *u_cursor;
	rvl_project_t *p_cursor;
	// Zero during a project visit; OPEN or CLOSE during the visits around a universe, when
	// p_cursor is null.
	uint32_t it_flags;
	rvl_error_t error;
};

// A visitor reads the cursors and it_flags to learn what it is called for. Returning false ends
// the walk, with the reason left in ctx->error.
typedef bool sampling_visitor_t(sampling_handler_ctx *ctx);

// Null both when no sampling_set operation is registered and when the operation has no set for
// this project; callers treat the two alike.
rvl_sampling_set_t *
project_sampling_set(rvl_project_t *p)
{
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	return ops->sampling_set != nullptr ? ops->sampling_set(p) : nullptr;
}

// One project's element: {"name", "backoffs": the set's status}, or
// {"name", "error"} and false for a project without a set.
bool
sampling_project_status_json(rvl_project_t *p, qf_json_writer *w,
    const struct rvl_string_array *keys, rvl_error_t *error)
{
	rvl_sampling_set_t *set = project_sampling_set(p);
	qf_json_object_begin(w);
	qf_json_object_field(w, "name", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, p->name, QF_JSON_NUL_TERMINATED);
	bool ok;
	if (set == nullptr) {
		rvl_error_set(error, "Project sampling not configured", ENOENT);
		qf_json_object_field(w, "error", QF_JSON_NUL_TERMINATED);
		qf_json_string(
		    w, rvl_error_message(error), QF_JSON_NUL_TERMINATED);
		ok = false;
	} else {
		qf_json_object_field(w, "backoffs", QF_JSON_NUL_TERMINATED);
		ok = rvl_sampling_set_status_json(set, w, keys, error);
	}
	// Reached on both branches, so the object is closed even when the project has no set.
	qf_json_object_end(w);
	return ok;
}

// Visits one universe as OPEN, projects, CLOSE. With two projects that makes four visits, and with
// none it makes two. A selected project takes the place of the universe's list.
bool
sampling_universe_foreach(sampling_handler_ctx *c, sampling_visitor_t *visit)
{
	c->p_cursor = nullptr;
	c->it_flags = SAMPLING_IT_OPEN;
	if (!visit(c))
		return false;
	c->it_flags = 0;
	bool ok = true;
	if (c->project != nullptr) {
		c->p_cursor = c->project;
		ok = visit(c);
	} else if (c->u_cursor->projects != nullptr) {
		rvl_array_reader reader(c->u_cursor->projects);
		// The first failing project ends the loop, so those after it are not visited. Empty slots
		// in the array are skipped.
		for (uint32_t i = 0; ok && i < c->u_cursor->projects->length;
		     i++) {
			c->p_cursor = static_cast<rvl_project_t *>(
			    c->u_cursor->projects->value[i]);
			if (c->p_cursor != nullptr)
				ok = visit(c);
		}
	}
	c->p_cursor = nullptr;
	c->it_flags = SAMPLING_IT_CLOSE;
	// The closing visit is made even after a project failed, because the status visitor has an
	// array and an object open that must be ended. The project's failure still decides the result.
	bool closed = visit(c);
	c->it_flags = 0;
	return ok && closed;
}

// Walks the selected universe, or all of them when none is selected. Callers must have settled the
// caller's rights first, as nothing is checked here. A missing universe array counts as success
// with nothing to visit.
bool
sampling_foreach(sampling_handler_ctx *c, sampling_visitor_t *visit)
{
	if (c->universe != nullptr) {
		c->u_cursor = c->universe;
		return sampling_universe_foreach(c, visit);
	}
	struct rvl_array *all = rvl_universe_array();
	if (all == nullptr)
		return true;
	rvl_array_reader reader(all);
	for (uint32_t i = 0; i < all->length; i++) {
		c->u_cursor = static_cast<rvl_universe_t *>(all->value[i]);
		if (c->u_cursor != nullptr &&
		    !sampling_universe_foreach(c, visit))
			return false;
	}
	return true;
}

// Writes the universe's object in pieces: OPEN begins it and its "projects" array, project visits
// add elements, and CLOSE ends both in reverse order. The enclosing "universes" array belongs to
// sampling_status.
bool
sampling_status_foreach(sampling_handler_ctx *c)
{
	qf_json_writer *w = c->writer;
	if (c->it_flags & SAMPLING_IT_OPEN) {
		qf_json_array_element(w);
		qf_json_object_begin(w);
		qf_json_object_field(w, "name", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, c->u_cursor->name, QF_JSON_NUL_TERMINATED);
		qf_json_object_field(w, "projects", QF_JSON_NUL_TERMINATED);
		qf_json_array_begin(w);
		return true;
	}
	if (c->it_flags & SAMPLING_IT_CLOSE) {
		qf_json_array_end(w);
		qf_json_object_end(w);
		return true;
	}
	qf_json_array_element(w);
	return sampling_project_status_json(
	    c->p_cursor, w, &c->fingerprints, &c->error);
}

bool
sampling_reset_foreach(sampling_handler_ctx *c)
{
	// Opening and closing a universe have nothing to clear, and p_cursor is null then, so this
	// test must come before the set is looked up.
	if (c->it_flags != 0)
		return true;
	rvl_sampling_set_t *set = project_sampling_set(c->p_cursor);
	if (set == nullptr)
		return rvl_error_set(&c->error, "Sampling not configured", 6);
	return rvl_sampling_set_reset(set, &c->fingerprints, &c->error);
}

// Streams the report straight into the response body. The outer object is closed after a failed
// walk as well, so the writer's nesting stays balanced.
rvl_url_handler_status_t
sampling_status(sampling_handler_ctx *c)
{
	rvl_cbuf_t **body = rvl_httpd_response_body_get(c->rp);
	c->writer = rvl_cbuf_json_writer(body, 16, 0, false);
	if (c->writer == nullptr) {
		rvl_httpd_response_error(c->rp, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	qf_json_setopt(c->writer, QF_JSON_OPT_UTF8, true);
	bool ok = true;
	qf_json_object_begin(c->writer);
	if (rvl_sampling_configured()) {
		qf_json_object_field(
		    c->writer, "universes", QF_JSON_NUL_TERMINATED);
		qf_json_array_begin(c->writer);
		ok = sampling_foreach(c, sampling_status_foreach);
		qf_json_array_end(c->writer);
	} else {
		// Without sampling configured the reply is {"type": "none"} and no universe is visited,
		// which still counts as success.
		qf_json_object_field(c->writer, "type", QF_JSON_NUL_TERMINATED);
		qf_json_string(c->writer, "none", QF_JSON_NUL_TERMINATED);
	}
	qf_json_object_end(c->writer);
	// The destroy call stands first in the condition so that the writer is finished even when the
	// walk has failed; swapping the two tests would skip it.
	if (qf_json_destroy(c->writer) != QF_ERR_NONE || !ok) {
		rvl_log(RVL_LOG_DEBUG, "sampling status failed: %s\n",
		    rvl_error_message(&c->error));
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}

// Clears project by project without rollback: if the third of five projects fails, the first two
// stay cleared and the last two are untouched.
rvl_url_handler_status_t
sampling_reset(sampling_handler_ctx *c)
{
	if (!sampling_foreach(c, sampling_reset_foreach)) {
		rvl_httpd_response_error_printf(c->rp,
		    RVL_HTTPD_E_STATUS_UNAVAIL, rvl_error_message(&c->error));
		return RVL_URL_ERROR;
	}
	rvl_cbuf_printf(
	    rvl_httpd_response_body_get(c->rp), "{\"result\": \"ok\"}\n");
	return RVL_URL_OK;
}

// Reads "fingerprints" into the context: absent is fine, anything but an
// array of strings is refused.
bool
fingerprints_read(sampling_handler_ctx *c, json_object *doc, rvl_error_t *e)
{
	json_object *a = nullptr;
	if (!rvl_request_json_string_array(
	        &a, doc, "fingerprints", RVL_REQUEST_JSON_OPTIONAL, e))
		return false;
	for (size_t i = 0; a != nullptr && i < json_object_array_length(a);
	     i++) {
		// The text belongs to the JSON document, while the list frees its entries itself, so each
		// entry needs its own copy.
		char *copy = strdup(
		    json_object_get_string(json_object_array_get_idx(a, i)));
		rvl_error_t add = {};
		if (copy == nullptr ||
		    !rvl_string_array_add(&c->fingerprints, copy, &add)) {
			// The list did not take the copy, so it is released here; free accepts the null of a
			// failed strdup. Copies added earlier are left to the handler's cleanup.
			free(copy);
			return rvl_request_json_invalid(
			    "fingerprints", false, e);
		}
	}
	return true;
}

rvl_url_handler_status_t
sampling_run(const rvl_httpd_request_t *q, rvl_httpd_response_t *r,
    json_object *doc, sampling_handler_ctx *c)
{
	const char *name = nullptr, *text = nullptr, *uname = nullptr,
	           *pname = nullptr;
	size_t length = 0;
	rvl_error_t refusal = {};
	if (!rvl_request_json_string(&name, doc, "action", 0, &refusal))
		return rvl_request_json_refuse(r, &refusal);
	// Unknown actions are refused before the credential is examined, so from here on anything that
	// is not "reset" is "status".
	if (strcmp(name, "status") != 0 && strcmp(name, "reset") != 0) {
		rvl_httpd_response_error_invalid_param(r, "action");
		return RVL_URL_ERROR;
	}
	c->mutating = strcmp(name, "reset") == 0;
	if (!rvl_request_json_string_len(
	        &text, &length, doc, "token", 0, &refusal))
		return rvl_request_json_refuse(r, &refusal);
	rvl_cred_t cred;
	// An empty "token" presents no credential (a trusted caller's).
	if (!rvl_httpd_token_authenticate(
	        &cred, q, *text != '\0' ? text : nullptr, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	// Null for a credential without a session; the role test further down depends on that.
	c->user = rvl_rest_cred_user(&cred);
	if (!fingerprints_read(c, doc, &refusal) ||
	    !rvl_request_json_string_len(&uname, &length, doc, "universe",
	        RVL_REQUEST_JSON_OPTIONAL, &refusal) ||
	    !rvl_request_json_string_len(&pname, &length, doc, "project",
	        RVL_REQUEST_JSON_OPTIONAL, &refusal))
		return rvl_request_json_refuse(r, &refusal);
	c->universe = rvl_httpd_request_universe_str(q, uname);
	// Another tenant's universe is answered as one that does not exist,
	// and a universe named that does not exist as such: neither stands
	// for every universe nor for none named.
	if (!rvl_cred_universe_visible(&cred, c->universe))
		c->universe = nullptr;
	// When the body names no universe, the name comes from the query string, so that a failed
	// lookup there is refused too instead of widening the request to all universes.
	if (uname == nullptr)
		uname = rvl_httpd_request_qs_get(q, "universe");
	if (c->universe == nullptr && uname != nullptr) {
		rvl_httpd_response_error_fmt(r, RVL_HTTPD_E_NO_SUCH_UNIVERSE,
		    "no such universe '%s'", uname);
		return RVL_URL_ERROR;
	}
	if (pname != nullptr) {
		// A project is looked up within its universe, so a project name alone cannot be resolved.
		if (c->universe == nullptr) {
			rvl_httpd_response_error_missing_param(r, "universe");
			return RVL_URL_ERROR;
		}
		c->project = rvl_project_find(c->universe, pname);
		if (c->project == nullptr) {
			rvl_httpd_response_error_project(pname, r);
			return RVL_URL_ERROR;
		}
	}
	// The role test wants a user: a request without one (a trusted
	// address, an API token) is refused.
	if (c->user == nullptr || !c->user->superuser) {
		// A request for all universes leaves c->universe null and so fails here, which reserves it
		// for superusers. Within one universe, "status" takes the member role and "reset" the
		// admin role.
		bool allowed = c->universe != nullptr &&
		    rvl_user_access(c->user, c->universe) &&
		    rvl_user_role(c->user,
		        c->mutating ? RVL_USER_ROLE_ADMIN
		                    : RVL_USER_ROLE_MEMBER);
		if (!allowed) {
			rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
			return RVL_URL_ERROR;
		}
	}
	return c->mutating ? sampling_reset(c) : sampling_status(c);
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_sampling(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	// A wrong method answers 400 here, not 405.
	if (!rvl_rest_json_route(q, r, RVL_HTTP_POST, true))
		return RVL_URL_ERROR;
	json_object *doc = rvl_rest_request_object(q, r);
	if (doc == nullptr)
		return RVL_URL_ERROR;
	// Zeroing gives the null selection, cursors and empty error that sampling_run and the walk
	// start from.
	sampling_handler_ctx c = {};
	c.rp = r;
	rvl_string_array_init(&c.fingerprints);
	rvl_smr_section_t smr;
	// The section covers the lookups as well as the walk that uses the universe and project
	// pointers they return. Since sampling_run is a separate function, its many early returns all
	// still reach rvl_smr_end.
	rvl_smr_begin(&smr);
	rvl_url_handler_status_t status = sampling_run(q, r, doc, &c);
	rvl_smr_end(&smr);
	// Frees the copied strings first, then the array that held them.
	rvl_string_array_clear(
	    &c.fingerprints, rvl_string_array_item_free, nullptr);
	rvl_string_array_deinit(&c.fingerprints);
	json_object_put(doc);
	return status;
}
