// An ordered map from addresses to entries, answering the entry stored at the
// highest address not above a given one (public symbols, for example).
#pragma once

#include <cstdint>
#include <map>

#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {

template <typename AddressType, typename EntryType>
class AddressMap {
public:
	// False, with an informational line, when address is already present.
	bool
	Store(const AddressType &address, const EntryType &entry)
	{
		if (!map_.emplace(address, entry).second) {
			BPLOG(INFO) << "Store failed, address "
			            << HexString(uint64_t(address))
			            << " is already present";
			return false;
		}
		return true;
	}

	// The entry with the greatest address <= address; entry_address optional.
	bool
	Retrieve(const AddressType &address, EntryType *entry,
	    AddressType *entry_address = nullptr) const
	{
		auto it = map_.upper_bound(address);
		if (it == map_.begin())
			return false;
		--it;
		*entry = it->second;
		if (entry_address)
			*entry_address = it->first;
		return true;
	}

	size_t
	size() const
	{
		return map_.size();
	}
	void
	Clear()
	{
		map_.clear();
	}

private:
	std::map<AddressType, EntryType> map_;
};

} // namespace dumpkit
