#include "dumpkit/common/linux/dump_symbols.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/linux/elfutils.h"
#include "dumpkit/common/module.h"
#include "elf_writer.h"
#include "missing_tool.h"
#include "test_support.h"

namespace dumpkit {
namespace {

using testing::Bytes;
using testing::ElfNote;
using testing::ElfWriter;
using testing::StderrCapture;
using testing::TempDir;

const DumpOptions kServerOptions(ALL_SYMBOL_DATA, true, false);

struct ReadResult {
	bool ok;
	std::unique_ptr<Module> module;
	std::string err;
};

ReadResult
Read(const std::string &path, const std::vector<std::string> &dirs = {},
    const DumpOptions &options = kServerOptions)
{
	StderrCapture capture;
	Module *module = nullptr;
	bool ok = ReadSymbolData(path, dirs, options, &module);
	return {ok, std::unique_ptr<Module>(module), capture.Stop()};
}

std::vector<std::string>
FunctionNames(const Module &m)
{
	std::vector<const Module::Function *> functions;
	m.GetFunctions(&functions);
	std::vector<std::string> names;
	for (const auto *f : functions)
		names.push_back(f->name);
	std::sort(names.begin(), names.end());
	return names;
}

bool
HasFunction(const Module &m, const std::string &name)
{
	std::vector<std::string> names = FunctionNames(m);
	return std::find(names.begin(), names.end(), name) != names.end();
}

// The number of source lines of the module's functions: none when only the
// symbol table was read (its functions cover their extent without lines).
size_t
LineCount(const Module &m)
{
	std::vector<const Module::Function *> functions;
	m.GetFunctions(&functions);
	size_t lines = 0;
	for (const auto *f : functions)
		lines += f->lines.size();
	return lines;
}

// The debug identifier readelf's build id gives: GUID-ordered, plus "0".
std::string
BuildIdOf(const std::string &path)
{
	std::string out;
	testing::RunCommand("readelf -n " + path, &out);
	size_t at = out.find("Build ID: ");
	if (at == std::string::npos)
		return "";
	std::string hex = out.substr(at + 10, out.find('\n', at) - at - 10);
	for (char &c : hex)
		c = char(toupper(c));
	return hex;
}

std::string
GuidForm(const std::string &b)
{
	return b.substr(6, 2) + b.substr(4, 2) + b.substr(2, 2) +
	    b.substr(0, 2) + b.substr(10, 2) + b.substr(8, 2) +
	    b.substr(14, 2) + b.substr(12, 2) + b.substr(16, 16) + "0";
}

TEST(ElfDumpSymbols, FilesThatAreNotElf)
{
	TempDir dir;
	Module *untouched = reinterpret_cast<Module *>(0x1);
	{
		StderrCapture capture;
		EXPECT_FALSE(ReadSymbolData(
		    dir.File("missing"), {}, kServerOptions, &untouched));
		EXPECT_EQ(capture.Stop(),
		    "Failed to open ELF file '" + dir.File("missing") +
		        "': No such file or directory\n");
		EXPECT_EQ(untouched, reinterpret_cast<Module *>(0x1));
	}
	testing::WriteFile(dir.File("empty"), std::string());
	EXPECT_EQ(Read(dir.File("empty"))
	              .err.find("Failed to mmap ELF file '" +
	                  dir.File("empty") + "': "),
	    0u);
	testing::WriteFile(dir.File("text"), std::string("just some text\n"));
	ReadResult text = Read(dir.File("text"));
	EXPECT_FALSE(text.ok);
	EXPECT_EQ(text.err, "Not a valid ELF file: " + dir.File("text") + "\n");

	// A FIFO neither blocks the read nor maps.
	ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
	EXPECT_EQ(Read(dir.File("fifo"))
	              .err.find("Failed to mmap ELF file '" + dir.File("fifo") +
	                  "': "),
	    0u);

	ElfWriter bad_class;
	bad_class.set_class_byte(3);
	testing::WriteFile(dir.File("class3"), bad_class.Build());
	ReadResult class3 = Read(dir.File("class3"));
	EXPECT_FALSE(class3.ok);
	EXPECT_EQ(class3.err, "");
}

// Writer-made files for the identity and usability rules.
TEST(ElfDumpSymbols, IdentityAndUsabilityOfWrittenFiles)
{
	TempDir dir;
	const Bytes build_id = {0xAB, 0xCD, 0xEF, 0x01, 0x23};
	auto write = [&](const std::string &name, auto fill) {
		ElfWriter w;
		w.AddSegment(4, ElfNote(3, "GNU", build_id));
		fill(w);
		testing::WriteFile(dir.File(name), w.Build());
		return dir.File(name);
	};

	// Only a build id: no debugging information, nothing usable.
	std::string bare = write("bare", [](ElfWriter &) {});
	ReadResult r = Read(bare);
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.err,
	    bare +
	        ": file contains no debugging information (no \".stab\" or "
	        "\".debug_info\" "
	        "sections)\n");

	// A symbol table is usable without debugging information.
	synth::Section symbols;
	testing::ElfSymbol(&symbols, true, 0, 0, 0, 0, 0);
	testing::ElfSymbol(&symbols, true, 1, 0x1040, 16, 2, 1);
	std::string with_symtab = write("symtab", [&](ElfWriter &w) {
		w.AddSection(".symtab", 2, symbols.bytes());
		w.AddSection(".strtab", 3, {0, 's', 't', 'a', 'r', 't', 0});
		w.AddSegment(1, Bytes(16, 0), 0x400000);
	});
	r = Read(with_symtab);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.module->name(), "symtab");
	EXPECT_EQ(r.module->os(), "Linux");
	EXPECT_EQ(r.module->architecture(), "x86_64");
	EXPECT_EQ(r.module->identifier(), "01EFCDAB0023000000000000000000000");
	EXPECT_EQ(r.module->code_identifier(), "ABCDEF0123");
	EXPECT_EQ(r.module->load_address(), 0x400000u);
	// The symbol, 16 bytes long, is a function of that extent.
	EXPECT_EQ(FunctionNames(*r.module), std::vector<std::string>{"start"});
	EXPECT_EQ(r.module->extern_count(), 0u);

	// With debug directories, a file without debugging information and
	// without a debug link is still read, with its own symbols.
	r = Read(with_symtab, {dir.path()});
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(FunctionNames(*r.module), std::vector<std::string>{"start"});
	EXPECT_NE(r.err.find(with_symtab +
	              " does not contain a .gnu_debuglink section.\n"),
	    std::string::npos);
	EXPECT_NE(r.err.find(with_symtab +
	              ": no separate debug file found in the debug "
	              "directories; only the file's own symbols are used\n"),
	    std::string::npos)
	    << r.err;

	// Unknown machine (RISC-V): the identifier is found, the architecture not.
	std::string riscv =
	    write("riscv", [](ElfWriter &w) { w.set_machine(243); });
	r = Read(riscv);
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(
	    r.err, riscv + ": unrecognized ELF machine architecture: 243\n");

	// Neither identifier nor architecture: only the identifier message.
	ElfWriter nothing;
	nothing.set_machine(243);
	testing::WriteFile(dir.File("nothing"), nothing.Build());
	r = Read(dir.File("nothing"));
	EXPECT_EQ(r.err,
	    dir.File("nothing") + ": unable to generate file identifier\n");

	// A bad data-encoding byte is found after the module is built.
	std::string encoding =
	    write("encoding", [](ElfWriter &w) { w.set_data_byte(0); });
	r = Read(encoding);
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.err, "bad data encoding in ELF header: 0\n");

	// CFI for a machine without a register table is not usable.
	std::string ppc_cfi = write("ppc", [](ElfWriter &w) {
		w.set_machine(20);
		w.AddSection(".eh_frame", 1, Bytes(16, 0));
	});
	r = Read(ppc_cfi);
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.err,
	    ppc_cfi +
	        ": unrecognized ELF machine architecture '20'; cannot convert "
	        "DWARF call "
	        "frame information\n" +
	        ppc_cfi +
	        ": file contains no debugging information (no \".stab\" or "
	        "\".debug_info\" "
	        "sections)\n");
	std::string x64_cfi = write("x64cfi",
	    [](ElfWriter &w) { w.AddSection(".eh_frame", 1, Bytes(4, 0)); });
	EXPECT_TRUE(Read(x64_cfi).ok);
	EXPECT_FALSE(Read(x64_cfi, {}, DumpOptions(NO_CFI, true, false)).ok);
}

TEST(ElfDumpSymbols, MipsDwarfSectionType)
{
	TempDir dir;
	Bytes abbrev, info;
	testing::MinimalDwarfUnit("mipsfunc", 0x1000, &abbrev, &info);
	for (uint16_t machine : {uint16_t(8), uint16_t(62)}) {
		SCOPED_TRACE(machine);
		ElfWriter w(2, false, machine);
		w.AddSegment(4, ElfNote(3, "GNU", {1, 2, 3, 4}));
		w.AddSection(".debug_info", 0x7000001e, info);
		w.AddSection(".debug_abbrev", 1, abbrev);
		testing::WriteFile(dir.File("m"), w.Build());
		ReadResult r = Read(dir.File("m"));
		if (machine == 8) {
			ASSERT_TRUE(r.ok) << r.err;
			EXPECT_EQ(r.module->architecture(), "mips");
			EXPECT_EQ(FunctionNames(*r.module),
			    std::vector<std::string>{"mipsfunc"});
		} else {
			EXPECT_FALSE(
			    r.ok); // ignored outside MIPS: no debugging information
			EXPECT_NE(r.err.find(
			              "file contains no debugging information"),
			    std::string::npos);
		}
	}
}

// A file symdump maps itself gives back the pages of the units it has read
// as it goes; an image the caller holds in memory is left as it is. Both
// readings of a file whose units span a few MiB find every function.
TEST(ElfDumpSymbols, ManyUnitsReadAlikeFromTheFileAndFromMemory)
{
	TempDir dir;
	const int kUnits = 60000; // about 2.2 MiB of .debug_info
	Bytes abbrev, info, units;
	for (int i = 0; i < kUnits; i++) {
		testing::MinimalDwarfUnit("f" + std::to_string(i),
		    0x1000 + 0x10 * uint64_t(i), &abbrev, &info);
		units.insert(units.end(), info.begin(), info.end());
	}
	ElfWriter w;
	w.AddSegment(4, ElfNote(3, "GNU", {1, 2, 3, 4}));
	w.AddSection(".debug_info", 1, units);
	w.AddSection(".debug_abbrev", 1, abbrev);
	const Bytes image = w.Build();
	testing::WriteFile(dir.File("many"), image);
	ReadResult mapped = Read(dir.File("many"));
	ASSERT_TRUE(mapped.ok) << mapped.err;
	EXPECT_EQ(mapped.module->function_count(), size_t(kUnits));

	Bytes memory = image;
	Module *raw = nullptr;
	StderrCapture capture;
	ASSERT_TRUE(ReadSymbolDataInternal(memory.data(), memory.size(),
	    dir.File("many"), {}, kServerOptions, &raw));
	capture.Stop();
	std::unique_ptr<Module> from_memory(raw);
	EXPECT_TRUE(memory == image);
	EXPECT_EQ(FunctionNames(*from_memory), FunctionNames(*mapped.module));
}

// A unit header that cannot be trusted ends the DWARF walk with a warning;
// a file of whose debugging information no unit could be read is refused
// rather than read as a module without functions.
TEST(ElfDumpSymbols, MalformedDwarfOfWhichNothingWasReadIsRefused)
{
	TempDir dir;
	ElfWriter w;
	w.AddSegment(4, ElfNote(3, "GNU", {1, 2, 3, 4, 5, 6, 7, 8}));
	// Unit length 7, version 4, abbrev offset 0, address size 2.
	w.AddSection(".debug_info", 1, {7, 0, 0, 0, 4, 0, 0, 0, 0, 0, 2});
	w.AddSection(".debug_abbrev", 1, {0});
	testing::WriteFile(dir.File("bad"), w.Build());
	ReadResult r = Read(dir.File("bad"));
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.err,
	    dir.File("bad") +
	        ": malformed DWARF unit header at .debug_info offset 0x0; the "
	        "remaining units are skipped\n" +
	        dir.File("bad") + ": none of its 1 DWARF units could be read\n");
}

// Files built by the local toolchain, each on first use by a test.
class ToolchainElf : public ::testing::Test {
protected:
	static void
	SetUpTestSuite()
	{
		if (testing::FindTool({"gcc"}).empty() ||
		    testing::FindTool({"readelf"}).empty())
			return;
		dir_ = new TempDir;
		testing::WriteFile(dir_->File("a.c"),
		    std::string("static int helper(int x) { return x + 1; }\n"
		                "int triple(int x) { return helper(x) * 3; }\n"
		                "int main(void) { return triple(1); }\n"));
	}
	static void
	TearDownTestSuite()
	{
		delete dir_;
		dir_ = nullptr;
	}
	void
	SetUp() override
	{
		if (!dir_)
			RVL_MISSING_TOOL("gcc or readelf");
	}
	// The path of fixture `name`, built when first asked for.
	static std::string
	Path(const std::string &name)
	{
		static const std::pair<const char *, const char *> kRecipes[] =
		    {
		        {"x64", "-g -gdwarf-4 -O0"},
		        {"nopie", "-g -gdwarf-4 -O0 -no-pie"},
		        {"gz", "-g -gdwarf-4 -O0 -gz"},
		        {"dwarf5", "-g -O0"},
		        {"stabs", "-gstabs -O0"},
		    };
		const std::string path = dir_->File(name);
		struct stat st;
		if (stat(path.c_str(), &st) == 0)
			return path;
		for (const auto &recipe : kRecipes) {
			if (name == recipe.first)
				testing::RunCommand(std::string("gcc ") +
				    recipe.second + " -o " + path + " " +
				    dir_->File("a.c"));
		}
		if (name == "stripped")
			testing::RunCommand(
			    "strip -o " + path + " " + Path("x64"));
		return path;
	}
	static TempDir *dir_;
};
TempDir *ToolchainElf::dir_ = nullptr;

TEST_F(ToolchainElf, ReadsCompiledFiles)
{
	for (const char *name : {"x64", "nopie", "gz", "dwarf5"}) {
		SCOPED_TRACE(name);
		ReadResult r = Read(Path(name));
		ASSERT_TRUE(r.ok) << r.err;
		const std::string build_id = BuildIdOf(Path(name));
		ASSERT_EQ(build_id.size(), 40u);
		EXPECT_EQ(r.module->name(), name);
		EXPECT_EQ(r.module->os(), "Linux");
		EXPECT_EQ(r.module->architecture(), "x86_64");
		EXPECT_EQ(r.module->code_identifier(), build_id);
		EXPECT_EQ(r.module->identifier(), GuidForm(build_id));
		EXPECT_GT(r.module->extern_count(), 0u);
		EXPECT_FALSE(r.module->stack_frame_entries().empty());
		// DWARF 4 and 5, compressed or not, give the functions.
		EXPECT_TRUE(HasFunction(*r.module, "triple")) << r.err;
		EXPECT_TRUE(HasFunction(*r.module, "helper"));
		EXPECT_TRUE(HasFunction(*r.module, "main"));
	}
	EXPECT_EQ(Read(Path("x64")).module->load_address(), 0u);
	EXPECT_EQ(Read(Path("nopie")).module->load_address(), 0x400000u);
	// Compressed and plain debugging information give the same functions.
	EXPECT_EQ(FunctionNames(*Read(Path("gz")).module),
	    FunctionNames(*Read(Path("x64")).module));
}

// A compressed section whose header claims more than its bytes can expand
// to is left out with a message, before anything is allocated for it.
TEST_F(ToolchainElf, CompressedSectionsAreInflatedWithinTheirBounds)
{
	std::vector<uint8_t> elf = testing::ReadFile(Path("gz"));
	ASSERT_GT(elf.size(), 64u);
	auto u64 = [&](size_t at) {
		uint64_t v;
		memcpy(&v, &elf[at], 8);
		return v;
	};
	const uint64_t shoff = u64(0x28);
	uint16_t shnum, shstrndx;
	memcpy(&shnum, &elf[0x3c], 2);
	memcpy(&shstrndx, &elf[0x3e], 2);
	const uint64_t names = u64(size_t(shoff) + 64 * shstrndx + 24);
	bool patched = false;
	for (uint16_t i = 0; i < shnum; i++) {
		const size_t sh = size_t(shoff) + 64 * size_t(i);
		uint32_t name;
		memcpy(&name, &elf[sh], 4);
		if (strcmp(reinterpret_cast<const char *>(
		               &elf[size_t(names) + name]),
		        ".debug_info") != 0)
			continue;
		ASSERT_TRUE(u64(sh + 8) & 0x800); // SHF_COMPRESSED
		const uint64_t claimed = uint64_t(1) << 40;
		memcpy(&elf[size_t(u64(sh + 24)) + 8], &claimed, 8); // ch_size
		patched = true;
	}
	ASSERT_TRUE(patched);
	const std::string path = Path("gz") + "-claims";
	testing::WriteFile(path, elf);
	ReadResult r = Read(path);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_NE(r.err.find("cannot decompress section '.debug_info'"),
	    std::string::npos)
	    << r.err;
	// Only the symbol table's functions, without lines.
	EXPECT_FALSE(FunctionNames(*r.module).empty());
	EXPECT_EQ(LineCount(*r.module), 0u);
}

TEST_F(ToolchainElf, StabsDebuggingInformation)
{
	ReadResult r = Read(Path("stabs"));
	if (!r.ok && r.err.find("Failed to open") == 0)
		GTEST_SKIP() << "gcc without -gstabs";
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_TRUE(HasFunction(*r.module, "triple")) << r.err;
	EXPECT_TRUE(HasFunction(*r.module, "main"));
}

TEST_F(ToolchainElf, StrippedExecutableUsesItsDynamicSymbolsAndCfi)
{
	ReadResult r = Read(Path("stripped"));
	ASSERT_TRUE(r.ok) << r.err;
	// The CFI converter's own warnings come first.
	const std::string message = Path("stripped") +
	    ": file contains no debugging information (no \".stab\" or "
	    "\".debug_info\" sections)\n";
	ASSERT_GE(r.err.size(), message.size());
	EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
	EXPECT_EQ(r.module->code_identifier(), BuildIdOf(Path("x64")));
	EXPECT_TRUE(FunctionNames(*r.module).empty());
	EXPECT_FALSE(r.module->stack_frame_entries().empty());

	DumpOptions only_cfi(ONLY_CFI, true, false);
	r = Read(Path("x64"), {}, only_cfi);
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.module->extern_count(), 0u);
	EXPECT_TRUE(FunctionNames(*r.module).empty());
	EXPECT_FALSE(r.module->stack_frame_entries().empty());

	DumpOptions no_cfi(NO_CFI, true, false);
	r = Read(Path("x64"), {}, no_cfi);
	ASSERT_TRUE(r.ok);
	EXPECT_TRUE(r.module->stack_frame_entries().empty());
	EXPECT_TRUE(HasFunction(*r.module, "main"));
}

TEST_F(ToolchainElf, FollowsTheDebugLink)
{
	const std::string exe = Path("linked"), dbg_dir = Path("debug");
	mkdir(dbg_dir.c_str(), 0755);
	ASSERT_TRUE(testing::RunCommand("objcopy --only-keep-debug " +
	    Path("x64") + " " + dbg_dir + "/linked.debug"));
	ASSERT_TRUE(testing::RunCommand("cd " + dbg_dir +
	    " && objcopy --strip-debug "
	    "--add-gnu-debuglink=linked.debug " +
	    Path("x64") + " " + exe));
	ReadResult r = Read(exe, {Path("nowhere"), dbg_dir});
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_NE(r.err.find(
	              "Found debugging info in " + dbg_dir + "/linked.debug\n"),
	    std::string::npos);
	// A file whose debug file is found is not said to have none.
	EXPECT_EQ(r.err.find("no debugging information"), std::string::npos)
	    << r.err;
	EXPECT_TRUE(HasFunction(*r.module, "main"));
	// Both files have a symbol table: the second is converted all the same.
	EXPECT_NE(r.err.find("Section .symtab has already been loaded.\n"),
	    std::string::npos);
	EXPECT_EQ(r.module->name(), "linked");
	EXPECT_EQ(r.module->code_identifier(), BuildIdOf(Path("x64")));

	EXPECT_GT(LineCount(*r.module), 0u);

	// Without debug directories the stripped file stands on its own: its
	// symbol table's functions, without lines.
	r = Read(exe);
	ASSERT_TRUE(r.ok);
	EXPECT_TRUE(HasFunction(*r.module, "main"));
	EXPECT_EQ(LineCount(*r.module), 0u);

	// A debug file whose load address differs is refused.
	{
		const std::string moved = dbg_dir + "/moved.debug";
		Bytes debug = testing::ReadFile(dbg_dir + "/linked.debug");
		ElfImage image(debug.data(), debug.size());
		for (size_t i = 0; i < image.segment_count(); i++) {
			ElfProgramHeader phdr;
			image.GetSegment(i, &phdr);
			if (phdr.p_type != 1)
				continue;
			const uint64_t vaddr = phdr.p_vaddr + 0x10000;
			memcpy(&debug[image.header().e_phoff + i * 56 + 16],
			    &vaddr, 8);
			break;
		}
		testing::WriteFile(moved, debug);
		ASSERT_TRUE(testing::RunCommand("cd " + dbg_dir +
		    " && objcopy --strip-debug "
		    "--add-gnu-debuglink=moved.debug " +
		    Path("x64") + " " + Path("moved")));
		r = Read(Path("moved"), {dbg_dir});
		EXPECT_FALSE(r.ok);
		EXPECT_NE(r.err.find("ELF file '" + Path("moved") +
		              "' and debug ELF file '" + moved +
		              "' have different load addresses.\n"),
		    std::string::npos)
		    << r.err;
	}

	// A debug file of another architecture is refused.
	if (testing::FindTool({"clang"}).empty() ||
	    testing::FindTool({"ld.lld"}).empty())
		return;
	const std::string other = Path("debug/other.debug");
	ASSERT_TRUE(testing::RunCommand(
	    "clang -target aarch64-linux-gnu -g -ffreestanding -c " +
	    Path("a.c") + " -o " + Path("arm.o") + " && ld.lld -e main " +
	    Path("arm.o") + " -o " + other));
	ASSERT_TRUE(testing::RunCommand(
	    "objcopy --strip-debug --add-gnu-debuglink=" + other + " " +
	    Path("x64") + " " + Path("mismatch")));
	r = Read(Path("mismatch"), {dbg_dir});
	EXPECT_FALSE(r.ok);
	EXPECT_NE(r.err.find(other +
	              " with ELF machine architecture arm64 does not match " +
	              Path("mismatch") + " with ELF architecture x86_64\n"),
	    std::string::npos)
	    << r.err;
}

TEST_F(ToolchainElf, OtherArchitectures)
{
	if (testing::FindTool({"clang"}).empty() ||
	    testing::FindTool({"ld.lld"}).empty())
		RVL_MISSING_TOOL("clang or ld.lld");
	struct Case {
		const char *target, *flags, *architecture;
		bool ok;
	};
	const Case cases[] = {
	    {"aarch64-linux-gnu", "-funwind-tables -mbranch-protection=pac-ret",
	        "arm64", true},
	    {"armv7a-linux-gnueabihf", "", "arm", true},
	    {"i386-linux-gnu", "-funwind-tables", "x86", true},
	    {"mips-linux-gnu", "", "mips",
	        false}, // big-endian: only "no crash"
	    {"powerpc-linux-gnu", "", "ppc", false},
	    {"riscv64-linux-gnu", "", "", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.target);
		const std::string out = Path(std::string("x-") + c.target);
		ASSERT_TRUE(testing::RunCommand(std::string("clang -target ") +
		    c.target + " -g -gdwarf-4 -ffreestanding " + c.flags +
		    " -c " + Path("a.c") + " -o " + out +
		    ".o && ld.lld --build-id=sha1 " + "-e main " + out +
		    ".o -o " + out));
		ReadResult r = Read(out);
		if (!c.ok)
			continue;
		ASSERT_TRUE(r.ok) << r.err;
		EXPECT_EQ(r.module->architecture(), c.architecture);
		EXPECT_EQ(r.module->code_identifier(), BuildIdOf(out));
		EXPECT_TRUE(HasFunction(*r.module, "main"));
	}
	ReadResult riscv = Read(Path("x-riscv64-linux-gnu"));
	EXPECT_FALSE(riscv.ok);
	EXPECT_EQ(riscv.err,
	    Path("x-riscv64-linux-gnu") +
	        ": unrecognized ELF machine architecture: 243\n");
}

} // namespace
} // namespace dumpkit
