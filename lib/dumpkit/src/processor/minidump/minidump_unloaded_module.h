// The unloaded module list stream: modules the process had loaded and
// unloaded again. They carry no debug information; overlaps never fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/code_modules.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/minidump/range_map.h"

namespace dumpkit {

// One unloaded module. Read() and then ReadAuxiliaryData() must both succeed before its accessors
// return data from the dump.
class MinidumpUnloadedModule : public MinidumpObject, public CodeModule {
public:
	explicit MinidumpUnloadedModule(Minidump *minidump);
	~MinidumpUnloadedModule() override;

	// One entry of expected_size bytes (at least the 24-byte record).
	bool Read(uint32_t expected_size);
	bool ReadAuxiliaryData();
	// Null until the name has been read too, even if the record itself was good.
	const MDRawUnloadedModule *
	module() const
	{
		return valid_ ? &unloaded_module_ : nullptr;
	}

	// Returns 0 for an invalid module, which is not distinguishable here from a real base of 0;
	// module() tells the two apart.
	uint64_t
	base_address() const override
	{
		return valid_ ? unloaded_module_.base_of_image : 0;
	}
	uint64_t
	size() const override
	{
		return valid_ ? unloaded_module_.size_of_image : 0;
	}
	std::string_view code_file() const override;
	std::string_view code_identifier() const override;
	// The record holds only base, size, checksum, timestamp and name offset, so the debug fields
	// and the version have no source and stay empty.
	std::string_view
	debug_file() const override
	{
		return "";
	}
	std::string_view
	debug_identifier() const override
	{
		return "";
	}
	std::string
	version() const override
	{
		return "";
	}
	CodeModule *Copy() const override;
	bool
	is_unloaded() const override
	{
		return true;
	}
	uint64_t
	shrink_down_delta() const override
	{
		return 0;
	}
	void SetShrinkDownDelta(uint64_t shrink_down_delta) override;

private:
	std::string CodeIdentifierText() const;

	// Set when the record passes its checks; valid_ additionally requires the name.
	bool module_valid_ = false;
	MDRawUnloadedModule unloaded_module_{};
	// Null until ReadAuxiliaryData() succeeds; Read() resets it.
	std::unique_ptr<std::string> name_;
	mutable std::string code_identifier_; // made on first use
	mutable bool code_identifier_made_ = false;
};

class MinidumpUnloadedModuleList : public MinidumpStream, public CodeModules {
public:
	static constexpr uint32_t kStreamType = MD_UNLOADED_MODULE_LIST_STREAM;
	explicit MinidumpUnloadedModuleList(Minidump *minidump);
	~MinidumpUnloadedModuleList() override;
	bool Read(uint32_t expected_size) override;

	// Counts all entries, including those whose range the map refused, so it is the bound for
	// GetModuleAtIndex().
	unsigned int
	module_count() const override
	{
		return valid_ ? module_count_ : 0;
	}
	const MinidumpUnloadedModule *GetModuleForAddress(
	    uint64_t address) const override;
	const MinidumpUnloadedModule *
	GetMainModule() const override
	{
		return nullptr;
	}
	const MinidumpUnloadedModule *GetModuleAtSequence(
	    unsigned int sequence) const override;
	const MinidumpUnloadedModule *GetModuleAtIndex(
	    unsigned int index) const override;
	const CodeModules *Copy() const override;
	std::vector<linked_ptr<const CodeModule>>
	GetShrunkRangeModules() const override
	{
		return {};
	}

	// One limit shared by all lists. Relaxed order suffices because the number guards no other
	// data; a change affects later reads, not lists already loaded.
	static uint32_t
	max_modules()
	{
		return max_modules_.load(std::memory_order_relaxed);
	}
	static void
	set_max_modules(uint32_t n)
	{
		max_modules_.store(n, std::memory_order_relaxed);
	}

private:
	// Maps address ranges to positions in unloaded_modules_, so both must be cleared and filled
	// together.
	RangeMap<uint64_t, unsigned int> range_map_;
	// In stream order. The list owns the modules and hands out plain pointers to them.
	std::vector<std::unique_ptr<MinidumpUnloadedModule>> unloaded_modules_;
	uint32_t module_count_ = 0;

	static std::atomic<uint32_t> max_modules_;
};

} // namespace dumpkit
