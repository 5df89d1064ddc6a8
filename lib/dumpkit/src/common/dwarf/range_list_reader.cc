/*
 * Decodes one range list out of a section held in memory. ReadRangeList walks the older format of
 * fixed-size address pairs and passes them to the handler as stored, so applying the base address
 * is the handler's work. ReadRangeListV5 walks tagged entries, resolves them against a running
 * base and the address table, and appends absolute pairs to the caller's vector. Both succeed only
 * on reaching an end entry, so whatever was delivered before a false return is a partial list.
 */
#include "common/dwarf/range_list_reader.h"

#include "dumpkit/byte_cursor.h"

namespace dwarf2reader {

bool
RangeListReader::ReadRangeList(uint64_t offset)
{
	uint8_t width = reader_->AddressSize();
	if (width != 4 && width != 8)
		return false;
	const uint64_t entry = 2 * uint64_t(width);
	// The marker for a new base is all ones in the list's own width, so 4-byte addresses need
	// 0xffffffff, not the 64-bit value.
	const uint64_t all_ones = width == 4 ? 0xffffffffull : ~0ull;
	// offset + entry is compared without wrapping.
	for (; dumpkit::RangeFits(offset, entry, size_); offset += entry) {
		uint64_t begin = reader_->ReadAddress(buffer_ + offset);
		uint64_t end = reader_->ReadAddress(buffer_ + offset + width);
		if (begin == all_ones) {
			handler_->SetBaseAddress(end);
		} else if (begin == 0 && end == 0) {
			handler_->Finish();
			return true;
		} else {
			handler_->AddRange(begin, end);
		}
	}
	return false;
}

namespace {

bool
TableAddress(const UnitTables &unit, uint64_t index, uint64_t *out)
{
	const uint64_t width = unit.reader->AddressSize();
	uint64_t at;
	// A huge index must not wrap to a small offset. With 8-byte addresses and addr_base 8, index 3
	// reads at 3 * 8 + 8 = 32 and needs a table of at least 40 bytes.
	if (!unit.addr || !dumpkit::CheckedMul(index, width, &at) ||
	    !dumpkit::CheckedAdd(at, unit.addr_base, &at) ||
	    !dumpkit::RangeFits(at, width, unit.addr_length))
		return false;
	*out = unit.reader->ReadAddress(unit.addr + at);
	return true;
}

} // namespace

bool
ReadRangeListV5(const UnitTables &unit, uint64_t offset, uint64_t base_address,
    std::vector<std::pair<uint64_t, uint64_t>> *ranges)
{
	if (!unit.rnglists || !unit.reader || offset >= unit.rnglists_length)
		return false;
	dumpkit::ByteCursor c(
	    unit.rnglists, static_cast<size_t>(unit.rnglists_length));
	c.Seek(offset);
	uint64_t base = base_address;
	// Each entry consumes at least one byte, so the walk ends with the section.
	for (;;) {
		uint8_t kind;
		uint64_t a, b;
		if (!c.ReadU8(&kind))
			return false;
		switch (kind) {
		case DW_RLE_end_of_list:
			return true;
		case DW_RLE_base_addressx:
			if (!c.ReadULEB128(&a) || !TableAddress(unit, a, &base))
				return false;
			break;
		case DW_RLE_startx_endx:
			if (!c.ReadULEB128(&a) || !c.ReadULEB128(&b) ||
			    !TableAddress(unit, a, &a) ||
			    !TableAddress(unit, b, &b))
				return false;
			ranges->emplace_back(a, b);
			break;
		case DW_RLE_startx_length:
			if (!c.ReadULEB128(&a) || !c.ReadULEB128(&b) ||
			    !TableAddress(unit, a, &a))
				return false;
			ranges->emplace_back(a, a + b);
			break;
		case DW_RLE_offset_pair:
			if (!c.ReadULEB128(&a) || !c.ReadULEB128(&b))
				return false;
			// Offsets count from the latest base: base 0x1000 with 0x10 and 0x20 gives 0x1010 to
			// 0x1020.
			ranges->emplace_back(base + a, base + b);
			break;
		case DW_RLE_base_address:
			if (!unit.reader->ReadAddress(&c, &base))
				return false;
			break;
		case DW_RLE_start_end:
			if (!unit.reader->ReadAddress(&c, &a) ||
			    !unit.reader->ReadAddress(&c, &b))
				return false;
			ranges->emplace_back(a, b);
			break;
		case DW_RLE_start_length:
			if (!unit.reader->ReadAddress(&c, &a) ||
			    !c.ReadULEB128(&b))
				return false;
			ranges->emplace_back(a, a + b);
			break;
		default:
			return false;
		}
	}
}

} // namespace dwarf2reader
