// Objects the start-up loader found unfinished: a staged file was never
// completed and goes; a ready one is indexed again under its "reindex."
// name; one already marked for re-index failed twice and is set aside in
// the orphans.

#include <inttypes.h>

#include "log.h"
#include "ns.h"
#include "object.h"
#include "object_writer.h"

namespace {

// Decides from its flags what becomes of one leftover object. A staged object is unlinked and
// closed; otherwise reindex_transition either sets it aside or lets it go on to a writer, which
// consumes and finalizes it. The backend's operation comes before the change of flags in memory,
// so a failed operation leaves the flags alone. Paths that end before a writer exists close the
// object here.
#define LOAD_LOG(LEVEL, OBJ, FMT, ...) \
	RVL_NS_LOG((LEVEL), (OBJ)->loc.ns, "[%016jx] " FMT, (uintmax_t)(OBJ)->loc.id.value, \
	    ##__VA_ARGS__)

const rvl_storage_backend_ops_t *
ops_of(rvl_object_t *obj)
{
	return obj->backend->storage->ops;
}

void
orphan(rvl_object_t *obj)
{
	rvl_error_t e = {};
	if (!ops_of(obj)->orphan_obj(obj, &e)) {
		LOAD_LOG(RVL_LOG_DEBUG, obj, "Object orphan failed: %s:%zu: error %d: %s\n",
		    e.fn != nullptr ? e.fn : "", e.line, rvl_error_code(&e),
		    rvl_error_message(&e));
		return;
	}
	LOAD_LOG(RVL_LOG_DEBUG, obj, "Object orphaned\n");
	__atomic_and_fetch(&obj->loc.flags, ~(RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX),
	    __ATOMIC_ACQ_REL);
}

// False when the object was set aside instead.
bool
reindex_transition(rvl_object_t *obj)
{
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	rvl_log(RVL_LOG_DEBUG, "checking flags %u\n", f);
	if (f & RVL_OBJECT_F_REINDEX) {
		orphan(obj);
		return false;
	}
	rvl_error_t e = {};
	if (!ops_of(obj)->reindex_obj(obj, &e)) {
		rvl_log(RVL_LOG_DEBUG, "Object reindex mark failed: %s\n", rvl_error_message(&e));
		// A failed mark does not end the load: the caller goes on to index the object.
		return true;
	}
	rvl_log(RVL_LOG_DEBUG, "Object marked for reindex\n");
	// READY gives way to REINDEX, so 0x4 becomes 0x40. The whole word is stored, so nothing else
	// may change the flags after f was read.
	__atomic_store_n(&obj->loc.flags, (f & ~RVL_OBJECT_F_READY) | RVL_OBJECT_F_REINDEX,
	    __ATOMIC_RELEASE);
	return true;
}

} // namespace

void
rvl_object_load(rvl_object_t *obj, void *ctx)
{
	rvl_error_t e = {};
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if (f & RVL_OBJECT_F_STAGE) {
		if (ops_of(obj)->unlink_obj(obj, &e))
			rvl_log(RVL_LOG_DEBUG, "Incomplete, unlink: %s\n", "succeeded");
		else
			rvl_log(RVL_LOG_ERROR, "Incomplete, unlink: %s\n", rvl_error_message(&e));
		rvl_object_close(obj, ctx);
		return;
	}
	if (!reindex_transition(obj)) {
		rvl_object_close(obj, ctx);
		return;
	}
	rvl_object_writer_t *w = rvl_object_writer_create(obj, &e);
	if (w == nullptr) {
		LOAD_LOG(RVL_LOG_WARNING, obj, "Unable to finalize: %s\n", rvl_error_message(&e));
		rvl_object_close(obj, ctx);
		return;
	}
	// Read again because reindex_transition may have changed the flags. A successful mark leaves
	// REINDEX set, so the test below can hold only after a failed one.
	f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if ((f & (RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX)) == 0)
		rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_PRECIOUS);
	rvl_object_consume(w, &e);
	if (!rvl_object_finalize(w, ctx, &e))
		LOAD_LOG(RVL_LOG_WARNING, obj, "Unable to finalize: %s\n", rvl_error_message(&e));
	rvl_object_writer_destroy(w);
}
