// Walks 32- and 64-bit PowerPC stacks along the back chain the calling
// convention keeps on the stack.
#pragma once

#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "processor/walk/stackwalker.h"

namespace dumpkit {

// Reads 4-byte stack words and finds the return address 8 bytes above the caller's stack pointer.
// Memory reaching past the 32-bit address range is dropped at construction.
class StackwalkerPPC : public Stackwalker {
public:
	StackwalkerPPC(const SystemInfo *system_info,
	    const MDRawContextPPC *context, MemoryRegion *memory,
	    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer);

private:
	StackFrame *GetContextFrame() override;
	StackFrame *GetCallerFrame(
	    const CallStack *stack, bool stack_scan_allowed) override;

	const MDRawContextPPC *context_;
};

// Reads 8-byte stack words, with the return address 16 bytes above the caller's stack pointer.
class StackwalkerPPC64 : public Stackwalker {
public:
	StackwalkerPPC64(const SystemInfo *system_info,
	    const MDRawContextPPC64 *context, MemoryRegion *memory,
	    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer);

private:
	StackFrame *GetContextFrame() override;
	StackFrame *GetCallerFrame(
	    const CallStack *stack, bool stack_scan_allowed) override;

	// Only stored at construction and read by GetContextFrame, so it must still be alive then.
	const MDRawContextPPC64 *context_;
};

} // namespace dumpkit
