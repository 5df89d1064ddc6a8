// Call sites of optimised code: records built from call-site DIEs, the
// per-process index by return address, the values parameters had on entry
// and the chains of tail calls that left no frame on the stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rovar/dwarf/dwarf.h"

struct vx_process;
struct vx_dwarf_expr;
struct vx_dwarf_expr_value;

struct vx_dwarf_cs_key {
	uint64_t ret_pc; // return address of the call, relocated
};

// Record flags.
enum : uint32_t {
	VX_DWARF_CS_TAIL_CALL = 0x2,
	VX_DWARF_CS_TARGET_DIE = 0x4,  // target.callee_tag holds a DIE offset
	VX_DWARF_CS_TARGET_ATTR = 0x8, // target.attr holds a target expression
};

struct vx_dwarf_call_site {
	vx_dwarf_cs_key key;
	vx_dwarf *dwarf;
	vx_dwarf_cu *cu;
	vx_dwarf_die *cs_die;
	union {
		uint64_t callee_tag;
		vx_dwarf_attr_pair attr;
	} target;
	uint32_t flags;
	vx_dwarf_call_site *linkage;    // next in the unit's list
	vx_dwarf_call_site *fn_linkage; // next in the function's list
};

// A tail-call chain candidate: the first path found, with the lengths of
// the prefix and the suffix every path found so far shares with it.
struct vx_dwarf_cs_chain {
	uint32_t length;
	uint32_t caller_count;
	uint32_t callee_count;
	vx_dwarf_call_site *chain[];
};

enum vx_dwarf_call_site_append_result {
	VX_DWARF_CS_APPEND_SUCCESS = 0,
	VX_DWARF_CS_APPEND_DUPLICATE = 1,
	VX_DWARF_CS_APPEND_ERROR = 2,
};

// The DWARF registers a callee may overwrite: rax, rdx, rcx, rsi, rdi,
// r8 to r11.
constexpr uint64_t vx_scratch_reg_mask = 0xf37;

// Attribute codes: a GNU (or DWARF 4) code and the DWARF 5 code of the same
// role; a call-site DIE carries one of the two.
enum : unsigned {
	VX_DWARF_CS_AT_RETURN_PC = DW_AT_low_pc,
	VX_DWARF_CS_AT_RETURN_PC_5 = 0x7d,
	VX_DWARF_CS_AT_ORIGIN = DW_AT_abstract_origin,
	VX_DWARF_CS_AT_ORIGIN_5 = 0x7f,
	VX_DWARF_CS_AT_TAIL_CALL = 0x2115,
	VX_DWARF_CS_AT_TAIL_CALL_5 = 0x82,
	VX_DWARF_CS_AT_TARGET = 0x2113,
	VX_DWARF_CS_AT_TARGET_5 = 0x83,
	VX_DWARF_CS_AT_VALUE = 0x2111,
	VX_DWARF_CS_AT_VALUE_5 = 0x7e,
	VX_DWARF_CS_AT_DATA_VALUE = 0x2112,
	VX_DWARF_CS_AT_DATA_VALUE_5 = 0x86,
	// On a function: every call it makes has a call-site DIE (the
	// compiler tracked its variables' locations through its code).
	VX_DWARF_CS_AT_ALL_CALLS = 0x2117,
	VX_DWARF_CS_AT_ALL_CALLS_5 = 0x7a,
};

bool vx_dwarf_is_call_site_tag(uint64_t tag);

// The process's index of call sites by return address.
bool vx_dwarf_cs_init(vx_process *process);
void vx_dwarf_cs_deinit(vx_process *process);
void vx_dwarf_cs_hoist(vx_process *process, vx_dwarf_cu *cu);
vx_dwarf_call_site *vx_dwarf_cs_lookup(vx_process *process, uint64_t ret_pc);

// Builds the record of a call-site DIE and appends it to its unit's list;
// none when the DIE cannot be a record.
vx_dwarf_call_site *vx_dwarf_cs_create(vx_dwarf *d, vx_dwarf_die *die);
// Frees the records of a unit.
void vx_dwarf_cs_destroy_cu(vx_dwarf_cu *cu);

// The function DIE a call site calls, or none.
vx_dwarf_die *vx_dwarf_cs_target(vx_process *process, vx_dwarf_call_site *cs);

// Whether a call site is known to call function `fn`: a direct call whose
// target resolves to that function. An indirect call, or one whose target
// does not resolve, is not.
bool vx_dwarf_cs_calls(
    vx_process *process, vx_dwarf_call_site *cs, vx_dwarf_die *fn);

// Replaces the entry-value result in `er` (whose cursor is the caller's)
// by the value the parameter was passed with.
bool vx_dwarf_cs_entry_val(
    vx_process *process, struct vx_dwarf_expr *er, vx_error *error);
// The value register `reg` had when a function was entered, as the call
// that entered it passed it, with the type it passed it as. `sites` are the call site at the caller's
// instruction pointer and the tail calls after it, in order, the last one
// entering the function (the caller's registers stand for the registers
// the tail-calling functions keep); none (n_sites 0): the call site at the
// caller's instruction pointer entered it.
bool vx_dwarf_cs_register_at_entry(vx_process *process,
    vx_unwind_cursor *caller, uint64_t reg, vx_dwarf_call_site *const *sites,
    uint32_t n_sites, vx_dwarf_expr_value *value, vx_error *error);
// The same for the memory register `reg` pointed to at entry: the value
// the call passed for it (DW_AT_call_data_value).
bool vx_dwarf_cs_data_at_entry(vx_process *process, vx_unwind_cursor *caller,
    uint64_t reg, vx_dwarf_call_site *const *sites, uint32_t n_sites,
    vx_dwarf_expr_value *value, vx_error *error);

// The call sites of the tail calls between the call returning to `caller`
// and the function containing `callee`. The result array is the caller's
// to free().
bool vx_dwarf_cs_tailcall_chain(vx_process *process, uint64_t caller,
    uint64_t callee, vx_dwarf_call_site ***result, uint32_t *result_size,
    bool *ambiguous_tailcall, uint32_t *unambiguous_caller_count);
// The same search from a call site already found to a function DIE.
bool vx_dwarf_cs_tailcall_search(vx_process *process,
    vx_dwarf_call_site *initial, vx_dwarf_die *callee_fn,
    vx_dwarf_call_site ***result, uint32_t *result_size,
    bool *ambiguous_tailcall, uint32_t *unambiguous_caller_count);
