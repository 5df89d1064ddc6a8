/*
 * Turns raw bytes into DWARF integers and pointers. The cursor form of ReadFixed checks width and
 * bounds, then hands the bytes to the unchecked private form; lengths, addresses and offsets are
 * read through it. Widths and pointer bases are state on the reader: ReadInitialLength changes the
 * offset size for later reads, the address size must be set before an address can be read, and a
 * relative pointer decodes once its base is set.
 */
#include "common/dwarf/bytereader.h"

namespace dwarf2reader {

uint64_t
ByteReader::ReadFixed(const uint8_t *p, unsigned width) const
{
	uint64_t v = 0;
	// Both loops shift in the most significant byte first, so bytes 12 34 give 0x1234 in
	// big-endian order and 0x3412 in little-endian order.
	if (endian_ == ENDIANNESS_BIG) {
		for (unsigned i = 0; i < width; i++)
			v = (v << 8) | p[i];
	} else {
		for (unsigned i = width; i-- > 0;)
			v = (v << 8) | p[i];
	}
	return v;
}

bool
ByteReader::ReadFixed(
    dumpkit::ByteCursor *c, unsigned width, uint64_t *out) const
{
	const uint8_t *p;
	// A size that was not set yet is 0, so the read fails here; more than 8 bytes would not fit in
	// the result.
	if (width == 0 || width > 8 || !c->ReadSpan(width, &p))
		return false;
	*out = ReadFixed(p, width);
	return true;
}

void
ByteReader::SetAddressSize(uint8_t size)
{
	if (size != 4 && size != 8)
		throw MalformedDwarf();
	address_size_ = size;
}

void
ByteReader::SetOffsetSize(uint8_t size)
{
	if (size != 4 && size != 8)
		throw MalformedDwarf();
	offset_size_ = size;
}

bool
ByteReader::ReadInitialLength(
    dumpkit::ByteCursor *c, uint64_t *out, size_t *len)
{
	uint64_t initial;
	if (!ReadFixed(c, 4, &initial))
		return false;
	// All ones in the first four bytes announces a 64-bit length in the next eight.
	if (initial == 0xffffffff) {
		SetOffsetSize(8);
		*len = 12;
		return ReadFixed(c, 8, out);
	}
	SetOffsetSize(4);
	*len = 4;
	*out = initial;
	return true;
}

bool
ByteReader::ReadUnsignedLEB128(
    const uint8_t *p, const uint8_t *end, uint64_t *out, size_t *len)
{
	// Low groups come first: 0x80 0x01 gives 0 + (1 << 7) = 128, with len 2.
	uint64_t result = 0;
	unsigned shift = 0;
	const uint8_t *q = p;
	for (;;) {
		if (q >= end)
			return false;
		uint8_t byte = *q++;
		// Groups beyond 64 bits are dropped; every byte still counts in len.
		if (shift < 64)
			result |= uint64_t(byte & 0x7f) << shift;
		shift += 7;
		if (!(byte & 0x80))
			break;
	}
	*out = result;
	*len = q - p;
	return true;
}

bool
ByteReader::ReadSignedLEB128(
    const uint8_t *p, const uint8_t *end, int64_t *out, size_t *len)
{
	uint64_t result = 0;
	unsigned shift = 0;
	const uint8_t *q = p;
	uint8_t byte;
	do {
		if (q >= end)
			return false;
		byte = *q++;
		if (shift < 64)
			result |= uint64_t(byte & 0x7f) << shift;
		shift += 7;
	} while (byte & 0x80);
	// Bit 6 of the last byte is the sign: a lone 0x7f leaves shift at 7, and setting bits 7 and up
	// gives -1. At a shift of 64 or more there is nothing left to fill.
	if (shift < 64 && (byte & 0x40))
		result |= ~uint64_t(0) << shift;
	*out = static_cast<int64_t>(result);
	*len = q - p;
	return true;
}

bool
ByteReader::ValidEncoding(DwarfPointerEncoding encoding) const
{
	if (encoding == DW_EH_PE_omit || encoding == DW_EH_PE_aligned)
		return true;
	// The indirect bit, 0x80, is outside both masks and does not affect the result.
	if ((encoding & 0x70) > DW_EH_PE_funcrel)
		return false;
	switch (encoding & 0x0f) {
	case 0x0:
	case 0x1:
	case 0x2:
	case 0x3:
	case 0x4:
	case 0x9:
	case 0xa:
	case 0xb:
	case 0xc:
		return true;
	default:
		return false;
	}
}

bool
ByteReader::UsableEncoding(DwarfPointerEncoding encoding) const
{
	if (encoding == DW_EH_PE_omit)
		return false;
	switch (encoding & 0x70) {
	case DW_EH_PE_absptr:
		return true;
	case DW_EH_PE_pcrel:
		return have_section_base_;
	case DW_EH_PE_textrel:
		return have_text_base_;
	case DW_EH_PE_datarel:
		return have_data_base_;
	case DW_EH_PE_funcrel:
		return have_function_base_;
	// Aligned pointers end here: ValidEncoding accepts them, but they cannot be decoded.
	default:
		return false;
	}
}

bool
ByteReader::ReadEncodedPointer(
    dumpkit::ByteCursor *c, DwarfPointerEncoding encoding, uint64_t *out) const
{
	if (!ValidEncoding(encoding) || !UsableEncoding(encoding))
		return false;
	// Taken before the read moves the cursor, because a pc-relative value counts from its own
	// first byte.
	const uint8_t *at = c->data() + c->offset();
	uint64_t v = 0;
	switch (encoding & 0x0f) {
	case DW_EH_PE_absptr:
		if (!ReadAddress(c, &v))
			return false;
		break;
	case DW_EH_PE_uleb128:
		if (!c->ReadULEB128(&v))
			return false;
		break;
	case DW_EH_PE_sleb128: {
		int64_t s;
		if (!c->ReadSLEB128(&s))
			return false;
		v = static_cast<uint64_t>(s);
		break;
	}
	case DW_EH_PE_udata2:
		if (!ReadFixed(c, 2, &v))
			return false;
		break;
	case DW_EH_PE_udata4:
		if (!ReadFixed(c, 4, &v))
			return false;
		break;
	case DW_EH_PE_udata8:
	case DW_EH_PE_sdata8:
		if (!ReadFixed(c, 8, &v))
			return false;
		break;
	case DW_EH_PE_sdata2:
		if (!ReadFixed(c, 2, &v))
			return false;
		// Sign extension lets a negative distance work by wrapping: 0xfff0 becomes -16, and adding
		// it to a base of 0x1000 gives 0xff0.
		v = static_cast<uint64_t>(
		    static_cast<int64_t>(static_cast<int16_t>(v)));
		break;
	case DW_EH_PE_sdata4:
		if (!ReadFixed(c, 4, &v))
			return false;
		v = static_cast<uint64_t>(
		    static_cast<int64_t>(static_cast<int32_t>(v)));
		break;
	default:
		return false;
	}
	switch (encoding & 0x70) {
	case DW_EH_PE_pcrel:
		v += section_base_ + static_cast<uint64_t>(at - buffer_base_);
		break;
	case DW_EH_PE_textrel:
		v += text_base_;
		break;
	case DW_EH_PE_datarel:
		v += data_base_;
		break;
	case DW_EH_PE_funcrel:
		v += function_base_;
		break;
	default:
		break;
	}
	// With 4-byte addresses the sum must wrap at 32 bits, so the carry or sign bits above are cut
	// off.
	if (address_size_ == 4)
		v &= 0xffffffff;
	*out = v;
	return true;
}

} // namespace dwarf2reader
