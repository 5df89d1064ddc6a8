// A little builder of byte sections for hand-assembled test input.
#ifndef DUMPKIT_TESTS_DWARF_BYTES_H_
#define DUMPKIT_TESTS_DWARF_BYTES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace dumpkit {
namespace testing {

// Each writer appends to one buffer and returns the object, so a section can be written as a chain
// of calls. The byte order chosen at construction affects fixed-width integers and length fields
// only.
class Bytes {
 public:
  explicit Bytes(bool big_endian = false) : big_endian_(big_endian) {}
  Bytes &U8(uint64_t v) { return Fixed(v, 1); }
  Bytes &U16(uint64_t v) { return Fixed(v, 2); }
  Bytes &U32(uint64_t v) { return Fixed(v, 4); }
  Bytes &U64(uint64_t v) { return Fixed(v, 8); }
  Bytes &Fixed(uint64_t v, int width) {
    for (int i = 0; i < width; i++) {
      // Big-endian U16(0x1234) shifts by 8, then 0, and stores 12 34; little-endian stores 34 12.
      // Bits above the width are dropped.
      int shift = big_endian_ ? 8 * (width - 1 - i) : 8 * i;
      data_.push_back(static_cast<uint8_t>(v >> shift));
    }
    return *this;
  }
  Bytes &ULEB(uint64_t v) {
    // Testing after the body gives zero its one byte; 128 becomes 80 01.
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      data_.push_back(b | (v ? 0x80 : 0));
    } while (v);
    return *this;
  }
  Bytes &SLEB(int64_t v) {
    bool more = true;
    while (more) {
      uint8_t b = v & 0x7f;
      v >>= 7;
      // Stop only when the rest is pure sign and bit 6 of this byte agrees with it. 64 needs c0
      // 00, because 40 alone would read back as -64.
      more = !((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40)));
      data_.push_back(b | (more ? 0x80 : 0));
    }
    return *this;
  }
  Bytes &Str(const std::string &s) {
    data_.insert(data_.end(), s.begin(), s.end());
    data_.push_back(0);
    return *this;
  }
  Bytes &Raw(const std::vector<uint8_t> &b) {
    data_.insert(data_.end(), b.begin(), b.end());
    return *this;
  }
  // Marks a 4-byte length field to be filled by EndLength.
  Bytes &BeginLength() {
    starts_.push_back(data_.size());
    return U32(0);
  }
  Bytes &EndLength() {
    // Taking the newest open field lets lengths nest. Each call needs an earlier BeginLength still
    // open.
    size_t at = starts_.back();
    starts_.pop_back();
    // The field's own 4 bytes are not counted.
    uint64_t len = data_.size() - at - 4;
    for (int i = 0; i < 4; i++) {
      int shift = big_endian_ ? 8 * (3 - i) : 8 * i;
      data_[at + i] = static_cast<uint8_t>(len >> shift);
    }
    return *this;
  }
  size_t size() const { return data_.size(); }
  const uint8_t *data() const { return data_.data(); }
  const std::vector<uint8_t> &vec() const { return data_; }

 private:
  bool big_endian_;
  std::vector<uint8_t> data_;
  std::vector<size_t> starts_;
};

}  // namespace testing
}  // namespace dumpkit

#endif  // DUMPKIT_TESTS_DWARF_BYTES_H_
