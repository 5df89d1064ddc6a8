/*
 * Decodes one line-number program from a buffer into calls on a LineInfoHandler. Start has
 * ReadHeader check the header, report directories and files, and leave the cursor on the first
 * opcode, bounded by the program's end. It then feeds opcodes one at a time to ProcessOneOpcode,
 * which changes the state machine and tells when a row is complete. Start holds each row back
 * until the next one gives its length. Malformed input makes Start return 0, but whatever the
 * handler was told before that point stands.
 */
#include "common/dwarf/line_info.h"

#include "common/dwarf/dwarf2enums.h"

namespace dwarf2reader {

using dumpkit::ByteCursor;

bool
LineInfo::ReadHeader(ByteCursor *c)
{
	size_t length_size;
	if (!reader_->ReadInitialLength(c, &header_.total_length, &length_size))
		return false;
	// The total length does not count the length field itself. A 4-byte field holding 100 makes a
	// program of 104 bytes, and those must lie within the buffer.
	if (!dumpkit::RangeFits(
	        length_size, header_.total_length, buffer_length_))
		return false;
	// Everything below is bounded by the program's own end.
	ByteCursor program(
	    buffer_, static_cast<size_t>(length_size + header_.total_length));
	program.Seek(length_size);
	uint64_t v;
	if (!reader_->ReadFixed(&program, 2, &v))
		return false;
	header_.version = static_cast<uint16_t>(v);
	// Unknown versions lay out their header differently: abandon, never misparse.
	if (header_.version < 2 || header_.version > 5)
		return false;
	uint8_t b;
	if (header_.version >= 5) {
		// Address and segment-selector sizes; the unit's address size holds.
		uint8_t address_size, selector_size;
		if (!program.ReadU8(&address_size) ||
		    !program.ReadU8(&selector_size))
			return false;
	}
	if (!reader_->ReadOffset(&program, &header_.prologue_length))
		return false;
	if (!program.ReadU8(&header_.min_insn_length))
		return false;
	if (header_.version >= 4) {
		// This byte is the maximum number of operations per instruction. Values above 1 need an
		// operation index within the instruction, which LineStateMachine does not track, so such
		// programs are refused.
		if (!program.ReadU8(&b) || b != 1)
			return false;
	}
	if (!program.ReadU8(&b))
		return false;
	header_.default_is_stmt = b != 0;
	if (!program.ReadU8(&b))
		return false;
	header_.line_base = static_cast<int8_t>(b);
	// line_range divides in the special opcodes and in DW_LNS_const_add_pc, so zero must stop
	// here.
	if (!program.ReadU8(&header_.line_range) || header_.line_range == 0)
		return false;
	if (!program.ReadU8(&header_.opcode_base) || header_.opcode_base == 0)
		return false;
	// Indexed directly by opcode, with entry 0 unused. An opcode_base of 13 reads lengths for
	// opcodes 1 to 12.
	header_.std_opcode_lengths.assign(header_.opcode_base + 1, 0);
	for (unsigned i = 1; i < header_.opcode_base; i++)
		if (!program.ReadU8(&header_.std_opcode_lengths[i]))
			return false;

	if (header_.version >= 5) {
		if (!ReadEntryTable(&program, false) ||
		    !ReadEntryTable(&program, true))
			return false;
		after_header_ = program.offset();
		*c = program;
		return true;
	}

	// Before version 5 both tables are lists ended by an empty name and numbered from 1. An empty
	// table is thus a single zero byte.
	std::string_view name;
	for (uint32_t dir = 1;; dir++) {
		if (!program.ReadCString(&name))
			return false;
		if (name.empty())
			break;
		handler_->DefineDir(std::string(name), dir);
	}
	for (int32_t file = 1;; file++) {
		if (!program.ReadCString(&name))
			return false;
		if (name.empty())
			break;
		uint64_t dir, mod_time, length;
		if (!program.ReadULEB128(&dir) ||
		    !program.ReadULEB128(&mod_time) ||
		    !program.ReadULEB128(&length))
			return false;
		handler_->DefineFile(std::string(name), file,
		    static_cast<uint32_t>(dir), mod_time, length);
	}
	// The cursor handed back keeps the program's bound, so the opcode loop in Start ends at this
	// program even if the buffer holds more.
	after_header_ = program.offset();
	*c = program;
	return true;
}

// Entry tables hold at most this many formats; real ones use three or four.
static constexpr uint8_t kMaxEntryFormats = 32;

// Takes the string inline or through an offset into one of the sections given to
// SetStringSections. The view points into those bytes without copying. A section that was not
// supplied fails the read, and with it the whole header.
bool
LineInfo::ReadEntryString(ByteCursor *c, uint64_t form, std::string_view *out)
{
	uint64_t offset;
	const uint8_t *section;
	uint64_t length;
	switch (form) {
	case DW_FORM_string:
		return c->ReadCString(out);
	case DW_FORM_line_strp:
		section = line_str_, length = line_str_length_;
		break;
	case DW_FORM_strp:
		section = str_, length = str_length_;
		break;
	default:
		return false;
	}
	if (!reader_->ReadOffset(c, &offset) || !section)
		return false;
	ByteCursor strings(section, static_cast<size_t>(length));
	return strings.Seek(offset) && strings.ReadCString(out);
}

// Moves past a value without interpreting it. A form not listed has an unknown size, so nothing
// after it could be located and the header is abandoned.
bool
LineInfo::SkipEntryForm(ByteCursor *c, uint64_t form)
{
	uint64_t u;
	const uint8_t *p;
	switch (form) {
	case DW_FORM_data1:
	case DW_FORM_flag:
		return c->Skip(1);
	case DW_FORM_data2:
		return c->Skip(2);
	case DW_FORM_data4:
		return c->Skip(4);
	case DW_FORM_data8:
		return c->Skip(8);
	case DW_FORM_data16:
		return c->Skip(16);
	case DW_FORM_udata:
		return c->ReadULEB128(&u);
	case DW_FORM_sdata: {
		int64_t s;
		return c->ReadSLEB128(&s);
	}
	case DW_FORM_block:
		return c->ReadULEB128(&u) && u <= c->remaining() &&
		    c->ReadSpan(size_t(u), &p);
	case DW_FORM_string:
	case DW_FORM_line_strp:
	case DW_FORM_strp: {
		std::string_view ignored;
		if (form == DW_FORM_string)
			return c->ReadCString(&ignored);
		// Only the offset is stepped over, so skipping works even when the string section is
		// absent.
		return reader_->ReadOffset(c, &u);
	}
	default:
		return false;
	}
}

bool
LineInfo::ReadEntryTable(ByteCursor *c, bool files)
{
	uint8_t format_count;
	if (!c->ReadU8(&format_count) || format_count > kMaxEntryFormats)
		return false;
	std::pair<uint64_t, uint64_t> formats[kMaxEntryFormats];
	for (unsigned i = 0; i < format_count; i++)
		if (!c->ReadULEB128(&formats[i].first) ||
		    !c->ReadULEB128(&formats[i].second))
			return false;
	uint64_t count;
	if (!c->ReadULEB128(&count))
		return false;
	// Every entry takes at least a byte unless it has no formats at all.
	if (format_count == 0 ? count != 0 : count > c->remaining())
		return false;
	for (uint64_t index = 0; index < count; index++) {
		// Reset for each entry, so a field that the formats don't mention is reported as empty or
		// zero.
		std::string_view name;
		uint64_t dir = 0, mod_time = 0, length = 0;
		for (unsigned i = 0; i < format_count; i++) {
			const auto [type, form] = formats[i];
			bool ok;
			if (type == DW_LNCT_path) {
				ok = ReadEntryString(c, form, &name);
			} else if (type == DW_LNCT_directory_index ||
			    type == DW_LNCT_timestamp || type == DW_LNCT_size) {
				uint64_t *slot = type == DW_LNCT_directory_index
				    ? &dir
				    : type == DW_LNCT_timestamp ? &mod_time
				                                : &length;
				// A numeric field in some other form, such as a timestamp stored as a block, is
				// skipped and its value stays 0.
				ok = form == DW_FORM_udata
				    ? c->ReadULEB128(slot)
				    : form == DW_FORM_data1
				    ? reader_->ReadFixed(c, 1, slot)
				    : form == DW_FORM_data2
				    ? reader_->ReadFixed(c, 2, slot)
				    : form == DW_FORM_data4
				    ? reader_->ReadFixed(c, 4, slot)
				    : form == DW_FORM_data8
				    ? reader_->ReadFixed(c, 8, slot)
				    : SkipEntryForm(c, form);
			} else {
				// Content types not used here, such as an MD5 checksum in DW_FORM_data16, are
				// stepped over by their form alone.
				ok = SkipEntryForm(c, form);
			}
			if (!ok)
				return false;
		}
		// Version 5 numbers both tables from 0; entry 0 is the unit's own
		// directory and primary file.
		if (files)
			handler_->DefineFile(std::string(name),
			    static_cast<int32_t>(index),
			    static_cast<uint32_t>(dir), mod_time, length);
		else
			handler_->DefineDir(
			    std::string(name), static_cast<uint32_t>(index));
	}
	return true;
}

bool
LineInfo::ProcessOneOpcode(ByteReader *reader, LineInfoHandler *handler,
    const LineInfoHeader &header, ByteCursor *c, LineStateMachine *lsm,
    bool *ok)
{
	*ok = false;
	uint8_t opcode;
	if (!c->ReadU8(&opcode))
		return false;
	// Tested before the switch because opcode_base decides where special opcodes begin. With a
	// base of 10, opcodes 10 to 12 are special, whatever their standard meaning.
	if (opcode >= header.opcode_base) {
		// One special opcode advances both address and line, then completes a row. With
		// opcode_base 13, line_base -5, line_range 14 and min_insn_length 1, opcode 75 gives
		// adjusted 62: the address grows by 62 / 14 = 4 and the line by -5 + 62 % 14 = 1.
		unsigned adjusted = opcode - header.opcode_base;
		lsm->address += uint64_t(adjusted / header.line_range) *
		    header.min_insn_length;
		lsm->line_num += header.line_base +
		    static_cast<int>(adjusted % header.line_range);
		*ok = true;
		return true;
	}
	uint64_t u;
	int64_t s;
	switch (opcode) {
	case DW_LNS_extended_op: {
		uint64_t len;
		if (!c->ReadULEB128(&len) || len > c->remaining())
			return false;
		// The extended opcode occupies exactly its declared length.
		ByteCursor ext;
		c->Sub(c->offset(), len, &ext);
		// The main cursor passes the whole operation before its contents are read, so unknown
		// sub-opcodes and surplus bytes are ignored and decoding resumes in the right place.
		c->Skip(len);
		uint8_t sub;
		if (len == 0 || !ext.ReadU8(&sub)) {
			*ok = true;
			return false;
		}
		// Completes a row whose address is the end of the sequence; Start uses it only to give the
		// previous row its length.
		if (sub == DW_LNE_end_sequence) {
			lsm->end_sequence = true;
			*ok = true;
			return true;
		}
		if (sub == DW_LNE_set_address) {
			if (!reader->ReadAddress(&ext, &u))
				return false;
			lsm->address = u;
		} else if (sub == DW_LNE_define_file) {
			std::string_view name;
			uint64_t dir, mod_time, length;
			if (!ext.ReadCString(&name) || !ext.ReadULEB128(&dir) ||
			    !ext.ReadULEB128(&mod_time) ||
			    !ext.ReadULEB128(&length))
				return false;
			// The operation carries no file number, so -1 tells the handler that none was given.
			handler->DefineFile(std::string(name), -1,
			    static_cast<uint32_t>(dir), mod_time, length);
		}
		*ok = true;
		return false;
	}
	case DW_LNS_copy:
		*ok = true;
		return true;
	case DW_LNS_advance_pc:
		if (!c->ReadULEB128(&u))
			return false;
		lsm->address += u * header.min_insn_length;
		break;
	case DW_LNS_advance_line:
		if (!c->ReadSLEB128(&s))
			return false;
		lsm->line_num += static_cast<uint32_t>(s);
		break;
	case DW_LNS_set_file:
		if (!c->ReadULEB128(&u))
			return false;
		lsm->file_num = static_cast<uint32_t>(u);
		break;
	case DW_LNS_set_column:
		if (!c->ReadULEB128(&u))
			return false;
		lsm->column_num = static_cast<uint32_t>(u);
		break;
	case DW_LNS_negate_stmt:
		lsm->is_stmt = !lsm->is_stmt;
		break;
	case DW_LNS_set_basic_block:
		lsm->basic_block = true;
		break;
	case DW_LNS_const_add_pc:
		// Advances the address as special opcode 255 would, but leaves the line alone and
		// completes no row. With opcode_base 13 and line_range 14 that is 242 / 14 = 17
		// instruction units.
		lsm->address +=
		    uint64_t((255 - header.opcode_base) / header.line_range) *
		    header.min_insn_length;
		break;
	case DW_LNS_fixed_advance_pc:
		if (!reader->ReadFixed(c, 2, &u))
			return false;
		// Unlike the other advances, this operand is not multiplied by min_insn_length.
		lsm->address += u;
		break;
	default:
		// The header gives the operand count of each standard opcode, so one not handled above can
		// still be skipped. The index is in range because opcode is below opcode_base here.
		for (unsigned i = 0; i < header.std_opcode_lengths[opcode]; i++)
			if (!c->ReadULEB128(&u))
				return false;
		break;
	}
	*ok = true;
	return false;
}

uint64_t
LineInfo::Start()
{
	ByteCursor c(buffer_, static_cast<size_t>(buffer_length_));
	if (!ReadHeader(&c))
		return 0;
	LineStateMachine lsm(header_.default_is_stmt);
	bool pending = false;
	LineStateMachine row = lsm;
	while (!c.at_end()) {
		bool ok;
		bool completes =
		    ProcessOneOpcode(reader_, handler_, header_, &c, &lsm, &ok);
		if (!ok)
			return 0; // operands past the end: abandon the rest
		if (!completes)
			continue;
		// Rows at 0x1000 and 0x1004 followed by an end at 0x1010 are reported with lengths 4 and
		// 12.
		if (pending)
			handler_->AddLine(row.address,
			    lsm.address - row.address, row.file_num,
			    row.line_num, row.column_num);
		if (lsm.end_sequence) {
			lsm.Reset(header_.default_is_stmt);
			// The next sequence may start at an unrelated address, so no row is carried across the
			// boundary.
			pending = false;
		} else {
			row = lsm;
			pending = true;
		}
	}
	// The cursor's size is the length field plus the program, which lets a caller step to the next
	// program. A row still pending here has no known length and is not reported.
	return c.size();
}

} // namespace dwarf2reader
