// Turns the entries of one .debug_ranges list into module ranges.
#pragma once

#include <vector>

#include "common/dwarf/range_list_reader.h"
#include "common/dwarf_cu_to_module.h"
#include "dumpkit/common/module.h"

namespace dumpkit {

class DwarfRangeListHandler : public dwarf2reader::RangeListHandler {
public:
	DwarfRangeListHandler(
	    uint64_t base_address, std::vector<Module::Range> *ranges)
	    : base_address_(base_address), ranges_(ranges)
	{}

	void AddRange(uint64_t begin, uint64_t end) override;
	void
	SetBaseAddress(uint64_t base_address) override
	{
		base_address_ = base_address;
	}
	void Finish() override;

private:
	uint64_t base_address_;
	std::vector<Module::Range> *ranges_;
};

// The converter's range-list reader for ELF and Mach-O files, over the
// whole .debug_ranges section.
class DwarfRangesReader : public DwarfCUToModule::RangesHandler {
public:
	DwarfRangesReader(const uint8_t *buffer, uint64_t size,
	    dwarf2reader::ByteReader *byte_reader)
	    : buffer_(buffer), size_(size), byte_reader_(byte_reader)
	{}
	bool ReadRanges(uint64_t offset, Module::Address base_address,
	    std::vector<Module::Range> *ranges) override;

private:
	const uint8_t *buffer_;
	uint64_t size_;
	dwarf2reader::ByteReader *byte_reader_;
};

} // namespace dumpkit
