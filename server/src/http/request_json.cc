/*
 * Reads typed members out of a parsed JSON request and turns a failed read into an error that
 * tells a missing parameter from an invalid one. The typed readers pass a getter to a shared
 * template, which puts the caller's value back on failure and then lets the flags decide whether
 * the failure counts. The error code carries the distinction to the final step, which picks the
 * response error from it.
 */
#include "http/request_json.h"

#include <errno.h>

#include <json-c/json.h>

#include "base/json_access.h"

namespace {

// A member that is absent, or null where null counts as absent.
bool
missing(struct json_object *json, const char *name, unsigned int flags)
{
	struct json_object *v = nullptr;
	if (!json_object_is_type(json, json_type_object) ||
	    !json_object_object_get_ex(json, name, &v))
		return true;
	// json-c hands back a JSON null as a null pointer, so {"a": null} is found with v null and
	// counts as absent only when the flag asks for it.
	return v == nullptr && (flags & RVL_REQUEST_JSON_NULL_MISSING) != 0;
}

// Turns a failure of the base accessor for `name` into the refusal text:
// a missing member is a missing parameter, anything else an invalid one.
// An optional member that is missing is no failure.
bool
outcome(bool ok, struct json_object *json, const char *name, unsigned int flags,
    rvl_error_t *e)
{
	if (ok)
		return true;
	// Optional excuses absence only: a member present with the wrong type is still refused as
	// invalid.
	bool absent = missing(json, name, flags);
	if (absent && (flags & RVL_REQUEST_JSON_OPTIONAL) != 0)
		return true;
	return rvl_request_json_invalid(name, absent, e);
}

// Whether the member may be read: present and not null-as-missing.
// Optional members that are missing keep the caller's value.
template <typename T, typename Get>
bool
read(T *out, struct json_object *json, const char *name, unsigned int flags,
    rvl_error_t *e, Get get)
{
	// Guards against a getter that writes before it fails. With a caller's default of 50 and an
	// optional member left out, the call succeeds and 50 stands.
	T keep = *out;
	bool ok = get(out);
	if (!ok)
		*out = keep;
	return outcome(ok, json, name, flags, e);
}

} // namespace

bool
rvl_request_json_invalid(const char *name, bool missing, rvl_error_t *e)
{
	if (missing)
		return rvl_error_printf(
		    e, ENOENT, "missing parameter '%s'", name);
	return rvl_error_printf(e, EINVAL, "invalid parameter '%s'", name);
}

bool
rvl_request_json_string(const char **out, struct json_object *json,
    const char *name, unsigned int flags, rvl_error_t *e)
{
	return read(out, json, name, flags, e, [&](const char **o) {
		return rvl_json_get_string(o, json, name, nullptr);
	});
}

bool
rvl_request_json_string_len(const char **out, size_t *length,
    struct json_object *json, const char *name, unsigned int flags,
    rvl_error_t *e)
{
	// The template restores only the pointer, so the length is put back here to keep the two in
	// step.
	size_t keep = *length;
	bool ok = read(out, json, name, flags, e, [&](const char **o) {
		if (rvl_json_get_string_len(o, length, json, name, nullptr))
			return true;
		*length = keep;
		return false;
	});
	return ok;
}

bool
rvl_request_json_int64(int64_t *out, struct json_object *json, const char *name,
    unsigned int flags, rvl_error_t *e)
{
	return read(out, json, name, flags, e, [&](int64_t *o) {
		struct json_object *v;
		// The type is tested first because json_object_get_int64 would convert a string such as
		// "12" instead of failing.
		if (!json_object_is_type(json, json_type_object) ||
		    !json_object_object_get_ex(json, name, &v) ||
		    !json_object_is_type(v, json_type_int))
			return false;
		*o = json_object_get_int64(v);
		return true;
	});
}

bool
rvl_request_json_int_range(int64_t *out, struct json_object *json,
    const char *name, int64_t min, int64_t max, unsigned int flags,
    rvl_error_t *e)
{
	// Must precede the read: a missing optional member would read as success with v still 0, which
	// a range of 1 to 100 would refuse and a range holding 0 would store over the caller's value.
	if ((flags & RVL_REQUEST_JSON_OPTIONAL) != 0 &&
	    missing(json, name, flags))
		return true;
	int64_t v = 0;
	if (!rvl_request_json_int64(&v, json, name, flags, e))
		return false;
	if (v < min || v > max)
		return rvl_request_json_invalid(name, false, e);
	*out = v;
	return true;
}

bool
rvl_request_json_bool(bool *out, struct json_object *json, const char *name,
    unsigned int flags, rvl_error_t *e)
{
	return read(out, json, name, flags, e,
	    [&](bool *o) { return rvl_json_get_bool(o, json, name, nullptr); });
}

bool
rvl_request_json_object(struct json_object **out, struct json_object *json,
    const char *name, unsigned int flags, rvl_error_t *e)
{
	return read(out, json, name, flags, e, [&](struct json_object **o) {
		return rvl_json_get_object(o, json, name, nullptr);
	});
}

bool
rvl_request_json_array(struct json_object **out, struct json_object *json,
    const char *name, unsigned int flags, rvl_error_t *e)
{
	return read(out, json, name, flags, e, [&](struct json_object **o) {
		return rvl_json_get_array(o, json, name, nullptr);
	});
}

bool
rvl_request_json_string_array(struct json_object **out,
    struct json_object *json, const char *name, unsigned int flags,
    rvl_error_t *e)
{
	// Stays null when an optional member is missing; the loop is then skipped and the caller's
	// pointer becomes null.
	struct json_object *a = nullptr;
	if (!rvl_request_json_array(&a, json, name, flags, e))
		return false;
	for (size_t i = 0; a != nullptr && i < json_object_array_length(a);
	     i++) {
		// One element of another type, null included, refuses the whole array.
		if (!json_object_is_type(
		        json_object_array_get_idx(a, i), json_type_string))
			return rvl_request_json_invalid(name, false, e);
	}
	*out = a;
	return true;
}

rvl_url_handler_status_t
rvl_request_json_refuse(rvl_httpd_response_t *response, const rvl_error_t *e)
{
	// Any code other than ENOENT is answered as an invalid parameter.
	rvl_httpd_response_error_printf(response,
	    rvl_error_code(e) == ENOENT ? RVL_HTTPD_E_MISSING_PARAM
	                                : RVL_HTTPD_E_INVALID_PARAM,
	    rvl_error_message(e));
	return RVL_URL_ERROR;
}
