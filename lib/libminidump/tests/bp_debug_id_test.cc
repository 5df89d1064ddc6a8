// Debug identifiers of uploads: hand-assembled PDB and PE32+ files, and the
// test program's own ELF file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "debug_file_builder.h"
#include "libminidump/bp_debug_id.h"

namespace {

using namespace debug_file_builder;

// Puts bytes on disk for readers that take a path. The file lives as long as the object, so the
// object must outlast the calls that use path(); a copy would unlink the same file a second time.
class TempFile {
public:
	explicit TempFile(const std::string &bytes)
	{
		char templ[] = "/tmp/bp_debug_id.XXXXXX";
		int fd = mkstemp(templ);
		EXPECT_GE(fd, 0);
		// Copied after mkstemp, which replaces the X characters in templ with the name it really
		// created.
		path_ = templ;
		EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
		    ssize_t(bytes.size()));
		close(fd);
	}
	~TempFile() { unlink(path_.c_str()); }
	const char *
	path() const
	{
		return path_.c_str();
	}

private:
	std::string path_;
};

// What one call of the PDB reader left behind; a null message is stored as an empty string so that
// cases can compare it directly.
struct PdbResult {
	bool ok;
	std::string buffer;
	std::string message;
	uint64_t code;
};

// Runs the reader on bytes through a temporary file. A small bufsize lets a test see how the
// identifier is cut.
PdbResult
PdbId(const std::string &bytes, size_t bufsize = 64)
{
	TempFile file(bytes);
	// Zero-filled, so a reader that writes nothing leaves an empty string to compare.
	std::vector<char> buf(bufsize, '\0');
	bp_minidump_error_t be = {};
	bool ok = bp_pdb_debug_id(file.path(), buf.data(), buf.size(), &be);
	return {ok, buf.data(), be.message ? be.message : "", be.error_code};
}

TEST(PdbDebugId, AgeComesFromTheDbiStreamWhereverItsPagesLie)
{
	// 32 GUID digits followed by the age in hexadecimal: the final "a" is age 10.
	const std::string want = "00000001000200030000000000000000a";
	for (bool scatter : {false, true}) {
		PdbSpec spec;
		spec.scatter = scatter;
		PdbResult r = PdbId(BuildPdb(spec));
		EXPECT_TRUE(r.ok) << r.message << " " << r.buffer;
		EXPECT_EQ(r.buffer, want) << "scattered " << scatter;
	}
	// A buffer of 16 holds 15 digits and the NUL. Just the text is compared here, not whether the
	// call reported success.
	PdbResult cut = PdbId(BuildPdb({}), 16);
	EXPECT_EQ(cut.buffer, want.substr(0, 15));
}

TEST(PdbDebugId, BrokenFilesAreRefused)
{
	struct Case {
		const char *name;
		std::string bytes;
		std::string message;
		uint64_t code;
		std::string buffer;
	};
	PdbSpec absent;
	absent.dbi_absent = true;
	PdbSpec far_root;
	far_root.root_page = 1000;
	PdbSpec zero_page;
	zero_page.page_size = 0;
	std::string bad_signature = BuildPdb({});
	bad_signature[24] = 'X';
	// Keeps the first 192 bytes: the reader is expected to get as far as a stream page and fail
	// there, with a different message from the other damaged layouts.
	std::string truncated = BuildPdb({}).substr(0, 6 * 32);
	const Case cases[] = {
	    {"absent DBI", BuildPdb(absent), "std::exception",
	        BP_DEBUG_ID_E_STRUCTURE, "Invalid DebugInfo stream"},
	    {"root page beyond the end", BuildPdb(far_root),
	        "file may be corrupt or truncated", 0, ""},
	    {"page size 0", BuildPdb(zero_page),
	        "file may be corrupt or truncated", 0, ""},
	    {"signature", bad_signature, "invalid pdb signature", 0, ""},
	    {"truncated stream pages", truncated, "std::exception",
	        BP_DEBUG_ID_E_STRUCTURE, "page out of bound"},
	    {"empty", "", "invalid pdb signature", 0, ""},
	};
	for (const Case &c : cases) {
		PdbResult r = PdbId(c.bytes);
		EXPECT_FALSE(r.ok) << c.name;
		EXPECT_EQ(r.message, c.message) << c.name;
		EXPECT_EQ(r.code, c.code) << c.name;
		// For structural failures the message is the generic "std::exception" and the reason is in
		// the output buffer. The other cases make no claim about the buffer.
		if (c.code == BP_DEBUG_ID_E_STRUCTURE) {
			EXPECT_EQ(r.buffer, c.buffer) << c.name;
		}
	}
	// Called directly, because PdbId creates its file first and so cannot present a missing one.
	char buf[64];
	bp_minidump_error_t be = {};
	EXPECT_FALSE(
	    bp_pdb_debug_id("/nonexistent/x.pdb", buf, sizeof buf, &be));
	EXPECT_STREQ(be.message, "failed to open pdb file");
}

TEST(PeDebugId, CodeViewRecordGivesPdbIdentityAndBaseName)
{
	struct Case {
		const char *name;
		PeSpec spec;
		std::string debug_file;
	};
	PeSpec misc;
	misc.misc_first = true;
	PeSpec windows_path;
	// This path and the next check that backslashes and slashes both end a folder name: no folder
	// part of a name stored in the image may reach debug_file.
	windows_path.pdb_name = "C:\\build\\out\\app.pdb";
	PeSpec escaping;
	escaping.pdb_name = "../../x/evil.pdb";
	const Case cases[] = {
	    {"plain", {}, "app.pdb"},
	    {"miscellaneous entry first", misc, "app.pdb"},
	    {"windows path", windows_path, "app.pdb"},
	    {"relative path", escaping, "evil.pdb"},
	};
	for (const Case &c : cases) {
		TempFile file(BuildPe(c.spec));
		char id[64], debug_file[2048];
		bp_minidump_error_t be = {};
		// An assertion, because the outputs compared below mean nothing after a failure; it also
		// ends the remaining cases.
		ASSERT_TRUE(bp_pe_debug_id(file.path(), id, sizeof id,
		    debug_file, sizeof debug_file, &be))
		    << c.name << ": " << (be.message ? be.message : "");
		EXPECT_STREQ(id, "00000001000200030000000000000000a") << c.name;
		EXPECT_EQ(debug_file, c.debug_file) << c.name;
	}
}

TEST(PeDebugId, UnusableImagesAreRefused)
{
	PeSpec pe32;
	// 0x10B is the optional header magic of a 32-bit PE image; PE32+ uses 0x20B.
	pe32.magic = 0x10B;
	PeSpec small_dir;
	// One byte short of a single debug directory entry, which takes 28 bytes, so no entry may be
	// read from it.
	small_dir.dir_size = 27;
	PeSpec cv_outside;
	cv_outside.cv_rva =
	    0x11F0; // in the section, but its record runs past the file
	PeSpec far_nt;
	far_nt.lfanew = 0x3F0;
	std::string no_mz = BuildPe({});
	no_mz[0] = 'X';
	const struct {
		const char *name;
		std::string bytes;
		const char *message;
	} cases[] = {
	    {"32-bit", BuildPe(pe32),
	        "ignoring file: only PDB files are required for 32-bit "
	        "executable objects"},
	    {"directory of 27 bytes", BuildPe(small_dir),
	        "codeview record is not found"},
	    {"record beyond the file", BuildPe(cv_outside).substr(0, 0x3F8),
	        "codeview record is not found"},
	    {"headers beyond the end", BuildPe(far_nt),
	        "file may be corrupt or truncated"},
	    {"no MZ", no_mz, "invalid DOS magic"},
	    {"tiny", "MZ", "invalid DOS magic"},
	    {"empty", "", "invalid DOS magic"},
	};
	for (const auto &c : cases) {
		TempFile file(c.bytes);
		char id[64], debug_file[2048];
		bp_minidump_error_t be = {};
		EXPECT_FALSE(bp_pe_debug_id(file.path(), id, sizeof id,
		    debug_file, sizeof debug_file, &be))
		    << c.name;
		EXPECT_STREQ(be.message, c.message) << c.name;
	}
}

// The test program itself is an ELF file with a build identifier: the debug
// identifier is its first 16 bytes in GUID order, the code identifier all of
// it, so their last 16 digits agree.
TEST(ElfDebugId, OwnExecutable)
{
	char self[4096];
	// readlink adds no NUL, so one byte is held back for the terminator written below.
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	ASSERT_GT(n, 0);
	self[n] = '\0';
	char id[64] = "", code[128] = "";
	ASSERT_TRUE(bp_elf_debug_id(self, id, sizeof id, code, sizeof code));
	// 32 digits from the 16 bytes plus one for the age, which is 0 for ELF.
	ASSERT_EQ(strlen(id), 33u);
	EXPECT_EQ(id[32], '0');
	ASSERT_GE(strlen(code), 32u);
	// GUID order reverses the bytes inside its first three fields of 4, 2 and 2 bytes, so bytes 01
	// 02 03 04 print as 04030201. Those 8 bytes are the first 16 digits, which is why the
	// comparison starts at 16.
	EXPECT_EQ(std::string(id + 16, 16), std::string(code + 16, 16));
	for (int i = 0; i < 32; i++)
		EXPECT_TRUE(isdigit(id[i]) || (id[i] >= 'A' && id[i] <= 'F'));
	// Null outputs of size 0 are accepted: the result alone tells whether the file has an
	// identifier.
	EXPECT_TRUE(bp_elf_debug_id(self, nullptr, 0, nullptr, 0));
	TempFile junk("not an elf file at all");
	EXPECT_FALSE(bp_elf_debug_id(junk.path(), id, sizeof id, nullptr, 0));
	size_t arch = 0;
	EXPECT_FALSE(
	    bp_dsym_debug_id(junk.path(), id, sizeof id, nullptr, 0, &arch));
	EXPECT_FALSE(
	    bp_dsym_debug_id(self, id, sizeof id, nullptr, 0, nullptr));
}

// Whose failure it is: content that does not read is refused as the file's
// (malformed); a file that cannot be opened or mapped is a failure of the
// system's, for both readers.
TEST(ElfDebugId, ContentRefusalsAreToldFromFilesThatDoNotOpen)
{
	// Declared outside the loop so that the file still exists when the junk case runs. The absent
	// path extends its unique name, so nothing should be there.
	TempFile junk("not an elf file at all");
	const struct {
		const char *what;
		std::string path;
		uint64_t code;
	} files[] = {
	    {"junk", junk.path(), BP_DEBUG_ID_E_STRUCTURE},
	    {"absent", std::string(junk.path()) + ".absent",
	        BP_DEBUG_ID_E_SYSTEM},
	    {"a folder", "/", BP_DEBUG_ID_E_SYSTEM},
	};
	for (const auto &f : files) {
		char id[64] = "";
		bp_minidump_error_t be = {};
		EXPECT_FALSE(bp_elf_debug_id(
		    f.path.c_str(), id, sizeof id, nullptr, 0, &be));
		EXPECT_EQ(be.error_code, f.code) << "ELF, " << f.what;
		EXPECT_EQ(be.malformed, f.code == BP_DEBUG_ID_E_STRUCTURE)
		    << f.what;
		// Cleared so that a code left by the ELF reader cannot satisfy the check on the Mach-O
		// reader.
		be = {};
		size_t arch = 0;
		EXPECT_FALSE(bp_dsym_debug_id(
		    f.path.c_str(), id, sizeof id, nullptr, 0, &arch, &be));
		EXPECT_EQ(be.error_code, f.code) << "Mach-O, " << f.what;
	}
}

} // namespace
