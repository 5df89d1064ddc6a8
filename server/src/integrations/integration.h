#pragma once
// Integration descriptors: what each integration that watchers run is and
// which actions it offers. Read from the "descriptor.json" file of every
// subdirectory of an integration directory at start-up and served by
// api/workflow/describe; a watcher's schema is the descriptor of its
// integration type.

#include <string>

#include "base/cbuf.h"
#include "base/error.h"

struct json_object;

// Reads the "workflow" block's "schema" directory, or the two default
// directories. A "schema" that is not a string ends the process.
void rvl_watcher_service_subsystem_init(struct json_object *workflow);
// Scans one integration directory and merges what it holds: a later
// descriptor of a type replaces an earlier one.
void rvl_watcher_service_scan(const char *path);

// The descriptor of an integration type as compact JSON; false when no
// integration has that type.
bool rvl_watcher_service_schema(const char *type, std::string *out);
// Appends the summary document {"integrations":{<type>:{"description",
// "actions"}}}. False, with `error` filled, when no directory was ever
// scanned (there is nothing to describe: "unable to render watcher",
// ENOENT, marked as the request's, which named nothing) or when the
// buffer cannot grow (ENOMEM, the server's).
bool rvl_watcher_service_render(
    rvl_cbuf_t **buffer, unsigned int flags, rvl_error_t *error);
// Whether the integration offers ticket synchronisation.
bool rvl_watcher_service_ticket_sync(const char *type);
