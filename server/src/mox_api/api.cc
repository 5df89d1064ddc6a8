// api/mox: one POST carries a list of actions (create, modify, delete, get,
// schema) on configuration objects; the reply carries one result per
// action. Runs on the maintenance unit (the route wrapper moves it there),
// which alone touches the object graph.
//
// Neither the credential nor the body reaches the log: bodies carry new
// passwords, private keys and mail credentials.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <json-c/json.h>

#include "base/cbuf.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "services/audit.h"
#include "tenancy/resource_override.h"
#include "tenancy/session.h"
#include "http/credentials.h"
#include "console/url.h"
#include "base/json_access.h"
#include "http/request_json.h"
#include "base/log.h"
#include "mox_api/api_rights.h"
#include "mox/configuration/types.h"

namespace {

enum action_result_code {
	ACTION_OK = 0,
	ACTION_FAILED = 1,
	ACTION_INVALID = 2,
	ACTION_TOKEN_INVALID = 3,
};

const char invalid_structure[] = "action has invalid structure";

// One action's outcome. `text` points at a literal or at the engine's
// message, which stays valid until the next engine call.
struct action {
	const rvl_user_t *user;
	struct json_object *json;
	struct json_object *result; // owned; NULL gives an empty array
	int code;
	const char *text;
	// The request's status when the server failed the action (0: none).
	unsigned int status;
};

bool
fail(action *a, int code, const char *text)
{
	a->code = code;
	a->text = text;
	return false;
}

// An action the engine or a type's handler refused. A refusal marked as
// the object's own (its values, references, key, rights, limits) is the
// action's alone; every other one is the host's (the configuration
// database could not store the change, memory, a state that should not
// be, or a refusal nobody marked) and makes the request's status the
// server's, 507 for a full disk, else 503.
bool
fail_engine(action *a, const mox_error_t *error)
{
	fail(a, ACTION_FAILED,
	    error->message != nullptr ? error->message : "unknown error");
	if (error->object)
		return false;
	rvl_error_t e = {};
	rvl_error_set(&e, error->message, error->error != 0 ? error->error : EIO);
	a->status = rvl_httpd_error_reply_status(&e, 0);
	return false;
}

// Memory ran out: the action fails as the host's, and so does the request.
bool
fail_memory(action *a)
{
	fail(a, ACTION_FAILED, "out of memory");
	a->status = rvl_httpd_error_status(RVL_HTTPD_E_OOM);
	return false;
}

void
succeed(action *a, struct json_object *result)
{
	a->code = ACTION_OK;
	a->text = "success";
	a->result = result;
}

const char *
member_string(struct json_object *o, const char *name)
{
	// Through the typed reader: NULL when missing or not a string.
	const char *text = nullptr;
	size_t length;
	rvl_json_get_string_len(&text, &length, o, name, nullptr);
	return text;
}

struct json_object *
member(struct json_object *o, const char *name)
{
	struct json_object *v;

	return json_object_object_get_ex(o, name, &v) ? v : nullptr;
}

rvl_universe_t *
user_universe(const rvl_user_t *user)
{
	return user != nullptr ? rvl_universe_from_id(user->universe_id)
	                       : nullptr;
}

rvl_universe_t *
namespace_universe(int64_t ns)
{
	return ns > 0 ? rvl_universe_from_id((uint64_t)ns) : nullptr;
}

void
mox_audit_log(const rvl_universe_t *universe, const rvl_user_t *user,
    rvl_audit_result result, const char *name, const char *type,
    const char *reason)
{
	if (reason != nullptr)
		rvl_audit_log(universe, user, RVL_AUDIT_S_MOX, result,
		    "action=\"%s\",type=\"%s\",reason=\"%s\"", name, type,
		    reason);
	else
		rvl_audit_log(universe, user, RVL_AUDIT_S_MOX, result,
		    "action=\"%s\",type=\"%s\"", name, type);
}

// An object as the codec writes it, parsed back for the reply. NULL when
// either step fails; *encoded tells which.
struct json_object *
object_json(const mox_reference_t *ref, bool *encoded)
{
	rvl_cbuf_t *buffer = rvl_cbuf_create(128);
	struct json_object *json = nullptr;

	*encoded = false;
	if (buffer == nullptr)
		return nullptr;
	if (mox_object_to_json(&buffer, ref)) {
		size_t length;
		const char *text = rvl_cbuf_memory(buffer, &length);
		*encoded = true;
		// The codec's text may carry its terminating NUL.
		json = rvl_json_parse_len(text, strnlen(text, length));
		if (json == nullptr)
			rvl_log(RVL_LOG_DEBUG, "Invalid response: %.*s <EOF>\n",
			    (int)(length < 1000 ? length : 1000), text);
	}
	rvl_cbuf_destroy(buffer);
	return json;
}

// The reply echoes the request's actions, but never a password: a reply
// saved to a file would keep it in clear. Every "password" member, at any
// depth, is echoed as null (as a users object reads back).
void
redact_passwords(struct json_object *json)
{
	if (json_object_is_type(json, json_type_array)) {
		size_t n = json_object_array_length(json);
		for (size_t i = 0; i < n; i++)
			redact_passwords(json_object_array_get_idx(json, i));
		return;
	}
	if (!json_object_is_type(json, json_type_object))
		return;
	bool has_password = false;
	json_object_object_foreach(json, key, value)
	{
		if (strcmp(key, "password") == 0)
			has_password = true;
		else
			redact_passwords(value);
	}
	if (has_password)
		json_object_object_add(json, "password", nullptr);
}

// Looks an object up by a key given in mode key; the key object is gone
// afterwards.
bool
lookup(
    action *a, const char *type, struct json_object *key, mox_reference_t *out)
{
	mox_error_t error = {};
	mox_object_header_t *k =
	    mox_object_from_json(type, key, MOX_JSON_KEY, &error);

	if (k == nullptr)
		return fail_engine(a, &error);
	bool found = mox_object_get(out, k, &error);
	mox_object_destroy(k);
	if (!found)
		return fail_engine(a, &error);
	return true;
}

void
action_create(action *a)
{
	const rvl_user_t *user = a->user;
	const rvl_universe_t *universe = user_universe(user);
	const char *type = member_string(a->json, "type");
	mox_error_t error = {};
	mox_reference_t ref = {};
	int64_t ns;

	if (type == nullptr) {
		fail(a, ACTION_INVALID, invalid_structure);
		goto audit;
	}
	if (user != nullptr && user->role == RVL_USER_ROLE_GUEST) {
		fail(a, ACTION_FAILED, "permission denied");
		goto audit;
	}
	if (user != nullptr && !user->superuser &&
	    (strcmp(type, "configuration/ssl") == 0 ||
	        strcmp(type, "configuration/universe") == 0 ||
	        strcmp(type, "configuration/smtp") == 0 ||
	        strcmp(type, "configuration/limits") == 0 ||
	        strcmp(type, "configuration/listener") == 0)) {
		rvl_log(RVL_LOG_ERROR,
		    "%s (%lld) was not allowed to modify %s\n", user->username,
		    (long long)user->uid.id, type);
		fail(a, ACTION_FAILED, "permission denied");
		goto audit;
	}
	if (member(a->json, "object") == nullptr) {
		fail(a, ACTION_INVALID, invalid_structure);
		goto audit;
	}
	{
		error.message = "contact support for details";
		mox_object_header_t *o = mox_object_from_json(
		    type, member(a->json, "object"), MOX_JSON_FULL, &error);
		if (o == nullptr) {
			fail_engine(a, &error);
			goto audit;
		}
		const char *why;
		if (!object_tenant_allowed(o, user, &ns, &why)) {
			mox_object_destroy(o);
			fail(a, ACTION_FAILED, why);
			goto audit;
		}
		if (namespace_universe(ns) != nullptr)
			universe = namespace_universe(ns);
		if (!object_can_create(o, user, &why)) {
			mox_object_destroy(o);
			fail(a, ACTION_FAILED, why);
			goto audit;
		}
		if (o->id == MOX_CONFIGURATION_resource_override &&
		    !rvl_resource_override_admissible(o, &error)) {
			mox_object_destroy(o);
			fail_engine(a, &error);
			goto audit;
		}
		if (!mox_object_create_release(o, &ref, &error)) {
			fail_engine(a, &error);
			goto audit;
		}
	}
	{
		bool encoded;
		struct json_object *json = object_json(&ref, &encoded);
		if (json == nullptr) {
			fail(a, ACTION_FAILED,
			    encoded ? "action provoked an invalid response"
			            : "failed to serialize to json");
			goto audit;
		}
		rvl_log(RVL_LOG_INFO, "%s (%lld) created %s\n",
		    user != nullptr ? user->username : "(nouser)",
		    (long long)(user != nullptr ? user->uid.id : -1), type);
		succeed(a, json);
	}
audit:
	mox_audit_log(universe, user,
	    a->code == ACTION_OK ? RVL_AUDIT_R_OK : RVL_AUDIT_R_FAIL, "create",
	    type != nullptr ? type : "none",
	    a->code == ACTION_OK ? nullptr : a->text);
}

void
action_schema(action *a)
{
	const char *model = nullptr;
	size_t model_length = 0;
	rvl_error_t refusal = {};

	if (!rvl_request_json_string_len(&model, &model_length, a->json,
	        "model", RVL_REQUEST_JSON_NULL_MISSING, &refusal)) {
		fail(a, ACTION_INVALID,
		    rvl_error_code(&refusal) == ENOENT
		        ? "action requires a model"
		        : "action requires a model string");
		return;
	}
	rvl_cbuf_t *buffer = rvl_cbuf_create(128);
	if (buffer == nullptr) {
		fail(a, ACTION_INVALID, "failed to initialize buffer");
		return;
	}
	if (!mox_schema_print(&buffer, model)) {
		fail(a, ACTION_FAILED, "schema rendering failed");
	} else {
		size_t length;
		const char *text = rvl_cbuf_memory(buffer, &length);
		struct json_object *json =
		    rvl_json_parse_len(text, strnlen(text, length));
		if (json == nullptr)
			fail(a, ACTION_FAILED,
			    "action provoked an invalid response");
		else
			succeed(a, json);
	}
	rvl_cbuf_destroy(buffer);
}

void
action_modify(action *a)
{
	const rvl_user_t *user = a->user;
	const rvl_universe_t *universe = user_universe(user);
	const char *type = member_string(a->json, "type");
	struct json_object *key = member(a->json, "key");
	struct json_object *fields = member(a->json, "fields");
	const char *reason;
	mox_reference_t ref = {};
	mox_error_t error = {};
	mox_object_header_t *copy;

	if (type == nullptr || key == nullptr || fields == nullptr) {
		fail(a, ACTION_INVALID, invalid_structure);
		reason = a->text;
		goto audit;
	}
	if (!lookup(a, type, key, &ref)) {
		reason = a->text;
		goto audit;
	}
	if (namespace_universe(_mox_object_namespace(ref.header)) != nullptr)
		universe =
		    namespace_universe(_mox_object_namespace(ref.header));
	{
		int code = 0;
		const char *why = nullptr;
		if (!object_can_mutate(ref.header, user, &code, &why)) {
			fail(a, ACTION_FAILED, "Permission denied.");
			reason = why != nullptr ? why : "permission denied";
			goto audit;
		}
	}
	copy = _mox_object_inherit(ref.header);
	if (copy == nullptr) {
		fail(a, ACTION_FAILED, "Failed to inherit object");
		reason = a->text;
		goto audit;
	}
	if (!mox_object_set_json(copy, fields, MOX_JSON_MUTATION, &error)) {
		mox_object_destroy(copy);
		fail_engine(a, &error);
		reason = a->text;
		goto audit;
	}
	rvl_log(RVL_LOG_DEBUG, "Mutation: %s\n", type);
	{
		// The changed references stay in the object's own tenant.
		int64_t before, after;
		const char *why;
		if (!mox_configuration_tenant(ref.header, &before) ||
		    !object_tenant_allowed(copy, user, &after, &why) ||
		    after != before) {
			mox_object_destroy(copy);
			fail(a, ACTION_FAILED, "cannot move object to another tenant");
			reason = a->text;
			goto audit;
		}
	}
	{
		const char *why;
		if (!object_change_allowed(ref.header, copy, user, &why)) {
			mox_object_destroy(copy);
			fail(a, ACTION_FAILED, "Permission denied.");
			reason = why;
			goto audit;
		}
	}
	if (copy->id == MOX_CONFIGURATION_users &&
	    !users_mutation_allowed(
	        ref.header, copy, member(fields, "role") != nullptr, user)) {
		mox_object_destroy(copy);
		fail(a, ACTION_FAILED, "Permission denied.");
		reason = "permission denied";
		goto audit;
	}
	if (!_mox_object_mutate(copy, nullptr, &error)) {
		mox_object_destroy(copy);
		fail_engine(a, &error);
		reason = a->text;
		goto audit;
	}
	succeed(a, nullptr);
	reason = nullptr;
audit:
	mox_audit_log(universe, user,
	    reason == nullptr ? RVL_AUDIT_R_OK : RVL_AUDIT_R_FAIL, "modify",
	    type != nullptr ? type : "none", reason);
}

// The universe object of that exact name (universes have no key columns).
bool
universe_by_name(const char *name, mox_reference_t *out)
{
	mox_object_iterator_t it;

	mox_object_iterator_init(&it, "configuration/universe");
	while (mox_object_iterate(&it, out)) {
		auto *u =
		    reinterpret_cast<const mox_configuration_universe_t *>(
		        out->header);
		if (u->name != nullptr && strcmp(u->name, name) == 0)
			return true;
	}
	return false;
}

struct cascade {
	const rvl_user_t *user;
};

// Each dependent of a cascade once its outcome is known.
void
cascade_audit(void *closure, const mox_object_header_t *object, bool deleted,
    const char *why)
{
	auto *c = static_cast<cascade *>(closure);
	const char *path = object->path != nullptr ? object->path : "unknown";
	const rvl_universe_t *universe =
	    namespace_universe(_mox_object_namespace(object));

	if (universe == nullptr)
		universe = user_universe(c->user);
	mox_audit_log(universe, c->user,
	    deleted ? RVL_AUDIT_R_OK : RVL_AUDIT_R_FAIL, "delete", path,
	    deleted ? nullptr : why);
}

void
action_delete(action *a)
{
	const rvl_user_t *user = a->user;
	const rvl_universe_t *universe = user_universe(user);
	const char *type = member_string(a->json, "type");
	struct json_object *key = member(a->json, "key");
	mox_reference_t ref = {};
	mox_error_t error = {};
	bool cascading;

	if (type == nullptr) {
		fail(a, ACTION_INVALID, invalid_structure);
		goto audit;
	}
	cascading = json_object_get_boolean(member(a->json, "cascade"));
	if (key == nullptr) {
		fail(a, ACTION_INVALID, invalid_structure);
		goto audit;
	}
	if (strcmp(type, "configuration/universe") != 0) {
		if (!lookup(a, type, key, &ref))
			goto audit;
		if (namespace_universe(_mox_object_namespace(ref.header)) !=
		    nullptr)
			universe = namespace_universe(
			    _mox_object_namespace(ref.header));
	} else {
		const char *name = member_string(key, "name");
		if (name == nullptr) {
			fail(a, ACTION_FAILED, "missing a universe name");
			goto audit;
		}
		if (!universe_by_name(name, &ref)) {
			fail(a, ACTION_FAILED, "object not found");
			goto audit;
		}
	}
	{
		int code = 0;
		const char *why = nullptr;
		if (!object_can_mutate(ref.header, user, &code, &why)) {
			fail(a, ACTION_FAILED,
			    why != nullptr ? why : "Unknown reason.");
			goto audit;
		}
	}
	error.message = "unknown error";
	if (cascading) {
		// The object and its dependents go together or not at all.
		cascade c = {user};
		if (!mox_object_delete_cascade(&ref, cascade_audit, &c, &error)) {
			fail_engine(a, &error);
			goto audit;
		}
	} else if (!_mox_object_delete(ref.header, nullptr, &error)) {
		fail_engine(a, &error);
		goto audit;
	}
	succeed(a, nullptr);
audit:
	mox_audit_log(universe, user,
	    a->code == ACTION_OK ? RVL_AUDIT_R_OK : RVL_AUDIT_R_FAIL, "delete",
	    type != nullptr ? type : "none",
	    a->code == ACTION_OK ? nullptr : a->text);
}

bool
append_object(action *a, struct json_object *array, const mox_reference_t *ref)
{
	bool encoded;
	struct json_object *json = object_json(ref, &encoded);

	if (json == nullptr)
		return fail(a, ACTION_FAILED,
		    encoded ? "Action provoked an invalid response."
		            : "Failed to serialize to JSON.");
	bool ok = true;
	rvl_json_push(array, json, &ok);
	return ok || fail_memory(a);
}

void
action_get(action *a)
{
	const rvl_user_t *user = a->user;
	const char *type = member_string(a->json, "type");
	struct json_object *key = member(a->json, "key");
	mox_reference_t ref = {};

	if (type == nullptr) {
		fail(a, ACTION_INVALID, invalid_structure);
		return;
	}
	struct json_object *array = json_object_new_array();
	if (array == nullptr) {
		fail(a, ACTION_FAILED, "Failed to allocate array.");
		return;
	}
	if (key != nullptr) {
		if (!lookup(a, type, key, &ref)) {
			mox_audit_log(user_universe(user), user,
			    RVL_AUDIT_R_FAIL, "get", type, a->text);
			json_object_put(array);
			return;
		}
		if (!object_can_get(ref.header, user)) {
			fail(a, ACTION_FAILED, "object not found");
			json_object_put(array);
			return;
		}
		if (!append_object(a, array, &ref)) {
			a->text = strcmp(a->text,
			              "Action provoked an invalid "
			              "response.") == 0
			    ? "Failed to deserialize generated JSON."
			    : a->text;
			json_object_put(array);
			return;
		}
		succeed(a, array);
		return;
	}
	mox_object_iterator_t it;
	mox_object_iterator_init(&it, type);
	while (mox_object_iterate(&it, &ref)) {
		if (!object_can_get(ref.header, user))
			continue;
		if (!append_object(a, array, &ref)) {
			json_object_put(array);
			return;
		}
	}
	succeed(a, array);
}

// The request's status the action asks for (0: none). *whole is false
// when memory ran out for a member of the result.
unsigned int
run_action(const rvl_user_t *user, struct json_object *json,
    struct json_object *result, bool *whole)
{
	action a = {user, json, nullptr, ACTION_FAILED, "Unknown reason.", 0};
	const char *name = json_object_is_type(json, json_type_object)
	    ? member_string(json, "action")
	    : nullptr;

	if (name == nullptr)
		fail(&a, ACTION_INVALID, invalid_structure);
	else if (strcmp(name, "create") == 0)
		action_create(&a);
	else if (strcmp(name, "schema") == 0)
		action_schema(&a);
	else if (strcmp(name, "modify") == 0)
		action_modify(&a);
	else if (strcmp(name, "delete") == 0)
		action_delete(&a);
	else if (strcmp(name, "get") == 0)
		action_get(&a);
	else
		fail(&a, ACTION_INVALID, invalid_structure);

	*whole = true;
	rvl_json_put(result, "result",
	    a.result != nullptr ? a.result : json_object_new_array(), whole);
	rvl_json_put(result, "code", json_object_new_int(a.code), whole);
	rvl_json_put_text(result, "text", a.text, whole);
	if (!*whole)
		rvl_log(RVL_LOG_ERROR, "An action's result: out of memory\n");
	return a.status;
}

void
request_error(rvl_httpd_response_t *response, int code, const char *text)
{
	rvl_httpd_response_status_code_set(
	    response, RVL_HTTPD_S_INTERNAL_ERROR);
	rvl_cbuf_printf(rvl_httpd_response_body_get(response),
	    "{\n  \"results\" : [\n    {\n      \"code\" : %d,\n"
	    "      \"string\" : \"%s\"\n    }\n  ]\n}\n",
	    code, text);
}

// The requesting user once a superuser exists: the login session's user,
// none for a credential without a session, or the user of a password-reset
// token, which is used up. False: no acceptable credential.
bool
requester(
    const rvl_httpd_request_t *request, const char *token, rvl_user_t **user)
{
	rvl_cred_t cred;

	*user = nullptr;
	if (rvl_httpd_token_authenticate(
	        &cred, request, token, RVL_CRED_F_SESSION)) {
		if (cred.session != nullptr)
			*user = rvl_session_user_get(cred.session);
		return true;
	}
	return token != nullptr && rvl_user_reset_token_verify(token, user) &&
	    *user != nullptr;
}

} // namespace

void
rvl_mox_handler_mox(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response)
{
	rvl_user_t *user = nullptr;
	const char *body;
	size_t length;

	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	rvl_httpd_response_keepalive_set(response, false);

	bool had_superuser = rvl_has_superuser();
	const char *token = rvl_httpd_request_qs_get(request, "token");
	rvl_log(RVL_LOG_DEBUG, "/mox token:%s\n",
	    token != nullptr ? "given" : "none");
	if (had_superuser ? !requester(request, token, &user)
	                  : !rvl_httpd_request_override(request)) {
		const char *refusal =
		    rvl_httpd_request_credential_refusal(request);
		request_error(response, ACTION_TOKEN_INVALID,
		    refusal != nullptr ? refusal : "invalid token");
		return;
	}

	rvl_httpd_request_body_get(request, &body, &length);
	rvl_log(RVL_LOG_DEBUG, "Received request: %zu bytes\n",
	    body != nullptr ? length : 0);
	if (body == nullptr || length == 0) {
		request_error(response, ACTION_INVALID, "empty request");
		return;
	}
	bool no_memory;
	struct json_object *json = rvl_json_parse_len(body, length, &no_memory);
	if (json == nullptr && no_memory) {
		request_error(response, ACTION_FAILED, "out of memory");
		rvl_httpd_response_status_code_set(response,
		    (rvl_httpd_response_status_code_t)rvl_httpd_error_status(
		        RVL_HTTPD_E_OOM));
		return;
	}
	if (json == nullptr) {
		request_error(response, ACTION_INVALID, "invalid request");
		return;
	}
	struct json_object *actions = nullptr;
	rvl_error_t refusal = {};
	bool typed =
	    rvl_request_json_array(&actions, json, "actions", 0, &refusal);
	if (!typed && rvl_error_code(&refusal) == ENOENT) {
		json_object_put(json);
		request_error(
		    response, ACTION_INVALID, "missing actions array");
		return;
	}
	// An "actions" member that is no array has no element either.
	size_t n = typed ? json_object_array_length(actions) : 0;
	if (n == 0) {
		json_object_put(json);
		request_error(response, ACTION_INVALID, "empty action array");
		return;
	}
	struct json_object *reply = json_object_new_object();
	if (reply == nullptr) {
		json_object_put(json);
		request_error(
		    response, ACTION_INVALID, "response allocation failed");
		return;
	}
	struct json_object *echoed = nullptr;
	if (json_object_deep_copy(actions, &echoed, nullptr) != 0) {
		json_object_put(reply);
		json_object_put(json);
		request_error(
		    response, ACTION_INVALID, "response allocation failed");
		return;
	}
	redact_passwords(echoed);
	bool whole = true;
	rvl_json_put(reply, "actions", echoed, &whole);
	struct json_object *results = json_object_new_array();
	if (results == nullptr || !whole) {
		json_object_put(results);
		json_object_put(reply);
		json_object_put(json);
		request_error(response, ACTION_FAILED,
		    "Failed to allocate results array.");
		rvl_httpd_response_status_code_set(response,
		    (rvl_httpd_response_status_code_t)rvl_httpd_error_status(
		        RVL_HTTPD_E_OOM));
		return;
	}

	// A result that memory ran out for ends the request (the actions
	// after it are not run) and the reply is the server's failure,
	// never a list of results short of one.
	unsigned int status = 0;
	for (size_t i = 0; whole && i < n; i++) {
		struct json_object *result = json_object_new_object();
		if (result == nullptr) {
			whole = false;
			break;
		}
		unsigned int failed = run_action(user,
		    json_object_array_get_idx(actions, i), result, &whole);
		// The results say what was done; the status that the server
		// failed an action (507 before 503).
		if (failed > status)
			status = failed;
		if (json_object_array_put_idx(results, i, result) != 0) {
			json_object_put(result);
			whole = false;
		}
	}

	rvl_json_put(reply, "results", results, &whole);
	const char *text = whole
	    ? rvl_json_text(reply, JSON_C_TO_STRING_PRETTY, nullptr)
	    : nullptr;
	if (text == nullptr) {
		json_object_put(reply);
		json_object_put(json);
		rvl_log(RVL_LOG_ERROR, "A reply of /mox: out of memory\n");
		request_error(response, ACTION_FAILED, "out of memory");
		rvl_httpd_response_status_code_set(response,
		    (rvl_httpd_response_status_code_t)rvl_httpd_error_status(
		        RVL_HTTPD_E_OOM));
		return;
	}
	if (status != 0)
		rvl_httpd_response_status_code_set(
		    response, status);
	rvl_cbuf_append(
	    rvl_httpd_response_body_get(response), text, strlen(text));
	json_object_put(reply);
	json_object_put(json);
}
