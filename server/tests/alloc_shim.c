// Preloaded into a program to make malloc, calloc and realloc fail (NULL,
// errno ENOMEM), in one of two ways:
//
// - RVL_ALLOC_FAULT="<per-million> <seed> <arm-file>": once the file
//   <arm-file> exists, each call on a thread other than the process's
//   first fails with that probability (a generator of its own per thread,
//   seeded from <seed> and the thread's id). A thread looks for the file
//   at most every 5 ms until some thread has found it. Calls a sanitizer's
//   runtime makes (itself, or through the C library) are let through. The
//   count of calls failed so far is written to "<arm-file>.failed"
//   whenever it reaches a power of two.
// - rvl_alloc_fault_arm(nth, library): the nth call (1 for the next) made
//   on this thread from now by code in the shared library whose file name
//   holds `library` (any code when NULL) fails, and only that one;
//   nth 0 disarms. rvl_alloc_fault_passed() tells whether the call armed
//   was reached.
//
// Calls go on to the next definition (the C library's, or a sanitizer's
// allocator) through dlsym. Under AddressSanitizer, preloading needs
// ASAN_OPTIONS=verify_asan_link_order=0; its operator new and strdup do
// not come here.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef void *malloc_fn(size_t);
typedef void *calloc_fn(size_t, size_t);
typedef void *realloc_fn(void *, size_t);

static malloc_fn *next_malloc;
static calloc_fn *next_calloc;
static realloc_fn *next_realloc;

// What dlsym may ask for before the real calloc is known.
static char bootstrap[4096];
static size_t bootstrap_used;
static __thread __attribute__((tls_model("initial-exec"))) int resolving;

static void
resolve(void)
{
	if (next_malloc != NULL && next_calloc != NULL && next_realloc != NULL)
		return;
	resolving = 1;
	next_malloc = (malloc_fn *)dlsym(RTLD_NEXT, "malloc");
	next_calloc = (calloc_fn *)dlsym(RTLD_NEXT, "calloc");
	next_realloc = (realloc_fn *)dlsym(RTLD_NEXT, "realloc");
	resolving = 0;
}

// The rate mode.
static long per_million = -1; // -1: not read yet; 0: off
static uint64_t seed;
static char arm_file[4096];
static int armed;
static long failed;
static __thread __attribute__((tls_model("initial-exec"))) uint64_t state;
static __thread __attribute__((tls_model("initial-exec"))) long looked;

extern char **environ;

static void
read_settings(void)
{
	// Calls made while the dynamic linker starts the process come before
	// the environment is known.
	if (environ == NULL)
		return;
	const char *s = getenv("RVL_ALLOC_FAULT");
	long rate = 0;
	if (s != NULL) {
		char *end;
		rate = strtol(s, &end, 10);
		seed = strtoull(end, &end, 10);
		while (*end == ' ')
			end++;
		size_t n = strlen(end);
		if (n == 0 || n >= sizeof arm_file)
			rate = 0;
		else
			memcpy(arm_file, end, n + 1);
	}
	__atomic_store_n(&per_million, rate, __ATOMIC_RELEASE);
}

// Writes n to "<arm-file>.failed", without allocating.
static void
note_count(long n)
{
	char path[sizeof arm_file + 8], text[24];
	size_t len = strlen(arm_file);
	memcpy(path, arm_file, len);
	memcpy(path + len, ".failed", 8);
	// Of a fixed width, written over the last at once: never empty.
	memset(text, ' ', sizeof text);
	int i = (int)sizeof text;
	text[--i] = '\n';
	do
		text[--i] = (char)('0' + n % 10);
	while ((n /= 10) > 0 && i > 0);
	int saved = errno;
	int fd = (int)syscall(SYS_openat, AT_FDCWD, path,
	    O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		syscall(SYS_pwrite64, fd, text, sizeof text, 0);
		syscall(SYS_close, fd);
	}
	errno = saved;
}

// The code of a sanitizer's runtime and of the C library. Calls the
// runtime makes, itself or through the C library (a thread's start under
// the sanitizer), are let through: they are not the program's.
struct range {
	uintptr_t begin, end;
	int runtime; // a sanitizer's (else the C library)
};
static struct range known[8];
static int n_known;
static int known_state; // 0: not read, 1: being read, 2: read

static int
note_known(struct dl_phdr_info *info, size_t size, void *unused)
{
	(void)size;
	(void)unused;
	const char *name = info->dlpi_name;
	if (name == NULL)
		return 0;
	int runtime = strstr(name, "/libasan.so") != NULL ||
	    strstr(name, "/libubsan.so") != NULL;
	if (!runtime && strstr(name, "/libc.so") == NULL)
		return 0;
	for (int i = 0; i < info->dlpi_phnum && n_known < 8; i++) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		if (ph->p_type != PT_LOAD || (ph->p_flags & PF_X) == 0)
			continue;
		known[n_known].begin = info->dlpi_addr + ph->p_vaddr;
		known[n_known].end = known[n_known].begin + ph->p_memsz;
		known[n_known].runtime = runtime;
		n_known++;
	}
	return 0;
}

// 1: in a sanitizer's runtime, 2: in the C library, 0: elsewhere.
static int
code_of(void *at)
{
	for (int i = 0; i < n_known; i++)
		if ((uintptr_t)at >= known[i].begin &&
		    (uintptr_t)at < known[i].end)
			return known[i].runtime ? 1 : 2;
	return 0;
}

// Whether a call to fail is the runtime's: made by it, or by the C
// library with the runtime below on the stack (looked for only then).
static int
runtime_call(void *caller)
{
	int code = code_of(caller);
	if (code != 2)
		return code == 1;
	void *frames[48];
	resolving = 1;
	int n = backtrace(frames, 48);
	resolving = 0;
	for (int i = 0; i < n; i++)
		if (code_of(frames[i]) == 1)
			return 1;
	return 0;
}

static int
rate_fails(void *caller)
{
	long rate = __atomic_load_n(&per_million, __ATOMIC_ACQUIRE);
	if (rate < 0) {
		read_settings();
		rate = per_million;
	}
	if (rate <= 0 || resolving)
		return 0;
	if (!__atomic_load_n(&armed, __ATOMIC_ACQUIRE)) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long ms = now.tv_sec * 1000 + now.tv_nsec / 1000000;
		if (ms - looked < 5)
			return 0;
		looked = ms;
		int saved = errno;
		long r = syscall(SYS_faccessat, AT_FDCWD, arm_file, F_OK, 0);
		errno = saved;
		if (r != 0)
			return 0;
		int none = 0;
		if (!__atomic_compare_exchange_n(&known_state, &none, 1, 0,
		        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			return 0;
		resolving = 1;
		dl_iterate_phdr(note_known, NULL);
		// The unwinder is loaded now, not at a failure.
		void *frame[1];
		backtrace(frame, 1);
		resolving = 0;
		__atomic_store_n(&known_state, 2, __ATOMIC_RELEASE);
		__atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
	}
	// A process's first thread has its id (a child's too).
	pid_t tid = (pid_t)syscall(SYS_gettid);
	if (tid == (pid_t)syscall(SYS_getpid))
		return 0;
	if (state == 0)
		state = (seed ^ ((uint64_t)tid * 0x9e3779b97f4a7c15ull)) | 1;
	// xorshift64
	state ^= state << 13;
	state ^= state >> 7;
	state ^= state << 17;
	if ((long)(state % 1000000u) >= rate || runtime_call(caller))
		return 0;
	long n = __atomic_add_fetch(&failed, 1, __ATOMIC_RELAXED);
	if ((n & (n - 1)) == 0)
		note_count(n);
	return 1;
}

// The counted mode.
static __thread __attribute__((tls_model("initial-exec"))) long countdown;
static __thread __attribute__((tls_model("initial-exec"))) const char
    *counted_library;
static __thread __attribute__((tls_model("initial-exec"))) int passed;

void
rvl_alloc_fault_arm(long nth, const char *library)
{
	countdown = nth;
	counted_library = library;
	passed = 0;
}

int
rvl_alloc_fault_passed(void)
{
	return passed;
}

long
rvl_alloc_fault_count(void)
{
	return __atomic_load_n(&failed, __ATOMIC_RELAXED);
}

static int
counted_fails(void *caller)
{
	if (countdown <= 0 || resolving)
		return 0;
	if (counted_library != NULL) {
		Dl_info info;
		if (dladdr(caller, &info) == 0 || info.dli_fname == NULL ||
		    strstr(info.dli_fname, counted_library) == NULL)
			return 0;
	}
	if (--countdown > 0)
		return 0;
	passed = 1;
	return 1;
}

static int
fails(void *caller)
{
	if (counted_fails(caller) || rate_fails(caller)) {
		errno = ENOMEM;
		return 1;
	}
	return 0;
}

void *
malloc(size_t n)
{
	if (fails(__builtin_return_address(0)))
		return NULL;
	resolve();
	return next_malloc(n);
}

void *
calloc(size_t n, size_t size)
{
	if (next_calloc == NULL && resolving) {
		// dlsym's own needs, before the real calloc is known.
		size_t want = n * size;
		if (want > sizeof bootstrap - bootstrap_used)
			return NULL;
		void *p = bootstrap + bootstrap_used;
		bootstrap_used += (want + 15) & ~(size_t)15;
		return p;
	}
	if (fails(__builtin_return_address(0)))
		return NULL;
	resolve();
	return next_calloc(n, size);
}

void *
realloc(void *p, size_t n)
{
	if (n != 0 && fails(__builtin_return_address(0)))
		return NULL;
	resolve();
	return next_realloc(p, n);
}
