/*
 * A PAM module for tests, loaded by pam_wrapper from a test service file:
 * it accepts one user with one password and answers each step with the code
 * its arguments name, so that every outcome of a login can be provoked
 * without touching a system account.
 *
 *   auth    required /path/pam_outcome.so user=alice password=s3cret!
 *   account required /path/pam_outcome.so acct=13
 */
#include <stdlib.h>
#include <string.h>

#include <security/pam_ext.h>
#include <security/pam_modules.h>

static const char *
arg(int argc, const char **argv, const char *key)
{
	size_t n = strlen(key);
	for (int i = 0; i < argc; i++) {
		if (strncmp(argv[i], key, n) == 0 && argv[i][n] == '=')
			return argv[i] + n + 1;
	}
	return NULL;
}

static int
code(int argc, const char **argv, const char *key)
{
	const char *v = arg(argc, argv, key);
	return v != NULL ? atoi(v) : PAM_SUCCESS;
}

PAM_EXTERN int
pam_sm_authenticate(pam_handle_t *h, int flags, int argc, const char **argv)
{
	const char *user = NULL, *token = NULL;
	const char *want_user = arg(argc, argv, "user");
	const char *want_password = arg(argc, argv, "password");

	(void)flags;
	if (arg(argc, argv, "auth") != NULL)
		return code(argc, argv, "auth");
	if (pam_get_user(h, &user, NULL) != PAM_SUCCESS || user == NULL)
		return PAM_SERVICE_ERR;
	if (want_user != NULL && strcmp(user, want_user) != 0)
		return PAM_USER_UNKNOWN;
	if (pam_get_authtok(h, PAM_AUTHTOK, &token, NULL) != PAM_SUCCESS ||
	    token == NULL)
		return PAM_AUTH_ERR;
	if (want_password != NULL && strcmp(token, want_password) != 0)
		return PAM_AUTH_ERR;
	return PAM_SUCCESS;
}

PAM_EXTERN int
pam_sm_setcred(pam_handle_t *h, int flags, int argc, const char **argv)
{
	(void)h;
	(void)flags;
	return code(argc, argv, "cred");
}

PAM_EXTERN int
pam_sm_acct_mgmt(pam_handle_t *h, int flags, int argc, const char **argv)
{
	(void)h;
	(void)flags;
	return code(argc, argv, "acct");
}

PAM_EXTERN int
pam_sm_open_session(pam_handle_t *h, int flags, int argc, const char **argv)
{
	(void)h;
	(void)flags;
	return code(argc, argv, "session");
}

PAM_EXTERN int
pam_sm_close_session(pam_handle_t *h, int flags, int argc, const char **argv)
{
	(void)h;
	(void)flags;
	(void)argc;
	(void)argv;
	return PAM_SUCCESS;
}
