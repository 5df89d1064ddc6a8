// The administration HTTP server: login and the configuration graph's
// routes, on the maintenance unit.
#include "console/http_console.h"

#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "http/listener_object.h"
#include "http/ssl.h"
#include "core/console.h"
#include "http/httpd.h"
#include "console/url.h"
#include "base/config.h"
#include "base/log.h"

namespace {

struct {
	struct json_object *ssl;
	struct json_object *bind;
} console_ctx;

// A member of the "bind" block, whose type the start-up check has made
// sure of, or NULL when it is left out.
struct json_object *
bind_member(const char *key)
{
	struct json_object *v;
	return console_ctx.bind != nullptr &&
	        json_object_object_get_ex(console_ctx.bind, key, &v)
	    ? v
	    : nullptr;
}

// The default administration listener, stored as a listener object so
// that later starts load it from the configuration database. Its socket
// opens after the bootstraps with the stored listeners': a port that
// cannot be bound is reported and the server goes on.
void
rvl_http_console_listener_bootstrap(void)
{
	struct rvl_listener_params p = {};
	struct json_object *v;
	int concurrency = 0;

	if ((v = bind_member("concurrency")) != nullptr &&
	    json_object_get_int(v) > 0)
		concurrency = json_object_get_int(v);
	p.groupname = "Default";
	p.protocol = RVL_LISTENER_TCP;
	p.type = "http/mox";
	v = bind_member("hostname");
	p.address = v != nullptr ? json_object_get_string(v) : "127.0.0.1";
	char port[24];
	v = bind_member("service");
	p.service = v != nullptr ? rvl_config_service(v, port, sizeof port)
	                         : nullptr;
	if (p.service == nullptr)
		p.service = "9040";
	p.backlog = 128;
	p.ssl = console_ctx.ssl != nullptr ? 1 : 0;
	p.concurrency = concurrency;
	p.undeletable = 1;
	mox_error_t error = {};
	if (rvl_listener_object_create(&p, &error))
		return;
	rvl_log(RVL_LOG_ERROR, "[%s] %s\n", p.groupname,
	    error.message != nullptr ? error.message : "unknown error");
	rvl_log(
	    RVL_LOG_EMERG, "Failed to create default console HTTP listener.\n");
	rvl_exit_failure();
}

} // namespace

void
rvl_console_http_subsystem_init(struct json_object *json)
{
	struct json_object *block;

	rvl_log(RVL_LOG_NOTICE, "Initializing console http subsystem.\n");
	console_ctx = {};
	if (json != nullptr &&
	    json_object_object_get_ex(json, "console", &block)) {
		json_object_object_get_ex(block, "bind", &console_ctx.bind);
		if (json_object_object_get_ex(block, "ssl", &console_ctx.ssl))
			rvl_ssl_config_set(console_ctx.ssl);
	}
	// The login route's attempts go through the console's dispatcher,
	// which the socket console sets up later in start-up (the address
	// is fixed now).
	static const rvl_httpd_route_t routes[] = {
	    {"login", RVL_URL_F_ORIGIN_WILDCARD, rvl_url_handler_login,
	        rvl_console_auth_dp(), nullptr},
	};
	rvl_httpd_t *httpd =
	    rvl_httpd_create("mox", nullptr, nullptr, routes, 1);
	if (httpd == nullptr) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to initialize 'console' httpd.\n");
		rvl_exit_failure();
	}
	mox_httpd_register(httpd);
	if (!rvl_listener_register_bootstrap(
	        "http/mox", rvl_http_console_listener_bootstrap)) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to register console bootstrapper.\n");
		rvl_exit_failure();
	}
}
