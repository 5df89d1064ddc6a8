// The module list stream, indexed by address. Overlapping modules are
// resolved by a strategy chosen from the dump's platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <vector>

#include "dumpkit/processor/minidump/code_modules.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/minidump/range_map.h"
#include "processor/minidump/minidump_module.h"

namespace dumpkit {

class MinidumpModuleList : public MinidumpStream, public CodeModules {
public:
	static constexpr uint32_t kStreamType = MD_MODULE_LIST_STREAM;
	explicit MinidumpModuleList(Minidump *minidump);
	~MinidumpModuleList() override;
	bool Read(uint32_t expected_size) override;

	unsigned int
	module_count() const override
	{
		return valid_ ? module_count_ : 0;
	}
	const MinidumpModule *GetModuleForAddress(
	    uint64_t address) const override;
	const MinidumpModule *GetMainModule() const override;
	const MinidumpModule *GetModuleAtSequence(
	    unsigned int sequence) const override;
	const MinidumpModule *GetModuleAtIndex(
	    unsigned int index) const override;
	const CodeModules *Copy() const override;
	std::vector<linked_ptr<const CodeModule>>
	GetShrunkRangeModules() const override
	{
		return {};
	}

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
	bool StoreRange(const MinidumpModule &module, uint64_t base,
	    uint32_t index, uint32_t count, bool is_android);

	// The modules live in the dump's arena: their memory goes with it, a
	// module's own destructor runs with the list.
	struct Destroy {
		void
		operator()(MinidumpModule *module) const
		{
			std::destroy_at(module);
		}
	};
	using Modules =
	    std::pmr::vector<std::unique_ptr<MinidumpModule, Destroy>>;

	RangeMap<uint64_t, unsigned int> range_map_;
	Modules modules_;
	uint32_t module_count_ = 0;

	static std::atomic<uint32_t> max_modules_;
};

} // namespace dumpkit
