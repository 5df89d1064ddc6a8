// Request parsing: the parser callbacks that build the request, select the
// route and hand the body to the handler, collected, streamed, inflated or
// split into multipart parts; and the request accessors.
#include "http/session.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/io/io.h"
#include "http/credentials.h"
#include "base/log.h"
#include "qf/utf8.h"

namespace {

rvl_httpd_session_t *
session_of_parser(http_parser *p)
{
	return static_cast<rvl_httpd_session_t *>(p->data);
}

bool
response_has_body(rvl_httpd_session_t *s)
{
	return rvl_cbuf_length(s->response_body_buffer) > 0;
}

// Refuses the request: error body, status, handler result ERROR.
int
refuse(rvl_httpd_session_t *s, unsigned int code, const char *message,
    unsigned int status)
{
	if (s->ur_status != RVL_URL_ERROR)
		rvl_httpd_response_error_printf(&s->response, code, message);
	if (status != 0)
		rvl_httpd_response_status_code_set(&s->response, status);
	s->ur_status = RVL_URL_ERROR;
	return -1;
}

// Refuses a piece that did not go into its builder: past the builder's
// bound it is the client's (malformed, with `status`), within it the
// server ran out of memory.
int
refuse_piece(rvl_httpd_session_t *s, const rvl_mem_builder_t *b, size_t length,
    unsigned int status)
{
	if (!rvl_mem_builder_fits(b, length))
		return refuse(
		    s, RVL_HTTPD_E_MALFORMED_REQ, "malformed request", status);
	return refuse(s, RVL_HTTPD_E_OOM, "out of memory", 0);
}

// Header assembly, shared by request headers and multipart part headers.
bool
header_flush(rvl_httpd_header_builder_t *hb)
{
	const char *f, *v;
	size_t fl, vl;

	_rvl_mem_builder_data_get(&hb->field, &f, &fl);
	_rvl_mem_builder_data_get(&hb->value, &v, &vl);
	bool ok = f != nullptr && v != nullptr &&
	    rvl_httpd_kv_list_append_len(hb->stack, f, fl, v, vl);
	rvl_mem_builder_reset(&hb->field);
	rvl_mem_builder_reset(&hb->value);
	hb->state = ok ? RVL_HTTPD_HEADER_BUILDER_STATE_EMPTY
	               : RVL_HTTPD_HEADER_BUILDER_STATE_ERROR;
	return ok;
}

bool
header_end(rvl_httpd_header_builder_t *hb)
{
	switch (hb->state) {
	case RVL_HTTPD_HEADER_BUILDER_STATE_EMPTY:
		return true;
	case RVL_HTTPD_HEADER_BUILDER_STATE_VALUE:
		return header_flush(hb);
	default:
		return false;
	}
}

void
header_begin(rvl_httpd_header_builder_t *hb, rvl_httpd_kv_list_t *stack)
{
	hb->state = RVL_HTTPD_HEADER_BUILDER_STATE_EMPTY;
	hb->stack = stack;
	rvl_mem_builder_reset(&hb->field);
	rvl_mem_builder_reset(&hb->value);
}

bool
header_field(rvl_httpd_header_builder_t *hb, const char *at, size_t length)
{
	if (hb->state == RVL_HTTPD_HEADER_BUILDER_STATE_VALUE &&
	    !header_flush(hb))
		return false;
	if (hb->state == RVL_HTTPD_HEADER_BUILDER_STATE_ERROR ||
	    !rvl_mem_builder_append(&hb->field, at, length)) {
		hb->state = RVL_HTTPD_HEADER_BUILDER_STATE_ERROR;
		return false;
	}
	hb->state = RVL_HTTPD_HEADER_BUILDER_STATE_FIELD;
	return true;
}

bool
header_value(rvl_httpd_header_builder_t *hb, const char *at, size_t length)
{
	if ((hb->state != RVL_HTTPD_HEADER_BUILDER_STATE_FIELD &&
	        hb->state != RVL_HTTPD_HEADER_BUILDER_STATE_VALUE) ||
	    !rvl_mem_builder_append(&hb->value, at, length)) {
		hb->state = RVL_HTTPD_HEADER_BUILDER_STATE_ERROR;
		return false;
	}
	hb->state = RVL_HTTPD_HEADER_BUILDER_STATE_VALUE;
	return true;
}

// Multipart part callbacks; the session is the parser's user data.

rvl_httpd_session_t *
session_of_multipart(rvl_multipart_parser_t *p)
{
	return static_cast<rvl_httpd_session_t *>(
	    rvl_multipart_parser_get_data(p));
}

int
part_handler_call(rvl_httpd_session_t *s, const char *frag, size_t length)
{
	s->body_frag = frag;
	s->body_frag_length = length;
	rvl_url_handler_status_t r = call_url_handler_for_read(s);
	// A deferral does not pause the part parser; only an error stops it.
	if (r == RVL_URL_DEFERRED)
		s->state |= RVL_HTTPD_SESSION_F_PAUSED;
	s->ur_status = r;
	return r == RVL_URL_ERROR ? -1 : 0;
}

int
part_begin(rvl_multipart_parser_t *p)
{
	rvl_httpd_session_t *s = session_of_multipart(p);

	rvl_log(
	    RVL_LOG_DEBUG, "[%p] multipart_parse - part begin\n", (void *)s);
	rvl_httpd_kv_list_clear(s->request.part_headers);
	header_begin(&s->header_builder, s->request.part_headers);
	rvl_mem_builder_reset(&s->body_builder);
	return 0;
}

int
part_header_field(rvl_multipart_parser_t *p, const char *at, size_t length)
{
	rvl_httpd_session_t *s = session_of_multipart(p);

	if (header_field(&s->header_builder, at, length))
		return 0;
	rvl_log(RVL_LOG_WARNING, "[%p] header field [%zu] failed\n", (void *)s,
	    length);
	return refuse_piece(s, &s->header_builder.field, length, 0);
}

int
part_header_value(rvl_multipart_parser_t *p, const char *at, size_t length)
{
	rvl_httpd_session_t *s = session_of_multipart(p);

	if (header_value(&s->header_builder, at, length))
		return 0;
	rvl_log(RVL_LOG_WARNING, "[%p] header value [%zu] failed\n", (void *)s,
	    length);
	return refuse_piece(s, &s->header_builder.value, length, 0);
}

int
part_headers_complete(rvl_multipart_parser_t *p)
{
	rvl_httpd_session_t *s = session_of_multipart(p);

	rvl_log(RVL_LOG_DEBUG, "[%p] multipart_parse - part headers complete\n",
	    (void *)s);
	if (header_end(&s->header_builder))
		return 0;
	return refuse(s, RVL_HTTPD_E_MALFORMED_REQ, "malformed request", 413);
}

int
part_data(rvl_multipart_parser_t *p, const char *at, size_t length)
{
	rvl_httpd_session_t *s = session_of_multipart(p);

	rvl_log(RVL_LOG_DEBUG, "[%p] multipart_parse - part body (%p) [%zu]\n",
	    (void *)s, (const void *)at, length);
	return part_handler_call(s, at, length);
}

int
part_end(rvl_multipart_parser_t *p)
{
	rvl_httpd_session_t *s = session_of_multipart(p);

	rvl_log(RVL_LOG_DEBUG, "[%p] multipart_parse - part end\n", (void *)s);
	return part_handler_call(s, "", SIZE_MAX);
}

int
body_end(rvl_multipart_parser_t *p)
{
	rvl_log(RVL_LOG_DEBUG, "[%p] multipart_parse - end\n",
	    (void *)session_of_multipart(p));
	return 0;
}

const struct rvl_multipart_settings multipart_settings = {
    part_header_field,
    part_header_value,
    part_data,
    part_begin,
    part_headers_complete,
    part_end,
    body_end,
    0,
};

// Parser callbacks.

int
on_message_begin(http_parser *p)
{
	rvl_httpd_session_t *s = session_of_parser(p);

	header_begin(&s->header_builder, s->request.headers);
	rvl_log(RVL_LOG_DEBUG, "[%p] parse - request begin\n", (void *)s);
	return 0;
}

int
on_url(http_parser *p, const char *at, size_t length)
{
	rvl_httpd_session_t *s = session_of_parser(p);

	rvl_log(RVL_LOG_DEBUG, "[%p] parse - url [%zu](%s)\n", (void *)s,
	    length, rvl_httpd_log_redact(at, length).c_str());
	if (rvl_mem_builder_append(&s->url_builder, at, length))
		return 0;
	return refuse_piece(s, &s->url_builder, length, 414);
}

int
on_header_field(http_parser *p, const char *at, size_t length)
{
	rvl_httpd_session_t *s = session_of_parser(p);

	rvl_log(RVL_LOG_DEBUG, "[%p] parse - header field [%zu](%.*s)\n",
	    (void *)s, length, (int)length, at);
	if (header_field(&s->header_builder, at, length))
		return 0;
	rvl_log(RVL_LOG_WARNING, "[%p] header field [%zu] failed\n", (void *)s,
	    length);
	return refuse_piece(s, &s->header_builder.field, length, 400);
}

int
on_header_value(http_parser *p, const char *at, size_t length)
{
	rvl_httpd_session_t *s = session_of_parser(p);

	// Values carry credentials (X-Ravlen-Token, Cookie): never logged.
	rvl_log(RVL_LOG_DEBUG, "[%p] parse - header value [%zu]\n", (void *)s,
	    length);
	if (header_value(&s->header_builder, at, length))
		return 0;
	rvl_log(RVL_LOG_WARNING, "[%p] header value [%zu] failed\n", (void *)s,
	    length);
	return refuse_piece(s, &s->header_builder.value, length, 400);
}

void
request_failed(rvl_httpd_session_t *s, unsigned int code, unsigned int status)
{
	s->state |= RVL_HTTPD_SESSION_F_REQUEST_FAILED;
	rvl_httpd_response_error(&s->response, code);
	if (status != 0)
		rvl_httpd_response_status_code_set(&s->response, status);
}

// Parameters become attributes and are echoed in answers: one whose name
// or value (once decoded) is not UTF-8 is refused at the door.
void
params_utf8_check(rvl_httpd_session_t *s)
{
	rvl_httpd_kv_list_iterator_t it;
	rvl_httpd_kv_pair_t pair;
	rvl_httpd_kv_list_iterator_init(&it, s->request.params);
	while (rvl_httpd_kv_list_iterator_next(&it, &pair) ==
	    RVL_HTTPD_KV_LIST_ITER_OK) {
		if (qf_utf8_valid_length(pair.key, strlen(pair.key)) ==
		        strlen(pair.key) &&
		    qf_utf8_valid_length(pair.value, strlen(pair.value)) ==
		        strlen(pair.value))
			continue;
		s->state |= RVL_HTTPD_SESSION_F_REQUEST_FAILED;
		rvl_httpd_response_error_fmt(&s->response,
		    RVL_HTTPD_E_MALFORMED_REQ,
		    "malformed request: query parameter \"%s\" is not valid "
		    "UTF-8",
		    pair.key);
		rvl_httpd_response_status_code_set(&s->response, 400);
		return;
	}
}

void
keepalive_rule(rvl_httpd_session_t *s)
{
	if (!http_should_keep_alive(&s->parser) &&
	    (s->state & RVL_HTTPD_SESSION_F_KEEPALIVE)) {
		s->state &= ~RVL_HTTPD_SESSION_F_KEEPALIVE;
		rvl_httpd_response_header_set(
		    &s->response, "Connection", "close");
	}
}

bool
multipart_start(rvl_httpd_session_t *s)
{
	const char *ct =
	    rvl_httpd_kv_list_lookup(s->request.headers, "Content-Type");

	if (ct == nullptr || strncmp(ct, "multipart/form-data", 19) != 0)
		return true;
	const char *b = strstr(ct, "boundary=");
	if (b == nullptr || b[9] == '\0' || strcmp(b + 9, "\"\"") == 0) {
		// Without its boundary no part of the body can be found.
		s->state |= RVL_HTTPD_SESSION_F_REQUEST_FAILED;
		rvl_httpd_response_error_fmt(&s->response,
		    RVL_HTTPD_E_MALFORMED_REQ, "%s",
		    "Content-Disposition required: the multipart/form-data "
		    "Content-Type names no boundary");
		rvl_httpd_response_status_code_set(&s->response, 400);
		return false;
	}
	b += 9;
	size_t n = strlen(b);
	if (n >= 2 && b[0] == '"') {
		b++;
		n--;
		if (b[n - 1] == '"')
			n--;
	}
	char boundary[RVL_MULTIPART_MAX_BOUNDARY + 1];
	if (n + 2 > RVL_MULTIPART_MAX_BOUNDARY) {
		// Longer than any boundary the format allows.
		request_failed(s, RVL_HTTPD_E_MALFORMED_REQ, 0);
		return false;
	}
	boundary[0] = boundary[1] = '-';
	memcpy(boundary + 2, b, n);
	boundary[n + 2] = '\0';
	s->multipart_parser =
	    rvl_multipart_parser_init(boundary, &multipart_settings);
	if (s->multipart_parser == nullptr) {
		rvl_log(RVL_LOG_ERROR, "failed to init multipart_parser\n");
		request_failed(s, RVL_HTTPD_E_OOM, 0);
		return false;
	}
	rvl_multipart_parser_set_data(s->multipart_parser, s);
	s->http_multipart_formdata = true;
	rvl_log(RVL_LOG_DEBUG, "[%p] multipart/form-data http request\n",
	    (void *)s);
	return true;
}

bool
inflate_start(rvl_httpd_session_t *s)
{
	const char *ce =
	    rvl_httpd_kv_list_lookup(s->request.headers, "Content-Encoding");

	if (ce == nullptr)
		return true;
	if (strcmp(ce, "gzip") == 0)
		s->request.encoding = RVL_HTTP_ENCODING_GZIP;
	else if (strcmp(ce, "deflate") == 0)
		s->request.encoding = RVL_HTTP_ENCODING_DEFLATE;
	else
		return true;
	memset(&s->request.zstream, 0, sizeof(s->request.zstream));
	// 47: a zlib or a gzip header, detected automatically.
	if (inflateInit2(&s->request.zstream, 47) != Z_OK) {
		s->request.encoding = RVL_HTTP_ENCODING_NONE;
		rvl_log(RVL_LOG_ERROR, "failed to init zstream\n");
		request_failed(s, RVL_HTTPD_E_OOM, 0);
		return false;
	}
	s->request.inflate_buf = rvl_cbuf_create(RVL_HTTPD_INFLATE_PIECE);
	if (s->request.inflate_buf == nullptr) {
		rvl_log(
		    RVL_LOG_ERROR, "failed to create buffer for inflation\n");
		request_failed(s, RVL_HTTPD_E_OOM, 0);
		return false;
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] compressed request\n", (void *)s);
	return true;
}

// A client that sent "Expect: 100-continue" holds its body back until it
// hears from us (curl for a second, for bodies over 1 MiB). A request
// refused by its headers, or by a streaming route's checks before the body
// (the route is handed an empty first piece: credentials, format, limits),
// gets its final answer at once; any other gets "100 Continue".
void
expect_continue(rvl_httpd_session_t *s, http_parser *p)
{
	const char *expect = rvl_httpd_request_header_get(&s->request, "Expect");
	if (expect == nullptr || strcasecmp(expect, "100-continue") != 0 ||
	    p->http_major != 1 || p->http_minor < 1)
		return;
	if ((s->state & RVL_HTTPD_SESSION_F_REQUEST_FAILED) != 0 ||
	    s->ur_status == RVL_URL_ERROR) {
		s->ur_status = RVL_URL_ERROR;
		return;
	}
	if (s->request.method == RVL_HTTP_POST && !s->http_multipart_formdata &&
	    (s->ur->flags & RVL_URL_F_STREAM_READS) != 0 &&
	    p->content_length != 0) {
		s->body_frag = "";
		s->body_frag_length = 0;
		s->ur_status = call_url_handler_for_read(s);
		s->body_frag = nullptr;
		if (s->ur_status == RVL_URL_ERROR)
			return;
		if (s->ur_status == RVL_URL_DEFERRED) {
			// Answered once the route goes on; the client sends
			// its body when it tires of waiting.
			s->state |= RVL_HTTPD_SESSION_F_PAUSED;
			http_parser_pause(p, 1);
			return;
		}
	}
	static const char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
	// A full socket buffer drops the word: the client then sends its body
	// after its own wait, as it would without it.
	if (rvl_stream_write(s->stream, interim, sizeof interim - 1) < 0)
		rvl_log(RVL_LOG_DEBUG, "[%p] 100 Continue not written\n",
		    (void *)s);
}

int
on_headers_complete(http_parser *p)
{
	rvl_httpd_session_t *s = session_of_parser(p);

	rvl_log(RVL_LOG_DEBUG, "[%p] parse - request headers complete\n",
	    (void *)s);
	s->state |= RVL_HTTPD_SESSION_F_HEADERS_COMPLETE;
	switch (p->method) {
	case HTTP_GET:
		s->request.method = RVL_HTTP_GET;
		break;
	case HTTP_POST:
		s->request.method = RVL_HTTP_POST;
		break;
	case HTTP_OPTIONS:
		s->request.method = RVL_HTTP_OPTIONS;
		break;
	default:
		s->request.method = RVL_HTTP_UNSUPPORTED;
		request_failed(s, RVL_HTTPD_E_MALFORMED_REQ, 405);
		return 0;
	}
	if (!header_end(&s->header_builder)) {
		request_failed(s, RVL_HTTPD_E_INTERNAL_ERROR, 0);
		return 0;
	}
	if (!inflate_start(s))
		return 0;
	if (s->request.method == RVL_HTTP_POST && !multipart_start(s))
		return 0;

	const char *raw;
	size_t raw_len;
	_rvl_mem_builder_data_get(&s->url_builder, &raw, &raw_len);
	if (raw == nullptr) {
		raw = "";
		raw_len = 0;
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] raw url:[%zu](%s)\n", (void *)s, raw_len,
	    rvl_httpd_log_redact(raw, raw_len).c_str());
	size_t at = 0;
	while (at < raw_len && raw[at] == '/')
		at++;
	const char *q =
	    static_cast<const char *>(memchr(raw + at, '?', raw_len - at));
	size_t path_end = q != nullptr ? (size_t)(q - raw) : raw_len;
	const char *path = raw + at;
	size_t path_len = path_end - at;
	if (path_len == 0) {
		path = "/";
		path_len = 1;
	}
	const char *query = q != nullptr ? q + 1 : "";
	size_t query_len = q != nullptr ? raw_len - path_end - 1 : 0;

	if (s->http_multipart_formdata)
		httpd_route_select(s, "minidump/post", 13);
	else
		httpd_route_select(s, path, path_len);
	rvl_log(RVL_LOG_DEBUG, "[%p] url:[%zu](%.*s)\n", (void *)s, path_len,
	    (int)path_len, path);
	rvl_mem_builder_reset(&s->path_builder);
	if (rvl_mem_builder_append(&s->path_builder, path, path_len)) {
		const char *url;
		size_t url_len;
		_rvl_mem_builder_data_get(&s->path_builder, &url, &url_len);
		s->request.url = const_cast<char *>(url);
	}
	if (s->request.url == nullptr) {
		// Past the builder's bound the path is the client's fault;
		// within it the server ran out of memory.
		if (rvl_mem_builder_fits(&s->path_builder, path_len))
			request_failed(s, RVL_HTTPD_E_OOM, 0);
		s->state |= RVL_HTTPD_SESSION_F_REQUEST_FAILED;
		return 0;
	}
	if (query_len > 0) {
		rvl_log(RVL_LOG_DEBUG, "[%p] params:[%zu](%s)\n", (void *)s,
		    query_len, rvl_httpd_log_redact(query, query_len).c_str());
		// Any query string parses: only memory fails it.
		if (!rvl_httpd_query_string_parse(
		        s->request.params, query, query_len))
			request_failed(s, RVL_HTTPD_E_OOM, 0);
		else
			params_utf8_check(s);
	}
	keepalive_rule(s);
	expect_continue(s, p);
	rvl_log(RVL_LOG_DEBUG, "[%p] ur %p selected, keepalive %s\n", (void *)s,
	    (void *)s->ur,
	    (s->state & RVL_HTTPD_SESSION_F_KEEPALIVE) ? "enabled"
	                                               : "disabled");
	return 0;
}

// Hands one decoded piece of the body on: to the part parser, the
// streaming handler, or the collected body. -1 stops the parser.
int
body_deliver(rvl_httpd_session_t *s, const char *at, size_t length)
{
	if (s->http_multipart_formdata) {
		size_t n = rvl_multipart_parser_execute(
		    s->multipart_parser, at, length);
		if (n == length)
			return 0;
		if (s->ur_status != RVL_URL_ERROR)
			refuse(s, RVL_HTTPD_E_MALFORMED_REQ,
			    "malformed request", 0);
		return -1;
	}
	if (s->ur->flags & RVL_URL_F_STREAM_READS) {
		s->body_frag = at;
		s->body_frag_length = length;
		s->ur_status = call_url_handler_for_read(s);
		if (s->ur_status == RVL_URL_ERROR)
			return -1;
		if (s->ur_status == RVL_URL_DEFERRED) {
			s->state |= RVL_HTTPD_SESSION_F_PAUSED;
			http_parser_pause(&s->parser, 1);
		}
		return 0;
	}
	if (rvl_mem_builder_append(&s->body_builder, at, length))
		return 0;
	return refuse_piece(s, &s->body_builder, length, 413);
}

// Inflates one fragment; every kind of handler gets the output piece by
// piece (RVL_HTTPD_INFLATE_PIECE), so that whether a body is accepted does
// not depend on how its bytes were segmented or how well they compress.
// The inflated total is bounded (RVL_HTTPD_INFLATED_MAX): past it the
// body is refused 413 naming the bound, after the handler saw what came
// before, so that a handler with a bound of its own answers by it.
int
body_inflate(rvl_httpd_session_t *s, const char *at, size_t length)
{
	z_stream *z = &s->request.zstream;
	rvl_cbuf_t *&out = s->request.inflate_buf;
	unsigned char window[RVL_HTTPD_INFLATE_WINDOW];

	rvl_cbuf_reset(out, nullptr);
	z->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(at));
	z->avail_in = (uInt)length;
	for (;;) {
		z->next_out = window;
		z->avail_out = sizeof(window);
		int ret = inflate(z, Z_SYNC_FLUSH);
		if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR)
			return refuse(s, RVL_HTTPD_E_MALFORMED_REQ,
			    "unable to inflate", 0);
		size_t produced = sizeof(window) - z->avail_out;
		if (produced > 0 && !rvl_cbuf_append(&out, window, produced))
			return refuse(s, RVL_HTTPD_E_OOM, "out of memory", 0);
		bool over = z->total_out > RVL_HTTPD_INFLATED_MAX;
		// Ended: the stream did, or the input ran out and zlib holds
		// nothing more (its window was not filled).
		bool done = ret == Z_STREAM_END ||
		    (ret == Z_BUF_ERROR && produced == 0) ||
		    (z->avail_in == 0 && z->avail_out > 0);
		size_t held = rvl_cbuf_length(out);
		if (held > 0 &&
		    (held >= RVL_HTTPD_INFLATE_PIECE || done || over)) {
			if (body_deliver(
			        s, rvl_cbuf_memory(out, nullptr), held) != 0)
				return -1;
			rvl_cbuf_reset(out, nullptr);
			// A streaming handler defers only at the body's end.
			if (!done && s->ur_status == RVL_URL_DEFERRED) {
				rvl_log(RVL_LOG_ERROR,
				    "[%p] a handler deferred within a "
				    "compressed body\n",
				    (void *)s);
				return refuse(s, RVL_HTTPD_E_STATUS_UNAVAIL,
				    "status not available", 503);
			}
		}
		if (over) {
			char text[128];
			snprintf(text, sizeof text,
			    "report too large: a compressed body is at most "
			    "%u bytes once inflated",
			    RVL_HTTPD_INFLATED_MAX);
			return refuse(s, RVL_HTTPD_E_MALFORMED_REQ, text, 413);
		}
		if (done)
			break;
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] parse - body (%p) [%zu] inflated\n",
	    (void *)s, (const void *)at, length);
	return 0;
}

int
on_body(http_parser *p, const char *at, size_t length)
{
	rvl_httpd_session_t *s = session_of_parser(p);

	// A refused request's body reaches no handler: the route selected
	// may still be the previous request's.
	if ((s->state &
	        (RVL_HTTPD_SESSION_F_MESSAGE_COMPLETE |
	            RVL_HTTPD_SESSION_F_REQUEST_FAILED)) != 0 ||
	    s->ur_status == RVL_URL_ERROR)
		return 0;
	if (s->request.encoding == RVL_HTTP_ENCODING_GZIP ||
	    s->request.encoding == RVL_HTTP_ENCODING_DEFLATE)
		return body_inflate(s, at, length);
	rvl_log(RVL_LOG_DEBUG, "[%p] parse - body (%p) [%zu]\n", (void *)s,
	    (const void *)at, length);
	return body_deliver(s, at, length);
}

// Why a body that arrived whole by its length is still cut short: a
// multipart body without its closing boundary, or a compressed stream
// that has not reached its end (whose length and check sum were never
// read). Null when it ended properly.
const char *
body_unfinished(rvl_httpd_session_t *s)
{
	if (s->http_multipart_formdata && s->multipart_parser != nullptr &&
	    !rvl_multipart_parser_done(s->multipart_parser))
		return "malformed request: the multipart body ends before its "
		       "closing boundary";
	if (s->request.encoding == RVL_HTTP_ENCODING_GZIP ||
	    s->request.encoding == RVL_HTTP_ENCODING_DEFLATE) {
		// An ended stream answers Z_STREAM_END to any further call.
		z_stream *z = &s->request.zstream;
		unsigned char probe;
		z->next_in = nullptr;
		z->avail_in = 0;
		z->next_out = &probe;
		z->avail_out = sizeof(probe);
		if (inflate(z, Z_SYNC_FLUSH) != Z_STREAM_END)
			return "malformed request: the compressed body ends "
			       "before its stream does";
	}
	return nullptr;
}

int
on_message_complete(http_parser *p)
{
	rvl_httpd_session_t *s = session_of_parser(p);

	rvl_log(RVL_LOG_DEBUG, "[%p] parse - request message complete\n",
	    (void *)s);
	s->state |= RVL_HTTPD_SESSION_F_MESSAGE_COMPLETE;
	// Stop at the end of this message: bytes of a pipelined next request
	// stay buffered until this one is answered and the state is reset.
	http_parser_pause(p, 1);
	if (response_has_body(s)) {
		rvl_log(RVL_LOG_DEBUG, "response already sent, skipping.\n");
		return 0;
	}
	if (s->state & RVL_HTTPD_SESSION_F_REQUEST_FAILED) {
		// A failure that set its status keeps it, even when memory
		// ran out writing its text; one that said nothing is the
		// request's.
		unsigned int given =
		    rvl_httpd_response_status_code_get(&s->response);
		if (given == RVL_HTTPD_S_UNSPECIFIED || given == RVL_HTTPD_S_OK)
			rvl_httpd_response_error(
			    &s->response, RVL_HTTPD_E_MALFORMED_REQ);
		return 0;
	}
	if (s->ur_status == RVL_URL_DEFERRED)
		return 0; // a streamed fragment's deferral is still pending
	// Nothing of a body that did not end properly is kept: the route's
	// clean-up discards what its parts began.
	if (const char *why = body_unfinished(s); why != nullptr) {
		keepalive_rule(s);
		refuse(s, RVL_HTTPD_E_MALFORMED_REQ, why, 400);
		return 0;
	}
	keepalive_rule(s);
	if (s->ur->flags & RVL_URL_F_STREAM_READS) {
		s->body_frag = nullptr;
		s->body_frag_length = 0;
	}
	if (s->ur->flags & RVL_URL_F_SMR)
		rvl_io_event_read_lock(s->event);
	s->ur_status = call_url_handler_for_read(s);
	if (s->ur_status == RVL_URL_DEFERRED)
		s->state |= RVL_HTTPD_SESSION_F_PAUSED;
	return 0;
}

} // namespace

const http_parser_settings rvl_httpd_parser_settings = {
    on_message_begin,
    on_url,
    nullptr,
    on_header_field,
    on_header_value,
    on_headers_complete,
    on_body,
    on_message_complete,
    nullptr,
    nullptr,
};

void
request_inflate_end(rvl_httpd_session_t *s)
{
	if (s->request.encoding == RVL_HTTP_ENCODING_GZIP ||
	    s->request.encoding == RVL_HTTP_ENCODING_DEFLATE)
		inflateEnd(&s->request.zstream);
	s->request.encoding = RVL_HTTP_ENCODING_NONE;
	rvl_cbuf_destroy(s->request.inflate_buf);
	s->request.inflate_buf = nullptr;
}

rvl_http_method_t
rvl_httpd_request_method_get(const rvl_httpd_request_t *r)
{
	return r->method;
}

const char *
rvl_httpd_request_url_get(const rvl_httpd_request_t *r)
{
	return r->url;
}

const rvl_httpd_kv_list_t *
rvl_httpd_request_headers_get(const rvl_httpd_request_t *r)
{
	return r->headers;
}

const rvl_httpd_kv_list_t *
rvl_httpd_request_params_get(const rvl_httpd_request_t *r)
{
	return r->params;
}

const char *
rvl_httpd_request_qs_get(const rvl_httpd_request_t *r, const char *name)
{
	return rvl_httpd_kv_list_lookup(r->params, name);
}

const char *
rvl_httpd_request_header_get(const rvl_httpd_request_t *r, const char *name)
{
	return rvl_httpd_kv_list_lookup(r->headers, name);
}

const char *
rvl_httpd_request_part_header_get(
    const rvl_httpd_request_t *r, const char *name)
{
	return rvl_httpd_kv_list_lookup(r->part_headers, name);
}

void
rvl_httpd_request_body_get(
    const rvl_httpd_request_t *r, const char **body, size_t *length)
{
	rvl_httpd_session_t *s = rvl_httpd_request_session_get(r);

	if ((s->ur->flags & RVL_URL_F_STREAM_READS) ||
	    s->http_multipart_formdata) {
		*body = s->body_frag;
		*length = s->body_frag_length;
	} else {
		_rvl_mem_builder_data_get(&s->body_builder, body, length);
		if (*body == nullptr)
			*length = 0;
	}
	if (*body == nullptr && *length != 0) {
		rvl_log(RVL_LOG_DEBUG, "request length=%zu but body is NULL\n",
		    *length);
		*length = 0;
	}
}

bool
rvl_httpd_request_compressed(const rvl_httpd_request_t *r)
{
	return r->encoding == RVL_HTTP_ENCODING_GZIP ||
	    r->encoding == RVL_HTTP_ENCODING_DEFLATE;
}

const char *
rvl_httpd_request_host_get(const rvl_httpd_request_t *r)
{
	const char *h =
	    rvl_httpd_kv_list_lookup(r->headers, "X-Forwarded-Host");

	return h != nullptr ? h : rvl_httpd_kv_list_lookup(r->headers, "Host");
}

// A host as a client may name this server: a name or IPv4 address, or a
// bracketed IPv6 address, with an optional port. Anything else is treated
// as no host at all.
static bool
host_valid(const char *host)
{
	size_t n = strlen(host), i = 0;

	if (n == 0 || n > 255)
		return false;
	if (host[0] == '[') {
		const char *end = strchr(host, ']');
		if (end == nullptr || end == host + 1)
			return false;
		for (const char *p = host + 1; p < end; p++) {
			if (strchr("0123456789abcdefABCDEF:.", *p) == nullptr)
				return false;
		}
		i = (size_t)(end - host) + 1;
	} else {
		while (i < n &&
		    (isalnum((unsigned char)host[i]) || host[i] == '-' ||
		        host[i] == '.'))
			i++;
		if (i == 0)
			return false;
	}
	if (i == n)
		return true;
	if (host[i] != ':' || i + 1 == n || n - i - 1 > 5)
		return false;
	for (i++; i < n; i++) {
		if (!isdigit((unsigned char)host[i]))
			return false;
	}
	return true;
}

const char *
rvl_httpd_request_host_checked(const rvl_httpd_request_t *r)
{
	const char *h = rvl_httpd_request_host_get(r);

	return h != nullptr && host_valid(h) ? h : nullptr;
}

const char *
rvl_httpd_request_peername_get(const rvl_httpd_request_t *r, char **forwarded)
{
	rvl_httpd_session_t *s = rvl_httpd_request_session_get(r);

	if (forwarded != nullptr) {
		*forwarded = nullptr;
		const char *f =
		    rvl_httpd_kv_list_lookup(r->headers, "X-Forwarded-For");
		if (f != nullptr) {
			size_t n = strcspn(f, "\n ,");
			if (n > 0)
				*forwarded = strndup(f, n);
		}
	}
	return s->peername;
}
