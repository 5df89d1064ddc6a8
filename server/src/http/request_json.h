#pragma once
// The one way a handler reads a member of a request's JSON body (and a
// configuration object's JSON column, through the same base accessors).
//
// Each getter reads member `name` of `json` into *out with the typed
// accessors of base/json_access.h and, when the member is missing or of
// another type (JSON null included), fills `e` with the text the request is
// refused with: "missing parameter '<name>'" (ENOENT) or "invalid parameter
// '<name>'" (EINVAL). rvl_request_json_refuse then answers it: 400 in the
// JSON error envelope, code 32770 or 32771. A handler therefore never holds
// a value of a type it did not ask for, and never dereferences one that is
// not there:
//
//	const char *action;
//	if (!rvl_request_json_string(&action, doc, "action", 0, &e))
//		return rvl_request_json_refuse(response, &e);
//
// Endpoints whose replies use the second error envelope put
// rvl_error_message(&e) in it instead.

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"
#include "http/httpd.h"

struct json_object;

enum {
	// A missing member is not refused: *out keeps the value it had.
	RVL_REQUEST_JSON_OPTIONAL = 0x1u,
	// A null member counts as missing (where the endpoint documents
	// "missing or null" alike).
	RVL_REQUEST_JSON_NULL_MISSING = 0x2u,
};

// A string, or a boolean as "true"/"false"; the text belongs to the document.
bool rvl_request_json_string(const char **out, struct json_object *json,
    const char *name, unsigned int flags, rvl_error_t *e);
// A string only, with its length.
bool rvl_request_json_string_len(const char **out, size_t *length,
    struct json_object *json, const char *name, unsigned int flags,
    rvl_error_t *e);
bool rvl_request_json_int64(int64_t *out, struct json_object *json,
    const char *name, unsigned int flags, rvl_error_t *e);
// An integer within [min, max]; one outside is an invalid parameter.
bool rvl_request_json_int_range(int64_t *out, struct json_object *json,
    const char *name, int64_t min, int64_t max, unsigned int flags,
    rvl_error_t *e);
bool rvl_request_json_bool(bool *out, struct json_object *json,
    const char *name, unsigned int flags, rvl_error_t *e);
bool rvl_request_json_object(struct json_object **out, struct json_object *json,
    const char *name, unsigned int flags, rvl_error_t *e);
bool rvl_request_json_array(struct json_object **out, struct json_object *json,
    const char *name, unsigned int flags, rvl_error_t *e);
// An array whose every element is a string: *out is the array (NULL when
// optional and missing).
bool rvl_request_json_string_array(struct json_object **out,
    struct json_object *json, const char *name, unsigned int flags,
    rvl_error_t *e);
// Fills e as a refusal of member `name` (invalid, or missing when
// `missing`), for values a handler checks beyond their type.
bool rvl_request_json_invalid(const char *name, bool missing, rvl_error_t *e);

// Answers the refusal in e (400, "missing parameter '<name>'" code 32770 or
// "invalid parameter '<name>'" code 32771); always RVL_URL_ERROR.
rvl_url_handler_status_t rvl_request_json_refuse(
    rvl_httpd_response_t *response, const rvl_error_t *e);
