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
bool fold_groups(rvldb_qvm *qvm, rvldb_iterator *groups, rvldb_error *error, Fn &&fn) {
    qvm_budget_meter meter;
    uint64_t gi;
    while (groups->iface->next(groups, &gi)) {
        qvm_group *g = qvm_group_at(qvm, gi);
        if (g == nullptr)
            continue;
        if (meter.spent(qvm, uint64_t{g->rows.n_entries} + 1, error) || !fn(g))
            return false;
    }
    return true;
}

inline void *slot_number(uint64_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }
inline uint64_t number_of(void *slot) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(slot)); }

// A dictionary column whose raw identifiers can stand for its values: no
// hooks and no merged groups.
inline string_column *fold_plain_dictionary(rvldb_column *c) {
    if (c->type != RVLDB_COLUMN_T_DICTIONARY || c->virtual_ || c->filters.row != nullptr)
        return nullptr;
    auto *sc = static_cast<string_column *>(c->md);
    return dict_grouping(sc) ? nullptr : sc;
}

// Calls use(value) for each of the group's rows that has a number. Plain
// fixed-width columns are read straight from their pages; other columns go
// through the typed entry point.
template <class Use>
void fold_numbers(rvldb_column *column, const qvm_group *g, rvldb_slab_cache *cache, Use &&use) {
    bool plain = !column->virtual_ && column->filters.row == nullptr &&
                 (column->type == RVLDB_COLUMN_T_U64 || column->type == RVLDB_COLUMN_T_U32 ||
                  column->type == RVLDB_COLUMN_T_U16 || column->type == RVLDB_COLUMN_T_U8);
    if (plain) {
        rvldb_slab *slab = fw_slab(column->md);
        uint32_t width = slab->value_bits / 8;
        for (uint32_t i = 0; i < g->rows.n_entries; i++) {
            const void *p = rvldb_slab_lookup(slab, g->rows.values[i], cache, nullptr);
            if (p == nullptr)
                continue;
            uint64_t v = 0;
            memcpy(&v, p, width);
            use(v);
        }
        return;
    }
    for (uint32_t i = 0; i < g->rows.n_entries; i++) {
        uint64_t v;
        if (rvldb_column_u64_value(&v, cache, column, {g->rows.values[i]}, nullptr))
            use(v);
    }
}

// Appends a text JSON-escaped between double quotes: names, tags and other
// texts that are not stored values.
inline bool fold_print_text(rvldb_cbuf **out, const char *text) {
    return rvldb_cbuf_append(out, "\"", 1) && rvldb_cbuf_json_escape(out, text) &&
           rvldb_cbuf_append(out, "\"", 1);
}

// Appends a stored text between double quotes, in its stored JSON-string
// form (rvldb_cbuf_json_stored).
inline bool fold_print_stored(rvldb_cbuf **out, const char *text) {
    return rvldb_cbuf_append(out, "\"", 1) && rvldb_cbuf_json_stored(out, text) &&
           rvldb_cbuf_append(out, "\"", 1);
}

// Appends a value as text (the null value as *), a text in its stored form,
// without quotes.
bool fold_print_value(rvldb_cbuf **out, const rvldb_value *v);
