// The grouping stage: the matched rows partitioned by one column's value.
// Dictionary columns group on their raw identifiers in a dense table.
#include <algorithm>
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

// Calls fn(row) for every row of blocks [b0, b1) of the set in ascending
// order.
template <class Fn>
void
each_row_in(const rvldb_sb *sb, size_t b0, size_t b1, Fn &&fn)
{
	for (size_t b = b0; b < b1 && b < sb->length; b++) {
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

// Calls fn(row) for every row of the set in ascending order.
template <class Fn>
void
each_row(const rvldb_sb *sb, Fn &&fn)
{
	each_row_in(sb, 0, sb->length, fn);
}

// The rows of one block of a set.
inline uint32_t
block_rows(const _rvldb_sb_block *blk)
{
	uint32_t n = 0;
	for (uint32_t w = 0; w < 32; w++)
		n += static_cast<uint32_t>(__builtin_popcount(blk->bitmap.map[w]));
	return n;
}

// Counts `n` group indexes into c[0..groups). Consecutive rows are often of
// one group (few groups, skewed), and one counter incremented row after row
// waits on its own last store: with few groups, four counters a group,
// taken in turn, do not (with many, clearing them costs more than the
// waits).
template <class T>
void
count_groups(const T *of_row, uint64_t n, uint64_t *c, size_t groups)
{
	if (groups > 4096 || groups == 0) {
		for (uint64_t i = 0; i < n; i++)
			c[of_row[i]]++;
		return;
	}
	std::vector<uint64_t> lanes(4 * groups, 0);
	uint64_t *c0 = lanes.data(), *c1 = c0 + groups, *c2 = c1 + groups,
	         *c3 = c2 + groups;
	uint64_t i = 0;
	for (; i + 4 <= n; i += 4) {
		c0[of_row[i]]++;
		c1[of_row[i + 1]]++;
		c2[of_row[i + 2]]++;
		c3[of_row[i + 3]]++;
	}
	for (; i < n; i++)
		c0[of_row[i]]++;
	for (size_t g = 0; g < groups; g++)
		c[g] += c0[g] + c1[g] + c2[g] + c3[g];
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

	// Counts the groups' rows.
	void
	count_rows()
	{
		count_groups(of_row, n_rows, count.data(), count.size());
	}

	// Counts the groups' rows and keeps the notes with the partition: the
	// rows are placed in their groups when a fold first needs them
	// (qvm_groups_place).
	bool
	fill(rvldb_qvm *qvm, rvldb_error *error)
	{
		auto &groups = qvm->results.partition.groups;
		try {
			count.assign(groups.n_entries, 0);
			count_rows();
		} catch (...) {
			return rvldb_error_set(
			    error, "failed init partition", 0);
		}
		return counted(qvm, count, error);
	}

	// Sets each group's row count, its rows not placed yet, and keeps the
	// notes.
	bool
	counted(rvldb_qvm *qvm, const std::vector<uint64_t> &c,
	    rvldb_error *error)
	{
		auto &part = qvm->results.partition;
		for (uint32_t gi = 0; gi < part.groups.n_entries; gi++) {
			uint64_t n = gi < c.size() ? c[gi] : 0;
			if (n > UINT32_MAX)
				return rvldb_error_set(
				    error, "failed pushing row", 0);
			auto &r = part.groups.values[gi]->rows;
			r.values = nullptr;
			r.capacity = static_cast<uint32_t>(n);
			r.n_entries = static_cast<uint32_t>(n);
		}
		qvm_block_free(part.of_row, part.of_row_mapped);
		part.of_row = of_row;
		part.of_row_mapped = of_row_mapped;
		part.of_row_n = n_rows;
		part.of_row_width = sizeof(T);
		part.rows_placed = false;
		of_row = nullptr;
		of_row_mapped = 0;
		return true;
	}

	// After each range of the matched rows noted its rows' groups in its
	// own numbering (`to_group[r][l]` the group of range r's l-th), the
	// rows' groups in the machine's numbering, and their counts, range by
	// range on the units.
	bool
	fill_ranges(rvldb_qvm *qvm,
	    const std::vector<std::vector<uint32_t>> &to_group,
	    rvldb_error *error)
	{
		auto &part = qvm->results.partition;
		const uint32_t n = part.n_ranges;
		const size_t n_groups = part.groups.n_entries;
		// With many groups the counts of every range would outweigh
		// the rows: they are counted on this unit.
		const bool apart = uint64_t{n_groups} * n <=
		    std::max<uint64_t>(n_rows, uint64_t{1} << 16);
		std::vector<std::vector<uint64_t>> counts(apart ? n : 0);
		if (!qvm_units_for(qvm, n, error,
		        [&](uint32_t r, qvm_budget_meter &meter,
		            rvldb_error *e) {
			        const auto &map = to_group[r];
			        bool same = true;
			        for (size_t l = 0; same && l < map.size(); l++)
				        same = map[l] == l;
			        const uint64_t b = part.at[r].index,
			                       end = part.at[r + 1].index;
			        try {
				        if (apart)
					        counts[r].assign(n_groups, 0);
			        } catch (...) {
				        return rvldb_error_set(
				            e, "failed init partition", 0);
			        }
			        T *notes = of_row;
			        const uint32_t *to = map.data();
			        constexpr uint64_t kStretch = 16384;
			        for (uint64_t s = b; !same && s < end;
			             s += kStretch) {
				        uint64_t t = std::min(end, s + kStretch);
				        if (meter.spent(qvm, t - s, e))
					        return false;
				        for (uint64_t i = s; i < t; i++)
					        notes[i] = static_cast<T>(to[notes[i]]);
			        }
			        if (apart)
				        count_groups(notes + b, end - b,
				            counts[r].data(), n_groups);
			        return true;
		        }))
			return false;
		if (!apart)
			return fill(qvm, error);
		for (uint32_t r = 1; r < n; r++)
			for (size_t g = 0; g < n_groups; g++)
				counts[0][g] += counts[r][g];
		return counted(qvm, counts[0], error);
	}
};

// Places the rows of each group (of those `wanted` marks, when given), one
// block cut into the groups' counts, in row order: on one unit, or range by
// range on the units, each range's rows of a group after those of the
// ranges before it.
template <class T>
bool
place_as(rvldb_qvm *qvm, const uint8_t *wanted, rvldb_error *error)
{
	auto &part = qvm->results.partition;
	auto &groups = part.groups;
	const T *of_row = static_cast<const T *>(part.of_row);
	const uint64_t n_rows = part.of_row_n;
	const size_t n_groups = groups.n_entries;
	const rvldb_sb *sb = qvm->results.filter.rows;
	const uint32_t n = part.n_ranges > 1 ? part.n_ranges : 1;
	const bool apart = n > 1 &&
	    uint64_t{n_groups} * n <= std::max<uint64_t>(n_rows, uint64_t{1} << 16);
	constexpr uint64_t kNone = ~uint64_t{0}; // the place of an unwanted group
	uint64_t size = 0;
	for (size_t g = 0; g < n_groups; g++)
		if (wanted == nullptr || wanted[g] != 0)
			size += groups.values[g]->rows.n_entries;
	size_t mapped = 0;
	uint64_t *block = static_cast<uint64_t *>(
	    qvm_block_alloc(sizeof(uint64_t) * size, &mapped));
	if (block == nullptr)
		return rvldb_error_set(error, "failed pushing row", 0);
	for (size_t g = 0; g < n_groups; g++)
		groups.values[g]->rows.values = nullptr;
	qvm_block_free(part.rows, part.rows_mapped);
	part.rows = block;
	part.rows_mapped = mapped;
	// Each range's next place for each group (one range: every row).
	std::vector<std::vector<uint64_t>> next;
	try {
		next.resize(apart ? n : 1);
		if (apart) {
			if (!qvm_units_for(qvm, n, error,
			        [&](uint32_t r, qvm_budget_meter &,
			            rvldb_error *e) {
				        try {
					        next[r].assign(n_groups, 0);
				        } catch (...) {
					        return rvldb_error_set(
					            e, "failed pushing row", 0);
				        }
				        const uint64_t b = part.at[r].index;
				        count_groups(of_row + b,
				            part.at[r + 1].index - b,
				            next[r].data(), n_groups);
				        return true;
			        }))
				return false;
		} else {
			next[0].resize(n_groups);
			for (size_t g = 0; g < n_groups; g++)
				next[0][g] = groups.values[g]->rows.n_entries;
		}
	} catch (...) {
		return rvldb_error_set(error, "failed pushing row", 0);
	}
	// Counts turned into places.
	uint64_t at = 0;
	for (size_t g = 0; g < n_groups; g++) {
		bool want = wanted == nullptr || wanted[g] != 0;
		if (want)
			groups.values[g]->rows.values = block + at;
		for (auto &c : next) {
			uint64_t k = c[g];
			c[g] = want ? at : kNone;
			at += want ? k : 0;
		}
	}
	if (!qvm_units_for(qvm, apart ? n : 1, error,
	        [&](uint32_t r, qvm_budget_meter &meter, rvldb_error *e) {
		        uint64_t *place = next[r].data();
		        uint64_t i = apart ? part.at[r].index : 0;
		        const uint64_t end = apart ? part.at[r + 1].index : n_rows;
		        const uint64_t b0 = apart ? part.at[r].block : 0,
		                       b1 = apart ? part.at[r + 1].block
		                                  : sb->length;
		        for (uint64_t b = b0; b < b1; b++) {
			        if (meter.spent(qvm, RVLDB_SB_BLOCK_ROWS, e))
				        return false;
			        each_row_in(sb, b, b + 1, [&](uint64_t row) {
				        if (i >= end)
					        return;
				        uint64_t &p = place[of_row[i++]];
				        if (wanted == nullptr || p != kNone)
					        block[p++] = row;
			        });
		        }
		        return true;
	        })) {
		for (size_t g = 0; g < n_groups; g++)
			groups.values[g]->rows.values = nullptr;
		return false;
	}
	part.rows_placed = wanted == nullptr;
	return true;
}

// A dictionary grouping over several ranges: each range numbers the
// groups it meets in its own order of first occurrence, on its own unit;
// then the groups are made range after range, which numbers them in their
// order of first occurrence over every row, as one unit would.
template <class T>
bool
group_dictionary_ranges(rvldb_qvm *qvm, string_column *sc, uint64_t n_ids,
    group_plan<T> &plan, rvldb_error *error)
{
	auto &part = qvm->results.partition;
	const uint32_t n = part.n_ranges;
	const rvldb_sb *sb = qvm->results.filter.rows;
	struct met {
		size_t slot; // an identifier, or n_ids: rows without a text
		string_value *text;
	};
	std::vector<std::vector<met>> seen(n);
	if (!qvm_units_for(qvm, n, error,
	        [&](uint32_t r, qvm_budget_meter &meter, rvldb_error *e) {
		        std::vector<uint32_t> index;
		        auto &mine = seen[r];
		        try {
			        index.assign(n_ids + 1, UINT32_MAX);
		        } catch (...) {
			        return rvldb_error_set(
			            e, "failed init partition", 0);
		        }
		        uint64_t i = part.at[r].index;
		        T *notes = plan.of_row;
		        uint32_t *slot_of = index.data();
		        for (uint64_t b = part.at[r].block;
		             b < part.at[r + 1].block; b++) {
			        const _rvldb_sb_block *blk = sb->blocks[b];
			        if (meter.spent(qvm, block_rows(blk), e))
				        return false;
			        auto *cells =
			            static_cast<const uint32_t *>(rvldb_slab_lookup(
			                sc->sparse, blk->start, nullptr, nullptr));
			        for (uint32_t w = 0; w < 32; w++) {
				        uint32_t bits = blk->bitmap.map[w];
				        while (bits != 0) {
					        uint32_t bit = w * 32 +
					            static_cast<uint32_t>(
					                __builtin_ctz(bits));
					        bits &= bits - 1;
					        uint32_t id = cells != nullptr
					            ? __atomic_load_n(&cells[bit],
					                  __ATOMIC_RELAXED)
					            : 0;
					        size_t at = id < n_ids ? id : n_ids;
					        uint32_t gi = slot_of[at];
					        if (__builtin_expect(
					                gi == UINT32_MAX, 0)) {
						        string_value *v = id < n_ids
						            ? dict_by_id(sc, id)
						            : nullptr;
						        size_t slot =
						            v != nullptr ? id : n_ids;
						        if (index[slot] == UINT32_MAX) {
							        try {
								        mine.push_back(
								            {slot, v});
							        } catch (...) {
								        return rvldb_error_set(e,
								            "failed init "
								            "partition",
								            0);
							        }
							        index[slot] =
							            static_cast<uint32_t>(
							                mine.size() - 1);
						        }
						        gi = index[at] = index[slot];
					        }
					        notes[i++] = static_cast<T>(gi);
				        }
			        }
		        }
		        return true;
	        }))
		return false;
	plan.n_rows = part.at[n].index;
	std::vector<uint32_t> index;
	std::vector<std::vector<uint32_t>> to_group(n);
	try {
		index.assign(n_ids + 1, UINT32_MAX);
		for (uint32_t r = 0; r < n; r++) {
			to_group[r].resize(seen[r].size());
			for (size_t l = 0; l < seen[r].size(); l++) {
				const met &m = seen[r][l];
				if (index[m.slot] == UINT32_MAX) {
					rvldb_value key = dict_key(m.text);
					if (group_new(qvm, &key, error) == nullptr)
						return false;
					index[m.slot] = part.groups.n_entries - 1;
				}
				to_group[r][l] = index[m.slot];
			}
		}
	} catch (...) {
		return rvldb_error_set(error, "failed init partition", 0);
	}
	return plan.fill_ranges(qvm, to_group, error);
}

template <class T>
bool
group_dictionary_as(
    rvldb_qvm *qvm, string_column *sc, uint64_t n_ids, rvldb_error *error)
{
	rvldb_sb *sb = qvm->results.filter.rows;
	group_plan<T> plan;
	if (!plan.reserve(rvldb_sb_popcount(sb), error))
		return false;
	if (qvm->results.partition.n_ranges > 1)
		return group_dictionary_ranges(qvm, sc, n_ids, plan, error);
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

// A grouping by any column over several ranges, as group_dictionary_ranges
// does it: each range keys its groups in its own order of first
// occurrence; then the groups are made range after range.
bool
group_generic_ranges(rvldb_qvm *qvm, rvldb_column *column, rvldb_error *error)
{
	auto &part = qvm->results.partition;
	const uint32_t n = part.n_ranges;
	const rvldb_sb *sb = qvm->results.filter.rows;
	group_plan<uint32_t> plan;
	if (!plan.reserve(rvldb_sb_popcount(sb), error))
		return false;
	// Each range's keys (owned copies) in its order of first occurrence.
	std::vector<std::vector<rvldb_value>> keys(n);
	auto release = [&] {
		for (auto &k : keys) {
			for (rvldb_value &v : k)
				rvldb_value_release(&v);
			k = {};
		}
	};
	bool ok = qvm_units_for(qvm, n, error,
	    [&](uint32_t r, qvm_budget_meter &meter, rvldb_error *e) {
		    std::unordered_map<rvldb_value, uint32_t, value_hash, value_eq>
		        index;
		    auto &mine = keys[r];
		    rvldb_slab_cache cache = {};
		    rvldb_value v = {};
		    uint64_t i = part.at[r].index;
		    bool fine = true;
		    for (uint64_t b = part.at[r].block;
		         fine && b < part.at[r + 1].block; b++) {
			    if (meter.spent(qvm, block_rows(sb->blocks[b]), e))
				    return false;
			    each_row_in(sb, b, b + 1, [&](uint64_t row) {
				    if (!fine)
					    return;
				    rvldb_value_release(&v);
				    if (!rvldb_column_value_get(
				            &v, &cache, column, {row}, 0, nullptr))
					    v.type.type = RVLDB_TYPE_NULL;
				    auto found = index.find(v);
				    uint32_t gi;
				    if (found != index.end()) {
					    gi = found->second;
				    } else {
					    rvldb_value copy;
					    if (!qvm_value_copy(&copy, &v)) {
						    fine = rvldb_error_set(e,
						        "failed allocating group's key",
						        0);
						    return;
					    }
					    try {
						    mine.push_back(copy);
					    } catch (...) {
						    rvldb_value_release(&copy);
						    fine = rvldb_error_set(
						        e, "failed resolving group", 0);
						    return;
					    }
					    gi = static_cast<uint32_t>(mine.size() - 1);
					    try {
						    index.emplace(copy, gi);
					    } catch (...) {
						    fine = rvldb_error_set(
						        e, "failed resolving group", 0);
						    return;
					    }
				    }
				    plan.of_row[i++] = gi;
			    });
		    }
		    rvldb_value_release(&v);
		    return fine;
	    });
	if (!ok) {
		release();
		return false;
	}
	plan.n_rows = part.at[n].index;
	std::vector<std::vector<uint32_t>> to_group(n);
	try {
		std::unordered_map<rvldb_value, uint32_t, value_hash, value_eq>
		    index;
		qvm_budget_meter meter;
		for (uint32_t r = 0; ok && r < n; r++) {
			to_group[r].resize(keys[r].size());
			for (size_t l = 0; ok && l < keys[r].size(); l++) {
				if (meter.spent(qvm, 1, error)) {
					ok = false;
					break;
				}
				auto found = index.find(keys[r][l]);
				if (found != index.end()) {
					to_group[r][l] = found->second;
					continue;
				}
				qvm_group *g = group_new(qvm, &keys[r][l], error);
				if (g == nullptr) {
					ok = false;
					break;
				}
				to_group[r][l] = part.groups.n_entries - 1;
				index.emplace(g->key, to_group[r][l]);
			}
		}
	} catch (...) {
		ok = rvldb_error_set(error, "failed resolving group", 0);
	}
	release();
	return ok && plan.fill_ranges(qvm, to_group, error);
}

bool
group_generic(rvldb_qvm *qvm, rvldb_column *column, rvldb_error *error)
{
	if (qvm->results.partition.n_ranges > 1)
		return group_generic_ranges(qvm, column, error);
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
qvm_groups_place(rvldb_qvm *qvm, const uint8_t *wanted, rvldb_error *error)
{
	auto &part = qvm->results.partition;
	auto &groups = part.groups;
	if (part.rows_placed || groups.n_entries == 0)
		return true;
	if (part.of_row == nullptr)
		return rvldb_error_set(error, "failed pushing row", 0);
	if (wanted != nullptr) {
		// Placed already, or a second set: then every group.
		bool placed = true, some = false;
		for (uint32_t g = 0; g < groups.n_entries; g++) {
			bool has = groups.values[g]->rows.values != nullptr;
			some = some || has;
			placed = placed && (wanted[g] == 0 || has);
		}
		if (placed)
			return true;
		if (some)
			wanted = nullptr;
	}
	switch (part.of_row_width) {
	case 1:
		return place_as<uint8_t>(qvm, wanted, error);
	case 2:
		return place_as<uint16_t>(qvm, wanted, error);
	default:
		return place_as<uint32_t>(qvm, wanted, error);
	}
}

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
	qvm_ranges_plan(qvm);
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
