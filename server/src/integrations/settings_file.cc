/*
 * Brings a file to a given text in place, and leaves it unwritten when content and size already
 * match.
 */
#include "integrations/settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *
rvl_settings_file_sync(int dirfd, const char *file, const std::string &text)
{
	int fd = openat(dirfd, file, O_RDWR | O_CLOEXEC);
	if (fd == -1) {
		if (errno != ENOENT)
			return "failed to open settings";
		fd = openat(
		    dirfd, file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		if (fd == -1)
			return "failed to create settings file";
	} else {
		std::string have(text.size(), '\0');
		// The size is compared too, since a longer file that merely begins with the text would
		// pass the read.
		struct stat st;
		if (pread(fd, have.data(), have.size(), 0) ==
		        (ssize_t)have.size() &&
		    have == text && fstat(fd, &st) == 0 &&
		    (size_t)st.st_size == text.size()) {
			close(fd);
			return nullptr;
		}
	}
	// errno stays the failed call's, for the caller's status.
	if (pwrite(fd, text.data(), text.size(), 0) != (ssize_t)text.size()) {
		int e = errno != 0 ? errno : EIO;
		close(fd);
		errno = e;
		return "failed to generate settings file";
	}
	// Cuts off what a longer old text leaves behind: 6 bytes written over 10 leave 4.
	if (ftruncate(fd, (off_t)text.size()) != 0) {
		int e = errno;
		close(fd);
		errno = e;
		return "settings file is corrupt";
	}
	close(fd);
	return nullptr;
}
