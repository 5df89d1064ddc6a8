#pragma once
// The engine's own records: templates, registrations, bindings and the
// connection session, shared by the engine's files and nobody else.

#include <http_parser.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/queue.h>
#include <zlib.h>

#include <string>
#include <unordered_map>

#include "tenancy/auth.h"
#include "base/cbuf.h"
#include "core/timer.h"
#include "http/httpd.h"
#include "http/mem_builder.h"
#include "multipart/multipart.h"
#include "http/stream.h"

struct rvl_metric_ns;
struct rvl_metric_counter;

#define RVL_HTTPD_SESSION_F_KEEPALIVE 1ull
#define RVL_HTTPD_SESSION_F_ORIGIN_SENT 2ull
#define RVL_HTTPD_SESSION_F_HEADERS_READY 4ull
#define RVL_HTTPD_SESSION_F_HEADERS_COMPLETE 8ull
#define RVL_HTTPD_SESSION_F_MESSAGE_COMPLETE 16ull
#define RVL_HTTPD_SESSION_F_REQUEST_FAILED 32ull
#define RVL_HTTPD_SESSION_F_LISTENER_REF 128ull
#define RVL_HTTPD_SESSION_F_PAUSED 512ull
#define RVL_HTTPD_SESSION_F_FLOATED 1024ull
#define RVL_HTTPD_SESSION_F_TIMER 2048ull
// The request loop runs: a response that completes inside it hands the
// next request back to the loop instead of calling it again.
#define RVL_HTTPD_SESSION_F_IN_READ (1ull << 32)
// The response is out and our side of the connection is shut: what the
// client still sends is read and dropped until it closes, so that closing
// over unread bytes cannot reset the connection before the client has read
// the response.
#define RVL_HTTPD_SESSION_F_LINGER (1ull << 33)
// The request loop waits for more of the request from the client: the
// request's deadline, when it comes before the idle time-out, is due.
#define RVL_HTTPD_SESSION_F_AWAIT_CLIENT (1ull << 34)
// A plain connection's last read took less than it asked for: the socket
// was emptied, and the loop reads again only once the event loop says
// more has come (its read bit set again) instead of reading to EAGAIN.
#define RVL_HTTPD_SESSION_F_DRAINED (1ull << 35)
// Floated without leaving its unit's loop (rvl_httpd_response_hold): the
// connection's readiness is kept in its event's mask, not acted on, until
// the response is completed on the same unit.
#define RVL_HTTPD_SESSION_F_HELD (1ull << 36)

#define RVL_HTTPD_URL_MAX 16384
#define RVL_HTTPD_BODY_MAX 1048576
#define RVL_HTTPD_FIELD_MAX 2048
#define RVL_HTTPD_VALUE_MAX 8192
#define RVL_HTTPD_HEADERS_BUFFER 8192
#define RVL_HTTPD_WRITE_SLICE 32768
// A response buffer larger than this is not kept for the next request.
#define RVL_HTTPD_KEEP_BUFFER 65536
#define RVL_HTTPD_INFLATE_WINDOW 4096
// Decompressed bytes handed on at a time, so that a small compressed
// fragment cannot grow one buffer without bound.
#define RVL_HTTPD_INFLATE_PIECE 65536
// A compressed body inflates to at most this many bytes in all, the bound
// of the largest report, however it was segmented or compressed.
#define RVL_HTTPD_INFLATED_MAX (16u << 20)
// Bounds of a lingering close: seconds from its start (the default of
// rvl_httpd_settings.linger_timeout), and bytes dropped: enough for a
// client that sends the whole of a body refused at its head (a report over
// its bound of 16 MiB, say) to read the refusal rather than a reset.
#define RVL_HTTPD_LINGER_TIMEOUT 5
#define RVL_HTTPD_LINGER_MAX (32 * RVL_HTTPD_BODY_MAX)

struct rvl_url_registration {
	char *url;
	size_t url_length;
	rvl_url_handler_t *handler;
	struct {
		struct rvl_metric_ns *ns;
		struct rvl_metric_counter *metric;
	} metrics;
	void *closure;
	rvl_url_handler_cleanup_t *cleanup;
	unsigned int flags;
};

struct rvl_httpd {
	rvl_httpd_on_accept_handler_t *accept_handler;
	void *accept_closure;
	char *url;
	struct {
		struct rvl_metric_ns *ns;
		struct rvl_metric_ns *handlers;
	} metrics;
	pthread_mutex_t mutex;
	LIST_HEAD(, rvl_httpd_listener) listeners;
	std::unordered_map<std::string, rvl_url_registration *> *routes;
	char type[];
};

struct rvl_httpd_listener {
	rvl_httpd_t *httpd;
	struct rvl_listener *listener;
	uint32_t ref_count;
	LIST_ENTRY(rvl_httpd_listener) httpd_linkage;
	LIST_ENTRY(rvl_httpd_listener) linkage;
};

typedef enum rvl_httpd_header_builder_state {
	RVL_HTTPD_HEADER_BUILDER_STATE_EMPTY = 0,
	RVL_HTTPD_HEADER_BUILDER_STATE_FIELD = 1,
	RVL_HTTPD_HEADER_BUILDER_STATE_VALUE = 2,
	RVL_HTTPD_HEADER_BUILDER_STATE_ERROR = 3,
} rvl_httpd_header_builder_state_t;

typedef struct rvl_httpd_header_builder {
	rvl_httpd_header_builder_state_t state;
	rvl_mem_builder_t field;
	rvl_mem_builder_t value;
	rvl_httpd_kv_list_t *stack;
} rvl_httpd_header_builder_t;

typedef enum rvl_httpd_encoding {
	RVL_HTTP_ENCODING_NONE = 0,
	RVL_HTTP_ENCODING_GZIP = 1,
	RVL_HTTP_ENCODING_DEFLATE = 2,
	RVL_HTTP_ENCODING_UNSUPPORTED = 3,
} rvl_httpd_encoding_t;

struct rvl_httpd_request {
	rvl_http_method_t method;
	char *url;
	rvl_httpd_kv_list_t *params;
	rvl_httpd_kv_list_t *headers;
	rvl_httpd_kv_list_t *part_headers;
	rvl_httpd_encoding_t encoding;
	z_stream zstream;
	rvl_cbuf_t *inflate_buf;
};

struct rvl_httpd_response {
	unsigned int status_code;
	rvl_httpd_kv_list_t *headers;
	// The route's word on keep-alive (0: none, 1: on, 2: off). A route
	// may answer on another unit while the connection's unit still reads
	// the session's state: the word waits here, and the connection's unit
	// takes it into the state as it writes the header.
	uint8_t keepalive;
};

struct rvl_httpd_session {
	rvl_httpd_listener_t *httpd_listener;
	rvl_io_timer_t timer;
	// Bytes dropped by a lingering close.
	size_t lingered;
	rvl_url_handler_status_t ur_status;
	uint64_t ur_tsc;
	struct rvl_ssl *ssl;
	rvl_stream_t *stream;
	rvl_cbuf_t *read_buffer;
	rvl_cbuf_t *response_headers_buffer;
	rvl_cbuf_t *response_body_buffer;
	uint64_t state;
	void *scratch;
	void (*scratch_release)(void *scratch);
	rvl_url_registration *ur;
	http_parser parser;
	const char *body_frag;
	size_t body_frag_length;
	rvl_mem_builder_t url_builder;
	// The request's path (request.url points into it).
	rvl_mem_builder_t path_builder;
	rvl_mem_builder_t body_builder;
	rvl_httpd_header_builder_t header_builder;
	bool http_multipart_formdata;
	rvl_multipart_parser_t *multipart_parser;
	rvl_httpd_request_t request;
	rvl_httpd_response_t response;
	struct rvl_io_event *event;
	// The login session found or created for this request, or NULL,
	// with a reference the request holds until it ends (its response is
	// written, or the connection goes): a session ended meanwhile stays
	// readable for it.
	struct rvl_session *login_session;
	// The rule by which this request's session cookie was refused (a
	// static text), or NULL.
	const char *credential_refusal;
	// Login attempts of this connection (zeroed at accept).
	rvl_auth_state_t auth_state;
	struct sockaddr_storage localaddr, peeraddr;
	char localname[54], peername[54];
	// The listener's request deadlines, and the progress of the request
	// being read: seconds on the delay clock of its first byte and of the
	// end of its headers (0: not yet), and body bytes read since.
	struct rvl_httpd_deadlines deadlines;
	int64_t request_start, body_start;
	uint64_t body_bytes;
	// Where the request's and response's lists live (request.params,
	// request.headers, request.part_headers, response.headers point
	// here): made with the connection, cleared for each request.
	rvl_httpd_kv_list_t lists[4];
	// The connection's stream (`stream` points here once made).
	rvl_stream_t stream_storage;
};

// What became of a session after a step of its life.
enum session_outcome {
	SESSION_NEXT,    // response written; ready for the next request
	SESSION_WAITING, // waiting for readiness or deferred work
	SESSION_DESTROYED,
};

// Engine-wide counters ("httpd" namespace).
struct httpd_metrics {
	struct rvl_metric_counter *requests, *timeout;
	struct rvl_metric_gauge *sessions;
};
extern httpd_metrics rvl_httpd_metrics;
extern rvl_url_registration url_not_found;
extern const http_parser_settings rvl_httpd_parser_settings;

rvl_httpd_session_t *session_of(struct rvl_io_event *event);
void request_read(struct rvl_io_event *event, unsigned int mask);
session_outcome session_read(rvl_httpd_session_t *s);
session_outcome response_headers_write(rvl_httpd_session_t *s);
void response_headers_write_event(struct rvl_io_event *event, unsigned int);
void response_body_write_event(struct rvl_io_event *event, unsigned int);
session_outcome response_end(rvl_httpd_session_t *s);
session_outcome graceful_connection_close(rvl_httpd_session_t *s);
// A read or write that failed for good (closed or error): logs and
// destroys the session.
session_outcome session_stream_failed(rvl_httpd_session_t *s, bool writing);
session_outcome httpd_session_premature_close(
    rvl_httpd_session_t *s, unsigned int code, const char *message);
void httpd_session_parser_reset(rvl_httpd_session_t *s);
// Records the client's address as accepting returned it, so that starting
// the session needs no lookup; other addresses are looked up then.
void httpd_session_peer_set(
    rvl_httpd_session_t *s, const struct sockaddr *peer, socklen_t len);
// The per-request state of a session (parser, builders, lists, response
// buffers), apart from its connection: NULL, or the failure's log format.
const char *httpd_session_request_state_init(rvl_httpd_session_t *s);
void httpd_session_request_state_deinit(rvl_httpd_session_t *s);
void httpd_route_select(rvl_httpd_session_t *s, const char *key, size_t len);
rvl_url_handler_status_t call_url_handler_for_read(rvl_httpd_session_t *s);
void idle_timer_touch(rvl_httpd_session_t *s);
// When the request being read must be complete (its headers) or have
// progressed (its body) by, in seconds on the delay clock; INT64_MAX when
// no deadline runs.
int64_t request_deadline(const rvl_httpd_session_t *s);
void request_inflate_end(rvl_httpd_session_t *s);
// A failure of one connection: DEBUG, or rate-limited ERROR when
// "log_http_connection_errors" is set.
#define httpd_connection_error(...)                            \
	do {                                                   \
		static struct httpd_rate_limit rl_;            \
		if (!rvl_httpd_settings.log_connection_errors) \
			rvl_log(RVL_LOG_DEBUG, __VA_ARGS__);   \
		else if (httpd_rate_limit_pass(&rl_))          \
			rvl_log(RVL_LOG_ERROR, __VA_ARGS__);   \
	} while (0)

// One message site's limiter: a message opens a one-second window in
// which one more passes; later ones are dropped until it ends.
struct httpd_rate_limit {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	uint64_t window_start_ms = 0;
	unsigned int count = 0;
};
bool httpd_rate_limit_pass(struct httpd_rate_limit *rl);
// Clock of the limiters, replaceable by tests.
extern uint64_t (*httpd_rate_limit_clock)(void);
