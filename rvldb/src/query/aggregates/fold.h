// Helpers shared by the fold kinds.
#pragma once

#include <cstdint>
#include <cstring>

#include "../../slab/dictionary.h"
#include "../qvm_internal.h"

// Calls fn(group) for every group index the iterator yields.
template <class Fn>
bool fold_groups(rvldb_qvm *qvm, rvldb_iterator *groups, Fn &&fn) {
    uint64_t gi;
    while (groups->iface->next(groups, &gi)) {
        qvm_group *g = qvm_group_at(qvm, gi);
        if (g != nullptr && !fn(g))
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

// Appends text JSON-escaped between double quotes.
inline bool fold_print_text(rvldb_cbuf **out, const char *text) {
    return rvldb_cbuf_append(out, "\"", 1) && rvldb_cbuf_json_escape(out, text) &&
           rvldb_cbuf_append(out, "\"", 1);
}

// Appends a value as text (the null value as *), escaped, without quotes.
bool fold_print_value(rvldb_cbuf **out, const rvldb_value *v);
