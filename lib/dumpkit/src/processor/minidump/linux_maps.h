// The Linux maps stream (a copy of /proc/<pid>/maps) and the parser of that
// text, usable on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dumpkit/processor/minidump/minidump.h"

namespace dumpkit {

struct MappedMemoryRegion {
	enum Permission : uint8_t {
		READ = 1,
		WRITE = 2,
		EXECUTE = 4,
		PRIVATE = 8
	};
	uint64_t start = 0;
	uint64_t end = 0; // just past the mapping
	uint64_t offset = 0;
	uint8_t permissions = 0;
	uint8_t major_device = 0;
	uint8_t minor_device = 0;
	uint64_t inode = 0;
	std::string path; // may be empty, may hold blanks
	std::string line; // the whole line
};

// On true *regions_out holds exactly the parsed regions; on false it is
// untouched and no region of the input is kept.
bool ParseProcMaps(
    const std::string &input, std::vector<MappedMemoryRegion> *regions_out);

// One line of maps text (without its line end) read as the parser reads
// it: by either of its two readings, or by one alone (kKernelForm answers
// false for a line not in the kernel's own form even when valid). Both
// readings give the same for every line the first takes.
enum class MapsLineReading { kAny, kKernelForm, kScan };
bool ParseProcMapsLine(std::string_view line, MapsLineReading reading,
    MappedMemoryRegion *out);

// One mapping of a maps text as the dump reader keeps it: its values and a
// view of its path into the text, which must outlive it.
class MinidumpLinuxMaps {
public:
	uint64_t
	GetBase() const
	{
		return start_;
	}
	uint64_t
	GetSize() const
	{
		return end_ - start_;
	}
	uint64_t
	GetEnd() const
	{
		return end_;
	}
	bool
	IsReadable() const
	{
		return permissions_ & MappedMemoryRegion::READ;
	}
	bool
	IsWriteable() const
	{
		return permissions_ & MappedMemoryRegion::WRITE;
	}
	bool
	IsExecutable() const
	{
		return permissions_ & MappedMemoryRegion::EXECUTE;
	}
	bool
	IsPrivate() const
	{
		return permissions_ & MappedMemoryRegion::PRIVATE;
	}
	uint64_t
	GetOffset() const
	{
		return offset_;
	}
	uint8_t
	GetMajorDevice() const
	{
		return major_device_;
	}
	uint8_t
	GetMinorDevice() const
	{
		return minor_device_;
	}
	uint64_t
	GetInode() const
	{
		return inode_;
	}
	// May be empty, may hold blanks ("/lib/a b.so (deleted)").
	std::string_view
	GetPathname() const
	{
		return path_;
	}
	// A mapping is kept only once its line was read whole.
	bool
	valid() const
	{
		return true;
	}

private:
	friend bool ParseProcMapsViews(
	    std::string_view text, std::vector<MinidumpLinuxMaps> *out);
	uint64_t start_ = 0;
	uint64_t end_ = 0; // just past the mapping
	uint64_t offset_ = 0;
	uint64_t inode_ = 0;
	std::string_view path_;
	uint8_t permissions_ = 0;
	uint8_t major_device_ = 0;
	uint8_t minor_device_ = 0;
};

// The maps text read in one pass into mappings whose paths are views into
// `text`, refused as ParseProcMaps refuses it (on false *out is empty).
bool ParseProcMapsViews(
    std::string_view text, std::vector<MinidumpLinuxMaps> *out);

// The Linux maps stream. Reading it checks every line and keeps only the
// executable ranges; it copies nothing of a dump read from memory (the
// mappings' paths point into the dump's bytes, which outlive the reader);
// from a file, the text is read once into the list.
class MinidumpLinuxMapsList : public MinidumpStream {
public:
	static constexpr uint32_t kStreamType = MD_LINUX_MAPS;
	explicit MinidumpLinuxMapsList(Minidump *minidump)
	    : MinidumpStream(minidump)
	{}
	bool Read(uint32_t expected_size) override;

	unsigned int
	get_maps_count() const
	{
		return valid_ ? count_ : 0;
	}
	// The first mapping in stream order with start <= address < end,
	// found by a binary search over the mappings sorted by start.
	const MinidumpLinuxMaps *GetLinuxMapsForAddress(uint64_t address) const;
	// In stream order.
	const MinidumpLinuxMaps *GetLinuxMapsAtIndex(unsigned int index) const;
	// The executable mappings' ranges [start, end), sorted by start, those
	// that overlap (a stream not written by the kernel) merged, so that
	// the one starting last at or below an address is the only one that
	// can hold it. Empty when the stream was not read.
	const std::vector<std::pair<uint64_t, uint64_t>> &
	executable_ranges() const
	{
		return executable_;
	}

private:
	std::string text_; // the stream's text when it could not be viewed
	std::string_view text_view_; // the text read (of the dump or text_)
	uint32_t count_ = 0; // the mappings (lines) of the text
	// The mappings in stream order, made from the text when one is first
	// asked for (a walk asks only for the executable ranges).
	void Make() const;
	mutable std::vector<MinidumpLinuxMaps> maps_;
	// Indexes into maps_ sorted by start (stream order among equal
	// starts), and for each position the largest end up to it: made by
	// the first look-up of an address (one load at a time reads a dump).
	void Index() const;
	mutable std::vector<uint32_t> by_start_;
	mutable std::vector<uint64_t> reach_;
	std::vector<std::pair<uint64_t, uint64_t>> executable_;
};

} // namespace dumpkit
