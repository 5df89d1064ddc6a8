// The register map, the unwinder front (per-object unwinders, the
// process's method) and the step that turns a cursor into its caller's.
#include "rovar/unwind.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "rovar/pmap.h"
#include "rovar/process.h"
#include "rovar/target/target.h"

// Maps x86-64 DWARF register numbers to slots. Numbers 0 to 16 follow the slot order, so 6 is rbp
// and 16 is rip. Numbers without a slot, such as 17 for xmm0, give -1, which callers must test
// before shifting by it.
int
vx_dwarf_register_slot(uint64_t n)
{
	if (n <= 16)
		return static_cast<int>(n);
	switch (n) {
	case 49:
		return VX_REG_EFLAGS;
	case 50:
		return VX_REG_ES;
	case 51:
		return VX_REG_CS;
	case 52:
		return VX_REG_SS;
	case 53:
		return VX_REG_DS;
	case 54:
		return VX_REG_FS;
	case 55:
		return VX_REG_GS;
	case 58:
		return VX_REG_FS;
	}
	return -1;
}

const char *
vx_register_name(int slot)
{
	// Must keep the slot order that vx_target_registers_capture fills in. The range check below
	// also takes the -1 of an unmapped DWARF number.
	static const char *const names[VX_REG_COUNT] = {"rax", "rdx", "rcx",
	    "rbx", "rsi", "rdi", "rbp", "rsp", "r8", "r9", "r10", "r11", "r12",
	    "r13", "r14", "r15", "rip", "cs", "ss", "ds", "es", "fs", "gs",
	    "eflags"};
	return slot >= 0 && slot < VX_REG_COUNT ? names[slot] : "unknown";
}

bool
vx_unwind_register(
    const vx_unwind_cursor *un, uint64_t dwarf_number, uint64_t *value)
{
	int slot = vx_dwarf_register_slot(dwarf_number);
	// A carried register is refused although a value is present; vx_unwind_register_carried
	// answers true for just those, so a caller can tell carried from absent.
	if (slot < 0 || !(un->registers.present & (1u << slot)) ||
	    (un->registers.carried & (1u << slot)))
		return false;
	*value = un->registers.r[slot];
	return true;
}

// True for the slots a callee may overwrite under the System V x86-64 convention. The listed ones
// are preserved or, like rsp and rip, recovered by the unwind itself; a slot out of range gives
// false.
bool
vx_register_caller_saved(int slot)
{
	switch (slot) {
	case VX_REG_RBX:
	case VX_REG_RBP:
	case VX_REG_RSP:
	case VX_REG_R12:
	case VX_REG_R13:
	case VX_REG_R14:
	case VX_REG_R15:
	case VX_REG_RIP:
		return false;
	default:
		return slot >= 0 && slot < VX_REG_COUNT;
	}
}

bool
vx_unwind_register_carried(const vx_unwind_cursor *un, uint64_t dwarf_number)
{
	int slot = vx_dwarf_register_slot(dwarf_number);
	return slot >= 0 && (un->registers.present & (1u << slot)) &&
	    (un->registers.carried & (1u << slot));
}

bool
vx_unwind_vector(
    const vx_unwind_cursor *un, uint64_t dwarf_number, uint8_t out[16])
{
	if (dwarf_number < 17 || dwarf_number > 32 ||
	    !un->registers.fpregs_set)
		return false;
	// DWARF numbers 17 to 32 are xmm0 to xmm15. Number 19 gives n = 2 and so the bytes from 160 +
	// 32 = 192; the range check above keeps the copy inside the block.
	const unsigned n = unsigned(dwarf_number - 17);
	// A frame that called out holds what its callees left, unless its
	// working copy keeps the register.
	if (un->callee != nullptr && !(un->registers.vectors_kept & (1u << n)))
		return false;
	// The FXSAVE layout: xmm0 at byte 160, 16 bytes each.
	memcpy(out, un->registers.fpregs + 160 + 16 * n, 16);
	return true;
}

// Gives the address to use for looking up code, not the one to resume at. In a calling frame the
// PC is the return address, which may already belong to the next line or, after a call that does
// not return, the next function. A 5-byte call at 0x1000 returns to 0x1005, and 0x1004 still lies
// within the call.
uint64_t
vx_unwind_effective_pc(const vx_unwind_cursor *un)
{
	uint64_t pc = un->registers.r[VX_REG_RIP];
	// A frame interrupted by a signal stopped at its PC. So did the signal
	// trampoline above it: its PC, the handler's return address, is the
	// trampoline's first instruction, and PC - 1 lies in the code before.
	const bool trampoline =
	    un->caller != nullptr && (un->caller->flags & VX_UNWIND_SIGNAL);
	if (un->callee != nullptr && !(un->flags & VX_UNWIND_SIGNAL) &&
	    !trampoline)
		return pc - 1;
	return pc;
}

namespace {

// Allocated at the first registration. Adapters are asked in the order they were added, the
// opposite of the target registry.
std::vector<vx_unwind_file_adapter> *file_adapters;

// These hooks have nothing to do, but filling each place in the adapter lets vx_unwind_init_live
// and vx_unwind_init_core call theirs without a null test.
bool
method_ok_live(vx_process *, pid_t, vx_error *)
{
	return true;
}
bool
method_ok_core(vx_process *, const char *, vx_error *)
{
	return true;
}
bool
method_ok_kernel(vx_process *, const char *, vx_error *, void *, void *)
{
	return true;
}
void
method_deinit(vx_process *)
{}
bool
method_cursor_init(vx_unwind_cursor *, vx_error *)
{
	return true;
}

// Makes one step: the object mapped at the PC offers its own unwinder, and the machine's default
// step takes over if there is no object, no unwinder, or the unwinder fails.
vx_unwind_result
unwind_vx(vx_unwind_cursor *cursor, vx_error *error)
{
	vx_process *p = cursor->process;
	if (p == nullptr) {
		vx_error_set(error, "no process context", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	vx_bf *bf = vx_pmap_bf_addr(vx_pmap_get(p, VX_PMAP_EXECUTABLE),
	    cursor->registers.r[VX_REG_RIP]);
	vx_unwind_file *file = bf ? vx_bf_unwind(bf) : nullptr;
	if (file != nullptr) {
		vx_unwind_result r =
		    file->adapter.unwind(file->context, cursor, error);
		// DONE is passed on like SUCCESS: an unwinder that finds the end of the stack must not be
		// overruled by the default step.
		if (r != VX_UNWIND_RESULT_FAILURE)
			return r;
	}
	// Drops a frame type that a failed unwinder may have left behind.
	cursor->frame_type = VX_UNWIND_FRAME_NORMAL;
	vx_os_unwind(cursor, error);
	vx_log_debug("Applying default unwind logic for PC %#llx\n",
	    (unsigned long long)cursor->registers.r[VX_REG_RIP]);
	return vx_md_unwind_default(cursor, error);
}

bool
install(vx_process *p, vx_error *error)
{
	// Checked before p->unwind is touched, so a rejected option leaves the process's method as it
	// was.
	if (p->options.unwind_type != VX_UNWIND_VX) {
		vx_error_set(error, "invalid unwind type", 0);
		return false;
	}
	p->unwind.type = VX_UNWIND_VX;
	p->unwind.adapter = {method_ok_live, method_ok_core, method_ok_kernel,
	    method_deinit, method_cursor_init, unwind_vx};
	return true;
}

} // namespace

bool
vx_unwind_file_adapter_register(const vx_unwind_file_adapter *adapter)
{
	if (file_adapters == nullptr) {
		file_adapters =
		    new (std::nothrow) std::vector<vx_unwind_file_adapter>();
		if (file_adapters == nullptr)
			return false;
		file_adapters->reserve(16);
	}
	file_adapters->push_back(*adapter);
	return true;
}

bool
vx_unwind_init(void)
{
	if (file_adapters != nullptr) // filled once; start-up may run again
		return true;
	extern bool vx_dwarf_unwind_init(void);
	return vx_dwarf_unwind_init();
}

bool
vx_unwind_file_init(vx_unwind_file *file, vx_bf *bf)
{
	if (file_adapters == nullptr)
		return false;
	for (const vx_unwind_file_adapter &a : *file_adapters) {
		// The first adapter to return a non-null context claims the object; null means that it
		// cannot handle this one.
		if (void *context = a.init(bf)) {
			file->context = context;
			// Copied rather than pointed to, because a later registration may move the vector's
			// elements.
			file->adapter = a;
			return true;
		}
	}
	return false;
}

void
vx_unwind_file_deinit(vx_unwind_file *file)
{
	if (file->context != nullptr && file->adapter.deinit != nullptr)
		file->adapter.deinit(file->context);
	// Prevents a second deinit from releasing the context again.
	file->context = nullptr;
}

vx_unwind_file *
vx_bf_unwind(vx_bf *bf)
{
	// Both outcomes are remembered in the state bits. An object that no adapter accepted is not
	// tried again at each frame, and one that was accepted returns the same unwinder.
	if (bf->state & VX_BF_STATE_UNWIND_FAILED)
		return nullptr;
	if (bf->state & VX_BF_STATE_UNWIND)
		return bf->unwind;
	auto *file = new (std::nothrow) vx_unwind_file();
	if (file == nullptr || !vx_unwind_file_init(file, bf)) {
		delete file;
		bf->state |= VX_BF_STATE_UNWIND_FAILED;
		return nullptr;
	}
	bf->unwind = file;
	bf->state |= VX_BF_STATE_UNWIND;
	return file;
}

bool
vx_unwind_init_live(vx_process *p, int pid, vx_error *error)
{
	// install must come first, since it fills in the adapter whose init_live is called next.
	return install(p, error) && p->unwind.adapter.init_live(p, pid, error);
}

bool
vx_unwind_init_core(vx_process *p, const char *core, vx_error *error)
{
	return install(p, error) && p->unwind.adapter.init_core(p, core, error);
}

void
vx_unwind_deinit(vx_process *p)
{
	if (p->unwind.adapter.deinit != nullptr)
		p->unwind.adapter.deinit(p);
}

bool
vx_unwind_cursor_init_thread(
    vx_unwind_cursor *cursor, vx_thread *thread, vx_error *error)
{
	*cursor = vx_unwind_cursor{};
	// The cursor works on a copy, so stepping it leaves the thread's captured registers intact for
	// another walk. They must have been captured before this call, as the flag below is set
	// without a check.
	cursor->registers = thread->cursor.registers;
	cursor->flags = VX_UNWIND_THREAD | VX_UNWIND_REGISTERS;
	cursor->thread = thread;
	cursor->process = thread->process;
	cursor->type = thread->process->unwind.type;
	thread->current = &thread->cursor;
	if (thread->process->unwind.adapter.cursor_init == nullptr)
		return true;
	return thread->process->unwind.adapter.cursor_init(cursor, error);
}

void
vx_unwind_cursor_init_process(vx_unwind_cursor *cursor, vx_process *process)
{
	*cursor = vx_unwind_cursor{};
	// No registers flag is set, so vx_unwind_next reports failure on this cursor until registers
	// are supplied.
	cursor->process = process;
}

void
vx_unwind_cursor_frame(vx_unwind_cursor *cursor, uint64_t fb, uint64_t cfa)
{
	cursor->fb = fb;
	cursor->cfa = cfa;
	cursor->flags |= VX_UNWIND_FRAME;
}

void
vx_unwind_cursor_frame_clear(vx_unwind_cursor *cursor)
{
	// fb and cfa keep their old values; the flag alone tells whether they apply to the current
	// frame.
	cursor->flags &= ~VX_UNWIND_FRAME;
}

// Rewrites the cursor in place from a frame to its caller. A caller that wants to keep the earlier
// frame has to copy it first, and after a failure the registers may already have changed.
vx_unwind_result
vx_unwind_next(vx_unwind_cursor *cursor, vx_error *error)
{
	if (!(cursor->flags & VX_UNWIND_REGISTERS)) {
		vx_error_set(error, "stopped unwinding (no registers)", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	vx_process *p = cursor->process;
	if (p == nullptr || p->unwind.adapter.unwind == nullptr) {
		vx_error_set(error, "no process context", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	// Saved before the step, which overwrites these registers with the caller's.
	const bool had_sp = vx_register_known(&cursor->registers, VX_REG_RSP);
	const uint64_t callee_sp = cursor->registers.r[VX_REG_RSP];
	vx_unwind_result r = p->unwind.adapter.unwind(cursor, error);
	if (r != VX_UNWIND_RESULT_SUCCESS)
		return r;
	vx_register_set &regs = cursor->registers;
	// A step that cannot recover the stack or instruction pointer ends the walk as DONE, not as an
	// error.
	if (!vx_register_known(&regs, VX_REG_RSP)) {
		vx_log_debug("Failed to unwind stack pointer\n");
		return VX_UNWIND_RESULT_DONE;
	}
	if (!vx_register_known(&regs, VX_REG_RIP)) {
		vx_log_debug("Failed to unwind instruction pointer\n");
		return VX_UNWIND_RESULT_DONE;
	}
	regs.ip = regs.r[VX_REG_RIP];
	regs.sp = regs.r[VX_REG_RSP];
	regs.fp = regs.r[VX_REG_RSP];
	// Only a frame still marked normal is offered for reclassification, so a signal frame found by
	// the unwinder is kept.
	if (cursor->frame_type == VX_UNWIND_FRAME_NORMAL)
		cursor->frame_type = vx_os_unwind_frame_type(cursor);
	// A caller's frame lies above its callee's on the stack: a step that
	// does not go up would repeat or invent frames. Only the frame a
	// signal interrupted may lie anywhere (the handler may run on a
	// stack of its own).
	if (cursor->frame_type != VX_UNWIND_FRAME_SIGNAL &&
	    (!had_sp || regs.r[VX_REG_RSP] <= callee_sp)) {
		// An equal value fails too: with a callee at 0x7000, a caller at 0x7000 is rejected and
		// one at 0x7010 accepted.
		vx_error_set(error, "stack pointer did not grow",
		    regs.r[VX_REG_RSP]);
		return VX_UNWIND_RESULT_FAILURE;
	}
	// The cursor is reused from frame to frame, so the flag has to be cleared as well as set;
	// vx_unwind_effective_pc relies on it.
	if (cursor->frame_type == VX_UNWIND_FRAME_SIGNAL)
		cursor->flags |= VX_UNWIND_SIGNAL;
	else
		cursor->flags &= ~VX_UNWIND_SIGNAL;
	vx_log_debug("Updating cursor to %p\n", (void *)cursor);
	// The thread now points at this cursor, which must stay alive as long as current is used.
	if (cursor->thread != nullptr)
		cursor->thread->current = cursor;
	return VX_UNWIND_RESULT_SUCCESS;
}

bool
vx_unwind_get_elf_image(vx_process *process, uint64_t pc, uint64_t *base,
    uint64_t *offset, char *path, size_t size, vx_error *error)
{
	vx_pmap_entry *e =
	    vx_pmap_find(vx_pmap_get(process, VX_PMAP_EXECUTABLE), pc);
	if (e == nullptr) {
		vx_error_set(error, "no entry found", 0);
		return false;
	}
	*base = e->base;
	*offset = e->offset;
	// With size 0 the path is not written and may be null. Otherwise a long path is cut to fit and
	// terminated, and a mapping without one gives an empty string.
	if (size > 0) {
		const char *p = vx_pmap_pe_path(e);
		snprintf(path, size, "%s", p ? p : "");
	}
	return true;
}
