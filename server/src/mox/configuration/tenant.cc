// The tenant of a configuration object, read from every reference the type
// table gives its type: no type has code of its own here, so a new type's
// references are walked as soon as its columns name them.

#include <string.h>

#include "mox/configuration/model.h"
#include "mox/engine.h"

namespace {

// Deeper than any chain of references in the table (each names a type of
// a smaller id); a bound all the same.
constexpr int kMaxDepth = 8;

const mox_object_header_t *
referenced(const mox_reference_column_t &r, int64_t value)
{
	for (size_t i = 0; i < mox_otable_length(); i++) {
		const mox_object_header_t *a = mox_otable_at(i);
		if (strcmp(a->path, r.type->path) == 0 &&
		    *mox_field_int(a, r.id) == value)
			return a;
	}
	return nullptr;
}

// False when two references lie in different tenants. A reference to no
// object adds nothing: the dependency check refuses a missing parent, and
// the type's own handler a missing informational reference.
bool
tenant_of(
    const mox_type_info_t *t, const void *object, int64_t *tenant, int depth)
{
	*tenant = -1;
	if (depth > kMaxDepth)
		return false;
	if (t->ns != nullptr && *mox_field_int(object, t->ns) > 0)
		*tenant = *mox_field_int(object, t->ns);
	for (const mox_reference_column_t &r : t->references) {
		if (r.column->kind != MOX_KIND_INTEGER)
			continue;
		int64_t value = *mox_field_int(object, r.column), theirs;
		if (value <= 0)
			continue;
		const mox_object_header_t *a = referenced(r, value);
		if (a == nullptr)
			continue;
		if (!tenant_of(r.type, a, &theirs, depth + 1))
			return false;
		if (theirs < 0)
			continue;
		if (*tenant >= 0 && *tenant != theirs)
			return false;
		*tenant = theirs;
	}
	return true;
}

} // namespace

bool
mox_configuration_tenant(const mox_object_header_t *object, int64_t *tenant)
{
	const mox_type_info_t *all = mox_configuration_types();

	*tenant = -1;
	if (object->id < 0 || object->id >= MOX_CONFIGURATION_TYPE_COUNT ||
	    strcmp(object->path, all[object->id].path) != 0)
		return true;
	return tenant_of(&all[object->id], object, tenant, 0);
}
