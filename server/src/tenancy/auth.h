#pragma once
// Authentication methods and the asynchronous login protocol.
//
// Checking a password is slow (a deliberately slow hash, or a round trip
// through the system's PAM stack), so a connection or console session hands
// each attempt to the "authentication" units and is called back on its own
// unit with the result. The password lives only in the attempt's context and
// is wiped before the context is freed.

#include <stdint.h>

#include "tenancy/user.h"

struct json_object;
struct rvl_pu_dispatch;
struct pam_handle;

typedef enum rvl_auth_result {
	RVL_AUTH_RESULT_SUCCESS = 0,
	RVL_AUTH_RESULT_BAD_PASSWORD = 1,
	RVL_AUTH_RESULT_ERROR = 2,
	RVL_AUTH_RESULT_EXPIRED = 3,
	RVL_AUTH_RESULT_NOPERM = 4,
	RVL_AUTH_RESULT_MAX = 5,
} rvl_auth_result_t;

// "success", "badpassword", "autherror", "expired", "noperm"; "invalid".
const char *rvl_auth_result_desc_get(rvl_auth_result_t result);

typedef struct rvl_auth_dispatch {
	struct rvl_pu_dispatch *dp;
} rvl_auth_dispatch_t;

// Embedded in each HTTP connection and console session.
typedef struct rvl_auth_state {
	rvl_auth_dispatch_t *ad; // of the last attempt
	char *username;
	char *universe;
	bool logged_in;
	rvl_auth_method_t method;
	union {
		struct pam_handle *pam; // open PAM transaction until logout
	} auth_handle;
} rvl_auth_state_t;

typedef void rvl_auth_login_cb_t(
    rvl_auth_state_t *state, rvl_auth_result_t result, void *closure);
typedef void rvl_auth_logout_cb_t(void *closure);

enum rvl_auth_member_privilege {
	RVL_AUTH_MEMBER_P_RELOAD = 0,
};

// Start-up: the "auth" block ("concurrency", default 8;
// "member_privileges") and the "authentication" group. Exits with status 1
// when the group cannot be made.
void rvl_auth_subsystem_init(struct json_object *json);
bool rvl_auth_dispatch_init(rvl_auth_dispatch_t *dispatch);
bool rvl_auth_member_ok(
    const void *project, enum rvl_auth_member_privilege privilege);

// The description used while no superuser exists (method NULL: any name
// and password succeed).
const rvl_auth_description_t *rvl_initial_superuser_auth_desc_get(void);

void rvl_auth_state_init(rvl_auth_state_t *state);
void rvl_auth_state_deinit(rvl_auth_state_t *state);
const char *rvl_auth_state_username_get(const rvl_auth_state_t *state);
const char *rvl_auth_state_universe_get(const rvl_auth_state_t *state);

// Schedules an attempt; the callback later runs on the calling unit.
bool rvl_auth_user_login(rvl_auth_dispatch_t *dispatch,
    const rvl_auth_description_t *description, rvl_auth_state_t *state,
    const char *universe, const char *username, const char *password,
    rvl_auth_login_cb_t *cb, void *closure);
bool rvl_auth_user_logout(
    rvl_auth_state_t *state, rvl_auth_logout_cb_t *cb, void *closure);

// The methods themselves, run on an authentication unit (synchronous; the
// tests call them directly).
rvl_auth_result_t rvl_auth_method_login(rvl_auth_state_t *state,
    const rvl_auth_description_t *description, const char *username,
    const char *password);
rvl_auth_result_t rvl_auth_pam_login(rvl_auth_state_t *state,
    const rvl_auth_description_t *description, const char *username,
    const char *password);
void rvl_auth_pam_logout(struct pam_handle *handle);

// The PAM service name: "auth" "pam_service" of the configuration, NULL
// (no PAM logins, no PAM users) when the operator named none. A service
// without a stack of its own falls back to the host's "other" stack, which
// checks the host's passwords: that is the operator's choice to make.
extern const char *rvl_auth_pam_service;
