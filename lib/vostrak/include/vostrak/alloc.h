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

// Whether an allocation of the library failed on this thread since the
// last vkif_mem_short_clear: through the hooks (a null answer), an
// exception for want of memory, or a decompressor's tables. A reading
// that failed with it set failed for want of memory, not because of the
// bytes it read. vkif_mem_short_note is the library's own mark.
void vkif_mem_short_clear(void);
bool vkif_mem_short(void);
void vkif_mem_short_note(void);
