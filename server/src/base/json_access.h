#pragma once
// Typed accessors for json-c documents with uniform error messages:
// "no object supplied" (ENOENT, json is NULL), "no such sub-object" (ENOENT,
// the member is missing) and "invalid sub-object type" (EINVAL). `name` NULL
// means json itself. Each clears its output first.

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"

struct json_object;
struct rvl_cbuf;
struct rvl_string_array;

// A string, or a boolean as "true"/"false"; the text belongs to the document.
bool rvl_json_get_string(const char **out, struct json_object *json,
    const char *name, rvl_error_t *e);
bool rvl_json_get_string_len(const char **out, size_t *slen,
    struct json_object *json, const char *name, rvl_error_t *e);
bool rvl_json_get_int(
    int32_t *out, struct json_object *json, const char *name, rvl_error_t *e);
// A negative integer fails without touching the record.
bool rvl_json_get_uint(
    uint32_t *out, struct json_object *json, const char *name, rvl_error_t *e);
bool rvl_json_get_bool(
    bool *out, struct json_object *json, const char *name, rvl_error_t *e);
// A setting: the unsigned integer under name, or dflt when it is absent or
// not an unsigned integer.
unsigned int rvl_json_uint_or(
    struct json_object *json, const char *name, unsigned int dflt);
bool rvl_json_get_object(struct json_object **child, struct json_object *json,
    const char *name, rvl_error_t *e);
bool rvl_json_get_array(struct json_object **child, struct json_object *json,
    const char *name, rvl_error_t *e);

bool rvl_json_array_get_int64(
    struct json_object *array, size_t n, int64_t *out);
bool rvl_json_array_get_uint64(
    struct json_object *array, size_t n, uint64_t *out);

typedef bool rvl_json_obj_array_cb(struct json_object *element, size_t index,
    size_t count, void *arg, rvl_error_t *error);
// Calls cb for each element in order; stops (true) at the first JSON null.
bool rvl_json_get_obj_array(rvl_json_obj_array_cb *cb, void *arg,
    struct json_object *json, const char *name, rvl_error_t *error);
// Fills str_a with pointers into the document (valid while it lives).
bool rvl_json_get_string_array(struct rvl_string_array *str_a,
    struct json_object *json, const char *name, rvl_error_t *e);

// A boolean, or an integer (not 0 is true); anything else is false.
bool rvl_json_as_bool(struct json_object *json, bool *b);

// Building a document member by member without a check at each step:
// each adds `value` (taking it) under `name`, or to the array, while *ok
// holds; a container or a value that memory could not be had for (NULL)
// or an addition that fails makes *ok false, and the value is let go. The
// document is then answered as the server's failure (out of memory), never
// sent with members missing. rvl_json_put_text adds JSON null for a NULL
// text.
void rvl_json_put(struct json_object *object, const char *name,
    struct json_object *value, bool *ok);
void rvl_json_put_text(
    struct json_object *object, const char *name, const char *text, bool *ok);
void rvl_json_push(struct json_object *array, struct json_object *value,
    bool *ok);

// Reads the first document of len bytes (base/json_reader.h). When there
// is no document, *no_memory tells whether memory ran out rather than the
// text was refused or read as the literal null. *end (when given) is where
// the document read ends.
struct json_object *rvl_json_parse_text(const char *text, size_t len,
    bool *no_memory, size_t *end = nullptr);

// The document's text, as json_object_to_json_string_length writes it
// with `flags` (it belongs to the document; *len, when given, its length),
// or NULL when memory ran out while it was written: the library then
// leaves pieces of the text out without a word.
const char *rvl_json_text(struct json_object *json, int flags, size_t *len);

// Reads and parses a whole file (relative to dirfd, or to the working
// directory when dirfd is -1). A parse failure returns NULL with no message.
struct json_object *rvl_json_file_read(
    int dirfd, const char *fname, struct rvl_cbuf **cbufp, rvl_error_t *error);
// Parses exactly len bytes (no NUL needed) as one document, which only
// white space may follow. NULL when the text is not such a document, or
// when memory ran out (*no_memory, when given, says which).
struct json_object *rvl_json_parse_len(
    const char *text, size_t len, bool *no_memory = nullptr);
// The same; on failure `why` (when given) says where and why, as
// "line L, column C: REASON" (the reader's reason,
// json_tokener_error_desc).
struct json_object *rvl_json_parse_len_why(const char *text, size_t len,
    char *why, size_t why_size, bool *no_memory = nullptr);
struct json_object *rvl_json_object_deep_copy(struct json_object *src);
// A new double, 64-bit integer or string of the same value.
struct json_object *rvl_json_clone_object(
    struct json_object *obj, rvl_error_t *e);
