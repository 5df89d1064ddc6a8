// The memory map's side that reads through the debugging library: a value
// node filled from a libvx variable, and a variable's value read from the
// traced process. Kept apart from the rest of the map so that programs that
// only read trace files do not link the debugging library.
#pragma once

#include "vostrak/mm.h"

struct vx_variable;

// Fills a node (a new one, made the variable's node, when `node` is none)
// from a libvx variable: its id, address, printed type, base type name,
// size and value. Without a libvx variable only the id is given. False
// only when no node can be allocated; a value that cannot be read leaves
// the node without value.
bool vostrak_mm_variable_populate(vkif_handle_t *h, variable_t *var,
    struct vx_variable *vx_var, mm_variable_t *node);

// Reads a libvx variable's value into `value`: by the raw interpreter when
// one is given and the variable has no type information, else by its
// type. False when the value could not be read.
bool vostrak_variable_value_read(vostrak_variable_value_t *value,
    struct vx_variable *vx_var,
    const vostrak_variable_raw_interpreter_t *interpreter);
