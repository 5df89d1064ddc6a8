// The DWARF expression machine: a 256-entry stack machine whose entries
// carry kind bits, and the readers that turn its top entry into values.
#pragma once

#include <cstdint>

#include "rovar/dwarf/dwarf.h"
#include "rovar/unwind.h"

struct vx_dwarf_cursor {
	const uint8_t *start;
	const uint8_t *cursor;
	const uint8_t *end;
	const uint8_t *u_end;
};

enum : uint32_t {
	VX_DWARF_EXPR_F_SIGNED = 0x01,
	VX_DWARF_EXPR_F_REGISTER = 0x04,
	VX_DWARF_EXPR_F_MEMORY = 0x08,
	VX_DWARF_EXPR_F_VALUE = 0x10,
	VX_DWARF_EXPR_F_PIECE = 0x20,
	VX_DWARF_EXPR_F_BLOCK = 0x40,
	VX_DWARF_EXPR_F_ENTRY = 0x80,
	// With TYPED: a value of a floating-point base type, whose bits are
	// the float's (`size` 2, 4 or 8 bytes).
	VX_DWARF_EXPR_F_FLOAT = 0x200,
	// With PIECE: a bit piece; `value` counts bits, `extent` is the
	// offset of its bits in the located value.
	VX_DWARF_EXPR_F_BITS = 0x100,
	// A value converted to a 16-byte integer base type: its bits past
	// the first 64 are its sign's (with SIGNED) or zero.
	VX_DWARF_EXPR_F_WIDE = 0x400,
	// A value of a base type rather than of the generic type (an
	// integer of the address's size): one a typed operation pushed
	// (DW_OP_const_type, DW_OP_regval_type, DW_OP_deref_type, a value
	// at entry of a typed register) or converted (DW_OP_convert,
	// DW_OP_reinterpret). FLOAT says a floating-point type, else an
	// integer whose signedness SIGNED says, held extended to 64 bits by
	// it; `size` is the type's size in bytes, 0 when the base type is
	// not known: the value's bits stand, but nothing operates on them.
	VX_DWARF_EXPR_F_TYPED = 0x800,
};
enum : uint64_t { VX_DWARF_EXPR_TLS = 0x1 };

enum vx_dwarf_expr_result {
	VX_DWARF_EXPR_NONE = 1,
	VX_DWARF_EXPR_IMM = 2,
	VX_DWARF_EXPR_MEM = 3,
	VX_DWARF_EXPR_CMP = 4,
};

struct vx_dwarf_expr_value {
	uint32_t flags;
	uint64_t value;
	// The length of an implicit value's bytes (BLOCK pushed by
	// DW_OP_implicit_value), a bit piece's offset; 0 otherwise.
	uint32_t extent;
	// With TYPED: the byte size of the value's base type.
	uint32_t size;
};

constexpr unsigned VX_DWARF_EXPR_STACK = 256;

struct vx_dwarf_expr {
	vx_dwarf_expr_result rt;
	vx_dwarf_debug_class class_;
	vx_dwarf_cursor cursor;
	vx_unwind_cursor *un;
	uint64_t reg_mask;
	uint32_t head;
	bool full;
	// The entry-value operations run, and for the last one whose operand is
	// one register: that register and the operations after it.
	struct {
		uint32_t count;
		bool single_register;
		uint64_t reg;
		vx_dwarf_cursor rest;
	} entry;
	// When set (by the evaluation's owner; an evaluation keeps it), an
	// entry-value operation whose operand names one register asks it for
	// the value that register had when the frame's function was entered
	// (with the type the call gave it), pushes that value as the
	// operand's type (a typed register's base type, else the generic
	// type) and goes on in the same frame; an operand of another form, a
	// value of another type, or a value it cannot establish, fails the
	// evaluation. Unset, the operation pushes the caller's register and
	// goes on in the caller's frame.
	bool (*entry_resolve)(void *arg, uint64_t reg,
	    vx_dwarf_expr_value *value, vx_error *error);
	void *entry_arg;
	// When set with entry_resolve, an entry-value operation whose operand
	// reads memory at one register (DW_OP_bregN 0; DW_OP_deref_size, or
	// DW_OP_deref) asks it for the value that memory held when the
	// function was entered, as the call that entered it passed it; the
	// value's low `size` bytes are pushed.
	bool (*entry_data_resolve)(void *arg, uint64_t reg,
	    vx_dwarf_expr_value *value, vx_error *error);
	// When set (by the evaluation's owner), the unit whose base types the
	// expression's typed operations name. Unset, a typed value's type is
	// not known: its bits stand, but no arithmetic or conversion is done
	// on it.
	vx_dwarf_cu *unit;
	vx_dwarf_expr_value stack[VX_DWARF_EXPR_STACK];
};

struct vx_dwarf_expr_context {
	vx_dwarf_debug_class class_;
	uint64_t relocate;
	uint64_t tls_base;
	uint64_t *link_map;
};

bool vx_dwarf_expr(struct vx_dwarf_expr *er,
    const vx_dwarf_expr_context *context, const vx_dwarf_cursor *ds,
    vx_unwind_cursor *un, const vx_dwarf_expr_value *prefill,
    unsigned n_prefill, uint64_t *flags, vx_error *error);
bool vx_dwarf_expr_dwarf(struct vx_dwarf_expr *er, vx_dwarf *dwarf,
    const vx_dwarf_cursor *ds, vx_unwind_cursor *un,
    const vx_dwarf_expr_value *prefill, unsigned n_prefill, uint64_t *flags,
    vx_error *error);
bool vx_dwarf_expr_set(struct vx_dwarf_expr *e, const vx_dwarf_expr_value *v,
    unsigned n_v, vx_dwarf_debug_class class_, vx_unwind_cursor *un);
bool vx_dwarf_expr_ull(
    struct vx_dwarf_expr *er, uint64_t *v, uint32_t flags, vx_error *error);
bool vx_dwarf_expr_ull_type(
    struct vx_dwarf_expr *er, uint64_t *v, uint32_t *flags);

bool vx_dwarf_expr_value_ll(struct vx_dwarf_expr *e, int64_t *v, unsigned n_bit,
    unsigned bit_size, unsigned bit_offset, vx_error *error);
bool vx_dwarf_expr_value_ull(struct vx_dwarf_expr *e, uint64_t *v,
    unsigned n_bit, unsigned bit_size, unsigned bit_offset, vx_error *error);
bool vx_dwarf_expr_value_flt(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error);
bool vx_dwarf_expr_value_dbl(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error);
bool vx_dwarf_expr_value_ldbl(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error);
bool vx_dwarf_expr_value_cflt(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error);
bool vx_dwarf_expr_value_cdbl(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error);
bool vx_dwarf_expr_value_cldbl(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error);

// Location lists: the expression of the entry of the list at `list`
// (read against the unit base `base`) covering `pc`; false when none does.
bool vx_dwarf_loc_find(vx_dwarf_cursor list, vx_dwarf *dwarf, uint64_t base,
    uint64_t pc, vx_dwarf_cursor *expr);
// Evaluates the entry of .debug_loc covering the cursor's effective PC.
bool vx_dwarf_loc(struct vx_dwarf_expr *er, vx_dwarf_cursor *list,
    vx_dwarf *dwarf, uint64_t base, vx_unwind_cursor *un,
    const vx_dwarf_expr_value *prefill, unsigned n_prefill, vx_error *error);
