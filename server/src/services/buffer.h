/*
 * Data buffers: a reference-counted handle on the bytes of one stored object
 * (a file on a storage disk, or a block of memory), reached only through the
 * backend's operations table.
 *
 * The last close defers the release through the calling unit's epoch
 * reclamation record, so a reader inside its read section keeps a valid
 * mapping of a buffer whose last reference another unit has just dropped.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/ck_glue.h"
#include "base/error.h"

struct rvl_cbuf;
struct rvl_object;
struct rvl_storage;

typedef struct rvl_buffer rvl_buffer_t;

/* Offset meaning "at the write cursor". */
#define RVL_BUFFER_CURSOR ((int64_t)-1)
/* The failure value of map_cb, as for mmap. */
#define RVL_BUFFER_MAP_FAILED ((void *)-1)

typedef struct rvl_buffer_ops {
	/* Make sure the range can be written (extend the backing file). */
	bool (*ensure_cb)(rvl_buffer_t *, int64_t off, int64_t len);
	/* prot: 2 write, 4 execute, as for mmap. RVL_BUFFER_MAP_FAILED on failure. */
	void *(*map_cb)(rvl_buffer_t *, int prot, rvl_error_t *);
	/* May be absent: users then map and copy. */
	bool (*read_cb)(
	    rvl_buffer_t *, void *dst, size_t len, int64_t off, rvl_error_t *);
	/* May be absent: users then map and append. */
	bool (*read_cbuf_cb)(struct rvl_cbuf **out, rvl_buffer_t *, size_t len,
	    int64_t off, rvl_error_t *);
	bool (*write_cb)(rvl_buffer_t *, const void *src, size_t len,
	    int64_t off, rvl_error_t *);
	void (*unmap_cb)(rvl_buffer_t *);
	bool (*commit_cb)(rvl_buffer_t *, rvl_error_t *);
	/* Release the backend's descriptor while the buffer lives on. */
	void (*close_cb)(rvl_buffer_t *);
	/* Release everything the backend holds; called once; mandatory. */
	void (*reclaim_cb)(rvl_buffer_t *);
} rvl_buffer_ops_t;

/* A backend's own buffer record starts with this and is one heap block. */
struct rvl_buffer {
	rvl_ck_entry_t smr;
	uint32_t refs;
	struct rvl_object *object;
	struct rvl_storage *storage;
	const rvl_buffer_ops_t *ops;
	int64_t size;   /* content bytes: highest end of any ensured range */
	int64_t cursor; /* next sequential write */
};

typedef struct rvl_buffer_ephemeral {
	rvl_buffer_t buf;
	void *backing;
	int64_t data_off;
	bool needsfree;
} rvl_buffer_ephemeral_t;

extern const rvl_buffer_ops_t rvl_buffer_ephemeral_ops;

/*
 * Object references a buffer holds: one per buffer until its release. The
 * object store installs its operations at start-up; without them buffers
 * hold no object reference (tests, memory buffers of no object).
 */
typedef struct rvl_buffer_object_ops {
	void (*addref)(
	    const char *fn, size_t line, struct rvl_object *obj, void *ctx);
	void (*close)(
	    const char *fn, size_t line, struct rvl_object *obj, void *ctx);
} rvl_buffer_object_ops_t;

void rvl_buffer_object_ops_set(const rvl_buffer_object_ops_t *ops);

void rvl_buffer_init(rvl_buffer_t *buf, struct rvl_object *obj,
    struct rvl_storage *storage, const rvl_buffer_ops_t *ops);

void _rvl_buffer_addref(
    const char *fn, size_t line, rvl_buffer_t *buf, void *arg);
bool _rvl_buffer_delref(
    const char *fn, size_t line, rvl_buffer_t *buf, void *arg);
void _rvl_buffer_close(
    const char *fn, size_t line, rvl_buffer_t *buf, void *arg);

#define rvl_buffer_addref(BUF, ARG) \
	_rvl_buffer_addref(__func__, __LINE__, (BUF), (ARG))
#define rvl_buffer_delref(BUF, ARG) \
	_rvl_buffer_delref(__func__, __LINE__, (BUF), (ARG))
#define rvl_buffer_close(BUF, ARG) \
	_rvl_buffer_close(__func__, __LINE__, (BUF), (ARG))

bool rvl_buffer_ensure(rvl_buffer_t *buf, int64_t off, int64_t len);
/* Returns len, or -1 (errno holds the cause) with the cursor unchanged. */
ssize_t rvl_buffer_write(
    rvl_buffer_t *buf, const void *src, size_t len, int64_t off);
/* The same, the error filled on failure (a failure of a disk's file says
 * so: RVL_ERROR_F_STORAGE). */
bool rvl_buffer_write_at(rvl_buffer_t *buf, const void *src, size_t len,
    int64_t off, rvl_error_t *error);

/* A memory buffer over buf_len bytes starting data_off bytes into buf. */
rvl_buffer_t *rvl_buffer_create(struct rvl_object *obj, void *buf,
    size_t buf_len, int64_t data_off, bool needsfree, rvl_error_t *error);
