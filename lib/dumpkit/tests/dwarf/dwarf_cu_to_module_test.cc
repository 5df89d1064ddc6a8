// Compiled programs read into modules, checked against nm and readelf.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "dumpkit/common/module.h"
#include "fixture.h"

namespace dumpkit {
namespace {

using testing::TempDir;

// The struct has one ordinary and one static member function, so names must be built through a
// namespace and a class. helper is static and small, which lets -O2 inline it and leave no
// function of that name.
const char kSample[] = R"(namespace ns {
struct S {
  int f(int x);
  static int g(int y);
};
int S::f(int x) { return x * 2 + 1; }
int S::g(int y) {
  int r = 0;
  for (int i = 0; i < y; i++) r += i;
  return r;
}
}  // namespace ns
static int helper(int v) { return v + 3; }
extern "C" int cfunc(int a) { return helper(a) * 5; }
int main(int argc, char **) {
  ns::S s;
  return s.f(argc) + ns::S::g(argc) + cfunc(argc);
}
)";

// The branch for 42 ends in a cold call and abort(), so at -O2 gcc moves it out of work into a
// second piece with the symbol work.cold. noinline keeps work from disappearing into main.
const char kHotCold[] = R"(#include <stdlib.h>
__attribute__((cold, noinline)) void rare(int x) { if (x) abort(); }
__attribute__((noinline)) int work(int x) {
  if (x == 42) {
    rare(x);
    abort();
  }
  return x * 3;
}
int main(int argc, char **argv) { return work(argc); }
)";

// Returns the path of the executable even when the compiler fails, because the failure is recorded
// with EXPECT_TRUE, which does not stop the test.
std::string
Build(const TempDir &dir, const char *source, const char *name,
    const char *compiler, const std::string &flags)
{
	std::string ext = std::string(compiler) == "g++" ? ".cc" : ".c";
	dir.Write(std::string(name) + ext, source);
	std::string out = dir.File(name);
	// Compiling a bare file name from inside the directory leaves a relative name in the debug
	// data, which gives the '/' check in ExpectLinesMatch something to prove. 2>&1 puts the
	// compiler's messages into the log shown on failure.
	std::string cmd = "cd '" + dir.path() + "' && " + compiler + " " +
	    flags + " -o " + name + " " + name + ext + " 2>&1";
	std::string log;
	EXPECT_TRUE(testing::Run(cmd, &log)) << log;
	return out;
}

// Every row piece readelf shows inside [begin, end).
std::vector<testing::OracleRow>
RowsIn(
    const std::vector<testing::OracleRow> &rows, uint64_t begin, uint64_t end)
{
	std::vector<testing::OracleRow> out;
	for (auto r : rows) {
		// Clips the row to the range: a row at 0x1000 of size 0x20 against [0x1010, 0x1030)
		// becomes 0x1010 with size 0x10. r is a copy, so the caller's rows stay whole for the next
		// range.
		uint64_t lo = std::max(r.address, begin),
		         hi = std::min(r.address + r.size, end);
		// Drops rows outside the range and rows of size zero. Without it hi - lo would wrap to a
		// huge unsigned size.
		if (lo >= hi)
			continue;
		r.address = lo;
		r.size = hi - lo;
		out.push_back(r);
	}
	return out;
}

// Builds the expected rows by clipping readelf's table to each of the function's ranges, then
// compares them one by one with f.lines, which must be in ascending address order.
void
ExpectLinesMatch(
    const Module::Function &f, const std::vector<testing::OracleRow> &rows)
{
	std::vector<testing::OracleRow> expected;
	for (const auto &range : f.ranges) {
		auto part =
		    RowsIn(rows, range.address, range.address + range.size);
		expected.insert(expected.end(), part.begin(), part.end());
	}
	// A function's ranges need not be listed by address, so the pieces gathered range by range are
	// put in order before comparing by index.
	std::sort(expected.begin(), expected.end(),
	    [](const auto &a, const auto &b) { return a.address < b.address; });
	// This has to be an ASSERT: the loop below indexes both vectors with the same i.
	ASSERT_EQ(f.lines.size(), expected.size()) << f.name;
	for (size_t i = 0; i < expected.size(); i++) {
		SCOPED_TRACE(f.name + " row " + std::to_string(i));
		EXPECT_EQ(f.lines[i].address, expected[i].address);
		EXPECT_EQ(f.lines[i].size, expected[i].size);
		EXPECT_EQ(f.lines[i].number, expected[i].line);
		EXPECT_EQ(
		    testing::BaseName(f.lines[i].file->name), expected[i].file);
		EXPECT_EQ(f.lines[i].file->name[0],
		    '/'); // joined with the compilation directory
	}
}

// The parameter is the string of compiler flags for the build.
class CompiledSample : public ::testing::TestWithParam<const char *> {};

TEST_P(CompiledSample, FunctionsRangesAndLinesMatchTheOracles)
{
	TempDir dir;
	std::string exe = Build(dir, kSample, "sample", "g++", GetParam());
	Module module("sample", "Linux", "x86_64", "ID");
	// Capturing starts after the build, so the empty text checked below covers what loading prints
	// and nothing from the compiler run.
	testing::StderrCapture capture;
	ASSERT_TRUE(testing::LoadDwarf(exe, &module));
	EXPECT_EQ(capture.Stop(), "");

	auto symbols = testing::NmFunctions(exe);
	auto rows = testing::ReadelfLineRows(exe);
	std::vector<const Module::Function *> functions;
	module.GetFunctions(&functions);
	std::set<std::string> names;
	for (const auto *f : functions) {
		names.insert(f->name);
		// Static functions carry no linkage name; nm shows their signature.
		auto it = symbols.find(f->name);
		if (it == symbols.end())
			it = symbols.find(f->name + "(int)");
		ASSERT_NE(it, symbols.end()) << f->name;
		EXPECT_EQ(f->address, it->second.address) << f->name;
		// No function of this sample is split, so one range must cover the whole size nm gives for
		// the symbol.
		ASSERT_EQ(f->ranges.size(), 1u) << f->name;
		EXPECT_EQ(f->ranges[0].address, it->second.address);
		EXPECT_EQ(f->ranges[0].size, it->second.size) << f->name;
		ExpectLinesMatch(*f, rows);
	}
	// addr2line agrees on the file and line of every row start.
	std::string addresses, text;
	std::vector<std::string> want;
	for (const auto *f : functions)
		for (const auto &l : f->lines) {
			char buf[32];
			snprintf(buf, sizeof buf, " 0x%llx",
			    static_cast<unsigned long long>(l.address));
			// Each address is appended together with its expected text, and addr2line answers one
			// line per address in the order given, so got and want line up by index.
			addresses += buf;
			want.push_back(
			    l.file->name + ":" + std::to_string(l.number));
		}
	ASSERT_TRUE(
	    testing::Run("addr2line -e '" + exe + "'" + addresses, &text));
	std::istringstream lines(text);
	std::vector<std::string> got;
	// Where a line has no space, find returns npos and substr keeps the whole line.
	for (std::string line; std::getline(lines, line);)
		got.push_back(
		    line.substr(0, line.find(' '))); // drop "(discriminator N)"
	EXPECT_EQ(got, want);

	std::set<std::string> expected{
	    "ns::S::f(int)", "ns::S::g(int)", "helper", "cfunc", "main"};
	if (std::string(GetParam()).find("-O2") != std::string::npos)
		expected.erase("helper"); // inlined
	EXPECT_EQ(names, expected);
}

// Covers versions 2 to 4 without optimization, the 64-bit DWARF format with its wider offsets, and
// optimized code, where helper is gone.
INSTANTIATE_TEST_SUITE_P(Versions, CompiledSample,
    ::testing::Values("-O0 -gdwarf-2", "-O0 -gdwarf-3", "-O0 -gdwarf-4",
        "-O0 -gdwarf-4 -gdwarf64", "-O2 -gdwarf-4"));

TEST(CompiledHotCold, SplitFunctionTakesItsRangesFromTheRangeList)
{
	TempDir dir;
	std::string exe =
	    Build(dir, kHotCold, "hotcold", "gcc", "-O2 -gdwarf-4");
	Module module("hotcold", "Linux", "x86_64", "ID");
	ASSERT_TRUE(testing::LoadDwarf(exe, &module));
	auto symbols = testing::NmFunctions(exe);
	// Both names are checked first because the operator[] lookups below would quietly insert blank
	// entries for missing ones.
	ASSERT_TRUE(symbols.count("work") && symbols.count("work.cold"));
	std::vector<const Module::Function *> functions;
	module.GetFunctions(&functions);
	const Module::Function *work = nullptr;
	for (const auto *f : functions)
		if (f->name == "work")
			work = f;
	ASSERT_NE(work, nullptr);
	ASSERT_EQ(work->ranges.size(), 2u);
	const auto &hot = symbols["work"], &cold = symbols["work.cold"];
	// Sets make the comparison independent of which piece the range list names first.
	std::set<std::pair<uint64_t, uint64_t>> got,
	    want{{hot.address, hot.size}, {cold.address, cold.size}};
	for (const auto &r : work->ranges)
		got.insert({r.address, r.size});
	EXPECT_EQ(got, want);
	// The linker may place the cold piece below the hot one, so the expected address is the
	// minimum and not simply that of the symbol work.
	EXPECT_EQ(work->address,
	    std::min(hot.address, cold.address)); // lowest range start
	ExpectLinesMatch(*work, testing::ReadelfLineRows(exe));
}

// gcc's default DWARF 5 and its DWARF 4 describe the same program alike.
TEST(CompiledDwarf5, UnitsReadAsTheirVersion4Counterparts)
{
	TempDir dir;
	struct Read {
		std::vector<std::string> names;
		std::vector<uint64_t> addresses;
		size_t lines = 0;
	} read[2];
	const char *flags[] = {"-O0 -g", "-O0 -gdwarf-4"};
	// Slot 0 holds the build with the compiler's default version and slot 1 the DWARF 4 build.
	// Each is checked against its own readelf rows before the two are compared.
	for (int i = 0; i < 2; i++) {
		std::string exe = Build(
		    dir, kSample, i ? "sample4" : "sample5", "g++", flags[i]);
		Module module("sample", "Linux", "x86_64", "ID");
		testing::StderrCapture capture;
		EXPECT_TRUE(testing::LoadDwarf(exe, &module));
		EXPECT_EQ(capture.Stop(), "");
		const auto rows = testing::ReadelfLineRows(exe);
		std::vector<const Module::Function *> functions;
		module.GetFunctions(&functions);
		for (const auto *f : functions) {
			read[i].names.push_back(f->name);
			read[i].addresses.push_back(f->address);
			read[i].lines += f->lines.size();
			ExpectLinesMatch(*f, rows);
		}
	}
	// A vector and not a set, so the order in which the module returns the functions is checked as
	// well.
	EXPECT_EQ(read[0].names,
	    (std::vector<std::string>{
	        "ns::S::f(int)", "ns::S::g(int)", "helper", "cfunc", "main"}));
	EXPECT_EQ(read[0].names, read[1].names);
	EXPECT_EQ(read[0].addresses, read[1].addresses);
	EXPECT_EQ(read[0].lines, read[1].lines);
}

// Links a version 5 unit ahead of a version 4 one, so the loader has to switch versions between
// units of a single executable.
TEST(CompiledDwarf5, MixedVersionsAreAllRead)
{
	TempDir dir;
	dir.Write("v4.c", "int four(int x) { return x + 4; }\n");
	dir.Write("v5.c",
	    "int four(int);\nint main(int c, char **v) { return four(c); }\n");
	std::string log;
	ASSERT_TRUE(testing::Run("cd '" + dir.path() +
	        "' && gcc -O0 -gdwarf-4 -c v4.c && gcc -O0 -gdwarf-5 -c v5.c "
	        "&& "
	        "gcc -o mixed v5.o v4.o 2>&1",
	    &log))
	    << log;
	Module module("mixed", "Linux", "x86_64", "ID");
	testing::StderrCapture capture;
	EXPECT_TRUE(testing::LoadDwarf(dir.File("mixed"), &module));
	EXPECT_EQ(capture.Stop(), "");
	std::vector<const Module::Function *> functions;
	module.GetFunctions(&functions);
	std::set<std::string> names;
	for (const auto *f : functions) {
		names.insert(f->name);
		// A name alone would show that the unit's entries were read; having lines shows that its
		// line program was read too.
		EXPECT_FALSE(f->lines.empty()) << f->name;
	}
	EXPECT_EQ(names, (std::set<std::string>{"four", "main"}));
}

} // namespace
} // namespace dumpkit
