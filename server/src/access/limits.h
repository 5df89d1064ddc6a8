#pragma once
// Monthly submission limits of a universe: a "configuration/limits" object
// binds a quota to the universe record, whose counts the submission
// endpoint updates atomically. The counts persist in a small JSON file per
// universe ("_limits/<id in hex>.json" in the universe's namespace) and
// start afresh at the beginning of every UTC calendar month.

#include <time.h>

#include "tenancy/universe.h"
#include "http/httpd.h"
#include "mox/mox.h"

struct json_object;
struct rvl_cbuf;
struct rvl_cred;

void rvl_limits_subsystem_init(struct json_object *json);

// Counts one crash report against the universe's hard limit: true when it
// is admitted (counted), false when the limit is reached (counted as
// rejected). Exact under any number of concurrent callers.
bool rvl_limits_submission_admit(rvl_universe_t *u);
// Attachments are not counted, but are refused once the limit is reached.
bool rvl_limits_attachment_ok(const rvl_universe_t *u);

// Writes every limits record's changed counts (the report unit's tick and
// orderly shutdown).
void rvl_limits_periodic(void);
// The parsed metadata of the universe's limits object, or NULL.
struct json_object *rvl_limits_metadata_get(const rvl_universe_t *u);
// The api/limits body for the credential's user.
bool rvl_limits_render_json(
    struct rvl_cbuf **buffer, const struct rvl_cred *cred);
rvl_url_handler_status_t rvl_url_handler_limits(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response,
    void *closure);

bool rvl_limits_event(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error);

// The clock of the month accounting (tests move it).
extern time_t (*rvl_limits_clock)(void);
