// Walks 32-bit ARM stacks by call-frame rules (not for iOS dumps), the
// frame-pointer chain when the platform keeps one, and stack scanning.
#pragma once

#include <vector>

#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "processor/walk/stackwalker.h"

namespace dumpkit {

class StackwalkerARM : public Stackwalker {
public:
	// fp_register is the register chaining the frames, or -1 for none.
	StackwalkerARM(const SystemInfo *system_info,
	    const MDRawContextARM *context, int fp_register,
	    MemoryRegion *memory, const CodeModules *modules,
	    StackFrameSymbolizer *frame_symbolizer);

	void
	SetContextFrameValidity(int valid)
	{
		context_frame_validity_ = valid;
	}
	int
	fp_register() const
	{
		return fp_register_;
	}

private:
	StackFrame *GetContextFrame() override;
	StackFrame *GetCallerFrame(
	    const CallStack *stack, bool stack_scan_allowed) override;

	StackFrameARM *GetCallerByCFIFrameInfo(
	    const std::vector<StackFrame *> &frames,
	    const CFIFrameInfo *cfi_frame_info);
	// The interrupted code's frame when the last frame is a Linux
	// signal restorer returned to by a handler; null otherwise.
	StackFrameARM *GetCallerBySignalFrame(
	    const std::vector<StackFrame *> &frames);
	StackFrameARM *GetCallerByFramePointer(
	    const std::vector<StackFrame *> &frames);
	StackFrameARM *GetCallerByStackScan(
	    const std::vector<StackFrame *> &frames);

	const MDRawContextARM *context_;
	int fp_register_;
	int context_frame_validity_;
};

} // namespace dumpkit
