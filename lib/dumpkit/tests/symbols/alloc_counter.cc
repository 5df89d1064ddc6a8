/*
 * Counts heap allocations through one counter and one on/off flag shared by the whole process.
 * Both routes end in Count(): a malloc hook under AddressSanitizer, the replaced operator new
 * otherwise. An AllocCounter clears the count and raises the flag, and its destructor lowers it.
 * Only one should live at a time, since a second would zero the first's count.
 */
#include "symbols/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_count{0};
void
Count()
{
	if (g_counting.load(std::memory_order_relaxed))
		g_count.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc and operator new; its hooks see both.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t),
    void (*free_hook)(const volatile void *));
namespace {
void
MallocHook(const volatile void *, size_t)
{
	Count();
}
void
FreeHook(const volatile void *)
{}
const int g_installed =
    __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
} // namespace
#else
void *
operator new(size_t n)
{
	Count();
	// malloc(0) may return null, which would look like a failure here, so zero bytes become one.
	if (void *p = malloc(n ? n : 1))
		return p;
	throw std::bad_alloc();
}
void *
operator new[](size_t n)
{
	return operator new(n);
}
void
operator delete(void *p) noexcept
{
	free(p);
}
void
operator delete[](void *p) noexcept
{
	free(p);
}
void
operator delete(void *p, size_t) noexcept
{
	free(p);
}
void
operator delete[](void *p, size_t) noexcept
{
	free(p);
}
#endif

namespace dumpkit {

AllocCounter::AllocCounter()
{
	g_count = 0;
	g_counting = true;
}
AllocCounter::~AllocCounter()
{
	g_counting = false;
}
size_t
AllocCounter::count() const
{
	return g_count.load();
}

} // namespace dumpkit
