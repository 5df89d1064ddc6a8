// api/svclayer: the companion services of the service layer ("list",
// "status"), a new registration with one of them ("reconnect") and a rescan
// of the descriptor directories ("rescan").
#include <errno.h>
#include <string.h>

#include <json-c/json.h>
#include <qf/json.h>

#include "base/cbuf.h"
#include "tenancy/user.h"
#include "tenancy/session.h"
#include "http/credentials.h"
#include "http/httpd.h"
#include "console/url.h"
#include "base/json_access.h"
#include "base/log.h"
#include "http/svclayer/service.h"
#include "http/request_json.h"

namespace {

// Writes {"services":[...]} straight into the response body; detail is only handed on to
// rvl_service_json, which makes the difference between "list" and "status".
void
services_write(rvl_httpd_response_t *response, bool detail)
{
	qf_json_writer *w = rvl_cbuf_json_writer(
	    rvl_httpd_response_body_get(response), 16, 0, false);
	if (w == nullptr) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
		return;
	}
	qf_json_object_begin(w);
	qf_json_object_field(w, "services", QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	// The returned vector of shared pointers lives until the loop ends, so a service dropped from
	// the layer meanwhile stays valid while it is written.
	for (const auto &s : rvl_svclayer_services()) {
		qf_json_array_element(w);
		rvl_service_json(w, s.get(), detail);
	}
	qf_json_array_end(w);
	qf_json_object_end(w);
	qf_json_destroy(w);
}

void
status_ok(rvl_httpd_response_t *response)
{
	rvl_cbuf_printf(
	    rvl_httpd_response_body_get(response), "{\"status\":\"ok\"}");
}

// Ends the request that the "rescan" action deferred; closure is its floated response. The body
// must be written before the response is completed.
void
rescan_join(void *closure)
{
	auto *response = static_cast<rvl_httpd_response_t *>(closure);
	status_ok(response);
	rvl_httpd_response_complete(response);
}

// Owns the parsed request body, so each early return in the handler releases it; json_object_put
// accepts the null doc of a failed parse.
struct body_doc {
	json_object *doc = nullptr;
	~body_doc() { json_object_put(doc); }
	// A text member through the typed reader: NULL (the refusal written)
	// when it is missing or not a string.
	const char *
	string(rvl_httpd_response_t *response, const char *key) const
	{
		const char *text = nullptr;
		size_t length;
		rvl_error_t refusal = {};
		if (!rvl_request_json_string_len(
		        &text, &length, doc, key, 0, &refusal)) {
			rvl_request_json_refuse(response, &refusal);
			return nullptr;
		}
		return text;
	}
};

} // namespace

rvl_url_handler_status_t
rvl_url_handler_svclayer(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(request) != RVL_HTTP_POST) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		// Set after the error reply, so that 405 is the status that stays.
		rvl_httpd_response_status_code_set(
		    response, RVL_HTTPD_S_METHOD_NOT_ALLOWED);
		return RVL_URL_OK;
	}
	const char *body = nullptr;
	size_t length = 0;
	rvl_httpd_request_body_get(request, &body, &length);
	if (body == nullptr || length == 0) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_EMPTY_BODY);
		return RVL_URL_OK;
	}
	body_doc d;
	bool no_memory;
	d.doc = rvl_json_parse_len(body, length, &no_memory);
	if (d.doc == nullptr && no_memory) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
		return RVL_URL_OK;
	}
	// A body such as [1] parses but has no members to read, so it is refused like broken text.
	if (d.doc == nullptr || !json_object_is_type(d.doc, json_type_object)) {
		rvl_httpd_response_error_printf(
		    response, RVL_HTTPD_E_MALFORMED_REQ, "malformed json");
		return RVL_URL_OK;
	}
	const char *action = d.string(response, "action");
	if (action == nullptr)
		return RVL_URL_OK;
	// Answered before the token is read, so this action needs no credential. Other actions, even
	// an unknown one, must first pass the checks below.
	if (strcmp(action, "list") == 0) {
		services_write(response, false);
		return RVL_URL_OK;
	}

	const char *token = d.string(response, "token");
	if (token == nullptr)
		return RVL_URL_OK;
	rvl_cred_t cred = {};
	if (!rvl_httpd_token_authenticate(
	        &cred, request, token, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_OK;
	}
	// A superuser's session, or a caller the no-credential rule let in.
	const rvl_user_t *user = cred.session != nullptr
	    ? rvl_session_user_get(cred.session)
	    : nullptr;
	// For a caller who is not trusted, a missing session leaves user null and is denied just as an
	// ordinary user is.
	if (!rvl_cred_trusted(&cred) && (user == nullptr || !user->superuser)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_OK;
	}

	if (strcmp(action, "status") == 0) {
		services_write(response, true);
	} else if (strcmp(action, "reconnect") == 0) {
		const char *name = d.string(response, "name");
		if (name == nullptr)
			return RVL_URL_OK;
		rvl_service_ptr s = rvl_svclayer_service_get(name);
		if (s == nullptr) {
			rvl_httpd_response_error_invalid_param(
			    response, "name");
			return RVL_URL_OK;
		}
		// The ok that follows says that a new registration was asked for, not that it succeeded.
		rvl_service_restart(s, "http user request");
		status_ok(response);
	} else if (strcmp(action, "rescan") == 0) {
		// Must come before the rescan starts: rescan_join answers later, when this handler may
		// have returned, and needs the response to still be there.
		if (!rvl_httpd_response_float(response)) {
			rvl_httpd_response_error(
			    response, RVL_HTTPD_E_STATUS_UNAVAIL);
			return RVL_URL_OK;
		}
		rvl_error_t error = {};
		if (!rvl_svclayer_rescan(rescan_join, response, &error)) {
			// A refused rescan does not run rescan_join, so the response is pinned again and
			// answered here like any other error.
			rvl_httpd_response_pin(response);
			rvl_httpd_response_error_printf(response,
			    RVL_HTTPD_E_STATUS_UNAVAIL,
			    rvl_error_code(&error) == EINPROGRESS
			        ? "action in progress"
			        : rvl_error_message(&error));
			return RVL_URL_OK;
		}
		// From here on the response belongs to rescan_join and must not be touched.
		return RVL_URL_DEFERRED;
	} else {
		rvl_httpd_response_error_invalid_param(response, "action");
	}
	return RVL_URL_OK;
}
