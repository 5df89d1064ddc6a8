#pragma once
// A memory builder accumulates bytes that arrive in pieces (a URL, a header
// name or value, a body) into one zero-terminated block of bounded size.
// Reset empties it and keeps a block of up to RVL_MEM_BUILDER_KEEP bytes
// for the next use (a connection's next request); a larger one is freed.

#include <stddef.h>

#define RVL_MEM_BUILDER_KEEP 16384

typedef struct rvl_mem_builder {
	char *mem;
	size_t allocated; // with the terminating zero; 0 while empty
	size_t max_size;  // largest value of allocated; 0: no limit
	size_t capacity;  // bytes of mem
} rvl_mem_builder_t;

void rvl_mem_builder_init(rvl_mem_builder_t *builder, size_t max_size);
// False, with the builder unchanged, past the limit or without memory.
bool rvl_mem_builder_append(
    rvl_mem_builder_t *builder, const void *data, size_t length);
// Whether `length` more bytes stay within the limit: an append that fails
// although they do ran out of memory.
bool rvl_mem_builder_fits(const rvl_mem_builder_t *builder, size_t length);
// *data is NULL for an empty builder (and *length is then meaningless).
void _rvl_mem_builder_data_get(
    const rvl_mem_builder_t *builder, const char **data, size_t *length);
void rvl_mem_builder_reset(rvl_mem_builder_t *builder);
void rvl_mem_builder_deinit(rvl_mem_builder_t *builder);
