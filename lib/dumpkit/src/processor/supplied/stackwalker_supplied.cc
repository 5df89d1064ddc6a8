#include "processor/supplied/stackwalker_supplied.h"

#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/supplied/code_modules_path.h"
#include "dumpkit/processor/supplied/crash_thread.h"
#include "dumpkit/processor/symbols/stack_frame.h"

namespace dumpkit {

namespace {

// A supplied frame past the first holds its return address: the call lies
// just before it, and so do the call's function, line and inline frames
// (a call at the end of a function returns to the next one). The frame
// looks up the instruction before its return address and still shows the
// return address, as a walked caller frame does.
class SuppliedCallerFrame : public StackFrame {
public:
	uint64_t
	ReturnAddress() const override
	{
		return instruction + 1;
	}
};

} // namespace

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
	if (idx_++ > 0 && frame->instruction > 0) {
		auto *caller = new SuppliedCallerFrame();
		caller->instruction = frame->instruction - 1;
		caller->module = frame->module;
		caller->trust = frame->trust;
		delete frame;
		frame = caller;
	}
	return frame;
}

} // namespace dumpkit
