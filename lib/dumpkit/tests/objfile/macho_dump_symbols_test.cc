/*
 * Runs DumpSymbols over Mach-O files and dSYM bundles and compares the resulting module's
 * identity, function names and stderr text with exact expectations. ReadArch carries out one full
 * read (open, optional member selection, symbol data) and hands back plain values in an Identity,
 * while ArchCount stops after opening and counts members. The first two tests build their files
 * byte by byte with MachOWriter and FatFile, so identifiers and messages can be written as
 * literals. The ToolchainMacho tests build theirs with real tools on demand and take the expected
 * UUIDs from llvm-dwarfdump.
 */
#include "dumpkit/common/mac/symdump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dumpkit/common/module.h"
#include "macho_writer.h"
#include "missing_tool.h"
#include "test_support.h"

namespace dumpkit {
namespace {

using testing::Bytes;
using testing::FatFile;
using testing::MachOWriter;
using testing::StderrCapture;
using testing::TempDir;

// Plain copies of what one read produced, so a test can inspect them after the module is gone.
// When the read fails, ok stays false, only err is filled in, and the other fields keep their
// defaults.
struct Identity {
	bool ok = false;
	std::string name, os, architecture, id, code_id, err;
	uint64_t load_address = 0;
	std::vector<std::string> functions;
};

// Reads architecture `index` (or, with -1, the default selection) of `path`.
Identity
ReadArch(
    const std::string &path, int index = -1, SymbolData data = ALL_SYMBOL_DATA)
{
	Identity out;
	// Capturing starts before the dumper exists, so messages from opening, selecting and reading
	// all end up in err.
	StderrCapture capture;
	DumpSymbols dumper(data, true);
	// A negative index short-circuits past SelectObjectFile, which leaves the choice of member to
	// ReadSymbolData.
	if (dumper.Read(path) &&
	    (index < 0 || dumper.SelectObjectFile(size_t(index)))) {
		Module *module = nullptr;
		out.ok = dumper.ReadSymbolData(&module);
		if (out.ok) {
			// A successful ReadSymbolData passes ownership of the module to the caller. It is
			// destroyed at the end of this block, which is why everything is copied out as strings
			// and numbers first.
			std::unique_ptr<Module> owned(module);
			out.name = module->name();
			out.os = module->os();
			out.architecture = module->architecture();
			out.id = module->identifier();
			out.code_id = module->code_identifier();
			out.load_address = module->load_address();
			std::vector<const Module::Function *> functions;
			module->GetFunctions(&functions);
			for (const auto *f : functions)
				out.functions.push_back(f->name);
			// Sorted so that comparisons do not depend on the order in which GetFunctions lists
			// them.
			std::sort(out.functions.begin(), out.functions.end());
		}
	}
	// Reached on failure as well as success, since the error tests look at nothing but this text.
	out.err = capture.Stop();
	return out;
}

// Gives 0 both when the file can't be read and when it reports no members. The messages are
// captured but not returned, so use ReadArch to check those.
size_t
ArchCount(const std::string &path)
{
	StderrCapture capture;
	DumpSymbols dumper(ALL_SYMBOL_DATA, true);
	size_t count = 0;
	if (dumper.Read(path))
		dumper.AvailableArchitectures(&count);
	return count;
}

// Sixteen consecutive byte values: Uuid(0x30) is 30 31 ... 3F. Giving each file or member its own
// starting value lets a test tell from the identifier alone which one was read.
Bytes
Uuid(uint8_t first)
{
	Bytes b(16);
	for (int i = 0; i < 16; i++)
		b[i] = uint8_t(first + i);
	return b;
}

// Covers how a path is turned into a file to read, with the exact message for each way that fails.
// The bundle steps build on one another: its DWARF directory is first empty, then holds one file,
// then two, so their order can't be changed.
TEST(MachoDumpSymbols, PathsAndBundles)
{
	TempDir dir;
	Identity r = ReadArch(dir.File("missing"));
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.err,
	    "Could not access object file " + dir.File("missing") +
	        ": No such file or directory\n");

	// A directory without Contents/Resources/DWARF is read as a file.
	r = ReadArch(dir.path());
	EXPECT_EQ(r.err,
	    "Error reading object file: " + dir.path() + ": Is a directory\n");

	// A FIFO is not read (and does not block).
	ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
	// Nothing has the other end of the FIFO open, so an ordinary blocking open for reading would
	// hang the test here.
	r = ReadArch(dir.File("fifo"));
	EXPECT_EQ(r.err,
	    "Error reading object file: " + dir.File("fifo") +
	        ": Invalid argument\n");

	const std::string bundle = dir.File("b.dSYM"),
	                  dwarf = bundle + "/Contents/Resources/DWARF";
	ASSERT_TRUE(testing::RunCommand("mkdir -p " + dwarf));
	// Contents/Resources/DWARF now exists but is empty. That makes the path count as a bundle,
	// unlike the plain directory above, and so yields a different message.
	r = ReadArch(bundle);
	EXPECT_EQ(r.err,
	    "Unable to find DWARF-bearing file in bundle: " + bundle + "\n");

	testing::WriteFile(dwarf + "/b",
	    MachOWriter(CPU_TYPE_X86_64, 3, true).Uuid(Uuid(0x30)).Build());
	// With exactly one entry in the DWARF directory, the bundle path stands for that entry. The
	// module is therefore named "b" after the inner file, not "b.dSYM".
	r = ReadArch(bundle);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.name, "b");
	EXPECT_EQ(r.os, "mac");
	EXPECT_EQ(r.architecture, "x86_64");
	// An identifier is the 16 UUID bytes in stored order as uppercase hex, followed by one "0": 32
	// + 1 = 33 characters.
	EXPECT_EQ(r.id, "303132333435363738393A3B3C3D3E3F0");
	EXPECT_EQ(r.code_id, "");

	testing::WriteFile(
	    dwarf + "/.DS_Store", std::string("x")); // hidden files count
	r = ReadArch(bundle);
	EXPECT_EQ(r.err, "Too many DWARF files in bundle: " + bundle + "\n");

	// A fat file of no members.
	testing::WriteFile(
	    dir.File("nofat"), Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0});
	// The eight bytes are the big-endian fat magic and a member count of 0. The header itself is
	// well formed, so the complaint is about the count and not about the file type.
	r = ReadArch(dir.File("nofat"));
	EXPECT_EQ(r.err,
	    "Fat binary file contains *no* architectures: " +
	        dir.File("nofat") + "\n");
	testing::WriteFile(dir.File("junk"), std::string("junk junk"));
	r = ReadArch(dir.File("junk"));
	EXPECT_EQ(r.err,
	    dir.File("junk") +
	        ": file is neither a fat binary file nor a Mach-O object "
	        "file\n");
}

// Each block writes its own file into the shared temporary directory and checks how CPU type and
// subtype become an architecture name, which member gets read, and what goes to stderr.
TEST(MachoDumpSymbols, ArchitecturesOfWrittenFiles)
{
	TempDir dir;
	// A thin 32-bit x86 file is named x86 and its messages carry only the path.
	testing::WriteFile(
	    dir.File("i386"), MachOWriter(CPU_TYPE_X86, 3, false).Build());
	Identity r = ReadArch(dir.File("i386"));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.architecture, "x86");
	// The writer was given no UUID and no sections, so the identifier falls back to the digest of
	// empty input, with the usual "0" appended.
	EXPECT_EQ(r.id,
	    "D41D8CD98F00B204E9800998ECF8427E0"); // MD5 of no section bytes

	// armv7 (12, 9) maps to the arm row and armv7s (12, 11) to its own record.
	const Bytes armv7 =
	    MachOWriter(CPU_TYPE_ARM, 9, false).Uuid(Uuid(0x70)).Build();
	const Bytes armv7s =
	    MachOWriter(CPU_TYPE_ARM, 11, false).Uuid(Uuid(0x80)).Build();
	testing::WriteFile(dir.File("arm"),
	    FatFile({{CPU_TYPE_ARM, 9, armv7}, {CPU_TYPE_ARM, 11, armv7s}}));
	EXPECT_EQ(ArchCount(dir.File("arm")), 2u);
	// Each call opens the file with a new DumpSymbols, so selecting member 0 has no influence on
	// the read of member 1.
	Identity a0 = ReadArch(dir.File("arm"), 0),
	         a1 = ReadArch(dir.File("arm"), 1);
	EXPECT_EQ(a0.architecture, "arm");
	EXPECT_EQ(a0.id, "707172737475767778797A7B7C7D7E7F0");
	EXPECT_EQ(a1.architecture, "armv7s");
	EXPECT_EQ(a1.id, "808182838485868788898A8B8C8D8E8F0");
	{
		// DumpSymbols is used directly here because ReadArch can select only by index. One capture
		// spans both dumpers, and its text is searched for a fragment instead of being compared
		// whole.
		StderrCapture capture;
		DumpSymbols dumper(ALL_SYMBOL_DATA, true);
		ASSERT_TRUE(dumper.Read(dir.File("arm")));
		// Subtype 0 equals neither member's subtype (9 and 11), so this succeeds only through
		// best-match selection. The identifier check below shows that the armv7 member was taken.
		ASSERT_TRUE(dumper.SetArchitecture(
		    CPU_TYPE_ARM, 0)); // best match: the first member
		Module *m = nullptr;
		ASSERT_TRUE(dumper.ReadSymbolData(&m));
		EXPECT_EQ(m->identifier(), a0.id);
		// The caller owns the module after a successful read. The second read below is expected to
		// fail, so it leaves nothing to delete.
		delete m;
		// No member matches the local x86_64 and none is selected: ambiguous.
		DumpSymbols unselected(ALL_SYMBOL_DATA, true);
		ASSERT_TRUE(unselected.Read(dir.File("arm")));
		EXPECT_FALSE(unselected.ReadSymbolData(&m));
		EXPECT_NE(capture.Stop().find(
		              "none of which match the current architecture"),
		    std::string::npos);
	}

	// arm64 and arm64e (with its capability bit) map to one record; selection
	// by index gives each member its own identifier.
	const int32_t arm64e_subtype = int32_t(0x80000002);
	const Bytes arm64 =
	    MachOWriter(CPU_TYPE_ARM64, 0, true).Uuid(Uuid(0x10)).Build();
	const Bytes arm64e = MachOWriter(CPU_TYPE_ARM64, arm64e_subtype, true)
	                         .Uuid(Uuid(0x20))
	                         .Build();
	testing::WriteFile(dir.File("a64"),
	    FatFile({{CPU_TYPE_ARM64, 0, arm64},
	        {CPU_TYPE_ARM64, arm64e_subtype, arm64e}}));
	// Both members report the architecture "arm64", so the name can't show which was read. The
	// identifiers can: they start with 10 and 20, the first bytes passed to Uuid.
	Identity e0 = ReadArch(dir.File("a64"), 0),
	         e1 = ReadArch(dir.File("a64"), 1);
	ASSERT_TRUE(e1.ok) << e1.err;
	EXPECT_EQ(e0.id, "101112131415161718191A1B1C1D1E1F0");
	EXPECT_EQ(e1.id, "202122232425262728292A2B2C2D2E2F0");
	EXPECT_EQ(e1.architecture, "arm64");

	// A PowerPC file with call-frame sections: no register table, still read.
	testing::WriteFile(dir.File("ppc"),
	    MachOWriter(CPU_TYPE_POWERPC, 0, false, true)
	        .Segment(
	            "__TEXT", 0x1000, {{"__eh_frame", Bytes(8, 0), 0x1000}})
	        .Segment("__DWARF", 0, {{"__debug_frame", Bytes(8, 0), 0}})
	        .Uuid(Uuid(0))
	        .Build());
	// Lacking register names costs the module its call-frame data but not its identity: the read
	// still succeeds, and the load address is the 0x1000 given to __TEXT.
	r = ReadArch(dir.File("ppc"));
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.architecture, "ppc");
	EXPECT_EQ(r.load_address, 0x1000u);
	// The text is expected twice because the file has two call-frame sections, __eh_frame and
	// __debug_frame. The note about the absent __debug_info comes between them, so the comparison
	// also fixes the order of the messages.
	const std::string line = dir.File("ppc") +
	    ": cannot convert DWARF call frame information for architecture "
	    "'ppc' "
	    "to Dumpkit symbol file: no register name table\n";
	EXPECT_EQ(r.err,
	    line + dir.File("ppc") +
	        ": __DWARF segment of file has no __debug_info section\n" +
	        line);

	// Messages about a member of a fat file name its architecture.
	testing::WriteFile(dir.File("fatppc"),
	    FatFile({{CPU_TYPE_X86, 3,
	                 MachOWriter(CPU_TYPE_X86, 3, false).Build()},
	        {CPU_TYPE_POWERPC, 0, testing::ReadFile(dir.File("ppc"))}}));
	r = ReadArch(dir.File("fatppc"), 1);
	ASSERT_TRUE(r.ok) << r.err;
	// Requiring position 0 pins the whole prefix, path and architecture included, to the start of
	// the output. Whatever follows it is left open.
	EXPECT_EQ(r.err.find(dir.File("fatppc") +
	              ", architecture ppc: cannot convert DWARF call frame "
	              "information for architecture 'ppc'"),
	    0u)
	    << r.err;

	// A dSYM-like file: __TEXT without file contents still gives the load
	// address; the DWARF in __DWARF gives the function.
	Bytes abbrev, info;
	// The function's address, 0x100000f00, is also the address given to __text below, so the DWARF
	// describes code inside the __TEXT segment.
	testing::MinimalDwarfUnit("dsymfunc", 0x100000f00, &abbrev, &info);
	testing::WriteFile(dir.File("dsym"),
	    MachOWriter(CPU_TYPE_X86_64, 3, true, false, 0xA)
	        .Segment("__TEXT", 0x100000000,
	            {{"__text", Bytes(16, 0x90), 0x100000f00, 0, false},
	                {"__eh_frame", Bytes(16, 0), 0x100000f80, 0, false}},
	            /*file_contents=*/false)
	        .Segment("__DWARF", 0x100002000,
	            {{"__debug_info", info, 0x100002000},
	                {"__debug_abbrev", abbrev, 0x100002100}})
	        .Uuid(Uuid(0x40))
	        .Build());
	r = ReadArch(dir.File("dsym"));
	ASSERT_TRUE(r.ok) << r.err;
	// This is the address of the __TEXT segment itself, not that of its __text section, 0xf00
	// higher.
	EXPECT_EQ(r.load_address, 0x100000000u);
	EXPECT_EQ(r.functions, std::vector<std::string>{"dsymfunc"});
	// The __eh_frame section is listed but has no bytes in the file, and that must not cause a
	// warning.
	EXPECT_EQ(r.err, "");
	// With ONLY_CFI the DWARF is not read.
	EXPECT_TRUE(ReadArch(dir.File("dsym"), -1, ONLY_CFI).functions.empty());

	// No identifier: the walker rejects a command of size 0.
	Bytes broken =
	    MachOWriter(CPU_TYPE_X86_64, 3, true).Command(0x99, {}).Build();
	const uint32_t zero = 0;
	// The 64-bit header takes 32 bytes and the command number 4 more, so offset 36 is the size
	// field of the first load command. Zero reads the same in either byte order.
	memcpy(&broken[36], &zero, 4);
	testing::WriteFile(dir.File("broken"), broken);
	r = ReadArch(dir.File("broken"));
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.err,
	    "Unable to calculate UUID of mach-o binary " + dir.File("broken") +
	        "!\n");

	// A selected member whose CPU type has no record.
	testing::WriteFile(dir.File("ppc64"),
	    MachOWriter(CPU_TYPE_POWERPC64, 0, true, true).Build());
	// The file is well formed, so the failure comes from the CPU type alone. Only the result is
	// checked, not the message.
	EXPECT_FALSE(ReadArch(dir.File("ppc64")).ok);
}

// Files made by clang, ld64.lld, dsymutil and llvm-lipo, checked against
// llvm-dwarfdump --uuid.
class ToolchainMacho : public ::testing::Test {
protected:
	// Runs once for the whole suite. dir_ is created only when every tool was found, so a null
	// dir_ is what tells SetUp that the tests can't run.
	static void
	SetUpTestSuite()
	{
		clang_ = testing::FindTool({"clang", "clang-14"});
		ld64_ = testing::FindTool({"ld64.lld", "ld64.lld-14"});
		lipo_ = testing::FindTool({"llvm-lipo", "llvm-lipo-14"});
		dsymutil_ = testing::FindTool({"dsymutil", "dsymutil-14"});
		dwarfdump_ =
		    testing::FindTool({"llvm-dwarfdump", "llvm-dwarfdump-14"});
		if (clang_.empty() || ld64_.empty() || lipo_.empty() ||
		    dsymutil_.empty() || dwarfdump_.empty())
			return;
		dir_ = new TempDir;
		// The linker is later given _main as entry point, and the dSYM test looks for both
		// function names, so keep main and bfunc when editing this source.
		testing::WriteFile(dir_->File("b.c"),
		    std::string("int bfunc(int x) { return x * 2; }\n"
		                "int main(void) { return bfunc(3); }\n"));
	}
	static void
	TearDownTestSuite()
	{
		// dir_ is still null if a tool was not found, and deleting a null pointer does nothing.
		delete dir_;
		dir_ = nullptr;
	}
	void
	SetUp() override
	{
		if (!dir_)
			RVL_MISSING_TOOL(
			    "clang, ld64.lld, llvm-lipo, dsymutil or "
			    "llvm-dwarfdump");
	}
	// llvm-dwarfdump's UUIDs in member order, dashes removed, plus "0".
	static std::vector<std::string>
	Uuids(const std::string &path)
	{
		std::string out;
		testing::RunCommand(dwarfdump_ + " --uuid " + path, &out);
		std::vector<std::string> ids;
		// "UUID: " is 6 characters long and the dashed UUID 36. Removing its 4 dashes leaves 32
		// hex digits, and the added "0" makes the 33 characters of a module identifier. If the
		// command fails there are no matches, and the caller's size check reports it.
		for (size_t at = out.find("UUID: "); at != std::string::npos;
		     at = out.find("UUID: ", at + 1)) {
			std::string id = out.substr(at + 6, 36);
			id.erase(
			    std::remove(id.begin(), id.end(), '-'), id.end());
			ids.push_back(id + "0");
		}
		return ids;
	}
	// The path of fixture `name`, built (with what it needs) on first use.
	static std::string
	Path(const std::string &name)
	{
		const std::string path = dir_->File(name);
		struct stat st;
		// An existing file counts as built, so every fixture is made at most once per suite
		// however often the tests ask for it.
		if (stat(path.c_str(), &st) == 0)
			return path;
		// Command results are not examined here. The path is returned either way, and a fixture
		// that was not built shows up in the tests' member counts.
		auto run = [](const std::string &cmd) {
			testing::RunCommand(cmd);
		};
		if (name == "x86_64.o" || name == "arm64.o" ||
		    name == "i386.o") {
			// Drops the two characters of ".o": "arm64.o" becomes "arm64".
			const std::string arch =
			    name.substr(0, name.size() - 2);
			const std::string os = arch == "i386"
			    ? "-apple-macosx10.13"
			    : "-apple-macosx11.0";
			run(clang_ + " -target " + arch + os + " -g -c " +
			    dir_->File("b.c") + " -o " + path);
		} else if (name == "x86_64" || name == "arm64") {
			// The nested Path call builds the object first. The same recursion lets "fat.dSYM"
			// pull in both thin dSYMs, their linked images and the objects under those.
			run(ld64_ + " -arch " + name +
			    " -platform_version macos 11.0 11.0 -e _main -o " +
			    path + " " + Path(name + ".o"));
		} else if (name == "fat") {
			// The tests address members by index and expect x86_64 at 0 and arm64 at 1.
			run(lipo_ + " -create " + Path("x86_64") + " " +
			    Path("arm64") + " -output " + path);
		} else if (name == "fat.o") {
			run(lipo_ + " -create " + Path("i386.o") + " " +
			    Path("x86_64.o") + " -output " + path);
		} else if (name == "x.dSYM" || name == "a.dSYM") {
			// dsymutil follows the image's debug map back to the object files, so those have to
			// stay in dir_ after linking.
			run(dsymutil_ + " " +
			    Path(name == "x.dSYM" ? "x86_64" : "arm64") +
			    " -o " + path);
		} else if (name == "fat.dSYM") {
			// The per-architecture DWARF files joined by lipo (dsymutil itself
			// would need Apple's lipo for this).
			run("mkdir -p " + path +
			    "/Contents/Resources/DWARF && " + lipo_ +
			    " -create " + Path("x.dSYM") +
			    "/Contents/Resources/DWARF/x86_64 " +
			    Path("a.dSYM") +
			    "/Contents/Resources/DWARF/arm64 -output " + path +
			    "/Contents/Resources/DWARF/fat");
		}
		return path;
	}
	// Static because the built fixtures are shared by all tests of the suite, while gtest creates
	// a new fixture object for each test.
	static TempDir *dir_;
	static std::string clang_, ld64_, lipo_, dsymutil_, dwarfdump_;
};
TempDir *ToolchainMacho::dir_ = nullptr;
std::string ToolchainMacho::clang_, ToolchainMacho::ld64_,
    ToolchainMacho::lipo_, ToolchainMacho::dsymutil_,
    ToolchainMacho::dwarfdump_;

TEST_F(ToolchainMacho, ThinFatAndDsymIdentifiers)
{
	// architectures lists the expected names in member order. name is the expected module name,
	// which for a bundle is that of the DWARF file inside it: "x.dSYM" gives "x86_64".
	struct Case {
		const char *path;
		std::vector<std::string> architectures;
		std::string name;
	};
	const Case cases[] = {
	    {"x86_64", {"x86_64"}, "x86_64"},
	    {"arm64", {"arm64"}, "arm64"},
	    {"fat", {"x86_64", "arm64"}, "fat"},
	    {"x.dSYM", {"x86_64"}, "x86_64"},
	    {"fat.dSYM", {"x86_64", "arm64"}, "fat"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		const std::vector<std::string> uuids = Uuids(Path(c.path));
		// Both sizes are asserted before the loop, so uuids[k] stays in range and every member
		// gets compared.
		ASSERT_EQ(uuids.size(), c.architectures.size());
		ASSERT_EQ(ArchCount(Path(c.path)), c.architectures.size());
		for (size_t k = 0; k < c.architectures.size(); k++) {
			Identity r = ReadArch(Path(c.path), int(k));
			ASSERT_TRUE(r.ok) << r.err;
			EXPECT_EQ(r.architecture, c.architectures[k]);
			EXPECT_EQ(r.id, uuids[k]);
			EXPECT_EQ(r.code_id, "");
			EXPECT_EQ(r.os, "mac");
			EXPECT_EQ(r.name, c.name);
		}
	}
	// The dSYM's DWARF gives the functions and the __TEXT load address.
	Identity dsym = ReadArch(Path("x.dSYM"));
	ASSERT_TRUE(dsym.ok);
	EXPECT_EQ(dsym.load_address, 0x100000000u);
	// Searches for the name instead of comparing the whole list, so further functions in the
	// module do no harm.
	EXPECT_TRUE(std::find(dsym.functions.begin(), dsym.functions.end(),
	                "bfunc") != dsym.functions.end())
	    << dsym.err;
	EXPECT_TRUE(std::find(dsym.functions.begin(), dsym.functions.end(),
	                "main") != dsym.functions.end());
}

// Object files carry no LC_UUID: the identifier is the MD5 of their
// section bytes; i386 is named x86.
TEST_F(ToolchainMacho, FatObjectFiles)
{
	ASSERT_EQ(ArchCount(Path("fat.o")), 2u);
	Identity i386 = ReadArch(Path("fat.o"), 0),
	         x64 = ReadArch(Path("fat.o"), 1);
	ASSERT_TRUE(i386.ok) << i386.err;
	ASSERT_TRUE(x64.ok) << x64.err;
	EXPECT_EQ(i386.architecture, "x86");
	EXPECT_EQ(x64.architecture, "x86_64");
	// 32 hex digits of MD5 plus the trailing "0". The digest depends on what clang generates, so
	// only its length and its difference from the other member are checked.
	EXPECT_EQ(i386.id.size(), 33u);
	EXPECT_NE(i386.id, x64.id);
	// The thin object gives the same identifier as its fat member.
	EXPECT_EQ(ReadArch(Path("x86_64.o")).id, x64.id);
}

} // namespace
} // namespace dumpkit
