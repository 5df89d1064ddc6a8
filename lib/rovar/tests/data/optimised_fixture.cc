// The C++ program whose optimised snapshots are compared with gdb's: values
// a debugger can only establish from the call that entered a function, or
// not at all, and values of kinds beyond plain integers.
//   main calls middle(5) through a function pointer; middle tail-calls
//   leaf, which tail-calls forever(n), parked. Nothing establishes n: the
//   indirect call says nothing of the function it entered. Another thread
//   calls middle(7) directly: the tail calls are known, each function's n
//   at entry follows from the call before (7, 37, 222).
//   weigh(9, 3145728) keeps count in a register and its local product only
//   as "count times weight at entry" (an entry value inside an
//   expression).
//   Box<double>::park(0.125) keeps extra only as its value at entry, a
//   typed register operand answered by a typed constant.
//   Square::park(9) is entered by a virtual call: its depth at entry is
//   not established.
// Globals: __int128 of both signs, pointers to data members (one null),
// a pointer to a non-virtual member function, char16_t, char32_t and
// wchar_t text, a constexpr double.
// Says "ready" once every thread is parked, and waits. Built at -O0, -O2
// and -O3, with DWARF 4 or 5.
//   lambda - the main thread alone, parked in a lambda called through
//            std::function (clang names the lambda's class after its
//            source file's path)
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#define NOINLINE __attribute__((noinline))

volatile int sink;
volatile int g_stop;
static volatile int parked;

struct Pair {
	int first;
	int second;
	NOINLINE int sum(int k) { return first + second + k; }
};

__int128 g_big = -((__int128)1 << 100) - 7;
unsigned __int128 g_ubig = ((unsigned __int128)3 << 96) + 11;
int Pair::*g_pm = &Pair::second;
int Pair::*g_pm_first = &Pair::first;
int Pair::*g_pm_null = nullptr;
int (Pair::*g_pmfn)(int) = &Pair::sum;
const char16_t g_u16[] = u"hello";
const char32_t g_u32[] = U"world";
const wchar_t g_wide[] = L"wide";
const char16_t *g_u16p = u"pointed";
constexpr double kScale = 1.5;
double g_scaled;

NOINLINE void
wait_here()
{
	__atomic_add_fetch(&parked, 1, __ATOMIC_SEQ_CST);
	while (!g_stop)
		pause();
}

NOINLINE void
forever(int n)
{
	sink = n;
	wait_here();
	sink = 0;
}

NOINLINE void
leaf(int n)
{
	sink = 1;
	forever(n * 6);
}

NOINLINE void
middle(int n)
{
	sink = 2;
	leaf(n + 30);
}

void (*volatile g_entry)(int) = middle;

NOINLINE void
weigh(int count, long weight)
{
	long product = count * weight;
	sink = (int)product;
	wait_here();
	sink = count;
}

template <typename T> struct Box {
	T held;
	NOINLINE void park(T extra);
};

template <typename T>
NOINLINE void
Box<T>::park(T extra)
{
	sink = (int)(held * extra * 8);
	wait_here();
	sink = (int)held;
}

struct Shape {
	virtual void park(int depth) = 0;
};

struct Square : Shape {
	int side = 4;
	NOINLINE void
	park(int depth) override
	{
		sink = depth + side;
		wait_here();
		sink = side;
	}
};

Box<double> g_box = {2.0};
Square g_square;
Shape *volatile g_shape = &g_square;

void *
thread_weigh(void *)
{
	weigh(9, 3145728);
	return nullptr;
}

void *
thread_direct(void *)
{
	middle(7);
	return nullptr;
}

void *
thread_box(void *)
{
	g_box.park(0.125);
	return nullptr;
}

void *
thread_shape(void *)
{
	g_shape->park(9);
	return nullptr;
}

static int g_waiting = 5;

// Says "ready" once the threads wait.
void *
announce(void *)
{
	while (__atomic_load_n(&parked, __ATOMIC_SEQ_CST) < g_waiting)
		usleep(1000);
	usleep(50000);
	fputs("ready\n", stdout);
	fflush(stdout);
	return nullptr;
}

// The main thread parked in a lambda called through std::function.
NOINLINE int
run_lambda(int base)
{
	std::function<int(int)> fn = [base](int x) {
		sink = base + x;
		wait_here();
		return (int)sink;
	};
	return fn(2);
}

int
main(int argc, char **argv)
{
	pthread_t t;
	if (argc > 1 && strcmp(argv[1], "lambda") == 0) {
		g_waiting = 1;
		pthread_create(&t, nullptr, announce, nullptr);
		return run_lambda(40);
	}
	Pair p = {3, 4};
	sink = (p.*g_pmfn)(1) + p.*g_pm;
	g_scaled = kScale * sink;
	pthread_create(&t, nullptr, thread_weigh, nullptr);
	pthread_create(&t, nullptr, thread_box, nullptr);
	pthread_create(&t, nullptr, thread_shape, nullptr);
	pthread_create(&t, nullptr, thread_direct, nullptr);
	pthread_create(&t, nullptr, announce, nullptr);
	g_entry(5);
	return 0;
}
