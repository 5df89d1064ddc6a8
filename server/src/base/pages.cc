#include "base/pages.h"

#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/invariant.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define REGISTER_ROOT(P, N) __lsan_register_root_region((P), (N))
#define UNREGISTER_ROOT(P, N) __lsan_unregister_root_region((P), (N))
#else
#define REGISTER_ROOT(P, N) ((void)(P), (void)(N))
#define UNREGISTER_ROOT(P, N) ((void)(P), (void)(N))
#endif

namespace {

size_t
page_size()
{
	static const size_t size = (size_t)sysconf(_SC_PAGESIZE);
	return size;
}

// The block's pages, rounded up, and the guard page after them.
size_t
mapping_size(size_t size)
{
	size_t page = page_size();
	return (size + page - 1) / page * page + page;
}

} // namespace

void *
rvl_pages_alloc(size_t count, size_t size)
{
	if (count == 0 || size == 0 || count > SIZE_MAX / 2 / size) {
		errno = EINVAL;
		return NULL;
	}
	size *= count;
	size_t len = mapping_size(size);
	void *p = mmap(NULL, len, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return NULL;
	char *guard = static_cast<char *>(p) + len - page_size();
	if (mprotect(guard, page_size(), PROT_NONE) != 0) {
		int saved = errno;
		munmap(p, len);
		errno = saved;
		return NULL;
	}
	// The leak checker scans heap blocks, not mappings: a task waiting in
	// a ring would otherwise leave its closure unreachable.
	REGISTER_ROOT(p, size);
	return p;
}

void
rvl_pages_free(void *block, size_t count, size_t size)
{
	if (block == NULL)
		return;
	size *= count;
	UNREGISTER_ROOT(block, size);
	rvl_assert(munmap(block, mapping_size(size)) == 0);
}
