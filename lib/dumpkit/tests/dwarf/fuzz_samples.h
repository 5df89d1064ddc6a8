// Pieces the DWARF-family fuzz targets share: a unit warning reporter that
// says nothing (the targets are about memory safety, not messages), and a
// small STABS sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/dwarf_cu_to_module.h"

namespace dumpkit_test {

struct QuietCUReporter : dumpkit::DwarfCUToModule::WarningReporter {
	using WarningReporter::WarningReporter;
	void
	UnknownDeclarationRef(uint64_t, uint64_t) override
	{}
	void
	UnknownAbstractOrigin(uint64_t, uint64_t) override
	{}
	void
	MissingSection(const std::string &) override
	{}
	void
	BadLineInfoOffset(uint64_t) override
	{}
	void
	UnnamedFunction(uint64_t) override
	{}
	void
	DemangleError(const std::string &) override
	{}
	void
	UnhandledInterCUReference(uint64_t, uint64_t) override
	{}
	void
	MalformedRangeList(uint64_t) override
	{}
	void
	MissingRanges() override
	{}
	void
	UnsupportedVersion(uint64_t, uint16_t) override
	{}
};

// 32-bit little-endian STABS entries and their string table: a source file,
// a function with two lines, an include and a public symbol.
struct StabsSample {
	std::vector<uint8_t> entries;
	std::string strings;
};

inline StabsSample
SampleStabs()
{
	StabsSample s;
	s.strings.assign("\0a.c\0main:F(0,1)\0inc.h\0_ext\0", 28);
	auto entry = [&](uint32_t strx, uint8_t type, uint16_t desc,
	                 uint32_t value) {
		for (int i = 0; i < 4; i++)
			s.entries.push_back(uint8_t(strx >> 8 * i));
		s.entries.push_back(type);
		s.entries.push_back(0);
		s.entries.push_back(uint8_t(desc));
		s.entries.push_back(uint8_t(desc >> 8));
		for (int i = 0; i < 4; i++)
			s.entries.push_back(uint8_t(value >> 8 * i));
	};
	entry(0, 0x00, 1, 28);
	entry(1, 0x64, 0, 0x1000);
	entry(5, 0x24, 0, 0x1000);
	entry(0, 0x44, 3, 0x4);
	entry(17, 0x84, 0, 0);
	entry(0, 0x44, 9, 0x8);
	entry(0, 0x24, 0, 0x20);
	entry(0, 0x64, 0, 0x1020);
	entry(23, 0x0f, 0, 0x3000);
	return s;
}

} // namespace dumpkit_test
