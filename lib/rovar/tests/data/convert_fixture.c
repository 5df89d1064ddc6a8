/* The C program whose converted values are compared with gdb's, built with
 * gcc at -O0 and -O2: at -O2 consts(7) knows half only as its parameter
 * converted to int, then to _Float16 (DW_OP_convert to a float type), and
 * widened as its parameter sign-extended. g_half is a _Float16 in memory.
 * Says "ready" once parked, and waits. */
#include <stdio.h>
#include <unistd.h>

volatile int sink;
volatile int g_stop;
_Float16 g_half = 0.1f16;
_Float16 g_neg_half = -65504.0f16;

__attribute__((noinline)) void
wait_here(void)
{
	fputs("ready\n", stdout);
	fflush(stdout);
	while (!g_stop)
		pause();
}

__attribute__((noinline)) void
consts(int k)
{
	_Float16 half = (_Float16)k;
	long widened = k;
	sink = (int)half;
	wait_here();
	sink = (int)half + (int)widened;
}

int
main(void)
{
	consts(7);
	return 0;
}
