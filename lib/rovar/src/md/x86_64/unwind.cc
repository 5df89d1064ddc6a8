// The x86-64 frame-pointer fallback, used when no per-object unwinder can
// step a frame.
#include <cstring>

#include "rovar/pmap.h"
#include "rovar/process.h"
#include "rovar/unwind.h"

namespace {

constexpr uint64_t kMaxFrameGrowth =
    0x800000; // 8 MiB between two saved frame pointers

bool
mapped(vx_process *p, uint64_t address)
{
	return vx_pmap_find(vx_pmap_get(p, VX_PMAP_EXECUTABLE), address) !=
	    nullptr;
}

} // namespace

vx_unwind_result
vx_md_unwind_default(vx_unwind_cursor *cursor, vx_error *error)
{
	vx_register_set &r = cursor->registers;
	vx_process *p = cursor->process;
	if (vx_register_known(&r, VX_REG_RIP) && !mapped(p, r.r[VX_REG_RIP])) {
		vx_log_debug(
		    "Invalid frame detected, potential stack corruption.\n");
		vx_log_debug("Applying stack pointer unwind.\n");
		if (vx_register_known(&r, VX_REG_RSP)) {
			uint64_t ret = 0;
			if (vx_process_read(p, r.r[VX_REG_RSP], &ret,
			        sizeof ret, error) != sizeof ret) {
				vx_error_set(error, "rip extraction failed", 0);
			} else if (!mapped(p, ret)) {
				vx_error_set(
				    error, "rip address is incorrect", 0);
			} else {
				// A call through a bad pointer pushed the return address: the
				// caller's stack pointer lies just above it.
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
	if (p != nullptr && p->options.personality == VX_PERSONALITY_STRICT)
		r.present = 0;
	// The caller-saved registers keep the callee's values.
	for (int slot = 0; slot < VX_REG_COUNT; slot++)
		if (vx_register_caller_saved(slot))
			r.carried |= 1u << slot;
	vx_register_set_value(&r, VX_REG_RBP, frame[0]);
	vx_register_set_value(&r, VX_REG_RIP, frame[1]);
	vx_register_set_value(&r, VX_REG_RSP, rbp + 16);
	cursor->flags |= VX_UNWIND_FALLBACK;
	return VX_UNWIND_RESULT_SUCCESS;
}
