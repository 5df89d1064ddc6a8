/*
 * Audit log: who logged in and who changed the configuration, kept in an
 * SQLite table of its own and, in time order, in memory for rendering.
 * Without an "audit" block in the configuration every operation does nothing.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "core/ck_glue.h"

struct json_object;
struct rvl_cbuf;
struct rvl_universe;
struct rvl_user;

enum rvl_audit_subsystem {
	RVL_AUDIT_S_MOX = 0,   /* "configuration" */
	RVL_AUDIT_S_LOGIN = 1, /* "login" */
};

enum rvl_audit_result {
	RVL_AUDIT_R_OK = 0,
	RVL_AUDIT_R_FAIL = 1,
};

#define RVL_AUDIT_INTERVAL_DEFAULT 300u
#define RVL_AUDIT_AGE_DEFAULT 15552000u /* 180 days */
/* Entries purged per run at most. */
#define RVL_AUDIT_PURGE_BATCH 257u

/* One entry: the columns of the table; texts owned, absent as null. */
typedef struct mox_audit_entry_object {
	int64_t id;
	char *subsystem;
	int64_t timestamp;
	int64_t uid;
	char *username;
	int64_t namespace_id; /* the universe's id, 0 for none */
	int64_t result;
	char *universe;
	char *message;
	int64_t create;
	int64_t modify;
} mox_audit_entry_object_t;

typedef struct audit_entry {
	mox_audit_entry_object_t object;
	struct audit_entry *linkage;       /* next entry, newer */
	struct audit_entry *trash_linkage; /* next entry of a purge batch */
	rvl_ck_entry_t smr_entry;
} audit_entry_t;

/*
 * Who acted: names and ids of the universe and user records. The tenancy
 * subsystem, which owns those records, installs its readers at start-up.
 */
typedef struct rvl_audit_identity_ops {
	const char *(*universe_name)(const struct rvl_universe *);
	int64_t (*universe_id)(const struct rvl_universe *);
	const char *(*user_name)(const struct rvl_user *);
	int64_t (*user_id)(const struct rvl_user *);
} rvl_audit_identity_ops_t;

void rvl_audit_identity_ops_set(const rvl_audit_identity_ops_t *ops);

/* Reads the "audit" block; on the maintenance unit, once. Exits 1 on failure. */
void rvl_audit_subsystem_init(struct json_object *configuration);

/* Stops auditing: the timer, the database and the entries in memory. */
void rvl_audit_subsystem_deinit(void);

/*
 * Records an entry. The format is the caller's, never outside text. An entry
 * that cannot be stored aborts the server: the trail is never incomplete.
 */
void rvl_audit_log(const struct rvl_universe *universe,
    const struct rvl_user *user, enum rvl_audit_subsystem subsystem,
    enum rvl_audit_result result, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/*
 * Appends the in-memory entries of a universe (all for 0) as a JSON array.
 * Walks the list without a lock: run inside an epoch read section.
 */
bool rvl_audit_render(struct rvl_cbuf **buffer, int64_t universe_id);

/*
 * One purge run at the time now; returns the delay until the next run. The
 * purge timer calls it; exposed for tests, which run it on a unit.
 */
uint64_t rvl_audit_purge(time_t now);
