#pragma once
// What API tokens need of submission buckets: a bucket built from the first
// member of a token's "buckets" metadata, its description, and its
// retirement. The buckets themselves belong to the submission area; until
// it lands these are stand-ins in placeholders.cc that refuse to build one.

struct json_object;
struct rvl_cbuf;
struct rvl_error;
struct rvl_sb;

struct rvl_sb *rvl_sbkt_from_json(const char *name, struct json_object *json,
    struct rvl_error *error);
bool rvl_sbkt_render_json(struct rvl_cbuf **buffer, const struct rvl_sb *sb);
// NULL is ignored.
void rvl_sbkt_destroy(struct rvl_sb *sb);
