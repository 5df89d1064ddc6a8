// Frame resolution: a frame's function, frame base, variables in scope
// and synthetic frames for inlined calls.
#pragma once

#include "rovar/dwarf/dwarf.h"
#include "rovar/dwarf/types.h"

struct vx_process;

struct vx_variable_context {
	vx_variable_context_type type;
	void *context; // vx_frame, vx_thread or vx_process
	const char *obj_name;
	const char *cu_name;
};

enum vx_dwarf_variable_result {
	VX_DWARF_VARIABLE_OK = 0,
	VX_DWARF_VARIABLE_IGNORE = 1,
	VX_DWARF_VARIABLE_ERROR = 2,
};

// Resolve flags.
enum : unsigned long {
	VX_DWARF_RESOLVE_INLINE = 0x1, // build inline frames
	VX_DWARF_RESOLVE_SYNTHETIC = 0x4,
	VX_DWARF_RESOLVE_ARANGES = 0x10,
	VX_DWARF_RESOLVE_ORIGIN = 0x20,
};

bool vx_dwarf_resolve_frame(
    vx_frame *frame, vx_dwarf *dwarf, unsigned long flags);
bool vx_dwarf_frame_die(vx_dwarf *dwarf, uint64_t pc, unsigned long flags,
    vx_dwarf_cu **cu, vx_dwarf_die **die, vx_process *process);
vx_dwarf_variable_result vx_dwarf_variable_die(vx_variable **result,
    vx_dwarf_die *die, const vx_variable_context *context, vx_dwarf *dwarf,
    uint64_t c_base);
