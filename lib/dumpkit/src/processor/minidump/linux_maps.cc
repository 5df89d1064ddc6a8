#include "processor/minidump/linux_maps.h"

#include <cctype>
#include <cstdint>
#include <string_view>

#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {

namespace {

void
SkipSpaces(std::string_view line, size_t *at)
{
	while (*at < line.size() && isspace((unsigned char)line[*at]))
		++*at;
}

// A number as the C library's scanners read one after white space: an
// optional sign, in base 16 an optional 0x, then at least one digit; a
// value too large is the largest one, and a sign makes it negative modulo
// 2^64, as strtoull does. False when no digit follows.
bool
ScanNumber(std::string_view line, size_t *at, unsigned base, uint64_t *out)
{
	SkipSpaces(line, at);
	size_t i = *at;
	bool negative = false;
	if (i < line.size() && (line[i] == '+' || line[i] == '-'))
		negative = line[i++] == '-';
	if (base == 16 && i + 2 < line.size() && line[i] == '0' &&
	    (line[i + 1] == 'x' || line[i + 1] == 'X') &&
	    isxdigit((unsigned char)line[i + 2]))
		i += 2;
	uint64_t value = 0;
	bool overflow = false;
	size_t first = i;
	for (; i < line.size(); i++) {
		unsigned char c = (unsigned char)line[i];
		unsigned digit;
		if (c >= '0' && c <= '9')
			digit = c - '0';
		else if (base == 16 && c >= 'a' && c <= 'f')
			digit = c - 'a' + 10;
		else if (base == 16 && c >= 'A' && c <= 'F')
			digit = c - 'A' + 10;
		else
			break;
		if (value > (UINT64_MAX - digit) / base)
			overflow = true;
		else
			value = value * base + digit;
	}
	if (i == first)
		return false;
	if (overflow)
		value = UINT64_MAX;
	*out = negative && !overflow ? 0 - value : value;
	*at = i;
	return true;
}

// One line of the maps text, read field by field as
// "%lx-%lx %4c %lx %hhx:%hhx %ld %n" reads it.
bool
ParseLine(std::string_view raw_line, MappedMemoryRegion *region)
{
	// The line is read as C text: a NUL byte ends it.
	const std::string_view line = raw_line.substr(0, raw_line.find('\0'));
	uint64_t start, end, offset, major, minor, inode;
	size_t at = 0;
	std::string_view permissions;
	bool read = ScanNumber(line, &at, 16, &start) && at < line.size() &&
	    line[at++] == '-' && ScanNumber(line, &at, 16, &end);
	if (read) {
		SkipSpaces(line, &at);
		read = at + 4 <= line.size();
	}
	if (read) {
		permissions = line.substr(at, 4);
		at += 4;
		read = ScanNumber(line, &at, 16, &offset) &&
		    ScanNumber(line, &at, 16, &major) && at < line.size() &&
		    line[at++] == ':' && ScanNumber(line, &at, 16, &minor) &&
		    ScanNumber(line, &at, 10, &inode);
	}
	if (!read) {
		BPLOG(ERROR) << "sscanf failed for line: " << line;
		return false;
	}
	SkipSpaces(line, &at);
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
	region->major_device = static_cast<uint8_t>(major);
	region->minor_device = static_cast<uint8_t>(minor);
	region->inode = inode;
	region->path = std::string(line.substr(at));
	region->line = std::string(line);
	return true;
}

} // namespace

bool
ParseProcMaps(
    const std::string &input, std::vector<MappedMemoryRegion> *regions_out)
{
	// Lines end at a newline or carriage return; empty ones are skipped.
	std::vector<MappedMemoryRegion> regions;
	const std::string_view text(input);
	size_t at = 0;
	while (at < text.size()) {
		size_t end = at;
		while (end < text.size() && text[end] != '\n' &&
		    text[end] != '\r')
			end++;
		if (end == text.size()) {
			BPLOG(ERROR) << "Input doesn't end in newline";
			return false;
		}
		if (end > at) {
			MappedMemoryRegion region;
			if (!ParseLine(text.substr(at, end - at), &region))
				return false;
			regions.push_back(std::move(region));
		}
		at = end + 1;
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
