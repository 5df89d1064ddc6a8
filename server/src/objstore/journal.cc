// Journal handles over the journal library, with the server's error records,
// counters and log lines.
#include "objstore/journal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <json-c/json.h>

#include "base/invariant.h"
#include "base/log.h"
#include "objstore/storage.h"

namespace {

// Opens, writes, reads and checkpoints on-disk journals through the jlog library, and picks the
// storage they run on. A writer's messages go through a pre-commit buffer until a flush; a reader
// takes one interval of messages at a time, steps a cursor through it and checkpoints that cursor
// so its subscriber moves on. The pair open joins both sides and replaces a journal that will not
// open. The path and storage below are shared by the whole process, so the configuration must be
// read before the storage is first asked for.
const char *journal_path;       // the "journal" "path", or null
rvl_storage_t *journal_storage; // chosen once, kept for the process

// These codes mean the system ran out of something, which says nothing about the state of the
// journal's files.
bool
shortage(int code)
{
	return code == EMFILE || code == ENFILE || code == ENOMEM ||
	    code == ENOSPC || code == EDQUOT;
}

bool
jlog_fail(jlog_ctx *ctx, rvl_error_t *error)
{
	// A shortage keeps its system error number, for callers that must
	// tell it from damage.
	int e = jlog_ctx_errno(ctx);
	// The system number is tested first because the library's own code would hide the cause;
	// otherwise the error carries the library's text and number, which can coincide with an
	// unrelated errno.
	if (shortage(e))
		return rvl_error_set(error, rvl_strerror(e), e);
	return rvl_error_set(
	    error, jlog_ctx_err_string(ctx), (int)jlog_ctx_err(ctx));
}

bool
create_if_missing(const char *path, rvl_error_t *error)
{
	struct stat st;
	if (stat(path, &st) == 0)
		return true;
	jlog_ctx *ctx = jlog_new(path);
	if (ctx == nullptr)
		return rvl_error_set(error, "Out of memory", ENOMEM);
	// Another opener may create the journal between the stat and this call, so "already exists"
	// counts as success.
	bool ok = jlog_ctx_init(ctx) == 0 ||
	    jlog_ctx_err(ctx) == JLOG_ERR_CREATE_EXISTS;
	if (!ok)
		jlog_fail(ctx, error);
	jlog_ctx_close(ctx);
	return ok;
}

// Takes over ctx only on success: on null the caller still has to close it. The handle starts
// zeroed, so its counters begin at 0.
rvl_journal_t *
handle(jlog_ctx *ctx, const char *path, bool writer, rvl_error_t *error)
{
	auto *j =
	    static_cast<rvl_journal_t *>(calloc(1, sizeof(rvl_journal_t)));
	char *p = strdup(path);
	if (j == nullptr || p == nullptr) {
		free(j);
		free(p);
		rvl_error_set(error, "Out of memory", ENOMEM);
		return nullptr;
	}
	j->ctx = ctx;
	j->writer = writer;
	j->path = p;
	return j;
}

} // namespace

rvl_journal_t *
rvl_journal_write_open(const char *path, rvl_error_t *error)
{
	if (!create_if_missing(path, error))
		return nullptr;
	jlog_ctx *ctx = jlog_new(path);
	if (ctx == nullptr) {
		rvl_error_set(error, "Out of memory", ENOMEM);
		return nullptr;
	}
	// Sized before the open, to hold the largest message that rvl_journal_write accepts.
	jlog_ctx_set_pre_commit_buffer_size(ctx, RVL_JOURNAL_MESSAGE_MAX);
	if (jlog_ctx_open_writer(ctx) != 0) {
		jlog_fail(ctx, error);
		jlog_ctx_close(ctx);
		return nullptr;
	}
	rvl_journal_t *j = handle(ctx, path, true, error);
	if (j == nullptr) {
		jlog_ctx_close(ctx);
		return nullptr;
	}
	rvl_log(RVL_LOG_DEBUG, "[%s] writer created at %p\n", path, (void *)j);
	return j;
}

rvl_journal_t *
rvl_journal_read_open(
    const char *path, const char *subscriber, rvl_error_t *error)
{
	if (!create_if_missing(path, error))
		return nullptr;
	char *name = strdup(subscriber);
	if (name == nullptr) {
		rvl_error_set(error, "out of memory", ENOMEM);
		return nullptr;
	}
	jlog_ctx *ctx = jlog_new(path);
	// A subscriber the journal does not know yet is added through a writer context, then a fresh
	// context is opened to read. Starting it at JLOG_BEGIN lets it see messages written before it
	// existed.
	if (ctx != nullptr && jlog_ctx_open_reader(ctx, subscriber) != 0 &&
	    jlog_ctx_err(ctx) == JLOG_ERR_INVALID_SUBSCRIBER) {
		jlog_ctx_close(ctx);
		ctx = jlog_new(path);
		// Losing a race to add the same subscriber is fine, since it exists either way.
		if (ctx == nullptr || jlog_ctx_open_writer(ctx) != 0 ||
		    (jlog_ctx_add_subscriber(ctx, subscriber, JLOG_BEGIN) !=
		            0 &&
		        jlog_ctx_err(ctx) != JLOG_ERR_SUBSCRIBER_EXISTS))
			goto fail;
		jlog_ctx_close(ctx);
		rvl_log(RVL_LOG_DEBUG, "[%s] added subscriber %s\n", path,
		    subscriber);
		ctx = jlog_new(path);
		if (ctx == nullptr ||
		    jlog_ctx_open_reader(ctx, subscriber) != 0)
			goto fail;
	} else if (ctx == nullptr || jlog_ctx_err(ctx) != JLOG_ERR_SUCCESS) {
		goto fail;
	}
	{
		// j lives in its own block because C++ forbids the gotos above from jumping past its
		// initialisation into its scope.
		rvl_journal_t *j = handle(ctx, path, false, error);
		if (j == nullptr) {
			jlog_ctx_close(ctx);
			free(name);
			return nullptr;
		}
		j->kind.reader.name = name;
		rvl_log(RVL_LOG_DEBUG, "[%s] reader %s created at %p\n", path,
		    subscriber, (void *)j);
		return j;
	}
fail:
	if (ctx == nullptr)
		rvl_error_set(error, "Out of memory", ENOMEM);
	else
		jlog_fail(ctx, error);
	jlog_ctx_close(ctx);
	free(name);
	return nullptr;
}

// On success both handles are set; on failure both are null and error tells why the last open
// failed.
bool
rvl_journal_pair_open(const char *path, const char *subscriber,
    rvl_journal_t **writer, rvl_journal_t **reader, rvl_error_t *error)
{
	for (int attempt = 0;; attempt++) {
		*reader = nullptr;
		*writer = rvl_journal_write_open(path, error);
		// The flush makes the writer prove itself before a reader is opened; a failure in any of
		// the three steps leaves *reader null.
		if (*writer != nullptr && rvl_journal_flush(*writer, error))
			*reader = rvl_journal_read_open(path, subscriber, error);
		if (*reader != nullptr)
			return true;
		rvl_journal_close(*writer);
		*writer = nullptr;
		// A shortage is reported with the system's text (journal
		// error numbers overlap the system's).
		int code = rvl_error_code(error);
		if (attempt > 0 ||
		    (shortage(code) &&
		        strcmp(rvl_error_message(error), rvl_strerror(code)) ==
		            0))
			return false;
		char aside[4096];
		struct stat st;
		int n = 0;
		// The time has one-second resolution, so a taken name gets a suffix:
		// "j.damaged-1700000000", then "j.damaged-1700000000.1", up to ".99".
		for (int i = 0; i < 100; i++) {
			n = i == 0 ? snprintf(aside, sizeof aside,
			                 "%s.damaged-%lld", path,
			                 (long long)time(nullptr))
			           : snprintf(aside, sizeof aside,
			                 "%s.damaged-%lld.%d", path,
			                 (long long)time(nullptr), i);
			if (n < 0 || (size_t)n >= sizeof aside ||
			    stat(aside, &st) != 0)
				break;
		}
		// Error still holds the reason the open failed, not that of the rename.
		if (n < 0 || (size_t)n >= sizeof aside ||
		    rename(path, aside) != 0)
			return false;
		rvl_log(RVL_LOG_ERROR,
		    "Journal %s is damaged (%s): set aside as %s, a new one "
		    "is started.\n",
		    path, rvl_error_message(error), aside);
		rvl_error_clear(error);
	}
}

// A false return sets no error record: the counters tell a message that was too long from one the
// library refused. A message of exactly RVL_JOURNAL_MESSAGE_MAX bytes is accepted.
bool
rvl_journal_write(rvl_journal_t *j, const void *message, size_t length)
{
	rvl_assert(j->writer);
	rvl_journal_writer_t *w = &j->kind.writer;
	bool ok = false;
	if (length > RVL_JOURNAL_MESSAGE_MAX) {
		w->toolong++;
	} else if (jlog_ctx_write(j->ctx, message, length) == 0) {
		w->count++;
		ok = true;
	} else {
		w->errors++;
	}
	rvl_log(RVL_LOG_DEBUG, "[%s] %s %p+%zu (wr %u er %u long %u)\n",
	    j->path, ok ? "Journalled" : "Failed to journal", message, length,
	    w->count, w->errors, w->toolong);
	return ok;
}

bool
rvl_journal_flush(rvl_journal_t *j, rvl_error_t *error)
{
	rvl_assert(j->writer);
	if (jlog_ctx_flush_pre_commit_buffer(j->ctx) != 0)
		return jlog_fail(j->ctx, error);
	return true;
}

// Starts a pass and must come before rvl_journal_read; messages written later wait for the next
// call.
int
rvl_journal_read_init(rvl_journal_t *j)
{
	rvl_assert(!j->writer);
	rvl_journal_reader_t *r = &j->kind.reader;
	jlog_id start = {}, end = {};
	r->i = 0;
	r->cursor = {};
	r->count = jlog_ctx_read_interval(j->ctx, &start, &end);
	r->cursor = start;
	rvl_log(RVL_LOG_DEBUG, "[%s] %p read interval %d (start %d end %d)\n",
	    j->path, (void *)j, r->count, (int)start.marker, (int)end.marker);
	return r->count;
}

// Returns null both at the end of the interval and on failure; the end carries code 0. The result
// points at the library's memory, not a copy.
const void *
rvl_journal_read(rvl_journal_t *j, size_t *length, rvl_error_t *error)
{
	rvl_assert(!j->writer);
	rvl_journal_reader_t *r = &j->kind.reader;
	if (r->i >= r->count) {
		rvl_error_set(error, "end of iteration", 0);
		return nullptr;
	}
	// Stepping before the read leaves the cursor on the last message returned, where a checkpoint
	// needs it. With start marker 5 and count 3, the reads use 5, 6 and 7, and a fourth call ends
	// without moving it.
	if (r->i > 0)
		r->cursor.marker++;
	jlog_message m;
	const void *out = nullptr;
	if (jlog_ctx_read_message(j->ctx, &r->cursor, &m) == 0) {
		r->i++;
		*length = m.mess_len;
		out = m.mess;
	} else {
		// This code still fails the read but is not counted as an error.
		if (jlog_ctx_err(j->ctx) != JLOG_ERR_CLOSE_LOGID)
			r->errors++;
		jlog_fail(j->ctx, error);
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] ret %p [er %u] (%s)\n", (void *)j, out,
	    r->errors, out != nullptr ? "ok" : jlog_ctx_err_string(j->ctx));
	return out;
}

// Marks the messages up to the cursor as consumed by this subscriber, so its next interval starts
// after them.
bool
rvl_journal_checkpoint(rvl_journal_t *j, rvl_error_t *error)
{
	rvl_assert(!j->writer);
	rvl_journal_reader_t *r = &j->kind.reader;
	rvl_log(RVL_LOG_DEBUG, "[%s] journal checkpoint @ %u\n", j->path,
	    r->cursor.marker);
	if (jlog_ctx_read_checkpoint(j->ctx, &r->cursor) != 0 ||
	    jlog_ctx_flush_pre_commit_buffer(j->ctx) != 0)
		return jlog_fail(j->ctx, error);
	return true;
}

// Accepts null, which lets the pair open call it after a failed writer open.
void
rvl_journal_close(rvl_journal_t *j)
{
	if (j == nullptr)
		return;
	jlog_ctx_close(j->ctx);
	if (!j->writer)
		free(j->kind.reader.name);
	free(j->path);
	free(j);
}

rvl_storage_t *
rvl_journal_storage_get(void)
{
	rvl_storage_t *s = __atomic_load_n(&journal_storage, __ATOMIC_ACQUIRE);
	if (s != nullptr)
		return s;
	s = journal_path != nullptr
	    ? rvl_storage_find(RVL_STORAGE_T_DISK, journal_path)
	    : rvl_storage_balance(RVL_STORAGE_T_ANY);
	if (s == nullptr) {
		rvl_log(
		    RVL_LOG_EMERG, "Failed to get journal storage instance.\n");
		rvl_exit_failure();
	}
	// The first choice stands, so tasks added and removed through separate
	// calls find the same disk.
	rvl_storage_t *expected = nullptr;
	// When two threads choose at once, the loser's exchange fails and puts the winner's pointer in
	// expected, so both return the same storage.
	if (!__atomic_compare_exchange_n(&journal_storage, &expected, s, false,
	        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		s = expected;
	return s;
}

// Without a "journal" "path" the setting stays null and the storage is chosen by balancing; a path
// that is not a string ends the server.
void
rvl_journal_subsystem_init(struct json_object *json)
{
	json_object *block, *path;
	if (!json_object_object_get_ex(json, "journal", &block) ||
	    !json_object_object_get_ex(block, "path", &path))
		return;
	if (!json_object_is_type(path, json_type_string)) {
		rvl_log(RVL_LOG_EMERG, "Invalid journal path type.\n");
		rvl_exit_failure();
	}
	// Copied because the string belongs to the json object and goes away with it.
	journal_path = strdup(json_object_get_string(path));
	rvl_log(RVL_LOG_INFO, "Using '%s' as journal path.\n", journal_path);
}
