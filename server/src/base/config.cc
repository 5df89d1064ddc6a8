/*
 * Takes the server's settings from a parsed JSON tree and opens the SQLite configuration database.
 * rvl_config_check walks the tree against a table of known keys: a wrong type ends the process, an
 * unknown key only draws a warning. Two readers then copy values into globals, and the second also
 * prepares and opens the database file. The wanted file owner has to be recorded with
 * rvl_config_db_owner_set before that, and the JSON tree must stay alive afterwards because the
 * database path points into it.
 */
#include "base/config.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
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

// These values hold until rvl_config_read_startup_keys runs.
struct rvl_configuration cf = {false, false, RVL_DEFAULT_VARPREFIX, false};

// rvl_config_subsystem_init sets the switches below; a key left out of the file keeps the value
// given here, so affinity is on unless the file turns it off.
bool rvl_config_source_store;
bool rvl_config_callstack_verbose;
bool rvl_config_query_compress;
bool rvl_config_restrict_get;
bool rvl_config_affinity = true;
// Heap copies, or NULL when the key is missing or its text is empty.
char *rvl_config_intercom_secret;
char *rvl_config_intercom_company_id;

namespace {

// State of the configuration database, shared by the opener and the owner and path functions
// below.
struct {
	// Borrowed from the JSON tree, not a copy.
	const char *path;
	sqlite3 *db;
	uid_t uid; // (uid_t)-1: keep the process's own
	gid_t gid;
} db = {NULL, NULL, (uid_t)-1, (gid_t)-1};

bool
owner_configured(void)
{
	// Handing files to another user takes root, so the recorded ids count only then. One of the
	// two is enough; chown leaves an id of -1 unchanged.
	return geteuid() == 0 && (db.uid != (uid_t)-1 || db.gid != (gid_t)-1);
}

// Callers carry on as if the failed condition could not hold after this call, so it must not
// return.
[[noreturn]] void
config_fail(void)
{
	rvl_exit_failure();
}

void
read_switch(struct json_object *json, const char *key, bool *out)
{
	struct json_object *v;
	// A missing key leaves *out as it was, which is how the defaults survive. An integer other
	// than 0 reads as true, in line with K_BOOL.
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
	// The copy is independent of the JSON tree, so it remains valid when the tree is released.
	return rvl_xstrdup(text);
}

// Prepares the directory, checks an existing file, opens or creates the database and then sets its
// owner. A failure at any of these steps ends the process.
void
open_database(const char *path)
{
	std::string parent(path);
	// The path must contain a slash, or erase would throw; rvl_config_subsystem_init makes sure it
	// starts with one. "/srv/data/conf.db" gives "/srv/data", while "/conf.db" gives an empty
	// parent and there is no directory to create.
	parent.erase(parent.rfind('/'));
	uid_t uid = owner_configured() ? db.uid : (uid_t)-1;
	gid_t gid = owner_configured() ? db.gid : (gid_t)-1;
	// The directories get the same owner as the database, with mode 0700.
	if (!parent.empty() &&
	    !rvl_fs_ensure_path(parent.c_str(), uid, gid, 0700)) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to create directory components for [%s]: %s\n",
		    path, rvl_strerror(errno));
		config_fail();
	}

	struct stat st;
	// If stat fails, the checks are skipped and the open below creates the file or reports why it
	// can't.
	if (stat(path, &st) == 0) {
		if (!S_ISREG(st.st_mode)) {
			rvl_log(
			    RVL_LOG_EMERG, "Database '%s' not a file!\n", path);
			config_fail();
		}
		// chmod runs only when the mode differs from 0600. ENOENT means the file went away after
		// the stat, which is no failure because the open can create it again.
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
		// SQLite normally hands back a handle even when opening fails. It supplies the error text,
		// so it is closed only after the message is written.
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

// What a key of the configuration file holds.
enum key_kind {
	K_BOOL,   // true or false (an integer: not 0 is true)
	K_INT,    // an integer
	K_STRING, // a text
	K_ID,     // a name or a number (user and group)
	K_ARRAY,  // a list
	// Takes an integer as well, as K_BOOL does.
	K_BOOL_OR_ARRAY,
	K_SERVICE, // a port: a number, or a text of its decimal digits (the
	           // listeners take no service name)
	K_OBJECT,  // a block whose members are listed here
	// Unlike K_OBJECT, the check does not descend into it, so unknown members draw no warning from
	// here.
	K_BLOCK,   // a block its reader checks member by member
	K_OWN,     // a value its reader checks, taking its default with a
	           // warning when the value is of another type
};

struct config_key {
	// "/block/key"; "[]" stands for a list's elements, "*" for a member
	// of any name
	const char *path;
	// Decides both the accepted JSON types and the wording of the error message, through
	// kind_holds and kind_name.
	key_kind kind;
};

// Every key the server reads, by path (docs/configuration.md lists them).
// A list whose elements are listed ("/a/[]") has each of them checked; the
// elements of the others are checked by their readers.
const config_key config_keys[] = {
    {"/abort_on_exit", K_BOOL},
    {"/affinity", K_BOOL},
    {"/api", K_STRING},
    {"/audit", K_OBJECT},
    {"/audit/path", K_STRING},
    {"/audit/interval_seconds", K_INT},
    {"/audit/age_seconds", K_INT},
    {"/auth", K_OBJECT},
    {"/auth/concurrency", K_INT},
    {"/auth/member_privileges", K_ARRAY},
    {"/auth/member_privileges/[]", K_STRING},
    {"/auth/pam_service", K_STRING},
    {"/cache", K_OBJECT},
    {"/cache/entry_access_update_threshold", K_INT},
    {"/cache/entry_eviction_threshold", K_INT},
    {"/callstack", K_OBJECT},
    {"/callstack/*", K_OBJECT},
    {"/callstack/*/path", K_STRING},
    {"/callstack/*/languages", K_ARRAY},
    {"/callstack_verbose", K_BOOL},
    {"/configuration", K_STRING},
    {"/console", K_OBJECT},
    {"/console/bind", K_OBJECT},
    {"/console/bind/hostname", K_STRING},
    {"/console/bind/service", K_SERVICE},
    {"/console/bind/concurrency", K_INT},
    {"/console/ssl", K_BLOCK},
    {"/data_scrub", K_OBJECT},
    {"/data_scrub/enable", K_BOOL},
    {"/dumpkit", K_OBJECT},
    {"/dumpkit/init_mode", K_INT},
    {"/dumpkit/render", K_STRING},
    {"/fork", K_INT},
    {"/fork_log_stdout_pct", K_INT},
    {"/frontend", K_STRING},
    {"/gc_threshold", K_INT},
    {"/httpd", K_OBJECT},
    {"/httpd/idle_timeout", K_INT},
    {"/httpd/header_timeout", K_INT},
    {"/httpd/min_body_rate", K_INT},
    {"/httpd/servers", K_OBJECT},
    {"/httpd/servers/*", K_OBJECT},
    {"/httpd/servers/*/header_timeout", K_INT},
    {"/httpd/servers/*/min_body_rate", K_INT},
    {"/httpd/read_buffer_size", K_INT},
    {"/httpd/log_http_connection_errors", K_BOOL},
    {"/httpd/body_log_length", K_INT},
    {"/httpd/mimetypes", K_STRING},
    {"/httpd/variables", K_BLOCK},
    {"/httpd/authenticated", K_ARRAY},
    {"/httpd/authenticated/[]", K_STRING},
    {"/httpd/nolocalauth", K_BOOL},
    {"/indexing", K_OBJECT},
    {"/indexing/cores", K_INT},
    {"/indexing/gc_threshold", K_INT},
    {"/indexing/retain_all", K_BOOL_OR_ARRAY},
    {"/indexing/retain_all/[]", K_STRING},
    {"/indexing/retain_success", K_BOOL_OR_ARRAY},
    {"/indexing/retain_success/[]", K_STRING},
    {"/indexing/mutate", K_BOOL},
    {"/indexing/mutate_freq", K_INT},
    {"/insecure", K_BOOL},
    {"/intercom", K_OBJECT},
    {"/intercom/secret", K_STRING},
    {"/intercom/company_id", K_STRING},
    {"/journal", K_OBJECT},
    {"/journal/path", K_STRING},
    {"/kestrad", K_OBJECT},
    {"/kestrad/enable", K_BOOL},
    {"/kestrad/json", K_STRING},
    {"/kestrad/json_enable", K_BOOL},
    {"/kestrad/symbol_path", K_STRING},
    {"/kestrad/flush_frequency", K_INT},
    {"/kestrad/max_journal_entries", K_INT},
    {"/kestrad/blacklist", K_STRING},
    {"/kestrad/whitelist", K_STRING},
    {"/listener", K_OBJECT},
    {"/listener/locked", K_BOOL},
    {"/listener/http-console", K_OBJECT},
    {"/listener/http-console/threads", K_INT},
    {"/listener/http-console/bind", K_ARRAY},
    {"/listener/http-console/bind/[]", K_OBJECT},
    {"/listener/http-console/bind/[]/hostname", K_STRING},
    {"/listener/http-console/bind/[]/service", K_SERVICE},
    {"/listener/http-console/bind/[]/concurrency", K_INT},
    {"/listener/http-console/ssl", K_BLOCK},
    {"/listener/http-console/gc_threshold", K_INT},
    {"/listener/http-console/reset-path", K_STRING},
    {"/listener/http-console/reset-timeout", K_INT},
    {"/listener/http-console/concurrency", K_INT},
    {"/listener/write", K_OBJECT},
    {"/listener/write/threads", K_INT},
    {"/listener/write/http_bind", K_ARRAY},
    {"/listener/write/http_bind/[]", K_OBJECT},
    {"/listener/write/http_bind/[]/hostname", K_STRING},
    {"/listener/write/http_bind/[]/service", K_SERVICE},
    {"/listener/write/http_bind/[]/concurrency", K_INT},
    {"/listener/write/https_bind", K_ARRAY},
    {"/listener/write/https_bind/[]", K_OBJECT},
    {"/listener/write/https_bind/[]/hostname", K_STRING},
    {"/listener/write/https_bind/[]/service", K_SERVICE},
    {"/listener/write/https_bind/[]/concurrency", K_INT},
    {"/listener/write/bind", K_ARRAY},
    {"/listener/write/bind/[]", K_OBJECT},
    {"/listener/write/bind/[]/hostname", K_STRING},
    {"/listener/write/bind/[]/service", K_SERVICE},
    {"/listener/write/bind/[]/concurrency", K_INT},
    {"/listener/write/ssl", K_BLOCK},
    {"/listener/write/sync_sample", K_INT},
    {"/listener/write/concurrency", K_INT},
    {"/loader", K_OBJECT},
    {"/loader/chunk_size", K_OWN},
    {"/loader/retry_interval", K_OWN},
    {"/log", K_OBJECT},
    {"/log/levels", K_ARRAY},
    {"/log/stderr_levels", K_ARRAY},
    {"/log/prefix", K_STRING},
    {"/log/console_direct", K_BOOL},
    {"/log/print_stderr", K_BOOL},
    {"/log/include_pid", K_BOOL},
    {"/log_error_set", K_BOOL},
    {"/metrics", K_OBJECT},
    {"/metrics/token", K_STRING},
    {"/migrations", K_OBJECT},
    {"/migrations/skip_all", K_BOOL},
    {"/migrations/debug", K_BOOL},
    {"/object", K_OBJECT},
    {"/object/skip_buffer_open", K_BOOL},
    {"/proguard", K_OBJECT},
    {"/proguard/entry_count_limit", K_INT},
    {"/pu", K_BLOCK},
    {"/query_compress", K_BOOL},
    {"/reclaim_mmap_memory", K_BOOL},
    {"/refcount", K_OBJECT},
    {"/refcount/tracking", K_BOOL},
    {"/report", K_OBJECT},
    {"/report/path", K_STRING},
    {"/report/debug", K_BOOL},
    {"/restrict_get", K_BOOL},
    {"/rvldb", K_OBJECT},
    {"/rvldb/path", K_STRING},
    {"/rvldb/query_budget", K_INT},
    {"/rvldb/open_files", K_INT},
    {"/saml", K_OBJECT},
    {"/saml/provider", K_STRING},
    {"/sampling", K_OBJECT},
    {"/sampling/type", K_STRING},
    {"/sampling/buckets", K_INT},
    {"/sampling/reset_interval", K_INT},
    {"/sampling/backoffs", K_ARRAY},
    {"/sampling/backoffs/[]", K_OBJECT},
    {"/sampling/backoffs/[]/count", K_INT},
    {"/sampling/backoffs/[]/interval", K_INT},
    {"/sampling/missing_symbols", K_OBJECT},
    {"/sampling/missing_symbols/process_whitelisted", K_BOOL},
    {"/sampling/missing_symbols/process_private", K_BOOL},
    {"/security", K_OBJECT},
    {"/security/uid", K_ID},
    {"/security/gid", K_ID},
    {"/security/max_auth_tries", K_INT},
    {"/set_client_ip", K_BOOL},
    {"/smtp", K_OBJECT},
    {"/smtp/override", K_OBJECT},
    {"/smtp/override/flags", K_STRING},
    {"/source_store", K_BOOL},
    {"/sourcemap", K_OBJECT},
    {"/sourcemap/convert_path", K_STRING},
    {"/ssl", K_OBJECT},
    {"/ssl/cipher", K_STRING},
    {"/ssl/prefer_server_ciphers", K_BOOL},
    {"/ssl/dhparam", K_STRING},
    {"/ssl/ecdh_curve", K_STRING},
    {"/ssl/locked", K_BOOL},
    {"/storage", K_OBJECT},
    {"/storage/disks", K_ARRAY},
    {"/storage/mode", K_STRING},
    {"/storage/period", K_INT},
    {"/storage/max_write_len", K_INT},
    {"/storage/fallocate", K_BOOL},
    {"/storage/sync", K_BOOL},
    {"/storage/gc_threshold", K_INT},
    {"/svclayer", K_OBJECT},
    {"/svclayer/disabled", K_BOOL},
    {"/svclayer/descriptorpaths", K_ARRAY},
    {"/svclayer/varpath", K_STRING},
    {"/svclayer/alldescriptorfile", K_STRING},
    {"/svclayer/registration_intervals", K_BLOCK},
    {"/svclayer/rescan_interval", K_INT},
    {"/svclayer/proxy", K_OBJECT},
    {"/svclayer/proxy/disabled", K_BOOL},
    {"/svclayer/proxy/port", K_INT},
    {"/svclayer/proxy/service", K_STRING},
    {"/svclayer/proxy/address", K_STRING},
    {"/symbol_archive_limits", K_BLOCK},
    {"/symbol_converters", K_BLOCK},
    {"/varprefix", K_STRING},
    {"/watchdog", K_OBJECT},
    {"/watchdog/interval", K_INT},
    {"/watchdog/timeout", K_INT},
    {"/workflow", K_OBJECT},
    {"/workflow/path", K_STRING},
    {"/workflow/debug", K_BOOL},
    {"/workflow/href", K_STRING},
    {"/workflow/schema", K_STRING},
};

const config_key *
config_key_find(const std::string &path)
{
	// Compares whole paths literally and does no pattern matching: callers that want a "*" or "[]"
	// entry build that path themselves. The order of the table therefore doesn't matter as long as
	// paths are unique.
	for (const config_key &k : config_keys)
		if (path == k.path)
			return &k;
	return NULL;
}

// Tests the JSON type and, for a port, the value too. JSON null is skipped by the callers and does
// not get here. A new kind needs a case both here and in kind_name.
bool
kind_holds(key_kind kind, struct json_object *v)
{
	json_type t = json_object_get_type(v);
	switch (kind) {
	case K_BOOL:
		return t == json_type_boolean || t == json_type_int;
	case K_INT:
		// A number written with a fraction, such as 5.0, is parsed as a double and refused.
		return t == json_type_int;
	case K_STRING:
		return t == json_type_string;
	case K_ID:
		// Only the type is tested; whether the user or group exists is not looked up here.
		return t == json_type_string || t == json_type_int;
	case K_SERVICE: {
		if (t == json_type_int)
			return json_object_get_int64(v) >= 0 &&
			    json_object_get_int64(v) <= 65535;
		if (t != json_type_string)
			return false;
		// Read as the listeners read it, so that what passes here
		// opens.
		const char *text = json_object_get_string(v);
		char *end;
		// strtoimax sets errno on overflow but does not clear it on success, so an old value would
		// look like a failure.
		errno = 0;
		intmax_t port = strtoimax(text, &end, 10);
		// "8443" passes. An empty text fails the first test, "80x" stops before its end, and
		// "70000" is out of range.
		return *text != '\0' && *end == '\0' && errno == 0 &&
		    port >= 0 && port <= 65535;
	}
	case K_ARRAY:
		return t == json_type_array;
	case K_BOOL_OR_ARRAY:
		return t == json_type_boolean || t == json_type_int ||
		    t == json_type_array;
	case K_OBJECT:
	case K_BLOCK:
		return t == json_type_object;
	case K_OWN:
		return true;
	}
	return false;
}

// Completes the sentence "... must be ..." in value_check's message.
const char *
kind_name(key_kind kind)
{
	switch (kind) {
	case K_BOOL:
		return "a boolean";
	case K_INT:
		return "an integer";
	case K_STRING:
		return "a string";
	case K_ID:
		return "a name or a number";
	case K_SERVICE:
		return "a port number (0 to 65535), as a number or a text of "
		       "its digits";
	case K_ARRAY:
		return "a list";
	case K_BOOL_OR_ARRAY:
		return "a boolean or a list";
	case K_OBJECT:
	case K_BLOCK:
		return "an object";
	case K_OWN:
		// Not printed, because kind_holds accepts every value of this kind.
		return "";
	}
	return "";
}

// The path as the documentation writes it: "httpd" "idle_timeout", a
// list's element by its place: "listener" "write" "http_bind" [0].
std::string
key_text(const std::string &path)
{
	std::string out;
	// Starts after the leading slash.
	size_t at = 1;
	// The "<=" lets an empty last name through, so a member whose name is empty still shows as a
	// pair of quotes.
	while (at <= path.size()) {
		size_t end = path.find('/', at);
		if (end == std::string::npos)
			end = path.size();
		std::string name = path.substr(at, end - at);
		// A step that opens with a bracket is a list place and stays unquoted; value_check builds
		// such steps from the element's index.
		bool element = name.size() > 1 && name[0] == '[';
		out += (out.empty() ? "" : " ") +
		    (element ? name : "\"" + name + "\"");
		at = end + 1;
	}
	return out;
}

// Declared ahead because the two checks call each other: a block checks each member's value, and a
// value that is a block checks its members.
void block_check(struct json_object *block, const std::string &path,
    const std::string &shown, const char *file);

// A value found under a key of the table (`shown` is its path as the
// message writes it, with the elements' places): its type, then what it
// holds.
void
value_check(const config_key &k, struct json_object *value,
    const std::string &shown, const char *file)
{
	if (!kind_holds(k.kind, value)) {
		rvl_log(RVL_LOG_EMERG, "Configuration file [%s]: %s must be %s.\n",
		    file, key_text(shown).c_str(), kind_name(k.kind));
		config_fail();
	}
	if (k.kind == K_OBJECT) {
		block_check(value, k.path, shown, file);
		return;
	}
	// Lists without a "[]" entry, such as "/log/levels", end here with their elements unchecked.
	// The type is tested again because K_BOOL_OR_ARRAY also lets a plain boolean through.
	const config_key *element = config_key_find(std::string(k.path) + "/[]");
	if (element == NULL || !json_object_is_type(value, json_type_array))
		return;
	for (size_t i = 0; i < json_object_array_length(value); i++) {
		struct json_object *e = json_object_array_get_idx(value, i);
		// A null element is passed over, as a null member is in block_check.
		if (e != NULL)
			value_check(*element, e,
			    shown + "/[" + std::to_string(i) + "]", file);
	}
}

// Checks each member of one block. path is where the block stands in the table and shown is where
// it stands in the file; they differ below a "*" or a list.
void
block_check(struct json_object *block, const std::string &path,
    const std::string &shown, const char *file)
{
	json_object_object_foreach(block, key, value)
	{
		// An exact name comes first and "*" is the fallback, so a block can list fixed members
		// beside free ones.
		const config_key *k = config_key_find(path + "/" + key);
		if (k == NULL)
			k = config_key_find(path + "/*");
		if (k == NULL) {
			// An unknown key is skipped with everything below it and does not stop the server. An
			// empty path means the top of the file, which the message then says.
			rvl_log(RVL_LOG_WARNING,
			    "Configuration file [%s]: unknown %skey %s "
			    "(ignored).\n",
			    file, path.empty() ? "top-level " : "",
			    key_text(shown + "/" + key).c_str());
			continue;
		}
		// null is what a key left out reads as.
		if (value == NULL)
			continue;
		value_check(*k, value, shown + "/" + key, file);
	}
}

} // namespace

// Gives a port as text whichever way the file wrote it. The result points either into the JSON
// value or to buf, so it must not be freed and lasts only as long as its source. Other types give
// NULL.
const char *
rvl_config_service(struct json_object *value, char *buf, size_t size)
{
	if (json_object_is_type(value, json_type_string))
		return json_object_get_string(value);
	if (!json_object_is_type(value, json_type_int))
		return NULL;
	// A checked port has at most five digits, so 6 bytes hold it with its NUL. The range is not
	// tested here; rvl_config_check does that for the K_SERVICE keys.
	snprintf(buf, size, "%lld", (long long)json_object_get_int64(value));
	return buf;
}

void
rvl_config_check(struct json_object *json, const char *file)
{
	// json must be an object. Both paths start empty, so the first lookup for a member "httpd" is
	// "/httpd".
	block_check(json, "", "", file);
}

void
rvl_config_read_startup_keys(struct json_object *json)
{
	struct json_object *v;
	bool b;

	// Once on, this stays on: a false in the file does not undo a value that was set earlier.
	if (!cf.reclaim_mmap_memory &&
	    json_object_object_get_ex(json, "reclaim_mmap_memory", &v) &&
	    rvl_json_as_bool(v, &b) && b)
		cf.reclaim_mmap_memory = true;

	const char *varprefix;
	// Without a usable key the default is set again, so an earlier value does not linger after
	// another read.
	if (rvl_json_get_string(&varprefix, json, "varprefix", NULL))
		cf.varprefix = varprefix;
	else
		cf.varprefix = RVL_DEFAULT_VARPREFIX;

	// Takes a JSON boolean only; with any other type the current value stays.
	if (json_object_object_get_ex(json, "log_error_set", &v) &&
	    json_object_is_type(v, json_type_boolean))
		cf.log_error_set = json_object_get_boolean(v);
	// Called whether or not the key was found, so that the error code learns the default too.
	rvl_error_log_set_enable(cf.log_error_set);
}

// Reads the global switches, then finds and opens the database. Call it once: it overwrites the
// copied strings and the database handle without releasing earlier ones.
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

	// The one key this function cannot do without; the process ends when it is missing.
	if (!json_object_object_get_ex(json, "configuration", &v)) {
		rvl_log(RVL_LOG_EMERG, "Failed to find configuration block.\n");
		config_fail();
	}
	// Another JSON type is taken in its JSON text form.
	const char *path = v != NULL ? json_object_get_string(v) : "null";
	// open_database relies on the slash to find the parent directory. A null has become the text
	// "null" and a number its digits, so both are refused here as well.
	if (path[0] != '/') {
		rvl_log(RVL_LOG_EMERG,
		    "Configuration database must be full path.\n");
		config_fail();
	}
	// Kept without a copy, so the JSON tree must live for as long as rvl_config_db_path is used.
	db.path = path;
	open_database(path);
}

// Only records the ids. They take effect when open_database runs, so a later call does not change
// the owner of a file already opened. An id of -1 leaves that part alone.
void
rvl_config_db_owner_set(uid_t uid, gid_t gid)
{
	db.uid = uid;
	db.gid = gid;
}

const char *
rvl_config_db_path(void)
{
	// NULL until rvl_config_subsystem_init has accepted a path; the text belongs to the JSON tree.
	return db.path;
}
