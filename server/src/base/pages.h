#pragma once
// Zeroed blocks of pages of their own (anonymous mappings) for the large,
// long-lived buffers of which only a little is ever touched: the task rings
// of the dispatchers, the log rings and the epoll event arrays of the units.
// The system hands out a page on its first use only, so an untouched page
// costs neither memory nor a share of each fork's copy of the page tables,
// while the address sanitizer writes the shadow of a whole heap block of
// the same size, and calloc the smaller ones whole. A page that cannot be
// read or written follows each block, so that a write past its end stops
// the process. Callable from C.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// `count` zeroed items of `size` bytes starting on a page, as calloc gives
// them; NULL (errno set) when the product does not fit or the system
// refuses. The pointers the block holds keep what they point to reachable
// for the leak checker, as a heap block's would.
void *rvl_pages_alloc(size_t count, size_t size);
// Returns a block of rvl_pages_alloc, given the same count and size; NULL
// is ignored.
void rvl_pages_free(void *block, size_t count, size_t size);

#ifdef __cplusplus
}
#endif
