// The vkif reader: a whole file back into the trace model, and single
// sections of a mapped file on demand.
#pragma once

#include "vkif/model.h"
#include "vkif/vkif.h"

bool vkif_deserialize_handle_init(vkif_handle_t *h);
void vkif_deserialize_handle_reset(vkif_handle_t *h);
void vkif_deserialize_handle_destroy(vkif_handle_t *h);

// Reads the file of the handle into the zero-filled model from its start.
// On failure the model keeps what was read; vexlund_deinit releases it. The
// model's value nodes from the memory map stay the handle's until it is
// reset or destroyed.
bool vkif_deserialize(vkif_handle_t *h, vexlund_t *vx);
