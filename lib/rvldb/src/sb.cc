/*
 * Keeps a sparse set of row numbers as a list of heap blocks, each a bitmap over a fixed run of
 * rows, and combines conditions on it in passes. A pass is rvldb_sb_begin, then writes through
 * rvldb_sb_bitmap_batch or rvldb_sb_set_range, then rvldb_sb_end, which frees empty blocks,
 * applies an intersection and puts the list in order. Lookups use binary search while the blocks
 * are in order and a hash table once one arrives out of order. The iterator walks the list as it
 * stands, so rows ascend only when it is sorted.
 */
#include "rvldb/sb.h"

#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "rvldb/rvldb.h"

namespace {

// Marks a set without blocks. It exceeds every block start, so a plain less-than replaces it;
// maximum cannot show emptiness, as 0 is also a real start.
constexpr uint64_t kNoMinimum = ~uint64_t{0};

int
block_cmp(const void *a, const void *b)
{
	uint64_t x = (*static_cast<_rvldb_sb_block *const *>(a))->start;
	uint64_t y = (*static_cast<_rvldb_sb_block *const *>(b))->start;
	return x < y ? -1 : x > y;
}

size_t
index_slot(uint64_t start, size_t capacity)
{
	uint64_t h = start / RVLDB_SB_BLOCK_ROWS * 0x9E3779B97F4A7C15ull;
	return static_cast<size_t>(h >> 20) & (capacity - 1);
}

// Linear probing with no check for a full table: the caller must leave a free slot, or the loop
// would not end.
void
index_put(_rvldb_sb_block **index, size_t capacity, _rvldb_sb_block *b)
{
	size_t i = index_slot(b->start, capacity);
	while (index[i] != nullptr)
		i = (i + 1) & (capacity - 1);
	index[i] = b;
}

// Rebuilds the table for every block, with room for at least `want` blocks.
bool
index_build(rvldb_sb *sb, size_t want)
{
	// At most half the slots are filled: 33 wanted blocks need 66 slots and so get 128.
	size_t capacity = 64;
	while (capacity < want * 2)
		capacity *= 2;
	auto **index = static_cast<_rvldb_sb_block **>(
	    calloc(capacity, sizeof(_rvldb_sb_block *)));
	if (index == nullptr)
		return false;
	for (size_t i = 0; i < sb->length; i++)
		index_put(index, capacity, sb->blocks[i]);
	free(sb->index);
	sb->index = index;
	sb->index_capacity = capacity;
	return true;
}

void
index_drop(rvldb_sb *sb)
{
	free(sb->index);
	sb->index = nullptr;
	sb->index_capacity = 0;
}

_rvldb_sb_block *
find_block(const rvldb_sb *sb, uint64_t start, size_t *hint = nullptr)
{
	if (sb->length == 0)
		return nullptr;
	// The hint is a position in the ordered list. With blocks 0, 1 and 5 and the hint at block 1,
	// a search for 3 ends at once because 5 lies beyond it, while a search for 0 goes on to the
	// binary search.
	if (sb->sorted && hint != nullptr) {
		// The hinted block, the one after it, or none between them; a start
		// past the last block is a block yet to be appended.
		size_t h = *hint < sb->length ? *hint : 0;
		uint64_t at = sb->blocks[h]->start;
		if (at == start)
			return sb->blocks[h];
		if (at < start) {
			if (h + 1 == sb->length)
				return nullptr;
			uint64_t next = sb->blocks[h + 1]->start;
			if (next == start) {
				*hint = h + 1;
				return sb->blocks[h + 1];
			}
			if (next > start)
				return nullptr;
		}
	}
	if (sb->sorted) {
		size_t lo = 0, hi = sb->length;
		while (lo < hi) {
			size_t mid = (lo + hi) / 2;
			uint64_t s = sb->blocks[mid]->start;
			if (s == start) {
				if (hint != nullptr)
					*hint = mid;
				return sb->blocks[mid];
			}
			if (s < start)
				lo = mid + 1;
			else
				hi = mid;
		}
		return nullptr;
	}
	if (sb->index == nullptr) {
		for (size_t i = 0; i < sb->length; i++)
			if (sb->blocks[i]->start == start)
				return sb->blocks[i];
		return nullptr;
	}
	// Blocks are not removed from the table singly, so an empty slot proves the start absent.
	for (size_t i = index_slot(start, sb->index_capacity);
	     sb->index[i] != nullptr; i = (i + 1) & (sb->index_capacity - 1))
		if (sb->index[i]->start == start)
			return sb->index[i];
	return nullptr;
}

// Does not look for an existing block with this start; the caller must have done so. Returns null,
// with the listed blocks unchanged, when memory runs out.
_rvldb_sb_block *
append_block(rvldb_sb *sb, uint64_t start)
{
	if (sb->length == sb->capacity) {
		size_t cap = sb->capacity * 2 + 1;
		auto **n = static_cast<_rvldb_sb_block **>(
		    realloc(sb->blocks, cap * sizeof(_rvldb_sb_block *)));
		if (n == nullptr)
			return nullptr;
		sb->blocks = n;
		sb->capacity = cap;
	}
	auto *b =
	    static_cast<_rvldb_sb_block *>(calloc(1, sizeof(_rvldb_sb_block)));
	if (b == nullptr)
		return nullptr;
	b->start = start;
	bool was_sorted = sb->sorted;
	if (sb->length > 0 && sb->blocks[sb->length - 1]->start > start)
		sb->sorted = false;
	sb->blocks[sb->length++] = b;
	RVLDB_INVARIANT(sb->length <= sb->capacity,
	    "blocks are appended only after the block list has room");
	if (!sb->sorted) {
		// The block is already listed, so a rebuild covers it. A table of 64 slots is kept up to
		// length 31; at 32, (32 + 1) * 2 exceeds 64 and it is rebuilt. If that fails the old table
		// must go, since it lacks the new block.
		bool ok = was_sorted || sb->index == nullptr ||
		        (sb->length + 1) * 2 > sb->index_capacity
		    ? index_build(sb, sb->length + 1)
		    : (index_put(sb->index, sb->index_capacity, b), true);
		if (!ok) {
			// Without the table lookups fall back to a linear search.
			index_drop(sb);
		}
	}
	return b;
}

// Sets the rows [first, end) of a block a word at a time.
void
block_set_span(_rvldb_sb_block *b, uint32_t first, uint32_t end)
{
	while (first < end) {
		uint32_t word = first >> 5, lo = first & 31;
		// For rows 30 to 70 the turns set bits 30-31 of word 0, all of word 1 and bits 0-5 of word
		// 2. A full word is a case of its own because shifting by 32 is undefined.
		uint32_t hi = std::min(end - (first - lo), uint32_t{32});
		uint32_t bits = (hi == 32 ? ~uint32_t{0} : (1u << hi) - 1) &
		    ~((1u << lo) - 1);
		// Only bits not yet set are counted, so overlapping spans keep count exact.
		b->count += static_cast<uint32_t>(
		    __builtin_popcount(bits & ~b->bitmap.map[word]));
		b->bitmap.map[word] |= bits;
		first += hi - lo;
	}
}

// The first row of the window's first range that ends after `row`, or all
// ones when none does.
uint64_t
window_next(const rvldb_sb *sb, uint64_t row)
{
	size_t lo = 0, hi = sb->window_length;
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		if (sb->window[2 * mid + 1] <= row)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (lo == sb->window_length)
		return ~uint64_t{0};
	return std::max(row, sb->window[2 * lo]);
}

} // namespace

rvldb_sb *
rvldb_sb_create()
{
	auto *sb = static_cast<rvldb_sb *>(calloc(1, sizeof(rvldb_sb)));
	if (sb == nullptr)
		return nullptr;
	sb->compose = RVLDB_SB_C_CREATED;
	sb->minimum = kNoMinimum;
	sb->sorted = true;
	return sb;
}

void
rvldb_sb_destroy(rvldb_sb *sb)
{
	if (sb == nullptr)
		return;
	for (size_t i = 0; i < sb->length; i++)
		free(sb->blocks[i]);
	free(sb->blocks);
	free(sb->index);
	free(sb);
}

void
rvldb_sb_sort(rvldb_sb *sb)
{
	if (sb->sorted)
		return;
	qsort(sb->blocks, sb->length, sizeof(*sb->blocks), block_cmp);
	sb->sorted = true;
	index_drop(sb);
}

bool
rvldb_sb_begin(rvldb_sb *sb, rvldb_sb_compose mode)
{
	// The first pass fills an empty set, so it becomes INITIAL whatever mode is asked for; an
	// intersection there would find no blocks to keep.
	sb->compose =
	    sb->compose == RVLDB_SB_C_CREATED ? RVLDB_SB_C_INITIAL : mode;
	if (sb->length > 0)
		rvldb_sb_sort(sb);
	return true;
}

// Null means that the block is outside the window, that an intersection has no such block, or that
// memory ran out; relative is then left unset. A batch of 0 marks the whole block as touched.
_rvldb_sb_block *
rvldb_sb_bitmap_batch(
    rvldb_sb *sb, uint64_t row, uint32_t batch, uint32_t *relative)
{
	uint64_t start = row / RVLDB_SB_BLOCK_ROWS * RVLDB_SB_BLOCK_ROWS;
	if (sb->window_length != 0 && !rvldb_sb_window_has(sb, start))
		return nullptr;
	_rvldb_sb_block *b = find_block(sb, start, &sb->hint);
	if (b == nullptr) {
		if (sb->compose == RVLDB_SB_C_INTERSECT)
			return nullptr;
		b = append_block(sb, start);
		if (b == nullptr)
			return nullptr;
		if (sb->sorted)
			sb->hint = sb->length - 1;
	}
	if (sb->compose != RVLDB_SB_C_INTERSECT) {
		if (sb->minimum == kNoMinimum || start < sb->minimum)
			sb->minimum = start;
		if (start > sb->maximum)
			sb->maximum = start;
	}
	uint32_t rel = static_cast<uint32_t>(row - start);
	*relative = rel;
	if (batch == 0) {
		b->modified = 0xff;
	} else {
		// A range counts as touched only when the batch reaches its last row.
		uint32_t lo = rel / RVLDB_SB_RANGE_ROWS;
		// With ranges of 128 rows, rel 100 and batch 200 give lo 0 and hi 2, so ranges 0 and 1 are
		// marked and the unfinished range 2 is not.
		uint32_t hi = (rel + batch) / RVLDB_SB_RANGE_ROWS;
		for (uint32_t k = lo; k < hi && k < RVLDB_SB_RANGES; k++)
			b->modified |= static_cast<rvldb_block_mask>(1u << k);
	}
	return b;
}

void
rvldb_sb_end(rvldb_sb *sb)
{
	size_t out = 0;
	bool intersect = sb->compose == RVLDB_SB_C_INTERSECT;
	sb->minimum = kNoMinimum;
	sb->maximum = 0;
	for (size_t i = 0; i < sb->length; i++) {
		_rvldb_sb_block *b = sb->blocks[i];
		if (b->count == 0 || (intersect && b->modified == 0)) {
			free(b);
			continue;
		}
		if (intersect && b->modified != 0xff) {
			// Rows in ranges the pass did not touch fail the intersection. A block emptied here
			// stays listed, as the check for empty blocks came earlier.
			for (uint32_t k = 0; k < RVLDB_SB_RANGES; k++) {
				if (b->modified & (1u << k))
					continue;
				for (uint32_t r = k * RVLDB_SB_RANGE_ROWS;
				     r < (k + 1) * RVLDB_SB_RANGE_ROWS; r++)
					rvldb_sb_block_clear(b, r);
			}
		}
		b->modified = 0;
		if (b->start < sb->minimum)
			sb->minimum = b->start;
		if (b->start > sb->maximum)
			sb->maximum = b->start;
		sb->blocks[out++] = b;
	}
	// Until the sort below drops it, a hash table may still point at freed blocks, so no lookup
	// may come in between.
	sb->length = out;
	// Out-of-order blocks are sorted once per composition, here.
	rvldb_sb_sort(sb);
	if (sb->compose != RVLDB_SB_C_CREATED)
		sb->compose = RVLDB_SB_C_DISCARD;
}

bool
rvldb_sb_set_range(
    rvldb_sb *sb, uint64_t first, uint64_t end, rvldb_error *error)
{
	uint64_t row = first;
	while (row < end) {
		uint32_t rel;
		_rvldb_sb_block *b = rvldb_sb_bitmap_batch(sb, row, 0, &rel);
		if (b == nullptr && sb->window_length != 0) {
			// A null block is no error if the window excludes it. window_next then gives a later
			// block start, or all ones, which ends the loop.
			uint64_t start =
			    row / RVLDB_SB_BLOCK_ROWS * RVLDB_SB_BLOCK_ROWS;
			if (!rvldb_sb_window_has(sb, start)) {
				// Outside the window: nothing to add before its next range.
				row = window_next(sb, start);
				continue;
			}
		}
		if (b == nullptr)
			return rvldb_error_set(
			    error, "requested bitmap failed", 0);
		uint64_t stop = b->start + RVLDB_SB_BLOCK_ROWS;
		if (stop > end)
			stop = end;
		block_set_span(b, static_cast<uint32_t>(row - b->start),
		    static_cast<uint32_t>(stop - b->start));
		row = stop;
	}
	return true;
}

void
rvldb_sb_window(rvldb_sb *sb, const uint64_t *ranges, size_t n)
{
	for (size_t i = 0; i < 2 * n; i++)
		RVLDB_INVARIANT(ranges[i] % RVLDB_SB_BLOCK_ROWS == 0 &&
		        (i == 0 || ranges[i - 1] <= ranges[i]),
		    "a window is sorted ranges of whole blocks");
	// The array is kept by pointer and not freed here, so it must outlive its use by the set. It
	// holds pairs of first row and exclusive end; n of 0 lifts the restriction.
	sb->window = ranges;
	sb->window_length = n;
}

bool
rvldb_sb_window_has(const rvldb_sb *sb, uint64_t block_start)
{
	// The last range starting at or before the block.
	size_t lo = 0, hi = sb->window_length;
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		if (sb->window[2 * mid] <= block_start)
			lo = mid + 1;
		else
			hi = mid;
	}
	// lo counts the ranges starting at or before the block, so lo - 1 is the only one that can
	// hold it.
	return lo > 0 && block_start < sb->window[2 * (lo - 1) + 1];
}

// Bounds are inclusive and rounded to whole blocks. Without blocks the window's bounds serve, and
// without a window both results are all ones.
void
rvldb_sb_span(const rvldb_sb *sb, uint64_t *first, uint64_t *last)
{
	if (sb->minimum != kNoMinimum) {
		*first = sb->minimum;
		*last = sb->maximum + RVLDB_SB_BLOCK_ROWS - 1;
	} else if (sb->window_length != 0) {
		*first = sb->window[0];
		*last = sb->window[2 * sb->window_length - 1] - 1;
	} else {
		*first = *last = kNoMinimum;
	}
}

// Moves the blocks, and with them the duty to free them, into to. Bitmaps with equal starts are
// not merged, so the two sets must cover different blocks. On failure both stay as they were.
bool
rvldb_sb_absorb(rvldb_sb *to, rvldb_sb *from)
{
	if (from->length == 0)
		return true;
	if (to->capacity - to->length < from->length) {
		size_t cap = to->length + from->length;
		auto **n = static_cast<_rvldb_sb_block **>(
		    realloc(to->blocks, cap * sizeof(_rvldb_sb_block *)));
		if (n == nullptr)
			return false;
		to->blocks = n;
		to->capacity = cap;
	}
	for (size_t i = 0; i < from->length; i++) {
		_rvldb_sb_block *b = from->blocks[i];
		if (to->length > 0 &&
		    to->blocks[to->length - 1]->start > b->start)
			to->sorted = false;
		to->blocks[to->length++] = b;
		if (to->minimum == kNoMinimum || b->start < to->minimum)
			to->minimum = b->start;
		if (b->start > to->maximum)
			to->maximum = b->start;
	}
	from->length = 0;
	from->minimum = kNoMinimum;
	from->maximum = 0;
	index_drop(to);
	rvldb_sb_sort(to);
	return true;
}

bool
rvldb_sb_test(const rvldb_sb *sb, uint64_t row)
{
	if (sb == nullptr)
		return false;
	uint64_t start = row / RVLDB_SB_BLOCK_ROWS * RVLDB_SB_BLOCK_ROWS;
	// No hint is passed, so a test writes nothing to the set.
	_rvldb_sb_block *b = find_block(sb, start);
	return b != nullptr &&
	    rvldb_sb_block_test(b, static_cast<uint32_t>(row - start));
}

uint64_t
rvldb_sb_popcount(const rvldb_sb *sb)
{
	if (sb == nullptr)
		return 0;
	uint64_t n = 0;
	for (size_t i = 0; i < sb->length; i++)
		n += sb->blocks[i]->count;
	return n;
}

void
rvldb_sb_iterator_init(rvldb_sb_iterator_t *it, rvldb_sb *sb)
{
	memset(it, 0, sizeof(*it));
	it->sb = sb;
	// The end is fixed here, so the set's blocks must not be added, sorted or freed during the
	// walk.
	it->end = sb != nullptr ? sb->length : 0;
}

bool
rvldb_sb_iterator_next(rvldb_sb_iterator_t *it, uint64_t *row)
{
	for (;;) {
		if (it->cursor != nullptr) {
			while (it->cache == 0 && it->n_block + 1 < 32) {
				it->n_block++;
				it->cache = it->cursor->bitmap.map[it->n_block];
			}
			if (it->cache != 0) {
				uint32_t bit = static_cast<uint32_t>(
				    __builtin_ctz(it->cache));
				// Clears the lowest set bit: a cache of binary 1100 yields bit 2, then bit 3. Bit
				// 5 of word 2 is row start + 69.
				it->cache &= it->cache - 1;
				*row = it->start + it->n_block * 32 + bit;
				return true;
			}
			it->cursor = nullptr;
		}
		if (it->i_bl >= it->end)
			return false;
		it->cursor = it->sb->blocks[it->i_bl++];
		it->start = it->cursor->start;
		it->n_block = 0;
		it->cache = it->cursor->bitmap.map[0];
	}
}
