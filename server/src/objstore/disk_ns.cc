// Namespace directories on a disk: opening a backend, reading and writing
// the `_metadata` file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/pu.h"
#include "core/signal.h"
#include "objstore/disk.h"
#include "objstore/disk_object.h"
#include "base/fd.h"
#include "base/log.h"
#include "objstore/ns.h"
#include "objstore/ns_delete.h"

namespace {

// Binds a namespace to its directory on one disk and keeps that directory's counters in a small
// key=value text file. Opening builds a backend, makes the directories when asked, then hands the
// parsed counters to the namespace. Syncing writes them back under the backend's `sync_lock`, and
// closing frees the backend. Unmanaged namespaces skip the metadata both ways. Failing paths carry
// their cause in errno, so it is saved around each cleanup call that could change it.
constexpr const char kMetadata[] = "_metadata";
constexpr const char kMetadataTmp[] = "_metadata.tmp";

bool
mkdir_at(int dirfd, const char *name)
{
	// EEXIST also covers a name that is not a directory; for `_objects` the O_DIRECTORY open that
	// follows refuses it.
	return mkdirat(dirfd, name, 0700) == 0 || errno == EEXIST;
}

} // namespace

// Fills `out` with defaults first, then overrides them key by key, so a bad value costs only its
// own field. A malformed line ends the reading but keeps what came before it.
void
rvl_ns_metadata_read(
    int dirfd, const char *ns_name, bool root, struct rvl_ns_metadata *out)
{
	*out = {};
	out->txid = 1;
	int fd = openat(dirfd, kMetadata, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return; // absent: transaction id 1, attachment id 0, clean
	FILE *f = fdopen(fd, "r");
	if (f == nullptr) {
		close(fd);
		return;
	}
	bool have_state = false;
	// Room for 1023 characters, the newline and the terminator. A last line without its newline is
	// refused like one that is too long.
	char line[1025];
	while (fgets(line, sizeof line, f) != nullptr) {
		size_t n = strlen(line);
		if (n == 0 || line[n - 1] != '\n') {
			rvl_log(RVL_LOG_ERROR,
			    "[%s] Invalid metadata: line too long\n", ns_name);
			break;
		}
		line[n - 1] = '\0';
		char *eq = strchr(line, '=');
		if (eq == nullptr) {
			rvl_log(RVL_LOG_ERROR,
			    "[%s] Invalid metadata: not key=value form\n",
			    ns_name);
			break;
		}
		*eq = '\0';
		const char *key = line, *value = eq + 1;
		char *end;
		if (strcmp(key, "txn_id") == 0) {
			errno = 0;
			// Identifiers are hexadecimal: "001A" gives 26. Zero is refused, which leaves the
			// default of 1.
			uint64_t v = strtoull(value, &end, 16);
			if (v == 0 || errno != 0 || *end != '\0')
				rvl_log(RVL_LOG_ERROR,
				    "[%s]: Invalid txn_id(%s)\n", ns_name,
				    value);
			else
				out->txid = v;
		} else if (strcmp(key, "attach_id") == 0) {
			errno = 0;
			uint64_t v = strtoull(value, &end, 16);
			if (v == UINT64_MAX || errno != 0 || *end != '\0')
				rvl_log(RVL_LOG_ERROR,
				    "[%s]: Invalid attach_id(%s)\n", ns_name,
				    value);
			else
				out->attach_id = v;
		} else if (strcmp(key, "state") == 0) {
			have_state = true;
			out->dirty = strcmp(value, "open") == 0;
		} else if (strcmp(key, "txid") == 0) {
			out->txid_applied = true;
		} else if (root && strcmp(key, "timestamp") == 0) {
			errno = 0;
			uint64_t v = strtoull(value, &end, 0);
			if (errno == 0 && *end == '\0') {
				out->timestamp = v;
				out->has_timestamp = true;
			}
		}
	}
	// A file that never got as far as its state line counts as not closed properly, unlike a
	// missing file.
	if (!have_state)
		out->dirty = true;
	fclose(f);
}

rvl_ns_backend_t *
rvl_disk_ns_open(rvl_ns_backend_t *parent, rvl_ns_t *ns, rvl_storage_t *storage,
    uint32_t nsflags, int ioflags, rvl_error_t *error)
{
	auto *dnsb = static_cast<rvl_disk_ns_backend_t *>(
	    calloc(1, sizeof(rvl_disk_ns_backend_t)));
	rvl_ns_backend_t *nsb = &dnsb->nsb;
	bool create = (ioflags & O_CREAT) != 0;
	bool existed = true;
	int dir = -1;

	if (dnsb == nullptr) {
		rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		return nullptr;
	}
	nsb->storage = storage;
	// calloc left 0 here, which is a valid descriptor; -1 means `_objects` is not open yet.
	dnsb->objects_fd = -1;
	pthread_mutex_init(&dnsb->sync_lock, nullptr);
	// The directory is opened here to be made and read, and closed again:
	// its path leads to it whenever it is needed.
	if (parent != nullptr) {
		int pdir = rvl_ns_backend_dir_open(parent, nullptr);
		if (pdir < 0)
			goto fail;
		struct stat st;
		// Looked up before mkdirat, since afterwards a new directory and an old one look the same.
		existed =
		    fstatat(pdir, ns->loc.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
		if (create && !existed &&
		    mkdirat(pdir, ns->loc.name, 0700) != 0 && errno != EEXIST) {
			int e = errno;
			close(pdir);
			errno = e;
			goto fail;
		}
		dir = openat(pdir, ns->loc.name,
		    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		int e = errno;
		close(pdir);
		errno = e;
		if (dir < 0)
			goto fail;
		// Paths are relative to the storage root, whose own path is empty: "a" under the root
		// gives "a", and "b" under that gives "a/b".
		if (asprintf(&nsb->path, "%s%s%s", parent->path,
		        parent->path[0] != '\0' ? "/" : "", ns->loc.name) < 0) {
			// asprintf leaves the pointer undefined when it fails, and the cleanup frees it.
			nsb->path = nullptr;
			errno = ENOMEM;
			goto fail;
		}
	} else {
		dir = openat(
		    storage->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dir < 0)
			goto fail;
		if ((nsb->path = strdup("")) == nullptr) {
			errno = ENOMEM;
			goto fail;
		}
	}
	if ((rvl_ns_flags(ns) & RVL_NS_F_UNMANAGED) != 0) {
		if (ns->primary != nullptr) {
			rvl_error_set(error,
			    "unmanaged namespace on more than one disk",
			    EINVAL);
			goto out_fail;
		}
		close(dir);
		ns->primary = nsb;
		return nsb;
	}
	// A directory that was not there holds no older files, so the flag needs no `txid` line to be
	// set.
	if (!existed)
		rvl_ns_flags_set(ns, RVL_NS_F_TXID_APPLIED);
	if (create) {
		int objs;
		if (!mkdir_at(dir, "_objects") ||
		    (objs = openat(dir, "_objects",
		         O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0)
			goto fail;
		bool ok = mkdir_at(objs, "_orphans");
		int e = errno;
		close(objs);
		errno = e;
		if (!ok)
			goto fail;
	}
	{
		struct rvl_ns_metadata md;
		bool root = ns->loc.parent == nullptr;
		rvl_ns_metadata_read(dir, ns->loc.name, root, &md);
		if (md.txid_applied)
			rvl_ns_flags_set(ns, RVL_NS_F_TXID_APPLIED);
		if (root && md.has_timestamp)
			rvl_ns_root_timestamp_set(md.timestamp);
		rvl_ns_metadata_set(ns, nsb, md.txid, md.attach_id,
		    md.dirty ? RVL_NS_C_DIRTY : 0);
	}
	close(dir);
	return nsb;
fail : {
	int e = errno;
	int level = create ? RVL_LOG_ERROR : RVL_LOG_DEBUG;
	rvl_log(level, "[%s/%s] Failed to %s namespace: %s\n",
	    parent != nullptr ? parent->path : "", ns->loc.name,
	    create ? "create" : "open", rvl_strerror(e));
	rvl_error_set(error, rvl_strerror(e), e);
}
// Entered directly when the error is already set, so that errno does not overwrite it.
out_fail:
	if (dir >= 0)
		close(dir);
	pthread_mutex_destroy(&dnsb->sync_lock);
	free(nsb->path);
	free(nsb);
	return nullptr;
}

namespace {

// Writes the whole file to a temporary name, syncs it and renames it over
// `_metadata`, so a crash leaves the old or the new counters, never none;
// the directory the rename changed is flushed through the descriptor the
// rename used.
bool
metadata_write(rvl_ns_t *ns, rvl_ns_backend_t *nsb)
{
	bool closing = rvl_signal_shutdown_initiated();
	// Closed only over a flush that succeeded.
	bool closed = closing && !rvl_ns_option(ns, RVL_NS_C_UNFLUSHED);
	uint64_t txid = __atomic_load_n(&ns->next_txid, __ATOMIC_ACQUIRE);
	// Nothing to write while the counter stands where the last sync left it. A shutdown writes
	// anyway, because the state line may have to change.
	if (txid == __atomic_load_n(&ns->synced_txid, __ATOMIC_ACQUIRE) &&
	    !closing)
		return true;

	char text[512];
	int n = snprintf(text, sizeof text,
	    "txn_id=%04lX\nattach_id=%lx\nstate=%s\n%s", (unsigned long)txid,
	    (unsigned long)__atomic_load_n(
	        &ns->max_attach_id, __ATOMIC_ACQUIRE),
	    closed ? "closed" : "open",
	    (rvl_ns_flags(ns) & RVL_NS_F_TXID_APPLIED) != 0 ? "txid=applied\n"
	                                                 : "");
	if (ns->loc.parent == nullptr)
		n += snprintf(text + n, sizeof text - (size_t)n,
		    "timestamp=%lu\n",
		    (unsigned long)rvl_ns_root_timestamp_get());
	int dir = rvl_ns_backend_dir_open(nsb, nullptr);
	if (dir < 0)
		return false;
	int fd = openat(dir, kMetadataTmp,
	    O_WRONLY | O_CREAT | O_NOFOLLOW | O_TRUNC | O_CLOEXEC, nsb->storage->mode);
	if (fd < 0) {
		int e = errno;
		close(dir);
		errno = e;
		return false;
	}
	rvl_pu_wait_prepare();
	// The data must be on the disk before the rename, or a crash could leave the final name on an
	// incomplete file.
	bool ok = rvl_io_fd_write(fd, text, (size_t)n) == n && fsync(fd) == 0;
	int e = errno;
	close(fd);
	if (!ok || renameat(dir, kMetadataTmp, dir, kMetadata) != 0) {
		e = ok ? errno : e;
		unlinkat(dir, kMetadataTmp, 0);
		close(dir);
		errno = e;
		return false;
	}
	ok = fsync(dir) == 0;
	e = errno;
	close(dir);
	errno = e;
	if (!ok)
		return false;
	// Stores the value that was written, not the current counter: if `next_txid` moved on
	// meanwhile, the next sync sees a difference and writes again. A failed directory flush
	// returns before this, so it is retried too.
	__atomic_store_n(&ns->synced_txid, txid, __ATOMIC_RELEASE);
	return true;
}

} // namespace

bool
rvl_disk_ns_sync(rvl_ns_t *ns, rvl_ns_backend_t *nsb)
{
	if ((rvl_ns_flags(ns) & RVL_NS_F_UNMANAGED) != 0)
		return true;
	auto *dnsb = reinterpret_cast<rvl_disk_ns_backend_t *>(nsb);
	// Concurrent syncs of one backend would write to the same temporary name.
	pthread_mutex_lock(&dnsb->sync_lock);
	bool ok = metadata_write(ns, nsb);
	int e = errno;
	pthread_mutex_unlock(&dnsb->sync_lock);
	errno = e;
	return ok;
}

void
rvl_disk_ns_close(rvl_ns_backend_t *nsb)
{
	// Must come before the free: the bucket registry is keyed by this address, and a later backend
	// allocated there would inherit its entries.
	rvl_disk_objects_dir_forget(nsb);
	rvl_ns_delete_queue_free(nsb);
	pthread_mutex_destroy(
	    &reinterpret_cast<rvl_disk_ns_backend_t *>(nsb)->sync_lock);
	free(nsb->path);
	free(nsb);
}

bool
rvl_disk_ns_unlink(rvl_ns_backend_t *nsb)
{
	// Frees `nsb`, so the caller must not use it afterwards.
	rvl_disk_ns_close(nsb);
	return true;
}
