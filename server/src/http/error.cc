// The JSON error envelope and the mapping of its codes to HTTP statuses.
#include "http/session.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "base/error.h"
#include "base/log.h"
#include <memory>
#include "qf/utf8.h"

// Turns the server's error codes into HTTP statuses and a JSON body of one fixed shape. The
// code-to-status and code-to-text tables feed _rvl_httpd_response_error_printf, where the other
// response writers end up: it sets the status, logs, and appends the envelope with the message
// escaped. Failures carried in an rvl_error_t first pass through rvl_httpd_error_reply, which
// picks a code and sometimes a status that the code alone could not give. A result of 0 from the
// status table means that the code has no status and the response keeps its own.
unsigned int
rvl_httpd_error_status(unsigned int code)
{
	switch (code) {
	case RVL_HTTPD_E_NO_SUCH_USER:
	case RVL_HTTPD_E_INVALID_TOKEN:
	case RVL_HTTPD_E_ACCESS_DENIED:
	case RVL_HTTPD_E_WRONG_AUTH_METHOD:
		return 403;
	case RVL_HTTPD_E_NO_SUCH_UNIVERSE:
	case RVL_HTTPD_E_NO_SUCH_PROJECT:
	case RVL_HTTPD_E_NO_SUCH_OBJECT:
		return 404;
	case RVL_HTTPD_E_DELETED_OBJECT:
		return 410;
	case RVL_HTTPD_E_LIMIT_EXCEEDED:
		return 429;
	case RVL_HTTPD_E_MALFORMED_REQ:
	case RVL_HTTPD_E_EMPTY_BODY:
	case RVL_HTTPD_E_MISSING_PARAM:
	case RVL_HTTPD_E_INVALID_PARAM:
	case RVL_HTTPD_E_WORKFLOW_FAILED:
		return 400;
	case RVL_HTTPD_E_REQUEST_TIMEOUT:
		return 408;
	case RVL_HTTPD_E_INTERNAL_ERROR:
		return 500;
	case RVL_HTTPD_E_STATUS_UNAVAIL:
	case RVL_HTTPD_E_OOM:
	case RVL_HTTPD_E_TIMED_OUT:
		return 503;
	default:
		// Parse errors are a range of codes, both ends included, so they cannot be listed as
		// cases.
		if (code >= RVL_HTTPD_E_PARSE_ERR_START &&
		    code <= RVL_HTTPD_E_PARSE_ERR_END)
			return 400;
		return 0; // the status stays as it is
	}
}

// Codes without a case, such as RVL_HTTPD_E_NO_SUCH_PROJECT, give "unknown error"; the writers
// below give that one a message of its own. The result is never null, so it can be handed straight
// to the escaping code.
const char *
rvl_httpd_error_text(unsigned int code)
{
	switch (code) {
	case RVL_HTTPD_E_NO_SUCH_OBJECT:
		return "no such object";
	case RVL_HTTPD_E_INVALID_TOKEN:
		return "invalid token";
	case RVL_HTTPD_E_ACCESS_DENIED:
		return "access denied";
	case RVL_HTTPD_E_DELETED_OBJECT:
		return "deleted object";
	case RVL_HTTPD_E_LIMIT_EXCEEDED:
		return "limited exceeded";
	case RVL_HTTPD_E_MALFORMED_REQ:
		return "malformed request";
	case RVL_HTTPD_E_EMPTY_BODY:
		return "empty body";
	case RVL_HTTPD_E_INTERNAL_ERROR:
		return "internal error";
	case RVL_HTTPD_E_STATUS_UNAVAIL:
		return "status not available";
	case RVL_HTTPD_E_OOM:
		return "out of memory";
	case RVL_HTTPD_E_TIMED_OUT:
		return "timed out";
	case RVL_HTTPD_E_REQUEST_TIMEOUT:
		return "request timeout";
	default:
		return "unknown error";
	}
}

namespace {

// Appends text as the inside of a JSON string; bytes that are not UTF-8
// (a name or value echoed from a request) become U+FFFD.
bool
append_escaped(rvl_cbuf_t **b, const char *raw)
{
	// The repaired copy belongs to this scope and is released with free on each return path.
	std::unique_ptr<char, decltype(&free)> repaired(
	    qf_utf8_repair(raw, strlen(raw), nullptr), free);
	if (repaired == nullptr)
		return false;
	const char *text = repaired.get();
	for (const char *p = text; *p != '\0';) {
		// Takes the longest run that needs no escape in one append. For a"b the first pass appends
		// a, then \", and the second appends b and stops.
		size_t plain = strcspn(p,
		    "\"\\\x01\x02\x03\x04\x05\x06\x07\x08\x09"
		    "\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
		    "\x18"
		    "\x19\x1a\x1b\x1c\x1d\x1e\x1f");
		if (plain > 0 && !rvl_cbuf_append(b, p, plain))
			return false;
		p += plain;
		// The run may have ended at the terminator; without this test the NUL would be escaped and
		// p would move past the end of the string.
		if (*p == '\0')
			break;
		unsigned char c = (unsigned char)*p++;
		char esc[8];
		if (c == '"' || c == '\\')
			snprintf(esc, sizeof(esc), "\\%c", c);
		else
			snprintf(esc, sizeof(esc), "\\u%04x", c);
		if (!rvl_cbuf_append(b, esc, strlen(esc)))
			return false;
	}
	return true;
}

} // namespace

// Returns the number of bytes appended, 0 when the body is frozen, or -1 when an append or the
// repair of the text fails. The status is set before any of these, so it changes even when no body
// is written.
int
_rvl_httpd_response_error_printf(const char *fn, size_t line,
    rvl_httpd_response_t *response, unsigned int code, const char *text)
{
	rvl_cbuf_t **body = rvl_httpd_response_body_get(response);
	unsigned int status = rvl_httpd_error_status(code);

	if (status != 0)
		response->status_code = status;
	rvl_log(RVL_LOG_DEBUG, "%s:%zu: error code(%u) message(%s)\n", fn, line,
	    code, text);
	if (rvl_cbuf_frozen(*body))
		return 0;
	// The envelope is added after whatever the body already holds, so the result is a difference
	// and not the whole length.
	size_t before = rvl_cbuf_length(*body);
	// The fixed text is 30 characters and a 32-bit code at most 10 digits, so 41 bytes with the
	// NUL fit in 64.
	char head[64];
	snprintf(head, sizeof(head), "{\"error\":{\"code\":%u, \"message\":\"",
	    code);
	if (!rvl_cbuf_append(body, head, strlen(head)) ||
	    !append_escaped(body, text) || !rvl_cbuf_append(body, "\"}}", 3))
		return -1;
	return (int)(rvl_cbuf_length(*body) - before);
}

// A refused credential is answered with the rule that refused it, where
// the request's session cookie was.
int
_rvl_httpd_response_error(const char *fn, size_t line,
    rvl_httpd_response_t *response, unsigned int code)
{
	const rvl_httpd_session_t *s = code == RVL_HTTPD_E_INVALID_TOKEN ||
	        code == RVL_HTTPD_E_ACCESS_DENIED
	    ? rvl_httpd_response_session_get(response)
	    : nullptr;
	const char *refusal = s != nullptr ? s->credential_refusal : nullptr;
	return _rvl_httpd_response_error_printf(fn, line, response, code,
	    refusal != nullptr ? refusal : rvl_httpd_error_text(code));
}

// When this returns -1 for the message itself, the response has not been touched: its status is as
// it was before.
int
_rvl_httpd_response_verror(const char *fn, size_t line,
    rvl_httpd_response_t *response, unsigned int code, const char *format,
    va_list ap)
{
	char message[RVL_HTTPD_ERROR_MESSAGE_MAX];
	// n is the length the whole message would have had, not what was stored, which is how the test
	// below can tell that it was cut.
	int n = vsnprintf(message, sizeof(message), format, ap);

	// A message of 4095 characters is cut to 4094; longer ones and empty
	// ones write nothing.
	if (n <= 0 || n >= RVL_HTTPD_ERROR_MESSAGE_MAX + 1)
		return -1;
	return _rvl_httpd_response_error_printf(
	    fn, line, response, code, message);
}

int
_rvl_httpd_response_error_fmt(const char *fn, size_t line,
    rvl_httpd_response_t *response, unsigned int code, const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	int r =
	    _rvl_httpd_response_verror(fn, line, response, code, format, ap);
	va_end(ap);
	return r;
}

int
_rvl_httpd_response_error_missing_param(const char *fn, size_t line,
    rvl_httpd_response_t *response, const char *name)
{
	return _rvl_httpd_response_error_fmt(fn, line, response,
	    RVL_HTTPD_E_MISSING_PARAM, "missing parameter '%s'", name);
}

int
_rvl_httpd_response_error_invalid_param(const char *fn, size_t line,
    rvl_httpd_response_t *response, const char *name)
{
	return _rvl_httpd_response_error_fmt(fn, line, response,
	    RVL_HTTPD_E_INVALID_PARAM, "invalid parameter '%s'", name);
}

// False means that the 400 answer is already in the response, so the caller only has to stop. A
// request without a body passes.
bool
rvl_httpd_request_body_utf8(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response)
{
	const char *body;
	size_t length;
	rvl_httpd_request_body_get(request, &body, &length);
	if (body == nullptr)
		return true;
	// The length of the valid start is also the zero-based offset of the first bad byte: if the
	// third byte is bad, the message says byte 2.
	size_t valid = qf_utf8_valid_length(body, length);
	if (valid == length)
		return true;
	rvl_httpd_response_error_fmt(response, RVL_HTTPD_E_MALFORMED_REQ,
	    "malformed request: the body is not valid UTF-8 (byte %zu)", valid);
	return false;
}

// For a request whose universe was not found: a name in the query string gives 404 and quotes it,
// no name gives 400.
int
_rvl_httpd_response_error_universe(const char *fn, size_t line,
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response)
{
	const char *u = rvl_httpd_request_qs_get(request, "universe");

	if (u != nullptr)
		return _rvl_httpd_response_error_fmt(fn, line, response,
		    RVL_HTTPD_E_NO_SUCH_UNIVERSE, "no such universe '%s'", u);
	return _rvl_httpd_response_error_fmt(fn, line, response,
	    RVL_HTTPD_E_MISSING_PARAM, "missing parameter '%s'", "universe");
}

int
_rvl_httpd_response_error_project(const char *fn, size_t line,
    const char *project_param, rvl_httpd_response_t *response)
{
	if (project_param != nullptr)
		return _rvl_httpd_response_error_fmt(fn, line, response,
		    RVL_HTTPD_E_NO_SUCH_PROJECT, "no such project '%s'",
		    project_param);
	return _rvl_httpd_response_error_fmt(fn, line, response,
	    RVL_HTTPD_E_MISSING_PARAM, "missing parameter '%s'", "project");
}

// code is read as well as written, so the caller must set it first. True means the code was
// replaced, false that the caller's stands. A status of 0 leaves the choice to
// rvl_httpd_error_status.
bool
rvl_httpd_error_reply(
    const rvl_error_t *error, unsigned int *code, unsigned int *status)
{
	int errnum = rvl_error_code(error);
	*status = 0;
	// The request's own failure, as the code that refused it said: a
	// body past one of its bounds is 413 (the message names the bound),
	// a conflict it caused (an attachment of that name already stored)
	// 409; anything else the caller's code when it is a 4xx, else 400.
	if (rvl_error_is_client(error)) {
		if (errnum == EMSGSIZE) {
			*code = RVL_HTTPD_E_MALFORMED_REQ;
			*status = 413;
			return true;
		}
		if (errnum == EEXIST) {
			*code = RVL_HTTPD_E_MALFORMED_REQ;
			*status = 409;
			return true;
		}
		// A caller's RVL_HTTPD_E_NO_SUCH_OBJECT (404) is kept, while RVL_HTTPD_E_INTERNAL_ERROR
		// (500) or a code without a status (0) becomes a malformed request, 400.
		unsigned int given = rvl_httpd_error_status(*code);
		if (given >= 400 && given < 500)
			return false;
		*code = RVL_HTTPD_E_MALFORMED_REQ;
		return true;
	}
	// Every other failure is the server's, whatever its number and
	// whether or not it was marked as its storage's: no space or quota
	// is 507, anything else 503, and the client retries later.
	*code = RVL_HTTPD_E_STATUS_UNAVAIL;
	if (errnum == ENOSPC || errnum == EDQUOT)
		*status = 507;
	return true;
}

// Gives the status that _rvl_httpd_response_error_errno would send, without a response to write
// to. The result is never 0, because rvl_httpd_error_reply leaves a code that has a status.
unsigned int
rvl_httpd_error_reply_status(const rvl_error_t *error, unsigned int code)
{
	unsigned int status = 0;
	(void)rvl_httpd_error_reply(error, &code, &status);
	return status != 0 ? status : rvl_httpd_error_status(code);
}

int
_rvl_httpd_response_error_errno(const char *fn, size_t line,
    rvl_httpd_response_t *response, const struct rvl_error *error,
    unsigned int code)
{
	unsigned int status = 0;
	(void)rvl_httpd_error_reply(error, &code, &status);
	const char *message = rvl_error_message(error);
	// An error without a message falls back to the text of the code chosen above, or to the
	// session's refusal for the two credential codes.
	int n = message[0] != '\0'
	    ? _rvl_httpd_response_error_printf(
	          fn, line, response, code, message)
	    : _rvl_httpd_response_error(fn, line, response, code);
	// This must follow the writer, which sets the status from the code: for a full disk it sets
	// 503, and only this call makes it 507.
	if (status != 0)
		rvl_httpd_response_status_code_set(
		    response, (rvl_httpd_response_status_code_t)status);
	return n;
}
