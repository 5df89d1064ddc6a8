// The call-stack record: frames, platforms, JSON threads and the signature.

#include "callstack_fixture.h"

#include <string.h>

#include "base/cbuf.h"

using namespace rvl_test;

namespace {

// rvl_callstack_frame_create reduces its texts before storing them. Source and object lose
// everything up to the last slash or backslash, the function loses its parameter list and whatever
// follows, and the line passed as 42 is stored as 0. The state is kept. expected_signature writes
// zero for the line, so it agrees with the library only while lines are dropped here.
TEST(CallstackFrame, NamesAreReducedAndLinesDropped)
{
	rvl_callstack_frame_t *f =
	    rvl_callstack_frame_create("/usr/src/app/main.c",
	        "C:\\bin\\app.exe", "main(int, char**)", 42, 0, 1);
	ASSERT_NE(f, nullptr);
	EXPECT_STREQ(f->source, "main.c");
	EXPECT_STREQ(f->object, "app.exe");
	EXPECT_STREQ(f->function, "main");
	EXPECT_EQ(f->line, 0);
	EXPECT_EQ(f->state, 1);
	rvl_callstack_frame_destroy(f);

	// Paths: "a\b/c.c" gives "c.c" because either separator counts, while "dir/" stays whole, as
	// nothing follows its last slash. Names: "a(b)(c)" gives "a(b)", since only the last top-level
	// group goes, and "(anonymous)" is left alone, where a cut would leave no name at all.
	struct {
		const char *source, *function, *want_source, *want_function;
	} cases[] = {
	    {"dir/", "(anonymous)", "dir/", "(anonymous)"},
	    {"a\\b/c.c", "a(b)(c)", "c.c", "a(b)"},
	    {"", "plain", "", "plain"},
	    {"noslash.c", "f()", "noslash.c", "f"},
	    // The cut falls at the '(' opening the outermost parameter list,
	    // not inside a function-pointer parameter.
	    {"", "__cxxabiv1::__terminate(void (*)())", "",
	        "__cxxabiv1::__terminate"},
	    {"", "run(int (*)(char), void (*)(void (*)()))", "", "run"},
	    {"", "ns::S::operator()(int) const", "", "ns::S::operator()"},
	    {"", "(anonymous namespace)::f(int)", "",
	        "(anonymous namespace)::f"},
	    {"", "(anonymous namespace)::f", "", "(anonymous namespace)::f"},
	    {"", "main::{lambda()#1}::operator()() const", "",
	        "main::{lambda()#1}::operator()"},
	    {"", "ns::(anonymous namespace)::f", "",
	        "ns::(anonymous namespace)::f"},
	    {"", "ns::(anonymous namespace)::f(int) const", "",
	        "ns::(anonymous namespace)::f"},
	    // Cut short: the last '(' still cuts.
	    {"", "g(int, (char", "", "g(int, "},
	};
	for (const auto &c : cases) {
		// The object is null in this call and has to stay null. An empty source stays an empty
		// text and does not turn into null.
		f = rvl_callstack_frame_create(
		    c.source, nullptr, c.function, 0, 0, 0);
		ASSERT_NE(f, nullptr);
		EXPECT_STREQ(f->source, c.want_source) << c.source;
		EXPECT_STREQ(f->function, c.want_function) << c.function;
		EXPECT_EQ(f->object, nullptr);
		rvl_callstack_frame_destroy(f);
	}
}

// The lookup ignores case and compares the first word as a whole: "Windows 10" and "macOS 10.14"
// are found, but "win" is too short and "windowsxp" too long. A null text means Linux, whereas a
// text that names no known platform gives UNKNOWN.
TEST(CallstackPlatform, TextsFindTheirRows)
{
	struct {
		const char *text;
		rvl_callstack_platform_t want;
	} cases[] = {
	    {"Windows 10", RVL_CALLSTACK_PLATFORM_WINDOWS},
	    {"WINDOWS", RVL_CALLSTACK_PLATFORM_WINDOWS},
	    {"macOS", RVL_CALLSTACK_PLATFORM_MACOS},
	    {"macOS 10.14", RVL_CALLSTACK_PLATFORM_MACOS},
	    {"Linux", RVL_CALLSTACK_PLATFORM_LINUX},
	    {nullptr, RVL_CALLSTACK_PLATFORM_LINUX},
	    {"haiku", RVL_CALLSTACK_PLATFORM_UNKNOWN},
	    {"windowsxp", RVL_CALLSTACK_PLATFORM_UNKNOWN},
	    {"win", RVL_CALLSTACK_PLATFORM_UNKNOWN},
	    {"iOS", RVL_CALLSTACK_PLATFORM_IOS},
	    {"unknown", RVL_CALLSTACK_PLATFORM_UNKNOWN},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rvl_callstack_platform_find(c.text), c.want)
		    << (c.text ? c.text : "(none)");
	// The way back gives the lower-case name. A value outside the enumeration, such as 42, reads
	// as "unknown".
	EXPECT_STREQ(
	    rvl_callstack_platform_string(RVL_CALLSTACK_PLATFORM_MACOS),
	    "macos");
	EXPECT_STREQ(
	    rvl_callstack_platform_string((rvl_callstack_platform_t)42),
	    "unknown");
}

TEST(CallstackFrame, FramesAreSetInOrderOnly)
{
	// On an empty stack, index 3 is refused and index 0 accepted. The refused frame still belongs
	// to the caller, which is why the same pointer can be offered again. Once accepted it belongs
	// to the stack and gets no destroy call of its own.
	rvl_callstack_t *cs = make_stack({});
	rvl_callstack_frame_t *f =
	    rvl_callstack_frame_create(nullptr, "a", "f", 0, 0, 0);
	EXPECT_FALSE(rvl_callstack_set_frame(cs, f, 3)); // would leave a hole
	EXPECT_TRUE(rvl_callstack_set_frame(cs, f, 0));
	EXPECT_EQ(cs->input.length, 1u);
	rvl_callstack_destroy(cs);
}

// The examples: two named frames, the same with the first one faulting,
// frames without names (object fallback) and an empty stack.
TEST(CallstackSignature, ReportExamples)
{
	// The fingerprints are literals and not results of expected_signature, so a mistake shared by
	// the library and the fixture would still show. The first two cases render the same JSON but
	// differ in fingerprint, because the fault mark is part of the hashed state.
	struct {
		const char *stack;
		const char *fingerprint;
		const char *json;
	} cases[] = {
	    {R"([{"funcName":"crash","library":"app"},{"funcName":"main","library":"app"}])",
	        "5f148aeb83860e9b85f1ad1ac93ae03d366a5e2fa9b3073d5bbb884c977e65"
	        "36",
	        R"({"frame":["crash","main"]})"},
	    {R"([{"funcName":"crash","library":"app","faulted":true},{"funcName":"main","library":"app"}])",
	        "e53f5cdc44fa44434dc88ce07191a8bf49b9127711a1585fac16e3e9acf69f"
	        "1e",
	        R"({"frame":["crash","main"]})"},
	    {R"([{"address":"0x1234","library":"app"},{"address":"0x5678","library":"libc"}])",
	        "abeaec39bbf79301213d7ddd0c66563e1a8cfe4f0968622c0ac296fb597aec"
	        "3e",
	        R"({"frame":["app","libc"]})"},
	    {"[]",
	        "00000000000000000000000000000000000000000000000000000000000000"
	        "00",
	        R"({"frame":[]})"},
	};
	for (const auto &c : cases) {
		JsonDoc d(c.stack);
		rvl_callstack_t *cs = make_stack({});
		rvl_error_t e = {};
		ASSERT_TRUE(
		    rvl_callstack_set_from_json(cs, d.doc, nullptr, &e));
		EXPECT_EQ(evaluate(cs), c.json) << c.stack;
		EXPECT_EQ(signature(cs), c.fingerprint) << c.stack;
		// An empty stack is no error: the evaluation succeeds, and only the result tells the
		// all-zero signature from a real one.
		EXPECT_EQ(cs->result,
		    strcmp(c.stack, "[]") == 0 ? RVL_CALLSTACK_SIG_UNCERTAIN
		                               : RVL_CALLSTACK_SIG_VALID);
		// A second evaluation gives the same answer.
		EXPECT_EQ(evaluate(cs), c.json);
		// Evaluation has to start afresh. Frames or digest input left over from the first run
		// would change the hash.
		EXPECT_EQ(signature(cs), c.fingerprint);
		rvl_callstack_destroy(cs);
	}
}

TEST(CallstackJson, ReportFormAndItsErrors)
{
	// A report names its main thread, finds it by that key in "threads" and reads the thread's
	// "stack". Each refused report fails at a different point along that path or in "sourceCode".
	// The bare string at the end is taken for a stack itself, hence the stack message. In the
	// accepted case "s1" leads to "/src/f.c", which the frame stores as "f.c".
	struct {
		const char *doc;
		const char *error; // nullptr: accepted
		const char *json;
	} cases[] = {
	    {R"({"mainThread":"1","threads":{"1":{"stack":[{"funcName":"f","library":"a",
		    "sourceCode":"s1"},null,{"funcName":"g"}]}},
		    "sourceCode":{"s1":{"path":"/src/f.c"}}})",
	        nullptr, R"({"frame":["f"]})"},
	    {R"({"mainThread":"1"})", "invalid object format", nullptr},
	    {R"({"mainThread":{},"threads":{}})", "invalid object format",
	        nullptr},
	    {R"({"mainThread":"2","threads":{"1":{}}})",
	        "invalid threads format", nullptr},
	    {R"({"mainThread":"1","threads":{"1":{}}})",
	        "invalid thread format", nullptr},
	    {R"({"mainThread":"1","threads":{"1":{"stack":{}}}})",
	        "invalid stack format", nullptr},
	    {R"({"mainThread":"1","threads":{"1":{"stack":[]}},"sourceCode":[]})",
	        "invalid sourceCode format", nullptr},
	    {R"("text")", "invalid stack format", nullptr},
	};
	for (const auto &c : cases) {
		JsonDoc d(c.doc);
		rvl_callstack_t *cs = make_stack({});
		rvl_error_t e = {};
		bool ok = rvl_callstack_set_from_json(cs, d.doc, nullptr, &e);
		// Each refusal carries EINVAL along with its message. The stack stays with the caller
		// either way and is destroyed below.
		if (c.error != nullptr) {
			EXPECT_FALSE(ok) << c.doc;
			EXPECT_STREQ(rvl_error_message(&e), c.error) << c.doc;
			EXPECT_EQ(rvl_error_code(&e), EINVAL);
		} else {
			ASSERT_TRUE(ok) << rvl_error_message(&e);
			EXPECT_EQ(evaluate(cs), c.json);
			ASSERT_EQ(
			    cs->input.length, 1u); // the null ended the stack
			EXPECT_STREQ(cs->input.frames[0]->source, "f.c");
		}
		rvl_callstack_destroy(cs);
	}
}

// Line numbers never change a signature, in whatever form they come; a
// state string is read as a number.
TEST(CallstackJson, LinesNeverChangeTheSignature)
{
	// The last two stacks concern the state: "junk" reads as zero, and a state given as the JSON
	// number 4 does not reach the hash either. Only the string form counts, as the "0x10" case
	// below shows.
	const char *stacks[] = {
	    R"([{"funcName":"f","library":"a","line":12}])",
	    R"([{"funcName":"f","library":"a","line":"12"}])",
	    R"([{"funcName":"f","library":"a"}])",
	    R"([{"funcName":"f","library":"a","line":"x"}])",
	    R"([{"funcName":"f","library":"a","callstack_state":"junk"}])",
	    R"([{"funcName":"f","library":"a","callstack_state":4}])",
	};
	std::string first;
	for (const char *s : stacks) {
		JsonDoc d(s);
		rvl_callstack_t *cs = make_stack({});
		ASSERT_TRUE(
		    rvl_callstack_set_from_json(cs, d.doc, nullptr, nullptr));
		evaluate(cs);
		// The first stack supplies the reference that the other five are compared with.
		if (first.empty())
			first = signature(cs);
		EXPECT_EQ(signature(cs), first) << s;
		rvl_callstack_destroy(cs);
	}
	// The prefix makes the string hexadecimal, so the state is 16 and byte 8 of the frame's hashed
	// 16-byte block becomes 0x10.
	JsonDoc d(
	    R"([{"funcName":"f","library":"a","callstack_state":"0x10"}])");
	rvl_callstack_t *cs = make_stack({});
	ASSERT_TRUE(rvl_callstack_set_from_json(cs, d.doc, nullptr, nullptr));
	evaluate(cs);
	EXPECT_EQ(cs->input.frames[0]->state, 16);
	EXPECT_EQ(signature(cs), expected_signature({{"f", "a", nullptr, 16}}));
	rvl_callstack_destroy(cs);
}

TEST(CallstackJson, VerboseEscapedModulesAndFiles)
{
	// The outer frame repeats the object and source of the inner one with another frame between
	// them. This shows that the module and file lists drop any repeat, not just neighbouring ones.
	rvl_callstack_t *cs = make_stack({{"in\"ner", "a", "x.c"},
	    {"mid", "b", "y.c"}, {"out", "a", "x.c"}});
	EXPECT_EQ(evaluate(cs), R"({"frame":["in\"ner","mid","out"]})");
	EXPECT_STREQ(rvl_callstack_json(cs, RVL_CALLSTACK_R_MODULES, nullptr),
	    R"({"frame":["a","b"]})");
	EXPECT_STREQ(rvl_callstack_json(cs, RVL_CALLSTACK_R_FILES, nullptr),
	    R"({"frame":["x.c","y.c"]})");
	rvl_error_t e = {};
	// An unknown mode returns null and sets an error, even though the stack has been evaluated.
	EXPECT_EQ(
	    rvl_callstack_json(cs, (rvl_callstack_json_mode_t)7, &e), nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "unknown callstack mode");

	rvl_callstack_setopt(cs, RVL_CALLSTACK_OPT_VERBOSE, true);
	EXPECT_EQ(evaluate(cs),
	    R"([{"source":"x.c","object":"a","function":"in\"ner","line":0,"declaration":0,"state":0},)"
	    R"({"source":"y.c","object":"b","function":"mid","line":0,"declaration":0,"state":0},)"
	    R"({"source":"x.c","object":"a","function":"out","line":0,"declaration":0,"state":0}])");
	// Verbose goes off before escaping comes on, so the next text shows escaping alone. Escaping
	// works on the finished JSON: each quote and backslash gets a backslash, and in\"ner becomes
	// in\\\"ner, ready to sit inside another JSON string.
	rvl_callstack_setopt(cs, RVL_CALLSTACK_OPT_VERBOSE, false);
	rvl_callstack_setopt(cs, RVL_CALLSTACK_OPT_ESCAPED, true);
	EXPECT_EQ(
	    evaluate(cs), R"({\"frame\":[\"in\\\"ner\",\"mid\",\"out\"]})");
	// The options shape the text only. The hash covers the frames themselves, with the bare quote
	// in the name.
	EXPECT_EQ(signature(cs),
	    expected_signature({{"in\"ner", "a", "x.c"}, {"mid", "b", "y.c"},
	        {"out", "a", "x.c"}}));
	rvl_callstack_destroy(cs);
}

TEST(CallstackLog, DocumentHoldsEveryDecision)
{
	rvl_cbuf_t *log = rvl_cbuf_create(256);
	rvl_callstack_t *cs =
	    make_stack({{"crash", "app"}, {"0x10", "app"}, {"main", "app"}});
	// The stack is given the address of log, so the variable has to stay in place during the
	// evaluation, and the buffer is read through it afterwards.
	rvl_callstack_logbuf_set(cs, &log);
	evaluate(cs);
	size_t len;
	std::string doc(rvl_cbuf_memory(log, &len));
	doc.resize(len);
	JsonDoc parsed(doc.c_str());
	// json-c lends these two objects without a new reference. They live as long as parsed does and
	// must not be released here.
	json_object *entries, *callstack;
	ASSERT_TRUE(json_object_object_get_ex(parsed.doc, "entries", &entries))
	    << doc;
	ASSERT_TRUE(
	    json_object_object_get_ex(parsed.doc, "callstack", &callstack));
	EXPECT_STREQ(
	    json_object_to_json_string_ext(callstack, JSON_C_TO_STRING_PLAIN),
	    R"({"frame":["crash","main"]})");
	// Frame numbers are positions in the input array, with the innermost as 0. "0x10" at position
	// 1 is an address and counts as no name.
	EXPECT_NE(doc.find("[frame #1]: skip reason: frame has no name"),
	    std::string::npos)
	    << doc;
	EXPECT_NE(
	    doc.find("[frame #0] added; 0 rules matched"), std::string::npos)
	    << doc;
	// rfind with position 0 can match only at the start, which makes this a prefix test.
	EXPECT_EQ(
	    doc.rfind("{\"type\": \"callstack\", \"entries\": [\"", 0), 0u)
	    << doc;
	rvl_callstack_destroy(cs);
	rvl_cbuf_destroy(log);
}

} // namespace
