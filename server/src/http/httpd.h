#pragma once
// The HTTP/1.1 engine: server templates with route tables, the connection
// sessions that read requests, call handlers and write responses, and the
// request, response and error operations handlers use.
//
// A handler runs on the unit that holds its connection. One that needs
// another unit floats the response, returns RVL_URL_DEFERRED and later
// completes it back on that same unit (rvl_httpd_response_complete).

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "http/kv_list.h"

struct json_object;
struct rvl_cbuf;
struct rvl_error;
struct rvl_io_event;
struct rvl_listener;
struct rvl_ssl;

typedef struct rvl_httpd rvl_httpd_t;
typedef struct rvl_httpd_listener rvl_httpd_listener_t;
typedef struct rvl_httpd_session rvl_httpd_session_t;
typedef struct rvl_httpd_request rvl_httpd_request_t;
typedef struct rvl_httpd_response rvl_httpd_response_t;

typedef enum rvl_url_handler_status {
	RVL_URL_OK = 0,
	RVL_URL_DEFERRED = 1,
	RVL_URL_ERROR = 2,
} rvl_url_handler_status_t;

typedef enum rvl_url_handler_flags {
	RVL_URL_F_NONE = 0,
	RVL_URL_F_ORIGIN_WILDCARD = 1,
	RVL_URL_F_STREAM_READS = 2,
	RVL_URL_F_STREAM_WRITES = 4,
	RVL_URL_F_SMR = 8,
} rvl_url_handler_flags_t;

typedef rvl_url_handler_status_t rvl_url_handler_t(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response,
    void *closure);
// flags 0: the request ended or another route was selected; 1: the
// connection is being destroyed. May run more than once per request.
typedef void rvl_url_handler_cleanup_t(
    const rvl_httpd_request_t *request, void *closure, unsigned int flags);
typedef bool rvl_httpd_on_accept_handler_t(
    struct rvl_io_event *event, void *closure);

typedef struct rvl_httpd_route {
	const char *url; // without a leading "/"
	unsigned int flags;
	rvl_url_handler_t *handler;
	void *closure;
	rvl_url_handler_cleanup_t *cleanup;
} rvl_httpd_route_t;

typedef enum rvl_http_method {
	RVL_HTTP_UNKNOWN = 0,
	RVL_HTTP_GET = 1,
	RVL_HTTP_POST = 2,
	RVL_HTTP_OPTIONS = 3,
	RVL_HTTP_UNSUPPORTED = 4,
} rvl_http_method_t;

typedef enum rvl_httpd_json_error_code {
	RVL_HTTPD_E_NONE = 0,
	RVL_HTTPD_E_USER_ERR_START = 1,
	RVL_HTTPD_E_NO_SUCH_USER = 1,
	RVL_HTTPD_E_NO_SUCH_UNIVERSE = 2,
	RVL_HTTPD_E_NO_SUCH_PROJECT = 3,
	RVL_HTTPD_E_NO_SUCH_OBJECT = 4,
	RVL_HTTPD_E_INVALID_TOKEN = 5,
	RVL_HTTPD_E_ACCESS_DENIED = 6,
	RVL_HTTPD_E_DELETED_OBJECT = 7,
	RVL_HTTPD_E_WRONG_AUTH_METHOD = 8,
	RVL_HTTPD_E_LIMIT_EXCEEDED = 9,
	RVL_HTTPD_E_USER_ERR_END = 10,
	RVL_HTTPD_E_CLIENT_ERR_START = 32768,
	RVL_HTTPD_E_MALFORMED_REQ = 32768,
	RVL_HTTPD_E_EMPTY_BODY = 32769,
	RVL_HTTPD_E_MISSING_PARAM = 32770,
	RVL_HTTPD_E_INVALID_PARAM = 32771,
	RVL_HTTPD_E_CLIENT_ERR_END = 32772,
	RVL_HTTPD_E_WORKFLOW_FAILED = 32773,
	RVL_HTTPD_E_REQUEST_TIMEOUT = 32774,
	RVL_HTTPD_E_PARSE_ERR_START = 64512,
	RVL_HTTPD_E_PARSE_ERR_END = 65535,
	RVL_HTTPD_E_SERVER_ERR_START = 65536,
	RVL_HTTPD_E_INTERNAL_ERROR = 65536,
	RVL_HTTPD_E_STATUS_UNAVAIL = 65537,
	RVL_HTTPD_E_OOM = 65538,
	RVL_HTTPD_E_TIMED_OUT = 65539,
	RVL_HTTPD_E_SERVER_ERR_END = 65540,
} rvl_httpd_json_error_code_t;

typedef enum rvl_httpd_response_status_code {
	RVL_HTTPD_S_UNSPECIFIED = 0,
	RVL_HTTPD_S_AUTO = 1,
	RVL_HTTPD_S_CONTINUE = 100,
	RVL_HTTPD_S_OK = 200,
	RVL_HTTPD_S_BAD_REQUEST = 400,
	RVL_HTTPD_S_FORBIDDEN = 403,
	RVL_HTTPD_S_NOT_FOUND = 404,
	RVL_HTTPD_S_METHOD_NOT_ALLOWED = 405,
	RVL_HTTPD_S_PAYLOAD_TOO_LARGE = 413,
	RVL_HTTPD_S_URI_TOO_LONG = 414,
	RVL_HTTPD_S_TOO_MANY_REQUESTS = 429,
	RVL_HTTPD_S_INTERNAL_ERROR = 500,
	RVL_HTTPD_S_SERVICE_UNAVAIL = 503,
} rvl_httpd_response_status_code_t;

// Start-up: engine metrics and the "httpd" block.
void rvl_httpd_subsystem_init(struct json_object *json);

// Templates and routes. A table holding "/" or "index.html" (the engine
// adds them) is a programming error and aborts.
rvl_httpd_t *rvl_httpd_create(const char *type,
    rvl_httpd_on_accept_handler_t *accept_handler, void *accept_closure,
    const rvl_httpd_route_t *routes, size_t n_route);
bool rvl_httpd_route(rvl_httpd_t *httpd, const char *url,
    rvl_url_handler_t *handler, void *closure,
    rvl_url_handler_cleanup_t *cleanup, unsigned int flags);
const char *rvl_httpd_url(const rvl_httpd_t *httpd);
const char *rvl_httpd_type(const rvl_httpd_t *httpd);
rvl_httpd_t *rvl_httpd_listener_httpd(rvl_httpd_listener_t *binding);
struct rvl_listener *rvl_httpd_listener_listener(rvl_httpd_listener_t *binding);
char *rvl_httpd_listener_url(rvl_httpd_listener_t *binding);
void rvl_httpd_listener_addref(rvl_httpd_listener_t *binding);
void rvl_httpd_listener_delref(rvl_httpd_listener_t *binding);

// Sessions.
// Requests whose first bytes arrived and that are not yet answered (or
// abandoned), over every unit.
int64_t rvl_httpd_requests_in_flight(void);
bool rvl_httpd_session_init(
    rvl_httpd_session_t *session, struct rvl_io_event *event);
void _rvl_httpd_session_destroy(
    const char *fn, size_t line, rvl_httpd_session_t *session);
#define rvl_httpd_session_destroy(S) \
	_rvl_httpd_session_destroy(__func__, __LINE__, (S))
rvl_httpd_t *rvl_httpd_session_service(rvl_httpd_session_t *session);
const char *rvl_httpd_session_peername_get(rvl_httpd_session_t *session);
const struct sockaddr_in *rvl_httpd_session_peer_ipv4_get(
    rvl_httpd_session_t *session);
struct rvl_auth_state;
struct rvl_auth_state *rvl_httpd_session_auth_state_get(
    rvl_httpd_session_t *session);
void *rvl_httpd_session_scratch_get(rvl_httpd_session_t *session);
void rvl_httpd_session_scratch_set(rvl_httpd_session_t *session, void *p);
// Who owns the scratch pointer when the connection ends with it still set
// (no route's clean-up took it, e.g. the peer left before a request).
void rvl_httpd_session_scratch_release_set(
    rvl_httpd_session_t *session, void (*release)(void *scratch));
// The session of an accepted connection event (for accept handlers).
rvl_httpd_session_t *rvl_httpd_event_session(struct rvl_io_event *event);
rvl_httpd_session_t *rvl_httpd_request_session_get(
    const rvl_httpd_request_t *request);
rvl_httpd_session_t *rvl_httpd_response_session_get(
    rvl_httpd_response_t *response);

// Deferral.
bool rvl_httpd_response_float(rvl_httpd_response_t *response);
// As float, for a response completed (or pinned) later on the unit that
// holds its connection: the connection stays in that unit's loop, its
// readiness noted and left for the completion, which spares taking it out
// of the loop and putting it back (two system calls).
void rvl_httpd_response_hold(rvl_httpd_response_t *response);
bool rvl_httpd_response_floated(rvl_httpd_response_t *response);
void rvl_httpd_response_pin(rvl_httpd_response_t *response);
void rvl_httpd_response_complete(rvl_httpd_response_t *response);

// Requests.
rvl_http_method_t rvl_httpd_request_method_get(const rvl_httpd_request_t *r);
const char *rvl_httpd_request_url_get(const rvl_httpd_request_t *r);
const rvl_httpd_kv_list_t *rvl_httpd_request_headers_get(
    const rvl_httpd_request_t *r);
const rvl_httpd_kv_list_t *rvl_httpd_request_params_get(
    const rvl_httpd_request_t *r);
const char *rvl_httpd_request_qs_get(
    const rvl_httpd_request_t *r, const char *name);
const char *rvl_httpd_request_header_get(
    const rvl_httpd_request_t *r, const char *name);
const char *rvl_httpd_request_part_header_get(
    const rvl_httpd_request_t *r, const char *name);
// Streaming routes: the current fragment; NULL with length 0 at message
// end; an empty text with length SIZE_MAX at the end of a multipart part.
void rvl_httpd_request_body_get(
    const rvl_httpd_request_t *r, const char **body, size_t *length);
bool rvl_httpd_request_compressed(const rvl_httpd_request_t *r);
const char *rvl_httpd_request_host_get(const rvl_httpd_request_t *r);
// The host, only when it is a host name or address with an optional port
// (anything else could carry markup or cookie attributes): else NULL.
const char *rvl_httpd_request_host_checked(const rvl_httpd_request_t *r);
const char *rvl_httpd_request_peername_get(
    const rvl_httpd_request_t *r, char **forwarded);
// The universe a request addresses: the named one; else the one of the
// "universe" parameter; else the one named by the host's first label; else
// the only universe when exactly one exists; else NULL.
struct rvl_universe;
struct rvl_universe *rvl_httpd_request_universe_str(
    const rvl_httpd_request_t *r, const char *name);
struct rvl_universe *rvl_httpd_request_universe(const rvl_httpd_request_t *r);

// Responses.
unsigned int rvl_httpd_response_status_code_get(const rvl_httpd_response_t *r);
bool rvl_httpd_response_status_code_set(
    rvl_httpd_response_t *r, unsigned int code);
bool rvl_httpd_response_header_set(
    rvl_httpd_response_t *r, const char *name, const char *value);
struct rvl_cbuf **rvl_httpd_response_body_get(rvl_httpd_response_t *r);
void rvl_httpd_response_keepalive_set(rvl_httpd_response_t *r, bool on);
// Adds the login session's cookie "token" (Max-Age the session's lifetime,
// else 30 days; host-only; Secure on TLS connections).
struct rvl_session;
bool rvl_httpd_response_cookie_token_set(rvl_httpd_response_t *r,
    const rvl_httpd_request_t *request, const struct rvl_session *session);
const char *rvl_httpd_status_reason(unsigned int code);

// JSON errors: each sets the status from the code and, unless a response
// is being written, appends {"error":{"code":N, "message":"..."}}. They
// return the bytes written, 0 when the body was frozen, -1 when the
// message could not be formatted.
#define RVL_HTTPD_ERROR_MESSAGE_MAX 4095
unsigned int rvl_httpd_error_status(unsigned int code);
const char *rvl_httpd_error_text(unsigned int code);
int _rvl_httpd_response_error_printf(const char *fn, size_t line,
    rvl_httpd_response_t *response, unsigned int code, const char *text);
int _rvl_httpd_response_error(const char *fn, size_t line,
    rvl_httpd_response_t *response, unsigned int code);
int _rvl_httpd_response_error_fmt(const char *fn, size_t line,
    rvl_httpd_response_t *response, unsigned int code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
int _rvl_httpd_response_verror(const char *fn, size_t line,
    rvl_httpd_response_t *response, unsigned int code, const char *format,
    va_list ap) __attribute__((format(printf, 5, 0)));
int _rvl_httpd_response_error_missing_param(const char *fn, size_t line,
    rvl_httpd_response_t *response, const char *name);
int _rvl_httpd_response_error_invalid_param(const char *fn, size_t line,
    rvl_httpd_response_t *response, const char *name);
// Whether the request's body is UTF-8; when not, answers 400 saying where
// it stops being so.
bool rvl_httpd_request_body_utf8(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response);
int _rvl_httpd_response_error_universe(const char *fn, size_t line,
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response);
int _rvl_httpd_response_error_project(const char *fn, size_t line,
    const char *project_param, rvl_httpd_response_t *response);
// The one mapping of a failed operation to its reply, by whose failure it
// is: the request's only when the code that refused it marked it so
// (RVL_ERROR_F_CLIENT): then a body past one of its bounds is 413
// (EMSGSIZE), a conflict it caused 409 (EEXIST), anything else the
// caller's code when that is a 4xx (false: it stands), else 400. Every
// other failure is the server's,
// whatever its number: 507 for no space or quota, 503 for the rest (the
// client retries later).
bool rvl_httpd_error_reply(
    const struct rvl_error *error, unsigned int *code, unsigned int *status);
// The status that mapping gives `error`, for a route with its own
// envelope; `code` as for rvl_httpd_error_reply.
unsigned int rvl_httpd_error_reply_status(
    const struct rvl_error *error, unsigned int code);
// Answers `error` by that mapping, with its message; `code` for a
// failure of the request the mapping says nothing more of.
int _rvl_httpd_response_error_errno(const char *fn, size_t line,
    rvl_httpd_response_t *response, const struct rvl_error *error,
    unsigned int code);
#define rvl_httpd_response_error(R, C) \
	_rvl_httpd_response_error(__func__, __LINE__, (R), (C))
#define rvl_httpd_response_error_printf(R, C, T) \
	_rvl_httpd_response_error_printf(__func__, __LINE__, (R), (C), (T))
#define rvl_httpd_response_error_fmt(R, C, ...) \
	_rvl_httpd_response_error_fmt(__func__, __LINE__, (R), (C), __VA_ARGS__)
#define rvl_httpd_response_error_missing_param(R, N) \
	_rvl_httpd_response_error_missing_param(__func__, __LINE__, (R), (N))
#define rvl_httpd_response_error_invalid_param(R, N) \
	_rvl_httpd_response_error_invalid_param(__func__, __LINE__, (R), (N))
#define rvl_httpd_response_error_universe(Q, R) \
	_rvl_httpd_response_error_universe(__func__, __LINE__, (Q), (R))
#define rvl_httpd_response_error_project(P, R) \
	_rvl_httpd_response_error_project(__func__, __LINE__, (P), (R))
#define rvl_httpd_response_error_errno(R, E, C) \
	_rvl_httpd_response_error_errno(__func__, __LINE__, (R), (E), (C))

// Answer of a route whose handler has not been built yet: 503 with
// "not implemented", never a success.
rvl_url_handler_status_t rvl_httpd_not_implemented(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response,
    void *closure);

// The MIME table. Start-up loads a mime.types file into it: lines of a
// type, tabs and blank-separated extensions; "#" lines and lines without a
// tab (or starting with one) are skipped; the first mapping of an
// extension stays. False (logged) when the file cannot be opened or a line
// has no newline (longer than 4095 characters, or the last one); what was
// read before stays.
bool rvl_httpd_mimetypes_load(const char *path);
// Read at start-up unless "httpd"."mimetypes" names another file.
#define RVL_HTTPD_MIMETYPES_DEFAULT "/opt/vexlund/ravlend/mime.types"
// The type registered for the text after the last "." of the name (the
// whole name without one), compared case-sensitively; else
// "application/octet-stream".
const char *rvl_httpd_mimetype_get(const char *filename);

// A server type's request deadlines: a request's headers must be in within
// header_timeout seconds of its first byte, and its body must then arrive
// at min_body_rate bytes a second at least (after a grace of
// header_timeout seconds); a client that is slower is answered 408 and
// disconnected. 0 turns either off.
struct rvl_httpd_deadlines {
	unsigned int header_timeout; // seconds, 10
	unsigned int min_body_rate;  // bytes per second, 256
};
#define RVL_HTTPD_DEADLINES_MAX 8

// Engine settings, read by rvl_httpd_subsystem_init (tests set them too).
struct rvl_httpd_settings {
	size_t read_buffer_size;   // 16384
	unsigned int idle_timeout; // seconds, 60
	// Seconds a lingering close lasts at most (RVL_HTTPD_LINGER_TIMEOUT;
	// not configured: tests shorten it).
	unsigned int linger_timeout;
	bool log_connection_errors;
	size_t body_log_length; // 1024
	struct rvl_httpd_deadlines deadlines;
	// Per server type ("console", "writer", "mox"), from "httpd"."servers".
	struct {
		char type[16];
		struct rvl_httpd_deadlines deadlines;
	} by_type[RVL_HTTPD_DEADLINES_MAX];
	unsigned int n_by_type;
};
extern struct rvl_httpd_settings rvl_httpd_settings;
// The deadlines of a server type.
struct rvl_httpd_deadlines rvl_httpd_deadlines_of(const char *type);
