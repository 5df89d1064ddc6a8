/*
 * The disk backend's object and namespace-directory operations, shared by
 * its files (disk_object.cc, disk_buffer.cc, disk_iter.cc, disk_ns.cc).
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>
#include <sys/stat.h>

#include "services/buffer.h"
#include "base/error.h"
#include "base/lru.h"
#include "objstore/ns.h"
#include "objstore/object.h"

/* The disk's namespace backend: the generic record first. */
typedef struct rvl_disk_ns_backend {
	rvl_ns_backend_t nsb;
	/* One `_metadata` write at a time: the periodic flush and a flush at
	 * shutdown share its temporary file. */
	pthread_mutex_t sync_lock;
	/* The `_objects` directory, where every object operation works (-1
	 * when closed): open while operations use it and, once idle, while
	 * it is among the most recently used (the backends' directories'
	 * list, base/lru.h). */
	int objects_fd;
	rvl_lru_entry_t objects_use;
} rvl_disk_ns_backend_t;

/* `_objects` directories kept open, for all namespaces together: past it,
 * the least recently used idle ones are closed. */
#define RVL_DISK_OBJECTS_DIRS_IDLE 64

typedef struct rvl_disk_buffer {
	rvl_buffer_t buf;
	int flags;
	int fd;
	int64_t map_size;
	void *map; /* RVL_BUFFER_MAP_FAILED: no mapping */
	bool map_read; /* map is a copy of the file in a block of map_size bytes */
	bool map_kept; /* that copy is counted against the bound of copies */
	/* What was written, while it was written in order from the start:
	 * the content once committed, without reading the file back. */
	void *kept;
	size_t kept_capacity; /* counted against the bound of kept copies */
	int64_t kept_len;     /* -1: not kept (out of order or too large) */
	pthread_mutex_t open_mtx;
	/* Reads using fd now; a close asked meanwhile waits for the last. */
	uint32_t fd_users;
	bool close_when_unused;
} rvl_disk_buffer_t;

/* Bucket, "/" and file name of obj into buf (callers use 255 bytes). A
 * fork name's control characters, quotes, backslashes and percent signs
 * are written as "%XX"; rvl_disk_fork_name_decode reverses it in place. */
void rvl_disk_fork_name_decode(char *name);
bool rvl_disk_fork_name_encode(char *out, size_t cap, const char *name);
/* Whether a fork name found on disk was written verbatim, as stores did
 * before names were encoded (it holds a byte the encoding escapes). */
bool rvl_disk_fork_name_verbatim(const char *name);
bool rvl_disk_object_filename(char *buf, size_t len, const rvl_object_t *obj);
/* Parses an extension the namespace walk recognises. */
bool rvl_disk_format_parse(
    const char *text, size_t len, rvl_object_format_t *out);
/* The `_objects` directory of a backend (created when missing), held open
 * for the caller until its rvl_disk_objects_dir_put (callers never close
 * it): -1 with the error set on failure. A directory in use is never
 * closed; the least recently used idle ones are, while more than
 * RVL_DISK_OBJECTS_DIRS_IDLE are open. */
int rvl_disk_objects_dir(rvl_ns_backend_t *nsb, rvl_error_t *error);
void rvl_disk_objects_dir_put(rvl_ns_backend_t *nsb);
/* Closes the backend's directory now unless it is in use (its store is set
 * aside); a later use opens it again. */
void rvl_disk_objects_dir_let_go(rvl_ns_backend_t *nsb);
/* Closes the backend's directory for good (the backend is being closed). */
void rvl_disk_objects_dir_forget(rvl_ns_backend_t *nsb);
/* Open `_objects` directories, and those of them in use (tests). */
unsigned rvl_disk_objects_dirs_open(unsigned *in_use);

#ifdef __cplusplus
/* A use of a backend's `_objects` directory for the length of a scope. */
class rvl_disk_objects_dir_use {
public:
	rvl_disk_objects_dir_use(rvl_ns_backend_t *nsb, rvl_error_t *error)
	    : nsb_(nsb), fd_(rvl_disk_objects_dir(nsb, error))
	{}
	~rvl_disk_objects_dir_use()
	{
		if (fd_ >= 0)
			rvl_disk_objects_dir_put(nsb_);
	}
	rvl_disk_objects_dir_use(const rvl_disk_objects_dir_use &) = delete;
	rvl_disk_objects_dir_use &operator=(
	    const rvl_disk_objects_dir_use &) = delete;
	int
	fd() const
	{
		return fd_;
	}
	/* The use goes on past the scope: its owner puts it. */
	int
	release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}

private:
	rvl_ns_backend_t *nsb_;
	int fd_;
};
#endif
/* Sets LOCATED and the statistics of obj from the file, when it exists. */
bool rvl_disk_object_locate(
    rvl_object_t *obj, int objdir, const char *filename);
/* The same from the status of its open file. */
void rvl_disk_object_stat_set(rvl_object_t *obj, const struct stat *st);
/* The same from what its writer knows at the commit: the file's size and
 * the time now (its change time, within the second). A rename of a
 * located object looks nothing up. */
void rvl_disk_object_written(rvl_object_t *obj, int64_t size);

/* Makes the bucket directory of filename ("<bucket>/<name>") in objdir,
 * the `_objects` directory of nsb; true when it exists. The buckets made
 * (or found) are known to the server: a known one costs no system call.
 * With "sync" on a new one is flushed into objdir before any unit uses
 * it: the others wait for it meanwhile, and when the flush fails it is
 * removed again, still unused. On failure errno and the error (a storage
 * failure) say what failed. */
bool rvl_disk_bucket_make(rvl_ns_backend_t *nsb, int objdir,
    const char *filename, rvl_error_t *error);
/* Whether the bucket of filename is known to be made (its name flushed
 * with "sync" on). */
bool rvl_disk_bucket_known(rvl_ns_backend_t *nsb, const char *filename);
/* The bucket `bucket` of nsb was removed (an empty one a walk reclaimed),
 * or every bucket of nsb when bucket is UINT64_MAX. */
void rvl_disk_bucket_forget(rvl_ns_backend_t *nsb, uint64_t bucket);
bool rvl_disk_object_path(char *buf, size_t len, const rvl_object_t *obj);
bool rvl_disk_object_unlink(rvl_object_t *obj, rvl_error_t *error);
bool rvl_disk_object_ready(rvl_object_t *obj, rvl_error_t *error);
bool rvl_disk_object_reindex(rvl_object_t *obj, rvl_error_t *error);
/* The buffer's data and the ready rename of obj made durable by the
 * disk's flusher, with the other objects of its round (storage "sync" on):
 * 1 when queued (done runs on this unit once the round has ended), 0 when
 * the disk has no flusher or this is no unit (nothing done: commit
 * inline), -1 on failure (error set). */
int rvl_disk_object_ready_flushed(rvl_object_t *obj, rvl_buffer_t *buf,
    rvl_storage_flushed_cb_t *done, void *cl, rvl_error_t *error);
bool rvl_disk_object_ready_deferrable(rvl_object_t *obj);
/* Makes the bucket that rvl_disk_object_finalize renames obj into (and,
 * with "sync" on, flushes its name), and finds a file already under the
 * new name (EEXIST, "transaction id collision"), so that a failure there
 * comes before anything of obj is indexed. */
bool rvl_disk_object_finalize_prepare(
    rvl_object_t *obj, uint64_t txid, rvl_error_t *error);
bool rvl_disk_object_finalize(
    rvl_object_t *obj, uint64_t txid, rvl_error_t *error);
bool rvl_disk_object_orphan(rvl_object_t *obj, rvl_error_t *error);

// A report whose indexing at a start crashes the server (a fault, a stack
// overflow, an abort) is set aside: while this thread indexes a main
// object received before the start (marked "reindex." or "retry."), a
// fatal signal on it moves the file into `_orphans` before the process
// dies (units' threads have a signal stack of their own). A server killed
// from outside (kill -9, the OOM killer) runs no handler: the start's
// marks count that, and a file interrupted twice is set aside by the next
// start. Installed once; the previous handlers still run after.
void rvl_disk_object_crash_guard_install(void);
void rvl_disk_object_crash_guard_arm(rvl_object_t *obj);
// The same for a report whose deletion crashes the server: its file is
// set aside under this prefix rather than deleted again by every start
// (a report's deletion that crashes would otherwise do so at each).
#define RVL_DISK_ORPHAN_DELETION "deletion."
void rvl_disk_object_crash_guard_arm_deletion(rvl_object_t *obj);
void rvl_disk_object_crash_guard_disarm(void);
// Files found in the `_orphans` directory of a namespace backend: each is
// logged at ERROR and counted; the count since start.
void rvl_disk_orphans_note(int objects_dir, const char *ns_name);
uint64_t rvl_disk_orphans_count(void);
bool rvl_disk_object_replace(
    rvl_object_t *dst, rvl_object_t *src, rvl_error_t *error);

rvl_buffer_t *rvl_disk_buffer_open(
    rvl_object_t *obj, int flags, rvl_error_t *error);
bool rvl_disk_buffer_ensure(rvl_buffer_t *buf, int64_t off, int64_t len);
void *rvl_disk_buffer_map(rvl_buffer_t *buf, int prot, rvl_error_t *error);
bool rvl_disk_buffer_read(
    rvl_buffer_t *buf, void *dst, size_t len, int64_t off, rvl_error_t *error);
bool rvl_disk_buffer_read_cbuf(struct rvl_cbuf **out, rvl_buffer_t *buf,
    size_t len, int64_t off, rvl_error_t *error);
bool rvl_disk_buffer_write(rvl_buffer_t *buf, const void *src, size_t len,
    int64_t off, rvl_error_t *error);
void rvl_disk_buffer_unmap(rvl_buffer_t *buf);
bool rvl_disk_buffer_commit(rvl_buffer_t *buf, rvl_error_t *error);
/* The commit in two halves, for a flush done elsewhere in between: the
 * preallocated tail trimmed, the descriptor returned (-1 with the error
 * set on failure); then the descriptor closed, the buffer read-only, its
 * copy in memory kept for reads when the flush succeeded. */
int rvl_disk_buffer_commit_begin(rvl_buffer_t *buf, rvl_error_t *error);
void rvl_disk_buffer_commit_end(rvl_buffer_t *buf, bool ok);
void rvl_disk_buffer_close(rvl_buffer_t *buf);
void rvl_disk_buffer_reclaim(rvl_buffer_t *buf);
/* What gives the allocator's free pages back to the system once the copies
 * of a burst of new objects are gone (malloc_trim; tests count the calls):
 * returns the one it replaces. */
typedef void rvl_disk_buffer_trim_t(void);
rvl_disk_buffer_trim_t *rvl_disk_buffer_trim_set(rvl_disk_buffer_trim_t *trim);

/* The bytes that copies of object files hold in memory (kept from the
 * writes of new objects or read back from their files), and their bound:
 * a copy that would exceed it is not made: the content is read from the
 * file, or the file is mapped, instead.
 * The setter returns the bound it replaces. */
size_t rvl_disk_buffer_copies_held(void);
size_t rvl_disk_buffer_copies_bound_set(size_t bound);

rvl_ns_backend_t *rvl_disk_ns_open(rvl_ns_backend_t *parent, rvl_ns_t *ns,
    rvl_storage_t *storage, uint32_t nsflags, int ioflags, rvl_error_t *error);
bool rvl_disk_ns_sync(rvl_ns_t *ns, rvl_ns_backend_t *nsb);
void rvl_disk_ns_close(rvl_ns_backend_t *nsb);
bool rvl_disk_ns_unlink(rvl_ns_backend_t *nsb);
bool rvl_disk_ns_iterator_init(
    rvl_ns_iterator_t *it, rvl_ns_backend_t *nsb, int type);
bool rvl_disk_ns_iterator_next(rvl_ns_iterator_t *it, rvl_backing_info_t *info);
void rvl_disk_ns_iterator_destroy(rvl_ns_iterator_t *it);
