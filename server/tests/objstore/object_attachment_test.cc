// Attachment files: both footer versions, crafted bad files, fork names.
#include <gtest/gtest.h>

#include <string>

#include "base/cbuf.h"
#include "objstore/object_attachment.h"

namespace {

// Emits the low n bytes of v, least significant first, and drops any higher bits: le(24, 2) gives
// the bytes 0x18 0x00.
std::string
le(uint64_t v, int n)
{
	std::string s;
	for (int i = 0; i < n; i++)
		s.push_back((char)(v >> (8 * i)));
	return s;
}

// Builds a 24-byte footer (8 + 8 + 2 + 2 + 4). The lengths are written as given and never checked,
// so a case can state false ones. The leading literal needs its explicit length of 8, since it
// would otherwise end at its first NUL.
std::string
v2(uint64_t data, uint64_t kv, uint64_t footer)
{
	return std::string("\x02\0\0\0\0\0\0\0", 8) + le(data, 8) + le(kv, 2) +
	    le(footer, 2) + "HctA";
}

// The older footer takes 16 bytes, because its data length has 4 bytes instead of 8 and the field
// before it is 4 bytes of zero.
std::string
v1(uint64_t data, uint64_t kv, uint64_t footer)
{
	return le(0, 4) + le(data, 4) + le(kv, 2) + le(footer, 2) + "AtcH";
}

// Turns a null message into an empty string, since constructing a std::string from null is
// undefined.
std::string
message(const rvl_error_t &e)
{
	const char *m = rvl_error_message(&e);
	return m != nullptr ? m : "";
}

} // namespace

TEST(AttachmentFile, WrittenTrailerReadsBack)
{
	for (const char *ctype :
	    {(const char *)"text/plain", (const char *)nullptr}) {
		rvl_cbuf_t *b = rvl_cbuf_create(64);
		rvl_error_t e = {};
		ASSERT_TRUE(rvl_cbuf_append(&b, "hello", 5));
		ASSERT_TRUE(
		    rvl_attachment_trailer_build(&b, "log.txt", ctype, 5, &e));
		size_t n;
		char *m = rvl_cbuf_memory(b, &n);
		// The key-value block contains NULs, so the copy goes by the buffer's length rather than
		// by a terminator.
		std::string file(m, rvl_cbuf_length(b));
		// Each pair ends in a NUL that counts towards the block's length: 13 bytes for the name
		// alone, 30 with the content type. The whole file is then 42 or 59 bytes.
		std::string kv = std::string("name:log.txt", 13) +
		    (ctype != nullptr ? std::string("ctype:text/plain", 17)
		                      : "");
		EXPECT_EQ(file, "hello" + kv + v2(5, kv.size(), 24));
		rvl_attachment_metadata_t md;
		ASSERT_TRUE(rvl_attachment_metadata_parse(
		    file.data(), file.size(), &md, &e))
		    << message(e);
		EXPECT_EQ(md.data_len, 5u);
		EXPECT_STREQ(md.name, "log.txt");
		EXPECT_EQ(md.ctype == nullptr, ctype == nullptr);
		rvl_attachment_metadata_free(&md);
		rvl_cbuf_destroy(b);
	}
}

TEST(AttachmentFile, VersionOneAndCraftedFooters)
{
	std::string kv("name:a\0", 7);
	// Data, key-value and footer lengths must sum to the file's size. Nine bytes of data, 7 of
	// pairs and a 24-byte footer make 40, but a footer claiming 10 + 8 + 24 = 42 is refused. Cases
	// aimed at a later check keep the sum right, as 2 + 7 + 24 = 33 does for the unterminated
	// block.
	struct {
		const char *what;
		std::string file;
		const char *error; // null: parses, name "a"
	} cases[] = {
	    {"version 1", "xy" + kv + v1(2, 7, 16), nullptr},
	    {"version 2", "xy" + kv + v2(2, 7, 24), nullptr},
	    {"a 16-byte file", v1(0, 0, 16), "attachment fork too small"},
	    {"no magic", std::string(40, 'x'), "invalid attachment magic"},
	    {"lengths do not add up", std::string(9, 'x') + kv + v2(10, 8, 24),
	        "attachment length mismatch"},
	    {"data length wraps around", "xy" + kv + v2(UINT64_MAX - 5, 7, 24),
	        "attachment length mismatch"},
	    {"footer shorter than its record",
	        "xy" + kv + std::string(16, 'z') + v2(2, 31, 8).substr(0, 24),
	        "attachment length mismatch"},
	    {"kv block not terminated",
	        "xy" + std::string("name:a;", 7) + v2(2, 7, 24),
	        "invalid KV terminator"},
	    {"a bare version-2 footer", v2(0, 0, 24),
	        "invalid attachment magic"},
	    {"no data, no key-value block", "\1" + v2(0, 0, 25),
	        "invalid KV terminator"},
	    {"name without value",
	        "xy" + std::string("name:\0", 6) + v2(2, 6, 24),
	        "Zero-length name value"},
	    {"empty key", "xy" + std::string(":a\0", 3) + v2(2, 3, 24),
	        "Zero-length key"},
	    {"unknown keys ignored",
	        "xy" + std::string("z:1\0", 4) + kv + v2(2, 11, 24), nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		rvl_attachment_metadata_t md;
		rvl_error_t e = {};
		bool ok = rvl_attachment_metadata_parse(
		    c.file.data(), c.file.size(), &md, &e);
		if (c.error == nullptr) {
			// Must be an ASSERT: it leaves the test before md is read after a failed parse.
			ASSERT_TRUE(ok) << message(e);
			EXPECT_STREQ(md.name, "a");
			EXPECT_EQ(md.data_len, 2u);
			rvl_attachment_metadata_free(&md);
		} else {
			EXPECT_FALSE(ok);
			EXPECT_EQ(message(e), c.error);
		}
	}
}

TEST(AttachmentFile, ForkNamesAndExactMatches)
{
	char buf[256];
	ASSERT_TRUE(rvl_attachment_fork_name(buf, sizeof buf, 0x1f, "a.txt"));
	EXPECT_STREQ(buf, "_attachment-1f:a.txt");
	uint64_t id;
	const char *name;
	rvl_error_t e = {};
	ASSERT_TRUE(rvl_attachment_fork_name_parse(buf, &id, &name, &e));
	EXPECT_EQ(id, 0x1fu);
	EXPECT_STREQ(name, "a.txt");
	// The last entry is UINT64_MAX, which is refused as an id although it is valid hexadecimal.
	struct {
		const char *fork;
		const char *error;
	} bad[] = {
	    {"_kv", "not an attachment fork"},
	    {"_attachment-1f", "attachment fork without a name"},
	    {"_attachment-zz:a", "attachment fork invalid id"},
	    {"_attachment-:a", "attachment fork invalid id"},
	    {"_attachment-ffffffffffffffff:a", "attachment fork invalid id"},
	};
	for (const auto &c : bad) {
		SCOPED_TRACE(c.fork);
		EXPECT_FALSE(
		    rvl_attachment_fork_name_parse(c.fork, &id, &name, &e));
		EXPECT_EQ(message(e), c.error);
	}
	EXPECT_TRUE(rvl_attachment_name_matches("log.txt", "log.txt"));
	EXPECT_FALSE(rvl_attachment_name_matches("log.txt.old", "log.txt"));
	EXPECT_FALSE(rvl_attachment_name_matches("log", "log.txt"));
	// With a 16-digit id, the longest name needs 12 + 16 + 1 bytes before it and a NUL after it,
	// all within buf's 256. Raising the name limit has to keep that sum in range.
	std::string longest(RVL_ATTACHMENT_NAME_MAX, 'n');
	EXPECT_TRUE(rvl_attachment_fork_name(
	    buf, sizeof buf, UINT64_MAX - 1, longest.c_str()));
}
