// Makes a zstd-compressed ELF fixture where the toolchain cannot: the zlib
// SHF_COMPRESSED sections of a 64-bit little-endian ELF file (as
// "gcc -gz=zlib" writes them) are recompressed with zstd in place. A small
// section where zstd's output would not fit stays zlib; false when no
// section was converted or the file is not as expected.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "objfile/test_support.h"

namespace dumpkit {
namespace testing {

inline bool
RecompressDebugSectionsWithZstd(const std::string &path)
{
	std::vector<uint8_t> elf = ReadFile(path);
	auto u16 = [&](size_t at) {
		uint16_t v;
		memcpy(&v, &elf[at], 2);
		return v;
	};
	auto u32 = [&](size_t at) {
		uint32_t v;
		memcpy(&v, &elf[at], 4);
		return v;
	};
	auto u64 = [&](size_t at) {
		uint64_t v;
		memcpy(&v, &elf[at], 8);
		return v;
	};
	if (elf.size() < 64 || elf[4] != 2 || elf[5] != 1)
		return false; // ELF64, little-endian
	const uint64_t shoff = u64(0x28);
	const uint16_t shentsize = u16(0x3a), shnum = u16(0x3c);
	int converted = 0;
	for (uint16_t i = 0; i < shnum; i++) {
		const size_t sh = size_t(shoff) + size_t(i) * shentsize;
		if (sh + 64 > elf.size())
			return false;
		const uint64_t flags = u64(sh + 8), offset = u64(sh + 24),
		               size = u64(sh + 32);
		if (!(flags & 0x800) || size < 24 || offset + size > elf.size())
			continue;
		if (u32(size_t(offset)) != 1)
			continue; // not zlib
		uLongf expanded = uLongf(u64(size_t(offset) + 8));
		std::vector<uint8_t> plain(expanded);
		if (uncompress(plain.data(), &expanded,
		        &elf[size_t(offset) + 24], uLong(size - 24)) != Z_OK)
			return false;
		std::vector<uint8_t> packed(ZSTD_compressBound(plain.size()));
		const size_t n = ZSTD_compress(packed.data(), packed.size(),
		    plain.data(), plain.size(), 19);
		if (ZSTD_isError(n))
			return false;
		if (n > size - 24)
			continue;
		const uint32_t zstd_type = 2;
		memcpy(&elf[size_t(offset)], &zstd_type, 4);
		memcpy(&elf[size_t(offset) + 24], packed.data(), n);
		const uint64_t new_size = 24 + n;
		memcpy(&elf[sh + 32], &new_size, 8);
		converted++;
	}
	WriteFile(path, elf);
	return converted > 0;
}

} // namespace testing
} // namespace dumpkit
