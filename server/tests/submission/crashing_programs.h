// Programs that really crash, built here with the local compilers: a C
// program that faults in its own code, in abort() or on a thread of its own,
// and a C++ program that faults in a shared library of its own. A signal
// handler on its own stack writes what a crash reporter would (registers,
// modules, stack) in the capture form of real_process.h; gdb, attached to
// the same process, records the chain of frames it unwinds first.
#pragma once

#if defined(__x86_64__) && defined(__linux__)

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "../ravlend_process.h"
#include "real_process.h"

namespace crashing {

// The crash handler shared by the programs (C, and valid C++).
inline const std::string kCaptureHeader =
    std::string(real_process::kCaptureHelpers) + R"(
#include <signal.h>
#include <unistd.h>

static const char *capture_path;

static void capture(int sig, siginfo_t *si, void *ctx) {
  FILE *out = fopen(capture_path, "wb");
  (void)sig;
  if (sig == SIGSEGV) capture_fault = (unsigned long)si->si_addr;
  write_capture(out, ((ucontext_t *)ctx)->uc_mcontext.gregs);
  fclose(out);
  _exit(0);
}

static void capture_on_crash(const char *path) {
  static char alt[1 << 16];
  stack_t ss;
  struct sigaction sa;
  capture_path = path;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = alt;
  ss.ss_size = sizeof alt;
  sigaltstack(&ss, 0);
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = capture;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &sa, 0);
  sigaction(SIGABRT, &sa, 0);
}
)";

// crasher CAPTURE HOW: HOW 0 faults in crash_here, 1 calls abort() there,
// 2 faults in crash_here on a thread of its own, 3 calls strlen(NULL) and 4
// a memcpy() to nowhere there (faults inside the C library); 5 faults in a
// signal handler that interrupted busy_loop (run_job's), on the same stack;
// 6 calls abort() in give_up, called by main.
inline const char kCrasher[] = R"(#include "capture.h"
#include <pthread.h>
#include <sys/time.h>

static volatile int *volatile nowhere;
static char *volatile no_text;
static volatile size_t copy_size = 27;

__attribute__((noinline)) void crash_here(int how) {
  if (how == 1) abort();
  if (how == 3) exit((int)strlen(no_text));
  if (how == 4) memcpy(no_text, "a long enough text to copy", copy_size);
  *nowhere = how;
}

__attribute__((noinline)) void middle(int how) {
  crash_here(how);
  __asm__ volatile("");
}

__attribute__((noinline)) void outer(int how) {
  middle(how);
  __asm__ volatile("");
}

static void *thread_main(void *arg) {
  outer(*(int *)arg);
  return 0;
}

__attribute__((noinline)) void on_alarm(int sig) {
  *nowhere = sig;
}

__attribute__((noinline)) void busy_loop(void) {
  for (;;)
    __asm__ volatile("");
}

__attribute__((noinline)) void run_job(void) {
  busy_loop();
  __asm__ volatile("");
}

__attribute__((noinline)) void give_up(void) {
  abort();
}

int main(int argc, char **argv) {
  int how = argc > 2 ? atoi(argv[2]) : 0;
  capture_on_crash(argv[1]);
  if (how == 2) {
    pthread_t t;
    int segv = 0;
    pthread_create(&t, 0, thread_main, &segv);
    pthread_join(t, 0);
    return 3;
  }
  if (how == 5) {
    struct itimerval soon = {{0, 0}, {0, 1000}};
    signal(SIGALRM, on_alarm);
    setitimer(ITIMER_REAL, &soon, 0);
    run_job();
  }
  if (how == 6)
    give_up();
  outer(how);
  return 3;
}
)";

// libshape.so: the fault is in shape::Area, called by an internal function
// (no linkage name in the debugging information) with a cold part (the
// throw) that the compiler splits off at -O2.
inline const char kShapeLibrary[] = R"(#include <stdexcept>
namespace shape {
struct Square { int side; };
__attribute__((noinline)) int Area(const Square *s) { return s->side * s->side; }
namespace {
__attribute__((noinline)) int Sum(const Square *s, int n) {
  if (__builtin_expect(n < 0, 0)) throw std::invalid_argument("negative count");
  int t = 0;
  for (int i = 0; i < n; i++) t += Area(s + i);
  return t;
}
}
__attribute__((noinline)) int Total(const Square *s, int n) {
  int t = Sum(s, n);
  __asm__ volatile("");
  return t;
}
}
)";

inline const char kShapeProgram[] = R"(#include "capture.h"
#include <stdexcept>
namespace shape {
struct Square;
int Total(const Square *s, int n);
}
namespace app {
__attribute__((noinline)) int Measure(const shape::Square *s, int n) {
  int r = shape::Total(s, n);
  __asm__ volatile("");
  return r;
}
}
namespace app {
__attribute__((noinline)) void Refuse() {
  throw std::logic_error("nothing to measure");
}
}
int main(int argc, char **argv) {
  capture_on_crash(argv[1]);
  const shape::Square *volatile none = nullptr;
  // A third argument "refuse": an exception of the program's own.
  if (argc > 3 && argv[3][0] == 'r')
    app::Refuse();
  // A third argument: a negative count, whose exception nobody catches.
  return app::Measure(none, argc > 3 ? -1 : argc > 2 ? 2 : 1);
}
)";

// overflow CAPTURE HOW: unbounded recursion on a stack of 1 MiB. HOW 1
// catches the overflow on a signal stack of its own and captures it; HOW 0
// has no handler (gdb captures it): it only notes its modules in
// CAPTURE.modules first. HOW 2 recurses through chatter, which formats a
// text at every depth, and captures as HOW 1 does: the stack runs out in
// chatter or inside the C library's formatting, as the environment has it.
// HOW 3 does the same through natter, another recursion site.
inline const char kOverflow[] = R"(#include "capture.h"
#include <sys/resource.h>

__attribute__((noinline)) int descend(int depth) {
  volatile char frame[4096];
  frame[0] = (char)depth;
  return descend(depth + 1) + frame[0]; /*DESCEND*/
}

__attribute__((noinline)) int chatter(int depth) {
  char text[3000];
  snprintf(text, sizeof text, "%d levels of %s %f", depth, "chatter",
           depth * 0.5);
  return chatter(depth + 1) + text[0];
}

__attribute__((noinline)) int natter(int depth) {
  char text[2000];
  snprintf(text, sizeof text, "%s at %d: %g", "natter", depth, depth * 0.25);
  return natter(depth + 1) + text[1];
}

int main(int argc, char **argv) {
  struct rlimit limit = {1 << 20, 1 << 20};
  char modules[4096];
  FILE *out;
  setrlimit(RLIMIT_STACK, &limit);
  if (argc > 2 && argv[2][0] == '2') {
    capture_on_crash(argv[1]);
    return chatter(0);
  }
  if (argc > 2 && argv[2][0] == '3') {
    capture_on_crash(argv[1]);
    return natter(0);
  }
  if (argc > 2 && argv[2][0] == '1') {
    capture_on_crash(argv[1]);
  } else {
    snprintf(modules, sizeof modules, "%s.modules", argv[1]);
    out = fopen(modules, "w");
    dl_iterate_phdr(module, out);
    fclose(out);
  }
  return descend(0);
}
)";

// sites CAPTURE HOW: five sites of one program, all through run, which
// keeps a pointer to ledger::audit (the first instruction of a function) on
// the stack. HOW 0 calls abort() in stop, 1 fails an assert in the template
// require_positive<int>, 2 throws in ledger::audit and 3 in ledger::check
// (called by audit; it comes just before audit in the program), and nobody
// catches either; 4 throws in sealed, which is noexcept (the C++ library
// calls std::terminate while the unwinder's frames are still live).
inline const char kSites[] = R"(#include "capture.h"
#include <assert.h>
#include <stdexcept>

template <typename T>
__attribute__((noinline)) void require_positive(T v) {
  assert(v > 0);
  __asm__ volatile("");
}

namespace ledger {
__attribute__((noinline)) void check(int how) {
  if (how == 3) throw std::runtime_error("check failed");
  __asm__ volatile("");
}
__attribute__((noinline)) void audit(int how) {
  if (how == 2) throw std::logic_error("audit failed");
  check(how);
  __asm__ volatile("");
}
}

__attribute__((noinline)) void stop(int how) {
  if (how == 0) abort();
  __asm__ volatile("");
}

__attribute__((noinline)) void sealed(int how) noexcept {
  if (how == 4) throw std::runtime_error("sealed");
  __asm__ volatile("");
}

__attribute__((noinline)) void run(int how) {
  void (*volatile hook)(int) = ledger::audit;
  stop(how);
  require_positive(how - 1);
  if (how == 2 || how == 3) hook(how);
  sealed(how);
  __asm__ volatile("");
}

int main(int argc, char **argv) {
  capture_on_crash(argv[1]);
  run(argc > 2 ? atoi(argv[2]) : 0);
  return 3;
}
)";

// recursions CAPTURE HOW PAD: on a stack of 1 MiB, with PAD bytes of main's
// stack taken first (which moves where the stack runs out). HOW 0 recurses
// through walk_tree and walk_branch, which call each other; HOW 1 through
// recurse, which formats a text with a format string it keeps on the stack
// (a pointer into the program's read-only data). Both caught on a signal
// stack and captured.
inline const char kRecursions[] = R"(#include "capture.h"
#include <alloca.h>
#include <sys/resource.h>

__attribute__((noinline)) int walk_branch(int depth);

__attribute__((noinline)) int walk_tree(int depth) {
  volatile char frame[200];
  frame[0] = (char)depth;
  return walk_branch(depth + 1) + frame[0];
}

__attribute__((noinline)) int walk_branch(int depth) {
  volatile char frame[328];
  frame[0] = (char)depth;
  return walk_tree(depth + 1) + frame[0];
}

__attribute__((noinline)) int recurse(int depth) {
  const char *volatile format = "%d levels down, %s\n";
  char text[600];
  snprintf(text, sizeof text, format, depth, "recursing");
  return recurse(depth + 1) + text[0];
}

int main(int argc, char **argv) {
  struct rlimit limit = {1 << 20, 1 << 20};
  volatile char *pad;
  setrlimit(RLIMIT_STACK, &limit);
  capture_on_crash(argv[1]);
  pad = (volatile char *)alloca(argc > 3 ? atoi(argv[3]) + 1 : 1);
  pad[0] = 0;
  if (argc > 2 && argv[2][0] == '1')
    return recurse(0) + pad[0];
  return walk_tree(0) + pad[0];
}
)";

// returned CAPTURE HOW: two abort() sites, check (HOW 0 and 2) and verify
// (1 and 3), both called by main; with HOW 2 and 3 main first calls
// prep16 down to prep1, which return: prep<k> keeps a frame of k * 24
// bytes it does not fill and calls leaf from the bottom of it, so their
// return addresses lie on the stack, below the sites' frames, every few
// words of the stretch the C library's abort() then takes for its frames,
// where some of them stay. Built with -Wl,-z,now, so that the first call
// to abort() runs no symbol resolver first, whose frame would take the
// stack below the site before abort() does. HOW 4 calls abort() in main
// itself, 5 in entry, the start routine of a thread of its own.
inline const char kReturned[] = R"(#include "capture.h"
#include <pthread.h>

__attribute__((noinline)) int leaf(int n) {
  __asm__ volatile("");
  return n + 1;
}

#define PREP(k)                                   \
  __attribute__((noinline)) int prep##k(int n) {  \
    volatile char room[k * 24];                   \
    room[0] = (char)n;                            \
    return leaf(n) + room[0];                     \
  }
PREP(1) PREP(2) PREP(3) PREP(4) PREP(5) PREP(6) PREP(7) PREP(8)
PREP(9) PREP(10) PREP(11) PREP(12) PREP(13) PREP(14) PREP(15) PREP(16)

__attribute__((noinline)) void check(int how) {
  if (how == 0 || how == 2) abort();
  __asm__ volatile("");
}

__attribute__((noinline)) void verify(int how) {
  if (how == 1 || how == 3) abort();
  __asm__ volatile("");
}

__attribute__((noinline)) static void *entry(void *arg) {
  if (*(volatile int *)arg == 5) abort();
  return arg;
}

int main(int argc, char **argv) {
  int how = argc > 2 ? atoi(argv[2]) : 0;
  volatile int total = 0;
  capture_on_crash(argv[1]);
  if (how == 4) abort();
  if (how == 5) {
    pthread_t t;
    pthread_create(&t, 0, entry, &how);
    pthread_join(t, 0);
    return 3;
  }
  if (how == 2 || how == 3) {
    total += prep16(how); total += prep15(how); total += prep14(how);
    total += prep13(how); total += prep12(how); total += prep11(how);
    total += prep10(how); total += prep9(how); total += prep8(how);
    total += prep7(how); total += prep6(how); total += prep5(how);
    total += prep4(how); total += prep3(how); total += prep2(how);
    total += prep1(how);
  }
  check(how);
  verify(how);
  return 3 + total;
}
)";

// cycle CAPTURE HOW PAD: on a stack of 1 MiB, with PAD bytes of main's
// stack taken first, recurses through climb, reach and grasp, which call
// one another in turn (three functions: the least rotation of their cycle
// is not the order of their names), and captures the overflow on a signal
// stack.
inline const char kCycle[] = R"(#include "capture.h"
#include <alloca.h>
#include <sys/resource.h>

__attribute__((noinline)) int reach(int depth);
__attribute__((noinline)) int grasp(int depth);

__attribute__((noinline)) int climb(int depth) {
  volatile char frame[120];
  frame[0] = (char)depth;
  return grasp(depth + 1) + frame[0];
}

__attribute__((noinline)) int grasp(int depth) {
  volatile char frame[264];
  frame[0] = (char)depth;
  return reach(depth + 1) + frame[0];
}

__attribute__((noinline)) int reach(int depth) {
  volatile char frame[72];
  frame[0] = (char)depth;
  return climb(depth + 1) + frame[0];
}

int main(int argc, char **argv) {
  struct rlimit limit = {1 << 20, 1 << 20};
  volatile char *pad;
  setrlimit(RLIMIT_STACK, &limit);
  capture_on_crash(argv[1]);
  pad = (volatile char *)alloca(argc > 3 ? atoi(argv[3]) + 1 : 1);
  pad[0] = 0;
  return climb(0) + pad[0];
}
)";

// gdb's view of the stopped process: each frame as "FRAME <type> <pc>
// <name>", innermost first. capture(path) writes what the crash handler
// would, in its form (the modules from the program's own path.modules):
// the registers, the modules, the process's mappings and the stack from the stack pointer, or from
// the start of the mapping just above it, to the end of that mapping.
inline const char kGdbFrames[] = R"(import gdb
def frames():
    f = gdb.newest_frame()
    while f is not None:
        print("FRAME %d %x %s" % (f.type(), f.pc(), f.name() or "?"))
        f = f.older()

def capture(path):
    names = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "r8",
             "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rip"]
    frame = gdb.newest_frame()
    regs = [int(frame.read_register(n)) & (2**64 - 1) for n in names]
    sp = regs[4]
    inferior = gdb.selected_inferior()
    start = top = None
    for line in open("/proc/%d/maps" % inferior.pid):
        lo, hi = [int(x, 16) for x in line.split()[0].split("-")]
        if lo <= sp < hi:
            start, top = sp, hi
        elif start is None and lo > sp and lo - sp < 65536:
            start, top = lo, hi
    with open(path, "wb") as out:
        out.write(("regs " + " ".join("%x" % r for r in regs) + "\n").encode())
        out.write(open(path + ".modules", "rb").read())
        maps = open("/proc/%d/maps" % inferior.pid, "rb").read()
        out.write(("maps %x\n" % len(maps)).encode())
        out.write(maps)
        out.write(b"signal 11\n")
        fault = gdb.parse_and_eval("$_siginfo._sifields._sigfault.si_addr")
        out.write(("fault %x\n" % (int(fault) & (2**64 - 1))).encode())
        out.write(("stack %x %x\n" % (start, top - start)).encode())
        out.write(bytes(inferior.read_memory(start, top - start)))
)";

// Runs each(0) to each(n - 1), two at a time.
template <typename F>
inline void
TwoAtATime(size_t n, F each)
{
	for (size_t i = 0; i < n; i += 2) {
		auto other = i + 1 < n
		    ? std::async(std::launch::async, each, i + 1)
		    : std::future<void>();
		each(i);
		if (other.valid())
			other.get();
	}
}

// One program built for one case.
struct Program {
	std::string path;
	std::vector<std::string> args; // after the capture file
};

inline std::string
Quote(const std::string &s)
{
	return "'" + s + "'";
}

// Builds the C program and the C++ program with its library in `dir` with
// `flags` and the compilers' default debug format; with `overflow`, the
// overflowing program too.
inline void
Build(const std::string &dir, const std::string &flags, Program *c,
    Program *cxx, Program *overflow = nullptr)
{
	std::ofstream(dir + "/capture.h") << kCaptureHeader;
	std::ofstream(dir + "/crasher.c") << kCrasher;
	std::ofstream(dir + "/shape.cc") << kShapeLibrary;
	std::ofstream(dir + "/measure.cc") << kShapeProgram;
	std::ofstream(dir + "/overflow.c") << kOverflow;
	const std::string common = " -g " + flags + " -Wl,--build-id ";
	std::vector<std::string> commands = {
	    "gcc" + common + "-o " + Quote(dir + "/crasher") + " " +
	        Quote(dir + "/crasher.c") + " -lpthread",
	    "g++" + common + "-fPIC -shared -o " + Quote(dir + "/libshape.so") +
	        " " + Quote(dir + "/shape.cc"),
	    "g++" + common + "-o " + Quote(dir + "/measure") + " " +
	        Quote(dir + "/measure.cc") + " -L" + Quote(dir) +
	        " -lshape -Wl,-rpath," + Quote(dir)};
	if (overflow != nullptr)
		commands.push_back("gcc" + common + "-o " +
		    Quote(dir + "/overflow") + " " + Quote(dir + "/overflow.c"));
	for (const std::string &command : commands)
		ASSERT_EQ(std::system(command.c_str()), 0) << command;
	c->path = dir + "/crasher";
	cxx->path = dir + "/measure";
	if (overflow != nullptr)
		overflow->path = dir + "/overflow";
}

// Builds `program` (a file name in `dir`) from `source` with `flags`, in C
// or C++ by the compiler; reports failures through gtest.
inline void
BuildOne(const std::string &dir, const char *compiler,
    const std::string &flags, const char *program, const char *source,
    Program *out)
{
	std::ofstream(dir + "/capture.h") << kCaptureHeader;
	const std::string file =
	    dir + "/" + program + (compiler[1] == '+' ? ".cc" : ".c");
	std::ofstream(file) << source;
	out->path = dir + "/" + program;
	const std::string command = std::string(compiler) + " -g " + flags +
	    " -Wno-terminate -Wl,--build-id -o " + Quote(out->path) + " " +
	    Quote(file);
	ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct GdbFrame {
	int type;
	uint64_t pc;
	std::string name;
};

// Runs `program` under gdb in the environment `env` (assignments for env(1))
// until it crashes; gdb's frames, then the program's own capture of the
// crash, written by its handler once gdb lets the signal through.
// With `gdb_captures` gdb writes the capture (for a program that has no
// handler of its own) and lets the program die.
inline void
RunUnderGdb(const Program &program,
    const std::string &env, const std::string &capture_file,
    std::vector<GdbFrame> *frames, real_process::Capture *capture,
    bool gdb_captures = false)
{
	const std::string script = capture_file + ".py";
	std::ofstream(script) << kGdbFrames;
	std::string command = "env -i " + env +
	    " timeout 300 gdb -nx -batch -ex 'set backtrace past-main on' "
	    "-ex 'set backtrace limit unlimited' "
	    "-ex 'set startup-with-shell off' -ex 'source " +
	    script + "' -ex run -ex 'python frames()' " +
	    (gdb_captures ? "-ex 'python capture(\"" + capture_file + "\")' "
	                  : std::string()) +
	    "-ex continue --args " + Quote(program.path) + " " +
	    Quote(capture_file);
	for (const std::string &a : program.args)
		command += " " + Quote(a);
	const std::string out = shell_output(command + " 2>&1 </dev/null");
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line)) {
		if (line.rfind("FRAME ", 0) != 0)
			continue;
		std::istringstream fields(line.substr(6));
		GdbFrame f;
		fields >> f.type >> std::hex >> f.pc;
		std::getline(fields >> std::ws, f.name); // C++ names hold blanks
		frames->push_back(f);
	}
	ASSERT_FALSE(frames->empty()) << command << "\n" << out;
	ASSERT_TRUE(real_process::ReadCapture(capture_file, capture))
	    << command << "\n" << out;
}

// gdb's physical frames (inline and tail-call frames aside) in *physical
// and their places, "<module file>+0x<offset>" ("?" outside every module of
// `capture`), in *places.
inline void
GdbPlaces(const std::vector<GdbFrame> &frames, const Program &program,
    const real_process::Capture &capture, std::vector<GdbFrame> *physical,
    std::vector<std::string> *places)
{
	for (const GdbFrame &g : frames) {
		if (g.type == 2 || g.type == 3) // inline, tail call
			continue;
		std::string place = "?";
		for (const auto &m : capture.modules)
			if (m.base <= g.pc && g.pc - m.base < m.size) {
				const std::string path =
				    m.path == "-" ? program.path : m.path;
				char offset[32];
				snprintf(offset, sizeof offset, "+0x%llx",
				    (unsigned long long)(g.pc - m.base));
				place = path.substr(path.rfind('/') + 1) + offset;
			}
		places->push_back(place);
		physical->push_back(g);
	}
}

// Runs `program` with only the environment `env` and the extra argument
// `padding` (which moves its stack) until it crashes; its capture.
inline void
RunAlone(const Program &program, const std::string &env,
    const std::string &padding, const std::string &capture_file,
    real_process::Capture *capture)
{
	std::string command = "env -i " + env + " timeout 60 " +
	    Quote(program.path) + " " + Quote(capture_file);
	for (const std::string &a : program.args)
		command += " " + Quote(a);
	command += " " + Quote(padding);
	const int status = std::system(command.c_str());
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
	ASSERT_TRUE(real_process::ReadCapture(capture_file, capture))
	    << command;
}

// The text symbols of an ELF file by address, demangled (nm's view).
inline std::vector<std::pair<uint64_t, std::string>>
NmFunctions(const std::string &path)
{
	std::vector<std::pair<uint64_t, std::string>> out;
	std::istringstream in(shell_output("nm -C --defined-only " + Quote(path)));
	std::string line;
	while (std::getline(in, line)) {
		// "<address> <type> <name>"
		size_t a = line.find(' ');
		if (a == std::string::npos || a + 3 > line.size())
			continue;
		const char type = line[a + 1];
		if (type != 't' && type != 'T' && type != 'W' && type != 'w')
			continue;
		out.emplace_back(std::stoull(line.substr(0, a), nullptr, 16),
		    line.substr(a + 3));
	}
	std::sort(out.begin(), out.end());
	return out;
}

// The name of the function a symbol belongs to: nm names the part the
// compiler split off as cold code "f.cold" (C) or "f(int) [clone .cold]"
// (C++), and the copies it specialised "f.isra.0", "f.part.0" or
// "f.constprop.0" (C).
inline std::string
FunctionOfSymbol(std::string name)
{
	for (const std::string cold : {" [clone .cold]", ".cold"})
		if (name.size() > cold.size() &&
		    name.compare(name.size() - cold.size(), cold.size(), cold) ==
		        0)
			name.resize(name.size() - cold.size());
	if (name.find('(') == std::string::npos)
		for (const std::string clone : {".isra.", ".part.", ".constprop."})
			if (size_t at = name.find(clone); at != std::string::npos)
				name.resize(at);
	return name;
}

// nm's name of the function holding `offset`: the last text symbol at or
// below it.
inline std::string
NmNameAt(
    const std::vector<std::pair<uint64_t, std::string>> &symbols, uint64_t offset)
{
	std::string name;
	for (const auto &[address, n] : symbols)
		if (address <= offset)
			name = n;
	return FunctionOfSymbol(name);
}

} // namespace crashing

#endif
