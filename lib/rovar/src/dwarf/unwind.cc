// The call-frame-information unwinder: finds the FDE covering a frame's PC
// in .eh_frame (through .eh_frame_hdr's search table when there is one, by
// a full scan otherwise) or .debug_frame, runs the CIE and FDE
// instructions up to the PC, and computes the caller's registers.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "dwarf/reader.h"
#include "rovar/bf.h"
#include "rovar/dwarf/expr.h"
#include "rovar/process.h"
#include "rovar/unwind.h"

namespace {

// How a register or the CFA is recovered. R_DEFAULT is zero, so a zeroed rule means no instruction
// has set one; apply_fde treats that differently from an explicit R_COPY when it marks carried
// registers.
enum rule_op : uint8_t {
	R_DEFAULT,
	R_INVALIDATE,
	R_COPY,
	R_CFA_OFFSET,
	R_VM,
	R_REG_OFFSET
};
// With P_VALUE the address apply_rule computes is itself the result; without it the result is the
// 8 bytes stored at that address. P_FACTORED means the offset is still to be multiplied by the
// CIE's data_factor, which happens in apply_rule.
enum : uint8_t { P_VALUE = 0x1, P_FACTORED = 0x2 };

// R_REG_OFFSET uses reg and offset, R_CFA_OFFSET uses offset, and R_VM uses data and size. data
// points into the section's bytes and is not owned, so those bytes must outlive the rule.
struct rule {
	rule_op op;
	uint8_t flags;
	int reg;
	int64_t offset;
	const uint8_t *data;
	uint64_t size;
};

// One row of the unwind table. It is copied whole when an FDE starts from its CIE's row and when a
// row is remembered or restored, so the CFA rule travels with the register rules.
struct rule_set {
	rule cfa;
	rule reg[VX_REG_COUNT];
};

constexpr unsigned kRememberDepth = 32;

struct ptr_encoding {
	uint8_t raw; // 0xff: omitted
};

// initial is the row left by the CIE's own instructions. An FDE starts from a copy of it, and the
// restore instructions take single rules back from it, so it must not change once FDEs use the
// CIE.
struct cie {
	uint64_t offset;
	uint8_t version;
	int return_reg;
	uint8_t address_size, segment_size;
	uint64_t code_factor;
	int64_t data_factor;
	bool signal, has_z, has_lsda;
	// These hold when the augmentation names no R or L item: 0x00 reads a plain word of the file's
	// class with no base, and 0xff means no pointer is present.
	uint8_t ptr_encoding = 0x00, lsda_encoding = 0xff;
	rule_set initial;
	const uint8_t *instructions, *end;
};

// Covers PCs from start up to, but not including, end. owner is borrowed from the table's cies
// map, so an fde must not outlive its table.
struct fde {
	uint64_t start, end;
	uint64_t offset;
	const cie *owner;
	const uint8_t *instructions, *stop;
};

// One section's unwind data plus what has been parsed from it. The section bytes are borrowed and
// the CIEs are owned. Lookups fill the caches and set the state flags, so finding an FDE modifies
// the table.
struct table {
	std::string name;
	bool eh; // .eh_frame format
	vx_bf *bf;
	const uint8_t *data;
	size_t size;
	uint64_t section_offset; // file offset (0 for .debug_frame)
	uint64_t text_offset;
	vx_dwarf_expr_context expr;
	// .eh_frame_hdr search table
	bool use_hdr = false, hdr_read = false, hdr_bad = false,
	     hdr_empty = false;
	const uint8_t *hdr = nullptr;
	size_t hdr_size = 0;
	uint64_t hdr_offset = 0;
	const uint8_t *hdr_table = nullptr;
	uint64_t hdr_count = 0;
	// Keyed by offset in .eh_frame. find_hdr hands out pointers to these elements, which stay
	// valid when the map grows.
	std::unordered_map<uint64_t, fde> hdr_fdes;
	// full scan
	bool scanned = false, scan_failed = false;
	// Sorted by start once scanned is set. find_scan returns pointers into it, so nothing may be
	// added after that.
	std::vector<fde> fdes;
	std::unordered_map<uint64_t, cie *> cies;
	~table()
	{
		for (auto &kv : cies)
			delete kv.second;
	}
};

struct unwind_list {
	std::vector<table *> tables;
};

bool
map_register(uint64_t n, int *slot, vx_error *error)
{
	// Numbers above 58 are refused before the lookup, and a negative slot counts as failure too.
	// The caller's slot is written only on success.
	int s = n <= 58 ? vx_dwarf_register_slot(n) : -1;
	if (s < 0) {
		vx_error_set(error, "invalid register", n);
		return false;
	}
	*slot = s;
	return true;
}

// Reads a pointer in the given encoding at r. raw: ranges, no base added.
bool
read_encoded(table *t, vx_reader &r, uint8_t enc, bool raw, const fde *current,
    vx_process *p, uint64_t *out, vx_error *error)
{
	if (enc == 0xff) {
		*out = 0;
		return true;
	}
	// Taken before the value is read, because a PC-relative pointer is relative to the address of
	// the field itself, not to the byte after it.
	uint64_t position = static_cast<uint64_t>(r.p - t->data);
	uint64_t v = 0;
	// The low three bits choose the size and 0x08 asks for sign extension. For 0x1b, that is type
	// 3 with the sign bit set: a signed 4-byte value. Type 4 already fills 64 bits, so its sign
	// bit needs no handling.
	switch (enc & 0x07) {
	case 0:
		v = vx_bf_class_get(t->bf) == VX_BF_CLASS_32 ? r.u32()
		                                             : r.u64();
		break;
	case 1:
		v = (enc & 0x08) ? uint64_t(r.sleb()) : r.uleb();
		break;
	case 2:
		v = (enc & 0x08) ? uint64_t(int64_t(int16_t(r.u16())))
		                 : r.u16();
		break;
	case 3:
		v = (enc & 0x08) ? uint64_t(int64_t(int32_t(r.u32())))
		                 : r.u32();
		break;
	case 4:
		v = r.u64();
		break;
	default:
		vx_log_debug("Invalid pointer encoding type %u\n", enc & 0x07);
		vx_error_set(error, "unsupported address type", enc);
		return false;
	}
	if (!r.ok) {
		vx_error_set(error, "incomplete read", position);
		return false;
	}
	// Used for lengths and for values read only to step past them: neither the base nor the
	// indirection below applies.
	if (raw) {
		*out = v;
		return true;
	}
	// Worked example for 0x10: with the file mapped at 0x400000, the section at offset 0x2000, the
	// field at position 0x20 and a stored value of -0x1000, the result is 0x402020 - 0x1000 =
	// 0x401020. Negative values rely on unsigned wraparound.
	switch (enc & 0x70) {
	case 0x00:
		break;
	case 0x10:
		v += t->bf->map + t->section_offset + position;
		break;
	case 0x20:
		v += t->text_offset;
		break;
	case 0x30:
		v += t->bf->map + t->section_offset;
		break;
	case 0x40:
		if (current == nullptr) {
			vx_error_set(error,
			    "encountered funcrel address outside of FDE", 0);
			return false;
		}
		v += current->start;
		break;
	default:
		vx_log_debug("Invalid pointer encoding mod %u\n", enc & 0x70);
		vx_error_set(error, "unsupported address modifier", enc);
		return false;
	}
	// The base has to be added first: the sum is the address of a slot in the process that holds
	// the real pointer. ind starts at zero so that a 4-byte read leaves the upper half clear.
	if (enc & 0x80) {
		uint64_t ind = 0;
		size_t n = vx_bf_class_get(t->bf) == VX_BF_CLASS_32 ? 4 : 8;
		if (p == nullptr ||
		    vx_process_read(p, v, &ind, n, error) != ssize_t(n)) {
			vx_log_warning(
			    "Failed to read FDE address, from %#llx\n",
			    (unsigned long long)v);
			return false;
		}
		v = ind;
	}
	*out = v;
	return true;
}

bool
valid_encoding(uint8_t enc)
{
	// 0xff has to be accepted before the bit tests, since its type and base fields would both fail
	// them.
	if (enc == 0xff)
		return true;
	return (enc & 0x07) <= 4 && (enc & 0x70) <= 0x40;
}

// Runs instructions from r until the end, or until the location passes pc
// (pc ~0: CIE initial instructions, where any advance is refused).
bool
run(const cie *c, vx_reader r, uint64_t location, uint64_t pc, bool initial,
    rule_set *rs, vx_error *error)
{
	// Remembered rows live here for the length of one call, so a restore can't reach a row
	// remembered by the CIE's instructions when the FDE's are run.
	rule_set stack[kRememberDepth];
	unsigned depth = 0;
	auto advance = [&](uint64_t delta) {
		if (initial) {
			vx_error_set(
			    error, "unexpected CFA location update", 0);
			return false;
		}
		location += delta * c->code_factor;
		return true;
	};
	// Operands are kept as encoded and scaled later by apply_rule. Bytes 0x86 0x02 give register 6
	// an offset of 2; with a data_factor of -8, its value is saved at CFA - 16.
	auto offset_rule = [&](uint64_t dw, int64_t off, uint8_t flags) {
		int slot;
		if (!map_register(dw, &slot, error))
			return false;
		rs->reg[slot] = {R_CFA_OFFSET, uint8_t(flags | P_FACTORED), 0,
		    off, nullptr, 0};
		return true;
	};
	while (r.left() > 0) {
		uint8_t op = r.u8();
		uint8_t low = op & 0x3f;
		bool ok = true;
		bool advanced = false;
		// The top two bits select the three compact instructions, whose operand sits in the low
		// six bits. When they are zero, the whole byte is the opcode.
		switch (op & 0xc0) {
		case 0x40:
			ok = advance(low);
			advanced = true;
			break;
		case 0x80:
			ok = offset_rule(low, int64_t(r.uleb()), 0);
			break;
		case 0xc0: {
			int slot;
			if (!map_register(low, &slot, error))
				return false;
			// While the CIE's own instructions run, rs is c->initial itself, so this assigns the
			// rule to itself and changes nothing.
			rs->reg[slot] = c->initial.reg[slot];
			break;
		}
		default:
			switch (op) {
			case 0x00:
				break;
			case 0x01: {
				uint64_t v =
				    c->address_size == 4 ? r.u32() : r.u64();
				if (initial) {
					vx_error_set(error,
					    "unexpected CFA location update",
					    0);
					return false;
				}
				location += v;
				advanced = true;
				break;
			}
			case 0x02:
				ok = advance(r.u8());
				advanced = true;
				break;
			case 0x03:
				ok = advance(r.u16());
				advanced = true;
				break;
			case 0x04:
				ok = advance(r.u32());
				advanced = true;
				break;
			case 0x05: {
				uint64_t reg = r.uleb();
				ok = offset_rule(reg, int64_t(r.uleb()), 0);
				break;
			}
			case 0x06: {
				uint64_t reg = r.uleb();
				int slot;
				if (!map_register(reg, &slot, error))
					return false;
				rs->reg[slot] = c->initial.reg[slot];
				break;
			}
			case 0x07:
			case 0x08: {
				int slot;
				if (!map_register(r.uleb(), &slot, error))
					return false;
				// 0x07 makes the register unrecoverable in the caller, while 0x08 states that the
				// caller's value equals the callee's. The second is a stated rule, so it is not
				// treated as R_DEFAULT.
				rs->reg[slot] = {
				    op == 0x07 ? R_INVALIDATE : R_COPY, 0, 0, 0,
				    nullptr, 0};
				break;
			}
			case 0x09: {
				int a, b;
				uint64_t ra = r.uleb();
				uint64_t rb = r.uleb();
				if (!map_register(ra, &a, error) ||
				    !map_register(rb, &b, error))
					return false;
				// The caller's register a is the callee's register b: offset 0 with P_VALUE makes
				// apply_rule return the contents of b without reading memory.
				rs->reg[a] = {
				    R_REG_OFFSET, P_VALUE, b, 0, nullptr, 0};
				break;
			}
			case 0x0a:
				// The depth test must come before the store, as the stack is a fixed array. The
				// limit applies to nesting, so a restore makes room for another remember.
				if (depth >= kRememberDepth) {
					vx_error_set(error,
					    "CFA rule stack exceeded maximum "
					    "size",
					    0);
					return false;
				}
				stack[depth++] = *rs;
				break;
			case 0x0b:
				if (depth == 0) {
					vx_error_set(
					    error, "CFA rule stack empty", 0);
					return false;
				}
				*rs = stack[--depth];
				break;
			case 0x0c: {
				uint64_t reg = r.uleb();
				int64_t off = int64_t(r.uleb());
				// For example, operands 7 and 8 make the CFA the contents of register 7 plus 8.
				// P_VALUE is set because the CFA is that sum, not the memory it points to.
				rs->cfa = {R_REG_OFFSET, P_VALUE, int(reg), off,
				    nullptr, 0};
				break;
			}
			case 0x12: {
				uint64_t reg = r.uleb();
				int64_t off = r.sleb();
				rs->cfa = {R_REG_OFFSET,
				    uint8_t(P_VALUE | P_FACTORED), int(reg),
				    off, nullptr, 0};
				break;
			}
			case 0x0d:
				// Replacing just the register keeps the offset and its P_FACTORED flag, which has
				// meaning only if the CFA is already a register plus an offset. An expression or
				// an unset CFA is refused.
				if (rs->cfa.op != R_REG_OFFSET) {
					vx_error_set(error,
					    "operation "
					    "VX_DW_CFA_def_cfa_register "
					    "applied to CFA operations not "
					    "based on register offsets",
					    op);
					return false;
				}
				rs->cfa.reg = int(r.uleb());
				break;
			case 0x0e:
				if (rs->cfa.op != R_REG_OFFSET) {
					vx_error_set(error,
					    "operation "
					    "VX_DW_CFA_def_cfa_offset applied "
					    "to CFA operations not based on "
					    "register offsets",
					    op);
					return false;
				}
				rs->cfa.offset = int64_t(r.uleb());
				// This operand is in bytes. If the CFA came from a factored form (0x12 or 0x13),
				// leaving the flag set would scale the new offset by data_factor.
				rs->cfa.flags &= ~P_FACTORED;
				break;
			case 0x13:
				if (rs->cfa.op != R_REG_OFFSET) {
					vx_error_set(error,
					    "operation "
					    "VX_DW_CFA_def_cfa_offset_sf "
					    "applied to CFA operations not "
					    "based on register offsets",
					    op);
					return false;
				}
				rs->cfa.offset = r.sleb();
				// The reverse of 0x0e: this operand is factored, so a stored -2 with a data_factor
				// of -8 means 16 bytes.
				rs->cfa.flags |= P_FACTORED;
				break;
			case 0x0f: {
				uint64_t n = r.uleb();
				// The expression is not copied or run here; the rule remembers where its bytes
				// lie. If skip fails, the CFA rule is left alone and control goes on to the r.ok
				// test after the switch.
				const uint8_t *d = r.p;
				if (!r.skip(n))
					break;
				rs->cfa = {R_VM, P_VALUE, 0, 0, d, n};
				break;
			}
			case 0x10:
			case 0x16: {
				int slot;
				if (!map_register(r.uleb(), &slot, error))
					return false;
				uint64_t n = r.uleb();
				const uint8_t *d = r.p;
				if (!r.skip(n))
					break;
				// Both opcodes evaluate an expression. 0x10 yields the address where the register
				// was saved, and 0x16, through P_VALUE, yields the register's value itself.
				rs->reg[slot] = {R_VM,
				    uint8_t(op == 0x16 ? P_VALUE : 0), 0, 0, d,
				    n};
				break;
			}
			case 0x11: {
				uint64_t reg = r.uleb();
				ok = offset_rule(reg, r.sleb(), 0);
				break;
			}
			case 0x14: {
				uint64_t reg = r.uleb();
				// Same arithmetic as 0x05, but the caller's register is the address CFA + offset
				// itself, not what is stored there.
				ok = offset_rule(
				    reg, int64_t(r.uleb()), P_VALUE);
				break;
			}
			case 0x15: {
				uint64_t reg = r.uleb();
				ok = offset_rule(reg, r.sleb(), P_VALUE);
				break;
			}
			case 0x2e:
				// The operand does not affect any rule, but it must be consumed or the next opcode
				// would be read from the middle of it.
				r.uleb();
				break;
			default:
				vx_error_set(
				    error, "invalid CFA operation", low);
				return false;
			}
		}
		if (!ok)
			return false;
		if (!r.ok) {
			vx_error_set(error, "incomplete read", 0);
			return false;
		}
		// Instructions after an advance describe PCs from the new location on. With location
		// 0x1000, code_factor 1 and an advance of 4, a PC of 0x1003 stops here with the current
		// row, while 0x1004 carries on to pick up the next changes.
		if (advanced && pc < location)
			return true;
	}
	return true;
}

// Reads the length and the CIE id or pointer of the entry at offset.
struct entry_header {
	uint64_t offset;
	const uint8_t *body; // after the id field
	const uint8_t *end;
	bool is_cie;
	uint64_t cie_offset;
	bool terminator;
};

// Leaves body just after the id field and end at the entry's last byte plus one, which is also
// where the next entry starts. For a terminator only offset and terminator are set, so callers
// must test that flag before anything else.
bool
parse_entry(table *t, uint64_t offset, entry_header *h, vx_error *error)
{
	vx_reader r(t->data + offset, t->data + t->size);
	h->offset = offset;
	h->terminator = false;
	uint64_t length = r.u32();
	bool wide = false;
	// This value in the 4-byte length announces that the real length follows in 8 bytes.
	if (length == 0xffffffff) {
		length = r.u64();
		wide = true;
	}
	if (!r.ok) {
		vx_error_set(error, "incomplete read", offset);
		return false;
	}
	if (length == 0) {
		vx_log_debug("Reached end of unwind section at offset %#llx\n",
		    (unsigned long long)offset);
		if (offset + 4 != t->size)
			vx_log_error(
			    "Unwind section terminated early at offset %#llx\n",
			    (unsigned long long)offset);
		h->terminator = true;
		return true;
	}
	// Comparing with the bytes left, before forming the end pointer, keeps a huge length from
	// producing a pointer outside the section.
	if (length > r.left()) {
		vx_error_set(error, "incomplete read", offset);
		return false;
	}
	h->end = r.p + length;
	const uint8_t *id_at = r.p;
	// In .eh_frame the id stays 4 bytes even after an 8-byte length; in .debug_frame its width
	// follows the length.
	uint64_t id = wide && !t->eh ? r.u64() : r.u32();
	if (!r.ok || r.p > h->end) {
		vx_error_set(error, "incomplete read", offset);
		return false;
	}
	h->body = r.p;
	if (t->eh) {
		h->is_cie = id == 0;
		uint64_t pos = uint64_t(id_at - t->data);
		// The id counts backwards from the id field itself. An FDE at 0x18 has its id at 0x1c; an
		// id of 0x1c then gives a CIE at offset 0. An id larger than its own position would point
		// before the section.
		if (!h->is_cie) {
			if (id > pos) {
				vx_error_set(
				    error, "FDE has invalid CIE offset", id);
				return false;
			}
			h->cie_offset = pos - id;
		}
	} else {
		// Here the id is a section offset, so zero is a valid CIE reference and all ones marks a
		// CIE instead.
		h->is_cie = wide ? id == ~uint64_t{0} : id == 0xffffffff;
		h->cie_offset = id;
	}
	return true;
}

// Returns a CIE the caller owns, or null with error set; each failure after the allocation deletes
// it. cie_get is the caller that stores it in the table.
cie *
parse_cie(table *t, uint64_t offset, vx_error *error)
{
	entry_header h;
	if (!parse_entry(t, offset, &h, error))
		return nullptr;
	if (h.terminator || !h.is_cie) {
		vx_error_set(error, "unexpected entry type", offset);
		return nullptr;
	}
	// The empty parentheses zero the fields without initializers, so the flags and segment_size
	// hold false and 0 unless set below.
	auto *c = new (std::nothrow) cie();
	if (c == nullptr) {
		vx_error_set(error, "failed to allocate CIE", 0);
		return nullptr;
	}
	c->offset = offset;
	vx_reader r(h.body, h.end);
	c->version = r.u8();
	if (c->version < 1 || c->version > 4) {
		vx_error_set(error, "version not supported", c->version);
		delete c;
		return nullptr;
	}
	const char *aug = r.cstr();
	std::string codes;
	if (aug != nullptr && aug[0] == 'z') {
		c->has_z = true;
		// Letters with data of their own are kept in string order, because their data follows in
		// that same order after the return register. S has no data and just sets a flag; unknown
		// letters are logged and passed over.
		for (const char *a = aug + 1; *a; a++) {
			if (*a == 'L' || *a == 'P' || *a == 'R') {
				if (codes.size() >= 16) {
					vx_log_warning("CIE %#llx has invalid "
					               "augmentation string\n",
					    (unsigned long long)offset);
					vx_error_set(error,
					    "augmentation item count exceeded "
					    "maximum size",
					    0);
					delete c;
					return nullptr;
				}
				codes += *a;
			} else if (*a == 'S') {
				c->signal = true;
			} else {
				vx_log_debug(
				    "Unrecognized augmentation character %c\n",
				    *a);
			}
		}
	}
	if (!t->eh && c->version == 4) {
		c->address_size = r.u8();
		c->segment_size = r.u8();
		if (c->address_size != 4 && c->address_size != 8) {
			vx_error_set(
			    error, "invalid address size", c->address_size);
			delete c;
			return nullptr;
		}
		if (c->segment_size != 0) {
			vx_error_set(error, "CIE has unsupported segment size",
			    c->segment_size);
			delete c;
			return nullptr;
		}
	} else {
		// Other CIEs do not carry these fields, so no bytes are consumed and 8 is assumed.
		c->address_size = 8;
	}
	c->code_factor = r.uleb();
	c->data_factor = r.sleb();
	if (c->version <= 2) {
		c->return_reg = r.u8();
	} else if (!map_register(r.uleb(), &c->return_reg, error)) {
		vx_error_set(error, "invalid return register", 0);
		delete c;
		return nullptr;
	}
	const uint8_t *instructions = r.p;
	if (c->has_z) {
		uint64_t n = r.uleb();
		// The end comes from the stated length, cut to what is left in the entry. Jumping there
		// afterwards skips data of unrecognized letters, so the instructions are found without
		// understanding every item.
		const uint8_t *aug_end = r.p + std::min<uint64_t>(n, r.left());
		for (char code : codes) {
			uint8_t enc = r.u8();
			if (!valid_encoding(enc)) {
				vx_error_set(error,
				    code == 'L' ? "invalid LSDA encoding"
				        : code == 'R'
				        ? "invalid pointer encoding"
				        : "invalid personality encoding",
				    enc);
				delete c;
				return nullptr;
			}
			if (code == 'L') {
				c->lsda_encoding = enc;
				c->has_lsda = true;
			} else if (code == 'R') {
				c->ptr_encoding = enc;
			} else {
				// The personality routine is not needed to unwind; it is read raw just to move
				// past it to the next item.
				uint64_t personality;
				if (!read_encoded(t, r, enc, true, nullptr,
				        nullptr, &personality, error)) {
					delete c;
					return nullptr;
				}
			}
		}
		r.p = aug_end;
		instructions = aug_end;
	}
	if (!r.ok) {
		vx_log_debug("Failed to parse CIE from offset %#llx: %s\n",
		    (unsigned long long)offset, "incomplete read");
		vx_error_set(error, "incomplete read", offset);
		delete c;
		return nullptr;
	}
	c->instructions = instructions;
	c->end = h.end;
	for (auto &rule : c->initial.reg)
		rule = {R_DEFAULT, 0, 0, 0, nullptr, 0};
	c->initial.cfa = {R_DEFAULT, 0, 0, 0, nullptr, 0};
	// A separate error keeps a failure here from reaching the caller: it is logged and the CIE is
	// still returned. The PC of all ones never ends the run early.
	vx_error e = {};
	if (!run(c, vx_reader(c->instructions, c->end), 0, ~uint64_t{0}, true,
	        &c->initial, &e))
		vx_log_warning(
		    "Failed to parse default rule for CIE %#llx: %s\n",
		    (unsigned long long)offset, vx_error_message(&e));
	return c;
}

// Looks the CIE up by section offset and parses it on first use. The table keeps ownership, so
// FDEs can share the pointer. A failed parse is not stored, so it is tried again on the next
// request.
const cie *
cie_get(table *t, uint64_t offset, vx_error *error)
{
	auto it = t->cies.find(offset);
	if (it != t->cies.end())
		return it->second;
	cie *c = parse_cie(t, offset, error);
	if (c == nullptr) {
		vx_log_debug("Failed to read CIE from offset %#llx: %s\n",
		    (unsigned long long)offset, vx_error_message(error));
		return nullptr;
	}
	t->cies[offset] = c;
	return c;
}

bool
parse_fde(
    table *t, const entry_header &h, vx_process *p, fde *out, vx_error *error)
{
	const cie *c = cie_get(t, h.cie_offset, error);
	if (c == nullptr) {
		vx_error_set(error, "FDE has invalid CIE offset", h.cie_offset);
		return false;
	}
	vx_reader r(h.body, h.end);
	out->owner = c;
	out->offset = h.offset;
	if (t->eh) {
		// The start is a full encoded pointer. The range is a length, so it is read in the same
		// size with the base and indirection bits masked off: 0x1b becomes 0x0b.
		uint64_t start, range;
		if (!read_encoded(t, r, c->ptr_encoding, false, nullptr, p,
		        &start, error) ||
		    !read_encoded(t, r, c->ptr_encoding & 0x0f, true, nullptr,
		        p, &range, error))
			return false;
		out->start = start;
		out->end = start + range;
	} else {
		uint64_t start = r.sized(c->address_size),
		         range = r.sized(c->address_size);
		// Addresses in .debug_frame carry no load address, so the bias is added to the start. The
		// end is derived from the biased start and must not be biased again.
		uint64_t bias = vx_bf_relocate(t->bf);
		out->start = start + bias;
		out->end = out->start + range;
	}
	if (c->segment_size != 0)
		r.skip(c->segment_size);
	if (c->has_z) {
		uint64_t n = r.uleb();
		const uint8_t *aug_end = r.p + std::min<uint64_t>(n, r.left());
		if (c->has_lsda) {
			uint64_t lsda;
			// The value is dropped: the read checks that the LSDA pointer is well formed, and the
			// jump to aug_end then sets the position.
			if (!read_encoded(t, r, c->lsda_encoding, true, out, p,
			        &lsda, error)) {
				vx_log_debug("Failed to parse FDE LSDA: %s\n",
				    vx_error_message(error));
				return false;
			}
		}
		r.p = aug_end;
	}
	if (!r.ok) {
		vx_error_set(error, "incomplete read", h.offset);
		return false;
	}
	out->instructions = r.p;
	out->stop = h.end;
	return true;
}

// Runs at most once per table. Either outcome is remembered, so a section that failed is not
// parsed again for each frame, and the entries gathered before a failure are never searched.
bool
full_scan(table *t, vx_process *p, vx_error *error)
{
	if (t->scanned)
		return true;
	if (t->scan_failed) {
		vx_error_set(
		    error, "not retrying failed unwind information load", 0);
		return false;
	}
	uint64_t offset = 0;
	while (offset + 4 <= t->size) {
		entry_header h;
		if (!parse_entry(t, offset, &h, error)) {
			vx_log_debug(
			    "Failed to read entry from offset %#llx: %s\n",
			    (unsigned long long)offset,
			    vx_error_message(error));
			t->scan_failed = true;
			return false;
		}
		if (h.terminator)
			break;
		if (h.is_cie) {
			if (cie_get(t, offset, error) == nullptr) {
				t->scan_failed = true;
				return false;
			}
		} else {
			fde f;
			if (!parse_fde(t, h, p, &f, error)) {
				vx_log_debug("Failed to read entry from offset "
				             "%#llx: %s\n",
				    (unsigned long long)offset,
				    vx_error_message(error));
				t->scan_failed = true;
				return false;
			}
			if (!t->fdes.empty() && f.start < t->fdes.back().start)
				vx_log_debug("Found FDE range inversion (%#llx "
				             "< %#llx); sort required\n",
				    (unsigned long long)f.start,
				    (unsigned long long)t->fdes.back().start);
			t->fdes.push_back(f);
		}
		// The next entry starts where this one's length says it ends, whatever the parsers
		// consumed.
		offset = uint64_t(h.end - t->data);
	}
	// Needed by the binary search in find_scan. Equal starts keep their section order, and the
	// search then picks the last of them.
	std::stable_sort(t->fdes.begin(), t->fdes.end(),
	    [](const fde &a, const fde &b) { return a.start < b.start; });
	t->scanned = true;
	return true;
}

const fde *
find_scan(table *t, vx_process *p, uint64_t pc, vx_error *error)
{
	if (!full_scan(t, p, error))
		return nullptr;
	// Finds the first FDE starting after pc; the one before it is the only candidate. With ranges
	// 0x1000-0x1800 and 0x2000-0x2400, a pc of 0x1ff0 selects the first and is refused because it
	// lies past 0x1800.
	auto it = std::upper_bound(t->fdes.begin(), t->fdes.end(), pc,
	    [](uint64_t v, const fde &f) { return v < f.start; });
	if (it == t->fdes.begin() || pc >= std::prev(it)->end) {
		vx_error_set(error, "no matching FDE found", pc);
		return nullptr;
	}
	return &*std::prev(it);
}

bool
read_header(table *t, vx_process *p, vx_error *error)
{
	vx_reader r(t->hdr, t->hdr + t->hdr_size);
	uint8_t version = r.u8();
	uint8_t eh_enc = r.u8(), count_enc = r.u8(), table_enc = r.u8();
	if (!r.ok || version != 1) {
		vx_error_set(
		    error, "unsupported .eh_frame_hdr version", version);
		return false;
	}
	if (!valid_encoding(eh_enc)) {
		vx_error_set(error,
		    "invalid encoding for exception handler pointer", eh_enc);
		return false;
	}
	if (!valid_encoding(count_enc)) {
		vx_error_set(
		    error, ".invalid encoding for FDE count", count_enc);
		return false;
	}
	// A header without a count has no search table. That is a valid header, so lookups report no
	// entry and do not fall back to the full scan.
	if (count_enc == 0xff) {
		t->hdr_empty = true;
		return true;
	}
	// 0x3b means signed 4-byte values relative to the header. find_hdr depends on this: it reads
	// fixed 8-byte entries and adds the header's address itself.
	if (table_enc != 0x3b) {
		vx_error_set(error, ".unexpected FDE encoding", table_enc);
		return false;
	}
	// The header's own pointers are relative to the header.
	table h = {};
	// A temporary table standing for the header, so that read_encoded measures positions and bases
	// from it. It holds no CIEs, so its destructor frees nothing.
	h.bf = t->bf;
	h.data = t->hdr;
	h.size = t->hdr_size;
	h.section_offset = t->hdr_offset;
	uint64_t eh_ptr, count;
	// The pointer is not used; it is decoded to reach the count behind it.
	if (eh_enc != 0xff &&
	    !read_encoded(&h, r, eh_enc, false, nullptr, p, &eh_ptr, error)) {
		vx_log_debug(
		    "Failed to read EH pointer: %s\n", vx_error_message(error));
		return false;
	}
	if (!read_encoded(&h, r, count_enc, true, nullptr, p, &count, error)) {
		vx_log_debug(
		    "Failed to read FDE count: %s\n", vx_error_message(error));
		return false;
	}
	// Each entry takes 8 bytes, so this bound keeps each index the binary search uses inside the
	// header. Dividing avoids an overflow that multiplying the count could cause.
	if (count > r.left() / 8) {
		vx_error_set(error, "failed to parse header", count);
		return false;
	}
	t->hdr_table = r.p;
	t->hdr_count = count;
	return true;
}

const fde *
find_hdr(table *t, vx_process *p, uint64_t pc, vx_error *error)
{
	// hdr_bad tells unwind to switch to the full scan. It is set for a header that can't be
	// parsed, not for a PC without an entry.
	if (t->hdr_bad) {
		vx_error_set(error, "failed to parse header", 0);
		return nullptr;
	}
	if (!t->hdr_read) {
		if (!read_header(t, p, error)) {
			t->hdr_bad = true;
			return nullptr;
		}
		t->hdr_read = true;
	}
	if (t->hdr_empty || t->hdr_count == 0) {
		vx_error_set(error, "no entry found", 0);
		return nullptr;
	}
	uint64_t base = t->bf->map + t->hdr_offset;
	auto entry = [&](uint64_t i, int32_t *start, int32_t *off) {
		// Copied bytewise because the table need not be aligned for a 4-byte load.
		memcpy(start, t->hdr_table + 8 * i, 4);
		memcpy(off, t->hdr_table + 8 * i + 4, 4);
	};
	uint64_t lo = 0, hi = t->hdr_count;
	// Ends with lo as the number of entries starting at or below pc, so entry lo - 1 is the
	// candidate and zero means pc lies before them all. This requires the table to be sorted by
	// start.
	while (lo < hi) {
		uint64_t mid = lo + (hi - lo) / 2;
		int32_t s, o;
		entry(mid, &s, &o);
		if (pc < base + int64_t(s))
			hi = mid;
		else
			lo = mid + 1;
	}
	if (lo == 0) {
		vx_error_set(error, "no entry found", 0);
		return nullptr;
	}
	int32_t s, o;
	entry(lo - 1, &s, &o);
	// The stored offset is relative to the header and is converted to one within .eh_frame. With
	// the header at 0x2000, the section at 0x2040 and a stored 0x58, the result is 0x18. The
	// signed type lets an out-of-range result show up as negative.
	int64_t fde_offset =
	    int64_t(t->hdr_offset) - int64_t(t->section_offset) + o;
	if (fde_offset < 0 || uint64_t(fde_offset) >= t->size) {
		vx_error_set(error,
		    "invalid FDE offset exceeded .eh_frame section length",
		    uint64_t(fde_offset));
		return nullptr;
	}
	auto cached = t->hdr_fdes.find(uint64_t(fde_offset));
	const fde *f;
	if (cached != t->hdr_fdes.end()) {
		f = &cached->second;
	} else {
		entry_header h;
		fde parsed;
		if (!parse_entry(t, uint64_t(fde_offset), &h, error) ||
		    h.terminator || h.is_cie ||
		    !parse_fde(t, h, p, &parsed, error)) {
			vx_error_set(error, "failed to parse FDE lookup",
			    uint64_t(fde_offset));
			return nullptr;
		}
		f = &(t->hdr_fdes[uint64_t(fde_offset)] = parsed);
	}
	// The table holds starts but no lengths, so a PC in a gap between functions is noticed only
	// now, after the FDE is parsed.
	if (pc >= f->end) {
		vx_log_debug("Lookup FDE %#llx - %#llx does not contain target "
		             "address %#llx\n",
		    (unsigned long long)f->start, (unsigned long long)f->end,
		    (unsigned long long)pc);
		vx_error_set(error, "no entry found", 0);
		return nullptr;
	}
	return f;
}

// Evaluates one rule against the callee's registers. For the CFA rule the caller passes
// VX_REG_COUNT as slot, which is no register, so a CFA without a rule fails instead of copying
// something.
bool
apply_rule(table *t, const rule &rl, int slot, const cie *c,
    vx_unwind_cursor *cursor, uint64_t cfa, uint64_t *out, vx_error *error)
{
	const vx_register_set &callee = cursor->registers;
	vx_process *p = cursor->process;
	uint64_t address;
	switch (rl.op) {
	case R_DEFAULT: {
		vx_personality personality =
		    p ? p->options.personality : VX_PERSONALITY_GDB;
		if (personality == VX_PERSONALITY_STRICT) {
			// Under the strict personality a register without a rule is kept only if it is one of
			// the callee-saved ones; the GDB personality goes on to copy whatever the callee had.
			bool saved = slot == VX_REG_RBX || slot == VX_REG_RBP ||
			    (slot >= VX_REG_R12 && slot <= VX_REG_R15);
			if (!saved) {
				vx_log_debug(
				    "Invalidating register %s as default\n",
				    vx_register_name(slot));
				vx_error_set(
				    error, "register is unavailable", slot);
				return false;
			}
		} else if (personality != VX_PERSONALITY_GDB) {
			vx_error_set(
			    error, "unrecognized personality", personality);
			return false;
		}
	}
		[[fallthrough]];
	case R_COPY:
		if (slot >= VX_REG_COUNT || !vx_register_known(&callee, slot)) {
			vx_error_set(
			    error, "failed to copy value of register", slot);
			return false;
		}
		*out = callee.r[slot];
		return true;
	case R_INVALIDATE:
		vx_error_set(error, "no unwind information", 0);
		return false;
	case R_CFA_OFFSET:
		address = cfa +
		    uint64_t((rl.flags & P_FACTORED)
		            ? rl.offset * c->data_factor
		            : rl.offset);
		break;
	case R_REG_OFFSET:
		// A register the callee kept from the frames it called is not
		// its own: no CFA or saved value is computed from it.
		if (rl.reg < 0 || rl.reg >= VX_REG_COUNT ||
		    !vx_register_known(&callee, rl.reg) ||
		    (callee.carried & (1u << rl.reg))) {
			vx_error_set(error, "failed to read value of register",
			    uint64_t(rl.reg));
			return false;
		}
		address = callee.r[rl.reg] +
		    uint64_t((rl.flags & P_FACTORED)
		            ? rl.offset * c->data_factor
		            : rl.offset);
		break;
	case R_VM: {
		auto *e = new (std::nothrow) struct vx_dwarf_expr();
		if (e == nullptr) {
			vx_error_set(error, "failed to allocate memory", 0);
			return false;
		}
		vx_dwarf_cursor dc = {
		    rl.data, rl.data, rl.data + rl.size, rl.data + rl.size};
		// The expression starts with the CFA on its stack. While the CFA itself is being computed
		// that value is 0.
		vx_dwarf_expr_value pre = {VX_DWARF_EXPR_F_MEMORY, cfa};
		bool ok = vx_dwarf_expr(e, &t->expr, &dc, cursor, &pre, 1,
		              nullptr, error) &&
		    vx_dwarf_expr_ull(
		        e, &address, VX_DWARF_EXPR_F_MEMORY, error);
		delete e;
		if (!ok)
			return false;
		break;
	}
	default:
		vx_error_set(error, "Unrecognized unwind procedure", rl.op);
		return false;
	}
	// Rules that produce an address meet here: either the address is the answer, or the register
	// was saved there and is read from the process.
	if (rl.flags & P_VALUE) {
		*out = address;
		return true;
	}
	if (vx_process_read(p, address, out, 8, error) != 8) {
		vx_log_error("Failed to read register value from %#llx: %s\n",
		    (unsigned long long)address, vx_error_message(error));
		vx_error_set(error, "incomplete read", address);
		return false;
	}
	return true;
}

bool
apply_fde(table *t, const fde *f, vx_unwind_cursor *cursor, uint64_t pc,
    vx_register_set *out, vx_error *error)
{
	const cie *c = f->owner;
	// A copy, because run changes the row while c->initial must remain as the source for restore
	// instructions and for other FDEs.
	rule_set rs = c->initial;
	// Rules cut short by an instruction not read are not the rules at
	// the PC: the frame is not stepped with them.
	if (!run(c, vx_reader(f->instructions, f->stop), f->start, pc, false,
	        &rs, error)) {
		vx_log_debug("Failed to read rule from FDE %#llx: %s\n",
		    (unsigned long long)f->offset, vx_error_message(error));
		return false;
	}
	uint64_t cfa;
	// The CFA must be known before any register, since R_CFA_OFFSET and expression rules start
	// from it. Without it the frame can't be stepped at all.
	if (!apply_rule(t, rs.cfa, VX_REG_COUNT, c, cursor, 0, &cfa, error)) {
		vx_log_debug("Failed to unwind CFA from PC %#llx: %s\n",
		    (unsigned long long)pc, vx_error_message(error));
		return false;
	}
	*out = cursor->registers;
	// Cleared so that a register whose rule fails is not left marked as known from the copied
	// callee set.
	out->present = 0;
	out->carried = 0;
	// Past a signal frame the vector registers captured are the
	// handler's: the interrupted code's are in its saved context.
	if (c->signal)
		out->fpregs_set = false;
	for (int slot = 0; slot < VX_REG_COUNT; slot++) {
		// The return address rule gives the caller's PC.
		const rule &rl =
		    slot == VX_REG_RIP && c->return_reg != VX_REG_RIP
		    ? rs.reg[c->return_reg]
		    : rs.reg[slot];
		uint64_t v;
		// Each register has its own error: one that can't be recovered is logged and left out, and
		// the frame still succeeds.
		vx_error re = {};
		// A return address the rules do not say where to find (no
		// rule, or "same value") is not the callee's PC again.
		if (slot == VX_REG_RIP &&
		    (rl.op == R_DEFAULT || rl.op == R_COPY)) {
			vx_log_debug("Return address not saved at PC %#llx\n",
			    (unsigned long long)pc);
			// The caller's PC stays unset. Copying it would make the next step unwind the same PC
			// again.
			continue;
		}
		if (apply_rule(t, rl, slot, c, cursor, cfa, &v, &re)) {
			vx_register_set_value(out, slot, v);
			// A caller-saved register without a rule of its own
			// keeps the callee's value, not the caller's; one
			// copied keeps what its source was.
			const uint32_t bit = 1u << slot;
			if ((rl.op == R_DEFAULT && vx_register_caller_saved(slot)) ||
			    ((rl.op == R_DEFAULT || rl.op == R_COPY) &&
			        (cursor->registers.carried & bit)))
				out->carried |= bit;
			vx_log_debug(
			    "Unwound register %s to %#llx from PC %#llx\n",
			    vx_register_name(slot), (unsigned long long)v,
			    (unsigned long long)pc);
		} else {
			vx_log_debug(
			    "Failed to unwind register %u from PC %#llx: %s\n",
			    slot, (unsigned long long)pc,
			    vx_error_message(&re));
		}
	}
	// The CFA is the caller's stack pointer. This comes after the loop so that it replaces
	// whatever the loop stored for that slot.
	vx_register_set_value(out, VX_REG_RSP, cfa);
	return true;
}

// Builds the tables for one file and returns a list that list_deinit frees, or null when neither
// section is usable. Nothing is parsed yet; that waits for the first lookup.
void *
unwind_bf(vx_bf *bf)
{
	auto *list = new (std::nothrow) unwind_list();
	if (list == nullptr)
		return nullptr;
	vx_bf_section *text = bf->adapter->get_text_section(bf);
	uint64_t text_offset = 0;
	if (text != nullptr) {
		struct vx_bf_section_stat st;
		vx_bf_section_stat(text, &st);
		text_offset = st.offset;
	}
	vx_dwarf_expr_context expr = {vx_bf_class_get(bf) == VX_BF_CLASS_32
	        ? VX_DWARF_DEBUG_CLASS_32
	        : VX_DWARF_DEBUG_CLASS_64,
	    vx_bf_relocate(bf), bf->tls_base, &bf->link_map};
	// The order matters: unwind tries the tables as listed, so .debug_frame is used only when
	// .eh_frame does not give a result.
	for (const char *name : {".eh_frame", ".debug_frame"}) {
		vx_bf_section *s = vx_bf_section_find(bf, name, 1);
		if (s == nullptr)
			continue;
		size_t size = 0;
		vx_bf_section_chdr chdr = {};
		const uint8_t *data = vx_bf_section_read(bf, s, &size, &chdr);
		if (data == nullptr || size == 0 || chdr.compressed)
			continue;
		auto *t = new (std::nothrow) table();
		if (t == nullptr)
			continue;
		t->name = name;
		t->eh = strcmp(name, ".eh_frame") == 0;
		t->bf = s->bf != nullptr ? s->bf : bf;
		t->data = data;
		t->size = size;
		t->text_offset = text_offset;
		t->expr = expr;
		if (t->eh) {
			struct vx_bf_section_stat st;
			vx_bf_section_stat(s, &st);
			t->section_offset = st.offset;
			vx_bf_section *hs =
			    vx_bf_section_find(bf, ".eh_frame_hdr", 1);
			size_t hsize = 0;
			const uint8_t *hdata = hs
			    ? vx_bf_section_read(bf, hs, &hsize, nullptr)
			    : nullptr;
			// Four bytes are the version and the three encodings that read_header reads first.
			if (hdata != nullptr && hsize >= 4) {
				struct vx_bf_section_stat hst;
				vx_bf_section_stat(hs, &hst);
				t->hdr = hdata;
				t->hdr_size = hsize;
				t->hdr_offset = hst.offset;
				t->use_hdr = true;
			}
		}
		vx_log_debug("Populated unwinder with %s: %p - %p\n", name,
		    (const void *)data, (const void *)(data + size));
		list->tables.push_back(t);
	}
	if (list->tables.empty()) {
		delete list;
		return nullptr;
	}
	return list;
}

vx_unwind_result
unwind(void *context, vx_unwind_cursor *cursor, vx_error *error)
{
	auto *list = static_cast<unwind_list *>(context);
	if (cursor->process == nullptr) {
		vx_error_set(error, "No process context", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	if (!(cursor->flags & VX_UNWIND_REGISTERS)) {
		vx_error_set(error, "cannot unwind frame without registers", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	uint64_t pc = cursor->registers.r[VX_REG_RIP];
	// A return address points after its call. If a 5-byte call at 0x1ffb ends a function, the
	// return address 0x2000 already belongs to the next one; 0x1fff selects the right FDE and row.
	// After a signal frame the PC is the interrupted instruction itself and is used unchanged.
	if (cursor->frame_type == VX_UNWIND_FRAME_NORMAL &&
	    cursor->callee != nullptr && cursor->callee->callee != nullptr)
		pc -= 1;
	bool described = false;
	for (table *t : list->tables) {
		const fde *f = nullptr;
		vx_error e = {};
		if (t->use_hdr) {
			f = find_hdr(t, cursor->process, pc, &e);
			if (f == nullptr && t->hdr_bad) {
				vx_log_debug("Lookup table failed; falling "
				             "back to full scan\n");
				// Permanent for this table: later lookups go straight to the full scan.
				t->use_hdr = false;
			}
		}
		if (!t->use_hdr)
			f = find_scan(t, cursor->process, pc, &e);
		if (f == nullptr) {
			vx_log_debug("%s failed to unwind from PC %#llx: %s\n",
			    t->name.c_str(), (unsigned long long)pc,
			    vx_error_message(&e));
			continue;
		}
		// Set once an FDE covers the PC, whether or not its rules can be applied. It decides
		// between ending the walk and reporting failure below.
		described = true;
		vx_register_set out;
		// The result goes to a separate set, so a failure leaves the cursor's registers intact for
		// the next table.
		if (!apply_fde(t, f, cursor, pc, &out, &e)) {
			vx_log_debug("%s failed to unwind from PC %#llx: %s\n",
			    t->name.c_str(), (unsigned long long)pc,
			    vx_error_message(&e));
			continue;
		}
		cursor->registers = out;
		// Describes the frame just left, so that the next call knows whether the new PC is a
		// return address or an interrupted instruction.
		cursor->frame_type = f->owner->signal ? VX_UNWIND_FRAME_SIGNAL
		                                      : VX_UNWIND_FRAME_NORMAL;
		return VX_UNWIND_RESULT_SUCCESS;
	}
	// A frame its rules describe but do not step has no caller that a
	// guess from the frame pointer would establish: the walk ends here.
	if (described) {
		vx_error_set(error, "call-frame rules do not step the frame", pc);
		return VX_UNWIND_RESULT_DONE;
	}
	vx_error_set(error, "all unwinders failed", 0);
	return VX_UNWIND_RESULT_FAILURE;
}

// Deleting a table also frees its CIEs, so no fde or rule taken from it may be used afterwards.
void
list_deinit(void *context)
{
	auto *list = static_cast<unwind_list *>(context);
	for (table *t : list->tables)
		delete t;
	delete list;
}

} // namespace

bool
vx_dwarf_unwind_init(void)
{
	// Static, so the address passed to the registration stays valid after this function returns.
	static const vx_unwind_file_adapter adapter = {
	    unwind_bf, unwind, list_deinit};
	return vx_unwind_file_adapter_register(&adapter);
}
