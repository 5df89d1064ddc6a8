/*
 * Shifts range entries by the current base address, stores them as address and size, and sorts
 * them when the list ends.
 */
#include "common/dwarf_range_list_handler.h"

#include <algorithm>

namespace dumpkit {

void
DwarfRangeListHandler::AddRange(uint64_t begin, uint64_t end)
{
	// With base 0x1000, an entry from 0x20 to 0x50 becomes address 0x1020, size 0x30.
	ranges_->emplace_back(begin + base_address_, end - begin);
}

void
DwarfRangeListHandler::Finish()
{
	// Sorts the whole vector, including ranges the caller had already put there; equal starts keep
	// their order.
	std::stable_sort(ranges_->begin(), ranges_->end(),
	    [](const Module::Range &a, const Module::Range &b) {
		    return a.address < b.address;
	    });
}

bool
DwarfRangesReader::ReadRanges(uint64_t offset, Module::Address base_address,
    std::vector<Module::Range> *ranges)
{
	DwarfRangeListHandler handler(base_address, ranges);
	dwarf2reader::RangeListReader reader(
	    buffer_, size_, byte_reader_, &handler);
	return reader.ReadRangeList(offset);
}

} // namespace dumpkit
