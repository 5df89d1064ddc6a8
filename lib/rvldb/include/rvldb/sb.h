// Row sets: sparse bitmaps of row numbers in blocks of 1008 rows.
#pragma once

#include <cstddef>
#include <cstdint>

struct rvldb_error;

enum rvldb_sb_compose {
	RVLDB_SB_C_CREATED = 0,
	RVLDB_SB_C_INITIAL = 1,
	RVLDB_SB_C_DISCARD = 2,
	RVLDB_SB_C_INTERSECT = 3,
};

enum : uint32_t {
	RVLDB_SB_BLOCK_ROWS = 1008,
	RVLDB_SB_RANGE_ROWS = 126,
	RVLDB_SB_RANGES = 8,
};

typedef uint8_t rvldb_block_mask;

struct _rvldb_sb_bitmap {
	uint32_t map[32];
};

struct _rvldb_sb_block {
	uint64_t start;
	rvldb_block_mask modified;
	uint32_t count;
	_rvldb_sb_bitmap bitmap;
};

struct _rvldb_sb {
	_rvldb_sb_block **blocks;
	size_t capacity;
	size_t length;
	rvldb_sb_compose compose;
	_rvldb_sb *sb;
	uint64_t maximum;
	uint64_t minimum;
	bool sorted;
	// While blocks are out of order: an open-addressing table of them by
	// start, so that lookups need no sort per batch (sorted once at the end).
	_rvldb_sb_block **index;
	size_t index_capacity;
	// Row ranges [first, end) outside which filters add and keep nothing:
	// `window_length` pairs, ascending, disjoint, block-aligned, owned by
	// the caller; none while window_length is 0.
	const uint64_t *window;
	size_t window_length;
	// Where the last lookup of a sorted set found its block: filters visit
	// pages in row order, so the next lookup is most likely at or after it.
	size_t hint;
};
typedef _rvldb_sb rvldb_sb;

struct _rvldb_sb_iterator {
	_rvldb_sb_block *cursor;
	rvldb_sb *sb;
	size_t i_bl;
	size_t end;
	uint32_t n_block;
	uint32_t cache;
	uint64_t start;
};
typedef _rvldb_sb_iterator rvldb_sb_iterator_t;

rvldb_sb *rvldb_sb_create();
void rvldb_sb_destroy(rvldb_sb *sb);
bool rvldb_sb_begin(rvldb_sb *sb, rvldb_sb_compose mode);
// The block holding `row`, with the ranges the batch [row, row + batch)
// reaches marked as touched; null in intersect mode when the block is absent.
_rvldb_sb_block *rvldb_sb_bitmap_batch(
    rvldb_sb *sb, uint64_t row, uint32_t batch, uint32_t *relative);
void rvldb_sb_end(rvldb_sb *sb);
bool rvldb_sb_set_range(
    rvldb_sb *sb, uint64_t first, uint64_t end, rvldb_error *error);
// Limits the filters that build the set to the blocks of `n` row ranges
// (pairs first, end of multiples of RVLDB_SB_BLOCK_ROWS, ascending and
// disjoint; the caller keeps them while the set is built): a filter over a
// window gives the rows of the window the same filter over every row gives.
void rvldb_sb_window(rvldb_sb *sb, const uint64_t *ranges, size_t n);
bool rvldb_sb_window_has(const rvldb_sb *sb, uint64_t block_start);
// The rows a filter must visit: those of the set's blocks once it has any,
// else those of the window, else every row (first is all ones).
void rvldb_sb_span(const rvldb_sb *sb, uint64_t *first, uint64_t *last);
// Moves every block of `from` (none of which `to` holds) into `to`.
bool rvldb_sb_absorb(rvldb_sb *to, rvldb_sb *from);
bool rvldb_sb_test(const rvldb_sb *sb, uint64_t row);
uint64_t rvldb_sb_popcount(const rvldb_sb *sb);
void rvldb_sb_sort(rvldb_sb *sb);

void rvldb_sb_iterator_init(rvldb_sb_iterator_t *it, rvldb_sb *sb);
bool rvldb_sb_iterator_next(rvldb_sb_iterator_t *it, uint64_t *row);

// Bits set in a word. Inline arithmetic: the build assumes no population
// count instruction, and the library call it would make instead costs more
// than the filters' work per word.
inline uint32_t
rvldb_bits32(uint32_t x)
{
	x = x - ((x >> 1) & 0x55555555u);
	x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
	return (((x + (x >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// Bits set in a whole block, 64 at a time (the count of a block whose words
// were written directly).
inline uint32_t
rvldb_sb_block_bits(const _rvldb_sb_block *b)
{
	uint32_t n = 0;
	for (uint32_t w = 0; w < 32; w += 2) {
		uint64_t x = uint64_t{b->bitmap.map[w]} |
		    uint64_t{b->bitmap.map[w + 1]} << 32;
		x = x - ((x >> 1) & 0x5555555555555555ull);
		x = (x & 0x3333333333333333ull) +
		    ((x >> 2) & 0x3333333333333333ull);
		n += static_cast<uint32_t>(
		    (((x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full) *
		        0x0101010101010101ull) >>
		    56);
	}
	return n;
}

// Replaces word `w` of a block, keeping its count.
inline void
rvldb_sb_block_store(_rvldb_sb_block *b, uint32_t w, uint32_t now)
{
	uint32_t old = b->bitmap.map[w];
	b->count = b->count - rvldb_bits32(old) + rvldb_bits32(now);
	b->bitmap.map[w] = now;
}

inline bool
rvldb_sb_block_test(const _rvldb_sb_block *b, uint32_t i)
{
	return (b->bitmap.map[i >> 5] >> (i & 31)) & 1u;
}

inline void
rvldb_sb_block_set(_rvldb_sb_block *b, uint32_t i)
{
	uint32_t bit = 1u << (i & 31);
	if (!(b->bitmap.map[i >> 5] & bit)) {
		b->bitmap.map[i >> 5] |= bit;
		b->count++;
	}
}

inline void
rvldb_sb_block_clear(_rvldb_sb_block *b, uint32_t i)
{
	uint32_t bit = 1u << (i & 31);
	if (b->bitmap.map[i >> 5] & bit) {
		b->bitmap.map[i >> 5] &= ~bit;
		b->count--;
	}
}
