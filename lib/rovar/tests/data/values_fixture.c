/* The program whose values snapshots are compared with gdb's: bit-fields
 * sharing a storage unit, character arrays holding NULs and bytes that are
 * not printable, a thread parked inside a signal handler, recursion with
 * structures, pointers, enums and floats in every frame, globals and
 * thread-locals.
 *   ready - says "ready" once every thread is parked, and waits
 * Built at -O0 with DWARF 4. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))

struct flags {
	unsigned int bits_a : 3;
	unsigned int bits_b : 5;
	unsigned int bits_c : 8;
	int whole;
};

enum color { RED, GREEN = 5, BLUE };

struct record {
	char name[8];
	struct flags f;
	enum color color;
	double ratio;
	struct record *next;
};

union word {
	unsigned int u;
	float f;
};

struct flags g_flags = {5, 17, 200, -3};
char g_zeros[16];
char g_mixed[18] = "\0\0\0\0\0\0\0\0\0\0\0\0\001\002ab";
char g_text[12] = "tab\there\n";
unsigned char g_bytes[6] = {0x7f, 0x80, 0xff, 'z', 0, 1};
char g_quote[8] = "a\"b\\c";
const char *g_label = "label\001\377";
enum color g_color = BLUE;
float g_ratio = 0.25f;
double g_tenth = 0.1;
union word g_word = {0x40490fdbu};
struct record g_record = {"rec", {1, 2, 3, 4}, GREEN, 1.5, &g_record};
__thread int t_value = 7;
__thread struct flags t_flags = {1, 2, 3, 4};

static volatile int parked;
volatile int sink;

NOINLINE void
park(void)
{
	for (;;)
		pause();
}

NOINLINE void
in_handler(int sig, struct flags f)
{
	char note[10] = "sig\0\001";
	unsigned int low = f.bits_b;
	t_value = sig;
	sink = note[0] + (int)low;
	__atomic_add_fetch(&parked, 1, __ATOMIC_SEQ_CST);
	park();
}

void
on_signal(int sig)
{
	struct flags f = {6, 30, 255, sig};
	in_handler(sig, f);
}

NOINLINE void
spin(int rounds)
{
	volatile unsigned long count = 0;
	for (;;)
		count += (unsigned long)rounds;
}

NOINLINE void *
worker(void *arg)
{
	int id = (int)(long)arg;
	t_value = id;
	t_flags.bits_b = 9;
	spin(id);
	return NULL;
}

NOINLINE int
descend(int depth, struct record *r, const char *tag)
{
	char local[12] = "d\0\0\0\0\0\0\0\0\0\0";
	struct flags mine = {(unsigned)depth & 7u, 31, 17, -depth};
	double scaled = r->ratio * depth;
	if (depth > 0)
		return descend(depth - 1, r, tag) + local[0] + (int)mine.bits_a +
		    (int)scaled;
	while (__atomic_load_n(&parked, __ATOMIC_SEQ_CST) < 1)
		usleep(1000);
	usleep(50000);
	fputs("ready\n", stdout);
	fflush(stdout);
	park();
	return 0;
}

NOINLINE void
install(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigaction(SIGUSR1, &sa, NULL);
}

int
main(int argc, char **argv)
{
	pthread_t t;
	struct record head = {"head\0\002", {7, 0, 1, 2}, RED, 0.1, &g_record};
	(void)argc;
	(void)argv;
	install();
	pthread_create(&t, NULL, worker, (void *)3L);
	usleep(20000);
	pthread_kill(t, SIGUSR1);
	return descend(2, &head, "top");
}
