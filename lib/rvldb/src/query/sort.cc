// The sort stage: matched rows by column values, or groups by their keys,
// row counts and fold values; with a page only the page is ordered.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <algorithm>
#include <deque>
#include <string>

#include "../slab/dictionary.h"
#include "../slab/fw_common.h"
#include "qvm_internal.h"

namespace {

// Thrown by a comparison once the machine's time budget is spent: it leaves
// the sort at once (the sorts allocate nothing, so nothing leaks), and
// order() turns it back into the budget's error.
struct budget_spent {};

// Counts comparisons and throws budget_spent once the budget is spent.
struct sort_budget {
	rvldb_qvm *qvm;
	rvldb_error *error;
	qvm_budget_meter meter;

	void
	check()
	{
		if (meter.spent(qvm, 1, error))
			throw budget_spent{};
	}
};

struct row_sort {
	rvldb_qvm *qvm;
	sort_budget *budget;
	std::vector<rvldb_column *> columns;
	std::vector<rvldb_slab_cache> caches;
	std::vector<rvldb_value>
	    first_values; // cached values of the first term, by key slot
};

void
read_value(row_sort *s, size_t term, uint64_t row, rvldb_value *out)
{
	rvldb_value_release(out);
	if (!rvldb_column_value_get(
	        out, &s->caches[term], s->columns[term], {row}, 0, nullptr))
		out->type.type = RVLDB_TYPE_NULL;
}

int
compare_rows(const rvldb_permutation_key *a, const rvldb_permutation_key *b,
    void *closure)
{
	auto *s = static_cast<row_sort *>(closure);
	s->budget->check();
	for (size_t t = 0; t < s->columns.size(); t++) {
		int c;
		if (t == 0) {
			c = qvm_value_compare(
			    &s->first_values[a->cached_value.u64],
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
	return a->index < b->index ? -1 : a->index > b->index;
}

struct group_sort {
	rvldb_qvm *qvm;
	sort_budget *budget;
};

void
group_value(rvldb_qvm *qvm, uint32_t term, uint64_t gi, rvldb_value *out)
{
	qvm_group *g = qvm_group_at(qvm, gi);
	const rvldb_qvm_sort_agg &agg = qvm->sort.aggregate[term];
	*out = {};
	out->type.type = RVLDB_TYPE_NULL;
	switch (agg.key) {
	case RVLDB_SORT_AGG_KEY_GROUP:
		*out = g->key;
		out->flags.is_owned = false;
		break;
	case RVLDB_SORT_AGG_KEY_COUNT:
		out->type.type = RVLDB_TYPE_U64;
		out->value.u64 = g->rows.n_entries;
		break;
	case RVLDB_SORT_AGG_KEY_VAL: {
		void *slot = qvm_group_slot(g, agg.agg_idx);
		if (!qvm_aggregate_sort_value(out,
		        qvm->aggregate.op[agg.agg_idx], &agg.expr, slot,
		        nullptr))
			out->type.type = RVLDB_TYPE_NULL;
		break;
	}
	}
}

int
compare_groups(const rvldb_permutation_key *a, const rvldb_permutation_key *b,
    void *closure)
{
	auto *s = static_cast<group_sort *>(closure);
	rvldb_qvm *qvm = s->qvm;
	s->budget->check();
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
	bool present;
	uint64_t value;
	uint64_t row;
};

// Nulls are lowest; equal values keep ascending row order either way.
struct numeric_less {
	bool descending;
	bool
	operator()(const numeric_key &a, const numeric_key &b) const
	{
		if (a.present != b.present || a.value != b.value) {
			bool lt = a.present != b.present ? !a.present
			                                 : a.value < b.value;
			return descending ? !lt : lt;
		}
		return a.row < b.row;
	}
};

// The first `want` rows in sort order without sorting the rest: a bounded
// heap of the best rows so far. Rows are visited from the end of the set for
// a descending sort, so that for data arriving in order most rows are
// refused by one comparison with the heap's worst.
struct top_heap {
	rvldb_slab *slab;
	uint32_t width;
	uint64_t want;
	numeric_less less;
	std::vector<numeric_key> heap;
	rvldb_slab_cache cache = {};
	// The page of the last row visited: one lookup per page, not per row.
	uint64_t page_low = 1, page_end = 0;
	const uint8_t *payload = nullptr;

	void
	visit(uint64_t row)
	{
		if (row < page_low || row >= page_end) {
			page_low = row - row % slab->pc;
			page_end = page_low + slab->pc;
			payload = static_cast<const uint8_t *>(
			    rvldb_slab_lookup(slab, page_low, &cache, nullptr));
		}
		const uint8_t *p = payload != nullptr
		    ? payload + (row - page_low) * width
		    : nullptr;
		uint64_t v =
		    p != nullptr ? rvldb_cell_load_width(p, width) : 0;
		numeric_key key = {p != nullptr, v, row};
		if (heap.size() < want) {
			heap.push_back(key);
			std::push_heap(heap.begin(), heap.end(), less);
		} else if (less(key, heap.front())) {
			std::pop_heap(heap.begin(), heap.end(), less);
			heap.back() = key;
			std::push_heap(heap.begin(), heap.end(), less);
		}
	}

	bool
	visit_set(rvldb_qvm *qvm, const rvldb_sb *sb, rvldb_error *error)
	{
		qvm_budget_meter meter;
		bool descending = less.descending;
		for (size_t k = 0; k < sb->length; k++) {
			_rvldb_sb_block *b =
			    sb->blocks[descending ? sb->length - 1 - k : k];
			for (uint32_t i = 0; i < 32; i++) {
				uint32_t w = descending ? 31 - i : i;
				uint32_t bits = b->bitmap.map[w];
				while (bits != 0) {
					uint32_t bit = descending
					    ? 31 -
					        static_cast<uint32_t>(
					            __builtin_clz(bits))
					    : static_cast<uint32_t>(
					          __builtin_ctz(bits));
					bits &= ~(1u << bit);
					if (meter.spent(qvm, 1, error))
						return false;
					visit(b->start + w * 32 + bit);
				}
			}
		}
		return true;
	}

	// The rows in sort order as the machine's permutation.
	bool
	finish(rvldb_qvm *qvm, rvldb_error *error)
	{
		std::sort_heap(heap.begin(), heap.end(), less);
		rvldb_permutation *perm =
		    rvldb_permutation_create(heap.size(), error);
		if (perm == nullptr)
			return false;
		for (uint64_t i = 0; i < heap.size(); i++)
			perm->keys[i].index = heap[i].row;
		qvm->results.permutation = perm;
		return true;
	}
};

bool
top_heap_init(top_heap *h, rvldb_slab *slab, bool descending, uint64_t want,
    rvldb_error *error)
{
	h->slab = slab;
	h->width = slab->value_bits / 8;
	h->want = want;
	h->less = {descending};
	try {
		h->heap.reserve(want);
	} catch (...) {
		return rvldb_error_set(
		    error, "permutation allocation failed", 0);
	}
	return true;
}

bool
numeric_sort_column(const rvldb_column *c)
{
	return !c->virtual_ && c->filters.row == nullptr &&
	    (c->type == RVLDB_COLUMN_T_U64 || c->type == RVLDB_COLUMN_T_U32 ||
	        c->type == RVLDB_COLUMN_T_U16 || c->type == RVLDB_COLUMN_T_U8);
}

bool
sort_rows_numeric(rvldb_qvm *qvm, rvldb_column *column, rvldb_error *error)
{
	rvldb_sb *sb = qvm->results.filter.rows;
	rvldb_slab *slab = fw_slab(column->md);
	uint32_t width = slab->value_bits / 8;
	bool descending =
	    qvm->sort.terms[0].order == RVLDB_QUERY_SORT_DESCENDING;
	numeric_less less = {descending};
	uint64_t total = rvldb_sb_popcount(sb);
	uint64_t want = qvm->pagination.offset + qvm->pagination.limit;
	if (qvm->pagination.limit != 0 && want < total / 8) {
		top_heap h;
		if (!top_heap_init(&h, slab, descending, want, error))
			return false;
		return h.visit_set(qvm, sb, error) && h.finish(qvm, error);
	}
	std::vector<numeric_key> keys;
	try {
		keys.reserve(total);
	} catch (...) {
		return rvldb_error_set(
		    error, "permutation allocation failed", 0);
	}
	rvldb_slab_cache cache = {};
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, sb);
	uint64_t row;
	qvm_budget_meter meter;
	while (rvldb_sb_iterator_next(&it, &row)) {
		if (meter.spent(qvm, 1, error))
			return false;
		const void *p = rvldb_slab_lookup(slab, row, &cache, nullptr);
		uint64_t v =
		    p != nullptr ? rvldb_cell_load_width(p, width) : 0;
		keys.push_back({p != nullptr, v, row});
	}
	uint64_t n = keys.size(), offset = qvm->pagination.offset,
	         limit = qvm->pagination.limit;
	if (offset < n) {
		auto first = keys.begin() + static_cast<ptrdiff_t>(offset);
		if (offset > 0)
			std::nth_element(keys.begin(), first, keys.end(), less);
		auto last = limit != 0 && limit < n - offset
		    ? first + static_cast<ptrdiff_t>(limit)
		    : keys.end();
		if (last != keys.end())
			std::nth_element(first, last, keys.end(), less);
		std::sort(first, last, less);
	}
	rvldb_permutation *perm = rvldb_permutation_create(n, error);
	if (perm == nullptr)
		return false;
	for (uint64_t i = 0; i < n; i++)
		perm->keys[i].index = keys[i].row;
	qvm->results.permutation = perm;
	return true;
}

bool
order(rvldb_qvm *qvm, rvldb_permutation *p, rvldb_permutation_cmp_t *cmp,
    void *closure, rvldb_error *error)
{
	try {
		if (qvm->pagination.limit != 0 || qvm->pagination.offset != 0)
			return rvldb_permutation_partial_sort(p,
			    qvm->pagination.offset, qvm->pagination.limit, cmp,
			    closure, error);
		return rvldb_permutation_sort(p, cmp, closure, error);
	} catch (const budget_spent &) {
		return false; // the error says why
	}
}

} // namespace

bool
qvm_execute_sort(rvldb_qvm *qvm, rvldb_error *error)
{
	if (qvm->sort.top == 0 || qvm_window_ordered(qvm))
		return true; // a windowed run has ordered its page already
	rvldb_permutation_destroy(qvm->results.permutation);
	qvm->results.permutation = nullptr;
	if (qvm->aggregate.top == 0) {
		rvldb_sb *sb = qvm->results.filter.rows;
		if (rvldb_sb_popcount(sb) == 0)
			return true;
		sort_budget budget = {qvm, error, {}};
		row_sort s;
		s.qvm = qvm;
		s.budget = &budget;
		for (uint32_t t = 0; t < qvm->sort.top; t++) {
			rvldb_column *c = rvldb_column_get(
			    qvm->db, qvm->sort.terms[t].literal);
			if (c == nullptr)
				return rvldb_error_set(error,
				    "invalid column name for sorting", 0);
			s.columns.push_back(c);
		}
		rvldb_column *c0 = s.columns[0];
		if (qvm->sort.top == 1 && numeric_sort_column(c0)) {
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
		bool ok = true;
		for (uint64_t i = 0; i < p->n_keys; i++) {
			if (budget.meter.spent(qvm, 1, error)) {
				ok = false;
				break;
			}
			read_value(&s, 0, p->keys[i].index, &s.first_values[i]);
			p->keys[i].cached_value.u64 = i;
			p->keys[i].is_cached = 1;
			p->keys[i].is_null =
			    s.first_values[i].type.type == RVLDB_TYPE_NULL;
		}
		ok = ok && order(qvm, p, compare_rows, &s, error);
		for (auto &v : s.first_values)
			rvldb_value_release(&v);
		if (!ok) {
			rvldb_permutation_destroy(p);
			return false;
		}
		qvm->results.permutation = p;
		return true;
	}
	uint32_t n = qvm->results.partition.groups.n_entries;
	if (n == 0)
		return true;
	rvldb_permutation *p = rvldb_permutation_create(n, error);
	if (p == nullptr)
		return false;
	for (uint32_t i = 0; i < n; i++)
		p->keys[i].index = i;
	sort_budget budget = {qvm, error, {}};
	group_sort s = {qvm, &budget};
	if (!order(qvm, p, compare_groups, &s, error)) {
		rvldb_permutation_destroy(p);
		return false;
	}
	qvm->results.permutation = p;
	return true;
}

rvldb_iterator *
qvm_page_iterator(rvldb_qvm *qvm, bool groups)
{
	rvldb_iterator *base;
	if (qvm->sort.top > 0) {
		if (qvm->results.permutation == nullptr)
			return rvldb_iterator_range_create(0, 0, 1);
		base =
		    rvldb_iterator_permutation_create(qvm->results.permutation);
	} else if (groups) {
		base = rvldb_iterator_range_create(
		    0, qvm->results.partition.groups.n_entries, 1);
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
			uint64_t skip;
			for (uint64_t i = 0; i < qvm->pagination.offset &&
			     base->iface->next(base, &skip);
			     i++) {
			}
		}
	}
	if (qvm->pagination.limit == 0)
		return base;
	return rvldb_iterator_take_create(base, qvm->pagination.limit);
}

// Windows of the newest rows ---------------------------------------------

// What a windowed run keeps: owned copies of the filter operands (a caller's
// texts need not outlive the execution), and the rows not filtered yet.
struct qvm_window {
	std::deque<std::string> texts;
	std::deque<std::vector<const char *>> lists;
	std::vector<uint64_t>
	    pending;          // row ranges still to filter (pairs first, end)
	bool ordered = false; // the permutation holds the page
};

namespace {

// The slab a filter over the column walks, or null for a column a window
// cannot be applied to (joined, virtual or of another kind).
rvldb_slab *
filter_slab(const rvldb_column *c)
{
	if (c->virtual_ || c->filters.filter_pre != nullptr ||
	    c->filters.filter_post != nullptr)
		return nullptr;
	switch (c->type) {
	case RVLDB_COLUMN_T_DICTIONARY:
		return static_cast<string_column *>(c->md)->sparse;
	case RVLDB_COLUMN_T_U64:
	case RVLDB_COLUMN_T_U32:
	case RVLDB_COLUMN_T_U16:
	case RVLDB_COLUMN_T_U8:
	case RVLDB_COLUMN_T_BITMAP:
	case RVLDB_COLUMN_T_U128:
	case RVLDB_COLUMN_T_UUID:
		return fw_slab(c->md);
	default:
		return nullptr;
	}
}

// One past the highest row a page of the slab covers.
uint64_t
slab_extent(rvldb_slab *slab)
{
	uint64_t end = 0;
	for (rvldb_slab_chunk *c = slab->active.load(std::memory_order_acquire);
	     c != nullptr; c = c->next.load(std::memory_order_acquire)) {
		for (uint32_t cpo = RVLDB_SLAB_CHUNK_PAGES; cpo-- > 0;) {
			if (__atomic_load_n(&c->index[cpo], __ATOMIC_ACQUIRE) <
			    RVLDB_SLAB_INDEX_BUSY) {
				uint64_t e =
				    (c->id * RVLDB_SLAB_CHUNK_PAGES + cpo + 1) *
				    slab->pc;
				end = e > end ? e : end;
				break;
			}
		}
	}
	return end;
}

// A window pays when the program only narrows rows by their own values
// (filters of plain columns) and the page is small and sorted by one
// number, newest first, with no later stage reading the matched rows.
bool
window_applies(rvldb_qvm *qvm, std::vector<rvldb_slab *> *slabs)
{
	if (qvm->sort.top != 1 || qvm->aggregate.top != 0 ||
	    qvm->group_by.top != 0 ||
	    qvm->sort.terms[0].order != RVLDB_QUERY_SORT_DESCENDING ||
	    qvm->pagination.limit == 0 ||
	    qvm->pagination.offset > (uint64_t{1} << 20) ||
	    qvm->instruction.top == 0 || qvm->set.actions.n_columns != 0 ||
	    qvm->set.cb != nullptr || qvm->seq.value != 0 ||
	    qvm->merge.n_fingerprints != 0)
		return false;
	rvldb_column *c0 =
	    rvldb_column_get(qvm->db, qvm->sort.terms[0].literal);
	if (c0 == nullptr || !numeric_sort_column(c0))
		return false;
	for (uint32_t i = 0; i < qvm->instruction.top; i++) {
		switch (qvm->instruction.op[i]) {
		case RVLDB_QUERY_O_EQ:
		case RVLDB_QUERY_O_NE:
		case RVLDB_QUERY_O_GT:
		case RVLDB_QUERY_O_LT:
		case RVLDB_QUERY_O_GTE:
		case RVLDB_QUERY_O_LTE:
		case RVLDB_QUERY_O_RE:
			break;
		default:
			return false;
		}
	}
	for (uint64_t i = 0; i < qvm->data.length; i++) {
		const rvldb_query &a = qvm->data.value[i];
		if (a.type != RVLDB_QUERY_T_COLUMN)
			continue;
		if (a.atom.column.label == nullptr)
			return false;
		rvldb_column *c =
		    rvldb_column_get(qvm->db, a.atom.column.label);
		rvldb_slab *slab = c != nullptr ? filter_slab(c) : nullptr;
		if (slab == nullptr)
			return false;
		slabs->push_back(slab);
	}
	slabs->push_back(fw_slab(c0->md));
	return true;
}

// Points the operands at copies the machine owns.
bool
own_operands(rvldb_qvm *qvm, qvm_window *w)
{
	try {
		for (uint64_t i = 0; i < qvm->data.length; i++) {
			rvldb_query &a = qvm->data.value[i];
			if (a.type == RVLDB_QUERY_T_COLUMN) {
				a.atom.column.label =
				    w->texts.emplace_back(a.atom.column.label)
				        .c_str();
			} else if (a.type == RVLDB_QUERY_T_LITERAL) {
				std::vector<const char *> &list =
				    w->lists.emplace_back();
				for (uint64_t k = 0; k < a.atom.literal.n_value;
				     k++) {
					const char *t = a.atom.literal.value[k];
					list.push_back(t != nullptr
					        ? w->texts.emplace_back(t)
					              .c_str()
					        : nullptr);
				}
				a.atom.literal.value = list.data();
			}
		}
	} catch (...) {
		return false;
	}
	return true;
}

// Runs the program over the row ranges (pairs first, end) and adds what it
// matches to `rows`.
bool
filter_window(rvldb_qvm *qvm, rvldb_sb *rows,
    const std::vector<uint64_t> &ranges, top_heap *heap, rvldb_error *error)
{
	if (ranges.empty())
		return true;
	rvldb_sb *sb = rvldb_sb_create();
	if (sb == nullptr)
		return rvldb_error_set(error, "bitmap allocation failure", 0);
	rvldb_sb_window(sb, ranges.data(), ranges.size() / 2);
	bool ok = qvm_run_filters(qvm, sb, error);
	if (ok && heap != nullptr)
		ok = heap->visit_set(qvm, sb, error);
	if (ok && !rvldb_sb_absorb(rows, sb))
		ok = rvldb_error_set(error, "bitmap allocation failure", 0);
	rvldb_sb_destroy(sb);
	return ok;
}

// Ascending block indexes as row ranges (pairs first, end).
void
block_ranges(const std::vector<uint64_t> &blocks, std::vector<uint64_t> *ranges)
{
	ranges->clear();
	for (size_t i = 0; i < blocks.size();) {
		size_t j = i + 1;
		while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1)
			j++;
		ranges->push_back(blocks[i] * RVLDB_SB_BLOCK_ROWS);
		ranges->push_back(
		    blocks[j - 1] * RVLDB_SB_BLOCK_ROWS + RVLDB_SB_BLOCK_ROWS);
		i = j;
	}
}

// The first block from `from` on whose bit in `bits` is `set`, or `limit`.
uint64_t
next_block(
    const std::vector<uint64_t> &bits, uint64_t from, bool set, uint64_t limit)
{
	while (from < limit) {
		uint64_t word = bits[from / 64];
		word = (set ? word : ~word) & (~uint64_t{0} << (from % 64));
		if (word != 0)
			return std::min<uint64_t>(limit,
			    from / 64 * 64 +
			        static_cast<uint64_t>(__builtin_ctzll(word)));
		from = from / 64 * 64 + 64;
	}
	return limit;
}

// The blocks of [0, n_blocks) whose bit in `taken` is clear, as row ranges
// (pairs first, end).
void
untaken_ranges(const std::vector<uint64_t> &taken, uint64_t n_blocks,
    std::vector<uint64_t> *ranges)
{
	ranges->clear();
	for (uint64_t b = next_block(taken, 0, false, n_blocks); b < n_blocks;
	     b = next_block(taken, b, false, n_blocks)) {
		uint64_t e = next_block(taken, b, true, n_blocks);
		ranges->push_back(b * RVLDB_SB_BLOCK_ROWS);
		ranges->push_back(e * RVLDB_SB_BLOCK_ROWS);
		b = e;
	}
}

} // namespace

bool
qvm_window_top_rows(rvldb_qvm *qvm, bool *done, rvldb_error *error)
{
	*done = false;
	std::vector<rvldb_slab *> slabs;
	if (!window_applies(qvm, &slabs))
		return true;
	rvldb_slab *slab = slabs.back();
	uint64_t end = 0;
	for (rvldb_slab *s : slabs) {
		uint64_t e = slab_extent(s);
		end = e > end ? e : end;
	}
	const uint64_t n_blocks =
	    (end + RVLDB_SB_BLOCK_ROWS - 1) / RVLDB_SB_BLOCK_ROWS;
	// The pages of the sort column by the largest value they may hold, most
	// first, and lower rows first among equals (they win ties): windows take
	// the rows of the pages that may hold the best rows first. The pages
	// join that heap a chunk at a time: the chunks wait in a heap of their
	// own by their top, and a chunk's pages are read only once its top is
	// as large as the best page's maximum, so a page found among the newest
	// chunks reads no other. A corrupt page's bounds are not trusted: it
	// comes first, and so do the chunks of a slab that has one.
	struct page_max {
		uint64_t low, max;
	};
	struct chunk_top {
		uint64_t top;
		rvldb_slab_chunk *chunk;
	};
	std::vector<page_max> pages;
	std::vector<chunk_top> chunks;
	// A bit per block of rows: filtered already.
	std::vector<uint64_t> taken;
	std::vector<uint64_t> blocks, ranges;
	auto *w = new (std::nothrow) qvm_window;
	if (w == nullptr)
		return rvldb_error_set(error, "allocation failure", 12);
	bool corrupt =
	    slab->flags.load(std::memory_order_acquire) & RVLDB_SLAB_CORRUPT;
	try {
		for (rvldb_slab_chunk *c =
		         slab->active.load(std::memory_order_acquire);
		     c != nullptr; c = c->next.load(std::memory_order_acquire))
			chunks.push_back(
			    {corrupt ? ~uint64_t{0}
			             : __atomic_load_n(
			                   &c->bound_top, __ATOMIC_ACQUIRE),
			        c});
		taken.assign((n_blocks + 63) / 64, 0);
	} catch (...) {
		delete w;
		return rvldb_error_set(error, "allocation failure", 12);
	}
	auto chunk_after = [](const chunk_top &a, const chunk_top &b) {
		return a.top != b.top ? a.top < b.top
		                      : a.chunk->id > b.chunk->id;
	};
	std::make_heap(chunks.begin(), chunks.end(), chunk_after);
	auto after = [](const page_max &a, const page_max &b) {
		return a.max != b.max ? a.max < b.max : a.low > b.low;
	};
	// The placed pages of a chunk from its index and bounds: a page's
	// header is a memory page of its own, and reading tens of thousands of
	// them cost more than the windows. Page flags are read only when the
	// slab has corrupt pages. Last page first: values that grow with the
	// rows then join the heap below their parents.
	auto add_pages = [&](rvldb_slab_chunk *c) {
		for (uint32_t cpo = RVLDB_SLAB_CHUNK_PAGES; cpo-- > 0;) {
			uint16_t pi =
			    __atomic_load_n(&c->index[cpo], __ATOMIC_ACQUIRE);
			if (pi >= RVLDB_SLAB_INDEX_BUSY)
				continue;
			auto *page = reinterpret_cast<rvldb_page_header *>(
			    c->base + size_t{pi} * RVLDB_SLAB_PAGE_SIZE);
			uint32_t flags = corrupt
			    ? __atomic_load_n(&page->flags, __ATOMIC_ACQUIRE)
			    : 0;
			uint64_t lo, hi = ~uint64_t{0};
			if (!(flags & RVLDB_PAGE_CORRUPT))
				rvldb_slab_bounds(slab, c, pi, &lo, &hi);
			pages.push_back(
			    {(c->id * RVLDB_SLAB_CHUNK_PAGES + cpo) * slab->pc,
			        hi});
			std::push_heap(pages.begin(), pages.end(), after);
		}
	};
	// The page that may hold the best rows left, after the chunks whose top
	// reaches it gave their pages; null when no page is left.
	auto best = [&]() -> const page_max * {
		while (!chunks.empty() &&
		    (pages.empty() ||
		        chunks.front().top >= pages.front().max)) {
			std::pop_heap(
			    chunks.begin(), chunks.end(), chunk_after);
			rvldb_slab_chunk *c = chunks.back().chunk;
			chunks.pop_back();
			add_pages(c);
		}
		return pages.empty() ? nullptr : &pages.front();
	};
	auto take_first = [&]() {
		std::pop_heap(pages.begin(), pages.end(), after);
		page_max p = pages.back();
		pages.pop_back();
		return p;
	};
	auto page_blocks = [&](const page_max &p, uint64_t *first,
	                       uint64_t *last) {
		*first = p.low / RVLDB_SB_BLOCK_ROWS;
		*last = (p.low + slab->pc - 1) / RVLDB_SB_BLOCK_ROWS;
	};
	auto is_taken = [&](uint64_t b) {
		return (taken[b / 64] >> (b % 64)) & 1;
	};
	auto covered = [&](const page_max &p) {
		uint64_t first, last;
		page_blocks(p, &first, &last);
		for (uint64_t b = first; b <= last && b < n_blocks; b++)
			if (!is_taken(b))
				return false;
		return true;
	};
	qvm->results.window = w;
	if (!own_operands(qvm, w))
		return rvldb_error_set(error, "allocation failure", 12);
	qvm->results.filter.rows = rvldb_sb_create();
	if (qvm->results.filter.rows == nullptr)
		return rvldb_error_set(error, "bitmap allocation failure", 0);
	top_heap heap;
	uint64_t want = qvm->pagination.offset + qvm->pagination.limit;
	if (!top_heap_init(&heap, slab, true, want, error))
		return false;
	// Windows of blocks double from a guess of a few pages' worth of matches.
	uint64_t budget = std::max<uint64_t>(
	    16, (2 * want + RVLDB_SB_BLOCK_ROWS - 1) / RVLDB_SB_BLOCK_ROWS);
	try {
		bool whole = false; // every block filtered
		for (;;) {
			const page_max *top;
			while ((top = best()) != nullptr && covered(*top))
				take_first();
			// Every row left is on a page whose values cannot enter the full
			// page, or on no page of the sort column (those sort last).
			if (heap.heap.size() == want &&
			    heap.heap.front().present &&
			    (top == nullptr ||
			        top->max < heap.heap.front().value))
				break;
			if (top == nullptr) {
				// The page is not full: the rows without a sort value too.
				untaken_ranges(taken, n_blocks, &ranges);
				whole = true;
				if (!filter_window(qvm,
				        qvm->results.filter.rows, ranges, &heap,
				        error))
					return false;
				break;
			}
			blocks.clear();
			while (best() != nullptr && blocks.size() < budget) {
				uint64_t first, last;
				page_blocks(take_first(), &first, &last);
				for (uint64_t b = first;
				     b <= last && b < n_blocks; b++) {
					if (!is_taken(b)) {
						taken[b / 64] |= uint64_t{1}
						    << (b % 64);
						blocks.push_back(b);
					}
				}
			}
			if (blocks.empty())
				break;
			std::sort(blocks.begin(), blocks.end());
			block_ranges(blocks, &ranges);
			if (!filter_window(qvm, qvm->results.filter.rows,
			        ranges, &heap, error))
				return false;
			budget *= 2;
		}
		if (!whole)
			untaken_ranges(taken, n_blocks, &w->pending);
	} catch (...) {
		return rvldb_error_set(error, "allocation failure", 12);
	}
	if (!heap.finish(qvm, error))
		return false;
	w->ordered = true;
	*done = true;
	return true;
}

bool
qvm_window_finish(rvldb_qvm *qvm, rvldb_error *error)
{
	qvm_window *w = qvm->results.window;
	if (w == nullptr)
		return true;
	if (!w->pending.empty()) {
		if (!filter_window(qvm, qvm->results.filter.rows, w->pending,
		        nullptr, error))
			return false;
		w->pending.clear();
	}
	return true;
}

uint64_t
qvm_window_pending(const rvldb_qvm *qvm)
{
	return qvm->results.window != nullptr &&
	        !qvm->results.window->pending.empty()
	    ? qvm->results.window->pending.back()
	    : 0;
}

bool
qvm_window_ordered(const rvldb_qvm *qvm)
{
	return qvm->results.window != nullptr && qvm->results.window->ordered;
}

bool
qvm_window_rerun(rvldb_qvm *qvm, rvldb_error *error)
{
	if (!qvm_window_finish(qvm, error))
		return false;
	if (qvm->results.window != nullptr)
		qvm->results.window->ordered = false;
	return true;
}

void
qvm_window_destroy(rvldb_qvm *qvm)
{
	delete qvm->results.window;
	qvm->results.window = nullptr;
}
