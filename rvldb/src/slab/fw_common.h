// Pieces shared by the one-slab column types (fixed-width and bitmap).
#pragma once

#include "rvldb/slab.h"

struct fw_column {
    rvldb_slab *sparse;
};

inline rvldb_slab *fw_slab(void *md) { return static_cast<fw_column *>(md)->sparse; }

void *_rvldb_fw_open(const char *path, const char *key, column_definition *def,
                     uint64_t flags, void *options, uint32_t value_bits, rvldb_error *error);
bool fw_unlink(void *md, const char *path, rvldb_error *error);
void fw_close(void *md);
bool fw_sync(void *md, unsigned flags, rvldb_progress_cb_t *progress, void *closure,
             rvldb_error *error);
bool fw_page_offset(void *md, rvldb_id row, rvldb_slab_off_t *out, rvldb_error *error);
bool fw_statistics(void *md, rvldb_column_stats *out, rvldb_error *error);
bool fw_corrupted(void *md, rvldb_error *error);
bool fw_corrupted_rows(void *md, rvldb_sb *sb, rvldb_error *error);

unsigned rvldb_slab_flags_from_open(uint64_t flags);

// The filter protocol over a slab: visits the pages of the chunks the row set
// spans in batches of at most 1008 rows; batch(block, relative, page, first
// value index, count, intersect) narrows or fills the block.
template <class Batch>
bool rvldb_slab_filter(rvldb_sb *sb, rvldb_slab *slab, Batch &&batch, rvldb_error *error) {
    if (!rvldb_sb_begin(sb, RVLDB_SB_C_INTERSECT))
        return rvldb_error_set(error, "bitmap transaction failed", 0);
    bool intersect = sb->compose == RVLDB_SB_C_INTERSECT;
    uint64_t first = sb->minimum;
    uint64_t last = first == ~uint64_t{0} ? first : sb->maximum + RVLDB_SB_BLOCK_ROWS - 1;
    uint32_t pc = slab->pc;
    rvldb_slab_foreach_page(slab, first, last, [&](rvldb_page_header *page) {
        uint64_t low = page->low;
        for (uint32_t off = 0; off < pc; off += RVLDB_SB_BLOCK_ROWS) {
            uint32_t n = pc - off < RVLDB_SB_BLOCK_ROWS ? pc - off : RVLDB_SB_BLOCK_ROWS;
            uint32_t rel;
            _rvldb_sb_block *b = rvldb_sb_bitmap_batch(sb, low + off, n, &rel);
            if (b == nullptr)
                continue;
            batch(b, rel, page, off, n, intersect);
        }
    });
    rvldb_sb_end(sb);
    return true;
}

// Narrows (intersect) or fills the block from a per-value predicate. The
// matches are gathered into words first, so the loop over values has no
// branches and the counts are updated once per word.
template <class Match>
inline void rvldb_sb_apply(_rvldb_sb_block *b, uint32_t rel, uint32_t n, bool intersect,
                           Match &&match) {
    if (n == 0)
        return;
    uint32_t m[32] = {};
    for (uint32_t i = 0; i < n; i++) {
        uint32_t bit = rel + i;
        m[bit >> 5] |= static_cast<uint32_t>(match(i) ? 1u : 0u) << (bit & 31);
    }
    uint32_t first = rel >> 5, last = (rel + n - 1) >> 5;
    for (uint32_t w = first; w <= last; w++) {
        uint32_t lo = w == first ? (rel & 31) : 0;
        uint32_t hi = w == last ? ((rel + n - 1) & 31) : 31;
        uint32_t range = (hi == 31 ? ~0u : ((1u << (hi + 1)) - 1)) & ~((1u << lo) - 1);
        uint32_t old = b->bitmap.map[w];
        uint32_t now = intersect ? (old & (m[w] | ~range)) : (old | m[w]);
        b->count = b->count - static_cast<uint32_t>(__builtin_popcount(old)) +
                   static_cast<uint32_t>(__builtin_popcount(now));
        b->bitmap.map[w] = now;
    }
}
