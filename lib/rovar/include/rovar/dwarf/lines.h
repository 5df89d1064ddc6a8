// Line-number programs: every program of an object's .debug_line run once
// into one address-sorted row table, then PC lookups.
#pragma once

#include <cstdint>
#include <vector>

#include "rovar/dwarf/dwarf.h"

struct vx_dwarf_line {
	uint64_t address;
	const char *directory;
	const char *path;
	uint64_t line;
	const uint8_t
	    *block; // the file-name table of the program that produced the row
};

struct vx_dwarf_lvm_file {
	const char *path;
	const char *directory;
};

enum vx_dwarf_lvm_class {
	VX_DWARF_LVM_CLASS_32 = 0,
	VX_DWARF_LVM_CLASS_64 = 1
};
enum vx_dwarf_lvm_state {
	VX_DWARF_LVM_STATE_START = 0,
	VX_DWARF_LVM_STATE_PHDR = 1,
	VX_DWARF_LVM_STATE_RESOLVING = 2,
	VX_DWARF_LVM_STATE_STOP = 3,
	VX_DWARF_LVM_STATE_COMPLETED = 4,
	VX_DWARF_LVM_STATE_FAIL = 5,
};
enum vx_dwarf_lvm_row {
	VX_DWARF_LVM_ROW_ERROR = 0,
	VX_DWARF_LVM_ROW_MATCH = 1,
	VX_DWARF_LVM_ROW_SUCCESS = 2,
};

struct vx_dwarf_lvm_vm {
	vx_dwarf_lvm_class class_;
	vx_dwarf_lvm_state state;
	struct {
		uint64_t unit_length;
		uint16_t version;
		uint64_t header_length;
		uint8_t minimum_instruction_length;
		uint8_t maximum_operations_per_instruction;
		uint8_t default_is_stmt;
		int8_t line_base;
		uint8_t line_range;
		uint8_t opcode_base;
	} phdr;
	const uint8_t *block;
	const uint8_t *data, *cursor, *end;
	const uint8_t *cu_end;
	uint64_t address, op_index, file, line, column;
	bool is_stmt, basic_block, end_sequence, prologue_end, epilogue_begin;
	uint64_t isa, discriminator;
	std::vector<uint64_t> opcode_length;
	std::vector<const char *> directory;
	std::vector<struct vx_dwarf_lvm_file> files;
};

// One stored row; an end-of-sequence marker closes the range before it.
struct vx_dwarf_lvm_entry {
	uint64_t address;
	const char *directory;
	const char *path;
	uint64_t line;
	const uint8_t *block;
	bool end_sequence;
};

struct vx_dwarf_lvm {
	uint64_t base;
	vx_dwarf_lvm_vm vm;
	vx_dwarf_lvm_class class_;
	vx_dwarf_section section;
	std::vector<vx_dwarf_lvm_entry> rows;
	bool sorted;
	// The object's path, for the messages; and whether its programs of a
	// version that is not read were reported already (once per object:
	// a system library holds thousands of them).
	const char *path;
	bool refused_reported;
	struct vx_bf *bf;
};

vx_dwarf_lvm *vx_dwarf_lvm_create(void);
void vx_dwarf_lvm_destroy(vx_dwarf_lvm *lvm);
bool vx_dwarf_lvm_bf_init(vx_dwarf_lvm *lvm, vx_bf *bf);
bool vx_dwarf_lvm_resolve(
    vx_dwarf_lvm *lvm, uint64_t pc, vx_dwarf_line *line, unsigned long flags);
const char *vx_dwarf_lvm_file(const vx_dwarf_line *line, uint64_t n);
