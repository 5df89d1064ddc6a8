// Growable arrays: one of pointers (the elements belong to the caller) and a
// family of arrays of values, one per element type, all with the same
// operations. Storage comes from the library's allocator hooks.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vostrak/alloc.h"

// Ordering as std::qsort and std::bsearch expect it: negative, zero or positive as the first
// argument sorts before, equal to or after the second.
typedef int (*vostrak_cmp_t)(const void *, const void *);

typedef struct vostrak_array {
	void **data;
	size_t num;
	size_t cap;
} vostrak_array_t;

void vostrak_array_init(vostrak_array_t *a);
bool vostrak_array_grow(vostrak_array_t *a, size_t new_cap);
bool vostrak_array_append(vostrak_array_t *a, void *e);
void **vostrak_array_empty_slot(vostrak_array_t *a);
void *vostrak_array_index(const vostrak_array_t *a, size_t ix);
size_t vostrak_array_length(const vostrak_array_t *a);
size_t vostrak_array_remove_last(vostrak_array_t *a);
// Moves the last element into r's slot: order is not kept.
bool vostrak_array_remove(vostrak_array_t *a, const void *r);
void vostrak_array_sort(vostrak_array_t *a, vostrak_cmp_t cmp);
// cmp compares slots (pointers to elements), as for vostrak_array_sort.
void *vostrak_array_search(
    const vostrak_array_t *a, const void *k, size_t size, vostrak_cmp_t cmp);
void vostrak_array_free(vostrak_array_t *a, void (*fr)(void *));
void vostrak_array_reset(vostrak_array_t *a);
void vostrak_array_erase(vostrak_array_t *a);

// Element records of the typed arrays.
typedef struct vk_rlimits {
	char *key;
	char *unit;
	uint64_t rlim_cur;
	uint64_t rlim_max;
	struct {
		uint64_t value;
		bool exists;
	} utilization;
} vk_rlimits_t;

typedef enum vostrak_fdinfo_type {
	FILE_INODE = 0,
	PIPE = 1,
	SOCKET = 2,
	ANON_TIMERFD = 3,
	ANON_EVENTPOLL = 4,
	ANON_SIGNALFD = 5,
	ANON_INOTIFY = 6,
} vostrak_fdinfo_type_t;

typedef enum vostrak_proc_proto {
	UNDEF = 0,
	TCP4 = 1,
	UDP4 = 2,
	ICMP4 = 3,
	RAW4 = 4,
	TCP6 = 5,
	UDP6 = 6,
	ICMP6 = 7,
	RAW6 = 8,
	UNIX = 9,
} vostrak_proc_proto_t;

typedef struct vk_fdinfo {
	int64_t fd;
	char *path;
	uint64_t pos;
	uint32_t flags;
	// The two address forms share storage, so filling one overwrites the other, and only the form
	// that was filled may be read back.
	union {
		struct {
			struct in6_addr src_addr;
			struct in6_addr dst_addr;
			uint16_t src_port;
			uint16_t dst_port;
			uint32_t uid;
			uint8_t status;
		} ipv6;
		struct {
			struct in_addr src_addr;
			struct in_addr dst_addr;
			uint16_t src_port;
			uint16_t dst_port;
			uint32_t uid;
			uint8_t status;
		} ipv4;
	} socket;
	// Kept outside the union, so filling it leaves the addresses above intact.
	struct {
		char *path;
		uint32_t protocol;
	} unix_domain;
	vostrak_fdinfo_type_t type;
	vostrak_proc_proto_t proto;
} vk_fdinfo_t;

typedef struct vk_flocks {
	uint32_t flags;
	uint64_t inode;
	uint64_t offset;
	uint64_t locksize;
} vk_flocks_t;

typedef uint64_t object_ref_t;

typedef struct ptid {
	int32_t tid;
} ptid_t;

// The typed arrays share one implementation over the element type.
namespace vostrak_typed {

// Sets the empty state without looking at the old contents: calling it on an array that already
// has storage leaks that storage. The operations below rely on num staying at or below cap.
template <typename A>
void
init(A *a)
{
	a->data = nullptr;
	a->num = 0;
	a->cap = 0;
}

// Sets the capacity to exactly new_cap, which may also shrink it, but not below the elements in
// use. On failure the array is unchanged.
template <typename A>
bool
grow(A *a, size_t new_cap)
{
	if (new_cap < a->num)
		return false;
	// Keeps the byte count from wrapping: with 8-byte elements and a 64-bit size_t, 2^61 slots
	// would multiply to 0 bytes.
	if (new_cap > SIZE_MAX / sizeof(*a->data))
		return false;
	// The first growth passes the null data of a fresh array, so the realloc hook must accept null
	// as an allocation.
	void *p = vkif_mem()->realloc(a->data, new_cap * sizeof(*a->data));
	// A null result for zero slots is no failure: the array ends up with null data and capacity 0.
	if (p == nullptr && new_cap != 0)
		return false;
	a->data = static_cast<decltype(a->data)>(p);
	a->cap = new_cap;
	return true;
}

// Counts a new last element and returns its slot for the caller to fill. The slot is not cleared:
// it holds whatever the allocation or a removed element left there. The pointer holds only until
// the next growth, which may move the storage.
template <typename A>
auto
empty_slot(A *a) -> decltype(a->data)
{
	if (a->data == nullptr || a->num >= a->cap) {
		// Doubling past this point would wrap around to a small capacity.
		if (a->cap > SIZE_MAX / 2)
			return nullptr;
		// Capacities run 2, 4, 8 and so on: a fifth append finds 4 slots full and grows to 8.
		if (!grow(a, a->cap == 0 ? 2 : a->cap * 2))
			return nullptr;
	}
	return &a->data[a->num++];
}

// Copies the record by plain assignment, so pointers inside it are shared with the source, not
// duplicated. The source must not lie in this array: growing may release the old storage before
// the copy is made.
template <typename A, typename T>
bool
append(A *a, const T *e)
{
	T *slot = empty_slot(a);
	if (slot == nullptr)
		return false;
	*slot = *e;
	return true;
}

// Bounded by the elements in use, not the capacity; null past the end.
template <typename A>
auto
index(const A *a, size_t ix) -> decltype(a->data)
{
	return ix < a->num ? &a->data[ix] : nullptr;
}

// Returns the count left, not the element, and 0 for an empty array. The dropped record stays in
// its slot until reused, and nothing it points to is released.
template <typename A>
size_t
remove_last(A *a)
{
	if (a->num > 0)
		a->num--;
	return a->num;
}

// Zeroes the whole capacity but keeps num, so the elements still count and read as zeros. Pointers
// they held are lost without being released.
template <typename A>
void
erase(A *a)
{
	if (a->data != nullptr)
		std::memset(a->data, 0, a->cap * sizeof(*a->data));
}

template <typename A, typename F>
void
free(A *a, F fr)
{
	// The callback gets the address of each slot and may release what the record owns, but not the
	// slot, which belongs to the block freed below.
	if (fr != nullptr) {
		for (size_t i = 0; i < a->num; i++)
			fr(&a->data[i]);
	}
	vkif_mem()->free(a->data);
	a->data = nullptr;
	a->num = 0;
	a->cap = 0;
}

template <typename A>
void
sort(A *a, vostrak_cmp_t cmp)
{
	// Also keeps the null data of an empty array away from qsort. Equal elements may end up in any
	// order.
	if (a->num > 1)
		std::qsort(a->data, a->num, sizeof(*a->data), cmp);
}

// Binary search: the array must already be sorted in the order cmp defines. Among several equal
// elements, which one is returned is unspecified.
template <typename A>
auto
search(const A *a, const void *k, vostrak_cmp_t cmp) -> decltype(a->data)
{
	if (a->num == 0)
		return nullptr;
	return static_cast<decltype(a->data)>(
	    std::bsearch(k, a->data, a->num, sizeof(*a->data), cmp));
}

} // namespace vostrak_typed

// Defines one array type and its typed wrappers: NAME vostrak_array_ptid gives
// vostrak_array_ptid_t, vostrak_array_ptid_append and so on. The reset wrapper only sets num to 0
// and keeps the storage for reuse, while free returns it.
#define VOSTRAK_ARRAY_TYPED(NAME, T)                            \
	typedef struct NAME {                                   \
		T *data;                                        \
		size_t num;                                     \
		size_t cap;                                     \
	} NAME##_t;                                             \
	inline void NAME##_init(NAME##_t *a)                    \
	{                                                       \
		vostrak_typed::init(a);                         \
	}                                                       \
	inline bool NAME##_grow(NAME##_t *a, size_t c)          \
	{                                                       \
		return vostrak_typed::grow(a, c);               \
	}                                                       \
	inline bool NAME##_append(NAME##_t *a, const T *e)      \
	{                                                       \
		return vostrak_typed::append(a, e);             \
	}                                                       \
	inline T *NAME##_empty_slot(NAME##_t *a)                \
	{                                                       \
		return vostrak_typed::empty_slot(a);            \
	}                                                       \
	inline T *NAME##_index(const NAME##_t *a, size_t ix)    \
	{                                                       \
		return vostrak_typed::index(a, ix);             \
	}                                                       \
	inline size_t NAME##_length(const NAME##_t *a)          \
	{                                                       \
		return a->num;                                  \
	}                                                       \
	inline size_t NAME##_remove_last(NAME##_t *a)           \
	{                                                       \
		return vostrak_typed::remove_last(a);           \
	}                                                       \
	inline void NAME##_erase(NAME##_t *a)                   \
	{                                                       \
		vostrak_typed::erase(a);                        \
	}                                                       \
	inline void NAME##_reset(NAME##_t *a)                   \
	{                                                       \
		a->num = 0;                                     \
	}                                                       \
	inline void NAME##_free(NAME##_t *a, void (*fr)(T *))   \
	{                                                       \
		vostrak_typed::free(a, fr);                     \
	}                                                       \
	inline void NAME##_sort(NAME##_t *a, vostrak_cmp_t cmp) \
	{                                                       \
		vostrak_typed::sort(a, cmp);                    \
	}                                                       \
	inline T *NAME##_search(                                \
	    const NAME##_t *a, const T *k, vostrak_cmp_t cmp)   \
	{                                                       \
		return vostrak_typed::search(a, k, cmp);        \
	}

// The expansion ends in a function body, so these lines take no semicolon.
VOSTRAK_ARRAY_TYPED(vostrak_array_fdinfo, vk_fdinfo_t)
VOSTRAK_ARRAY_TYPED(vostrak_array_rlimits, vk_rlimits_t)
VOSTRAK_ARRAY_TYPED(vostrak_array_flocks, vk_flocks_t)
VOSTRAK_ARRAY_TYPED(vostrak_array_objref, object_ref_t)
VOSTRAK_ARRAY_TYPED(vostrak_array_ptid, ptid_t)
