// An ordered index of non-overlapping address ranges, keyed by each range's
// highest address. What happens when a new range overlaps a stored one is the
// map's merge strategy: refuse it, or shorten one of the two.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory_resource>

#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {

enum MergeRangeStrategy : uint32_t {
	// A range that overlaps a stored one is refused.
	kExclusiveRanges = 0,
	// Of two overlapping ranges the one that starts higher stays whole; the
	// other loses everything from that start upward. Equal starts: refused.
	kTruncateLower = 1,
	// Of two overlapping ranges the one that ends lower stays whole; the other
	// loses everything up to that end, its base moving up and its delta growing
	// by the amount cut. Equal ends: refused.
	kTruncateUpper = 2,
};

template <typename AddressType, typename EntryType>
class RangeMap {
public:
	RangeMap() = default;
	// Its nodes taken from memory (an arena that outlives the map).
	explicit RangeMap(std::pmr::memory_resource *memory) : map_(memory) {}

	void
	SetMergeStrategy(MergeRangeStrategy strategy)
	{
		merge_strategy_ = strategy;
	}
	MergeRangeStrategy
	GetMergeStrategy() const
	{
		return merge_strategy_;
	}

	// Stores [base, base + size - 1] with delta 0.
	bool
	StoreRange(const AddressType &base, const AddressType &size,
	    const EntryType &entry)
	{
		return StoreRangeInternal(base, 0, size, entry);
	}

	bool StoreRangeInternal(AddressType base, AddressType delta,
	    AddressType size, const EntryType &entry);

	// The range that holds address. entry is required; the others may be null.
	bool RetrieveRange(const AddressType &address, EntryType *entry,
	    AddressType *entry_base = nullptr,
	    AddressType *entry_delta = nullptr,
	    AddressType *entry_size = nullptr) const;

	// The range that holds address, else the range with the highest end below
	// it, else none.
	bool RetrieveNearestRange(const AddressType &address, EntryType *entry,
	    AddressType *entry_base = nullptr,
	    AddressType *entry_delta = nullptr,
	    AddressType *entry_size = nullptr) const;

	// The range at position index in ascending address order.
	bool RetrieveRangeAtIndex(int index, EntryType *entry,
	    AddressType *entry_base = nullptr,
	    AddressType *entry_delta = nullptr,
	    AddressType *entry_size = nullptr) const;

	int
	GetCount() const
	{
		return static_cast<int>(map_.size());
	}

	// Calls visit with every range's entry, in ascending address order.
	template <typename Visit>
	void
	ForEachEntry(Visit visit) const
	{
		for (const auto &stored : map_)
			visit(stored.second.entry);
	}

	// Removes every range; the strategy stays.
	void
	Clear()
	{
		map_.clear();
	}

private:
	struct Range {
		AddressType base;
		AddressType delta;
		EntryType entry;
	};
	using AddressToRangeMap = std::pmr::map<AddressType, Range>;
	using Iterator = typename AddressToRangeMap::const_iterator;

	static void
	Fill(Iterator it, EntryType *entry, AddressType *entry_base,
	    AddressType *entry_delta, AddressType *entry_size)
	{
		*entry = it->second.entry;
		if (entry_base)
			*entry_base = it->second.base;
		if (entry_delta)
			*entry_delta = it->second.delta;
		if (entry_size)
			*entry_size = it->first - it->second.base + 1;
	}

	// Moves a stored range to a new key (its high address changed).
	void
	Rekey(typename AddressToRangeMap::iterator it,
	    const AddressType &new_high)
	{
		Range range = it->second;
		map_.erase(it);
		map_.emplace(new_high, range);
	}

	MergeRangeStrategy merge_strategy_ = kExclusiveRanges;
	AddressToRangeMap map_;
};

template <typename AddressType, typename EntryType>
bool
RangeMap<AddressType, EntryType>::StoreRangeInternal(AddressType base,
    AddressType delta, AddressType size, const EntryType &entry)
{
	// Each turn of the loop stores, refuses, narrows the request, or removes one
	// conflict, so it ends.
	for (;;) {
		if (size == 0)
			return false;
		const AddressType high = base + size - 1;
		if (high < base) {
			BPLOG(INFO)
			    << "StoreRangeInternal failed, "
			    << HexString(uint64_t(base)) << "+"
			    << HexString(uint64_t(size)) << ", "
			    << HexString(uint64_t(high))
			    << ", delta: " << HexString(uint64_t(delta));
			return false;
		}

		auto iterator_base = map_.lower_bound(base);
		auto iterator_high = map_.lower_bound(high);

		if (iterator_base != iterator_high) {
			// A stored range ends inside the new one, below its high end.
			const AddressType other_base =
			    iterator_base->second.base;
			const AddressType other_high = iterator_base->first;
			switch (merge_strategy_) {
			case kExclusiveRanges:
				return false;
			case kTruncateLower:
				if (base < other_base) {
					size = other_base - base;
					continue;
				}
				if (base == other_base)
					return false;
				Rekey(iterator_base, base - 1);
				continue;
			case kTruncateUpper: {
				const AddressType cut = other_high + 1 - base;
				base = other_high + 1;
				delta = delta + cut;
				size = size - cut;
				continue;
			}
			}
			return false;
		}

		if (iterator_high == map_.end() ||
		    high < iterator_high->second.base) {
			map_.emplace(high, Range{base, delta, entry});
			return true;
		}

		// A stored range holds the new range's high end.
		const AddressType other_base = iterator_high->second.base;
		const AddressType other_high = iterator_high->first;
		switch (merge_strategy_) {
		case kExclusiveRanges:
			return false;
		case kTruncateLower:
			if (base < other_base) {
				size = other_base - base;
				continue;
			}
			if (base == other_base)
				return false;
			Rekey(iterator_high, base - 1);
			continue;
		case kTruncateUpper:
			if (high == other_high)
				return false;
			iterator_high->second.delta =
			    iterator_high->second.delta +
			    (high + 1 - other_base);
			iterator_high->second.base = high + 1;
			continue;
		}
		return false;
	}
}

template <typename AddressType, typename EntryType>
bool
RangeMap<AddressType, EntryType>::RetrieveRange(const AddressType &address,
    EntryType *entry, AddressType *entry_base, AddressType *entry_delta,
    AddressType *entry_size) const
{
	DUMPKIT_CHECK(entry, "RangeMap::RetrieveRange requires |entry|");
	Iterator it = map_.lower_bound(address);
	if (it == map_.end() || address < it->second.base)
		return false;
	Fill(it, entry, entry_base, entry_delta, entry_size);
	return true;
}

template <typename AddressType, typename EntryType>
bool
RangeMap<AddressType, EntryType>::RetrieveNearestRange(
    const AddressType &address, EntryType *entry, AddressType *entry_base,
    AddressType *entry_delta, AddressType *entry_size) const
{
	DUMPKIT_CHECK(entry, "RangeMap::RetrieveNearestRange requires |entry|");
	Iterator it = map_.lower_bound(address);
	if (it == map_.end() || address < it->second.base) {
		if (it == map_.begin())
			return false;
		--it;
	}
	Fill(it, entry, entry_base, entry_delta, entry_size);
	return true;
}

template <typename AddressType, typename EntryType>
bool
RangeMap<AddressType, EntryType>::RetrieveRangeAtIndex(int index,
    EntryType *entry, AddressType *entry_base, AddressType *entry_delta,
    AddressType *entry_size) const
{
	DUMPKIT_CHECK(entry, "RangeMap::RetrieveRangeAtIndex requires |entry|");
	if (index < 0 || index >= GetCount()) {
		BPLOG(ERROR)
		    << "Index out of range: " << index << "/" << GetCount();
		return false;
	}
	// Linear in the index: maps are filled once and walked rarely.
	Fill(std::next(map_.begin(), index), entry, entry_base, entry_delta,
	    entry_size);
	return true;
}

} // namespace dumpkit
