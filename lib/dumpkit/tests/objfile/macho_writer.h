// A small Mach-O writer for tests: thin files of either word size and byte
// order with segments, sections, LC_UUID, LC_SYMTAB and arbitrary commands,
// and fat files around them. It makes what the toolchain cannot (i386,
// armv7 and PowerPC images, malformed files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf_writer.h"

namespace dumpkit {
namespace testing {

struct MachOSection {
	std::string sectname;
	Bytes data;
	uint64_t addr = 0;
	uint32_t flags = 0;
	bool in_file =
	    true; // false: offset 0 and no bytes (as in a dSYM's __TEXT)
};

class MachOWriter {
public:
	MachOWriter(int32_t cputype, int32_t cpusubtype, bool bits_64,
	    bool big_endian = false, uint32_t filetype = 2)
	    : cputype_(cputype), cpusubtype_(cpusubtype), bits_64_(bits_64),
	      big_endian_(big_endian), filetype_(filetype)
	{}

	// A segment whose sections are laid out one after another in the file.
	// Without file contents its fileoff and filesize are 0.
	MachOWriter &
	Segment(const std::string &name, uint64_t vmaddr,
	    const std::vector<MachOSection> &sections,
	    bool file_contents = true)
	{
		commands_.push_back(
		    {kSegment, name, vmaddr, sections, file_contents, {}, {}});
		return *this;
	}
	MachOWriter &
	Uuid(const Bytes &uuid)
	{
		synth::Section s(big_endian_ ? synth::kBig : synth::kLittle);
		s.Bytes(uuid);
		return Command(0x1B, s.bytes());
	}
	MachOWriter &
	Symtab(const Bytes &entries, uint32_t nsyms, const Bytes &strings)
	{
		commands_.push_back(
		    {kSymtab, "", nsyms, {}, true, entries, strings});
		return *this;
	}
	// A command of any type with the given payload after cmd and cmdsize.
	MachOWriter &
	Command(uint32_t type, const Bytes &payload)
	{
		commands_.push_back({type, "", 0, {}, true, payload, {}});
		return *this;
	}
	// Overrides applied after layout, for malformed files.
	MachOWriter &
	set_ncmds(uint32_t n)
	{
		ncmds_override_ = n;
		return *this;
	}
	MachOWriter &
	set_sizeofcmds(uint32_t n)
	{
		sizeofcmds_override_ = n;
		return *this;
	}

	Bytes
	Build() const
	{
		const size_t header = bits_64_ ? 32 : 28;
		const size_t seg_size = bits_64_ ? 72 : 56,
		             sect_size = bits_64_ ? 80 : 68;
		size_t cmds_size = 0;
		std::vector<size_t> sizes;
		for (const auto &c : commands_) {
			size_t n = c.type == kSegment
			    ? seg_size + sect_size * c.sections.size()
			    : c.type == kSymtab
			    ? 24
			    : 8 + ((c.payload.size() + 3) & ~size_t(3));
			sizes.push_back(n);
			cmds_size += n;
		}
		// Data after the commands, each piece at a 16-byte boundary.
		size_t data_at = (header + cmds_size + 15) & ~size_t(15);
		synth::Section data(big_endian_ ? synth::kBig : synth::kLittle);
		auto place = [&](const Bytes &b) {
			while ((data_at + data.size()) % 16)
				data.U8(0);
			size_t offset = data_at + data.size();
			data.Bytes(b);
			return offset;
		};
		synth::Section s(big_endian_ ? synth::kBig : synth::kLittle);
		s.U32(bits_64_ ? 0xFEEDFACF : 0xFEEDFACE)
		    .U32(uint32_t(cputype_))
		    .U32(uint32_t(cpusubtype_));
		s.U32(filetype_).U32(ncmds_override_
		        ? *ncmds_override_
		        : uint32_t(commands_.size()));
		s.U32(sizeofcmds_override_ ? *sizeofcmds_override_
		                           : uint32_t(cmds_size))
		    .U32(0);
		if (bits_64_)
			s.U32(0);
		for (size_t i = 0; i < commands_.size(); i++) {
			const auto &c = commands_[i];
			if (c.type == kSegment) {
				std::vector<size_t> offsets;
				size_t first = 0, last = 0;
				for (const auto &sec : c.sections) {
					size_t off =
					    sec.in_file && !sec.data.empty()
					    ? place(sec.data)
					    : 0;
					offsets.push_back(off);
					if (off && !first)
						first = off;
					if (off)
						last = off + sec.data.size();
				}
				uint64_t fileoff =
				    c.file_contents && first ? first : 0;
				uint64_t filesize =
				    c.file_contents && first ? last - first : 0;
				s.U32(bits_64_ ? 0x19 : 0x1)
				    .U32(uint32_t(sizes[i]))
				    .Str(c.name, 16);
				s.Address(c.value, bits_64_)
				    .Address(0x10000, bits_64_)
				    .Address(fileoff, bits_64_);
				s.Address(filesize, bits_64_)
				    .U32(7)
				    .U32(5)
				    .U32(uint32_t(c.sections.size()))
				    .U32(0);
				for (size_t k = 0; k < c.sections.size(); k++) {
					const auto &sec = c.sections[k];
					s.Str(sec.sectname, 16)
					    .Str(c.name, 16)
					    .Address(sec.addr, bits_64_);
					s.Address(sec.data.size(), bits_64_)
					    .U32(uint32_t(offsets[k]))
					    .U32(0)
					    .U32(0)
					    .U32(0);
					s.U32(sec.flags).U32(0).U32(0);
					if (bits_64_)
						s.U32(0);
				}
			} else if (c.type == kSymtab) {
				size_t symoff = place(c.payload),
				       stroff = place(c.extra);
				s.U32(0x2)
				    .U32(24)
				    .U32(uint32_t(symoff))
				    .U32(uint32_t(c.value))
				    .U32(uint32_t(stroff));
				s.U32(uint32_t(c.extra.size()));
			} else {
				s.U32(c.type)
				    .U32(uint32_t(sizes[i]))
				    .Bytes(c.payload)
				    .Align(4);
			}
		}
		s.Resize(data_at);
		s.Bytes(data.bytes());
		return s.bytes();
	}

private:
	static constexpr uint32_t kSegment = 0xFFFF0001, kSymtab = 0xFFFF0002;
	struct Cmd {
		uint32_t type;
		std::string name;
		uint64_t value; // vmaddr, or nsyms
		std::vector<MachOSection> sections;
		bool file_contents;
		Bytes payload;
		Bytes extra;
	};
	int32_t cputype_, cpusubtype_;
	bool bits_64_, big_endian_;
	uint32_t filetype_;
	std::vector<Cmd> commands_;
	std::optional<uint32_t> ncmds_override_, sizeofcmds_override_;
};

struct FatMember {
	int32_t cputype, cpusubtype;
	Bytes image;
};

// A fat file with members at 4096-byte boundaries (align 12).
inline Bytes
FatFile(const std::vector<FatMember> &members)
{
	synth::Section s(synth::kBig);
	s.U32(0xCAFEBABE).U32(uint32_t(members.size()));
	size_t offset = 4096;
	std::vector<size_t> offsets;
	for (const auto &m : members) {
		offsets.push_back(offset);
		s.U32(uint32_t(m.cputype))
		    .U32(uint32_t(m.cpusubtype))
		    .U32(uint32_t(offset));
		s.U32(uint32_t(m.image.size())).U32(12);
		offset = (offset + m.image.size() + 4095) & ~size_t(4095);
	}
	for (size_t i = 0; i < members.size(); i++) {
		s.Resize(offsets[i]);
		s.Bytes(members[i].image);
	}
	return s.bytes();
}

} // namespace testing
} // namespace dumpkit
