// api/query: runs a JSON query document on the query units and answers
// with the result in a small envelope, or describes a project's columns.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <new>
#include <string>

#include <json-c/json.h>
#include <zlib.h>

#include "base/cbuf.h"
#include "base/config.h"
#include "tenancy/attribute.h"
#include "tenancy/issue.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "tenancy/session.h"
#include "base/escape.h"
#include "api/api.h"
#include "http/credentials.h"
#include "console/url.h"
#include "base/log.h"
#include "objstore/ns.h"
#include "tenancy/glue.h"
#include "tenancy/query_json.h"

namespace {

// Answers above this size are worth deflating.
constexpr size_t compress_threshold = 0x20000;

// Wall-clock time in microseconds; 2 s and 5 us give 2000005. The seconds are widened before the
// multiplication so that the product is formed in 64 bits.
uint64_t
now_us()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

// What the answer needs after the handler has returned. handler_query_response deletes it once a
// run has started; until then rvl_url_handler_query does.
struct handler_state {
	const rvl_httpd_request_t *request;
	rvl_httpd_response_t *response;
	rvl_user_t *user;
	rvl_project_t *project;
	rvl_universe_t *universe;
	// An API token's query: the token reads its own project only, so
	// the navigation names no other.
	bool token;
	// When the handler began, so the reported latency includes authentication and the checks
	// before the run.
	uint64_t us;
	rvl_tsc_t tsc;    // 0 when the project's query histogram is off
	std::string text; // the query document, NUL-terminated
};

bool
append(rvl_cbuf_t **b, const char *text)
{
	return rvl_cbuf_append(b, text, strlen(text));
}

// Appends text as a JSON string, quotes included.
bool
append_string(rvl_cbuf_t **b, const char *text)
{
	char *escaped = nullptr;
	// A NULL text is written as an empty string, so the envelope stays valid JSON. A failure part
	// way leaves bytes in the buffer, and the callers reset the body for that.
	if (!rvl_string_json_escape(&escaped, text != nullptr ? text : ""))
		return false;
	bool ok = rvl_cbuf_append(b, "\"", 1) && append(b, escaped) &&
	    rvl_cbuf_append(b, "\"", 1);
	free(escaped);
	return ok;
}

// State of the name list between calls of navigation_name: first decides on the comma, and ok
// stays false once an append has failed.
struct navigation {
	rvl_cbuf_t **b;
	bool first;
	bool ok;
};

void
navigation_name(const char *name, void *cl)
{
	auto *n = static_cast<navigation *>(cl);
	// The callback returns nothing, so it cannot stop the walk; after a failure the remaining
	// calls append nothing. The names a and b come out as "a","b".
	if (!n->first)
		n->ok = n->ok && rvl_cbuf_append(n->b, ",", 1);
	n->first = false;
	n->ok = n->ok && append_string(n->b, name);
}

bool
accepts_deflate(const rvl_httpd_request_t *request)
{
	const char *ae =
	    rvl_httpd_request_header_get(request, "Accept-Encoding");
	// A plain substring search, so "gzip, deflate, br" matches; without the header the answer
	// stays uncompressed.
	return ae != nullptr && strstr(ae, "deflate") != nullptr;
}

// Replaces the body by its zlib form when that works out completely;
// otherwise the body stays as it is.
void
body_deflate(rvl_httpd_response_t *response)
{
	rvl_cbuf_t **body = rvl_httpd_response_body_get(response);
	size_t length;
	char *plain = rvl_cbuf_memory(*body, &length);
	// The whole stream has to fit, because deflate is called once and not in a loop: a body of
	// 200000 bytes gets room for 300000. If that is too little, the plain body is kept.
	size_t capacity = length + length / 2;
	z_stream z = {};
	if (deflateInit(&z, 6) != Z_OK) {
		rvl_log(RVL_LOG_ERROR, "Failed to initialize compression\n");
		return;
	}
	auto *out = static_cast<unsigned char *>(malloc(capacity));
	if (out == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Allocation error\n");
		deflateEnd(&z);
		return;
	}
	z.next_in = reinterpret_cast<unsigned char *>(plain);
	z.avail_in = (uInt)length;
	z.next_out = out;
	z.avail_out = (uInt)capacity;
	int r = deflate(&z, Z_FINISH);
	const char *failure = nullptr;
	// With Z_FINISH only Z_STREAM_END means a complete stream. Input left over or any other result
	// counts as a failure, even if some output was produced.
	if (r == Z_STREAM_ERROR)
		failure = "Compression error\n";
	else if (z.avail_in != 0)
		failure = "Compression took too many steps\n";
	else if (r != Z_STREAM_END)
		failure = "Compression didn't finish\n";
	// What was used of the buffer: a capacity of 300000 with 260000 left over gives 40000 bytes.
	size_t produced = capacity - z.avail_out;
	// Called on each path to release zlib's state; its own failure is reported only when nothing
	// failed earlier.
	if (deflateEnd(&z) != Z_OK && failure == nullptr)
		failure = "Compression didn't finalize\n";
	if (failure != nullptr) {
		rvl_log(RVL_LOG_ERROR, "%s", failure);
		free(out);
		return;
	}
	// The plain body is given up only now that the compressed form is complete. Each earlier
	// return leaves it in place and sets no Content-Encoding.
	rvl_cbuf_reset(*body, nullptr);
	if (!rvl_cbuf_append(body, out, produced)) {
		// The plain text is gone with the reset: say so rather than
		// send half an answer.
		rvl_cbuf_reset(*body, nullptr);
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
	} else {
		rvl_httpd_response_header_set(
		    response, "Content-Encoding", "deflate");
	}
	free(out);
}

// The end of a started query: it writes one answer, frees result and stats, deletes the state and
// completes the response. The error is read only when there is no result.
void
handler_query_response(
    char *result, char *stats, void *closure, const rvldb_error *error)
{
	auto *st = static_cast<handler_state *>(closure);
	rvl_cbuf_t **b = rvl_httpd_response_body_get(st->response);

	if (result != nullptr) {
		char head[128];
		uint64_t latency = now_us() - st->us;
		// Read when the answer is built, not when the query began. The atomic load is there
		// because the counter may be advanced by another thread.
		uint64_t tx = __atomic_load_n(
		    &st->project->ns->next_txid, __ATOMIC_ACQUIRE);
		bool ok = append(b, "{\"_\" : {\"user\":") &&
		    append_string(b,
		        st->user != nullptr ? st->user->username
		                            : "(nouser)") &&
		    append(b, ",\"project\":") &&
		    append_string(b, st->project->name);
		snprintf(head, sizeof head,
		    ",\"tx\":%lu,\"universe\":", (unsigned long)tx);
		ok = ok && append(b, head) &&
		    append_string(b, st->universe->name);
		snprintf(head, sizeof head,
		    ",\"latency\":\"%ld us\",\"runtime\":", (long)latency);
		ok = ok && append(b, head) &&
		    append(b, stats != nullptr ? stats : "{}") &&
		    append(b, ",\"navigation\":[");
		// Starts from the outcome so far, so an earlier failed append keeps the names from being
		// written, and n.ok carries the result back.
		navigation n = {b, true, ok};
		if (st->token)
			navigation_name(st->project->name, &n);
		else
			rvl_project_foreach_name(
			    st->universe, navigation_name, &n);
		// The result goes in unescaped, as the stats did above: both are taken as finished JSON,
		// where quoting would turn them into strings.
		ok = n.ok && append(b, "]},\"response\":") &&
		    append(b, result) && append(b, "}");
		if (!ok) {
			rvl_cbuf_reset(*b, nullptr);
			rvl_httpd_response_error(st->response, RVL_HTTPD_E_OOM);
		} else if (rvl_config_query_compress &&
		    rvl_cbuf_length(*b) > compress_threshold &&
		    accepts_deflate(st->request)) {
			// Reached only above 0x20000, that is 131072 bytes; a body of exactly that size goes
			// out plain. The request was kept in the state for this header check.
			body_deflate(st->response);
		}
		// Counted for each query that gave a result, even if the envelope could not be built. It
		// goes with rvl_project_query_started in the handler, which set tsc.
		rvl_project_query_answered(st->project, latency, st->tsc);
	} else if (error->error == RVL_RVLDB_E_WRITE_DENIED) {
		rvl_httpd_response_error(
		    st->response, RVL_HTTPD_E_ACCESS_DENIED);
	} else if (error->error == ENOMEM) {
		// The server's failure: the client asks again later.
		rvl_cbuf_reset(*b, nullptr);
		rvl_httpd_response_error(st->response, RVL_HTTPD_E_OOM);
	} else {
		char code[48];
		// Begins with the quote that closes the message, so error 5 ends the text with
		// ","code":5}}. The longest 64-bit number makes 31 characters, which fits the buffer.
		snprintf(code, sizeof code, "\",\"code\":%llu}}",
		    (unsigned long long)error->error);
		char *escaped = nullptr;
		if (!rvl_string_json_escape(&escaped,
		        error->message != nullptr ? error->message
		                                  : "query failed") ||
		    !append(b, "{\"error\":{\"message\":\"") ||
		    !append(b, escaped) || !append(b, code)) {
			rvl_cbuf_reset(*b, nullptr);
			rvl_httpd_response_error(st->response, RVL_HTTPD_E_OOM);
		}
		// Still NULL if the escape failed before it allocated, which free accepts.
		free(escaped);
	}
	rvldb_qvm_pp_text_free(result);
	free(stats);
	// Copied out because the state is deleted first; completing the response is the last step,
	// after everything that uses it.
	rvl_httpd_response_t *response = st->response;
	delete st;
	rvl_httpd_response_complete(response);
}

rvl_url_handler_status_t
describe(const rvl_httpd_request_t *request, rvl_httpd_response_t *response,
    rvl_project_t *project)
{
	rvl_cbuf_t **b = rvl_httpd_response_body_get(response);
	const char *table = rvl_httpd_request_qs_get(request, "table");
	const char *disabled = rvl_httpd_request_qs_get(request, "disabled");
	// Only the exact text "true" sets the flag; "1" or "TRUE" counts as not given.
	uint32_t flags =
	    disabled != nullptr && strcmp(disabled, "true") == 0 ? 1 : 0;

	// Checked before anything is appended, so the refusal does not land behind a started document.
	// No table at all means "objects".
	if (table != nullptr && strcmp(table, "objects") != 0 &&
	    strcmp(table, "issues") != 0) {
		rvl_httpd_response_error_invalid_param(response, "table");
		return RVL_URL_ERROR;
	}
	bool ok = append(b, "{\"describe\":");
	if (table == nullptr || strcmp(table, "objects") == 0)
		ok = ok && rvl_attribute_set_json(b, project, flags);
	else
		ok = ok && rvl_issues_set_json(b, project, flags, true);
	if (!ok || !append(b, "}")) {
		rvl_cbuf_reset(*b, nullptr);
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}

} // namespace

bool
rvl_api_caller_get(const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, unsigned long mask,
    rvl_api_caller_t *caller)
{
	rvl_cred_t cred;
	*caller = {};
	if (!rvl_httpd_authenticate(&cred, request, mask)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_INVALID_TOKEN);
		return false;
	}
	caller->token = cred.token;
	// Stays NULL for a caller without a session, and also when the session no longer yields a
	// user.
	caller->user = cred.session != nullptr
	    ? rvl_session_user_get(cred.session)
	    : nullptr;
	caller->universe = rvl_httpd_request_universe(request);
	caller->trusted = rvl_cred_trusted(&cred);
	// A token reads its project's universe only: another is answered as
	// one that does not exist, whatever projects it holds. A session whose
	// user is gone meanwhile reaches none.
	const bool access = caller->trusted ||
	    (caller->token.present
	            ? caller->token.project != nullptr &&
	                caller->token.project->universe == caller->universe
	            : caller->user != nullptr &&
	                rvl_user_access(caller->user, caller->universe));
	// One answer for a universe that does not exist and one the caller may not enter, so the two
	// cannot be told apart. Even a trusted caller needs an existing universe.
	if (caller->universe == nullptr || !access) {
		rvl_httpd_response_error_universe(request, response);
		return false;
	}
	return true;
}

bool
rvl_api_caller_may_write(const rvl_api_caller_t *caller)
{
	// Has to come before the test of trusted: a token never writes, whatever else is set in the
	// caller.
	if (caller->token.present)
		return false;
	return caller->trusted ||
	    (caller->user != nullptr &&
	        rvl_user_role(caller->user, RVL_USER_ROLE_MEMBER));
}

rvl_project_t *
rvl_api_project_get(rvl_httpd_response_t *response,
    const rvl_api_caller_t *caller, const char *name)
{
	rvl_project_t *p = name != nullptr
	    ? rvl_project_find(caller->universe, name)
	    : nullptr;
	// A missing name and an unknown one take the same path; the error call gets the name, possibly
	// NULL.
	if (p == nullptr) {
		rvl_httpd_response_error_project(name, response);
		return nullptr;
	}
	// The universe check let the token in for the whole universe. This narrows it to its own
	// project, so a token bound to A is refused when it names B beside it.
	if (caller->token.present && caller->token.project != p) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_INVALID_TOKEN);
		return nullptr;
	}
	return p;
}

rvl_url_handler_status_t
rvl_url_handler_query(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	uint64_t start = now_us();
	if (rvl_httpd_request_method_get(request) != RVL_HTTP_POST) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		// Set after the error call, so that 405 is the status that stands.
		rvl_httpd_response_status_code_set(response, 405);
		return RVL_URL_ERROR;
	}
	rvl_api_caller_t caller;
	if (!rvl_api_caller_get(request, response,
	        RVL_CRED_F_SESSION | RVL_TOKEN_C_QUERY_POST, &caller))
		return RVL_URL_ERROR;
	rvl_project_t *p = rvl_api_project_get(
	    response, &caller, rvl_httpd_request_qs_get(request, "project"));
	if (p == nullptr)
		return RVL_URL_ERROR;

	const char *action = rvl_httpd_request_qs_get(request, "action");
	// Answered before the body is looked at, so describe works with an empty one.
	if (action != nullptr && strcmp(action, "describe") == 0)
		return describe(request, response, p);

	const char *body;
	size_t length;
	rvl_httpd_request_body_get(request, &body, &length);
	if (body == nullptr || length == 0) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_EMPTY_BODY);
		return RVL_URL_ERROR;
	}
	// Texts of a query are compared with, and stored as, UTF-8.
	if (!rvl_httpd_request_body_utf8(request, response))
		return RVL_URL_ERROR;
	auto *st = new (std::nothrow) handler_state();
	if (st == nullptr) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	st->request = request;
	st->response = response;
	st->user = caller.user;
	st->project = p;
	st->universe = caller.universe;
	st->token = caller.token.present;
	st->us = start;
	rvl_project_query_started(p, &st->tsc);
	// Copied with its length, which also adds the terminator that the run call needs; the query
	// then does not depend on the request's body.
	st->text.assign(body, length);
	// A token or a trusted caller may have no user to record the project for.
	if (caller.user != nullptr)
		rvl_user_project_set(caller.user, (uint32_t)p->id);
	// Has to come before the run, since the callback completes the response itself and may do so
	// once the query has started.
	if (!rvl_httpd_response_float(response)) {
		delete st;
		rvl_httpd_response_error(response, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	rvldb_error e = {};
	// When this returns true the callback owns the state and may already have deleted it, so
	// nothing below may use it. False relies on the callback not being called, because the state
	// is then deleted here.
	if (rvl_rvldb_json_run(p, st->text.c_str(),
	        rvl_api_caller_may_write(&caller), handler_query_response, st,
	        &e))
		return RVL_URL_DEFERRED;
	// Takes back the float, so that this error is sent through the return value as for any refusal
	// above.
	rvl_httpd_response_pin(response);
	delete st;
	rvl_httpd_response_error_printf(response, RVL_HTTPD_E_INTERNAL_ERROR,
	    e.message != nullptr ? e.message : "query failed");
	return RVL_URL_ERROR;
}
