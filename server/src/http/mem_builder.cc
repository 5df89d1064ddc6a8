#include "http/mem_builder.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

void
rvl_mem_builder_init(rvl_mem_builder_t *b, size_t max_size)
{
	b->mem = nullptr;
	b->allocated = 0;
	b->max_size = max_size;
	b->capacity = 0;
}

namespace {

// Bytes of the block that holds `allocated` bytes: the next power of two,
// within the limit. The block grows by doubling, so a body that arrives in
// many small pieces is copied a few times rather than once per piece.
size_t
block_size(const rvl_mem_builder_t *b, size_t allocated)
{
	size_t block = 64;

	while (block < allocated && block <= SIZE_MAX / 2)
		block *= 2;
	if (block < allocated)
		block = allocated;
	if (b->max_size != 0 && block > b->max_size)
		block = b->max_size > allocated ? b->max_size : allocated;
	return block;
}

} // namespace

bool
rvl_mem_builder_fits(const rvl_mem_builder_t *b, size_t length)
{
	size_t extra = b->allocated == 0 ? 1 : 0; // room for the terminator

	if (length > SIZE_MAX - b->allocated - extra)
		return false;
	return b->max_size == 0 || b->allocated + length + extra <= b->max_size;
}

bool
rvl_mem_builder_append(rvl_mem_builder_t *b, const void *data, size_t length)
{
	size_t extra = b->allocated == 0 ? 1 : 0; // room for the terminator

	if (!rvl_mem_builder_fits(b, length))
		return false;
	size_t size = b->allocated + length + extra;
	char *m = b->mem;
	if (m == nullptr || size > b->capacity) {
		size_t block = block_size(b, size);
		m = static_cast<char *>(realloc(b->mem, block));
		if (m == nullptr)
			return false;
		b->capacity = block;
	}
	size_t old = b->allocated == 0 ? 0 : b->allocated - 1;
	if (length > 0)
		memcpy(m + old, data, length);
	m[size - 1] = '\0';
	b->mem = m;
	b->allocated = size;
	return true;
}

void
_rvl_mem_builder_data_get(
    const rvl_mem_builder_t *b, const char **data, size_t *length)
{
	*data = b->allocated == 0 ? nullptr : b->mem;
	*length = b->allocated == 0 ? 0 : b->allocated - 1;
}

void
rvl_mem_builder_reset(rvl_mem_builder_t *b)
{
	b->allocated = 0;
	if (b->capacity > RVL_MEM_BUILDER_KEEP)
		rvl_mem_builder_deinit(b);
}

void
rvl_mem_builder_deinit(rvl_mem_builder_t *b)
{
	free(b->mem);
	b->mem = nullptr;
	b->allocated = 0;
	b->capacity = 0;
}
