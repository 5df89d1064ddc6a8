// The blocks behind the arenas of a loaded dump (the dump's own, its module
// list's copy): a dump's arena gives its blocks back all at once when the
// dump goes, and the next dump read on the same thread asks for blocks of
// the same sizes again. The cache keeps a few of the blocks given back on
// each thread and hands them out again, so that reading a dump after the
// first takes no heap block for what its arenas hold.
//
// A block is given back to the cache of the thread that gives it back
// (any thread may unload a dump); blocks that do not fit the cache's bound
// go back to the heap at once, so a hostile dump (thousands of threads,
// huge streams) leaves at most the bound behind on its thread.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace dumpkit {

// What a thread's cache keeps at most: bytes and blocks.
constexpr size_t kBlockCacheBytes = 256 * 1024;
constexpr size_t kBlockCacheBlocks = 16;

// One resource for every thread: each call works on the calling thread's
// own cache.
std::pmr::memory_resource *BlockCache();

// What the calling thread's cache holds now (for tests).
size_t BlockCacheBytes();
size_t BlockCacheBlockCount();

// Small objects a dump's walk makes and drops by the dozen (its frames,
// the call-frame rules of each step): a block given back is kept, by size,
// on the thread that gives it back, for the next object of that size
// (rounded up to 16 bytes, at most kRecycledLargest; larger blocks and
// blocks past the bound come from and go to the heap). Under the address
// sanitizer every block comes from and goes to the heap, so that a use
// after release is still found.
constexpr size_t kRecycledLargest = 2048;
constexpr size_t kRecycledPerSize = 64;
constexpr size_t kRecycledBytes = 256 * 1024;
void *RecycledNew(size_t bytes);
void RecycledDelete(void *at, size_t bytes) noexcept;
// What the calling thread keeps now (for tests).
size_t RecycledBytes();

// Class-level allocation through the recycled blocks: a class derives
// from it (its derived classes included, a virtual destructor giving
// delete the size of the object; none aligned beyond what new gives).
struct Recycled {
	static void *
	operator new(size_t bytes)
	{
		return RecycledNew(bytes);
	}
	static void
	operator delete(void *at, size_t bytes) noexcept
	{
		RecycledDelete(at, bytes);
	}
};

// The same for a container's blocks (a map's nodes).
template <typename T>
struct RecyclingAllocator {
	using value_type = T;
	RecyclingAllocator() = default;
	template <typename U>
	RecyclingAllocator(const RecyclingAllocator<U> &) noexcept
	{}
	T *
	allocate(size_t n)
	{
		return static_cast<T *>(RecycledNew(n * sizeof(T)));
	}
	void
	deallocate(T *at, size_t n) noexcept
	{
		RecycledDelete(at, n * sizeof(T));
	}
	template <typename U>
	bool
	operator==(const RecyclingAllocator<U> &) const noexcept
	{
		return true;
	}
	template <typename U>
	bool
	operator!=(const RecyclingAllocator<U> &) const noexcept
	{
		return false;
	}
};

} // namespace dumpkit
