#define _POSIX_C_SOURCE 200809L
#include <ck_epoch.h>
#include <ck_ring.h>
#include <stdlib.h>
#include <string.h>

#include "base/pages.h"
#include "core/ck_glue.h"

_Static_assert(
    sizeof(rvl_ck_entry_t) == sizeof(ck_epoch_entry_t), "epoch entry mirror");
_Static_assert(
    sizeof(rvl_ck_section_t) == sizeof(ck_epoch_section_t), "section mirror");
_Static_assert(sizeof(rvl_ck_pending_t) == sizeof(ck_stack_t) * CK_EPOCH_LENGTH,
    "pending mirror");

static ck_epoch_t epoch;

void
rvl_ck_epoch_init(void)
{
	ck_epoch_init(&epoch);
}

unsigned int
rvl_ck_epoch_value(void)
{
	return ck_epoch_value(&epoch);
}

rvl_ck_record_t *
rvl_ck_record_create(void *ctx)
{
	ck_epoch_record_t *r;

	if (posix_memalign((void **)&r, CK_MD_CACHELINE, sizeof(*r)) != 0)
		return NULL;
	memset(r, 0, sizeof(*r));
	ck_epoch_register(&epoch, r, ctx);
	return r;
}

/*
 * The epoch orders a read section before the reclamation of what it read
 * with fences ThreadSanitizer cannot see: under it, every section's end is
 * a release on the epoch and every reclamation past a grace period an
 * acquire, so that freeing what a finished section read is not taken for a
 * race. A read outside any section, or in one the grace period did not
 * wait for, still is.
 */
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define EPOCH_RELEASE() __tsan_release(&epoch)
#define EPOCH_ACQUIRE() __tsan_acquire(&epoch)
#else
#define EPOCH_RELEASE() ((void)0)
#define EPOCH_ACQUIRE() ((void)0)
#endif

void
rvl_ck_begin(rvl_ck_record_t *r, rvl_ck_section_t *s)
{
	ck_epoch_begin(r, (ck_epoch_section_t *)s);
}

bool
rvl_ck_end(rvl_ck_record_t *r, rvl_ck_section_t *s)
{
	EPOCH_RELEASE();
	return ck_epoch_end(r, (ck_epoch_section_t *)s);
}

void
rvl_ck_call(rvl_ck_record_t *r, rvl_ck_entry_t *e, rvl_ck_entry_fn_t *fn)
{
	ck_epoch_call(r, (ck_epoch_entry_t *)e, (ck_epoch_cb_t *)fn);
}

unsigned int
rvl_ck_n_pending(const rvl_ck_record_t *r)
{
	return ck_pr_load_uint(&r->n_pending);
}

unsigned int
rvl_ck_take_pending(rvl_ck_record_t *r, rvl_ck_pending_t *out)
{
	unsigned int n = r->n_pending;

	memcpy(out, r->pending, sizeof(*out));
	for (int i = 0; i < CK_EPOCH_LENGTH; i++)
		ck_stack_init(&r->pending[i]);
	r->n_pending = 0;
	return n;
}

unsigned int
rvl_ck_run_pending(rvl_ck_pending_t *p)
{
	ck_stack_t *stacks = (ck_stack_t *)p;
	unsigned int n = 0;

	EPOCH_ACQUIRE();
	for (int i = 0; i < CK_EPOCH_LENGTH; i++) {
		ck_stack_entry_t *cursor, *next;

		cursor = ck_stack_batch_pop_npsc(&stacks[i]);
		for (; cursor != NULL; cursor = next) {
			ck_epoch_entry_t *e =
			    (ck_epoch_entry_t *)((char *)cursor -
			        offsetof(ck_epoch_entry_t, stack_entry));

			next = CK_STACK_NEXT(cursor);
			e->function(e);
			n++;
		}
	}
	return n;
}

void
rvl_ck_account(rvl_ck_record_t *r, unsigned int n_pending, unsigned int n_run)
{
	if (n_pending > r->n_peak)
		r->n_peak = n_pending;
	r->n_dispatch += n_run;
}

void
rvl_ck_record_stat(const rvl_ck_record_t *r, rvl_ck_record_stat_t *st)
{
	st->global_epoch = ck_epoch_value(&epoch);
	st->active = ck_pr_load_uint(&r->active);
	st->epoch = ck_pr_load_uint(&r->epoch);
	for (int i = 0; i < CK_EPOCH_SENSE && i < 2; i++) {
		st->bucket_count[i] =
		    ck_pr_load_uint(&r->local.bucket[i].count);
		st->bucket_epoch[i] =
		    ck_pr_load_uint(&r->local.bucket[i].epoch);
	}
	st->n_pending = r->n_pending;
	st->n_peak = r->n_peak;
	st->n_dispatch = r->n_dispatch;
}

struct wait_ctx {
	void (*cb)(void *);
	void *ctx;
};

static void
wait_trampoline(ck_epoch_t *e, ck_epoch_record_t *r, void *arg)
{
	struct wait_ctx *w = arg;

	(void)e;
	(void)r;
	w->cb(w->ctx);
}

void
rvl_ck_synchronize_wait(void (*cb)(void *), void *ctx)
{
	struct wait_ctx w = {cb, ctx};

	ck_epoch_synchronize_wait(
	    &epoch, cb != NULL ? wait_trampoline : NULL, &w);
	EPOCH_ACQUIRE();
}

CK_RING_PROTOTYPE(rvl_task, rvl_pu_task)

struct rvl_task_ring {
	ck_ring_t ring;
	struct rvl_pu_task *buffer;
};

rvl_task_ring_t *
rvl_task_ring_create(unsigned int size)
{
	rvl_task_ring_t *r;

	if (size < 2 || (size & (size - 1)) != 0)
		return NULL;
	if (posix_memalign((void **)&r, CK_MD_CACHELINE, sizeof(*r)) != 0)
		return NULL;
	/* Pages of their own: a ring of the largest size is mostly never
	 * touched (see base/pages.h). */
	r->buffer = rvl_pages_alloc(size, sizeof(*r->buffer));
	if (r->buffer == NULL) {
		free(r);
		return NULL;
	}
	ck_ring_init(&r->ring, size);
	return r;
}

void
rvl_task_ring_destroy(rvl_task_ring_t *r)
{
	if (r == NULL)
		return;
	rvl_pages_free(
	    r->buffer, ck_ring_capacity(&r->ring), sizeof(*r->buffer));
	free(r);
}

/*
 * The rings order their slots with fences ThreadSanitizer cannot see: under
 * it, a task handed through a ring is published with a release on the ring
 * and taken with an acquire, so what the task's closure carries from one
 * unit to the next is not taken for a race.
 */
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define RING_RELEASE(R) __tsan_release(R)
#define RING_ACQUIRE(R) __tsan_acquire(R)
/*
 * The slots themselves are read and written inside the rings' functions,
 * where no annotation reaches: every program with these rings (the server,
 * and rvldb's dirty-page ring within it) carries the suppression of
 * tests/core/tsan.supp, so that a run without that file (a test starting the
 * server, an operator's run) does not take the rings' slots for races.
 */
const char *__tsan_default_suppressions(void);

const char *
__tsan_default_suppressions(void)
{
	return "race:_ck_ring_\n";
}
#else
#define RING_RELEASE(R) ((void)(R))
#define RING_ACQUIRE(R) ((void)(R))
#endif

bool
rvl_task_ring_enqueue_spmc(rvl_task_ring_t *r, const rvl_pu_task_t *t)
{
	RING_RELEASE(r);
	return ck_ring_enqueue_spmc_rvl_task(
	    &r->ring, r->buffer, (struct rvl_pu_task *)t);
}

bool
rvl_task_ring_dequeue_spmc(rvl_task_ring_t *r, rvl_pu_task_t *t)
{
	bool ok = ck_ring_dequeue_spmc_rvl_task(&r->ring, r->buffer, t);
	if (ok)
		RING_ACQUIRE(r);
	return ok;
}

bool
rvl_task_ring_enqueue_spsc(rvl_task_ring_t *r, const rvl_pu_task_t *t)
{
	RING_RELEASE(r);
	return ck_ring_enqueue_spsc_rvl_task(
	    &r->ring, r->buffer, (struct rvl_pu_task *)t);
}

bool
rvl_task_ring_dequeue_spsc(rvl_task_ring_t *r, rvl_pu_task_t *t)
{
	bool ok = ck_ring_dequeue_spsc_rvl_task(&r->ring, r->buffer, t);
	if (ok)
		RING_ACQUIRE(r);
	return ok;
}

unsigned int
rvl_task_ring_depth(const rvl_task_ring_t *r)
{
	return ck_ring_size(&r->ring);
}

unsigned int
rvl_task_ring_capacity(const rvl_task_ring_t *r)
{
	return ck_ring_capacity(&r->ring);
}
