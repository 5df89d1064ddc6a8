// The inputs of the end-to-end benchmark and its in-process figure.
//
//   e2e_dump prepare DIR
//     Builds and runs the crasher of the tests in DIR (with the local gcc,
//     -O2 -fomit-frame-pointer, so its stack is walked by call-frame
//     information) and writes DIR/crash.dmp, the minidump of its capture;
//     the SYMB files of the program and of every system library it ran
//     with under DIR/symbols/anon/<name>/<id>/<name>.symb, the layout of a
//     project's symbol store; and DIR/worst.dmp, the costliest dump per byte
//     for the walker (4096 threads whose stacks are full of return
//     addresses).
//   e2e_dump walk DIR SECONDS
//     Loads DIR/crash.dmp through the dump model on this thread as ravlend's
//     minidump adapter does (from memory, the crashed thread only, the
//     symbol store's tag folder as the symbol path) for SECONDS after one
//     cold load, and prints "walk <dumps/s> dumps/s <frames> frames".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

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

int
Prepare(const std::string &dir)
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
	Write(dir + "/worst.dmp", dumpkit_test::ReturnAddressFloodDump(4096));
	return ::testing::Test::HasFailure() ? 1 : 0;
}

// One load as the adapter makes it; the crashed thread's frame count, -1
// when the load fails.
long
Load(const std::string &bytes, const char *path)
{
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be = {};
	if (!bp_minidump_load(nullptr, bytes.data(), bytes.size(), &path, 1,
	        &dump, BP_LOAD_FROM_MEMORY | BP_LOAD_CRASHED_THREAD_ONLY,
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

int
Walk(const std::string &dir, double seconds)
{
	std::ifstream in(dir + "/crash.dmp", std::ios::binary);
	const std::string bytes((std::istreambuf_iterator<char>(in)),
	    std::istreambuf_iterator<char>());
	const std::string symbols = dir + "/symbols/anon";
	bp_minidump_init(false);
	const long frames =
	    Load(bytes, symbols.c_str()); // cold: maps the symbol files
	if (frames < 0)
		return 1;
	uint64_t dumps = 0;
	const auto start = std::chrono::steady_clock::now();
	double elapsed = 0;
	do {
		if (Load(bytes, symbols.c_str()) != frames)
			return 1;
		++dumps;
		elapsed = std::chrono::duration<double>(
		    std::chrono::steady_clock::now() - start)
		              .count();
	} while (elapsed < seconds);
	std::printf("walk %.1f dumps/s %ld frames\n", dumps / elapsed, frames);
	return 0;
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc == 3 && std::strcmp(argv[1], "prepare") == 0)
		return Prepare(argv[2]);
	if (argc == 4 && std::strcmp(argv[1], "walk") == 0)
		return Walk(argv[2], std::atof(argv[3]));
	std::fprintf(stderr,
	    "usage: e2e_dump prepare DIR | e2e_dump walk DIR SECONDS\n");
	return 2;
}
