// Readers of one range list: DWARF 2-4 lists in .debug_ranges, DWARF 5
// lists in .debug_rnglists.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/dwarf/bytereader.h"
#include "common/dwarf/dwarf2reader.h"

namespace dwarf2reader {

class RangeListHandler {
public:
	virtual ~RangeListHandler() = default;
	virtual void
	AddRange(uint64_t begin, uint64_t end)
	{}
	virtual void
	SetBaseAddress(uint64_t base_address)
	{}
	virtual void
	Finish()
	{}
};

class RangeListReader {
public:
	RangeListReader(const uint8_t *buffer, uint64_t size,
	    ByteReader *reader, RangeListHandler *handler)
	    : buffer_(buffer), size_(size), reader_(reader), handler_(handler)
	{}

	// True when the list ended with its end entry inside the section.
	bool ReadRangeList(uint64_t offset);

private:
	const uint8_t *buffer_;
	uint64_t size_;
	ByteReader *reader_;
	RangeListHandler *handler_;
};

// Reads the DWARF 5 list at `offset` of the unit's .debug_rnglists into
// absolute [begin, end) pairs, resolving address-table entries through the
// unit's address base; `base_address` is the unit's base (its low_pc). False
// when the list runs outside the section, names an entry outside the address
// table or uses an unknown entry kind; the pairs read until then are kept.
bool ReadRangeListV5(const UnitTables &unit, uint64_t offset,
    uint64_t base_address, std::vector<std::pair<uint64_t, uint64_t>> *ranges);

} // namespace dwarf2reader
