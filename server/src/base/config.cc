#include "base/config.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <json-c/json.h>
#include <sqlite3.h>

#include "base/alloc.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json_access.h"
#include "base/log.h"

struct rvl_configuration cf = {false, false, RVL_DEFAULT_VARPREFIX, false};

bool rvl_config_source_store;
bool rvl_config_callstack_verbose;
bool rvl_config_query_compress;
bool rvl_config_restrict_get;
bool rvl_config_affinity = true;
char *rvl_config_intercom_secret;
char *rvl_config_intercom_company_id;

namespace {

struct {
	const char *path;
	sqlite3 *db;
	uid_t uid; // (uid_t)-1: keep the process's own
	gid_t gid;
} db = {NULL, NULL, (uid_t)-1, (gid_t)-1};

bool
owner_configured(void)
{
	return geteuid() == 0 && (db.uid != (uid_t)-1 || db.gid != (gid_t)-1);
}

[[noreturn]] void
config_fail(void)
{
	exit(1);
}

void
read_switch(struct json_object *json, const char *key, bool *out)
{
	struct json_object *v;
	if (json_object_object_get_ex(json, key, &v))
		*out = json_object_get_boolean(v);
}

char *
copy_nonempty(struct json_object *block, const char *key)
{
	struct json_object *v;
	if (!json_object_object_get_ex(block, key, &v) || v == NULL)
		return NULL;
	const char *text = json_object_get_string(v);
	if (text == NULL || text[0] == '\0')
		return NULL;
	return rvl_xstrdup(text);
}

void
open_database(const char *path)
{
	std::string parent(path);
	parent.erase(parent.rfind('/'));
	uid_t uid = owner_configured() ? db.uid : (uid_t)-1;
	gid_t gid = owner_configured() ? db.gid : (gid_t)-1;
	if (!parent.empty() &&
	    !rvl_fs_ensure_path(parent.c_str(), uid, gid, 0700)) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to create directory components for [%s]: %s\n",
		    path, rvl_strerror(errno));
		config_fail();
	}

	struct stat st;
	if (stat(path, &st) == 0) {
		if (!S_ISREG(st.st_mode)) {
			rvl_log(
			    RVL_LOG_EMERG, "Database '%s' not a file!\n", path);
			config_fail();
		}
		if ((st.st_mode & 0777) != 0600 && chmod(path, 0600) == -1 &&
		    errno != ENOENT) {
			rvl_log(RVL_LOG_EMERG, "Failed to chmod '%s': %s\n",
			    path, rvl_strerror(errno));
			config_fail();
		}
	}

	if (sqlite3_open_v2(path, &db.db,
	        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
	        NULL) != SQLITE_OK) {
		rvl_log(RVL_LOG_EMERG, "Failed to open user database: %s\n",
		    sqlite3_errmsg(db.db));
		sqlite3_close(db.db);
		db.db = NULL;
		rvl_log(RVL_LOG_EMERG,
		    "Failed to initialize configuration database.\n");
		config_fail();
	}
	// Opened as root before the privilege drop: hand the file over.
	if (owner_configured() && chown(path, uid, gid) == -1) {
		rvl_log(RVL_LOG_EMERG, "Failed to chown '%s': %s\n", path,
		    rvl_strerror(errno));
		config_fail();
	}
}

} // namespace

void
rvl_config_read_startup_keys(struct json_object *json)
{
	struct json_object *v;
	bool b;

	if (!cf.reclaim_mmap_memory &&
	    json_object_object_get_ex(json, "reclaim_mmap_memory", &v) &&
	    rvl_json_as_bool(v, &b) && b)
		cf.reclaim_mmap_memory = true;

	const char *varprefix;
	if (rvl_json_get_string(&varprefix, json, "varprefix", NULL))
		cf.varprefix = varprefix;
	else
		cf.varprefix = RVL_DEFAULT_VARPREFIX;

	if (json_object_object_get_ex(json, "log_error_set", &v) &&
	    json_object_is_type(v, json_type_boolean))
		cf.log_error_set = json_object_get_boolean(v);
	rvl_error_log_set_enable(cf.log_error_set);
}

void
rvl_config_subsystem_init(struct json_object *json)
{
	struct json_object *v;

	rvl_log(RVL_LOG_NOTICE, "Initializing configuration sub-system.\n");

	read_switch(json, "source_store", &rvl_config_source_store);
	read_switch(json, "callstack_verbose", &rvl_config_callstack_verbose);
	read_switch(json, "query_compress", &rvl_config_query_compress);
	read_switch(json, "restrict_get", &rvl_config_restrict_get);
	read_switch(json, "affinity", &rvl_config_affinity);

	if (json_object_object_get_ex(json, "intercom", &v) && v != NULL) {
		rvl_config_intercom_secret = copy_nonempty(v, "secret");
		rvl_config_intercom_company_id = copy_nonempty(v, "company_id");
	}

	if (!json_object_object_get_ex(json, "configuration", &v)) {
		rvl_log(RVL_LOG_EMERG, "Failed to find configuration block.\n");
		config_fail();
	}
	// Another JSON type is taken in its JSON text form.
	const char *path = v != NULL ? json_object_get_string(v) : "null";
	if (path[0] != '/') {
		rvl_log(RVL_LOG_EMERG,
		    "Configuration database must be full path.\n");
		config_fail();
	}
	db.path = path;
	open_database(path);
}

void
rvl_config_db_owner_set(uid_t uid, gid_t gid)
{
	db.uid = uid;
	db.gid = gid;
}

const char *
rvl_config_db_path(void)
{
	return db.path;
}
