// Reader of DWARF 2-5 compilation units in .debug_info, reporting the unit
// header, every entry with its tag and attributes, and the end of every entry
// as events to a Dwarf2Handler. Indexed forms (strx, addrx, rnglistx) are
// resolved through the unit's base attributes before they are reported, so
// handlers see strings, addresses and .debug_rnglists offsets.
//
// Outcomes on malformed input: a unit header that cannot be trusted raises
// MalformedDwarf (nothing after it can be found); any other fault ends the
// walk of that unit only, and Start still returns the unit's size. Units of
// other DWARF versions are skipped by their length.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dwarf/bytereader.h"
#include "common/dwarf/dwarf2enums.h"

namespace dwarf2reader {

// Section name to (first byte, size). The owner keeps the bytes alive while
// readers point into them.
typedef std::map<std::string, std::pair<const uint8_t *, uint64_t>> SectionMap;

// Finds `name` (or `fallback`, when non-null) in `sections`.
const std::pair<const uint8_t *, uint64_t> *FindSection(
    const SectionMap &sections, const char *name,
    const char *fallback = nullptr);

struct CompilationUnitHeader {
	uint64_t length = 0;
	uint16_t version = 0;
	uint8_t unit_type =
	    DW_UT_compile; // from version 5; earlier units are compile units
	uint64_t abbrev_offset = 0;
	uint8_t address_size = 0;
	uint64_t dwo_id = 0; // skeleton and split units of version 5
};

struct Abbrev {
	uint64_t number = 0;
	DwarfTag tag = DW_TAG_padding;
	bool has_children = false;
	std::vector<std::pair<DwarfAttribute, DwarfForm>> attributes;
	// The value of each DW_FORM_implicit_const attribute, by attribute index;
	// empty when the entry has none.
	std::vector<int64_t> implicit_values;
};

// What a unit's handlers need to read the unit's DWARF 5 range lists: the
// lists section, the address table with the unit's base, and the unit's
// byte reader (widths and byte order). Pointers stay valid for the unit.
struct UnitTables {
	uint16_t version = 0;
	const ByteReader *reader = nullptr;
	const uint8_t *rnglists = nullptr;
	uint64_t rnglists_length = 0;
	const uint8_t *addr = nullptr;
	uint64_t addr_length = 0;
	uint64_t addr_base = 0;
};

class Dwarf2Handler {
public:
	virtual ~Dwarf2Handler() = default;
	virtual bool
	StartCompilationUnit(uint64_t offset, uint8_t address_size,
	    uint8_t offset_size, uint64_t cu_length, uint8_t dwarf_version)
	{
		return false;
	}
	virtual bool
	NeedSplitDebugInfo()
	{
		return true;
	}
	virtual bool
	StartSplitCompilationUnit(uint64_t offset, uint64_t cu_length)
	{
		return false;
	}
	virtual bool
	StartDIE(uint64_t offset, DwarfTag tag)
	{
		return false;
	}
	virtual void
	ProcessAttributeUnsigned(
	    uint64_t offset, DwarfAttribute attr, DwarfForm form, uint64_t data)
	{}
	virtual void
	ProcessAttributeSigned(
	    uint64_t offset, DwarfAttribute attr, DwarfForm form, int64_t data)
	{}
	virtual void
	ProcessAttributeReference(
	    uint64_t offset, DwarfAttribute attr, DwarfForm form, uint64_t data)
	{}
	virtual void
	ProcessAttributeBuffer(uint64_t offset, DwarfAttribute attr,
	    DwarfForm form, const uint8_t *data, uint64_t len)
	{}
	// `data` refers to the section's bytes; copy what must outlive the call.
	virtual void
	ProcessAttributeString(uint64_t offset, DwarfAttribute attr,
	    DwarfForm form, std::string_view data)
	{}
	virtual void
	ProcessAttributeSignature(uint64_t offset, DwarfAttribute attr,
	    DwarfForm form, uint64_t signature)
	{}
	virtual void
	EndDIE(uint64_t offset)
	{}
	// The tables of the unit being read, before its first entry is reported.
	virtual void
	SetUnitTables(const UnitTables &tables)
	{}
	// A unit of a DWARF version this reader does not read was skipped.
	virtual void
	UnsupportedVersion(uint64_t offset, uint16_t version)
	{}
};

class DwpReader;

class CompilationUnit {
public:
	CompilationUnit(const std::string &path, const SectionMap &sections,
	    uint64_t offset, ByteReader *reader, Dwarf2Handler *handler);
	virtual ~CompilationUnit();
	CompilationUnit(const CompilationUnit &) = delete;
	CompilationUnit &operator=(const CompilationUnit &) = delete;

	// Marks this reader as reading the split unit of a skeleton.
	void SetSplitDwarf(const uint8_t *addr_buffer,
	    uint64_t addr_buffer_length, uint64_t addr_base,
	    uint64_t ranges_base, uint64_t dwo_id);

	// Reads the unit; returns the bytes it occupies, length field included.
	uint64_t Start();

	// Whether Start read the unit's entries (and, for a skeleton unit, those
	// of its split unit); a unit that could not be read says why in a
	// warning.
	bool
	read() const
	{
		return read_;
	}

	// Also looks for a split unit's .dwo file under the unit's compilation
	// directory, where the compiler left it (only for files the caller
	// trusts to name places on this machine).
	void
	set_search_compilation_dir(bool search)
	{
		search_compilation_dir_ = search;
	}

private:
	struct Walk; // per-walk cursor state
	enum class Result { kOk, kEndUnit };

	void ReadHeader(dumpkit::ByteCursor *cursor, size_t *length_size);
	bool ReadAbbrevs();
	bool ProcessDIEs();
	// Reads (report=true) or skips one attribute value in `form`.
	Result ProcessAttribute(Walk *w, uint64_t die_offset,
	    DwarfAttribute attr, DwarfForm form, bool report,
	    int64_t implicit_value = 0);
	bool ProcessSplitDwarf();
	bool ReadString(uint64_t offset, std::string_view *out) const;
	bool ReadIndexedString(uint64_t index, std::string_view *out) const;
	bool ReadIndexedAddress(uint64_t index, uint64_t *out) const;
	bool ResolveRangeListIndex(uint64_t index, uint64_t *offset) const;
	// Finds the base attributes of the unit's root entry at `c` before any
	// attribute is reported: a root may use strx before its str_offsets_base.
	void ScanRootBases(dumpkit::ByteCursor c, const Abbrev &abbrev);
	void NoteBase(DwarfAttribute attr, uint64_t value);
	void ReportUnsigned(uint64_t die_offset, DwarfAttribute attr,
	    DwarfForm form, uint64_t value);
	void ReportString(uint64_t die_offset, DwarfAttribute attr,
	    DwarfForm form, std::string_view s);

	CompilationUnitHeader header_;
	std::string path_;
	uint64_t offset_from_section_start_;
	const uint8_t *buffer_ = nullptr;
	uint64_t buffer_length_ = 0;
	uint64_t after_header_ = 0; // offset of the first entry from buffer_
	uint64_t unit_size_ = 0;    // length field plus length
	ByteReader *reader_;
	const SectionMap &sections_;
	Dwarf2Handler *handler_;
	std::vector<Abbrev> abbrevs_;
	const uint8_t *string_buffer_ = nullptr;
	uint64_t string_buffer_length_ = 0;
	const uint8_t *str_offsets_buffer_ = nullptr;
	uint64_t str_offsets_buffer_length_ = 0;
	const uint8_t *addr_buffer_ = nullptr;
	uint64_t addr_buffer_length_ = 0;
	const uint8_t *line_string_buffer_ = nullptr;
	uint64_t line_string_buffer_length_ = 0;
	const uint8_t *rnglists_buffer_ = nullptr;
	uint64_t rnglists_buffer_length_ = 0;
	uint64_t str_offsets_base_ = 0;
	uint64_t rnglists_base_ = 0;
	bool have_rnglists_base_ = false;
	bool is_split_dwarf_ = false;
	uint64_t dwo_id_ = 0;
	std::string_view dwo_name_;
	bool have_dwo_name_ = false;
	std::string_view comp_dir_;
	bool search_compilation_dir_ = false;
	bool read_ = false;
	uint64_t skeleton_dwo_id_ = 0;
	uint64_t ranges_base_ = 0;
	uint64_t addr_base_ = 0;
	bool have_checked_for_dwp_ = false;
	std::string dwp_path_;
	std::unique_ptr<ByteReader> dwp_byte_reader_;
	std::unique_ptr<DwpReader> dwp_reader_;
};

} // namespace dwarf2reader
