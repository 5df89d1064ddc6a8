#pragma once
// A fixed-size ring of fixed-size records: the recent log records of a
// processing unit, the failure records of a watcher.

#include <stddef.h>
#include <stdint.h>

struct rvl_ring_log {
	unsigned int lock; // exchange-and-spin; guards everything below
	size_t entry_len;
	size_t num_items;
	uint32_t start; // slot of the oldest record
	uint32_t valid; // records held, at most num_items
	char *entries;  // num_items * entry_len bytes
};

bool rvl_ring_log_init(
    struct rvl_ring_log *log, size_t entry_len, size_t num_items);
void rvl_ring_log_deinit(struct rvl_ring_log *log);
void rvl_ring_log_add(
    struct rvl_ring_log *log, const void *entry, size_t valid_len);
// *num is the capacity of entries in records; it is lowered to the number
// copied. Records come oldest first.
void rvl_ring_log_fill(struct rvl_ring_log *log, void *entries, size_t *num);
