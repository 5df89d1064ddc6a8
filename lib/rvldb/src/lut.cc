/*
 * Keeps a growable table of atomic pointers that can be read while it is being replaced. Growing
 * builds a larger block, copies the entries, publishes the block with a release store and hands
 * the old one to rvldb_defer, since a reader may still hold it. Teardown frees the block at once,
 * so no reader may remain by then.
 */
#include <cstring>
#include <new>

#include "rvldb/rvldb.h"

namespace {

constexpr uint32_t kMaxCapacity = (1u << 31) - 2;

rvldb_lut_block *
block_alloc(uint32_t capacity)
{
	size_t size = sizeof(rvldb_lut_block) +
	    size_t{capacity} * sizeof(std::atomic<void *>);
	auto *b = static_cast<rvldb_lut_block *>(
	    rvldb_allocator_get()->memory.malloc(size));
	if (b == nullptr)
		return nullptr;
	b->capacity = capacity;
	for (uint32_t i = 0; i < capacity; i++)
		new (&b->value[i]) std::atomic<void *>(nullptr);
	return b;
}

void
block_free(void *p)
{
	auto *b = static_cast<rvldb_lut_block *>(p);
	// Must equal the size computed in block_alloc, so capacity may not change once set.
	size_t size = sizeof(rvldb_lut_block) +
	    size_t{b->capacity} * sizeof(std::atomic<void *>);
	rvldb_allocator_get()->memory.free(b, size, false);
}

} // namespace

bool
rvldb_lut_init(rvldb_lut *lut, uint32_t capacity)
{
	rvldb_lut_block *b = block_alloc(capacity == 0 ? 8 : capacity);
	lut->block.store(b, std::memory_order_release);
	return b != nullptr;
}

bool
rvldb_lut_grow(rvldb_lut *lut, uint32_t i)
{
	rvldb_lut_block *old = lut->block.load(std::memory_order_acquire);
	uint32_t have = old != nullptr ? old->capacity : 0;
	if (i < have)
		return true;
	if (i >= kMaxCapacity)
		return false;
	rvldb_lut_block *b = block_alloc(i + 1);
	if (b == nullptr)
		return false;
	// An entry stored into the old block during this copy could be lost, so writers must be kept
	// out.
	for (uint32_t k = 0; k < have; k++)
		b->value[k].store(old->value[k].load(std::memory_order_relaxed),
		    std::memory_order_relaxed);
	lut->block.store(b, std::memory_order_release);
	if (old != nullptr)
		rvldb_defer(block_free, old);
	return true;
}

bool
rvldb_lut_grow_append(rvldb_lut *lut, uint32_t i)
{
	uint32_t cap = rvldb_lut_capacity(lut);
	if (i < cap)
		return true;
	if (cap > kMaxCapacity)
		return false;
	// With capacity 8, index 8 asks for index 17, which gives 18 slots.
	uint64_t want = uint64_t{cap} * 2 + 1;
	if (want < i)
		want = i;
	if (want >= kMaxCapacity)
		want = kMaxCapacity - 1;
	return rvldb_lut_grow(lut, static_cast<uint32_t>(want));
}

void
rvldb_lut_deinit(rvldb_lut *lut)
{
	rvldb_lut_block *b = lut->block.exchange(nullptr);
	if (b != nullptr)
		block_free(b);
}
