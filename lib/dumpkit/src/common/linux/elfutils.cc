/*
 * Decodes the headers of an ELF image held in memory and finds its sections and segments. The
 * ElfImage constructor does the bounds work once: it decodes the file header, then records the
 * section count, segment count and name table, leaving each at zero or null when its bytes do not
 * fit. Later lookups test an index against those counts and decode the header they need straight
 * from the image. The free functions build a temporary ElfImage per call and hand back pointers
 * into the image, so nothing is copied or owned.
 */
#include "common/linux/elfutils.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/linux/linux_libc_support.h"
#include "dumpkit/byte_cursor.h"

namespace dumpkit {
namespace {

constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

bool
ReadWord(ByteCursor *c, size_t word_size, uint64_t *out)
{
	if (word_size == 8)
		return c->ReadU64(out);
	uint32_t v = 0;
	bool ok = c->ReadU32(&v);
	*out = v;
	return ok;
}

template <typename ElfClass>
void
DecodeSectionHeader(const uint8_t *p, ElfSectionHeader *s)
{
	// The cursor spans exactly one header, so the caller must have checked that kShdrSize bytes
	// are present at p. Six fields are word-wide and four are 32-bit, giving 4 * 4 + 6 * 4 = 40
	// bytes for class 1 and 4 * 4 + 6 * 8 = 64 for class 2.
	ByteCursor c(p, ElfClass::kShdrSize, kHostBigEndian);
	const size_t w = ElfClass::kAddrSize;
	c.ReadU32(&s->sh_name);
	c.ReadU32(&s->sh_type);
	ReadWord(&c, w, &s->sh_flags);
	ReadWord(&c, w, &s->sh_addr);
	ReadWord(&c, w, &s->sh_offset);
	ReadWord(&c, w, &s->sh_size);
	c.ReadU32(&s->sh_link);
	c.ReadU32(&s->sh_info);
	ReadWord(&c, w, &s->sh_addralign);
	ReadWord(&c, w, &s->sh_entsize);
}

template <typename ElfClass>
void
DecodeProgramHeader(const uint8_t *p, ElfProgramHeader *h)
{
	ByteCursor c(p, ElfClass::kPhdrSize, kHostBigEndian);
	c.ReadU32(&h->p_type);
	// The two classes order the fields differently: p_flags comes second in a 64-bit header, but
	// next to last in a 32-bit one, where it lands in v[5].
	if (ElfClass::kClass == 2) {
		c.ReadU32(&h->p_flags);
		c.ReadU64(&h->p_offset);
		c.ReadU64(&h->p_vaddr);
		c.ReadU64(&h->p_paddr);
		c.ReadU64(&h->p_filesz);
		c.ReadU64(&h->p_memsz);
		c.ReadU64(&h->p_align);
	} else {
		uint64_t v[7];
		for (uint64_t &x : v)
			ReadWord(&c, 4, &x);
		h->p_offset = v[0];
		h->p_vaddr = v[1];
		h->p_paddr = v[2];
		h->p_filesz = v[3];
		h->p_memsz = v[4];
		h->p_flags = static_cast<uint32_t>(v[5]);
		h->p_align = v[6];
	}
}

// Decodes the ELF header from a zero-padded copy, so that a file shorter than
// its header reads the missing fields as zero.
void
DecodeHeader(const uint8_t *image, size_t size, ElfHeader *h)
{
	uint8_t raw[64] = {};
	memcpy(raw, image, std::min(size, sizeof raw));
	ByteCursor c(raw, sizeof raw, kHostBigEndian);
	c.ReadBytes(h->e_ident, 16);
	c.ReadU16(&h->e_type);
	c.ReadU16(&h->e_machine);
	c.ReadU32(&h->e_version);
	// A class byte other than 2 is read with 4-byte words; the constructor afterwards rejects
	// classes that are neither 1 nor 2.
	const size_t w = h->e_ident[4] == 2 ? 8 : 4;
	ReadWord(&c, w, &h->e_entry);
	ReadWord(&c, w, &h->e_phoff);
	ReadWord(&c, w, &h->e_shoff);
	c.ReadU32(&h->e_flags);
	c.ReadU16(&h->e_ehsize);
	c.ReadU16(&h->e_phentsize);
	c.ReadU16(&h->e_phnum);
	c.ReadU16(&h->e_shentsize);
	c.ReadU16(&h->e_shnum);
	c.ReadU16(&h->e_shstrndx);
}

} // namespace

bool
IsValidElf(const void *image, size_t size)
{
	static const uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
	// The size test must come first, as memcmp would otherwise read past an image shorter than the
	// magic.
	return size >= 4 && memcmp(image, kMagic, 4) == 0;
}

int
ElfClass(const void *image, size_t size)
{
	return size > 4 ? static_cast<const uint8_t *>(image)[4] : 0;
}

ElfImage::ElfImage(const void *start, size_t size)
    : start_(static_cast<const uint8_t *>(start)), size_(size)
{
	// Without the magic the header is never decoded, so this is what makes header() and
	// elf_class() give zero for such an image.
	memset(&header_, 0, sizeof header_);
	if (!IsValidElf(start, size))
		return;
	DecodeHeader(start_, size_, &header_);
	const int cls = elf_class();
	if (cls != 1 && cls != 2)
		return;
	valid_ = true;
	// Tables are measured and stepped through by the fixed entry size of the class; e_shentsize
	// and e_phentsize are not consulted.
	const uint64_t shdr_size =
	    cls == 2 ? ElfClass64::kShdrSize : ElfClass32::kShdrSize;
	const uint64_t phdr_size =
	    cls == 2 ? ElfClass64::kPhdrSize : ElfClass32::kPhdrSize;
	// Both counts are 16-bit, so the products cannot overflow.
	if (RangeFits(header_.e_shoff, shdr_size * header_.e_shnum, size_))
		section_count_ = header_.e_shnum;
	if (RangeFits(header_.e_phoff, phdr_size * header_.e_phnum, size_))
		segment_count_ = header_.e_phnum;
	// This has to follow the setting of section_count_, which GetSection tests. If the index or
	// the bytes do not fit, names_ stays null and lookups by name find nothing.
	ElfSectionHeader names;
	if (header_.e_shstrndx < section_count_ &&
	    GetSection(header_.e_shstrndx, &names) &&
	    RangeFits(names.sh_offset, names.sh_size, size_)) {
		names_ =
		    reinterpret_cast<const char *>(start_ + names.sh_offset);
		names_size_ = static_cast<size_t>(names.sh_size);
	}
}

bool
ElfImage::GetSection(size_t index, ElfSectionHeader *out) const
{
	if (index >= section_count_)
		return false;
	if (elf_class() == 2)
		DecodeSectionHeader<ElfClass64>(
		    start_ + header_.e_shoff + index * ElfClass64::kShdrSize,
		    out);
	else
		DecodeSectionHeader<ElfClass32>(
		    start_ + header_.e_shoff + index * ElfClass32::kShdrSize,
		    out);
	return true;
}

bool
ElfImage::FindSectionByName(
    const char *name, uint32_t type, ElfSectionHeader *out, size_t *index) const
{
	if (!section_count_ || !names_)
		return false;
	const uint8_t *table = start_ + header_.e_shoff;
	// The count comes from the 16-bit e_shnum, so it is at most 65535 and fits an int.
	const int count = static_cast<int>(section_count_);
	if (elf_class() == 2)
		return FindElfSectionByName<ElfClass64>(name, type, table,
		    names_, names_ + names_size_, count, out, index);
	return FindElfSectionByName<ElfClass32>(
	    name, type, table, names_, names_ + names_size_, count, out, index);
}

bool
ElfImage::SectionData(
    const ElfSectionHeader &section, const uint8_t **data, size_t *size) const
{
	// Once the range fits in the image, narrowing sh_size to size_t loses nothing. On failure the
	// outputs are left unwritten.
	if (!RangeFits(section.sh_offset, section.sh_size, size_))
		return false;
	*data = start_ + section.sh_offset;
	*size = static_cast<size_t>(section.sh_size);
	return true;
}

std::string_view
ElfImage::SectionName(const ElfSectionHeader &section) const
{
	if (!names_ || section.sh_name >= names_size_)
		return std::string_view();
	const char *name = names_ + section.sh_name;
	// The search stops at the table's end: for a name at offset 10 of a 16-byte table it covers 6
	// bytes.
	const void *nul = memchr(name, '\0', names_size_ - section.sh_name);
	if (!nul)
		return std::string_view();
	return std::string_view(name, static_cast<const char *>(nul) - name);
}

bool
ElfImage::GetSegment(size_t index, ElfProgramHeader *out) const
{
	if (index >= segment_count_)
		return false;
	if (elf_class() == 2)
		DecodeProgramHeader<ElfClass64>(
		    start_ + header_.e_phoff + index * ElfClass64::kPhdrSize,
		    out);
	else
		DecodeProgramHeader<ElfClass32>(
		    start_ + header_.e_phoff + index * ElfClass32::kPhdrSize,
		    out);
	return true;
}

template <typename ElfClass>
bool
FindElfSectionByName(const char *name, uint32_t type, const uint8_t *sections,
    const char *names, const char *names_end, int count, ElfSectionHeader *out,
    size_t *index)
{
	const size_t name_len = my_strlen(name);
	if (name_len == 0)
		return false;
	for (int i = 0; i < count; ++i) {
		ElfSectionHeader section;
		DecodeSectionHeader<ElfClass>(
		    sections + size_t(i) * ElfClass::kShdrSize, &section);
		if (section.sh_type != type)
			continue;
		// Signed room left in the table from the name's start.
		const int64_t room = static_cast<int64_t>(names_end - names) -
		    int64_t(section.sh_name);
		// The name and its NUL must both fit. With a 20-byte table and sh_name 15 the room is 5,
		// too little for ".text", which needs 6. An sh_name past the end makes the room negative,
		// which is why the sum is signed.
		if (room < int64_t(name_len) + 1)
			continue;
		// Comparing one character beyond the length takes in the NUL, so ".text" does not match
		// ".text.hot".
		if (my_strncmp(name, names + section.sh_name, name_len + 1) !=
		    0)
			continue;
		*out = section;
		if (index)
			*index = static_cast<size_t>(i);
		return true;
	}
	return false;
}

// The header only declares the template, so these two instantiations are what callers in other
// source files link against.
template bool FindElfSectionByName<ElfClass32>(const char *, uint32_t,
    const uint8_t *, const char *, const char *, int, ElfSectionHeader *,
    size_t *);
template bool FindElfSectionByName<ElfClass64>(const char *, uint32_t,
    const uint8_t *, const char *, const char *, int, ElfSectionHeader *,
    size_t *);

bool
FindElfSection(const void *image, size_t image_size, const char *name,
    uint32_t type, const void **section_start, size_t *section_size)
{
	*section_start = nullptr;
	*section_size = 0;
	ElfImage elf(image, image_size);
	if (!elf.valid())
		return false;
	ElfSectionHeader section;
	// Only the first match is considered: if it is empty, the search fails without trying a later
	// section of the same name and type.
	if (!elf.FindSectionByName(name, type, &section) ||
	    section.sh_size == 0)
		return false;
	const uint8_t *data;
	size_t size;
	if (!elf.SectionData(section, &data, &size))
		return false;
	*section_start = data;
	*section_size = size;
	return true;
}

bool
FindElfSegments(const void *image, size_t image_size, uint32_t type,
    std::vector<ElfSegment> *segments)
{
	ElfImage elf(image, image_size);
	if (!elf.valid())
		return false;
	for (size_t i = 0; i < elf.segment_count(); ++i) {
		ElfProgramHeader phdr;
		elf.GetSegment(i, &phdr);
		// Dropping offsets beyond the image here keeps the subtraction below from wrapping. An
		// offset equal to the image size passes and yields an empty segment.
		if (phdr.p_type != type || phdr.p_offset > image_size)
			continue;
		const uint64_t room = image_size - phdr.p_offset;
		// For a 1000-byte image, a segment at offset 900 with p_filesz 300 is cut to 100 bytes.
		// Entries already in the vector are kept.
		segments->push_back(ElfSegment{elf.start() + phdr.p_offset,
		    static_cast<size_t>(std::min(phdr.p_filesz, room))});
	}
	return true;
}

} // namespace dumpkit
