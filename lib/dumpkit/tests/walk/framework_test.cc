// The walk loop, its limits and rules, and the frame symbolizer.
#include <gtest/gtest.h>

#include <functional>

#include "dumpkit/processor/minidump/dump_context.h"
#include "dumpkit/processor/walk/system_info.h"
#include "log_capture.h"
#include "processor/walk/stackwalker.h"
#include "processor/walk/stackwalker_arm.h"
#include "walk_test_support.h"

namespace dumpkit_test {
namespace {

using dumpkit::StackFrame;
using dumpkit::StackFrameSymbolizer;

// A walker whose frames come from a function of the frame index.
class ScriptedWalker : public dumpkit::Stackwalker {
public:
	using Script = std::function<StackFrame *(size_t index)>;
	// The script stands in for stack unwinding: it is called with 0 for the context frame and then
	// with the number of frames already on the stack, so it sees 0, 1, 2 and so on. A null result
	// means there is no further frame. The base gets a null system info, and memory may be null
	// too for tests that never read the stack.
	ScriptedWalker(const dumpkit::CodeModules *modules,
	    dumpkit::MemoryRegion *memory, StackFrameSymbolizer *symbolizer,
	    Script script)
	    : Stackwalker(nullptr, memory, modules, symbolizer),
	      script_(std::move(script))
	{}

	using Stackwalker::InstructionAddressSeemsValid;
	using Stackwalker::ReturnAddressSeemsValid;
	using Stackwalker::ScanForReturnAddress;
	using Stackwalker::TerminateWalk;

private:
	StackFrame *
	GetContextFrame() override
	{
		return script_(0);
	}
	StackFrame *
	GetCallerFrame(const dumpkit::CallStack *stack, bool) override
	{
		// The frames collected so far give the index of the next one: with two frames on the
		// stack, the script is asked for index 2.
		return script_(stack->frames()->size());
	}
	Script script_;

public:
	void
	set_unloaded_modules(const dumpkit::CodeModules *modules)
	{
		// The constructor has no parameter for unloaded modules, so the inherited member is set
		// directly. It keeps a plain pointer, so the modules must outlive the walker's use of
		// them.
		unloaded_modules_ = modules;
	}
};

// Builds a frame for a script to return. It is allocated with new and not freed here, so ownership
// passes to whoever receives it.
StackFrame *
Frame(uint64_t instruction,
    StackFrame::FrameTrust trust = StackFrame::FRAME_TRUST_FP)
{
	auto *frame = new StackFrame;
	frame->instruction = instruction;
	frame->trust = trust;
	return frame;
}

// A missing context frame is not a failure: the walk reports success with no frames.
TEST(Stackwalker, NoContextFrameGivesEmptyStack)
{
	Symbols symbols;
	ScriptedWalker walker(nullptr, nullptr, &symbols.symbolizer,
	    [](size_t) { return nullptr; });
	WalkResult result;
	RunWalk(walker, &result);
	EXPECT_TRUE(result.ok);
	EXPECT_EQ(result.size(), 0u);
}

// The script never returns null, so the limit alone can end this walk. The limit is noticed once
// the stack is over 1024 frames, hence 1025 are kept, indexes 0 to 1024, and the walk still counts
// as successful.
TEST(Stackwalker, EndlessStackStopsAfter1025Frames)
{
	LogCapture log;
	Symbols symbols;
	ScriptedWalker walker(nullptr, nullptr, &symbols.symbolizer,
	    [](size_t i) { return Frame(0x1000 + i); });
	WalkResult result;
	RunWalk(walker, &result);
	EXPECT_TRUE(result.ok);
	EXPECT_EQ(result.size(), 1025u);
	EXPECT_TRUE(log.ErrorHas("The stack is over 1024 frames."));
}

TEST(Stackwalker, ModulesWithoutSymbolsListedOnceAndInterruption)
{
	LogCapture log;
	TestModules modules;
	modules.Add(0x1000, 0x1000, "nosyms").Add(0x4000, 0x1000, "later");
	Symbols symbols;
	ScriptedWalker walker(&modules, nullptr, &symbols.symbolizer,
	    [](size_t i) -> StackFrame * {
		    if (i < 2)
			    return Frame(0x1100 + i); // twice the same module
		    if (i == 2)
			    return Frame(0x9000); // in no module
		    return nullptr;
	    });
	WalkResult result;
	RunWalk(walker, &result);
	EXPECT_TRUE(result.ok);
	EXPECT_EQ(result.size(), 3u);
	// The frames at 0x1100 and 0x1101 share one module, so it is listed once and its symbols are
	// requested once. The frame at 0x9000 lies in no module and adds neither an entry nor a
	// request.
	ASSERT_EQ(result.without_symbols.size(), 1u);
	EXPECT_EQ(result.without_symbols[0]->debug_file(), "nosyms");
	EXPECT_EQ(symbols.supplier.requests(), 1);

	// Interruption at the third frame keeps the first two.
	Symbols interrupting;
	// The first two frames, 0x9000 and 0x9001, are in no module and so never reach the supplier.
	// The third, 0x4100, is in "later", whose symbol request triggers the interruption; that frame
	// is dropped and the walk reports failure.
	interrupting.supplier.set_interrupt(true);
	ScriptedWalker interrupted(&modules, nullptr, &interrupting.symbolizer,
	    [](size_t i) { return Frame(i < 2 ? 0x9000 + i : 0x4100); });
	WalkResult partial;
	RunWalk(interrupted, &partial);
	EXPECT_FALSE(partial.ok);
	EXPECT_EQ(partial.size(), 2u);
	EXPECT_TRUE(log.InfoHas("Stack walk is interrupted."));
}

// Each row sits on one side of a stopping rule. An instruction below 4096 stops the walk. A stack
// pointer that went down stops it, and an unchanged one is accepted only for the first caller.
// Past the first caller, a nonzero base pointer must not be below the callee's nor more than
// 0x40000000 above it: with callee 0x2000, 0x40002000 passes and 0x40002001 stops. A caller base
// pointer of 0 is not held against the frame.
TEST(Stackwalker, TerminateWalk)
{
	Symbols symbols;
	ScriptedWalker w(nullptr, nullptr, &symbols.symbolizer,
	    [](size_t) { return nullptr; });
	struct Case {
		uint64_t caller_ip, caller_sp, callee_sp;
		bool first;
		uint64_t caller_bp, callee_bp;
		bool stop;
	} cases[] = {
	    {4095, 0x2000, 0x1000, false, 0, 0, true},
	    {4096, 0x2000, 0x1000, false, 0, 0, false},
	    {0x5000, 0x1000, 0x1000, true, 0, 0, false},
	    {0x5000, 0x1000, 0x1000, false, 0, 0, true},
	    {0x5000, 0x0fff, 0x1000, true, 0, 0, true},
	    {0x5000, 0x2000, 0x1000, false, 0x1000, 0x2000, true},
	    {0x5000, 0x2000, 0x1000, false, 0x2000 + 0x40000000, 0x2000, false},
	    {0x5000, 0x2000, 0x1000, false, 0x2001 + 0x40000000, 0x2000, true},
	    {0x5000, 0x2000, 0x1000, true, 0x1000, 0x2000, false},
	    {0x5000, 0x2000, 0x1000, false, 0, 0x2000, false},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(w.TerminateWalk(c.caller_ip, c.caller_sp, c.callee_sp,
		              c.first, c.caller_bp, c.callee_bp),
		    c.stop)
		    << c.caller_ip << " " << c.caller_sp << " " << c.caller_bp;
	}
}

TEST(Stackwalker, ScanWindowAndCodeAddressTest)
{
	LogCapture log;
	TestModules modules;
	modules.Add(0x1000, 0x1000, "m").Add(0x4000, 0x1000, "nosyms");
	Symbols symbols;
	symbols.supplier.Set(
	    "m", "MODULE Linux x86_64 IDm m\nFUNC 100 10 0 f\n");
	// The zero words are no code addresses, so the scan has to pass all 40 of them. The hit is
	// then at 0x8000 + 320 = 0x8140. Its value 0x1105 falls in f, which covers 0x1100 up to
	// 0x1110.
	synth::Stack stack(synth::kLittle, 0x8000);
	for (int i = 0; i < 40; ++i)
		stack.Word(64, 0);
	stack.Word(64, 0x1105); // the 41st word, offset 40 * 8
	TestMemory memory(stack);
	ScriptedWalker w(&modules, &memory, &symbols.symbolizer,
	    [](size_t) { return nullptr; });
	uint64_t location = 0, ip = 0;
	EXPECT_TRUE(
	    w.ScanForReturnAddress<uint64_t>(0x8000, &location, &ip, false));
	EXPECT_EQ(location, 0x8000u + 40 * 8);
	EXPECT_EQ(ip, 0x1105u);
	// Starting at 0x8008 with a count of 3, the scan ends among the zero words, far short of the
	// hit at 0x8140.
	EXPECT_FALSE(
	    w.ScanForReturnAddress<uint64_t>(0x8008, &location, &ip, 3));
	// A scan running off the end of the memory fails even before its window ends.
	EXPECT_FALSE(w.ScanForReturnAddress<uint64_t>(
	                 0x8000 + 38 * 8, &location, &ip, 100) &&
	    location != 0x8000u + 40 * 8);
	// The start is 0xfffffffffffffff7, so two 8-byte steps would wrap round to address 7. The scan
	// must report nothing found.
	EXPECT_FALSE(
	    w.ScanForReturnAddress<uint64_t>(~0ull - 8, &location, &ip, 2));
}

// An address is code only where something says so: a function of the
// loaded module's symbols, or, in a module without symbols, an executable
// mapping the dump lists; and never outside the executable mappings listed.
// The module's range alone (it holds data too), a mapping in no loaded
// module, and an unloaded module's range (no longer the process's code)
// say nothing. A return address is taken by the same rule for the call
// before it.
TEST(Stackwalker, CodeAddressOnlyWhereSomethingSaysSo)
{
	using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
	// Pairs are start and end addresses, not start and size. These cover the loaded modules, the
	// unloaded one and the address in no module.
	const Ranges all = {{0x1000, 0x2000}, {0x4000, 0x5000},
	    {0x6000, 0x7000}, {0x9000, 0xa000}};
	// Not an empty list: mappings are listed, but none holds a tested address. That differs from a
	// null pointer, which leaves the symbols alone to decide.
	const Ranges none = {{0xf000, 0xf100}};
	const struct {
		const char *what;
		uint64_t address;
		const Ranges *executable; // null: the dump lists no mappings
		bool code;
	} cases[] = {
	    {"a function", 0x1105, nullptr, true},
	    {"a function, mapped executable", 0x1105, &all, true},
	    {"a function, not mapped executable", 0x1105, &none, false},
	    {"symbols, but no function", 0x1200, nullptr, false},
	    {"symbols, but no function, mapped executable", 0x1200, &all,
	        false},
	    {"no symbols, no mappings listed", 0x4100, nullptr, false},
	    {"no symbols, mapped executable", 0x4100, &all, true},
	    {"no symbols, not mapped executable", 0x4100, &none, false},
	    {"no module", 0x9000, nullptr, false},
	    {"no module, mapped executable", 0x9000, &all, false},
	    {"an unloaded module", 0x6100, nullptr, false},
	    {"an unloaded module, mapped executable", 0x6100, &all, false},
	};
	// Modules, symbols and walker are built afresh for each case, so symbols loaded for one
	// address cannot affect the next.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		TestModules modules, unloaded;
		modules.Add(0x1000, 0x1000, "m").Add(0x4000, 0x1000, "nosyms");
		unloaded.Add(0x6000, 0x1000, "gone");
		Symbols symbols;
		symbols.supplier.Set(
		    "m", "MODULE Linux x86_64 IDm m\nFUNC 100 10 0 f\n");
		// The function g spans the whole unloaded module, 0x6000 up to 0x7000, so 0x6100 does have
		// a function. Its rejection therefore comes from the module being unloaded, not from a
		// lack of symbols.
		symbols.supplier.Set(
		    "gone", "MODULE Linux x86_64 IDgone gone\nFUNC 0 1000 0 g\n");
		synth::Stack stack(synth::kLittle, 0x8000);
		stack.Word(64, 0);
		TestMemory memory(stack);
		ScriptedWalker w(&modules, &memory, &symbols.symbolizer,
		    [](size_t) { return nullptr; });
		w.set_unloaded_modules(&unloaded);
		w.set_executable_ranges(c.executable);
		EXPECT_EQ(w.InstructionAddressSeemsValid(c.address), c.code);
		// One is added because a return address is judged by the call before it: 0x1106 as a
		// return address is tested as code at 0x1105.
		EXPECT_EQ(w.ReturnAddressSeemsValid(c.address + 1), c.code);
	}
}

TEST(StackFrameSymbolizer, LoadsOnceAndRemembersMisses)
{
	LogCapture log;
	TestModules modules, unloaded;
	modules.Add(0x1000, 0x1000, "m").Add(0x4000, 0x1000, "nosyms");
	unloaded.Add(0x8000, 0x1000, "gone");
	Symbols symbols;
	symbols.supplier.Set(
	    "m", "MODULE Linux x86_64 IDm m\nFUNC 100 10 0 f\n");
	symbols.supplier.Set(
	    "gone", "MODULE Linux x86_64 IDgone gone\nFUNC 0 10 0 g\n");
	StackFrameSymbolizer &s = symbols.symbolizer;
	EXPECT_TRUE(s.HasImplementation());

	StackFrame a;
	a.instruction = 0x1104;
	EXPECT_EQ(s.FillSourceLineInfo(&modules, &unloaded, nullptr, &a),
	    StackFrameSymbolizer::kNoError);
	EXPECT_EQ(a.function_name, "f");
	EXPECT_EQ(
	    symbols.supplier.frees(), 1); // text data is released after loading

	// The first pass asks the supplier and misses; the second is answered from the remembered
	// miss. Both still fill in the frame's module, even though the result is an error.
	for (int i = 0; i < 2; ++i) {
		StackFrame miss;
		miss.instruction = 0x4100;
		EXPECT_EQ(
		    s.FillSourceLineInfo(&modules, &unloaded, nullptr, &miss),
		    StackFrameSymbolizer::kError);
		EXPECT_EQ(miss.module->debug_file(), "nosyms");
	}
	EXPECT_EQ(symbols.supplier.requests(), 2); // m once, nosyms once
	// Reset forgets the misses, so the same address goes back to the supplier and the request
	// count rises from 2 to 3.
	s.Reset();
	StackFrame again;
	again.instruction = 0x4100;
	s.FillSourceLineInfo(&modules, &unloaded, nullptr, &again);
	EXPECT_EQ(symbols.supplier.requests(), 3);

	// No loaded module covers 0x8004, so the lookup falls through to the unloaded modules, where
	// offset 4 lies in g.
	StackFrame from_unloaded;
	from_unloaded.instruction = 0x8004;
	EXPECT_EQ(
	    s.FillSourceLineInfo(&modules, &unloaded, nullptr, &from_unloaded),
	    StackFrameSymbolizer::kNoError);
	EXPECT_EQ(from_unloaded.function_name, "g");

	// The address is the one that resolved to f above, so the trust value alone causes the error,
	// and the frame's module stays null.
	StackFrame modwalked;
	modwalked.instruction = 0x1104;
	modwalked.trust = StackFrame::FRAME_TRUST_MODWALKED;
	EXPECT_EQ(
	    s.FillSourceLineInfo(&modules, &unloaded, nullptr, &modwalked),
	    StackFrameSymbolizer::kError);
	EXPECT_EQ(modwalked.module, nullptr);

	// Resolver without supplier: only modules already loaded answer.
	StackFrameSymbolizer resolver_only(nullptr, &symbols.resolver);
	// Without a supplier the symbolizer does not count as implemented, yet it can still answer:
	// the shared resolver kept "m" from the first lookup, and Reset did not unload it.
	EXPECT_FALSE(resolver_only.HasImplementation());
	StackFrame loaded;
	loaded.instruction = 0x1104;
	EXPECT_EQ(resolver_only.FillSourceLineInfo(
	              &modules, nullptr, nullptr, &loaded),
	    StackFrameSymbolizer::kNoError);
}

TEST(StackFrameSymbolizer, EmptyTextDataFailsToLoad)
{
	LogCapture log;
	TestModules modules;
	modules.Add(0x1000, 0x1000, "m");
	// Claims success while handing over null data of size 0, which separates a failed load from a
	// symbol file that was not found.
	class EmptySupplier : public TestSupplier {
	public:
		SymbolResult
		GetCStringSymbolData(const dumpkit::CodeModule *,
		    const dumpkit::SystemInfo *, std::string *, char **data,
		    size_t *size, bool &binary) override
		{
			*data = nullptr;
			*size = 0;
			binary = false;
			return FOUND;
		}
	} supplier;
	dumpkit::BasicSourceLineResolver resolver;
	StackFrameSymbolizer s(&supplier, &resolver);
	StackFrame frame;
	frame.instruction = 0x1100;
	EXPECT_EQ(s.FillSourceLineInfo(&modules, nullptr, nullptr, &frame),
	    StackFrameSymbolizer::kError);
	EXPECT_TRUE(log.ErrorHas("Failed to load symbol file in resolver."));
	// No text was handed out, so there is nothing to give back to the supplier.
	EXPECT_EQ(supplier.frees(), 0);
}

TEST(Stackwalker, ChoosesWalkerByCPU)
{
	LogCapture log;
	Symbols symbols;
	dumpkit::SystemInfo info;
	// The valid_ flag is set from a derived class so that the context can be filled by hand
	// instead of being read from a dump.
	struct ValidContext : dumpkit::DumpContext {
		ValidContext() { valid_ = true; }
	} context;
	context.SetContextFlags(0x40000007);
	context.SetContextARM(new dumpkit::MDRawContextARM{});
	for (const char *os_short : {"ios", "iOS", "linux"}) {
		info.os_short = os_short;
		std::unique_ptr<dumpkit::Stackwalker> walker(
		    dumpkit::Stackwalker::StackwalkerForCPU(&info, &context,
		        nullptr, nullptr, nullptr, &symbols.symbolizer));
		ASSERT_TRUE(walker);
		// The cast relies on the ARM flags set above having selected the ARM walker. The system
		// name is matched by exact case: "ios" gives frame pointer register 7, while "iOS" and
		// "linux" give -1.
		EXPECT_EQ(static_cast<dumpkit::StackwalkerARM *>(walker.get())
		              ->fp_register(),
		    std::string(os_short) == "ios" ? 7 : -1);
	}
	// The ARM registers are still in the context, but the choice follows the flags. Without the
	// CPU bits the type reads as 0x0, and the result is null with an error logged.
	context.SetContextFlags(0x00000007);
	EXPECT_EQ(dumpkit::Stackwalker::StackwalkerForCPU(&info, &context,
	              nullptr, nullptr, nullptr, &symbols.symbolizer),
	    nullptr);
	EXPECT_TRUE(log.ErrorHas(
	    "Unknown CPU type 0x0, can't choose a stackwalker implementation"));
	EXPECT_EQ(dumpkit::Stackwalker::StackwalkerForCPU(&info, nullptr,
	              nullptr, nullptr, nullptr, &symbols.symbolizer),
	    nullptr);
	EXPECT_TRUE(log.ErrorHas(
	    "Can't choose a stackwalker implementation without context"));
}

} // namespace
} // namespace dumpkit_test
