// Reports with supplied stacks: the module list by identifier and by range,
// discovery from SYMB files on the roots, placeholders, and the processor
// that replays and symbolizes supplied threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dumpkit/common/symb_writer.h"
#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/supplied/code_modules_path.h"
#include "dumpkit/processor/supplied/crash_thread.h"
#include "dumpkit/processor/supplied/path_processor.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dumpkit/processor/walk/call_stack.h"
#include "dumpkit/processor/walk/process_state.h"
#include "dumpkit/processor/walk/simple_symbol_supplier.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace dumpkit_test {
namespace {

using dumpkit::CodeModulesPath;
using dumpkit::CrashThread;
using dumpkit::StackFrame;

// A SYMB v2 file for debug file `debug_file` spanning [base, base + size).
std::string
Symb(const std::string &debug_file, uint64_t base, uint64_t size)
{
	// The identifier is fixed, so a file made here belongs in a directory named AB12. The single
	// section supplies the base and size that discovery gives to the module.
	dumpkit::SymbSource source;
	source.os = "windows";
	source.arch = "x86_64";
	source.debug_id = "AB12";
	source.debug_file = debug_file;
	source.sections = {{base, size}};
	std::string out;
	EXPECT_TRUE(dumpkit::SymbWrite(source, 2, &out));
	return out;
}

TEST(CodeModulesPath, IndexesByIdentifierInByteOrder)
{
	CodeModulesPath modules({});
	// The modules are added out of order on purpose. Upper case sorts before lower case in byte
	// order, so BB comes before aa.
	ASSERT_TRUE(modules.AddModule("b.so", "bb", 0x2000, 0x100));
	ASSERT_TRUE(modules.AddModule("a.so", "aa", 0x1000, 0x100));
	ASSERT_TRUE(modules.AddModule("B.so", "BB", 0x3000, 0x100));
	ASSERT_EQ(modules.module_count(), 3u);
	EXPECT_EQ(modules.GetModuleAtIndex(0)->debug_identifier(), "BB");
	EXPECT_EQ(modules.GetModuleAtIndex(1)->debug_identifier(), "aa");
	EXPECT_EQ(modules.GetModuleAtIndex(2)->debug_identifier(), "bb");
	// An index equal to the count yields null.
	EXPECT_EQ(modules.GetModuleAtIndex(3), nullptr);
	EXPECT_EQ(modules.GetModuleForAddress(0x2050)->code_file(), "b.so");
	EXPECT_EQ(modules.GetModuleAtIndex(1)->version(), "0.0");
}

TEST(CodeModulesPath, FirstDescriptionWinsAndOverlapsAreRefused)
{
	LogCapture log;
	CodeModulesPath modules({});
	ASSERT_TRUE(modules.AddModule("a.so", "aa", 0x1000, 0x100));
	// True here means that the identifier is known, not that this range was stored: the base stays
	// 0x1000.
	EXPECT_TRUE(modules.AddModule("a.so", "aa", 0x9000, 0x100));
	EXPECT_EQ(modules.GetModuleForDebugId("aa")->base_address(), 0x1000u);

	// The range 0x1080 to 0x1180 cuts into 0x1000 to 0x1100. A refused module must not stay behind
	// in the identifier index either.
	EXPECT_FALSE(modules.AddModule("c.so", "cc", 0x1080, 0x100));
	EXPECT_TRUE(log.ErrorHas("Module c.so could not be stored"));
	EXPECT_EQ(modules.GetModuleForDebugId("cc"), nullptr);
	EXPECT_FALSE(
	    modules.AddModule("z.so", "zz", 0x5000, 0)); // an empty range
	EXPECT_EQ(modules.module_count(), 1u);
}

TEST(CodeModulesPath, LogicalMapRenamesWindowsBinariesToTheirPdb)
{
	// Only a final .dll or .exe is replaced, whatever its case, so a.b.dll keeps its inner dot.
	// Other names stay as they are, and so does every name when the logical map is off.
	struct Case {
		bool logical;
		const char *file, *debug_file;
	} cases[] = {
	    {true, "Foo.DLL", "Foo.pdb"},
	    {true, "Game.EXE", "Game.pdb"},
	    {true, "a.b.dll", "a.b.pdb"},
	    {true, "noext", "noext"},
	    {true, "lib.so", "lib.so"},
	    {false, "Foo.DLL", "Foo.DLL"},
	};
	for (const Case &c : cases) {
		// Every case uses the same identifier and address, so each needs a list of its own.
		CodeModulesPath modules({});
		modules.SetLogicalMap(c.logical);
		ASSERT_TRUE(
		    modules.CreateCodeModule(c.file, "id", 0x1000, 0x10))
		    << c.file;
		const dumpkit::CodeModule *m =
		    modules.GetModuleForDebugId("id");
		EXPECT_EQ(m->debug_file(), c.debug_file) << c.file;
		EXPECT_EQ(m->code_file(), c.file);
		// Logical-map modules are known by identifier only.
		EXPECT_EQ(
		    modules.GetModuleForAddress(0x1000) != nullptr, !c.logical)
		    << c.file;
	}
}

TEST(CodeModulesPath, PlaceholdersSitAtTheTopOfTheAddressSpace)
{
	CodeModulesPath modules({}); // no roots: nothing is discovered
	ASSERT_TRUE(modules.AddModule("x", "1"));
	ASSERT_TRUE(modules.AddModule("y", "2"));
	ASSERT_TRUE(modules.AddModule("z", ""));
	ASSERT_TRUE(
	    modules.AddModule("z2", "")); // the empty key is found again
	// Four calls leave three modules. Placeholder addresses count down by one from
	// 0xFFFFFFFFFFFFFFFE, and the repeated identifier uses none up.
	EXPECT_EQ(modules.module_count(), 3u);
	EXPECT_EQ(modules.GetModuleForDebugId("1")->base_address(),
	    0xFFFFFFFFFFFFFFFEull);
	EXPECT_EQ(modules.GetModuleForDebugId("2")->base_address(),
	    0xFFFFFFFFFFFFFFFDull);
	EXPECT_EQ(modules.GetModuleForDebugId("")->base_address(),
	    0xFFFFFFFFFFFFFFFCull);
	EXPECT_EQ(modules.GetModuleForDebugId("")->size(), 1u);
}

TEST(CodeModulesPath, DiscoveryTriesPdbExeDllPerRootAndSkipsARootWithABadFile)
{
	TempDir first, second;
	// Under the first root the .pdb candidate is not a SYMB file: the root's
	// .exe candidate (valid) must not be tried.
	first.Write("app.pdb/AB12/app.symb",
	    "not a symbol file at all, but long enough to read");
	// The .pdb candidate drops its extension in the file name, app.symb, while the .exe and .dll
	// candidates keep theirs. The different name and base in this file would show up below if it
	// were used.
	first.Write(
	    "app.exe/AB12/app.exe.symb", Symb("first.exe", 0x1000, 0x10));
	second.Write(
	    "app.dll/AB12/app.dll.symb", Symb("app.dll", 0x400000, 0x2000));
	LogCapture log;
	CodeModulesPath modules({first.path(), second.path()});
	// The directory is AB12 but the call passes ab12: the file is found all the same, and the
	// module is filed under the spelling given. The last argument makes it the main module.
	ASSERT_TRUE(modules.DiscoverModule("app", "ab12", true));
	const dumpkit::CodeModule *m = modules.GetModuleForDebugId("ab12");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->debug_file(), "app.dll");
	EXPECT_EQ(m->base_address(), 0x400000u);
	EXPECT_EQ(m->size(), 0x2000u);
	EXPECT_EQ(modules.GetMainModule(), m);
	EXPECT_TRUE(log.InfoHas(
	    "Generated module for app.dll@ab12 default mapping @400000+2000"));

	EXPECT_FALSE(modules.DiscoverModule("app", "", false));
	EXPECT_FALSE(modules.DiscoverModule("other", "AB12", false));
}

TEST(CodeModulesPath, DiscoveryRefusesASymbFileWithoutSections)
{
	TempDir root;
	// No sections are set, so the file can be written but has no range from which to make a
	// module.
	dumpkit::SymbSource source;
	source.debug_id = "AB12";
	source.debug_file = "app.pdb";
	std::string bytes;
	ASSERT_TRUE(dumpkit::SymbWrite(source, 2, &bytes));
	root.Write("app.pdb/AB12/app.symb", bytes);
	CodeModulesPath modules({root.path()});
	EXPECT_FALSE(modules.DiscoverModule("app.pdb", "AB12", false));
	// The identifier still gets a module: a placeholder.
	ASSERT_TRUE(modules.AddModule("app.pdb", "AB12"));
	EXPECT_EQ(modules.GetModuleForDebugId("AB12")->base_address(),
	    0xFFFFFFFFFFFFFFFEull);
}

TEST(CrashThread, FramesCarryTrustByWhetherTheyNameAModule)
{
	CodeModulesPath modules({});
	ASSERT_TRUE(modules.AddModule("a.so", "aa", 0x1000, 0x100));
	CrashThread thread;
	thread.AddStackFrame(0x1010, false);
	thread.AddStackFrame("a.so", "aa", 0x1020, true);
	// No module has the identifier bb. The frame still gets the trust of one that names a module,
	// but its module stays null: trust follows what was supplied, not what was found.
	thread.AddStackFrame("b.so", "bb", 0x1030, false);
	EXPECT_TRUE(thread.faulted_);
	EXPECT_EQ(thread.faulted_frame_, 1);
	struct Want {
		uint64_t address;
		StackFrame::FrameTrust trust;
		bool has_module;
	} want[] = {{0x1010, StackFrame::FRAME_TRUST_PREWALKED, false},
	    {0x1020, StackFrame::FRAME_TRUST_MODWALKED, true},
	    {0x1030, StackFrame::FRAME_TRUST_MODWALKED, false}};
	for (uint32_t i = 0; i < 3; ++i) {
		// The caller owns the returned frame.
		std::unique_ptr<StackFrame> frame(
		    thread.GetStackFrame(&modules, i));
		ASSERT_NE(frame, nullptr);
		EXPECT_EQ(frame->instruction, want[i].address);
		EXPECT_EQ(frame->trust, want[i].trust);
		EXPECT_EQ(frame->module != nullptr, want[i].has_module) << i;
	}
	EXPECT_EQ(thread.GetStackFrame(&modules, 3), nullptr);
}

// One module "app" (identifier AB12) at 0x400000 whose text symbols name
// two functions; its symbols are found by the ordinary supplier.
struct Fixture {
	Fixture()
	{
		// Symbol addresses are hexadecimal and relative to the module base, so crash_here covers
		// 0x400100 to 0x400120 once the module sits at 0x400000. Line numbers are decimal.
		root.Write("app/AB12/app.sym",
		    "MODULE Linux x86_64 AB12 app\n"
		    "FILE 0 /src/app.c\n"
		    "FUNC 100 20 0 crash_here\n"
		    "100 20 7 0\n"
		    "FUNC 200 20 0 main\n"
		    "200 20 12 0\n");
	}
	// The supplier and resolver end with this call, so tests look at the results in state. A test
	// has to set modules first.
	dumpkit::ProcessResult
	Run(std::vector<std::unique_ptr<CrashThread>> &threads)
	{
		dumpkit::SimpleSymbolSupplier supplier({root.path()});
		dumpkit::BasicSourceLineResolver resolver;
		dumpkit::PathProcessor processor(
		    {root.path()}, &supplier, &resolver);
		return processor.Process(modules, threads, &state);
	}
	TempDir root;
	// Null until a test fills it.
	std::unique_ptr<CodeModulesPath> modules;
	dumpkit::ProcessState state;
};

TEST(PathProcessor, ReplaysAndSymbolizesEveryThreadInOrder)
{
	Fixture f;
	f.modules = std::make_unique<CodeModulesPath>(
	    std::vector<std::string>{f.root.path()});
	ASSERT_TRUE(f.modules->AddModule("app", "AB12", 0x400000, 0x1000));
	std::vector<std::unique_ptr<CrashThread>> threads;
	for (bool faulted : {true, false, true}) {
		threads.push_back(std::make_unique<CrashThread>());
		threads.back()->AddStackFrame("app", "AB12", 0x400104, false);
		threads.back()->AddStackFrame(
		    0x400208, false); // found by address
		// This address lies inside app's range, yet the frame ends up without a module: an unknown
		// identifier does not fall back to a search by address.
		threads.back()->AddStackFrame(
		    "gone", "FFFF", 0x400210, false); // unknown identifier
		// The flag is set directly because none of the frames above is marked as the faulting one.
		threads.back()->faulted_ = faulted;
	}
	ASSERT_EQ(f.Run(threads), dumpkit::PROCESS_OK);
	ASSERT_EQ(f.state.threads()->size(), 3u);
	EXPECT_EQ(
	    f.state.requesting_thread(), 2); // the later faulted thread wins
	// The thread that did not fault is examined, which shows that it is symbolized like the
	// others. Its tid is its position in the list.
	const auto &frames = *f.state.threads()->at(1)->frames();
	EXPECT_EQ(f.state.threads()->at(1)->tid(), 1u);
	ASSERT_EQ(frames.size(), 3u);
	EXPECT_EQ(frames[0]->function_name, "crash_here");
	EXPECT_EQ(frames[0]->source_file_name, "/src/app.c");
	EXPECT_EQ(frames[0]->source_line, 7);
	EXPECT_EQ(frames[0]->trust, StackFrame::FRAME_TRUST_MODWALKED);
	EXPECT_EQ(frames[1]->function_name, "main");
	EXPECT_EQ(frames[1]->trust, StackFrame::FRAME_TRUST_PREWALKED);
	EXPECT_EQ(frames[2]->module, nullptr);
	EXPECT_TRUE(frames[2]->function_name.empty());
	// The symbols of app were found, and a frame without a module adds nothing to this list.
	EXPECT_TRUE(f.state.modules_without_symbols()->empty());
}

TEST(PathProcessor, LogicalMapShiftsAddressesByTwiceTheBase)
{
	Fixture f;
	f.modules =
	    std::make_unique<CodeModulesPath>(std::vector<std::string>{});
	f.modules->SetLogicalMap(true);
	ASSERT_TRUE(f.modules->CreateCodeModule("lib", "L1", 0x1000, 0x100000));
	std::vector<std::unique_ptr<CrashThread>> threads;
	threads.push_back(std::make_unique<CrashThread>());
	// With base 0x1000 the address 0x50 becomes 0x50 + 0x2000 = 0x2050. Marking the frame as
	// faulting makes thread 0 the requesting one.
	threads.back()->AddStackFrame("lib", "L1", 0x50, true);
	ASSERT_EQ(f.Run(threads), dumpkit::PROCESS_OK);
	EXPECT_EQ(f.state.requesting_thread(), 0);
	EXPECT_EQ(f.state.threads()->at(0)->frames()->at(0)->instruction,
	    0x50u + 2 * 0x1000);
	// Its symbols are missing, so it is listed once.
	EXPECT_EQ(f.state.modules_without_symbols()->size(), 1u);
}

TEST(PathProcessor, NoThreadsKeepsTheModulesAndTheRequestingThread)
{
	Fixture f;
	f.modules =
	    std::make_unique<CodeModulesPath>(std::vector<std::string>{});
	ASSERT_TRUE(f.modules->AddModule("app", "AB12", 0x400000, 0x1000));
	std::vector<std::unique_ptr<CrashThread>> threads;
	// An empty thread list is not an error. The requesting thread stays at -1, meaning none, and
	// the state still receives the module list.
	ASSERT_EQ(f.Run(threads), dumpkit::PROCESS_OK);
	EXPECT_TRUE(f.state.threads()->empty());
	EXPECT_EQ(f.state.requesting_thread(), -1);
	ASSERT_NE(f.state.modules(), nullptr);
	EXPECT_EQ(f.state.modules()->module_count(), 1u);
}

} // namespace
} // namespace dumpkit_test
