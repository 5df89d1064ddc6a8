/*
 * Builds byte images for tests by growing one string at its end. Fixed-width integers wider than a
 * byte pass through Put, the one place that applies the byte order. The appending calls return the
 * section, so that they chain. Length fields may nest: their start offsets wait on a stack, so
 * each EndLength needs an open BeginLength before it.
 */
#include "section.h"

#include <cstring>

namespace synth {

void
Section::Put(size_t offset, uint64_t v, int bytes)
{
	if (data_.size() < offset + bytes)
		data_.resize(offset + bytes);
	for (int i = 0; i < bytes; i++) {
		// Big-endian puts the top byte first: 0x1234 in 2 bytes shifts by 8, then 0, and gives 12
		// 34; little-endian gives 34 12.
		const int shift = endian_ == kBig ? 8 * (bytes - 1 - i) : 8 * i;
		data_[offset + i] = static_cast<char>((v >> shift) & 0xff);
	}
}

Section &
Section::U8(uint8_t v)
{
	data_.push_back(static_cast<char>(v));
	return *this;
}
Section &
Section::U16(uint16_t v)
{
	Put(data_.size(), v, 2);
	return *this;
}
Section &
Section::U32(uint32_t v)
{
	Put(data_.size(), v, 4);
	return *this;
}
Section &
Section::U64(uint64_t v)
{
	Put(data_.size(), v, 8);
	return *this;
}
Section &
Section::Bytes(std::string_view bytes)
{
	data_.append(bytes);
	return *this;
}
Section &
Section::Bytes(const std::vector<uint8_t> &bytes)
{
	data_.append(bytes.begin(), bytes.end());
	return *this;
}
Section &
Section::Fill(size_t n, uint8_t byte)
{
	data_.append(n, static_cast<char>(byte));
	return *this;
}
Section &
Section::Align(size_t alignment, uint8_t byte)
{
	// The alignment must not be 0; size 5 aligned to 4 gains 3 bytes.
	while (data_.size() % alignment)
		data_.push_back(static_cast<char>(byte));
	return *this;
}
Section &
Section::UTF16(std::u16string_view units)
{
	for (char16_t unit : units)
		U16(unit);
	return *this;
}
Section &
Section::Append(const Section &other)
{
	data_.append(other.data_);
	return *this;
}
void
Section::PutU16(size_t offset, uint16_t v)
{
	Put(offset, v, 2);
}
void
Section::PutU32(size_t offset, uint32_t v)
{
	Put(offset, v, 4);
}
void
Section::PutU64(size_t offset, uint64_t v)
{
	Put(offset, v, 8);
}
void
Section::PutBytes(size_t offset, std::string_view bytes)
{
	if (data_.size() < offset + bytes.size())
		data_.resize(offset + bytes.size());
	memcpy(&data_[offset], bytes.data(), bytes.size());
}

Stack &
Stack::Word(int bits, uint64_t v)
{
	if (bits == 32)
		U32(static_cast<uint32_t>(v));
	else
		U64(v);
	return *this;
}

Section &
Section::Int(uint64_t v, int width)
{
	Put(data_.size(), v, width);
	return *this;
}
Section &
Section::Address(uint64_t v, bool bits_64)
{
	return Int(v, bits_64 ? 8 : 4);
}
Section &
Section::ULEB(uint64_t v)
{
	do {
		uint8_t b = v & 0x7f;
		v >>= 7;
		U8(b | (v ? 0x80 : 0));
	} while (v);
	return *this;
}
Section &
Section::SLEB(int64_t v)
{
	bool more = true;
	while (more) {
		uint8_t b = v & 0x7f;
		v >>= 7;
		// Ends once the rest is pure sign and bit 6 of this group agrees with it: 64 leaves v at 0
		// but has bit 6 set, so it becomes c0 00.
		more = !((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40)));
		U8(b | (more ? 0x80 : 0));
	}
	return *this;
}
Section &
Section::Str(std::string_view s)
{
	data_.append(s);
	data_.push_back('\0');
	return *this;
}
Section &
Section::Str(std::string_view s, size_t width)
{
	for (size_t i = 0; i < width; i++)
		data_.push_back(i < s.size() ? s[i] : '\0');
	return *this;
}
Section &
Section::Resize(size_t size)
{
	data_.resize(size, '\0');
	return *this;
}
Section &
Section::BeginLength()
{
	length_starts_.push_back(data_.size());
	return U32(0);
}
Section &
Section::EndLength()
{
	size_t at = length_starts_.back();
	length_starts_.pop_back();
	// The field's own 4 bytes don't count: opened at 0 with 10 bytes after it, 14 - 0 - 4 gives
	// 10.
	Put(at, data_.size() - at - 4, 4);
	return *this;
}

} // namespace synth
