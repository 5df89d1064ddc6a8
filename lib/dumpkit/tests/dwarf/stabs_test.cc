// The STABS reader and its conversion: hand-assembled tables for the
// reader's rules, and a compiled -gstabs program against objdump -G.
#include <gtest/gtest.h>

#include <cstdarg>
#include <sstream>

#include "common/dwarf/elf_reader.h"
#include "common/stabs_reader.h"
#include "common/stabs_to_module.h"
#include "fixture.h"
#include "section.h"

namespace dumpkit {
namespace {

const uint8_t N_UNDF = 0x00, N_FUN = 0x24, N_SLINE = 0x44, N_SO = 0x64,
              N_SOL = 0x84;

// Turns each callback into one line of text, so a test can compare the whole sequence of calls,
// order included. Addresses are in hex, and a null directory is shown as "-".
class RecordingStabs : public StabsHandler {
public:
	std::vector<std::string> calls;
	bool
	StartCompilationUnit(
	    const char *name, uint64_t address, const char *dir) override
	{
		return Log("cu " + std::string(name) + " " + Hex(address) +
		    " " + (dir ? dir : "-"));
	}
	bool
	EndCompilationUnit(uint64_t address) override
	{
		return Log("endcu " + Hex(address));
	}
	bool
	StartFunction(const std::string &name, uint64_t address) override
	{
		return Log("fn " + name + " " + Hex(address));
	}
	bool
	EndFunction(uint64_t address) override
	{
		return Log("endfn " + Hex(address));
	}
	bool
	Line(uint64_t address, const char *file, int number) override
	{
		return Log("line " + Hex(address) + " " + file + ":" +
		    std::to_string(number));
	}
	bool
	Extern(const std::string &name, uint64_t address) override
	{
		// The comma operator logs the call first and then returns extern_result, so an extern that
		// is refused still appears in calls.
		return Log("extern " + name + " " + Hex(address)),
		       extern_result;
	}
	void
	Warning(const char *format, ...) override
	{
		char buf[256];
		va_list args;
		va_start(args, format);
		vsnprintf(buf, sizeof buf, format, args);
		va_end(args);
		calls.push_back(std::string("warning ") + buf);
	}
	bool extern_result = true;

private:
	bool
	Log(const std::string &s)
	{
		calls.push_back(s);
		return true;
	}
	static std::string
	Hex(uint64_t v)
	{
		std::ostringstream o;
		o << std::hex << "0x" << v;
		return o.str();
	}
};

// A STABS table with its string section; strings are added as needed.
struct Table {
	synth::Section entries;
	// Starts with one NUL so that offset 0 is the empty string, which Add uses for entries without
	// a name.
	std::string strings{'\0'};
	Table &
	Add(uint8_t type, const std::string &str, uint16_t desc, uint32_t value)
	{
		uint32_t strx = 0;
		if (!str.empty()) {
			strx = static_cast<uint32_t>(strings.size());
			strings += str;
			strings += '\0';
		}
		// One entry is 12 bytes: string offset (4), type (1), other (1), desc (2) and value (4).
		// Run must describe the same layout to the reader: little-endian with 4-byte values.
		entries.U32(strx).U8(type).U8(0).U16(desc).U32(value);
		return *this;
	}
	std::vector<std::string>
	Run(bool unitized = false, bool extern_result = true)
	{
		RecordingStabs h;
		h.extern_result = extern_result;
		StabsReader reader(entries.udata(), entries.size(),
		    reinterpret_cast<const uint8_t *>(strings.data()),
		    strings.size(), false, 4, unitized, &h);
		EXPECT_TRUE(reader.Process());
		return h.calls;
	}
};

TEST(StabsReader, UnitsFunctionsAndLines)
{
	Table t;
	t.Add(N_SO, "/build/dir/", 0, 0)
	    .Add(N_SO, "main.c", 0, 0x1000)
	    .Add(N_SLINE, "", 7, 0x4) // before the first function: own value
	    .Add(N_FUN, "main:F(0,1)", 0, 0x1000)
	    .Add(N_SLINE, "", 12, 0x10)
	    .Add(N_SOL, "inc.h", 0, 0)
	    .Add(N_SLINE, "", 0xffff, 0x20)
	    .Add(N_FUN, "", 0, 0x40)
	    .Add(N_FUN, "g", 0, 0x1800)
	    .Add(N_FUN, "h", 0, 0x2000)
	    .Add(N_SO, "", 0, 0x2100);
	EXPECT_EQ(t.Run(),
	    (std::vector<std::string>{"cu main.c 0x1000 /build/dir/",
	        "fn main 0x1000", "line 0x4 main.c:7", "line 0x1010 main.c:12",
	        "line 0x1020 inc.h:65535", "endfn 0x1040", "fn g 0x1800",
	        "endfn 0x2000", "fn h 0x2000", "endfn 0x2100",
	        "endcu 0x2100"}));
}

TEST(StabsReader, UnitizedStringsExternsAndTruncation)
{
	// Two units whose strings are laid out one after the other; each N_UNDF
	// header gives the byte size of its unit's strings.
	std::string strings("\0a.c\0_ext\0", 10);
	strings += std::string("\0b.c\0", 5);
	Table t;
	t.strings = strings;
	t.entries.U32(0).U8(N_UNDF).U8(0).U16(0).U32(10);
	t.entries.U32(5).U8(0x0f).U8(0).U16(0).U32(
	    0x123); // defined in a section
	t.entries.U32(1).U8(N_SO).U8(0).U16(0).U32(0x100);
	t.entries.U32(0).U8(N_SO).U8(0).U16(0).U32(0x180); // end of the unit
	t.entries.U32(0).U8(N_UNDF).U8(0).U16(0).U32(5);
	t.entries.U32(1).U8(N_SO).U8(0).U16(0).U32(0x200);
	t.entries.U8(0); // a trailing partial entry is ignored
	// An extern refused by the handler does not stall the walk.
	auto calls = t.Run(/*unitized=*/true, /*extern_result=*/false);
	// The first unit ends at its closing entry's 0x180. The second has no closing entry, so its
	// end is reported as 0.
	EXPECT_EQ(calls,
	    (std::vector<std::string>{"extern _ext 0x123", "cu a.c 0x100 -",
	        "endcu 0x180", "cu b.c 0x200 -", "endcu 0x0"}));
	// Without the end marker, the next unit's header still ends the unit.
	Table missing;
	missing.strings = strings;
	missing.entries.U32(0).U8(N_UNDF).U8(0).U16(0).U32(10);
	missing.entries.U32(1).U8(N_SO).U8(0).U16(0).U32(0x100);
	// Offset 6 points one byte into "_ext", so the name reads "ext".
	missing.entries.U32(6).U8(N_FUN).U8(0).U16(0).U32(0x100);
	missing.entries.U32(0).U8(N_UNDF).U8(0).U16(0).U32(5);
	missing.entries.U32(1).U8(N_SO).U8(0).U16(0).U32(0x200);
	// The header ends the function as well as the unit, both with address 0 because no end is
	// known.
	EXPECT_EQ(missing.Run(true),
	    (std::vector<std::string>{"cu a.c 0x100 -", "fn ext 0x100",
	        "endfn 0x0", "endcu 0x0", "cu b.c 0x200 -", "endcu 0x0"}));
	// Out-of-range string offsets warn and read as empty.
	Table bad;
	// The string section is a single NUL, so 999 lies outside it. The name then reads as empty,
	// and an N_SO without a name starts no unit, which leaves the warning as the only call.
	bad.entries.U32(999).U8(N_SO).U8(0).U16(0).U32(0);
	EXPECT_EQ(bad.Run(),
	    (std::vector<std::string>{
	        "warning symbol 0: name offset outside the string section\n"}));
}

// Lines arrive out of order and are sorted before being sized: each runs to the next one, and the
// last to the function's end, 0x1010 - 0x1008 = 8.
TEST(StabsToModule, FinalizeSizesFunctionsAndLines)
{
	Module m("m", "Linux", "x86", "ID");
	StabsToModule h(&m);
	static const char kFile[] = "a.c";
	h.StartCompilationUnit(kFile, 0x1000, nullptr);
	h.StartFunction("f", 0x1000);
	h.Line(0x1000, kFile, 1);
	h.Line(0x1008, kFile, 3);
	h.Line(0x1004, kFile, 2);
	h.EndFunction(0x1010);
	h.StartFunction("_ZN3foo3barEv", 0x1100);
	// An end of 0 means unknown. No later function or unit end supplies one either, so this
	// function gets kFallbackSize.
	h.EndFunction(0);
	h.StartFunction("low", 0x800); // below the unit: dropped
	h.EndFunction(0);
	h.EndCompilationUnit(0);
	// One leading underscore is dropped before demangling, so this becomes foo::bar() and "_main"
	// becomes "main"; "main2" has none and is kept.
	h.Extern("__ZN3foo3barEv", 0x5000);
	h.Extern("_main", 0x5010);
	h.Extern("main2", 0x5020);
	h.Finalize();
	std::vector<const Module::Function *> fns;
	m.GetFunctions(&fns);
	ASSERT_EQ(fns.size(), 2u);
	EXPECT_EQ(fns[0]->ranges[0].size, 0x10u);
	EXPECT_EQ(fns[1]->name, "foo::bar()");
	EXPECT_EQ(fns[1]->ranges[0].size, StabsToModule::kFallbackSize);
	std::vector<std::pair<uint64_t, uint64_t>> lines;
	for (const auto &l : fns[0]->lines)
		lines.push_back({l.address, l.size});
	EXPECT_EQ(lines,
	    (std::vector<std::pair<uint64_t, uint64_t>>{
	        {0x1000, 4}, {0x1004, 4}, {0x1008, 8}}));
	std::vector<const Module::Extern *> externs;
	m.GetExterns(&externs);
	ASSERT_EQ(externs.size(), 3u);
	EXPECT_EQ(externs[0]->name, "foo::bar()");
	EXPECT_EQ(externs[1]->name, "main");
	EXPECT_EQ(externs[2]->name, "main2");
}

TEST(StabsCompiled, GstabsProgramMatchesObjdump)
{
	testing::TempDir dir;
	dir.Write("b.c",
	    "int bfunc(int x){\n  int y = x * 2;\n  return y + 1;\n}\n"
	    "int main(void){ return bfunc(3); }\n");
	std::string log;
	// A compiler without -gstabs makes the test skip instead of fail.
	if (!testing::Run(
	        "cd '" + dir.path() + "' && gcc -gstabs -O0 -o b b.c 2>&1",
	        &log))
		GTEST_SKIP() << "no -gstabs here: " << log;
	std::string exe = dir.File("b");
	dwarf2reader::ElfReader elf(exe);
	uint64_t stab_size, str_size;
	const uint8_t *stab = elf.GetSectionByName(".stab", &stab_size);
	const uint8_t *str = elf.GetSectionByName(".stabstr", &str_size);
	ASSERT_TRUE(stab && str);
	Module m("b", "Linux", "x86_64", "ID");
	StabsToModule handler(&m);
	// The program is 64-bit, yet its .stab values are read as 4 bytes wide.
	StabsReader reader(
	    stab, stab_size, str, str_size, false, 4, true, &handler);
	ASSERT_TRUE(reader.Process());
	handler.Finalize();

	// objdump -G: functions start at FUN values and end at the next FUN or
	// at the closing SO; SLINE values are relative to their function.
	std::string text;
	testing::Run("objdump -G '" + exe + "'", &text);
	std::istringstream in(text);
	std::string line;
	struct Fn {
		std::string name;
		// An end of 0 marks a function whose end has not been seen yet.
		uint64_t address, end = 0;
		std::vector<std::pair<uint64_t, int>> lines;
	};
	std::vector<Fn> expected;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string num, type, other, desc, value, strx, str;
		// Lines with fewer than six fields and the column header are skipped. The string is read
		// separately because it may be absent, as in the closing SO.
		if (!(f >> num >> type >> other >> desc >> value >> strx) ||
		    type == "n_type")
			continue;
		f >> str;
		uint64_t v = std::stoull(value, nullptr, 16);
		if (type == "FUN" && !str.empty()) {
			if (!expected.empty() && !expected.back().end)
				expected.back().end = v;
			// The text after the colon is type information: "bfunc:F(0,1)" gives bfunc.
			expected.push_back({str.substr(0, str.find(':')), v});
		} else if (type == "SLINE" && !expected.empty()) {
			expected.back().lines.push_back(
			    {expected.back().address + v, std::stoi(desc)});
		} else if (type == "SO" && str.empty() && !expected.empty() &&
		    !expected.back().end) {
			expected.back().end = v;
		}
	}
	std::vector<const Module::Function *> fns;
	m.GetFunctions(&fns);
	// Must stop the test on a mismatch, since the loop uses one index for both lists.
	ASSERT_EQ(fns.size(), expected.size());
	for (size_t i = 0; i < fns.size(); i++) {
		SCOPED_TRACE(expected[i].name);
		EXPECT_EQ(fns[i]->name, expected[i].name);
		EXPECT_EQ(fns[i]->address, expected[i].address);
		EXPECT_EQ(fns[i]->ranges[0].size,
		    expected[i].end - expected[i].address);
		ASSERT_EQ(fns[i]->lines.size(), expected[i].lines.size());
		for (size_t k = 0; k < fns[i]->lines.size(); k++) {
			EXPECT_EQ(fns[i]->lines[k].address,
			    expected[i].lines[k].first);
			EXPECT_EQ(fns[i]->lines[k].number,
			    expected[i].lines[k].second);
			EXPECT_EQ(fns[i]->lines[k].file->name, "b.c");
			// The last line has no successor, so it runs to the end of the function.
			uint64_t next = k + 1 < fns[i]->lines.size()
			    ? expected[i].lines[k + 1].first
			    : expected[i].end;
			EXPECT_EQ(fns[i]->lines[k].size,
			    next - expected[i].lines[k].first);
		}
	}
}

} // namespace
} // namespace dumpkit
