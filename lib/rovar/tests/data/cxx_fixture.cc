// The C++ program whose snapshots are compared with gdb's: classes with
// single, multiple and virtual inheritance, references of every kind,
// enum classes over signed and unsigned bytes, a packed structure, signed
// bit-fields, a member-function pointer, std::string and std::vector,
// static members, a shadowed local, a parameter without a name, extern
// declarations (stdout) and a thread blocked in a system call.
//   ready - says "ready" once every thread is parked, and waits
//   alpha, beta - park in Alpha::work or Beta::work (called alike from
//                 main), say "ready" and wait
// Built with DWARF 4 at -O0 and at -O2 (where main and run are split
// into hot and cold parts).
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#define NOINLINE __attribute__((noinline))

enum class Level : uint8_t { Low = 1, High = 200 };
enum class Delta : int8_t { Down = -3, Up = 3 };

struct __attribute__((packed)) Packed {
	char tag;
	int value;
	short small;
};

struct Bits {
	int low : 3;
	int high : 5;
	unsigned flag : 1;
};

struct Point {
	int x, y;
};

struct Base1 {
	virtual ~Base1() {}
	virtual int get(int k) { return b1 + k; }
	int b1 = 11;
};

struct Base2 {
	int b2 = 22;
};

struct Single : Base1 {
	int get(int k) override { return s + k; }
	int s = 33;
};

struct Multi : Base1, Base2 {
	int m = 44;
};

struct Top {
	int t = 1;
};
struct Left : virtual Top {
	int l = 2;
};
struct Right : virtual Top {
	int r = 3;
};

struct Diamond : Left, Right {
	NOINLINE int method(int k, const Base2 &other);
	int d = 4;
	static int count;
};
int Diamond::count = 5;

struct Alpha {
	NOINLINE static void work();
};
struct Beta {
	NOINLINE static void work();
};

std::string g_str = "global text";
std::vector<int> g_vec = {1, 2, 3};
Level g_level = Level::High;
Delta g_delta = Delta::Down;
Packed g_packed = {'p', -5, 7};
Bits g_bits = {-3, 9, 1};
Single g_single;
Multi g_multi;
Diamond g_diamond;
Point g_pts[3] = {{1, 2}, {3, 4}, {5, 6}};
Point *g_pp = &g_pts[1];
int (Base1::*g_pmf)(int) = &Base1::get;

static volatile int parked;
volatile int sink;
static int g_pipe[2];

// Its parameter has no name.
NOINLINE void
park(int)
{
	for (;;)
		pause();
}

NOINLINE void
ready()
{
	while (__atomic_load_n(&parked, __ATOMIC_SEQ_CST) < 1)
		usleep(1000);
	usleep(50000);
	fputs("ready\n", stdout);
	fflush(stdout);
}

// Blocked in read(2) on a pipe nobody writes to.
NOINLINE void *
blocker(void *arg)
{
	char byte = 0;
	__atomic_add_fetch(&parked, 1, __ATOMIC_SEQ_CST);
	sink = (int)read(*static_cast<int *>(arg), &byte, 1);
	return nullptr;
}

NOINLINE int
Diamond::method(int k, const Base2 &other)
{
	int x = k + d;
	sink = x;
	{
		int x = other.b2 + t;
		sink = x;
		ready();
		park(sink);
	}
	return x;
}

NOINLINE void
Alpha::work()
{
	ready();
	park(sink);
}

NOINLINE void
Beta::work()
{
	ready();
	park(sink);
}

NOINLINE int
run(int &ref, int &&moved, const std::string &text, std::vector<int> &vec,
    const Base2 &base, Level level, Packed packed)
{
	Bits bits = {-2, 15, 0};
	Multi multi;
	int (Base1::*pmf)(int) = &Base1::get;
	Base1 *as_base = &g_single;
	ref += moved;
	if (text.size() > 1000) [[unlikely]]
		throw std::runtime_error("text too long: " + text);
	sink = bits.low + multi.m + (int)level + packed.value + vec[0] +
	    (as_base->*pmf)(1);
	return g_diamond.method(ref, base);
}

int
main(int argc, char **argv)
{
	const std::string mode = argc > 1 ? argv[1] : "ready";
	if (mode == "alpha" || mode == "beta") {
		__atomic_add_fetch(&parked, 1, __ATOMIC_SEQ_CST);
		if (mode == "alpha")
			Alpha::work();
		else
			Beta::work();
		return 0;
	}
	if (argc > 5) [[unlikely]]
		throw std::invalid_argument("too many arguments: " + mode);
	if (pipe(g_pipe) != 0)
		return 1;
	pthread_t t;
	pthread_create(&t, nullptr, blocker, g_pipe);
	int counter = 41;
	std::string text = "referred text";
	std::vector<int> numbers = {7, 8, 9, 10};
	Base2 base;
	base.b2 = 23;
	Packed packed = {'q', 1234, -2};
	return run(counter, 100, text, numbers, base, Level::Low, packed);
}
