#pragma once
// A growable array of pointers with a reader-writer lock. One owner appends;
// readers index the slots below `length`, taking the lock for reading when
// they need a stable view against removal and growth.

#include <pthread.h>
#include <stdint.h>

struct rvl_array {
	pthread_rwlock_t mutex;
	uint32_t capacity;
	uint32_t length;
	void **value;
};

bool rvl_array_init(struct rvl_array *array, uint32_t capacity);
struct rvl_array *rvl_array_create(uint32_t capacity);
void rvl_array_deinit(struct rvl_array *array);
void rvl_array_destroy(struct rvl_array *array);
// Index of the new element, or -1 when the array cannot grow.
long rvl_array_append_offset(struct rvl_array *array, void *value);
bool rvl_array_append(struct rvl_array *array, void *value);
// False when the pointer is already present; aborts when it cannot grow.
bool rvl_array_append_unique(struct rvl_array *array, void *value);
// The last element moves into the removed slot: order is not kept.
bool rvl_array_remove_at(struct rvl_array *array, uint32_t index);
bool rvl_array_remove(struct rvl_array *array, void *value);
void rvl_array_replace_first(
    struct rvl_array *array, void *value, void *replacement);
// Stores into the slot, growing as needed; skipped slots hold NULL.
bool rvl_array_insert_at(struct rvl_array *array, uint32_t index, void *value);

// Holds an array's lock for reading for the length of a scope, so that the
// slots below `length` stay put while a reader walks them.
struct rvl_array_reader {
	explicit rvl_array_reader(struct rvl_array *a) : array(a)
	{
		pthread_rwlock_rdlock(&array->mutex);
	}
	~rvl_array_reader() { pthread_rwlock_unlock(&array->mutex); }
	rvl_array_reader(const rvl_array_reader &) = delete;
	rvl_array_reader &operator=(const rvl_array_reader &) = delete;
	struct rvl_array *array;
};
