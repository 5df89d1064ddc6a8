// The x86-64 frame-pointer fallback, used when no per-object unwinder can
// step a frame.
#include <cstring>

#include "rovar/pmap.h"
#include "rovar/process.h"
#include "rovar/unwind.h"

namespace {

constexpr uint64_t kMaxFrameGrowth =
    0x800000; // 8 MiB between two saved frame pointers

// Code runs only from an executable mapping: an address merely mapped
// (the stack, the heap, data) is no instruction pointer.
bool
executable(vx_process *p, uint64_t address)
{
	const vx_pmap_entry *e =
	    vx_pmap_find(vx_pmap_get(p, VX_PMAP_EXECUTABLE), address);
	return e != nullptr && (e->mode & VX_PMAP_MODE_X);
}

// The frame being stepped from is the thread's innermost, or one a signal
// interrupted: only there can its instruction pointer be the target of a
// call that faulted, the return address still on top of the stack.
bool
stopped_at_fault(const vx_unwind_cursor *cursor)
{
	return cursor->callee == nullptr || cursor->callee->callee == nullptr ||
	    (cursor->flags & VX_UNWIND_SIGNAL);
}

} // namespace

vx_unwind_result
vx_md_unwind_default(vx_unwind_cursor *cursor, vx_error *error)
{
	vx_register_set &r = cursor->registers;
	vx_process *p = cursor->process;
	if (vx_register_known(&r, VX_REG_RIP) &&
	    !executable(p, r.r[VX_REG_RIP]) && stopped_at_fault(cursor)) {
		vx_log_debug(
		    "Invalid frame detected, potential stack corruption.\n");
		vx_log_debug("Applying stack pointer unwind.\n");
		if (vx_register_known(&r, VX_REG_RSP)) {
			uint64_t ret = 0;
			if (vx_process_read(p, r.r[VX_REG_RSP], &ret,
			        sizeof ret, error) != sizeof ret) {
				vx_error_set(error, "rip extraction failed", 0);
			} else if (!executable(p, ret)) {
				vx_error_set(
				    error, "rip address is incorrect", 0);
			} else {
				// A call through a bad pointer pushed the return address: the
				// caller's stack pointer lies just above it.
				r.carried &= ~((1u << VX_REG_RSP) |
				    (1u << VX_REG_RIP));
				vx_register_set_value(&r, VX_REG_RIP, ret);
				vx_register_set_value(
				    &r, VX_REG_RSP, r.r[VX_REG_RSP] + 8);
				cursor->flags |= VX_UNWIND_FALLBACK;
				return VX_UNWIND_RESULT_SUCCESS;
			}
		}
	}
	if (!vx_register_known(&r, VX_REG_RBP)) {
		vx_log_debug("Terminating stack because rbp is unknown\n");
		return VX_UNWIND_RESULT_DONE;
	}
	uint64_t rbp = r.r[VX_REG_RBP];
	// A frame pointer lies in the frame's stack, at or above its stack
	// pointer; anything else is a register the code used for data.
	if (!vx_register_known(&r, VX_REG_RSP) || rbp < r.r[VX_REG_RSP]) {
		vx_error_set(error,
		    "base pointer lies below the stack pointer", rbp);
		return VX_UNWIND_RESULT_FAILURE;
	}
	uint64_t frame[2];
	if (vx_process_read(p, rbp, frame, sizeof frame, error) !=
	    sizeof frame) {
		vx_log_debug("Failed to read frame context from %#llx: %s\n",
		    (unsigned long long)rbp, vx_error_message(error));
		vx_error_set(
		    error, "terminating stack because rbp is unknown", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	// An equal saved frame pointer would repeat this frame forever.
	if (frame[0] <= rbp) {
		vx_error_set(error,
		    "base pointer must be greater than that of the callee "
		    "frame",
		    frame[0]);
		return VX_UNWIND_RESULT_FAILURE;
	}
	if (frame[0] - rbp >= kMaxFrameGrowth) {
		vx_error_set(
		    error, "exceeds base pointer growth", frame[0] - rbp);
		return VX_UNWIND_RESULT_FAILURE;
	}
	// The saved return address must lead back into code.
	if (!executable(p, frame[1])) {
		vx_error_set(error, "return address is not in code", frame[1]);
		return VX_UNWIND_RESULT_FAILURE;
	}
	if (p != nullptr && p->options.personality == VX_PERSONALITY_STRICT)
		r.present = 0;
	// Without call-frame rules nothing says what the callee saved or
	// changed: every register but the frame pointer, the stack pointer
	// and the return address keeps the callee's value, which is not the
	// caller's.
	for (int slot = 0; slot < VX_REG_COUNT; slot++)
		if (slot != VX_REG_RBP && slot != VX_REG_RSP &&
		    slot != VX_REG_RIP)
			r.carried |= 1u << slot;
	r.carried &= ~((1u << VX_REG_RBP) | (1u << VX_REG_RSP) |
	    (1u << VX_REG_RIP));
	vx_register_set_value(&r, VX_REG_RBP, frame[0]);
	vx_register_set_value(&r, VX_REG_RIP, frame[1]);
	vx_register_set_value(&r, VX_REG_RSP, rbp + 16);
	cursor->flags |= VX_UNWIND_FALLBACK;
	return VX_UNWIND_RESULT_SUCCESS;
}
