/*
 * Re-index tasks (reloads): the objects of one namespace read again and
 * their attributes committed anew, for a range of transaction ids, a list
 * of them, or the rows the project's column database reports corrupted
 * (after which the database forgets its marks), in slices of up to 512 objects on the "object/index"
 * units. At most one reload runs per namespace.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/console.h"
#include "base/error.h"
#include "objstore/ns.h"
#include "objstore/object.h"

struct qf_json_writer;

typedef enum rvl_ns_reload_type {
	NS_RELOAD_RANGE = 0,
	NS_RELOAD_ARRAY = 1,
	NS_RELOAD_RECOVERY = 2,
} rvl_ns_reload_type_t;

#define RVL_NS_RELOAD_SLICE 512u
#define RVL_NS_RELOAD_FAILED UINT64_MAX

/* Starts a reload and returns its id; 0 when the request does nothing,
 * RVL_NS_RELOAD_FAILED on error. objects (n_objects ids) become the
 * task's and are freed on every path. */
uint64_t rvl_ns_reload(rvl_ns_t *ns, uint64_t first, uint64_t last,
    size_t n_objects, uint64_t *objects, bool recovery, rvl_error_t *error);
/* Writes the member "reloads": the running reloads below under (every
 * namespace when under is null) whose namespace `shown` takes (every one
 * when it is null). Whether the caller may see them is the caller's
 * decision. */
int rvl_ns_reload_status_json(struct qf_json_writer *w, rvl_ns_t *under,
    bool (*shown)(rvl_ns_t *ns, void *closure) = nullptr,
    void *closure = nullptr);
rvl_console_session_state_t rvl_console_ns_reload_status(
    rvl_console_session_t *session);
/* Indexes one object again and commits its attributes. */
void rvl_ns_reload_obj(rvl_object_t *obj);
/* Running reloads (for tests). */
size_t rvl_ns_reload_running(void);
