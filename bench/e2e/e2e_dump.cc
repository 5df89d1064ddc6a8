// The inputs of the end-to-end benchmark and its in-process figure.
//
//   e2e_dump prepare DIR [WORST_THREADS]
//     Builds and runs the crasher of the tests in DIR (with the local gcc,
//     -O2 -fomit-frame-pointer, so its stack is walked by call-frame
//     information) and writes DIR/crash.dmp, the minidump of its capture;
//     the SYMB files of the program and of every system library it ran
//     with under DIR/symbols/anon/<name>/<id>/<name>.symb, the layout of a
//     project's symbol store; the dumps of a larger process around the same
//     crashed thread, DIR/process-<size>.dmp (64 KiB, 1 MiB, 5 MiB: more
//     threads with larger stacks, more modules, see kProcesses) with the
//     streams of a Linux crash reporter, and kVariants variants of each
//     (DIR/process-<size>.<n>.dmp: another process id, environment, time
//     stamp) for the submission runs to rotate through;
//     DIR/maps-40k.dmp and DIR/maps-none.dmp, the 64 KiB process with
//     40,000 more mappings in its maps stream and without a maps stream;
//     and DIR/worst.dmp, the costliest dump per byte for the walker
//     (WORST_THREADS, 4096, threads whose stacks are full of return
//     addresses).
//   e2e_dump walk DIR SECONDS [DUMP[:DUMP...]]
//     Loads DIR/DUMP (crash.dmp; several in turn, as the submission runs
//     post them) through the dump model on this thread as
//     ravlend's minidump adapter does (from memory, the crashed thread
//     only, the symbol store's tag folder as the symbol path, one symbol
//     resolver kept for every load as ravlend keeps one a project) for SECONDS
//     after one cold load, and prints "walk <dumps/s> dumps/s <frames>
//     frames <µs> cpu_us" (the last: processor time a walk). With
//     "no-symbols" the symbol path is an empty folder: the walk scans the
//     stacks (and so reads the maps stream).
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libminidump/bp_minidump.h"
#include "real_process.h"
#include "walk_test_support.h"

namespace {

void
Write(const std::string &path, const std::string &bytes)
{
	std::filesystem::create_directories(
	    std::filesystem::path(path).parent_path());
	std::ofstream(path, std::ios::binary) << bytes;
}

// A process of many threads and modules around the captured crash: the
// crashed thread as captured; `threads` more, each with `stack_bytes` of
// stack (copies of the captured stack, return addresses and all, as
// threads of one program have), parked at the captured instruction; the
// captured modules and `modules` more shared libraries (no symbols, random
// build ids), as a process that loaded many.
struct ProcessShape {
	const char *name;
	int threads;
	size_t stack_bytes;
	int modules;
};
constexpr ProcessShape kProcesses[] = {
    {"64k", 6, 4096, 40},
    {"1m", 48, 16384, 120},
    {"5m", 128, 40960, 300},
};

// Dumps of one shape rotate through this many variants in the submission
// runs (DIR/process-<size>.<n>.dmp), so that no two consecutive posts carry
// the same bytes.
constexpr int kVariants = 8;

std::string
Slurp(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)),
	    std::istreambuf_iterator<char>());
}

// The streams a Linux crash reporter adds to every dump: the dumping
// reporter's own record, /proc/cpuinfo, the process's status, command line,
// environment, auxiliary vector and maps, and the distribution's release
// text. The texts are this machine's (the crashed process is gone by
// then); `variant` changes the process id and an environment variable.
// extra_maps: -1 leaves the maps stream out; more than 0 adds that many
// mappings (a process of many, as a browser's or a JVM's) after the real ones.
void
LinuxStreams(synth::Dump &dump, const real_process::Crash &crash, int variant,
    int extra_maps)
{
	const uint32_t pid = 4242 + static_cast<uint32_t>(variant);
	std::string status = Slurp("/proc/self/status");
	status = "Name:\tcrasher\nPid:\t" + std::to_string(pid) + "\n" + status;
	std::string cmdline = crash.program + std::string(1, '\0') + "--variant" +
	    std::string(1, '\0') + std::to_string(variant) + std::string(1, '\0');
	std::string environ = Slurp("/proc/self/environ") + "BENCH_VARIANT=" +
	    std::to_string(variant) + std::string(1, '\0');
	std::string maps;
	char line[512];
	for (const real_process::Capture::Module &m : crash.capture.modules) {
		std::snprintf(line, sizeof line,
		    "%012llx-%012llx r-xp 00000000 08:01 %d %s\n",
		    static_cast<unsigned long long>(m.base),
		    static_cast<unsigned long long>(m.base + m.size),
		    1000 + static_cast<int>(maps.size() % 997),
		    m.path == "-" ? crash.program.c_str() : m.path.c_str());
		maps += line;
	}
	maps += Slurp("/proc/self/maps");
	for (int i = 0; i < extra_maps; ++i) {
		// Above the stacks, below the kernel's: 4 KiB each, a gap between.
		const unsigned long long start = 0x7f0000000000ull + i * 0x2000ull;
		std::snprintf(line, sizeof line,
		    "%012llx-%012llx %s 00000000 08:01 %d "
		    "/usr/lib/x86_64-linux-gnu/jit/code-%d.so\n",
		    start, start + 0x1000, i % 4 ? "rw-p" : "r-xp", 2000 + i, i);
		maps += line;
	}
	dump.Dumpkit(3, 9999, 4242)
	    .Linux(0x47670003, Slurp("/proc/cpuinfo"))
	    .Linux(0x47670004, status)
	    .Linux(0x47670005, Slurp("/etc/os-release"))
	    .Linux(0x47670006, cmdline)
	    .Linux(0x47670007, environ)
	    .Linux(0x47670008, Slurp("/proc/self/auxv"));
	if (extra_maps >= 0)
		dump.LinuxMaps(maps);
}

// The system record a Linux crash reporter writes: the kernel's release
// as the version numbers, its uname line as the service pack text.
synth::SysInfoOpts
LinuxSystem()
{
	synth::SysInfoOpts opts;
	struct utsname u = {};
	if (uname(&u) != 0)
		return opts;
	std::sscanf(
	    u.release, "%u.%u.%u", &opts.major, &opts.minor, &opts.build);
	const std::string line = std::string(u.sysname) + " " + u.release +
	    " " + u.version + " " + u.machine;
	opts.csd = std::u16string(line.begin(), line.end());
	opts.processors =
	    static_cast<uint8_t>(std::thread::hardware_concurrency());
	return opts;
}

std::string
ProcessDump(const real_process::Crash &crash, const ProcessShape &shape,
    int variant, int extra_maps = 0)
{
	const real_process::Capture &c = crash.capture;
	synth::AMD64Ctx ctx;
	for (int i = 0; i < 16; ++i)
		ctx.regs[i] = c.regs[i];
	ctx.rip = c.regs[16];
	synth::Dump dump;
	dump.SystemInfo(9, 0x8201, LinuxSystem());
	for (const real_process::Capture::Module &m : c.modules)
		dump.Module({.base = m.base,
		    .size = static_cast<uint32_t>(m.size),
		    .name = m.path == "-" ? crash.program : m.path,
		    .cv = synth::ElfCV{m.build_id}});
	std::mt19937_64 rng(0x45);
	for (int i = 0; i < shape.modules; ++i) {
		std::vector<uint8_t> id(20);
		for (uint8_t &b : id)
			b = static_cast<uint8_t>(rng());
		// Below the program and the system libraries of a PIE process.
		dump.Module({.base = 0x10000000ull + uint64_t(i) * 0x400000,
		    .size = 0x200000,
		    .name = "/usr/lib/x86_64-linux-gnu/libbench" +
		        std::to_string(i) + ".so.1",
		    .cv = synth::ElfCV{id}});
	}
	synth::Stack crashed(synth::kLittle, c.stack_start);
	crashed.Bytes(c.stack);
	dump.Thread(4242, ctx, &crashed);
	std::vector<synth::Stack> stacks;
	stacks.reserve(shape.threads);
	for (int t = 0; t < shape.threads; ++t) {
		const uint64_t start = 0x7e0000000000ull + uint64_t(t) * 0x100000;
		synth::Stack &s = stacks.emplace_back(synth::kLittle, start);
		std::string bytes;
		while (bytes.size() < shape.stack_bytes)
			bytes += c.stack;
		bytes.resize(shape.stack_bytes);
		s.Bytes(bytes);
		synth::AMD64Ctx tctx = ctx;
		tctx.regs[4] = start; // rsp
		dump.Thread(5000 + t, tctx, &s);
	}
	dump.Exception(4242, 11, 0, c.regs[16])
	    .HeaderTimeDateStamp(real_process::kCrashTime + variant);
	LinuxStreams(dump, crash, variant, extra_maps);
	return dump.Bytes();
}

int
Prepare(const std::string &dir, int worst_threads)
{
	real_process::Crash crash;
	real_process::BuildAndRun(dir, "-O2 -fomit-frame-pointer", &crash);
	if (::testing::Test::HasFailure())
		return 1;
	Write(dir + "/crash.dmp", crash.Minidump());
	const std::string tag = dir + "/symbols/anon/";
	Write(tag + crash.SymbolPath(), crash.symb);
	for (const auto &m : crash.capture.modules) {
		dumpkit::Module *module = nullptr;
		if (m.path == "-" ||
		    !dumpkit::ReadSymbolData(m.path, {},
		        dumpkit::DumpOptions(
		            dumpkit::ALL_SYMBOL_DATA, true, false),
		        &module))
			continue;
		std::unique_ptr<dumpkit::Module> owned(module);
		Write(tag + module->name() + "/" + module->identifier() + "/" +
		        module->name() + ".symb",
		    real_process::ToSymb(*module));
	}
	for (const ProcessShape &shape : kProcesses) {
		const std::string base = dir + "/process-" + shape.name;
		Write(base + ".dmp", ProcessDump(crash, shape, 0));
		for (int v = 0; v < kVariants; ++v)
			Write(base + "." + std::to_string(v) + ".dmp",
			    ProcessDump(crash, shape, v));
	}
	// The 64 KiB process with 40,000 more mappings, and without its maps
	// stream: what reading the mappings adds to a walk.
	Write(dir + "/maps-40k.dmp", ProcessDump(crash, kProcesses[0], 0, 40000));
	Write(dir + "/maps-none.dmp", ProcessDump(crash, kProcesses[0], 0, -1));
	Write(dir + "/worst.dmp",
	    dumpkit_test::ReturnAddressFloodDump(worst_threads));
	return ::testing::Test::HasFailure() ? 1 : 0;
}

// One load as the adapter makes it (with the resolver it keeps for the
// project); the crashed thread's frame count, -1 when the load fails.
long
Load(const std::string &bytes, const char *path, void *resolver)
{
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be = {};
	if (!bp_minidump_load_with_resolver(nullptr, bytes.data(),
	        bytes.size(), &path, 1, &dump,
	        BP_LOAD_FROM_MEMORY | BP_LOAD_CRASHED_THREAD_ONLY, resolver,
	        &be)) {
		std::fprintf(stderr, "e2e_dump: %s\n", be.message);
		return -1;
	}
	long frames = 0;
	bp_minidump_thread_iterator ti;
	bp_minidump_thread_iterator_init(&ti, dump);
	bp_minidump_thread_t t;
	while (
	    bp_minidump_thread_iterator_next(&ti, &t) == BP_MINIDUMP_ITER_OK) {
		if (!t.fault)
			continue;
		bp_minidump_frame_iterator fi;
		bp_minidump_frame_iterator_init(&fi, t.callstack, dump);
		bp_minidump_frame f;
		while (bp_minidump_frame_iterator_next(&fi, &f) ==
		    BP_MINIDUMP_ITER_OK) {
			++frames;
			bp_minidump_frame_deinit(&f);
		}
	}
	bp_minidump_unload(dump);
	return frames;
}

// This thread's processor time so far, in seconds.
double
ThreadCpuSeconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int
Walk(const std::string &dir, double seconds, const std::string &names,
    bool symbols_at_hand)
{
	// The dumps in turn, as the submission runs post them.
	std::vector<std::string> dumps;
	for (size_t at = 0; at <= names.size();) {
		size_t end = names.find(':', at);
		if (end == std::string::npos)
			end = names.size();
		std::ifstream in(
		    dir + "/" + names.substr(at, end - at), std::ios::binary);
		dumps.emplace_back(std::istreambuf_iterator<char>(in),
		    std::istreambuf_iterator<char>());
		at = end + 1;
	}
	const std::string symbols =
	    dir + (symbols_at_hand ? "/symbols/anon" : "/no-symbols");
	bp_minidump_init(false);
	// One resolver for every load, as ravlend keeps one a project.
	std::unique_ptr<void, void (*)(void *)> resolver(
	    bp_minidump_resolver_create(), bp_minidump_resolver_delete);
	// Cold: maps the symbol files. Every dump gives the same frames.
	const long frames = Load(dumps[0], symbols.c_str(), resolver.get());
	if (frames < 0)
		return 1;
	uint64_t n = 0;
	const auto start = std::chrono::steady_clock::now();
	const double cpu_start = ThreadCpuSeconds();
	double elapsed = 0;
	do {
		if (Load(dumps[n % dumps.size()], symbols.c_str(),
		        resolver.get()) != frames)
			return 1;
		++n;
		elapsed = std::chrono::duration<double>(
		    std::chrono::steady_clock::now() - start)
		              .count();
	} while (elapsed < seconds);
	// The processor time of a walk (user and system), which the load of
	// other work on the core moves less than the rate.
	const double cpu_us = (ThreadCpuSeconds() - cpu_start) * 1e6 / n;
	std::printf("walk %.1f dumps/s %ld frames %.1f cpu_us\n", n / elapsed,
	    frames, cpu_us);
	return 0;
}

} // namespace

int
main(int argc, char **argv)
{
	if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "prepare") == 0)
		return Prepare(argv[2], argc == 4 ? std::atoi(argv[3]) : 4096);
	if ((argc >= 4 && argc <= 6) && std::strcmp(argv[1], "walk") == 0)
		return Walk(argv[2], std::atof(argv[3]),
		    argc >= 5 ? argv[4] : "crash.dmp",
		    argc < 6 || std::strcmp(argv[5], "no-symbols") != 0);
	std::fprintf(stderr,
	    "usage: e2e_dump prepare DIR [WORST_THREADS] | "
	    "e2e_dump walk DIR SECONDS [DUMP[:DUMP...] [no-symbols]]\n");
	return 2;
}
