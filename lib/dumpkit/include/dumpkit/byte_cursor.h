// Bounded reading of untrusted bytes: every parser in dumpkit reads outside
// input through a ByteCursor, never by casting file bytes to structures.
//
// A cursor views [data, data + size). Every read checks the remaining length
// first and fails (returns false, leaves the output untouched) instead of
// reading past the end; a failure also clears ok(), so a sequence of reads can
// be checked once at its end. Multi-byte values honour the cursor's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace dumpkit {

// Overflow-checked offset arithmetic, in one place.
inline bool
CheckedAdd(uint64_t a, uint64_t b, uint64_t *sum)
{
	return !__builtin_add_overflow(a, b, sum);
}
inline bool
CheckedMul(uint64_t a, uint64_t b, uint64_t *product)
{
	return !__builtin_mul_overflow(a, b, product);
}
// True when [offset, offset + length) lies inside [0, size).
inline bool
RangeFits(uint64_t offset, uint64_t length, uint64_t size)
{
	return offset <= size && length <= size - offset;
}

class ByteCursor {
public:
	ByteCursor() = default;
	ByteCursor(const void *data, size_t size, bool big_endian = false)
	    : data_(static_cast<const uint8_t *>(data)), size_(size),
	      big_endian_(big_endian)
	{}

	const uint8_t *
	data() const
	{
		return data_;
	}
	size_t
	size() const
	{
		return size_;
	}
	size_t
	offset() const
	{
		return offset_;
	}
	size_t
	remaining() const
	{
		return size_ - offset_;
	}
	bool
	at_end() const
	{
		return offset_ == size_;
	}
	bool
	ok() const
	{
		return ok_;
	}
	bool
	big_endian() const
	{
		return big_endian_;
	}
	void
	set_big_endian(bool big_endian)
	{
		big_endian_ = big_endian;
	}
	// A successful seek clears an earlier failure: the next read starts afresh.
	bool
	Seek(uint64_t offset)
	{
		if (offset > size_)
			return Fail();
		offset_ = static_cast<size_t>(offset);
		ok_ = true;
		return true;
	}
	bool
	Skip(uint64_t n)
	{
		if (n > remaining())
			return Fail();
		offset_ += static_cast<size_t>(n);
		return true;
	}

	// A cursor over [offset, offset + length) of this one, same byte order.
	bool
	Sub(uint64_t offset, uint64_t length, ByteCursor *out) const
	{
		if (!RangeFits(offset, length, size_))
			return false;
		*out = ByteCursor(
		    data_ + offset, static_cast<size_t>(length), big_endian_);
		return true;
	}

	template <typename T>
	bool
	Read(T *out)
	{
		static_assert(std::is_integral_v<T>, "integers only");
		if (sizeof(T) > remaining())
			return Fail();
		std::make_unsigned_t<T> v = 0;
		const uint8_t *p = data_ + offset_;
		if (big_endian_) {
			for (size_t i = 0; i < sizeof(T); i++)
				v = static_cast<decltype(v)>(
				    (uint64_t(v) << 8) | p[i]);
		} else {
			for (size_t i = sizeof(T); i-- > 0;)
				v = static_cast<decltype(v)>(
				    (uint64_t(v) << 8) | p[i]);
		}
		offset_ += sizeof(T);
		*out = static_cast<T>(v);
		return true;
	}
	bool
	ReadU8(uint8_t *v)
	{
		return Read(v);
	}
	bool
	ReadU16(uint16_t *v)
	{
		return Read(v);
	}
	bool
	ReadU32(uint32_t *v)
	{
		return Read(v);
	}
	bool
	ReadU64(uint64_t *v)
	{
		return Read(v);
	}

	bool
	ReadBytes(void *out, size_t n)
	{
		if (n > remaining())
			return Fail();
		if (n)
			memcpy(out, data_ + offset_, n);
		offset_ += n;
		return true;
	}
	// Points *out at the next n bytes (no copy) and moves past them.
	bool
	ReadSpan(size_t n, const uint8_t **out)
	{
		if (n > remaining())
			return Fail();
		*out = data_ + offset_;
		offset_ += n;
		return true;
	}
	// A NUL-terminated string that must end inside the cursor.
	bool
	ReadCString(std::string_view *out)
	{
		const void *nul = memchr(data_ + offset_, 0, remaining());
		if (!nul)
			return Fail();
		size_t len =
		    static_cast<const uint8_t *>(nul) - (data_ + offset_);
		*out = std::string_view(
		    reinterpret_cast<const char *>(data_ + offset_), len);
		offset_ += len + 1;
		return true;
	}
	bool
	ReadULEB128(uint64_t *out)
	{
		uint64_t result = 0;
		unsigned shift = 0;
		for (;;) {
			uint8_t byte;
			if (!ReadU8(&byte))
				return false;
			if (shift < 64)
				result |= uint64_t(byte & 0x7f) << shift;
			else if (byte & 0x7f)
				return Fail(); // value does not fit in 64 bits
			shift += 7;
			if (!(byte & 0x80))
				break;
		}
		*out = result;
		return true;
	}
	bool
	ReadSLEB128(int64_t *out)
	{
		uint64_t result = 0;
		unsigned shift = 0;
		uint8_t byte;
		do {
			if (!ReadU8(&byte))
				return false;
			if (shift < 64)
				result |= uint64_t(byte & 0x7f) << shift;
			shift += 7;
		} while (byte & 0x80);
		if (shift < 64 && (byte & 0x40))
			result |= ~uint64_t(0) << shift;
		*out = static_cast<int64_t>(result);
		return true;
	}

private:
	bool
	Fail()
	{
		ok_ = false;
		return false;
	}

	const uint8_t *data_ = nullptr;
	size_t size_ = 0;
	size_t offset_ = 0;
	bool big_endian_ = false;
	bool ok_ = true;
};

} // namespace dumpkit
