// Walks arm64 stacks by call-frame rules, the frame-pointer chain and stack
// scanning, stripping pointer-authentication bits from return addresses.
#pragma once

#include <vector>

#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "processor/walk/stackwalker.h"

namespace dumpkit {

class StackwalkerARM64 : public Stackwalker {
public:
	StackwalkerARM64(const SystemInfo *system_info,
	    const MDRawContextARM64 *context, MemoryRegion *memory,
	    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer);

	void
	SetContextFrameValidity(uint64_t valid)
	{
		context_frame_validity_ = valid;
	}

private:
	StackFrame *GetContextFrame() override;
	StackFrame *GetCallerFrame(
	    const CallStack *stack, bool stack_scan_allowed) override;

	// The value with the bits above the highest module end cleared, when that
	// lands in a module; otherwise the value unchanged.
	uint64_t PtrauthStrip(uint64_t ptr) const;
	StackFrameARM64 *GetCallerByCFIFrameInfo(
	    const std::vector<StackFrame *> &frames,
	    const CFIFrameInfo *cfi_frame_info);
	// The interrupted code's frame when the last frame is the kernel's
	// signal restorer returned to by a handler; null otherwise.
	StackFrameARM64 *GetCallerBySignalFrame(
	    const std::vector<StackFrame *> &frames);
	StackFrameARM64 *GetCallerByFramePointer(
	    const std::vector<StackFrame *> &frames);
	StackFrameARM64 *GetCallerByStackScan(
	    const std::vector<StackFrame *> &frames);

	const MDRawContextARM64 *context_;
	uint64_t context_frame_validity_;
	uint64_t address_range_mask_;
};

} // namespace dumpkit
