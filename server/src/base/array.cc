/*
 * Implements a growable pointer array in which one owner changes the contents while other threads
 * may read. Growth, removal, replacement and insertion take the write lock, because they move the
 * block or alter slots that readers may be looking at. A plain append writes past the published
 * length without the lock and then raises the length. The array holds pointers only: it does not
 * free what they point to.
 */
#include "base/array.h"

#include <stdlib.h>
#include <string.h>

#include "base/invariant.h"

namespace {

struct write_lock {
	explicit write_lock(pthread_rwlock_t *l) : l(l)
	{
		rvl_assert(pthread_rwlock_wrlock(l) == 0);
	}
	~write_lock() { pthread_rwlock_unlock(l); }
	pthread_rwlock_t *l;
};

// Caller holds the write lock. New slots are cleared.
bool
grow_to(struct rvl_array *array, uint64_t capacity)
{
	// The capacity must exceed the current one, as the clearing below covers the difference.
	// Growing from 4 to 8 clears slots 4 to 7. If realloc fails, the old block and capacity stay
	// in force.
	if (capacity > UINT32_MAX)
		return false;
	void **v = static_cast<void **>(
	    realloc(array->value, capacity * sizeof(void *)));
	if (v == NULL)
		return false;
	memset(v + array->capacity, 0,
	    (capacity - array->capacity) * sizeof(void *));
	array->value = v;
	array->capacity = (uint32_t)capacity;
	return true;
}

} // namespace

bool
rvl_array_init(struct rvl_array *array, uint32_t capacity)
{
	// Growth doubles the capacity, and doubling 0 would stay at 0.
	if (capacity == 0)
		capacity = 1;
	array->value = static_cast<void **>(malloc(capacity * sizeof(void *)));
	if (array->value == NULL)
		return false;
	if (pthread_rwlock_init(&array->mutex, NULL) != 0) {
		free(array->value);
		return false;
	}
	array->capacity = capacity;
	array->length = 0;
	return true;
}

struct rvl_array *
rvl_array_create(uint32_t capacity)
{
	struct rvl_array *a =
	    static_cast<struct rvl_array *>(malloc(sizeof *a));
	if (a == NULL)
		return NULL;
	if (!rvl_array_init(a, capacity)) {
		free(a);
		return NULL;
	}
	return a;
}

void
rvl_array_deinit(struct rvl_array *array)
{
	if (array == NULL)
		return;
	// No thread may hold or wait for the lock at this point.
	pthread_rwlock_destroy(&array->mutex);
	free(array->value);
	array->value = NULL;
	array->capacity = array->length = 0;
}

void
rvl_array_destroy(struct rvl_array *array)
{
	rvl_array_deinit(array);
	free(array);
}

long
rvl_array_append_offset(struct rvl_array *array, void *value)
{
	// Only the owner changes length, so it can read it here without the lock. The lock is held for
	// the growth alone, since realloc may move the block under a reader.
	if (array->length == array->capacity) {
		write_lock guard(&array->mutex);
		if (!grow_to(array, (uint64_t)array->capacity * 2))
			return -1;
	}
	array->value[array->length] = value;
	// Readers that see the new length see the value.
	uint32_t n = __atomic_add_fetch(&array->length, 1, __ATOMIC_RELEASE);
	return (long)n - 1;
}

bool
rvl_array_append(struct rvl_array *array, void *value)
{
	return rvl_array_append_offset(array, value) != -1;
}

bool
rvl_array_append_unique(struct rvl_array *array, void *value)
{
	for (uint32_t i = 0; i < array->length; i++) {
		if (array->value[i] == value)
			return false;
	}
	rvl_assert(rvl_array_append_offset(array, value) != -1);
	return true;
}

bool
rvl_array_remove_at(struct rvl_array *array, uint32_t index)
{
	write_lock guard(&array->mutex);
	if (index >= array->length)
		return false;
	uint32_t last = array->length - 1;
	// Removing index 0 from A, B, C leaves C, B. A loop that removes while it walks must look at
	// the same index again.
	array->value[index] = array->value[last];
	if (index != last)
		array->value[last] = NULL;
	else
		array->value[index] = NULL;
	array->length = last;
	return true;
}

bool
rvl_array_remove(struct rvl_array *array, void *value)
{
	for (uint32_t i = 0; i < array->length; i++) {
		// The search runs without the lock because rvl_array_remove_at takes it, and a thread that
		// already held it would block on itself. Only the first match goes.
		if (array->value[i] == value)
			return rvl_array_remove_at(array, i);
	}
	return false;
}

void
rvl_array_replace_first(struct rvl_array *array, void *value, void *replacement)
{
	write_lock guard(&array->mutex);
	for (uint32_t i = 0; i < array->length; i++) {
		if (array->value[i] == value) {
			array->value[i] = replacement;
			return;
		}
	}
}

bool
rvl_array_insert_at(struct rvl_array *array, uint32_t index, void *value)
{
	write_lock guard(&array->mutex);
	if (array->length == array->capacity || index >= array->capacity) {
		// With capacity 4 and index 9, twice is 8 and need is 10, so the array grows to 10. The
		// 64-bit sums keep a large index from wrapping before grow_to refuses it.
		uint64_t twice = (uint64_t)array->capacity * 2;
		uint64_t need = (uint64_t)index + 1;
		if (!grow_to(array, twice > need ? twice : need))
			return false;
	}
	// Slots from rvl_array_init are not cleared, so the gap is set to NULL before the new length
	// exposes it.
	if (index > array->length)
		memset(array->value + array->length, 0,
		    (index - array->length) * sizeof(void *));
	array->value[index] = value;
	if (index >= array->length)
		array->length = index + 1;
	return true;
}
