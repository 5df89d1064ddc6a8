/*
 * Runs the HTTP engine inside the test process and gives its tests routes to call. test_server_get
 * starts the subsystems once, spawns the unit that `defer` hands work to, registers the route
 * table and opens the test listeners; serve_routes and test_server_identity_withdraw call it
 * themselves. A request reaches a handler, which either answers before it returns or, in `defer`,
 * completes later from deferred_join. Handlers called several times for one request keep their
 * progress in the session's scratch pointer, and a cleanup function frees it.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "../core/runtime_env.h"
#include "base/cbuf.h"
#include "http/ssl.h"
#include "console/http_console.h"
#include "http/httpd.h"
#include "http/session.h"
#include "http_client.h"
#include "tls_fixture.h"

namespace {

// Set in test_server_get before the route table is registered, so `defer` uses it without a null
// check.
rvl_pu_t *worker;

// Appends and never clears, which lets a handler such as `multipart` build one body over several
// calls.
void
body_set(rvl_httpd_response_t *r, const std::string &text)
{
	rvl_cbuf_append(
	    rvl_httpd_response_body_get(r), text.data(), text.size());
}

rvl_url_handler_status_t
hello(const rvl_httpd_request_t *, rvl_httpd_response_t *r, void *)
{
	rvl_httpd_response_header_set(r, "Content-Type", "text/plain");
	body_set(r, "hi");
	return RVL_URL_OK;
}

rvl_url_handler_status_t
echo(const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	const char *body;
	size_t length;

	rvl_httpd_request_body_get(q, &body, &length);
	const char *p = rvl_httpd_request_qs_get(q, "q");
	const char *h = rvl_httpd_request_header_get(q, "x-test");
	if (p != nullptr)
		rvl_httpd_response_header_set(r, "X-Param", p);
	if (h != nullptr)
		rvl_httpd_response_header_set(r, "X-Echo", h);
	body_set(r,
	    std::string(rvl_httpd_request_url_get(q)) + ":" +
	        std::string(body != nullptr ? body : "", length));
	return RVL_URL_OK;
}

// Answers the bytes its connection holds for requests and responses
// beyond the session itself (response buffers, builders, lists), as they
// are when this request is served, then "pad" bytes of padding.
rvl_url_handler_status_t
held(const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_httpd_session_t *s = rvl_httpd_request_session_get(q);
	// Summed before body_set below, so the padding this answer adds is not in its own count.
	size_t n = s->response_headers_buffer->capacity +
	    s->response_body_buffer->capacity + s->url_builder.capacity +
	    s->path_builder.capacity + s->body_builder.capacity +
	    s->header_builder.field.capacity +
	    s->header_builder.value.capacity;
	for (const rvl_httpd_kv_list_t *l : {s->request.params,
	         s->request.headers, s->request.part_headers,
	         s->response.headers})
		n += rvl_httpd_kv_list_heap_bytes(l);
	const char *pad = rvl_httpd_request_qs_get(q, "pad");
	// With pad=3 the body is the count followed by ":ppp"; a missing or non-numeric pad adds
	// nothing.
	body_set(r,
	    std::to_string(n) + ":" +
	        std::string(pad != nullptr ? strtoul(pad, nullptr, 10) : 0,
	            'p'));
	return RVL_URL_OK;
}

struct stream_state {
	size_t calls = 0, bytes = 0;
};

// Called once per body fragment and once more with a null fragment, which marks the end and is the
// moment to answer. Fragments of 4 and 3 bytes give "calls>0:1 bytes=7". The number of calls is
// reduced to 0 or 1 because it depends on how the body was split on arrival.
rvl_url_handler_status_t
stream(const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_httpd_session_t *s = rvl_httpd_request_session_get(q);
	auto *st =
	    static_cast<stream_state *>(rvl_httpd_session_scratch_get(s));
	const char *frag;
	size_t length;

	if (st == nullptr) {
		st = new stream_state;
		rvl_httpd_session_scratch_set(s, st);
	}
	rvl_httpd_request_body_get(q, &frag, &length);
	if (frag != nullptr) {
		st->calls++;
		st->bytes += length;
		return RVL_URL_OK;
	}
	body_set(r,
	    "calls>0:" + std::to_string(st->calls > 0) +
	        " bytes=" + std::to_string(st->bytes));
	return RVL_URL_OK;
}

void
stream_cleanup(const rvl_httpd_request_t *q, void *, unsigned int)
{
	rvl_httpd_session_t *s = rvl_httpd_request_session_get(q);

	delete static_cast<stream_state *>(rvl_httpd_session_scratch_get(s));
	rvl_httpd_session_scratch_set(s, nullptr); // may run twice
}

struct part_state {
	bool in_part = false;
};

// Copies each part into the body as "[name:data]": part "a" holding "1" and part "b" holding "22"
// give "[a:1][b:22]". A null fragment ends the message, a length of SIZE_MAX ends a part, and
// other calls carry data, the first of them opening the bracket.
rvl_url_handler_status_t
multipart(const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_httpd_session_t *s = rvl_httpd_request_session_get(q);
	auto *st = static_cast<part_state *>(rvl_httpd_session_scratch_get(s));
	const char *frag;
	size_t length;

	if (st == nullptr) {
		st = new part_state;
		rvl_httpd_session_scratch_set(s, st);
	}
	rvl_httpd_request_body_get(q, &frag, &length);
	if (frag == nullptr)
		return RVL_URL_OK; // end of the message
	// Tested before frag is used as data: SIZE_MAX is a marker here, and building a string of that
	// length would throw.
	if (length == SIZE_MAX) {
		body_set(r, "]");
		st->in_part = false;
		return RVL_URL_OK;
	}
	if (!st->in_part) {
		const char *cd =
		    rvl_httpd_request_part_header_get(q, "content-disposition");
		const char *name =
		    cd != nullptr ? strstr(cd, "name=\"") : nullptr;
		// The 6 skips name=" itself, and strcspn stops at the closing quote, so name="file" yields
		// file. Without the header or the field the part is shown as "?".
		std::string n = name != nullptr
		    ? std::string(name + 6, strcspn(name + 6, "\""))
		    : "?";
		body_set(r, "[" + n + ":");
		st->in_part = true;
	}
	body_set(r, std::string(frag, length));
	return RVL_URL_OK;
}

void
multipart_cleanup(const rvl_httpd_request_t *q, void *, unsigned int)
{
	rvl_httpd_session_t *s = rvl_httpd_request_session_get(q);

	delete static_cast<part_state *>(rvl_httpd_session_scratch_get(s));
	rvl_httpd_session_scratch_set(s, nullptr);
}

// Deferred work: runs on the worker unit, completes back on the
// connection's unit in the join.
struct deferred {
	rvl_httpd_response_t *response;
	rvl_pu_t *owner;
	std::string worker_name;
};

// Fills in worker_name only and leaves the response alone until deferred_join runs on the
// connection's unit.
void *
deferred_work(rvl_pu_task_t *, void *closure)
{
	auto *d = static_cast<deferred *>(closure);

	d->worker_name = rvl_pu_name(rvl_pu_current());
	return d;
}

void
deferred_join(void *closure)
{
	auto *d = static_cast<deferred *>(closure);

	EXPECT_EQ(rvl_pu_current(), d->owner);
	body_set(d->response, "done on " + d->worker_name);
	rvl_httpd_response_complete(d->response);
	delete d;
}

// Floats the response before handing it over; a refusal returns before anything is allocated or
// sent. After rvl_pu_send, d is owned by the worker and then by deferred_join, which deletes it,
// so it must not be touched here again.
rvl_url_handler_status_t
defer(const rvl_httpd_request_t *, rvl_httpd_response_t *r, void *)
{
	if (!rvl_httpd_response_float(r))
		return RVL_URL_ERROR;
	EXPECT_TRUE(rvl_httpd_response_floated(r));
	auto *d = new deferred{r, rvl_pu_current(), ""};
	rvl_pu_send(worker, deferred_work, d, deferred_join);
	return RVL_URL_DEFERRED;
}

rvl_url_handler_status_t
floatpin(const rvl_httpd_request_t *, rvl_httpd_response_t *r, void *)
{
	if (!rvl_httpd_response_float(r))
		return RVL_URL_ERROR;
	rvl_httpd_response_pin(r);
	body_set(r, "pinned");
	return RVL_URL_OK;
}

rvl_url_handler_status_t
fail(const rvl_httpd_request_t *, rvl_httpd_response_t *, void *)
{
	return RVL_URL_ERROR;
}

rvl_url_handler_status_t
limited(const rvl_httpd_request_t *, rvl_httpd_response_t *r, void *)
{
	rvl_httpd_response_error(r, RVL_HTTPD_E_LIMIT_EXCEEDED);
	return RVL_URL_OK;
}

// The two handlers that allocate scratch state, `stream` and `multipart`, are the ones with a
// cleanup; a new handler that allocates such state needs one too, or it leaks.
const rvl_httpd_route_t routes[] = {
    {"hello", 0, hello, nullptr, nullptr},
    {"echo", 0, echo, nullptr, nullptr},
    {"held", 0, held, nullptr, nullptr},
    {"stream", RVL_URL_F_STREAM_READS, stream, nullptr, stream_cleanup},
    {"minidump/post", 0, multipart, nullptr, multipart_cleanup},
    {"defer", RVL_URL_F_SMR, defer, nullptr, nullptr},
    {"floatpin", 0, floatpin, nullptr, nullptr},
    {"fail", 0, fail, nullptr, nullptr},
    {"limit", 0, limited, nullptr, nullptr},
};

} // namespace

rvl_listener_t *
test_listener_add(
    int64_t id, const char *type, uint16_t port, int ssl, int concurrency)
{
	std::string service = std::to_string(port);
	struct rvl_listener_params p = {};
	p.id = id;
	p.groupname = "test";
	p.protocol = RVL_LISTENER_TCP;
	p.type = type;
	p.address = "127.0.0.1";
	p.service = service.c_str();
	p.backlog = 128;
	p.ssl = ssl;
	p.concurrency = concurrency;
	rvl_error_t e = {};
	rvl_listener_t *l = rvl_listener_add(&p, &e);
	EXPECT_NE(l, nullptr) << rvl_error_message(&e);
	return l;
}

// Asks the socket for its port, as a listener added with port 0 only gets one when it is bound.
// Null, a closed descriptor or a failed lookup give 0.
uint16_t
listener_port(const rvl_listener_t *l)
{
	struct sockaddr_in sa = {};
	socklen_t len = sizeof(sa);

	if (l == nullptr || l->fd < 0 ||
	    getsockname(l->fd, (struct sockaddr *)&sa, &len) != 0)
		return 0;
	return ntohs(sa.sin_port);
}

namespace {

// test_server_get returns a reference to this one object, so a later change of tls_ready shows
// through references that tests already hold.
test_server engine_server;

// Publishes the fixture's identity for the TLS listener (none without an
// openssl command to make it).
void
identity_publish()
{
	const tls_fixture *f = tls_fixture_get();
	if (f == nullptr)
		return;
	struct rvl_ssl_params p = {};
	p.name = "test";
	p.key = f->key.data();
	p.key_length = f->key.size();
	p.cert = f->cert.data();
	p.cert_length = f->cert.size();
	p.method = RVL_SSL_METHOD_TLS;
	rvl_error_t e = {};
	rvl_ssl_record_t *r = rvl_ssl_record_create(&p, &e);
	EXPECT_NE(r, nullptr) << rvl_error_message(&e);
	if (r == nullptr)
		return;
	rvl_ssl_record_publish(r);
	engine_server.tls_ready = true;
}

} // namespace

const test_server &
test_server_get(bool with_tls)
{
	test_server &s = engine_server;
	static bool started;

	if (started) {
		if (with_tls && !s.tls_ready)
			identity_publish();
		return s;
	}
	started = true;
	rvl_ssl_subsystem_init(nullptr);
	rvl_listener_subsystem_init(nullptr);
	// Kept for the process: the engine keeps pointers into it.
	static struct json_object *cfg;
	// Writing to a connection the client has closed would otherwise end the whole test process.
	signal(SIGPIPE, SIG_IGN); // as the server does
	cfg = json_tokener_parse("{\"httpd\": {\"idle_timeout\": 30, "
	                         "\"log_http_connection_errors\": true},"
	                         " \"frontend\": \"https://cdn.example.com\","
	                         " \"console\": {\"bind\": {\"hostname\": "
	                         "\"127.0.0.1\", \"service\": \"0\"}}}");
	rvl_httpd_subsystem_init(cfg);
	rvl_console_http_subsystem_init(cfg);
	// The engine runs here without the configuration graph, so without
	// the default administration listener object (object_test.cc has it).
	rvl_listener_register_bootstrap("http/mox", nullptr);
	// A group of one unit, so active[0] is the unit that deferred work runs on.
	rvl_pu_group_t *g = rvl_pu_group_spawn(nullptr, nullptr, 1,
	    RVL_PU_WORKLOAD_CPU, RVL_PU_F_EPOLL | RVL_PU_F_SMR, "worker");
	worker = g->active[0];
	EXPECT_NE(rvl_httpd_create("test", nullptr, nullptr, routes,
	              sizeof(routes) / sizeof(routes[0])),
	    nullptr);
	rvl_listener_bootstrap();
	s.plain =
	    test_listener_add(1, "http/test", free_loopback_port(), 0, 64);
	s.tls = test_listener_add(2, "http/test", free_loopback_port(), 1, 64);
	s.limited =
	    test_listener_add(3, "http/test", free_loopback_port(), 0, 2);
	s.plain_port = listener_port(s.plain);
	s.tls_port = listener_port(s.tls);
	s.limited_port = listener_port(s.limited);
	if (with_tls)
		identity_publish();
	return s;
}

// Starts the engine if no test has yet, as the SSL subsystem must be up first. Clearing tls_ready
// is what makes the next test_server_get(true) publish again.
void
test_server_identity_withdraw()
{
	test_server_get(false);
	rvl_ssl_record_publish(nullptr);
	engine_server.tls_ready = false;
}

uint16_t
serve_routes(const char *type, const rvl_httpd_route_t *routes, size_t n_route,
    int64_t listener_id, const std::function<void(rvl_httpd_t *)> &more)
{
	test_server_get(false);
	rvl_httpd_t *httpd =
	    rvl_httpd_create(type, nullptr, nullptr, routes, n_route);
	EXPECT_NE(httpd, nullptr);
	if (httpd == nullptr)
		return 0;
	// `more` runs before the listener opens, so no connection meets a half-built template.
	if (more)
		more(httpd);
	std::string listener_type = std::string("http/") + type;
	return listener_port(
	    test_listener_add(listener_id, listener_type.c_str(), 0));
}

void
with_client(const std::function<void()> &f, int timeout_ms)
{
	std::atomic<bool> done{false};
	std::thread t([&] {
		f();
		done = true;
	});
	bool finished =
	    rvl_test::run_until([&] { return done.load(); }, timeout_ms);
	EXPECT_TRUE(finished);
	// Joining a stuck client would block for good, and destroying a joinable std::thread calls
	// std::terminate; _exit also skips the static destructors, whose objects the client may still
	// be using.
	if (!finished)
		_exit(1); // the client thread would outlive the test
	t.join();
}
