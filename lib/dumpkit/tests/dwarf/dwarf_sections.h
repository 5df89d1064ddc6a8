// Hand-assembled DWARF 4 sections for reader tests and fuzz seeds: one unit
// with a namespace, a declaration, an out-of-line definition, a function
// with a range list, and a small line program.
#pragma once

#include "section.h"

namespace dumpkit {
namespace testing {

struct DwarfSections {
	synth::Section info, abbrev, str, line, ranges;
};

inline DwarfSections
SampleDwarf(int version = 4)
{
	DwarfSections s;
	// Abbreviations: 1 compile unit, 2 namespace, 3 declaration, 4 definition
	// by declaration reference, 5 function with ranges.
	s.abbrev.ULEB(1)
	    .ULEB(0x11)
	    .U8(1)
	    .ULEB(0x03)
	    .ULEB(0x08) // name: string
	    .ULEB(0x1b)
	    .ULEB(0x0e) // comp_dir: strp
	    .ULEB(0x10)
	    .ULEB(0x17) // stmt_list: sec_offset
	    .ULEB(0x11)
	    .ULEB(0x01) // low_pc: addr
	    .ULEB(0x13)
	    .ULEB(0x0b) // language: data1
	    .ULEB(0)
	    .ULEB(0);
	s.abbrev.ULEB(2).ULEB(0x39).U8(1).ULEB(0x03).ULEB(0x08).ULEB(0).ULEB(0);
	s.abbrev.ULEB(3)
	    .ULEB(0x2e)
	    .U8(0)
	    .ULEB(0x03)
	    .ULEB(0x08)
	    .ULEB(0x3c)
	    .ULEB(0x19)
	    .ULEB(0)
	    .ULEB(0);
	s.abbrev.ULEB(4)
	    .ULEB(0x2e)
	    .U8(0)
	    .ULEB(0x47)
	    .ULEB(0x13) // declaration reference: ref4
	    .ULEB(0x11)
	    .ULEB(0x01) // low_pc
	    .ULEB(0x12)
	    .ULEB(0x06) // high_pc: data4 (length)
	    .ULEB(0)
	    .ULEB(0);
	s.abbrev.ULEB(5)
	    .ULEB(0x2e)
	    .U8(0)
	    .ULEB(0x03)
	    .ULEB(0x08)
	    .ULEB(0x55)
	    .ULEB(0x17)
	    .ULEB(0)
	    .ULEB(0);
	s.abbrev.ULEB(0);

	s.str.Str("").Str("/src");

	s.info.BeginLength().U16(version).U32(0).U8(8);
	s.info.ULEB(1).Str("a.cc").U32(1).U32(0).U64(0).U8(4); // root at 0xb
	size_t ns_offset = s.info.size();
	s.info.ULEB(2).Str("ns");
	size_t decl_offset = s.info.size();
	s.info.ULEB(3).Str("f");
	s.info.U8(0); // end of namespace
	(void)ns_offset;
	s.info.ULEB(4)
	    .U32(static_cast<uint32_t>(decl_offset))
	    .U64(0x1000)
	    .U32(0x20);
	s.info.ULEB(5).Str("g").U32(0);
	s.info.U8(0); // end of the unit's children
	s.info.EndLength();

	s.ranges.U64(0x2000).U64(0x2010).U64(0x3000).U64(0x3008).U64(0).U64(0);

	// Line program: file a.cc in directory 0; rows at 0x1000 line 1, 0x1010
	// line 2, end at 0x1020; then 0x2000 line 7 to 0x2010.
	s.line.BeginLength().U16(version >= 4 ? 4 : version);
	s.line.BeginLength(); // header length
	s.line.U8(1);         // min_insn_length
	if (version >= 4)
		s.line.U8(1); // max ops per instruction
	s.line.U8(1).U8(static_cast<uint8_t>(-5)).U8(14).U8(13);
	for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1})
		s.line.U8(n);
	s.line.Str("inc").U8(0); // directories
	s.line.Str("a.cc").ULEB(0).ULEB(0).ULEB(0).U8(0);
	s.line.EndLength();
	s.line.U8(0).ULEB(9).U8(2).U64(0x1000).U8(1); // set_address, copy
	s.line.U8(2).ULEB(16).U8(3).SLEB(1).U8(
	    1); // advance pc 16, line +1, copy
	s.line.U8(2).ULEB(16).U8(0).ULEB(1).U8(1); // end_sequence at 0x1020
	s.line.U8(0).ULEB(9).U8(2).U64(0x2000).U8(3).SLEB(6).U8(1);
	s.line.U8(2).ULEB(16).U8(0).ULEB(1).U8(1);
	s.line.EndLength();
	return s;
}

} // namespace testing
} // namespace dumpkit
