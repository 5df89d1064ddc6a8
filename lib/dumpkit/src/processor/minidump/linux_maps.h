// The Linux maps stream (a copy of /proc/<pid>/maps) and the parser of that
// text, usable on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dumpkit/processor/minidump/minidump.h"

namespace dumpkit {

struct MappedMemoryRegion {
	enum Permission : uint8_t {
		READ = 1,
		WRITE = 2,
		EXECUTE = 4,
		PRIVATE = 8
	};
	uint64_t start = 0;
	uint64_t end = 0; // just past the mapping
	uint64_t offset = 0;
	uint8_t permissions = 0;
	uint8_t major_device = 0;
	uint8_t minor_device = 0;
	uint64_t inode = 0;
	std::string path; // may be empty, may hold blanks
	std::string line; // the whole line
};

// On true *regions_out holds exactly the parsed regions; on false it is
// untouched and no region of the input is kept.
bool ParseProcMaps(
    const std::string &input, std::vector<MappedMemoryRegion> *regions_out);

class MinidumpLinuxMaps : public MinidumpObject {
public:
	explicit MinidumpLinuxMaps(Minidump *minidump)
	    : MinidumpObject(minidump)
	{}

	uint64_t
	GetBase() const
	{
		return valid_ ? region_.start : 0;
	}
	uint64_t
	GetSize() const
	{
		return valid_ ? region_.end - region_.start : 0;
	}
	bool
	IsReadable() const
	{
		return valid_ &&
		    (region_.permissions & MappedMemoryRegion::READ);
	}
	bool
	IsWriteable() const
	{
		return valid_ &&
		    (region_.permissions & MappedMemoryRegion::WRITE);
	}
	bool
	IsExecutable() const
	{
		return valid_ &&
		    (region_.permissions & MappedMemoryRegion::EXECUTE);
	}
	bool
	IsPrivate() const
	{
		return valid_ &&
		    (region_.permissions & MappedMemoryRegion::PRIVATE);
	}
	uint64_t
	GetOffset() const
	{
		return valid_ ? region_.offset : 0;
	}
	uint8_t
	GetMajorDevice() const
	{
		return valid_ ? region_.major_device : 0;
	}
	uint8_t
	GetMinorDevice() const
	{
		return valid_ ? region_.minor_device : 0;
	}
	uint64_t
	GetInode() const
	{
		return valid_ ? region_.inode : 0;
	}
	std::string
	GetPathname() const
	{
		return valid_ ? region_.path : std::string();
	}
	const MappedMemoryRegion &
	region() const
	{
		return region_;
	}

private:
	friend class MinidumpLinuxMapsList;
	MappedMemoryRegion region_;
};

class MinidumpLinuxMapsList : public MinidumpStream {
public:
	static constexpr uint32_t kStreamType = MD_LINUX_MAPS;
	explicit MinidumpLinuxMapsList(Minidump *minidump)
	    : MinidumpStream(minidump)
	{}
	bool Read(uint32_t expected_size) override;

	unsigned int
	get_maps_count() const
	{
		return valid_ ? maps_count_ : 0;
	}
	// The first mapping in stream order with start <= address < end.
	const MinidumpLinuxMaps *GetLinuxMapsForAddress(uint64_t address) const;
	const MinidumpLinuxMaps *GetLinuxMapsAtIndex(unsigned int index) const;

private:
	std::vector<std::unique_ptr<MinidumpLinuxMaps>> maps_;
	uint32_t maps_count_ = 0;
};

} // namespace dumpkit
