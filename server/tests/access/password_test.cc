// Stored password hashes: the slow self-describing form for new hashes, the
// older salted SHA-256 record still verified.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tenancy/password.h"
#include "hex.h"

namespace {

using access_test::hex;

// printf '%s' 'alice:pass1234!$1a' | sha256sum
TEST(Password, LegacyDigestCoversUserColonPasswordDollarSalt)
{
	// The expected text comes from sha256sum, computed apart from the library, so a change to the
	// order or the separators fails here. The 32 digest bytes print as 64 hex digits.
	uint8_t digest[32];
	ASSERT_TRUE(rvl_auth_password_hash(digest, "alice", "pass1234!", "1a"));
	EXPECT_EQ(hex(digest, 32),
	    "b4d4c35092451851065802cd548d91fb9f86b5d12d6c37631a1a1399903203f5");
}

TEST(Password, LegacyRecordIsVerifiedForItsUserOnly)
{
	// The raw bytes of this struct are handed to the parser as the stored form, so its layout is
	// part of the storage format.
	rvl_auth_salted_hash_t rec;
	ASSERT_TRUE(
	    rvl_auth_salted_hash_make(&rec, "alice", "pass1234!", "1a"));
	rvl_auth_hash_t h;
	ASSERT_TRUE(rvl_auth_hash_parse(
	    &h, reinterpret_cast<const uint8_t *>(&rec), sizeof rec));
	EXPECT_EQ(h.kind, RVL_AUTH_HASH_LEGACY);
	EXPECT_TRUE(rvl_auth_hash_test(&h, "alice", "pass1234!"));
	EXPECT_FALSE(rvl_auth_hash_test(&h, "alice", "pass1234?"));
	// The user name is part of the digested text, so the right password under another name gives a
	// different digest.
	EXPECT_FALSE(rvl_auth_hash_test(&h, "bob", "pass1234!"));
	EXPECT_FALSE(rvl_auth_hash_test(&h, "alice", ""));
	EXPECT_TRUE(rvl_auth_hash_needs_upgrade(&h));
}

TEST(Password, NewHashesAreSaltedCryptStrings)
{
	rvl_auth_hash_t a, b;
	ASSERT_TRUE(rvl_auth_hash_set(&a, "correct horse 1"));
	// The same password is hashed twice on purpose: only a fresh salt can make the two strings
	// differ.
	ASSERT_TRUE(rvl_auth_hash_set(&b, "correct horse 1"));
	ASSERT_EQ(a.kind, RVL_AUTH_HASH_CRYPT);
	EXPECT_EQ(strncmp(a.u.crypt, "$y$", 3), 0) << a.u.crypt;
	EXPECT_STRNE(a.u.crypt, b.u.crypt); // different salts
	EXPECT_FALSE(rvl_auth_hash_needs_upgrade(&a));
	// This form is verified without a user name, unlike the legacy record, whose digest includes
	// it.
	EXPECT_TRUE(rvl_auth_hash_test(&a, nullptr, "correct horse 1"));
	EXPECT_FALSE(rvl_auth_hash_test(&a, nullptr, "correct horse 2"));
	EXPECT_FALSE(rvl_auth_hash_test(&a, nullptr, ""));

	// The stored bytes read back as the same hash.
	size_t n;
	const uint8_t *bytes = rvl_auth_hash_bytes(&a, &n);
	rvl_auth_hash_t c;
	ASSERT_TRUE(rvl_auth_hash_parse(&c, bytes, n));
	EXPECT_TRUE(rvl_auth_hash_test(&c, nullptr, "correct horse 1"));
}

TEST(Password, NothingStoredMatchesNothing)
{
	rvl_auth_hash_t h;
	// Null with length zero parses successfully as the kind NONE. An absent hash is therefore no
	// error, yet even the empty password fails against it.
	ASSERT_TRUE(rvl_auth_hash_parse(&h, nullptr, 0));
	EXPECT_EQ(h.kind, RVL_AUTH_HASH_NONE);
	EXPECT_FALSE(rvl_auth_hash_test(&h, "alice", ""));
	EXPECT_FALSE(rvl_auth_hash_test(&h, "alice", "anything1"));
}

TEST(Password, UnknownStoredFormsAreRefused)
{
	struct {
		// A std::string keeps its length beside its bytes, so the zero bytes that pad a salt
		// survive.
		std::string bytes;
	} cases[] = {
	    {"plaintext"}, {"$zz$nonsense"},
	    {std::string(41, 'x')}, // legacy size, salt not hex
	    {std::string(32, 'a') + "1a" + std::string(7, '\0') +
	        ""}, // 41 bytes with salt "1a": valid, checked below
	};
	rvl_auth_hash_t h;
	// With four cases the bound stops after index 2, leaving the valid last one for the check
	// below.
	for (size_t i = 0; i + 1 < sizeof cases / sizeof cases[0]; i++)
		EXPECT_FALSE(rvl_auth_hash_parse(&h,
		    reinterpret_cast<const uint8_t *>(cases[i].bytes.data()),
		    cases[i].bytes.size()))
		    << i;
	const std::string &ok = cases[3].bytes;
	ASSERT_EQ(ok.size(), 41u);
	EXPECT_TRUE(rvl_auth_hash_parse(
	    &h, reinterpret_cast<const uint8_t *>(ok.data()), ok.size()));
	// A salt that fills all nine bytes has no terminator.
	std::string unterminated = std::string(32, 'a') + "123456789";
	// The size is right, 32 + 9 = 41, so length alone cannot explain the refusal.
	EXPECT_FALSE(rvl_auth_hash_parse(&h,
	    reinterpret_cast<const uint8_t *>(unterminated.data()),
	    unterminated.size()));
}

} // namespace
