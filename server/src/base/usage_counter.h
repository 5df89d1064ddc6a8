#pragma once
// A shared usage counter with a limit (concurrent connections of a
// listener). Use and limit change together in one atomic 64-bit word.

#include <stdint.h>

struct rvl_usage_counter {
	uint64_t value; // limit in the high 32 bits, use in the low 32 bits
	uint32_t ref;
};
typedef struct rvl_usage_counter rvl_usage_counter_t;

rvl_usage_counter_t *rvl_usage_counter_create(uint32_t limit);
// False when the limit is reached (a limit of 0 always refuses).
bool rvl_usage_counter_increment(rvl_usage_counter_t *uc);
void rvl_usage_counter_decrement(rvl_usage_counter_t *uc);
uint32_t rvl_usage_counter_limit_get(const rvl_usage_counter_t *uc);
uint32_t rvl_usage_counter_use_get(const rvl_usage_counter_t *uc);
void rvl_usage_counter_addref(rvl_usage_counter_t *uc);
// The last release frees the counter.
void rvl_usage_counter_delref(rvl_usage_counter_t *uc);
