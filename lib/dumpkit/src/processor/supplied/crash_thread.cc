/*
 * Stores the frames supplied for one thread and turns them into stack frames on request, linking
 * each to the module with the same debug id.
 */
#include "dumpkit/processor/supplied/crash_thread.h"

#include "dumpkit/processor/minidump/code_modules.h"
#include "dumpkit/processor/symbols/stack_frame.h"

namespace dumpkit {

void
CrashThread::AddStackFrame(const std::string &, const std::string &debug_id,
    uint64_t address, bool faulted)
{
	if (faulted) {
		faulted_ = true;
		// Taken before the push, so it is the new frame's own index; a later faulted frame
		// replaces it.
		faulted_frame_ = static_cast<int32_t>(frames_.size());
	}
	frames_.push_back({debug_id, address});
}

// Returns a new frame that the caller must delete, or null past the last one. Its module pointer
// refers into modules, which must outlive it.
StackFrame *
CrashThread::GetStackFrame(const CodeModules *modules, uint32_t index) const
{
	if (index >= frames_.size())
		return nullptr;
	const CrashThreadFrame &supplied = frames_[index];
	auto *frame = new StackFrame();
	frame->instruction = supplied.address;
	frame->trust = StackFrame::FRAME_TRUST_PREWALKED;
	if (!supplied.debug_id.empty()) {
		// Depends only on a debug id being supplied; the frame keeps this trust even if no module
		// matches.
		frame->trust = StackFrame::FRAME_TRUST_MODWALKED;
		const unsigned int count =
		    modules ? modules->module_count() : 0;
		for (unsigned int i = 0; i < count; ++i) {
			const CodeModule *module = modules->GetModuleAtIndex(i);
			if (module &&
			    module->debug_identifier() == supplied.debug_id) {
				frame->module = module;
				break;
			}
		}
	}
	return frame;
}

} // namespace dumpkit
