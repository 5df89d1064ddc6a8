// api/signup: the public side of self sign-up. A visitor lists the domains
// allowed to sign up, asks for an account (a pending sign-up and its
// activation mail), activates it with the mailed token, or asks for the
// mail again. No credential is checked. Everything that changes the object
// graph runs on the maintenance unit: an activation waits for it floated,
// a request for an account is answered first.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <new>
#include <string>

#include <json-c/json.h>

#include "base/array.h"
#include "base/cbuf.h"
#include "base/json_access.h"
#include "base/log.h"
#include "console/url.h"
#include "core/maintainer.h"
#include "core/pu.h"
#include "http/request_json.h"
#include "rest_accounts/mail_link.h"
#include "rest_accounts/signup_config.h"
#include "rest_accounts/throttle.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"

namespace {

// A refusal: its message, its named code and whose it is (the status).
struct rpc_error {
	const char *message;
	const char *code;
	rvl_httpd_response_status_code_t status;
};

constexpr auto kClient = RVL_HTTPD_S_BAD_REQUEST;
constexpr auto kRefused = RVL_HTTPD_S_FORBIDDEN;
constexpr auto kServer = RVL_HTTPD_S_SERVICE_UNAVAIL;

const rpc_error kUnknown = {"unknown error", "internal_error", kServer};
const rpc_error kNoMemory = {
    "internal allocation failure", "internal_error", kServer};
const rpc_error kBadToken = {"invalid token", "invalid_token", kRefused};

struct pum_request {
	struct json_object *json; // the texts below point into it
	const rvl_httpd_request_t *request;
	rvl_httpd_response_t *response; // NULL: answered already (create)
	rvl_universe_t *universe;
	uint64_t universe_id;
	rpc_error error;
	bool failed;
	bool taken; // answered as made, nothing made
	char base[512];
	const char *username, *email;
	const char *token, *password;
	// The activation mail a create sends, when it sends one: copied, so
	// that it does not depend on the pending sign-up outliving the task.
	bool mail;
	std::string mail_email, mail_username, mail_token, mail_method;
	// What the create took from the mail rates before it was answered,
	// given back when it mails nothing after all.
	rvl_rate_take_t takes[2];
};

void
body(rvl_httpd_response_t *r, const char *text)
{
	rvl_cbuf_append(rvl_httpd_response_body_get(r), text, strlen(text));
}

// The envelope of this endpoint: a message and a named code, with the
// refusal's status.
void
reply_error(rvl_httpd_response_t *r, const rpc_error &e)
{
	rvl_httpd_response_status_code_set(r, e.status);
	rvl_cbuf_printf(rvl_httpd_response_body_get(r),
	    "{\"error\":{\"message\":\"%s\",\"code\":\"%s\"}}\n", e.message,
	    e.code);
}

// A text of the form: NULL when missing or null; false (e filled) when of
// another type.
bool
form_string(const char **out, struct json_object *form, const char *name,
    rvl_error_t *e)
{
	*out = nullptr;
	return rvl_request_json_string(out, form, name,
	    RVL_REQUEST_JSON_OPTIONAL | RVL_REQUEST_JSON_NULL_MISSING, e);
}

// The whitelist check of a create, on the REST unit first and again on the
// maintenance unit. The domain is the text after the last '@'; the
// address's key is the form it is compared in (rvl_signup_email_key).
bool
domain_allowed(const rvl_universe_t *u, const char *email, rpc_error *error,
    const char **domain, std::string *key)
{
	const char *at = strrchr(email, '@');
	if (at == nullptr) {
		*error = {"email is invalid", "whitelist", kClient};
		return false;
	}
	*domain = at + 1;
	if (strlen(*domain) <= 2 ||
	    rvl_signup_whitelist_role(u->id, *domain, nullptr) ==
	        RVL_USER_ROLE_NONE) {
		*error = {"domain is not in whitelist", "whitelist", kRefused};
		return false;
	}
	if (!rvl_signup_email_key(email, key)) {
		*error = {"email is invalid", "whitelist", kClient};
		return false;
	}
	return true;
}

// Sign-up's rates, each one that recovers (throttle.h). What one source
// address may ask, whatever it asks and whatever comes of it: three at
// once, then one every 20 s. The mail sent, taken only for a mail about to
// be sent: for the key the request names (the mailbox of the address a
// create names, the username a resend names) three at once, then one
// every five minutes; in all thirty at once, then one every 20 s. Each has
// a table of its own, so that a flood of one cannot drop the counts of
// another.
constexpr rvl_rate_t kPerSource = {3, 20000};
constexpr rvl_rate_t kPerMailbox = {3, 300000};
constexpr rvl_rate_t kMailInAll = {30, 20000};
constexpr size_t kKeysCounted = 4096;

rvl_rate_table *const signup_sources = rvl_rate_table_new(kKeysCounted);
rvl_rate_table *const signup_mailboxes = rvl_rate_table_new(kKeysCounted);
rvl_rate_table *const signup_usernames = rvl_rate_table_new(kKeysCounted);
rvl_rate_table *const signup_mail_all = rvl_rate_table_new(1);

const rpc_error kThrottledSource = {
    "too many sign-up requests from this address; try again later", "throttled",
    RVL_HTTPD_S_TOO_MANY_REQUESTS};
const rpc_error kThrottledMail = {"too many sign-up requests; try again later",
    "throttled", RVL_HTTPD_S_TOO_MANY_REQUESTS};

// The mail rates of a request: all sign-up mail, and the key the request
// itself names. A resend names a username, and the address its mail goes
// to is found only by looking the username up: a rate keyed by that
// address, looked at before the answer, would refuse a resend exactly
// when the name has a sign-up pending whose mailbox is spent, and so tell
// strangers which names are pending. Its mail is rated by the username
// instead (one name has one pending sign-up, and so one address): a create
// naming that address and a resend of its name each go three at once,
// then one every five minutes.
void
mail_rates(rvl_rate_take_t takes[2], bool create, const std::string &key)
{
	takes[0] = {signup_mail_all, "all", kMailInAll};
	takes[1] = {
	    create ? signup_mailboxes : signup_usernames, key, kPerMailbox};
}

// Whether an account of the universe has the address of that key. Every
// account is looked at, found or not.
bool
address_has_account(
    const rvl_universe_t *u, const char *email, const std::string &key)
{
	bool found = rvl_user_from_email(u->name, email) != nullptr;
	struct rvl_array *users = rvl_users_get();
	rvl_array_reader g(users);
	std::string other;
	for (uint32_t i = 0; i < users->length; i++) {
		auto *x = static_cast<const rvl_user_t *>(users->value[i]);
		if (x == nullptr || x->email == nullptr ||
		    x->universe_id != u->id)
			continue;
		if (rvl_signup_email_key(x->email, &other)
		        ? other == key
		        : strcasecmp(x->email, key.c_str()) == 0)
			found = true;
	}
	return found;
}

// What a create finds, and so whether it mails: nothing (a name or an
// address with an account already, or a name with a sign-up pending);
// the activation of the sign-up pending for its address, again (filled
// in); or a sign-up of its own, to be made.
enum class create_fate { nothing, again, fresh };

create_fate
create_finds(const rvl_universe_t *u, const char *username, const char *email,
    const std::string &key, mox_configuration_signup_pending_t *pending)
{
	if (rvl_user_get(u->name, username) != nullptr ||
	    address_has_account(u, email, key))
		return create_fate::nothing;
	// An address with a sign-up pending is mailed that sign-up's
	// activation again, whoever asked and for whichever name: a stranger
	// who named it first never keeps its owner out, since only the owner
	// reads the mail, and nothing stranger-made ends its token.
	if (rvl_signup_pending_from_email(pending, u->id, key))
		return create_fate::again;
	if (rvl_signup_pending_exists(u->id, username))
		return create_fate::nothing;
	return create_fate::fresh;
}

void
pum_free(pum_request *p)
{
	json_object_put(p->json);
	delete p;
}

// The activation mail of that pending sign-up is the create's to send.
void
mail_keep(pum_request *p, const mox_configuration_signup_pending_t &pending)
{
	p->mail = true;
	p->mail_email = pending.email != nullptr ? pending.email : "";
	p->mail_username = pending.username != nullptr ? pending.username : "";
	p->mail_token = pending.token != nullptr ? pending.token : "";
	p->mail_method = pending.method != nullptr ? pending.method : "";
}

// A create that was answered as about to mail, on the maintenance unit:
// what it found is looked at again, since another create or an activation
// may have come between. What mails nothing after all gives back what it
// took from the mail rates.
void *
create_task(rvl_pu_task_t *, void *closure)
{
	auto *p = static_cast<pum_request *>(closure);
	const char *domain, *method = nullptr;
	std::string key;
	mox_configuration_signup_pending_t pending;
	create_fate fate = create_fate::nothing;

	// The universe may have gone since the answer.
	p->universe = rvl_universe_from_id(p->universe_id);
	if (p->universe == nullptr)
		p->taken = true;
	else if (!domain_allowed(
	             p->universe, p->email, &p->error, &domain, &key))
		p->failed = true;
	else
		fate = create_finds(
		    p->universe, p->username, p->email, key, &pending);
	if (fate == create_fate::again)
		mail_keep(p, pending);
	if (fate != create_fate::fresh) {
		p->taken = true;
		if (!p->mail)
			rvl_rate_give_back(p->takes, 2);
		return p;
	}
	rvl_user_role_t role =
	    rvl_signup_whitelist_role(p->universe->id, domain, &method);
	struct json_object *j = json_object_new_object();
	bool built = j != nullptr;
	rvl_json_put(j, "universe",
	    json_object_new_int64((int64_t)p->universe->id), &built);
	rvl_json_put_text(j, "email", p->email, &built);
	rvl_json_put_text(j, "username", p->username, &built);
	rvl_json_put_text(j, "method", method, &built);
	rvl_json_put_text(j, "token", "", &built);
	rvl_json_put_text(j, "role", rvl_user_role_to_string(role), &built);
	mox_error_t error = {};
	mox_object_header_t *o = built
	    ? mox_object_from_json(
	          "configuration/signup_pending", j, MOX_JSON_FULL, &error)
	    : nullptr;
	json_object_put(j);
	if (o == nullptr) {
		p->error = {error.message != nullptr
		        ? error.message
		        : "internal allocation failure",
		    "internal_error", kServer};
		p->failed = true;
		rvl_rate_give_back(p->takes, 2);
		return p;
	}
	mox_reference_t ref;
	if (!mox_object_create_release(o, &ref, &error)) {
		p->error = {error.message, "internal_error", kServer};
		p->failed = true;
		rvl_rate_give_back(p->takes, 2);
		return p;
	}
	mail_keep(p,
	    *reinterpret_cast<mox_configuration_signup_pending_t *>(
	        ref.header));
	return p;
}

// After the answer: a create that failed is the log's, and a mail that
// could not be handed on gives back what it took.
void
create_join(void *closure)
{
	auto *p = static_cast<pum_request *>(closure);
	rvl_error_t e = {};
	if (p->failed) {
		rvl_log(RVL_LOG_ERROR, "Failed to create a sign-up: %s\n",
		    p->error.message != nullptr ? p->error.message
		                                : "unknown error");
	} else if (p->mail) {
		mox_configuration_signup_pending_t mail = {};
		mail.email = const_cast<char *>(p->mail_email.c_str());
		mail.username = const_cast<char *>(p->mail_username.c_str());
		mail.token = const_cast<char *>(p->mail_token.c_str());
		mail.method = const_cast<char *>(p->mail_method.c_str());
		if (!rvl_signup_mail(p->base, &mail, &e)) {
			rvl_log(RVL_LOG_ERROR,
			    "Failed to send activation mail: %s\n",
			    rvl_error_message(&e));
			rvl_rate_give_back(p->takes, 2);
		}
	}
	std::fill(p->mail_token.begin(), p->mail_token.end(), '0');
	pum_free(p);
}

void *
verify_task(rvl_pu_task_t *, void *closure)
{
	auto *p = static_cast<pum_request *>(closure);
	mox_configuration_signup_pending_t pending;

	if (!rvl_signup_pending_from_token(
	        &pending, p->universe->id, p->token)) {
		p->error = kBadToken;
		p->failed = true;
		return p;
	}
	mox_reference_t ref;
	mox_error_t error = {};
	if (!mox_object_get(&ref, &pending.header, &error)) {
		p->error = {error.message, "internal_error", kServer};
		p->failed = true;
		return p;
	}
	std::string hex;
	for (const char *c = p->password; *c != '\0'; c++) {
		static const char digits[] = "0123456789abcdef";
		hex += digits[(unsigned char)*c >> 4];
		hex += digits[(unsigned char)*c & 15];
	}
	struct json_object *j = json_object_new_object();
	bool built = j != nullptr;
	rvl_json_put_text(j, "email", pending.email, &built);
	rvl_json_put_text(j, "username", pending.username, &built);
	rvl_json_put_text(j, "role", pending.role, &built);
	rvl_json_put_text(j, "method", pending.method, &built);
	rvl_json_put_text(j, "password", hex.c_str(), &built);
	rvl_json_put(j, "superuser", json_object_new_int(0), &built);
	rvl_json_put(
	    j, "universe", json_object_new_int64(pending.universe), &built);
	mox_object_header_t *u = built
	    ? mox_object_from_json(
	          "configuration/users", j, MOX_JSON_FULL, &error)
	    : nullptr;
	json_object_put(j);
	// The password's text in memory is not kept longer than needed.
	std::fill(hex.begin(), hex.end(), '0');
	if (u == nullptr) {
		p->error = {error.message != nullptr
		        ? error.message
		        : "internal allocation failure",
		    "internal_error", kServer};
		p->failed = true;
		return p;
	}
	// The user first: a password the rules refuse keeps the invitation,
	// so the visitor can try again with the same mail.
	mox_reference_t user;
	if (!mox_object_create_release(u, &user, &error)) {
		// A password the rules refuse is the visitor's; whatever
		// else failed is the server's.
		p->error = {error.message, "internal_error",
		    error.object ? kClient : kServer};
		p->failed = true;
		return p;
	}
	if (!_mox_object_delete(ref.header, nullptr, &error)) {
		// The account exists; the invitation only lingers.
		rvl_log(RVL_LOG_ERROR,
		    "Failed to remove activated sign-up: %s\n",
		    error.message != nullptr ? error.message : "unknown error");
	}
	return p;
}

void
verify_join(void *closure)
{
	auto *p = static_cast<pum_request *>(closure);
	rvl_httpd_response_t *r = p->response;

	if (p->failed)
		reply_error(r, p->error);
	else
		body(r, "{\"status\":\"ok\"}");
	pum_free(p);
	rvl_httpd_response_complete(r);
}

// Hands the request to the maintenance unit; false when it cannot.
bool
defer(pum_request *p, rvl_pu_task_cb_t *task, rvl_pu_join_cb_t *join)
{
	if (!rvl_httpd_response_float(p->response))
		return false;
	rvl_pu_send(rvl_maintainer_pu_get(), task, p, join);
	return true;
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_signup(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	const char *text;
	size_t length;
	rpc_error error = kUnknown;
	bool no_memory = false;

	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(request) != RVL_HTTP_POST) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(
		    response, RVL_HTTPD_S_METHOD_NOT_ALLOWED);
		return RVL_URL_ERROR;
	}
	rvl_httpd_request_body_get(request, &text, &length);
	rvl_universe_t *universe = rvl_httpd_request_universe(request);
	struct json_object *json = nullptr, *form = nullptr;
	const char *name = nullptr;
	// A member of the wrong type: refused 400 with its name.
	rvl_error_t refusal = {};
	if (text == nullptr || length == 0) {
		error = {"invalid request", "invalid_request", kClient};
		goto fail;
	}
	if (universe == nullptr) {
		error = {"universe not found", "invalid_request", kClient};
		goto fail;
	}
	json = rvl_json_parse_len(text, length, &no_memory);
	if (json == nullptr) {
		error = no_memory
		    ? kNoMemory
		    : rpc_error{"invalid json", "invalid_json", kClient};
		goto fail;
	}
	if (!rvl_request_json_string(&name, json, "action", 0, &refusal)) {
		if (rvl_error_code(&refusal) == ENOENT)
			error = {
			    "action is missing", "invalid_request", kClient};
		goto fail;
	}
	{
		if (strcmp(name, "list") == 0) {
			body(response,
			    "{\"status\":\"ok\",\"response\":{\"domain\":");
			rvl_signup_whitelist_to_json(
			    rvl_httpd_response_body_get(response),
			    universe->id);
			body(response, "}}");
			json_object_put(json);
			return RVL_URL_OK;
		}
		bool create = strcmp(name, "create") == 0;
		bool verify = strcmp(name, "verify") == 0;
		bool resend = strcmp(name, "resend") == 0;
		if (!create && !verify && !resend) {
			json_object_put(json);
			return RVL_URL_OK;
		}
		if (!rvl_request_json_object(
		        &form, json, "form", 0, &refusal)) {
			if (rvl_error_code(&refusal) == ENOENT)
				error = {
				    "missing form", "invalid_request", kClient};
			goto fail;
		}
		const char *username, *email, *token, *given;
		if (!form_string(&username, form, "username", &refusal) ||
		    !form_string(&email, form, "email", &refusal) ||
		    !form_string(&token, form, "token", &refusal) ||
		    !form_string(&given, form, "password", &refusal))
			goto fail;
		if ((create || resend) && username == nullptr) {
			error = {
			    "missing username", "invalid_request", kClient};
			goto fail;
		}
		if (create && email == nullptr) {
			error = {"missing email", "invalid_request", kClient};
			goto fail;
		}
		if (verify && token == nullptr) {
			error = {"missing token", "invalid_request", kClient};
			goto fail;
		}
		char base[512];
		std::string key;
		if (create) {
			const char *domain;
			if (!domain_allowed(
			        universe, email, &error, &domain, &key))
				goto fail;
		}
		if ((create || resend) &&
		    !rvl_mail_link_base(base, sizeof base)) {
			error = {"could not determine hostname",
			    "internal_error", kServer};
			goto fail;
		}
		// What may make rows or send mail without a credential is
		// rated, from here on, by what the request itself says, so
		// that no answer depends on what is stored. Its mail rates
		// first, only looked at: while one is spent, every such
		// request is refused alike, whatever it would have found,
		// and counts for nothing. Then its source, counted for every
		// such request that gets further, whatever comes of it.
		rvl_rate_take_t takes[2];
		if (create || resend) {
			mail_rates(takes, create, create ? key : username);
			if (!rvl_rate_peek(takes, 2)) {
				error = kThrottledMail;
				goto fail;
			}
			const rvl_rate_take_t source = {signup_sources,
			    rvl_login_throttle_peer(request), kPerSource};
			if (!rvl_rate_take(&source, 1)) {
				error = kThrottledSource;
				goto fail;
			}
		}
		// Only a request about to mail takes from its mail rates. One
		// that finds them spent by another request since it looked
		// is refused as above, and makes and mails nothing: no answer
		// says "ok" for a mail that does not go.
		if (resend) {
			mox_configuration_signup_pending_t pending;
			if (rvl_signup_pending_from_username(
			        &pending, universe->id, username)) {
				if (!rvl_rate_take(takes, 2)) {
					error = kThrottledMail;
					goto fail;
				}
				rvl_error_t e = {};
				if (!rvl_signup_mail(base, &pending, &e)) {
					rvl_rate_give_back(takes, 2);
					error = {
					    "please contact your administrator "
					    "or support team",
					    "internal_error", kServer};
					goto fail;
				}
			}
			body(response, "{\"status\":\"ok\"}");
			json_object_put(json);
			return RVL_URL_OK;
		}
		if (create) {
			mox_configuration_signup_pending_t pending;
			if (create_finds(universe, username, email, key,
			        &pending) == create_fate::nothing) {
				body(response, "{\"status\":\"ok\"}");
				json_object_put(json);
				return RVL_URL_OK;
			}
			if (!rvl_rate_take(takes, 2)) {
				error = kThrottledMail;
				goto fail;
			}
		}
		const char *password = "";
		if (!create) {
			mox_configuration_signup_pending_t pending;
			password = given != nullptr ? given : "";
			if (!rvl_signup_pending_from_token(
			        &pending, universe->id, token)) {
				error = kBadToken;
				goto fail;
			}
			if (strcmp(pending.method, "password") == 0 &&
			    *password == '\0') {
				error = {"missing password", "invalid_request",
				    kClient};
				goto fail;
			}
		}
		auto *p = new (std::nothrow) pum_request{};
		if (p == nullptr) {
			if (create)
				rvl_rate_give_back(takes, 2);
			goto fail;
		}
		p->json = json;
		p->request = request;
		p->response = response;
		p->universe = universe;
		p->universe_id = universe->id;
		p->username = username;
		p->email = email;
		p->token = token;
		p->password = password;
		if (create) {
			// Answered before anything is made or mailed, the same
			// for every name and address: what follows on the
			// maintenance unit is nobody's to time.
			snprintf(p->base, sizeof p->base, "%s", base);
			p->takes[0] = takes[0];
			p->takes[1] = takes[1];
			p->request = nullptr;
			p->response = nullptr;
			p->universe = nullptr;
			rvl_pu_send(rvl_maintainer_pu_get(), create_task, p,
			    create_join);
			body(response, "{\"status\":\"ok\"}");
			return RVL_URL_OK;
		}
		if (!defer(p, verify_task, verify_join)) {
			p->json = nullptr;
			delete p;
			goto fail;
		}
		return RVL_URL_DEFERRED;
	}
fail:
	json_object_put(json);
	if (rvl_error_code(&refusal) != 0 &&
	    error.message == kUnknown.message) {
		// The member was there but of another type.
		error = {
		    rvl_error_message(&refusal), "invalid_request", kClient};
	}
	reply_error(response, error);
	// Memory that ran out is the server's, for a while.
	if (no_memory)
		rvl_httpd_response_status_code_set(response,
		    (rvl_httpd_response_status_code_t)rvl_httpd_error_status(
		        RVL_HTTPD_E_OOM));
	return RVL_URL_ERROR;
}
