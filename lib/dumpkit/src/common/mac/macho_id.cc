/*
 * Computes an identifier by walking the load commands of one architecture with a callback. The
 * UUID path copies an LC_UUID record into a search struct on the caller's stack; the MD5 path
 * passes the MachoID itself as context and feeds section bytes into its digest. Records are
 * decoded in host byte order and swapped afterwards when the walker asks for it. The digest state
 * lives in the object, so two MD5 calls must not run on one MachoID at the same time.
 */
#include "common/mac/macho_id.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "dumpkit/byte_cursor.h"

namespace MacFileUtilities {
namespace {

constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
constexpr size_t kChunkSize = 4096;

template <typename T>
bool
ReadRecord(MachoWalker *walker, off_t offset, T *out)
{
	uint8_t raw[T::kSize];
	if (!walker->ReadBytes(raw, sizeof raw, offset))
		return false;
	// Decodes in host order; the callbacks then reverse the fields if their swap flag is set.
	dumpkit::ByteCursor cursor(raw, sizeof raw, kHostBigEndian);
	return DecodeFrom(&cursor, out);
}

void
CopyPath(char (&dest)[4096], const char *path)
{
	strncpy(dest, path ? path : "", sizeof dest - 1);
	dest[sizeof dest - 1] = '\0';
}

struct UUIDSearch {
	dumpkit_uuid_command command;
	bool found;
};

// Feeds the sections of one segment command to the digest. Section records
// are read only inside the command's own bytes.
template <typename Segment, typename Section>
bool
FeedSegment(MachoWalker *walker, const load_command *cmd, off_t offset,
    bool swap, void (*swap_segment)(Segment *),
    void (*swap_sections)(Section *, uint32_t),
    const std::function<void(off_t, size_t)> &update)
{
	Segment segment;
	if (!ReadRecord(walker, offset, &segment))
		return false;
	// nsects must be in host order before the loop below uses it as its bound.
	if (swap)
		swap_segment(&segment);
	// Section offsets count from the start of this architecture's image, so its header offset is
	// added to get a position in a fat file.
	mach_header_64 header;
	off_t header_offset;
	if (!walker->CurrentHeader(&header, &header_offset))
		return false;
	off_t section_offset = offset + Segment::kSize;
	const off_t command_end = offset + cmd->cmdsize;
	for (uint32_t i = 0; i < segment.nsects;
	     i++, section_offset += Section::kSize) {
		// The end of the record is tested before it is read, so an nsects too large for cmdsize
		// fails here. A 32-bit segment command of 56 + 68 bytes holds one section, and i = 1 is
		// refused.
		if (section_offset + off_t(Section::kSize) > command_end)
			return false;
		Section sec;
		if (!ReadRecord(walker, section_offset, &sec))
			return false;
		if (swap)
			swap_sections(&sec, 1);
		if ((sec.flags & SECTION_TYPE) != S_ZEROFILL && sec.offset != 0)
			update(header_offset + off_t(sec.offset),
			    static_cast<size_t>(sec.size));
	}
	return true;
}

} // namespace

MachoID::MachoID(const char *path)
{
	CopyPath(path_, path);
}

MachoID::MachoID(const void *memory, size_t size)
    : memory_(memory), memory_size_(size)
{
	CopyPath(path_, "");
}

bool
MachoID::WalkHeader(int32_t cpu_type, int32_t cpu_subtype,
    LoadCommandCallback callback, void *context)
{
	std::unique_ptr<MachoWalker> walker = memory_
	    ? std::make_unique<MachoWalker>(
	          memory_, memory_size_, callback, context)
	    : std::make_unique<MachoWalker>(path_, callback, context);
	return walker->WalkHeader(cpu_type, cpu_subtype);
}

bool
MachoID::UUIDCommand(
    int32_t cpu_type, int32_t cpu_subtype, unsigned char identifier[16])
{
	UUIDSearch search{};
	if (!WalkHeader(cpu_type, cpu_subtype, UUIDWalkerCB, &search) ||
	    !search.found)
		return false;
	memcpy(identifier, search.command.uuid, 16);
	return true;
}

bool
MachoID::MD5(
    int32_t cpu_type, int32_t cpu_subtype, unsigned char identifier[16])
{
	// Set before the walk because WalkerCB reaches both through this object; MD5Init also drops
	// what an earlier call fed in.
	update_function_ = &MachoID::UpdateMD5;
	dumpkit::MD5Init(&md5_context_);
	if (!WalkHeader(cpu_type, cpu_subtype, WalkerCB, this))
		return false;
	dumpkit::MD5Final(identifier, &md5_context_);
	return true;
}

void
MachoID::Update(MachoWalker *walker, off_t offset, size_t size)
{
	if (!update_function_)
		return;
	uint8_t buffer[kChunkSize];
	while (size > 0) {
		// Reads at most 4096 bytes at a time: a 10000-byte section goes in as 4096, 4096 and 1808.
		const size_t chunk = std::min(size, kChunkSize);
		if (!walker->ReadBytes(buffer, chunk, offset))
			return;
		(this->*update_function_)(buffer, chunk);
		offset += chunk;
		size -= chunk;
	}
}

void
MachoID::UpdateMD5(const uint8_t *bytes, size_t size)
{
	dumpkit::MD5Update(&md5_context_, bytes, size);
}

bool
MachoID::UUIDWalkerCB(MachoWalker *walker, load_command *cmd, off_t offset,
    bool swap, void *context)
{
	if (cmd->cmd != LC_UUID)
		return true;
	UUIDSearch *search = static_cast<UUIDSearch *>(context);
	// A command cut short by the end of the file gives no UUID.
	if (ReadRecord(walker, offset, &search->command)) {
		if (swap)
			dumpkit_swap_uuid_command(&search->command);
		search->found = true;
	}
	// False for an LC_UUID whether or not it could be read; found alone tells the two apart.
	return false;
}

bool
MachoID::WalkerCB(MachoWalker *walker, load_command *cmd, off_t offset,
    bool swap, void *context)
{
	MachoID *self = static_cast<MachoID *>(context);
	auto update = [self, walker](off_t at, size_t size) {
		self->Update(walker, at, size);
	};
	if (cmd->cmd == LC_SEGMENT)
		return FeedSegment<segment_command, section>(walker, cmd,
		    offset, swap, dumpkit_swap_segment_command,
		    dumpkit_swap_section, update);
	if (cmd->cmd == LC_SEGMENT_64)
		return FeedSegment<segment_command_64, section_64>(walker, cmd,
		    offset, swap, dumpkit_swap_segment_command_64,
		    dumpkit_swap_section_64, update);
	return true;
}

} // namespace MacFileUtilities
