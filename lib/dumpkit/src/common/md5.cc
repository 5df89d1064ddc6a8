/*
 * Computes MD5 over input that arrives in pieces of any length. MD5Init sets the starting state,
 * MD5Update hashes each full 64-byte block through Transform and keeps the remainder in the
 * context, and MD5Final pads, appends the length and writes the digest. The calls must come in
 * that order, and a context needs MD5Init again after MD5Final has cleared it.
 */
#include "common/md5.h"

#include <cstring>

namespace dumpkit {
namespace {

// `c` must lie between 1 and 31, as a shift by 32 is undefined; the amounts in kShift run from 4
// to 23.
inline uint32_t
Rotl(uint32_t x, int c)
{
	return (x << c) | (x >> (32 - c));
}

inline uint32_t
LoadLE32(const uint8_t *p)
{
	// Building the word from single bytes gives the same value on any host and needs no alignment
	// of `p`.
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
	    uint32_t(p[3]) << 24;
}

inline void
StoreLE32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v);
	p[1] = uint8_t(v >> 8);
	p[2] = uint8_t(v >> 16);
	p[3] = uint8_t(v >> 24);
}

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12,
    17, 22, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 4, 11, 16,
    23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15,
    21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kSine[64] = {0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af,
    0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453,
    0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681,
    0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5,
    0x1fa27cf8, 0xc4ac5665, 0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0,
    0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void
Transform(uint32_t state[4], const uint8_t block[64])
{
	uint32_t m[16];
	for (int i = 0; i < 16; i++)
		m[i] = LoadLE32(block + 4 * i);
	uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
	for (int i = 0; i < 64; i++) {
		uint32_t f;
		int g;
		// Each group of 16 steps uses every message word once in its own order: steps 16, 17 and
		// 18 take words 1, 6 and 11, and steps 32 and 33 take 5 and 8.
		if (i < 16) {
			f = (b & c) | (~b & d);
			g = i;
		} else if (i < 32) {
			f = (d & b) | (~d & c);
			g = (5 * i + 1) % 16;
		} else if (i < 48) {
			f = b ^ c ^ d;
			g = (3 * i + 5) % 16;
		} else {
			f = c ^ (b | ~d);
			g = (7 * i) % 16;
		}
		// Worked out before the registers shift, since it needs the old `a` and `b`. The additions
		// wrap modulo 2^32, as the algorithm requires.
		uint32_t next = b + Rotl(a + f + kSine[i] + m[g], kShift[i]);
		a = d;
		d = c;
		c = b;
		b = next;
	}
	// The block's result is added to the incoming state, which chains the blocks together.
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
}

} // namespace

void
MD5Init(MD5Context *ctx)
{
	ctx->buf[0] = 0x67452301;
	ctx->buf[1] = 0xefcdab89;
	ctx->buf[2] = 0x98badcfe;
	ctx->buf[3] = 0x10325476;
	ctx->bits[0] = 0;
	ctx->bits[1] = 0;
	memset(ctx->in, 0, sizeof ctx->in);
}

void
MD5Update(MD5Context *ctx, const uint8_t *data, size_t len)
{
	uint64_t total = (uint64_t(ctx->bits[1]) << 32 | ctx->bits[0]);
	// Taken from the count before `len` is added, so it is the number of bytes already waiting:
	// after 70 bytes it is 6.
	size_t used = static_cast<size_t>((total >> 3) & 0x3f);
	total += uint64_t(len) << 3;
	ctx->bits[0] = uint32_t(total);
	ctx->bits[1] = uint32_t(total >> 32);
	if (used) {
		// With 60 bytes waiting and 10 arriving, 4 complete the block, it is hashed, and the other
		// 6 end up at the start of `in`.
		size_t room = 64 - used;
		if (len < room) {
			memcpy(ctx->in + used, data, len);
			return;
		}
		memcpy(ctx->in + used, data, room);
		Transform(ctx->buf, ctx->in);
		data += room;
		len -= room;
	}
	for (; len >= 64; data += 64, len -= 64)
		Transform(ctx->buf, data);
	if (len)
		memcpy(ctx->in, data, len);
}

void
MD5Final(uint8_t digest[16], MD5Context *ctx)
{
	// The length is saved first because the padding also passes through MD5Update, which advances
	// the bit count.
	uint8_t length[8];
	StoreLE32(length, ctx->bits[0]);
	StoreLE32(length + 4, ctx->bits[1]);
	size_t used = (ctx->bits[0] >> 3) & 0x3f;
	// Pad with 0x80 then zeros up to 56 bytes modulo 64, then the bit length.
	static const uint8_t kPadding[64] = {0x80};
	// Leaves exactly 8 bytes for the length: 55 used bytes need 1 of padding, while 56 need 64 and
	// spill into another block. 64 is also the most kPadding can supply.
	size_t pad = used < 56 ? 56 - used : 120 - used;
	MD5Update(ctx, kPadding, pad);
	MD5Update(ctx, length, 8);
	for (int i = 0; i < 4; i++)
		StoreLE32(digest + 4 * i, ctx->buf[i]);
	memset(ctx, 0, sizeof *ctx);
}

} // namespace dumpkit
