// A maps text read the plain way, for comparison: split character by
// character, each line read by the C library's sscanf.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "processor/minidump/linux_maps.h"

namespace dumpkit_test {

// One line (read as C text, up to a zero byte) by sscanf; false when it
// converts fewer than the seven values or a permission letter is unknown.
inline bool
ScanfMapsLine(const std::string &line, dumpkit::MappedMemoryRegion *out)
{
	const char *text = line.c_str();
	unsigned long start = 0, end = 0, offset = 0;
	unsigned char major = 0, minor = 0;
	long inode = 0;
	char letters[5] = {};
	int consumed = -1;
	if (sscanf(text, "%lx-%lx %4c %lx %hhx:%hhx %ld %n", &start, &end,
	        letters, &offset, &major, &minor, &inode, &consumed) < 7 ||
	    consumed < 0)
		return false;
	using R = dumpkit::MappedMemoryRegion;
	uint8_t bits = 0;
	const char kSet[3] = {'r', 'w', 'x'};
	const uint8_t kBit[3] = {R::READ, R::WRITE, R::EXECUTE};
	for (int i = 0; i < 3; i++)
		if (letters[i] == kSet[i])
			bits |= kBit[i];
		else if (letters[i] != '-')
			return false;
	if (letters[3] == 'p')
		bits |= R::PRIVATE;
	else if (letters[3] != 's' && letters[3] != 'S')
		return false;
	out->start = start;
	out->end = end;
	out->offset = offset;
	out->permissions = bits;
	out->major_device = major;
	out->minor_device = minor;
	out->inode = static_cast<uint64_t>(inode);
	out->path = text + consumed;
	out->line = text;
	return true;
}

// True when the text holds a bare 0x: "0x" or "0X" with no hexadecimal
// digit after it, which sscanf reads as 0 and the parser refuses (the
// only lines the parser refuses that sscanf reads).
inline bool
HasBareHexPrefix(const std::string &text)
{
	for (size_t i = 0; i + 1 < text.size(); i++)
		if (text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
		    (i + 2 == text.size() || !isxdigit((unsigned char)text[i + 2])))
			return true;
	return false;
}

// The whole text: lines end at '\n' or '\r', empty ones skipped, the text
// must end with a line end; false when any line is refused.
inline bool
ReferenceParseMaps(
    const std::string &input, std::vector<dumpkit::MappedMemoryRegion> *out)
{
	std::vector<std::string> lines;
	std::string current;
	for (char c : input) {
		if (c == '\n' || c == '\r') {
			if (!current.empty())
				lines.push_back(current);
			current.clear();
		} else {
			current += c;
		}
	}
	if (!current.empty())
		return false;
	std::vector<dumpkit::MappedMemoryRegion> regions;
	for (const std::string &line : lines)
		if (!ScanfMapsLine(line, &regions.emplace_back()))
			return false;
	*out = std::move(regions);
	return true;
}

// The executable ranges of the regions with a size, sorted, those that
// overlap or touch merged.
inline std::vector<std::pair<uint64_t, uint64_t>>
ReferenceExecutableRanges(
    const std::vector<dumpkit::MappedMemoryRegion> &regions)
{
	std::vector<std::pair<uint64_t, uint64_t>> ranges, merged;
	for (const auto &r : regions)
		if ((r.permissions & dumpkit::MappedMemoryRegion::EXECUTE) &&
		    r.end != r.start)
			ranges.emplace_back(r.start, r.end);
	std::sort(ranges.begin(), ranges.end());
	for (const auto &r : ranges)
		if (!merged.empty() && r.first <= merged.back().second)
			merged.back().second =
			    std::max(merged.back().second, r.second);
		else
			merged.push_back(r);
	return merged;
}

inline bool
SameRegion(const dumpkit::MappedMemoryRegion &a,
    const dumpkit::MappedMemoryRegion &b)
{
	return a.start == b.start && a.end == b.end && a.offset == b.offset &&
	    a.permissions == b.permissions &&
	    a.major_device == b.major_device &&
	    a.minor_device == b.minor_device && a.inode == b.inode &&
	    a.path == b.path && a.line == b.line;
}

} // namespace dumpkit_test
