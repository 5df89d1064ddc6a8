// The server's buffer (base/cbuf.h) as the few functions the JSON reader
// uses, made and grown as base/cbuf.cc makes and grows it (one calloc, then
// a realloc doubling the block): for the programs that build the reader
// alone, without the rest of the server (JsonMemory's program built
// without sanitizers, and bench/json).
#include <stdlib.h>

#include "base/cbuf.h"

rvl_cbuf_t *
rvl_cbuf_create(size_t bytes)
{
	if (bytes == 0)
		bytes = RVL_CBUF_DEFAULT_SIZE;
	auto *b =
	    static_cast<rvl_cbuf_t *>(calloc(1, sizeof(rvl_cbuf_t) + bytes));
	if (b != nullptr)
		b->capacity = bytes;
	return b;
}

void
rvl_cbuf_destroy(rvl_cbuf_t *b)
{
	free(b);
}

bool
rvl_cbuf_reserve(rvl_cbuf_t **b, size_t reserve)
{
	rvl_cbuf_t *buf = *b;
	if (buf->capacity - buf->cursor.write >= reserve)
		return true;
	size_t block = sizeof(rvl_cbuf_t) + buf->capacity;
	do
		block *= 2;
	while (block - sizeof(rvl_cbuf_t) - buf->cursor.write < reserve);
	auto *grown = static_cast<rvl_cbuf_t *>(realloc(buf, block));
	if (grown == nullptr)
		return false;
	grown->capacity = block - sizeof(rvl_cbuf_t);
	*b = grown;
	return true;
}
