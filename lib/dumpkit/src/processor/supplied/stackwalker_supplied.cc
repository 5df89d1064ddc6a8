#include "processor/supplied/stackwalker_supplied.h"

#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/supplied/code_modules_path.h"
#include "dumpkit/processor/supplied/crash_thread.h"
#include "dumpkit/processor/symbols/stack_frame.h"

namespace dumpkit {

StackwalkerSupplied::StackwalkerSupplied(const CodeModules *modules,
    StackFrameSymbolizer *frame_symbolizer,
    std::unique_ptr<CrashThread> &thread,
    std::unique_ptr<CodeModulesPath> &orig_modules)
    : Stackwalker(nullptr, nullptr, modules, frame_symbolizer), thread_(thread),
      orig_modules_(orig_modules)
{}

StackFrame *
StackwalkerSupplied::GetContextFrame()
{
	idx_ = 0;
	return GetCallerFrame(nullptr, true);
}

StackFrame *
StackwalkerSupplied::GetCallerFrame(const CallStack *, bool)
{
	StackFrame *frame = thread_->GetStackFrame(modules_, idx_);
	if (!frame)
		return nullptr;
	// Logical-map addresses are shifted by twice the module's base (modulo
	// 2^64); the report producers rely on exactly this shift.
	if (frame->module && orig_modules_ && orig_modules_->IsLogicalMap())
		frame->instruction += 2 * frame->module->base_address();
	++idx_;
	return frame;
}

} // namespace dumpkit
