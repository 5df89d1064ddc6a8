/*
 * Finds one architecture's object file inside a fat or thin Mach-O and passes its load commands to
 * a callback one at a time. WalkHeader has FindHeader turn a CPU type and subtype into a file
 * offset, then the 32-bit or 64-bit walk decodes the header there, records it as the current
 * header and lets WalkHeaderCore step through the commands. All input goes through ReadBytes,
 * which serves a file descriptor and a memory block alike. The callback can use ReadBytes and
 * CurrentHeader while the walk is running.
 */
#include "common/mac/macho_walker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "dumpkit/byte_cursor.h"

namespace MacFileUtilities {
namespace {

using dumpkit::ByteCursor;

// Records are decoded in this order, so a file of the other byte order shows a reversed magic
// (MH_CIGAM) and needs swapping afterwards.
constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Reads a record of T::kSize bytes at `offset` in host byte order.
template <typename T>
bool
ReadRecord(MachoWalker *walker, off_t offset, T *out)
{
	uint8_t raw[T::kSize];
	if (!walker->ReadBytes(raw, sizeof raw, offset))
		return false;
	ByteCursor cursor(raw, sizeof raw, kHostBigEndian);
	return DecodeFrom(&cursor, out);
}

bool
MatchesSubtype(int32_t subtype, int32_t wanted)
{
	return wanted == -1 || subtype == wanted;
}

} // namespace

// A failed open is not reported here: file_ becomes -1 and every later ReadBytes returns false.
MachoWalker::MachoWalker(
    const char *path, LoadCommandCallback callback, void *context)
    : callback_(callback), callback_context_(context)
{
	file_ = open(path, O_RDONLY | O_CLOEXEC);
}

// The block is borrowed, not copied, so it must outlive the walker. file_ stays -1, which leaves
// the destructor nothing to close.
MachoWalker::MachoWalker(const void *memory, size_t size,
    LoadCommandCallback callback, void *context)
    : memory_(static_cast<const uint8_t *>(memory)), memory_size_(size),
      callback_(callback), callback_context_(context)
{}

MachoWalker::~MachoWalker()
{
	if (file_ != -1)
		close(file_);
}

bool
MachoWalker::ReadBytes(void *buffer, size_t size, off_t offset)
{
	// Tested before the cast below, which would turn a negative offset into a huge unsigned one.
	if (offset < 0)
		return false;
	if (memory_) {
		const uint64_t start = static_cast<uint64_t>(offset);
		if (dumpkit::RangeFits(start, size, memory_size_)) {
			memcpy(buffer, memory_ + start, size);
			return true;
		}
		// A range that runs off the end still delivers the bytes that exist, as a short pread
		// would, and fails all the same. Reading 8 bytes at offset 96 of a 100-byte block copies 4
		// and returns false.
		if (start < memory_size_)
			memcpy(buffer, memory_ + start, memory_size_ - start);
		return false;
	}
	if (file_ == -1)
		return false;
	// pread leaves the descriptor's position alone, so a callback may read elsewhere in the middle
	// of a walk.
	ssize_t n = pread(file_, buffer, size, offset);
	return n >= 0 && static_cast<size_t>(n) == size;
}

bool
MachoWalker::CurrentHeader(mach_header_64 *header, off_t *offset)
{
	if (!in_walk_)
		return false;
	*header = current_header_;
	*offset = current_header_offset_;
	return true;
}

bool
MachoWalker::WalkHeader(int32_t cpu_type, int32_t cpu_subtype)
{
	off_t offset;
	if (!FindHeader(cpu_type, cpu_subtype, offset))
		return false;
	// The requested type decides the header layout, not the magic: CPU_TYPE_X86_64 is 0x01000007
	// and carries the ABI64 bit, CPU_TYPE_X86 is 7 and does not.
	if (cpu_type & CPU_ARCH_ABI64)
		return WalkHeader64AtOffset(offset);
	return WalkHeaderAtOffset(offset);
}

bool
MachoWalker::FindHeader(int32_t cpu_type, int32_t cpu_subtype, off_t &offset)
{
	uint8_t magic_bytes[4];
	if (!ReadBytes(magic_bytes, 4, 0))
		return false;
	uint32_t magic;
	// Read as big-endian, the magic reflects the file's own byte order on any host: a
	// little-endian 64-bit file starts cf fa ed fe and gives MH_CIGAM_64.
	ByteCursor(magic_bytes, 4, /*big_endian=*/true).ReadU32(&magic);

	if (magic == FAT_MAGIC || magic == FAT_CIGAM) {
		// Fat headers are big-endian whatever the members are.
		uint8_t raw[fat_header::kSize];
		if (!ReadBytes(raw, sizeof raw, 0))
			return false;
		fat_header header;
		ByteCursor cursor(raw, sizeof raw, /*big_endian=*/true);
		DecodeFrom(&cursor, &header);
		if (header.nfat_arch == 0)
			return false;
		off_t entry_offset = fat_header::kSize;
		// Entries of 20 bytes follow the 8-byte header, at 8, 28, 48 and so on. An inflated
		// nfat_arch ends at the first entry that cannot be read in full.
		for (uint32_t i = 0; i < header.nfat_arch;
		     i++, entry_offset += kFatArchSize) {
			uint8_t entry_raw[kFatArchSize];
			if (!ReadBytes(
			        entry_raw, sizeof entry_raw, entry_offset))
				return false;
			fat_arch arch;
			ByteCursor entry(
			    entry_raw, sizeof entry_raw, /*big_endian=*/true);
			DecodeFrom(&entry, &arch);
			if (static_cast<int32_t>(arch.cputype) == cpu_type &&
			    MatchesSubtype(
			        static_cast<int32_t>(arch.cpusubtype),
			        cpu_subtype)) {
				offset = arch.offset;
				return true;
			}
		}
		return false;
	}

	if (magic == MH_MAGIC || magic == MH_MAGIC_64 || magic == MH_CIGAM ||
	    magic == MH_CIGAM_64) {
		// The 32-bit header serves for 64-bit files too, because both layouts begin with the same
		// seven fields, including the CPU type and subtype.
		mach_header header;
		if (!ReadRecord(this, 0, &header))
			return false;
		const bool file_big_endian =
		    magic == MH_MAGIC || magic == MH_MAGIC_64;
		if (file_big_endian != kHostBigEndian)
			dumpkit_swap_mach_header(&header);
		if (header.cputype == cpu_type &&
		    MatchesSubtype(header.cpusubtype, cpu_subtype)) {
			offset = 0;
			return true;
		}
	}
	return false;
}

bool
MachoWalker::WalkHeaderAtOffset(off_t offset)
{
	mach_header header;
	if (!ReadRecord(this, offset, &header))
		return false;
	const bool swap = header.magic == MH_CIGAM;
	if (swap)
		dumpkit_swap_mach_header(&header);
	// Stored before the walk because WalkHeaderCore takes sizeofcmds from it and callbacks fetch
	// it through CurrentHeader. The 32-bit header is widened with a zero reserved field, so
	// callers see one type.
	current_header_ = mach_header_64{header.magic, header.cputype,
	    header.cpusubtype, header.filetype, header.ncmds, header.sizeofcmds,
	    header.flags, 0};
	current_header_size_ = mach_header::kSize;
	current_header_offset_ = offset;
	in_walk_ = true;
	bool result =
	    WalkHeaderCore(offset + mach_header::kSize, header.ncmds, swap);
	in_walk_ = false;
	return result;
}

bool
MachoWalker::WalkHeader64AtOffset(off_t offset)
{
	mach_header_64 header;
	if (!ReadRecord(this, offset, &header))
		return false;
	const bool swap = header.magic == MH_CIGAM_64;
	if (swap)
		dumpkit_swap_mach_header_64(&header);
	current_header_ = header;
	current_header_size_ = mach_header_64::kSize;
	current_header_offset_ = offset;
	in_walk_ = true;
	bool result =
	    WalkHeaderCore(offset + mach_header_64::kSize, header.ncmds, swap);
	in_walk_ = false;
	return result;
}

bool
MachoWalker::WalkHeaderCore(
    off_t offset, uint32_t number_of_commands, bool swap)
{
	// Commands must lie inside the sizeofcmds bytes after the header, and each
	// must be at least a command header long, so every walk moves forward and
	// ends after at most sizeofcmds / 8 commands.
	const uint64_t region_end =
	    static_cast<uint64_t>(offset) + current_header_.sizeofcmds;
	for (uint32_t i = 0; i < number_of_commands; i++) {
		load_command cmd;
		if (!ReadRecord(this, offset, &cmd))
			return false;
		if (swap)
			dumpkit_swap_load_command(&cmd);
		// The sum is taken in 64 bits so a large cmdsize cannot wrap past the check. With commands
		// from 32 and sizeofcmds 200 the region ends at 232, so a 16-byte command at 224 is
		// refused.
		if (cmd.cmdsize < load_command::kSize ||
		    static_cast<uint64_t>(offset) + cmd.cmdsize > region_end)
			return false;
		// Only the leading load_command fields are passed; a callback needing the rest reads it at
		// `offset` and applies `swap` itself. With no callback the loop just checks the command
		// sizes.
		if (callback_ &&
		    !callback_(this, &cmd, offset, swap, callback_context_))
			break;
		offset += cmd.cmdsize;
	}
	return true;
}

} // namespace MacFileUtilities
