/*
 * Reads typed values out of json-c trees, parses texts and files into trees, and adds members to
 * trees under construction. The named accessors go through lookup, which finds the value, and most
 * of them through get_typed, which also checks its type. Strings, objects and arrays they hand out
 * are borrowed from the tree and must not outlive it. Trees returned by the parsing and copying
 * functions belong to the caller, who releases them with json_object_put. The building functions
 * share an ok flag that collects failures.
 */
#include "base/json_access.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <json-c/json.h>

#include "base/cbuf.h"
#include "base/fd.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/string_array.h"

namespace {

// Finds the value the accessor looks at, or fails with the common messages.
bool
lookup(struct json_object **v, struct json_object *json, const char *name,
    rvl_error_t *e)
{
	if (json == NULL)
		return rvl_error_set(e, "no object supplied", ENOENT);
	// A NULL name means json itself is the value, which lets the accessors serve array elements
	// and top-level values as well.
	if (name == NULL) {
		*v = json;
		return true;
	}
	// A member that is present but null passes here with a NULL value and fails the caller's type
	// test. An absent member thus reports ENOENT, a null one EINVAL.
	if (!json_object_object_get_ex(json, name, v))
		return rvl_error_set(e, "no such sub-object", ENOENT);
	return true;
}

bool
bad_type(rvl_error_t *e)
{
	return rvl_error_set(e, "invalid sub-object type", EINVAL);
}

// The value at name when it has the given type.
bool
get_typed(struct json_object **child, struct json_object *json,
    const char *name, json_type type, rvl_error_t *e)
{
	struct json_object *v;

	*child = NULL;
	if (!lookup(&v, json, name, e))
		return false;
	if (!json_object_is_type(v, type))
		return bad_type(e);
	*child = v;
	return true;
}

} // namespace

bool
rvl_json_get_string(const char **out, struct json_object *json,
    const char *name, rvl_error_t *e)
{
	struct json_object *v;

	*out = NULL;
	if (!lookup(&v, json, name, e))
		return false;
	// A boolean is accepted as text and yields a literal, whereas the variant with a length
	// refuses it.
	if (json_object_is_type(v, json_type_boolean)) {
		*out = json_object_get_boolean(v) ? "true" : "false";
		return true;
	}
	if (!json_object_is_type(v, json_type_string))
		return bad_type(e);
	*out = json_object_get_string(v);
	return true;
}

bool
rvl_json_get_string_len(const char **out, size_t *slen,
    struct json_object *json, const char *name, rvl_error_t *e)
{
	struct json_object *v;

	*out = NULL;
	*slen = 0;
	// The length lets a caller handle a string that contains NUL bytes, which strlen would cut
	// short.
	if (!get_typed(&v, json, name, json_type_string, e))
		return false;
	*out = json_object_get_string(v);
	*slen = (size_t)json_object_get_string_len(v);
	return true;
}

bool
rvl_json_get_int(
    int32_t *out, struct json_object *json, const char *name, rvl_error_t *e)
{
	struct json_object *v;

	*out = 0;
	// *out is already 0, so a caller that ignores the result sees 0 for a missing or mistyped
	// value. An integer beyond 32 bits is clamped by json-c: 3000000000 reads as 2147483647.
	if (!get_typed(&v, json, name, json_type_int, e))
		return false;
	*out = json_object_get_int(v);
	return true;
}

bool
rvl_json_get_uint(
    uint32_t *out, struct json_object *json, const char *name, rvl_error_t *e)
{
	struct json_object *v;

	*out = 0;
	if (!get_typed(&v, json, name, json_type_int, e))
		return false;
	// Read as the signed accessor reads it, so values beyond the 32-bit
	// signed range clamp as the JSON library clamps them.
	int32_t n = json_object_get_int(v);
	if (n < 0)
		return false;
	*out = (uint32_t)n;
	return true;
}

unsigned int
rvl_json_uint_or(struct json_object *json, const char *name, unsigned int dflt)
{
	uint32_t n;

	// The default covers an absent, mistyped or negative value alike, and no error is recorded. A
	// member set to 0 gives 0, not the default.
	return rvl_json_get_uint(&n, json, name, NULL) ? n : dflt;
}

bool
rvl_json_get_bool(
    bool *out, struct json_object *json, const char *name, rvl_error_t *e)
{
	struct json_object *v;

	*out = false;
	// With neither object nor name the error is the type error, EINVAL, where lookup would have
	// said ENOENT.
	if (json == NULL && name == NULL)
		return bad_type(e);
	if (!get_typed(&v, json, name, json_type_boolean, e))
		return false;
	*out = json_object_get_boolean(v);
	return true;
}

bool
rvl_json_get_object(struct json_object **child, struct json_object *json,
    const char *name, rvl_error_t *e)
{
	return get_typed(child, json, name, json_type_object, e);
}

bool
rvl_json_get_array(struct json_object **child, struct json_object *json,
    const char *name, rvl_error_t *e)
{
	return get_typed(child, json, name, json_type_array, e);
}

bool
rvl_json_array_get_int64(struct json_object *array, size_t n, int64_t *out)
{
	// A NULL array fails the type test, so it needs no check of its own. On failure *out is left
	// untouched, unlike in the named accessors, which reset it first.
	if (!json_object_is_type(array, json_type_array) ||
	    n >= json_object_array_length(array))
		return false;
	struct json_object *v = json_object_array_get_idx(array, n);
	if (!json_object_is_type(v, json_type_int))
		return false;
	*out = json_object_get_int64(v);
	return true;
}

bool
rvl_json_array_get_uint64(struct json_object *array, size_t n, uint64_t *out)
{
	if (!json_object_is_type(array, json_type_array) ||
	    n >= json_object_array_length(array))
		return false;
	struct json_object *v = json_object_array_get_idx(array, n);
	if (!json_object_is_type(v, json_type_int))
		return false;
	// The sign is tested on the signed reading. A value above INT64_MAX clamps to INT64_MAX there,
	// so it passes and is then read in full as unsigned.
	if (json_object_get_int64(v) < 0)
		return false;
	*out = json_object_get_uint64(v);
	return true;
}

bool
rvl_json_get_obj_array(rvl_json_obj_array_cb *cb, void *arg,
    struct json_object *json, const char *name, rvl_error_t *error)
{
	struct json_object *array;

	if (!rvl_json_get_array(&array, json, name, error))
		return false;
	size_t count = json_object_array_length(array);
	for (size_t i = 0; i < count; i++) {
		struct json_object *element =
		    json_object_array_get_idx(array, i);
		// A null element ends the walk with success: for [{}, null, {}] the callback runs for
		// index 0 only. A callback that returns false ends it with failure, and what error then
		// holds is up to that callback.
		if (element == NULL)
			return true;
		if (!cb(element, i, count, arg, error))
			return false;
	}
	return true;
}

bool
rvl_json_get_string_array(struct rvl_string_array *str_a,
    struct json_object *json, const char *name, rvl_error_t *e)
{
	struct json_object *array;

	rvl_string_array_init(str_a);
	if (!rvl_json_get_array(&array, json, name, e))
		return false;
	size_t count = json_object_array_length(array);
	for (size_t i = 0; i < count; i++) {
		// Space is reserved on the first element, so an empty array succeeds without allocating.
		if (i == 0) {
			if (!rvl_string_array_realloc(str_a, count, e))
				return false;
			str_a->n_strings = count;
		}
		struct json_object *v = json_object_array_get_idx(array, i);
		if (!json_object_is_type(v, json_type_string))
			return bad_type(e);
		// The slot points into the JSON string and is not a copy, so json must outlive str_a and
		// the strings must not be freed through it. When a later element has the wrong type, the
		// space reserved stays with str_a for the caller to release.
		str_a->strings[i] =
		    const_cast<char *>(json_object_get_string(v));
	}
	return true;
}

bool
rvl_json_as_bool(struct json_object *json, bool *b)
{
	if (json == NULL || b == NULL)
		return false;
	if (json_object_is_type(json, json_type_boolean)) {
		*b = json_object_get_boolean(json);
		return true;
	}
	// Numbers count as booleans here, 0 being false and the others true. For other types *b is not
	// changed.
	if (json_object_is_type(json, json_type_int)) {
		*b = json_object_get_int64(json) != 0;
		return true;
	}
	return false;
}

struct json_object *
rvl_json_file_read(
    int dirfd, const char *fname, struct rvl_cbuf **cbufp, rvl_error_t *error)
{
	int fd =
	    openat(dirfd == -1 ? AT_FDCWD : dirfd, fname, O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		rvl_error_set(error, rvl_strerror(errno), errno);
		return NULL;
	}
	rvl_cbuf_t *temp = NULL;
	rvl_cbuf_t **bp = cbufp;
	// Without a buffer from the caller a temporary one is made and destroyed before the return. A
	// caller's buffer is reset and reused, and holds the file's text afterwards.
	if (bp == NULL) {
		temp = rvl_cbuf_create(4096);
		if (temp == NULL) {
			rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
			rvl_io_fd_close(fd);
			return NULL;
		}
		bp = &temp;
	} else {
		rvl_cbuf_reset(*bp, NULL);
	}

	struct json_object *json = NULL;
	ssize_t r = rvl_cbuf_read(fd, bp, 0);
	rvl_io_fd_close(fd);
	if (r < 0) {
		// Should errno be 0, EIO takes its place, so that a failed read is not recorded with the
		// number 0.
		int err = errno != 0 ? errno : EIO;
		rvl_error_set(error, rvl_strerror(err), err);
	} else {
		size_t len;
		const char *text = rvl_cbuf_memory(*bp, &len);
		json = rvl_json_parse_len(text, len);
	}
	rvl_cbuf_destroy(temp);
	return json;
}

struct json_object *
rvl_json_parse_text(
    const char *text, size_t len, bool *no_memory, size_t *end)
{
	*no_memory = false;
	if (end != NULL)
		*end = 0;
	// NULL comes back for a refused text as well as for the literal null, so a caller that must
	// tell them apart needs more than the result. Text after the document is not checked for in
	// this function; end is there for that.
	if (len > INT32_MAX)
		return NULL;
	// A document that may go on (a number or a bare literal such as
	// true, at the end of the text) is ended by the text's end, as a
	// NUL byte after it would end it.
	rvl_json_reader reader;
	struct json_object *json = reader.read(text, len, true);
	enum json_tokener_error e = reader.error();
	// Clamped so that *end is at most len and can serve as an offset into the text.
	if (end != NULL)
		*end = reader.end() < len ? reader.end() : len;
	if (reader.no_memory() || e != json_tokener_success) {
		// Frees a tree the reader may have handed over together with the error; json_object_put
		// accepts NULL.
		json_object_put(json);
		*no_memory = reader.no_memory();
		return NULL;
	}
	// NULL here is the literal null.
	return json;
}

const char *
rvl_json_text(struct json_object *json, int flags, size_t *len)
{
	// A failed allocation sets errno; the library says nothing of it.
	int saved = errno;
	errno = 0;
	size_t n = 0;
	// The text is kept inside json, so it must not be freed, and it lasts only until json is
	// serialized again or released. A NULL json gives the text "null".
	const char *text = json_object_to_json_string_length(json, flags, &n);
	if (errno == ENOMEM)
		text = NULL;
	errno = saved;
	if (len != NULL)
		*len = text != NULL ? n : 0;
	return text;
}

struct json_object *
rvl_json_parse_len(const char *text, size_t len, bool *no_memory)
{
	// A NULL reason buffer of size 0 makes parse_failure return at once.
	return rvl_json_parse_len_why(text, len, NULL, 0, no_memory);
}

namespace {

// "line L, column C: REASON" of the byte at `at` (both counted from 1).
void
parse_failure(char *why, size_t why_size, const char *text, size_t at,
    const char *reason)
{
	if (why == NULL || why_size == 0)
		return;
	size_t line = 1, column = 1;
	for (size_t i = 0; i < at; i++) {
		if (text[i] == '\n') {
			line++;
			column = 1;
		} else {
			column++;
		}
	}
	snprintf(why, why_size, "line %zu, column %zu: %s", line, column,
	    reason);
}

} // namespace

struct json_object *
rvl_json_parse_len_why(const char *text, size_t len, char *why,
    size_t why_size, bool *out_of_memory)
{
	if (out_of_memory != NULL)
		*out_of_memory = false;
	if (len > INT32_MAX) {
		parse_failure(why, why_size, text, 0, "the text is too long");
		return NULL;
	}
	rvl_json_reader reader;
	struct json_object *json = reader.read(text, len);
	bool no_memory = reader.no_memory();
	enum json_tokener_error e = reader.error();
	size_t end = reader.end();
	// Tested before the parse error, so that a lack of memory is not blamed on the text.
	if (no_memory) {
		parse_failure(why, why_size, text, 0, "out of memory");
		if (out_of_memory != NULL)
			*out_of_memory = true;
		return NULL;
	}
	// Covers a document cut off in the middle as well as a text used up without giving a value,
	// such as an empty one. The position reported is the end of the text.
	if (e == json_tokener_continue || (e == json_tokener_success &&
	    json == NULL && end >= len)) {
		parse_failure(why, why_size, text, len,
		    "unexpected end of data");
		goto fail;
	}
	if (e != json_tokener_success) {
		// The reader stops on the byte it refused.
		parse_failure(why, why_size, text, end < len ? end : len,
		    json_tokener_error_desc(e));
		goto fail;
	}
	for (; end < len; end++) {
		// Only white space may follow the document.
		if (strchr(" \t\r\n", text[end]) == NULL || text[end] == '\0') {
			parse_failure(why, why_size, text, end,
			    "text after the end of the document");
			goto fail;
		}
	}
	return json;
fail:
	// The document itself may have been complete, as when stray text follows it, so its tree has
	// to be released here.
	json_object_put(json);
	return NULL;
}

struct json_object *
rvl_json_object_deep_copy(struct json_object *src)
{
	size_t len;
	// The copy is made by writing src out and parsing it again, so it shares nothing with src, but
	// carries only what the JSON text can express. NULL means that either step failed or that src
	// was itself null.
	const char *text = rvl_json_text(src, JSON_C_TO_STRING_SPACED, &len);
	bool no_memory;
	return text != NULL ? rvl_json_parse_text(text, len, &no_memory) : NULL;
}

struct json_object *
rvl_json_clone_object(struct json_object *obj, rvl_error_t *e)
{
	// Copies single values only: booleans, nulls, arrays and objects are refused with EINVAL.
	// Strings are copied by length, so NUL bytes inside them survive.
	switch (json_object_get_type(obj)) {
	case json_type_double:
		return json_object_new_double(json_object_get_double(obj));
	case json_type_int:
		return json_object_new_int64(json_object_get_int64(obj));
	case json_type_string:
		return json_object_new_string_len(json_object_get_string(obj),
		    json_object_get_string_len(obj));
	default:
		rvl_error_set(e, "unsupported json type", EINVAL);
		return NULL;
	}
}

void
rvl_json_put(
    struct json_object *object, const char *name, struct json_object *value,
    bool *ok)
{
	// value is consumed in every case: object owns it after a success, and it is released below
	// otherwise. A NULL value counts as a failed allocation, so a json_object_new_* call can be
	// passed in directly. Once *ok is false, later calls only release their value, so a caller can
	// set it to true, add many members and test it once at the end.
	if (*ok && object != nullptr && value != nullptr &&
	    json_object_object_add(object, name, value) == 0)
		return;
	json_object_put(value);
	*ok = false;
}

void
rvl_json_put_text(
    struct json_object *object, const char *name, const char *text, bool *ok)
{
	if (text != nullptr) {
		rvl_json_put(object, name, json_object_new_string(text), ok);
		return;
	}
	// A NULL text is stored as a JSON null. This has to bypass rvl_json_put, which would take the
	// NULL value for a failed allocation.
	if (!*ok || object == nullptr ||
	    json_object_object_add(object, name, nullptr) != 0)
		*ok = false;
}

void
rvl_json_push(struct json_object *array, struct json_object *value, bool *ok)
{
	// Follows the same ownership and ok rules as rvl_json_put. A JSON null cannot be appended this
	// way, as a NULL value clears *ok.
	if (*ok && array != nullptr && value != nullptr &&
	    json_object_array_add(array, value) == 0)
		return;
	json_object_put(value);
	*ok = false;
}
