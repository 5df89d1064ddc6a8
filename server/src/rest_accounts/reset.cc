// api/reset: mails a password-reset link to a user of the stored-password
// method. The token in the link stands in for a login once, on the
// configuration routes (the page behind the link changes the password
// through api/mox). No credential is asked: only the mailbox owner gets the
// token.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "mail/smtp.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "base/escape.h"
#include "http/rest.h"
#include "console/url.h"
#include "base/log.h"
#include "rest_accounts/mail_link.h"

namespace {

void
reset_done(void *closure, bool success, const rvl_error_t *error)
{
	auto *response = static_cast<rvl_httpd_response_t *>(closure);

	if (success) {
		static const char ok[] = "{\"response\":\"ok\"}\n";
		rvl_cbuf_append(
		    rvl_httpd_response_body_get(response), ok, sizeof ok - 1);
	} else {
		rvl_httpd_response_error_printf(response,
		    RVL_HTTPD_E_INTERNAL_ERROR, rvl_error_message(error));
	}
	rvl_httpd_response_complete(response);
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_reset(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	const char *name = rvl_httpd_request_qs_get(request, "username");
	if (name == nullptr || *name == '\0') {
		rvl_httpd_response_error_missing_param(response, "username");
		return RVL_URL_OK;
	}
	rvl_universe_t *universe = rvl_httpd_request_universe(request);
	if (universe == nullptr) {
		rvl_httpd_response_error_universe(request, response);
		return RVL_URL_OK;
	}
	rvl_user_t *user = rvl_user_get(universe->name, name);
	if (user == nullptr)
		user = rvl_user_from_email(universe->name, name);
	if (user == nullptr) {
		char *escaped = nullptr;
		rvl_string_json_escape(&escaped, name);
		rvl_httpd_response_error_fmt(response, RVL_HTTPD_E_NO_SUCH_USER,
		    "no such user '%s'", escaped != nullptr ? escaped : "");
		free(escaped);
		return RVL_URL_OK;
	}
	if (!rvl_user_access(user, universe)) {
		rvl_httpd_response_error_universe(request, response);
		return RVL_URL_OK;
	}
	if (user->auth_descr.method != RVL_AUTH_METHOD_PASSWORD) {
		rvl_httpd_response_error_printf(response,
		    RVL_HTTPD_E_WRONG_AUTH_METHOD,
		    "incorrect authentication method: password reset not "
		    "possible");
		return RVL_URL_OK;
	}
	const char *token;
	if (!rvl_user_reset_token(user, rvl_url_reset_timeout(), &token)) {
		rvl_httpd_response_error_printf(response,
		    RVL_HTTPD_E_INTERNAL_ERROR, "unable to create reset token");
		return RVL_URL_OK;
	}
	if (!rvl_httpd_response_float(response)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_INTERNAL_ERROR);
		return RVL_URL_OK;
	}
	char base[512];
	rvl_error_t error = {};
	char *username = rvl_url_encode(user->username);
	if (!rvl_mail_link_base(base, sizeof base)) {
		rvl_httpd_response_pin(response);
		free(username);
		rvl_httpd_response_error_printf(response,
		    RVL_HTTPD_E_INTERNAL_ERROR, "could not determine hostname");
		return RVL_URL_ERROR;
	}
	if (username == nullptr ||
	    !rvl_smtp_send(user->email, "Your Vexlund password reset request",
	        reset_done, response, &error,
	        "Your password reset URL is: %s%s?token=%s&universe_id=%" PRIu64
	        "&username=%s\r\n\r\n--Vexlund\r\n",
	        base, rvl_url_reset_path(), token, universe->id, username)) {
		rvl_httpd_response_pin(response);
		free(username);
		if (rvl_error_message(&error)[0] == '\0')
			rvl_error_set(&error, "out of memory", 12);
		rvl_httpd_response_error_errno(response, &error);
		return RVL_URL_ERROR;
	}
	free(username);
	return RVL_URL_DEFERRED;
}
