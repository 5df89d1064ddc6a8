// Fork records (side files of an object) and rendered resources.

#include "objstore/object_fork.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "services/buffer.h"
#include "base/cbuf.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/ns.h"
#include "objstore/object_impl.h"
#include "services/fork.h"

namespace {

// The name becomes part of a file path through the storage's obj_path, so it must be a single path
// component: "txt.gz" passes, while null, an empty name, ".", ".." and a name holding a slash or a
// backslash do not.
bool
fork_name_ok(const char *name)
{
	return name != nullptr && name[0] != '\0' && strcmp(name, ".") != 0 &&
	    strcmp(name, "..") != 0 && strchr(name, '/') == nullptr &&
	    strchr(name, '\\') == nullptr;
}

// Gives the address of the list head in the parent's trace, not the head itself, so that callers
// can insert and unlink through it. The list is read and changed under the trace's lock.
rvl_object_resource_t **
resources_of(rvl_object_t *parent)
{
	return reinterpret_cast<rvl_object_resource_t **>(
	    &rvl_trace_of(parent)->resources);
}

// Under the parent's lock: the published resource of exactly that name.
rvl_object_resource_t **
resource_find_locked(rvl_object_t *parent, const char *name, size_t len)
{
	// Walks the links rather than the records: the result is the pointer that leads to the match,
	// so a caller can unlink it with one assignment. It holds good only while the lock is held.
	for (rvl_object_resource_t **p = resources_of(parent); *p != nullptr;
	     p = &(*p)->next) {
		const char *have = (*p)->fork->obj.loc.name;
		// The length is compared first because the name sought need not be terminated; "json" does
		// not match "json.gz".
		if (strlen(have) == len && memcmp(have, name, len) == 0)
			return p;
	}
	return nullptr;
}

// A record that is no longer listed, for instance one that rvl_object_resource_take removed, is
// simply not found, and its next pointer is cleared all the same. The record's references are
// untouched; resource_release drops those.
void
resource_unlist(rvl_object_resource_t *r)
{
	rvl_object_t *parent = r->fork->parent;
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	for (rvl_object_resource_t **p = resources_of(parent); *p != nullptr;
	     p = &(*p)->next) {
		if (*p == r) {
			*p = r->next;
			break;
		}
	}
	r->next = nullptr;
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
}

// Drops what a published record holds: its parent, then its fork (whose
// release frees the record).
void
resource_release(rvl_object_resource_t *r)
{
	rvl_object_fork_t *fork = r->fork;
	// The parent goes first because closing the fork may free both the fork and the record, after
	// which fork->parent could not be read. The fork has its own reference on the parent, dropped
	// in rvl_object_fork_reclaim.
	rvl_object_close(fork->parent, r);
	rvl_object_fork_close(fork, r);
}

// Deletes with force: the record is unlisted and its references dropped even when the file could
// not be unlinked. The result still tells whether the unlinking worked.
bool
object_resource_delete(rvl_object_fork_t *fork, rvl_error_t *error)
{
	return rvl_object_resource_delete(
	    static_cast<rvl_object_resource_t *>(fork->context), true, error);
}

void
object_resource_reclaim(rvl_object_fork_t *fork)
{
	free(fork->context);
	fork->context = nullptr;
}

// A deletion that did not happen lists the resource again, unless a
// rendering of the same name was published meanwhile.
void
object_resource_restore(rvl_object_fork_t *fork)
{
	auto *r = static_cast<rvl_object_resource_t *>(fork->context);
	rvl_object_t *parent = fork->parent;
	// The search and the insertion share one hold of the lock, so two records of one name cannot
	// both be listed.
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	bool dup = resource_find_locked(parent, fork->obj.loc.name,
	               strlen(fork->obj.loc.name)) != nullptr;
	if (!dup) {
		// No references are taken here: the record still has those that object_resource_publish
		// took, since rvl_object_resource_take leaves them in place.
		r->next = *resources_of(parent);
		*resources_of(parent) = r;
	}
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
	// The references are dropped after the lock is released, because the last one may free the
	// fork and the lock lives in the parent's trace.
	if (dup)
		resource_release(r);
}

// The entries are positional and must follow the field order of rvl_object_fork_ops_t. The reclaim
// entry frees the record from rvl_object_fork_reclaim, once the fork's last reference is gone.
const rvl_object_fork_ops_t object_resource_ops = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    object_resource_delete,
    object_resource_reclaim,
    object_resource_restore,
};

// Publishes a resource fork in its parent; the record holds a reference on
// both. When another unit published the same name first, that record is
// returned instead and the fork is left to its caller.
rvl_object_resource_t *
object_resource_publish(rvl_object_fork_t *fork, rvl_error_t *error)
{
	auto *r = static_cast<rvl_object_resource_t *>(
	    calloc(1, sizeof(rvl_object_resource_t)));
	if (r == nullptr) {
		rvl_error_set(error, rvl_strerror(errno), errno);
		return nullptr;
	}
	r->fork = fork;
	rvl_object_t *parent = fork->parent;
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	// Checked under the same lock hold as the insertion below, which keeps each name listed at
	// most once. The caller recognises a lost race by the returned record's fork not being its
	// own.
	rvl_object_resource_t **dup = resource_find_locked(
	    parent, fork->obj.loc.name, strlen(fork->obj.loc.name));
	if (dup != nullptr) {
		rvl_object_resource_t *have = *dup;
		pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
		free(r);
		return have;
	}
	// The fork gets its operations and its references before the record is listed, so whoever
	// finds it in the list finds it complete. The record is the holder of both references, as
	// resource_release expects.
	rvl_object_fork_context_set(fork, &object_resource_ops, r);
	rvl_object_addref(parent, r);
	rvl_object_addref(&fork->obj, r);
	// Cleared atomically because other bits of the same word may change at the same time.
	// rvl_object_fork_open set the flag.
	__atomic_and_fetch(
	    &fork->obj.loc.flags, ~RVL_OBJECT_F_UNPUBLISHED, __ATOMIC_ACQ_REL);
	RVL_FORK_LOG(RVL_LOG_DEBUG, fork, "Published.\n");
	r->next = *resources_of(parent);
	*resources_of(parent) = r;
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
	return r;
}

} // namespace

// Makes a fork that shares its parent's namespace, id and backend. It returns with one reference
// held by ctx, not yet listed in the parent; object_resource_publish does that. The fork keeps a
// reference on its parent until it is reparented or reclaimed.
rvl_object_fork_t *
rvl_object_fork_open(rvl_object_t *parent, const char *name,
    rvl_object_format_t format, int oflags, uint32_t objflags, void *ctx,
    rvl_error_t *error)
{
	// The flags a caller may give the fork. Other bits inside the mask are dropped silently, while
	// bits outside it fail the assertion.
	const uint32_t keep = RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY |
	    RVL_OBJECT_F_REINDEX | RVL_OBJECT_F_TX;
	rvl_assert((objflags & ~RVL_OBJECT_F_MASK) == 0);
	if (!fork_name_ok(name)) {
		rvl_error_set(error, "Unsupported resource name", EINVAL);
		return nullptr;
	}
	auto *fork = static_cast<rvl_object_fork_t *>(
	    calloc(1, sizeof(rvl_object_fork_t)));
	// Copied only when the fork was allocated, so the one test of copy covers both failures; free
	// accepts a null fork.
	char *copy = fork != nullptr ? strdup(name) : nullptr;
	if (copy == nullptr) {
		free(fork);
		rvl_error_set(error, "out of memory", ENOMEM);
		return nullptr;
	}
	rvl_object_t *obj = &fork->obj;
	obj->loc.ns = parent->loc.ns;
	obj->loc.name = copy;
	obj->loc.id.value = parent->loc.id.value;
	obj->loc.format = format;
	uint32_t pflags = __atomic_load_n(&parent->loc.flags, __ATOMIC_ACQUIRE);
	// A fork inherits the transaction flag of its parent even when the caller does not pass it,
	// and starts out unpublished.
	obj->loc.flags = (pflags & RVL_OBJECT_F_TX) | (objflags & keep) |
	    RVL_OBJECT_F_UNPUBLISHED;
	obj->backend = parent->backend;
	rvl_refcount_init(&obj->refs, __func__, __LINE__, ctx);
	rvl_log(RVL_LOG_DEBUG, "[%s:%u %p] init: holds=1 ctx=%p\n", __func__,
	    (unsigned)__LINE__, (void *)obj, ctx);
	if (!rvl_object_skip_buffer_open()) {
		rvl_error_t e;
		// With O_CREAT a failure to open is ignored, since the file may not exist yet. Without it
		// the failure is the caller's answer, written straight through error, which must then not
		// be null.
		if (rvl_object_buffer_reopen(obj, &e) == nullptr &&
		    (oflags & O_CREAT) == 0) {
			*error = e;
			free(copy);
			free(fork);
			return nullptr;
		}
	}
	// The parent's reference is taken after the last step that can fail, so the error paths above
	// have only the name and the fork to free.
	fork->parent = parent;
	rvl_object_addref(parent, fork);
	RVL_FORK_LOG(RVL_LOG_DEBUG, fork, "[%p] Opened\n", (void *)fork);
	return fork;
}

// Attaches operations and their context; ops_name serves the log line alone. A context attached
// earlier is replaced without its reclaim being called, so it remains for its owner to free.
void
_rvl_object_fork_context_set(rvl_object_fork_t *fork,
    const rvl_object_fork_ops_t *ops, const char *ops_name, void *context)
{
	rvl_log(RVL_LOG_DEBUG, "attaching to fork: ops=%s(%p) ctx=%p\n",
	    ops_name, (const void *)ops, context);
	fork->ops = ops;
	fork->context = context;
}

// Moves a fork to another parent, or detaches it when parent is null. Only a fork still staged,
// ready or due for reindexing may move. Its namespace, id and backend stay as they were.
void
rvl_object_fork_reparent(rvl_object_fork_t *fork, rvl_object_t *parent)
{
	uint32_t f = __atomic_load_n(&fork->obj.loc.flags, __ATOMIC_ACQUIRE);
	rvl_assert(f &
	    (RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX));
	// The new reference is taken before the old one is dropped, so passing the current parent
	// again cannot bring its count to zero in between.
	if (parent != nullptr)
		rvl_object_addref(parent, fork);
	rvl_object_t *old =
	    __atomic_exchange_n(&fork->parent, parent, __ATOMIC_ACQ_REL);
	if (old != nullptr)
		rvl_object_close(old, fork);
}

void
rvl_object_fork_reclaim(rvl_object_t *obj)
{
	rvl_object_fork_t *fork = rvl_object_fork_of(obj);
	// The attached context is reclaimed first, while the fork's name and parent are still valid
	// for it to use. The fork is freed last because obj is embedded in it.
	if (fork->ops != nullptr && fork->ops->reclaim != nullptr)
		fork->ops->reclaim(fork);
	rvl_object_evict(obj);
	free(const_cast<char *>(obj->loc.name));
	// Null after rvl_object_fork_reparent detached the fork.
	if (fork->parent != nullptr)
		rvl_object_close(fork->parent, fork);
	free(fork);
}

bool
rvl_object_unlink(rvl_object_t *obj, rvl_error_t *error)
{
	// The backend may be unknown until the metadata is loaded. It is tested again afterwards
	// because a load that reports success need not have set it, and the call below goes through
	// it.
	if (obj->backend == nullptr && !rvl_object_metadata_load(obj, nullptr))
		return rvl_error_set(error, "failed to load", 0);
	if (obj->backend == nullptr)
		return rvl_error_set(error, "failed to load", 0);
	return obj->backend->storage->ops->unlink_obj(obj, error);
}

bool
rvl_object_fork_orphan(
    rvl_ns_backend_t *nsb, const rvl_object_location_t *loc, rvl_error_t *error)
{
	// Unlinks a file for which no fork exists in memory. The temporary object carries just the
	// location and the backend; it borrows the name and has no reference count, so it must not
	// outlive this call.
	rvl_object_t tmp = {};
	tmp.loc = *loc;
	tmp.backend = nsb;
	return nsb->storage->ops->unlink_obj(&tmp, error);
}

// Removes the file alone. The record in the parent's list and the references are left to
// rvl_object_resource_delete.
bool
rvl_object_fork_delete(rvl_object_fork_t *fork, rvl_error_t *error)
{
	return rvl_object_unlink(&fork->obj, error);
}

bool
rvl_object_valid_resource(rvl_object_t *obj, const char *name)
{
	if (name == nullptr)
		return false;
	// These names are accepted for every format; any other name is left to the format's adapter,
	// and refused when the adapter has no check of its own.
	for (const char *r : {"json", "json.gz", "txt", "txt.gz"})
		if (strcmp(r, name) == 0)
			return true;
	const rvl_object_adapter_t *a = rvl_object_adapter_get(obj->loc.format);
	return a != nullptr && a->resource_valid != nullptr &&
	    a->resource_valid(name);
}

namespace {

bool
path_of(char *buf, size_t size, rvl_object_t *obj, const rvl_object_t *named)
{
	if (size > 0)
		buf[0] = '\0';
	if (obj->backend == nullptr && !rvl_object_metadata_load(obj, nullptr))
		return false;
	if (obj->backend == nullptr)
		return false;
	// A copy, because both callers leave the backend unset and it may have become known only with
	// the load above.
	rvl_object_t tmp = *named;
	tmp.backend = obj->backend;
	int n = rvl_ns_path(buf, size, obj->loc.ns, obj->backend->storage);
	// A result equal to size already means a truncated path, as the terminator needs a byte too.
	// With 256 bytes and a prefix of 40, the object's part gets the remaining 216.
	if (n < 0 || (size_t)n >= size)
		return false;
	if (!obj->backend->storage->ops->obj_path(
	        buf + n, size - (size_t)n, &tmp)) {
		// Drops the namespace prefix already written, so that a failure does not leave a directory
		// looking like an object's path.
		buf[0] = '\0';
		return false;
	}
	return true;
}

} // namespace

bool
rvl_object_path(char *buf, size_t size, rvl_object_t *obj)
{
	rvl_object_t named = {};
	named.loc = obj->loc;
	return path_of(buf, size, obj, &named);
}

bool
rvl_object_resource_path(
    char *buf, size_t size, rvl_object_t *obj, const char *name)
{
	rvl_object_t named = {};
	named.loc = obj->loc;
	// The parent's location with a name and the blob format, just as rvl_object_resource_open
	// opens its forks: the file a render program writes here is the one opened afterwards.
	named.loc.name = name;
	named.loc.format = RVL_OBJECT_FORMAT_BLOB;
	return path_of(buf, size, obj, &named);
}

// Answers from the parent's list first, then opens the file and publishes it. The caller's
// reference is held by ctx and ends with rvl_object_resource_close. With RVL_OBJECT_F_CACHE_ONLY
// the file is not looked for, a missing name gives ENOENT, and a record found comes back without a
// reference.
rvl_object_resource_t *
rvl_object_resource_open(rvl_object_t *parent, const char *name, void *ctx,
    uint32_t rflags, rvl_error_t *error)
{
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	rvl_object_resource_t **found =
	    resource_find_locked(parent, name, strlen(name));
	rvl_object_resource_t *r = found != nullptr ? *found : nullptr;
	// Taken before the lock is released, so that a deletion on another unit cannot drop the last
	// reference in between.
	if (r != nullptr && (rflags & RVL_OBJECT_F_CACHE_ONLY) == 0)
		rvl_object_addref(&r->fork->obj, ctx);
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
	if (r != nullptr)
		return r;
	if (rflags & RVL_OBJECT_F_CACHE_ONLY) {
		rvl_error_set(error, rvl_strerror(ENOENT), ENOENT);
		return nullptr;
	}
	rvl_object_fork_t *fork =
	    rvl_object_fork_open(parent, name, RVL_OBJECT_FORMAT_BLOB, 0,
	        rflags & ~RVL_OBJECT_F_CACHE_ONLY, ctx, error);
	if (fork == nullptr)
		return nullptr;
	// The parent may have been deleted while the file was being opened. Publishing now would leave
	// a resource behind its parent, so the file is unlinked instead and the caller gets ENOENT.
	if (__atomic_load_n(&parent->loc.flags, __ATOMIC_ACQUIRE) &
	    RVL_OBJECT_F_DELETED) {
		rvl_error_set(error, "Parent no longer available", ENOENT);
		// A separate error, so that a failed unlink does not overwrite the ENOENT already set for
		// the caller.
		rvl_error_t e;
		if (!rvl_object_fork_delete(fork, &e))
			RVL_FORK_LOG(RVL_LOG_ERROR, fork,
			    "Failed to unlink resource for deleted parent: "
			    "%s\n",
			    rvl_error_message(&e));
		rvl_object_fork_close(fork, ctx);
		return nullptr;
	}
	r = object_resource_publish(fork, error);
	// When the fork was published, the reference ctx got from rvl_object_fork_open is the one the
	// caller keeps. Otherwise that fork is closed, and ctx gets a reference on the winner's, if
	// there is one.
	if (r == nullptr || r->fork != fork) {
		// Failed, or another unit published it first: answer with that one.
		if (r != nullptr)
			rvl_object_addref(&r->fork->obj, ctx);
		rvl_object_fork_close(fork, ctx);
	}
	return r;
}

// Ends the caller's reference only. The record has its own, so the resource stays listed and the
// next open finds it without touching the disk.
void
rvl_object_resource_close(rvl_object_resource_t *r, void *ctx)
{
	rvl_object_fork_close(r->fork, ctx);
}

// Unlinks the file, then unlists the record and drops its references. Without force a failed
// unlink changes nothing in memory; with force the record goes anyway and false is still returned.
// The fork may be freed on the way, so a caller without its own reference must not use r
// afterwards.
bool
rvl_object_resource_delete(
    rvl_object_resource_t *r, bool force, rvl_error_t *error)
{
	rvl_object_fork_t *fork = r->fork;
	bool ok = rvl_object_fork_delete(fork, error);
	if (!ok) {
		RVL_FORK_LOG(RVL_LOG_DEBUG, fork, "Unable to unlink: %s\n",
		    rvl_error_message(error));
		if (!force)
			return false;
	}
	RVL_FORK_LOG(RVL_LOG_DEBUG, fork, "Unpublished.\n");
	resource_unlist(r);
	resource_release(r);
	return ok;
}

bool
rvl_object_delete_resource(
    rvl_object_t *parent, const char *name, rvl_error_t *error)
{
	// Looks only at resources already listed: one that merely has a file on disk gives false with
	// ENOENT. Once a record is found the answer is true, even if its file could not be unlinked.
	rvl_object_resource_t *r = rvl_object_resource_open(
	    parent, name, nullptr, RVL_OBJECT_F_CACHE_ONLY, error);
	if (r == nullptr)
		return false;
	rvl_error_t e;
	rvl_object_resource_delete(r, true, &e);
	return true;
}

// Publishes a fork whose name its parent's format accepts. True means that this very fork was
// published; on false, including when the name was already listed, the fork remains the caller's.
// do_process is false in either case.
bool
rvl_object_resource_fork_identify(rvl_object_fork_t *fork, bool *do_process)
{
	*do_process = false;
	if (!rvl_object_valid_resource(fork->parent, fork->obj.loc.name))
		return false;
	uint32_t f = __atomic_load_n(&fork->obj.loc.flags, __ATOMIC_ACQUIRE);
	if ((f &
	        (RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY |
	            RVL_OBJECT_F_REINDEX)) == 0) {
		rvl_error_t e;
		rvl_object_resource_t *r = object_resource_publish(fork, &e);
		return r != nullptr && r->fork == fork;
	}
	RVL_FORK_LOG(RVL_LOG_DEBUG, fork, "Invalid fork state\n");
	return false;
}

// Unlists a resource and hands over its fork with the record's references still in place. The
// record stays attached as the fork's context, so the fork's operations can later delete the
// resource or list it again. The name needs no terminator.
rvl_object_fork_t *
rvl_object_resource_take(
    rvl_object_t *parent, const char *name, size_t name_len)
{
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	rvl_object_resource_t **p =
	    resource_find_locked(parent, name, name_len);
	rvl_object_resource_t *r = p != nullptr ? *p : nullptr;
	if (r != nullptr) {
		*p = r->next;
		r->next = nullptr;
	}
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
	return r != nullptr ? r->fork : nullptr;
}

// The reference belongs to holder, and closing the buffer must name the same one.
rvl_buffer_t *
rvl_object_buffer(rvl_object_t *obj, void *holder, rvl_error_t *error)
{
	rvl_buffer_t *b = rvl_object_find_buffer(obj, error);
	if (b != nullptr)
		rvl_buffer_addref(b, holder);
	return b;
}

// Asks the format's adapter for a representation of the object. The callback runs here, with false
// as its third argument, unless the adapter answers RVL_OBJECT_MARSHAL_ASYNC; then
// rvl_object_marshal_task_done calls it with true. An unsupported format gives the callback a null
// target and a client error.
rvl_object_t *
rvl_object_marshal(rvl_object_t *obj, const char *resource,
    rvl_object_marshal_cb_t *cb, void *closure, size_t closure_len)
{
	rvl_assert(obj->loc.format < RVL_OBJECT_FORMAT_COUNT);
	rvl_error_t e = {};
	const rvl_object_adapter_t *a = rvl_object_adapter_get(obj->loc.format);
	if (a == nullptr || a->marshal == nullptr) {
		rvl_error_client_set(&e, "unsupported operation", 0);
		cb(closure, nullptr, false, &e);
		return nullptr;
	}
	rvl_marshal_object_t target = {};
	target.loc.ns = obj->loc.ns;
	target.loc.id = obj->loc.id.value;
	target.obj = obj;
	target.suffix = "bin";
	if (resource != nullptr) {
		// Matched by prefix, so that compressed variants share the type: "json.gz" becomes
		// application/json with gzip encoding. Names matching neither prefix keep the suffix "bin"
		// and no content type.
		if (strncmp(resource, "json", 4) == 0) {
			target.content_type = "application/json";
			target.suffix = "json";
		} else if (strncmp(resource, "txt", 3) == 0) {
			target.content_type = "text/plain";
			target.suffix = "txt";
		}
		const char *dot = strrchr(resource, '.');
		if (dot != nullptr && strcmp(dot + 1, "gz") == 0)
			target.content_encoding = "gzip";
	}
	rvl_object_t *r =
	    a->marshal(&target, resource, cb, closure, closure_len, &e);
	// The task now owes the callback, so calling it here would answer twice. The target on this
	// stack is about to go; the task has its own copy.
	if (r == RVL_OBJECT_MARSHAL_ASYNC)
		return r;
	if (r != nullptr)
		target.buf = rvl_object_buffer(r, &target, &e);
	cb(closure, &target, false, &e);
	return r;
}

// Builds the state of one render. A closure with a length is copied and freed with the task; with
// length zero the pointer is kept as given and must outlive the task. No reference is taken on the
// object, so it has to be kept alive until the task ends.
rvl_object_marshal_task_t *
rvl_object_marshal_task_create(const rvl_marshal_object_t *target,
    const char *resource, rvl_object_marshal_cb_t *cb, const void *closure,
    size_t closure_len, int argc, rvl_error_t *error)
{
	rvl_assert(closure != nullptr || closure_len == 0);
	void *copy = nullptr;
	if (closure_len > 0) {
		copy = malloc(closure_len);
		if (copy == nullptr) {
			rvl_error_set(error, "out of memory", ENOMEM);
			return nullptr;
		}
		memcpy(copy, closure, closure_len);
	}
	// The argument vector sits in the same allocation, behind the task, so freeing the task frees
	// it too.
	auto *t = static_cast<rvl_object_marshal_task_t *>(calloc(1,
	    sizeof(rvl_object_marshal_task_t) +
	        (size_t)argc * sizeof(struct iovec)));
	char *res =
	    t != nullptr && resource != nullptr ? strdup(resource) : nullptr;
	if (t == nullptr || (resource != nullptr && res == nullptr)) {
		free(t);
		free(copy);
		rvl_error_set(error, "out of memory", ENOMEM);
		return nullptr;
	}
	rvl_object_t *obj = target->obj;
	bool ok = rvl_object_path(t->path, sizeof t->path, obj);
	if (!ok)
		rvl_error_set(error, "failed to initialize task", 0);
	else if (!(ok = rvl_object_resource_path(t->resource_path,
	               sizeof t->resource_path, obj, resource)))
		rvl_error_set(error, "failed to construct output path", 0);
	if (!ok) {
		free(res);
		free(t);
		free(copy);
		return nullptr;
	}
	t->target = *target;
	t->resource = res;
	t->cb = cb;
	t->closure = copy != nullptr ? copy : const_cast<void *>(closure);
	t->closure_owned = copy != nullptr;
	rvl_fork_dispatch_message_init(&t->task);
	t->task.iovec = t->argv;
	t->task.iovcnt = argc;
	// A render program that fails says why on its standard output.
	rvl_cbuf_t *out = nullptr;
	rvl_fork_set_dispatch_stdout(&t->task, &out, true);
	// How rvl_object_marshal_join gets from the message back to its task.
	t->task.cl = t;
	rvl_log(
	    RVL_LOG_DEBUG, "Marshalling %s in task %p\n", t->path, (void *)t);
	return t;
}

namespace {

void
set_arg(struct iovec *arg, const char *text)
{
	arg->iov_base = const_cast<char *>(text);
	// The terminator is counted, so "txt" has length 4. The text is borrowed, not copied here.
	arg->iov_len = strlen(text) + 1;
}

} // namespace

// Runs a program with the object's path, the output path and the extra arguments. It returns
// RVL_OBJECT_MARSHAL_ASYNC once dispatched, or null with the error set; on null the callback has
// not been called, which leaves rvl_object_marshal to do it.
rvl_object_t *
rvl_object_marshal_render(rvl_marshal_object_t *target, const char *resource,
    rvl_object_marshal_cb_t *cb, void *closure, size_t closure_len,
    const char *program, const char *const *extra, int n_extra,
    int dispatch_errno, rvl_error_t *error)
{
	rvl_object_t *obj = target->obj;
	rvl_fork_dispatch_t *dp = rvl_fork_tls_dispatcher(error);
	if (dp == nullptr)
		return nullptr;
	// Lets one render at a time run on an object: a second gets EINPROGRESS. Every path after this
	// must clear the state again, either a failure below or rvl_object_marshal_task_done.
	if (!rvl_object_state_set(obj, RVL_OBJECT_S_MUTATING)) {
		rvl_error_set(error, "action in progress", EINPROGRESS);
		return nullptr;
	}
	rvl_object_marshal_task_t *t = rvl_object_marshal_task_create(
	    target, resource, cb, closure, closure_len, 3 + n_extra, error);
	if (t == nullptr) {
		rvl_object_state_unset(obj, RVL_OBJECT_S_MUTATING);
		return nullptr;
	}
	set_arg(&t->argv[0], program);
	set_arg(&t->argv[1], t->path);
	set_arg(&t->argv[2], t->resource_path);
	// A null extra becomes an empty argument, keeping the positions of those after it; set_arg
	// could not measure a null.
	for (int i = 0; i < n_extra; i++)
		set_arg(&t->argv[3 + i], extra[i] != nullptr ? extra[i] : "");
	if (rvl_fork_dispatch(dp, rvl_object_marshal_join, &t->task))
		return RVL_OBJECT_MARSHAL_ASYNC;

	// The task was not handed over, so it is undone here as rvl_object_marshal_task_done would,
	// but without the callback.
	rvl_error_set(error, "failed to dispatch task", dispatch_errno);
	rvl_fork_dispatch_message_deinit(&t->task);
	if (t->closure_owned)
		free(t->closure);
	free(t->resource);
	free(t);
	rvl_object_state_unset(obj, RVL_OBJECT_S_MUTATING);
	return nullptr;
}

std::string
rvl_program_beside_self(const char *name)
{
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	// readlink does not terminate its result, hence the explicit length. For "/srv/bin/daemon" and
	// the name "render" the result is "/srv/bin/render"; when the link cannot be read it is
	// "./render".
	std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string();
	size_t slash = dir.rfind('/');
	return (slash != std::string::npos ? dir.substr(0, slash)
	                                   : std::string(".")) +
	    "/" + name;
}

void
rvl_object_marshal_join(rvl_fork_dispatch_message_t *msg, int status)
{
	auto *t = static_cast<rvl_object_marshal_task_t *>(msg->cl);
	rvl_buffer_t *buf = nullptr;
	if (status != 0) {
		// The program's last line of output, when it wrote one, is why.
		rvl_cbuf_t *out = rvl_fork_dispatch_message_stdout(msg);
		size_t n = 0;
		const char *text = out != nullptr ? rvl_cbuf_memory(out, &n) : "";
		// Trailing line ends and zero bytes are skipped, then the start of the last line is
		// sought. For "start\nbad input\n", n drops from 16 to 15 and from stops at 6, leaving
		// "bad input". Output with nothing else in it gives the general message.
		while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\0'))
			n--;
		size_t from = n;
		while (from > 0 && text[from - 1] != '\n')
			from--;
		if (n > from)
			rvl_error_printf(&t->error, 0,
			    "serialization has failed: %.*s", (int)(n - from),
			    text + from);
		else
			rvl_error_set(&t->error, "serialization has failed", 0);
	} else {
		rvl_object_t *obj = t->target.obj;
		uint32_t tx =
		    __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
		    RVL_OBJECT_F_TX;
		// Opening the written file also publishes it in the object, so later requests can find it
		// listed. If the program succeeded without leaving a file, the open can fail; buf then
		// stays null and the error is passed on.
		rvl_object_resource_t *r = rvl_object_resource_open(
		    obj, t->resource, t, tx, &t->error);
		if (r != nullptr) {
			// The buffer gets its own reference, held by the target, before the resource is
			// closed, so it remains valid for the callback.
			buf = rvl_object_buffer(
			    &r->fork->obj, &t->target, &t->error);
			rvl_object_resource_close(r, t);
		}
	}
	rvl_object_marshal_task_done(t, buf);
}

// Ends a task: clears the object's state, calls the callback once and frees the task. The buffer
// is not closed here; its reference, held under the target's address, is the callback's to drop
// before the task is freed.
void
rvl_object_marshal_task_done(rvl_object_marshal_task_t *t, rvl_buffer_t *buf)
{
	rvl_object_t *obj = t->target.obj;
	const char *m = rvl_error_message(&t->error);
	bool has_msg = m != nullptr && m[0] != '\0';
	if (buf != nullptr && has_msg)
		RVL_NS_LOG(RVL_LOG_WARNING, obj->loc.ns,
		    "[%p obj %lx] Target %s returned with error: %s\n",
		    (void *)obj, (unsigned long)obj->loc.id.value, t->resource,
		    m);
	else if (buf == nullptr && !has_msg)
		RVL_NS_LOG(RVL_LOG_WARNING, obj->loc.ns,
		    "[%p obj %lx] Target not returned and no error reported "
		    "for %s\n",
		    (void *)obj, (unsigned long)obj->loc.id.value, t->resource);
	rvl_assert(obj->loc.name == nullptr);
	// Cleared before the callback, which may then start another render of the same object. After
	// the callback the object is not touched again, so its last reference may be dropped there.
	rvl_object_state_unset(obj, RVL_OBJECT_S_MUTATING);
	t->target.buf = buf;
	if (buf != nullptr)
		rvl_log(RVL_LOG_DEBUG, "Task %p returning %p\n", (void *)t,
		    (void *)buf);
	else
		rvl_log(RVL_LOG_DEBUG, "Task %p failed\n", (void *)t);
	t->cb(t->closure, &t->target, true, &t->error);
	rvl_fork_dispatch_message_deinit(&t->task);
	if (t->closure_owned)
		free(t->closure);
	free(t->resource);
	free(t);
}
