// The virtual meta columns of a dictionary: "x;first_seen" reads each row's
// text's first-seen time as a number, "x;original" reads texts ignoring groups.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dictionary.h"

namespace {

// The interface hands md over as an untyped pointer. add_meta gives the meta columns the
// dictionary column's own md, so both kinds of column work on the same string_column and its table
// of texts.
string_column *
sc_of(void *md)
{
	return static_cast<string_column *>(md);
}

// Fails on null and on text with no number at its start, such as "abc", and leaves out untouched.
// Callers turn that failure into a conversion error before they scan anything.
bool
parse_lu(const char *text, uint64_t *out)
{
	if (text == nullptr)
		return false;
	char tail;
	unsigned long v;
	if (sscanf(text, "%lu%c", &v, &tail) < 1)
		return false;
	*out = v;
	return true;
}

// Runs the predicate over the dictionary's texts rather than over rows: it collects the
// identifiers whose time satisfies pred, then has dict_scan find the rows that hold them. With
// times 10, 20 and 30 for identifiers 1 to 3, "at least 20" collects {2, 3}. pred must state plain
// membership and not negate itself, because inclusive is passed on to dict_scan.
template <class Pred>
bool
first_seen_select(
    rvldb_sb *sb, void *md, Pred pred, bool inclusive, rvldb_error *error)
{
	string_column *sc = sc_of(md);
	std::vector<uint32_t> ids;
	try {
		uint32_t n = dict_last_id(sc);
		// Identifiers start at 1; the table loader refuses a record numbered 0.
		for (uint32_t id = 1; id <= n; id++) {
			string_value *v = dict_by_id(sc, id);
			// An identifier can have no value, for instance when loading dropped its record as
			// damaged or in conflict, so the gaps are skipped.
			if (v != nullptr &&
			    pred(v->first_seen.load(std::memory_order_relaxed)))
				ids.push_back(id);
		}
	} catch (...) {
		return rvldb_error_set(
		    error, "internal allocation failure", 12);
	}
	return dict_scan(sb, sc, ids, inclusive, error);
}

// The four comparisons differ only in their predicate and pass inclusive as true. Texts from a
// converted version-0 table were written with time 0, so the two "less" forms can select them.
bool
fs_gte(rvldb_sb *sb, void *md, uint64_t x, rvldb_error *e)
{
	return first_seen_select(
	    sb, md, [x](uint64_t t) { return t >= x; }, true, e);
}
bool
fs_lte(rvldb_sb *sb, void *md, uint64_t x, rvldb_error *e)
{
	return first_seen_select(
	    sb, md, [x](uint64_t t) { return t <= x; }, true, e);
}
bool
fs_gt(rvldb_sb *sb, void *md, uint64_t x, rvldb_error *e)
{
	return first_seen_select(
	    sb, md, [x](uint64_t t) { return t > x; }, true, e);
}
bool
fs_lt(rvldb_sb *sb, void *md, uint64_t x, rvldb_error *e)
{
	return first_seen_select(
	    sb, md, [x](uint64_t t) { return t < x; }, true, e);
}

// The comparison is a template argument, so each instance is a plain function whose address fits a
// slot of the interface's string group.
template <bool (*Cmp)(rvldb_sb *, void *, uint64_t, rvldb_error *)>
bool
fs_string_cmp(rvldb_sb *sb, void *md, const char *text, rvldb_error *error)
{
	uint64_t v;
	if (!parse_lu(text, &v))
		return rvldb_error_set(error, "invalid string conversion", 0);
	return Cmp(sb, md, v, error);
}

bool
fs_filter(rvldb_sb *sb, void *md, const uint64_t *values, size_t count,
    bool inclusive, rvldb_error *error)
{
	std::vector<uint64_t> sorted(values, values + count);
	// binary_search below needs ascending order, and the caller's list may come in any order.
	std::sort(sorted.begin(), sorted.end());
	return first_seen_select(
	    sb, md,
	    [&](uint64_t t) {
		    return std::binary_search(sorted.begin(), sorted.end(), t);
	    },
	    inclusive, error);
}

// Every text is converted before the scan starts, so one bad entry fails the whole filter and no
// part of it is applied.
bool
fs_string_filter(rvldb_sb *sb, void *md, const char *const *texts, size_t count,
    bool inclusive, rvldb_error *error)
{
	std::vector<uint64_t> values;
	try {
		values.resize(count);
	} catch (...) {
		return rvldb_error_set(error, "allocation failure", ENOMEM);
	}
	for (size_t i = 0; i < count; i++)
		if (!parse_lu(texts[i], &values[i]))
			return rvldb_error_set(
			    error, "type conversion error", 0);
	return fs_filter(sb, md, values.data(), count, inclusive, error);
}

// Two steps: the row's cell gives an identifier, and the identifier gives the text's record. The
// result is null when the dictionary holds no value for that identifier, and callers must test for
// it.
string_value *
row_value(void *md, rvldb_slab_cache *cache, rvldb_id row)
{
	string_column *sc = sc_of(md);
	return dict_by_id(sc, dict_cell(sc, row.value, cache));
}

bool
fs_value(uint64_t *out, rvldb_slab_cache *cache, void *md, rvldb_id row,
    rvldb_error *error)
{
	string_value *v = row_value(md, cache, row);
	if (v == nullptr)
		return rvldb_error_set(error, "no data for ID", 0);
	*out = v->first_seen.load(std::memory_order_relaxed);
	return true;
}

bool
fs_string_value(char **out, rvldb_slab_cache *cache, void *md, rvldb_id row,
    rvldb_error *error)
{
	uint64_t t = 0;
	if (!fs_value(&t, cache, md, row, error))
		return false;
	if (asprintf(out, "%" PRIu64, t) < 0)
		return rvldb_error_set(error, "allocation failure", ENOMEM);
	return true;
}

// Unlike fs_value, a row without a text is no error here: out stays as the release left it and the
// call succeeds.
bool
fs_get(rvldb_value *out, rvldb_slab_cache *cache, void *md, rvldb_id row,
    unsigned, rvldb_error *)
{
	rvldb_value_release(out);
	string_value *v = row_value(md, cache, row);
	if (v != nullptr) {
		out->type.type = RVLDB_TYPE_U64;
		out->value.u64 = v->first_seen.load(std::memory_order_relaxed);
	}
	return true;
}

bool
original_value(char **out, rvldb_slab_cache *cache, void *md, rvldb_id row,
    rvldb_error *error)
{
	string_column *sc = sc_of(md);
	uint32_t id = dict_cell(sc, row.value, cache);
	// Two kinds of absence are told apart. A cell holding kNoString is an error, while an
	// identifier whose text is gone succeeds with a null string.
	if (id == kNoString)
		return rvldb_error_set(error, "no data for ID", 0);
	string_value *v = dict_by_id(sc, id);
	*out = nullptr;
	if (v == nullptr)
		return true;
	*out = strdup(v->value);
	if (*out == nullptr)
		return rvldb_error_set(error, "allocation failure", 0);
	return true;
}

bool
original_get(rvldb_value *out, rvldb_slab_cache *cache, void *md, rvldb_id row,
    unsigned flags, rvldb_error *)
{
	rvldb_value_release(out);
	string_value *v = row_value(md, cache, row);
	if (v == nullptr)
		return true;
	// With the copy flag the caller gets its own string, marked as owned so that it is released
	// later. Without it, out points straight at the dictionary's text and must not be freed
	// through out.
	if (flags & RVLDB_VALUE_COPY) {
		out->value.string = strdup(v->value);
		if (out->value.string == nullptr)
			return true;
		out->flags.is_owned = true;
	} else {
		out->value.string = v->value;
		out->flags.is_bijective = true;
	}
	// Set last, so a failed copy returns before out is labelled a string.
	out->type.type = RVLDB_TYPE_STRING;
	return true;
}

// Looks a text up by identifier, with no row involved. The lookup comes before the release, so an
// unknown key leaves the caller's value as it was.
bool
original_key_value_get(rvldb_value *out, void *md, uint64_t key, unsigned flags,
    rvldb_error *error)
{
	string_value *v = dict_by_id(sc_of(md), key);
	if (v == nullptr)
		return rvldb_error_set(error, "no such key", 0);
	rvldb_value_release(out);
	if (flags & RVLDB_VALUE_COPY) {
		out->value.string = strdup(v->value);
		if (out->value.string == nullptr)
			return rvldb_error_set(
			    error, "allocation failure", ENOMEM);
		out->flags.is_owned = true;
	} else {
		out->value.string = v->value;
		out->flags.is_bijective = (flags & RVLDB_VALUE_BIJECTIVE) != 0;
	}
	out->type.type = RVLDB_TYPE_STRING;
	return true;
}

// Slots not named here stay null from the empty initialiser. There is no put among them: the times
// come from the dictionary and are not written through this column.
rvldb_column_interface
make_first_seen()
{
	rvldb_column_interface i = {};
	i.string.filter = fs_string_filter;
	i.string.value = fs_string_value;
	i.string.gte = fs_string_cmp<fs_gte>;
	i.string.lte = fs_string_cmp<fs_lte>;
	i.string.gt = fs_string_cmp<fs_gt>;
	i.string.lt = fs_string_cmp<fs_lt>;
	i.u64.filter = fs_filter;
	i.u64.gte = fs_gte;
	i.u64.lte = fs_lte;
	i.u64.gt = fs_gt;
	i.u64.lt = fs_lt;
	i.u64.value = fs_value;
	i.get = fs_get;
	i.statistics = dict_statistics;
	return i;
}

// Filtering by text goes through dict_group_filter, while the readers return the text of the row's
// own identifier without looking at its group.
rvldb_column_interface
make_original()
{
	rvldb_column_interface i = {};
	i.string.filter = dict_group_filter;
	i.string.value = original_value;
	i.key_value_get = original_key_value_get;
	i.get = original_get;
	i.statistics = dict_statistics;
	return i;
}

const rvldb_column_interface string_first_seen_interface = make_first_seen();
const rvldb_column_interface string_group_interface = make_original();

// Creates the column "<name>;<suffix>" over the parent's md. Until rvldb_column_add succeeds the
// new column belongs to this function, which frees it on failure.
bool
add_meta(rvldb *db, rvldb_column *column, const char *suffix, const char *tag,
    rvldb_column_type type, const rvldb_column_interface *iface,
    rvldb_error *error)
{
	char name[4200];
	snprintf(name, sizeof(name), "%s;%s", column->name, suffix);
	rvldb_column *meta =
	    rvldb_column_create(name, tag, type, iface, column->md, true);
	if (meta == nullptr)
		return rvldb_error_set(error, "memory allocation failure", 12);
	if (!rvldb_column_add(db, meta, error)) {
		rvldb_column_free(meta);
		return false;
	}
	return true;
}

} // namespace

// Every dictionary gets "first_seen". Only an untagged or "sha256" one also gets "original"; a
// column with some other tag stops after the first. The null test must come first, as strcmp
// cannot take a null tag.
bool
dict_post_init(rvldb *db, rvldb_column *column, rvldb_error *error)
{
	if (!add_meta(db, column, "first_seen", "unix_timestamp",
	        RVLDB_COLUMN_T_U64, &string_first_seen_interface, error))
		return false;
	if (column->tag == nullptr || strcmp(column->tag, "sha256") == 0)
		return add_meta(db, column, "original", nullptr,
		    RVLDB_COLUMN_T_DICTIONARY, &string_group_interface, error);
	return true;
}
