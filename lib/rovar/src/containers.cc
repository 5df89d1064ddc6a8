/*
 * Three growable containers over malloc: an array with its header and items in one block, a table
 * of pointers by index, and a pool that hands out fixed-size items from rows. Growing the array or
 * the table may move its storage, so callers must reload pointers into it. Pool items stay put,
 * because only the table of row descriptors is reallocated. Failures come back as false or null.
 */
#include "rovar/containers.h"

#include <cstdlib>

#include "rovar/vx.h"

bool
vx_array_create(void **handle, size_t item_size, uint32_t capacity)
{
	auto *h = static_cast<vx_array_header *>(
	    malloc(sizeof(vx_array_header) + capacity * item_size));
	if (h == nullptr)
		return false;
	h->size = 0;
	h->capacity = capacity;
	*handle = h;
	return true;
}

bool
vx_array_grow(void **handle, size_t item_size, uint32_t count)
{
	auto *h = static_cast<vx_array_header *>(*handle);
	if (h->capacity > count)
		return true;
	// Here count is the index that must fit, so the capacity has to end above it. With size 4 and
	// count 4, c becomes (12 + 3) / 2 = 7; the + 3 lets growth start from 0. The 64-bit c cannot
	// wrap before the range check below.
	uint64_t c = h->size;
	while (c <= count)
		c = (3 * c + 3) / 2;
	if (c > UINT32_MAX)
		return false;
	auto *n = static_cast<vx_array_header *>(
	    realloc(h, sizeof(vx_array_header) + c * item_size));
	// A failed realloc leaves the old block intact, and *handle still points to it.
	if (n == nullptr)
		return false;
	n->capacity = static_cast<uint32_t>(c);
	*handle = n;
	return true;
}

void
vx_array_destroy(void *handle)
{
	free(handle);
}

bool
vx_lut_init(vx_lut *lut, uint32_t capacity)
{
	// Zero capacity still allocates one slot, so a null value means failure alone.
	lut->value = static_cast<void **>(
	    calloc(capacity ? capacity : 1, sizeof(void *)));
	lut->capacity = lut->value ? capacity : 0;
	return lut->value != nullptr;
}

// New slots are zeroed, so a skipped index reads as empty rather than as
// whatever the allocator left there.
bool
vx_lut_grow(vx_lut *lut, uint32_t i)
{
	if (i < lut->capacity)
		return true;
	// For this index, i + 1 would wrap the 32-bit capacity to 0.
	if (i == UINT32_MAX)
		return false;
	auto *v = static_cast<void **>(
	    realloc(lut->value, (size_t(i) + 1) * sizeof(void *)));
	if (v == nullptr)
		return false;
	memset(v + lut->capacity, 0,
	    (size_t(i) + 1 - lut->capacity) * sizeof(void *));
	lut->value = v;
	lut->capacity = i + 1;
	return true;
}

void
vx_lut_deinit(vx_lut *lut)
{
	free(lut->value);
	lut->value = nullptr;
	lut->capacity = 0;
}

bool
vx_objpool_init(
    vx_objpool *pool, size_t item_size, uint32_t row_len, uint32_t row_count)
{
	if (row_len == 0 || (row_len & (row_len - 1)) != 0) {
		vx_log_warning("objpool row size must be power of 2\n");
		return false;
	}
	if (row_count == 0)
		row_count = 1;
	memset(pool, 0, sizeof *pool);
	pool->rows = static_cast<vx_objpool_row *>(
	    calloc(row_count, sizeof(vx_objpool_row)));
	if (pool->rows == nullptr)
		return false;
	pool->rows[0].items = malloc(item_size * row_len);
	if (pool->rows[0].items == nullptr) {
		free(pool->rows);
		return false;
	}
	pool->item_size = item_size;
	pool->row_len = row_len;
	pool->row_mask = row_len - 1;
	// Shift and mask replace division: with row_len 8 they are 3 and 7, so item 13 is row 1, slot
	// 5.
	pool->row_shift = static_cast<uint32_t>(__builtin_ctz(row_len));
	pool->row_capacity = row_count;
	return true;
}

void *
vx_objpool_next(vx_objpool *pool)
{
	vx_objpool_row *row = &pool->rows[pool->row_index];
	if (row->size < pool->row_len)
		return static_cast<char *>(row->items) +
		    pool->item_size * row->size++;
	if (pool->row_index + 1 == pool->row_capacity) {
		uint32_t cap = pool->row_capacity * 2;
		auto *rows = static_cast<vx_objpool_row *>(
		    realloc(pool->rows, cap * sizeof(vx_objpool_row)));
		if (rows == nullptr)
			return nullptr;
		// Destroy frees items for every row up to row_capacity, so unused rows must hold null.
		memset(rows + pool->row_capacity, 0,
		    (cap - pool->row_capacity) * sizeof(vx_objpool_row));
		pool->rows = rows;
		pool->row_capacity = cap;
	}
	vx_objpool_row *next = &pool->rows[pool->row_index + 1];
	next->items = malloc(pool->item_size * pool->row_len);
	if (next->items == nullptr)
		return nullptr;
	// Advancing only after the allocation succeeds keeps the pool usable on failure.
	pool->row_index++;
	next->size = 1;
	return next->items;
}

void *
vx_objpool_item(vx_objpool *pool, uint64_t n)
{
	uint64_t row = n >> pool->row_shift, slot = n & pool->row_mask;
	if (row > pool->row_index || slot >= pool->rows[row].size)
		return nullptr;
	return static_cast<char *>(pool->rows[row].items) +
	    pool->item_size * slot;
}

void
vx_objpool_iterator_init(vx_objpool_iterator *it, vx_objpool *pool)
{
	it->pool = pool;
	it->row = 0;
	it->item = 0;
}

bool
vx_objpool_iterator_next(vx_objpool_iterator *it, void **out)
{
	vx_objpool *pool = it->pool;
	while (it->row <= pool->row_index) {
		// Sizes are read afresh on each call, so items added during the walk are visited too.
		vx_objpool_row *row = &pool->rows[it->row];
		if (it->item < row->size) {
			*out = static_cast<char *>(row->items) +
			    pool->item_size * it->item++;
			return true;
		}
		it->row++;
		it->item = 0;
	}
	return false;
}

void
vx_objpool_destroy(vx_objpool *pool)
{
	if (pool->rows == nullptr)
		return;
	for (uint32_t i = 0; i < pool->row_capacity; i++)
		free(pool->rows[i].items);
	free(pool->rows);
	pool->rows = nullptr;
}
