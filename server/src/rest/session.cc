// api/session: the caller's login session, the sessions of the caller's
// user or of the caller's tenant, and changes to the caller's session
// resources. Only a login session is a credential here.
#include <inttypes.h>
#include <string.h>

#include <json-c/json.h>

#include <string>

#include "base/cbuf.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "tenancy/session.h"
#include "http/credentials.h"
#include "console/url.h"
#include "rest/rest.h"
#include "base/json_access.h"
#include "http/request_json.h"

namespace {

// Whoever holds a session's token can act as that session, so only the
// caller's own session is shown in full; listed ones show enough of the
// token to tell them apart.
constexpr size_t kListedTokenLength = 8;

// Appends one session as a JSON object, resources included. False means that the buffer refused a
// write, and what was written before stays in it, so callers give up on the whole reply.
bool
session_serialize(rvl_cbuf_t **b, const rvl_session_t *s, bool full_token)
{
	rvl_session_stat_t st;
	rvl_session_stat(&st, s);
	// A NUL at index 8 ends the string there, so the %s below prints the first eight characters.
	if (!full_token)
		st.token[kListedTokenLength] = '\0';
	// The escaped metadata is a temporary string that lives until this call returns, which is what
	// keeps its c_str() valid. The format leaves two objects open, the session and its
	// "resources".
	if (rvl_cbuf_printf(b,
	        "{\"token\":\"%s\",\"uid\":%" PRIu64
	        ",\"creation_timestamp\":%jd,\"actions\":%u,\"metadata\":\"%"
	        "s\","
	        "\"resources\" :{",
	        st.token, (uint64_t)st.uid, (intmax_t)st.create, st.actions,
	        rvl_rest_json_escaped(st.metadata).c_str()) < 0)
		return false;
	rvl_session_resource_iterator_t it;
	const char *name, *value;
	bool first = true;
	rvl_session_resource_iterator_init(&it, s);
	while (rvl_session_resource_iterator_next(&it, &name, &value)) {
		if (rvl_cbuf_printf(b, "%s\"%s\":\"%s\"", first ? "" : ",",
		        rvl_rest_json_escaped(name).c_str(),
		        rvl_rest_json_escaped(value).c_str()) < 0)
			return false;
		first = false;
	}
	// Closes "resources" and then the session, also when there were no resources, giving
	// "resources" :{}}.
	return rvl_cbuf_printf(b, "}}") >= 0;
}

// Which listed sessions a global reader sees: those of users in tenants
// the reader may access; superusers' and user-less sessions only when the
// reader is a superuser.
bool
globally_visible(const rvl_user_t *reader, const rvl_session_t *s)
{
	// The owner decides, not the session: a null owner must be handled before its superuser flag
	// and universe_id are read.
	const rvl_user_t *owner = rvl_session_user_get(s);
	if (owner == nullptr || owner->superuser)
		return reader->superuser;
	return rvl_user_access(
	    reader, rvl_universe_from_id(owner->universe_id));
}

// Replies with the caller's session and, for the wider scopes, an "active" list. No scope, or
// "session", gives the first part alone; "user" adds the sessions with the caller's uid; "global"
// adds those that globally_visible lets through and requires the admin role.
rvl_url_handler_status_t
session_get(const rvl_httpd_request_t *q, rvl_httpd_response_t *r,
    rvl_session_t *caller)
{
	const char *scope = rvl_httpd_request_qs_get(q, "scope");
	bool user_scope = scope != nullptr && strcmp(scope, "user") == 0;
	bool global = scope != nullptr && strcmp(scope, "global") == 0;

	// Scope and role are both settled before the first byte goes into the body, so a refusal is
	// not mixed with half a reply.
	if (scope != nullptr && !user_scope && !global &&
	    strcmp(scope, "session") != 0) {
		rvl_httpd_response_error_printf(r, RVL_HTTPD_E_MALFORMED_REQ,
		    "the scope parameter must be global, user session");
		return RVL_URL_ERROR;
	}
	const rvl_user_t *user = rvl_session_user_get(caller);
	if (global && !rvl_user_role(user, RVL_USER_ROLE_ADMIN)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_ERROR;
	}
	rvl_cbuf_t **b = rvl_httpd_response_body_get(r);
	if (rvl_cbuf_printf(b, "{\"session\":") < 0 ||
	    !session_serialize(b, caller, true))
		return RVL_URL_ERROR;
	if (user_scope || global) {
		if (rvl_cbuf_printf(b, ",\"active\":[") < 0)
			return RVL_URL_ERROR;
		int64_t uid = rvl_session_uid_get(caller);
		bool first = true;
		rvl_session_iterator_t it;
		rvl_session_t *s;
		rvl_session_iterator_init(&it);
		while (rvl_session_iterator_next(&it, &s)) {
			// The two scopes filter differently: "global" asks globally_visible about each
			// session, "user" compares uids. Skipped sessions leave first unchanged, so no stray
			// comma appears.
			if (global ? !globally_visible(user, s)
			           : rvl_session_uid_get(s) != uid)
				continue;
			// The caller's own session can turn up in the list too, and there it keeps its full
			// token, while the others are shortened.
			if ((!first && rvl_cbuf_printf(b, ",") < 0) ||
			    !session_serialize(b, s, s == caller))
				return RVL_URL_ERROR;
			first = false;
		}
		if (rvl_cbuf_printf(b, "]") < 0)
			return RVL_URL_ERROR;
	}
	return rvl_cbuf_printf(b, "}") >= 0 ? RVL_URL_OK : RVL_URL_ERROR;
}

// Each member in order; the first refusal stops, earlier changes stay.
bool
resources_set(
    rvl_httpd_response_t *r, rvl_session_t *s, struct json_object *resources)
{
	// The json-c macro declares name and value itself. Both belong to the resources object, which
	// must stay alive and unmodified during the loop.
	json_object_object_foreach(resources, name, value)
	{
		rvl_error_t error = {};
		if (!rvl_session_resource_set(s, name, value, &error)) {
			rvl_httpd_response_error_printf(r,
			    RVL_HTTPD_E_MALFORMED_REQ,
			    rvl_error_message(&error));
			return false;
		}
	}
	return true;
}

// In order; the first element that is not a string stops (those before
// it stay unset).
bool
resources_unset(
    rvl_httpd_response_t *r, rvl_session_t *s, struct json_object *resources)
{
	for (size_t i = 0; i < json_object_array_length(resources); i++) {
		const char *name;
		size_t length;
		// Elements are checked one at a time, just before use: for ["a", 5, "b"], "a" is unset, 5
		// is refused and "b" is not reached.
		if (!rvl_json_get_string_len(&name, &length,
		        json_object_array_get_idx(resources, i), nullptr,
		        nullptr)) {
			rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
			return false;
		}
		rvl_session_resource_unset(s, name);
	}
	return true;
}

// Applies "set" or "unset" to the caller's own session and replies with its new state. The body
// has the shape {"action": "unset", "form": {"resources": ["a"]}}; for "set", resources is an
// object of names and values instead.
rvl_url_handler_status_t
session_handler_post(const rvl_httpd_request_t *q, rvl_httpd_response_t *r,
    rvl_session_t *caller)
{
	if (rvl_rest_request_body_empty(q)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_EMPTY_BODY);
		return RVL_URL_ERROR;
	}
	bool no_memory;
	struct json_object *doc = rvl_rest_request_json(q, &no_memory);
	// Running out of memory is the server's failure, so it is told apart before a null document is
	// taken for bad JSON.
	if (doc == nullptr && no_memory) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	if (doc == nullptr || !json_object_is_type(doc, json_type_object)) {
		// json_object_put accepts null, so one call serves both the unparsed body and the document
		// of a wrong type.
		json_object_put(doc);
		rvl_httpd_response_error_printf(
		    r, RVL_HTTPD_E_MALFORMED_REQ, "invalid json");
		return RVL_URL_ERROR;
	}
	struct json_object *form = nullptr, *resources = nullptr;
	const char *verb = nullptr;
	rvl_error_t refusal = {};
	bool ok = false;
	if (!rvl_request_json_object(&form, doc, "form", 0, &refusal) ||
	    !rvl_request_json_string(&verb, doc, "action", 0, &refusal)) {
		// Answered below.
	} else if (strcmp(verb, "set") == 0) {
		// The && keeps resources_set from running unless the member was read, so resources is set
		// by then.
		ok = rvl_request_json_object(
		         &resources, form, "resources", 0, &refusal) &&
		    resources_set(r, caller, resources);
	} else if (strcmp(verb, "unset") == 0) {
		ok = rvl_request_json_array(
		         &resources, form, "resources", 0, &refusal) &&
		    resources_unset(r, caller, resources);
	} else {
		rvl_httpd_response_error_invalid_param(r, "action");
	}
	// Failures have two sources. Reading a member fills refusal and is answered here;
	// resources_set, resources_unset and the unknown action have answered already and leave
	// refusal at zero, so this test prevents a second answer.
	if (!ok && rvl_error_code(&refusal) != 0)
		rvl_request_json_refuse(r, &refusal);
	// form, resources and verb point into the document, so it is released after their last use, on
	// success and failure alike.
	json_object_put(doc);
	if (!ok)
		return RVL_URL_ERROR;
	rvl_cbuf_t **b = rvl_httpd_response_body_get(r);
	// Serialized after the changes, so the reply shows the resources as they now stand.
	if (rvl_cbuf_printf(b, "{\"status\":\"ok\",\"form\":") < 0 ||
	    !session_serialize(b, caller, true) || rvl_cbuf_printf(b, "}") < 0)
		return RVL_URL_ERROR;
	return RVL_URL_OK;
}

} // namespace

// Authenticates, then dispatches on the method. Both branches work on cred.session, so a caller
// cannot name another session to read or change.
rvl_url_handler_status_t
rvl_url_handler_session(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;

	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	if (!rvl_httpd_authenticate(
	        &cred, q, RVL_CRED_F_SESSION | RVL_CRED_F_NO_OVERRIDE)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_ERROR;
	}
	// The handlers below use the session without testing it, so a credential without one must stop
	// here.
	if (cred.session == nullptr) {
		rvl_httpd_response_error_printf(
		    r, RVL_HTTPD_E_INTERNAL_ERROR, "failed to find session");
		return RVL_URL_ERROR;
	}
	switch (rvl_httpd_request_method_get(q)) {
	case RVL_HTTP_GET:
		return session_get(q, r, cred.session);
	case RVL_HTTP_POST:
		return session_handler_post(q, r, cred.session);
	default:
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		// Set after the error answer so that 405 replaces the status which that answer brings.
		rvl_httpd_response_status_code_set(r, 405);
		return RVL_URL_ERROR;
	}
}
