// The byte builder of every component's tests: integers in a chosen byte
// order, LEB128 numbers, strings, padding and length fields filled in
// afterwards; Stack adds the address the bytes are found at in a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace synth {

enum Endian { kLittle, kBig };

// Bytes assembled in one byte order.
class Section {
public:
	explicit Section(Endian endian = kLittle) : endian_(endian) {}

	Endian
	endian() const
	{
		return endian_;
	}
	size_t
	size() const
	{
		return data_.size();
	}
	const std::string &
	data() const
	{
		return data_;
	}
	// The bytes written so far, as unsigned bytes.
	const uint8_t *
	udata() const
	{
		return reinterpret_cast<const uint8_t *>(data_.data());
	}
	std::vector<uint8_t>
	bytes() const
	{
		return std::vector<uint8_t>(data_.begin(), data_.end());
	}

	Section &U8(uint8_t v);
	Section &U16(uint16_t v);
	Section &U32(uint32_t v);
	Section &U64(uint64_t v);
	// The low `width` bytes of v.
	Section &Int(uint64_t v, int width);
	// An address-sized word of a 32- or 64-bit file.
	Section &Address(uint64_t v, bool bits_64);
	Section &ULEB(uint64_t v);
	Section &SLEB(int64_t v);
	// A NUL-terminated string.
	Section &Str(std::string_view s);
	// A fixed-width name field: `s` cut or padded with NULs to `width`.
	Section &Str(std::string_view s, size_t width);
	Section &Bytes(std::string_view bytes);
	Section &Bytes(const std::vector<uint8_t> &bytes);
	Section &Fill(size_t n, uint8_t byte = 0);
	Section &Align(size_t alignment, uint8_t byte = 0);
	// UTF-16 units, each in the section's byte order.
	Section &UTF16(std::u16string_view units);
	Section &Append(const Section &other);
	// Cuts or pads with zero bytes to `size` bytes.
	Section &Resize(size_t size);

	// Opens a 4-byte length field, filled in by the matching EndLength with
	// the size of what was written between them.
	Section &BeginLength();
	Section &EndLength();

	// Overwrites bytes already written.
	void PutU16(size_t offset, uint16_t v);
	void PutU32(size_t offset, uint32_t v);
	void PutU64(size_t offset, uint64_t v);
	void PutBytes(size_t offset, std::string_view bytes);

private:
	void Put(size_t offset, uint64_t v, int bytes);
	Endian endian_;
	std::string data_;
	std::vector<size_t> length_starts_;
};

// Memory at a fixed address of the crashed process.
class Stack : public Section {
public:
	Stack(Endian endian, uint64_t start) : Section(endian), start_(start) {}
	uint64_t
	start() const
	{
		return start_;
	}
	uint64_t
	here() const
	{
		return start_ + size();
	}
	// A 32- or 64-bit word in the section's byte order.
	Stack &Word(int bits, uint64_t v);

private:
	uint64_t start_;
};

} // namespace synth
