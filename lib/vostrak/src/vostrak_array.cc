/*
 * Keeps untyped pointers in one buffer with num counting the used slots, leaving growth, new slots
 * and sorting to vostrak_typed, while lookup and removal by value work on the fields directly.
 */
#include "vostrak/vostrak_array.h"

void
vostrak_array_init(vostrak_array_t *a)
{
	vostrak_typed::init(a);
}

bool
vostrak_array_grow(vostrak_array_t *a, size_t new_cap)
{
	return vostrak_typed::grow(a, new_cap);
}

void **
vostrak_array_empty_slot(vostrak_array_t *a)
{
	return vostrak_typed::empty_slot(a);
}

bool
vostrak_array_append(vostrak_array_t *a, void *e)
{
	void **slot = vostrak_array_empty_slot(a);
	if (slot == nullptr)
		return false;
	*slot = e;
	return true;
}

void *
vostrak_array_index(const vostrak_array_t *a, size_t ix)
{
	return ix < a->num ? a->data[ix] : nullptr;
}

size_t
vostrak_array_length(const vostrak_array_t *a)
{
	return a->num;
}

size_t
vostrak_array_remove_last(vostrak_array_t *a)
{
	return vostrak_typed::remove_last(a);
}

bool
vostrak_array_remove(vostrak_array_t *a, const void *r)
{
	for (size_t i = 0; i < a->num; i++) {
		if (a->data[i] == r) {
			// The last element fills the gap, so order is lost: removing B from A, B, C, D leaves
			// A, D, C.
			a->data[i] = a->data[a->num - 1];
			a->num--;
			return true;
		}
	}
	return false;
}

void
vostrak_array_sort(vostrak_array_t *a, vostrak_cmp_t cmp)
{
	vostrak_typed::sort(a, cmp);
}

void *
vostrak_array_search(
    const vostrak_array_t *a, const void *k, size_t size, vostrak_cmp_t cmp)
{
	if (a->num == 0)
		return nullptr;
	// Needs data already in cmp's order; bsearch returns the address of a slot, hence the extra
	// dereference below.
	void *const *slot = static_cast<void *const *>(
	    std::bsearch(k, a->data, a->num, size, cmp));
	return slot == nullptr ? nullptr : *slot;
}

void
vostrak_array_free(vostrak_array_t *a, void (*fr)(void *))
{
	if (fr != nullptr) {
		// Elements go first, since they are reached through data.
		for (size_t i = 0; i < a->num; i++)
			fr(a->data[i]);
	}
	vkif_mem()->free(a->data);
	vostrak_typed::init(a);
}

void
vostrak_array_reset(vostrak_array_t *a)
{
	// Keeps the buffer for reuse and frees no element.
	a->num = 0;
}

void
vostrak_array_erase(vostrak_array_t *a)
{
	if (a->data != nullptr && a->cap > 0)
		a->data[0] = nullptr;
	a->num = 0;
}
