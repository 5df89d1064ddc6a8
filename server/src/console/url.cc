// The console listener: the "listener/http" group, the route table each of
// its units serves, and the default console listener.
#include "http/rest.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "tenancy/auth.h"
#include "tenancy/glue.h"
#include "mail/smtp.h"
#include "objstore/storage.h"
#include "symstore/symdb.h"
#include "http/listener.h"
#include "http/listener_object.h"
#include "http/ssl.h"
#include "core/pu.h"
#include "console/url.h"
#include "base/config.h"
#include "base/json_access.h"
#include "base/log.h"
#include "objstore/subsystems.h"

namespace {

// Starts the console's HTTP service from the "listener" block of the configuration.
// rvl_url_subsystem_init reads the "http-console" settings, keeps in url_handler_cfg what is
// needed later, registers rvl_httpd_bootstrap and spawns the units. Each unit runs
// console_unit_prepare to make its dispatchers, then httpd_server, which serves a route table
// bound to that unit's own authentication dispatcher. rvl_httpd_bootstrap turns the kept "bind"
// entries into listeners, or makes one default listener when there are none. Settings that cannot
// be used mostly end the process through fatal.
struct {
	struct json_object *ssl;   // "ssl" of the console block, or NULL
	struct json_object *binds; // "bind", or NULL
} url_handler_cfg;

// Flags 9: cross-origin headers, and a reclamation section held from the
// handler's final call until the response is written.
constexpr unsigned int F_SMR_ORIGIN = RVL_URL_F_ORIGIN_WILDCARD | RVL_URL_F_SMR;
// For logout, control and delete: the cross-origin headers without the reclamation section.
constexpr unsigned int F_ORIGIN = RVL_URL_F_ORIGIN_WILDCARD;

struct route_entry {
	const char *url;
	unsigned int flags;
	rvl_url_handler_t *handler;
};

// In registration order.
const route_entry console_routes[] = {
    {"api/login", F_SMR_ORIGIN, rvl_url_handler_login},
    {"api/logout", F_ORIGIN, rvl_url_handler_logout},
    {"api/control", F_ORIGIN, rvl_url_handler_control},
    {"api/delete", F_ORIGIN, rvl_url_handler_delete},
    {"api/get", F_SMR_ORIGIN, rvl_url_handler_get},
    {"api/list", F_SMR_ORIGIN, rvl_url_handler_list},
    {"api/metrics", F_SMR_ORIGIN, rvl_url_handler_metrics},
    {"api/query", F_SMR_ORIGIN, rvl_url_handler_query},
    {"api/queries", F_SMR_ORIGIN, rvl_url_handler_queries},
    {"api/callstack", F_SMR_ORIGIN, rvl_url_handler_callstack},
    {"api/limits", F_SMR_ORIGIN, rvl_url_handler_limits},
    {"api/reset", F_SMR_ORIGIN, rvl_url_handler_reset},
    {"api/report", F_SMR_ORIGIN, rvl_url_handler_report},
    {"api/progress", F_SMR_ORIGIN, rvl_url_handler_progress},
    {"api/saml", F_SMR_ORIGIN, rvl_url_handler_saml},
    {"api/sampling", F_SMR_ORIGIN, rvl_url_handler_sampling},
    {"api/signup", F_SMR_ORIGIN, rvl_url_handler_signup},
    {"api/svclayer", F_SMR_ORIGIN, rvl_url_handler_svclayer},
    {"api/control/audit", F_SMR_ORIGIN, rvl_url_handler_audit},
    {"api/control/security", F_SMR_ORIGIN, rvl_url_handler_security},
    {"api/control/histogram", F_SMR_ORIGIN, rvl_url_handler_histogram},
    {"api/session", F_SMR_ORIGIN, rvl_url_handler_session},
    {"api/symfile", F_SMR_ORIGIN, rvl_url_handler_symfile},
    {"api/bucket", F_SMR_ORIGIN, rvl_url_handler_bucket},
    {"api/issue", F_SMR_ORIGIN, rvl_url_handler_issue},
    {"api/workflow", F_SMR_ORIGIN, rvl_url_handler_workflow},
    {"api/workflow/describe", F_SMR_ORIGIN, rvl_url_handler_workflow_describe},
};
// Taken from the array, so a new row needs no second edit; httpd_server also sizes its table with
// it, which needs a compile-time constant.
constexpr size_t n_console_routes =
    sizeof console_routes / sizeof console_routes[0];

// Does not return, so callers use the checked value straight after the call without an else
// branch. The message goes through "%s", so a percent sign in it is printed as it stands.
[[noreturn]] void
fatal(int level, const char *message)
{
	rvl_log(level, "%s", message);
	rvl_exit_failure();
}

// This unit's dispatcher to the authentication units.
thread_local rvl_auth_dispatch_t *console_auth;

// What the console's requests need of other units, made at each console
// unit's start, before the server serves: dispatchers to the
// authentication, query, symbol-listing and mail units and to the disks.
// One made by a first request instead could find no descriptor left.
bool
console_unit_prepare(void)
{
	// Lives as long as the unit's template, which is the process.
	console_auth = static_cast<rvl_auth_dispatch_t *>(
	    calloc(1, sizeof(rvl_auth_dispatch_t)));
	// calloc hands the initializer zeroed memory. The null test comes first, so the initializer
	// never gets a null pointer.
	if (console_auth == nullptr || !rvl_auth_dispatch_init(console_auth)) {
		rvl_log(RVL_LOG_ERROR, "Failed to initialize authentication.\n");
		return false;
	}
	struct {
		const char *what;
		bool (*make)(void);
	} const needs[] = {
	    {"queries", rvl_rvldb_dispatch_prepare},
	    {"symbol listings", rvl_symdb_symfile_dispatch_prepare},
	    {"mail", rvl_smtp_dispatch_prepare},
	    {"the disks", rvl_storage_dispatchers_prepare},
	};
	// Stops at the first dispatcher that cannot be made. errno is read in the log call itself,
	// before anything else can overwrite it.
	for (const auto &n : needs) {
		if (n.make())
			continue;
		rvl_log(RVL_LOG_ERROR,
		    "A console unit's dispatcher for %s could not be made: %s\n",
		    n.what, rvl_strerror(errno));
		return false;
	}
	return true;
}

// Body of each console unit. console_auth is thread-local, so console_unit_prepare must have run
// on this same thread first; otherwise every route would carry a null closure.
void
httpd_server(void *)
{
	rvl_auth_dispatch_t *ad = console_auth;

	rvl_httpd_route_t table[n_console_routes];
	for (size_t i = 0; i < n_console_routes; i++) {
		// The static rows hold what all units share; the closure is added here because it differs
		// from unit to unit.
		table[i] = rvl_httpd_route_t{console_routes[i].url,
		    console_routes[i].flags, console_routes[i].handler, ad,
		    nullptr};
	}
	rvl_httpd_t *httpd = rvl_httpd_create(
	    "console", nullptr, nullptr, table, n_console_routes);
	if (httpd == nullptr)
		fatal(RVL_LOG_ERROR, "Failed to register http reader.\n");
	// The configuration graph's routes are added to the template once it exists and before the
	// unit enters its loop.
	mox_httpd_register(httpd);
	rvl_pu_default_slave(nullptr);
}

// "service" may be given as text or as a port number.
const char *
bind_service(struct json_object *entry, char *buf, size_t size, bool *missing)
{
	struct json_object *v;

	*missing = !json_object_object_get_ex(entry, "service", &v);
	// Tells two failures apart for the caller: an absent key sets missing, while a JSON null,
	// which json-c gives as a null pointer, returns nullptr with missing false. The result may
	// point into buf, so it must not outlive it.
	return *missing || v == nullptr ? nullptr
	                                : rvl_config_service(v, buf, size);
}

} // namespace

void
rvl_url_subsystem_init(struct json_object *json)
{
	struct json_object *listener, *console, *v;

	rvl_log(RVL_LOG_NOTICE, "Initializing listener subsystem.\n");
	url_handler_cfg = {nullptr, nullptr};
	// Defaults first. The two settings below each replace one half and pass the other back: with
	// only "reset-timeout": 60 the result is "reset" and 60, not 300.
	rvl_url_reset_set("reset", 300);
	if (json == nullptr ||
	    !json_object_object_get_ex(json, "listener", &listener))
		fatal(RVL_LOG_ERROR, "Failed to find listener block.\n");
	// Without a console block nothing is spawned and no bootstrap is registered; only the reset
	// defaults take effect.
	if (!json_object_object_get_ex(listener, "http-console", &console))
		return;
	if (json_object_object_get_ex(console, "ssl", &v) && v != nullptr) {
		rvl_ssl_config_set(v);
		// A borrowed pointer, as is binds below: json_object_object_get_ex takes no reference, so
		// the configuration object has to stay alive until rvl_httpd_bootstrap has read both.
		url_handler_cfg.ssl = v;
	}
	const char *path;
	if (rvl_json_get_string(&path, console, "reset-path", nullptr))
		rvl_url_reset_set(path, rvl_url_reset_timeout());
	int32_t timeout;
	if (rvl_json_get_int(&timeout, console, "reset-timeout", nullptr) &&
	    timeout > 0)
		rvl_url_reset_set(rvl_url_reset_path(), (unsigned int)timeout);
	if (json_object_object_get_ex(console, "bind", &v))
		url_handler_cfg.binds = v;

	// The count must be a JSON integer: "4" in quotes is refused, and so is null.
	if (!json_object_object_get_ex(console, "threads", &v) ||
	    !json_object_is_type(v, json_type_int))
		fatal(RVL_LOG_ERROR,
		    "No thread specification found in listener block.\n");
	int64_t threads = json_object_get_int64(v);
	if (threads < 1)
		fatal(
		    RVL_LOG_ERROR, "Listener thread count is insufficient.\n");

	// Registered after url_handler_cfg is filled, since the bootstrap takes no arguments and reads
	// its settings from there.
	if (!rvl_listener_register_bootstrap(
	        "http/console", rvl_httpd_bootstrap))
		fatal(RVL_LOG_EMERG,
		    "Failed to register HTTP reader bootstrapping\n");

	// The console's own value wins over the top-level one, and 1 applies when neither is given.
	// With 8 at the top and 2 in the console block, the group gets 2.
	uint32_t gc_threshold = 1, u;
	if (rvl_json_get_uint(&u, console, "gc_threshold", nullptr))
		gc_threshold = u;
	else if (rvl_json_get_uint(&u, json, "gc_threshold", nullptr))
		gc_threshold = u;
	rvl_rest_url_reset();
	rvl_pu_group_t *group = rvl_pu_group_spawn_prepared(httpd_server,
	    nullptr, (unsigned int)threads,
	    RVL_PU_WORKLOAD_NETWORK | RVL_PU_WORKLOAD_RT,
	    RVL_PU_F_EPOLL | RVL_PU_F_SMR, "listener/http", console_unit_prepare);
	if (group == nullptr)
		fatal(RVL_LOG_ERROR, "Failed to spawn listener/http units.\n");
	rvl_pu_group_gc_threshold_set(group, gc_threshold);
}

// Creates the listeners described by the "bind" array. An entry that cannot be used ends the
// process instead of being skipped.
void
rvl_httpd_bootstrap(void)
{
	struct json_object *binds = url_handler_cfg.binds;
	bool ssl = url_handler_cfg.ssl != nullptr;
	// A "bind" that is absent, null or not an array counts as zero entries and so leads to the
	// default listener.
	size_t n =
	    binds != nullptr && json_object_is_type(binds, json_type_array)
	    ? json_object_array_length(binds)
	    : 0;

	// Walks from the last entry to the first. The test comes before the decrement takes effect in
	// the body, so n = 2 visits 1, then 0, and n = 0 visits nothing without the unsigned index
	// wrapping into use.
	for (size_t i = n; i-- > 0;) {
		struct json_object *entry = json_object_array_get_idx(binds, i),
		                   *v;
		if (entry == nullptr ||
		    !json_object_is_type(entry, json_type_object))
			fatal(RVL_LOG_EMERG, "Internal parsing error.\n");
		if (!json_object_object_get_ex(entry, "hostname", &v))
			fatal(RVL_LOG_EMERG, "Missing hostname specification.\n");
		const char *host =
		    v != nullptr ? json_object_get_string(v) : nullptr;
		if (host == nullptr)
			fatal(RVL_LOG_EMERG, "Failed to specify host.\n");
		// Room for any 64-bit integer in decimal: at most 20 characters with the sign, plus the
		// terminator.
		char buf[24];
		bool missing;
		const char *service =
		    bind_service(entry, buf, sizeof buf, &missing);
		if (missing)
			fatal(RVL_LOG_EMERG, "Missing port specification.\n");
		if (service == nullptr)
			fatal(RVL_LOG_EMERG, "Failed to specify service.\n");
		// Stays 0 when the entry names no concurrency. A value that is given must lie in
		// 1..INT32_MAX so that the cast to int keeps it; a JSON null reads as 0 and is refused.
		int concurrency = 0;
		if (json_object_object_get_ex(entry, "concurrency", &v)) {
			int64_t c = json_object_get_int64(v);
			if (c < 1 || c > INT32_MAX)
				fatal(RVL_LOG_ERROR,
				    "HTTPD concurrency must be > 0.\n");
			concurrency = (int)c;
		}
		// On a later start the file's entry is only compared with the
		// listener in effect, which the comparison names if it differs.
		if (!rvl_listener_seed_comparing())
			rvl_log(RVL_LOG_INFO,
			    "Creating HTTP console listener %s:%s from config "
			    "file\n",
			    host, service);
		if (!rvl_httpd_listener_create(
		        "Default", host, service, ssl, concurrency))
			rvl_exit_failure();
	}
	// One configured entry is enough to suppress the default listener.
	if (n > 0)
		return;
	// The default asks for TLS whether or not an "ssl" block was given, unlike the entries above,
	// which follow that block.
	if (!rvl_httpd_listener_create("Default", "0.0.0.0", "443", true, 1024))
		fatal(RVL_LOG_EMERG,
		    "Failed to create default HTTP reader listener.\n");
}
