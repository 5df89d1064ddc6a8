// The result of processing one minidump: times, crash fields, the system
// description, copies of the module lists and one walked call stack per
// thread. The state owns its call stacks and module copies; the per-thread
// memory regions belong to the Minidump that was processed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/code_modules.h"
#include "dumpkit/processor/minidump/linked_ptr.h"
#include "dumpkit/processor/walk/call_stack.h"
#include "dumpkit/processor/walk/system_info.h"

namespace dumpkit {

class MemoryRegion;

enum ExploitabilityRating : int32_t {
	EXPLOITABILITY_HIGH = 0,
	EXPLOITABILITY_MEDIUM = 1,
	EXPLOITABLITY_MEDIUM = 1,
	EXPLOITABILITY_LOW = 2,
	EXPLOITABILITY_INTERESTING = 3,
	EXPLOITABILITY_NONE = 4,
	EXPLOITABILITY_NOT_ANALYZED = 5,
	EXPLOITABILITY_ERR_NOENGINE = 6,
	EXPLOITABILITY_ERR_PROCESSING = 7,
};

class ProcessState {
public:
	ProcessState() { Clear(); }
	~ProcessState() { Clear(); }
	ProcessState(const ProcessState &) = delete;
	ProcessState &operator=(const ProcessState &) = delete;

	// Empties everything but the exploitability rating.
	void Clear();

	uint32_t
	time_date_stamp() const
	{
		return time_date_stamp_;
	}
	uint32_t
	process_create_time() const
	{
		return process_create_time_;
	}
	bool
	crashed() const
	{
		return crashed_;
	}
	const std::string &
	crash_reason() const
	{
		return crash_reason_;
	}
	uint64_t
	crash_address() const
	{
		return crash_address_;
	}
	const std::string &
	assertion() const
	{
		return assertion_;
	}
	int32_t
	requesting_thread() const
	{
		return requesting_thread_;
	}
	const std::vector<CallStack *> *
	threads() const
	{
		return &threads_;
	}
	const std::vector<MemoryRegion *> *
	thread_memory_regions() const
	{
		return &thread_memory_regions_;
	}
	const SystemInfo *
	system_info() const
	{
		return &system_info_;
	}
	const CodeModules *
	modules() const
	{
		return modules_;
	}
	const CodeModules *
	unloaded_modules() const
	{
		return unloaded_modules_;
	}
	const std::vector<linked_ptr<const CodeModule>> *
	shrunk_range_modules() const
	{
		return &shrunk_range_modules_;
	}
	const std::vector<const CodeModule *> *
	modules_without_symbols() const
	{
		return &modules_without_symbols_;
	}
	const std::vector<const CodeModule *> *
	modules_with_corrupt_symbols() const
	{
		return &modules_with_corrupt_symbols_;
	}
	ExploitabilityRating
	exploitability() const
	{
		return exploitability_;
	}

	// Written directly by the minidump processor and the supplied-stack processor.
	uint32_t time_date_stamp_ = 0;
	uint32_t process_create_time_ = 0;
	bool crashed_ = false;
	std::string crash_reason_;
	uint64_t crash_address_ = 0;
	std::string assertion_;
	int32_t requesting_thread_ = -1;
	std::vector<CallStack *> threads_;
	std::vector<MemoryRegion *> thread_memory_regions_;
	SystemInfo system_info_;
	const CodeModules *modules_ = nullptr;
	const CodeModules *unloaded_modules_ = nullptr;
	std::vector<linked_ptr<const CodeModule>> shrunk_range_modules_;
	std::vector<const CodeModule *> modules_without_symbols_;
	std::vector<const CodeModule *> modules_with_corrupt_symbols_;
	ExploitabilityRating exploitability_ = EXPLOITABILITY_NOT_ANALYZED;
};

} // namespace dumpkit
