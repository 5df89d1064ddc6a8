#include "common/linux/crc32.h"

#include <array>

namespace dumpkit {
namespace {

// Built at compile time, so concurrent first uses never see a partial table.
constexpr std::array<uint32_t, 256>
MakeCrcTable()
{
	std::array<uint32_t, 256> table{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		table[i] = c;
	}
	return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

} // namespace

uint32_t
UpdateCrc32(uint32_t crc, const void *data, size_t length)
{
	if (length == 0)
		return crc;
	const uint8_t *p = static_cast<const uint8_t *>(data);
	crc = ~crc;
	while (length--)
		crc = kCrcTable[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return ~crc;
}

} // namespace dumpkit
