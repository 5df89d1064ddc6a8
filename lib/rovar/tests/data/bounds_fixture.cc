// The C++ program whose arrays of run-time length and values in outer
// frames are compared with gdb's, built with g++ and clang++ at -O0, -O2
// and -O3:
//   line() holds an array of n ints, grid() one of rows × cols shorts,
//   rows_of_three() one of rows × 3 longs: their bounds are variables of
//   the frame (a register, a stack slot, an artificial variable).
//   wide_local() holds an __int128 computed over two registers and one
//   converted from a long (DW_OP_convert to a 16-byte integer) across a
//   call.
//   relay() passes its argument on to taker() and keeps nothing: in its
//   frame, the argument register holds what taker and its callees left.
//   consts() passes the address of a structure known to the compiler as
//   constants to use_pair().
// Says "ready" once every thread is parked, and waits.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#define NOINLINE __attribute__((noinline))

volatile int sink;
volatile int g_stop;
static volatile int parked;
volatile int g_rows = 3, g_cols = 4, g_len = 5;

NOINLINE void
wait_here()
{
	__atomic_add_fetch(&parked, 1, __ATOMIC_SEQ_CST);
	while (!g_stop)
		pause();
}

NOINLINE void
line(int n)
{
	int a[n];
	for (int i = 0; i < n; i++)
		a[i] = i * 11 - 7;
	sink = a[n - 1];
	wait_here();
	sink = a[0] + a[n / 2];
}

NOINLINE void
grid(int rows, int cols)
{
	short m[rows][cols];
	for (int r = 0; r < rows; r++)
		for (int c = 0; c < cols; c++)
			m[r][c] = (short)(r * 100 + c);
	sink = m[rows - 1][cols - 1];
	wait_here();
	sink = m[0][0] + m[rows / 2][cols / 2];
}

NOINLINE void
rows_of_three(int rows)
{
	long m[rows][3];
	for (int r = 0; r < rows; r++)
		for (int c = 0; c < 3; c++)
			m[r][c] = -(r * 10 + c);
	sink = (int)m[rows - 1][2];
	wait_here();
	sink = (int)(m[0][0] + m[rows / 2][1]);
}

NOINLINE void
wide_local(long x)
{
	__int128 w = (__int128)x * x * 1000003;
	__int128 widened = x;
	sink = (int)w;
	wait_here();
	sink = (int)(w >> 64) + (int)w + (int)(widened >> 1);
	sink = (int)(x >> 2);
}

NOINLINE void
taker(int v)
{
	sink = v;
	wait_here();
	sink = v + 1;
}

NOINLINE void
relay(int n)
{
	taker(n * 5);
	sink = 0;
}

struct Pair {
	int x;
	long y;
};

NOINLINE void
use_pair(const Pair *p)
{
	sink = p->x;
	wait_here();
	sink = (int)p->y;
}

NOINLINE void
consts(int k)
{
	Pair p = {k * 2, 40000000000L};
	use_pair(&p);
	sink = p.x;
}

void *
t_line(void *)
{
	line(g_len);
	return nullptr;
}
void *
t_grid(void *)
{
	grid(g_rows, g_cols);
	return nullptr;
}
void *
t_rows(void *)
{
	rows_of_three(g_rows);
	return nullptr;
}
void *
t_wide(void *)
{
	wide_local(123456789123L);
	return nullptr;
}
void *
t_relay(void *)
{
	relay(g_len);
	return nullptr;
}
void *
t_consts(void *)
{
	consts(g_len);
	return nullptr;
}

void *(*const g_threads[])(void *) = {t_line, t_grid, t_rows, t_wide,
    t_relay, t_consts};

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
