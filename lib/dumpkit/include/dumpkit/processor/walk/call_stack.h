// One thread's walked stack: the context frame first, each caller after its
// callee. The call stack owns its frames.
#pragma once

#include <cstdint>
#include <vector>

namespace dumpkit {

class StackFrame;

class CallStack {
public:
	CallStack() = default;
	~CallStack() { Clear(); }
	CallStack(const CallStack &) = delete;
	CallStack &operator=(const CallStack &) = delete;

	// Deletes every frame (null entries are skipped) and forgets the thread id.
	void Clear();

	const std::vector<StackFrame *> *
	frames() const
	{
		return &frames_;
	}
	uint32_t
	tid() const
	{
		return tid_;
	}
	void
	set_tid(uint32_t tid)
	{
		tid_ = tid;
	}

private:
	friend class Stackwalker;
	friend class ProcessStateTestPeer;

	std::vector<StackFrame *> frames_;
	uint32_t tid_ = 0;
};

} // namespace dumpkit
