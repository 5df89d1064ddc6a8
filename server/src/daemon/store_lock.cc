// One server per store, in directories no other user can change.
#include "daemon/store_lock.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/misc.h"
#include "http/svclayer.h"

namespace {

std::vector<int> held;
std::string pid_path;
int pid_fd = -1;
int run_dir = -1; // the checked run directory, where ravlend.pid is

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

// Who may own what the server keeps, and whose group may write there.
struct trust_rule {
	uid_t user = 0;  // the server's user (after any drop)
	gid_t group = 0; // and group
	bool drops = false;
	// root, the server's user and the owners of the configuration file
	// and of the folders above it: each can already change what the
	// server does, so a folder of theirs gives no one anything new.
	std::vector<uid_t> owners;

	bool
	owner_ok(uid_t uid) const
	{
		for (uid_t o : owners)
			if (o == uid)
				return true;
		return false;
	}
	// The own (primary) groups of those owners, the server's included.
	std::vector<gid_t> groups;

	// root's own group, the server's user's own group, and the own group
	// of an owner of the configuration file (umask 002 in her checkout).
	bool
	group_ok(gid_t gid) const
	{
		if (gid == 0 || gid == group)
			return true;
		for (gid_t g : groups)
			if (g == gid)
				return true;
		return false;
	}
	// The owner a fix gives a folder: the server's user (and group when
	// it drops its privileges), root otherwise.
	std::string
	fix_owner() const
	{
		if (drops)
			return std::to_string(user) + ":" + std::to_string(group);
		return user == 0 ? "root" : std::to_string(user);
	}
};

trust_rule rule;
std::vector<uid_t> config_uids;
std::vector<gid_t> config_gids;
// Every refusal found, so that one start names them all.
std::vector<std::string> refusals;

std::string
quoted(const std::string &path)
{
	std::string q = "'";
	for (char c : path)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

void
refuse(const std::string &what, const std::string &dir, const std::string &at,
    const std::string &why, const std::string &fix)
{
	refusals.push_back("Refusing the " + what + " " + dir + ": " + at + " " +
	    why + ". To go on: " + fix + ".");
}

// Whether the mode lets uid/gid do what need asks (4 read, 2 write, 1
// search); root may do all.
bool
reaches(const struct stat &st, uid_t uid, gid_t gid, unsigned need)
{
	if (uid == 0)
		return true;
	unsigned bits = st.st_uid == uid ? (st.st_mode >> 6) & 7
	    : st.st_gid == gid           ? (st.st_mode >> 3) & 7
	                                 : st.st_mode & 7;
	return (bits & need) == need;
}

const char kReplace[] =
    ", so another user could replace what the server keeps there";

// Checks one folder found on the way (leaf: the folder the server keeps its
// files in); false after recording a refusal.
bool
folder_check(const std::string &what, const std::string &dir,
    const std::string &at, const struct stat &st, bool leaf, unsigned need)
{
	if (!rule.owner_ok(st.st_uid)) {
		refuse(what, dir, at,
		    "is owned by user " + std::to_string(st.st_uid) +
		        ", who is neither root nor the server's user nor the "
		        "owner of the configuration file" + kReplace,
		    "chown " + rule.fix_owner() + " " + quoted(at) +
		        ", or choose a folder of the server's own");
		return false;
	}
	// A sticky folder (/tmp) lets nobody else move or remove what the
	// server's user made there; the server's own folder is never
	// writable by others, sticky or not.
	const bool shared = (st.st_mode & S_ISVTX) != 0 && !leaf;
	if ((st.st_mode & S_IWOTH) != 0 && !shared) {
		refuse(what, dir, at, std::string("is writable by every user") +
		    kReplace,
		    "chmod o-w " + quoted(at));
		return false;
	}
	if ((st.st_mode & S_IWGRP) != 0 && !shared &&
	    !rule.group_ok(st.st_gid)) {
		refuse(what, dir, at,
		    "is writable by group " + std::to_string(st.st_gid) +
		        ", which is neither root's group nor the server's nor "
		        "the own group of the configuration file's owner" +
		        kReplace,
		    "chmod g-w " + quoted(at) + " (or chgrp " +
		        std::to_string(rule.group) + " " + quoted(at) + ")");
		return false;
	}
	// Once it drops its privileges, the server's user must still reach
	// the folder, and use it.
	if (rule.drops && !reaches(st, rule.user, rule.group, leaf ? need : 1)) {
		refuse(what, dir, at,
		    "cannot be " +
		        std::string(!leaf ? "searched"
		                : (need & 2) != 0 ? "written"
		                                  : "read") +
		        " by the server's user " + std::to_string(rule.user) +
		        " once it drops its privileges (\"security\" \"uid\")",
		    leaf ? "chown " + rule.fix_owner() + " " + quoted(at)
		         : "chmod o+x " + quoted(at));
		return false;
	}
	return true;
}

std::vector<std::string>
components(const std::string &path)
{
	std::vector<std::string> out;
	size_t pos = 0;
	while (pos <= path.size()) {
		size_t slash = path.find('/', pos);
		if (slash == std::string::npos)
			slash = path.size();
		if (slash > pos)
			out.push_back(path.substr(pos, slash - pos));
		pos = slash + 1;
	}
	return out;
}

std::string
absolute(const std::string &what, const std::string &dir)
{
	if (!dir.empty() && dir[0] == '/')
		return dir;
	char cwd[PATH_MAX];
	if (getcwd(cwd, sizeof cwd) == nullptr)
		lock_fail(what, dir, rvl_strerror(errno));
	return std::string(cwd) + "/" + dir;
}

// Opens the folder dir from "/" down, one folder at a time: each is opened
// from the one above without following a symbolic link and checked
// through its own descriptor, so that what is checked is what is used. A
// symbolic link is checked where it lies (its owner must be trusted, or
// whoever owns it could re-point it) and its target is walked in turn.
// Missing folders are made (mode 0700, given to the server's user when it
// drops its privileges) when make is set; otherwise the walk ends at the
// first missing one (-2). The folder's descriptor (O_RDONLY), or -1 after a
// refusal; need is what the server's user does
// in it (4 read, 2 write).
int
folder_open(const std::string &what, const std::string &dir, bool make,
    unsigned need)
{
	std::vector<std::string> todo = components(absolute(what, dir));
	std::reverse(todo.begin(), todo.end()); // popped from the back
	std::vector<int> fds;
	std::vector<std::string> paths;
	auto close_all = [&] {
		for (int fd : fds)
			close(fd);
		fds.clear();
		paths.clear();
	};
	auto fail = [&](const std::string &at, int e) {
		close_all();
		rvl_log(RVL_LOG_EMERG,
		    "Unable to use the %s %s: %s: %s. To go on: make it a "
		    "folder of the server's user, or name another folder in "
		    "the configuration file.\n",
		    what.c_str(), dir.c_str(), at.c_str(), rvl_strerror(e));
		rvl_exit_failure();
	};
	auto at_root = [&] {
		close_all();
		int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			fail("/", errno);
		fds.push_back(fd);
		paths.push_back("/");
	};
	at_root();
	struct stat st;
	if (fstat(fds.back(), &st) != 0)
		fail("/", errno);
	if (!folder_check(what, dir, "/", st, todo.empty(), need)) {
		close_all();
		return -1;
	}
	int links = 0, retries = 0;
	while (!todo.empty()) {
		std::string name = todo.back();
		todo.pop_back();
		if (name == ".")
			continue;
		if (name == "..") {
			// Back to a folder already checked.
			if (fds.size() > 1) {
				close(fds.back());
				fds.pop_back();
				paths.pop_back();
			}
			continue;
		}
		const int cur = fds.back();
		const std::string at =
		    (paths.back() == "/" ? "" : paths.back()) + "/" + name;
		struct stat ls;
		if (fstatat(cur, name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT)
				fail(at, errno);
			if (!make) {
				// Nothing further to check before it is made.
				close_all();
				return -2;
			}
			// Made here, then found and checked as any other;
			// never taken as it is while missing.
			if (++retries > 16)
				fail(at, EAGAIN);
			if (mkdirat(cur, name.c_str(), 0700) == 0) {
				if (rule.drops &&
				    fchownat(cur, name.c_str(), rule.user,
				        rule.group, AT_SYMLINK_NOFOLLOW) != 0)
					fail(at, errno);
			} else if (errno != EEXIST) {
				fail(at, errno);
			}
			todo.push_back(name); // found again, and checked
			continue;
		}
		if (S_ISLNK(ls.st_mode)) {
			if (!rule.owner_ok(ls.st_uid)) {
				refuse(what, dir, at,
				    "is a symbolic link owned by user " +
				        std::to_string(ls.st_uid) +
				        ", who could point it elsewhere at any "
				        "time",
				    "chown -h " + rule.fix_owner() + " " +
				        quoted(at) +
				        ", or name the folder it leads to "
				        "instead");
				close_all();
				return -1;
			}
			char target[PATH_MAX];
			ssize_t n = readlinkat(
			    cur, name.c_str(), target, sizeof target - 1);
			if (n < 0)
				fail(at, errno);
			if (++links > 32)
				fail(at, ELOOP);
			target[n] = '\0';
			std::vector<std::string> more = components(target);
			for (auto it = more.rbegin(); it != more.rend(); ++it)
				todo.push_back(*it);
			if (target[0] == '/')
				at_root();
			continue;
		}
		if (!S_ISDIR(ls.st_mode))
			fail(at, ENOTDIR);
		int fd = openat(cur, name.c_str(),
		    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0 || fstat(fd, &st) != 0)
			fail(at, errno);
		if (st.st_ino != ls.st_ino || st.st_dev != ls.st_dev) {
			// Replaced between the two looks: look again.
			close(fd);
			if (++retries > 16)
				fail(at, EAGAIN);
			todo.push_back(name);
			continue;
		}
		fds.push_back(fd);
		paths.push_back(at);
		if (!folder_check(what, dir, at, st, todo.empty(), need)) {
			close_all();
			return -1;
		}
	}
	// The folder itself, opened for reading from its checked descriptor.
	int fd = openat(fds.back(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		fail(paths.back(), errno);
	close_all();
	return fd;
}

// The owners of the configuration file and of every folder and link on
// its way, its links followed.
void
config_owners(const std::string &file)
{
	std::vector<std::string> ways = {absolute("configuration", file)};
	char real[PATH_MAX];
	if (realpath(ways[0].c_str(), real) != nullptr)
		ways.push_back(real);
	for (const std::string &way : ways) {
		std::string at;
		struct stat st;
		if (lstat("/", &st) == 0)
			rule.owners.push_back(st.st_uid);
		for (const std::string &name : components(way)) {
			at += "/" + name;
			if (lstat(at.c_str(), &st) == 0)
				rule.owners.push_back(st.st_uid);
		}
	}
}

// Locks the file name of the checked folder dir for this process and
// writes its id there; its descriptor. path is how the file is named.
int
lock_take(const std::string &what, int dir, const char *name,
    const std::string &path)
{
	// A holder that stops removes its pid file: a file locked after that
	// is no longer the one the name leads to, and is taken again.
	for (int attempt = 0; attempt < 16; attempt++) {
		int fd = openat(dir, name,
		    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (fd < 0)
			lock_fail(what, path, rvl_strerror(errno));
		struct stat mine, named;
		if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode))
			lock_fail(what, path, "not a regular file");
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
		if (fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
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
		if (rule.drops && fchown(fd, rule.user, rule.group) != 0)
			lock_fail(what, path, rvl_strerror(errno));
		held.push_back(fd);
		return fd;
	}
	lock_fail(what, path, "it keeps being replaced");
}

} // namespace

void
rvl_store_lock_config_file_set(const char *path)
{
	// Before the process leaves its working folder.
	rule.owners.clear();
	if (path != nullptr && path[0] != '\0')
		config_owners(path);
	config_uids = rule.owners;
	config_gids.clear();
	for (uid_t uid : config_uids) {
		struct passwd entry, *found = nullptr;
		char buf[4096];
		if (getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 &&
		    found != nullptr)
			config_gids.push_back(found->pw_gid);
	}
}

void
rvl_store_lock_take(struct json_object *json, uid_t uid, gid_t gid)
{
	static pthread_once_t once = PTHREAD_ONCE_INIT;
	pthread_once(&once,
	    [] { (void)pthread_atfork(nullptr, nullptr, rvl_store_lock_forget); });
	rule = trust_rule();
	rule.drops = uid != (uid_t)-1;
	rule.user = rule.drops ? uid : geteuid();
	rule.group = rule.drops ? gid : getegid();
	rule.owners = {0, rule.user};
	rule.owners.insert(
	    rule.owners.end(), config_uids.begin(), config_uids.end());
	rule.groups = config_gids;
	refusals.clear();

	// Every folder first, each refusal noted; then the locks, once none
	// was refused.
	struct folder {
		std::string what, dir;
		const char *lock; // the lock file it holds, or none
		unsigned need;    // 5 list, 7 also write
		int fd;
	};
	std::vector<folder> folders;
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
			folders.push_back({"disk", dir, "ravlend.lock", 7, -1});
		}
	}
	std::string db_name;
	if (json_object_object_get_ex(json, "configuration", &v) &&
	    json_object_is_type(v, json_type_string)) {
		std::string db = json_object_get_string(v);
		size_t slash = db.rfind('/');
		if (!db.empty() && db[0] == '/' && slash + 1 < db.size()) {
			db_name = db.substr(slash + 1) + ".lock";
			folders.push_back({"configuration database",
			    slash > 0 ? db.substr(0, slash) : "/",
			    db_name.c_str(), 7, -1});
		}
	}
	if (cf.varprefix != nullptr && cf.varprefix[0] != '\0')
		folders.push_back(
		    {"run directory", cf.varprefix, "ravlend.pid", 7, -1});
	// The service layer's folders, and the audit database's, are used
	// after the privileges are dropped: made and checked now.
	std::vector<std::string> descriptors, written;
	rvl_svclayer_folders(json, &descriptors, &written);
	for (const std::string &dir : descriptors)
		folders.push_back({"service descriptor folder", dir, nullptr, 5,
		    -1});
	for (const std::string &dir : written)
		folders.push_back({"service layer folder", dir, nullptr, 7, -1});
	// A socket console given a path of its own makes it there; the
	// audit database lives where its path says.
	const auto file_folder = [&](const char *block, const char *what) {
		struct json_object *b, *p;
		if (!json_object_object_get_ex(json, block, &b) ||
		    !json_object_object_get_ex(b, "path", &p) ||
		    !json_object_is_type(p, json_type_string))
			return;
		std::string file = json_object_get_string(p);
		size_t slash = file.rfind('/');
		if (!file.empty() && file[0] == '/' && slash + 1 < file.size())
			folders.push_back({what,
			    slash > 0 ? file.substr(0, slash) : "/", nullptr,
			    7, -1});
	};
	file_folder("console", "console socket folder");
	file_folder("audit", "audit database");
	// Nothing is made while any folder is refused.
	for (folder &f : folders) {
		int fd = folder_open(f.what, f.dir, false, f.need);
		if (fd >= 0)
			close(fd);
	}
	if (refusals.empty())
		for (folder &f : folders)
			f.fd = folder_open(f.what, f.dir, true, f.need);
	if (!refusals.empty()) {
		for (const std::string &r : refusals)
			rvl_log(RVL_LOG_EMERG, "%s\n", r.c_str());
		rvl_exit_failure();
	}
	// However the process ends from here, the pid file it holds goes.
	rvl_exit_last_set(rvl_store_lock_pid_remove);
	for (folder &f : folders) {
		if (f.lock != nullptr) {
			std::string path = f.dir + "/" + f.lock;
			int fd = lock_take(f.what, f.fd, f.lock, path);
			if (strcmp(f.lock, "ravlend.pid") == 0) {
				pid_path = path;
				pid_fd = fd;
				run_dir = fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
			}
		}
		rvl_fs_checked_put(f.dir.c_str(), f.fd);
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
	if (pid_fd >= 0 && run_dir >= 0 && fstat(pid_fd, &mine) == 0 &&
	    fstatat(run_dir, "ravlend.pid", &named, AT_SYMLINK_NOFOLLOW) ==
	        0 &&
	    mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
		unlinkat(run_dir, "ravlend.pid", 0);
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
