// CRC-32C (Castagnoli, reflected) as the page checksum uses it: the caller's
// initial value and no final inversion. The CPU's CRC32 instruction is used
// where present; the table gives the same results everywhere else.
#include <nmmintrin.h>

#include <cstring>

#include "rvldb/slab.h"

namespace {

struct table {
	uint32_t t[256];
	table()
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
			t[i] = c;
		}
	}
};

const table &
crc_table()
{
	static const table t;
	return t;
}

__attribute__((target("sse4.2"))) uint32_t
crc32c_hw(uint32_t crc, const void *data, size_t length)
{
	auto *p = static_cast<const uint8_t *>(data);
	uint64_t c = crc;
	while (length >= 8) {
		uint64_t w;
		memcpy(&w, p, 8);
		c = _mm_crc32_u64(c, w);
		p += 8;
		length -= 8;
	}
	uint32_t c32 = static_cast<uint32_t>(c);
	while (length-- > 0)
		c32 = _mm_crc32_u8(c32, *p++);
	return c32;
}

bool
have_sse42()
{
	static const bool yes = __builtin_cpu_supports("sse4.2");
	return yes;
}

} // namespace

uint32_t
rvldb_crc32c_sw(uint32_t crc, const void *data, size_t length)
{
	const uint32_t *t = crc_table().t;
	auto *p = static_cast<const uint8_t *>(data);
	while (length-- > 0)
		crc = t[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return crc;
}

uint32_t
rvldb_crc32c(uint32_t crc, const void *data, size_t length)
{
	return have_sse42() ? crc32c_hw(crc, data, length)
	                    : rvldb_crc32c_sw(crc, data, length);
}
