// CRC-32 of ISO/IEC 3309 and IEEE 802.3 (reflected polynomial 0xEDB88320),
// the checksum that GNU debug links carry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dumpkit {

// Feeds `length` bytes into the running checksum `crc` (0 starts a new one)
// and returns the checksum of everything fed so far.
uint32_t UpdateCrc32(uint32_t crc, const void *data, size_t length);

} // namespace dumpkit
