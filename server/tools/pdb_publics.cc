// Reads a PDB's streams whole (every page checked against the file) and
// lists its public symbols: S_PUB32 records of the symbol record stream,
// at the relative virtual address of their section plus offset.
#include "pdb_publics.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// The smallest file Open accepts: it holds the fields read at 32 and 44 and the first entry of the
// root list at 52.
constexpr size_t kSuperblockSize = 56;
constexpr uint32_t kAbsent = 0xFFFFFFFFu;
constexpr size_t kDbiStream = 3;
constexpr size_t kDbiHeaderSize = 64;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kDbgSectionHeaders = 5; // index in the optional debug header
constexpr uint16_t kPub32 = 0x110E;
// Bound on the directory and on each stream, tested before Read reserves memory.
constexpr uint64_t kStreamMax = 1ull << 31;

// Each byte is widened before its shift, so p[3] << 24 cannot overflow a signed int, and p needs
// no alignment.
uint32_t
le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
	    uint32_t(p[3]) << 24;
}
uint16_t
le16(const uint8_t *p)
{
	return uint16_t(p[0] | p[1] << 8);
}

// Open maps the file and decodes the directory into sizes_ and pages_, one entry per stream;
// Stream then joins a stream's scattered pages into a string. Call Open first and go on only if it
// returned true. The strings are copies and outlive the mapping.
class Msf {
public:
	~Msf()
	{
		if (data_ != nullptr)
			munmap(const_cast<uint8_t *>(data_), size_);
	}
	bool
	Open(const char *path, std::string *error)
	{
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		struct stat st;
		if (fd < 0 || fstat(fd, &st) != 0 ||
		    st.st_size < off_t(kSuperblockSize)) {
			if (fd >= 0)
				close(fd);
			*error = "cannot read the file";
			return false;
		}
		size_ = size_t(st.st_size);
		void *p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
		// The mapping stays valid once the descriptor is closed, so no later return has to close
		// it.
		close(fd);
		if (p == MAP_FAILED) {
			*error = "cannot map the file";
			return false;
		}
		data_ = static_cast<const uint8_t *>(p);
		page_ = le32(data_ + 32);
		uint32_t dir_size = le32(data_ + 44);
		if (page_ < 4 || dir_size == 0 || dir_size > kStreamMax)
			return Corrupt(error);
		// Both counts round up. A directory of 5000 bytes with 4096-byte pages takes 2 pages;
		// their numbers fill 8 bytes, so the root list has 1 entry.
		uint64_t dir_pages = (uint64_t(dir_size) + page_ - 1) / page_;
		uint64_t roots = (4 * dir_pages + page_ - 1) / page_;
		if (!Contains(52, 4 * roots))
			return Corrupt(error);
		std::vector<uint32_t> dir_list;
		for (uint64_t r = 0; r < roots; r++) {
			uint64_t at =
			    uint64_t(le32(data_ + 52 + 4 * r)) * page_;
			if (!Contains(at, page_))
				return Corrupt(error);
			// A root page holds page_ / 4 page numbers; the second condition stops at dir_pages,
			// before the unused rest of the last root page.
			for (uint32_t k = 0;
			     k < page_ / 4 && dir_list.size() < dir_pages; k++)
				dir_list.push_back(le32(data_ + at + 4 * k));
		}
		std::string dir;
		if (!Read(dir_list, dir_size, &dir))
			return Corrupt(error);
		const uint8_t *d =
		    reinterpret_cast<const uint8_t *>(dir.data());
		size_t at = 0;
		auto next = [&](uint32_t *v) {
			if (dir.size() - at < 4)
				return false;
			*v = le32(d + at);
			at += 4;
			return true;
		};
		uint32_t count;
		// Every stream needs a 4-byte size in the directory, so this bounds count before the
		// vectors are resized. 4ull keeps the product from wrapping in 32 bits.
		if (!next(&count) || 4ull * count > dir.size())
			return Corrupt(error);
		sizes_.resize(count);
		pages_.resize(count);
		for (uint32_t &s : sizes_) {
			if (!next(&s))
				return Corrupt(error);
			// An absent stream has no page numbers in the directory; left as it is, the size would
			// make the loop below consume entries of later streams.
			if (s == kAbsent)
				s = 0;
		}
		for (uint32_t i = 0; i < count; i++) {
			for (uint64_t n =
			         (uint64_t(sizes_[i]) + page_ - 1) / page_;
			     n > 0; n--) {
				uint32_t p;
				if (!next(&p))
					return Corrupt(error);
				pages_[i].push_back(p);
			}
		}
		return true;
	}
	// A whole stream; false for an absent stream or pages outside the file.
	bool
	Stream(size_t index, std::string *out) const
	{
		if (index >= sizes_.size() || sizes_[index] == 0)
			return false;
		return Read(pages_[index], sizes_[index], out);
	}

private:
	bool
	Corrupt(std::string *error)
	{
		*error = "file may be corrupt or truncated";
		return false;
	}
	bool
	Contains(uint64_t at, uint64_t n) const
	{
		// Compared by subtraction because at + n could wrap for offsets taken from the file.
		return at <= size_ && n <= size_ - at;
	}
	bool
	Read(const std::vector<uint32_t> &pages, uint64_t size,
	    std::string *out) const
	{
		if (size > kStreamMax ||
		    (size + page_ - 1) / page_ > pages.size())
			return false;
		out->clear();
		out->reserve(size);
		for (uint32_t p : pages) {
			// The last page is usually partial: 5000 bytes in 4096-byte pages are copied as 4096
			// and then 904. Surplus pages are ignored.
			uint64_t n = size - out->size() < page_
			    ? size - out->size()
			    : page_;
			if (n == 0)
				break;
			uint64_t at = uint64_t(p) * page_;
			if (!Contains(at, n))
				return false;
			out->append(
			    reinterpret_cast<const char *>(data_ + at), n);
		}
		return out->size() == size;
	}

	const uint8_t *data_ = nullptr;
	size_t size_ = 0;
	uint32_t page_ = 0;
	std::vector<uint32_t> sizes_;
	std::vector<std::vector<uint32_t>> pages_;
};

const char *
arch_name(uint16_t machine)
{
	switch (machine) {
	case 0x8664:
		return "x86_64";
	case 0x14C:
		return "x86";
	case 0xAA64:
		return "arm64";
	case 0x1C4:
		return "arm";
	default:
		return "unknown";
	}
}

// Keeps control characters, a newline above all, out of the line-based output. Bytes from 0x80 up
// pass, so UTF-8 names are kept.
bool
printable(const char *s, size_t n)
{
	if (n == 0)
		return false;
	for (size_t i = 0; i < n; i++)
		if (static_cast<unsigned char>(s[i]) < 0x20)
			return false;
	return true;
}

} // namespace

// Takes the section addresses from the stream named in the debug header, then resolves each public
// symbol against them. Only an unreadable container or DBI stream fails; without section headers
// or records the text is just the MODULE line.
bool
pdb_module_text(const char *path, const std::string &debug_id,
    const std::string &name, std::string *text, std::string *error)
{
	Msf msf;
	if (!msf.Open(path, error))
		return false;
	std::string dbi;
	if (!msf.Stream(kDbiStream, &dbi) || dbi.size() < kDbiHeaderSize) {
		*error = "Invalid DebugInfo stream";
		return false;
	}
	const uint8_t *h = reinterpret_cast<const uint8_t *>(dbi.data());
	const int16_t records_stream = int16_t(le16(h + 20));
	const uint16_t machine = le16(h + 58);
	// The debug header lies behind the other substreams, so its offset is the fixed header plus
	// their six sizes. The sum is 64-bit and cannot wrap.
	uint64_t dbg_at = kDbiHeaderSize;
	for (size_t field : {24, 28, 32, 36, 40, 52})
		dbg_at += le32(h + field);
	const uint64_t dbg_size = le32(h + 48);

	std::vector<uint32_t> section_rva;
	if (dbg_at <= dbi.size() && dbg_size <= dbi.size() - dbg_at &&
	    dbg_size >= 2 * (kDbgSectionHeaders + 1)) {
		// Read as signed: 0xFFFF becomes -1, meaning there is no such stream.
		int16_t stream =
		    int16_t(le16(h + dbg_at + 2 * kDbgSectionHeaders));
		std::string sections;
		if (stream >= 0 && msf.Stream(size_t(stream), &sections)) {
			const uint8_t *s =
			    reinterpret_cast<const uint8_t *>(sections.data());
			for (size_t at = 0;
			     at + kSectionHeaderSize <= sections.size();
			     at += kSectionHeaderSize)
				section_rva.push_back(le32(s + at + 12));
		}
	}

	// Keyed by address, so the output is sorted; of several symbols at one address, emplace keeps
	// the first.
	std::map<uint64_t, std::string> publics;
	std::string records;
	if (records_stream >= 0 &&
	    msf.Stream(size_t(records_stream), &records)) {
		const uint8_t *r =
		    reinterpret_cast<const uint8_t *>(records.data());
		size_t at = 0;
		while (records.size() - at >= 4) {
			// len does not count its own two bytes. A length too short for the kind or running
			// past the stream ends the walk, and the symbols found so far are kept.
			const size_t len = le16(r + at);
			if (len < 2 || len > records.size() - at - 2)
				break;
			const uint16_t kind = le16(r + at + 2);
			// flags u32, offset u32, segment u16, then the name.
			if (kind == kPub32 && len >= 2 + 10 + 1) {
				const uint32_t offset = le32(r + at + 8);
				const uint16_t segment = le16(r + at + 12);
				const char *name_at =
				    reinterpret_cast<const char *>(r + at + 14);
				// The record ends at at + 2 + len and the name starts at at + 14, which leaves len
				// - 12 bytes. The bound holds even if the terminating NUL is missing.
				const size_t name_len =
				    strnlen(name_at, len - 12);
				// Segments count from 1. Segment 1 with its section at 0x1000 and offset 0x20
				// gives address 0x1020.
				if (segment >= 1 &&
				    segment <= section_rva.size() &&
				    printable(name_at, name_len))
					publics.emplace(
					    uint64_t(section_rva[segment - 1]) +
					        offset,
					    std::string(name_at, name_len));
			}
			at += 2 + len;
		}
	}

	*text = "MODULE windows " + std::string(arch_name(machine)) + " " +
	    debug_id + " " + name + "\n";
	char line[64];
	for (const auto &[address, symbol] : publics) {
		snprintf(line, sizeof line, "PUBLIC %" PRIx64 " 0 ", address);
		*text += line;
		*text += symbol;
		*text += '\n';
	}
	return true;
}
