// The migration framework (stamps, execution points, the "migrations"
// block) and the migrations that need no more than the configuration
// database.

#include "objstore/migration.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/config.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/ns.h"
#include "objstore/objstore_tenancy.h"

namespace {

// Runs the migrations of one start-up point in table order and leaves a stamp file for each that
// succeeds, so later starts skip it. rvl_migration_subsystem_init has to come first: it fills
// mig_ctx with the switches and the namespace that holds the stamps. rvl_migration_execute then
// picks the table rows of its point and hands each to apply, which stops the run at the first
// failure.
struct {
	rvl_ns_t *ns;
	bool skip_all;
	bool debug;
} mig_ctx;

// Has no data to convert; its success only leaves the stamp.
rvl_migration_status_t
txid_is_oid(void)
{
	return RVL_MIGRATION_SUCCEEDED;
}

rvl_migration_status_t
drop_resource_override(void)
{
	sqlite3 *db = nullptr;
	// Without SQLITE_OPEN_CREATE a missing database is an error rather than a new empty file. A
	// failed open can still leave a handle, hence the close on that path; closing null does
	// nothing.
	if (sqlite3_open_v2(rvl_config_db_path(), &db, SQLITE_OPEN_READWRITE,
	        nullptr) != SQLITE_OK) {
		sqlite3_close(db);
		rvl_log(
		    RVL_LOG_ERROR, "Failed to open configuration database.\n");
		return RVL_MIGRATION_FAILED;
	}
	char *message = nullptr;
	// A failed DROP, such as for a table that does not exist, is only a warning: the migration
	// still succeeds and is stamped.
	if (sqlite3_exec(db, "DROP TABLE resource_override;", nullptr, nullptr,
	        &message) != SQLITE_OK)
		rvl_log(RVL_LOG_WARNING,
		    "Resource override was not cleared: %s\n",
		    message != nullptr ? message : sqlite3_errmsg(db));
	sqlite3_free(message);
	sqlite3_close(db);
	return RVL_MIGRATION_SUCCEEDED;
}

// The names are also the stamp file names, so renaming an entry makes it run again on stores that
// have already applied it. Entries of the same point run in the order listed.
const rvl_migration_desc_t migrations[] = {
    {RVL_MIGRATION_EP_POST_LOADER, "00001_rvldb_tx_retropopulate",
        rvl_migration_tx_retropopulate},
    {RVL_MIGRATION_EP_POST_LOADER, "00002_rvldb_deleted_retropopulate",
        rvl_migration_deleted_retropopulate},
    {RVL_MIGRATION_EP_POST_LOADER, "00003_txid_is_oid", txid_is_oid},
    {RVL_MIGRATION_EP_POST_LOADER, "00004_populate_first_seen",
        rvl_migration_populate_first_seen},
    {RVL_MIGRATION_EP_PRE_MOX, "00005_drop_resource_override",
        drop_resource_override},
    {RVL_MIGRATION_EP_POST_LOADER, "00006_mkdir_orphaned",
        rvl_migration_mkdir_orphaned},
    {RVL_MIGRATION_EP_PRE_LOADER, "00007_move_pre_txid",
        rvl_migration_move_pre_txid},
};

bool
apply(const rvl_migration_desc_t *m)
{
	char path[4096];
	rvl_error_t e = {};
	if (!rvl_migration_path(m->name, "applied", path, sizeof path, &e)) {
		rvl_log(RVL_LOG_ERROR,
		    "[%s] Failed to create migration stamp: %s\n", m->name,
		    rvl_error_message(&e));
		return false;
	}
	rvl_log(RVL_LOG_DEBUG, "Migration stamp path: %s.\n", path);
	struct stat st;
	// Only the existence of the stamp counts; its content is not read.
	if (stat(path, &st) == 0) {
		rvl_log(RVL_LOG_NOTICE, "Migration %s skipped.\n", m->name);
		return true;
	}
	switch (m->exec()) {
	case RVL_MIGRATION_SUCCEEDED: {
		rvl_log(RVL_LOG_NOTICE, "Migration %s ran successfully.\n",
		    m->name);
		int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
		// The work is done but unrecorded here, so the next start runs the migration again; each
		// one has to tolerate a second run.
		if (fd < 0) {
			rvl_log(RVL_LOG_ERROR, "Failed opening stamp %s: %s.\n",
			    path, rvl_strerror(errno));
			rvl_log(RVL_LOG_ERROR,
			    "Migration %s succeeded but failed stamping!\n",
			    m->name);
			return false;
		}
		close(fd);
		return true;
	}
	// Deferral counts as success for the caller but leaves no stamp, so the migration is tried
	// again at a later start.
	case RVL_MIGRATION_DEFERRED:
		rvl_log(RVL_LOG_NOTICE, "Migration %s deferred.\n", m->name);
		return true;
	default:
		rvl_log(
		    RVL_LOG_CRIT, "Migration %s failed, exiting.\n", m->name);
		return false;
	}
}

} // namespace

bool
rvl_migration_subsystem_init(json_object *json)
{
	rvl_log(RVL_LOG_NOTICE, "Initializing migrations subsystem.\n");
	mig_ctx = {};
	json_object *block;
	if (json != nullptr &&
	    json_object_object_get_ex(json, "migrations", &block)) {
		rvl_json_get_bool(
		    &mig_ctx.skip_all, block, "skip_all", nullptr);
		rvl_json_get_bool(&mig_ctx.debug, block, "debug", nullptr);
	}
	if (mig_ctx.skip_all)
		rvl_log(RVL_LOG_WARNING, "Skipping all migrations.\n");
	// One directory on one disk, found again at every start: stamps never
	// move between disks.
	rvl_error_t e = {};
	mig_ctx.ns = rvl_ns_open_singleton("_migrations", &e);
	if (mig_ctx.ns == nullptr) {
		rvl_log(RVL_LOG_CRIT, "Failed initializing migrations: %s.\n",
		    rvl_error_message(&e));
		return false;
	}
	return true;
}

bool
rvl_migration_execute(enum rvl_migration_ep point)
{
	// Skipping writes no stamps, so the migrations run once the switch is turned off.
	if (mig_ctx.skip_all)
		return true;
	for (const rvl_migration_desc_t &m : migrations) {
		if (m.point == point && !apply(&m))
			return false;
	}
	return true;
}

bool
rvl_migration_path(const char *name, const char *suffix, char *buf, size_t len,
    rvl_error_t *error)
{
	rvl_ns_t *ns = mig_ctx.ns;
	// Uses the first backend only, so that stamps are written and looked up on the same disk. A
	// missing namespace or backend becomes -1 and is reported like a path that is too long.
	rvl_ns_backend_t *nsb = ns != nullptr && ns->backends.length > 0
	    ? static_cast<rvl_ns_backend_t *>(ns->backends.value[0])
	    : nullptr;
	int n = nsb != nullptr ? rvl_ns_path(buf, len, ns, nsb->storage) : -1;
	if (n < 0)
		return rvl_error_set(
		    error, "namespace path failure", ENAMETOOLONG);
	int m = snprintf(buf + n, len - (size_t)n, "/%s.%s", name, suffix);
	// snprintf returns the length it needed, so a value equal to the space left already means a
	// cut-off name: "/00007_move_pre_txid.applied" is 28 characters and needs 29 bytes.
	if (m < 0 || (size_t)m >= len - (size_t)n)
		return rvl_error_set(
		    error, "namespace path failure", ENAMETOOLONG);
	return true;
}

bool
rvl_migration_debug(const char *)
{
	// One switch covers all migrations; the name is ignored.
	return mig_ctx.debug;
}
