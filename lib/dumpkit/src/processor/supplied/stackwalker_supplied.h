// A stack walker that unwinds nothing: it hands out a supplied thread's
// frames in order, and the ordinary walk symbolizes them.
#pragma once

#include <memory>

#include "processor/walk/stackwalker.h"

namespace dumpkit {

class CodeModulesPath;
class CrashThread;

class StackwalkerSupplied : public Stackwalker {
public:
	StackwalkerSupplied(const CodeModules *modules,
	    StackFrameSymbolizer *frame_symbolizer,
	    std::unique_ptr<CrashThread> &thread,
	    std::unique_ptr<CodeModulesPath> &orig_modules);

private:
	StackFrame *GetContextFrame() override;
	StackFrame *GetCallerFrame(
	    const CallStack *stack, bool stack_scan_allowed) override;

	std::unique_ptr<CrashThread> &thread_;
	std::unique_ptr<CodeModulesPath> &orig_modules_;
	uint32_t idx_ = 0;
};

} // namespace dumpkit
