/*
 * Journals: append-only message logs in a directory of their own, with named
 * subscribers that each read from a checkpoint of their own. Writers and
 * readers may live in different threads and processes; the on-disk format
 * is described in README.md beside this library.
 *
 * Every call returns 0 on success unless it says otherwise; on failure the
 * context keeps the error (jlog_ctx_err, jlog_ctx_err_string).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest message a journal stores (8 MiB plus 4 KiB). */
#define JLOG_MAX_MESSAGE 8392704u

typedef enum jlog_err {
	JLOG_ERR_SUCCESS = 0,
	JLOG_ERR_ILLEGAL_INIT = 1,
	JLOG_ERR_ILLEGAL_OPEN = 2,
	JLOG_ERR_OPEN = 3,
	JLOG_ERR_NOTDIR = 4,
	JLOG_ERR_CREATE_PATHLEN = 5,
	JLOG_ERR_CREATE_EXISTS = 6,
	JLOG_ERR_CREATE_MKDIR = 7,
	JLOG_ERR_CREATE_META = 8,
	JLOG_ERR_LOCK = 9,
	JLOG_ERR_FILE_OPEN = 10,
	JLOG_ERR_FILE_READ = 11,
	JLOG_ERR_FILE_WRITE = 12,
	JLOG_ERR_FILE_SYNC = 13,
	JLOG_ERR_META_OPEN = 14,
	JLOG_ERR_ILLEGAL_WRITE = 15,
	JLOG_ERR_ILLEGAL_CHECKPOINT = 16,
	JLOG_ERR_ILLEGAL_LOGID = 17,
	JLOG_ERR_SUBSCRIBER_EXISTS = 18,
	JLOG_ERR_CHECKPOINT = 19,
	JLOG_ERR_NOT_SUPPORTED = 20,
	JLOG_ERR_MESSAGE_TOO_LARGE = 21,
	JLOG_ERR_ILLEGAL_SUBSCRIBER = 22,
	JLOG_ERR_NO_MEMORY = 23,
	JLOG_ERR_INVALID_SUBSCRIBER = 25,
	JLOG_ERR_CLOSE_LOGID = 30,
} jlog_err;

typedef enum jlog_position {
	JLOG_BEGIN = 0, /* a new subscriber starts at the first message kept */
	JLOG_END = 1,   /* ... or after the last message written so far */
} jlog_position;

/* A message's position: its segment and its 1-based number in it. */
typedef struct jlog_id {
	uint32_t log;
	uint32_t marker;
} jlog_id;

typedef struct jlog_message {
	const void *mess; /* owned by the context until its next call */
	uint32_t mess_len;
} jlog_message;

typedef struct jlog_ctx jlog_ctx;

/* A context for the journal directory path; NULL only when memory runs out. */
jlog_ctx *jlog_new(const char *path);
/* Creates the journal directory (mode 0700) and its metastore. */
int jlog_ctx_init(jlog_ctx *ctx);
/* Bytes a writer buffers before it appends them (0: append on every write). */
int jlog_ctx_set_pre_commit_buffer_size(jlog_ctx *ctx, size_t size);
/* Segment size after which a writer starts a new segment file. */
int jlog_ctx_set_segment_size(jlog_ctx *ctx, size_t size);
int jlog_ctx_open_writer(jlog_ctx *ctx);
/* JLOG_ERR_INVALID_SUBSCRIBER when the journal has no such subscriber. */
int jlog_ctx_open_reader(jlog_ctx *ctx, const char *subscriber);
int jlog_ctx_add_subscriber(
    jlog_ctx *ctx, const char *subscriber, jlog_position whence);
int jlog_ctx_remove_subscriber(jlog_ctx *ctx, const char *subscriber);
/* Buffers one message; it becomes visible to readers once flushed. */
int jlog_ctx_write(jlog_ctx *ctx, const void *message, size_t length);
/* Appends the buffered messages durably (written and synced). */
int jlog_ctx_flush_pre_commit_buffer(jlog_ctx *ctx);
/*
 * The messages readable now, from the message after the subscriber's
 * checkpoint to the end of its segment: returns their count (0 when there is
 * nothing new, negative on failure) and their first and last positions.
 */
int jlog_ctx_read_interval(jlog_ctx *ctx, jlog_id *start, jlog_id *finish);
/* JLOG_ERR_CLOSE_LOGID when the position is past the end of its segment. */
int jlog_ctx_read_message(jlog_ctx *ctx, const jlog_id *id, jlog_message *m);
/* Records id as the last message the subscriber has read. */
int jlog_ctx_read_checkpoint(jlog_ctx *ctx, const jlog_id *id);
jlog_err jlog_ctx_err(jlog_ctx *ctx);
const char *jlog_ctx_err_string(jlog_ctx *ctx);
/* The system error number of the last failure, 0 when there was none. */
int jlog_ctx_errno(jlog_ctx *ctx);
/* Flushes a writer's buffered messages, then releases the context. */
int jlog_ctx_close(jlog_ctx *ctx);

#ifdef __cplusplus
}
#endif
