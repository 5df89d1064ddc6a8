// The report skimmer and the handler's view of a report, against the JSON
// library's tokener itself: a document is accepted exactly when the
// tokener makes an object of it, and the view holds what a tree of the whole
// report holds at the places the handler reads.

#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <json-c/json.h>

#include <random>
#include <string>
#include <vector>

#include "adapters/json/json_report.h"
#include "adapters/json/json_skim.h"
#include "json_view_oracle.h"

using namespace json_view_oracle;

namespace {

void
agree(json_tokener *tok, const std::string &doc)
{
	std::string why;
	EXPECT_TRUE(agrees(tok, doc, &why))
	    << why << " for "
	    << (doc.size() < 300 ? doc : doc.substr(0, 300) + "...");
}

// A value as a member the handler reads and as one it skips.
void
agree_as_member(json_tokener *tok, const std::string &value)
{
	agree(tok, R"({"uuid":"u","attributes":)" + value + "}");
	agree(tok, R"({"annotations":)" + value + R"(,"uuid":"u"})");
}

TEST(JsonView, AcceptsWhatTheTokenerAccepts)
{
	Tokener t;
	const char *values[] = {
	    // Literals, in any case, and their near misses.
	    "true",
	    "True",
	    "TRUE",
	    "fAlSe",
	    "nULL",
	    "NaN",
	    "nan",
	    "NAN",
	    "Infinity",
	    "iNFINITY",
	    "-Infinity",
	    "-infinity",
	    "-NaN",
	    "tru",
	    "truex",
	    "true1",
	    "n",
	    "nul",
	    "Infinit",
	    "-I",
	    "-Inf",
	    "nax",
	    // Numbers as the tokener reads them.
	    "0",
	    "-0",
	    "01",
	    "-01",
	    "+1",
	    "1.",
	    "-1.",
	    ".5",
	    "-.5",
	    "1e",
	    "1E",
	    "1e+",
	    "1e-",
	    "1.e",
	    "1.5e",
	    "-1e",
	    "1.e+",
	    "1.-e",
	    "1.-",
	    "-.",
	    "-.e",
	    "-e",
	    "-e5",
	    "1ee",
	    "1e5",
	    "1e05",
	    "1E+5",
	    "1e+-5",
	    "1.5.5",
	    "1.5e5e5",
	    "1e5.3",
	    "1.e5",
	    "-",
	    "1-2",
	    "-1-",
	    "1+",
	    "1e5+",
	    "1.+5",
	    "1.-5",
	    "1.5-5",
	    "0x10",
	    "1i",
	    "1I",
	    "1e400",
	    "1e-400",
	    "99999999999999999999",
	    "-99999999999999999999",
	    "18446744073709551615",
	    "-1.5e+05",
	    // Strings: either quote, escapes, bytes no JSON allows.
	    R"("a")",
	    "'a'",
	    R"('b"c')",
	    R"("b'c")",
	    R"("\"\\\/\b\f\n\r\t")",
	    R"("\x")",
	    R"("\'")",
	    R"('\'')",
	    R"('\"')",
	    R"("\u12")",
	    R"("\u123g")",
	    R"("\u00e9\uD83D\uDE00")",
	    R"("\ud800")",
	    R"("\ud800x")",
	    R"("\ud800\u0041")",
	    R"("\ud800\x")",
	    R"("\ud800\uzzzz")",
	    R"("\u0000")",
	    "\"tab\there\"",
	    "\"new\nline\"",
	    "\"\x01\x7f\"",
	    "\"\xff\xfe invalid\"",
	    "\"\xc3\"",
	    // Containers: trailing commas, empty, misplaced separators.
	    "[]",
	    "[ ]",
	    "[1,]",
	    "[1 ,]",
	    "[1, ]",
	    "[,]",
	    "[,1]",
	    "[1,,2]",
	    "[true false]",
	    "{}",
	    "{ }",
	    R"({"b":1,})",
	    R"({"b":1 ,})",
	    "{,}",
	    R"({"b":1,,"c":2})",
	    "{'b':1}",
	    "{b:1}",
	    R"({"b" 1})",
	    R"({"b":1 "c":2})",
	    R"({"":1})",
	    R"({"b":1,"b":2})",
	    // Comments and white space the tokener knows, and bytes it does not.
	    "/**/1",
	    "1/**/",
	    "/*x*/[1/*y*/,2]",
	    "1//c\n",
	    "/***/1",
	    "/****/1",
	    "/*/1",
	    "/x1",
	    "#1",
	    "1\v",
	    "\v1",
	    "1\f",
	    "[1\v]",
	    " \t\r\n1",
	};
	for (const char *v : values)
		agree_as_member(t.tok, v);
	agree_as_member(t.tok, std::string("\"a\0b\"", 5));

	// Around the report itself.
	const char *documents[] = {"", "{", "}", "[1,2]", "1", "null", "\"s\"",
	    "/* c */{}", "// c\n{}", "{}//x", "{}/*", "{} trailing", "{}}",
	    "{\"a\":1}garbage", " {}", "\v{}", "#{}", "{/*c*/}", "{\"a\":1/*}",
	    "{\"a\":1//c", "{}/*x*/", "{}/x", "{}/", "{}//x", "{}//x\ny",
	    "{}/**/x", "{}/*x*/ /x", "{} x /*", "{}/***/", "{}/****/"};
	for (const char *d : documents)
		agree(t.tok, d);
	// A NUL ends the tokener's input: refused inside, ignored after.
	agree(t.tok, std::string("{\"a\":1}\0", 8));
	agree(t.tok, std::string("{\"a\":1\0}", 8));
	agree(t.tok, std::string("\0{}", 3));
	agree(t.tok, std::string("{\"a\":/*\0*/1}", 12));
	agree(t.tok, std::string("{\"a\":1//\0\n}", 11));
	agree(t.tok, std::string("{}/*\0*/", 7));
	agree(t.tok, std::string("{}//\0", 5));
	agree(t.tok, std::string("{}/*x*\0", 7));
	agree(t.tok, std::string("{} \0/*", 5));
	// A NUL inside an unfinished report after an inner value ended: the
	// tokener hands back that inner value as if it were the whole; the
	// report is truncated, and refused.
	agree(t.tok, std::string("{\"a\":{\"b\":1}//\0\n}", 17));
	agree(t.tok, std::string("{\"a\":{\"b\":1}/*\0*/}", 18));
	Tokener direct;
	json_object *inner = json_tokener_parse_ex(
	    direct.tok, "{\"a\":{\"b\":1}//\0\n}", 17);
	EXPECT_STREQ(text(inner).c_str(), "{\"b\":1}");
	json_object_put(inner);
	json_span stack;
	EXPECT_EQ(json_report_view("{\"a\":{\"b\":1}//\0\n}", 17, &stack),
	    nullptr);
}

TEST(JsonView, NestingStopsWhereTheTokenersDoes)
{
	Tokener t;
	for (int depth = json_skim_max_level - 3;
	     depth <= json_skim_max_level + 1; depth++) {
		SCOPED_TRACE(depth);
		std::string arrays = std::string((size_t)depth, '[') +
		    std::string((size_t)depth, ']');
		agree_as_member(t.tok, arrays);
		std::string objects;
		for (int i = 0; i < depth; i++)
			objects += "{\"k\":";
		objects += "1" + std::string((size_t)depth, '}');
		agree_as_member(t.tok, objects);
		// Deep inside a thread the handler skips.
		agree(t.tok,
		    R"({"mainThread":"1","threads":{"1":{"stack":[]},"2":)" +
		        arrays + "}}");
	}
}

// Where a member sits, how often it appears and how its key is written do
// not change what the handler reads.
TEST(JsonView, ReadsWhatAFullTreeHolds)
{
	Tokener t;
	const std::string stack = R"([{"funcName":"f","line":1}])";
	const std::string cases[] = {
	    // Main thread before and after the threads, by name or number.
	    R"({"mainThread":"1","threads":{"0":{"stack":[]},"1":{"stack":)" +
	        stack + "}}}",
	    R"({"threads":{"1":{"name":"x","stack":)" + stack +
	        R"(,"fault":true}},"mainThread":1})",
	    R"({"mainThread":1.0,"threads":{"1.0":{"stack":[1]},"1":{"stack":[2]}}})",
	    R"({"mainThread":true,"threads":{"true":{"stack":[1]}}})",
	    R"({"mainThread":{"a":1},"threads":{"{\"a\":1}":{"stack":[1]}}})",
	    R"({"mainThread":null,"threads":{"null":{"stack":[1]}}})",
	    // Duplicates: the last one counts, wherever it is.
	    R"({"mainThread":"1","threads":{"1":{"stack":[1]},"1":{"stack":[2]}}})",
	    R"({"mainThread":"1","threads":{"1":{"stack":[1],"stack":[2]}}})",
	    R"({"mainThread":"1","threads":{"1":{"stack":[1]}},"threads":{"2":{}}})",
	    R"({"mainThread":"1","threads":[],"threads":{"1":{"stack":[3]}}})",
	    R"({"mainThread":"1","threads":{"1":{"stack":[3]}},"threads":7})",
	    R"({"uuid":"a","uuid":"b","mainThread":"2","mainThread":"1","threads":{"1":{"stack":[4]}}})",
	    // Keys written with escapes, and keys cut at a NUL as C strings.
	    R"({"\u0075uid":"x","mainThread":"\u0031","threads":{"\u0031":{"st\u0061ck":[5]}}})",
	    R"({"uuid\u0000tail":"x","mainThread":"1\u0000z","threads":{"1":{"stack":[6]}}})",
	    R"({'mainThread':'1','threads':{'1':{'stack':[7]}}})",
	    // Main thread absent, not an object, without a stack.
	    R"({"mainThread":"2","threads":{"1":{"stack":[]}}})",
	    R"({"mainThread":"1","threads":{"1":[]}})",
	    R"({"mainThread":"1","threads":{"1":{}}})",
	    R"({"mainThread":"1","threads":"none"})",
	    R"({"mainThread":"1"})",
	    // Values ended by a comment, white space or the object's end.
	    R"({"timestamp":1/*c*/,"mainThread":2//c
	        ,"threads":{"2":{"stack":[1]/*c*/}}})",
	    R"({"timestamp":-Infinity,"lang":nan,"langVersion":1e,"classifiers":['a',"b",],"attributes":{"n":-5,"s":"\"q\""},"sourceCode":{"0":{"path":"/a"}},"symbolication":"proguard","mainThread":"1","threads":{"1":{"stack":)" +
	        stack + "}}}",
	    R"({"timestamp" : 17 , "mainThread" : "1" , "threads" : { "1" : { "stack" : [ ] } } })",
	};
	for (const std::string &c : cases)
		agree(t.tok, c);
}

// Every cut and every single-byte change of a few reports, against the
// tokener: a fixed seed, so that a failure repeats.
TEST(JsonView, MutatedReportsAgreeWithTheTokener)
{
	Tokener t;
	const std::string seeds[] = {
	    R"({"uuid":"123e4567-e89b-12d3-a456-426614174000","timestamp":1700000000,"lang":"c","langVersion":"1","mainThread":"1","threads":{"0":{"stack":[{"funcName":"x","line":"3"}]},"1":{"stack":[{"funcName":"crash","library":"app","line":12,"column":-1.5e3},{"address":"0x1"}]}},"classifiers":["a","b"],"attributes":{"n":5,"s":"t\u00e9\n"},"annotations":{"log":"l"}})",
	    "/*c*/{'mainThread':1,//"
	    "c\n\"threads\":{\"1\":{\"stack\":[true,false,null,NaN,-Infinity,"
	    "01,1.,1e,],},},}",
	};
	const char alphabet[] = "{}[],:\"'\\/*-+.eE0123456789tfnNIu \n\t\v\xff";
	std::mt19937 rng(45);
	for (const std::string &seed : seeds) {
		agree(t.tok, seed);
		for (size_t cut = 0; cut < seed.size(); cut++)
			agree(t.tok, seed.substr(0, cut));
		for (int round = 0; round < 400; round++) {
			std::string doc = seed;
			size_t at = rng() % doc.size();
			switch (rng() % 3) {
			case 0:
				doc[at] =
				    alphabet[rng() % (sizeof alphabet - 1)];
				break;
			case 1:
				doc.erase(at, 1);
				break;
			default:
				doc.insert(at, 1,
				    alphabet[rng() % (sizeof alphabet - 1)]);
				break;
			}
			agree(t.tok, doc);
			if (testing::Test::HasFailure())
				return;
		}
	}
}

// Keys compare as the tokener stores them: every escape resolved, surrogate
// pairs joined, halves of pairs and what follows them as the tokener makes
// them, cut at the first NUL.
TEST(JsonView, KeysDecodeAsTheTokenerDecodesThem)
{
	Tokener t;
	const char *pieces[] = {"a", "\\u0041", "\\u00e9", "\\u20AC", "\\ud83d",
	    "\\uDE00", "\\udbff", "\\udfff", "\\uffff", "\\u0000", "\\u007f",
	    "\\u0080", "\\u07ff", "\\u0800", "\\n", "\\\"", "\\\\", "\\/",
	    "\\b", "\\f", "\\r", "\\t", "\xc3\xa9", "\xff", "'"};
	std::mt19937 rng(45);
	for (int round = 0; round < 3000; round++) {
		std::string key = "\"";
		for (unsigned n = rng() % 6 + 1; n > 0; n--)
			key += pieces[rng() % (sizeof pieces / sizeof *pieces)];
		key += "\"";
		json_skim_tokener_reset(t.tok);
		json_object *s =
		    json_tokener_parse_ex(t.tok, key.data(), (int)key.size());
		ASSERT_NE(s, nullptr) << key;
		std::string decoded;
		json_skim_key({key.data(), key.data() + key.size()}, &decoded);
		EXPECT_EQ(decoded, std::string(json_object_get_string(s)))
		    << key;
		json_object_put(s);
		if (testing::Test::HasFailure())
			return;
	}
}

// The handler reads the main thread's frames from the report's bytes; the
// tree reader gives the frames and the fingerprint it gave before. Each
// report also holds what the frames must agree on: the expected first
// frame, as the tree reads it.
TEST(JsonView, StackFramesGiveTheTreesFramesAndFingerprint)
{
	Tokener t;
	const std::string head = R"~({"uuid":"u","mainThread":"1",)~";
	const std::string many = [] {
		std::string s;
		for (int i = 0; i < 300; i++)
			s += std::string(i > 0 ? "," : "") +
			    R"~({"funcName":"f)~" + std::to_string(i % 17) +
			    R"~((int)","library":"/lib/l.so","line":")~" +
			    std::to_string(i) + R"~("})~";
		return s;
	}();
	struct {
		const char *what;
		std::string doc;
		const char *first; // the first frame's line, as the tree reads it
	} cases[] = {
	    {"one frame", head + R"~("threads":{"1":{"stack":[{"funcName":"main"}]}}})~",
	        "main|(none)|(none)|0\n"},
	    {"several threads, the main one second",
	        head + R"~("threads":{"0":{"stack":[{"funcName":"idle"}]},)~" +
	            R"~("1":{"name":"m","stack":[{"funcName":"a::b(int)",)~" +
	            R"~("library":"/usr/lib/libx.so","faulted":true},)~" +
	            R"~({"address":"0x1234","library":"C:\\w\\y.dll"}]}}})~",
	        "a::b|libx.so|(none)|1\n"},
	    {"unicode escapes and raw UTF-8",
	        head + R"~("threads":{"1":{"stack":[{"funcName":"\u00e9t\u00E9\ud83d\ude00",)~" +
	            "\"library\":\"caf\xc3\xa9.so\"},{\"funcName\":\"x\\u0000y\"}]}}}",
	        "\xc3\xa9t\xc3\xa9\xf0\x9f\x98\x80|caf\xc3\xa9.so|(none)|0\n"},
	    {"state and line as strings, booleans as texts",
	        head + R"~("threads":{"1":{"stack":[{"funcName":true,)~" +
	            R"~("callstack_state":"0x10","line":"12","faulted":"true"},)~" +
	            R"~({"funcName":false,"callstack_state":"zz","line":7}]}}})~",
	        "true|(none)|(none)|16\n"},
	    {"wrong types fall back or are dropped",
	        head + R"~("threads":{"1":{"stack":[{"funcName":1,"address":"0xa",)~" +
	            R"~("library":{"x":1},"faulted":1},{"funcName":null},5,"s",[1]]}}})~",
	        "0xa|(none)|(none)|0\n"},
	    {"duplicate members keep the last",
	        head + R"~("threads":{"1":{"stack":[{"funcName":"a","funcName":"b",)~" +
	            R"~("faulted":true,"faulted":false,"library":"x","library":null}]}}})~",
	        "b|(none)|(none)|0\n"},
	    {"sources through the report's table",
	        head + R"~("sourceCode":{"7":{"path":"/src/a/b.cc"},"8":{"path":1},)~" +
	            R"~("9":"x"},"threads":{"1":{"stack":[{"funcName":"f","sourceCode":"7"},)~" +
	            R"~({"funcName":"g","sourceCode":"8"},{"funcName":"h","sourceCode":"9"},)~" +
	            R"~({"funcName":"i","sourceCode":"6"},{"funcName":"j","sourceCode":7}]}}})~",
	        "f|(none)|b.cc|0\n"},
	    {"sources of another type refuse",
	        head + R"~("sourceCode":[1],"threads":{"1":{"stack":[{"funcName":"f"}]}}})~",
	        nullptr},
	    {"a null element ends the frames",
	        head + R"~("threads":{"1":{"stack":[{"funcName":"f"},nULL,{"funcName":"g"}]}}})~",
	        "f|(none)|(none)|0\n"},
	    {"NaN is an element, not an end",
	        head + R"~("threads":{"1":{"stack":[NaN,{"funcName":"g"}]}}})~",
	        "(none)|(none)|(none)|0\n"},
	    {"an empty stack", head + R"~("threads":{"1":{"stack":[]}}})~", ""},
	    {"lenient forms: comments, single quotes, trailing commas",
	        head + "\"threads\":{\"1\":{\"stack\":[ /* c */ {'funcName':'q\\'',"
	               "// line\n\"library\":'l',}, ]}}}",
	        nullptr},
	    {"lenient forms that parse",
	        head + "\"threads\":{\"1\":{\"stack\":[ /* c */ {'funcName':'q\"',"
	               "// line\n\"library\":'l',}, ]}}}",
	        "q\"|l|(none)|0\n"},
	    {"escaped member names read as the tokener reads them",
	        head + R"~("threads":{"1":{"stack":[{"funcName":"a","func\u004eame":"b",)~" +
	            R"~("\u006cibrary":"/x/e.so","faulted\u0000zz":true,"line\/":"no",)~" +
	            R"~("sourceCode":1},{'func\u004eame':'c',"funcName ":"d"}]}}})~",
	        "b|e.so|(none)|1\n"},
	    {"the main thread's last stack",
	        head + R"~("threads":{"1":{"stack":[{"funcName":"a"}],"x":{"stack":[]},)~" +
	            R"~("stack":[{"funcName":"b"}]},"2":{"stack":[{"funcName":"o"}]}}})~",
	        "b|(none)|(none)|0\n"},
	    {"the last of two main threads, its stack named with an escape",
	        head + R"~("threads":{"1":{"stack":[{"funcName":"a"}]},)~" +
	            R"~("\u0031":{"st\u0061ck":[{"funcName":"c"}]}}})~",
	        "c|(none)|(none)|0\n"},
	    {"nested values inside frames are skipped",
	        head + R"~("threads":{"1":{"stack":[{"x":{"funcName":"no"},)~" +
	            R"~("y":[{"funcName":"no"}],"funcName":"yes"}]}}})~",
	        "yes|(none)|(none)|0\n"},
	    {"many frames", head + R"~("threads":{"1":{"stack":[)~" + many + "]}}}",
	        "f0|l.so|(none)|0\n"},
	    {"a huge name", head + R"~("threads":{"1":{"stack":[{"funcName":")~" +
	            std::string(300000, 'z') + R"~("},{"funcName":"g"}]}}})~",
	        "zzz"},
	    {"nesting inside a frame up to the limit",
	        head + R"~("threads":{"1":{"stack":[{"funcName":"f","x":)~" +
	            std::string(json_skim_max_level - 5, '[') +
	            std::string(json_skim_max_level - 5, ']') + "}]}}}",
	        "f|(none)|(none)|0\n"},
	    {"nesting inside a frame past the limit",
	        head + R"~("threads":{"1":{"stack":[{"funcName":"f","x":)~" +
	            std::string(json_skim_max_level - 4, '[') +
	            std::string(json_skim_max_level - 4, ']') + "}]}}}",
	        nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		agree(t.tok, c.doc);
		json_object *full = full_tree(t.tok, c.doc);
		if (c.first == nullptr && full == nullptr)
			continue; // refused by the tokener, and by the view
		ASSERT_NE(full, nullptr) << c.doc;
		std::string frames = tree_frames(full);
		json_object_put(full);
		if (c.first == nullptr) {
			EXPECT_EQ(frames.rfind("refused: ", 0), 0u) << frames;
			continue;
		}
		EXPECT_EQ(frames.substr(0, strlen(c.first)), c.first);
		EXPECT_NE(frames.find("fingerprint "), std::string::npos)
		    << frames;
	}
}

} // namespace

// The bounds checked before a report is stored: one JSON value and white
// space, at most so many bytes, at most so many frames in any thread's
// "stack" (and only there).
TEST(JsonReportCheck, OneValueWithinItsBounds)
{
	auto stack_of = [](size_t frames) {
		std::string s = "[";
		for (size_t i = 0; i < frames; i++)
			s += i > 0 ? ",{}" : "{}";
		return s + "]";
	};
	const std::string full = stack_of(json_report_max_frames);
	const std::string over = stack_of(json_report_max_frames + 1);
	struct row {
		const char *what;
		std::string doc;
		const char *refusal; // none: accepted
		int code;
	} rows[] = {
	    {"an object", "{}", nullptr, 0},
	    {"white space around it", " \t{}\r\n \n", nullptr, 0},
	    {"a byte after it", "{} x",
	        "malformed json object: more than one JSON value (byte 3 "
	        "follows the report)",
	        EINVAL},
	    {"a second object", "{}{}", "more than one JSON value (byte 2",
	        EINVAL},
	    {"a comment after it", "{}//c\n", "more than one JSON value",
	        EINVAL},
	    {"a NUL after it", std::string("{}\0", 3),
	        "more than one JSON value", EINVAL},
	    {"no object", "[]", "malformed json object", EINVAL},
	    {"cut off", "{\"a\":", "malformed json object", EINVAL},
	    {"a full stack on another thread",
	        "{\"mainThread\":\"1\",\"threads\":{\"1\":{\"stack\":[]},"
	        "\"2\":{\"stack\":" +
	            full + "}}}",
	        nullptr, 0},
	    {"one frame too many on another thread",
	        "{\"mainThread\":\"1\",\"threads\":{\"1\":{\"stack\":[]},"
	        "\"2\":{\"stack\":" +
	            over + "}}}",
	        "too many frames: a thread's stack holds at most 65536",
	        EMSGSIZE},
	    {"a long array that is no thread's stack",
	        "{\"attributes\":{\"stack\":" + over + "},\"stack\":" + over +
	            "}",
	        nullptr, 0},
	};
	for (const row &r : rows) {
		rvl_error_t e = {};
		bool ok = json_report_check(r.doc.data(), r.doc.size(), &e);
		EXPECT_EQ(ok, r.refusal == nullptr) << r.what;
		if (r.refusal == nullptr)
			continue;
		EXPECT_NE(std::string(rvl_error_message(&e)).find(r.refusal),
		    std::string::npos)
		    << r.what << ": " << rvl_error_message(&e);
		EXPECT_EQ(rvl_error_code(&e), r.code) << r.what;
	}
	// Past the byte bound nothing is read.
	rvl_error_t e = {};
	EXPECT_FALSE(json_report_check(nullptr, json_report_max_bytes + 1, &e));
	EXPECT_EQ(rvl_error_code(&e), EMSGSIZE);
	EXPECT_STREQ(rvl_error_message(&e),
	    "report too large: a JSON report is at most 16777216 bytes, this "
	    "one has 16777217");
}

