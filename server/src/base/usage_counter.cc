/*
 * Counts uses against a limit without a lock, in a heap record shared by reference count. The
 * creator holds the first reference; rvl_usage_counter_addref and rvl_usage_counter_delref manage
 * the others. A successful increment is to be paired with one decrement.
 */
#include "base/usage_counter.h"

#include <stdlib.h>

#include "base/invariant.h"

rvl_usage_counter_t *
rvl_usage_counter_create(uint32_t limit)
{
	rvl_usage_counter_t *uc =
	    static_cast<rvl_usage_counter_t *>(malloc(sizeof *uc));
	if (uc == NULL)
		return NULL;
	uc->value = (uint64_t)limit << 32;
	uc->ref = 1;
	return uc;
}

bool
rvl_usage_counter_increment(rvl_usage_counter_t *uc)
{
	uint64_t cur = __atomic_load_n(&uc->value, __ATOMIC_RELAXED);
	for (;;) {
		uint32_t limit = (uint32_t)(cur >> 32), use = (uint32_t)cur;
		if (use >= limit)
			return false;
		// A failed exchange reloads cur, so the limit is tested again: with limit 2 and use 1, one
		// of two racing callers gets the last place and the other is refused.
		if (__atomic_compare_exchange_n(&uc->value, &cur, cur + 1, true,
		        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
			return true;
		__builtin_ia32_pause();
	}
}

void
rvl_usage_counter_decrement(rvl_usage_counter_t *uc)
{
	uint64_t old = __atomic_fetch_sub(&uc->value, 1, __ATOMIC_ACQ_REL);
	rvl_assert((uint32_t)old != 0);
}

uint32_t
rvl_usage_counter_limit_get(const rvl_usage_counter_t *uc)
{
	return (uint32_t)(__atomic_load_n(&uc->value, __ATOMIC_RELAXED) >> 32);
}

uint32_t
rvl_usage_counter_use_get(const rvl_usage_counter_t *uc)
{
	return (uint32_t)__atomic_load_n(&uc->value, __ATOMIC_RELAXED);
}

void
rvl_usage_counter_addref(rvl_usage_counter_t *uc)
{
	__atomic_add_fetch(&uc->ref, 1, __ATOMIC_RELAXED);
}

void
rvl_usage_counter_delref(rvl_usage_counter_t *uc)
{
	if (__atomic_sub_fetch(&uc->ref, 1, __ATOMIC_ACQ_REL) == 0)
		free(uc);
}
