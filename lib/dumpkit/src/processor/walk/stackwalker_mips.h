// Walks 32- and 64-bit MIPS stacks by call-frame rules and a stack scan that
// checks the frame-pointer word below each candidate.
#pragma once

#include <vector>

#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "processor/walk/stackwalker.h"

namespace dumpkit {

class StackwalkerMIPS : public Stackwalker {
public:
	StackwalkerMIPS(const SystemInfo *system_info,
	    const MDRawContextMIPS *context, MemoryRegion *memory,
	    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer);

private:
	StackFrame *GetContextFrame() override;
	StackFrame *GetCallerFrame(
	    const CallStack *stack, bool stack_scan_allowed) override;

	StackFrameMIPS *GetCallerByCFIFrameInfo(
	    const std::vector<StackFrame *> &frames,
	    const CFIFrameInfo *cfi_frame_info);
	// The interrupted code's frame when the last frame is the kernel's
	// signal restorer returned to by a handler; null otherwise.
	StackFrameMIPS *GetCallerBySignalFrame(
	    const std::vector<StackFrame *> &frames);
	StackFrameMIPS *GetCallerByStackScan(
	    const std::vector<StackFrame *> &frames);
	template <typename Word>
	StackFrameMIPS *ScanWithFramePointerCheck(
	    const StackFrameMIPS &last, Word start, Word count);

	const MDRawContextMIPS *context_;
};

} // namespace dumpkit
