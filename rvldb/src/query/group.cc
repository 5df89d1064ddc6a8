// The grouping stage: the matched rows partitioned by one column's value.
// Dictionary columns group on their raw identifiers in a dense table.
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "../slab/dictionary.h"
#include "qvm_internal.h"

namespace {

struct value_hash {
    size_t operator()(const rvldb_value &v) const { return qvm_value_hash(&v); }
};
struct value_eq {
    bool operator()(const rvldb_value &a, const rvldb_value &b) const {
        return qvm_value_equal(&a, &b);
    }
};

// Appends an empty group holding its own copy of the key. The count rises only on the last step
// and each failure undoes the allocations made for the group, so the partition never shows a
// half-built one. Callers take the new group's index as n_entries - 1.
qvm_group *group_new(rvldb_qvm *qvm, const rvldb_value *key, rvldb_error *error) {
    auto &groups = qvm->results.partition.groups;
    if (groups.n_entries == groups.capacity) {
        uint32_t cap = groups.capacity == 0 ? 256 : groups.capacity * 2;
        auto **n = static_cast<qvm_group **>(realloc(groups.values, sizeof(qvm_group *) * cap));
        if (n == nullptr) {
            rvldb_error_set(error, "failed pushing group", 0);
            return nullptr;
        }
        // Stored at once because realloc may have moved the array; a later failure then still
        // leaves a valid pointer.
        groups.values = n;
        groups.capacity = cap;
    }
    auto *g = static_cast<qvm_group *>(calloc(1, sizeof(qvm_group)));
    if (g == nullptr) {
        rvldb_error_set(error, "failed claiming group", 0);
        return nullptr;
    }
    if (!rvldb_lut_init(&g->lut, qvm->aggregate.top > 0 ? qvm->aggregate.top : 8)) {
        free(g);
        rvldb_error_set(error, "failed init group's lut", 0);
        return nullptr;
    }
    if (!qvm_value_copy(&g->key, key)) {
        rvldb_lut_deinit(&g->lut);
        free(g);
        rvldb_error_set(error, "failed allocating group's key", 0);
        return nullptr;
    }
    groups.values[groups.n_entries++] = g;
    return g;
}

// Rows reach their groups in two passes: the first notes each matched row's
// group (in row-set order) and counts the groups' rows, the second fills
// arrays allocated once at their final size. Growing every group's array
// as rows arrive copied them over and over.
struct group_plan {
    std::vector<uint32_t> of_row;
    std::vector<uint32_t> count;

    // Counts the row for group gi. An index past the end grows the table with zeros, so a new
    // group stands at one after its first row.
    bool note(uint32_t gi, rvldb_error *error) {
        try {
            if (gi >= count.size())
                count.resize(gi + 1, 0);
            count[gi]++;
            of_row.push_back(gi);
        } catch (...) {
            return rvldb_error_set(error, "failed pushing row", 0);
        }
        return true;
    }

    // Needs the row set unchanged since the noting pass: entry i of of_row belongs to the i-th row
    // the iterator yields. With rows 5, 7, 9 and of_row 0, 1, 0, group 0 receives 5 and 9, group 1
    // receives 7.
    bool fill(rvldb_qvm *qvm, rvldb_error *error) {
        auto &groups = qvm->results.partition.groups;
        for (uint32_t gi = 0; gi < count.size(); gi++) {
            auto &r = groups.values[gi]->rows;
            // Asks for at least one element, because malloc(0) may return null and that would read
            // as a failure.
            r.values = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * (count[gi] ? count[gi] : 1)));
            if (r.values == nullptr)
                return rvldb_error_set(error, "failed pushing row", 0);
            r.capacity = count[gi];
            r.n_entries = 0;
        }
        rvldb_sb_iterator_t it;
        rvldb_sb_iterator_init(&it, qvm->results.filter.rows);
        uint64_t row;
        for (size_t i = 0; i < of_row.size() && rvldb_sb_iterator_next(&it, &row); i++) {
            auto &r = groups.values[of_row[i]]->rows;
            // Stays within the array because count holds exactly how often of_row names the group.
            r.values[r.n_entries++] = row;
        }
        return true;
    }
};

bool group_dictionary(rvldb_qvm *qvm, string_column *sc, rvldb_error *error) {
    rvldb_sb *sb = qvm->results.filter.rows;
    group_plan plan;
    try {
        plan.of_row.reserve(rvldb_sb_popcount(sb));
    } catch (...) {
        return rvldb_error_set(error, "failed init partition", 0);
    }
    // Identifiers below n_ids index the table directly. With a loaded index of 3, n_ids is 4:
    // slots 0 to 3 are for identifiers, slot 4 for rows without a value.
    uint64_t n_ids = sc->lut.index.load(std::memory_order_acquire) + 1;
    std::vector<uint32_t> index;
    try {
        index.assign(n_ids + 1, UINT32_MAX);  // the last slot: rows without a value
    } catch (...) {
        return rvldb_error_set(error, "failed init partition", 0);
    }
    qvm_budget_meter meter;
    for (size_t b = 0; b < sb->length; b++) {
        _rvldb_sb_block *blk = sb->blocks[b];
        // A block is one page of the identifier slab: one lookup for its rows.
        auto *cells =
            static_cast<const uint32_t *>(rvldb_slab_lookup(sc->sparse, blk->start, nullptr, nullptr));
        for (uint32_t w = 0; w < 32; w++) {
            uint32_t bits = blk->bitmap.map[w];
            while (bits != 0) {
                uint32_t bit = w * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
                // Clears the lowest set bit, so the loop runs once per matched row: 1010 gives bit
                // 1, then 1000 gives bit 3.
                bits &= bits - 1;
                if (meter.spent(qvm, 1, error))
                    return false;
                uint32_t id = cells != nullptr ? __atomic_load_n(&cells[bit], __ATOMIC_RELAXED) : 0;
                // An identifier seen before has its group; the text is looked
                // up once per identifier (one without a text groups as null).
                size_t at = id < n_ids ? id : n_ids;
                uint32_t gi = index[at];
                if (gi == UINT32_MAX) {
                    // Identifiers without a text all share slot n_ids. Say n_ids is 10 and neither
                    // 4 nor 7 has a text: 4 creates the null group and records it in slots 10 and
                    // 4; 7 then finds it through slot 10 and records it in slot 7, with no second
                    // null group.
                    string_value *v = id < n_ids ? dict_by_id(sc, id) : nullptr;
                    size_t slot = v != nullptr ? id : n_ids;
                    gi = index[slot];
                    if (gi == UINT32_MAX) {
                        rvldb_value key = dict_key(v);
                        if (group_new(qvm, &key, error) == nullptr)
                            return false;
                        gi = index[slot] = qvm->results.partition.groups.n_entries - 1;
                    }
                    index[at] = gi;
                }
                if (!plan.note(gi, error))
                    return false;
            }
        }
    }
    return plan.fill(qvm, error);
}

// Groups by full value for columns whose raw identifiers cannot be used. The map resolves a value
// to a group index; v holds one row's value at a time and is released before the next read and on
// each way out.
bool group_generic(rvldb_qvm *qvm, rvldb_column *column, rvldb_error *error) {
    std::unordered_map<rvldb_value, uint32_t, value_hash, value_eq> index;
    rvldb_slab_cache cache = {};
    rvldb_sb_iterator_t it;
    rvldb_sb_iterator_init(&it, qvm->results.filter.rows);
    uint64_t row;
    rvldb_value v = {};
    group_plan plan;
    qvm_budget_meter meter;
    while (rvldb_sb_iterator_next(&it, &row)) {
        rvldb_value_release(&v);
        if (meter.spent(qvm, 1, error))
            return false;
        if (!rvldb_column_value_get(&v, &cache, column, {row}, 0, nullptr))
            v.type.type = RVLDB_TYPE_NULL;
        auto found = index.find(v);
        uint32_t gi;
        if (found == index.end()) {
            qvm_group *g = group_new(qvm, &v, error);
            if (g == nullptr) {
                rvldb_value_release(&v);
                return false;
            }
            gi = qvm->results.partition.groups.n_entries - 1;
            try {
                // Keyed by the group's own copy, since v is released when the next row is read.
                index.emplace(g->key, gi);
            } catch (...) {
                rvldb_value_release(&v);
                return rvldb_error_set(error, "failed resolving group", 0);
            }
        } else {
            gi = found->second;
        }
        if (!plan.note(gi, error)) {
            rvldb_value_release(&v);
            return false;
        }
    }
    rvldb_value_release(&v);
    return plan.fill(qvm, error);
}

}  // namespace

bool qvm_execute_group_by(rvldb_qvm *qvm, rvldb_error *error) {
    rvldb_sb *sb = qvm->results.filter.rows;
    if (qvm->group_by.top == 0 && qvm->aggregate.top == 0)
        return true;
    rvldb_column *column = nullptr;
    if (qvm->group_by.top > 0 && strcmp(qvm->group_by.terms[0].literal, "*") != 0)
        column = rvldb_column_get(qvm->db, qvm->group_by.terms[0].literal);
    // The sort fixes the row order that both passes walk, so each group's rows come out ascending.
    rvldb_sb_sort(sb);
    // No column, as with "*" or aggregates without a grouping term: all rows go into one group
    // with a null key, and an empty row set makes no group.
    if (column == nullptr) {
        if (rvldb_sb_popcount(sb) == 0)
            return true;
        rvldb_value null_key = {};
        null_key.type.type = RVLDB_TYPE_NULL;
        if (group_new(qvm, &null_key, error) == nullptr)
            return false;
        group_plan plan;
        try {
            plan.count.assign(1, static_cast<uint32_t>(rvldb_sb_popcount(sb)));
            plan.of_row.assign(plan.count[0], 0);
        } catch (...) {
            return rvldb_error_set(error, "failed pushing row", 0);
        }
        return plan.fill(qvm, error);
    }
    qvm->results.partition.label = qvm->group_by.terms[0].literal;
    if (column->type == RVLDB_COLUMN_T_DICTIONARY && !column->virtual_ &&
        column->filters.row == nullptr) {
        auto *sc = static_cast<string_column *>(column->md);
        // With merged groups, different identifiers can belong to one key, so the column takes the
        // generic path.
        if (!dict_grouping(sc))
            return group_dictionary(qvm, sc, error);
    }
    return group_generic(qvm, column, error);
}
