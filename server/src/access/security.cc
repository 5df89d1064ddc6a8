/*
 * Reads the "security" block into one static record, from which the other functions work, and
 * serves the request that clears a user's failed logins. Initialisation resolves the configured
 * user and group to numbers, so it must run before the owner query or the privilege drop; until
 * then both act as if no user were configured. The login limit is also copied to a global of the
 * user code. The request handler doesn't use the record: it checks the caller, then the JSON body,
 * then that the target user is within the caller's reach.
 */
#include "access/security.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include "base/json_access.h"

#include "base/cbuf.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "tenancy/session.h"
#include "http/credentials.h"
#include "http/request_json.h"
#include "base/log.h"

namespace {

// The two target IDs count only while should_drop is set; zero in them is otherwise just the
// cleared state, not a request for root.
struct {
	bool should_drop;
	uid_t target_uid;
	gid_t target_gid;
	uint32_t max_auth_tries;
} security_cfg;

// An account or group by number (>= 0) or name, through the reentrant
// lookups (repeated while interrupted); false for anything else.
template <typename Entry, typename Id>
bool
id_lookup(struct json_object *v, Id *out,
    int (*by_id)(Id, Entry *, char *, size_t, Entry **),
    int (*by_name)(const char *, Entry *, char *, size_t, Entry **),
    Id Entry::*field)
{
	Entry entry, *r = nullptr;
	// Backs the strings that entry points to, so only the numeric field may leave this function.
	char buf[4096];
	int rc;

	// The JSON type picks the lookup: 33 is searched as an ID, "33" as a name. A number must also
	// belong to an existing entry.
	if (json_object_is_type(v, json_type_int)) {
		int64_t n = json_object_get_int64(v);
		if (n < 0)
			return false;
		do {
			rc = by_id((Id)n, &entry, buf, sizeof buf, &r);
		} while (rc == EINTR);
	} else if (json_object_is_type(v, json_type_string)) {
		do {
			rc = by_name(json_object_get_string(v), &entry, buf,
			    sizeof buf, &r);
		} while (rc == EINTR);
	} else {
		return false;
	}
	// The lookups leave r null both when nothing matches and when they fail, so the caller can't
	// tell the two apart.
	if (r == nullptr)
		return false;
	*out = r->*field;
	return true;
}

bool
user_lookup(struct json_object *v, uid_t *out)
{
	return id_lookup<struct passwd, uid_t>(
	    v, out, getpwuid_r, getpwnam_r, &passwd::pw_uid);
}

bool
group_lookup(struct json_object *v, gid_t *out)
{
	return id_lookup<struct group, gid_t>(
	    v, out, getgrgid_r, getgrnam_r, &group::gr_gid);
}

void
ok_body(rvl_httpd_response_t *r)
{
	static const char body[] = "{\"status\":\"ok\"}";
	// The size leaves out the terminating NUL: 15 of the array's 16 bytes are sent.
	rvl_cbuf_append(rvl_httpd_response_body_get(r), body, sizeof body - 1);
}

} // namespace

void
rvl_security_subsystem_init(struct json_object *json)
{
	struct json_object *block, *v;

	security_cfg = {};
	if (json == nullptr ||
	    !json_object_object_get_ex(json, "security", &block))
		return;
	// A missing, zero or negative value leaves the limit at 0; with -3, for example, the global
	// below is set to 0.
	if (json_object_object_get_ex(block, "max_auth_tries", &v) &&
	    json_object_get_int64(v) > 0)
		security_cfg.max_auth_tries =
		    (uint32_t)json_object_get_int64(v);
	rvl_user_max_auth_tries = security_cfg.max_auth_tries;
	rvl_log(RVL_LOG_INFO, "Maximum authentication attempts: %u\n",
	    security_cfg.max_auth_tries);
	// The user decides whether there is a drop at all: a "gid" without a "uid" is neither checked
	// nor used.
	if (!json_object_object_get_ex(block, "uid", &v))
		return;
	security_cfg.should_drop = true;
	if (!user_lookup(v, &security_cfg.target_uid)) {
		rvl_log(RVL_LOG_EMERG, "Invalid user ID.\n");
		rvl_exit_failure();
	}
	if (!json_object_object_get_ex(block, "gid", &v)) {
		rvl_log(RVL_LOG_EMERG,
		    "No group ID specified in security config.\n");
		rvl_exit_failure();
	}
	if (!group_lookup(v, &security_cfg.target_gid)) {
		rvl_log(RVL_LOG_EMERG, "Invalid group ID.\n");
		rvl_exit_failure();
	}
}

bool
rvl_security_owner(uid_t *uid, gid_t *gid)
{
	// On false the two outputs are left unwritten.
	if (!security_cfg.should_drop)
		return false;
	*uid = security_cfg.target_uid;
	*gid = security_cfg.target_gid;
	return true;
}

bool
rvl_security_privilege_drop(void)
{
	// Nothing to drop counts as success, so false means a failed step.
	if (!security_cfg.should_drop)
		return true;
	// Replaces the inherited supplementary groups, which setgid and setuid would leave in place.
	// Groups come before the user, because a process that has given up root may no longer change
	// them.
	if (setgroups(1, &security_cfg.target_gid) != 0) {
		rvl_log(RVL_LOG_ALERT, "Failed to drop group privileges: %s.\n",
		    rvl_strerror(errno));
		return false;
	}
	if (security_cfg.target_gid != getegid() &&
	    setgid(security_cfg.target_gid) != 0) {
		rvl_log(RVL_LOG_ALERT,
		    "Failed to drop privileges to group ID %u: %s.\n",
		    (unsigned)security_cfg.target_gid, rvl_strerror(errno));
		return false;
	}
	if (security_cfg.target_uid != geteuid() &&
	    setuid(security_cfg.target_uid) != 0) {
		rvl_log(RVL_LOG_ALERT,
		    "Failed to drop privileges to user ID %u: %s.\n",
		    (unsigned)security_cfg.target_uid, rvl_strerror(errno));
		return false;
	}
	rvl_log(RVL_LOG_INFO, "Dropped privileges to user %u and group %u.\n",
	    (unsigned)geteuid(), (unsigned)getegid());
	return true;
}

uint32_t
rvl_security_get_max_auth_tries(void)
{
	return security_cfg.max_auth_tries;
}

// Each refusal writes its error into the response and still returns RVL_URL_OK.
rvl_url_handler_status_t
rvl_url_handler_security(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;
	const char *body;
	size_t length;

	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(q) != RVL_HTTP_POST) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(r, 405);
		return RVL_URL_OK;
	}
	rvl_httpd_request_body_get(q, &body, &length);
	rvl_universe_t *u = rvl_httpd_request_universe(q);
	if (body == nullptr || length == 0) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_OK;
	}
	// The credential before the universe, which must be one the caller
	// may see: nobody learns whether another tenant's exists.
	if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_OK;
	}
	if (!rvl_cred_universe_visible(&cred, u)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_OK;
	}
	// Stays null for a credential without a session; the tenant check below then passes only a
	// trusted one.
	rvl_user_t *caller = cred.session != nullptr
	    ? rvl_session_user_get(cred.session)
	    : nullptr;
	// Tested before the body is parsed, so a caller without the role gets the same answer whatever
	// was sent.
	if (!rvl_cred_role_ok(&cred, RVL_USER_ROLE_ADMIN)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_OK;
	}
	bool no_memory;
	struct json_object *doc = rvl_json_parse_text(body, length, &no_memory);
	const char *action = nullptr, *name = nullptr;
	size_t text_length;
	struct json_object *form = nullptr;
	if (doc == nullptr) {
		rvl_httpd_response_error(r,
		    no_memory ? RVL_HTTPD_E_OOM : RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_OK;
	}
	if (!rvl_request_json_string_len(
	        &action, &text_length, doc, "action", 0, nullptr) ||
	    !rvl_request_json_object(&form, doc, "form", 0, nullptr) ||
	    !rvl_request_json_string_len(
	        &name, &text_length, form, "username", 0, nullptr)) {
		// Any fault of the body is a malformed request here.
		json_object_put(doc);
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_OK;
	}
	if (strcmp(action, "reactivate") != 0) {
		json_object_put(doc);
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_OK;
	}
	// The name was read out of doc, so the lookup comes before doc is released.
	rvl_user_t *target = rvl_user_get(u->name, name);
	json_object_put(doc);
	// The caller's own tenant only, a superuser's too; a caller the
	// no-credential rule let in reaches every one.
	if (target == nullptr ||
	    !(rvl_cred_trusted(&cred) ||
	        (caller != nullptr &&
	            target->universe_id == caller->universe_id))) {
		// An unknown name and a user of another tenant get the same answer, which doesn't reveal
		// that the account exists.
		rvl_httpd_response_error(r, RVL_HTTPD_E_NO_SUCH_USER);
		return RVL_URL_OK;
	}
	rvl_user_auth_failed_reset(target);
	ok_body(r);
	return RVL_URL_OK;
}
