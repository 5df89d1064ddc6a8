/*
 * Walks pairs of addresses from an offset in the buffer, handing ranges and base addresses to the
 * handler until a pair of zeros finishes the list; false means an unsupported address size or no
 * such pair before the buffer's end.
 */
#include "common/dwarf/range_list_reader.h"

#include "dumpkit/byte_cursor.h"

namespace dwarf2reader {

bool RangeListReader::ReadRangeList(uint64_t offset) {
  uint8_t width = reader_->AddressSize();
  if (width != 4 && width != 8) return false;
  const uint64_t entry = 2 * uint64_t(width);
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

}  // namespace dwarf2reader
