// Fuzz target: split DWARF from outside. The input is a DWARF package beside
// the uploaded file or the .dwo file its skeleton unit names, and the
// skeleton unit is completed from it (package index lookup, the unit's
// sections, the split unit itself).
// Input: one flags byte (bit 0: the bytes are the .dwo, not the package),
// the skeleton's unit identifier (u64, little-endian), then the ELF file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/dwarf/bytereader.h"
#include "common/dwarf/dwarf2diehandler.h"
#include "common/dwarf/dwarf2reader.h"
#include "common/dwarf_cu_to_module.h"
#include "common/dwarf_line_to_module.h"
#include "common/dwarf_range_list_handler.h"
#include "dumpkit/byte_cursor.h"
#include "dumpkit/common/module.h"
#include "elf_writer.h"
#include "fuzz_quiet.h"
#include "fuzz_samples.h"
#include "fuzz_support.h"

using namespace dumpkit;

namespace {

constexpr uint64_t kDwoId = 0x1122334455667700;

// A DWARF 4 skeleton unit naming "s.dwo" and a unit identifier (GNU
// split-DWARF forms).
testing::Bytes
SkeletonAbbrev()
{
	return {1, 0x11, 0, 0x03, 0x08, 0xb0, 0x42, 0x08, 0xb1, 0x42, 0x07, 0,
	    0, 0};
}
testing::Bytes
SkeletonInfo(uint64_t dwo_id)
{
	synth::Section s;
	s.U32(26).U16(4).U32(0).U8(8);
	s.U8(1).Str("s.c", 4).Str("s.dwo", 6).U64(dwo_id);
	return s.bytes();
}

// The split unit: a compile unit holding one subprogram.
testing::Bytes
DwoAbbrev()
{
	return {1, 0x11, 1, 0x03, 0x08, 0, 0, 2, 0x2e, 0, 0x03, 0x08, 0x11,
	    0x01, 0x12, 0x06, 0, 0, 0};
}
testing::Bytes
DwoInfo()
{
	synth::Section s;
	s.U32(28).U16(4).U32(0).U8(8);
	s.U8(1).Str("a.c", 4).U8(2).Str("f", 2).U64(0x1000).U32(0x10).U8(0);
	return s.bytes();
}

void
WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
	int fd =
	    open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		abort();
	bool ok =
	    size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
	close(fd);
	if (!ok)
		abort();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dumpkit_test::FuzzQuiet();
	ByteCursor input(data, size);
	uint8_t flags;
	uint64_t dwo_id;
	if (!input.ReadU8(&flags) || !input.ReadU64(&dwo_id))
		return 0;
	const std::string dir = rvl_fuzz_scratch_dir();
	const std::string exe = dir + "/exe", dwp = exe + ".dwp",
	                  dwo = dir + "/s.dwo";
	unlink(dwp.c_str());
	unlink(dwo.c_str());
	const uint8_t *elf;
	size_t elf_size = input.remaining();
	input.ReadSpan(elf_size, &elf);
	WriteFile((flags & 1) ? dwo : dwp, elf, elf_size);

	dwarf2reader::ByteReader byte_reader(dwarf2reader::ENDIANNESS_LITTLE);
	byte_reader.SetAddressSize(8);
	const testing::Bytes abbrev = SkeletonAbbrev(),
	                     info = SkeletonInfo(dwo_id);
	Module module("fuzz", "Linux", "x86_64", "ID");
	DwarfCUToModule::FileContext file_context("fuzz", &module, true);
	file_context.AddSectionToSectionMap(
	    ".debug_abbrev", abbrev.data(), abbrev.size());
	file_context.AddSectionToSectionMap(
	    ".debug_info", info.data(), info.size());
	DwarfRangesReader ranges_reader(nullptr, 0, &byte_reader);
	DwarfLineReader line_reader(&byte_reader);
	try {
		dumpkit_test::QuietCUReporter reporter("fuzz", 0);
		DwarfCUToModule root(
		    &file_context, &line_reader, &ranges_reader, &reporter);
		dwarf2reader::DIEDispatcher dispatcher(&root);
		dwarf2reader::CompilationUnit unit(exe,
		    file_context.section_map(), 0, &byte_reader, &dispatcher);
		unit.Start();
	} catch (const dwarf2reader::MalformedDwarf &) {
	}
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	const testing::Bytes abbrev = DwoAbbrev(), info = DwoInfo();
	const testing::Bytes strings = {'a', '.', 'c', 0};
	auto put = [&](uint8_t flags, const testing::Bytes &elf) {
		synth::Section seed;
		seed.U8(flags).U64(kDwoId).Bytes(elf);
		add(seed.bytes().data(), seed.size(), ctx);
	};
	// A .dwo file.
	{
		testing::ElfWriter w;
		w.AddSection(".debug_info.dwo", 1, info);
		w.AddSection(".debug_abbrev.dwo", 1, abbrev);
		w.AddSection(".debug_str.dwo", 1, strings);
		put(1, w.Build());
	}
	// A version 2 package: two hash slots, one unit with info and abbrev columns.
	{
		testing::ElfWriter w;
		w.AddSection(".debug_info.dwo", 1, info);
		w.AddSection(".debug_abbrev.dwo", 1, abbrev);
		w.AddSection(".debug_str.dwo", 1, strings);
		synth::Section index;
		index.U32(2).U32(2).U32(1).U32(2);
		index.U64(kDwoId).U64(0).U32(1).U32(0);
		index.U32(1).U32(3); // column kinds: info, abbrev
		index.U32(0).U32(0); // unit 1 offsets
		index.U32(uint32_t(info.size())).U32(uint32_t(abbrev.size()));
		w.AddSection(".debug_cu_index", 1, index.bytes());
		put(0, w.Build());
	}
	// A version 1 package: the unit's sections listed by index in a pool.
	{
		testing::ElfWriter w;
		size_t info_index = w.AddSection(".debug_info.dwo", 1, info);
		size_t abbrev_index =
		    w.AddSection(".debug_abbrev.dwo", 1, abbrev);
		w.AddSection(".debug_str.dwo", 1, strings);
		synth::Section index;
		index.U32(1).U32(0).U32(1).U32(2);
		index.U64(kDwoId).U64(0).U32(1).U32(0);
		index.U32(0)
		    .U32(uint32_t(info_index))
		    .U32(uint32_t(abbrev_index))
		    .U32(0);
		w.AddSection(".debug_cu_index", 1, index.bytes());
		put(0, w.Build());
	}
}
