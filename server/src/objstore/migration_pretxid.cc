// Moving object files of the old naming into the transaction-id layout.
//
// Old: "_objects/<oid bucket>/{txid}.{oid}.{format}" for main objects and
// "0000.{oid}.{format}{:fork}" for their forks. New: "tx.{txid}.{format}"
// (and the fork name) in the bucket of txid >> 16. A bucket is rebuilt
// beside the old one as "<bucket>.new" and then replaces it, so a bucket
// is either wholly old or wholly new. A journal per project records every
// object id and the txid it became.

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/pu.h"
#include "objstore/disk_object.h"
#include "base/log.h"
#include "objstore/migration.h"
#include "base/misc.h"
#include "objstore/ns.h"
#include "objstore/objstore_tenancy.h"

namespace {

// Renames object files to names built from their transaction id, bucket by bucket, for each
// backend of each project. process_project opens the project's journal and calls process_backend,
// which lists the buckets and passes them in ascending order to process_subdir. That reads a whole
// bucket before moving its files into ".new" directories, and replace_buckets swaps these in once
// the bucket loop ends. A backend_run carries the open directories, the counters and the error
// text through these steps; once an error is recorded, no bucket is replaced.
const char kName[] = "00007_move_pre_txid";
// Directory names with a number at or above this are not treated as buckets. A bucket is an id
// shifted right by 16 bits, so the limit admits ids below 2^40.
constexpr uint64_t kBucketLimit = 0x1000000;

// The arguments are evaluated only while debugging is on, so they must not have side effects the
// migration relies on.
#define TRACE(...)                                          \
	do {                                                \
		if (rvl_migration_debug(kName))             \
			rvl_log(RVL_LOG_INFO, __VA_ARGS__); \
	} while (0)

// One file name of the old form, split by parse_old. When parse_old returns a reason, the fields
// may be partly filled and are not to be used.
struct parsed {
	uint64_t txid;
	uint64_t oid;
	rvl_object_format_t format;
	std::string fork; // with its colon; empty for a main object
};

// What a bucket holds for one object id: the main file, which alone carries the transaction id,
// and the forks that must follow it.
struct entry {
	uint64_t txid = 0; // 0 while only forks were seen
	rvl_object_format_t format = RVL_OBJECT_FORMAT_UNKNOWN;
	std::string main_name;
	std::vector<std::pair<std::string, std::string>>
	    forks; // old name, fork
};

// Reads exactly n hex digits, for example "1A2B" as 6699. More than 16 digits would overflow 64
// bits and are refused, as is an empty field; out is written only on success.
bool
hex_field(const char *s, size_t n, uint64_t *out)
{
	if (n == 0 || n > 16)
		return false;
	uint64_t v = 0;
	for (size_t i = 0; i < n; i++) {
		int digit = rvl_hex_value(s[i]);
		if (digit < 0)
			return false;
		v = v << 4 | (uint64_t)digit;
	}
	*out = v;
	return true;
}

// The reason the name is not of the old form, or null and p filled in.
const char *
parse_old(const char *name, parsed *p, bool *transacted)
{
	if (strlen(name) > 254)
		return rvl_strerror(ENAMETOOLONG);
	const char *dot = strchr(name, '.');
	if (dot == nullptr)
		return "Missing txid end";
	// The name already has the new form. The flag tells the caller this apart from names that are
	// merely unknown.
	if ((size_t)(dot - name) == 2 && strncmp(name, "tx", 2) == 0) {
		*transacted = true;
		return "Transacted";
	}
	if (!hex_field(name, (size_t)(dot - name), &p->txid))
		return "Missing txid";
	const char *oid = dot + 1;
	const char *dot2 = strchr(oid, '.');
	if (dot2 == nullptr)
		return "Missing oid end";
	if (!hex_field(oid, (size_t)(dot2 - oid), &p->oid))
		return "Missing oid";
	const char *fmt = dot2 + 1;
	const char *colon = strchr(fmt, ':');
	// The format ends at the colon, if there is one; the fork keeps the colon so that it can be
	// appended to the new name unchanged.
	size_t fl = colon != nullptr ? (size_t)(colon - fmt) : strlen(fmt);
	if (!rvl_disk_format_parse(fmt, fl, &p->format))
		return "Unknown format";
	p->fork = colon != nullptr ? colon : "";
	if (!p->fork.empty()) {
		// Forks carry txid 0 and main objects a non-zero one. The entry map relies on this, using
		// 0 to mean that no main object has been seen.
		if (p->txid != 0)
			return "Fork with non-zero txid";
		rvl_object_format_t want = p->fork == ":_kv"
		    ? RVL_OBJECT_FORMAT_JSON
		    : RVL_OBJECT_FORMAT_BLOB;
		if (p->format != want)
			return "Fork with invalid format";
	} else if (p->txid == 0) {
		return "Object with zero txid";
	}
	return nullptr;
}

// State of one backend's run. The struct closes nothing itself: process_backend closes objects,
// process_project closes journal, and replace_buckets closes the descriptors in new_dirs.
struct backend_run {
	int objects; // the backend's "_objects"
	int journal;
	std::map<uint64_t, int> new_dirs; // bucket -> open "%04lX.new"
	size_t renamed = 0, moved = 0, replaced = 0;
	bool transacted = false;
	std::string error;

	// Records the error and returns false, so that callers can fail in one statement. Text beyond
	// 1023 characters is cut.
	bool
	fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		char text[1024];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(text, sizeof text, fmt, ap);
		va_end(ap);
		error = text;
		return false;
	}

	// Returns the open ".new" directory of a bucket, creating it on first use, or -1 with errno
	// set. Bucket 0x2A gives "002A.new". A directory left by an interrupted run is taken up again,
	// and the descriptor is kept in new_dirs, so callers must not close it.
	int
	new_dir(uint64_t bucket)
	{
		auto it = new_dirs.find(bucket);
		if (it != new_dirs.end())
			return it->second;
		char name[64];
		snprintf(name, sizeof name, "%04" PRIX64 ".new", bucket);
		if (mkdirat(objects, name, 0700) != 0 && errno != EEXIST)
			return -1;
		int fd =
		    openat(objects, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd >= 0) {
			new_dirs[bucket] = fd;
			TRACE(
			    "New bucket dir %jx opened.\n", (uintmax_t)bucket);
		}
		return fd;
	}
};

// Works in passes: read and group all names, write the journal and open the target directories,
// then rename. A conflict between ids, a failed journal write or a failed mkdir thus shows up
// before any file of this bucket has moved.
bool
process_subdir(backend_run *run, const char *subdir, uint64_t bucket)
{
	rvl_pu_watchdog_tick();
	TRACE("Processing subdir %s\n", subdir);
	int dfd =
	    openat(run->objects, subdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
	if (d == nullptr) {
		// fdopendir takes over the descriptor only on success, so after a failure it is closed
		// here.
		if (dfd >= 0)
			close(dfd);
		return run->fail(
		    "opendir(%s): %s", subdir, rvl_strerror(errno));
	}
	std::map<uint64_t, entry> ids;
	std::vector<std::string> as_is;
	struct dirent *de;
	while ((de = readdir(d)) != nullptr) {
		if (strcmp(de->d_name, ".") == 0 ||
		    strcmp(de->d_name, "..") == 0)
			continue;
		parsed p;
		bool tx = false;
		const char *why = parse_old(de->d_name, &p, &tx);
		// A transacted name makes this the last bucket: process_backend stops after it and
		// process_project skips the remaining backends.
		if (tx && !run->transacted) {
			run->transacted = true;
			TRACE("[subdir %s] Seen tx, final subdir.\n", subdir);
		}
		if (why != nullptr) {
			TRACE("[%s] Moving as-is: %s.\n", de->d_name, why);
			// Names that are not of the old form move unchanged, since the old bucket can be
			// removed only when it is empty.
			as_is.push_back(de->d_name);
			continue;
		}
		auto found = ids.find(p.oid);
		const char *what;
		// readdir gives no order, so a fork may come before its main object. The entry then waits
		// with txid 0 until the main name fills it in.
		if (found == ids.end()) {
			entry &en = ids[p.oid];
			if (p.fork.empty()) {
				en.txid = p.txid;
				en.format = p.format;
				en.main_name = de->d_name;
				what = "New oid";
			} else {
				en.forks.emplace_back(de->d_name, p.fork);
				what = "New oid: fork seen first";
			}
		} else if (!p.fork.empty()) {
			found->second.forks.emplace_back(de->d_name, p.fork);
			what = "Existing oid: add fork";
		} else if (found->second.txid == 0) {
			found->second.txid = p.txid;
			found->second.format = p.format;
			found->second.main_name = de->d_name;
			what = "Existing oid: add txid";
		} else if (found->second.txid == p.txid) {
			what = "Existing oid: already known";
		} else {
			// One object id cannot become two transaction ids, as its forks could not be assigned
			// to either.
			closedir(d);
			return run->fail(
			    "Can't map %jx => %jx, already mapped to %jx",
			    (uintmax_t)p.oid, (uintmax_t)p.txid,
			    (uintmax_t)found->second.txid);
		}
		TRACE("[%s] [%s] parsed oid %04" PRIX64 " txid %04" PRIX64
		      " format %u forkname %s\n",
		    de->d_name, what, p.oid, p.txid, (unsigned)p.format,
		    p.fork.empty() ? "(n/a)" : p.fork.c_str());
	}
	closedir(d);

	bool any = false;
	for (auto it = ids.begin(); it != ids.end();) {
		if (it->second.txid != 0) {
			any = true;
			++it;
			continue;
		}
		// Forks whose object is not here keep their old names; they move
		// with the bucket so that it can be replaced.
		TRACE("No txid for oid %04" PRIX64
		      ", ignoring for %zu forks.\n",
		    it->first, it->second.forks.size());
		for (auto &f : it->second.forks)
			as_is.push_back(f.first);
		it = ids.erase(it);
	}
	// Without a main object to rename, the bucket's files stay where they are.
	if (!any) {
		TRACE("No pre-txid files detected, skipping.\n");
		return true;
	}
	for (auto &[oid, en] : ids) {
		char line[64];
		int n = snprintf(line, sizeof line,
		    "%04" PRIX64 ",%04" PRIX64 "\n", oid, en.txid);
		// The mapping is recorded before the renames, because the new names no longer contain the
		// object id. Object 34 with txid 12 gives the line "0034,0012"; two 16-digit fields still
		// fit the buffer.
		if (write(run->journal, line, (size_t)n) != n)
			return run->fail(
			    "journal write: %s", rvl_strerror(errno));
		if (run->new_dir(en.txid >> 16) < 0)
			return run->fail("mkdir %04" PRIX64 ".new: %s",
			    en.txid >> 16, rvl_strerror(errno));
	}
	// Unchanged names stay with their own bucket number, while renamed files go to the bucket of
	// their txid.
	int own = run->new_dir(bucket);
	if (own < 0)
		return run->fail(
		    "mkdir %04" PRIX64 ".new: %s", bucket, rvl_strerror(errno));
	// closedir has closed the first descriptor, so the directory is opened again as the source of
	// the renames.
	int src =
	    openat(run->objects, subdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (src < 0)
		return run->fail("open %s: %s", subdir, rvl_strerror(errno));
	bool ok = true;
	for (const std::string &name : as_is) {
		if (renameat(src, name.c_str(), own, name.c_str()) != 0) {
			ok = run->fail("renameat(%s/%s, %s.new/%s) failed: %s",
			    subdir, name.c_str(), subdir, name.c_str(),
			    rvl_strerror(errno));
			break;
		}
		TRACE("success: mv %s/%s %s.new/%s\n", subdir, name.c_str(),
		    subdir, name.c_str());
		run->moved++;
	}
	for (auto it = ids.begin(); ok && it != ids.end(); ++it) {
		const entry &en = it->second;
		const char *ext = rvl_object_format_extension(en.format);
		// This directory was opened in the journal loop, so the call returns the kept descriptor.
		int dst = run->new_dir(en.txid >> 16);
		std::vector<std::pair<std::string, std::string>> moves;
		for (auto &f : en.forks)
			moves.emplace_back(f.first, f.second);
		// The main file goes last. Only its old name holds the txid, so if the renames stop
		// halfway, the forks still in the bucket can be matched to it on the next run.
		moves.emplace_back(en.main_name, "");
		for (auto &[old_name, fork] : moves) {
			rvl_object_format_t fmt = fork.empty() ? en.format
			    : fork == ":_kv" ? RVL_OBJECT_FORMAT_JSON
			                     : RVL_OBJECT_FORMAT_BLOB;
			char to[300];
			// Txid 0x2A0013 gives "tx.2A0013." plus the extension, in "002A.new"; a fork adds its
			// colon and name after its own extension.
			snprintf(to, sizeof to, "tx.%04" PRIX64 ".%s%s",
			    en.txid,
			    fork.empty() ? ext
			                 : rvl_object_format_extension(fmt),
			    fork.c_str());
			if (renameat(src, old_name.c_str(), dst, to) != 0) {
				ok = run->fail("renameat(%s/%s, %04" PRIX64
				               ".new/%s) failed: %s",
				    subdir, old_name.c_str(), en.txid >> 16, to,
				    rvl_strerror(errno));
				break;
			}
			TRACE("success: mv %s/%s %04" PRIX64 ".new/%s\n",
			    subdir, old_name.c_str(), en.txid >> 16, to);
			run->renamed++;
		}
	}
	close(src);
	return ok;
}

// Moves every entry of from into to (never over an existing name), then
// removes from.
bool
merge_into(int objects, const char *from, const char *to)
{
	int src = openat(objects, from, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int dst = openat(objects, to, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	// The directory stream closes the descriptor it is given, so it gets a duplicate and src stays
	// usable for the renames.
	DIR *d = src >= 0 ? fdopendir(dup(src)) : nullptr;
	bool ok = d != nullptr && dst >= 0;
	struct dirent *de;
	while (ok && (de = readdir(d)) != nullptr) {
		if (strcmp(de->d_name, ".") != 0 &&
		    strcmp(de->d_name, "..") != 0)
			ok = renameat2(src, de->d_name, dst, de->d_name,
			         RENAME_NOREPLACE) == 0;
	}
	// The closes below may change errno, which the caller reports and which should still tell why
	// a rename failed.
	int saved = errno;
	if (d != nullptr)
		closedir(d);
	if (src >= 0)
		close(src);
	if (dst >= 0)
		close(dst);
	errno = saved;
	return ok && unlinkat(objects, from, AT_REMOVEDIR) == 0;
}

// Every "<bucket>.new" replaces its bucket, lowest first.
bool
replace_buckets(backend_run *run)
{
	// After an earlier error the loop only closes descriptors; the ".new" directories stay beside
	// the old buckets.
	bool ok = run->error.empty();
	for (auto &[bucket, fd] : run->new_dirs) {
		close(fd);
		if (!ok)
			continue;
		// Removing a directory succeeds only when it is empty, so a bucket that still holds files
		// cannot be lost here; its new files are merged in instead.
		char old_name[32], new_name[40];
		snprintf(old_name, sizeof old_name, "%04" PRIX64, bucket);
		snprintf(
		    new_name, sizeof new_name, "%04" PRIX64 ".new", bucket);
		// A bucket that only transaction ids fill did not exist before;
		// one that already holds transacted files takes the new ones in.
		if (unlinkat(run->objects, old_name, AT_REMOVEDIR) == 0 ||
		    errno == ENOENT)
			ok = renameat(run->objects, new_name, run->objects,
			         old_name) == 0;
		else
			ok = errno == ENOTEMPTY &&
			    merge_into(run->objects, new_name, old_name);
		TRACE("%s: rmdir %s && mv %s %s\n", ok ? "success" : "failed",
		    old_name, new_name, old_name);
		if (ok)
			run->replaced++;
		else
			run->fail(
			    "replacing %s: %s", old_name, rvl_strerror(errno));
	}
	// The descriptors are closed, so the map must not hand them out again.
	run->new_dirs.clear();
	return ok;
}

bool
process_backend(const rvl_objstore_project_t *p, rvl_ns_backend_t *nsb,
    int journal, bool *transacted)
{
	TRACE("[%s] Processing namespace backend.\n", nsb->storage->url);
	backend_run run;
	run.journal = journal;
	run.objects = rvl_ns_backend_dir_open(nsb, "_objects");
	if (run.objects < 0) {
		// A backend without "_objects" has nothing to move, which counts as success.
		if (errno == ENOENT)
			return true;
		RVL_NS_LOG(RVL_LOG_EMERG, p->ns,
		    "Unable to process objects: %s\n", rvl_strerror(errno));
		return false;
	}
	// The names are collected before any bucket is processed, because processing adds ".new"
	// directories to the directory being listed.
	std::vector<std::pair<uint64_t, std::string>> subdirs;
	int lfd = dup(run.objects);
	DIR *d = lfd >= 0 ? fdopendir(lfd) : nullptr;
	if (d != nullptr) {
		struct dirent *de;
		while ((de = readdir(d)) != nullptr) {
			uint64_t b;
			if (strcmp(de->d_name, ".") == 0 ||
			    strcmp(de->d_name, "..") == 0)
				continue;
			// The dot in a leftover "0001.new" is not a hex digit, so such directories are not
			// taken for buckets.
			if (hex_field(de->d_name, strlen(de->d_name), &b) &&
			    b < kBucketLimit)
				subdirs.emplace_back(b, de->d_name);
			else
				TRACE("[%s] Ignoring non-obj subdir.\n",
				    de->d_name);
		}
		closedir(d);
	} else if (lfd >= 0) {
		close(lfd);
	}
	std::sort(subdirs.begin(), subdirs.end());
	for (auto &[bucket, name] : subdirs) {
		if (!process_subdir(&run, name.c_str(), bucket) ||
		    run.transacted)
			break;
	}
	// Called after a failure as well, since it also closes the directories opened so far.
	replace_buckets(&run);
	rvl_log(RVL_LOG_INFO, "%zu renamed, %zu moved, %zu subdirs replaced\n",
	    run.renamed, run.moved, run.replaced);
	// The migration is stamped done only over renames on the disk.
	if (run.error.empty() && syncfs(run.objects) != 0)
		run.error = std::string("syncfs failed: ") + rvl_strerror(errno);
	close(run.objects);
	*transacted = run.transacted;
	if (!run.error.empty()) {
		RVL_NS_LOG(RVL_LOG_EMERG, p->ns,
		    "Unable to process objects: %s\n", run.error.c_str());
		return false;
	}
	return true;
}

struct walk {
	std::string journal_dir;
	bool failed = false;
};

bool
process_project(const rvl_objstore_project_t *p, void *cl)
{
	auto *w = static_cast<walk *>(cl);
	std::string path =
	    w->journal_dir + "/" + p->universe + "." + p->name + ".journal";
	// O_APPEND keeps the lines of an earlier attempt; a repeated run adds its own after them. One
	// journal serves all backends of the project.
	int journal =
	    open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0700);
	if (journal < 0) {
		rvl_log(RVL_LOG_EMERG, "Failed: %s\n", rvl_strerror(errno));
		w->failed = true;
		return false;
	}
	TRACE("Processing project namespace.\n");
	for (uint32_t i = 0; i < p->ns->backends.length; i++) {
		auto *nsb =
		    static_cast<rvl_ns_backend_t *>(p->ns->backends.value[i]);
		bool transacted = false;
		if (!process_backend(p, nsb, journal, &transacted)) {
			w->failed = true;
			break;
		}
		if (transacted)
			break;
	}
	close(journal);
	return !w->failed;
}

} // namespace

// Keeps the journals in a directory next to the stamps, reusing one that exists from an earlier
// attempt. The outcome is taken from w.failed, which process_project sets, and a failure leaves no
// stamp, so the next start tries again.
rvl_migration_status_t
rvl_migration_move_pre_txid(void)
{
	char dir[4096];
	rvl_error_t e = {};
	if (!rvl_migration_path(kName, "journal", dir, sizeof dir, &e) ||
	    (mkdir(dir, 0700) != 0 && errno != EEXIST))
		return RVL_MIGRATION_FAILED;
	walk w;
	w.journal_dir = dir;
	rvl_objstore_tenancy()->project_foreach(process_project, &w);
	if (w.failed) {
		rvl_log(RVL_LOG_EMERG, "Failed: %s\n",
		    "objects could not be moved");
		return RVL_MIGRATION_FAILED;
	}
	return RVL_MIGRATION_SUCCEEDED;
}
