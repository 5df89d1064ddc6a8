/*
 * Empties a walked stack and a whole processing result so that both can be filled again. They own
 * what their raw pointers hold, so frames, stacks and both module lists are deleted here.
 */
#include "dumpkit/processor/walk/process_state.h"

#include "dumpkit/processor/symbols/stack_frame.h"

namespace dumpkit {

void
CallStack::Clear()
{
	for (StackFrame *frame : frames_)
		delete frame;
	frames_.clear();
	tid_ = 0;
}

void
ProcessState::Clear()
{
	time_date_stamp_ = 0;
	process_create_time_ = 0;
	crashed_ = false;
	crash_reason_.clear();
	crash_address_ = 0;
	assertion_.clear();
	requesting_thread_ = -1;
	for (CallStack *stack : threads_)
		delete stack;
	threads_.clear();
	thread_memory_regions_.clear();
	system_info_.Clear();
	modules_without_symbols_.clear();
	modules_with_corrupt_symbols_.clear();
	shrunk_range_modules_.clear();
	delete modules_;
	// Nulled at once, so a second Clear deletes nothing twice.
	modules_ = nullptr;
	delete unloaded_modules_;
	unloaded_modules_ = nullptr;
}

} // namespace dumpkit
