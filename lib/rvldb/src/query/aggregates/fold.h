// Helpers shared by the fold kinds.
#pragma once

#include <cstdint>
#include <cstring>

#include "../../slab/dictionary.h"
#include "../../slab/fw_common.h"
#include "../qvm_internal.h"

// Calls fn(group) for every group index the iterator yields; stops with
// the budget's error once the machine's time budget is spent.
template <class Fn>
bool
fold_groups(rvldb_qvm *qvm, rvldb_iterator *groups, rvldb_error *error, Fn &&fn)
{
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
	bool plain = !column->virtual_ && column->filters.row == nullptr &&
	    (column->type == RVLDB_COLUMN_T_U64 ||
	        column->type == RVLDB_COLUMN_T_U32 ||
	        column->type == RVLDB_COLUMN_T_U16 ||
	        column->type == RVLDB_COLUMN_T_U8);
	if (plain) {
		rvldb_slab *slab = fw_slab(column->md);
		uint32_t width = slab->value_bits / 8;
		fold_cells(slab, g, cache, [&](const uint8_t *p) {
			if (p == nullptr)
				return;
			uint64_t v = 0;
			memcpy(&v, p,
			    width); // little-endian: the low bytes of a u64
			use(v);
		});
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
