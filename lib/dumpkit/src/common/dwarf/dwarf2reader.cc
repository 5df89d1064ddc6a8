/*
 * Decodes one unit of .debug_info into events on a Dwarf2Handler. Start drives the work in a fixed
 * order: header, abbreviation table, lookup of the string, address and range-list sections, a scan
 * of a version 5 root entry for its base offsets, then the walk over the entries. ProcessAttribute
 * moves the walk's cursor past one value and resolves indexes through tables and bases kept in the
 * unit's fields, which is why those are filled first. After a complete walk of a unit that names a
 * split unit, ProcessSplitDwarf reads that one through a second CompilationUnit with the same
 * handler.
 */
#include "common/dwarf/dwarf2reader.h"

#include "common/dwarf/dwp_reader.h"
#include "dumpkit/log.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace dwarf2reader {

using dumpkit::ByteCursor;

// The fallback is tried only when `name` is absent; callers here pass the ELF spelling first and
// the Mach-O one second. The result points into the map itself, or is null when neither name is
// present.
const std::pair<const uint8_t *, uint64_t> *
FindSection(const SectionMap &sections, const char *name, const char *fallback)
{
	auto it = sections.find(name);
	if (it == sections.end() && fallback)
		it = sections.find(fallback);
	return it == sections.end() ? nullptr : &it->second;
}

// ScanRootBases and ProcessDIEs each hold their own, so the early scan does not move the real
// walk.
struct CompilationUnit::Walk {
	ByteCursor c;
};

// Only the path is copied. The section map, the reader and the handler are borrowed and must
// outlive this object, and ReadHeader changes the reader's address size to suit the unit.
CompilationUnit::CompilationUnit(const std::string &path,
    const SectionMap &sections, uint64_t offset, ByteReader *reader,
    Dwarf2Handler *handler)
    : path_(path), offset_from_section_start_(offset), reader_(reader),
      sections_(sections), handler_(handler)
{}

// Must run before Start, which would otherwise look up an address table of its own. The addresses
// and bases come from the skeleton; dwo_id is what ProcessDIEs compares with the id the split unit
// gives.
void
CompilationUnit::SetSplitDwarf(const uint8_t *addr_buffer,
    uint64_t addr_buffer_length, uint64_t addr_base, uint64_t ranges_base,
    uint64_t dwo_id)
{
	is_split_dwarf_ = true;
	addr_buffer_ = addr_buffer;
	addr_buffer_length_ = addr_buffer_length;
	addr_base_ = addr_base;
	ranges_base_ = ranges_base;
	skeleton_dwo_id_ = dwo_id;
}

// Fills header_, unit_size_ and after_header_. It returns early, without an error, for a zero
// length and for an unknown version; Start tests for both again before it uses the remaining
// fields.
void
CompilationUnit::ReadHeader(ByteCursor *c, size_t *length_size)
{
	if (buffer_length_ <= 4)
		throw MalformedDwarf();
	if (!reader_->ReadInitialLength(c, &header_.length, length_size))
		throw MalformedDwarf();
	if (header_.length == 0)
		return;
	// Room for the version and at least one more byte.
	if (c->remaining() < 3)
		throw MalformedDwarf();
	uint64_t version;
	reader_->ReadFixed(c, 2, &version);
	header_.version = static_cast<uint16_t>(version);
	// The length excludes its own field, so the unit's full size is the sum: a 4-byte field
	// holding 0x2c makes 0x30 bytes. The addition is checked because a 64-bit length could wrap
	// and pass the bounds test.
	uint64_t total;
	if (!dumpkit::CheckedAdd(*length_size, header_.length, &total) ||
	    total > buffer_length_)
		throw MalformedDwarf();
	// Set before the version test, since Start needs the size to step over units it cannot decode.
	unit_size_ = total;
	if (header_.version < 2 || header_.version > 5)
		return; // layout unknown: caller skips
	uint8_t address_size;
	// Version 5 puts the unit type and address size ahead of the abbreviation offset; earlier
	// versions have the offset first and the address size last.
	if (header_.version >= 5) {
		uint64_t ignored;
		if (!c->ReadU8(&header_.unit_type) ||
		    !c->ReadU8(&address_size) ||
		    !reader_->ReadOffset(c, &header_.abbrev_offset))
			throw MalformedDwarf();
		switch (header_.unit_type) {
		case DW_UT_skeleton:
		case DW_UT_split_compile:
			if (!reader_->ReadFixed(c, 8, &header_.dwo_id))
				throw MalformedDwarf();
			break;
		// The type signature and type offset are consumed only so that the cursor ends on the
		// first entry.
		case DW_UT_type:
		case DW_UT_split_type:
			if (!reader_->ReadFixed(c, 8, &ignored) ||
			    !reader_->ReadOffset(c, &ignored))
				throw MalformedDwarf();
			break;
		default:
			break;
		}
	} else {
		if (!reader_->ReadOffset(c, &header_.abbrev_offset))
			throw MalformedDwarf();
		if (!c->ReadU8(&address_size))
			throw MalformedDwarf();
	}
	header_.address_size = address_size;
	// Every later ReadAddress in this unit takes its width from here, so this must precede the
	// walk.
	reader_->SetAddressSize(address_size);
	// The cursor spans the rest of the section, not just this unit, so a unit with too small a
	// length could have had its header read from the bytes of the next one.
	if (c->offset() > unit_size_)
		throw MalformedDwarf();
	after_header_ = c->offset();
}

// The return value is the distance to the next unit, whether or not this one was decoded. read_
// stays false on each early return and becomes true only after a complete walk.
uint64_t
CompilationUnit::Start()
{
	const auto *info =
	    FindSection(sections_, ".debug_info", "__debug_info");
	if (!info || offset_from_section_start_ >= info->second)
		throw MalformedDwarf();
	buffer_ = info->first + offset_from_section_start_;
	buffer_length_ = info->second - offset_from_section_start_;

	ByteCursor c(buffer_, buffer_length_);
	size_t length_size = 4;
	ReadHeader(&c, &length_size);
	// A zero length means there is nothing but the length field, so the caller advances by that
	// field alone.
	if (header_.length == 0)
		return length_size;
	if (header_.version < 2 || header_.version > 5) {
		handler_->UnsupportedVersion(
		    offset_from_section_start_, header_.version);
		return unit_size_;
	}
	// A handler that declines here skips the unit before its abbreviations are parsed.
	if (!handler_->StartCompilationUnit(offset_from_section_start_,
	        reader_->AddressSize(), reader_->OffsetSize(), header_.length,
	        static_cast<uint8_t>(header_.version)))
		return unit_size_;
	if (!ReadAbbrevs()) {
		dumpkit::LogWarning("%s: DWARF unit at .debug_info offset 0x%llx: "
		                    "its abbreviation table is damaged; the unit "
		                    "is skipped\n",
		    path_.c_str(), (unsigned long long)offset_from_section_start_);
		return unit_size_;
	}
	if (const auto *s =
	        FindSection(sections_, ".debug_str", "__debug_str")) {
		string_buffer_ = s->first;
		string_buffer_length_ = s->second;
	}
	if (const auto *s =
	        FindSection(sections_, ".debug_line_str", "__debug_line_str")) {
		line_string_buffer_ = s->first;
		line_string_buffer_length_ = s->second;
	}
	if (const auto *s = FindSection(
	        sections_, ".debug_str_offsets", "__debug_str_offsets")) {
		str_offsets_buffer_ = s->first;
		str_offsets_buffer_length_ = s->second;
	}
	if (const auto *s =
	        FindSection(sections_, ".debug_rnglists", "__debug_rnglists")) {
		rnglists_buffer_ = s->first;
		rnglists_buffer_length_ = s->second;
	}
	// A split unit keeps the skeleton's address table.
	if (!is_split_dwarf_) {
		if (const auto *s =
		        FindSection(sections_, ".debug_addr", "__debug_addr")) {
			addr_buffer_ = s->first;
			addr_buffer_length_ = s->second;
		}
	}
	if (header_.version >= 5) {
		if (header_.unit_type == DW_UT_skeleton ||
		    header_.unit_type == DW_UT_split_compile)
			dwo_id_ = header_.dwo_id;
		// A split unit names no bases: its tables start after their headers.
		if (is_split_dwarf_) {
			// The defaults are the header sizes. For 32-bit DWARF, .debug_str_offsets has 4 length
			// + 2 version + 2 padding = 8 bytes, and .debug_rnglists has 4 + 2 + 1 + 1 + 4 = 12.
			// The 64-bit format has a 12-byte length field, giving 16 and 20.
			const bool wide = reader_->OffsetSize() == 8;
			str_offsets_base_ = wide ? 16 : 8;
			rnglists_base_ = wide ? 20 : 12;
			have_rnglists_base_ = true;
		}
		// The scan gets a cursor limited to this unit. If the root's code is null or unknown the
		// scan is left out without a message, and ProcessDIEs deals with the same code later.
		ByteCursor root(buffer_, static_cast<size_t>(unit_size_));
		uint64_t code;
		if (root.Seek(after_header_) && root.ReadULEB128(&code) &&
		    code != 0 && code < abbrevs_.size())
			ScanRootBases(root, abbrevs_[code]);
	}
	// Filled after the scan, so that a version 5 unit passes on the address base its root entry
	// names.
	UnitTables tables;
	tables.version = header_.version;
	tables.reader = reader_;
	tables.rnglists = rnglists_buffer_;
	tables.rnglists_length = rnglists_buffer_length_;
	tables.addr = addr_buffer_;
	tables.addr_length = addr_buffer_length_;
	tables.addr_base = addr_base_;
	handler_->SetUnitTables(tables);
	bool walked = ProcessDIEs();
	if (!walked)
		dumpkit::LogWarning("%s: DWARF unit at .debug_info offset 0x%llx: "
		                    "its entries are damaged; what follows the "
		                    "damage is skipped\n",
		    path_.c_str(), (unsigned long long)offset_from_section_start_);
	read_ = walked;
	// A split unit does not look for a further one, which keeps the nesting at one level. The
	// handler is asked last, only when there is a split unit to fetch.
	if (walked && !is_split_dwarf_ && have_dwo_name_ &&
	    handler_->NeedSplitDebugInfo() && !ProcessSplitDwarf()) {
		dumpkit::LogWarning("%s: DWARF unit at .debug_info offset 0x%llx: "
		                    "its split unit %.*s was not found or could "
		                    "not be read\n",
		    path_.c_str(), (unsigned long long)offset_from_section_start_,
		    (int)dwo_name_.size(), dwo_name_.data());
		// The skeleton's own entries have been reported by now; the flag tells the caller that the
		// unit as a whole is incomplete.
		read_ = false;
	}
	return unit_size_;
}

namespace {

// Accepts the forms ProcessAttribute has a case for. The range runs over consecutive codes, and
// 0x02 is the one gap in it. ScanRootBases asks first so that an unknown form is not warned about
// twice, once by the scan and once by the walk.
bool
KnownForm(DwarfForm form)
{
	return (form >= DW_FORM_addr && form <= DW_FORM_addrx4 &&
	           form != 0x02) ||
	    form == DW_FORM_GNU_addr_index || form == DW_FORM_GNU_str_index ||
	    form == DW_FORM_GNU_ref_alt || form == DW_FORM_GNU_strp_alt;
}

} // namespace

// Takes the cursor by value and passes report=false for the other attributes, which moves past
// their values without resolving indexes or calling the handler. It stops at the first value it
// cannot read and keeps the bases found so far.
void
CompilationUnit::ScanRootBases(ByteCursor c, const Abbrev &abbrev)
{
	Walk w;
	w.c = c;
	for (size_t i = 0; i < abbrev.attributes.size(); i++) {
		const auto &[attr, form] = abbrev.attributes[i];
		if (form == DW_FORM_sec_offset &&
		    (attr == DW_AT_str_offsets_base ||
		        attr == DW_AT_addr_base ||
		        attr == DW_AT_rnglists_base)) {
			uint64_t value;
			if (!reader_->ReadOffset(&w.c, &value))
				return;
			NoteBase(attr, value);
			continue;
		}
		// The walk that follows reports what cannot be read.
		if (!KnownForm(form) ||
		    ProcessAttribute(&w, 0, attr, form, false) != Result::kOk)
			return;
	}
}

// Reached from the early scan and again from ReportUnsigned during the walk. A split unit ignores
// address bases because its address table and base belong to the skeleton.
void
CompilationUnit::NoteBase(DwarfAttribute attr, uint64_t value)
{
	switch (attr) {
	case DW_AT_str_offsets_base:
		str_offsets_base_ = value;
		break;
	case DW_AT_addr_base:
	case DW_AT_GNU_addr_base:
		if (!is_split_dwarf_)
			addr_base_ = value;
		break;
	case DW_AT_rnglists_base:
		rnglists_base_ = value;
		// Zero could be a real value, so a flag records that a base was given;
		// ResolveRangeListIndex refuses to work without it.
		have_rnglists_base_ = true;
		break;
	default:
		break;
	}
}

// Builds abbrevs_ so that an abbreviation's code is its index in the vector. A truncated table, or
// one without its closing zero code, returns false and Start skips the unit.
bool
CompilationUnit::ReadAbbrevs()
{
	const auto *sec =
	    FindSection(sections_, ".debug_abbrev", "__debug_abbrev");
	if (!sec || header_.abbrev_offset >= sec->second)
		return false;
	ByteCursor c(sec->first, sec->second);
	c.Seek(header_.abbrev_offset);
	abbrevs_.clear();
	abbrevs_.emplace_back(); // code 0 is the null entry
	for (;;) {
		uint64_t code;
		if (!c.ReadULEB128(&code))
			return false;
		if (code == 0)
			return true;
		// Codes must run 1, 2, 3 and so on for the direct indexing to hold. With codes 1, 2, 4 the
		// vector has three elements when 4 arrives, so the table is rejected.
		if (code != abbrevs_.size())
			return false;
		Abbrev a;
		a.number = code;
		uint64_t tag;
		uint8_t children;
		if (!c.ReadULEB128(&tag) || !c.ReadU8(&children))
			return false;
		a.tag = static_cast<DwarfTag>(tag);
		a.has_children = children != 0;
		for (;;) {
			uint64_t attr, form;
			if (!c.ReadULEB128(&attr) || !c.ReadULEB128(&form))
				return false;
			// The list ends only when both values are zero; a pair with a single zero is stored
			// like any other.
			if (attr == 0 && form == 0)
				break;
			if (form == DW_FORM_implicit_const) {
				int64_t value;
				if (!c.ReadSLEB128(&value))
					return false;
				// The attribute is not appended yet, so its index equals attributes.size(). If it
				// is the third one, the vector becomes {0, 0, value}. Attributes after the last
				// constant have no element, so readers must check the index against this vector's
				// own size.
				a.implicit_values.resize(
				    a.attributes.size() + 1);
				a.implicit_values.back() = value;
			}
			a.attributes.emplace_back(
			    static_cast<DwarfAttribute>(attr),
			    static_cast<DwarfForm>(form));
		}
		abbrevs_.push_back(std::move(a));
	}
}

// The view points into the section's bytes; nothing is copied.
bool
CompilationUnit::ReadString(uint64_t offset, std::string_view *out) const
{
	if (!string_buffer_ || offset >= string_buffer_length_)
		return false;
	ByteCursor c(string_buffer_, string_buffer_length_);
	return c.Seek(offset) && c.ReadCString(out);
}

// The entry lies at base + index * width: index 3 with 4-byte offsets and base 8 is read at byte
// 20. Index and base both come from the file, so the product and the sum are checked for overflow
// before the whole entry is tested against the section.
bool
CompilationUnit::ReadIndexedString(uint64_t index, std::string_view *out) const
{
	uint64_t at;
	const uint64_t width = reader_->OffsetSize();
	if (!str_offsets_buffer_ || !dumpkit::CheckedMul(index, width, &at) ||
	    !dumpkit::CheckedAdd(at, str_offsets_base_, &at) ||
	    !dumpkit::RangeFits(at, width, str_offsets_buffer_length_))
		return false;
	return ReadString(reader_->ReadOffset(str_offsets_buffer_ + at), out);
}

// Works like ReadIndexedString but steps by the address size: index 2 with 8-byte addresses and
// base 8 reads bytes 24 to 31. The base may be the skeleton's.
bool
CompilationUnit::ReadIndexedAddress(uint64_t index, uint64_t *out) const
{
	uint64_t at;
	const uint64_t width = reader_->AddressSize();
	if (!addr_buffer_ || !dumpkit::CheckedMul(index, width, &at) ||
	    !dumpkit::CheckedAdd(at, addr_base_, &at) ||
	    !dumpkit::RangeFits(at, width, addr_buffer_length_))
		return false;
	*out = reader_->ReadAddress(addr_buffer_ + at);
	return true;
}

// The offset table after a range-list header holds offsets relative to the
// base; the result is an offset into the whole section.
bool
CompilationUnit::ResolveRangeListIndex(uint64_t index, uint64_t *offset) const
{
	// With base 12 and 4-byte offsets, index 1 is read at byte 16; if that holds 0x20, the result
	// is 12 + 0x20 = 0x2c.
	uint64_t at;
	const uint64_t width = reader_->OffsetSize();
	if (!rnglists_buffer_ || !have_rnglists_base_ ||
	    !dumpkit::CheckedMul(index, width, &at) ||
	    !dumpkit::CheckedAdd(at, rnglists_base_, &at) ||
	    !dumpkit::RangeFits(at, width, rnglists_buffer_length_))
		return false;
	return dumpkit::CheckedAdd(
	    rnglists_base_, reader_->ReadOffset(rnglists_buffer_ + at), offset);
}

// Picks out the values the reader itself needs later, then passes every value on to the handler.
void
CompilationUnit::ReportUnsigned(
    uint64_t die_offset, DwarfAttribute attr, DwarfForm form, uint64_t value)
{
	switch (attr) {
	case DW_AT_GNU_dwo_id:
		dwo_id_ = value;
		break;
	case DW_AT_GNU_addr_base:
	case DW_AT_addr_base:
	case DW_AT_str_offsets_base:
	case DW_AT_rnglists_base:
		// Only the sec_offset form counts as a base, the same rule ScanRootBases applies.
		if (form == DW_FORM_sec_offset)
			NoteBase(attr, value);
		break;
	case DW_AT_GNU_ranges_base:
		// Kept for the split unit; this unit's own range offsets are not shifted by it.
		ranges_base_ = value;
		break;
	case DW_AT_ranges:
		// Before version 5 a split unit's range offsets are relative to the base its skeleton
		// gives. With base 0x40, an offset of 0x10 reaches the handler as 0x50.
		if (is_split_dwarf_ && header_.version < 5)
			value += ranges_base_;
		break;
	default:
		break;
	}
	handler_->ProcessAttributeUnsigned(die_offset, attr, form, value);
}

// Runs only for entries the handler wants. A handler that declines the entry holding the dwo name
// therefore gets no split unit, because Start looks for one only when have_dwo_name_ is set.
void
CompilationUnit::ReportString(uint64_t die_offset, DwarfAttribute attr,
    DwarfForm form, std::string_view s)
{
	if (attr == DW_AT_GNU_dwo_name || attr == DW_AT_dwo_name) {
		dwo_name_ = s;
		have_dwo_name_ = true;
	}
	if (attr == DW_AT_comp_dir)
		comp_dir_ = s;
	handler_->ProcessAttributeString(die_offset, attr, form, s);
}

// Must leave the cursor exactly after the value even when report is false, since the next
// attribute starts there. Indexes and string offsets are resolved only when reporting, so a bad
// one in an unwanted entry does not end the unit.
CompilationUnit::Result
CompilationUnit::ProcessAttribute(Walk *w, uint64_t die_offset,
    DwarfAttribute attr, DwarfForm form, bool report, int64_t implicit_value)
{
	ByteCursor &c = w->c;
	// An indirect chain is followed by iteration; each step consumes a byte.
	while (form == DW_FORM_indirect) {
		uint64_t f;
		if (!c.ReadULEB128(&f))
			return Result::kEndUnit;
		form = static_cast<DwarfForm>(f);
	}
	uint64_t u = 0;
	switch (form) {
	case DW_FORM_addr:
		if (!reader_->ReadAddress(&c, &u))
			return Result::kEndUnit;
		if (report)
			ReportUnsigned(die_offset, attr, form, u);
		return Result::kOk;
	case DW_FORM_data1:
	case DW_FORM_flag:
	case DW_FORM_data2:
	case DW_FORM_data4:
	case DW_FORM_data8: {
		unsigned width = form == DW_FORM_data2 ? 2
		    : form == DW_FORM_data4            ? 4
		    : form == DW_FORM_data8            ? 8
		                                       : 1;
		if (!reader_->ReadFixed(&c, width, &u))
			return Result::kEndUnit;
		if (report)
			ReportUnsigned(die_offset, attr, form, u);
		return Result::kOk;
	}
	case DW_FORM_udata:
		if (!c.ReadULEB128(&u))
			return Result::kEndUnit;
		if (report)
			ReportUnsigned(die_offset, attr, form, u);
		return Result::kOk;
	case DW_FORM_sdata: {
		int64_t s;
		if (!c.ReadSLEB128(&s))
			return Result::kEndUnit;
		if (report)
			handler_->ProcessAttributeSigned(
			    die_offset, attr, form, s);
		return Result::kOk;
	}
	case DW_FORM_sec_offset:
		if (!reader_->ReadOffset(&c, &u))
			return Result::kEndUnit;
		if (report)
			ReportUnsigned(die_offset, attr, form, u);
		return Result::kOk;
	// The form takes no bytes in the entry; its presence alone means true.
	case DW_FORM_flag_present:
		if (report)
			ReportUnsigned(die_offset, attr, form, 1);
		return Result::kOk;
	case DW_FORM_block1:
	case DW_FORM_block2:
	case DW_FORM_block4:
	case DW_FORM_block:
	case DW_FORM_exprloc: {
		bool ok = form == DW_FORM_block1 ? reader_->ReadFixed(&c, 1, &u)
		    : form == DW_FORM_block2     ? reader_->ReadFixed(&c, 2, &u)
		    : form == DW_FORM_block4     ? reader_->ReadFixed(&c, 4, &u)
		                                 : c.ReadULEB128(&u);
		const uint8_t *data;
		// The length is compared in 64 bits before the cast, so a huge value cannot shrink to a
		// plausible one where size_t is 32 bits.
		if (!ok || u > c.remaining() ||
		    !c.ReadSpan(static_cast<size_t>(u), &data))
			return Result::kEndUnit;
		if (report)
			handler_->ProcessAttributeBuffer(
			    die_offset, attr, form, data, u);
		return Result::kOk;
	}
	case DW_FORM_string: {
		std::string_view s;
		if (!c.ReadCString(&s))
			return Result::kEndUnit;
		if (report)
			ReportString(die_offset, attr, form, s);
		return Result::kOk;
	}
	case DW_FORM_strp: {
		if (!reader_->ReadOffset(&c, &u))
			return Result::kEndUnit;
		if (!report)
			return Result::kOk;
		std::string_view s;
		if (!ReadString(u, &s))
			return Result::kEndUnit;
		ReportString(die_offset, attr, form, s);
		return Result::kOk;
	}
	case DW_FORM_ref_addr: {
		if (header_.version < 2)
			return Result::kEndUnit;
		// Version 2 gave this form the size of an address; from version 3 on it has the size of an
		// offset. The wrong width would shift everything read after it.
		bool ok = header_.version == 2 ? reader_->ReadAddress(&c, &u)
		                               : reader_->ReadOffset(&c, &u);
		if (!ok)
			return Result::kEndUnit;
		if (report)
			handler_->ProcessAttributeReference(
			    die_offset, attr, form, u);
		return Result::kOk;
	}
	case DW_FORM_ref1:
	case DW_FORM_ref2:
	case DW_FORM_ref4:
	case DW_FORM_ref8:
	case DW_FORM_ref_udata: {
		bool ok = form == DW_FORM_ref1 ? reader_->ReadFixed(&c, 1, &u)
		    : form == DW_FORM_ref2     ? reader_->ReadFixed(&c, 2, &u)
		    : form == DW_FORM_ref4     ? reader_->ReadFixed(&c, 4, &u)
		    : form == DW_FORM_ref8     ? reader_->ReadFixed(&c, 8, &u)
		                               : c.ReadULEB128(&u);
		if (!ok)
			return Result::kEndUnit;
		// These forms count from the start of the unit. Adding the unit's offset makes them
		// comparable with the entry offsets given to StartDIE: 0x2b in a unit at 0x100 becomes
		// 0x12b.
		if (report)
			handler_->ProcessAttributeReference(die_offset, attr,
			    form, u + offset_from_section_start_);
		return Result::kOk;
	}
	case DW_FORM_ref_sig8:
		if (!reader_->ReadFixed(&c, 8, &u))
			return Result::kEndUnit;
		if (report)
			handler_->ProcessAttributeSignature(
			    die_offset, attr, form, u);
		return Result::kOk;
	case DW_FORM_GNU_addr_index: {
		if (!c.ReadULEB128(&u))
			return Result::kEndUnit;
		if (!report)
			return Result::kOk;
		uint64_t at;
		uint64_t width = reader_->AddressSize();
		if (!addr_buffer_ || !dumpkit::CheckedMul(u, width, &at) ||
		    !dumpkit::CheckedAdd(at, addr_base_, &at) ||
		    !dumpkit::RangeFits(at, width, addr_buffer_length_))
			return Result::kEndUnit;
		uint64_t address = reader_->ReadAddress(addr_buffer_ + at);
		ReportUnsigned(die_offset, attr, form, address);
		return Result::kOk;
	}
	case DW_FORM_GNU_str_index: {
		if (!c.ReadULEB128(&u))
			return Result::kEndUnit;
		if (!report)
			return Result::kOk;
		// Unlike strx, this older form counts from the start of the section, so no base is added.
		uint64_t at;
		uint64_t width = reader_->OffsetSize();
		if (!str_offsets_buffer_ ||
		    !dumpkit::CheckedMul(u, width, &at) ||
		    !dumpkit::RangeFits(at, width, str_offsets_buffer_length_))
			return Result::kEndUnit;
		std::string_view s;
		if (!ReadString(
		        reader_->ReadOffset(str_offsets_buffer_ + at), &s))
			return Result::kEndUnit;
		ReportString(die_offset, attr, form, s);
		return Result::kOk;
	}
	case DW_FORM_strx:
	case DW_FORM_strx1:
	case DW_FORM_strx2:
	case DW_FORM_strx3:
	case DW_FORM_strx4: {
		// The codes strx1 to strx4 are consecutive, so the difference gives the width: strx3 reads
		// 1 + 2 = 3 bytes.
		bool ok = form == DW_FORM_strx
		    ? c.ReadULEB128(&u)
		    : reader_->ReadFixed(
		          &c, unsigned(form - DW_FORM_strx1 + 1), &u);
		if (!ok)
			return Result::kEndUnit;
		if (!report)
			return Result::kOk;
		std::string_view s;
		if (!ReadIndexedString(u, &s))
			return Result::kEndUnit;
		ReportString(die_offset, attr, form, s);
		return Result::kOk;
	}
	case DW_FORM_addrx:
	case DW_FORM_addrx1:
	case DW_FORM_addrx2:
	case DW_FORM_addrx3:
	case DW_FORM_addrx4: {
		bool ok = form == DW_FORM_addrx
		    ? c.ReadULEB128(&u)
		    : reader_->ReadFixed(
		          &c, unsigned(form - DW_FORM_addrx1 + 1), &u);
		if (!ok)
			return Result::kEndUnit;
		if (!report)
			return Result::kOk;
		uint64_t address;
		if (!ReadIndexedAddress(u, &address))
			return Result::kEndUnit;
		ReportUnsigned(die_offset, attr, form, address);
		return Result::kOk;
	}
	case DW_FORM_line_strp: {
		if (!reader_->ReadOffset(&c, &u))
			return Result::kEndUnit;
		if (!report)
			return Result::kOk;
		std::string_view s;
		if (!line_string_buffer_)
			return Result::kEndUnit;
		dumpkit::ByteCursor strings(
		    line_string_buffer_, line_string_buffer_length_);
		if (!strings.Seek(u) || !strings.ReadCString(&s))
			return Result::kEndUnit;
		ReportString(die_offset, attr, form, s);
		return Result::kOk;
	}
	case DW_FORM_data16: {
		const uint8_t *data;
		if (!c.ReadSpan(16, &data))
			return Result::kEndUnit;
		if (report)
			handler_->ProcessAttributeBuffer(
			    die_offset, attr, form, data, 16);
		return Result::kOk;
	}
	// The value sits in the abbreviation table, so the cursor does not move. ProcessDIEs passes it
	// in; ScanRootBases leaves the default, which is not reported.
	case DW_FORM_implicit_const:
		if (report)
			handler_->ProcessAttributeSigned(
			    die_offset, attr, form, implicit_value);
		return Result::kOk;
	// The handler receives the index itself, not an offset into a section.
	case DW_FORM_loclistx:
		if (!c.ReadULEB128(&u))
			return Result::kEndUnit;
		if (report)
			ReportUnsigned(die_offset, attr, form, u);
		return Result::kOk;
	case DW_FORM_rnglistx: {
		if (!c.ReadULEB128(&u))
			return Result::kEndUnit;
		if (!report)
			return Result::kOk;
		uint64_t offset;
		// An index without a table leaves the attribute out, not the unit.
		if (ResolveRangeListIndex(u, &offset))
			ReportUnsigned(die_offset, attr, form, offset);
		return Result::kOk;
	}
	// References into a supplementary or alternate file, which is not read.
	case DW_FORM_ref_sup4:
		return reader_->ReadFixed(&c, 4, &u) ? Result::kOk
		                                     : Result::kEndUnit;
	case DW_FORM_ref_sup8:
		return reader_->ReadFixed(&c, 8, &u) ? Result::kOk
		                                     : Result::kEndUnit;
	case DW_FORM_strp_sup:
	case DW_FORM_GNU_strp_alt:
	case DW_FORM_GNU_ref_alt:
		return reader_->ReadOffset(&c, &u) ? Result::kOk
		                                   : Result::kEndUnit;
	// The size of an unknown form is unknown too, so the next attribute cannot be located and the
	// walk has to end.
	default:
		::dumpkit::LogWarning("%s",
		    report ? "Unhandled form type\n" : "Unhandled form type");
		return Result::kEndUnit;
	}
}

// Returns true only if the entries were read and each one was closed. The cursor is limited to the
// unit, and reported offsets count from the start of the section.
bool
CompilationUnit::ProcessDIEs()
{
	Walk w;
	w.c = ByteCursor(buffer_, static_cast<size_t>(unit_size_));
	w.c.Seek(after_header_);
	// Offsets of entries whose children are being read. An explicit stack keeps deep nesting in
	// the file from using up the call stack.
	std::vector<uint64_t> open;
	while (!w.c.at_end()) {
		uint64_t die_offset = offset_from_section_start_ + w.c.offset();
		uint64_t code;
		if (!w.c.ReadULEB128(&code))
			return false;
		// A null entry ends the innermost list of children. For A with one childless child B, the
		// events are start A, start B, end B, and at the null entry, end A.
		if (code == 0) {
			if (open.empty())
				return true; // padding at the end of the unit
			uint64_t closing = open.back();
			open.pop_back();
			handler_->EndDIE(closing);
			continue;
		}
		// An entry we cannot size leaves the rest of the unit, and the units after
		// it, unreadable.
		if (code >= abbrevs_.size())
			throw MalformedDwarf();
		const Abbrev &abbrev = abbrevs_[code];
		// Declining an entry suppresses only its attributes. They are still stepped over, its
		// children are still offered to the handler, and EndDIE is still called.
		bool wanted = handler_->StartDIE(die_offset, abbrev.tag);
		for (size_t i = 0; i < abbrev.attributes.size(); i++) {
			const auto &[attr, form] = abbrev.attributes[i];
			const int64_t implicit =
			    i < abbrev.implicit_values.size()
			    ? abbrev.implicit_values[i]
			    : 0;
			if (ProcessAttribute(&w, die_offset, attr, form, wanted,
			        implicit) != Result::kOk)
				return false;
		}
		// Tested after the attributes because before version 5 the id is itself an attribute of
		// the root entry. An unwanted entry has not had that attribute recorded, so it is not
		// compared.
		if (is_split_dwarf_ && wanted &&
		    abbrev.tag == DW_TAG_compile_unit &&
		    dwo_id_ != skeleton_dwo_id_)
			return false;
		if (abbrev.has_children)
			open.push_back(die_offset);
		else
			handler_->EndDIE(die_offset);
	}
	// Entries still open at the end of the unit get no end event; the walk did
	// not finish them, so no split unit follows.
	return open.empty();
}

} // namespace dwarf2reader
