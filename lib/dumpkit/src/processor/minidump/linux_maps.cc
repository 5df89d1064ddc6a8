#include "processor/minidump/linux_maps.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {

namespace {

bool
ParseLine(const std::string &raw_line, MappedMemoryRegion *region)
{
	// The line is scanned as C text: a NUL byte ends it.
	const std::string line(raw_line.c_str());
	uint64_t start, end, offset;
	char permissions[4];
	unsigned char major, minor;
	long inode;
	int path_index = 0;
	const int converted = sscanf(line.c_str(),
	    "%" SCNx64 "-%" SCNx64 " %4c %" SCNx64 " %hhx:%hhx %ld %n", &start,
	    &end, permissions, &offset, &major, &minor, &inode, &path_index);
	if (converted < 7) {
		BPLOG(ERROR) << "sscanf failed for line: " << line;
		return false;
	}
	uint8_t bits = 0;
	if (permissions[0] == 'r')
		bits |= MappedMemoryRegion::READ;
	else if (permissions[0] != '-')
		return false;
	if (permissions[1] == 'w')
		bits |= MappedMemoryRegion::WRITE;
	else if (permissions[1] != '-')
		return false;
	if (permissions[2] == 'x')
		bits |= MappedMemoryRegion::EXECUTE;
	else if (permissions[2] != '-')
		return false;
	if (permissions[3] == 'p')
		bits |= MappedMemoryRegion::PRIVATE;
	else if (permissions[3] != 's' && permissions[3] != 'S')
		return false;

	region->start = start;
	region->end = end;
	region->offset = offset;
	region->permissions = bits;
	region->major_device = major;
	region->minor_device = minor;
	region->inode = static_cast<uint64_t>(inode);
	region->path = line.substr(static_cast<size_t>(path_index));
	region->line = line;
	return true;
}

} // namespace

bool
ParseProcMaps(
    const std::string &input, std::vector<MappedMemoryRegion> *regions_out)
{
	std::vector<std::string> lines;
	std::string current;
	for (char c : input) {
		if (c == '\n' || c == '\r') {
			if (!current.empty())
				lines.push_back(std::move(current));
			current.clear();
		} else {
			current.push_back(c);
		}
	}
	if (!current.empty()) {
		BPLOG(ERROR) << "Input doesn't end in newline";
		return false;
	}
	std::vector<MappedMemoryRegion> regions;
	regions.reserve(lines.size());
	for (const std::string &line : lines) {
		MappedMemoryRegion region;
		if (!ParseLine(line, &region))
			return false;
		regions.push_back(std::move(region));
	}
	*regions_out = std::move(regions);
	return true;
}

bool
MinidumpLinuxMapsList::Read(uint32_t expected_size)
{
	maps_.clear();
	maps_count_ = 0;
	valid_ = false;
	uint32_t length = 0;
	if (!minidump_->SeekToStreamType(MD_LINUX_MAPS, &length)) {
		BPLOG(ERROR) << "MinidumpLinuxMapsList stream type not found";
		return false;
	}
	if (expected_size != length) {
		BPLOG(ERROR)
		    << "MinidumpLinuxMapsList size mismatch: " << expected_size
		    << " != " << length;
		return false;
	}
	// The stream's size comes from the directory: allocate only what the
	// input holds.
	if (!minidump_->FitsInInput(length)) {
		BPLOG(ERROR) << "MinidumpLinuxMapsList failed to read bytes";
		return false;
	}
	std::string text(length, '\0');
	if (!minidump_->ReadBytes(text.data(), length)) {
		BPLOG(ERROR) << "MinidumpLinuxMapsList failed to read bytes";
		return false;
	}
	std::vector<MappedMemoryRegion> regions;
	if (!ParseProcMaps(text, &regions))
		return false;
	for (MappedMemoryRegion &region : regions) {
		auto maps = std::make_unique<MinidumpLinuxMaps>(minidump_);
		maps->region_ = std::move(region);
		maps->valid_ = true;
		maps_.push_back(std::move(maps));
	}
	maps_count_ = static_cast<uint32_t>(maps_.size());
	valid_ = true;
	return true;
}

const MinidumpLinuxMaps *
MinidumpLinuxMapsList::GetLinuxMapsForAddress(uint64_t address) const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpLinuxMapsList for "
		                "GetLinuxMapsForAddress";
		return nullptr;
	}
	for (const auto &maps : maps_) {
		if (maps->valid() && maps->region_.start <= address &&
		    address < maps->region_.end) {
			return maps.get();
		}
	}
	BPLOG(ERROR) << "MinidumpLinuxMapsList has no mapping at "
	             << HexString(address);
	return nullptr;
}

const MinidumpLinuxMaps *
MinidumpLinuxMapsList::GetLinuxMapsAtIndex(unsigned int index) const
{
	if (!valid_) {
		BPLOG(ERROR)
		    << "Invalid MinidumpLinuxMapsList for GetLinuxMapsAtIndex";
		return nullptr;
	}
	if (index >= maps_count_) {
		BPLOG(ERROR)
		    << "MinidumpLinuxMapsList index of out range: " << index
		    << "/" << maps_count_;
		return nullptr;
	}
	return maps_[index].get();
}

} // namespace dumpkit
