// The symbol, missing-symbol and archive indexes of a symbol database:
// lazy loading from symbols.db, lock-free lookups, write-through rows and
// the private journal's record codec.
#include "symstore/symdb_cache.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include <sqlite3.h>

#include "base/log.h"
#include "core/set.h"
#include "symstore/symdb.h"

namespace {

// Starting size of each hash set, handed to rvl_ck_hs_init by the two caches that have one; the
// archive cache is only a list.
constexpr unsigned long SET_CAPACITY = 256;
// The sets hold pointers to whole entries and allow one writer at a time beside concurrent
// readers. Writers therefore serialise on the cache's mutex, while lookups take no lock.
constexpr unsigned int SET_MODE = CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC;

// The refresh functions read columns by position, so the order here is part of the contract:
// __create and __modify come first for header_times, then the id at 2 and the row's own columns.
// Moving a column means changing the matching lambda.
const char *const SQL_LOAD_SYMBOLS =
    "SELECT "
    "__create,__modify,id,tag,debug_file,debug_id,symbol_file,archive_id,"
    "file_size,upload_time,extract_time,convert_time FROM symbol";
const char *const SQL_LOAD_MISSING =
    "SELECT __create,__modify,id,timestamp,debug_file,debug_id FROM "
    "missing_symbol";
const char *const SQL_LOAD_ARCHIVES =
    "SELECT "
    "__create,__modify,oid,tag,upload_time,file_size,status,num_new,num_dup,"
    "num_bad,errors FROM archive";
// Parameters 1 and 2 are bound by prepare and 3 by bind_id; the writers bind the rest by number.
// Reordering the column list silently stores values under the wrong names unless symbol_row_write
// changes with it.
const char *const SQL_WRITE_SYMBOL =
    "INSERT OR REPLACE INTO "
    "symbol(__create,__modify,id,tag,debug_file,debug_id,"
    "symbol_file,archive_id,file_size,upload_time,extract_time,convert_time) "
    "VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?)";
const char *const SQL_WRITE_MISSING =
    "INSERT OR REPLACE INTO "
    "missing_symbol(__create,__modify,id,timestamp,debug_file,"
    "debug_id) VALUES (?,?,?,?,?,?)";
const char *const SQL_WRITE_ARCHIVE =
    "INSERT OR REPLACE INTO "
    "archive(__create,__modify,oid,tag,upload_time,file_size,"
    "status,num_new,num_dup,num_bad,errors) VALUES (?,?,?,?,?,?,?,?,?,?,?)";
const char *const SQL_RESOLVE_MISSING =
    "DELETE FROM missing_symbol where id = ?";

// Two null pointers count as equal and a null differs from any string, the empty one included.
bool
same(const char *a, const char *b)
{
	if (a == nullptr || b == nullptr)
		return a == b;
	return strcmp(a, b) == 0;
}

// Lets hashing, logging and encoding treat an absent text as an empty one.
const char *
text(const char *s)
{
	return s != nullptr ? s : "";
}

// Copies a text for an entry to own. Null and empty both give null without being a failure. The
// flag is only ever set, not cleared, so several copies can share one and be checked together at
// the end.
char *
dup_or_null(const char *s, bool *failed)
{
	if (s == nullptr || s[0] == '\0')
		return nullptr;
	char *d = strdup(s);
	if (d == nullptr)
		*failed = true;
	return d;
}

// Hashes the joined key, for example "anon/app.pdb/1234". The hash only picks where to look;
// symbol_equal decides, so two different triples that join to the same text still remain separate
// entries.
unsigned long
symbol_hash(const void *object, unsigned long seed)
{
	auto *e = static_cast<const rvl_symbol_object_t *>(object);
	char key[4096 * 3];
	int n = snprintf(key, sizeof key, "%s/%s/%s", text(e->object.tag),
	    text(e->object.debug_file), text(e->object.debug_id));
	// A key too long for the buffer hashes to 0 rather than being cut. Such entries share a hash
	// and are told apart by symbol_equal, so lookups stay correct and are only slower.
	if (n < 0 || (size_t)n >= sizeof key)
		return 0;
	return (unsigned long)rvl_murmur_hash64a(key, (size_t)n, seed);
}

// The identity of a symbol is tag, debug file and debug id. The symbol file, sizes and times are
// not part of it, which is what lets rvl_symbol_insert update an entry in place without rehashing
// it.
bool
symbol_equal(const void *a, const void *b)
{
	auto *x = static_cast<const rvl_symbol_object_t *>(a);
	auto *y = static_cast<const rvl_symbol_object_t *>(b);
	return same(x->object.debug_id, y->object.debug_id) &&
	    same(x->object.tag, y->object.tag) &&
	    same(x->object.debug_file, y->object.debug_file);
}

// Only the identifier is hashed, although missing_equal also compares the debug file. Equal
// entries still hash alike, as the set requires; the same identifier under two file names gives
// two entries with one hash.
unsigned long
missing_hash(const void *object, unsigned long seed)
{
	auto *e = static_cast<const rvl_missing_symbol_object_t *>(object);
	const char *id = text(e->object.debug_id);
	return (unsigned long)rvl_murmur_hash64a(id, strlen(id), seed);
}

bool
missing_equal(const void *a, const void *b)
{
	auto *x = static_cast<const rvl_missing_symbol_object_t *>(a);
	auto *y = static_cast<const rvl_missing_symbol_object_t *>(b);
	return same(x->object.debug_id, y->object.debug_id) &&
	    same(x->object.debug_file, y->object.debug_file);
}

// Holds the database's SQL lock for a scope. Take it before reading source->md: the connection may
// be closed for other projects and is opened again on entry, and it stays open only until the
// matching leave. It nests, since the lock is recursive.
class SqlLock {
public:
	explicit SqlLock(rvl_symdb_t *db) : db_(db)
	{
		rvl_symdb_sql_enter(db_);
	}
	~SqlLock() { rvl_symdb_sql_leave(db_); }
	SqlLock(const SqlLock &) = delete;
	SqlLock &operator=(const SqlLock &) = delete;

private:
	rvl_symdb_t *db_;
};

// Sets the fields common to every entry. The path is kept as a pointer, so callers pass string
// literals. The times and the previous link are left alone and must come from the caller's zeroed
// or copied object.
void
header_init(mox_object_header_t *h, const char *path, int32_t type,
    mox_source_t *source)
{
	h->path = path;
	h->id = type;
	h->source = source;
	h->ns = -1;
}

// A text column: false (with the message) for NULL or a failed copy.
bool
column_text(
    char **out, sqlite3_stmt *st, int col, const char *name, rvl_error_t *error)
{
	if (sqlite3_column_type(st, col) == SQLITE_NULL)
		return rvl_error_printf(
		    error, 0, "invalid column specification for %s", name);
	const char *v =
	    reinterpret_cast<const char *>(sqlite3_column_text(st, col));
	// Empty text passes as success and leaves a null pointer in the entry; only a NULL column or a
	// failed copy is refused.
	bool failed = false;
	*out = dup_or_null(v, &failed);
	if (failed)
		return rvl_error_set(error, "failed to buffer column", ENOMEM);
	return true;
}

// Prepares a statement and binds the header's two times; the row's own
// columns follow from index 3.
sqlite3_stmt *
prepare(mox_source_t *source, const char *sql, const mox_object_header_t *h,
    rvl_error_t *error)
{
	sqlite3_stmt *st = nullptr;
	// Reads source->md, so the caller must already hold a SqlLock. The statement returned belongs
	// to the caller, who ends it through step_done or sqlite3_finalize.
	if (sqlite3_prepare_v2(source->md, sql, -1, &st, nullptr) !=
	    SQLITE_OK) {
		rvl_error_printf(error, 0, "%s", sqlite3_errmsg(source->md));
		sqlite3_finalize(st);
		return nullptr;
	}
	// Statements without a header, the loads and the delete, have no time parameters and pass null
	// here; otherwise their own parameters would be overwritten.
	if (h != nullptr) {
		if (sqlite3_bind_int64(st, 1, (int64_t)h->st.create) !=
		    SQLITE_OK)
			rvl_error_set(error, "failed to set creation date", 0);
		if (sqlite3_bind_int64(st, 2, (int64_t)h->st.modify) !=
		    SQLITE_OK)
			rvl_error_set(
			    error, "failed to set modification date", 0);
	}
	return st;
}

// Refuses null and empty text before SQLite sees it, so a row never gets a blank key column
// through this path and the message names the field.
bool
bind_required(sqlite3_stmt *st, int col, const char *value, const char *name,
    rvl_error_t *error)
{
	if (value == nullptr || value[0] == '\0')
		return rvl_error_printf(
		    error, 0, "required field [%s] missing", name);
	// SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on how
	// long the entry's string lives.
	if (sqlite3_bind_text(st, col, value, -1, SQLITE_TRANSIENT) !=
	    SQLITE_OK)
		return rvl_error_set(error, "failed to insert column", 0);
	return true;
}

// Binds consecutive parameters starting at first: five values from 8 fill 8 to 12. The order of
// the list must match the order of the columns in the statement.
bool
bind_ints(sqlite3_stmt *st, int first, std::initializer_list<int64_t> values,
    rvl_error_t *error)
{
	int col = first;
	for (int64_t v : values)
		if (sqlite3_bind_int64(st, col++, v) != SQLITE_OK)
			return rvl_error_set(
			    error, "failed to insert column", 0);
	return true;
}

// A header whose previous link points to itself marks an object that already has a row. Any other
// value, null included, means a new row.
bool
bind_id(sqlite3_stmt *st, int col, const mox_object_header_t *h, int64_t id,
    rvl_error_t *error)
{
	// A row rewritten in place keeps its id; a new row gets one from SQLite.
	int rc = h->previous == h ? sqlite3_bind_int64(st, col, id)
	                          : sqlite3_bind_null(st, col);
	if (rc != SQLITE_OK)
		return rvl_error_set(error, "failed to insert column", 0);
	return true;
}

// Runs a statement that returns no rows and finalizes it on both paths, so the caller must not
// touch it afterwards. The error text is fetched first, because it belongs to the connection's
// latest call.
bool
step_done(mox_source_t *source, sqlite3_stmt *st, rvl_error_t *error)
{
	int rc = sqlite3_step(st);
	if (rc != SQLITE_DONE) {
		rvl_error_printf(error, 0, "%s", sqlite3_errmsg(source->md));
		sqlite3_finalize(st);
		return false;
	}
	sqlite3_finalize(st);
	return true;
}

// Writes one symbol as a new row or over its old one, as the previous link says. Called under the
// symbol cache's mutex; the SQL lock is taken inside it, and other writers here keep that order.
bool
symbol_row_write(mox_source_t *source, rvl_symdb_t *db, mox_symbol_object_t *o,
    rvl_error_t *error)
{
	SqlLock lock(db);
	sqlite3_stmt *st = prepare(source, SQL_WRITE_SYMBOL, &o->header, error);
	if (st == nullptr)
		return false;
	if (!bind_id(st, 3, &o->header, o->id, error) ||
	    !bind_required(st, 4, o->tag, "tag", error) ||
	    !bind_required(st, 5, o->debug_file, "debug_file", error) ||
	    !bind_required(st, 6, o->debug_id, "debug_id", error) ||
	    !bind_required(st, 7, o->symbol_file, "symbol_file", error) ||
	    !bind_ints(st, 8,
	        {o->archive_id, o->file_size, o->upload_time, o->extract_time,
	            o->convert_time},
	        error)) {
		// Binding failed before step_done could take over the statement, so it is released here.
		sqlite3_finalize(st);
		return false;
	}
	if (!step_done(source, st, error))
		return false;
	// The SQL lock is still held, which is what makes this id ours: the value is per connection
	// and another insert would replace it. A rewritten row keeps the id it had.
	if (o->header.previous != &o->header)
		o->id = sqlite3_last_insert_rowid(source->md);
	return true;
}

// Under the missing-symbol index's mutex.
bool
missing_row_write(mox_source_t *source, rvl_symdb_t *db,
    rvl_missing_symbol_object_t *e, rvl_error_t *error)
{
	mox_missing_symbol_object_t *o = &e->object;
	if (o->debug_file == nullptr || o->debug_file[0] == '\0')
		return rvl_error_set(
		    error, "required field [debug_file] missing", 0);
	if (o->debug_id == nullptr || o->debug_id[0] == '\0')
		return rvl_error_set(
		    error, "required field [debug_id] missing", 0);
	// Marked before the row is written. A concurrent rvl_symbol_insert that sees the flag then
	// waits for the index's mutex, and so deletes the finished row by its final id instead of
	// passing it over.
	e->flag.fetch_or(RVL_MISSING_SYMBOL_F_STORED);
	SqlLock lock(db);
	sqlite3_stmt *st =
	    prepare(source, SQL_WRITE_MISSING, &o->header, error);
	if (st == nullptr)
		return false;
	if (!bind_id(st, 3, &o->header, o->id, error) ||
	    !bind_ints(st, 4, {o->timestamp.load()}, error) ||
	    !bind_required(st, 5, o->debug_file, "debug_file", error) ||
	    !bind_required(st, 6, o->debug_id, "debug_id", error)) {
		sqlite3_finalize(st);
		return false;
	}
	if (!step_done(source, st, error))
		return false;
	// Only a first write learns an id. Storing it matters beyond this call, as rvl_symbol_insert
	// deletes the row by this number once the symbol arrives.
	if (o->header.previous != &o->header) {
		o->id = sqlite3_last_insert_rowid(source->md);
		// From now on the entry is this row: writes replace it.
		o->header.previous = &o->header;
	}
	return true;
}

// Deletes by row id and leaves the in-memory entry in place. An id that matches no row is still a
// success, since the statement completes all the same.
bool
missing_row_delete(
    mox_source_t *source, rvl_symdb_t *db, int64_t id, rvl_error_t *error)
{
	SqlLock lock(db);
	sqlite3_stmt *st = prepare(source, SQL_RESOLVE_MISSING, nullptr, error);
	if (st == nullptr)
		return false;
	if (sqlite3_bind_int64(st, 1, id) != SQLITE_OK) {
		sqlite3_finalize(st);
		return rvl_error_set(error, "failed to insert column", 0);
	}
	return step_done(source, st, error);
}

// Adds a symbol entry to the index (under its mutex).
bool
symbol_object_insert(
    rvl_symbol_cache_t *c, rvl_symbol_object_t *e, rvl_error_t *error)
{
	unsigned long h = CK_HS_HASH(&c->set, symbol_hash, e);
	// Checked before linking: listings walk the list without the mutex and
	// must never meet an entry that is freed at once.
	if (ck_hs_get(&c->set, h, e) != nullptr || !ck_hs_put(&c->set, h, e)) {
		rvl_log(RVL_LOG_DEBUG, "duplicate symbol cache %s/%s/%s\n",
		    text(e->object.tag), text(e->object.debug_file),
		    text(e->object.debug_id));
		return rvl_error_set(error, "duplicate symbol cache", EEXIST);
	}
	// The next link is filled in before the head is published with release order, so a reader that
	// loads the head with acquire order sees a complete entry and an intact chain behind it.
	// Entries end up newest first.
	e->next = c->list.load(std::memory_order_relaxed);
	c->list.store(e, std::memory_order_release);
	return true;
}

// Adds a missing-symbol entry to the index (under its mutex).
bool
missing_object_insert(rvl_missing_symbol_cache_t *c,
    rvl_missing_symbol_object_t *e, rvl_error_t *error)
{
	unsigned long h = CK_HS_HASH(&c->set, missing_hash, e);
	if (ck_hs_get(&c->set, h, e) != nullptr || !ck_hs_put(&c->set, h, e)) {
		rvl_log(RVL_LOG_DEBUG, "duplicate missing symbol cache %s/%s\n",
		    text(e->object.debug_file), text(e->object.debug_id));
		return rvl_error_set(error, "duplicate missing symbol", EEXIST);
	}
	e->next = c->list.load(std::memory_order_relaxed);
	c->list.store(e, std::memory_order_release);
	return true;
}

// Needs no mutex. Only the debug id and debug file of the key are read, so a stack object with
// those two set will do.
rvl_missing_symbol_object_t *
missing_lookup(
    rvl_missing_symbol_cache_t *c, const rvl_missing_symbol_object_t *key)
{
	unsigned long h = CK_HS_HASH(&c->set, missing_hash, key);
	return static_cast<rvl_missing_symbol_object_t *>(
	    ck_hs_get(&c->set, h, key));
}

// Runs a query and hands each row to the callback, with the SQL lock held for the whole scan. The
// callback returns false to stop, having set the error itself.
template <typename Row>
bool
load_rows(mox_source_t *source, rvl_symdb_t *db, const char *sql, Row row,
    rvl_error_t *error)
{
	SqlLock lock(db);
	sqlite3_stmt *st = prepare(source, sql, nullptr, error);
	if (st == nullptr)
		return false;
	int rc;
	bool ok = true;
	while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW)
		ok = row(st);
	// Checked only while ok holds, so that an error set by the callback is not overwritten by
	// SQLite's message for a step that went well.
	if (ok && rc != SQLITE_DONE)
		ok = rvl_error_printf(
		    error, 0, "%s", sqlite3_errmsg(source->md));
	sqlite3_finalize(st);
	return ok;
}

// Runs an index's load once: later calls (also after a failed load, which
// is reported once) return true at once.
template <typename Load>
bool
load_once(pthread_mutex_t *mutex, bool *refreshed, Load load)
{
	// Held during the whole load, so a second caller waits and returns to a filled index instead
	// of a partial one.
	pthread_mutex_lock(mutex);
	if (*refreshed) {
		pthread_mutex_unlock(mutex);
		return true;
	}
	bool ok = load();
	*refreshed = true;
	pthread_mutex_unlock(mutex);
	return ok;
}

// Relies on the creation and modification times being the first two columns of the load queries.
void
header_times(mox_object_header_t *h, sqlite3_stmt *st)
{
	h->st.create = (time_t)sqlite3_column_int64(st, 0);
	h->st.modify = (time_t)sqlite3_column_int64(st, 1);
}

// Frees the strings but not the object, so it also serves the stack object that rvl_symbol_refresh
// fills before an entry exists.
void
symbol_free_texts(mox_symbol_object_t *o)
{
	free(o->tag);
	free(o->debug_file);
	free(o->debug_id);
	free(o->symbol_file);
}

} // namespace

// Creates an empty index and reads nothing from the database; the first refresh does that. The
// symdb link is not set here, yet the refresh and insert functions need it.
bool
rvl_symbol_cache_init(rvl_symbol_cache_t *c)
{
	pthread_mutex_init(&c->mutex, nullptr);
	c->list.store(nullptr);
	c->refreshed = false;
	return rvl_ck_hs_init(
	    &c->set, SET_MODE, symbol_hash, symbol_equal, SET_CAPACITY);
}

bool
rvl_missing_symbol_cache_init(rvl_missing_symbol_cache_t *c)
{
	// Recursive: the journal reader holds it over a whole batch of rows.
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&c->mutex, &attr);
	pthread_mutexattr_destroy(&attr);
	c->list.store(nullptr);
	c->refreshed = false;
	return rvl_ck_hs_init(
	    &c->set, SET_MODE, missing_hash, missing_equal, SET_CAPACITY);
}

// No hash set here: archives are found by walking the list, and nothing rejects a second entry
// with the same oid.
bool
rvl_symbol_archive_cache_init(rvl_symbol_archive_cache_t *c)
{
	pthread_mutex_init(&c->mutex, nullptr);
	c->list.store(nullptr);
	c->refreshed = false;
	return true;
}

// Frees every entry at once without taking the mutex, so no lookup, listing or writer may still be
// using the cache.
void
rvl_symbol_cache_deinit(rvl_symbol_cache_t *c)
{
	for (rvl_symbol_object_t *e = c->list.load(); e != nullptr;) {
		// Read before the entry is destroyed, as the link lives inside it.
		rvl_symbol_object_t *next = e->next;
		rvl_symbol_object_destroy(e);
		e = next;
	}
	c->list.store(nullptr);
	rvl_ck_hs_destroy(&c->set);
	pthread_mutex_destroy(&c->mutex);
}

void
rvl_missing_symbol_cache_deinit(rvl_missing_symbol_cache_t *c)
{
	for (rvl_missing_symbol_object_t *e = c->list.load(); e != nullptr;) {
		rvl_missing_symbol_object_t *next = e->next;
		rvl_missing_symbol_object_destroy(e);
		e = next;
	}
	c->list.store(nullptr);
	rvl_ck_hs_destroy(&c->set);
	pthread_mutex_destroy(&c->mutex);
}

void
rvl_symbol_archive_cache_deinit(rvl_symbol_archive_cache_t *c)
{
	for (rvl_symbol_archive_object_t *e = c->list.load(); e != nullptr;) {
		rvl_symbol_archive_object_t *next = e->next;
		rvl_symbol_archive_object_destroy(e);
		e = next;
	}
	c->list.store(nullptr);
	pthread_mutex_destroy(&c->mutex);
}

// Accepts null. The entry must not be linked in a cache any more, or never have been, because
// nothing is unlinked here.
void
rvl_symbol_object_destroy(rvl_symbol_object_t *e)
{
	if (e == nullptr)
		return;
	symbol_free_texts(&e->object);
	delete e;
}

void
rvl_missing_symbol_object_destroy(rvl_missing_symbol_object_t *e)
{
	if (e == nullptr)
		return;
	free(e->object.debug_file);
	free(e->object.debug_id);
	delete e;
}

void
rvl_symbol_archive_object_destroy(rvl_symbol_archive_object_t *e)
{
	if (e == nullptr)
		return;
	free(e->object.tag);
	free(e->object.errors.data);
	delete e;
}

// Builds an entry from a template and puts it at the front of the list, so the list runs in
// reverse order of the calls. The texts are copied and the template stays the caller's.
bool
rvl_symbol_object_new(rvl_symbol_object_list_t *list,
    const mox_symbol_object_t *t, rvl_error_t *error)
{
	auto *e = new (std::nothrow) rvl_symbol_object_t();
	if (e == nullptr)
		return rvl_error_set(error, "out of memory", ENOMEM);
	bool failed = false;
	// Copies the numbers, and for a moment the template's own string pointers too. All four are
	// replaced below, by null where a copy fails, before anything can destroy the entry; leaving
	// early in between would free the caller's strings.
	e->object = *t;
	e->object.tag = dup_or_null(t->tag, &failed);
	e->object.debug_file = dup_or_null(t->debug_file, &failed);
	e->object.debug_id = dup_or_null(t->debug_id, &failed);
	e->object.symbol_file = dup_or_null(t->symbol_file, &failed);
	header_init(
	    &e->object.header, "symdb/symbol", MOX_OBJECT_SYMBOL, nullptr);
	// No row yet, whatever the template's header said, so a first write asks SQLite for an id.
	e->object.header.previous = nullptr;
	if (failed) {
		rvl_symbol_object_destroy(e);
		return rvl_error_set(error, "out of memory", ENOMEM);
	}
	e->next = list->head;
	list->head = e;
	return true;
}

// Fills the symbol index from symbols.db on the first call. Lookups do not load by themselves, so
// this must have run before a miss means anything.
bool
rvl_symbol_refresh(
    mox_source_t *source, rvl_symbol_cache_t *c, rvl_error_t *error)
{
	return load_once(&c->mutex, &c->refreshed, [&] {
		return load_rows(
		    source, c->symdb, SQL_LOAD_SYMBOLS,
		    [&](sqlite3_stmt *st) {
			    // Zeroed so that a failure on a later column can free all four texts: those not
			    // yet read are null.
			    mox_symbol_object_t o = {};
			    header_init(&o.header, "symdb/symbol",
			        MOX_OBJECT_SYMBOL, source);
			    header_times(&o.header, st);
			    o.id = sqlite3_column_int64(st, 2);
			    if (!column_text(&o.tag, st, 3, "tag", error) ||
			        !column_text(&o.debug_file, st, 4, "debug_file",
			            error) ||
			        !column_text(
			            &o.debug_id, st, 5, "debug_id", error) ||
			        !column_text(&o.symbol_file, st, 6,
			            "symbol_file", error)) {
				    symbol_free_texts(&o);
				    return false;
			    }
			    o.archive_id = sqlite3_column_int64(st, 7);
			    o.file_size = sqlite3_column_int64(st, 8);
			    o.upload_time = sqlite3_column_int64(st, 9);
			    o.extract_time = sqlite3_column_int64(st, 10);
			    o.convert_time = sqlite3_column_int64(st, 11);
			    auto *e = new (std::nothrow) rvl_symbol_object_t();
			    if (e == nullptr) {
				    rvl_log(RVL_LOG_ERROR, "out of memory\n");
				    symbol_free_texts(&o);
				    return rvl_error_set(
				        error, "out of memory", ENOMEM);
			    }
			    // The texts now belong to the entry. The previous link stays null here: it would
			    // have to point into the object at its final address, so rvl_symbol_insert sets it
			    // when it rewrites the row.
			    e->object = o;
			    // A separate error, because a duplicate row is only logged and dropped while the
			    // load goes on; the caller's error stays unset.
			    rvl_error_t dup;
			    if (!symbol_object_insert(c, e, &dup)) {
				    rvl_log(RVL_LOG_ERROR,
				        "failed to insert symbol object into "
				        "cache: %s\n",
				        rvl_error_message(&dup));
				    rvl_symbol_object_destroy(e);
			    }
			    return true;
		    },
		    error);
	});
}

// Loads the missing symbols once. The rows are read straight into their heap entries, unlike the
// symbols, so the header can point to itself at once.
bool
rvl_missing_symbol_refresh(
    mox_source_t *source, rvl_missing_symbol_cache_t *c, rvl_error_t *error)
{
	return load_once(&c->mutex, &c->refreshed, [&] {
		return load_rows(
		    source, c->symdb, SQL_LOAD_MISSING,
		    [&](sqlite3_stmt *st) {
			    auto *e = new (std::nothrow)
			        rvl_missing_symbol_object_t();
			    if (e == nullptr) {
				    rvl_log(RVL_LOG_ERROR, "out of memory\n");
				    return rvl_error_set(
				        error, "out of memory", ENOMEM);
			    }
			    mox_missing_symbol_object_t *o = &e->object;
			    header_init(&o->header, "symdb/missing_symbol",
			        MOX_OBJECT_MISSING_SYMBOL, source);
			    header_times(&o->header, st);
			    // The entry stands for an existing row, so later writes replace that row instead
			    // of adding one.
			    o->header.previous = &o->header;
			    o->id = sqlite3_column_int64(st, 2);
			    o->timestamp = sqlite3_column_int64(st, 3);
			    if (!column_text(&o->debug_file, st, 4,
			            "debug_file", error) ||
			        !column_text(
			            &o->debug_id, st, 5, "debug_id", error)) {
				    rvl_missing_symbol_object_destroy(e);
				    return false;
			    }
			    // Tells rvl_symbol_insert that there is a row to delete when the symbol arrives,
			    // and the journal reader that it need not write one for a record that is no older.
			    e->flag = RVL_MISSING_SYMBOL_F_STORED;
			    rvl_error_t dup;
			    if (!missing_object_insert(c, e, &dup)) {
				    rvl_log(RVL_LOG_ERROR,
				        "error add missing symbol to cache: "
				        "%s\n",
				        rvl_error_message(&dup));
				    rvl_missing_symbol_object_destroy(e);
			    }
			    return true;
		    },
		    error);
	});
}

// Loads the archives once, newest link first. There is no duplicate check, which is why
// rvl_symbol_archive_insert calls this before it writes its row.
bool
rvl_symbol_archive_refresh(
    mox_source_t *source, rvl_symbol_archive_cache_t *c, rvl_error_t *error)
{
	return load_once(&c->mutex, &c->refreshed, [&] {
		return load_rows(
		    source, c->symdb, SQL_LOAD_ARCHIVES,
		    [&](sqlite3_stmt *st) {
			    auto *e = new (std::nothrow)
			        rvl_symbol_archive_object_t();
			    if (e == nullptr) {
				    rvl_log(RVL_LOG_ERROR, "out of memory\n");
				    return rvl_error_set(
				        error, "out of memory", ENOMEM);
			    }
			    mox_archive_object_t *o = &e->object;
			    header_init(&o->header, "symdb/archive",
			        MOX_OBJECT_ARCHIVE, source);
			    header_times(&o->header, st);
			    o->oid = sqlite3_column_int64(st, 2);
			    if (!column_text(&o->tag, st, 3, "tag", error)) {
				    rvl_symbol_archive_object_destroy(e);
				    return false;
			    }
			    o->upload_time = sqlite3_column_int64(st, 4);
			    o->file_size = sqlite3_column_int64(st, 5);
			    o->status = sqlite3_column_int64(st, 6);
			    o->num_new = sqlite3_column_int64(st, 7);
			    o->num_dup = sqlite3_column_int64(st, 8);
			    o->num_bad = sqlite3_column_int64(st, 9);
			    int n = sqlite3_column_bytes(st, 10);
			    const void *blob = sqlite3_column_blob(st, 10);
			    // The blob belongs to SQLite and is gone after the next step, so it is copied.
			    // NULL or empty leaves the errors without data.
			    if (blob != nullptr && n > 0) {
				    o->errors.data = static_cast<uint8_t *>(
				        malloc((size_t)n));
				    if (o->errors.data == nullptr) {
					    rvl_symbol_archive_object_destroy(
					        e);
					    return rvl_error_set(error,
					        "failed to buffer column",
					        ENOMEM);
				    }
				    memcpy(o->errors.data, blob, (size_t)n);
				    o->errors.length = (uint64_t)n;
			    }
			    e->next = c->list.load(std::memory_order_relaxed);
			    c->list.store(e, std::memory_order_release);
			    return true;
		    },
		    error);
	});
}

// Finds a symbol without locking. The key borrows the caller's strings; the casts only fit the
// field types, and nothing writes to or frees them. Returns null when absent; the entry found
// stays the cache's.
rvl_symbol_object_t *
rvl_symbol_lookup(rvl_symbol_cache_t *c, const char *tag,
    const char *debug_file, const char *debug_id)
{
	rvl_symbol_object_t key = {};
	key.object.tag = const_cast<char *>(tag);
	key.object.debug_file = const_cast<char *>(debug_file);
	key.object.debug_id = const_cast<char *>(debug_id);
	unsigned long h = CK_HS_HASH(&c->set, symbol_hash, &key);
	return static_cast<rvl_symbol_object_t *>(ck_hs_get(&c->set, h, &key));
}

// Lock-free search by debug file and identifier. Entries already marked resolved are returned as
// well, so callers that care must look at the flag.
rvl_missing_symbol_object_t *
rvl_missing_symbol_lookup(
    rvl_missing_symbol_cache_t *c, const char *debug_file, const char *debug_id)
{
	rvl_missing_symbol_object_t key;
	key.object.debug_file = const_cast<char *>(debug_file);
	key.object.debug_id = const_cast<char *>(debug_id);
	return missing_lookup(c, &key);
}

// Takes over the whole list and leaves it empty, whether it succeeds or fails. It first settles
// the missing symbols, then writes each symbol's row and indexes it. Trouble in the first part is
// logged and does not fail the insert.
bool
rvl_symbol_insert(mox_source_t *source, rvl_symbol_cache_t *c,
    rvl_symbol_object_list_t *list, rvl_error_t *error)
{
	rvl_symdb_t *db = c->symdb;
	// The files are in the store already: what was learnt from the
	// store's symbols before may no longer hold.
	rvl_symdb_symbols_changed(db);
	rvl_missing_symbol_cache_t *ms = &db->ms_cache;
	rvl_error_t me;
	// Rows from an earlier run are only found once loaded; without this their symbols would look
	// as if they had never been missing.
	if (!rvl_missing_symbol_refresh(source, ms, &me)) {
		rvl_log(RVL_LOG_ERROR, "remove missing symbol: %s\n",
		    rvl_error_message(&me));
	} else {
		// Uploaded symbols resolve the missing symbols they stand for.
		for (rvl_symbol_object_t *e = list->head; e != nullptr;
		     e = e->next) {
			rvl_missing_symbol_object_t *m =
			    rvl_missing_symbol_lookup(
			        ms, e->object.debug_file, e->object.debug_id);
			if (m == nullptr)
				continue;
			// Set even when there is no row yet: a journal record for this symbol may still be
			// waiting, and the reader skips entries with this flag, so it does not write the
			// symbol as missing after its upload.
			uint32_t before =
			    m->flag.fetch_or(RVL_MISSING_SYMBOL_F_RESOLVED);
			if ((before & RVL_MISSING_SYMBOL_F_STORED) == 0)
				continue;
			// Waits for a row write in progress, so the id read below is the one that write
			// stored.
			pthread_mutex_lock(&ms->mutex);
			bool ok =
			    missing_row_delete(source, db, m->object.id, &me);
			pthread_mutex_unlock(&ms->mutex);
			if (!ok) {
				rvl_log(RVL_LOG_ERROR,
				    "remove missing symbol: %s\n",
				    rvl_error_message(&me));
				break;
			}
		}
	}

	// The existing rows must be in the index before the lookups below, or a symbol uploaded again
	// would be written as a second, new row.
	bool ok = rvl_symbol_refresh(source, c, error);
	if (ok) {
		pthread_mutex_lock(&c->mutex);
		while (ok && list->head != nullptr) {
			rvl_symbol_object_t *e = list->head;
			list->head = e->next;
			// Detached from the input list first, since the cache reuses the same link for its own
			// list.
			e->next = nullptr;
			rvl_symbol_object_t *old =
			    rvl_symbol_lookup(c, e->object.tag,
			        e->object.debug_file, e->object.debug_id);
			// The symbol is known, so its entry is updated where it stands. Readers hold pointers
			// without a lock, and the key does not change, so neither the hash set nor the list is
			// touched.
			if (old != nullptr) {
				old->object.archive_id = e->object.archive_id;
				old->object.file_size = e->object.file_size;
				old->object.upload_time = e->object.upload_time;
				old->object.extract_time =
				    e->object.extract_time;
				old->object.convert_time =
				    e->object.convert_time;
				// Makes bind_id reuse the stored id, so the row is rewritten instead of added.
				old->object.header.previous =
				    &old->object.header;
				ok = symbol_row_write(
				    source, db, &old->object, error);
				rvl_symbol_object_destroy(e);
				continue;
			}
			e->object.header.source = source;
			e->object.header.previous = nullptr;
			// The row comes first, so an entry that readers can find already has its row and id.
			// If either step fails the entry is not linked and can be freed at once.
			ok = symbol_row_write(source, db, &e->object, error) &&
			    symbol_object_insert(c, e, error);
			if (!ok)
				rvl_symbol_object_destroy(e);
		}
		pthread_mutex_unlock(&c->mutex);
	}
	// After a failure the entries not reached are still on the list; freeing them here keeps the
	// promise that the caller has nothing left to free.
	while (list->head != nullptr) {
		rvl_symbol_object_t *e = list->head;
		list->head = e->next;
		rvl_symbol_object_destroy(e);
	}
	return ok;
}

// Returns an entry owned by the caller, with no flags and no row, until an insert links it. Empty
// names become null, which missing_row_write later refuses.
rvl_missing_symbol_object_t *
rvl_missing_symbol_object_new(int64_t timestamp, const char *debug_file,
    const char *debug_id, rvl_error_t *error)
{
	auto *e = new (std::nothrow) rvl_missing_symbol_object_t();
	if (e == nullptr) {
		rvl_error_set(error, "out of memory", ENOMEM);
		return nullptr;
	}
	header_init(&e->object.header, "symdb/missing_symbol",
	    MOX_OBJECT_MISSING_SYMBOL, nullptr);
	e->object.timestamp = timestamp;
	bool failed = false;
	e->object.debug_file = dup_or_null(debug_file, &failed);
	e->object.debug_id = dup_or_null(debug_id, &failed);
	if (failed) {
		rvl_missing_symbol_object_destroy(e);
		rvl_error_set(error, "out of memory", ENOMEM);
		return nullptr;
	}
	return e;
}

// Lays out a record as eight bytes of time in the machine's byte order, a fixed-width identifier
// field, then the debug file with its terminator. The caller frees the buffer.
bool
rvl_missing_symbol_journal_encode(const rvl_missing_symbol_object_t *e,
    int64_t timestamp, char **out, size_t *length, rvl_error_t *error)
{
	const char *id = text(e->object.debug_id);
	const char *file = text(e->object.debug_file);
	size_t id_len = strlen(id);
	// Equal length is refused too: the field must keep at least one zero byte, and the reader
	// rejects a record without it.
	if (id_len >= RVL_MISSING_SYMBOL_DEBUG_ID_MAX)
		return rvl_error_set(
		    error, "debug identifier too long to journal", EINVAL);
	size_t n = strlen(file);
	size_t len = RVL_MISSING_SYMBOL_RECORD_MIN + n;
	// Zeroed memory supplies the identifier's terminator and padding, so only its characters are
	// copied below.
	char *rec = static_cast<char *>(calloc(1, len));
	if (rec == nullptr)
		return rvl_error_set(error, "out of memory", ENOMEM);
	uint64_t ts = (uint64_t)timestamp;
	memcpy(rec, &ts, sizeof ts);
	memcpy(rec + 8, id, id_len);
	// Copies the terminator as well: for "a.so", n is 4 and five bytes go in. The reader checks
	// that a record ends this way.
	memcpy(rec + 8 + RVL_MISSING_SYMBOL_DEBUG_ID_MAX, file, n + 1);
	*out = rec;
	*length = len;
	return true;
}

// Records sightings in the journal and in memory only; the database row is written later by
// rvl_missing_symbol_journal_message. The list is consumed in every case.
bool
rvl_missing_symbol_insert(mox_source_t *source, rvl_missing_symbol_cache_t *c,
    rvl_missing_symbol_object_list_t *list, rvl_error_t *error)
{
	bool ok = rvl_missing_symbol_refresh(source, c, error);
	while (ok && list->head != nullptr) {
		rvl_missing_symbol_object_t *e = list->head;
		list->head = e->next;
		e->next = nullptr;
		rvl_missing_symbol_object_t *known = missing_lookup(c, e);
		int64_t ts = e->object.timestamp.load();
		// Only the earliest sighting matters. With 100 known, a report at 120 or at 100 is dropped
		// without a journal record, while one at 80 goes on to be journaled.
		if (known != nullptr && ts >= known->object.timestamp.load()) {
			rvl_missing_symbol_object_destroy(e);
			continue;
		}
		char *rec;
		size_t len;
		rvl_error_t ee;
		if (!rvl_missing_symbol_journal_encode(
		        e, ts, &rec, &len, &ee)) {
			if (ee.errnum == ENOMEM) {
				rvl_missing_symbol_object_destroy(e);
				ok = rvl_error_set(
				    error, "out of memory", ENOMEM);
				break;
			}
			// An identifier no record can hold: nothing a reader
			// could apply, so it is left out.
			rvl_log(RVL_LOG_DEBUG,
			    "missing symbol identifier too long: %s/%s\n",
			    text(e->object.debug_file),
			    text(e->object.debug_id));
			rvl_missing_symbol_object_destroy(e);
			continue;
		}
		// Journaled before it is indexed. The other way round, a failed write would leave an entry
		// in memory that causes later sightings to be dropped as known, with no record from which
		// to make the row.
		bool written = rvl_symdb_pms_write(c->symdb, rec, len);
		free(rec);
		if (!written) {
			rvl_missing_symbol_object_destroy(e);
			ok = rvl_error_set(
			    error, "failed to write journal", EIO);
			break;
		}
		if (known != nullptr) {
			// The reader moves the known entry's time back.
			rvl_missing_symbol_object_destroy(e);
			continue;
		}
		pthread_mutex_lock(&c->mutex);
		ok = missing_object_insert(c, e, error);
		pthread_mutex_unlock(&c->mutex);
		if (!ok) {
			rvl_missing_symbol_object_destroy(e);
			break;
		}
		rvl_log(RVL_LOG_DEBUG, "missing symbol is cached: %s/%s\n",
		    text(e->object.debug_file), text(e->object.debug_id));
	}
	while (list->head != nullptr) {
		rvl_missing_symbol_object_t *e = list->head;
		list->head = e->next;
		rvl_missing_symbol_object_destroy(e);
	}
	return ok;
}

// Same insert, for callers that hold only the database: it supplies the source and the
// missing-symbol cache.
bool
rvl_missing_symbol_add(
    rvl_symdb_t *db, rvl_missing_symbol_object_list_t *list, rvl_error_t *error)
{
	return rvl_missing_symbol_insert(
	    db->source, &db->ms_cache, list, error);
}

// Applies one journal record: adds the symbol, moves its time back, or does nothing. Applying a
// record twice changes nothing the second time, as an equal time on a stored entry needs no write.
bool
rvl_missing_symbol_journal_message(mox_source_t *source,
    rvl_missing_symbol_cache_t *c, const void *record, size_t length,
    rvl_error_t *error)
{
	// Records come from disk: the identifier field must hold its
	// terminator and the debug file must end the record.
	const char *rec = static_cast<const char *>(record);
	if (rec == nullptr || length < RVL_MISSING_SYMBOL_RECORD_MIN ||
	    rec[length - 1] != '\0' ||
	    strnlen(rec + 8, RVL_MISSING_SYMBOL_DEBUG_ID_MAX) >=
	        RVL_MISSING_SYMBOL_DEBUG_ID_MAX)
		return rvl_error_set(
		    error, "invalid missing symbol journal record", EINVAL);
	uint64_t ts;
	// Copied rather than read through a cast, since the record's address need not be aligned for a
	// 64-bit value.
	memcpy(&ts, rec, sizeof ts);
	char id[RVL_MISSING_SYMBOL_DEBUG_ID_MAX];
	size_t id_len = strnlen(rec + 8, RVL_MISSING_SYMBOL_DEBUG_ID_MAX);
	memcpy(id, rec + 8, id_len);
	id[id_len] = '\0';
	const char *file = rec + 8 + RVL_MISSING_SYMBOL_DEBUG_ID_MAX;
	// Counts as applied, not as an error: there is nothing to store, and a row with either field
	// empty would be refused.
	if (id[0] == '\0' || file[0] == '\0') {
		rvl_log(RVL_LOG_DEBUG, "empty debug file or identifier\n");
		return true;
	}
	// Needed before the lookup, or a symbol that already has a row would look new and get another.
	if (!rvl_missing_symbol_refresh(source, c, error))
		return false;
	rvl_missing_symbol_object_t *e =
	    rvl_missing_symbol_object_new((int64_t)ts, file, id, error);
	if (e == nullptr)
		return rvl_error_set(
		    error, "failed to allocate missing symbol object", ENOMEM);
	e->object.header.source = source;

	// Held from the lookup to the write, so no other writer can add the same symbol in between,
	// and a resolver that wants to delete the row waits until it is complete.
	pthread_mutex_lock(&c->mutex);
	bool ok = true;
	rvl_missing_symbol_object_t *known = missing_lookup(c, e);
	if (known == nullptr) {
		// Row before index again: a failed write leaves nothing linked, so the entry can be freed.
		ok = missing_row_write(source, c->symdb, e, error) &&
		    missing_object_insert(c, e, error);
		if (!ok)
			rvl_missing_symbol_object_destroy(e);
		pthread_mutex_unlock(&c->mutex);
		return ok;
	}
	// The symbol is known, so the new entry served only as a search key.
	rvl_missing_symbol_object_destroy(e);
	uint32_t flag = known->flag.load();
	// Its symbol has been uploaded since the record was written; storing it now would list it as
	// missing again.
	if ((flag & RVL_MISSING_SYMBOL_F_RESOLVED) != 0) {
		pthread_mutex_unlock(&c->mutex);
		return true;
	}
	// An earlier sighting wins: 80 replaces a known 100 in memory and in the row, while 120 leaves
	// both alone.
	if ((int64_t)ts < known->object.timestamp.load()) {
		known->object.timestamp.store((int64_t)ts);
		ok = missing_row_write(source, c->symdb, known, error);
	} else if ((flag & RVL_MISSING_SYMBOL_F_STORED) == 0) {
		// The usual path for an entry added by rvl_missing_symbol_insert: its own record carries
		// the same time, so the test above fails, and the entry still has no row.
		ok = missing_row_write(source, c->symdb, known, error);
	}
	pthread_mutex_unlock(&c->mutex);
	return ok;
}

// Makes an archive entry for an uploaded file and links it at once as queued, without writing a
// row. The cache owns the entry from then on; the caller may fill it in but must not destroy it.
rvl_symbol_archive_object_t *
rvl_symbol_archive_object_create(rvl_symbol_archive_cache_t *c,
    const char *path, uint64_t oid, const char *tag, rvl_error_t *error)
{
	struct stat st;
	if (stat(path, &st) != 0) {
		rvl_error_set(error, "failed to stat archive", errno);
		return nullptr;
	}
	auto *e = new (std::nothrow) rvl_symbol_archive_object_t();
	char *t = tag != nullptr ? strdup(tag) : nullptr;
	// Either allocation may have failed alone, so both are released; delete and free accept null.
	if (e == nullptr || (tag != nullptr && t == nullptr)) {
		delete e;
		free(t);
		rvl_error_set(error, "out of memory", ENOMEM);
		return nullptr;
	}
	header_init(
	    &e->object.header, "symdb/archive", MOX_OBJECT_ARCHIVE, nullptr);
	e->object.oid = (int64_t)oid;
	e->object.tag = t;
	e->object.status = RVL_SYMBOL_ARCHIVE_STATUS_QUEUED;
	e->object.file_size = st.st_size;
	// The file's modification time stands for the time of upload.
	e->object.upload_time = st.st_mtim.tv_sec;
	pthread_mutex_lock(&c->mutex);
	e->next = c->list.load(std::memory_order_relaxed);
	c->list.store(e, std::memory_order_release);
	pthread_mutex_unlock(&c->mutex);
	return e;
}

// Writes the row of an archive entry and links nothing: the entry is expected to be in the list
// already, through rvl_symbol_archive_object_create. It stays in the cache when the write fails.
bool
rvl_symbol_archive_insert(mox_source_t *source, rvl_symbol_archive_cache_t *c,
    rvl_symbol_archive_object_t *e, rvl_error_t *error)
{
	// The first load must come before this row exists. Otherwise a later load would read the row
	// back and link a second entry for the same archive.
	if (!rvl_symbol_archive_refresh(source, c, error))
		return false;
	mox_archive_object_t *o = &e->object;
	pthread_mutex_lock(&c->mutex);
	SqlLock lock(c->symdb);
	bool ok = false;
	sqlite3_stmt *st =
	    prepare(source, SQL_WRITE_ARCHIVE, &o->header, error);
	if (st != nullptr) {
		// The numbering follows SQL_WRITE_ARCHIVE: oid at 3, tag at 4, the six numbers at 5 to 10
		// and the errors at 11. The times at 1 and 2 were bound by prepare.
		bool bound = bind_ints(st, 3, {o->oid}, error) &&
		    bind_required(st, 4, o->tag, "tag", error) &&
		    bind_ints(st, 5,
		        {o->upload_time, o->file_size, o->status, o->num_new,
		            o->num_dup, o->num_bad},
		        error);
		if (bound) {
			// An archive without errors stores NULL, which the load turns back into an entry
			// without error data.
			int rc =
			    o->errors.data != nullptr && o->errors.length > 0
			    ? sqlite3_bind_blob(st, 11, o->errors.data,
			          (int)o->errors.length, SQLITE_TRANSIENT)
			    : sqlite3_bind_null(st, 11);
			bound = rc == SQLITE_OK ||
			    rvl_error_set(error, "failed to insert column", 0);
		}
		// step_done finalizes the statement itself, so only the path that never reaches it does so
		// here.
		if (bound)
			ok = step_done(source, st, error);
		else
			sqlite3_finalize(st);
	}
	pthread_mutex_unlock(&c->mutex);
	return ok;
}
