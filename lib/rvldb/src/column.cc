// Column records: creating, opening, adding, looking up and removing columns.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "internal.h"

// The position of the first column of each name in the table: lookups by
// name were a comparison with every column, for every stored value. The
// keys are the columns' own names, held while they are in the table.
struct rvldb_column_names {
	std::unordered_map<std::string_view, uint32_t> first;
};

namespace {

// A column that went into the table at `index`, the last one. Without
// memory for the index the database goes back to comparing names.
void
names_add(rvldb *db, const rvldb_column *column, uint32_t index)
{
	if (db->names == nullptr)
		return;
	try {
		db->names->first.emplace(std::string_view(column->name), index);
	} catch (const std::bad_alloc &) {
		rvldb_column_names_free(db);
	}
}

void
column_record_free(void *p)
{
	auto *c = static_cast<rvldb_column *>(p);
	// Joined columns own their alias record; meta columns share their
	// dictionary's state.
	if (c->virtual_ && c->filters.row != nullptr)
		free(c->md);
	free(c->name);
	free(c->tag);
	free(c);
}

// Whether a virtual column belongs to `name` (its meta columns and the
// aliases joined through it): its name up to the first ';' equals `name`.
bool
belongs_to(const rvldb_column *c, const char *name)
{
	const char *semi = strchr(c->name, ';');
	if (semi == nullptr)
		return false;
	size_t n = static_cast<size_t>(semi - c->name);
	return strlen(name) == n && memcmp(c->name, name, n) == 0;
}

bool
build_dir(char *out, size_t size, const rvldb *db, const char *name,
    rvldb_error *error)
{
	int n = snprintf(out, size, "%s/%s", db->path, name);
	if (n < 0 || static_cast<size_t>(n) >= size)
		return rvldb_error_set(error, "path construction failed", 0);
	return true;
}

} // namespace

bool
rvldb_column_name_valid(const char *name)
{
	return name != nullptr && *name != 0 && strcmp(name, ".") != 0 &&
	    strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

void
rvldb_virtual_column_free(void *column)
{
	column_record_free(column);
}

namespace {

// A column of a closed database, once no reader can hold it: a stored
// column's state is closed (its files stay), a virtual one's record freed.
void
column_close_deferred(void *p)
{
	auto *c = static_cast<rvldb_column *>(p);
	if (c->virtual_)
		column_record_free(c);
	else
		rvldb_column_free(c);
}

} // namespace

void
rvldb_close(rvldb *db)
{
	if (db == nullptr)
		return;
	rvldb_rwlock_write_lock(&db->column_mutex);
	db->closed = true;
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		rvldb_lut_set(&db->column, i, nullptr);
		if (c != nullptr)
			rvldb_defer(column_close_deferred, c);
	}
	db->n_column.store(0, std::memory_order_release);
	rvldb_column_names_rebuild(db);
	rvldb_rwlock_write_unlock(&db->column_mutex);
}

void
_rvldb_free(rvldb *db)
{
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		if (c == nullptr)
			continue;
		if (c->virtual_)
			column_record_free(c);
		else
			rvldb_column_free(c);
	}
	rvldb_lut_deinit(&db->column);
	rvldb_column_names_free(db);
	rvldb_catalog_free(db);
	free(db->path);
	delete db;
}

rvldb_column_type
rvldb_column_type_get(const rvldb_column *column)
{
	return column->type;
}

rvldb_column *
rvldb_column_create(const char *name, const char *tag, rvldb_column_type type,
    const rvldb_column_interface *interface, void *md, bool is_virtual)
{
	auto *c = static_cast<rvldb_column *>(calloc(1, sizeof(rvldb_column)));
	if (c == nullptr)
		return nullptr;
	c->type = type;
	c->interface = *interface;
	c->md = md;
	c->virtual_ = is_virtual;
	c->name = strdup(name);
	c->tag = tag != nullptr ? strdup(tag) : nullptr;
	if (c->name == nullptr || (tag != nullptr && c->tag == nullptr)) {
		column_record_free(c);
		return nullptr;
	}
	return c;
}

void
rvldb_column_free(rvldb_column *column)
{
	if (column == nullptr)
		return;
	if (column->interface.close != nullptr)
		column->interface.close(column->md);
	column_record_free(column);
}

bool
rvldb_column_add_locked(rvldb *db, rvldb_column *column, rvldb_error *error)
{
	if (db->closed)
		return rvldb_error_set(error, "database is closed", 0);
	uint32_t n = db->n_column.load();
	if (!rvldb_lut_grow_append(&db->column, n))
		return rvldb_error_set(error, "column insert failure", 0);
	rvldb_lut_set(&db->column, n, column);
	db->n_column.store(n + 1, std::memory_order_release);
	names_add(db, column, n);
	return true;
}

bool
rvldb_column_add(rvldb *db, rvldb_column *column, rvldb_error *error)
{
	// Called from post_init while the opener holds the write lock.
	return rvldb_column_add_locked(db, column, error);
}

bool
rvldb_column_names_create(rvldb *db)
{
	db->names = new (std::nothrow) rvldb_column_names;
	return db->names != nullptr;
}

void
rvldb_column_names_free(rvldb *db)
{
	delete db->names;
	db->names = nullptr;
}

void
rvldb_column_names_rebuild(rvldb *db)
{
	if (db->names == nullptr)
		return;
	db->names->first.clear();
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n; i++)
		if (const rvldb_column *c = rvldb_column_at_index(db, i))
			names_add(db, c, i);
}

rvldb_column *
rvldb_column_get(rvldb *db, const char *name)
{
	rvldb_column *found = nullptr;
	rvldb_rwlock_read_lock(&db->column_mutex);
	if (db->names != nullptr) {
		auto it = db->names->first.find(std::string_view(name));
		if (it != db->names->first.end())
			found = rvldb_column_at_index(db, it->second);
	} else {
		uint32_t n = rvldb_column_count(db);
		for (uint32_t i = 0; i < n; i++) {
			rvldb_column *c = rvldb_column_at_index(db, i);
			if (c != nullptr && strcmp(c->name, name) == 0) {
				found = c;
				break;
			}
		}
	}
	rvldb_rwlock_read_unlock(&db->column_mutex);
	return found;
}

const char *
rvldb_column_tag(rvldb *db, const char *name)
{
	rvldb_column *c = rvldb_column_get(db, name);
	return c != nullptr ? c->tag : nullptr;
}

bool
rvldb_column_definition_unique(const column_definition *def)
{
	for (const char *o : def->options) {
		if (o == nullptr)
			break;
		if (strcmp(o, "unique") == 0)
			return true;
	}
	return false;
}

static rvldb_column *
find_locked(rvldb *db, const char *name)
{
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		if (c != nullptr && strcmp(c->name, name) == 0)
			return c;
	}
	return nullptr;
}

bool
rvldb_column_open_definition(
    rvldb *db, column_definition *def, uint64_t flags, rvldb_error *error)
{
	if (db->closed)
		return rvldb_error_set(error, "database is closed", 0);
	bool unique = rvldb_column_definition_unique(def);
	if (rvldb_column *existing = find_locked(db, def->name)) {
		if (existing->type != def->type)
			return rvldb_error_set(error,
			    "column exists and is of a different type",
			    def->type);
		bool have = existing->interface.string.unique != nullptr;
		if (have != unique)
			return rvldb_error_set(error,
			    "column exists and has different uniqueness "
			    "attributes",
			    0);
		return true;
	}
	const rvldb_column_interface *iface = rvldb_type_interface(def->type);
	if (iface == nullptr)
		return rvldb_error_set(error, "type not implemented", 0);
	char dir[4096];
	if (!build_dir(dir, sizeof(dir), db, def->name, error))
		return false;
	if ((flags & RVLDB_OPEN_CREATE) && mkdir(dir, 0755) != 0 &&
	    errno != EEXIST)
		return rvldb_error_set(error, "path creation failed", errno);
	if (iface->open == nullptr)
		return rvldb_error_set(error, "type not implemented", 0);
	void *md = iface->open(dir, def->name, def, flags, nullptr, error);
	if (md == nullptr)
		return false;
	// An empty tag reads back from the metadata file as no tag.
	const char *tag =
	    def->tag != nullptr && *def->tag != 0 ? def->tag : nullptr;
	rvldb_column *c =
	    rvldb_column_create(def->name, tag, def->type, iface, md, false);
	if (c == nullptr) {
		if (iface->close != nullptr)
			iface->close(md);
		return rvldb_error_set(error, "allocation failure", ENOMEM);
	}
	if (!unique)
		c->interface.string.unique = nullptr;
	bool ok = true;
	uint32_t before = rvldb_column_count(db);
	if (flags & RVLDB_OPEN_CREATE) {
		// The list names the column before its definition exists: a crash
		// between the two leaves a listed column that held no pages.
		std::string text;
		try {
			text = rvldb_metadata_text(def);
		} catch (...) {
			ok = rvldb_error_set(
			    error, "memory allocation failure", 0);
		}
		ok = ok && rvldb_catalog_add(db, def, text, error) &&
		    rvldb_metadata_write_text(dir, text, error);
	}
	// The column goes into the table first so that its meta columns follow it.
	if (ok)
		ok = rvldb_column_add_locked(db, c, error);
	if (ok && c->interface.post_init != nullptr)
		ok = c->interface.post_init(db, c, error);
	if (ok)
		return true;
	rvldb_error saved = error != nullptr ? *error : rvldb_error{};
	if (rvldb_column_count(db) > before) {
		if (flags & RVLDB_OPEN_CREATE) {
			rvldb_column_unlink_locked(db, c, 1, nullptr);
		} else {
			for (uint32_t i = before; i < rvldb_column_count(db);
			     i++) {
				auto *v = rvldb_column_at_index(db, i);
				if (v != nullptr && v != c)
					rvldb_defer(column_record_free, v);
				rvldb_lut_set(&db->column, i, nullptr);
			}
			rvldb_column_names_rebuild(db);
			rvldb_column_free(c);
		}
	} else if (flags & RVLDB_OPEN_CREATE) {
		char meta[4200];
		snprintf(meta, sizeof(meta), "%s/_metadata", dir);
		unlink(meta);
		if (c->interface.unlink != nullptr)
			c->interface.unlink(c->md, dir, nullptr);
		rvldb_defer(column_record_free, c);
	} else {
		rvldb_column_free(c);
	}
	if (error != nullptr)
		*error = saved;
	return false;
}

bool
rvldb_column_open(rvldb *db, const char *name, const char *tag,
    rvldb_column_type type, uint64_t flags, void *options, rvldb_error *error)
{
	if (name != nullptr && strchr(name, ';') != nullptr)
		return rvldb_error_set(error,
		    "can't open meta columns (columns with ';' included)", 0);
	if (!rvldb_column_name_valid(name))
		return rvldb_error_set(error, "invalid column name", 22);
	column_definition def = {};
	def.name = const_cast<char *>(name);
	def.tag = const_cast<char *>(tag);
	def.type = type;
	def.dictionary_version = 1;
	char unique[] = "unique", groups[] = "groups_enabled";
	if (flags & RVLDB_OPEN_UNIQUE)
		def.options[0] = unique;
	if (flags & RVLDB_OPEN_GROUPS)
		def.options[1] = groups;
	if (!(flags & RVLDB_OPEN_CREATE))
		return rvldb_error_set(error,
		    "rvldb_column_open only allows to create new columns", 0);
	if (options != nullptr)
		return rvldb_error_set(error, "option param not used", 22);
	rvldb_rwlock_write_lock(&db->column_mutex);
	bool ok = rvldb_column_open_definition(db, &def, flags, error);
	rvldb_rwlock_write_unlock(&db->column_mutex);
	return ok;
}

bool
rvldb_column_unlink_locked(
    rvldb *db, rvldb_column *column, unsigned options, rvldb_error *error)
{
	// Its columns are on their way to the deferred free already.
	if (db->closed)
		return rvldb_error_set(error, "database is closed", 0);
	bool found = false;
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n; i++) {
		if (rvldb_column_at_index(db, i) == column) {
			rvldb_lut_set(&db->column, i, nullptr);
			found = true;
		}
	}
	if (!found && !(options & 1)) {
		rvldb_column_names_rebuild(db);
		return true;
	}
	for (uint32_t i = 0; i < n; i++) {
		rvldb_column *v = rvldb_column_at_index(db, i);
		if (v != nullptr && v->virtual_ &&
		    belongs_to(v, column->name)) {
			rvldb_lut_set(&db->column, i, nullptr);
			rvldb_defer(column_record_free, v);
		}
	}
	rvldb_column_names_rebuild(db);
	const rvldb_column_interface *iface =
	    rvldb_type_interface(column->type);
	if (iface == nullptr)
		return rvldb_error_set(error, "unknown column type", 0);
	bool ok = true;
	char dir[4096], meta[4200];
	if (!build_dir(dir, sizeof(dir), db, column->name, error))
		return false;
	// Out of the list first: a crash before the files go leaves a column
	// the list does not name, which opens as it is.
	if (!column->virtual_ && !rvldb_catalog_remove(db, column->name, error))
		ok = false;
	snprintf(meta, sizeof(meta), "%s/_metadata", dir);
	if (unlink(meta) != 0)
		ok = rvldb_error_set(error, "metadata removal failed", 0);
	if (iface->unlink != nullptr &&
	    !iface->unlink(column->md, dir, ok ? error : nullptr))
		ok = false;
	rvldb_defer(column_record_free, column);
	return ok;
}

bool
rvldb_column_unlink(
    rvldb *db, rvldb_column *column, unsigned options, rvldb_error *error)
{
	rvldb_rwlock_write_lock(&db->column_mutex);
	bool ok = rvldb_column_unlink_locked(db, column, options, error);
	rvldb_rwlock_write_unlock(&db->column_mutex);
	return ok;
}
