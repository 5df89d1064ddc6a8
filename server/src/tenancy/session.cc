/*
 * Keeps login sessions in memory, found by token through a hash set and walked newest first
 * through a list. Creation, destruction and walking take one mutex, while a lookup by token reads
 * the set without it and relies on deferred reclamation. A destroy marks the record dead, unlinks
 * it from both structures and defers dropping the set's reference; the last reference to go frees
 * the record. rvl_session_subsystem_init has to run before sessions are created or looked up.
 */
#include "tenancy/session.h"
#include "tenancy/session_internal.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/queue.h>

#include <openssl/crypto.h>

#include "tenancy/resource_override.h"
#include "tenancy/user.h"
#include "core/ck_containers.h"
#include "core/smr.h"
#include "base/digest.h"
#include "base/invariant.h"
#include "base/log.h"

namespace {

// The set and the list change together under the mutex, which also gives the set the single writer
// its SPMC mode demands.
struct {
	ck_hs_t map;
	LIST_HEAD(, rvl_session) list; // newest first
	pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
	bool ready;
} session_ctx;

// Reads only the token, so a probe record with nothing else filled in hashes like the stored
// session.
unsigned long
token_hash(const void *object, unsigned long seed)
{
	auto *s = static_cast<const rvl_session *>(object);
	uint64_t h = 1469598103934665603ull ^ seed;
	for (size_t i = 0; i < RVL_SESSION_TOKEN_LEN; i++) {
		h ^= (uint8_t)s->token[i];
		h *= 1099511628211ull;
	}
	return (unsigned long)(h ^ (h >> 29));
}

bool
token_compare(const void *a, const void *b)
{
	// CRYPTO_memcmp takes the same time wherever two tokens differ, so timing does not tell how
	// much of one matched.
	return CRYPTO_memcmp(static_cast<const rvl_session *>(a)->token,
	           static_cast<const rvl_session *>(b)->token,
	           RVL_SESSION_TOKEN_LEN) == 0;
}

void
session_free(void *p)
{
	auto *s = static_cast<rvl_session *>(p);
	rvl_session_resources_free(s);
	pthread_mutex_destroy(&s->resources_mutex);
	free(s->metadata);
	memset(s->token, 0, sizeof s->token);
	free(s);
}

void
session_unref(rvl_session *s)
{
	if (rvl_refcount_del(&s->refs, __func__, __LINE__, s) == 0)
		session_free(s);
}

// A reader that found the session in a read section may still be using
// it, or taking a reference: the token set's reference goes only after
// the grace period, and the record after the last holder's.
void
set_reference_drop(void *p)
{
	session_unref(static_cast<rvl_session *>(p));
}

// Unlinks under the mutex; false when another destroy got there first.
bool
unlink_locked(rvl_session *s)
{
	// Only the caller told true may go on to drop the set's reference; otherwise it would be
	// dropped twice.
	if (s->dead)
		return false;
	s->dead = true;
	unsigned long h = CK_HS_HASH(&session_ctx.map, token_hash, s);
	ck_hs_remove(&session_ctx.map, h, s);
	LIST_REMOVE(s, linkage);
	return true;
}

// Destroys the sessions the predicate accepts and returns their number. With 130 matches the
// passes take 64, 64 and 2; a pass that takes fewer than 64 ends the loop, so exactly 64 matches
// cost a second, empty pass. The predicate runs under the mutex and must not call anything that
// takes it.
unsigned int
destroy_matching(bool (*pred)(const rvl_session *, int64_t), int64_t arg)
{
	rvl_session *found[64];
	unsigned int total = 0;

	// In batches, so that no allocation is needed under the mutex.
	for (;;) {
		unsigned int n = 0;
		pthread_mutex_lock(&session_ctx.mutex);
		rvl_session *s;
		LIST_FOREACH(s, &session_ctx.list, linkage)
		{
			if (n == 64)
				break;
			if (pred(s, arg))
				found[n++] = s;
		}
		for (unsigned int i = 0; i < n; i++)
			unlink_locked(found[i]);
		pthread_mutex_unlock(&session_ctx.mutex);
		for (unsigned int i = 0; i < n; i++)
			rvl_smr_defer(set_reference_drop, found[i]);
		total += n;
		if (n < 64)
			return total;
	}
}

} // namespace

void
rvl_session_subsystem_init(void)
{
	if (session_ctx.ready)
		return;
	LIST_INIT(&session_ctx.list);
	if (!rvl_ck_hs_init(&session_ctx.map,
	        CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, token_hash, token_compare,
	        1024)) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to initialize session token cache\n");
		rvl_exit_failure();
	}
	session_ctx.ready = true;
}

// The returned session can already be found by others, and the caller gets no reference of its
// own: the only one is the token set's.
rvl_session_t *
rvl_session_create(struct rvl_user *user, unsigned int delta,
    const char *metadata, rvl_error_t *error)
{
	auto *s = static_cast<rvl_session *>(calloc(1, sizeof(rvl_session)));
	if (s == nullptr) {
		rvl_error_set(error, "allocation failure", errno);
		return nullptr;
	}
	s->uid = user != nullptr ? user->uid.id : -1;
	if (user != nullptr)
		rvl_user_auth_failed_reset(user);
	if (metadata != nullptr &&
	    (s->metadata = strdup(metadata)) == nullptr) {
		// Plain free, since the resource list and mutex that session_free works on are not set up
		// yet.
		free(s);
		rvl_error_set(error, "allocation failure", ENOMEM);
		return nullptr;
	}
	s->create = time(nullptr);
	s->expires = delta;
	s->actions = 1;
	LIST_INIT(&s->resources);
	pthread_mutex_init(&s->resources_mutex, nullptr);
	// This reference becomes the token set's. Until the put succeeds, session_unref frees the
	// record at once.
	rvl_refcount_init(&s->refs, __func__, __LINE__, s);
	for (;;) {
		uint64_t halves[2];
		if (rvl_getrandom(halves, sizeof halves, 0) !=
		    (ssize_t)sizeof halves) {
			session_unref(s);
			rvl_error_set(error, "failed to randomize token", EIO);
			return nullptr;
		}
		char text[RVL_SESSION_TOKEN_LEN + 1];
		// Each 64-bit half prints as 16 zero-padded hex digits, which makes the 32 characters; the
		// terminator is not copied.
		snprintf(text, sizeof text, "%.16lx%.16lx",
		    (unsigned long)halves[0], (unsigned long)halves[1]);
		memcpy(s->token, text, RVL_SESSION_TOKEN_LEN);
		pthread_mutex_lock(&session_ctx.mutex);
		unsigned long h = CK_HS_HASH(&session_ctx.map, token_hash, s);
		bool put = ck_hs_put(&session_ctx.map, h, s);
		if (put)
			LIST_INSERT_HEAD(&session_ctx.list, s, linkage);
		pthread_mutex_unlock(&session_ctx.mutex);
		if (put)
			break;
		// The put fails for a token already present or when the set cannot grow; finding no equal
		// token is taken to mean the latter.
		if (ck_hs_get(&session_ctx.map, h, s) == nullptr) {
			session_unref(s);
			rvl_error_set(error, "allocation failure", ENOMEM);
			return nullptr;
		}
		// The same token exists already: draw again.
	}
	if (!rvl_resource_override_set(s, error)) {
		// The session is published by now, so it must be unlinked and wait out the grace period,
		// not just be unreferenced.
		rvl_session_destroy(s);
		return nullptr;
	}
	return s;
}

rvl_session_t *
rvl_session_get(const char *token)
{
	rvl_session probe;

	// The exact length keeps the copy below inside the given text. The probe's other fields stay
	// unset, as hash and comparison do not read them.
	if (token == nullptr || strlen(token) != RVL_SESSION_TOKEN_LEN)
		return nullptr;
	memcpy(probe.token, token, RVL_SESSION_TOKEN_LEN);
	unsigned long h = CK_HS_HASH(&session_ctx.map, token_hash, &probe);
	auto *s =
	    static_cast<rvl_session *>(ck_hs_get(&session_ctx.map, h, &probe));
	if (s == nullptr)
		return nullptr;
	// Lookups run concurrently without the mutex, hence the atomic. Creation counts as 1, so the
	// first lookup makes it 2.
	__atomic_add_fetch(&s->actions, 1, __ATOMIC_RELAXED);
	return s;
}

void
rvl_session_ref(rvl_session_t *s)
{
	if (s != nullptr)
		rvl_refcount_add(&s->refs, __func__, __LINE__, s);
}

void
rvl_session_release(rvl_session_t *s)
{
	if (s != nullptr)
		session_unref(s);
}

void
rvl_session_destroy(rvl_session_t *s)
{
	if (s == nullptr)
		return;
	pthread_mutex_lock(&session_ctx.mutex);
	bool mine = unlink_locked(s);
	pthread_mutex_unlock(&session_ctx.mutex);
	if (mine)
		rvl_smr_defer(set_reference_drop, s);
}

unsigned int
rvl_session_destroy_uid(int64_t uid)
{
	return destroy_matching(
	    [](const rvl_session *s, int64_t u) { return s->uid == u; }, uid);
}

unsigned int
rvl_session_destroy_all(void)
{
	return destroy_matching(
	    [](const rvl_session *, int64_t) { return true; }, 0);
}

struct rvl_user *
rvl_session_user_get(const rvl_session_t *s)
{
	return s != nullptr ? rvl_user_from_uid(s->uid) : nullptr;
}

int64_t
rvl_session_uid_get(const rvl_session_t *s)
{
	return s->uid;
}

const char *
rvl_session_token_get(const rvl_session_t *s)
{
	return s->token;
}

unsigned int
rvl_session_expires_get(const rvl_session_t *s)
{
	return s->expires;
}

// The token is copied and terminated, but metadata is only borrowed and goes with the session
// record.
void
rvl_session_stat(rvl_session_stat_t *out, const rvl_session_t *s)
{
	memcpy(out->token, s->token, RVL_SESSION_TOKEN_LEN);
	out->token[RVL_SESSION_TOKEN_LEN] = '\0';
	out->uid = s->uid;
	out->create = s->create;
	out->expires = s->expires;
	out->actions = __atomic_load_n(&s->actions, __ATOMIC_RELAXED);
	out->metadata = s->metadata;
}

void
rvl_session_iterator_init(rvl_session_iterator_t *it)
{
	pthread_mutex_lock(&session_ctx.mutex);
	it->cursor = LIST_FIRST(&session_ctx.list);
	pthread_mutex_unlock(&session_ctx.mutex);
}

// The cursor is a bare pointer kept between calls, so the whole walk has to stay inside one read
// section.
bool
rvl_session_iterator_next(rvl_session_iterator_t *it, rvl_session_t **out)
{
	auto *s = static_cast<rvl_session *>(it->cursor);
	if (s == nullptr)
		return false;
	*out = s;
	pthread_mutex_lock(&session_ctx.mutex);
	// A dead session's links no longer belong to the list, so the walk ends after it instead of
	// following them.
	it->cursor = s->dead ? nullptr : LIST_NEXT(s, linkage);
	pthread_mutex_unlock(&session_ctx.mutex);
	return true;
}
