#include <gtest/gtest.h>

#include <memory_resource>
#include <thread>
#include <vector>

#include "dump_fixture.h"
#include "dumpkit/processor/minidump/block_cache.h"
#include "dumpkit/processor/minidump/minidump_thread.h"
#include "log_capture.h"

namespace dumpkit {
namespace {

using dumpkit_test::LoadedDump;

// An arena over the cache: what it took comes back at release, and the
// next arena of the same growth gets the same blocks again.
TEST(BlockCache, AnArenaAfterTheFirstTakesTheBlocksBack)
{
	// On a thread of its own, whose cache starts empty.
	std::thread([] {
		ASSERT_EQ(BlockCacheBytes(), 0u);
		std::vector<void *> first;
		{
			std::pmr::monotonic_buffer_resource arena(
			    4096, BlockCache());
			for (int i = 0; i < 8; i++)
				first.push_back(arena.allocate(3000));
		}
		const size_t kept = BlockCacheBytes();
		EXPECT_GT(kept, 0u);
		std::vector<void *> second;
		{
			std::pmr::monotonic_buffer_resource arena(
			    4096, BlockCache());
			for (int i = 0; i < 8; i++)
				second.push_back(arena.allocate(3000));
			EXPECT_EQ(BlockCacheBytes(), 0u)
			    << "every block taken again";
		}
		EXPECT_EQ(first, second);
		EXPECT_EQ(BlockCacheBytes(), kept);
	}).join();
}

// What a thread keeps stays within the bound whatever went through it:
// a dump of many threads or huge streams leaves no huge arena behind.
TEST(BlockCache, WhatAThreadKeepsIsBounded)
{
	struct Case {
		const char *name;
		size_t allocations, bytes;
	};
	const Case cases[] = {
	    {"many small", 100000, 64},
	    {"a few huge", 4, 8 << 20},
	    {"past the block count", 64, kBlockCacheBytes / 32},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		{
			std::pmr::monotonic_buffer_resource arena(
			    4096, BlockCache());
			for (size_t i = 0; i < c.allocations; i++)
				arena.allocate(c.bytes);
		}
		EXPECT_LE(BlockCacheBytes(), kBlockCacheBytes);
		EXPECT_LE(BlockCacheBlockCount(), kBlockCacheBlocks);
	}
	// Blocks of any size the heap would give: each released, none lost
	// (the leak checker sees the rest at the thread's end).
	for (size_t bytes : {size_t(1), size_t(4096), kBlockCacheBytes,
	         kBlockCacheBytes + 1}) {
		void *at = BlockCache()->allocate(bytes, 64);
		ASSERT_NE(at, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 64, 0u);
		BlockCache()->deallocate(at, bytes, 64);
		EXPECT_LE(BlockCacheBytes(), kBlockCacheBytes);
	}
}

// A block goes back to the cache of the thread that gives it back; a
// thread's cache goes with the thread.
TEST(BlockCache, BlocksGoBackToTheReleasingThread)
{
	auto arena = std::make_unique<std::pmr::monotonic_buffer_resource>(
	    4096, BlockCache());
	arena->allocate(1000);
	size_t there = 0;
	std::thread other([&] {
		arena.reset();
		there = BlockCacheBytes();
		// Taken again on this thread, then left for its end.
		std::pmr::monotonic_buffer_resource again(4096, BlockCache());
		again.allocate(1000);
	});
	other.join();
	EXPECT_GT(there, 0u);
}

// A dump of the most threads a list may have: read, walked through, and
// destroyed, its arena leaves at most the bound on the thread.
TEST(BlockCache, ADumpOfManyThreadsLeavesTheBoundAtMost)
{
	synth::Section body(synth::kLittle);
	const uint32_t count = MinidumpThreadList::max_threads();
	body.U32(count);
	for (uint32_t i = 0; i < count; i++) {
		body.U32(i + 1).U32(0).U32(0).U32(0).U64(0);
		body.U64(0x10000 * (i + 1)).U32(16).U32(32).U32(0).U32(0);
	}
	synth::Dump builder(synth::kLittle);
	builder.Stream(3, body);
	{
		LoadedDump loaded(builder.Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		dumpkit_test::LogCapture log;
		MinidumpThreadList *threads = loaded.dump.GetThreadList();
		ASSERT_TRUE(threads);
		ASSERT_EQ(threads->thread_count(), count);
		for (uint32_t i = 0; i < count; i++) {
			MinidumpThread *t = threads->GetThreadAtIndex(i);
			ASSERT_TRUE(t->GetMemory());
			EXPECT_EQ(threads->GetThreadByID(i + 1), t);
			t->GetContext();
		}
	}
	EXPECT_LE(BlockCacheBytes(), kBlockCacheBytes);
	EXPECT_LE(BlockCacheBlockCount(), kBlockCacheBlocks);
}

// Recycled blocks: the next object of a size takes the last one given
// back; what a thread keeps is bounded.
TEST(Recycled, SmallBlocksComeBackBoundedly)
{
	std::vector<void *> blocks;
	for (int i = 0; i < 4096; i++)
		blocks.push_back(RecycledNew(1200));
	for (void *b : blocks)
		RecycledDelete(b, 1200);
	EXPECT_LE(RecycledBytes(), kRecycledBytes);
	void *big = RecycledNew(kRecycledLargest + 1);
	RecycledDelete(big, kRecycledLargest + 1);
	EXPECT_LE(RecycledBytes(), kRecycledBytes);
	if (RecycledBytes() == 0)
		GTEST_SKIP() << "blocks are not recycled in this build";
	void *a = RecycledNew(100);
	RecycledDelete(a, 100);
	// Any size of the same 16-byte class takes it again.
	EXPECT_EQ(RecycledNew(97), a);
	RecycledDelete(a, 97);
}

} // namespace
} // namespace dumpkit
