#pragma once
// The column and type records that types.def expands into, and the generic
// operations that every configuration type's descriptor reaches through
// them. Internal to the configuration model.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "mox/configuration/types.h"

enum mox_column_kind {
	MOX_KIND_INTEGER = 0,
	MOX_KIND_TEXT = 1,
	MOX_KIND_BLOB = 2,
};

// Effects of the constraint words (the informational words have none).
enum : uint32_t {
	MOX_W_PRIMARY = 1u << 0,
	MOX_W_AUTOINCREMENT = 1u << 1,
	MOX_W_UNIQUE = 1u << 2,
	MOX_W_NOT_NULL = 1u << 3,
	MOX_W_HIDDEN = 1u << 4,
	MOX_W_CASEINSENSITIVE = 1u << 5,
	MOX_W_NOTPATH = 1u << 6,
	MOX_W_OWNER = 1u << 7,
	MOX_W_NAMESPACE = 1u << 8,
	MOX_W_PARENT = 1u << 9, // "references <table>.<column>"
};

constexpr uint32_t
mox_word_flags(const char *const *words)
{
	uint32_t flags = 0;

	for (; *words != nullptr; words++) {
		std::string_view w = *words;
		if (w == "primary")
			flags |= MOX_W_PRIMARY;
		else if (w == "autoincrement")
			flags |= MOX_W_AUTOINCREMENT;
		else if (w == "unique")
			flags |= MOX_W_UNIQUE;
		else if (w == "not null")
			flags |= MOX_W_NOT_NULL;
		else if (w == "hidden")
			flags |= MOX_W_HIDDEN;
		else if (w == "caseinsensitive")
			flags |= MOX_W_CASEINSENSITIVE;
		else if (w == "notpath")
			flags |= MOX_W_NOTPATH;
		else if (w == "owner")
			flags |= MOX_W_OWNER;
		else if (w == "namespace")
			flags |= MOX_W_NAMESPACE;
		else if (w.starts_with("references ") &&
		    w.find('.') != std::string_view::npos)
			flags |= MOX_W_PARENT;
	}
	return flags;
}

typedef struct mox_column {
	const char *name;
	enum mox_column_kind kind;
	const char *sql;          // its text in CREATE TABLE
	const char *const *words; // constraint words, NULL-terminated
	uint32_t flags;           // MOX_W_*
	size_t offset;            // of the member behind the header
	// The column's constant messages.
	const char *required; // "required field [c] missing"
	const char *invalid;  // "invalid column specification for c"
	const char *extract;  // "failed to extract required field c"
	const char *allocate; // "failed to allocate c"
	const char *parse;    // "parse error in field c"
	const char *notpath;  // "field c has invalid characters"
} mox_column_t;

// A column that must hold a value in a stored row.
constexpr bool
mox_column_required(const mox_column_t *c)
{
	return (c->flags & (MOX_W_PRIMARY | MOX_W_NOT_NULL)) != 0;
}

typedef struct mox_parent {
	const mox_column_t *column; // of this type, holding the parent's id
	const char *path;           // the parent type's path
	const mox_column_t *id;     // the parent type's id column
} mox_parent_t;

// A column naming another object by its id: a parent ("references T.C"),
// an informational "references T", or an owner column (a users uid). The
// type's own database-assigned id is never one.
typedef struct mox_reference_column {
	const mox_column_t *column;   // of this type
	const struct mox_type_info *type; // the referenced type
	const mox_column_t *id;       // its id column
} mox_reference_column_t;

typedef struct mox_type_info {
	int32_t id;
	const char *name;
	const char *path;
	const char *clauses;
	const mox_column_t *columns;
	size_t n_columns;
	size_t size;

	// Derived from the columns once, at registration.
	std::vector<mox_parent_t> parents; // in declaration order
	// Every reference, parents included: the tenant walk reads these.
	std::vector<mox_reference_column_t> references;
	std::vector<const mox_column_t *> delete_keys;
	const mox_column_t *autoincrement; // database-assigned key, or NULL
	const mox_column_t *owner;
	const mox_column_t *ns;
	std::string create_sql, select_sql, insert_sql, delete_sql;
} mox_type_info_t;

// The 22 records, index = type id; derived members filled on first use.
const mox_type_info_t *mox_configuration_types(void);
const mox_type_info_t *mox_configuration_type(const char *name);

// Field access behind the header.
inline int64_t *
mox_field_int(const void *object, const mox_column_t *c)
{
	return (int64_t *)((char *)object + c->offset);
}
inline char **
mox_field_text(const void *object, const mox_column_t *c)
{
	return (char **)((char *)object + c->offset);
}
inline mox_blob_t *
mox_field_blob(const void *object, const mox_column_t *c)
{
	return (mox_blob_t *)((char *)object + c->offset);
}
// The owned pointer of a text or blob column.
inline void **
mox_field_owned(const void *object, const mox_column_t *c)
{
	return c->kind == MOX_KIND_TEXT
	    ? (void **)mox_field_text(object, c)
	    : (void **)&mox_field_blob(object, c)->data;
}

// In-memory and identity operations.
void mox_generic_init(const mox_type_info_t *t, void *object);
void mox_generic_deinit(const mox_type_info_t *t, void *object);
void mox_generic_inherit(const mox_type_info_t *t, void *a, void *b);
bool mox_generic_depends(
    const mox_type_info_t *t, const void *a, const void *b);
bool mox_generic_refers(const mox_type_info_t *t, const void *a, const void *b);
bool mox_generic_key(const mox_type_info_t *t, const void *a);
bool mox_generic_match(
    const mox_type_info_t *t, const void *a, const void *b, unsigned int mq);
bool mox_generic_owner(const mox_type_info_t *t, const void *a, int64_t *owner);
bool mox_generic_namespace(
    const mox_type_info_t *t, const void *a, int64_t *ns);

// Storage operations.
bool mox_generic_ensure(
    const mox_type_info_t *t, mox_source_t *source, mox_error_t *error);
bool mox_generic_refresh(const mox_type_info_t *t, mox_model_t *model,
    mox_source_t *source, mox_router_cb_t *cb, void *closure,
    mox_error_t *error);
bool mox_generic_insert(const mox_type_info_t *t, mox_source_t *source,
    void *object, mox_error_t *error);
bool mox_generic_delete(const mox_type_info_t *t, mox_source_t *source,
    void *object, mox_error_t *error);

// A row for the log: its name (or id, or a key's first bytes) and the
// project and universe it lies in, as far as they are loaded.
std::string mox_configuration_describe(
    const mox_type_info_t *t, const void *object);

// JSON codecs and schema.
bool mox_generic_from_json(const mox_type_info_t *t, void *object,
    struct json_object *json, unsigned int flags, mox_error_t *error);
bool mox_generic_to_json(const mox_type_info_t *t, struct rvl_cbuf **out,
    const void *object, mox_router_cb_t *state);
bool mox_generic_schema(const mox_type_info_t *t, struct rvl_cbuf **out);
