// api/symfile asks the symbol store for listings of a project's symbol
// uploads; api/callstack shows a project's call-stack rule sets or
// evaluates a call stack sent by the client against them.
#include <errno.h>
#include <inttypes.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>

#include <atomic>
#include <string>

#include "base/array.h"
#include "base/cbuf.h"
#include "base/escape.h"
#include "base/log.h"
#include "base/uuid.h"
#include "callstack/callstack.h"
#include "console/url.h"
#include "core/smr.h"
#include "http/request_json.h"
#include "rest/rest.h"
#include "symstore/symdb.h"
#include "symstore/symfile.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"

namespace {

// Parses a client's JSON into a symbol store query and answers when that query ends, and runs
// call-stack requests to completion within the handler. For symbol files, the handler checks
// access, builds the query in a heap state, floats the response and starts the query; the callback
// then writes the body, frees the state and completes the response. If the query does not start,
// the handler pins the response again and frees the state itself, so exactly one side releases it.
// Call-stack requests share a state on the handler's stack and split by action into evaluating a
// posted stack or listing rule sets.
#define SYMFILE_ARRAY_MAX 131072

// Frees the first n strings and then the array. A null array with n 0 is fine, which is what an
// absent filter leaves behind.
void
strings_free(char **v, size_t n)
{
	for (size_t i = 0; i < n; i++)
		free(v[i]);
	free(v);
}

// Member `name` of the form, when there, as an array of names: not empty,
// no nulls; "*" anywhere means no filter.
bool
symfile_parse_string_array(json_object *form, const char *name, char ***out,
    size_t *n, rvl_error_t *e)
{
	*out = nullptr;
	*n = 0;
	json_object *a = nullptr;
	// Optional: when the member is missing, a stays null and the outputs keep null and 0, which
	// stand for no filter.
	if (!rvl_request_json_array(
	        &a, form, name, RVL_REQUEST_JSON_OPTIONAL, nullptr))
		return rvl_error_set(e, "expect an array of strings", EINVAL);
	if (a == nullptr)
		return true;
	size_t len = json_object_array_length(a);
	// Refused because a count of 0 already means no filter: a client sending [] would otherwise
	// get everything instead of nothing.
	if (len == 0)
		return rvl_error_set(e, "empty array", EINVAL);
	// Checks the elements before anything is allocated, so these returns have nothing to free. The
	// scan ends at the first "*": ["a","*",7] passes as no filter, while [7,"*"] is refused at the
	// 7.
	for (size_t i = 0; i < len; i++) {
		json_object *el = json_object_array_get_idx(a, i);
		if (el == nullptr)
			return rvl_error_set(
			    e, "invalid tag name null", EINVAL);
		if (!json_object_is_type(el, json_type_string))
			return rvl_error_set(
			    e, "expect an array of strings", EINVAL);
		if (strcmp(json_object_get_string(el), "*") == 0)
			return true;
	}
	// Exactly 131072 names still pass; 131073 give E2BIG. A list with "*" has returned by now,
	// whatever its length.
	if (len > SYMFILE_ARRAY_MAX)
		return rvl_error_set(e, "array length too long", E2BIG);
	char **v = static_cast<char **>(calloc(len, sizeof(char *)));
	if (v == nullptr)
		return rvl_error_set(e, "out of memory", ENOMEM);
	for (size_t i = 0; i < len; i++) {
		// Copies are needed because the strings belong to the JSON document, which
		// symfile_query_build releases before the query runs.
		v[i] = strdup(
		    json_object_get_string(json_object_array_get_idx(a, i)));
		if (v[i] == nullptr) {
			// Only the entries before i are filled: a failure at i = 2 frees v[0], v[1] and the
			// array. The outputs are still null and 0, so the caller's cleanup does not free them
			// again.
			strings_free(v, i);
			return rvl_error_set(e, "out of memory", ENOMEM);
		}
	}
	*out = v;
	*n = len;
	return true;
}

// Reads the optional ids, each a UUID string or an integer, and the two may be mixed in one array.
// It fills q directly, so after a failure the array stays in q until the caller destroys the
// request.
bool
symfile_parse_archive_ids(
    json_object *form, rvl_symdb_symfile_request_t *q, rvl_error_t *e)
{
	json_object *a = nullptr;
	if (!rvl_request_json_array(
	        &a, form, "archive_ids", RVL_REQUEST_JSON_OPTIONAL, nullptr))
		return rvl_error_set(e, "invalid archive id format", EINVAL);
	if (a == nullptr)
		return true;
	size_t len = json_object_array_length(a);
	if (len == 0)
		return rvl_error_set(e, "empty array", EINVAL);
	if (len > SYMFILE_ARRAY_MAX)
		return rvl_error_set(e, "array length too long", E2BIG);
	q->ar_ids = static_cast<uint64_t *>(calloc(len, sizeof(uint64_t)));
	if (q->ar_ids == nullptr)
		return rvl_error_set(e, "out of memory", ENOMEM);
	for (size_t i = 0; i < len; i++) {
		json_object *el = json_object_array_get_idx(a, i);
		if (json_object_is_type(el, json_type_string)) {
			rvl_uuid_t uuid;
			unsigned __int128 v;
			if (!rvl_uuid_from_string(
			        &uuid, json_object_get_string(el)))
				return rvl_error_set(e, "invalid id", EINVAL);
			rvl_uuid_to_u128(&v, &uuid);
			// The query holds 64-bit ids, so the upper half of the 128-bit value must be zero. A
			// value of 2^64 + 5 is refused with ERANGE; cut down, it would name archive 5.
			if ((uint64_t)(v >> 64) != 0)
				return rvl_error_set(e, "id too big", ERANGE);
			q->ar_ids[i] = (uint64_t)v;
		} else if (json_object_is_type(el, json_type_int)) {
			q->ar_ids[i] = (uint32_t)json_object_get_int(el);
		} else {
			return rvl_error_set(
			    e, "invalid archive id format", EINVAL);
		}
		// Counts only the ids already stored, so the count never runs ahead of the filled part
		// when a later element is refused.
		q->num_ar_ids = i + 1;
	}
	return true;
}

// Maps the request's "action" text to the store's action, by exact match. An action that reads
// form members besides "tags" also needs its own branch in symfile_query_build.
const struct {
	const char *name;
	rvl_symdb_symfile_action_t action;
} symfile_actions[] = {
    {"summary", RVL_SYMDB_SYMFILE_ACTION_SUMMARY},
    {"tags", RVL_SYMDB_SYMFILE_ACTION_TAGS},
    {"archives", RVL_SYMDB_SYMFILE_ACTION_ARCHIVES},
    {"symbols", RVL_SYMDB_SYMFILE_ACTION_SYMBOLS},
    {"missing_symbols", RVL_SYMDB_SYMFILE_ACTION_MISSING_SYMBOLS},
};

// Fills q from the request body. On false, e says why and q may hold arrays parsed before the
// failure, so the caller must destroy q in either case.
bool
symfile_query_build(const rvl_httpd_request_t *rq,
    rvl_symdb_symfile_request_t *q, rvl_error_t *e)
{
	*q = {};
	// No body at all selects the compatible form, as a document without an action does; no filters
	// are read for either.
	if (rvl_rest_request_body_empty(rq)) {
		q->compatible_mode = true;
		return true;
	}
	// A null document has two causes, told apart by this flag: ENOMEM becomes a server error in
	// the handler, EINVAL a message to the client.
	bool no_memory;
	json_object *doc = rvl_rest_request_json(rq, &no_memory);
	if (doc == nullptr && no_memory)
		return rvl_error_set(e, rvl_strerror(ENOMEM), ENOMEM);
	if (doc == nullptr)
		return rvl_error_set(e, "invalid json", EINVAL);
	json_object *form = nullptr;
	const char *name = nullptr;
	size_t length;
	bool ok = true;
	// A missing action is the compatible form; one that is no string
	// names no action.
	bool typed = rvl_request_json_string_len(
	    &name, &length, doc, "action", RVL_REQUEST_JSON_OPTIONAL, nullptr);
	if (typed && name == nullptr) {
		q->compatible_mode = true;
	} else {
		bool known = false;
		for (const auto &a : symfile_actions) {
			if (name != nullptr && strcmp(name, a.name) == 0) {
				q->action = a.action;
				known = true;
			}
		}
		// The form object is required with each named action, "summary" included, though its
		// members are optional: {"action":"summary"} fails, {"action":"summary","form":{}} passes.
		if (!known) {
			ok = rvl_error_set(e, "invalid action", EINVAL);
		} else if (!rvl_request_json_object(
		               &form, doc, "form", 0, nullptr)) {
			ok = rvl_error_set(e, "missing form", EINVAL);
		} else {
			ok = symfile_parse_string_array(
			    form, "tags", &q->tags, &q->num_tags, e);
			// Each further member is read only for the actions that use it, and only while ok
			// holds, so the first failure's error stays in e. A "status" sent with "symbols" is
			// ignored, not refused.
			if (ok &&
			    q->action == RVL_SYMDB_SYMFILE_ACTION_ARCHIVES)
				ok = symfile_parse_string_array(form, "status",
				    &q->ar_status, &q->num_ar_status, e);
			if (ok &&
			    q->action == RVL_SYMDB_SYMFILE_ACTION_SYMBOLS)
				ok = symfile_parse_string_array(form, "values",
				    &q->values, &q->num_values, e);
			if (ok &&
			    (q->action == RVL_SYMDB_SYMFILE_ACTION_ARCHIVES ||
			        q->action == RVL_SYMDB_SYMFILE_ACTION_SYMBOLS))
				ok = symfile_parse_archive_ids(form, q, e);
		}
	}
	// Only now may the document go: name and form point into it. What q keeps was copied out.
	json_object_put(doc);
	return ok;
}

// Carries one request from the handler to the callback. It owns the query's arrays but not the
// response, and must be on the heap because the handler returns before the answer is written.
struct handler_symfile_state {
	rvl_httpd_response_t *response;
	rvl_symdb_symfile_request_t query;
};

// Ends a deferred request. A non-null result is the whole body and is freed here; otherwise the
// body is built from e, for instance {"error":{"message":"out of memory","code":12}} where ENOMEM
// is 12.
void
handler_symfile_response(char *result, void *closure, const rvl_error_t *e)
{
	auto *s = static_cast<handler_symfile_state *>(closure);
	rvl_cbuf_t **body = rvl_httpd_response_body_get(s->response);
	if (result != nullptr) {
		rvl_cbuf_append(body, result, strlen(result));
	} else {
		rvl_cbuf_printf(body,
		    "{\"error\":{\"message\":\"%s\",\"code\":%d}}",
		    rvl_rest_json_escaped(rvl_error_message(e)).c_str(),
		    rvl_error_code(e));
	}
	free(result);
	// Kept aside because s is deleted before the response is completed. Completion comes last,
	// once the body is written and nothing of the request is still held.
	rvl_httpd_response_t *r = s->response;
	rvl_symdb_symfile_request_destroy(&s->query);
	delete s;
	rvl_httpd_response_complete(r);
}

// Failures found before the query starts: status 200 and the text alone.
rvl_url_handler_status_t
symfile_fail(rvl_httpd_response_t *r, const char *message)
{
	rvl_log(RVL_LOG_ERROR, "failed: %s\n", message);
	rvl_cbuf_printf(rvl_httpd_response_body_get(r),
	    "{\"error\":{\"message\":\"%s\"}}\n",
	    rvl_rest_json_escaped(message).c_str());
	return RVL_URL_OK;
}

} // namespace

// Releases the arrays of a request that is complete, partly parsed or still zeroed. Resetting it
// to empty makes a second call free nothing.
void
rvl_symdb_symfile_request_destroy(rvl_symdb_symfile_request_t *q)
{
	strings_free(q->tags, q->num_tags);
	strings_free(q->ar_status, q->num_ar_status);
	strings_free(q->values, q->num_values);
	free(q->ar_ids);
	*q = {};
}

// Hands the query to the symbol store as a pointer, so the caller must keep query and closure
// alive until cb has run.
bool
rvl_symfile_json(rvl_project_t *project, rvl_symdb_symfile_request_t *query,
    rvl_symfile_cb_t *cb, void *closure, rvl_error_t *error)
{
	return rvl_symdb_symfile_json(project, query, cb, closure, error);
}

rvl_url_handler_status_t
rvl_url_handler_symfile(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;

	if (!rvl_rest_json_route(q, r, RVL_HTTP_POST))
		return RVL_URL_ERROR;
	if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	rvl_universe_t *u = rvl_httpd_request_universe(q);
	// A universe that does not exist and one the user may not enter get the same answer, so the
	// reply does not reveal which it was.
	if (u == nullptr || !rvl_user_access(rvl_rest_cred_user(&cred), u)) {
		rvl_httpd_response_error_universe(q, r);
		return RVL_URL_ERROR;
	}
	const char *project_name = rvl_httpd_request_qs_get(q, "project");
	if (project_name == nullptr) {
		rvl_httpd_response_error_missing_param(r, "project");
		return RVL_URL_ERROR;
	}
	rvl_project_t *p = rvl_project_find(u, project_name);
	if (p == nullptr) {
		rvl_httpd_response_error_project(project_name, r);
		return RVL_URL_ERROR;
	}
	auto *s = new (std::nothrow) handler_symfile_state();
	if (s == nullptr)
		return symfile_fail(r, "internal allocation failure");
	s->response = r;
	rvl_error_t e = {};
	// Running out of memory is answered as a server error; other parse failures go back through
	// symfile_fail as a message with status 200.
	if (!symfile_query_build(q, &s->query, &e)) {
		rvl_symdb_symfile_request_destroy(&s->query);
		delete s;
		if (rvl_error_code(&e) == ENOMEM) {
			rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
			return RVL_URL_ERROR;
		}
		return symfile_fail(r, rvl_error_message(&e));
	}
	// Has to come before the query starts, since the callback completes the response on its own.
	if (!rvl_httpd_response_float(r)) {
		rvl_symdb_symfile_request_destroy(&s->query);
		delete s;
		return symfile_fail(r, "failed to dispatch event");
	}
	// On true, s belongs to the callback, which deletes it, so neither s nor its query may be
	// touched after this call. On false, the cleanup stays with this handler.
	if (rvl_symfile_json(p, &s->query, handler_symfile_response, s, &e))
		return RVL_URL_DEFERRED;
	// Takes back the float, so that the error below is sent by the handler's normal return.
	rvl_httpd_response_pin(r);
	rvl_symdb_symfile_request_destroy(&s->query);
	delete s;
	return symfile_fail(r, rvl_error_message(&e));
}

namespace {

// What both call-stack actions need, gathered once. The pointers are borrowed, and the struct sits
// on the handler's stack, so neither action may keep it after returning. A query parameter that
// was not sent is null.
struct callstack_request_state {
	const rvl_httpd_request_t *request;
	rvl_httpd_response_t *response;
	rvl_universe_t *universe;
	const char *project, *name, *language, *platform, *fulljson;
	rvl_user_t *user;
};

// Wall-clock time in microseconds: 2 s and 5 us give 2000005. The cast comes before the
// multiplication so that the product is computed in 64 bits.
int64_t
wall_us(void)
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

// Evaluates the posted stack against the project's rules and replies with signature, action,
// latency and log. It writes the answer or the error before returning; nothing is deferred.
void
url_handler_callstack_evaluate(callstack_request_state *st)
{
	rvl_httpd_response_t *r = st->response;
	if (rvl_httpd_request_method_get(st->request) != RVL_HTTP_POST) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		// Set after the error call, so that 405 stands in place of the status that call chose.
		rvl_httpd_response_status_code_set(r, 405);
		return;
	}
	if (st->project == nullptr) {
		rvl_httpd_response_error_missing_param(r, "project");
		return;
	}
	if (st->universe == nullptr ||
	    !rvl_user_access(st->user, st->universe)) {
		rvl_httpd_response_error_universe(st->request, r);
		return;
	}
	rvl_project_t *p = rvl_project_find(st->universe, st->project);
	if (p == nullptr) {
		rvl_httpd_response_error_project(st->project, r);
		return;
	}
	rvl_error_t e = {};
	rvl_callstack_rules_t *rules = rvl_callstack_project_rules(p);
	rvl_callstack_t *cs = rules != nullptr
	    ? rvl_callstack_create(
	          rules, st->name, st->language, st->platform, &e)
	    : nullptr;
	rvl_cbuf_t *log = cs != nullptr ? rvl_cbuf_create(0) : nullptr;
	if (log == nullptr) {
		if (cs != nullptr)
			rvl_callstack_destroy(cs);
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return;
	}
	// The call stack gets the address of the local variable, not just the buffer, so log must
	// outlive cs; hence the order of the two destroy calls at the end.
	rvl_callstack_logbuf_set(cs, &log);
	if (st->fulljson != nullptr && strcasecmp(st->fulljson, "true") == 0)
		rvl_callstack_setopt(cs, RVL_CALLSTACK_OPT_VERBOSE, true);
	// thread and source only point into doc and hold no reference of their own. doc alone is
	// released, after the evaluation.
	json_object *doc = nullptr, *thread = nullptr, *source = nullptr;
	bool no_memory = false;
	if (rvl_rest_request_body_empty(st->request)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_EMPTY_BODY);
	} else if (!rvl_httpd_request_body_utf8(st->request, r)) {
		// Frame names are echoed in the evaluation log: refused.
	} else if ((doc = rvl_rest_request_json(st->request, &no_memory)) ==
	    nullptr) {
		rvl_httpd_response_error(r,
		    no_memory ? RVL_HTTPD_E_OOM : RVL_HTTPD_E_MALFORMED_REQ);
	} else {
		// The thread itself (a report's threads or a bare stack), or an
		// object holding it as "thread" beside its "sourceCode".
		if (!json_object_is_type(doc, json_type_object) ||
		    !json_object_object_get_ex(doc, "thread", &thread))
			thread = doc;
		else
			json_object_object_get_ex(doc, "sourceCode", &source);
		// The clock starts after the body is parsed as JSON, so the latency covers loading the
		// stack and evaluating it, but not making the signature.
		int64_t start = wall_us();
		if (!rvl_callstack_set_from_json(cs, thread, source, &e) ||
		    !rvl_callstack_evaluate(cs, 0, &e)) {
			// A stack of the wrong shape is the request's; an
			// evaluation that ran out of memory is the server's.
			rvl_httpd_response_error_errno(
			    r, &e, RVL_HTTPD_E_MALFORMED_REQ);
		} else {
			int64_t latency = wall_us() - start;
			// Room for 64 characters and the terminator; it starts empty, so it is a valid string
			// from the outset.
			char sig[65] = "";
			rvl_callstack_action_t verdict =
			    rvl_callstack_signature_string(sig, cs);
			size_t n = rvl_cbuf_length(log);
			// Copied by length to gain the terminator that %s needs. The log goes into the reply
			// unquoted, as JSON in its own right, and an empty one becomes null to keep the reply
			// valid.
			std::string logdoc(rvl_cbuf_memory(log, nullptr), n);
			rvl_cbuf_printf(rvl_httpd_response_body_get(r),
			    "{\"response\":\"ok\", \"signature\": \"%s\", "
			    "\"action\": \"%s\", \"eval_latency\": \"%" PRId64
			    " us\", \"log\":%s}\n",
			    rvl_rest_json_escaped(sig).c_str(),
			    rvl_callstack_action_string(verdict), latency,
			    logdoc.empty() ? "null" : logdoc.c_str());
		}
	}
	if (doc != nullptr)
		json_object_put(doc);
	rvl_callstack_destroy(cs);
	rvl_cbuf_destroy(log);
}

// Lists the project's rule sets, narrowed by name, language and platform as given in the query
// string.
void
url_handler_callstack_get(callstack_request_state *st)
{
	rvl_httpd_response_t *r = st->response;
	if (rvl_httpd_request_method_get(st->request) != RVL_HTTP_GET) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(r, 405);
		return;
	}
	// Without a universe of the request there is nothing to show, and a
	// universe named that does not exist is answered so. Another tenant's
	// is answered as one that does not exist.
	if (st->universe == nullptr ||
	    !rvl_user_access(st->user, st->universe)) {
		if (rvl_httpd_request_qs_get(st->request, "universe") !=
		    nullptr)
			rvl_httpd_response_error_universe(st->request, r);
		return;
	}
	rvl_project_t *p = st->project != nullptr
	    ? rvl_project_find(st->universe, st->project)
	    : nullptr;
	if (p == nullptr) {
		rvl_httpd_response_error_project(st->project, r);
		return;
	}
	rvl_error_t e = {};
	rvl_smr_section_t smr;
	// Opened before the rules are read and held until the sets have been written out and their
	// array destroyed. The early return below has to end it too.
	rvl_smr_begin(&smr);
	rvl_callstack_rules_t *rules = rvl_callstack_project_rules(p);
	rvl_array *sets = rules != nullptr
	    ? rvl_callstack_rules_get(
	          rules, st->name, st->language, st->platform, &e)
	    : nullptr;
	if (sets == nullptr) {
		rvl_smr_end(&smr);
		rvl_httpd_response_error_printf(r, RVL_HTTPD_E_MALFORMED_REQ,
		    rules == nullptr ? "project rulesets are not available"
		                     : rvl_error_message(&e));
		return;
	}
	rvl_cbuf_t **body = rvl_httpd_response_body_get(r);
	rvl_cbuf_printf(body, "{\"rulesets\":[");
	bool first = true;
	for (uint32_t i = 0; i < sets->length; i++) {
		rvl_cbuf_t *one = rvl_cbuf_create(0);
		rvl_error_t re = {};
		// A rule set that cannot be converted is logged and left out; the rest are still sent.
		// Each gets its own buffer, so a half-written one never reaches the body.
		if (one == nullptr ||
		    !rvl_callstack_ruleset_to_json(&one,
		        static_cast<rvl_callstack_ruleset_t *>(sets->value[i]),
		        &re)) {
			rvl_log(RVL_LOG_WARNING, "error: %s\n",
			    one == nullptr ? "out of memory"
			                   : rvl_error_message(&re));
		} else {
			if (!first)
				rvl_cbuf_append(body, ",", 1);
			rvl_cbuf_append(body, rvl_cbuf_memory(one, nullptr),
			    rvl_cbuf_length(one));
			// Cleared only after a set is written, so commas stay right when one is skipped: if
			// the first of three fails, the reply is [second,third] with no leading comma.
			first = false;
		}
		if (one != nullptr)
			rvl_cbuf_destroy(one);
	}
	rvl_cbuf_printf(body, "]}");
	rvl_array_destroy(sets);
	rvl_smr_end(&smr);
}

} // namespace

// Authenticates, gathers the parameters and picks the action. It returns RVL_URL_OK for refusals
// too, as the error is already in the response.
rvl_url_handler_status_t
rvl_url_handler_callstack(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;

	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	// Evaluating runs client stacks against the rules: a user's session
	// only, never a token or the address rule alone.
	if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION) ||
	    rvl_rest_cred_user(&cred) == nullptr) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_OK;
	}
	callstack_request_state st = {};
	st.request = q;
	st.response = r;
	st.universe = rvl_httpd_request_universe(q);
	st.project = rvl_httpd_request_qs_get(q, "project");
	st.name = rvl_httpd_request_qs_get(q, "name");
	st.language = rvl_httpd_request_qs_get(q, "language");
	st.platform = rvl_httpd_request_qs_get(q, "platform");
	st.fulljson = rvl_httpd_request_qs_get(q, "fulljson");
	st.user = rvl_rest_cred_user(&cred);
	const char *action = rvl_httpd_request_qs_get(q, "action");
	// Evaluating is the default when no action is given. Each action checks its own method:
	// evaluate takes POST, get takes GET.
	if (action == nullptr || strcmp(action, "evaluate") == 0)
		url_handler_callstack_evaluate(&st);
	else if (strcmp(action, "get") == 0)
		url_handler_callstack_get(&st);
	else
		rvl_httpd_response_error_invalid_param(r, "action");
	return RVL_URL_OK;
}
