// Section access to the ELF files of split DWARF (.dwo files and .dwp
// packages): the file header and section table are read with positioned
// reads, each section's bytes are mapped read-only on first use.
//
// Only regular files are opened, never blocking: a path from an upload must
// not be able to stall the reader on a FIFO or a device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dwarf2reader {

class ElfReaderImpl;

class ElfReader {
public:
	explicit ElfReader(const std::string &path);
	~ElfReader();
	ElfReader(const ElfReader &) = delete;
	ElfReader &operator=(const ElfReader &) = delete;

	bool
	IsElf32File() const
	{
		return ElfClass() == 1;
	}
	bool
	IsElf64File() const
	{
		return ElfClass() == 2;
	}

	uint64_t GetNumSections();
	// Null for a number outside the table or a name outside the string table.
	const std::string *GetSectionName(int number);
	// Null for absent, empty, NOBITS or out-of-file sections.
	const uint8_t *GetSectionByIndex(int number, uint64_t *size);
	// First section whose name matches (last first in a .dwp package).
	const uint8_t *GetSectionByName(
	    const std::string &name, uint64_t *size);

	static bool SectionNamesMatch(
	    const std::string &wanted, const std::string &name);

private:
	// 1 (32-bit) or 2 (64-bit) for a little-endian ELF file, else 0.
	int ElfClass() const;
	ElfReaderImpl *Impl();

	std::string path_;
	int fd_ = -1;
	std::unique_ptr<ElfReaderImpl> impl_;
};

} // namespace dwarf2reader
