/*
 * Walks PowerPC stacks by following the back chain, with one walker for 32-bit contexts and one
 * for 64-bit. The first frame takes its pc from srr0 of the supplied context, and each later frame
 * is derived from the stack pointer of the frame before it. Both walkers share one template for
 * the memory reads, then test the return address and the end of the walk themselves. Neither tries
 * call-frame rules or a stack scan, so a broken chain ends the walk.
 */
#include "processor/walk/stackwalker_ppc.h"

#include <memory>

#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {
namespace {

// The back-chain step shared by both widths: the word at the stack pointer
// is the caller's stack pointer, the return address sits at a fixed offset
// above it.
template <typename Frame, typename Word>
Frame *
BackChainCaller(const Frame &last, const MemoryRegion &memory, Word ra_offset)
{
	// This index serves the 64-bit frames too, so it must equal MD_CONTEXT_PPC64_REG_SP, with
	// which the 64-bit walker reads the result back.
	Word sp = Word(last.context.gpr[MD_CONTEXT_PPC_REG_SP]);
	Word back_chain;
	if (!memory.GetMemoryAtAddress(uint64_t(sp), &back_chain))
		return nullptr;
	// A back chain of 0, which marks the outermost frame, also stops here, since no sp is below
	// it.
	if (sp >= back_chain)
		return nullptr; // the stack must grow towards higher addresses
	// With sp 0x1000 holding 0x1040, the return address is read at 0x1048 for offset 8 and at
	// 0x1050 for offset 16.
	Word ra;
	if (!memory.GetMemoryAtAddress(
	        uint64_t(Word(back_chain + ra_offset)), &ra) ||
	    ra <= 1)
		return nullptr;
	auto *frame = new Frame;
	// The copy leaves the callee's values in the registers this step does not recover, so the
	// validity mask below admits only srr0 and GPR1.
	frame->context = last.context;
	frame->context.gpr[MD_CONTEXT_PPC_REG_SP] = back_chain;
	frame->context.srr0 = ra;
	frame->context_validity =
	    Frame::CONTEXT_VALID_SRR0 | Frame::CONTEXT_VALID_GPR1;
	frame->trust = StackFrame::FRAME_TRUST_FP;
	return frame;
}

} // namespace

StackwalkerPPC::StackwalkerPPC(const SystemInfo *system_info,
    const MDRawContextPPC *context, MemoryRegion *memory,
    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer)
    : Stackwalker(system_info, memory, modules, frame_symbolizer),
      context_(context)
{
	// The test is on the last byte: base 0xfffff000 with size 0x1000 ends at 0xffffffff and is
	// kept, one byte more is refused.
	if (memory_ &&
	    memory_->GetBase() + memory_->GetSize() - 1 > 0xffffffffULL) {
		BPLOG(ERROR) << "Memory out of range for stackwalking: "
		             << HexString(memory_->GetBase()) << "+"
		             << HexString(memory_->GetSize());
		memory_ = nullptr;
	}
}

StackFrame *
StackwalkerPPC::GetContextFrame()
{
	return NewContextFrame<StackFramePPC>(
	    context_, StackFramePPC::CONTEXT_VALID_ALL,
	    [](const auto &context) { return context.srr0; },
	    "Can't get context frame without context");
}

StackFrame *
StackwalkerPPC::GetCallerFrame(const CallStack *stack, bool)
{
	if (!CanGetCallerFrame(stack))
		return nullptr;
	const auto *last =
	    static_cast<const StackFramePPC *>(stack->frames()->back());
	std::unique_ptr<StackFramePPC> frame(
	    BackChainCaller<StackFramePPC, uint32_t>(*last, *memory_, 8));
	// The saved return address counts only where a scan would take it.
	if (!frame || !ReturnAddressSeemsValid(frame->context.srr0))
		return nullptr;
	if (TerminateWalk(frame->context.srr0,
	        frame->context.gpr[MD_CONTEXT_PPC_REG_SP],
	        last->context.gpr[MD_CONTEXT_PPC_REG_SP],
	        stack->frames()->size() == 1))
		return nullptr;
	// Steps back from the return address into the call instruction: 0x10000204 gives 0x10000200.
	// srr0 itself keeps the return address.
	frame->instruction = uint32_t(frame->context.srr0 - 4);
	return frame.release();
}

StackwalkerPPC64::StackwalkerPPC64(const SystemInfo *system_info,
    const MDRawContextPPC64 *context, MemoryRegion *memory,
    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer)
    : Stackwalker(system_info, memory, modules, frame_symbolizer),
      context_(context)
{}

StackFrame *
StackwalkerPPC64::GetContextFrame()
{
	return NewContextFrame<StackFramePPC64>(
	    context_, StackFramePPC64::CONTEXT_VALID_ALL,
	    [](const auto &context) { return context.srr0; },
	    "Can't get context frame without context");
}

StackFrame *
StackwalkerPPC64::GetCallerFrame(const CallStack *stack, bool)
{
	if (!CanGetCallerFrame(stack))
		return nullptr;
	const auto *last =
	    static_cast<const StackFramePPC64 *>(stack->frames()->back());
	std::unique_ptr<StackFramePPC64> frame(
	    BackChainCaller<StackFramePPC64, uint64_t>(*last, *memory_, 16));
	if (!frame || !ReturnAddressSeemsValid(frame->context.srr0))
		return nullptr;
	if (TerminateWalk(frame->context.srr0,
	        frame->context.gpr[MD_CONTEXT_PPC64_REG_SP],
	        last->context.gpr[MD_CONTEXT_PPC64_REG_SP],
	        stack->frames()->size() == 1))
		return nullptr;
	frame->instruction = frame->context.srr0 - 8;
	return frame.release();
}

} // namespace dumpkit
