// Decoder of DWARF and call-frame primitives in a file's byte order: fixed
// width integers, LEB128, unit lengths, addresses and offsets of the current
// unit's widths, and the pointer encodings of exception-handling frames.
//
// The pointer-taking reads perform no bounds checks: callers check first. The
// cursor-taking reads are the bounded forms every reader of outside input
// uses; they fail instead of reading past the cursor's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "common/dwarf/dwarf2enums.h"
#include "dumpkit/byte_cursor.h"

namespace dwarf2reader {

enum Endianness { ENDIANNESS_BIG = 0, ENDIANNESS_LITTLE = 1 };

// Raised when a unit header cannot be trusted, so nothing after it can be
// read; the caller that started the symbol read catches it.
class MalformedDwarf : public std::exception {
public:
	const char *
	what() const noexcept override
	{
		return "malformed DWARF";
	}
};

class ByteReader {
public:
	explicit ByteReader(Endianness endian) : endian_(endian) {}
	virtual ~ByteReader() = default;

	Endianness
	GetEndianness() const
	{
		return endian_;
	}

	uint8_t
	ReadOneByte(const uint8_t *p) const
	{
		return p[0];
	}
	uint16_t
	ReadTwoBytes(const uint8_t *p) const
	{
		return static_cast<uint16_t>(ReadFixed(p, 2));
	}
	uint64_t
	ReadFourBytes(const uint8_t *p) const
	{
		return ReadFixed(p, 4);
	}
	uint64_t
	ReadEightBytes(const uint8_t *p) const
	{
		return ReadFixed(p, 8);
	}

	// Throws MalformedDwarf for any size but 4 and 8.
	void SetAddressSize(uint8_t size);
	uint8_t
	AddressSize() const
	{
		return address_size_;
	}
	void SetOffsetSize(uint8_t size);
	uint8_t
	OffsetSize() const
	{
		return offset_size_;
	}
	uint64_t
	ReadAddress(const uint8_t *p) const
	{
		return ReadFixed(p, address_size_);
	}
	uint64_t
	ReadOffset(const uint8_t *p) const
	{
		return ReadFixed(p, offset_size_);
	}

	// Bounded reads over a cursor in this reader's byte order and widths.
	bool ReadFixed(
	    dumpkit::ByteCursor *c, unsigned width, uint64_t *out) const;
	bool
	ReadAddress(dumpkit::ByteCursor *c, uint64_t *out) const
	{
		return ReadFixed(c, address_size_, out);
	}
	bool
	ReadOffset(dumpkit::ByteCursor *c, uint64_t *out) const
	{
		return ReadFixed(c, offset_size_, out);
	}
	// A unit length with its 64-bit escape; sets the offset size to 4 or 8 and
	// *len to the bytes the length field took (4 or 12).
	bool ReadInitialLength(
	    dumpkit::ByteCursor *c, uint64_t *out, size_t *len);
	// Bounded LEB128 over [p, end); false when unterminated before end.
	static bool ReadUnsignedLEB128(
	    const uint8_t *p, const uint8_t *end, uint64_t *out, size_t *len);
	static bool ReadSignedLEB128(
	    const uint8_t *p, const uint8_t *end, int64_t *out, size_t *len);

	// Exception-frame pointer bases.
	void
	SetCFIDataBase(uint64_t section_base, const uint8_t *buffer_base)
	{
		section_base_ = section_base;
		buffer_base_ = buffer_base;
		have_section_base_ = true;
	}
	void
	SetTextBase(uint64_t base)
	{
		text_base_ = base;
		have_text_base_ = true;
	}
	void
	SetDataBase(uint64_t base)
	{
		data_base_ = base;
		have_data_base_ = true;
	}
	void
	SetFunctionBase(uint64_t base)
	{
		function_base_ = base;
		have_function_base_ = true;
	}
	void
	ClearFunctionBase()
	{
		have_function_base_ = false;
	}

	bool ValidEncoding(DwarfPointerEncoding encoding) const;
	bool UsableEncoding(DwarfPointerEncoding encoding) const;
	// Decodes a pointer in a valid and usable encoding at the cursor. The
	// indirect bit is not followed.
	bool ReadEncodedPointer(dumpkit::ByteCursor *c,
	    DwarfPointerEncoding encoding, uint64_t *out) const;

private:
	uint64_t ReadFixed(const uint8_t *p, unsigned width) const;

	Endianness endian_;
	uint8_t address_size_ = 0;
	uint8_t offset_size_ = 0;
	bool have_section_base_ = false;
	bool have_text_base_ = false;
	bool have_data_base_ = false;
	bool have_function_base_ = false;
	uint64_t section_base_ = 0;
	uint64_t text_base_ = 0;
	uint64_t data_base_ = 0;
	uint64_t function_base_ = 0;
	const uint8_t *buffer_base_ = nullptr;
};

} // namespace dwarf2reader
