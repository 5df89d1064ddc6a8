/* The program that snapshots are taken of: three threads, each parked
 * three calls deep with parameters and locals in every frame, globals of
 * several types, thread-local variables of its own and of its library.
 *   threads - says "ready" once every thread is parked, and waits
 *   crash   - the same, then the main thread dereferences null
 * Built at -O0 with DWARF 4, linked with its library beside it. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))

extern int lib_counter;
extern __thread int lib_tls;
int lib_touch(int n);

int app_global = 42;
long app_total = -7;
double app_ratio = 2.5;
unsigned char app_letter = 'Q';
const char *app_label = "snapshot fixture";
const char *app_control = "tab\there";
const char *app_none;
char app_buffer[32] = "fixture buffer";
__thread int app_tls = 1;
static pthread_barrier_t barrier;
static int parked;
static int crash;
static pthread_t main_thread;
volatile int sink;

NOINLINE void
park(void)
{
	for (;;)
		pause();
}

NOINLINE void
leaf(int depth, long total)
{
	int squared = depth * depth;
	sink = squared + (int)total;
	if (!pthread_equal(pthread_self(), main_thread)) {
		__atomic_add_fetch(&parked, 1, __ATOMIC_SEQ_CST);
		park();
	}
	while (__atomic_load_n(&parked, __ATOMIC_SEQ_CST) < 2)
		usleep(1000);
	/* Every other thread is inside park(). */
	usleep(50000);
	fputs("ready\n", stdout);
	fflush(stdout);
	if (crash)
		*(volatile int *)0 = squared;
	park();
}

NOINLINE void
middle(int depth)
{
	long total = depth * 10L;
	leaf(depth + 1, total);
}

NOINLINE void *
worker(void *arg)
{
	int id = (int)(long)arg;
	app_tls = id;
	lib_tls = id * 2;
	pthread_barrier_wait(&barrier);
	middle(id);
	return NULL;
}

int
main(int argc, char **argv)
{
	pthread_t t[2];
	crash = argc > 1 && strcmp(argv[1], "crash") == 0;
	main_thread = pthread_self();
	pthread_barrier_init(&barrier, NULL, 3);
	pthread_create(&t[0], NULL, worker, (void *)100L);
	pthread_create(&t[1], NULL, worker, (void *)101L);
	lib_touch(1);
	pthread_barrier_wait(&barrier);
	middle(1);
	return 0;
}
