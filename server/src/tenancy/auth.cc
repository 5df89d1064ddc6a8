/*
 * Runs login and logout attempts on a separate group of units, so that a slow password check does
 * not hold up the unit that asked for it. rvl_auth_user_login copies its arguments into a context,
 * login_task checks them, and login_join writes the outcome into the caller's rvl_auth_state_t
 * before calling back. Logout takes the PAM handle out of the state and ends it the same way.
 * rvl_auth_subsystem_init must come first, since a dispatch can be made only once the group
 * exists.
 */
#include "tenancy/auth.h"

#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "base/invariant.h"
#include "base/log.h"
#include "core/pu.h"
#include "tenancy/password.h"

namespace {

// Set up by rvl_auth_subsystem_init and only read afterwards. member_privs holds one bit per
// rvl_auth_member_privilege value.
struct {
	uint64_t member_privs;
	rvl_pu_group_t *group;
	rvl_auth_description_t initial; // method NULL
} auth_ctx = {0, nullptr, {RVL_AUTH_METHOD_NULL, {}}};

// Indexed by rvl_auth_result_t, so the order must follow that enum: value 3 is "expired".
const char *const results[] = {
    "success", "badpassword", "autherror", "expired", "noperm"};

// Owns its three strings; state, ad and closure are borrowed and must stay valid until login_join
// has run.
struct login_context {
	rvl_auth_description_t descr;
	rvl_auth_state_t *state;
	rvl_auth_dispatch_t *ad;
	char *username, *password, *universe;
	rvl_auth_login_cb_t *cb;
	void *closure;
	rvl_auth_result_t result;
};

// Carries the handle rather than the state, so the state may be freed or reused while the logout
// is still queued.
struct logout_context {
	rvl_auth_method_t method;
	struct pam_handle *handle;
	rvl_auth_logout_cb_t *cb;
	void *closure;
};

// NULL in gives NULL out, so a caller tells a failed copy from an absent value by looking at the
// source.
char *
copy(const char *s)
{
	return s != nullptr ? strdup(s) : nullptr;
}

void
secret_free(char *s)
{
	if (s != nullptr) {
		rvl_auth_wipe(s, strlen(s));
		free(s);
	}
}

// Also serves a half-filled context, because calloc left the rest NULL. The description is wiped
// as it can hold a password hash.
void
login_context_free(login_context *c)
{
	free(c->username);
	free(c->universe);
	secret_free(c->password);
	rvl_auth_wipe(&c->descr, sizeof c->descr);
	free(c);
}

void *
login_task(rvl_pu_task_t *, void *closure)
{
	auto *c = static_cast<login_context *>(closure);
	c->result = rvl_auth_method_login(
	    c->state, &c->descr, c->username, c->password);
	// Wiped as soon as the check returns, not when the join gets its turn; the NULL keeps
	// login_context_free from freeing it twice.
	secret_free(c->password);
	c->password = nullptr;
	return c;
}

void
login_join(void *closure)
{
	auto *c = static_cast<login_context *>(closure);
	rvl_auth_state_t *s = c->state;

	// rvl_auth_user_logout needs the method to know whether PAM is involved, and ad to know where
	// to schedule.
	s->method = c->descr.method;
	s->ad = c->ad;
	free(s->username);
	free(s->universe);
	// Handed over, not copied: a copy that found no memory would leave
	// the attempt without its user, a refusal of the server's making.
	s->username = c->username;
	s->universe = c->universe;
	c->username = nullptr;
	c->universe = nullptr;
	// Set before the callback, which may read the state or log out at once.
	s->logged_in = c->result == RVL_AUTH_RESULT_SUCCESS;
	if (c->cb != nullptr)
		c->cb(s, c->result, c->closure);
	login_context_free(c);
}

void *
logout_task(rvl_pu_task_t *, void *closure)
{
	auto *c = static_cast<logout_context *>(closure);
	if (c->method == RVL_AUTH_METHOD_PAM && c->handle != nullptr)
		rvl_auth_pam_logout(c->handle);
	return c;
}

void
logout_join(void *closure)
{
	auto *c = static_cast<logout_context *>(closure);
	if (c->cb != nullptr)
		c->cb(c->closure);
	free(c);
}

} // namespace

// The unsigned cast sends negative values past the end: -1 becomes 4294967295, which is not below
// 5, and yields "invalid".
const char *
rvl_auth_result_desc_get(rvl_auth_result_t result)
{
	return (unsigned)result < RVL_AUTH_RESULT_MAX ? results[result]
	                                              : "invalid";
}

void
rvl_auth_subsystem_init(struct json_object *json)
{
	struct json_object *block = nullptr, *v;
	// Kept when the configured value is not an integer from 1 to 1024: 2000 is ignored and the
	// group gets 8.
	unsigned int concurrency = 8;

	if (json != nullptr &&
	    json_object_object_get_ex(json, "auth", &block)) {
		if (json_object_object_get_ex(block, "concurrency", &v) &&
		    json_object_is_type(v, json_type_int) &&
		    json_object_get_int64(v) > 0 &&
		    json_object_get_int64(v) <= 1024)
			concurrency = (unsigned int)json_object_get_int64(v);
		if (json_object_object_get_ex(block, "pam_service", &v)) {
			if (!json_object_is_type(v, json_type_string) ||
			    json_object_get_string_len(v) == 0) {
				rvl_log(RVL_LOG_ERROR,
				    "auth.pam_service must be a service "
				    "name\n");
				rvl_exit_failure();
			}
			rvl_auth_pam_service =
			    strdup(json_object_get_string(v));
		}
		if (json_object_object_get_ex(block, "member_privileges", &v) &&
		    json_object_is_type(v, json_type_array)) {
			for (size_t i = 0; i < json_object_array_length(v);
			     i++) {
				struct json_object *e =
				    json_object_array_get_idx(v, i);
				if (e == nullptr)
					break;
				// "reload" sets bit 0, making member_privs 1; other strings are skipped without a
				// message.
				if (json_object_is_type(e, json_type_string) &&
				    strcmp(json_object_get_string(e),
				        "reload") == 0)
					auth_ctx.member_privs |= 1ull
					    << RVL_AUTH_MEMBER_P_RELOAD;
			}
		}
	}
	rvl_log(RVL_LOG_DEBUG,
	    "Authentication initialized: member_privs=%lu concurrency=%u\n",
	    (unsigned long)auth_ctx.member_privs, concurrency);
	auth_ctx.group = rvl_pu_group_spawn(nullptr, nullptr, concurrency,
	    RVL_PU_WORKLOAD_NETWORK, RVL_PU_F_EPOLL, "authentication");
	if (auth_ctx.group == nullptr) {
		rvl_log(
		    RVL_LOG_EMERG, "Failed to create authentication group.\n");
		rvl_exit_failure();
	}
}

bool
rvl_auth_dispatch_init(rvl_auth_dispatch_t *dispatch)
{
	if (auth_ctx.group == nullptr)
		return false;
	dispatch->dp =
	    rvl_pu_dispatch_create(auth_ctx.group, RVL_PU_SCHED_FIFO, nullptr);
	return dispatch->dp != nullptr;
}

// The project is ignored: privileges hold for the whole server. With member_privs 1,
// RVL_AUTH_MEMBER_P_RELOAD gives (1 >> 0) & 1, so true.
bool
rvl_auth_member_ok(const void *, enum rvl_auth_member_privilege privilege)
{
	return (auth_ctx.member_privs >> privilege) & 1u;
}

const rvl_auth_description_t *
rvl_initial_superuser_auth_desc_get(void)
{
	return &auth_ctx.initial;
}

// Needed before the first login, since login_join frees whatever username and universe the state
// holds.
void
rvl_auth_state_init(rvl_auth_state_t *state)
{
	memset(state, 0, sizeof *state);
}

const char *
rvl_auth_state_username_get(const rvl_auth_state_t *state)
{
	return state->username;
}

const char *
rvl_auth_state_universe_get(const rvl_auth_state_t *state)
{
	return state->universe;
}

void
rvl_auth_state_deinit(rvl_auth_state_t *state)
{
	if (state->logged_in && !rvl_auth_user_logout(state, nullptr, nullptr))
		rvl_log(RVL_LOG_ERROR,
		    "Failed to schedule logout for user %s.\n",
		    state->username != nullptr ? state->username : "");
	state->logged_in = false;
	free(state->username);
	free(state->universe);
	state->username = nullptr;
	state->universe = nullptr;
}

// Only the PAM method uses state. An unknown method is reported as an error, not as a wrong
// password.
rvl_auth_result_t
rvl_auth_method_login(rvl_auth_state_t *state, const rvl_auth_description_t *d,
    const char *username, const char *password)
{
	switch (d->method) {
	case RVL_AUTH_METHOD_PASSWORD:
		if (username == nullptr || password == nullptr) {
			rvl_log(RVL_LOG_ERROR,
			    "Attempt to login with NULL username or "
			    "password\n");
			return RVL_AUTH_RESULT_BAD_PASSWORD;
		}
		switch (rvl_auth_hash_check(
		    &d->u.by_password.hash, username, password)) {
		case RVL_AUTH_HASH_MATCH:
			return RVL_AUTH_RESULT_SUCCESS;
		case RVL_AUTH_HASH_UNCHECKED:
			// Neither the user's failure nor a success.
			rvl_log(RVL_LOG_ERROR,
			    "The password of %s could not be checked: out of "
			    "memory\n",
			    username);
			return RVL_AUTH_RESULT_ERROR;
		default:
			return RVL_AUTH_RESULT_BAD_PASSWORD;
		}
	case RVL_AUTH_METHOD_PAM:
		return rvl_auth_pam_login(state, d, username, password);
	case RVL_AUTH_METHOD_SAML:
		// These users sign on through the identity provider only.
		return RVL_AUTH_RESULT_BAD_PASSWORD;
	case RVL_AUTH_METHOD_NULL:
		return RVL_AUTH_RESULT_SUCCESS;
	default:
		rvl_log(RVL_LOG_ERROR,
		    "Attempt to login with invalid authentication method: %d\n",
		    (int)d->method);
		return RVL_AUTH_RESULT_ERROR;
	}
}

// False means that nothing was scheduled: the callback will not run and the state is untouched.
bool
rvl_auth_user_login(rvl_auth_dispatch_t *dispatch,
    const rvl_auth_description_t *description, rvl_auth_state_t *state,
    const char *universe, const char *username, const char *password,
    rvl_auth_login_cb_t *cb, void *closure)
{
	auto *c =
	    static_cast<login_context *>(calloc(1, sizeof(login_context)));
	if (c == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to allocate authentication context.\n");
		return false;
	}
	c->descr = *description;
	c->state = state;
	c->ad = dispatch;
	c->universe = copy(universe);
	c->username = copy(username);
	c->password = copy(password);
	c->cb = cb;
	c->closure = closure;
	if ((universe != nullptr && c->universe == nullptr) ||
	    (username != nullptr && c->username == nullptr) ||
	    (password != nullptr && c->password == nullptr) ||
	    !rvl_pu_sched(dispatch->dp, login_task, c, login_join)) {
		login_context_free(c);
		return false;
	}
	return true;
}

// The state is emptied before scheduling, so a refused schedule returns false but still leaves it
// logged out, whereas a failed allocation leaves it logged in. The callback runs in neither case.
bool
rvl_auth_user_logout(
    rvl_auth_state_t *state, rvl_auth_logout_cb_t *cb, void *closure)
{
	if (!state->logged_in) {
		rvl_log(
		    RVL_LOG_ERROR, "Attempt to logout when not logged in.\n");
		return false;
	}
	rvl_assert(state->ad != nullptr);
	auto *c =
	    static_cast<logout_context *>(calloc(1, sizeof(logout_context)));
	if (c == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to allocate authentication logout context.\n");
		return false;
	}
	c->method = state->method;
	c->handle = state->auth_handle.pam;
	c->cb = cb;
	c->closure = closure;
	rvl_auth_dispatch_t *ad = state->ad;
	state->ad = nullptr;
	free(state->username);
	free(state->universe);
	state->username = nullptr;
	state->universe = nullptr;
	state->logged_in = false;
	state->auth_handle.pam = nullptr;
	if (!rvl_pu_sched(ad->dp, logout_task, c, logout_join)) {
		// Nothing else would end the transaction: end it here.
		if (c->method == RVL_AUTH_METHOD_PAM && c->handle != nullptr)
			rvl_auth_pam_logout(c->handle);
		free(c);
		return false;
	}
	return true;
}
