/*
 * The disk backend: storage instances that are directories on the local
 * file system. Storage-level operations (the "storage" block, opening a
 * disk, the free-space snapshot and reserve, the "disk" console command)
 * are in disk.cc; object files in disk_object.cc and disk_buffer.cc;
 * namespace directories in disk_ns.cc.
 */
#pragma once

#include <stdint.h>
#include <sys/statvfs.h>

#include "objstore/storage.h"

struct json_object;

typedef struct rvl_disk {
	char *name;
	int64_t update_task;
	struct {
		struct statvfs st;
		uint32_t sequence; /* odd while a new snapshot is copied in */
	} vfs;
	uint64_t reserve;
	/* Object bytes admitted since the snapshot was taken: counted
	 * against its free space, so that the reserve holds between
	 * snapshots. */
	uint64_t admitted;
	/* The group commit of its objects while "sync" is on; NULL when off. */
	struct rvl_disk_flusher *flusher;
} rvl_disk_t;

extern const rvl_storage_backend_ops_t rvl_disk_backend;

/* Settings shared by every disk ("storage" block). */
struct rvl_disk_settings {
	uint32_t max_write;
	bool do_fallocate;
	bool do_sync;
};
extern struct rvl_disk_settings rvl_disk_cf;
/* The "/disk/rename" latency histogram slot (NULL until registered). */
extern struct rvl_histogram *rvl_disk_rename_latency;

void rvl_disk_subsystem_init(struct json_object *json);
rvl_disk_t *rvl_disk_of(rvl_storage_t *storage);
uint32_t rvl_disk_count(void);

bool disk_mode_parse(const char *text, mode_t *mode, rvl_error_t *error);
bool rvl_disk_statvfs_update(rvl_storage_t *storage);
void rvl_disk_statvfs_get(rvl_storage_t *storage, struct statvfs *out);
void rvl_disk_reserve_set(rvl_storage_t *storage, int64_t reserve);
/* Bytes an unprivileged writer may still use: fragment size times
 * available fragments (blocks kept for root do not count). */
uint64_t rvl_disk_free_bytes(const struct statvfs *st);
bool rvl_disk_select_ok(rvl_storage_t *storage);
ssize_t rvl_disk_write_size(
    rvl_storage_t *storage, size_t len, rvl_error_t *error);

/* Test seam: replaces fstatvfs for snapshots taken from now on. */
typedef int rvl_disk_statvfs_fn(int fd, struct statvfs *st);
void rvl_disk_statvfs_source_set(rvl_disk_statvfs_fn *fn);

/* Storage-level slots of the table, for disk_object.cc's table. */
rvl_storage_t *rvl_disk_balance(void);
rvl_storage_t *rvl_disk_open(
    const char *url, int flags, mode_t mode, rvl_error_t *error);
void rvl_disk_storage_iter_init(rvl_storage_iterator_t *it);
rvl_storage_t *rvl_disk_storage_iter_next(rvl_storage_iterator_t *it);
bool rvl_disk_storage_dispatcher_init(rvl_storage_dispatcher_t *dp);
rvl_storage_t *rvl_disk_storage_find(uint32_t id);
void rvl_disk_close(rvl_storage_t *storage);
