// The namespace tree: opening namespaces and their per-disk backends, the
// three identifier spaces, listeners, metadata flushes and the root's epoch.
#include "objstore/ns.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/signal.h"
#include "core/smr.h"
#include "objstore/disk.h"
#include "objstore/disk_object.h"
#include "base/invariant.h"
#include "base/log.h"
#include "services/pcounter.h"

namespace {

struct {
	rvl_ns_t root;
	uint32_t delete_qlen;
	uint64_t startup_time; // epoch counter: high 32 bits of every rxid
	bool preinit;
} ns_ctx;

// 2018-01-01 06:00:00 UTC: epoch counters count seconds from here.
constexpr int64_t kEpochBase = 1514786400;

void
ns_record_init(rvl_ns_t *ns, rvl_ns_t *parent, char *name, uint32_t flags)
{
	ns->loc.parent = parent;
	ns->loc.name = name;
	ns->loc.flags = flags;
	// Recursive: opening a child on a disk where this namespace has no
	// directory yet opens it here while the child's open holds this lock.
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&ns->lock, &attr);
	pthread_mutex_init(&ns->create_lock, &attr);
	pthread_mutexattr_destroy(&attr);
	rvl_array_init(&ns->backends, 4);
	rvl_lut_init(&ns->objects);
	rvl_lut_set_first(&ns->objects, 1);
	rvl_lut_set_defval(&ns->objects, UINT64_MAX);
	ns->task = -1;
	ns->next_rxid = 1;
	ns->next_txid = 1;
	LIST_INIT(&ns->listeners);
	LIST_INIT(&ns->cache);
}

rvl_ns_t *
ns_create(rvl_ns_t *parent, const char *name, uint32_t flags)
{
	auto *ns = static_cast<rvl_ns_t *>(calloc(1, sizeof(rvl_ns_t)));
	char *copy = strdup(name);

	if (ns == nullptr || copy == nullptr) {
		free(ns);
		free(copy);
		return nullptr;
	}
	ns_record_init(ns, parent, copy, flags);
	return ns;
}

rvl_ns_t *
child_find(rvl_ns_t *parent, const char *name)
{
	rvl_ns_t *c;

	LIST_FOREACH(c, &parent->cache, linkage)
	{
		if (strcmp(c->loc.name, name) == 0)
			return c;
	}
	return nullptr;
}

rvl_ns_backend_t *
backend_on(rvl_ns_t *ns, const rvl_storage_t *storage)
{
	struct rvl_array *b = &ns->backends;

	for (uint32_t i = 0; i < __atomic_load_n(&b->length, __ATOMIC_ACQUIRE);
	     i++) {
		auto *nsb = static_cast<rvl_ns_backend_t *>(b->value[i]);
		if (nsb->storage == storage)
			return nsb;
	}
	return nullptr;
}

rvl_ns_backend_t *
backend_first(rvl_ns_t *ns)
{
	return static_cast<rvl_ns_backend_t *>(ns->backends.value[0]);
}

void
namespace_flush(rvl_storage_t *, void *cl)
{
	auto *ns = static_cast<rvl_ns_t *>(cl);
	rvl_ns_backend_t *nsb = __atomic_load_n(&ns->primary, __ATOMIC_ACQUIRE);

	if (nsb != nullptr && !nsb->storage->ops->sync_ns(ns, nsb))
		rvl_log(RVL_LOG_ERROR, "Unable to sync namespace %s: %s\n",
		    ns->loc.name, rvl_strerror(errno));
}

bool
managed(const rvl_ns_t *ns)
{
	return (rvl_ns_flags(ns) & RVL_NS_F_UNMANAGED) == 0;
}

void
sync_tree(rvl_ns_t *ns)
{
	rvl_ns_t *c;

	pthread_mutex_lock(&ns->lock);
	LIST_FOREACH(c, &ns->cache, linkage)
	sync_tree(c);
	pthread_mutex_unlock(&ns->lock);
	namespace_flush(nullptr, ns);
}

bool
shutdown_sync(const struct signalfd_siginfo *)
{
	rvl_ns_sync_all();
	return true;
}

// Object-store namespaces as persistent counters see them.
const rvl_pcounter_ns_ops_t pcounter_ops = {
    [](rvl_ns_t *ns, rvl_error_t *e) {
	    return rvl_ns_backend_open(ns, nullptr, 0, O_RDWR | O_CREAT, e);
    },
    [](rvl_ns_backend_t *nsb) { return rvl_ns_backend_dir_open(nsb, nullptr); },
    [](rvl_ns_t *ns) -> const char * { return ns->loc.name; },
};

} // namespace

bool
rvl_ns_name_valid(const char *name)
{
	if (name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 ||
	    strcmp(name, "..") == 0)
		return false;
	for (const unsigned char *p = (const unsigned char *)name; *p != 0;
	     p++) {
		if (*p == '/' || *p < 0x20 || *p == 0x7f)
			return false;
	}
	return strlen(name) < 256;
}

void
rvl_ns_root_preinit(void)
{
	if (ns_ctx.preinit)
		return;
	ns_record_init(&ns_ctx.root, nullptr, strdup("/"), 0);
	ns_ctx.preinit = true;
}

rvl_ns_t *
rvl_ns_root_get(void)
{
	return &ns_ctx.root;
}

void
rvl_ns_subsystem_init(void)
{
	rvl_ns_root_preinit();
	ns_ctx.delete_qlen = 16;
	rvl_pcounter_ns_ops_set(&pcounter_ops);
	rvl_signal_shutdown_register_handler(shutdown_sync);
	rvl_ns_console_register();
}

bool
rvl_ns_backend_register(rvl_storage_t *storage, int ioflags, rvl_error_t *error)
{
	return rvl_ns_backend_open(&ns_ctx.root, storage, 0, ioflags, error) !=
	    nullptr;
}

int
rvl_ns_backend_dir_open(const rvl_ns_backend_t *nsb, const char *sub)
{
	char rel[4096];
	const char *path = nsb->path != nullptr ? nsb->path : "";
	int n;
	if (sub == nullptr)
		n = snprintf(
		    rel, sizeof rel, "%s", path[0] != '\0' ? path : ".");
	else if (path[0] == '\0')
		n = snprintf(rel, sizeof rel, "%s", sub);
	else
		n = snprintf(rel, sizeof rel, "%s/%s", path, sub);
	if (n < 0 || (size_t)n >= sizeof rel) {
		errno = ENAMETOOLONG;
		return -1;
	}
	int root = nsb->storage->fd;
	struct open_how how = {};
	how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
	long fd = syscall(SYS_openat2, root, rel, &how, sizeof how);
	if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
		return (int)fd;
	// Without openat2 (an older kernel, a filter refusing it): one folder
	// at a time, none of them a symbolic link.
	int dir = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	char *save = nullptr;
	for (char *c = strtok_r(rel, "/", &save); dir >= 0 && c != nullptr;
	     c = strtok_r(nullptr, "/", &save)) {
		if (strcmp(c, ".") == 0)
			continue;
		int next = openat(
		    dir, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		int e = errno;
		close(dir);
		errno = e;
		dir = next;
	}
	return dir;
}

namespace {

// The namespaces set aside, kept for whoever still holds them.
std::mutex set_aside_mutex;
LIST_HEAD(, rvl_ns) set_aside_list = LIST_HEAD_INITIALIZER(set_aside_list);

// No flush of this namespace or of any below it runs again: they would
// write the records of a set-aside store under its old path.
void
tasks_stop(rvl_ns_t *ns)
{
	pthread_mutex_lock(&ns->lock);
	rvl_ns_t *c;
	LIST_FOREACH(c, &ns->cache, linkage)
	tasks_stop(c);
	int64_t task = ns->task;
	ns->task = -1;
	pthread_mutex_unlock(&ns->lock);
	if (task >= 0 && ns->task_storage != nullptr)
		rvl_storage_pd_remove_task(ns->task_storage, task);
}

// The idle `_objects` directories of this namespace and of those below it
// are closed: they are reopened (under the new path) only by a late use.
void
dirs_let_go(rvl_ns_t *ns)
{
	pthread_mutex_lock(&ns->lock);
	rvl_ns_t *c;
	LIST_FOREACH(c, &ns->cache, linkage)
	dirs_let_go(c);
	for (uint32_t i = 0; i < ns->backends.length; i++)
		rvl_disk_objects_dir_let_go(
		    static_cast<rvl_ns_backend_t *>(ns->backends.value[i]));
	pthread_mutex_unlock(&ns->lock);
}

// The records the released tables held, with the namespace's reference
// each: a record may have holders besides its namespace, and its forks may
// hold it back, so it stays, as its namespace does. One entry for each
// record in memory when its table went, never one for each id.
std::mutex released_mutex;
std::vector<void *> &released_records = *new std::vector<void *>;

void
table_record_keep(void *v, void *)
{
	if (!rvl_ns_slot_present(v) || rvl_ns_slot_packed(v))
		return;
	std::lock_guard<std::mutex> g(released_mutex);
	try {
		released_records.push_back(v);
	} catch (const std::bad_alloc &) {
		// Unreachable from here on, never freed: as good as kept.
	}
}

// The object tables of a namespace let go and of every one below it: they
// find nothing from now on and their slots (a word for every id ever
// stored) are freed.
void
tables_release(rvl_ns_t *ns)
{
	pthread_mutex_lock(&ns->lock);
	rvl_ns_t *c;
	LIST_FOREACH(c, &ns->cache, linkage)
	tables_release(c);
	pthread_mutex_unlock(&ns->lock);
	rvl_lut_release(&ns->objects, table_record_keep, nullptr);
}

// The record of a move aside, beside where the store went: "<to>.aside".
const char kRecordSuffix[] = ".aside";

bool
write_all(int fd, const std::string &text)
{
	size_t at = 0;
	while (at < text.size()) {
		ssize_t n = write(fd, text.data() + at, text.size() - at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return false;
		}
		at += (size_t)n;
	}
	return true;
}

// Writes the record of the move of `name` to `to` in aside, flushed with
// its folder's entry: false with errno set (and nothing left) otherwise.
bool
record_write(int aside, const std::string &to, const char *owner,
    const char *name, bool fresh)
{
	const std::string file = to + kRecordSuffix;
	int fd = openat(aside, file.c_str(),
	    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	const std::string text = std::string(owner) + "\n" + name + "\n" +
	    (fresh ? "fresh" : "store") + "\n";
	bool ok = write_all(fd, text) && fsync(fd) == 0;
	int e = errno;
	close(fd);
	if (ok && fsync(aside) == 0)
		return true;
	if (ok)
		e = errno;
	unlinkat(aside, file.c_str(), 0);
	errno = e;
	return false;
}

// The record of the move to `to` in aside goes, its folder flushed: false
// with errno set when it stays.
bool
record_remove(int aside, const std::string &to)
{
	const std::string file = to + kRecordSuffix;
	if (unlinkat(aside, file.c_str(), 0) != 0 && errno != ENOENT)
		return false;
	return fsync(aside) == 0;
}

// Moves name from the directory dir to a free name made of leaf in aside,
// its record (with an owner) written first.
bool
move_aside(int dir, const char *name, int aside, const char *leaf,
    const char *owner, bool fresh, std::string *moved_to)
{
	for (int i = 0; i < 1000; i++) {
		std::string to = leaf;
		if (i > 0)
			to += "-" + std::to_string(i);
		struct stat st;
		if (fstatat(aside, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
			continue;
		if (errno != ENOENT)
			return false;
		if (owner != nullptr &&
		    !record_write(aside, to, owner, name, fresh)) {
			if (errno == EEXIST)
				continue;
			return false;
		}
		if (renameat2(dir, name, aside, to.c_str(), RENAME_NOREPLACE) ==
		    0) {
			// The move reaches the disk before the change it
			// serves is stored; should it not, its record tells
			// the next start what to finish or take back.
			if (fsync(aside) != 0 || fsync(dir) != 0)
				rvl_log(RVL_LOG_ERROR,
				    "Set-aside store %s not flushed: %s\n",
				    to.c_str(), rvl_strerror(errno));
			*moved_to = to;
			return true;
		}
		int e = errno;
		if (owner != nullptr)
			unlinkat(aside, (to + kRecordSuffix).c_str(), 0);
		errno = e;
		if (e != EEXIST)
			return false;
	}
	return false;
}

// The folder RVL_NS_SET_ASIDE[/group] of a disk, opened: -1 with errno set.
int
aside_open(const rvl_storage_t *storage, const char *group)
{
	std::string from = RVL_NS_SET_ASIDE;
	if (group != nullptr && group[0] != '\0')
		from += std::string("/") + group;
	return openat(storage->fd, from.c_str(),
	    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

bool
rvl_ns_take_back(rvl_ns_t *parent, const char *name, const char *group,
    const rvl_storage_t *storage, const char *to)
{
	if (parent == nullptr)
		parent = &ns_ctx.root;
	for (uint32_t i = 0; i < parent->backends.length; i++) {
		auto *pb =
		    static_cast<rvl_ns_backend_t *>(parent->backends.value[i]);
		if (pb->storage != storage)
			continue;
		int dir = rvl_ns_backend_dir_open(pb, nullptr);
		if (dir < 0)
			return false;
		int aside = aside_open(storage, group);
		bool ok = aside >= 0 &&
		    renameat2(aside, to, dir, name, RENAME_NOREPLACE) == 0;
		int e = errno;
		struct stat st;
		// Moved back by hand: its set-aside name is gone, the store
		// is under its name.
		if (!ok && aside >= 0 && e == ENOENT &&
		    fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISDIR(st.st_mode))
			ok = true;
		else if (ok && fsync(dir) != 0)
			rvl_log(RVL_LOG_ERROR,
			    "Store %s taken back on %s, not flushed: %s\n",
			    name, storage->url, rvl_strerror(errno));
		if (ok && !record_remove(aside, to))
			rvl_log(RVL_LOG_ERROR,
			    "Record of the store %s taken back on %s not "
			    "removed: %s\n",
			    name, storage->url, rvl_strerror(errno));
		if (aside >= 0)
			close(aside);
		close(dir);
		errno = e;
		return ok;
	}
	errno = ENOENT;
	return false;
}

void
rvl_ns_aside_forget(
    const rvl_storage_t *storage, const char *group, const char *to)
{
	int aside = aside_open(storage, group);
	if (aside < 0 || !record_remove(aside, to))
		rvl_log(RVL_LOG_ERROR,
		    "Record of the store set aside on %s as %s%s%s%s not "
		    "removed: %s\n",
		    storage->url, group != nullptr ? group : "",
		    group != nullptr ? "/" : "", to, kRecordSuffix,
		    rvl_strerror(errno));
	if (aside >= 0)
		close(aside);
}

namespace {

// The moves aside recorded on the disks, read once at the start; none once
// the start is settled.
struct aside_record {
	const rvl_storage_t *storage;
	std::string group, to, owner, name;
	bool fresh, claimed;
};
std::mutex records_mutex;
std::vector<aside_record> records;
bool records_read, records_settled;
// What runs once every configured object is loaded, as the start settles.
std::vector<std::pair<void (*)(void *), void *>> when_loaded;

// The record `file` of the folder aside (of group) on storage, if any.
void
record_read(const rvl_storage_t *storage, int aside, const std::string &group,
    const char *file)
{
	size_t len = strlen(file), suffix = sizeof kRecordSuffix - 1;
	if (len <= suffix || strcmp(file + len - suffix, kRecordSuffix) != 0)
		return;
	int fd = openat(aside, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return;
	char text[4096];
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	std::vector<std::string> lines;
	std::string line;
	for (ssize_t i = 0; i < n; i++) {
		if (text[i] != '\n') {
			line += text[i];
			continue;
		}
		lines.push_back(line);
		line.clear();
	}
	// A record cut short (written by a server killed as it wrote it)
	// served no move: its move was not made.
	if (lines.size() != 3 || lines[0].empty() || lines[1].empty()) {
		unlinkat(aside, file, 0);
		return;
	}
	records.push_back({storage, group, std::string(file, len - suffix),
	    lines[0], lines[1], lines[2] == "fresh", false});
}

// Every record of the folder aside (group `group`), and, at the top, of
// each folder in it.
void
records_scan(const rvl_storage_t *storage, int aside, const std::string &group)
{
	int fd = dup(aside);
	DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
	if (d == nullptr) {
		if (fd >= 0)
			close(fd);
		return;
	}
	std::vector<std::string> folders;
	for (struct dirent *de; (de = readdir(d)) != nullptr;) {
		if (strcmp(de->d_name, ".") == 0 ||
		    strcmp(de->d_name, "..") == 0)
			continue;
		struct stat st;
		if (de->d_type == DT_DIR ||
		    (de->d_type == DT_UNKNOWN &&
		        fstatat(aside, de->d_name, &st, AT_SYMLINK_NOFOLLOW) ==
		            0 &&
		        S_ISDIR(st.st_mode)))
			folders.push_back(de->d_name);
		else
			record_read(storage, aside, group, de->d_name);
	}
	closedir(d);
	if (!group.empty())
		return;
	for (const std::string &f : folders) {
		int sub = openat(aside, f.c_str(),
		    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (sub < 0)
			continue;
		records_scan(storage, sub, f);
		close(sub);
	}
}

void
records_load(void)
{
	if (records_read)
		return;
	records_read = true;
	rvl_ns_t *root = &ns_ctx.root;
	for (uint32_t i = 0; i < root->backends.length; i++) {
		auto *b =
		    static_cast<rvl_ns_backend_t *>(root->backends.value[i]);
		int aside = aside_open(b->storage, nullptr);
		if (aside < 0)
			continue;
		records_scan(b->storage, aside, "");
		close(aside);
	}
}

} // namespace

size_t
rvl_ns_aside_claim(const char *owner, rvl_ns_aside_cb_t *each, void *closure)
{
	std::vector<aside_record> mine;
	{
		std::lock_guard<std::mutex> g(records_mutex);
		if (records_settled)
			return 0;
		records_load();
		for (aside_record &r : records)
			if (!r.claimed && r.owner == owner) {
				r.claimed = true;
				mine.push_back(r);
			}
	}
	for (const aside_record &r : mine)
		each(closure, r.storage,
		    r.group.empty() ? nullptr : r.group.c_str(), r.to.c_str(),
		    r.name.c_str(), r.fresh);
	return mine.size();
}

bool
rvl_ns_aside_when_loaded(void (*run)(void *closure), void *closure)
{
	std::lock_guard<std::mutex> g(records_mutex);
	if (records_settled)
		return false;
	when_loaded.emplace_back(run, closure);
	return true;
}

void
rvl_ns_aside_settle(void)
{
	std::vector<std::pair<void (*)(void *), void *>> runs;
	{
		std::lock_guard<std::mutex> g(records_mutex);
		runs.swap(when_loaded);
	}
	for (const auto &[run, closure] : runs)
		run(closure);
	std::vector<aside_record> left;
	{
		std::lock_guard<std::mutex> g(records_mutex);
		records_load();
		records_settled = true;
		for (aside_record &r : records)
			if (!r.claimed)
				left.push_back(r);
		records.clear();
	}
	for (const aside_record &r : left) {
		const char *group = r.group.empty() ? nullptr : r.group.c_str();
		int aside = aside_open(r.storage, group);
		if (aside < 0)
			continue;
		// A store still under its name (its move lost with the
		// power) moves where its record says: its deletion is stored.
		struct stat st;
		bool there =
		    fstatat(aside, r.to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
		const std::string from =
		    r.group.empty() ? r.name : r.group + "/" + r.name;
		if (!there && errno == ENOENT &&
		    renameat2(r.storage->fd, from.c_str(), aside, r.to.c_str(),
		        RENAME_NOREPLACE) == 0)
			there = true;
		bool removed = there && record_remove(aside, r.to);
		int e = errno;
		close(aside);
		if (removed)
			rvl_log(RVL_LOG_NOTICE,
			    "Store %s set aside on %s as %s/%s%s%s: its "
			    "deletion "
			    "is stored (%s).\n",
			    r.name.c_str(), r.storage->url, RVL_NS_SET_ASIDE,
			    r.group.c_str(), r.group.empty() ? "" : "/",
			    r.to.c_str(), r.owner.c_str());
		else
			rvl_log(RVL_LOG_ERROR,
			    "Store %s of a stored deletion (%s) on %s not "
			    "settled as %s/%s%s%s: %s\n",
			    r.name.c_str(), r.owner.c_str(), r.storage->url,
			    RVL_NS_SET_ASIDE, r.group.c_str(),
			    r.group.empty() ? "" : "/", r.to.c_str(),
			    there ? rvl_strerror(e) : "not found");
	}
}

namespace {

bool
names_valid(const char *name, const char *group, rvl_error_t *error)
{
	if (rvl_ns_name_valid(name) &&
	    (group == nullptr || rvl_ns_name_valid(group)))
		return true;
	rvl_error_set(error, "invalid namespace name", EINVAL);
	return false;
}

// The child `name` of parent, taken out of the tree (its flushes stopped)
// and kept for whoever still holds it; null when it was not open.
rvl_ns_t *
child_let_go(rvl_ns_t *parent, const char *name)
{
	pthread_mutex_lock(&parent->lock);
	rvl_ns_t *ns = child_find(parent, name);
	if (ns != nullptr)
		LIST_REMOVE(ns, linkage);
	pthread_mutex_unlock(&parent->lock);
	if (ns != nullptr) {
		tasks_stop(ns);
		std::lock_guard<std::mutex> g(set_aside_mutex);
		LIST_INSERT_HEAD(&set_aside_list, ns, linkage);
	}
	return ns;
}

// Moves the directory `name` of parent on every disk aside, all or nothing.
bool
disk_move(rvl_ns_t *parent, const char *name, const char *group,
    rvl_error_t *error, rvl_ns_moved_cb_t *told, void *closure,
    const char *owner, bool fresh)
{
	// The name, cut to leave room, and the time of the deletion.
	char stamp[32];
	time_t now = time(nullptr);
	struct tm tm = {};
	gmtime_r(&now, &tm);
	strftime(stamp, sizeof stamp, ".%Y%m%dT%H%M%SZ", &tm);
	std::string leaf = std::string(name).substr(0, 200) + stamp;
	bool ok = true;
	// The moves made so far: taken back when another disk's fails.
	struct moved {
		int dir, aside;
		std::string to;
		const char *url;
		const rvl_storage_t *storage;
	};
	std::vector<moved> done;
	for (uint32_t i = 0; i < parent->backends.length; i++) {
		auto *pb =
		    static_cast<rvl_ns_backend_t *>(parent->backends.value[i]);
		int dir = rvl_ns_backend_dir_open(pb, nullptr);
		if (dir < 0) {
			// The parent itself was set aside first, with it.
			if (errno == ENOENT)
				continue;
			rvl_error_printf(error, errno, "%s: %s",
			    pb->storage->url, rvl_strerror(errno));
			ok = false;
			continue;
		}
		struct stat st;
		if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
			close(dir);
			continue;
		}
		int root = pb->storage->fd;
		int aside = -1;
		if ((mkdirat(root, RVL_NS_SET_ASIDE, 0700) == 0 ||
		        errno == EEXIST) &&
		    (aside = openat(root, RVL_NS_SET_ASIDE,
		         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >=
		        0 &&
		    group != nullptr) {
			int g = -1;
			if ((mkdirat(aside, group, 0700) == 0 ||
			        errno == EEXIST))
				g = openat(aside, group,
				    O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
				        O_CLOEXEC);
			int e = errno;
			close(aside);
			errno = e;
			aside = g;
		}
		std::string to;
		if (aside < 0 ||
		    !move_aside(
		        dir, name, aside, leaf.c_str(), owner, fresh, &to)) {
			int e = errno;
			rvl_error_printf(error, e,
			    "failed to set aside namespace %s on %s: %s", name,
			    pb->storage->url, rvl_strerror(e));
			rvl_log(
			    RVL_LOG_ERROR, "%s\n", rvl_error_message(error));
			ok = false;
		} else {
			done.push_back(
			    {dir, aside, to, pb->storage->url, pb->storage});
			dir = aside = -1;
			bool nested =
			    pb->path != nullptr && pb->path[0] != '\0';
			rvl_log(RVL_LOG_NOTICE,
			    "Namespace %s%s%s set aside on %s as %s/%s%s%s.\n",
			    nested ? pb->path : "", nested ? "/" : "", name,
			    pb->storage->url, RVL_NS_SET_ASIDE,
			    group != nullptr ? group : "",
			    group != nullptr ? "/" : "", to.c_str());
		}
		if (aside >= 0)
			close(aside);
		if (dir >= 0)
			close(dir);
	}
	// All or nothing: a store whose move failed on one disk keeps its
	// name on every disk, so that its owner keeps it whole. One that
	// cannot be moved back stays aside, its record with it, and its owner
	// is told.
	for (const moved &m : done) {
		bool aside = ok;
		if (!ok) {
			if (renameat2(m.aside, m.to.c_str(), m.dir, name,
			        RENAME_NOREPLACE) == 0) {
				rvl_log(RVL_LOG_NOTICE,
				    "Namespace %s moved back on %s.\n", name,
				    m.url);
				if (owner != nullptr &&
				    (fsync(m.dir) != 0 ||
				        !record_remove(m.aside, m.to)))
					rvl_log(RVL_LOG_ERROR,
					    "Record of the store %s moved "
					    "back on %s not removed: %s\n",
					    name, m.url, rvl_strerror(errno));
			} else {
				aside = true;
				rvl_log(RVL_LOG_ERROR,
				    "Namespace %s left set aside on %s as "
				    "%s: %s\n",
				    name, m.url, m.to.c_str(),
				    rvl_strerror(errno));
			}
		}
		if (aside && told != nullptr)
			told(closure, m.storage, m.to.c_str());
		close(m.aside);
		close(m.dir);
	}
	return ok;
}

} // namespace

bool
rvl_ns_move_aside(rvl_ns_t *parent, const char *name, const char *group,
    rvl_error_t *error, rvl_ns_moved_cb_t *told, void *closure,
    const char *owner, bool fresh)
{
	if (parent == nullptr)
		parent = &ns_ctx.root;
	if (!names_valid(name, group, error))
		return false;
	// Its counters are written out first: taken back, the store goes on
	// from them; left where it is, nothing was lost either.
	rvl_ns_t *ns = rvl_ns_child_lookup(parent, name);
	if (ns != nullptr)
		sync_tree(ns);
	return disk_move(
	    parent, name, group, error, told, closure, owner, fresh);
}

void
rvl_ns_let_go(rvl_ns_t *parent, const char *name)
{
	if (parent == nullptr)
		parent = &ns_ctx.root;
	rvl_ns_t *ns = child_let_go(parent, name);
	if (ns == nullptr)
		return;
	dirs_let_go(ns);
	// Its tables go once the readers that may have found the namespace
	// before it left the tree are out of their read sections; the record
	// itself stays, so the call finds it then.
	if (rvl_smr_current() != nullptr)
		rvl_smr_defer(
		    [](void *n) { tables_release(static_cast<rvl_ns_t *>(n)); },
		    ns);
	else
		tables_release(ns);
}

int
rvl_ns_path(
    char *buf, size_t size, const rvl_ns_t *ns, const rvl_storage_t *storage)
{
	const rvl_ns_t *chain[128];
	size_t n = 0;

	for (const rvl_ns_t *p = ns; p != nullptr && p->loc.parent != nullptr;
	     p = p->loc.parent) {
		if (n == sizeof chain / sizeof chain[0])
			goto fail;
		chain[n++] = p;
	}
	{
		size_t at = 0;
		const char *disk = storage != nullptr ? storage->url : "";
		size_t dl = strlen(disk);
		if (dl >= size)
			goto fail;
		memcpy(buf, disk, dl);
		at = dl;
		while (n-- > 0) {
			size_t l = strlen(chain[n]->loc.name);
			if (at + 1 + l >= size)
				goto fail;
			buf[at++] = '/';
			memcpy(buf + at, chain[n]->loc.name, l);
			at += l;
		}
		buf[at] = '\0';
		return (int)at;
	}
fail:
	if (size > 0)
		buf[0] = '\0';
	return -1;
}

void
rvl_ns_log_precursor(
    struct rvl_log_entry *le, int *off, int, const rvl_ns_t *ns)
{
	int saved = errno;
	char path[4096];
	size_t free_bytes = sizeof le->buf - (size_t)*off;

	if (free_bytes >= 20 &&
	    rvl_ns_path(path, sizeof path, ns, nullptr) >= 0) {
		const char *p = path[0] != '\0' ? path : "/";
		int w = snprintf(le->buf + *off, free_bytes, "[ns %s] ", p);
		if (w > 0 && (size_t)w < free_bytes)
			*off += w;
		else
			le->buf[*off] = '\0';
	}
	errno = saved;
}

void
rvl_ns_log(int level, const rvl_ns_t *ns, const char *fn, int line,
    const char *fmt, ...)
{
	uint32_t masks = rvl_log_options_inst.severity_mask |
	    rvl_log_options_inst.stderr_mask;
	if (((masks >> level) & 1u) == 0)
		return;
	char msg[RVL_LOG_ENTRY_SIZE];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	struct rvl_log_entry le;
	int off, ts;
	rvl_log_precursor(fn, line, &le, &off, &ts);
	if (ns != nullptr)
		rvl_ns_log_precursor(&le, &off, level, ns);
	rvl_log_impl((rvl_log_options_inst.severity_mask >> level) & 1u,
	    (rvl_log_options_inst.stderr_mask >> level) & 1u, &le, off, ts,
	    level, "%s", msg);
}

void
rvl_ns_lock(rvl_ns_t *ns)
{
	pthread_mutex_lock(&ns->lock);
}

void
rvl_ns_unlock(rvl_ns_t *ns)
{
	pthread_mutex_unlock(&ns->lock);
}

void
rvl_ns_flags_set(rvl_ns_t *ns, uint32_t flags)
{
	__atomic_or_fetch(&ns->loc.flags, flags, __ATOMIC_ACQ_REL);
}

bool
rvl_ns_option(rvl_ns_t *ns, uint32_t option)
{
	return (__atomic_load_n(&ns->options, __ATOMIC_ACQUIRE) & option) != 0;
}

void
rvl_ns_option_set(rvl_ns_t *ns, uint32_t option)
{
	__atomic_fetch_or(&ns->options, option, __ATOMIC_ACQ_REL);
}

bool
rvl_ns_option_unset(rvl_ns_t *ns, uint32_t option)
{
	return (__atomic_fetch_and(&ns->options, ~option, __ATOMIC_ACQ_REL) &
	           option) != 0;
}

void
rvl_ns_metadata_set(rvl_ns_t *ns, rvl_ns_backend_t *nsb, uint64_t txid,
    uint64_t attach_id, uint32_t options)
{
	if (txid < RVL_NS_TXID_END) {
		uint64_t cur =
		    __atomic_load_n(&ns->next_txid, __ATOMIC_ACQUIRE);
		bool raised = false;
		while (txid > cur) {
			if (__atomic_compare_exchange_n(&ns->next_txid, &cur,
			        txid, false, __ATOMIC_ACQ_REL,
			        __ATOMIC_ACQUIRE)) {
				raised = true;
				break;
			}
		}
		if (ns->primary == nullptr || raised)
			__atomic_store_n(&ns->primary, nsb, __ATOMIC_RELEASE);
	} else {
		RVL_NS_LOG(RVL_LOG_WARNING, ns, "Ignoring invalid txid %ju\n",
		    (uintmax_t)txid);
		if (ns->primary == nullptr)
			__atomic_store_n(&ns->primary, nsb, __ATOMIC_RELEASE);
	}
	__atomic_or_fetch(&ns->options, options, __ATOMIC_ACQ_REL);
	uint64_t cur = __atomic_load_n(&ns->max_attach_id, __ATOMIC_ACQUIRE);
	while (attach_id > cur &&
	    !__atomic_compare_exchange_n(&ns->max_attach_id, &cur, attach_id,
	        false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		;
}

rvl_ns_t *
rvl_ns_child_lookup(rvl_ns_t *parent, const char *name)
{
	pthread_mutex_lock(&parent->lock);
	rvl_ns_t *ns = child_find(parent, name);
	pthread_mutex_unlock(&parent->lock);
	return ns;
}

rvl_ns_backend_t *
rvl_ns_backend_open(rvl_ns_t *ns, rvl_storage_t *storage, uint32_t nsflags,
    int ioflags, rvl_error_t *error)
{
	if (storage == nullptr) {
		if (ns->backends.length == 0) {
			rvl_error_set(
			    error, "Namespace backend unavailable", ENOENT);
			return nullptr;
		}
		return static_cast<rvl_ns_backend_t *>(ns->backends.value[0]);
	}
	rvl_ns_backend_t *nsb = backend_on(ns, storage);
	if (nsb != nullptr)
		return nsb;
	rvl_ns_backend_t *pb = nullptr;
	if (ns->loc.parent != nullptr) {
		pb = rvl_ns_backend_open(
		    ns->loc.parent, storage, nsflags, ioflags, error);
		if (pb == nullptr) {
			rvl_error_set(error,
			    "Parent namespace backend unavailable", ENOENT);
			return nullptr;
		}
	}
	pthread_mutex_lock(&ns->lock);
	nsb = backend_on(ns, storage);
	if (nsb == nullptr) {
		rvl_log(RVL_LOG_DEBUG, "open_ns(%p(%s), %p(%s), %p, %u)\n",
		    (void *)pb, pb != nullptr ? pb->path : "", (void *)ns,
		    ns->loc.name, (void *)storage, (unsigned)ioflags);
		nsb = storage->ops->open_ns(
		    pb, ns, storage, nsflags, ioflags, error);
		if (nsb != nullptr) {
			nsb->storage = storage;
			rvl_log(RVL_LOG_DEBUG,
			    "[%p:%s] New namespace backend on %s ns %p\n",
			    (void *)nsb, nsb->path, storage->url, (void *)ns);
			if (!rvl_array_append(&ns->backends, nsb)) {
				storage->ops->close_ns(nsb);
				rvl_error_set(
				    error, rvl_strerror(ENOMEM), ENOMEM);
				nsb = nullptr;
			}
		}
	}
	pthread_mutex_unlock(&ns->lock);
	return nsb;
}

void
rvl_ns_close(rvl_ns_t *ns)
{
	if (ns->task >= 0 && ns->task_storage != nullptr)
		rvl_storage_pd_remove_task(ns->task_storage, ns->task);
	if (ns->primary != nullptr)
		ns->primary->storage->ops->sync_ns(ns, ns->primary);
	for (uint32_t i = 0; i < ns->backends.length; i++) {
		auto *nsb =
		    static_cast<rvl_ns_backend_t *>(ns->backends.value[i]);
		nsb->storage->ops->close_ns(nsb);
	}
	rvl_array_deinit(&ns->backends);
	rvl_lut_deinit(&ns->objects);
	pthread_mutex_destroy(&ns->lock);
	pthread_mutex_destroy(&ns->create_lock);
	free(ns->loc.name);
	free(ns);
}

namespace {

// A namespace already on disk whose record cannot be rewritten for want of
// space opens all the same (the disk is full: what it holds is still
// served, and the periodic flush writes the record once space returns); a
// new one does not.
bool
existing_on_full_disk(rvl_ns_t *ns, uint32_t found)
{
	int e = errno;
	if (found == 0 || (e != ENOSPC && e != EDQUOT)) {
		errno = e;
		return false;
	}
	RVL_NS_LOG(RVL_LOG_WARNING, ns,
	    "Namespace record not rewritten: %s; opened as it is.\n",
	    rvl_strerror(e));
	return true;
}

} // namespace

rvl_ns_t *
rvl_ns_open(rvl_ns_t *parent, rvl_storage_t *storage, const char *name,
    uint32_t nsflags, int ioflags, rvl_error_t *error)
{
	rvl_ns_t *ns, *created = nullptr;

	if (parent == nullptr)
		parent = &ns_ctx.root;
	rvl_log(RVL_LOG_DEBUG, "%s(%p(%s), %p, %s, %u, %u)\n", __func__,
	    (void *)parent, parent->loc.name, (void *)storage,
	    name != nullptr ? name : "(null)", nsflags, (unsigned)ioflags);
	rvl_error_clear(error);
	if (!managed(parent)) {
		rvl_error_set(
		    error, "can't open sub-namespace of unmanaged", EINVAL);
		return nullptr;
	}
	if (name != nullptr &&
	    (strcmp(name, "_metadata") == 0 || strcmp(name, "_objects") == 0 ||
	        strcmp(name, RVL_NS_SET_ASIDE) == 0)) {
		rvl_error_set(error, "internal sub-namespace name", EINVAL);
		return nullptr;
	}
	// Names become directory entries: none may leave the parent directory.
	if (!rvl_ns_name_valid(name)) {
		rvl_error_set(error, "invalid namespace name", EINVAL);
		return nullptr;
	}
	rvl_assert((nsflags & ~(RVL_NS_F_UNMANAGED | RVL_NS_F_OWNED)) == 0);

	// The children change under the parent's lock (made here, set aside
	// by a deletion): they are read under it too.
	ns = rvl_ns_child_lookup(parent, name);
	if (ns == nullptr) {
		created = ns_create(parent, name, nsflags);
		if (created == nullptr) {
			rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
			return nullptr;
		}
		// One child is made at a time under a parent, its directories
		// and record written outside the parent's lock: a submission
		// that opens its project's namespace never waits for the disk
		// work of another project's creation.
		pthread_mutex_lock(&parent->create_lock);
		ns = rvl_ns_child_lookup(parent, name);
		if (ns != nullptr) {
			pthread_mutex_unlock(&parent->create_lock);
			rvl_ns_close(created);
			created = nullptr;
		} else {
			ns = created;
			bool ok = true;
			uint32_t found = 0;
			// The disks on which the directory already exists.
			uint32_t disks = __atomic_load_n(
			    &parent->backends.length, __ATOMIC_ACQUIRE);
			for (uint32_t i = 0; i < disks; i++) {
				auto *pb = static_cast<rvl_ns_backend_t *>(
				    parent->backends.value[i]);
				rvl_error_t ignored = {};
				if (rvl_ns_backend_open(ns, pb->storage,
				        nsflags, ioflags & ~O_CREAT,
				        &ignored) != nullptr)
					found++;
			}
			rvl_storage_t *chosen = storage;
			// Opening without creation only finds what exists: a
			// random disk would fail half the opens of a namespace
			// that lives on another disk.
			if (chosen == nullptr && (ioflags & O_CREAT) == 0 &&
			    found > 0)
				chosen = backend_first(ns)->storage;
			if (chosen == nullptr && (managed(ns) || found == 0))
				chosen = rvl_storage_balance(RVL_STORAGE_T_ANY);
			if (chosen != nullptr &&
			    rvl_ns_backend_open(
			        ns, chosen, nsflags, ioflags, error) == nullptr)
				ok = false;
			if (ok && !managed(ns) && ns->backends.length > 1) {
				rvl_error_set(error,
				    "unmanaged namespace on more than one disk",
				    EINVAL);
				ok = false;
			}
			if (ok && managed(ns)) {
				if (ns->primary == nullptr)
					ns->primary = backend_on(ns, chosen);
				if (ns->primary == nullptr ||
				    (!ns->primary->storage->ops->sync_ns(
				         ns, ns->primary) &&
				        !existing_on_full_disk(ns, found))) {
					if (error != nullptr &&
					    rvl_error_message(error)[0] == '\0')
						rvl_error_set(error,
						    rvl_strerror(errno), errno);
					ok = false;
				} else {
					ns->task = rvl_storage_pd_add_task(
					    chosen, namespace_flush, ns, 5);
					rvl_assert(ns->task >= 0);
					ns->task_storage = chosen;
				}
			}
			if (!ok) {
				pthread_mutex_unlock(&parent->create_lock);
				goto fail;
			}
			pthread_mutex_lock(&parent->lock);
			LIST_INSERT_HEAD(&parent->cache, ns, linkage);
			pthread_mutex_unlock(&parent->lock);
			pthread_mutex_unlock(&parent->create_lock);
			created = nullptr;
			rvl_smr_section_t section;
			rvl_smr_record_t *rec = rvl_smr_current();
			if (rec != nullptr)
				rvl_smr_section_begin(
				    rec, &section, __func__, __LINE__);
			rvl_ns_event_listener_t *l;
			LIST_FOREACH(l, &parent->listeners, linkage)
			{
				if (l->ns_create != nullptr)
					l->ns_create(ns, l->cl);
			}
			if (rec != nullptr)
				rvl_smr_section_close(
				    rec, &section, __func__, __LINE__);
		}
	}
	if (managed(ns)) {
		rvl_storage_t *s = storage;
		if (s == nullptr && (ioflags & O_CREAT) == 0 &&
		    ns->backends.length > 0)
			s = backend_first(ns)->storage;
		if (s == nullptr)
			s = rvl_storage_balance(RVL_STORAGE_T_ANY);
		if (s == nullptr ||
		    rvl_ns_backend_open(ns, s, nsflags, ioflags, error) ==
		        nullptr)
			goto fail;
	} else {
		if (storage != nullptr &&
		    rvl_ns_backend_open(ns, storage, nsflags, ioflags, error) ==
		        nullptr)
			goto fail;
		if (ns->backends.length != 1) {
			rvl_error_set(error,
			    ns->backends.length == 0
			        ? "No such namespace."
			        : "unmanaged namespace on more than one disk",
			    ns->backends.length == 0 ? ENOENT : EINVAL);
			goto fail;
		}
	}
	rvl_log(RVL_LOG_DEBUG, "Namespace %s opened.\n", name);
	return ns;
fail:
	if (created != nullptr)
		rvl_ns_close(created);
	if (error != nullptr && rvl_error_message(error)[0] == '\0')
		rvl_error_set(
		    error, rvl_strerror(errno != 0 ? errno : EIO), errno);
	return nullptr;
}

rvl_ns_t *
rvl_ns_open_singleton(const char *name, rvl_error_t *error)
{
	// A random disk would create a second copy beside an existing one,
	// and an unmanaged namespace on two disks never opens again.
	rvl_error_t ignored = {};
	rvl_ns_t *ns = rvl_ns_open(
	    nullptr, nullptr, name, RVL_NS_F_UNMANAGED, 0, &ignored);
	if (ns != nullptr)
		return ns;
	rvl_storage_t *first = rvl_disk_storage_find(0);
	if (first == nullptr) {
		rvl_error_set(error, "Namespace backend unavailable", ENOENT);
		return nullptr;
	}
	return rvl_ns_open(
	    nullptr, first, name, RVL_NS_F_UNMANAGED, O_RDWR | O_CREAT, error);
}

void
rvl_ns_sync_all(void)
{
	sync_tree(&ns_ctx.root);
}

uint64_t
rvl_ns_allocate(rvl_ns_t *ns)
{
	for (;;) {
		uint64_t seq =
		    __atomic_fetch_add(&ns->next_rxid, 1, __ATOMIC_ACQ_REL);
		if (seq < (1ull << 32))
			return seq |
			    __atomic_load_n(
			        &ns_ctx.startup_time, __ATOMIC_ACQUIRE)
			    << 32;
		pthread_mutex_lock(&ns_ctx.root.lock);
		if (__atomic_load_n(&ns->next_rxid, __ATOMIC_ACQUIRE) >=
		    (1ull << 32)) {
			__atomic_add_fetch(
			    &ns_ctx.startup_time, 1, __ATOMIC_ACQ_REL);
			__atomic_store_n(&ns->next_rxid, 1, __ATOMIC_RELEASE);
		}
		pthread_mutex_unlock(&ns_ctx.root.lock);
	}
}

uint64_t
rvl_ns_transact(rvl_ns_t *ns)
{
	return __atomic_fetch_add(&ns->next_txid, 1, __ATOMIC_ACQ_REL);
}

uint64_t
rvl_ns_attach(rvl_ns_t *ns)
{
	// The counter comes from the namespace's metadata and the attachment
	// files found on disk: one at the end of the range ends the ids, not
	// the server.
	uint64_t id = __atomic_load_n(&ns->max_attach_id, __ATOMIC_ACQUIRE);
	do {
		if (id >= RVL_NS_ATTACH_UNKNOWN)
			return RVL_NS_ATTACH_UNKNOWN;
	} while (!__atomic_compare_exchange_n(&ns->max_attach_id, &id, id + 1,
	    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
	return id;
}

uint64_t
rvl_ns_root_timestamp_get(void)
{
	return __atomic_load_n(&ns_ctx.startup_time, __ATOMIC_ACQUIRE);
}

void
rvl_ns_root_timestamp_set(uint64_t value)
{
	uint64_t zero = 0;
	__atomic_compare_exchange_n(&ns_ctx.startup_time, &zero, value, false,
	    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void
rvl_ns_event_add(rvl_ns_t *ns, rvl_ns_event_listener_t *listener)
{
	pthread_mutex_lock(&ns->lock);
	LIST_INSERT_HEAD(&ns->listeners, listener, linkage);
	pthread_mutex_unlock(&ns->lock);
}

void
rvl_ns_event_del(rvl_ns_t *ns, rvl_ns_event_listener_t *listener)
{
	pthread_mutex_lock(&ns->lock);
	LIST_REMOVE(listener, linkage);
	pthread_mutex_unlock(&ns->lock);
	// Walkers in read sections may still hold it.
	rvl_smr_call(&listener->smr, [](rvl_ck_entry_t *e) {
		free(reinterpret_cast<char *>(e) -
		    offsetof(rvl_ns_event_listener_t, smr));
	});
}

rvl_ns_event_listener_t *
rvl_ns_event_get(rvl_ns_t *ns, void *cl)
{
	rvl_ns_event_listener_t *l;

	LIST_FOREACH(l, &ns->listeners, linkage)
	{
		if (l->cl == cl)
			return l;
	}
	return nullptr;
}

namespace {

void
kick_tree(rvl_ns_t *ns)
{
	// The children are taken under the lock and visited outside it (a
	// listener may open a namespace); a child set aside meanwhile stays
	// allocated.
	std::vector<rvl_ns_t *> children;
	rvl_ns_t *c;
	pthread_mutex_lock(&ns->lock);
	LIST_FOREACH(c, &ns->cache, linkage)
	children.push_back(c);
	pthread_mutex_unlock(&ns->lock);
	for (rvl_ns_t *child : children)
		kick_tree(child);
	rvl_ns_event_listener_t *l;
	LIST_FOREACH(l, &ns->listeners, linkage)
	{
		if (l->object_create != nullptr)
			l->object_create(nullptr, l->cl);
	}
}

} // namespace

void
rvl_ns_event_listener_kick(void)
{
	rvl_smr_section_t section;
	rvl_smr_record_t *rec = rvl_smr_current();

	if (rec != nullptr)
		rvl_smr_section_begin(rec, &section, __func__, __LINE__);
	kick_tree(&ns_ctx.root);
	if (rec != nullptr)
		rvl_smr_section_close(rec, &section, __func__, __LINE__);
}

bool
rvl_ns_iterator_init(rvl_ns_iterator_t *it, rvl_ns_t *ns, rvl_ns_backend_t *nsb,
    rvl_backing_type_t type)
{
	it->ns = ns;
	it->nsb = nsb;
	it->type = type;
	it->priv = nullptr;
	return nsb->storage->ops->iter_ns_init(it, nsb, type);
}

bool
rvl_ns_iterator_next(rvl_ns_iterator_t *it, rvl_backing_info_t *info)
{
	return it->nsb->storage->ops->iter_ns_next(it, info);
}

void
rvl_ns_iterator_destroy(rvl_ns_iterator_t *it)
{
	it->nsb->storage->ops->iter_ns_destroy(it);
}

uint64_t
rvl_ns_lut_clear_unused(
    rvl_ns_t *ns, uint64_t start, uint64_t *max_id, uint64_t *count)
{
	uint64_t bound = __atomic_load_n(&ns->next_txid, __ATOMIC_ACQUIRE);
	if (*max_id < bound)
		bound = *max_id;
	*count = 0;
	if (bound > 0)
		rvl_lut_grow(&ns->objects, bound);
	for (uint64_t i = start == 0 ? 1 : start; i < bound; i++) {
		if (rvl_lut_del(&ns->objects, i, RVL_NS_INFLIGHT, false))
			(*count)++;
	}
	*max_id = bound;
	return *count;
}

int
rvl_object_id_compare(uint64_t a, uint64_t b)
{
	return a < b ? -1 : a > b ? 1 : 0;
}

int
rvl_object_compare(const struct rvl_object *a, const struct rvl_object *b)
{
	return rvl_object_id_compare(a->loc.id.value, b->loc.id.value);
}

void
rvl_ns_root_init(void)
{
	rvl_error_t e = {};
	rvl_ns_t *root = &ns_ctx.root;
	rvl_storage_t *s = rvl_storage_balance(RVL_STORAGE_T_ANY);

	if (s == nullptr ||
	    rvl_ns_backend_open(root, s, 0, O_RDWR | O_CREAT, &e) == nullptr) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to open root namespace backend: %s\n",
		    s == nullptr ? "no disk" : rvl_error_message(&e));
		rvl_exit_failure();
	}
	struct timespec ts;
	if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) {
		rvl_log(RVL_LOG_EMERG, "Failed to clock_gettime: %s\n",
		    rvl_strerror(errno));
		rvl_exit_failure();
	}
	if (ts.tv_sec < 0) {
		rvl_log(RVL_LOG_EMERG, "Current time is less than zero?\n");
		rvl_exit_failure();
	}
	if (ts.tv_sec < kEpochBase) {
		rvl_log(
		    RVL_LOG_EMERG, "Epoch is greater than observed time?\n");
		rvl_exit_failure();
	}
	uint64_t now = (uint64_t)(ts.tv_sec - kEpochBase);
	uint64_t cur = ns_ctx.startup_time;
	ns_ctx.startup_time = cur < now ? now : cur + 1;
	if (root->primary == nullptr)
		root->primary = backend_on(root, s);
	if (!root->primary->storage->ops->sync_ns(root, root->primary)) {
		int e = errno;
		// A full disk still serves what it holds: new objects are
		// refused by the disk's reserve until space is freed.
		if (e == ENOSPC || e == EDQUOT) {
			rvl_log(RVL_LOG_CRIT,
			    "Storage %s is full (%s): starting read-only, "
			    "submissions are refused until space is freed.\n",
			    root->primary->storage->url, rvl_strerror(e));
			return;
		}
		rvl_log(RVL_LOG_EMERG, "Unable to sync out root namespace\n");
		rvl_exit_failure();
	}
}
