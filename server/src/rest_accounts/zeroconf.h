#pragma once
// The client bootstrap document (api/login's reply and api/config).

#include <stdint.h>

#include "base/error.h"
#include "http/httpd.h"

struct json_object;
struct rvl_universe;

// Adds the document's members to an empty object: the token (when given),
// the server's version and endpoints, the companion services, the user of
// uid (-1: none), the universe (when given) and every universe the user
// may see with its limits and projects. On failure the members added so
// far stay and the error names what failed.
bool rvl_zeroconf_build(struct json_object *document,
    const struct rvl_universe *universe, int64_t uid, const char *token,
    rvl_error_t *error);
// Writes the document, pretty-printed, as the response body; on failure
// writes the error body (internal error with the reason, or out of memory).
bool rvl_zeroconf_write(rvl_httpd_response_t *response,
    const struct rvl_universe *universe, int64_t uid, const char *token);
