// The text "_metadata" file of a column.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "rvldb/slab.h"

namespace {

// The longest line accepted, not counting its newline. Newline and terminator then fill the
// 256-byte buffer in rvldb_metadata_read exactly.
constexpr size_t kMaxLine = 254;
constexpr const char *kVersion = "1.41.22";

} // namespace

// Releases the strings but not def itself. Each pointer is nulled, so a second call does nothing
// and def can be read into again.
void
rvldb_definition_free(column_definition *def)
{
	free(def->version);
	free(def->name);
	free(def->tag);
	for (auto &o : def->options) {
		free(o);
		o = nullptr;
	}
	def->version = def->name = def->tag = nullptr;
}

// Parses key=value lines into def, whose string pointers must be null or heap-allocated on entry,
// because each is freed before it is replaced. A missing file counts as success with *missing set
// and def untouched. After an error def may hold some strings, which rvldb_definition_free
// releases.
bool
rvldb_metadata_read(
    const char *path, column_definition *def, bool *missing, rvldb_error *error)
{
	*missing = false;
	FILE *f = fopen(path, "re");
	if (f == nullptr) {
		// A plain file in the database directory is no column either.
		if (errno == ENOENT || errno == ENOTDIR) {
			*missing = true;
			return true;
		}
		return rvldb_error_set(
		    error, "failed to open metadata file", errno);
	}
	// The date type doubles as "not set": a file without a type line and one naming the date type
	// both fail the check at the end.
	def->type = RVLDB_COLUMN_T_DATE;
	def->dictionary_version = 0;
	size_t n_options = 0;
	bool ok = true;
	char line[kMaxLine + 2];
	while (ok && fgets(line, sizeof(line), f) != nullptr) {
		size_t len = strlen(line);
		// fgets stores at most 255 characters, so a line of 254 keeps its newline and one of 255
		// does not. A last line that lacks its newline is refused too.
		if (len == 0 || line[len - 1] != '\n') {
			ok = rvldb_error_set(error, "long metadata line", 0);
			break;
		}
		line[--len] = 0;
		// Only the first delimiter splits, so "option=a=b" gives the value "a=b".
		char *eq = strchr(line, '=');
		if (eq == nullptr) {
			ok = rvldb_error_set(
			    error, "metadata line missing delimiter", 0);
			break;
		}
		*eq = 0;
		const char *key = line, *value = eq + 1;
		bool known = strcmp(key, "version") == 0 ||
		    strcmp(key, "name") == 0 || strcmp(key, "tag") == 0 ||
		    strcmp(key, "type") == 0 || strcmp(key, "option") == 0 ||
		    strcmp(key, "dictionary-version") == 0;
		if (!known)
			continue;
		// Only the tag may be empty, which is how rvldb_metadata_text writes a null tag.
		if (*value == 0 && strcmp(key, "tag") != 0) {
			ok =
			    rvldb_error_set(error, "metadata has empty tag", 0);
			break;
		}
		char **slot = nullptr;
		if (strcmp(key, "type") == 0) {
			def->type = rvldb_type_from_string(value);
			if (def->type == RVLDB_COLUMN_T_COUNT)
				ok = rvldb_error_set(error,
				    "metadata has unknown column type", 0);
			continue;
		}
		if (strcmp(key, "dictionary-version") == 0) {
			char *end;
			errno = 0;
			long v = strtol(value, &end, 10);
			// strtol reports overflow through errno, hence the reset above, and the range test
			// matters where long is wider than 32 bits.
			if (errno != 0 || *end != 0 || v < INT32_MIN ||
			    v > INT32_MAX)
				ok = rvldb_error_set(
				    error, "metadata has invalid version", 0);
			else
				def->dictionary_version =
				    static_cast<int32_t>(v);
			continue;
		}
		if (strcmp(key, "option") == 0) {
			if (n_options == 16) {
				ok = rvldb_error_set(
				    error, "metadata has too many options", 0);
				continue;
			}
			slot = &def->options[n_options++];
		} else if (strcmp(key, "version") == 0) {
			slot = &def->version;
		} else if (strcmp(key, "name") == 0) {
			slot = &def->name;
		} else {
			slot = &def->tag;
		}
		// A repeated key replaces the earlier value, except for option, which takes a new slot
		// each time.
		free(*slot);
		*slot = strdup(value);
		if (*slot == nullptr)
			ok = rvldb_error_set(
			    error, "memory allocation failure", 0);
	}
	// fgets returns null for a read error as well as at the end of the file.
	if (ok && ferror(f))
		ok = rvldb_error_set(
		    error, "failed to open metadata file", errno);
	fclose(f);
	if (ok && def->name == nullptr)
		ok = rvldb_error_set(error, "metadata has no name", 0);
	if (ok && def->type == RVLDB_COLUMN_T_DATE)
		ok = rvldb_error_set(error, "type not implemented", 0);
	return ok;
}

// def->name must not be null. The version line carries kVersion, not def->version.
std::string
rvldb_metadata_text(const column_definition *def)
{
	const char *type = rvldb_type_from_value(def->type);
	std::string text;
	char buf[kMaxLine + 32];
	auto line = [&](const char *key, const char *value) {
		text += key;
		text += '=';
		text += value;
		text += '\n';
	};
	line("name", def->name);
	line("type", type != nullptr ? type : "");
	line("tag", def->tag != nullptr ? def->tag : "");
	line("version", kVersion);
	snprintf(buf, sizeof(buf), "%d", def->dictionary_version);
	line("dictionary-version", buf);
	for (const char *o : def->options)
		if (o != nullptr)
			line("option", o);
	// A checksum of the lines before it, which readers that predate it
	// skip as an unknown key.
	snprintf(buf, sizeof(buf), "check=%08x\n",
	    rvldb_crc32c(~0u, text.data(), text.size()));
	return text + buf;
}

bool
rvldb_metadata_write_text(
    const char *dir, const std::string &text, rvldb_error *error)
{
	char path[4096];
	char tmp[4096];
	int n = snprintf(path, sizeof(path), "%s/_metadata", dir);
	int m = snprintf(tmp, sizeof(tmp), "%s/_metadata.tmp", dir);
	// tmp is the longer of the two paths, so if it fits, path fits as well.
	if (n < 0 || m < 0 || static_cast<size_t>(m) >= sizeof(tmp))
		return rvldb_error_set(error, "path construction failed", 0);
	// Written aside and renamed over, so a crash never leaves half a file.
	FILE *f = fopen(tmp, "we");
	if (f == nullptr)
		return rvldb_error_set(
		    error, "failed to open metadata file", errno);
	// The data must reach the disk before the rename, or a crash could leave the final name on an
	// incomplete file.
	bool ok = fwrite(text.data(), 1, text.size(), f) == text.size() &&
	    fflush(f) == 0 && fsync(fileno(f)) == 0;
	// Saved now because fclose may overwrite errno.
	int err = errno;
	if (fclose(f) != 0 && ok) {
		ok = false;
		err = errno;
	}
	if (!ok || rename(tmp, path) != 0) {
		if (ok)
			err = errno;
		unlink(tmp);
		return rvldb_error_set(
		    error, "failed to write metadata file", err);
	}
	// The rename is a change to the directory, which needs its own sync to survive a crash.
	if ((err = rvldb_dir_sync(path)) != 0)
		return rvldb_error_set(
		    error, "failed to write metadata file", err);
	return true;
}

// Syncs the directory that holds path and returns 0 or an errno value. "db/col/_metadata" syncs
// "db/col/", and a path without a slash syncs the current directory.
int
rvldb_dir_sync(const char *path)
{
	std::string dir = path;
	size_t slash = dir.rfind('/');
	dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	int err = fsync(fd) != 0 ? errno : 0;
	close(fd);
	return err;
}

bool
rvldb_column_metadata_write(
    const char *dir, const column_definition *def, void *, rvldb_error *error)
{
	std::string text;
	// Building the string may throw when memory runs out, and callers expect an error return
	// instead.
	try {
		text = rvldb_metadata_text(def);
	} catch (...) {
		return rvldb_error_set(error, "memory allocation failure", 0);
	}
	return rvldb_metadata_write_text(dir, text, error);
}
