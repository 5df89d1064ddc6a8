/*
 * Exercises the base helpers: bounded formatting, string search, number parsing, flag words,
 * escaping, file reading and writing, and the libcurl callbacks. Each test builds its own input,
 * so none depends on another having run. Most compare results with literal values; the basename
 * and JSON tests also sweep many generated inputs against a rule worked out in the test itself.
 * Strings that the helpers allocate go through one function that copies and frees them, so a
 * comparison can be written on one line.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <zlib.h>

#include "base/cbuf.h"
#include "base/curl_glue.h"
#include "base/escape.h"
#include "base/format.h"
#include "base/misc.h"
#include "../temp_dir.h"

namespace {

// Takes ownership of s, which must come from malloc or be null. A null becomes the text "(null)",
// so a helper that returned nothing shows up as a failed comparison instead of crashing the test.
std::string
take(char *s)
{
	std::string r = s != nullptr ? s : "(null)";
	free(s);
	return r;
}

} // namespace

TEST(Format, BoundedFormattingKeepsCursorOnOverflow)
{
	char buf[10];
	char *cursor = buf;
	uint32_t resid = sizeof buf;
	rvl_error_t e = {};

	// Fifteen characters and a terminator need 16 bytes, but only 10 are there. The cursor and the
	// count must not move, because the next call reuses both.
	EXPECT_FALSE(
	    rvl_snprintf(&cursor, &resid, &e, "%s", "fifteen chars!!"));
	EXPECT_EQ(rvl_error_code(&e), EOVERFLOW);
	EXPECT_EQ(cursor, buf);
	EXPECT_EQ(resid, 10u);

	// Nine characters advance the cursor by nine; the one byte left is for the terminator, which
	// is not counted as used. That is why even "x", needing two bytes, fails next.
	EXPECT_TRUE(rvl_snprintf(&cursor, &resid, &e, "%s", "nine char"));
	EXPECT_EQ(cursor, buf + 9);
	EXPECT_EQ(resid, 1u);
	EXPECT_STREQ(buf, "nine char");

	EXPECT_FALSE(rvl_snprintf(&cursor, &resid, &e, "x"));
	resid = 0;
	EXPECT_FALSE(rvl_snprintf(&cursor, &resid, &e, "x"));
	EXPECT_EQ(rvl_error_code(&e), EOVERFLOW);
	// The death check runs in a child process, so the abort does not end this test.
	EXPECT_DEATH(rvl_xsnprintf(&cursor, &resid, &e, "x"), "r == true");
}

TEST(Strings, Helpers)
{
	// The size passed is 3, not 4: it excludes the terminator, which lands in dst[3]. The return
	// value is the full source length, 6, which is how a caller detects truncation.
	char dst[4];
	EXPECT_EQ(rvl_strncpy(dst, 3, "abcdef"), 6u);
	EXPECT_STREQ(dst, "abc");

	// A token must match whole: "b" is only part of "bc". The first and last tokens, with a comma
	// on one side only, are checked too.
	EXPECT_FALSE(rvl_string_token_exists("a,bc,d", "b", ','));
	EXPECT_TRUE(rvl_string_token_exists("a,bc,d", "bc", ','));
	EXPECT_TRUE(rvl_string_token_exists("a,bc,d", "a", ','));
	EXPECT_TRUE(rvl_string_token_exists("a,bc,d", "d", ','));

	EXPECT_STREQ(rvl_basename("C:\\dir\\file.pdb"), "file.pdb");
	EXPECT_STREQ(rvl_basename("/a/b/c"), "c");
	EXPECT_STREQ(rvl_basename("/a/b/"), "b/");
	EXPECT_STREQ(rvl_basename("plain"), "plain");

	// Every path of separators, dots and letters up to five long against a
	// plain reading: the text after the last '/' not at the very end, then
	// after the last '\\' of that not at its very end.
	auto plain = [](const std::string &path) {
		std::string r = path;
		for (char sep : {'/', '\\'}) {
			// A separator at the very end is skipped in the search but kept in the result: "/a/b/"
			// is searched up to index 3, the slash at 2 is found, and "b/" remains.
			size_t len = r.size();
			if (len > 0 && r[len - 1] == sep)
				len--;
			size_t at = len == 0 ? std::string::npos : r.rfind(sep, len - 1);
			if (at != std::string::npos)
				r = r.substr(at + 1);
		}
		return r;
	};
	const char alphabet[] = {'/', '\\', 'a', '.'};
	std::vector<std::string> paths = {""};
	// The list grows while it is walked, so it is indexed; push_back may reallocate and would
	// invalidate iterators. Texts of five characters are not extended, which ends the loop after
	// 1365 paths (1 + 4 + 16 + 64 + 256 + 1024).
	for (size_t first = 0; first < paths.size(); first++) {
		if (paths[first].size() == 5)
			continue;
		for (char c : alphabet)
			paths.push_back(paths[first] + c);
	}
	paths.push_back(std::string(300, 'x') + "/lib" + std::string(70, 'y') +
	    "\\z.so");
	for (const std::string &path : paths)
		EXPECT_EQ(rvl_basename(path.c_str()), plain(path)) << path;

	size_t len = 0;
	const char *s = "abcabc";
	// The last match wins, at offset 4 rather than 1, and len receives the length of the searched
	// text. An empty or overlong needle finds nothing.
	EXPECT_EQ(rvl_strrstr(s, "bc", &len), s + 4);
	EXPECT_EQ(len, 6u);
	EXPECT_EQ(rvl_strrstr(s, "", nullptr), nullptr);
	EXPECT_EQ(rvl_strrstr("a", "ab", nullptr), nullptr);
	EXPECT_EQ(rvl_strrstr(s, "abc", nullptr), s + 3);

	char spaced[] = " \t x";
	EXPECT_STREQ(rvl_ltrim(spaced), "x");
	EXPECT_EQ(rvl_ltrim(nullptr), nullptr);
}

TEST(Numbers, StrictConversions)
{
	// Starts at 7 so that a refused conversion can be seen to leave the result untouched.
	unsigned long ul = 7;
	EXPECT_FALSE(rvl_misc_strtoul(&ul, "12x", 10));
	EXPECT_EQ(ul, 7u);
	EXPECT_TRUE(rvl_misc_strtoul(&ul, "0x1f", 0));
	EXPECT_EQ(ul, 31u);
	EXPECT_FALSE(rvl_misc_strtoul(&ul, "99999999999999999999999", 10));

	unsigned long long ull = 0;
	EXPECT_TRUE(rvl_misc_strtoull(&ull, "18446744073709551615", 10));
	EXPECT_EQ(ull, 18446744073709551615ull);

	long l = 0;
	// Unlike the unsigned conversions above, the signed one accepts trailing text and fails only
	// when no digits lead.
	EXPECT_TRUE(rvl_misc_strtol(&l, "12x", 10));
	EXPECT_EQ(l, 12);
	EXPECT_FALSE(rvl_misc_strtol(&l, "x", 10));
	EXPECT_TRUE(rvl_misc_strtol(&l, "-5", 10));
	EXPECT_EQ(l, -5);
}

TEST(Flags, SetAndUnsetAreAllOrNothing)
{
	unsigned int word = 0b0101;
	// Bit 0 is already set, so the whole request is refused and bit 1 is not set either.
	EXPECT_FALSE(rvl_uint_flags_set(&word, 0b0011));
	EXPECT_EQ(word, 0b0101u);
	EXPECT_TRUE(rvl_uint_flags_set(&word, 0b1010));
	EXPECT_EQ(word, 0b1111u);
	EXPECT_TRUE(rvl_uint_flags_unset(&word, 0b0011));
	EXPECT_EQ(word, 0b1100u);
	EXPECT_FALSE(rvl_uint_flags_unset(&word, 0b0011));
}

TEST(Escape, JsonEscaper)
{
	struct {
		const char *in;
		const char *out;
	} cases[] = {
	    {"plain", "plain"},
	    {"a\tb", "a\\tb"},
	    {"say \"hi\"", "say \\\"hi\\\""},
	    {"\x01", "\\u0001"},
	    {"\x1b[0m", "\\u001b[0m"},
	    {"back\\slash\n", "back\\\\slash\\n"},
	    {"\x7f", "\\u007f"},
	    {"caf\xc3\xa9", "caf\xc3\xa9"},
	    {"\b\f\r\x0b", "\\b\\f\\r\\u000b"},
	};
	for (const auto &c : cases) {
		char *out = nullptr;
		ASSERT_TRUE(rvl_string_json_escape(&out, c.in));
		EXPECT_EQ(take(out), c.out) << c.in;
	}
	// A non-null start value proves that the call itself stores null for a null input.
	char *out = reinterpret_cast<char *>(1);
	EXPECT_TRUE(rvl_string_json_escape(&out, nullptr));
	EXPECT_EQ(out, nullptr);

	// Every byte, alone and inside a text: the escaper changes the text
	// exactly when it says it would, and its sizes are the output's.
	for (int c = 1; c < 256; c++) {
		// Zero is left out of the sweep because it would end the C string.
		for (std::string in : {std::string(1, (char)c),
		         "ab" + std::string(1, (char)c) + "cd"}) {
			ASSERT_TRUE(rvl_string_json_escape(&out, in.c_str()));
			std::string escaped = take(out);
			EXPECT_EQ(rvl_string_json_escapes(in.c_str()), escaped != in)
			    << c;
			size_t len, plain;
			ASSERT_TRUE(__escaped_json_sizeof(in.c_str(), &len, &plain));
			// Both sizes include the terminator.
			EXPECT_EQ(len, escaped.size() + 1) << c;
			EXPECT_EQ(plain, in.size() + 1) << c;
		}
	}
	EXPECT_FALSE(rvl_string_json_escapes(""));
}

TEST(Escape, QuoteEscaperAndUnescape)
{
	char *out;
	ASSERT_TRUE(rvl_string_quote_escape(&out, "a\"b\\c\nd"));
	EXPECT_EQ(take(out), "a\\\"b\\\\c\nd");
	// Only the escaped quote is undone; the backslash and n stay two characters.
	ASSERT_TRUE(rvl_string_json_unescape(&out, "a\\\"b\\n"));
	EXPECT_EQ(take(out), "a\"b\\n");

	size_t len, plain;
	ASSERT_TRUE(__escaped_json_sizeof("\x01\"x", &len, &plain));
	EXPECT_EQ(len, 6u + 2 + 1 + 1);
	EXPECT_EQ(plain, 4u);
}

TEST(Escape, UrlCoding)
{
	EXPECT_EQ(take(rvl_url_encode("a b&c")), "a+b%26c");
	EXPECT_EQ(take(rvl_url_encode("-._~\xff")), "-._~%ff");

	struct {
		const char *in;
		const char *out;
	} cases[] = {
	    {"a+b%26c", "a b&c"},
	    {"50%", "50"},
	    {"50%2", "50"},
	    {"%41%4a", "AJ"},
	};
	for (const auto &c : cases) {
		// Decoding happens in place, so it needs a writable copy. The string object keeps its old
		// size, hence the comparison through c_str(), which stops at the new terminator.
		std::string s = c.in;
		rvl_url_decode(s.data());
		EXPECT_STREQ(s.c_str(), c.out) << c.in;
	}
}

TEST(Misc, VersionAndFiles)
{
	EXPECT_STREQ(rvl_version(), "1.41.22");
	EXPECT_EQ(rvl_sysconf(_SC_PAGESIZE) > 0, true);

	char path[] = "/tmp/rvl_misc_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// The embedded zero shows that the length comes from the file, not from strlen; the extra zero
	// at data[11] lies outside that length.
	ASSERT_EQ(write(fd, "hello\0world", 11), 11);
	close(fd);
	char *data = nullptr;
	size_t len = 0;
	ASSERT_TRUE(rvl_file_as_array(&data, &len, path));
	EXPECT_EQ(len, 11u);
	EXPECT_EQ(std::string(data, len), std::string("hello\0world", 11));
	EXPECT_EQ(data[11], '\0');
	free(data);
	unlink(path);
	EXPECT_FALSE(rvl_file_as_array(&data, &len, path));
}

TEST(Misc, CompressedFileIsGzipOfTheData)
{
	rvl_test::TempDir dir;
	std::string path = dir.file("res.json.gz");
	std::string data(5000, 'r');
	rvl_error_t e = {};
	ASSERT_TRUE(rvl_write_compressed_string_to_file(
	    path.c_str(), data.data(), data.size(), &e));
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	gzFile gz = gzopen(path.c_str(), "rb");
	ASSERT_NE(gz, nullptr);
	// Larger than the 5000 bytes expected, so surplus output would show as a mismatch.
	std::string back(6000, '\0');
	int n = gzread(gz, back.data(), (unsigned)back.size());
	gzclose(gz);
	EXPECT_EQ(back.substr(0, n), data);

	// Empty data counts as a failure, and the file written above must be gone afterwards.
	EXPECT_FALSE(
	    rvl_write_compressed_string_to_file(path.c_str(), "", 0, &e));
	EXPECT_STREQ(rvl_error_message(&e), "error writing gzip file");
	EXPECT_NE(stat(path.c_str(), &st), 0); // removed
	EXPECT_FALSE(rvl_write_compressed_string_to_file(
	    dir.file("no/such").c_str(), "x", 1, &e));
	EXPECT_EQ(rvl_error_code(&e), ENOENT);
}

TEST(Misc, CurlGlueMovesBufferBytes)
{
	rvl_cbuf_t *in = rvl_cbuf_create(0);
	rvl_cbuf_append(&in, "request body", 12);
	char piece[8];
	EXPECT_EQ(rvl_curl_read(piece, 1, sizeof piece, in), 8u);
	EXPECT_EQ(std::string(piece, 8), "request ");
	EXPECT_EQ(rvl_curl_read(piece, 1, sizeof piece, in), 4u);
	// Zero is how a read callback tells libcurl that the body has ended.
	EXPECT_EQ(rvl_curl_read(piece, 1, sizeof piece, in), 0u);
	rvl_cbuf_destroy(in);

	rvl_cbuf_t *out = rvl_cbuf_create(4);
	char reply[] = "a longer reply";
	// The buffer starts at 4 bytes and has to grow. libcurl treats any return other than the size
	// it offered as a failed transfer.
	EXPECT_EQ(rvl_curl_write(reply, 1, 14, &out), 14u);
	EXPECT_EQ(rvl_cbuf_length(out), 14u);
	rvl_cbuf_destroy(out);
	EXPECT_EQ(
	    rvl_curl_debug(nullptr, CURLINFO_HEADER_IN, reply, 3, nullptr), 0);
}
