#pragma once
// Users and roles: the runtime records of "configuration/users" objects,
// which every credential and permission check consults.
//
// Records change only on the maintenance unit; other units read the cache
// and may hold a record for the length of a request (replaced and deleted
// records are freed after an epoch grace period).

#include <stdint.h>

#include "core/ck_glue.h"
#include "mox/mox.h"
#include "tenancy/password.h"

struct rvl_array;
struct rvl_universe;

typedef struct rvl_uid {
	int64_t id; // -1: no user
} rvl_uid_t;

typedef enum rvl_user_role {
	RVL_USER_ROLE_ADMIN = 0,
	RVL_USER_ROLE_MEMBER = 1,
	RVL_USER_ROLE_GUEST = 2,
	RVL_USER_ROLE_NONE = 3,
} rvl_user_role_t;

typedef enum rvl_auth_method {
	RVL_AUTH_METHOD_PASSWORD = 0,
	RVL_AUTH_METHOD_PAM = 1,
	RVL_AUTH_METHOD_SAML = 2,
	RVL_AUTH_METHOD_NULL = 3,
	RVL_AUTH_METHOD_MAX = 4,
} rvl_auth_method_t;

// How a user logs in: the method and, for the password method, the stored
// hash.
typedef struct rvl_auth_description {
	rvl_auth_method_t method;
	union {
		struct {
			rvl_auth_hash_t hash;
		} by_password;
	} u;
} rvl_auth_description_t;

typedef struct rvl_user {
	rvl_uid_t uid;
	rvl_user_role_t role;
	bool superuser;
	rvl_auth_description_t auth_descr;
	const char *email;    // borrowed from the object
	const char *username; // borrowed from the object
	const char *universe; // borrowed from the universe record, or NULL
	uint32_t universe_id;
	uint32_t project_id;
	char *guid;
	char *intercom_hmac;
	uint32_t auth_failed;
	// Which account this is: given at creation, never given again in the
	// process, kept by the records that replace it. A deleted user's uid
	// goes to the next user created; what is kept for an account outside
	// its record is kept under uid and serial.
	uint64_t serial;
	rvl_ck_entry_t smr_entry;
} rvl_user_t;

void rvl_user_subsystem_init(void);

// Lookups; `universe` NULL matches every universe.
rvl_user_t *rvl_user_get(const char *universe, const char *username);
rvl_user_t *rvl_user_from_email(const char *universe, const char *email);
rvl_user_t *rvl_user_from_uid(int64_t uid);
rvl_user_t *rvl_user_get_superuser(void);
unsigned int rvl_user_superuser_sum(void);
bool rvl_has_superuser(void);
unsigned int rvl_user_count(const struct rvl_universe *universe);
struct rvl_array *rvl_users_get(void);

// A user holds `role` when it is a superuser or its own role is at least
// as high (a lower number is a higher privilege). No user: false.
bool rvl_user_role(const rvl_user_t *user, rvl_user_role_t role);
// Tenant access: no user (already let in by the credential check) and
// superusers pass; otherwise the user's universe must be this one.
bool rvl_user_access(
    const rvl_user_t *user, const struct rvl_universe *universe);

rvl_user_role_t rvl_user_role_get(const rvl_user_t *user);
const char *rvl_user_role_to_string(rvl_user_role_t role);
const char *rvl_user_role_string(const rvl_user_t *user);
rvl_user_role_t rvl_user_role_from_string(
    const rvl_user_t *user, const char *text);
bool rvl_user_method_parse(const char *text, rvl_auth_method_t *method);
const char *rvl_user_method_get(const rvl_user_t *user);
const char *rvl_auth_desc_method_string_get(rvl_auth_method_t method);
void rvl_user_project_set(rvl_user_t *user, uint32_t project_id);
uint32_t rvl_user_project_get(const rvl_user_t *user);
// The project is gone: no user's last project is it any more (its id goes
// to the next project created).
void rvl_user_project_forget(uint32_t project_id);
const char *rvl_user_guid_get(const rvl_user_t *user);
const char *rvl_user_intercom_hmac_get(const rvl_user_t *user);

// Consecutive failed logins.
void rvl_user_auth_failed_inc(rvl_user_t *user);
void rvl_user_auth_failed_reset(rvl_user_t *user);
bool rvl_user_auth_failed_exceeded(const rvl_user_t *user);
// Counts a login attempt as failed before it is checked (a success resets
// the count), so that attempts side by side cannot all pass the check
// first: false when the configured maximum is exceeded.
bool rvl_user_auth_failed_admit(rvl_user_t *user);
// An admitted attempt that ended on the server's failure (not the user's):
// its count goes again.
void rvl_user_auth_failed_forgive(rvl_user_t *user);
// The configured maximum (0: no limit); the security settings set it.
extern uint32_t rvl_user_max_auth_tries;

bool rvl_user_event(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error);

// Replaces a user's stored hash by a new one of the same password (after a
// successful login against an older hash form). Maintenance unit only.
bool rvl_user_password_upgrade(
    int64_t uid, const char *password, mox_error_t *error);
// Forgets every record at once, as a fresh process starts (tests that build
// one graph after another).
void rvl_user_cache_clear(void);

// Password-reset tokens: 64 lowercase hex characters, valid for `expiry`
// seconds (a timer on the calling unit removes them). On success *token
// points at the entry's text, which lives until the entry expires.
bool rvl_user_reset_token(
    const rvl_user_t *user, unsigned int expiry, const char **token);
// Without a user slot: whether the token is live (it stays usable). With
// one: the token's user (NULL when it no longer exists), and the token can
// never match again. Compared in constant time.
bool rvl_user_reset_token_verify(const char *token, rvl_user_t **user);
// Every pending reset token of the user stops matching (her account is
// gone).
void rvl_user_reset_forget(int64_t uid);
