// Missing-symbol journals: the private journal that carries a project's
// missing symbols into symbols.db, and the two ways the symbol-download
// daemon hears of them (the public journal, or files in its queue).
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <qf/json.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/cbuf.h"
#include "core/pu.h"
#include "core/smr.h"
#include "objstore/journal.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/ns.h"
#include "objstore/storage.h"
#include "symstore/symdb.h"

namespace {

constexpr const char *PRIVATE_JOURNAL = "private_missing_symbol_journal";
constexpr const char *PUBLIC_JOURNAL = "missing_symbol_journal";
constexpr const char *PRIVATE_SUBSCRIBER = "missing_symbol";
constexpr const char *PUBLIC_SUBSCRIBER = "winsym";
constexpr size_t ENTRY_MAX = 4095;
constexpr size_t DOCUMENT_INITIAL = 4096;

char *
journal_path(const char *dir, const char *name)
{
	char path[4096];
	int n = snprintf(path, sizeof path, "%s/%s", dir, name);
	if (n < 0 || (size_t)n >= sizeof path)
		return nullptr;
	return strdup(path);
}

void
pms_task(rvl_storage_t *, void *cl)
{
	rvl_symdb_pms_read(static_cast<rvl_symdb_t *>(cl));
}

void
ms_flush_task(rvl_storage_t *, void *cl)
{
	auto *db = static_cast<rvl_symdb_t *>(cl);
	rvl_error_t e;
	pthread_mutex_lock(&db->journal_lock);
	bool ok = rvl_journal_flush(db->j_write, &e);
	pthread_mutex_unlock(&db->journal_lock);
	if (ok)
		rvl_log(RVL_LOG_DEBUG, "%s flushed\n", db->ms_jpath);
	else
		rvl_log(RVL_LOG_ERROR, "%s: %s\n", db->ms_jpath,
		    rvl_error_message(&e));
}

const char *
base_name(const char *path)
{
	return path != nullptr ? rvl_basename(path) : nullptr;
}

bool
non_empty(const char *s)
{
	return s != nullptr && s[0] != '\0';
}

void
entry(qf_json_writer *w, const char *name, const char *id)
{
	char text[ENTRY_MAX + 1];
	int n = snprintf(text, sizeof text, "%s,%s", name, id);
	if (n < 0)
		return;
	qf_json_array_element(w);
	qf_json_string(w, text, strlen(text));
}

// Caller holds db's journal_lock, or db is idle in the list of open
// journals.
void
pms_handles_close(rvl_symdb_t *db)
{
	if (db->jp_write != nullptr) {
		rvl_error_t e;
		if (!rvl_journal_flush(db->jp_write, &e))
			rvl_log(RVL_LOG_ERROR, "error flush journal %s: %s\n",
			    db->pms_jpath, rvl_error_message(&e));
	}
	rvl_journal_close(db->jp_read);
	rvl_journal_close(db->jp_write);
	db->jp_read = db->jp_write = nullptr;
}

void
pms_close_idle(rvl_lru_entry_t *e)
{
	pms_handles_close(reinterpret_cast<rvl_symdb_t *>(
	    reinterpret_cast<char *>(e) - offsetof(rvl_symdb_t, pms_use)));
}

// Projects whose private journal is open. Every open journal costs its
// writer's and its reader's descriptors, so that only the last ones used
// stay open: a project's stays on disk, is opened again at its next use
// and resumes at its reader's last checkpoint.
rvl_lru_t pms_open_list =
    RVL_LRU_INITIALIZER(RVL_SYMDB_PMS_OPEN_MAX, pms_close_idle);

// A use of the private journal's handles, opened when closed; the caller
// puts it (pms_done) once done with them. Caller holds db's journal_lock.
bool
pms_open(rvl_symdb_t *db, rvl_error_t *error)
{
	if (db->pms_jpath == nullptr)
		return rvl_error_set(error, "journal closed", EBADF);
	(void)rvl_lru_use(&pms_open_list, &db->pms_use);
	if (db->jp_write == nullptr &&
	    !rvl_journal_pair_open(db->pms_jpath, PRIVATE_SUBSCRIBER,
	        &db->jp_write, &db->jp_read, error)) {
		rvl_lru_put(&pms_open_list, &db->pms_use);
		return false;
	}
	rvl_lru_opened(&pms_open_list, &db->pms_use);
	return true;
}

void
pms_done(rvl_symdb_t *db)
{
	rvl_lru_put(&pms_open_list, &db->pms_use);
}

} // namespace

void
rvl_symdb_pms_open_max_set(size_t max)
{
	rvl_lru_bound_set(
	    &pms_open_list, max > 0 ? max : RVL_SYMDB_PMS_OPEN_MAX);
}

bool
rvl_symdb_journals_open(
    rvl_symdb_t *db, rvl_ns_t *project_ns, rvl_error_t *error)
{
	db->journal_storage = rvl_journal_storage_get();
	if (rvl_ns_backend_open(project_ns, db->journal_storage, 0,
	        O_CREAT | O_RDWR, error) == nullptr)
		return false;
	char dir[4096];
	if (rvl_ns_path(dir, sizeof dir, project_ns, db->journal_storage) < 0)
		return rvl_error_set(
		    error, "invalid journal path", ENAMETOOLONG);

	db->pms_jpath = journal_path(dir, PRIVATE_JOURNAL);
	if (db->pms_jpath == nullptr)
		return rvl_error_set(
		    error, "invalid journal path", ENAMETOOLONG);
	pthread_mutex_lock(&db->journal_lock);
	bool opened = pms_open(db, error);
	if (opened)
		pms_done(db);
	pthread_mutex_unlock(&db->journal_lock);
	if (!opened) {
		rvl_log(RVL_LOG_EMERG, "Failed to open jlog %s: %s\n",
		    db->pms_jpath, rvl_error_message(error));
		return false;
	}
	// Records left by the last run reach symbols.db now.
	rvl_symdb_pms_read(db);
	db->pms_task = rvl_storage_pd_add_task(
	    db->journal_storage, pms_task, db, RVL_SYMDB_PMS_INTERVAL);
	if (db->pms_task == -1)
		return rvl_error_set(
		    error, "failed to register missing symbol journal task", 0);

	if (!rvl_symbol_ms_jlog_enabled())
		return true;
	db->ms_jpath = journal_path(dir, PUBLIC_JOURNAL);
	if (db->ms_jpath == nullptr)
		return rvl_error_set(
		    error, "invalid journal path", ENAMETOOLONG);
	if (!rvl_journal_pair_open(db->ms_jpath, PUBLIC_SUBSCRIBER,
	        &db->j_write, &db->j_read, error)) {
		rvl_log(RVL_LOG_EMERG, "Failed to open jlog %s: %s\n",
		    db->ms_jpath, rvl_error_message(error));
		return false;
	}
	db->ms_flush_task = rvl_storage_pd_add_task(db->journal_storage,
	    ms_flush_task, db, (uint32_t)rvl_symbol_ms_jlog_flush_frequency());
	if (db->ms_flush_task == -1)
		return rvl_error_set(
		    error, "failed to register missing symbol flush task", 0);
	return true;
}

void
rvl_symdb_journals_stop(rvl_symdb_t *db)
{
	if (db->pms_task != -1) {
		rvl_storage_pd_remove_task(db->journal_storage, db->pms_task);
		db->pms_task = -1;
	}
	if (db->ms_flush_task != -1) {
		rvl_storage_pd_remove_task(
		    db->journal_storage, db->ms_flush_task);
		db->ms_flush_task = -1;
	}
}

void
rvl_symdb_journals_close(rvl_symdb_t *db)
{
	if (db->j_write != nullptr) {
		rvl_error_t e = {};
		pthread_mutex_lock(&db->journal_lock);
		if (!rvl_journal_flush(db->j_write, &e))
			rvl_log(RVL_LOG_ERROR, "%s: %s\n", db->ms_jpath,
			    rvl_error_message(&e));
		pthread_mutex_unlock(&db->journal_lock);
	}
	rvl_journal_close(db->j_read);
	rvl_journal_close(db->j_write);
	db->j_read = db->j_write = nullptr;
	rvl_symdb_pms_close(db);
	free(db->ms_jpath);
	db->ms_jpath = nullptr;
}

void
rvl_symdb_pms_close(rvl_symdb_t *db)
{
	// Out of the list, and never opened again: without its path, a late
	// writer finds the journal closed.
	pthread_mutex_lock(&db->journal_lock);
	rvl_lru_remove(&pms_open_list, &db->pms_use);
	pms_handles_close(db);
	free(db->pms_jpath);
	db->pms_jpath = nullptr;
	pthread_mutex_unlock(&db->journal_lock);
}

bool
rvl_symdb_pms_write(rvl_symdb_t *db, const void *record, size_t length)
{
	rvl_error_t e;
	pthread_mutex_lock(&db->journal_lock);
	const bool opened = pms_open(db, &e);
	bool ok = opened;
	// Written through at once: a record waiting in the writer's buffer
	// for the reader's next run would be lost by a restart meanwhile, and
	// with it the missing symbols of reports already stored.
	if (opened) {
		ok = rvl_journal_write(db->jp_write, record, length) &&
		    rvl_journal_flush(db->jp_write, &e);
		pms_done(db);
	} else {
		rvl_log(RVL_LOG_ERROR, "Failed to open jlog %s: %s\n",
		    db->pms_jpath != nullptr ? db->pms_jpath : "",
		    rvl_error_message(&e));
	}
	pthread_mutex_unlock(&db->journal_lock);
	return ok;
}

namespace {

bool
sql_exec(rvl_symdb_t *db, const char *sql, rvl_error_t *error)
{
	if (sqlite3_exec(db->source->md, sql, nullptr, nullptr, nullptr) ==
	    SQLITE_OK)
		return true;
	return rvl_error_printf(error, 0, "%s", sqlite3_errmsg(db->source->md));
}

} // namespace

// One batch is one SQLite transaction, and the subscriber's checkpoint moves
// past the batch only once it is committed: a row write and a checkpoint
// per record would cost several disk syncs each, minutes per batch on the
// periodic unit. A record applied twice after a crash changes nothing.
namespace {

size_t
pms_read_pinned(rvl_symdb_t *db)
{
	rvl_error_t e;
	int count = rvl_journal_read_init(db->jp_read);
	if (count <= 0)
		return 0;
	std::vector<std::string> batch;
	for (int i = 0; i < count && batch.size() < RVL_SYMDB_PMS_BATCH; i++) {
		size_t length = 0;
		const void *record = rvl_journal_read(db->jp_read, &length, &e);
		if (record != nullptr)
			batch.emplace_back(
			    static_cast<const char *>(record), length);
	}
	if (batch.empty())
		return 0;
	if (!rvl_missing_symbol_refresh(db->source, &db->ms_cache, &e)) {
		rvl_log(RVL_LOG_ERROR,
		    "error process missing symbol journal message %s: %s\n",
		    db->pms_jpath, rvl_error_message(&e));
		return 0;
	}

	rvl_smr_section_t section = {};
	bool in_section = rvl_smr_current() != nullptr;
	if (in_section)
		rvl_smr_begin(&section);
	// The index's mutex first, as every writer takes them.
	pthread_mutex_lock(&db->ms_cache.mutex);
	rvl_symdb_sql_enter(db);
	bool committed = sql_exec(db, "BEGIN", &e);
	if (committed) {
		for (const std::string &r : batch) {
			rvl_error_t re;
			if (!rvl_missing_symbol_journal_message(db->source,
			        &db->ms_cache, r.data(), r.size(), &re))
				rvl_log(RVL_LOG_ERROR,
				    "error process missing symbol journal "
				    "message %s: %s\n",
				    db->pms_jpath, rvl_error_message(&re));
		}
		committed = sql_exec(db, "COMMIT", &e);
		if (!committed)
			(void)sqlite3_exec(db->source->md, "ROLLBACK", nullptr,
			    nullptr, nullptr);
	}
	rvl_symdb_sql_leave(db);
	pthread_mutex_unlock(&db->ms_cache.mutex);
	if (in_section)
		rvl_smr_end(&section);
	if (!committed) {
		rvl_log(RVL_LOG_ERROR,
		    "error process missing symbol journal message %s: %s\n",
		    db->pms_jpath, rvl_error_message(&e));
		return 0;
	}
	if (!rvl_journal_checkpoint(db->jp_read, &e)) {
		rvl_log(RVL_LOG_ERROR, "error checkpoint journal %s: %s\n",
		    db->pms_jpath, rvl_error_message(&e));
		return 0;
	}
	return batch.size();
}

} // namespace

// The reader runs outside journal_lock (a batch is applied under the
// index's and the database's locks, which writers take before it): its
// use keeps the handles open meanwhile.
size_t
rvl_symdb_pms_read(rvl_symdb_t *db)
{
	rvl_error_t e;
	pthread_mutex_lock(&db->journal_lock);
	const bool opened = pms_open(db, &e);
	bool ready = opened && rvl_journal_flush(db->jp_write, &e);
	// The use goes on while the reader reads, outside journal_lock.
	if (opened && !ready)
		pms_done(db);
	pthread_mutex_unlock(&db->journal_lock);
	if (!ready) {
		rvl_log(RVL_LOG_ERROR, "error flush journal %s: %s\n",
		    db->pms_jpath != nullptr ? db->pms_jpath : "",
		    rvl_error_message(&e));
		return 0;
	}
	size_t applied = pms_read_pinned(db);
	pms_done(db);
	return applied;
}

rvl_journal_t *
rvl_symbol_ms_journal_reader(rvl_symdb_t *db)
{
	return db->j_read;
}

rvl_journal_t *
rvl_symbol_ms_journal_writer(rvl_symdb_t *db)
{
	return db->j_write;
}

rvl_cbuf_t *
rvl_symdb_ms_minidump_build_json(rvl_symdb_t *db,
    const rvl_symdb_ms_dump_t *dump, uint64_t missing_symbol_count,
    uint64_t timestamp, uint64_t object_id, bool include_all, size_t *listed)
{
	*listed = 0;
	rvl_cbuf_t *buf = rvl_cbuf_create(DOCUMENT_INITIAL);
	if (buf == nullptr)
		return nullptr;
	qf_json_writer *w = rvl_cbuf_json_writer(&buf, 8, 0, false);
	if (w == nullptr) {
		rvl_cbuf_destroy(buf);
		return nullptr;
	}
	auto field_string = [w](const char *name, const char *value) {
		qf_json_object_field(w, name, QF_JSON_NUL_TERMINATED);
		qf_json_string(w, value, strlen(value));
	};
	qf_json_object_begin(w);
	field_string("version", "0.1.0");
	field_string("ravlend_version", rvl_version());
	field_string("universe", db->universe_name);
	field_string("project", db->project_name);
	qf_json_object_field(w, "timestamp", QF_JSON_NUL_TERMINATED);
	qf_json_uint(w, timestamp);
	qf_json_object_field(w, "object_id", QF_JSON_NUL_TERMINATED);
	qf_json_uint(w, object_id);
	// System information may lack any of its texts (reports that carry
	// no operating system): absent means not written and not Windows.
	if (non_empty(dump->os))
		field_string("os", dump->os);
	if (non_empty(dump->os_version))
		field_string("os_version", dump->os_version);
	bool windows = dump->os_short != nullptr &&
	    strcasecmp(dump->os_short, "windows") == 0;
	qf_json_object_field(w, "missing_symbol_count", QF_JSON_NUL_TERMINATED);
	qf_json_uint(w, missing_symbol_count);
	qf_json_object_field(w, "missing_symbols", QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	for (size_t i = 0; i < dump->n_modules; i++) {
		const rvl_symdb_ms_module_t *m = &dump->modules[i];
		const char *debug_base = base_name(m->debug_file);
		if (!m->no_symbol ||
		    (!include_all && !rvl_symbol_in_whitelist(debug_base)))
			continue;
		if (non_empty(debug_base) && non_empty(m->debug_identifier)) {
			entry(w, debug_base, m->debug_identifier);
			++*listed;
		}
		const char *code_base = base_name(m->code_file);
		if (non_empty(code_base) && non_empty(m->code_identifier) &&
		    dump->x86_64 && windows) {
			entry(w, code_base, m->code_identifier);
			if (non_empty(m->debug_identifier))
				entry(w, code_base, m->debug_identifier);
			++*listed;
		}
	}
	qf_json_array_end(w);
	qf_json_object_end(w);
	// A document that could not be written (no memory for it) is no
	// document: the caller's one report goes without its entry.
	if (qf_json_destroy(w) != 0) {
		rvl_log(
		    RVL_LOG_ERROR, "failed to write missing symbol document\n");
		rvl_cbuf_destroy(buf);
		return nullptr;
	}
	return buf;
}

bool
rvl_symdb_ms_deliver_jlog(rvl_symdb_t *db, const rvl_symdb_ms_dump_t *dump,
    uint64_t missing_symbol_count, uint64_t timestamp, uint64_t object_id,
    rvl_error_t *error)
{
	if (db->j_read == nullptr || db->j_write == nullptr)
		return rvl_error_set(
		    error, "missing symbol journal is not open", 0);
	rvl_symdb_lock(db);
	int backlog = rvl_journal_read_init(db->j_read);
	rvl_symdb_unlock(db);
	if (backlog > rvl_symbol_ms_jlog_max_entries())
		return rvl_error_set(
		    error, "too many entries in missing symbol journal", 0);
	size_t listed;
	rvl_cbuf_t *doc = rvl_symdb_ms_minidump_build_json(db, dump,
	    missing_symbol_count, timestamp, object_id, false, &listed);
	if (doc == nullptr)
		return rvl_error_set(error, "memory allocation error", ENOMEM);
	bool ok = true;
	if (listed > 0) {
		size_t len;
		char *text = rvl_cbuf_memory(doc, &len);
		// Written through at once: an entry waiting for the periodic
		// flush would be lost by a restart meanwhile.
		pthread_mutex_lock(&db->journal_lock);
		ok = rvl_journal_write(db->j_write, text, len);
		if (!ok)
			rvl_error_set(error, "Error writing jlog journal", 0);
		else
			ok = rvl_journal_flush(db->j_write, error);
		pthread_mutex_unlock(&db->journal_lock);
	}
	rvl_cbuf_destroy(doc);
	return ok;
}

bool
rvl_symdb_ms_deliver_queue(rvl_symdb_t *db, const rvl_symdb_ms_dump_t *dump,
    uint64_t missing_symbol_count, uint64_t timestamp, uint64_t object_id,
    rvl_error_t *error)
{
	size_t listed;
	rvl_cbuf_t *doc = rvl_symdb_ms_minidump_build_json(db, dump,
	    missing_symbol_count, timestamp, object_id, true, &listed);
	if (doc == nullptr)
		return rvl_error_set(error, "memory allocation error", ENOMEM);
	if (listed == 0) {
		rvl_cbuf_destroy(doc);
		return true;
	}
	size_t len;
	char *text = rvl_cbuf_memory(doc, &len);
	char name[4096];
	int tmp = rvl_symbol_ms_json_dir(false),
	    fresh = rvl_symbol_ms_json_dir(true);
	int n = snprintf(name, sizeof name, "%s-%s-0x%lu.json",
	    db->universe_name, db->project_name, (unsigned long)object_id);
	bool ok = tmp >= 0 && fresh >= 0 && n > 0 && (size_t)n < sizeof name;
	int fd = -1;
	if (ok) {
		fd = openat(
		    tmp, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
		ok = fd >= 0;
	}
	if (ok) {
		rvl_pu_wait_prepare();
		ok = rvl_write_exact(fd, text, len) && fsync(fd) == 0;
		if (close(fd) != 0)
			ok = false;
		if (!ok || renameat(tmp, name, fresh, name) != 0) {
			unlinkat(tmp, name, 0);
			ok = false;
		} else if (fsync(fresh) != 0) {
			// The rename stands only once its directory is on disk.
			ok = false;
		}
	}
	rvl_cbuf_destroy(doc);
	if (!ok)
		return rvl_error_set(error,
		    "failed to write to missing symbol json journal", errno);
	return true;
}
