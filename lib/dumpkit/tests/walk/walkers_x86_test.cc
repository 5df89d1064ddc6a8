// The x86 walker's Windows frame-data steps.
#include <gtest/gtest.h>

#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "log_capture.h"
#include "processor/walk/stackwalker_x86.h"
#include "walk_test_support.h"

namespace dumpkit_test {
namespace {

using dumpkit::StackFrame;
using F = dumpkit::StackFrameX86;

// Base address of the synthetic stack and leaf's starting ESP in every test, so the expected
// values read as offsets from it.
constexpr uint32_t kS = 0x10000;

// The constructor runs the whole walk, so a test only has to inspect result. Symbol addresses are
// relative to the module base: EIP 0x40001010 lies 0x10 bytes into a function declared at 1000.
struct X86Walk {
	X86Walk(const std::string &symbols, const synth::Stack &stack,
	    uint32_t eip, uint32_t esp, uint32_t ebp)
	    : memory(stack)
	{
		modules.Add(0x40000000, 0x10000, "m1");
		// The parameter hides the member of the same name, hence the explicit this.
		this->symbols.supplier.Set(
		    "m1", "MODULE windows x86 IDm1 m1\n" + symbols);
		context.eip = eip;
		context.esp = esp;
		context.ebp = ebp;
		dumpkit::StackwalkerX86 walker(nullptr, &context, &memory,
		    &modules, &this->symbols.symbolizer);
		RunWalk(walker, &result);
	}
	TestModules modules;
	Symbols symbols;
	TestMemory memory;
	dumpkit::MDRawContextX86 context{};
	WalkResult result;
};

TEST(StackwalkerX86FrameData, CalleeParameterSizeComesFromTheCalleesCallee)
{
	LogCapture log;
	// leaf has only a parameter size (0xc): its caller comes from the EBP
	// chain, and middle's FPO record then searches 0xc bytes further up.
	synth::Stack stack(synth::kLittle, kS);
	stack.Word(32, 0)
	    .Word(32, 0)
	    .Word(32, 0)
	    .Word(32, 0)
	    .Word(32, 0)
	    .Word(32, 0x40001110) // s+0x10: saved ebp, return
	    .Word(32, 0x40001310)
	    .Word(32, 0)
	    .Word(32, 0) // s+0x18: a decoy return address
	    .Word(32, 0x40001210)
	    .Word(32, 0); // s+0x24: the real one
	// The EBP chain reads the saved EBP at kS+0x10 and the return into middle at kS+0x14, leaving
	// middle's ESP at kS+0x18. Skipping leaf's 0xc parameter bytes gives kS+0x24, which holds
	// 0x40001210 in outer. Without the skip, the word at kS+0x18 would name decoy instead.
	X86Walk w(
	    "FUNC 1000 100 c leaf\nFUNC 1100 100 0 middle\nFUNC 1200 100 0 "
	    "outer\n"
	    "FUNC 1300 100 0 decoy\nSTACK WIN 0 1100 100 0 0 0 0 0 0 0 0\n",
	    stack, 0x40001010, kS, kS + 0x10);
	// The fatal form ends the test here, before frame(2) could index past a shorter walk.
	ASSERT_GE(w.result.size(), 3u);
	EXPECT_EQ(w.result.frame(1).trust, StackFrame::FRAME_TRUST_FP);
	EXPECT_EQ(w.result.frame(1).function_name, "middle");
	const F &outer = w.result.frame<F>(2);
	EXPECT_EQ(outer.function_name, "outer");
	EXPECT_EQ(outer.trust, StackFrame::FRAME_TRUST_CFI);
	// One word past the return address at kS+0x24.
	EXPECT_EQ(outer.context.esp, kS + 0x28);
}

TEST(StackwalkerX86FrameData, ReturnOutsideModulesFollowsEBPChain)
{
	LogCapture log;
	synth::Stack stack(synth::kLittle, kS);
	stack.Word(32, 0)
	    .Word(32, 0)
	    .Word(32, kS + 0x20)
	    .Word(32, 0x40001110); // s+8: ebp chain
	stack.Fill(0x20);
	// The program sets $eip to 4096 (0x1000), far below the module at 0x40000000, so its result
	// has to be given up. The EBP chain then finds the saved EBP at kS+8 and the return into
	// middle at kS+0xc.
	X86Walk w(
	    "FUNC 1000 100 0 leaf\nFUNC 1100 100 0 middle\n"
	    "STACK WIN 4 1000 100 0 0 0 0 0 0 1 $eip 4096 = $esp $esp 4 + =\n",
	    stack, 0x40001010, kS, kS + 8);
	ASSERT_GE(w.result.size(), 2u);
	const F &middle = w.result.frame<F>(1);
	EXPECT_EQ(middle.trust, StackFrame::FRAME_TRUST_FP);
	EXPECT_EQ(middle.function_name, "middle");
	EXPECT_EQ(middle.context.esp, kS + 0x10);
	EXPECT_EQ(middle.context.ebp, kS + 0x20);
}

TEST(StackwalkerX86FrameData, SavedEBPRecovery)
{
	struct Case {
		const char *name;
		// Pasted into the STACK WIN record as text, where it is read as hexadecimal.
		const char *saved_register_size;
		// The EBP expected in middle, the caller's frame.
		uint32_t ebp;
	} cases[] = {
	    {"found among the saved registers", "8", kS + 0x40},
	    // The area would reach past 4 GiB: searched without wrapping, it
	    // holds nothing readable and the program's value stays.
	    {"area beyond the address space", "fffffff0", 0x99999999},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		synth::Stack stack(synth::kLittle, kS);
		stack.Word(32, 0x40001110).Word(32, 0).Word(32, kS + 0x40);
		stack.Fill(0x40);
		// The program sets $ebp to 2576980377, which is 0x99999999 and lies outside the stack. The
		// word at kS+8 holds kS+0x40, an address inside the stack, and is the value the first case
		// must recover.
		X86Walk w(std::string("FUNC 1000 100 0 leaf\nFUNC 1100 100 0 "
		                      "middle\nSTACK WIN 4 1000 100 0 0 0 ") +
		        c.saved_register_size +
		        " 0 0 1 $eip $esp ^ = $esp $esp 4 + = $ebp 2576980377 "
		        "=\n",
		    stack, 0x40001010, kS, 0);
		ASSERT_GE(w.result.size(), 2u);
		const F &middle = w.result.frame<F>(1);
		// Trust stays CFI in both cases: replacing EBP does not demote the frame.
		EXPECT_EQ(middle.trust, StackFrame::FRAME_TRUST_CFI);
		EXPECT_EQ(middle.function_name, "middle");
		EXPECT_EQ(middle.context.ebp, c.ebp);
	}
}

TEST(StackwalkerX86FrameData, AlignedProgramSearchesAboveEBP)
{
	LogCapture log;
	// A program using "@" takes its search start from the callee's EBP.
	synth::Stack stack(synth::kLittle, kS);
	stack.Fill(0x20);
	stack.Word(32, 0)
	    .Word(32, 0x40001110)
	    .Word(32, 0)
	    .Word(32, 0); // s+0x24: return address
	// With EBP at kS+0x20 the search start has to be kS+0x24, just above the saved EBP slot.
	// Starting from ESP would land in the fill at kS. The assignment to $T0 is there to bring "@"
	// into the program; $eip and $esp do not use it.
	X86Walk w(
	    "FUNC 1000 100 0 leaf\nFUNC 1100 100 0 middle\n"
	    "STACK WIN 4 1000 100 0 0 0 0 0 0 1 $T0 .raSearchStart 16 @ = "
	    "$eip .raSearchStart ^ = $esp .raSearchStart 4 + =\n",
	    stack, 0x40001010, kS, kS + 0x20);
	ASSERT_GE(w.result.size(), 2u);
	const F &middle = w.result.frame<F>(1);
	EXPECT_EQ(middle.function_name, "middle");
	EXPECT_EQ(middle.context.esp, kS + 0x28);
}

} // namespace
} // namespace dumpkit_test
