#include "dumpkit/processor/minidump/minidump_thread.h"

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
	if (stack.memory.rva == 0 || stack.memory.data_size == 0 ||
	    stack.memory.data_size > ~stack.start_of_memory_range) {
		BPLOG(ERROR) << "MinidumpThread has a memory region problem, "
		             << HexString(stack.start_of_memory_range) << "+"
		             << HexString(stack.memory.data_size) << ", RVA "
		             << HexString(stack.memory.rva);
	} else {
		memory_ = std::make_unique<MinidumpMemoryRegion>(minidump_);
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
	auto context = std::make_unique<MinidumpContext>(minidump_);
	if (!context->Read(thread_.thread_context.data_size)) {
		BPLOG(ERROR) << "MinidumpThread cannot read context";
		return nullptr;
	}
	context_ = std::move(context);
	return context_.get();
}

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
	return thread_.stack.start_of_memory_range;
}

MinidumpThreadList::MinidumpThreadList(Minidump *minidump)
    : MinidumpStream(minidump)
{}
MinidumpThreadList::~MinidumpThreadList() = default;

void
MinidumpThreadList::Reset()
{
	id_to_thread_map_.clear();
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
	threads_.reserve(count);
	for (uint32_t i = 0; i < count; i++) {
		threads_.push_back(std::make_unique<MinidumpThread>(minidump_));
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
		if (GetThreadByID(thread_id)) {
			BPLOG(ERROR) << "MinidumpThreadList found multiple "
			                "threads with ID "
			             << HexString(thread_id) << " at thread "
			             << i << "/" << count;
			Reset();
			return false;
		}
		id_to_thread_map_[thread_id] = thread;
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
	auto it = id_to_thread_map_.find(thread_id);
	return it == id_to_thread_map_.end() ? nullptr : it->second;
}

} // namespace dumpkit
