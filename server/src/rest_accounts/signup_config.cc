/*
 * Keeps two linked lists in step with configuration objects: domains open to self sign-up, and
 * sign-ups waiting for activation. The event handlers check a new object, push an entry that
 * borrows its texts and store the entry in the object's header.owner, from where a delete takes it
 * to unlink it. Lookups walk a list from its atomic head and skip entries of other universes. They
 * need no lock, because an entry is complete before it is published and is freed only after a
 * grace period.
 */
#include "rest_accounts/signup_config.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include <openssl/crypto.h>

#include "base/cbuf.h"
#include "base/digest.h"
#include "base/escape.h"
#include "base/log.h"
#include "core/smr.h"
#include "mail/smtp.h"
#include "tenancy/universe.h"

namespace {

// Texts are borrowed from the configuration object, which outlives the
// entry (a deleted object's texts are freed after the same grace period).
struct wl {
	std::atomic<wl *> next;
	uint64_t universe;
	const char *domain;
	const char *method;
	rvl_user_role_t role;
	// Lives inside the entry, so retiring one needs no allocation that could fail; entry_free gets
	// from its address back to the entry.
	rvl_ck_entry_t smr_entry;
};

struct pending {
	std::atomic<pending *> next;
	uint64_t universe;
	const char *email, *username, *method, *token, *metadata;
	rvl_user_role_t role;
	rvl_ck_entry_t smr_entry;
};

// Newest first. Written on the maintenance unit only.
std::atomic<wl *> whitelist;
std::atomic<pending *> pendings;

// Public mail providers, sorted without case; a sign-up domain must be an
// organisation's own.
const char *const email_providers[] = {
    "163.com",
    "aim.com",
    "aol.com",
    "bk.ru",
    "comcast.net",
    "fastmail.com",
    "fastmail.fm",
    "free.fr",
    "gmail.com",
    "gmx.com",
    "gmx.de",
    "gmx.net",
    "googlemail.com",
    "hey.com",
    "hotmail.co.uk",
    "hotmail.com",
    "hotmail.de",
    "hotmail.fr",
    "hushmail.com",
    "icloud.com",
    "inbox.ru",
    "laposte.net",
    "libero.it",
    "list.ru",
    "live.com",
    "mac.com",
    "mail.com",
    "mail.ru",
    "me.com",
    "msn.com",
    "naver.com",
    "orange.fr",
    "outlook.com",
    "pm.me",
    "proton.me",
    "protonmail.ch",
    "protonmail.com",
    "qq.com",
    "rediffmail.com",
    "rocketmail.com",
    "t-online.de",
    "tutanota.com",
    "web.de",
    "yahoo.co.uk",
    "yahoo.com",
    "yahoo.de",
    "yahoo.fr",
    "yandex.com",
    "yandex.ru",
    "ymail.com",
    "zoho.com",
};

// Puts a filled entry at the head. Only one thread may write: loading and storing the head are
// separate steps, and a second writer's entry could be lost in between.
template <typename T>
void
push(std::atomic<T *> &head, T *entry)
{
	entry->next.store(
	    head.load(std::memory_order_relaxed), std::memory_order_relaxed);
	// Release pairs with the readers' acquire loads: whoever sees the new head also sees the
	// entry's fields and its next pointer.
	head.store(entry, std::memory_order_release);
}

template <typename T>
void
entry_free(rvl_ck_entry_t *e)
{
	free(reinterpret_cast<T *>(
	    reinterpret_cast<char *>(e) - offsetof(T, smr_entry)));
}

// Unlinks the entry and frees it after the grace period: readers may be
// walking through it.
template <typename T>
void
unlink_retire(std::atomic<T *> &head, T *entry)
{
	// Points at the pointer that leads to the current entry, first the head and then some entry's
	// next, so removing the first entry needs no case of its own.
	std::atomic<T *> *link = &head;
	for (T *e = link->load(); e != nullptr; e = link->load()) {
		if (e == entry) {
			// The removed entry keeps its own next, so a reader standing on it still reaches the
			// rest of the list.
			link->store(e->next.load(), std::memory_order_release);
			rvl_smr_call(&entry->smr_entry, entry_free<T>);
			return;
		}
		link = &e->next;
	}
}

// 1 to 4 dots, letters, digits, '-', '.' and '_' only.
bool
domain_valid(const char *d)
{
	// "example.com" passes with one dot; "localhost" with none is refused, as is a name with five.
	// The character set also keeps out quotes and backslashes, on which
	// rvl_signup_whitelist_to_json relies.
	int dots = 0;
	if (d == nullptr || *d == '\0')
		return false;
	for (const char *p = d; *p != '\0'; p++) {
		char c = *p;
		if (c == '.')
			dots++;
		else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		             (c >= '0' && c <= '9') || c == '-' || c == '_'))
			return false;
	}
	return dots >= 1 && dots <= 4;
}

// Returns the newest match. Callers give either a username or a token and null for the other; a
// null one matches nothing, and neither does a null text in an entry. Usernames are compared with
// case.
const pending *
pending_find(uint64_t universe, const char *username, const char *token)
{
	for (pending *p = pendings.load(std::memory_order_acquire);
	     p != nullptr; p = p->next.load(std::memory_order_acquire)) {
		if (p->universe != universe)
			continue;
		if (username != nullptr && p->username != nullptr &&
		    strcmp(p->username, username) == 0)
			return p;
		// Tokens are secrets: no early exit on the first differing byte.
		if (token != nullptr && p->token != nullptr &&
		    strlen(p->token) == strlen(token) &&
		    CRYPTO_memcmp(p->token, token, strlen(token)) == 0)
			return p;
	}
	return nullptr;
}

// Copies no text: const is cast away only because the object's fields are char *. The caller must
// neither free nor change the texts, nor keep them beyond the entry's life.
void
pending_fill(mox_configuration_signup_pending_t *out, const pending *p)
{
	*out = {};
	out->header.path = "configuration/signup_pending";
	out->header.id = MOX_CONFIGURATION_signup_pending;
	out->header.ns = -1;
	out->universe = (int64_t)p->universe;
	out->username = const_cast<char *>(p->username);
	out->email = const_cast<char *>(p->email);
	out->method = const_cast<char *>(p->method);
	out->token = const_cast<char *>(p->token);
	out->metadata = const_cast<char *>(p->metadata);
	out->role = const_cast<char *>(rvl_user_role_to_string(p->role));
}

} // namespace

// Binary search that narrows to one candidate and tests equality once at the end. Whole names are
// compared, so a provider's subdomain is not found. The table must stay sorted, and domain must
// not be null.
bool
popular_email_provider(const char *domain)
{
	size_t count = sizeof email_providers / sizeof email_providers[0];
	const char *const *base = email_providers;

	// A match, if there is one, stays within base[0] to base[count - 1]. For "gmail.com" count
	// goes 51, 26, 13, 7, 4, 2, 1 and base moves to index 6 and then to 8, where the name is.
	while (count > 1) {
		size_t half = count / 2;
		if (strcasecmp(base[half], domain) <= 0)
			base += half;
		count -= half;
	}
	return strcasecmp(*base, domain) == 0;
}

rvl_user_role_t
rvl_signup_whitelist_role(
    uint64_t universe, const char *domain, const char **method)
{
	for (wl *w = whitelist.load(std::memory_order_acquire); w != nullptr;
	     w = w->next.load(std::memory_order_acquire)) {
		// Creation does not look for duplicates, so a domain may occur twice. The newest comes
		// first and wins; once it is deleted, the older one applies again.
		if (w->universe == universe &&
		    strcasecmp(w->domain, domain) == 0) {
			if (method != nullptr)
				*method = w->method;
			return w->role;
		}
	}
	// *method is left as it was, so callers must go by the role.
	return RVL_USER_ROLE_NONE;
}

bool
rvl_signup_whitelist_to_json(rvl_cbuf_t **buffer, uint64_t universe)
{
	bool ok = rvl_cbuf_append(buffer, "[", 1);
	bool first = true;

	for (wl *w = whitelist.load(std::memory_order_acquire);
	     ok && w != nullptr; w = w->next.load(std::memory_order_acquire)) {
		if (w->universe != universe)
			continue;
		// Domains hold no character that needs escaping.
		ok = rvl_cbuf_printf(
		         buffer, "%s\"%s\"", first ? "" : ",", w->domain) >= 0;
		first = false;
	}
	return ok && rvl_cbuf_append(buffer, "]", 1);
}

bool
rvl_signup_pending_from_username(mox_configuration_signup_pending_t *out,
    uint64_t universe, const char *username)
{
	const pending *p = pending_find(universe, username, nullptr);
	if (p == nullptr)
		return false;
	pending_fill(out, p);
	return true;
}

bool
rvl_signup_pending_from_token(mox_configuration_signup_pending_t *out,
    uint64_t universe, const char *token)
{
	const pending *p = pending_find(universe, nullptr, token);
	if (p == nullptr)
		return false;
	pending_fill(out, p);
	return true;
}

bool
rvl_signup_pending_exists(uint64_t universe, const char *username)
{
	return pending_find(universe, username, nullptr) != nullptr;
}

bool
rvl_signup_email_key(const char *email, std::string *key)
{
	static const char specials[] = "!#$%&'*+-/=?^_`{|}~";
	const char *at = email != nullptr ? strrchr(email, '@') : nullptr;
	if (at == nullptr || at == email)
		return false;
	std::string local;
	bool tag = false;
	for (const char *c = email; c < at; c++) {
		unsigned char u = (unsigned char)*c;
		bool dot = u == '.';
		// A dot may not come first, last or before another dot. isalnum can accept bytes above
		// 0x7F in some locales, hence the extra bound; strchr would also find the terminating NUL
		// of specials, hence the test for it.
		if (dot ? c == email || c + 1 == at || c[1] == '.'
		        : !(isalnum(u) && u < 0x80) &&
		            (u == '\0' || strchr(specials, u) == nullptr))
			return false;
		// From the first '+' on nothing is stored, but the characters are still checked, so a bad
		// one in the tag refuses the address too.
		tag = tag || u == '+';
		if (!tag)
			local += (char)tolower(u);
	}
	if (local.empty())
		return false;
	*key = local + "@";
	for (const char *c = at + 1; *c != '\0'; c++)
		*key += (char)tolower((unsigned char)*c);
	return true;
}

bool
rvl_signup_pending_from_email(mox_configuration_signup_pending_t *out,
    uint64_t universe, const std::string &key)
{
	std::string other;
	for (pending *p = pendings.load(std::memory_order_acquire);
	     p != nullptr; p = p->next.load(std::memory_order_acquire)) {
		if (p->universe != universe || p->email == nullptr)
			continue;
		// One stored otherwise (made by an administrator) is
		// compared as a whole, without case.
		if (rvl_signup_email_key(p->email, &other)
		        ? other == key
		        : strcasecmp(p->email, key.c_str()) == 0) {
			pending_fill(out, p);
			return true;
		}
	}
	return false;
}

bool
rvl_signup_mail(const char *base, const mox_configuration_signup_pending_t *p,
    rvl_error_t *error)
{
	const char *set =
	    p->method != nullptr && strcmp(p->method, "password") == 0
	    ? "true"
	    : "false";
	// Both go into a query string.
	char *username =
	    rvl_url_encode(p->username != nullptr ? p->username : "");
	char *token = rvl_url_encode(p->token != nullptr ? p->token : "");
	bool ok = username != nullptr && token != nullptr &&
	    rvl_smtp_send(p->email, "Your Vexlund account is ready", nullptr,
	        nullptr, error,
	        "Welcome to Vexlund.\r\n\r\nYour username for login "
	        "is %s. Activate your account by going to:\r\n"
	        "%sactivate?token=%s&username=%s&set=%s\r\n\r\n"
	        "-- Vexlund [https://www.vexlund.com]\r\n",
	        p->username != nullptr ? p->username : "", base, token,
	        username, set);
	// A failed encoding skips the sending, so the error is set here; otherwise rvl_smtp_send was
	// given error to fill in.
	if (username == nullptr || token == nullptr)
		rvl_error_set(error, "out of memory", 12);
	free(username);
	free(token);
	return ok;
}

// All checks of a create come before the allocation, so a refusal has nothing to undo.
bool
rvl_signup_whitelist_event(mox_model_t *, mox_op_t op,
    mox_object_header_t *object, void *, mox_error_t *error)
{
	auto *o =
	    reinterpret_cast<mox_configuration_signup_whitelist_t *>(object);
	rvl_auth_method_t method;

	switch (op) {
	case MOX_OP_CREATE: {
		if (rvl_universe_from_id((uint64_t)o->universe) == nullptr)
			return mox_refuse_object(
			    error, "universe not found", (int32_t)o->universe);
		if (!rvl_user_method_parse(o->method, &method))
			return mox_refuse_object(
			    error, "invalid method specified");
		rvl_user_role_t role =
		    rvl_user_role_from_string(nullptr, o->role);
		if (role == RVL_USER_ROLE_NONE)
			return mox_refuse_object(error, "unknown role");
		// Self sign-up makes members or guests, nothing else.
		if (role != RVL_USER_ROLE_MEMBER && role != RVL_USER_ROLE_GUEST)
			return mox_refuse_object(
			    error, "only member and guest roles permitted");
		if (!domain_valid(o->domain))
			return mox_refuse_object(error, "invalid domain");
		// Must follow domain_valid, which refuses the null that strcasecmp could not take.
		if (popular_email_provider(o->domain))
			return mox_refuse_object(error,
			    "free e-mail providers may not be "
			    "used for self sign-up");
		auto *w = static_cast<wl *>(calloc(1, sizeof(wl)));
		if (w == nullptr)
			return mox_refuse(error,
			    "failed to allocate whitelist entry", ENOMEM);
		w->universe = (uint64_t)o->universe;
		w->domain = o->domain;
		w->method = o->method;
		w->role = role;
		push(whitelist, w);
		o->header.owner = w;
		return true;
	}
	case MOX_OP_DELETE:
		// No owner means no entry to remove; clearing it below keeps a second delete from retiring
		// the same entry twice.
		if (o->header.owner != nullptr)
			unlink_retire(
			    whitelist, static_cast<wl *>(o->header.owner));
		o->header.owner = nullptr;
		return true;
	case MOX_OP_MUTATE:
		return mox_refuse_object(error, "unsupported operation");
	case MOX_OP_CTOR:
	case MOX_OP_REFRESH:
		return true;
	default:
		return false;
	}
}

bool
rvl_signup_pending_event(mox_model_t *, mox_op_t op,
    mox_object_header_t *object, void *, mox_error_t *error)
{
	auto *o =
	    reinterpret_cast<mox_configuration_signup_pending_t *>(object);
	uint64_t universe = (uint64_t)o->universe;
	rvl_auth_method_t method;

	switch (op) {
	case MOX_OP_CTOR: {
		// An object with a previous one keeps the token it carries; otherwise a new one is drawn.
		if (o->header.previous != nullptr)
			return true;
		rvl_sha256_t key;
		char *token =
		    static_cast<char *>(malloc(2 * RVL_SHA256_LEN + 1));
		if (token == nullptr || !rvl_sha256_gen(&key)) {
			free(token);
			return mox_refuse(error, "failed to randomize token");
		}
		rvl_sha256_to_string(token, &key);
		free(o->token); // whatever the request gave is replaced
		// The object owns the token from here on; the entry made at create only borrows it.
		o->token = token;
		return true;
	}
	case MOX_OP_CREATE: {
		if (pending_find(universe, nullptr, o->token) != nullptr)
			return mox_refuse_object(
			    error, "duplicate pending item found");
		if (o->username != nullptr &&
		    pending_find(universe, o->username, nullptr) != nullptr)
			return mox_refuse_object(
			    error, "pending signup already exists for user");
		if (!rvl_user_method_parse(o->method, &method))
			return mox_refuse_object(
			    error, "invalid method specified");
		// The universe itself is needed here, not just its existence as in the whitelist:
		// rvl_user_get below takes its name.
		rvl_universe_t *u = rvl_universe_from_id(universe);
		if (u == nullptr)
			return mox_refuse_object(
			    error, "universe not found", (int32_t)o->universe);
		rvl_user_role_t role =
		    rvl_user_role_from_string(nullptr, o->role);
		if (role == RVL_USER_ROLE_NONE)
			return mox_refuse_object(error, "unknown role");
		if (o->username != nullptr &&
		    rvl_user_get(u->name, o->username) != nullptr)
			return mox_refuse_object(error, "username exists");
		auto *p = static_cast<pending *>(calloc(1, sizeof(pending)));
		if (p == nullptr)
			return mox_refuse(error, "allocation failure", ENOMEM);
		p->universe = universe;
		p->email = o->email;
		p->username = o->username;
		p->method = o->method;
		p->token = o->token;
		p->metadata = o->metadata;
		p->role = role;
		push(pendings, p);
		o->header.owner = p;
		return true;
	}
	case MOX_OP_DELETE:
		if (o->header.owner != nullptr)
			unlink_retire(
			    pendings, static_cast<pending *>(o->header.owner));
		o->header.owner = nullptr;
		return true;
	case MOX_OP_MUTATE:
		return mox_refuse_object(error, "unsupported operation");
	// Refused explicitly, because the default here accepts the remaining operations, while the
	// whitelist's default refuses them.
	case MOX_OP_STATE:
		return false;
	default:
		return true;
	}
}

void
_mox_i_register_signup_whitelist_1(void)
{
	mox_route(
	    "configuration/signup_whitelist", rvl_signup_whitelist_event, 0);
}

void
_mox_i_register_signup_pending_1(void)
{
	mox_route("configuration/signup_pending", rvl_signup_pending_event, 0);
}
