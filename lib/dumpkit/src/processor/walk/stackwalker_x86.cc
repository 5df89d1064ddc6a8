#include "processor/walk/stackwalker_x86.h"

#include <map>
#include <memory>
#include <string>

#include "dumpkit/processor/minidump/logging.h"
#include "processor/symbols/cfi_frame_info.h"
#include "processor/symbols/windows_frame_info.h"
#include "processor/walk/postfix_evaluator.h"

namespace dumpkit {

StackFrameX86::~StackFrameX86() = default;

using F = StackFrameX86;

const StackwalkerX86::CFIWalker::RegisterSet
    StackwalkerX86::cfi_register_map_[] = {
        {"$eip", ".ra", false, F::CONTEXT_VALID_EIP, &MDRawContextX86::eip},
        {"$esp", ".cfa", false, F::CONTEXT_VALID_ESP, &MDRawContextX86::esp},
        {"$ebp", nullptr, true, F::CONTEXT_VALID_EBP, &MDRawContextX86::ebp},
        {"$eax", nullptr, false, F::CONTEXT_VALID_EAX, &MDRawContextX86::eax},
        {"$ebx", nullptr, true, F::CONTEXT_VALID_EBX, &MDRawContextX86::ebx},
        {"$ecx", nullptr, false, F::CONTEXT_VALID_ECX, &MDRawContextX86::ecx},
        {"$edx", nullptr, false, F::CONTEXT_VALID_EDX, &MDRawContextX86::edx},
        {"$esi", nullptr, true, F::CONTEXT_VALID_ESI, &MDRawContextX86::esi},
        {"$edi", nullptr, true, F::CONTEXT_VALID_EDI, &MDRawContextX86::edi},
};

StackwalkerX86::StackwalkerX86(const SystemInfo *system_info,
    const MDRawContextX86 *context, MemoryRegion *memory,
    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer)
    : Stackwalker(system_info, memory, modules, frame_symbolizer),
      context_(context),
      cfi_walker_(cfi_register_map_,
          sizeof(cfi_register_map_) / sizeof(cfi_register_map_[0]))
{
	if (memory_ &&
	    memory_->GetBase() + memory_->GetSize() - 1 > 0xffffffffULL) {
		BPLOG(ERROR) << "Memory out of range for stackwalking: "
		             << HexString(memory_->GetBase()) << "+"
		             << HexString(memory_->GetSize());
		memory_ = nullptr;
	}
}

StackFrame *
StackwalkerX86::GetContextFrame()
{
	return NewContextFrame<F>(
	    context_, F::CONTEXT_VALID_ALL,
	    [](const auto &context) { return context.eip; },
	    "Can't get context frame without context");
}

StackFrameX86 *
StackwalkerX86::GetCallerByWindowsFrameInfo(
    const std::vector<StackFrame *> &frames, WindowsFrameInfo *last_frame_info,
    bool stack_scan_allowed)
{
	auto *last = static_cast<F *>(frames.back());
	last->windows_frame_info.reset(last_frame_info);
	const WindowsFrameInfo &info = *last_frame_info;
	if (info.valid != WindowsFrameInfo::VALID_ALL)
		return nullptr;

	uint32_t callee_params = 0;
	if (frames.size() >= 2) {
		const auto *callee_callee =
		    static_cast<const F *>(frames[frames.size() - 2]);
		if (callee_callee->windows_frame_info &&
		    (callee_callee->windows_frame_info->valid &
		        WindowsFrameInfo::VALID_PARAMETER_SIZE))
			callee_params =
			    callee_callee->windows_frame_info->parameter_size;
	}

	// The callee's registers the program may read: those it holds valid.
	const bool ebp_known = last->context_validity & F::CONTEXT_VALID_EBP;
	PostfixEvaluator<uint32_t>::DictionaryType dictionary;
	if (ebp_known)
		dictionary["$ebp"] = last->context.ebp;
	dictionary["$esp"] = last->context.esp;
	if (last->context_validity & F::CONTEXT_VALID_EBX)
		dictionary["$ebx"] = last->context.ebx;
	dictionary[".cbCalleeParams"] = callee_params;
	dictionary[".cbSavedRegs"] = info.saved_register_size;
	dictionary[".cbLocals"] = info.local_size;

	uint32_t ra_search_start = last->context.esp + callee_params +
	    info.local_size + info.saved_register_size;
	uint32_t found_location, found_ip;
	if (ScanForReturnAddress<uint32_t>(
	        ra_search_start, &found_location, &found_ip, 3)) {
		uint32_t computed = ra_search_start;
		ra_search_start = found_location;
		// A frame stopped in an FPO function may still hold its own eip at the
		// search start; the real return address lies beyond it.
		if (last->trust == StackFrame::FRAME_TRUST_CONTEXT &&
		    info.type_ == WindowsFrameInfo::STACK_INFO_FPO &&
		    found_location == computed &&
		    found_ip == last->context.eip) {
			uint32_t next_location, next_ip;
			ra_search_start =
			    ScanForReturnAddress<uint32_t>(
			        found_location + 4, &next_location, &next_ip, 3)
			    ? next_location
			    : found_location + 4;
		}
	}
	dictionary[".cbParams"] = info.parameter_size;

	std::string program;
	bool recover_ebp = true;
	if (!info.program_string.empty()) {
		program = info.program_string;
	} else if (info.allocates_base_pointer) {
		program = "$eip .raSearchStart ^ = $ebp $esp .cbCalleeParams + "
		          ".cbSavedRegs + 8 - ^ = "
		          "$esp .raSearchStart 4 + =";
	} else {
		program = "$eip .raSearchStart ^ = $esp .raSearchStart 4 + =";
		if (last->context_validity & F::CONTEXT_VALID_EBX)
			program += " $ebx $ebx =";
		recover_ebp = false;
	}
	if (ebp_known && program.find('@') != std::string::npos)
		ra_search_start = last->context.ebp + 4;
	dictionary[".raSearchStart"] = ra_search_start;
	dictionary[".raSearch"] = ra_search_start;

	PostfixEvaluator<uint32_t> evaluator(&dictionary, memory_);
	PostfixEvaluator<uint32_t>::DictionaryValidityType assigned;
	bool evaluated = evaluator.Evaluate(program, &assigned);

	StackFrame::FrameTrust trust = StackFrame::FRAME_TRUST_NONE;
	if (evaluated && assigned.count("$eip") && assigned.count("$esp")) {
		trust = StackFrame::FRAME_TRUST_CFI;
	} else {
		if (!stack_scan_allowed)
			return nullptr;
		uint32_t location, ip;
		if (!ScanForReturnAddress<uint32_t>(
		        last->context.esp, &location, &ip, frames.size() == 1))
			return nullptr;
		dictionary["$eip"] = ip;
		dictionary["$esp"] = location + 4;
		trust = StackFrame::FRAME_TRUST_SCAN;
	}

	// The caller's ebp, when the program or the callee established it.
	auto caller_ebp_known = [&] { return dictionary.count("$ebp") != 0; };
	if (dictionary["$eip"] != 0 ||
	    (caller_ebp_known() && dictionary["$ebp"] != 0)) {
		uint32_t offset = 0;
		if (modules_ &&
		    !modules_->GetModuleForAddress(dictionary["$eip"])) {
			uint32_t ebp = last->context.ebp, caller_eip,
			         caller_ebp;
			if (ebp_known &&
			    memory_->GetMemoryAtAddress(
			        uint64_t(uint32_t(ebp + 4)), &caller_eip) &&
			    memory_->GetMemoryAtAddress(
			        uint64_t(ebp), &caller_ebp) &&
			    ReturnAddressSeemsValid(caller_eip)) {
				dictionary["$eip"] = caller_eip;
				dictionary["$esp"] = ebp + 8;
				dictionary["$ebp"] = caller_ebp;
				trust = StackFrame::FRAME_TRUST_FP;
			} else if (stack_scan_allowed) {
				uint32_t start =
				    dictionary[".raSearchStart"] + 4;
				uint32_t location, ip;
				if (ScanForReturnAddress<uint32_t>(start,
				        &location, &ip, frames.size() == 1)) {
					dictionary["$eip"] = ip;
					dictionary["$esp"] = location + 4;
					offset = location - start;
					trust =
					    StackFrame::FRAME_TRUST_CFI_SCAN;
				}
			}
		}

		if (recover_ebp) {
			const bool known = caller_ebp_known();
			uint32_t ebp = known ? dictionary["$ebp"] : 0;
			bool maybe_skipped =
			    trust != StackFrame::FRAME_TRUST_CFI &&
			    ebp <= uint32_t(ra_search_start + offset);
			uint32_t unused;
			if (!known || maybe_skipped ||
			    !memory_->GetMemoryAtAddress(
			        uint64_t(ebp), &unused)) {
				// Look for a saved EBP among the callee's saved registers. The bounds
				// are 64-bit so that a huge saved-register size cannot wrap the loop.
				uint64_t location_end =
				    uint64_t(last->context.esp) + callee_params;
				uint64_t location = location_end +
				    info.saved_register_size + offset;
				for (; location >= location_end;
				     location -= 4) {
					uint32_t candidate;
					if (!memory_->GetMemoryAtAddress(
					        location, &candidate))
						break;
					if (memory_->GetMemoryAtAddress(
					        uint64_t(candidate), &unused)) {
						dictionary["$ebp"] = candidate;
						break;
					}
					if (location < 4)
						break;
				}
			}
		}
	}

	auto *frame = new F;
	frame->trust = trust;
	frame->context = last->context;
	frame->context.eip = dictionary["$eip"];
	frame->context.esp = dictionary["$esp"];
	frame->context_validity = F::CONTEXT_VALID_EIP | F::CONTEXT_VALID_ESP;
	if (caller_ebp_known()) {
		frame->context.ebp = dictionary["$ebp"];
		frame->context_validity |= F::CONTEXT_VALID_EBP;
	}
	if (assigned.count("$ebx")) {
		frame->context.ebx = dictionary["$ebx"];
		frame->context_validity |= F::CONTEXT_VALID_EBX;
	}
	if (assigned.count("$esi")) {
		frame->context.esi = dictionary["$esi"];
		frame->context_validity |= F::CONTEXT_VALID_ESI;
	}
	if (assigned.count("$edi")) {
		frame->context.edi = dictionary["$edi"];
		frame->context_validity |= F::CONTEXT_VALID_EDI;
	}
	return frame;
}

StackFrameX86 *
StackwalkerX86::GetCallerByCFIFrameInfo(
    const std::vector<StackFrame *> &frames, CFIFrameInfo *cfi_frame_info)
{
	auto *last = static_cast<F *>(frames.back());
	last->cfi_frame_info.reset(cfi_frame_info);
	auto frame = std::make_unique<F>();
	if (!cfi_walker_.FindCallerRegisters(*memory_, *cfi_frame_info,
	        last->context, last->context_validity, &frame->context,
	        &frame->context_validity))
		return nullptr;
	constexpr int kRequired =
	    F::CONTEXT_VALID_EIP | F::CONTEXT_VALID_ESP | F::CONTEXT_VALID_EBP;
	if ((frame->context_validity & kRequired) != kRequired)
		return nullptr;
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	return frame.release();
}

StackFrameX86 *
StackwalkerX86::GetCallerByEBPAtBase(
    const std::vector<StackFrame *> &frames, bool stack_scan_allowed)
{
	const auto *last = static_cast<const F *>(frames.back());
	uint32_t last_esp = last->context.esp, last_ebp = last->context.ebp;
	// Only an ebp the callee holds valid is followed, or kept.
	const bool ebp_known = last->context_validity & F::CONTEXT_VALID_EBP;
	uint32_t caller_eip, caller_esp, caller_ebp = 0;
	bool caller_ebp_known = true;
	StackFrame::FrameTrust trust;
	// The record's return address counts only where a scan would take it.
	if (ebp_known &&
	    memory_->GetMemoryAtAddress(
	        uint64_t(uint32_t(last_ebp + 4)), &caller_eip) &&
	    memory_->GetMemoryAtAddress(uint64_t(last_ebp), &caller_ebp) &&
	    ReturnAddressSeemsValid(caller_eip)) {
		caller_esp = last_ebp + 8;
		trust = StackFrame::FRAME_TRUST_FP;
	} else {
		if (!stack_scan_allowed)
			return nullptr;
		uint32_t location;
		if (!ScanForReturnAddress<uint32_t>(
		        last_esp, &location, &caller_eip, frames.size() == 1))
			return nullptr;
		caller_esp = location + 4;
		trust = StackFrame::FRAME_TRUST_SCAN;
		// The word below the return address is often the caller's saved EBP.
		uint32_t below = location - 4, word;
		if (memory_->GetMemoryAtAddress(uint64_t(below), &word) &&
		    word > below && uint64_t(word) <= uint64_t(below) + 0x20000)
			caller_ebp = word;
		else if (ebp_known)
			caller_ebp = last_ebp;
		else
			caller_ebp_known = false;
	}
	auto *frame = new F;
	frame->trust = trust;
	frame->context = last->context;
	frame->context.eip = caller_eip;
	frame->context.esp = caller_esp;
	frame->context_validity = F::CONTEXT_VALID_EIP | F::CONTEXT_VALID_ESP;
	if (caller_ebp_known) {
		frame->context.ebp = caller_ebp;
		frame->context_validity |= F::CONTEXT_VALID_EBP;
	}
	return frame;
}

// A Linux i386 signal frame. The handler's return popped the frame's
// return address, leaving the stack pointer at the signal number. With
// SA_SIGINFO (libc's __restore_rt) the kernel's frame goes on with the
// pointers to the siginfo (128 bytes, just above them) and to the ucontext
// just above the siginfo: uc_flags, uc_link, uc_stack (12 bytes), then the
// sigcontext. Without it (libc's __restore) the sigcontext follows the
// signal number. The sigcontext holds gs, fs, es, ds (a 32-bit word each),
// edi, esi, ebp, esp, ebx, edx, ecx, eax, trapno, err, eip, cs, eflags,
// esp_at_signal, ss. The frame is taken for one only when the signal number
// is one, the ucontext has no link and uc_stack flags the kernel sets (0,
// SS_ONSTACK or SS_DISABLE), cs and ss are user segments (those of a
// 64-bit kernel or of a 32-bit one) and eip lies in code.
StackFrameX86 *
StackwalkerX86::GetCallerBySignalFrame(const std::vector<StackFrame *> &frames)
{
	if (frames.size() < 2 || !LinuxSignalFramesPossible())
		return nullptr; // the restorer is only ever returned to
	const auto *last = static_cast<const F *>(frames.back());
	const uint64_t sp = last->context.esp;
	uint32_t sig, pinfo = 0, puc = 0;
	if (!memory_->GetMemoryAtAddress(sp, &sig) || !IsLinuxSignal(sig))
		return nullptr;
	memory_->GetMemoryAtAddress(sp + 4, &pinfo);
	memory_->GetMemoryAtAddress(sp + 8, &puc);
	uint64_t sc;
	const bool rt = pinfo == sp + 12 && puc == sp + 12 + 128;
	if (rt) {
		uint32_t flags, link, ss_flags;
		if (!memory_->GetMemoryAtAddress(uint64_t(puc), &flags) ||
		    !memory_->GetMemoryAtAddress(uint64_t(puc) + 4, &link) ||
		    !memory_->GetMemoryAtAddress(
		        uint64_t(puc) + 12, &ss_flags) ||
		    flags > 0xff || link != 0 || !IsSignalStackFlags(ss_flags))
			return nullptr;
		sc = uint64_t(puc) + 20;
	} else {
		sc = sp + 4;
	}
	uint32_t regs[8], eip, cs, ss;
	for (int i = 0; i < 8; i++)
		if (!memory_->GetMemoryAtAddress(sc + 16 + 4 * i, &regs[i]))
			return nullptr;
	if (!memory_->GetMemoryAtAddress(sc + 56, &eip) ||
	    !memory_->GetMemoryAtAddress(sc + 60, &cs) ||
	    !memory_->GetMemoryAtAddress(sc + 72, &ss))
		return nullptr;
	cs &= 0xffff;
	ss &= 0xffff;
	if (!((cs == 0x23 && ss == 0x2b) || (cs == 0x73 && ss == 0x7b)))
		return nullptr;
	if (eip < 0x1000 || !InstructionAddressSeemsValid(eip))
		return nullptr;

	auto *frame = new F;
	frame->context = last->context;
	MDRawContextX86 &c = frame->context;
	c.edi = regs[0];
	c.esi = regs[1];
	c.ebp = regs[2];
	c.esp = regs[3];
	c.ebx = regs[4];
	c.edx = regs[5];
	c.ecx = regs[6];
	c.eax = regs[7];
	c.eip = eip;
	frame->context_validity = F::CONTEXT_VALID_ALL;
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	// The interrupted instruction itself, not a return address.
	frame->instruction = eip;
	NameSignalTrampoline(frames.back(), last->context.eip,
	    rt ? "__restore_rt" : "__restore");
	return frame;
}

StackFrame *
StackwalkerX86::GetCallerFrame(const CallStack *stack, bool stack_scan_allowed)
{
	if (!CanGetCallerFrame(stack))
		return nullptr;
	const std::vector<StackFrame *> &frames = *stack->frames();
	const auto *last = static_cast<const F *>(frames.back());

	// A signal frame first: its registers come from the saved context,
	// whether or not the restorer's own call-frame rules are known.
	if (F *signal = GetCallerBySignalFrame(frames))
		return signal;

	std::unique_ptr<F> new_frame;
	if (WindowsFrameInfo *info =
	        frame_symbolizer_->FindWindowsFrameInfo(last))
		new_frame.reset(GetCallerByWindowsFrameInfo(
		    frames, info, stack_scan_allowed));
	if (!new_frame) {
		if (CFIFrameInfo *cfi =
		        frame_symbolizer_->FindCFIFrameInfo(last))
			new_frame.reset(GetCallerByCFIFrameInfo(frames, cfi));
	}
	// Past a scanned frame, a caller its frame data or rules give counts
	// only where a scan would take its return address (the steps by ebp
	// and by scan check theirs already).
	if (new_frame && new_frame->trust == StackFrame::FRAME_TRUST_CFI &&
	    PastScannedFrame(frames) &&
	    !ReturnAddressSeemsValid(new_frame->context.eip))
		new_frame.reset();
	if (!new_frame)
		new_frame.reset(
		    GetCallerByEBPAtBase(frames, stack_scan_allowed));
	if (!new_frame)
		return nullptr;

	// Frame pointers are compared only where both are known.
	const bool ebps_known = (new_frame->context_validity &
	                            last->context_validity &
	                            F::CONTEXT_VALID_EBP) != 0;
	if (TerminateWalk(new_frame->context.eip, new_frame->context.esp,
	        last->context.esp, frames.size() == 1,
	        ebps_known ? new_frame->context.ebp : 0,
	        ebps_known ? last->context.ebp : 0))
		return nullptr;
	new_frame->instruction = uint32_t(new_frame->context.eip - 1);
	return new_frame.release();
}

} // namespace dumpkit
