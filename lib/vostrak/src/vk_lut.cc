/*
 * Allocates, enlarges and releases the slot table through the allocator hooks, keeping every slot
 * it adds null so that an unused one reads as empty.
 */
#include "vk_lut.h"

#include <algorithm>
#include <cstring>

#include "vostrak/alloc.h"

bool
vk_lut_init(vk_lut_t *lut, uint32_t capacity)
{
	lut->capacity = 0;
	// Asks for at least one slot, since an allocation of zero bytes may return null and look like
	// a failure.
	lut->value = static_cast<void **>(
	    vkif_mem()->malloc(std::max<size_t>(capacity, 1) * sizeof(void *)));
	if (lut->value == nullptr)
		return false;
	std::memset(lut->value, 0, capacity * sizeof(void *));
	lut->capacity = capacity;
	return true;
}

bool
vk_lut_grow(vk_lut_t *lut, uint32_t i)
{
	if (i < lut->capacity)
		return true;
	// Sized in 64 bits: index UINT32_MAX needs 2^32 slots, which the 32-bit
	// capacity cannot count, so it is refused rather than wrapped.
	uint64_t want = std::max<uint64_t>(
	    2 * uint64_t{lut->capacity} + 2, uint64_t{i} + 1);
	// From capacity 4, slot 7 gives 10 slots and slot 20 gives 21.
	want = std::min<uint64_t>(want, UINT32_MAX);
	if (want <= i)
		return false;
	void *p = vkif_mem()->realloc(lut->value, want * sizeof(void *));
	if (p == nullptr)
		return false;
	lut->value = static_cast<void **>(p);
	std::memset(lut->value + lut->capacity, 0,
	    (want - lut->capacity) * sizeof(void *));
	lut->capacity = static_cast<uint32_t>(want);
	return true;
}

void
vk_lut_deinit(vk_lut_t *lut)
{
	vkif_mem()->free(lut->value);
	lut->value = nullptr;
	lut->capacity = 0;
}
