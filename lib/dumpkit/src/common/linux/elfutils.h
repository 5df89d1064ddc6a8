// Lookups over an ELF file mapped whole into memory (the "image"): validity
// and class tests, sections by name and type, program-header segments.
//
// Every lookup takes the image's size as well as its start and never reads
// outside it: a header table, name table or section whose bytes reach past
// the image counts as absent. Header fields are read in the host's byte
// order whatever the file's EI_DATA byte says (the file identifier depends on
// this); only symbol tables are read in the byte order their caller names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dumpkit {

struct ElfClass32 {
	static constexpr int kClass = 1;
	static constexpr size_t kAddrSize = 4;
	static constexpr size_t kEhdrSize = 52;
	static constexpr size_t kPhdrSize = 32;
	static constexpr size_t kShdrSize = 40;
	typedef uint32_t Addr;
};

struct ElfClass64 {
	static constexpr int kClass = 2;
	static constexpr size_t kAddrSize = 8;
	static constexpr size_t kEhdrSize = 64;
	static constexpr size_t kPhdrSize = 56;
	static constexpr size_t kShdrSize = 64;
	typedef uint64_t Addr;
};

// Header records decoded from the image, widened to 64 bits for both classes.
struct ElfHeader {
	uint8_t e_ident[16];
	uint16_t e_type, e_machine;
	uint32_t e_version;
	uint64_t e_entry, e_phoff, e_shoff;
	uint32_t e_flags;
	uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum,
	    e_shstrndx;
};

struct ElfSectionHeader {
	uint32_t sh_name, sh_type;
	uint64_t sh_flags, sh_addr, sh_offset, sh_size;
	uint32_t sh_link, sh_info;
	uint64_t sh_addralign, sh_entsize;
};

struct ElfProgramHeader {
	uint32_t p_type, p_flags;
	uint64_t p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};

struct ElfSegment {
	const void *start;
	size_t size;
};

// A whole ELF file in memory. The image must outlive the view.
class ElfImage {
public:
	ElfImage(const void *start, size_t size);

	const uint8_t *
	start() const
	{
		return start_;
	}
	size_t
	size() const
	{
		return size_;
	}
	// Magic present and class 1 or 2.
	bool
	valid() const
	{
		return valid_;
	}
	int
	elf_class() const
	{
		return header_.e_ident[4];
	}
	// The ELF header; bytes missing from a short file read as zero.
	const ElfHeader &
	header() const
	{
		return header_;
	}

	// Section headers; none when the table does not fit in the image.
	size_t
	section_count() const
	{
		return section_count_;
	}
	bool GetSection(size_t index, ElfSectionHeader *out) const;
	// The first section with this name and type (and its index), if any.
	bool FindSectionByName(const char *name, uint32_t type,
	    ElfSectionHeader *out, size_t *index = nullptr) const;
	// The section's file bytes; false when they lie outside the image.
	bool SectionData(const ElfSectionHeader &section, const uint8_t **data,
	    size_t *size) const;
	// The section's name, or empty when it does not end inside the name table.
	std::string_view SectionName(const ElfSectionHeader &section) const;

	// Program headers; none when the table does not fit in the image.
	size_t
	segment_count() const
	{
		return segment_count_;
	}
	bool GetSegment(size_t index, ElfProgramHeader *out) const;

private:
	const uint8_t *start_;
	size_t size_;
	bool valid_ = false;
	ElfHeader header_;
	size_t section_count_ = 0;
	size_t segment_count_ = 0;
	const char *names_ = nullptr; // section-name table, inside the image
	size_t names_size_ = 0;
};

// True when the image begins with 0x7F 'E' 'L' 'F'.
bool IsValidElf(const void *image, size_t size);
// The class byte (EI_CLASS): 1 for 32-bit, 2 for 64-bit files; 0 when absent.
int ElfClass(const void *image, size_t size);

// The first of `count` section headers at `sections` (which the caller has
// checked lie in memory) whose type is `type` and whose name in the table
// [names, names_end) is `name`, NUL included. An empty name finds nothing.
template <typename ElfClass>
bool FindElfSectionByName(const char *name, uint32_t type,
    const uint8_t *sections, const char *names, const char *names_end,
    int count, ElfSectionHeader *out, size_t *index = nullptr);

// True when a section of this name and type exists with a non-zero size whose
// bytes lie inside the image; *start and *size then give them, else null, 0.
bool FindElfSection(const void *image, size_t image_size, const char *name,
    uint32_t type, const void **section_start, size_t *section_size);

// Appends every program-header segment of `type`, in table order. True for
// a valid image of class 1 or 2, also when none matches. A segment whose
// bytes reach past the image is cut at its end.
bool FindElfSegments(const void *image, size_t image_size, uint32_t type,
    std::vector<ElfSegment> *segments);

} // namespace dumpkit
