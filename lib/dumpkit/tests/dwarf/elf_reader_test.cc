// The section reader of split-DWARF files over small hand-made ELF files.
#include <gtest/gtest.h>

#include "common/dwarf/dwp_reader.h"
#include "common/dwarf/elf_reader.h"
#include "fixture.h"
#include "section.h"

namespace dwarf2reader {
namespace {

// Builds small ELF64 images in memory, writes them to a temporary directory and checks what the
// section reader and the package reader make of them. MakeElf lays a file out as header, section
// data, name table and section headers, and a caller's sections are numbered from 1 because header
// 0 is the null entry. The package tests put a hand-written .debug_cu_index in front of the data
// sections, then look up unit identifiers and check which bytes come back. Section contents are
// chosen so that a single byte tells which section or offset was reached.
struct Section {
	std::string name;
	uint32_t type;
	std::vector<uint8_t> data;
};

// A little-endian ELF64 relocatable file. With `extended`, e_shnum is 0
// and section header 0 carries the count and the name table's index.
std::string
MakeElf(const std::vector<Section> &sections, bool extended = false,
    uint8_t data_encoding = 1)
{
	// The leading NUL makes offset 0 the empty name that header 0 uses. A lone section ".a"
	// therefore gets name offset 1, and ".shstrtab" follows at 4.
	std::string shstrtab(1, '\0');
	std::vector<uint32_t> names;
	for (const auto &s : sections) {
		names.push_back(static_cast<uint32_t>(shstrtab.size()));
		shstrtab += s.name + '\0';
	}
	names.push_back(static_cast<uint32_t>(shstrtab.size()));
	shstrtab += ".shstrtab";
	shstrtab += '\0';
	synth::Section body;
	std::vector<uint64_t> offsets;
	for (const auto &s : sections) {
		// The data starts right after the 64-byte file header, so positions in the body are
		// shifted by 64 to become file offsets.
		offsets.push_back(64 + body.size());
		body.Bytes(s.data);
	}
	offsets.push_back(64 + body.size());
	body.Bytes(std::vector<uint8_t>(shstrtab.begin(), shstrtab.end()));
	// Two headers are added to the caller's sections, the null entry and .shstrtab, so four
	// sections give a count of 6.
	uint64_t count = sections.size() + 2;
	uint64_t shoff = 64 + body.size();
	synth::Section f;
	f.Bytes({0x7f, 'E', 'L', 'F', 2, data_encoding, 1, 0}).U64(0);
	f.U16(1)
	    .U16(62)
	    .U32(1)
	    .U64(0)
	    .U64(0)
	    .U64(shoff)
	    .U32(0)
	    .U16(64)
	    .U16(0)
	    .U16(0)
	    .U16(64);
	// The name table is the last header, hence index count - 1. The value 0xffff is ELF's escape
	// that sends the reader to header 0 for the real index.
	f.U16(extended ? 0 : count).U16(extended ? 0xffff : count - 1);
	f.Bytes(body.bytes());
	// Header 0: with extended numbering, sh_size = count, sh_link = strndx.
	f.U32(0)
	    .U32(0)
	    .U64(0)
	    .U64(0)
	    .U64(0)
	    .U64(extended ? count : 0)
	    .U32(extended ? count - 1 : 0)
	    .U32(0)
	    .U64(0)
	    .U64(0);
	// The loop runs one step past the caller's sections to write the header of .shstrtab. On that
	// step sections[i] must not be touched, which the strtab tests below ensure; names and offsets
	// do have the extra entry.
	for (size_t i = 0; i <= sections.size(); i++) {
		bool strtab = i == sections.size();
		uint32_t type = strtab ? 3 : sections[i].type;
		uint64_t size =
		    strtab ? shstrtab.size() : sections[i].data.size();
		f.U32(names[i])
		    .U32(type)
		    .U64(0)
		    .U64(0)
		    .U64(offsets[i])
		    .U64(size)
		    .U32(0)
		    .U32(0)
		    .U64(1)
		    .U64(0);
	}
	return f.data();
}

TEST(ElfReader, SectionsByNameAndNumber)
{
	dumpkit::testing::TempDir dir;
	std::vector<Section> sections = {
	    {".debug_str.dwo", 1, {'a', 0}},
	    {".debug_str.dwo", 1, {'b', 0}},
	    {".zdebug_info.dwo", 1, {'z', 'z'}},
	    {".bss", 8, {}},
	};
	for (bool extended : {false, true}) {
		// The same bytes are written under both names, so the different answer for the duplicated
		// .debug_str.dwo comes from the file name alone.
		for (const char *name : {"f.o", "f.dwp"}) {
			SCOPED_TRACE(
			    std::string(name) + (extended ? " extended" : ""));
			dir.Write(name, MakeElf(sections, extended));
			ElfReader elf(dir.File(name));
			EXPECT_TRUE(elf.IsElf64File());
			EXPECT_FALSE(elf.IsElf32File());
			EXPECT_EQ(elf.GetNumSections(), 6u);
			uint64_t size;
			const uint8_t *str =
			    elf.GetSectionByName(".debug_str.dwo", &size);
			ASSERT_NE(str, nullptr);
			EXPECT_EQ(str[0],
			    std::string(name) == "f.dwp"
			        ? 'b'
			        : 'a'); // packages: last first
			// The file holds just the .zdebug_ spelling, so this lookup also checks that a plain
			// name finds it.
			const uint8_t *info =
			    elf.GetSectionByName(".debug_info.dwo", &size);
			ASSERT_NE(info, nullptr);
			EXPECT_EQ(info[0], 'z'); // returned as stored
			EXPECT_EQ(elf.GetSectionByName(".bss", &size), nullptr);
			// Index 4 is the fourth section because header 0 is the null entry. Index 5 is
			// .shstrtab, which makes 6 the first number out of range.
			ASSERT_NE(elf.GetSectionName(4), nullptr);
			EXPECT_EQ(*elf.GetSectionName(4), ".bss");
			EXPECT_EQ(elf.GetSectionName(6), nullptr);
			EXPECT_EQ(elf.GetSectionName(-1), nullptr);
		}
	}
}

TEST(ElfReader, FilesThatAreNotReadAsElf)
{
	dumpkit::testing::TempDir dir;
	dir.Write("be.o", MakeElf({}, false, /*big-endian*/ 2));
	ElfReader be(dir.File("be.o"));
	EXPECT_FALSE(be.IsElf64File());
	EXPECT_EQ(be.GetNumSections(), 0u);
	// The contents are a valid ELF file, so the refusal rests on the name's " (deleted)" ending.
	dir.Write("x (deleted)", MakeElf({}));
	EXPECT_FALSE(ElfReader(dir.File("x (deleted)")).IsElf64File());
	ElfReader directory(dir.path());
	EXPECT_FALSE(directory.IsElf64File());
	// A section table claiming more entries than the file holds.
	std::string elf = MakeElf({{".a", 1, {1}}});
	// Byte 60 is the low byte of the count. It turns 3 headers into 127, which would need 8128
	// bytes in a file of 271.
	elf[60] = 0x7f; // e_shnum
	dir.Write("big.o", elf);
	EXPECT_EQ(ElfReader(dir.File("big.o")).GetNumSections(), 0u);
	// The match is one-way: the wanted plain name accepts the .zdebug_ spelling, but not the
	// reverse.
	EXPECT_TRUE(
	    ElfReader::SectionNamesMatch(".debug_info", ".zdebug_info"));
	EXPECT_FALSE(
	    ElfReader::SectionNamesMatch(".zdebug_info", ".debug_info"));
	EXPECT_FALSE(
	    ElfReader::SectionNamesMatch(".debug_info", ".zdebug_line"));
}

std::vector<uint8_t>
Vec(const synth::Section &b)
{
	return b.bytes();
}

TEST(DwpReader, VersionTwoIndexWithCollidingIdentifiers)
{
	const uint64_t id1 = 0x0000000100000001,
	               id2 = 0x0000000200000005; // both start at slot 1
	synth::Section index;
	index.U32(2).U32(2).U32(2).U32(4); // version, K, U, S
	// With 4 slots the first probe is id & 3 and the step is ((id >> 32) & 3) | 1. For id2 that is
	// slot 1, taken by id1, then a step of 3 to slot 4 & 3 = 0.
	index.U64(id2).U64(id1).U64(0).U64(
	    0);                            // id2 lands on slot 0 after one step
	// Row numbers run parallel to the slots and count from 1, with 0 for an empty slot. Slot 0
	// holds id2 and names row 2.
	index.U32(2).U32(1).U32(0).U32(0); // rows
	index.U32(DW_SECT_INFO).U32(DW_SECT_ABBREV); // column identifiers
	index.U32(0).U32(0).U32(4).U32(2);           // offsets of rows 1 and 2
	index.U32(4).U32(2).U32(3).U32(1);           // sizes of rows 1 and 2
	dumpkit::testing::TempDir dir;
	// Each byte of the info and abbrev data equals its own offset, so the first byte of a returned
	// piece shows where it was cut.
	dir.Write("p.dwp",
	    MakeElf({{".debug_cu_index", 1, Vec(index)},
	        {".debug_info.dwo", 1, {0, 1, 2, 3, 4, 5, 6, 7}},
	        {".debug_abbrev.dwo", 1, {0, 1, 2, 3}},
	        {".debug_str.dwo", 1, {'s', 0}}}));
	ByteReader byte_reader(ENDIANNESS_LITTLE);
	byte_reader.SetAddressSize(8);
	DwpReader dwp(byte_reader, new ElfReader(dir.File("p.dwp")));
	dwp.Initialize();
	EXPECT_EQ(dwp.LookupCUv2(id1), 1u);
	EXPECT_EQ(dwp.LookupCUv2(id2), 2u);
	// Identifier 3 starts at slot 3, which is empty, so the search ends there with row 0, meaning
	// absent.
	EXPECT_EQ(dwp.LookupCUv2(3), 0u);
	SectionMap sections;
	dwp.ReadDebugSectionsForCU(id2, &sections);
	// The index has columns for info and abbrev; .debug_str has none and comes back whole, as its
	// size of 2 below confirms.
	ASSERT_EQ(sections.size(), 3u);
	EXPECT_EQ(sections[".debug_info"].first[0], 4);
	EXPECT_EQ(sections[".debug_info"].second, 3u);
	EXPECT_EQ(sections[".debug_abbrev"].first[0], 2);
	EXPECT_EQ(sections[".debug_str"].second, 2u);
}

TEST(DwpReader, VersionOneIndexAndFullTables)
{
	const uint64_t id = 0x1234;
	synth::Section index;
	index.U32(1).U32(0).U32(0).U32(2); // version 1, S = 2
	index.U64(0x7777).U64(0x5555);     // full: no empty slot
	// Both slots point at pool entry 0, so they share one section list.
	index.U32(0).U32(0);
	// Pool entries are ELF section numbers: 1 is the index itself, 2 is .debug_info.dwo and 3 is
	// .debug_abbrev.dwo.
	index.U32(2).U32(3).U32(0); // pool: sections 2 and 3, then the end
	dumpkit::testing::TempDir dir;
	dir.Write("full.dwp",
	    MakeElf({{".debug_cu_index", 1, Vec(index)},
	        {".debug_info.dwo", 1, {9}}, {".debug_abbrev.dwo", 1, {8}},
	        {".debug_str.dwo", 1, {0}}}));
	ByteReader byte_reader(ENDIANNESS_LITTLE);
	byte_reader.SetAddressSize(8);
	DwpReader full(byte_reader, new ElfReader(dir.File("full.dwp")));
	full.Initialize();
	// Version 1 lookups return a slot number, and slot 0 is a valid answer, so absence is -1 here
	// and not 0 as in version 2.
	EXPECT_EQ(full.LookupCU(id), -1); // S probes, then absent
	EXPECT_EQ(full.LookupCU(0x5555), 1);
	SectionMap sections;
	full.ReadDebugSectionsForCU(0x5555, &sections);
	EXPECT_EQ(sections.size(), 3u);
	EXPECT_EQ(sections[".debug_info"].first[0], 9);
	EXPECT_EQ(sections[".debug_abbrev"].first[0], 8);
	// A slot count whose tables do not fit leaves the index unusable.
	synth::Section huge;
	// The identifiers alone would take 0x40000000 * 8 bytes, or 8 GiB, against a section of 16
	// bytes.
	huge.U32(2).U32(1).U32(1).U32(0x40000000);
	dir.Write("huge.dwp", MakeElf({{".debug_cu_index", 1, Vec(huge)}}));
	DwpReader bad(byte_reader, new ElfReader(dir.File("huge.dwp")));
	bad.Initialize();
	EXPECT_EQ(bad.version(), 0);
}

} // namespace
} // namespace dwarf2reader
