// Fuzz target: a .gnu_debuglink section from an uploaded ELF file, looked up
// in two debug folders of which the second holds the file its CRC names; and
// the CRC itself, which must not depend on how the bytes are split.
// Input: one flags byte (bit 0 big-endian), then the section.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/linux/crc32.h"
#include "common/linux/debug_link.h"
#include "elf_writer.h"
#include "fuzz_quiet.h"
#include "fuzz_support.h"

namespace {

using namespace dumpkit;

const std::string kFirst = "an older build of the debug file";
const std::string kSecond = "the debug file the object was linked with";

struct Folders {
	std::string object;
	std::vector<std::string> debug_dirs;
};

const Folders &
Setup()
{
	static const Folders folders = [] {
		const std::string dir = rvl_fuzz_scratch_dir();
		Folders f{dir + "/obj", {dir + "/a", dir + "/b"}};
		std::ofstream(f.object) << "object";
		std::filesystem::create_directories(f.debug_dirs[0]);
		std::filesystem::create_directories(f.debug_dirs[1]);
		std::ofstream(f.debug_dirs[0] + "/d.debug") << kFirst;
		std::ofstream(f.debug_dirs[1] + "/d.debug") << kSecond;
		return f;
	}();
	return folders;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dumpkit_test::FuzzQuiet();
	if (size == 0)
		return 0;
	const Folders &folders = Setup();
	std::vector<uint8_t> section(
	    data + 1, data + size); // exact size: reads past it show
	ReadDebugLink(section.data(), section.size(), data[0] & 1,
	    folders.object, folders.debug_dirs);

	const size_t split = data[0] % (size + 1);
	if (UpdateCrc32(UpdateCrc32(0, data, split), data + split,
	        size - split) != UpdateCrc32(0, data, size))
		abort();
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	for (bool big_endian : {false, true}) {
		for (const char *name :
		    {"d.debug", "../obj", "missing.debug"}) {
			synth::Section s(
			    big_endian ? synth::kBig : synth::kLittle);
			s.U8(big_endian ? 1 : 0);
			s.Str(name, strlen(name) + 1);
			// The first byte is the flags, so align the section itself.
			while ((s.size() - 1) % 4)
				s.U8(0);
			s.U32(UpdateCrc32(0, kSecond.data(), kSecond.size()));
			add(s.bytes().data(), s.size(), ctx);
		}
	}
}
