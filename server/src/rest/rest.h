#pragma once
// What the data and operator handlers of the console listener share: the
// request's JSON body, the user behind a credential and object texts of
// clients.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/error.h"
#include "http/credentials.h"

struct json_object;
struct rvl_ns;
struct rvl_project;
struct rvl_universe;
struct rvl_user;

// Sets "Content-Type" to "application/json" and checks the method: a wrong
// one is answered "malformed request", with status 405 unless
// status_from_code (then 400, as api/control and api/sampling answer).
bool rvl_rest_json_route(const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, rvl_http_method_t method,
    bool status_from_code = false);
// The body as a JSON object; NULL after answering "empty body" or
// "malformed request".
struct json_object *rvl_rest_request_object(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response);
// text JSON-escaped ("" for NULL), for replies written as text.
std::string rvl_rest_json_escaped(const char *text);

// The whole body as one JSON document, or NULL when it is empty, holds
// anything else, or trails bytes after the document; or when memory ran
// out reading it, which *no_memory (when given) tells: the server's
// failure (503), not the request's.
struct json_object *rvl_rest_json_parse(
    const char *body, size_t length, bool *no_memory = nullptr);
// The body of a buffered request, parsed as above.
struct json_object *rvl_rest_request_json(
    const rvl_httpd_request_t *request, bool *no_memory = nullptr);
bool rvl_rest_request_body_empty(const rvl_httpd_request_t *request);

// The login session's user, or NULL (a token, or the no-credential rule).
struct rvl_user *rvl_rest_cred_user(const rvl_cred_t *cred);

// An object text of a client: "rx" + UUID or a 32/36-character UUID names
// the object received under that identifier; other texts of at most 20
// characters are a non-zero hexadecimal number. Errors: "unrecognized
// object format", "invalid object format", "invalid rxid format" (EINVAL),
// "rxid not found" (ENOENT).
bool rvl_rest_object_id(
    struct rvl_ns *ns, const char *text, uint64_t *id, rvl_error_t *error);

// The headers of an attachment download. The name and type come from
// whoever submitted it (without a type, the one registered for the name):
// the name is offered quoted and percent-encoded, and a type outside a
// few inert ones (plain text, JSON, raster images)
// is served as application/octet-stream, always as an attachment, so that
// a browser never renders it as a page of the console.
void rvl_rest_attachment_headers_set(rvl_httpd_response_t *response,
    const char *filename, const char *content_type);
// "attachment", with the name as a quoted filename (printable ASCII, any
// other byte "_") and as an RFC 5987 filename* (percent-encoded bytes).
std::string rvl_rest_attachment_disposition(const char *filename);
// The inert type for a submitted one: its media type (parameters dropped)
// when allowed, else "application/octet-stream".
const char *rvl_rest_attachment_type(const char *content_type);
