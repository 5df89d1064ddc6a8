/*
 * The audit log's store: the SQLite table of entries and, in time order, the
 * list in memory that renderers walk without a lock.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "services/audit_internal.h"
#include "core/smr.h"
#include "base/log.h"

namespace rvl_audit_detail {
namespace {

// Keeps audit entries twice, as rows of an SQLite table and as a linked list that readers walk
// without a lock. store_open opens the connection, makes the table and fills the list from it;
// later entries come through entry_insert and list_append. rvl_audit_purge detaches expired
// entries from the head of the list, deletes their rows, and returns the delay to the next run.
// Detached entries go to the epoch reclaimer rather than straight to free, since a reader may
// still stand on one. db_mutex guards the shared connection and log_mutex changes to the list; the
// purge takes them one after the other, not nested.
const char create_sql[] =
    "CREATE TABLE if NOT EXISTS audit_entry(__create integer NOT NULL,"
    "__modify integer NOT NULL,id integer PRIMARY KEY UNIQUE,subsystem text "
    "NOT NULL,timestamp integer DEFAULT 0,uid integer DEFAULT 0,username text,"
    "namespace integer DEFAULT 0,result integer DEFAULT 0,universe text,"
    "message text NOT NULL,UNIQUE(id));";
// load_entries reads these columns by position, from 0 for __create to 10 for message, so a change
// of order here must be made there too.
const char select_sql[] =
    "SELECT __create,__modify,id,subsystem,timestamp,uid,username,namespace,"
    "result,universe,message FROM audit_entry";
// The id is bound as null, so SQLite assigns a fresh one and the REPLACE clause finds no row to
// replace.
const char insert_sql[] =
    "INSERT OR REPLACE INTO audit_entry(__create,__modify,id,subsystem,"
    "timestamp,uid,username,namespace,result,universe,message) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?)";
const char delete_sql[] = "DELETE FROM audit_entry where id = ?";

/* An operator holding a lock with the sqlite3 shell must not abort a login. */
constexpr int busy_timeout_ms = 5000;

// Ties a prepared statement to a scope, so that early returns finalize it too. sqlite3_close
// refuses a connection that still has open statements.
class Statement {
public:
	Statement(sqlite3 *db, const char *sql)
	{
		// After a failed prepare get() returns null, and the reason is read from the connection
		// with sqlite3_errmsg.
		if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) !=
		    SQLITE_OK)
			stmt_ = nullptr;
	}
	~Statement() { sqlite3_finalize(stmt_); }
	Statement(const Statement &) = delete;
	Statement &operator=(const Statement &) = delete;

	sqlite3_stmt *
	get() const
	{
		return stmt_;
	}

private:
	sqlite3_stmt *stmt_ = nullptr;
};

/* A copy of a column's text; an empty text becomes absent. */
bool
column_text(sqlite3_stmt *stmt, int col, char **out)
{
	const unsigned char *t = sqlite3_column_text(stmt, col);

	*out = nullptr;
	// Absent and empty both succeed with a null copy; only a failed strdup returns false.
	if (t == nullptr || *t == '\0')
		return true;
	*out = strdup(reinterpret_cast<const char *>(t));
	return *out != nullptr;
}

bool
load_entries(rvl_error_t *error)
{
	Statement stmt(source, select_sql);
	int rc;

	if (stmt.get() == nullptr)
		return rvl_error_printf(
		    error, EIO, "%s", sqlite3_errmsg(source));
	while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
		sqlite3_stmt *s = stmt.get();

		// The table may have existed before with looser columns, so the NOT NULL of create_sql is
		// checked again for each row. The type is asked before the text is read, because a
		// conversion can change the answer.
		if (sqlite3_column_type(s, 3) == SQLITE_NULL)
			return rvl_error_set(error,
			    "invalid column specification for subsystem",
			    EINVAL);
		if (sqlite3_column_type(s, 10) == SQLITE_NULL)
			return rvl_error_set(error,
			    "invalid column specification for message", EINVAL);
		auto *e = static_cast<audit_entry_t *>(
		    calloc(1, sizeof(audit_entry_t)));
		if (e == nullptr)
			return rvl_error_set(
			    error, "failed to buffer column", ENOMEM);
		mox_audit_entry_object_t *o = &e->object;
		o->create = sqlite3_column_int64(s, 0);
		o->modify = sqlite3_column_int64(s, 1);
		o->id = sqlite3_column_int64(s, 2);
		o->timestamp = sqlite3_column_int64(s, 4);
		o->uid = sqlite3_column_int64(s, 5);
		o->namespace_id = sqlite3_column_int64(s, 7);
		o->result = sqlite3_column_int64(s, 8);
		if (!column_text(s, 3, &o->subsystem) ||
		    !column_text(s, 6, &o->username) ||
		    !column_text(s, 9, &o->universe) ||
		    !column_text(s, 10, &o->message)) {
			// The entry is not in the list yet, so it can be freed directly; calloc left the texts
			// not reached as null.
			entry_free(e);
			return rvl_error_set(
			    error, "failed to buffer column", ENOMEM);
		}
		list_append(e);
	}
	if (rc != SQLITE_DONE)
		return rvl_error_printf(
		    error, EIO, "%s", sqlite3_errmsg(source));
	return true;
}

bool
bind_text(sqlite3_stmt *s, int col, const char *text)
{
	if (text == nullptr)
		return sqlite3_bind_null(s, col) == SQLITE_OK;
	// SQLITE_STATIC makes SQLite use the caller's bytes without copying, so the text must outlive
	// the statement's use of it.
	return sqlite3_bind_text(s, col, text, -1, SQLITE_STATIC) == SQLITE_OK;
}

} // namespace

sqlite3 *source;
audit_entry_t *log_head;
audit_entry_t *log_tail;
std::mutex log_mutex;
std::mutex db_mutex;

// Only for an entry no reader can reach: one never appended, or one the reclaimer hands back.
void
entry_free(audit_entry_t *e)
{
	free(e->object.subsystem);
	free(e->object.username);
	free(e->object.universe);
	free(e->object.message);
	free(e);
}

void
reclaim_entry(rvl_ck_entry_t *entry)
{
	audit_entry_t *e =
	    reinterpret_cast<audit_entry_t *>(reinterpret_cast<char *>(entry) -
	        offsetof(audit_entry_t, smr_entry));
	entry_free(e);
}

void
list_append(audit_entry_t *e)
{
	std::lock_guard<std::mutex> guard(log_mutex);

	// The link is cleared before the release store publishes the entry, so a reader that sees it
	// also sees its end of list and its contents.
	e->linkage = nullptr;
	if (log_tail == nullptr)
		__atomic_store_n(&log_head, e, __ATOMIC_RELEASE);
	else
		__atomic_store_n(&log_tail->linkage, e, __ATOMIC_RELEASE);
	log_tail = e;
}

bool
entry_insert(mox_audit_entry_object_t *o, rvl_error_t *error)
{
	if (o->subsystem == nullptr || *o->subsystem == '\0')
		return rvl_error_set(
		    error, "required field [subsystem] missing", EINVAL);
	if (o->message == nullptr || *o->message == '\0')
		return rvl_error_set(
		    error, "required field [message] missing", EINVAL);

	Statement stmt(source, insert_sql);
	sqlite3_stmt *s = stmt.get();
	if (s == nullptr)
		return rvl_error_printf(
		    error, EIO, "%s", sqlite3_errmsg(source));
	bool bound = sqlite3_bind_int64(s, 1, o->create) == SQLITE_OK &&
	    sqlite3_bind_int64(s, 2, o->modify) == SQLITE_OK &&
	    sqlite3_bind_null(s, 3) == SQLITE_OK &&
	    bind_text(s, 4, o->subsystem) &&
	    sqlite3_bind_int64(s, 5, o->timestamp) == SQLITE_OK &&
	    sqlite3_bind_int64(s, 6, o->uid) == SQLITE_OK &&
	    bind_text(s, 7, o->username) &&
	    sqlite3_bind_int64(s, 8, o->namespace_id) == SQLITE_OK &&
	    sqlite3_bind_int64(s, 9, o->result) == SQLITE_OK &&
	    bind_text(s, 10, o->universe) && bind_text(s, 11, o->message);
	if (!bound)
		return rvl_error_set(error, "failed to insert column", EINVAL);
	if (sqlite3_step(s) != SQLITE_DONE)
		return rvl_error_printf(
		    error, EIO, "%s", sqlite3_errmsg(source));
	// The row id belongs to the connection, not the statement; without db_mutex another insert
	// could come between and give its own.
	o->id = sqlite3_last_insert_rowid(source);
	return true;
}

bool
store_open(const char *path, rvl_error_t *error)
{
	rvl_log(RVL_LOG_DEBUG, "opening %s\n", path);
	sqlite3 *db = nullptr;
	int rc = sqlite3_open_v2(path, &db,
	    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
	    nullptr);
	if (rc != SQLITE_OK) {
		rvl_error_printf(error, EIO, "Failed to open audit log %s: %s",
		    path,
		    db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
		// Closed only after the message is built, since sqlite3_errmsg's text belongs to the
		// handle. Closing a null handle does nothing.
		sqlite3_close(db);
		return false;
	}
	sqlite3_busy_timeout(db, busy_timeout_ms);
	source = db;

	char *message = nullptr;
	if (sqlite3_exec(source, create_sql, nullptr, nullptr, &message) !=
	    SQLITE_OK) {
		rvl_error_printf(error, EIO,
		    "Failed to ensure audit entries: %s",
		    message != nullptr ? message : sqlite3_errmsg(source));
		sqlite3_free(message);
		return false;
	}

	rvl_error_t load_error = {};
	if (!load_entries(&load_error))
		return rvl_error_printf(error, rvl_error_code(&load_error),
		    "Failed to load audit log entries: %s",
		    rvl_error_message(&load_error));
	return true;
}

void
store_close(void)
{
	{
		std::lock_guard<std::mutex> guard(db_mutex);
		sqlite3_close(source);
		source = nullptr;
	}
	audit_entry_t *e;
	{
		std::lock_guard<std::mutex> guard(log_mutex);
		e = log_head;
		__atomic_store_n(&log_head, nullptr, __ATOMIC_RELEASE);
		log_tail = nullptr;
	}
	for (audit_entry_t *next; e != nullptr; e = next) {
		// Read first: once handed over, the entry may be freed.
		next = e->linkage;
		rvl_smr_call(&e->smr_entry, reclaim_entry);
	}
}

} // namespace rvl_audit_detail

using namespace rvl_audit_detail;

uint64_t
rvl_audit_purge(time_t now)
{
	uint64_t next = rvl_audit_interval;
	// With the default age of 15552000, a run at 20000000 has the threshold 4448000; an entry
	// stamped exactly 4448000 stays.
	int64_t threshold = (int64_t)now - (int64_t)rvl_audit_age;
	audit_entry_t *trash = nullptr, **trash_tail = &trash;
	unsigned int n = 0;

	rvl_log(RVL_LOG_INFO, "Audit purge has been triggered.\n");
	{
		std::lock_guard<std::mutex> guard(log_mutex);

		// Stops at the first entry that is young enough, so it relies on the oldest being at the
		// head. With 600 expired entries, successive runs take 257, 257 and 86.
		while (n < RVL_AUDIT_PURGE_BATCH && log_head != nullptr &&
		    log_head->object.timestamp < threshold) {
			audit_entry_t *e = log_head;

			__atomic_store_n(
			    &log_head, e->linkage, __ATOMIC_RELEASE);
			// A tail left behind would make the next append link to a detached entry and leave the
			// head null.
			if (log_head == nullptr)
				log_tail = nullptr;
			// The batch is chained through its own link; linkage stays untouched so that a reader
			// on a detached entry still finds its way to the rest.
			e->trash_linkage = nullptr;
			*trash_tail = e;
			trash_tail = &e->trash_linkage;
			n++;
		}
		/* The oldest survivor sets the next run, when it is younger. */
		if (log_head != nullptr &&
		    log_head->object.timestamp >= threshold) {
			// A survivor 40 seconds younger than the threshold gives a delay of 40. The configured
			// interval stands when the list is empty, the difference is 0, or expired entries
			// remain after a full batch.
			int64_t due = log_head->object.timestamp - threshold;
			if (due > 0)
				next = (uint64_t)due;
		}
	}

	if (trash != nullptr) {
		std::lock_guard<std::mutex> guard(db_mutex);
		/* One transaction for the batch: one sync instead of one per row. */
		bool batched = sqlite3_exec(source, "BEGIN", nullptr, nullptr,
		                   nullptr) == SQLITE_OK;
		Statement stmt(source, delete_sql);

		for (audit_entry_t *e = trash; e != nullptr;
		     e = e->trash_linkage) {
			sqlite3_stmt *s = stmt.get();
			// An entry whose insert failed still has id 0; deleting a row that does not exist also
			// ends in SQLITE_DONE.
			bool ok = s != nullptr &&
			    sqlite3_bind_int64(s, 1, e->object.id) ==
			        SQLITE_OK &&
			    sqlite3_step(s) == SQLITE_DONE;

			if (!ok)
				rvl_log(RVL_LOG_WARNING,
				    "Failed to delete entry (%lld): %s\n",
				    (long long)e->object.id,
				    sqlite3_errmsg(source));
			if (s != nullptr) {
				// A stepped statement must be reset before it can be bound again. This comes after
				// the logging, as a reset may change the connection's error text.
				sqlite3_reset(s);
				sqlite3_clear_bindings(s);
			}
		}
		if (batched &&
		    sqlite3_exec(source, "COMMIT", nullptr, nullptr, nullptr) !=
		        SQLITE_OK) {
			rvl_log(RVL_LOG_WARNING,
			    "Failed to delete entry (%lld): %s\n",
			    (long long)trash->object.id,
			    sqlite3_errmsg(source));
			// Ends the open transaction, so the next BEGIN can succeed. The rows stay in the
			// table, though their entries have left memory, and are loaded again at the next
			// store_open.
			sqlite3_exec(
			    source, "ROLLBACK", nullptr, nullptr, nullptr);
		}
	}
	for (audit_entry_t *e = trash, *next_e; e != nullptr; e = next_e) {
		next_e = e->trash_linkage;
		/* Renderers may still walk this entry. */
		rvl_smr_call(&e->smr_entry, reclaim_entry);
	}

	if (n > 0)
		rvl_log(RVL_LOG_INFO, "Purged %u items from audit log.\n", n);
	rvl_log(RVL_LOG_DEBUG, "Audit timer will fire in %ju seconds.\n",
	    (uintmax_t)next);
	return next;
}
