// A small ELF writer for tests: sections, program-header segments, notes and
// symbol tables in either class and byte order, for what the toolchain cannot
// make (chosen notes, odd sizes, broken tables).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "section.h"

namespace dumpkit {
namespace testing {

typedef std::vector<uint8_t> Bytes;

// One ELF note: header, owner name and descriptor, each padded to 4.
inline Bytes
ElfNote(uint32_t type, const std::string &owner, const Bytes &desc,
    bool big_endian = false)
{
	synth::Section s(big_endian ? synth::kBig : synth::kLittle);
	// The name size counts the NUL, and both sizes leave out the padding: "Go" is recorded as 3
	// but takes 4 bytes. An empty owner is recorded as 0 and writes no name bytes.
	s.U32(owner.empty() ? 0 : uint32_t(owner.size() + 1))
	    .U32(uint32_t(desc.size()))
	    .U32(type);
	if (!owner.empty())
		s.Str(owner, owner.size() + 1).Align(4);
	s.Bytes(desc).Align(4);
	return s.bytes();
}

// Collects sections and segments, then Build lays them out and serialises them. Contents are not
// checked for consistency, so tests can produce images that contradict themselves. Build changes
// no member and can be called again after more additions.
class ElfWriter {
public:
	// Any class other than 2 gets the 32-bit layout, while the value itself goes into the header
	// byte as given.
	explicit ElfWriter(
	    int elf_class = 2, bool big_endian = false, uint16_t machine = 62)
	    : bits_64_(elf_class == 2), big_endian_(big_endian),
	      class_(uint8_t(elf_class)), data_byte_(big_endian ? 2 : 1),
	      machine_(machine)
	{}

	// Returns the new section's index (index 0 is the null section).
	size_t
	AddSection(const std::string &name, uint32_t type, const Bytes &data,
	    uint64_t addr = 0, uint32_t link = 0, uint64_t flags = 0)
	{
		sections_.push_back({name, type, data, addr, link, flags});
		return sections_.size();
	}
	// A segment whose file bytes are `data`.
	void
	AddSegment(uint32_t type, const Bytes &data, uint64_t vaddr = 0)
	{
		// -1 marks a segment that brings its own bytes; Build places them after all section data.
		segments_.push_back({type, data, vaddr, -1});
	}
	// A segment that covers section `index`'s bytes.
	void
	AddSegmentForSection(uint32_t type, size_t index, uint64_t vaddr = 0)
	{
		// The index must come from an earlier AddSection on this writer, since Build uses it to
		// index its tables without a bounds check.
		segments_.push_back({type, {}, vaddr, int(index)});
	}
	// Changes only the byte in the identification. The layout still follows the class given to the
	// constructor, so the two can be made to disagree.
	void
	set_class_byte(uint8_t c)
	{
		class_ = c;
	}
	// Likewise changes only the header byte, not the order in which numbers are written.
	void
	set_data_byte(uint8_t d)
	{
		data_byte_ = d;
	}
	void
	set_machine(uint16_t m)
	{
		machine_ = m;
	}

	Bytes
	Build() const
	{
		const size_t ehdr = bits_64_ ? 64 : 52,
		             phdr = bits_64_ ? 56 : 32,
		             shdr = bits_64_ ? 64 : 40;
		// Layout: header, program headers, section data, segment data, names,
		// section headers.
		size_t offset = ehdr + phdr * segments_.size();
		std::vector<uint64_t> section_offsets;
		for (const auto &s : sections_) {
			// Rounds up to a multiple of 8: 84 becomes 88.
			offset = (offset + 7) & ~size_t(7);
			section_offsets.push_back(offset);
			offset += s.data.size();
		}
		std::vector<uint64_t> segment_offsets, segment_sizes;
		for (const auto &g : segments_) {
			// Shares the section's bytes, so offset does not advance.
			if (g.section >= 1) {
				segment_offsets.push_back(
				    section_offsets[g.section - 1]);
				segment_sizes.push_back(
				    sections_[g.section - 1].data.size());
				continue;
			}
			offset = (offset + 7) & ~size_t(7);
			segment_offsets.push_back(offset);
			segment_sizes.push_back(g.data.size());
			offset += g.data.size();
		}
		// The leading NUL makes offset 0 the empty name, which the null section uses. With a
		// single section ".text", that name lands at 1 and ".shstrtab" at 7.
		Bytes names{0};
		std::vector<uint32_t> name_offsets;
		for (const auto &s : sections_) {
			name_offsets.push_back(uint32_t(names.size()));
			names.insert(names.end(), s.name.begin(), s.name.end());
			names.push_back(0);
		}
		const uint32_t shstrtab_name = uint32_t(names.size());
		const std::string shstrtab = ".shstrtab";
		names.insert(names.end(), shstrtab.begin(), shstrtab.end());
		names.push_back(0);
		const uint64_t names_offset = offset;
		offset += names.size();
		offset = (offset + 7) & ~size_t(7);
		const uint64_t shoff = offset;
		// Two more than were added: the null section in front and .shstrtab at the end. The header
		// below names the last index, shnum - 1, as the name table.
		const size_t shnum = sections_.size() + 2;

		synth::Section s(big_endian_ ? synth::kBig : synth::kLittle);
		s.U8(0x7f)
		    .U8('E')
		    .U8('L')
		    .U8('F')
		    .U8(class_)
		    .U8(data_byte_)
		    .U8(1)
		    .U8(0);
		// Fills the identification up to its 16 bytes.
		s.U64(0);
		s.U16(2).U16(machine_).U32(1).Address(0, bits_64_);
		s.Address(segments_.empty() ? 0 : ehdr, bits_64_)
		    .Address(shoff, bits_64_);
		s.U32(0)
		    .U16(uint16_t(ehdr))
		    .U16(uint16_t(phdr))
		    .U16(uint16_t(segments_.size()));
		s.U16(uint16_t(shdr))
		    .U16(uint16_t(shnum))
		    .U16(uint16_t(shnum - 1));
		for (size_t i = 0; i < segments_.size(); i++) {
			const auto &g = segments_[i];
			// The two classes order the fields differently: the flags (4, readable) come second in
			// a 64-bit entry but next to last in a 32-bit one. File size and memory size are
			// written equal.
			if (bits_64_) {
				s.U32(g.type)
				    .U32(4)
				    .U64(segment_offsets[i])
				    .U64(g.vaddr)
				    .U64(g.vaddr);
				s.U64(segment_sizes[i])
				    .U64(segment_sizes[i])
				    .U64(8);
			} else {
				s.U32(g.type)
				    .U32(uint32_t(segment_offsets[i]))
				    .U32(uint32_t(g.vaddr));
				s.U32(uint32_t(g.vaddr))
				    .U32(uint32_t(segment_sizes[i]))
				    .U32(uint32_t(segment_sizes[i]));
				s.U32(4).U32(8);
			}
		}
		for (size_t i = 0; i < sections_.size(); i++) {
			// Pads up to the offset computed earlier. Data must be written in the same order as it
			// was laid out, or the recorded offsets would no longer match.
			s.Resize(section_offsets[i]);
			s.Bytes(sections_[i].data);
		}
		for (size_t i = 0; i < segments_.size(); i++) {
			if (segments_[i].section >= 1)
				continue;
			s.Resize(segment_offsets[i]);
			s.Bytes(segments_[i].data);
		}
		s.Resize(names_offset);
		s.Bytes(names);
		s.Resize(shoff);
		// Address varies in width with the class, so one sequence of fields gives 64 bytes or 40,
		// matching shdr.
		auto header = [&](uint32_t name, uint32_t type, uint64_t flags,
		                  uint64_t addr, uint64_t off, uint64_t size,
		                  uint32_t link) {
			s.U32(name)
			    .U32(type)
			    .Address(flags, bits_64_)
			    .Address(addr, bits_64_)
			    .Address(off, bits_64_);
			s.Address(size, bits_64_)
			    .U32(link)
			    .U32(0)
			    .Address(1, bits_64_)
			    .Address(0, bits_64_);
		};
		header(0, 0, 0, 0, 0, 0, 0);
		for (size_t i = 0; i < sections_.size(); i++) {
			const auto &sec = sections_[i];
			header(name_offsets[i], sec.type, sec.flags, sec.addr,
			    section_offsets[i], sec.data.size(), sec.link);
		}
		header(shstrtab_name, 3, 0, 0, names_offset, names.size(), 0);
		return s.bytes();
	}

	// Byte offset of the section header table and size of one entry in the
	// built image, for tests that damage it.
	static size_t
	ShdrSize(int elf_class)
	{
		return elf_class == 2 ? 64 : 40;
	}

private:
	struct Section {
		std::string name;
		uint32_t type;
		Bytes data;
		uint64_t addr;
		uint32_t link;
		uint64_t flags;
	};
	struct Segment {
		uint32_t type;
		Bytes data;
		uint64_t vaddr;
		// Section index counted from 1, or -1 when the segment uses its own data.
		int section;
	};
	bool bits_64_;
	bool big_endian_;
	uint8_t class_;
	uint8_t data_byte_;
	uint16_t machine_;
	std::vector<Section> sections_;
	std::vector<Segment> segments_;
};

// A symbol-table entry of either class.
inline void
ElfSymbol(synth::Section *s, bool bits_64, uint32_t name, uint64_t value,
    uint64_t size, uint8_t info, uint16_t shndx)
{
	// The 64-bit entry (24 bytes) puts info and section index before the value, the 32-bit entry
	// (16 bytes) after the size.
	if (bits_64) {
		s->U32(name).U8(info).U8(0).U16(shndx).U64(value).U64(size);
	} else {
		s->U32(name)
		    .U32(uint32_t(value))
		    .U32(uint32_t(size))
		    .U8(info)
		    .U8(0)
		    .U16(shndx);
	}
}

// One DWARF 4 compilation unit "a.c" (8-byte addresses) holding one
// subprogram `name` at [address, address + 0x10).
inline void
MinimalDwarfUnit(
    const std::string &name, uint64_t address, Bytes *abbrev, Bytes *info)
{
	*abbrev = {1, 0x11, 1, 0x03, 0x08, 0, 0, 2, 0x2e, 0, 0x03, 0x08, 0x11,
	    0x01, 0x12, 0x06, 0, 0, 0};
	synth::Section s;
	// The length excludes its own 4 bytes. The terms are the rest of the unit header (7), the
	// compile unit's code and "a.c" (5), the subprogram's code, the name with its NUL, the
	// address, the size and the closing zero. For "f" that makes 28.
	s.U32(uint32_t(7 + 5 + 1 + name.size() + 1 + 8 + 4 + 1))
	    .U16(4)
	    .U32(0)
	    .U8(8);
	s.U8(1)
	    .Str("a.c", 4)
	    .U8(2)
	    .Str(name, name.size() + 1)
	    .U64(address)
	    .U32(0x10)
	    .U8(0);
	*info = s.bytes();
}

} // namespace testing
} // namespace dumpkit
