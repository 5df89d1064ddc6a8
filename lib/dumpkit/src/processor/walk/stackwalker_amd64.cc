#include "processor/walk/stackwalker_amd64.h"

#include <memory>

#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/walk/system_info.h"

namespace dumpkit {

using F = StackFrameAMD64;

const StackwalkerAMD64::CFIWalker::RegisterSet
    StackwalkerAMD64::cfi_register_map_[] = {
        {"$rax", nullptr, false, F::CONTEXT_VALID_RAX, &MDRawContextAMD64::rax},
        {"$rdx", nullptr, false, F::CONTEXT_VALID_RDX, &MDRawContextAMD64::rdx},
        {"$rcx", nullptr, false, F::CONTEXT_VALID_RCX, &MDRawContextAMD64::rcx},
        {"$rbx", nullptr, true, F::CONTEXT_VALID_RBX, &MDRawContextAMD64::rbx},
        {"$rsi", nullptr, false, F::CONTEXT_VALID_RSI, &MDRawContextAMD64::rsi},
        {"$rdi", nullptr, false, F::CONTEXT_VALID_RDI, &MDRawContextAMD64::rdi},
        {"$rbp", nullptr, true, F::CONTEXT_VALID_RBP, &MDRawContextAMD64::rbp},
        {"$rsp", ".cfa", false, F::CONTEXT_VALID_RSP, &MDRawContextAMD64::rsp},
        {"$r8", nullptr, false, F::CONTEXT_VALID_R8, &MDRawContextAMD64::r8},
        {"$r9", nullptr, false, F::CONTEXT_VALID_R9, &MDRawContextAMD64::r9},
        {"$r10", nullptr, false, F::CONTEXT_VALID_R10, &MDRawContextAMD64::r10},
        {"$r11", nullptr, false, F::CONTEXT_VALID_R11, &MDRawContextAMD64::r11},
        {"$r12", nullptr, true, F::CONTEXT_VALID_R12, &MDRawContextAMD64::r12},
        {"$r13", nullptr, true, F::CONTEXT_VALID_R13, &MDRawContextAMD64::r13},
        {"$r14", nullptr, true, F::CONTEXT_VALID_R14, &MDRawContextAMD64::r14},
        {"$r15", nullptr, true, F::CONTEXT_VALID_R15, &MDRawContextAMD64::r15},
        {"$rip", ".ra", false, F::CONTEXT_VALID_RIP, &MDRawContextAMD64::rip},
};

StackwalkerAMD64::StackwalkerAMD64(const SystemInfo *system_info,
    const MDRawContextAMD64 *context, MemoryRegion *memory,
    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer)
    : Stackwalker(system_info, memory, modules, frame_symbolizer),
      context_(context),
      cfi_walker_(cfi_register_map_,
          sizeof(cfi_register_map_) / sizeof(cfi_register_map_[0]))
{}

StackFrame *
StackwalkerAMD64::GetContextFrame()
{
	return NewContextFrame<F>(
	    context_, F::CONTEXT_VALID_ALL,
	    [](const auto &context) { return context.rip; },
	    "Can't get context frame without context");
}

StackFrameAMD64 *
StackwalkerAMD64::GetCallerByCFIFrameInfo(
    const std::vector<StackFrame *> &frames, const CFIFrameInfo *cfi_frame_info)
{
	const auto *last = static_cast<const F *>(frames.back());
	auto frame = std::make_unique<F>();
	if (!cfi_walker_.FindCallerRegisters(*memory_, *cfi_frame_info,
	        last->context, last->context_validity, &frame->context,
	        &frame->context_validity))
		return nullptr;
	constexpr int kRequired = F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP;
	if ((frame->context_validity & kRequired) != kRequired)
		return nullptr;
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	return frame.release();
}

StackFrameAMD64 *
StackwalkerAMD64::GetCallerByFramePointerRecovery(
    const std::vector<StackFrame *> &frames)
{
	const auto *last = static_cast<const F *>(frames.back());
	uint64_t last_rbp = last->context.rbp;
	if (last_rbp % 8 != 0)
		return nullptr;
	uint64_t caller_rip, caller_rbp;
	if (last_rbp > UINT64_MAX - 8 ||
	    !memory_->GetMemoryAtAddress(last_rbp + 8, &caller_rip) ||
	    !memory_->GetMemoryAtAddress(last_rbp, &caller_rbp))
		return nullptr;
	// Non-canonical addresses cannot be return addresses.
	if (caller_rip >= 0x0000800000000000ULL &&
	    caller_rip <= 0xFFFF7FFFFFFFFFFFULL)
		return nullptr;
	if (last_rbp >= 0xFFFFFFFFFFFFFFF0ULL)
		return nullptr;
	uint64_t caller_rsp = last_rbp + 16;
	if (caller_rbp < caller_rsp)
		return nullptr;
	uint64_t unused;
	if (!memory_->GetMemoryAtAddress(caller_rbp, &unused))
		return nullptr;

	auto *frame = new F;
	frame->trust = StackFrame::FRAME_TRUST_FP;
	frame->context = last->context;
	frame->context.rip = caller_rip;
	frame->context.rsp = caller_rsp;
	frame->context.rbp = caller_rbp;
	frame->context_validity =
	    F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP | F::CONTEXT_VALID_RBP;
	return frame;
}

StackFrameAMD64 *
StackwalkerAMD64::GetCallerByStackScan(const std::vector<StackFrame *> &frames)
{
	const auto *last = static_cast<const F *>(frames.back());
	uint64_t last_rsp = last->context.rsp;
	uint64_t caller_rip_address, caller_rip;
	if (!ScanForReturnAddress(
	        last_rsp, &caller_rip_address, &caller_rip, frames.size() == 1))
		return nullptr;

	auto *frame = new F;
	frame->trust = StackFrame::FRAME_TRUST_SCAN;
	frame->context = last->context;
	frame->context.rip = caller_rip;
	frame->context.rsp = caller_rip_address + 8;
	frame->context_validity = F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP;

	if (last->context_validity & F::CONTEXT_VALID_RBP) {
		uint64_t p = last->context.rbp;
		if (p <= UINT64_MAX - 8 && caller_rip_address == p + 8) {
			// The return address sits just above the callee's saved rbp.
			uint64_t caller_rbp;
			if (memory_->GetMemoryAtAddress(p, &caller_rbp) &&
			    caller_rbp > caller_rip_address) {
				frame->context.rbp = caller_rbp;
				frame->context_validity |= F::CONTEXT_VALID_RBP;
			}
		} else if (caller_rip_address <= UINT64_MAX - 8 &&
		    p >= caller_rip_address + 8) {
			frame->context.rbp = p;
			frame->context_validity |= F::CONTEXT_VALID_RBP;
		}
	}
	return frame;
}

StackFrame *
StackwalkerAMD64::GetCallerFrame(
    const CallStack *stack, bool stack_scan_allowed)
{
	if (!CanGetCallerFrame(stack))
		return nullptr;
	const std::vector<StackFrame *> &frames = *stack->frames();
	const auto *last = static_cast<const F *>(frames.back());

	std::unique_ptr<F> new_frame;
	std::unique_ptr<CFIFrameInfo> cfi_frame_info(
	    frame_symbolizer_->FindCFIFrameInfo(last));
	if (cfi_frame_info)
		new_frame.reset(
		    GetCallerByCFIFrameInfo(frames, cfi_frame_info.get()));
	if (!new_frame)
		new_frame.reset(GetCallerByFramePointerRecovery(frames));
	if (!new_frame && stack_scan_allowed)
		new_frame.reset(GetCallerByStackScan(frames));
	if (!new_frame)
		return nullptr;

	if (system_info_ && system_info_->os_short == "nacl") {
		new_frame->context.rip = uint32_t(new_frame->context.rip);
		new_frame->context.rsp = uint32_t(new_frame->context.rsp);
		new_frame->context.rbp = uint32_t(new_frame->context.rbp);
	}
	if (TerminateWalk(new_frame->context.rip, new_frame->context.rsp,
	        last->context.rsp, frames.size() == 1))
		return nullptr;
	new_frame->instruction = new_frame->context.rip - 1;
	return new_frame.release();
}

} // namespace dumpkit
