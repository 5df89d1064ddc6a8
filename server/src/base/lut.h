#pragma once
// A lookup table indexed by 64-bit integers: power-of-two capacity, a first
// valid index, a default value for empty slots and a high-water mark. Every
// read takes the read lock and every change the write lock, so a delete with
// an expected value is a compare-and-clear.

#include <pthread.h>
#include <stdint.h>

#define RVL_LUT_INVALID_IDX UINT64_MAX

struct rvl_lut {
	uint64_t capacity;      // 0 or a power of two
	uint64_t defval;        // one byte repeated eight times
	uint64_t first;         // indexes below it are never set
	uint64_t first_invalid; // one past the highest index ever set
	// Slots below it hold their values; those from it to the capacity
	// hold the default value without having been written, so that growth
	// touches no memory ahead of the indexes set.
	uint64_t filled;
	// Set once by rvl_lut_release: the slots are freed and none is made
	// again.
	bool released;
	pthread_rwlock_t rw;
	void **items;
};
typedef struct rvl_lut rvl_lut_t;

// Iterator flag: stop at a slot holding the default value.
#define RVL_LUT_ITERATOR_F_STALL 0x1u

struct rvl_lut_iterator {
	rvl_lut_t *lut;
	uint64_t i;
	uint32_t flags;
};

bool rvl_lut_init(rvl_lut_t *table);
void rvl_lut_deinit(rvl_lut_t *table);
// Frees the slots of a table nobody adds to any more: under the write lock
// it becomes empty for good, so that every lookup finds nothing, every
// change and growth is refused and every iterator ends; then, with no lock
// held, fn (when given) is called with each value the slots held other than
// the default and null, whose holding the table gives up. The lock and the
// bounds stay, so a holder of the table itself may still call any function
// on it.
void rvl_lut_release(
    rvl_lut_t *table, void (*fn)(void *value, void *cl), void *cl);
void rvl_lut_set_first(rvl_lut_t *table, uint64_t index);
void rvl_lut_set_defval(rvl_lut_t *table, uint64_t value);
bool rvl_lut_grow(rvl_lut_t *table, uint64_t goal);
void *rvl_lut_get(rvl_lut_t *table, uint64_t index);
bool _rvl_lut_set(
    rvl_lut_t *table, uint64_t index, void *value, const char *fn, size_t line);
#define rvl_lut_set(T, I, V) _rvl_lut_set((T), (I), (V), __func__, __LINE__)
// The slot's value as rvl_lut_get gives it, after fn has seen it under the
// read lock (so fn runs while no change can happen to the slot).
void *rvl_lut_get_with(rvl_lut_t *table, uint64_t index,
    void (*fn)(void *value, void *cl), void *cl);
// Compare-and-replace: under the write lock, when the index is below the
// capacity, the slot holds expected and check (when given) answers true,
// the slot becomes value (true).
bool rvl_lut_swap(rvl_lut_t *table, uint64_t index, void *expected,
    void *value, bool (*check)(void *cl), void *cl);
bool rvl_lut_del(
    rvl_lut_t *table, uint64_t index, void *expected, bool to_default);
// Sets a slot that holds the default value, 0 or value already (true);
// a slot holding anything else is left as it is (false), as is an index
// the table cannot hold.
bool rvl_lut_claim(rvl_lut_t *table, uint64_t index, void *value);

void rvl_lut_iterator_init(struct rvl_lut_iterator *it, rvl_lut_t *table);
void rvl_lut_iterator_set_flags(struct rvl_lut_iterator *it, uint32_t flags);
uint64_t rvl_lut_iterator_index(const struct rvl_lut_iterator *it);
bool rvl_lut_iterator_get(struct rvl_lut_iterator *it, void **value);
void rvl_lut_iterator_advance(struct rvl_lut_iterator *it);
bool rvl_lut_iterator_next_off(
    struct rvl_lut_iterator *it, void **value, uint32_t *index);
bool rvl_lut_iterator_next(struct rvl_lut_iterator *it, void **value);

// The process-wide tracing switch (console command "lut debug").
bool rvl_lut_debug_toggle(void);

struct json_object;
// Registers the "lut" console command; exits 1 when that fails.
void rvl_lut_subsystem_init(struct json_object *json);
