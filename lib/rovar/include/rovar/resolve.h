// Global and thread-local variables of a traced process resolved by name in
// batches, from the cached DWARF index or the symbol tables; and the frame
// resolver that maps a frame's PC to its map entry, symbol, line and
// function.
#pragma once

#include <cstdint>

#include "rovar/bf.h"
#include "rovar/containers.h"
#include "rovar/dwarf/lines.h"
#include "rovar/dwarf/types.h"
#include "rovar/gv_query.h"
#include "rovar/pmap.h"
#include "rovar/process.h"

struct vx_gv_resolver_entry {
	vx_variable *var;
	void *closure;
};
VX_ARRAY_DEFINE(gv_resolver, vx_gv_resolver_entry)

struct vx_gv_resolver {
	vx_array_gv_resolver global;
	vx_array_gv_resolver tls;
	uint32_t count;
};
enum vx_gv_result { VX_GV_SUCCESS = 0, VX_GV_FAILURE = 1 };

enum : unsigned {
	VX_GV_ITERATOR_GLOBAL = 0x1,
	VX_GV_ITERATOR_TLS = 0x2,
};
struct vx_gv_resolver_iterator {
	vx_gv_resolver *resolver;
	vx_array_gv_resolver items;
	unsigned flags;
	unsigned state; // 1 walking globals, 2 walking thread-local variables
	uint32_t ix;
};

vx_gv_result vx_gv_resolve(vx_gv_resolver *resolver, vx_process *process,
    vx_gv_query *queries, uint32_t n_query);
uint32_t vx_gv_resolve_count(const vx_gv_resolver *resolver);
void vx_gv_resolver_iterator_init(
    vx_gv_resolver_iterator *it, vx_gv_resolver *resolver, unsigned flags);
bool vx_gv_resolver_iterator_next(
    vx_gv_resolver_iterator *it, vx_variable **var, void **closure);
// Binds a thread-local variable to a thread: the copy is the caller's.
bool vx_gv_resolve_variable_tls(
    vx_variable *var, vx_variable *copy, vx_thread *thread, vx_error *error);
void vx_gv_resolver_deinit(vx_gv_resolver *resolver);
bool vx_gv_register(const vx_config_load *load);

// Frame resolver: what to look up, and the bits of what was found.
enum : unsigned {
	VX_RESOLVE_SYMBOL = 0x2,
	VX_RESOLVE_LINE = 0x4,
	VX_RESOLVE_FUNCTION = 0x8,
	// Passed on to the function lookup.
	VX_RESOLVE_SYNTHETIC = 0x10,
	VX_RESOLVE_INLINE = 0x20,
	VX_RESOLVE_ARANGES = 0x40,
};
enum : unsigned {
	VX_RESOLVED_MAP = 0x1,
	VX_RESOLVED_SYMBOL = 0x2,
	VX_RESOLVED_LINE = 0x4,
	VX_RESOLVED_FUNCTION = 0x8,
};

struct vx_resolver {
	vx_frame *frame;
	unsigned resolved;
	uint64_t address;
	vx_bf_symbol symbol;
	vx_pmap_entry pe;
	vx_dwarf_line line;
};

unsigned vx_resolve_frame(
    vx_resolver *resolver, vx_frame *frame, unsigned flags);
bool vx_resolver_line(vx_resolver *resolver, vx_frame *frame, const char **file,
    const char **directory, uint64_t *line);
