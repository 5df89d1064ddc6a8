/*
 * Escapes text for use inside a regular expression, and repeats pread and pwrite until the whole
 * amount has moved, across short transfers and interrupting signals.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rvldb/rvldb.h"

bool
rvldb_escape_re(const char *text, char **out)
{
	if (text == nullptr || out == nullptr)
		return false;
	size_t n = strlen(text);
	// Room for a backslash before every byte and the terminator: "a.b" gets 7 bytes and uses 5.
	// The caller frees the result.
	char *r = static_cast<char *>(malloc(2 * n + 1));
	if (r == nullptr)
		return false;
	char *w = r;
	for (const char *p = text; *p; p++) {
		if (strchr("$()*+.?[\\^{|", *p) != nullptr)
			*w++ = '\\';
		*w++ = *p;
	}
	*w = 0;
	*out = r;
	return true;
}

ssize_t
rvldb_io_pread(int fd, void *buffer, size_t goal, off_t offset)
{
	size_t done = 0;
	while (done < goal) {
		ssize_t n = pread(fd, static_cast<char *>(buffer) + done,
		    goal - done, offset + static_cast<off_t>(done));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		// End of file ends the loop early, so a count below goal is not an error.
		if (n == 0)
			break;
		done += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(done);
}

ssize_t
rvldb_io_pwrite(int fd, const void *buffer, size_t goal, off_t offset)
{
	size_t done = 0;
	while (done < goal) {
		ssize_t n = pwrite(fd, static_cast<const char *>(buffer) + done,
		    goal - done, offset + static_cast<off_t>(done));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (n == 0)
			break;
		done += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(done);
}
