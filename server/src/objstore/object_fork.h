/*
 * Forks: side files of a stored object (attachments, rendered resources,
 * "_kv" mutations). A fork is an object record whose location carries a
 * fork name and its parent's identifier; it holds a reference on its
 * parent, and an operations table gives each kind its own behaviour.
 *
 * Resources are renderings of an object ("json", "json.gz", "txt",
 * "txt.gz") kept beside it once made; published resources are listed in
 * their parent's `resources`.
 */
#pragma once

#include <string>

#include <stdint.h>

#include "base/error.h"
#include "services/fork.h"
#include "objstore/object.h"

struct rvl_buffer;
struct rvl_cbuf;
struct rvl_object_writer;

typedef struct rvl_object_fork rvl_object_fork_t;

/* What each kind of fork does; every slot may be empty. */
typedef struct rvl_object_fork_ops {
	bool (*consume_needed)(rvl_object_fork_t *fork);
	void (*consume)(rvl_object_fork_t *fork, struct rvl_object_writer *w,
	    rvl_error_t *error);
	bool (*pre_commit)(rvl_object_fork_t *fork, struct rvl_buffer **buf,
	    rvl_error_t *error);
	bool (*writer_commit)(struct rvl_object_writer *w, rvl_error_t *error);
	void (*publish)(rvl_object_fork_t *fork);
	bool (*read)(
	    struct rvl_cbuf **out, struct rvl_buffer *buf, rvl_error_t *error);
	bool (*delete_fork)(rvl_object_fork_t *fork, rvl_error_t *error);
	void (*reclaim)(rvl_object_fork_t *fork);
	void (*restore)(rvl_object_fork_t *fork);
} rvl_object_fork_ops_t;

struct rvl_object_fork {
	rvl_object_t obj; /* loc.name: the fork name; loc.id: the parent's */
	void *context;    /* the kind's record */
	rvl_object_t *parent;
	const rvl_object_fork_ops_t *ops;
};

static inline rvl_object_fork_t *
rvl_object_fork_of(rvl_object_t *obj)
{
	return reinterpret_cast<rvl_object_fork_t *>(obj);
}

rvl_object_fork_t *rvl_object_fork_open(rvl_object_t *parent, const char *name,
    rvl_object_format_t format, int oflags, uint32_t objflags, void *ctx,
    rvl_error_t *error);
#define rvl_object_fork_close(F, C) \
	_rvl_object_close(__func__, __LINE__, &(F)->obj, (C))
void _rvl_object_fork_context_set(rvl_object_fork_t *fork,
    const rvl_object_fork_ops_t *ops, const char *ops_name, void *context);
#define rvl_object_fork_context_set(F, OPS, CTX) \
	_rvl_object_fork_context_set((F), (OPS), #OPS, (CTX))
void rvl_object_fork_reparent(rvl_object_fork_t *fork, rvl_object_t *parent);
bool rvl_object_fork_orphan(struct rvl_ns_backend *nsb,
    const rvl_object_location_t *loc, rvl_error_t *error);
bool rvl_object_fork_delete(rvl_object_fork_t *fork, rvl_error_t *error);
/* Called when a fork record is freed (from the object layer's reclaim). */
void rvl_object_fork_reclaim(rvl_object_t *obj);

/* The "_kv" fork of parent (TX when the parent is); identification at
 * start-up; the accumulated mutations applied to a re-indexed object. */
rvl_object_fork_t *rvl_object_kv_fork_open(rvl_object_t *parent, int oflags,
    uint32_t objflags, void *ctx, rvl_error_t *error);
bool rvl_object_kv_fork_identify(rvl_object_fork_t *fork, bool *do_process);
void rvl_object_kv_fork_parent_load(struct rvl_object_writer *w);

/* Removes an object's file, locating it first when it has no backend. */
bool rvl_object_unlink(rvl_object_t *obj, rvl_error_t *error);

typedef struct rvl_object_resource {
	struct rvl_object_resource *next; /* in the parent's `resources` */
	rvl_object_fork_t *fork;
} rvl_object_resource_t;

rvl_object_resource_t *rvl_object_resource_open(rvl_object_t *parent,
    const char *name, void *ctx, uint32_t rflags, rvl_error_t *error);
void rvl_object_resource_close(rvl_object_resource_t *r, void *ctx);
bool rvl_object_resource_delete(
    rvl_object_resource_t *r, bool force, rvl_error_t *error);
bool rvl_object_delete_resource(
    rvl_object_t *parent, const char *name, rvl_error_t *error);
bool rvl_object_valid_resource(rvl_object_t *obj, const char *name);
bool rvl_object_resource_path(
    char *buf, size_t size, rvl_object_t *obj, const char *name);
bool rvl_object_resource_fork_identify(
    rvl_object_fork_t *fork, bool *do_process);

/* The path of an object's file: its namespace on its disk, then its name. */
bool rvl_object_path(char *buf, size_t size, rvl_object_t *obj);
/* The object's buffer with a reference for holder (dropped with
 * rvl_buffer_close), or null with the error. */
struct rvl_buffer *rvl_object_buffer(
    rvl_object_t *obj, void *holder, rvl_error_t *error);

/*
 * Rendering: the get handler asks the object's format adapter for a
 * resource; an adapter that renders through an external tool makes a task
 * whose command writes `resource_path`, dispatches it to the calling unit's
 * fork helpers with rvl_object_marshal_join, and answers
 * RVL_OBJECT_MARSHAL_ASYNC. The object's MUTATING state is held meanwhile.
 */
rvl_object_t *rvl_object_marshal(rvl_object_t *obj, const char *resource,
    rvl_object_marshal_cb_t *cb, void *closure, size_t closure_len);

typedef struct rvl_object_marshal_task {
	rvl_fork_dispatch_message_t task;
	rvl_marshal_object_t target;
	rvl_object_marshal_cb_t *cb;
	void *closure;
	bool closure_owned;
	char *resource;
	rvl_error_t error;
	char path[4096];
	char resource_path[4096];
	struct iovec argv[];
} rvl_object_marshal_task_t;

rvl_object_marshal_task_t *rvl_object_marshal_task_create(
    const rvl_marshal_object_t *target, const char *resource,
    rvl_object_marshal_cb_t *cb, const void *closure, size_t closure_len,
    int argc, rvl_error_t *error);
void rvl_object_marshal_join(rvl_fork_dispatch_message_t *msg, int status);

/*
 * Starts an external render program for a resource of the target's object:
 * on the calling unit's fork helpers, with the object's MUTATING state held
 * until rvl_object_marshal_join, it runs `program` with the object's file,
 * the resource's path and the `n_extra` texts of `extra` (which must live
 * until the task ends). RVL_OBJECT_MARSHAL_ASYNC, or null with the error:
 * the fork dispatcher's, "action in progress" (EINPROGRESS) while the
 * object is being rendered, the task's, or "failed to dispatch task" with
 * `dispatch_errno`.
 */
rvl_object_t *rvl_object_marshal_render(rvl_marshal_object_t *target,
    const char *resource, rvl_object_marshal_cb_t *cb, void *closure,
    size_t closure_len, const char *program, const char *const *extra,
    int n_extra, int dispatch_errno, rvl_error_t *error);

/* The path of the program `name` in the directory of the running program,
 * where the server's helper programs are built and installed. */
std::string rvl_program_beside_self(const char *name);
void rvl_object_marshal_task_done(
    rvl_object_marshal_task_t *task, struct rvl_buffer *buf);

/* Unlinks a published resource or attachment from its parent's list and
 * returns its fork with the list's reference, or null. Names match exactly. */
rvl_object_fork_t *rvl_object_resource_take(
    rvl_object_t *parent, const char *name, size_t name_len);
