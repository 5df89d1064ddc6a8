// The server's JSON reader reads what the JSON library's tokener reads,
// byte for byte: hand-picked corners of the language, then documents made
// and mangled at random (fixed seed), each read whole and (corners at every
// byte, half of the others at one) cut short, as it stands and told the
// text ends there.

#include <gtest/gtest.h>

#include <json-c/json.h>

#include <random>
#include <string>
#include <vector>

#include "base/json_access.h"
#include "base/json_reader.h"
#include "json_reader_oracle.h"

using json_reader_oracle::agrees;

namespace {

std::string
nested(const char *open, const char *close, int n, const char *inner)
{
	std::string s;
	for (int i = 0; i < n; i++)
		s += open;
	s += inner;
	for (int i = 0; i < n; i++)
		s += close;
	return s;
}

const std::vector<std::string> &
corners()
{
	static const std::vector<std::string> cases = [] {
		std::vector<std::string> c = {
		    // plain documents and white space
		    "", " ", "\t\r\n", "{}", "[]", " { } ", "{\"a\":1}",
		    "[1,2,3]", "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}",
		    // commas after the last member or element, and missing
		    "[1,]", "{\"a\":1,}", "[,]", "[1,,2]", "{,}", "[1 2]",
		    "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{a:1}", "{1:2}",
		    // comments anywhere white space goes, and cut short
		    "/* c */ 1", "1 /* c */", "1 // c", "[1 /*x*/, 2]",
		    "{/**/\"a\"/**/:/**/1/**/}", "/", "/x", "/* open",
		    "// open", "[1 // c\n]", "/***/1", "/* * / */2", "[1/]",
		    "1/", "[1/*", "{\"a\":1//\n}", "x/*", "/*/ 1",
		    // texts: quotes, escapes, control bytes, NUL, bad UTF-8
		    "\"abc\"", "'abc'", "'a\"b'", "\"a'b\"", "\"open",
		    "\"\\n\\t\\r\\b\\f\\/\\\\\\\"\"", "\"\\x\"", "\"\\'\"",
		    "\"\\u0041\"", "\"\\u00e9\\u20AC\"", "\"\\uD83D\\uDE00\"",
		    "\"\\uD83D\"", "\"\\uD83Dx\"", "\"\\uD83D\\n\"",
		    "\"\\uDE00\"", "\"\\uD83D\\uD83D\\uDE00\"",
		    "\"\\uD83D\\u0041\"", "\"\\u12\"", "\"\\u12G4\"",
		    "\"\\u0000a\"", "\"\\uffff\"", "\"\\u0800\\u07ff\\u0080\"",
		    "\"\\uDBFF\\uDFFF\"", "\"\\uD83D\\", "\"\\uD83D\\u",
		    // pairs whose code point's low 16 bits are a surrogate's
		    "\"\\uD837\\uDE00\"", "\"\\uD836\\uDE00\\uDC00\"",
		    "\"\\uD836\\uDE00x\"", "{\"\\uD836\\uDC00\":1}",
		    std::string("\"a\0b\"", 5), std::string("\0", 1),
		    std::string("[1,\0]", 5), std::string("{\"a\":1}\0x", 9),
		    std::string("\"a\nb\tc\x01\x1f\"", 10),
		    "\"\xff\xfe\xc3\"", "\"\xc3\xa9\"", "{\"\xff\":1}",
		    // keys: escapes, NUL (a key ends at it), duplicates
		    "{\"a\\u0000b\":1}", "{\"\\u00e9\":1}", "{'k':'v'}",
		    "{\"a\":1,\"a\":2}", "{\"a\":{\"x\":1},\"a\":[2]}",
		    "{\"\":0}", "{\"a\\nb\":1}", "{\"\\uD83D\":1}",
		    std::string("{\"a\0b\":1,\"a\":2}", 15),
		    // literals in any case, and their neighbours
		    "true", "TRUE", "tRuE", "false", "FaLsE", "null", "NULL",
		    "nUlL", "tru", "nul", "fals", "truex", "nullx", "trux",
		    "nulx", "t", "n", "f", "[true]", "[truex]", "[nul]",
		    "true false", "nan", "NaN", "NAN", "[NaN]", "Nax",
		    "Infinity", "infinity", "INFINITY", "-Infinity",
		    "-infinity", "[-Infinity]", "Infinit", "Infinityx",
		    "Infinix", "-I", "-Inf", "[Infinity]", "{\"a\":-Infinity}",
		    "nN", "nulL", "NaNx", "NaN1", "naN", "[nAn,NUll]",
		    // numbers: types, saturation, doubles kept as written
		    "0", "-0", "1", "-1", "007", "-007", "1.5", "-1.5",
		    "1e5", "1E5", "1e+5", "1e-5", "1.5e3", ".5", "-.5",
		    "1.", "-", "--1", "1-", "1e", "1e+", "1e-", "1.e",
		    "1.5.5", "1e5e5", "1e5.5", "+1", "0x10", "1.0", "1.50",
		    "9223372036854775807", "9223372036854775808",
		    "18446744073709551615", "18446744073709551616",
		    "99999999999999999999999", "-9223372036854775808",
		    "-9223372036854775809", "-99999999999999999999999",
		    "1e400", "-1e400", "1e-400", "123456789012345678901.5",
		    "[1,-2,3.25,4e2,-0.0]", "[1x]", "[1 x]", "[1]x",
		    "[1I]", "[1i]", "[-]", "[-x]", "[1/]", "[1/**/]",
		    "{\"a\":1x}", "{\"a\":1e}", "{\"a\":1e+}", "[1.5e-]",
		    "1 2", "1,", "1]", "12abc", "1.5x", "-Infinityx",
		    // what follows a document
		    "{} {}", "{}x", "[] ]", "{}\n\n", "\"a\"\"b\"", "1 /",
		    "{}/", "{}//", "{}/*", "{} /* */ x",
		    // a comment ended by a NUL after a value in a container
		    std::string("[1 /*\0]", 7),
		    std::string("{\"a\":[2]//\0}", 12),
		    std::string("[null/*\0", 8), std::string("[1 /\0", 5),
		    // refusals of each kind
		    "]", "}", ":", ",", "x", "{\"a\"", "{\"a\":", "{\"a\":}",
		    "[", "{", "{\"a\":1", "[1", "@", "{'a':1,'b'}",
		};
		for (int depth : {30, 31, 32, 33, 40}) {
			c.push_back(nested("[", "]", depth, "1"));
			c.push_back(nested("{\"k\":", "}", depth, "1"));
			c.push_back(nested("[", "]", depth, ""));
			c.push_back(nested("[{\"k\":", "}]", depth / 2, "[]"));
		}
		return c;
	}();
	return cases;
}

TEST(JsonReader, CornersReadAsTheTokenerReadsThem)
{
	for (const std::string &doc : corners()) {
		for (size_t cut = 0; cut <= doc.size(); cut++) {
			std::string why;
			EXPECT_TRUE(agrees(doc.substr(0, cut), &why))
			    << "[" << doc << "] cut at " << cut << ": " << why;
		}
	}
}

// Pieces of the language and near misses, joined at random.
const char *const pieces[] = {"{", "}", "[", "]", ",", ":", " ", "\n",
    "\t", "\"", "'", "\\", "/", "*", "//", "/*", "*/", "\"k\"", "'k'",
    "\"a b\"", "\"\\u00e9\"", "\"\\uD83D\\uDE00\"", "\\uD83D", "\\uDE00",
    "\\u", "\\n", "\\\"", "0", "1", "7", "12", "-", "+", ".", "e", "E",
    "1.5", "-3", "1e9", "1e-9", "9223372036854775808",
    "18446744073709551616", "true", "TRUE", "false", "null", "NULL", "nul",
    "tr", "NaN", "nan", "Infinity", "-Infinity", "inf", "I", "n", "x",
    "\xc3\xa9", "\xff", "\x01", std::string("\0", 1).c_str()};

std::string
piece(std::mt19937 &rng)
{
	size_t i = rng() % (sizeof pieces / sizeof *pieces);
	// The NUL piece is the last: its text is a single NUL.
	if (i == sizeof pieces / sizeof *pieces - 1)
		return std::string(1, '\0');
	return pieces[i];
}

// A document of the language (most of the time), of up to `depth` levels.
void
value(std::mt19937 &rng, int depth, std::string *out)
{
	static const char *const scalars[] = {"0", "-1", "42", "3.25",
	    "-0.5e3", "1E+2", "9223372036854775807", "18446744073709551615",
	    "99999999999999999999", "1e999", "true", "False", "NULL", "NaN",
	    "-Infinity", "\"\"", "\"text\"", "'single'", "\"\\u00e9\\n\"",
	    "\"\\uD83D\\uDE00\"", "\"\\uDE00\"", "\"\\u0000\""};
	unsigned r = rng() % 10;
	if (depth <= 0 || r < 5) {
		*out += scalars[rng() % (sizeof scalars / sizeof *scalars)];
		return;
	}
	bool object = r < 8;
	*out += object ? "{" : "[";
	unsigned n = rng() % 5;
	for (unsigned i = 0; i < n; i++) {
		if (i > 0)
			*out += rng() % 8 == 0 ? " , " : ",";
		if (rng() % 12 == 0)
			*out += "/*c*/";
		if (object) {
			static const char *const keys[] = {"\"a\"", "\"b\"",
			    "'c'", "\"\\u0041\"", "\"\"", "\"a\\u0000z\""};
			*out += keys[rng() % (sizeof keys / sizeof *keys)];
			*out += rng() % 6 == 0 ? " : " : ":";
		}
		value(rng, depth - 1, out);
	}
	if (n > 0 && rng() % 10 == 0)
		*out += ",";
	*out += object ? "}" : "]";
}

TEST(JsonReader, RandomAndMangledDocumentsReadAsTheTokenerReadsThem)
{
	std::mt19937 rng(20261218);
	long checked = 0;
	for (int round = 0; round < 300000; round++) {
		std::string doc;
		switch (round % 3) {
		case 0: // pieces joined at random
			for (unsigned n = rng() % 12 + 1; n > 0; n--)
				doc += piece(rng);
			break;
		case 1: // a document
			value(rng, 6, &doc);
			break;
		default: { // a document mangled
			value(rng, 6, &doc);
			for (unsigned n = rng() % 3 + 1; n > 0 && !doc.empty();
			     n--) {
				size_t at = rng() % doc.size();
				switch (rng() % 3) {
				case 0:
					doc.erase(at, 1);
					break;
				case 1:
					doc.insert(at, piece(rng));
					break;
				default:
					doc[at] = piece(rng)[0];
					break;
				}
			}
		}
		}
		if (round % 5 == 0)
			doc = nested("[", "]", (int)(rng() % 36), doc.c_str());
		std::string why;
		ASSERT_TRUE(agrees(doc, &why)) << "[" << doc << "]: " << why;
		size_t cut = doc.empty() ? 0 : rng() % (doc.size() + 1);
		if (round % 2 == 0)
			ASSERT_TRUE(agrees(doc.substr(0, cut), &why))
			    << "[" << doc << "] cut at " << cut << ": " << why;
		checked++;
	}
	EXPECT_EQ(checked, 300000);
}

// The whole-text readers built on it keep the texts callers and documents
// pin: the tokener's reason at a line and column, the end of the data,
// text after the document; a number or bare literal ends with the text.
TEST(JsonReader, WholeTextReadersKeepTheirAnswers)
{
	struct {
		const char *text;
		const char *why; // NULL: a document
	} rows[] = {
	    {"{\"a\":1}", nullptr},
	    {" [1,2,] ", nullptr},
	    {"{\n\"a\": 1,\n\"b\": x}", "line 3, column 6: unexpected character"},
	    {"{\"a\":", "line 1, column 6: unexpected end of data"},
	    {"nulx", "line 1, column 4: null expected"},
	    {"{} x", "line 1, column 4: text after the end of the document"},
	    {"[1 2]", "line 1, column 4: array value separator ',' expected"},
	};
	for (const auto &row : rows) {
		char why[128] = "";
		bool no_memory = true;
		json_object *doc = rvl_json_parse_len_why(row.text,
		    strlen(row.text), why, sizeof why, &no_memory);
		EXPECT_FALSE(no_memory) << row.text;
		if (row.why == nullptr)
			EXPECT_NE(doc, nullptr) << row.text << ": " << why;
		else
			EXPECT_STREQ(why, row.why) << row.text;
		json_object_put(doc);
	}
	for (const char *text : {"42", "-1.5e3", "true", "NaN", "-Infinity"}) {
		bool no_memory = true;
		size_t end = 0;
		json_object *doc = rvl_json_parse_text(
		    text, strlen(text), &no_memory, &end);
		EXPECT_NE(doc, nullptr) << text;
		EXPECT_FALSE(no_memory);
		EXPECT_EQ(end, strlen(text));
		json_object_put(doc);
	}
	bool no_memory = true;
	EXPECT_EQ(rvl_json_parse_text("null", 4, &no_memory), nullptr);
	EXPECT_FALSE(no_memory);
}

// A text that ends (at its end, or at a NUL) inside a comment while a list
// or an object is open is no document: the reader refuses it for want of
// the rest, where the JSON library's tokener gives the value read last, a
// document the text does not hold. After the document such a comment ends
// the text.
TEST(JsonReader, ACommentTheTextEndsInLeavesItsContainerOpen)
{
	struct {
		std::string text;
		const char *why; // of rvl_json_parse_len_why; NULL: a document
	} rows[] = {
	    {"[1, 2 /* open", "line 1, column 14: unexpected end of data"},
	    {"{\"a\": [2] // open",
	        "line 1, column 18: unexpected end of data"},
	    {"[[3] /*", "line 1, column 8: unexpected end of data"},
	    {std::string("[1 /*\0 */]", 10),
	        "line 1, column 7: unexpected end of data"},
	    {"[1, 2] /* open", nullptr},
	    {"{\"a\": 1} // open", nullptr},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.text);
		bool no_memory = true;
		json_object *doc = rvl_json_parse_text(
		    row.text.data(), row.text.size(), &no_memory);
		EXPECT_FALSE(no_memory);
		EXPECT_EQ(doc != nullptr, row.why == nullptr);
		json_object_put(doc);
		// Read as it stands, the text that ends in a comment waits
		// for more; one with a NUL in it does not.
		rvl_json_reader reader;
		doc = reader.read(row.text.data(), row.text.size());
		EXPECT_EQ(doc, nullptr);
		EXPECT_EQ(reader.error(),
		    row.text.find('\0') != std::string::npos
		        ? json_tokener_error_parse_eof
		        : json_tokener_continue);
		char why[128] = "";
		doc = rvl_json_parse_len_why(row.text.data(), row.text.size(),
		    why, sizeof why, &no_memory);
		if (row.why != nullptr)
			EXPECT_STREQ(why, row.why);
		json_object_put(doc);
	}
}

} // namespace
