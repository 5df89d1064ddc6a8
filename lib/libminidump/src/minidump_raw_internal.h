// Bounds and byte-order helpers shared by the raw parser's files. Every
// offset test is a 64-bit, overflow-checked "lies inside the bytes".
#pragma once

#include <cstring>

#include "dumpkit/byte_cursor.h"
#include "libminidump/minidump_raw.h"

namespace minidump_raw {

// [offset, offset + length) lies inside the dump's bytes.
inline bool
Inside(const minidump_t *dump, uint64_t offset, uint64_t length)
{
	return dumpkit::RangeFits(offset, length, dump->dump_size);
}
// Offset of a pointer into the dump's bytes.
inline uint64_t
OffsetOf(const minidump_t *dump, const uint8_t *p)
{
	return uint64_t(p - dump->mem);
}

template <typename T>
T
Load(const uint8_t *p)
{
	T v;
	memcpy(&v, p, sizeof v);
	return v;
}
inline uint32_t
Swap32(uint32_t v)
{
	return __builtin_bswap32(v);
}
inline uint64_t
Swap64(uint64_t v)
{
	return __builtin_bswap64(v);
}
inline uint32_t
Load32(const uint8_t *p, bool swap)
{
	uint32_t v = Load<uint32_t>(p);
	return swap ? Swap32(v) : v;
}

inline void
SetError(minidump_error_t *error, const char *message, bool malformed = false)
{
	if (error) {
		error->message = message;
		error->error = 0;
		error->malformed = malformed;
	}
}

} // namespace minidump_raw
