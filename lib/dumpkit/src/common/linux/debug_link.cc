#include "common/linux/debug_link.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/linux/crc32.h"
#include "dumpkit/byte_cursor.h"
#include "dumpkit/log.h"

namespace dumpkit {
namespace {

// True when `candidate` resolves to the canonical path `resolved_obj`.
bool
IsSameFile(const char *resolved_obj, const std::string &candidate)
{
	char resolved[PATH_MAX];
	if (!realpath(candidate.c_str(), resolved))
		return false;
	return strcmp(resolved, resolved_obj) == 0;
}

// CRC-32 of the whole file at `fd`; false on a read error.
bool
Crc32OfFile(int fd, uint32_t *crc)
{
	uint8_t buf[4096];
	uint32_t sum = 0;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (n == 0)
			break;
		sum = UpdateCrc32(sum, buf, static_cast<size_t>(n));
	}
	*crc = sum;
	return true;
}

} // namespace

std::string
ReadDebugLink(const void *data, size_t size, bool big_endian,
    const std::string &obj_file, const std::vector<std::string> &debug_dirs)
{
	const char *chars = static_cast<const char *>(data);
	// The name must end inside the section; otherwise there is nothing to read.
	const void *nul = size ? memchr(chars, '\0', size) : nullptr;
	if (!nul) {
		LogWarning("Mismatched .gnu_debuglink string / section size: "
		           "%zx %zx\n",
		    size_t(0), size);
		return std::string();
	}
	std::string name(chars, static_cast<const char *>(nul) - chars);
	// The name comes from the uploaded file: only a plain file name may be
	// joined to a debug folder, never one that climbs out of it.
	if (name.empty() || name == "." || name == ".." ||
	    name.find('/') != std::string::npos) {
		LogWarning("Refusing .gnu_debuglink name that is not a plain "
		           "file name: %s\n",
		    name.c_str());
		return std::string();
	}
	// Name, its NUL, padding to 4, then the 4-byte CRC.
	size_t expected = (name.size() + 8) & ~size_t(3);
	if (expected != size) {
		LogWarning("Mismatched .gnu_debuglink string / section size: "
		           "%zx %zx\n",
		    expected, size);
		return std::string();
	}

	char resolved_obj[PATH_MAX];
	if (!realpath(obj_file.c_str(), resolved_obj)) {
		LogWarning(
		    "Cannot resolve absolute path for %s\n", obj_file.c_str());
		return std::string();
	}

	uint32_t stored_crc = 0;
	ByteCursor crc_cursor(chars + size - 4, 4, big_endian);
	crc_cursor.ReadU32(&stored_crc);

	std::vector<const std::string *> tried;
	for (const std::string &dir : debug_dirs) {
		std::string candidate = dir + "/" + name;
		if (IsSameFile(resolved_obj, candidate))
			continue;
		tried.push_back(&dir);
		// Only regular files are read: a FIFO or device named by an upload must
		// not block the reader.
		int fd = open(candidate.c_str(),
		    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		if (fd < 0)
			continue;
		struct stat st;
		if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
			close(fd);
			continue;
		}
		uint32_t crc;
		bool read_ok = Crc32OfFile(fd, &crc);
		close(fd);
		if (!read_ok) {
			LogWarning("Error reading debug ELF file %s.\n",
			    candidate.c_str());
			return std::string();
		}
		if (crc == stored_crc)
			return candidate;
		LogWarning(
		    "Error reading debug ELF file - CRC32 mismatch: %s\n",
		    candidate.c_str());
	}

	LogWarning("Failed to find debug ELF file for '%s' after trying:\n",
	    obj_file.c_str());
	for (const std::string *dir : tried)
		LogWarning("  %s/%s\n", dir->c_str(), name.c_str());
	return std::string();
}

} // namespace dumpkit
