/*
 * Counts references to an object with atomic operations and, while the tracking flag is set, lists
 * who holds them. rvl_refcount_init starts at one reference, held by its ctx; adding and releasing
 * change the count and insert or unlink one record under a small spin lock. A release finds its
 * record by ctx alone, so it must name the same ctx that took the reference. Disposing of the
 * object at zero is left to the caller.
 */
#include <json-c/json.h>
#include <stdlib.h>

#include "base/alloc.h"
#include "core/refcount.h"
#include "base/invariant.h"
#include "base/log.h"

// Set this before the first reference is counted: one taken while it was false has no record, so
// releasing it while true fails the assertion on the holder.
static bool tracking;

void
rvl_refcount_tracking_set(bool on)
{
	tracking = on;
}

void
rvl_refcount_configure(struct json_object *json)
{
	struct json_object *block, *value;

	if (json == nullptr ||
	    !json_object_object_get_ex(json, "refcount", &block) ||
	    !json_object_is_type(block, json_type_object) ||
	    !json_object_object_get_ex(block, "tracking", &value) ||
	    !json_object_is_type(value, json_type_boolean) ||
	    !json_object_get_boolean(value))
		return;
	tracking = true;
	rvl_log(RVL_LOG_INFO, "Reference count tracking enabled.\n");
}

static void
lock(rvl_refcount_t *refs)
{
	while (__atomic_exchange_n(&refs->lock, 1u, __ATOMIC_ACQUIRE) != 0)
		__builtin_ia32_pause();
}

static void
unlock(rvl_refcount_t *refs)
{
	__atomic_store_n(&refs->lock, 0u, __ATOMIC_RELEASE);
}

static void
record_holder(
    rvl_refcount_t *refs, const char *fn, size_t line, const void *ctx)
{
	rvl_assert(ctx != nullptr);
	if (!tracking)
		return;
	auto *r =
	    static_cast<rvl_reference *>(rvl_xmalloc(sizeof(rvl_reference)));
	// Only the pointer is kept, so the name must stay valid as long as the record.
	r->fn = fn;
	r->line = line;
	r->ctx = ctx;
	lock(refs);
	r->linkage = refs->list;
	refs->list = r;
	unlock(refs);
}

void
rvl_refcount_init(
    rvl_refcount_t *refs, const char *fn, size_t line, const void *ctx)
{
	refs->count = 1;
	refs->lock = 0;
	refs->list = nullptr;
	record_holder(refs, fn, line, ctx);
}

unsigned int
rvl_refcount_add(
    rvl_refcount_t *refs, const char *fn, size_t line, const void *ctx)
{
	uint32_t prev = __atomic_fetch_add(&refs->count, 1, __ATOMIC_ACQ_REL);

	// Counting up a released object means a reader raced its last holder.
	rvl_assert(prev != 0);
	rvl_log(RVL_LOG_DEBUG, "[%p] %s:%zu addref by %p -> %u\n", (void *)refs,
	    fn, line, ctx, prev + 1);
	record_holder(refs, fn, line, ctx);
	return prev + 1;
}

// The caller holds the lock. Walking by the address of each link makes removal at the head and in
// the middle the same; if ctx holds two references, only its newest record goes.
static void
forget_holder(rvl_refcount_t *refs, const void *ctx)
{
	rvl_reference *found = nullptr;

	for (rvl_reference **p = &refs->list; *p != nullptr;
	     p = &(*p)->linkage) {
		if ((*p)->ctx == ctx) {
			found = *p;
			*p = found->linkage;
			break;
		}
	}
	// Releasing with a holder that never took a reference.
	rvl_assert(found != nullptr);
	free(found);
}

bool
rvl_refcount_del_from(rvl_refcount_t *refs, uint32_t held, const char *fn,
    size_t line, const void *ctx)
{
	rvl_assert(held != 0 && ctx != nullptr);
	// While tracking, the holders' list changes under its lock together
	// with the count: whoever releases the last reference takes the lock
	// after this one lets it go, and only then frees the object.
	if (tracking)
		lock(refs);
	uint32_t expected = held;
	// A strong exchange, so it fails only when the count really differs: with held 2, a count of 2
	// becomes 1, while a count of 3 stays and so does the record.
	bool ok = __atomic_compare_exchange_n(&refs->count, &expected, held - 1,
	    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	if (ok && tracking)
		forget_holder(refs, ctx);
	if (tracking)
		unlock(refs);
	if (ok)
		rvl_log(RVL_LOG_DEBUG, "[%p] %s:%zu delref by %p -> %u\n",
		    (void *)refs, fn, line, ctx, held - 1);
	return ok;
}

unsigned int
rvl_refcount_del(
    rvl_refcount_t *refs, const char *fn, size_t line, const void *ctx)
{
	uint32_t prev = __atomic_fetch_sub(&refs->count, 1, __ATOMIC_ACQ_REL);

	rvl_assert(prev != 0);
	rvl_log(RVL_LOG_DEBUG, "[%p] %s:%zu delref by %p -> %u\n", (void *)refs,
	    fn, line, ctx, prev - 1);
	rvl_assert(ctx != nullptr);
	if (tracking) {
		rvl_reference *found = nullptr;

		lock(refs);
		for (rvl_reference **p = &refs->list; *p != nullptr;
		     p = &(*p)->linkage) {
			if ((*p)->ctx == ctx) {
				found = *p;
				*p = found->linkage;
				break;
			}
		}
		unlock(refs);
		// Releasing with a holder that never took a reference.
		rvl_assert(found != nullptr);
		free(found);
	}
	// Zero tells the caller that it gave up the last reference.
	return prev - 1;
}
