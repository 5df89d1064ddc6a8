// MD5 message digest (RFC 1321), for the Mach-O identifier of files that
// carry no LC_UUID.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dumpkit {

struct MD5Context {
	uint32_t buf[4];  // the running state A, B, C, D
	uint32_t bits[2]; // message length in bits, low word first
	uint8_t in[64];   // pending input block
};

void MD5Init(MD5Context *ctx);
void MD5Update(MD5Context *ctx, const uint8_t *data, size_t len);
void MD5Final(uint8_t digest[16], MD5Context *ctx);

} // namespace dumpkit
