// Fuzz target: a database directory made from the input, opened as it is or
// with recovery; every column is read and filtered and the corruption
// scanners run.
//
// Input: one flags byte, then records to the end:
//   u8  where   bits 0-1 the column (directory "a" to "d"), bits 2-3 the file
//               (_metadata, column, string, string.check); bit 4 set: the
//               database's column list "_columns" instead
//   u16 offset  little-endian: pages of 4096 bytes in a column file, bytes in
//               the others
//   u16 length  little-endian, then that many bytes (fewer at the end)
// Flags: bits 0-1 how it opens (as it is, with recovery, ignoring damage, or
// as it is and then with recovery); bit 2
// recomputes the checksum of every page a record wrote, so that mutated pages
// reach the column decoders instead of stopping at the page check; bits 3-4
// the filter run over every column (equal, not equal, less, greater).
//
// Column files grow to whole 4 MiB chunks (sparse), as the database keeps
// them. Every input reuses one directory, in memory where /dev/shm is.
//
// Column files are kept for the whole run, each chunk mapped once: the
// database maps every chunk of a column at each open and unmaps it at close,
// and a fresh 4 MiB mapping costs a page fault per page read and as much
// again to unmap, tens of times the target's own work. This binary is linked
// with its mmap and munmap calls wrapped (see the CMake file): a shared
// read-write mapping of a whole chunk of a kept file gets the kept mapping,
// and unmapping it leaves it in place. The database sees the same bytes
// either way (a shared mapping of a file range shows the file), and the file
// is set to exactly the input's bytes before each input, whatever the last
// one wrote into it. The pages past those an input names are kept holes,
// which the database does not read, so an input costs the pages it names.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "rvldb/slab.h"
#include "test_support.h"

extern "C" void *__real_mmap(
    void *addr, size_t length, int prot, int flags, int fd, off_t offset);
extern "C" int __real_munmap(void *addr, size_t length);

namespace {

constexpr const char *kColumns[] = {"a", "b", "c", "d"};
constexpr const char *kFiles[] = {
    "_metadata", "column", "string", "string.check"};
constexpr size_t kFileColumn = 1;
constexpr size_t kFileString = 2;
constexpr size_t kPage = RVLDB_SLAB_PAGE_SIZE;
constexpr size_t kChunk = RVLDB_SLAB_CHUNK_SIZE;
constexpr uint32_t kChunkPages = RVLDB_SLAB_CHUNK_PAGES;
// Three chunks at most: room for pages beyond the first chunk, bounded maps.
constexpr uint32_t kMaxChunks = 3;
constexpr uint32_t kMaxPages = kMaxChunks * kChunkPages;
constexpr unsigned kFlagFixChecksums = 4;
constexpr uint8_t kWhereList = 0x10;
constexpr const char *kList = "_columns";

// Rows on the first pages, across page boundaries of every value width and
// in later chunks.
constexpr uint64_t kRows[] = {
    0, 1, 63, 64, 503, 504, 1007, 1008, 4032, 5000, 100000, 4 << 20};

const std::string &
db_path()
{
	static const std::string path = rvl_fuzz_scratch_dir() + "/db";
	return path;
}

// A kept column file: one per column folder and chunk count, living under
// the scratch directory between the inputs that use it.
struct KeptFile {
	int fd;
	dev_t dev;
	ino_t ino;
	uint8_t *chunk[kMaxChunks];
};

// Constant-initialised, as the wrappers may run before any constructor.
KeptFile g_kept[std::size(kColumns)][kMaxChunks + 1];
// The chunk count of the kept file in each column folder (0: none).
uint32_t g_placed[std::size(kColumns)];
// The column folders the last input wrote files into. The database writes
// only into the folders of the columns it opened (those with metadata), so
// the others are still empty.
bool g_used[std::size(kColumns)];

std::string
kept_path(size_t column, uint32_t chunks)
{
	return rvl_fuzz_scratch_dir() + "/kept-" + kColumns[column] + "-" +
	    std::to_string(chunks);
}

std::string
column_path(size_t column)
{
	return db_path() + "/" + kColumns[column] + "/" + kFiles[kFileColumn];
}

void
kept_drop(KeptFile &f, uint32_t chunks)
{
	for (uint32_t i = 0; i < chunks; i++)
		if (f.chunk[i] != nullptr)
			__real_munmap(f.chunk[i], kChunk);
	if (f.fd > 0)
		close(f.fd);
	f = KeptFile{};
}

KeptFile &
kept_get(size_t column, uint32_t chunks)
{
	KeptFile &f = g_kept[column][chunks];
	if (f.fd > 0)
		return f;
	int fd = open(kept_path(column, chunks).c_str(),
	    O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	struct stat st;
	if (fd < 0 || ftruncate(fd, off_t{chunks} * off_t{kChunk}) != 0 ||
	    fstat(fd, &st) != 0)
		abort(); // the scratch directory itself failed: no finding to report
	// Descriptor 0 marks an unused record (the table starts zero-filled).
	if (fd == 0)
		abort();
	f.fd = fd;
	f.dev = st.st_dev;
	f.ino = st.st_ino;
	for (uint32_t i = 0; i < chunks; i++) {
		void *p = __real_mmap(nullptr, kChunk, PROT_READ | PROT_WRITE,
		    MAP_SHARED, fd, off_t{i} * off_t{kChunk});
		if (p == MAP_FAILED)
			abort();
		f.chunk[i] = static_cast<uint8_t *>(p);
	}
	return f;
}

// The kept mapping of the chunk at `offset` of the file `fd` is open on.
void *
kept_find(int fd, off_t offset)
{
	if (offset < 0 || offset % off_t{kChunk} != 0)
		return nullptr;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return nullptr;
	uint64_t index = uint64_t(offset) / kChunk;
	for (auto &by_count : g_kept)
		for (uint32_t chunks = 1; chunks <= kMaxChunks; chunks++) {
			const KeptFile &f = by_count[chunks];
			if (f.fd > 0 && f.dev == st.st_dev &&
			    f.ino == st.st_ino && index < chunks)
				return f.chunk[index];
		}
	return nullptr;
}

bool
kept_is_mapping(void *addr)
{
	for (auto &by_count : g_kept)
		for (uint32_t chunks = 1; chunks <= kMaxChunks; chunks++)
			for (uint32_t i = 0; i < chunks; i++)
				if (by_count[chunks].fd > 0 &&
				    by_count[chunks].chunk[i] == addr)
					return true;
	return false;
}

void
fix_checksum(uint8_t *page)
{
	rvldb_page_header h;
	memcpy(&h, page, sizeof(h));
	h.checksum = rvldb_crc32c(
	    0, page + RVLDB_SLAB_HEADER_SIZE, kPage - RVLDB_SLAB_HEADER_SIZE);
	memcpy(page, &h, sizeof(h));
}

void
write_file(const char *path, const std::vector<uint8_t> &bytes)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		abort();
	bool ok = bytes.empty() ||
	    write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
	close(fd);
	if (!ok)
		abort();
}

uint8_t *
page_of(KeptFile &kept, uint32_t page)
{
	return kept.chunk[page / kChunkPages] +
	    size_t{page % kChunkPages} * kPage;
}

// The end of the data the file system holds in the chunk at `start` (the
// rest is holes), or the chunk's end where it cannot tell.
off_t
data_end(int fd, off_t start)
{
	const off_t end = start + off_t{kChunk};
	off_t at = start, last = start;
	for (int i = 0; i < 64; i++) {
		off_t data = lseek(fd, at, SEEK_DATA);
		if (data < 0 && errno == ENXIO)
			return last;
		if (data < 0)
			return end;
		if (data >= end)
			return last;
		off_t hole = lseek(fd, data, SEEK_HOLE);
		if (hole < 0 || hole >= end)
			return end;
		last = at = hole;
	}
	return end;
}

// Makes the kept file of a column all zeros again, whatever the last input
// and the database wrote into it. The database reads no hole (it asks the
// file system where a chunk's data ends), so the pages of a chunk past the
// ones the input names are made holes when there are many of them; a few
// are zeroed in place, as freeing pages of a mapped file costs every
// processor's address translations a flush, more than zeroing a quarter
// megabyte. `need` is each chunk's slots the input names.
void
kept_zero(KeptFile &kept, uint32_t chunks, const uint32_t *need)
{
	constexpr off_t kSlack = 64 * off_t{kPage};
	for (uint32_t i = 0; i < chunks; i++) {
		const off_t start = off_t{i} * off_t{kChunk};
		off_t end = data_end(kept.fd, start);
		off_t keep = start + off_t{need[i]} * off_t{kPage};
		if (end > keep + kSlack &&
		    fallocate(kept.fd,
		        FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, keep,
		        end - keep) == 0)
			end = keep;
		memset(kept.chunk[i], 0, size_t(end - start));
	}
}

// The input's records, as the files they make.
struct Layout {
	// The plain files (metadata and string tables) each column folder has.
	bool present[std::size(kColumns)][std::size(kFiles)];
	std::vector<uint8_t> bytes[std::size(kColumns)][std::size(kFiles)];
	// The highest page of each column file plus one (0: no column file),
	// and the pages records wrote.
	uint32_t end[std::size(kColumns)];
	std::vector<uint32_t> pages[std::size(kColumns)];
};

struct Record {
	bool list; // the column list, not a column's file
	size_t column, file;
	uint32_t offset;
	const uint8_t *p;
	size_t n;
};

// Calls `f` with each record of the input after the flags byte.
template <class F>
void
for_each_record(const uint8_t *data, size_t size, F f)
{
	for (size_t at = 1; at + 5 <= size;) {
		Record r;
		r.list = data[at] & kWhereList;
		r.column = data[at] & 3;
		r.file = (data[at] >> 2) & 3;
		r.offset = data[at + 1] | uint32_t{data[at + 2]} << 8;
		r.n = data[at + 3] | size_t{data[at + 4]} << 8;
		at += 5;
		if (r.n > size - at)
			r.n = size - at;
		r.p = data + at;
		f(r);
		at += r.n;
	}
}

// Puts the kept file of a column with the input's pages in its folder: the
// pages the input names hold its bytes (a later record over an earlier one
// of the same page replaces the bytes it has), every other page zeros.
void
place_column(size_t column, Layout &layout, const uint8_t *data, size_t size,
    bool fix_checksums)
{
	uint32_t chunks = (layout.end[column] + kChunkPages - 1) / kChunkPages;
	KeptFile &kept = kept_get(column, chunks);
	// A put may have grown the file by a chunk: cut it back.
	struct stat st;
	if (fstat(kept.fd, &st) != 0)
		abort();
	if (uint64_t(st.st_size) != uint64_t{chunks} * kChunk &&
	    ftruncate(kept.fd, off_t{chunks} * off_t{kChunk}) != 0)
		abort();
	uint32_t need[kMaxChunks] = {};
	for (uint32_t page : layout.pages[column]) {
		uint32_t &n = need[page / kChunkPages];
		if (page % kChunkPages + 1 > n)
			n = page % kChunkPages + 1;
	}
	kept_zero(kept, chunks, need);
	for_each_record(data, size, [&](const Record &r) {
		if (r.list || r.column != column || r.file != kFileColumn)
			return;
		uint32_t page = r.offset % kMaxPages;
		memcpy(page_of(kept, page), r.p, r.n < kPage ? r.n : kPage);
	});
	if (fix_checksums) {
		auto &pages = layout.pages[column];
		std::sort(pages.begin(), pages.end());
		pages.erase(
		    std::unique(pages.begin(), pages.end()), pages.end());
		for (uint32_t page : pages)
			fix_checksum(page_of(kept, page));
	}
	char path[256];
	snprintf(path, sizeof(path), "%s/%s/%s", db_path().c_str(),
	    kColumns[column], kFiles[kFileColumn]);
	if (rename(kept_path(column, chunks).c_str(), path) != 0)
		abort();
	g_placed[column] = chunks;
}

// Takes the kept file back from a column folder and empties the folder. A
// kept file the database removed or replaced is forgotten.
void
clear_column(size_t column)
{
	if (!g_used[column])
		return;
	g_used[column] = false;
	if (uint32_t chunks = g_placed[column]) {
		KeptFile &kept = g_kept[column][chunks];
		struct stat st;
		if (stat(column_path(column).c_str(), &st) == 0 &&
		    st.st_dev == kept.dev && st.st_ino == kept.ino) {
			if (rename(column_path(column).c_str(),
			        kept_path(column, chunks).c_str()) != 0)
				abort();
		} else {
			kept_drop(kept, chunks);
		}
		g_placed[column] = 0;
	}
	// Each folder's stream stays open and is rewound (opening one allocates
	// its buffer anew); the names are gathered first, as removing entries
	// while reading the folder may skip others.
	static DIR *streams[std::size(kColumns)];
	static std::vector<std::string> names;
	const std::string dir = db_path() + "/" + kColumns[column];
	DIR *&d = streams[column];
	if (d == nullptr && (d = opendir(dir.c_str())) == nullptr)
		abort();
	rewinddir(d);
	names.clear();
	while (dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			names.emplace_back(e->d_name);
	for (const auto &name : names) {
		if (unlinkat(dirfd(d), name.c_str(), 0) == 0)
			continue;
		std::error_code ec;
		std::filesystem::remove_all(dir + "/" + name, ec);
		if (ec)
			abort();
	}
}

// Lays the input's records out as files; returns the flags byte.
unsigned
build(const uint8_t *data, size_t size)
{
	// The column folders stay; a folder without metadata is a removed column,
	// which the database passes over.
	static const bool folders = [] {
		mkdir(db_path().c_str(), 0755);
		for (const char *c : kColumns)
			if (mkdir((db_path() + "/" + c).c_str(), 0755) != 0)
				abort();
		return true;
	}();
	(void)folders;
	for (size_t c = 0; c < std::size(kColumns); c++)
		clear_column(c);
	if (size == 0)
		return 0;
	unsigned flags = data[0];
	// The column list: the input's, or none (the database may have left one).
	const std::string list = db_path() + "/" + kList;
	unlink(list.c_str());
	unlink((list + ".tmp").c_str());
	static std::vector<uint8_t> list_bytes;
	list_bytes.clear();
	bool list_present = false;
	// Kept between inputs, so that their buffers are too.
	static Layout layout;
	for (size_t c = 0; c < std::size(kColumns); c++) {
		for (size_t f = 0; f < std::size(kFiles); f++) {
			layout.present[c][f] = false;
			layout.bytes[c][f].clear();
		}
		layout.end[c] = 0;
		layout.pages[c].clear();
	}
	for_each_record(data, size, [&](const Record &r) {
		if (r.list) {
			list_present = true;
			if (list_bytes.size() < r.offset + r.n)
				list_bytes.resize(r.offset + r.n);
			memcpy(list_bytes.data() + r.offset, r.p, r.n);
			return;
		}
		if (r.file == kFileColumn) {
			uint32_t page = r.offset % kMaxPages;
			if (page + 1 > layout.end[r.column])
				layout.end[r.column] = page + 1;
			layout.pages[r.column].push_back(page);
			return;
		}
		layout.present[r.column][r.file] = true;
		auto &bytes = layout.bytes[r.column][r.file];
		if (r.n == 0)
			return;
		if (bytes.size() < r.offset + r.n)
			bytes.resize(r.offset + r.n);
		memcpy(bytes.data() + r.offset, r.p, r.n);
	});
	if (list_present)
		write_file(list.c_str(), list_bytes);
	for (size_t c = 0; c < std::size(kColumns); c++) {
		for (size_t f = 0; f < std::size(kFiles); f++) {
			if (f == kFileColumn || !layout.present[c][f])
				continue;
			g_used[c] = true;
			char path[256];
			snprintf(path, sizeof(path), "%s/%s/%s",
			    db_path().c_str(), kColumns[c], kFiles[f]);
			write_file(path, layout.bytes[c][f]);
		}
		if (layout.end[c] != 0)
			g_used[c] = true;
		if (layout.end[c] != 0)
			place_column(
			    c, layout, data, size, flags & kFlagFixChecksums);
	}
	return flags;
}

void
exercise(rvldb *db, unsigned filter)
{
	rvldb_error e = {};
	for (uint32_t i = 0; i < rvldb_column_count(db); i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		if (c == nullptr)
			continue;
		rvldb_column_stats stats;
		rvldb_column_statistics(c, &stats, &e);
		uint64_t keys = 0;
		rvldb_column_key_count(&keys, c, &e);
		for (uint64_t key = 0; key < 4 && key < keys; key++) {
			rvldb_value v = {};
			if (rvldb_column_key_value_get(
			        &v, c, key, RVLDB_VALUE_COPY, &e))
				rvldb_value_release(&v);
		}
		rvldb_slab_cache cache = {};
		for (uint64_t row : kRows) {
			char *s = nullptr;
			if (rvldb_column_string_value(&s, &cache, c, {row}, &e))
				free(s);
			rvldb_value v = {};
			if (rvldb_column_value_get(
			        &v, &cache, c, {row}, RVLDB_VALUE_COPY, &e))
				rvldb_value_release(&v);
		}
	}
	// Filters scan every page of a column; one kind an input (the flags
	// choose), as each costs a pass over every row.
	for (const char *name : kColumns) {
		const char *values[] = {
		    "x", "1", "00000000-0000-0000-0000-000000000000"};
		auto sb = rvldb_test::make_sb();
		switch (filter & 3) {
		case 0:
			rvldb_string_eq(
			    sb.get(), db, name, values, std::size(values), &e);
			break;
		case 1:
			rvldb_string_ne(sb.get(), db, name, values, 1, &e);
			break;
		case 2:
			rvldb_string_lt(sb.get(), db, name, "m", &e);
			break;
		default:
			rvldb_u64_gt(sb.get(), db, name, 7, &e);
			break;
		}
	}
	rvldb_corrupted(db, &e);
	// The rows of the first pages only: a page that cannot be placed reports
	// every row of its chunk, millions in a narrow column, whose blocks would
	// cost more than the rest of the input.
	static const uint64_t window[] = {0, 64 * RVLDB_SB_BLOCK_ROWS};
	auto rows = rvldb_test::make_sb();
	rvldb_sb_window(rows.get(), window, 1);
	rvldb_corrupted_rows(db, rows.get(), &e);
}

} // namespace

// An input allocates and frees a few hundred kilobytes. With the default
// quarantine of 256 MiB every allocation lands on memory not touched for
// hundreds of inputs, which the allocator has meanwhile handed back to the
// system: each costs fresh page faults, most of an input's time. A smaller
// quarantine still holds the frees of dozens of inputs, far longer than a
// database of one input lives. ASAN_OPTIONS overrides it.
extern "C" const char *
__asan_default_options()
{
	return "quarantine_size_mb=16";
}

extern "C" void *
__wrap_mmap(
    void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	if (addr == nullptr && length == kChunk &&
	    prot == (PROT_READ | PROT_WRITE) && flags == MAP_SHARED && fd >= 0)
		if (void *kept = kept_find(fd, offset))
			return kept;
	return __real_mmap(addr, length, prot, flags, fd, offset);
}

extern "C" int
__wrap_munmap(void *addr, size_t length)
{
	if (length == kChunk && kept_is_mapping(addr))
		return 0;
	return __real_munmap(addr, length);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvldb_test::init();
	unsigned flags = build(data, size);
	rvldb_error e = {};
	rvldb_test::Dbs dbs;
	// One open an input (each costs the column tables); the fourth mode opens
	// as it is, then recovers what that open left.
	unsigned mode = flags & 3;
	if (mode == 0 || mode == 3)
		if (rvldb *db = dbs.open(db_path(), 0, &e))
			exercise(db, flags >> 3);
	if (mode != 0)
		if (rvldb *db = dbs.open(db_path(),
		        mode == 2 ? RVLDB_OPEN_IGNORE : RVLDB_OPEN_RECOVER, &e))
			exercise(db, flags >> 3);
	return 0;
}

// Seeds: real databases written through the library, each file stored as
// records (the column files' pages that hold anything).
namespace {

struct ColumnSeed {
	const char *name;
	rvldb_column_type type;
};

void
append_record(std::vector<uint8_t> &out, size_t column, size_t file,
    uint32_t offset, const uint8_t *p, size_t n)
{
	out.push_back(uint8_t(column | file << 2));
	out.push_back(uint8_t(offset));
	out.push_back(uint8_t(offset >> 8));
	out.push_back(uint8_t(n));
	out.push_back(uint8_t(n >> 8));
	out.insert(out.end(), p, p + n);
}

// A file's bytes from `at`, at most `n` of them.
std::vector<uint8_t>
read_at(int fd, uint64_t at, size_t n)
{
	std::vector<uint8_t> bytes(n);
	ssize_t got = pread(fd, bytes.data(), n, off_t(at));
	bytes.resize(got > 0 ? size_t(got) : 0);
	return bytes;
}

// `torn` keeps the first half of the string tables only, as a power loss
// may: rows then hold identifiers the table lost.
std::vector<uint8_t>
encode(const std::string &db, unsigned flags, bool torn = false)
{
	std::vector<uint8_t> out = {uint8_t(flags)};
	int list = open((db + "/" + kList).c_str(), O_RDONLY | O_CLOEXEC);
	if (list >= 0) {
		std::vector<uint8_t> bytes = read_at(list, 0, 0xffff);
		size_t where = out.size();
		append_record(out, 0, 0, 0, bytes.data(), bytes.size());
		out[where] = kWhereList;
		close(list);
	}
	for (size_t c = 0; c < std::size(kColumns); c++) {
		for (size_t f = 0; f < std::size(kFiles); f++) {
			std::string path =
			    db + "/" + kColumns[c] + "/" + kFiles[f];
			int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
			if (fd < 0)
				continue;
			struct stat st;
			if (fstat(fd, &st) != 0)
				abort();
			uint64_t size = uint64_t(st.st_size);
			if (torn && f == kFileString)
				size /= 2;
			if (f != kFileColumn) {
				for (uint64_t at = 0; at < size; at += 0xffff) {
					std::vector<uint8_t> bytes =
					    read_at(fd, at,
					        std::min<uint64_t>(
					            0xffff, size - at));
					append_record(out, c, f, uint32_t(at),
					    bytes.data(), bytes.size());
				}
			} else {
				// The pages that hold anything, without their zero tails.
				for (uint32_t page = 0;
				     uint64_t{page} * kPage < size &&
				     page < kMaxPages;
				     page++) {
					static const std::vector<uint8_t> zero(
					    kPage);
					std::vector<uint8_t> bytes = read_at(
					    fd, uint64_t{page} * kPage, kPage);
					if (bytes.size() == kPage &&
					    memcmp(bytes.data(), zero.data(),
					        kPage) == 0)
						continue;
					while (
					    !bytes.empty() && bytes.back() == 0)
						bytes.pop_back();
					if (!bytes.empty())
						append_record(out, c, f, page,
						    bytes.data(), bytes.size());
				}
			}
			close(fd);
		}
	}
	return out;
}

} // namespace

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	rvldb_test::init();
	// Every type, two columns a database, values spread over several pages;
	// and one database of four columns with cleared rows.
	const std::vector<std::vector<ColumnSeed>> databases = {
	    {{"a", RVLDB_COLUMN_T_DICTIONARY}, {"b", RVLDB_COLUMN_T_U64}},
	    {{"c", RVLDB_COLUMN_T_BITMAP}, {"d", RVLDB_COLUMN_T_UUID}},
	    {{"a", RVLDB_COLUMN_T_U8}, {"b", RVLDB_COLUMN_T_U16}},
	    {{"c", RVLDB_COLUMN_T_U32}, {"d", RVLDB_COLUMN_T_U128}},
	    {{"a", RVLDB_COLUMN_T_DICTIONARY}, {"b", RVLDB_COLUMN_T_U32},
	        {"c", RVLDB_COLUMN_T_BITMAP}, {"d", RVLDB_COLUMN_T_UUID}},
	};
	for (const auto &columns : databases) {
		rvldb_test::TempDir dir;
		std::string path = dir.sub("db");
		rvldb_error e = {};
		{
			rvldb_test::Dbs dbs;
			rvldb *db = dbs.open(path, RVLDB_OPEN_RECOVER, &e);
			if (db == nullptr)
				abort();
			for (const auto &c : columns)
				if (!rvldb_column_open(db, c.name, "t", c.type,
				        RVLDB_OPEN_CREATE, nullptr, &e))
					abort();
			// The last row alone in a later chunk of most types.
			for (uint64_t row :
			    {0, 1, 2, 503, 504, 1008, 5000, 1 << 20}) {
				char text[64];
				for (const auto &c : columns) {
					if (c.type == RVLDB_COLUMN_T_UUID)
						snprintf(text, sizeof(text),
						    "%08x-0000-4000-8000-"
						    "0000000000%02x",
						    unsigned(row),
						    unsigned(row % 256));
					else if (c.type ==
					    RVLDB_COLUMN_T_DICTIONARY)
						snprintf(text, sizeof(text),
						    "value %u",
						    unsigned(row % 3));
					else
						snprintf(text, sizeof(text),
						    "%u",
						    unsigned(
						        row % 2 + row % 200));
					rvldb_string_put(
					    db, c.name, text, {row}, &e);
				}
			}
			if (columns.size() > 2)
				for (const auto &c : columns)
					for (uint64_t row : {2, 504})
						if (!rvldb_column_clear(
						        rvldb_column_get(
						            db, c.name),
						        {row}, &e))
							abort();
			if (!rvldb_sync(db, 0, nullptr, nullptr, &e))
				abort();
		}
		for (unsigned flags : {0u, 1u | 1u << 3, 2u | 2u << 3,
		         3u | kFlagFixChecksums | 3u << 3}) {
			std::vector<uint8_t> seed = encode(path, flags);
			add(seed.data(), seed.size(), ctx);
		}
		if (columns[0].type == RVLDB_COLUMN_T_DICTIONARY) {
			std::vector<uint8_t> seed = encode(path, 1, true);
			add(seed.data(), seed.size(), ctx);
		}
	}
}
