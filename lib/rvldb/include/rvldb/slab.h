// Slabs: the paged, CRC-32C-checksummed, memory-mapped data file of a column.
#pragma once

extern "C" {
#include <ck_hs.h>
}

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <emmintrin.h>
#endif

#include "rvldb/rvldb.h"

enum : uint32_t {
	RVLDB_SLAB_PAGE_SIZE = 4096,
	RVLDB_SLAB_HEADER_SIZE = 64,
	RVLDB_SLAB_PAYLOAD_SIZE = RVLDB_SLAB_PAGE_SIZE - RVLDB_SLAB_HEADER_SIZE,
	RVLDB_SLAB_CHUNK_PAGES = 1024,
	RVLDB_SLAB_RING_SLOTS = 1024,
};
constexpr uint64_t RVLDB_SLAB_CHUNK_SIZE =
    uint64_t{RVLDB_SLAB_PAGE_SIZE} * RVLDB_SLAB_CHUNK_PAGES;

enum : uint32_t {
	RVLDB_PAGE_NEXT = 1,
	RVLDB_PAGE_DIRTY = 2,
	RVLDB_PAGE_CORRUPT = 4,
	RVLDB_PAGE_DATA = 8,
};

enum : uint32_t {
	RVLDB_SLAB_USED = 1,
	RVLDB_SLAB_CORRUPT = 2,
};

enum : unsigned {
	RVLDB_SLAB_RECOVER = 1,
	RVLDB_SLAB_IGNORE = 2,
};

enum : uint16_t {
	RVLDB_SLAB_INDEX_NONE = 0xFFFF,
	RVLDB_SLAB_INDEX_BUSY = 0xFFFE,
};

struct rvldb_page_header {
	uint32_t checksum; // CRC-32C of the payload
	uint32_t
	    reserved0; // check value of `low` (0 in pages written without one)
	uint64_t low;
	uint32_t flags;
	uint32_t reserved1;
	uint8_t remnant[40];
};
static_assert(sizeof(rvldb_page_header) == RVLDB_SLAB_HEADER_SIZE);

struct rvldb_ring;

struct rvldb_slab_chunk {
	uint64_t id;
	uint8_t *base;
	uint64_t file_offset;
	uint16_t index[RVLDB_SLAB_CHUNK_PAGES];
	uint32_t offset; // physical slots used
	std::atomic<rvldb_slab_chunk *> next;
	// Bounds of the non-zero values each physical slot's page holds, for
	// slabs of values up to 64 bits that keep them (fixed-width columns),
	// and how many of its cells hold a non-zero value: a page with fewer
	// holds zeros (unset rows read 0). The bounds only ever widen: a writer
	// widens them before it stores a value and counts the cell after, so a
	// reader may find them wider than the page's values, never narrower.
	uint64_t bound_min[RVLDB_SLAB_CHUNK_PAGES];
	uint64_t bound_max[RVLDB_SLAB_CHUNK_PAGES];
	uint16_t bound_set[RVLDB_SLAB_CHUNK_PAGES];
	// At least the largest of `bound_max`: widened with them (before the
	// value is stored), so that a reader can pass over every page of the
	// chunk when this summary already says none can hold what it wants.
	uint64_t bound_top;
	// Which cells of each physical slot's page hold a non-zero value, a bit
	// per cell (rvldb_slab_presence_words per slot), for slabs whose filters
	// ask whether a row is set without reading its value (dictionary
	// columns). Memory only: built from the cells when the column opens,
	// kept by its writers; null until then, and then filters read the cells.
	std::atomic<uint32_t *> presence{nullptr};

	~rvldb_slab_chunk() { free(presence.load(std::memory_order_relaxed)); }
};

// Where rvldb_slab_malloc placed a row: its chunk and physical slot.
struct rvldb_slab_place {
	rvldb_slab_chunk *chunk;
	uint32_t slot;
};

struct rvldb_slab_offset {
	uint64_t chunk;
	uint32_t cpo;
	uint32_t po;
};

struct rvldb_slab_cache {
	uint64_t chunk_id;
	uint32_t cpo;
	rvldb_page_header *page;
	rvldb_slab_chunk *chunk;
};

struct rvldb_slab_corrupt_page {
	rvldb_page_header *page; // null for rows no placed page holds
	uint64_t low;
};

// A chunk of a slab as the chunk map records it: its identifier and how
// many physical slots (pages) it held.
struct rvldb_slab_extent {
	uint64_t id;
	uint32_t slots;
};

struct rvldb_slab {
	ck_hs_t chunk_ce;
	std::atomic<rvldb_slab_chunk *> active;
	std::atomic<rvldb_slab_chunk *> tail;
	uint32_t value_bits;
	uint32_t pc;
	struct {
		char *path;
		rvldb_file *handle; // pinned while chunks are found or added
		uint64_t offset;
	} file;
	struct rvldb_ring *pages;
	std::mutex mutex;
	std::atomic<uint32_t> flags;
	unsigned recovery;
	std::vector<rvldb_slab_corrupt_page> corrupt;
	std::vector<rvldb_slab_chunk *>
	    duplicates; // chunks whose identifier another holds
	// The chunk map as of the last sync (or the open), under `mutex`, and
	// the chunks of it that an open found missing or short: recover mode
	// keeps them in the map (so later opens report them again) until a
	// repaired sync.
	std::vector<rvldb_slab_extent> map;
	std::vector<rvldb_slab_extent> missing;
	// Pages whose write-back failed, still dirty: the next sync writes them
	// back again. Under `unsynced_mutex`.
	std::mutex unsynced_mutex;
	std::vector<rvldb_page_header *> unsynced;
};

// Walks the chunks of a slab: every chunk in creation order, or the existing
// chunks of a row range in ascending identifier order. Within a chunk the
// caller visits physical slots from `pi` upwards and leaves after the first
// page whose NEXT flag is clear.
struct rvldb_slab_iterator {
	rvldb_slab_chunk *cursor;
	uint8_t *chunk;
	rvldb_slab *slab;
	uint64_t end;
	uint32_t pi;
	uint32_t length;
	bool skip;
	uint64_t row;
	uint32_t block_size;
	uint64_t next_id; // the next identifier to probe in a ranged walk
};

void rvldb_slab_iterator_init(rvldb_slab_iterator *it, rvldb_slab *slab);
void rvldb_slab_iterator_range(
    rvldb_slab_iterator *it, rvldb_slab *slab, uint64_t first, uint64_t last);
bool _rvldb_slab_iterator_next(rvldb_slab_iterator *it);

// CRC-32C with initial value 0 and no final inversion (the page checksum).
uint32_t rvldb_crc32c(uint32_t crc, const void *data, size_t length);
uint32_t rvldb_crc32c_sw(uint32_t crc, const void *data, size_t length);

rvldb_slab *rvldb_slab_open(
    const char *path, uint32_t value_bits, unsigned flags, rvldb_error *error);
// Releases the slab without removing its file (not deferred).
void rvldb_slab_close(rvldb_slab *slab);
void *rvldb_slab_malloc(
    rvldb_slab *slab, uint64_t row, rvldb_slab_place *place = nullptr);
void *_rvldb_slab_get(
    rvldb_slab_cache *cache, const rvldb_slab_offset *offset, rvldb_slab *slab);
bool rvldb_slab_page_offset(
    rvldb_slab *slab, uint64_t row, rvldb_slab_offset *out);
bool rvldb_slab_id_from_offset(
    rvldb_slab *slab, const rvldb_slab_offset *offset, uint64_t *row);
void _rvldb_slab_mark(rvldb_slab *slab, rvldb_page_header *page);
// Writes the dirty pages (or, with RVLDB_SYNC_CHUNKS, every chunk) back to
// the file. A write-back that fails leaves its page dirty for the next sync
// and makes this one fail, with the system's error number.
bool rvldb_slab_msync(rvldb_slab *slab, unsigned flags,
    rvldb_progress_cb_t *progress, void *closure,
    rvldb_error *error = nullptr);
// The write-back every slab uses: msync(2) unless a test replaces it.
extern int (*rvldb_slab_msync_call)(void *address, size_t length, int flags);
uint32_t rvldb_slab_used(rvldb_slab *slab);
void rvldb_slab_set_used(rvldb_slab *slab);
bool rvldb_slab_corrupted(rvldb_slab *slab, rvldb_error *error);
bool rvldb_slab_corrupted_rows(
    rvldb_slab *slab, rvldb_sb *sb, rvldb_error *error);
bool rvldb_slab_unlink(rvldb_slab *slab, rvldb_error *error);
// The chunk map as of the last sync, sorted by identifier.
std::vector<rvldb_slab_extent> rvldb_slab_map(rvldb_slab *slab);
// Checks the chunks found at open against a chunk map written earlier: a
// chunk that is gone, or that holds fewer pages than the map says, lost
// rows. Without a recovery mode that fails ("column data lost", code: the
// first row of the chunk); with one, the rows the lost pages may have held
// are reported as corrupt.
bool rvldb_slab_expect(rvldb_slab *slab,
    const std::vector<rvldb_slab_extent> &map, rvldb_error *error);
uint32_t rvldb_slab_block_size(rvldb_slab *slab);
rvldb_slab_chunk *rvldb_slab_chunk_find(rvldb_slab *slab, uint64_t id);

// Address of the row's value, or null when its page does not exist; fills
// `page` with the page header when asked.
void *rvldb_slab_lookup(rvldb_slab *slab, uint64_t row, rvldb_slab_cache *cache,
    rvldb_page_header **page);

// Marks the page after a write: DIRTY, plus DATA for a non-zero value; only
// the writer whose swap changed the flags queues the page.
void rvldb_slab_page_written(
    rvldb_slab *slab, rvldb_page_header *page, bool data);

// Raises `*at` to `value` unless it holds as much already.
inline void
rvldb_slab_raise(uint64_t *at, uint64_t value)
{
	uint64_t old = __atomic_load_n(at, __ATOMIC_ACQUIRE);
	while (value > old &&
	    !__atomic_compare_exchange_n(
	        at, &old, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		;
}

// Widens the bounds of a page, and its chunk's top, to take `value`; called
// before the value is stored, so a reader that sees the value sees bounds
// that hold it.
inline void
rvldb_slab_widen(const rvldb_slab_place &at, uint64_t value)
{
	uint64_t *lo = &at.chunk->bound_min[at.slot];
	uint64_t old = __atomic_load_n(lo, __ATOMIC_ACQUIRE);
	while (value < old &&
	    !__atomic_compare_exchange_n(
	        lo, &old, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		;
	rvldb_slab_raise(&at.chunk->bound_top, value);
	rvldb_slab_raise(&at.chunk->bound_max[at.slot], value);
}

// Stores `value` into the cell at `p` of a bounded page (values of 8 to 64
// bits): widens the page's bounds first, then counts the cell as set or
// unset after the exchange shows what it held.
template <class T>
inline void
rvldb_slab_bounded_store(const rvldb_slab_place &at, T *p, T value)
{
	static_assert(sizeof(T) <= 8);
	if (value != 0)
		rvldb_slab_widen(at, static_cast<uint64_t>(value));
	T old = __atomic_exchange_n(p, value, __ATOMIC_ACQ_REL);
	if ((old == 0) != (value == 0))
		__atomic_fetch_add(&at.chunk->bound_set[at.slot],
		    value != 0 ? 1 : 0xFFFF, __ATOMIC_RELEASE);
}

// The bounds of every value the page in physical slot `pi` holds, zeros of
// its unset cells included.
inline void
rvldb_slab_bounds(const rvldb_slab *slab, const rvldb_slab_chunk *c,
    uint32_t pi, uint64_t *lo, uint64_t *hi)
{
	uint32_t set = __atomic_load_n(&c->bound_set[pi], __ATOMIC_ACQUIRE);
	uint64_t mn = __atomic_load_n(&c->bound_min[pi], __ATOMIC_ACQUIRE);
	*hi = __atomic_load_n(&c->bound_max[pi], __ATOMIC_ACQUIRE);
	*lo = set >= slab->pc ? mn : 0;
}

// Sets the bounds of every placed page from the values it holds (values of
// 8 to 64 bits), and each chunk's top from them; run once after the slab is
// opened, before any writer.
void rvldb_slab_bounds_load(rvldb_slab *slab);

// Words of presence bits a page takes.
inline uint32_t
rvldb_slab_presence_words(const rvldb_slab *slab)
{
	return (slab->pc + 31) / 32;
}

// The presence bits of the page in physical slot `pi`, or null when the
// chunk keeps none.
inline const uint32_t *
rvldb_slab_presence(
    const rvldb_slab *slab, const rvldb_slab_chunk *c, uint32_t pi)
{
	const uint32_t *p = c->presence.load(std::memory_order_acquire);
	return p == nullptr ? nullptr
	                    : p + size_t{pi} * rvldb_slab_presence_words(slab);
}

// Gives the chunk its presence bits, set from the cells its pages hold,
// unless it has them (cells of 8 to 64 bits): every writer calls it before
// it stores into the chunk. False without memory.
bool rvldb_slab_presence_ensure(rvldb_slab *slab, rvldb_slab_chunk *c);

// After a store into cell `i` of a page with presence bits: makes the
// cell's bit say whether the cell holds a non-zero value. It reads the cell
// again after each change, so that of two writers racing on one cell the
// bit ends as the last value stored says.
template <class T>
inline void
rvldb_slab_presence_note(const rvldb_slab *slab, const rvldb_slab_place &at,
    uint32_t i, const T *cell)
{
	uint32_t *p = at.chunk->presence.load(std::memory_order_acquire);
	if (p == nullptr)
		return;
	uint32_t *w =
	    p + size_t{at.slot} * rvldb_slab_presence_words(slab) + i / 32;
	uint32_t bit = 1u << (i % 32);
	bool set = __atomic_load_n(cell, __ATOMIC_ACQUIRE) != 0;
	for (;;) {
		if (set)
			__atomic_fetch_or(w, bit, __ATOMIC_ACQ_REL);
		else
			__atomic_fetch_and(w, ~bit, __ATOMIC_ACQ_REL);
		bool now = __atomic_load_n(cell, __ATOMIC_ACQUIRE) != 0;
		if (now == set)
			return;
		set = now;
	}
}

// The chunk and physical slot of the page holding `row`; false when the
// page is not placed.
bool rvldb_slab_place_of(rvldb_slab *slab, uint64_t row, rvldb_slab_place *out);

inline rvldb_page_header *
rvldb_slab_page_of(const void *value)
{
	auto a = reinterpret_cast<uintptr_t>(value);
	return reinterpret_cast<rvldb_page_header *>(
	    a & ~uintptr_t{RVLDB_SLAB_PAGE_SIZE - 1});
}

inline uint8_t *
rvldb_page_payload(rvldb_page_header *page)
{
	return reinterpret_cast<uint8_t *>(page) + RVLDB_SLAB_HEADER_SIZE;
}

// 16-byte cells (u128, uuid) are read and written whole, so that a reader
// never sees half of a value a writer is storing: on x86-64 processors that
// announce AVX, an aligned 16-byte SSE move is one atomic access (both
// vendors guarantee it), as cheap as a plain copy; on other x86-64
// processors a reader never writes (a locked cmpxchg16b would: a read-only
// query would dirty the shared column pages, which are then written back,
// and fault on a read-only mapping): a writer stores with a locked
// cmpxchg16b inside a sequence lock, and a reader takes the two halves
// again until no store ran meanwhile; elsewhere, and under ThreadSanitizer
// (which must see the accesses as atomics), the compiler's 16-byte atomics.
// Cells are 16-byte aligned: pages are aligned and their payload begins at
// a multiple of 16.
#if defined(__SANITIZE_THREAD__)
#define RVLDB_CELL128_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RVLDB_CELL128_TSAN 1
#endif
#endif
#if defined(__x86_64__) && !defined(RVLDB_CELL128_TSAN)
#define RVLDB_CELL128_X86 1
// The processor's CPUID leaf 1 ECX, which says whether it announces AVX.
inline unsigned
rvldb_cell128_cpu_ecx()
{
	unsigned a, b, c, d;
	return __get_cpuid(1, &a, &b, &c, &d) ? c : 0;
}
// Chosen once at start from the processor; rvldb_cell128_cpu_set chooses
// again from the ECX given (tests force either path with it, before any
// cell is used).
inline bool rvldb_cell128_sse = (rvldb_cell128_cpu_ecx() & bit_AVX) != 0;
inline void
rvldb_cell128_cpu_set(unsigned ecx)
{
	rvldb_cell128_sse = (ecx & bit_AVX) != 0;
}

// The sequence locks of the path without AVX: one per stripe of cells,
// each on its own cache line; odd while a writer stores into a cell of
// its stripe.
struct alignas(64) rvldb_cell128_stripe {
	std::atomic<uint32_t> seq{0};
};
inline rvldb_cell128_stripe rvldb_cell128_stripes[64];

inline std::atomic<uint32_t> &
rvldb_cell128_seq(const void *p)
{
	uintptr_t a = reinterpret_cast<uintptr_t>(p) >> 4;
	return rvldb_cell128_stripes[(a ^ (a >> 6) ^ (a >> 12)) & 63].seq;
}
#else
inline void
rvldb_cell128_cpu_set(unsigned)
{}
#endif

inline rvldb_u128_t
rvldb_cell128_load(const void *p)
{
#ifdef RVLDB_CELL128_X86
	if (rvldb_cell128_sse) {
		__m128i v;
		// One instruction, which the compiler may not split.
		__asm__ volatile("movdqa %1, %0"
		                 : "=x"(v)
		                 : "m"(*static_cast<const __m128i *>(p)));
		rvldb_u128_t out;
		memcpy(&out, &v, 16);
		return out;
	}
	// Reads only: the two halves, taken again while a store ran
	// meanwhile in the cell's stripe.
	std::atomic<uint32_t> &seq = rvldb_cell128_seq(p);
	const auto *half = static_cast<const uint64_t *>(p);
	for (;;) {
		uint32_t before = seq.load(std::memory_order_acquire);
		if ((before & 1) != 0) {
			__builtin_ia32_pause();
			continue;
		}
		uint64_t lo = __atomic_load_n(&half[0], __ATOMIC_RELAXED);
		uint64_t hi = __atomic_load_n(&half[1], __ATOMIC_RELAXED);
		std::atomic_thread_fence(std::memory_order_acquire);
		if (seq.load(std::memory_order_relaxed) == before)
			return (rvldb_u128_t{hi} << 64) | lo;
	}
#else
	return __atomic_load_n(
	    static_cast<const rvldb_u128_t *>(p), __ATOMIC_RELAXED);
#endif
}

inline void
rvldb_cell128_store(void *p, rvldb_u128_t value)
{
#ifdef RVLDB_CELL128_X86
	if (rvldb_cell128_sse) {
		__m128i v;
		memcpy(&v, &value, 16);
		__asm__ volatile("movdqa %1, %0"
		                 : "=m"(*static_cast<__m128i *>(p))
		                 : "x"(v)
		                 : "memory");
		return;
	}
	// The stripe's lock, made odd by this writer alone.
	std::atomic<uint32_t> &seq = rvldb_cell128_seq(p);
	uint32_t s = seq.load(std::memory_order_relaxed);
	for (;;) {
		if ((s & 1) == 0 &&
		    seq.compare_exchange_weak(s, s + 1,
		        std::memory_order_acquire, std::memory_order_relaxed))
			break;
		if ((s & 1) != 0) {
			__builtin_ia32_pause();
			s = seq.load(std::memory_order_relaxed);
		}
	}
	std::atomic_thread_fence(std::memory_order_release);
	auto *cell = static_cast<rvldb_u128_t *>(p);
	uint64_t lo = 0, hi = 0;
	bool done;
	do {
		__asm__ volatile(
		    "lock cmpxchg16b %1"
		    : "=@ccz"(done), "+m"(*cell), "+a"(lo), "+d"(hi)
		    : "b"(static_cast<uint64_t>(value)),
		    "c"(static_cast<uint64_t>(value >> 64))
		    : "memory");
	} while (!done);
	seq.store(s + 2, std::memory_order_release);
#else
	__atomic_store_n(
	    static_cast<rvldb_u128_t *>(p), value, __ATOMIC_RELAXED);
#endif
}

// Reads the cell at `p`, which writers may store into meanwhile: cells of up
// to 8 bits to 64 bits are stored as atomics (rvldb_slab_bounded_store,
// the dictionary's cells) and so read as atomics; relaxed, for a cell's value
// orders nothing else. 16-byte cells are read whole (rvldb_cell128_load).
template <class T>
inline T
rvldb_cell_load(const void *p)
{
	if constexpr (sizeof(T) <= 8 && (sizeof(T) & (sizeof(T) - 1)) == 0) {
		return __atomic_load_n(static_cast<const T *>(p), __ATOMIC_RELAXED);
	} else {
		static_assert(sizeof(T) == 16);
		rvldb_u128_t w = rvldb_cell128_load(p);
		T v;
		memcpy(&v, &w, sizeof(T));
		return v;
	}
}

// The number in a cell of `width` bytes (1, 2, 4 or 8) as a u64.
inline uint64_t
rvldb_cell_load_width(const void *p, uint32_t width)
{
	switch (width) {
	case 1:
		return rvldb_cell_load<uint8_t>(p);
	case 2:
		return rvldb_cell_load<uint16_t>(p);
	case 4:
		return rvldb_cell_load<uint32_t>(p);
	default:
		return rvldb_cell_load<uint64_t>(p);
	}
}

// Visits the allocated pages of the chunks covering rows [first, last] (every
// chunk when first is all ones) in physical order: fn(page header), or
// fn(page header, chunk, physical slot).
template <class Fn>
void
rvldb_slab_foreach_page(
    rvldb_slab *slab, uint64_t first, uint64_t last, Fn &&fn)
{
	uint64_t rows_per_chunk = uint64_t{slab->pc} * RVLDB_SLAB_CHUNK_PAGES;
	auto walk = [&](rvldb_slab_chunk *c) {
		uint32_t used = __atomic_load_n(&c->offset, __ATOMIC_ACQUIRE);
		for (uint32_t pi = 0; pi < used && pi < RVLDB_SLAB_CHUNK_PAGES;
		     pi++) {
			auto *page = reinterpret_cast<rvldb_page_header *>(
			    c->base + size_t{pi} * RVLDB_SLAB_PAGE_SIZE);
			uint64_t low =
			    __atomic_load_n(&page->low, __ATOMIC_ACQUIRE);
			uint32_t cpo = static_cast<uint32_t>(
			    low / slab->pc % RVLDB_SLAB_CHUNK_PAGES);
			// A slot whose index entry is not yet published is still being set up.
			if (__atomic_load_n(&c->index[cpo], __ATOMIC_ACQUIRE) ==
			    pi) {
				if constexpr (std::is_invocable_v<Fn,
				                  rvldb_page_header *,
				                  rvldb_slab_chunk *, uint32_t>)
					fn(page, c, pi);
				else
					fn(page);
			}
			if (!(__atomic_load_n(&page->flags, __ATOMIC_ACQUIRE) &
			        RVLDB_PAGE_NEXT))
				break;
		}
	};
	if (first == ~uint64_t{0}) {
		for (rvldb_slab_chunk *c =
		         slab->active.load(std::memory_order_acquire);
		     c != nullptr; c = c->next.load(std::memory_order_acquire))
			walk(c);
		return;
	}
	uint64_t lo = first / rows_per_chunk, hi = last / rows_per_chunk;
	if (hi - lo < 256) {
		for (uint64_t id = lo; id <= hi; id++) {
			rvldb_slab_chunk *c = rvldb_slab_chunk_find(slab, id);
			if (c != nullptr)
				walk(c);
		}
		return;
	}
	// A wide, sparse span: cheaper to filter the chunk list than to probe ids.
	for (rvldb_slab_chunk *c = slab->active.load(std::memory_order_acquire);
	     c != nullptr; c = c->next.load(std::memory_order_acquire))
		if (c->id >= lo && c->id <= hi)
			walk(c);
}

// Visits the placed pages covering rows [first, last] (every page when first
// is all ones), in ascending row order within each chunk, from the chunks'
// index alone: fn(page header, chunk, physical slot, first row of the page).
// No page is read; a page's header is a memory page of its own, and the
// caller reads it only when it needs the page.
template <class Fn>
void
rvldb_slab_foreach_placed(
    rvldb_slab *slab, uint64_t first, uint64_t last, Fn &&fn)
{
	const uint64_t pc = slab->pc;
	uint64_t first_page = first == ~uint64_t{0} ? 0 : first / pc;
	uint64_t last_page = first == ~uint64_t{0} ? ~uint64_t{0} : last / pc;
	auto walk = [&](rvldb_slab_chunk *c) {
		uint64_t base = c->id * RVLDB_SLAB_CHUNK_PAGES;
		uint32_t from = first_page > base
		    ? static_cast<uint32_t>(first_page - base)
		    : 0;
		uint32_t to = last_page - base < RVLDB_SLAB_CHUNK_PAGES - 1
		    ? static_cast<uint32_t>(last_page - base)
		    : RVLDB_SLAB_CHUNK_PAGES - 1;
		for (uint32_t cpo = from; cpo <= to; cpo++) {
			uint16_t pi =
			    __atomic_load_n(&c->index[cpo], __ATOMIC_ACQUIRE);
			// Absent, or still being set up by a writer.
			if (pi >= RVLDB_SLAB_INDEX_BUSY)
				continue;
			fn(reinterpret_cast<rvldb_page_header *>(
			       c->base + size_t{pi} * RVLDB_SLAB_PAGE_SIZE),
			    c, uint32_t{pi}, (base + cpo) * pc);
		}
	};
	uint64_t rows_per_chunk = pc * RVLDB_SLAB_CHUNK_PAGES;
	if (first != ~uint64_t{0}) {
		uint64_t lo = first / rows_per_chunk,
		         hi = last / rows_per_chunk;
		if (hi - lo < 256) {
			for (uint64_t id = lo; id <= hi; id++) {
				rvldb_slab_chunk *c =
				    rvldb_slab_chunk_find(slab, id);
				if (c != nullptr)
					walk(c);
			}
			return;
		}
	}
	// Every chunk, or a wide, sparse span: the chunk list, filtered.
	for (rvldb_slab_chunk *c = slab->active.load(std::memory_order_acquire);
	     c != nullptr; c = c->next.load(std::memory_order_acquire))
		if (c->id >= first_page / RVLDB_SLAB_CHUNK_PAGES &&
		    c->id <= last_page / RVLDB_SLAB_CHUNK_PAGES)
			walk(c);
}
