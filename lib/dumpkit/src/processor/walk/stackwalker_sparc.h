// Walks SPARC stacks along the saved frame pointers of the register windows.
#pragma once

#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "processor/walk/stackwalker.h"

namespace dumpkit {

class StackwalkerSPARC : public Stackwalker {
public:
	StackwalkerSPARC(const SystemInfo *system_info,
	    const MDRawContextSPARC *context, MemoryRegion *memory,
	    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer);

private:
	StackFrame *GetContextFrame() override;
	StackFrame *GetCallerFrame(
	    const CallStack *stack, bool stack_scan_allowed) override;

	const MDRawContextSPARC *context_;
};

} // namespace dumpkit
