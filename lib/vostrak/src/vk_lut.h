// A lookup table indexed by small integers: a run of slots, each holding a
// pointer or nothing.
#pragma once

#include <cstdint>

typedef struct vk_lut {
	void **value;
	uint32_t capacity;
} vk_lut_t;

bool vk_lut_init(vk_lut_t *lut, uint32_t capacity);
// Makes slot i exist, growing to the larger of 2 * capacity + 2 and i + 1
// slots; new slots are empty. On failure the table is unchanged.
bool vk_lut_grow(vk_lut_t *lut, uint32_t i);
void vk_lut_deinit(vk_lut_t *lut);
