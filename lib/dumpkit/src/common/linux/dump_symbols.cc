/*
 * Turns an ELF file into a Module of symbols, starting from a path that is mapped here or from
 * bytes the caller already holds. Both entry points meet in ReadImage, which checks the file's
 * bounds and picks the 32-bit or 64-bit reader. That reader creates the module from the main
 * file's identity, and LoadSymbols fills it from STABS, DWARF, the symbol table and call-frame
 * rules. If the main file has no debug information and debug folders were given, a separate debug
 * file is located, compared with the main file and loaded into the same module, with
 * LoadSymbolsInfo carrying state between the passes.
 */
#include "dumpkit/common/linux/dump_symbols.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/dwarf/bytereader.h"
#include "common/dwarf/call_frame_info.h"
#include "common/dwarf/dwarf2diehandler.h"
#include "common/dwarf/dwarf2reader.h"
#include "common/dwarf_cfi_to_module.h"
#include "common/dwarf_cu_to_module.h"
#include "common/dwarf_line_to_module.h"
#include "common/dwarf_range_list_handler.h"
#include "common/linux/debug_link.h"
#include "common/linux/elf_symbols_to_module.h"
#include "common/linux/elfutils.h"
#include "common/linux/file_id.h"
#include "common/path_helper.h"
#include "common/stabs_reader.h"
#include "common/stabs_to_module.h"
#include "dumpkit/byte_cursor.h"
#include "dumpkit/common/module.h"
#include "dumpkit/log.h"

namespace dumpkit {
namespace {

constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3,
                   SHT_NOBITS = 8, SHT_DYNSYM = 11;
// MIPS files may give their DWARF sections this type in place of SHT_PROGBITS. The value lies in
// the processor-specific range, where another machine may give it a different meaning, so
// LoadSymbols looks for it only when e_machine is EM_MIPS.
constexpr uint32_t SHT_MIPS_DWARF = 0x7000001e;
constexpr uint64_t SHF_COMPRESSED = 0x800;
constexpr uint32_t ELFCOMPRESS_ZLIB = 1, ELFCOMPRESS_ZSTD = 2;
// No debug section is inflated beyond this, whatever its header declares.
constexpr uint64_t kMaxInflatedSection = uint64_t(1) << 30;
// What one compressed byte can expand to at most: zlib's deflate streams
// about 1032:1; a zstd run-length block of 4 bytes stands for 128 KiB.
constexpr uint64_t kZlibMaxRatio = 1032, kZstdMaxRatio = 32768;
constexpr uint32_t PT_LOAD = 1;
constexpr uint16_t EM_386 = 3, EM_MIPS = 8, EM_ARM = 40, EM_X86_64 = 62,
                   EM_AARCH64 = 183;

// The end address of each section, by index (0 for a section with no
// place in memory or that wraps).
std::vector<uint64_t>
SectionEnds(const ElfImage &elf)
{
	std::vector<uint64_t> ends(elf.section_count(), 0);
	for (size_t i = 0; i < ends.size(); i++) {
		ElfSectionHeader h;
		// The comparison is strict, so a section of size 0 keeps the entry 0 too. With sh_addr
		// 0x1000 and sh_size 0x200 the entry becomes 0x1200. Skipped sections keep their slot
		// because the vector is indexed by section number.
		if (elf.GetSection(i, &h) && h.sh_addr != 0 &&
		    h.sh_addr + h.sh_size > h.sh_addr)
			ends[i] = h.sh_addr + h.sh_size;
	}
	return ends;
}

// Owns one file mapping; unmaps it when destroyed unless released.
class MmapWrapper {
public:
	MmapWrapper() = default;
	~MmapWrapper()
	{
		if (is_set_ && base_ != nullptr)
			munmap(base_, size_);
	}
	MmapWrapper(const MmapWrapper &) = delete;
	MmapWrapper &operator=(const MmapWrapper &) = delete;
	void
	set(void *mapped_address, size_t mapped_size)
	{
		// Call this on an empty wrapper: a mapping held before is replaced, not unmapped.
		is_set_ = true;
		base_ = mapped_address;
		size_ = mapped_size;
	}
	void
	release()
	{
		// Forgets the mapping without unmapping it, so the caller must have kept the address and
		// size and takes over the munmap.
		is_set_ = false;
		base_ = nullptr;
		size_ = 0;
	}

private:
	bool is_set_ = false;
	void *base_ = nullptr;
	size_t size_ = 0;
};

// Owns one file descriptor.
class FDWrapper {
public:
	// Takes the result of open() as it is. A failed call gives -1, which the destructor skips, so
	// callers can construct first and test get() afterwards.
	explicit FDWrapper(int fd) : fd_(fd) {}
	~FDWrapper()
	{
		if (fd_ != -1)
			close(fd_);
	}
	FDWrapper(const FDWrapper &) = delete;
	FDWrapper &operator=(const FDWrapper &) = delete;
	int
	get() const
	{
		return fd_;
	}
	int
	release()
	{
		// Hands the descriptor to the caller, who must now close it; the -1 left behind keeps the
		// destructor from closing it as well.
		int fd = fd_;
		fd_ = -1;
		return fd;
	}

private:
	int fd_;
};

// Maps the whole file and reports its address and size. The mapping belongs to map_wrapper, so the
// returned pointer is good for as long as that wrapper holds it. The descriptor is closed on
// return, which does not end the mapping. The outputs are set before the ELF check, so they mean
// nothing after a false result.
bool
LoadELF(const std::string &obj_file, MmapWrapper *map_wrapper,
    const uint8_t **elf_header, size_t *elf_size)
{
	// Non-blocking, so that a FIFO cannot stall the read; mapping one fails.
	FDWrapper obj_fd(
	    open(obj_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	if (obj_fd.get() < 0) {
		LogWarning("Failed to open ELF file '%s': %s\n",
		    obj_file.c_str(), strerror(errno));
		return false;
	}
	struct stat st;
	if (fstat(obj_fd.get(), &st) != 0) {
		LogWarning("Unable to fstat ELF file '%s': %s\n",
		    obj_file.c_str(), strerror(errno));
		return false;
	}
	// Private and writable: pages are copy-on-write and nothing reaches the file.
	void *obj_base = mmap(nullptr, static_cast<size_t>(st.st_size),
	    PROT_READ | PROT_WRITE, MAP_PRIVATE, obj_fd.get(), 0);
	// An empty file ends here, because mmap refuses a length of 0.
	if (obj_base == MAP_FAILED) {
		LogWarning("Failed to mmap ELF file '%s': %s\n",
		    obj_file.c_str(), strerror(errno));
		return false;
	}
	// Ownership moves to the wrapper before the content is checked, so a file that IsValidElf
	// refuses is unmapped as well.
	map_wrapper->set(obj_base, static_cast<size_t>(st.st_size));
	*elf_header = static_cast<const uint8_t *>(obj_base);
	*elf_size = static_cast<size_t>(st.st_size);
	if (!IsValidElf(*elf_header, *elf_size)) {
		LogWarning("Not a valid ELF file: %s\n", obj_file.c_str());
		return false;
	}
	return true;
}

// Maps e_machine to the name stored in the module and compared between a file and its debug file.
// Null means the machine is not supported, and callers must test for it. Being listed here does
// not imply call-frame support: DwarfCFIRegisterNames knows a smaller set, so a ppc file can give
// symbols but no unwind rules.
const char *
ElfArchitecture(uint16_t machine)
{
	switch (machine) {
	case 2:
		return "sparc";
	case 3:
		return "x86";
	case 8:
		return "mips";
	case 20:
		return "ppc";
	case 21:
		return "ppc64";
	case 22:
		return "s390";
	case 40:
		return "arm";
	case 43:
		return "sparcv9";
	case 62:
		return "x86_64";
	case 183:
		return "arm64";
	default:
		return nullptr;
	}
}

// EI_DATA: 1 little-endian, 2 big-endian.
bool
ElfEndianness(const ElfImage &elf, bool *big_endian)
{
	const uint8_t data = elf.header().e_ident[5];
	if (data == 1) {
		*big_endian = false;
		return true;
	}
	if (data == 2) {
		*big_endian = true;
		return true;
	}
	LogWarning("bad data encoding in ELF header: %d\n", data);
	return false;
}

// Section bytes for the converters. Compressed sections (SHF_COMPRESSED
// with zlib or zstd, and the older ".zdebug_" form with its "ZLIB" header)
// are inflated, when asked for, into buffers owned here for the whole read;
// a section that cannot be inflated, or whose declared size is beyond what
// its bytes can expand to, is left out.
class SectionContents {
public:
	// Keeps references to the image and the file name, so both must outlive this object.
	SectionContents(
	    const ElfImage &elf, bool big_endian, const std::string &obj_file)
	    : elf_(elf), big_endian_(big_endian), obj_file_(obj_file)
	{}

	bool
	Get(const ElfSectionHeader &section, const uint8_t **data,
	    uint64_t *size)
	{
		// On success the pointer leads either into the ELF image or into a buffer owned here, and
		// callers need not know which. On failure the outputs are not written, so they must not be
		// read.
		const uint8_t *raw;
		size_t raw_size;
		if (!elf_.SectionData(section, &raw, &raw_size))
			return false;
		const bool gnu =
		    IsGnuCompressed(elf_.SectionName(section), raw, raw_size);
		// A ".zdebug_" section without the "ZLIB" header and without the flag is passed on
		// unchanged and uncopied.
		if (!(section.sh_flags & SHF_COMPRESSED) && !gnu) {
			*data = raw;
			*size = raw_size;
			return true;
		}
		std::vector<uint8_t> out;
		if (!(gnu ? InflateGnu(raw, raw_size, &out)
		          : Inflate(raw, raw_size, &out))) {
			LogWarning("%s: cannot decompress section '%s'; it is "
			           "left out\n",
			    obj_file_.c_str(),
			    std::string(elf_.SectionName(section)).c_str());
			return false;
		}
		// Moving the vector hands over its heap buffer, and entries are not removed, so pointers
		// from earlier calls stay valid while more sections are inflated. Asking again for the
		// same compressed section inflates it again and keeps both buffers.
		owned_.push_back(std::move(out));
		*data = owned_.back().data();
		*size = owned_.back().size();
		return true;
	}

	// ".zdebug_x" is read as ".debug_x".
	static std::string
	DwarfName(std::string_view name)
	{
		if (name.substr(0, 8) == ".zdebug_")
			return ".debug_" + std::string(name.substr(8));
		return std::string(name);
	}

private:
	static bool
	IsGnuCompressed(
	    std::string_view name, const uint8_t *raw, size_t raw_size)
	{
		// Twelve bytes cover the 4-byte mark and the 8-byte size. InflateGnu relies on this test
		// when it subtracts 12 from raw_size, which would wrap for a shorter section.
		return name.substr(0, 8) == ".zdebug_" && raw_size >= 12 &&
		    memcmp(raw, "ZLIB", 4) == 0;
	}

	static bool
	DeclaredSizeFits(uint64_t expanded, uint64_t compressed, uint64_t ratio)
	{
		// Checked before the output buffer is allocated, so a tiny section cannot claim a huge
		// one. For 100 compressed zlib bytes the limit is 100 * 1032 + 1024 = 104224; a declared
		// size of 104225 is refused. The extra 1024 leaves some slack for very small inputs.
		return expanded <= kMaxInflatedSection &&
		    expanded <= compressed * ratio + 1024;
	}

	// "ZLIB", the inflated size as 8 big-endian bytes, then a zlib stream.
	bool
	InflateGnu(
	    const uint8_t *raw, size_t raw_size, std::vector<uint8_t> *out)
	{
		uint64_t expanded = 0;
		// The size is big-endian whatever the byte order of the file, hence no ByteCursor here.
		// The bytes 00 00 00 00 00 00 01 00 give 256.
		for (int i = 4; i < 12; i++)
			expanded = expanded << 8 | raw[i];
		if (!DeclaredSizeFits(expanded, raw_size - 12, kZlibMaxRatio))
			return false;
		return InflateZlib(raw + 12, raw_size - 12, expanded, out);
	}

	bool
	Inflate(const uint8_t *raw, size_t raw_size, std::vector<uint8_t> *out)
	{
		// Reads the standard compression header in the file's own byte order: 24 bytes in a 64-bit
		// file (type, reserved, size, alignment) and 12 in a 32-bit one, which has no reserved
		// field. The alignment is read just to move the cursor to the payload, so c.offset() and
		// c.remaining() describe the compressed stream alone.
		ByteCursor c(raw, raw_size, big_endian_);
		uint32_t type = 0;
		uint64_t expanded = 0, align;
		bool ok;
		if (elf_.elf_class() == 2) {
			uint32_t reserved;
			ok = c.ReadU32(&type) && c.ReadU32(&reserved) &&
			    c.ReadU64(&expanded) && c.ReadU64(&align);
		} else {
			uint32_t size32 = 0, align32;
			ok = c.ReadU32(&type) && c.ReadU32(&size32) &&
			    c.ReadU32(&align32);
			expanded = size32;
		}
		if (!ok)
			return false;
		const uint8_t *payload = raw + c.offset();
		if (type == ELFCOMPRESS_ZLIB)
			return DeclaredSizeFits(
			           expanded, c.remaining(), kZlibMaxRatio) &&
			    InflateZlib(payload, c.remaining(), expanded, out);
		if (type == ELFCOMPRESS_ZSTD)
			return DeclaredSizeFits(
			           expanded, c.remaining(), kZstdMaxRatio) &&
			    InflateZstd(payload, c.remaining(), expanded, out);
		return false;
	}

	static bool
	InflateZlib(const uint8_t *in, size_t in_size, uint64_t expanded,
	    std::vector<uint8_t> *out)
	{
		// The whole output is produced by one inflate call, so the buffer must have its final size
		// first. DeclaredSizeFits has already limited `expanded` to 1 GiB, which also fits zlib's
		// 32-bit counters.
		out->resize(static_cast<size_t>(expanded));
		z_stream zs;
		memset(&zs, 0, sizeof zs);
		if (inflateInit(&zs) != Z_OK)
			return false;
		zs.next_in = const_cast<Bytef *>(in);
		zs.avail_in =
		    static_cast<uInt>(std::min<size_t>(in_size, UINT32_MAX));
		zs.next_out = out->data();
		zs.avail_out =
		    static_cast<uInt>(std::min<uint64_t>(expanded, UINT32_MAX));
		int rc = inflate(&zs, Z_FINISH);
		const uint64_t produced = zs.total_out;
		inflateEnd(&zs);
		// Both tests are needed: a stream longer than declared runs out of room and does not reach
		// Z_STREAM_END, while a shorter one ends properly but leaves `produced` below `expanded`.
		return rc == Z_STREAM_END && produced == expanded;
	}

	static bool
	InflateZstd(const uint8_t *in, size_t in_size, uint64_t expanded,
	    std::vector<uint8_t> *out)
	{
		out->resize(static_cast<size_t>(expanded));
		const size_t produced =
		    ZSTD_decompress(out->data(), out->size(), in, in_size);
		// ZSTD_decompress returns a byte count or an error code in the same value, so the error
		// test comes before the comparison.
		return !ZSTD_isError(produced) && produced == expanded;
	}

	const ElfImage &elf_;
	bool big_endian_;
	const std::string &obj_file_;
	std::list<std::vector<uint8_t>> owned_;
};

// The DWARF sections the unit converter reads; others (location lists,
// macros, name indexes, CFI, which is read on its own) are never inflated.
bool
DwarfSectionNeeded(const std::string &name)
{
	// Names are compared after DwarfName, so the ".zdebug_" spellings need no entries. A section
	// the unit converter is to start using must be added here, or it will not reach the section
	// map.
	static const char *const kNeeded[] = {
	    ".debug_info",
	    ".debug_abbrev",
	    ".debug_line",
	    ".debug_str",
	    ".debug_line_str",
	    ".debug_str_offsets",
	    ".debug_addr",
	    ".debug_ranges",
	    ".debug_rnglists",
	};
	for (const char *n : kNeeded)
		if (name == n)
			return true;
	return false;
}

// State shared by the (at most two) LoadSymbols calls of one read.
template <typename ElfClass>
class LoadSymbolsInfo {
public:
	typedef typename ElfClass::Addr Addr;

	explicit LoadSymbolsInfo(const std::vector<std::string> &dbg_dirs)
	    : debug_dirs_(dbg_dirs)
	{}

	// Converting a section twice is allowed but noted.
	void
	LoadedSection(const std::string &section)
	{
		// The set spans both passes, so a section present in the main file and again in the debug
		// file gives this warning, and the second copy is still converted.
		if (!loaded_sections_.insert(section).second)
			LogWarning("Section %s has already been loaded.\n",
			    section.c_str());
	}

	// False when a second file has another load address than the first.
	bool
	set_loading_addr(Addr addr, const std::string &filename)
	{
		// The first call records the address and the second compares with it. A main file at
		// 0x400000 and a debug file at 0 are refused, because addresses from the two could not be
		// mixed in one module.
		if (!has_loading_addr_) {
			loading_addr_ = addr;
			loaded_file_ = filename;
			has_loading_addr_ = true;
			return true;
		}
		if (addr != loading_addr_) {
			LogWarning("ELF file '%s' and debug ELF file '%s' have "
			           "different load addresses.\n",
			    loaded_file_.c_str(), filename.c_str());
			return false;
		}
		return true;
	}

	const std::vector<std::string> &
	debug_dirs() const
	{
		return debug_dirs_;
	}
	std::string
	debuglink_file() const
	{
		return debuglink_file_;
	}
	void
	set_debuglink_file(const std::string &file)
	{
		debuglink_file_ = file;
	}
	// Whether the file itself gave symbols or call-frame rules, for when
	// no separate debug file is found.
	bool
	usable_alone() const
	{
		return usable_alone_;
	}
	void
	set_usable_alone(bool usable)
	{
		usable_alone_ = usable;
	}

private:
	// A reference to the caller's list, which must outlive this object.
	const std::vector<std::string> &debug_dirs_;
	std::string debuglink_file_;
	// Stays false when LoadDwarf fails on the main file, because LoadSymbols returns before
	// setting it. ReadSymbolDataElfClass then gives up rather than falling back to the file's own
	// symbols.
	bool usable_alone_ = false;
	bool has_loading_addr_ = false;
	Addr loading_addr_ = 0;
	std::string loaded_file_;
	std::set<std::string> loaded_sections_;
};

// STABS values are 4 bytes in both file classes.
bool
LoadStabs(const uint8_t *stab, uint64_t stab_size, const uint8_t *stabstr,
    uint64_t stabstr_size, bool big_endian, Module *module)
{
	StabsToModule handler(module);
	StabsReader reader(stab, static_cast<size_t>(stab_size), stabstr,
	    static_cast<size_t>(stabstr_size), big_endian, 4, true, &handler);
	// Finalize is called only after Process succeeds, so a section that fails part-way is not
	// finalized.
	if (!reader.Process())
		return false;
	handler.Finalize();
	return true;
}

// Gives back the pages of [from, to) of a file mapped here, when they lie in
// the mapping (never an inflated copy): the mapping is private and never
// written, so a later read finds the file's bytes again. An image the caller
// passed in (`elf.mapped_here` false) may be any memory and is left alone. The page holding `from` goes too
// (what precedes it was read already); the one holding `to` stays.
void
DropMappedPages(const ElfImage &elf, bool mapped_here, const uint8_t *from,
    const uint8_t *to)
{
	if (!mapped_here)
		return;
	static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
	const uintptr_t start = uintptr_t(elf.start()),
	                end = start + elf.size();
	// Inflated sections live on the heap, outside [start, end), so this range test is what filters
	// them out. It lets callers pass section pointers without knowing where they came from.
	uintptr_t a = uintptr_t(from), b = uintptr_t(to);
	if (a < start || b > end || a >= b)
		return;
	// Rounding both ends down suits a forward walk: with 4096-byte pages, offsets 0x1800 to 0x3800
	// drop 0x1000 to 0x3000, and the next call starts at 0x3800 and picks up the page at 0x3000.
	// The mapping starts on a page boundary, so rounding `a` down cannot leave it.
	a &= ~(page - 1);
	b &= ~(page - 1);
	if (a < b)
		madvise(reinterpret_cast<void *>(a), b - a, MADV_DONTNEED);
}

// Converts every compilation unit of .debug_info. A unit header that cannot
// be trusted ends the walk with a warning; what was read stays in the module
// (the file's identifiers do not depend on DWARF). False when there were
// units and none of them could be read.
bool
LoadDwarf(const std::string &dwarf_filename, const ElfImage &elf,
    bool mapped_here, SectionContents *contents, bool big_endian,
    const DumpOptions &options, Module *module)
{
	const bool handle_inter_cu_refs = options.handle_inter_cu_refs;
	size_t units = 0, read = 0;
	dwarf2reader::ByteReader byte_reader(big_endian
	        ? dwarf2reader::ENDIANNESS_BIG
	        : dwarf2reader::ENDIANNESS_LITTLE);
	// Lives for the whole walk: the section map it holds is used by the handlers and readers made
	// for each unit below.
	DwarfCUToModule::FileContext file_context(
	    dwarf_filename, module, handle_inter_cu_refs);
	for (size_t i = 0; i < elf.section_count(); i++) {
		ElfSectionHeader section;
		elf.GetSection(i, &section);
		const std::string name =
		    SectionContents::DwarfName(elf.SectionName(section));
		const uint8_t *data;
		uint64_t size;
		// The name is tested first, so a compressed section that is not needed costs no inflation.
		// One that cannot be read is skipped and the walk goes on without it.
		if (!DwarfSectionNeeded(name) ||
		    !contents->Get(section, &data, &size))
			continue;
		file_context.AddSectionToSectionMap(name, data, size);
	}

	const dwarf2reader::SectionMap &sections = file_context.section_map();
	std::unique_ptr<DwarfRangesReader> ranges_handler;
	// The section is optional; without it the handler stays null and is passed to the units that
	// way.
	auto ranges = sections.find(".debug_ranges");
	if (ranges != sections.end())
		ranges_handler = std::make_unique<DwarfRangesReader>(
		    ranges->second.first, ranges->second.second, &byte_reader);
	DwarfLineReader line_reader(&byte_reader);

	auto info = sections.find(".debug_info");
	const uint64_t debug_info_length =
	    info == sections.end() ? 0 : info->second.second;
	// Units are read once, in order: the pages of those done are given back
	// as the walk goes, so a large file is never resident all at once.
	const uint8_t *info_bytes =
	    info == sections.end() ? nullptr : info->second.first;
	uint64_t dropped = 0;
	uint64_t offset = 0;
	try {
		while (offset < debug_info_length) {
			// The reporter, handler, dispatcher and reader are built anew for each unit, so state
			// held in them ends with the unit. What must carry over goes through file_context,
			// line_reader and ranges_handler.
			DwarfCUToModule::WarningReporter reporter(
			    dwarf_filename, offset);
			DwarfCUToModule root_handler(&file_context,
			    &line_reader, ranges_handler.get(), &reporter);
			dwarf2reader::DIEDispatcher die_dispatcher(
			    &root_handler);
			dwarf2reader::CompilationUnit reader(dwarf_filename,
			    sections, offset, &byte_reader, &die_dispatcher);
			reader.set_search_compilation_dir(
			    options.search_compilation_dirs);
			// Counted before Start, so a unit whose header makes Start throw is still counted. The
			// check after the walk can then tell a section without units from one where none was
			// readable.
			units++;
			const uint64_t length = reader.Start();
			read += reader.read();
			// The sum is compared as well because it can wrap: offset 0x100 with length
			// 0xffffffffffffffff gives 0xff, which would send the walk backwards and could repeat
			// it without end.
			if (length == 0 || offset + length <= offset) {
				LogWarning("%s: DWARF unit at .debug_info "
				           "offset 0x%" PRIx64
				           " does not advance; the remaining "
				           "units are skipped\n",
				    dwarf_filename.c_str(), offset);
				break;
			}
			offset += length;
			// Pages are given back in steps of at least 1 MiB, which keeps the number of madvise
			// calls low when units are small.
			if (offset - dropped >= (uint64_t(1) << 20)) {
				DropMappedPages(elf, mapped_here,
				    info_bytes + dropped, info_bytes + offset);
				dropped = offset;
			}
		}
	} catch (const dwarf2reader::MalformedDwarf &) {
		LogWarning("%s: malformed DWARF unit header at .debug_info "
		           "offset 0x%" PRIx64
		           "; the remaining units are skipped\n",
		    dwarf_filename.c_str(), offset);
	}
	// The other sections are read out of order, so their pages can be given back only once the
	// walk is over. This also covers the tail of .debug_info that stayed below the 1 MiB step.
	for (const auto &[name, section] : sections)
		DropMappedPages(elf, mapped_here, section.first,
		    section.first + section.second);
	// With no units at all, as for an empty .debug_info, the result is true. One readable unit is
	// enough to keep the file.
	if (units > 0 && read == 0) {
		LogWarning("%s: none of its %zu DWARF units could be read\n",
		    dwarf_filename.c_str(), units);
		return false;
	}
	return true;
}

// Register names for the file's machine; false with a message when none.
bool
DwarfCFIRegisterNames(uint16_t machine, std::vector<std::string> *names)
{
	switch (machine) {
	case EM_386:
		*names = DwarfCFIToModule::RegisterNames::I386();
		return true;
	case EM_MIPS:
		*names = DwarfCFIToModule::RegisterNames::MIPS();
		return true;
	case EM_ARM:
		*names = DwarfCFIToModule::RegisterNames::ARM();
		return true;
	case EM_X86_64:
		*names = DwarfCFIToModule::RegisterNames::X86_64();
		return true;
	case EM_AARCH64:
		*names = DwarfCFIToModule::RegisterNames::ARM64();
		return true;
	default:
		return false;
	}
}

// Converts one call-frame section into the module; `eh_frame` selects the .eh_frame variant of the
// format. True means the machine was known and the section was walked, not that a particular
// number of entries came out of it. `got` and `text` may be null, and their base addresses are
// then left unset.
template <typename ElfClass>
bool
LoadDwarfCFI(const std::string &dwarf_filename, const ElfImage &elf,
    const char *section_name, const uint8_t *data, uint64_t size,
    const ElfSectionHeader &section, bool eh_frame, const ElfSectionHeader *got,
    const ElfSectionHeader *text, bool big_endian,
    DwarfCFIToModule::Reporter *module_reporter, Module *module)
{
	const uint16_t machine = elf.header().e_machine;
	std::vector<std::string> register_names;
	if (!DwarfCFIRegisterNames(machine, &register_names)) {
		LogWarning("%s: unrecognized ELF machine architecture '%d'; "
		           "cannot convert DWARF call frame "
		           "information\n",
		    dwarf_filename.c_str(), machine);
		return false;
	}
	DwarfCFIToModule handler(module, register_names, module_reporter);
	dwarf2reader::ByteReader byte_reader(big_endian
	        ? dwarf2reader::ENDIANNESS_BIG
	        : dwarf2reader::ENDIANNESS_LITTLE);
	byte_reader.SetAddressSize(ElfClass::kAddrSize);
	// Pointers in the section may be encoded relative to their own position, so the reader has to
	// know which address the first byte of `data` stands for. `data` may be an inflated copy;
	// sh_addr still gives the right address. The bases must be set before Start.
	byte_reader.SetCFIDataBase(section.sh_addr, data);
	if (got)
		byte_reader.SetDataBase(got->sh_addr);
	if (text)
		byte_reader.SetTextBase(text->sh_addr);
	dwarf2reader::CallFrameInfo::Reporter dwarf_reporter(
	    dwarf_filename, section_name);
	dwarf2reader::CallFrameInfo reader(data, static_cast<size_t>(size),
	    &byte_reader, &handler, &dwarf_reporter, eh_frame);
	reader.set_aarch64(machine == EM_AARCH64);
	reader.Start();
	return true;
}

// The p_vaddr of the first PT_LOAD segment, or 0.
uint64_t
GetLoadingAddress(const ElfImage &elf)
{
	// ELF lists loadable segments in ascending address order, so the first PT_LOAD holds the
	// lowest address. A result of 0 is also normal for position-independent files.
	for (size_t i = 0; i < elf.segment_count(); i++) {
		ElfProgramHeader phdr;
		elf.GetSegment(i, &phdr);
		if (phdr.p_type == PT_LOAD)
			return phdr.p_vaddr;
	}
	return 0;
}

// The separate debug file of `obj_file` under one of `debug_dirs` by its
// build id `code_id` (hexadecimal), "" when none is there.
std::string
BuildIdDebugFile(const std::string &obj_file, const std::string &code_id,
    const std::vector<std::string> &debug_dirs)
{
	// The first two digits name the folder and the rest the file: "ABCD1234" becomes
	// ".build-id/ab/cd1234.debug". At least four digits are required, so neither part is empty.
	if (code_id.size() < 4)
		return std::string();
	std::string hex = code_id;
	for (char &c : hex)
		c = char(tolower(static_cast<unsigned char>(c)));
	const std::string relative = ".build-id/" + hex.substr(0, 2) + "/" +
	    hex.substr(2) + ".debug";
	char self[PATH_MAX], other[PATH_MAX];
	if (!realpath(obj_file.c_str(), self))
		return std::string();
	for (const std::string &dir : debug_dirs) {
		const std::string candidate = dir + "/" + relative;
		struct stat st;
		// Comparing resolved paths keeps the main file from being taken as its own debug file, for
		// instance through a symbolic link in the debug folder. Selection is by path;
		// architecture, byte order and load address are compared after the file is opened.
		if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
		    realpath(candidate.c_str(), other) &&
		    strcmp(self, other) != 0)
			return candidate;
	}
	return std::string();
}

// Loads one file into the module. True means the module needs no further file. False has two
// meanings that the caller separates through `info`: a debug file path set there asks for a second
// pass on that file, and usable_alone says whether the module can be kept without one. With
// read_gnu_debug_link false no other file is looked for, and the result simply says whether
// something usable was found.
template <typename ElfClass>
bool
LoadSymbols(const std::string &obj_file, bool big_endian, const ElfImage &elf,
    bool mapped_here, bool read_gnu_debug_link, LoadSymbolsInfo<ElfClass> *info,
    const DumpOptions &options, Module *module)
{
	const uint64_t loading_addr = GetLoadingAddress(elf);
	module->SetLoadAddress(loading_addr);
	if (!info->set_loading_addr(
	        static_cast<typename ElfClass::Addr>(loading_addr), obj_file))
		return false;

	// Owns the inflated sections of this file and is destroyed on return, so what the module keeps
	// must not point into them.
	SectionContents contents(elf, big_endian, obj_file);
	const uint16_t machine = elf.header().e_machine;
	bool found_debug_info_section = false;
	bool found_usable_info = false;
	ElfSectionHeader section;
	// One summary of the call-frame rules left out, for both sections.
	DwarfCFIToModule::Reporter cfi_reporter(obj_file, "");

	if (options.symbol_data != ONLY_CFI) {
		size_t stab_index;
		if (elf.FindSectionByName(
		        ".stab", SHT_PROGBITS, &section, &stab_index)) {
			ElfSectionHeader stabstr;
			const uint8_t *stab_data = nullptr, *str_data = nullptr;
			uint64_t stab_size = 0, str_size = 0;
			info->LoadedSection(".stab");
			// The string table is found through sh_link rather than by name. The chain stops at
			// the first failure, so LoadStabs is not reached with unset pointers.
			bool ok = elf.GetSection(section.sh_link, &stabstr) &&
			    contents.Get(section, &stab_data, &stab_size) &&
			    contents.Get(stabstr, &str_data, &str_size) &&
			    LoadStabs(stab_data, stab_size, str_data, str_size,
			        big_endian, module);
			if (!ok)
				LogWarning(
				    "%s: \".stab\" section found, but failed "
				    "to load STABS debugging information\n",
				    obj_file.c_str());
			found_debug_info_section = true;
			found_usable_info = true;
		}

		if (elf.FindSectionByName(
		        ".debug_info", SHT_PROGBITS, &section) ||
		    elf.FindSectionByName(
		        ".zdebug_info", SHT_PROGBITS, &section) ||
		    (machine == EM_MIPS &&
		        elf.FindSectionByName(
		            ".debug_info", SHT_MIPS_DWARF, &section))) {
			info->LoadedSection(".debug_info");
			// An unreadable .debug_info ends the pass at once: neither the symbol table nor a
			// separate debug file is tried after it.
			if (!LoadDwarf(obj_file, elf, mapped_here, &contents,
			        big_endian, options, module))
				return false;
			found_debug_info_section = true;
			found_usable_info = true;
		}

		ElfSectionHeader symtab, strtab;
		const char *symtab_name = nullptr;
		// .symtab is preferred because .dynsym lists just the symbols needed for dynamic linking.
		// A table counts only together with its string table, so a .symtab without .strtab falls
		// through to .dynsym, overwriting `symtab`.
		if (elf.FindSectionByName(".symtab", SHT_SYMTAB, &symtab) &&
		    elf.FindSectionByName(".strtab", SHT_STRTAB, &strtab))
			symtab_name = ".symtab";
		else if (elf.FindSectionByName(
		             ".dynsym", SHT_DYNSYM, &symtab) &&
		    elf.FindSectionByName(".dynstr", SHT_STRTAB, &strtab))
			symtab_name = ".dynsym";
		if (symtab_name) {
			info->LoadedSection(symtab_name);
			const uint8_t *sym_data, *str_data;
			uint64_t sym_size, str_size;
			bool result =
			    contents.Get(symtab, &sym_data, &sym_size) &&
			    contents.Get(strtab, &str_data, &str_size) &&
			    ELFSymbolsToModule(sym_data, sym_size, str_data,
			        str_size, big_endian, ElfClass::kAddrSize,
			        module, SectionEnds(elf));
			// Debug information found above keeps the file usable even when its symbol table
			// cannot be read.
			found_usable_info = result || found_debug_info_section;
		} else {
			found_usable_info = found_debug_info_section;
		}

		if (options.symbol_data == NO_CFI) {
			if (found_debug_info_section)
				return true;
			// Passes over the call-frame sections to the search for a debug file. C++ does not
			// allow a goto past an initialised variable in the same scope, so new variables
			// between here and the label must go inside a block.
			goto no_debug_info;
		}
	}

	if (elf.FindSectionByName(".debug_frame", SHT_PROGBITS, &section) ||
	    elf.FindSectionByName(".zdebug_frame", SHT_PROGBITS, &section) ||
	    (machine == EM_MIPS &&
	        elf.FindSectionByName(
	            ".debug_frame", SHT_MIPS_DWARF, &section))) {
		info->LoadedSection(".debug_frame");
		const uint8_t *data;
		uint64_t size;
		// The |= keeps an earlier success when this section fails. A section that cannot be
		// inflated is left out without failing the pass.
		if (contents.Get(section, &data, &size))
			found_usable_info |= LoadDwarfCFI<ElfClass>(obj_file,
			    elf, ".debug_frame", data, size, section, false,
			    nullptr, nullptr, big_endian, &cfi_reporter,
			    module);
	}

	if (elf.FindSectionByName(".eh_frame", SHT_PROGBITS, &section)) {
		// Pointers in .eh_frame may be encoded relative to the data or text base, so the addresses
		// of .got and .text are passed along. .debug_frame has no such encodings and gets null for
		// both.
		ElfSectionHeader got, text;
		const bool have_got =
		    elf.FindSectionByName(".got", SHT_PROGBITS, &got);
		const bool have_text =
		    elf.FindSectionByName(".text", SHT_PROGBITS, &text);
		info->LoadedSection(".eh_frame");
		const uint8_t *data;
		uint64_t size;
		if (contents.Get(section, &data, &size))
			found_usable_info |= LoadDwarfCFI<ElfClass>(obj_file,
			    elf, ".eh_frame", data, size, section, true,
			    have_got ? &got : nullptr,
			    have_text ? &text : nullptr, big_endian,
			    &cfi_reporter, module);
	}
	cfi_reporter.Summarize();

no_debug_info:
	if (found_debug_info_section)
		return true;
	// Said only when no separate debug file will be read instead: a
	// library whose debug file is found is not without debugging
	// information.
	auto no_debug_info = [&obj_file] {
		LogWarning("%s: file contains no debugging information (no "
		           "\".stab\" or \".debug_info\" sections)\n",
		    obj_file.c_str());
	};
	if (!read_gnu_debug_link) {
		no_debug_info();
		return found_usable_info;
	}
	// Set before the returns below, because ReadSymbolDataElfClass consults it when they give
	// false and no debug file path.
	info->set_usable_alone(found_usable_info);

	// A debug directory laid out by build id: <dir>/.build-id/xx/rest.debug.
	if (const std::string debug_file =
	        BuildIdDebugFile(obj_file, module->code_identifier(),
	            info->debug_dirs());
	    !debug_file.empty()) {
		// The build id is tried before .gnu_debuglink, and a match here skips the CRC comparison
		// that ReadDebugLink makes over the whole debug file.
		info->set_debuglink_file(debug_file);
		return false;
	}
	if (!elf.FindSectionByName(".gnu_debuglink", SHT_PROGBITS, &section)) {
		no_debug_info();
		LogWarning("%s does not contain a .gnu_debuglink section.\n",
		    obj_file.c_str());
		return false;
	}
	if (info->debug_dirs().empty()) {
		no_debug_info();
		LogWarning(".gnu_debuglink section found in '%s', but no debug "
		           "path specified.\n",
		    obj_file.c_str());
		return false;
	}
	const uint8_t *data;
	uint64_t size;
	// ReadDebugLink gives an empty path when no file matches, so the test after this covers both
	// an unreadable section and a failed search.
	if (contents.Get(section, &data, &size))
		info->set_debuglink_file(
		    ReadDebugLink(data, static_cast<size_t>(size), big_endian,
		        obj_file, info->debug_dirs()));
	if (info->debuglink_file().empty())
		no_debug_info();
	return false;
}

// Creates the module with the file's identity.
std::unique_ptr<Module>
InitModuleForElf(const ElfImage &elf, const std::string &obj_filename)
{
	std::vector<uint8_t> identifier;
	identifier.reserve(os_linux::kDefaultBuildIdSize);
	if (!os_linux::FileID::ElfFileIdentifierFromMappedFile(
	        elf.start(), elf.size(), &identifier)) {
		LogWarning("%s: unable to generate file identifier\n",
		    obj_filename.c_str());
		return nullptr;
	}
	const char *architecture = ElfArchitecture(elf.header().e_machine);
	if (!architecture) {
		LogWarning("%s: unrecognized ELF machine architecture: %d\n",
		    obj_filename.c_str(), elf.header().e_machine);
		return nullptr;
	}
	// The same identifier is passed in two renderings, as a UUID string with "0" appended and in
	// full. Only the main file goes through here, so a debug file loaded later does not change the
	// module's identity.
	return std::make_unique<Module>(BaseName(obj_filename), "Linux",
	    architecture,
	    os_linux::FileID::ConvertIdentifierToUUIDString(identifier) + "0",
	    os_linux::FileID::ConvertIdentifierToString(identifier));
}

// The debug file must match the main file's architecture and byte order.
bool
SanitizeDebugFile(const ElfImage &debug_elf, const std::string &debuglink_file,
    const std::string &obj_filename, const char *obj_file_architecture,
    bool obj_file_is_big_endian)
{
	const char *debug_architecture =
	    ElfArchitecture(debug_elf.header().e_machine);
	if (!debug_architecture) {
		LogWarning("%s: unrecognized ELF machine architecture: %d\n",
		    debuglink_file.c_str(), debug_elf.header().e_machine);
		return false;
	}
	// The names are compared, not the e_machine numbers. The main file's name cannot be null here,
	// since InitModuleForElf has already refused unknown machines.
	if (strcmp(obj_file_architecture, debug_architecture) != 0) {
		LogWarning("%s with ELF machine architecture %s does not match "
		           "%s with ELF architecture %s\n",
		    debuglink_file.c_str(), debug_architecture,
		    obj_filename.c_str(), obj_file_architecture);
		return false;
	}
	bool debug_big_endian;
	if (!ElfEndianness(debug_elf, &debug_big_endian))
		return false;
	if (debug_big_endian != obj_file_is_big_endian) {
		LogWarning("%s and %s does not match in endianness\n",
		    obj_filename.c_str(), debuglink_file.c_str());
		return false;
	}
	return true;
}

// Runs the first pass on the main file and, if that names a debug file, a second pass on it. The
// module stays in a unique_ptr until success, so each failing return frees it and leaves
// *out_module null; on success the caller owns it.
template <typename ElfClass>
bool
ReadSymbolDataElfClass(const ElfImage &elf, bool mapped_here,
    const std::string &obj_filename, const std::vector<std::string> &debug_dirs,
    const DumpOptions &options, Module **out_module)
{
	*out_module = nullptr;
	std::unique_ptr<Module> module = InitModuleForElf(elf, obj_filename);
	if (!module)
		return false;

	bool big_endian;
	if (!ElfEndianness(elf, &big_endian))
		return false;

	LoadSymbolsInfo<ElfClass> info(debug_dirs);
	// Without debug folders the search is switched off, and false then means that the file gave
	// nothing usable.
	if (!LoadSymbols<ElfClass>(obj_filename, big_endian, elf, mapped_here,
	        !debug_dirs.empty(), &info, options, module.get())) {
		const std::string debuglink_file = info.debuglink_file();
		if (debuglink_file.empty() && !info.usable_alone())
			return false;
		// Reached with usable_alone true, so symbols or call-frame rules from the main file are
		// already in the module.
		if (debuglink_file.empty()) {
			LogWarning("%s: no separate debug file found in the debug "
			           "directories; only the file's own symbols "
			           "are used\n",
			    obj_filename.c_str());
			module->FunctionsFromSymbols();
			*out_module = module.release();
			return true;
		}
		LogWarning(
		    "Found debugging info in %s\n", debuglink_file.c_str());

		// The debug file is unmapped at the end of this block, before FunctionsFromSymbols runs,
		// so nothing the module keeps may point into it.
		MmapWrapper debug_map_wrapper;
		const uint8_t *debug_start = nullptr;
		size_t debug_size = 0;
		if (!LoadELF(debuglink_file, &debug_map_wrapper, &debug_start,
		        &debug_size))
			return false;
		ElfImage debug_elf(debug_start, debug_size);
		if (!SanitizeDebugFile(debug_elf, debuglink_file, obj_filename,
		        ElfArchitecture(elf.header().e_machine), big_endian))
			return false;
		// The second pass uses the same ElfClass as the first, so a debug file of the other class
		// would be read with the wrong address size.
		if (debug_elf.elf_class() != ElfClass::kClass)
			return false;
		// The first flag is true because LoadELF made this mapping, so its pages may be dropped.
		// The second is false so that a debug file cannot lead to yet another one, which limits a
		// read to two passes.
		if (!LoadSymbols<ElfClass>(debuglink_file, big_endian,
		        debug_elf, true, false, &info, options, module.get()))
			return false;
	}
	// Comes after the last pass, when the symbols and functions of both files are in the module.
	module->FunctionsFromSymbols();
	*out_module = module.release();
	return true;
}

// False, with a message, when the file ends before what its headers
// describe: its header tables or the contents of a section.
bool
ReportTruncation(const ElfImage &elf, const std::string &obj_filename)
{
	const ElfHeader &h = elf.header();
	const unsigned __int128 size = elf.size();
	auto past_end = [&](const char *what, uint64_t offset, uint64_t length) {
		// The sum is taken in 128 bits because both values come from the file: offset
		// 0xfffffffffffffff0 plus length 0x20 would wrap to 0x10 in 64 bits and look valid. A
		// range that ends exactly at the file size is accepted.
		if ((unsigned __int128)offset + length <= size)
			return false;
		LogWarning("%s: truncated: the file has %zu bytes, but its %s "
		           "ends at byte %llu\n",
		    obj_filename.c_str(), elf.size(), what,
		    (unsigned long long)((unsigned __int128)offset + length));
		return true;
	};
	// The tables are checked before the loop below reads section headers from them. In a 1000-byte
	// file, a program header table at 960 with two entries of 56 bytes ends at 1072 and is
	// reported. The casts widen the 16-bit fields before they are multiplied.
	if (past_end("ELF header", 0, h.e_ehsize) ||
	    past_end("program header table", h.e_phoff,
	        uint64_t(h.e_phnum) * h.e_phentsize) ||
	    past_end("section header table", h.e_shoff,
	        uint64_t(h.e_shnum) * h.e_shentsize))
		return false;
	for (size_t i = 0; i < elf.section_count(); i++) {
		ElfSectionHeader section;
		// A section such as .bss takes no bytes in the file, so its size may rightly reach past
		// the end.
		if (!elf.GetSection(i, &section) || section.sh_type == SHT_NOBITS)
			continue;
		const std::string what = "section " +
		    std::string(elf.SectionName(section));
		if (past_end(what.c_str(), section.sh_offset, section.sh_size))
			return false;
	}
	return true;
}

// `mapped_here` says whether the bytes are a private file mapping made by LoadELF, which decides
// if pages may be dropped during the read. *module is first written in ReadSymbolDataElfClass, so
// the refusals here leave it as it was and callers must go by the return value.
bool
ReadImage(const uint8_t *obj_file, size_t size, bool mapped_here,
    const std::string &obj_filename, const std::vector<std::string> &debug_dirs,
    const DumpOptions &options, Module **module)
{
	if (!IsValidElf(obj_file, size)) {
		LogWarning("Not a valid ELF file: %s\n", obj_filename.c_str());
		return false;
	}
	ElfImage elf(obj_file, size);
	if (!ReportTruncation(elf, obj_filename))
		return false;
	const int elf_class = ElfClass(obj_file, size);
	if (elf_class == ElfClass32::kClass)
		return ReadSymbolDataElfClass<ElfClass32>(elf, mapped_here,
		    obj_filename, debug_dirs, options, module);
	if (elf_class == ElfClass64::kClass)
		return ReadSymbolDataElfClass<ElfClass64>(elf, mapped_here,
		    obj_filename, debug_dirs, options, module);
	return false;
}

} // namespace

bool
ReadSymbolDataInternal(const uint8_t *obj_file, size_t size,
    const std::string &obj_filename, const std::vector<std::string> &debug_dirs,
    const DumpOptions &options, Module **module)
{
	// Passes false because the caller's bytes may be ordinary heap memory, where MADV_DONTNEED
	// would replace the contents with zeros instead of rereading a file.
	return ReadImage(
	    obj_file, size, false, obj_filename, debug_dirs, options, module);
}

bool
ReadSymbolData(const std::string &obj_file,
    const std::vector<std::string> &debug_dirs, const DumpOptions &options,
    Module **module)
{
	// Holds the mapping until ReadImage has returned; the module handed to the caller outlives it.
	MmapWrapper map_wrapper;
	const uint8_t *elf_header = nullptr;
	size_t size = 0;
	if (!LoadELF(obj_file, &map_wrapper, &elf_header, &size))
		return false;
	return ReadImage(
	    elf_header, size, true, obj_file, debug_dirs, options, module);
}

} // namespace dumpkit
