/*
 * Drives the JSON writer call by call and checks both the text it emits and the error it ends
 * with. In most tests a doc pairs a writer with a capture, which the sink reaches through the
 * writer's userdata and fills piece by piece. Finishing a doc destroys its writer and yields the
 * final error, so it is done once and last; checks on the writer's own fields have to come before
 * it. The collected text outlives the writer and can be compared afterwards. The buffer variant is
 * tested separately, since it returns its text instead of using a sink.
 */
#include <gtest/gtest.h>

#include <string>

#include "qf/json.h"

namespace {

// Collects a document; can be told to refuse pieces after a number of them.
struct capture {
	std::string text;
	// Negative means no limit, and 0 refuses the very first piece. Only accepted pieces are
	// counted, so refusals continue until this is changed.
	int refuse_after = -1;
	int pieces = 0;
};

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

// The writer holds a pointer to out, so a doc must stay where it was built. There is no
// destructor: a doc that is not finished leaks its writer.
struct doc {
	capture out;
	qf_json_writer *w;
	explicit doc(size_t levels = 8, int indent = 0)
	{
		w = qf_json_create(levels, indent, false, capture_sink, &out);
	}
	qf_error finish() { return qf_json_destroy(w); }
};

} // namespace

TEST(QfJson, IntegersBeyondTheSafeRangeAreQuoted)
{
	// 2^53 - 1 is the largest safe integer in JavaScript, so the table pins both sides of that
	// limit for each sign. INT64_MIN matters because its magnitude does not fit in int64_t.
	struct {
		int64_t value;
		const char *text;
	} cases[] = {
		{ 9007199254740991, "9007199254740991" },
		{ -9007199254740991, "-9007199254740991" },
		{ 9007199254740992, "\"9007199254740992\"" },
		{ -9007199254740992, "\"-9007199254740992\"" },
		{ INT64_MIN, "\"-9223372036854775808\"" },
		{ 0, "0" },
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

TEST(QfJson, CompactObjectWithArray)
{
	doc d;
	qf_json_object_begin(d.w);
	// The two members cover both ways to give a name: NUL-terminated and with an explicit length.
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
	// Even an empty object puts its closing brace on a new line.
	EXPECT_EQ(d.out.text, "{\n  \"a\": {\n  },\n  \"b\": null\n}");
}

TEST(QfJson, StringEscapes)
{
	doc d;
	qf_json_string(d.w, "\t\"\\/\xc8\x01", QF_JSON_NUL_TERMINATED);
	EXPECT_EQ(d.finish(), QF_ERR_NONE);
	// Tab, quote and backslash get the short escapes and the slash stays as it is. Bytes 0xc8 and
	// 0x01 become an escaped backslash with three octal digits, 310 and 001, so the decoded string
	// shows the digits and not the raw byte.
	EXPECT_EQ(d.out.text, "\"\\t\\\"\\\\/\\\\310\\\\001\"");

	doc pieces;
	qf_json_string_begin(pieces.w);
	qf_json_string_write(pieces.w, "a\nb", 3);
	// The length of 3 carries the NUL in the middle through. The temporary string lives until the
	// call returns.
	qf_json_string_write(pieces.w, std::string("x\0y", 3).data(), 3);
	qf_json_string_end(pieces.w);
	EXPECT_EQ(pieces.finish(), QF_ERR_NONE);
	EXPECT_EQ(pieces.out.text, "\"a\\nbx\\\\000y\"");
}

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
	// Every quote is escaped, including those around the large number, so the text can be placed
	// inside an outer JSON string.
	EXPECT_EQ(d.out.text,
	    "{\\\"k\\\":\\\"v\\\",\\\"n\\\":\\\"9007199254740993\\\"}");
}

TEST(QfJson, SequenceErrors)
{
	{
		doc d; // a second root value
		qf_json_int(d.w, 1);
		qf_json_int(d.w, 2);
		EXPECT_EQ(d.finish(), QF_ERR_INVALID_STATE);
		// The second value is rejected before any of it reaches the sink.
		EXPECT_EQ(d.out.text, "1");
	}
	{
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
		// With two levels a nested object fits only while it is empty, as above; giving it a
		// member exceeds the depth.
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
	// The death test runs the statement in a child process, so the writer here still holds one
	// complete value and can be destroyed.
	EXPECT_DEATH(qf_json_null(w), "failed");
	qf_json_destroy(w);
}

TEST(QfJson, SinkRefusalStopsTheWriter)
{
	doc d;
	d.out.refuse_after = 1;
	qf_json_array_begin(d.w);
	qf_json_array_element(d.w);
	qf_json_int(d.w, 5);
	EXPECT_EQ(d.w->err, QF_ERR_INVALID_STATE);
	// SIZE_MAX in the state index marks a writer that has stopped.
	EXPECT_EQ(d.w->state_index, SIZE_MAX);
	EXPECT_EQ(d.finish(), QF_ERR_INVALID_STATE);

	doc raw;
	// Unlike the refusal above, this one sets no error, so the same raw text can be offered again
	// and completes the document.
	raw.out.refuse_after = 0;
	qf_json_raw(raw.w, "{}", 2); // refused raw text leaves the value open
	EXPECT_EQ(raw.w->err, QF_ERR_NONE);
	raw.out.refuse_after = -1;
	qf_json_raw(raw.w, "{}", 2);
	EXPECT_EQ(raw.finish(), QF_ERR_NONE);
	EXPECT_EQ(raw.out.text, "{}");
}

TEST(QfJson, BufWriterHandsOverTheBuffer)
{
	qf_json_buf_writer *bw = qf_json_buf_create(4, 0, false);
	ASSERT_NE(bw, nullptr);
	qf_json_array_begin(&bw->writer);
	for (int i = 0; i < 20; i++) {
		qf_json_array_element(&bw->writer);
		qf_json_string(&bw->writer, "element", QF_JSON_NUL_TERMINATED);
	}
	qf_json_array_end(&bw->writer);
	qf_buf *out = qf_json_buf_destroy(bw);
	ASSERT_NE(out, nullptr);
	// The size leaves out the terminating NUL, which the payload must have for strlen to work.
	EXPECT_EQ(out->size, strlen(out->payload));
	EXPECT_EQ(std::string(out->payload, 11), "[\"element\",");
	// The buffer outlives its writer and belongs to the caller, who must free it.
	qf_buf_destroy(out);

	bw = qf_json_buf_create(4, 0, false);
	qf_json_object_begin(&bw->writer);
	qf_json_int(&bw->writer, 1); // out of sequence
	// After an error no buffer is returned, so there is nothing for the caller to free.
	EXPECT_EQ(qf_json_buf_destroy(bw), nullptr);
}
