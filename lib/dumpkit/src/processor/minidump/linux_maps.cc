#include "processor/minidump/linux_maps.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// optional sign, in base 16 an optional 0x, then at least one digit. A
// bare 0x (no hexadecimal digit after it), which sscanf takes for 0, is
// read as the number 0 followed by an x, so the line is refused: no value
// the line does not hold is taken. In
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

#if defined(__SSE2__)
// 16 bytes from kFirstBytes + 16 - n keep the first n bytes of a vector;
// from kLastBytes + n, the last n.
constexpr uint8_t kFirstBytes[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t kLastBytes[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

[[gnu::always_inline]] inline __m128i
Load16(const void *p)
{
	return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

// The bytes of v from lo to hi, as 0xff.
[[gnu::always_inline]] inline __m128i
InRange(__m128i v, char lo, char hi)
{
	return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(lo - 1)),
	    _mm_cmplt_epi8(v, _mm_set1_epi8(hi + 1)));
}

// The hexadecimal digits at *at, 16 bytes of which are readable: their
// value, *at moved past them; false when there is none or more than 16.
[[gnu::always_inline]] inline bool
HexDigits(const char **at, uint64_t *value)
{
	const char *p = *at;
	const __m128i v = Load16(p);
	const __m128i letter =
	    InRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'f');
	const unsigned n = __builtin_ctz(~static_cast<unsigned>(
	    _mm_movemask_epi8(_mm_or_si128(InRange(v, '0', '9'), letter))));
	if (n == 0 || (n == 16 && kHexDigit[(unsigned char)p[16]] < 16))
		return false;
	// Each digit's value in its byte, none after the n digits; two by two
	// into bytes, the first one highest: the value of 16 digits.
	__m128i digits =
	    _mm_add_epi8(_mm_and_si128(v, _mm_set1_epi8(0x0f)),
	        _mm_and_si128(letter, _mm_set1_epi8(9)));
	digits = _mm_and_si128(digits, Load16(kFirstBytes + 16 - n));
	const __m128i pairs = _mm_and_si128(
	    _mm_or_si128(_mm_slli_epi16(digits, 4), _mm_srli_epi16(digits, 8)),
	    _mm_set1_epi16(0xff));
	const uint64_t bytes =
	    static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(pairs, pairs)));
	*value = __builtin_bswap64(bytes) >> (4 * (16 - n));
	*at = p + n;
	return true;
}

// The decimal digits at *at, 16 bytes of which are readable, as are the 15
// before it: their value, *at moved past them; false when there is none or
// 16 or more (for the plain reading).
[[gnu::always_inline]] inline bool
DecimalDigits(const char **at, uint64_t *value)
{
	const char *p = *at;
	const unsigned n = __builtin_ctz(~static_cast<unsigned>(
	    _mm_movemask_epi8(InRange(Load16(p), '0', '9'))));
	if (n == 0 || n == 16)
		return false;
	// The n digits as the last bytes of a vector, zeros before them; then
	// two, four and eight at a time.
	const __m128i digits =
	    _mm_and_si128(_mm_sub_epi8(Load16(p + n - 16), _mm_set1_epi8('0')),
	        Load16(kLastBytes + n));
	const __m128i pairs = _mm_add_epi16(
	    _mm_mullo_epi16(_mm_and_si128(digits, _mm_set1_epi16(0xff)),
	        _mm_set1_epi16(10)),
	    _mm_srli_epi16(digits, 8));
	const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
	const __m128i eights = _mm_madd_epi16(
	    _mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
	const uint64_t both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
	*value = (both & 0xffffffff) * 100000000 + (both >> 32);
	*at = p + n;
	return true;
}
#endif

// Plain digits at *at, at most kMost of them, none able to overflow; false
// when there is none or more. The byte after the digits is no digit.
template <unsigned kBase, unsigned kMost>
[[gnu::always_inline]] inline bool
PlainDigits(const char **at, uint64_t *value)
{
	const char *p = *at;
	uint64_t v = 0;
	for (;; ++p) {
		unsigned digit;
		if (kBase == 16)
			digit = kHexDigit[(unsigned char)*p];
		else
			digit = static_cast<unsigned>((unsigned char)*p - '0');
		if (digit >= kBase)
			break;
		v = v * kBase + digit;
	}
	if (p == *at || static_cast<size_t>(p - *at) > kMost)
		return false;
	*value = v;
	*at = p;
	return true;
}

// The line as the kernel writes it ("start-end perm offset maj:min inode",
// one space apart, plain digits: at most 16 hexadecimal, at most 18
// decimal ones, which cannot overflow), read in one pass without the
// general scanner; false for anything else, which the general reading then
// takes (so a line this reads gives what that reading gives). The byte at
// `end` is no character of a field (the line's end or a zero byte), so the
// fields are read without checking the line's bounds; the text's bytes end
// at `limit`, and 16 at a time are read while that many remain.
bool
KernelLine(const char *begin, const char *end, const char *limit, Line *out)
{
	const char *p = begin;
	auto hex = [&p, limit](uint64_t *value) {
#if defined(__SSE2__)
		if (limit - p > 16)
			return HexDigits(&p, value);
#endif
		return PlainDigits<16, 16>(&p, value);
	};
	uint64_t start, end_address, offset, major, minor, inode;
	uint8_t bits;
	if (!hex(&start) || *p++ != '-' || !hex(&end_address) || *p++ != ' ' ||
	    !PermissionBits(p, &bits) || p[4] != ' ')
		return false;
	p += 5;
	// The devices, mostly two digits each, without the vector.
	if (!hex(&offset) || *p++ != ' ' || !PlainDigits<16, 16>(&p, &major) ||
	    *p++ != ':' || !PlainDigits<16, 16>(&p, &minor) || *p++ != ' ')
		return false;
	// At least 15 bytes of the line lie before the inode.
#if defined(__SSE2__)
	if (limit - p < 16 || !DecimalDigits(&p, &inode))
#endif
		if (!PlainDigits<10, 18>(&p, &inode))
			return false;
	// The blanks before the path (a line's end is none of them).
#if defined(__SSE2__)
	while (limit - p >= 16) {
		const unsigned n = __builtin_ctz(~static_cast<unsigned>(
		    _mm_movemask_epi8(_mm_cmpeq_epi8(Load16(p), _mm_set1_epi8(' ')))));
		p += n;
		if (n < 16)
			break;
	}
#endif
	while (p < end && IsSpace(*p))
		++p;
	*out = Line{start, end_address, offset, inode, bits,
	    static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
	    std::string_view(p, end - p),
	    std::string_view(begin, end - begin)};
	return true;
}

// One line of the maps text up to its first zero byte, `end` (a line end
// or that zero byte follows it), read field by field as sscanf's
// "%lx-%lx %4c %lx %hhx:%hhx %ld %n" reads it where both read the line;
// the one line sscanf reads that this refuses holds a bare 0x (see
// ScanNumber): refusing is the safe side.
bool
ScanLine(const char *begin, const char *end, Line *out)
{
	const std::string_view line(begin, end - begin);
	uint64_t start, end_address, offset, major, minor, inode;
	size_t at = 0;
	std::string_view permissions;
	bool read = ScanNumber(line, &at, 16, &start) && at < line.size() &&
	    line[at++] == '-' && ScanNumber(line, &at, 16, &end_address);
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
	*out = Line{start, end_address, offset, inode, bits,
	    static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
	    line.substr(at), line};
	return true;
}

bool
ParseLine(const char *begin, const char *end, const char *limit, Line *out)
{
	return KernelLine(begin, end, limit, out) || ScanLine(begin, end, out);
}

// The bytes that stop the reading of a line: its end ('\n' or '\r') and a
// zero byte. Found 64 bytes at a time as a mask of their positions, so that
// going from one line to the next costs a few instructions.
class LineStops {
public:
	explicit LineStops(std::string_view text)
	    : text_(text.data()), size_(text.size())
	{}
	// The position of the first stop at or after `at`; the size of the
	// text when there is none.
	size_t
	Next(size_t at)
	{
		for (;;) {
			const size_t block = at & ~size_t(63);
			if (block != block_) {
				if (block >= size_)
					return size_;
				Load(block);
			}
			const uint64_t ahead = bits_ >> (at & 63);
			if (ahead != 0)
				return at + __builtin_ctzll(ahead);
			at = block + 64;
		}
	}

private:
	void
	Load(size_t block)
	{
		block_ = block;
		const char *p = text_ + block;
		uint64_t bits = 0;
		if (block + 64 <= size_) {
#if defined(__SSE2__)
			const __m128i nl = _mm_set1_epi8('\n');
			const __m128i cr = _mm_set1_epi8('\r');
			const __m128i zero = _mm_setzero_si128();
			for (int i = 0; i < 4; i++) {
				const __m128i v = _mm_loadu_si128(
				    reinterpret_cast<const __m128i *>(p + 16 * i));
				const __m128i hit = _mm_or_si128(
				    _mm_or_si128(_mm_cmpeq_epi8(v, nl),
				        _mm_cmpeq_epi8(v, cr)),
				    _mm_cmpeq_epi8(v, zero));
				bits |= uint64_t(static_cast<uint16_t>(
				            _mm_movemask_epi8(hit)))
				    << (16 * i);
			}
			bits_ = bits;
			return;
#endif
		}
		const size_t n = std::min<size_t>(64, size_ - block);
		for (size_t i = 0; i < n; i++)
			if (p[i] == '\n' || p[i] == '\r' || p[i] == '\0')
				bits |= uint64_t(1) << i;
		bits_ = bits;
	}

	const char *text_;
	size_t size_;
	size_t block_ = SIZE_MAX;
	uint64_t bits_ = 0;
};

// Every line of the text to `each` (a Line), in one pass. Lines end at a
// newline or carriage return; empty ones are skipped; a line is read up to
// its first zero byte; the text must end with a line's end. False at the
// first line refused.
template <typename Each>
bool
ForEachLine(std::string_view text, Each each)
{
	const size_t size = text.size();
	// What follows the last line end would be a line without one.
	if (size > 0 && text[size - 1] != '\n' && text[size - 1] != '\r') {
		BPLOG(ERROR) << "Input doesn't end in newline";
		return false;
	}
	const char *bytes = text.data();
	LineStops stops(text);
	size_t at = 0;
	while (at < size) {
		// Below the size: the text ends with a line end.
		const size_t stop = stops.Next(at);
		size_t end = stop;
		while (bytes[end] == '\0')
			end = stops.Next(end + 1);
		if (end > at) {
			Line line;
			if (!ParseLine(bytes + at, bytes + stop, bytes + size,
			        &line))
				return false;
			each(line);
		}
		at = end + 1;
	}
	return true;
}

void
ToRegion(const Line &line, MappedMemoryRegion *region)
{
	region->start = line.start;
	region->end = line.end;
	region->offset = line.offset;
	region->permissions = line.permissions;
	region->major_device = line.major;
	region->minor_device = line.minor;
	region->inode = line.inode;
	region->path = std::string(line.path);
	region->line = std::string(line.line);
}

} // namespace

bool
ParseProcMapsLine(std::string_view line, MapsLineReading reading,
    MappedMemoryRegion *out)
{
	// Read as C text, with a line end after it as in a maps text, and
	// digits after that (a line's reading stops at its end whatever
	// follows).
	const size_t size = std::min(line.find('\0'), line.size());
	std::string text(line.substr(0, size));
	text += '\n';
	text.append(32, '0');
	const char *begin = text.data();
	const char *limit = begin + text.size();
	Line read;
	bool parsed;
	switch (reading) {
	case MapsLineReading::kKernelForm:
		parsed = KernelLine(begin, begin + size, limit, &read);
		break;
	case MapsLineReading::kScan:
		parsed = ScanLine(begin, begin + size, &read);
		break;
	default:
		parsed = ParseLine(begin, begin + size, limit, &read);
	}
	if (parsed)
		ToRegion(read, out);
	return parsed;
}

bool
ParseProcMaps(
    const std::string &input, std::vector<MappedMemoryRegion> *regions_out)
{
	std::vector<MappedMemoryRegion> regions;
	if (!ForEachLine(input, [&](const Line &line) {
		    ToRegion(line, &regions.emplace_back());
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

namespace {

// The ranges sorted by start, then end: by their starts' bytes from the
// lowest, skipping the bytes all starts share (ranges of one process share
// most of them), then each run of equal starts by end.
void
SortRanges(std::vector<std::pair<uint64_t, uint64_t>> *ranges)
{
	if (ranges->size() < 64) {
		std::sort(ranges->begin(), ranges->end());
		return;
	}
	uint64_t any = 0, all = ~uint64_t(0);
	for (const auto &r : *ranges) {
		any |= r.first;
		all &= r.first;
	}
	const uint64_t varies = any ^ all;
	std::vector<std::pair<uint64_t, uint64_t>> other(ranges->size());
	for (unsigned shift = 0; shift < 64; shift += 8) {
		if ((varies >> shift & 0xff) == 0)
			continue;
		size_t at[256] = {};
		for (const auto &r : *ranges)
			at[r.first >> shift & 0xff]++;
		size_t sum = 0;
		for (size_t &n : at) {
			const size_t count = n;
			n = sum;
			sum += count;
		}
		for (const auto &r : *ranges)
			other[at[r.first >> shift & 0xff]++] = r;
		ranges->swap(other);
	}
	for (auto run = ranges->begin(); run != ranges->end();) {
		auto next = run + 1;
		while (next != ranges->end() && next->first == run->first)
			++next;
		if (next - run > 1)
			std::sort(run, next);
		run = next;
	}
}

} // namespace

bool
MinidumpLinuxMapsList::Read(uint32_t expected_size)
{
	text_.clear();
	text_view_ = {};
	count_ = 0;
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
	// Every line is read (one refused refuses the stream), but only the
	// executable ranges are kept: the mappings themselves are made when
	// one is first asked for, which a walk never does.
	std::vector<std::pair<uint64_t, uint64_t>> ranges;
	uint32_t count = 0;
	bool sorted = true;
	if (!ForEachLine(text, [&](const Line &line) {
		    count++;
		    if ((line.permissions & MappedMemoryRegion::EXECUTE) == 0 ||
		        line.end == line.start)
			    return;
		    if (!ranges.empty() &&
		        std::make_pair(line.start, line.end) < ranges.back())
			    sorted = false;
		    ranges.emplace_back(line.start, line.end);
	    })) {
		text_.clear();
		return false;
	}
	// Sorted (a kernel's text is), those that overlap merged.
	if (!sorted)
		SortRanges(&ranges);
	for (const auto &r : ranges)
		if (!executable_.empty() && r.first <= executable_.back().second)
			executable_.back().second =
			    std::max(executable_.back().second, r.second);
		else
			executable_.push_back(r);
	text_view_ = text;
	count_ = count;
	valid_ = true;
	return true;
}

void
MinidumpLinuxMapsList::Make() const
{
	if (maps_.size() == count_)
		return;
	// The text was read whole once: it reads the same again.
	maps_.reserve(count_);
	ParseProcMapsViews(text_view_, &maps_);
}

void
MinidumpLinuxMapsList::Index() const
{
	Make();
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
	if (by_start_.size() != count_)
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
	if (index >= count_) {
		BPLOG(ERROR)
		    << "MinidumpLinuxMapsList index of out range: " << index
		    << "/" << count_;
		return nullptr;
	}
	Make();
	return &maps_[index];
}

} // namespace dumpkit
