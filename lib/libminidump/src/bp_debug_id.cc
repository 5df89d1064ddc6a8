// Debug identifiers of uploaded PDB, PE, ELF and Mach-O files. PDB and PE
// files are mapped and only their headers read, every read checked against
// the file's end; ELF and Mach-O files go through the full symbol readers.
#include "libminidump/bp_debug_id.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dumpkit/common/linux/dump_symbols.h"
#include "dumpkit/common/mac/arch_utilities.h"
#include "dumpkit/common/mac/symdump.h"
#include "dumpkit/common/module.h"

namespace {

// Exactly 32 bytes with no terminator added. The signature ends in zero bytes, so it has to be
// compared with memcmp over its full size, not as a C string.
constexpr char kMsfSignature[32] = {'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't',
    ' ', 'C', '/', 'C', '+', '+', ' ', 'M', 'S', 'F', ' ', '7', '.', '0', '0',
    '\r', '\n', 0x1a, 'D', 'S', 0, 0, 0};
constexpr size_t kMsfHeaderSize = 52; // up to the root index pages
constexpr size_t kDbiHeaderSize = 64;
constexpr size_t kNameIndexHeaderSize = 32;
constexpr uint32_t kAbsentStream = 0xFFFFFFFFu;
constexpr size_t kStreamInfo = 1;
constexpr size_t kStreamDbi = 3;
// The 4-byte PE signature, the 20-byte file header and the 240-byte 64-bit optional header: 4 + 20
// + 240 = 264.
constexpr size_t kNtHeadersSize = 264;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kDebugDirectorySize = 28;
constexpr uint32_t kDebugTypeCodeView = 2;
// The characters "RSDS" as le32 reads them: 'R' (0x52) is the lowest byte and the final 'S' (0x53)
// the highest.
constexpr uint32_t kRsds = 0x53445352;
constexpr size_t kCodeViewHeaderSize = 24;

// Stores the message pointer without copying the text, so the message must outlive the call;
// string literals do. A null `be` means the caller wants no details. The malformed flag is left
// alone here, and unreadable() sets it.
void
set_error(bp_minidump_error_t *be, const char *message, uint64_t code = 0)
{
	if (be != nullptr) {
		be->message = message;
		be->error_code = code;
	}
}

// Truncates to fit and terminates the result: with len 8, a 10-character text gives 7 characters
// and the zero. A null or zero-length buffer is left untouched.
void
copy_text(char *out, size_t len, const std::string &text)
{
	if (out == nullptr || len == 0)
		return;
	size_t n = text.size() < len - 1 ? text.size() : len - 1;
	memcpy(out, text.data(), n);
	out[n] = '\0';
}

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter. Each byte is widened to unsigned before its shift, because shifting a promoted int by 24
// could reach the sign bit.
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

// The first three GUID fields are stored little-endian and printed as numbers, so bytes 78 56 34
// 12 give "12345678"; the last eight bytes print in file order. The age follows in lowercase hex
// without padding, 10 as "a". That makes 32 digits plus 1 to 8 more, so 41 bytes hold any result
// and a shorter buffer truncates it.
void
format_guid_age(char *out, size_t len, const uint8_t *guid, uint32_t age)
{
	snprintf(out, len, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%x",
	    le32(guid), le16(guid + 4), le16(guid + 6), guid[8], guid[9],
	    guid[10], guid[11], guid[12], guid[13], guid[14], guid[15], age);
}

// A read-only private mapping of a whole file.
class Mapping {
public:
	~Mapping()
	{
		// data_ is set once mmap has succeeded, so a failed Open or an empty file leaves nothing
		// to unmap. Open is meant to be called once per object, since it does not release an
		// earlier mapping.
		if (data_ != nullptr)
			munmap(const_cast<uint8_t *>(data_), size_);
	}
	// 0 on success, else 1 open, 2 stat, 3 map.
	int
	Open(const char *path)
	{
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return 1;
		struct stat st;
		if (fstat(fd, &st) != 0) {
			close(fd);
			return 2;
		}
		size_ = st.st_size > 0 ? size_t(st.st_size) : 0;
		// mmap refuses a length of zero, so an empty file counts as success with null data and
		// size 0. Callers must check the size before they read.
		if (size_ == 0) {
			close(fd);
			return 0;
		}
		void *p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
		// The mapping stays valid after its descriptor is closed, so the descriptor can go before
		// the result is even examined.
		close(fd);
		if (p == MAP_FAILED) {
			// With the size back at 0, Contains refuses every non-empty range, and no caller can
			// be led to the null data pointer.
			size_ = 0;
			return 3;
		}
		data_ = static_cast<const uint8_t *>(p);
		return 0;
	}
	const uint8_t *
	data() const
	{
		return data_;
	}
	size_t
	size() const
	{
		return size_;
	}
	bool
	Contains(uint64_t offset, uint64_t length) const
	{
		// Subtracting after the first test avoids the wrap that offset + length could suffer. With
		// size 100, offset 90 and length 20, the test is 20 <= 10, which fails.
		return offset <= size_ && length <= size_ - offset;
	}

private:
	const uint8_t *data_ = nullptr;
	size_t size_ = 0;
};

// Opens m on the file; false, with the system's failure set, when the file
// cannot be opened, examined or mapped. `pdb`: the message names a pdb file.
bool
open_mapping(Mapping &m, const char *filepath, bool pdb, bp_minidump_error_t *be)
{
	static const char *const texts[2][3] = {
	    {"failed to open file", "failed to stat file",
	        "failed to mmap file"},
	    {"failed to open pdb file", "failed to stat pdb file",
	        "failed to mmap pdb file"}};
	int step = m.Open(filepath);
	if (step < 1 || step > 3)
		return true;
	// The row is chosen by `pdb` and the column by the failed step: step 2 with pdb true gives
	// "failed to stat pdb file".
	set_error(be, texts[pdb][step - 1], BP_DEBUG_ID_E_SYSTEM);
	return false;
}

// One stream of a PDB, read through its page list.
struct Stream {
	uint32_t size = 0;
	std::vector<uint32_t> pages;
};

// Copies the first n bytes of a stream; throws on pages outside the stream
// or the file.
void
stream_read(const Mapping &m, uint32_t page_size, const Stream &s, uint8_t *out,
    size_t n)
{
	// A stream's pages may lie anywhere in the file, so the copy goes page by page, with a shorter
	// last piece. The limit is the page list, not s.size. A 64-byte read takes one page of 4096
	// bytes, but sixteen pages of 4.
	size_t done = 0;
	size_t index = 0;
	while (done < n) {
		if (index >= s.pages.size())
			throw std::runtime_error(
			    "Requesting offset outside of page range");
		uint64_t start = uint64_t(s.pages[index]) * page_size;
		size_t piece = n - done < page_size ? n - done : page_size;
		if (!m.Contains(start, piece))
			throw std::runtime_error("page out of bound");
		memcpy(out + done, m.data() + start, piece);
		done += piece;
		index++;
	}
}

bool
pdb_parse_debug_id(
    const Mapping &m, char *buffer, size_t bufsize, bp_minidump_error_t *be)
{
	const char *corrupt = "file may be corrupt or truncated";
	if (m.size() < sizeof kMsfSignature ||
	    memcmp(m.data(), kMsfSignature, sizeof kMsfSignature)) {
		set_error(be, "invalid pdb signature");
		return false;
	}
	if (m.size() < kMsfHeaderSize) {
		set_error(be, corrupt);
		return false;
	}
	// After the 32-byte signature come 32-bit fields: the page size at 32 and the directory's byte
	// size at 44.
	const uint32_t page_size = le32(m.data() + 32);
	const uint32_t dir_size = le32(m.data() + 44);
	// A page must hold at least one page number; both sizes of 0 describe no
	// valid file and would divide by zero below.
	if (page_size < 4 || dir_size == 0) {
		set_error(be, corrupt);
		return false;
	}
	// Both divisions round up, in 64 bits so the sums cannot wrap. With 4096-byte pages, a
	// 10000-byte directory needs 3 pages; their 3 page numbers take 12 bytes, so 1 root page lists
	// them.
	const uint64_t dir_pages =
	    (uint64_t(dir_size) + page_size - 1) / page_size;
	const uint64_t root_pages = (4 * dir_pages + page_size - 1) / page_size;
	if (!m.Contains(kMsfHeaderSize, 4 * root_pages)) {
		set_error(be, corrupt);
		return false;
	}
	std::vector<uint32_t>
	    directory; // page numbers of the directory's pages
	for (uint64_t i = 0; i < root_pages && directory.size() < dir_pages;
	     i++) {
		uint32_t root = le32(m.data() + kMsfHeaderSize + 4 * i);
		// The whole page must be inside the file before the loop below reads page numbers from it.
		// The product is taken in 64 bits because a page number times the page size can exceed 32.
		if (!m.Contains(uint64_t(root) * page_size, page_size)) {
			set_error(be, corrupt);
			return false;
		}
		const uint8_t *p = m.data() + uint64_t(root) * page_size;
		for (uint32_t k = 0;
		     k < page_size / 4 && directory.size() < dir_pages; k++)
			directory.push_back(le32(p + 4 * k));
	}
	// The directory as one stream of the page numbers listed above.
	Stream dir;
	dir.size = dir_size;
	dir.pages = directory;
	for (uint32_t page : dir.pages) {
		if (!m.Contains(uint64_t(page) * page_size, page_size)) {
			set_error(be, corrupt);
			return false;
		}
	}
	std::vector<uint8_t> bytes(dir_size);
	try {
		stream_read(m, page_size, dir, bytes.data(), bytes.size());
	} catch (const std::exception &) {
		set_error(be, corrupt);
		return false;
	}
	size_t at = 0;
	// Reads the next 32-bit value of the directory, or returns false when fewer than 4 bytes
	// remain. `at` moves only after that check, so it stays within bytes.size() and the
	// subtraction cannot wrap.
	auto next = [&](uint32_t *v) {
		if (bytes.size() - at < 4)
			return false;
		*v = le32(bytes.data() + at);
		at += 4;
		return true;
	};
	uint32_t count = 0;
	// The stream at index 3 is used below, so at least 4 streams are required. Bounding the count
	// by the file's size also keeps a corrupt value from sizing a huge vector.
	if (!next(&count) || 4ull * count >= m.size() || count <= kStreamDbi) {
		set_error(be, corrupt);
		return false;
	}
	std::vector<Stream> streams(count);
	for (Stream &s : streams) {
		if (!next(&s.size)) {
			set_error(be, corrupt);
			return false;
		}
		// An absent stream has no page numbers in the directory. Left at 0xFFFFFFFF, its size
		// would make the next loop consume the page lists of the streams after it.
		if (s.size == kAbsentStream)
			s.size = 0;
	}
	// The directory holds all the sizes first and then all the page lists, in the same stream
	// order, hence two passes. A 5000-byte stream with 4096-byte pages takes 2 numbers.
	for (Stream &s : streams) {
		uint64_t n = (uint64_t(s.size) + page_size - 1) / page_size;
		for (uint64_t i = 0; i < n; i++) {
			uint32_t page = 0;
			if (!next(&page)) {
				set_error(be, corrupt);
				return false;
			}
			s.pages.push_back(page);
		}
	}
	const Stream &info = streams[kStreamInfo];
	const Stream &dbi = streams[kStreamDbi];
	if (info.pages.empty())
		throw std::runtime_error(
		    "Requesting offset outside of page range");
	if (dbi.size == 0)
		throw std::runtime_error("Invalid DebugInfo stream");
	uint8_t dbi_header[kDbiHeaderSize], name_index[kNameIndexHeaderSize];
	stream_read(m, page_size, dbi, dbi_header, sizeof dbi_header);
	stream_read(m, page_size, info, name_index, sizeof name_index);
	// The GUID is taken from the info stream, but the age from the DBI stream's header.
	format_guid_age(buffer, bufsize, name_index + 12, le32(dbi_header + 8));
	return true;
}

// The file offset of a relative virtual address, through the section table.
bool
rva_to_offset(const Mapping &m, size_t sections, uint16_t n_sections,
    uint32_t rva, uint64_t *offset)
{
	// Finds the section whose raw data covers the address and keeps the distance from its start:
	// with va 0x1000 and raw 0x400, rva 0x1010 gives 0x410. The result is not compared with the
	// file's size, so callers pass it through Contains.
	for (uint16_t i = 0; i < n_sections; i++) {
		uint64_t at = sections + uint64_t(i) * kSectionHeaderSize;
		if (!m.Contains(at, kSectionHeaderSize))
			return false;
		const uint8_t *sh = m.data() + at;
		uint32_t va = le32(sh + 12), raw_size = le32(sh + 16),
		         raw = le32(sh + 20);
		if (va <= rva && rva < uint32_t(va + raw_size)) {
			*offset = uint64_t(raw) + (rva - va);
			return true;
		}
	}
	return false;
}

} // namespace

bool
bp_pdb_debug_id(
    const char *filepath, char *buffer, size_t bufsize, bp_minidump_error_t *be)
{
	Mapping m;
	if (!open_mapping(m, filepath, true, be))
		return false;
	try {
		// bad_alloc derives from std::exception, so its handler must come first for memory
		// exhaustion to be reported as a system failure.
		return pdb_parse_debug_id(m, buffer, bufsize, be);
	} catch (const std::bad_alloc &) {
		set_error(be, "out of memory", BP_DEBUG_ID_E_SYSTEM);
	} catch (const std::exception &e) {
		set_error(be, "std::exception", BP_DEBUG_ID_E_STRUCTURE);
		// The exception's text dies with the exception, so it is copied into the caller's buffer
		// while `be` gets a literal. After a failure the buffer may therefore hold this text
		// instead of an identifier.
		copy_text(buffer, bufsize, e.what());
	} catch (...) {
		set_error(be, "unknown exception", BP_DEBUG_ID_E_SYSTEM);
	}
	return false;
}

bool
bp_pe_debug_id(const char *filepath, char *debug_id, size_t id_maxlen,
    char *debug_file, size_t debug_maxlen, bp_minidump_error_t *be)
{
	Mapping m;
	if (!open_mapping(m, filepath, false, be))
		return false;
	const char *corrupt = "file may be corrupt or truncated";
	const char *no_codeview = "codeview record is not found";
	uint8_t dos[64] = {};
	// An empty file is mapped as no data at all.
	if (m.size() > 0)
		memcpy(dos, m.data(),
		    m.size() < sizeof dos ? m.size() : sizeof dos);
	// Offset 60 of the DOS header locates the PE headers. In a file shorter than 64 bytes the
	// missing part reads as zero, so a truncated offset of 0 is refused here.
	const uint32_t lfanew = le32(dos + 60);
	if (le16(dos) != 0x5A4D || lfanew == 0) {
		set_error(be, "invalid DOS magic");
		return false;
	}
	if (!m.Contains(lfanew, kNtHeadersSize)) {
		set_error(be, corrupt);
		return false;
	}
	const uint8_t *nt = m.data() + lfanew;
	const uint16_t n_sections = le16(nt + 6), optional_size = le16(nt + 20),
	               magic = le16(nt + 24);
	if (magic == 0x10B) {
		set_error(be,
		    "ignoring file: only PDB files are required for 32-bit "
		    "executable objects");
		return false;
	}
	if (optional_size != 240 || magic != 0x20B) {
		set_error(be, "invalid 64-bit image header");
		return false;
	}
	// The debug entry is the seventh data directory: 24 bytes of headers, 112 into the optional
	// header and 6 entries of 8 make 184. The size check above guarantees that this entry exists.
	const uint32_t dir_rva = le32(nt + 184), dir_size = le32(nt + 188);
	if (dir_rva == 0 || dir_size == 0) {
		set_error(be, "debug DataDirectory is not found");
		return false;
	}
	// The section table follows the optional header directly, which is known by now to be 240
	// bytes long.
	const size_t sections = lfanew + kNtHeadersSize;
	uint64_t dir_offset = 0;
	if (!rva_to_offset(m, sections, n_sections, dir_rva, &dir_offset)) {
		set_error(be, corrupt);
		return false;
	}
	const size_t entries = dir_size / kDebugDirectorySize;
	if (entries == 0) {
		set_error(be, no_codeview);
		return false;
	}
	for (size_t i = 0; i < entries; i++) {
		uint64_t at = dir_offset + i * kDebugDirectorySize;
		if (!m.Contains(at, kDebugDirectorySize))
			break;
		const uint8_t *entry = m.data() + at;
		// Entries of other types are skipped, but the first CodeView entry decides: if its record
		// cannot be located or is not RSDS, the search ends without trying later entries.
		if (le32(entry + 12) != kDebugTypeCodeView)
			continue;
		uint64_t cv = 0;
		if (!rva_to_offset(
		        m, sections, n_sections, le32(entry + 20), &cv) ||
		    !m.Contains(cv, kCodeViewHeaderSize) ||
		    le32(m.data() + cv) != kRsds)
			break;
		const uint8_t *record = m.data() + cv;
		format_guid_age(
		    debug_id, id_maxlen, record + 4, le32(record + 20));
		const char *name = reinterpret_cast<const char *>(
		    record + kCodeViewHeaderSize);
		// The name may run to the end of the file unterminated, so the scan is limited to the
		// bytes left. Contains has already shown that cv plus the header fits, so the subtraction
		// cannot wrap.
		size_t len = strnlen(name, m.size() - cv - kCodeViewHeaderSize);
		std::string pdb(name, len);
		// The base name: whatever the record says, never a path.
		size_t cut = pdb.find_last_of("\\/");
		copy_text(debug_file, debug_maxlen,
		    cut == std::string::npos ? pdb : pdb.substr(cut + 1));
		return true;
	}
	set_error(be, no_codeview);
	return false;
}

// The module's debug and code identifiers into the caller's buffers.
static bool
copy_identifiers(const dumpkit::Module &module, char *debug_id,
    size_t debug_id_len, char *code_id, size_t code_id_len)
{
	copy_text(debug_id, debug_id_len, module.identifier());
	copy_text(code_id, code_id_len, module.code_identifier());
	return true;
}

// Whether the file can be opened, examined and mapped: the symbol reader
// answers such failures like any other, so they are told first.
bool
file_readable(const char *filepath, bp_minidump_error_t *be)
{
	// This mapping is released on return; the symbol readers get the path and open the file
	// themselves.
	Mapping m;
	return open_mapping(m, filepath, false, be);
}

// The file's content refused.
bool
unreadable(bp_minidump_error_t *be, const char *message)
{
	set_error(be, message, BP_DEBUG_ID_E_STRUCTURE);
	if (be != nullptr)
		be->malformed = true;
	return false;
}

// The reading of a file that opened: the content refused, unless memory
// ran out or the reader failed otherwise.
template <typename Read>
bool
read_identifiers(const char *filepath, bp_minidump_error_t *be, Read read)
{
	if (!file_readable(filepath, be))
		return false;
	try {
		return read();
	} catch (const std::bad_alloc &) {
		set_error(be, "out of memory", BP_DEBUG_ID_E_SYSTEM);
	} catch (const std::exception &) {
		return unreadable(be, "std::exception");
	} catch (...) {
		set_error(be, "unknown exception", BP_DEBUG_ID_E_SYSTEM);
	}
	return false;
}

bool
bp_elf_debug_id(const char *filepath, char *debug_id, size_t debug_id_len,
    char *code_id, size_t code_id_len, bp_minidump_error_t *be)
{
	return read_identifiers(filepath, be, [&] {
		dumpkit::Module *read = nullptr;
		const dumpkit::DumpOptions options(
		    dumpkit::ALL_SYMBOL_DATA, true, false);
		bool ok = dumpkit::ReadSymbolData(filepath, {}, options, &read);
		// Takes ownership before `ok` is looked at, so a module handed back along with a failure
		// is freed too.
		std::unique_ptr<dumpkit::Module> module(read);
		if (!ok || module == nullptr)
			return unreadable(be, "no identifier could be read");
		return copy_identifiers(
		    *module, debug_id, debug_id_len, code_id, code_id_len);
	});
}

bool
bp_dsym_debug_id(const char *filepath, char *debug_id, size_t debug_id_len,
    char *code_id, size_t code_id_len, size_t *arch_, bp_minidump_error_t *be)
{
	// `arch_` is both input and output: 0 asks for the number of architectures, and 1 to that
	// number selects one. A null pointer is the caller's mistake, so the file is not marked
	// malformed.
	if (arch_ == nullptr) {
		set_error(
		    be, "no architecture asked for", BP_DEBUG_ID_E_SYSTEM);
		return false;
	}
	return read_identifiers(filepath, be, [&] {
		dumpkit::DumpSymbols dumper(dumpkit::ALL_SYMBOL_DATA, true);
		if (!dumper.Read(filepath))
			return unreadable(be, "not a Mach-O file");
		size_t count = 0;
		const dumpkit::SuperFatArch *archs =
		    dumper.AvailableArchitectures(&count);
		if (archs == nullptr || count == 0)
			return unreadable(be, "no architecture");
		// The counting call succeeds without writing to either identifier buffer. A caller can
		// then go through 1 to the returned count, one call for each architecture.
		if (*arch_ == 0) {
			*arch_ = count;
			return true;
		}
		if (*arch_ > count)
			return unreadable(be, "no such architecture");
		// The caller's numbering starts at 1 and the array's at 0. Zero and values above the count
		// were dealt with above, so the index is in range.
		const dumpkit::SuperFatArch &arch = archs[*arch_ - 1];
		if (dumpkit::DumpkitGetArchInfoFromCpuType(
		        int32_t(arch.cputype), int32_t(arch.cpusubtype)) ==
		    nullptr)
			return unreadable(be, "unknown architecture");
		// The object file itself is selected, so that two members
		// mapping to one architecture record are each read.
		if (!dumper.SelectObjectFile(*arch_ - 1))
			return unreadable(be, "no such object file");
		dumpkit::Module *read = nullptr;
		bool ok = dumper.ReadSymbolData(&read);
		std::unique_ptr<dumpkit::Module> module(read);
		if (!ok || module == nullptr)
			return unreadable(be, "no identifier could be read");
		return copy_identifiers(
		    *module, debug_id, debug_id_len, code_id, code_id_len);
	});
}
