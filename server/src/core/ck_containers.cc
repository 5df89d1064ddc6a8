/*
 * Creates and destroys Concurrency Kit hash sets, with the allocator that defers freeing given at
 * creation.
 */
#include <stdlib.h>

#include "core/ck_containers.h"
#include "core/pu.h"
#include "core/smr.h"

bool
rvl_ck_hs_init(ck_hs_t *hs, unsigned int mode, ck_hs_hash_cb_t *hash,
    ck_hs_compare_cb_t *compare, unsigned long capacity)
{
	rvl_pu_t *pu = rvl_pu_current();
	unsigned long seed = pu != nullptr ? (unsigned long)rvl_pu_rand(pu)
	                                   : (unsigned long)random();

	// A request for 0 or 10 slots becomes 16; one for 100 is passed on unchanged.
	if (capacity < 16)
		capacity = 16;
	return ck_hs_init(
	    hs, mode, hash, compare, rvl_ck_malloc_get(), capacity, seed);
}

void
rvl_ck_hs_destroy(ck_hs_t *hs)
{
	ck_hs_destroy(hs);
}
