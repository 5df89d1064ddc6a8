// Helpers shared by the data and operator handlers.
#include "rest/rest.h"

#include <ctype.h>
#include <errno.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>

#include "base/cbuf.h"
#include "tenancy/project.h"
#include "tenancy/user.h"
#include "tenancy/session.h"
#include "base/escape.h"
#include "base/json_access.h"
#include "objstore/ns.h"
#include "base/uuid.h"

// Turns request input into checked values for the handlers: JSON bodies, escaped reply text, the
// user behind a credential and object identifiers. A buffered body passes from
// rvl_rest_request_json to rvl_rest_json_parse, which accepts a single document with blanks after
// it, and rvl_rest_request_object adds the demand for an object and answers refusals itself. A
// document that is returned belongs to the caller, who releases it with json_object_put. Object
// texts take one of two paths: received identifiers are looked up in the namespace, while plain
// hexadecimal is converted directly.
struct json_object *
rvl_rest_json_parse(const char *body, size_t length, bool *no_memory)
{
	bool short_of_memory = false;
	if (no_memory != nullptr)
		*no_memory = false;
	if (body == nullptr || length == 0 || length > INT32_MAX)
		return nullptr;
	size_t end = 0;
	json_object *doc =
	    rvl_json_parse_text(body, length, &short_of_memory, &end);
	if (no_memory != nullptr)
		*no_memory = short_of_memory;
	// A document cut short, or followed by more than blanks, is not one.
	bool whole = doc != nullptr;
	for (size_t i = end; whole && i < length; i++) {
		// strchr also matches the terminating NUL of the blank list, so a zero byte in the body
		// needs its own test.
		if (strchr(" \t\r\n", body[i]) == nullptr || body[i] == '\0')
			whole = false;
	}
	if (!whole && doc != nullptr) {
		json_object_put(doc);
		doc = nullptr;
	}
	return doc;
}

bool
rvl_rest_json_route(const rvl_httpd_request_t *q, rvl_httpd_response_t *r,
    rvl_http_method_t method, bool status_from_code)
{
	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(q) == method)
		return true;
	rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
	// The 405 is set after the error answer, because the answer brings its own status, which would
	// otherwise win.
	if (!status_from_code)
		rvl_httpd_response_status_code_set(r, 405);
	return false;
}

json_object *
rvl_rest_request_object(const rvl_httpd_request_t *q, rvl_httpd_response_t *r)
{
	if (rvl_rest_request_body_empty(q)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_EMPTY_BODY);
		return nullptr;
	}
	// Left unset here because rvl_rest_json_parse writes the flag on every path, even for a body
	// it refuses at once.
	bool no_memory;
	json_object *doc = rvl_rest_request_json(q, &no_memory);
	// Valid JSON such as [1] is refused too, and has to be released first.
	if (doc == nullptr || !json_object_is_type(doc, json_type_object)) {
		if (doc != nullptr)
			json_object_put(doc);
		rvl_httpd_response_error(r,
		    no_memory ? RVL_HTTPD_E_OOM : RVL_HTTPD_E_MALFORMED_REQ);
		return nullptr;
	}
	return doc;
}

std::string
rvl_rest_json_escaped(const char *text)
{
	char *out = nullptr;
	if (!rvl_string_json_escape(&out, text != nullptr ? text : ""))
		return "";
	std::string s(out);
	free(out);
	return s;
}

bool
rvl_rest_request_body_empty(const rvl_httpd_request_t *request)
{
	const char *body;
	size_t length;

	rvl_httpd_request_body_get(request, &body, &length);
	return body == nullptr || length == 0;
}

struct json_object *
rvl_rest_request_json(const rvl_httpd_request_t *request, bool *no_memory)
{
	const char *body;
	size_t length;

	rvl_httpd_request_body_get(request, &body, &length);
	return rvl_rest_json_parse(body, length, no_memory);
}

rvl_user_t *
rvl_rest_cred_user(const rvl_cred_t *cred)
{
	return cred->session != nullptr ? rvl_session_user_get(cred->session)
	                                : nullptr;
}

namespace {

bool
object_id_from_rxid(
    rvl_ns_t *ns, const char *text, uint64_t *id, rvl_error_t *error)
{
	rvl_uuid_t uuid;
	if (!rvl_uuid_from_string(&uuid, text))
		return rvl_error_client_set(error, "invalid rxid format", EINVAL);
	unsigned __int128 v;
	rvl_uuid_to_u128(&v, &uuid);
	// Received identifiers are 64-bit values; a wider one names nothing.
	if ((uint64_t)(v >> 64) != 0)
		return rvl_error_set(error, "rxid not found", ENOENT);
	return rvl_project_object_id_from_rxid(ns, (uint64_t)v, id, error);
}

} // namespace

bool
rvl_rest_object_id(
    rvl_ns_t *ns, const char *text, uint64_t *id, rvl_error_t *error)
{
	size_t len = strlen(text);

	*id = 0;
	// No hexadecimal number starts with "r", so the prefix cannot hide one.
	if (strncmp(text, "rx", 2) == 0)
		return object_id_from_rxid(ns, text + 2, id, error);
	// Tested before the length limit, which would refuse both UUID forms: 32 digits, or 36
	// characters with four dashes.
	if (len == 32 || len == 36)
		return object_id_from_rxid(ns, text, id, error);
	if (len > 20)
		return rvl_error_client_set(
		    error, "unrecognized object format", EINVAL);
	char *end = nullptr;
	errno = 0;
	// strtoull would skip leading blanks and accept a sign, so the first character must be a
	// digit: "1f" gives 31, "-1" is refused.
	unsigned long long v = len == 0 || !isxdigit((unsigned char)text[0])
	    ? 0
	    : strtoull(text, &end, 16);
	// Overflow shows in errno, trailing characters in *end, and a null end means that strtoull was
	// not called.
	if (v == 0 || errno != 0 || end == nullptr || *end != '\0')
		return rvl_error_client_set(error, "invalid object format", EINVAL);
	*id = v;
	return true;
}
