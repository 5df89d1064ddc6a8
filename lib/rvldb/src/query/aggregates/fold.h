// Helpers shared by the fold kinds.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "../../slab/dictionary.h"
#include "../../slab/fw_common.h"
#include "../qvm_internal.h"

// Calls fn(group) for every group index the iterator yields, the groups'
// rows placed; stops with the budget's error once the machine's time budget
// is spent.
template <class Fn>
bool
fold_groups(rvldb_qvm *qvm, rvldb_iterator *groups, rvldb_error *error, Fn &&fn)
{
	// The page's groups after a sort (scan_groups), else every group.
	if (!qvm_groups_place(qvm, qvm->results.partition.scan_groups, error))
		return false;
	qvm_budget_meter meter;
	uint64_t gi;
	while (groups->iface->next(groups, &gi)) {
		qvm_group *g = qvm_group_at(qvm, gi);
		if (g == nullptr)
			continue;
		if (meter.spent(qvm, uint64_t{g->rows.n_entries} + 1, error) ||
		    !fn(g))
			return false;
	}
	return true;
}

inline void *
slot_number(uint64_t v)
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}
inline uint64_t
number_of(void *slot)
{
	return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(slot));
}

// A dictionary column whose raw identifiers can stand for its values: no
// hooks and no merged groups.
inline string_column *
fold_plain_dictionary(rvldb_column *c)
{
	if (c->type != RVLDB_COLUMN_T_DICTIONARY || c->virtual_ ||
	    c->filters.row != nullptr)
		return nullptr;
	auto *sc = static_cast<string_column *>(c->md);
	return dict_grouping(sc) ? nullptr : sc;
}

// Calls use(cell) for each of the group's rows, `cell` the address of its
// value in the slab (of whole bytes) or null when its page does not exist.
// A group's rows ascend: one lookup per page, not per row.
template <class Use>
void
fold_cells(
    rvldb_slab *slab, const qvm_group *g, rvldb_slab_cache *cache, Use &&use)
{
	const uint32_t width = slab->value_bits / 8, pc = slab->pc;
	uint64_t low = 1, end = 0; // the page of the last lookup: [low, end)
	const uint8_t *payload = nullptr;
	for (uint32_t i = 0; i < g->rows.n_entries; i++) {
		uint64_t row = g->rows.values[i];
		if (row < low || row >= end) {
			low = row - row % pc;
			end = low + pc;
			payload = static_cast<const uint8_t *>(
			    rvldb_slab_lookup(slab, low, cache, nullptr));
		}
		use(payload != nullptr ? payload + (row - low) * width
		                       : nullptr);
	}
}

// The number in a fixed-width cell of `Width` bytes (little-endian: the low
// bytes of a u64).
template <uint32_t Width>
inline uint64_t
fold_cell_number(const uint8_t *p)
{
	return rvldb_cell_load_width(p, Width);
}

// Whether the fold stage chose to read columns in row order (fold_scan):
// the grouping left each row's group, and the groups the folds are for
// hold enough of the rows.
inline bool
fold_scannable(const rvldb_qvm *qvm)
{
	return qvm->results.partition.scan;
}

// Whether a row-order fold is for group `gi`.
inline bool
fold_wanted(const rvldb_qvm *qvm, uint32_t gi)
{
	const uint8_t *w = qvm->results.partition.scan_groups;
	return w == nullptr || w[gi] != 0;
}

// The groups a row-order fold is for, numbered densely in group order
// (every group, as it stands, when the fold is for all of them).
struct fold_wanted_groups {
	std::vector<uint32_t> to_dense; // empty: every group
	uint64_t n = 0;

	explicit fold_wanted_groups(const rvldb_qvm *qvm)
	{
		const auto &part = qvm->results.partition;
		n = part.groups.n_entries;
		const uint8_t *w = part.scan_groups;
		if (w == nullptr)
			return;
		to_dense.assign(n, UINT32_MAX);
		uint32_t k = 0;
		for (uint32_t gi = 0; gi < n; gi++)
			if (w[gi] != 0)
				to_dense[gi] = k++;
		n = k;
	}
	uint64_t
	size() const
	{
		return n;
	}
	// The dense number of a group the fold is for.
	uint32_t
	dense(uint32_t gi) const
	{
		return to_dense.empty() ? gi : to_dense[gi];
	}
};

// The group index of the `i`th matched row.
template <class T>
inline uint32_t
fold_group_of(const void *of_row, uint64_t i)
{
	return static_cast<const T *>(of_row)[i];
}

// Calls use(group index, row) for every matched row of the groups the fold
// is for in ranges [r0, r1) of the matched rows, in row-set order; a `use`
// that returns false ends the scan there (it has what it needs). Stops
// with the meter's error once the machine's time budget is spent. Only
// where fold_scannable.
template <class T, class Use>
bool
fold_scan_rows_as(rvldb_qvm *qvm, uint32_t r0, uint32_t r1,
    qvm_budget_meter &meter, rvldb_error *error, Use &&use)
{
	const rvldb_sb *sb = qvm->results.filter.rows;
	const auto &part = qvm->results.partition;
	const void *of_row = part.of_row;
	const uint8_t *wanted = part.scan_groups;
	// Without ranges (none planned): every row.
	const bool whole = part.n_ranges == 0;
	const uint64_t n = whole ? part.of_row_n
	                         : std::min(part.of_row_n, part.at[r1].index);
	const size_t b1 = whole ? sb->length
	                        : std::min<size_t>(sb->length, part.at[r1].block);
	uint64_t i = whole ? 0 : part.at[r0].index;
	for (size_t b = whole ? 0 : part.at[r0].block; b < b1; b++) {
		const _rvldb_sb_block *blk = sb->blocks[b];
		if (meter.spent(qvm, RVLDB_SB_BLOCK_ROWS, error))
			return false;
		for (uint32_t w = 0; w < 32; w++) {
			uint32_t bits = blk->bitmap.map[w];
			while (bits != 0 && i < n) {
				uint64_t row = blk->start + w * 32 +
				    static_cast<uint32_t>(__builtin_ctz(bits));
				bits &= bits - 1;
				uint32_t gi = fold_group_of<T>(of_row, i++);
				if (wanted != nullptr && wanted[gi] == 0)
					continue;
				if constexpr (std::is_same_v<
				                  decltype(use(gi, row)), bool>) {
					if (!use(gi, row))
						return true;
				} else {
					use(gi, row);
				}
			}
		}
	}
	return true;
}

// Calls use(group index, cell) for every matched row of the groups the
// fold is for in ranges [r0, r1) of the matched rows, in row-set order (a
// row-order scan of the column: no gathers through the groups' rows),
// `cell` as fold_cells gives it. Stops with the meter's error once the
// machine's time budget is spent. Only where fold_scannable.
template <class T, class Use>
bool
fold_scan_as(rvldb_qvm *qvm, rvldb_slab *slab, uint32_t r0, uint32_t r1,
    qvm_budget_meter &meter, rvldb_error *error, Use &&use)
{
	const uint32_t width = slab->value_bits / 8, pc = slab->pc;
	rvldb_slab_cache cache = {};
	uint64_t low = 1, end = 0; // the page of the last lookup
	const uint8_t *payload = nullptr;
	return fold_scan_rows_as<T>(qvm, r0, r1, meter, error,
	    [&](uint32_t gi, uint64_t row) {
		    if (row < low || row >= end) {
			    low = row - row % pc;
			    end = low + pc;
			    payload = static_cast<const uint8_t *>(
			        rvldb_slab_lookup(slab, low, &cache, nullptr));
		    }
		    use(gi,
		        payload != nullptr ? payload + (row - low) * width
		                           : nullptr);
	    });
}

// How many units a row-order fold keeping `bytes` of state per unit may
// use: the machine's ranges, fewer when their states together would pass
// 64 MiB.
inline uint32_t
fold_units(const rvldb_qvm *qvm, uint64_t bytes)
{
	constexpr uint64_t kStateBytes = uint64_t{64} << 20;
	uint64_t n = qvm->results.partition.n_ranges;
	uint64_t fit = bytes == 0 ? n : kStateBytes / bytes;
	n = std::min(n, fit);
	return n < 1 ? 1 : static_cast<uint32_t>(n);
}

// Runs scan(span, first range, end range, meter, error) for the machine's
// ranges joined into `n` spans, each span on its own unit, with the width of
// the grouping's notes as the scan's first template argument
// (fold_scan_as, fold_scan_rows_as).
template <class Scan>
bool
fold_spans(rvldb_qvm *qvm, uint32_t n, rvldb_error *error, Scan &&scan)
{
	uint32_t first[RVLDB_QVM_UNITS_MAX + 1];
	n = qvm_ranges_join(qvm, n, first);
	return qvm_units_for(qvm, n, error,
	    [&](uint32_t s, qvm_budget_meter &meter, rvldb_error *e) {
		    switch (qvm->results.partition.of_row_width) {
		    case 1:
			    return scan(uint8_t{}, s, first[s], first[s + 1],
			        meter, e);
		    case 2:
			    return scan(uint16_t{}, s, first[s], first[s + 1],
			        meter, e);
		    default:
			    return scan(uint32_t{}, s, first[s], first[s + 1],
			        meter, e);
		    }
	    });
}

// fold_scan_as over the machine's ranges joined into `n` spans, each span on
// its own unit: use(span, group index, cell), each span's rows in row-set
// order. A span's state is its own; the caller joins the spans' states in
// span order (the spans follow one another in row order).
template <class Use>
bool
fold_scan_units(
    rvldb_qvm *qvm, rvldb_slab *slab, uint32_t n, rvldb_error *error, Use &&use)
{
	return fold_spans(qvm, n, error,
	    [&](auto width, uint32_t s, uint32_t r0, uint32_t r1,
	        qvm_budget_meter &meter, rvldb_error *e) {
		    return fold_scan_as<decltype(width)>(qvm, slab, r0, r1,
		        meter, e,
		        [&](uint32_t gi, const uint8_t *cell) { use(s, gi, cell); });
	    });
}

// fold_scan_rows_as over `n` spans on their own units, as fold_scan_units:
// use(span, group index, row), false to end its span's scan.
template <class Use>
bool
fold_scan_rows_units(
    rvldb_qvm *qvm, uint32_t n, rvldb_error *error, Use &&use)
{
	return fold_spans(qvm, n, error,
	    [&](auto width, uint32_t s, uint32_t r0, uint32_t r1,
	        qvm_budget_meter &meter, rvldb_error *e) {
		    return fold_scan_rows_as<decltype(width)>(qvm, r0, r1,
		        meter, e,
		        [&](uint32_t gi, uint64_t row) { return use(s, gi, row); });
	    });
}

// The slab of a plain fixed-width number column (no hooks, not virtual),
// null for any other.
inline rvldb_slab *
fold_plain_number_slab(rvldb_column *column)
{
	bool plain = !column->virtual_ && column->filters.row == nullptr &&
	    (column->type == RVLDB_COLUMN_T_U64 ||
	        column->type == RVLDB_COLUMN_T_U32 ||
	        column->type == RVLDB_COLUMN_T_U16 ||
	        column->type == RVLDB_COLUMN_T_U8);
	return plain ? fw_slab(column->md) : nullptr;
}

// Calls use(span, group index, value) for every matched row with a number,
// in row order within each of `n` spans on their own units
// (fold_scan_units), for a plain fixed-width number column
// (fold_plain_number_slab).
template <class Use>
bool
fold_scan_numbers(rvldb_qvm *qvm, rvldb_slab *slab, uint32_t n,
    rvldb_error *error, Use &&use)
{
	auto scan = [&](auto width) {
		return fold_scan_units(qvm, slab, n, error,
		    [&](uint32_t s, uint32_t gi, const uint8_t *p) {
			    if (p != nullptr)
				    use(s, gi,
				        fold_cell_number<
				            decltype(width)::value>(p));
		    });
	};
	switch (slab->value_bits / 8) {
	case 1:
		return scan(std::integral_constant<uint32_t, 1>{});
	case 2:
		return scan(std::integral_constant<uint32_t, 2>{});
	case 4:
		return scan(std::integral_constant<uint32_t, 4>{});
	default:
		return scan(std::integral_constant<uint32_t, 8>{});
	}
}

// Per-group accumulators for a row-order scan, in four lanes taken in turn
// when the groups are few: consecutive rows are then often of one group,
// and one accumulator updated row after row waits on its own last store.
template <class T>
struct fold_lanes {
	static constexpr uint32_t kFewGroups = 4096;
	std::vector<T> acc;
	size_t n_groups;
	uint32_t lanes, turn = 0;

	fold_lanes(size_t groups, T init)
	    : acc(groups * (groups <= kFewGroups ? 4 : 1), init),
	      n_groups(groups), lanes(groups <= kFewGroups ? 4 : 1)
	{}

	// The accumulator of group `gi` for the next row.
	T &
	next(uint32_t gi)
	{
		turn = (turn + 1) & (lanes - 1);
		return acc[turn * n_groups + gi];
	}

	// Folds the lanes of every group into the first with `merge`.
	template <class Merge>
	void
	merge(Merge &&m)
	{
		for (uint32_t l = 1; l < lanes; l++)
			for (size_t g = 0; g < n_groups; g++)
				m(acc[g], acc[l * n_groups + g]);
	}
};

// Sets the slot for fold `index` of every group the fold is for to
// value(group index), after a row-order scan.
template <class Value>
bool
fold_set_every_group(
    rvldb_qvm *qvm, uint32_t index, rvldb_error *error, Value &&value)
{
	auto &groups = qvm->results.partition.groups;
	for (uint32_t gi = 0; gi < groups.n_entries; gi++) {
		if (!fold_wanted(qvm, gi))
			continue;
		void *v = value(gi);
		if (v != nullptr &&
		    !qvm_group_slot_set(groups.values[gi], index, v)) {
			return rvldb_error_set(
			    error, "memory allocation failure", ENOMEM);
		}
	}
	return true;
}

// The raw identifier in a dictionary cell fold_cells gave (kNoString for
// none).
inline uint32_t
fold_dict_id(const uint8_t *cell)
{
	if (cell == nullptr)
		return kNoString;
	return __atomic_load_n(
	    reinterpret_cast<const uint32_t *>(cell), __ATOMIC_ACQUIRE);
}

// Calls use(value) for each of the group's rows that has a number. Plain
// fixed-width columns are read straight from their pages; other columns go
// through the typed entry point.
template <class Use>
void
fold_numbers(rvldb_column *column, const qvm_group *g, rvldb_slab_cache *cache,
    Use &&use)
{
	if (rvldb_slab *slab = fold_plain_number_slab(column)) {
		// One loop per width: a copy of a width known when compiled is
		// one load, one of a width known only at run time a call per row.
		auto cells = [&](auto width) {
			fold_cells(slab, g, cache, [&](const uint8_t *p) {
				if (p != nullptr)
					use(fold_cell_number<
					    decltype(width)::value>(p));
			});
		};
		switch (slab->value_bits / 8) {
		case 1:
			cells(std::integral_constant<uint32_t, 1>{});
			break;
		case 2:
			cells(std::integral_constant<uint32_t, 2>{});
			break;
		case 4:
			cells(std::integral_constant<uint32_t, 4>{});
			break;
		default:
			cells(std::integral_constant<uint32_t, 8>{});
			break;
		}
		return;
	}
	for (uint32_t i = 0; i < g->rows.n_entries; i++) {
		uint64_t v;
		if (rvldb_column_u64_value(
		        &v, cache, column, {g->rows.values[i]}, nullptr))
			use(v);
	}
}

// Appends a text JSON-escaped between double quotes: names, tags and other
// texts that are not stored values.
inline bool
fold_print_text(rvldb_cbuf **out, const char *text)
{
	return rvldb_cbuf_append(out, "\"", 1) &&
	    rvldb_cbuf_json_escape(out, text) &&
	    rvldb_cbuf_append(out, "\"", 1);
}

// Appends a stored text between double quotes, in its stored JSON-string
// form (rvldb_cbuf_json_stored).
inline bool
fold_print_stored(rvldb_cbuf **out, const char *text)
{
	return rvldb_cbuf_append(out, "\"", 1) &&
	    rvldb_cbuf_json_stored(out, text) &&
	    rvldb_cbuf_append(out, "\"", 1);
}

// Appends a value as text (the null value as *), a text in its stored form,
// without quotes.
bool fold_print_value(rvldb_cbuf **out, const rvldb_value *v);
