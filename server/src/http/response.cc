// Response writing: status line and headers, the body in bounded slices,
// the cross-origin headers, and the response accessors.
#include "core/signal.h"
#include "http/session.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/uio.h>

#include <initializer_list>

#include "core/io/io.h"
#include "tenancy/session.h"
#include "http/credentials.h"
#include "base/log.h"

namespace {

// The origin of the payment provider's checkout page, allowed to frame
// the console.
#define CHECKOUT_ORIGIN "https://checkout.stripe.com"
// The first directive limits who may embed the page to its own origin; the second limits what the
// page may embed to itself and the checkout page.
const char frame_policy[] =
    "frame-ancestors 'self'; frame-src 'self' " CHECKOUT_ORIGIN ";";

struct reason {
	unsigned int code;
	const char *text;
};

// RFC 2616 section 6.1.1.
const reason reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
    {507, "Insufficient Storage"},
};

// Adds the cross-origin and framing headers for routes flagged for them, and does nothing for
// others. It must run before headers_format, which writes out the header list as it stands. On
// false the caller destroys the session, since the list may be half filled.
bool
origin_headers(rvl_httpd_session_t *s)
{
	if ((s->ur->flags & RVL_URL_F_ORIGIN_WILDCARD) == 0 ||
	    (s->state & RVL_HTTPD_SESSION_F_ORIGIN_SENT) != 0)
		return true;
	if (!rvl_httpd_kv_list_append(
	        s->response.headers, "Access-Control-Allow-Origin", "*")) {
		rvl_log(RVL_LOG_ERROR,
		    "[%p] Failed to append response header field, terminating "
		    "connection.\n",
		    (void *)s);
		return false;
	}
	if (!rvl_httpd_kv_list_append(
	        s->response.headers, "X-Frame-Options", "DENY")) {
		rvl_log(RVL_LOG_ERROR,
		    "[%p] Failed to append response frame field, terminating "
		    "connection.\n",
		    (void *)s);
		return false;
	}
	// Browsers that know frame-ancestors follow it instead of X-Frame-Options, so the DENY above
	// takes effect just in those that don't.
	if (!rvl_httpd_kv_list_append(
	        s->response.headers, "Content-Security-Policy", frame_policy)) {
		rvl_log(RVL_LOG_ERROR,
		    "[%p] Failed to append response CSP field, terminating "
		    "connection.\n",
		    (void *)s);
		return false;
	}
	// Set once all three fields are in, so that a second pass over the same answer appends no
	// duplicates; httpd_session_parser_reset clears it for the next request.
	s->state |= RVL_HTTPD_SESSION_F_ORIGIN_SENT;
	return true;
}

// The texts, one after the other.
bool
put(rvl_cbuf_t **b, std::initializer_list<const char *> texts)
{
	for (const char *t : texts)
		if (!rvl_cbuf_append(b, t, strlen(t)))
			return false;
	return true;
}

// A number in decimal.
bool
put_decimal(rvl_cbuf_t **b, uint64_t v)
{
	// UINT64_MAX has 20 digits, and no terminator is needed because the length is passed on.
	char text[20];
	size_t n = sizeof text;
	// Digits are filled in from the end: 404 leaves n at 17 and appends 3 bytes. Testing after the
	// first digit makes zero come out as "0".
	do {
		text[--n] = (char)('0' + v % 10);
		v /= 10;
	} while (v != 0);
	return rvl_cbuf_append(b, text + n, sizeof text - n);
}

// The status line and the header fields, written without printf: every
// answer has them.
bool
headers_format(rvl_httpd_session_t *s)
{
	rvl_cbuf_t **hb = &s->response_headers_buffer;
	unsigned int status = s->response.status_code;
	bool has_length = false, has_connection = false;

	rvl_cbuf_reset(*hb, nullptr);
	if (!put(hb, {"HTTP/1.1 "}) || !put_decimal(hb, status) ||
	    !put(hb, {" ", rvl_httpd_status_reason(status), "\r\n"}))
		return false;
	const rvl_httpd_kv_list_t *h = s->response.headers;
	for (size_t i = 0; i < h->length; i++) {
		if (strcmp(h->kvs[i].key, "Content-Length") == 0)
			has_length = true;
		// A handler that set its own Connection field keeps it: no "Connection: close" is added
		// below.
		if (strcasecmp(h->kvs[i].key, "Connection") == 0)
			has_connection = true;
		if (!put(hb, {h->kvs[i].key, ": ", h->kvs[i].value, "\r\n"}))
			return false;
	}
	// Counted from the buffer as it is now, so the body must be complete before this runs. An
	// empty body still gets a length of 0, which tells a keep-alive client where the answer ends.
	if (!has_length &&
	    (!put(hb, {"Content-Length: "}) ||
	        !put_decimal(hb, rvl_cbuf_length(s->response_body_buffer)) ||
	        !put(hb, {"\r\n"})))
		return false;
	// 1 and 2 come from rvl_httpd_response_keepalive_set; 0 leaves the flag as the request set it.
	// This has to precede the closing test, and response_end later decides by the same flag.
	if (s->response.keepalive == 1)
		s->state |= RVL_HTTPD_SESSION_F_KEEPALIVE;
	else if (s->response.keepalive == 2)
		s->state &= ~RVL_HTTPD_SESSION_F_KEEPALIVE;
	// The connection ends with this answer (a refused request, or no
	// keep-alive): the client is told, so that it does not send its next
	// request into a closing socket.
	bool closing = s->ur_status == RVL_URL_ERROR ||
	    (s->state & RVL_HTTPD_SESSION_F_KEEPALIVE) == 0 ||
	    rvl_signal_shutdown_initiated();
	if (closing && !has_connection &&
	    rvl_cbuf_printf(hb, "Connection: close\r\n") < 0)
		return false;
	if (!rvl_cbuf_append(hb, "\r\n", 2))
		return false;
	s->state |= RVL_HTTPD_SESSION_F_HEADERS_READY;
	return true;
}

// Writes what is left of the header text and the body, at most one slice
// of the body per call to the stream.
session_outcome
response_write(rvl_httpd_session_t *s)
{
	rvl_cbuf_t *hb = s->response_headers_buffer;
	rvl_cbuf_t *bb = s->response_body_buffer;

	// Also reached when a write resumes: the SESSION_WAITING return below leaves the body frozen,
	// and the drained buffers hold just what is still unsent.
	rvl_cbuf_freeze(bb);
	if (rvl_cbuf_length(bb) > 0 && rvl_httpd_settings.body_log_length > 0) {
		size_t n = rvl_cbuf_length(bb);
		size_t shown = n < rvl_httpd_settings.body_log_length
		    ? n
		    : rvl_httpd_settings.body_log_length;
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] attempting to write %lu bytes of response body\n%s\n",
		    (void *)s, (unsigned long)n,
		    rvl_httpd_log_redact(rvl_cbuf_memory(bb, nullptr), shown)
		        .c_str());
	}
	for (;;) {
		size_t hl = rvl_cbuf_length(hb), bl = rvl_cbuf_length(bb);
		if (hl == 0 && bl == 0)
			break;
		struct iovec iov[2];
		int n = 0;
		// Pointers and lengths are taken anew on each turn, because draining moves them. Headers
		// and the first body slice share one call, and an empty part gets no entry.
		if (hl > 0)
			iov[n++] = {rvl_cbuf_memory(hb, nullptr), hl};
		if (bl > 0) {
			iov[n++] = {rvl_cbuf_memory(bb, nullptr),
			    bl < RVL_HTTPD_WRITE_SLICE ? bl
			                               : RVL_HTTPD_WRITE_SLICE};
		}
		ssize_t w = rvl_stream_writev(s->stream, iov, n);
		if (w < 0) {
			switch (rvl_stream_error_get(s->stream)) {
			case RVL_STREAM_E_INTERRUPTED:
				continue;
			case RVL_STREAM_E_RETRY:
				rvl_stream_event_mask(s->event, s->stream);
				// Later readiness comes straight back to this loop, skipping the header steps,
				// even if some header bytes are still unsent.
				rvl_io_event_handler_set(
				    s->event, response_body_write_event);
				return SESSION_WAITING;
			default:
				return session_stream_failed(s, true);
			}
		}
		size_t done = (size_t)w;
		// The stream takes the headers first. With 300 header bytes left, a write of 450 drains
		// 300 and then 150 of the body; a write of 120 drains headers alone.
		size_t from_headers = done < hl ? done : hl;
		rvl_cbuf_drain(hb, from_headers);
		rvl_cbuf_drain(bb, done - from_headers);
		// Progress postpones the idle time-out, so a slow client that keeps reading is not cut
		// off.
		if (done > 0)
			idle_timer_touch(s);
	}
	// Undone before response_end, which may empty this buffer for the next request or destroy the
	// session; s must not be used after that call.
	rvl_cbuf_unfreeze(bb);
	return response_end(s);
}

} // namespace

const char *
rvl_httpd_status_reason(unsigned int code)
{
	// Codes outside the table, such as 429, can be set too; they get the fallback text, so the
	// result is never null.
	for (const auto &r : reasons) {
		if (r.code == code)
			return r.text;
	}
	return "UNKNOWN";
}

// Starts or resumes the answer: settles the status, completes the header list, formats it once and
// writes. The session may be gone on return, so callers go by the outcome alone.
session_outcome
response_headers_write(rvl_httpd_session_t *s)
{
	// Answering: no longer waiting for the request.
	s->state &= ~RVL_HTTPD_SESSION_F_AWAIT_CLIENT;
	// 200 is the value each request starts with, so here the request failed without a status being
	// chosen; it must not go out as a success.
	if (s->ur_status == RVL_URL_ERROR && s->response.status_code == 200)
		rvl_httpd_response_error(
		    &s->response, RVL_HTTPD_E_INTERNAL_ERROR);
	if (!origin_headers(s)) {
		rvl_httpd_session_destroy(s);
		return SESSION_DESTROYED;
	}
	// Text formatted earlier is kept, since formatting again would restart a partly sent header
	// block.
	if ((s->state & RVL_HTTPD_SESSION_F_HEADERS_READY) == 0 &&
	    !headers_format(s)) {
		httpd_connection_error(
		    "[%p] failed to format response headers\n", (void *)s);
		rvl_httpd_session_destroy(s);
		return SESSION_DESTROYED;
	}
	rvl_log(RVL_LOG_DEBUG,
	    "[%p] attempting to write %lu bytes of response headers: \"%s\"\n",
	    (void *)s,
	    (unsigned long)rvl_cbuf_length(s->response_headers_buffer),
	    rvl_httpd_log_redact(
	        rvl_cbuf_memory(s->response_headers_buffer, nullptr),
	        rvl_cbuf_length(s->response_headers_buffer))
	        .c_str());
	return response_write(s);
}

// Installed by session_pin for deferred answers. The outcome is dropped because the session may
// already be destroyed.
void
response_headers_write_event(rvl_io_event_t *event, unsigned int)
{
	(void)response_headers_write(session_of(event));
}

void
response_body_write_event(rvl_io_event_t *event, unsigned int)
{
	(void)response_write(session_of(event));
}

unsigned int
rvl_httpd_response_status_code_get(const rvl_httpd_response_t *r)
{
	return r->status_code;
}

bool
rvl_httpd_response_status_code_set(rvl_httpd_response_t *r, unsigned int code)
{
	// Keeps the status line to at most three digits; a refused code leaves the earlier status in
	// place.
	if (code < 1 || code > 999)
		return false;
	r->status_code = code;
	return true;
}

bool
rvl_httpd_response_header_set(
    rvl_httpd_response_t *r, const char *name, const char *value)
{
	// A line break would end the header and start another (or the body):
	// names and values often hold text of clients, so refuse them here.
	if (strpbrk(name, "\r\n") != nullptr ||
	    strpbrk(value, "\r\n") != nullptr) {
		rvl_log(RVL_LOG_WARNING,
		    "[%p] refused a header holding a "
		    "line break\n",
		    (void *)r);
		return false;
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] set '%s => %s'\n", (void *)r, name,
	    rvl_httpd_log_redact(value, strlen(value)).c_str());
	// Appends rather than replaces: setting a name twice sends two lines, as several cookies need.
	return rvl_httpd_kv_list_append(r->headers, name, value);
}

struct rvl_cbuf **
rvl_httpd_response_body_get(rvl_httpd_response_t *r)
{
	// The address of the session's pointer is returned because appending may replace the buffer.
	// The response must be the one embedded in a session, as the session is found by its offset.
	return &rvl_httpd_response_session_get(r)->response_body_buffer;
}

void
rvl_httpd_response_keepalive_set(rvl_httpd_response_t *r, bool on)
{
	// 0 is left to mean that no choice was made. Even with 1, a failed request or a shutdown still
	// closes the connection.
	r->keepalive = on ? 1 : 2;
}

bool
rvl_httpd_response_cookie_token_set(rvl_httpd_response_t *r,
    const rvl_httpd_request_t *q, const struct rvl_session *session)
{
	char cookie[512];
	// Zero is sent as 2592000 seconds, 30 days, because Max-Age=0 would make the browser drop the
	// cookie at once.
	unsigned int max_age = rvl_session_expires_get(session);

	// Host-only: a Domain taken from the request's Host header would let
	// the client choose the cookie's scope and inject attributes. Never
	// sent with a request that a page of another site starts.
	int n = snprintf(cookie, sizeof cookie,
	    "%s=%.32s; Max-Age=%u; HttpOnly; SameSite=Strict; Path=/;%s",
	    rvl_httpd_request_cookie_name(q), rvl_session_token_get(session),
	    max_age != 0 ? max_age : 2592000u,
	    rvl_httpd_request_secure(q) ? " Secure;" : "");
	// snprintf returns the length it needed, so 512 already means a lost byte. A cut cookie could
	// lack its last attributes, so none is set.
	if (n < 0 || (size_t)n >= sizeof cookie)
		return false;
	return rvl_httpd_response_header_set(r, "Set-Cookie", cookie);
}
