// Reading Mach-O files held in memory: the fat (universal) container's list
// of object files, and one thin object file's header, load commands, segment
// sections and symbol-table location. Nothing inside sections is
// interpreted. Every problem goes to a reporter, which prints one line on
// standard error, and the operation returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dumpkit/common/mac/macho_utilities.h"

namespace dumpkit {

// A view of bytes it does not own. Both pointers null: the thing has no
// contents in the file.
struct ByteBuffer {
	ByteBuffer() = default;
	ByteBuffer(const uint8_t *start, const uint8_t *end)
	    : start(start), end(end)
	{}
	ByteBuffer(const uint8_t *start, size_t size)
	    : start(start), end(start + size)
	{}
	size_t
	Size() const
	{
		return static_cast<size_t>(end - start);
	}
	bool
	operator==(const ByteBuffer &o) const
	{
		return start == o.start && end == o.end;
	}
	const uint8_t *start = nullptr;
	const uint8_t *end = nullptr;
};

// One object file inside a file, with 64-bit placement.
struct SuperFatArch {
	uint32_t cputype = 0;
	uint32_t cpusubtype = 0;
	uint64_t offset = 0;
	uint64_t size = 0;
	uint64_t align = 0; // a power of two, as its exponent

	SuperFatArch() = default;
	explicit SuperFatArch(const fat_arch &arch)
	    : cputype(arch.cputype), cpusubtype(arch.cpusubtype),
	      offset(arch.offset), size(arch.size), align(arch.align)
	{}
	// True (and *out filled) when offset, size and align each fit in 32 bits.
	bool ConvertToFatArch(fat_arch *out) const;
};

namespace mach_o {

class FatReader {
public:
	class Reporter {
	public:
		explicit Reporter(const std::string &filename)
		    : filename_(filename)
		{}
		virtual ~Reporter() = default;
		virtual void BadHeader();
		virtual void MisplacedObjectFile();
		virtual void TooShort();

	protected:
		std::string filename_;
	};

	explicit FatReader(Reporter *reporter) : reporter_(reporter) {}
	// Lists the object files of the file in [buffer, buffer + size), which
	// must outlive the reader.
	bool Read(const uint8_t *buffer, size_t size);
	const SuperFatArch *
	object_files(size_t *count) const
	{
		*count = object_files_.size();
		return object_files_.empty() ? nullptr : object_files_.data();
	}
	const std::vector<SuperFatArch> &
	object_files() const
	{
		return object_files_;
	}

private:
	Reporter *reporter_;
	ByteBuffer buffer_;
	uint32_t magic_ = 0;
	std::vector<SuperFatArch> object_files_;
};

struct Segment {
	ByteBuffer section_list; // the section headers after the command
	ByteBuffer contents;     // the segment's file bytes, or empty
	std::string name;
	uint64_t vmaddr = 0, vmsize = 0, fileoff = 0, filesize = 0;
	uint32_t maxprot = 0, initprot = 0, nsects = 0, flags = 0;
	bool bits_64 = false;
};

struct Section {
	ByteBuffer contents;
	std::string section_name, segment_name;
	uint64_t address = 0;
	uint32_t align = 0, flags = 0;
	bool bits_64 = false;
};

typedef std::map<std::string, Section> SectionMap;

class Reader {
public:
	class Reporter {
	public:
		explicit Reporter(const std::string &filename)
		    : filename_(filename)
		{}
		virtual ~Reporter() = default;
		virtual void BadHeader();
		virtual void CPUTypeMismatch(int32_t cpu_type,
		    int32_t cpu_subtype, int32_t expected_cpu_type,
		    int32_t expected_cpu_subtype);
		virtual void HeaderTruncated();
		virtual void LoadCommandRegionTruncated();
		virtual void LoadCommandsOverrun(
		    size_t claimed, size_t i, uint32_t type);
		virtual void LoadCommandTooShort(size_t i, uint32_t type);
		virtual void SectionsMissing(const std::string &name);
		virtual void MisplacedSegmentData(const std::string &name);
		virtual void MisplacedSectionData(
		    const std::string &section, const std::string &segment);
		virtual void MisplacedSymbolTable();
		virtual void UnsupportedCPUType(int32_t cpu_type);

	protected:
		std::string filename_;
	};

	class LoadCommandHandler {
	public:
		virtual ~LoadCommandHandler() = default;
		virtual bool
		UnknownCommand(uint32_t type, const ByteBuffer &contents)
		{
			return true;
		}
		virtual bool
		SegmentCommand(const Segment &segment)
		{
			return true;
		}
		virtual bool
		SymtabCommand(
		    const ByteBuffer &entries, const ByteBuffer &names)
		{
			return true;
		}
	};

	class SectionHandler {
	public:
		virtual ~SectionHandler() = default;
		virtual bool HandleSection(const Section &section) = 0;
	};

	class SectionMapper : public SectionHandler {
	public:
		explicit SectionMapper(SectionMap *map) : map_(map) {}
		bool
		HandleSection(const Section &section) override
		{
			(*map_)[section.section_name] = section;
			return true;
		}

	private:
		SectionMap *map_;
	};

	explicit Reader(Reporter *reporter) : reporter_(reporter) {}

	// Reads the header of the object file in [buffer, buffer + size). An
	// expected CPU type of -1 accepts any thin Mach-O file.
	bool Read(const uint8_t *buffer, size_t size, int32_t expected_cpu_type,
	    int32_t expected_cpu_subtype);

	int32_t
	cpu_type() const
	{
		return cpu_type_;
	}
	int32_t
	cpu_subtype() const
	{
		return cpu_subtype_;
	}
	uint32_t
	file_type() const
	{
		return file_type_;
	}
	uint32_t
	flags() const
	{
		return flags_;
	}
	bool
	bits_64() const
	{
		return bits_64_;
	}
	bool
	big_endian() const
	{
		return big_endian_;
	}

	bool WalkLoadCommands(LoadCommandHandler *handler) const;
	bool WalkSegmentSections(
	    const Segment &segment, SectionHandler *handler) const;
	bool MapSegmentSections(
	    const Segment &segment, SectionMap *section_map) const;

private:
	Reporter *reporter_;
	ByteBuffer buffer_;
	bool big_endian_ = false;
	bool bits_64_ = false;
	int32_t cpu_type_ = 0;
	int32_t cpu_subtype_ = 0;
	uint32_t file_type_ = 0;
	ByteBuffer load_commands_;
	uint32_t load_command_count_ = 0;
	uint32_t flags_ = 0;
};

} // namespace mach_o
} // namespace dumpkit
