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
	size_t
	operator()(const rvldb_value &v) const
	{
		return qvm_value_hash(&v);
	}
};
struct value_eq {
	bool
	operator()(const rvldb_value &a, const rvldb_value &b) const
	{
		return qvm_value_equal(&a, &b);
	}
};

qvm_group *
group_new(rvldb_qvm *qvm, const rvldb_value *key, rvldb_error *error)
{
	auto &groups = qvm->results.partition.groups;
	if (groups.n_entries == groups.capacity) {
		uint32_t cap = groups.capacity == 0 ? 256 : groups.capacity * 2;
		auto **n = static_cast<qvm_group **>(
		    realloc(groups.values, sizeof(qvm_group *) * cap));
		if (n == nullptr) {
			rvldb_error_set(error, "failed pushing group", 0);
			return nullptr;
		}
		groups.values = n;
		groups.capacity = cap;
	}
	auto *g = static_cast<qvm_group *>(calloc(1, sizeof(qvm_group)));
	if (g == nullptr) {
		rvldb_error_set(error, "failed claiming group", 0);
		return nullptr;
	}
	if (!rvldb_lut_init(
	        &g->lut, qvm->aggregate.top > 0 ? qvm->aggregate.top : 8)) {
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

// Calls fn(row) for every row of the set in ascending order.
template <class Fn>
void
each_row(const rvldb_sb *sb, Fn &&fn)
{
	for (size_t b = 0; b < sb->length; b++) {
		const _rvldb_sb_block *blk = sb->blocks[b];
		for (uint32_t w = 0; w < 32; w++) {
			uint32_t bits = blk->bitmap.map[w];
			while (bits != 0) {
				fn(blk->start + w * 32 +
				    static_cast<uint32_t>(__builtin_ctz(bits)));
				bits &= bits - 1;
			}
		}
	}
}

// Rows reach their groups in two passes: the first notes each matched row's
// group (in row-set order, in the narrowest index the groups fit) and counts
// the groups' rows, the second places the rows in one block cut into each
// group's final size. Growing every group's array as rows arrive copied
// them over and over; fresh memory costs a fault per page, so the scratch
// and the rows are each one block.
template <class T>
struct group_plan {
	T *of_row = nullptr;
	size_t of_row_mapped = 0;
	uint64_t n_rows = 0, capacity = 0;
	std::vector<uint64_t> count;

	group_plan() = default;
	group_plan(const group_plan &) = delete;
	group_plan &operator=(const group_plan &) = delete;
	~group_plan() { qvm_block_free(of_row, of_row_mapped); }

	bool
	reserve(uint64_t rows, rvldb_error *error)
	{
		if (rows > SIZE_MAX / sizeof(T))
			return rvldb_error_set(
			    error, "failed init partition", 0);
		of_row = static_cast<T *>(
		    qvm_block_alloc(rows * sizeof(T), &of_row_mapped));
		capacity = rows;
		return of_row != nullptr ||
		    rvldb_error_set(error, "failed init partition", 0);
	}

	// Room to count `n` groups' rows.
	bool
	groups(size_t n, rvldb_error *error)
	{
		try {
			if (count.size() < n)
				count.resize(n, 0);
		} catch (...) {
			return rvldb_error_set(
			    error, "failed init partition", 0);
		}
		return true;
	}

	// Notes the next row's group (`gi` below the groups counted).
	bool
	note(uint32_t gi, rvldb_error *error)
	{
		if (n_rows == capacity)
			return rvldb_error_set(error, "failed pushing row", 0);
		count[gi]++;
		of_row[n_rows++] = static_cast<T>(gi);
		return true;
	}

	bool
	fill(rvldb_qvm *qvm, rvldb_error *error)
	{
		auto &groups = qvm->results.partition.groups;
		auto &part = qvm->results.partition;
		uint64_t *block = static_cast<uint64_t *>(qvm_block_alloc(
		    sizeof(uint64_t) * n_rows, &part.rows_mapped));
		if (block == nullptr)
			return rvldb_error_set(error, "failed pushing row", 0);
		part.rows = block;
		uint64_t at = 0;
		for (uint32_t gi = 0; gi < groups.n_entries; gi++) {
			auto &r = groups.values[gi]->rows;
			uint64_t n = gi < count.size() ? count[gi] : 0;
			if (n > UINT32_MAX)
				return rvldb_error_set(
				    error, "failed pushing row", 0);
			r.values = block + at;
			r.capacity = static_cast<uint32_t>(n);
			r.n_entries = 0;
			at += n;
		}
		uint64_t i = 0;
		each_row(qvm->results.filter.rows, [&](uint64_t row) {
			if (i < n_rows) {
				auto &r = groups.values[of_row[i++]]->rows;
				r.values[r.n_entries++] = row;
			}
		});
		return true;
	}
};

template <class T>
bool
group_dictionary_as(
    rvldb_qvm *qvm, string_column *sc, uint64_t n_ids, rvldb_error *error)
{
	rvldb_sb *sb = qvm->results.filter.rows;
	group_plan<T> plan;
	if (!plan.reserve(rvldb_sb_popcount(sb), error) ||
	    !plan.groups(n_ids + 1, error))
		return false;
	std::vector<uint32_t> index;
	try {
		index.assign(n_ids + 1,
		    UINT32_MAX); // the last slot: rows without a value
	} catch (...) {
		return rvldb_error_set(error, "failed init partition", 0);
	}
	qvm_budget_meter meter;
	for (size_t b = 0; b < sb->length; b++) {
		_rvldb_sb_block *blk = sb->blocks[b];
		// A block is one page of the identifier slab: one lookup for its rows.
		auto *cells = static_cast<const uint32_t *>(rvldb_slab_lookup(
		    sc->sparse, blk->start, nullptr, nullptr));
		for (uint32_t w = 0; w < 32; w++) {
			uint32_t bits = blk->bitmap.map[w];
			while (bits != 0) {
				uint32_t bit = w * 32 +
				    static_cast<uint32_t>(__builtin_ctz(bits));
				bits &= bits - 1;
				if (meter.spent(qvm, 1, error))
					return false;
				uint32_t id = cells != nullptr
				    ? __atomic_load_n(
				          &cells[bit], __ATOMIC_RELAXED)
				    : 0;
				// An identifier seen before has its group; the text is looked
				// up once per identifier (one without a text groups as null).
				size_t at = id < n_ids ? id : n_ids;
				uint32_t gi = index[at];
				if (gi == UINT32_MAX) {
					string_value *v = id < n_ids
					    ? dict_by_id(sc, id)
					    : nullptr;
					size_t slot = v != nullptr ? id : n_ids;
					gi = index[slot];
					if (gi == UINT32_MAX) {
						rvldb_value key = dict_key(v);
						if (group_new(qvm, &key,
						        error) == nullptr)
							return false;
						gi = index[slot] =
						    qvm->results.partition
						        .groups.n_entries -
						    1;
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

// At most one group per identifier and one for rows without a text: the
// narrowest index they fit.
bool
group_dictionary(rvldb_qvm *qvm, string_column *sc, rvldb_error *error)
{
	uint64_t n_ids = sc->lut.index.load(std::memory_order_acquire) + 1;
	if (n_ids + 1 <= uint64_t{UINT8_MAX} + 1)
		return group_dictionary_as<uint8_t>(qvm, sc, n_ids, error);
	if (n_ids + 1 <= uint64_t{UINT16_MAX} + 1)
		return group_dictionary_as<uint16_t>(qvm, sc, n_ids, error);
	return group_dictionary_as<uint32_t>(qvm, sc, n_ids, error);
}

bool
group_generic(rvldb_qvm *qvm, rvldb_column *column, rvldb_error *error)
{
	std::unordered_map<rvldb_value, uint32_t, value_hash, value_eq> index;
	rvldb_slab_cache cache = {};
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, qvm->results.filter.rows);
	uint64_t row;
	rvldb_value v = {};
	group_plan<uint32_t> plan;
	if (!plan.reserve(rvldb_sb_popcount(qvm->results.filter.rows), error))
		return false;
	qvm_budget_meter meter;
	while (rvldb_sb_iterator_next(&it, &row)) {
		rvldb_value_release(&v);
		if (meter.spent(qvm, 1, error))
			return false;
		if (!rvldb_column_value_get(
		        &v, &cache, column, {row}, 0, nullptr))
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
			if (!plan.groups(gi + 1, error)) {
				rvldb_value_release(&v);
				return false;
			}
			try {
				index.emplace(g->key, gi);
			} catch (...) {
				rvldb_value_release(&v);
				return rvldb_error_set(
				    error, "failed resolving group", 0);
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

} // namespace

bool
qvm_execute_group_by(rvldb_qvm *qvm, rvldb_error *error)
{
	rvldb_sb *sb = qvm->results.filter.rows;
	if (qvm->group_by.top == 0 && qvm->aggregate.top == 0)
		return true;
	rvldb_column *column = nullptr;
	if (qvm->group_by.top > 0 &&
	    strcmp(qvm->group_by.terms[0].literal, "*") != 0)
		column =
		    rvldb_column_get(qvm->db, qvm->group_by.terms[0].literal);
	rvldb_sb_sort(sb);
	if (column == nullptr) {
		if (rvldb_sb_popcount(sb) == 0)
			return true;
		rvldb_value null_key = {};
		null_key.type.type = RVLDB_TYPE_NULL;
		if (group_new(qvm, &null_key, error) == nullptr)
			return false;
		group_plan<uint8_t> plan;
		uint64_t n = rvldb_sb_popcount(sb);
		if (!plan.reserve(n, error) || !plan.groups(1, error))
			return false;
		for (uint64_t i = 0; i < n; i++)
			if (!plan.note(0, error))
				return false;
		return plan.fill(qvm, error);
	}
	qvm->results.partition.label = qvm->group_by.terms[0].literal;
	if (column->type == RVLDB_COLUMN_T_DICTIONARY && !column->virtual_ &&
	    column->filters.row == nullptr) {
		auto *sc = static_cast<string_column *>(column->md);
		if (!dict_grouping(sc))
			return group_dictionary(qvm, sc, error);
	}
	return group_generic(qvm, column, error);
}
