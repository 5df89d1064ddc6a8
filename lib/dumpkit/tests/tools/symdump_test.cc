// The symdump program as the server's converter task and people run it:
// output paths, the SYMB and text forms, one file per architecture of a fat
// file, and exit statuses on bad input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dumpkit/common/mac/macho_utilities.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "missing_tool.h"
#include "objfile/macho_writer.h"
#include "objfile/test_support.h"
#include "processor/minidump/basic_code_module.h"
#include "tools/symdump_support.h"

namespace dumpkit {
namespace {

using testing::ElfDebugId;
using testing::FatFile;
using testing::MachOWriter;
using testing::RunCommand;
using testing::Symdump;
using testing::TempDir;

class SymdumpElf : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		if (!testing::FindTool({"gcc"}).size() ||
		    !testing::FindTool({"readelf"}).size())
			RVL_MISSING_TOOL("gcc or readelf");
		std::filesystem::create_directories(dir_.File("upload"));
		std::filesystem::create_directories(dir_.File("tag"));
		testing::WriteFile(dir_.File("prog.c"),
		    "static int twice(int x) { return 2 * x; }\n"
		    "int main(int argc, char **argv) {\n"
		    "  return twice(argc);\n"
		    "}\n");
		ASSERT_TRUE(RunCommand("gcc -g -Wl,--build-id -o '" +
		    dir_.File("upload/prog") + "' '" + dir_.File("prog.c") +
		    "'"));
		id_ = ElfDebugId(dir_.File("upload/prog"));
		ASSERT_EQ(id_.size(), 33u);
	}
	TempDir dir_;
	std::string id_;
};

TEST_F(SymdumpElf, ConverterTaskWritesTheSymbFileWhereTheStoreLooks)
{
	// Things that are not debug files lie beside the upload and are passed over.
	testing::WriteFile(dir_.File("upload/README"), "not a debug file\n");
	ASSERT_EQ(Symdump("-b -R -o '" + dir_.File("tag") + "' '" +
	              dir_.File("upload") + "'"),
	    0);
	const std::string symb = dir_.File("tag/prog/" + id_ + "/prog.symb");
	ASSERT_TRUE(std::filesystem::exists(symb)) << symb;
	// Nothing else was written: no temporary files left, no module for README.
	size_t files = 0;
	for (auto &e :
	    std::filesystem::recursive_directory_iterator(dir_.File("tag")))
		files += e.is_regular_file();
	EXPECT_EQ(files, 1u);

	// The SYMB file resolves main to its name and source line.
	std::string nm;
	ASSERT_TRUE(RunCommand("nm '" + dir_.File("upload/prog") +
	        "' | awk '$3==\"main\"{print $1}'",
	    &nm));
	const uint64_t main_at = std::stoull(nm, nullptr, 16);
	std::vector<uint8_t> bytes = testing::ReadFile(symb);
	BasicSourceLineResolver resolver;
	BasicCodeModule module(0x10000, 0x100000, "prog", "", "prog", id_, "");
	ASSERT_TRUE(resolver.LoadModuleUsingMemoryBuffer(
	    &module, reinterpret_cast<char *>(bytes.data()), bytes.size()));
	StackFrame frame;
	frame.module = &module;
	frame.instruction = 0x10000 + main_at;
	resolver.FillSourceLineInfo(&frame);
	EXPECT_EQ(frame.function_name, "main");
	EXPECT_EQ(
	    std::filesystem::path(frame.source_file_name).filename(), "prog.c");
	EXPECT_EQ(frame.source_line, 2);
}

TEST_F(SymdumpElf, TextFormOnStandardOutputOrBesideTheSymbPath)
{
	std::string text;
	ASSERT_EQ(Symdump("'" + dir_.File("upload/prog") + "'", &text), 0);
	EXPECT_EQ(text.rfind("MODULE Linux x86_64 " + id_ + " prog\n", 0), 0u)
	    << text.substr(0, 200);
	EXPECT_NE(text.find("FUNC "), std::string::npos);
	EXPECT_NE(text.find(" main\n"), std::string::npos);
	EXPECT_NE(text.find(" twice\n"), std::string::npos);
	EXPECT_NE(text.find("STACK CFI INIT "), std::string::npos);
	// The function records stand for main and twice; no PUBLIC repeats them.
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("PUBLIC ", 0) == 0) {
			EXPECT_EQ(line.find(" main"), std::string::npos)
			    << line;
		}
	}

	ASSERT_EQ(Symdump("-o '" + dir_.File("tag") + "' '" +
	              dir_.File("upload/prog") + "'"),
	    0);
	std::ifstream in(dir_.File("tag/prog/" + id_ + "/prog.sym"));
	std::stringstream written;
	written << in.rdbuf();
	EXPECT_EQ(written.str(), text);
}

TEST(Symdump, FatMachOGivesOneFilePerArchitecture)
{
	TempDir dir;
	std::filesystem::create_directories(dir.File("tag"));
	testing::Bytes uuid_a(16), uuid_b(16);
	for (int i = 0; i < 16; i++)
		uuid_a[i] = uint8_t(0x10 + i), uuid_b[i] = uint8_t(0x20 + i);
	const auto a =
	    MachOWriter(CPU_TYPE_ARM64, 0, true).Uuid(uuid_a).Build();
	const auto b =
	    MachOWriter(CPU_TYPE_X86_64, 3, true).Uuid(uuid_b).Build();
	testing::WriteFile(dir.File("Lib"),
	    FatFile({{CPU_TYPE_ARM64, 0, a}, {CPU_TYPE_X86_64, 3, b}}));
	ASSERT_EQ(Symdump("-b -R -o '" + dir.File("tag") + "' '" +
	              dir.File("Lib") + "'"),
	    0);
	EXPECT_TRUE(std::filesystem::exists(
	    dir.File("tag/Lib/101112131415161718191A1B1C1D1E1F0/Lib.symb")));
	EXPECT_TRUE(std::filesystem::exists(
	    dir.File("tag/Lib/202122232425262728292A2B2C2D2E2F0/Lib.symb")));
}

// symdump's standard error (its standard output discarded) and exit status.
int
SymdumpErrors(const std::string &args, std::string *err)
{
	return testing::RunCommandStatus(
	    "(" SYMDUMP_PATH " " + args + " 2>&1 >/dev/null)", err);
}

TEST(Symdump, HelpListsTheOptions)
{
	std::string out;
	ASSERT_EQ(Symdump("-h", &out), 0);
	for (const char *option : {"-b ", "-R ", "-o DIR", "-d DIR", "-h "})
		EXPECT_NE(out.find(std::string("\n  ") + option),
		    std::string::npos)
		    << option << " in\n"
		    << out;
}

// A damaged or truncated file is refused with the reason, never written as a
// module without functions.
TEST_F(SymdumpElf, DamageIsReportedAndAFileOfWhichNothingWasReadFails)
{
	const std::string prog = dir_.File("upload/prog");
	std::string bytes;
	{
		std::ifstream in(prog, std::ios::binary);
		bytes.assign(std::istreambuf_iterator<char>(in), {});
	}
	std::string sections;
	ASSERT_TRUE(RunCommand("readelf -S -W '" + prog + "'", &sections));
	// Every byte of the abbreviation table overwritten: no unit is readable.
	const size_t at = sections.find(".debug_abbrev");
	ASSERT_NE(at, std::string::npos);
	std::istringstream fields(sections.substr(at));
	std::string name, type, address, offset, size;
	fields >> name >> type >> address >> offset >> size;
	std::string damaged = bytes;
	const size_t from = std::stoul(offset, nullptr, 16),
	             length = std::stoul(size, nullptr, 16);
	for (size_t i = from; i < from + length; i++)
		damaged[i] = '\xff';
	testing::WriteFile(dir_.File("damaged"), damaged);
	testing::WriteFile(dir_.File("truncated"), bytes.substr(0, bytes.size() / 2));

	const struct {
		const char *file;
		std::vector<std::string> said;
	} cases[] = {
	    {"damaged",
	        {dir_.File("damaged") + ": DWARF unit at .debug_info offset "
	                                "0x0: its abbreviation table is "
	                                "damaged",
	            dir_.File("damaged") + ": none of its "}},
	    {"truncated",
	        {dir_.File("truncated") + ": truncated: the file has " +
	            std::to_string(bytes.size() / 2) + " bytes"}},
	};
	for (const auto &c : cases) {
		std::string err;
		EXPECT_EQ(SymdumpErrors("'" + dir_.File(c.file) + "'", &err), 1)
		    << c.file;
		for (const std::string &said : c.said)
			EXPECT_NE(err.find(said), std::string::npos)
			    << said << " in\n"
			    << err;
	}
}

// A split unit's .dwo file lies where the compiler wrote it, in the
// compilation directory: found there for a file named on the command line;
// for files found under a -R directory (uploads) only beside the file, and
// a unit without it is said to be missing.
// A separate debug file (its code and call-frame sections hold no bytes)
// is refused with the way to convert it: symdump -d on the program, which
// then names the module after the program, with its call-frame rules and
// the debug file's functions.
TEST_F(SymdumpElf, SeparateDebugFileIsRefusedWithTheWayToConvertIt)
{
	std::filesystem::create_directories(dir_.File("debug"));
	const std::string prog = dir_.File("upload/prog"),
	                  debug = dir_.File("debug/prog.debug");
	ASSERT_TRUE(RunCommand("objcopy --only-keep-debug '" + prog + "' '" +
	    debug + "' && objcopy --strip-debug --add-gnu-debuglink='" +
	    debug + "' '" + prog + "'"));
	std::string err;
	EXPECT_EQ(SymdumpErrors("'" + debug + "'", &err), 1);
	EXPECT_NE(err.find(debug + ": a separate debug file, whose code lies "
	                           "in its program: run symdump -d DIR on the "
	                           "program"),
	    std::string::npos)
	    << err;
	std::string out;
	ASSERT_EQ(Symdump("-d '" + dir_.File("debug") + "' '" + prog + "'",
	              &out),
	    0);
	EXPECT_EQ(out.rfind("MODULE Linux x86_64 " + id_ + " prog\n", 0), 0u)
	    << out.substr(0, 200);
	EXPECT_NE(out.find(" twice\n"), std::string::npos);
	EXPECT_NE(out.find("STACK CFI INIT "), std::string::npos);
}

TEST(Symdump, SplitUnitsAreLookedForInTheirCompilationDirectory)
{
	TempDir dir;
	std::filesystem::create_directories(dir.File("src"));
	std::filesystem::create_directories(dir.File("bin"));
	std::filesystem::create_directories(dir.File("tag"));
	testing::WriteFile(dir.File("src/prog.c"),
	    "int twice(int x) { return 2 * x; }\n"
	    "int main(int argc, char **argv) { return twice(argc); }\n");
	ASSERT_TRUE(RunCommand("cd '" + dir.File("src") +
	    "' && gcc -g -gsplit-dwarf -c prog.c -o prog.o && gcc prog.o "
	    "-Wl,--build-id -o ../bin/prog"));
	ASSERT_TRUE(std::filesystem::exists(dir.File("src/prog.dwo")));
	std::string out;
	ASSERT_EQ(Symdump("'" + dir.File("bin/prog") + "'", &out), 0);
	EXPECT_NE(out.find(" twice\n"), std::string::npos) << out;
	std::string err;
	EXPECT_EQ(SymdumpErrors("-b -R -o '" + dir.File("tag") + "' '" +
	                  dir.File("bin") + "'",
	              &err),
	    1);
	EXPECT_NE(err.find(dir.File("bin/prog") +
	              ": DWARF unit at .debug_info offset 0x0: its split "
	              "unit prog.dwo was not found"),
	    std::string::npos)
	    << err;
	EXPECT_TRUE(std::filesystem::is_empty(dir.File("tag")));
}

// Where the compiler split a function into hot and cold parts, both parts
// carry the function's name (nm's name of the hot part), also for functions
// the debugging information names without a linkage name.
TEST(Symdump, SplitFunctionsAreNamedAfterTheirHotPart)
{
	TempDir dir;
	testing::WriteFile(dir.File("cold.cc"),
	    "#include <stdexcept>\n"
	    "namespace {\n"
	    "__attribute__((noinline)) int inner(int n) {\n"
	    "  if (__builtin_expect(n < 0, 0)) throw std::invalid_argument(\"n\");\n"
	    "  return n * 3;\n"
	    "}\n"
	    "}\n"
	    "int main(int argc, char **) {\n"
	    "  auto f = [](int n) __attribute__((noinline)) {\n"
	    "    if (__builtin_expect(n < 0, 0)) throw std::invalid_argument(\"n\");\n"
	    "    return n * 2;\n"
	    "  };\n"
	    "  return f(argc) + inner(argc);\n"
	    "}\n");
	ASSERT_TRUE(RunCommand("g++ -g -O2 -o '" + dir.File("cold") + "' '" +
	    dir.File("cold.cc") + "'"));
	std::string sym, nm;
	ASSERT_EQ(Symdump("'" + dir.File("cold") + "'", &sym), 0);
	ASSERT_TRUE(RunCommand("nm -C '" + dir.File("cold") + "'", &nm));
	std::map<uint64_t, std::string> by_address;
	std::istringstream symbols(nm);
	std::string line;
	while (std::getline(symbols, line))
		if (line.size() > 19 && (line[17] == 't' || line[17] == 'T'))
			by_address[std::stoull(line.substr(0, 16), nullptr, 16)] =
			    line.substr(19);
	std::istringstream records(sym);
	int split = 0;
	while (std::getline(records, line)) {
		if (line.rfind("FUNC ", 0) != 0)
			continue;
		std::istringstream fields(line.substr(5));
		std::string address, size, params, name;
		fields >> address >> size >> params;
		std::getline(fields >> std::ws, name);
		auto it = by_address.find(std::stoull(address, nullptr, 16));
		if (it == by_address.end())
			continue;
		std::string want = it->second;
		const size_t cold = want.find(" [clone .cold]");
		if (cold != std::string::npos) {
			want.erase(cold, 14);
			split++;
		}
		EXPECT_EQ(name, want) << line;
	}
	EXPECT_EQ(split, 2) << nm;
}

TEST(Symdump, BadInputFailsWithAStatusAndWritesNothing)
{
	TempDir dir;
	std::filesystem::create_directories(dir.File("tag"));
	std::filesystem::create_directories(dir.File("junk/deeper"));
	testing::WriteFile(dir.File("junk/deeper/x"), "nothing to see");
	testing::WriteFile(dir.File("text"), "MODULE Linux x86_64 0 x\n");
	testing::WriteFile(dir.File("short-elf"),
	    std::string("\x7f"
	                "ELF\x02\x01\x01",
	        7));
	testing::WriteFile(
	    dir.File("short-macho"), std::string("\xcf\xfa\xed\xfe\x07", 5));
	const std::string tag = "-o '" + dir.File("tag") + "' ";
	struct Case {
		std::string args;
		int status;
	} cases[] = {
	    {"", 2},                            // no input
	    {"-x " + dir.File("text"), 2},      // unknown option
	    {"-b " + dir.File("short-elf"), 2}, // SYMB needs a directory
	    {"-b -o " + dir.File("absent") + " " + dir.File("text"), 2},
	    {"-b " + tag + dir.File("absent"), 1},
	    {"-b " + tag + dir.File("text"), 1},      // neither ELF nor Mach-O
	    {"-b " + tag + dir.File("short-elf"), 1}, // truncated
	    {"-b " + tag + dir.File("short-macho"), 1},
	    {"-b " + tag + dir.File("junk"), 1},    // a directory without -R
	    {"-b -R " + tag + dir.File("junk"), 1}, // nothing convertible in it
	};
	for (const Case &c : cases)
		EXPECT_EQ(Symdump(c.args), c.status) << c.args;
	EXPECT_TRUE(std::filesystem::is_empty(dir.File("tag")));
}

// An arm64 program whose functions sign their return address: the opcode
// that switches the signing state (0x2d) changes no register rule there, so
// the STACK CFI records name the registers readelf's interpreted frame
// table names and no other (read as a SPARC register-window save, it would
// give rules to x8 to x31).
TEST(SymdumpArm64, ReturnAddressSigningChangesNoRule)
{
	if (testing::FindTool({"clang"}).empty() ||
	    testing::FindTool({"ld.lld"}).empty() ||
	    testing::FindTool({"readelf"}).empty())
		RVL_MISSING_TOOL("clang, ld.lld or readelf");
	TempDir dir;
	testing::WriteFile(dir.File("f.s"), R"(	.text
	.globl f
	.type f,@function
f:
	.cfi_startproc
	hint #25
	.cfi_negate_ra_state
	stp x29, x30, [sp, #-16]!
	.cfi_def_cfa_offset 16
	.cfi_offset w30, -8
	.cfi_offset w29, -16
	mov x29, sp
	ldp x29, x30, [sp], #16
	.cfi_def_cfa_offset 0
	.cfi_restore w30
	.cfi_restore w29
	hint #29
	.cfi_negate_ra_state
	ret
	.cfi_endproc
	.size f, .-f
)");
	std::string log;
	ASSERT_TRUE(RunCommand("clang --target=aarch64-linux-gnu -nostdlib "
	                       "-static -fuse-ld=lld -Wl,-e,f -Wl,--build-id "
	                       "-o '" +
	        dir.File("f") + "' '" + dir.File("f.s") + "' 2>&1",
	    &log))
	    << log;
	// The oracle: the opcode is in the file, and readelf's table.
	std::string raw, table;
	ASSERT_TRUE(RunCommand(
	    "readelf --debug-dump=frames '" + dir.File("f") + "'", &raw));
	EXPECT_NE(raw.find("DW_CFA_AARCH64_negate_ra_state"), std::string::npos)
	    << raw;
	ASSERT_TRUE(RunCommand(
	    "readelf --debug-dump=frames-interp '" + dir.File("f") + "'",
	    &table));
	std::set<std::string> oracle;
	std::istringstream rows(table);
	for (std::string line; std::getline(rows, line);) {
		std::istringstream words(line);
		std::string first;
		words >> first;
		if (first != "LOC")
			continue;
		for (std::string w; words >> w;)
			oracle.insert(w == "CFA" ? ".cfa" : w == "ra" ? ".ra" : w);
	}
	ASSERT_EQ(oracle, (std::set<std::string>{".cfa", ".ra", "x29"}))
	    << table;

	std::string text;
	ASSERT_EQ(Symdump("'" + dir.File("f") + "'", &text), 0) << text;
	EXPECT_NE(text.find("MODULE Linux arm64 "), std::string::npos) << text;
	std::set<std::string> named;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("STACK CFI ", 0) != 0)
			continue;
		std::istringstream words(line);
		for (std::string w; words >> w;)
			if (w.size() > 1 && w.back() == ':')
				named.insert(w.substr(0, w.size() - 1));
	}
	EXPECT_EQ(named, oracle) << text;
}

} // namespace
} // namespace dumpkit
