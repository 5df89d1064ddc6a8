// Dictionary filters: texts and regular expressions become sets of string
// identifiers, then one streaming pass over the row-to-identifier slab.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dictionary.h"
#include "fw_common.h"
#include "qf/regex.h"

namespace {

struct summary_mask {
	uint32_t w[kSummaryBits / 32] = {};
	void
	add(uint32_t id)
	{
		uint32_t bit = id % kSummaryBits;
		w[bit / 32] |= 1u << (bit % 32);
	}
	bool
	hits(const rvldb_page_header *page) const
	{
		const auto *s =
		    reinterpret_cast<const uint32_t *>(page->remnant);
		for (uint32_t i = 0; i < kSummaryBits / 32; i++)
			if (__atomic_load_n(&s[i], __ATOMIC_RELAXED) & w[i])
				return true;
		return false;
	}
};

// A whole page (one block) against one identifier, four cells at a time.
void
apply_single(_rvldb_sb_block *b, const uint32_t *cells, uint32_t only,
    bool inclusive, bool intersect)
{
	static_assert(RVLDB_SB_BLOCK_ROWS % 16 == 0);
	const __m128i want = _mm_set1_epi32(static_cast<int>(only));
	for (uint32_t w = 0; w < RVLDB_SB_BLOCK_ROWS / 32 + 1; w++) {
		uint32_t m = 0;
		uint32_t end = (w + 1) * 32 < RVLDB_SB_BLOCK_ROWS
		    ? 32
		    : RVLDB_SB_BLOCK_ROWS - w * 32;
		for (uint32_t i = 0; i < end; i += 4) {
			__m128i v =
			    _mm_loadu_si128(reinterpret_cast<const __m128i *>(
			        cells + w * 32 + i));
			uint32_t eq = static_cast<uint32_t>(_mm_movemask_ps(
			    _mm_castsi128_ps(_mm_cmpeq_epi32(v, want))));
			m |= eq << i;
		}
		uint32_t range = end == 32 ? ~0u : (1u << end) - 1;
		if (!inclusive)
			m = ~m & range;
		uint32_t old = b->bitmap.map[w];
		b->bitmap.map[w] = intersect ? (old & (m | ~range)) : (old | m);
	}
	b->count = rvldb_sb_block_bits(b);
}

// Whether the page's presence bits settle a test for set (or, inclusive,
// unset) rows: the rows that match, as the block's words (the page and the
// block cover the same rows). False when the page has no match.
bool
presence_words(const uint32_t *presence, uint32_t pc, bool inclusive,
    uint32_t m[RVLDB_SB_BLOCK_ROWS / 32 + 1])
{
	static_assert(RVLDB_SB_BLOCK_ROWS % 16 == 0);
	uint32_t any = 0;
	for (uint32_t w = 0; w < RVLDB_SB_BLOCK_ROWS / 32 + 1; w++) {
		uint32_t bits = w * 32 < pc
		    ? __atomic_load_n(&presence[w], __ATOMIC_RELAXED)
		    : 0;
		uint32_t range = rvldb_sb_word_range(w, 0, pc);
		m[w] = (inclusive ? ~bits : bits) & range;
		any |= m[w];
	}
	return any != 0;
}

void
add_group_members(const group *g, std::vector<uint32_t> *ids)
{
	uint32_t n = g->len.load(std::memory_order_acquire);
	for (uint32_t i = 0; i < n; i++)
		if (g->fingerprints[i] != kRemovedMember)
			ids->push_back(g->fingerprints[i]);
}

bool
unique_scan(rvldb_sb *sb, string_column *sc, const std::vector<uint32_t> &ids,
    rvldb_error *error)
{
	std::vector<uint64_t> rows;
	for (uint32_t id : ids) {
		string_value *v = dict_by_id(sc, id);
		if (v == nullptr)
			continue;
		uint64_t r = v->unique_row.load();
		if (r != kUnknownRow)
			rows.push_back(r);
	}
	std::sort(rows.begin(), rows.end());
	if (sb->compose == RVLDB_SB_C_INTERSECT) {
		for (size_t i = 0; i < sb->length; i++) {
			_rvldb_sb_block *b = sb->blocks[i];
			b->modified = 0xff;
			for (uint32_t bit = 0; bit < RVLDB_SB_BLOCK_ROWS; bit++)
				if (rvldb_sb_block_test(b, bit) &&
				    !std::binary_search(rows.begin(),
				        rows.end(), b->start + bit))
					rvldb_sb_block_clear(b, bit);
		}
	} else {
		for (size_t i = 0; i < rows.size();) {
			size_t j = i + 1;
			while (j < rows.size() && rows[j] == rows[j - 1] + 1)
				j++;
			if (!rvldb_sb_set_range(
			        sb, rows[i], rows[j - 1] + 1, error)) {
				rvldb_sb_end(sb);
				return false;
			}
			i = j;
		}
	}
	rvldb_sb_end(sb);
	return true;
}

} // namespace

bool
dict_scan(rvldb_sb *sb, string_column *sc, std::vector<uint32_t> &ids,
    bool inclusive, rvldb_error *error)
{
	rvldb_sb_compose previous = sb->compose;
	if (!rvldb_sb_begin(sb, RVLDB_SB_C_INTERSECT))
		return rvldb_error_set(error, "bitmap transaction failed", 0);
	std::sort(ids.begin(), ids.end());
	ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
	if (ids.empty()) {
		if (inclusive || previous != RVLDB_SB_C_CREATED) {
			if (!inclusive)
				sb->compose =
				    previous; // every row matches: the set stays as it was
			rvldb_sb_end(sb);
			return true;
		}
		// An exclusive first filter naming no known text selects every row
		// with a page: scan for an identifier no cell holds.
		ids.push_back(kNoString);
	}
	if (sc->unique && inclusive)
		return unique_scan(sb, sc, ids, error);
	bool intersect = sb->compose == RVLDB_SB_C_INTERSECT;
	// Cleared and never-written cells hold 0 without a trace in the summary.
	bool use_summary = ids.front() != 0;
	summary_mask mask;
	for (uint32_t id : ids)
		mask.add(id);
	uint64_t first, last;
	rvldb_sb_span(sb, &first, &last);
	const bool single = ids.size() == 1;
	const uint32_t only = ids.front();
	// Many identifiers: a bit per identifier instead of a search per row.
	std::vector<uint64_t> member;
	if (ids.size() > 8) {
		member.assign(ids.back() / 64 + 1, 0);
		for (uint32_t id : ids)
			member[id / 64] |= uint64_t{1} << (id % 64);
	}
	const uint64_t member_ids = member.size() * 64;
	// Whether a row is set (or unset) is told by the pages' presence bits
	// where a page fills a block of its own; the cells are not read.
	const uint32_t pc = sc->sparse->pc;
	const bool presence_test =
	    single && only == 0 && pc == RVLDB_SB_BLOCK_ROWS;
	static_assert(RVLDB_SB_BLOCK_ROWS == RVLDB_SLAB_PAYLOAD_SIZE / 4,
	    "a page of identifiers covers one block of a row set");
	rvldb_slab_foreach_placed(sc->sparse, first, last,
	    [&](rvldb_page_header *page, rvldb_slab_chunk *c, uint32_t pi,
	        uint64_t low) {
		    const uint32_t *presence = presence_test
		        ? rvldb_slab_presence(sc->sparse, c, pi)
		        : nullptr;
		    if (presence != nullptr) {
			    uint32_t m[RVLDB_SB_BLOCK_ROWS / 32 + 1];
			    // A page without a match adds nothing to a fresh set, and
			    // an untouched block range is cleared from a narrowed one.
			    if (!presence_words(presence, pc, inclusive, m))
				    return;
			    uint32_t rel;
			    _rvldb_sb_block *b = rvldb_sb_bitmap_batch(
			        sb, low, RVLDB_SB_BLOCK_ROWS, &rel);
			    if (b == nullptr)
				    return;
			    // The page's first row starts the block (rel is 0).
			    for (uint32_t w = 0;
			         w < RVLDB_SB_BLOCK_ROWS / 32 + 1; w++) {
				    uint32_t range =
				        rvldb_sb_word_range(w, 0, pc);
				    uint32_t old = b->bitmap.map[w];
				    b->bitmap.map[w] = intersect
				        ? (old & (m[w] | ~range))
				        : (old | m[w]);
			    }
			    b->count = rvldb_sb_block_bits(b);
			    return;
		    }
		    bool hits = !use_summary || mask.hits(page);
		    if (inclusive && !hits)
			    return;
		    uint32_t rel;
		    _rvldb_sb_block *b = rvldb_sb_bitmap_batch(
		        sb, low, RVLDB_SB_BLOCK_ROWS, &rel);
		    if (b == nullptr || (!inclusive && !hits && intersect))
			    return;
		    const auto *cells = reinterpret_cast<const uint32_t *>(
		        rvldb_page_payload(page));
		    if (single && rel == 0) {
			    apply_single(b, cells, only, inclusive, intersect);
		    } else if (single) {
			    rvldb_sb_apply(b, rel, RVLDB_SB_BLOCK_ROWS,
			        intersect, [&](uint32_t i) {
				        return (__atomic_load_n(&cells[i],
				                    __ATOMIC_RELAXED) ==
				                   only) == inclusive;
			        });
		    } else if (!member.empty()) {
			    rvldb_sb_apply(b, rel, RVLDB_SB_BLOCK_ROWS,
			        intersect, [&](uint32_t i) {
				        uint32_t id = __atomic_load_n(
				            &cells[i], __ATOMIC_RELAXED);
				        bool in = id < member_ids &&
				            ((member[id / 64] >> (id % 64)) &
				                1);
				        return in == inclusive;
			        });
		    } else {
			    rvldb_sb_apply(b, rel, RVLDB_SB_BLOCK_ROWS,
			        intersect, [&](uint32_t i) {
				        uint32_t id = __atomic_load_n(
				            &cells[i], __ATOMIC_RELAXED);
				        return std::binary_search(ids.begin(),
				                   ids.end(), id) == inclusive;
			        });
		    }
	    });
	rvldb_sb_end(sb);
	return true;
}

bool
dict_collect_texts(string_column *sc, const char *const *texts, size_t count,
    bool apply_groups, std::vector<uint32_t> *ids, rvldb_error *error)
{
	try {
		ids->reserve(count);
		for (size_t i = 0; i < count; i++) {
			const char *t = texts[i];
			if (t == nullptr) {
				ids->push_back(0);
				continue;
			}
			if (apply_groups) {
				uint32_t gid = dict_group_text_id(t);
				if (gid != 0) {
					if (group *g = dict_group_find(sc, gid))
						add_group_members(g, ids);
					continue;
				}
			}
			string_value *v = dict_find(sc, t);
			if (v == nullptr)
				continue;
			if (apply_groups &&
			    v->group.load(std::memory_order_acquire) != 0)
				continue;
			ids->push_back(v->index);
		}
	} catch (...) {
		return rvldb_error_set(
		    error, "internal allocation failure", 12);
	}
	return true;
}

bool
dict_filter(rvldb_sb *sb, void *md, const char *const *texts, size_t count,
    bool inclusive, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	std::vector<uint32_t> ids;
	if (!dict_collect_texts(
	        sc, texts, count, dict_grouping(sc), &ids, error))
		return false;
	return dict_scan(sb, sc, ids, inclusive, error);
}

bool
dict_group_filter(rvldb_sb *sb, void *md, const char *const *texts,
    size_t count, bool inclusive, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	std::vector<uint32_t> ids;
	if (!dict_collect_texts(sc, texts, count, false, &ids, error))
		return false;
	return dict_scan(sb, sc, ids, inclusive, error);
}

namespace {

// Collects the identifiers whose text (a group's text for grouped ones)
// matches, or for an exclusive filter does not match, and scans them.
template <class Matches>
bool
dict_text_select(rvldb_sb *sb, string_column *sc, Matches &&matches,
    bool inclusive, rvldb_error *error)
{
	std::vector<uint32_t> ids;
	try {
		if (!inclusive)
			ids.push_back(0);
		ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
		void *object;
		while (ck_hs_next(&sc->group_index, &it, &object)) {
			rvldb_hs_received(object);
			auto *g = static_cast<group *>(object);
			std::vector<uint32_t> members;
			add_group_members(g, &members);
			if (!members.empty() &&
			    matches(g->group_id_str) == inclusive)
				ids.insert(
				    ids.end(), members.begin(), members.end());
		}
		uint32_t n = dict_last_id(sc);
		for (uint32_t id = 1; id <= n; id++) {
			string_value *v = dict_by_id(sc, id);
			if (v == nullptr ||
			    v->group.load(std::memory_order_acquire) != 0)
				continue;
			if (matches(v->value) == inclusive)
				ids.push_back(id);
		}
	} catch (...) {
		return rvldb_error_set(error, "allocation failure", 12);
	}
	return dict_scan(sb, sc, ids, true, error);
}

} // namespace

// Expressions and needles are matched against the text a stored text
// stands for (rvldb_stored_text), as the result documents show it: a quote
// kept as \" in the dictionary is matched by a quote.
bool
dict_regexec(rvldb_sb *sb, void *md, const qf_regex *re, bool inclusive,
    rvldb_error *error)
{
	std::string scratch;
	return dict_text_select(
	    sb, static_cast<string_column *>(md),
	    [re, &scratch](const char *text) {
		    return qf_regex_matches(
		        re, rvldb_stored_text(text, &scratch));
	    },
	    inclusive, error);
}

bool
dict_contains(rvldb_sb *sb, string_column *sc, const char *needle,
    bool inclusive, rvldb_error *error)
{
	std::string scratch;
	return dict_text_select(
	    sb, sc,
	    [needle, &scratch](const char *text) {
		    return strstr(rvldb_stored_text(text, &scratch), needle) !=
		        nullptr;
	    },
	    inclusive, error);
}
