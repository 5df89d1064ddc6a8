// Typed entry points: each finds its column, runs the column's hooks and
// calls the operation of the column's own table, or fails with a fixed
// message when the column's type lacks it.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Point operations: the row hook may redirect the operation to another
// column and row (joined columns).
template <class Call>
bool
point_op(rvldb_column *c, rvldb_id row, rvldb_error *e, Call call)
{
	// The state starts out with the caller's column and row, and the operation reads both back
	// from it, so whatever the hook stores there takes effect. Without a hook they pass through
	// unchanged. A hook that returns false ends the operation before the column is touched; it has
	// the error record to say why.
	rvldb_point_op_state st = {c, row, e};
	if (c->filters.row != nullptr && !c->filters.row(&st))
		return false;
	return call(st.column, st.row);
}

template <class Call>
bool
filter_op(rvldb_sb *sb, rvldb *db, const char *name, rvldb_error *e, Call call)
{
	rvldb_column *c = rvldb_column_get(db, name);
	if (c == nullptr)
		return rvldb_error_set(e, "column not found", 0);
	// The set and the column are entered twice: one pair can be replaced by the hook before the
	// filter, while the other keeps what the caller named.
	rvldb_filter_op_state st = {sb, c, sb, c, e, false};
	if (c->filters.filter_pre != nullptr && !c->filters.filter_pre(&st))
		return false;
	// The outcome is kept in the state rather than returned at once, so the hook after the filter
	// sees it, also when the filter failed. That hook's return value becomes the result. Both
	// hooks come from the column named by the caller, even if the filter ran on another one.
	st.result = call(st.filter_sb, st.filter_column);
	if (c->filters.filter_post != nullptr)
		return c->filters.filter_post(&st);
	return st.result;
}

// Returns from the function or lambda it stands in, which must yield bool and have an error
// pointer called e in scope. In the lambdas below it tests the column left by the hook, not the
// one the caller passed. It expands to an if statement with its own semicolon, so it does not fit
// as the unbraced body of an if with an else.
#define UNSUPPORTED(slot, message) \
	if ((slot) == nullptr)     \
		return rvldb_error_set(e, message, 0);

} // namespace

// Defines one put function per value type. GROUP picks the set of operations within the column's
// table, and the value goes to the column as it is; whether a column accepts a type other than its
// own depends on it filling that slot.
#define FW_PUT(NAME, GROUP, T, MESSAGE)                                        \
	bool NAME(rvldb_column *c, T v, rvldb_id row, rvldb_error *e)          \
	{                                                                      \
		return point_op(                                               \
		    c, row, e, [&](rvldb_column *col, rvldb_id r) {            \
			    UNSUPPORTED(col->interface.GROUP.put, MESSAGE);    \
			    return col->interface.GROUP.put(col->md, v, r, e); \
		    });                                                        \
	}

FW_PUT(rvldb_column_u128_put, u128, rvldb_u128_t, "u128 conversion unsupported")
FW_PUT(rvldb_column_u64_put, u64, uint64_t, "u64 conversion unsupported")
FW_PUT(rvldb_column_u32_put, u32, uint32_t, "u32 conversion unsupported")
FW_PUT(rvldb_column_u16_put, u16, uint16_t, "u16 conversion unsupported")
FW_PUT(rvldb_column_u8_put, u8, uint8_t, "u8 conversion unsupported")
FW_PUT(rvldb_column_bitmap_put, bitmap, bool, "bitmap conversion unsupported")

bool
rvldb_column_string_put(
    rvldb_column *c, const char *v, rvldb_id row, rvldb_error *e)
{
	return point_op(c, row, e, [&](rvldb_column *col, rvldb_id r) {
		UNSUPPORTED(
		    col->interface.string.put, "string conversion unsupported");
		return col->interface.string.put(col->md, v, r, e);
	});
}

bool
rvldb_string_put(
    rvldb *db, const char *name, const char *v, rvldb_id row, rvldb_error *e)
{
	// The functions that take a name look the column up on every call. Code that touches many rows
	// can keep the column and call the variant that takes it directly.
	rvldb_column *c = rvldb_column_get(db, name);
	if (c == nullptr)
		return rvldb_error_set(e, "column not found", 0);
	return rvldb_column_string_put(c, v, row, e);
}

bool
rvldb_column_string_put_flags(rvldb_column *c, const char *v, rvldb_id row,
    uint32_t *flags, uint64_t timestamp, rvldb_error *e)
{
	// The flags pointer is handed on to the column's operation as it came; nothing here reads or
	// sets it.
	return point_op(c, row, e, [&](rvldb_column *col, rvldb_id r) {
		UNSUPPORTED(col->interface.string.put_flags,
		    "string conversion unsupported");
		return col->interface.string.put_flags(
		    col->md, v, r, flags, timestamp, e);
	});
}

bool
rvldb_bitmap_test(rvldb *db, const char *name, rvldb_id row, rvldb_error *e)
{
	rvldb_column *c = rvldb_column_get(db, name);
	if (c == nullptr)
		return rvldb_error_set(e, "column not found", 0);
	// False can mean a clear bit, a missing column, an unsupported type or a failed hook. Only the
	// error record can tell these apart, so a caller who needs to know should clear it first.
	return point_op(c, row, e, [&](rvldb_column *col, rvldb_id r) {
		UNSUPPORTED(col->interface.bitmap.test,
		    "bitmap conversion unsupported");
		return col->interface.bitmap.test(col->md, r, e);
	});
}

bool
rvldb_column_clear(rvldb_column *c, rvldb_id row, rvldb_error *e)
{
	// rvldb_clear reaches this for each column of a row, so one column without a clear operation
	// makes the clearing of the whole row fail.
	return point_op(c, row, e, [&](rvldb_column *col, rvldb_id r) {
		UNSUPPORTED(
		    col->interface.clear, "clear conversion unsupported");
		return col->interface.clear(col->md, r, e);
	});
}

bool
rvldb_column_string_value(char **out, rvldb_slab_cache *cache, rvldb_column *c,
    rvldb_id row, rvldb_error *e)
{
	return point_op(c, row, e, [&](rvldb_column *col, rvldb_id r) {
		UNSUPPORTED(col->interface.string.value,
		    "\"string\" conversion unsupported");
		// A redirected read runs on another column's pages: no shared cache.
		return col->interface.string.value(
		    out, col == c ? cache : nullptr, col->md, r, e);
	});
}

bool
rvldb_string_value(
    char **out, rvldb *db, const char *name, rvldb_id row, rvldb_error *e)
{
	rvldb_column *c = rvldb_column_get(db, name);
	if (c == nullptr)
		return rvldb_error_set(e, "column not found", 0);
	// There is no cache to pass for a single lookup by name; repeated reads can use the column
	// variant with a cache of their own.
	return rvldb_column_string_value(out, nullptr, c, row, e);
}

bool
rvldb_column_u64_value(uint64_t *out, rvldb_slab_cache *cache, rvldb_column *c,
    rvldb_id row, rvldb_error *e)
{
	*out = 0;
	// The output was zeroed before the hook runs, so a refused or unsupported read leaves 0 rather
	// than an old value.
	return point_op(c, row, e, [&](rvldb_column *col, rvldb_id r) {
		UNSUPPORTED(
		    col->interface.u64.value, "\"u64\" conversion unsupported");
		return col->interface.u64.value(
		    out, col == c ? cache : nullptr, col->md, r, e);
	});
}

bool
rvldb_u64_value(
    uint64_t *out, rvldb *db, const char *name, rvldb_id row, rvldb_error *e)
{
	rvldb_column *c = rvldb_column_get(db, name);
	// Here the output is not touched: the zeroing happens in the call below, which a missing
	// column never reaches.
	if (c == nullptr)
		return rvldb_error_set(e, "column not found", 0);
	return rvldb_column_u64_value(out, nullptr, c, row, e);
}

bool
rvldb_column_value_get(rvldb_value *out, rvldb_slab_cache *cache,
    rvldb_column *c, rvldb_id row, unsigned flags, rvldb_error *e)
{
	return point_op(c, row, e, [&](rvldb_column *col, rvldb_id r) {
		UNSUPPORTED(
		    col->interface.get, "\"value\" conversion unsupported");
		// The cache is dropped for a redirected read, as in the string variant, because it belongs
		// to the pages of the column the caller named.
		return col->interface.get(
		    out, col == c ? cache : nullptr, col->md, r, flags, e);
	});
}

bool
rvldb_column_string_unique(
    rvldb_column *c, rvldb_id *row, const char *v, rvldb_error *e)
{
	// Called on the column directly, without the row hook: the row is a result here, not an input
	// that could be redirected.
	UNSUPPORTED(
	    c->interface.string.unique, "\"unique\" conversion unsupported");
	return c->interface.string.unique(c->md, row, v, e);
}

bool
rvldb_column_string_get_raw(uint32_t *out, rvldb_slab_cache *cache,
    rvldb_column *c, rvldb_id row, rvldb_error *e)
{
	// No row hook runs, so a joined column is not followed to its target. The column is therefore
	// the caller's own and its cache can be passed on as it is.
	UNSUPPORTED(c->interface.string.get_raw, "get raw not supported");
	return c->interface.string.get_raw(out, cache, c->md, row, e);
}

bool
rvldb_column_string_set_first_seen(
    rvldb_column *c, uint32_t id, uint64_t first_seen, rvldb_error *e)
{
	// Unlike the other entry points, a column without this operation counts as success, so callers
	// can set the time without checking the type first.
	if (c->interface.string.set_first_seen == nullptr)
		return true;
	return c->interface.string.set_first_seen(c->md, id, first_seen, e);
}

bool
rvldb_column_string_merge(
    rvldb_column *c, rvldb_merge_request *request, rvldb_error *e)
{
	UNSUPPORTED(c->interface.string.merge, "merge unsupported");
	// This operation receives the column itself, where the others get only its private data.
	return c->interface.string.merge(c, request, e);
}

bool
rvldb_column_key_get(
    uint64_t *key, rvldb_column *c, const char *v, rvldb_error *e)
{
	// Keys belong to the column and not to a row, so the key functions have no row to redirect and
	// skip the hook.
	UNSUPPORTED(c->interface.key_get, "no key available");
	return c->interface.key_get(key, c->md, v, e);
}

bool
rvldb_key_get(
    uint64_t *key, rvldb *db, const char *name, const char *v, rvldb_error *e)
{
	rvldb_column *c = rvldb_column_get(db, name);
	if (c == nullptr)
		return rvldb_error_set(e, "column not found", 0);
	return rvldb_column_key_get(key, c, v, e);
}

bool
rvldb_column_key_value_get(rvldb_value *out, rvldb_column *c, uint64_t key,
    unsigned flags, rvldb_error *e)
{
	UNSUPPORTED(
	    c->interface.key_value_get, "\"key value\" conversion unsupported");
	return c->interface.key_value_get(out, c->md, key, flags, e);
}

bool
rvldb_key_value_get(rvldb_value *out, rvldb *db, const char *name, uint64_t key,
    unsigned flags, rvldb_error *e)
{
	rvldb_column *c = rvldb_column_get(db, name);
	if (c == nullptr)
		return rvldb_error_set(e, "column not found", 0);
	return rvldb_column_key_value_get(out, c, key, flags, e);
}

bool
rvldb_column_key_count(uint64_t *out, rvldb_column *c, rvldb_error *e)
{
	// The count comes back as a plain value, so the only failure possible here is a column without
	// the operation; out is then left unchanged.
	UNSUPPORTED(
	    c->interface.key_count, "\"key count\" conversion unsupported");
	*out = c->interface.key_count(c->md);
	return true;
}

bool
rvldb_column_statistics(
    rvldb_column *c, rvldb_column_stats *out, rvldb_error *e)
{
	UNSUPPORTED(c->interface.statistics, "statistics unsupported");
	return c->interface.statistics(c->md, out, e);
}

bool
rvldb_u128_eq(rvldb_sb *sb, rvldb *db, const char *name,
    const rvldb_u128_t *values, size_t count, rvldb_error *e)
{
	// The fixed true asks for rows that equal one of the values, the same inclusive flag that
	// string_filter passes for equality.
	return filter_op(sb, db, name, e, [&](rvldb_sb *s, rvldb_column *col) {
		UNSUPPORTED(
		    col->interface.u128.filter, "u128 conversion unsupported");
		return col->interface.u128.filter(
		    s, col->md, values, count, true, e);
	});
}

bool
rvldb_u64_gt(
    rvldb_sb *sb, rvldb *db, const char *name, uint64_t value, rvldb_error *e)
{
	return filter_op(sb, db, name, e, [&](rvldb_sb *s, rvldb_column *col) {
		UNSUPPORTED(
		    col->interface.u64.gt, "u64 conversion unsupported");
		return col->interface.u64.gt(s, col->md, value, e);
	});
}

// Shared by equality and its opposite, which differ only in the inclusive flag: true for rows
// matching one of the values, false for the others.
static bool
string_filter(rvldb_sb *sb, rvldb *db, const char *name,
    const char *const *values, size_t count, bool inclusive, rvldb_error *e)
{
	return filter_op(sb, db, name, e, [&](rvldb_sb *s, rvldb_column *col) {
		UNSUPPORTED(col->interface.string.filter,
		    "string conversion unsupported");
		return col->interface.string.filter(
		    s, col->md, values, count, inclusive, e);
	});
}

bool
rvldb_string_eq(rvldb_sb *sb, rvldb *db, const char *name,
    const char *const *values, size_t count, rvldb_error *e)
{
	return string_filter(sb, db, name, values, count, true, e);
}

bool
rvldb_string_ne(rvldb_sb *sb, rvldb *db, const char *name,
    const char *const *values, size_t count, rvldb_error *e)
{
	return string_filter(sb, db, name, values, count, false, e);
}

// Defines one comparison per slot, each going through filter_op so that the column's filter hooks
// apply to it as well.
#define STRING_CMP(NAME, SLOT)                                              \
	bool NAME(rvldb_sb *sb, rvldb *db, const char *name, const char *v, \
	    rvldb_error *e)                                                 \
	{                                                                   \
		return filter_op(                                           \
		    sb, db, name, e, [&](rvldb_sb *s, rvldb_column *col) {  \
			    UNSUPPORTED(col->interface.string.SLOT,         \
			        "string conversion unsupported");           \
			    return col->interface.string.SLOT(              \
			        s, col->md, v, e);                          \
		    });                                                     \
	}

STRING_CMP(rvldb_string_lt, lt)
STRING_CMP(rvldb_string_lte, lte)
STRING_CMP(rvldb_string_gt, gt)
STRING_CMP(rvldb_string_gte, gte)

bool
rvldb_string_between(rvldb_sb *sb, rvldb *db, const char *name,
    const char *lower, bool lower_inclusive, const char *upper,
    bool upper_inclusive, rvldb_error *e)
{
	// Each bound has its own inclusive flag, passed on unchanged; the order of the bounds is not
	// checked here.
	return filter_op(sb, db, name, e, [&](rvldb_sb *s, rvldb_column *col) {
		UNSUPPORTED(col->interface.string.between,
		    "string conversion unsupported");
		return col->interface.string.between(s, col->md, lower,
		    lower_inclusive, upper, upper_inclusive, e);
	});
}

bool
rvldb_string_regexec(rvldb_sb *sb, rvldb *db, const char *name,
    const qf_regex *re, bool inclusive, rvldb_error *e)
{
	return filter_op(sb, db, name, e, [&](rvldb_sb *s, rvldb_column *col) {
		UNSUPPORTED(col->interface.string.regexec,
		    "\"regexec\" conversion unsupported");
		return col->interface.string.regexec(
		    s, col->md, re, inclusive, e);
	});
}

rvldb_listener *
rvldb_listener_create(rvldb *db, const char *name, rvldb_listen_event event,
    rvldb_listener_cb_t *callback, void *argument, rvldb_error *e)
{
	if (name == nullptr) {
		rvldb_error_set(e, "column is required", 0);
		return nullptr;
	}
	rvldb_column *c = rvldb_column_get(db, name);
	if (c == nullptr) {
		rvldb_error_set(e, "column not found", 0);
		return nullptr;
	}
	// The event is tested before it is used as an index, so a value outside the two known events
	// never reaches the table.
	if ((event != RVLDB_E_UNIQUE && event != RVLDB_E_CHANGE) ||
	    c->interface.listen.create[event] == nullptr) {
		rvldb_error_set(e, "operation not supported", 0);
		return nullptr;
	}
	// Allocated before the column registers anything, so running out of memory leaves no
	// registration behind to be undone.
	auto *l = static_cast<rvldb_listener *>(malloc(sizeof(rvldb_listener)));
	if (l == nullptr) {
		rvldb_error_set(e, "listener allocation failed", 0);
		return nullptr;
	}
	l->cl = c;
	l->md = c->interface.listen.create[event](c->md, callback, argument, e);
	// The column's operation had the error record, so only the wrapper has to be released here.
	if (l->md == nullptr) {
		free(l);
		return nullptr;
	}
	return l;
}

// Null is accepted. The operation is reached through the column stored at creation, so that column
// must still exist when its listener is destroyed.
void
rvldb_listener_destroy(rvldb_listener *l)
{
	if (l == nullptr)
		return;
	if (l->cl->interface.listen.destroy == nullptr)
		return;
	l->cl->interface.listen.destroy(l->md);
	free(l);
}

// Replaces the previous hook; null makes point operations go straight to the column again.
void
rvldb_column_row_filter_set(rvldb_column *c, rvldb_column_row_filter_fn_t *hook)
{
	c->filters.row = hook;
}

// Sets both hooks together, so passing null for one removes it. Either may be null by itself,
// since filter_op tests them separately.
void
rvldb_column_filter_filter_set(rvldb_column *c,
    rvldb_column_filter_pre_fn_t *pre, rvldb_column_filter_post_fn_t *post)
{
	c->filters.filter_pre = pre;
	c->filters.filter_post = post;
}
