#pragma once
// The server's glue to the column database: start-up (allocator, query
// units), the disk that holds column databases, the sync switch, and query
// runs on the "rvldb" units that answer on the asking unit.

#include "rvldb/rvldb.h"

struct json_object;
struct rvl_project;
struct rvl_storage;

#define RVL_RVLDB_POOL_SIZE 4

void rvl_rvldb_subsystem_init(struct json_object *json);
struct rvl_storage *rvl_rvldb_storage_get(void);
// The configured disk, or NULL when none is configured.
struct rvl_storage *rvl_rvldb_storage_configured(void);

bool rvl_rvldb_sync(rvldb *db, unsigned flags, rvldb_progress_cb_t *progress,
    void *closure, rvldb_error *error);
void rvl_rvldb_set_sync_noop(bool skip);

// A query without a limit on a large project could hold a query unit for
// minutes: each run gets a time budget ("rvldb" -> "query_budget", in
// seconds, 0 for none) and past it answers "query time budget exceeded".
#define RVL_RVLDB_QUERY_BUDGET_DEFAULT 60
void rvl_rvldb_query_budget_set(uint64_t microseconds);

// Column files are opened when used; at most this many stay open once
// idle ("rvldb" -> "open_files"). The default is a quarter of the
// descriptor limit, at least RVL_RVLDB_OPEN_FILES_MIN.
#define RVL_RVLDB_OPEN_FILES_MIN 16u
unsigned long rvl_rvldb_open_files_default(void);

// The callback owns both texts: the result is released with
// rvldb_qvm_pp_text_free, the statistics with free(). With no result the
// error says why.
typedef void rvl_rvldb_cb_t(
    char *result, char *stats, void *closure, const rvldb_error *error);

// True: the callback runs exactly once, later, on the calling unit; the
// text and closure must stay valid until then. False: it never runs.
// may_write: the caller may change rows; without it a query that would
// ("set", "actions") fails with RVL_RVLDB_E_WRITE_DENIED.
// Makes this unit's dispatcher to the query units (a unit that serves
// queries calls it at its start; else its first query does); false when
// it could not be made.
bool rvl_rvldb_dispatch_prepare(void);
bool rvl_rvldb_json_run(struct rvl_project *pr, const char *text,
    bool may_write, rvl_rvldb_cb_t *cb, void *closure, rvldb_error *error);

// The work of one run, on whatever thread calls it: parse, choose the
// table, compile (with the template), execute and print.
void rvl_rvldb_json_execute(struct rvl_project *pr, const char *text,
    bool may_write, char **result, char **stats, rvldb_error *error);

// The text of one cell of a project's attribute database (cut to fit out);
// false when the row has no value there.
bool rvl_rvldb_row_string(struct rvl_project *pr, const char *column,
    uint64_t row, char *out, size_t out_size);
