/*
 * Brings the server up by walking a fixed table of steps and stopping the process at the first one
 * that reports failure. Small adapters give the subsystem functions, which mostly return nothing,
 * the one signature the table needs. The order of the table carries the dependencies: the store is
 * locked before the configuration is opened, and privileges are dropped after that but before the
 * units start.
 */
#include "daemon/initialisers.h"

#include <stdlib.h>

#include "base/config.h"
#include "core/console.h"
#include "base/fs.h"
#include "base/log.h"
#include "daemon/store_lock.h"
#include "access/security.h"
#include <unistd.h>
#include "objstore/subsystems.h"

namespace {

// The function is a template argument, so each one gets its own plain adapter that fits the
// table's pointer. The result is always true, which means F has to end the process itself on a
// fatal error.
template <void (*F)(struct json_object *)>
bool
with_json(struct json_object *json)
{
	F(json);
	return true;
}

template <void (*F)(void)>
bool
without_json(struct json_object *)
{
	F();
	return true;
}

bool
privilege_drop(struct json_object *)
{
	return rvl_security_privilege_drop();
}

// One server per store, before any of it is opened.
bool
store_lock(struct json_object *json)
{
	// Both stay at -1 unless the process runs as root and an owner is found; the lock is taken
	// either way.
	uid_t uid = (uid_t)-1;
	gid_t gid = (gid_t)-1;
	if (geteuid() == 0 && rvl_security_owner(&uid, &gid))
		// The configuration database is opened (and made) before the
		// privileges are dropped: it is handed to the server's user.
		rvl_config_db_owner_set(uid, gid);
	rvl_store_lock_take(json, uid, gid);
	return true;
}

bool
maintenance_unit(struct json_object *)
{
	return rvl_maintenance_unit_put();
}

} // namespace

// #F turns the function's name into the step's name. No failure text is needed, since the adapter
// cannot return false.
#define JSON_INIT(F)                     \
	{                                \
#F, with_json < F>, NULL \
	}
#define PLAIN_INIT(F)                       \
	{                                   \
#F, without_json < F>, NULL \
	}

// Entries run from top to bottom. The steps above the privilege drop run with the rights the
// process started with, so moving one across that entry changes what it may open.
const struct rvl_initialiser rvl_initialisers[] = {
    JSON_INIT(rvl_security_subsystem_init),
    {"rvl_store_lock_take", store_lock, NULL},
    JSON_INIT(rvl_config_subsystem_init),
    {"rvl_security_privilege_drop", privilege_drop,
        "Failed to drop privileges.\n"},
    JSON_INIT(rvl_pu_subsystem_init),
    {"rvl_pu_put(maintenance)", maintenance_unit, NULL},
    JSON_INIT(rvl_service_subsystem_init),
    JSON_INIT(rvl_ssl_subsystem_init),
    PLAIN_INIT(rvl_fs_subsystem_init),
    PLAIN_INIT(rvl_smr_subsystem_init),
    JSON_INIT(rvl_refcount_subsystem_init),
    JSON_INIT(rvl_rvldb_subsystem_init),
    JSON_INIT(rvl_callstack_subsystem_init),
    JSON_INIT(rvl_template_subsystem_init),
    JSON_INIT(rvl_httpd_subsystem_init),
    JSON_INIT(rvl_console_http_subsystem_init),
    JSON_INIT(rvl_fork_subsystem_init),
    JSON_INIT(rvl_audit_subsystem_init),
    JSON_INIT(rvl_auth_subsystem_init),
    JSON_INIT(rvl_listener_subsystem_init),
    JSON_INIT(rvl_workflow_subsystem_init),
    JSON_INIT(rvl_symdb_subsystem_init),
    PLAIN_INIT(rvl_symdb_dumpkit_install),
    JSON_INIT(rvl_dumpkit_subsystem_init),
    JSON_INIT(rvl_maintainer_subsystem_init),
    JSON_INIT(rvl_console_socket_subsystem_init),
    JSON_INIT(rvl_lut_subsystem_init),
    JSON_INIT(rvl_svclayer_subsystem_init),
    PLAIN_INIT(rvl_ns_subsystem_init),
    JSON_INIT(rvl_disk_subsystem_init),
    PLAIN_INIT(rvl_ns_root_init),
    PLAIN_INIT(rvl_license_subsystem_init),
    {"rvl_migration_subsystem_init", rvl_migration_subsystem_init, NULL},
    JSON_INIT(rvl_journal_subsystem_init),
    JSON_INIT(rvl_smtp_subsystem_init),
    JSON_INIT(rvl_url_subsystem_init),
    JSON_INIT(rvl_httpd_post_subsystem_init),
    PLAIN_INIT(rvl_user_subsystem_init),
    PLAIN_INIT(rvl_user_console_register),
    PLAIN_INIT(rvl_pu_console_init),
    JSON_INIT(rvl_object_subsystem_init),
    JSON_INIT(rvl_universe_subsystem_init),
    JSON_INIT(rvl_project_subsystem_init),
    JSON_INIT(rvl_watcher_subsystem_init),
    JSON_INIT(rvl_report_subsystem_init),
    JSON_INIT(rvl_token_subsystem_init),
    JSON_INIT(rvl_rp_subsystem_init),
    JSON_INIT(rvl_limits_subsystem_init),
    JSON_INIT(rvl_sampling_subsystem_init),
    PLAIN_INIT(rvl_sbkt_subsystem_init),
};

// Computed here because the header declares the array without a size, so other files cannot apply
// sizeof to it.
const size_t rvl_initialisers_count =
    sizeof rvl_initialisers / sizeof rvl_initialisers[0];

void
rvl_initialisers_run(struct json_object *json)
{
	for (size_t i = 0; i < rvl_initialisers_count; i++) {
		const struct rvl_initialiser *step = &rvl_initialisers[i];
		if (step->init(json))
			continue;
		if (step->failure != NULL)
			rvl_log(RVL_LOG_EMERG, "%s", step->failure);
		// Later steps do not run, and those already done are not undone here.
		rvl_exit_failure();
	}
}
