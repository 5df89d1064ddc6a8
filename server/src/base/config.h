#pragma once
// The process configuration record, the top-level switches of the
// configuration file and the configuration database path.

#include <stddef.h>
#include <sys/types.h>

struct json_object;

struct rvl_configuration {
	bool reprocess;           // -F; cleared by the start-up loader
	bool reclaim_mmap_memory; // -m or "reclaim_mmap_memory"
	const char *varprefix;    // run directory; points into the document
	bool log_error_set;       // log every error record that is set
};

extern struct rvl_configuration cf;

// Written once by rvl_config_subsystem_init, read without locks afterwards.
extern bool rvl_config_source_store;
extern bool rvl_config_callstack_verbose;
extern bool rvl_config_query_compress;
extern bool rvl_config_restrict_get;
extern bool rvl_config_affinity;
extern char *rvl_config_intercom_secret;
extern char *rvl_config_intercom_company_id;

#define RVL_DEFAULT_VARPREFIX "/var/run/ravlend"

// Reads the top-level switches and sets up the configuration database;
// exits with status 1 on any error.
void rvl_config_subsystem_init(struct json_object *json);
const char *rvl_config_db_path(void);

// The user and group the process will drop its privileges to, set by the
// security subsystem before rvl_config_subsystem_init runs. When set and
// the process runs as root, the folders and database file created here are
// given to them, so that the process can still open them after the drop.
void rvl_config_db_owner_set(uid_t uid, gid_t gid);

// Steps of start-up that read the document before logging is set up:
// "reclaim_mmap_memory" (unless -m already set it), "varprefix" and
// "log_error_set".
void rvl_config_read_startup_keys(struct json_object *json);

// A port as the configuration gives it ("service"): a text as it stands, a
// number in decimal (into buf); NULL for another type, which the start-up
// check has refused already.
const char *rvl_config_service(
    struct json_object *value, char *buf, size_t size);

// Every key of the document against the keys the server reads: a key of
// another type than its reader takes stops start-up (status 1) with a
// message naming it; a key no reader takes, at any depth, is named in a
// warning ("unknown key "httpd" "idle_timout" (ignored)").
void rvl_config_check(struct json_object *json, const char *file);
