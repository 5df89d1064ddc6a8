// Caller-recovery steps shared by the walkers whose frames keep their
// registers in a numbered register file (context.iregs).
#pragma once

#include "processor/minidump/memory_region.h"
#include "processor/symbols/cfi_frame_info.h"
#include "processor/walk/cfi_frame_rules.h"

namespace dumpkit {

// Applies the call-frame rules to the callee's valid registers, offered by
// register_names[i] for register i. The new frame holds every register the
// rules recover, and keeps the callee's value of each valid register from
// first_callee_saved to last_callee_saved the rules leave alone; it is valid
// for those registers only, its trust is left to the caller. Null when the
// rules cannot be applied. caller_registers receives everything the rules
// recovered, ".ra" and ".cfa" included.
template <typename Frame, typename Word>
Frame *
CallerRegistersByCFI(const Frame &last, const CFIFrameInfo &cfi_frame_info,
    const MemoryRegion &memory, const char *const register_names[],
    int register_count, int first_callee_saved, int last_callee_saved,
    RegisterValueMap<Word> *caller_registers)
{
	RegisterValueMap<Word> callee_registers;
	for (int i = 0; i < register_count; ++i) {
		if (last.context_validity & Frame::RegisterValidFlag(i))
			callee_registers[register_names[i]] =
			    last.context.iregs[i];
	}
	if (!FindCallerRegs<Word>(
	        cfi_frame_info, callee_registers, memory, caller_registers))
		return nullptr;

	auto *frame = new Frame;
	for (int i = 0; i < register_count; ++i) {
		auto it = caller_registers->find(register_names[i]);
		if (it != caller_registers->end()) {
			frame->context.iregs[i] = it->second;
			frame->context_validity |= Frame::RegisterValidFlag(i);
		} else if (i >= first_callee_saved && i <= last_callee_saved &&
		    (last.context_validity & Frame::RegisterValidFlag(i))) {
			frame->context.iregs[i] = last.context.iregs[i];
			frame->context_validity |= Frame::RegisterValidFlag(i);
		}
	}
	return frame;
}

} // namespace dumpkit
