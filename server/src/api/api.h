#pragma once
// What the project routes of the console listener (api/query, api/queries,
// api/issue) share: the caller of a request and the project it names.

#include "http/credentials.h"
#include "http/httpd.h"

struct rvl_project;
struct rvl_universe;
struct rvl_user;

typedef struct rvl_api_caller {
	rvl_cred_token_t token;        // the API token's, when one let it in
	struct rvl_user *user;         // the session's user, or NULL
	struct rvl_universe *universe;
	bool trusted; // let in without a user (rvl_cred_trusted)
} rvl_api_caller_t;

// Checks the credential against mask, then the universe and the user's
// access to it; on failure writes the JSON error and answers false.
bool rvl_api_caller_get(const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, unsigned long mask,
    rvl_api_caller_t *caller);
// The named project (name may be NULL) of the caller's universe, refused
// to a token bound to another project; on failure writes the JSON error
// and answers NULL.
struct rvl_project *rvl_api_project_get(rvl_httpd_response_t *response,
    const rvl_api_caller_t *caller, const char *name);
// Whether the caller may change a project's rows or act on its behalf
// (api/query "set" and "actions", saved queries that hold them, api/issue
// changes, api/workflow actions): a session's user needs a member's role;
// no token capability grants it (tokens read); a trusted caller may.
bool rvl_api_caller_may_write(const rvl_api_caller_t *caller);
