/*
 * Journal handles: a writer or a reader (one subscriber) of a journal
 * directory, counting what it did. A handle has no lock of its own: one
 * processing unit uses it at a time.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"
#include "journal/jlog.h"

struct json_object;
struct rvl_storage;

#define RVL_JOURNAL_MESSAGE_MAX 8392704u

typedef struct rvl_journal_writer {
	uint32_t count;
	uint32_t errors;
	uint32_t toolong;
} rvl_journal_writer_t;

typedef struct rvl_journal_reader {
	char *name;
	int32_t i;
	int32_t count;
	jlog_id cursor;
	uint32_t errors;
} rvl_journal_reader_t;

typedef struct rvl_journal {
	jlog_ctx *ctx;
	bool writer;
	char *path;
	union {
		rvl_journal_writer_t writer;
		rvl_journal_reader_t reader;
	} kind;
} rvl_journal_t;

rvl_journal_t *rvl_journal_write_open(const char *path, rvl_error_t *error);
rvl_journal_t *rvl_journal_read_open(
    const char *path, const char *subscriber, rvl_error_t *error);
// The writer and a reader (subscriber) of the journal at path. A journal
// that cannot be opened for any reason but a shortage of descriptors,
// memory or space is damaged: it is logged, renamed aside with the suffix
// ".damaged-<Unix time>" (kept for inspection) and a new, empty one takes
// its place, so that one damaged journal stops nothing else.
bool rvl_journal_pair_open(const char *path, const char *subscriber,
    rvl_journal_t **writer, rvl_journal_t **reader, rvl_error_t *error);
bool rvl_journal_write(rvl_journal_t *j, const void *message, size_t length);
bool rvl_journal_flush(rvl_journal_t *j, rvl_error_t *error);
int rvl_journal_read_init(rvl_journal_t *j);
const void *rvl_journal_read(
    rvl_journal_t *j, size_t *length, rvl_error_t *error);
bool rvl_journal_checkpoint(rvl_journal_t *j, rvl_error_t *error);
void rvl_journal_close(rvl_journal_t *j);
struct rvl_storage *rvl_journal_storage_get(void);
void rvl_journal_subsystem_init(struct json_object *json);
