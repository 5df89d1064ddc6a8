/*
 * Builds a self-contained, address-searchable copy of another module list. The constructor copies
 * each module into an arena, stores it in a range map and then lists the stored entries in
 * by_sequence_; lookups by address go to the map, those by position to that list first. The map's
 * references keep the modules alive, so the raw pointers handed out must not outlive this object.
 */
#include "dumpkit/processor/minidump/basic_code_modules.h"

#include <cstdlib>
#include <memory>

#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/logging.h"
#include "processor/minidump/basic_code_module.h"

namespace dumpkit {

BasicCodeModules::BasicCodeModules() = default;
BasicCodeModules::~BasicCodeModules() = default;

BasicCodeModules::BasicCodeModules(
    const CodeModules *that, MergeRangeStrategy strategy)
    : map_(&arena_)
{
	DUMPKIT_CHECK(
	    that, "BasicCodeModules::BasicCodeModules requires |that|");
	map_.SetMergeStrategy(strategy);
	if (const CodeModule *main_module = that->GetMainModule()) {
		// Just the address is kept: GetMainModule looks it up in this object's map and so answers
		// with a copy, not the source's module.
		main_address_ = main_module->base_address();
	}
	const unsigned int count = that->module_count();
	for (unsigned int i = 0; i < count; i++) {
		const CodeModule *module = that->GetModuleAtIndex(i);
		if (!module)
			continue;
		// Object, reference count and texts all go into the arena, which has to outlive every
		// pointer to the module.
		linked_ptr<const CodeModule> copy =
		    std::allocate_shared<BasicCodeModule>(
		        std::pmr::polymorphic_allocator<BasicCodeModule>(
		            &arena_),
		        module, &arena_);
		// A refused module is left out, so module_count may be lower than the source's.
		if (!map_.StoreRange(
		        copy->base_address(), copy->size(), copy)) {
			BPLOG(ERROR) << "Module " << copy->code_file()
			             << " could not be stored";
		}
	}
	by_sequence_.reserve(map_.GetCount());
	map_.ForEachEntry([this](const linked_ptr<const CodeModule> &module) {
		by_sequence_.push_back(module.get());
	});
	// Ranges cut from below carry the amount cut as their delta.
	for (unsigned int i = 0; i < count; i++) {
		const CodeModule *module = that->GetModuleAtIndex(i);
		if (!module)
			continue;
		// Cutting from below leaves the top in place, so the last address still finds a cut range:
		// base 0x1000 and size 0x1000 give 0x1fff, which is found even if the range now starts at
		// 0x1200.
		const uint64_t last =
		    module->base_address() + module->size() - 1;
		linked_ptr<const CodeModule> stored;
		uint64_t delta = 0;
		if (map_.RetrieveRange(
		        last, &stored, nullptr, &delta, nullptr) &&
		    delta > 0) {
			BPLOG(INFO)
			    << "The range for module " << stored->code_file()
			    << " was shrunk down by " << HexString(delta)
			    << " bytes.";
			// The stored module is const and shared with the map, so the delta is set on a
			// separate copy.
			linked_ptr<CodeModule> shrunk(stored->Copy());
			shrunk->SetShrinkDownDelta(delta);
			shrunk_range_modules_.push_back(shrunk);
		}
	}
}

// Rebuilds instead of copying members, since the raw pointers in by_sequence_ would lead into the
// other object's map.
BasicCodeModules::BasicCodeModules(const BasicCodeModules &that)
    : BasicCodeModules(&that, that.map_.GetMergeStrategy())
{}

unsigned int
BasicCodeModules::module_count() const
{
	return map_.GetCount();
}

const CodeModule *
BasicCodeModules::GetModuleForAddress(uint64_t address) const
{
	linked_ptr<const CodeModule> module;
	if (!map_.RetrieveRange(address, &module)) {
		BPLOG(INFO) << "No module at " << HexString(address);
		return nullptr;
	}
	return module.get();
}

const CodeModule *
BasicCodeModules::GetMainModule() const
{
	return GetModuleForAddress(main_address_);
}

const CodeModule *
BasicCodeModules::GetModuleAtSequence(unsigned int sequence) const
{
	if (sequence < by_sequence_.size())
		return by_sequence_[sequence];
	linked_ptr<const CodeModule> module;
	// The map's index is an int; testing the bound first keeps the cast from turning negative.
	if (sequence > INT32_MAX ||
	    !map_.RetrieveRangeAtIndex(static_cast<int>(sequence), &module)) {
		BPLOG(ERROR)
		    << "RetrieveRangeAtIndex failed for sequence " << sequence;
		return nullptr;
	}
	return module.get();
}

const CodeModule *
BasicCodeModules::GetModuleAtIndex(unsigned int index) const
{
	return GetModuleAtSequence(index);
}

const CodeModules *
BasicCodeModules::Copy() const
{
	return new BasicCodeModules(this, map_.GetMergeStrategy());
}

std::vector<linked_ptr<const CodeModule>>
BasicCodeModules::GetShrunkRangeModules() const
{
	return shrunk_range_modules_;
}

} // namespace dumpkit
