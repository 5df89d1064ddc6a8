// The request parser over raw bytes: the engine's parser callbacks build
// requests from pipelined, chunked, compressed and multipart input fed in
// arbitrary fragments, as a connection would deliver it. The first byte
// chooses the fragment size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "http/session.h"

namespace {

// Stands behind every route of the table and reads back what the parser stored, so that a wrong
// pointer or length in the request shows up here.
rvl_url_handler_status_t
consume(const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	const char *body;
	size_t length;

	rvl_httpd_request_body_get(q, &body, &length);
	if (body != nullptr && length != SIZE_MAX && length > 0) {
		// Touching the first and last byte exercises both ends of the reported length, and the
		// volatile target keeps the compiler from dropping the reads. A length of SIZE_MAX is not
		// used as an index.
		volatile char sink = body[0] ^ body[length - 1];
		(void)sink;
	}
	(void)rvl_httpd_request_header_get(q, "content-type");
	(void)rvl_httpd_request_qs_get(q, "token");
	(void)rvl_httpd_request_part_header_get(q, "content-disposition");
	rvl_cbuf_append(rvl_httpd_response_body_get(r), "ok", 2);
	return RVL_URL_OK;
}

// Built on the first input and then shared by all later ones, so it must hold nothing that belongs
// to a single session.
rvl_httpd_t *
fake_template()
{
	static rvl_httpd_t *h;

	if (h != nullptr)
		return h;
	h = static_cast<rvl_httpd_t *>(calloc(1, sizeof(rvl_httpd_t) + 8));
	h->routes =
	    new std::unordered_map<std::string, rvl_url_registration *>();
	static rvl_url_registration routes[] = {
	    {(char *)"echo", 4, consume, {nullptr, nullptr}, nullptr, nullptr,
	        0},
	    {(char *)"stream", 6, consume, {nullptr, nullptr}, nullptr, nullptr,
	        RVL_URL_F_STREAM_READS},
	    {(char *)"minidump/post", 13, consume, {nullptr, nullptr}, nullptr,
	        nullptr, 0},
	};
	// The map holds pointers into the static array, which therefore stay valid for the life of the
	// process.
	for (auto &r : routes)
		(*h->routes)[r.url] = &r;
	return h;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static rvl_httpd_listener_t binding;
	rvl_httpd_session_t *s = static_cast<rvl_httpd_session_t *>(
	    calloc(1, sizeof(rvl_httpd_session_t)));

	binding.httpd = fake_template();
	s->httpd_listener = &binding;
	if (httpd_session_request_state_init(s) != nullptr)
		abort();

	// The step is 1 to 256: a first byte of 0x05 delivers six bytes at a time. Empty input gets a
	// step of 1 but nothing left to send, so the loop below is never entered.
	size_t step = size > 0 ? (size_t)data[0] + 1 : 1;
	const char *p = reinterpret_cast<const char *>(data) + (size > 0);
	size_t left = size > 0 ? size - 1 : 0;
	std::string buffered;
	// Each pass adds at most one fragment, then offers the parser everything not yet consumed.
	// Leftover bytes keep the loop going after the input has run out.
	for (size_t at = 0; at < left || !buffered.empty();) {
		if (at < left) {
			size_t n = left - at < step ? left - at : step;
			buffered.append(p + at, n);
			at += n;
		}
		size_t parsed =
		    http_parser_execute(&s->parser, &rvl_httpd_parser_settings,
		        buffered.data(), buffered.size());
		enum http_errno e = HTTP_PARSER_ERRNO(&s->parser);
		// A pause is a normal stop and is lifted further down; a parse error or a refused request
		// ends the input without counting as a failure.
		if ((e != HPE_OK && e != HPE_PAUSED) ||
		    s->ur_status == RVL_URL_ERROR)
			break;
		// The parser never runs past the end of one message.
		if (parsed > buffered.size())
			abort();
		// Only consumed bytes go. After a pause the rest, such as the start of a pipelined
		// request, stays at the front for the next call.
		buffered.erase(0, parsed);
		if (e == HPE_PAUSED)
			http_parser_pause(&s->parser, 0);
		if (s->state & RVL_HTTPD_SESSION_F_MESSAGE_COMPLETE) {
			// The next message needs a fresh parser state. The continue skips the end-of-input
			// test below, so a second request already in the buffer is still parsed.
			httpd_session_parser_reset(s);
			continue;
		}
		// No input is left and no message was completed, so another pass has no new fragment to
		// offer; an unfinished request ends here.
		if (at >= left)
			break;
	}

	// The loop can be left in the middle of a message, so the request is reset before the
	// session's state is torn down and its memory freed.
	httpd_session_parser_reset(s);
	httpd_session_request_state_deinit(s);
	free(s);
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	const std::string seeds[] = {
	    "\x05GET /echo?a=1&b=%41 HTTP/1.1\r\nHost: x\r\n\r\n"
	    "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
	    "\x02POST /stream HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
	    "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
	    "\x09POST /x HTTP/1.1\r\nContent-Type: multipart/form-data; "
	    "boundary=b\r\n"
	    "Content-Length: 44\r\n\r\n--b\r\nA: 1\r\n\r\nxy\r\n--b\r\nB: "
	    "2\r\n\r\nz\r\n--b--",
	    "\xffPOST /echo HTTP/1.1\r\nContent-Encoding: "
	    "gzip\r\nContent-Length: 23\r\n\r\n"
	    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07"
	    "\x00"
	    "\x86\xa6\x10\x36\x05\x00",
	    "\x00HEAD / HTTP/1.1\r\n\r\nGET /echo HTTP/1.0\r\n\r\n",
	};
	for (const auto &s : seeds)
		add(reinterpret_cast<const uint8_t *>(s.data()), s.size(), ctx);
}
