#pragma once
// Symbol-file listings: the query api/symfile builds for one project, and
// the symbol store's listing service that answers it.
//
// The listing service belongs to the symbol store (rvl_symdb_symfile_json).

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"

struct rvl_project;

typedef enum rvl_symdb_symfile_action {
	RVL_SYMDB_SYMFILE_ACTION_SUMMARY = 0,
	RVL_SYMDB_SYMFILE_ACTION_TAGS = 1,
	RVL_SYMDB_SYMFILE_ACTION_ARCHIVES = 2,
	RVL_SYMDB_SYMFILE_ACTION_SYMBOLS = 3,
	RVL_SYMDB_SYMFILE_ACTION_MISSING_SYMBOLS = 4,
} rvl_symdb_symfile_action_t;

// Built and owned by the handler; every string is its own copy.
typedef struct rvl_symdb_symfile_request {
	bool compatible_mode;
	rvl_symdb_symfile_action_t action;
	char **tags; // none: every tag
	size_t num_tags;
	char **ar_status;
	size_t num_ar_status;
	char **values;
	size_t num_values;
	uint64_t *ar_ids;
	size_t num_ar_ids;
} rvl_symdb_symfile_request_t;

void rvl_symdb_symfile_request_destroy(rvl_symdb_symfile_request_t *q);

// result (heap text passed to the callee, or NULL), closure, error. Runs on
// the unit that started the query.
typedef void rvl_symfile_cb_t(
    char *result, void *closure, const rvl_error_t *error);
// Starts a listing of a project's symbol database; false (error filled)
// when it cannot be started.
bool rvl_symfile_json(struct rvl_project *project,
    rvl_symdb_symfile_request_t *query, rvl_symfile_cb_t *cb, void *closure,
    rvl_error_t *error);
