// Line programs, range lists and units converted into module records, over
// hand-assembled sections.
#include <gtest/gtest.h>

#include "common/dwarf/dwarf2diehandler.h"
#include "common/dwarf/dwarf2reader.h"
#include "common/dwarf/line_info.h"
#include "common/dwarf/range_list_reader.h"
#include "common/dwarf_cu_to_module.h"
#include "common/dwarf_line_to_module.h"
#include "common/dwarf_range_list_handler.h"
#include "dwarf_sections.h"
#include "fixture.h"
#include "section.h"

namespace dumpkit {
namespace {

using dwarf2reader::ByteReader;

// Turns each callback into a string in order of arrival, so a test can compare the whole sequence
// at once. Columns are received but left out of the text.
class LineRecorder : public dwarf2reader::LineInfoHandler {
public:
	std::vector<std::string> calls;
	void
	DefineDir(const std::string &name, uint32_t n) override
	{
		calls.push_back("dir " + name + " " + std::to_string(n));
	}
	void
	DefineFile(const std::string &name, int32_t n, uint32_t dir,
	    uint64_t time, uint64_t length) override
	{
		calls.push_back("file " + name + " " + std::to_string(n) + " " +
		    std::to_string(dir) + " " + std::to_string(time) + " " +
		    std::to_string(length));
	}
	void
	AddLine(uint64_t address, uint64_t length, uint32_t file, uint32_t line,
	    uint32_t column) override
	{
		// The longest row text takes 66 characters: 16 hex digits, 20 decimal digits, two numbers
		// of 10 digits and 10 characters of fixed text. It fits with its terminator.
		char buf[96];
		snprintf(buf, sizeof buf, "line 0x%llx %llu %u:%u",
		    (unsigned long long)address, (unsigned long long)length,
		    file, line);
		calls.push_back(buf);
	}
};

// A version-`version` line program header (opcode_base 13, line_base -5,
// line_range 14) followed by `program`.
synth::Section
LineProgram(const std::vector<uint8_t> &program, int version = 3,
    uint8_t max_ops = 1, uint8_t min_insn = 1)
{
	// The two lengths nest: the outer one covers the unit, the inner one the rest of the header.
	// The first EndLength closes the inner length right after the file table, so the program
	// starts exactly where the header length says.
	synth::Section b;
	b.BeginLength().U16(version).BeginLength().U8(min_insn);
	// The field for operations per instruction exists from version 4 on; writing it for version 3
	// would shift the fields after it by one byte.
	if (version >= 4)
		b.U8(max_ops);
	b.U8(1).U8(static_cast<uint8_t>(-5)).U8(14).U8(13);
	// One operand count for each standard opcode from 1 to 12, one less than the opcode base of
	// 13. A reader needs them to skip standard opcodes it does not know.
	for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1})
		b.U8(n);
	// A zero byte ends the directory list and another the file list. a.c gets directory 0, time 0
	// and length 0, which is why the recorder shows "file a.c 1 0 0 0".
	b.Str("inc").U8(0).Str("a.c").ULEB(0).ULEB(0).ULEB(0).U8(0).EndLength();
	b.Bytes(program).EndLength();
	return b;
}

// Runs one program through the line reader and returns the calls it made.
std::vector<std::string>
RunLines(const synth::Section &program)
{
	ByteReader reader(dwarf2reader::ENDIANNESS_LITTLE);
	// Eight bytes matches the operand of the set_address opcodes in the programs below, whose
	// length 9 is one opcode byte plus the address.
	reader.SetAddressSize(8);
	LineRecorder rec;
	dwarf2reader::LineInfo info(
	    program.udata(), program.size(), &reader, &rec);
	info.Start();
	return rec.calls;
}

TEST(LineInfo, StateMachineRows)
{
	// set_address 0x1000, copy, special 75, advance_pc 12, end_sequence.
	auto calls = RunLines(LineProgram(
	    {0, 9, 2, 0, 0x10, 0, 0, 0, 0, 0, 0, 1, 75, 2, 12, 0, 1, 1}));
	// Special opcode 75 less the base 13 is 62: 62 / 14 moves the address by 4, and 62 % 14 = 6
	// added to -5 moves the line by 1. A row's length is known when the next one arrives, so the
	// first gets 4 and the second gets the 12 bytes up to the end of sequence.
	EXPECT_EQ(calls,
	    (std::vector<std::string>{"dir inc 1", "file a.c 1 0 0 0",
	        "line 0x1000 4 1:1", "line 0x1004 12 1:2"}));
	// const_add_pc advances 17; min_insn_length 4 scales advance_pc; a last row
	// without an end of sequence is dropped; define_file and an unknown
	// extended opcode occupy exactly their declared length.
	calls = RunLines(LineProgram(
	    {1, 8, 1, 0, 6, 3, 'b', 0, 2, 5, 9, 0, 5, 0x80, 1, 2, 3, 4, 1}, 3,
	    1, 1));
	// The 17 is (255 - 13) / 14, the address step of special opcode 255. The third copy stands at
	// the same address as the second, so the second is reported with length 0, and the third has
	// no successor to give it a length.
	EXPECT_EQ(calls,
	    (std::vector<std::string>{"dir inc 1", "file a.c 1 0 0 0",
	        "line 0x0 17 1:1", "file b -1 2 5 9", "line 0x11 0 1:1"}));
	calls = RunLines(LineProgram({2, 3, 1, 2, 1, 0, 1, 1}, 3, 1, 4));
	// Advancing by 3 instructions of 4 bytes puts the row at 0xc, and the further step of 1 gives
	// it length 4.
	EXPECT_EQ(calls.back(), "line 0xc 4 1:1");
	// A version 4 header with 4 operations per instruction reports nothing;
	// so do later versions.
	EXPECT_TRUE(RunLines(LineProgram({1, 0, 1, 1}, 4, 4)).empty());
	EXPECT_TRUE(RunLines(LineProgram({1, 0, 1, 1}, 5)).empty());
	// An operand running past the program abandons the rest.
	calls = RunLines(LineProgram({1, 2, 0x80}));
	// 0x80 announces another LEB128 byte that is not there. The row from the copy before it is
	// still waiting for its length and is lost, leaving the directory and file calls.
	EXPECT_EQ(calls.size(), 2u);
}

TEST(RangeListReader, EntriesBaseAddressesAndEnds)
{
	struct Recorder : dwarf2reader::RangeListHandler {
		std::vector<std::string> calls;
		void
		AddRange(uint64_t b, uint64_t e) override
		{
			calls.push_back("range " + std::to_string(b) + " " +
			    std::to_string(e));
		}
		void
		SetBaseAddress(uint64_t b) override
		{
			calls.push_back("base " + std::to_string(b));
		}
		void
		Finish() override
		{
			calls.push_back("finish");
		}
	};
	// Four pairs of 4-byte values: a range, a base address selection marked by the all-ones first
	// value, a second range, and the pair of zeros that ends the list.
	synth::Section b;
	b.U32(0x10)
	    .U32(0x20)
	    .U32(0xffffffff)
	    .U32(0x1000)
	    .U32(0)
	    .U32(8)
	    .U32(0)
	    .U32(0);
	ByteReader reader(dwarf2reader::ENDIANNESS_LITTLE);
	reader.SetAddressSize(4);
	Recorder rec;
	dwarf2reader::RangeListReader ranges(
	    b.udata(), b.size(), &reader, &rec);
	EXPECT_TRUE(ranges.ReadRangeList(0));
	// The reader hands offsets on as stored: the last range stays 0 to 8 although the base is now
	// 4096. Adding the base is left to the handler.
	EXPECT_EQ(rec.calls,
	    (std::vector<std::string>{
	        "range 16 32", "base 4096", "range 0 8", "finish"}));
	rec.calls.clear();
	// The section loses its last 8 bytes, which are the end pair. Reading from 16 finds the range
	// 0 to 8 and then runs out of data at 24.
	dwarf2reader::RangeListReader cut(
	    b.udata(), b.size() - 8, &reader, &rec);
	EXPECT_FALSE(cut.ReadRangeList(16)); // cut off by the section end
	EXPECT_FALSE(ranges.ReadRangeList(b.size()));
	EXPECT_FALSE(
	    ranges.ReadRangeList(~0ull - 4)); // offset + entry would wrap
	// The range read before the cut has been delivered, but no list that failed calls Finish, and
	// the two bad offsets deliver nothing.
	EXPECT_EQ(rec.calls, (std::vector<std::string>{"range 0 8"}));

	std::vector<Module::Range> out;
	// The starting base 0x1000 turns 0x20 into 0x1020. SetBaseAddress replaces that base and does
	// not add to it, so the second range begins at 0x5000.
	DwarfRangeListHandler h(0x1000, &out);
	h.AddRange(0x20, 0x30);
	h.SetBaseAddress(0x5000);
	h.AddRange(0, 0x10);
	h.Finish();
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(out[0].address, 0x1020u);
	EXPECT_EQ(out[1].address, 0x5000u);
	EXPECT_EQ(out[1].size, 0x10u);
}

TEST(DwarfLineToModule, PathsFilesAndRows)
{
	// An absolute path ignores the base, a base that ends in a slash gets no second one, an empty
	// base leaves the path alone, and an empty path still gets the slash.
	const struct {
		const char *path, *base, *expect;
	} paths[] = {{"/usr/include/stdio.h", "/src", "/usr/include/stdio.h"},
	    {"a.c", "/src", "/src/a.c"}, {"a.c", "/src/", "/src/a.c"},
	    {"a.c", "", "a.c"}, {"", "/src", "/src/"}};
	for (const auto &p : paths)
		EXPECT_EQ(ExpandPath(p.path, p.base), p.expect);

	Module m("m", "Linux", "x86_64", "ID");
	std::vector<Module::Line> lines;
	DwarfLineToModule h(&m, "/build", &lines);
	testing::StderrCapture capture;
	// Directory 0 is the compilation directory passed to the constructor, so c.h becomes
	// /build/c.h, while b.h goes through directory 1, itself relative to /build.
	h.DefineDir("include", 1);
	h.DefineFile("b.h", 1, 1, 0, 0);
	h.DefineFile("c.h", 2, 0, 0, 0);
	// Directory 7 is not defined. The file keeps its bare name, and e.h repeats the case to show
	// that the warning is printed once.
	h.DefineFile("d.h", 4, 7, 0, 0);
	h.DefineFile("e.h", 5, 7, 0, 0);
	h.DefineFile("f.h", -1, 0, 0, 0); // number 6
	h.AddLine(0x0, 0x10, 1, 1, 0);    // a sequence at 0: omitted
	// This row and the next each begin where the one before ended, so they belong to the sequence
	// at 0 and are omitted with it. The gap before 0x2000 ends the omission.
	h.AddLine(0x10, 0x8, 1, 2, 0);
	h.AddLine(0x18, 0x4, 1, 3, 0);
	h.AddLine(0x2000, 0x4, 6, 4, 0);
	h.AddLine(0x2004, 0, 1, 5, 0); // zero length: ignored
	h.AddLine(0x3000, 4, 9, 6, 0); // undefined file: dropped
	h.AddLine(0x3004, 4, 9, 7, 0);
	// The row starts 0x10 bytes below the top of the address space, so its length of 0x20 would
	// wrap; 0x10 is what remains.
	h.AddLine(~0ull - 0xf, 0x20, 2, 8, 0); // cut at the top
	std::string err = capture.Stop();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].address, 0x2000u);
	EXPECT_EQ(lines[0].file->name, "/build/f.h");
	EXPECT_EQ(lines[1].size, 0x10u);
	EXPECT_EQ(lines[1].file->name, "/build/c.h");
	std::vector<const Module::File *> files;
	m.GetFiles(&files);
	std::vector<std::string> names;
	for (auto *f : files)
		names.push_back(f->name);
	// The list is ordered by name and includes files without a surviving row, such as d.h and b.h.
	EXPECT_EQ(names,
	    (std::vector<std::string>{"/build/c.h", "/build/f.h",
	        "/build/include/b.h", "d.h", "e.h"}));
	EXPECT_EQ(err,
	    "warning: DWARF line number data refers to undefined directory "
	    "numbers\n"
	    "warning: DWARF line number data refers to undefined file "
	    "numbers\n");
}

// Loads hand-assembled sections as a format reader would.
struct Loaded {
	Module module{"m", "Linux", "x86_64", "ID"};
	std::string err;
};

// Registers the sections and converts each unit in turn. Results and printed text go to out, so a
// test can examine both after the readers are gone.
void
LoadSections(
    const testing::DwarfSections &s, Loaded *out, bool with_line = true)
{
	DwarfCUToModule::FileContext fc("file", &out->module, true);
	fc.AddSectionToSectionMap(".debug_info", s.info.udata(), s.info.size());
	fc.AddSectionToSectionMap(
	    ".debug_abbrev", s.abbrev.udata(), s.abbrev.size());
	fc.AddSectionToSectionMap(".debug_str", s.str.udata(), s.str.size());
	// The line section goes in under its Mach-O spelling while the others use the ELF one, so each
	// load with lines also tests that lookup accepts both.
	if (with_line)
		fc.AddSectionToSectionMap(
		    "__debug_line", s.line.udata(), s.line.size());
	ByteReader reader(dwarf2reader::ENDIANNESS_LITTLE);
	DwarfLineReader line_reader(&reader);
	DwarfRangesReader ranges(s.ranges.udata(), s.ranges.size(), &reader);
	testing::StderrCapture capture;
	// Start returns the number of bytes the unit occupies, which leads to the next unit. Converter
	// and reporter are new for each unit, as the reporter is tied to one offset, while the file
	// context is shared.
	for (uint64_t offset = 0; offset < s.info.size();) {
		DwarfCUToModule::WarningReporter reporter("file", offset);
		DwarfCUToModule root(&fc, &line_reader, &ranges, &reporter);
		dwarf2reader::DIEDispatcher dispatcher(&root);
		dwarf2reader::CompilationUnit unit(
		    "file", fc.section_map(), offset, &reader, &dispatcher);
		offset += unit.Start();
	}
	out->err = capture.Stop();
}

TEST(DwarfCUToModule, DeclarationRefsRangeListsAndLines)
{
	// The version changes the two version fields and the line header's operations field; entries
	// and abbreviations stay the same, so one set of expectations serves all three.
	for (int version : {2, 3, 4}) {
		SCOPED_TRACE(version);
		Loaded l;
		LoadSections(testing::SampleDwarf(version), &l);
		EXPECT_EQ(l.err, "");
		std::vector<const Module::Function *> fns;
		l.module.GetFunctions(&fns);
		ASSERT_EQ(fns.size(), 2u);
		EXPECT_EQ(fns[0]->name,
		    "ns::f"); // named through its declaration's scope
		EXPECT_EQ(fns[0]->address, 0x1000u);
		ASSERT_EQ(fns[0]->lines.size(), 2u);
		EXPECT_EQ(fns[0]->lines[1].address, 0x1010u);
		EXPECT_EQ(fns[0]->lines[1].number, 2);
		EXPECT_EQ(fns[0]->lines[1].file->name, "/src/a.cc");
		EXPECT_EQ(fns[1]->name, "g");
		ASSERT_EQ(fns[1]->ranges.size(), 2u);
		EXPECT_EQ(fns[1]->ranges[1].address, 0x3000u);
		// The line program covers 0x2000 to 0x2010 and has no row at 0x3000, so the second range
		// adds no line.
		ASSERT_EQ(fns[1]->lines.size(), 1u);
		EXPECT_EQ(fns[1]->lines[0].number, 7);
	}
}

TEST(DwarfCUToModule, WarningsCarryTheUnitHeadingOnce)
{
	testing::DwarfSections s = testing::SampleDwarf();
	Loaded l;
	// The unit refers to a line program at offset 0, so leaving out the section has to produce a
	// warning, with the unit's heading ahead of it.
	LoadSections(s, &l, /*with_line=*/false);
	EXPECT_EQ(l.err,
	    "file: in compilation unit 'a.cc' (offset 0x0):\n"
	    "file: warning: couldn't find DWARF '.debug_line' section\n");
	// A line offset equal to the section length.
	s.line =
	    synth::Section(); // DW_AT_stmt_list 0 equals the section length
	Loaded bad;
	LoadSections(s, &bad);
	EXPECT_EQ(bad.err,
	    "file: in compilation unit 'a.cc' (offset 0x0):\n"
	    "file: warning: line number data offset beyond end of "
	    "'.debug_line' section\n");
	std::vector<const Module::Function *> fns;
	bad.module.GetFunctions(&fns);
	EXPECT_EQ(fns.size(), 2u); // functions stay, without lines
}

// A unit whose root holds `depth` nested namespaces, the innermost with a
// function at 0x1000.
synth::Section
NestedUnit(int depth, synth::Section *abbrev)
{
	// The root has children but no attributes: with no line reference, loading without a line
	// section gives it nothing to look up.
	abbrev->ULEB(1).ULEB(0x11).U8(1).ULEB(0).ULEB(0);
	abbrev->ULEB(2).ULEB(0x39).U8(1).ULEB(0x03).ULEB(0x08).ULEB(0).ULEB(0);
	abbrev->ULEB(3)
	    .ULEB(0x2e)
	    .U8(0)
	    .ULEB(0x03)
	    .ULEB(0x08)
	    .ULEB(0x11)
	    .ULEB(0x01)
	    .ULEB(0x12)
	    .ULEB(0x0b)
	    .ULEB(0)
	    .ULEB(0)
	    .ULEB(0);
	synth::Section info;
	// The header holds the version, abbreviation offset 0 and address size 8. The last value is
	// the code of the root entry.
	info.BeginLength().U16(4).U32(0).U8(8).ULEB(1);
	for (int i = 0; i < depth; i++)
		info.ULEB(2).Str("n");
	info.ULEB(3).Str("f").U64(0x1000).U8(0x10);
	// Writes depth + 1 zero bytes, one to close the children of each namespace and one for those
	// of the root; depth 3 takes four.
	for (int i = 0; i <= depth; i++)
		info.U8(0);
	info.EndLength();
	return info;
}

TEST(DwarfCUToModule, DeeplyNestedScopesAreCut)
{
	// Depth 3 shows the full name being built. At 100000 the load still has to return, and the
	// unit's one function is not reported.
	for (int depth : {3, 100000}) {
		testing::DwarfSections s;
		s.info = NestedUnit(depth, &s.abbrev);
		Loaded l;
		LoadSections(s, &l, false);
		std::vector<const Module::Function *> fns;
		l.module.GetFunctions(&fns);
		if (depth == 3) {
			ASSERT_EQ(fns.size(), 1u);
			EXPECT_EQ(fns[0]->name, "n::n::n::f");
		} else {
			EXPECT_TRUE(
			    fns.empty()); // beyond the depth limit the subtree is skipped
		}
	}
}

// Drives the converter with events, giving it `rows` as the unit's lines.
struct FakeLines : DwarfCUToModule::LineToModuleHandler {
	// Handed out whatever the section contains, so a test can choose rows that a real line program
	// would be awkward to write for.
	std::vector<Module::Line> rows;
	void
	StartCompilationUnit(const std::string &) override
	{}
	void
	ReadProgram(const uint8_t *, uint64_t, Module *,
	    std::vector<Module::Line> *lines) override
	{
		lines->insert(lines->end(), rows.begin(), rows.end());
	}
};

// Each pair in fns is a start address and a length. Functions are fed as entry events, with no
// encoded bytes involved, and the module's functions are returned after the unit has ended.
std::vector<const Module::Function *>
Assign(Module *m, const std::vector<Module::Line> &rows,
    const std::vector<std::pair<uint64_t, uint64_t>> &fns)
{
	// The line offset sent below is 0, which must lie inside the section, so one byte is the least
	// that works. With an empty section the converter would warn and not ask for rows.
	static const uint8_t line_section[1] = {0};
	DwarfCUToModule::FileContext fc("file", m, true);
	fc.AddSectionToSectionMap(".debug_line", line_section, 1);
	FakeLines lines;
	lines.rows = rows;
	DwarfCUToModule::WarningReporter reporter("file", 0);
	DwarfCUToModule root(&fc, &lines, nullptr, &reporter);
	dwarf2reader::DIEDispatcher d(&root);
	using namespace dwarf2reader;
	// Events have to come nested as a reader sends them: unit, root, each function opened,
	// described and closed, then the root closed.
	d.StartCompilationUnit(0, 8, 4, 100, 4);
	d.StartDIE(0xb, DW_TAG_compile_unit);
	d.ProcessAttributeUnsigned(0xb, DW_AT_stmt_list, DW_FORM_sec_offset, 0);
	uint64_t offset = 0x20;
	for (const auto &f : fns) {
		d.StartDIE(offset, DW_TAG_subprogram);
		d.ProcessAttributeString(offset, DW_AT_name, DW_FORM_string,
		    "f" + std::to_string(offset));
		d.ProcessAttributeUnsigned(
		    offset, DW_AT_low_pc, DW_FORM_addr, f.first);
		// With a data form the high value is a length and not an end address, so the pairs can be
		// passed on unchanged.
		d.ProcessAttributeUnsigned(
		    offset, DW_AT_high_pc, DW_FORM_data8, f.second);
		d.EndDIE(offset);
		offset += 0x10;
	}
	d.EndDIE(0xb);
	std::vector<const Module::Function *> out;
	m->GetFunctions(&out);
	return out;
}

TEST(AssignLinesToFunctions, RowsAreCutAtFunctionBoundaries)
{
	Module m("m", "Linux", "x86_64", "ID");
	// The rows in each block point to this file of m, even those given to m2, m3 and m4. m is
	// declared first and outlives them.
	Module::File *a = m.FindFile("a.c");
	auto row = [&](uint64_t address, uint64_t size, int number) {
		Module::Line l;
		l.address = address, l.size = size, l.file = a,
		l.number = number;
		return l;
	};
	auto pieces = [](const Module::Function *f) {
		std::vector<std::tuple<uint64_t, uint64_t, int>> out;
		for (const auto &l : f->lines)
			out.emplace_back(l.address, l.size, l.number);
		return out;
	};
	typedef std::vector<std::tuple<uint64_t, uint64_t, int>> Pieces;
	{
		// The rows are given in reverse and must come back in address order.
		auto fns = Assign(&m, {row(0x1008, 8, 11), row(0x1000, 8, 10)},
		    {{0x1000, 0x10}});
		EXPECT_EQ(
		    pieces(fns[0]), (Pieces{{0x1000, 8, 10}, {0x1008, 8, 11}}));
	}
	{
		Module m2("m", "Linux", "x86_64", "ID");
		auto fns = Assign(&m2, {row(0x1000, 0x20, 5)},
		    {{0x1000, 0x10}, {0x1010, 0x10}});
		EXPECT_EQ(pieces(fns[0]), (Pieces{{0x1000, 0x10, 5}}));
		EXPECT_EQ(pieces(fns[1]), (Pieces{{0x1010, 0x10, 5}}));
	}
	{
		Module m3("m", "Linux", "x86_64", "ID");
		// The row covers 0xff0 to 0x1010; the 0x10 bytes before the function are cut away.
		auto fns = Assign(&m3, {row(0xff0, 0x20, 5)}, {{0x1000, 0x10}});
		EXPECT_EQ(pieces(fns[0]), (Pieces{{0x1000, 0x10, 5}}));
	}
	{
		// A row ending at the top of the address space.
		Module m4("m", "Linux", "x86_64", "ID");
		// top + 0x100 wraps to 0, and so does the end of the function, which starts 0x100 lower.
		// Comparing plain end addresses would take both for empty. The function's first half has
		// no row and adds no piece.
		uint64_t top = ~0ull - 0xff;
		auto fns =
		    Assign(&m4, {row(top, 0x100, 9)}, {{top - 0x100, 0x200}});
		EXPECT_EQ(pieces(fns[0]), (Pieces{{top, 0x100, 9}}));
	}
}

// Feeds entry events straight to a converter.
class UnitEvents {
public:
	// Opens the unit and its root and leaves the root open, so tests can add entries until they
	// call Finish.
	explicit UnitEvents(uint64_t language = 4)
	    : root_(&fc_, &lines_, nullptr, &reporter_), d_(&root_)
	{
		d_.StartCompilationUnit(0, 8, 4, 100, 4);
		d_.StartDIE(0xb, dwarf2reader::DW_TAG_compile_unit);
		d_.ProcessAttributeString(0xb, dwarf2reader::DW_AT_name,
		    dwarf2reader::DW_FORM_string, "u.cc");
		d_.ProcessAttributeUnsigned(0xb, dwarf2reader::DW_AT_language,
		    dwarf2reader::DW_FORM_data1, language);
	}
	dwarf2reader::DIEDispatcher &
	d()
	{
		return d_;
	}
	// Ends the unit; returns the functions and what was printed.
	std::vector<std::string>
	Finish(std::string *err)
	{
		// The root is closed before capturing stops, so warnings given at the end of the unit are
		// included. Call this once, after all other entries are closed.
		d_.EndDIE(0xb);
		*err = capture_.Stop();
		std::vector<const Module::Function *> fns;
		module_.GetFunctions(&fns);
		std::vector<std::string> out;
		for (const auto *f : fns)
			out.push_back(f->name);
		return out;
	}
	// Leaves the entry open so the caller can add attributes, and the caller must then send
	// EndDIE. A null name or a zero low or high sends no such attribute. high is a length in the
	// default form and an end address with DW_FORM_addr.
	void
	Function(uint64_t offset, const char *name, uint64_t low, uint64_t high,
	    dwarf2reader::DwarfForm high_form = dwarf2reader::DW_FORM_data8)
	{
		using namespace dwarf2reader;
		d_.StartDIE(offset, DW_TAG_subprogram);
		if (name)
			d_.ProcessAttributeString(
			    offset, DW_AT_name, DW_FORM_string, name);
		if (low)
			d_.ProcessAttributeUnsigned(
			    offset, DW_AT_low_pc, DW_FORM_addr, low);
		if (high)
			d_.ProcessAttributeUnsigned(
			    offset, DW_AT_high_pc, high_form, high);
	}

private:
	testing::StderrCapture
	    capture_; // first: captures everything the unit prints
	Module module_{"m", "Linux", "x86_64", "ID"};
	DwarfCUToModule::FileContext fc_{"file", &module_, true};
	FakeLines lines_;
	DwarfCUToModule::WarningReporter reporter_{"file", 0};
	// Members are built in the order declared. root_ receives pointers to fc_, lines_ and
	// reporter_, and d_ one to root_, so these two have to stay last.
	DwarfCUToModule root_;
	dwarf2reader::DIEDispatcher d_;
};

TEST(DwarfCUToModule, AbstractOriginsLinkageNamesAndLanguages)
{
	using namespace dwarf2reader;
	{
		UnitEvents u;
		auto &d = u.d();
		u.Function(0x20, "inl", 0, 0); // abstract instance: no code
		d.ProcessAttributeUnsigned(
		    0x20, DW_AT_inline, DW_FORM_data1, 3);
		d.EndDIE(0x20);
		// Has no name of its own and takes "inl" from the entry at 0x20, which was closed before
		// this one refers to it.
		u.Function(0x30, nullptr, 0x1000, 0x10);
		d.ProcessAttributeReference(
		    0x30, DW_AT_abstract_origin, DW_FORM_ref4, 0x20);
		d.EndDIE(0x30);
		u.Function(0x40, nullptr, 0x2000, 0x10);
		d.ProcessAttributeReference(
		    0x40, DW_AT_abstract_origin, DW_FORM_ref4, 0x90); // later
		d.EndDIE(0x40);
		// The linkage name wins over the plain name: the result is the demangled "ns::f()" and not
		// "x".
		u.Function(0x50, "x", 0x3000, 0x10);
		d.ProcessAttributeString(
		    0x50, DW_AT_linkage_name, DW_FORM_strp, "_ZN2ns1fEv");
		d.EndDIE(0x50);
		// A name that looks mangled but cannot be demangled is kept as it stands, with a warning.
		u.Function(0x60, nullptr, 0x4000, 0x10);
		d.ProcessAttributeString(
		    0x60, DW_AT_linkage_name, DW_FORM_strp, "_Zbad");
		d.EndDIE(0x60);
		u.Function(0x70, "zero", 0, 0x10); // at address 0: dropped
		d.EndDIE(0x70);
		// With the address form, an end equal to the start makes a length of zero, so the function
		// is dropped.
		u.Function(
		    0x80, "empty", 0x5000, 0x5000, DW_FORM_addr); // no code
		d.EndDIE(0x80);
		std::string err;
		EXPECT_EQ(u.Finish(&err),
		    (std::vector<std::string>{
		        "inl", "<name omitted>", "ns::f()", "_Zbad"}));
		// Three problems share one heading, and the functions dropped at 0x70 and 0x80 print
		// nothing.
		EXPECT_EQ(err,
		    "file: in compilation unit 'u.cc' (offset 0x0):\n"
		    "file: the DIE at offset 0x40 has a DW_AT_abstract_origin "
		    "attribute referring to "
		    "the die at offset 0x90, which either was not marked as an "
		    "inline, or comes later "
		    "in the file\n"
		    "file: warning: function at offset 0x40 has no name\n"
		    "file: warning: failed to demangle _Zbad\n");
	}
	{
		// Linkage names that are plain C names (as some compilers give extern "C"
		// functions) name their functions without a demangling warning each.
		UnitEvents c_names(0x0c);
		c_names.Function(0x20, nullptr, 0x1000, 0x10);
		c_names.d().ProcessAttributeString(
		    0x20, DW_AT_linkage_name, DW_FORM_strp, "c_sum");
		c_names.d().EndDIE(0x20);
		c_names.Function(0x30, nullptr, 0x2000, 0x10);
		// The older vendor attribute for linkage names is treated like the standard one used
		// above.
		c_names.d().ProcessAttributeString(
		    0x30, DW_AT_MIPS_linkage_name, DW_FORM_strp, "c_scale");
		c_names.d().EndDIE(0x30);
		std::string err;
		EXPECT_EQ(c_names.Finish(&err),
		    (std::vector<std::string>{"c_sum", "c_scale"}));
		EXPECT_EQ(err, "");
	}
	{
		UnitEvents assembler(
		    0x8001); // functions of assembler units are discarded
		assembler.Function(0x20, "f", 0x1000, 0x10);
		assembler.d().EndDIE(0x20);
		std::string err;
		EXPECT_TRUE(assembler.Finish(&err).empty());
		EXPECT_EQ(err, "");
	}
	{
		// The function sits in a structure inside a namespace, so both levels must use the
		// separator of the unit's language. The entries are closed innermost first.
		UnitEvents java(0x0b); // scopes joined with "."
		auto &d = java.d();
		d.StartDIE(0x20, DW_TAG_namespace);
		d.ProcessAttributeString(0x20, DW_AT_name, DW_FORM_string, "N");
		d.StartDIE(0x30, DW_TAG_structure_type);
		d.ProcessAttributeString(0x30, DW_AT_name, DW_FORM_string, "S");
		java.Function(0x40, "f", 0x1000, 0x10);
		d.EndDIE(0x40);
		d.EndDIE(0x30);
		d.EndDIE(0x20);
		std::string err;
		EXPECT_EQ(
		    java.Finish(&err), (std::vector<std::string>{"N.S.f"}));
	}
}

} // namespace
} // namespace dumpkit
