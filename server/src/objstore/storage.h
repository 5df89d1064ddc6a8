/*
 * Storage instances: one per configured disk, a directory under which the
 * object store keeps its namespace tree and object files. Each disk has a
 * dispatch group ("dispatch:<path>") for work that touches its files, a
 * periodic unit ("periodic:<path>") that runs its periodic tasks on a timer,
 * and a deletion unit ("delete:<path>") that unlinks deleted objects' files,
 * so that no submission served by the dispatch group waits for a deletion.
 * Every processing unit reaches each disk through its own low-latency
 * dispatcher.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "base/array.h"
#include "services/buffer.h"
#include "core/pu.h"
#include "core/timer.h"
#include "base/error.h"

struct rvl_object;
struct rvl_ns;
struct rvl_ns_backend;
struct rvl_ns_iterator;
struct rvl_backing_info;
struct rvl_fork_dispatch;

typedef enum rvl_storage_type {
	RVL_STORAGE_T_MEMORY = 0,
	RVL_STORAGE_T_DISK = 1,
	RVL_STORAGE_T_COUNT = 2,
	RVL_STORAGE_T_ANY = 3,
} rvl_storage_type_t;

#define RVL_STORAGE_T_UNSET INT32_MAX
#define RVL_STORAGE_ID_UNSET UINT32_MAX

typedef enum rvl_storage_dispatch_type {
	RVL_STORAGE_DISPATCH_T_ONESHOT = 0,
	RVL_STORAGE_DISPATCH_T_PERIODIC = 1,
} rvl_storage_dispatch_type_t;

typedef struct rvl_storage rvl_storage_t;
typedef void rvl_storage_pd_cb_t(rvl_storage_t *storage, void *cl);

typedef struct rvl_storage_pd_task {
	rvl_storage_pd_cb_t *cb;
	void *cl;
	uint32_t id;
	struct {
		uint32_t count;
		uint32_t max;
	} interval;
	int32_t ref;
} rvl_storage_pd_task_t;

typedef struct rvl_storage_dispatcher {
	rvl_pu_dispatch_t **dp; /* indexed by disk id */
	uint32_t n_dp;
} rvl_storage_dispatcher_t;

typedef struct rvl_storage_dispatcher_set {
	rvl_storage_dispatcher_t dp[RVL_STORAGE_T_COUNT];
} rvl_storage_dispatcher_set_t;

typedef struct rvl_storage_iterator {
	uint32_t next;
} rvl_storage_iterator_t;

/* The end of a deferred ready commit, on the unit that asked for it:
 * error NULL when the object's data and its ready name are on the disk;
 * renamed tells whether its file was renamed ready either way. */
typedef void rvl_storage_flushed_cb_t(
    void *cl, bool renamed, const rvl_error_t *error);

/* The backend operations table, slots in order. */
typedef struct rvl_storage_backend_ops {
	rvl_storage_t *(*balance)(void);
	rvl_storage_t *(*open_storage)(
	    const char *url, int flags, mode_t mode, rvl_error_t *error);
	void (*init_storage_iter)(rvl_storage_iterator_t *it);
	rvl_storage_t *(*next_storage)(rvl_storage_iterator_t *it);
	bool (*init_storage_dispatcher)(rvl_storage_dispatcher_t *dp);
	rvl_storage_t *(*find_storage)(uint32_t id);
	void (*close_storage)(rvl_storage_t *storage);
	struct rvl_ns_backend *(*open_ns)(struct rvl_ns_backend *parent,
	    struct rvl_ns *ns, rvl_storage_t *storage, uint32_t nsflags,
	    int ioflags, rvl_error_t *error);
	bool (*iter_ns_init)(
	    struct rvl_ns_iterator *it, struct rvl_ns_backend *nsb, int type);
	bool (*iter_ns_next)(
	    struct rvl_ns_iterator *it, struct rvl_backing_info *info);
	void (*iter_ns_destroy)(struct rvl_ns_iterator *it);
	bool (*sync_ns)(struct rvl_ns *ns, struct rvl_ns_backend *nsb);
	void (*close_ns)(struct rvl_ns_backend *nsb);
	bool (*unlink_ns)(struct rvl_ns_backend *nsb);
	rvl_buffer_t *(*open_buf)(
	    struct rvl_object *obj, int flags, rvl_error_t *error);
	rvl_buffer_t *(*open_fork)(
	    struct rvl_object *obj, int flags, rvl_error_t *error);
	bool (*unlink_obj)(struct rvl_object *obj, rvl_error_t *error);
	bool (*ready_obj)(struct rvl_object *obj, rvl_error_t *error);
	bool (*finalize_obj)(
	    struct rvl_object *obj, uint64_t txid, rvl_error_t *error);
	bool (*reindex_obj)(struct rvl_object *obj, rvl_error_t *error);
	bool (*orphan_obj)(struct rvl_object *obj, rvl_error_t *error);
	bool (*replace_obj)(
	    struct rvl_object *dst, struct rvl_object *src, rvl_error_t *error);
	bool (*obj_path)(char *buf, size_t len, const struct rvl_object *obj);
	bool (*select_ok)(rvl_storage_t *storage);
	ssize_t (*write_size)(
	    rvl_storage_t *storage, size_t len, rvl_error_t *error);
	rvl_buffer_ops_t buf_ops;
	/* Whether flush_ready_obj would queue obj's commit rather than
	 * decline it; then the commit, with the buffer's flush and the ready
	 * rename made durable together with other objects' (1 queued, 0
	 * declined, -1 failed). */
	bool (*flush_deferrable)(struct rvl_object *obj);
	int (*flush_ready_obj)(struct rvl_object *obj, rvl_buffer_t *buf,
	    rvl_storage_flushed_cb_t *done, void *cl, rvl_error_t *error);
	/* What finalize_obj needs beside the rename itself (its directory),
	 * made ready before the object's row is written: a failure of it
	 * then indexes nothing. May be absent. */
	bool (*finalize_prepare_obj)(
	    struct rvl_object *obj, uint64_t txid, rvl_error_t *error);
} rvl_storage_backend_ops_t;

struct rvl_storage {
	char *url;
	uint32_t id;
	int32_t concurrency;
	int32_t flags;
	mode_t mode;
	int32_t type;
	const rvl_storage_backend_ops_t *ops;
	struct {
		rvl_pu_group_t *slave;
	} dp;
	/* The deletion unit: coalesced deletions run there (ns_delete.h). */
	struct {
		rvl_pu_group_t *slave;
	} del;
	struct {
		rvl_pu_group_t *slave;
		rvl_io_timer_t timer;
		struct rvl_array *tasks;
		uint32_t period_sec;
		struct rvl_fork_dispatch *fork_dp;
	} pd;
	int fd;
	size_t private_off;
};

rvl_storage_t *rvl_storage_open(const char *url, rvl_storage_type_t type,
    int32_t concurrency, uint32_t period, int flags, mode_t mode,
    rvl_error_t *error);
void rvl_storage_close(rvl_storage_t *storage);
rvl_storage_t *rvl_storage_find(rvl_storage_type_t type, const char *url);
bool rvl_storage_foreach(bool (*cb)(rvl_storage_t *, void *), void *cl);
rvl_storage_t *rvl_storage_malloc(
    size_t private_len, const rvl_storage_backend_ops_t *ops, mode_t mode);
void *rvl_storage_private(rvl_storage_t *storage);
rvl_storage_t *rvl_storage_balance(rvl_storage_type_t type);
bool rvl_storage_startup(rvl_storage_t *storage, uint32_t gc_threshold);
bool rvl_storage_dispatch_init(
    rvl_storage_dispatcher_set_t *set, rvl_storage_dispatch_type_t type);
rvl_pu_dispatch_t *rvl_storage_dispatcher(
    rvl_storage_dispatcher_set_t *set, rvl_storage_t *storage);
/* This unit's one-shot dispatcher to the disk's units; NULL (logged, errno
 * set) when it cannot be made now: the caller fails its one task. */
rvl_pu_dispatch_t *rvl_storage_dispatcher_one(rvl_storage_t *storage);
/* Makes this unit's one-shot dispatchers to every disk now (a unit whose
 * every request needs them calls it at its start); false when one could
 * not be made (its first use tries again). */
bool rvl_storage_dispatchers_prepare(void);
/* The number of disk slots of the one-shot dispatcher set (ids below it). */
uint32_t rvl_storage_disk_count(void);
int64_t rvl_storage_pd_add_task(rvl_storage_t *storage, rvl_storage_pd_cb_t *cb,
    void *cl, uint32_t interval);
bool rvl_storage_pd_remove_task(rvl_storage_t *storage, int64_t id);
rvl_storage_pd_task_t *rvl_storage_pd_task_get(
    rvl_storage_t *storage, int64_t id, bool add_ref);
void rvl_storage_pd_task_release(rvl_storage_pd_task_t *task);

/* A broken invariant: an operation asked of a storage type that is not disk. */
[[noreturn]] void rvl_storage_unsupported(void);
