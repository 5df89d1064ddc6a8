/*
 * Parses fat and thin Mach-O files that are already in memory. FatReader lists the object files
 * inside a buffer, treating a thin file as a list of one. Reader::Read checks one object file's
 * header and remembers where its load commands lie; it must succeed before WalkLoadCommands, which
 * hands each segment, symbol table or other command to a handler, and a segment can then go to
 * WalkSegmentSections. File contents are not copied: the buffers handed out point into the
 * caller's buffer, which must outlive them. Damaged input is reported through a Reporter and ends
 * the parse with false.
 */
#include "dumpkit/common/mac/macho_reader.h"

#include <cstdio>
#include <cstring>

#include "dumpkit/byte_cursor.h"
#include "dumpkit/log.h"

namespace dumpkit {

bool
SuperFatArch::ConvertToFatArch(fat_arch *out) const
{
	// The 32-bit record cannot hold larger values: an offset of 0x100000000 would be cut to 0, so
	// the conversion fails and leaves *out alone.
	if (offset > 0xFFFFFFFFu || size > 0xFFFFFFFFu || align > 0xFFFFFFFFu)
		return false;
	*out = fat_arch{cputype, cpusubtype, static_cast<uint32_t>(offset),
	    static_cast<uint32_t>(size), static_cast<uint32_t>(align)};
	return true;
}

namespace mach_o {
namespace {

ByteCursor
CursorOver(const ByteBuffer &buffer, bool big_endian)
{
	return ByteCursor(buffer.start, buffer.Size(), big_endian);
}

bool
ReadWord(ByteCursor *c, bool bits_64, uint64_t *out)
{
	if (bits_64)
		return c->ReadU64(out);
	// A 32-bit word is widened with a zero high half, so callers handle both formats with 64-bit
	// fields.
	uint32_t v = 0;
	bool ok = c->ReadU32(&v);
	*out = v;
	return ok;
}

// A 16-byte name field ends at its first NUL, or after 16 characters.
bool
ReadName(ByteCursor *c, std::string *out)
{
	const uint8_t *bytes;
	if (!c->ReadSpan(16, &bytes))
		return false;
	const char *chars = reinterpret_cast<const char *>(bytes);
	out->assign(chars, strnlen(chars, 16));
	return true;
}

bool
IsZeroFill(uint32_t flags)
{
	const uint32_t type = flags & SECTION_TYPE;
	return type == S_ZEROFILL || type == S_GB_ZEROFILL ||
	    type == S_THREAD_LOCAL_ZEROFILL;
}

} // namespace

void
FatReader::Reporter::BadHeader()
{
	LogWarning(
	    "%s: file is neither a fat binary file nor a Mach-O object file\n",
	    filename_.c_str());
}

void
FatReader::Reporter::TooShort()
{
	LogWarning("%s: file too short for the data it claims to contain\n",
	    filename_.c_str());
}

void
FatReader::Reporter::MisplacedObjectFile()
{
	LogWarning(
	    "%s: file too short for the object files it claims to contain\n",
	    filename_.c_str());
}

bool
FatReader::Read(const uint8_t *buffer, size_t size)
{
	buffer_ = ByteBuffer(buffer, size);
	object_files_.clear();
	ByteCursor cursor(buffer, size, /*big_endian=*/true);
	if (!cursor.ReadU32(&magic_)) {
		reporter_->BadHeader();
		return false;
	}
	if (magic_ == FAT_MAGIC) {
		uint32_t count;
		if (!cursor.ReadU32(&count)) {
			reporter_->TooShort();
			return false;
		}
		// Entries are appended as they are read: the claimed count is never used
		// to reserve room.
		for (uint32_t i = 0; i < count; i++) {
			fat_arch arch;
			if (!DecodeFrom(&cursor, &arch)) {
				reporter_->TooShort();
				return false;
			}
			// One object that reaches outside the buffer fails the whole read, though the entries
			// before it stay in object_files_.
			if (!RangeFits(arch.offset, arch.size, size)) {
				reporter_->MisplacedObjectFile();
				return false;
			}
			object_files_.push_back(SuperFatArch(arch));
		}
		return true;
	}
	if (magic_ == MH_MAGIC || magic_ == MH_MAGIC_64 || magic_ == MH_CIGAM ||
	    magic_ == MH_CIGAM_64) {
		// The magic was read as big-endian, so MH_MAGIC means the file really is big-endian and
		// the swapped MH_CIGAM means little-endian. The cursor already stands past the magic, at
		// the CPU type.
		cursor.set_big_endian(
		    magic_ == MH_MAGIC || magic_ == MH_MAGIC_64);
		SuperFatArch arch;
		if (!cursor.ReadU32(&arch.cputype) ||
		    !cursor.ReadU32(&arch.cpusubtype)) {
			reporter_->TooShort();
			return false;
		}
		arch.offset = 0;
		arch.size = size;
		arch.align = 12;
		object_files_.push_back(arch);
		return true;
	}
	reporter_->BadHeader();
	return false;
}

void
Reader::Reporter::BadHeader()
{
	LogWarning("%s: file is not a Mach-O object file\n", filename_.c_str());
}

void
Reader::Reporter::CPUTypeMismatch(int32_t cpu_type, int32_t cpu_subtype,
    int32_t expected_cpu_type, int32_t expected_cpu_subtype)
{
	LogWarning("%s: CPU type %d, subtype %d does not match expected type "
	           "%d, subtype %d\n",
	    filename_.c_str(), cpu_type, cpu_subtype, expected_cpu_type,
	    expected_cpu_subtype);
}

void
Reader::Reporter::HeaderTruncated()
{
	LogWarning("%s: file does not contain a complete Mach-O header\n",
	    filename_.c_str());
}

void
Reader::Reporter::LoadCommandRegionTruncated()
{
	LogWarning("%s: file too short to hold load command region given in "
	           "Mach-O header\n",
	    filename_.c_str());
}

void
Reader::Reporter::LoadCommandsOverrun(size_t claimed, size_t i, uint32_t type)
{
	// The message goes out in two or three parts that make one line, so only the last part ends in
	// a newline. Type 0 stands for a type that could not be read and is left out.
	LogWarning("%s: file's header claims there are %zu load commands, but "
	           "load command #%zu",
	    filename_.c_str(), claimed, i);
	if (type)
		LogWarning(", of type %d,", static_cast<int>(type));
	LogWarning(" extends beyond the end of the load command region\n");
}

void
Reader::Reporter::LoadCommandTooShort(size_t i, uint32_t type)
{
	LogWarning("%s: the contents of load command #%zu, of type %d, extend "
	           "beyond the size given in the "
	           "load command's header\n",
	    filename_.c_str(), i, static_cast<int>(type));
}

void
Reader::Reporter::SectionsMissing(const std::string &name)
{
	LogWarning("%s: the load command for segment '%s' is too short to hold "
	           "the section headers it "
	           "claims to have\n",
	    filename_.c_str(), name.c_str());
}

void
Reader::Reporter::MisplacedSegmentData(const std::string &name)
{
	LogWarning("%s: the segment '%s' claims its contents lie beyond the "
	           "end of the file\n",
	    filename_.c_str(), name.c_str());
}

void
Reader::Reporter::MisplacedSectionData(
    const std::string &section, const std::string &segment)
{
	LogWarning("%s: the section '%s' in segment '%s' claims its contents "
	           "lie outside the segment's "
	           "contents\n",
	    filename_.c_str(), section.c_str(), segment.c_str());
}

void
Reader::Reporter::MisplacedSymbolTable()
{
	LogWarning("%s: the LC_SYMTAB load command claims that the symbol "
	           "table's contents are located "
	           "beyond the end of the file\n",
	    filename_.c_str());
}

void
Reader::Reporter::UnsupportedCPUType(int32_t cpu_type)
{
	LogWarning(
	    "%s: CPU type %d is not supported\n", filename_.c_str(), cpu_type);
}

bool
Reader::Read(const uint8_t *buffer, size_t size, int32_t expected_cpu_type,
    int32_t expected_cpu_subtype)
{
	buffer_ = ByteBuffer(buffer, size);
	ByteCursor cursor(buffer, size, /*big_endian=*/true);
	uint32_t magic;
	if (!cursor.ReadU32(&magic)) {
		reporter_->HeaderTruncated();
		return false;
	}

	// The expected magic as it looks when read big-endian. A little-endian x86 file starts with CE
	// FA ED FE, which reads as 0xCEFAEDFE, MH_CIGAM; PowerPC files are big-endian and show
	// MH_MAGIC.
	uint32_t expected_magic = 0;
	switch (expected_cpu_type) {
	case CPU_TYPE_X86:
	case CPU_TYPE_ARM:
		expected_magic = MH_CIGAM;
		break;
	case CPU_TYPE_POWERPC:
		expected_magic = MH_MAGIC;
		break;
	case CPU_TYPE_X86_64:
	case CPU_TYPE_ARM64:
		expected_magic = MH_CIGAM_64;
		break;
	case CPU_TYPE_POWERPC64:
		expected_magic = MH_MAGIC_64;
		break;
	// An expected type of -1 accepts whatever CPU type the file names; the magic then only has to
	// be one of the four known values.
	case -1:
		break;
	default:
		reporter_->UnsupportedCPUType(expected_cpu_type);
		return false;
	}
	const bool known_magic = magic == MH_MAGIC || magic == MH_MAGIC_64 ||
	    magic == MH_CIGAM || magic == MH_CIGAM_64;
	if (expected_cpu_type == -1 ? !known_magic : magic != expected_magic) {
		reporter_->BadHeader();
		return false;
	}

	big_endian_ = magic == MH_MAGIC || magic == MH_MAGIC_64;
	bits_64_ = magic == MH_MAGIC_64 || magic == MH_CIGAM_64;
	cursor.set_big_endian(big_endian_);
	uint32_t cpu_type, cpu_subtype, ncmds, sizeofcmds, reserved;
	bool ok = cursor.ReadU32(&cpu_type) && cursor.ReadU32(&cpu_subtype) &&
	    cursor.ReadU32(&file_type_) && cursor.ReadU32(&ncmds) &&
	    cursor.ReadU32(&sizeofcmds) && cursor.ReadU32(&flags_);
	// The 64-bit header has one more word, which must be read to bring the cursor to the first
	// load command.
	if (ok && bits_64_)
		ok = cursor.ReadU32(&reserved);
	if (!ok) {
		reporter_->HeaderTruncated();
		return false;
	}
	cpu_type_ = static_cast<int32_t>(cpu_type);
	cpu_subtype_ = static_cast<int32_t>(cpu_subtype);

	// The magic gives only byte order and word size, so an ARM file passes the magic test for x86
	// and is caught here. The subtype has to match exactly.
	if (expected_cpu_type != -1 &&
	    (cpu_type_ != expected_cpu_type ||
	        cpu_subtype_ != expected_cpu_subtype)) {
		reporter_->CPUTypeMismatch(cpu_type_, cpu_subtype_,
		    expected_cpu_type, expected_cpu_subtype);
		return false;
	}

	const uint8_t *region;
	if (!cursor.ReadSpan(sizeofcmds, &region)) {
		reporter_->LoadCommandRegionTruncated();
		return false;
	}
	load_commands_ = ByteBuffer(region, sizeofcmds);
	load_command_count_ = ncmds;
	return true;
}

bool
Reader::WalkLoadCommands(LoadCommandHandler *handler) const
{
	ByteCursor list = CursorOver(load_commands_, big_endian_);
	for (uint32_t index = 0; index < load_command_count_; ++index) {
		const size_t start = list.offset();
		uint32_t type, size;
		if (!list.ReadU32(&type)) {
			reporter_->LoadCommandsOverrun(
			    load_command_count_, index, 0);
			return false;
		}
		// The size counts from the command's first byte, so it is compared with what is left from
		// there: at start 80 of a 100-byte region, a size of 24 is refused because 20 bytes
		// remain.
		if (!list.ReadU32(&size) ||
		    size > load_commands_.Size() - start) {
			reporter_->LoadCommandsOverrun(
			    load_command_count_, index, type);
			return false;
		}
		// A command shorter than its own header would never move the walk on.
		if (size < load_command::kSize) {
			reporter_->LoadCommandTooShort(index, type);
			return false;
		}
		// A cursor over this command alone makes a truncated command fail its own reads and not
		// run on into the next one.
		ByteBuffer command(load_commands_.start + start, size);
		ByteCursor cursor = CursorOver(command, big_endian_);
		cursor.Skip(load_command::kSize);

		if (type == LC_SEGMENT || type == LC_SEGMENT_64) {
			Segment segment;
			segment.bits_64 = type == LC_SEGMENT_64;
			bool ok = ReadName(&cursor, &segment.name) &&
			    ReadWord(
			        &cursor, segment.bits_64, &segment.vmaddr) &&
			    ReadWord(
			        &cursor, segment.bits_64, &segment.vmsize) &&
			    ReadWord(
			        &cursor, segment.bits_64, &segment.fileoff) &&
			    ReadWord(
			        &cursor, segment.bits_64, &segment.filesize) &&
			    cursor.ReadU32(&segment.maxprot) &&
			    cursor.ReadU32(&segment.initprot) &&
			    cursor.ReadU32(&segment.nsects) &&
			    cursor.ReadU32(&segment.flags);
			if (!ok) {
				reporter_->LoadCommandTooShort(index, type);
				return false;
			}
			if (!RangeFits(segment.fileoff, segment.filesize,
			        buffer_.Size())) {
				reporter_->MisplacedSegmentData(segment.name);
				return false;
			}
			// A segment with offset and size both 0 keeps its default contents;
			// WalkSegmentSections tests contents.start before it places any section.
			if (segment.fileoff != 0 || segment.filesize != 0)
				segment.contents =
				    ByteBuffer(buffer_.start + segment.fileoff,
				        static_cast<size_t>(segment.filesize));
			// Section headers fill the rest of the command after the fixed fields. They stay
			// undecoded until WalkSegmentSections, which finds out whether nsects of them fit.
			segment.section_list = ByteBuffer(
			    command.start + cursor.offset(), command.end);
			// A handler that returns false ends the walk with false, and nothing is reported here.
			if (!handler->SegmentCommand(segment))
				return false;
		} else if (type == LC_SYMTAB) {
			uint32_t symoff, nsyms, stroff, strsize;
			bool ok = cursor.ReadU32(&symoff) &&
			    cursor.ReadU32(&nsyms) && cursor.ReadU32(&stroff) &&
			    cursor.ReadU32(&strsize);
			if (!ok) {
				reporter_->LoadCommandTooShort(index, type);
				return false;
			}
			// A symbol entry takes 16 bytes in 64-bit files and 12 in 32-bit ones. The product is
			// formed in 64 bits: nsyms = 0x20000000 gives 0x200000000, which would wrap to 0 in 32
			// bits and slip through the range test.
			const uint64_t entries_size =
			    uint64_t(nsyms) * (bits_64_ ? 16 : 12);
			if (!RangeFits(symoff, entries_size, buffer_.Size()) ||
			    !RangeFits(stroff, strsize, buffer_.Size())) {
				reporter_->MisplacedSymbolTable();
				return false;
			}
			ByteBuffer entries(buffer_.start + symoff,
			    static_cast<size_t>(entries_size));
			ByteBuffer names(buffer_.start + stroff,
			    static_cast<size_t>(strsize));
			if (!handler->SymtabCommand(entries, names))
				return false;
		} else {
			if (!handler->UnknownCommand(type, command))
				return false;
		}
		// Steps by the stated size, so bytes of the command that were not decoded are skipped.
		list.Seek(start + size);
	}
	return true;
}

bool
Reader::WalkSegmentSections(
    const Segment &segment, SectionHandler *handler) const
{
	const bool bits_64 = segment.bits_64;
	ByteCursor cursor = CursorOver(segment.section_list, big_endian_);
	for (uint32_t i = 0; i < segment.nsects; ++i) {
		Section section;
		section.bits_64 = bits_64;
		uint64_t size;
		uint32_t offset, skipped;
		// Reads the fields in file order. The skipped words are the relocation offset and count
		// and the reserved ones; they must still be read to bring the cursor to the next header.
		bool ok = ReadName(&cursor, &section.section_name) &&
		    ReadName(&cursor, &section.segment_name) &&
		    ReadWord(&cursor, bits_64, &section.address) &&
		    ReadWord(&cursor, bits_64, &size) &&
		    cursor.ReadU32(&offset) && cursor.ReadU32(&section.align) &&
		    cursor.ReadU32(&skipped) && cursor.ReadU32(&skipped) &&
		    cursor.ReadU32(&section.flags) &&
		    cursor.ReadU32(&skipped) && cursor.ReadU32(&skipped);
		if (ok && bits_64)
			ok = cursor.ReadU32(&skipped);
		if (!ok) {
			reporter_->SectionsMissing(segment.name);
			return false;
		}

		// Section offsets are 32 bits even in 64-bit files; in a segment that
		// reaches past 4 GiB, recover the full offset from the addresses.
		uint64_t file_offset = offset;
		if (bits_64 &&
		    segment.fileoff + segment.filesize > 0xFFFFFFFFu) {
			// For fileoff 0xFFFF0000 and a section 0x20000 past vmaddr, full is 0x100010000. It is
			// used only if its low 32 bits, 0x10000, equal the stored offset; otherwise the stored
			// offset stands.
			const uint64_t full =
			    segment.fileoff + section.address - segment.vmaddr;
			if (static_cast<uint32_t>(full) == offset)
				file_offset = full;
		}

		// Offset 0 in a segment that starts elsewhere means the section has no
		// bytes in this file (dsymutil keeps only some of __TEXT in a dSYM).
		const bool not_in_file = offset == 0 && segment.fileoff != 0;
		// Sections with no bytes in the file skip the placement check and reach the handler
		// without their contents being set.
		if (!IsZeroFill(section.flags) && segment.contents.start &&
		    !not_in_file) {
			const uint64_t segment_start = segment.fileoff;
			const uint64_t segment_end =
			    segment.fileoff + segment.filesize;
			// The order of the tests keeps the subtraction from going below zero, and comparing
			// size with the room left avoids an overflowing sum. In a segment from 0x1000 to
			// 0x3000, a section at 0x2800 has 0x800 bytes of room, so a size of 0x900 is refused.
			if (file_offset < segment_start ||
			    file_offset > segment_end ||
			    size > segment_end - file_offset) {
				reporter_->MisplacedSectionData(
				    section.section_name, segment.name);
				return false;
			}
			section.contents =
			    ByteBuffer(buffer_.start + file_offset,
			        static_cast<size_t>(size));
		}
		if (!handler->HandleSection(section))
			return false;
	}
	return true;
}

bool
Reader::MapSegmentSections(
    const Segment &segment, SectionMap *section_map) const
{
	// Emptied first, so entries of an earlier segment are gone even if this walk fails.
	section_map->clear();
	SectionMapper mapper(section_map);
	return WalkSegmentSections(segment, &mapper);
}

} // namespace mach_o
} // namespace dumpkit
