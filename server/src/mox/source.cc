// The SQLite source of a model: open, close and the savepoint that keeps a
// row change and the event route's answer together.

#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "mox/engine.h"

namespace {

// The message of a failed open outlives its connection: it is kept here,
// for the calling thread, until the next failed open.
thread_local char open_failure[256];

// The message of a failed commit, kept past the roll-back that follows it.
thread_local char commit_failure[256];

bool
exec(mox_source_t *source, const char *sql, mox_error_t *error)
{
	if (source == NULL || source->type != MOX_SOURCE_SQLITE)
		return mox_refuse(error, "invalid source type");
	if (sqlite3_exec(source->md, sql, NULL, NULL, NULL) != SQLITE_OK)
		return mox_refuse(error, sqlite3_errmsg(source->md));
	return true;
}

} // namespace

mox_source_t *
mox_source_sqlite_open(const char *path, mox_error_t *error)
{
	rvl_log(RVL_LOG_DEBUG, "opening %s\n", path);
	auto *source =
	    static_cast<mox_source_t *>(calloc(1, sizeof(mox_source_t)));
	if (source == NULL) {
		mox_refuse(error, "failed to allocate source object", ENOMEM);
		return NULL;
	}
	source->type = MOX_SOURCE_SQLITE;
	if (sqlite3_open(path, &source->md) != SQLITE_OK) {
		strncpy(open_failure, sqlite3_errmsg(source->md),
		    sizeof open_failure - 1);
		open_failure[sizeof open_failure - 1] = '\0';
		sqlite3_close(source->md);
		free(source);
		mox_refuse(error, open_failure);
		return NULL;
	}
	return source;
}

bool
mox_source_close(mox_source_t *source, mox_error_t *error)
{
	if (source == NULL)
		return true;
	if (source->type != MOX_SOURCE_SQLITE)
		return mox_refuse(error, "invalid source type");
	sqlite3_close(source->md);
	free(source);
	return true;
}

bool
mox_source_savepoint(mox_source_t *source, mox_error_t *error)
{
	return mox_source_savepoint_as(source, "mox", error);
}

bool
mox_source_savepoint_as(
    mox_source_t *source, const char *name, mox_error_t *error)
{
	char sql[64];
	snprintf(sql, sizeof sql, "SAVEPOINT %s", name);
	return exec(source, sql, error);
}

bool
mox_source_failure(mox_source_t *source, mox_error_t *error)
{
	int code = sqlite3_errcode(source->md) & 0xff;
	strncpy(commit_failure, sqlite3_errmsg(source->md),
	    sizeof commit_failure - 1);
	commit_failure[sizeof commit_failure - 1] = '\0';
	switch (code) {
	// The row breaks a constraint of its table (a key or a unique
	// column another row holds), or holds a value past SQLite's bound:
	// the object's.
	case SQLITE_CONSTRAINT:
	case SQLITE_TOOBIG:
		return mox_refuse_object(error, commit_failure);
	case SQLITE_FULL:
		return mox_refuse(error, commit_failure, ENOSPC);
	case SQLITE_READONLY:
		return mox_refuse(error, commit_failure, EROFS);
	case SQLITE_NOMEM:
		return mox_refuse(error, commit_failure, ENOMEM);
	case SQLITE_IOERR: {
		// Its file's own call failed: by that call's number (a flush
		// or write that found the disk full is ENOSPC, not EIO).
		int number = sqlite3_system_errno(source->md);
		return mox_refuse(
		    error, commit_failure, number != 0 ? number : EIO);
	}
	default:
		// Every other failure is the database's own (its file, a
		// lock, damage, a statement it should have taken).
		return mox_refuse(error, commit_failure, EIO);
	}
}

bool
mox_source_release(mox_source_t *source, mox_error_t *error)
{
	return mox_source_release_as(source, "mox", error);
}

bool
mox_source_release_as(
    mox_source_t *source, const char *name, mox_error_t *error)
{
	char sql[64];
	snprintf(sql, sizeof sql, "RELEASE %s", name);
	if (exec(source, sql, error))
		return true;
	if (source != NULL && source->type == MOX_SOURCE_SQLITE) {
		// The database could not store the change: the host's
		// failure whatever SQLite says.
		mox_source_failure(source, error);
		error->object = false;
		if (error->error == 0)
			error->error = EIO;
	}
	return false;
}

bool
mox_source_abandon(mox_source_t *source, mox_error_t *error)
{
	if (source == NULL || source->type != MOX_SOURCE_SQLITE)
		return exec(source, "ROLLBACK", error);
	// A commit that failed may have ended the transaction already.
	if (sqlite3_get_autocommit(source->md) != 0)
		return true;
	return exec(source, "ROLLBACK", error);
}

bool
mox_source_rollback(mox_source_t *source, mox_error_t *error)
{
	return exec(source, "ROLLBACK TO mox", error) &&
	    exec(source, "RELEASE mox", error);
}

bool
mox_source_rollback_as(
    mox_source_t *source, const char *name, mox_error_t *error)
{
	// A change that could not even be rolled back to its own savepoint
	// has had the whole transaction abandoned, this savepoint with it.
	if (source != NULL && source->type == MOX_SOURCE_SQLITE &&
	    sqlite3_get_autocommit(source->md) != 0)
		return true;
	char to[64], release[64];
	snprintf(to, sizeof to, "ROLLBACK TO %s", name);
	snprintf(release, sizeof release, "RELEASE %s", name);
	return exec(source, to, error) && exec(source, release, error);
}
