#include "common/linux/file_id.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/hex.h"
#include "common/linux/elfutils.h"
#include "dumpkit/byte_cursor.h"

namespace dumpkit {
namespace os_linux {
namespace {

constexpr uint32_t kPtNote = 4;
constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtNote = 7;
constexpr uint32_t kNtGnuBuildId = 3;
constexpr size_t kTextHashLimit = 4096;

// Note fields are read in the host's byte order, like every ELF header field.
constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

uint32_t
Pad4(uint32_t x)
{
	return (x + 3) & ~uint32_t(3);
}

// Appends the descriptor of the first NT_GNU_BUILD_ID note in [start,
// start + length). The owner name is not compared. A note that would run past
// the range ends the walk of this range without a result.
bool
ElfClassBuildIDNoteIdentifier(
    const uint8_t *start, size_t length, std::vector<uint8_t> *identifier)
{
	ByteCursor notes(start, length, kHostBigEndian);
	while (!notes.at_end()) {
		uint32_t namesz, descsz, type;
		if (!notes.ReadU32(&namesz) || !notes.ReadU32(&descsz) ||
		    !notes.ReadU32(&type))
			return false;
		// Pad4 of a value near 2^32 wraps to 0 in the 32-bit arithmetic the note
		// layout uses; Skip still never passes the range.
		if (!notes.Skip(Pad4(namesz)))
			return false;
		if (type == kNtGnuBuildId) {
			const uint8_t *desc;
			if (descsz == 0 || !notes.ReadSpan(descsz, &desc))
				return false;
			identifier->insert(
			    identifier->end(), desc, desc + descsz);
			return true;
		}
		if (!notes.Skip(Pad4(descsz)))
			return false;
	}
	return false;
}

bool
FindElfBuildIDNote(const ElfImage &elf, std::vector<uint8_t> *identifier)
{
	std::vector<ElfSegment> segments;
	segments.reserve(2);
	if (FindElfSegments(elf.start(), elf.size(), kPtNote, &segments)) {
		for (const ElfSegment &segment : segments) {
			if (ElfClassBuildIDNoteIdentifier(
			        static_cast<const uint8_t *>(segment.start),
			        segment.size, identifier))
				return true;
		}
	}
	const void *section;
	size_t size;
	if (FindElfSection(elf.start(), elf.size(), ".note.gnu.build-id",
	        kShtNote, &section, &size))
		return ElfClassBuildIDNoteIdentifier(
		    static_cast<const uint8_t *>(section), size, identifier);
	return false;
}

// XOR of the 16-byte blocks that start in the first 4096 bytes of .text. The
// last block is taken whole even when it passes the section's end; bytes past
// the end of the file count as zero.
bool
HashElfTextSection(const ElfImage &elf, std::vector<uint8_t> *identifier)
{
	identifier->resize(kMDGUIDSize);
	const void *text;
	size_t size;
	if (!FindElfSection(
	        elf.start(), elf.size(), ".text", kShtProgbits, &text, &size))
		return false;
	std::fill(identifier->begin(), identifier->end(), 0);
	const uint8_t *p = static_cast<const uint8_t *>(text);
	const uint8_t *image_end = elf.start() + elf.size();
	const uint8_t *end = p + std::min(size, kTextHashLimit);
	for (; p < end; p += kMDGUIDSize) {
		const size_t available =
		    std::min<size_t>(kMDGUIDSize, image_end - p);
		for (size_t i = 0; i < available; i++)
			(*identifier)[i] ^= p[i];
	}
	return true;
}

} // namespace

bool
FileID::ElfFileIdentifierFromMappedFile(
    const void *image, size_t size, std::vector<uint8_t> *identifier)
{
	identifier->reserve(identifier->size() + kDefaultBuildIdSize);
	ElfImage elf(image, size);
	if (FindElfBuildIDNote(elf, identifier))
		return true;
	return HashElfTextSection(elf, identifier);
}

std::string
FileID::ConvertIdentifierToUUIDString(const std::vector<uint8_t> &identifier)
{
	uint8_t guid[kMDGUIDSize] = {};
	memcpy(
	    guid, identifier.data(), std::min(identifier.size(), kMDGUIDSize));
	std::reverse(guid, guid + 4);
	std::reverse(guid + 4, guid + 6);
	std::reverse(guid + 6, guid + 8);
	return HexEncode(guid, kMDGUIDSize);
}

std::string
FileID::ConvertIdentifierToString(const std::vector<uint8_t> &identifier)
{
	return HexEncode(identifier.data(), identifier.size());
}

} // namespace os_linux
} // namespace dumpkit
