/*
 * Keeps one in-memory record per cached user object and answers from it who a user is, what she
 * may reach and how many logins failed. Object events drive it: the constructor step checks a
 * password and swaps it for its hash, then creation or replacement parses that hash into a new
 * record and publishes it in a shared array. A changed user gets a new record, and the old one is
 * freed through a deferred call because lookups may still hold it; just the atomic fields change
 * in place. A superuser count guards the last superuser against deletion and demotion.
 */
#include "tenancy/user.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <vector>

#include "base/array.h"
#include "base/cbuf.h"
#include "base/config.h"
#include "base/digest.h"
#include "base/log.h"
#include "core/metrics.h"
#include "core/smr.h"
#include "daemon/registrars.h"
#include "mox/configuration/types.h"
#include "objstore/license.h"
#include "services/audit.h"
#include "tenancy/session.h"
#include "tenancy/universe.h"

// Zero means no maximum: attempts are then neither counted nor refused.
uint32_t rvl_user_max_auth_tries;

namespace {

typedef mox_configuration_users_t users_object;

// State shared by the event handlers and the lookups below.
struct {
	struct rvl_array users; // creation order
	// Leaves out superusers withdrawn by a pending deletion, so it can be lower than the number of
	// superuser records in the array.
	unsigned int superuser_count;
	// Stays null when there is no metric root at initialization, so it is tested before use.
	struct rvl_metric_counter *user_count;
	// Set while a login's own hash upgrade runs: the password given is
	// the current one, so the rules for a new password do not apply.
	bool upgrading;
	bool ready;
} user_ctx;

// Indexed by rvl_user_role_t, strongest role first. rvl_user_role compares the numbers, so the
// order here and in the enum must stay the same.
const char *const role_names[] = {"admin", "member", "guest", "none"};
// Indexed by rvl_auth_method_t; the parser turns a position in this table straight into the enum
// value.
const char *const method_names[] = {"password", "pam", "saml", "noauth"};

// A user whose universe cannot be found (its row removed under it) belongs
// to no universe: it matches a lookup only when the lookup names none.
bool
universe_matches(const rvl_user_t *u, const char *universe)
{
	// A superuser matches whatever universe is named, so name and email lookups find her from
	// every tenant.
	return u->superuser || universe == nullptr ||
	    (u->universe != nullptr && strcmp(u->universe, universe) == 0);
}

// Space, digits and ASCII punctuation.
bool
has_number_or_symbol(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		// The three ranges are the ASCII gaps around the letters: space to '@', '[' to '`' and '{'
		// to '~'. "abcdefg1" passes on '1' (49), while a byte of 127 or more, as in UTF-8 text,
		// does not count.
		if ((p[i] >= 32 && p[i] <= 64) || (p[i] >= 91 && p[i] <= 96) ||
		    (p[i] >= 123 && p[i] <= 126))
			return true;
	}
	return false;
}

// The blob carries a length and no terminator, but the hash functions take a C string. The caller
// owns the copy and releases it with plaintext_free, so that it is wiped first.
char *
plaintext_copy(const mox_blob_t *b)
{
	auto *s = static_cast<char *>(malloc(b->length + 1));
	if (s == nullptr)
		return nullptr;
	memcpy(s, b->data, b->length);
	s[b->length] = '\0';
	return s;
}

void
plaintext_free(char *s)
{
	if (s == nullptr)
		return;
	rvl_auth_wipe(s, strlen(s));
	free(s);
}

// The password column was given in this request (not shared with the
// previous version).
bool
password_given(const users_object *o)
{
	// Compares the pointers, not the bytes: an untouched column still points at the previous
	// version's buffer, while the same password sent again has its own buffer and counts as given.
	auto *prev = reinterpret_cast<const users_object *>(o->header.previous);
	return prev == nullptr || o->password.data != prev->password.data;
}

// Drops the object's password bytes, freeing them only when they are this
// version's own.
void
password_clear(users_object *o)
{
	// A shared buffer still belongs to the previous version. Wiping or freeing it here would
	// destroy the hash that version is using, so then just the pointer is dropped.
	if (o->password.data != nullptr && password_given(o)) {
		rvl_auth_wipe(o->password.data, o->password.length);
		free(o->password.data);
	}
	o->password.data = nullptr;
	o->password.length = 0;
}

// Checks a new plaintext, so it must run before password_store replaces the bytes by a hash. The
// length is counted in bytes, not characters.
bool
password_rules(const users_object *o, mox_error_t *error)
{
	const mox_blob_t *pw = &o->password;

	if (pw->length < 8)
		return mox_refuse_object(
		    error, "password must be as least 8 characters");
	if (!has_number_or_symbol(pw->data, pw->length))
		return mox_refuse_object(error,
		    "password must contain at least one number or symbol");
	if (o->username != nullptr && strlen(o->username) == pw->length &&
	    memcmp(o->username, pw->data, pw->length) == 0)
		return mox_refuse_object(
		    error, "password is the same as user name");
	auto *prev = reinterpret_cast<const users_object *>(o->header.previous);
	if (prev == nullptr || prev->password.length == 0)
		return true;
	rvl_auth_hash_t h;
	// A previous value that does not parse as a hash cannot be compared, so the reuse rule is
	// passed over and the password accepted.
	if (!rvl_auth_hash_parse(
	        &h, prev->password.data, prev->password.length))
		return true;
	char *plain = plaintext_copy(pw);
	if (plain == nullptr)
		return mox_refuse(
		    error, "Failed to allocate password memory", ENOMEM);
	// The test gets the previous version's user name, the one the old hash belonged to, even if
	// this request also renames the user.
	bool same = rvl_auth_hash_test(&h, prev->username, plain);
	plaintext_free(plain);
	if (same)
		return mox_refuse_object(
		    error, "new password is the same as the previous one");
	return true;
}

// Replaces the plaintext the request carried by its hash.
bool
password_store(users_object *o, mox_error_t *error)
{
	rvl_log(RVL_LOG_DEBUG, "Updating password: %zu\n",
	    (size_t)o->password.length);
	char *plain = plaintext_copy(&o->password);
	if (plain == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to allocate password memory.\n");
		return mox_refuse(error, "invalid password field", ENOMEM);
	}
	rvl_auth_hash_t h;
	// The hash is complete and its buffer allocated before the object is touched, so a failure on
	// the way leaves the password column as it was.
	bool ok = rvl_auth_hash_set(&h, plain);
	plaintext_free(plain);
	if (!ok) {
		rvl_log(RVL_LOG_ERROR, "Failed to hash password.\n");
		return mox_refuse(error, "invalid password field");
	}
	size_t n;
	const uint8_t *bytes = rvl_auth_hash_bytes(&h, &n);
	auto *stored = static_cast<uint8_t *>(malloc(n));
	if (stored == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to allocate password memory.\n");
		return mox_refuse(error, "invalid password field", ENOMEM);
	}
	memcpy(stored, bytes, n);
	// Must come before the new pointer is set: it wipes and frees the plaintext, which it finds
	// through the column's current pointer.
	password_clear(o);
	o->password.data = stored;
	o->password.length = n;
	return true;
}

// Validates a new version of the object and brings its password column into stored form. It runs
// ahead of create and replace, whose fill expects a hash there and not plaintext.
bool
ctor(users_object *o, mox_error_t *error)
{
	rvl_auth_method_t method;
	auto *prev = reinterpret_cast<const users_object *>(o->header.previous);

	if (!rvl_user_method_parse(o->method, &method))
		return mox_refuse_object(
		    error, "invalid authentication method");

	// Only the password method keeps a hash: a user of another method
	// has none, so that switching it to the password method later can
	// never make some old or empty password valid.
	if (method != RVL_AUTH_METHOD_PASSWORD) {
		password_clear(o);
	} else if (user_ctx.upgrading) {
		if (!password_store(o, error))
			return false;
	} else {
		bool given = password_given(o) && o->password.data != nullptr;
		// An earlier hash counts only if the previous version also used the password method;
		// otherwise a switch to that method must bring a password.
		bool had_hash = false;
		if (prev != nullptr) {
			rvl_auth_method_t pm;
			had_hash = prev->password.length > 0 &&
			    rvl_user_method_parse(prev->method, &pm) &&
			    pm == RVL_AUTH_METHOD_PASSWORD;
		}
		// With neither a new password nor an earlier hash the user would have nothing to log in
		// with. An edit that leaves the column alone gets past this on the earlier hash, and skips
		// the rules and the hashing below.
		if (!given && !had_hash)
			return mox_refuse_object(
			    error, "password must be as least 8 characters");
		if (given && !password_rules(o, error))
			return false;
		if (given && !password_store(o, error))
			return false;
	}

	rvl_universe_t *u = rvl_universe_from_id((uint64_t)o->universe);
	// When the universe is not found the name passed is null, and the email is then looked up
	// across all universes.
	rvl_user_t *other =
	    rvl_user_from_email(u != nullptr ? u->name : nullptr, o->email);
	// The cache still holds this user's own record during a change. A match with the same user
	// name is taken for that record, not for a conflict.
	if (other != nullptr &&
	    (o->username == nullptr ||
	        strcmp(other->username, o->username) != 0))
		return mox_refuse_object(
		    error, "email is already used by another user");
	return true;
}

// Sets the record's fields from the object, for a new record and for a copy of an old one alike.
// The strings are borrowed, not copied, so the record depends on the object and the universe
// record that hold them.
bool
fill(rvl_user_t *r, const users_object *o, mox_error_t *error)
{
	r->uid.id = o->uid;
	r->email = o->email;
	r->username = o->username;
	rvl_universe_t *u = rvl_universe_from_id((uint64_t)o->universe);
	r->universe = u != nullptr ? u->name : nullptr;
	r->universe_id = (uint32_t)o->universe;
	if (!rvl_user_method_parse(o->method, &r->auth_descr.method))
		return mox_refuse_object(
		    error, "invalid authentication method");
	// In a copied record this removes the old hash, so a method without a password keeps none. The
	// cleared bytes also matter to replace, which compares the whole description to detect a
	// change.
	memset(&r->auth_descr.u, 0, sizeof r->auth_descr.u);
	if (r->auth_descr.method == RVL_AUTH_METHOD_PASSWORD &&
	    o->password.length > 0 &&
	    !rvl_auth_hash_parse(&r->auth_descr.u.by_password.hash,
	        o->password.data, o->password.length))
		return mox_refuse_object(error, "invalid password field");
	// Must be set before the role is resolved: rvl_user_role_from_string reads it from the record
	// and gives a superuser the admin role whatever the text says.
	r->superuser = o->superuser != 0;
	r->role = rvl_user_role_from_string(r, o->role);
	if (r->role == RVL_USER_ROLE_NONE)
		return mox_refuse_object(error, "invalid role");
	return true;
}

// The identity handed to the customer-messaging integration, and its HMAC
// under the configured secret.
bool
guid_make(rvl_user_t *r, const users_object *o, mox_error_t *error)
{
	// Without a secret both strings stay null, and the getters return null.
	if (rvl_config_intercom_secret == nullptr)
		return true;
	rvl_universe_t *u = rvl_universe_from_id((uint64_t)o->universe);
	const char *install = rvl_license_uuid_string_get();
	char text[256];
	// Joins user id, creation time, universe id, universe creation time and installation id. User
	// 7 created at 100 in universe 3 created at 50 gives "7-100-3-50-" followed by the
	// installation id.
	int n = snprintf(text, sizeof text, "%lld-%jd-%lld-%jd-%s",
	    (long long)o->uid, (intmax_t)o->header.st.create,
	    (long long)(u != nullptr ? u->id : 0),
	    (intmax_t)(u != nullptr ? u->create_ts : 0),
	    install != nullptr ? install : "");
	// snprintf returns the length it needed, so a result of 256 or more means the text was cut;
	// hashing a cut text could give two users the same guid.
	if (n < 0 || (size_t)n >= sizeof text)
		return mox_refuse(error, "failed to generate guid");
	rvl_sha256_t digest;
	if (!rvl_sha256_create(&digest, text, (size_t)n))
		return mox_refuse(error, "failed to create guid hash");
	// A SHA-256 digest is 32 bytes: 64 hex digits and the terminator.
	r->guid = static_cast<char *>(malloc(65));
	if (r->guid == nullptr)
		return mox_refuse(error, "failed to allocate guid");
	rvl_sha256_to_string(r->guid, &digest);
	uint8_t mac[RVL_SHA256_LEN];
	unsigned int mac_length = 0;
	// The HMAC covers the guid in its text form, not the raw digest.
	if (!rvl_hmac_calc(rvl_config_intercom_secret, r->guid, mac,
	        &mac_length, nullptr) ||
	    mac_length != RVL_SHA256_LEN) {
		free(r->guid);
		// The caller frees a failed record with record_free_all, which would free the guid a
		// second time if the pointer stayed.
		r->guid = nullptr;
		return mox_refuse(error, "failed to generate hmac");
	}
	r->intercom_hmac = static_cast<char *>(malloc(65));
	if (r->intercom_hmac == nullptr) {
		free(r->guid);
		r->guid = nullptr;
		return mox_refuse(error, "failed to generate hmac string");
	}
	rvl_sha256_t m;
	memcpy(m.value, mac, sizeof m.value);
	rvl_sha256_to_string(r->intercom_hmac, &m);
	rvl_log(
	    RVL_LOG_DEBUG, "guid: %s hmac: %s\n", r->guid, r->intercom_hmac);
	return true;
}

// Frees a record but not its guid and HMAC strings. For a record whose strings belong to another
// one: the old record after a replacement, or a copy that was given up.
void
record_free(void *p)
{
	auto *r = static_cast<rvl_user_t *>(p);
	rvl_auth_wipe(&r->auth_descr, sizeof r->auth_descr);
	free(r);
}

// For a record that still owns its strings. The void pointer lets it serve as the callback of
// rvl_smr_defer.
void
record_free_all(void *p)
{
	auto *r = static_cast<rvl_user_t *>(p);
	free(r->guid);
	free(r->intercom_hmac);
	record_free(r);
}

// False with *taken when another record has the user's name in its
// universe (the object's conflict); false alone when the cache fails.
bool
cache_add(rvl_user_t *r, bool *taken)
{
	*taken = false;
	{
		// The inner block ends the reader before the append below changes the array.
		rvl_array_reader g(&user_ctx.users);
		for (uint32_t i = 0; i < user_ctx.users.length; i++) {
			auto *o =
			    static_cast<rvl_user_t *>(user_ctx.users.value[i]);
			if (o == r) {
				rvl_log(RVL_LOG_ERROR,
				    "User \"%s\" duplicate entry of %p "
				    "found.\n",
				    r->username, (void *)r);
				return false;
			}
			// Names are unique within a universe, compared with case: two universes may each have
			// an "anna", one universe may not.
			if (o->universe_id == r->universe_id &&
			    strcmp(o->username, r->username) == 0) {
				rvl_log(RVL_LOG_DEBUG,
				    "User \"%s\" duplicate entries found (%p, "
				    "%p).\n",
				    r->username, (void *)o, (void *)r);
				*taken = true;
				return false;
			}
		}
	}
	bool ok = rvl_array_append(&user_ctx.users, r);
	rvl_log(RVL_LOG_DEBUG, "%s user \"%s\" (%p).\n",
	    ok ? "Added" : "Failed to add", r->username, (void *)r);
	return ok;
}

// Builds and publishes the record of a new user. Counters, sessions and the object's owner are
// touched only after the cache has accepted the record, so the earlier failures just free it.
bool
create(users_object *o, mox_error_t *error)
{
	auto *r = static_cast<rvl_user_t *>(calloc(1, sizeof(rvl_user_t)));
	if (r == nullptr)
		return mox_refuse(error, "failed to allocate user", ENOMEM);
	if (!fill(r, o, error) || !guid_make(r, o, error)) {
		record_free_all(r);
		return false;
	}
	static uint64_t accounts;
	// Numbers records from 1. A replacement copies the number along with the rest of the record,
	// so it stays with the user through changes; a refused creation still uses one up.
	r->serial = __atomic_add_fetch(&accounts, 1, __ATOMIC_RELAXED);
	// While no superuser is counted, creating anyone else is refused, so the first user has to be
	// a superuser.
	if (user_ctx.superuser_count == 0 && !r->superuser) {
		record_free_all(r);
		return mox_refuse_object(
		    error, "only initial superuser may be created");
	}
	bool taken;
	if (!cache_add(r, &taken)) {
		record_free_all(r);
		return taken ? mox_refuse_object(error, "failed to cache user")
		             : mox_refuse(error, "failed to cache user");
	}
	if (r->superuser && user_ctx.superuser_count++ == 0) {
		// Sessions opened before the first superuser have no user
		// and may do everything: none outlives the bootstrap.
		rvl_session_destroy_all();
	}
	o->header.owner = r;
	if (user_ctx.user_count != nullptr)
		rvl_metric_counter_add(user_ctx.user_count, 1);
	rvl_universe_users_add(rvl_universe_from_id(r->universe_id), 1);
	return true;
}

// The superusers withdrawn by deletions not stored yet: no longer counted,
// so that no deletion, nor a cascade of several, takes the last one.
// Maintenance unit only.
std::vector<const rvl_user_t *> &withdrawn =
    *new std::vector<const rvl_user_t *>;

// First stage of a deletion: takes a superuser out of the count while her record stays cached.
// With three superusers, a cascade lowers the count to 2, then 1, and the third withdrawal is
// refused. Either resume or remove must follow, to settle the entry.
bool
withdraw(users_object *o, mox_error_t *error)
{
	auto *r = static_cast<rvl_user_t *>(o->header.owner);
	if (r == nullptr)
		return mox_refuse(error, "failed to remove nonexistent user");
	if (!r->superuser)
		return true;
	if (user_ctx.superuser_count == 1)
		return mox_refuse_object(error, "cannot remove last superuser");
	user_ctx.superuser_count--;
	withdrawn.push_back(r);
	return true;
}

// Counted again, when withdrawn; true when it was.
bool
resume(const users_object *o)
{
	auto it = std::find(withdrawn.begin(), withdrawn.end(),
	    static_cast<const rvl_user_t *>(o->header.owner));
	if (it == withdrawn.end())
		return false;
	withdrawn.erase(it);
	user_ctx.superuser_count++;
	return true;
}

// The deletion is stored (or the creation undone): the user goes.
bool
remove(users_object *o, mox_error_t *error)
{
	auto *r = static_cast<rvl_user_t *>(o->header.owner);
	if (r == nullptr)
		return mox_refuse(error, "failed to remove nonexistent user");
	// Counted again when withdrawn: uncounted below, as one that was not.
	(void)resume(o);
	// The array comes first: if the record is not in it, nothing else is undone and the object
	// keeps its owner.
	bool ok = rvl_array_remove(&user_ctx.users, r);
	rvl_log(RVL_LOG_DEBUG, "%s user \"%s\" (%p).\n",
	    ok ? "Removed" : "Failed to remove", r->username, (void *)r);
	if (!ok)
		return mox_refuse(error, "failed to remove user");
	if (r->superuser)
		user_ctx.superuser_count--;
	rvl_universe_users_add(rvl_universe_from_id(r->universe_id), -1);
	// Her access ends at once: every session, every reset link mailed.
	rvl_session_destroy_uid(r->uid.id);
	rvl_user_reset_forget(r->uid.id);
	o->header.owner = nullptr;
	// Deferred because a lookup may have returned this record just before it left the array.
	rvl_smr_defer(record_free_all, r);
	// Minus one as an unsigned addend: in 64-bit arithmetic that wraps, 5 plus this value is 4.
	if (user_ctx.user_count != nullptr)
		rvl_metric_counter_add(user_ctx.user_count, (uint64_t)-1);
	return true;
}

// Serves changes and refreshes by building a second record and swapping it in, so a reader sees
// either the old user or the new one, never a half-written mix. An object without a record is
// created instead.
bool
replace(users_object *o, mox_error_t *error)
{
	auto *old = static_cast<rvl_user_t *>(o->header.owner);
	if (old == nullptr)
		return create(o, error);
	auto *r = static_cast<rvl_user_t *>(malloc(sizeof(rvl_user_t)));
	if (r == nullptr)
		return mox_refuse(error, "failed to allocate user", ENOMEM);
	// Carries over what fill does not set: the serial, the current project, and the guid and HMAC
	// pointers. Until the swap those strings still belong to the old record, hence record_free and
	// not record_free_all on the failures below.
	memcpy(r, old, sizeof *r);
	r->auth_failed = __atomic_load_n(&old->auth_failed, __ATOMIC_RELAXED);
	if (!fill(r, o, error)) {
		record_free(r);
		return false;
	}
	if (old->superuser && !r->superuser) {
		// Tested before the swap, so a refusal leaves both count and cache unchanged. Superusers
		// withdrawn by a pending deletion do not count as remaining ones.
		if (user_ctx.superuser_count == 1) {
			record_free(r);
			return mox_refuse_object(error,
			    "cannot modify last superuser to be non-superuser");
		}
		user_ctx.superuser_count--;
	} else if (r->superuser && !old->superuser) {
		user_ctx.superuser_count++;
	}
	rvl_array_replace_first(&user_ctx.users, old, r);
	o->header.owner = r;
	// A new password or method ends what the old one opened, wherever
	// it was.
	if (memcmp(&old->auth_descr, &r->auth_descr, sizeof r->auth_descr) != 0)
		rvl_session_destroy_uid(r->uid.id);
	// The guid and HMAC strings now belong to the new record.
	rvl_smr_defer(record_free, old);
	return true;
}

bool
_users_event_1_handler(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error)
{
	return rvl_user_event(model, op, object, state, error);
}

// Returns the first match in array order. The reader ends on return, so the record is kept alive
// only by the deferred free: use it within the current request and do not store the pointer.
rvl_user_t *
find(bool (*pred)(const rvl_user_t *, const void *), const void *arg)
{
	rvl_array_reader g(&user_ctx.users);
	for (uint32_t i = 0; i < user_ctx.users.length; i++) {
		auto *u = static_cast<rvl_user_t *>(user_ctx.users.value[i]);
		if (u != nullptr && pred(u, arg))
			return u;
	}
	return nullptr;
}

// Carries two values through find's single argument, since its predicate is a plain function
// pointer and cannot capture. A null universe means any.
struct name_query {
	const char *universe;
	const char *text;
};

} // namespace

void
_mox_i_register_users_1(void)
{
	mox_route("configuration/users", _users_event_1_handler, 0);
	mox_route_withdraws("configuration/users");
}

void
rvl_user_subsystem_init(void)
{
	rvl_log(RVL_LOG_NOTICE, "Initializing user subsystem.\n");
	// A second call changes nothing, so the cache and its records survive it.
	if (user_ctx.ready)
		return;
	if (!rvl_array_init(&user_ctx.users, 1)) {
		rvl_log(RVL_LOG_EMERG, "Failed to initialize user cache.\n");
		rvl_exit_failure();
	}
	// Audit entries name who acted through these readers.
	static const rvl_audit_identity_ops_t identity = {
	    [](const rvl_universe_t *u) -> const char * { return u->name; },
	    [](const rvl_universe_t *u) { return (int64_t)u->id; },
	    [](const rvl_user_t *u) -> const char * { return u->username; },
	    [](const rvl_user_t *u) { return u->uid.id; },
	};
	rvl_audit_identity_ops_set(&identity);
	if (rvl_metric_root != nullptr)
		user_ctx.user_count =
		    rvl_metric_counter(rvl_metric_root, "user_count");
	user_ctx.ready = true;
}

// Entry point for the events of user objects. Operations without a case are accepted, and a resume
// succeeds even when the user was not withdrawn, as for one who is no superuser.
bool
rvl_user_event(mox_model_t *, mox_op_t op, mox_object_header_t *object,
    void *state, mox_error_t *error)
{
	auto *o = reinterpret_cast<users_object *>(object);

	switch (op) {
	case MOX_OP_CTOR:
		return ctor(o, error);
	case MOX_OP_CREATE:
		return create(o, error);
	case MOX_OP_WITHDRAW:
		return withdraw(o, error);
	case MOX_OP_RESUME:
		(void)resume(o);
		return true;
	case MOX_OP_DELETE:
		return remove(o, error);
	case MOX_OP_MUTATE:
	case MOX_OP_REFRESH:
		return replace(o, error);
	case MOX_OP_STATE: {
		auto *r = static_cast<rvl_user_t *>(object->owner);
		// No guid exists when no secret is configured; the state then gets no "user_id" line.
		if (r != nullptr && r->guid != nullptr)
			rvl_cbuf_printf(static_cast<rvl_cbuf_t **>(state),
			    "\t\"user_id\" : \"%s\"\n", r->guid);
		return true;
	}
	default:
		return true;
	}
}

// Stores the current password again under a fresh hash. It goes through an ordinary object change:
// a copy carries the plaintext, and ctor hashes it with the password rules switched off, since
// "same as the previous one" would otherwise refuse it.
bool
rvl_user_password_upgrade(int64_t uid, const char *password, mox_error_t *error)
{
	mox_object_iterator_t it;
	mox_reference_t ref;
	users_object *live = nullptr;

	mox_object_iterator_init(&it, "configuration/users");
	while (mox_object_iterate(&it, &ref)) {
		auto *o = reinterpret_cast<users_object *>(ref.header);
		if (o->uid == uid) {
			live = o;
			break;
		}
	}
	if (live == nullptr)
		return mox_refuse(error, "failed to remove nonexistent user");
	auto *copy = reinterpret_cast<users_object *>(
	    _mox_object_inherit(&live->header));
	size_t n = strlen(password);
	// malloc(0) may return null, which would look like a failed allocation. The new buffer also
	// makes password_given true, so ctor wipes and frees the plaintext after hashing.
	copy->password.data = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
	if (copy->password.data == nullptr) {
		mox_object_destroy(&copy->header);
		return mox_refuse(
		    error, "Failed to allocate password memory", ENOMEM);
	}
	memcpy(copy->password.data, password, n);
	copy->password.length = n;
	// Must cover just this one change: left set, it would let any later password skip the rules.
	user_ctx.upgrading = true;
	bool ok = _mox_object_mutate(&copy->header, nullptr, error);
	user_ctx.upgrading = false;
	if (!ok)
		mox_object_destroy(&copy->header);
	return ok;
}

// The user name is compared with case, unlike the email below. With a null universe the first user
// of that name in any universe is returned.
rvl_user_t *
rvl_user_get(const char *universe, const char *username)
{
	if (username == nullptr)
		return nullptr;
	name_query q = {universe, username};
	return find(
	    [](const rvl_user_t *u, const void *a) {
		    auto *q = static_cast<const name_query *>(a);
		    return strcmp(u->username, q->text) == 0 &&
		        universe_matches(u, q->universe);
	    },
	    &q);
}

rvl_user_t *
rvl_user_from_email(const char *universe, const char *email)
{
	if (email == nullptr)
		return nullptr;
	name_query q = {universe, email};
	return find(
	    [](const rvl_user_t *u, const void *a) {
		    auto *q = static_cast<const name_query *>(a);
		    return u->email != nullptr &&
		        strcasecmp(u->email, q->text) == 0 &&
		        universe_matches(u, q->universe);
	    },
	    &q);
}

rvl_user_t *
rvl_user_from_uid(int64_t uid)
{
	// The id -1 stands for no user.
	if (uid == -1)
		return nullptr;
	return find(
	    [](const rvl_user_t *u, const void *a) {
		    return u->uid.id == *static_cast<const int64_t *>(a);
	    },
	    &uid);
}

rvl_user_t *
rvl_user_get_superuser(void)
{
	return find(
	    [](const rvl_user_t *u, const void *) { return u->superuser; },
	    nullptr);
}

unsigned int
rvl_user_superuser_sum(void)
{
	return __atomic_load_n(&user_ctx.superuser_count, __ATOMIC_ACQUIRE);
}

bool
rvl_has_superuser(void)
{
	return rvl_user_superuser_sum() != 0;
}

unsigned int
rvl_user_count(const struct rvl_universe *universe)
{
	unsigned int n = 0;
	if (universe == nullptr)
		return 0;
	rvl_array_reader g(&user_ctx.users);
	for (uint32_t i = 0; i < user_ctx.users.length; i++) {
		auto *u = static_cast<rvl_user_t *>(user_ctx.users.value[i]);
		// Ids are compared in 32 bits, the width the record keeps. Superusers count too when their
		// record carries this universe's id.
		if (u->universe_id == (uint32_t)universe->id)
			n++;
	}
	return n;
}

struct rvl_array *
rvl_users_get(void)
{
	return &user_ctx.users;
}

// Whether the user has at least the given role. Lower numbers are stronger: a member (1) passes
// for guest (2 >= 1) and fails for admin (0 >= 1).
bool
rvl_user_role(const rvl_user_t *user, rvl_user_role_t role)
{
	if (user == nullptr)
		return false;
	if (user->superuser)
		return true;
	return role >= user->role;
}

bool
rvl_user_access(const rvl_user_t *user, const struct rvl_universe *universe)
{
	// No user means full access here, whereas rvl_user_role refuses a null user. A caller that
	// needs a logged-in user has to test for one itself.
	if (user == nullptr || user->superuser)
		return true;
	// A user whose universe cannot be found has access to none, not to all.
	if (universe == nullptr || user->universe == nullptr)
		return false;
	return user->universe_id == (uint32_t)universe->id;
}

rvl_user_role_t
rvl_user_role_get(const rvl_user_t *user)
{
	return user->role;
}

const char *
rvl_user_role_to_string(rvl_user_role_t role)
{
	return (unsigned)role <= RVL_USER_ROLE_NONE ? role_names[role]
	                                            : "unknown";
}

const char *
rvl_user_role_string(const rvl_user_t *user)
{
	return rvl_user_role_to_string(user->role);
}

rvl_user_role_t
rvl_user_role_from_string(const rvl_user_t *user, const char *text)
{
	if (user != nullptr && user->superuser)
		return RVL_USER_ROLE_ADMIN;
	// A missing or empty role means member, the default.
	if (text == nullptr || *text == '\0')
		return RVL_USER_ROLE_MEMBER;
	for (int i = 0; i < RVL_USER_ROLE_NONE; i++) {
		if (strcmp(text, role_names[i]) == 0)
			return static_cast<rvl_user_role_t>(i);
	}
	// Also the answer for the text "none", which the loop stops short of; fill refuses such a
	// user.
	return RVL_USER_ROLE_NONE;
}

bool
rvl_user_method_parse(const char *text, rvl_auth_method_t *method)
{
	// Exact match with case. On failure, null text included, *method is left untouched.
	for (int i = 0; text != nullptr && i < RVL_AUTH_METHOD_NULL; i++) {
		if (strcmp(text, method_names[i]) == 0) {
			*method = static_cast<rvl_auth_method_t>(i);
			return true;
		}
	}
	rvl_log(RVL_LOG_ERROR, "Unknown authentication method: %s\n",
	    text != nullptr ? text : "(null)");
	return false;
}

const char *
rvl_auth_desc_method_string_get(rvl_auth_method_t method)
{
	// The cast turns a negative value into a huge one, so a single comparison covers both ends of
	// the table.
	return (unsigned)method < RVL_AUTH_METHOD_MAX ? method_names[method]
	                                              : "invalid";
}

const char *
rvl_user_method_get(const rvl_user_t *user)
{
	return rvl_auth_desc_method_string_get(user->auth_descr.method);
}

void
rvl_user_project_set(rvl_user_t *user, uint32_t project_id)
{
	// Relaxed order is enough: the id stands alone and publishes no other data.
	__atomic_store_n(&user->project_id, project_id, __ATOMIC_RELAXED);
}

uint32_t
rvl_user_project_get(const rvl_user_t *user)
{
	return __atomic_load_n(&user->project_id, __ATOMIC_RELAXED);
}

void
rvl_user_project_forget(uint32_t project_id)
{
	rvl_array_reader g(&user_ctx.users);
	for (uint32_t i = 0; i < user_ctx.users.length; i++) {
		auto *u = static_cast<rvl_user_t *>(user_ctx.users.value[i]);
		// Set anew for each user because a failed exchange overwrites it. Forgetting project 5, a
		// user on 5 goes to 0; one on 8 is left alone and puts 8 in this variable. A user who
		// switches project at the same moment keeps her new choice.
		uint32_t last = project_id;
		if (u != nullptr)
			__atomic_compare_exchange_n(&u->project_id, &last, 0,
			    false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
	}
}

const char *
rvl_user_guid_get(const rvl_user_t *user)
{
	return user->guid;
}

const char *
rvl_user_intercom_hmac_get(const rvl_user_t *user)
{
	return user->intercom_hmac;
}

void
rvl_user_auth_failed_inc(rvl_user_t *user)
{
	__atomic_add_fetch(&user->auth_failed, 1, __ATOMIC_RELAXED);
}

void
rvl_user_auth_failed_reset(rvl_user_t *user)
{
	__atomic_store_n(&user->auth_failed, 0, __ATOMIC_RELAXED);
}

void
rvl_user_auth_failed_forgive(rvl_user_t *user)
{
	// Without a maximum, no attempt was counted.
	if (rvl_user_max_auth_tries == 0)
		return;
	// Takes back one counted attempt. The loop retries when another login changes the counter in
	// between, with n reloaded by the failed exchange, and stops at zero so that the counter
	// cannot wrap.
	uint32_t n = __atomic_load_n(&user->auth_failed, __ATOMIC_RELAXED);
	while (n != 0 &&
	    !__atomic_compare_exchange_n(&user->auth_failed, &n, n - 1, false,
	        __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		;
}

// Counts the attempt before its outcome is known, so parallel logins cannot share the last try.
// With a maximum of 3 the first three calls are admitted and the fourth, counted as 4, is refused.
bool
rvl_user_auth_failed_admit(rvl_user_t *user)
{
	uint32_t max = rvl_user_max_auth_tries;
	return max == 0 ||
	    __atomic_add_fetch(&user->auth_failed, 1, __ATOMIC_RELAXED) <= max;
}

// Asks without counting. With a maximum of 3 it is true from a count of 3, when the next call to
// rvl_user_auth_failed_admit would be refused.
bool
rvl_user_auth_failed_exceeded(const rvl_user_t *user)
{
	uint32_t max = rvl_user_max_auth_tries;
	return max != 0 &&
	    __atomic_load_n(&user->auth_failed, __ATOMIC_RELAXED) >= max;
}

void
rvl_user_cache_clear(void)
{
	while (user_ctx.users.length > 0) {
		auto *r = static_cast<rvl_user_t *>(user_ctx.users.value[0]);
		rvl_array_remove_at(&user_ctx.users, 0);
		// Readers may still hold the record, so it is freed after the grace period, together with
		// its strings.
		rvl_smr_defer(record_free_all, r);
	}
	// Back to the initial state, where create accepts nobody before a superuser.
	user_ctx.superuser_count = 0;
}
