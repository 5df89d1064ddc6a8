/*
 * Opens one ELF file and serves its sections by number or name. Each public call goes through
 * Impl, which rechecks the ELF identification and builds the ElfReaderImpl on the first success;
 * that object loads the section table in its constructor, then maps section bytes and loads names
 * on demand. A file that can't be opened or parsed gives an empty section table or no impl at all,
 * so lookups return null instead of reporting an error. Returned section and name pointers belong
 * to the impl and die with the ElfReader.
 */
#include "common/dwarf/elf_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "dumpkit/byte_cursor.h"

namespace dwarf2reader {

namespace {

const uint32_t kShtNobits = 8;
const uint16_t kShnXindex = 0xffff;

bool
EndsWith(const std::string &s, const char *suffix)
{
	size_t n = strlen(suffix);
	return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Loops because pread may return fewer bytes than asked. End of file counts as failure, so a true
// result means the whole buffer is filled.
bool
PreadFull(int fd, void *buf, size_t size, uint64_t offset)
{
	size_t done = 0;
	while (done < size) {
		ssize_t n = pread(fd, static_cast<char *>(buf) + done,
		    size - done, static_cast<off_t>(offset + done));
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

struct SectionHeader {
	uint32_t name = 0;
	uint32_t type = 0;
	uint64_t offset = 0;
	uint64_t size = 0;
	uint32_t link = 0;
};

// One per section. A failed attempt leaves tried set and contents null, so it is not repeated.
struct Mapping {
	bool tried = false;
	void *base = nullptr;
	size_t length = 0;
	const uint8_t *contents = nullptr;
};

} // namespace

// Per-class state of one file: the section table and the mapped sections.
class ElfReaderImpl {
public:
	ElfReaderImpl(int fd, int elf_class, bool is_dwp, uint64_t file_size)
	    : fd_(fd), is64_(elf_class == 2), is_dwp_(is_dwp),
	      file_size_(file_size)
	{
		ReadSectionTable();
	}
	~ElfReaderImpl()
	{
		for (auto &m : maps_)
			if (m.base)
				munmap(m.base, m.length);
	}

	uint64_t
	count() const
	{
		return headers_.size();
	}

	const uint8_t *
	Contents(uint64_t i, uint64_t *size)
	{
		if (i >= headers_.size())
			return nullptr;
		const SectionHeader &h = headers_[i];
		*size = h.size;
		// The size is already set here, so callers must test the returned pointer, not the size,
		// to know whether there are bytes.
		if (h.type == kShtNobits || h.size == 0)
			return nullptr;
		Mapping &m = maps_[i];
		if (!m.tried) {
			m.tried = true;
			// Touching mapped pages past the end of the file would raise SIGBUS, so the header's
			// range is checked against the file size before mapping.
			if (!dumpkit::RangeFits(h.offset, h.size, file_size_))
				return nullptr;
			// mmap needs a page-aligned file offset, so the mapping starts at the page boundary
			// below the section. With 4096-byte pages, offset 5000 and size 100 give start 4096,
			// length 1004 and contents at base + 904.
			long page = sysconf(_SC_PAGESIZE);
			uint64_t start =
			    h.offset - h.offset % static_cast<uint64_t>(page);
			size_t length =
			    static_cast<size_t>(h.size + (h.offset - start));
			void *p = mmap(nullptr, length, PROT_READ, MAP_SHARED,
			    fd_, static_cast<off_t>(start));
			if (p == MAP_FAILED)
				return nullptr;
			m.base = p;
			m.length = length;
			m.contents = static_cast<const uint8_t *>(p) +
			    (h.offset - start);
		}
		return m.contents;
	}

	const std::string *
	Name(uint64_t i)
	{
		if (i >= headers_.size())
			return nullptr;
		if (!names_loaded_)
			LoadNames();
		// A name that could not be read gives null, which keeps it distinct from a section whose
		// name is really empty.
		return names_valid_[i] ? &names_[i] : nullptr;
	}

	const uint8_t *
	ByName(const std::string &wanted, uint64_t *size)
	{
		uint64_t n = headers_.size();
		for (uint64_t k = 0; k < n; k++) {
			// With five sections a package is searched 4, 3, 2, 1, 0 and other files 0 to 4. The
			// search ends at the first match even if that section has no bytes.
			uint64_t i = is_dwp_ ? n - 1 - k : k;
			const std::string *name = Name(i);
			if (!name ||
			    !ElfReader::SectionNamesMatch(wanted, *name))
				continue;
			const uint8_t *p = Contents(i, size);
			*size = headers_[i].size;
			return p;
		}
		return nullptr;
	}

private:
	bool
	ReadHeaderAt(uint64_t offset, SectionHeader *h)
	{
		uint8_t raw[64];
		size_t size = is64_ ? 64 : 40;
		return PreadFull(fd_, raw, size, offset) && ParseHeader(raw, h);
	}
	bool
	ParseHeader(const uint8_t *raw, SectionHeader *h)
	{
		size_t size = is64_ ? 64 : 40;
		dumpkit::ByteCursor c(raw, size);
		if (is64_) {
			// Flags and address are read only to move the cursor to the fields behind them. In the
			// 32-bit layout they, the offset and the size are four bytes wide.
			uint64_t flags, addr;
			c.ReadU32(&h->name), c.ReadU32(&h->type),
			    c.ReadU64(&flags), c.ReadU64(&addr);
			c.ReadU64(&h->offset), c.ReadU64(&h->size),
			    c.ReadU32(&h->link);
		} else {
			uint32_t flags, addr, off, sz;
			c.ReadU32(&h->name), c.ReadU32(&h->type),
			    c.ReadU32(&flags), c.ReadU32(&addr);
			c.ReadU32(&off), c.ReadU32(&sz), c.ReadU32(&h->link);
			h->offset = off;
			h->size = sz;
		}
		return c.ok();
	}

	void
	ReadSectionTable()
	{
		uint8_t raw[64];
		size_t size = is64_ ? 64 : 52;
		if (!PreadFull(fd_, raw, size, 0))
			return;
		dumpkit::ByteCursor c(raw, size);
		uint16_t type, shnum, shstrndx;
		uint64_t shoff;
		// The file type sits at offset 16 in both classes; the table offset and the section counts
		// after it differ by class. Only relocatable, executable and shared object files (types 1
		// to 3) pass, so core dumps yield no sections.
		c.Seek(16);
		c.ReadU16(&type);
		if (is64_) {
			c.Seek(0x28);
			c.ReadU64(&shoff);
			c.Seek(0x3c);
		} else {
			uint32_t off32;
			c.Seek(0x20);
			c.ReadU32(&off32);
			shoff = off32;
			c.Seek(0x30);
		}
		c.ReadU16(&shnum);
		c.ReadU16(&shstrndx);
		if (!c.ok() || type < 1 || type > 3 || shoff == 0)
			return;
		uint64_t count = shnum;
		SectionHeader first;
		// ELF stores a section count too large for its 16-bit field as 0 and puts the real count
		// in the size field of section header 0. That header's link field likewise holds the name
		// table's index when the 16-bit one is 0xffff.
		bool extended = shnum == 0;
		if (extended) {
			if (!ReadHeaderAt(shoff, &first))
				return;
			count = first.size;
		}
		uint64_t entsize = is64_ ? 64 : 40, table;
		// The table must fit in the file before anything is allocated for it.
		if (!dumpkit::CheckedMul(count, entsize, &table) ||
		    !dumpkit::RangeFits(shoff, table, file_size_))
			return;
		std::vector<uint8_t> table_bytes(static_cast<size_t>(table));
		if (!PreadFull(
		        fd_, table_bytes.data(), table_bytes.size(), shoff))
			return;
		std::vector<SectionHeader> headers(count);
		for (uint64_t i = 0; i < count; i++)
			ParseHeader(
			    table_bytes.data() + i * entsize, &headers[i]);
		// Members are set only once the whole table has been read, so a failure above leaves the
		// reader with zero sections. maps_ and headers_ keep the same length from here on, which
		// lets Contents index both after one bounds check.
		headers_ = std::move(headers);
		maps_.resize(count);
		strndx_ = shstrndx;
		if (extended && shstrndx == kShnXindex)
			strndx_ = first.link;
		if (strndx_ >= count)
			strndx_ = 0;
	}

	void
	LoadNames()
	{
		// Set before the work, so a missing string table is not looked up again on each call; all
		// names then stay invalid.
		names_loaded_ = true;
		names_.resize(headers_.size());
		names_valid_.assign(headers_.size(), false);
		uint64_t size = 0;
		const uint8_t *strtab = Contents(strndx_, &size);
		if (!strtab)
			return;
		for (uint64_t i = 0; i < headers_.size(); i++) {
			dumpkit::ByteCursor c(
			    strtab, static_cast<size_t>(size));
			std::string_view s;
			if (c.Seek(headers_[i].name) && c.ReadCString(&s)) {
				names_[i] = std::string(s);
				names_valid_[i] = true;
			}
		}
	}

	int fd_;
	bool is64_;
	bool is_dwp_;
	uint64_t file_size_;
	std::vector<SectionHeader> headers_;
	std::vector<Mapping> maps_;
	uint64_t strndx_ = 0;
	bool names_loaded_ = false;
	std::vector<std::string> names_;
	std::vector<bool> names_valid_;
};

ElfReader::ElfReader(const std::string &path) : path_(path)
{
	// These names stand for mappings with no file of that name on disk. fd_ stays -1, which makes
	// ElfClass return 0 and all lookups fail.
	if (EndsWith(path, " (deleted)") || path == "[vdso]" ||
	    path == "[vsyscall]")
		return;
	int fd =
	    open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return;
	struct stat st;
	// Checked on the open descriptor rather than the path, so the file tested is the file read.
	// O_NONBLOCK keeps the open itself from waiting on a FIFO before this test can reject it.
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		return;
	}
	fd_ = fd;
}

ElfReader::~ElfReader()
{
	// The impl borrows fd_, so it goes before the descriptor is closed.
	impl_.reset();
	if (fd_ >= 0)
		close(fd_);
}

int
ElfReader::ElfClass() const
{
	uint8_t ident[16];
	if (fd_ < 0 || !PreadFull(fd_, ident, sizeof ident, 0))
		return 0;
	// Byte 5 is the data encoding, where 1 means little-endian; byte 4 is the class returned
	// below.
	if (memcmp(ident,
	        "\x7f"
	        "ELF",
	        4) != 0 ||
	    ident[5] != 1)
		return 0;
	return ident[4] == 1 || ident[4] == 2 ? ident[4] : 0;
}

ElfReaderImpl *
ElfReader::Impl()
{
	int elf_class = ElfClass();
	if (!elf_class)
		return nullptr;
	if (!impl_) {
		struct stat st;
		if (fstat(fd_, &st) != 0)
			return nullptr;
		impl_ = std::make_unique<ElfReaderImpl>(fd_, elf_class,
		    EndsWith(path_, ".dwp"), static_cast<uint64_t>(st.st_size));
	}
	return impl_.get();
}

uint64_t
ElfReader::GetNumSections()
{
	ElfReaderImpl *impl = Impl();
	return impl ? impl->count() : 0;
}

const std::string *
ElfReader::GetSectionName(int number)
{
	ElfReaderImpl *impl = Impl();
	if (!impl || number < 0)
		return nullptr;
	return impl->Name(static_cast<uint64_t>(number));
}

const uint8_t *
ElfReader::GetSectionByIndex(int number, uint64_t *size)
{
	ElfReaderImpl *impl = Impl();
	*size = 0;
	if (!impl || number < 0)
		return nullptr;
	return impl->Contents(static_cast<uint64_t>(number), size);
}

const uint8_t *
ElfReader::GetSectionByName(const std::string &name, uint64_t *size)
{
	ElfReaderImpl *impl = Impl();
	*size = 0;
	if (!impl)
		return nullptr;
	return impl->ByName(name, size);
}

bool
ElfReader::SectionNamesMatch(const std::string &wanted, const std::string &name)
{
	// Compares what follows the prefixes, so ".debug_info" also finds ".zdebug_info". The reverse
	// does not hold: a wanted ".zdebug_" name matches only itself.
	if (wanted.compare(0, 7, ".debug_") == 0 &&
	    name.compare(0, 8, ".zdebug_") == 0)
		return wanted.compare(7, std::string::npos, name, 8,
		           std::string::npos) == 0;
	return wanted == name;
}

} // namespace dwarf2reader
