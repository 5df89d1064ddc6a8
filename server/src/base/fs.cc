/*
 * Creates, opens, tests and removes directories, mostly relative to an open directory descriptor
 * so that a path is not looked up again from the root. It also keeps a process-wide map from path
 * to open descriptor, guarded by checked_lock, from which callers take duplicates. Functions that
 * return a descriptor or a DIR give it to the caller to close.
 */
#include "base/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/misc.h"

long page_size = 4096;

void
rvl_fs_subsystem_init(void)
{
	page_size = rvl_sysconf(_SC_PAGESIZE);
}

bool
rvl_fs_opendirat(int *dirfd, const char *name, mode_t mode, int flags)
{
	if (flags == 0)
		flags = O_CREAT;
	if (mode == 0)
		mode = 0700;
	// A directory that already exists is accepted and keeps its mode. "." needs no creation, as it
	// is *dirfd itself.
	if ((flags & O_CREAT) && strcmp(name, ".") != 0) {
		if (mkdirat(*dirfd, name, mode) == -1 && errno != EEXIST) {
			rvl_log(RVL_LOG_WARNING,
			    "mkdirat(%d, %s, %d) failed: %s\n", *dirfd, name,
			    (int)mode, rvl_strerror(errno));
			return false;
		}
	}
	// A directory can only be opened for reading, so O_RDWR is removed along with O_CREAT.
	// O_DIRECTORY makes the open fail when the name turns out to be something else.
	int fd =
	    openat(*dirfd, name, (flags & ~(O_CREAT | O_RDWR)) | O_DIRECTORY);
	if (fd == -1)
		return false;
	*dirfd = fd;
	return true;
}

bool
rvl_fs_ensure_path(const char *p, uid_t uid, gid_t gid, mode_t mode)
{
	if (p[0] != '/' || strcmp(p, "/") == 0) {
		errno = EINVAL;
		return false;
	}
	if (strlen(p) >= PATH_MAX) {
		errno = E2BIG;
		return false;
	}
	std::string path(p);
	size_t pos = 1;
	// Each round handles a longer prefix: "/a/b" gives "/a", then "/a/b". A prefix that ends in a
	// slash comes from a doubled or trailing slash and is skipped, so "/a//b/" creates the same
	// two directories. Parents come first because mkdir makes one level only.
	for (;;) {
		size_t slash = path.find('/', pos);
		std::string component = path.substr(0, slash);
		if (!component.empty() && component.back() != '/') {
			struct stat st;
			if (stat(component.c_str(), &st) == 0) {
				if (!S_ISDIR(st.st_mode)) {
					errno = ENOTDIR;
					return false;
				}
			} else if (errno != ENOENT) {
				return false;
			} else {
				if (mkdir(component.c_str(), mode) == -1 &&
				    errno != EEXIST)
					return false;
				// So that a process that drops its privileges
				// later can still use what it created.
				if ((uid != (uid_t)-1 || gid != (gid_t)-1) &&
				    chown(component.c_str(), uid, gid) == -1)
					return false;
			}
		}
		if (slash == std::string::npos)
			return true;
		pos = slash + 1;
	}
}

bool
rvl_fs_istype(DIR *dir, struct dirent *de, unsigned char type)
{
	// Only real types can be asked for; DT_UNKNOWN falls to the default and gives false.
	switch (type) {
	case DT_FIFO:
	case DT_CHR:
	case DT_DIR:
	case DT_BLK:
	case DT_REG:
	case DT_LNK:
	case DT_SOCK:
		break;
	default:
		return false;
	}
	if (de->d_type != DT_UNKNOWN)
		return de->d_type == type;
	int fd = dirfd(dir);
	if (fd == -1) {
		rvl_log(
		    RVL_LOG_ERROR, "dirfd failed: %s\n", rvl_strerror(errno));
		return false;
	}
	struct stat st;
	if (fstatat(fd, de->d_name, &st, 0) == -1) {
		rvl_log(RVL_LOG_ERROR, "fstatat(%s) failed: %s\n", de->d_name,
		    rvl_strerror(errno));
		return false;
	}
	return IFTODT(st.st_mode) == type;
}

bool
rvl_fs_rm_rf_at(int pfd, const char *name)
{
	// O_NOFOLLOW makes a symbolic link at name fail here, so the contents of its target are not
	// emptied.
	int fd =
	    openat(pfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1) {
		rvl_log(RVL_LOG_DEBUG, "Can't open %d/%s\n", pfd, name);
		return false;
	}
	// On success dir owns fd: closedir closes it, and fd stays usable for the calls on its entries
	// until then. Each level of recursion holds one descriptor open.
	DIR *dir = fdopendir(fd);
	if (dir == NULL) {
		rvl_log(RVL_LOG_DEBUG, "Can't fdopendir %d/%s\n", pfd, name);
		close(fd);
		return false;
	}
	bool ok = true;
	for (;;) {
		// readdir returns NULL both at the end and on an error, and only errno tells them apart.
		// After an error the final unlinkat still guards the result, since it fails on a directory
		// that is not empty.
		errno = 0;
		struct dirent *de = readdir(dir);
		if (de == NULL) {
			if (errno != 0)
				rvl_log(RVL_LOG_DEBUG,
				    "[%d/%s] readdir err %d\n", pfd, name,
				    errno);
			break;
		}
		if (strcmp(de->d_name, ".") == 0 ||
		    strcmp(de->d_name, "..") == 0)
			continue;
		bool is_dir = de->d_type == DT_DIR;
		if (de->d_type == DT_UNKNOWN) {
			// Never follow a link out of the tree being removed.
			struct stat st;
			is_dir = fstatat(fd, de->d_name, &st,
			             AT_SYMLINK_NOFOLLOW) == 0 &&
			    S_ISDIR(st.st_mode);
		}
		// The first entry that cannot be removed stops the walk; what was removed before it stays
		// removed.
		ok = is_dir ? rvl_fs_rm_rf_at(fd, de->d_name)
		            : unlinkat(fd, de->d_name, 0) == 0;
		if (!ok)
			break;
	}
	closedir(dir);
	if (!ok)
		return false;
	return unlinkat(pfd, name, AT_REMOVEDIR) == 0;
}

DIR *
rvl_fs_fdopendir(DIR *pdir, const char *name)
{
	// The parent stream is only borrowed for its descriptor. The new stream owns fd once fdopendir
	// succeeds, so fd is closed by hand only when it fails.
	int fd = openat(dirfd(pdir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd == -1)
		return NULL;
	DIR *d = fdopendir(fd);
	if (d == NULL)
		close(fd);
	return d;
}

namespace {

std::mutex checked_lock;
std::map<std::string, int> checked;

} // namespace

void
rvl_fs_checked_put(const char *path, int fd)
{
	// The map takes over fd, and a descriptor it held for the same path is closed. The lock keeps
	// rvl_fs_checked_dup from duplicating a number that is just being closed or replaced.
	std::lock_guard<std::mutex> hold(checked_lock);
	auto at = checked.find(path);
	if (at != checked.end())
		close(at->second);
	checked[path] = fd;
}

int
rvl_fs_checked_dup(const char *path)
{
	if (path == NULL)
		return -1;
	std::lock_guard<std::mutex> hold(checked_lock);
	auto at = checked.find(path);
	// The caller closes the duplicate; the map's own descriptor stays open. A failed fcntl also
	// gives -1, so -1 alone does not prove that the path was unchecked.
	return at == checked.end() ? -1
	                           : fcntl(at->second, F_DUPFD_CLOEXEC, 0);
}

int
rvl_fs_create_fresh(int dirfd, const char *name, mode_t mode)
{
	// Two attempts at most. When the name exists, the first round unlinks it and the second
	// returns whatever its open gives, even another EEXIST, so a name that keeps reappearing
	// cannot hold the loop. ENOENT from unlinkat means the leftover has already gone. A directory
	// of that name is not removed and gives -1.
	for (int attempt = 0;; attempt++) {
		int fd = openat(dirfd, name,
		    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
		if (fd >= 0 || errno != EEXIST || attempt == 1)
			return fd;
		if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT)
			return -1;
	}
}
