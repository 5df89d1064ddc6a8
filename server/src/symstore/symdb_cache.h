#pragma once
// The symbol database's three in-memory indexes, mirroring the tables of
// symbols.db: symbols (what was uploaded and converted), missing symbols
// (debug files crashes needed and did not find) and archives (one record
// per upload with its outcome).
//
// Indexes load lazily, once, from SQLite; lookups in the hash sets run
// without locks while one writer adds under the index mutex; every change
// is written through to SQLite (missing symbols through the private
// journal, applied by its reader).

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "core/ck_containers.h"
#include "base/error.h"
#include "mox/mox.h"

struct rvl_symdb;
struct rvl_journal;

#define MOX_OBJECT_ARCHIVE 0
#define MOX_OBJECT_MISSING_SYMBOL 1
#define MOX_OBJECT_SYMBOL 2

// Bits of rvl_missing_symbol_object::flag.
#define RVL_MISSING_SYMBOL_F_STORED 0x1u
#define RVL_MISSING_SYMBOL_F_RESOLVED 0x2u

// Identifiers of this length or longer do not fit a private journal record
// with their terminator and are never journalled.
#define RVL_MISSING_SYMBOL_DEBUG_ID_MAX 64
// timestamp, debug_id field, then debug_file and its NUL
#define RVL_MISSING_SYMBOL_RECORD_MIN (8 + RVL_MISSING_SYMBOL_DEBUG_ID_MAX + 1)

typedef enum rvl_symbol_archive_status {
	RVL_SYMBOL_ARCHIVE_STATUS_SUCCEEDED = 0,
	RVL_SYMBOL_ARCHIVE_STATUS_FAILED = 1,
	RVL_SYMBOL_ARCHIVE_STATUS_QUEUED = 2,
	RVL_SYMBOL_ARCHIVE_STATUS_PROCESSING = 3,
} rvl_symbol_archive_status_t;

typedef struct mox_symbol_object {
	mox_object_header_t header;
	int64_t id;
	char *tag;
	char *debug_file;
	char *debug_id;
	char *symbol_file;
	int64_t archive_id;
	int64_t file_size;
	int64_t upload_time;  // seconds
	int64_t extract_time; // milliseconds
	int64_t convert_time; // milliseconds
} mox_symbol_object_t;

typedef struct mox_missing_symbol_object {
	mox_object_header_t header;
	int64_t id;
	// Seconds: creation time of the earliest crash known to miss the file.
	// Written without the index lock by the journal reader.
	std::atomic<int64_t> timestamp;
	char *debug_file;
	char *debug_id;
} mox_missing_symbol_object_t;

typedef struct mox_archive_object {
	mox_object_header_t header;
	int64_t oid;
	char *tag;
	int64_t upload_time;
	int64_t file_size;
	int64_t status;
	int64_t num_new;
	int64_t num_dup;
	int64_t num_bad;
	mox_blob_t errors; // consecutive NUL-terminated messages
} mox_archive_object_t;

typedef struct rvl_symbol_object {
	mox_symbol_object_t object;
	struct rvl_symbol_object *next;
	rvl_ck_entry_t smr;
} rvl_symbol_object_t;

typedef struct rvl_missing_symbol_object {
	std::atomic<uint32_t> flag;
	mox_missing_symbol_object_t object;
	struct rvl_missing_symbol_object *next;
	rvl_ck_entry_t smr;
} rvl_missing_symbol_object_t;

typedef struct rvl_symbol_archive_object {
	mox_archive_object_t object;
	struct rvl_symbol_archive_object *next;
} rvl_symbol_archive_object_t;

typedef struct rvl_symbol_object_list {
	rvl_symbol_object_t *head;
} rvl_symbol_object_list_t;

typedef struct rvl_missing_symbol_object_list {
	rvl_missing_symbol_object_t *head;
} rvl_missing_symbol_object_list_t;

typedef struct rvl_symbol_cache {
	ck_hs_t set;
	std::atomic<rvl_symbol_object_t *> list; // newest first
	pthread_mutex_t mutex;
	bool refreshed;
	struct rvl_symdb *symdb;
} rvl_symbol_cache_t;

typedef struct rvl_missing_symbol_cache {
	ck_hs_t set;
	std::atomic<rvl_missing_symbol_object_t *> list;
	pthread_mutex_t mutex;
	bool refreshed;
	struct rvl_symdb *symdb;
} rvl_missing_symbol_cache_t;

typedef struct rvl_symbol_archive_cache {
	std::atomic<rvl_symbol_archive_object_t *> list;
	pthread_mutex_t mutex;
	bool refreshed;
	struct rvl_symdb *symdb;
} rvl_symbol_archive_cache_t;

bool rvl_symbol_cache_init(rvl_symbol_cache_t *cache);
bool rvl_missing_symbol_cache_init(rvl_missing_symbol_cache_t *cache);
bool rvl_symbol_archive_cache_init(rvl_symbol_archive_cache_t *cache);
void rvl_symbol_cache_deinit(rvl_symbol_cache_t *cache);
void rvl_missing_symbol_cache_deinit(rvl_missing_symbol_cache_t *cache);
void rvl_symbol_archive_cache_deinit(rvl_symbol_archive_cache_t *cache);

// Each loads its table once; later calls return true at once.
bool rvl_symbol_refresh(
    mox_source_t *source, rvl_symbol_cache_t *cache, rvl_error_t *error);
bool rvl_missing_symbol_refresh(mox_source_t *source,
    rvl_missing_symbol_cache_t *cache, rvl_error_t *error);
bool rvl_symbol_archive_refresh(mox_source_t *source,
    rvl_symbol_archive_cache_t *cache, rvl_error_t *error);

// A new entry at the head of the list holding copies of the template's
// texts and numbers.
bool rvl_symbol_object_new(rvl_symbol_object_list_t *list,
    const mox_symbol_object_t *tmpl, rvl_error_t *error);
void rvl_symbol_object_destroy(rvl_symbol_object_t *entry);
void rvl_missing_symbol_object_destroy(rvl_missing_symbol_object_t *entry);
void rvl_symbol_archive_object_destroy(rvl_symbol_archive_object_t *entry);

// Stores uploaded symbols (consuming the list) and resolves the missing
// symbols they stand for.
bool rvl_symbol_insert(mox_source_t *source, rvl_symbol_cache_t *cache,
    rvl_symbol_object_list_t *list, rvl_error_t *error);
// Lock-free lookup of the entry equal to (tag, debug_file, debug_id).
rvl_symbol_object_t *rvl_symbol_lookup(rvl_symbol_cache_t *cache,
    const char *tag, const char *debug_file, const char *debug_id);

rvl_missing_symbol_object_t *rvl_missing_symbol_object_new(int64_t timestamp,
    const char *debug_file, const char *debug_id, rvl_error_t *error);
// Records the missing symbols of a crash (consuming the list): new ones and
// earlier crash times go to the private journal.
bool rvl_missing_symbol_insert(mox_source_t *source,
    rvl_missing_symbol_cache_t *cache, rvl_missing_symbol_object_list_t *list,
    rvl_error_t *error);
bool rvl_missing_symbol_add(struct rvl_symdb *symdb,
    rvl_missing_symbol_object_list_t *list, rvl_error_t *error);
rvl_missing_symbol_object_t *rvl_missing_symbol_lookup(
    rvl_missing_symbol_cache_t *cache, const char *debug_file,
    const char *debug_id);
// Applies one private journal record to the index and symbols.db.
bool rvl_missing_symbol_journal_message(mox_source_t *source,
    rvl_missing_symbol_cache_t *cache, const void *record, size_t length,
    rvl_error_t *error);
// The record of an entry: false for identifiers too long to journal.
bool rvl_missing_symbol_journal_encode(const rvl_missing_symbol_object_t *entry,
    int64_t timestamp, char **out, size_t *length, rvl_error_t *error);

rvl_symbol_archive_object_t *rvl_symbol_archive_object_create(
    rvl_symbol_archive_cache_t *cache, const char *path, uint64_t oid,
    const char *tag, rvl_error_t *error);
bool rvl_symbol_archive_insert(mox_source_t *source,
    rvl_symbol_archive_cache_t *cache, rvl_symbol_archive_object_t *entry,
    rvl_error_t *error);
