/* Counts the allocations of each thread of a process, for
 * bench/e2e/malloc_per_report.py: loaded with LD_PRELOAD, it takes malloc,
 * calloc, realloc and the aligned allocations (operator new calls malloc),
 * counts each call on the calling thread and hands it to the C library's.
 * The counts live in the file MALLOC_COUNT_FILE names, mapped shared: a
 * header, then a slot a thread (its id and its count) in the order threads
 * first allocate; the reader takes them at any time without stopping the
 * process. Without the variable nothing is counted. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define SLOTS 4096

struct slot {
	_Atomic uint32_t tid;
	uint32_t pad;
	_Atomic uint64_t count;
};

struct counts {
	_Atomic uint32_t used;
	uint32_t pad;
	struct slot slots[SLOTS];
};

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static struct counts *counts;
static __thread int mine = -1;

__attribute__((constructor)) static void
open_counts(void)
{
	const char *path = getenv("MALLOC_COUNT_FILE");
	if (path == NULL)
		return;
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	if (ftruncate(fd, sizeof(struct counts)) == 0) {
		void *p = mmap(NULL, sizeof(struct counts),
		    PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (p != MAP_FAILED)
			counts = p;
	}
	close(fd);
}

static void
count(void)
{
	struct counts *c = counts;
	if (c == NULL)
		return;
	if (mine < 0) {
		uint32_t at = atomic_fetch_add(&c->used, 1);
		if (at >= SLOTS) {
			mine = SLOTS; /* no slot left: not counted */
			return;
		}
		mine = (int)at;
		atomic_store(&c->slots[at].tid, (uint32_t)syscall(SYS_gettid));
	}
	if (mine < SLOTS)
		atomic_fetch_add_explicit(
		    &c->slots[mine].count, 1, memory_order_relaxed);
}

void *
malloc(size_t size)
{
	count();
	return __libc_malloc(size);
}

void *
calloc(size_t n, size_t size)
{
	count();
	return __libc_calloc(n, size);
}

void *
realloc(void *p, size_t size)
{
	count();
	return __libc_realloc(p, size);
}

void *
memalign(size_t alignment, size_t size)
{
	count();
	return __libc_memalign(alignment, size);
}

void *
aligned_alloc(size_t alignment, size_t size)
{
	count();
	return __libc_memalign(alignment, size);
}

int
posix_memalign(void **out, size_t alignment, size_t size)
{
	count();
	void *p = __libc_memalign(alignment, size);
	if (p == NULL)
		return 12; /* ENOMEM */
	*out = p;
	return 0;
}
