/*
 * Checks the SHA-256, HMAC and random-byte functions against fixed vectors and against each other.
 * Digests are compared as lowercase hex, made either by rvl_sha256_to_string or by the local hex
 * helper, which lets a raw result be checked independently of the conversion under test. Each
 * computed HMAC is also fed back into the checking function, once intact and once altered.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "base/digest.h"

namespace {

std::string
hex(const uint8_t *b, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		// High half first: 0xba gives 'b' from 0xba >> 4 = 11, then 'a' from 0xba & 0xf = 10.
		s += d[b[i] >> 4];
		s += d[b[i] & 0xf];
	}
	return s;
}

} // namespace

TEST(Sha256, PublishedVectors)
{
	struct {
		std::string input;
		const char *digest;
	} cases[] = {
	    {"abc",
	        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015"
	        "ad"},
	    {"",
	        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
	        "55"},
	    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
	        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06"
	        "c1"},
	};
	for (const auto &c : cases) {
		rvl_sha256_t d;
		ASSERT_TRUE(
		    rvl_sha256_create(&d, c.input.data(), c.input.size()));
		rvl_sha256_string_t text;
		rvl_sha256_to_string(text, &d);
		EXPECT_STREQ(text, c.digest);
	}

	// The same digest fed in pieces.
	struct rvl_sha256_session s;
	ASSERT_TRUE(rvl_sha256_init(&s));
	ASSERT_TRUE(rvl_sha256_update(&s, "a", 1));
	ASSERT_TRUE(rvl_sha256_update(&s, "bc", 2));
	ASSERT_TRUE(rvl_sha256_finalize(&s));
	// After finalize the digest sits in the session itself; "a" followed by "bc" must equal the
	// first case, "abc".
	EXPECT_EQ(hex(s.value.value, 32), cases[0].digest);
}

TEST(Sha256, TextRoundTripAndStrictParsing)
{
	rvl_sha256_t d, back;
	rvl_sha256_create(&d, "abc", 3);
	rvl_sha256_string_t text;
	rvl_sha256_to_string(text, &d);
	ASSERT_TRUE(rvl_sha256_from_string(&back, text));
	EXPECT_EQ(memcmp(&d, &back, sizeof d), 0);

	std::string upper = text;
	// The digest of "abc" begins with 'b', so only the case of that letter changes, and the parser
	// accepts it.
	upper[0] = 'B';
	EXPECT_TRUE(rvl_sha256_from_string(&back, upper.c_str()));
	// Positions 0 and 1 are the two digits of byte 0, 31 is the low digit of byte 15 and 63 that
	// of byte 31, so both halves of a pair and both ends of the text are tried.
	for (size_t pos : {0u, 1u, 31u, 63u}) {
		std::string bad = text;
		bad[pos] = 'g';
		EXPECT_FALSE(rvl_sha256_from_string(&back, bad.c_str())) << pos;
	}
	EXPECT_FALSE(
	    rvl_sha256_from_string(&back, std::string(text, 63).c_str()));

	// A pair that is not two digits converts as the unsigned number
	// conversion reads it, whole or not at all.
	struct {
		// As strtoul reads base 16: a leading space or plus sign is passed over, while "f " and
		// "0x" leave a character unread. "-1" wraps to a value far too large for a byte.
		const char *pair;
		int byte; // -1: refused
	} pairs[] = {{"0f", 0x0f}, {"F0", 0xf0}, {"+f", 0x0f}, {" a", 0x0a},
	    {"-0", 0}, {"-1", -1}, {"f ", -1}, {"0x", -1}, {"x0", -1}};
	for (const auto &p : pairs) {
		// Sixty-two zeros fill bytes 0 to 30, so the pair under test lands in byte 31.
		std::string t = std::string(62, '0') + p.pair;
		bool ok = rvl_sha256_from_string(&back, t.c_str());
		EXPECT_EQ(ok, p.byte >= 0) << p.pair;
		if (ok && p.byte >= 0)
			EXPECT_EQ(back.value[31], p.byte) << p.pair;
	}
}

TEST(Hmac, Rfc4231Vectors)
{
	// Cases whose key and data are text (the operations take C strings).
	struct {
		std::string key, data;
		const char *mac;
	} cases[] = {
	    {"Jefe", "what do ya want for nothing?",
	        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec38"
	        "43"},
	    {std::string(20, '\x0b'), "Hi There",
	        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cf"
	        "f7"},
	    {std::string(131, '\xaa'),
	        "Test Using Larger Than Block-Size Key - Hash Key First",
	        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f"
	        "54"},
	};
	for (const auto &c : cases) {
		uint8_t mac[32];
		unsigned int len = 0;
		rvl_error_t e = {};
		ASSERT_TRUE(rvl_hmac_calc(
		    c.key.c_str(), c.data.c_str(), mac, &len, &e));
		EXPECT_EQ(len, 32u);
		EXPECT_EQ(hex(mac, 32), c.mac);
		EXPECT_TRUE(
		    rvl_hmac_check(c.key.c_str(), c.data.c_str(), mac, &e));
		// One flipped bit in the last byte leaves the first 31 bytes right, so a comparison that
		// stopped early would still accept the value.
		mac[31] ^= 1;
		EXPECT_FALSE(
		    rvl_hmac_check(c.key.c_str(), c.data.c_str(), mac, &e));
		EXPECT_STREQ(rvl_error_message(&e), "hmac mismatch");
	}
}

TEST(Hmac, GeneratedNoncesDifferAndVerify)
{
	rvl_error_t e = {};
	char n1[65], n2[65];
	uint8_t m1[32], m2[32];
	ASSERT_TRUE(rvl_hmac_gen("secret", n1, m1, &e));
	ASSERT_TRUE(rvl_hmac_gen("secret", n2, m2, &e));
	EXPECT_EQ(strlen(n1), 64u);
	EXPECT_STRNE(n1, n2);
	EXPECT_TRUE(rvl_hmac_check("secret", n1, m1, &e));
	EXPECT_FALSE(rvl_hmac_gen(nullptr, n1, m1, &e));
	EXPECT_STREQ(rvl_error_message(&e), "no secret provided");
	unsigned int len;
	EXPECT_FALSE(rvl_hmac_calc(nullptr, "x", m1, &len, &e));
}

TEST(Random, BoundsAndFill)
{
	uint8_t a[64] = {}, b[64] = {};
	EXPECT_EQ(rvl_getrandom(a, sizeof a, 0), 64);
	EXPECT_EQ(rvl_getrandom(b, sizeof b, 0), 64);
	// Both buffers start as zeros, so equal contents would mean that nothing random was written;
	// 64 random bytes do not match by chance in practice.
	EXPECT_NE(memcmp(a, b, sizeof a), 0);
	// One more than a signed 32-bit count can hold. It has to be refused before any byte is
	// written, because the buffer has room for only 64.
	EXPECT_EQ(rvl_getrandom(a, (size_t)2147483648u, 0), -1);
	rvl_sha256_t k1, k2;
	ASSERT_TRUE(rvl_sha256_gen(&k1));
	ASSERT_TRUE(rvl_sha256_gen(&k2));
	EXPECT_NE(memcmp(&k1, &k2, sizeof k1), 0);
}
