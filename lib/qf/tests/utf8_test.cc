#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "qf/utf8.h"

namespace {

// Well-formed sequences pass; malformed bytes are each replaced by U+FFFD.
TEST(Utf8, ValidTextsPassAndMalformedBytesAreReplaced)
{
	const std::string R = "\xef\xbf\xbd";
	const struct {
		std::string in;
		size_t valid;
		std::string repaired;
	} cases[] = {
	    {"", 0, ""},
	    {"plain", 5, "plain"},
	    {"\xc3\xa9t\xc3\xa9", 5, "\xc3\xa9t\xc3\xa9"},
	    {"\xf0\x9f\x92\xa5!", 5, "\xf0\x9f\x92\xa5!"},
	    {"utf8-\xff\xfe", 5, "utf8-" + R + R},
	    {"\xc0\xaf", 0, R + R},                     // overlong '/'
	    {"\xe0\x80\xaf", 0, R + R + R},             // overlong
	    {"\xed\xa0\x80", 0, R + R + R},             // surrogate
	    {"\xf4\x90\x80\x80", 0, R + R + R + R},     // above U+10FFFF
	    {"ab\xe2\x82", 2, "ab" + R + R},            // cut short
	    {"\x80x", 0, R + "x"},                      // lone continuation
	    {std::string("a\0b", 3), 3, std::string("a\0b", 3)},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(qf_utf8_valid_length(c.in.data(), c.in.size()), c.valid)
		    << c.in;
		size_t n = 0;
		char *out = qf_utf8_repair(c.in.data(), c.in.size(), &n);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(std::string(out, n), c.repaired) << c.in;
		EXPECT_EQ(qf_utf8_valid_length(out, n), n);
		free(out);
		// The same repair into the caller's memory, of the length
		// told before: nothing written past it but the zero.
		size_t want = qf_utf8_repaired_length(c.in.data(), c.in.size());
		EXPECT_EQ(want, c.repaired.size()) << c.in;
		std::string into(want + 2, '#');
		EXPECT_EQ(qf_utf8_repair_into(&into[0], c.in.data(), c.in.size()),
		    want);
		EXPECT_EQ(into.substr(0, want), c.repaired) << c.in;
		EXPECT_EQ(into[want], '\0');
		EXPECT_EQ(into[want + 1], '#');
	}
}

} // namespace
