// Slab files: 4 MiB chunks of 4096-byte pages, mapped shared and written in
// place. Chunk identity is not stored; it is derived from the page headers.
#include "rvldb/slab.h"

#include "hs_publish.h"
#include "ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr int kMaxChecksumRetries = 8;

struct chunk_key {
	uint64_t id;
};

unsigned long
chunk_hash(const void *object, unsigned long)
{
	return static_cast<unsigned long>(
	    static_cast<const chunk_key *>(object)->id);
}

bool
chunk_compare(const void *a, const void *b)
{
	rvldb_hs_received(a);
	return static_cast<const chunk_key *>(a)->id ==
	    static_cast<const chunk_key *>(b)->id;
}

// Chunks are looked up through the id at the start of their record.
static_assert(offsetof(rvldb_slab_chunk, id) == 0);

// The checksum of a page's payload. A sync checksums pages writers may be
// storing into (the page is queued again then, and checksummed again at the
// next sync), so the payload is read as the cells are written: atomically,
// here a word at a time into a copy.
uint32_t
page_crc(const rvldb_page_header *page)
{
	static_assert(RVLDB_SLAB_HEADER_SIZE % 8 == 0 &&
	    RVLDB_SLAB_PAYLOAD_SIZE % 8 == 0);
	constexpr size_t words = RVLDB_SLAB_PAYLOAD_SIZE / 8;
	const auto *from = reinterpret_cast<const uint64_t *>(
	    reinterpret_cast<const uint8_t *>(page) + RVLDB_SLAB_HEADER_SIZE);
	uint64_t copy[words];
	for (size_t i = 0; i < words; i++)
		copy[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
	return rvldb_crc32c(0, copy, sizeof(copy));
}

bool
page_passes(const rvldb_page_header *page)
{
	uint32_t flags = __atomic_load_n(&page->flags, __ATOMIC_ACQUIRE);
	return !(flags & (RVLDB_PAGE_DIRTY | RVLDB_PAGE_CORRUPT)) &&
	    page_crc(page) == page->checksum;
}

bool
all_zero(const uint8_t *p, size_t n)
{
	return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

void
chunk_release(rvldb_slab_chunk *c)
{
	if (c->base != nullptr)
		munmap(c->base, RVLDB_SLAB_CHUNK_SIZE);
	delete c;
}

bool
chunk_insert(rvldb_slab *slab, rvldb_slab_chunk *c)
{
	unsigned long h = CK_HS_HASH(&slab->chunk_ce, chunk_hash, c);
	rvldb_hs_publish(c);
	if (!ck_hs_put(&slab->chunk_ce, h, c))
		return false;
	c->next.store(nullptr, std::memory_order_relaxed);
	rvldb_slab_chunk *tail = slab->tail.load(std::memory_order_relaxed);
	if (tail == nullptr)
		slab->active.store(c, std::memory_order_release);
	else
		tail->next.store(c, std::memory_order_release);
	slab->tail.store(c, std::memory_order_release);
	return true;
}

rvldb_slab_chunk *
chunk_new(uint8_t *base, uint64_t file_offset, uint64_t id)
{
	auto *c = new (std::nothrow) rvldb_slab_chunk;
	if (c == nullptr)
		return nullptr;
	c->id = id;
	c->base = base;
	c->file_offset = file_offset;
	memset(c->index, 0xff, sizeof(c->index));
	// No non-zero value yet: the minimum starts above every value.
	memset(c->bound_min, 0xff, sizeof(c->bound_min));
	memset(c->bound_max, 0, sizeof(c->bound_max));
	memset(c->bound_set, 0, sizeof(c->bound_set));
	c->bound_top = 0;
	c->offset = 0;
	c->next.store(nullptr);
	return c;
}

rvldb_page_header *
page_at(rvldb_slab_chunk *c, uint32_t slot)
{
	return reinterpret_cast<rvldb_page_header *>(
	    c->base + size_t{slot} * RVLDB_SLAB_PAGE_SIZE);
}

// Sets `bits` and reports whether DIRTY went from clear to set.
bool
set_flags(rvldb_page_header *page, uint32_t bits)
{
	uint32_t old = __atomic_fetch_or(&page->flags, bits, __ATOMIC_ACQ_REL);
	return (bits & RVLDB_PAGE_DIRTY) && !(old & RVLDB_PAGE_DIRTY);
}

void
slab_free(rvldb_slab *slab)
{
	for (rvldb_slab_chunk *c = slab->active.load(); c != nullptr;) {
		rvldb_slab_chunk *next = c->next.load();
		chunk_release(c);
		c = next;
	}
	for (rvldb_slab_chunk *c : slab->duplicates)
		chunk_release(c);
	ck_hs_destroy(&slab->chunk_ce);
	rvldb_file_delete(slab->file.handle);
	free(slab->file.path);
	rvldb_ring_destroy(slab->pages);
	delete slab;
}

void
slab_free_deferred(void *p)
{
	slab_free(static_cast<rvldb_slab *>(p));
}

// A page's first row guarded by a check value in the header word after the
// checksum (which covers only the payload). Zero there means a page written
// before the guard existed: its first row is then taken as it is.
uint32_t
low_guard(uint64_t low)
{
	uint32_t g = rvldb_crc32c(~0u, &low, sizeof(low));
	return g != 0 ? g : 1;
}

bool
page_is_zero(const rvldb_page_header *page)
{
	// An open marks every slot before the chain's last one NEXT, empty slots
	// too: that mark alone does not make a slot a page.
	constexpr size_t kFlags = offsetof(rvldb_page_header, flags);
	const auto *p = reinterpret_cast<const uint8_t *>(page);
	uint32_t flags = __atomic_load_n(&page->flags, __ATOMIC_ACQUIRE);
	return (flags & ~uint32_t{RVLDB_PAGE_NEXT}) == 0 &&
	    all_zero(p, kFlags) &&
	    all_zero(p + kFlags + sizeof(flags),
	        RVLDB_SLAB_PAGE_SIZE - kFlags - sizeof(flags));
}

// Whether the header's first row can be trusted and lies on a page boundary.
bool
low_plausible(const rvldb_slab *slab, const rvldb_page_header *page)
{
	if (page->reserved0 != 0 && page->reserved0 != low_guard(page->low))
		return false;
	return page->low % slab->pc == 0;
}

uint64_t
low_chunk(const rvldb_slab *slab, uint64_t low)
{
	return low / slab->pc / RVLDB_SLAB_CHUNK_PAGES;
}

// The end of the last range of the chunk at `at` that the file system holds
// data for, in slots: the slots after it are holes and read as zeros. A
// chunk's space is reserved ahead of its pages, so in a young chunk most of
// it is. Where the file system cannot tell (or the chunk's data is in many
// pieces) it is the whole chunk.
uint32_t
chunk_data_end(int fd, uint64_t at)
{
	constexpr int kMaxRanges = 64;
	const off_t chunk_end = static_cast<off_t>(at + RVLDB_SLAB_CHUNK_SIZE);
	off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
	if (data < 0)
		return errno == ENXIO ? 0u : uint32_t{RVLDB_SLAB_CHUNK_PAGES};
	off_t end = static_cast<off_t>(at);
	for (int i = 0; data < chunk_end; i++) {
		off_t hole = lseek(fd, data, SEEK_HOLE);
		if (hole < 0 || i == kMaxRanges)
			return RVLDB_SLAB_CHUNK_PAGES;
		end = hole < chunk_end ? hole : chunk_end;
		if (hole >= chunk_end)
			break;
		data = lseek(fd, hole, SEEK_DATA);
		if (data < 0) {
			if (errno != ENXIO)
				return RVLDB_SLAB_CHUNK_PAGES;
			break;
		}
	}
	uint64_t bytes = static_cast<uint64_t>(end) - at;
	return static_cast<uint32_t>(
	    (bytes + RVLDB_SLAB_PAGE_SIZE - 1) / RVLDB_SLAB_PAGE_SIZE);
}

// The last slot that is not wholly zero, or -1 for a chunk of zeros (space
// reserved for a chunk whose pages never reached the disk). Holes are not
// read.
int32_t
chunk_last_used(int fd, uint64_t at, uint8_t *base)
{
	int32_t end = static_cast<int32_t>(chunk_data_end(fd, at));
	for (int32_t slot = end - 1; slot >= 0; slot--)
		if (!page_is_zero(reinterpret_cast<rvldb_page_header *>(base +
		        size_t{static_cast<uint32_t>(slot)} *
		            RVLDB_SLAB_PAGE_SIZE)))
			return slot;
	return -1;
}

// Identifies a chunk by the vote of its page headers: the chunk most pages
// that verify place themselves in, else the one most plausible headers name.
// One damaged header can neither move a chunk nor make it unopenable.
uint64_t
chunk_identify(rvldb_slab *slab, uint8_t *base, int32_t last)
{
	// Each vote is the identifier a page names and its slot; sorted, the
	// votes for one identifier are a run, the first in slot order on top.
	// Of equal counts the identifier named first wins.
	std::vector<std::pair<uint64_t, uint32_t>> votes[2];
	for (int32_t slot = 0; slot <= last; slot++) {
		auto *page = reinterpret_cast<rvldb_page_header *>(base +
		    size_t{static_cast<uint32_t>(slot)} * RVLDB_SLAB_PAGE_SIZE);
		if (page_is_zero(page) || !low_plausible(slab, page))
			continue;
		uint64_t id = low_chunk(slab, page->low);
		for (int k = page_passes(page) ? 0 : 1; k < 2; k++)
			votes[k].push_back({id, static_cast<uint32_t>(slot)});
	}
	for (auto &list : votes) {
		if (list.empty())
			continue;
		std::sort(list.begin(), list.end());
		uint64_t best = 0;
		size_t best_count = 0;
		uint32_t best_slot = 0;
		for (size_t i = 0; i < list.size();) {
			size_t j = i;
			while (
			    j < list.size() && list[j].first == list[i].first)
				j++;
			if (j - i > best_count ||
			    (j - i == best_count &&
			        list[i].second < best_slot)) {
				best = list[i].first;
				best_count = j - i;
				best_slot = list[i].second;
			}
			i = j;
		}
		return best;
	}
	auto *first = reinterpret_cast<rvldb_page_header *>(
	    base + size_t{static_cast<uint32_t>(last)} * RVLDB_SLAB_PAGE_SIZE);
	return low_chunk(slab, first->low);
}

bool
record_corrupt(rvldb_slab *slab, rvldb_page_header *page, uint64_t low)
{
	try {
		slab->corrupt.push_back({page, low});
	} catch (...) {
		return false;
	}
	return true;
}

// Marks a page that failed its check by the recovery mode: recover keeps it
// flagged corrupt until a repaired sync, ignore accepts its bytes at once.
void
flag_failed_page(rvldb_slab *slab, rvldb_page_header *page)
{
	bool was_dirty = page->flags & RVLDB_PAGE_DIRTY;
	if (slab->recovery == RVLDB_SLAB_RECOVER) {
		if (was_dirty)
			_rvldb_slab_mark(slab, page);
		if (set_flags(page, RVLDB_PAGE_DIRTY | RVLDB_PAGE_CORRUPT))
			_rvldb_slab_mark(slab, page);
	} else {
		__atomic_fetch_and(&page->flags, ~uint32_t{RVLDB_PAGE_CORRUPT},
		    __ATOMIC_ACQ_REL);
		if (was_dirty)
			_rvldb_slab_mark(slab, page);
		if (set_flags(page, RVLDB_PAGE_DIRTY))
			_rvldb_slab_mark(slab, page);
	}
}

// Reports the rows of every page position of chunk `id` that no page holds:
// a page that cannot be placed held some of them, which ones is unknown.
bool
record_unplaced(rvldb_slab *slab, const uint16_t *index, uint64_t id)
{
	for (uint32_t cpo = 0; cpo < RVLDB_SLAB_CHUNK_PAGES; cpo++)
		if (index[cpo] >= RVLDB_SLAB_INDEX_BUSY &&
		    !record_corrupt(slab, nullptr,
		        (id * RVLDB_SLAB_CHUNK_PAGES + cpo) *
		            uint64_t{slab->pc}))
			return false;
	return true;
}

// Places the pages of a chunk. Physical slots are handed out in order, so
// every slot up to the last one that is not zero belongs to the chain, even
// when a damaged header says otherwise. A page that fails its checksum is
// corrupt; one whose header cannot be trusted (a zeroed slot, a first row
// outside the chunk, a page position claimed twice) cannot be placed, and
// the rows it may have held are reported instead. Without a recovery mode
// any of these fails the load.
bool
chunk_verify(rvldb_slab *slab, rvldb_slab_chunk *c, int32_t last, bool *failed,
    rvldb_error *error)
{
	bool unplaced = false;
	for (int32_t s = 0; s <= last; s++) {
		uint32_t slot = static_cast<uint32_t>(s);
		rvldb_page_header *page = page_at(c, slot);
		bool placeable = !page_is_zero(page) &&
		    low_plausible(slab, page) &&
		    low_chunk(slab, page->low) == c->id;
		uint32_t cpo = static_cast<uint32_t>(
		    page->low / slab->pc % RVLDB_SLAB_CHUNK_PAGES);
		bool twice = placeable && c->index[cpo] < RVLDB_SLAB_INDEX_BUSY;
		bool passes = placeable && !twice && page_passes(page);
		if (!passes) {
			if (slab->recovery == 0)
				return rvldb_error_set(error,
				    "page corruption detected", page->low);
			*failed = true;
			if (placeable && !twice) {
				if (!record_corrupt(slab, page, page->low))
					return rvldb_error_set(error,
					    "failed pushing dirty page", 0);
			} else if (twice) {
				// Two pages claim the same rows and either may be the stale
				// one: both are reported, the first keeps serving reads.
				rvldb_page_header *other =
				    page_at(c, c->index[cpo]);
				if (!record_corrupt(slab, page, page->low) ||
				    !record_corrupt(slab, other, other->low))
					return rvldb_error_set(error,
					    "failed pushing dirty page", 0);
				flag_failed_page(slab, other);
				placeable = false;
				unplaced = true;
			} else {
				unplaced = true;
			}
			if (placeable)
				flag_failed_page(slab, page);
		}
		if (placeable) {
			c->index[cpo] = static_cast<uint16_t>(slot);
			if (page->flags & RVLDB_PAGE_DATA)
				rvldb_slab_set_used(slab);
		}
		c->offset = slot + 1;
		// A cleared NEXT flag inside the chain would hide the pages after it.
		// The header is outside the checksum: setting it needs no re-sync.
		if (s < last)
			__atomic_fetch_or(&page->flags,
			    uint32_t{RVLDB_PAGE_NEXT}, __ATOMIC_ACQ_REL);
	}
	if (unplaced && !record_unplaced(slab, c->index, c->id))
		return rvldb_error_set(error, "failed pushing dirty page", 0);
	return true;
}

// Reports the rows of a chunk that duplicates another one's identifier, and
// keeps its mapping until the slab is released.
bool
chunk_report_duplicate(rvldb_slab *slab, rvldb_slab_chunk *c, int32_t last)
{
	for (int32_t s = 0; s <= last; s++) {
		rvldb_page_header *page = page_at(c, static_cast<uint32_t>(s));
		if (page_is_zero(page) || !low_plausible(slab, page) ||
		    low_chunk(slab, page->low) != c->id)
			continue;
		if (!record_corrupt(slab, nullptr, page->low))
			return false;
	}
	try {
		slab->duplicates.push_back(c);
	} catch (...) {
		return false;
	}
	return true;
}

// The chunks a slab holds now, by identifier.
std::vector<rvldb_slab_extent>
current_map(rvldb_slab *slab)
{
	std::vector<rvldb_slab_extent> out;
	for (rvldb_slab_chunk *c = slab->active.load(std::memory_order_acquire);
	     c != nullptr; c = c->next.load(std::memory_order_acquire)) {
		uint32_t slots = __atomic_load_n(&c->offset, __ATOMIC_ACQUIRE);
		out.push_back({c->id,
		    std::min(slots, uint32_t{RVLDB_SLAB_CHUNK_PAGES})});
	}
	std::sort(out.begin(), out.end(),
	    [](const rvldb_slab_extent &a, const rvldb_slab_extent &b) {
		    return a.id < b.id;
	    });
	return out;
}

// `map` with the chunks found missing or short added back, under `mutex`.
void
map_store(rvldb_slab *slab, std::vector<rvldb_slab_extent> map)
{
	for (const auto &m : slab->missing) {
		auto at = std::lower_bound(map.begin(), map.end(), m,
		    [](const rvldb_slab_extent &a, const rvldb_slab_extent &b) {
			    return a.id < b.id;
		    });
		if (at != map.end() && at->id == m.id)
			at->slots = std::max(at->slots, m.slots);
		else
			map.insert(at, m);
	}
	slab->map = std::move(map);
}

rvldb_slab_chunk *
chunk_create(rvldb_slab *slab, uint64_t id, uint64_t page_number)
{
	uint64_t at = slab->file.offset;
	rvldb_file_use file(slab->file.handle);
	if (file.fd() < 0)
		return nullptr;
	int rc = posix_fallocate(file.fd(), static_cast<off_t>(at),
	    static_cast<off_t>(RVLDB_SLAB_CHUNK_SIZE));
	if (rc != 0) {
		errno = rc;
		return nullptr;
	}
	void *base =
	    mmap(nullptr, RVLDB_SLAB_CHUNK_SIZE, PROT_READ | PROT_WRITE,
	        MAP_SHARED, file.fd(), static_cast<off_t>(at));
	if (base == MAP_FAILED)
		return nullptr;
	rvldb_slab_chunk *c = chunk_new(static_cast<uint8_t *>(base), at, id);
	if (c == nullptr) {
		munmap(base, RVLDB_SLAB_CHUNK_SIZE);
		return nullptr;
	}
	page_at(c, 0)->reserved0 = low_guard(page_number * slab->pc);
	__atomic_store_n(
	    &page_at(c, 0)->low, page_number * slab->pc, __ATOMIC_RELEASE);
	c->index[page_number % RVLDB_SLAB_CHUNK_PAGES] = 0;
	c->offset = 1;
	if (!chunk_insert(slab, c)) {
		chunk_release(c);
		return nullptr;
	}
	slab->file.offset += RVLDB_SLAB_CHUNK_SIZE;
	return c;
}

} // namespace

rvldb_slab_chunk *
rvldb_slab_chunk_find(rvldb_slab *slab, uint64_t id)
{
	rvldb_slab_chunk *c = slab->active.load(std::memory_order_acquire);
	for (int i = 0; i < 4 && c != nullptr; i++) {
		if (c->id == id)
			return c;
		c = c->next.load(std::memory_order_acquire);
	}
	if (c == nullptr)
		return nullptr;
	chunk_key key = {id};
	unsigned long h = CK_HS_HASH(&slab->chunk_ce, chunk_hash, &key);
	auto *found = static_cast<rvldb_slab_chunk *>(
	    ck_hs_get(&slab->chunk_ce, h, &key));
	rvldb_hs_received(found);
	return found;
}

namespace {
rvldb_slab *slab_load(rvldb_slab *slab, rvldb_error *error);
} // namespace

rvldb_slab *
rvldb_slab_open(
    const char *path, uint32_t value_bits, unsigned flags, rvldb_error *error)
{
	if (value_bits == 0 || value_bits * 8 >= 4040) {
		rvldb_error_set(error, "value_bits larger than a page", 0);
		return nullptr;
	}
	if ((flags & RVLDB_SLAB_RECOVER) && (flags & RVLDB_SLAB_IGNORE)) {
		rvldb_error_set(
		    error, "recovery flags are mutually exclusive ", 0);
		return nullptr;
	}
	auto *slab = new (std::nothrow) rvldb_slab;
	if (slab == nullptr) {
		rvldb_error_set(error, "internal allocation failure", errno);
		return nullptr;
	}
	slab->active.store(nullptr);
	slab->tail.store(nullptr);
	slab->flags.store(0);
	slab->value_bits = value_bits;
	slab->pc = 32256 / value_bits;
	slab->file.offset = 0;
	slab->file.path = strdup(path);
	slab->recovery = (flags & RVLDB_SLAB_RECOVER)
	    ? unsigned{RVLDB_SLAB_RECOVER}
	    : (flags & RVLDB_SLAB_IGNORE) ? unsigned{RVLDB_SLAB_IGNORE}
	                                  : 0u;
	slab->pages = rvldb_ring_create(RVLDB_SLAB_RING_SLOTS);
	slab->file.handle = slab->file.path != nullptr
	    ? rvldb_file_new(path, O_RDWR | O_CREAT, 0644)
	    : nullptr;
	if (slab->pages == nullptr || slab->file.handle == nullptr ||
	    !ck_hs_init(&slab->chunk_ce, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC,
	        chunk_hash, chunk_compare,
	        const_cast<ck_malloc *>(&rvldb_allocator_get()->memory), 16,
	        0)) {
		rvldb_error_set(error, "chunk cache creation failed", 0);
		rvldb_file_delete(slab->file.handle);
		free(slab->file.path);
		rvldb_ring_destroy(slab->pages);
		delete slab;
		return nullptr;
	}
	// The file stays open while its chunks are found; their mappings
	// outlive its descriptor.
	rvldb_slab *loaded = slab_load(slab, error);
	if (loaded == nullptr)
		slab_free(slab);
	return loaded;
}

namespace {

rvldb_slab *
slab_load(rvldb_slab *slab, rvldb_error *error)
{
	rvldb_file_use file(slab->file.handle);
	if (file.fd() < 0) {
		rvldb_error_set(error, "file creation failed", errno);
		return nullptr;
	}
	struct stat st;
	if (fstat(file.fd(), &st) != 0) {
		rvldb_error_set(error, "failed to fstat column", errno);
		return nullptr;
	}
	uint64_t size = static_cast<uint64_t>(st.st_size);
	if (size % RVLDB_SLAB_CHUNK_SIZE != 0) {
		rvldb_error_set(error, "invalid size for chunk", 0);
		return nullptr;
	}
	for (uint64_t at = 0; at < size; at += RVLDB_SLAB_CHUNK_SIZE) {
		void *base =
		    mmap(nullptr, RVLDB_SLAB_CHUNK_SIZE, PROT_READ | PROT_WRITE,
		        MAP_SHARED, file.fd(), static_cast<off_t>(at));
		if (base == MAP_FAILED) {
			rvldb_error_set(
			    error, "column memory map failure", errno);
			return nullptr;
		}
		int32_t last = chunk_last_used(
		    file.fd(), at, static_cast<uint8_t *>(base));
		if (last < 0) {
			munmap(base, RVLDB_SLAB_CHUNK_SIZE);
			continue;
		}
		uint64_t id =
		    chunk_identify(slab, static_cast<uint8_t *>(base), last);
		rvldb_slab_chunk *c =
		    chunk_new(static_cast<uint8_t *>(base), at, id);
		if (c == nullptr) {
			munmap(base, RVLDB_SLAB_CHUNK_SIZE);
			rvldb_error_set(
			    error, "internal allocation failure", ENOMEM);
			return nullptr;
		}
		bool failed = false;
		if (rvldb_slab_chunk_find(slab, id) != nullptr) {
			// Two chunks claim the same rows: without knowing which is stale,
			// the first serves reads and the rows of the other's pages are
			// reported. Its space stays in the file.
			if (slab->recovery == 0 ||
			    !chunk_report_duplicate(slab, c, last)) {
				rvldb_error_set(error,
				    slab->recovery == 0
				        ? "chunk map cache failure"
				        : "failed pushing dirty page",
				    0);
				chunk_release(c);
				return nullptr;
			}
			failed = true;
		} else {
			if (!chunk_insert(slab, c)) {
				chunk_release(c);
				rvldb_error_set(
				    error, "chunk map cache failure", 0);
				return nullptr;
			}
			if (!chunk_verify(slab, c, last, &failed, error)) {
				return nullptr;
			}
		}
		if (failed) {
			slab->flags.fetch_or(RVLDB_SLAB_CORRUPT);
			if (slab->recovery == RVLDB_SLAB_IGNORE)
				rvldb_slab_msync(slab, 0, nullptr, nullptr);
		}
	}
	slab->file.offset = size;
	try {
		slab->map = current_map(slab);
	} catch (...) {
		rvldb_error_set(error, "internal allocation failure", ENOMEM);
		return nullptr;
	}
	return slab;
}

} // namespace

void
rvldb_slab_close(rvldb_slab *slab)
{
	if (slab != nullptr)
		slab_free(slab);
}

void *
rvldb_slab_malloc(rvldb_slab *slab, uint64_t row, rvldb_slab_place *place)
{
	uint64_t p = row / slab->pc;
	uint64_t id = p / RVLDB_SLAB_CHUNK_PAGES;
	uint32_t cpo = static_cast<uint32_t>(p % RVLDB_SLAB_CHUNK_PAGES);
	rvldb_slab_chunk *c = rvldb_slab_chunk_find(slab, id);
	if (c == nullptr) {
		std::lock_guard<std::mutex> lock(slab->mutex);
		c = rvldb_slab_chunk_find(slab, id);
		if (c == nullptr)
			c = chunk_create(slab, id, p);
		if (c == nullptr)
			return nullptr;
	}
	uint16_t slot = __atomic_load_n(&c->index[cpo], __ATOMIC_ACQUIRE);
	while (slot >= RVLDB_SLAB_INDEX_BUSY) {
		uint16_t expect = RVLDB_SLAB_INDEX_NONE;
		if (slot == RVLDB_SLAB_INDEX_NONE &&
		    __atomic_compare_exchange_n(&c->index[cpo], &expect,
		        RVLDB_SLAB_INDEX_BUSY, false, __ATOMIC_ACQ_REL,
		        __ATOMIC_ACQUIRE)) {
			uint32_t s =
			    __atomic_fetch_add(&c->offset, 1, __ATOMIC_ACQ_REL);
			page_at(c, s)->reserved0 = low_guard(p * slab->pc);
			__atomic_store_n(&page_at(c, s)->low, p * slab->pc,
			    __ATOMIC_RELEASE);
			__atomic_store_n(&c->index[cpo],
			    static_cast<uint16_t>(s), __ATOMIC_RELEASE);
			if (s != 0 &&
			    set_flags(page_at(c, s - 1),
			        RVLDB_PAGE_NEXT | RVLDB_PAGE_DIRTY))
				_rvldb_slab_mark(slab, page_at(c, s - 1));
			slot = static_cast<uint16_t>(s);
			break;
		}
		__builtin_ia32_pause();
		slot = __atomic_load_n(&c->index[cpo], __ATOMIC_ACQUIRE);
	}
	if (place != nullptr)
		*place = {c, slot};
	uint8_t *payload = rvldb_page_payload(page_at(c, slot));
	return payload + uint64_t{slab->value_bits} * (row % slab->pc) / 8;
}

namespace {

template <class T>
void
page_bounds(rvldb_slab *slab, rvldb_page_header *page, uint64_t *lo,
    uint64_t *hi, uint16_t *set)
{
	const uint8_t *p = rvldb_page_payload(page);
	uint64_t mn = ~uint64_t{0};
	T mx = 0;
	uint32_t n = 0;
	for (uint32_t i = 0; i < slab->pc; i++) {
		T v = rvldb_cell_load<T>(p + size_t{i} * sizeof(T));
		if (v != 0) {
			mn = v < mn ? v : mn;
			n++;
		}
		mx = v > mx ? v : mx;
	}
	*lo = mn;
	*hi = mx;
	*set = static_cast<uint16_t>(n);
}

} // namespace

void
rvldb_slab_bounds_load(rvldb_slab *slab)
{
	rvldb_slab_foreach_page(slab, ~uint64_t{0}, 0,
	    [&](rvldb_page_header *page, rvldb_slab_chunk *c, uint32_t pi) {
		    uint64_t *lo = &c->bound_min[pi], *hi = &c->bound_max[pi];
		    uint16_t *set = &c->bound_set[pi];
		    switch (slab->value_bits) {
		    case 8:
			    page_bounds<uint8_t>(slab, page, lo, hi, set);
			    break;
		    case 16:
			    page_bounds<uint16_t>(slab, page, lo, hi, set);
			    break;
		    case 32:
			    page_bounds<uint32_t>(slab, page, lo, hi, set);
			    break;
		    case 64:
			    page_bounds<uint64_t>(slab, page, lo, hi, set);
			    break;
		    default:
			    *lo = 0;
			    *hi = ~uint64_t{0};
			    *set = 0;
			    break;
		    }
		    rvldb_slab_raise(&c->bound_top, *hi);
	    });
}

namespace {

// Sets the presence bits of a page's non-zero cells.
template <class T>
void
page_presence(const rvldb_slab *slab, rvldb_page_header *page, uint32_t *bits)
{
	const uint8_t *p = rvldb_page_payload(page);
	for (uint32_t i = 0; i < slab->pc; i++) {
		T v = rvldb_cell_load<T>(p + size_t{i} * sizeof(T));
		if (v != 0)
			bits[i / 32] |= 1u << (i % 32);
	}
}

} // namespace

bool
rvldb_slab_presence_ensure(rvldb_slab *slab, rvldb_slab_chunk *c)
{
	if (c->presence.load(std::memory_order_acquire) != nullptr)
		return true;
	const uint32_t words = rvldb_slab_presence_words(slab);
	auto *p = static_cast<uint32_t *>(
	    calloc(RVLDB_SLAB_CHUNK_PAGES, size_t{words} * sizeof(uint32_t)));
	if (p == nullptr)
		return false;
	// From the cells the chunk's pages hold already (none in a new chunk).
	// Every writer comes here before it stores, so no store is missed.
	uint64_t rows = uint64_t{slab->pc} * RVLDB_SLAB_CHUNK_PAGES;
	rvldb_slab_foreach_page(slab, c->id * rows, c->id * rows + rows - 1,
	    [&](rvldb_page_header *page, rvldb_slab_chunk *at, uint32_t pi) {
		    if (at != c)
			    return;
		    uint32_t *bits = p + size_t{pi} * words;
		    switch (slab->value_bits) {
		    case 8:
			    page_presence<uint8_t>(slab, page, bits);
			    break;
		    case 16:
			    page_presence<uint16_t>(slab, page, bits);
			    break;
		    case 32:
			    page_presence<uint32_t>(slab, page, bits);
			    break;
		    case 64:
			    page_presence<uint64_t>(slab, page, bits);
			    break;
		    default:
			    break;
		    }
	    });
	uint32_t *expect = nullptr;
	if (!c->presence.compare_exchange_strong(expect, p,
	        std::memory_order_acq_rel, std::memory_order_acquire))
		free(p); // another writer gave it first
	return true;
}

bool
rvldb_slab_place_of(rvldb_slab *slab, uint64_t row, rvldb_slab_place *out)
{
	uint64_t p = row / slab->pc;
	rvldb_slab_chunk *c =
	    rvldb_slab_chunk_find(slab, p / RVLDB_SLAB_CHUNK_PAGES);
	if (c == nullptr)
		return false;
	uint16_t pi = __atomic_load_n(
	    &c->index[p % RVLDB_SLAB_CHUNK_PAGES], __ATOMIC_ACQUIRE);
	if (pi >= RVLDB_SLAB_INDEX_BUSY)
		return false;
	*out = {c, pi};
	return true;
}

bool
rvldb_slab_page_offset(rvldb_slab *slab, uint64_t row, rvldb_slab_offset *out)
{
	uint64_t p = row / slab->pc;
	out->chunk = p / RVLDB_SLAB_CHUNK_PAGES;
	out->cpo = static_cast<uint32_t>(p % RVLDB_SLAB_CHUNK_PAGES);
	out->po = static_cast<uint32_t>(
	    uint64_t{slab->value_bits} * (row % slab->pc) / 8);
	return true;
}

bool
rvldb_slab_id_from_offset(
    rvldb_slab *slab, const rvldb_slab_offset *o, uint64_t *row)
{
	*row =
	    uint64_t{slab->pc} * (o->chunk * RVLDB_SLAB_CHUNK_PAGES + o->cpo) +
	    uint64_t{o->po} * 8 / slab->value_bits;
	return true;
}

void *
_rvldb_slab_get(
    rvldb_slab_cache *cache, const rvldb_slab_offset *o, rvldb_slab *slab)
{
	if (cache != nullptr && cache->page != nullptr &&
	    cache->chunk_id == o->chunk && cache->cpo == o->cpo)
		return rvldb_page_payload(cache->page) + o->po;
	rvldb_slab_chunk *c = rvldb_slab_chunk_find(slab, o->chunk);
	if (c == nullptr)
		return nullptr;
	uint16_t slot = __atomic_load_n(&c->index[o->cpo], __ATOMIC_ACQUIRE);
	if (slot >= RVLDB_SLAB_INDEX_BUSY)
		return nullptr;
	rvldb_page_header *page = page_at(c, slot);
	if (cache != nullptr) {
		cache->chunk_id = o->chunk;
		cache->cpo = o->cpo;
		cache->page = page;
		cache->chunk = c;
	}
	return rvldb_page_payload(page) + o->po;
}

void *
rvldb_slab_lookup(rvldb_slab *slab, uint64_t row, rvldb_slab_cache *cache,
    rvldb_page_header **page)
{
	rvldb_slab_offset o;
	rvldb_slab_page_offset(slab, row, &o);
	void *v = _rvldb_slab_get(cache, &o, slab);
	if (v != nullptr && page != nullptr)
		*page = rvldb_slab_page_of(v);
	return v;
}

void
_rvldb_slab_mark(rvldb_slab *slab, rvldb_page_header *page)
{
	while (!rvldb_ring_enqueue(slab->pages, page))
		rvldb_slab_msync(slab, 0, nullptr, nullptr);
}

void
rvldb_slab_page_written(rvldb_slab *slab, rvldb_page_header *page, bool data)
{
	uint32_t want =
	    RVLDB_PAGE_DIRTY | (data ? uint32_t{RVLDB_PAGE_DATA} : 0);
	uint32_t old = __atomic_load_n(&page->flags, __ATOMIC_ACQUIRE);
	while ((old & want) != want) {
		if (__atomic_compare_exchange_n(&page->flags, &old, old | want,
		        false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
			if (!(old & RVLDB_PAGE_DIRTY))
				_rvldb_slab_mark(slab, page);
			if (data)
				rvldb_slab_set_used(slab);
			return;
		}
	}
}

int (*rvldb_slab_msync_call)(void *, size_t, int) = ::msync;

bool
rvldb_slab_msync(rvldb_slab *slab, unsigned flags,
    rvldb_progress_cb_t *progress, void *closure, rvldb_error *error)
{
	// The first write-back failure's error number; 0 while none failed.
	int failed = 0;
	if ((flags & RVLDB_SYNC_REPAIRED) &&
	    (slab->flags.load() & RVLDB_SLAB_CORRUPT)) {
		for (auto &rec : slab->corrupt) {
			if (rec.page == nullptr)
				continue;
			__atomic_fetch_and(&rec.page->flags,
			    ~uint32_t{RVLDB_PAGE_CORRUPT}, __ATOMIC_ACQ_REL);
			if (set_flags(rec.page, RVLDB_PAGE_DIRTY))
				_rvldb_slab_mark(slab, rec.page);
		}
		slab->flags.fetch_and(~uint32_t{RVLDB_SLAB_CORRUPT});
		std::lock_guard<std::mutex> lock(slab->mutex);
		slab->missing.clear();
	}
	// The chunk map after this sync: what existed before its write-back.
	std::vector<rvldb_slab_extent> map;
	{
		std::lock_guard<std::mutex> lock(slab->mutex);
		map = current_map(slab);
	}
	struct store_map {
		rvldb_slab *slab;
		std::vector<rvldb_slab_extent> &map;
		~store_map()
		{
			std::lock_guard<std::mutex> lock(slab->mutex);
			map_store(slab, std::move(map));
		}
	} stored{slab, map};
	if (flags & RVLDB_SYNC_CHUNKS) {
		for (rvldb_slab_chunk *c =
		         slab->active.load(std::memory_order_acquire);
		     c != nullptr; c = c->next.load(std::memory_order_acquire))
			if (rvldb_slab_msync_call(
			        c->base, RVLDB_SLAB_CHUNK_SIZE, MS_SYNC) != 0 &&
			    failed == 0)
				failed = errno != 0 ? errno : EIO;
		if (failed != 0)
			return rvldb_error_set(error, "write-back failed",
			    static_cast<uint64_t>(failed));
		return true;
	}
	// The pages a failed write-back left dirty go first, then the queue.
	std::vector<rvldb_page_header *> again;
	{
		std::lock_guard<std::mutex> lock(slab->unsynced_mutex);
		again.swap(slab->unsynced);
	}
	std::vector<rvldb_page_header *> unsynced;
	uint64_t written = 0;
	size_t retried = 0;
	for (;;) {
		rvldb_page_header *page;
		void *entry;
		if (retried < again.size())
			page = again[retried++];
		else if (rvldb_ring_dequeue(slab->pages, &entry))
			page = static_cast<rvldb_page_header *>(entry);
		else
			break;
		for (int i = 0; i < kMaxChecksumRetries; i++) {
			__atomic_fetch_and(&page->flags,
			    ~uint32_t{RVLDB_PAGE_DIRTY}, __ATOMIC_ACQ_REL);
			uint32_t crc = page_crc(page);
			__atomic_store_n(
			    &page->checksum, crc, __ATOMIC_RELEASE);
			// A writer that dirtied the page meanwhile has queued it again.
			if (!(__atomic_load_n(&page->flags, __ATOMIC_ACQUIRE) &
			        RVLDB_PAGE_DIRTY) &&
			    __atomic_load_n(
			        &page->checksum, __ATOMIC_ACQUIRE) == crc)
				break;
		}
		if (rvldb_slab_msync_call(
		        page, RVLDB_SLAB_PAGE_SIZE, MS_SYNC) != 0) {
			if (failed == 0)
				failed = errno != 0 ? errno : EIO;
			// Still dirty: a writer finds it marked and does not queue
			// it again; the next sync writes it back (its checksum store
			// dirties the page for the system again, which a failed
			// write-back may have taken as clean).
			__atomic_fetch_or(&page->flags, uint32_t{RVLDB_PAGE_DIRTY},
			    __ATOMIC_ACQ_REL);
			unsynced.push_back(page);
		}
		if (++written % 512 == 0 && progress != nullptr)
			progress(closure);
	}
	if (failed == 0)
		return true;
	{
		std::lock_guard<std::mutex> lock(slab->unsynced_mutex);
		slab->unsynced.insert(
		    slab->unsynced.end(), unsynced.begin(), unsynced.end());
	}
	return rvldb_error_set(
	    error, "write-back failed", static_cast<uint64_t>(failed));
}

uint32_t
rvldb_slab_used(rvldb_slab *slab)
{
	return slab->flags.load() & RVLDB_SLAB_USED;
}

void
rvldb_slab_set_used(rvldb_slab *slab)
{
	if (!(slab->flags.load(std::memory_order_relaxed) & RVLDB_SLAB_USED))
		slab->flags.fetch_or(RVLDB_SLAB_USED);
}

bool
rvldb_slab_corrupted(rvldb_slab *slab, rvldb_error *error)
{
	if (slab->flags.load() & RVLDB_SLAB_CORRUPT)
		return !rvldb_error_set(error, "corrupt flag set", 0);
	return false;
}

bool
rvldb_slab_corrupted_rows(rvldb_slab *slab, rvldb_sb *sb, rvldb_error *error)
{
	if (!(slab->flags.load() & RVLDB_SLAB_CORRUPT))
		return true;
	for (auto &rec : slab->corrupt)
		if (!rvldb_sb_set_range(sb, rec.low, rec.low + slab->pc, error))
			return false;
	return true;
}

std::vector<rvldb_slab_extent>
rvldb_slab_map(rvldb_slab *slab)
{
	std::lock_guard<std::mutex> lock(slab->mutex);
	return slab->map;
}

bool
rvldb_slab_expect(rvldb_slab *slab, const std::vector<rvldb_slab_extent> &map,
    rvldb_error *error)
{
	std::lock_guard<std::mutex> lock(slab->mutex);
	const uint64_t chunk_rows = uint64_t{RVLDB_SLAB_CHUNK_PAGES} * slab->pc;
	bool lost = false;
	for (const auto &want : map) {
		rvldb_slab_chunk *c = rvldb_slab_chunk_find(slab, want.id);
		uint32_t have = c != nullptr ? c->offset : 0;
		if (have >= want.slots)
			continue;
		if (slab->recovery == 0)
			return rvldb_error_set(
			    error, "column data lost", want.id * chunk_rows);
		uint16_t none[RVLDB_SLAB_CHUNK_PAGES];
		if (c == nullptr)
			std::fill(std::begin(none), std::end(none),
			    uint16_t{RVLDB_SLAB_INDEX_NONE});
		if (!record_unplaced(slab, c != nullptr ? c->index : none,
		        want.id))
			return rvldb_error_set(
			    error, "failed pushing dirty page", 0);
		lost = true;
		if (slab->recovery == RVLDB_SLAB_RECOVER) {
			try {
				slab->missing.push_back(want);
			} catch (...) {
				return rvldb_error_set(
				    error, "internal allocation failure", ENOMEM);
			}
		}
	}
	if (lost) {
		slab->flags.fetch_or(RVLDB_SLAB_CORRUPT);
		try {
			map_store(slab, current_map(slab));
		} catch (...) {
			return rvldb_error_set(
			    error, "internal allocation failure", ENOMEM);
		}
	}
	return true;
}

bool
rvldb_slab_unlink(rvldb_slab *slab, rvldb_error *error)
{
	if (unlink(slab->file.path) != 0)
		return rvldb_error_set(error, "slab removal failed", errno);
	rvldb_defer(slab_free_deferred, slab);
	return true;
}

uint32_t
rvldb_slab_block_size(rvldb_slab *slab)
{
	return slab->value_bits;
}

namespace {

void
iterator_position(rvldb_slab_iterator *it, rvldb_slab_chunk *c)
{
	it->cursor = c;
	it->chunk = c != nullptr ? c->base : nullptr;
	it->pi = 0;
	it->skip = false;
}

rvldb_slab_chunk *
next_in_range(rvldb_slab_iterator *it)
{
	while (it->next_id <= it->end) {
		rvldb_slab_chunk *c =
		    rvldb_slab_chunk_find(it->slab, it->next_id);
		bool last = it->next_id == it->end;
		it->next_id++;
		if (c != nullptr)
			return c;
		if (last)
			break;
	}
	return nullptr;
}

} // namespace

void
rvldb_slab_iterator_init(rvldb_slab_iterator *it, rvldb_slab *slab)
{
	*it = {};
	it->slab = slab;
	it->end = ~uint64_t{0};
	it->length = slab->pc;
	it->block_size = slab->value_bits;
	iterator_position(it, slab->active.load(std::memory_order_acquire));
}

void
rvldb_slab_iterator_range(
    rvldb_slab_iterator *it, rvldb_slab *slab, uint64_t first, uint64_t last)
{
	*it = {};
	it->slab = slab;
	it->length = slab->pc;
	it->block_size = slab->value_bits;
	uint64_t rows = uint64_t{slab->pc} * RVLDB_SLAB_CHUNK_PAGES;
	it->next_id = first / rows;
	it->end = last / rows;
	iterator_position(it, next_in_range(it));
}

bool
_rvldb_slab_iterator_next(rvldb_slab_iterator *it)
{
	if (it->cursor == nullptr)
		return false;
	rvldb_slab_chunk *c = it->end == ~uint64_t{0} && it->next_id == 0
	    ? it->cursor->next.load(std::memory_order_acquire)
	    : next_in_range(it);
	iterator_position(it, c);
	return c != nullptr;
}
