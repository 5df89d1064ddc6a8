#pragma once
// A project's symbol database: symbols.db with its three indexes, the tag
// directories of the symbol store, the project's "symbols", "minidump",
// "proguard" and "sourcemap" namespaces, the deobfuscation caches and the
// two missing-symbol journals. Owned by the project from creation to
// deletion.
//
// Layout (directories mode 0700), everything on one disk: the disk whose
// project directory already holds symbols.db (or the "minidump" store),
// else the first configured disk, so that a second disk never hides
// symbols.db:
//   <project dir>/symbols.db
//   <sym_root>/<tag>/<debug_file>/<debug_id>/<symbol_file>
//   <sym_root>/<tag>/temp.<n>.<archive id hex>/   an upload being installed
//   <proguard_root>/<symbolication id>.proguard
//   <sourcemap_root>/<symbolication id>.sourcemap
//   <project dir on the journal disk>/private_missing_symbol_journal
//   <project dir on the journal disk>/missing_symbol_journal   (jlog mode)

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "base/lru.h"
#include "core/ck_glue.h"
#include "base/error.h"
#include "mox/mox.h"
#include "symstore/symdb_cache.h"

struct json_object;
struct rvl_ns;
struct rvl_object;
struct rvl_object_writer;
struct rvl_pu;
struct rvl_pu_group;
struct rvl_storage;
struct rvl_journal;
struct rvl_cbuf;
struct rvl_proguard_cache;
struct rvl_sourcemap_cache;
struct symbol_convert_task;
struct rvl_symdb_convert_waiter;

#define RVL_SYMDB_DEFAULT_TAG "anon"
// Seconds between runs of the private journal's reader.
#define RVL_SYMDB_PMS_INTERVAL 600
// Records one reader run applies at most.
#define RVL_SYMDB_PMS_BATCH 1024
// Private journals open at once over all projects, by default.
#define RVL_SYMDB_PMS_OPEN_MAX 16
// Symbol databases (symbols.db) open at once over all projects, by
// default.
#define RVL_SYMDB_SQL_OPEN_MAX 32

typedef struct rvl_symbol_tag {
	char *tag;
	char *path; // sym_root, '/', tag
	struct rvl_symbol_tag *next;
} rvl_symbol_tag_t;

// The tag directory paths handed out by rvl_symdb_symbol_paths: replaced
// whole when a tag is added, the old array freed after a grace period.
typedef struct rvl_symdb_paths {
	size_t count;
	rvl_ck_entry_t smr;
	const char *paths[];
} rvl_symdb_paths_t;

typedef struct rvl_symdb {
	struct rvl_ns *archives; // "symbols": upload objects
	char *sym_root;          // "minidump": the symbol store
	char *proguard_root;     // "proguard"
	char *sourcemap_root;    // "sourcemap"
	rvl_symbol_tag_t *tags;
	rvl_symbol_tag_t *tags_tail;
	size_t tag_count;
	std::atomic<rvl_symdb_paths_t *> sym_paths;
	// Changes whenever the symbols the store answers with may have
	// (rvl_symdb_symbols_version).
	std::atomic<uint64_t> symbols_version;
	mox_source_t *source;
	rvl_symbol_cache_t cache;
	rvl_symbol_archive_cache_t archive_cache;
	rvl_missing_symbol_cache_t ms_cache;
	bool cache_created;
	struct rvl_proguard_cache *proguard_cache;
	struct rvl_sourcemap_cache *sourcemap_cache;
	struct {
		struct symbol_convert_task *head;
		struct symbol_convert_task **tail;
		pthread_mutex_t mutex;
		// Set when the database goes away: nothing is queued any more.
		bool closed;
		// Clients waiting for the conversion of an upload not yet
		// queued.
		struct rvl_symdb_convert_waiter *waiters;
	} symbol_convert_queue;
	char *ms_jpath;
	int64_t ms_flush_task;
	struct rvl_journal *j_read;
	struct rvl_journal *j_write;
	pthread_mutex_t symdb_lock;
	char *pms_jpath;
	int64_t pms_task;
	// The private journal's handles are open only while the project is
	// among the last users of private journals (a bound shared by every
	// project, base/lru.h): closed when it falls out, opened again when
	// next used. Both are guarded by journal_lock; a writer, and the
	// reader that uses jp_read outside of it, hold a use of pms_use
	// meanwhile, which keeps the handles from being closed.
	struct rvl_journal *jp_read;
	struct rvl_journal *jp_write;
	rvl_lru_entry_t pms_use;

	// The disk of symbols.db and every root, and of the journals' tasks.
	struct rvl_storage *storage;
	struct rvl_storage *journal_storage;
	char *db_path;
	// Names for the download daemon's documents.
	char *universe_name;
	char *project_name;
	// Journal handles have no lock of their own: writers on many units
	// take this one; the readers run on one periodic unit.
	pthread_mutex_t journal_lock;
	// One SQLite statement at a time (last insert row ids are per
	// connection); recursive, so that the journal reader can hold it over
	// the transaction of a whole batch.
	pthread_mutex_t sql_lock;
	// symbols.db is open only while the project is among the last users
	// of symbol databases (a bound shared by every project,
	// base/lru.h): its connection (source->md) is closed when it falls
	// out and opened again at its next statement. sql_depth counts the
	// holders of sql_lock inside rvl_symdb_sql_enter; the outermost holds
	// a use of sql_use, which keeps the connection from being closed.
	int sql_depth;
	rvl_lru_entry_t sql_use;
	bool bound;
	rvl_ck_entry_t smr;
} rvl_symdb_t;

// Start-up: the "symfile" units and the settings below. Stops the process
// on a malformed "kestrad" block.
void rvl_symdb_subsystem_init(struct json_object *json);
// Hands the minidump glue the symbol store (search paths, lists, the
// missing-symbol index and delivery to the download daemon).
void rvl_symdb_dumpkit_install(void);
// The settings part of the above, also used by tests: resets every setting
// to its default, then reads "kestrad" and "sourcemap".
void rvl_symdb_configure(struct json_object *json);

bool rvl_symbol_ms_jlog_enabled(void);
bool rvl_symbol_ms_json_enabled(void);
// The queue's "new" (true) or "tmp" directory descriptor.
int rvl_symbol_ms_json_dir(bool new_dir);
int64_t rvl_symbol_ms_jlog_max_entries(void);
uint64_t rvl_symbol_ms_jlog_flush_frequency(void);
// The download daemon's directory, last in every dump's symbol search path.
const char *rvl_symbol_download_path(void);
const char *rvl_symbol_sourcemap_convert_path(void);
struct rvl_pu_group *rvl_symbol_symfile_group(void);
bool rvl_symbol_in_whitelist(const char *name);
bool rvl_symbol_in_blacklist(const char *name);
size_t rvl_symbol_whitelist_count(void);

rvl_symdb_t *rvl_symdb_init(struct rvl_ns *project_ns, rvl_error_t *error);
// Unbinds the namespaces and stops the journal tasks; the record itself is
// released after a grace period. The store's files stay on disk, for the
// project created again under the same name.
void rvl_symdb_deinit(rvl_symdb_t *symdb);
rvl_symdb_t *rvl_symdb_from_ns(struct rvl_ns *ns);
struct rvl_ns *rvl_symdb_ns_open(struct rvl_ns *project_ns, rvl_error_t *error);
struct rvl_ns *rvl_symdb_ns_get(rvl_symdb_t *symdb);
const char *rvl_symdb_symbol_root(rvl_symdb_t *symdb);
// The tag directories; valid for the caller's current read section.
const char *const *rvl_symdb_symbol_paths(rvl_symdb_t *symdb, size_t *count);
// A number that changes whenever the symbol files the store answers with
// (or its search paths) may have changed, and that no other store of the
// process ever had: what was learnt from the store's symbols under one
// number holds while it stays.
uint64_t rvl_symdb_symbols_version(rvl_symdb_t *symdb);
void rvl_symdb_symbols_changed(rvl_symdb_t *symdb);
const char *rvl_symdb_proguard_root(rvl_symdb_t *symdb);
const char *rvl_symdb_sourcemap_root(rvl_symdb_t *symdb);
struct rvl_proguard_cache *rvl_symbol_proguard_cache(rvl_symdb_t *symdb);
struct rvl_sourcemap_cache *rvl_symbol_sourcemap_cache(rvl_symdb_t *symdb);
void rvl_symdb_lock(rvl_symdb_t *symdb);
void rvl_symdb_unlock(rvl_symdb_t *symdb);
// The tag's directory, registering the tag first when needed; none for an
// invalid tag.
const char *rvl_symdb_sym_path(rvl_symdb_t *symdb, const char *tag);
void rvl_symdb_random_pathname(
    char *buf, size_t size, const char *root, uint64_t archive_id);
bool rvl_symdb_object_copy(
    struct rvl_object *object, const char *path, rvl_error_t *error);
bool rvl_symbol_suffix_match(const char *path, const char *suffix);
const char *rvl_symdb_object_tag(struct rvl_object_writer *writer);

// A client waiting for the conversion of its upload (a synchronous
// submission replies once the conversion has ended). It is registered
// before the upload is published; the conversion queued for that upload
// object takes it, and when the conversion has ended (or the store goes
// away) `done` runs on the unit that registered it, which owns the record
// from then on. Until then the record is the store's, but `cl` may be
// cleared on the registering unit (done then only frees it).
typedef struct rvl_symdb_convert_waiter rvl_symdb_convert_waiter_t;
typedef void rvl_symdb_convert_done_t(
    rvl_symdb_convert_waiter_t *waiter, void *cl);
struct rvl_symdb_convert_waiter {
	uint64_t oid;
	struct rvl_pu *pu;
	rvl_symdb_convert_done_t *done;
	void *cl;
	// The outcome, set before done runs: whether nothing of the upload
	// was converted, whether that is the upload's fault (the converter
	// ran, ended by itself and refused it, or wrote nothing for any of
	// its files), and the archive's errors. Every other failure is the
	// server's: a converter that cannot be run, did not start or was
	// ended by a signal, converted files that cannot be looked at or
	// recorded, a store that closed.
	bool failed;
	bool refused;
	std::string reason;
	// The converted symbol files that stand for no missing symbol of
	// the project, when there are any: said in the reply, which is
	// still a success.
	std::string note;
	rvl_symdb_convert_waiter_t *next;
};
rvl_symdb_convert_waiter_t *rvl_symdb_convert_wait(rvl_symdb_t *symdb,
    uint64_t oid, rvl_symdb_convert_done_t *done, void *cl,
    rvl_error_t *error);
// Once the upload was processed: true when a conversion took the waiter
// (done runs, or already ran, on the caller's unit); false when none did,
// and the waiter is freed.
bool rvl_symdb_convert_wait_taken(
    rvl_symdb_t *symdb, rvl_symdb_convert_waiter_t *waiter);
void rvl_symdb_convert_waiter_free(rvl_symdb_convert_waiter_t *waiter);

// Symbol listings (api/symfile): the JSON text of a query, or none with
// the error; and the service that builds it on the "symfile" unit.
struct rvl_symdb_symfile_request;
struct rvl_project;
char *rvl_symdb_cache_json(rvl_symdb_t *symdb,
    const struct rvl_symdb_symfile_request *query, rvl_error_t *error);
// Makes this unit's dispatcher to the listing unit (a unit that serves
// listings calls it at its start; else its first listing does); false when
// it could not be made.
bool rvl_symdb_symfile_dispatch_prepare(void);
bool rvl_symdb_symfile_json(struct rvl_project *project,
    struct rvl_symdb_symfile_request *query,
    void (*cb)(char *, void *, const rvl_error_t *), void *closure,
    rvl_error_t *error);

// Missing-symbol journals.
// Opens both journals in the project's directory on the journal disk, runs
// the private reader once and registers the periodic tasks.
bool rvl_symdb_journals_open(
    rvl_symdb_t *symdb, struct rvl_ns *project_ns, rvl_error_t *error);
// Removes the periodic tasks; no task of this database runs afterwards.
void rvl_symdb_journals_stop(rvl_symdb_t *symdb);
// Closes the journal handles (after the grace period).
void rvl_symdb_journals_close(rvl_symdb_t *symdb);
// Closes the private journal for good: it is not opened again.
void rvl_symdb_pms_close(rvl_symdb_t *symdb);
// Appends one record to the private journal.
bool rvl_symdb_pms_write(rvl_symdb_t *symdb, const void *record, size_t length);
// One run of the private journal's reader; returns the records applied.
size_t rvl_symdb_pms_read(rvl_symdb_t *symdb);
// Sets how many private journals stay open at once (0: the default).
void rvl_symdb_pms_open_max_set(size_t max);
// Takes sql_lock (recursively) with symbols.db open: opened again when it
// was closed for others; its connection stays open until the matching
// leave. A database that cannot be opened leaves source->md NULL, which
// fails every statement.
void rvl_symdb_sql_enter(rvl_symdb_t *symdb);
void rvl_symdb_sql_leave(rvl_symdb_t *symdb);
// Sets how many symbol databases stay open at once (0: the default).
void rvl_symdb_sql_open_max_set(size_t max);
struct rvl_journal *rvl_symbol_ms_journal_reader(rvl_symdb_t *symdb);
struct rvl_journal *rvl_symbol_ms_journal_writer(rvl_symdb_t *symdb);

// The download daemon's document for one crash.
typedef struct rvl_symdb_ms_module {
	const char *code_file;
	const char *code_identifier;
	const char *debug_file;
	const char *debug_identifier;
	bool no_symbol;
} rvl_symdb_ms_module_t;
typedef struct rvl_symdb_ms_dump {
	const char *os;       // none when the dump does not say
	const char *os_short; // none counts as not Windows
	const char *os_version;
	bool x86_64;
	const rvl_symdb_ms_module_t *modules;
	size_t n_modules;
} rvl_symdb_ms_dump_t;
struct rvl_cbuf *rvl_symdb_ms_minidump_build_json(rvl_symdb_t *symdb,
    const rvl_symdb_ms_dump_t *dump, uint64_t missing_symbol_count,
    uint64_t timestamp, uint64_t object_id, bool include_all, size_t *listed);
// Delivery of a crash's document in the configured mode.
bool rvl_symdb_ms_deliver_jlog(rvl_symdb_t *symdb,
    const rvl_symdb_ms_dump_t *dump, uint64_t missing_symbol_count,
    uint64_t timestamp, uint64_t object_id, rvl_error_t *error);
bool rvl_symdb_ms_deliver_queue(rvl_symdb_t *symdb,
    const rvl_symdb_ms_dump_t *dump, uint64_t missing_symbol_count,
    uint64_t timestamp, uint64_t object_id, rvl_error_t *error);
