/*
 * Keeps pointers in one array that doubles on demand, writing the default value into slots only
 * when an index past the filled ones is set. Slot changes run under the write lock, lookups and
 * iterator reads under the read lock, and trace lines are written after unlocking. An iterator
 * holds just an index between calls, so the table may grow or change between its steps. The first
 * index and the default value are set without the lock, before the table is shared.
 */
#include "base/lut.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/invariant.h"
#include "base/log.h"

namespace {

bool lut_debug;

// Tracing costs a mask test when the switch is off.
bool
tracing(void)
{
	return lut_debug &&
	    (((rvl_log_options_inst.severity_mask |
	          rvl_log_options_inst.stderr_mask) >>
	         RVL_LOG_DEBUG) &
	        1u);
}

void
lock_write(rvl_lut_t *lut)
{
	if (pthread_rwlock_wrlock(&lut->rw) != 0)
		rvl_invariant_failed(
		    "pthread_rwlock_wrlock(&lut->rw) == 0", __FILE__, __LINE__);
}

void
unlock(rvl_lut_t *lut)
{
	if (pthread_rwlock_unlock(&lut->rw) != 0)
		rvl_invariant_failed(
		    "pthread_rwlock_unlock(&lut->rw) == 0", __FILE__, __LINE__);
}

bool
lock_read(rvl_lut_t *lut)
{
	return pthread_rwlock_rdlock(&lut->rw) == 0;
}

// Caller holds the write lock.
bool
grow_locked(rvl_lut_t *lut, uint64_t goal)
{
	// Rounds goal up to a power of two: 5 gives 8, and 0 or 1 gives 1. A goal above 2^63 is
	// refused, since the next shift would overflow to 0.
	uint64_t capacity = 1;
	while (capacity < goal) {
		if (capacity > (UINT64_MAX >> 1))
			return false;
		capacity <<= 1;
	}
	// Keeps a released table empty: a late set would otherwise allocate slots again.
	if (lut->released)
		return false;
	if (capacity <= lut->capacity)
		return true;
	if (capacity > SIZE_MAX / sizeof(void *))
		return false;
	void **items = static_cast<void **>(
	    realloc(lut->items, capacity * sizeof(void *)));
	// The old block is still valid here, so the table keeps its slots and its old capacity.
	if (items == NULL)
		return false;
	lut->items = items;
	lut->capacity = capacity;
	return true;
}

// A page of slots: what writing a slot past the filled ones fills at once.
constexpr uint64_t fill_slots = 4096 / sizeof(void *);

// The value of a slot below the capacity. Caller holds a lock.
void *
slot_get(const rvl_lut_t *lut, uint64_t index)
{
	return index < lut->filled ? lut->items[index] : (void *)lut->defval;
}

// Writes a slot below the capacity, filling the slots before it (to the
// end of its page) with the default value first. Caller holds the write
// lock.
void
slot_set(rvl_lut_t *lut, uint64_t index, void *value)
{
	if (index >= lut->filled) {
		// With 8-byte pointers a page is 512 slots: index 700 fills up to slot 1024, while index 3
		// in a table of 256 is cut to 256.
		uint64_t end = (index / fill_slots + 1) * fill_slots;
		if (end > lut->capacity)
			end = lut->capacity;
		// memset repeats a single byte, which is why rvl_lut_set_defval accepts just values made
		// of one repeated byte.
		memset(lut->items + lut->filled, (int)(lut->defval & 0xff),
		    (end - lut->filled) * sizeof(void *));
		lut->filled = end;
	}
	lut->items[index] = value;
}

} // namespace

bool
rvl_lut_init(rvl_lut_t *table)
{
	memset(table, 0, sizeof *table);
	return pthread_rwlock_init(&table->rw, NULL) == 0;
}

void
rvl_lut_deinit(rvl_lut_t *table)
{
	pthread_rwlock_destroy(&table->rw);
	free(table->items);
	table->items = NULL;
	table->capacity = 0;
	table->filled = 0;
}

void
rvl_lut_release(rvl_lut_t *table, void (*fn)(void *value, void *cl), void *cl)
{
	lock_write(table);
	void **items = table->items;
	uint64_t filled = table->filled;
	table->items = NULL;
	table->capacity = 0;
	table->filled = 0;
	table->released = true;
	unlock(table);
	// The slots are out of the table's reach by now, so fn may take the table's lock itself
	// without deadlock.
	for (uint64_t i = 0; fn != NULL && i < filled; i++)
		if (items[i] != NULL && items[i] != (void *)table->defval)
			fn(items[i], cl);
	free(items);
}

void
rvl_lut_set_first(rvl_lut_t *table, uint64_t index)
{
	// Both bounds move, which empties the iterators' range, so this comes before the first value
	// is set.
	table->first = index;
	table->first_invalid = index;
}

void
rvl_lut_set_defval(rvl_lut_t *table, uint64_t value)
{
	uint64_t byte = value & 0xff;
	rvl_assert(value == byte * 0x0101010101010101ULL);
	table->defval = value;
}

bool
rvl_lut_grow(rvl_lut_t *table, uint64_t goal)
{
	lock_write(table);
	bool r = grow_locked(table, goal);
	unlock(table);
	return r;
}

void *
rvl_lut_get(rvl_lut_t *table, uint64_t index)
{
	if (!lock_read(table))
		return NULL;
	void *v = index < table->capacity ? slot_get(table, index) : NULL;
	unlock(table);
	return v;
}

void *
rvl_lut_get_with(rvl_lut_t *table, uint64_t index,
    void (*fn)(void *value, void *cl), void *cl)
{
	if (!lock_read(table))
		return NULL;
	void *v = index < table->capacity ? slot_get(table, index) : NULL;
	// Also called with NULL when the index is at or past the capacity, but not when the lock
	// fails. fn must not change this table, as the write lock would wait for the read lock held
	// here.
	fn(v, cl);
	unlock(table);
	return v;
}

bool
rvl_lut_swap(rvl_lut_t *table, uint64_t index, void *expected, void *value,
    bool (*check)(void *cl), void *cl)
{
	lock_write(table);
	// check runs last, only for a slot that matches, and must not call back into this table while
	// the write lock is held.
	bool ok = index < table->capacity &&
	    slot_get(table, index) == expected && (check == NULL || check(cl));
	if (ok)
		slot_set(table, index, value);
	unlock(table);
	if (tracing())
		rvl_log(RVL_LOG_DEBUG, "[lut %p id %llu] val %p -> %p: %s\n",
		    (void *)table, (unsigned long long)index, expected, value,
		    ok ? "success" : "failure");
	return ok;
}

bool
_rvl_lut_set(
    rvl_lut_t *lut, uint64_t off, void *value, const char *fn, size_t line)
{
	lock_write(lut);
	rvl_assert(off >= lut->first);
	rvl_assert(off < RVL_LUT_INVALID_IDX);
	// The assertion above keeps off + 1 from wrapping to 0.
	bool ok = off < lut->capacity || grow_locked(lut, off + 1);
	if (ok) {
		// A slot that rvl_lut_del left null passes only if the default is 0 or value is null;
		// rvl_lut_claim takes such a slot.
		rvl_assert(slot_get(lut, off) == (void *)lut->defval ||
		    slot_get(lut, off) == value);
		slot_set(lut, off, value);
		if (lut->first_invalid < off + 1)
			lut->first_invalid = off + 1;
	}
	unlock(lut);
	if (tracing())
		rvl_log(RVL_LOG_DEBUG, "%s:%zu: [lut %p id %llu] val %p: %s\n",
		    fn, line, (void *)lut, (unsigned long long)off, value,
		    ok ? "success" : "failure");
	return ok;
}

bool
rvl_lut_claim(rvl_lut_t *lut, uint64_t index, void *value)
{
	// Refuses the indexes that _rvl_lut_set asserts against, and keeps index + 1 from wrapping.
	if (index < lut->first || index == RVL_LUT_INVALID_IDX)
		return false;
	lock_write(lut);
	bool ok = index < lut->capacity || grow_locked(lut, index + 1);
	if (ok) {
		void *v = slot_get(lut, index);
		ok = v == (void *)lut->defval || v == NULL || v == value;
	}
	if (ok) {
		slot_set(lut, index, value);
		if (lut->first_invalid < index + 1)
			lut->first_invalid = index + 1;
	}
	unlock(lut);
	if (tracing())
		rvl_log(RVL_LOG_DEBUG, "[lut %p id %llu] claim %p: %s\n",
		    (void *)lut, (unsigned long long)index, value,
		    ok ? "success" : "failure");
	return ok;
}

bool
rvl_lut_del(rvl_lut_t *table, uint64_t index, void *expected, bool to_default)
{
	lock_write(table);
	bool ok = index < table->capacity && slot_get(table, index) == expected;
	// With a nonzero default the two differ for iterators: rvl_lut_iterator_next skips a null slot
	// but returns a default one, or stops at it under the stall flag.
	if (ok)
		slot_set(table, index, to_default ? (void *)table->defval : NULL);
	unlock(table);
	if (tracing())
		rvl_log(RVL_LOG_DEBUG, "[lut %p id %llu] val %p: %s\n",
		    (void *)table, (unsigned long long)index, expected,
		    ok ? "success" : "failure");
	return ok;
}

void
rvl_lut_iterator_init(struct rvl_lut_iterator *it, rvl_lut_t *table)
{
	it->lut = table;
	it->i = table->first;
	it->flags = 0;
}

void
rvl_lut_iterator_set_flags(struct rvl_lut_iterator *it, uint32_t flags)
{
	it->flags |= flags;
}

uint64_t
rvl_lut_iterator_index(const struct rvl_lut_iterator *it)
{
	return it->i;
}

bool
rvl_lut_iterator_get(struct rvl_lut_iterator *it, void **value)
{
	rvl_lut_t *lut = it->lut;
	const char *outcome = "success";
	void *v = NULL;

	*value = NULL;
	if (!lock_read(lut))
		return false;
	// Tested first because first_invalid outlives the release while filled drops to 0: the indexes
	// would go on reading as the default value.
	if (lut->released) {
		outcome = "released";
	} else if (it->i < lut->first_invalid) {
		v = slot_get(lut, it->i);
		if (v == (void *)lut->defval &&
		    (it->flags & RVL_LUT_ITERATOR_F_STALL))
			outcome = "default value seen; stall requested";
		else
			*value = v;
	} else {
		outcome = "invalid index";
	}
	unlock(lut);
	if (tracing())
		rvl_log(RVL_LOG_DEBUG, "[lut_it %p lut %p] i=%llu p=%p: %s\n",
		    (void *)it, (void *)lut, (unsigned long long)it->i, v,
		    outcome);
	// Among the outcomes only "success" starts with an s, and a new outcome text must keep it so.
	return outcome[0] == 's';
}

void
rvl_lut_iterator_advance(struct rvl_lut_iterator *it)
{
	rvl_assert(it->i < it->lut->first_invalid);
	it->i++;
}

bool
rvl_lut_iterator_next_off(
    struct rvl_lut_iterator *it, void **value, uint32_t *index)
{
	rvl_lut_t *lut = it->lut;
	uint64_t start = it->i;
	const char *outcome;

	*value = NULL;
	if (!lock_read(lut))
		return false;
	if (lut->released) {
		outcome = "released";
	} else if (it->i >= lut->first_invalid ||
	    it->i == RVL_LUT_INVALID_IDX) {
		outcome = "invalid index";
	} else {
		// Skips null slots: with null at 0 and 1 and p at 2 it yields p and index 2, and leaves
		// the iterator at 3. A stall does not move past the slot, so the next call looks at it
		// again.
		for (;;) {
			void *v = slot_get(lut, it->i);
			if (v == (void *)lut->defval &&
			    (it->flags & RVL_LUT_ITERATOR_F_STALL)) {
				outcome = "default value seen; stall requested";
				break;
			}
			*value = v;
			// Also written for skipped null slots, so it counts only when the call returns true.
			if (index != NULL)
				*index = (uint32_t)it->i;
			it->i++;
			if (v != NULL) {
				outcome = "success";
				break;
			}
			if (it->i >= lut->first_invalid) {
				outcome = "no object available";
				break;
			}
		}
	}
	uint64_t end = it->i, fi = lut->first_invalid;
	unlock(lut);
	if (tracing())
		rvl_log(RVL_LOG_DEBUG,
		    "[lut_it %p lut %p] i=%llu..%llu fi=%llu: %s\n", (void *)it,
		    (void *)lut, (unsigned long long)start,
		    (unsigned long long)end, (unsigned long long)fi, outcome);
	return outcome[0] == 's';
}

bool
rvl_lut_iterator_next(struct rvl_lut_iterator *it, void **value)
{
	return rvl_lut_iterator_next_off(it, value, NULL);
}

bool
rvl_lut_debug_toggle(void)
{
	lut_debug = !lut_debug;
	return lut_debug;
}
