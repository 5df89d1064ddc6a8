// The thread list stream: every thread with its stack region and its lazily
// read CPU context.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <vector>

#include "dumpkit/processor/minidump/minidump.h"

namespace dumpkit {

class MinidumpContext;
class MinidumpMemoryRegion;

class MinidumpThread : public MinidumpObject {
public:
	explicit MinidumpThread(Minidump *minidump);
	~MinidumpThread() override;
	MinidumpThread(const MinidumpThread &) = delete;
	MinidumpThread &operator=(const MinidumpThread &) = delete;

	const MDRawThread *
	thread() const
	{
		return valid_ ? &thread_ : nullptr;
	}
	// The stack region; null when the stack descriptor was unusable.
	virtual MinidumpMemoryRegion *GetMemory();
	virtual MinidumpContext *GetContext();
	virtual bool GetThreadID(uint32_t *thread_id) const;
	virtual uint64_t GetStartOfStackMemoryRange() const;

private:
	friend class MinidumpThreadList;
	bool Read();

	// The thread, its region and its context live in the dump's arena:
	// their memory goes with it, their destructors run with the thread.
	struct Destroy {
		template <typename T>
		void
		operator()(T *object) const
		{
			std::destroy_at(object);
		}
	};

	MDRawThread thread_{};
	std::unique_ptr<MinidumpMemoryRegion, Destroy> memory_;
	std::unique_ptr<MinidumpContext, Destroy> context_;
};

class MinidumpThreadList : public MinidumpStream {
public:
	static constexpr uint32_t kStreamType = MD_THREAD_LIST_STREAM;
	explicit MinidumpThreadList(Minidump *minidump);
	~MinidumpThreadList() override;
	bool Read(uint32_t expected_size) override;

	virtual unsigned int
	thread_count() const
	{
		return valid_ ? thread_count_ : 0;
	}
	virtual MinidumpThread *GetThreadAtIndex(unsigned int index) const;
	MinidumpThread *GetThreadByID(uint32_t thread_id);

	static uint32_t
	max_threads()
	{
		return max_threads_.load(std::memory_order_relaxed);
	}
	static void
	set_max_threads(uint32_t n)
	{
		max_threads_.store(n, std::memory_order_relaxed);
	}

private:
	void Reset();

	// (identifier, position) of every thread, sorted once the list is read.
	std::pmr::vector<std::pair<uint32_t, uint32_t>> by_id_;
	// Threads are never moved once made: their regions point into them.
	std::pmr::vector<std::unique_ptr<MinidumpThread, MinidumpThread::Destroy>>
	    threads_;
	uint32_t thread_count_ = 0;

	static std::atomic<uint32_t> max_threads_;
};

} // namespace dumpkit
