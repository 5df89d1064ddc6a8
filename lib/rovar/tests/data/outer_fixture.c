// The program whose outer frames' parameters are compared with its own
// record and with gdb's, built as C and as C++ with gcc and clang at -O1,
// -O2 and -O3. Ten threads each call down a chain of functions and park in
// the deepest; every caller records the values it passes before the call.
// The chains pass values computed from the caller's own parameters (the
// call sites describe them by several values at entry of one register), keep
// a parameter in a register the callee is known not to change (g++'s
// -fipa-ra; a float in xmm0 or xmm1 likewise), pass floating-point values
// computed at the call (typed values at entry, float and double arithmetic,
// conversions between integers and floats), and park both in the program's
// own system call and in the C library's.
// Run as "outer_fixture FILE": writes the record to FILE as lines
// "thread-id function parameter value" once every thread is parked, then
// says "ready" and waits.
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef __clang__
#define NOINLINE __attribute__((noinline))
#else
#define NOINLINE __attribute__((noinline, noclone))
#endif

#define THREADS 10
#define SLOTS 32

struct entry {
	const char *fn;
	const char *param;
	int is_double;
	long v;
	double d;
};

static struct entry record[THREADS][SLOTS];
static int used[THREADS];
static long tids[THREADS];
static volatile int parked;
volatile long sink;
// Never set: the parking functions return as far as the compiler knows.
volatile int stop;

static inline void
rec(int t, const char *fn, const char *param, long v)
{
	struct entry *e = &record[t][used[t]++];
	e->fn = fn;
	e->param = param;
	e->is_double = 0;
	e->v = v;
}

static inline void
rec_d(int t, const char *fn, const char *param, double d)
{
	struct entry *e = &record[t][used[t]++];
	e->fn = fn;
	e->param = param;
	e->is_double = 1;
	e->d = d;
}

// Parks for ever in a system call of its own: no register but the system
// call's own changes, so the compiler knows its callers keep theirs.
NOINLINE void
park_raw(void)
{
	__atomic_add_fetch(&parked, 1, __ATOMIC_SEQ_CST);
	while (!stop) {
		long r;
		__asm__ volatile("syscall"
		                 : "=a"(r)
		                 : "0"((long)SYS_pause)
		                 : "rcx", "r11", "memory");
	}
}

// Parks for ever in the C library.
NOINLINE void
park_libc(void)
{
	__atomic_add_fetch(&parked, 1, __ATOMIC_SEQ_CST);
	while (!stop)
		pause();
}

// Chain 1: each level passes 3n+1 and does nothing with n afterwards.
NOINLINE long
tri_leaf(int t, long n)
{
	(void)t;
	sink = n;
	park_raw();
	return 0;
}

NOINLINE long
tri_mid(int t, long n)
{
	rec(t, "tri_leaf", "t", t);
	rec(t, "tri_leaf", "n", n * 3 + 1);
	return tri_leaf(t, n * 3 + 1) + 1;
}

NOINLINE long
tri_top(int t, long n)
{
	rec(t, "tri_mid", "t", t);
	rec(t, "tri_mid", "n", n * 3 + 1);
	return tri_mid(t, n * 3 + 1) + 1;
}

// Chain 2: a parameter kept in its register over a call that does not
// change it, and returned after it.
NOINLINE long
sp_park(long a)
{
	sink = a;
	park_raw();
	return a;
}

NOINLINE long
sp_leaf(long a, long n)
{
	sp_park(a);
	return n;
}

NOINLINE long
sp_mid(int t, long a, long n)
{
	rec(t, "sp_leaf", "a", a + 5);
	rec(t, "sp_leaf", "n", n * 2);
	return sp_leaf(a + 5, n * 2) + a;
}

NOINLINE long
sp_top(int t, long a, long n)
{
	rec(t, "sp_mid", "t", t);
	rec(t, "sp_mid", "a", a - 1);
	rec(t, "sp_mid", "n", n + 7);
	return sp_mid(t, a - 1, n + 7) * 2;
}

// Chain 3: floating-point values passed down and scaled.
NOINLINE double
fp_leaf(double scale, long k)
{
	sink = k;
	park_libc();
	return scale;
}

NOINLINE double
fp_mid(int t, double scale, long k)
{
	rec_d(t, "fp_leaf", "scale", scale * 1.5);
	rec(t, "fp_leaf", "k", k ^ 0x55);
	return fp_leaf(scale * 1.5, k ^ 0x55) + 1.0;
}

NOINLINE double
fp_top(int t, double scale, long k)
{
	rec(t, "fp_mid", "t", t);
	rec_d(t, "fp_mid", "scale", scale);
	rec(t, "fp_mid", "k", k + 100);
	return fp_mid(t, scale, k + 100) * 2.0;
}

// Chain 4: values the caller keeps and uses after the call, and values
// derived from two parameters.
NOINLINE long
mix_leaf(long x, long y, long z)
{
	sink = x + y + z;
	park_libc();
	return x;
}

NOINLINE long
mix_mid(int t, long x, long y)
{
	rec(t, "mix_leaf", "x", x + y);
	rec(t, "mix_leaf", "y", x * 2 + 1);
	rec(t, "mix_leaf", "z", y - x);
	long r = mix_leaf(x + y, x * 2 + 1, y - x);
	return r + x * y;
}

NOINLINE long
mix_top(int t, long x, long y)
{
	rec(t, "mix_mid", "t", t);
	rec(t, "mix_mid", "x", x * 3 + 1);
	rec(t, "mix_mid", "y", y * 3 + 1);
	return mix_mid(t, x * 3 + 1, y * 3 + 1) - 1;
}

// Chain 5: a deeper chain of 3n+1 steps parked in the C library.
NOINLINE long
deep4(long n)
{
	sink = n;
	park_libc();
	return n;
}

NOINLINE long
deep3(int t, long n)
{
	rec(t, "deep4", "n", n * 3 + 1);
	return deep4(n * 3 + 1) + 3;
}

NOINLINE long
deep2(int t, long n)
{
	rec(t, "deep3", "t", t);
	rec(t, "deep3", "n", n * 3 + 1);
	return deep3(t, n * 3 + 1) + 2;
}

NOINLINE long
deep1(int t, long n)
{
	rec(t, "deep2", "t", t);
	rec(t, "deep2", "n", n * 3 + 1);
	return deep2(t, n * 3 + 1) + 1;
}

// Chain 6: single-precision values, kept across the calls.
NOINLINE float
fl_leaf(float scale, long k)
{
	sink = k;
	park_raw();
	return scale * 2;
}

NOINLINE float
fl_mid(int t, float scale, long k)
{
	rec_d(t, "fl_leaf", "scale", scale * 1.5f);
	rec(t, "fl_leaf", "k", k + 1);
	float r = fl_leaf(scale * 1.5f, k + 1);
	return r + scale;
}

NOINLINE float
fl_top(int t, float scale)
{
	rec(t, "fl_mid", "t", t);
	rec_d(t, "fl_mid", "scale", scale);
	rec(t, "fl_mid", "k", 9);
	return fl_mid(t, scale, 9) * 2;
}

// Chain 7: floats and doubles computed at each call site from the
// caller's own parameters (x + 1.0f, d * 2), four frames down: each value
// is derived from the values at entry of every caller above it.
NOINLINE double
fa_leaf(float x, double d, long k)
{
	sink = k;
	park_raw();
	return x + d;
}

NOINLINE double
fa_low(int t, float x, double d)
{
	rec_d(t, "fa_leaf", "x", x + 1.0f);
	rec_d(t, "fa_leaf", "d", d * 2);
	rec(t, "fa_leaf", "k", t);
	return fa_leaf(x + 1.0f, d * 2, t) + 1;
}

NOINLINE double
fa_mid(int t, float x, double d)
{
	rec(t, "fa_low", "t", t);
	rec_d(t, "fa_low", "x", x + 1.0f);
	rec_d(t, "fa_low", "d", d * 2);
	return fa_low(t, x + 1.0f, d * 2) * 3;
}

NOINLINE double
fa_top(int t, float x, double d)
{
	rec(t, "fa_mid", "t", t);
	rec_d(t, "fa_mid", "x", x + 1.0f);
	rec_d(t, "fa_mid", "d", d * 2);
	return fa_mid(t, x + 1.0f, d * 2) - 2;
}

// Chain 8: conversions between floating-point and integer values at the
// call sites: an integer scaled to a double, a float truncated to an
// integer, an integer converted to a float and added to one, a float
// widened to a double.
NOINLINE double
cv_leaf(double d, long n, float f, double w)
{
	sink = n;
	park_libc();
	return d + f + w;
}

NOINLINE double
cv_mid(int t, long n, float f)
{
	rec_d(t, "cv_leaf", "d", n * 0.25);
	rec(t, "cv_leaf", "n", (long)f + n);
	rec_d(t, "cv_leaf", "f", (float)n + f);
	rec_d(t, "cv_leaf", "w", (double)f * 2);
	return cv_leaf(n * 0.25, (long)f + n, (float)n + f, (double)f * 2) + 1;
}

NOINLINE double
cv_top(int t, long n, float f)
{
	rec(t, "cv_mid", "t", t);
	rec(t, "cv_mid", "n", n * 3 + 1);
	rec_d(t, "cv_mid", "f", f + 0.25f);
	return cv_mid(t, n * 3 + 1, f + 0.25f) * 2;
}

static void *
thread_main(void *arg)
{
	int t = (int)(long)arg;
	tids[t] = syscall(SYS_gettid);
	if (t == 7) {
		rec(t, "fl_top", "t", t);
		rec_d(t, "fl_top", "scale", 4.5);
		sink = (long)fl_top(t, 4.5f);
		return 0;
	}
	if (t == 8) {
		rec(t, "fa_top", "t", t);
		rec_d(t, "fa_top", "x", 1.5);
		rec_d(t, "fa_top", "d", 0.09375);
		sink = (long)fa_top(t, 1.5f, 0.09375);
		return 0;
	}
	if (t == 9) {
		rec(t, "cv_top", "t", t);
		rec(t, "cv_top", "n", 6);
		rec_d(t, "cv_top", "f", 2.75);
		sink = (long)cv_top(t, 6, 2.75f);
		return 0;
	}
	switch (t % 5) {
	case 0:
		rec(t, "tri_top", "t", t);
		rec(t, "tri_top", "n", 10 + t);
		sink = tri_top(t, 10 + t);
		break;
	case 1:
		rec(t, "sp_top", "t", t);
		rec(t, "sp_top", "a", 1000 + t);
		rec(t, "sp_top", "n", 20 + t);
		sink = sp_top(t, 1000 + t, 20 + t);
		break;
	case 2:
		rec(t, "fp_top", "t", t);
		rec_d(t, "fp_top", "scale", 4.5);
		rec(t, "fp_top", "k", 40 + t);
		sink = (long)fp_top(t, 4.5, 40 + t);
		break;
	case 3:
		rec(t, "mix_top", "t", t);
		rec(t, "mix_top", "x", 5 + t);
		rec(t, "mix_top", "y", 70 + t);
		sink = mix_top(t, 5 + t, 70 + t);
		break;
	default:
		rec(t, "deep1", "t", t);
		rec(t, "deep1", "n", 2 + t);
		sink = deep1(t, 2 + t);
		break;
	}
	return 0;
}

int
main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	pthread_t th;
	for (long i = 0; i < THREADS; i++)
		pthread_create(&th, 0, thread_main, (void *)i);
	while (__atomic_load_n(&parked, __ATOMIC_SEQ_CST) < THREADS)
		usleep(1000);
	FILE *f = fopen(argv[1], "w");
	if (f == 0)
		return 1;
	for (int t = 0; t < THREADS; t++)
		for (int i = 0; i < used[t]; i++) {
			struct entry *e = &record[t][i];
			if (e->is_double)
				fprintf(f, "%ld %s %s %g\n", tids[t], e->fn,
				    e->param, e->d);
			else
				fprintf(f, "%ld %s %s %ld\n", tids[t], e->fn,
				    e->param, e->v);
		}
	fclose(f);
	fputs("ready\n", stdout);
	fflush(stdout);
	for (;;)
		pause();
}
