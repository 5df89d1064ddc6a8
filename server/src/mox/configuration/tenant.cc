// The tenant of a configuration object, read from every reference the type
// table gives its type: no type has code of its own here, so a new type's
// references are walked as soon as its columns name them.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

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

bool
mox_configuration_server_wide(int32_t type_id)
{
	return type_id == MOX_CONFIGURATION_ssl ||
	    type_id == MOX_CONFIGURATION_universe ||
	    type_id == MOX_CONFIGURATION_smtp ||
	    type_id == MOX_CONFIGURATION_limits ||
	    type_id == MOX_CONFIGURATION_listener;
}

bool
mox_configuration_load_skippable(
    const mox_object_header_t *object, const mox_error_t *error)
{
	if (object->id < 0 || object->id >= MOX_CONFIGURATION_TYPE_COUNT ||
	    mox_configuration_server_wide(object->id))
		return false;
	// A superuser's account is the server's own: without it every
	// request would pass as before the first superuser.
	if (object->id == MOX_CONFIGURATION_users &&
	    reinterpret_cast<const mox_configuration_users_t *>(object)
	            ->superuser != 0)
		return false;
	// Only a refusal its handler marked as the row's own is skipped:
	// every other one (the store, memory, descriptors, an unmarked
	// refusal) is the host's and stops the start.
	return error->object && error->error != ENOMEM &&
	    error->error != EMFILE && error->error != ENFILE;
}

namespace {

// At most 64 bytes of a stored text for the log, cut back to a
// character's start, its control characters escaped (a name is a tenant's
// text: it writes no line of its own).
std::string
cut(const char *text)
{
	size_t n = strlen(text), max = 64;
	bool cut_short = n > max;
	if (cut_short) {
		while (max > 0 && ((unsigned char)text[max] & 0xc0) == 0x80)
			max--;
		n = max;
	}
	std::string out;
	for (size_t i = 0; i < n; i++) {
		unsigned char c = (unsigned char)text[i];
		if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
			char escaped[8];
			snprintf(escaped, sizeof escaped, "\\x%02x", c);
			out += escaped;
		} else {
			out += (char)c;
		}
	}
	return cut_short ? out + "..." : out;
}

const mox_object_header_t *
find_by_id(const char *type, int64_t value, const mox_type_info_t **info)
{
	*info = mox_configuration_type(type);
	if (*info == nullptr || (*info)->autoincrement == nullptr)
		return nullptr;
	for (size_t i = 0; i < mox_otable_length(); i++) {
		const mox_object_header_t *a = mox_otable_at(i);
		if (strcmp(a->path, (*info)->path) == 0 &&
		    *mox_field_int(a, (*info)->autoincrement) == value)
			return a;
	}
	return nullptr;
}

// The name column of a type: "name", else its first shown key text.
const mox_column_t *
name_column(const mox_type_info_t *t)
{
	for (size_t i = 0; i < t->n_columns; i++)
		if (strcmp(t->columns[i].name, "name") == 0 &&
		    t->columns[i].kind == MOX_KIND_TEXT)
			return &t->columns[i];
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		if (c->kind == MOX_KIND_TEXT && !(c->flags & MOX_W_HIDDEN) &&
		    (c->flags & (MOX_W_PRIMARY | MOX_W_UNIQUE)))
			return c;
	}
	return nullptr;
}

const mox_column_t *
column_named(const mox_type_info_t *t, const char *name)
{
	for (size_t i = 0; i < t->n_columns; i++)
		if (strcmp(t->columns[i].name, name) == 0)
			return &t->columns[i];
	return nullptr;
}

std::string
universe_text(int64_t id)
{
	const mox_type_info_t *ut;
	const mox_object_header_t *u = find_by_id("universe", id, &ut);
	const mox_column_t *name =
	    ut != nullptr ? column_named(ut, "name") : nullptr;
	if (u == nullptr || name == nullptr ||
	    *mox_field_text(u, name) == nullptr)
		return "universe " + std::to_string(id);
	return "universe \"" + cut(*mox_field_text(u, name)) + "\"";
}

std::string
describe(const mox_type_info_t *t, const void *object)
{
	std::string out;
	const mox_column_t *name = name_column(t);
	if (name != nullptr && *mox_field_text(object, name) != nullptr) {
		out = "\"" + cut(*mox_field_text(object, name)) + "\"";
	} else if (t->autoincrement != nullptr) {
		out = "id " +
		    std::to_string(*mox_field_int(object, t->autoincrement));
	} else {
		// A token's key is its secret: its first bytes only.
		for (size_t i = 0; i < t->n_columns; i++) {
			const mox_column_t *c = &t->columns[i];
			const mox_blob_t *b = mox_field_blob(object, c);
			if (c->kind != MOX_KIND_BLOB ||
			    !(c->flags & MOX_W_PRIMARY) || b->length < 4)
				continue;
			char prefix[16];
			snprintf(prefix, sizeof prefix, "%02x%02x%02x%02x...",
			    b->data[0], b->data[1], b->data[2], b->data[3]);
			out = prefix;
			break;
		}
	}
	const mox_column_t *project = column_named(t, "project");
	if (project != nullptr && project->kind == MOX_KIND_INTEGER &&
	    strcmp(t->name, "project") != 0) {
		int64_t pid = *mox_field_int(object, project);
		const mox_type_info_t *pt;
		const mox_object_header_t *p = find_by_id("project", pid, &pt);
		const mox_column_t *pname =
		    pt != nullptr ? column_named(pt, "name") : nullptr;
		const mox_column_t *puniverse =
		    pt != nullptr ? column_named(pt, "universe") : nullptr;
		if (p == nullptr || pname == nullptr || puniverse == nullptr ||
		    *mox_field_text(p, pname) == nullptr)
			return out + " of project " + std::to_string(pid);
		return out + " of project \"" +
		    cut(*mox_field_text(p, pname)) + "\" (" +
		    universe_text(*mox_field_int(p, puniverse)) + ")";
	}
	if (t->ns != nullptr)
		return out + " of " + universe_text(*mox_field_int(object, t->ns));
	return out;
}

} // namespace

std::string
mox_configuration_describe(const mox_type_info_t *t, const void *object)
{
	std::string out = describe(t, object);
	return out.starts_with(" ") ? out.substr(1) : out;
}
