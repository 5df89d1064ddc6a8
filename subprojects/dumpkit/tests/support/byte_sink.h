// Builds hand-assembled test input: integers in a chosen byte order, LEB128
// numbers, strings, padding and 4-byte length fields filled in afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dumpkit_test {

class ByteSink {
public:
	explicit ByteSink(bool big_endian = false) : big_endian_(big_endian) {}
	ByteSink &
	U8(uint64_t v)
	{
		return Int(v, 1);
	}
	ByteSink &
	U16(uint64_t v)
	{
		return Int(v, 2);
	}
	ByteSink &
	U32(uint64_t v)
	{
		return Int(v, 4);
	}
	ByteSink &
	U64(uint64_t v)
	{
		return Int(v, 8);
	}
	// An address-sized word of a 32- or 64-bit file.
	ByteSink &
	Word(uint64_t v, bool bits_64)
	{
		return Int(v, bits_64 ? 8 : 4);
	}
	ByteSink &
	Int(uint64_t v, int width)
	{
		for (int i = 0; i < width; i++) {
			int shift = big_endian_ ? 8 * (width - 1 - i) : 8 * i;
			bytes_.push_back(uint8_t(v >> shift));
		}
		return *this;
	}
	ByteSink &
	ULEB(uint64_t v)
	{
		do {
			uint8_t b = v & 0x7f;
			v >>= 7;
			bytes_.push_back(b | (v ? 0x80 : 0));
		} while (v);
		return *this;
	}
	ByteSink &
	SLEB(int64_t v)
	{
		bool more = true;
		while (more) {
			uint8_t b = v & 0x7f;
			v >>= 7;
			more = !(
			    (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40)));
			bytes_.push_back(b | (more ? 0x80 : 0));
		}
		return *this;
	}
	// A NUL-terminated string.
	ByteSink &
	Str(const std::string &s)
	{
		bytes_.insert(bytes_.end(), s.begin(), s.end());
		bytes_.push_back(0);
		return *this;
	}
	// A fixed-width name field: `s` cut or padded with NULs to `width`.
	ByteSink &
	Str(const std::string &s, size_t width)
	{
		for (size_t i = 0; i < width; i++)
			bytes_.push_back(i < s.size() ? uint8_t(s[i]) : 0);
		return *this;
	}
	ByteSink &
	Raw(const std::vector<uint8_t> &b)
	{
		bytes_.insert(bytes_.end(), b.begin(), b.end());
		return *this;
	}
	ByteSink &
	Align(size_t a)
	{
		while (bytes_.size() % a)
			bytes_.push_back(0);
		return *this;
	}
	// Opens a 4-byte length field, filled in by the matching EndLength with
	// the size of what was written between them.
	ByteSink &
	BeginLength()
	{
		starts_.push_back(bytes_.size());
		return U32(0);
	}
	ByteSink &
	EndLength()
	{
		size_t at = starts_.back();
		starts_.pop_back();
		uint64_t len = bytes_.size() - at - 4;
		for (int i = 0; i < 4; i++) {
			int shift = big_endian_ ? 8 * (3 - i) : 8 * i;
			bytes_[at + i] = uint8_t(len >> shift);
		}
		return *this;
	}
	size_t
	size() const
	{
		return bytes_.size();
	}
	const uint8_t *
	data() const
	{
		return bytes_.data();
	}
	std::vector<uint8_t> &
	bytes()
	{
		return bytes_;
	}
	const std::vector<uint8_t> &
	bytes() const
	{
		return bytes_;
	}

private:
	bool big_endian_;
	std::vector<uint8_t> bytes_;
	std::vector<size_t> starts_;
};

} // namespace dumpkit_test
