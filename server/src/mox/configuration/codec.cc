// JSON decoder, encoder and schema writer of the configuration types.
//
// Texts are written through the full JSON escaper, so a stored control
// character or quote can never break the document a client receives.

#include <errno.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>

#include "base/cbuf.h"
#include "base/escape.h"
#include "mox/configuration/model.h"

namespace {

// A column's role decides whether it may or must appear in the JSON. The flags are tested in the
// order of role_of, so a column both primary and autoincrement is ROLE_KEY, and one both
// autoincrement and not null is ROLE_AUTOINCREMENT, which may be left out.
enum column_role { ROLE_KEY, ROLE_AUTOINCREMENT, ROLE_REQUIRED, ROLE_PLAIN };

column_role
role_of(const mox_column_t *c)
{
	if (c->flags & MOX_W_PRIMARY)
		return ROLE_KEY;
	if (c->flags & MOX_W_AUTOINCREMENT)
		return ROLE_AUTOINCREMENT;
	if (c->flags & (MOX_W_NOT_NULL | MOX_W_PARENT))
		return ROLE_REQUIRED;
	return ROLE_PLAIN;
}

bool
decode_blob(const mox_column_t *c, json_object *member, unsigned int flags,
    void *object, mox_error_t *error)
{
	mox_blob_t *b = mox_field_blob(object, c);

	if (member == NULL) {
		// json-c hands over a JSON null as a NULL member. A key column refuses it in every mode, a
		// not null column only in a full object; otherwise null clears the blob.
		if ((c->flags & MOX_W_PRIMARY) ||
		    ((c->flags & MOX_W_NOT_NULL) && flags == MOX_JSON_FULL))
			return mox_refuse_object(error, "empty blob input");
		b->data = NULL;
		b->length = 0;
		return true;
	}
	const char *s = json_object_get_string(member);
	size_t len = s != NULL ? strlen(s) : 0;
	// An empty string becomes the same NULL, zero-length value as null, so malloc is never asked
	// for zero bytes.
	if (len == 0) {
		b->data = NULL;
		b->length = 0;
		return true;
	}
	// Two hex digits make one byte: "0aff" has length 4 and decodes to the two bytes 0x0a and
	// 0xff.
	if (len % 2 != 0)
		return mox_refuse_object(error, "malformed blob input");
	auto *bytes = static_cast<uint8_t *>(malloc(len / 2));
	if (bytes == NULL)
		return mox_refuse(error, c->allocate, ENOMEM);
	for (size_t i = 0; i < len / 2; i++) {
		char pair[3] = {s[2 * i], s[2 * i + 1], '\0'};
		char *end;
		unsigned long v = strtoul(pair, &end, 16);
		// Both characters must be consumed, so "1g" fails with end at pair + 1. The range test
		// catches "-1", which strtoul wraps to a huge value.
		if (end != pair + 2 || v > 255) {
			free(bytes);
			return mox_refuse_object(error, c->parse);
		}
		bytes[i] = (uint8_t)v;
	}
	// The object is touched only after the whole text has decoded, so a failure above never leaves
	// it pointing at freed bytes.
	b->data = bytes;
	b->length = len / 2;
	return true;
}

bool
decode_text(const mox_column_t *c, json_object *member, void *object,
    mox_error_t *error)
{
	char **field = mox_field_text(object, c);

	if (member == NULL) {
		*field = NULL;
		return true;
	}
	// A value that is not a string is kept as its JSON text.
	char *copy = strdup(json_object_get_string(member));
	if (copy == NULL)
		return mox_refuse(error, c->allocate, ENOMEM);
	*field = copy;
	// A refused copy is freed and the field reset to NULL, or the cleanup in mox_generic_from_json
	// would free it a second time.
	if ((c->flags & MOX_W_NOTPATH) && !mox_validate_not_path(copy)) {
		free(copy);
		*field = NULL;
		return mox_refuse_object(error, c->notpath);
	}
	return true;
}

bool
decode_column(const mox_column_t *c, json_object *json, unsigned int flags,
    void *object, mox_error_t *error)
{
	// Anything but a JSON object counts as having no members, and the rules for absent columns
	// then decide. A member whose value is null is still present.
	json_object *member = NULL;
	bool present = json_object_is_type(json, json_type_object) &&
	    json_object_object_get_ex(json, c->name, &member);
	column_role role = role_of(c);

	if (present) {
		if (flags == MOX_JSON_KEY && role != ROLE_KEY)
			return mox_refuse_object(
			    error, "non-key field specified");
		if (flags == MOX_JSON_MUTATION && role == ROLE_KEY)
			return mox_refuse_object(
			    error, "primary keys may not be mutated");
		if (flags == MOX_JSON_MUTATION && role == ROLE_AUTOINCREMENT)
			return mox_refuse_object(
			    error, "auto-increment fields may not be mutated");
	} else {
		// Absent keys are refused except in a mutation, and absent required columns only in a full
		// object. Any other absent column leaves its field untouched, so a mutation keeps the
		// value the object already held.
		if (role == ROLE_KEY && flags != MOX_JSON_MUTATION)
			return mox_refuse_object(error, c->extract);
		if (role == ROLE_REQUIRED && flags == MOX_JSON_FULL)
			return mox_refuse_object(error, c->extract);
		return true;
	}
	switch (c->kind) {
	case MOX_KIND_INTEGER:
		*mox_field_int(object, c) = json_object_get_int64(member);
		return true;
	case MOX_KIND_TEXT:
		return decode_text(c, member, object, error);
	case MOX_KIND_BLOB:
		return decode_blob(c, member, flags, object, error);
	}
	return true;
}

bool
append(rvl_cbuf_t **out, const char *text)
{
	return rvl_cbuf_append(out, text, strlen(text));
}

bool
encode_value(const mox_column_t *c, rvl_cbuf_t **out, const void *object)
{
	// A hidden column keeps its member in the output, but its value is never written.
	if (c->flags & MOX_W_HIDDEN)
		return append(out, "null");
	switch (c->kind) {
	case MOX_KIND_INTEGER:
		return rvl_cbuf_printf(out, "%lld",
		           (long long)*mox_field_int(object, c)) >= 0;
	case MOX_KIND_TEXT: {
		const char *s = *mox_field_text(object, c);
		char *escaped;
		if (s == NULL)
			return append(out, "null");
		if (!rvl_string_json_escape(&escaped, s))
			return false;
		// The escaped copy is a separate allocation and is released whether or not the write
		// succeeded.
		bool ok = rvl_cbuf_printf(out, "\"%s\"", escaped) >= 0;
		free(escaped);
		return ok;
	}
	case MOX_KIND_BLOB: {
		const mox_blob_t *b = mox_field_blob(object, c);
		bool ok = append(out, "\"");
		// Two digits per byte, zero-padded, give the form decode_blob reads: 0x0a is written as
		// 0a. A blob of length zero comes out as an empty string.
		for (uint64_t i = 0; ok && i < b->length; i++)
			ok = rvl_cbuf_printf(out, "%.2x", b->data[i]) >= 0;
		return ok && append(out, "\"");
	}
	}
	return false;
}

} // namespace

bool
mox_generic_from_json(const mox_type_info_t *t, void *object, json_object *json,
    unsigned int flags, mox_error_t *error)
{
	for (size_t i = 0; i < t->n_columns; i++) {
		if (decode_column(&t->columns[i], json, flags, object, error))
			continue;
		// Release what this call allocated; storage still shared with
		// the previous version stays.
		auto *h = static_cast<mox_object_header_t *>(object);
		// The walk covers all columns, including those after the one that failed, and clears each
		// pointer it frees so that a later mox_generic_deinit does no harm.
		for (size_t j = 0; j < t->n_columns; j++) {
			const mox_column_t *c = &t->columns[j];
			if (c->kind == MOX_KIND_INTEGER)
				continue;
			void **p = mox_field_owned(object, c);
			// Ownership is judged by address: a pointer equal to the one in the previous version
			// belongs to that version. Without a previous version, each pointer is the object's
			// own.
			if (h->previous != NULL &&
			    *p == *mox_field_owned(h->previous, c))
				continue;
			free(*p);
			*p = NULL;
			if (c->kind == MOX_KIND_BLOB)
				mox_field_blob(object, c)->length = 0;
		}
		return false;
	}
	return true;
}

bool
mox_generic_to_json(const mox_type_info_t *t, rvl_cbuf_t **out,
    const void *object, mox_router_cb_t *state)
{
	auto *h = static_cast<const mox_object_header_t *>(object);
	bool ok = append(out, "{\n");

	// Every write is attempted even after a failure; the result says
	// whether the text is whole.
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		if (i > 0)
			ok &= append(out, ",\n");
		ok &= rvl_cbuf_printf(out, "    \"%s\" : ", c->name) >= 0;
		ok &= encode_value(c, out, object);
	}
	// The leading comma follows the last column, so the document is well formed only for a type
	// with at least one column.
	ok &= rvl_cbuf_printf(
	          out, ",\n    \"__create\":%jd,", (intmax_t)h->st.create) >= 0;
	ok &= rvl_cbuf_printf(
	          out, "\n    \"__modify\":%jd,", (intmax_t)h->st.modify) >= 0;
	ok &= append(out, "\n    \"__state\" : {\n");
	// The callback writes its members straight into out, between the braces. Its error is dropped
	// and does not change the result.
	if (state != NULL) {
		mox_error_t ignored = {};
		state(NULL, MOX_OP_STATE, const_cast<mox_object_header_t *>(h),
		    out, &ignored);
	}
	ok &= append(out, "    }\n");
	ok &= append(out, "}\n");
	return ok;
}

bool
mox_generic_schema(const mox_type_info_t *t, rvl_cbuf_t **out)
{
	// This writes one named member without outer braces; the caller has to supply the enclosing
	// object and the commas between types.
	rvl_cbuf_printf(out, "\"%s\":{", t->name);
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		// Indexed by mox_column_kind, so the order must follow that enum.
		static const char *const sql_type[] = {
		    "integer", "text", "blob"};
		if (i > 0)
			append(out, ",\n");
		rvl_cbuf_printf(out,
		    "\"%s\":{\"type\":\"%s\",\"constraints\":[", c->name,
		    sql_type[c->kind]);
		// Words are written unescaped, so a constraint word in types.def must not contain a quote
		// or backslash.
		for (const char *const *w = c->words; *w != NULL; w++)
			rvl_cbuf_printf(
			    out, "%s\"%s\"", w == c->words ? "" : ",", *w);
		append(out, "]}");
	}
	append(out, "}");
	return true;
}
