// Fills a ProcessState from supplied threads: one symbolized call stack per
// thread, walked by StackwalkerSupplied over a copy of the module list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dumpkit/processor/walk/process_result.h"

namespace dumpkit {

class CodeModulesPath;
class CrashThread;
class ProcessState;
class SourceLineResolverInterface;
class StackFrameSymbolizer;
class SymbolSupplier;

class PathProcessor {
public:
	// supplier and resolver stay the caller's and must outlive the processor.
	PathProcessor(std::vector<std::string> paths, SymbolSupplier *supplier,
	    SourceLineResolverInterface *resolver);
	virtual ~PathProcessor();
	PathProcessor(const PathProcessor &) = delete;
	PathProcessor &operator=(const PathProcessor &) = delete;

	// PROCESS_OK, or PROCESS_SYMBOL_SUPPLIER_INTERRUPTED when a walk was
	// interrupted (the call stacks of earlier threads stay in the state).
	ProcessResult Process(std::unique_ptr<CodeModulesPath> &modules,
	    std::vector<std::unique_ptr<CrashThread>> &threads,
	    ProcessState *process_state);

private:
	std::unique_ptr<StackFrameSymbolizer> frame_symbolizer_;
	std::vector<std::string> paths_;
};

} // namespace dumpkit
