// One server per store, in directories no other user can change.
#include "daemon/store_lock.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/misc.h"

namespace {

std::vector<int> held;
std::string pid_path;
int pid_fd = -1;

// The process id a lock file names; 0 when it names none.
long
holder_of(int fd)
{
	char text[32] = {};
	ssize_t n = pread(fd, text, sizeof text - 1, 0);
	if (n <= 0)
		return 0;
	char *end;
	long pid = strtol(text, &end, 10);
	return end != text && pid > 0 ? pid : 0;
}

[[noreturn]] void
lock_fail(const std::string &what, const std::string &path, const char *why)
{
	rvl_log(RVL_LOG_EMERG, "Unable to lock the %s (%s): %s\n", what.c_str(),
	    path.c_str(), why);
	rvl_exit_failure();
}

// Locks the file at path for this process and writes its id there; its
// descriptor.
int
lock_take(
    const std::string &what, const std::string &path, uid_t uid, gid_t gid)
{
	// A holder that stops removes its pid file: a file locked after that
	// is no longer the one the name leads to, and is taken again.
	for (int attempt = 0; attempt < 16; attempt++) {
		int fd = open(path.c_str(),
		    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (fd < 0)
			lock_fail(what, path, rvl_strerror(errno));
		if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
			int e = errno;
			long other = holder_of(fd);
			close(fd);
			if (e != EWOULDBLOCK)
				lock_fail(what, path, rvl_strerror(e));
			char why[128];
			if (other > 0)
				snprintf(why, sizeof why,
				    "another server (pid %ld) uses it", other);
			else
				snprintf(
				    why, sizeof why, "another server uses it");
			lock_fail(what, path, why);
		}
		struct stat mine, named;
		if (fstat(fd, &mine) != 0 || stat(path.c_str(), &named) != 0 ||
		    mine.st_ino != named.st_ino ||
		    mine.st_dev != named.st_dev) {
			close(fd);
			continue;
		}
		char text[32];
		int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
		if (ftruncate(fd, 0) != 0 ||
		    pwrite(fd, text, (size_t)n, 0) != n)
			lock_fail(what, path, rvl_strerror(errno));
		if ((uid != (uid_t)-1 || gid != (gid_t)-1) &&
		    fchown(fd, uid, gid) != 0)
			lock_fail(what, path, rvl_strerror(errno));
		held.push_back(fd);
		return fd;
	}
	lock_fail(what, path, "it keeps being replaced");
}

[[noreturn]] void
unsafe(const std::string &what, const std::string &dir,
    const std::string &component, const char *why)
{
	rvl_log(RVL_LOG_EMERG,
	    "Refusing the %s %s: %s %s, so another user could replace what "
	    "the server keeps there.\n",
	    what.c_str(), dir.c_str(), component.c_str(), why);
	rvl_exit_failure();
}

// Checks each directory of the absolute path, from "/" down, without
// following a symbolic link at any of them; a link is checked where it
// lies and its target is checked in turn (at most `depth` links).
void
path_check(const std::string &what, const std::string &dir,
    const std::string &path, uid_t user, int depth)
{
	std::string at = "/";
	size_t pos = 1;
	while (true) {
		struct stat st;
		if (lstat(at.c_str(), &st) != 0) {
			if (errno == ENOENT)
				return; // made later, for the server's user
			lock_fail(what, at, rvl_strerror(errno));
		}
		size_t next = path.find('/', pos);
		while (next == pos) // "//"
			next = path.find('/', ++pos);
		const bool last = pos >= path.size();
		if (S_ISLNK(st.st_mode)) {
			char target[PATH_MAX];
			if (depth == 0 || realpath(at.c_str(), target) == nullptr)
				lock_fail(what, at, "too many symbolic links");
			std::string rest = last ? "" : path.substr(pos);
			path_check(what, dir, std::string(target) + "/" + rest,
			    user, depth - 1);
			return;
		}
		if (!S_ISDIR(st.st_mode))
			lock_fail(what, at, rvl_strerror(ENOTDIR));
		if (st.st_uid != 0 && st.st_uid != user)
			unsafe(what, dir, at, "is owned by another user");
		// A sticky directory (/tmp) lets nobody else move or remove
		// what the server's user made there.
		if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
		    (st.st_mode & S_ISVTX) == 0)
			unsafe(what, dir, at,
			    "is writable by its group or by others");
		if (last)
			return;
		std::string name = path.substr(pos,
		    next == std::string::npos ? std::string::npos : next - pos);
		if (name == "..") {
			// Checked as the directory it names.
			char real[PATH_MAX];
			if (realpath(at.c_str(), real) == nullptr)
				lock_fail(what, at, rvl_strerror(errno));
			path_check(what, dir,
			    std::string(real) + "/" + path.substr(pos), user,
			    depth - 1);
			return;
		}
		if (name != ".")
			at += (at.size() > 1 ? "/" : "") + name;
		pos = next == std::string::npos ? path.size() : next + 1;
	}
}

// Refuses dir when another user could change it or a directory above it.
void
directory_trusted(const std::string &what, const std::string &dir, uid_t uid)
{
	uid_t user = uid != (uid_t)-1 ? uid : geteuid();
	std::string path = dir;
	if (path.empty() || path[0] != '/') {
		char cwd[PATH_MAX];
		if (getcwd(cwd, sizeof cwd) == nullptr)
			lock_fail(what, dir, rvl_strerror(errno));
		path = std::string(cwd) + "/" + path;
	}
	while (path.size() > 1 && path.back() == '/')
		path.pop_back();
	path_check(what, dir, path, user, 32);
}

// Makes dir (and its missing parents) for the server's user, once every
// directory above it is found safe; the whole path is checked again once
// it exists.
void
directory_ensure(
    const std::string &what, const std::string &dir, uid_t uid, gid_t gid)
{
	directory_trusted(what, dir, uid);
	if (!rvl_fs_ensure_path(dir.c_str(), uid, gid, 0700))
		lock_fail(what, dir, rvl_strerror(errno));
	directory_trusted(what, dir, uid);
}

} // namespace

void
rvl_store_lock_take(struct json_object *json, uid_t uid, gid_t gid)
{
	static pthread_once_t once = PTHREAD_ONCE_INIT;
	pthread_once(&once,
	    [] { (void)pthread_atfork(nullptr, nullptr, rvl_store_lock_forget); });
	// However the process ends from here, the pid file it holds goes.
	rvl_exit_last_set(rvl_store_lock_pid_remove);
	struct json_object *storage, *disks, *v;
	if (json_object_object_get_ex(json, "storage", &storage) &&
	    json_object_object_get_ex(storage, "disks", &disks) &&
	    json_object_is_type(disks, json_type_array)) {
		size_t n = json_object_array_length(disks);
		for (size_t i = 0; i < n; i++) {
			struct json_object *d =
			    json_object_array_get_idx(disks, i);
			if (!json_object_object_get_ex(d, "path", &v) ||
			    !json_object_is_type(v, json_type_string))
				continue; // the disk's own checks refuse it
			std::string dir = json_object_get_string(v);
			if (dir.empty() || dir[0] != '/')
				continue;
			directory_ensure("disk", dir, uid, gid);
			lock_take("disk", dir + "/ravlend.lock", uid, gid);
		}
	}
	if (json_object_object_get_ex(json, "configuration", &v) &&
	    json_object_is_type(v, json_type_string)) {
		std::string db = json_object_get_string(v);
		size_t slash = db.rfind('/');
		if (!db.empty() && db[0] == '/' && slash + 1 < db.size()) {
			if (slash > 0)
				directory_ensure("configuration database",
				    db.substr(0, slash), uid, gid);
			lock_take(
			    "configuration database", db + ".lock", uid, gid);
		}
	}
	if (cf.varprefix != nullptr && cf.varprefix[0] != '\0') {
		if (cf.varprefix[0] == '/')
			directory_ensure(
			    "run directory", cf.varprefix, uid, gid);
		else
			directory_trusted("run directory", cf.varprefix, uid);
		pid_path = std::string(cf.varprefix) + "/ravlend.pid";
		pid_fd = lock_take("run directory", pid_path, uid, gid);
	}
}

const char *
rvl_store_lock_pid_path(void)
{
	return pid_path.empty() ? nullptr : pid_path.c_str();
}

void
rvl_store_lock_pid_remove(void)
{
	struct stat mine, named;
	if (pid_fd >= 0 && fstat(pid_fd, &mine) == 0 &&
	    lstat(pid_path.c_str(), &named) == 0 &&
	    mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
		unlink(pid_path.c_str());
}

void
rvl_store_lock_forget(void)
{
	for (int fd : held)
		close(fd);
	held.clear();
	pid_fd = -1;
	// A child's end is no end of the server.
	rvl_exit_last_set(nullptr);
}
