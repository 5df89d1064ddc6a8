#include "dumpkit/processor/minidump/block_cache.h"

#include <cstdint>
#include <new>

namespace dumpkit {
namespace {

struct Block {
	void *at;
	size_t bytes;
	size_t alignment;
};

void
Free(const Block &b)
{
	// The aligned form without the size, which every compiler declares
	// (the sized one needs -fsized-deallocation with clang before 19).
	::operator delete(b.at, std::align_val_t(b.alignment));
}

// Set once the thread's cache is gone (thread exit): a block given back
// later goes to the heap. Trivially destroyed, so valid to the end.
thread_local bool t_cache_gone = false;

struct Cache {
	Block blocks[kBlockCacheBlocks];
	size_t count = 0;
	size_t bytes = 0;

	~Cache()
	{
		for (size_t i = 0; i < count; i++)
			Free(blocks[i]);
		count = 0;
		bytes = 0;
		t_cache_gone = true;
	}
};

Cache *
ThreadCache()
{
	if (t_cache_gone)
		return nullptr;
	thread_local Cache cache;
	return &cache;
}

class BlockCacheResource final : public std::pmr::memory_resource {
	void *
	do_allocate(size_t bytes, size_t alignment) override
	{
		if (Cache *c = ThreadCache()) {
			// The newest block of that size first.
			for (size_t i = c->count; i-- > 0;) {
				Block &b = c->blocks[i];
				if (b.bytes != bytes || b.alignment != alignment)
					continue;
				void *at = b.at;
				c->bytes -= b.bytes;
				b = c->blocks[--c->count];
				return at;
			}
		}
		return ::operator new(bytes, std::align_val_t(alignment));
	}

	void
	do_deallocate(void *at, size_t bytes, size_t alignment) override
	{
		const Block b{at, bytes, alignment};
		Cache *c = ThreadCache();
		if (c == nullptr || c->count == kBlockCacheBlocks ||
		    bytes > kBlockCacheBytes - c->bytes) {
			Free(b);
			return;
		}
		c->blocks[c->count++] = b;
		c->bytes += bytes;
	}

	bool
	do_is_equal(const std::pmr::memory_resource &other) const noexcept override
	{
		return this == &other;
	}
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif
#else
constexpr bool kRecycle = true;
#endif

constexpr size_t kGranule = 16;
constexpr size_t kSizes = kRecycledLargest / kGranule;

thread_local bool t_recycled_gone = false;

// A free block holds the next free block of its size.
struct FreeBlock {
	FreeBlock *next;
};

struct Recycler {
	FreeBlock *free[kSizes] = {};
	uint32_t count[kSizes] = {};
	size_t bytes = 0;

	~Recycler()
	{
		for (size_t i = 0; i < kSizes; i++)
			while (FreeBlock *b = free[i]) {
				free[i] = b->next;
				::operator delete(b);
			}
		bytes = 0;
		t_recycled_gone = true;
	}
};

Recycler *
ThreadRecycler()
{
	if (t_recycled_gone)
		return nullptr;
	thread_local Recycler recycler;
	return &recycler;
}

// The size class of a block, or kSizes when it is not recycled.
size_t
SizeClass(size_t bytes)
{
	if (!kRecycle || bytes == 0 || bytes > kRecycledLargest)
		return kSizes;
	return (bytes - 1) / kGranule;
}

} // namespace

void *
RecycledNew(size_t bytes)
{
	const size_t k = SizeClass(bytes);
	if (k == kSizes)
		return ::operator new(bytes);
	if (Recycler *r = ThreadRecycler()) {
		if (FreeBlock *b = r->free[k]) {
			r->free[k] = b->next;
			r->count[k]--;
			r->bytes -= (k + 1) * kGranule;
			return b;
		}
	}
	return ::operator new((k + 1) * kGranule);
}

void
RecycledDelete(void *at, size_t bytes) noexcept
{
	if (at == nullptr)
		return;
	const size_t k = SizeClass(bytes);
	if (k == kSizes) {
		::operator delete(at);
		return;
	}
	Recycler *r = ThreadRecycler();
	const size_t size = (k + 1) * kGranule;
	if (r == nullptr || r->count[k] == kRecycledPerSize ||
	    size > kRecycledBytes - r->bytes) {
		::operator delete(at);
		return;
	}
	auto *b = static_cast<FreeBlock *>(at);
	b->next = r->free[k];
	r->free[k] = b;
	r->count[k]++;
	r->bytes += size;
}

size_t
RecycledBytes()
{
	const Recycler *r = ThreadRecycler();
	return r != nullptr ? r->bytes : 0;
}

std::pmr::memory_resource *
BlockCache()
{
	// Never destroyed: a dump may go after the program's statics.
	static auto *resource = new BlockCacheResource();
	return resource;
}

size_t
BlockCacheBytes()
{
	const Cache *c = ThreadCache();
	return c != nullptr ? c->bytes : 0;
}

size_t
BlockCacheBlockCount()
{
	const Cache *c = ThreadCache();
	return c != nullptr ? c->count : 0;
}

} // namespace dumpkit
