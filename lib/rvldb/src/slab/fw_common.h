// Pieces shared by the one-slab column types (fixed-width and bitmap).
#pragma once

#include "rvldb/slab.h"

struct fw_column {
	rvldb_slab *sparse;
};

inline rvldb_slab *
fw_slab(void *md)
{
	return static_cast<fw_column *>(md)->sparse;
}

void *_rvldb_fw_open(const char *path, const char *key, column_definition *def,
    uint64_t flags, void *options, uint32_t value_bits, rvldb_error *error);
bool fw_unlink(void *md, const char *path, rvldb_error *error);
void fw_close(void *md);
bool fw_sync(void *md, unsigned flags, rvldb_progress_cb_t *progress,
    void *closure, rvldb_error *error);
bool fw_page_offset(
    void *md, rvldb_id row, rvldb_slab_off_t *out, rvldb_error *error);
bool fw_statistics(void *md, rvldb_column_stats *out, rvldb_error *error);
bool fw_corrupted(void *md, rvldb_error *error);
bool fw_corrupted_rows(void *md, rvldb_sb *sb, rvldb_error *error);

unsigned rvldb_slab_flags_from_open(uint64_t flags);

// The bits of word `w` that rows [rel, rel + n) of a block cover (n > 0).
inline uint32_t
rvldb_sb_word_range(uint32_t w, uint32_t rel, uint32_t n)
{
	uint32_t lo = w == rel >> 5 ? (rel & 31) : 0;
	uint32_t hi = w == (rel + n - 1) >> 5 ? ((rel + n - 1) & 31) : 31;
	return (hi == 31 ? ~0u : ((1u << (hi + 1)) - 1)) & ~((1u << lo) - 1);
}

// What a page's bounds tell a filter: no value can match, some may, or
// every value matches.
enum class rvldb_page_verdict { none, some, all };

// A filter that cannot use page bounds: every page is scanned.
struct rvldb_no_bounds {
	rvldb_page_verdict
	operator()(uint64_t, uint64_t) const
	{
		return rvldb_page_verdict::some;
	}
};

// Sets (fill) or clears (intersect) the bits of `n` rows from `rel` without
// reading values: the verdict of a page's bounds.
inline void rvldb_sb_range_set(
    _rvldb_sb_block *b, uint32_t rel, uint32_t n, bool on);

// The filter protocol over a slab: visits the placed pages of the chunks the
// row set spans, in batches of at most 1008 rows; batch(block, relative, page,
// first value index, count, intersect) narrows or fills the block. With
// bounds, `verdict(min, max)` settles a whole page whose bounds exclude or
// cover the predicate without reading its values; a page marked corrupt is
// always read, its bounds not trusted. Pages come from the chunks' index, so
// a page a verdict settles is never touched: its flags are read only when
// the slab has corrupt pages.
template <class Batch, class Verdict = rvldb_no_bounds>
bool
rvldb_slab_filter(rvldb_sb *sb, rvldb_slab *slab, Batch &&batch,
    rvldb_error *error, bool bounds = false, Verdict verdict = {})
{
	if (!rvldb_sb_begin(sb, RVLDB_SB_C_INTERSECT))
		return rvldb_error_set(error, "bitmap transaction failed", 0);
	bool intersect = sb->compose == RVLDB_SB_C_INTERSECT;
	bool corrupt =
	    slab->flags.load(std::memory_order_acquire) & RVLDB_SLAB_CORRUPT;
	uint64_t first, last;
	rvldb_sb_span(sb, &first, &last);
	uint32_t pc = slab->pc;
	rvldb_slab_foreach_placed(slab, first, last,
	    [&](rvldb_page_header *page, rvldb_slab_chunk *c, uint32_t pi,
	        uint64_t low) {
		    rvldb_page_verdict v = rvldb_page_verdict::some;
		    if (bounds &&
		        !(corrupt &&
		            (__atomic_load_n(&page->flags, __ATOMIC_ACQUIRE) &
		                RVLDB_PAGE_CORRUPT))) {
			    uint64_t lo, hi;
			    rvldb_slab_bounds(slab, c, pi, &lo, &hi);
			    v = verdict(lo, hi);
		    }
		    // A page that none matches adds nothing to a fresh set, and a set
		    // being narrowed loses its rows without a visit: a block range no
		    // batch touched is cleared at the end. Intersecting with a page
		    // that all match changes no bit, but its batches are still taken
		    // to mark the ranges touched.
		    if (v == rvldb_page_verdict::none)
			    return;
		    for (uint32_t off = 0; off < pc;
		         off += RVLDB_SB_BLOCK_ROWS) {
			    uint32_t n = pc - off < RVLDB_SB_BLOCK_ROWS
			        ? pc - off
			        : RVLDB_SB_BLOCK_ROWS;
			    uint32_t rel;
			    _rvldb_sb_block *b =
			        rvldb_sb_bitmap_batch(sb, low + off, n, &rel);
			    if (b == nullptr)
				    continue;
			    if (v == rvldb_page_verdict::some)
				    batch(b, rel, page, off, n, intersect);
			    else if (!intersect)
				    rvldb_sb_range_set(b, rel, n, true);
		    }
	    });
	rvldb_sb_end(sb);
	return true;
}

// Narrows (intersect) or fills the block from a per-value predicate. The
// matches are gathered into words first, so the loop over values has no
// branches and the counts are updated once per word.
template <class Match>
inline void
rvldb_sb_apply(
    _rvldb_sb_block *b, uint32_t rel, uint32_t n, bool intersect, Match &&match)
{
	if (n == 0)
		return;
	uint32_t m[32] = {};
	for (uint32_t i = 0; i < n; i++) {
		uint32_t bit = rel + i;
		m[bit >> 5] |= static_cast<uint32_t>(match(i) ? 1u : 0u)
		    << (bit & 31);
	}
	uint32_t first = rel >> 5, last = (rel + n - 1) >> 5;
	for (uint32_t w = first; w <= last; w++) {
		uint32_t range = rvldb_sb_word_range(w, rel, n);
		uint32_t old = b->bitmap.map[w];
		rvldb_sb_block_store(
		    b, w, intersect ? (old & (m[w] | ~range)) : (old | m[w]));
	}
}

inline void
rvldb_sb_range_set(_rvldb_sb_block *b, uint32_t rel, uint32_t n, bool on)
{
	if (n == 0)
		return;
	uint32_t first = rel >> 5, last = (rel + n - 1) >> 5;
	if (last - first < 8) {
		for (uint32_t w = first; w <= last; w++) {
			uint32_t range = rvldb_sb_word_range(w, rel, n);
			uint32_t old = b->bitmap.map[w];
			rvldb_sb_block_store(
			    b, w, on ? (old | range) : (old & ~range));
		}
		return;
	}
	// Most of a block (a page its bounds settle): the words, then one count.
	for (uint32_t w = first; w <= last; w++) {
		uint32_t range = rvldb_sb_word_range(w, rel, n);
		uint32_t old = b->bitmap.map[w];
		b->bitmap.map[w] = on ? (old | range) : (old & ~range);
	}
	b->count = rvldb_sb_block_bits(b);
}
