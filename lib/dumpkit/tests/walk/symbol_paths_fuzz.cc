// Module names and identifiers from a dump become symbol-file paths: whatever
// a dump holds, the search stays inside its roots, and what it finds is read.
// Input: the debug file, the debug identifier and the code file, separated by
// newlines.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/minidump/pathname_stripper.h"
#include "dumpkit/processor/walk/simple_symbol_supplier.h"
#include "fuzz_quiet.h"
#include "fuzz_support.h"
#include "processor/minidump/basic_code_module.h"

namespace {

using namespace dumpkit;
namespace fs = std::filesystem;

struct Seed {
	const char *debug_file, *id;
};
const Seed kSeeds[] = {
    {"app.pdb", "AB12"}, {"lib.so", "ab12"}, {"C:\\w\\x.pdb", "0A1B2C3D1"}};

// Symbol stores beside each other, so that a path leaving one would land in
// the other: a file there is never an answer.
const std::string &
Root()
{
	static const std::string root = [] {
		const std::string dir = rvl_fuzz_scratch_dir();
		for (const Seed &s : kSeeds)
			for (bool binary : {false, true}) {
				std::string path = dir + "/store/";
				if (!PathnameStripper::DebugFile(s.debug_file,
				        s.id, binary, &path, false))
					abort();
				fs::create_directories(
				    fs::path(path).parent_path());
				std::ofstream(path, std::ios::binary)
				    << "MODULE Linux x86_64 " << s.id << " m\n";
			}
		fs::create_directories(dir + "/outside");
		std::ofstream(dir + "/outside/secret.sym")
		    << "MODULE Linux x86_64 0 secret\n";
		return dir + "/store";
	}();
	return root;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dumpkit_test::FuzzQuiet();
	SetLogSeverityEnabled(LogStream::SEVERITY_INFO, false);
	SetLogSeverityEnabled(LogStream::SEVERITY_ERROR, false);
	const std::string &root = Root();
	std::string fields[3];
	std::string input(reinterpret_cast<const char *>(data), size);
	for (size_t i = 0, at = 0; i < 3 && at <= input.size(); i++) {
		size_t end = i == 2 ? input.size() : input.find('\n', at);
		if (end == std::string::npos)
			end = input.size();
		fields[i] = input.substr(at, end - at);
		at = end + 1;
	}
	PathnameStripper::File(fields[2]);
	BasicCodeModule module(
	    0x1000, 0x1000, fields[2], "", fields[0], fields[1], "");
	SimpleSymbolSupplier supplier({root});
	std::string file, contents;
	bool binary = false;
	if (supplier.GetSymbolFile(&module, nullptr, &file, &contents,
	        binary) == SymbolSupplier::FOUND) {
		// The file found lies under the root, however the names were spelt.
		std::error_code ec;
		std::string real = fs::weakly_canonical(file, ec).string();
		if (ec || real.compare(0, root.size() + 1, root + "/") != 0)
			abort();
	}
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	for (const Seed &s : kSeeds) {
		std::string seed = std::string(s.debug_file) + "\n" + s.id +
		    "\n/usr/lib/" + s.debug_file;
		add(reinterpret_cast<const uint8_t *>(seed.data()), seed.size(),
		    ctx);
	}
	const std::string escape = "../outside/secret.sym\n..\n/bin/x";
	add(reinterpret_cast<const uint8_t *>(escape.data()), escape.size(),
	    ctx);
}
