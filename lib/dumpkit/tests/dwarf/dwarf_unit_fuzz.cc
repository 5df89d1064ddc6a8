// Fuzz target: the compilation-unit walk with its line programs and range
// lists, converted into a module. Input: four little-endian u32 lengths for
// .debug_abbrev, .debug_str, .debug_line and .debug_ranges, those sections,
// then .debug_info.
#include <cstddef>
#include <cstdint>

#include "common/dwarf/bytereader.h"
#include "common/dwarf/dwarf2diehandler.h"
#include "common/dwarf/dwarf2reader.h"
#include "common/dwarf_cu_to_module.h"
#include "common/dwarf_line_to_module.h"
#include "common/dwarf_range_list_handler.h"
#include "dumpkit/byte_cursor.h"
#include "dumpkit/common/module.h"
#include "dwarf_sections.h"
#include "fuzz_quiet.h"
#include "fuzz_samples.h"
#include "fuzz_support.h"

using namespace dumpkit;

// Splits one input into DWARF sections and converts the units found in .debug_info into a module.
// Whatever follows the four sized sections becomes .debug_info, so it needs no length of its own.
// The units share one file context, while each pass of the loop builds its own reporter, root
// handler and dispatcher. A malformed unit ends the walk by exception and still counts as a normal
// run. The seed hook writes the same layout, so the order of lengths and sections must change in
// both functions together.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dumpkit_test::FuzzQuiet();
	ByteCursor c(data, size);
	uint32_t lengths[4];
	for (uint32_t &l : lengths)
		if (!c.ReadU32(&l))
			return 0;
	const char *names[4] = {
	    ".debug_abbrev", ".debug_str", ".debug_line", ".debug_ranges"};
	Module module("fuzz", "Linux", "x86_64", "ID");
	DwarfCUToModule::FileContext file_context("fuzz", &module, true);
	for (int i = 0; i < 4; i++) {
		// Cutting the length to what remains keeps the read within the input: with 10 bytes left
		// and a length of 0xffffffff, n is 10 and the later sections are empty.
		size_t n =
		    lengths[i] < c.remaining() ? lengths[i] : c.remaining();
		const uint8_t *p;
		c.ReadSpan(n, &p);
		file_context.AddSectionToSectionMap(names[i], p, n);
	}
	const uint8_t *info;
	size_t info_size = c.remaining();
	c.ReadSpan(info_size, &info);
	file_context.AddSectionToSectionMap(".debug_info", info, info_size);
	const auto &sections = file_context.section_map();
	// The loop above registers .debug_ranges even when it is cut to zero bytes, and the
	// dereference below relies on that entry.
	const auto *ranges =
	    dwarf2reader::FindSection(sections, ".debug_ranges");
	dwarf2reader::ByteReader byte_reader(dwarf2reader::ENDIANNESS_LITTLE);
	DwarfRangesReader ranges_reader(
	    ranges->first, ranges->second, &byte_reader);
	DwarfLineReader line_reader(&byte_reader);
	try {
		for (uint64_t offset = 0; offset < info_size;) {
			dumpkit_test::QuietCUReporter reporter("fuzz", offset);
			DwarfCUToModule root(&file_context, &line_reader,
			    &ranges_reader, &reporter);
			dwarf2reader::DIEDispatcher dispatcher(&root);
			dwarf2reader::CompilationUnit unit("/nonexistent/fuzz",
			    sections, offset, &byte_reader, &dispatcher);
			// Start() returns how far to move to reach the next unit, so it is added to the offset
			// rather than assigned.
			offset += unit.Start();
		}
	} catch (const dwarf2reader::MalformedDwarf &) {
	}
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	for (int version : {2, 3, 4}) {
		testing::DwarfSections s = testing::SampleDwarf(version);
		synth::Section input;
		for (const auto *b : {&s.abbrev, &s.str, &s.line, &s.ranges})
			input.U32(b->size());
		for (const auto *b :
		    {&s.abbrev, &s.str, &s.line, &s.ranges, &s.info})
			input.Bytes(b->bytes());
		add(input.udata(), input.size(), ctx);
	}
}
