// The sort stage: matched rows by column values, or groups by their keys,
// row counts and fold values; with a page only the page is ordered.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../slab/fw_common.h"
#include "qvm_internal.h"

#include <algorithm>

namespace {

struct row_sort {
    rvldb_qvm *qvm;
    std::vector<rvldb_column *> columns;
    std::vector<rvldb_slab_cache> caches;
    std::vector<rvldb_value> first_values;  // cached values of the first term, by key slot
};

// Releases what out held before reading into it, so out must start as a zeroed or valid value; a
// row without a value becomes null.
void read_value(row_sort *s, size_t term, uint64_t row, rvldb_value *out) {
    rvldb_value_release(out);
    if (!rvldb_column_value_get(out, &s->caches[term], s->columns[term], {row}, 0, nullptr))
        out->type.type = RVLDB_TYPE_NULL;
}

// Compares term by term and stops at the first difference. Later terms are read from the columns
// only when the earlier ones tie, and released again within the comparison.
int compare_rows(const rvldb_permutation_key *a, const rvldb_permutation_key *b, void *closure) {
    auto *s = static_cast<row_sort *>(closure);
    for (size_t t = 0; t < s->columns.size(); t++) {
        int c;
        // cached_value holds a slot in first_values, not the value: keys move during the sort
        // while the values stay put.
        if (t == 0) {
            c = qvm_value_compare(&s->first_values[a->cached_value.u64],
                                  &s->first_values[b->cached_value.u64]);
        } else {
            rvldb_value va = {}, vb = {};
            read_value(s, t, a->index, &va);
            read_value(s, t, b->index, &vb);
            c = qvm_value_compare(&va, &vb);
            rvldb_value_release(&va);
            rvldb_value_release(&vb);
        }
        if (s->qvm->sort.terms[t].order == RVLDB_QUERY_SORT_DESCENDING)
            c = -c;
        if (c != 0)
            return c;
    }
    // The row number breaks ties, ascending even under a descending term, so the order is total
    // and equal rows keep their places from page to page.
    return a->index < b->index ? -1 : a->index > b->index;
}

struct group_sort {
    rvldb_qvm *qvm;
};

void group_value(rvldb_qvm *qvm, uint32_t term, uint64_t gi, rvldb_value *out) {
    qvm_group *g = qvm_group_at(qvm, gi);
    const rvldb_qvm_sort_agg &agg = qvm->sort.aggregate[term];
    *out = {};
    out->type.type = RVLDB_TYPE_NULL;
    switch (agg.key) {
    case RVLDB_SORT_AGG_KEY_GROUP:
        *out = g->key;
        // The copy shares storage with the group's key; clearing ownership keeps a release of the
        // copy from freeing it.
        out->flags.is_owned = false;
        break;
    case RVLDB_SORT_AGG_KEY_COUNT:
        out->type.type = RVLDB_TYPE_U64;
        out->value.u64 = g->rows.n_entries;
        break;
    case RVLDB_SORT_AGG_KEY_VAL: {
        void *slot = qvm_group_slot(g, agg.agg_idx);
        if (!qvm_aggregate_sort_value(out, qvm->aggregate.op[agg.agg_idx], &agg.expr, slot,
                                      nullptr))
            out->type.type = RVLDB_TYPE_NULL;
        break;
    }
    }
}

// Indexes here are group numbers. Both values are worked out anew at each comparison, and ties
// fall back to the group number, which is creation order.
int compare_groups(const rvldb_permutation_key *a, const rvldb_permutation_key *b,
                   void *closure) {
    rvldb_qvm *qvm = static_cast<group_sort *>(closure)->qvm;
    for (uint32_t t = 0; t < qvm->sort.top; t++) {
        rvldb_value va, vb;
        group_value(qvm, t, a->index, &va);
        group_value(qvm, t, b->index, &vb);
        int c = qvm_value_compare(&va, &vb);
        if (qvm->sort.terms[t].order == RVLDB_QUERY_SORT_DESCENDING)
            c = -c;
        if (c != 0)
            return c;
    }
    return a->index < b->index ? -1 : a->index > b->index;
}

// One numeric fixed-width sort column (the common "sort by time" page):
// values are read once, page by page, and ordered without indirect calls.
struct numeric_key {
    // False when the row's page is missing; value is then 0 and must not be read as a stored zero.
    bool present;
    uint64_t value;
    uint64_t row;
};

// The first `want` rows in sort order without sorting the rest: a bounded
// heap of the best rows so far. Rows are visited from the end of the set for
// a descending sort, so that for data arriving in order most rows are
// refused by one comparison with the heap's worst.
template <class Less>
bool top_rows_numeric(rvldb_qvm *qvm, rvldb_slab *slab, uint32_t width, bool descending,
                      uint64_t want, Less &less, rvldb_error *error) {
    rvldb_sb *sb = qvm->results.filter.rows;
    // A max-heap under less: the front is the worst row kept. With want 3, ascending, and 10, 20,
    // 30 held, 15 replaces 30, while 40 is refused after one comparison.
    std::vector<numeric_key> heap;
    try {
        heap.reserve(want);
    } catch (...) {
        return rvldb_error_set(error, "permutation allocation failed", 0);
    }
    rvldb_slab_cache cache = {};
    // The page of the last row visited: one lookup per page, not per row.
    uint64_t page_low = 1, page_end = 0;
    const uint8_t *payload = nullptr;
    auto visit = [&](uint64_t row) {
        // The initial range, 1 to 0, contains no row, so the first visit always looks up its page.
        // With 1024 values to a page and 4-byte values, row 2500 gives page_low 2048 and byte
        // offset 452 * 4 = 1808.
        if (row < page_low || row >= page_end) {
            page_low = row - row % slab->pc;
            page_end = page_low + slab->pc;
            payload = static_cast<const uint8_t *>(rvldb_slab_lookup(slab, page_low, &cache, nullptr));
        }
        const uint8_t *p = payload != nullptr ? payload + (row - page_low) * width : nullptr;
        uint64_t v = 0;
        if (p != nullptr)
            memcpy(&v, p, width);  // little-endian: the low bytes of a u64
        numeric_key key = {p != nullptr, v, row};
        if (heap.size() < want) {
            heap.push_back(key);
            std::push_heap(heap.begin(), heap.end(), less);
        } else if (less(key, heap.front())) {
            // pop_heap moves the worst row to the back, where the new key overwrites it; the heap
            // never grows past want.
            std::pop_heap(heap.begin(), heap.end(), less);
            heap.back() = key;
            std::push_heap(heap.begin(), heap.end(), less);
        }
    };
    for (size_t k = 0; k < sb->length; k++) {
        // A descending sort walks blocks, words and bits from the top down, which relies on the
        // caller having sorted the row set.
        _rvldb_sb_block *b = sb->blocks[descending ? sb->length - 1 - k : k];
        for (uint32_t i = 0; i < 32; i++) {
            uint32_t w = descending ? 31 - i : i;
            uint32_t bits = b->bitmap.map[w];
            while (bits != 0) {
                // For bits 1010, clz is 28 and gives bit 3 first; ctz gives bit 1 first.
                uint32_t bit = descending ? 31 - static_cast<uint32_t>(__builtin_clz(bits))
                                          : static_cast<uint32_t>(__builtin_ctz(bits));
                bits &= ~(1u << bit);
                visit(b->start + w * 32 + bit);
            }
        }
    }
    std::sort_heap(heap.begin(), heap.end(), less);
    // Holds the rows before the page as well as the page: at offset 20 and limit 10 it has 30
    // keys, and qvm_page_iterator drops the first 20.
    rvldb_permutation *perm = rvldb_permutation_create(heap.size(), error);
    if (perm == nullptr)
        return false;
    for (uint64_t i = 0; i < heap.size(); i++)
        perm->keys[i].index = heap[i].row;
    qvm->results.permutation = perm;
    return true;
}

bool sort_rows_numeric(rvldb_qvm *qvm, rvldb_column *column, rvldb_error *error) {
    rvldb_sb *sb = qvm->results.filter.rows;
    rvldb_slab *slab = fw_slab(column->md);
    uint32_t width = slab->value_bits / 8;
    bool descending = qvm->sort.terms[0].order == RVLDB_QUERY_SORT_DESCENDING;
    // Nulls are lowest; equal values keep ascending row order either way.
    auto less = [descending](const numeric_key &a, const numeric_key &b) {
        // Equal keys must skip the negation: for them !lt would be true both ways round, which
        // breaks the strict ordering std::sort and the heap functions require.
        if (a.present != b.present || a.value != b.value) {
            bool lt = a.present != b.present ? !a.present : a.value < b.value;
            return descending ? !lt : lt;
        }
        return a.row < b.row;
    };
    uint64_t total = rvldb_sb_popcount(sb);
    uint64_t want = qvm->pagination.offset + qvm->pagination.limit;
    // The heap is used only when the page ends within the first eighth of the rows: with 8000
    // rows, offset 100 and limit 50, want is 150, below 1000. A limit of 0 means no limit and
    // takes the full path.
    if (qvm->pagination.limit != 0 && want < total / 8)
        return top_rows_numeric(qvm, slab, width, descending, want, less, error);
    std::vector<numeric_key> keys;
    try {
        keys.reserve(total);
    } catch (...) {
        return rvldb_error_set(error, "permutation allocation failed", 0);
    }
    rvldb_slab_cache cache = {};
    rvldb_sb_iterator_t it;
    rvldb_sb_iterator_init(&it, sb);
    uint64_t row;
    while (rvldb_sb_iterator_next(&it, &row)) {
        const void *p = rvldb_slab_lookup(slab, row, &cache, nullptr);
        uint64_t v = 0;
        if (p != nullptr)
            memcpy(&v, p, width);  // little-endian: the low bytes of a u64
        keys.push_back({p != nullptr, v, row});
    }
    uint64_t n = keys.size(), offset = qvm->pagination.offset, limit = qvm->pagination.limit;
    // Only the page is sorted. With 1000 keys, offset 200 and limit 50, the first nth_element puts
    // the 200 leading keys before the page, the second gathers the next 50, and the sort orders
    // positions 200 to 249. An offset at or past the end needs no ordering at all.
    if (offset < n) {
        auto first = keys.begin() + static_cast<ptrdiff_t>(offset);
        if (offset > 0)
            std::nth_element(keys.begin(), first, keys.end(), less);
        auto last = limit != 0 && limit < n - offset ? first + static_cast<ptrdiff_t>(limit)
                                                     : keys.end();
        if (last != keys.end())
            std::nth_element(first, last, keys.end(), less);
        std::sort(first, last, less);
    }
    // All n rows stay in the permutation, so the page sits at its offset, where the iterator looks
    // for it.
    rvldb_permutation *perm = rvldb_permutation_create(n, error);
    if (perm == nullptr)
        return false;
    for (uint64_t i = 0; i < n; i++)
        perm->keys[i].index = keys[i].row;
    qvm->results.permutation = perm;
    return true;
}

bool order(rvldb_qvm *qvm, rvldb_permutation *p, rvldb_permutation_cmp_t *cmp, void *closure,
           rvldb_error *error) {
    if (qvm->pagination.limit != 0 || qvm->pagination.offset != 0)
        return rvldb_permutation_partial_sort(p, qvm->pagination.offset, qvm->pagination.limit,
                                              cmp, closure, error);
    return rvldb_permutation_sort(p, cmp, closure, error);
}

}  // namespace

bool qvm_execute_sort(rvldb_qvm *qvm, rvldb_error *error) {
    if (qvm->sort.top == 0)
        return true;
    // Cleared before the early returns, so no freed permutation stays reachable; qvm_page_iterator
    // reads a null one as an empty page.
    rvldb_permutation_destroy(qvm->results.permutation);
    qvm->results.permutation = nullptr;
    if (qvm->aggregate.top == 0) {
        rvldb_sb *sb = qvm->results.filter.rows;
        if (rvldb_sb_popcount(sb) == 0)
            return true;
        row_sort s;
        s.qvm = qvm;
        for (uint32_t t = 0; t < qvm->sort.top; t++) {
            rvldb_column *c = rvldb_column_get(qvm->db, qvm->sort.terms[t].literal);
            if (c == nullptr)
                return rvldb_error_set(error, "invalid column name for sorting", 0);
            s.columns.push_back(c);
        }
        rvldb_column *c0 = s.columns[0];
        // The fast path reads raw pages, so it takes only a single unsigned column without hooks,
        // whose bytes are its values.
        if (qvm->sort.top == 1 && !c0->virtual_ && c0->filters.row == nullptr &&
            (c0->type == RVLDB_COLUMN_T_U64 || c0->type == RVLDB_COLUMN_T_U32 ||
             c0->type == RVLDB_COLUMN_T_U16 || c0->type == RVLDB_COLUMN_T_U8)) {
            rvldb_sb_sort(sb);
            return sort_rows_numeric(qvm, c0, error);
        }
        s.caches.assign(s.columns.size(), rvldb_slab_cache{});
        rvldb_sb_sort(sb);
        rvldb_permutation *p = rvldb_permutation_create_sb(sb, error);
        if (p == nullptr)
            return false;
        // The first term is read once per row and cached with its key.
        s.first_values.assign(p->n_keys, rvldb_value{});
        for (uint64_t i = 0; i < p->n_keys; i++) {
            read_value(&s, 0, p->keys[i].index, &s.first_values[i]);
            p->keys[i].cached_value.u64 = i;
            p->keys[i].is_cached = 1;
            p->keys[i].is_null = s.first_values[i].type.type == RVLDB_TYPE_NULL;
        }
        bool ok = order(qvm, p, compare_rows, &s, error);
        // Released on success and failure alike: once sorted, the keys' order is all that is
        // needed.
        for (auto &v : s.first_values)
            rvldb_value_release(&v);
        if (!ok) {
            rvldb_permutation_destroy(p);
            return false;
        }
        qvm->results.permutation = p;
        return true;
    }
    // With aggregates the sort runs over groups, and keys carry group indexes instead of row
    // numbers.
    uint32_t n = qvm->results.partition.groups.n_entries;
    if (n == 0)
        return true;
    rvldb_permutation *p = rvldb_permutation_create(n, error);
    if (p == nullptr)
        return false;
    for (uint32_t i = 0; i < n; i++)
        p->keys[i].index = i;
    group_sort s = {qvm};
    if (!order(qvm, p, compare_groups, &s, error)) {
        rvldb_permutation_destroy(p);
        return false;
    }
    qvm->results.permutation = p;
    return true;
}

// Null means an iterator could not be created; an empty page is an empty range instead.
rvldb_iterator *qvm_page_iterator(rvldb_qvm *qvm, bool groups) {
    rvldb_iterator *base;
    if (qvm->sort.top > 0) {
        if (qvm->results.permutation == nullptr)
            return rvldb_iterator_range_create(0, 0, 1);
        base = rvldb_iterator_permutation_create(qvm->results.permutation);
    } else if (groups) {
        base = rvldb_iterator_range_create(0, qvm->results.partition.groups.n_entries, 1);
    } else if (qvm->results.filter.rows != nullptr) {
        rvldb_sb_sort(qvm->results.filter.rows);
        base = rvldb_iterator_sb_create(qvm->results.filter.rows);
    } else {
        return rvldb_iterator_range_create(0, 0, 1);
    }
    if (base == nullptr)
        return nullptr;
    if (qvm->pagination.offset > 0) {
        if (qvm->sort.top > 0 || groups) {
            base->iface->drop(base, qvm->pagination.offset);
        } else {
            // The row-set iterator is stepped one row at a time, and the loop ends early when the
            // offset passes the last row.
            uint64_t skip;
            for (uint64_t i = 0; i < qvm->pagination.offset && base->iface->next(base, &skip); i++) {
            }
        }
    }
    if (qvm->pagination.limit == 0)
        return base;
    return rvldb_iterator_take_create(base, qvm->pagination.limit);
}
