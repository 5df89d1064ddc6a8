// api/reset: mails a password-reset link to a user of the stored-password
// method. The token in the link stands in for a login once, on the
// configuration routes (the page behind the link changes the password
// through api/mox). No credential is asked: only the mailbox owner gets the
// token, and every name gets the same answer at once.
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

// The caller is answered before the mail goes: a failure is the log's.
void
reset_sent(void *, bool success, const rvl_error_t *error)
{
	if (!success)
		rvl_log(RVL_LOG_WARNING, "Password reset mail failed: %s\n",
		    rvl_error_message(error));
}

// One answer for every name, known or not, so that nobody learns from it
// who has an account: whether a mail goes out is the mailbox's to know.
rvl_url_handler_status_t
answered(rvl_httpd_response_t *response)
{
	static const char ok[] = "{\"response\":\"ok\"}\n";
	rvl_cbuf_append(rvl_httpd_response_body_get(response), ok, sizeof ok - 1);
	return RVL_URL_OK;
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
	// Nor whether a universe exists: one that does not is answered as
	// a name no one has.
	rvl_universe_t *universe = rvl_httpd_request_universe(request);
	if (universe == nullptr)
		return answered(response);
	rvl_user_t *user = rvl_user_get(universe->name, name);
	if (user == nullptr)
		user = rvl_user_from_email(universe->name, name);
	if (user == nullptr || !rvl_user_access(user, universe) ||
	    user->auth_descr.method != RVL_AUTH_METHOD_PASSWORD)
		return answered(response);
	const char *token;
	if (!rvl_user_reset_token(user, rvl_url_reset_timeout(), &token)) {
		rvl_log(RVL_LOG_WARNING, "Unable to create a reset token.\n");
		return answered(response);
	}
	char base[512];
	rvl_error_t error = {};
	char *username = rvl_url_encode(user->username);
	if (username == nullptr || !rvl_mail_link_base(base, sizeof base) ||
	    !rvl_smtp_send(user->email, "Your Vexlund password reset request",
	        reset_sent, nullptr, &error,
	        "Your password reset URL is: %s%s?token=%s&universe_id=%" PRIu64
	        "&username=%s\r\n\r\n--Vexlund\r\n",
	        base, rvl_url_reset_path(), token, universe->id, username))
		rvl_log(RVL_LOG_WARNING, "Password reset mail not sent: %s\n",
		    rvl_error_message(&error));
	free(username);
	return answered(response);
}
