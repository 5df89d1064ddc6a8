// The storage operations of the configuration types: one table per type,
// with the statement texts derived from the columns (model.cc).

#include <assert.h>
#include <errno.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "base/log.h"
#include "mox/configuration/model.h"
#include "mox/engine.h"

namespace {

// Creates tables and loads, inserts and deletes rows for a configuration type, working from the
// type's SQL texts and column array. A source must be an SQLite one before its connection is
// touched. Loading steps through the SELECT, fills one object per row with read_column and, when
// given a callback, announces it as a create event; insert and delete go the other way through
// bind_column. Both directions derive statement positions from the index of a column, so the SQL
// texts and the arrays must keep the same order.
bool
valid_source(mox_source_t *source, mox_error_t *error)
{
	if (source == NULL || source->type != MOX_SOURCE_SQLITE)
		return mox_refuse(error, "invalid source type");
	return true;
}

// Reads one column of the current row into the object.
bool
read_column(const mox_column_t *c, sqlite3_stmt *st, int i, void *object,
    mox_error_t *error)
{
	bool is_null = sqlite3_column_type(st, i) == SQLITE_NULL;

	switch (c->kind) {
	case MOX_KIND_INTEGER:
		*mox_field_int(object, c) = sqlite3_column_int64(st, i);
		return true;
	case MOX_KIND_TEXT: {
		// Only a stored NULL is refused here. An empty string gives n == 0 below and leaves the
		// field as mox_generic_init set it.
		if (is_null && mox_column_required(c))
			return mox_refuse_object(error, c->invalid);
		// The text is fetched before its length, so that the byte count is that of the UTF-8 form.
		// SQLite owns the pointer only until the next step or finalize, hence the copy.
		const unsigned char *text = sqlite3_column_text(st, i);
		int n = sqlite3_column_bytes(st, i);
		if (text == NULL || n <= 0)
			return true;
		char *copy = static_cast<char *>(malloc((size_t)n + 1));
		if (copy == NULL)
			return mox_refuse(
			    error, "failed to buffer column", ENOMEM);
		memcpy(copy, text, (size_t)n);
		copy[n] = '\0';
		*mox_field_text(object, c) = copy;
		return true;
	}
	case MOX_KIND_BLOB: {
		const void *bytes = sqlite3_column_blob(st, i);
		int n = sqlite3_column_bytes(st, i);
		// SQLite returns a null pointer for a zero-length blob, so NULL and empty are treated
		// alike, and both are refused for a required column.
		if (bytes == NULL || n <= 0) {
			if (mox_column_required(c))
				return mox_refuse_object(error, c->invalid);
			return true;
		}
		auto *copy = static_cast<uint8_t *>(malloc((size_t)n));
		if (copy == NULL)
			return mox_refuse(
			    error, "failed to buffer column", ENOMEM);
		memcpy(copy, bytes, (size_t)n);
		mox_field_blob(object, c)->data = copy;
		mox_field_blob(object, c)->length = (uint64_t)n;
		return true;
	}
	}
	return true;
}

// Binds one column as a value of the row (or as a key of the DELETE).
bool
bind_column(const mox_column_t *c, sqlite3_stmt *st, int i, const void *object,
    bool database_assigned, mox_error_t *error)
{
	int rc;

	switch (c->kind) {
	case MOX_KIND_INTEGER:
		// A NULL in an integer primary key makes SQLite pick the id, which mox_generic_insert then
		// reads back.
		rc = database_assigned
		    ? sqlite3_bind_null(st, i)
		    : sqlite3_bind_int64(st, i, *mox_field_int(object, c));
		break;
	case MOX_KIND_TEXT: {
		const char *s = *mox_field_text(object, c);
		// An empty string is stored as NULL, so null and empty are the same value to the database.
		if (s == NULL || *s == '\0') {
			if (mox_column_required(c))
				return mox_refuse_object(error, c->required);
			rc = sqlite3_bind_null(st, i);
		} else {
			// SQLITE_TRANSIENT makes SQLite take its own copy before the call returns; -1 means
			// the length runs to the terminator.
			rc = sqlite3_bind_text(st, i, s, -1, SQLITE_TRANSIENT);
		}
		break;
	}
	case MOX_KIND_BLOB: {
		const mox_blob_t *b = mox_field_blob(object, c);
		if (b->data == NULL || b->length == 0) {
			if (mox_column_required(c))
				return mox_refuse_object(error, c->required);
			rc = sqlite3_bind_null(st, i);
		} else {
			// The object outlives the statement.
			rc = sqlite3_bind_blob64(
			    st, i, b->data, b->length, SQLITE_STATIC);
		}
		break;
	}
	default:
		// An unknown kind becomes an error; otherwise the parameter would stay unbound and SQLite
		// would store NULL for it.
		rc = SQLITE_MISUSE;
	}
	if (rc != SQLITE_OK)
		return mox_refuse(error, "failed to insert column");
	return true;
}

bool
prepare(mox_source_t *source, const std::string &sql, sqlite3_stmt **st,
    mox_error_t *error)
{
	if (!valid_source(source, error))
		return false;
	// The length counts the terminator, which spares SQLite a copy of the text.
	if (sqlite3_prepare_v2(source->md, sql.c_str(), (int)sql.size() + 1, st,
	        NULL) != SQLITE_OK)
		return mox_refuse(error, sqlite3_errmsg(source->md));
	return true;
}

} // namespace

bool
mox_generic_ensure(
    const mox_type_info_t *t, mox_source_t *source, mox_error_t *error)
{
	if (!valid_source(source, error))
		return false;
	// sqlite3_exec runs every statement in the text, while sqlite3_prepare_v2 would compile just
	// the first.
	if (sqlite3_exec(source->md, t->create_sql.c_str(), NULL, NULL, NULL) !=
	    SQLITE_OK)
		return mox_refuse(error, sqlite3_errmsg(source->md));
	return true;
}

namespace {

// Counts from process start over all types and is never reset, so a repeated pass adds to it.
std::atomic<uint64_t> skipped;

// A row its handler refused: named in the log, counted, and left in the
// database as it is (storing a new version under its key replaces it).
void
skip(const mox_type_info_t *t, const void *object, mox_error_t *error)
{
	rvl_log(RVL_LOG_ERROR,
	    "Failed to load [%s] %s: %s. Skipped: every other object is "
	    "served; the row stays in the configuration database.\n",
	    t->name, mox_configuration_describe(t, object).c_str(),
	    error->message != NULL ? error->message : "unknown error");
	skipped.fetch_add(1);
	*error = {};
}

} // namespace

uint64_t
mox_configuration_skipped(void)
{
	return skipped.load();
}

// Only the end of the table ends the pass: any other result is a failure,
// so a busy or damaged database never loads as a shorter one.
bool
mox_generic_refresh(const mox_type_info_t *t, mox_model_t *model,
    mox_source_t *source, mox_router_cb_t *cb, void *closure,
    mox_error_t *error)
{
	sqlite3_stmt *st;

	if (!prepare(source, t->select_sql, &st, error))
		return false;
	for (;;) {
		int rc = sqlite3_step(st);
		if (rc == SQLITE_DONE)
			break;
		if (rc != SQLITE_ROW) {
			mox_refuse(error, sqlite3_errmsg(source->md));
			sqlite3_finalize(st);
			return false;
		}
		// The block is in the object table from here on, so handlers of later rows can find it.
		// Each path that drops it must therefore use mox_free, not free.
		void *object = mox_malloc(t->size);
		assert(object != NULL);
		// Still stops the process where NDEBUG compiles the assert out.
		if (object == NULL)
			abort();
		// Must come before the columns are read: a failure halfway runs mox_generic_deinit over
		// fields that were not reached yet.
		mox_generic_init(t, object);
		auto *h = static_cast<mox_object_header_t *>(object);
		// Results 0 and 1 are the two stamps, so column i of the type is result i + 2: the first
		// column is read from 2.
		h->st.create = sqlite3_column_int64(st, 0);
		h->st.modify = sqlite3_column_int64(st, 1);
		bool ok = true;
		for (size_t i = 0; ok && i < t->n_columns; i++)
			ok = read_column(
			    &t->columns[i], st, (int)i + 2, object, error);
		if (ok && cb != NULL) {
			// A refusal the route does not mark is the host's.
			*error = {};
			ok = cb(model, MOX_OP_CREATE, h, closure, error);
			if (!ok && mox_configuration_load_skippable(h, error)) {
				// Logs the row by its fields, so it has to run before the deinit below.
				skip(t, object, error);
				mox_generic_deinit(t, object);
				mox_free(object);
				continue;
			}
			// Named, as a skipped row is: the start stops on it.
			if (!ok)
				rvl_log(RVL_LOG_ERROR,
				    "Failed to load [%s] %s: %s\n", t->name,
				    mox_configuration_describe(t, object)
				        .c_str(),
				    error->message != NULL ? error->message
				                           : "unknown error");
		}
		// Ends the whole pass. Objects of earlier rows stay in the object table; only the current
		// one is released.
		if (!ok) {
			mox_generic_deinit(t, object);
			mox_free(object);
			sqlite3_finalize(st);
			return false;
		}
	}
	sqlite3_finalize(st);
	return true;
}

bool
mox_generic_insert(const mox_type_info_t *t, mox_source_t *source, void *object,
    mox_error_t *error)
{
	auto *h = static_cast<mox_object_header_t *>(object);
	const char *stamp_failure = NULL;
	sqlite3_stmt *st;

	if (!prepare(source, t->insert_sql, &st, error))
		return false;
	if (sqlite3_bind_int64(st, 1, h->st.create) != SQLITE_OK)
		stamp_failure = "failed to set creation date";
	if (sqlite3_bind_int64(st, 2, h->st.modify) != SQLITE_OK &&
	    stamp_failure == NULL)
		stamp_failure = "failed to set modification date";
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		// The id is left to SQLite just for a new object. One with a previous version keeps its
		// id: version two of object 7 is stored as 7 again.
		bool assigned = c == t->autoincrement && h->previous == NULL;
		// Parameters count from 1 and the stamps take the first two, so column 0 binds at 3.
		if (!bind_column(c, st, (int)i + 3, object, assigned, error)) {
			sqlite3_finalize(st);
			return false;
		}
	}
	if (sqlite3_step(st) != SQLITE_DONE) {
		mox_source_failure(source, error);
		sqlite3_finalize(st);
		return false;
	}
	// Read before another insert on this connection can change it.
	sqlite3_int64 rowid = sqlite3_last_insert_rowid(source->md);
	if (h->previous == NULL && t->autoincrement != NULL)
		*mox_field_int(object, t->autoincrement) = rowid;
	sqlite3_finalize(st);
	if (stamp_failure != NULL)
		return mox_refuse(error, stamp_failure);
	return true;
}

bool
mox_generic_delete(const mox_type_info_t *t, mox_source_t *source, void *object,
    mox_error_t *error)
{
	sqlite3_stmt *st;

	if (!prepare(source, t->delete_sql, &st, error))
		return false;
	bool ok = true;
	// The DELETE has no stamps, so key 0 binds at parameter 1.
	for (size_t i = 0; ok && i < t->delete_keys.size(); i++) {
		// Key columns are "primary" or "not null": always required.
		ok = bind_column(
		    t->delete_keys[i], st, (int)i + 1, object, false, error);
	}
	// A DELETE that matches no row also ends in SQLITE_DONE, so an absent row counts as success.
	if (ok && sqlite3_step(st) != SQLITE_DONE)
		ok = mox_source_failure(source, error);
	sqlite3_finalize(st);
	return ok;
}
