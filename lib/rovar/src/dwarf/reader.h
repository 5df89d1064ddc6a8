// The one bounded reader of the DWARF layer: a cursor over [p, end) whose
// reads fail instead of passing the end. A failed read leaves `ok` false
// and the cursor at the end, so a parser can check once after a group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct vx_reader {
	const uint8_t *p;
	const uint8_t *end;
	bool ok;

	vx_reader() : p(nullptr), end(nullptr), ok(true) {}
	vx_reader(const uint8_t *begin, const uint8_t *limit)
	    : p(begin), end(limit), ok(true)
	{}

	size_t
	left() const
	{
		return p < end ? static_cast<size_t>(end - p) : 0;
	}

	bool
	fail()
	{
		ok = false;
		p = end;
		return false;
	}

	bool
	bytes(void *out, size_t n)
	{
		if (left() < n)
			return fail();
		memcpy(out, p, n);
		p += n;
		return true;
	}
	bool
	skip(uint64_t n)
	{
		if (left() < n)
			return fail();
		p += n;
		return true;
	}
	uint8_t
	u8()
	{
		uint8_t v = 0;
		bytes(&v, 1);
		return v;
	}
	uint16_t
	u16()
	{
		uint16_t v = 0;
		bytes(&v, 2);
		return v;
	}
	uint32_t
	u32()
	{
		uint32_t v = 0;
		bytes(&v, 4);
		return v;
	}
	uint64_t
	u64()
	{
		uint64_t v = 0;
		bytes(&v, 8);
		return v;
	}
	// A value of 1, 2, 4 or 8 bytes, zero-extended.
	uint64_t
	sized(unsigned size)
	{
		switch (size) {
		case 1:
			return u8();
		case 2:
			return u16();
		case 4:
			return u32();
		case 8:
			return u64();
		}
		fail();
		return 0;
	}
	// LEB128 values stop at the end: an unterminated value keeps the bits read
	// and marks the reader failed. Bits past 64 are dropped.
	uint64_t
	uleb()
	{
		uint64_t v = 0;
		unsigned shift = 0;
		while (p < end) {
			uint8_t b = *p++;
			if (shift < 64)
				v |= uint64_t(b & 0x7f) << shift;
			shift += 7;
			if (!(b & 0x80))
				return v;
		}
		ok = false;
		return v;
	}
	int64_t
	sleb()
	{
		uint64_t v = 0;
		unsigned shift = 0;
		while (p < end) {
			uint8_t b = *p++;
			if (shift < 64)
				v |= uint64_t(b & 0x7f) << shift;
			shift += 7;
			if (!(b & 0x80)) {
				if (shift < 64 && (b & 0x40))
					v |= ~uint64_t{0} << shift;
				return static_cast<int64_t>(v);
			}
		}
		ok = false;
		return static_cast<int64_t>(v);
	}
	// A NUL-terminated string inside the window, or none (reader failed).
	const char *
	cstr(size_t *length = nullptr)
	{
		const void *nul = p < end ? memchr(p, '\0', left()) : nullptr;
		if (nul == nullptr) {
			fail();
			return nullptr;
		}
		const char *s = reinterpret_cast<const char *>(p);
		size_t n =
		    static_cast<size_t>(static_cast<const uint8_t *>(nul) - p);
		p += n + 1;
		if (length != nullptr)
			*length = n;
		return s;
	}
};
