/*
 * Tests the streaming JSON writer by comparing the exact text that reaches its sink and the error
 * it ends with. A small fixture joins a writer to a capturing sink; each test issues calls in
 * document order, then finishes the writer and reads the captured text. The cases run from values,
 * escapes and options to calls out of sequence, depth limits and a sink that refuses data. The
 * last one covers the variant that writes into a qf_buf.
 */
#include <gtest/gtest.h>

#include <string>

#include "qf/json.h"

namespace {

// Collects a document; can be told to refuse pieces after a number of them.
struct capture {
	std::string text;
	// A negative value sets no limit; 0 refuses the very first piece.
	int refuse_after = -1;
	int pieces = 0;
};

// A refused piece is neither counted nor stored, so text holds exactly what was accepted.
bool
capture_sink(qf_json_writer *w, const char *data, size_t length)
{
	auto *c = static_cast<capture *>(w->userdata);
	if (c->refuse_after >= 0 && c->pieces >= c->refuse_after)
		return false;
	c->pieces++;
	c->text.append(data, length);
	return true;
}

// The writer keeps the address of out, so a doc must stay where it was built. finish destroys the
// writer and must be called once; out can still be read afterwards.
struct doc {
	capture out;
	qf_json_writer *w;
	explicit doc(size_t levels = 8, int indent = 0)
	{
		w = qf_json_create(levels, indent, false, capture_sink, &out);
	}
	qf_error
	finish()
	{
		return qf_json_destroy(w);
	}
};

} // namespace

// 9007199254740991 is 2^53 - 1. From 2^53 on, neighbouring integers share one double (2^53 + 1
// reads back as 2^53), so such values go out as strings.
TEST(QfJson, IntegersBeyondTheSafeRangeAreQuoted)
{
	struct {
		int64_t value;
		const char *text;
	} cases[] = {
	    {9007199254740991, "9007199254740991"},
	    {-9007199254740991, "-9007199254740991"},
	    {9007199254740992, "\"9007199254740992\""},
	    {-9007199254740992, "\"-9007199254740992\""},
	    {INT64_MIN, "\"-9223372036854775808\""},
	    {0, "0"},
	};
	for (const auto &c : cases) {
		doc d;
		qf_json_int(d.w, c.value);
		EXPECT_EQ(d.finish(), QF_ERR_NONE);
		EXPECT_EQ(d.out.text, c.text);
	}
	doc d;
	qf_json_uint(d.w, UINT64_MAX);
	EXPECT_EQ(d.finish(), QF_ERR_NONE);
	EXPECT_EQ(d.out.text, "\"18446744073709551615\"");
}

// Every array value is announced by qf_json_array_element, as every member is by its name. The
// writer adds the commas and colons itself.
TEST(QfJson, CompactObjectWithArray)
{
	doc d;
	qf_json_object_begin(d.w);
	qf_json_object_field(d.w, "a", QF_JSON_NUL_TERMINATED);
	qf_json_int(d.w, 1);
	qf_json_object_field(d.w, "b", 1);
	qf_json_array_begin(d.w);
	qf_json_array_element(d.w);
	qf_json_bool(d.w, true);
	qf_json_array_end(d.w);
	qf_json_object_end(d.w);
	EXPECT_EQ(d.finish(), QF_ERR_NONE);
	EXPECT_EQ(d.out.text, "{\"a\":1,\"b\":[true]}");
}

// An empty object still puts its closing brace on a new line, indented to the level of its member.
TEST(QfJson, IndentedOutput)
{
	doc d(8, 2);
	qf_json_object_begin(d.w);
	qf_json_object_field(d.w, "a", 1);
	qf_json_object_begin(d.w);
	qf_json_object_end(d.w);
	qf_json_object_field(d.w, "b", 1);
	qf_json_null(d.w);
	qf_json_object_end(d.w);
	EXPECT_EQ(d.finish(), QF_ERR_NONE);
	EXPECT_EQ(d.out.text, "{\n  \"a\": {\n  },\n  \"b\": null\n}");
}

TEST(QfJson, StringEscapes)
{
	doc d;
	// A byte without a short escape becomes a backslash and three octal digits, and that backslash
	// is itself escaped. 0xc8 is 310 in octal, so a JSON parser reads back the four characters
	// \310, not the byte. The slash stays as it is.
	qf_json_string(d.w, "\t\"\\/\xc8\x01", QF_JSON_NUL_TERMINATED);
	EXPECT_EQ(d.finish(), QF_ERR_NONE);
	EXPECT_EQ(d.out.text, "\"\\t\\\"\\\\/\\\\310\\\\001\"");

	doc pieces;
	qf_json_string_begin(pieces.w);
	qf_json_string_write(pieces.w, "a\nb", 3);
	// The explicit length carries the NUL in the middle, which QF_JSON_NUL_TERMINATED would take
	// as the end.
	qf_json_string_write(pieces.w, std::string("x\0y", 3).data(), 3);
	qf_json_string_end(pieces.w);
	EXPECT_EQ(pieces.finish(), QF_ERR_NONE);
	EXPECT_EQ(pieces.out.text, "\"a\\nbx\\\\000y\"");
}

// Plain characters reach the sink as runs between the escaped ones, not a
// piece per byte; a refusal in the middle of a run still stops the writer.
TEST(QfJson, PlainTextGoesOutInRuns)
{
	const std::string name(200, 'f');
	doc d;
	qf_json_string(
	    d.w, (name + "\n" + name).c_str(), QF_JSON_NUL_TERMINATED);
	EXPECT_EQ(d.finish(), QF_ERR_NONE);
	EXPECT_EQ(d.out.text, "\"" + name + "\\n" + name + "\"");
	EXPECT_EQ(d.out.pieces, 5) << "quote, run, escape, run, quote";

	doc cut;
	// The quote, "ab" and the escaped tab are the three accepted pieces. "cd" is the fourth, so
	// neither it nor the closing quote arrives.
	cut.out.refuse_after = 3;
	qf_json_string(cut.w, "ab\tcd", QF_JSON_NUL_TERMINATED);
	EXPECT_EQ(cut.out.text, "\"ab\\t");
	EXPECT_EQ(cut.finish(), QF_ERR_INVALID_STATE);
}

// A malformed sequence is escaped byte by byte in octal, and reading resumes at the next byte that
// can start a character. Being valid UTF-8 does not exempt control bytes such as 0x01 and 0x7f.
TEST(QfJson, Utf8OptionPassesWellFormedCharactersOnly)
{
	struct {
		const char *in, *out;
	} cases[] = {
	    {"caf\xc3\xa9", "caf\xc3\xa9"},
	    {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
	    {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
	    {"\xc2\x80", "\xc2\x80"},                  // U+0080
	    {"\xc0\xaf", "\\\\300\\\\257"},            // overlong "/"
	    {"\xe0\x80\xaf", "\\\\340\\\\200\\\\257"}, // overlong
	    {"\xed\xa0\x80", "\\\\355\\\\240\\\\200"}, // surrogate
	    {"\xf4\x90\x80\x80",
	        "\\\\364\\\\220\\\\200\\\\200"}, // beyond U+10FFFF
	    {"\xf5\x80", "\\\\365\\\\200"},
	    {"\x80x", "\\\\200x"},                 // lone continuation
	    {"\xe2\x82", "\\\\342\\\\202"},        // cut at the end
	    {"\xe2\x82x\n", "\\\\342\\\\202x\\n"}, // cut by ASCII
	    {"\xc3\xc3\xa9", "\\\\303\xc3\xa9"},   // a new lead
	    {"\x01\x7f", "\\\\001\\\\177"},        // controls as before
	};
	for (const auto &c : cases) {
		doc d;
		qf_json_setopt(d.w, QF_JSON_OPT_UTF8, true);
		qf_json_string(d.w, c.in, QF_JSON_NUL_TERMINATED);
		EXPECT_EQ(d.finish(), QF_ERR_NONE);
		EXPECT_EQ(d.out.text, std::string("\"") + c.out + "\"") << c.in;
	}

	doc plain;
	qf_json_string(plain.w, "caf\xc3\xa9", QF_JSON_NUL_TERMINATED);
	EXPECT_EQ(plain.finish(), QF_ERR_NONE);
	EXPECT_EQ(plain.out.text, "\"caf\\\\303\\\\251\"") << "off by default";

	// The name ends in a lone E2, a lead byte that waits for more. It has to be escaped before the
	// closing quote, or it would mix with the value that follows.
	doc name;
	qf_json_setopt(name.w, QF_JSON_OPT_UTF8, true);
	qf_json_object_begin(name.w);
	qf_json_object_field(name.w, "cl\xc3\xa9\xe2", QF_JSON_NUL_TERMINATED);
	qf_json_string(name.w, "\xe2\x82\xac", QF_JSON_NUL_TERMINATED);
	qf_json_object_end(name.w);
	EXPECT_EQ(name.finish(), QF_ERR_NONE);
	EXPECT_EQ(name.out.text, "{\"cl\xc3\xa9\\\\342\":\"\xe2\x82\xac\"}")
	    << "a name's cut character does not reach its value";
}

// Control bytes decode back to themselves; the short escapes and every byte
// from 128 up are written as without the option, alone or with the UTF-8 one.
TEST(QfJson, UnicodeControlOptionWritesControlBytesAsCodePoints)
{
	struct {
		// A std::string, since one case begins with a NUL and the length has to be passed along
		// with it.
		std::string in;
		bool utf8;
		const char *out;
	} cases[] = {
	    {"a\x01z", false, "a\\u0001z"},
	    {std::string("\0\x1f\x7f", 3), false, "\\u0000\\u001f\\u007f"},
	    {"\x0b\x0e", false, "\\u000b\\u000e"},
	    {"\b\t\n\f\r\"\\", false, "\\b\\t\\n\\f\\r\\\"\\\\"},
	    {"\x80\xff", false, "\\\\200\\\\377"},
	    {"caf\xc3\xa9\x01", true, "caf\xc3\xa9\\u0001"},
	    {"\xe2\x82\x01", true, "\\\\342\\\\202\\u0001"}, // cut by a control
	    {"\xc0\xaf", true, "\\\\300\\\\257"},
	};
	for (const auto &c : cases) {
		doc d;
		qf_json_setopt(d.w, QF_JSON_OPT_UNICODE_CONTROL, true);
		qf_json_setopt(d.w, QF_JSON_OPT_UTF8, c.utf8);
		qf_json_string(d.w, c.in.data(), c.in.size());
		EXPECT_EQ(d.finish(), QF_ERR_NONE);
		EXPECT_EQ(d.out.text, std::string("\"") + c.out + "\"") << c.in;
	}

	doc name; // names too; in escape mode the escape is escaped again
	qf_json_setopt(name.w, QF_JSON_OPT_UNICODE_CONTROL, true);
	qf_json_setopt(name.w, QF_JSON_OPT_ESCAPE, true);
	qf_json_object_begin(name.w);
	qf_json_object_field(name.w, "k\x02", QF_JSON_NUL_TERMINATED);
	qf_json_null(name.w);
	qf_json_object_end(name.w);
	EXPECT_EQ(name.finish(), QF_ERR_NONE);
	EXPECT_EQ(name.out.text, "{\\\"k\\\\u0002\\\":null}");
}

TEST(QfJson, Utf8CharactersMaySpanStringPieces)
{
	doc d;
	qf_json_setopt(d.w, QF_JSON_OPT_UTF8, true);
	qf_json_array_begin(d.w);
	qf_json_array_element(d.w);
	qf_json_string_begin(d.w);
	// F0, 9F and 98 80 arrive in three writes and must come out as one character. The third
	// literal is split before "b" because b is a hex digit and would extend the \x80 escape.
	for (const char *piece : {"a\xf0", "\x9f",
	         "\x98\x80"
	         "b\xe2\x82"})
		qf_json_string_write(d.w, piece, QF_JSON_NUL_TERMINATED);
	qf_json_string_end(d.w);
	qf_json_array_element(d.w);
	// AC would complete the E2 82 left over from the previous string, so its escape shows that no
	// bytes carry over from one string to the next.
	qf_json_string(d.w, "\xac", QF_JSON_NUL_TERMINATED);
	qf_json_array_end(d.w);
	EXPECT_EQ(d.finish(), QF_ERR_NONE);
	EXPECT_EQ(d.out.text,
	    "[\"a\xf0\x9f\x98\x80"
	    "b\\\\342\\\\202\",\"\\\\254\"]")
	    << "a character cut by the string's end is escaped there";
}

// Each quote the writer emits gets a backslash, including those around 2^53 + 1, which is quoted
// for its size. No outer quotes are added, so the caller supplies them.
TEST(QfJson, EscapeModeMakesTheDocumentStringContent)
{
	doc d;
	qf_json_setopt(d.w, QF_JSON_OPT_ESCAPE, true);
	qf_json_object_begin(d.w);
	qf_json_object_field(d.w, "k", 1);
	qf_json_string(d.w, "v", 1);
	qf_json_object_field(d.w, "n", 1);
	qf_json_int(d.w, 9007199254740993);
	qf_json_object_end(d.w);
	EXPECT_EQ(d.finish(), QF_ERR_NONE);
	EXPECT_EQ(d.out.text,
	    "{\\\"k\\\":\\\"v\\\",\\\"n\\\":\\\"9007199254740993\\\"}");
}

// Indentation newlines are escaped too: the indented document embeds as
// string content without a raw control character.
TEST(QfJson, EscapeModeEscapesIndentation)
{
	doc d(8, 2);
	qf_json_setopt(d.w, QF_JSON_OPT_ESCAPE, true);
	qf_json_array_begin(d.w);
	qf_json_array_element(d.w);
	qf_json_string(d.w, "a\nb", QF_JSON_NUL_TERMINATED);
	qf_json_array_end(d.w);
	EXPECT_EQ(d.finish(), QF_ERR_NONE);
	// The indentation newline is escaped once, to \n. The one inside the string is escaped twice:
	// first to \n as string content, then its backslash is doubled.
	EXPECT_EQ(d.out.text, "[\\n  \\\"a\\\\nb\\\"\\n]");
	EXPECT_EQ(d.out.text.find('\n'), std::string::npos);
}

TEST(QfJson, SequenceErrors)
{
	{
		doc d; // a second root value
		qf_json_int(d.w, 1);
		qf_json_int(d.w, 2);
		EXPECT_EQ(d.finish(), QF_ERR_INVALID_STATE);
		// The second value is refused before any of it is written.
		EXPECT_EQ(d.out.text, "1");
	}
	{
		// Nothing is wrong until the writer is destroyed with the object still open.
		doc d; // incomplete document
		qf_json_object_begin(d.w);
		EXPECT_EQ(d.finish(), QF_ERR_INVALID_STATE);
	}
	{
		doc d; // a value where a member name is needed
		qf_json_object_begin(d.w);
		qf_json_int(d.w, 1);
		qf_json_object_end(d.w); // inert after the error
		EXPECT_EQ(d.finish(), QF_ERR_INVALID_STATE);
		EXPECT_EQ(d.out.text, "{");
	}
	EXPECT_EQ(qf_json_destroy(nullptr), QF_ERR_INVALID_STATE);
}

// A member takes a slot beyond its object's own, and a container given as its value uses that same
// slot. Two levels therefore hold an empty object inside an object, but no member within the inner
// one.
TEST(QfJson, StackDepthLimits)
{
	{
		doc d(2);
		qf_json_object_begin(d.w);
		qf_json_object_field(d.w, "a", 1);
		qf_json_object_begin(d.w);
		qf_json_object_end(d.w);
		qf_json_object_end(d.w);
		EXPECT_EQ(d.finish(), QF_ERR_NONE);
	}
	{
		doc d(2);
		qf_json_object_begin(d.w);
		qf_json_object_field(d.w, "a", 1);
		qf_json_object_begin(d.w);
		qf_json_object_field(d.w, "b", 1); // would need a third slot
		EXPECT_EQ(d.w->err, QF_ERR_INVALID_STATE);
		EXPECT_EQ(d.finish(), QF_ERR_INVALID_STATE);
	}
	{
		doc d(1);
		qf_json_array_begin(d.w);
		qf_json_array_end(d.w);
		EXPECT_EQ(d.finish(), QF_ERR_NONE);
		EXPECT_EQ(d.out.text, "[]");
	}
}

TEST(QfJson, AssertModeAbortsOnSequenceError)
{
	capture out;
	qf_json_writer *w = qf_json_create(4, 0, true, capture_sink, &out);
	qf_json_null(w);
	// The first null completed the document, so this one is a second root. The abort happens in a
	// child process, so the writer here is intact and still has to be destroyed.
	EXPECT_DEATH(qf_json_null(w), "failed");
	qf_json_destroy(w);
}

// The opening bracket is the one piece accepted. The next refusal sets the error, and state_index
// at SIZE_MAX marks the writer as stopped.
TEST(QfJson, SinkRefusalStopsTheWriter)
{
	doc d;
	d.out.refuse_after = 1;
	qf_json_array_begin(d.w);
	qf_json_array_element(d.w);
	qf_json_int(d.w, 5);
	EXPECT_EQ(d.w->err, QF_ERR_INVALID_STATE);
	EXPECT_EQ(d.w->state_index, SIZE_MAX);
	EXPECT_EQ(d.finish(), QF_ERR_INVALID_STATE);

	doc raw;
	raw.out.refuse_after = 0;
	qf_json_raw(raw.w, "{}", 2); // refused raw text leaves the value open
	EXPECT_EQ(raw.w->err, QF_ERR_NONE);
	// Once the sink accepts again, the same call can be repeated and completes the document.
	raw.out.refuse_after = -1;
	qf_json_raw(raw.w, "{}", 2);
	EXPECT_EQ(raw.finish(), QF_ERR_NONE);
	EXPECT_EQ(raw.out.text, "{}");
}

// Destroying the buffer writer passes its qf_buf to the caller, who releases it with
// qf_buf_destroy. After a sequence error the result is null and there is nothing to release.
TEST(QfJson, BufWriterHandsOverTheBuffer)
{
	qf_json_buf_writer *bw = qf_json_buf_create(4, 0, false);
	ASSERT_NE(bw, nullptr);
	qf_json_array_begin(&bw->writer);
	// Twenty quoted elements with commas and brackets make 201 bytes, well past the 16 a new
	// qf_buf starts with.
	for (int i = 0; i < 20; i++) {
		qf_json_array_element(&bw->writer);
		qf_json_string(&bw->writer, "element", QF_JSON_NUL_TERMINATED);
	}
	qf_json_array_end(&bw->writer);
	qf_buf *out = qf_json_buf_destroy(bw);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->size, strlen(out->payload));
	EXPECT_EQ(std::string(out->payload, 11), "[\"element\",");
	qf_buf_destroy(out);

	bw = qf_json_buf_create(4, 0, false);
	qf_json_object_begin(&bw->writer);
	qf_json_int(&bw->writer, 1); // out of sequence
	EXPECT_EQ(qf_json_buf_destroy(bw), nullptr);
}
