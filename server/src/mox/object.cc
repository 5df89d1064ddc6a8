// The object operations: create, get, mutable copy, mutate, discard, delete,
// the dependents walk, the JSON entry points and iteration.
//
// A row change and the route's answer to it share one savepoint: the row is
// written (or removed) first, then the route is told; a refusal rolls the row
// back. So a runtime record never sees a change that was not stored, and a
// stored change is never left without its runtime record. A change the
// database cannot store once its route accepted it (a full disk, a write
// error) is taken back from the route by the opposite event, and fails as
// the host's failure.
// A deletion destroys nothing before it is stored: its route withdraws the
// object (MOX_OP_WITHDRAW) in a way that is taken back (MOX_OP_RESUME) when
// the deletion cannot be stored, and tears its record down (MOX_OP_DELETE)
// only once it is. Nothing has to be made again, so no undo can fail.

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/array.h"
#include "base/cbuf.h"
#include "base/log.h"
#include "mox/engine.h"

namespace {

// The runtime records and the database disagree, and nothing can bring
// them back together: a change could not be rolled back, or one that could
// not be stored could not be taken back from its route.
[[noreturn]] void
commit_failed(const char *path, const mox_error_t *error)
{
	rvl_log(RVL_LOG_EMERG, "Failed to commit [%s]: %s\n", path,
	    error->message != NULL ? error->message : "unknown error");
	rvl_exit_failure();
}

// A change its route accepted could not be stored (`failure`: a full disk,
// a write error): the transaction is abandoned and the route told `undo`
// with `object`, the opposite change, so that the runtime records hold
// what the database still holds and the server serves on. The request
// fails with `failure`, the host's.
void
commit_undo(mox_model_t *model, mox_object_handler_t *handler, mox_op_t undo,
    mox_object_header_t *object, const char *path, const mox_error_t *failure)
{
	rvl_log(RVL_LOG_ERROR,
	    "Failed to store a change of [%s]: %s; the change is undone.\n",
	    path, failure->message != NULL ? failure->message : "unknown error");
	mox_error_t e = {};
	if (!mox_source_abandon(model->source.store, &e))
		commit_failed(path, &e);
	// No MOX_OP_CTOR: the object is whole, its generated fields kept.
	if (!mox_route_send(model, handler, undo, object, NULL, &e))
		commit_failed(path, &e);
}

// Takes back a change its route has not accepted: to the savepoint, or,
// when the database cannot even do that (a failed write), the whole
// transaction.
void
change_rollback(mox_source_t *store, const char *path)
{
	mox_error_t e = {};
	if (mox_source_rollback(store, &e))
		return;
	mox_error_t again = {};
	if (!mox_source_abandon(store, &again))
		commit_failed(path, &e);
}

// Tells the route of `live`, whose deletion is not stored yet, to take it out
// of service: false when the route refuses (it withdrew nothing then).
bool
withdraw(mox_model_t *model, mox_object_handler_t *handler,
    mox_object_header_t *live, void *closure, mox_error_t *error)
{
	if (!handler->withdraws)
		return true;
	return mox_route_send(
	    model, handler, MOX_OP_WITHDRAW, live, closure, error);
}

// The deletion of `live` was not stored: it serves again.
void
resume(mox_model_t *model, mox_object_handler_t *handler,
    mox_object_header_t *live, void *closure)
{
	if (!handler->withdraws)
		return;
	mox_error_t e = {};
	if (!mox_route_send(model, handler, MOX_OP_RESUME, live, closure, &e))
		rvl_log(RVL_LOG_ERROR, "[%s] not resumed: %s\n", live->path,
		    e.message);
}

// The deletion of `live` is stored: its route tears its record down. A
// failure leaves a record of a deleted object, logged; the change stands.
void
tear_down(mox_model_t *model, mox_object_handler_t *handler,
    mox_object_header_t *live, void *closure)
{
	mox_error_t e = {};
	if (!mox_route_send(model, handler, MOX_OP_DELETE, live, closure, &e))
		rvl_log(RVL_LOG_ERROR,
		    "[%s] deleted; its runtime record was not torn down: %s\n",
		    live->path, e.message);
}

// A transaction whose change could not be stored is abandoned; the database
// that cannot even do that is beyond repair.
void
abandon(mox_source_t *store, const char *path)
{
	mox_error_t e = {};
	if (!mox_source_abandon(store, &e))
		commit_failed(path, &e);
}

void *
block_alloc(size_t size)
{
	void *block = malloc(size);

	// Out of memory for an object block stops the process.
	if (block == NULL)
		abort();
	return block;
}

int
by_type_ascending(const void *a, const void *b)
{
	auto *x = *static_cast<mox_object_header_t *const *>(a);
	auto *y = *static_cast<mox_object_header_t *const *>(b);

	return (x->id > y->id) - (x->id < y->id);
}

int
by_type_descending(const void *a, const void *b)
{
	return by_type_ascending(b, a);
}

} // namespace

bool
mox_route_send(mox_model_t *model, mox_object_handler_t *handler, mox_op_t op,
    mox_object_header_t *object, void *closure, mox_error_t *error)
{
	if (handler->cb == NULL) {
		if (op == MOX_OP_STATE)
			return true;
		rvl_log(RVL_LOG_ERROR,
		    "No event route for [%s]; operation %d refused.\n",
		    object->path, (int)op);
		return mox_refuse(error, "no event route for the object type");
	}
	*error = {};
	if (handler->cb(model, op, object, closure, error))
		return true;
	if (error->message == NULL)
		error->message = "unknown error";
	return false;
}

namespace {

// *taken tells whether the new object took over the buffer's fields (from
// the allocation on, whatever the result).
bool
create(mox_object_header_t *buffer, mox_reference_t *out, mox_error_t *error,
    bool *taken)
{
	*taken = false;
	mox_model_t *model = NULL;
	rvl_tsc_t stamp;

	rvl_log(RVL_LOG_DEBUG, "%s is being created from %p\n", buffer->path,
	    (void *)buffer);
	mox_object_handler_t *handler = mox_object_find(buffer->path, &model);
	// A type path of the request's that names no type.
	if (handler == NULL)
		return mox_refuse_object(error, "invalid model specified");
	const mox_object_t *type = &handler->object;
	rvl_histogram_start(&handler->histogram.create, &stamp);

	int64_t ns = -1;
	bool own_namespace = type->namespace_(buffer, &ns);
	int32_t parents = 0;
	for (size_t i = 0; i < mox_otable_length(); i++) {
		mox_object_header_t *a = mox_otable_at(i);
		mox_object_handler_t *ha = mox_object_find(a->path, NULL);
		if (ha == NULL)
			continue;
		if (type->match(buffer, a, 0)) {
			rvl_log(RVL_LOG_NOTICE,
			    "Duplicate object creation attempt.\n");
			return mox_refuse_object(
			    error, "duplicate object creation attempt");
		}
		if (type->depends(buffer, a)) {
			int64_t parent_ns;
			parents++;
			if (!own_namespace &&
			    ha->object.namespace_(a, &parent_ns))
				ns = parent_ns;
		}
	}
	if ((uint32_t)parents != type->n_parent) {
		return mox_refuse_object(
		    error, "object dependencies are not met", parents);
	}

	auto *object =
	    static_cast<mox_object_header_t *>(mox_malloc(type->size));
	if (object == NULL)
		abort();
	memcpy(object, buffer, type->size);
	*taken = true;
	object->source = model->source.store;
	object->st.create = object->st.modify = time(NULL);
	object->ns = ns;

	bool created = false, retired = false;
	if (mox_route_send(model, handler, MOX_OP_CTOR, object, NULL, error) &&
	    mox_source_savepoint(model->source.store, error)) {
		if (!type->insert(model, model->source.store, object, error)) {
			change_rollback(model->source.store, object->path);
		} else {
			if (own_namespace && ns <= 0)
				type->namespace_(object, &object->ns);
			if (mox_route_send(model, handler, MOX_OP_CREATE,
			        object, NULL, error)) {
				if (mox_source_release(
				        model->source.store, error)) {
					created = true;
				} else {
					// Not stored: the object its route made
					// goes as a stored deletion's does.
					rvl_log(RVL_LOG_ERROR,
					    "Failed to store the creation of "
					    "[%s]: %s; it is undone.\n",
					    object->path, error->message);
					abandon(model->source.store,
					    object->path);
					mox_error_t e = {};
					if (!withdraw(model, handler, object,
					        NULL, &e))
						rvl_log(RVL_LOG_ERROR,
						    "[%s] not withdrawn: %s\n",
						    object->path, e.message);
					tear_down(
					    model, handler, object, NULL);
					// Its route may still read it: freed
					// as a deleted object is.
					retired = true;
				}
			} else {
				rvl_log(RVL_LOG_ERROR,
				    "Failed to create object: %s\n",
				    error->message);
				change_rollback(
				    model->source.store, object->path);
			}
		}
	}
	if (created) {
		out->header = object;
		rvl_histogram_stop(&handler->histogram.create, stamp);
		return true;
	}
	rvl_log(RVL_LOG_ERROR, "Failed to insert object [%s]: %s (%p)\n",
	    object->path, error->message, (void *)buffer);
	if (retired) {
		mox_otable_remove(object);
		mox_retire(handler, object);
	} else {
		type->deinit(object);
		mox_free(object);
	}
	rvl_histogram_stop(&handler->histogram.create, stamp);
	return false;
}

} // namespace

bool
_mox_object_create(
    mox_object_header_t *buffer, mox_reference_t *out, mox_error_t *error)
{
	bool taken;

	return create(buffer, out, error, &taken);
}

bool
mox_object_create_release(
    mox_object_header_t *buffer, mox_reference_t *out, mox_error_t *error)
{
	bool taken;
	bool ok = create(buffer, out, error, &taken);

	if (!taken && mox_object_find(buffer->path, NULL) != NULL)
		mox_object_destroy(buffer);
	else
		free(buffer);
	return ok;
}

bool
mox_object_get(
    mox_reference_t *out, const mox_object_header_t *key, mox_error_t *error)
{
	assert(key != NULL);
	mox_object_handler_t *handler = mox_object_find(key->path, NULL);
	if (handler == NULL)
		return mox_refuse_object(error, "failed to find object");
	if (!handler->object.key(key))
		return mox_refuse_object(error, "Required fields are missing");
	// A universe has no key column: it is looked up by its exact name.
	const char *universe_name = NULL;
	if (strcmp(key->path, "configuration/universe") == 0) {
		universe_name = mox_universe_name(key);
		if (universe_name == NULL || *universe_name == '\0')
			return mox_refuse_object(
			    error, "required fields are missing");
	}
	for (size_t i = 0; i < mox_otable_length(); i++) {
		mox_object_header_t *b = mox_otable_at(i);
		bool found;
		if (universe_name != NULL &&
		    strcmp(b->path, "configuration/universe") == 0) {
			const char *name = mox_universe_name(b);
			found =
			    name != NULL && strcmp(name, universe_name) == 0;
		} else {
			found = handler->object.match(key, b, 0);
		}
		if (found) {
			out->header = b;
			return true;
		}
	}
	return mox_refuse_object(error, "Object not found");
}

mox_object_header_t *
_mox_object_inherit(const mox_object_header_t *live)
{
	mox_object_handler_t *handler = mox_object_find(live->path, NULL);
	assert(handler != NULL);
	auto *copy = static_cast<mox_object_header_t *>(
	    block_alloc(handler->object.size));
	memcpy(copy, live, handler->object.size);
	copy->previous = const_cast<mox_object_header_t *>(live);
	return copy;
}

bool
_mox_object_mutate(mox_object_header_t *copy, void *closure, mox_error_t *error)
{
	mox_model_t *model = NULL;
	rvl_tsc_t stamp;

	if (copy->previous == NULL) {
		rvl_log(RVL_LOG_EMERG, "Object lacks mutation\n");
		abort();
	}
	mox_object_handler_t *handler = mox_object_find(copy->path, &model);
	if (handler == NULL) {
		rvl_log(
		    RVL_LOG_ERROR, "Invalid model specified: %s\n", copy->path);
		return mox_refuse_object(error, "invalid model specified");
	}
	const mox_object_t *type = &handler->object;
	mox_object_header_t *live = copy->previous;
	mox_object_header_t *old = NULL;
	rvl_histogram_start(&handler->histogram.mutate, &stamp);

	if (!type->match(copy, live, MOX_MATCH_IDENTITY)) {
		mox_refuse_object(error, "constraint fields are immutable");
		goto fail;
	}
	for (size_t i = 0; i < mox_otable_length(); i++) {
		mox_object_header_t *b = mox_otable_at(i);
		if (b != live && type->match(copy, b, 0)) {
			mox_refuse_object(error, "duplicate object found");
			goto fail;
		}
	}
	copy->st.modify = time(NULL);

	// Allocated before any route hears of the change, so that nothing
	// can fail between the route's answer and the swap below.
	old = static_cast<mox_object_header_t *>(malloc(type->size));
	if (old == NULL) {
		mox_refuse(error, "failed to allocate object", ENOMEM);
		goto fail;
	}
	if (!mox_route_send(model, handler, MOX_OP_CTOR, copy, NULL, error))
		goto fail;
	if (!mox_source_savepoint(model->source.store, error))
		goto fail;
	if (!type->insert(model, model->source.store, copy, error) ||
	    !mox_route_send(
	        model, handler, MOX_OP_MUTATE, copy, closure, error)) {
		change_rollback(model->source.store, copy->path);
		goto fail;
	}
	if (!mox_source_release(model->source.store, error)) {
		// The route goes back to the live values: a copy of them,
		// changed from what the route now holds.
		auto *back = static_cast<mox_object_header_t *>(
		    block_alloc(type->size));
		memcpy(back, live, type->size);
		back->owner = copy->owner;
		back->previous = live;
		commit_undo(
		    model, handler, MOX_OP_MUTATE, back, copy->path, error);
		live->owner = back->owner;
		free(back);
		goto fail;
	}

	{
		struct rvl_array dependents;
		if (!rvl_array_init(&dependents, 4))
			abort();
		mox_object_gather(copy, &dependents);
		qsort(dependents.value, dependents.length, sizeof(void *),
		    by_type_ascending);
		for (uint32_t i = 0; i < dependents.length; i++) {
			auto *d = static_cast<mox_object_header_t *>(
			    dependents.value[i]);
			mox_model_t *dm = NULL;
			mox_object_handler_t *dh =
			    mox_object_find(d->path, &dm);
			if (dh == NULL)
				continue;
			rvl_log(RVL_LOG_DEBUG,
			    "Refreshing %s due to %s update.\n", d->path,
			    copy->path);
			if (!mox_route_send(
			        dm, dh, MOX_OP_REFRESH, d, NULL, error)) {
				rvl_histogram_stop(
				    &handler->histogram.mutate, stamp);
				rvl_log(RVL_LOG_ERROR,
				    "Object refresh failed: %s\n",
				    error->message);
				rvl_exit_failure();
			}
		}
		rvl_array_deinit(&dependents);
	}

	type->inherit(copy, live);
	memcpy(old, live, type->size);
	memcpy(live, copy, type->size);
	live->previous = NULL;
	free(copy);
	mox_retire(handler, old);
	rvl_histogram_stop(&handler->histogram.mutate, stamp);
	return true;

fail:
	free(old);
	rvl_histogram_stop(&handler->histogram.mutate, stamp);
	rvl_log(RVL_LOG_ERROR, "Failed to mutate object: %s\n", error->message);
	return false;
}

void
mox_object_destroy(mox_object_header_t *object)
{
	mox_object_handler_t *handler = mox_object_find(object->path, NULL);
	assert(handler != NULL);
	if (object->previous != NULL)
		handler->object.inherit(object->previous, object);
	handler->object.deinit(object);
	free(object);
}

namespace {

// Deletes the live object: its row, then its route told to withdraw it;
// once the deletion is stored, its route tears it down. In a cascade
// (`cascade` not NULL) the deletion is stored with the cascade's: the block
// leaves the object table, withdrawn, for the cascade to tear down or to
// put back.
bool
delete_one(mox_object_header_t *live, mox_cascade_t *cascade,
    void *closure, mox_error_t *error)
{
	mox_model_t *model = NULL;
	rvl_tsc_t stamp;

	mox_refuse(error, "unknown error");
	// A live object's type is always known.
	mox_object_handler_t *handler = mox_object_find(live->path, &model);
	if (handler == NULL)
		return mox_refuse(error, "unknown model");
	if (cascade != NULL)
		closure = cascade;
	rvl_histogram_start(&handler->histogram.delete_, &stamp);
	bool ok = false;
	if (mox_object_dependencies(live)) {
		mox_refuse_object(error, "dependencies to the object exist");
	} else if (mox_source_savepoint(model->source.store, error)) {
		if (handler->object.delete_(
		        model, model->source.store, live, error) &&
		    withdraw(model, handler, live, closure, error)) {
			if (mox_source_release(model->source.store, error)) {
				mox_otable_remove(live);
				if (cascade == NULL) {
					tear_down(model, handler, live, closure);
					mox_retire(handler, live);
				}
				ok = true;
			} else {
				rvl_log(RVL_LOG_ERROR,
				    "Failed to store the deletion of [%s]: "
				    "%s; it is undone.\n",
				    live->path, error->message);
				abandon(model->source.store, live->path);
				resume(model, handler, live, closure);
			}
		} else {
			change_rollback(model->source.store, live->path);
		}
	}
	rvl_histogram_stop(&handler->histogram.delete_, stamp);
	return ok;
}

const char cascade_savepoint[] = "cascade";

// A cascade that could not go through: its rows come back whole with the
// transaction taken back, and each object deleted serves again, last
// deleted first (an object's parents before it). Nothing was torn down.
void
cascade_undo(mox_source_t *store, struct rvl_array *deleted, bool abandoned,
    mox_cascade_t *cascade)
{
	mox_error_t e = {};
	if (!abandoned && !mox_source_rollback_as(store, cascade_savepoint, &e))
		abandon(store, "cascade");
	for (uint32_t i = deleted->length; i-- > 0;) {
		auto *d = static_cast<mox_object_header_t *>(deleted->value[i]);
		mox_model_t *model = NULL;
		mox_object_handler_t *handler = mox_object_find(d->path, &model);
		// A deleted object's table has room for it still.
		if (!rvl_array_append(&mox_otable, d))
			abort();
		resume(model, handler, d, cascade);
		rvl_log(RVL_LOG_NOTICE, "[%s] restored: its cascade failed.\n",
		    d->path);
	}
}

} // namespace

bool
_mox_object_delete(mox_object_header_t *live, void *closure, mox_error_t *error)
{
	return delete_one(live, NULL, closure, error);
}

bool
mox_object_delete_cascade(mox_reference_t *reference,
    mox_object_cascade_cb_t *each, void *closure, mox_error_t *error)
{
	mox_object_header_t *root = reference->header;
	mox_model_t *model = NULL;
	if (mox_object_find(root->path, &model) == NULL)
		return mox_refuse(error, "unknown model");
	mox_source_t *store = model->source.store;
	struct rvl_array dependents, deleted;
	if (!rvl_array_init(&dependents, 4))
		return mox_refuse(error, "out of memory", ENOMEM);
	mox_object_gather(root, &dependents);
	// Room for every object of the cascade, taken before the first is
	// deleted: each one deleted is recorded, to be restored or retired.
	if (!rvl_array_init(&deleted, dependents.length + 1)) {
		rvl_array_deinit(&dependents);
		return mox_refuse(error, "out of memory", ENOMEM);
	}
	qsort(dependents.value, dependents.length, sizeof(void *),
	    by_type_descending);
	mox_cascade_t cascade = {root};
	bool ok = mox_source_savepoint_as(store, cascade_savepoint, error);
	bool abandoned = false;
	const mox_object_header_t *failed = NULL;
	for (uint32_t i = 0; ok && i <= dependents.length; i++) {
		auto *d = i < dependents.length
		    ? static_cast<mox_object_header_t *>(dependents.value[i])
		    : root;
		mox_model_t *dm = NULL;
		if (mox_object_find(d->path, &dm) == NULL)
			continue;
		// Every object of a cascade is stored where its root is.
		if (dm->source.store != store) {
			ok = mox_refuse(error, "dependent of another model");
		} else {
			rvl_log(RVL_LOG_DEBUG, "Deleting %s with %s.\n",
			    d->path, root->path);
			ok = delete_one(d, &cascade, NULL, error);
		}
		if (!ok)
			failed = d;
		else
			deleted.value[deleted.length++] = d;
	}
	if (ok && !mox_source_release_as(store, cascade_savepoint, error)) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to store the deletion of [%s] with its dependents: "
		    "%s; they are restored.\n",
		    root->path,
		    error->message != NULL ? error->message : "unknown error");
		abandon(store, root->path);
		ok = false;
		abandoned = true;
	}
	if (!ok) {
		// Those deleted so far are not told: none stays deleted.
		cascade_undo(store, &deleted, abandoned, &cascade);
		for (uint32_t i = 0; i < dependents.length; i++) {
			auto *d = static_cast<mox_object_header_t *>(
			    dependents.value[i]);
			if (each != NULL && mox_object_find(d->path, NULL))
				each(closure, d, false,
				    d == failed ? error->message
				                : "restored: its cascade failed");
		}
	} else {
		// Stored: torn down in the order they were deleted, the root
		// last.
		for (uint32_t i = 0; i < deleted.length; i++) {
			auto *d =
			    static_cast<mox_object_header_t *>(deleted.value[i]);
			mox_model_t *dm = NULL;
			mox_object_handler_t *dh = mox_object_find(d->path, &dm);
			tear_down(dm, dh, d, &cascade);
			if (each != NULL && d != root)
				each(closure, d, true, NULL);
			mox_retire(dh, d);
		}
	}
	rvl_array_deinit(&deleted);
	rvl_array_deinit(&dependents);
	return ok;
}

bool
mox_object_map(mox_reference_t *reference, mox_object_map_cb_t *cb,
    void *closure, mox_error_t *error)
{
	struct rvl_array dependents;
	bool ok = true;

	if (!rvl_array_init(&dependents, 4))
		abort();
	mox_object_gather(reference->header, &dependents);
	qsort(dependents.value, dependents.length, sizeof(void *),
	    by_type_descending);
	for (uint32_t i = 0; i < dependents.length && ok; i++) {
		auto *d =
		    static_cast<mox_object_header_t *>(dependents.value[i]);
		if (mox_object_find(d->path, NULL) == NULL)
			continue;
		rvl_log(RVL_LOG_DEBUG, "Mapping %s due to %s update.\n",
		    d->path, reference->header->path);
		mox_reference_t r = {d};
		ok = cb(closure, &r, error);
	}
	rvl_array_deinit(&dependents);
	return ok;
}

mox_object_header_t *
mox_object_from_json(const char *path, struct json_object *json,
    unsigned int flags, mox_error_t *error)
{
	mox_object_handler_t *handler = mox_object_find(path, NULL);
	if (handler == NULL) {
		mox_refuse_object(error, "failed to find object");
		return NULL;
	}
	auto *object = static_cast<mox_object_header_t *>(
	    block_alloc(handler->object.size));
	handler->object.init(object);
	if (handler->object.from_json(object, json, flags, error))
		return object;
	handler->object.deinit(object);
	free(object);
	return NULL;
}

bool
mox_object_set_json(mox_object_header_t *object, struct json_object *json,
    unsigned int flags, mox_error_t *error)
{
	mox_object_handler_t *handler = mox_object_find(object->path, NULL);
	if (handler == NULL)
		return mox_refuse(error, "failed to find object");
	return handler->object.from_json(object, json, flags, error);
}

bool
mox_object_to_json(struct rvl_cbuf **buffer, const mox_reference_t *reference)
{
	mox_object_handler_t *handler =
	    mox_object_find(reference->header->path, NULL);
	if (handler == NULL)
		return false;
	if (!handler->object.to_json(buffer, reference->header, handler->cb))
		return false;
	return rvl_cbuf_append(buffer, "", 1);
}

int64_t
_mox_pending_namespace(const mox_object_header_t *object)
{
	mox_object_handler_t *handler = mox_object_find(object->path, NULL);
	int64_t ns = -1;

	if (handler == NULL)
		return -1;
	if (handler->object.namespace_(object, &ns))
		return ns;
	for (size_t i = 0; i < mox_otable_length(); i++) {
		mox_object_header_t *a = mox_otable_at(i);
		mox_object_handler_t *ha = mox_object_find(a->path, NULL);
		if (ha == NULL || !handler->object.depends(object, a))
			continue;
		if (ha->object.namespace_(a, &ns))
			return ns;
	}
	return -1;
}

void
mox_object_iterator_init(mox_object_iterator_t *it, const char *filter)
{
	it->filter = filter;
	it->offset = 0;
}

bool
mox_object_iterate(mox_object_iterator_t *it, mox_reference_t *out)
{
	while (it->offset < mox_otable_length()) {
		mox_object_header_t *h = mox_otable_at(it->offset++);
		if (it->filter == NULL || strcmp(h->path, it->filter) == 0) {
			out->header = h;
			return true;
		}
	}
	out->header = NULL;
	return false;
}
