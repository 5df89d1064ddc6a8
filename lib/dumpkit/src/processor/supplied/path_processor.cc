/*
 * Turns supplied threads and modules into a process state. Process() copies the modules into the
 * state, then walks each thread with a StackwalkerSupplied, which symbolizes its frames against
 * that copy.
 */
#include "dumpkit/processor/supplied/path_processor.h"

#include "dumpkit/processor/supplied/code_modules_path.h"
#include "dumpkit/processor/supplied/crash_thread.h"
#include "dumpkit/processor/walk/call_stack.h"
#include "dumpkit/processor/walk/process_state.h"
#include "processor/supplied/stackwalker_supplied.h"
#include "processor/walk/stack_frame_symbolizer.h"

namespace dumpkit {

PathProcessor::PathProcessor(std::vector<std::string> paths,
    SymbolSupplier *supplier, SourceLineResolverInterface *resolver)
    : frame_symbolizer_(new StackFrameSymbolizer(supplier, resolver)),
      paths_(std::move(paths))
{}

PathProcessor::~PathProcessor() = default;

ProcessResult
PathProcessor::Process(std::unique_ptr<CodeModulesPath> &modules,
    std::vector<std::unique_ptr<CrashThread>> &threads,
    ProcessState *process_state)
{
	// Runs before the first walk, so symbolizing starts afresh for each call.
	frame_symbolizer_->Reset();
	// The state owns the copy; every frame points into it.
	delete process_state->modules_;
	process_state->modules_ = modules->Copy();
	uint32_t t = 0;
	for (std::unique_ptr<CrashThread> &thread : threads) {
		auto stack = std::make_unique<CallStack>();
		StackwalkerSupplied walker(process_state->modules_,
		    frame_symbolizer_.get(), thread, modules);
		// An interrupted walk ends processing: this stack is freed, while threads finished earlier
		// remain in the state.
		if (!walker.Walk(stack.get(),
		        &process_state->modules_without_symbols_,
		        &process_state->modules_with_corrupt_symbols_))
			return PROCESS_SYMBOL_SUPPLIER_INTERRUPTED;
		// Read before the push below, so the size is the index this stack is about to get. If
		// several threads faulted, the last one wins.
		if (thread->faulted_)
			process_state->requesting_thread_ =
			    static_cast<int32_t>(
			        process_state->threads_.size());
		// Thread ids are positions in the supplied list, starting at 0.
		stack->set_tid(t++);
		process_state->threads_.push_back(stack.release());
	}
	return PROCESS_OK;
}

} // namespace dumpkit
