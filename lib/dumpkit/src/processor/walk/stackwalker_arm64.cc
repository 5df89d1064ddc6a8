#include "processor/walk/stackwalker_arm64.h"

#include <memory>

#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/logging.h"
#include "processor/walk/stackwalker_common.h"

namespace dumpkit {

using F = StackFrameARM64;

namespace {

const char *const kRegisterNames[] = {"x0", "x1", "x2", "x3", "x4", "x5", "x6",
    "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17",
    "x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28",
    "x29", "x30", "sp", "pc"};
constexpr int kRegisterCount = 33;

} // namespace

StackwalkerARM64::StackwalkerARM64(const SystemInfo *system_info,
    const MDRawContextARM64 *context, MemoryRegion *memory,
    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer)
    : Stackwalker(system_info, memory, modules, frame_symbolizer),
      context_(context), context_frame_validity_(F::CONTEXT_VALID_ALL),
      address_range_mask_(~0ULL)
{
	if (modules && modules->module_count() > 0) {
		const CodeModule *high =
		    modules->GetModuleAtSequence(modules->module_count() - 1);
		if (high) {
			uint64_t mask = high->base_address() + high->size();
			mask |= mask >> 1;
			mask |= mask >> 2;
			mask |= mask >> 4;
			mask |= mask >> 8;
			mask |= mask >> 16;
			mask |= mask >> 32;
			address_range_mask_ = mask;
		}
	}
}

uint64_t
StackwalkerARM64::PtrauthStrip(uint64_t ptr) const
{
	if (!modules_)
		return ptr;
	uint64_t stripped = ptr & address_range_mask_;
	return modules_->GetModuleForAddress(stripped) ? stripped : ptr;
}

StackFrame *
StackwalkerARM64::GetContextFrame()
{
	F *frame = NewContextFrame<F>(
	    context_, context_frame_validity_,
	    [](const auto &context) {
		    return context.iregs[MD_CONTEXT_ARM64_REG_PC];
	    },
	    "Can't get context frame without context");
	if (frame)
		frame->context.iregs[MD_CONTEXT_ARM64_REG_LR] =
		    PtrauthStrip(frame->context.iregs[MD_CONTEXT_ARM64_REG_LR]);
	return frame;
}

StackFrameARM64 *
StackwalkerARM64::GetCallerByCFIFrameInfo(
    const std::vector<StackFrame *> &frames, const CFIFrameInfo *cfi_frame_info)
{
	const auto *last = static_cast<const F *>(frames.back());
	RegisterValueMap<uint64_t> caller_registers;
	// Registers 19 to 29 are callee-saved.
	F *frame =
	    CallerRegistersByCFI<F, uint64_t>(*last, *cfi_frame_info, *memory_,
	        kRegisterNames, kRegisterCount, 19, 29, &caller_registers);
	if (!frame)
		return nullptr;
	if (!(frame->context_validity & F::CONTEXT_VALID_PC)) {
		frame->context.iregs[MD_CONTEXT_ARM64_REG_PC] =
		    caller_registers[".ra"];
		frame->context_validity |= F::CONTEXT_VALID_PC;
	}
	if (!(frame->context_validity & F::CONTEXT_VALID_SP)) {
		frame->context.iregs[MD_CONTEXT_ARM64_REG_SP] =
		    caller_registers[".cfa"];
		frame->context_validity |= F::CONTEXT_VALID_SP;
	}
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	return frame;
}

// Frame records: fp points at the pair (the caller's fp, the return
// address into the caller). From the context frame (or a signal frame's
// interrupted context), and from a frame this step made, the link register
// holds the caller's pc (live in a function that has pushed no record,
// read from the record by the step before) and fp the caller's record; fp
// 0 is a frame without one. From a frame its rules gave, fp is its own
// record, and its link register (when the rules give it) is its own
// return address: the caller's pc is the record's. A frame is made only
// from registers the callee holds valid, and from a record above the
// callee's: fp grows (or is 0, the outermost record).
StackFrameARM64 *
StackwalkerARM64::GetCallerByFramePointer(
    const std::vector<StackFrame *> &frames)
{
	const auto *last = static_cast<const F *>(frames.back());
	if (!(last->context_validity & F::CONTEXT_VALID_FP))
		return nullptr;
	// The context frame and a signal frame hold an interrupted
	// context's registers, every one.
	const bool interrupted = frames.size() == 1 ||
	    last->context_validity == F::CONTEXT_VALID_ALL;
	const bool lr_is_callers_pc = interrupted ||
	    (last->trust == StackFrame::FRAME_TRUST_FP &&
	        (last->context_validity & F::CONTEXT_VALID_LR));
	if (lr_is_callers_pc && !(last->context_validity & F::CONTEXT_VALID_LR))
		return nullptr;
	uint64_t last_fp = last->context.iregs[MD_CONTEXT_ARM64_REG_FP];
	uint64_t caller_fp = 0, caller_lr = 0, caller_sp;
	if (last_fp) {
		if (!memory_->GetMemoryAtAddress(last_fp, &caller_fp)) {
			BPLOG(ERROR)
			    << "Unable to read caller_fp from last_fp: "
			    << HexString(last_fp);
			return nullptr;
		}
		if (last_fp > UINT64_MAX - 16 ||
		    !memory_->GetMemoryAtAddress(last_fp + 8, &caller_lr)) {
			BPLOG(ERROR)
			    << "Unable to read caller_lr from last_fp + 8: "
			    << HexString(last_fp + 8);
			return nullptr;
		}
		if (caller_fp != 0 && caller_fp <= last_fp)
			return nullptr; // records lie ever higher on the stack
		caller_lr = PtrauthStrip(caller_lr);
		caller_sp = last_fp + 16;
	} else if (lr_is_callers_pc) {
		caller_sp = last->context.iregs[MD_CONTEXT_ARM64_REG_SP];
	} else {
		return nullptr; // no record of its own to read the caller from
	}
	auto *frame = new F;
	frame->context = last->context;
	frame->context.iregs[MD_CONTEXT_ARM64_REG_FP] = caller_fp;
	frame->context.iregs[MD_CONTEXT_ARM64_REG_SP] = caller_sp;
	frame->context_validity = F::CONTEXT_VALID_FP | F::CONTEXT_VALID_SP |
	    F::CONTEXT_VALID_PC;
	if (lr_is_callers_pc) {
		frame->context.iregs[MD_CONTEXT_ARM64_REG_PC] =
		    last->context.iregs[MD_CONTEXT_ARM64_REG_LR];
		// The caller's lr is the record's; a frame without a record
		// (fp 0) leaves it unknown.
		frame->context.iregs[MD_CONTEXT_ARM64_REG_LR] = caller_lr;
		if (last_fp)
			frame->context_validity |= F::CONTEXT_VALID_LR;
	} else {
		frame->context.iregs[MD_CONTEXT_ARM64_REG_PC] = caller_lr;
		frame->context.iregs[MD_CONTEXT_ARM64_REG_LR] = 0;
	}
	frame->trust = StackFrame::FRAME_TRUST_FP;
	return frame;
}

StackFrameARM64 *
StackwalkerARM64::GetCallerByStackScan(const std::vector<StackFrame *> &frames)
{
	return GetCallerByScanFromSP<F, uint64_t>(
	    frames, MD_CONTEXT_ARM64_REG_SP, MD_CONTEXT_ARM64_REG_PC);
}

// A Linux arm64 signal frame. The handler returns to the kernel's
// restorer (the vDSO's __kernel_rt_sigreturn) with the stack pointer at the
// frame the kernel laid: the siginfo (128 bytes), then the ucontext:
// uc_flags and uc_link (both set to zero by the kernel), uc_stack (24
// bytes), uc_sigmask with its padding to 128 bytes, and at offset 176 the
// sigcontext: fault_address, x0-x30, sp, pc, pstate, then the records of
// the extra state, the floating-point one first (magic 0x46508001). The
// frame is taken for one only when the signal number is one, those words
// are the kernel's, pstate is user mode (EL0, 64-bit) and pc lies in code.
StackFrameARM64 *
StackwalkerARM64::GetCallerBySignalFrame(
    const std::vector<StackFrame *> &frames)
{
	if (frames.size() < 2 || !LinuxSignalFramesPossible())
		return nullptr; // the restorer is only ever returned to
	const auto *last = static_cast<const F *>(frames.back());
	const uint64_t sp = last->context.iregs[MD_CONTEXT_ARM64_REG_SP];
	constexpr uint64_t kFrameBytes = 128 + 176 + 8 * 36 + 8;
	if (sp % 16 != 0 || sp > UINT64_MAX - kFrameBytes)
		return nullptr;
	const uint64_t uc = sp + 128, sc = uc + 176;
	uint32_t sig, magic, ss_flags;
	uint64_t flags, link, pstate;
	if (!memory_->GetMemoryAtAddress(sp, &sig) || !IsLinuxSignal(sig) ||
	    !memory_->GetMemoryAtAddress(uc + 24, &ss_flags) ||
	    !IsSignalStackFlags(ss_flags) ||
	    !memory_->GetMemoryAtAddress(uc, &flags) ||
	    !memory_->GetMemoryAtAddress(uc + 8, &link) ||
	    !memory_->GetMemoryAtAddress(sc + 8 * 34, &pstate) ||
	    !memory_->GetMemoryAtAddress(sc + 8 * 36, &magic))
		return nullptr;
	constexpr uint64_t kModeMask = 0x1f; // M[4] (32-bit) and M[3:0]
	constexpr uint32_t kFPSIMDMagic = 0x46508001;
	if (flags != 0 || link != 0 || (pstate & kModeMask) != 0 ||
	    magic != kFPSIMDMagic)
		return nullptr;
	uint64_t regs[33]; // x0-x30, sp, pc: the context's register order
	for (int i = 0; i < 33; i++)
		if (!memory_->GetMemoryAtAddress(sc + 8 + 8 * i, &regs[i]))
			return nullptr;
	const uint64_t pc = regs[MD_CONTEXT_ARM64_REG_PC];
	if (pc < 0x1000 || !InstructionAddressSeemsValid(pc))
		return nullptr;

	auto *frame = new F;
	frame->context = last->context;
	for (int i = 0; i < 33; i++)
		frame->context.iregs[i] = regs[i];
	frame->context.iregs[MD_CONTEXT_ARM64_REG_LR] =
	    PtrauthStrip(regs[MD_CONTEXT_ARM64_REG_LR]);
	frame->context.cpsr = uint32_t(pstate);
	frame->context_validity = F::CONTEXT_VALID_ALL;
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	// The interrupted instruction itself, not a return address.
	frame->instruction = pc;
	NameSignalTrampoline(frames.back(),
	    last->context.iregs[MD_CONTEXT_ARM64_REG_PC],
	    "__kernel_rt_sigreturn");
	return frame;
}

StackFrame *
StackwalkerARM64::GetCallerFrame(
    const CallStack *stack, bool stack_scan_allowed)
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
	std::unique_ptr<CFIFrameInfo> cfi(
	    frame_symbolizer_->FindCFIFrameInfo(last));
	if (cfi)
		frame.reset(GetCallerByCFIFrameInfo(frames, cfi.get()));
	// Past a scanned frame, a caller its rules give counts only where a
	// scan would take its return address.
	if (frame && PastScannedFrame(frames) &&
	    !ReturnAddressSeemsValid(
	        frame->context.iregs[MD_CONTEXT_ARM64_REG_PC]))
		frame.reset();
	if (!frame)
		frame.reset(GetCallerByFramePointer(frames));
	if (!frame && stack_scan_allowed)
		frame.reset(GetCallerByStackScan(frames));
	if (!frame)
		return nullptr;

	if (TerminateWalk(frame->context.iregs[MD_CONTEXT_ARM64_REG_PC],
	        frame->context.iregs[MD_CONTEXT_ARM64_REG_SP],
	        last->context.iregs[MD_CONTEXT_ARM64_REG_SP],
	        frames.size() == 1))
		return nullptr;
	frame->instruction = frame->context.iregs[MD_CONTEXT_ARM64_REG_PC] - 4;
	return frame.release();
}

} // namespace dumpkit
