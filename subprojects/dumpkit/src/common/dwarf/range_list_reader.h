// Reader of one DWARF 2-4 range list in .debug_ranges.
#pragma once

#include <cstdint>

#include "common/dwarf/bytereader.h"

namespace dwarf2reader {

class RangeListHandler {
 public:
  virtual ~RangeListHandler() = default;
  virtual void AddRange(uint64_t begin, uint64_t end) {}
  virtual void SetBaseAddress(uint64_t base_address) {}
  virtual void Finish() {}
};

class RangeListReader {
 public:
  RangeListReader(const uint8_t *buffer, uint64_t size, ByteReader *reader,
                  RangeListHandler *handler)
      : buffer_(buffer), size_(size), reader_(reader), handler_(handler) {}

  // True when the list ended with its end entry inside the section.
  bool ReadRangeList(uint64_t offset);

 private:
  const uint8_t *buffer_;
  uint64_t size_;
  ByteReader *reader_;
  RangeListHandler *handler_;
};

}  // namespace dwarf2reader
