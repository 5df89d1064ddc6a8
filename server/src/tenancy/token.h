#pragma once
// API and submission tokens: 64 lowercase hex characters encoding a random
// 32-byte key, with the capabilities the token grants. Both configuration
// types ("configuration/token", "configuration/api_token") feed one cache
// that lookups read without a lock.

#include <stdint.h>
#include <time.h>

#include "core/ck_glue.h"
#include "core/refcount.h"
#include "base/digest.h"
#include "mox/mox.h"

struct rvl_cbuf;
struct rvl_project;
struct rvl_sb;

// Capability bits. 0x08 and 0x10 are never held by a token: the credential
// check uses them in its masks (sessions accepted, no local override), so a
// mask made only of them never matches a token.
#define RVL_TOKEN_C_ERROR_POST 0x01u
#define RVL_TOKEN_C_SYMBOL_POST 0x02u
#define RVL_TOKEN_C_QUERY_POST 0x04u
#define RVL_TOKEN_C_OBJECT_GET 0x20u
#define RVL_TOKEN_C_SYNC_POST 0x40u

typedef struct rvl_token {
	rvl_sha256_t key;
	uint32_t capabilities;
	bool paused;
	struct rvl_project *project;
	struct rvl_sb *sb; // submission bucket, or NULL
	time_t expiration;
	rvl_ck_entry_t smr_entry;
	// One reference is the cache's, let go a grace period after the
	// record leaves it; the others are requests' (rvl_token_hold). The
	// record, with its bucket, goes with the last.
	rvl_refcount_t refs;
} rvl_token_t;

void rvl_token_subsystem_init(struct json_object *json);

// The token for a 64-character lowercase or uppercase hex text that holds
// at least one bit of `capabilities`; NULL otherwise (malformed, unknown,
// paused, or no shared capability). Called inside a read section, which
// every use of the record must be in: a deleted or changed token's record
// is reclaimed once the grace period passes.
const rvl_token_t *rvl_token_get_by_string(
    const char *text, unsigned long capabilities);
const rvl_token_t *rvl_token_get(const rvl_sha256_t *key);
// The same lookup, in a read section of its own, with a reference taken
// on the record: it and its bucket stay, whatever happens to the token,
// until rvl_token_release. For a request that uses the record beyond one
// section (a streamed submission).
const rvl_token_t *rvl_token_hold(
    const char *text, unsigned long capabilities);
void rvl_token_release(const rvl_token_t *t);
bool rvl_token_render_json(struct rvl_cbuf **buffer, const rvl_token_t *t);

// The capability list of an API token ("error:post query:post"); the
// message of the refusal in *message.
bool rvl_token_capabilities_parse(
    const char *text, uint32_t *out, const char **message);

// The cache itself, for tests and for the handlers: insert refuses a key
// already present and gives the record its cache reference; remove takes
// the record by key and identity (the caller then retires it).
bool rvl_token_cache_insert(rvl_token_t *t);
bool rvl_token_cache_remove(rvl_token_t *t);

bool rvl_token_event(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error);
bool rvl_api_token_event(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error);
