/* A program for the live-process and core tests: it reaches a known state,
 * says "ready" on stdout and waits to be inspected.
 *   threads  - the main thread and two workers block in known functions
 *   signal   - a SIGUSR1 handler blocks inside a known function
 *   badptr   - a call through a bad function pointer faults; the SIGSEGV
 *              handler blocks
 *   crash    - like threads, then the main thread dereferences null
 *   inline   - the main thread blocks inside two inlined calls
 *   tailcall - the main thread blocks in a function reached through a tail
 *              call; a worker blocks in a function whose parameter is gone
 *              from its register (recovered from the caller's call site)
 *   norule   - the main thread blocks below a hand-written function whose
 *              call-frame rules keep its return address "same value": they
 *              do not say where its caller is
 * Built at -O0 and -O2 with frame pointers kept. */
#define _GNU_SOURCE
#include <gnu/libc-version.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))

__thread int fixture_tls = 7;
const char fixture_rodata[] = "fixture read-only text";
int fixture_global = 42;
/* Read back from cores: a table of constants, a table of pointers that the
 * dynamic linker relocates in a page it then makes read-only, initialised
 * data the process overwrites, and a pointer into the C library's
 * read-only data. */
const int fixture_primes[] = {2, 3, 5, 7, 11, 13, 17, 19};
const char *const fixture_words[] = {"alpha", "beta", "gamma"};
int fixture_written = 1;
const char *fixture_libc_version;
static pthread_barrier_t barrier;
static volatile int sink;

static void
ready(void)
{
	fputs("ready\n", stdout);
	fflush(stdout);
}

NOINLINE void
block_forever(void)
{
	for (;;)
		pause();
}

NOINLINE void
worker_inner(int n)
{
	sink = n;
	block_forever();
	sink = 0;
}

NOINLINE void *
worker(void *arg)
{
	fixture_tls = (int)(long)arg;
	pthread_barrier_wait(&barrier);
	worker_inner((int)(long)arg);
	return NULL;
}

NOINLINE void
main_inner(int n)
{
	sink = n;
	ready();
	block_forever();
	sink = 0;
}

NOINLINE void
main_outer(int n)
{
	main_inner(n + 1);
	sink = 0;
}

static inline __attribute__((always_inline)) void
inline_inner(int n)
{
	sink = n;
	block_forever();
}

static inline __attribute__((always_inline)) void
inline_outer(int n)
{
	inline_inner(n * 2);
	sink = n;
}

NOINLINE void
inline_host(int n)
{
	int local = n + 1;
	sink = local;
	ready();
	inline_outer(n);
	sink = local;
}

NOINLINE void
crash_inner(int *p)
{
	sink = *p;
}

NOINLINE void
handler_wait(int sig)
{
	sink = sig;
	ready();
	block_forever();
}

static void
handler(int sig, siginfo_t *info, void *context)
{
	(void)info;
	(void)context;
	handler_wait(sig);
}

/* With SA_SIGINFO the kernel fills the signal information of the frame. */
static void
on_signal(int sig)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = handler;
	sa.sa_flags = SA_SIGINFO;
	sigaction(sig, &sa, NULL);
}

NOINLINE void
raise_here(void)
{
	raise(SIGUSR1);
	sink = 0;
}

typedef void (*fn_t)(void);

void no_return_rule(void);
__asm__(".text\n"
        ".globl no_return_rule\n"
        ".type no_return_rule, @function\n"
        "no_return_rule:\n"
        ".cfi_startproc\n"
        ".cfi_same_value 16\n"
        "sub $8, %rsp\n"
        ".cfi_adjust_cfa_offset 8\n"
        "call block_until_stopped\n"
        "add $8, %rsp\n"
        ".cfi_adjust_cfa_offset -8\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size no_return_rule, .-no_return_rule\n");

NOINLINE void
call_bad(fn_t f)
{
	f();
	sink = 0;
}

/* Blocks like block_forever, but may return, so that calls to it are
 * neither known to end the program nor turned into jumps by the compiler. */
static volatile int stopped;

NOINLINE void
block_until_stopped(void)
{
	while (!stopped)
		pause();
}

NOINLINE int
tail_leaf(int x)
{
	sink = x;
	ready();
	block_until_stopped();
	return sink;
}

/* At -O2 the call is a jump: tail_mid leaves no frame of its own. */
NOINLINE int
tail_mid(int y)
{
	return tail_leaf(y + 1);
}

/* The value passed to tail_mid stays in a callee-saved register; it is
 * tail_mid's parameter, not tail_leaf's. */
NOINLINE int
tail_top(int z)
{
	int w = z * 2 + sink;
	int r = tail_mid(w);
	sink = w + r;
	return r;
}

/* At -O2 `a` lives in its register only until the first call. */
NOINLINE int
entry_keep(int a, int b)
{
	sink = a;
	pthread_barrier_wait(&barrier);
	block_until_stopped();
	sink = b;
	return 1;
}

/* The value passed as `a` stays in a callee-saved register. */
NOINLINE int
entry_caller(int q)
{
	int t = q * 3 + sink;
	int r = entry_keep(t, 3);
	sink = t;
	return r + 1;
}

static void *
entry_worker(void *arg)
{
	entry_caller((int)(long)arg);
	return NULL;
}

static void
start_workers(void)
{
	pthread_t t[2];
	pthread_barrier_init(&barrier, NULL, 3);
	for (long i = 0; i < 2; i++)
		pthread_create(&t[i], NULL, worker, (void *)(i + 100));
	pthread_barrier_wait(&barrier);
}

int
main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "threads";
	fixture_written = (int)getpid();
	fixture_libc_version = gnu_get_libc_version();
	if (strcmp(mode, "threads") == 0) {
		start_workers();
		main_outer(1);
	} else if (strcmp(mode, "signal") == 0) {
		on_signal(SIGUSR1);
		raise_here();
	} else if (strcmp(mode, "badptr") == 0) {
		on_signal(SIGSEGV);
		call_bad((fn_t)(unsigned long)0x10);
	} else if (strcmp(mode, "inline") == 0) {
		inline_host(5);
	} else if (strcmp(mode, "tailcall") == 0) {
		pthread_t t;
		pthread_barrier_init(&barrier, NULL, 2);
		pthread_create(&t, NULL, entry_worker, (void *)4L);
		pthread_barrier_wait(&barrier);
		tail_top(argc + 3);
	} else if (strcmp(mode, "norule") == 0) {
		ready();
		no_return_rule();
	} else if (strcmp(mode, "crash") == 0) {
		start_workers();
		ready();
		crash_inner(NULL);
	}
	return 0;
}
