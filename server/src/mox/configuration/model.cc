// The "configuration" model: types.def expanded into column records, type
// records and the 22 descriptors, each operation a thin thunk onto the one
// generic implementation.

#include "mox/configuration/model.h"

#include <string.h>

#include <utility>

#include "mox/engine.h"

namespace {

// Constraint words, one NULL-terminated array per column.
#define MOX_TYPE(ID, NAME, CLAUSES)
// __VA_OPT__ adds the comma only when there are words, so a column without any still gets a valid
// list holding just the terminator.
#define MOX_COLUMN(TYPE, COLUMN, KIND, SQL, ...)            \
	constexpr const char *words_##TYPE##_##COLUMN[] = { \
	    __VA_ARGS__ __VA_OPT__(, ) nullptr};
#define MOX_TYPE_END(NAME)
#include "mox/configuration/types.def"
#undef MOX_TYPE
#undef MOX_COLUMN
#undef MOX_TYPE_END

// Columns, one array per type.
#define MOX_TYPE(ID, NAME, CLAUSES) const mox_column_t columns_##NAME[] = {
// One identifier serves as SQL column, JSON member and struct member, so renaming it changes all
// three. KIND must suit the member's C type, because the mox_field_ accessors cast the address at
// this offset without checking.
#define MOX_COLUMN(TYPE, COLUMN, KIND, SQL, ...)                            \
	{#COLUMN, MOX_KIND_##KIND, SQL, words_##TYPE##_##COLUMN,            \
	    mox_word_flags(words_##TYPE##_##COLUMN),                        \
	    offsetof(mox_configuration_##TYPE##_t, COLUMN),                 \
	    "required field [" #COLUMN "] missing",                         \
	    "invalid column specification for " #COLUMN,                    \
	    "failed to extract required field " #COLUMN,                    \
	    "failed to allocate " #COLUMN, "parse error in field " #COLUMN, \
	    "field " #COLUMN " has invalid characters"},
#define MOX_TYPE_END(NAME) \
	}                  \
	;
#include "mox/configuration/types.def"
#undef MOX_TYPE
#undef MOX_COLUMN
#undef MOX_TYPE_END

// The array is writable because derive fills the empty members later. Entries must stand in the
// order of their ids, since thunks use the id as index.
mox_type_info_t types[] = {
#define MOX_TYPE(ID, NAME, CLAUSES)                                         \
	{ID, #NAME, "configuration/" #NAME, CLAUSES, columns_##NAME,        \
	    sizeof columns_##NAME / sizeof columns_##NAME[0],               \
	    sizeof(mox_configuration_##NAME##_t), {}, {}, {}, nullptr,      \
	    nullptr, nullptr, {}, {}, {}, {}},
#define MOX_COLUMN(TYPE, COLUMN, KIND, SQL, ...)
#define MOX_TYPE_END(NAME)
#include "mox/configuration/types.def"
#undef MOX_TYPE
#undef MOX_COLUMN
#undef MOX_TYPE_END
};

constexpr size_t kTypes = sizeof types / sizeof types[0];
// register_model makes one descriptor per id below this count, so a smaller count would leave
// types out and a larger one would index past the array. The order of the entries is not checked
// here.
static_assert(kTypes == MOX_CONFIGURATION_TYPE_COUNT);

const mox_column_t *
column_named(const mox_type_info_t *t, std::string_view name)
{
	for (size_t i = 0; i < t->n_columns; i++) {
		if (name == t->columns[i].name)
			return &t->columns[i];
	}
	return nullptr;
}

// "references universe.id" names the parent type and its id column.
mox_parent_t
parent_of(const mox_column_t *c)
{
	for (const char *const *w = c->words; *w != nullptr; w++) {
		std::string_view word = *w;
		if (!word.starts_with("references "))
			continue;
		// For "references universe.id" the prefix takes 11 characters and the dot is at 19, so the
		// table is the 8 characters "universe" and the column is "id". A reference without a dot
		// names no parent.
		size_t dot = word.find('.');
		if (dot == std::string_view::npos)
			continue;
		std::string_view table = word.substr(11, dot - 11);
		std::string_view column = word.substr(dot + 1);
		for (size_t i = 0; i < kTypes; i++) {
			// Only members set by the static initialiser are read, so a parent may be declared
			// before or after its children in types.def.
			if (table == types[i].name)
				return {c, types[i].path,
				    column_named(&types[i], column)};
		}
	}
	return {c, nullptr, nullptr};
}

// The database-assigned id column of a type, or NULL.
const mox_column_t *
id_column(const mox_type_info_t *t)
{
	for (size_t i = 0; i < t->n_columns; i++) {
		if (t->columns[i].flags & MOX_W_AUTOINCREMENT)
			return &t->columns[i];
	}
	return nullptr;
}

// Searches the array directly. Going through mox_configuration_type while derive runs would
// re-enter the static initialiser in derived_types.
const mox_type_info_t *
type_named(std::string_view name)
{
	for (size_t i = 0; i < kTypes; i++) {
		if (name == types[i].name)
			return &types[i];
	}
	return nullptr;
}

// The object a column names: "references T" or "references T.C" with T a
// type of this model, else an owner column (a user's uid). The type's own
// database-assigned id names nothing; neither does a reference to a type
// without an id column.
bool
reference_of(const mox_column_t *c, mox_reference_column_t *out)
{
	if (c->flags & MOX_W_AUTOINCREMENT)
		return false;
	for (const char *const *w = c->words; *w != nullptr; w++) {
		std::string_view word = *w;
		if (!word.starts_with("references "))
			continue;
		std::string_view target = word.substr(11);
		size_t dot = target.find('.');
		// Without a dot, substr takes everything up to the end, so "references users" gives
		// "users" and the id column is looked up by flag instead of by name.
		const mox_type_info_t *type = type_named(target.substr(0, dot));
		if (type == nullptr)
			continue;
		const mox_column_t *id = dot == std::string_view::npos
		    ? id_column(type)
		    : column_named(type, target.substr(dot + 1));
		// Once a word names a known type the search ends, even when that type has no id; the owner
		// rule below is then not tried.
		if (id == nullptr)
			return false;
		*out = {c, type, id};
		return true;
	}
	// Reached only when no word named a type of this model. It needs a "users" type in types.def,
	// because id_column reads the record at once.
	if (c->flags & MOX_W_OWNER) {
		const mox_type_info_t *users = type_named("users");
		*out = {c, users, id_column(users)};
		return true;
	}
	return false;
}

// Fills the derived members of one record. It appends to the vectors, so a second run on the same
// record would duplicate parents, references and keys.
void
derive(mox_type_info_t *t)
{
	std::string columns, select, insert, marks;

	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		// Each fragment starts with a comma because __create and __modify always come first. A
		// column a with the SQL text "integer" adds ",a integer", ",a" and ",?".
		columns += std::string(",") + c->name + " " + c->sql;
		select += std::string(",") + c->name;
		marks += ",?";
		if (c->flags & MOX_W_PARENT)
			t->parents.push_back(parent_of(c));
		mox_reference_column_t r;
		// A parent column is recorded in both lists; r holds a value only when the call returns
		// true.
		if (reference_of(c, &r))
			t->references.push_back(r);
		if (c->flags & MOX_W_PRIMARY)
			t->delete_keys.push_back(c);
		// The word alone is not enough: SQLite assigns ids itself only to a column declared as
		// integer primary key. The prefix test is case-sensitive, so the spelling in types.def
		// matters.
		if ((c->flags & MOX_W_AUTOINCREMENT) &&
		    c->kind == MOX_KIND_INTEGER &&
		    std::string_view(c->sql).starts_with("integer PRIMARY KEY"))
			t->autoincrement = c;
		if (c->flags & MOX_W_OWNER)
			t->owner = c;
		if (c->flags & MOX_W_NAMESPACE)
			t->ns = c;
	}
	// A type without key columns is deleted by its unique column.
	if (t->delete_keys.empty()) {
		for (size_t i = 0; i < t->n_columns; i++) {
			if (t->columns[i].flags & MOX_W_UNIQUE)
				t->delete_keys.push_back(&t->columns[i]);
		}
	}
	// The type's clauses go last because SQL wants table constraints after the column definitions.
	t->create_sql = std::string("CREATE TABLE if NOT EXISTS ") + t->name +
	    "(__create integer NOT NULL,__modify integer NOT NULL" + columns +
	    (*t->clauses != '\0' ? std::string(",") + t->clauses : "") + ");";
	t->select_sql =
	    "SELECT __create,__modify" + select + " FROM " + t->name;
	// Select and insert share one column order, two timestamps and then the declared columns. In
	// SQLite's numbering, columns[0] is therefore result column 2 and parameter 3.
	t->insert_sql = std::string("INSERT OR REPLACE INTO ") + t->name +
	    "(__create,__modify" + select + ") VALUES (?,?" + marks + ")";
	t->delete_sql = std::string("DELETE FROM ") + t->name + " where ";
	// Parameters follow the order of delete_keys: keys a and b give "where a = ? AND b = ?". A
	// type with neither primary nor unique columns would end in a bare "where", which is not valid
	// SQL.
	for (size_t i = 0; i < t->delete_keys.size(); i++) {
		if (i > 0)
			t->delete_sql += " AND ";
		t->delete_sql += std::string(t->delete_keys[i]->name) + " = ?";
	}
}

const mox_type_info_t *
derived_types(void)
{
	// The initialiser of a function-local static runs once, and concurrent first callers wait for
	// it, so callers see the records complete.
	static bool done = [] {
		for (size_t i = 0; i < kTypes; i++)
			derive(&types[i]);
		return true;
	}();
	(void)done;
	return types;
}

// One thunk per operation and type onto the generic implementation.
template <int Id>
struct thunks {
	// A descriptor holds plain function pointers with no room for a type argument, so the template
	// parameter binds each function to its record. Fetching it through derived_types makes the
	// first operation work whatever its kind.
	static const mox_type_info_t *
	t()
	{
		return &derived_types()[Id];
	}
	static bool
	ensure(mox_model_t *, mox_source_t *s, mox_error_t *e)
	{
		return mox_generic_ensure(t(), s, e);
	}
	static bool
	refresh(mox_model_t *m, mox_source_t *s, mox_router_cb_t *cb, void *cl,
	    mox_error_t *e)
	{
		return mox_generic_refresh(t(), m, s, cb, cl, e);
	}
	static bool
	schema(rvl_cbuf **out)
	{
		return mox_generic_schema(t(), out);
	}
	static bool
	insert(mox_model_t *, mox_source_t *s, void *o, mox_error_t *e)
	{
		return mox_generic_insert(t(), s, o, e);
	}
	static bool
	delete_(mox_model_t *, mox_source_t *s, void *o, mox_error_t *e)
	{
		return mox_generic_delete(t(), s, o, e);
	}
	static void
	inherit(void *a, void *b)
	{
		mox_generic_inherit(t(), a, b);
	}
	static void
	deinit(void *o)
	{
		mox_generic_deinit(t(), o);
	}
	static void
	init(void *o)
	{
		mox_generic_init(t(), o);
	}
	static bool
	depends(const void *a, const void *b)
	{
		return mox_generic_depends(t(), a, b);
	}
	static bool
	refers(const void *a, const void *b)
	{
		return mox_generic_refers(t(), a, b);
	}
	static bool
	key(const void *a)
	{
		return mox_generic_key(t(), a);
	}
	static bool
	match(const void *a, const void *b, unsigned int mq)
	{
		return mox_generic_match(t(), a, b, mq);
	}
	static bool
	owner(const void *a, int64_t *o)
	{
		return mox_generic_owner(t(), a, o);
	}
	static bool
	namespace_(const void *a, int64_t *ns)
	{
		return mox_generic_namespace(t(), a, ns);
	}
	static bool
	from_json(void *o, json_object *j, unsigned int f, mox_error_t *e)
	{
		return mox_generic_from_json(t(), o, j, f, e);
	}
	static bool
	to_json(rvl_cbuf **out, const void *o, mox_router_cb_t *s)
	{
		return mox_generic_to_json(t(), out, o, s);
	}
	static mox_object_t
	descriptor()
	{
		const mox_type_info_t *info = t();
		uint32_t parents = (uint32_t)info->parents.size();
		// The initialiser is positional and must follow the member order of mox_object_t. Pairs
		// such as insert and delete_, or depends and refers, have the same signature, so swapping
		// them would still compile.
		return {info->name, ensure, refresh, schema, insert, delete_,
		    inherit, deinit, init, depends, key, match, owner,
		    namespace_, from_json, to_json, info->size,
		    parents > 0 ? 1u : 0u, parents, refers};
	}
};

template <int... Ids>
void
register_model(std::integer_sequence<int, Ids...>)
{
	// The pack expands in ascending order, so a descriptor's position equals its type id.
	const mox_object_t descriptors[] = {thunks<Ids>::descriptor()...};
	mox_model_create(
	    "configuration", MOX_SOURCE_SQLITE, descriptors, sizeof...(Ids));
}

} // namespace

const mox_type_info_t *
mox_configuration_types(void)
{
	return derived_types();
}

const mox_type_info_t *
mox_configuration_type(const char *name)
{
	const mox_type_info_t *all = derived_types();

	// The name must match exactly, including case; an unknown name gives NULL.
	for (size_t i = 0; i < kTypes; i++) {
		if (strcmp(all[i].name, name) == 0)
			return &all[i];
	}
	return nullptr;
}

void
mox_model_configuration_register(void)
{
	register_model(
	    std::make_integer_sequence<int, MOX_CONFIGURATION_TYPE_COUNT>());
}

const char *
mox_universe_name(const mox_object_header_t *h)
{
	// The header must belong to a universe object, since the cast does not check its path. The
	// result points into that object's storage and is valid only as long as the object keeps it.
	return reinterpret_cast<const mox_configuration_universe_t *>(h)->name;
}
