/*
 * Keeps an audit trail in two places at once: rows in one SQLite table and a linked list in
 * memory. Start-up opens the database and loads its rows into the list; each logged event is
 * inserted as a row first and then appended to the list, from which the JSON output is made. A
 * timer runs the purge, which unlinks expired entries, deletes their rows and picks the delay
 * until its next run. Writers are serialised by db_mutex and log_mutex, while readers walk the
 * list without a lock, so unlinked entries are freed only through rvl_smr_call.
 */
#include "core/audit.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include <json-c/json.h>
#include <sqlite3.h>

#include "cbuf.h"
#include "core/smr.h"
#include "core/timer.h"
#include "log.h"
#include "escape.h"
#include "json_access.h"

namespace {

// As an integer primary key, id is an alias of SQLite's row id, which is why entry_insert can take
// it from sqlite3_last_insert_rowid.
const char create_sql[] =
    "CREATE TABLE if NOT EXISTS audit_entry(__create integer NOT NULL,"
    "__modify integer NOT NULL,id integer PRIMARY KEY UNIQUE,subsystem text "
    "NOT NULL,timestamp integer DEFAULT 0,uid integer DEFAULT 0,username text,"
    "namespace integer DEFAULT 0,result integer DEFAULT 0,universe text,"
    "message text NOT NULL,UNIQUE(id));";
// load_entries reads these columns by position, counting from 0, so a change of order here must be
// made there too.
const char select_sql[] =
    "SELECT __create,__modify,id,subsystem,timestamp,uid,username,namespace,"
    "result,universe,message FROM audit_entry";
// Parameters count from 1 where the select's columns count from 0: subsystem is bound as 4 but
// read as 3.
const char insert_sql[] =
    "INSERT OR REPLACE INTO audit_entry(__create,__modify,id,subsystem,"
    "timestamp,uid,username,namespace,result,universe,message) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?)";
const char delete_sql[] = "DELETE FROM audit_entry where id = ?";

/* An operator holding a lock with the sqlite3 shell must not abort a login. */
constexpr int busy_timeout_ms = 5000;

// Indexed by the subsystem's enum value; the bound of 2 in rvl_audit_log must grow with this
// array.
const char *const subsystem_text[] = {"configuration", "login"};

// Borrowed, not owned. While it is null, rvl_audit_log records no user or universe.
const rvl_audit_identity_ops_t *identity;

unsigned int rvl_audit_interval = RVL_AUDIT_INTERVAL_DEFAULT;
unsigned int rvl_audit_age = RVL_AUDIT_AGE_DEFAULT;
char *rvl_audit_path;
// Null while auditing is off, which rvl_audit_log takes as its cue to do nothing.
sqlite3 *source;
rvl_io_timer_t *audit_timer;

/* Oldest first. Appends and detaching take log_mutex; renderers take nothing. */
audit_entry_t *log_head;
// Null exactly when log_head is null, as seen under log_mutex; list_append relies on it to
// recognise an empty list.
audit_entry_t *log_tail;
std::mutex log_mutex;
/*
 * Statements on the one shared connection, so that an insert and the row id
 * read after it belong together.
 */
std::mutex db_mutex;

// Owns a prepared statement for one scope. Copying is disabled because two owners would finalize
// the same statement twice.
class Statement {
public:
	Statement(sqlite3 *db, const char *sql)
	{
		// A failed prepare shows only as a null get(), so callers test that before they bind or
		// step.
		if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
			stmt_ = nullptr;
	}
	~Statement() { sqlite3_finalize(stmt_); }
	Statement(const Statement &) = delete;
	Statement &operator=(const Statement &) = delete;

	sqlite3_stmt *get() const { return stmt_; }

private:
	sqlite3_stmt *stmt_ = nullptr;
};

// Copes with a half-filled entry, since calloc left the unset strings null. Call it directly only
// for an entry that never reached the list; others go through entry_reclaim.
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
entry_reclaim(rvl_ck_entry_t *entry)
{
	// The callback receives the address of the embedded smr_entry, so its offset is subtracted to
	// get back to the start of the allocation.
	audit_entry_t *e = reinterpret_cast<audit_entry_t *>(
	    reinterpret_cast<char *>(entry) - offsetof(audit_entry_t, smr_entry));
	entry_free(e);
}

void
list_append(audit_entry_t *e)
{
	std::lock_guard<std::mutex> guard(log_mutex);

	// Must be cleared before the release store below makes the entry reachable, or a renderer
	// could follow a stale link.
	e->linkage = nullptr;
	if (log_tail == nullptr)
		__atomic_store_n(&log_head, e, __ATOMIC_RELEASE);
	else
		__atomic_store_n(&log_tail->linkage, e, __ATOMIC_RELEASE);
	// Only writers under the lock use the tail, so a plain store is enough.
	log_tail = e;
}

/* A copy of a column's text; an empty text becomes absent. */
bool
column_text(sqlite3_stmt *stmt, int col, char **out)
{
	// SQLite owns this text and may discard it at the next step, hence the copy below.
	const unsigned char *t = sqlite3_column_text(stmt, col);

	*out = nullptr;
	if (t == nullptr || *t == '\0')
		return true;
	*out = strdup(reinterpret_cast<const char *>(t));
	return *out != nullptr;
}

// Appends one list entry per row. On failure the rows read so far stay in the list, which is
// acceptable because the caller then ends the process.
bool
load_entries(const char **error)
{
	Statement stmt(source, select_sql);
	int rc;

	if (stmt.get() == nullptr) {
		*error = sqlite3_errmsg(source);
		return false;
	}
	while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
		sqlite3_stmt *s = stmt.get();

		// Tested here because column_text reports a NULL column as success with an absent string.
		if (sqlite3_column_type(s, 3) == SQLITE_NULL) {
			*error = "invalid column specification for subsystem";
			return false;
		}
		if (sqlite3_column_type(s, 10) == SQLITE_NULL) {
			*error = "invalid column specification for message";
			return false;
		}
		auto *e = static_cast<audit_entry_t *>(calloc(1, sizeof(audit_entry_t)));
		if (e == nullptr) {
			*error = "failed to buffer column";
			return false;
		}
		mox_audit_entry_object_t *o = &e->object;
		o->create = sqlite3_column_int64(s, 0);
		o->modify = sqlite3_column_int64(s, 1);
		o->id = sqlite3_column_int64(s, 2);
		o->timestamp = sqlite3_column_int64(s, 4);
		o->uid = sqlite3_column_int64(s, 5);
		o->namespace_id = sqlite3_column_int64(s, 7);
		o->result = sqlite3_column_int64(s, 8);
		// The chain stops at the first failed copy; the strings after it are still null, so
		// entry_free releases just what was copied.
		if (!column_text(s, 3, &o->subsystem) || !column_text(s, 6, &o->username) ||
		    !column_text(s, 9, &o->universe) || !column_text(s, 10, &o->message)) {
			entry_free(e);
			*error = "failed to buffer column";
			return false;
		}
		list_append(e);
	}
	// The loop ends on any code but SQLITE_ROW. Only SQLITE_DONE means that the whole table was
	// read; a busy or I/O error would otherwise pass for a short log.
	if (rc != SQLITE_DONE) {
		*error = sqlite3_errmsg(source);
		return false;
	}
	return true;
}

bool
bind_text(sqlite3_stmt *s, int col, const char *text)
{
	if (text == nullptr)
		return sqlite3_bind_null(s, col) == SQLITE_OK;
	// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the text must outlive the
	// statement's use. The entry's strings do in entry_insert.
	return sqlite3_bind_text(s, col, text, -1, SQLITE_STATIC) == SQLITE_OK;
}

/* Inserts the entry and takes its row id; the caller holds db_mutex. */
bool
entry_insert(mox_audit_entry_object_t *o, const char **error)
{
	// Both required fields are checked before the database is touched. rvl_audit_log treats a
	// refusal as fatal, so an empty message ends the process.
	if (o->subsystem == nullptr || *o->subsystem == '\0') {
		*error = "required field [subsystem] missing";
		return false;
	}
	if (o->message == nullptr || *o->message == '\0') {
		*error = "required field [message] missing";
		return false;
	}

	Statement stmt(source, insert_sql);
	sqlite3_stmt *s = stmt.get();
	if (s == nullptr) {
		*error = sqlite3_errmsg(source);
		return false;
	}
	// Parameter 3, the id, is bound to null so that SQLite assigns the next row id itself.
	bool bound = sqlite3_bind_int64(s, 1, o->create) == SQLITE_OK &&
	    sqlite3_bind_int64(s, 2, o->modify) == SQLITE_OK &&
	    sqlite3_bind_null(s, 3) == SQLITE_OK &&
	    bind_text(s, 4, o->subsystem) &&
	    sqlite3_bind_int64(s, 5, o->timestamp) == SQLITE_OK &&
	    sqlite3_bind_int64(s, 6, o->uid) == SQLITE_OK &&
	    bind_text(s, 7, o->username) &&
	    sqlite3_bind_int64(s, 8, o->namespace_id) == SQLITE_OK &&
	    sqlite3_bind_int64(s, 9, o->result) == SQLITE_OK &&
	    bind_text(s, 10, o->universe) &&
	    bind_text(s, 11, o->message);
	if (!bound) {
		*error = "failed to insert column";
		return false;
	}
	if (sqlite3_step(s) != SQLITE_DONE) {
		*error = sqlite3_errmsg(source);
		return false;
	}
	// The value belongs to the connection's latest insert, so another thread's insert in between
	// would give this entry the wrong id.
	o->id = sqlite3_last_insert_rowid(source);
	return true;
}

// A null result means either absent text or a failed copy; only the flag tells them apart. It is
// set but never cleared, so several calls can share one.
char *
copy_nonempty(const char *text, bool *failed)
{
	if (text == nullptr || *text == '\0')
		return nullptr;
	char *copy = strdup(text);
	if (copy == nullptr)
		*failed = true;
	return copy;
}

// Keeps the purge going: each run takes the delay for the following one from rvl_audit_purge and
// arms the timer again.
void
audit_purge_timer(rvl_io_timer_t *timer)
{
	uint64_t next = rvl_audit_purge(time(nullptr));

	if (!rvl_io_timer_reset(timer, (int64_t)next) || !rvl_io_timer_arm(timer))
		rvl_log(RVL_LOG_WARNING, "Audit timer is not firing.\n");
}

/* A text member: escaped between quotes, or the bare word null. */
int
print_text(rvl_cbuf_t **buffer, const char *prefix, const char *text)
{
	if (text == nullptr)
		return rvl_cbuf_printf(buffer, "%snull", prefix);
	char *escaped = nullptr;
	if (!rvl_string_json_escape(&escaped, text))
		return -1;
	int r = rvl_cbuf_printf(buffer, "%s\"%s\"", prefix, escaped);
	free(escaped);
	return r;
}

// Writes one object and stops at the first failed write, leaving the partial text in the buffer.
// Up to the message each member brings its own leading comma; from __create on the comma trails
// instead.
bool
entry_to_json(rvl_cbuf_t **b, const mox_audit_entry_object_t *o)
{
	return rvl_cbuf_printf(b, "{\n    \"id\" : %lld", (long long)o->id) >= 0 &&
	    print_text(b, ",\n    \"subsystem\" : ", o->subsystem) >= 0 &&
	    rvl_cbuf_printf(b, ",\n    \"timestamp\" : %lld", (long long)o->timestamp) >= 0 &&
	    rvl_cbuf_printf(b, ",\n    \"uid\" : %lld", (long long)o->uid) >= 0 &&
	    print_text(b, ",\n    \"username\" : ", o->username) >= 0 &&
	    rvl_cbuf_printf(b, ",\n    \"namespace\" : %lld", (long long)o->namespace_id) >= 0 &&
	    rvl_cbuf_printf(b, ",\n    \"result\" : %lld", (long long)o->result) >= 0 &&
	    print_text(b, ",\n    \"universe\" : ", o->universe) >= 0 &&
	    print_text(b, ",\n    \"message\" : ", o->message) >= 0 &&
	    rvl_cbuf_printf(b, ",\n    \"__create\":%jd,", (intmax_t)o->create) >= 0 &&
	    rvl_cbuf_printf(b, "\n    \"__modify\":%jd,", (intmax_t)o->modify) >= 0 &&
	    rvl_cbuf_printf(b, "\n    \"__state\" : {\n") >= 0 &&
	    rvl_cbuf_printf(b, "    }\n") >= 0 &&
	    rvl_cbuf_printf(b, "}\n") >= 0;
}

/* An unsigned setting; absent or not an unsigned integer: the default. */
unsigned int
config_uint(json_object *block, const char *key, unsigned int dflt)
{
	uint32_t n;

	if (!rvl_json_get_uint(&n, block, key, nullptr))
		return dflt;
	// Zero is raised to 1, so a configured interval or age is at least one second.
	return n == 0 ? 1 : n;
}

[[noreturn]] void
start_failed(void)
{
	exit(1);
}

} // namespace

// Only the pointer is stored, so the table must stay valid for as long as events are logged.
void
rvl_audit_identity_ops_set(const rvl_audit_identity_ops_t *ops)
{
	identity = ops;
}

// Without an "audit" object the function returns early and auditing stays off. Once there is one,
// a failure to open, create, load or arm ends the process. Entries are loaded before the timer
// exists, so the first purge sees the full list.
void
rvl_audit_subsystem_init(struct json_object *configuration)
{
	json_object *block;

	if (configuration == nullptr ||
	    !json_object_object_get_ex(configuration, "audit", &block) ||
	    !json_object_is_type(block, json_type_object))
		return;

	const char *path;
	if (rvl_json_get_string(&path, block, "path", nullptr))
		rvl_audit_path = strdup(path);
	rvl_audit_interval = config_uint(block, "interval_seconds",
	    RVL_AUDIT_INTERVAL_DEFAULT);
	rvl_audit_age = config_uint(block, "age_seconds", RVL_AUDIT_AGE_DEFAULT);
	rvl_log(RVL_LOG_INFO, "Audit log is enabled at %s (age=%u, interval=%u).\n",
	    rvl_audit_path != nullptr ? rvl_audit_path : "(null)", rvl_audit_age,
	    rvl_audit_interval);

	/* An empty file name would be a temporary database lost at restart. */
	if (rvl_audit_path == nullptr || *rvl_audit_path == '\0') {
		rvl_log(RVL_LOG_ERROR, "Failed to open audit log %s: %s\n", "(null)",
		    "no path given");
		start_failed();
	}
	rvl_log(RVL_LOG_DEBUG, "opening %s\n", rvl_audit_path);
	sqlite3 *db = nullptr;
	// FULLMUTEX protects single calls on the connection; db_mutex is still needed for sequences
	// that belong together.
	int rc = sqlite3_open_v2(rvl_audit_path, &db,
	    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
	if (rc != SQLITE_OK) {
		// A failed open usually still returns a handle, which holds the error text and must be
		// closed. It is null when memory ran out, hence the fallback to the result code.
		rvl_log(RVL_LOG_ERROR, "Failed to open audit log %s: %s\n",
		    rvl_audit_path, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
		sqlite3_close(db);
		start_failed();
	}
	sqlite3_busy_timeout(db, busy_timeout_ms);
	source = db;

	char *message = nullptr;
	if (sqlite3_exec(source, create_sql, nullptr, nullptr, &message) != SQLITE_OK) {
		rvl_log(RVL_LOG_ERROR, "Failed to ensure audit entries: %s\n",
		    message != nullptr ? message : sqlite3_errmsg(source));
		// The text was allocated by SQLite and has to go back through sqlite3_free, which accepts
		// null.
		sqlite3_free(message);
		start_failed();
	}

	const char *error = nullptr;
	if (!load_entries(&error)) {
		rvl_log(RVL_LOG_ERROR, "Failed to load audit log entries: %s\n", error);
		start_failed();
	}

	audit_timer = rvl_io_timer_delay_create(rvl_audit_interval,
	    audit_purge_timer, 0);
	if (audit_timer == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Timer creation failed.\n");
		start_failed();
	}
	if (!rvl_io_timer_arm(audit_timer)) {
		rvl_log(RVL_LOG_ERROR, "Failed to arm audit timer.\n");
		start_failed();
	}
}

// Takes the timer down first, because its callback uses both the connection and the list. Each
// step tolerates its resource being absent, so this also works when auditing was never enabled.
void
rvl_audit_subsystem_deinit(void)
{
	if (audit_timer != nullptr) {
		if (rvl_io_timer_is_armed(audit_timer))
			rvl_io_timer_disarm(audit_timer);
		rvl_io_timer_destroy(audit_timer);
		audit_timer = nullptr;
	}
	{
		std::lock_guard<std::mutex> guard(db_mutex);
		sqlite3_close(source);
		source = nullptr;
	}
	audit_entry_t *e;
	{
		// The list is only detached under the lock. The entries keep their links, so a renderer
		// already among them can finish its walk.
		std::lock_guard<std::mutex> guard(log_mutex);
		e = log_head;
		__atomic_store_n(&log_head, nullptr, __ATOMIC_RELEASE);
		log_tail = nullptr;
	}
	for (audit_entry_t *next; e != nullptr; e = next) {
		// Read the link first: once handed over, the entry may be freed.
		next = e->linkage;
		rvl_smr_call(&e->smr_entry, entry_reclaim);
	}
	free(rvl_audit_path);
	rvl_audit_path = nullptr;
	rvl_audit_interval = RVL_AUDIT_INTERVAL_DEFAULT;
	rvl_audit_age = RVL_AUDIT_AGE_DEFAULT;
}

// Records one event, or aborts the process if it cannot. The row is written before the entry joins
// the list, so renderers never see an entry without its id.
void
rvl_audit_log(const struct rvl_universe *universe, const struct rvl_user *user,
    enum rvl_audit_subsystem subsystem, enum rvl_audit_result result,
    const char *fmt, ...)
{
	if (source == nullptr)
		return;

	// Zeroed memory supplies the values for an event without user or universe: ids of 0 and null
	// names.
	auto *e = static_cast<audit_entry_t *>(calloc(1, sizeof(audit_entry_t)));
	if (e == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Audit entry insertion failed: %s\n",
		    "failed to duplicate value");
		abort();
	}
	mox_audit_entry_object_t *o = &e->object;
	bool failed = false;

	o->timestamp = time(nullptr);
	// The cast turns a negative value into a large one, so a single comparison rejects both ends
	// of the range.
	o->subsystem = strdup((unsigned)subsystem < 2 ? subsystem_text[subsystem] :
	    "unknown");
	failed |= o->subsystem == nullptr;

	va_list ap;
	va_start(ap, fmt);
	int r = vasprintf(&o->message, fmt, ap);
	va_end(ap);
	if (r < 0) {
		rvl_log(RVL_LOG_ERROR, "Audit log message failed: %s\n", fmt);
		abort();
	}
	if (user != nullptr && identity != nullptr) {
		o->username = copy_nonempty(identity->user_name(user), &failed);
		o->uid = identity->user_id(user);
	}
	if (universe != nullptr && identity != nullptr) {
		o->universe = copy_nonempty(identity->universe_name(universe), &failed);
		o->namespace_id = identity->universe_id(universe);
	}
	o->result = result;

	// Stands when a copy failed and the insert is skipped; entry_insert replaces it with its own
	// reason.
	const char *error = "failed to duplicate value";
	if (!failed) {
		// Held across list_append as well, so that list order follows row id order. This is the
		// one place where both mutexes are held, db_mutex first.
		std::lock_guard<std::mutex> guard(db_mutex);

		if (entry_insert(o, &error)) {
			list_append(e);
			return;
		}
	}
	rvl_log(RVL_LOG_ERROR, "Audit entry insertion failed: %s\n", error);
	abort();
}

// Writes a JSON array of the entries of one universe, or of all when universe_id is 0. The acquire
// loads pair with the release stores in list_append, so an entry's fields are complete once it is
// reachable.
bool
rvl_audit_render(rvl_cbuf_t **buffer, int64_t universe_id)
{
	bool first = true;

	if (rvl_cbuf_printf(buffer, "[") < 0)
		return false;
	for (const audit_entry_t *e = __atomic_load_n(&log_head, __ATOMIC_ACQUIRE);
	    e != nullptr; e = __atomic_load_n(&e->linkage, __ATOMIC_ACQUIRE)) {
		if (universe_id != 0 && e->object.namespace_id != universe_id)
			continue;
		if (!first && rvl_cbuf_printf(buffer, ",") < 0)
			return false;
		if (!entry_to_json(buffer, &e->object))
			return false;
		// Set only after an entry was written, so skipped ones cause no stray comma.
		first = false;
	}
	return rvl_cbuf_printf(buffer, "]") >= 0;
}

// Removes entries older than the configured age and returns the seconds until the next run. With
// now 1000 and age 600 the threshold is 400: a timestamp of 399 goes and 400 stays. If the oldest
// one left has 450, the result is 50. A difference of 0, an empty list or a full batch with
// expired entries remaining gives the interval.
uint64_t
rvl_audit_purge(time_t now)
{
	uint64_t next = rvl_audit_interval;
	int64_t threshold = (int64_t)now - (int64_t)rvl_audit_age;
	// trash_tail points at the link to fill next, so the first entry needs no special case.
	audit_entry_t *trash = nullptr, **trash_tail = &trash;
	unsigned int n = 0;

	rvl_log(RVL_LOG_INFO, "Audit purge has been triggered.\n");
	{
		std::lock_guard<std::mutex> guard(log_mutex);

		// Stops at the first entry young enough, so it depends on the list's order. The batch
		// limit bounds how long appends are kept waiting.
		while (n < RVL_AUDIT_PURGE_BATCH && log_head != nullptr &&
		    log_head->object.timestamp < threshold) {
			audit_entry_t *e = log_head;

			// The entry's own linkage stays as it is: a renderer standing on it still finds the
			// rest of the list. That is why the trash chain has a separate link.
			__atomic_store_n(&log_head, e->linkage, __ATOMIC_RELEASE);
			if (log_head == nullptr)
				log_tail = nullptr;
			e->trash_linkage = nullptr;
			*trash_tail = e;
			trash_tail = &e->trash_linkage;
			n++;
		}
		/* The oldest survivor sets the next run, when it is younger. */
		if (log_head != nullptr && log_head->object.timestamp >= threshold) {
			int64_t due = log_head->object.timestamp - threshold;
			if (due > 0)
				next = (uint64_t)due;
		}
	}

	// log_mutex has been released by now. Taking db_mutex while holding it would reverse the order
	// in rvl_audit_log and could deadlock.
	if (trash != nullptr) {
		std::lock_guard<std::mutex> guard(db_mutex);
		/* One transaction for the batch: one sync instead of one per row. */
		bool batched = sqlite3_exec(source, "BEGIN", nullptr, nullptr,
		    nullptr) == SQLITE_OK;
		Statement stmt(source, delete_sql);

		for (audit_entry_t *e = trash; e != nullptr; e = e->trash_linkage) {
			sqlite3_stmt *s = stmt.get();
			bool ok = s != nullptr &&
			    sqlite3_bind_int64(s, 1, e->object.id) == SQLITE_OK &&
			    sqlite3_step(s) == SQLITE_DONE;

			// A failed delete does not stop the batch. The entry still leaves memory, but its row
			// remains and is loaded again at the next start.
			if (!ok)
				rvl_log(RVL_LOG_WARNING, "Failed to delete entry (%lld): %s\n",
				    (long long)e->object.id, sqlite3_errmsg(source));
			if (s != nullptr) {
				// A stepped statement must be reset before it can be bound again for the next id.
				sqlite3_reset(s);
				sqlite3_clear_bindings(s);
			}
		}
		// If BEGIN failed there is nothing to commit, as each delete then took effect by itself.
		if (batched && sqlite3_exec(source, "COMMIT", nullptr, nullptr,
		    nullptr) != SQLITE_OK) {
			rvl_log(RVL_LOG_WARNING, "Failed to delete entry (%lld): %s\n",
			    (long long)trash->object.id, sqlite3_errmsg(source));
			// A failed commit can leave the transaction open, and later inserts would then fall
			// into it.
			sqlite3_exec(source, "ROLLBACK", nullptr, nullptr, nullptr);
		}
	}
	for (audit_entry_t *e = trash, *next_e; e != nullptr; e = next_e) {
		next_e = e->trash_linkage;
		/* Renderers may still walk this entry. */
		rvl_smr_call(&e->smr_entry, entry_reclaim);
	}

	if (n > 0)
		rvl_log(RVL_LOG_INFO, "Purged %u items from audit log.\n", n);
	rvl_log(RVL_LOG_DEBUG, "Audit timer will fire in %ju seconds.\n",
	    (uintmax_t)next);
	return next;
}
