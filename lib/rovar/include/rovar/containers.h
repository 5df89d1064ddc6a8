// Small containers of the library: the growable array with its typed
// instances, the integer-indexed lookup table and the object pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// One allocation: this header, then the elements. Growth may move it, so
// growing operations take a pointer to the handle.
struct vx_array_header {
	// Elements in use, not bytes. The typed get, set and remove check their index against it, and
	// pop, trim and clear only lower it, leaving the memory in place for later appends.
	uint32_t size;
	uint32_t capacity;
};

// The header does not record the item size, so an array must be grown with the same item_size it
// was created with; the typed wrappers ensure this by passing sizeof(T) to both calls.
bool vx_array_create(void **handle, size_t item_size, uint32_t capacity);
// `count` is the total number of elements wanted, not the number to add: with 5 in use and 3 more
// to come, reserve passes 8. It forms that sum in 64 bits and refuses anything above UINT32_MAX,
// so the count cannot wrap to a small value. The callers raise `size` themselves once the new
// elements are written. Pointers got earlier from _data or _get may be stale afterwards.
bool vx_array_grow(void **handle, size_t item_size, uint32_t count);
// Gets the handle by value, so the caller's variable still holds the old address afterwards. It is
// told nothing about the elements, so whatever they point to stays the caller's to release.
void vx_array_destroy(void *handle);

// The handle is the address of the header itself, and the elements start right behind it, 8 bytes
// further on. The typed functions read the header with no null check, so a handle must come from a
// successful create before any of them is used.
static inline vx_array_header *
vx_array_hdr(void *handle)
{
	return static_cast<vx_array_header *>(handle);
}

// Typed instance over elements of type T (pointer-sized in the library's
// own instances): vx_array_<name>_append and so on.
#define VX_ARRAY_DEFINE(name, T)                                              \
	typedef void *vx_array_##name;                                        \
	static inline T *vx_array_##name##_data(vx_array_##name a)            \
	{                                                                     \
		return reinterpret_cast<T *>(vx_array_hdr(a) + 1);            \
	}                                                                     \
	static inline bool vx_array_##name##_create(                          \
	    vx_array_##name *a, uint32_t capacity)                            \
	{                                                                     \
		return vx_array_create(a, sizeof(T), capacity);               \
	}                                                                     \
	static inline uint32_t vx_array_##name##_size(vx_array_##name a)      \
	{                                                                     \
		return vx_array_hdr(a)->size;                                 \
	}                                                                     \
	static inline bool vx_array_##name##_reserve(                         \
	    vx_array_##name *a, uint32_t n)                                   \
	{                                                                     \
		uint64_t want = uint64_t(vx_array_hdr(*a)->size) + n;         \
		return want <= UINT32_MAX &&                                  \
		    vx_array_grow(a, sizeof(T), uint32_t(want));              \
	}                                                                     \
	static inline bool vx_array_##name##_append_batch(                    \
	    vx_array_##name *a, T const *e, uint32_t n)                       \
	{                                                                     \
		if (!vx_array_##name##_reserve(a, n))                         \
			return false;                                         \
		vx_array_header *h = vx_array_hdr(*a);                        \
		for (uint32_t i = 0; i < n; i++)                              \
			vx_array_##name##_data(*a)[h->size + i] = e[i];       \
		h->size += n;                                                 \
		return true;                                                  \
	}                                                                     \
	static inline bool vx_array_##name##_append(vx_array_##name *a, T e)  \
	{                                                                     \
		return vx_array_##name##_append_batch(a, &e, 1);              \
	}                                                                     \
	static inline bool vx_array_##name##_insert(                          \
	    vx_array_##name *a, uint32_t ix, T e)                             \
	{                                                                     \
		if (ix > vx_array_hdr(*a)->size ||                            \
		    !vx_array_##name##_reserve(a, 1))                         \
			return false;                                         \
		T *d = vx_array_##name##_data(*a);                            \
		uint32_t n = vx_array_hdr(*a)->size;                          \
		for (uint32_t i = n; i > ix; i--)                             \
			d[i] = d[i - 1];                                      \
		d[ix] = e;                                                    \
		vx_array_hdr(*a)->size = n + 1;                               \
		return true;                                                  \
	}                                                                     \
	static inline T *vx_array_##name##_get(vx_array_##name a, uint32_t i) \
	{                                                                     \
		return i < vx_array_hdr(a)->size                              \
		    ? &vx_array_##name##_data(a)[i]                           \
		    : nullptr;                                                \
	}                                                                     \
	static inline bool vx_array_##name##_set(                             \
	    vx_array_##name a, uint32_t ix, T e)                              \
	{                                                                     \
		if (ix >= vx_array_hdr(a)->size)                              \
			return false;                                         \
		vx_array_##name##_data(a)[ix] = e;                            \
		return true;                                                  \
	}                                                                     \
	static inline bool vx_array_##name##_pop(vx_array_##name a, T *out)   \
	{                                                                     \
		vx_array_header *h = vx_array_hdr(a);                         \
		if (h->size == 0)                                             \
			return false;                                         \
		*out = vx_array_##name##_data(a)[--h->size];                  \
		return true;                                                  \
	}                                                                     \
	static inline void vx_array_##name##_remove(                          \
	    vx_array_##name a, uint32_t ix, bool keep_order)                  \
	{                                                                     \
		vx_array_header *h = vx_array_hdr(a);                         \
		if (ix >= h->size)                                            \
			return;                                               \
		T *d = vx_array_##name##_data(a);                             \
		if (keep_order) {                                             \
			for (uint32_t i = ix; i + 1 < h->size; i++)           \
				d[i] = d[i + 1];                              \
		} else {                                                      \
			d[ix] = d[h->size - 1];                               \
		}                                                             \
		h->size--;                                                    \
	}                                                                     \
	static inline void vx_array_##name##_trim(                            \
	    vx_array_##name a, uint32_t n)                                    \
	{                                                                     \
		if (n < vx_array_hdr(a)->size)                                \
			vx_array_hdr(a)->size = n;                            \
	}                                                                     \
	static inline void vx_array_##name##_clear(vx_array_##name a)         \
	{                                                                     \
		vx_array_hdr(a)->size = 0;                                    \
	}                                                                     \
	static inline void vx_array_##name##_destroy(vx_array_##name a)       \
	{                                                                     \
		vx_array_destroy(a);                                          \
	}

// Both instances store only the string pointers, so the strings must outlive their use through the
// array. Both handle types are plain void *, so the compiler does not notice one passed for the
// other. Insert accepts an index equal to the size, which appends. Remove without keep_order fills
// the gap with the last element: taking index 1 from a, b, c, d leaves a, d, c, and with
// keep_order a, c, d. A batch to append must not lie inside the same array, since the reserve may
// move it before the copy.
VX_ARRAY_DEFINE(suffix, const char *)
VX_ARRAY_DEFINE(cu, const char *)

struct vx_lut {
	// Untyped slots, so the user of a table must know what type its pointers have.
	void **value;
	// The table keeps no count of the slots in use; vx_bf holds n_sections beside its own table.
	uint32_t capacity;
};
bool vx_lut_init(vx_lut *lut, uint32_t capacity);
bool vx_lut_grow(vx_lut *lut, uint32_t i);
// The record is embedded in its user, as `sections` is in vx_bf, so its own storage goes with that
// owner and not here.
void vx_lut_deinit(vx_lut *lut);

// A row's items sit in a block of their own, apart from the row records. Enlarging the array of
// records therefore need not move an item, and pointers to items can outlast it.
struct vx_objpool_row {
	void *items;
	uint32_t size;
};
struct vx_objpool {
	vx_objpool_row *rows;
	size_t item_size;
	// A shift and a mask can split an item number only when the row length is a power of two. For
	// a length of 8 they are 3 and 7, and number 21 gives row 2, item 5.
	uint32_t row_len, row_mask, row_shift, row_index, row_capacity;
};
struct vx_objpool_iterator {
	// Borrowed: the pool must stay alive, at the same address, while the iterator is in use.
	vx_objpool *pool;
	uint32_t row;
	uint32_t item;
};
bool vx_objpool_init(
    vx_objpool *pool, size_t item_size, uint32_t row_len, uint32_t row_count);
void *vx_objpool_next(vx_objpool *pool);
// The item number is 64 bits wide, while the row index and the place within a row are 32 bits
// each.
void *vx_objpool_item(vx_objpool *pool, uint64_t n);
void vx_objpool_iterator_init(vx_objpool_iterator *it, vx_objpool *pool);
// The item comes back through `out` as an untyped pointer, so the caller casts it to the type the
// pool was set up for; the result tells whether there was one.
bool vx_objpool_iterator_next(vx_objpool_iterator *it, void **out);
void vx_objpool_destroy(vx_objpool *pool);
