/*
 * Turns an object's DWARF line programs (versions 2 to 4) into a table of rows and answers which
 * source line covers a program counter. The first lookup drives a small state machine: read a
 * header, run its opcodes, append rows, move to the next program. Once the section is used up, the
 * rows are sorted if needed and searched by bisection, so later lookups decode nothing. The object
 * must be attached before the first lookup. Rows and results point into the section's bytes, so
 * they must not outlive the line machine.
 */
#include "rovar/dwarf/lines.h"
#include "dwarf/reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Sets the registers to the values a sequence starts with. is_stmt comes from the header, so
// default_is_stmt must have been read before this runs.
void
vm_reset(vx_dwarf_lvm_vm *vm)
{
	vm->address = 0;
	vm->op_index = 0;
	vm->file = 1;
	vm->line = 1;
	vm->column = 0;
	vm->is_stmt = vm->phdr.default_is_stmt != 0;
	vm->basic_block = vm->end_sequence = vm->prologue_end =
	    vm->epilogue_begin = false;
	vm->isa = 0;
	vm->discriminator = 0;
}

// Directory numbers count from 1, so dir 1 is directory[0]. Number 0, or one beyond the table,
// leaves the directory null instead of failing.
bool
file_add(vx_dwarf_lvm_vm *vm, const char *name, uint64_t dir)
{
	const char *directory = dir >= 1 && dir <= vm->directory.size()
	    ? vm->directory[dir - 1]
	    : nullptr;
	vm->files.push_back({name, directory});
	return true;
}

// After skipped, the resolver goes straight on to the next header; after failed, the current
// lookup returns false and a later one goes on.
enum class header_result { ok, skipped, failed };

// Reads the header at the cursor and leaves the cursor at the first opcode. On any other outcome
// the cursor still moves forward, so the caller never meets the same header twice.
header_result
read_header(vx_dwarf_lvm *lvm)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	const uint8_t *program = vm->cursor;
	vx_reader r(vm->cursor, vm->end);
	uint64_t length = r.u32();
	vm->class_ = VX_DWARF_LVM_CLASS_32;
	// A first word of 0xffffffff marks the 64-bit DWARF format, with the real length in the next
	// eight bytes. This sets the width of header_length, not that of target addresses.
	if (length == 0xffffffff) {
		length = r.u64();
		vm->class_ = VX_DWARF_LVM_CLASS_64;
	}
	if (!r.ok || length > r.left()) {
		vx_log_error("Line program at %#llx extends past the end of "
		             ".debug_line\n",
		    (unsigned long long)(program - vm->data));
		// Without a usable length the start of the next program is unknown, so the rest of the
		// section is given up. Later failures know cu_end and lose just this program.
		vm->cursor = vm->end;
		return header_result::failed;
	}
	vm->phdr.unit_length = length;
	vm->cu_end = r.p + length;
	vx_reader h(r.p, vm->cu_end);
	vm->phdr.version = h.u16();
	if (vm->phdr.version == 5) {
		// Refused alone: the programs after it are still read.
		const unsigned long long at = program - vm->data;
		if (!lvm->refused_reported) {
			lvm->refused_reported = true;
			// Said once per object, by this reader or the unit
			// reader.
			if (vx_bf_dwarf_unread(lvm->bf, vm->phdr.version))
				vx_log_error("Unsupported version: %u (line "
				             "program at %#llx in %s skipped, "
				             "and every other of that "
				             "version)%s\n",
				    vm->phdr.version, at,
				    lvm->path != nullptr ? lvm->path : "?",
				    vx_bf_dwarf_unread_advice(lvm->bf).c_str());
		} else {
			vx_log_debug("Line program of version %u at %#llx "
			             "skipped\n",
			    vm->phdr.version, at);
		}
		vm->cursor = vm->cu_end;
		return header_result::skipped;
	}
	if (vm->phdr.version < 2 || vm->phdr.version > 4) {
		vx_log_error("Unsupported version: %u\n", vm->phdr.version);
		vm->cursor = vm->cu_end;
		return header_result::failed;
	}
	vm->phdr.header_length =
	    vm->class_ == VX_DWARF_LVM_CLASS_64 ? h.u64() : h.u32();
	vm->phdr.minimum_instruction_length = h.u8();
	// The field exists from version 4 on. The value 1 for older programs makes advance() take its
	// plain path.
	vm->phdr.maximum_operations_per_instruction =
	    vm->phdr.version >= 4 ? h.u8() : 1;
	vm->phdr.default_is_stmt = h.u8();
	vm->phdr.line_base = static_cast<int8_t>(h.u8());
	vm->phdr.line_range = h.u8();
	vm->phdr.opcode_base = h.u8();
	vm_reset(vm);
	vm->opcode_length.assign(vm->phdr.opcode_base, 0);
	for (unsigned i = 1; i < vm->phdr.opcode_base; i++)
		vm->opcode_length[i] = h.uleb();
	vm->directory.clear();
	while (h.ok) {
		const char *d = h.cstr();
		if (d == nullptr || d[0] == '\0')
			break;
		vm->directory.push_back(d);
	}
	vm->files.clear();
	// Remembers where the raw file table starts. Each row carries this pointer, which lets
	// vx_dwarf_lvm_file() look up other file numbers of the same program later.
	vm->block = h.p;
	while (h.ok) {
		const char *name = h.cstr();
		if (name == nullptr || name[0] == '\0')
			break;
		uint64_t dir = h.uleb();
		h.uleb();
		h.uleb();
		file_add(vm, name, dir);
	}
	if (!h.ok) {
		vx_log_error("Line program header at %#llx is truncated\n",
		    (unsigned long long)(program - vm->data));
		vm->cursor = vm->cu_end;
		return header_result::failed;
	}
	vm->cursor = h.p;
	return header_result::ok;
}

// Appends the current registers as a row. The file number is 1-based and must lie within the
// table; otherwise the error makes run_program() stop, while rows stored earlier remain. Match and
// success are treated alike there, so decoding goes on past a match.
vx_dwarf_lvm_row
store_row(vx_dwarf_lvm *lvm, uint64_t pc, unsigned long flags)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	if (vm->file == 0 || vm->file > vm->files.size()) {
		vx_log_error("Line mapping is incorrect.\n");
		return VX_DWARF_LVM_ROW_ERROR;
	}
	const struct vx_dwarf_lvm_file &f = vm->files[vm->file - 1];
	// Equal addresses keep the table sorted; a step backwards, common when a new sequence starts
	// lower, requests the sort in the resolver.
	if (!lvm->rows.empty() && lvm->rows.back().address > vm->address)
		lvm->sorted = false;
	lvm->rows.push_back(
	    {vm->address, f.directory, f.path, vm->line, vm->block, false});
	return vm->address == pc && flags == 0 ? VX_DWARF_LVM_ROW_MATCH
	                                       : VX_DWARF_LVM_ROW_SUCCESS;
}

void
end_sequence(vx_dwarf_lvm *lvm)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	if (!lvm->rows.empty() && lvm->rows.back().address > vm->address)
		lvm->sorted = false;
	// The marker holds the first address after the sequence and no file. It keeps the last real
	// row from covering everything up to the next sequence.
	lvm->rows.push_back({vm->address, nullptr, nullptr, 0, nullptr, true});
	vm_reset(vm);
}

// Moves the address by whole instructions, scaled by the minimum length. With several operations
// per instruction, op_index keeps the remainder: with max 3, op_index 2, length 16 and an advance
// of 5, 7 / 3 adds 32 to the address and 7 % 3 leaves op_index 1.
void
advance(vx_dwarf_lvm_vm *vm, uint64_t operation_advance)
{
	unsigned max = vm->phdr.maximum_operations_per_instruction;
	if (max < 2) {
		vm->address +=
		    operation_advance * vm->phdr.minimum_instruction_length;
	} else {
		vm->address += ((vm->op_index + operation_advance) / max) *
		    vm->phdr.minimum_instruction_length;
		vm->op_index = (vm->op_index + operation_advance) % max;
	}
}

// Runs the opcodes of the current program. False: the program is broken.
bool
run_program(vx_dwarf_lvm *lvm, uint64_t pc, unsigned long flags)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	vx_reader r(vm->cursor, vm->cu_end);
	while (r.left() > 0) {
		uint8_t op = r.u8();
		if (op >= vm->phdr.opcode_base) {
			if (vm->phdr.line_range == 0) {
				vx_log_error(
				    "Attempted to divide by line_range = 0\n");
				return false;
			}
			// One special opcode moves both address and line. With opcode_base 13, line_base -5
			// and line_range 14, opcode 75 gives 62: the advance is 62 / 14 = 4 and the line
			// changes by -5 + 62 % 14 = 1.
			unsigned adjusted = op - vm->phdr.opcode_base;
			advance(vm, adjusted / vm->phdr.line_range);
			// Widening line_base to int64_t keeps the sum signed, since the remainder is unsigned;
			// a negative step then wraps correctly in the addition.
			vm->line +=
			    static_cast<uint64_t>(int64_t{vm->phdr.line_base} +
			        adjusted % vm->phdr.line_range);
			if (store_row(lvm, pc, flags) == VX_DWARF_LVM_ROW_ERROR)
				return false;
			vm->basic_block = vm->prologue_end =
			    vm->epilogue_begin = false;
			vm->discriminator = 0;
			continue;
		}
		switch (op) {
		case 0: {
			uint64_t n = r.uleb();
			const uint8_t *sub_at = r.p;
			if (!r.ok || n == 0 || n > r.left()) {
				vx_log_error("Unknown extended op: %.2x+%lu\n",
				    0, (unsigned long)n);
				return false;
			}
			uint8_t sub = r.u8();
			// The length n counts the sub-opcode byte too. This reader confines the operands to
			// their own opcode, and the jump to sub_at + n below passes over any bytes left
			// unread.
			vx_reader arg(r.p, sub_at + n);
			switch (sub) {
			case DW_LNE_end_sequence:
				end_sequence(lvm);
				break;
			case DW_LNE_set_address:
				// The address width follows the class of the object, not the 32-bit or 64-bit
				// format of the program.
				vm->address = arg.sized(
				    lvm->class_ == VX_DWARF_LVM_CLASS_64 ? 8
				                                         : 4);
				vm->op_index = 0;
				if (!arg.ok)
					return false;
				break;
			case DW_LNE_define_file: {
				const char *name = arg.cstr();
				uint64_t dir = arg.uleb();
				if (name == nullptr)
					return false;
				file_add(vm, name, dir);
				break;
			}
			case DW_LNE_set_discriminator:
				vm->discriminator = arg.uleb();
				break;
			default:
				vx_log_error("Unknown extended op: %.2x+%lu\n",
				    sub, (unsigned long)n);
				return false;
			}
			r.p = sub_at + n;
			break;
		}
		case DW_LNS_copy:
			if (store_row(lvm, pc, flags) == VX_DWARF_LVM_ROW_ERROR)
				return false;
			vm->basic_block = vm->prologue_end =
			    vm->epilogue_begin = false;
			vm->discriminator = 0;
			break;
		case DW_LNS_advance_pc:
			advance(vm, r.uleb());
			break;
		case DW_LNS_advance_line:
			vm->line += static_cast<uint64_t>(r.sleb());
			break;
		case DW_LNS_set_file:
			vm->file = r.uleb();
			break;
		case DW_LNS_set_column:
			vm->column = r.uleb();
			break;
		case DW_LNS_negate_stmt:
			vm->is_stmt = !vm->is_stmt;
			break;
		case DW_LNS_set_basic_block:
			vm->basic_block = true;
			break;
		case DW_LNS_const_add_pc:
			if (vm->phdr.line_range == 0) {
				vx_log_error(
				    "Attempted to divide by line_range = 0\n");
				return false;
			}
			// Advances as special opcode 255 would, but leaves the line alone and adds no row.
			// With opcode_base 13 and line_range 14 that is 242 / 14 = 17.
			advance(vm,
			    (255u - vm->phdr.opcode_base) /
			        vm->phdr.line_range);
			break;
		case DW_LNS_fixed_advance_pc:
			// This operand is added as it is, without scaling by the instruction length.
			vm->address += r.u16();
			vm->op_index = 0;
			break;
		case DW_LNS_set_prologue_end:
			vm->prologue_end = true;
			break;
		case DW_LNS_set_epilogue_begin:
			vm->epilogue_begin = true;
			break;
		case DW_LNS_set_isa:
			vm->isa = r.uleb();
			break;
		default:
			vx_log_error("Unknown op: %.2x\n", op);
			return false;
		}
		if (!r.ok) {
			vx_log_error("Line program ends inside an opcode\n");
			return false;
		}
	}
	return true;
}

} // namespace

vx_dwarf_lvm *
vx_dwarf_lvm_create(void)
{
	return new (std::nothrow) vx_dwarf_lvm();
}

// The section buffer is freed here only when bit 0 of its flags is set. Paths and file names
// handed out by lookups must not be used afterwards.
void
vx_dwarf_lvm_destroy(vx_dwarf_lvm *lvm)
{
	if (lvm->section.flags & 1)
		free(const_cast<uint8_t *>(lvm->section.start));
	delete lvm;
}

// Must succeed before the first lookup. The object is kept by pointer and used again when headers
// are read, so it has to stay alive until decoding is done.
bool
vx_dwarf_lvm_bf_init(vx_dwarf_lvm *lvm, vx_bf *bf)
{
	lvm->class_ = vx_bf_class_get(bf) == VX_BF_CLASS_64
	    ? VX_DWARF_LVM_CLASS_64
	    : VX_DWARF_LVM_CLASS_32;
	lvm->section = {};
	bool ok = vx_dwarf_bf_section(&lvm->section, bf, ".debug_line");
	// Objects compressed the GNU way carry their lines in .zdebug_line.
	if (!ok && !(vx_config_global.flags & VX_CONFIG_RAW_SECTIONS))
		ok = vx_dwarf_bf_section(&lvm->section, bf, ".zdebug_line");
	if (!ok)
		return false;
	lvm->vm.data = lvm->vm.cursor = lvm->section.start;
	lvm->vm.end = lvm->section.end;
	lvm->vm.state = VX_DWARF_LVM_STATE_START;
	lvm->sorted = true;
	lvm->base = vx_bf_relocate(bf);
	lvm->path = bf->path;
	lvm->bf = bf;
	return true;
}

// On false, path is null and the other fields of line are left untouched. False can mean a broken
// program as well as an address without a line; calling again resumes after the broken program,
// with the rows gathered so far kept.
bool
vx_dwarf_lvm_resolve(
    vx_dwarf_lvm *lvm, uint64_t pc, vx_dwarf_line *line, unsigned long flags)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	line->path = nullptr;
	// Rows hold addresses as the section gives them, so the base is taken off here and added back
	// to the result.
	pc -= lvm->base;
	bool failed = false;
	while (vm->state != VX_DWARF_LVM_STATE_COMPLETED) {
		switch (vm->state) {
		case VX_DWARF_LVM_STATE_START:
			vm->state = VX_DWARF_LVM_STATE_PHDR;
			break;
		case VX_DWARF_LVM_STATE_PHDR: {
			header_result h = read_header(lvm);
			if (h == header_result::ok)
				vm->state = VX_DWARF_LVM_STATE_RESOLVING;
			else if (h == header_result::failed)
				failed = true;
			break;
		}
		case VX_DWARF_LVM_STATE_RESOLVING:
			// A broken program is abandoned at its end; the call reports the
			// failure and the next call goes on with the next program.
			if (!run_program(lvm, pc, flags))
				failed = true;
			// Set after success and failure alike, so the next header is read from the right
			// place.
			vm->cursor = vm->cu_end;
			vm->state = VX_DWARF_LVM_STATE_PHDR;
			break;
		case VX_DWARF_LVM_STATE_STOP:
			vm->state = VX_DWARF_LVM_STATE_COMPLETED;
			break;
		case VX_DWARF_LVM_STATE_FAIL:
			return false;
		case VX_DWARF_LVM_STATE_COMPLETED:
			break;
		}
		// Tested after every step, so an empty section stops at once. If the last program fails,
		// this call still returns false, but the next one finds the state at STOP and searches the
		// rows.
		if (vm->state != VX_DWARF_LVM_STATE_COMPLETED &&
		    vm->cursor >= vm->end)
			vm->state = VX_DWARF_LVM_STATE_STOP;
		if (failed)
			return false;
	}
	if (!lvm->sorted) {
		// End markers sort before rows at the same address, so a sequence that
		// starts where another ended answers for that address.
		std::stable_sort(lvm->rows.begin(), lvm->rows.end(),
		    [](const vx_dwarf_lvm_entry &a,
		        const vx_dwarf_lvm_entry &b) {
			    if (a.address != b.address)
				    return a.address < b.address;
			    return a.end_sequence && !b.end_sequence;
		    });
		lvm->sorted = true;
	}
	auto &rows = lvm->rows;
	// Finds the first row beyond pc and steps back one. With rows at 0x10, 0x18 and 0x20, pc 0x1b
	// gives the row at 0x18; a pc below the first row has no answer.
	auto it = std::upper_bound(rows.begin(), rows.end(), pc,
	    [](uint64_t v, const vx_dwarf_lvm_entry &e) {
		    return v < e.address;
	    });
	if (it == rows.begin())
		return false;
	--it;
	if (it->end_sequence)
		return false; // the PC lies in a gap between sequences
	// With bit 0 set, a pc exactly at a row's start is answered by the row before that address.
	// For rows at 0x10, 0x20 and 0x20, pc 0x20 yields 0x10. At the start of a sequence there is no
	// such row, and the match stays.
	if ((flags & 1) && it->address == pc) {
		auto first = it;
		while (first != rows.begin() && (first - 1)->address == pc &&
		    !(first - 1)->end_sequence)
			--first;
		if (first != rows.begin() && !(first - 1)->end_sequence)
			it = first - 1;
	}
	line->address = it->address + lvm->base;
	line->directory = it->directory;
	line->path = it->path;
	line->line = it->line;
	line->block = it->block;
	return true;
}

// Returns the name of file n, counted from 1, in the program that produced line, or null past the
// table's end. The line must come from a successful lookup, since block is not set otherwise.
const char *
vx_dwarf_lvm_file(const vx_dwarf_line *line, uint64_t n)
{
	if (n == 0 || line->block == nullptr)
		return nullptr;
	// The table lies inside its program's header; every name in it ended
	// with a NUL when the header was read.
	vx_reader r(
	    line->block, reinterpret_cast<const uint8_t *>(UINTPTR_MAX));
	for (uint64_t i = 1;; i++) {
		const char *name = reinterpret_cast<const char *>(r.p);
		if (name[0] == '\0')
			return nullptr;
		r.p += strlen(name) + 1;
		if (i == n)
			return name;
		// Three numbers follow each name: directory, modification time and length. They are read
		// merely to reach the next name.
		r.uleb();
		r.uleb();
		r.uleb();
	}
}
