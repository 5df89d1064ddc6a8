// Split DWARF: the index of a DWARF package (.dwp) and the step that reads a
// skeleton unit's split unit from a package or .dwo file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/dwarf/bytereader.h"
#include "common/dwarf/dwarf2reader.h"
#include "common/dwarf/elf_reader.h"

namespace dwarf2reader {

class DwpReader {
public:
	// Takes ownership of `elf_reader`.
	DwpReader(const ByteReader &byte_reader, ElfReader *elf_reader);
	~DwpReader();

	void Initialize();
	// Adds the unit's sections (keys without ".dwo"); nothing when absent.
	void ReadDebugSectionsForCU(uint64_t dwo_id, SectionMap *sections);
	int LookupCU(uint64_t dwo_id); // version 1: slot, -1 when absent
	// Versions 2 and 5: row, 0 when absent.
	uint32_t LookupCUv2(uint64_t dwo_id);
	int
	version() const
	{
		return version_;
	}

private:
	// The column of a unit's range lists in a version 5 index (8 is
	// DW_SECT_MACRO in version 2).
	static constexpr uint32_t kSectRnglistsV5 = 8;

	uint64_t
	Read4(const uint8_t *p) const
	{
		return byte_reader_.ReadFourBytes(p);
	}
	// Common probe loop; returns the slot or -1.
	int FindSlot(uint64_t dwo_id, bool v2);
	void AddColumn(
	    uint32_t id, uint64_t offset, uint64_t size, SectionMap *sections);

	std::unique_ptr<ElfReader> elf_reader_;
	const ByteReader &byte_reader_;
	const uint8_t *cu_index_ = nullptr;
	uint64_t cu_index_size_ = 0;
	const uint8_t *string_buffer_ = nullptr;
	uint64_t string_buffer_size_ = 0;
	int version_ = 0;
	uint32_t ncolumns_ = 0, nunits_ = 0, nslots_ = 0;
	const uint8_t *phash_ = nullptr;
	const uint8_t *pindex_ = nullptr;
	const uint8_t *shndx_pool_ = nullptr;
	const uint8_t *offset_table_ = nullptr;
	const uint8_t *size_table_ = nullptr;
	const uint8_t *abbrev_data_ = nullptr;
	uint64_t abbrev_size_ = 0;
	const uint8_t *info_data_ = nullptr;
	uint64_t info_size_ = 0;
	const uint8_t *str_offsets_data_ = nullptr;
	uint64_t str_offsets_size_ = 0;
	const uint8_t *rnglists_data_ = nullptr;
	uint64_t rnglists_size_ = 0;
};

// Resolves a .dwo name from an uploaded file inside the directory of
// `input_path`; false for absolute names and names that climb out ("..").
bool ResolveDwoPath(const std::string &input_path, const std::string &dwo_name,
    std::string *out);

} // namespace dwarf2reader
