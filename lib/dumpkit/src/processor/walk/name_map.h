// A small map from names to values, its entries sorted by name in one
// vector: a frame's registers and the names a rule's evaluation works with.
// A tree took one heap block a name, and every copy of the map (one for
// each rule of a frame) as many again; here a copy into a map that held as
// many names reuses its room, so that a walk allocates a few blocks a
// frame rather than dozens. Finding, inserting and iterating behave as
// with std::map.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dumpkit {

template <typename ValueType>
class NameMap {
public:
	using value_type = std::pair<std::string, ValueType>;
	using iterator = typename std::vector<value_type>::iterator;
	using const_iterator = typename std::vector<value_type>::const_iterator;

	NameMap() = default;
	NameMap(std::initializer_list<value_type> entries)
	{
		for (const value_type &e : entries)
			(*this)[e.first] = e.second;
	}

	iterator
	begin()
	{
		return entries_.begin();
	}
	iterator
	end()
	{
		return entries_.end();
	}
	const_iterator
	begin() const
	{
		return entries_.begin();
	}
	const_iterator
	end() const
	{
		return entries_.end();
	}
	size_t
	size() const
	{
		return entries_.size();
	}
	bool
	empty() const
	{
		return entries_.empty();
	}
	void
	clear()
	{
		entries_.clear();
	}
	void
	reserve(size_t n)
	{
		entries_.reserve(n);
	}

	iterator
	find(std::string_view name)
	{
		iterator it = lower(name);
		return it != entries_.end() && it->first == name
		    ? it
		    : entries_.end();
	}
	const_iterator
	find(std::string_view name) const
	{
		return const_cast<NameMap *>(this)->find(name);
	}
	size_t
	count(std::string_view name) const
	{
		return find(name) != end() ? 1 : 0;
	}

	ValueType &
	operator[](std::string_view name)
	{
		iterator it = lower(name);
		if (it == entries_.end() || it->first != name)
			it = entries_.emplace(
			    it, std::string(name), ValueType());
		return it->second;
	}

	bool
	operator==(const NameMap &other) const
	{
		return entries_ == other.entries_;
	}
	bool
	operator!=(const NameMap &other) const
	{
		return !(*this == other);
	}

private:
	iterator
	lower(std::string_view name)
	{
		return std::lower_bound(entries_.begin(), entries_.end(), name,
		    [](const value_type &e, std::string_view n) {
			    return std::string_view(e.first) < n;
		    });
	}

	std::vector<value_type> entries_;
};

} // namespace dumpkit
