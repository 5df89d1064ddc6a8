// A self-contained module list indexed by address, copied from any other
// list under a merge strategy for overlapping ranges; it remembers the
// modules whose range had to be shrunk.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <vector>

#include "dumpkit/processor/minidump/block_cache.h"
#include "dumpkit/processor/minidump/code_modules.h"
#include "dumpkit/processor/minidump/linked_ptr.h"
#include "dumpkit/processor/minidump/range_map.h"

namespace dumpkit {

class BasicCodeModules : public CodeModules {
public:
	BasicCodeModules(const CodeModules *that, MergeRangeStrategy strategy);
	// A copy of its own (its modules and their memory are never shared).
	BasicCodeModules(const BasicCodeModules &that);
	BasicCodeModules &operator=(const BasicCodeModules &) = delete;
	~BasicCodeModules() override;

	unsigned int module_count() const override;
	const CodeModule *GetModuleForAddress(uint64_t address) const override;
	const CodeModule *GetMainModule() const override;
	const CodeModule *GetModuleAtSequence(
	    unsigned int sequence) const override;
	const CodeModule *GetModuleAtIndex(unsigned int index) const override;
	const CodeModules *Copy() const override;
	std::vector<linked_ptr<const CodeModule>>
	GetShrunkRangeModules() const override;

protected:
	// For derived lists that fill map_ and main_address_ themselves.
	BasicCodeModules();

	// A copy's modules, their texts and its index live here, given back
	// at once with the list (first, so that it goes last): a copy of a
	// dump's modules costs a few blocks, not a few a module. The stored
	// modules are the list's alone; it hands out their addresses, and
	// copies of its own for the shrunk ones.
	std::pmr::monotonic_buffer_resource arena_{4096, BlockCache()};
	uint64_t main_address_ = 0;
	RangeMap<uint64_t, linked_ptr<const CodeModule>> map_;
	std::vector<linked_ptr<const CodeModule>> shrunk_range_modules_;

private:
	// A copy's stored modules in ascending address order, taken once its
	// ranges are stored: every module of a dump is looked up by position
	// in turn, and walking the ranges to each would make that quadratic.
	// Lists that fill map_ themselves leave it empty and walk.
	std::vector<const CodeModule *> by_sequence_;
};

} // namespace dumpkit
