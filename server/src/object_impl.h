// What the object layer's files share and nothing else uses.
#pragma once

#include "ns.h"
#include "object.h"
#include "object_writer.h"

// The project bound to ns through the installed attribute store, or null.
void *rvl_object_project(rvl_ns_t *ns);
// A fork's own commit into its parent's row (mutations); true for forks
// without one.
bool rvl_object_fork_writer_commit(rvl_object_t *fork, rvl_object_writer_t *w,
    rvl_error_t *error);
// "object"."skip_buffer_open": records are created without opening files.
bool rvl_object_skip_buffer_open(void);
// Tells the namespace's listeners that obj is gone.
void rvl_object_publish_delete(rvl_object_t *obj);
