// The C++ program whose register-held and constant values are compared
// with gdb's, built with g++ and clang++ at -O0, -O2 and -O3:
//   take_one .. take_word each get a small structure by value and keep it
//   in a register across a call (at -O2): structures of 1, 2, 4 and 8
//   bytes, a pointer-sized handle, a vector iterator, a structure split
//   over two registers, and one whose bits are the address of a global
//   (read from memory there, it would show that global's bytes).
//   constants() holds an __int128 over two registers and a structure the
//   compiler knows only as constants.
//   outer() calls inner() calls sink_tail() through tail calls.
// Says "ready" once every thread is parked, and waits.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#define NOINLINE __attribute__((noinline))

volatile int sink;
volatile int g_stop;
static volatile int parked;
long g_target[2] = {4660, 0};
int g_cell = 77;
std::vector<int> g_vec = {7, 8, 9};

struct One {
	unsigned char c;
};
struct Two {
	short a;
	short b;
};
struct Four {
	int lo;
	int hi;
};
struct Eight {
	long v;
};
struct Handle {
	int *p;
};
struct Split {
	long a;
	long b;
};
struct Word {
	uintptr_t bits;
};
struct Point {
	int x;
	int y;
};

NOINLINE void
wait_here()
{
	__atomic_add_fetch(&parked, 1, __ATOMIC_SEQ_CST);
	while (!g_stop)
		pause();
}

NOINLINE void
take_one(One o)
{
	sink = o.c;
	wait_here();
	sink = o.c;
}

NOINLINE void
take_two(Two t)
{
	sink = t.a + t.b;
	wait_here();
	sink = t.a - t.b;
}

NOINLINE void
take_four(Four f)
{
	sink = f.lo + f.hi;
	wait_here();
	sink = f.lo - f.hi;
}

NOINLINE void
take_eight(Eight e)
{
	sink = (int)e.v;
	wait_here();
	sink = (int)(e.v >> 3);
}

NOINLINE void
take_handle(Handle h)
{
	sink = h.p != nullptr;
	wait_here();
	sink = *h.p;
}

NOINLINE void
take_iter(std::vector<int>::iterator it)
{
	sink = *it;
	wait_here();
	sink = it[1];
}

NOINLINE void
take_split(Split s)
{
	sink = (int)s.a;
	wait_here();
	sink = (int)(s.a + s.b);
}

NOINLINE void
take_word(Word w)
{
	sink = (int)w.bits;
	wait_here();
	sink = (int)(w.bits >> 4);
}

NOINLINE void
constants(int k, __int128 big)
{
	Point corner = {3, -4};
	sink = (int)(big >> 70) + corner.x;
	wait_here();
	sink = (int)(big >> 64) + (int)big + corner.y * k;
}

NOINLINE void
sink_tail(int n)
{
	sink = n;
	wait_here();
	sink = 0;
}

NOINLINE void
inner(int n)
{
	sink = 1;
	sink_tail(n * 2);
}

NOINLINE void
outer(int n)
{
	sink = 2;
	inner(n + 1);
}

void *
t_one(void *)
{
	take_one(One{200});
	return nullptr;
}
void *
t_two(void *)
{
	take_two(Two{-3, 1200});
	return nullptr;
}
void *
t_four(void *)
{
	take_four(Four{1429086256, 22072});
	return nullptr;
}
void *
t_eight(void *)
{
	take_eight(Eight{0x123456789abcL});
	return nullptr;
}
void *
t_handle(void *)
{
	take_handle(Handle{&g_cell});
	return nullptr;
}
void *
t_iter(void *)
{
	take_iter(g_vec.begin() + 1);
	return nullptr;
}
void *
t_split(void *)
{
	take_split(Split{111, -222});
	return nullptr;
}
void *
t_word(void *)
{
	take_word(Word{(uintptr_t)g_target});
	return nullptr;
}
void *
t_constants(void *)
{
	constants(6, ((__int128)g_cell << 70) - 5);
	return nullptr;
}
void *
t_tail(void *)
{
	outer(20);
	return nullptr;
}

void *(*const g_threads[])(void *) = {t_one, t_two, t_four, t_eight,
    t_handle, t_iter, t_split, t_word, t_constants, t_tail};

int
main()
{
	const int n = sizeof g_threads / sizeof g_threads[0];
	pthread_t t;
	for (int i = 0; i < n; i++)
		pthread_create(&t, nullptr, g_threads[i], nullptr);
	while (__atomic_load_n(&parked, __ATOMIC_SEQ_CST) < n)
		usleep(1000);
	usleep(50000);
	fputs("ready\n", stdout);
	fflush(stdout);
	for (;;)
		pause();
}
