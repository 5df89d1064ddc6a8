#include "processor/minidump/linux_maps.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string_view>

#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {

namespace {

// White space as the C library's "C" locale has it (and its UTF-8 ones for
// bytes): without a call a character.
bool
IsSpace(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

void
SkipSpaces(std::string_view line, size_t *at)
{
	while (*at < line.size() && IsSpace(line[*at]))
		++*at;
}

// The value of a hexadecimal digit by character; 255 for any other.
constexpr struct HexDigitValues {
	uint8_t value[256];
	constexpr HexDigitValues() : value()
	{
		for (int c = 0; c < 256; c++)
			value[c] = 255;
		for (int c = '0'; c <= '9'; c++)
			value[c] = static_cast<uint8_t>(c - '0');
		for (int c = 'a'; c <= 'f'; c++)
			value[c] = static_cast<uint8_t>(c - 'a' + 10);
		for (int c = 'A'; c <= 'F'; c++)
			value[c] = static_cast<uint8_t>(c - 'A' + 10);
	}
	constexpr uint8_t
	operator[](unsigned char c) const
	{
		return value[c];
	}
} kHexDigit;

// A number as the C library's scanners read one after white space: an
// optional sign, in base 16 an optional 0x, then at least one digit. In
// base 16 (%lx, strtoul) a value too large is the largest one and a sign
// makes it negative modulo 2^64; in base 10 (%ld, strtol) the value is
// signed, one too large the largest or (negative) the smallest long,
// given as its bits. False when no digit follows.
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
	    ((line[i + 2] >= '0' && line[i + 2] <= '9') ||
	        ((line[i + 2] | 0x20) >= 'a' && (line[i + 2] | 0x20) <= 'f')))
		i += 2;
	uint64_t value = 0;
	bool overflow = false;
	size_t first = i;
	const size_t size = line.size();
	const char *text = line.data();
	if (base == 16) {
		// Up to 16 digits cannot overflow; past them each digit may.
		for (; i < size; i++) {
			const uint8_t digit = kHexDigit[(unsigned char)text[i]];
			if (digit > 15)
				break;
			if (value >> 60)
				overflow = true;
			else
				value = value << 4 | digit;
		}
	} else {
		for (; i < size; i++) {
			const unsigned digit = (unsigned char)text[i] - '0';
			if (digit > 9)
				break;
			uint64_t next;
			if (__builtin_mul_overflow(value, base, &next) ||
			    __builtin_add_overflow(next, digit, &next))
				overflow = true;
			else
				value = next;
		}
	}
	if (i == first)
		return false;
	if (base == 10) {
		constexpr uint64_t kLongMax = INT64_MAX;
		if (negative)
			value = overflow || value > kLongMax + 1 ? kLongMax + 1
			                                         : 0 - value;
		else if (overflow || value > kLongMax)
			value = kLongMax;
	} else if (overflow) {
		value = UINT64_MAX;
	} else if (negative) {
		value = 0 - value;
	}
	*out = value;
	*at = i;
	return true;
}

// The fields of one maps line, its path and the line as views of it.
struct Line {
	uint64_t start, end, offset, inode;
	uint8_t permissions, major, minor;
	std::string_view path, line;
};

// The four permission letters at p ("r-", "w-", "x-", "p/s/S") as bits;
// false for any other letter.
bool
PermissionBits(const char *p, uint8_t *out)
{
	uint8_t bits = 0;
	if (p[0] == 'r')
		bits |= MappedMemoryRegion::READ;
	else if (p[0] != '-')
		return false;
	if (p[1] == 'w')
		bits |= MappedMemoryRegion::WRITE;
	else if (p[1] != '-')
		return false;
	if (p[2] == 'x')
		bits |= MappedMemoryRegion::EXECUTE;
	else if (p[2] != '-')
		return false;
	if (p[3] == 'p')
		bits |= MappedMemoryRegion::PRIVATE;
	else if (p[3] != 's' && p[3] != 'S')
		return false;
	*out = bits;
	return true;
}

// Digits of base 16 (at most 16) or 10 (at most 18) from *at, none of
// them able to overflow; false when there is none or more than that.
template <unsigned kBase>
bool
PlainNumber(std::string_view line, size_t *at, uint64_t *out)
{
	constexpr size_t kMost = kBase == 16 ? 16 : 18;
	const char *text = line.data();
	const size_t size = line.size();
	size_t i = *at;
	uint64_t value = 0;
	for (; i < size; i++) {
		unsigned digit;
		if (kBase == 16) {
			digit = kHexDigit[(unsigned char)text[i]];
			if (digit > 15)
				break;
		} else {
			digit = (unsigned char)text[i] - '0';
			if (digit > 9)
				break;
		}
		value = value * kBase + digit;
	}
	if (i == *at || i - *at > kMost)
		return false;
	*out = value;
	*at = i;
	return true;
}

// The line as the kernel writes it ("start-end perm offset maj:min inode",
// one space apart, plain digits), read without the general scanner; false
// for anything else, which the general reading then takes (so a line this
// reads gives what that reading gives).
bool
KernelLine(std::string_view line, Line *out)
{
	uint64_t start, end, offset, major, minor, inode;
	size_t at = 0;
	const size_t size = line.size();
	if (!PlainNumber<16>(line, &at, &start) || at >= size ||
	    line[at++] != '-' || !PlainNumber<16>(line, &at, &end) ||
	    at + 6 > size || line[at] != ' ' || line[at + 5] != ' ')
		return false;
	uint8_t bits;
	if (!PermissionBits(line.data() + at + 1, &bits))
		return false;
	at += 6;
	if (!PlainNumber<16>(line, &at, &offset) || at >= size ||
	    line[at++] != ' ' || !PlainNumber<16>(line, &at, &major) ||
	    at >= size || line[at++] != ':' ||
	    !PlainNumber<16>(line, &at, &minor) || at >= size ||
	    line[at++] != ' ' || !PlainNumber<10>(line, &at, &inode))
		return false;
	SkipSpaces(line, &at);
	*out = Line{start, end, offset, inode, bits, static_cast<uint8_t>(major),
	    static_cast<uint8_t>(minor), line.substr(at), line};
	return true;
}

// One line of the maps text, read field by field as
// "%lx-%lx %4c %lx %hhx:%hhx %ld %n" reads it.
bool
ParseLine(std::string_view raw_line, Line *out)
{
	// The line is read as C text: a NUL byte ends it.
	const void *nul = memchr(raw_line.data(), '\0', raw_line.size());
	const std::string_view line = nul == nullptr
	    ? raw_line
	    : raw_line.substr(0, static_cast<const char *>(nul) - raw_line.data());
	if (KernelLine(line, out))
		return true;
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
	uint8_t bits;
	if (!PermissionBits(permissions.data(), &bits))
		return false;
	*out = Line{start, end, offset, inode, bits, static_cast<uint8_t>(major),
	    static_cast<uint8_t>(minor), line.substr(at), line};
	return true;
}

// Every line of the text to `each` (a Line), in one pass. Lines end at a
// newline or carriage return; empty ones are skipped; the text must end
// with a line's end. False at the first line refused.
template <typename Each>
bool
ForEachLine(std::string_view text, Each each)
{
	size_t at = 0;
	while (at < text.size()) {
		// The line's end: its newline, or a carriage return before it.
		const char *from = text.data() + at;
		const size_t left = text.size() - at;
		const void *nl = memchr(from, '\n', left);
		const size_t span = nl != nullptr
		    ? static_cast<const char *>(nl) - from
		    : left;
		const void *cr = memchr(from, '\r', span);
		size_t end = at +
		    (cr != nullptr ? static_cast<const char *>(cr) - from : span);
		if (end == text.size()) {
			BPLOG(ERROR) << "Input doesn't end in newline";
			return false;
		}
		if (end > at) {
			Line line;
			if (!ParseLine(text.substr(at, end - at), &line))
				return false;
			each(line);
		}
		at = end + 1;
	}
	return true;
}

} // namespace

bool
ParseProcMaps(
    const std::string &input, std::vector<MappedMemoryRegion> *regions_out)
{
	std::vector<MappedMemoryRegion> regions;
	if (!ForEachLine(input, [&](const Line &line) {
		    MappedMemoryRegion &region = regions.emplace_back();
		    region.start = line.start;
		    region.end = line.end;
		    region.offset = line.offset;
		    region.permissions = line.permissions;
		    region.major_device = line.major;
		    region.minor_device = line.minor;
		    region.inode = line.inode;
		    region.path = std::string(line.path);
		    region.line = std::string(line.line);
	    }))
		return false;
	*regions_out = std::move(regions);
	return true;
}

bool
ParseProcMapsViews(std::string_view text, std::vector<MinidumpLinuxMaps> *out)
{
	out->clear();
	// About one line a hundred bytes: one block for most texts.
	out->reserve(text.size() / 64 + 1);
	const bool parsed = ForEachLine(text, [&](const Line &line) {
		MinidumpLinuxMaps &m = out->emplace_back();
		m.start_ = line.start;
		m.end_ = line.end;
		m.offset_ = line.offset;
		m.inode_ = line.inode;
		m.path_ = line.path;
		m.permissions_ = line.permissions;
		m.major_device_ = line.major;
		m.minor_device_ = line.minor;
	});
	if (!parsed)
		out->clear();
	return parsed;
}

bool
MinidumpLinuxMapsList::Read(uint32_t expected_size)
{
	text_.clear();
	maps_.clear();
	by_start_.clear();
	reach_.clear();
	executable_.clear();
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
	std::string_view text;
	if (const char *bytes = minidump_->ViewBytes(length)) {
		text = std::string_view(bytes, length);
	} else {
		text_.resize(length);
		if (!minidump_->ReadBytes(text_.data(), length)) {
			BPLOG(ERROR)
			    << "MinidumpLinuxMapsList failed to read bytes";
			text_.clear();
			return false;
		}
		text = text_;
	}
	if (!ParseProcMapsViews(text, &maps_)) {
		text_.clear();
		return false;
	}
	// The executable ranges sorted, those that overlap merged (a kernel's
	// text is sorted already). The index of every mapping by start is made
	// only when an address is first looked up: a walk's scan needs only
	// these ranges.
	std::vector<std::pair<uint64_t, uint64_t>> ranges;
	for (const MinidumpLinuxMaps &m : maps_)
		if (m.IsExecutable() && m.GetSize() > 0)
			ranges.emplace_back(m.GetBase(), m.GetEnd());
	if (!std::is_sorted(ranges.begin(), ranges.end()))
		std::sort(ranges.begin(), ranges.end());
	for (const auto &r : ranges)
		if (!executable_.empty() && r.first <= executable_.back().second)
			executable_.back().second =
			    std::max(executable_.back().second, r.second);
		else
			executable_.push_back(r);
	valid_ = true;
	return true;
}

void
MinidumpLinuxMapsList::Index() const
{
	// Sorted by start once; a kernel's text already is.
	by_start_.resize(maps_.size());
	for (uint32_t i = 0; i < by_start_.size(); i++)
		by_start_[i] = i;
	auto earlier = [this](uint32_t a, uint32_t b) {
		return maps_[a].GetBase() < maps_[b].GetBase();
	};
	if (!std::is_sorted(by_start_.begin(), by_start_.end(), earlier))
		std::stable_sort(by_start_.begin(), by_start_.end(), earlier);
	reach_.resize(by_start_.size());
	uint64_t reach = 0;
	for (size_t i = 0; i < by_start_.size(); i++) {
		reach = std::max(reach, maps_[by_start_[i]].GetEnd());
		reach_[i] = reach;
	}
}

const MinidumpLinuxMaps *
MinidumpLinuxMapsList::GetLinuxMapsForAddress(uint64_t address) const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpLinuxMapsList for "
		                "GetLinuxMapsForAddress";
		return nullptr;
	}
	if (by_start_.size() != maps_.size())
		Index();
	// The mappings starting at or below the address lie before `after`;
	// going down, none before a position whose reach is at or below the
	// address can hold it. Of those that do, the first in stream order.
	size_t after = std::upper_bound(by_start_.begin(), by_start_.end(),
	                   address,
	                   [this](uint64_t a, uint32_t i) {
		                   return a < maps_[i].GetBase();
	                   }) -
	    by_start_.begin();
	const MinidumpLinuxMaps *found = nullptr;
	uint32_t found_index = 0;
	while (after > 0 && reach_[after - 1] > address) {
		const uint32_t i = by_start_[--after];
		if (address < maps_[i].GetEnd() &&
		    (found == nullptr || i < found_index)) {
			found = &maps_[i];
			found_index = i;
		}
	}
	if (found != nullptr)
		return found;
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
	if (index >= maps_.size()) {
		BPLOG(ERROR)
		    << "MinidumpLinuxMapsList index of out range: " << index
		    << "/" << maps_.size();
		return nullptr;
	}
	return &maps_[index];
}

} // namespace dumpkit
