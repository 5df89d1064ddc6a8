#pragma once
// The PLCrashReporter report's unpacker answers null both for bytes it
// cannot read and for memory it could not get; an unpack made with this
// allocator tells the two apart. What it allocates is freed with the
// default allocator, which is malloc's too.

#include <stdlib.h>

#include <protobuf-c/protobuf-c.h>

struct plcrash_unpack_allocator {
	ProtobufCAllocator allocator{alloc, release, this};
	bool exhausted = false;

	static void *
	alloc(void *data, size_t size)
	{
		void *p = malloc(size);
		if (p == nullptr)
			static_cast<plcrash_unpack_allocator *>(data)->exhausted =
			    true;
		return p;
	}
	static void
	release(void *, void *p)
	{
		free(p);
	}
};
