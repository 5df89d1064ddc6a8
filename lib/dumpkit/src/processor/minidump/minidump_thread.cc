/*
 * Reads the dump's threads with their stacks and processor contexts, and finds a thread by list
 * position or identifier. MinidumpThreadList::Read makes one MinidumpThread per record, then sorts
 * the pairs of identifier and position in by_id_, which both exposes repeated identifiers and
 * serves the binary search in GetThreadByID. A thread's context lies elsewhere in the dump and is
 * fetched only when GetContext asks for it. The objects are made in the dump's arena, and a list
 * that fails halfway is emptied again by Reset.
 */
#include "dumpkit/processor/minidump/minidump_thread.h"

#include <algorithm>
#include <cstdlib>

#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/dump_context.h"
#include "dumpkit/processor/minidump/logging.h"
#include "processor/minidump/minidump_memory.h"

namespace dumpkit {

std::atomic<uint32_t> MinidumpThreadList::max_threads_{4096};

MinidumpThread::MinidumpThread(Minidump *minidump) : MinidumpObject(minidump) {}
MinidumpThread::~MinidumpThread() = default;

bool
MinidumpThread::Read()
{
	memory_.reset();
	// A context kept from an earlier Read would otherwise be handed out by GetContext for the new
	// record.
	context_.reset();
	valid_ = false;
	uint8_t raw[kMDRawThreadSize];
	if (!minidump_->ReadBytes(raw, sizeof raw)) {
		BPLOG(ERROR) << "MinidumpThread cannot read thread";
		return false;
	}
	ByteCursor c = minidump_->Cursor(raw, sizeof raw);
	c.ReadU32(&thread_.thread_id);
	c.ReadU32(&thread_.suspend_count);
	c.ReadU32(&thread_.priority_class);
	c.ReadU32(&thread_.priority);
	c.ReadU64(&thread_.teb);
	c.ReadU64(&thread_.stack.start_of_memory_range);
	c.ReadU32(&thread_.stack.memory.data_size);
	c.ReadU32(&thread_.stack.memory.rva);
	c.ReadU32(&thread_.thread_context.data_size);
	c.ReadU32(&thread_.thread_context.rva);

	const MDMemoryDescriptor &stack = thread_.stack;
	// ~start is the number of bytes from the start to the highest address, so the last test
	// catches a stack whose end would overflow without computing that end. From 0xfffffffffffff000
	// it gives 0xfff, and a size of 0x1000 is refused. A bad stack costs only the stack: the
	// thread stays valid and GetMemory returns null.
	if (stack.memory.rva == 0 || stack.memory.data_size == 0 ||
	    stack.memory.data_size > ~stack.start_of_memory_range) {
		BPLOG(ERROR) << "MinidumpThread has a memory region problem, "
		             << HexString(stack.start_of_memory_range) << "+"
		             << HexString(stack.memory.data_size) << ", RVA "
		             << HexString(stack.memory.rva);
	} else {
		std::pmr::polymorphic_allocator<> arena(minidump_->arena());
		memory_.reset(arena.new_object<MinidumpMemoryRegion>(minidump_));
		memory_->SetDescriptor(&thread_.stack);
	}
	valid_ = true;
	return true;
}

MinidumpMemoryRegion *
MinidumpThread::GetMemory()
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpThread for GetMemory";
		return nullptr;
	}
	return memory_.get();
}

// Keeps the context after the first success; a failure is not remembered, so the next call tries
// again. The seek moves the dump's read position, so this must not be called while the list is
// still reading its records.
MinidumpContext *
MinidumpThread::GetContext()
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpThread for GetContext";
		return nullptr;
	}
	if (context_)
		return context_.get();
	if (!minidump_->SeekSet(thread_.thread_context.rva)) {
		BPLOG(ERROR) << "MinidumpThread cannot seek to context";
		return nullptr;
	}
	std::pmr::polymorphic_allocator<> arena(minidump_->arena());
	std::unique_ptr<MinidumpContext, Destroy> context(
	    arena.new_object<MinidumpContext>(minidump_));
	if (!context->Read(thread_.thread_context.data_size)) {
		BPLOG(ERROR) << "MinidumpThread cannot read context";
		return nullptr;
	}
	context_ = std::move(context);
	return context_.get();
}

// The output becomes 0 before the validity test, so a refused call does not leave an old value
// there. The pointer must not be null.
bool
MinidumpThread::GetThreadID(uint32_t *thread_id) const
{
	DUMPKIT_CHECK(
	    thread_id, "MinidumpThread::GetThreadID requires |thread_id|");
	*thread_id = 0;
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpThread for GetThreadID";
		return false;
	}
	*thread_id = thread_.thread_id;
	return true;
}

uint64_t
MinidumpThread::GetStartOfStackMemoryRange() const
{
	if (!valid_) {
		BPLOG(ERROR)
		    << "GetStartOfStackMemoryRange: Invalid MinidumpThread";
		return 0;
	}
	// Also given when Read refused the stack, so a start address does not mean that GetMemory has
	// a region.
	return thread_.stack.start_of_memory_range;
}

MinidumpThreadList::MinidumpThreadList(Minidump *minidump)
    : MinidumpStream(minidump), by_id_(minidump->arena()),
      threads_(minidump->arena())
{}
MinidumpThreadList::~MinidumpThreadList() = default;

// by_id_ holds positions in threads_, so the two are emptied together. GetThreadByID does not test
// valid_ and relies on by_id_ being empty after a failure.
void
MinidumpThreadList::Reset()
{
	by_id_.clear();
	threads_.clear();
	thread_count_ = 0;
	valid_ = false;
}

bool
MinidumpThreadList::Read(uint32_t expected_size)
{
	Reset();
	if (expected_size < 4) {
		BPLOG(ERROR) << "MinidumpThreadList count size mismatch, "
		             << expected_size << " < " << 4;
		return false;
	}
	uint8_t count_bytes[4];
	if (!minidump_->ReadBytes(count_bytes, 4)) {
		BPLOG(ERROR) << "MinidumpThreadList cannot read thread count";
		return false;
	}
	uint32_t count = 0;
	minidump_->Cursor(count_bytes, 4).ReadU32(&count);
	if (count > UINT32_MAX / kMDRawThreadSize) {
		BPLOG(ERROR) << "MinidumpThreadList thread count " << count
		             << " would cause multiplication overflow";
		return false;
	}
	const uint64_t records = uint64_t(count) * kMDRawThreadSize;
	// Four bytes of padding may follow the count: three threads of 48 bytes fit 148 or 152. They
	// are skipped so that the first record is read from its own start.
	if (expected_size != 4 + records) {
		if (expected_size == 8 + records) {
			uint8_t padding[4];
			if (!minidump_->ReadBytes(padding, 4)) {
				BPLOG(ERROR) << "MinidumpThreadList cannot "
				                "read threadlist padded bytes";
				return false;
			}
		} else {
			BPLOG(ERROR) << "MinidumpThreadList size mismatch, "
			             << expected_size << " != " << 4 + records;
			return false;
		}
	}
	if (count > max_threads()) {
		BPLOG(ERROR) << "MinidumpThreadList count " << count
		             << " exceeds maximum " << max_threads();
		return false;
	}
	if (count == 0) {
		valid_ = true;
		return true;
	}
	std::pmr::polymorphic_allocator<> arena(minidump_->arena());
	threads_.reserve(count);
	by_id_.reserve(count);
	for (uint32_t i = 0; i < count; i++) {
		threads_.emplace_back(arena.new_object<MinidumpThread>(minidump_));
		MinidumpThread *thread = threads_.back().get();
		if (!thread->Read()) {
			BPLOG(ERROR) << "MinidumpThreadList cannot read thread "
			             << i << "/" << count;
			Reset();
			return false;
		}
		uint32_t thread_id;
		if (!thread->GetThreadID(&thread_id)) {
			BPLOG(ERROR) << "MinidumpThreadList cannot get thread "
			                "ID for thread "
			             << i << "/" << count;
			Reset();
			return false;
		}
		by_id_.emplace_back(thread_id, i);
	}
	// An identifier twice refuses the list, at the first thread that
	// repeats an earlier one's: sorted by identifier, then position, the
	// second of each run of equals.
	std::sort(by_id_.begin(), by_id_.end());
	// count stands for no repeat, as positions lie below it. Identifiers 7, 5, 7, 5, 5 sort to
	// (5,1), (5,3), (5,4), (7,0), (7,2); the second pairs of the two runs have positions 3 and 2,
	// so thread 2 is reported.
	uint32_t repeat = count;
	for (size_t k = 1; k < by_id_.size(); k++)
		if (by_id_[k].first == by_id_[k - 1].first &&
		    (k < 2 || by_id_[k - 2].first != by_id_[k].first))
			repeat = std::min(repeat, by_id_[k].second);
	if (repeat < count) {
		uint32_t thread_id = 0;
		threads_[repeat]->GetThreadID(&thread_id);
		BPLOG(ERROR) << "MinidumpThreadList found multiple "
		                "threads with ID "
		             << HexString(thread_id) << " at thread " << repeat
		             << "/" << count;
		Reset();
		return false;
	}
	thread_count_ = count;
	valid_ = true;
	return true;
}

MinidumpThread *
MinidumpThreadList::GetThreadAtIndex(unsigned int index) const
{
	if (!valid_) {
		BPLOG(ERROR)
		    << "Invalid MinidumpThreadList for GetThreadAtIndex";
		return nullptr;
	}
	if (index >= thread_count_) {
		BPLOG(ERROR)
		    << "MinidumpThreadList index out of range: " << index << "/"
		    << thread_count_;
		return nullptr;
	}
	return threads_[index].get();
}

MinidumpThread *
MinidumpThreadList::GetThreadByID(uint32_t thread_id)
{
	// With position 0 the key sorts no later than the identifier's own pair, so lower_bound lands
	// on that pair if there is one. If not, it lands on the next higher identifier or the end,
	// hence both tests below.
	auto it = std::lower_bound(by_id_.begin(), by_id_.end(),
	    std::pair<uint32_t, uint32_t>(thread_id, 0));
	return it != by_id_.end() && it->first == thread_id
	    ? threads_[it->second].get()
	    : nullptr;
}

} // namespace dumpkit
