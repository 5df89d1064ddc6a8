// Database handles: the directory, the table of columns and its lock, sync
// and corruption reporting, and the sequence numbers.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "internal.h"

namespace {

// Opens a database directory as a handle, walks its columns to sync, clear or report damage, and
// provides the spin lock and sequence counters used along the way. rvldb_open builds the handle
// and calls rvldb_load for a directory that already exists; the load opens the columns found there
// and has the column list check the outcome. The walks hold column_mutex as readers and skip empty
// slots, while opening a column holds it as a writer. Sequence numbers stand apart: one counter
// for the process, and an array in each handle whose slots rows share.
constexpr uint64_t kSeqMax = (uint64_t{1} << 53) - 1;
std::atomic<uint64_t> g_seq{1};

void
spin_pause()
{
	__builtin_ia32_pause();
}

// For a handle whose column table and name index were set up. It does not free columns; a failed
// rvldb_load has already done that. The catalog may still be null.
void
db_free(rvldb *db)
{
	rvldb_lut_deinit(&db->column);
	rvldb_column_names_free(db);
	rvldb_catalog_free(db);
	free(db->path);
	delete db;
}

} // namespace

// A reader announces itself and then looks at the flag again, because a writer may have set it in
// between and be waiting for the count to reach zero. In that case the reader withdraws and starts
// over. Taking the lock twice in one thread can hang: the second call waits for a writer that
// waits for the first.
void
rvldb_rwlock_read_lock(rvldb_rwlock *l)
{
	for (;;) {
		while (l->writer.load(std::memory_order_acquire) != 0)
			spin_pause();
		l->n_readers.fetch_add(1, std::memory_order_acq_rel);
		if (l->writer.load(std::memory_order_acquire) == 0)
			return;
		l->n_readers.fetch_sub(1, std::memory_order_acq_rel);
	}
}

bool
rvldb_rwlock_read_trylock(rvldb_rwlock *l)
{
	if (l->writer.load(std::memory_order_acquire) != 0)
		return false;
	l->n_readers.fetch_add(1, std::memory_order_acq_rel);
	if (l->writer.load(std::memory_order_acquire) == 0)
		return true;
	l->n_readers.fetch_sub(1, std::memory_order_acq_rel);
	return false;
}

void
rvldb_rwlock_read_unlock(rvldb_rwlock *l)
{
	l->n_readers.fetch_sub(1, std::memory_order_acq_rel);
}

// The flag goes up first to hold off new readers; only then can the wait for the present ones come
// to an end.
void
rvldb_rwlock_write_lock(rvldb_rwlock *l)
{
	while (l->writer.exchange(1, std::memory_order_acq_rel) != 0)
		spin_pause();
	while (l->n_readers.load(std::memory_order_acquire) != 0)
		spin_pause();
}

// Fails only when another writer has the flag. Readers still inside are waited for, so the call
// can spin.
bool
rvldb_rwlock_write_trylock(rvldb_rwlock *l)
{
	if (l->writer.exchange(1, std::memory_order_acq_rel) != 0)
		return false;
	while (l->n_readers.load(std::memory_order_acquire) != 0)
		spin_pause();
	return true;
}

void
rvldb_rwlock_write_unlock(rvldb_rwlock *l)
{
	l->writer.store(0, std::memory_order_release);
}

void
rvldb_row_key_set(rvldb *db, const char *label)
{
	db->row_key.store(label, std::memory_order_release);
}

rvldb *
rvldb_open(const char *path, uint64_t flags, rvldb_error *error)
{
	if (path == nullptr) {
		rvldb_error_set(error, "path is required", 0);
		return nullptr;
	}
	auto *db = new (std::nothrow) rvldb;
	if (db == nullptr) {
		rvldb_error_set(error, "allocation failure", ENOMEM);
		return nullptr;
	}
	db->path = strdup(path);
	db->n_column.store(0);
	db->column_mutex.writer.store(0);
	db->column_mutex.n_readers.store(0);
	for (auto &s : db->seq)
		s.store(0, std::memory_order_relaxed);
	db->row_key.store(nullptr, std::memory_order_relaxed);
	db->catalog = nullptr;
	db->names = nullptr;
	db->closed = false;
	if (db->path == nullptr || !rvldb_lut_init(&db->column, 16) ||
	    !rvldb_column_names_create(db)) {
		rvldb_error_set(error, "allocation failure", ENOMEM);
		rvldb_column_names_free(db);
		free(db->path);
		delete db;
		return nullptr;
	}
	if (!rvldb_catalog_create(db, error)) {
		db_free(db);
		return nullptr;
	}
	// A directory made just now has no columns and no list, so there is nothing to load. mkdir
	// creates only the last part of the path; its parent must exist.
	if (mkdir(path, 0755) == 0)
		return db;
	if (errno != EEXIST) {
		rvldb_error_set(error, "path creation failed", errno);
		db_free(db);
		return nullptr;
	}
	if (!rvldb_load(db, flags, error)) {
		db_free(db);
		return nullptr;
	}
	return db;
}

bool
rvldb_load(rvldb *db, uint64_t flags, rvldb_error *error)
{
	if (db->closed)
		return rvldb_error_set(error, "database is closed", 0);
	DIR *dir = opendir(db->path);
	if (dir == nullptr)
		return rvldb_error_set(error, "failed to open rvldb", errno);
	uint64_t open_flags = flags & (RVLDB_OPEN_IGNORE | RVLDB_OPEN_RECOVER);
	bool ok = rvldb_catalog_load_begin(db, open_flags, error);
	while (ok) {
		// readdir returns null both at the end and on failure. Only errno tells them apart, so it
		// is cleared before each call.
		errno = 0;
		struct dirent *d = readdir(dir);
		if (d == nullptr) {
			if (errno != 0)
				ok = rvldb_error_set(
				    error, "directory crawl failure", errno);
			break;
		}
		if (d->d_name[0] == '.')
			continue;
		char path[4096];
		int n = snprintf(
		    path, sizeof(path), "%s/%s/_metadata", db->path, d->d_name);
		if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
			ok = rvldb_error_set(
			    error, "path construction failed", 0);
			break;
		}
		bool open_it = true;
		if (!rvldb_catalog_check_definition(
		        db, d->d_name, path, open_flags, &open_it, error)) {
			ok = false;
			break;
		}
		if (!open_it)
			continue; // its loss is reported
		column_definition def = {};
		bool missing = false;
		if (!rvldb_metadata_read(path, &def, &missing, error)) {
			rvldb_definition_free(&def);
			ok = false;
			break;
		}
		if (missing)
			continue; // a removed column leaves its empty directory
		// The list was checked under the directory's name, while the column opens under the name
		// in its definition; the two must agree for both to mean the same column.
		if (strcmp(def.name, d->d_name) != 0) {
			rvldb_definition_free(&def);
			ok = rvldb_error_set(error,
			    "metadata name does not match its directory", 0);
			break;
		}
		rvldb_rwlock_write_lock(&db->column_mutex);
		ok = rvldb_column_open_definition(db, &def, open_flags, error);
		rvldb_rwlock_write_unlock(&db->column_mutex);
		ok = ok && rvldb_catalog_opened(db, &def, error);
		rvldb_definition_free(&def);
		if (!ok)
			break;
	}
	closedir(dir);
	// Runs after the whole directory was read, since a listed column counts as missing only when
	// no entry has matched it.
	if (ok) {
		rvldb_rwlock_write_lock(&db->column_mutex);
		ok = rvldb_catalog_load_end(db, open_flags, error);
		rvldb_rwlock_write_unlock(&db->column_mutex);
	}
	// A failed load leaves no column open: every slot is freed, including columns that were open
	// before the call, and the names are rebuilt from the empty table.
	if (!ok) {
		uint32_t n = db->n_column.load();
		for (uint32_t i = 0; i < n; i++) {
			auto *c = static_cast<rvldb_column *>(
			    rvldb_lut_get(&db->column, i));
			if (c != nullptr)
				rvldb_column_free(c);
			rvldb_lut_set(&db->column, i, nullptr);
		}
		db->n_column.store(0);
		rvldb_column_names_rebuild(db);
	}
	return ok;
}

uint32_t
rvldb_column_count(rvldb *db)
{
	return db->n_column.load(std::memory_order_acquire);
}

rvldb_column *
rvldb_column_at_index(rvldb *db, uint32_t index)
{
	if (index >= rvldb_column_count(db))
		return nullptr;
	return static_cast<rvldb_column *>(rvldb_lut_get(&db->column, index));
}

namespace {

// The text of this thread's last failed sync, which its error record names.
thread_local std::string sync_failure;

} // namespace

bool
rvldb_sync(rvldb *db, unsigned flags, rvldb_progress_cb_t *progress,
    void *closure, rvldb_error *error)
{
	bool result = true;
	rvldb_rwlock_read_lock(&db->column_mutex);
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		if (c == nullptr || c->interface.sync == nullptr)
			continue;
		// Every column is written back; the first that fails is the
		// one reported, by name, with the system's error number.
		rvldb_error e = {};
		// The sync call has to stay on the left of the test: with the operands swapped, the first
		// failure would stop later columns from being written back.
		if (c->interface.sync(c->md, flags, progress, closure, &e) ||
		    !result)
			continue;
		result = false;
		sync_failure = std::string("column ") +
		    (c->name != nullptr ? c->name : "?") + ": " +
		    (e.message != nullptr ? e.message : "sync failed");
		rvldb_error_set(error, sync_failure.c_str(), e.error);
	}
	// The list records the chunk maps the columns' syncs left.
	if (flags & RVLDB_SYNC_REPAIRED)
		rvldb_catalog_repaired(db);
	// The list is written even after a column failed, but its error goes to a separate record so
	// that it cannot replace the column's. Lost columns cleared just before are absent from this
	// list.
	rvldb_error ce = {};
	if (!db->closed && !rvldb_catalog_write(db, &ce) && result) {
		result = false;
		if (error != nullptr)
			*error = ce;
	}
	rvldb_rwlock_read_unlock(&db->column_mutex);
	return result;
}

bool
rvldb_corrupted(rvldb *db, rvldb_error *error)
{
	// Columns or chunks an open found lost.
	if (rvldb_catalog_corrupted(db, error))
		return true;
	bool corrupt = false;
	rvldb_rwlock_read_lock(&db->column_mutex);
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n && !corrupt; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		if (c == nullptr || c->virtual_ || c->name == nullptr ||
		    c->interface.recovery.corrupted == nullptr)
			continue;
		corrupt = c->interface.recovery.corrupted(c->md, error);
	}
	rvldb_rwlock_read_unlock(&db->column_mutex);
	return corrupt;
}

// Asks only the open columns. For damage known to the column list alone the result is null, even
// though rvldb_corrupted returns true. The name is the column's own string, not a copy.
const char *
rvldb_corrupted_column(rvldb *db)
{
	const char *name = nullptr;
	rvldb_rwlock_read_lock(&db->column_mutex);
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n && name == nullptr; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		rvldb_error ignored = {};
		if (c != nullptr && !c->virtual_ && c->name != nullptr &&
		    c->interface.recovery.corrupted != nullptr &&
		    c->interface.recovery.corrupted(c->md, &ignored))
			name = c->name;
	}
	rvldb_rwlock_read_unlock(&db->column_mutex);
	return name;
}

bool
rvldb_corrupted_rows(rvldb *db, rvldb_sb *sb, rvldb_error *error)
{
	bool ok = rvldb_catalog_corrupted_rows(db, sb, error);
	rvldb_rwlock_read_lock(&db->column_mutex);
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n && ok; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		if (c == nullptr ||
		    c->interface.recovery.corrupted_rows == nullptr)
			continue;
		ok = c->interface.recovery.corrupted_rows(c->md, sb, error);
	}
	rvldb_rwlock_read_unlock(&db->column_mutex);
	return ok;
}

// Stops at the first column that fails and does not undo the ones before it, so the row can be
// left partly cleared.
bool
rvldb_clear(
    char *failed, size_t size, rvldb *db, rvldb_id row, rvldb_error *error)
{
	bool ok = true;
	rvldb_rwlock_read_lock(&db->column_mutex);
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n && ok; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		if (c == nullptr || strchr(c->name, ';') != nullptr)
			continue;
		if (!rvldb_column_clear(c, row, error)) {
			ok = false;
			if (failed != nullptr && size > 0) {
				// strncpy adds no terminator when the name fills the space. With a size of 4,
				// "abcdef" is returned as "abc".
				strncpy(failed, c->name, size - 1);
				failed[size - 1] = 0;
			}
		}
	}
	rvldb_rwlock_read_unlock(&db->column_mutex);
	return ok;
}

uint64_t
rvldb_global_seq_get()
{
	return g_seq.load(std::memory_order_acquire);
}

uint64_t
rvldb_global_seq_alloc()
{
	uint64_t cur = g_seq.load(std::memory_order_acquire);
	for (;;) {
		// After 2^53 - 1 the count goes back to 1, so 0 is never handed out; it is the value the
		// row slots start with. The first number allocated is 2.
		uint64_t next = cur == kSeqMax ? 1 : cur + 1;
		if (g_seq.compare_exchange_weak(
		        cur, next, std::memory_order_acq_rel))
			return next;
	}
}

// Rows whose numbers differ by a multiple of RVLDB_ROW_SEQ_SLOTS share a slot, so a changed value
// may come from another row.
uint64_t
rvldb_row_seq_get(rvldb *db, rvldb_id row)
{
	return db->seq[row.value % RVLDB_ROW_SEQ_SLOTS].load(
	    std::memory_order_acquire);
}

void
rvldb_row_seq_set(rvldb *db, rvldb_id row, uint64_t value)
{
	db->seq[row.value % RVLDB_ROW_SEQ_SLOTS].store(
	    value, std::memory_order_release);
}

bool
rvldb_row_seq_cmpxchg(
    rvldb *db, rvldb_id row, uint64_t expected, uint64_t value)
{
	// The strong form fails only on a real mismatch, so a false result means that the slot held
	// something other than expected.
	return db->seq[row.value % RVLDB_ROW_SEQ_SLOTS].compare_exchange_strong(
	    expected, value);
}
