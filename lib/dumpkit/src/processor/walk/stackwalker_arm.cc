#include "processor/walk/stackwalker_arm.h"

#include <memory>

#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/walk/system_info.h"
#include "processor/walk/stackwalker_common.h"

namespace dumpkit {

using F = StackFrameARM;

namespace {

const char *const kRegisterNames[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6",
    "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
constexpr int kRegisterCount = 16;

} // namespace

StackwalkerARM::StackwalkerARM(const SystemInfo *system_info,
    const MDRawContextARM *context, int fp_register, MemoryRegion *memory,
    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer)
    : Stackwalker(system_info, memory, modules, frame_symbolizer),
      context_(context), fp_register_(fp_register),
      context_frame_validity_(F::CONTEXT_VALID_ALL)
{}

StackFrame *
StackwalkerARM::GetContextFrame()
{
	return NewContextFrame<F>(
	    context_, context_frame_validity_,
	    [](const auto &context) {
		    return context.iregs[MD_CONTEXT_ARM_REG_PC];
	    },
	    "Can't get context frame without context");
}

StackFrameARM *
StackwalkerARM::GetCallerByCFIFrameInfo(
    const std::vector<StackFrame *> &frames, const CFIFrameInfo *cfi_frame_info)
{
	const auto *last = static_cast<const F *>(frames.back());
	RegisterValueMap<uint32_t> caller_registers;
	// Registers 4 to 11 are callee-saved.
	F *frame = CallerRegistersByCFI<F, uint32_t>(*last, *cfi_frame_info,
	    *memory_, kRegisterNames, kRegisterCount, 4, 11, &caller_registers);
	if (!frame)
		return nullptr;
	if (!(frame->context_validity & F::CONTEXT_VALID_PC)) {
		uint32_t ra = caller_registers[".ra"];
		if (fp_register_ == -1) {
			frame->context.iregs[MD_CONTEXT_ARM_REG_PC] = ra;
			frame->context_validity |= F::CONTEXT_VALID_PC;
		} else {
			// With a frame-pointer chain, ".ra" names the caller's
			// link register, and the callee's, when it holds it,
			// the caller's pc.
			if (!(last->context_validity & F::CONTEXT_VALID_LR)) {
				delete frame;
				return nullptr;
			}
			frame->context.iregs[MD_CONTEXT_ARM_REG_LR] = ra;
			frame->context.iregs[MD_CONTEXT_ARM_REG_PC] =
			    last->context.iregs[MD_CONTEXT_ARM_REG_LR];
			frame->context_validity |=
			    F::CONTEXT_VALID_LR | F::CONTEXT_VALID_PC;
		}
	}
	if (!(frame->context_validity & F::CONTEXT_VALID_SP)) {
		frame->context.iregs[MD_CONTEXT_ARM_REG_SP] =
		    caller_registers[".cfa"];
		frame->context_validity |= F::CONTEXT_VALID_SP;
	}
	frame->context_validity |= F::CONTEXT_VALID_SP | F::CONTEXT_VALID_PC;
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	return frame;
}

StackFrameARM *
StackwalkerARM::GetCallerByFramePointer(const std::vector<StackFrame *> &frames)
{
	const auto *last = static_cast<const F *>(frames.back());
	// The callee's fp and its link register (the caller's pc) must be
	// known.
	if (fp_register_ < 0 || fp_register_ >= kRegisterCount ||
	    !(last->context_validity & F::RegisterValidFlag(fp_register_)) ||
	    !(last->context_validity & F::CONTEXT_VALID_LR))
		return nullptr;
	uint32_t last_fp = last->context.iregs[fp_register_];
	uint32_t caller_fp = 0, caller_lr = 0, caller_sp;
	if (last_fp) {
		if (!memory_->GetMemoryAtAddress(
		        uint64_t(last_fp), &caller_fp)) {
			BPLOG(ERROR)
			    << "Unable to read caller_fp from last_fp: "
			    << HexString(last_fp);
			return nullptr;
		}
		uint32_t lr_address = last_fp + 4;
		if (!memory_->GetMemoryAtAddress(
		        uint64_t(lr_address), &caller_lr)) {
			BPLOG(ERROR)
			    << "Unable to read caller_lr from last_fp + 4: "
			    << HexString(lr_address);
			return nullptr;
		}
		if (caller_fp != 0 && caller_fp <= last_fp)
			return nullptr; // records lie ever higher on the stack
		caller_sp = last_fp + 8;
	} else {
		caller_sp = last->context.iregs[MD_CONTEXT_ARM_REG_SP];
	}
	auto *frame = new F;
	frame->context = last->context;
	frame->context.iregs[fp_register_] = caller_fp;
	frame->context.iregs[MD_CONTEXT_ARM_REG_SP] = caller_sp;
	frame->context.iregs[MD_CONTEXT_ARM_REG_LR] = caller_lr;
	frame->context.iregs[MD_CONTEXT_ARM_REG_PC] =
	    last->context.iregs[MD_CONTEXT_ARM_REG_LR];
	// A frame without a record (fp 0) leaves the caller's lr unknown.
	frame->context_validity = F::RegisterValidFlag(fp_register_) |
	    F::CONTEXT_VALID_SP | F::CONTEXT_VALID_PC |
	    (last_fp ? F::CONTEXT_VALID_LR : 0);
	frame->trust = StackFrame::FRAME_TRUST_FP;
	return frame;
}

StackFrameARM *
StackwalkerARM::GetCallerByStackScan(const std::vector<StackFrame *> &frames)
{
	return GetCallerByScanFromSP<F, uint32_t>(
	    frames, MD_CONTEXT_ARM_REG_SP, MD_CONTEXT_ARM_REG_PC);
}

// A Linux ARM signal frame. The handler returns to the restorer with the
// stack pointer where the kernel laid the frame. With SA_SIGINFO (libc's
// __default_rt_sa_restorer) the frame is the siginfo (128 bytes) followed
// by the ucontext, whose uc_flags and uc_link the kernel sets to zero;
// without it (__default_sa_restorer) the frame starts with the ucontext,
// whose uc_flags the kernel sets to 0x5ac3c35a. The ucontext holds
// uc_flags, uc_link, uc_stack (12 bytes), then the sigcontext: trap_no,
// error_code, oldmask, r0-r10, fp, ip, sp, lr, pc, cpsr. The frame is taken
// for one only when those words are the kernel's, cpsr is in user mode and
// pc lies in code.
StackFrameARM *
StackwalkerARM::GetCallerBySignalFrame(const std::vector<StackFrame *> &frames)
{
	if (frames.size() < 2 || !LinuxSignalFramesPossible())
		return nullptr; // the restorer is only ever returned to
	const auto *last = static_cast<const F *>(frames.back());
	const uint64_t sp = last->context.iregs[MD_CONTEXT_ARM_REG_SP];
	constexpr uint32_t kSigframeFlags = 0x5ac3c35a;
	uint32_t word;
	uint64_t uc;
	bool rt;
	if (!memory_->GetMemoryAtAddress(sp, &word))
		return nullptr;
	if (word == kSigframeFlags) {
		uc = sp;
		rt = false;
	} else {
		uint32_t flags, link;
		if (!IsLinuxSignal(word) ||
		    !memory_->GetMemoryAtAddress(sp + 128, &flags) ||
		    !memory_->GetMemoryAtAddress(sp + 132, &link) ||
		    flags != 0 || link != 0)
			return nullptr;
		uc = sp + 128;
		rt = true;
	}
	const uint64_t sc = uc + 20;
	uint32_t regs[16], cpsr, ss_flags;
	if (!memory_->GetMemoryAtAddress(uc + 12, &ss_flags) ||
	    !IsSignalStackFlags(ss_flags))
		return nullptr;
	for (int i = 0; i < 16; i++)
		if (!memory_->GetMemoryAtAddress(sc + 12 + 4 * i, &regs[i]))
			return nullptr;
	if (!memory_->GetMemoryAtAddress(sc + 76, &cpsr))
		return nullptr;
	constexpr uint32_t kModeMask = 0x1f, kUserMode = 0x10;
	const uint32_t pc = regs[MD_CONTEXT_ARM_REG_PC];
	if ((cpsr & kModeMask) != kUserMode || pc < 0x1000 ||
	    !InstructionAddressSeemsValid(pc))
		return nullptr;

	auto *frame = new F;
	frame->context = last->context;
	for (int i = 0; i < 16; i++)
		frame->context.iregs[i] = regs[i];
	frame->context.cpsr = cpsr;
	frame->context_validity = F::CONTEXT_VALID_ALL;
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	// The interrupted instruction itself, not a return address.
	frame->instruction = pc;
	NameSignalTrampoline(frames.back(),
	    last->context.iregs[MD_CONTEXT_ARM_REG_PC],
	    rt ? "__default_rt_sa_restorer" : "__default_sa_restorer");
	return frame;
}

StackFrame *
StackwalkerARM::GetCallerFrame(const CallStack *stack, bool stack_scan_allowed)
{
	if (!CanGetCallerFrame(stack))
		return nullptr;
	const std::vector<StackFrame *> &frames = *stack->frames();
	const auto *last = static_cast<const F *>(frames.back());

	// A signal frame first: its registers come from the saved context,
	// whether or not the restorer's own call-frame rules are known.
	if (F *signal = GetCallerBySignalFrame(frames))
		return signal;

	std::unique_ptr<F> frame;
	if (!system_info_ || system_info_->os != "iOS") {
		std::unique_ptr<CFIFrameInfo> cfi(
		    frame_symbolizer_->FindCFIFrameInfo(last));
		if (cfi)
			frame.reset(GetCallerByCFIFrameInfo(frames, cfi.get()));
	}
	// Past a scanned frame, a caller its rules give counts only where a
	// scan would take its return address.
	if (frame && PastScannedFrame(frames) &&
	    !ReturnAddressSeemsValid(
	        frame->context.iregs[MD_CONTEXT_ARM_REG_PC]))
		frame.reset();
	if (!frame && fp_register_ >= 0)
		frame.reset(GetCallerByFramePointer(frames));
	if (!frame && stack_scan_allowed)
		frame.reset(GetCallerByStackScan(frames));
	if (!frame)
		return nullptr;

	if (TerminateWalk(frame->context.iregs[MD_CONTEXT_ARM_REG_PC],
	        frame->context.iregs[MD_CONTEXT_ARM_REG_SP],
	        last->context.iregs[MD_CONTEXT_ARM_REG_SP], frames.size() == 1))
		return nullptr;
	frame->instruction =
	    uint32_t(frame->context.iregs[MD_CONTEXT_ARM_REG_PC] - 2);
	return frame.release();
}

} // namespace dumpkit
