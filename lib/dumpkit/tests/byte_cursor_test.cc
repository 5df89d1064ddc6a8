/*
 * Checks the bounded byte cursor and its range helpers on small arrays whose expected values can
 * be worked out by hand. Each test builds its own cursors over local bytes, so no state passes
 * between tests. Reads return a flag and deliver through a pointer, so the flag is checked first
 * and the value after it.
 */
#include "dumpkit/byte_cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace dumpkit {
namespace {

TEST(ByteCursor, ReadsBothByteOrders)
{
	const uint8_t bytes[] = {
	    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
	ByteCursor le(bytes, sizeof bytes);
	uint32_t a;
	uint16_t b;
	ASSERT_TRUE(le.ReadU32(&a));
	ASSERT_TRUE(le.ReadU16(&b));
	EXPECT_EQ(a, 0x04030201u);
	EXPECT_EQ(b, 0x0605u);
	ByteCursor be(bytes, sizeof bytes, /*big_endian=*/true);
	uint64_t c;
	ASSERT_TRUE(be.ReadU64(&c));
	EXPECT_EQ(c, 0x0102030405060708ull);
}

TEST(ByteCursor, ShortReadFailsWithoutMovingAndSeekRecovers)
{
	const uint8_t bytes[] = {1, 2, 3};
	ByteCursor cur(bytes, sizeof bytes);
	uint32_t v = 7;
	// Four bytes are wanted and three exist: v keeps its 7 and the offset stays 0, but ok()
	// remains false until a Seek succeeds.
	EXPECT_FALSE(cur.ReadU32(&v));
	EXPECT_EQ(v, 7u);
	EXPECT_EQ(cur.offset(), 0u);
	EXPECT_FALSE(cur.ok());
	ASSERT_TRUE(cur.Seek(1));
	EXPECT_TRUE(cur.ok());
	uint16_t w;
	ASSERT_TRUE(cur.ReadU16(&w));
	EXPECT_EQ(w, 0x0302);
	EXPECT_TRUE(cur.at_end());
	EXPECT_FALSE(cur.Seek(4));
}

TEST(ByteCursor, CStringMustEndInside)
{
	const char text[] = {'a', 'b', 0, 'c', 'd'};
	ByteCursor cur(text, sizeof text);
	std::string_view s;
	ASSERT_TRUE(cur.ReadCString(&s));
	EXPECT_EQ(s, "ab");
	EXPECT_FALSE(cur.ReadCString(&s));
}

TEST(ByteCursor, Leb128)
{
	// Bit 6 of the last byte is the sign in the signed form only, so 0x7f reads as 127 or as -1.
	struct Case {
		std::vector<uint8_t> bytes;
		uint64_t u;
		int64_t s;
	} cases[] = {
	    {{0x02}, 2, 2},
	    {{0x7f}, 127, -1},
	    {{0x80, 0x01}, 128, 128},
	    {{0xe5, 0x8e, 0x26}, 624485, 624485},
	    {{0xc0, 0xbb, 0x78}, 1973696, -123456},
	};
	for (const auto &c : cases) {
		ByteCursor a(c.bytes.data(), c.bytes.size()),
		    b(c.bytes.data(), c.bytes.size());
		uint64_t u;
		int64_t s;
		ASSERT_TRUE(a.ReadULEB128(&u));
		ASSERT_TRUE(b.ReadSLEB128(&s));
		EXPECT_EQ(u, c.u);
		EXPECT_EQ(s, c.s);
	}
	const uint8_t unterminated[] = {0x80, 0x80};
	ByteCursor cur(unterminated, sizeof unterminated);
	uint64_t u;
	EXPECT_FALSE(cur.ReadULEB128(&u));
}

TEST(ByteCursor, RangeChecksDoNotOverflow)
{
	EXPECT_TRUE(RangeFits(0, 10, 10));
	EXPECT_FALSE(RangeFits(1, 10, 10));
	// 8 + (2^64 - 5) wraps to 3, which a plain sum compared with 10 would accept.
	EXPECT_FALSE(RangeFits(8, UINT64_MAX - 4, 10));
	EXPECT_FALSE(RangeFits(11, 0, 10));
	uint64_t sum;
	EXPECT_FALSE(CheckedAdd(UINT64_MAX, 1, &sum));
	const uint8_t bytes[8] = {};
	ByteCursor cur(bytes, sizeof bytes), sub;
	EXPECT_TRUE(cur.Sub(4, 4, &sub));
	EXPECT_EQ(sub.size(), 4u);
	EXPECT_FALSE(cur.Sub(4, UINT64_MAX, &sub));
}

} // namespace
} // namespace dumpkit
