/*
 * Deletion queues of namespace backends: a requester reserves a slot on
 * the backend that holds its objects, dispatches a backend deletion, and
 * the disk's deletion unit (storage.h; a unit apart from those that answer
 * submissions) coalesces everything queued so far into one set whose
 * objects are deleted, in ascending id order, after a grace period.
 * Every dispatched deletion is answered exactly once through its `done`
 * callback; a set that cannot wait for its grace period answers each of
 * its deletions with the error and restores their objects.
 */
#pragma once

#include <stdint.h>

#include "base/error.h"
#include "objstore/ns.h"
#include "objstore/object.h"

/* Slots of a backend's queue; one stays empty, so 15 deletions fit. */
#define RVL_NS_DELETE_QLEN 16u

typedef struct rvl_ns_backend_deletion rvl_ns_backend_deletion_t;

struct rvl_ns_backend_deletion {
	rvl_ns_backend_t *nsb;
	rvl_object_t **objects;
	uint32_t n_objects;
	/* Deletes one object (the file first, then its row). */
	bool (*delete_one)(rvl_object_t *obj, void *cl);
	/* Gives an object back to readers when its deletion did not run. */
	void (*restore)(rvl_object_t *obj, void *cl);
	/* The answer: error is null on completion. */
	void (*done)(
	    rvl_ns_backend_deletion_t *d, const rvl_error_t *error, void *cl);
	void *cl;
};

bool _rvl_ns_delete_reserve(const char *fn, size_t line, rvl_ns_backend_t *nsb,
    void *ctx, rvl_error_t *error);
void _rvl_ns_delete_unreserve(
    const char *fn, size_t line, rvl_ns_backend_t *nsb, void *ctx);
#define rvl_ns_delete_reserve(NSB, CTX, E) \
	_rvl_ns_delete_reserve(__func__, __LINE__, (NSB), (CTX), (E))
#define rvl_ns_delete_unreserve(NSB, CTX) \
	_rvl_ns_delete_unreserve(__func__, __LINE__, (NSB), (CTX))
bool rvl_ns_delete_enqueue(
    rvl_ns_backend_t *nsb, rvl_ns_backend_deletion_t *d, rvl_error_t *error);
rvl_ns_backend_deletion_t *rvl_ns_delete_dequeue(rvl_ns_backend_t *nsb);
/* Queues d (which holds a reservation) and schedules its backend's task. */
void rvl_ns_backend_deletion_dispatch(rvl_ns_backend_deletion_t *d);

/* Frees a closing backend's queue, which must be empty. */
void rvl_ns_delete_queue_free(rvl_ns_backend_t *nsb);

/* Test seam: how a coalesced set waits for its grace period. */
typedef bool rvl_ns_delete_gc_fn(void (*cb)(void *), void *cl);
void rvl_ns_delete_gc_set(rvl_ns_delete_gc_fn *fn);
