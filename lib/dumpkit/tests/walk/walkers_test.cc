// Each CPU family's walker over hand-laid stacks and hand-written symbols.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "dumpkit/processor/walk/system_info.h"
#include "log_capture.h"
#include "processor/walk/stackwalker_amd64.h"
#include "processor/walk/stackwalker_arm.h"
#include "processor/walk/stackwalker_arm64.h"
#include "processor/walk/stackwalker_mips.h"
#include "processor/walk/stackwalker_ppc.h"
#include "processor/walk/stackwalker_sparc.h"
#include "processor/walk/stackwalker_x86.h"
#include "walk_test_support.h"

namespace dumpkit_test {
namespace {

using dumpkit::StackFrame;

constexpr uint64_t kM1 = 0x40000000; // module with symbols
constexpr uint64_t kM2 = 0x50000000; // module without symbols

TestModules
Modules()
{
	TestModules modules;
	modules.Add(kM1, 0x10000, "m1").Add(kM2, 0x10000, "m2");
	return modules;
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Both modules mapped executable whole, as a Linux dump's maps list them:
// a word in m2, which has no symbols, may then be code.
const Ranges kModulesCode = {{kM1, kM1 + 0x10000}, {kM2, kM2 + 0x10000}};

// Walks `stack` from a crash in the module without symbols (m2) with the
// stack pointer at the stack's start and `rbp` as the crash left it; the
// dump lists kModulesCode as its executable mappings.
void
WalkFromM2(const synth::Stack &stack, const TestModules &modules,
    Symbols &symbols, uint64_t rbp, WalkResult *result,
    const Ranges *code = &kModulesCode)
{
	TestMemory memory(stack);
	dumpkit::MDRawContextAMD64 context{};
	context.rip = kM2 + 0x100;
	context.rsp = stack.start();
	context.rbp = rbp;
	dumpkit::StackwalkerAMD64 walker(
	    nullptr, &context, &memory, &modules, &symbols.symbolizer);
	walker.set_executable_ranges(code);
	RunWalk(walker, result);
}

const char kSymbols64[] = "MODULE Linux x86_64 IDm1 m1\n"
                          "FUNC 1000 100 0 leaf\n"
                          "FUNC 1100 100 0 middle\n"
                          "FUNC 1200 100 0 outer\n"
                          "STACK CFI INIT 1000 100 .cfa: $rsp 16 + .ra: .cfa 8 "
                          "- ^ $rbp: .cfa 16 - ^\n";

TEST(StackwalkerAMD64, CFIThenFramePointerThenEnd)
{
	LogCapture log;
	TestModules modules = Modules();
	Symbols symbols;
	symbols.supplier.Set("m1", kSymbols64);
	const uint64_t s = 0x80000000;
	synth::Stack stack(synth::kLittle, s);
	stack.Word(64, s + 0x20)
	    .Word(64, kM1 + 0x1110)
	    .Word(64, 0)
	    .Word(64, 0) // leaf's frame
	    .Word(64, s + 0x40)
	    .Word(64, kM1 + 0x1210)
	    .Word(64, 0)
	    .Word(64, 0) // middle's frame
	    .Word(64, 0)
	    .Word(64, 0);
	TestMemory memory(stack);
	dumpkit::MDRawContextAMD64 context{};
	context.rip = kM1 + 0x1010;
	context.rsp = s;
	context.rbp = 0x1234;
	context.rbx = 0x77;
	dumpkit::StackwalkerAMD64 walker(
	    nullptr, &context, &memory, &modules, &symbols.symbolizer);
	WalkResult result;
	RunWalk(walker, &result);
	ASSERT_TRUE(result.ok);
	ASSERT_EQ(result.size(), 3u);
	using F = dumpkit::StackFrameAMD64;
	EXPECT_EQ(result.frame(0).trust, StackFrame::FRAME_TRUST_CONTEXT);
	EXPECT_EQ(result.frame(0).instruction, kM1 + 0x1010);
	EXPECT_EQ(result.frame(0).function_name, "leaf");
	const F &cfi = result.frame<F>(1);
	EXPECT_EQ(cfi.trust, StackFrame::FRAME_TRUST_CFI);
	EXPECT_EQ(cfi.instruction, kM1 + 0x110f);
	EXPECT_EQ(cfi.ReturnAddress(), kM1 + 0x1110);
	EXPECT_EQ(cfi.function_name, "middle");
	EXPECT_EQ(cfi.context.rsp, s + 0x10);
	EXPECT_EQ(cfi.context.rbp, s + 0x20);
	EXPECT_EQ(cfi.context.rbx, 0x77u); // callee-saved, carried over
	EXPECT_EQ(cfi.context_validity,
	    F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP | F::CONTEXT_VALID_RBP |
	        F::CONTEXT_VALID_RBX | F::CONTEXT_VALID_R12 |
	        F::CONTEXT_VALID_R13 | F::CONTEXT_VALID_R14 |
	        F::CONTEXT_VALID_R15);
	const F &fp = result.frame<F>(2);
	EXPECT_EQ(fp.trust, StackFrame::FRAME_TRUST_FP);
	EXPECT_EQ(fp.function_name, "outer");
	EXPECT_EQ(fp.context.rsp, s + 0x30);
	EXPECT_EQ(fp.context.rbp, s + 0x40);
	EXPECT_TRUE(result.without_symbols.empty());
}

TEST(StackwalkerAMD64, FramePointerChecks)
{
	struct Case {
		const char *name;
		uint64_t rbp_offset; // callee rbp relative to the stack start
		uint64_t saved_rip;
		uint64_t saved_rbp_offset;
		bool accepted;
	} cases[] = {
	    {"plain", 0x10, kM2 + 0x10, 0x20, true},
	    {"misaligned", 0x14, kM2 + 0x10, 0x20, false},
	    {"non-canonical", 0x10, 0x0000800000000000ull, 0x20, false},
	    {"highest canonical low half", 0x10, 0x00007fffffffffffull, 0x20,
	        true},
	    {"saved rbp at rbp+16", 0x10, kM2 + 0x10, 0x20, true},
	    {"saved rbp at rbp+8", 0x10, kM2 + 0x10, 0x18, false},
	};
	// A module listed as code across the canonical boundary, so that only
	// the address's form tells the two rows there apart.
	constexpr uint64_t kEdge = 0x00007ffffff00000ull;
	Ranges code = kModulesCode;
	code.emplace_back(kEdge, kEdge + 0x200000);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		TestModules modules = Modules();
		modules.Add(kEdge, 0x200000, "edge");
		Symbols symbols;
		const uint64_t s = 0x80000000;
		synth::Stack stack(synth::kLittle, s);
		stack.Fill(0x40);
		stack.PutU64(c.rbp_offset & ~7ull, s + c.saved_rbp_offset);
		stack.PutU64((c.rbp_offset & ~7ull) + 8, c.saved_rip);
		WalkResult result;
		WalkFromM2(
		    stack, modules, symbols, s + c.rbp_offset, &result, &code);
		if (c.accepted) {
			ASSERT_GE(result.size(), 2u);
			EXPECT_EQ(
			    result.frame(1).trust, StackFrame::FRAME_TRUST_FP);
			EXPECT_EQ(result.frame(1).instruction, c.saved_rip - 1);
		} else {
			// Only a scan may still find the saved address.
			EXPECT_TRUE(result.size() == 1 ||
			    result.frame(1).trust ==
			        StackFrame::FRAME_TRUST_SCAN);
		}
	}
}

TEST(StackwalkerAMD64, ScanSkipsWordsThatAreNotCode)
{
	LogCapture log;
	TestModules modules = Modules();
	Symbols symbols;
	symbols.supplier.Set("m1", kSymbols64);
	const uint64_t s = 0x80000000;
	synth::Stack stack(synth::kLittle, s);
	stack
	    .Word(64, kM1 + 0x500)  // in m1 but in no function
	    .Word(64, 0x60000000)   // in no module
	    .Word(64, kM1 + 0x1210) // outer
	    .Word(64, 0);
	// rbp misaligned: no frame-pointer step.
	WalkResult result;
	WalkFromM2(stack, modules, symbols, 0x1004, &result);
	ASSERT_EQ(result.size(), 2u);
	using F = dumpkit::StackFrameAMD64;
	const F &scanned = result.frame<F>(1);
	EXPECT_EQ(scanned.trust, StackFrame::FRAME_TRUST_SCAN);
	EXPECT_EQ(scanned.function_name, "outer");
	EXPECT_EQ(scanned.context.rsp, s + 0x18);
	EXPECT_EQ(scanned.context_validity,
	    F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP);
	ASSERT_EQ(result.without_symbols.size(), 1u);
	EXPECT_EQ(result.without_symbols[0]->debug_file(), "m2");
	EXPECT_TRUE(log.InfoHas("Couldn't load symbols for: m2|IDm2"));
}

// What a scan takes for a return address: a word whose preceding
// instruction lies in a function of a module with symbols, or anywhere in a
// module without them; in an executable mapping when the dump lists them;
// never a function's first instruction (a pointer to a function), unless
// the function before ends with a call, as its rules there show (a frame
// at the call, none at its entry), or the function is the signal restorer.
// Each word stands alone on the stack, followed by a zero and a return into
// outer (where the rules of ends_with_call, past its call, find their
// caller), or by that return at once.
TEST(StackwalkerAMD64, ScanTakesOnlyReturnAddresses)
{
	const char symbols_text[] =
	    "MODULE Linux x86_64 IDm1 m1\n"
	    "FUNC 1000 100 0 leaf\n"
	    "FUNC 1100 100 0 middle\n"
	    "FUNC 1200 100 0 outer\n"
	    "FUNC 1300 10 0 ends_with_call\n"
	    "FUNC 1310 10 0 after_call\n"
	    "FUNC 1400 10 0 ends_with_return\n"
	    "FUNC 1410 10 0 after_return\n"
	    "FUNC 1500 10 0 __restore_rt\n"
	    "STACK CFI INIT 1300 10 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"
	    "STACK CFI 1304 .cfa: $rsp 16 +\n"
	    "STACK CFI INIT 1400 10 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"
	    "STACK CFI 1404 .cfa: $rsp 16 +\n"
	    "STACK CFI 140f .cfa: $rsp 8 +\n";
	const Ranges m2_code = {{kM1, kM1 + 0x10000}, {kM2, kM2 + 0x4000}};
	const struct {
		const char *what;
		uint64_t word;
		const Ranges *executable; // null: the dump lists no mappings
		const char *taken;        // the first scanned frame's function
		uint64_t instruction;     // its instruction
		int gap = 1;              // words between the word and outer's
	} cases[] = {
	    {"a return into middle", kM1 + 0x1110, nullptr, "middle",
	        kM1 + 0x110f},
	    {"middle's first instruction", kM1 + 0x1100, nullptr, "outer",
	        kM1 + 0x120f},
	    {"past a call that ends its function", kM1 + 0x1310, nullptr,
	        "ends_with_call", kM1 + 0x130f},
	    {"past a call that ends its function, its rules finding no "
	     "caller",
	        kM1 + 0x1310, nullptr, "outer", kM1 + 0x120f, 0},
	    {"past a return that ends its function", kM1 + 0x1410, nullptr,
	        "outer", kM1 + 0x120f},
	    {"the signal restorer", kM1 + 0x1500, nullptr, "", kM1 + 0x14ff},
	    {"in m1 but in no function", kM1 + 0x600, nullptr, "outer",
	        kM1 + 0x120f},
	    // Nothing says a word in a module without symbols is code but
	    // an executable mapping the dump lists.
	    {"m2, no mappings listed", kM2 + 0x8000, nullptr, "outer",
	        kM1 + 0x120f},
	    {"m2, in its code", kM2 + 0x2000, &m2_code, "", kM2 + 0x1fff},
	    {"m2, in its data", kM2 + 0x8000, &m2_code, "outer",
	        kM1 + 0x120f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TestModules modules = Modules();
		Symbols symbols;
		symbols.supplier.Set("m1", symbols_text);
		const uint64_t s = 0x80000000;
		synth::Stack stack(synth::kLittle, s);
		stack.Word(64, c.word);
		for (int i = 0; i < c.gap; i++)
			stack.Word(64, 0);
		stack.Word(64, kM1 + 0x1210).Word(64, 0);
		TestMemory memory(stack);
		dumpkit::MDRawContextAMD64 context{};
		context.rip = kM2 + 0x100;
		context.rsp = s;
		context.rbp = 0x1004; // misaligned: no frame-pointer step
		dumpkit::StackwalkerAMD64 walker(
		    nullptr, &context, &memory, &modules, &symbols.symbolizer);
		walker.set_executable_ranges(c.executable);
		WalkResult result;
		RunWalk(walker, &result);
		ASSERT_GE(result.size(), 2u);
		const StackFrame &scanned = result.frame(1);
		EXPECT_EQ(scanned.trust, StackFrame::FRAME_TRUST_SCAN);
		EXPECT_EQ(scanned.function_name, c.taken);
		EXPECT_EQ(scanned.instruction, c.instruction);
	}
}

// A handler returns into the kernel's restorer (here in a module without
// symbols), whose stack pointer points at the ucontext the kernel saved:
// the walk takes the interrupted code's registers from it, names the
// restorer, and gives the interrupted instruction itself. A look-alike
// whose flags, link or code segment are not the kernel's is no signal
// frame.
TEST(StackwalkerAMD64, SignalFrameGivesTheInterruptedRegisters)
{
	const struct {
		const char *name;
		uint64_t flags, link, segment;
		bool signal;
	} cases[] = {
	    {"the kernel's frame", 7, 0, 0x2b0000000033ull, true},
	    {"flags no kernel sets", 0x1000, 0, 0x33, false},
	    {"a link", 7, 0x1234, 0x33, false},
	    {"another code segment", 7, 0, 0x23, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		TestModules modules = Modules();
		Symbols symbols;
		symbols.supplier.Set("m1",
		    "MODULE Linux x86_64 IDm1 m1\n"
		    "FUNC 1000 100 0 handler\n"
		    "FUNC 1100 100 0 interrupted\n"
		    "STACK CFI INIT 1000 100 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n");
		const uint64_t s = 0x80000000, uc = s + 8;
		synth::Stack stack(synth::kLittle, s);
		stack
		    .Word(64, kM2 + 0x500) // the restorer
		    .Word(64, c.flags)
		    .Word(64, c.link)
		    .Word(64, 0)
		    .Word(64, 0)
		    .Word(64, 0); // uc_stack
		// r8..r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip
		for (uint64_t r = 0; r < 15; r++)
			stack.Word(64, 0x100 + r);
		stack
		    .Word(64, s + 0x200)    // rsp
		    .Word(64, kM1 + 0x1150) // rip
		    .Word(64, 0x246)        // eflags
		    .Word(64, c.segment)
		    .Word(64, 0)
		    .Word(64, 14)
		    .Word(64, 0)
		    .Word(64, 0)
		    .Word(64, uc + 0x300); // the saved floating-point state
		while (stack.size() < 0x220)
			stack.Word(64, 0);
		TestMemory memory(stack);
		dumpkit::MDRawContextAMD64 context{};
		context.rip = kM1 + 0x1010;
		context.rsp = s;
		dumpkit::SystemInfo info;
		info.os = "Linux";
		info.os_short = "linux";
		dumpkit::StackwalkerAMD64 walker(
		    &info, &context, &memory, &modules, &symbols.symbolizer);
		WalkResult result;
		RunWalk(walker, &result);
		ASSERT_GE(result.size(), 2u);
		using F = dumpkit::StackFrameAMD64;
		EXPECT_EQ(result.frame<F>(1).ReturnAddress(), kM2 + 0x500);
		if (!c.signal) {
			// Only a scan goes on, which takes the saved pc for a
			// return address.
			if (result.size() > 2)
				EXPECT_EQ(result.frame<F>(2).trust,
				    StackFrame::FRAME_TRUST_SCAN);
			continue;
		}
		ASSERT_GE(result.size(), 3u);
		EXPECT_EQ(result.frame<F>(1).function_name, "__restore_rt");
		EXPECT_EQ(result.frame<F>(1).instruction, kM2 + 0x500);
		const F &interrupted = result.frame<F>(2);
		EXPECT_EQ(interrupted.function_name, "interrupted");
		EXPECT_EQ(interrupted.instruction, kM1 + 0x1150);
		EXPECT_EQ(interrupted.trust, StackFrame::FRAME_TRUST_CFI);
		EXPECT_EQ(interrupted.context.rsp, s + 0x200);
		EXPECT_EQ(interrupted.context.r8, 0x100u);
		EXPECT_EQ(interrupted.context.rbp, 0x10au);
		EXPECT_EQ(interrupted.context.rcx, 0x10eu);
		EXPECT_EQ(interrupted.context_validity, F::CONTEXT_VALID_ALL);
	}
}

// A scan leaves a module without symbols (whose code used rbp for its own
// ends) for a function built with frame pointers: the walk takes the
// function's rbp from the words the callee pushed right after the call,
// the first that points at a saved rbp with a code address above it, and
// walks on by the function's rules to its caller. Only when those rules
// reckon from rbp: otherwise nothing says the function keeps it.
TEST(StackwalkerAMD64, ScannedFrameGetsItsFramePointerFromTheCallee)
{
	for (bool rbp_rules : {true, false}) {
		SCOPED_TRACE(rbp_rules ? "rules from rbp" : "rules from rsp");
		LogCapture log;
		TestModules modules = Modules();
		Symbols symbols;
		symbols.supplier.Set("m1",
		    std::string("MODULE Linux x86_64 IDm1 m1\n"
		                "FUNC 1100 100 0 site\nFUNC 1200 100 0 main\n"
		                "STACK CFI INIT 1100 200 .cfa: ") +
		        (rbp_rules ? "$rbp 16 +" : "$rsp 16 +") +
		        " .ra: .cfa 8 - ^ $rbp: .cfa 16 - ^\n");
		const uint64_t s = 0x80000000;
		synth::Stack stack(synth::kLittle, s);
		stack.Fill(0x100);
		// The callee pushed r12 (a stack address with no code above
		// it), then rbp; the return address into site is at 0x20.
		stack.PutU64(0x18, s + 0x50);
		stack.PutU64(0x10, s + 0x40);
		stack.PutU64(0x20, kM1 + 0x1150);
		stack.PutU64(0x40, 0); // site's saved rbp: the outermost
		stack.PutU64(0x48, kM1 + 0x1250);
		// rbp as the library's own use of it left it.
		WalkResult result;
		WalkFromM2(stack, modules, symbols, 0x99, &result);
		using F = dumpkit::StackFrameAMD64;
		ASSERT_GE(result.size(), 2u);
		const F &site = result.frame<F>(1);
		EXPECT_EQ(site.trust, StackFrame::FRAME_TRUST_SCAN);
		EXPECT_EQ(site.function_name, "site");
		if (!rbp_rules) {
			EXPECT_FALSE(
			    site.context_validity & F::CONTEXT_VALID_RBP);
			continue;
		}
		EXPECT_EQ(site.context.rbp, s + 0x40);
		ASSERT_GE(result.size(), 3u);
		EXPECT_EQ(result.frame(2).function_name, "main");
		EXPECT_EQ(result.frame(2).trust, StackFrame::FRAME_TRUST_CFI);
		EXPECT_EQ(result.frame<F>(2).context.rsp, s + 0x50);
	}
}

// The callee a scan leaves pushed no rbp (the C library's snprintf saves
// none) and the stack ran out inside it: its rbp register is the frame
// pointer of the function the scan found only when the library never
// touched it. Taken as it stands, a pointer into the function's own buffer
// (odd, or aligned on text) made the function's rules read a frame record
// there: the walk ended at a caller in no module. Such an rbp is dropped
// and the walk scans on to the function's caller.
TEST(StackwalkerAMD64, ScannedFrameKeepsTheCalleesRbpOnlyWhenItIsAFrameRecord)
{
	const uint64_t s = 0x80000000;
	const struct {
		const char *name;
		uint64_t rbp;
		StackFrame::FrameTrust caller;
	} cases[] = {
	    {"the site's own frame pointer", s + 0x40,
	        StackFrame::FRAME_TRUST_CFI},
	    {"odd, into the site's buffer", s + 0x2f,
	        StackFrame::FRAME_TRUST_SCAN},
	    {"aligned, into the site's buffer", s + 0x30,
	        StackFrame::FRAME_TRUST_SCAN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		TestModules modules = Modules();
		Symbols symbols;
		symbols.supplier.Set("m1",
		    "MODULE Linux x86_64 IDm1 m1\n"
		    "FUNC 1100 100 0 site\nFUNC 1200 100 0 main\n"
		    "STACK CFI INIT 1100 200 .cfa: $rbp 16 + .ra: .cfa 8 - ^ "
		    "$rbp: .cfa 16 - ^\n");
		synth::Stack stack(synth::kLittle, s);
		stack.Fill(0x100);
		stack.PutU64(0x20, kM1 + 0x1150); // scanned: site
		// The site's buffer, text, up to its frame record.
		stack.PutU64(0x28, 0x2074612072657474);
		stack.PutU64(0x30, 0x203a333420746120);
		stack.PutU64(0x38, 0x0035322e30312074);
		stack.PutU64(0x40, 0);            // the outermost record
		stack.PutU64(0x48, kM1 + 0x1250); // into main
		WalkResult result;
		WalkFromM2(stack, modules, symbols, c.rbp, &result);
		using F = dumpkit::StackFrameAMD64;
		ASSERT_GE(result.size(), 3u);
		EXPECT_EQ(result.frame(1).trust, StackFrame::FRAME_TRUST_SCAN);
		EXPECT_EQ(result.frame(1).function_name, "site");
		EXPECT_EQ(bool(result.frame<F>(1).context_validity &
		              F::CONTEXT_VALID_RBP),
		    c.caller == StackFrame::FRAME_TRUST_CFI);
		EXPECT_EQ(result.frame(2).function_name, "main");
		EXPECT_EQ(result.frame(2).trust, c.caller);
		EXPECT_EQ(result.frame<F>(2).context.rsp, s + 0x50);
	}
}

// Without any symbol, a scan leaves a module whose code used rbp for its
// own ends for a function built with frame pointers. The scanned frame
// takes its rbp from a word the callee pushed just below the return
// address only when a chain of frame records starts there that checks out
// (two records at least, each with a return address above it, the first
// the scanned frame's own: no return-address-like word between), and the
// walk follows that chain by frame pointers. A recursion's frames hold
// stale return addresses: there, the chain's own return addresses, the
// scanned one recurring, show the frame owns the record. Past a scanned frame, a lone
// rbp that starts no such chain is not followed: the walk scans on.
TEST(StackwalkerAMD64, ScannedFrameWithoutSymbolsTakesACheckedFramePointerChain)
{
	constexpr uint64_t s = 0x80000000;
	constexpr uint64_t kSite = kM2 + 0x2150, kCaller = kM2 + 0x2250,
	                   kMain = kM2 + 0x2350;
	struct Case {
		const char *name;
		uint64_t rbp;           // the library's own use of it
		uint64_t pushed;        // at 0x18, below the return address
		uint64_t first_next;    // at 0x40, the first record
		uint64_t first_ra;      // at 0x48
		uint64_t second_ra;     // at 0x68 (the record at 0x60 ends)
		uint64_t between;       // at 0x30, inside the site's frame
		const char *trusts;     // of the frames past the context's
	} cases[] = {
	    {"a chain of two records", 0x99, s + 0x40, s + 0x60, kCaller, kMain,
	        0, "scan fp scan"},
	    {"one record only", 0x99, s + 0x40, s + 0x60, kCaller, 0x1234, 0,
	        "scan scan"},
	    {"the pushed word is no record", 0x99, s + 0x44, s + 0x60, kCaller,
	        kMain, 0, "scan scan scan"},
	    // The chain is the frame's found between, which the callee's
	    // pushed words reach too.
	    {"a return address between: the chain would skip a frame", 0x99,
	        s + 0x40, s + 0x60, kCaller, kMain, kM2 + 0x2450,
	        "scan scan fp scan"},
	    {"a recursion, whose frames hold stale return addresses", 0x99,
	        s + 0x40, s + 0x60, kSite, kSite, kM2 + 0x2450, "scan fp scan"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		TestModules modules = Modules();
		Symbols symbols;
		synth::Stack stack(synth::kLittle, s);
		stack.Fill(0x100);
		stack.PutU64(0x18, c.pushed);
		stack.PutU64(0x20, kSite);
		stack.PutU64(0x30, c.between);
		stack.PutU64(0x40, c.first_next);
		stack.PutU64(0x48, c.first_ra);
		stack.PutU64(0x60, 0); // the outermost record
		stack.PutU64(0x68, c.second_ra);
		WalkResult result;
		WalkFromM2(stack, modules, symbols, c.rbp, &result);
		std::string trusts;
		for (size_t i = 1; i < result.size(); i++)
			trusts += std::string(i > 1 ? " " : "") +
			    (result.frame(i).trust == StackFrame::FRAME_TRUST_SCAN
			            ? "scan"
			            : result.frame(i).trust ==
			                    StackFrame::FRAME_TRUST_FP
			            ? "fp"
			            : "other");
		EXPECT_EQ(trusts, c.trusts);
		ASSERT_GE(result.size(), 2u);
		EXPECT_EQ(result.frame(1).instruction, kSite - 1);
		if (std::string(c.trusts) == "scan scan fp scan")
			EXPECT_EQ(result.frame(2).instruction, c.between - 1);
		// The outermost record saves no rbp: the frame it returns to
		// is found by a scan.
		if (std::string(c.trusts) == "scan fp scan") {
			using F = dumpkit::StackFrameAMD64;
			EXPECT_EQ(result.frame<F>(1).context.rbp, s + 0x40);
			EXPECT_EQ(result.frame(2).instruction, c.first_ra - 1);
			EXPECT_EQ(result.frame<F>(2).context.rsp, s + 0x50);
			EXPECT_EQ(result.frame(3).instruction, c.second_ra - 1);
			EXPECT_EQ(result.frame<F>(3).context.rsp, s + 0x70);
		}
	}

	// Past a scanned frame, an rbp (here one a function's rules restore)
	// that starts no checked chain is not followed.
	LogCapture log;
	TestModules modules = Modules();
	Symbols symbols;
	symbols.supplier.Set("m1",
	    "MODULE Linux x86_64 IDm1 m1\nFUNC 1100 100 0 site\n"
	    "STACK CFI INIT 1100 100 .cfa: $rsp 16 + .ra: .cfa 8 - ^ "
	    "$rbp: .cfa 16 - ^\n");
	synth::Stack stack(synth::kLittle, s);
	stack.Fill(0x100);
	stack.PutU64(0x20, kM1 + 0x1150); // scanned: site
	stack.PutU64(0x28, s + 0x40);     // site's saved rbp
	stack.PutU64(0x30, kCaller);      // site's return address
	stack.PutU64(0x40, s + 0x60);     // one record, then none
	stack.PutU64(0x48, kMain);
	stack.PutU64(0x68, 0x1234);
	WalkResult result;
	WalkFromM2(stack, modules, symbols, 0x99, &result);
	ASSERT_EQ(result.size(), 4u);
	EXPECT_EQ(result.frame(1).trust, StackFrame::FRAME_TRUST_SCAN);
	EXPECT_EQ(result.frame(2).trust, StackFrame::FRAME_TRUST_CFI);
	EXPECT_EQ(result.frame<dumpkit::StackFrameAMD64>(2).context.rbp, s + 0x40);
	EXPECT_EQ(result.frame(3).trust, StackFrame::FRAME_TRUST_SCAN);
	EXPECT_EQ(result.frame(3).instruction, kMain - 1);
}

// A scan from a frame larger than its window finds nothing, unless the walk
// is of a stack overflow, whose scans cross frames of up to 64 KiB.
TEST(StackwalkerAMD64, OverflowScanCrossesLargeFrames)
{
	for (bool overflow : {false, true}) {
		SCOPED_TRACE(overflow ? "overflow" : "other crash");
		LogCapture log;
		TestModules modules = Modules();
		Symbols symbols;
		symbols.supplier.Set("m1", kSymbols64);
		const uint64_t s = 0x80000000;
		synth::Stack stack(synth::kLittle, s);
		stack.Fill(0x20000);
		stack.PutU64(0x8000, kM1 + 0x1210); // past a 32 KiB frame
		stack.PutU64(0x19000, kM1 + 0x1210); // past the bound
		TestMemory memory(stack);
		dumpkit::MDRawContextAMD64 context{};
		context.rip = kM2 + 0x100;
		context.rsp = s;
		dumpkit::StackwalkerAMD64 walker(
		    nullptr, &context, &memory, &modules, &symbols.symbolizer);
		walker.set_overflow_scan(overflow);
		WalkResult result;
		RunWalk(walker, &result);
		if (!overflow) {
			EXPECT_EQ(result.size(), 1u);
			continue;
		}
		// The first return address only: the second lies more
		// than 64 KiB above it.
		ASSERT_EQ(result.size(), 2u);
		EXPECT_EQ(result.frame(1).function_name, "outer");
		EXPECT_EQ(result.frame<dumpkit::StackFrameAMD64>(1).context.rsp,
		    s + 0x8008);
	}
}

// A signal handler of every other CPU family Linux runs on returns into
// the restorer (in a module here with symbols naming it, or without any),
// whose stack pointer is where the kernel laid the signal frame. The walk
// takes the interrupted code's registers from the frame at the offsets of
// the kernel's layout for that CPU, names the restorer as the C library or
// the vDSO does whatever its module's symbols, gives the interrupted
// instruction itself, and goes on by the interrupted function's rules to
// its caller. A look-alike with one of the kernel's marks wrong is no
// signal frame.
//
// What a walk of one CPU family needs: a walk from the handler at
// kM1 + 0x1010 with its stack pointer at kStack, and the interrupted
// frame's stack pointer and callee-saved register.
// A walk's system: Linux, or, null, none the dump says.
struct SignalCpu {
	void (*walk)(const dumpkit::SystemInfo *, TestModules *, Symbols *,
	    TestMemory *, WalkResult *);
	uint64_t (*sp)(const StackFrame &);
	uint64_t (*saved)(const StackFrame &);
};

struct SignalCase {
	const char *name;
	// The program's symbols: handler at 0x1000, interrupted at 0x1100,
	// outer at 0x1200, with their call-frame rules.
	const char *program;
	const char *restorer; // what the restorer at kM2 + 0x500 is called
	// Lays the kernel's frame at `frame` (a stack offset; the stack starts
	// at kStack) for a thread interrupted at kM1 + 0x1150 with its stack
	// pointer at kStack + 0x800 (outer's return address there or in the
	// link register) and the callee-saved register value 0x5a5a; `forged`
	// spoils one of the kernel's marks.
	void (*lay)(synth::Stack *stack, uint64_t frame, bool forged);
	const SignalCpu *cpu; // how a walk of its CPU family runs
};

constexpr uint64_t kStack = 0x80000000;
constexpr uint64_t kInterrupted = kM1 + 0x1150, kOuterReturn = kM1 + 0x1220;

const SignalCpu kSignalX86 = {
    [](const dumpkit::SystemInfo *info, TestModules *m, Symbols *sy,
        TestMemory *mem, WalkResult *r) {
	    dumpkit::MDRawContextX86 context{};
	    context.eip = kM1 + 0x1010;
	    context.esp = kStack;
	    dumpkit::StackwalkerX86 walker(
	        info, &context, mem, m, &sy->symbolizer);
	    RunWalk(walker, r);
    },
    [](const StackFrame &f) -> uint64_t {
	    return static_cast<const dumpkit::StackFrameX86 &>(f).context.esp;
    },
    [](const StackFrame &f) -> uint64_t {
	    return static_cast<const dumpkit::StackFrameX86 &>(f).context.ebx;
    }};

const SignalCpu kSignalArm = {
    [](const dumpkit::SystemInfo *info, TestModules *m, Symbols *sy,
        TestMemory *mem, WalkResult *r) {
	    dumpkit::MDRawContextARM context{};
	    context.iregs[15] = kM1 + 0x1010;
	    context.iregs[14] = kM2 + 0x500;
	    context.iregs[13] = kStack + 0x100;
	    dumpkit::StackwalkerARM walker(
	        info, &context, -1, mem, m, &sy->symbolizer);
	    RunWalk(walker, r);
    },
    [](const StackFrame &f) -> uint64_t {
	    return static_cast<const dumpkit::StackFrameARM &>(f)
	        .context.iregs[13];
    },
    [](const StackFrame &f) -> uint64_t {
	    return static_cast<const dumpkit::StackFrameARM &>(f)
	        .context.iregs[4];
    }};

const SignalCpu kSignalArm64 = {
    [](const dumpkit::SystemInfo *info, TestModules *m, Symbols *sy,
        TestMemory *mem, WalkResult *r) {
	    dumpkit::MDRawContextARM64 context{};
	    context.iregs[32] = kM1 + 0x1010;
	    context.iregs[30] = kM2 + 0x500;
	    context.iregs[31] = kStack + 0x100;
	    dumpkit::StackwalkerARM64 walker(
	        info, &context, mem, m, &sy->symbolizer);
	    RunWalk(walker, r);
    },
    [](const StackFrame &f) -> uint64_t {
	    return static_cast<const dumpkit::StackFrameARM64 &>(f)
	        .context.iregs[31];
    },
    [](const StackFrame &f) -> uint64_t {
	    return static_cast<const dumpkit::StackFrameARM64 &>(f)
	        .context.iregs[19];
    }};

// o32 and n64 differ in the context's mode flags only.
template <uint32_t kFlags>
void
WalkMips(const dumpkit::SystemInfo *info, TestModules *m, Symbols *sy,
    TestMemory *mem, WalkResult *r)
{
	dumpkit::MDRawContextMIPS context{};
	context.context_flags = kFlags;
	context.epc = kM1 + 0x1010;
	context.iregs[31] = kM2 + 0x500;
	context.iregs[29] = kStack + 0x100;
	dumpkit::StackwalkerMIPS walker(
	    info, &context, mem, m, &sy->symbolizer);
	RunWalk(walker, r);
}

uint64_t
MipsRegister(const StackFrame &f, int n)
{
	return static_cast<const dumpkit::StackFrameMIPS &>(f).context.iregs[n];
}

const SignalCpu kSignalMipsO32 = {WalkMips<0x00040007>,
    [](const StackFrame &f) { return MipsRegister(f, 29); },
    [](const StackFrame &f) { return MipsRegister(f, 16); }};
const SignalCpu kSignalMipsN64 = {WalkMips<0x00080007>,
    [](const StackFrame &f) { return MipsRegister(f, 29); },
    [](const StackFrame &f) { return MipsRegister(f, 16); }};

TEST(StackwalkerLinux, SignalFrameOnEveryCPU)
{
	static const SignalCase cases[] = {
	    {"x86 with siginfo",
	        "MODULE Linux x86 IDm1 m1\nFUNC 1000 100 0 handler\n"
	        "FUNC 1100 100 0 interrupted\nFUNC 1200 100 0 outer\n"
	        "STACK CFI INIT 1000 300 .cfa: $esp 4 + .ra: .cfa 4 - ^\n",
	        "__restore_rt",
	        [](synth::Stack *st, uint64_t f, bool forged) {
		        const uint64_t uc = f + 12 + 128, sc = uc + 20;
		        st->PutU32(f, 11);
		        st->PutU32(f + 4, uint32_t(kStack + f + 12));
		        st->PutU32(f + 8, uint32_t(kStack + uc));
		        st->PutU32(f + 12, 11);                      // si_signo
		        st->PutU32(uc, 1);                           // uc_flags
		        st->PutU32(sc + 16 + 4 * 4, 0x5a5a);         // ebx
		        st->PutU32(sc + 16 + 4 * 3, kStack + 0x800); // esp
		        st->PutU32(sc + 56, kInterrupted);
		        st->PutU32(sc + 60, forged ? 0x1b : 0x23);
		        st->PutU32(sc + 72, 0x2b);
		        st->PutU32(0x800, kOuterReturn);
	        },
	        &kSignalX86},
	    {"x86 without siginfo",
	        "MODULE Linux x86 IDm1 m1\nFUNC 1000 100 0 handler\n"
	        "FUNC 1100 100 0 interrupted\nFUNC 1200 100 0 outer\n"
	        "STACK CFI INIT 1000 300 .cfa: $esp 4 + .ra: .cfa 4 - ^\n",
	        "__restore",
	        [](synth::Stack *st, uint64_t f, bool forged) {
		        const uint64_t sc = f + 4;
		        st->PutU32(f, 10);
		        st->PutU32(sc + 16 + 4 * 4, 0x5a5a);         // ebx
		        st->PutU32(sc + 16 + 4 * 3, kStack + 0x800); // esp
		        st->PutU32(sc + 56, kInterrupted);
		        st->PutU32(sc + 60, 0x73);
		        st->PutU32(sc + 72, forged ? 0x2b : 0x7b);
		        st->PutU32(0x800, kOuterReturn);
	        },
	        &kSignalX86},
	    {"arm with siginfo",
	        "MODULE Linux arm IDm1 m1\nFUNC 1000 100 0 handler\n"
	        "FUNC 1100 100 0 interrupted\nFUNC 1200 100 0 outer\n"
	        "STACK CFI INIT 1000 100 .cfa: sp 0 + .ra: lr\n"
	        "STACK CFI INIT 1100 200 .cfa: sp 16 + .ra: lr\n",
	        "__default_rt_sa_restorer",
	        [](synth::Stack *st, uint64_t f, bool forged) {
		        const uint64_t uc = f + 128, sc = uc + 20;
		        st->PutU32(f, 11);
		        st->PutU32(sc + 12 + 4 * 4, 0x5a5a);          // r4
		        st->PutU32(sc + 12 + 4 * 13, kStack + 0x800); // sp
		        st->PutU32(sc + 12 + 4 * 14, kOuterReturn);   // lr
		        st->PutU32(sc + 12 + 4 * 15, kInterrupted);   // pc
		        st->PutU32(sc + 76, forged ? 0x60000013 : 0x60000010);
	        },
	        &kSignalArm},
	    {"arm without siginfo",
	        "MODULE Linux arm IDm1 m1\nFUNC 1000 100 0 handler\n"
	        "FUNC 1100 100 0 interrupted\nFUNC 1200 100 0 outer\n"
	        "STACK CFI INIT 1000 100 .cfa: sp 0 + .ra: lr\n"
	        "STACK CFI INIT 1100 200 .cfa: sp 16 + .ra: lr\n",
	        "__default_sa_restorer",
	        [](synth::Stack *st, uint64_t f, bool forged) {
		        const uint64_t sc = f + 20;
		        st->PutU32(f, forged ? 0x5ac3c35b : 0x5ac3c35a);
		        st->PutU32(sc + 12 + 4 * 4, 0x5a5a);          // r4
		        st->PutU32(sc + 12 + 4 * 13, kStack + 0x800); // sp
		        st->PutU32(sc + 12 + 4 * 14, kOuterReturn);   // lr
		        st->PutU32(sc + 12 + 4 * 15, kInterrupted);   // pc
		        st->PutU32(sc + 76, 0x10);
	        },
	        &kSignalArm},
	    {"arm64",
	        "MODULE Linux arm64 IDm1 m1\nFUNC 1000 100 0 handler\n"
	        "FUNC 1100 100 0 interrupted\nFUNC 1200 100 0 outer\n"
	        "STACK CFI INIT 1000 100 .cfa: sp 0 + .ra: x30\n"
	        "STACK CFI INIT 1100 200 .cfa: sp 16 + .ra: x30\n",
	        "__kernel_rt_sigreturn",
	        [](synth::Stack *st, uint64_t f, bool forged) {
		        const uint64_t sc = f + 128 + 176;
		        st->PutU32(f, 11);
		        st->PutU64(sc + 8 + 8 * 19, 0x5a5a);         // x19
		        st->PutU64(sc + 8 + 8 * 30, kOuterReturn);   // lr
		        st->PutU64(sc + 8 + 8 * 31, kStack + 0x800); // sp
		        st->PutU64(sc + 8 + 8 * 32, kInterrupted);   // pc
		        st->PutU64(sc + 272, 0x60000000);            // pstate
		        st->PutU32(sc + 288, forged ? 0x46508002 : 0x46508001);
	        },
	        &kSignalArm64},
	    {"mips o32",
	        "MODULE Linux mips IDm1 m1\nFUNC 1000 100 0 handler\n"
	        "FUNC 1100 100 0 interrupted\nFUNC 1200 100 0 outer\n"
	        "STACK CFI INIT 1000 100 .cfa: $sp 0 + .ra: $ra\n"
	        "STACK CFI INIT 1100 200 .cfa: $sp 16 + .ra: $ra\n",
	        "__vdso_rt_sigreturn",
	        [](synth::Stack *st, uint64_t f, bool forged) {
		        const uint64_t uc = f + 24 + 128, sc = uc + 24;
		        st->PutU32(f + 24, 11);
		        st->PutU64(sc + 8, kInterrupted);
		        st->PutU64(sc + 16, forged ? 1 : 0);          // $zero
		        st->PutU64(sc + 16 + 8 * 16, 0x5a5a);         // $s0
		        st->PutU64(sc + 16 + 8 * 29, kStack + 0x800); // $sp
		        st->PutU64(sc + 16 + 8 * 31, kOuterReturn);   // $ra
	        },
	        &kSignalMipsO32},
	    {"mips n64",
	        "MODULE Linux mips64 IDm1 m1\nFUNC 1000 100 0 handler\n"
	        "FUNC 1100 100 0 interrupted\nFUNC 1200 100 0 outer\n"
	        "STACK CFI INIT 1000 100 .cfa: $sp 0 + .ra: $ra\n"
	        "STACK CFI INIT 1100 200 .cfa: $sp 16 + .ra: $ra\n",
	        "__vdso_rt_sigreturn",
	        [](synth::Stack *st, uint64_t f, bool forged) {
		        const uint64_t uc = f + 24 + 128, sc = uc + 40;
		        st->PutU32(f + 24, forged ? 65 : 11);
		        st->PutU64(sc + 8 * 16, 0x5a5a);         // $s0
		        st->PutU64(sc + 8 * 29, kStack + 0x800); // $sp
		        st->PutU64(sc + 8 * 31, kOuterReturn);   // $ra
		        st->PutU64(sc + 8 * 72, kInterrupted);   // sc_pc
	        },
	        &kSignalMipsN64},
	};
	dumpkit::SystemInfo linux_info;
	linux_info.os = "Linux";
	linux_info.os_short = "linux";
	for (const SignalCase &c : cases) {
		for (int variant = 0; variant < 4; variant++) {
			const bool restorer_symbols = variant == 1;
			const bool forged = variant == 2;
			// A dump that does not say its system: nothing says the
			// stack holds Linux signal frames.
			const bool system_unknown = variant == 3;
			SCOPED_TRACE(std::string(c.name) +
			    (forged             ? ", forged"
			        : system_unknown ? ", system unknown"
			        : restorer_symbols
			        ? ", restorer with symbols"
			        : ", restorer without symbols"));
			LogCapture log;
			TestModules modules = Modules();
			Symbols symbols;
			symbols.supplier.Set("m1", c.program);
			if (restorer_symbols)
				symbols.supplier.Set("m2",
				    std::string("MODULE Linux any IDm2 "
				                "m2\nFUNC 500 10 0 ") +
				        c.restorer + "\n");
			synth::Stack stack(synth::kLittle, kStack);
			stack.Fill(0x1000);
			// The handler's rules (or its return address, on x86)
			// lead to the restorer with the frame's start in sp.
			uint64_t frame = 0x100;
			if (std::string(c.name).rfind("x86", 0) == 0) {
				stack.PutU32(0, kM2 + 0x500);
				frame = 4;
			}
			c.lay(&stack, frame, forged);
			TestMemory memory(stack);
			WalkResult result;
			c.cpu->walk(system_unknown ? nullptr : &linux_info,
			    &modules, &symbols, &memory, &result);
			ASSERT_GE(result.size(), 2u);
			EXPECT_EQ(result.frame(0).function_name, "handler");
			if (forged || system_unknown) {
				// Only a scan may go on, which takes the saved pc
				// for a return address.
				for (size_t i = 2; i < result.size(); i++)
					EXPECT_EQ(result.frame(i).trust,
					    StackFrame::FRAME_TRUST_SCAN);
				continue;
			}
			ASSERT_GE(result.size(), 4u);
			EXPECT_EQ(result.frame(1).function_name, c.restorer);
			EXPECT_EQ(result.frame(1).instruction, kM2 + 0x500);
			const StackFrame &interrupted = result.frame(2);
			EXPECT_EQ(interrupted.function_name, "interrupted");
			EXPECT_EQ(interrupted.instruction, kInterrupted);
			EXPECT_EQ(
			    interrupted.trust, StackFrame::FRAME_TRUST_CFI);
			EXPECT_EQ(c.cpu->sp(interrupted), kStack + 0x800);
			EXPECT_EQ(c.cpu->saved(interrupted), 0x5a5au);
			EXPECT_EQ(result.frame(3).function_name, "outer");
		}
	}
}

// A thread the C library started has its control block at the top of its
// stack's mapping (the block's first word and its third hold the block's
// address, the second another pointer), with the start routine's address
// in it; the thread's first frame lies below. A scan takes no word at or
// past such a block in a dump from Linux: the walk of a thread ends at its
// first frame (clone3's, here a return into m2). A block that does not
// show all three words (an empty list head points at itself too), or a
// dump not from Linux, is no end: the scan takes the address past it.
TEST(StackwalkerAMD64, AScanStopsAtTheThreadsControlBlock)
{
	const uint64_t s = 0x80000000, block = s + 0x40;
	const struct {
		const char *what;
		uint64_t words[3];
		bool from_linux;
		size_t frames;
	} cases[] = {
	    {"the C library's block", {block, 0x90000000, block}, true, 2},
	    {"not from Linux", {block, 0x90000000, block}, false, 3},
	    {"a list head", {block, block, 0}, true, 3},
	    {"a word holding its own address", {block, 0, 0}, true, 3},
	    {"three words holding it", {block, block, block}, true, 3},
	    {"its own address two words on only", {0, 0x90000000, block}, true,
	        3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TestModules modules = Modules();
		Symbols symbols;
		synth::Stack stack(synth::kLittle, s);
		stack.Word(64, kM2 + 0x200); // the thread's first frame
		while (stack.size() < block - s)
			stack.Word(64, 0x90001000); // static TLS: data
		for (uint64_t w : c.words)
			stack.Word(64, w);
		stack.Word(64, 0).Word(64, kM2 + 0x300); // the start routine
		for (int i = 0; i < 8; i++)
			stack.Word(64, 0);
		TestMemory memory(stack);
		dumpkit::MDRawContextAMD64 context{};
		context.rip = kM2 + 0x100;
		context.rsp = s;
		context.rbp = 0x1004; // misaligned: no frame-pointer step
		dumpkit::SystemInfo info;
		info.os = "Linux";
		info.os_short = "linux";
		dumpkit::StackwalkerAMD64 walker(c.from_linux ? &info : nullptr,
		    &context, &memory, &modules, &symbols.symbolizer);
		walker.set_executable_ranges(&kModulesCode);
		WalkResult result;
		RunWalk(walker, &result);
		ASSERT_EQ(result.size(), c.frames);
		EXPECT_EQ(result.frame(1).ReturnAddress(), kM2 + 0x200);
		if (c.frames == 3)
			EXPECT_EQ(result.frame(2).ReturnAddress(), kM2 + 0x300);
	}
}

// Rules that end just before an instruction still hold there, within the
// same function: the C library's clone3 ends its rules before its system
// call, and the thread that called it comes back from the call in the
// same frame, its return address at the stack pointer. The caller is then
// read by those rules (no scan, which could take a stale word above),
// when it returns where a call returns from higher on the stack; else
// (the new thread comes back on a stack of its own) the frame has no
// rules. Rules of another function, rules ending more than 15 bytes
// before, or the new thread's rules (whose return address is undefined)
// give nothing.
TEST(StackwalkerAMD64, RulesThatEndJustBeforeTheInstructionHoldThere)
{
	const char symbols_text[] =
	    "MODULE Linux x86_64 IDm1 m1\n"
	    "FUNC 1000 100 0 outer\n"
	    "FUNC 2000 47 0 clone3\n"
	    "FUNC 3000 20 0 bare\n"
	    "FUNC 4000 100 0 long_gap\n"
	    "STACK CFI INIT 1000 100 .cfa: $rsp 16 + .ra: .cfa -8 + ^\n"
	    "STACK CFI INIT 2000 17 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
	    "STACK CFI INIT 2021 15 .cfa: $rsp 8 + .ra: 0\n"
	    "STACK CFI INIT 4000 10 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n";
	const uint64_t s = 0x80000000;
	const struct {
		const char *what;
		uint64_t pc, first_word;
		int trust; // of frame 1; -1: the walk ends at the context
		const char *caller;
	} cases[] = {
	    {"just past the system call", kM1 + 0x2019, kM1 + 0x1010,
	        StackFrame::FRAME_TRUST_CFI, "outer"},
	    {"at the system call", kM1 + 0x2017, kM1 + 0x1010,
	        StackFrame::FRAME_TRUST_CFI, "outer"},
	    {"the new thread past the system call", kM1 + 0x2019, 0,
	        StackFrame::FRAME_TRUST_SCAN, "outer"},
	    {"the new thread in its own rules", kM1 + 0x2025, kM1 + 0x1010, -1,
	        ""},
	    {"a function without rules after one with them", kM1 + 0x3004,
	        kM1 + 0x1010, StackFrame::FRAME_TRUST_SCAN, "outer"},
	    {"rules ending far before", kM1 + 0x4020, kM1 + 0x1010,
	        StackFrame::FRAME_TRUST_SCAN, "outer"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TestModules modules = Modules();
		Symbols symbols;
		symbols.supplier.Set("m1", symbols_text);
		synth::Stack stack(synth::kLittle, s);
		// outer's frame: 8 bytes, then its return address (none).
		stack.Word(64, c.first_word)
		    .Word(64, kM1 + 0x1020)
		    .Word(64, 0)
		    .Word(64, 0);
		TestMemory memory(stack);
		dumpkit::MDRawContextAMD64 context{};
		context.rip = c.pc;
		context.rsp = s;
		context.rbp = 0x1004; // misaligned: no frame-pointer step
		dumpkit::StackwalkerAMD64 walker(
		    nullptr, &context, &memory, &modules, &symbols.symbolizer);
		walker.set_executable_ranges(&kModulesCode);
		WalkResult result;
		RunWalk(walker, &result);
		if (c.trust < 0) {
			EXPECT_EQ(result.size(), 1u);
			continue;
		}
		ASSERT_GE(result.size(), 2u);
		EXPECT_EQ(result.frame(1).trust, c.trust);
		EXPECT_EQ(result.frame(1).function_name, c.caller);
		EXPECT_EQ(result.frame(1).ReturnAddress(),
		    c.first_word != 0 ? c.first_word : kM1 + 0x1020);
	}
}

TEST(StackwalkerAMD64, NaClTruncatesCallerRegisters)
{
	LogCapture log;
	TestModules modules;
	modules.Add(0x1000, 0x10000, "m");
	Symbols symbols;
	const uint64_t s = 0x80000000;
	synth::Stack stack(synth::kLittle, s);
	stack.Word(64, 0)
	    .Word(64, s + 0x20)
	    .Word(64, 0xffff8000'00002000ull)
	    .Word(64, 0)
	    .Word(64, 0);
	dumpkit::MDRawContextAMD64 context{};
	context.rip = 0x1100;
	context.rsp = s;
	context.rbp = s + 0x8;
	dumpkit::SystemInfo info;
	info.os_short = "nacl";
	TestMemory fp_memory(stack);
	dumpkit::StackwalkerAMD64 walker(
	    &info, &context, &fp_memory, &modules, &symbols.symbolizer);
	const Ranges code = {{0x1000, 0x11000}};
	walker.set_executable_ranges(&code);
	WalkResult result;
	RunWalk(walker, &result);
	ASSERT_GE(result.size(), 2u);
	EXPECT_EQ(
	    result.frame<dumpkit::StackFrameAMD64>(1).context.rip, 0x2000u);
}

const char kSymbols32[] = "MODULE windows x86 IDm1 m1\n"
                          "FUNC 1000 100 8 leaf\n"
                          "FUNC 1100 100 4 middle\n"
                          "FUNC 1200 100 0 outer\n"
                          "STACK WIN 4 1000 100 0 0 8 0 4 0 1 $T0 $esp 4 + = "
                          "$eip $T0 ^ = $esp $T0 4 + = $ebx $T0 8 + ^ =\n"
                          "STACK WIN 0 1100 100 0 0 4 4 8 0 0 0\n";

TEST(StackwalkerX86, FrameDataProgramsThenEBPChain)
{
	LogCapture log;
	TestModules modules;
	modules.Add(0x40000000, 0x10000, "m1").Add(0x50000000, 0x10000, "m2");
	Symbols symbols;
	symbols.supplier.Set("m1", kSymbols32);
	const uint32_t s = 0x10000;
	synth::Stack stack(synth::kLittle, s);
	// leaf: program reads eip at esp+4, ebx at esp+12.
	stack.Word(32, 0).Word(32, 0x40001110).Word(32, 0).Word(32, 0x1234);
	// middle (s+8 after leaf): FPO record, locals 8, saved regs 4, callee params 8 (leaf's).
	// raSearchStart = esp + 8 + 8 + 4 = s + 0x1c.
	stack.Word(32, 0).Word(32, 0).Word(
	    32, 0x40001210); // s+0x10..s+0x1b; s+0x18 is found first
	stack.Word(32, 0x40001210).Word(32, 0);
	TestMemory memory(stack);
	dumpkit::MDRawContextX86 context{};
	context.eip = 0x40001010;
	context.esp = s;
	context.ebp = 0;
	dumpkit::StackwalkerX86 walker(
	    nullptr, &context, &memory, &modules, &symbols.symbolizer);
	WalkResult result;
	RunWalk(walker, &result);
	ASSERT_GE(result.size(), 3u);
	using F = dumpkit::StackFrameX86;
	const F &middle = result.frame<F>(1);
	EXPECT_EQ(middle.trust, StackFrame::FRAME_TRUST_CFI);
	EXPECT_EQ(middle.function_name, "middle");
	EXPECT_EQ(middle.instruction, 0x4000110fu);
	EXPECT_EQ(middle.ReturnAddress(), 0x40001110u);
	EXPECT_EQ(middle.context.esp, s + 8);
	EXPECT_EQ(middle.context.ebx, 0x1234u);
	EXPECT_TRUE(middle.context_validity & F::CONTEXT_VALID_EBX);
	const F &outer = result.frame<F>(2);
	EXPECT_EQ(outer.function_name, "outer");
	EXPECT_EQ(outer.trust, StackFrame::FRAME_TRUST_CFI);
	// The short scan moved the search start from s+0x20 (8+8+4 above esp) down? No:
	// it starts at the computed start and finds the return address there.
	EXPECT_EQ(outer.context.esp, s + 0x20);
}

TEST(StackwalkerX86, EBPChainAndScannedEBP)
{
	struct Case {
		const char *name;
		uint32_t below_word_offset; // candidate EBP minus (L - 4)
		bool taken;
	} cases[] = {
	    {"within 128 KiB", 0x20000, true}, {"beyond", 0x20001, false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		TestModules modules;
		modules.Add(0x40000000, 0x10000, "m");
		Symbols symbols;
		const uint32_t s = 0x10000;
		synth::Stack stack(synth::kLittle, s);
		stack.Word(32, 0)
		    .Word(32, s + 4 + c.below_word_offset)
		    .Word(32, 0x40000100)
		    .Word(32, 0);
		TestMemory memory(stack);
		dumpkit::MDRawContextX86 context{};
		context.eip = 0x40000010;
		context.esp = s;
		context.ebp = 0x99990000; // unreadable: no EBP chain
		dumpkit::StackwalkerX86 walker(
		    nullptr, &context, &memory, &modules, &symbols.symbolizer);
		const Ranges code = {{0x40000000, 0x40010000}};
		walker.set_executable_ranges(&code);
		WalkResult result;
		RunWalk(walker, &result);
		ASSERT_GE(result.size(), 2u);
		const auto &f = result.frame<dumpkit::StackFrameX86>(1);
		EXPECT_EQ(f.trust, StackFrame::FRAME_TRUST_SCAN);
		EXPECT_EQ(f.context.esp, s + 12);
		EXPECT_EQ(f.context.ebp,
		    c.taken ? s + 4 + c.below_word_offset : 0x99990000u);
	}
}

TEST(StackwalkerARM64, FramePointerWithPointerAuthentication)
{
	LogCapture log;
	TestModules modules;
	modules.Add(0x5500000000ull, 0x10000, "m");
	Symbols symbols;
	synth::Stack stack(synth::kLittle, 0x1000);
	stack.Word(64, 0)
	    .Word(64, 0x0012005500001234ull)
	    .Word(64, 0)
	    .Word(64, 0);
	TestMemory memory(stack);
	dumpkit::MDRawContextARM64 context{};
	context.iregs[32] = 0x5500000100ull; // pc
	context.iregs[30] =
	    0x0012005500000200ull;  // lr with authentication bits
	context.iregs[31] = 0x1000; // sp
	context.iregs[29] = 0x1000; // fp
	dumpkit::StackwalkerARM64 walker(
	    nullptr, &context, &memory, &modules, &symbols.symbolizer);
	WalkResult result;
	RunWalk(walker, &result);
	using F = dumpkit::StackFrameARM64;
	ASSERT_GE(result.size(), 2u);
	EXPECT_EQ(result.frame<F>(0).context.iregs[30], 0x5500000200ull);
	EXPECT_EQ(result.frame<F>(0).instruction, 0x5500000100ull);
	const F &caller = result.frame<F>(1);
	EXPECT_EQ(caller.trust, StackFrame::FRAME_TRUST_FP);
	EXPECT_EQ(caller.context.iregs[32], 0x5500000200ull);
	EXPECT_EQ(caller.instruction, 0x55000001fcull);
	EXPECT_EQ(caller.context.iregs[30], 0x5500001234ull);
	EXPECT_EQ(caller.context.iregs[31], 0x1010u);
	EXPECT_EQ(caller.context_validity, 0x1e0000000ull);
	// The next step reads fp 0: pc = lr with sp unchanged, which only the
	// first unwind may do; the walk ends.
	EXPECT_EQ(result.size(), 2u);
}

TEST(StackwalkerARM64, CFICarriesCalleeSavedRegisters)
{
	LogCapture log;
	TestModules modules;
	modules.Add(0x10000, 0x10000, "m");
	Symbols symbols;
	symbols.supplier.Set("m",
	    "MODULE Linux arm64 IDm m\nFUNC 0 1000 0 f\nFUNC 1000 1000 0 g\n"
	    "STACK CFI INIT 0 1000 .cfa: sp 16 + .ra: x30\n");
	synth::Stack stack(synth::kLittle, 0x8000);
	stack.Fill(0x40);
	TestMemory memory(stack);
	dumpkit::MDRawContextARM64 context{};
	context.iregs[32] = 0x10100;
	context.iregs[30] = 0x11004;
	context.iregs[31] = 0x8000;
	context.iregs[19] = 0x19;
	context.iregs[5] = 0x5;
	dumpkit::StackwalkerARM64 walker(
	    nullptr, &context, &memory, &modules, &symbols.symbolizer);
	WalkResult result;
	RunWalk(walker, &result);
	using F = dumpkit::StackFrameARM64;
	ASSERT_GE(result.size(), 2u);
	const F &caller = result.frame<F>(1);
	EXPECT_EQ(caller.trust, StackFrame::FRAME_TRUST_CFI);
	EXPECT_EQ(caller.function_name, "g");
	EXPECT_EQ(caller.context.iregs[31], 0x8010u);
	EXPECT_EQ(caller.context.iregs[19], 0x19u);
	EXPECT_FALSE(caller.context_validity & F::RegisterValidFlag(5));
	EXPECT_FALSE(caller.context_validity & F::CONTEXT_VALID_LR);
}

TEST(StackwalkerARM, RaGoesToPcOrLrByFramePointerRegister)
{
	for (int fp_register : {-1, 7}) {
		SCOPED_TRACE(fp_register);
		LogCapture log;
		TestModules modules;
		modules.Add(0x10000, 0x10000, "m");
		Symbols symbols;
		symbols.supplier.Set("m",
		    "MODULE Linux arm IDm m\nFUNC 0 1000 0 f\nFUNC 1000 1000 0 "
		    "g\n"
		    "STACK CFI INIT 0 1000 .cfa: sp 8 + .ra: .cfa 4 - ^\n");
		synth::Stack stack(synth::kLittle, 0x8000);
		stack.Word(32, 0).Word(32, 0x11008).Word(32, 0).Word(32, 0);
		TestMemory memory(stack);
		dumpkit::MDRawContextARM context{};
		context.iregs[15] = 0x10100;
		context.iregs[14] = 0x11100;
		context.iregs[13] = 0x8000;
		dumpkit::StackwalkerARM walker(nullptr, &context, fp_register,
		    &memory, &modules, &symbols.symbolizer);
		WalkResult result;
		RunWalk(walker, &result);
		using F = dumpkit::StackFrameARM;
		ASSERT_GE(result.size(), 2u);
		const F &caller = result.frame<F>(1);
		EXPECT_EQ(caller.trust, StackFrame::FRAME_TRUST_CFI);
		if (fp_register == -1) {
			EXPECT_EQ(caller.context.iregs[15], 0x11008u);
			EXPECT_EQ(caller.instruction, 0x11006u);
		} else {
			EXPECT_EQ(caller.context.iregs[14], 0x11008u);
			EXPECT_EQ(caller.context.iregs[15], 0x11100u);
		}
		EXPECT_EQ(caller.context.iregs[13], 0x8008u);
	}
}

TEST(StackwalkerARM, IOSFollowsR7WithoutRules)
{
	LogCapture log;
	TestModules modules;
	modules.Add(0x10000, 0x10000, "m");
	Symbols symbols;
	// Rules that would give another caller: never consulted for iOS.
	symbols.supplier.Set("m",
	    "MODULE iOS arm IDm m\nFUNC 0 1000 0 f\n"
	    "STACK CFI INIT 0 1000 .cfa: sp 8 + .ra: 12345\n");
	synth::Stack stack(synth::kLittle, 0x8000);
	stack.Word(32, 0)
	    .Word(32, 0)
	    .Word(32, 0x8018)
	    .Word(32, 0x10200)
	    .Word(32, 0)
	    .Word(32, 0)
	    .Word(32, 0)
	    .Word(32, 0);
	TestMemory memory(stack);
	dumpkit::MDRawContextARM context{};
	context.iregs[15] = 0x10100;
	context.iregs[14] = 0x10300;
	context.iregs[13] = 0x8000;
	context.iregs[7] = 0x8008;
	dumpkit::SystemInfo info;
	info.os = "iOS";
	info.os_short = "ios";
	dumpkit::StackwalkerARM walker(
	    &info, &context, 7, &memory, &modules, &symbols.symbolizer);
	WalkResult result;
	RunWalk(walker, &result);
	using F = dumpkit::StackFrameARM;
	ASSERT_GE(result.size(), 2u);
	const F &caller = result.frame<F>(1);
	EXPECT_EQ(caller.trust, StackFrame::FRAME_TRUST_FP);
	EXPECT_EQ(caller.context.iregs[15], 0x10300u);
	EXPECT_EQ(caller.context.iregs[14], 0x10200u);
	EXPECT_EQ(caller.context.iregs[7], 0x8018u);
	EXPECT_EQ(caller.context.iregs[13], 0x8010u);
	EXPECT_EQ(caller.context_validity, 0xe080);
}

TEST(StackwalkerMIPS, CFIAndScanWindow)
{
	LogCapture log;
	TestModules modules;
	modules.Add(0x400000, 0x10000, "m");
	Symbols symbols;
	symbols.supplier.Set("m",
	    "MODULE Linux mips IDm m\nFUNC 0 1000 0 f\nFUNC 100 20 0 g\n"
	    "STACK CFI INIT 0 100 .cfa: $sp 16 + .ra: 4194592\n");
	synth::Stack stack(synth::kLittle, 0x8000);
	stack.Fill(0x40);
	TestMemory memory(stack);
	dumpkit::MDRawContextMIPS context{};
	context.context_flags = 0x00040007;
	context.epc = 0x400010;
	context.iregs[29] = 0x8000;
	dumpkit::StackwalkerMIPS walker(
	    nullptr, &context, &memory, &modules, &symbols.symbolizer);
	WalkResult result;
	RunWalk(walker, &result);
	using F = dumpkit::StackFrameMIPS;
	ASSERT_GE(result.size(), 2u);
	const F &caller = result.frame<F>(1);
	EXPECT_EQ(caller.trust, StackFrame::FRAME_TRUST_CFI);
	EXPECT_EQ(caller.context.iregs[31], 0x400120u);
	EXPECT_EQ(caller.instruction, 0x400118u);
	EXPECT_EQ(caller.context.iregs[29], 0x8010u);
	EXPECT_EQ(caller.context_validity &
	        (F::CONTEXT_VALID_SP | F::CONTEXT_VALID_RA |
	            F::CONTEXT_VALID_PC),
	    F::CONTEXT_VALID_SP | F::CONTEXT_VALID_RA | F::CONTEXT_VALID_PC);
}

TEST(StackwalkerMIPS, ScanWindowDoesNotCreepForward)
{
	// Every word of a long stack looks like code, but the word below each
	// candidate is never a plausible frame pointer: the scan must give up at
	// the end of its first 1 KiB window, not walk the whole stack.
	LogCapture log;
	TestModules modules;
	modules.Add(0x400000, 0x100000, "m");
	// No symbols, the module mapped executable: every in-module word
	// seems valid.
	Symbols symbols;
	const Ranges code = {{0x400000, 0x500000}};
	synth::Stack stack(synth::kLittle, 0x7ffc);
	stack.Word(32, 0);
	for (int i = 0; i < 4096; ++i)
		stack.Word(32, 0x400000 + 4 * i);
	TestMemory memory(stack);
	dumpkit::MDRawContextMIPS context{};
	context.context_flags = 0x00040007;
	context.epc = 0x400010;
	context.iregs[29] = 0x8000;
	dumpkit::StackwalkerMIPS walker(
	    nullptr, &context, &memory, &modules, &symbols.symbolizer);
	walker.set_executable_ranges(&code);
	WalkResult result;
	RunWalk(walker, &result);
	EXPECT_EQ(result.size(), 1u);
	EXPECT_TRUE(log.InfoHas(" No frame found "));
}

// The 32-bit walkers drop stack memory that reaches past 4 GiB: the walk
// ends at the context frame and says why.
TEST(Stackwalker32Bit, MemoryBeyond4GiBIsDropped)
{
	struct Case {
		const char *cpu;
		void (*walk)(
		    TestMemory *, TestModules *, Symbols *, WalkResult *);
		const char *error;
	} cases[] = {
	    {"x86",
	        [](TestMemory *memory, TestModules *modules, Symbols *symbols,
	            WalkResult *result) {
		        dumpkit::MDRawContextX86 context{};
		        context.eip = 0x40000010;
		        context.esp = 0xfffff000;
		        dumpkit::StackwalkerX86 walker(nullptr, &context,
		            memory, modules, &symbols->symbolizer);
		        RunWalk(walker, result);
	        },
	        "Memory out of range for stackwalking: 0xfffff000+0x2000"},
	    {"mips32",
	        [](TestMemory *memory, TestModules *modules, Symbols *symbols,
	            WalkResult *result) {
		        dumpkit::MDRawContextMIPS context{};
		        context.context_flags = 0x00040007;
		        dumpkit::StackwalkerMIPS walker(nullptr, &context,
		            memory, modules, &symbols->symbolizer);
		        RunWalk(walker, result);
	        },
	        "Memory out of range for stackwalking mips32: "
	        "0xfffff000+0x2000"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cpu);
		LogCapture log;
		TestModules modules;
		Symbols symbols;
		TestMemory memory(0xfffff000, std::string(0x2000, '\0'));
		WalkResult result;
		c.walk(&memory, &modules, &symbols, &result);
		EXPECT_EQ(result.size(), 1u);
		EXPECT_TRUE(log.ErrorHas(c.error));
	}
}

TEST(StackwalkerPPC, BackChain)
{
	LogCapture log;
	Symbols symbols;
	synth::Stack stack(synth::kLittle, 0x7fff1000);
	stack.Fill(0x60);
	stack.PutU32(0x0, 0x7fff1040);
	stack.PutU32(0x48, 0x10002340);
	// A back chain equal to the stack pointer ends the walk.
	stack.PutU32(0x40, 0x7fff1040);
	TestMemory memory(stack);
	dumpkit::MDRawContextPPC context{};
	context.srr0 = 0x10001000;
	context.gpr[1] = 0x7fff1000;
	TestModules modules;
	modules.Add(0x10000000, 0x10000, "m");
	dumpkit::StackwalkerPPC walker(
	    nullptr, &context, &memory, &modules, &symbols.symbolizer);
	const Ranges code = {{0x10000000, 0x10010000}};
	walker.set_executable_ranges(&code);
	WalkResult result;
	RunWalk(walker, &result);
	ASSERT_EQ(result.size(), 2u);
	const auto &caller = result.frame<dumpkit::StackFramePPC>(1);
	EXPECT_EQ(caller.context.gpr[1], 0x7fff1040u);
	EXPECT_EQ(caller.context.srr0, 0x10002340u);
	EXPECT_EQ(caller.instruction, 0x1000233cu);
	EXPECT_EQ(caller.trust, StackFrame::FRAME_TRUST_FP);
}

TEST(StackwalkerPPC64, ReturnAddressSixteenAboveBackChain)
{
	LogCapture log;
	Symbols symbols;
	synth::Stack stack(synth::kLittle, 0x7fff1000);
	stack.Fill(0x80);
	stack.PutU64(0x0, 0x7fff1040);
	stack.PutU64(0x50, 0x10002340);
	TestMemory memory(stack);
	dumpkit::MDRawContextPPC64 context{};
	context.srr0 = 0x10001000;
	context.gpr[1] = 0x7fff1000;
	TestModules modules;
	modules.Add(0x10000000, 0x10000, "m");
	dumpkit::StackwalkerPPC64 walker(
	    nullptr, &context, &memory, &modules, &symbols.symbolizer);
	const Ranges code = {{0x10000000, 0x10010000}};
	walker.set_executable_ranges(&code);
	WalkResult result;
	RunWalk(walker, &result);
	ASSERT_EQ(result.size(), 2u);
	EXPECT_EQ(result.frame(1).instruction, 0x10002338u);
}

TEST(StackwalkerSPARC, SavedWindow)
{
	LogCapture log;
	Symbols symbols;
	synth::Stack stack(synth::kLittle, 0x7fff1000);
	stack.Fill(0x100);
	stack.PutU32(0x40 + 60, 0x10002000); // return address at fp + 60
	stack.PutU32(0x40 + 56, 0x7fff1080); // caller's fp at fp + 56
	TestMemory memory(stack);
	dumpkit::MDRawContextSPARC context{};
	context.pc = 0x10001000;
	context.g_r[14] = 0x7fff1000;
	context.g_r[30] = 0x7fff1040;
	TestModules modules;
	modules.Add(0x10000000, 0x10000, "m");
	dumpkit::StackwalkerSPARC walker(
	    nullptr, &context, &memory, &modules, &symbols.symbolizer);
	const Ranges code = {{0x10000000, 0x10010000}};
	walker.set_executable_ranges(&code);
	WalkResult result;
	RunWalk(walker, &result);
	ASSERT_GE(result.size(), 2u);
	const auto &caller = result.frame<dumpkit::StackFrameSPARC>(1);
	EXPECT_EQ(caller.instruction, 0x10002000u);
	EXPECT_EQ(caller.context.pc, 0x10002008u);
	EXPECT_EQ(caller.context.g_r[14], 0x7fff1040u);
	EXPECT_EQ(caller.context.g_r[30], 0x7fff1080u);
}

// The frames of a walk, "trust instruction" each, in hexadecimal.
std::string
Describe(const WalkResult &result)
{
	std::string out;
	for (size_t i = 0; i < result.size(); i++) {
		const StackFrame &f = result.frame(i);
		const char *trust =
		    f.trust == StackFrame::FRAME_TRUST_CONTEXT ? "context"
		    : f.trust == StackFrame::FRAME_TRUST_CFI   ? "cfi"
		    : f.trust == StackFrame::FRAME_TRUST_FP    ? "fp"
		    : f.trust == StackFrame::FRAME_TRUST_SCAN  ? "scan"
		    : f.trust == StackFrame::FRAME_TRUST_CFI_SCAN
		        ? "cfi-scan"
		        : "other";
		char line[64];
		snprintf(line, sizeof line, "%s%s %llx", i ? ", " : "", trust,
		    static_cast<unsigned long long>(f.instruction));
		out += line;
	}
	return out;
}

// A caller frame is made only from what the callee establishes: registers
// it holds valid (a rule reading another fails; a link register a step did
// not recover is no pc), and frame records that lie ever higher on the
// stack. A frame its rules gave holds its own return address in its link
// register (arm64's rules recover x30 so): the step by frame pointer from
// it reads the caller from its record. Where that leaves nothing, the walk
// scans, or ends. Each row lays a stack in module m (f at +0, g at +0x1000
// or +0x100, h at +0x2000 or +0x200, all with symbols).
TEST(Stackwalkers, CallerFramesOnlyFromEstablishedRegisters)
{
	const struct {
		const char *what;
		std::function<void(WalkResult *)> walk;
		const char *frames;
	} cases[] = {
	    {"arm64: from a frame by rules, the record, not its own lr",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x10000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE Linux arm64 IDm m\nFUNC 0 1000 0 f\n"
		            "FUNC 1000 1000 0 g\nFUNC 2000 1000 0 h\n"
		            "STACK CFI INIT 0 1000 .cfa: sp 16 + .ra: .cfa -8 + ^ "
		            "x29: .cfa -16 + ^ x30: .cfa -8 + ^\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x60);
		        stack.PutU64(0x00, 0x8020);  // f saved g's record
		        stack.PutU64(0x08, 0x11004); // and its return into g
		        stack.PutU64(0x20, 0);       // g's record: the last
		        stack.PutU64(0x28, 0x12008); // g's return into h
		        TestMemory memory(stack);
		        dumpkit::MDRawContextARM64 context{};
		        context.iregs[32] = 0x10100;
		        context.iregs[30] = 0x10500; // a call f made returned
		        context.iregs[31] = 0x8000;
		        context.iregs[29] = 0x8000;
		        dumpkit::StackwalkerARM64 walker(nullptr, &context,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
	        },
	        "context 10100, cfi 11000, fp 12004"},
	    {"arm64: a record whose saved fp lies below it",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x10000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE Linux arm64 IDm m\nFUNC 0 1000 0 f\n"
		            "FUNC 1000 1000 0 g\nFUNC 2000 1000 0 h\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x40);
		        stack.PutU64(0x10, 0x8000);
		        stack.PutU64(0x18, 0x12008);
		        TestMemory memory(stack);
		        dumpkit::MDRawContextARM64 context{};
		        context.iregs[32] = 0x10100;
		        context.iregs[30] = 0x11004;
		        context.iregs[31] = 0x8000;
		        context.iregs[29] = 0x8010;
		        dumpkit::StackwalkerARM64 walker(nullptr, &context,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
	        },
	        "context 10100, scan 12004"},
	    {"arm (r7): a record whose saved r7 lies below it",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x10000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE iOS arm IDm m\nFUNC 0 1000 0 f\n"
		            "FUNC 1000 1000 0 g\nFUNC 2000 1000 0 h\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x40);
		        stack.PutU32(0x08, 0x8000);
		        stack.PutU32(0x0c, 0x12008);
		        TestMemory memory(stack);
		        dumpkit::MDRawContextARM context{};
		        context.iregs[15] = 0x10100;
		        context.iregs[14] = 0x11004;
		        context.iregs[13] = 0x8000;
		        context.iregs[7] = 0x8008;
		        dumpkit::SystemInfo info;
		        info.os = "iOS";
		        info.os_short = "ios";
		        dumpkit::StackwalkerARM walker(&info, &context, 7,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
	        },
	        "context 10100, scan 12006"},
	    {"arm (r7): a step without a record leaves the caller's lr "
	     "unknown",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x10000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE iOS arm IDm m\nFUNC 0 1000 0 f\n"
		            "FUNC 1000 1000 0 g\nFUNC 2000 1000 0 h\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x40);
		        stack.PutU32(0x00, 0x12008); // g's return into h
		        TestMemory memory(stack);
		        dumpkit::MDRawContextARM context{};
		        context.iregs[15] = 0x10100;
		        context.iregs[14] = 0x11004;
		        context.iregs[13] = 0x8000;
		        context.iregs[7] = 0; // f keeps no record
		        dumpkit::SystemInfo info;
		        info.os = "iOS";
		        info.os_short = "ios";
		        dumpkit::StackwalkerARM walker(&info, &context, 7,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
		        using F = dumpkit::StackFrameARM;
		        ASSERT_GE(result->size(), 2u);
		        EXPECT_FALSE(result->frame<F>(1).context_validity &
		            F::CONTEXT_VALID_LR);
	        },
	        "context 10100, fp 11002, scan 12006"},
	    {"mips: a rule reading a register the scanned callee does not "
	     "hold",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x400000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE Linux mips IDm m\nFUNC 0 100 0 f\n"
		            "FUNC 100 100 0 g\nFUNC 200 100 0 h\n"
		            "STACK CFI INIT 100 100 .cfa: $sp 16 + .ra: $s0\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x40);
		        stack.PutU32(0x00, 0x8010);   // fp, just above
		        stack.PutU32(0x04, 0x400120); // f's return into g
		        TestMemory memory(stack);
		        dumpkit::MDRawContextMIPS context{};
		        context.context_flags = 0x00040007;
		        context.epc = 0x400010;
		        context.iregs[29] = 0x8000;
		        context.iregs[16] = 0x400220; // f's own s0
		        dumpkit::StackwalkerMIPS walker(nullptr, &context,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
	        },
	        "context 400010, scan 400118"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		WalkResult result;
		c.walk(&result);
		EXPECT_EQ(Describe(result), c.frames);
	}
}


// A frame-pointer step's caller counts only when the return address it reads
// from the record is one a scan would take: in a loaded module's function
// (m at 0x10000: f at +0, g at +0x1000, data from +0x8000), not in data nor
// in no module. Otherwise the walker scans, where it does, or ends. Each
// CPU lays one record above the crash in f whose return address is `ra`.
TEST(Stackwalkers, FramePointerCallerOnlyAtCode)
{
	using Walk = std::function<void(uint64_t ra, WalkResult *)>;
	auto setup = [](TestModules *modules, Symbols *symbols) {
		modules->Add(0x10000, 0x10000, "m");
		symbols->supplier.Set("m", "MODULE Linux x86 IDm m\n"
		                           "FUNC 0 1000 0 f\n"
		                           "FUNC 1000 1000 0 g\n");
	};
	const Walk amd64 = [&](uint64_t ra, WalkResult *result) {
		TestModules modules;
		Symbols symbols;
		setup(&modules, &symbols);
		synth::Stack stack(synth::kLittle, 0x8000);
		stack.Fill(0x40);
		stack.PutU64(0x10, 0x8030); // the record: saved rbp
		stack.PutU64(0x18, ra);     // and return address
		TestMemory memory(stack);
		dumpkit::MDRawContextAMD64 context{};
		context.rip = 0x10100;
		context.rsp = 0x8000;
		context.rbp = 0x8010;
		dumpkit::StackwalkerAMD64 walker(
		    nullptr, &context, &memory, &modules, &symbols.symbolizer);
		RunWalk(walker, result);
	};
	const Walk x86 = [&](uint64_t ra, WalkResult *result) {
		TestModules modules;
		Symbols symbols;
		setup(&modules, &symbols);
		synth::Stack stack(synth::kLittle, 0x8000);
		stack.Fill(0x40);
		stack.PutU32(0x10, 0x8030);
		stack.PutU32(0x14, uint32_t(ra));
		TestMemory memory(stack);
		dumpkit::MDRawContextX86 context{};
		context.eip = 0x10100;
		context.esp = 0x8000;
		context.ebp = 0x8010;
		dumpkit::StackwalkerX86 walker(
		    nullptr, &context, &memory, &modules, &symbols.symbolizer);
		RunWalk(walker, result);
	};
	// f's frame data gives a caller in no module: the walker then follows
	// ebp, else scans on (and finds a return into g's middle above).
	const Walk x86_frame_data = [&](uint64_t ra, WalkResult *result) {
		TestModules modules;
		Symbols symbols;
		modules.Add(0x10000, 0x10000, "m");
		symbols.supplier.Set("m",
		    "MODULE windows x86 IDm m\nFUNC 0 1000 0 f\n"
		    "FUNC 1000 1000 0 g\n"
		    "STACK WIN 4 0 1000 0 0 0 0 0 0 1 $eip 1879048192 = "
		    "$esp $esp 4 + =\n");
		synth::Stack stack(synth::kLittle, 0x8000);
		stack.Fill(0x40);
		stack.PutU32(0x10, 0x8030);
		stack.PutU32(0x14, uint32_t(ra));
		stack.PutU32(0x20, 0x11808);
		TestMemory memory(stack);
		dumpkit::MDRawContextX86 context{};
		context.eip = 0x10100;
		context.esp = 0x8000;
		context.ebp = 0x8010;
		dumpkit::StackwalkerX86 walker(
		    nullptr, &context, &memory, &modules, &symbols.symbolizer);
		RunWalk(walker, result);
	};
	const Walk ppc = [&](uint64_t ra, WalkResult *result) {
		TestModules modules;
		Symbols symbols;
		setup(&modules, &symbols);
		synth::Stack stack(synth::kLittle, 0x8000);
		stack.Fill(0x40);
		stack.PutU32(0x00, 0x8020);       // back chain
		stack.PutU32(0x28, uint32_t(ra)); // saved lr, 8 above it
		TestMemory memory(stack);
		dumpkit::MDRawContextPPC context{};
		context.srr0 = 0x10100;
		context.gpr[1] = 0x8000;
		dumpkit::StackwalkerPPC walker(
		    nullptr, &context, &memory, &modules, &symbols.symbolizer);
		RunWalk(walker, result);
	};
	const Walk ppc64 = [&](uint64_t ra, WalkResult *result) {
		TestModules modules;
		Symbols symbols;
		setup(&modules, &symbols);
		synth::Stack stack(synth::kLittle, 0x8000);
		stack.Fill(0x80);
		stack.PutU64(0x00, 0x8040); // back chain
		stack.PutU64(0x50, ra);     // saved lr, 16 above it
		TestMemory memory(stack);
		dumpkit::MDRawContextPPC64 context{};
		context.srr0 = 0x10100;
		context.gpr[1] = 0x8000;
		dumpkit::StackwalkerPPC64 walker(
		    nullptr, &context, &memory, &modules, &symbols.symbolizer);
		RunWalk(walker, result);
	};
	const Walk sparc = [&](uint64_t ra, WalkResult *result) {
		TestModules modules;
		Symbols symbols;
		setup(&modules, &symbols);
		synth::Stack stack(synth::kLittle, 0x8000);
		stack.Fill(0x100);
		stack.PutU32(0x40 + 56, 0x80c0);       // caller's fp
		stack.PutU32(0x40 + 60, uint32_t(ra)); // the call's address
		TestMemory memory(stack);
		dumpkit::MDRawContextSPARC context{};
		context.pc = 0x10100;
		context.g_r[14] = 0x8000;
		context.g_r[30] = 0x8040;
		dumpkit::StackwalkerSPARC walker(
		    nullptr, &context, &memory, &modules, &symbols.symbolizer);
		RunWalk(walker, result);
	};
	const struct {
		const char *what;
		const Walk &walk;
		uint64_t ra;
		const char *frames;
	} cases[] = {
	    {"amd64: into g", amd64, 0x11008, "context 10100, fp 11007"},
	    {"amd64: into data", amd64, 0x18008, "context 10100"},
	    {"amd64: into no module", amd64, 0x70000008, "context 10100"},
	    {"x86: into g", x86, 0x11008, "context 10100, fp 11007"},
	    {"x86: into data", x86, 0x18008, "context 10100"},
	    {"x86: into no module", x86, 0x70000008, "context 10100"},
	    {"x86 frame data: into g", x86_frame_data, 0x11008,
	        "context 10100, fp 11007, scan 11807"},
	    {"x86 frame data: into data", x86_frame_data, 0x18008,
	        "context 10100, cfi-scan 11807"},
	    {"x86 frame data: into no module", x86_frame_data, 0x70000008,
	        "context 10100, cfi-scan 11807"},
	    {"ppc: into g", ppc, 0x11008, "context 10100, fp 11004"},
	    {"ppc: into data", ppc, 0x18008, "context 10100"},
	    {"ppc: into no module", ppc, 0x70000008, "context 10100"},
	    {"ppc64: into g", ppc64, 0x11008, "context 10100, fp 11000"},
	    {"ppc64: into data", ppc64, 0x18008, "context 10100"},
	    {"ppc64: into no module", ppc64, 0x70000008, "context 10100"},
	    {"sparc: into g", sparc, 0x11008, "context 10100, fp 11008"},
	    {"sparc: into data", sparc, 0x18008, "context 10100"},
	    {"sparc: into no module", sparc, 0x70000008, "context 10100"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		WalkResult result;
		c.walk(c.ra, &result);
		EXPECT_EQ(Describe(result), c.frames);
	}
}


// A caller that rules give counts on the rules alone only while every frame
// below came from something that establishes it: past a scanned frame (a
// guess, and its rules with it) the caller's return address must be one a
// scan would take, else the walker goes on as without rules. A return
// address of 0 ends the walk. Each row crashes in f (in m, whose symbols
// name f, g and h, data from +0x8000), scans to a return into g, whose
// frame data or rules read the caller's return address from the stack.
TEST(Stackwalkers, CallerByRulesPastAScanOnlyAtCode)
{
	const struct {
		const char *what;
		std::function<void(WalkResult *)> walk;
		const char *frames;
	} cases[] = {
	    {"x86 frame data: into data",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x10000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE windows x86 IDm m\nFUNC 0 1000 0 f\n"
		            "FUNC 1000 1000 0 g\nFUNC 2000 1000 0 h\n"
		            "STACK WIN 4 1000 1000 0 0 0 0 0 0 1 "
		            "$eip $esp ^ = $esp $esp 4 + =\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x40);
		        stack.PutU32(0x04, 0x11008); // f's return into g
		        stack.PutU32(0x08, 0x18008); // data where g's is read
		        stack.PutU32(0x10, 0x12008); // a return into h above
		        TestMemory memory(stack);
		        dumpkit::MDRawContextX86 context{};
		        context.eip = 0x10100;
		        context.esp = 0x8000;
		        dumpkit::StackwalkerX86 walker(nullptr, &context,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
	        },
	        "context 10100, scan 11007, scan 12007"},
	    {"x86 rules: into data",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x10000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE Linux x86 IDm m\nFUNC 0 1000 0 f\n"
		            "FUNC 1000 1000 0 g\nFUNC 2000 1000 0 h\n"
		            "STACK CFI INIT 1000 1000 .cfa: $esp 4 + "
		            ".ra: .cfa 4 - ^\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x40);
		        stack.PutU32(0x04, 0x11008);
		        stack.PutU32(0x08, 0x18008);
		        stack.PutU32(0x10, 0x12008);
		        TestMemory memory(stack);
		        dumpkit::MDRawContextX86 context{};
		        context.eip = 0x10100;
		        context.esp = 0x8000;
		        dumpkit::StackwalkerX86 walker(nullptr, &context,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
	        },
	        "context 10100, scan 11007, scan 12007"},
	    {"arm64 rules: into data",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x10000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE Linux arm64 IDm m\nFUNC 0 1000 0 f\n"
		            "FUNC 1000 1000 0 g\nFUNC 2000 1000 0 h\n"
		            "STACK CFI INIT 1000 1000 .cfa: sp 16 + "
		            ".ra: .cfa -8 + ^\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x40);
		        stack.PutU64(0x00, 0x11008);
		        stack.PutU64(0x10, 0x18008);
		        stack.PutU64(0x18, 0x12008);
		        TestMemory memory(stack);
		        dumpkit::MDRawContextARM64 context{};
		        context.iregs[32] = 0x10100;
		        context.iregs[31] = 0x8000;
		        context.iregs[29] = 0x100000; // no record f keeps
		        dumpkit::StackwalkerARM64 walker(nullptr, &context,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
	        },
	        "context 10100, scan 11004, scan 12004"},
	    {"arm rules: into data",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x10000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE Linux arm IDm m\nFUNC 0 1000 0 f\n"
		            "FUNC 1000 1000 0 g\nFUNC 2000 1000 0 h\n"
		            "STACK CFI INIT 1000 1000 .cfa: sp 8 + "
		            ".ra: .cfa -4 + ^\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x40);
		        stack.PutU32(0x00, 0x11008);
		        stack.PutU32(0x08, 0x18008);
		        stack.PutU32(0x0c, 0x12008);
		        TestMemory memory(stack);
		        dumpkit::MDRawContextARM context{};
		        context.iregs[15] = 0x10100;
		        context.iregs[13] = 0x8000;
		        dumpkit::StackwalkerARM walker(nullptr, &context, -1,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
	        },
	        "context 10100, scan 11006, scan 12006"},
	    {"mips rules: into data",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x400000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE Linux mips IDm m\nFUNC 0 100 0 f\n"
		            "FUNC 100 100 0 g\nFUNC 200 100 0 h\n"
		            "STACK CFI INIT 100 100 .cfa: $sp 16 + "
		            ".ra: .cfa -4 + ^\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x40);
		        stack.PutU32(0x00, 0x8010);   // fp, just above
		        stack.PutU32(0x04, 0x400120); // f's return into g
		        stack.PutU32(0x14, 0x408008); // data where g's is read
		        stack.PutU32(0x18, 0x8030);
		        stack.PutU32(0x1c, 0x400220); // a return into h above
		        TestMemory memory(stack);
		        dumpkit::MDRawContextMIPS context{};
		        context.context_flags = 0x00040007;
		        context.epc = 0x400010;
		        context.iregs[29] = 0x8000;
		        dumpkit::StackwalkerMIPS walker(nullptr, &context,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
	        },
	        "context 400010, scan 400118, scan 400218"},
	    {"mips rules: a return address of 0 ends the walk",
	        [](WalkResult *result) {
		        TestModules modules;
		        modules.Add(0x400000, 0x10000, "m");
		        Symbols symbols;
		        symbols.supplier.Set("m",
		            "MODULE Linux mips IDm m\nFUNC 0 100 0 f\n"
		            "FUNC 100 100 0 g\nFUNC 200 100 0 h\n"
		            "STACK CFI INIT 100 100 .cfa: $sp 16 + "
		            ".ra: .cfa -4 + ^\n");
		        synth::Stack stack(synth::kLittle, 0x8000);
		        stack.Fill(0x40);
		        stack.PutU32(0x14, 0x8030);
		        stack.PutU32(0x18, 0x400220); // a return into h above
		        TestMemory memory(stack);
		        dumpkit::MDRawContextMIPS context{};
		        context.context_flags = 0x00040007;
		        context.epc = 0x400110; // in g, its saved ra 0
		        context.iregs[29] = 0x8000;
		        dumpkit::StackwalkerMIPS walker(nullptr, &context,
		            &memory, &modules, &symbols.symbolizer);
		        RunWalk(walker, result);
	        },
	        "context 400110"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		WalkResult result;
		c.walk(&result);
		EXPECT_EQ(Describe(result), c.frames);
	}
}

} // namespace
} // namespace dumpkit_test
