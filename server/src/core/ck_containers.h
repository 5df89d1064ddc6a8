#pragma once
// Concurrency Kit hash sets whose replaced storage is freed through epoch
// reclamation (rvl_ck_malloc_get).

// The Concurrency Kit headers declare C functions without linkage guards.
extern "C" {
#include <ck_hs.h>
}

// At least 16 slots, seeded from the unit's own generator (or the process
// generator off units).
bool rvl_ck_hs_init(ck_hs_t *hs, unsigned int mode, ck_hs_hash_cb_t *hash,
    ck_hs_compare_cb_t *compare, unsigned long capacity);
void rvl_ck_hs_destroy(ck_hs_t *hs);
