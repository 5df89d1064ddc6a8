// A small module exercising every record kind, as seeds for the fuzz targets.
#pragma once

#include <cstdint>
#include <vector>

#include "dumpkit/common/symb_writer.h"

namespace dumpkit_test {

inline dumpkit::SymbSource
FuzzSeedModule()
{
	dumpkit::SymbSource s;
	s.os = "linux";
	s.arch = "x86";
	s.debug_id = "0123456789ABCDEF0123456789ABCDEF0";
	s.debug_file = "seed.so";
	s.code_id = "c0de";
	s.code_file = "seed.so";
	s.files = {{0, "a.c"}, {1, "b.h"}};
	dumpkit::SymbSource::Function f{"main", 0x1000, 0x100, 8, {}, {}};
	f.lines = {{0x1000, 0x10, 0, 10}, {0x1010, 0x40, 1, 20},
	    {0x1050, 0xb0, 0, 30}};
	f.inlines = {{0x1010, 0x40, 1, 5, 0x100c, "outer"},
	    {0x1020, 0x10, 0, 6, 0x101c, "inner"}};
	s.functions = {
	    f, {"second", 0x1200, 0x80, 0, {{0x1200, 0x80, 1, 3}}, {}}};
	s.publics = {{"pub", 0x1180, 0}, {"tail", 0x2000, 4}};
	s.frame_info = {
	    {4, 0x1000, 0x100, 1, 2, 3, 4, 5, 6, false, "$T0 .raSearch ="},
	    {4, 0x1010, 0x20, 0, 0, 0, 0, 0, 0, false, "$eip $T0 ^ ="},
	    {0, 0x1200, 0x80, 0, 0, 8, 0, 0, 0, true, ""}};
	s.cfi_initial = {{0x1000, 0x100, ".cfa: $esp 4 + .ra: .cfa 4 - ^"}};
	s.cfi_delta = {
	    {0x1004, ".cfa: $esp 8 +"}, {0x1010, "$ebp: .cfa 8 - ^"}};
	s.sections = {{0x400000, 0x1000}, {0x401000, 0x2000}};
	return s;
}

// The module-relative addresses the targets look up: both sides of every
// edge in the seed module (functions, lines, inlines, publics, frame and CFI
// records), and a coarse stride over the rest of its span for the addresses
// mutations move. A lookup costs a few searches; probing every few bytes
// would make the lookups, not the file, the target's work.
inline const std::vector<uint64_t> &
FuzzProbeAddresses()
{
	static const std::vector<uint64_t> probes = [] {
		std::vector<uint64_t> out;
		for (uint64_t edge : {0x1000, 0x1004, 0x100c, 0x1010, 0x101c,
		         0x1020, 0x1030, 0x1050, 0x1100, 0x1180, 0x1200, 0x1280,
		         0x2000, 0x2004}) {
			out.push_back(edge - 1);
			out.push_back(edge);
		}
		for (uint64_t at = 0xf80; at < 0x2100; at += 0x3b)
			out.push_back(at);
		return out;
	}();
	return probes;
}

} // namespace dumpkit_test
