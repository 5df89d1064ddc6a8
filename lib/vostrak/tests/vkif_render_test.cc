// The readable renderings of a snapshot read back from its file: the
// sample snapshot's process, threads, frames, variables, globals and files
// in JSON and text, and variable values as the renderings show them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vostrak/reader.h"
#include "vostrak/render.h"
#include "vkif_snapshot.h"
#include "vkif_writer.h"

namespace {

// Collects rendered output in the std::string passed as closure. A rendering arrives in pieces
// given by pointer and length, and returning true tells the renderer to carry on. Text is added
// after what the string already holds, so two renderings into one string follow each other.
bool
append(void *closure, const char *data, size_t length)
{
	static_cast<std::string *>(closure)->append(data, length);
	return true;
}

// Writes the sample snapshot, puts the bytes in an in-memory file and reads them back, so the
// tests render the model the reader built and not the one that was written. A field lost on the
// way through the file therefore shows up here as well.
class Render : public testing::Test {
protected:
	void
	SetUp() override
	{
		ASSERT_TRUE(vkif_test::init());
		std::string file =
		    vkif_test::serialized([](vkif_handle_t *h, vexlund_t *vx) {
			    vkif_test::sample_snapshot(h, vx, "");
		    });
		ASSERT_FALSE(file.empty());
		fd_ = memfd_create("render", MFD_CLOEXEC);
		ASSERT_EQ(write(fd_, file.data(), file.size()),
		    ssize_t(file.size()));
		// The write left the descriptor's offset at the end of the file, which does not matter to
		// a mapped handle. The handle takes the descriptor over, which is why TearDown never
		// closes fd_.
		h_ = vkif_handle_create(nullptr, true, true, fd_);
		ASSERT_NE(h_, nullptr);
		ASSERT_TRUE(vkif_deserialize(h_, &vx_));
	}
	void
	TearDown() override
	{
		// The model is released before the handle it was read through. This also runs when SetUp
		// stopped early, so vx_ has to start out zeroed.
		vexlund_deinit(&vx_);
		if (h_ != nullptr)
			vkif_handle_destroy(h_);
	}
	int fd_ = -1;
	vkif_handle_t *h_ = nullptr;
	vexlund_t vx_ = {};
};

TEST_F(Render, JsonHoldsTheProcessThreadsVariablesGlobalsAndFiles)
{
	std::string json;
	ASSERT_TRUE(vkif_render_json(&vx_, append, &json));
	// Each entry is a fragment of the document, not the whole. Since a fragment spans neighbouring
	// members, it also fixes their order and the absence of spaces. The closing brace after count
	// shows that a top-level variable has no depth member, while size, one level down, carries
	// "depth":1. Globals are grouped by object and unit, so g1 and g2 fall into separate groups
	// although both belong to app.
	for (const char *want : {
	         R"("application":"app","path":"/opt/app/bin/app","pid":4242)",
	         R"("tid":4242,"name":"main","fault":true)",
	         R"("function":"crash_here")",
	         R"("file":"app.c","directory":"/src","line":42,"inline":false,"fault":true)",
	         R"("signal":{"number":11,"code":1,"address":"0xdead"})",
	         R"({"name":"count","type":"int","address":"0x5000","value":"7"})",
	         R"("name":"size","type":"long","address":"0x6008","depth":1,"value":"-9")",
	         R"("inline":true)",
	         R"("guessed":true)",
	         R"("name":"reg","type":"unsigned long","value":"<unavailable>","error":"optimized out")",
	         R"("variables":[{"object":"libc.so.6","unit":"tls.c","variables":[{"name":"tls")",
	         R"("globals":[{"object":"app","unit":"a.c","variables":[{"name":"g1")",
	         R"({"object":"app","unit":"b.c","variables":[{"name":"g2")",
	         R"("files":[{"name":"/var/log/app.log","size":5}])",
	         R"("tid":4243)"})
		EXPECT_NE(json.find(want), std::string::npos)
		    << want << "\nin " << json;
	EXPECT_EQ(json.back(), '\n');
}

TEST_F(Render, TextReadsLikeABacktrace)
{
	std::string text;
	ASSERT_TRUE(vkif_render_text(&vx_, append, &text));
	// Indentation shows the nesting: count starts after eight spaces, and size, one level deeper,
	// after ten. Fragments that begin with " in " leave out the start of the frame's line. Thread
	// 4243 has no name, so its heading ends right after the number.
	for (const char *want : {"Process 4242 (app)  /opt/app/bin/app\n",
	         "\nThread 4242 \"main\" (fault)\n",
	         " in crash_here () at app.c:42 from app [fault]\n",
	         "        signal 11 code 1 address 0xdead\n",
	         "        count = 7  (int)\n", "          size = -9  (long)\n",
	         " in helper () from app [inlined]\n",
	         " in helper () from app [guessed]\n",
	         "        reg = <unavailable>  (unsigned long)\n",
	         "  Thread variables\n    libc.so.6 [tls.c]\n      tls = 5",
	         "\nThread 4243\n",
	         "\nGlobal variables\n  app [a.c]\n    g1 = 1  (int)\n  app "
	         "[b.c]\n    g2 = 2  (int)\n",
	         "\nAttached files\n  /var/log/app.log (5 bytes)\n"})
		EXPECT_NE(text.find(want), std::string::npos)
		    << want << "\nin " << text;
}

TEST(RenderValue, ValuesAsTheRenderingsShowThem)
{
	// One value and the text expected for it. The set function fills the union member that belongs
	// to kind, and leaves the value zero where the rendering does not depend on it.
	struct Case {
		const char *what;
		uint32_t kind;
		const char *type;
		uint64_t hint;
		const char *str;
		bool resolved;
		std::string want;
		void (*set)(vostrak_variable_value_t *);
	};
	// The double needs 17 significant digits to read back as the same number, hence the trailing 1
	// after 0.1; 2.5 is exact and stays short. A character type shows its number and then the
	// character, whatever qualifiers come before it, whereas const int with the same 120 shows the
	// number alone. For a reference, the hint decides what str means: with it, text to quote and
	// escape; without it, a symbol name placed after the address. An enum prefers its label to its
	// number.
	const Case cases[] = {
	    {"signed", VOSTRAK_VX_LL, "long", 0, nullptr, true, "-7",
	        [](vostrak_variable_value_t *v) { v->value.ll = -7; }},
	    {"unsigned", VOSTRAK_VX_ULL, "unsigned long", 0, nullptr, true,
	        "18446744073709551615",
	        [](vostrak_variable_value_t *v) { v->value.ull = ~0ull; }},
	    {"character", VOSTRAK_VX_ULL, "unsigned char", 0, nullptr, true,
	        "81 'Q'", [](vostrak_variable_value_t *v) { v->value.ull = 81; }},
	    {"const character", VOSTRAK_VX_LL, "const char", 0, nullptr, true,
	        "120 'x'", [](vostrak_variable_value_t *v) { v->value.ll = 120; }},
	    {"volatile character", VOSTRAK_VX_ULL, "const volatile unsigned char",
	        0, nullptr, true, "10 '\\n'",
	        [](vostrak_variable_value_t *v) { v->value.ull = 10; }},
	    {"const integer", VOSTRAK_VX_LL, "const int", 0, nullptr, true, "120",
	        [](vostrak_variable_value_t *v) { v->value.ll = 120; }},
	    {"double", VOSTRAK_VX_DBL, "double", 0, nullptr, true,
	        "0.10000000000000001",
	        [](vostrak_variable_value_t *v) { v->value.dbl = 0.1; }},
	    {"float", VOSTRAK_VX_FLT, "float", 0, nullptr, true, "2.5",
	        [](vostrak_variable_value_t *v) { v->value.flt = 2.5f; }},
	    {"text", VOSTRAK_VX_REFERENCE, "pointer(const char)", 1, "a \"b\"",
	        true, "\"a \\\"b\\\"\"",
	        [](vostrak_variable_value_t *v) { v->value.reference = 0x1000; }},
	    {"symbol", VOSTRAK_VX_REFERENCE, "pointer(int)", 0, "counter", true,
	        "0x2000 <counter>",
	        [](vostrak_variable_value_t *v) { v->value.reference = 0x2000; }},
	    {"enum label", VOSTRAK_VX_ENUM, "enum(e)", 0, "RED", true, "RED",
	        [](vostrak_variable_value_t *v) { v->value.ll = 0; }},
	    {"enum without label", VOSTRAK_VX_ENUM, "enum(e)", 0, nullptr,
	        true, "9", [](vostrak_variable_value_t *v) { v->value.ll = 9; }},
	    {"record", VOSTRAK_VX_TUPLE, "struct(s)", 0, nullptr, true, "{...}",
	        [](vostrak_variable_value_t *) {}},
	    {"unread", VOSTRAK_VX_LL, "int", 0, nullptr, false, "<unavailable>",
	        [](vostrak_variable_value_t *) {}},
	};
	for (const Case &c : cases) {
		// The node and variable live on the stack and borrow literals for their strings. Nothing
		// releases them, and the casts only satisfy the non-const fields.
		mm_variable_t node = {};
		node.type = const_cast<char *>(c.type);
		node.value.vx_type = c.kind;
		node.value.vx_hint = c.hint;
		node.value.str = const_cast<char *>(c.str);
		c.set(&node.value);
		variable_t v = {};
		v.node = &node;
		// Without the resolved bit the value is not looked at, so the unread case shows a
		// placeholder and not the zero in its node.
		v.state = c.resolved ? VOSTRAK_VARIABLE_RESOLVED : 0;
		EXPECT_EQ(vkif_render_value(&v), c.want) << c.what;
	}
}

// An unread value is optimised out when the compiler kept no copy of it
// (no location here, no value at entry, bits no piece of it holds) or its
// types do not establish it (a float's bits taken for an integer's); any
// other failure leaves it unavailable.
TEST(RenderValue, UnreadValuesSayWhy)
{
	// The wording hangs on the error's text. The message "optimized out" is itself not among the
	// reasons that give <optimized out>, which agrees with the sample's reg, listed as
	// <unavailable> with that same error.
	const std::pair<const char *, const char *> cases[] = {
	    {"no location entry found", "<optimized out>"},
	    {"failed to resolve caller frame", "<optimized out>"},
	    {"no location for this part of the value", "<optimized out>"},
	    {"operands of different types: 0x22", "<optimized out>"},
	    {"operation not defined on a floating-point value: 0x1a",
	        "<optimized out>"},
	    {"base type not known: 0", "<optimized out>"},
	    {"conversion not established: 0xa8", "<optimized out>"},
	    {"optimized out", "<unavailable>"},
	    {"short read", "<unavailable>"},
	};
	for (const auto &[error, want] : cases) {
		mm_variable_t node = {};
		node.type = const_cast<char *>("int");
		// The state stays zero, so the variable counts as unread and its error alone picks the
		// wording.
		variable_t v = {};
		v.node = &node;
		v.error = const_cast<char *>(error);
		EXPECT_EQ(vkif_render_value(&v), want) << error;
	}
}

// Wide text is kept as printed, its characters beyond ASCII in UTF-8: the
// JSON rendering carries those characters as they are, as the text
// rendering does, and escapes only bytes that form no character.
TEST(RenderValue, WideTextIsItsCharactersInJsonAndText)
{
	ASSERT_TRUE(vkif_test::init());
	struct Case {
		const char *printed; // as the capture keeps it
		const char *json;    // the value as the JSON document holds it
	};
	// The literals are split after \xa7 because a hex escape takes in every hex digit that
	// follows, and "a16" would become part of it. The second case has a three-byte and a four-byte
	// character. In the last, 0xff can start no character and 0xc3 lacks its second byte, so JSON
	// shows them in octal as \377 and \303, with the backslash itself escaped.
	const Case cases[] = {
	    {"u\"\xc3\xa7" "a16\"", "\"u\\\"\xc3\xa7" "a16\\\"\""},
	    {"U\"\xe2\x82\xac \xf0\x9f\x98\x80\"",
	        "\"U\\\"\xe2\x82\xac \xf0\x9f\x98\x80\\\"\""},
	    {"L\"wide\"", "\"L\\\"wide\\\"\""},
	    // Bytes that form no character are escaped one by one.
	    {"\"\xff\xc3\"", "\"\\\"\\\\377\\\\303\\\"\""},
	};
	for (const Case &c : cases) {
		vexlund_t vx = {};
		vostrak_thread_t *t =
		    vkif_test::add_thread(&vx, 1, 7, false, nullptr);
		frame_t *f = vkif_test::add_frame(t, 2, "main");
		mm_variable_t node = {};
		node.type = const_cast<char *>("pointer(const char16_t)");
		node.value.vx_type = VOSTRAK_VX_BOTTOM;
		// The printed hint says that str already has its prefix and quotes, so it is shown as it
		// stands; quoting it as in the text case above would double the quotes.
		node.value.vx_hint = VOSTRAK_HINT_STRING | VOSTRAK_HINT_PRINTED;
		node.value.str = const_cast<char *>(c.printed);
		variable_t v = {};
		v.name = const_cast<char *>("w");
		v.node = &node;
		v.state = VOSTRAK_VARIABLE_RESOLVED;
		frame_variable_append(f, &v);
		std::string json, text;
		EXPECT_TRUE(vkif_render_json(&vx, append, &json));
		EXPECT_TRUE(vkif_render_text(&vx, append, &text));
		// In JSON the quotes inside the printed text are escaped, while the text rendering below
		// has to hold the captured bytes unchanged, even those that form no character.
		EXPECT_NE(json.find(std::string("\"value\":") + c.json),
		    std::string::npos)
		    << json;
		EXPECT_NE(text.find(std::string("w = ") + c.printed),
		    std::string::npos)
		    << text;
		// The frame's list points at a variable on this stack. It is detached first so that
		// vexlund_deinit, which releases the thread and frame, does not reach it.
		f->variables = nullptr;
		vexlund_deinit(&vx);
	}
}

// A model half read from a damaged file renders without fault.
TEST(RenderPartial, AModelWithoutNamesRenders)
{
	ASSERT_TRUE(vkif_test::init());
	vexlund_t vx = {};
	vostrak_thread_t *t = vkif_test::add_thread(&vx, 1, 7, false, nullptr);
	frame_t *f = vkif_test::add_frame(t, 2, nullptr);
	// Left fully zeroed: no name, no node and no error, as when reading stopped before any of them
	// was filled in.
	variable_t v = {};
	frame_variable_append(f, &v);
	std::string out;
	EXPECT_TRUE(vkif_render_json(&vx, append, &out));
	EXPECT_NE(out.find(R"("frames":[{"address":"0x401020","object":"app")"),
	    std::string::npos)
	    << out;
	// A frame's variable without a name is not listed (as gdb lists no
	// parameter without a name); the frame is.
	EXPECT_NE(out.find(R"("variables":[]})"), std::string::npos) << out;
	// No placeholder name may stand in for the missing one. This has to be checked before the text
	// rendering is appended to the same string.
	EXPECT_EQ(out.find(R"("name":"?")"), std::string::npos) << out;
	EXPECT_TRUE(vkif_render_text(&vx, append, &out));
	EXPECT_NE(out.find("?? ()"), std::string::npos) << out;
	// As above, the stack variable is detached before the model is released.
	f->variables = nullptr;
	vexlund_deinit(&vx);
}

} // namespace
