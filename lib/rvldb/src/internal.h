// Declarations shared inside the library only.
#pragma once

#include <string>

#include "rvldb/rvldb.h"

// The text a stored dictionary text stands for. Dictionary texts are kept
// in the form they take inside a JSON string (rvldb_cbuf_json_stored writes
// them as stored); this is the text a reader of that string sees: its JSON
// escapes decoded, and anything that begins no escape kept as it is.
// Returns `stored` itself when it holds no escape, else the text decoded
// into `scratch`.
const char *rvldb_stored_text(const char *stored, std::string *scratch);

// A broken invariant: the expression, the reason and the place on standard
// error, then abort. rvldb links nothing of the server, so it keeps its own
// form of the server's invariant check.
[[noreturn]] void _rvldb_invariant_failed(
    const char *expr, const char *reason, const char *file, int line);
#define RVLDB_INVARIANT(EXPR, REASON) \
	((EXPR) ? (void)0             \
	        : _rvldb_invariant_failed(#EXPR, REASON, __FILE__, __LINE__))

// The registered operation table of a type, or null.
const rvldb_column_interface *rvldb_type_interface(rvldb_column_type type);

void rvldb_rwlock_read_lock(rvldb_rwlock *l);
void rvldb_rwlock_read_unlock(rvldb_rwlock *l);
void rvldb_rwlock_write_lock(rvldb_rwlock *l);
void rvldb_rwlock_write_unlock(rvldb_rwlock *l);
bool rvldb_rwlock_write_trylock(rvldb_rwlock *l);
bool rvldb_rwlock_read_trylock(rvldb_rwlock *l);

// Opens a column from its definition (steps shared by column open and load).
bool rvldb_column_open_definition(
    rvldb *db, column_definition *def, uint64_t flags, rvldb_error *error);
bool rvldb_column_definition_unique(const column_definition *def);
bool rvldb_column_unlink_locked(
    rvldb *db, rvldb_column *column, unsigned options, rvldb_error *error);
bool rvldb_column_add_locked(
    rvldb *db, rvldb_column *column, rvldb_error *error);
// The names' index of the table of columns: made with the database, told of
// every column added and of every change that takes columns out, each under
// the write lock (or before anyone reads).
bool rvldb_column_names_create(rvldb *db);
void rvldb_column_names_free(rvldb *db);
void rvldb_column_names_rebuild(rvldb *db);
void rvldb_definition_free(column_definition *def);
bool rvldb_metadata_read(const char *path, column_definition *def,
    bool *missing, rvldb_error *error);

// The column list: a file "_columns" in the database directory naming each
// stored column with its type, the checksum of its "_metadata" and the chunk
// map of its data file as of the last sync. With it an open tells a column
// or chunk never written from one lost, and a definition edited from the
// one written. A database without the file (written before it existed)
// opens as it always did; each "_metadata" also ends with a checksum line
// of its own, which older readers ignore.
bool rvldb_catalog_create(rvldb *db, rvldb_error *error);
void rvldb_catalog_free(rvldb *db);
// Load steps: read the list before the directory scan; check a column's
// definition file before it is opened (false fails the load; *open false
// skips the column, its loss reported); note a column the load opened; and
// after the scan report listed columns and chunks that are gone.
bool rvldb_catalog_load_begin(rvldb *db, uint64_t flags, rvldb_error *error);
bool rvldb_catalog_check_definition(rvldb *db, const char *name,
    const char *path, uint64_t flags, bool *open, rvldb_error *error);
bool rvldb_catalog_opened(rvldb *db, const column_definition *def,
    rvldb_error *error);
bool rvldb_catalog_load_end(rvldb *db, uint64_t flags, rvldb_error *error);
// Rewrites the list; the caller holds the column lock (either side).
bool rvldb_catalog_write(rvldb *db, rvldb_error *error);
// A column about to be created with this definition file text, or removed.
bool rvldb_catalog_add(rvldb *db, const column_definition *def,
    const std::string &metadata, rvldb_error *error);
bool rvldb_catalog_remove(rvldb *db, const char *name, rvldb_error *error);
// Damage the list found (lost columns, a damaged list), and its rows.
bool rvldb_catalog_corrupted(rvldb *db, rvldb_error *error);
bool rvldb_catalog_corrupted_rows(rvldb *db, rvldb_sb *sb, rvldb_error *error);
// A repaired sync accepts the losses found so far.
void rvldb_catalog_repaired(rvldb *db);
// The text of a column's "_metadata", its checksum line included.
std::string rvldb_metadata_text(const column_definition *def);
// Flushes the directory holding `path`, so that a rename into it stands:
// 0, or the error number of the failure.
int rvldb_dir_sync(const char *path);
bool rvldb_metadata_write_text(
    const char *dir, const std::string &text, rvldb_error *error);

// Releases a handle and every column in it. Databases live until the
// process ends; this is for tests and tools that must leave no memory.
void _rvldb_free(rvldb *db);
// Frees a virtual column record (and an alias record it owns).
void rvldb_virtual_column_free(void *column);

// Built-in column types.
void rvldb_fixed_width_register();
void rvldb_bitmap_register();
void rvldb_dictionary_register();
