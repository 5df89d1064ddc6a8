// Extraction of symbol archives: every regular member of an uploaded zip,
// tar (any compression libarchive reads) is written into a temporary
// directory of the tag, identified, and queued for one conversion run.
//
// Archives come from outside: the whole entry path is checked (no
// absolute paths, never above the archive's root, at most 4095
// characters), link entries are refused, libarchive's secure-extraction
// flags guard the writes, and the member count, each member's size and the
// total bytes written are capped.
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/pu.h"
#include "base/fs.h"
#include "base/log.h"
#include "objstore/object.h"
#include "objstore/object_fork.h"
#include "objstore/object_writer.h"
#include "symstore/symdb_upload.h"

namespace {

constexpr size_t PATH_LIMIT = 4096;
// The longest entry path accepted, in characters; with its terminating null it just fills a
// PATH_LIMIT buffer.
constexpr size_t ENTRY_PATH_MAX = 4095;
constexpr size_t ARCHIVE_BLOCK = 10240;
// 4ull << 30 is 4294967296 bytes (4 GiB) for one archive, and 2ull << 30 below is 2147483648 bytes
// (2 GiB) for one member.
constexpr uint64_t DEFAULT_TOTAL_BYTES = 4ull << 30;
constexpr uint64_t DEFAULT_MEMBER_BYTES = 2ull << 30;
constexpr uint64_t DEFAULT_MEMBERS = 10000;

// Atomic because the setter can run while other threads extract. The values are loaded again for
// each member, so a change also reaches an extraction already under way.
std::atomic<uint64_t> limit_total{DEFAULT_TOTAL_BYTES};
std::atomic<uint64_t> limit_member{DEFAULT_MEMBER_BYTES};
std::atomic<uint64_t> limit_members{DEFAULT_MEMBERS};

// Refusal for an archive whose members need different converters: one archive gets one conversion
// run, and a run has one task type.
const char *const MIXED =
    "sym, pdb, elf, dwarf mixed archive cannot be processed\n";

int64_t
now_ms(void)
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	// Widened to 64 bits before the multiplication so that it cannot overflow a 32-bit time_t. 5 s
	// and 250000 us give 5250.
	return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// Whether libarchive's last failure on a reading handle is the upload's:
// a format it does not know or refuses (EILSEQ, its "file format" number)
// or data it cannot decode (-1, its "miscellaneous" number, which its
// decompressors and check sums use). Any other number is a system error
// (reading the stored upload, memory) or a misuse: the server's.
bool
archive_fault_is_upload(struct archive *in)
{
	int err = archive_errno(in);
	return err == EILSEQ || err == -1;
}

// Components counted +1, ".." -1, "." and empty 0: never below the root.
bool
entry_path_safe(const char *path)
{
	if (path == nullptr || path[0] == '\0' || path[0] == '/' ||
	    strlen(path) > ENTRY_PATH_MAX)
		return false;
	// Depth below the root after each component. "a/../b" goes 1, 0, 1 and passes; "a/../../b"
	// goes 1, 0, -1 and is refused at the second "..", even though "b" would bring it back to 0.
	long depth = 0;
	const char *p = path;
	while (*p != '\0') {
		const char *end = strchr(p, '/');
		size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
		if (n == 2 && p[0] == '.' && p[1] == '.')
			depth--;
		else if (n > 0 && !(n == 1 && p[0] == '.'))
			depth++;
		if (depth < 0)
			return false;
		p += n;
		if (*p == '/')
			p++;
	}
	return true;
}

} // namespace

// Normalises an entry path by replaying its components on a stack: "./a//x/../b" becomes "a/b".
// False, with *path empty, means the path is refused. True can also leave *path empty, for "." or
// "a/..", so a caller that wants a file name must test for that.
bool
rvl_symbol_archive_entry_path(const char *entry, std::string *path)
{
	path->clear();
	if (!entry_path_safe(entry))
		return false;
	std::vector<std::string> parts;
	const char *p = entry;
	while (*p != '\0') {
		const char *end = strchr(p, '/');
		size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
		std::string part(p, n);
		// Never pops an empty stack: entry_path_safe has walked the same components, and its depth
		// equals the number of parts held here.
		if (part == "..")
			parts.pop_back();
		else if (!part.empty() && part != ".")
			parts.push_back(part);
		p += n;
		if (*p == '/')
			p++;
	}
	for (const std::string &part : parts)
		*path += (path->empty() ? "" : "/") + part;
	return true;
}

namespace {

// Maps a member's kind to the converter run it needs. Kinds that share a task may share an
// archive, such as PDB and PE files; a PDB next to an ELF file may not. Kinds without a task here
// give UNKNOWN_TASK.
symbol_task_type_t
task_of(sym_archive_type_t kind)
{
	switch (kind) {
	case PDB_ARCHIVE:
	case SYM_ARCHIVE:
	case PE_ARCHIVE:
		return PDB_TASK;
	case DSYM_ARCHIVE:
	case DSYM_FAT_ARCHIVE:
		return DSYM_TASK;
	case ELF_ARCHIVE:
		return ELF_TASK;
	default:
		return UNKNOWN_TASK;
	}
}

// State of one archive's extraction. It lives on the stack of rvl_symdb_extract and is passed down
// to the helpers, which add to the record, the list and the counters.
struct extraction {
	rvl_symdb_t *db;
	rvl_symbol_archive_object_t *ar;
	// Both strings are borrowed and must outlive this struct.
	const char *tag;
	const char *tag_dir;
	// Empty as long as no temporary directory exists; the clean-up at the end goes by that.
	char temp[PATH_LIMIT];
	int64_t upload_time;
	// UNKNOWN_TASK until the first member with a converter fixes it for the whole archive.
	symbol_task_type_t task;
	// Symbols identified so far. Queuing the conversion takes them over; otherwise
	// rvl_symdb_extract destroys them.
	rvl_symbol_object_list_t list;
	uint64_t members;
	// Bytes read from all members, counted against the total limit. Those of a skipped member stay
	// counted.
	uint64_t total;
	// Why the last member that could not be read was passed over.
	std::string skipped;
};

// One record of a member; a member whose names cannot be derived from its
// content counts as unusable and fails nothing. One that could not be read
// for the server's reason (a file that does not open, memory) fails the
// extraction (false, error set): the archive is not judged without it.
bool
member_record(extraction *x, sym_archive_type_t kind, const char *full,
    const char *inner, size_t arch, int64_t size, int64_t extract_ms,
    rvl_error_t *error)
{
	char debug_file[RVL_SYMBOL_FILE_BUF], debug_id[RVL_SYMBOL_ID_BUF],
	    symbol_file[RVL_SYMBOL_FILE_BUF];
	rvl_error_t e = {};
	// `known` tells a kind with no extractor from an extractor that failed: only the latter can be
	// the server's error.
	bool ok = false, known = true;
	switch (kind) {
	case PDB_ARCHIVE:
		ok = rvl_symbol_pdb_id_extract(
		    full, debug_file, debug_id, symbol_file, &e);
		break;
	case SYM_ARCHIVE:
		ok = rvl_symbol_sym_id_extract(
		    full, debug_file, debug_id, symbol_file, &e);
		break;
	case PE_ARCHIVE:
		ok = rvl_symbol_pe_id_extract(
		    full, debug_file, debug_id, symbol_file, &e);
		break;
	case DSYM_ARCHIVE:
	case DSYM_FAT_ARCHIVE:
		// `arch` picks the architecture, counted from 1. A fat file gets here once for each of
		// them, with the number that extract_members asked for first.
		ok = rvl_symbol_dsym_id_extract(
		    full, debug_file, debug_id, symbol_file, &arch, &e);
		break;
	case ELF_ARCHIVE:
		ok = rvl_symbol_elf_id_extract(
		    full, debug_file, debug_id, symbol_file, &e);
		break;
	default:
		known = false;
		break;
	}
	// Must come before the plain !ok case, which would count a server error as a bad member and
	// carry on.
	if (!ok && known && !rvl_error_is_client(&e)) {
		rvl_symdb_archive_error_add(
		    x->ar, "%s: %s", inner, rvl_error_message(&e));
		if (error != nullptr)
			*error = e;
		return false;
	}
	if (!ok) {
		// The member is recorded as bad, but true lets the remaining members be extracted.
		x->ar->object.num_bad++;
		rvl_symdb_archive_error_add(
		    x->ar, "%s: %s", inner, rvl_error_message(&e));
		return true;
	}
	// Images count as new without a look at the store. Their converted file lies under the PDB's
	// name (app.dll under app.pdb, see task_complete), not under the path built below.
	if (kind == PE_ARCHIVE) {
		x->ar->object.num_new++;
	} else {
		char out[PATH_LIMIT];
		struct stat st;
		int n = snprintf(out, sizeof out, "%s/%s/%s/%s", x->tag_dir,
		    debug_file, debug_id, symbol_file);
		// A symbol already at its place in the store is a duplicate. A path too long for the
		// buffer is not looked up and counts as new.
		if (n > 0 && (size_t)n < sizeof out && stat(out, &st) == 0)
			x->ar->object.num_dup++;
		else
			x->ar->object.num_new++;
	}
	mox_symbol_object_t t = {};
	t.tag = const_cast<char *>(x->tag);
	t.debug_file = debug_file;
	t.debug_id = debug_id;
	t.symbol_file = symbol_file;
	t.archive_id = x->ar->object.oid;
	t.file_size = size;
	t.upload_time = x->upload_time;
	t.extract_time = extract_ms;
	if (!rvl_symbol_object_new(&x->list, &t, &e)) {
		x->ar->object.num_bad++;
		rvl_symdb_archive_error_add(
		    x->ar, "failed to convert %s", debug_file);
		rvl_log(RVL_LOG_ERROR, "failed to add symbol %s to list: %s\n",
		    debug_file, rvl_error_message(&e));
	}
	return true;
}

// Copies one member's data; false fails the extraction (error set), a
// skipped member sets *skip.
bool
member_copy(extraction *x, struct archive *in, struct archive *out,
    const char *full, const char *inner, int64_t *size, bool *skip,
    rvl_error_t *error)
{
	*size = 0;
	*skip = false;
	// Loaded once, so all blocks of a member are held to the same limits.
	const uint64_t member_cap = limit_member.load(),
	               total_cap = limit_total.load();
	for (;;) {
		const void *block;
		size_t len;
		la_int64_t offset;
		int r = archive_read_data_block(in, &block, &len, &offset);
		if (r == ARCHIVE_EOF)
			return true;
		const char *what = nullptr;
		if (r < ARCHIVE_OK) {
			rvl_log(RVL_LOG_ERROR, "error read data: %s\n",
			    archive_error_string(in));
			what = "read";
		} else {
			*size += (int64_t)len;
			// Counted before the write, so the block that crosses a limit never reaches the disk.
			// A member of exactly the limit still passes.
			x->total += len;
			if ((uint64_t)*size > member_cap ||
			    x->total > total_cap) {
				// The part already written goes at once; returning false then ends the whole
				// extraction.
				unlink(full);
				rvl_symdb_archive_error_add(x->ar,
				    "archive member %s exceeds the "
				    "extraction limit",
				    inner);
				return rvl_error_client_set(error,
				    "archive exceeds the extraction limit",
				    EFBIG);
			}
			// The offset is passed on because blocks of a sparse member need not be contiguous.
			r = (int)archive_write_data_block(
			    out, block, len, offset);
			if (r < ARCHIVE_OK) {
				rvl_log(RVL_LOG_ERROR, "error write data %s\n",
				    archive_error_string(out));
				what = "write";
			}
		}
		// `what` is "read" or "write"; its first letter selects the handle that holds the error
		// text and number.
		if (what != nullptr) {
			unlink(full);
			const char *slash = strrchr(inner, '/');
			const char *reason = archive_error_string(
			    what[0] == 'r' ? in : out);
			// Kept beyond this member: if no symbol is found in the end, the client's error quotes
			// it as the reason.
			x->skipped = std::string("invalid archive member ") +
			    (slash != nullptr ? slash + 1 : inner) + ": " +
			    (reason != nullptr ? reason : what);
			rvl_symdb_archive_error_add(x->ar, "%s", x->skipped.c_str());
			// What the upload holds is refused; a failed write
			// is the disk's.
			if (r < ARCHIVE_WARN) {
				// libarchive's codes fall with severity: ARCHIVE_WARN is -20, ARCHIVE_FAILED -25
				// and ARCHIVE_FATAL -30. The last two end the extraction here, while a warning or
				// a retry only skips the member.
				if (what[0] == 'r' &&
				    archive_fault_is_upload(in))
					return rvl_error_client_set(
					    error, "error copy data", EINVAL);
				return rvl_error_set(error, "error copy data",
				    what[0] == 'r' ? archive_errno(in) : EIO);
			}
			*skip = true;
			return true;
		}
	}
}

// Reads the whole archive into x->temp; false with error set fails it.
bool
extract_members(
    extraction *x, struct archive *in, struct archive *out, rvl_error_t *error)
{
	for (;;) {
		rvl_pu_watchdog_tick();
		// Taken before the header is read, so a symbol's extract time covers reading,
		// decompressing and writing its member.
		int64_t started = now_ms();
		struct archive_entry *entry;
		int r = archive_read_next_header(in, &entry);
		if (r == ARCHIVE_EOF)
			return true;
		// A mere warning on a header is let through and the entry is used.
		if (r < ARCHIVE_WARN) {
			rvl_log(RVL_LOG_ERROR,
			    "error reading archive header %s\n",
			    archive_error_string(in));
			rvl_symdb_archive_error_add(
			    x->ar, "error reading archive header");
			if (archive_fault_is_upload(in))
				return rvl_error_client_set(error,
				    "error reading archive header", EINVAL);
			return rvl_error_set(error,
			    "error reading archive header", archive_errno(in));
		}
		const char *path = archive_entry_pathname(entry);
		// A copy, because the entry's own path is replaced further down while messages still need
		// the name from the archive. A missing name becomes "" here and is refused by the check
		// below.
		std::string inner = path != nullptr ? path : "";
		std::string relative;
		if (!rvl_symbol_archive_entry_path(path, &relative)) {
			std::string shown = inner.substr(0, 256);
			rvl_log(RVL_LOG_WARNING,
			    "archive entry %s violates security rule\n",
			    shown.c_str());
			rvl_symdb_archive_error_add(x->ar,
			    "archive entry %s violates security rule",
			    shown.c_str());
			continue;
		}
		// A hard link can carry the regular file type, so the type test below would not stop it.
		// Testing links first also leaves a note for symbolic links, which that test would drop
		// silently.
		if (archive_entry_hardlink(entry) != nullptr ||
		    archive_entry_symlink(entry) != nullptr) {
			rvl_symdb_archive_error_add(x->ar,
			    "archive entry %s is a link; ignored",
			    inner.c_str());
			continue;
		}
		// Directory entries need no handling: libarchive's disk writer creates missing parent
		// directories when it writes a file.
		if (archive_entry_filetype(entry) != AE_IFREG)
			continue;
		// A file named "." or "a/.." would be the extraction directory.
		if (relative.empty()) {
			rvl_symdb_archive_error_add(x->ar,
			    "archive entry %s violates security rule",
			    inner.substr(0, 256).c_str());
			continue;
		}
		// Links, directories and refused paths have been passed over by now and do not count. With
		// a limit of 10000 the 10000th file is taken and the 10001st fails the archive.
		if (++x->members > limit_members.load()) {
			rvl_symdb_archive_error_add(
			    x->ar, "too many members in archive");
			return rvl_error_client_set(
			    error, "too many members in archive", EFBIG);
		}
		// Refuses on the declared size before anything is written. Not every entry declares one,
		// so member_copy also counts the real bytes.
		if (archive_entry_size_is_set(entry) &&
		    (uint64_t)archive_entry_size(entry) > limit_member.load()) {
			rvl_symdb_archive_error_add(x->ar,
			    "archive member %s exceeds the "
			    "extraction limit",
			    inner.c_str());
			return rvl_error_client_set(error,
			    "archive exceeds the extraction limit", EFBIG);
		}
		// Written at its normalised path ("a/../b" as "b"), which the
		// check above keeps inside the temporary directory.
		char full[PATH_LIMIT];
		int n = snprintf(
		    full, sizeof full, "%s/%s", x->temp, relative.c_str());
		// snprintf returns the length it needed, so a cut-off path shows as n >= sizeof full and
		// is never written.
		if (n <= 0 || (size_t)n >= sizeof full) {
			rvl_symdb_archive_error_add(x->ar,
			    "archive entry %s violates security rule",
			    inner.substr(0, 256).c_str());
			continue;
		}
		// The disk writer takes its target from the entry, so this must precede
		// archive_write_header.
		archive_entry_set_pathname(entry, full);
		// Replaces the archive's mode, which might deny the owner the read access that identifying
		// the file needs.
		archive_entry_set_perm(entry, 0700);
		if (archive_write_header(out, entry) < ARCHIVE_OK) {
			rvl_log(RVL_LOG_ERROR, "error write header %s\n",
			    archive_error_string(out));
			return rvl_error_set(error, "error write header", EIO);
		}
		int64_t size = 0;
		bool skip = false;
		if (!member_copy(
		        x, in, out, full, inner.c_str(), &size, &skip, error))
			return false;
		// Also done for a skipped member, to close its entry before the next header.
		if (archive_write_finish_entry(out) < ARCHIVE_OK) {
			rvl_log(RVL_LOG_ERROR, "error write entry %s\n",
			    archive_error_string(out));
			return rvl_error_set(error, "error write entry", EIO);
		}
		if (skip)
			continue;
		// Looks at the file on disk, hence only after the entry is finished. Files of no known
		// type are left in the directory and fail nothing.
		sym_archive_type_t kind = rvl_symbol_member_type(full);
		if (kind == UNKNOWN_ARCHIVE)
			continue;
		symbol_task_type_t task = task_of(kind);
		if (task == UNKNOWN_TASK) {
			// ProGuard and source maps stay, unconverted, until a type is fixed.
			if (x->task != UNKNOWN_TASK)
				return rvl_error_client_set(
				    error, MIXED, EINVAL);
			continue;
		}
		// The first member that has a converter decides; each later one must agree.
		if (x->task == UNKNOWN_TASK)
			x->task = task;
		else if (x->task != task)
			return rvl_error_client_set(error, MIXED, EINVAL);
		int64_t extract_ms = now_ms() - started;
		if (kind == DSYM_FAT_ARCHIVE) {
			// Called with null names, the extractor only reports how many architectures the file
			// holds. Two of them give two records, k = 1 and 2, each with the size of the whole
			// file.
			size_t archs = 0;
			rvl_error_t e = {};
			if (!rvl_symbol_dsym_id_extract(
			        full, nullptr, nullptr, nullptr, &archs, &e) &&
			    !rvl_error_is_client(&e)) {
				rvl_symdb_archive_error_add(x->ar, "%s: %s",
				    inner.c_str(), rvl_error_message(&e));
				if (error != nullptr)
					*error = e;
				return false;
			}
			if (archs == 0) {
				x->ar->object.num_bad++;
				rvl_symdb_archive_error_add(x->ar, "%s: %s",
				    inner.c_str(),
				    archs == 0 &&
				            rvl_error_message(&e)[0] == '\0'
				        ? "no architecture"
				        : rvl_error_message(&e));
				continue;
			}
			for (size_t k = 1; k <= archs; k++)
				if (!member_record(x, kind, full, inner.c_str(),
				        k, size, extract_ms, error))
					return false;
		} else if (!member_record(x, kind, full, inner.c_str(), 1, size,
		               extract_ms, error)) {
			return false;
		}
	}
}

} // namespace

void
rvl_symdb_extract_limits_set(const rvl_symdb_extract_limits_t *limits)
{
	// A limit of 0 selects the default; it does not mean unlimited.
	limit_total.store(limits->total_bytes != 0 ? limits->total_bytes
	                                           : DEFAULT_TOTAL_BYTES);
	limit_member.store(limits->member_bytes != 0 ? limits->member_bytes
	                                             : DEFAULT_MEMBER_BYTES);
	limit_members.store(
	    limits->members != 0 ? limits->members : DEFAULT_MEMBERS);
}

void
rvl_symdb_extract(rvl_symdb_t *db, rvl_object_t *obj, rvl_object_writer_t *w,
    rvl_error_t *error)
{
	rvl_object_writer_set_discard(w, "symbol not needed", nullptr);
	// Holds the text that x.tag points to, so it must live until the function returns.
	std::string tag = rvl_symdb_object_tag(w);
	char path[PATH_LIMIT];
	if (!rvl_object_path(path, sizeof path, obj)) {
		rvl_error_set(error, "operation unsupported", EOPNOTSUPP);
		return;
	}
	// Failures up to the creation of the record simply return. Once the record exists, a failure
	// must also go through rvl_symdb_archive_fail.
	if (!rvl_symbol_archive_refresh(db->source, &db->archive_cache, error))
		return;
	extraction x = {};
	x.db = db;
	x.tag = tag.c_str();
	x.task = UNKNOWN_TASK;
	x.ar = rvl_symbol_archive_object_create(
	    &db->archive_cache, path, obj->loc.id.value, tag.c_str(), error);
	if (x.ar == nullptr)
		return;
	x.tag_dir = rvl_symdb_upload_tag_dir(db, x.ar, tag.c_str(), error);
	if (x.tag_dir == nullptr) {
		rvl_symdb_archive_fail(db, x.ar, w);
		return;
	}
	x.ar->object.status = RVL_SYMBOL_ARCHIVE_STATUS_PROCESSING;
	struct stat st;
	// An upload whose file cannot be examined gets upload time 0 and is still extracted.
	x.upload_time = stat(path, &st) == 0 ? st.st_mtim.tv_sec : 0;

	struct archive *in = archive_read_new();
	struct archive *out = archive_write_disk_new();
	bool ok = false, queued_failed = false;
	if (in == nullptr || out == nullptr ||
	    archive_read_support_format_all(in) != ARCHIVE_OK ||
	    archive_read_support_filter_all(in) < ARCHIVE_WARN ||
	    archive_write_disk_set_options(out,
	        ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
	            ARCHIVE_EXTRACT_SECURE_SYMLINKS) != ARCHIVE_OK) {
		rvl_symdb_archive_error_add(x.ar, "failed to init libarchive");
		rvl_error_set(error, "failed to init libarchive", ENOMEM);
	} else if (archive_read_open_filename(in, path, ARCHIVE_BLOCK) !=
	    ARCHIVE_OK) {
		// libarchive says what it found instead (a bare symbol file
		// is no archive).
		const char *why = archive_error_string(in);
		if (archive_fault_is_upload(in))
			rvl_error_client_printf(error, EINVAL,
			    "failed to open archive: %s",
			    why != nullptr ? why : "unreadable");
		else
			rvl_error_printf(error, archive_errno(in),
			    "failed to open archive: %s",
			    why != nullptr ? why : "unreadable");
		rvl_symdb_archive_error_add(x.ar, "%s", rvl_error_message(error));
	} else {
		rvl_symdb_random_pathname(
		    x.temp, sizeof x.temp, x.tag_dir, obj->loc.id.value);
		if (mkdir(x.temp, 0700) != 0) {
			rvl_log(RVL_LOG_ERROR,
			    "failed to create temporary directory %s\n",
			    x.temp);
			rvl_error_set(error,
			    "failed to create temporary directory", errno);
			// Marks that there is no directory to remove.
			x.temp[0] = '\0';
		} else if (!extract_members(&x, in, out, error)) {
			// error set
		} else if (x.list.head == nullptr) {
			// Reached when the archive was read to its end without one usable symbol, which is the
			// client's error; a skipped member's reason is added if there was one.
			rvl_symdb_archive_error_add(
			    x.ar, "no symbol in archive");
			if (x.skipped.empty())
				rvl_error_client_set(error,
				    "no valid symbol in the archive", EINVAL);
			else
				rvl_error_client_printf(error, EINVAL,
				    "no valid symbol in the archive: %s",
				    x.skipped.c_str());
		} else if (!rvl_symdb_symbol_convert(db, tag.c_str(),
		               x.task == UNKNOWN_TASK ? PDB_TASK : x.task,
		               x.temp, x.tag_dir, &x.list, x.ar, error)) {
			queued_failed = true;
		} else {
			rvl_log(RVL_LOG_DEBUG,
			    "symbol archive [%s] is extracted successfully\n",
			    path);
			// Also reached when the run could not be started: the task has then recorded its own
			// failure, and the record must not be failed a second time here.
			ok = true;
		}
	}
	// Both handles are closed before the directory is removed, as the disk writer may still have a
	// member's file open.
	if (in != nullptr)
		archive_read_free(in);
	if (out != nullptr)
		archive_write_free(out);
	// Empty after a successful queuing, which moved the symbols to the task; otherwise whatever
	// was not taken over is destroyed here.
	while (x.list.head != nullptr) {
		rvl_symbol_object_t *next = x.list.head->next;
		rvl_symbol_object_destroy(x.list.head);
		x.list.head = next;
	}
	if (ok)
		return;
	// A failed queuing leaves its directory to the next opening's clean-up.
	if (x.temp[0] != '\0' && !queued_failed &&
	    !rvl_fs_rm_rf_at(AT_FDCWD, x.temp))
		rvl_log(RVL_LOG_ERROR,
		    "failed to unlink temporary directory %s\n", x.temp);
	rvl_symdb_archive_fail(db, x.ar, w);
}
