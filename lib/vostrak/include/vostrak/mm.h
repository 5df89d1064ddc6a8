// The captured-variable memory map: one value node per address and printed
// type, shared by every variable denoting it, so that a value is read and
// written once; the reverse map from node id to node that a reader fills;
// and the lists of variables grouped by object file and compilation unit.
#pragma once

#include <cstdint>

#include "vostrak/model.h"
#include "vostrak/vkif.h"

bool vostrak_mm_handle_init(vkif_handle_t *h);
void vostrak_mm_handle_reset(vkif_handle_t *h);
void vostrak_mm_handle_destroy(vkif_handle_t *h);

uint64_t vostrak_mm_n_vars(const vkif_handle_t *h);
// Address entries in address order: index 0 up to the count.
size_t vostrak_mm_n_addresses(const vkif_handle_t *h);
mm_address_t *vostrak_mm_address_at(const vkif_handle_t *h, size_t i);

// Debug dump of the map: per address entry a line "Address: 0x...", one
// line per node (id, value kind, hint bits, type) followed by its ancestor
// nodes, and an empty line; to standard output.
void vostrak_mm_print(const vkif_handle_t *h);

mm_address_t *vostrak_mm_address_get(const vkif_handle_t *h, uint64_t address);
// The node of the given printed type at an address, or none; *rentry gets
// the address entry (none for address 0 or an address not in the map).
// Bit-fields that share a storage unit share an address and a type but not
// a value: a node is shared only with the same bit offset and size (0 and 0
// for a variable that is no bit-field). A node marked
// VOSTRAK_HINT_REFERENCE is looked up and kept under the reference's
// printed type, not the referred-to one (see model.h).
mm_variable_t *vostrak_mm_variable_get(const vkif_handle_t *h, uint64_t address,
    const char *type, mm_address_t **rentry, uint32_t bit_offset = 0,
    uint32_t bit_size = 0);
// A new zero-filled node with the handle's next object id, made the
// variable's node.
mm_variable_t *vostrak_mm_variable_new(vkif_handle_t *h, variable_t *var);
bool vostrak_mm_variable_insert(
    vkif_handle_t *h, mm_variable_t *node, mm_address_t *entry);
bool vostrak_mm_variable_addref(mm_variable_t *node, variable_t *var);
void vostrak_mm_variable_delref(vkif_handle_t *h, variable_t *var);
// Releases a node outside the map (and its owned text).
void vostrak_mm_node_free(mm_variable_t *node);

mm_variable_t *vostrak_rmm_variable_get(const vkif_handle_t *h, uint64_t id);
bool vostrak_rmm_resize(vkif_handle_t *h, uint64_t sp);
bool vostrak_rmm_variable_insert(vkif_handle_t *h, mm_variable_t *n);

void global_variables_init(global_variables_t *gv);
bool global_variables_add(global_variables_t *gv, variable_t *v,
    const char *obj_name, const char *cu);
// Releases the object and unit entries with their names, not the variables.
void global_variables_destroy(global_variables_t *gv);

typedef enum global_variable_iterator_state {
	GVI_STATE_NEXT_OBJECT = 0,
	GVI_STATE_NEXT_CU = 1,
	GVI_STATE_NEXT_VARIABLE = 2,
} global_variable_iterator_state_t;

typedef struct global_variable_iterator {
	const global_variables_t *gv;
	const char *object_name;
	const char *cu_name;
	size_t object_i;
	size_t cu_i;
	size_t var_i;
	global_variable_iterator_state_t state;
} global_variable_iterator_t;

typedef struct global_variable_iterator_result {
	variable_t *variable;
	const char *obj_name;
	const char *cu_name;
} global_variable_iterator_result_t;

// Filters (none for all) keep objects and units whose name contains them.
void global_variable_iterator_init(global_variable_iterator_t *iter,
    const global_variables_t *gv, const char *object, const char *cu);
bool global_variable_iterator_next(global_variable_iterator_t *iter,
    global_variable_iterator_result_t *result);
