// Module lookups that differ between the text and SYMB forms, or that hinge
// on boundaries: public-symbol fallback, inline stacks, frame-info nesting,
// CFI rule changes, 32-bit range ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/symb.h"
#include "dumpkit/common/symb_writer.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "symbols/symbols_test_util.h"
#include "symbols/text_symbol_emitter.h"

namespace dumpkit {
namespace {

using dumpkit_test::FrameAt;
using dumpkit_test::RulesText;
using dumpkit_test::TestModule;

enum class Form { kText, kSymbV1, kSymbV2, kSymbV3 };

// One module loaded in the given form from a description.
class LoadedModule {
public:
	LoadedModule(const SymbSource &source, Form form)
	{
		if (form == Form::kText) {
			EXPECT_TRUE(resolver_.LoadModuleUsingMapBuffer(
			    &module_, dumpkit_test::EmitTextSymbols(source)));
		} else {
			const uint32_t version = form == Form::kSymbV1 ? 1
			    : form == Form::kSymbV2                    ? 2
			                                               : 3;
			EXPECT_TRUE(SymbWrite(source, version, &symb_));
			EXPECT_TRUE(resolver_.LoadModuleUsingMemoryBuffer(
			    &module_, symb_.data(), symb_.size()));
		}
		EXPECT_FALSE(resolver_.IsModuleCorrupt(&module_));
	}
	// Returns a frame not yet filled, so a test can preset fields before calling Fill, as
	// MissingFileKeepsTheFrameFileName does.
	StackFrame
	Frame(uint64_t relative)
	{
		return FrameAt(module_, relative);
	}
	void
	Fill(StackFrame *frame)
	{
		resolver_.FillSourceLineInfo(frame);
	}
	StackFrame
	Lookup(uint64_t relative)
	{
		StackFrame frame = Frame(relative);
		Fill(&frame);
		return frame;
	}
	// Asks with a fresh frame that Fill never touched, so the answer cannot lean on an earlier
	// line lookup. Null means that nothing answers for the address.
	std::unique_ptr<WindowsFrameInfo>
	Wfi(uint64_t relative)
	{
		StackFrame frame = FrameAt(module_, relative);
		return std::unique_ptr<WindowsFrameInfo>(
		    resolver_.FindWindowsFrameInfo(&frame));
	}
	std::string
	Cfi(uint64_t relative)
	{
		StackFrame frame = FrameAt(module_, relative);
		std::unique_ptr<CFIFrameInfo> info(
		    resolver_.FindCFIFrameInfo(&frame));
		return RulesText(info.get());
	}

private:
	BasicCodeModule module_ = TestModule();
	BasicSourceLineResolver resolver_;
	std::string symb_;
};

SymbSource
FunctionAndPublic(uint64_t public_address, bool with_function = true)
{
	SymbSource s;
	s.debug_id = "ID0";
	if (with_function)
		s.functions.push_back({"F", 0x1000, 0x100, 0, {}, {}});
	s.publics.push_back({"P", public_address, 0});
	return s;
}

// A public symbol answers from its own start upwards, but not past a function that starts at the
// same address. With P at 0x1200, 0x1250 gives P; with P at 0x1000, where F starts too, 0x1250
// gives nothing. Inside F, which covers [0x1000, 0x1100), the function wins.
TEST(ModuleLookup, PublicSymbolFallback)
{
	struct Case {
		const char *name;
		SymbSource source;
		uint64_t address;
		const char *text_answer; // text and SYMB v3
		const char *v2_answer; // SYMB before v3 has no public fallback
	} cases[] = {
	    {"public above the function", FunctionAndPublic(0x1200), 0x1250,
	        "P", ""},
	    {"public at the function's start", FunctionAndPublic(0x1000),
	        0x1250, "", ""},
	    {"no functions at all", FunctionAndPublic(0x1200, false), 0x1200,
	        "P", ""},
	    {"below the public", FunctionAndPublic(0x1200, false), 0x11ff, "",
	        ""},
	    {"inside the function", FunctionAndPublic(0x1200), 0x10ff, "F",
	        "F"},
	    {"one past the function's end", FunctionAndPublic(0x1000), 0x1100,
	        "", ""},
	};
	for (auto &c : cases) {
		EXPECT_EQ(LoadedModule(c.source, Form::kText)
		              .Lookup(c.address)
		              .function_name,
		    c.text_answer)
		    << c.name;
		EXPECT_EQ(LoadedModule(c.source, Form::kSymbV3)
		              .Lookup(c.address)
		              .function_name,
		    c.text_answer)
		    << c.name;
		EXPECT_EQ(LoadedModule(c.source, Form::kSymbV2)
		              .Lookup(c.address)
		              .function_name,
		    c.v2_answer)
		    << c.name;
	}
	StackFrame p = LoadedModule(FunctionAndPublic(0x1200), Form::kSymbV3)
	                   .Lookup(0x1250);
	// The base of a public is its own start as an absolute address, not the address looked up.
	EXPECT_EQ(p.function_base, dumpkit_test::kModuleBase + 0x1200);
}

SymbSource
InlineSource()
{
	SymbSource s;
	s.files = {{0, "outer.c"}, {1, "inner.h"}};
	SymbSource::Function f{
	    "F", 0x1000, 0x100, 0, {{0x1000, 0x100, 0, 1}}, {}};
	// A covers [0x1010, 0x1050) and B [0x1020, 0x1030) inside it. The record named partial covers
	// [0x1030, 0x1060), past A's end, so neither holds the other.
	f.inlines = {{0x1010, 0x40, 0, 10, 0x1008, "A"},
	    {0x1020, 0x10, 1, 20, 0x1018, "B"},
	    {0x1020, 0x10, 1, 99, 0x1018, "B-again"}, // same range: ignored
	    {0x1030, 0x30, 7, 30, 0x1028,
	        "partial"},                     // overlaps A partly: dropped
	    {0x1080, 0x8, 7, 40, 0x1078, "C"}}; // file 7 does not exist
	s.functions.push_back(f);
	s.functions.push_back(
	    {"nolines", 0x2000, 0x100, 0, {}, {{0x2000, 0x10, 0, 1, 0, "X"}}});
	return s;
}

// Flattens the stack to name@file:line in the order reported, so one vector comparison checks
// names, files, lines and order. A missing file leaves nothing between the @ and the colon.
std::vector<std::string>
InlineNames(const StackFrame &f)
{
	std::vector<std::string> names;
	for (const auto &in : f.inlines)
		names.push_back(in.name + "@" + in.source_file_name + ":" +
		    std::to_string(in.source_line));
	return names;
}

TEST(ModuleLookup, SymbV3InlineStacksInnermostFirst)
{
	LoadedModule m(InlineSource(), Form::kSymbV3);
	EXPECT_EQ(InlineNames(m.Lookup(0x1024)),
	    (std::vector<std::string>{"B@inner.h:20", "A@outer.c:10"}));
	EXPECT_EQ(InlineNames(m.Lookup(0x1014)),
	    std::vector<std::string>{"A@outer.c:10"});
	// 0x1040 lies in both A and the dropped record, so an answer that kept partial would show
	// here.
	EXPECT_EQ(InlineNames(m.Lookup(0x1040)),
	    std::vector<std::string>{"A@outer.c:10"});
	EXPECT_EQ(
	    InlineNames(m.Lookup(0x1084)), std::vector<std::string>{"C@:40"});
	EXPECT_TRUE(m.Lookup(0x1008).inlines.empty());
	EXPECT_TRUE(m.Lookup(0x2004)
	                .inlines.empty()); // no line records: no inline frames
	EXPECT_EQ(m.Lookup(0x2004).function_name, "nolines");
	// Text modules keep their inline records but never report them.
	EXPECT_TRUE(LoadedModule(InlineSource(), Form::kText)
	                .Lookup(0x1024)
	                .inlines.empty());
	EXPECT_TRUE(LoadedModule(InlineSource(), Form::kSymbV2)
	                .Lookup(0x1024)
	                .inlines.empty());
}

// The line record names file 5, which the table lacks. Presetting the file name shows that the
// resolver leaves the field alone rather than clearing it, while line number 3 is still filled in.
TEST(ModuleLookup, MissingFileKeepsTheFrameFileName)
{
	SymbSource s;
	s.files = {{1, "known.c"}};
	s.functions.push_back(
	    {"F", 0x1000, 0x100, 0, {{0x1000, 0x10, 5, 3}}, {}});
	for (Form form : {Form::kText, Form::kSymbV1, Form::kSymbV3}) {
		LoadedModule m(s, form);
		StackFrame frame = m.Frame(0x1004);
		frame.source_file_name = "before";
		m.Fill(&frame);
		EXPECT_EQ(frame.source_file_name, "before");
		EXPECT_EQ(frame.source_line, 3);
	}
}

// 0xfffffff0 + 0x20 is 0x100000010, which is 0x10 when cut to 32 bits. The addresses tried are the
// start, the last 32-bit address, one beyond 2^32 but within the full sum, and one in the wrapped
// tail; none may match.
TEST(ModuleLookup, SymbRangeThatWrapsAt32BitsNeverMatches)
{
	SymbSource s;
	s.functions.push_back({"low", 0x1000, 0x10, 0, {}, {}});
	std::string symb;
	ASSERT_TRUE(SymbWrite(s, 2, &symb));
	// Patch the function to end past 2^32: the writer itself refuses to.
	symb_header h;
	// The structs are copied out and back because the string's bytes need not be aligned for them.
	// The header gives the offset of the function table, whose first record is the only function.
	memcpy(&h, symb.data(), sizeof h);
	symb_func f;
	memcpy(&f, symb.data() + h.v1.functions, sizeof f);
	f.address = 0xfffffff0;
	f.size = 0x20;
	memcpy(&symb[h.v1.functions], &f, sizeof f);
	BasicSourceLineResolver resolver;
	BasicCodeModule module = TestModule("ID0", 0);
	ASSERT_TRUE(resolver.LoadModuleUsingMemoryBuffer(
	    &module, symb.data(), symb.size()));
	for (uint64_t at :
	    {0xfffffff0ull, 0xffffffffull, 0x100000005ull, 0x5ull}) {
		StackFrame frame = FrameAt(module, at);
		resolver.FillSourceLineInfo(&frame);
		EXPECT_EQ(frame.function_name, "") << std::hex << at;
	}
}

// The prolog sizes 1 to 4 number the records, which tells a test which one answered. Frame data
// covers [0x1000, 0x1100) with inner at [0x1010, 0x1020), the FPO record reaches on to 0x1200, and
// the type 3 record sits alone at 0x1800.
SymbSource
FrameInfoSource()
{
	SymbSource s;
	s.functions.push_back({"F", 0x1000, 0x1000, 0x14, {}, {}});
	s.frame_info = {
	    {4, 0x1000, 0x100, 1, 0, 0, 0, 0, 0, false, "outer"},
	    {4, 0x1010, 0x10, 2, 0, 0, 0, 0, 0, false, "inner"},
	    {0, 0x1000, 0x200, 3, 0, 0, 0, 0, 0, true, ""},
	    {3, 0x1800, 0x10, 4, 0, 0, 0, 0, 0, false, "standard"},
	};
	return s;
}

TEST(ModuleLookup, FrameInfoInnermostFrameDataThenFpoThenFunction)
{
	for (Form form :
	    {Form::kText, Form::kSymbV1, Form::kSymbV2, Form::kSymbV3}) {
		LoadedModule m(FrameInfoSource(), form);
		// The outer, inner and FPO records all hold 0x1015, and the innermost frame data wins.
		auto inner = m.Wfi(0x1015);
		ASSERT_TRUE(inner);
		EXPECT_EQ(inner->program_string, "inner");
		EXPECT_EQ(inner->prolog_size, 2u);
		// One past inner's last byte, so the lookup falls back to the enclosing record.
		EXPECT_EQ(m.Wfi(0x1020)->program_string, "outer");
		auto fpo = m.Wfi(0x1150);
		ASSERT_TRUE(fpo);
		EXPECT_EQ(fpo->type_, WindowsFrameInfo::STACK_INFO_FPO);
		EXPECT_TRUE(fpo->allocates_base_pointer);
		// Only the type 3 record covers 0x1804, and it is not used. The answer is built from the
		// function instead, so the parameter size 0x14 is the only field marked valid.
		auto fn = m.Wfi(0x1804);
		ASSERT_TRUE(fn);
		EXPECT_EQ(fn->type_, WindowsFrameInfo::STACK_INFO_UNKNOWN);
		EXPECT_EQ(fn->valid, WindowsFrameInfo::VALID_PARAMETER_SIZE);
		EXPECT_EQ(fn->parameter_size, 0x14u);
		EXPECT_EQ(m.Wfi(0x2000), nullptr);
	}
}

// The initial rules cover [0x1000, 0x1100). Deltas within that range and at or below the address
// are then applied on top, each replacing only the registers it names.
TEST(ModuleLookup, CfiDeltasApplyUpToTheAddress)
{
	SymbSource s;
	s.cfi_initial = {{0x1000, 0x100, ".cfa: $esp 4 + .ra: .cfa 4 - ^"},
	    {0x2000, 0x10, "bogus"}};
	s.cfi_delta = {
	    {0x0ff0, ".cfa: $esp 99 +"}, // below the range: never applied
	    {0x1000, ".cfa: $esp 8 +"}, {0x1008, "$ebp: .cfa 8 - ^"},
	    {0x1009, "not a rule"}, {0x1010, ".cfa: $esp 12 +"}};
	for (Form form : {Form::kText, Form::kSymbV1, Form::kSymbV3}) {
		LoadedModule m(s, form);
		EXPECT_EQ(m.Cfi(0x1000), ".cfa: $esp 8 + .ra: .cfa 4 - ^");
		// The delta at 0x1008 adds $ebp and keeps the other rules. The malformed one at 0x1009 is
		// skipped: it undoes nothing and does not stop the delta at 0x1010 from applying further
		// on.
		EXPECT_EQ(m.Cfi(0x100c),
		    ".cfa: $esp 8 + .ra: .cfa 4 - ^ $ebp: .cfa 8 - ^");
		EXPECT_EQ(m.Cfi(0x10ff),
		    ".cfa: $esp 12 + .ra: .cfa 4 - ^ $ebp: .cfa 8 - ^");
		EXPECT_EQ(m.Cfi(0x1100), "<none>");
		EXPECT_EQ(m.Cfi(0x2000), "<none>"); // malformed initial rules
	}
}

} // namespace
} // namespace dumpkit
