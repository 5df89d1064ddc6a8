// The vkif writer: a captured snapshot into one vkif file.
#pragma once

#include "vostrak/model.h"
#include "vostrak/vkif.h"

// Leaves register values out of the summary frames.
#define VKIF_SERIALIZE_NO_REGISTERS 0x1

// Writes the snapshot to the handle's descriptor at its current position.
// Every section is built in memory before anything is written; a failure
// returns false, and what was already written stays in the file.
bool vkif_serialize(vkif_handle_t *h, vexlund_t *vx, unsigned flags);
