// The life of a connection: start, the request loop, deferral, the idle
// time-out, keep-alive and close.
#include "http/session.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include "base/addr.h"
#include "http/listener.h"
#include "http/ssl.h"
#include "core/io/io.h"
#include "core/pu.h"
#include "core/signal.h"
#include "base/invariant.h"
#include "base/log.h"
#include "core/metrics.h"
#include "tenancy/session.h"

namespace {

// Requests begun and not yet answered or abandoned, on every unit: what a
// shutdown waits for.
std::atomic<int64_t> requests_in_flight{0};

// The answer when a connection's timer cannot be armed: what ran out.
const char *
timer_failure(int err)
{
	switch (err) {
	case EMFILE:
		return "timer arm failure: the server has no file descriptor "
		       "left (its open-file limit is reached)";
	case ENFILE:
		return "timer arm failure: the system has no file descriptor "
		       "left (its open-file table is full)";
	case ENOMEM:
		return "timer arm failure: out of memory";
	default:
		return "timer arm failure";
	}
}

rvl_httpd_session_t *
session_of_timer(rvl_io_timer_t *timer)
{
	return reinterpret_cast<rvl_httpd_session_t *>(
	    reinterpret_cast<char *>(timer) -
	    offsetof(rvl_httpd_session_t, timer));
}

rvl_httpd_session_t *
session_of_response(rvl_httpd_response_t *r)
{
	return reinterpret_cast<rvl_httpd_session_t *>(
	    reinterpret_cast<char *>(r) -
	    offsetof(rvl_httpd_session_t, response));
}

const char *
method_name(rvl_http_method_t m)
{
	switch (m) {
	case RVL_HTTP_GET:
		return "GET";
	case RVL_HTTP_POST:
		return "POST";
	case RVL_HTTP_OPTIONS:
		return "OPTIONS";
	default:
		return "UNKNOWN";
	}
}

int64_t
now_seconds(void)
{
	struct timespec now;
	return rvl_timer_clock(RVL_TIMER_DELAY_CLOCK, &now) == 0 ? now.tv_sec
	                                                         : 0;
}

void
timer_due_in(rvl_httpd_session_t *s, int64_t seconds)
{
	if (rvl_io_timer_reset(&s->timer, seconds) &&
	    !rvl_io_timer_is_armed(&s->timer))
		(void)rvl_io_timer_arm(&s->timer);
}

// A client too slow to send its request: 408, and the connection closes.
session_outcome
request_too_slow(rvl_httpd_session_t *s)
{
	static httpd_rate_limit rl;
	if (httpd_rate_limit_pass(&rl))
		rvl_log(RVL_LOG_WARNING,
		    "%s request from peer %s too slow (%s): cut at its "
		    "deadline.\n",
		    s->ssl ? "HTTPS" : "HTTP", s->peername,
		    (s->state & RVL_HTTPD_SESSION_F_HEADERS_COMPLETE)
		        ? "body below the minimum rate"
		        : "headers not complete in time");
	rvl_metric_counter_add(rvl_httpd_metrics.timeout, 1);
	s->state &= ~RVL_HTTPD_SESSION_F_KEEPALIVE;
	return httpd_session_premature_close(
	    s, RVL_HTTPD_E_REQUEST_TIMEOUT, "request timeout");
}

void
on_timeout(rvl_io_timer_t *timer)
{
	rvl_httpd_session_t *s = session_of_timer(timer);
	static httpd_rate_limit rl;
	bool floated = (s->state & RVL_HTTPD_SESSION_F_FLOATED) != 0;

	if (s->state & RVL_HTTPD_SESSION_F_LINGER) {
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] lingering close timed out after %zu bytes.\n",
		    (void *)s, s->lingered);
		rvl_httpd_session_destroy(s);
		return;
	}
	if (s->state & RVL_HTTPD_SESSION_F_AWAIT_CLIENT) {
		int64_t deadline = request_deadline(s), now = now_seconds();
		if (deadline <= now) {
			(void)request_too_slow(s);
			return;
		}
		// Woken (whole seconds) before the deadline it was set for.
		if (deadline - now < rvl_httpd_settings.idle_timeout) {
			timer_due_in(s, deadline - now);
			return;
		}
	}
	// Kept alive between requests and idle ever since: nothing is owed to
	// the client, so it is closed without an answer it did not ask for.
	if (!floated && s->request_start == 0 &&
	    (s->read_buffer == nullptr ||
	        s->read_buffer->cursor.read == s->read_buffer->cursor.write)) {
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] idle %s connection of peer %s closed.\n", (void *)s,
		    s->ssl ? "HTTPS" : "HTTP", s->peername);
		rvl_metric_counter_add(rvl_httpd_metrics.timeout, 1);
		(void)graceful_connection_close(s);
		return;
	}
	if (httpd_rate_limit_pass(&rl)) {
		rvl_log(RVL_LOG_WARNING,
		    "%s %s session for peer %s timed out due to inactivity.\n",
		    floated ? "deferred" : "active", s->ssl ? "HTTPS" : "HTTP",
		    s->peername);
	}
	if (floated)
		return; // the deferred work owns the connection
	rvl_metric_counter_add(rvl_httpd_metrics.timeout, 1);
	(void)httpd_session_premature_close(
	    s, RVL_HTTPD_E_TIMED_OUT, "timed out due to inactivity");
}

// Bytes of a request arrived: the first starts its header deadline; those
// after the headers count towards the body's rate.
void
request_progress(rvl_httpd_session_t *s, size_t n)
{
	int64_t now = now_seconds();
	if (s->request_start == 0) {
		s->request_start = now;
		requests_in_flight.fetch_add(1, std::memory_order_relaxed);
	}
	if ((s->state & RVL_HTTPD_SESSION_F_HEADERS_COMPLETE) == 0)
		return;
	if (s->body_start == 0)
		s->body_start = now;
	s->body_bytes += n;
}

// The request loop is about to wait for the client: false when the
// request's deadline has passed; otherwise the timer fires by the deadline
// when that comes before the idle time-out.
bool
await_client(rvl_httpd_session_t *s)
{
	int64_t deadline = request_deadline(s);
	if (deadline == INT64_MAX)
		return true;
	int64_t now = now_seconds();
	if (deadline <= now)
		return false;
	s->state |= RVL_HTTPD_SESSION_F_AWAIT_CLIENT;
	if ((s->state & RVL_HTTPD_SESSION_F_TIMER) != 0 &&
	    deadline - now < rvl_httpd_settings.idle_timeout &&
	    (!rvl_io_timer_is_armed(&s->timer) ||
	        s->timer.abs_expiry > deadline))
		timer_due_in(s, deadline - now);
	return true;
}

bool
read_buffer_compact(rvl_httpd_session_t *s)
{
	rvl_cbuf_t *b = s->read_buffer;

	if (b->cursor.read == b->cursor.write) {
		b->cursor.read = b->cursor.write = 0;
	} else if (b->cursor.write == b->capacity && b->cursor.read > 0) {
		memmove(b->payload, b->payload + b->cursor.read,
		    b->cursor.write - b->cursor.read);
		b->cursor.write -= b->cursor.read;
		b->cursor.read = 0;
	}
	return b->cursor.write < b->capacity;
}

// The request's reference on its login session (the credential check's),
// held while the request runs.
void
login_session_release(rvl_httpd_session_t *s)
{
	rvl_session_release(s->login_session);
	s->login_session = nullptr;
}

// Ends what a request holds beyond its connection: the route's state of
// it, the connection's scratch record of the route and its login session.

void
session_request_release(rvl_httpd_session_t *s)
{
	if (s->ur != nullptr && s->ur->cleanup != nullptr)
		s->ur->cleanup(&s->request, s->ur->closure, 1);
	if (s->scratch != nullptr && s->scratch_release != nullptr) {
		void *scratch = s->scratch;
		s->scratch = nullptr;
		s->scratch_release(scratch);
	}
	login_session_release(s);
}

// Empties a response buffer for the connection's next request; one that
// grew past RVL_HTTPD_KEEP_BUFFER (a large answer) is replaced by one of
// its first size, so that an idle connection holds no large answer's
// memory. Should that fail, the large one is kept, emptied.
void
response_buffer_reuse(rvl_cbuf_t **b, size_t size)
{
	if (*b == nullptr)
		return;
	rvl_cbuf_reset(*b, nullptr);
	if ((*b)->capacity <= RVL_HTTPD_KEEP_BUFFER)
		return;
	rvl_cbuf_t *fresh = rvl_cbuf_create(size);
	if (fresh == nullptr)
		return;
	rvl_cbuf_destroy(*b);
	*b = fresh;
}

// A builder's memory kept as a spare: a URL's or a header's.
constexpr size_t kSpareBuilder = 1024;

// What connections that ended on this unit leave for the next ones: their
// three buffers, emptied and cleared, and the memory of their builders
// (what a builder keeps between requests anyway). A unit that serves a
// connection for each report then allocates none of these. A few sets at
// most; each buffer of its first size.
struct spare_set {
	rvl_cbuf_t *read, *headers, *body;
	rvl_mem_builder_t builders[5];
};

struct spare_sets {
	spare_set sets[4];
	size_t count = 0;

	~spare_sets()
	{
		while (count > 0) {
			spare_set &set = sets[--count];
			rvl_cbuf_destroy(set.read);
			rvl_cbuf_destroy(set.headers);
			rvl_cbuf_destroy(set.body);
			for (rvl_mem_builder_t &b : set.builders)
				rvl_mem_builder_deinit(&b);
		}
	}
};

thread_local spare_sets spares;

// The session's builders, in a spare set's order.
void
builders_of(rvl_httpd_session_t *s, rvl_mem_builder_t *out[5])
{
	out[0] = &s->url_builder;
	out[1] = &s->path_builder;
	out[2] = &s->body_builder;
	out[3] = &s->header_builder.field;
	out[4] = &s->header_builder.value;
}

// A buffer that can serve the next connection as a new one would: of its
// first size, not frozen; cleared like a new one.
bool
spare_fit(rvl_cbuf_t *b, size_t size)
{
	if (b == nullptr || b->capacity != size || b->flags != 0)
		return false;
	memset(b, 0, offsetof(rvl_cbuf_t, payload) + size);
	b->capacity = size;
	return true;
}

// Moves the ending session's buffers and builder memory to this unit's
// spares when there is room and they fit; what is moved is null in the
// session after.
void
spare_put(rvl_httpd_session_t *s)
{
	if (spares.count == sizeof spares.sets / sizeof spares.sets[0])
		return;
	if (!spare_fit(s->read_buffer, rvl_httpd_settings.read_buffer_size) ||
	    !spare_fit(s->response_headers_buffer, RVL_HTTPD_HEADERS_BUFFER) ||
	    !spare_fit(s->response_body_buffer, RVL_CBUF_DEFAULT_SIZE))
		return;
	spare_set &set = spares.sets[spares.count++];
	set.read = s->read_buffer;
	set.headers = s->response_headers_buffer;
	set.body = s->response_body_buffer;
	s->read_buffer = s->response_headers_buffer = nullptr;
	s->response_body_buffer = nullptr;
	rvl_mem_builder_t *b[5];
	builders_of(s, b);
	for (size_t i = 0; i < 5; i++) {
		rvl_mem_builder_reset(b[i]);
		if (b[i]->capacity > kSpareBuilder)
			rvl_mem_builder_deinit(b[i]);
		set.builders[i] = *b[i];
		rvl_mem_builder_init(b[i], 0);
	}
}

// A spare set into a starting session (its buffers and builders not made
// yet); false when this unit has none.
bool
spare_take(rvl_httpd_session_t *s)
{
	if (spares.count == 0)
		return false;
	spare_set &set = spares.sets[--spares.count];
	if (set.read->capacity != rvl_httpd_settings.read_buffer_size) {
		// The setting changed: a buffer of the new size.
		rvl_cbuf_destroy(set.read);
		set.read = nullptr;
	}
	s->read_buffer = set.read;
	s->response_headers_buffer = set.headers;
	s->response_body_buffer = set.body;
	rvl_mem_builder_t *b[5];
	builders_of(s, b);
	for (size_t i = 0; i < 5; i++)
		*b[i] = set.builders[i];
	return true;
}

} // namespace

rvl_httpd_session_t *
session_of(rvl_io_event_t *event)
{
	return static_cast<rvl_httpd_session_t *>(rvl_io_event_payload(event));
}

int64_t
request_deadline(const rvl_httpd_session_t *s)
{
	const rvl_httpd_deadlines &d = s->deadlines;
	if (s->request_start == 0 ||
	    (s->state & RVL_HTTPD_SESSION_F_MESSAGE_COMPLETE) != 0)
		return INT64_MAX;
	if ((s->state & RVL_HTTPD_SESSION_F_HEADERS_COMPLETE) == 0)
		return d.header_timeout != 0
		    ? s->request_start + d.header_timeout
		    : INT64_MAX;
	if (d.min_body_rate == 0 || s->body_start == 0)
		return INT64_MAX;
	return s->body_start + d.header_timeout +
	    (int64_t)(s->body_bytes / d.min_body_rate);
}

void
idle_timer_touch(rvl_httpd_session_t *s)
{
	if ((s->state & RVL_HTTPD_SESSION_F_TIMER) == 0)
		return;
	// The wheel counts whole seconds: re-file the timer only when its
	// due second moves.
	struct timespec now;
	if (rvl_timer_clock(RVL_TIMER_DELAY_CLOCK, &now) == 0 &&
	    s->timer.abs_expiry ==
	        now.tv_sec + rvl_httpd_settings.idle_timeout &&
	    rvl_io_timer_is_armed(&s->timer))
		return;
	(void)rvl_io_timer_reset(&s->timer, rvl_httpd_settings.idle_timeout);
}

const char *
httpd_session_request_state_init(rvl_httpd_session_t *s)
{
	// With a spare set of this unit, the buffers and the builders'
	// memory are there already.
	if (s->response_headers_buffer == nullptr)
		s->response_headers_buffer =
		    rvl_cbuf_create(RVL_HTTPD_HEADERS_BUFFER);
	if (s->response_headers_buffer == nullptr)
		return "[%p] failed to create response headers buffer\n";
	if (s->response_body_buffer == nullptr)
		s->response_body_buffer = rvl_cbuf_create(RVL_CBUF_DEFAULT_SIZE);
	if (s->response_body_buffer == nullptr)
		return "[%p] failed to create response body buffer\n";
	s->ur = &url_not_found;
	s->state &= ~RVL_HTTPD_SESSION_F_PAUSED;
	s->state |= RVL_HTTPD_SESSION_F_KEEPALIVE;
	http_parser_init(&s->parser, HTTP_REQUEST);
	s->parser.data = s;
	s->url_builder.max_size = RVL_HTTPD_URL_MAX;
	s->path_builder.max_size = RVL_HTTPD_URL_MAX;
	s->body_builder.max_size = RVL_HTTPD_BODY_MAX;
	s->header_builder.field.max_size = RVL_HTTPD_FIELD_MAX;
	s->header_builder.value.max_size = RVL_HTTPD_VALUE_MAX;
	rvl_httpd_kv_list_t **lists[] = {&s->request.params,
	    &s->request.headers, &s->request.part_headers,
	    &s->response.headers};
	for (size_t i = 0; i < 4; i++) {
		rvl_httpd_kv_list_init(&s->lists[i]);
		*lists[i] = &s->lists[i];
	}
	httpd_session_parser_reset(s);
	return nullptr;
}

void
httpd_session_request_state_deinit(rvl_httpd_session_t *s)
{
	rvl_cbuf_destroy(s->response_headers_buffer);
	rvl_cbuf_destroy(s->response_body_buffer);
	rvl_mem_builder_deinit(&s->url_builder);
	rvl_mem_builder_deinit(&s->path_builder);
	rvl_mem_builder_deinit(&s->body_builder);
	rvl_mem_builder_deinit(&s->header_builder.field);
	rvl_mem_builder_deinit(&s->header_builder.value);
	s->request.url = nullptr;
	for (rvl_httpd_kv_list_t &l : s->lists)
		rvl_httpd_kv_list_deinit(&l);
	s->request.params = s->request.headers = nullptr;
	s->request.part_headers = s->response.headers = nullptr;
	request_inflate_end(s);
	if (s->multipart_parser != nullptr)
		rvl_multipart_parser_free(s->multipart_parser);
}

bool
rvl_httpd_session_init(rvl_httpd_session_t *s, rvl_io_event_t *event)
{
	const char *why = nullptr;

	s->event = event;
	if (!_rvl_io_timer_delay_init(&s->timer,
	        rvl_httpd_settings.idle_timeout, on_timeout, "on_timeout")) {
		why = "[%p] failed to init timer\n";
		goto fail;
	}
	s->state |= RVL_HTTPD_SESSION_F_TIMER;
	s->deadlines = rvl_httpd_deadlines_of(
	    s->httpd_listener != nullptr ? s->httpd_listener->httpd->type : "");
	rvl_stream_setup(&s->stream_storage, s->ssl != nullptr);
	s->stream = &s->stream_storage;
	if (!rvl_stream_init(s->stream, event->fd, s->ssl)) {
		why = "[%p] failed to init stream\n";
		goto fail;
	}
	if (s->ssl != nullptr &&
	    !rvl_stream_ctl(s->stream, RVL_STREAM_SSL_C_SETACCEPT, nullptr)) {
		httpd_connection_error(
		    "[%p] failed to setaccept SSL stream: %s\n", (void *)s,
		    rvl_stream_last_errorstr_get(s->stream));
		rvl_httpd_session_destroy(s);
		return false;
	}
	(void)spare_take(s);
	if (s->read_buffer == nullptr)
		s->read_buffer =
		    rvl_cbuf_create(rvl_httpd_settings.read_buffer_size);
	if (s->read_buffer == nullptr) {
		why = "[%p] failed to create read buffer\n";
		goto fail;
	}
	if ((why = httpd_session_request_state_init(s)) != nullptr)
		goto fail;
	httpd_session_parser_reset(s);
	if (s->peername[0] == '\0' &&
	    !rvl_remote_addr_get(
	        s->peername, sizeof(s->peername), &s->peeraddr, event->fd)) {
		// A UNIX peer has no address text.
		if (event->listener == nullptr ||
		    rvl_listener_service(event->listener) != nullptr) {
			why = "[%p] failed to lookup remote address\n";
			goto fail;
		}
	}
	// The local address only ever shows in this message.
	if (((rvl_log_options_inst.severity_mask |
	         rvl_log_options_inst.stderr_mask) >>
	        RVL_LOG_DEBUG) &
	    1u) {
		if (!rvl_local_addr_get(
		        s->localname, sizeof(s->localname), event->fd)) {
			why = "[%p] failed to lookup local address\n";
			goto fail;
		}
		rvl_log(RVL_LOG_DEBUG,
		    "New %s connection local: \"%s\" <-> peer: \"%s\"\n",
		    s->ssl ? "HTTPS" : "HTTP", s->localname, s->peername);
	}
	return true;
fail:
	httpd_connection_error(why, (void *)s);
	rvl_httpd_session_destroy(s);
	return false;
}

void
httpd_session_peer_set(
    rvl_httpd_session_t *s, const struct sockaddr *peer, socklen_t len)
{
	if (peer == nullptr || len > sizeof(s->peeraddr) ||
	    (peer->sa_family != AF_INET && peer->sa_family != AF_INET6))
		return;
	memcpy(&s->peeraddr, peer, len);
	if (!rvl_addr_to_str(s->peername, sizeof(s->peername), peer, len, true))
		s->peername[0] = '\0';
}

void
httpd_session_parser_reset(rvl_httpd_session_t *s)
{
	rvl_log(RVL_LOG_DEBUG, "[%p] Resetting HTTP parser\n", (void *)s);
	if (s->ur != nullptr && s->ur->cleanup != nullptr)
		s->ur->cleanup(&s->request, s->ur->closure, 0);
	if (s->multipart_parser != nullptr) {
		rvl_multipart_parser_free(s->multipart_parser);
		s->multipart_parser = nullptr;
	}
	s->http_multipart_formdata = false;
	request_inflate_end(s);
	s->state &= ~(RVL_HTTPD_SESSION_F_ORIGIN_SENT |
	    RVL_HTTPD_SESSION_F_HEADERS_READY |
	    RVL_HTTPD_SESSION_F_HEADERS_COMPLETE |
	    RVL_HTTPD_SESSION_F_MESSAGE_COMPLETE |
	    RVL_HTTPD_SESSION_F_REQUEST_FAILED | 64ull |
	    RVL_HTTPD_SESSION_F_PAUSED);
	s->ur_status = RVL_URL_OK;
	login_session_release(s);
	s->credential_refusal = nullptr;
	if (s->request_start != 0)
		requests_in_flight.fetch_sub(1, std::memory_order_relaxed);
	s->request_start = s->body_start = 0;
	s->body_bytes = 0;
	http_parser_init(&s->parser, HTTP_REQUEST);
	s->parser.data = s;
	s->body_frag = nullptr;
	s->body_frag_length = 0;
	rvl_mem_builder_reset(&s->url_builder);
	rvl_mem_builder_reset(&s->body_builder);
	rvl_mem_builder_reset(&s->header_builder.field);
	rvl_mem_builder_reset(&s->header_builder.value);
	s->request.method = RVL_HTTP_UNKNOWN;
	s->request.url = nullptr;
	rvl_mem_builder_reset(&s->path_builder);
	rvl_httpd_kv_list_clear(s->request.params);
	rvl_httpd_kv_list_clear(s->request.headers);
	rvl_httpd_kv_list_clear(s->request.part_headers);
	s->response.status_code = 200;
	s->response.keepalive = 0;
	rvl_httpd_kv_list_clear(s->response.headers);
	response_buffer_reuse(&s->response_headers_buffer,
	    RVL_HTTPD_HEADERS_BUFFER);
	response_buffer_reuse(&s->response_body_buffer, RVL_CBUF_DEFAULT_SIZE);
}

void
_rvl_httpd_session_destroy(const char *fn, size_t line, rvl_httpd_session_t *s)
{
	rvl_log(RVL_LOG_DEBUG, "[%p via %s:%zu] destroying session (ur=%p).\n",
	    (void *)s, fn, line, (void *)s->ur);
	session_request_release(s);
	if (s->response.status_code != 200 && s->request.url != nullptr) {
		httpd_connection_error(
		    "[%p] client %s: %s url failed with code %u: [%zu](%.*s)\n",
		    (void *)s, s->peername, method_name(s->request.method),
		    s->response.status_code, strlen(s->request.url),
		    (int)strlen(s->request.url), s->request.url);
	}
	rvl_metric_gauge_add(rvl_httpd_metrics.sessions, -1);
	if (s->request_start != 0) {
		requests_in_flight.fetch_sub(1, std::memory_order_relaxed);
		s->request_start = 0;
	}
	if (s->state & RVL_HTTPD_SESSION_F_LISTENER_REF)
		rvl_httpd_listener_delref(s->httpd_listener);
	if (s->state & RVL_HTTPD_SESSION_F_TIMER)
		rvl_io_timer_deinit(&s->timer);
	rvl_auth_state_deinit(&s->auth_state);
	if (s->stream != nullptr)
		rvl_stream_teardown(s->stream);
	s->stream = nullptr;
	spare_put(s);
	rvl_cbuf_destroy(s->read_buffer);
	httpd_session_request_state_deinit(s);
	// Frees the session with the event (it lives in the payload) and
	// releases the listener's slot and reference.
	rvl_io_event_destroy(s->event);
}

void
request_read(rvl_io_event_t *event, unsigned int mask)
{
	rvl_httpd_session_t *s = session_of(event);

	if (mask & RVL_IO_EVENT_CLOSE) {
		// The peer may have sent a last request before it shut its
		// side: answer what is buffered, then close.
		if ((mask & RVL_IO_EVENT_READ) == 0) {
			rvl_httpd_session_destroy(s);
			return;
		}
		s->state &= ~RVL_HTTPD_SESSION_F_KEEPALIVE;
	}
	(void)session_read(s);
}

// A read would find nothing: the plain socket was emptied by a short read
// and no readiness (nor the peer's close) has been reported since. A read
// from TLS may find bytes its library holds, so it is always tried; with
// edge-triggered waits, bytes that arrive after the short read report
// readiness again.
static bool
socket_drained(const rvl_httpd_session_t *s)
{
	return s->ssl == nullptr && (s->state & RVL_HTTPD_SESSION_F_DRAINED) &&
	    (s->event->mask & (RVL_IO_EVENT_READ | RVL_IO_EVENT_CLOSE)) == 0;
}

// The request loop: parse what is buffered, read more when it is used
// up, and answer each complete request before the next one is parsed.
session_outcome
session_read(rvl_httpd_session_t *s)
{
	rvl_io_event_t *event = s->event;

	if ((s->state & RVL_HTTPD_SESSION_F_TIMER) &&
	    !rvl_io_timer_is_armed(&s->timer)) {
		errno = 0;
		if (!rvl_io_timer_reset(
		        &s->timer, rvl_httpd_settings.idle_timeout) ||
		    !rvl_io_timer_arm(&s->timer))
			return httpd_session_premature_close(s,
			    RVL_HTTPD_E_STATUS_UNAVAIL, timer_failure(errno));
	}
	s->state |= RVL_HTTPD_SESSION_F_IN_READ;
	s->state &= ~RVL_HTTPD_SESSION_F_AWAIT_CLIENT;
	for (;;) {
		rvl_cbuf_t *b = s->read_buffer;

		if (b->cursor.read == b->cursor.write) {
			read_buffer_compact(s);
			if (socket_drained(s)) {
				if (!await_client(s))
					return request_too_slow(s);
				s->state &= ~RVL_HTTPD_SESSION_F_IN_READ;
				return SESSION_WAITING;
			}
			size_t room = b->capacity - b->cursor.write;
			ssize_t n = rvl_stream_read(
			    s->stream, b->payload + b->cursor.write, room);
			s->state &= ~RVL_HTTPD_SESSION_F_DRAINED;
			if (n < 0) {
				switch (rvl_stream_error_get(s->stream)) {
				case RVL_STREAM_E_INTERRUPTED:
					continue;
				case RVL_STREAM_E_RETRY:
					if (!await_client(s))
						return request_too_slow(s);
					rvl_stream_event_mask(event, s->stream);
					s->state &=
					    ~RVL_HTTPD_SESSION_F_IN_READ;
					return SESSION_WAITING;
				default:
					return session_stream_failed(s, false);
				}
			}
			if (s->ssl == nullptr && (size_t)n < room) {
				s->state |= RVL_HTTPD_SESSION_F_DRAINED;
				rvl_io_event_mask(event, RVL_IO_EVENT_READ);
			}
			b->cursor.write += (size_t)n;
			request_progress(s, (size_t)n);
			idle_timer_touch(s);
		}
		size_t len = b->cursor.write - b->cursor.read;
		const char *data = b->payload + b->cursor.read;
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] executing http parser against %zu bytes\n", (void *)s,
		    len);
		size_t parsed = http_parser_execute(
		    &s->parser, &rvl_httpd_parser_settings, data, len);
		enum http_errno e = HTTP_PARSER_ERRNO(&s->parser);
		rvl_log(RVL_LOG_DEBUG, "[%p] http parser result: %s: %s\n",
		    (void *)s, http_errno_name(e), http_errno_description(e));
		if (e != HPE_OK && e != HPE_PAUSED &&
		    s->ur_status == RVL_URL_OK) {
			rvl_httpd_response_error_printf(&s->response,
			    RVL_HTTPD_E_PARSE_ERR_START + (unsigned)e,
			    http_errno_description(e));
			s->ur_status = RVL_URL_ERROR;
		}
		if (s->ur_status == RVL_URL_ERROR)
			break;
		if ((s->state & RVL_HTTPD_SESSION_F_HEADERS_COMPLETE) != 0 &&
		    s->body_start == 0)
			s->body_start = now_seconds();
		b->cursor.read += parsed;
		if (e == HPE_PAUSED)
			http_parser_pause(&s->parser, 0);
		if (s->state & RVL_HTTPD_SESSION_F_PAUSED) {
			// The handler deferred: the connection waits for it.
			s->state &= ~(RVL_HTTPD_SESSION_F_PAUSED |
			    RVL_HTTPD_SESSION_F_IN_READ);
			return SESSION_WAITING;
		}
		if (s->state & RVL_HTTPD_SESSION_F_MESSAGE_COMPLETE) {
			session_outcome o = response_headers_write(s);
			if (o == SESSION_NEXT)
				continue; // keep-alive: the next request
			if (o == SESSION_WAITING)
				s->state &= ~RVL_HTTPD_SESSION_F_IN_READ;
			return o;
		}
		if (parsed < len) {
			// Nothing consumed the bytes and nothing failed: a parser
			// that stopped without saying why.
			rvl_httpd_response_error_printf(&s->response,
			    RVL_HTTPD_E_MALFORMED_REQ, "malformed request");
			s->ur_status = RVL_URL_ERROR;
			break;
		}
	}
	s->state &= ~RVL_HTTPD_SESSION_F_IN_READ;
	return response_headers_write(s);
}

session_outcome
session_stream_failed(rvl_httpd_session_t *s, bool writing)
{
	if (rvl_stream_error_get(s->stream) == RVL_STREAM_E_CLOSED) {
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] http stream closed, terminating connection.\n",
		    (void *)s);
	} else if (writing) {
		httpd_connection_error(
		    "[%p] http stream write failed with error \"%s\", "
		    "terminating connection.\n",
		    (void *)s, rvl_stream_last_errorstr_get(s->stream));
	} else {
		httpd_connection_error("[%p] http stream read failed: %s\n",
		    (void *)s, rvl_stream_last_errorstr_get(s->stream));
	}
	rvl_httpd_session_destroy(s);
	return SESSION_DESTROYED;
}

session_outcome
httpd_session_premature_close(
    rvl_httpd_session_t *s, unsigned int code, const char *message)
{
	s->ur_status = RVL_URL_ERROR;
	if (_rvl_httpd_response_error_printf(
	        __func__, __LINE__, &s->response, code, message) > 0) {
		s->state &= ~RVL_HTTPD_SESSION_F_IN_READ;
		return response_headers_write(s);
	}
	return graceful_connection_close(s);
}

namespace {

// Whether the client may still be sending a request the server stopped
// reading: bytes left unparsed in the read buffer, a body not read to its
// end, or bytes already waiting in the socket. Closing over any of them,
// or over bytes still on their way, makes the kernel reset the
// connection: the client's writes fail before it reads the response, and
// the reset may discard what it has not read yet.
bool
request_bytes_unread(rvl_httpd_session_t *s, int fd)
{
	const rvl_cbuf_t *b = s->read_buffer;
	const uint64_t headers = RVL_HTTPD_SESSION_F_HEADERS_COMPLETE |
	    RVL_HTTPD_SESSION_F_MESSAGE_COMPLETE;
	char c;

	if (b != nullptr && b->cursor.read < b->cursor.write)
		return true;
	if ((s->state & headers) == RVL_HTTPD_SESSION_F_HEADERS_COMPLETE)
		return true;
	return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Reads and drops what the client sends until its end of stream, a
// failure or the byte bound, then destroys the session; the timer bounds
// the time. Below TLS the bytes are dropped undecrypted: our close
// notification is sent, nothing the client sends now is read.
session_outcome
linger_drain(rvl_httpd_session_t *s)
{
	rvl_cbuf_t *b = s->read_buffer;

	while (s->lingered < RVL_HTTPD_LINGER_MAX) {
		ssize_t n =
		    recv(s->event->fd, b->payload, b->capacity, MSG_DONTWAIT);
		if (n > 0) {
			s->lingered += (size_t)n;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			rvl_io_event_mask(
			    s->event, RVL_IO_EVENT_READ | RVL_IO_EVENT_WRITE);
			return SESSION_WAITING;
		}
		break;
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] lingering close ended after %zu bytes.\n",
	    (void *)s, s->lingered);
	rvl_httpd_session_destroy(s);
	return SESSION_DESTROYED;
}

void
linger_read(rvl_io_event_t *event, unsigned int)
{
	(void)linger_drain(session_of(event));
}

// Shuts our side after the response and keeps the connection on its loop
// while the client may still send; false when it is closed at once.
bool
linger_start(rvl_httpd_session_t *s)
{
	int fd = s->event != nullptr ? s->event->fd : -1;

	if (fd < 0 || (s->state & RVL_HTTPD_SESSION_F_TIMER) == 0 ||
	    !request_bytes_unread(s, fd) || shutdown(fd, SHUT_WR) != 0)
		return false;
	if (!rvl_io_timer_reset(&s->timer, rvl_httpd_settings.linger_timeout) ||
	    (!rvl_io_timer_is_armed(&s->timer) && !rvl_io_timer_arm(&s->timer)))
		return false;
	s->state |= RVL_HTTPD_SESSION_F_LINGER;
	s->lingered = 0;
	// Nothing of the request outlives its response: the connection
	// holds only its descriptor, timer and read buffer meanwhile.
	session_request_release(s);
	s->ur = &url_not_found;
	rvl_io_event_read_unlock(s->event);
	rvl_mem_builder_reset(&s->body_builder);
	request_inflate_end(s);
	s->read_buffer->cursor.read = s->read_buffer->cursor.write = 0;
	rvl_io_event_handler_set(s->event, linger_read);
	rvl_log(RVL_LOG_DEBUG, "[%p] lingering before the close.\n", (void *)s);
	return true;
}

} // namespace

session_outcome
graceful_connection_close(rvl_httpd_session_t *s)
{
	if (rvl_stream_close(s->stream)) {
		rvl_log(RVL_LOG_DEBUG, "[%p] connection gracefully closed.\n",
		    (void *)s);
	} else {
		httpd_connection_error("[%p] stream close failed with error "
		                       "\"%s\", terminating connection.\n",
		    (void *)s, rvl_stream_last_errorstr_get(s->stream));
	}
	if (linger_start(s))
		return linger_drain(s);
	rvl_httpd_session_destroy(s);
	return SESSION_DESTROYED;
}

// Ends a written response: the next request, or a graceful close.
int64_t
rvl_httpd_requests_in_flight(void)
{
	return requests_in_flight.load(std::memory_order_relaxed);
}

session_outcome
response_end(rvl_httpd_session_t *s)
{
	// A shutting-down server takes no further request on a connection.
	if (rvl_signal_shutdown_initiated())
		s->state &= ~RVL_HTTPD_SESSION_F_KEEPALIVE;
	if (s->ur_status != RVL_URL_ERROR &&
	    (s->state & RVL_HTTPD_SESSION_F_KEEPALIVE)) {
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] Keep-Alive active, connection remains open.\n",
		    (void *)s);
		rvl_io_event_read_unlock(s->event);
		httpd_session_parser_reset(s);
		rvl_io_event_handler_set(s->event, request_read);
		if (s->state & RVL_HTTPD_SESSION_F_IN_READ)
			return SESSION_NEXT;
		return session_read(s);
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] terminating connection.\n", (void *)s);
	return graceful_connection_close(s);
}

namespace {

// A handler that runs out of memory in a C++ allocation fails its one
// request (503), not the server; one that handed its request on already
// cannot be answered here, and ends the server with the reason logged.
int
url_handler_run(rvl_httpd_session_t *s, rvl_url_registration *ur)
{
	try {
		return ur->handler(&s->request, &s->response, ur->closure);
	} catch (const std::bad_alloc &) {
		if ((s->state & RVL_HTTPD_SESSION_F_FLOATED) != 0)
			throw;
		rvl_log(RVL_LOG_WARNING,
		    "Out of memory serving \"%s\": answered 503.\n",
		    ur->url ?: "");
		rvl_cbuf_t **body = rvl_httpd_response_body_get(&s->response);
		if (!rvl_cbuf_frozen(*body))
			rvl_cbuf_reset(*body, nullptr);
		rvl_httpd_response_error(&s->response, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
}

} // namespace

rvl_url_handler_status_t
call_url_handler_for_read(rvl_httpd_session_t *s)
{
	rvl_url_registration *ur = s->ur;
	int r = url_handler_run(s, ur);

	switch (r) {
	case RVL_URL_OK:
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] URL handler returned RVL_URL_OK. (url: \"%s\")\n",
		    (void *)s, ur->url ?: "");
		break;
	case RVL_URL_DEFERRED:
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] URL handler returned RVL_URL_DEFERRED. (url: "
		    "\"%s\")\n",
		    (void *)s, ur->url ?: "");
		break;
	case RVL_URL_ERROR:
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] URL handler returned RVL_URL_ERROR, writing response "
		    "and terminating. (url: \"%s\")\n",
		    (void *)s, ur->url ?: "");
		break;
	default:
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] URL handler returned unrecognizedenum (%d), "
		    "terminating connection. (url: \"%s\")\n",
		    (void *)s, r, ur->url ?: "");
		r = RVL_URL_ERROR;
		break;
	}
	rvl_assert(((s->state & RVL_HTTPD_SESSION_F_FLOATED) != 0) ==
	    (r == RVL_URL_DEFERRED));
	return (rvl_url_handler_status_t)r;
}

bool
rvl_httpd_response_float(rvl_httpd_response_t *response)
{
	rvl_httpd_session_t *s = session_of_response(response);

	if (!rvl_io_event_float(&rvl_pu_current()->notify, s->event))
		return false;
	s->state |= RVL_HTTPD_SESSION_F_FLOATED;
	return true;
}

namespace {

// A held connection's readiness: the loop has set its bits in the event's
// mask, which the completion's writes and reads go by.
void
held_event(rvl_io_event_t *, unsigned int)
{}

} // namespace

void
rvl_httpd_response_hold(rvl_httpd_response_t *response)
{
	rvl_httpd_session_t *s = session_of_response(response);

	rvl_assert((s->state & RVL_HTTPD_SESSION_F_FLOATED) == 0);
	rvl_io_event_handler_set(s->event, held_event);
	s->state |= RVL_HTTPD_SESSION_F_FLOATED | RVL_HTTPD_SESSION_F_HELD;
}

bool
rvl_httpd_response_floated(rvl_httpd_response_t *response)
{
	return (session_of_response(response)->state &
	           RVL_HTTPD_SESSION_F_FLOATED) != 0;
}

namespace {

// False when the session could not be pinned and was destroyed.
bool
session_pin(rvl_httpd_session_t *s)
{
	bool held = (s->state & RVL_HTTPD_SESSION_F_HELD) != 0;
	s->state &= ~(RVL_HTTPD_SESSION_F_FLOATED | RVL_HTTPD_SESSION_F_HELD);
	rvl_io_event_handler_set(s->event, response_headers_write_event);
	if (held) {
		// Still in this unit's loop, its readiness in the mask.
		rvl_assert(s->event->holder == &rvl_pu_current()->notify);
		return true;
	}
	if (!rvl_io_event_add(&rvl_pu_current()->notify, s->event,
	        RVL_IO_EVENT_READ | RVL_IO_EVENT_WRITE | RVL_IO_EVENT_CLOSE)) {
		rvl_log(
		    RVL_LOG_ERROR, "[%p] failed to pin response\n", (void *)s);
		rvl_httpd_session_destroy(s);
		return false;
	}
	return true;
}

} // namespace

void
rvl_httpd_response_pin(rvl_httpd_response_t *response)
{
	(void)session_pin(session_of_response(response));
}

void
rvl_httpd_response_complete(rvl_httpd_response_t *response)
{
	rvl_httpd_session_t *s = session_of_response(response);

	if (!session_pin(s))
		return;
	s->state &= ~RVL_HTTPD_SESSION_F_IN_READ;
	(void)response_headers_write(s);
}

rvl_httpd_t *
rvl_httpd_session_service(rvl_httpd_session_t *s)
{
	return s->httpd_listener->httpd;
}

const char *
rvl_httpd_session_peername_get(rvl_httpd_session_t *s)
{
	return s->peername;
}

const struct sockaddr_in *
rvl_httpd_session_peer_ipv4_get(rvl_httpd_session_t *s)
{
	if (s->peeraddr.ss_family != AF_INET)
		return nullptr;
	return reinterpret_cast<const struct sockaddr_in *>(&s->peeraddr);
}

void *
rvl_httpd_session_scratch_get(rvl_httpd_session_t *s)
{
	return s->scratch;
}

void
rvl_httpd_session_scratch_set(rvl_httpd_session_t *s, void *p)
{
	s->scratch = p;
}

void
rvl_httpd_session_scratch_release_set(
    rvl_httpd_session_t *s, void (*release)(void *scratch))
{
	s->scratch_release = release;
}

rvl_httpd_session_t *
rvl_httpd_event_session(rvl_io_event_t *event)
{
	return session_of(event);
}

rvl_httpd_session_t *
rvl_httpd_request_session_get(const rvl_httpd_request_t *r)
{
	return reinterpret_cast<rvl_httpd_session_t *>(
	    reinterpret_cast<char *>(const_cast<rvl_httpd_request_t *>(r)) -
	    offsetof(rvl_httpd_session_t, request));
}

rvl_httpd_session_t *
rvl_httpd_response_session_get(rvl_httpd_response_t *r)
{
	return session_of_response(r);
}

rvl_auth_state_t *
rvl_httpd_session_auth_state_get(rvl_httpd_session_t *s)
{
	return &s->auth_state;
}
