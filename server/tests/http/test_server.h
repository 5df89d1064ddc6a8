#pragma once
// An in-process HTTP server for the engine's tests: the test thread is the
// maintenance unit and serves a test route table on plain and TLS loopback
// listeners; clients run on threads of their own while the test thread
// drives its loop.

#include <stdint.h>

#include <functional>

#include "http/listener.h"
#include "http/httpd.h"

struct test_server {
	rvl_listener_t *plain = nullptr, *tls = nullptr, *limited = nullptr;
	uint16_t plain_port = 0, tls_port = 0, limited_port = 0;
	bool tls_ready = false;
};

// Brings the engine and its listeners up once per process. with_tls
// publishes the TLS listener's identity when none is (tls_ready tells
// whether it could); false leaves the identity as earlier tests left it.
const test_server &test_server_get(bool with_tls = true);
// Takes the TLS listener's identity away, until the next
// test_server_get(true).
void test_server_identity_withdraw();
uint16_t listener_port(const rvl_listener_t *l);
// A server template of its own ("http/<type>" listeners) with the routes,
// plus what `more` adds to it, on a new plain listener on 127.0.0.1 with
// the given listener id; returns its port (0 on failure).
uint16_t serve_routes(const char *type, const rvl_httpd_route_t *routes,
    size_t n_route, int64_t listener_id,
    const std::function<void(rvl_httpd_t *)> &more = nullptr);

// A TCP listener on 127.0.0.1 (port 0: one the system picks) of the given
// type ("http/<template type>"), opened at once.
rvl_listener_t *test_listener_add(int64_t id, const char *type, uint16_t port,
    int ssl = 0, int concurrency = 0);
// Runs f on a client thread while the test thread serves.
void with_client(const std::function<void()> &f, int timeout_ms = 30000);
