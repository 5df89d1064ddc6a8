#pragma once
// The console listener: the "listener/http" units serving the REST API and
// the web console on listeners of type "http/console", their default
// listener, and the REST endpoint: the console URL that mailed links and
// companion services are given.

#include <stddef.h>

#include <string>

#include "http/httpd.h"

struct json_object;

// Bootstrap of listener type "http/console": creates the listeners of the
// "bind" array (last entry first), or the default 0.0.0.0:443 with TLS.
void rvl_httpd_bootstrap(void);
// Stores a console listener configuration object, which starts it.
bool rvl_httpd_listener_create(const char *group_name, const char *host_name,
    const char *service, bool ssl, int concurrency);

// Called by the engine for every binding started or stopped.
void rvl_url_handler_listener_register(rvl_httpd_listener_t *binding);
void rvl_url_handler_listener_unregister(rvl_httpd_listener_t *binding);

// The REST endpoint URL ("scheme://host:service/"), empty before any
// console listener started: a copy, since the endpoint may be replaced at
// any time. Throws std::bad_alloc when memory is exhausted.
std::string rvl_rest_url(void);
void rvl_rest_url_reset(void); // start-up: no endpoint yet
// Base URL for links built for a request: the scheme of the connection's
// server and the request's host, or the server's URL without a host.
bool rvl_url_handler_get_base(const rvl_httpd_request_t *request,
    rvl_httpd_session_t *session, char *buffer, size_t size);

// Password-reset settings of the console listener block, set by its
// start-up.
void rvl_url_reset_set(const char *path, unsigned int timeout);
const char *rvl_url_reset_path(void);     // "reset-path", "reset"
unsigned int rvl_url_reset_timeout(void); // "reset-timeout", 300 s
