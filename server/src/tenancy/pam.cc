// Logins through the system's PAM stack (the service the configuration
// names, none by default), on an authentication unit.
#include <stdlib.h>
#include <string.h>

#include <security/pam_appl.h>

#include "tenancy/auth.h"
#include "tenancy/password.h"
#include "base/log.h"

// Checks a username and password against the host's PAM stack in a fixed order: authentication,
// account check, credentials, session. A conversation callback hands the password to the modules,
// and a step that fails turns its PAM code into an auth result and ends the transaction. On
// success the open handle moves into the login state; logout later takes it to close the session,
// drop the credentials and free it. The service name starts as null, which refuses a login before
// PAM is started.
const char *rvl_auth_pam_service = nullptr;

namespace {

// Answers every prompt that asks for a secret with the password, and every
// other one with nothing.
int
conversation(int n, const struct pam_message **msg, struct pam_response **out,
    void *appdata)
{
	auto *password = static_cast<const char *>(appdata);

	if (n <= 0 || n > PAM_MAX_NUM_MSG)
		return PAM_CONV_ERR;
	// Zeroed entries leave resp null for prompts that get no answer, and PAM_SUCCESS hands the
	// array over. PAM's side frees it and its strings, so both must come from the malloc family.
	auto *r = static_cast<struct pam_response *>(
	    calloc((size_t)n, sizeof(struct pam_response)));
	if (r == nullptr)
		return PAM_BUF_ERR;
	for (int i = 0; i < n; i++) {
		int style = msg[i]->msg_style;
		if (style == PAM_PROMPT_ECHO_OFF ||
		    style == PAM_PROMPT_ECHO_ON) {
			r[i].resp = strdup(password != nullptr ? password : "");
			if (r[i].resp == nullptr) {
				for (int j = 0; j < i; j++) {
					if (r[j].resp != nullptr) {
						rvl_auth_wipe(r[j].resp,
						    strlen(r[j].resp));
						free(r[j].resp);
					}
				}
				free(r);
				return PAM_BUF_ERR;
			}
		}
	}
	*out = r;
	return PAM_SUCCESS;
}

// Logs before pam_end, because pam_strerror takes the handle that pam_end frees. A null format
// skips the log, as for ordinary refusals.
rvl_auth_result_t
fail(pam_handle_t *h, int code, const char *format, rvl_auth_result_t result)
{
	if (format != nullptr)
		rvl_log(RVL_LOG_ERROR, format, pam_strerror(h, code));
	pam_end(h, code);
	return result;
}

} // namespace

rvl_auth_result_t
rvl_auth_pam_login(rvl_auth_state_t *state, const rvl_auth_description_t *,
    const char *username, const char *password)
{
	struct pam_conv conv = {conversation, const_cast<char *>(password)};
	pam_handle_t *h = nullptr;

	// Without a configured service no host account is asked about.
	if (username == nullptr || rvl_auth_pam_service == nullptr)
		return RVL_AUTH_RESULT_BAD_PASSWORD;
	int rc = pam_start(rvl_auth_pam_service, username, &conv, &h);
	if (rc != PAM_SUCCESS) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to initialize PAM transaction: %s.\n",
		    pam_strerror(h, rc));
		if (h != nullptr)
			pam_end(h, rc);
		return RVL_AUTH_RESULT_ERROR;
	}
	rc = pam_set_item(h, PAM_RUSER, username);
	if (rc != PAM_SUCCESS)
		return fail(h, rc, "Failed to set PAM username: %s.\n",
		    RVL_AUTH_RESULT_ERROR);

	rc = pam_authenticate(h, PAM_DISALLOW_NULL_AUTHTOK);
	switch (rc) {
	case PAM_SUCCESS:
		break;
	case PAM_CRED_INSUFFICIENT:
		return fail(h, rc, nullptr, RVL_AUTH_RESULT_NOPERM);
	case PAM_USER_UNKNOWN:
	case PAM_MAXTRIES:
		return fail(h, rc, nullptr, RVL_AUTH_RESULT_BAD_PASSWORD);
	default:
		return fail(h, rc, "PAM authentication request failed: %s.\n",
		    RVL_AUTH_RESULT_ERROR);
	}

	// A correct password is not enough: the account itself may be barred, expired or due for a new
	// password.
	rc = pam_acct_mgmt(h, 0);
	switch (rc) {
	case PAM_SUCCESS:
		break;
	case PAM_PERM_DENIED:
		return fail(h, rc, nullptr, RVL_AUTH_RESULT_NOPERM);
	case PAM_USER_UNKNOWN:
		return fail(h, rc, nullptr, RVL_AUTH_RESULT_BAD_PASSWORD);
	case PAM_NEW_AUTHTOK_REQD:
	case PAM_ACCT_EXPIRED:
		return fail(h, rc, nullptr, RVL_AUTH_RESULT_EXPIRED);
	default:
		return fail(h, rc, "PAM authentication request failed: %s.\n",
		    RVL_AUTH_RESULT_ERROR);
	}

	rc = pam_setcred(h, PAM_ESTABLISH_CRED);
	if (rc == PAM_USER_UNKNOWN)
		return fail(h, rc, nullptr, RVL_AUTH_RESULT_BAD_PASSWORD);
	if (rc == PAM_CRED_EXPIRED) {
		rvl_log(RVL_LOG_NOTICE, "Credentials expired for user %s\n",
		    username);
		return fail(h, rc, nullptr, RVL_AUTH_RESULT_EXPIRED);
	}
	if (rc != PAM_SUCCESS)
		return fail(h, rc, "Failed to establish PAM credentials: %s.\n",
		    RVL_AUTH_RESULT_ERROR);

	rc = pam_open_session(h, 0);
	if (rc != PAM_SUCCESS) {
		// Undoes the credentials established above before the handle goes; rc still holds the
		// session error for the log.
		pam_setcred(h, PAM_DELETE_CRED);
		return fail(h, rc, "Failed to create PAM session: %s.\n",
		    RVL_AUTH_RESULT_ERROR);
	}
	// The conversation's password must not outlive this call.
	struct pam_conv none = {conversation, nullptr};
	// PAM keeps its own copy of the structure, so a local one will do.
	pam_set_item(h, PAM_CONV, &none);
	// From here the login state owns the handle, which must reach rvl_auth_pam_logout to be freed.
	state->auth_handle.pam = h;
	return RVL_AUTH_RESULT_SUCCESS;
}

void
rvl_auth_pam_logout(struct pam_handle *h)
{
	// Undoes login in reverse order. pam_end runs whatever the outcome and receives the status of
	// the last step tried.
	int rc = pam_close_session(h, 0);
	if (rc == PAM_SUCCESS)
		rc = pam_setcred(h, PAM_DELETE_CRED);
	pam_end(h, rc);
}
