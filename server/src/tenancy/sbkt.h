#pragma once
// Submission buckets: an API token's count of submissions by the values of
// chosen attributes, and the short-lived bucket tokens that let a client
// count a later submission under the values of an earlier one.

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"

struct json_object;
struct rvl_cbuf;
struct rvl_object_writer;
struct rvl_sb;
typedef struct rvl_sb rvl_sb_t;

// Builds a bucket from its definition in an API token's metadata: the
// member's name and its object {"timeout", "attributes", "set"}.
rvl_sb_t *rvl_sbkt_from_json(
    const char *name, struct json_object *json, rvl_error_t *error);
// Retires a bucket (its API token was removed or redefined); its tokens
// stop matching at once. NULL is ignored.
void rvl_sbkt_destroy(rvl_sb_t *sb);

// Appends the bucket's member of a synchronous submission's "buckets"
// reply: "name":{"count":n,"token":"<64 hex>"}. A deleted bucket appends
// nothing. False (with "token":null written) when no token can be made.
bool rvl_sbkt_print(
    struct rvl_cbuf **cbuf, rvl_sb_t *sb, const struct rvl_object_writer *w);
// Applies an "X-Submission-Bucket" header value to a submitted object: a
// known bucket token counts the object's attribute values and stores the
// bucket's "set" values on it. Anything else is ignored.
void rvl_sbkt_action(void *project, uint64_t oid, const char *token);
// The bucket's description for api/bucket.
bool rvl_sbkt_render_json(struct rvl_cbuf **cbuf, const rvl_sb_t *sb);

// Where the bucket action reads an object's stored values and writes the
// "set" values: the project's column database. Projects install it; using
// a bucket token before that is a broken invariant.
typedef struct rvl_sbkt_store_ops {
	// The text of the attribute in the object's row; false when it has
	// none (the tuple then holds null).
	bool (*string_value)(void *project, const char *attribute, uint64_t oid,
	    char *out, size_t out_size);
	bool (*store_str)(void *project, const char *attribute, uint64_t oid,
	    const char *value, rvl_error_t *error);
} rvl_sbkt_store_ops_t;
void rvl_sbkt_store_ops_set(const rvl_sbkt_store_ops_t *ops);

// Clock seam for tests: seconds since the epoch; NULL restores time(2).
typedef uint64_t rvl_sbkt_clock_fn(void);
void rvl_sbkt_clock_set(rvl_sbkt_clock_fn *fn);

void rvl_sbkt_subsystem_init(void);
