// The submission side's start-up: its configuration and metrics, the
// default submission listeners, the "listener/post" units that accept
// submission connections, and the hand-off of each accepted connection to
// a dispatcher unit of a storage disk, where its requests are served. The
// disk's dispatcher writes the objects, so each submission's writes stay on
// a unit of the disk that stores it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "http/listener.h"
#include "http/listener_object.h"
#include "http/ssl.h"
#include "core/histogram.h"
#include "core/pu.h"
#include "core/signal.h"
#include "console/url.h"
#include "base/config.h"
#include "base/log.h"
#include "core/metrics.h"
#include "submission/post.h"
#include "objstore/storage.h"
#include "objstore/subsystems.h"

namespace {

// Every default listener accepts this many connections at once.
const int default_concurrency = 1024;

void *
url_handler_task(rvl_pu_task_t *, void *cl)
{
	auto *event = static_cast<rvl_io_event_t *>(cl);
	rvl_httpd_session_t *s = rvl_httpd_event_session(event);

	// A failed initialisation has destroyed the session already.
	if (!rvl_httpd_session_init(s, event))
		return nullptr;
	if (!rvl_io_event_add(&rvl_pu_current()->notify, event,
	        RVL_IO_EVENT_READ | RVL_IO_EVENT_WRITE | RVL_IO_EVENT_CLOSE)) {
		rvl_log(RVL_LOG_ERROR,
		    "(%s) Failed to add client event to selector\n",
		    rvl_strerror(errno));
		rvl_httpd_session_destroy(s);
		return nullptr;
	}
	// Data may have arrived before the registration.
	rvl_io_event_invoke_mask(event, RVL_IO_EVENT_READ);
	return nullptr;
}

bool
session_http_on_accept_handler(rvl_io_event_t *event, void *)
{
	if (rvl_signal_shutdown_initiated()) {
		rvl_log(RVL_LOG_INFO,
		    "Shutdown has begun, no new connections will be "
		    "accepted.\n");
		return false;
	}
	rvl_storage_t *storage = rvl_storage_balance(RVL_STORAGE_T_ANY);
	rvl_pu_dispatch_t *dp =
	    storage != nullptr ? rvl_storage_dispatcher_one(storage) : nullptr;
	if (dp == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "Unable to select storage dispatch thread.\n");
		return false;
	}
	post_handler_state *phs = post_state_create(storage);
	if (phs == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "Could not allocate memory for post handler\n");
		return false;
	}
	rvl_httpd_session_t *s = rvl_httpd_event_session(event);
	rvl_httpd_session_scratch_set(s, phs);
	rvl_httpd_session_scratch_release_set(s, post_state_release);
	if (rvl_pu_sched(dp, url_handler_task, event, nullptr))
		return true;
	// The dispatcher queues only as many tasks as the disk has units
	// (one, typically): a burst of connections would be dropped. The
	// connection goes to one of the disk's dispatcher units directly.
	rvl_pu_group_t *g = storage->dp.slave;
	if (g != nullptr && g->n_active > 0) {
		rvl_pu_t *unit =
		    g->active[(unsigned long)rvl_pu_rand(rvl_pu_current()) %
		        g->n_active];
		if (unit != nullptr) {
			rvl_pu_send(unit, url_handler_task, event, nullptr);
			return true;
		}
	}
	rvl_httpd_session_scratch_set(s, nullptr);
	post_state_release(phs);
	rvl_log(RVL_LOG_ERROR,
	    "Unable to schedule task on dispatch thread %p.\n", (void *)dp);
	return false;
}

const unsigned int post_route_flags =
    RVL_URL_F_ORIGIN_WILDCARD | RVL_URL_F_STREAM_READS | RVL_URL_F_SMR;

const rvl_httpd_route_t post_routes[] = {
    {"api/post", post_route_flags, url_handler_post, nullptr,
        post_request_cleanup},
    {"post", post_route_flags, url_handler_post, nullptr, post_request_cleanup},
    {"api/minidump/post", post_route_flags, url_handler_post_multipart, nullptr,
        multipart_post_cleanup},
    {"minidump/post", post_route_flags, url_handler_post_multipart, nullptr,
        multipart_post_cleanup},
};

void
session_slave(void *)
{
	if (rvl_httpd_create("writer", session_http_on_accept_handler, nullptr,
	        post_routes,
	        sizeof post_routes / sizeof post_routes[0]) == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to register write httpd listeners.\n");
		rvl_exit_failure();
	}
	rvl_pu_default_slave(nullptr);
}

[[noreturn]] void
fatal(enum rvl_log_level level, const char *message)
{
	rvl_log(level, "%s", message);
	rvl_exit_failure();
}

bool
rvl_session_listener_create(const char *type, const char *host,
    const char *service, bool ssl, int concurrency)
{
	struct rvl_listener_params p = {};
	p.groupname = "Default";
	p.protocol = RVL_LISTENER_TCP;
	p.type = type;
	p.address = host;
	p.service = service;
	p.backlog = 128;
	p.ssl = ssl ? 1 : 0;
	p.concurrency = concurrency;
	mox_error_t error = {};
	if (rvl_listener_object_create(&p, &error))
		return true;
	rvl_log(RVL_LOG_ERROR, "[%s] %s\n", p.groupname,
	    error.message != nullptr ? error.message : "unknown error");
	return false;
}

void
rvl_session_listener_config_entry(
    struct json_object *entry, const char *type, bool ssl)
{
	struct json_object *host, *service, *concurrency;

	if (!json_object_object_get_ex(entry, "hostname", &host))
		fatal(RVL_LOG_EMERG, "Missing hostname specification.\n");
	if (!json_object_is_type(host, json_type_string))
		fatal(RVL_LOG_EMERG, "Failed to specify host.\n");
	if (!json_object_object_get_ex(entry, "service", &service))
		fatal(RVL_LOG_EMERG, "Missing port specification.\n");
	char buf[24];
	const char *port = rvl_config_service(service, buf, sizeof buf);
	if (port == nullptr)
		fatal(RVL_LOG_EMERG, "Failed to specify service.\n");
	int n = 0;
	if (json_object_object_get_ex(entry, "concurrency", &concurrency)) {
		n = json_object_get_int(concurrency);
		if (n < 1)
			fatal(
			    RVL_LOG_ERROR, "HTTPD concurrency must be > 0.\n");
	}
	// On a later start the file's entry is only compared with the
	// listener in effect, which the comparison names if it differs.
	if (!rvl_listener_seed_comparing())
		rvl_log(RVL_LOG_INFO,
		    "Creating %s writer listener from config file at [%s]:%s "
		    "(%s).\n",
		    type, json_object_get_string(host), port,
		    ssl ? "SSL" : "No SSL");
	if (!rvl_session_listener_create(
	        type, json_object_get_string(host), port, ssl, n))
		rvl_exit_failure();
}

// Walks a bind list from its last entry to its first; true when it holds
// at least one entry.
bool
bind_list(struct json_object *list, const char *type, bool ssl)
{
	if (list == nullptr || !json_object_is_type(list, json_type_array))
		return false;
	size_t n = json_object_array_length(list);
	for (size_t i = n; i-- > 0;) {
		struct json_object *entry = json_object_array_get_idx(list, i);
		if (entry == nullptr)
			fatal(RVL_LOG_EMERG, "Internal parsing error.\n");
		rvl_session_listener_config_entry(entry, type, ssl);
	}
	return n > 0;
}

void
rvl_session_listener_bootstrap(void)
{
	bool any = bind_list(post_ctx.binds.raw, "writer", false);
	any = bind_list(post_ctx.binds.http, "http/writer", false) || any;
	any = bind_list(post_ctx.binds.https, "http/writer", true) || any;
	if (any)
		return;
	static const struct {
		const char *type, *service;
		bool ssl;
	} defaults[] = {
	    {"writer", "6096", false},
	    {"http/writer", "6097", false},
	    {"http/writer", "6098", true},
	    {"http/writer", "8443", true},
	};
	for (const auto &d : defaults)
		if (!rvl_session_listener_create(d.type, "0.0.0.0", d.service,
		        d.ssl, default_concurrency))
			fatal(RVL_LOG_EMERG,
			    "Failed to bootstrap writer listeners.\n");
}

struct json_object *
bind_member(struct json_object *block, const char *key)
{
	struct json_object *v;
	return json_object_object_get_ex(block, key, &v) ? v : nullptr;
}

} // namespace

bool
rvl_httpd_post_client_ip_enabled(void)
{
	return post_ctx.set_client_ip;
}

void
rvl_httpd_post_subsystem_init(struct json_object *json)
{
	struct json_object *listener, *write, *v;

	rvl_log(RVL_LOG_NOTICE, "Initializing writer subsystem.\n");
	post_ctx = {};
	post_bucket_store_install();
	if (json != nullptr &&
	    json_object_object_get_ex(json, "set_client_ip", &v))
		post_ctx.set_client_ip = json_object_get_boolean(v);
	if (json == nullptr ||
	    !json_object_object_get_ex(json, "listener", &listener))
		fatal(RVL_LOG_ERROR, "Failed to find listener block.\n");
	if (!json_object_object_get_ex(listener, "write", &write))
		fatal(RVL_LOG_ERROR, "Failed to find native block.\n");
	if (json_object_object_get_ex(write, "ssl", &post_ctx.ssl))
		rvl_ssl_config_set(post_ctx.ssl);
	if (json_object_object_get_ex(write, "sync_sample", &v)) {
		int64_t s = json_object_get_int64(v);
		post_ctx.sync_sample = s < 0 ? 0 : s > 100 ? 100 : (uint32_t)s;
	}
	if (rvl_metric_root != nullptr) {
		post_ctx.metrics.counter =
		    rvl_metric_counter(rvl_metric_root, "sync_post_count");
	}
	rvl_histogram_register(&post_ctx.metrics.std.write, nullptr, nullptr,
	    "/httpd/url/api/post/std/write");
	rvl_histogram_register(&post_ctx.metrics.std.commit, nullptr, nullptr,
	    "/httpd/url/api/post/std/commit");
	rvl_histogram_register(&post_ctx.metrics.multipart.write, nullptr,
	    nullptr, "/httpd/url/api/post/multipart/write");
	rvl_histogram_register(&post_ctx.metrics.multipart.commit, nullptr,
	    nullptr, "/httpd/url/api/post/multipart/commit");
	if (!rvl_listener_register_bootstrap(
	        "*writer", rvl_session_listener_bootstrap))
		fatal(
		    RVL_LOG_EMERG, "Failed to register writer bootstrapper.\n");
	post_ctx.binds.raw = bind_member(write, "bind");
	post_ctx.binds.http = bind_member(write, "http_bind");
	post_ctx.binds.https = bind_member(write, "https_bind");
	if (!json_object_object_get_ex(write, "threads", &v))
		fatal(RVL_LOG_ERROR,
		    "No thread specification found in listener block.\n");
	int threads = json_object_get_int(v);
	if (threads < 1)
		fatal(
		    RVL_LOG_ERROR, "Listener thread count is insufficient.\n");
	// Every submission needs its unit's dispatchers to the disks: made at
	// each unit's start, before the server serves, rather than by a first
	// submission that may find no descriptor left for them.
	if (rvl_pu_group_spawn_prepared(session_slave, nullptr,
	        (unsigned)threads, 10, RVL_PU_F_EPOLL | RVL_PU_F_SMR,
	        "listener/post", rvl_storage_dispatchers_prepare) == nullptr)
		fatal(RVL_LOG_EMERG, "Failed to create session group.\n");
}
