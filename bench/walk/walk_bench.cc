// Dumps and frames per second of the minidump processor on fixed-seed
// synthetic dumps: a typical Linux amd64 crash with CFI symbols already
// loaded, a Windows x86 crash with frame data, a scan-heavy dump, and an
// adversarial dump of 4096 threads whose stacks make every scan run to its
// end, and the worst case per byte: 4096 threads whose stacks are full of
// return addresses, so every thread would walk to the frame limit. Prints one
// line per scenario; the two adversarial dumps must stay within 2 s and
// 256 MiB, or the benchmark exits with status 1. Run it under callgrind with
// --quick for repeatable instruction counts; --smoke (the test run) walks
// few-thread forms of the adversarial dumps and every scenario once.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dumpkit/processor/minidump/byte_stream.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dumpkit/processor/walk/minidump_processor.h"
#include "dumpkit/processor/walk/process_state.h"
#include "minidump_builder.h"
#include "walk_test_support.h"

namespace {

struct Rng {
	uint64_t state;
	uint64_t
	Next()
	{
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		return state;
	}
	uint64_t
	Below(uint64_t n)
	{
		return Next() % n;
	}
};

constexpr uint64_t kModuleBase = 0x7f0000000000;
constexpr uint64_t kModuleSize = 0x100000;
constexpr int kFunctions = 500;
constexpr uint64_t kFunctionSize = 0x100;

uint64_t
ModuleBase(int m)
{
	return kModuleBase + uint64_t(m) * kModuleSize;
}
uint64_t
FunctionAddress(int m, int f)
{
	return ModuleBase(m) + 0x1000 + f * kFunctionSize;
}

std::string
Name(int m)
{
	return "lib" + std::to_string(m) + ".so";
}

std::string
SymbolText(int m, bool x86)
{
	std::ostringstream out;
	out << "MODULE " << (x86 ? "windows x86 " : "Linux x86_64 ") << "ID "
	    << Name(m) << "\n";
	for (int f = 0; f < kFunctions; ++f) {
		uint64_t rva = 0x1000 + f * kFunctionSize;
		out << "FUNC " << std::hex << rva << " " << kFunctionSize
		    << " 0 f" << std::dec << m << "_" << f << "\n";
		out << std::hex << rva << " 40 " << std::dec << (10 + f)
		    << " 1\n";
		out << std::hex << rva + 0x40 << " c0 " << std::dec << (11 + f)
		    << " 1\n";
		if (x86) {
			out << "STACK WIN 0 " << std::hex << rva << " "
			    << kFunctionSize << std::dec
			    << " 0 0 0 0 4 0 0 0\n";
		} else {
			out << "STACK CFI INIT " << std::hex << rva << " "
			    << kFunctionSize << std::dec
			    << " .cfa: $rsp 16 + .ra: .cfa 8 - ^\n";
		}
	}
	out << "FILE 1 src.cc\n";
	return out.str();
}

struct Scenario {
	const char *name;
	std::string bytes;
	int symbol_modules;
	bool x86;
	int iterations;
};

synth::AMD64Ctx
Amd64(uint64_t rip, uint64_t rsp, uint64_t rbp)
{
	synth::AMD64Ctx c;
	c.rip = rip;
	c.rsp() = rsp;
	c.rbp() = rbp;
	return c;
}

void
AddModules(synth::Dump &dump, int count)
{
	for (int m = 0; m < count; ++m)
		dump.Module({.base = ModuleBase(m),
		    .size = uint32_t(kModuleSize),
		    .name = Name(m),
		    .cv = synth::ElfCV{{uint8_t(m), 1, 2, 3, 4, 5, 6, 7, 8, 9,
		        10, 11, 12, 13, 14, 15}}});
}

// 40 threads, 64 KiB stacks, frames chained by CFI through functions of the
// 20 modules that have symbols.
std::string
TypicalLinux(Rng &rng)
{
	synth::Dump dump;
	dump.SystemInfo(9, 0x8201);
	AddModules(dump, 200);
	for (uint32_t t = 0; t < 40; ++t) {
		uint64_t start = 0x7ffd00000000 + uint64_t(t) * 0x100000;
		synth::Stack stack(synth::kLittle, start);
		int depth = 20 + int(rng.Below(30));
		for (int d = 0; d < depth; ++d)
			stack.Word(64, 0).Word(64,
			    FunctionAddress(int(rng.Below(20)),
			        int(rng.Below(kFunctions))) +
			        0x10);
		stack.Word(64, 0).Word(64, 0);
		stack.Fill(0x10000 - stack.size());
		dump.Thread(t + 1,
		    Amd64(FunctionAddress(0, int(rng.Below(kFunctions))) + 4,
		        start, 0),
		    &stack);
	}
	dump.Exception(1, 11, 1, 0x10);
	return dump.Bytes();
}

// 40 threads of frame-pointer-omitted x86 code with Windows frame data.
std::string
WindowsX86(Rng &rng)
{
	synth::Dump dump;
	dump.SystemInfo(0, 2);
	for (int m = 0; m < 20; ++m)
		dump.Module({.base = uint32_t(0x10000000 + m * kModuleSize),
		    .size = uint32_t(kModuleSize),
		    .name = Name(m),
		    .cv = synth::PDB70CV{.data1 = uint32_t(m),
		        .age = 1,
		        .pdb_file_name = Name(m)}});
	for (uint32_t t = 0; t < 40; ++t) {
		uint32_t start = 0x20000000 + t * 0x100000;
		synth::Stack stack(synth::kLittle, start);
		int depth = 20 + int(rng.Below(30));
		for (int d = 0; d < depth; ++d)
			stack.Word(32, 0).Word(32,
			    0x10000000 + rng.Below(20) * kModuleSize + 0x1000 +
			        rng.Below(kFunctions) * kFunctionSize + 0x10);
		stack.Word(32, 0).Word(32, 0);
		stack.Fill(0x10000 - stack.size());
		synth::X86Ctx context;
		context.eip = 0x10001004;
		context.esp = start;
		dump.Thread(t + 1, context, &stack);
	}
	dump.Exception(1, 0xC0000005, 0, 0x10, {0, 0x10});
	return dump.Bytes();
}

// No CFI and no frame pointers: every caller comes from a scan over words
// that mostly point into modules but at no function.
std::string
ScanHeavy(Rng &rng)
{
	synth::Dump dump;
	dump.SystemInfo(9, 0x8201);
	AddModules(dump, 40);
	for (uint32_t t = 0; t < 40; ++t) {
		uint64_t start = 0x7ffd00000000 + uint64_t(t) * 0x100000;
		synth::Stack stack(synth::kLittle, start);
		for (int w = 0; w < 0x10000 / 8; ++w) {
			int m = 20 +
			    int(rng.Below(
			        20)); // modules 20..39 have no symbols: valid candidates
			bool valid = rng.Below(30) == 0;
			stack.Word(64,
			    valid ? FunctionAddress(m, 0)
			          : ModuleBase(int(rng.Below(20))) + 0x10);
		}
		dump.Thread(
		    t + 1, Amd64(ModuleBase(30) + 0x10, start, 1), &stack);
	}
	return dump.Bytes();
}

// 4096 threads. Most stacks hold only words that lie in a module with
// symbols but in no function, so each scan reads its whole window and finds
// nothing; the last 16 threads find a return address only after every full
// window, 1025 frames deep: the most scanning a thread can cause.
std::string
Adversarial(Rng &rng, uint32_t threads, uint32_t deep)
{
	synth::Dump dump;
	dump.SystemInfo(9, 0x8201);
	AddModules(dump, 40);
	for (uint32_t t = 0; t < threads; ++t) {
		uint64_t start = 0x7ffd00000000 + uint64_t(t) * 0x100000;
		synth::Stack stack(synth::kLittle, start);
		if (t < threads - deep) {
			for (int w = 0; w < 0x800 / 8; ++w)
				stack.Word(64,
				    ModuleBase(int(rng.Below(20))) + 0x10 + w);
		} else {
			for (int frame = 0; frame < 1030; ++frame) {
				int window = frame == 0 ? 160 : 40;
				for (int w = 0; w < window; ++w)
					stack.Word(64,
					    ModuleBase(int(rng.Below(20))) +
					        0x10);
				stack.Word(64,
				    FunctionAddress(20 + int(rng.Below(20)),
				        0)); // no symbols: accepted
			}
		}
		dump.Thread(
		    t + 1, Amd64(ModuleBase(0) + 0x10, start, 1), &stack);
	}
	return dump.Bytes();
}

long
PeakRssKiB()
{
	struct rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_maxrss;
}

// Peak resident memory since the last reset, which Linux offers through
// clear_refs; falls back to the process's whole peak.
void
ResetPeakRss()
{
	if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
		std::fputs("5", f);
		std::fclose(f);
	}
}

long
PeakRssSinceResetKiB()
{
	long kib = PeakRssKiB();
	if (FILE *f = std::fopen("/proc/self/status", "r")) {
		char line[256];
		while (std::fgets(line, sizeof line, f))
			if (std::strncmp(line, "VmHWM:", 6) == 0)
				kib = std::atol(line + 6);
		std::fclose(f);
	}
	return kib;
}

// The bounds any dump of up to 64 MiB stays within, on one thread.
// The smoke run is built with sanitizers and without optimisation (ten
// times slower or more, freed memory held in quarantine): its few-thread
// dumps get looser bounds.
double kMaxSeconds = 2.0;
long kMaxRssMiB = 256;

// True when the scenario stayed within the bounds.
bool
Run(Scenario &s, bool bounded = false)
{
	dumpkit_test::TestSupplier supplier;
	for (int m = 0; m < s.symbol_modules; ++m)
		supplier.Set(Name(m), SymbolText(m, s.x86));
	dumpkit::BasicSourceLineResolver
	    resolver; // shared across iterations: symbols stay warm

	auto process = [&](uint64_t *frames) {
		dumpkit::ByteStream stream(s.bytes.data(), s.bytes.size());
		dumpkit::Minidump dump(stream);
		if (!dump.Read())
			return false;
		dumpkit::MinidumpProcessor processor(&supplier, &resolver);
		dumpkit::ProcessState state;
		if (processor.Process(&dump, &state, false) !=
		    dumpkit::PROCESS_OK)
			return false;
		for (const dumpkit::CallStack *stack : *state.threads())
			*frames += stack->frames()->size();
		return true;
	};
	uint64_t warm_frames = 0;
	ResetPeakRss();
	auto cold_start = std::chrono::steady_clock::now();
	if (!process(&warm_frames)) {
		std::printf("%-22s failed to process\n", s.name);
		return false;
	}
	double cold = std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - cold_start)
	                  .count();
	long cold_peak_mib = PeakRssSinceResetKiB() / 1024;

	uint64_t frames = 0;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < s.iterations; ++i)
		process(&frames);
	double seconds = std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - start)
	                     .count();
	std::printf("%-22s dump %6.1f MiB  cold %7.3f s  warm %8.2f dumps/s  "
	            "%10.0f frames/s  "
	            "%6llu frames/dump  peak RSS %ld MiB\n",
	    s.name, s.bytes.size() / 1048576.0, cold, s.iterations / seconds,
	    frames / seconds, static_cast<unsigned long long>(warm_frames),
	    cold_peak_mib);
	if (!bounded)
		return true;
	bool within = cold <= kMaxSeconds && cold_peak_mib <= kMaxRssMiB;
	std::printf("%-22s %s its bounds of %.0f s and %ld MiB\n", s.name,
	    within ? "within" : "OUTSIDE", kMaxSeconds, kMaxRssMiB);
	return within;
}

} // namespace

int
main(int argc, char **argv)
{
	// --smoke: a few threads in the worst cases, every scenario once (a
	// test run shows the benchmark works; its bounds still apply).
	bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
	bool quick = smoke || (argc > 1 && std::strcmp(argv[1], "--quick") == 0);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (smoke) {
		kMaxSeconds = 20.0;
		kMaxRssMiB = 1024;
	}
	bool info = argc > 1 && std::strcmp(argv[1], "--info-log") == 0;
	// Production runs with INFO lines off; --info-log measures them on (into /dev/null).
	dumpkit::SetLogSeverityEnabled(dumpkit::LogStream::SEVERITY_INFO, info);
	dumpkit::SetLogSeverityEnabled(
	    dumpkit::LogStream::SEVERITY_ERROR, false);
	std::clog.rdbuf(nullptr);
	std::cerr.rdbuf(nullptr);

	bool bounded = true;
	{
		// The worst case first, alone, so that its peak memory is its own.
		Scenario worst{"return-address-flood",
		    dumpkit_test::ReturnAddressFloodDump(smoke ? 4 : 4096), 0,
		    false, 1};
		bounded = Run(worst, true);
	}

	Rng rng{0x9e3779b97f4a7c15ull};
	std::vector<Scenario> scenarios;
	scenarios.push_back({"linux-amd64-cfi-warm", TypicalLinux(rng), 20,
	    false, quick ? 1 : 20});
	scenarios.push_back({"windows-x86-framedata", WindowsX86(rng), 20, true,
	    quick ? 1 : 20});
	scenarios.push_back(
	    {"scan-heavy", ScanHeavy(rng), 20, false, quick ? 1 : 5});
	scenarios.push_back(
	    {"adversarial-4096", Adversarial(rng, smoke ? 8 : 4096, smoke ? 2 : 16), 20, false,
	        1});
	for (Scenario &s : scenarios)
		bounded =
		    Run(s, std::strcmp(s.name, "adversarial-4096") == 0) &&
		    bounded;
	return bounded ? 0 : 1;
}
