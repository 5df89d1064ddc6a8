// Oracles for the DWARF tests: DIE trees from readelf and helpers to open
// an object's DWARF reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rovar/dwarf/dwarf.h"

namespace vxtest {

struct OracleDie {
	int depth;
	uint64_t offset;
	std::string tag;  // DW_TAG_... as readelf names it
	std::string name; // DW_AT_name value, empty when none
	std::vector<std::string> forms;
};

// Every DIE of .debug_info in section order, with the forms of its
// abbreviation from readelf --debug-dump=abbrev.
std::vector<OracleDie> ReadelfDies(const std::string &path);

// The same listing made from the library's units.
std::vector<OracleDie> LibraryDies(vx_dwarf *dwarf);

const char *TagName(uint64_t tag);
const char *FormName(uint32_t form);

} // namespace vxtest
