// The allocator hooks every buffer crossing the library's interface goes
// through. Before vkif_init has run they are the C library's own, so the
// containers can be used on their own.
#pragma once

#include <cstddef>

typedef struct vkif_malloc {
	char *(*str_dup)(const char *);
	void *(*malloc)(size_t);
	void *(*realloc)(void *, size_t);
	void (*free)(void *);
} vkif_malloc_t;

const vkif_malloc_t *vkif_mem(void);
