#pragma once
// The initialisers that start-up calls, in one place. Each takes the parsed
// configuration document where it has a block, reports its own fatal
// errors and ends the process with status 1 itself.

struct json_object;
struct rvl_error;

// Clock calibration (page size and time-stamp counter).
void rvl_md_init(void);
// The metrics recorder, its root namespace and "metrics" -> "token".
void rvl_metric_subsystem_init(struct json_object *json);

void rvl_security_subsystem_init(struct json_object *json);
bool rvl_security_privilege_drop(void);
void rvl_pu_subsystem_init(struct json_object *json);
// The main thread becomes the "maintenance" processing unit; false when
// that fails (the cause is logged).
bool rvl_maintenance_unit_put(void);
void rvl_service_subsystem_init(struct json_object *json);
void rvl_ssl_subsystem_init(struct json_object *json);
void rvl_smr_subsystem_init(void);
void rvl_refcount_subsystem_init(struct json_object *json);
void rvl_rvldb_subsystem_init(struct json_object *json);
void rvl_callstack_subsystem_init(struct json_object *json);
void rvl_template_subsystem_init(struct json_object *json);
void rvl_httpd_subsystem_init(struct json_object *json);
// The administration server: its "mox" template and default listener.
void rvl_console_http_subsystem_init(struct json_object *json);
void rvl_fork_subsystem_init(struct json_object *json);
void rvl_audit_subsystem_init(struct json_object *json);
void rvl_auth_subsystem_init(struct json_object *json);
void rvl_listener_subsystem_init(struct json_object *json);
void rvl_workflow_subsystem_init(struct json_object *json);
void rvl_symdb_subsystem_init(struct json_object *json);
// The projects' symbol stores become the dump processor's symbol supply.
void rvl_symdb_dumpkit_install(void);
void rvl_dumpkit_subsystem_init(struct json_object *json);
void rvl_maintainer_subsystem_init(struct json_object *json);
void rvl_lut_subsystem_init(struct json_object *json);
void rvl_svclayer_subsystem_init(struct json_object *json);
void rvl_ns_subsystem_init(void);
void rvl_disk_subsystem_init(struct json_object *json);
void rvl_ns_root_init(void);
void rvl_license_subsystem_init(void);
bool rvl_migration_subsystem_init(struct json_object *json);
void rvl_journal_subsystem_init(struct json_object *json);
void rvl_smtp_subsystem_init(struct json_object *json);
void rvl_url_subsystem_init(struct json_object *json);
void rvl_httpd_post_subsystem_init(struct json_object *json);
void rvl_user_subsystem_init(void);
// The socket console's "user" command.
void rvl_user_console_register(void);
void rvl_pu_console_init(void);
void rvl_object_subsystem_init(struct json_object *json);
void rvl_universe_subsystem_init(struct json_object *json);
void rvl_project_subsystem_init(struct json_object *json);
void rvl_watcher_subsystem_init(struct json_object *json);
void rvl_report_subsystem_init(struct json_object *json);
void rvl_token_subsystem_init(struct json_object *json);
void rvl_rp_subsystem_init(struct json_object *json);
void rvl_limits_subsystem_init(struct json_object *json);
void rvl_sampling_subsystem_init(struct json_object *json);
void rvl_sbkt_subsystem_init(void);

// The tail of start-up.
enum rvl_migration_ep {
	RVL_MIGRATION_EP_PRE_MOX = 0,
	RVL_MIGRATION_EP_PRE_LOADER = 1,
	RVL_MIGRATION_EP_POST_LOADER = 2,
	RVL_MIGRATION_EP_COUNT = 3,
};
bool rvl_migration_execute(enum rvl_migration_ep point);
void rvl_listener_bootstrap(void);
void rvl_ssl_bootstrap(void);
void rvl_loader_subsystem_init(struct json_object *json);
// Test only: the object stream of the crash-consistency test, when its
// environment variable is set; nothing otherwise.
void rvl_object_feed_start(void);
