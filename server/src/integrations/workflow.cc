// api/workflow runs one action of a watcher's integration through the
// external workflow tool; api/workflow/describe tells clients which
// integrations exist and what their descriptors say.
#include "integrations/workflow.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <json-c/json.h>

#include "api/api.h"
#include "base/json_access.h"
#include "base/log.h"
#include "console/url.h"
#include "http/credentials.h"
#include "http/rest.h"
#include "integrations/integration.h"
#include "integrations/watcher.h"
#include "objstore/subsystems.h"
#include "tenancy/project.h"
#include "tenancy/session.h"
#include "tenancy/universe.h"
#include "http/request_json.h"

namespace {

#define WORKFLOW_BIN_DEFAULT "/opt/vexlund/bin/ravlen-workflow"

// rvl_workflow_bin_path returns a pointer into this string, so a path obtained before another
// rvl_workflow_subsystem_init call must not be used after it.
std::string workflow_bin = WORKFLOW_BIN_DEFAULT;

// One action in flight. workflow_run creates it and deletes it if the action does not start; once
// rvl_watcher_action has accepted it, action_task_join deletes it.
struct workflow_action_task {
	rvl_httpd_response_t *response;
	rvl_watcher_t *watcher;
	// A copy, because the JSON text it comes from belongs to the parsed document, which is freed
	// when workflow_run returns while the action still needs its input.
	std::string payload;
};

// The status is set after the error, so that 405 is the one that stands.
bool
refuse_method(rvl_httpd_response_t *response)
{
	rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
	rvl_httpd_response_status_code_set(response, 405);
	return false;
}

// Empties the response body but keeps its buffer. The buffer pointer is null while nothing has
// been written, hence the check.
void
body_clear(rvl_httpd_response_t *response)
{
	rvl_cbuf_t *b = *rvl_httpd_response_body_get(response);
	if (b != NULL)
		rvl_cbuf_drain(b, rvl_cbuf_length(b));
}

// Turns the finished action into the HTTP answer. A non-zero status, or output that is not JSON,
// becomes an internal error; a JSON object with an "error" member becomes a workflow failure;
// other JSON stays in the body and is sent as the tool wrote it. It ends the deferral on each of
// these paths: it completes the response, drops the watcher reference and deletes the task.
void
action_task_join(const rvl_watcher_action_state_t *state, void *closure)
{
	auto *t = static_cast<workflow_action_task *>(closure);
	rvl_httpd_response_t *r = t->response;
	if (state->rc != 0) {
		rvl_log(RVL_LOG_ERROR,
		    "workflow action of watcher %s failed "
		    "with status %d\n",
		    rvl_watcher_name_get(t->watcher), state->rc);
		// The action writes straight into the response body, so a failed run may have left partial
		// output there that must not precede the error.
		body_clear(r);
		rvl_httpd_response_error_printf(
		    r, RVL_HTTPD_E_INTERNAL_ERROR, "Failed performing action");
	} else {
		rvl_cbuf_t *b = *rvl_httpd_response_body_get(r);
		// n stays 0 when there is no buffer. Empty output is then never parsed, doc stays null,
		// and the client gets an internal error instead of an empty success.
		size_t n = 0;
		const char *text = b != NULL ? rvl_cbuf_memory(b, &n) : NULL;
		json_object *doc = NULL;
		bool no_memory = false;
		if (n > 0)
			doc = rvl_json_parse_text(text, n, &no_memory);
		json_object *err;
		if (doc == NULL) {
			body_clear(r);
			rvl_httpd_response_error(r,
			    no_memory ? RVL_HTTPD_E_OOM
			              : RVL_HTTPD_E_INTERNAL_ERROR);
		} else if (json_object_is_type(doc, json_type_object) &&
		    json_object_object_get_ex(doc, "error", &err)) {
			json_object *m;
			// Stands unless the tool gave a string at error.message. For example
			// {"error":{"message":"quota"}} yields "quota", while {"error":"quota"} yields this
			// default.
			std::string message = "Error unspecified.";
			if (json_object_is_type(err, json_type_object) &&
			    json_object_object_get_ex(err, "message", &m) &&
			    json_object_is_type(m, json_type_string))
				message = json_object_get_string(m);
			body_clear(r);
			rvl_httpd_response_error_printf(
			    r, RVL_HTTPD_E_WORKFLOW_FAILED, message.c_str());
		}
		// err and m are borrowed from doc, so it is dropped only after the message has been copied
		// out. json_object_put accepts null, which covers the parse failure.
		json_object_put(doc);
	}
	rvl_httpd_response_complete(r);
	// The watcher is reached through t, so it has to be released before t is deleted.
	rvl_watcher_release(t->watcher);
	delete t;
}

// Builds the tool's input from the request body and starts the action. RVL_URL_DEFERRED means the
// response and the watcher reference now belong to action_task_join; with any other result the
// response is already filled and the caller still has to release the watcher.
rvl_url_handler_status_t
workflow_run(const rvl_httpd_request_t *request, rvl_httpd_response_t *response,
    const rvl_api_caller_t *caller, rvl_project_t *project,
    rvl_watcher_t *watcher)
{
	const char *body = NULL;
	size_t length = 0;
	rvl_httpd_request_body_get(request, &body, &length);
	if (body == NULL || length == 0) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_EMPTY_BODY);
		return RVL_URL_ERROR;
	}
	bool no_memory;
	json_object *doc = rvl_json_parse_text(body, length, &no_memory);
	if (doc == NULL) {
		rvl_httpd_response_error(response,
		    no_memory ? RVL_HTTPD_E_OOM : RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_ERROR;
	}
	// Frees the document on every return below, including the successful one.
	std::unique_ptr<json_object, decltype(&json_object_put)> hold(
	    doc, json_object_put);
	if (!json_object_is_type(doc, json_type_object)) {
		rvl_httpd_response_error_invalid_param(response, "body");
		return RVL_URL_ERROR;
	}
	// Only the presence and kind of "type" are checked here. The value itself reaches the tool
	// inside doc, which is passed on whole.
	const char *type = nullptr;
	size_t type_length;
	json_object *v = nullptr;
	rvl_error_t refusal = {};
	if (!rvl_request_json_string_len(
	        &type, &type_length, doc, "type", 0, &refusal) ||
	    !rvl_request_json_object(
	        &v, doc, "configuration", RVL_REQUEST_JSON_OPTIONAL, &refusal))
		return rvl_request_json_refuse(response, &refusal);
	// A request without its own configuration uses the one stored with the watcher; one that
	// brings an object overrides it for this run.
	if (v == nullptr) {
		const char *conf = rvl_watcher_configuration_get(watcher);
		bool no_memory = false;
		json_object *c = conf != NULL
		    ? rvl_json_parse_text(conf, strlen(conf), &no_memory)
		    : NULL;
		// Tested first because c is null both when memory ran out and when the text is missing or
		// malformed, and only the latter is a parameter error.
		if (no_memory) {
			rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
			return RVL_URL_ERROR;
		}
		if (c == NULL || !json_object_is_type(c, json_type_object)) {
			// c is not part of doc yet, so hold would not free it.
			json_object_put(c);
			rvl_httpd_response_error_invalid_param(
			    response, "configuration");
			return RVL_URL_ERROR;
		}
		bool added = true;
		rvl_json_put(doc, "configuration", c, &added);
		if (!added) {
			rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
			return RVL_URL_ERROR;
		}
	}
	// Tells the tool where the action comes from, under the "ravlend" key, for example
	// {"universe":"u","project":"p","watcher":"w"}. "url" and "href" are left out when the server
	// has no value for them. The outcome of every step gathers in built, so one check after the
	// last step is enough.
	json_object *r = json_object_new_object();
	bool built = r != NULL;
	rvl_json_put_text(r, "universe", caller->universe->name, &built);
	rvl_json_put_text(r, "project", project->name, &built);
	const std::string url = rvl_rest_url();
	if (!url.empty())
		rvl_json_put_text(r, "url", url.c_str(), &built);
	rvl_json_put_text(r, "watcher", rvl_watcher_name_get(watcher), &built);
	if (rvl_watcher_url_get() != NULL)
		rvl_json_put_text(r, "href", rvl_watcher_url_get(), &built);
	rvl_json_put(doc, "ravlend", r, &built);
	const char *payload = built ? rvl_json_text(doc,
	                                  JSON_C_TO_STRING_PLAIN |
	                                      JSON_C_TO_STRING_NOSLASHESCAPE, nullptr)
	                            : NULL;
	if (payload == NULL) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}

	auto *t = new (std::nothrow) workflow_action_task();
	if (t == NULL) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	t->response = response;
	t->watcher = watcher;
	t->payload = payload;
	// The response must be floated before the action starts, because the join completes it after
	// this handler has returned. If floating fails, nothing has started and t can simply be
	// deleted.
	if (!rvl_httpd_response_float(response)) {
		delete t;
		rvl_httpd_response_error(response, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	rvl_error_t e = {};
	if (!rvl_watcher_action(watcher, t->payload.c_str(),
	        rvl_httpd_response_body_get(response), action_task_join, t,
	        &e)) {
		// The action did not start, so the join will not run. The response is taken back from its
		// floating state and answered here, and t is deleted here; the result is not
		// RVL_URL_DEFERRED, so the caller releases the watcher.
		rvl_httpd_response_pin(response);
		int code = rvl_error_code(&e);
		rvl_httpd_response_error_printf(response,
		    code == EPERM        ? RVL_HTTPD_E_ACCESS_DENIED
		        : code == ENOMEM ? RVL_HTTPD_E_OOM
		                         : RVL_HTTPD_E_INTERNAL_ERROR,
		    rvl_error_message(&e));
		delete t;
		return RVL_URL_OK;
	}
	return RVL_URL_DEFERRED;
}

} // namespace

void
rvl_workflow_subsystem_init(struct json_object *json)
{
	// Restores the default first, so a repeated init without a usable "path" does not keep the
	// earlier one. A "path" that is not a string is ignored.
	workflow_bin = WORKFLOW_BIN_DEFAULT;
	json_object *wf, *path;
	if (json != NULL && json_object_object_get_ex(json, "workflow", &wf) &&
	    json_object_is_type(wf, json_type_object) &&
	    json_object_object_get_ex(wf, "path", &path) &&
	    json_object_is_type(path, json_type_string))
		workflow_bin = json_object_get_string(path);
}

const char *
rvl_workflow_bin_path(void)
{
	return workflow_bin.c_str();
}

// Checks run from cheap to specific: method, session, project, right to write, watcher. Nothing is
// looked up for a caller who failed an earlier step, and each failure has filled the response
// before RVL_URL_ERROR is returned.
rvl_url_handler_status_t
rvl_url_handler_workflow(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(request) != RVL_HTTP_POST) {
		refuse_method(response);
		return RVL_URL_ERROR;
	}
	// Sessions only: an API token (a submission token shipped inside
	// client applications, say) does not drive outside workflow systems.
	rvl_api_caller_t caller;
	if (!rvl_api_caller_get(request, response, RVL_CRED_F_SESSION, &caller))
		return RVL_URL_ERROR;
	const char *pname = rvl_httpd_request_qs_get(request, "project");
	if (pname == NULL) {
		rvl_httpd_response_error_missing_param(response, "project");
		return RVL_URL_ERROR;
	}
	rvl_project_t *project = rvl_api_project_get(response, &caller, pname);
	if (project == NULL)
		return RVL_URL_ERROR;
	// An action files or changes tickets in the outside system for the
	// project: a member's work, as changing its issues is.
	if (!rvl_api_caller_may_write(&caller)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_ERROR;
	}
	const char *wname = rvl_httpd_request_qs_get(request, "watcher");
	// A missing parameter and an unknown name get the same answer.
	rvl_watcher_t *watcher =
	    wname != NULL ? rvl_project_watcher_find(project, wname) : NULL;
	if (watcher == NULL) {
		rvl_httpd_response_error_invalid_param(response, "watcher");
		return RVL_URL_ERROR;
	}
	rvl_url_handler_status_t st =
	    workflow_run(request, response, &caller, project, watcher);
	// The lookup gave this handler a watcher reference. After a deferral the join holds it, and
	// releasing it here as well would drop it twice.
	if (st != RVL_URL_DEFERRED)
		rvl_watcher_release(watcher);
	return st;
}

// Answers one of three questions: with "type" the schema of that service, with "watcher" the
// schema of that watcher, with neither the list of services. If both parameters are given, "type"
// wins and "watcher" is not looked at.
rvl_url_handler_status_t
rvl_url_handler_workflow_describe(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(request) != RVL_HTTP_GET) {
		refuse_method(response);
		return RVL_URL_ERROR;
	}
	rvl_cred_t cred;
	if (!rvl_httpd_authenticate(&cred, request, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	rvl_cbuf_t **body = rvl_httpd_response_body_get(response);
	const char *type = rvl_httpd_request_qs_get(request, "type");
	const char *wname = rvl_httpd_request_qs_get(request, "watcher");
	if (type != NULL) {
		// The schema is rendered into a local string first, so an unknown type leaves the body
		// untouched for the error.
		std::string text;
		if (!rvl_watcher_service_schema(type, &text)) {
			rvl_httpd_response_error_invalid_param(
			    response, "type");
			return RVL_URL_ERROR;
		}
		rvl_cbuf_append(body, text.data(), text.size());
		return RVL_URL_OK;
	}
	if (wname != NULL) {
		// Only a watcher of a project the caller may reach: the
		// name of another tenant's watcher is as unknown as none.
		rvl_watcher_t *w = rvl_watcher_from_name(wname,
		    cred.session != NULL ? rvl_session_user_get(cred.session)
		                         : NULL);
		if (w == NULL) {
			rvl_httpd_response_error_invalid_param(
			    response, "watcher");
			return RVL_URL_ERROR;
		}
		rvl_error_t e = {};
		if (!rvl_watcher_schema_render(body, w, &e))
			body_clear(response);
		rvl_watcher_release(w);
		return RVL_URL_OK;
	}
	// Nothing to describe is the request's (it named nothing: 404); a
	// body that cannot grow is the server's.
	rvl_error_t e = {};
	if (!rvl_watcher_service_render(body, 0, &e)) {
		body_clear(response);
		rvl_httpd_response_error_errno(
		    response, &e, RVL_HTTPD_E_NO_SUCH_OBJECT);
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}
