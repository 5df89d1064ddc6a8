#pragma once
// Watchers: a project's link to an outside ticket or workflow system. Each
// "configuration/watcher_new" object names an integration script; the live
// record counts new objects (or new crash groups) of its project and runs
// the script through the fork helpers once enough work has gathered or its
// period has passed. The position (first transaction not yet handed to the
// script) survives restarts in a persistent counter; failed runs are kept
// in a small failure ring and tried again by the periodic check.
//
// Manual actions (api/workflow, ticket synchronisation after issue changes)
// run the workflow tool with the payload on standard input.

#include <stdint.h>

#include <string>
#include <vector>

#include "base/cbuf.h"
#include "base/error.h"

struct json_object;
struct rvl_object;
struct rvl_project;
struct rvl_universe;
struct rvl_user;

typedef struct rvl_watcher rvl_watcher_t;

typedef enum rvl_watcher_event {
	RVL_WATCHER_T_OBJECT = 0,    // every object created or deleted
	RVL_WATCHER_T_AGGREGATE = 1, // every new fingerprint
	RVL_WATCHER_T_NONE = 2,      // never scheduled
} rvl_watcher_event_t;

// The trusted directory of integration scripts.
#define RVL_WATCHER_TRUSTED_PREFIX "/opt/vexlund/"
#define RVL_WATCHER_FAILURE_LOG_LENGTH 8

void rvl_watcher_subsystem_init(struct json_object *configuration);

// Outcome of a manual action, handed to its callback on the calling unit.
typedef struct rvl_watcher_action_state {
	rvl_cbuf_t *out_cbuf; // captured standard output, NULL when empty
	int rc;
} rvl_watcher_action_state_t;
typedef void rvl_watcher_action_cb_t(
    const rvl_watcher_action_state_t *state, void *closure);

// Starts the workflow tool ("action" and the watcher's integration type)
// with payload on standard input; out (may be NULL) receives its output.
// The payload and out must live until the callback. False when the action
// could not be queued.
bool rvl_watcher_action(rvl_watcher_t *watcher, const char *payload,
    rvl_cbuf_t **out, rvl_watcher_action_cb_t *cb, void *closure,
    rvl_error_t *error);

// References for callers outside a maintenance event: a found watcher is
// held until released. A watcher found by name belongs to a project that
// `user` may reach (rvl_user_access; a watcher of another tenant is not
// found): NULL user is the server itself, which reaches every project.
rvl_watcher_t *rvl_watcher_from_name(
    const char *name, const struct rvl_user *user);
// Likewise, among the watchers of the projects of one universe.
rvl_watcher_t *rvl_watcher_from_name_in(
    const char *name, const struct rvl_universe *universe);
rvl_watcher_t *rvl_project_watcher_find(
    struct rvl_project *project, const char *name);
void rvl_watcher_release(rvl_watcher_t *watcher);

const char *rvl_watcher_name_get(const rvl_watcher_t *watcher);
const char *rvl_watcher_configuration_get(const rvl_watcher_t *watcher);
const char *rvl_watcher_integration_type_get(const rvl_watcher_t *watcher);
const char *rvl_watcher_path_get(const rvl_watcher_t *watcher);
struct rvl_project *rvl_watcher_project_get(const rvl_watcher_t *watcher);
// The configured "workflow"."href", or NULL.
const char *rvl_watcher_url_get(void);

// The descriptor of the watcher's integration type as compact JSON.
bool rvl_watcher_schema_render(
    rvl_cbuf_t **buffer, const rvl_watcher_t *watcher, rvl_error_t *error);

// The project's watchers, newest first: name, integration type (empty when
// none) and action path.
struct rvl_watcher_summary {
	std::string name, integration_type, path;
};
std::vector<rvl_watcher_summary> rvl_project_watchers(
    const struct rvl_project *project);

// Ticket-synchronisation payload for one issue change (the token member is
// a fixed placeholder carrying no credential); false when memory ran out.
bool rvl_watcher_ticket_sync_payload(std::string *out,
    const char *configuration, const char *project, const char *universe,
    const char *watcher, const char *fingerprint);
