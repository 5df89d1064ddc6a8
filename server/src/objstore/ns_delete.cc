// Deletion queues of namespace backends and the coalesced deletion sets.

#include "objstore/ns_delete.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/invariant.h"
#include "base/log.h"
#include "core/pu.h"
#include "core/signal.h"
#include "core/smr.h"
#include "objstore/storage.h"

namespace {

// Batches object deletions per backend, so that many requests share one grace period. A dispatched
// deletion enters the backend's ring, and a task drains the ring into one set, which a
// grace-period callback then deletes in sorted order before it answers the requests. A reservation
// is taken before dispatch and released when the deletion leaves the ring, which keeps room for
// those already promised a slot. The ring is guarded by its mutex, while the reservation count
// changes atomically outside it.
struct delete_queue {
	pthread_mutex_t mu;
	rvl_ns_backend_deletion_t *slots[RVL_NS_DELETE_QLEN];
	// The oldest entry's index. The next free slot is (head + count) modulo the ring's length:
	// head 14 with count 3 gives slot 1.
	uint32_t head;
	uint32_t count;
	uint32_t reservation;
};

// Sorting mixes the objects of different requests, so each one keeps its request at hand for the
// right delete_one and cl.
struct deletion_item {
	rvl_object_t *obj;
	rvl_ns_backend_deletion_t *d;
};

struct deletion_set {
	uint32_t len;
	uint32_t n_objects;
	deletion_item *all; // sorted, once processing has begun
	// Kept in the set, not in a local, so that a set put off midway resumes where it stopped.
	uint32_t next;      // the first of all not deleted yet
	rvl_ns_backend_deletion_t *slots[];
};

bool
default_gc(void (*cb)(void *), void *cl)
{
	return rvl_smr_gc(cb, cl);
}

rvl_ns_delete_gc_fn *gc_fn = default_gc;

// Creates the queue on first use without a lock. When two threads race, the exchange lets one
// queue in; the loser frees its own and returns the winner's, which the failed exchange left in
// expected.
delete_queue *
queue_of(rvl_ns_backend_t *nsb)
{
	auto *q = static_cast<delete_queue *>(
	    __atomic_load_n(&nsb->delete_queue, __ATOMIC_ACQUIRE));
	if (q != nullptr)
		return q;
	auto *fresh =
	    static_cast<delete_queue *>(calloc(1, sizeof(delete_queue)));
	rvl_assert(fresh != nullptr);
	pthread_mutex_init(&fresh->mu, nullptr);
	void *expected = nullptr;
	if (__atomic_compare_exchange_n(&nsb->delete_queue, &expected, fresh,
	        false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		return fresh;
	pthread_mutex_destroy(&fresh->mu);
	free(fresh);
	return static_cast<delete_queue *>(expected);
}

uint32_t
queued(rvl_ns_backend_t *nsb)
{
	delete_queue *q = queue_of(nsb);
	pthread_mutex_lock(&q->mu);
	uint32_t n = q->count;
	pthread_mutex_unlock(&q->mu);
	return n;
}

// Tests hold deletions back while the file that RVL_TEST_DELETE_HOLD
// names exists ("<path>[:<n>]": once n objects are deleted, 0 by default),
// so that what else runs meanwhile can be seen; the stop of the server
// lets them go. Read from the environment only.
bool
test_held(void)
{
	static const char *spec = getenv("RVL_TEST_DELETE_HOLD");
	static uint32_t deleted;
	static bool noted;
	if (spec == nullptr || spec[0] == '\0' ||
	    rvl_signal_shutdown_initiated())
		return false;
	std::string path = spec;
	uint32_t after = 0;
	size_t colon = path.rfind(':');
	if (colon != std::string::npos) {
		// For "/tmp/hold:3" the calls that see counts 0, 1 and 2 pass and the fourth is held while
		// the file exists.
		after =
		    (uint32_t)strtoul(path.c_str() + colon + 1, nullptr, 10);
		path.resize(colon);
	}
	if (access(path.c_str(), F_OK) != 0 ||
	    __atomic_load_n(&deleted, __ATOMIC_ACQUIRE) < after) {
		__atomic_add_fetch(&deleted, 1, __ATOMIC_ACQ_REL);
		return false;
	}
	if (!__atomic_exchange_n(&noted, true, __ATOMIC_ACQ_REL))
		rvl_log(RVL_LOG_NOTICE,
		    "test hold: deletions held while %s exists.\n",
		    path.c_str());
	return true;
}

void
set_process(void *cl)
{
	auto *set = static_cast<deletion_set *>(cl);
	rvl_log(RVL_LOG_DEBUG, "[%p] Processing %u objects ...\n", (void *)set,
	    set->n_objects);
	rvl_assert(set->len > 0 && set->n_objects > 0);
	// Built on the first run only; a set that was put off comes back with its sorted array and
	// position intact.
	if (set->all == nullptr) {
		auto *all = static_cast<deletion_item *>(
		    calloc(set->n_objects, sizeof(deletion_item)));
		rvl_assert(all != nullptr);
		uint32_t n = 0;
		for (uint32_t i = 0; i < set->len; i++)
			for (uint32_t j = 0; j < set->slots[i]->n_objects; j++)
				all[n++] = {
				    set->slots[i]->objects[j], set->slots[i]};
		rvl_assert(n == set->n_objects);
		std::sort(all, all + n,
		    [](const deletion_item &a, const deletion_item &b) {
			    return rvl_object_compare(a.obj, b.obj) < 0;
		    });
		set->all = all;
	}
	for (uint32_t &i = set->next; i < set->n_objects; i++) {
		if (test_held()) {
			rvl_pu_sleep_us(20000);
			// Once rescheduled, the set belongs to the next callback and must not be touched here.
			// If scheduling is refused, the object is deleted despite the hold, so the set cannot
			// get stuck.
			if (gc_fn(set_process, set))
				return;
		}
		set->all[i].d->delete_one(set->all[i].obj, set->all[i].d->cl);
	}
	// Requests are answered only after the whole set is through, so a small one waits for the
	// larger ones batched with it. A request is not touched after its done, which may therefore
	// release it.
	for (uint32_t i = 0; i < set->len; i++)
		set->slots[i]->done(set->slots[i], nullptr, set->slots[i]->cl);
	rvl_log(RVL_LOG_DEBUG, "[%p] Completed %u objects.\n", (void *)set,
	    set->n_objects);
	free(set->all);
	free(set);
}

// A set that cannot wait for its grace period deletes nothing: every
// request is answered with the error and its objects are given back.
void
set_fail(deletion_set *set, const rvl_error_t *error)
{
	for (uint32_t i = 0; i < set->len; i++) {
		rvl_ns_backend_deletion_t *d = set->slots[i];
		for (uint32_t j = 0; j < d->n_objects; j++)
			if (d->restore != nullptr)
				d->restore(d->objects[j], d->cl);
		d->done(d, error, d->cl);
	}
	free(set);
}

void *
backend_delete_task(rvl_pu_task_t *, void *cl)
{
	auto *nsb = static_cast<rvl_ns_backend_t *>(cl);
	uint32_t n = queued(nsb);
	// Each dispatch asks for a task, but the first to run may drain several requests; the later
	// ones then find nothing.
	if (n == 0) {
		rvl_log(RVL_LOG_DEBUG, "[%s] Earlier deletion task consumed\n",
		    nsb->storage->url);
		return nullptr;
	}
	auto *set = static_cast<deletion_set *>(calloc(
	    1, sizeof(deletion_set) + n * sizeof(rvl_ns_backend_deletion_t *)));
	rvl_assert(set != nullptr);
	uint32_t taken = 0;
	// The array has room for n entries, so requests queued since the count are left for their own
	// task. Another task may also have emptied the ring meanwhile, hence the null check.
	while (taken < n) {
		rvl_ns_backend_deletion_t *d = rvl_ns_delete_dequeue(nsb);
		if (d == nullptr)
			break;
		set->slots[taken++] = d;
		set->n_objects += d->n_objects;
	}
	set->len = taken;
	rvl_log(RVL_LOG_DEBUG,
	    "[%p %s] Coalescing %u deletions with %u objects\n", (void *)set,
	    nsb->storage->url, taken, set->n_objects);
	if (taken == 0) {
		free(set);
		return nullptr;
	}
	if (set->n_objects == 0) {
		// Nothing to wait for: answer at once.
		for (uint32_t i = 0; i < taken; i++)
			set->slots[i]->done(
			    set->slots[i], nullptr, set->slots[i]->cl);
		free(set);
		return nullptr;
	}
	// On success the callback owns the set and frees it; only on refusal may it still be used
	// here.
	if (!gc_fn(set_process, set)) {
		rvl_log(RVL_LOG_ERROR, "Unable to schedule GC\n");
		rvl_error_t e;
		rvl_error_set(&e, "Unable to schedule GC", EAGAIN);
		set_fail(set, &e);
	}
	return nullptr;
}

} // namespace

// Takes no lock, so nobody else may be using the backend's queue by now. A backend that never
// queued anything has none to free.
void
rvl_ns_delete_queue_free(rvl_ns_backend_t *nsb)
{
	auto *q = static_cast<delete_queue *>(nsb->delete_queue);
	if (q == nullptr)
		return;
	rvl_assert(q->count == 0);
	pthread_mutex_destroy(&q->mu);
	free(q);
	nsb->delete_queue = nullptr;
}

void
rvl_ns_delete_gc_set(rvl_ns_delete_gc_fn *fn)
{
	gc_fn = fn != nullptr ? fn : default_gc;
}

bool
_rvl_ns_delete_reserve(const char *fn, size_t line, rvl_ns_backend_t *nsb,
    void *ctx, rvl_error_t *error)
{
	delete_queue *q = queue_of(nsb);
	uint32_t now = __atomic_load_n(&q->reservation, __ATOMIC_ACQUIRE);
	do {
		// With 14 taken the fifteenth is granted; with 15 taken the next is refused. A failed
		// exchange reloads now, so the limit is checked again against the fresh count.
		if (now + 1 >= RVL_NS_DELETE_QLEN)
			return rvl_error_set(
			    error, "all reservations in use", ENOSPC);
	} while (!__atomic_compare_exchange_n(&q->reservation, &now, now + 1,
	    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
	rvl_log(RVL_LOG_DEBUG, "[%p] %u [now %u] reserved by %p at %s:%zu\n",
	    (void *)nsb, now + 1,
	    __atomic_load_n(&q->reservation, __ATOMIC_ACQUIRE), ctx, fn, line);
	return true;
}

void
_rvl_ns_delete_unreserve(
    const char *fn, size_t line, rvl_ns_backend_t *nsb, void *ctx)
{
	delete_queue *q = queue_of(nsb);
	uint32_t before =
	    __atomic_fetch_sub(&q->reservation, 1, __ATOMIC_ACQ_REL);
	rvl_assert(before > 0);
	rvl_log(RVL_LOG_DEBUG, "[%p] %u unreserved by %p at %s:%zu\n",
	    (void *)nsb, before, ctx, fn, line);
}

bool
rvl_ns_delete_enqueue(
    rvl_ns_backend_t *nsb, rvl_ns_backend_deletion_t *d, rvl_error_t *error)
{
	delete_queue *q = queue_of(nsb);
	rvl_assert(__atomic_load_n(&q->reservation, __ATOMIC_ACQUIRE) > 0);
	pthread_mutex_lock(&q->mu);
	bool ok = q->count < RVL_NS_DELETE_QLEN - 1;
	if (ok) {
		q->slots[(q->head + q->count) % RVL_NS_DELETE_QLEN] = d;
		q->count++;
	}
	pthread_mutex_unlock(&q->mu);
	if (!ok) {
		// Failure gives the reservation back here, so the caller must not release it a second
		// time.
		rvl_ns_delete_unreserve(nsb, d);
		return rvl_error_set(error, "delete enqueue failed", ENOSPC);
	}
	return true;
}

rvl_ns_backend_deletion_t *
rvl_ns_delete_dequeue(rvl_ns_backend_t *nsb)
{
	delete_queue *q = queue_of(nsb);
	pthread_mutex_lock(&q->mu);
	rvl_ns_backend_deletion_t *d = nullptr;
	if (q->count > 0) {
		d = q->slots[q->head];
		q->head = (q->head + 1) % RVL_NS_DELETE_QLEN;
		q->count--;
	}
	pthread_mutex_unlock(&q->mu);
	// Released only after the slot is free, so the reservations never drop below the number of
	// queued entries on this path.
	if (d != nullptr)
		rvl_ns_delete_unreserve(nsb, d);
	return d;
}

void
rvl_ns_backend_deletion_dispatch(rvl_ns_backend_deletion_t *d)
{
	rvl_error_t e;
	if (!rvl_ns_delete_enqueue(d->nsb, d, &e)) {
		d->done(d, &e, d->cl);
		return;
	}
	// The disk's deletion unit coalesces and deletes: the dispatch units
	// answer submissions, which never wait for an unlink. Without one (a
	// disk not started) or when the disk's units refuse the task, the
	// calling unit coalesces the queue itself, so that no queued deletion
	// waits for a task that may never come.
	rvl_pu_group_t *g = d->nsb->storage->del.slave;
	rvl_pu_t *self = rvl_pu_current();
	if (g != nullptr && g->n_active > 0 && g->active[0] != nullptr &&
	    self != nullptr && (self->flags & RVL_PU_F_EPOLL) != 0) {
		rvl_pu_send(g->active[0], backend_delete_task, d->nsb, nullptr);
		return;
	}
	rvl_pu_dispatch_t *dp = rvl_storage_dispatcher_one(d->nsb->storage);
	if (dp == nullptr ||
	    !rvl_pu_sched(dp, backend_delete_task, d->nsb, nullptr)) {
		rvl_log(RVL_LOG_DEBUG, "Failed to schedule\n");
		// Runs on the caller's own thread, so done may be called before dispatch returns. Callers
		// should not rely on d once they have dispatched it.
		backend_delete_task(nullptr, d->nsb);
	}
}
