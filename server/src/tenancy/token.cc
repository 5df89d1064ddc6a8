/*
 * Builds one cached record for each configuration token and answers lookups by key. Both object
 * types pass through the handle template, which fills a new record, publishes it in the hash set
 * and stores it in the object's header.owner. A text lookup checks the format, decodes the key,
 * finds the record, then tests its paused flag and capabilities. Records are counted, and the
 * cache's own reference is dropped through a deferred call, so readers need a read section or a
 * reference. rvl_token_subsystem_init must run before the cache is used.
 */
#include "tenancy/token.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>
#include "base/json_access.h"
#include <openssl/crypto.h>

#include <type_traits>

#include "base/cbuf.h"
#include "tenancy/project.h"
#include "tenancy/user.h"
#include "core/ck_containers.h"
#include "core/smr.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "daemon/registrars.h"
#include "tenancy/sbkt.h"

namespace {

typedef mox_configuration_token_t token_object;
typedef mox_configuration_api_token_t api_token_object;

struct {
	// The set allows one writer beside many readers, so events that insert, replace or remove must
	// not run in parallel.
	ck_hs_t cache;
	bool ready;
} token_ctx;

const struct {
	const char *word;
	uint32_t bit;
} capability_words[] = {
    {"error:post", RVL_TOKEN_C_ERROR_POST},
    {"symbol:post", RVL_TOKEN_C_SYMBOL_POST},
    {"query:post", RVL_TOKEN_C_QUERY_POST},
    {"object:get", RVL_TOKEN_C_OBJECT_GET},
    {"sync:post", RVL_TOKEN_C_SYNC_POST},
};

// The keys are uniformly random: their first eight bytes are the hash.
unsigned long
token_hash(const void *object, unsigned long)
{
	uint64_t h;
	memcpy(
	    &h, static_cast<const rvl_token_t *>(object)->key.value, sizeof h);
	return (unsigned long)h;
}

// True means equal, as the hash set expects. The comparison takes the same time wherever two keys
// differ.
bool
token_compare(const void *a, const void *b)
{
	return CRYPTO_memcmp(static_cast<const rvl_token_t *>(a)->key.value,
	           static_cast<const rvl_token_t *>(b)->key.value,
	           RVL_SHA256_LEN) == 0;
}

rvl_token_t *
cache_find(const rvl_sha256_t *key)
{
	// Hash and comparison read only the key, so the other fields of the probe stay unset.
	rvl_token_t probe;
	memcpy(&probe.key, key, sizeof probe.key);
	unsigned long h = CK_HS_HASH(&token_ctx.cache, token_hash, &probe);
	return static_cast<rvl_token_t *>(
	    ck_hs_get(&token_ctx.cache, h, &probe));
}

void
record_free(void *p)
{
	auto *t = static_cast<rvl_token_t *>(p);
	rvl_sbkt_destroy(t->sb);
	memset(&t->key, 0, sizeof t->key);
	free(t);
}

// The last drop frees at once, with no further grace period: the count reaches zero only after the
// cache's reference has gone, and that one waits for the grace period itself.
void
record_unref(rvl_token_t *t)
{
	if (rvl_refcount_del(&t->refs, __func__, __LINE__, t) == 0)
		record_free(t);
}

void
cache_reference_drop(void *p)
{
	record_unref(static_cast<rvl_token_t *>(p));
}

// A reader that found the record in a read section may still be using it,
// or taking a reference: the cache's reference goes only after the grace
// period, and the record with its bucket after the last holder's.
void
record_retire(rvl_token_t *t)
{
	rvl_smr_defer(cache_reference_drop, t);
}

// A fresh key for a new object (a mutable copy keeps its own).
bool
key_generate(mox_blob_t *id, mox_error_t *error)
{
	rvl_sha256_t key;
	// Draws again while the key is taken, since the later insert would refuse a duplicate. The
	// search uses the cache directly, so keys of paused tokens count as taken too.
	do {
		if (!rvl_sha256_gen(&key))
			return mox_refuse(error, "failed to randomize key");
	} while (cache_find(&key) != nullptr);
	// Allocated before the old id is freed, so a failure leaves the object's id as it was.
	auto *bytes = static_cast<uint8_t *>(malloc(RVL_SHA256_LEN));
	if (bytes == nullptr)
		return mox_refuse(error, "failed to randomize key", ENOMEM);
	memcpy(bytes, key.value, RVL_SHA256_LEN);
	// The id a request carried was decoded for this object alone.
	free(id->data);
	id->data = bytes;
	id->length = RVL_SHA256_LEN;
	return true;
}

bool
key_of(rvl_token_t *t, const mox_blob_t *id)
{
	if (id->data == nullptr || id->length != RVL_SHA256_LEN)
		return false;
	memcpy(t->key.value, id->data, RVL_SHA256_LEN);
	return true;
}

bool
fill_submission(rvl_token_t *t, const token_object *o, mox_error_t *error)
{
	if (!key_of(t, &o->id))
		return mox_refuse_object(error, "failed to find token");
	t->project = rvl_project_from_id((uint64_t)o->project);
	if (t->project == nullptr)
		return mox_refuse_object(error, "failed to find project");
	t->capabilities = RVL_TOKEN_C_ERROR_POST;
	// A deleted submission token stays in the cache as paused: lookups miss it, yet its key
	// remains reserved.
	t->paused = o->deleted != 0;
	return true;
}

bool
fill_api(rvl_token_t *t, const api_token_object *o, mox_error_t *error)
{
	const char *message = nullptr;

	if (!key_of(t, &o->id))
		return mox_refuse_object(error, "failed to find token");
	t->project = rvl_project_from_id((uint64_t)o->project);
	if (t->project == nullptr)
		return mox_refuse_object(error, "failed to find project");
	if (!rvl_token_capabilities_parse(
	        o->capabilities, &t->capabilities, &message))
		return mox_refuse_object(error, message);
	if (o->metadata == nullptr || o->metadata[0] == '\0')
		return true;
	bool no_memory;
	struct json_object *md = rvl_json_parse_text(
	    o->metadata, strlen(o->metadata), &no_memory);
	// Lack of memory is refused as the host's failure, malformed text as the object's.
	if (md == nullptr && no_memory)
		return mox_refuse(error, "allocation failure", ENOMEM);
	if (md == nullptr)
		return mox_refuse_object(error, "invalid metadata");
	struct json_object *buckets;
	bool ok = true;
	if (json_object_object_get_ex(md, "buckets", &buckets)) {
		if (!json_object_is_type(buckets, json_type_object)) {
			ok = mox_refuse_object(
			    error, "metadata is invalid json");
		} else {
			json_object_object_foreach(buckets, name, value)
			{
				rvl_error_t e = {};
				t->sb = rvl_sbkt_from_json(name, value, &e);
				// The bucket's parser marks what is the
				// object's.
				if (t->sb == nullptr)
					ok = mox_refuse_error(error, &e);
				// Only the first member is used: {"a":{},"b":{}} hands "a" to the parser and
				// ignores "b". An empty object leaves the token without a bucket and is accepted.
				break;
			}
		}
	}
	// Released only after the loop, because name and value point into this document.
	json_object_put(md);
	return ok;
}

template <typename O>
bool
handle(mox_op_t op, O *o, bool api, mox_error_t *error)
{
	auto *old = static_cast<rvl_token_t *>(o->header.owner);

	switch (op) {
	case MOX_OP_CTOR:
		// A copy of an existing object also skips the owner check below, which applies only when a
		// new one is made.
		if (o->header.previous != nullptr)
			return true;
		if (!key_generate(&o->id, error))
			return false;
		if (api) {
			// The flag is a run-time value, so this branch is compiled for both types and needs
			// the cast; it runs only for API tokens.
			auto *a = reinterpret_cast<api_token_object *>(o);
			if (!rvl_user_role(rvl_user_from_uid(a->owner),
			        RVL_USER_ROLE_MEMBER))
				return mox_refuse_object(
				    error, "owner has insufficient privileges");
		}
		return true;
	case MOX_OP_CREATE:
	case MOX_OP_MUTATE:
	case MOX_OP_REFRESH: {
		// A change builds a whole new record instead of editing the live one, which readers may be
		// using without a lock. Zeroed memory means no bucket and not paused unless the fill sets
		// them.
		auto *t =
		    static_cast<rvl_token_t *>(calloc(1, sizeof(rvl_token_t)));
		if (t == nullptr)
			return mox_refuse(
			    error, "failed to allocate token", ENOMEM);
		bool filled;
		if constexpr (std::is_same_v<O, api_token_object>)
			filled = fill_api(t, o, error);
		else
			filled = fill_submission(t, o, error);
		if (!filled) {
			rvl_sbkt_destroy(t->sb);
			free(t);
			return false;
		}
		if (op == MOX_OP_CREATE || old == nullptr) {
			if (!rvl_token_cache_insert(t)) {
				rvl_sbkt_destroy(t->sb);
				free(t);
				return mox_refuse(
				    error, "failed to cache token");
			}
		} else {
			unsigned long h =
			    CK_HS_HASH(&token_ctx.cache, token_hash, t);
			// The count must be set before the record is published, as a reader may take a
			// reference the moment it can be found.
			rvl_refcount_init(&t->refs, __func__, __LINE__, t);
			void *previous = nullptr;
			if (!ck_hs_set(&token_ctx.cache, h, t, &previous) ||
			    previous != old) {
				rvl_sbkt_destroy(t->sb);
				free(t);
				return mox_refuse(
				    error, "failed to update token");
			}
			// Retired only once the new record has taken its place, so no new lookup can reach the
			// old one.
			record_retire(old);
		}
		o->header.owner = t;
		return true;
	}
	case MOX_OP_DELETE:
		// A live token is in the cache: not finding it is the host's.
		if (old == nullptr || !rvl_token_cache_remove(old))
			return mox_refuse(error, "failed to find token");
		o->header.owner = nullptr;
		record_retire(old);
		return true;
	default:
		return false;
	}
}

bool
_token_event_1_handler(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error)
{
	return rvl_token_event(model, op, object, state, error);
}

bool
_api_token_event_2_handler(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error)
{
	return rvl_api_token_event(model, op, object, state, error);
}

} // namespace

void
_mox_i_register_token_1(void)
{
	mox_route("configuration/token", _token_event_1_handler, 0);
}

void
_mox_i_register_api_token_1(void)
{
	mox_route("configuration/api_token", _api_token_event_2_handler, 0);
}

void
rvl_token_subsystem_init(struct json_object *)
{
	rvl_log(RVL_LOG_NOTICE, "Initializing token subsystem.\n");
	// A repeated call must not initialise the set again over live records.
	if (token_ctx.ready)
		return;
	if (!rvl_ck_hs_init(&token_ctx.cache,
	        CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, token_hash, token_compare,
	        64)) {
		rvl_log(RVL_LOG_EMERG, "Failed to initialize token cache.\n");
		rvl_exit_failure();
	}
	token_ctx.ready = true;
}

bool
rvl_token_event(mox_model_t *, mox_op_t op, mox_object_header_t *object, void *,
    mox_error_t *error)
{
	return handle(
	    op, reinterpret_cast<token_object *>(object), false, error);
}

bool
rvl_api_token_event(mox_model_t *, mox_op_t op, mox_object_header_t *object,
    void *, mox_error_t *error)
{
	return handle(
	    op, reinterpret_cast<api_token_object *>(object), true, error);
}

// Collects one bit per word: "error:post query:post" gives 0x01, then 0x04, so 0x05. A repeated
// word changes nothing, and *out is written only on success.
bool
rvl_token_capabilities_parse(
    const char *text, uint32_t *out, const char **message)
{
	uint32_t caps = 0;
	const char *p = text != nullptr ? text : "";

	while (*p != '\0') {
		const char *end = strchr(p, ' ');
		size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
		// A leading or doubled space yields an empty word and is refused; a single trailing space
		// is skipped below and accepted.
		if (n == 0) {
			*message = "no capabilities set";
			return false;
		}
		bool known = false;
		for (const auto &w : capability_words) {
			// Comparing lengths first keeps a mere prefix such as "error" from matching.
			if (strlen(w.word) == n && memcmp(w.word, p, n) == 0) {
				caps |= w.bit;
				known = true;
				break;
			}
		}
		if (!known) {
			*message = "unknown capability";
			return false;
		}
		p += n;
		if (*p == ' ')
			p++;
	}
	// Reached with no bits only for null or empty text, as each accepted word adds one.
	if (caps == 0) {
		*message = "no capabilities set";
		return false;
	}
	*out = caps;
	return true;
}

// On false the key was present or the set could not grow, and the record still belongs to the
// caller.
bool
rvl_token_cache_insert(rvl_token_t *t)
{
	unsigned long h = CK_HS_HASH(&token_ctx.cache, token_hash, t);
	rvl_refcount_init(&t->refs, __func__, __LINE__, t);
	return ck_hs_put(&token_ctx.cache, h, t);
}

bool
rvl_token_cache_remove(rvl_token_t *t)
{
	// Matching by pointer as well as key keeps a stale record from removing the one that replaced
	// it.
	if (cache_find(&t->key) != t)
		return false;
	unsigned long h = CK_HS_HASH(&token_ctx.cache, token_hash, t);
	return ck_hs_remove(&token_ctx.cache, h, t) != nullptr;
}

const rvl_token_t *
rvl_token_get(const rvl_sha256_t *key)
{
	rvl_token_t *t = cache_find(key);
	if (t == nullptr || t->paused)
		return nullptr;
	return t;
}

const rvl_token_t *
rvl_token_get_by_string(const char *text, unsigned long capabilities)
{
	rvl_sha256_t key;

	if (text == nullptr || strlen(text) != 2 * RVL_SHA256_LEN)
		return nullptr;
	for (size_t i = 0; i < 2 * RVL_SHA256_LEN; i++) {
		if (!isxdigit((unsigned char)text[i]))
			return nullptr;
	}
	if (!rvl_sha256_from_string(&key, text))
		return nullptr;
	const rvl_token_t *t = rvl_token_get(&key);
	// One shared bit is enough: a token with 0x01 passes a mask of 0x05. An empty mask matches no
	// token.
	if (t == nullptr || (t->capabilities & capabilities) == 0)
		return nullptr;
	return t;
}

const rvl_token_t *
rvl_token_hold(const char *text, unsigned long capabilities)
{
	rvl_smr_read_section section;
	const rvl_token_t *t = rvl_token_get_by_string(text, capabilities);
	// Found in the section: the cache's reference is not let go before
	// it ends.
	if (t != nullptr)
		rvl_refcount_add(&const_cast<rvl_token_t *>(t)->refs, __func__,
		    __LINE__, t);
	return t;
}

// Accepts null, so the result of a failed hold can be passed straight in.
void
rvl_token_release(const rvl_token_t *t)
{
	if (t != nullptr)
		record_unref(const_cast<rvl_token_t *>(t));
}

// Without a bucket the array is empty. A failure may leave part of the text in the buffer.
bool
rvl_token_render_json(struct rvl_cbuf **buffer, const rvl_token_t *t)
{
	rvl_sha256_string_t text;
	rvl_sha256_to_string(text, &t->key);
	if (rvl_cbuf_printf(buffer, "{\"token\":\"%s\",\"buckets\":[", text) <
	    0)
		return false;
	if (t->sb != nullptr && !rvl_sbkt_render_json(buffer, t->sb))
		return false;
	return rvl_cbuf_printf(buffer, "]}") >= 0;
}
