// The sorted memory map of a core file: address ranges backed by ranges of
// files, read through lazily made mappings.
#pragma once

#include <sys/types.h>

#include "rovar/bf.h"

struct vx_mm_entry {
	uint64_t start, end;
	uint64_t data_size;
	uint64_t offset;
	char path[4096];
	vx_bf *bf;
	struct vx_bf_mmap data;
	unsigned
	    flags; // bit 0: loading the data failed (never retried); bit 1: bf opened here
};

struct vx_mm {
	vx_mm_entry *entries;
	uint32_t n_entry, capacity;
	void *
	    pmap; // the process map that finds files by path, when there is one
	unsigned flags; // bit 0: sorted
};

bool vx_mm_init(vx_mm *mm, void *pmap, uint32_t capacity);
bool vx_mm_insert_bf(vx_mm *mm, vx_bf *bf, uint64_t start, uint64_t end,
    uint64_t offset, uint64_t data_size, vx_error *error);
bool vx_mm_insert_path(vx_mm *mm, const char *path, uint64_t start,
    uint64_t end, uint64_t offset, uint64_t data_size, vx_error *error);
ssize_t vx_mm_read(
    vx_mm *mm, uint64_t addr, void *buffer, size_t len, vx_error *error);
void vx_mm_deinit(vx_mm *mm);
