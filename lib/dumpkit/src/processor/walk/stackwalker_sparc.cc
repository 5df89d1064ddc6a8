/*
 * Walks SPARC stacks through the register windows saved on the stack. The callee's frame pointer
 * becomes the caller's stack pointer, and the window saved there supplies the call address and the
 * caller's own frame pointer for the next step. All checks come before the frame is allocated, so
 * a refused caller needs no cleanup.
 */
#include "processor/walk/stackwalker_sparc.h"

#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {

using F = StackFrameSPARC;

StackwalkerSPARC::StackwalkerSPARC(const SystemInfo *system_info,
    const MDRawContextSPARC *context, MemoryRegion *memory,
    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer)
    : Stackwalker(system_info, memory, modules, frame_symbolizer),
      context_(context)
{}

StackFrame *
StackwalkerSPARC::GetContextFrame()
{
	return NewContextFrame<F>(
	    context_, F::CONTEXT_VALID_ALL,
	    [](const auto &context) { return context.pc; },
	    "Can't get context frame without context");
}

StackFrame *
StackwalkerSPARC::GetCallerFrame(const CallStack *stack, bool)
{
	if (!CanGetCallerFrame(stack))
		return nullptr;
	const auto *last = static_cast<const F *>(stack->frames()->back());
	uint64_t sp = last->context.g_r[MD_CONTEXT_SPARC_REG_SP];
	uint64_t fp = last->context.g_r[30];
	if (fp <= sp)
		return nullptr;
	uint32_t ra, caller_fp;
	// The window holds eight local registers at 0 to 31, then eight in registers: i6, the frame
	// pointer, at 56 and i7 at 60.
	if (!memory_->GetMemoryAtAddress(fp + 60, &ra) || ra <= 1)
		return nullptr;
	if (!memory_->GetMemoryAtAddress(fp + 56, &caller_fp) || caller_fp <= 1)
		return nullptr;
	// The saved window holds the address of the call itself (the caller
	// resumes 8 bytes on): it counts only where it lies in code.
	if (!InstructionAddressSeemsValid(ra))
		return nullptr;
	if (TerminateWalk(ra, fp, sp, stack->frames()->size() == 1))
		return nullptr;

	auto *frame = new F;
	frame->context = last->context;
	frame->context.g_r[MD_CONTEXT_SPARC_REG_SP] = fp;
	frame->context.g_r[30] = caller_fp;
	// For a call at 0x10400 the pc becomes 0x10408, past the call and its delay slot, while
	// instruction stays at 0x10400.
	frame->context.pc = uint32_t(ra + 8);
	frame->instruction = ra;
	frame->context_validity =
	    F::CONTEXT_VALID_PC | F::CONTEXT_VALID_SP | F::CONTEXT_VALID_FP;
	frame->trust = StackFrame::FRAME_TRUST_FP;
	return frame;
}

} // namespace dumpkit
