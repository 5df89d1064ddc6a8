/*
 * Checks the text form of a UUID in both directions: sixteen bytes are encoded and decoded back to
 * the same bytes, and malformed strings are refused with an error code.
 */
#include <gtest/gtest.h>

#include <string>

#include "qf/uuid.h"

static const uint8_t kBytes[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde,
    0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(QfUuid, EncodeThenDecodeRoundTrips)
{
	// The zero fill keeps the text terminated for EXPECT_STREQ whether or not the encoder writes a
	// final zero.
	char text[QF_UUID_TEXT_LEN + 1] = {};
	qf_uuid_encode(kBytes, text);
	EXPECT_STREQ(text, "12345678-9abc-def0-0123-456789abcdef");
	uint8_t back[16];
	ASSERT_EQ(qf_uuid_decode(text, back), QF_ERR_NONE);
	EXPECT_EQ(memcmp(back, kBytes, 16), 0);
}

TEST(QfUuid, DecodeRefusesMalformedText)
{
	const char *bad[] = {
	    "12345678-9ABC-DEF0-0123-456789ABCDEF", // upper case
	    "123456789abc-def0-0123-456789abcdef-", // dash misplaced
	    "12345678-9abc-def0-0123-456789abcdeg", // not a digit
	    "12345678-9abc-def0-0123-456789abcde",  // short
	    "",
	};
	for (const char *text : bad) {
		uint8_t out[16];
		EXPECT_EQ(qf_uuid_decode(text, out), QF_ERR_INVALID_ENCODING)
		    << text;
	}
}
