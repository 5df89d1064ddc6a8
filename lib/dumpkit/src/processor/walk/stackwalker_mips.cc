#include "processor/walk/stackwalker_mips.h"

#include <memory>

#include "dumpkit/processor/minidump/logging.h"
#include "processor/walk/cfi_frame_rules.h"

namespace dumpkit {

using F = StackFrameMIPS;

namespace {

const char *const kRegisterNames[] = {"$zero", "$at", "$v0", "$v1", "$a0",
    "$a1", "$a2", "$a3", "$t0", "$t1", "$t2", "$t3", "$t4", "$t5", "$t6", "$t7",
    "$s0", "$s1", "$s2", "$s3", "$s4", "$s5", "$s6", "$s7", "$t8", "$t9", "$k0",
    "$k1", "$gp", "$sp", "$fp", "$ra"};
constexpr int kRegisterCount = 32;
constexpr uint32_t kMips32Flag = 0x00040000;
constexpr uint32_t kMips64Flag = 0x00080000;

bool
Is32Bit(const MDRawContextMIPS &context)
{
	return context.context_flags & kMips32Flag;
}

bool
IsCalleeSaved(int n, bool is32)
{
	if (n >= MD_CONTEXT_MIPS_REG_S0 && n <= MD_CONTEXT_MIPS_REG_S7)
		return true;
	if (n == MD_CONTEXT_MIPS_REG_SP || n == MD_CONTEXT_MIPS_REG_FP)
		return true;
	return !is32 && n == MD_CONTEXT_MIPS_REG_GP;
}

template <typename Word>
StackFrameMIPS *
CallerFromRules(const StackFrameMIPS &last, const CFIFrameInfo &cfi,
    const MemoryRegion &memory, bool is32)
{
	RegisterValueMap<Word> callee_registers, caller_registers;
	// The registers the callee holds valid are offered to the rules: all
	// of an interrupted context's (the context frame's, a signal
	// frame's), else those whose bit is set; a rule reading another
	// fails. The zero register is always zero.
	const bool all = last.context_validity == F::CONTEXT_VALID_ALL;
	for (int i = 0; i < kRegisterCount; ++i) {
		if (i == 0) // $zero
			callee_registers[kRegisterNames[i]] = 0;
		else if (all ||
		    (last.context_validity & F::RegisterValidFlag(i)))
			callee_registers[kRegisterNames[i]] =
			    Word(last.context.iregs[i]);
	}
	if (!FindCallerRegs<Word>(
	        cfi, callee_registers, memory, &caller_registers))
		return nullptr;
	Word ra = caller_registers[".ra"];
	caller_registers["$sp"] = caller_registers[".cfa"];
	caller_registers["$ra"] = ra;
	Word pc = ra - Word(2 * sizeof(Word));
	caller_registers["$pc"] = pc;

	auto *frame = new F;
	// The caller runs in the same mode (32- or 64-bit) as the callee.
	frame->context.context_flags = last.context.context_flags;
	for (int i = 0; i < kRegisterCount; ++i) {
		auto it = caller_registers.find(kRegisterNames[i]);
		if (it != caller_registers.end()) {
			frame->context.iregs[i] = it->second;
			frame->context_validity |= F::RegisterValidFlag(i);
		} else if (IsCalleeSaved(i, is32) &&
		    (last.context_validity & F::RegisterValidFlag(i))) {
			frame->context.iregs[i] = last.context.iregs[i];
			frame->context_validity |= F::RegisterValidFlag(i);
		}
	}
	frame->context.epc = pc;
	frame->instruction = pc;
	frame->context_validity |= F::CONTEXT_VALID_PC;
	frame->context.iregs[MD_CONTEXT_MIPS_REG_RA] = ra;
	frame->context_validity |= F::CONTEXT_VALID_RA;
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	return frame;
}

} // namespace

StackwalkerMIPS::StackwalkerMIPS(const SystemInfo *system_info,
    const MDRawContextMIPS *context, MemoryRegion *memory,
    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer)
    : Stackwalker(system_info, memory, modules, frame_symbolizer),
      context_(context)
{
	if (!context_ || !memory_)
		return;
	uint64_t base = memory_->GetBase();
	uint32_t last =
	    memory_->GetSize() - 1; // a zero size counts as 0xffffffff
	if (context_->context_flags & kMips64Flag) {
		if (0xffffffffffffffffULL - base < last) {
			BPLOG(ERROR)
			    << "Memory out of range for stackwalking mips64: "
			    << HexString(base) << "+"
			    << HexString(memory_->GetSize());
			memory_ = nullptr;
		}
	} else if (base > 0xffffffffULL || 0xffffffffULL - base < last) {
		BPLOG(ERROR)
		    << "Memory out of range for stackwalking mips32: "
		    << HexString(base) << "+" << HexString(memory_->GetSize());
		memory_ = nullptr;
	}
}

StackFrame *
StackwalkerMIPS::GetContextFrame()
{
	return NewContextFrame<F>(
	    context_, F::CONTEXT_VALID_ALL,
	    [](const auto &context) { return context.epc; },
	    "Can't get context frame without context.");
}

StackFrameMIPS *
StackwalkerMIPS::GetCallerByCFIFrameInfo(
    const std::vector<StackFrame *> &frames, const CFIFrameInfo *cfi_frame_info)
{
	const auto *last = static_cast<const F *>(frames.back());
	if (Is32Bit(last->context))
		return CallerFromRules<uint32_t>(
		    *last, *cfi_frame_info, *memory_, true);
	return CallerFromRules<uint64_t>(
	    *last, *cfi_frame_info, *memory_, false);
}

template <typename Word>
StackFrameMIPS *
StackwalkerMIPS::ScanWithFramePointerCheck(
    const StackFrameMIPS &last, Word start, Word count)
{
	constexpr Word kWord = sizeof(Word);
	for (;;) {
		Word location, pc;
		if (!ScanForReturnAddress<Word>(
		        start, &location, &pc, int(count))) {
			BPLOG(ERROR) << " ScanForReturnAddress failed ";
			return nullptr;
		}
		Word fp;
		if (!memory_->GetMemoryAtAddress(
		        uint64_t(Word(location - kWord)), &fp)) {
			BPLOG(INFO) << " GetMemoryAtAddress for fp failed ";
			return nullptr;
		}
		Word remaining = count - (location - start) / kWord;
		if (Word(fp - location) > 1023 && remaining > 0) {
			// The retry covers the rest of the first window only, one word fewer
			// than what is left, so the window's end never creeps forward.
			start = location + kWord;
			count = remaining - 1;
			continue;
		}
		if (remaining == 0) {
			BPLOG(INFO) << " No frame found ";
			return nullptr;
		}
		auto *frame = new F;
		frame->context = last.context;
		Word instruction = pc - Word(2 * kWord);
		frame->context.epc = instruction;
		frame->instruction = instruction;
		frame->context.iregs[MD_CONTEXT_MIPS_REG_SP] =
		    Word(location + kWord);
		frame->context.iregs[MD_CONTEXT_MIPS_REG_RA] = pc;
		frame->context.iregs[MD_CONTEXT_MIPS_REG_FP] = fp;
		frame->context_validity = F::CONTEXT_VALID_SP |
		    F::CONTEXT_VALID_FP | F::CONTEXT_VALID_RA |
		    F::CONTEXT_VALID_PC;
		frame->trust = StackFrame::FRAME_TRUST_SCAN;
		return frame;
	}
}

StackFrameMIPS *
StackwalkerMIPS::GetCallerByStackScan(const std::vector<StackFrame *> &frames)
{
	const auto *last = static_cast<const F *>(frames.back());
	uint64_t sp = last->context.iregs[MD_CONTEXT_MIPS_REG_SP];
	if (Is32Bit(last->context)) {
		if (frames.size() == 1)
			return ScanWithFramePointerCheck<uint32_t>(
			    *last, uint32_t(sp), 256);
		return ScanWithFramePointerCheck<uint32_t>(
		    *last, uint32_t(sp + 16), 252);
	}
	return ScanWithFramePointerCheck<uint64_t>(*last, sp, 128);
}

// A Linux MIPS signal frame with a siginfo (every frame of a 64-bit kernel,
// and a 32-bit kernel's for an SA_SIGINFO handler). The handler returns to
// the kernel's restorer (the vDSO's __vdso_rt_sigreturn) with the stack
// pointer at the frame: argument space and padding (24 bytes), the siginfo
// (128 bytes), then the ucontext: uc_flags and uc_link (both set to zero
// by the kernel), uc_stack, then the sigcontext (at offset 24 of the
// ucontext for o32, 40 for n64). o32's sigcontext holds sc_regmask,
// sc_status, sc_pc, then sc_regs[32], each 64 bits; n64's holds sc_regs[32],
// sc_fpregs[32], eight multiply registers, then sc_pc. The frame is taken
// for one only when the signal number is one, those words are the
// kernel's, the saved zero register is zero and pc lies in code.
StackFrameMIPS *
StackwalkerMIPS::GetCallerBySignalFrame(const std::vector<StackFrame *> &frames)
{
	if (frames.size() < 2 || !LinuxSignalFramesPossible())
		return nullptr; // the restorer is only ever returned to
	const auto *last = static_cast<const F *>(frames.back());
	if (!(last->context_validity & F::CONTEXT_VALID_RA))
		return nullptr;
	const bool is32 = Is32Bit(last->context);
	const uint64_t sp = last->context.iregs[MD_CONTEXT_MIPS_REG_SP];
	constexpr uint64_t kFrameBytes = 192 + 8 * 73;
	if (sp % 8 != 0 ||
	    sp > (is32 ? 0xffffffffULL : UINT64_MAX) - kFrameBytes)
		return nullptr;
	const uint64_t uc = sp + 24 + 128;
	uint32_t sig, ss_flags;
	uint64_t flags, link, pc, regs_at;
	// uc_stack: ss_sp, ss_size, then ss_flags.
	if (!memory_->GetMemoryAtAddress(uc + (is32 ? 16 : 32), &ss_flags) ||
	    !IsSignalStackFlags(ss_flags))
		return nullptr;
	if (is32) {
		uint32_t f, l;
		if (!memory_->GetMemoryAtAddress(uc, &f) ||
		    !memory_->GetMemoryAtAddress(uc + 4, &l))
			return nullptr;
		flags = f;
		link = l;
		if (!memory_->GetMemoryAtAddress(uc + 24 + 8, &pc))
			return nullptr;
		pc = uint32_t(pc);
		regs_at = uc + 24 + 16;
	} else {
		if (!memory_->GetMemoryAtAddress(uc, &flags) ||
		    !memory_->GetMemoryAtAddress(uc + 8, &link) ||
		    !memory_->GetMemoryAtAddress(uc + 40 + 8 * 72, &pc))
			return nullptr;
		regs_at = uc + 40;
	}
	if (!memory_->GetMemoryAtAddress(sp + 24, &sig) ||
	    !IsLinuxSignal(sig) || flags != 0 || link != 0)
		return nullptr;
	uint64_t regs[32];
	for (int i = 0; i < 32; i++) {
		if (!memory_->GetMemoryAtAddress(regs_at + 8 * i, &regs[i]))
			return nullptr;
		if (is32)
			regs[i] = uint32_t(regs[i]);
	}
	if (regs[0] != 0 || pc < 0x1000 || !InstructionAddressSeemsValid(pc))
		return nullptr;

	auto *frame = new F;
	frame->context = last->context;
	for (int i = 0; i < 32; i++)
		frame->context.iregs[i] = regs[i];
	frame->context.epc = pc;
	frame->context_validity = F::CONTEXT_VALID_ALL;
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	// The interrupted instruction itself, not a return address.
	frame->instruction = pc;
	NameSignalTrampoline(frames.back(),
	    last->context.iregs[MD_CONTEXT_MIPS_REG_RA], "__vdso_rt_sigreturn");
	return frame;
}

StackFrame *
StackwalkerMIPS::GetCallerFrame(const CallStack *stack, bool stack_scan_allowed)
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
	        frame->context.iregs[MD_CONTEXT_MIPS_REG_RA]))
		frame.reset();
	if (!frame && stack_scan_allowed)
		frame.reset(GetCallerByStackScan(frames));
	if (!frame)
		return nullptr;

	// The walk ends at a return address of 0 (or below the bound): the pc
	// before it, 8 or 16 bytes lower, would wrap to the top.
	if (TerminateWalk(frame->context.iregs[MD_CONTEXT_MIPS_REG_RA],
	        frame->context.iregs[MD_CONTEXT_MIPS_REG_SP],
	        last->context.iregs[MD_CONTEXT_MIPS_REG_SP],
	        frames.size() == 1))
		return nullptr;
	return frame.release();
}

} // namespace dumpkit
