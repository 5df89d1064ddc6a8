/*
 * Maps DWARF register numbers to slots of a cursor's register set, names the slots, and gives the
 * pc for a frame's lookups.
 */
#include "unwind.h"

int vx_dwarf_register_slot(uint64_t n) {
  // Works only while the enum keeps DWARF's x86-64 order, RAX at 0 through RIP at 16.
  if (n <= 16)
    return static_cast<int>(n);
  switch (n) {
  case 49: return VX_REG_EFLAGS;
  case 50: return VX_REG_ES;
  case 51: return VX_REG_CS;
  case 52: return VX_REG_SS;
  case 53: return VX_REG_DS;
  case 54: return VX_REG_FS;
  case 55: return VX_REG_GS;
  case 58: return VX_REG_FS;
  }
  return -1;
}

const char *vx_register_name(int slot) {
  static const char *const names[VX_REG_COUNT] = {
      "rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8",  "r9", "r10", "r11",
      "r12", "r13", "r14", "r15", "rip", "cs",  "ss",  "ds",  "es",  "fs", "gs",  "eflags"};
  return slot >= 0 && slot < VX_REG_COUNT ? names[slot] : "unknown";
}

bool vx_unwind_register(const vx_unwind_cursor *un, uint64_t dwarf_number, uint64_t *value) {
  int slot = vx_dwarf_register_slot(dwarf_number);
  if (slot < 0 || !(un->registers.present & (1u << slot)))
    return false;
  *value = un->registers.r[slot];
  return true;
}

uint64_t vx_unwind_effective_pc(const vx_unwind_cursor *un) {
  uint64_t pc = un->registers.r[VX_REG_RIP];
  // A return address lies after its call, possibly in the next line or function, hence one less.
  if (un->callee != nullptr && !(un->flags & VX_UNWIND_SIGNAL))
    return pc - 1;
  return pc;
}
