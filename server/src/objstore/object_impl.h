// What the object layer's files share and nothing else uses.
#pragma once

#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"

// The project bound to ns through the installed attribute store, or null.
void *rvl_object_project(rvl_ns_t *ns);
// The column database of a project (null for none or no project).
struct rvldb;
struct rvldb *rvl_object_project_rvldb(void *project);
// A fork's own commit into its parent's row (mutations); true for forks
// without one.
bool rvl_object_fork_writer_commit(
    rvl_object_t *fork, rvl_object_writer_t *w, rvl_error_t *error);
// "object"."skip_buffer_open": records are created without opening files.
bool rvl_object_skip_buffer_open(void);
// Whether an error code says a resource (descriptors, memory, disk space)
// ran out, rather than anything about the object itself.
bool rvl_object_resource_shortage(int code);
// Tells the namespace's listeners that obj is gone.
void rvl_object_publish_delete(rvl_object_t *obj);
// The main-object record behind obj (only for a main object).
static inline rvl_trace_t *
rvl_trace_of(rvl_object_t *obj)
{
	return reinterpret_cast<rvl_trace_t *>(obj);
}

// A log record prefixed with the namespace and the fork ("[%p fork id:name] ").
#define RVL_FORK_LOG(LEVEL, F, FMT, ...)                              \
	RVL_NS_LOG((LEVEL), (F)->obj.loc.ns, "[%p fork %lx:%s] " FMT, \
	    (void *)(F), (unsigned long)(F)->obj.loc.id.value,        \
	    (F)->obj.loc.name, ##__VA_ARGS__)
