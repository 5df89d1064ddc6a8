// The register set and unwind cursor as the DWARF layers read them. The
// unwinders that fill them build on these records.
#ifndef ROVAR_UNWIND_H_
#define ROVAR_UNWIND_H_

#include <cstdint>

struct vx_process;
struct vx_thread;

// The 24 general registers in register-set order.
enum vx_register {
  VX_REG_RAX, VX_REG_RDX, VX_REG_RCX, VX_REG_RBX, VX_REG_RSI, VX_REG_RDI, VX_REG_RBP, VX_REG_RSP,
  VX_REG_R8, VX_REG_R9, VX_REG_R10, VX_REG_R11, VX_REG_R12, VX_REG_R13, VX_REG_R14, VX_REG_R15,
  VX_REG_RIP, VX_REG_CS, VX_REG_SS, VX_REG_DS, VX_REG_ES, VX_REG_FS, VX_REG_GS, VX_REG_EFLAGS,
  VX_REG_COUNT
};

struct vx_register_set {
  uint32_t present;  // bit n: register n holds a known value
  uint64_t r[VX_REG_COUNT];
};

// Cursor flag bits.
enum : uint32_t {
  VX_UNWIND_SIGNAL = 0x1,
  VX_UNWIND_REGISTERS = 0x2,
  VX_UNWIND_FRAME = 0x4,   // frame base and CFA present
  VX_UNWIND_THREAD = 0x8,  // a thread is attached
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
};

// The register slot of a DWARF register number, or -1.
int vx_dwarf_register_slot(uint64_t dwarf_number);
const char *vx_register_name(int slot);
// Reads a DWARF-numbered register of a cursor; false when it has no slot
// or no known value.
bool vx_unwind_register(const vx_unwind_cursor *un, uint64_t dwarf_number, uint64_t *value);
// The PC a frame's lookups use: one less for a frame that called out.
uint64_t vx_unwind_effective_pc(const vx_unwind_cursor *un);

#endif  // ROVAR_UNWIND_H_
