// api/issue: one issue as text (GET), or a batch change of the state,
// tickets and tags of issues by fingerprint (POST), written back and
// published to the watchers.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <json-c/json.h>

#include "api/api.h"
#include "base/cbuf.h"
#include "base/escape.h"
#include "base/log.h"
#include "console/url.h"
#include "http/credentials.h"
#include "tenancy/issue.h"
#include "tenancy/project.h"
#include "tenancy/query_json.h"
#include "tenancy/user.h"
#include "http/request_json.h"
#include "base/json_access.h"

namespace {

using json_ptr = std::unique_ptr<json_object, int (*)(json_object *)>;

bool
append(rvl_cbuf_t **b, const std::string &text)
{
	return rvl_cbuf_append(b, text.data(), text.size());
}

std::string
json_string(const char *text)
{
	char *escaped = nullptr;
	if (!rvl_string_json_escape(&escaped, text) || escaped == nullptr)
		return "\"\"";
	std::string out = std::string("\"") + escaped + "\"";
	free(escaped);
	return out;
}

// The ticket text the issue parser reads back: a backslash before each
// double quote, which it drops again. (A full JSON escape would not come
// back whole: the parser undoes only the quotes.)
std::string
quote_escape(const char *json)
{
	std::string out;
	for (const char *p = json; *p != '\0'; p++) {
		if (*p == '"')
			out += '\\';
		out += *p;
	}
	return out;
}

struct change {
	bool publish = true;
	uint64_t seq = 0;
	const char *state = nullptr;
	bool tags = false;
	rvl_issue_semantic_t tags_action = RVL_ISSUE_S_SET;
	const char *tags_value = nullptr;
	bool ticket = false;
	rvl_issue_semantic_t ticket_action = RVL_ISSUE_S_SET;
	rvl_issue_semantic_t assignee = RVL_ISSUE_S_UNION;
	std::string ticket_value;
};

// A semantic word of a member; false (with the error written) when the
// member is present but not one of the four words.
bool
semantic(rvl_httpd_response_t *r, json_object *obj, const char *member,
    const char *name, rvl_issue_semantic_t *out, bool *present)
{
	const char *text = nullptr;
	size_t len = 0;
	bool typed = rvl_request_json_string_len(
	    &text, &len, obj, member, RVL_REQUEST_JSON_OPTIONAL, nullptr);
	*present = !typed || text != nullptr;
	if (!*present)
		return true;
	if (text == nullptr || *text == '\0' ||
	    !rvl_issue_semantic_from_string(text, out)) {
		rvl_httpd_response_error_invalid_param(r, name);
		return false;
	}
	return true;
}

// Checks and reads the members other than "project" and "fingerprint";
// false with the error written.
bool
change_parse(rvl_httpd_response_t *r, json_object *doc, change *c)
{
	int64_t seq = (int64_t)c->seq;
	rvl_error_t refusal = {};
	if (!rvl_request_json_bool(&c->publish, doc, "publish",
	        RVL_REQUEST_JSON_OPTIONAL, &refusal) ||
	    !rvl_request_json_int64(
	        &seq, doc, "seq", RVL_REQUEST_JSON_OPTIONAL, &refusal)) {
		rvl_request_json_refuse(r, &refusal);
		return false;
	}
	c->seq = (uint64_t)seq;
	return true;
}

bool
state_parse(rvl_httpd_response_t *r, json_object *doc, change *c)
{
	size_t len = 0;
	// A state that is not a string is answered as a missing one.
	if (!rvl_request_json_string_len(&c->state, &len, doc, "state",
	        RVL_REQUEST_JSON_OPTIONAL, nullptr)) {
		rvl_httpd_response_error_missing_param(r, "state");
		return false;
	}
	if (c->state == nullptr)
		return true;
	if (*c->state == '\0') {
		rvl_httpd_response_error_invalid_param(r, "state");
		return false;
	}
	return true;
}

bool
tags_parse(rvl_httpd_response_t *r, json_object *doc, change *c)
{
	json_object *tags = nullptr;
	if (!rvl_request_json_object(
	        &tags, doc, "tags", RVL_REQUEST_JSON_OPTIONAL, nullptr)) {
		rvl_httpd_response_error_invalid_param(r, "tags");
		return false;
	}
	if (tags == nullptr)
		return true;
	bool present;
	if (!semantic(
	        r, tags, "action", "tags.action", &c->tags_action, &present))
		return false;
	if (!present) {
		rvl_httpd_response_error_missing_param(r, "tags.action");
		return false;
	}
	c->tags = true;
	if (c->tags_action == RVL_ISSUE_S_RESET)
		return true;
	rvl_error_t refusal = {};
	size_t len = 0;
	if (!rvl_request_json_string_len(
	        &c->tags_value, &len, tags, "value", 0, &refusal)) {
		if (rvl_error_code(&refusal) == ENOENT)
			rvl_httpd_response_error_missing_param(r, "tags.value");
		else
			rvl_httpd_response_error_invalid_param(r, "tags.value");
		return false;
	}
	if (len == 0) {
		rvl_httpd_response_error_invalid_param(r, "tags.value");
		return false;
	}
	rvl_log(RVL_LOG_DEBUG, "VALUE SET: [%s]\n", c->tags_value);
	return true;
}

bool
ticket_parse(rvl_httpd_response_t *r, json_object *doc, change *c)
{
	json_object *ticket = nullptr, *v = nullptr;
	if (!rvl_request_json_object(
	        &ticket, doc, "ticket", RVL_REQUEST_JSON_OPTIONAL, nullptr)) {
		rvl_httpd_response_error_invalid_param(r, "ticket");
		return false;
	}
	if (ticket == nullptr)
		return true;
	bool present;
	if (!semantic(r, ticket, "action", "ticket.action", &c->ticket_action,
	        &present))
		return false;
	c->ticket = true;
	if (c->ticket_action != RVL_ISSUE_S_RESET) {
		rvl_error_t refusal = {};
		bool typed =
		    rvl_request_json_array(&v, ticket, "value", 0, &refusal);
		if (!typed && rvl_error_code(&refusal) == ENOENT) {
			rvl_httpd_response_error_missing_param(
			    r, "ticket.value");
			return false;
		}
		const char *text = typed
		    ? rvl_json_text(v, JSON_C_TO_STRING_PLAIN, nullptr)
		    : nullptr;
		if (typed && text == nullptr) {
			rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
			return false;
		}
		if (text == nullptr || *text == '\0') {
			rvl_httpd_response_error_invalid_param(
			    r, "ticket.value");
			return false;
		}
		c->ticket_value = quote_escape(text);
		rvl_log(
		    RVL_LOG_DEBUG, "VALUE SET: %s\n", c->ticket_value.c_str());
	}
	return semantic(
	    r, ticket, "assignee", "ticket.assignee", &c->assignee, &present);
}

// Applies the change to one issue and writes its results entry.
bool
issue_change(
    rvl_cbuf_t **b, rvl_project_t *p, const char *fingerprint, const change &c)
{
	rvl_error_t e;
	rvl_issue_t *issue =
	    rvl_issue_create(p, fingerprint, c.seq, RVL_ISSUE_F_LENIENT, &e);
	bool ok = issue != nullptr;
	if (ok && c.state != nullptr)
		ok = rvl_issue_state_set_from_string(issue, c.state, &e);
	if (ok && c.ticket)
		ok = rvl_issue_ticket_from_string(issue, c.ticket_action,
		    c.assignee, c.ticket_value.c_str(), c.publish ? 1 : 0, &e);
	if (ok && c.tags)
		ok = rvl_issue_tags_from_string(
		    issue, c.tags_action, c.tags_value, &e);
	if (ok)
		ok = rvl_issue_flush(issue, 0, &e);
	size_t mark = rvl_cbuf_length(*b);
	if (ok && !rvl_issue_render(b, issue, RVL_ISSUE_RENDER_FORMAT_JSON)) {
		ok = false;
		rvl_error_set(&e, "failed rendering issue", ENOMEM);
	}
	if (ok && c.publish)
		rvl_issue_publish(issue);
	if (issue != nullptr)
		rvl_issue_destroy(issue);
	if (ok)
		return true;
	// Whatever a failed render left is dropped with the bytes after the
	// mark: the body is rebuilt up to it.
	if (rvl_cbuf_length(*b) != mark) {
		size_t length;
		std::string keep(rvl_cbuf_memory(*b, &length), mark);
		rvl_cbuf_reset(*b, nullptr);
		if (!append(b, keep))
			return false;
	}
	return append(b,
	    "{\"fingerprint\":" + json_string(fingerprint) +
	        ",\"error\":" + json_string(rvl_error_message(&e)) + "}");
}

rvl_url_handler_status_t
handler_issue_set(const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, const rvl_api_caller_t *caller)
{
	// Changing issues is a member's work; guests only read them.
	if (!rvl_api_caller_may_write(caller)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_ERROR;
	}
	const char *body;
	size_t length;
	rvl_httpd_request_body_get(request, &body, &length);
	if (body == nullptr || length == 0) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_EMPTY_BODY);
		return RVL_URL_ERROR;
	}
	json_ptr doc(rvl_rvldb_json_parse(std::string(body, length).c_str()),
	    json_object_put);
	if (doc == nullptr ||
	    !json_object_is_type(doc.get(), json_type_object)) {
		rvl_httpd_response_error_printf(
		    response, RVL_HTTPD_E_MALFORMED_REQ, "json parse error");
		return RVL_URL_ERROR;
	}
	change c;
	if (!change_parse(response, doc.get(), &c))
		return RVL_URL_ERROR;
	// A project that is missing or no string is a missing parameter.
	const char *project = nullptr;
	size_t project_length = 0;
	if (!rvl_request_json_string_len(
	        &project, &project_length, doc.get(), "project", 0, nullptr)) {
		rvl_httpd_response_error_missing_param(response, "project");
		return RVL_URL_ERROR;
	}
	if (project_length == 0) {
		rvl_httpd_response_error_invalid_param(response, "project");
		return RVL_URL_ERROR;
	}
	rvl_project_t *p = rvl_api_project_get(response, caller, project);
	if (p == nullptr)
		return RVL_URL_ERROR;
	if (!state_parse(response, doc.get(), &c) ||
	    !tags_parse(response, doc.get(), &c) ||
	    !ticket_parse(response, doc.get(), &c))
		return RVL_URL_ERROR;
	json_object *fps = nullptr;
	if (!rvl_request_json_array(
	        &fps, doc.get(), "fingerprint", 0, nullptr)) {
		rvl_httpd_response_error_missing_param(response, "fingerprint");
		return RVL_URL_ERROR;
	}
	rvl_cbuf_t **b = rvl_httpd_response_body_get(response);
	bool ok = append(b, "{\"results\":[");
	bool first = true;
	size_t n = json_object_array_length(fps);
	for (size_t i = 0; ok && i < n; i++) {
		// Elements that are no text, or empty, name no issue.
		const char *text = nullptr;
		size_t text_length = 0;
		if (!rvl_json_get_string_len(&text, &text_length,
		        json_object_array_get_idx(fps, i), nullptr, nullptr) ||
		    text_length == 0)
			continue;
		if (!first)
			ok = append(b, ",");
		first = false;
		ok = ok && issue_change(b, p, text, c);
	}
	if (!ok || !append(b, "]}")) {
		rvl_cbuf_reset(*b, nullptr);
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}

rvl_url_handler_status_t
handler_issue_get(const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, const rvl_api_caller_t *caller)
{
	// A missing parameter or an unknown fingerprint is the caller's
	// error, said as such (not a bare server error).
	const char *name = rvl_httpd_request_qs_get(request, "project");
	if (name == nullptr) {
		rvl_httpd_response_error_missing_param(response, "project");
		return RVL_URL_ERROR;
	}
	rvl_project_t *p = rvl_api_project_get(response, caller, name);
	if (p == nullptr)
		return RVL_URL_ERROR;
	const char *fingerprint =
	    rvl_httpd_request_qs_get(request, "fingerprint");
	if (fingerprint == nullptr) {
		rvl_httpd_response_error_missing_param(response, "fingerprint");
		return RVL_URL_ERROR;
	}
	rvl_error_t e;
	rvl_issue_t *issue = rvl_issue_create(p, fingerprint, 0, 0, &e);
	if (issue == nullptr) {
		// A fingerprint that names no issue is the request's (404);
		// a look-up that failed is the server's, whatever its number.
		if (!rvl_error_is_client(&e))
			rvl_log(RVL_LOG_ERROR, "%s: %u\n",
			    rvl_error_message(&e),
			    (unsigned)rvl_error_code(&e));
		rvl_httpd_response_error_errno(
		    response, &e, RVL_HTTPD_E_NO_SUCH_OBJECT);
		return RVL_URL_ERROR;
	}
	bool ok = rvl_issue_render(rvl_httpd_response_body_get(response), issue,
	    RVL_ISSUE_RENDER_FORMAT_TEXT);
	rvl_issue_destroy(issue);
	return ok ? RVL_URL_OK : RVL_URL_ERROR;
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_issue(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	rvl_http_method_t method = rvl_httpd_request_method_get(request);
	if (method != RVL_HTTP_GET && method != RVL_HTTP_POST) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(response, 405);
		return RVL_URL_ERROR;
	}
	rvl_api_caller_t caller;
	if (!rvl_api_caller_get(request, response, RVL_CRED_F_SESSION, &caller))
		return RVL_URL_ERROR;
	if (method == RVL_HTTP_POST)
		return handler_issue_set(request, response, &caller);
	return handler_issue_get(request, response, &caller);
}
