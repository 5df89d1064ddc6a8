// api/report: mails a configured report at once to the given recipients.
// Only a caller who may see the report's project asks for it, and only to
// valid addresses: the route is no open relay for any project's data.
#include <errno.h>
#include <string.h>

#include <memory>
#include <string>

#include <json-c/json.h>

#include "base/json_access.h"

#include "console/url.h"
#include "http/credentials.h"
#include "http/request_json.h"
#include "integrations/report.h"
#include "mail/smtp.h"
#include "tenancy/project.h"
#include "tenancy/session.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"

namespace {

// This route's own error envelope, with a text code ("invalid_request",
// "invalid_json", "internal_error") that the console reads. The status is
// by whose failure it is: the request's 400 unless given (404 for what it
// names that is not there), the server's as the one mapping says.
rvl_url_handler_status_t
report_error(rvl_httpd_response_t *response, const char *message,
    const char *code, int status = RVL_HTTPD_S_BAD_REQUEST)
{
	rvl_httpd_response_status_code_set(
	    response, (rvl_httpd_response_status_code_t)status);
	json_object *o = json_object_new_object();
	json_object *e = json_object_new_object();
	bool ok = e != nullptr;
	rvl_json_put_text(e, "message", message, &ok);
	rvl_json_put_text(e, "code", code, &ok);
	bool whole = o != nullptr;
	rvl_json_put(o, "error", e, &whole);
	const char *text = ok && whole
	    ? rvl_json_text(
	          o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, nullptr)
	    : nullptr;
	if (text != nullptr)
		rvl_cbuf_printf(
		    rvl_httpd_response_body_get(response), "%s\n", text);
	else
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
	json_object_put(o);
	return RVL_URL_ERROR;
}

// A member of another type than the endpoint reads: 400 in this
// endpoint's envelope, naming the member.
rvl_url_handler_status_t
report_refusal(rvl_httpd_response_t *response, const rvl_error_t *refusal)
{
	return report_error(response, rvl_error_message(refusal),
	    "invalid_request", RVL_HTTPD_S_BAD_REQUEST);
}

// Every recipient (split at "," and " ", empty items skipped) must be an
// address the mail sender accepts; at least one must be given.
bool
recipients_valid(const char *text)
{
	std::string item;
	int n = 0;
	for (const char *c = text;; c++) {
		if (*c == ',' || *c == ' ' || *c == '\0') {
			if (!item.empty()) {
				if (!rvl_smtp_address_valid(item.c_str()))
					return false;
				n++;
			}
			item.clear();
			if (*c == '\0')
				break;
		} else {
			item += *c;
		}
	}
	return n > 0;
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_report(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(request) != RVL_HTTP_POST) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(response, 405);
		return RVL_URL_ERROR;
	}
	rvl_cred_t cred;
	if (!rvl_httpd_authenticate(&cred, request, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	rvl_user_t *user = cred.session != nullptr
	    ? rvl_session_user_get(cred.session)
	    : nullptr;
	const char *body = nullptr;
	size_t length = 0;
	rvl_httpd_request_body_get(request, &body, &length);
	if (body == nullptr || length == 0)
		return report_error(
		    response, "invalid request", "invalid_request");
	rvl_universe_t *universe = rvl_httpd_request_universe(request);
	if (universe == nullptr || !rvl_user_access(user, universe))
		return report_error(
		    response, "universe not found", "invalid_request");
	bool no_memory;
	json_object *doc = rvl_json_parse_text(body, length, &no_memory);
	if (doc == nullptr)
		return no_memory ? report_error(response, "out of memory",
		                       "internal_error",
		                       (int)rvl_httpd_error_status(
		                           RVL_HTTPD_E_OOM))
		                 : report_error(
		                       response, "invalid json", "invalid_json");
	std::unique_ptr<json_object, decltype(&json_object_put)> hold(
	    doc, json_object_put);
	// Each member through the typed reader: a missing one keeps this
	// endpoint's own text, one of another type is refused 400 by name.
	rvl_error_t refusal = {};
	const char *action = nullptr, *to = nullptr;
	json_object *form = nullptr;
	int64_t rid = 0;
	if (!rvl_request_json_string(&action, doc, "action", 0, &refusal))
		return rvl_error_code(&refusal) == ENOENT
		    ? report_error(
		          response, "action is missing", "invalid_request")
		    : report_refusal(response, &refusal);
	if (strcmp(action, "send") != 0)
		return report_error(
		    response, "unknown action", "invalid_request");
	if (!rvl_request_json_object(&form, doc, "form", 0, &refusal))
		return rvl_error_code(&refusal) == ENOENT
		    ? report_error(response, "missing form", "invalid_request")
		    : report_refusal(response, &refusal);
	if (!rvl_request_json_string(&to, form, "rcpt", 0, &refusal))
		return rvl_error_code(&refusal) == ENOENT
		    ? report_error(response, "missing rcpt", "invalid_request")
		    : report_refusal(response, &refusal);
	if (!rvl_request_json_int_range(
	        &rid, form, "id", INT32_MIN, INT32_MAX, 0, &refusal))
		return rvl_error_code(&refusal) == ENOENT
		    ? report_error(
		          response, "missing report id", "invalid_request")
		    : report_refusal(response, &refusal);
	if (!recipients_valid(to))
		return report_error(
		    response, "invalid rcpt", "invalid_request");
	// The report must belong to a project of the request's universe, and
	// a user must be at least a member there.
	bool found = false;
	rvl_project_t *p = rvl_project_from_id(rvl_report_project(rid, &found));
	if (!found || p == nullptr || p->universe != universe)
		return report_error(response, "report not found",
		    "internal_error", RVL_HTTPD_S_NOT_FOUND);
	if (!rvl_cred_role_ok(&cred, RVL_USER_ROLE_MEMBER)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_ERROR;
	}
	rvl_error_t e = {};
	if (!rvl_report_send(rid, to, &e)) {
		// Gone meanwhile is the request's (404); a run that could not
		// start is the server's.
		return report_error(response, rvl_error_message(&e),
		    "internal_error",
		    (int)rvl_httpd_error_reply_status(
		        &e, RVL_HTTPD_E_NO_SUCH_OBJECT));
	}
	rvl_cbuf_printf(
	    rvl_httpd_response_body_get(response), "{\"status\":\"ok\"}");
	return RVL_URL_OK;
}
