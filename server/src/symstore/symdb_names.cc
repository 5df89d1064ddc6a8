// The kind of an uploaded debug file and the names of its converted symbol
// file: <tag>/<debug file>/<debug identifier>/<symbol file>. Text symbol
// files name themselves in their MODULE line; PDB, PE, ELF and Mach-O
// files are identified by the dump model.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "libminidump/bp_debug_id.h"
#include "base/log.h"
#include "symstore/symdb_upload.h"

namespace {

// Limits how much of the first line is looked at. The read buffer adds one byte for the NUL, so a
// longer line is cut after 4095 characters and parsed as it then stands.
constexpr size_t SYM_HEADER_MAX = 4095;
// Lower bound on the identifier in a MODULE line. It applies to text symbol files alone;
// names_checked accepts shorter identifiers from binaries.
constexpr size_t DEBUG_ID_MIN = 33;

// out must hold RVL_SYMBOL_FILE_BUF bytes. A name that does not fit with its NUL is refused whole,
// never cut, and out is left untouched.
bool
copy_name(char *out, const std::string &name, const char *too_long,
    rvl_error_t *error)
{
	if (name.size() > RVL_SYMBOL_FILE_BUF - 1)
		return rvl_error_client_set(error, too_long, ENAMETOOLONG);
	memcpy(out, name.c_str(), name.size() + 1);
	return true;
}

// A path without a slash is returned unchanged, and one that ends in a slash gives an empty name,
// which rvl_symbol_name_safe refuses later.
std::string
last_component(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

// Replaces the last three characters of name by repl (three characters).
void
replace_last3(char *name, const char *repl)
{
	size_t n = strlen(name);
	// Overwriting in place keeps the length and the NUL, so no buffer size is needed. Shorter
	// names are left as they are.
	if (n >= 3)
		memcpy(name + n - 3, repl, 3);
}

bool
ends_with_ci(const char *s, const char *suffix)
{
	size_t n = strlen(s), m = strlen(suffix);
	// The length test comes first so that s + n - m cannot point before the string. For "A.PDB"
	// and ".pdb", 5 - 4 = 1 starts the comparison at the dot.
	return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

// Names from identified binaries: the debug file must stay a plain name.
bool
names_checked(const char *debug_file, const char *debug_id, rvl_error_t *error)
{
	if (!rvl_symbol_name_safe(debug_file))
		return rvl_error_client_set(
		    error, "invalid debug file name", EINVAL);
	if (!rvl_symbol_debug_id_valid(debug_id))
		return rvl_error_client_set(
		    error, "invalid debug identifier", EINVAL);
	return true;
}

// ELF and Mach-O: debug file = the path's last component, symbol file =
// debug file + ".symb".
bool
binary_names(
    const char *path, char *debug_file, char *symbol_file, rvl_error_t *error)
{
	if (!copy_name(debug_file, last_component(path),
	        "debug_file buffer is too small", error))
		return false;
	// The 6 is the five characters of ".symb" plus the NUL, so the snprintf below cannot cut the
	// name.
	if (strlen(debug_file) + 6 > RVL_SYMBOL_FILE_BUF)
		return rvl_error_client_set(
		    error, "sym_file buffer is too small", ENAMETOOLONG);
	snprintf(symbol_file, RVL_SYMBOL_FILE_BUF, "%s.symb", debug_file);
	return true;
}

// A PDB or PE image whose identifier could not be read: the file's fault
// unless the reader could not open or map it or ran out of memory.
bool
debug_id_refused(const bp_minidump_error_t *be, rvl_error_t *error)
{
	const char *message =
	    be->message != nullptr ? be->message : "failed to extract debug_id";
	// A system failure is reported as EIO through rvl_error_set; the other codes are passed on
	// unchanged as client errors.
	if (be->error_code == BP_DEBUG_ID_E_SYSTEM)
		return rvl_error_set(error, message, EIO);
	return rvl_error_client_set(error, message, (int)be->error_code);
}

} // namespace

// Accepts only what can serve as a single path component. Null, empty, "." and ".." fail, while a
// name that merely starts with dots, such as "..a", passes.
bool
rvl_symbol_name_safe(const char *name)
{
	if (name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 ||
	    strcmp(name, "..") == 0)
		return false;
	// Reading the bytes as unsigned keeps those from 0x80 up, as in UTF-8 names, from turning
	// negative and being taken for control characters.
	for (const unsigned char *p = (const unsigned char *)name; *p != '\0';
	     p++) {
		if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f)
			return false;
	}
	return true;
}

// Null counts as empty and is refused. The upper bound leaves room for the NUL in a buffer of
// RVL_SYMBOL_ID_BUF bytes.
bool
rvl_symbol_debug_id_valid(const char *id)
{
	size_t n = id != nullptr ? strlen(id) : 0;
	if (n == 0 || n >= RVL_SYMBOL_ID_BUF)
		return false;
	for (size_t i = 0; i < n; i++) {
		if (!isxdigit((unsigned char)id[i]))
			return false;
	}
	return true;
}

// With pdb_rule the last three characters, whatever they are, give way to "symb": "app.pdb"
// becomes "app.symb". Otherwise ".symb" is appended: "libx.so" becomes "libx.so.symb". Only the
// first length check fills error, so the callers set their own when this returns false.
bool
rvl_symbol_debug_to_symbol_file(const char *debug_file, bool pdb_rule,
    char *symbol_file, rvl_error_t *error)
{
	size_t n = strlen(debug_file);
	if (n > RVL_SYMBOL_FILE_BUF - 1)
		return rvl_error_client_set(
		    error, "symbol file buffer is too small", ENAMETOOLONG);
	if (pdb_rule) {
		// The result is one character longer than the input, hence the stricter upper bound. Below
		// three characters n - 3 would wrap around.
		if (n >= RVL_SYMBOL_FILE_BUF - 1 || n < 3)
			return false;
		memcpy(symbol_file, debug_file, n - 3);
		// Five bytes: the four letters and the NUL.
		memcpy(symbol_file + n - 3, "symb", 5);
		return true;
	}
	if (n + 5 > RVL_SYMBOL_FILE_BUF - 1)
		return false;
	snprintf(symbol_file, RVL_SYMBOL_FILE_BUF, "%s.symb", debug_file);
	return true;
}

// Takes the names from the first line alone: four words separated by spaces, then the file name as
// the rest of the line. debug_id and debug_file are written only after both have passed their
// checks.
bool
rvl_symbol_sym_id_extract(const char *path, char *debug_file, char *debug_id,
    char *symbol_file, rvl_error_t *error)
{
	FILE *f = fopen(path, "re");
	if (f == nullptr)
		return rvl_error_set(
		    error, "failed to open symbol file", errno);
	char line[SYM_HEADER_MAX + 1];
	bool got = fgets(line, sizeof line, f) != nullptr;
	// Nothing to read is an empty upload; a failed read is the disk's.
	bool read_failed = !got && ferror(f) != 0;
	// The stream's error flag had to be read before this call, since f may not be used afterwards.
	fclose(f);
	if (read_failed)
		return rvl_error_set(error, "failed to read symbol file", EIO);
	if (!got)
		return rvl_error_client_set(
		    error, "failed to read symbol file", EINVAL);
	size_t n = strlen(line);
	while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
		line[--n] = '\0';

	const char *invalid = "invalid sym header";
	const char *p = line;
	std::string tokens[4];
	// A line with too few words leaves the remaining tokens empty, because p stays on the NUL; the
	// length test on tokens[3] then refuses it. Tabs do not separate words.
	for (std::string &t : tokens) {
		while (*p == ' ')
			p++;
		const char *start = p;
		while (*p != '\0' && *p != ' ')
			p++;
		t.assign(start, (size_t)(p - start));
	}
	while (*p == ' ')
		p++;
	// The rest is not split further, so a name with inner spaces survives: "my app.pdb " gives "my
	// app.pdb".
	std::string file = p;
	while (!file.empty() && file.back() == ' ')
		file.pop_back();
	// These size limits are also what makes the two memcpy calls below fit their buffers. The
	// second and third words are not examined.
	if (strcasecmp(tokens[0].c_str(), "MODULE") != 0 ||
	    tokens[3].size() < DEBUG_ID_MIN ||
	    tokens[3].size() >= RVL_SYMBOL_ID_BUF || file.empty() ||
	    file.size() > RVL_SYMBOL_FILE_BUF - 1)
		return rvl_error_client_set(error, invalid, EINVAL);
	// Both become directories of the store: nothing may lead out of it.
	if (!rvl_symbol_name_safe(file.c_str()) ||
	    !rvl_symbol_debug_id_valid(tokens[3].c_str()))
		return rvl_error_client_set(error, invalid, EINVAL);
	memcpy(debug_id, tokens[3].c_str(), tokens[3].size() + 1);
	memcpy(debug_file, file.c_str(), file.size() + 1);
	if (!rvl_symbol_debug_to_symbol_file(debug_file,
	        ends_with_ci(debug_file, ".pdb"), symbol_file, error))
		return rvl_error_client_set(error, invalid, EINVAL);
	return true;
}

bool
rvl_symbol_pdb_id_extract(const char *path, char *debug_file, char *debug_id,
    char *symbol_file, rvl_error_t *error)
{
	bp_minidump_error_t be = {};
	if (!bp_pdb_debug_id(path, debug_id, RVL_SYMBOL_ID_BUF, &be)) {
		rvl_log(
		    RVL_LOG_DEBUG, "[%s] failed to extract debug_id\n", path);
		// For this code the client's message is the content of debug_id, not be.message. The NUL
		// forced into the last byte bounds what "%s" can read.
		if (be.error_code == BP_DEBUG_ID_E_STRUCTURE) {
			debug_id[RVL_SYMBOL_ID_BUF - 1] = '\0';
			return rvl_error_client_printf(
			    error, BP_DEBUG_ID_E_STRUCTURE, "%s", debug_id);
		}
		return debug_id_refused(&be, error);
	}
	// The reader is given no buffer for a name, so the debug file is named after the uploaded
	// path.
	if (!copy_name(debug_file, last_component(path),
	        "debug_file buffer too small", error) ||
	    !names_checked(debug_file, debug_id, error))
		return false;
	if (!rvl_symbol_debug_to_symbol_file(
	        debug_file, true, symbol_file, error))
		return rvl_error_client_set(
		    error, "invalid debug file name", EINVAL);
	return true;
}

bool
rvl_symbol_pe_id_extract(const char *path, char *debug_file, char *debug_id,
    char *symbol_file, rvl_error_t *error)
{
	bp_minidump_error_t be = {};
	if (!bp_pe_debug_id(path, debug_id, RVL_SYMBOL_ID_BUF, debug_file,
	        RVL_SYMBOL_FILE_BUF, &be))
		return debug_id_refused(&be, error);
	// Here the debug file name was filled in by the image reader instead of being cut from the
	// path, so it may hold separators until this check has passed.
	if (!names_checked(debug_file, debug_id, error))
		return false;
	// The extension of the path wins over the one in the name: path "app.dll" with name "app.pdb"
	// gives debug file "app.dll" and symbol file "app.symb". The letters written contain no
	// separator, so the name stays a plain one.
	if (ends_with_ci(path, ".dll"))
		replace_last3(debug_file, "dll");
	else if (ends_with_ci(path, ".exe"))
		replace_last3(debug_file, "exe");
	if (!rvl_symbol_debug_to_symbol_file(
	        debug_file, true, symbol_file, error))
		return rvl_error_client_set(
		    error, "invalid debug file name", EINVAL);
	return true;
}

bool
rvl_symbol_dsym_id_extract(const char *path, char *debug_file, char *debug_id,
    char *symbol_file, size_t *arch, rvl_error_t *error)
{
	bp_minidump_error_t be = {};
	if (!bp_dsym_debug_id(
	        path, debug_id, RVL_SYMBOL_ID_BUF, nullptr, 0, arch, &be))
		return be.error_code == BP_DEBUG_ID_E_SYSTEM
		    ? rvl_error_printf(error, EIO,
		          "couldn't extract debug id from dsym: %s", be.message)
		    : rvl_error_client_set(
		          error, "couldn't extract debug id from dsym", EINVAL);
	// *arch is read after the reader has run. When it is 0, or the caller passed no debug_file,
	// the call succeeds without filling the names or checking debug_id, so callers must not use
	// the names then.
	if (*arch == 0 || debug_file == nullptr)
		return true;
	if (!binary_names(path, debug_file, symbol_file, error))
		return false;
	return names_checked(debug_file, debug_id, error);
}

bool
rvl_symbol_elf_id_extract(const char *path, char *debug_file, char *debug_id,
    char *symbol_file, rvl_error_t *error)
{
	bp_minidump_error_t be = {};
	if (!bp_elf_debug_id(
	        path, debug_id, RVL_SYMBOL_ID_BUF, nullptr, 0, &be))
		return be.error_code == BP_DEBUG_ID_E_SYSTEM
		    ? rvl_error_printf(error, EIO,
		          "couldn't extract debug id from elf: %s", be.message)
		    : rvl_error_client_set(
		          error, "couldn't extract debug id from elf", EINVAL);
	// Must come before names_checked, which examines the debug_file filled in here.
	if (!binary_names(path, debug_file, symbol_file, error))
		return false;
	return names_checked(debug_file, debug_id, error);
}

// Decides by extension first and by the first four bytes only if no extension matches. It also has
// a side effect: whenever it returns UNKNOWN_ARCHIVE it has tried to delete the file, so the
// caller must not count on path still existing.
sym_archive_type_t
rvl_symbol_member_type(const char *path)
{
	static const struct {
		const char *suffix;
		sym_archive_type_t type;
	} by_suffix[] = {
	    {".pdb", PDB_ARCHIVE},
	    {".sym", SYM_ARCHIVE},
	    {".exe", PE_ARCHIVE},
	    {".dll", PE_ARCHIVE},
	    {".proguard", PROGUARD_ARCHIVE},
	    {".sourcemap", SOURCEMAP_ARCHIVE},
	};
	const char *dot = strrchr(path, '.');
	if (dot != nullptr) {
		if (strcasecmp(dot, ".plist") == 0) {
			unlink(path);
			return UNKNOWN_ARCHIVE;
		}
		for (const auto &s : by_suffix) {
			if (strcasecmp(dot, s.suffix) == 0)
				return s.type;
		}
	}
	unsigned char magic[4];
	// Stays -1 if the open fails, so that the uninitialised magic is never compared.
	ssize_t got = -1;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		do {
			got = pread(fd, magic, sizeof magic, 0);
		} while (got < 0 && errno == EINTR);
		close(fd);
	}
	// A file shorter than four bytes matches nothing and is treated as unknown.
	if (got == (ssize_t)sizeof magic) {
		static const struct {
			unsigned char bytes[4];
			sym_archive_type_t type;
		} by_magic[] = {
		    {{0xCE, 0xFA, 0xED, 0xFE}, DSYM_ARCHIVE},
		    {{0xCF, 0xFA, 0xED, 0xFE}, DSYM_ARCHIVE},
		    {{0xBE, 0xBA, 0xFE, 0xCA}, DSYM_ARCHIVE},
		    {{0xCA, 0xFE, 0xBA, 0xBE}, DSYM_FAT_ARCHIVE},
		    {{0x7F, 0x45, 0x4C, 0x46}, ELF_ARCHIVE},
		};
		for (const auto &m : by_magic) {
			if (memcmp(magic, m.bytes, sizeof magic) == 0)
				return m.type;
		}
	}
	rvl_log(RVL_LOG_DEBUG, "file type %s could not be detected; ignored\n",
	    path);
	unlink(path);
	return UNKNOWN_ARCHIVE;
}
