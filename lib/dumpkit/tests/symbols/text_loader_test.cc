// Loading text symbol files: record kinds, the lenient error handling with
// its messages and cap, NUL repair, stack-walking records; and the field
// parsers and tokenizer beneath.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "log_capture.h"
#include "processor/symbols/symbol_parse_helper.h"
#include "processor/symbols/tokenize.h"
#include "symbols/symbols_test_util.h"

namespace dumpkit {
namespace {

using dumpkit_test::FrameAt;
using dumpkit_test::LogCapture;
using dumpkit_test::RulesText;
using dumpkit_test::TestModule;

// A resolver with one module loaded from `text`, and the log of the load.
struct Loaded {
	// The capture lives only as long as the constructor, so info and error hold the messages of
	// the load and none from later lookups. The load is expected to return true even for bad text;
	// whether lines were refused is read from corrupt() and Errors().
	explicit Loaded(const std::string &text)
	{
		LogCapture capture;
		EXPECT_TRUE(resolver.LoadModuleUsingMapBuffer(&module, text));
		info = capture.info();
		error = capture.error();
	}
	// Takes an address relative to the module base. The returned frame points at this object's
	// module, so it must not be used after the Loaded object is gone. Where no function covers the
	// address, the name stays empty.
	StackFrame
	Lookup(uint64_t relative)
	{
		StackFrame frame = FrameAt(module, relative);
		resolver.FillSourceLineInfo(&frame);
		return frame;
	}
	bool
	corrupt()
	{
		return resolver.IsModuleCorrupt(&module);
	}
	// The ERROR lines, without their time and source prefix.
	std::vector<std::string>
	Errors() const
	{
		std::vector<std::string> lines;
		size_t pos = 0;
		while (pos < error.size()) {
			size_t end = error.find('\n', pos);
			// When the last line has no newline, end is npos and the length is still huge, so
			// substr simply takes the rest.
			std::string line = error.substr(pos, end - pos);
			size_t tag = line.find("ERROR: ");
			// The tag is seven characters long, counting the space after the colon. A line without
			// it is kept whole, so unexpected output shows up in the comparison instead of
			// vanishing.
			lines.push_back(tag == std::string::npos
			        ? line
			        : line.substr(tag + 7));
			pos = end == std::string::npos ? error.size() : end + 1;
		}
		return lines;
	}

	// Declared ahead of the resolver and so destroyed after it, which keeps the module valid for
	// the resolver's whole life.
	BasicCodeModule module = TestModule();
	BasicSourceLineResolver resolver;
	std::string info, error;
};

TEST(TextLoader, LoadsFunctionWithLineAndFile)
{
	Loaded m("FILE 0 a.c\nFUNC 1000 10 0 main\n1000 4 12 0\n");
	EXPECT_FALSE(m.corrupt());
	EXPECT_TRUE(m.error.empty());
	StackFrame f = m.Lookup(0x1002);
	EXPECT_EQ(f.function_name, "main");
	EXPECT_EQ(f.function_base, dumpkit_test::kModuleBase + 0x1000);
	EXPECT_EQ(f.source_file_name, "a.c");
	EXPECT_EQ(f.source_line, 12);
	EXPECT_EQ(f.source_line_base, dumpkit_test::kModuleBase + 0x1000);
	EXPECT_EQ(m.Lookup(0x100f).function_name, "main");
	// The end of a range is exclusive: 0x1000 + 0x10 is already outside the function.
	EXPECT_EQ(m.Lookup(0x1010).function_name, "");
	// Inside the function but past its line record, so the lookup fills in the name and leaves the
	// line at 0.
	StackFrame no_line = m.Lookup(0x1008);
	EXPECT_EQ(no_line.function_name, "main");
	EXPECT_EQ(no_line.source_line, 0);
}

TEST(TextLoader, ReportsEachRefusedLine)
{
	struct Case {
		const char *name;
		std::string text;
		// The messages in the order they are logged, with their line numbers. An empty list means
		// that the text must load without errors.
		std::vector<std::string> errors;
	} cases[] = {
	    {"line records before any function",
	        "1000 4 1 0\nFUNC 1000 10 0 f\n",
	        {"Line 1: Found source line data without a function"}},
	    {"line records after a public symbol",
	        "FUNC 1000 10 0 f\nPUBLIC 2000 0 p\n1000 4 1 0\n",
	        {"Line 3: Found source line data without a function"}},
	    {"inline record without a function", "I 1000 4 1 0 0 name\n",
	        {"Line 1: Found source line data without a function"}},
	    {"a failed FUNC leaves no current function",
	        "FUNC 1000\n1000 4 1 0\n",
	        {"Line 1: ParseFunction failed",
	            "Line 2: Found source line data without a function"}},
	    {"bad file id", "FILE -1 a.c\nFILE x a.c\n",
	        {"Line 1: ParseFile on buffer failed",
	            "Line 2: ParseFile on buffer failed"}},
	    {"bad line record",
	        "FUNC 1000 10 0 f\n1000 4 -1 0\n1000 4 1\nzz 4 1 0\n",
	        {"Line 2: ParseLine failed", "Line 3: ParseLine failed",
	            "Line 4: ParseLine failed"}},
	    {"a word starting with I is a line record",
	        "FUNC 1000 10 0 f\nINLINE_ORIGIN 1 x\n",
	        {"Line 2: ParseLine failed"}},
	    {"inline number overflow",
	        "FUNC 1000 10 0 f\nI 1000 4 1 0 fffffffffffffffff name\n",
	        {"Line 2: ParseInlineFunction failed"}},
	    {"public without parameter size", "PUBLIC 1000\n",
	        {"Line 1: ParsePublicSymbol failed"}},
	    {"duplicate public address", "PUBLIC 1000 0 a\nPUBLIC 1000 0 b\n",
	        {"Line 2: ParsePublicSymbol failed"}},
	    {"stack records",
	        "STACK WIN 5 0 1 0 0 0 0 0 0 0 0\nSTACK WIN 4 0 1\nSTACK "
	        "WIN\nSTACK FOO 1\n"
	        "STACK CFI\nSTACK CFI INIT 1000 10\nSTACK CFI 1000\n",
	        {"Line 1: ParseStackInfo failed",
	            "Line 2: ParseStackInfo failed",
	            "Line 3: ParseStackInfo failed",
	            "Line 4: ParseStackInfo failed",
	            "Line 5: ParseStackInfo failed",
	            "Line 6: ParseStackInfo failed",
	            "Line 7: ParseStackInfo failed"}},
	    {"empty lines do not count", "\n\r\n\nFUNC x 10 0 f\n",
	        {"Line 1: ParseFunction failed"}},
	    {"MODULE and INFO keep the current function",
	        "MODULE Linux x86_64 ID0 app\nFUNC 1000 10 0 f\nINFO CODE_ID "
	        "1234\n1000 4 1 0\n",
	        {}},
	};
	for (const auto &c : cases) {
		// No case has more than seven bad lines, so the limit of ten printed messages does not cut
		// a list short.
		Loaded m(c.text);
		std::vector<std::string> errors = m.Errors();
		EXPECT_EQ(errors, c.errors) << c.name;
		// A single refused line is enough to mark the module corrupt, and a load without errors
		// must leave the mark off.
		EXPECT_EQ(m.corrupt(), !c.errors.empty()) << c.name;
		// Refused lines do not undo the load: the module stays registered either way.
		EXPECT_TRUE(m.resolver.HasModule(&m.module)) << c.name;
	}
}

TEST(TextLoader, DuplicatePublicLogsTheStoreFailure)
{
	Loaded m("PUBLIC 1000 0 a\nPUBLIC 1000 0 b\nPUBLIC 0 0 zero\n");
	// The reason for the refusal goes to the INFO log with the address, apart from the ERROR line
	// that names the record.
	EXPECT_NE(
	    m.info.find("Store failed, address 0x1000 is already present"),
	    std::string::npos);
	// Public symbols carry no size, so an address a few bytes further on still resolves to the one
	// before it. The first record of the duplicate pair is the one kept.
	EXPECT_EQ(m.Lookup(0x1004).function_name, "a");
	// A symbol stored at 0 would have given its name to this address, as the one at 0x1000 did
	// above.
	EXPECT_EQ(m.Lookup(0x10).function_name,
	    ""); // address 0 is accepted, not stored
}

TEST(TextLoader, PrintsTenErrorsAndCountsAll)
{
	std::string text;
	for (int i = 0; i < 12; i++)
		text += "bad line\n";
	Loaded m(text);
	// Twelve lines are refused but ten messages appear: the last two are dropped from the log.
	EXPECT_EQ(m.Errors().size(), 10u);
	EXPECT_TRUE(m.corrupt());
}

TEST(TextLoader, RepairsNulBytesInsideTheData)
{
	std::string text = "FILE 0 a";
	// Appended as a single character, because a NUL inside a string literal would end the text at
	// that point.
	text += '\0';
	text += "b.c\nFUNC 1000 10 0 main\n1000 4 7 0\n";
	// NULs at the end of the data are tolerated, as the NUL-only buffer in the next test shows.
	// The single message expected below is for the one inside the file name.
	text += '\0';
	text += '\0';
	Loaded m(text);
	EXPECT_EQ(m.Errors(),
	    std::vector<std::string>{"Null terminator is not expected in the "
	                             "middle of the symbol data"});
	EXPECT_TRUE(m.corrupt());
	// The stray NUL was replaced by an underscore, and the records after it were still read, since
	// the lookup finds the function's line and file.
	EXPECT_EQ(m.Lookup(0x1000).source_file_name, "a_b.c");
}

TEST(TextLoader, EmptyAndNulOnlyBuffersLoadClean)
{
	for (std::string text : {std::string(), std::string(4, '\0')}) {
		Loaded m(text);
		EXPECT_FALSE(m.corrupt());
		EXPECT_TRUE(m.error.empty());
	}
	// A size of 0 through the memory-buffer entry leaves the module empty.
	BasicSourceLineResolver resolver;
	BasicCodeModule module = TestModule();
	// Were this byte parsed despite the size of 0, it would count as a refused line and mark the
	// module corrupt.
	char byte = 'x';
	EXPECT_TRUE(resolver.LoadModuleUsingMemoryBuffer(&module, &byte, 0));
	EXPECT_FALSE(resolver.IsModuleCorrupt(&module));
}

TEST(TextLoader, OverlappingAndEmptyRangesAreDroppedSilently)
{
	Loaded m("FUNC 1000 10 0 first\n1000 8 1 0\n1004 8 2 0\n1000 0 3 0\n"
	         "FUNC 1008 10 0 overlapping\n1008 4 9 0\nFUNC 3000 0 0 empty\n"
	         "FUNC ffffffffffffff00 200 0 wraps\n");
	EXPECT_FALSE(m.corrupt());
	// The last function's final byte would be at 0xffffffffffffff00 + 0x200 - 1, which wraps
	// around to 0xff. An end below its start is how the overflow shows.
	EXPECT_NE(m.info.find("StoreRangeInternal failed, "
	                      "0xffffffffffffff00+0x200, 0xff, delta: 0x0"),
	    std::string::npos);
	EXPECT_EQ(m.Lookup(0x100a).function_name, "first");
	EXPECT_EQ(m.Lookup(0x100a).source_line, 0);
	EXPECT_EQ(m.Lookup(0x1004).source_line, 1);
}

TEST(TextLoader, StackWinRecords)
{
	// After the type, start and size come six numbers, then a flag saying whether the rest is a
	// program string. In the type 0 record that flag is 0 and the last field tells whether the
	// base pointer is allocated. The six values differ in the first record so that a mixed-up
	// field would show.
	Loaded m(
	    "STACK WIN 4 1000 100 1 2 3 4 5 6 1 $T0 .raSearch = $eip $T0 ^ =\n"
	    "STACK WIN 0 2000 10 0 0 8 0 0 0 0 1\n"
	    "STACK WIN 4 1000 100 0 0 0 0 0 0 0 0\n" // equal range: the first stays
	    "STACK WIN 3 3000 10 0 0 0 0 0 0 0 0\n"
	    "FUNC 3000 10 c f\n");
	EXPECT_FALSE(m.corrupt());
	StackFrame at = FrameAt(m.module, 0x1010);
	// The lookup returns a new object that the caller owns, hence the unique_ptr.
	std::unique_ptr<WindowsFrameInfo> w(
	    m.resolver.FindWindowsFrameInfo(&at));
	ASSERT_TRUE(w);
	EXPECT_EQ(w->type_, WindowsFrameInfo::STACK_INFO_FRAME_DATA);
	EXPECT_EQ(w->valid, WindowsFrameInfo::VALID_ALL);
	// The first and last of the six numbers. Both would be 0 if the later record with the same
	// range had replaced this one.
	EXPECT_EQ(w->prolog_size, 1u);
	EXPECT_EQ(w->max_stack_size, 6u);
	EXPECT_EQ(w->program_string, "$T0 .raSearch = $eip $T0 ^ =");
	EXPECT_FALSE(w->allocates_base_pointer);

	at = FrameAt(m.module, 0x2004);
	w.reset(m.resolver.FindWindowsFrameInfo(&at));
	ASSERT_TRUE(w);
	EXPECT_EQ(w->type_, WindowsFrameInfo::STACK_INFO_FPO);
	EXPECT_EQ(w->parameter_size, 8u);
	EXPECT_TRUE(w->allocates_base_pointer);

	// STANDARD records are never searched; the function's parameter size is.
	at = FrameAt(m.module, 0x3004);
	w.reset(m.resolver.FindWindowsFrameInfo(&at));
	ASSERT_TRUE(w);
	EXPECT_EQ(w->type_, WindowsFrameInfo::STACK_INFO_UNKNOWN);
	EXPECT_EQ(w->valid, WindowsFrameInfo::VALID_PARAMETER_SIZE);
	// The parameter size in a FUNC record is hexadecimal too: c means 12 bytes.
	EXPECT_EQ(w->parameter_size, 0xcu);

	// Neither a stack record nor a function covers this address, so there is not even a parameter
	// size to report and the result is null.
	at = FrameAt(m.module, 0x4000);
	EXPECT_EQ(m.resolver.FindWindowsFrameInfo(&at), nullptr);
}

TEST(TextLoader, StackCfiRecords)
{
	Loaded m("STACK CFI INIT 1000 100 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
	         "STACK CFI 1004 .cfa: $rsp 16 +\n"
	         "STACK CFI 1004 .cfa: $rsp 24 +\n" // replaces the line above
	         "STACK CFI 1010 $rbx: .cfa -16 + ^\n"
	         "STACK CFI 1020 $rbx: .cfa -24 +  ^\n");
	EXPECT_FALSE(m.corrupt());
	// Rebuilds the rules in force at an address: the INIT record's rules first, then the changes
	// from each later record up to and including that address.
	auto rules = [&m](uint64_t at) {
		StackFrame frame = FrameAt(m.module, at);
		std::unique_ptr<CFIFrameInfo> info(
		    m.resolver.FindCFIFrameInfo(&frame));
		return RulesText(info.get());
	};
	EXPECT_EQ(rules(0x1000), ".cfa: $rsp 8 + .ra: .cfa -8 + ^");
	// The .ra rule still comes from the INIT record, since a later record replaces just the rules
	// it names.
	EXPECT_EQ(rules(0x1004), ".cfa: $rsp 24 + .ra: .cfa -8 + ^");
	// Between two records, the change made at 0x1010 still holds and the one at 0x1020 does not
	// apply yet.
	EXPECT_EQ(rules(0x1015),
	    ".cfa: $rsp 24 + .ra: .cfa -8 + ^ $rbx: .cfa -16 + ^");
	// The record has two spaces before the caret and the rule comes back with one, so rules are
	// rebuilt from their tokens and not copied verbatim.
	EXPECT_EQ(rules(0x1020),
	    ".cfa: $rsp 24 + .ra: .cfa -8 + ^ $rbx: .cfa -24 + ^");
	// The INIT range ends at 0x10ff. Past it there are no rules, whatever the later records say.
	EXPECT_EQ(rules(0x1100), "<none>");
}

TEST(TextLoader, TextStartingWithSymbMagicIsRefusedNotTrusted)
{
	// Text that merely begins with the magic must never be read at the
	// offsets it seems to hold: it fails validation and loads empty, corrupt.
	static const char kText[] = "SYMB\x03\0\0\0 FUNC 1000 10 0 main\n";
	// The length is given explicitly because the text holds NULs that would cut it short; the
	// minus one leaves out the literal's own terminator.
	Loaded m(std::string(kText, sizeof kText - 1));
	EXPECT_TRUE(m.corrupt());
	// The buffer does contain a FUNC line for this address. An empty name shows that it was not
	// parsed as text after validation failed either.
	EXPECT_EQ(m.Lookup(0x1000).function_name, "");
	StackFrame frame = FrameAt(m.module, 0x1000);
	EXPECT_EQ(m.resolver.FindWindowsFrameInfo(&frame), nullptr);
	EXPECT_EQ(m.resolver.FindCFIFrameInfo(&frame), nullptr);
}

TEST(SymbolParseHelper, ParsesFunctionFields)
{
	// Rows that must fail give no other values, since the loop stops before comparing them. They
	// cover a missing field, the highest 64-bit address, a negative parameter size, trailing junk
	// after a number and a section that is not a number.
	struct Case {
		const char *line;
		bool ok, multiple;
		uint32_t section;
		uint64_t address, size;
		long params;
		const char *name;
	} cases[] = {
	    {"FUNC 1000 10 4 main", true, false, 0, 0x1000, 0x10, 4, "main"},
	    {"FUNC m 1000 10 4 a b  c", true, true, 0, 0x1000, 0x10, 4,
	        "a b  c"},
	    {"FUNC 2:1000 10 0 f", true, false, 2, 0x1000, 0x10, 0, "f"},
	    {"FUNC 1000 10 0", true, false, 0, 0x1000, 0x10, 0, "<omitted>"},
	    {"FUNC m 1000 10 0", true, true, 0, 0x1000, 0x10, 0, "<omitted>"},
	    {"FUNC 1000 10", false},
	    {"FUNC ffffffffffffffff 10 0 f", false},
	    {"FUNC 1000 10 -4 f", false},
	    {"FUNC 1000x 10 0 f", false},
	    {"FUNC x:1000 10 0 f", false},
	};
	for (const auto &c : cases) {
		// The parser takes a writable buffer, so each row is copied with its NUL. The copy must
		// outlive the checks, as the returned name can point into it.
		std::vector<char> line(c.line, c.line + strlen(c.line) + 1);
		bool multiple = false;
		// Not 0, so that rows without a section prefix show the parser itself writing the 0.
		uint32_t section = 9;
		uint64_t address = 0, size = 0;
		long params = 0;
		char *name = nullptr;
		bool ok = SymbolParseHelper::ParseFunction(line.data(),
		    &multiple, &section, &address, &size, &params, &name);
		ASSERT_EQ(ok, c.ok) << c.line;
		if (!ok)
			continue;
		EXPECT_EQ(multiple, c.multiple) << c.line;
		EXPECT_EQ(section, c.section) << c.line;
		EXPECT_EQ(address, c.address) << c.line;
		EXPECT_EQ(size, c.size) << c.line;
		EXPECT_EQ(params, c.params) << c.line;
		EXPECT_STREQ(name, c.name) << c.line;
	}
}

TEST(SymbolParseHelper, ParsesInlineRecordsLeniently)
{
	// A missing name is accepted and comes back empty, but the five numbers are required. One
	// space separates the last number from the name and any further space belongs to the name.
	// Tabs do not separate fields.
	struct Case {
		const char *line;
		bool ok;
		const char *name;
	} cases[] = {
	    {"I 1000 10 5 2 1008 inlined", true, "inlined"},
	    {"I 1000 10 5 2 1008  two spaces", true, " two spaces"},
	    {"I 1000 10 5 2 1008 ", true, ""},
	    {"I 1000 10 5 2 1008", true, ""},
	    {"I 1000 10 5 2", false, nullptr},
	    {"I 1000\t10\t5\t2\t1008 tabs", false, nullptr},
	};
	for (const auto &c : cases) {
		std::vector<char> line(c.line, c.line + strlen(c.line) + 1);
		// Left unset on purpose of the flow: these are read only after the parser has reported
		// success.
		uint64_t address, size, caller;
		long line_number, file;
		char *name = nullptr;
		bool ok = SymbolParseHelper::ParseInlineFunction(line.data(),
		    &address, &size, &line_number, &file, &caller, &name);
		ASSERT_EQ(ok, c.ok) << c.line;
		if (!ok)
			continue;
		EXPECT_EQ(address, 0x1000u);
		EXPECT_EQ(line_number, 5);
		EXPECT_EQ(file, 2);
		EXPECT_EQ(caller, 0x1008u);
		EXPECT_STREQ(name, c.name) << c.line;
	}
}

TEST(Tokenize, LastTokenKeepsSeparators)
{
	// One space is used up as the separator after b, and the second stays at the front of the last
	// token. The line ending is stripped.
	char line[] = "a b  c d e\r\n";
	std::vector<char *> tokens;
	EXPECT_TRUE(Tokenize(line, " ", 3, &tokens));
	ASSERT_EQ(tokens.size(), 3u);
	EXPECT_STREQ(tokens[2], " c d e");
	char short_line[] = "a b";
	// Two tokens exist where three are asked for. TokenizeTry reports how many it found, while
	// Tokenize treats the shortage as failure.
	EXPECT_EQ(TokenizeTry(short_line, " ", 3, &tokens), 2);
	EXPECT_FALSE(Tokenize(short_line, " ", 3, &tokens));
}

} // namespace
} // namespace dumpkit
