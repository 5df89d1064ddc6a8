// PLACEHOLDERS for subsystems that have not landed yet.
//
// Each function here stands in for the real initialiser of a later
// subsystem so that start-up runs its full order today. When a subsystem
// lands, its real definition replaces the placeholder: delete the function
// from this file in the same change. `grep -n PLACEHOLDER` lists what is
// left.

#include "subsystems.h"

#include "log.h"

// PLACEHOLDER: object store (namespaces, disks, installation identity,
// migrations, journals, objects, retention, sampling, loader).
void rvl_ns_subsystem_init(void) {}
void rvl_disk_subsystem_init(struct json_object *) {}
void rvl_ns_root_init(void) {}
void rvl_license_subsystem_init(void) {}
bool rvl_migration_subsystem_init(struct json_object *) { return true; }
bool rvl_migration_execute(enum rvl_migration_ep) { return true; }
void rvl_journal_subsystem_init(struct json_object *) {}
void rvl_object_subsystem_init(struct json_object *) {}
void rvl_rp_subsystem_init(struct json_object *) {}
void rvl_sampling_subsystem_init(struct json_object *) {}
void rvl_loader_subsystem_init(struct json_object *) {}

// PLACEHOLDER: configuration object graph.
struct mox_source {
	int unused;
};
void mox_subsystem_init(void) {}
struct mox_source *
mox_source_sqlite_open(const char *, struct rvl_error *)
{
	static struct mox_source none;
	return &none;
}
bool mox_model_apply(const char *, struct mox_source *, struct rvl_error *)
{
	return true;
}

// PLACEHOLDER: tenancy and project configuration.
void rvl_rvldb_subsystem_init(struct json_object *) {}
void rvl_smtp_subsystem_init(struct json_object *) {}
void rvl_user_subsystem_init(void) {}
void rvl_universe_subsystem_init(struct json_object *) {}
void rvl_project_subsystem_init(struct json_object *) {}
void rvl_token_subsystem_init(struct json_object *) {}
void rvl_limits_subsystem_init(struct json_object *) {}

// PLACEHOLDER: HTTP API server.
void rvl_security_subsystem_init(struct json_object *) {}
bool rvl_security_privilege_drop(void) { return true; }
void rvl_service_subsystem_init(struct json_object *) {}
void rvl_auth_subsystem_init(struct json_object *) {}
void rvl_workflow_subsystem_init(struct json_object *) {}
void rvl_svclayer_subsystem_init(struct json_object *) {}
void rvl_url_subsystem_init(struct json_object *) {}
void rvl_httpd_post_subsystem_init(struct json_object *) {}
void rvl_sbkt_subsystem_init(void) {}

// PLACEHOLDER: crash ingestion and symbol store.
void rvl_callstack_subsystem_init(struct json_object *) {}
void rvl_symdb_subsystem_init(struct json_object *) {}
void rvl_dumpkit_subsystem_init(struct json_object *) {}
