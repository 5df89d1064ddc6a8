// Uploaded symbol archives: every entry libarchive finds in any bytes (zip,
// tar, any compression it reads) has its path checked as the extraction
// does, and whatever path is accepted stays below the extraction directory:
// relative, without empty, "." or ".." components. An input whose first
// byte is odd is one entry path instead of an archive.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "fuzz_support.h"
#include "symstore/symdb_upload.h"

namespace {

// A refused path passes at once; an accepted one is split at each '/' and its components are
// checked one by one, independently of how the function under test cleaned it.
void
check_entry(const char *entry)
{
	std::string path;
	if (!rvl_symbol_archive_entry_path(entry, &path))
		return;
	// An empty result is allowed, and the loop below skips it too. Otherwise a slash at either end
	// would mean an absolute path or an empty last component.
	if (!path.empty() && (path.front() == '/' || path.back() == '/'))
		abort();
	// "a//b" would yield "a", then an empty part, and abort. After the last component at becomes
	// size + 1, which ends the loop.
	for (size_t at = 0; at <= path.size() && !path.empty();) {
		size_t end = path.find('/', at);
		if (end == std::string::npos)
			end = path.size();
		std::string part = path.substr(at, end - at);
		if (part.empty() || part == "." || part == "..")
			abort();
		at = end + 1;
	}
}

struct member {
	const char *path;
	std::string content;
};

// Builds a zip, or a gzip-compressed tar, wholly in memory.
std::string
archive_of(bool zip, const std::vector<member> &members)
{
	std::string out;
	struct archive *a = archive_write_new();
	if (zip) {
		archive_write_set_format_zip(a);
	} else {
		archive_write_set_format_pax_restricted(a);
		archive_write_add_filter_gzip(a);
	}
	// A last block of one byte means no padding, so the seed stays small.
	archive_write_set_bytes_in_last_block(a, 1);
	// libarchive hands &out back to the callback as cl, so out must live until the archive is
	// closed. Returning n reports the whole buffer as written.
	archive_write_open(
	    a, &out, nullptr,
	    [](struct archive *, void *cl, const void *buf,
	        size_t n) -> la_ssize_t {
		    static_cast<std::string *>(cl)->append(
		        static_cast<const char *>(buf), n);
		    return (la_ssize_t)n;
	    },
	    nullptr);
	for (const member &m : members) {
		struct archive_entry *e = archive_entry_new();
		archive_entry_set_pathname(e, m.path);
		archive_entry_set_perm(e, 0644);
		archive_entry_set_filetype(e, AE_IFREG);
		// The size has to be known before the header is written, since the header records it and
		// the data that follows is held to it.
		archive_entry_set_size(e, (la_int64_t)m.content.size());
		archive_write_header(a, e);
		archive_write_data(a, m.content.data(), m.content.size());
		archive_entry_free(e);
	}
	// Closing flushes what libarchive still buffers and writes the end of the archive, so out is
	// complete only after this call.
	archive_write_close(a);
	archive_write_free(a);
	return out;
}

} // namespace

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// One ordinary path, then paths that climb out, start at the root, climb within themselves,
	// repeat slashes and dots, or end in "..".
	const std::vector<member> members = {
	    {"good/a.sym",
	        "MODULE Linux x86_64 0123456789ABCDEF0123456789ABCDEF0 a.so\n"},
	    {"../../escaped.sym", "x"},
	    {"/abs/y.sym", "y"},
	    {"a/../b.pdb", "Microsoft C/C++ MSF 7.00\r\n"},
	    {"./c//d/./e.dll", "MZ"},
	    {"a/..", ""},
	};
	// The leading zero byte is even and selects the archive branch; the seeds after these begin
	// with 1 and carry one bare path each.
	for (bool zip : {false, true}) {
		std::string seed =
		    std::string(1, '\0') + archive_of(zip, members);
		add(reinterpret_cast<const uint8_t *>(seed.data()), seed.size(),
		    ctx);
	}
	for (const member &m : members) {
		std::string seed = std::string(1, '\1') + m.path;
		add(reinterpret_cast<const uint8_t *>(seed.data()), seed.size(),
		    ctx);
	}
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	if (size < 1)
		return 0;
	if (data[0] & 1) {
		std::string entry(
		    reinterpret_cast<const char *>(data + 1), size - 1);
		// The path is passed as a C string, so it ends at the first NUL among the input bytes.
		check_entry(entry.c_str());
		return 0;
	}
	struct archive *in = archive_read_new();
	archive_read_support_format_all(in);
	archive_read_support_filter_all(in);
	if (archive_read_open_memory(in, data + 1, size - 1) == ARCHIVE_OK) {
		// Bounded, as the extraction's limits bound it.
		size_t members = 0, total = 0;
		struct archive_entry *entry;
		while (members++ < 64 &&
		    archive_read_next_header(in, &entry) >= ARCHIVE_WARN) {
			check_entry(archive_entry_pathname(entry));
			const void *block;
			size_t len;
			la_int64_t offset;
			// The total runs across all members: once it reaches 1 MiB, later members have only
			// their paths checked. The data itself is discarded; reading it is what drives the
			// decompressors.
			while (total < (1 << 20) &&
			    archive_read_data_block(
			        in, &block, &len, &offset) == ARCHIVE_OK)
				total += len;
		}
	}
	archive_read_free(in);
	return 0;
}
