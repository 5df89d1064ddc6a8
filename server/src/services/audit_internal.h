#pragma once
/*
 * What the audit log's three parts share: the entry store (audit_store.cc:
 * its SQLite table and the in-memory list), the rendering (audit_render.cc)
 * and the configuration with the recording operation (audit.cc).
 */
#include <mutex>

#include <sqlite3.h>

#include "services/audit.h"
#include "base/error.h"

namespace rvl_audit_detail {

extern sqlite3 *source;

/* The "audit" block's settings (core/audit.cc); the purge reads them. */
extern unsigned int rvl_audit_interval;
extern unsigned int rvl_audit_age;

/* Oldest first. Appends and detaching take log_mutex; renderers take nothing. */
extern audit_entry_t *log_head;
extern audit_entry_t *log_tail;
extern std::mutex log_mutex;
/*
 * Statements on the one shared connection, so that an insert and the row id
 * read after it belong together.
 */
extern std::mutex db_mutex;

/* Opens (creating) the table at path and loads its entries into memory. */
bool store_open(const char *path, rvl_error_t *error);
/* Closes the table; every entry in memory goes to the epoch reclaimer. */
void store_close(void);
void list_append(audit_entry_t *e);
/* Inserts the entry and takes its row id; the caller holds db_mutex. */
bool entry_insert(mox_audit_entry_object_t *o, rvl_error_t *error);
void entry_free(audit_entry_t *e);

} // namespace rvl_audit_detail
