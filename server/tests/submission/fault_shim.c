// Preloaded into ravlend by the storage-failure tests: makes one kind of
// call fail with a chosen error number while the control file named by
// RVL_FAULT_CONTROL holds "<call> <errno>", and lets every call through
// otherwise. Calls: "fdatasync" (a file's data), "fsync" (a regular
// file), "dirsync" (fsync of a directory), "bucketopen" (opening a bucket
// directory: a name of hexadecimal digits only, opened as a directory),
// "reportopen" (opening a received report to read it: "ready.<id>", or
// "reindex.<id>" while the start indexes it).
// The control file is read at each call, so a test arms and disarms the
// fault while the server runs.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The error number armed for `call`, or 0.
static int
armed(const char *call)
{
	const char *control = getenv("RVL_FAULT_CONTROL");
	if (control == NULL)
		return 0;
	int saved = errno;
	int fd =
	    (int)syscall(SYS_openat, AT_FDCWD, control, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		errno = saved;
		return 0;
	}
	char text[64];
	long n = syscall(SYS_read, fd, text, sizeof text - 1);
	syscall(SYS_close, fd);
	errno = saved;
	if (n <= 0)
		return 0;
	text[n] = '\0';
	size_t len = strlen(call);
	if (strncmp(text, call, len) != 0 || text[len] != ' ')
		return 0;
	return atoi(text + len + 1);
}

static int
fail(int e)
{
	errno = e;
	return -1;
}

int
fdatasync(int fd)
{
	int e = armed("fdatasync");
	return e != 0 ? fail(e) : (int)syscall(SYS_fdatasync, fd);
}

int
fsync(int fd)
{
	struct stat st;
	int dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
	int e = armed(dir ? "dirsync" : "fsync");
	return e != 0 ? fail(e) : (int)syscall(SYS_fsync, fd);
}

static int
hex_name(const char *name)
{
	if (name[0] == '\0')
		return 0;
	for (const char *p = name; *p != '\0'; p++)
		if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') ||
		        (*p >= 'A' && *p <= 'F')))
			return 0;
	return 1;
}

int
openat(int dirfd, const char *name, int flags, ...)
{
	mode_t mode = 0;
	if (flags & (O_CREAT | __O_TMPFILE)) {
		va_list ap;
		va_start(ap, flags);
		mode = (mode_t)va_arg(ap, int);
		va_end(ap);
	}
	if ((flags & O_DIRECTORY) && hex_name(name)) {
		int e = armed("bucketopen");
		if (e != 0)
			return fail(e);
	}
	const char *base = strrchr(name, '/');
	base = base != NULL ? base + 1 : name;
	if ((flags & O_CREAT) == 0 && (strncmp(base, "ready.", 6) == 0 ||
	                                  strncmp(base, "reindex.", 8) == 0)) {
		int e = armed("reportopen");
		if (e != 0)
			return fail(e);
	}
	return (int)syscall(SYS_openat, dirfd, name, flags, mode);
}

int openat64(int dirfd, const char *name, int flags, ...)
    __attribute__((alias("openat")));
