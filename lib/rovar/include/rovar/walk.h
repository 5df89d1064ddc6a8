// The call-stack walk of one thread into an array of frames, and the
// frame helpers.
#pragma once

#include <cstddef>

#include "rovar/dwarf/types.h"
#include "rovar/process.h"

// The call-stack record: frames innermost first.
struct vx {
	vx_frame *frame;
	size_t n_frame;
};

enum : uint64_t {
	VX_FRAME_RESOLVED = 0x1,
	VX_FRAME_FAILED = 0x2,
	VX_FRAME_TAILCALL = 0x4,
	VX_FRAME_TAILCALL_NEXT = 0x8,
	VX_FRAME_AMBIGUOUS = 0x10,
	VX_FRAME_FALLBACK = 0x20,
};

bool vx_thread_walk(vx *stack, vx_thread *thread, size_t count);
void vx_deinit(vx *stack);
void vx_frame_init(vx_frame *frame, const vx_unwind_cursor *cursor);
vx_variable *vx_frame_fprm(vx_frame *frame, uint32_t index);
vx_variable *vx_frame_variable_find(vx_frame *frame, const char *name);
vx_process_siginfo_result vx_frame_siginfo(siginfo_t *info, vx_frame *frame);
// The signal information above the rt_sigreturn trampoline a frame was
// interrupted through.
vx_process_siginfo_result vx_os_siginfo(
    siginfo_t *info, vx_frame *frame, vx_error *error);

// The demangled name of the symbol covering an address of the cursor's
// process; borrowed from the symbol record.
const char *vx_symbol_name_address(vx_unwind_cursor *cursor, uint64_t address);
// The same, with the address's distance from the symbol's start.
const char *vx_symbol_name_offset(
    vx_unwind_cursor *cursor, uint64_t address, uint64_t *offset);
