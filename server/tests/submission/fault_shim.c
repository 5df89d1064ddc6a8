// Preloaded into ravlend by the storage-failure tests: makes one kind of
// call fail with a chosen error number while the control file named by
// RVL_FAULT_CONTROL holds "<call> <errno>", and lets every call through
// otherwise. Calls: "fdatasync" (a file's data), "fsync" (a regular
// file), "dirsync" (fsync of any directory), "newbucketsync" (fsync of an
// `_objects` directory: a new bucket's name), "bucketopen" (opening a
// bucket directory: a name of hexadecimal digits only, opened as a
// directory), "mkdir" (making a bucket directory), "rename" (renaming an
// object's file: a name that begins "stage.", "ready." or "reindex."),
// "finalrename" (the rename of a received report's file to its final
// name: from "ready." or "reindex." to a name that begins "tx."),
// "trailer" (writing the 16 bytes that end an attribute trailer, "KVLS"
// last), "reportopen" (opening a received report to read it:
// "ready.<id>", or "reindex.<id>" while the start indexes it),
// "storedopen" (opening a stored object's file or one of its forks to
// read it: a name that begins "tx.").
// "configwrite" (writing the configuration database or its journal),
// "settingswrite" (writing a watcher's or a report's settings file),
// "configsync" (flushing either: a change fails as it is committed).
// "setaside" (moving a deleted store into a disk's `_deleted` folder),
// "takeback" (moving one out of it again).
// "msync" (writing back mapped pages: a project's column pages).
// "unlink <name>" (unlinking the file of that name: "unlink tx.1 5"
// fails each unlink of a file named "tx.1" with EIO).
// "svcdir" (opening the service layer's descriptor folder, a path that
// holds "services.d"), "svcread" (opening a descriptor in it: a name that
// ends ".json" in a folder whose path holds "/services.d").
// Several lines arm several calls, one each.
// "<call> <errno> <after>" lets the first <after> such calls through and
// fails the rest; the count starts again whenever the file's text
// changes (a test that arms the same fault twice adds a word to tell the
// two apart).
// The control file is read at each call, so a test arms and disarms the
// fault while the server runs.
// "hold <call>" makes each such call wait, without failing, until the
// control file says something else; the first call held creates the file
// named like the control file with ".held" appended, so that a test waits
// for that state. Calls held: "unlink" (unlinking an object's file:
// a name that begins "tx.", "ready.", "stage." or "reindex."),
// "unlinked" (the same, held once the file is gone), "fsync"
// and "dirsync" (as above), "msync", "storedopen" (as above), "dbwrite"
// (a write of a column database's file: a new value of a dictionary);
// "hold fsyncin <part>" holds each
// fsync of a regular file whose path holds <part>, "hold openin <part>"
// each open(2) that may create a file whose path holds <part>;
// "setaside" (a store's move into a disk's `_deleted` folder, before it is
// made), "setasidedone" (the same, once made), "configdbwrite" (a write
// of the configuration database's own file, not its journal: the journal
// of the transaction is whole), "journalunlink" and "journalunlinked" (the
// unlink of the configuration database's journal, which commits the
// transaction: before it, and once it is done).
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Found by a test program that runs itself again with the shim preloaded.
int
rvl_fault_shim_loaded(void)
{
	return 1;
}

static pthread_mutex_t counting = PTHREAD_MUTEX_INITIALIZER;
static char counted_text[64];
static long counted;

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
	// One call a line: the first line naming it is armed.
	size_t len = strlen(call);
	const char *line = text;
	while (strncmp(line, call, len) != 0 || line[len] != ' ') {
		line = strchr(line, '\n');
		if (line == NULL)
			return 0;
		line++;
	}
	char *end;
	int e = (int)strtol(line + len + 1, &end, 10);
	long after = strtol(end, NULL, 10);
	if (after <= 0)
		return e;
	pthread_mutex_lock(&counting);
	if (strcmp(text, counted_text) != 0) {
		memcpy(counted_text, text, sizeof text);
		counted = 0;
	}
	long seen = counted++;
	pthread_mutex_unlock(&counting);
	return seen < after ? 0 : e;
}

// The control file's text, its trailing blanks cut; false when there is
// none.
static int
control_text(char *text, size_t size)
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
	long n = syscall(SYS_read, fd, text, size - 1);
	syscall(SYS_close, fd);
	errno = saved;
	if (n <= 0)
		return 0;
	text[n] = '\0';
	while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' '))
		text[--n] = '\0';
	return 1;
}

// Whether the control file's text is "hold <call>".
static int
hold_armed(const char *call)
{
	char text[64];
	return control_text(text, sizeof text) &&
	    strncmp(text, "hold ", 5) == 0 && strcmp(text + 5, call) == 0;
}

static int path_has(int fd, const char *part);

// Whether the control file's text is "hold fsyncin <part>" and fd's path
// holds <part>.
static int
hold_in_armed(int fd)
{
	char text[256];
	return control_text(text, sizeof text) &&
	    strncmp(text, "hold fsyncin ", 13) == 0 && text[13] != '\0' &&
	    path_has(fd, text + 13);
}

// Marks the held state: the file named like the control file with ".held"
// appended.
static void
held_mark(void)
{
	char marker[4096];
	snprintf(marker, sizeof marker, "%s.held", getenv("RVL_FAULT_CONTROL"));
	int fd = (int)syscall(
	    SYS_openat, AT_FDCWD, marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	if (fd >= 0)
		syscall(SYS_close, fd);
}

static void
held_wait(void)
{
	struct timespec ts = {0, 5 * 1000 * 1000};
	syscall(SYS_nanosleep, &ts, NULL);
}

// Waits while the control file holds `call`; marks the state first.
static void
hold(const char *call)
{
	if (!hold_armed(call))
		return;
	int saved = errno;
	held_mark();
	while (hold_armed(call))
		held_wait();
	errno = saved;
}

static int
fail(int e)
{
	errno = e;
	return -1;
}

// A flush of the configuration database or its journal, armed as
// "configsync".
static int
config_sync(int fd)
{
	int e = armed("configsync");
	return e != 0 && path_has(fd, "/db/config.db") ? e : 0;
}

int
fdatasync(int fd)
{
	int e = armed("fdatasync");
	if (e == 0)
		e = config_sync(fd);
	return e != 0 ? fail(e) : (int)syscall(SYS_fdatasync, fd);
}

// Whether fd is a directory named `_objects`.
static int
objects_dir(int fd)
{
	char link[64], path[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	long n = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
	if (n <= 0)
		return 0;
	path[n] = '\0';
	const char *base = strrchr(path, '/');
	return base != NULL && strcmp(base + 1, "_objects") == 0;
}

int
fsync(int fd)
{
	struct stat st;
	int dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
	hold(dir ? "dirsync" : "fsync");
	if (!dir && hold_in_armed(fd)) {
		int saved = errno;
		held_mark();
		while (hold_in_armed(fd))
			held_wait();
		errno = saved;
	}
	int e = armed(dir ? "dirsync" : "fsync");
	if (e == 0 && dir && objects_dir(fd))
		e = armed("newbucketsync");
	if (e == 0 && !dir)
		e = config_sync(fd);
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
	size_t blen = strlen(base);
	if ((flags & O_CREAT) == 0 && blen > 5 &&
	    strcmp(base + blen - 5, ".json") == 0 && dirfd != AT_FDCWD &&
	    path_has(dirfd, "/services.d")) {
		int e = armed("svcread");
		if (e != 0)
			return fail(e);
	}
	if ((flags & O_CREAT) == 0 &&
	    (strncmp(base, "ready.", 6) == 0 ||
	        strncmp(base, "reindex.", 8) == 0)) {
		int e = armed("reportopen");
		if (e != 0)
			return fail(e);
	}
	if ((flags & O_CREAT) == 0 && strncmp(base, "tx.", 3) == 0) {
		hold("storedopen");
		int e = armed("storedopen");
		if (e != 0)
			return fail(e);
	}
	return (int)syscall(SYS_openat, dirfd, name, flags, mode);
}

// Whether the control file's text is "hold openin <part>" and name holds
// <part>.
static int
hold_open_armed(const char *name)
{
	char text[256];
	return control_text(text, sizeof text) &&
	    strncmp(text, "hold openin ", 12) == 0 && text[12] != '\0' &&
	    strstr(name, text + 12) != NULL;
}

// open(2) by path, as the column database opens its files: "hold openin
// <part>" holds each creating open of a path that holds <part>.
int
open(const char *name, int flags, ...)
{
	mode_t mode = 0;
	if (flags & (O_CREAT | __O_TMPFILE)) {
		va_list ap;
		va_start(ap, flags);
		mode = (mode_t)va_arg(ap, int);
		va_end(ap);
	}
	if ((flags & O_CREAT) && hold_open_armed(name)) {
		int saved = errno;
		held_mark();
		while (hold_open_armed(name))
			held_wait();
		errno = saved;
	}
	return (int)syscall(SYS_openat, AT_FDCWD, name, flags, mode);
}

int open64(const char *name, int flags, ...) __attribute__((alias("open")));

int openat64(int dirfd, const char *name, int flags, ...)
    __attribute__((alias("openat")));

DIR *
opendir(const char *name)
{
	if (strstr(name, "services.d") != NULL) {
		int e = armed("svcdir");
		if (e != 0) {
			errno = e;
			return NULL;
		}
	}
	static DIR *(*real)(const char *);
	if (real == NULL)
		real = (DIR * (*)(const char *)) dlsym(RTLD_NEXT, "opendir");
	return real(name);
}

static const char *
base_of(const char *name)
{
	const char *base = strrchr(name, '/');
	return base != NULL ? base + 1 : name;
}

int
mkdirat(int dirfd, const char *name, mode_t mode)
{
	if (hex_name(base_of(name))) {
		int e = armed("mkdir");
		if (e != 0)
			return fail(e);
	}
	return (int)syscall(SYS_mkdirat, dirfd, name, mode);
}

int
mkdir(const char *name, mode_t mode)
{
	return mkdirat(AT_FDCWD, name, mode);
}

static int
object_file(const char *name)
{
	const char *base = base_of(name);
	return strncmp(base, "stage.", 6) == 0 ||
	    strncmp(base, "ready.", 6) == 0 ||
	    strncmp(base, "reindex.", 8) == 0;
}

int
renameat2(int from_dir, const char *from, int to_dir, const char *to,
    unsigned int flags)
{
	if (object_file(from)) {
		int e = armed("rename");
		if (e == 0 && strncmp(base_of(from), "stage.", 6) != 0 &&
		    strncmp(base_of(to), "tx.", 3) == 0)
			e = armed("finalrename");
		if (e != 0)
			return fail(e);
	}
	int setaside = to_dir != AT_FDCWD && path_has(to_dir, "/_deleted") &&
	    !(from_dir != AT_FDCWD && path_has(from_dir, "/_deleted"));
	if (setaside)
		hold("setaside");
	if (to_dir != AT_FDCWD && path_has(to_dir, "/_deleted")) {
		int e = armed("setaside");
		if (e != 0)
			return fail(e);
	}
	if (from_dir != AT_FDCWD && path_has(from_dir, "/_deleted")) {
		int e = armed("takeback");
		if (e != 0)
			return fail(e);
	}
	int r = (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
	if (setaside && r == 0)
		hold("setasidedone");
	return r;
}

int
renameat(int from_dir, const char *from, int to_dir, const char *to)
{
	return renameat2(from_dir, from, to_dir, to, 0);
}

int
rename(const char *from, const char *to)
{
	return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

// Whether fd's path contains `part`.
static int
path_has(int fd, const char *part)
{
	char link[64], path[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	long n = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
	if (n <= 0)
		return 0;
	path[n] = '\0';
	return strstr(path, part) != NULL;
}

// Whether fd's path ends with `end`.
static int
path_ends(int fd, const char *end)
{
	char link[64], path[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	long n = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
	size_t len = strlen(end);
	if (n <= 0 || (size_t)n < len)
		return 0;
	path[n] = '\0';
	return strcmp(path + n - len, end) == 0;
}

ssize_t
pwrite(int fd, const void *data, size_t len, off_t off)
{
	if (hold_armed("configdbwrite") && path_ends(fd, "/db/config.db"))
		hold("configdbwrite");
	if (len == 16 && memcmp((const char *)data + 12, "KVLS", 4) == 0) {
		int e = armed("trailer");
		if (e != 0)
			return fail(e);
	}
	if (hold_armed("dbwrite") && path_has(fd, "/rvldb/"))
		hold("dbwrite");
	int e = armed("dbwrite");
	if (e != 0 && path_has(fd, "/rvldb/"))
		return fail(e);
	e = armed("attwrite");
	if (e != 0 && path_has(fd, "_attachment-"))
		return fail(e);
	e = armed("configwrite");
	if (e != 0 && path_has(fd, "/db/config.db"))
		return fail(e);
	e = armed("settingswrite");
	if (e != 0 &&
	    (path_has(fd, "/watchers/") || path_has(fd, "/reports/")) &&
	    path_has(fd, ".json"))
		return fail(e);
	return (ssize_t)syscall(SYS_pwrite64, fd, data, len, off);
}

int
posix_fallocate(int fd, off_t off, off_t len)
{
	int e = armed("dbgrow");
	if (e != 0 && path_has(fd, "/rvldb/"))
		return e;
	static int (*next)(int, off_t, off_t);
	if (next == NULL)
		next = (int (*)(int, off_t, off_t))dlsym(
		    RTLD_NEXT, "posix_fallocate");
	return next(fd, off, len);
}

int posix_fallocate64(int fd, off_t off, off_t len)
    __attribute__((alias("posix_fallocate")));

ssize_t pwrite64(int fd, const void *data, size_t len, off_t off)
    __attribute__((alias("pwrite")));

int
unlinkat(int dirfd, const char *name, int flags)
{
	const char *base = base_of(name);
	int object = object_file(name) || strncmp(base, "tx.", 3) == 0;
	if (object)
		hold("unlink");
	char named[64];
	if (snprintf(named, sizeof named, "unlink %s", base) <
	    (int)sizeof named) {
		int e = armed(named);
		if (e != 0)
			return fail(e);
	}
	int r = (int)syscall(SYS_unlinkat, dirfd, name, flags);
	if (object && r == 0)
		hold("unlinked");
	return r;
}

int
msync(void *addr, size_t len, int flags)
{
	hold("msync");
	int e = armed("msync");
	if (e != 0)
		return fail(e);
	return (int)syscall(SYS_msync, addr, len, flags);
}

// The configuration database's journal goes as its transaction commits.
int
unlink(const char *name)
{
	size_t len = strlen(name);
	const char *journal = "config.db-journal";
	int is_journal = len >= strlen(journal) &&
	    strcmp(name + len - strlen(journal), journal) == 0;
	if (is_journal)
		hold("journalunlink");
	int r = (int)syscall(SYS_unlinkat, AT_FDCWD, name, 0);
	if (is_journal && r == 0)
		hold("journalunlinked");
	return r;
}
