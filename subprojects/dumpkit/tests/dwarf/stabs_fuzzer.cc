// Fuzz target: the STABS reader converted into a module. Input: one flags
// byte (bit 0 8-byte values, bit 1 big-endian), a little-endian u32 length
// of the entries, the entries, then the string section.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bytes.h"
#include "common/byte_cursor.h"
#include "common/module.h"
#include "common/stabs_reader.h"
#include "common/stabs_to_module.h"

using namespace dumpkit;

namespace {
// Drops conversion warnings, which malformed inputs would otherwise produce in great number during
// a run.
struct QuietStabsToModule : StabsToModule {
  using StabsToModule::StabsToModule;
  void Warning(const char *, ...) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteCursor c(data, size);
  uint8_t flags;
  uint32_t length;
  if (!c.ReadU8(&flags) || !c.ReadU32(&length)) return 0;
  // A length beyond the input is cut to what is left, so mutated lengths still reach the reader.
  // With 10 bytes left, length 4 gives 4 and 6; length 200 gives 10 and 0.
  size_t n = length < c.remaining() ? length : c.remaining();
  const uint8_t *stab, *strings;
  c.ReadSpan(n, &stab);
  // Must be taken after the entries are read, when only the strings remain.
  size_t strings_size = c.remaining();
  c.ReadSpan(strings_size, &strings);
  Module module("fuzz", "Linux", "x86_64", "ID");
  QuietStabsToModule handler(&module);
  StabsReader reader(stab, n, strings, strings_size, flags & 2, (flags & 1) ? 8 : 4, true,
                     &handler);
  if (reader.Process()) handler.Finalize();
  return 0;
}

extern "C" void RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx) {
  using testing::Bytes;
  // The explicit 28 keeps the embedded NULs. Names start at offsets 1, 5, 17 and 23, which the
  // entries below use.
  std::string strings("\0a.c\0main:F(0,1)\0inc.h\0_ext\0", 28);
  Bytes entries;
  // Writes one 12-byte entry with a 4-byte value.
  auto entry = [&](uint32_t strx, uint8_t type, uint16_t desc, uint32_t value) {
    entries.U32(strx).U8(type).U8(0).U16(desc).U32(value);
  };
  // The value 28 equals the size of the strings; change them together.
  entry(0, 0x00, 1, 28);
  entry(1, 0x64, 0, 0x1000);
  entry(5, 0x24, 0, 0x1000);
  entry(0, 0x44, 3, 0x4);
  entry(17, 0x84, 0, 0);
  entry(0, 0x44, 9, 0x8);
  entry(0, 0x24, 0, 0x20);
  entry(0, 0x64, 0, 0x1020);
  entry(23, 0x0f, 0, 0x3000);
  Bytes input;
  // Flags 0 selects 4-byte little-endian values, matching how the entries were built. Nine entries
  // make the length 108.
  input.U8(0).U32(entries.size()).Raw(entries.vec());
  input.Raw(std::vector<uint8_t>(strings.begin(), strings.end()));
  add(input.data(), input.size(), ctx);
}
