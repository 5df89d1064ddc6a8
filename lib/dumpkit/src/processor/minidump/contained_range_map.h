// A tree of nested address ranges. A range either lies inside one stored range
// (and is passed down to it), or covers whole stored ranges (and becomes their
// parent); a range that partly overlaps a stored one, or equals one, is
// refused. Lookups answer the innermost range holding an address, or the whole
// chain of ranges from the outermost to the innermost.
//
// Ranges come from symbol files anyone may upload, so nesting may be deep:
// every walk over the tree is a loop, and destruction does not recurse. A range
// that would make any range sit more than kMaxDepth levels down is refused,
// whether it would sit that deep itself or would push stored ranges down by
// wrapping them, so a file of thousands of nested records can make neither
// loading quadratic nor a lookup long.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace dumpkit {

template <typename AddressType, typename EntryType>
class ContainedRangeMap {
public:
	// The root: it holds no entry and covers every address.
	ContainedRangeMap() = default;
	~ContainedRangeMap() { Clear(); }
	ContainedRangeMap(const ContainedRangeMap &) = delete;
	ContainedRangeMap &operator=(const ContainedRangeMap &) = delete;

	// Stores [base, base + size - 1]; false when size is 0, the end wraps, the
	// range equals a stored one or partly overlaps one.
	bool StoreRange(const AddressType &base, const AddressType &size,
	    const EntryType &entry);

	// The entry of the innermost stored range that holds address.
	bool RetrieveRange(const AddressType &address, EntryType *entry) const;

	// Every stored range that holds address, outermost first; false when none.
	bool RetrieveRangeStack(
	    const AddressType &address, std::vector<EntryType> *entries) const;

	bool
	empty() const
	{
		return children_.empty();
	}

	// Real code nests inlined calls a few dozen levels at most.
	static constexpr int kMaxDepth = 256;

	// Removes every range, without recursion.
	void Clear();

private:
	using Children =
	    std::map<AddressType, std::unique_ptr<ContainedRangeMap>>;

	ContainedRangeMap(const AddressType &base, const EntryType &entry)
	    : base_(base), entry_(entry)
	{}

	// The child whose range holds address, or null.
	const ContainedRangeMap *
	ChildHolding(const AddressType &address) const
	{
		auto it = children_.lower_bound(address);
		if (it == children_.end() || address < it->second->base_)
			return nullptr;
		return it->second.get();
	}

	AddressType base_{};
	EntryType entry_{};
	// Levels of ranges below this one (0 for a range holding none).
	int levels_below_ = 0;
	// Children keyed by their highest address; they never overlap.
	Children children_;
};

template <typename AddressType, typename EntryType>
bool
ContainedRangeMap<AddressType, EntryType>::StoreRange(
    const AddressType &base, const AddressType &size, const EntryType &entry)
{
	if (size == 0)
		return false;
	const AddressType high = base + size - 1;
	if (high < base)
		return false;

	// path[d] is the range at depth d (the root at 0) the new one goes under.
	ContainedRangeMap *path[kMaxDepth];
	ContainedRangeMap *level = this;
	for (int depth = 0;; depth++) {
		if (depth >= kMaxDepth)
			return false;
		path[depth] = level;
		Children &children = level->children_;
		auto iterator_base = children.lower_bound(base);
		auto iterator_high = children.lower_bound(high);

		if (iterator_high != children.end() &&
		    iterator_high->second->base_ <= base) {
			// A child holds the whole range: equal ranges keep the first one.
			if (iterator_high->second->base_ == base &&
			    iterator_high->first == high)
				return false;
			level = iterator_high->second.get();
			continue;
		}
		// A child that starts below base and ends inside the range overlaps it.
		if (iterator_base != children.end() &&
		    iterator_base->second->base_ < base)
			return false;
		if (iterator_high != children.end() &&
		    iterator_high->second->base_ <= high) {
			// A child starting inside the range must also end with it.
			if (iterator_high->first != high)
				return false;
			++iterator_high;
		}

		// Children in [iterator_base, iterator_high) lie wholly inside the range
		// and move one level down under it.
		int levels_below = 0;
		for (auto it = iterator_base; it != iterator_high; ++it) {
			levels_below = std::max(
			    levels_below, it->second->levels_below_ + 1);
		}
		const int deepest = depth + 1 + levels_below;
		if (deepest > kMaxDepth)
			return false;
		std::unique_ptr<ContainedRangeMap> node(
		    new ContainedRangeMap(base, entry));
		node->levels_below_ = levels_below;
		for (auto it = iterator_base; it != iterator_high; ++it) {
			node->children_.emplace(
			    it->first, std::move(it->second));
		}
		children.erase(iterator_base, iterator_high);
		children.emplace(high, std::move(node));
		for (int d = 0; d <= depth; d++) {
			path[d]->levels_below_ =
			    std::max(path[d]->levels_below_, deepest - d);
		}
		return true;
	}
}

template <typename AddressType, typename EntryType>
bool
ContainedRangeMap<AddressType, EntryType>::RetrieveRange(
    const AddressType &address, EntryType *entry) const
{
	const ContainedRangeMap *found = nullptr;
	for (const ContainedRangeMap *child = ChildHolding(address); child;
	     child = child->ChildHolding(address)) {
		found = child;
	}
	if (!found)
		return false;
	*entry = found->entry_;
	return true;
}

template <typename AddressType, typename EntryType>
bool
ContainedRangeMap<AddressType, EntryType>::RetrieveRangeStack(
    const AddressType &address, std::vector<EntryType> *entries) const
{
	bool found = false;
	for (const ContainedRangeMap *child = ChildHolding(address); child;
	     child = child->ChildHolding(address)) {
		entries->push_back(child->entry_);
		found = true;
	}
	return found;
}

template <typename AddressType, typename EntryType>
void
ContainedRangeMap<AddressType, EntryType>::Clear()
{
	std::vector<std::unique_ptr<ContainedRangeMap>> pending;
	for (auto &child : children_)
		pending.push_back(std::move(child.second));
	children_.clear();
	levels_below_ = 0;
	while (!pending.empty()) {
		std::unique_ptr<ContainedRangeMap> node =
		    std::move(pending.back());
		pending.pop_back();
		for (auto &child : node->children_)
			pending.push_back(std::move(child.second));
		node->children_.clear();
	}
}

} // namespace dumpkit
