/*
 * Keeps a table of address ranges backed by files and serves memory reads from it. Inserts only
 * append entries; the first read after an insert sorts them by start address, and later reads
 * reuse that order for a binary search. Files are opened and mapped lazily, when a read first
 * needs an entry's data. vx_mm_init must come before any other call, and vx_mm_deinit releases the
 * mappings and the files opened here.
 */
#include "mm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

bool
vx_mm_init(vx_mm *mm, void *pmap, uint32_t capacity)
{
	memset(mm, 0, sizeof *mm);
	mm->pmap = pmap;
	if (capacity == 0)
		return true;
	mm->entries =
	    static_cast<vx_mm_entry *>(calloc(capacity, sizeof(vx_mm_entry)));
	mm->capacity = mm->entries ? capacity : 0;
	return mm->entries != nullptr;
}

// Doubles the table when full, starting from 1. Growing may move the array, so entry pointers from
// before the call must not be used afterwards. The new entry comes back zeroed, and clearing flag
// bit 1 forces a fresh sort.
static vx_mm_entry *
mm_append(vx_mm *mm, vx_error *error)
{
	if (mm->n_entry == mm->capacity) {
		uint32_t cap = mm->capacity ? mm->capacity * 2 : 1;
		auto *grown = static_cast<vx_mm_entry *>(
		    realloc(mm->entries, cap * sizeof(vx_mm_entry)));
		if (grown == nullptr) {
			vx_error_set(error, "failed to grow map", 0);
			return nullptr;
		}
		mm->entries = grown;
		mm->capacity = cap;
	}
	vx_mm_entry *e = &mm->entries[mm->n_entry++];
	memset(e, 0, sizeof *e);
	mm->flags &= ~1u;
	return e;
}

// The bf stays the caller's: flag 2 is not set, so vx_mm_deinit will not close it, and it must
// outlive the map.
bool
vx_mm_insert_bf(vx_mm *mm, vx_bf *bf, uint64_t start, uint64_t end,
    uint64_t offset, uint64_t data_size, vx_error *error)
{
	vx_mm_entry *e = mm_append(mm, error);
	if (e == nullptr)
		return false;
	e->bf = bf;
	if (bf != nullptr)
		snprintf(e->path, sizeof e->path, "%s", bf->path);
	e->start = start;
	e->end = end;
	e->offset = offset;
	e->data_size = data_size;
	return true;
}

bool
vx_mm_insert_path(vx_mm *mm, const char *path, uint64_t start, uint64_t end,
    uint64_t offset, uint64_t data_size, vx_error *error)
{
	// Checked before appending, so a refused path leaves no half-filled entry behind.
	if (strlen(path) >= 4096) {
		vx_error_set(error, "memory path exceeds maximum length", 4096);
		return false;
	}
	vx_mm_entry *e = mm_append(mm, error);
	if (e == nullptr)
		return false;
	strcpy(e->path, path);
	e->start = start;
	e->end = end;
	e->offset = offset;
	e->data_size = data_size;
	return true;
}

ssize_t
vx_mm_read(vx_mm *mm, uint64_t addr, void *buffer, size_t len, vx_error *error)
{
	if (!(mm->flags & 1)) {
		std::sort(mm->entries, mm->entries + mm->n_entry,
		    [](const vx_mm_entry &a, const vx_mm_entry &b) {
			    return a.start < b.start;
		    });
		mm->flags |= 1;
	}
	vx_mm_entry *e = nullptr;
	uint32_t lo = 0, hi = mm->n_entry;
	// Ranges are half-open, so an address equal to end belongs to the next entry. The search
	// assumes that entries do not overlap.
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		vx_mm_entry *m = &mm->entries[mid];
		if (addr < m->start) {
			hi = mid;
		} else if (addr >= m->end) {
			lo = mid + 1;
		} else {
			e = m;
			break;
		}
	}
	if (e == nullptr) {
		vx_error_set(error, "failed to find memory map entry", addr);
		return -1;
	}
	if (e->data.data.address == nullptr && e->data_size != 0) {
		if (e->flags & 1) {
			vx_error_set(
			    error, "failed to load memory map entry", 0);
			return -1;
		}
		if (e->bf == nullptr) {
			// Without a process map the file is opened by its path directly.
			e->bf = vx_bf_open(e->path, VX_BF_OPEN_NO_PREFIX, 0);
			if (e->bf != nullptr)
				e->flags |= 2;
			if (e->bf == nullptr)
				vx_log_warning(
				    "Failed to load bf %s from process map\n",
				    e->path);
		}
		if (e->bf == nullptr ||
		    vx_bf_mmap(&e->data, e->bf, e->data_size, e->offset) ==
		        nullptr) {
			// Makes the failure permanent for this entry: later reads fail at once instead of
			// retrying the file.
			e->flags |= 1;
			vx_error_set(
			    error, "failed to load memory map entry", 0);
			return -1;
		}
	}
	if (len > e->end - addr) {
		vx_error_set(error, "read spans memory map entries", 0);
		return -1;
	}
	uint64_t at = addr - e->start;
	size_t copied = 0;
	// Bytes past the file data read as zero. With data_size 0x1000, a 16-byte read at offset 0xff8
	// copies 8 bytes and clears 8.
	if (at < e->data_size) {
		copied = static_cast<size_t>(
		    std::min<uint64_t>(len, e->data_size - at));
		memcpy(buffer, e->data.data.address + at, copied);
	}
	memset(static_cast<char *>(buffer) + copied, 0, len - copied);
	return static_cast<ssize_t>(len);
}

void
vx_mm_deinit(vx_mm *mm)
{
	for (uint32_t i = 0; i < mm->n_entry; i++) {
		vx_bf_munmap(&mm->entries[i].data);
		if (mm->entries[i].flags & 2)
			vx_bf_close(mm->entries[i].bf);
	}
	free(mm->entries);
	mm->entries = nullptr;
	mm->n_entry = mm->capacity = 0;
}
