// The register set and unwind cursor as the DWARF layers read them. The
// unwinders that fill them build on these records.
#pragma once

#include <cstddef>
#include <cstdint>

struct vx_process;
struct vx_thread;

// The 24 general registers in register-set order.
enum vx_register {
	VX_REG_RAX,
	VX_REG_RDX,
	VX_REG_RCX,
	VX_REG_RBX,
	VX_REG_RSI,
	VX_REG_RDI,
	VX_REG_RBP,
	VX_REG_RSP,
	VX_REG_R8,
	VX_REG_R9,
	VX_REG_R10,
	VX_REG_R11,
	VX_REG_R12,
	VX_REG_R13,
	VX_REG_R14,
	VX_REG_R15,
	VX_REG_RIP,
	VX_REG_CS,
	VX_REG_SS,
	VX_REG_DS,
	VX_REG_ES,
	VX_REG_FS,
	VX_REG_GS,
	VX_REG_EFLAGS,
	VX_REG_COUNT
};

struct vx_register_set {
	uint64_t
	    fp; // rbp as captured; after an unwind step, the new stack pointer
	uint64_t sp;
	uint64_t ip;
	uint32_t present; // bit n: register n holds a known value
	// bit n: register n is caller-saved and no unwind rule restored it:
	// it holds what the frames called since left there, not this
	// frame's value (kept for the registers shown, never read as a
	// variable's).
	uint32_t carried;
	uint64_t r[VX_REG_COUNT];
	uint8_t fpregs[512]; // the kernel's floating-point block, when captured
	bool fpregs_set;
	// bit n: xmm n is the frame's though the frame called out (a
	// variable's location names it at the call's return address too);
	// set on a working copy only, never by an unwind step.
	uint16_t vectors_kept;
};

enum vx_unwind_result {
	VX_UNWIND_RESULT_SUCCESS = 0,
	VX_UNWIND_RESULT_DONE = 1,
	VX_UNWIND_RESULT_FAILURE = 2,
};

enum vx_unwind_frame_type {
	VX_UNWIND_FRAME_NORMAL = 0,
	VX_UNWIND_FRAME_SIGNAL = 1,
	VX_UNWIND_FRAME_TRAP = 2,
};

// Cursor flag bits.
enum : uint32_t {
	VX_UNWIND_SIGNAL = 0x1,
	VX_UNWIND_REGISTERS = 0x2,
	VX_UNWIND_FRAME = 0x4,  // frame base and CFA present
	VX_UNWIND_THREAD = 0x8, // the innermost frame, captured from the thread
	VX_UNWIND_SIGNAL_INLINE =
	    0x10, // signal state handed to an inline frame
	VX_UNWIND_THREAD_SIGINFO =
	    0x20, // the thread's own signal information is this frame's
	VX_UNWIND_FALLBACK = 0x40, // produced by the frame-pointer fallback
};

struct vx_unwind_cursor {
	uint32_t flags;
	vx_process *process;
	vx_thread *thread;
	vx_unwind_cursor *caller;
	vx_unwind_cursor *callee;
	vx_register_set registers;
	uint64_t fb;
	uint64_t cfa;
	vx_unwind_frame_type frame_type;
	unsigned type;
};

struct vx_error;
struct vx_bf;

static inline void
vx_register_set_value(vx_register_set *r, int slot, uint64_t value)
{
	r->r[slot] = value;
	r->present |= 1u << slot;
}
static inline bool
vx_register_known(const vx_register_set *r, int slot)
{
	return (r->present >> slot) & 1u;
}

// A per-object unwinder: its state for one object and its operations.
struct vx_unwind_file_adapter {
	void *(*init)(vx_bf *bf);
	vx_unwind_result (*unwind)(
	    void *context, vx_unwind_cursor *cursor, vx_error *error);
	void (*deinit)(void *context);
};
struct vx_unwind_file {
	void *context;
	vx_unwind_file_adapter adapter;
};

bool vx_unwind_init(void);
bool vx_unwind_file_adapter_register(const vx_unwind_file_adapter *adapter);
bool vx_unwind_file_init(vx_unwind_file *file, vx_bf *bf);
void vx_unwind_file_deinit(vx_unwind_file *file);
bool vx_unwind_init_live(vx_process *process, int pid, vx_error *error);
bool vx_unwind_init_core(
    vx_process *process, const char *core, vx_error *error);
void vx_unwind_deinit(vx_process *process);
bool vx_unwind_cursor_init_thread(
    vx_unwind_cursor *cursor, vx_thread *thread, vx_error *error);
void vx_unwind_cursor_init_process(
    vx_unwind_cursor *cursor, vx_process *process);
void vx_unwind_cursor_frame(
    vx_unwind_cursor *cursor, uint64_t fb, uint64_t cfa);
void vx_unwind_cursor_frame_clear(vx_unwind_cursor *cursor);
vx_unwind_result vx_unwind_next(vx_unwind_cursor *cursor, vx_error *error);
bool vx_unwind_get_elf_image(vx_process *process, uint64_t pc, uint64_t *base,
    uint64_t *offset, char *path, size_t size, vx_error *error);
// The x86-64 frame-pointer fallback.
vx_unwind_result vx_md_unwind_default(
    vx_unwind_cursor *cursor, vx_error *error);
// The per-object unwinder of an object, made on first use; none when the
// object has no unwind tables.
vx_unwind_file *vx_bf_unwind(vx_bf *bf);

// The register slot of a DWARF register number, or -1.
int vx_dwarf_register_slot(uint64_t dwarf_number);
const char *vx_register_name(int slot);
// Reads a DWARF-numbered register of a cursor; false when it has no slot
// or no known value.
// A caller-saved register of the x86-64 calling convention: a callee may
// change it without saving it.
bool vx_register_caller_saved(int slot);
// Whether register `dwarf_number` of the cursor's frame is one the frames
// it called may have changed (no unwind rule restored it).
bool vx_unwind_register_carried(
    const vx_unwind_cursor *un, uint64_t dwarf_number);
// The frame's value of register `dwarf_number`; false when it is not
// known or not the frame's own (carried over from the frames it called).
bool vx_unwind_register(
    const vx_unwind_cursor *un, uint64_t dwarf_number, uint64_t *value);
// The frame's 16 bytes of vector register `dwarf_number` (xmm0 to xmm15,
// DWARF 17 to 32): those captured for the innermost frame, or for one
// that called out where its working copy keeps the register; false
// otherwise.
bool vx_unwind_vector(
    const vx_unwind_cursor *un, uint64_t dwarf_number, uint8_t out[16]);
// The PC a frame's lookups use: one less for a frame that called out.
uint64_t vx_unwind_effective_pc(const vx_unwind_cursor *un);
