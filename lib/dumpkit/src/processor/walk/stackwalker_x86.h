// Walks x86 stacks by Windows frame data (program strings or the standard
// frame-pointer-omission programs), call-frame rules, the EBP chain and
// stack scanning. Address arithmetic is 32-bit unless noted.
#pragma once

#include <vector>

#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "processor/walk/cfi_frame_rules.h"
#include "processor/walk/stackwalker.h"

namespace dumpkit {

class StackwalkerX86 : public Stackwalker {
public:
	StackwalkerX86(const SystemInfo *system_info,
	    const MDRawContextX86 *context, MemoryRegion *memory,
	    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer);

private:
	using CFIWalker = SimpleCFIWalker<uint32_t, MDRawContextX86>;

	StackFrame *GetContextFrame() override;
	StackFrame *GetCallerFrame(
	    const CallStack *stack, bool stack_scan_allowed) override;

	StackFrameX86 *GetCallerByWindowsFrameInfo(
	    const std::vector<StackFrame *> &frames,
	    WindowsFrameInfo *last_frame_info, bool stack_scan_allowed);
	StackFrameX86 *GetCallerByCFIFrameInfo(
	    const std::vector<StackFrame *> &frames,
	    CFIFrameInfo *cfi_frame_info);
	// The interrupted code's frame when the last frame is a Linux
	// signal restorer returned to by a handler; null otherwise.
	StackFrameX86 *GetCallerBySignalFrame(
	    const std::vector<StackFrame *> &frames);
	StackFrameX86 *GetCallerByEBPAtBase(
	    const std::vector<StackFrame *> &frames, bool stack_scan_allowed);

	static const CFIWalker::RegisterSet cfi_register_map_[];

	const MDRawContextX86 *context_;
	const CFIWalker cfi_walker_;
};

} // namespace dumpkit
