// The fixed-width column types: uint8, uint16, uint32, uint64, uint128 and
// uuid. One slab per column, one value per row at a fixed place; zero stands
// for an unset row.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../internal.h"
#include "fw_common.h"

namespace {

// Left undefined on purpose for other types: using a width without a specialisation fails to
// compile instead of yielding a wrong type tag.
template <class T>
struct width_traits;
template <>
struct width_traits<uint8_t> {
	static constexpr rvldb_type value_type = RVLDB_TYPE_U8;
};
template <>
struct width_traits<uint16_t> {
	static constexpr rvldb_type value_type = RVLDB_TYPE_U16;
};
template <>
struct width_traits<uint32_t> {
	static constexpr rvldb_type value_type = RVLDB_TYPE_U32;
};
template <>
struct width_traits<uint64_t> {
	static constexpr rvldb_type value_type = RVLDB_TYPE_U64;
};
template <>
struct width_traits<rvldb_u128_t> {
	static constexpr rvldb_type value_type = RVLDB_TYPE_U128;
};

// rvldb links nothing of the server, so it keeps its own copy of its hex-digit value.
int
hexval(char c)
{
	// Both letter cases are accepted; -1 marks anything else, including the terminating zero byte,
	// so parsers need only test for a negative result.
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Decimal text as strtoull reads it; fails only on overflow or EINVAL.
bool
parse_decimal(const char *text, uint64_t *out)
{
	// Null text means zero, the value that stands for an unset row. The other two parsers follow
	// the same rule.
	if (text == nullptr) {
		*out = 0;
		return true;
	}
	// strtoull returns its largest value both for overflow and for that very number, and only
	// errno tells them apart, so it must be cleared first. "18446744073709551615" passes;
	// "18446744073709551616" fails with ERANGE.
	errno = 0;
	unsigned long long v = strtoull(text, nullptr, 10);
	if (v == ~0ull && (errno == ERANGE || errno == EINVAL))
		return false;
	*out = v;
	return true;
}

// Takes exactly 32 hex digits, without prefix or dashes, most significant first: 30 zeros followed
// by "ff" give 255.
bool
parse_u128(const char *text, rvldb_u128_t *out)
{
	if (text == nullptr) {
		*out = 0;
		return true;
	}
	if (strlen(text) != 32)
		return false;
	rvldb_u128_t v = 0;
	for (int i = 0; i < 32; i++) {
		int h = hexval(text[i]);
		if (h < 0)
			return false;
		v = (v << 4) | static_cast<unsigned>(h);
	}
	*out = v;
	return true;
}

// Takes 32 hex digits, or 36 characters with dashes at 8, 13, 18 and 23. The bytes keep the order
// of the text and are copied as they stand, not built into a number as in parse_u128; string_value
// copies them back the same way, so the text survives the round trip.
bool
parse_uuid(const char *text, rvldb_u128_t *out)
{
	if (text == nullptr) {
		*out = 0;
		return true;
	}
	size_t len = strlen(text);
	uint8_t bytes[16];
	size_t k = 0;
	if (len == 32 || len == 36) {
		for (size_t i = 0; i < len; i++) {
			if (len == 36 &&
			    (i == 8 || i == 13 || i == 18 || i == 23)) {
				if (text[i] != '-')
					return false;
				continue;
			}
			// Digits go in pairs, so i moves twice per round. The groups between dashes have even
			// lengths (8, 4, 4, 4 and 12), so a pair never straddles a dash or runs past the end.
			int hi = hexval(text[i]), lo = hexval(text[i + 1]);
			if (hi < 0 || lo < 0)
				return false;
			bytes[k++] = static_cast<uint8_t>(hi << 4 | lo);
			i++;
		}
	}
	// A text of any other length skipped the loop and left k at 0, so this one test rejects it
	// too.
	if (k != 16)
		return false;
	memcpy(out, bytes, 16);
	return true;
}

// One column type over cells of T. Uuid changes only the text form and the reported type; storage
// and comparison are those of a 128-bit number. Text entry points parse first and then call their
// typed counterparts, and make() gathers the functions into an interface.
template <class T, bool Uuid>
struct fw {
	static constexpr uint32_t bits = sizeof(T) * 8;
	// Values up to 64 bits keep per-page bounds for the filters.
	static constexpr bool bounded = sizeof(T) <= 8;
	// The largest T. The cast matters for narrow types, where ~ works on a promoted int: for
	// uint8_t it turns -1 into 255.
	static constexpr T top = static_cast<T>(~T{0});
	using verdict = rvldb_page_verdict;

	static bool
	parse(const char *text, T *out)
	{
		if constexpr (sizeof(T) == 16) {
			rvldb_u128_t v;
			if (!(Uuid ? parse_uuid(text, &v)
			           : parse_u128(text, &v)))
				return false;
			*out = v;
			return true;
		} else {
			uint64_t v;
			if (!parse_decimal(text, &v))
				return false;
			*out = static_cast<T>(v);
			return true;
		}
	}

	// Takes the row's place from the slab, stores the value and then reports the page as written.
	// Up to 64 bits the store goes through rvldb_slab_bounded_store, which the page bounds used by
	// the filters depend on; a plain store there could let a filter skip a matching page.
	static bool
	put(void *md, T value, rvldb_id row, rvldb_error *error)
	{
		rvldb_slab *slab = fw_slab(md);
		rvldb_slab_place at;
		void *p = rvldb_slab_malloc(slab, row.value, &at);
		if (p == nullptr)
			return rvldb_error_set(
			    error, "block allocation failure", errno);
		if constexpr (bounded)
			rvldb_slab_bounded_store(
			    at, static_cast<T *>(p), value);
		else
			rvldb_cell128_store(p, value);
		// Zero is stored like any other value, but the last argument tells the slab that the row
		// was not given a real one.
		rvldb_slab_page_written(
		    slab, rvldb_slab_page_of(p), value != 0);
		return true;
	}

	static bool
	string_put(void *md, const char *text, rvldb_id row, rvldb_error *error)
	{
		T v;
		if (!parse(text, &v))
			return rvldb_error_set(
			    error, "invalid string conversion", 0);
		return put(md, v, row, error);
	}

	static const T *
	lookup(rvldb_slab_cache *cache, void *md, rvldb_id row)
	{
		return static_cast<const T *>(
		    rvldb_slab_lookup(fw_slab(md), row.value, cache, nullptr));
	}

	// Only a row without a cell is an error. A cell holding zero succeeds and yields 0, so callers
	// see an unset row inside an existing page as zero.
	template <class Out>
	static bool
	value_as(Out *out, rvldb_slab_cache *cache, void *md, rvldb_id row,
	    rvldb_error *error)
	{
		const T *p = lookup(cache, md, row);
		if (p == nullptr)
			return rvldb_error_set(
			    error, "no data found", row.value);
		T v = rvldb_cell_load<T>(p);
		*out = static_cast<Out>(v);
		return true;
	}

	static bool
	string_value(char **out, rvldb_slab_cache *cache, void *md,
	    rvldb_id row, rvldb_error *error)
	{
		const T *p = lookup(cache, md, row);
		if (p == nullptr)
			return rvldb_error_set(
			    error, "no data found", row.value);
		T v = rvldb_cell_load<T>(p);
		char *s = nullptr;
		if constexpr (Uuid) {
			uint8_t b[16];
			memcpy(b, &v, 16);
			// 32 digits, 4 dashes and the terminating zero byte.
			s = static_cast<char *>(malloc(37));
			if (s != nullptr)
				snprintf(s, 37,
				    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%"
				    "02x-%02x%02x%02x%02x%02x%02x",
				    b[0], b[1], b[2], b[3], b[4], b[5], b[6],
				    b[7], b[8], b[9], b[10], b[11], b[12],
				    b[13], b[14], b[15]);
		} else if constexpr (sizeof(T) == 16) {
			// 32 digits and the terminating zero byte. Each 64-bit half is padded to 16 digits, so
			// the text always has the length parse_u128 demands.
			s = static_cast<char *>(malloc(33));
			if (s != nullptr)
				snprintf(s, 33, "%16.16" PRIx64 "%16.16" PRIx64,
				    static_cast<uint64_t>(v >> 64),
				    static_cast<uint64_t>(v));
		} else {
			// asprintf leaves s undefined when it fails, so it is set back to null for the shared
			// check below.
			if (asprintf(&s, "%" PRIu64, static_cast<uint64_t>(v)) <
			    0)
				s = nullptr;
		}
		if (s == nullptr)
			return rvldb_error_set(error, "allocation error", 0);
		*out = s;
		return true;
	}

	// All filters end here. rvldb_slab_filter walks the pages and calls the lambda for stretches
	// of n cells; pred decides each cell, and the verdict may settle a whole page from its bounds.
	// The two must agree, or the result would depend on how rows fall into pages. The 16-byte
	// types pass false for the use of bounds, which they need: range_verdict cuts its limits to 64
	// bits.
	template <class Pred, class Verdict = rvldb_no_bounds>
	static bool
	scan(rvldb_sb *sb, void *md, Pred pred, rvldb_error *error,
	    Verdict v = {})
	{
		return rvldb_slab_filter(
		    sb, fw_slab(md),
		    [&](_rvldb_sb_block *b, uint32_t rel,
		        rvldb_page_header *page, uint32_t off, uint32_t n,
		        bool intersect) {
			    // off counts cells, not bytes: cell 10 of a uint32 page lies 40 bytes into the
			    // payload.
			    const uint8_t *base = rvldb_page_payload(page) +
			        size_t{off} * sizeof(T);
			    rvldb_sb_apply(
			        b, rel, n, intersect, [&](uint32_t i) {
				        return pred(rvldb_cell_load<T>(
				            base + size_t{i} * sizeof(T)));
			        });
		    },
		    error, bounded && !std::is_same_v<Verdict, rvldb_no_bounds>,
		    v);
	}

	// The verdict of a range [from, to] (inclusive, from <= to) on a page
	// whose values lie within [lo, hi].
	static verdict
	range_verdict(uint64_t lo, uint64_t hi, T from, T to)
	{
		// For a page with bounds [10, 20], the range [30, 40] gives none, [5, 25] gives all, and
		// [15, 40] gives some, which leaves the decision to the predicate.
		if (hi < static_cast<uint64_t>(from) ||
		    lo > static_cast<uint64_t>(to))
			return verdict::none;
		if (lo >= static_cast<uint64_t>(from) &&
		    hi <= static_cast<uint64_t>(to))
			return verdict::all;
		return verdict::some;
	}

	static bool
	filter(rvldb_sb *sb, void *md, const T *values, size_t count,
	    bool inclusive, rvldb_error *error)
	{
		// Binary search needs an ordered list; callers may pass any order.
		std::vector<T> sorted(values, values + count);
		std::sort(sorted.begin(), sorted.end());
		// Dropping duplicates lets a list such as {7, 7} take the single-value path below.
		sorted.erase(
		    std::unique(sorted.begin(), sorted.end()), sorted.end());
		// A page holds some listed value only if one lies within its bounds;
		// it holds nothing else only if its bounds are one listed value.
		auto pages = [&](uint64_t lo, uint64_t hi) {
			// Finds the smallest listed value not below lo; the page can hold a listed value only
			// if that one is also at most hi. With {5, 9} listed, a page [6, 8] finds 9 and has no
			// match, [9, 9] matches whole, and [6, 12] must be read. An empty list finds nothing,
			// so an inclusive filter selects no page and an exclusive one every page.
			auto it = std::lower_bound(sorted.begin(), sorted.end(),
			    lo, [](T a, uint64_t b) {
				    return static_cast<uint64_t>(a) < b;
			    });
			bool any = it != sorted.end() &&
			    static_cast<uint64_t>(*it) <= hi;
			bool only = any && lo == hi;
			if (!any)
				return inclusive ? verdict::none : verdict::all;
			if (only)
				return inclusive ? verdict::all : verdict::none;
			return verdict::some;
		};
		// A single value needs one comparison per cell instead of a search.
		if (sorted.size() == 1) {
			T want = sorted[0];
			return scan(
			    sb, md,
			    [&](T v) { return (v == want) == inclusive; },
			    error, pages);
		}
		return scan(
		    sb, md,
		    [&](T v) {
			    return std::binary_search(sorted.begin(),
			               sorted.end(), v) == inclusive;
		    },
		    error, pages);
	}

	static bool
	gte(rvldb_sb *sb, void *md, T x, rvldb_error *e)
	{
		return scan(
		    sb, md, [x](T v) { return v >= x; }, e,
		    [x](uint64_t lo, uint64_t hi) {
			    return range_verdict(lo, hi, x, top);
		    });
	}
	static bool
	lte(rvldb_sb *sb, void *md, T x, rvldb_error *e)
	{
		return scan(
		    sb, md, [x](T v) { return v <= x; }, e,
		    [x](uint64_t lo, uint64_t hi) {
			    return range_verdict(lo, hi, 0, x);
		    });
	}
	static bool
	gt(rvldb_sb *sb, void *md, T x, rvldb_error *e)
	{
		return scan(
		    sb, md, [x](T v) { return v > x; }, e,
		    [x](uint64_t lo, uint64_t hi) {
			    // Without this case x + 1 would wrap to 0 and the range would become [0, top],
			    // marking every page as matching. For uint8_t that happens at x = 255.
			    return x == top ? verdict::none
			                    : range_verdict(lo, hi,
			                          static_cast<T>(x + 1), top);
		    });
	}
	static bool
	lt(rvldb_sb *sb, void *md, T x, rvldb_error *e)
	{
		return scan(
		    sb, md, [x](T v) { return v < x; }, e,
		    [x](uint64_t lo, uint64_t hi) {
			    // The mirror case: 0 - 1 would wrap to top and make every page match, though
			    // nothing is below 0.
			    return x == 0 ? verdict::none
			                  : range_verdict(lo, hi, 0,
			                        static_cast<T>(x - 1));
		    });
	}

	// Values within [from, to] after the strict bounds are made inclusive;
	// an empty range matches no row.
	static bool
	between(rvldb_sb *sb, void *md, T from, bool from_inclusive, T to,
	    bool to_inclusive, rvldb_error *e)
	{
		// Found before the limits are moved, because above top or below 0 the step would wrap
		// round. Otherwise strict limits move inward by one: 3 to 7, both strict, becomes [4, 6].
		bool empty = (!from_inclusive && from == top) ||
		    (!to_inclusive && to == 0);
		if (!from_inclusive && !empty)
			from = static_cast<T>(from + 1);
		if (!to_inclusive && !empty)
			to = static_cast<T>(to - 1);
		// Moving the limits can also cross them: 5 to 6, both strict, becomes 6 to 5. An empty
		// range still goes through scan like the other filters, with a predicate and verdict that
		// match nothing.
		if (empty || to < from)
			return scan(
			    sb, md, [](T) { return false; }, e,
			    [](uint64_t, uint64_t) { return verdict::none; });
		return scan(
		    sb, md, [from, to](T v) { return v >= from && v <= to; }, e,
		    [from, to](uint64_t lo, uint64_t hi) {
			    return range_verdict(lo, hi, from, to);
		    });
	}

	static bool
	string_between(rvldb_sb *sb, void *md, const char *lower,
	    bool lower_inclusive, const char *upper, bool upper_inclusive,
	    rvldb_error *error)
	{
		T from, to;
		if (!parse(lower, &from) || !parse(upper, &to))
			return rvldb_error_set(
			    error, "invalid string conversion", 0);
		return between(
		    sb, md, from, lower_inclusive, to, upper_inclusive, error);
	}

	static bool
	string_filter(rvldb_sb *sb, void *md, const char *const *texts,
	    size_t count, bool inclusive, rvldb_error *error)
	{
		std::vector<T> values;
		try {
			values.resize(count);
		} catch (...) {
			return rvldb_error_set(
			    error, "internal allocation failure", ENOMEM);
		}
		// All texts are converted before the scan, so a bad one fails the call with no filtering
		// done. The decimal parser leaves its reason in errno; the hex parsers do not set it,
		// hence the 0 for 16-byte types.
		for (size_t i = 0; i < count; i++)
			if (!parse(texts[i], &values[i]))
				return rvldb_error_set(error,
				    "invalid string conversion",
				    sizeof(T) == 16 ? 0 : errno);
		return filter(sb, md, values.data(), count, inclusive, error);
	}

	template <bool (*Cmp)(rvldb_sb *, void *, T, rvldb_error *)>
	static bool
	string_cmp(rvldb_sb *sb, void *md, const char *text, rvldb_error *error)
	{
		T v;
		if (!parse(text, &v))
			return rvldb_error_set(
			    error, "invalid string conversion", 0);
		return Cmp(sb, md, v, error);
	}

	// The lookup comes first because put would allocate a place for a row that has none. Such a
	// row already reads as having no data, so there is nothing to clear; an existing cell is
	// overwritten with zero.
	static bool
	clear(void *md, rvldb_id row, rvldb_error *error)
	{
		if (rvldb_slab_lookup(
		        fw_slab(md), row.value, nullptr, nullptr) == nullptr)
			return true;
		return put(md, 0, row, error);
	}

	// A row without a cell is not an error: out stays released and the call succeeds.
	static bool
	get(rvldb_value *out, rvldb_slab_cache *cache, void *md, rvldb_id row,
	    unsigned, rvldb_error *)
	{
		rvldb_value_release(out);
		const T *p = lookup(cache, md, row);
		if (p == nullptr)
			return true;
		if constexpr (sizeof(T) == 16) {
			// Always a copy, read whole: a pointer into the cell
			// would be read later, maybe while a writer stores.
			out->type.type =
			    Uuid ? RVLDB_TYPE_UUID : RVLDB_TYPE_U128;
			auto *copy = static_cast<rvldb_u128_t *>(malloc(16));
			if (copy == nullptr) {
				// The type was set before the allocation, so it must be taken back, or out would
				// claim a 128-bit value without a pointer to one.
				out->type.type = RVLDB_TYPE_NULL;
				return true;
			}
			*copy = rvldb_cell128_load(p);
			out->value.u128 = copy;
			out->flags.is_owned = true;
		} else {
			T v = rvldb_cell_load<T>(p);
			out->type.type = width_traits<T>::value_type;
			// The member written must match the type tag set above, since readers pick the member
			// by that tag.
			switch (sizeof(T)) {
			case 1:
				out->value.u8 = static_cast<uint8_t>(v);
				break;
			case 2:
				out->value.u16 = static_cast<uint16_t>(v);
				break;
			case 4:
				out->value.u32 = static_cast<uint32_t>(v);
				break;
			default:
				out->value.u64 = static_cast<uint64_t>(v);
				break;
			}
		}
		return true;
	}

	static void *
	open(const char *path, const char *name, column_definition *def,
	    uint64_t flags, void *options, rvldb_error *error)
	{
		void *md = _rvldb_fw_open(
		    path, name, def, flags, options, bits, error);
		// The 16-byte types keep no bounds, and a failed open has no slab to load them for.
		if (md != nullptr && bounded)
			rvldb_slab_bounds_load(fw_slab(md));
		return md;
	}

	// Starts from an empty interface, so slots not set here stay null; the 16-byte types, for
	// instance, offer no string.between. Reading is offered in all five widths, writing and
	// filtering only in the column's own.
	static rvldb_column_interface
	make()
	{
		rvldb_column_interface i = {};
		i.string.put = string_put;
		i.string.filter = string_filter;
		i.string.value = string_value;
		i.string.gte = string_cmp<gte>;
		i.string.lte = string_cmp<lte>;
		i.string.gt = string_cmp<gt>;
		i.string.lt = string_cmp<lt>;
		if constexpr (bounded)
			i.string.between = string_between;
		i.u128.value = value_as<rvldb_u128_t>;
		i.u64.value = value_as<uint64_t>;
		i.u32.value = value_as<uint32_t>;
		i.u16.value = value_as<uint16_t>;
		i.u8.value = value_as<uint8_t>;
		// A generic lambda, because each width's group is a type of its own. if constexpr below
		// compiles only the matching call; the others would not fit functions that take T.
		auto fill = [](auto &group) {
			group.put = put;
			group.filter = filter;
			group.gte = gte;
			group.lte = lte;
			group.gt = gt;
			group.lt = lt;
		};
		if constexpr (sizeof(T) == 16)
			fill(i.u128);
		else if constexpr (sizeof(T) == 8)
			fill(i.u64);
		else if constexpr (sizeof(T) == 4)
			fill(i.u32);
		else if constexpr (sizeof(T) == 2)
			fill(i.u16);
		else
			fill(i.u8);
		i.clear = clear;
		i.get = get;
		i.open = open;
		i.unlink = fw_unlink;
		i.sync = fw_sync;
		i.page_offset = fw_page_offset;
		i.statistics = fw_statistics;
		i.recovery.corrupted = fw_corrupted;
		i.recovery.corrupted_rows = fw_corrupted_rows;
		i.close = fw_close;
		return i;
	}
};

// Kept for the life of the program, since registration passes their addresses.
const rvldb_column_interface u8_interface = fw<uint8_t, false>::make();
const rvldb_column_interface u16_interface = fw<uint16_t, false>::make();
const rvldb_column_interface u32_interface = fw<uint32_t, false>::make();
const rvldb_column_interface u64_interface = fw<uint64_t, false>::make();
const rvldb_column_interface u128_interface = fw<rvldb_u128_t, false>::make();
const rvldb_column_interface uuid_interface = fw<rvldb_u128_t, true>::make();

// Treats a refused registration as a broken invariant rather than an error to report, as the
// built-in types are fixed in the code.
void
must(bool ok)
{
	RVLDB_INVARIANT(
	    ok, "each built-in type is registered once, into its own slot");
}

} // namespace

// Run this once, before columns of these types are opened: the invariant in must() does not allow
// for a slot that is already taken.
void
rvldb_fixed_width_register()
{
	must(_rvldb_column_register(RVLDB_COLUMN_T_U8, &u8_interface));
	must(_rvldb_column_register(RVLDB_COLUMN_T_U16, &u16_interface));
	must(_rvldb_column_register(RVLDB_COLUMN_T_U32, &u32_interface));
	must(_rvldb_column_register(RVLDB_COLUMN_T_U64, &u64_interface));
	must(_rvldb_column_register(RVLDB_COLUMN_T_U128, &u128_interface));
	must(_rvldb_column_register(RVLDB_COLUMN_T_UUID, &uuid_interface));
}
