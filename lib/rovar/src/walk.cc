/*
 * Builds a call stack as an array of frames, innermost first, and looks up variables, signal
 * information and symbol names for it. The walk seeds slot 0 from the thread's cursor, then makes
 * each later slot from a copy of the one before, with the thread's callback asked ahead of the
 * built-in unwinder. Neighbouring slots are joined through `previous` and the cursors' caller and
 * callee pointers, and the signal lookup follows `previous` to the inner neighbour. Those pointers
 * lead into the array, so they hold until `vx_deinit` frees it together with the variables and
 * inlined frames hung on its slots.
 */
#include "rovar/walk.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kDefaultFrames = 256;

// rt_sigreturn trampoline: mov $15, %rax; syscall.
const uint8_t kSigreturn[] = {
    0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
// The kernel's signal frame keeps the signal information after the user
// context.
constexpr uint64_t kSiginfoOffset = 304;

void
frame_release(vx_frame *f)
{
	for (vx_variable *v = f->variables; v != nullptr;) {
		vx_variable *next = v->next;
		vx_variable_destroy(v);
		v = next;
	}
	f->variables = nullptr;
	for (vx_frame *s = f->inlined; s != nullptr;) {
		vx_frame *next = s->inlined;
		// Unhooking `s` first limits the recursive call to its variables; with the link left in,
		// it would free the rest of the chain that this loop has yet to visit.
		s->inlined = nullptr;
		frame_release(s);
		delete s;
		s = next;
	}
	f->inlined = nullptr;
}

// The slot after `current`, linked to it as its caller.
void
link_next(vx_frame *slot, vx_frame *current)
{
	vx_frame_init(slot, &current->cursor);
	// The copied cursor still carries the links of `current`, so they are replaced after the init,
	// not before it.
	slot->cursor.caller = nullptr;
	slot->cursor.callee = &current->cursor;
	current->cursor.caller = &slot->cursor;
	slot->previous = current;
}

} // namespace

void
vx_frame_init(vx_frame *f, const vx_unwind_cursor *cursor)
{
	f->name = nullptr;
	f->line = 0;
	f->flags = 0;
	f->il.file = 0;
	f->fprm = 0;
	f->inlined = nullptr;
	f->variables = nullptr;
	f->next = nullptr;
	f->previous = nullptr;
	f->frame_base = 0;
	f->parent = nullptr;
	f->cursor = *cursor;
}

// An unwind failure past the first frame keeps the frames found so far and still returns true. The
// caller releases the array with `vx_deinit`; a pointer already in `stack->frame` is overwritten.
bool
vx_thread_walk(vx *stack, vx_thread *thread, size_t count)
{
	size_t n = count == 0 ? kDefaultFrames : count;
	// One slot more than asked for: a count of 4 allows 5 frames, and 0 allows 257.
	stack->frame = new (std::nothrow) vx_frame[n + 1]();
	if (stack->frame == nullptr) {
		vx_log_warning("Failed to allocate frames.\n");
		return false;
	}
	stack->n_frame = n;
	vx_unwind_cursor cursor;
	vx_error error = {};
	if (!vx_unwind_cursor_init_thread(&cursor, thread, &error)) {
		vx_log_warning("Failed to initialize cursor.\n");
		delete[] stack->frame;
		stack->frame = nullptr;
		return false;
	}
	vx_frame *current = &stack->frame[0];
	vx_frame_init(current, &cursor);
	current->cursor.caller = current->cursor.callee = nullptr;
	size_t filled = 1;
	while (filled < n + 1) {
		if (thread->unwind_cb != nullptr) {
			vx_register_set out = current->cursor.registers;
			unsigned r = thread->unwind_cb(
			    &current->cursor, &out, thread->unwind_closure);
			if (r & 0x2) {
				vx_frame *slot = &stack->frame[filled];
				// The slot has to copy the cursor as the callback left it before `out` replaces
				// the registers of `current`; the other way round, both frames would get `out`.
				link_next(slot, current);
				current->cursor.registers = out;
				current->next = slot;
				current->cfa = slot->cursor.registers.fp;
				filled++;
				current = slot;
				if ((r & 0x1) || filled == n + 1)
					break;
				continue;
			}
			// Bit 0x4 without 0x2 only replaces the current registers; unless 0x1 ends the walk,
			// the built-in unwinder then goes on from them.
			if (r & 0x4) {
				current->cursor.registers = out;
				if (r & 0x1)
					break;
			} else if (r & 0x1) {
				break;
			}
		}
		vx_frame *slot = &stack->frame[filled];
		link_next(slot, current);
		// Advances the slot's copy in place. `filled` grows only on success, so a slot where the
		// walk ends is not counted as a frame.
		vx_unwind_result r = vx_process_unwind(&slot->cursor, &error);
		if (r == VX_UNWIND_RESULT_DONE)
			break;
		if (r == VX_UNWIND_RESULT_FAILURE) {
			vx_log_debug("Failed to unwind frame: %s\n",
			    vx_error_message(&error));
			current->cursor.caller = nullptr;
			break;
		}
		current->next = slot;
		current->cfa = slot->cursor.registers.fp;
		if (slot->cursor.flags & VX_UNWIND_FALLBACK)
			slot->flags |= VX_FRAME_FALLBACK;
		filled++;
		current = slot;
	}
	stack->n_frame = filled;
	// The thread's own signal information belongs to the innermost frame.
	siginfo_t info;
	vx_error se = {};
	if (vx_process_thread_siginfo(thread, &info, &se) ==
	    VX_PROCESS_SIGINFO_SUCCESS)
		stack->frame[0].cursor.flags |=
		    VX_UNWIND_SIGNAL | VX_UNWIND_THREAD_SIGINFO;
	return true;
}

void
vx_deinit(vx *stack)
{
	if (stack->frame == nullptr)
		return;
	for (size_t i = 0; i < stack->n_frame; i++)
		frame_release(&stack->frame[i]);
	delete[] stack->frame;
	stack->frame = nullptr;
	stack->n_frame = 0;
}

vx_variable *
vx_frame_fprm(vx_frame *f, uint32_t index)
{
	if (index >= f->fprm)
		return nullptr;
	// `fprm_offset` counts from one: index 0 matches offset 1, and a variable with offset 0 is not
	// matched by any index.
	for (vx_variable *v = f->variables; v != nullptr; v = v->next)
		if (v->fprm_offset == index + 1)
			return v;
	return nullptr;
}

vx_variable *
vx_frame_variable_find(vx_frame *f, const char *name)
{
	for (vx_variable *v = f->variables; v != nullptr; v = v->next)
		if (v->name != nullptr && strcmp(v->name, name) == 0)
			return v;
	return nullptr;
}

vx_process_siginfo_result
vx_os_siginfo(siginfo_t *info, vx_frame *frame, vx_error *error)
{
	if (!(frame->cursor.flags & VX_UNWIND_SIGNAL))
		return VX_PROCESS_SIGINFO_NONE;
	vx_frame *real = frame;
	// Climbs from an inlined frame to the one it hangs on; a frame that is its own parent also
	// ends the climb.
	while (real->parent != nullptr && real->parent != real)
		real = real->parent;
	vx_frame *trampoline = real->previous;
	if (trampoline == nullptr)
		return VX_PROCESS_SIGINFO_NONE;
	uint8_t code[16];
	vx_process *p = trampoline->cursor.process;
	if (vx_process_read(p, trampoline->cursor.registers.r[VX_REG_RIP], code,
	        sizeof code, error) != sizeof code) {
		vx_error_set(error, "Failed to read instructions", 0);
		return VX_PROCESS_SIGINFO_FAILURE;
	}
	if (memcmp(code, kSigreturn, sizeof kSigreturn) != 0) {
		vx_log_debug("Instruction signature is invalid.\n");
		return VX_PROCESS_SIGINFO_NONE;
	}
	if (vx_process_read(p, trampoline->cursor.registers.fp + kSiginfoOffset,
	        info, 128, error) != 128) {
		vx_error_set(error, "Failed to read frame information", 0);
		return VX_PROCESS_SIGINFO_FAILURE;
	}
	return VX_PROCESS_SIGINFO_SUCCESS;
}

vx_process_siginfo_result
vx_frame_siginfo(siginfo_t *info, vx_frame *frame)
{
	if (!(frame->cursor.flags & VX_UNWIND_SIGNAL))
		return VX_PROCESS_SIGINFO_NONE;
	vx_error error = {};
	// The walk sets this flag on frame 0 alone, whose information comes from the thread itself;
	// other signal frames have theirs read from the stack.
	if (frame->cursor.flags & VX_UNWIND_THREAD_SIGINFO) {
		if (!(frame->cursor.flags & VX_UNWIND_THREAD) ||
		    frame->cursor.thread == nullptr)
			return VX_PROCESS_SIGINFO_NONE;
		return vx_process_thread_siginfo(
		    frame->cursor.thread, info, &error);
	}
	return vx_os_siginfo(info, frame, &error);
}

const char *
vx_symbol_name_address(vx_unwind_cursor *cursor, uint64_t address)
{
	uint64_t offset;
	return vx_symbol_name_offset(cursor, address, &offset);
}

const char *
vx_symbol_name_offset(
    vx_unwind_cursor *cursor, uint64_t address, uint64_t *offset)
{
	*offset = 0;
	if (cursor == nullptr || cursor->process == nullptr)
		return nullptr;
	vx_pmap_entry *e = vx_pmap_find(
	    vx_pmap_get(cursor->process, VX_PMAP_EXECUTABLE), address);
	vx_bf *bf = e ? vx_pmap_pe_bf(e) : nullptr;
	vx_bf_symbol *s = bf ? vx_bf_symbol_address_get(bf, address) : nullptr;
	if (s == nullptr)
		return nullptr;
	vx_bf *owner = s->bf != nullptr ? s->bf : bf;
	// Moves the address into the symbol's own range: with base 0 and map 0x5000, 0x5123 becomes
	// 0x123, which is offset 3 in a symbol at 0x120.
	const uint64_t at = address + owner->base - owner->map;
	if (at > s->address)
		*offset = at - s->address;
	return vx_bf_symbol_demangle(s);
}
