#pragma once
// The protocol-buffer unpacker's allocations, through the library's hooks:
// an unpack that answers null for want of memory is marked so
// (vkif_mem_short), one that does not read is not. What it unpacked is
// freed through the same allocator.

#include <protobuf-c/protobuf-c.h>

#include "vostrak/alloc.h"

inline ProtobufCAllocator *
vkif_pb_allocator(void)
{
	static ProtobufCAllocator a = {
	    [](void *, size_t n) { return vkif_mem()->malloc(n); },
	    [](void *, void *p) { vkif_mem()->free(p); }, nullptr};
	return &a;
}
