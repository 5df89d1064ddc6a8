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

// A block of group records begins with the pointer to the next block,
// padded to the records' alignment.
constexpr size_t kGroupBlockHeader = (sizeof(void *) + alignof(qvm_group) - 1) /
    alignof(qvm_group) * alignof(qvm_group);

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
	// Records are cut from blocks of a few hundred to a few thousand, not
	// allocated one by one: a grouping of tens of thousands of groups
	// spent a fifth of its time in the allocator. A group's fold slots are
	// allocated when its first fold result is set.
	auto &part = qvm->results.partition;
	if (part.group_block_left == 0) {
		uint32_t n = groups.n_entries < 256 ? 256
		    : groups.n_entries < 16384      ? groups.n_entries
		                                    : 16384;
		void *block = malloc(kGroupBlockHeader + n * sizeof(qvm_group));
		if (block == nullptr) {
			rvldb_error_set(error, "failed claiming group", 0);
			return nullptr;
		}
		*static_cast<void **>(block) = part.group_blocks;
		part.group_blocks = block;
		part.group_block_left = n;
		memset(static_cast<char *>(block) + kGroupBlockHeader, 0,
		    n * sizeof(qvm_group));
	}
	// The block's records are handed out from its end.
	auto *g =
	    reinterpret_cast<qvm_group *>(
	        static_cast<char *>(part.group_blocks) + kGroupBlockHeader) +
	    --part.group_block_left;
	if (!qvm_value_copy(&g->key, key)) {
		rvldb_error_set(error, "failed allocating group's key", 0);
		part.group_block_left++;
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
// group (in row-set order, in the narrowest index the groups fit), then the
// groups' rows are counted and the second places the rows in one block cut
// into each group's final size. The notes stay with the partition for the
// folds over every group. Growing every group's array as rows arrive copied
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

	// Room for `n` more rows.
	bool
	room(uint64_t n, rvldb_error *error)
	{
		return capacity - n_rows >= n ||
		    rvldb_error_set(error, "failed pushing row", 0);
	}

	// Notes the next row's group (`gi` below the groups counted), within
	// the room asked for.
	void
	note(uint32_t gi)
	{
		of_row[n_rows++] = static_cast<T>(gi);
	}

	// Notes the next row's group, asking for room first.
	bool
	push(uint32_t gi, rvldb_error *error)
	{
		if (!room(1, error))
			return false;
		note(gi);
		return true;
	}

	// Counts the groups' rows. Consecutive rows are often of one group (few
	// groups, skewed), and one counter incremented row after row waits on
	// its own last store: four counters a group, taken in turn, do not.
	void
	count_rows()
	{
		size_t n = count.size();
		if (sizeof(T) > 2 || n == 0) {
			for (uint64_t i = 0; i < n_rows; i++)
				count[of_row[i]]++;
			return;
		}
		std::vector<uint64_t> lanes(4 * n, 0);
		uint64_t *c0 = lanes.data(), *c1 = c0 + n, *c2 = c1 + n,
		         *c3 = c2 + n;
		uint64_t i = 0;
		for (; i + 4 <= n_rows; i += 4) {
			c0[of_row[i]]++;
			c1[of_row[i + 1]]++;
			c2[of_row[i + 2]]++;
			c3[of_row[i + 3]]++;
		}
		for (; i < n_rows; i++)
			c0[of_row[i]]++;
		for (size_t g = 0; g < n; g++)
			count[g] += c0[g] + c1[g] + c2[g] + c3[g];
	}

	bool
	fill(rvldb_qvm *qvm, rvldb_error *error)
	{
		auto &groups = qvm->results.partition.groups;
		auto &part = qvm->results.partition;
		try {
			count.assign(groups.n_entries, 0);
			count_rows();
		} catch (...) {
			return rvldb_error_set(
			    error, "failed init partition", 0);
		}
		uint64_t *block = static_cast<uint64_t *>(qvm_block_alloc(
		    sizeof(uint64_t) * n_rows, &part.rows_mapped));
		if (block == nullptr)
			return rvldb_error_set(error, "failed pushing row", 0);
		part.rows = block;
		// Each group's next place in the block, in one array: not through
		// the group records row after row.
		std::vector<uint64_t *> next;
		try {
			next.resize(groups.n_entries);
		} catch (...) {
			return rvldb_error_set(error, "failed pushing row", 0);
		}
		uint64_t at = 0;
		for (uint32_t gi = 0; gi < groups.n_entries; gi++) {
			auto &r = groups.values[gi]->rows;
			uint64_t n = gi < count.size() ? count[gi] : 0;
			if (n > UINT32_MAX)
				return rvldb_error_set(
				    error, "failed pushing row", 0);
			r.values = block + at;
			r.capacity = static_cast<uint32_t>(n);
			r.n_entries = static_cast<uint32_t>(n);
			next[gi] = block + at;
			at += n;
		}
		uint64_t i = 0;
		each_row(qvm->results.filter.rows, [&](uint64_t row) {
			if (i < n_rows)
				*next[of_row[i++]]++ = row;
		});
		// The rows' groups stay for the folds over every group.
		qvm_block_free(part.of_row, part.of_row_mapped);
		part.of_row = of_row;
		part.of_row_mapped = of_row_mapped;
		part.of_row_n = n_rows;
		part.of_row_width = sizeof(T);
		of_row = nullptr;
		of_row_mapped = 0;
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
	if (!plan.reserve(rvldb_sb_popcount(sb), error))
		return false;
	std::vector<uint32_t> index;
	try {
		index.assign(n_ids + 1,
		    UINT32_MAX); // the last slot: rows without a value
	} catch (...) {
		return rvldb_error_set(error, "failed init partition", 0);
	}
	// The group of an identifier not seen before: the text is looked up
	// once per identifier (one without a text groups as null).
	auto first_seen = [&](size_t at, uint32_t id, uint32_t *gi) {
		string_value *v = id < n_ids ? dict_by_id(sc, id) : nullptr;
		size_t slot = v != nullptr ? id : n_ids;
		if (index[slot] == UINT32_MAX) {
			rvldb_value key = dict_key(v);
			if (group_new(qvm, &key, error) == nullptr)
				return false;
			index[slot] =
			    qvm->results.partition.groups.n_entries - 1;
		}
		*gi = index[at] = index[slot];
		return true;
	};
	qvm_budget_meter meter;
	for (size_t b = 0; b < sb->length; b++) {
		_rvldb_sb_block *blk = sb->blocks[b];
		uint32_t in_block = 0;
		for (uint32_t w = 0; w < 32; w++)
			in_block += static_cast<uint32_t>(
			    __builtin_popcount(blk->bitmap.map[w]));
		if (meter.spent(qvm, in_block, error) ||
		    !plan.room(in_block, error))
			return false;
		// A block is one page of the identifier slab: one lookup for its rows.
		auto *cells = static_cast<const uint32_t *>(rvldb_slab_lookup(
		    sc->sparse, blk->start, nullptr, nullptr));
		for (uint32_t w = 0; w < 32; w++) {
			uint32_t bits = blk->bitmap.map[w];
			while (bits != 0) {
				uint32_t bit = w * 32 +
				    static_cast<uint32_t>(__builtin_ctz(bits));
				bits &= bits - 1;
				uint32_t id = cells != nullptr
				    ? __atomic_load_n(
				          &cells[bit], __ATOMIC_RELAXED)
				    : 0;
				size_t at = id < n_ids ? id : n_ids;
				uint32_t gi = index[at];
				if (__builtin_expect(gi == UINT32_MAX, 0) &&
				    !first_seen(at, id, &gi))
					return false;
				plan.note(gi);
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
		if (!plan.push(gi, error)) {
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
		if (!plan.reserve(n, error) || !plan.room(n, error))
			return false;
		memset(plan.of_row, 0, n);
		plan.n_rows = n;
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
