// In-memory and identity operations of the configuration types, derived from
// the columns' constraint words.

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "mox/configuration/model.h"

namespace {

bool
owned(const mox_column_t *c)
{
	return c->kind != MOX_KIND_INTEGER;
}

// A text comparison is false when either side is null.
bool
column_equal(const mox_column_t *c, const void *a, const void *b)
{
	switch (c->kind) {
	case MOX_KIND_INTEGER:
		return *mox_field_int(a, c) == *mox_field_int(b, c);
	case MOX_KIND_TEXT: {
		const char *x = *mox_field_text(a, c),
		           *y = *mox_field_text(b, c);
		if (x == NULL || y == NULL)
			return false;
		return (c->flags & MOX_W_CASEINSENSITIVE)
		    ? strcasecmp(x, y) == 0
		    : strcmp(x, y) == 0;
	}
	case MOX_KIND_BLOB: {
		const mox_blob_t *x = mox_field_blob(a, c),
		                 *y = mox_field_blob(b, c);
		return x->data != NULL && y->data != NULL &&
		    x->length == y->length &&
		    memcmp(x->data, y->data, x->length) == 0;
	}
	}
	return false;
}

// Every column carrying one of the flags is equal; *any is set when there
// is such a column.
bool
all_equal(const mox_type_info_t *t, uint32_t flags, const void *a,
    const void *b, bool *any)
{
	*any = false;
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		if ((c->flags & flags) != flags)
			continue;
		*any = true;
		if (!column_equal(c, a, b))
			return false;
	}
	return true;
}

} // namespace

void
mox_generic_init(const mox_type_info_t *t, void *object)
{
	memset(object, 0, t->size);
	auto *h = static_cast<mox_object_header_t *>(object);
	h->path = t->path;
	h->id = t->id;
	h->ns = -1;
}

void
mox_generic_deinit(const mox_type_info_t *t, void *object)
{
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		if (!owned(c))
			continue;
		void **p = mox_field_owned(object, c);
		free(*p);
		*p = NULL;
		if (c->kind == MOX_KIND_BLOB)
			mox_field_blob(object, c)->length = 0;
	}
}

void
mox_generic_inherit(const mox_type_info_t *t, void *a, void *b)
{
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		if (owned(c) &&
		    *mox_field_owned(b, c) == *mox_field_owned(a, c))
			*mox_field_owned(b, c) = NULL;
	}
}

bool
mox_generic_depends(const mox_type_info_t *t, const void *a, const void *b)
{
	auto *hb = static_cast<const mox_object_header_t *>(b);

	for (const mox_parent_t &p : t->parents) {
		if (strcmp(hb->path, p.path) == 0)
			return *mox_field_int(b, p.id) ==
			    *mox_field_int(a, p.column);
	}
	return false;
}

// A row that names a user without being her child: a saved query's owner,
// the user a resource override is for. Her id may be given to the next
// user created, so the row must go with her or keep her.
bool
mox_generic_refers(const mox_type_info_t *t, const void *a, const void *b)
{
	auto *hb = static_cast<const mox_object_header_t *>(b);

	for (const mox_reference_column_t &r : t->references) {
		if ((r.column->flags & MOX_W_PARENT) == 0 &&
		    r.column->kind == MOX_KIND_INTEGER &&
		    strcmp(r.type->name, "users") == 0 &&
		    strcmp(hb->path, r.type->path) == 0 &&
		    *mox_field_int(b, r.id) == *mox_field_int(a, r.column))
			return true;
	}
	return false;
}

bool
mox_generic_key(const mox_type_info_t *t, const void *a)
{
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		if (!(c->flags & MOX_W_PRIMARY))
			continue;
		if (c->kind == MOX_KIND_TEXT) {
			const char *s = *mox_field_text(a, c);
			if (s == NULL || *s == '\0')
				return false;
		} else if (c->kind == MOX_KIND_BLOB) {
			const mox_blob_t *v = mox_field_blob(a, c);
			if (v->data == NULL || v->length == 0)
				return false;
		}
	}
	return true;
}

// The object's database-assigned id is equal, or its unique columns are,
// or its key columns are. With MOX_MATCH_IDENTITY the key columns count
// only for types that have neither of the first two.
bool
mox_generic_match(
    const mox_type_info_t *t, const void *a, const void *b, unsigned int mq)
{
	auto *ha = static_cast<const mox_object_header_t *>(a);
	auto *hb = static_cast<const mox_object_header_t *>(b);
	bool has_id = false, has_unique = false, has_key = false;

	if (strcmp(ha->path, hb->path) != 0)
		return false;
	if (all_equal(t, MOX_W_AUTOINCREMENT, a, b, &has_id) && has_id)
		return true;
	if (all_equal(t, MOX_W_UNIQUE, a, b, &has_unique) && has_unique)
		return true;
	if ((has_id || has_unique) && (mq & MOX_MATCH_IDENTITY))
		return false;
	return all_equal(t, MOX_W_PRIMARY, a, b, &has_key) && has_key;
}

bool
mox_generic_owner(const mox_type_info_t *t, const void *a, int64_t *owner)
{
	if (t->owner == NULL)
		return false;
	*owner = *mox_field_int(a, t->owner);
	return true;
}

bool
mox_generic_namespace(const mox_type_info_t *t, const void *a, int64_t *ns)
{
	if (t->ns == NULL)
		return false;
	*ns = *mox_field_int(a, t->ns);
	return true;
}
