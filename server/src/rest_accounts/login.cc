// Logins and logouts over HTTP: api/login (password, PAM, an existing
// session, a companion service), api/logout, api/saml (sessions asked for
// by a trusted single-sign-on front end) and api/is_configured.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include <json-c/json.h>

#include "base/json_access.h"

#include "base/cbuf.h"
#include "base/digest.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"
#include "console/url.h"
#include "http/credentials.h"
#include "http/request_json.h"
#include "http/svclayer.h"
#include "objstore/loader.h"
#include "rest_accounts/throttle.h"
#include "rest_accounts/zeroconf.h"
#include "services/audit.h"
#include "tenancy/auth.h"
#include "tenancy/password.h"
#include "tenancy/session.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"

namespace {

// The first element of a list header: up to a blank, comma or newline.
std::string
first_element(const char *value)
{
	if (value == nullptr)
		return "";
	return std::string(value, strcspn(value, " ,\n"));
}

void
login_log(const rvl_httpd_request_t *q, const rvl_user_t *user,
    const rvl_universe_t *universe, const char *reason, bool success)
{
	rvl_httpd_session_t *s = rvl_httpd_request_session_get(q);
	const char *peer =
	    s != nullptr ? rvl_httpd_session_peername_get(s) : nullptr;
	std::string forward =
	    first_element(rvl_httpd_request_header_get(q, "X-Forwarded-For"));
	std::string proxy =
	    first_element(rvl_httpd_request_header_get(q, "X-Proxied-For"));
	char text[512];

	int n = snprintf(text, sizeof text, "peer=\"%s\"",
	    peer != nullptr ? peer : "<unknown>");
	if (!forward.empty() && n >= 0 && (size_t)n < sizeof text)
		n += snprintf(text + n, sizeof text - n, ",forward=\"%s\"",
		    forward.c_str());
	if (!proxy.empty() && proxy != forward && n >= 0 &&
	    (size_t)n < sizeof text)
		snprintf(
		    text + n, sizeof text - n, ",proxy=\"%s\"", proxy.c_str());
	if (success)
		rvl_audit_log(universe, user, RVL_AUDIT_S_LOGIN, RVL_AUDIT_R_OK,
		    "%s", text);
	else
		rvl_audit_log(universe, user, RVL_AUDIT_S_LOGIN,
		    RVL_AUDIT_R_FAIL, "%s,reason=\"%s\"", text, reason);
}

// Without a configured maximum of consecutive failures, failed logins
// are slowed: after kFreeFailures failures in a row for one user name, or
// from one address, attempts are refused unchecked for a wait that
// doubles with each further failure, up to kMaxWaitMs. Never a lock-out:
// the wait runs out, and a success clears the user's and address's count.
constexpr uint32_t kFreeFailures = 3;
constexpr int64_t kFirstWaitMs = 1000, kMaxWaitMs = 60000;
constexpr size_t kMaxTracked = 4096;

struct failures {
	uint32_t count;
	int64_t until; // monotonic ms
};

std::string peer_address(const rvl_httpd_request_t *q);

struct throttle {
	std::mutex lock;
	std::unordered_map<std::string, failures> by_key;
};
// Failed logins (the requests without a credential that cost work or mail
// have rates of their own, throttle.h).
throttle login_throttle;

// The keys of an attempt: the user it names (by uid and account serial,
// however it was named: user name or e-mail address, so that the next
// user given a deleted user's uid starts with no count; an unknown name as
// typed, within its universe), and the peer's address without its port.
void
throttle_keys(const rvl_httpd_request_t *q, const char *universe,
    const char *username, const rvl_user_t *user, std::string keys[2])
{
	std::string address = peer_address(q);
	keys[0] = user != nullptr
	    ? "uid " + std::to_string(user->uid.id) + " account " +
	        std::to_string(user->serial)
	    : std::string("user ") + (universe != nullptr ? universe : "") +
	        "/" + (username != nullptr ? username : "");
	keys[1] = "address " + address;
}

// The wait a count earns where the first `free` go on, in milliseconds.
int64_t
throttle_wait(uint32_t count, uint32_t free = kFreeFailures)
{
	uint32_t shift = count - free;
	int64_t wait = shift >= 6 ? kMaxWaitMs : kFirstWaitMs << shift;
	return wait < kMaxWaitMs ? wait : kMaxWaitMs;
}

// Counts the attempt before it is checked, so that attempts running side by
// side cannot all slip in before the first failure is known: the first
// kFreeFailures attempts of a key go on, each further one only once the wait
// set by the one before has run out. False: refused unchecked.
bool
throttle_admit(const std::string keys[2])
{
	if (rvl_user_max_auth_tries != 0)
		return true;
	int64_t now = rvl_throttle_now();
	std::lock_guard<std::mutex> g(login_throttle.lock);
	auto &map = login_throttle.by_key;
	for (int i = 0; i < 2; i++) {
		auto it = map.find(keys[i]);
		if (it != map.end() && it->second.until > now)
			return false;
	}
	for (int i = 0; i < 2; i++) {
		if (map.size() >= kMaxTracked && map.count(keys[i]) == 0) {
			// Bounded: forget whatever no longer waits.
			for (auto it = map.begin(); it != map.end();)
				it = it->second.until <= now ? map.erase(it)
				                             : std::next(it);
			if (map.size() >= kMaxTracked)
				continue;
		}
		failures &f = map[keys[i]];
		f.count++;
		if (f.count >= kFreeFailures)
			f.until = now + throttle_wait(f.count);
	}
	return true;
}

// A failure known: the wait its count earned runs from now, however long
// the check took.
void
throttle_failed(const std::string keys[2])
{
	if (rvl_user_max_auth_tries != 0)
		return;
	int64_t now = rvl_throttle_now();
	std::lock_guard<std::mutex> g(login_throttle.lock);
	for (int i = 0; i < 2; i++) {
		auto it = login_throttle.by_key.find(keys[i]);
		if (it == login_throttle.by_key.end() ||
		    it->second.count < kFreeFailures)
			continue;
		int64_t wait = throttle_wait(it->second.count);
		if (now + wait > it->second.until)
			it->second.until = now + wait;
		// An unknown name is the caller's text: never written out.
		const std::string &key = keys[i];
		std::string who = key.compare(0, 5, "user ") == 0
		    ? std::string("an unknown user name")
		    : key.compare(0, 4, "uid ") == 0
		    ? "user " + key.substr(0, key.find(" account "))
		    : key;
		rvl_log(RVL_LOG_WARNING,
		    "Logins slowed: %u failed in a row for %s; its logins are "
		    "refused unchecked for %lld ms.\n",
		    it->second.count, who.c_str(), (long long)wait);
	}
}

// An attempt that ended on the server's failure (memory, its unit, a
// password it could not check) is no failed login: its count goes, and
// with it a wait it alone earned.
void
throttle_forgive(const std::string keys[2], rvl_user_t *user)
{
	if (user != nullptr)
		rvl_user_auth_failed_forgive(user);
	if (rvl_user_max_auth_tries != 0)
		return;
	std::lock_guard<std::mutex> g(login_throttle.lock);
	for (int i = 0; i < 2; i++) {
		auto it = login_throttle.by_key.find(keys[i]);
		if (it == login_throttle.by_key.end())
			continue;
		if (it->second.count > 0)
			it->second.count--;
		if (it->second.count == 0)
			login_throttle.by_key.erase(it);
		else if (it->second.count < kFreeFailures)
			it->second.until = 0;
	}
}

// The peer's address without its port.
std::string
peer_address(const rvl_httpd_request_t *q)
{
	const char *peer = rvl_httpd_request_peername_get(q, nullptr);
	std::string address = peer != nullptr ? peer : "";
	size_t colon = address.rfind(':');
	if (colon != std::string::npos)
		address.resize(colon);
	return address;
}

// A success clears the user's and the address's count.
void
throttle_clear(const std::string keys[2])
{
	if (rvl_user_max_auth_tries != 0)
		return;
	std::lock_guard<std::mutex> g(login_throttle.lock);
	for (int i = 0; i < 2; i++)
		login_throttle.by_key.erase(keys[i]);
}

} // namespace

std::string
rvl_login_throttle_peer(const rvl_httpd_request_t *q)
{
	return peer_address(q);
}

namespace {

// What an unknown user name is checked against, so that it is answered as
// a wrong password is, after as long: a password no one knows.
const rvl_auth_description_t *
decoy_description(void)
{
	static rvl_auth_description_t decoy = [] {
		rvl_auth_description_t d = {};
		rvl_sha256_t secret;
		char text[2 * RVL_SHA256_LEN + 1] = "";
		if (rvl_sha256_gen(&secret))
			rvl_sha256_to_string(text, &secret);
		d.method = RVL_AUTH_METHOD_PASSWORD;
		if (text[0] == '\0' ||
		    !rvl_auth_hash_set(&d.u.by_password.hash, text))
			d.u.by_password.hash.kind = RVL_AUTH_HASH_NONE;
		return d;
	}();
	return &decoy;
}

// A session for the user (none: a session without a user), and the
// bootstrap document with its token and cookie as the reply.
void
session_login(const rvl_httpd_request_t *q, rvl_httpd_response_t *r,
    rvl_user_t *user, const rvl_universe_t *universe)
{
	rvl_httpd_session_t *conn = rvl_httpd_request_session_get(q);
	rvl_error_t error = {};
	rvl_session_t *session = rvl_session_create(
	    user, 0, rvl_httpd_session_peername_get(conn), &error);

	if (session == nullptr) {
		// The server's failure: the attempt admitted is not counted.
		if (user != nullptr)
			rvl_user_auth_failed_forgive(user);
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return;
	}
	rvl_httpd_request_login_session_set(q, session);
	char token[RVL_SESSION_TOKEN_LEN + 1];
	memcpy(token, rvl_session_token_get(session), RVL_SESSION_TOKEN_LEN);
	token[RVL_SESSION_TOKEN_LEN] = '\0';
	if (rvl_zeroconf_write(
	        r, universe, user != nullptr ? user->uid.id : -1, token))
		rvl_httpd_response_cookie_token_set(r, q, session);
}

struct login_completion {
	const rvl_httpd_request_t *request;
	rvl_httpd_response_t *response;
	std::string keys[2]; // of the login throttle
};

void
login_complete(rvl_auth_state_t *state, rvl_auth_result_t result, void *closure)
{
	auto *c = static_cast<login_completion *>(closure);
	const rvl_httpd_request_t *q = c->request;
	rvl_httpd_response_t *r = c->response;
	// A password that could not be checked (the server's failure) is
	// no failed attempt of the user's.
	const bool unchecked = result == RVL_AUTH_RESULT_ERROR &&
	    state->method == RVL_AUTH_METHOD_PASSWORD;
	const bool named = rvl_auth_state_username_get(state) != nullptr;
	if (named && result == RVL_AUTH_RESULT_SUCCESS)
		throttle_clear(c->keys);
	else if (named && !unchecked)
		throttle_failed(c->keys);
	std::string keys[2] = {c->keys[0], c->keys[1]};
	delete c;

	rvl_assert(state ==
	    rvl_httpd_session_auth_state_get(rvl_httpd_request_session_get(q)));
	const char *name = rvl_auth_state_username_get(state);
	const char *universe_name = rvl_auth_state_universe_get(state);
	rvl_user_t *user = nullptr;
	if (name != nullptr) {
		user = rvl_user_get(universe_name, name);
		if (user == nullptr)
			user = rvl_user_from_email(universe_name, name);
		if (user == nullptr) {
			// The user went while the attempt ran.
			rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
			rvl_httpd_response_complete(r);
			return;
		}
	} else {
		rvl_assert(state->method == RVL_AUTH_METHOD_NULL);
	}
	const rvl_universe_t *universe = universe_name != nullptr
	    ? rvl_universe_get(universe_name)
	    : nullptr;
	if (result == RVL_AUTH_RESULT_SUCCESS) {
		login_log(q, user, universe, nullptr, true);
		session_login(q, r, user, rvl_httpd_request_universe(q));
	} else if (unchecked) {
		// The password could not be checked (memory ran out): the
		// server's failure, not the request's.
		throttle_forgive(keys, user);
		login_log(
		    q, user, universe, rvl_auth_result_desc_get(result), false);
		rvl_error_t e = {};
		rvl_error_set(&e, "the password could not be checked", ENOMEM);
		rvl_httpd_response_error_errno(
		    r, &e, RVL_HTTPD_E_INTERNAL_ERROR);
	} else {
		// The failure was counted when the attempt was admitted.
		login_log(
		    q, user, universe, rvl_auth_result_desc_get(result), false);
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
	}
	rvl_httpd_response_complete(r);
}

rvl_url_handler_status_t
method_refused(rvl_httpd_response_t *r)
{
	rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
	rvl_httpd_response_status_code_set(r, RVL_HTTPD_S_METHOD_NOT_ALLOWED);
	return RVL_URL_OK;
}

// Owns the parsed body of api/login; wipes what it held.
struct form {
	rvl_httpd_kv_list_t *list = rvl_httpd_kv_list_create();
	~form() { rvl_httpd_kv_list_destroy(list); }
	const char *
	get(const char *name) const
	{
		return rvl_httpd_kv_list_lookup(list, name);
	}
};

} // namespace

rvl_url_handler_status_t
rvl_url_handler_login(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *closure)
{
	auto *dispatch = static_cast<rvl_auth_dispatch_t *>(closure);

	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(q) != RVL_HTTP_POST)
		return method_refused(r);
	// A page of another site must not log the browser into a session
	// of its choosing.
	if (rvl_httpd_request_foreign_page(q)) {
		login_log(q, nullptr, rvl_httpd_request_universe(q),
		    "request from another origin", false);
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_OK;
	}

	bool service_ok;
	if (rvl_svclayer_login(q, &service_ok)) {
		if (!service_ok) {
			login_log(q, nullptr, rvl_httpd_request_universe(q),
			    "service authentication failed", false);
			rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
			return RVL_URL_OK;
		}
		rvl_user_t *root = rvl_user_get_superuser();
		if (root == nullptr) {
			rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
			return RVL_URL_OK;
		}
		login_log(q, root, nullptr, nullptr, true);
		session_login(q, r, root, rvl_httpd_request_universe(q));
		return RVL_URL_OK;
	}

	form f;
	if (f.list == nullptr) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return RVL_URL_OK;
	}
	const char *body;
	size_t length;
	rvl_httpd_request_body_get(q, &body, &length);
	if (body == nullptr || length == 0) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_EMPTY_BODY);
		return RVL_URL_OK;
	}
	if (!rvl_httpd_query_string_parse(f.list, body, length)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_OK;
	}

	rvl_universe_t *universe = rvl_httpd_request_universe(q);
	if (universe == nullptr && f.get("universe") != nullptr)
		universe = rvl_universe_get(f.get("universe"));

	const char *token = f.get("token");
	if (token != nullptr) {
		rvl_cred_t cred;
		if (rvl_httpd_token_authenticate(&cred, q, token,
		        RVL_CRED_F_SESSION | RVL_CRED_F_NO_OVERRIDE) &&
		    cred.session != nullptr) {
			rvl_user_t *user = rvl_session_user_get(cred.session);
			// A universe the user is not in is answered as one
			// that does not exist: named nowhere in the document.
			if (user != nullptr && !rvl_user_access(user, universe))
				universe = nullptr;
			login_log(q, user, universe, nullptr, true);
			char text[RVL_SESSION_TOKEN_LEN + 1];
			memcpy(text, rvl_session_token_get(cred.session),
			    RVL_SESSION_TOKEN_LEN);
			text[RVL_SESSION_TOKEN_LEN] = '\0';
			if (rvl_zeroconf_write(r, universe,
			        user != nullptr ? user->uid.id : -1, text))
				rvl_httpd_response_cookie_token_set(
				    r, q, cred.session);
			return RVL_URL_OK;
		}
		login_log(q, nullptr, universe, "token not found", false);
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_OK;
	}

	const char *username = f.get("username"), *password = f.get("password");
	if (username == nullptr) {
		login_log(q, nullptr, universe, "missing user name", false);
		rvl_httpd_response_error_missing_param(r, "username");
		return RVL_URL_OK;
	}
	if (password == nullptr) {
		login_log(q, nullptr, universe, "missing password", false);
		rvl_httpd_response_error_missing_param(r, "password");
		return RVL_URL_OK;
	}

	const rvl_auth_description_t *description;
	const char *universe_name =
	    universe != nullptr ? universe->name : nullptr;
	std::string keys[2];
	// The user whose attempt is counted, once admitted.
	rvl_user_t *admitted = nullptr;
	if (rvl_has_superuser()) {
		rvl_user_t *user = rvl_user_get(universe_name, username);
		if (user == nullptr) {
			user = rvl_user_from_email(universe_name, username);
			if (user != nullptr)
				username = user->username;
		}
		if (user != nullptr && !rvl_user_access(user, universe))
			user = nullptr;
		// A user who signs in elsewhere is told so (the console shows
		// her where): no password is tried, so no failure is counted.
		if (user != nullptr &&
		    user->auth_descr.method == RVL_AUTH_METHOD_SAML) {
			login_log(q, user, universe,
			    "invalid login method used", false);
			rvl_httpd_response_error_printf(r,
			    RVL_HTTPD_E_WRONG_AUTH_METHOD,
			    "incorrect authentication method: use SSO instead");
			return RVL_URL_OK;
		}
		throttle_keys(q, universe_name, username, user, keys);
		if (!throttle_admit(keys)) {
			login_log(
			    q, nullptr, universe, "repeated failures", false);
			rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
			return RVL_URL_OK;
		}
		// An unknown name is checked against a password no one knows:
		// answered as a wrong password is, after as long.
		if (user == nullptr) {
			login_log(q, user, universe, "no such username", false);
			description = decoy_description();
		} else if (!rvl_user_auth_failed_admit(user)) {
			login_log(q, user, universe,
			    "consecutive failures exceeded", false);
			rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
			return RVL_URL_OK;
		} else {
			description = &user->auth_descr;
			admitted = user;
		}
	} else {
		// Before the first superuser: any name and password open a
		// session without a user, for a trusted peer only.
		if (!rvl_httpd_request_override(q)) {
			login_log(
			    q, nullptr, universe, "untrusted peer", false);
			rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
			return RVL_URL_OK;
		}
		description = rvl_initial_superuser_auth_desc_get();
		username = password = nullptr;
	}

	// From here, a failure is the server's: the attempt is not counted.
	auto *c = new (std::nothrow) login_completion{q, r, {keys[0], keys[1]}};
	if (c == nullptr) {
		throttle_forgive(keys, admitted);
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	if (!rvl_httpd_response_float(r)) {
		delete c;
		throttle_forgive(keys, admitted);
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	rvl_auth_state_t *state =
	    rvl_httpd_session_auth_state_get(rvl_httpd_request_session_get(q));
	// A connection logs in again: end the previous attempt's transaction.
	rvl_auth_state_deinit(state);
	if (!rvl_auth_user_login(dispatch, description, state, universe_name,
	        username, password, login_complete, c)) {
		// Its memory or its unit could not be had: the server's
		// failure, whose answer the one mapping gives (503).
		delete c;
		throttle_forgive(keys, admitted);
		rvl_httpd_response_pin(r);
		rvl_error_t e = {};
		rvl_error_set(&e, "the login could not be started", ENOMEM);
		rvl_httpd_response_error_errno(
		    r, &e, RVL_HTTPD_E_INTERNAL_ERROR);
		return RVL_URL_ERROR;
	}
	return RVL_URL_DEFERRED;
}

rvl_url_handler_status_t
rvl_url_handler_logout(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;

	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	// Any method, so a session cookie counts here only as for a POST: a
	// page of the same site on another host or port may make the browser
	// send it.
	if (!rvl_httpd_authenticate(
	        &cred, q, RVL_CRED_F_SESSION | RVL_CRED_F_CHANGES)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_OK;
	}
	if (cred.session != nullptr) {
		rvl_session_destroy(cred.session);
		rvl_httpd_request_login_session_set(q, nullptr);
	}
	rvl_cbuf_printf(rvl_httpd_response_body_get(r), "{\"status\":\"ok\"}");
	return RVL_URL_OK;
}

namespace {

// api/saml's own error envelope: status 400, a message and a named code.
rvl_url_handler_status_t
saml_error(rvl_httpd_response_t *r, const char *message, const char *code)
{
	rvl_httpd_response_status_code_set(r, RVL_HTTPD_S_BAD_REQUEST);
	rvl_cbuf_printf(rvl_httpd_response_body_get(r),
	    "{\"error\":{\"message\":\"%s\",\"code\":\"%s\"}}\n", message,
	    code);
	return RVL_URL_OK;
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_saml(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(q) != RVL_HTTP_POST)
		return method_refused(r);
	const char *body;
	size_t length;
	rvl_httpd_request_body_get(q, &body, &length);
	if (body == nullptr || length == 0)
		return saml_error(r, "invalid request", "invalid_request");
	// Looked at once the caller is let in: nobody else learns whether a
	// universe exists.
	rvl_universe_t *universe = rvl_httpd_request_universe(q);
	bool no_memory;
	struct json_object *doc = rvl_json_parse_text(body, length, &no_memory);
	if (doc == nullptr) {
		if (!no_memory)
			return saml_error(r, "invalid json", "invalid_json");
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	const char *token = nullptr, *action = nullptr, *email = nullptr;
	size_t length_read;
	struct json_object *form = nullptr;
	rvl_error_t refusal = {};
	rvl_url_handler_status_t status;
	bool allowed = false;
	// Members of another type are refused by name, in this endpoint's
	// envelope; a missing one keeps its own text below.
	bool typed = rvl_request_json_string_len(&token, &length_read, doc,
	                 "token", RVL_REQUEST_JSON_OPTIONAL, &refusal) &&
	    rvl_request_json_string_len(&action, &length_read, doc, "action",
	        RVL_REQUEST_JSON_OPTIONAL, &refusal) &&
	    rvl_request_json_object(
	        &form, doc, "form", RVL_REQUEST_JSON_OPTIONAL, &refusal) &&
	    rvl_request_json_string_len(&email, &length_read, form, "email",
	        RVL_REQUEST_JSON_OPTIONAL | RVL_REQUEST_JSON_NULL_MISSING,
	        &refusal);
	if (!typed) {
		// Nothing more is read.
	} else if (token != nullptr) {
		rvl_cred_t cred;
		allowed = rvl_httpd_token_authenticate(&cred, q, token,
		              RVL_CRED_F_SESSION | RVL_CRED_F_NO_OVERRIDE) &&
		    cred.session != nullptr;
		if (allowed) {
			rvl_user_t *u = rvl_session_user_get(cred.session);
			allowed = u != nullptr && u->superuser;
		}
	} else {
		allowed = rvl_httpd_request_override(q);
	}
	if (!typed) {
		status = saml_error(
		    r, rvl_error_message(&refusal), "invalid_request");
	} else if (!allowed) {
		status =
		    saml_error(r, "permission denied", "permission_denied");
	} else if (universe == nullptr) {
		status = saml_error(r, "universe not found", "invalid_request");
	} else if (action == nullptr) {
		status = saml_error(r, "action is missing", "invalid_request");
	} else if (strcmp(action, "login") != 0) {
		status = saml_error(r, "unknown action", "invalid_request");
	} else if (form == nullptr) {
		status = saml_error(r, "missing form", "invalid_request");
	} else if (email == nullptr) {
		status = saml_error(r, "missing email", "invalid_request");
	} else {
		rvl_user_t *user = rvl_user_from_email(universe->name, email);
		rvl_session_t *session = nullptr;
		if (user == nullptr) {
			status =
			    saml_error(r, "no such user", "invalid_request");
		} else if ((session = rvl_session_create(user, 0,
		                rvl_httpd_session_peername_get(
		                    rvl_httpd_request_session_get(q)),
		                nullptr)) == nullptr) {
			status = saml_error(
			    r, "failed to create a token", "permission_denied");
		} else {
			rvl_httpd_request_login_session_set(q, session);
			rvl_cbuf_printf(rvl_httpd_response_body_get(r),
			    "{\"status\":\"ok\",\"response\":{\"token\":\"%."
			    "32s\"}}",
			    rvl_session_token_get(session));
			status = RVL_URL_OK;
		}
	}
	json_object_put(doc);
	return status;
}

rvl_url_handler_status_t
rvl_url_handler_is_configured(
    const rvl_httpd_request_t *, rvl_httpd_response_t *r, void *)
{
	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	if (!rvl_loader_objects_ready()) {
		rvl_httpd_response_error_printf(
		    r, RVL_HTTPD_E_STATUS_UNAVAIL, "status not available");
		return RVL_URL_OK;
	}
	rvl_cbuf_printf(rvl_httpd_response_body_get(r), "%c",
	    rvl_has_superuser() ? '1' : '0');
	return RVL_URL_OK;
}
