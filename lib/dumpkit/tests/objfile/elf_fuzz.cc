// Fuzz target: ELF lookups and file identifiers over arbitrary bytes, the
// symbol table of a found .symtab/.strtab pair, and the whole symbol read
// (DWARF units, call frame information, STABS).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/linux/elf_symbols_to_module.h"
#include "common/linux/elfutils.h"
#include "common/linux/file_id.h"
#include "dumpkit/common/linux/dump_symbols.h"
#include "dumpkit/common/module.h"
#include "elf_writer.h"
#include "fuzz_quiet.h"
#include "fuzz_samples.h"
#include "fuzz_support.h"

using namespace dumpkit;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dumpkit_test::FuzzQuiet();
	std::vector<uint8_t> id;
	os_linux::FileID::ElfFileIdentifierFromMappedFile(data, size, &id);
	ElfImage elf(data, size);
	if (!elf.valid())
		return 0;
	unsigned sum = 0;
	for (size_t i = 0; i < elf.section_count(); i++) {
		ElfSectionHeader section;
		elf.GetSection(i, &section);
		for (char c : elf.SectionName(section))
			sum += uint8_t(c);
		const uint8_t *bytes;
		size_t length;
		if (elf.SectionData(section, &bytes, &length) && length)
			sum += bytes[length - 1];
	}
	ElfSectionHeader symtab, strtab;
	const uint8_t *sym, *str;
	size_t sym_size, str_size;
	if (elf.FindSectionByName(".symtab", 2, &symtab) &&
	    elf.FindSectionByName(".strtab", 3, &strtab) &&
	    elf.SectionData(symtab, &sym, &sym_size) &&
	    elf.SectionData(strtab, &str, &str_size)) {
		Module module("fuzz", "Linux", "x86_64", "ID");
		ELFSymbolsToModule(sym, sym_size, str, str_size, false,
		    elf.elf_class() == 2 ? 8 : 4, &module);
	}
	// The whole read, as the server runs it.
	Module *read = nullptr;
	if (ReadSymbolDataInternal(data, size, "fuzz", {},
	        DumpOptions(ALL_SYMBOL_DATA, true, false), &read))
		delete read;
	(void)sum;
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	for (int cls : {1, 2}) {
		const bool b64 = cls == 2;
		testing::ElfWriter w(cls);
		synth::Section symbols;
		testing::ElfSymbol(&symbols, b64, 0, 0, 0, 0, 0);
		testing::ElfSymbol(&symbols, b64, 1, 0x1000, 4, 2, 1);
		w.AddSection(".text", 1, testing::Bytes(40, 0x90), 0x1000);
		w.AddSection(".symtab", 2, symbols.bytes());
		w.AddSection(".strtab", 3, {0, 'm', 'a', 'i', 'n', 0});
		w.AddSection(".note.gnu.build-id", 7,
		    testing::ElfNote(3, "GNU", testing::Bytes(20, 7)));
		w.AddSegment(
		    4, testing::ElfNote(3, "GNU", testing::Bytes(8, 3)));
		// One DWARF 4 unit: a compile unit holding one subprogram.
		w.AddSection(".debug_abbrev", 1,
		    {1, 0x11, 1, 0x03, 0x08, 0, 0, 2, 0x2e, 0, 0x03, 0x08, 0x11,
		        0x01, 0x12, 0x06, 0, 0, 0});
		synth::Section info;
		info.U32(28).U16(4).U32(0).U8(8);
		info.U8(1)
		    .Str("a.c", 4)
		    .U8(2)
		    .Str("f", 2)
		    .U64(0x1000)
		    .U32(0x10)
		    .U8(0);
		w.AddSection(".debug_info", 1, info.bytes());
		w.AddSegment(1, testing::Bytes(16, 0), 0x400000);
		testing::Bytes image = w.Build();
		add(image.data(), image.size(), ctx);
	}
	// Call frame information and STABS, with no DWARF units beside them.
	testing::ElfWriter w(2);
	w.AddSection(".text", 1, testing::Bytes(64, 0x90), 0x1000);
	synth::Section eh;
	// CIE: "zR", pc-relative 4-byte addresses, CFA = rsp + 8, return address at CFA - 8.
	eh.U32(20).U32(0).U8(1).Str("zR", 3).U8(1).U8(0x78).U8(16).U8(1).U8(
	    0x1b);
	eh.U8(0x0c).U8(7).U8(8).U8(0x90).U8(1).U8(0).U8(0);
	// FDE over [0x1000, 0x1028): after one byte the CFA moves to rsp + 16.
	const uint64_t eh_addr = 0x2000;
	eh.U32(16)
	    .U32(28)
	    .U32(uint32_t(0x1000 - (eh_addr + 32)))
	    .U32(0x28)
	    .U8(0);
	eh.U8(0x41).U8(0x0e).U8(16);
	eh.U32(0);
	w.AddSection(".eh_frame", 1, eh.bytes(), eh_addr);
	// STABS: a source file, a function with two lines, an include, a public.
	const dumpkit_test::StabsSample stabs = dumpkit_test::SampleStabs();
	size_t stabstr = w.AddSection(".stabstr", 3,
	    testing::Bytes(stabs.strings.begin(), stabs.strings.end()));
	w.AddSection(".stab", 1, stabs.entries, 0, uint32_t(stabstr));
	w.AddSegment(1, testing::Bytes(16, 0), 0x1000);
	testing::Bytes image = w.Build();
	add(image.data(), image.size(), ctx);
}
