/*
 * Finds the split unit that a skeleton unit names and reads it into the skeleton's handler.
 * ProcessSplitDwarf first tries a .dwp package near the input file, where DwpReader maps the
 * unit's id through the package index to its sections, and then a separate .dwo file. Both ways
 * end in a SectionMap keyed by section names without the .dwo suffix, which a nested
 * CompilationUnit can read like any other. Initialize must run before the lookups, because they
 * depend on the table pointers and version_ it sets.
 */
#include "common/dwarf/dwp_reader.h"

#include <sys/stat.h>

#include <cstring>

namespace dwarf2reader {

using dumpkit::CheckedAdd;
using dumpkit::CheckedMul;
using dumpkit::RangeFits;

DwpReader::DwpReader(const ByteReader &byte_reader, ElfReader *elf_reader)
    : elf_reader_(elf_reader), byte_reader_(byte_reader)
{}

DwpReader::~DwpReader() = default;

// version_ is set last in each branch, after the table bounds are checked, and lookups act only on
// versions 1, 2 and 5. An early return for a short or inconsistent index therefore leaves them
// finding nothing.
void
DwpReader::Initialize()
{
	cu_index_ =
	    elf_reader_->GetSectionByName(".debug_cu_index", &cu_index_size_);
	if (!cu_index_ || cu_index_size_ < 16)
		return;
	string_buffer_ = elf_reader_->GetSectionByName(
	    ".debug_str.dwo", &string_buffer_size_);
	uint64_t version = Read4(cu_index_);
	uint64_t slots = Read4(cu_index_ + 12);
	// The 16-byte header is followed by an 8-byte id and a 4-byte index for each slot. With 8
	// slots the ids start at 16, the indexes at 80, and the tables end at 112.
	uint64_t tables; // 16 + 12S: end of the hash and index tables
	if (slots == 0 || !CheckedMul(slots, 12, &tables) ||
	    !CheckedAdd(tables, 16, &tables) || tables > cu_index_size_)
		return;
	nslots_ = static_cast<uint32_t>(slots);
	phash_ = cu_index_ + 16;
	pindex_ = cu_index_ + 16 + 8 * slots;
	if (version == 1) {
		if (tables >= cu_index_size_)
			return;
		shndx_pool_ = cu_index_ + tables;
		version_ = 1;
	} else if (version == 2 || version == 5) {
		// Version 5 (DWARF 5 packages) keeps version 2's tables; its
		// version is two bytes followed by two of padding, and its
		// column identifiers differ.
		ncolumns_ = static_cast<uint32_t>(Read4(cu_index_ + 4));
		nunits_ = static_cast<uint32_t>(Read4(cu_index_ + 8));
		// The offset table has one extra row at its top for the column identifiers. With 4 columns
		// and 10 units it takes 16 * 11 = 176 bytes, and the size table follows. Only the start of
		// the size table is checked here; ReadDebugSectionsForCU checks the row it uses.
		uint64_t offsets_size, sizes_at;
		if (!CheckedMul(uint64_t(4) * ncolumns_, uint64_t(nunits_) + 1,
		        &offsets_size) ||
		    !CheckedAdd(tables, offsets_size, &sizes_at) ||
		    sizes_at >= cu_index_size_)
			return;
		offset_table_ = cu_index_ + tables;
		size_table_ = cu_index_ + sizes_at;
		abbrev_data_ = elf_reader_->GetSectionByName(
		    ".debug_abbrev.dwo", &abbrev_size_);
		info_data_ = elf_reader_->GetSectionByName(
		    ".debug_info.dwo", &info_size_);
		str_offsets_data_ = elf_reader_->GetSectionByName(
		    ".debug_str_offsets.dwo", &str_offsets_size_);
		if (version == 5)
			rnglists_data_ = elf_reader_->GetSectionByName(
			    ".debug_rnglists.dwo", &rnglists_size_);
		version_ = static_cast<int>(version);
	}
}

// Open addressing with double hashing: the low half of the id picks the first slot and the high
// half the step. Masking keeps each slot below nslots_, and the probe count bounds the loop even
// when no slot is empty.
int
DwpReader::FindSlot(uint64_t dwo_id, bool v2)
{
	if (nslots_ == 0)
		return -1;
	uint32_t mask = nslots_ - 1;
	uint32_t slot = static_cast<uint32_t>(dwo_id) & mask;
	// An odd step visits every slot of a power-of-two table. With 8 slots and id
	// 0x0000000400000005, the start is 5 and the step (4 & 7) | 1 = 5, so the probes go 5, 2, 7, 4
	// and so on.
	uint32_t step = (static_cast<uint32_t>(dwo_id >> 32) & mask) | 1;
	for (uint32_t probe = 0; probe < nslots_; probe++) {
		uint64_t hash =
		    byte_reader_.ReadEightBytes(phash_ + 8 * uint64_t(slot));
		uint64_t index = Read4(pindex_ + 4 * uint64_t(slot));
		// The newer layouts mark an empty slot by a zero index, version 1 by a zero id.
		if (v2) {
			if (index == 0)
				return -1;
			if (hash == dwo_id)
				return static_cast<int>(slot);
		} else {
			if (hash == dwo_id)
				return static_cast<int>(slot);
			if (hash == 0)
				return -1;
		}
		slot = (slot + step) & mask;
	}
	return -1;
}

int
DwpReader::LookupCU(uint64_t dwo_id)
{
	return version_ == 1 ? FindSlot(dwo_id, false) : -1;
}

// Rows are numbered from 1, which leaves 0 free to mean that the id was not found.
uint32_t
DwpReader::LookupCUv2(uint64_t dwo_id)
{
	if (version_ != 2 && version_ != 5)
		return 0;
	int slot = FindSlot(dwo_id, true);
	if (slot < 0)
		return 0;
	return static_cast<uint32_t>(Read4(pindex_ + 4 * uint64_t(slot)));
}

// Adds one unit's share of a package section. Unknown columns, absent sections and ranges outside
// the section are left out; without .debug_info the caller goes on to look for a .dwo file.
// emplace keeps the first of two equal columns.
void
DwpReader::AddColumn(
    uint32_t id, uint64_t offset, uint64_t size, SectionMap *sections)
{
	const uint8_t *base;
	uint64_t base_size;
	const char *key;
	switch (id) {
	case DW_SECT_INFO:
		base = info_data_, base_size = info_size_, key = ".debug_info";
		break;
	case DW_SECT_ABBREV:
		base = abbrev_data_, base_size = abbrev_size_,
		key = ".debug_abbrev";
		break;
	case DW_SECT_STR_OFFSETS:
		base = str_offsets_data_, base_size = str_offsets_size_,
		key = ".debug_str_offsets";
		break;
	case kSectRnglistsV5:
		if (version_ != 5)
			return; // DW_SECT_MACRO in version 2
		base = rnglists_data_, base_size = rnglists_size_,
		key = ".debug_rnglists";
		break;
	default:
		return;
	}
	if (!base || !RangeFits(offset, size, base_size))
		return;
	sections->emplace(key, std::make_pair(base + offset, size));
}

// Reports failure only through the map: an id that is not found adds nothing, so callers test for
// .debug_info.
void
DwpReader::ReadDebugSectionsForCU(uint64_t dwo_id, SectionMap *sections)
{
	if (version_ == 1) {
		int slot = LookupCU(dwo_id);
		if (slot < 0)
			return;
		// The slot's index counts 4-byte words from the start of the pool. With the pool at byte
		// 112, index 5 gives 112 + 20 = 132.
		uint64_t pool_offset = shndx_pool_ - cu_index_;
		uint64_t at;
		if (!CheckedMul(Read4(pindex_ + 4 * uint64_t(slot)), 4, &at) ||
		    !CheckedAdd(at, pool_offset, &at))
			return;
		uint64_t nsections = elf_reader_->GetNumSections();
		for (; RangeFits(at, 4, cu_index_size_); at += 4) {
			uint64_t shndx = Read4(cu_index_ + at);
			// A zero section number ends the unit's list. The string section is shared by the
			// whole package and is added here.
			if (shndx == 0) {
				if (string_buffer_)
					sections->emplace(".debug_str",
					    std::make_pair(string_buffer_,
					        string_buffer_size_));
				return;
			}
			if (shndx >= nsections)
				return;
			const std::string *name = elf_reader_->GetSectionName(
			    static_cast<int>(shndx));
			uint64_t size;
			const uint8_t *data = elf_reader_->GetSectionByIndex(
			    static_cast<int>(shndx), &size);
			if (!name || !data)
				continue;
			const char *key = nullptr;
			// Only the start of the name is compared, so a suffix such as .dwo does not matter.
			if (name->compare(0, 13, ".debug_abbrev") == 0)
				key = ".debug_abbrev";
			else if (name->compare(0, 11, ".debug_info") == 0)
				key = ".debug_info";
			else if (name->compare(0, 18, ".debug_str_offsets") ==
			    0)
				key = ".debug_str_offsets";
			if (key)
				sections->emplace(
				    key, std::make_pair(data, size));
		}
		version_ = 0; // the list ran off the index
	} else if (version_ == 2 || version_ == 5) {
		uint32_t row = LookupCUv2(dwo_id);
		if (row == 0 || row > nunits_)
			return;
		uint64_t row_bytes = uint64_t(4) * ncolumns_;
		// The size table has no identifier row, hence row - 1 here but row in the offset table.
		// For row 2 with 4 columns, the sizes start 16 bytes into their table and the offsets 32
		// bytes into theirs.
		uint64_t sizes_row =
		    (size_table_ - cu_index_) + (row - 1) * row_bytes;
		if (!RangeFits(sizes_row, row_bytes, cu_index_size_)) {
			version_ = 0;
			return;
		}
		const uint8_t *ids = offset_table_;
		const uint8_t *offsets = offset_table_ + row * row_bytes;
		const uint8_t *sizes = cu_index_ + sizes_row;
		for (uint32_t col = 0; col < ncolumns_; col++)
			AddColumn(static_cast<uint32_t>(Read4(ids + 4 * col)),
			    Read4(offsets + 4 * col), Read4(sizes + 4 * col),
			    sections);
		if (string_buffer_)
			sections->emplace(".debug_str",
			    std::make_pair(
			        string_buffer_, string_buffer_size_));
	}
}

// Joins the name to the input file's directory: "/a/b/app" and "obj/x.dwo" give "/a/b/obj/x.dwo".
// Empty names, absolute names and names with a ".." component are refused, and then *out is left
// unchanged.
bool
ResolveDwoPath(const std::string &input_path, const std::string &dwo_name,
    std::string *out)
{
	if (dwo_name.empty() || dwo_name[0] == '/')
		return false;
	size_t start = 0;
	while (start <= dwo_name.size()) {
		size_t end = dwo_name.find('/', start);
		if (end == std::string::npos)
			end = dwo_name.size();
		// Whole components are compared, so a name such as "a..b" is still accepted.
		if (dwo_name.compare(start, end - start, "..") == 0)
			return false;
		start = end + 1;
	}
	size_t slash = input_path.rfind('/');
	*out = slash == std::string::npos
	    ? dwo_name
	    : input_path.substr(0, slash + 1) + dwo_name;
	return true;
}

namespace {

bool
FileExists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// 4 or 8 for a little-endian ELF file, else 0.
uint8_t
ElfAddressSize(ElfReader *elf)
{
	return elf->IsElf32File() ? 4 : elf->IsElf64File() ? 8 : 0;
}

} // namespace

// Defined where DwpReader is a complete type, which the unique_ptr member needs in order to delete
// it; the class header only declares the name.
CompilationUnit::~CompilationUnit() = default;

bool
CompilationUnit::ProcessSplitDwarf()
{
	// The package is looked for once per CompilationUnit, and a failed search is remembered too.
	if (!have_checked_for_dwp_) {
		have_checked_for_dwp_ = true;
		dwp_path_ = path_ + ".dwp";
		// For "app.debug" this tries "app.debug.dwp" and then "app.dwp". A path without the .debug
		// suffix falls back to the input file itself.
		if (!FileExists(dwp_path_)) {
			dwp_path_ = path_;
			const std::string suffix = ".debug";
			if (dwp_path_.size() >= suffix.size() &&
			    dwp_path_.compare(dwp_path_.size() - suffix.size(),
			        suffix.size(), suffix) == 0)
				dwp_path_.replace(
				    dwp_path_.size() - suffix.size(),
				    suffix.size(), ".dwp");
		}
		if (FileExists(dwp_path_)) {
			auto elf = std::make_unique<ElfReader>(dwp_path_);
			if (uint8_t size = ElfAddressSize(elf.get())) {
				dwp_byte_reader_ = std::make_unique<ByteReader>(
				    reader_->GetEndianness());
				dwp_byte_reader_->SetAddressSize(size);
				dwp_reader_ = std::make_unique<DwpReader>(
				    *dwp_byte_reader_, elf.release());
				dwp_reader_->Initialize();
			}
		}
	}
	if (dwp_reader_) {
		SectionMap sections;
		dwp_reader_->ReadDebugSectionsForCU(dwo_id_, &sections);
		// Once the package supplies the unit, its result is final and no .dwo file is tried.
		if (sections.count(".debug_info")) {
			CompilationUnit split(dwp_path_, sections, 0,
			    dwp_byte_reader_.get(), handler_);
			split.SetSplitDwarf(addr_buffer_, addr_buffer_length_,
			    addr_base_, ranges_base_, dwo_id_);
			split.Start();
			return split.read();
		}
	}
	// Beside the file, then where the compiler wrote it.
	std::string dwo_path;
	bool found = ResolveDwoPath(path_, std::string(dwo_name_), &dwo_path) &&
	    FileExists(dwo_path);
	// Absolute names, which ResolveDwoPath refuses, are accepted only on this path.
	if (!found && search_compilation_dir_ && !comp_dir_.empty()) {
		dwo_path = dwo_name_[0] == '/'
		    ? std::string(dwo_name_)
		    : std::string(comp_dir_) + "/" + std::string(dwo_name_);
		found = FileExists(dwo_path);
	}
	if (!found)
		return false;
	// Declared before the split unit and so destroyed after it, because the section map points
	// into this file's data.
	ElfReader elf(dwo_path);
	uint8_t size = ElfAddressSize(&elf);
	if (!size)
		return false;
	ByteReader byte_reader(ENDIANNESS_LITTLE);
	byte_reader.SetAddressSize(size);
	SectionMap sections;
	for (const char *name : {".debug_abbrev", ".debug_info",
	         ".debug_str_offsets", ".debug_str", ".debug_rnglists"}) {
		uint64_t len;
		const uint8_t *data =
		    elf.GetSectionByName(std::string(name) + ".dwo", &len);
		if (data)
			sections.emplace(name, std::make_pair(data, len));
	}
	if (!sections.count(".debug_info"))
		return false;
	CompilationUnit split(dwo_path, sections, 0, &byte_reader, handler_);
	// The .dwo file supplies no address table, so the skeleton's table and bases go along, with
	// the id the split unit has to match.
	split.SetSplitDwarf(addr_buffer_, addr_buffer_length_, addr_base_,
	    ranges_base_, dwo_id_);
	split.Start();
	return split.read();
}

} // namespace dwarf2reader
