// Variables: locating them, reading their values by type, members, base
// classes, dereferences, arrays and strings.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

#include <set>
#include <utility>
#include <vector>

#include "dwarf/call_site.h"
#include "dwarf/reader.h"
#include "rovar/bf.h"
#include "rovar/dwarf/frame.h"
#include "rovar/dwarf/types.h"
#include "rovar/process.h"
#include "rovar/walk.h"

namespace {

constexpr unsigned kMaxBaseDepth = 64;
// Members of one structure, its bases' included.
constexpr uint32_t kMaxMembers = 65536;

bool
fail(vx_variable *v, const char *message, uint64_t code = 0)
{
	v->state |= VX_VARIABLE_STATE_FAILED;
	vx_error_set(&v->error, message, code);
	return false;
}

bool
die_attr(vx_dwarf_die *die, uint64_t name, vx_dwarf_attr_pair *out)
{
	if (die == nullptr)
		return false;
	vx_dwarf_die_attr *val;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(die, name, &val, &a))
		return false;
	*out = {val, a};
	return true;
}

bool
is_constant(const vx_dwarf_attr_pair &p)
{
	return p.attribute->form_class &
	    (VX_DWARF_CLASS_CONSTANT | VX_DWARF_CLASS_VCONSTANT);
}
bool
is_block(const vx_dwarf_attr_pair &p)
{
	return p.attribute->form_class &
	    (VX_DWARF_CLASS_BLOCK | VX_DWARF_CLASS_EXPRLOC);
}

vx_dwarf_cursor
block_cursor(const vx_dwarf_attr_pair &p)
{
	auto *b = reinterpret_cast<const uint8_t *>(
	    static_cast<uintptr_t>(p.die->value));
	return {b, b, b + p.die->length, b + p.die->length};
}

// Resolves the frame that owns the caller cursor of a variable's frame,
// which enters the caller's unit, and so its call sites, into the process.
bool
resolve_caller(vx_variable *v, const vx_unwind_cursor *caller)
{
	if (v->context.type != VX_VARIABLE_CONTEXT_FRAME ||
	    v->context.context == nullptr)
		return false;
	auto *real = static_cast<vx_frame *>(v->context.context);
	while (real->parent != nullptr && real->parent != real)
		real = real->parent;
	// A tail-call frame hangs on its caller; other frames are followed by
	// theirs.
	vx_frame *f = &real->cursor == caller ? real : real->next;
	if (f == nullptr || &f->cursor != caller ||
	    f->cursor.process == nullptr)
		return false;
	uint64_t pc = vx_unwind_effective_pc(&f->cursor);
	vx_bf *bf = vx_process_backing_file(f->cursor.process, pc);
	vx_dwarf *dwarf = bf != nullptr ? vx_bf_dwarf(bf) : nullptr;
	return dwarf != nullptr &&
	    vx_dwarf_resolve_frame(f, dwarf, VX_DWARF_RESOLVE_INLINE);
}

// What an entry value of a frame's variable needs: the variable and the
// cursor its location is evaluated on.
struct entry_context {
	vx_variable *v;
	vx_unwind_cursor *cursor;
};

// The call sites that entered a frame's function when its caller reached
// it through tail calls: the caller's own call site, then the tail calls
// in order, the last one entering the function. Empty when the caller
// called the function itself. *ambiguous is set when the tail calls are
// not all known.
std::vector<vx_dwarf_call_site *>
entering_sites(vx_variable *v, vx_process *p, bool *ambiguous)
{
	std::vector<vx_dwarf_call_site *> sites;
	auto *self = static_cast<vx_frame *>(v->context.context);
	vx_frame *caller = nullptr, *stop = nullptr;
	if (self->flags & VX_FRAME_TAILCALL) {
		caller = self->parent;
		stop = self;
	} else {
		vx_frame *real = self;
		while (real->parent != nullptr && real->parent != real)
			real = real->parent;
		if (!(real->flags & VX_FRAME_TAILCALL_NEXT))
			return sites;
		caller = real->next;
	}
	if (caller == nullptr)
		return sites;
	*ambiguous = (caller->flags & VX_FRAME_AMBIGUOUS) != 0;
	// The caller's tail-call frames hang on it innermost first.
	std::vector<vx_frame *> tails;
	for (vx_frame *f = caller->inlined; f != nullptr; f = f->inlined)
		if (f->flags & VX_FRAME_TAILCALL)
			tails.push_back(f);
	std::reverse(tails.begin(), tails.end());
	sites.push_back(
	    vx_dwarf_cs_lookup(p, caller->cursor.registers.r[VX_REG_RIP]));
	for (vx_frame *t : tails) {
		if (t == stop)
			break;
		*ambiguous = *ambiguous || (t->flags & VX_FRAME_AMBIGUOUS);
		sites.push_back(
		    vx_dwarf_cs_lookup(p, t->cursor.registers.r[VX_REG_RIP]));
	}
	return sites;
}

// The value register `reg` had when the variable's function was entered.
// It is taken only from the call that entered the function: the caller's
// call site must be known to call this very function (a direct call whose
// target resolves to it). An indirect call, a call whose target does not
// resolve, or a call to another function establishes nothing. A function
// reached through tail calls was entered by the last of them, whose values
// may name the values at entry of the function that made it, and so on
// back to the caller's call.
bool
entry_value_of(void *arg, uint64_t reg, vx_dwarf_expr_value *value,
    vx_error *error, bool data)
{
	auto *c = static_cast<entry_context *>(arg);
	vx_variable *v = c->v;
	vx_unwind_cursor *cursor = c->cursor;
	if (cursor->caller == nullptr) {
		vx_error_set(error, "DW_OP_entry_value requires frame", 0);
		return false;
	}
	if (!resolve_caller(v, cursor->caller)) {
		vx_error_set(error, "failed to resolve caller frame", 0);
		return false;
	}
	vx_dwarf_die *fn = v->die;
	while (fn != nullptr && fn->tag != DW_TAG_subprogram)
		fn = fn->parent;
	const uint64_t ret_pc = cursor->caller->registers.r[VX_REG_RIP];
	bool ambiguous = false;
	std::vector<vx_dwarf_call_site *> sites =
	    entering_sites(v, cursor->process, &ambiguous);
	vx_dwarf_call_site *cs = !sites.empty()
	    ? sites.back()
	    : vx_dwarf_cs_lookup(cursor->process, ret_pc);
	if (cs == nullptr || fn == nullptr || ambiguous ||
	    std::find(sites.begin(), sites.end(), nullptr) != sites.end() ||
	    !vx_dwarf_cs_calls(cursor->process, cs, fn)) {
		vx_log_debug("Call site %#llx is not known to call %s\n",
		    (unsigned long long)ret_pc,
		    fn != nullptr && vx_dwarf_die_name(fn) != nullptr
		        ? vx_dwarf_die_name(fn)
		        : "?");
		vx_error_set(error, "unable to locate call site", ret_pc);
		return false;
	}
	return (data ? vx_dwarf_cs_data_at_entry : vx_dwarf_cs_register_at_entry)(
	    cursor->process, cursor->caller, reg,
	    sites.size() > 1 ? sites.data() : nullptr,
	    sites.size() > 1 ? uint32_t(sites.size()) : 0, value, error);
}

bool
entry_register_value(
    void *arg, uint64_t reg, vx_dwarf_expr_value *value, vx_error *error)
{
	return entry_value_of(arg, reg, value, error, false);
}

// The value the memory register `reg` pointed to held at entry, as the
// call that entered the function passed it.
bool
entry_data_value(
    void *arg, uint64_t reg, vx_dwarf_expr_value *value, vx_error *error)
{
	return entry_value_of(arg, reg, value, error, true);
}

// The registers a location reads (register slots in *slots, xmm numbers
// in *vectors), when it is made only of registers, their contents plus
// offsets, constants, arithmetic and pieces; none when it holds any other
// operation.
void
location_registers(
    const vx_dwarf_cursor &c, uint32_t *slots, uint16_t *vectors)
{
	vx_reader r(c.cursor, c.u_end);
	uint32_t mask = 0;
	uint16_t vector_mask = 0;
	*slots = 0;
	*vectors = 0;
	auto add = [&mask, &vector_mask](uint64_t reg) {
		if (reg >= 17 && reg <= 32) {
			vector_mask |= uint16_t(1u << (reg - 17));
			return true;
		}
		int slot = vx_dwarf_register_slot(reg);
		if (slot < 0)
			return false;
		mask |= 1u << slot;
		return true;
	};
	while (r.ok && r.left() > 0) {
		uint8_t op = r.u8();
		if (op >= 0x50 && op <= 0x6f) { // DW_OP_regN
			if (!add(op - 0x50u))
				return;
		} else if (op >= 0x70 && op <= 0x8f) { // DW_OP_bregN
			r.sleb();
			if (!add(op - 0x70u))
				return;
		} else if (op == 0x90) { // DW_OP_regx
			if (!add(r.uleb()))
				return;
		} else if (op == 0x92) { // DW_OP_bregx
			uint64_t reg = r.uleb();
			r.sleb();
			if (!add(reg))
				return;
		} else if (op >= 0x30 && op <= 0x4f) { // DW_OP_litN
		} else if (op == 0x08 || op == 0x09) { // DW_OP_const1u/s
			r.u8();
		} else if (op == 0x0a || op == 0x0b) {
			r.u16();
		} else if (op == 0x0c || op == 0x0d) {
			r.sized(4);
		} else if (op == 0x0e || op == 0x0f) {
			r.sized(8);
		} else if (op == 0x10 || op == 0x23 || op == 0x93) {
			// DW_OP_constu, DW_OP_plus_uconst, DW_OP_piece
			r.uleb();
		} else if (op == 0x11) { // DW_OP_consts
			r.sleb();
		} else if ((op >= 0x1a && op <= 0x22) ||
		    (op >= 0x24 && op <= 0x27) || op == 0x9f) {
			// and div minus mod mul neg not or plus shl shr shra
			// xor, DW_OP_stack_value
		} else {
			return;
		}
	}
	if (r.ok) {
		*slots = mask;
		*vectors = vector_mask;
	}
}

// The caller-saved registers of an outer frame that the variable's
// location names at its call's return address as well as during the
// call: the compiler states the value is there after the call returns,
// which it does only when it knows the callee leaves the register
// unchanged (a compiler that does not know ends the location at the
// call). Their contents, carried over from the callees, are the frame's:
// the variable's working cursor takes them as its own.
void
keep_registers(vx_variable *v, vx_unwind_cursor *cursor)
{
	if (v->context.type != VX_VARIABLE_CONTEXT_FRAME ||
	    (cursor->registers.carried == 0 && !cursor->registers.fpregs_set) ||
	    v->die == nullptr || v->dwarf == nullptr)
		return;
	const uint64_t ret_pc = cursor->registers.r[VX_REG_RIP];
	const uint64_t pc = vx_unwind_effective_pc(cursor);
	if (pc == ret_pc)
		return;
	const vx_dwarf_attr_pair &loc = v->location.value;
	vx_dwarf_cursor during;
	if (is_block(loc)) {
		// One location for the whole scope. g++ also gives one to a
		// variable whose locations it did not track (a local in
		// pieces, every function where it tracks none), valid
		// nowhere in particular; one it tracked is a parameter's
		// single register in a function whose calls it all
		// described. The return address must lie in the scope.
		vx_dwarf_die *scope = v->die->parent;
		vx_dwarf_die *fn = scope;
		while (fn != nullptr && fn->tag != DW_TAG_subprogram)
			fn = fn->parent;
		during = block_cursor(loc);
		const uint8_t op = during.u_end - during.cursor == 1
		    ? *during.cursor
		    : 0;
		if (v->die->tag != DW_TAG_formal_parameter || op < 0x50 ||
		    op > 0x6f || fn == nullptr ||
		    !(vx_dwarf_die_flag(fn, VX_DWARF_CS_AT_ALL_CALLS) ||
		        vx_dwarf_die_flag(fn, VX_DWARF_CS_AT_ALL_CALLS_5)) ||
		    !vx_dwarf_die_covers_pc(scope, ret_pc, v->dwarf, v->c_base))
			return;
	} else if (loc.attribute->form_class & VX_DWARF_CLASS_OFFSET) {
		const vx_dwarf_section &sec = v->dwarf->debug_loc;
		if (sec.start == nullptr ||
		    loc.die->value >= uint64_t(sec.end - sec.start))
			return;
		vx_dwarf_cursor list = {
		    sec.start, sec.start + loc.die->value, sec.end, sec.end};
		vx_dwarf_cursor after;
		if (!vx_dwarf_loc_find(list, v->dwarf, v->c_base, pc, &during) ||
		    !vx_dwarf_loc_find(
		        list, v->dwarf, v->c_base, ret_pc, &after) ||
		    during.u_end - during.cursor != after.u_end - after.cursor ||
		    memcmp(during.cursor, after.cursor,
		        size_t(during.u_end - during.cursor)) != 0)
			return;
	} else {
		return;
	}
	uint32_t slots = 0;
	uint16_t vectors = 0;
	location_registers(during, &slots, &vectors);
	cursor->registers.carried &= ~slots;
	cursor->registers.vectors_kept |= vectors;
}

// A working cursor for the variable's context: a frame lends its frame
// base and CFA.
vx_unwind_cursor
context_cursor(vx_variable *v)
{
	vx_unwind_cursor c = {};
	vx_unwind_cursor *base = vx_variable_cursor(v);
	if (base != nullptr)
		c = *base;
	if (v->context.type == VX_VARIABLE_CONTEXT_FRAME &&
	    v->context.context != nullptr) {
		auto *f = static_cast<vx_frame *>(v->context.context);
		c.fb = f->frame_base;
		c.cfa = f->cfa;
		c.flags |= VX_UNWIND_FRAME;
	}
	// A thread's own cursor holds only the registers the target stored;
	// a variable of the thread evaluates with the thread attached, so that
	// thread-local locations resolve.
	if (v->context.type == VX_VARIABLE_CONTEXT_THREAD &&
	    v->context.context != nullptr) {
		auto *t = static_cast<vx_thread *>(v->context.context);
		c.thread = t;
		c.process = t->process;
		c.flags |= VX_UNWIND_THREAD;
	}
	return c;
}

bool
signed_char(vx_type *t)
{
	vx_type *b = vx_type_base(t);
	return b != nullptr && b->h.kind == VX_TYPE_KIND_BASE &&
	    b->encoding.value == DW_ATE_signed_char;
}

void
inherit(vx_variable *out, vx_variable *from)
{
	out->context = from->context;
	out->dwarf = from->dwarf;
	out->c_base = from->c_base;
}

bool
add_member(
    vx_variable *v, const vx_type_tuple &field, uint32_t inheritance_offset)
{
	vx_variable_tuple &tpl = v->value.v.tpl;
	// Bases sharing their bases repeat their members once per path: a
	// crafted hierarchy would repeat them without end.
	if (tpl.length >= kMaxMembers) {
		vx_log_error("Structure has more than %u members.\n",
		    unsigned(kMaxMembers));
		return false;
	}
	if (tpl.length == tpl.capacity) {
		uint32_t cap = tpl.capacity * 2 + 2;
		auto *n = static_cast<vx_variable *>(
		    realloc(tpl.variable, cap * sizeof(vx_variable)));
		if (n == nullptr) {
			vx_log_error("Failed to allocate member.\n");
			return false;
		}
		tpl.variable = n;
		tpl.capacity = cap;
	}
	vx_variable *m = &tpl.variable[tpl.length++];
	memset(m, 0, sizeof *m);
	m->parent = v;
	m->type = field.type;
	m->name = field.label;
	m->die = field.die;
	inherit(m, v);
	m->inheritance_offset = inheritance_offset;
	switch (field.die != nullptr ? field.die->accessibility : 0) {
	case 1:
		m->accessibility = VX_VARIABLE_ACCESS_PUBLIC;
		break;
	case 2:
		m->accessibility = VX_VARIABLE_ACCESS_PROTECTED;
		break;
	case 3:
		m->accessibility = VX_VARIABLE_ACCESS_PRIVATE;
		break;
	default:
		m->accessibility = VX_VARIABLE_ACCESS_NONE;
	}
	return true;
}

bool
add_parents(vx_variable *v, vx_type *type, uint64_t child_base,
    vx_unwind_cursor *cursor, unsigned depth, uint32_t *entered)
{
	// Each base entered counts, as each member does: bases without
	// members shared along many paths are bounded too.
	if (++*entered > kMaxMembers) {
		vx_log_error("Base classes of %s are too many\n",
		    type->name ? type->name : "<anonymous>");
		return false;
	}
	if (depth >= kMaxBaseDepth) {
		vx_log_error("Base classes of %s nest too deep\n",
		    type->name ? type->name : "<anonymous>");
		return false;
	}
	for (uint32_t i = 0; i < type->k.tpl.parents.length; i++) {
		const vx_type_parent &p = type->k.tpl.parents.parent[i];
		uint64_t parent_base = child_base;
		if (is_constant(p.offset)) {
			parent_base += p.offset.die->value;
		} else if (is_block(p.offset)) {
			vx_dwarf_cursor c = block_cursor(p.offset);
			vx_dwarf_expr_value pre = {
			    VX_DWARF_EXPR_F_MEMORY, child_base};
			auto *e = new struct vx_dwarf_expr();
			vx_error err = {};
			uint64_t addr = 0;
			bool ok = vx_dwarf_expr_dwarf(e, v->dwarf, &c, cursor,
			              &pre, 1, nullptr, &err) &&
			    vx_dwarf_expr_ull(
			        e, &addr, VX_DWARF_EXPR_F_MEMORY, &err);
			delete e;
			if (!ok) {
				vx_log_warning("[%s <- %s] Failed to evaluate "
				               "inheritance offset\n",
				    type->name ? type->name : "",
				    p.type->name ? p.type->name : "");
				continue;
			}
			parent_base = addr;
		}
		vx_type *pt = vx_type_base(p.type);
		if (pt == nullptr || pt->h.kind != VX_TYPE_KIND_TUPLE)
			continue;
		for (uint32_t f = 0; f < pt->k.tpl.fields.length; f++)
			if (!add_member(v, pt->k.tpl.fields.field[f],
			        static_cast<uint32_t>(
			            parent_base - v->address)))
				return false;
		if (!add_parents(
		        v, pt, parent_base, cursor, depth + 1, entered))
			return false;
	}
	return true;
}

// The bytes of a value made of pieces, and which of their bits are known.
constexpr uint64_t kMaxComposed = 4096; // bytes of a value made of pieces
constexpr uint64_t kComposedPad = 32;   // readers read up to 32 bytes

} // namespace

struct vx_variable_composed {
	uint64_t size;
	// `size` bytes, kComposedPad zero bytes, then one byte a bit of the
	// value: 1 where the bit is known.
	uint8_t data[];
};

namespace {

uint8_t *
composed_known(vx_variable_composed *c)
{
	return c->data + c->size + kComposedPad;
}

// Whether bits [from, from + n) of the value are all known.
bool
composed_whole(vx_variable_composed *c, uint64_t from, uint64_t n)
{
	if (from > c->size * 8 || n > c->size * 8 - from)
		return false;
	const uint8_t *known = composed_known(c);
	for (uint64_t i = 0; i < n; i++)
		if (!known[from + i])
			return false;
	return true;
}

// A location that is an address in memory: an address computed and then
// marked the value (DW_OP_breg7 8, DW_OP_stack_value) is the value, and
// the variable lives at no address.
bool
at_address(const vx_dwarf_expr_value &t)
{
	return (t.flags & VX_DWARF_EXPR_F_MEMORY) &&
	    !(t.flags & VX_DWARF_EXPR_F_VALUE);
}

// The bytes the pieces on the stack cover; 0 without pieces.
uint64_t
pieces_size(const struct vx_dwarf_expr *e)
{
	uint64_t bits = 0;
	for (unsigned i = 0; i < e->head; i++) {
		const vx_dwarf_expr_value &m = e->stack[i];
		if (m.flags & VX_DWARF_EXPR_F_PIECE)
			bits += (m.flags & VX_DWARF_EXPR_F_BITS)
			    ? std::min<uint64_t>(m.value, kMaxComposed * 8)
			    : std::min<uint64_t>(m.value, kMaxComposed) * 8;
	}
	return (bits + 7) / 8;
}

// The bytes a piece's location gives: `n` bits from bit `from` of what it
// locates, into `out` (bytes) with `known` set per bit. Nothing is known
// of a piece whose place does not read (no value is made up).
void
piece_bits(const vx_dwarf_expr_value &loc, vx_unwind_cursor *cursor,
    uint64_t from, uint64_t n, uint8_t *out, uint8_t *known, uint64_t at)
{
	std::vector<uint8_t> src;
	uint64_t have = 0; // bits of src that hold the value
	if (loc.flags & VX_DWARF_EXPR_F_ENTRY)
		return; // a value at entry stays with its caller
	if (loc.flags & (VX_DWARF_EXPR_F_VALUE | VX_DWARF_EXPR_F_REGISTER)) {
		uint64_t word = loc.value;
		if (!(loc.flags & VX_DWARF_EXPR_F_VALUE) &&
		    (!(cursor->flags & VX_UNWIND_REGISTERS) ||
		        !vx_unwind_register(cursor, loc.value, &word)))
			return;
		src.resize(8);
		memcpy(src.data(), &word, 8);
		have = 64;
		// An integer converted to 16 bytes: its upper half is its
		// sign's, or zero.
		if ((loc.flags & VX_DWARF_EXPR_F_WIDE) &&
		    (loc.flags & VX_DWARF_EXPR_F_VALUE)) {
			const bool negative = (loc.flags & VX_DWARF_EXPR_F_SIGNED) &&
			    (word >> 63) != 0;
			src.resize(16, negative ? 0xff : 0x00);
			have = 128;
		}
	} else if (loc.flags & VX_DWARF_EXPR_F_BLOCK) {
		if (loc.extent == 0)
			return;
		const auto *p = reinterpret_cast<const uint8_t *>(
		    static_cast<uintptr_t>(loc.value));
		src.assign(p, p + loc.extent);
		have = uint64_t{loc.extent} * 8;
	} else {
		// An address: the piece's bytes are in memory there.
		if (from / 8 > kMaxComposed || cursor->process == nullptr)
			return;
		const uint64_t first = from / 8;
		const uint64_t bytes = (from % 8 + n + 7) / 8;
		src.resize(bytes);
		vx_error err = {};
		if (vx_process_read(cursor->process, loc.value + first,
		        src.data(), bytes, &err) != ssize_t(bytes))
			return;
		from %= 8;
		have = bytes * 8;
	}
	for (uint64_t i = 0; i < n && from + i < have; i++) {
		const uint64_t b = from + i, to = at + i;
		const bool bit = (src[b / 8] >> (b % 8)) & 1;
		out[to / 8] = uint8_t((out[to / 8] & ~(1u << (to % 8))) |
		    (unsigned(bit) << (to % 8)));
		known[to] = 1;
	}
}

// A value of `size` bytes composed from the pieces on the stack, each
// piece from its own place; bits of no piece, or of an empty one, are not
// known. Null when out of memory or larger than the bound.
vx_variable_composed *
compose(const struct vx_dwarf_expr *e, vx_unwind_cursor *cursor, uint64_t size)
{
	if (size == 0 || size > kMaxComposed)
		return nullptr;
	auto *c = static_cast<vx_variable_composed *>(calloc(
	    1, sizeof(vx_variable_composed) + size + kComposedPad + size * 8));
	if (c == nullptr)
		return nullptr;
	c->size = size;
	uint64_t at = 0; // bits placed so far
	for (unsigned i = 0; i < e->head && at < size * 8; i++) {
		const vx_dwarf_expr_value &m = e->stack[i];
		if (!(m.flags & VX_DWARF_EXPR_F_PIECE))
			continue;
		const bool bits = m.flags & VX_DWARF_EXPR_F_BITS;
		uint64_t n =
		    bits ? m.value : (m.value > size ? size * 8 : m.value * 8);
		if (n > size * 8 - at)
			n = size * 8 - at;
		// The piece's place is the entry below its marker; another
		// marker there (or none) leaves the piece empty.
		if (i > 0 && !(e->stack[i - 1].flags & VX_DWARF_EXPR_F_PIECE))
			piece_bits(e->stack[i - 1], cursor, bits ? m.extent : 0,
			    n, c->data, composed_known(c), at);
		at += n;
	}
	return c;
}

void
composed_release(vx_variable *v)
{
	if (v->composed != nullptr &&
	    (v->parent == nullptr || v->parent->composed != v->composed))
		free(v->composed);
	v->composed = nullptr;
	v->composed_at = 0;
}

// The composed bytes of `v` as the readers' block, after checking that
// the bits its type reads are known.
bool
composed_place(vx_variable *v, struct vx_dwarf_expr *e,
    vx_dwarf_debug_class cls, vx_unwind_cursor *cursor, unsigned n_bit,
    bool whole)
{
	vx_variable_composed *c = v->composed;
	const uint64_t bytes = (n_bit + 7) / 8;
	if (v->composed_at > c->size || bytes > c->size - v->composed_at)
		return fail(v, "member lies outside its composed value");
	uint64_t from = v->composed_at * 8, n = n_bit;
	if (v->bit_size != 0) {
		if (v->bit_size + v->bit_offset > n_bit)
			return fail(v, "invalid bit field");
		from += n_bit - v->bit_offset - v->bit_size;
		n = v->bit_size;
	}
	if (whole && !composed_whole(c, from, n))
		return fail(v, "no location for this part of the value");
	vx_dwarf_expr_value x = {VX_DWARF_EXPR_F_BLOCK,
	    static_cast<uint64_t>(
	        reinterpret_cast<uintptr_t>(c->data + v->composed_at)),
	    uint32_t(bytes)};
	vx_dwarf_expr_set(e, &x, 1, cls, cursor);
	return true;
}

} // namespace

vx_unwind_cursor *
vx_variable_cursor(vx_variable *v)
{
	switch (v->context.type) {
	case VX_VARIABLE_CONTEXT_FRAME:
		return v->context.context
		    ? &static_cast<vx_frame *>(v->context.context)->cursor
		    : nullptr;
	case VX_VARIABLE_CONTEXT_THREAD:
		return v->context.context
		    ? &static_cast<vx_thread *>(v->context.context)->cursor
		    : nullptr;
	case VX_VARIABLE_CONTEXT_PROCESS:
		return v->context.context
		    ? &static_cast<vx_process *>(v->context.context)->cursor
		    : nullptr;
	}
	return nullptr;
}

vx_process *
vx_variable_process(vx_variable *v)
{
	if (v->context.type == VX_VARIABLE_CONTEXT_THREAD && v->context.context)
		return static_cast<vx_thread *>(v->context.context)->process;
	if (v->context.type == VX_VARIABLE_CONTEXT_PROCESS)
		return static_cast<vx_process *>(v->context.context);
	return nullptr;
}

vx_thread *
vx_variable_thread(vx_variable *v)
{
	return v->context.type == VX_VARIABLE_CONTEXT_THREAD
	    ? static_cast<vx_thread *>(v->context.context)
	    : nullptr;
}

const char *
vx_variable_cu_name(vx_variable *v)
{
	return v->context.type == VX_VARIABLE_CONTEXT_FRAME
	    ? nullptr
	    : v->context.cu_name;
}
const char *
vx_variable_obj_name(vx_variable *v)
{
	return v->context.type == VX_VARIABLE_CONTEXT_FRAME
	    ? nullptr
	    : v->context.obj_name;
}

namespace {

// Whether a pointer-to-member type points to a member function.
bool
member_function_pointer(vx_type *ptm)
{
	vx_type *target = vx_dwarf_die_type_get(ptm->die);
	vx_type *tb = target != nullptr ? vx_type_base(target) : nullptr;
	return tb != nullptr && tb->h.kind == VX_TYPE_KIND_FUNCTION;
}

// A base type whose value no scalar holds, read from its bytes by its own
// reader: an integer wider than 64 bits, a 16-bit float.
bool
read_in_place(vx_type *base)
{
	if (base->h.kind != VX_TYPE_KIND_BASE)
		return false;
	switch (base->encoding.value) {
	case DW_ATE_boolean:
	case DW_ATE_unsigned:
	case DW_ATE_unsigned_char:
	case DW_ATE_UTF:
	case DW_ATE_signed:
	case DW_ATE_signed_char:
		return base->encoding.n_bit > 64;
	case DW_ATE_float:
		return base->encoding.n_bit == 16;
	}
	return false;
}

// Whether a constant of at most 8 bytes gives a 16-byte integer whole:
// a signed or unsigned LEB128 by its sign, a fixed-size constant whose
// top bit is clear (either sign extends it with zeros). A fixed-size one
// with its top bit set says nothing of the upper half.
bool
wide_constant(vx_type *base, const vx_dwarf_attr_pair &cv)
{
	if (!read_in_place(base) || base->encoding.value == DW_ATE_float)
		return false;
	unsigned bytes = 0;
	switch (cv.attribute->form) {
	case DW_FORM_sdata:
		return true;
	case DW_FORM_udata:
		return (cv.die->value >> 63) == 0;
	case DW_FORM_data1:
		bytes = 1;
		break;
	case DW_FORM_data2:
		bytes = 2;
		break;
	case DW_FORM_data4:
		bytes = 4;
		break;
	case DW_FORM_data8:
		bytes = 8;
		break;
	default:
		return false;
	}
	return ((cv.die->value >> (bytes * 8 - 1)) & 1) == 0;
}

// An array read whole is at most this large; a longer one (its lengths
// read from a frame the DWARF may have made up) is not read.
constexpr uint64_t kMaxArrayBytes = uint64_t{1} << 24;
// Dimensions of one array.
constexpr unsigned kMaxDimensions = 64;

bool
has_frame_bounds(const vx_type *base)
{
	for (const vx_type_arr *d = &base->k.arr; d != nullptr; d = d->dim)
		if (d->ub.die != nullptr)
			return true;
	return false;
}

// The number a dimension's bound gives, read in the array's frame: the
// value of the variable or parameter it refers to (an integer), or the
// value its expression computes. False when it is not established.
bool
frame_bound(vx_variable *array, const vx_type_arr *d, vx_dwarf *dwarf,
    int64_t *out)
{
	const vx_dwarf_attr_pair &b = d->ub;
	if (b.attribute->form_class & VX_DWARF_CLASS_REFERENCE) {
		vx_dwarf_die *die = vx_dwarf_die_get(dwarf, b.die->value);
		if (die == nullptr || (die->tag != DW_TAG_variable &&
		                          die->tag != DW_TAG_formal_parameter))
			return false;
		vx_dwarf_die *source = die;
		if (!(die->flags & (VX_DIE_LOCATION | VX_DIE_CONST_VALUE)) &&
		    (die->flags & VX_DIE_ABSTRACT_ORIGIN)) {
			vx_dwarf_die *origin = vx_dwarf_die_abstract_origin(die);
			if (origin != nullptr)
				source = origin;
		}
		vx_variable n = {};
		n.type = vx_dwarf_die_type_get(die);
		// An integer only: a bound of an array type would read its
		// own bounds again.
		vx_type *nb = n.type != nullptr ? vx_type_base(n.type) : nullptr;
		if (nb == nullptr || (nb->h.kind != VX_TYPE_KIND_BASE &&
		                         nb->h.kind != VX_TYPE_KIND_ENUM))
			return false;
		n.context = array->context;
		n.die = die;
		n.dwarf = die->dwarf != nullptr ? die->dwarf : dwarf;
		n.c_base = array->c_base;
		n.location.flags = source->flags;
		n.location.value = source->location;
		bool ok = vx_variable_value(&n);
		if (ok && (n.value.type == VX_VARIABLE_TYPE_LL ||
		              n.value.type == VX_VARIABLE_TYPE_ENUM))
			*out = n.value.v.ll;
		else if (ok && n.value.type == VX_VARIABLE_TYPE_ULL)
			*out = static_cast<int64_t>(n.value.v.ull);
		else
			ok = false;
		vx_variable_deinit(&n);
		return ok;
	}
	vx_unwind_cursor cursor = context_cursor(array);
	entry_context entry = {array, &cursor};
	auto *e = new struct vx_dwarf_expr();
	e->unit = array->die != nullptr ? array->die->cu : nullptr;
	if (array->context.type == VX_VARIABLE_CONTEXT_FRAME) {
		e->entry_resolve = entry_register_value;
		e->entry_data_resolve = entry_data_value;
		e->entry_arg = &entry;
	}
	vx_dwarf_cursor c = block_cursor(b);
	vx_error err = {};
	bool ok = vx_dwarf_expr_dwarf(
	              e, dwarf, &c, &cursor, nullptr, 0, nullptr, &err) &&
	    e->head > 0;
	uint64_t value = 0;
	if (ok) {
		// The expression computes the number: a register named
		// alone gives its contents.
		const vx_dwarf_expr_value &t = e->stack[e->head - 1];
		if (t.flags & VX_DWARF_EXPR_F_REGISTER)
			ok = (cursor.flags & VX_UNWIND_REGISTERS) &&
			    vx_unwind_register(&cursor, t.value, &value);
		else if ((t.flags &
		             (VX_DWARF_EXPR_F_VALUE |
		                 VX_DWARF_EXPR_F_MEMORY)) &&
		    !(t.flags &
		        (VX_DWARF_EXPR_F_FLOAT | VX_DWARF_EXPR_F_WIDE |
		            VX_DWARF_EXPR_F_ENTRY)) &&
		    !((t.flags & VX_DWARF_EXPR_F_TYPED) && t.size == 0))
			value = t.value;
		else
			ok = false;
	}
	delete e;
	*out = static_cast<int64_t>(value);
	return ok;
}

// The array type of a variable whose lengths its frame holds, those
// lengths read: one type per array type and lengths, kept with the
// DWARF. Null when a length is not established or the array is larger
// than is read.
vx_type *
sized_array(vx_variable *v, vx_type *base)
{
	vx_dwarf *dwarf = base->dwarf != nullptr ? base->dwarf : v->dwarf;
	if (dwarf == nullptr)
		return nullptr;
	std::vector<uint32_t> lengths;
	const vx_type_arr *last = nullptr;
	for (const vx_type_arr *d = &base->k.arr; d != nullptr; d = d->dim) {
		if (lengths.size() == kMaxDimensions)
			return nullptr;
		last = d;
		if (d->ub.die == nullptr) {
			lengths.push_back(d->end - d->start);
			continue;
		}
		int64_t bound = 0;
		if (!frame_bound(v, d, dwarf, &bound))
			return nullptr;
		// An upper bound of -1 is an empty array.
		const int64_t n = d->count ? bound : bound + 1;
		if (n < 0 || uint64_t(n) > kMaxArrayBytes)
			return nullptr;
		lengths.push_back(static_cast<uint32_t>(n));
	}
	const uint64_t element = vx_type_sizeof(last->type) / 8;
	uint64_t total = element;
	for (uint32_t n : lengths) {
		if (n != 0 && total > kMaxArrayBytes / n)
			return nullptr;
		total *= n;
	}
	if (total > kMaxArrayBytes)
		return nullptr;
	auto key = std::make_pair(base, lengths);
	auto found = dwarf->type.sized.find(key);
	if (found != dwarf->type.sized.end())
		return found->second;
	auto *t = new (std::nothrow) vx_type(*base);
	if (t == nullptr)
		return nullptr;
	t->pp = nullptr;
	t->base = nullptr;
	t->k.arr.dim = nullptr;
	vx_type_arr *to = &t->k.arr;
	size_t i = 0;
	for (const vx_type_arr *d = &base->k.arr; d != nullptr; d = d->dim) {
		if (d != &base->k.arr) {
			to->dim = static_cast<vx_type_arr *>(
			    calloc(1, sizeof(vx_type_arr)));
			if (to->dim == nullptr)
				break;
			to = to->dim;
			*to = *d;
			to->dim = nullptr;
		}
		to->start = 0;
		to->end = lengths[i++];
		to->ub = {};
		to->count = false;
	}
	if (i != lengths.size()) {
		for (vx_type_arr *d = t->k.arr.dim; d != nullptr;) {
			vx_type_arr *next = d->dim;
			free(d);
			d = next;
		}
		delete t;
		return nullptr;
	}
	// A dimension's block: the bytes one of its indices spans, the
	// innermost's its whole extent.
	i = 0;
	for (vx_type_arr *d = &t->k.arr; d != nullptr; d = d->dim, i++) {
		uint64_t block = element;
		for (size_t j = i + 1; j < lengths.size(); j++)
			block *= lengths[j];
		if (d->dim == nullptr)
			block *= lengths[i];
		d->block = static_cast<uint32_t>(block);
	}
	dwarf->type.sized.emplace(key, t);
	return t;
}

} // namespace

bool
vx_variable_value(vx_variable *v)
{
	if (v->state & VX_VARIABLE_STATE_FAILED)
		return false;
	if (v->state & VX_VARIABLE_STATE_READ)
		return true;
	vx_error_clear(&v->error);
	vx_unwind_cursor cursor = context_cursor(v);
	v->bit_offset = v->bit_size = 0;
	composed_release(v);
	if (v->type == nullptr)
		return fail(v, "no type information available");
	vx_type *base = vx_type_base(v->type);
	// A pointer to member has no value of its own kind, but its place is
	// kept so that a reader can show what it points to.
	const bool member_pointer = base->h.kind == VX_TYPE_KIND_BOTTOM &&
	    base->die != nullptr && base->die->tag == DW_TAG_ptr_to_member_type;
	if (base->h.kind == VX_TYPE_KIND_BOTTOM && !member_pointer) {
		v->value.type = VX_VARIABLE_TYPE_BOTTOM;
		v->state |= VX_VARIABLE_STATE_READ;
		return true;
	}
	if (base->h.kind == VX_TYPE_KIND_FUNCTION) {
		v->value.type = VX_VARIABLE_TYPE_FUNCTION;
		v->state |= VX_VARIABLE_STATE_READ;
		return true;
	}
	// An array whose lengths its frame holds reads as an array of those
	// lengths; one whose length is not known is not read.
	if (base->h.kind == VX_TYPE_KIND_ARRAY && has_frame_bounds(base)) {
		vx_type *sized = sized_array(v, base);
		if (sized == nullptr)
			return fail(v, "array bound not established");
		v->type = sized;
		base = sized;
	}
	auto *e = new struct vx_dwarf_expr();
	struct holder {
		struct vx_dwarf_expr *e;
		~holder() { delete e; }
	} hold{e};
	vx_dwarf_debug_class cls =
	    v->dwarf ? v->dwarf->class_ : VX_DWARF_DEBUG_CLASS_64;
	vx_error err = {};
	bool located = false;
	// Values at entry, anywhere in a location, come from the call that
	// entered the frame's function.
	entry_context entry = {v, &cursor};
	e->unit = v->die != nullptr ? v->die->cu : nullptr;
	if (v->context.type == VX_VARIABLE_CONTEXT_FRAME) {
		e->entry_resolve = entry_register_value;
		e->entry_data_resolve = entry_data_value;
		e->entry_arg = &entry;
	}
	auto memory_at = [&](uint64_t address) {
		vx_dwarf_expr_value x = {VX_DWARF_EXPR_F_MEMORY, address};
		vx_dwarf_expr_set(e, &x, 1, cls, &cursor);
		located = true;
	};
	if (v->override_address != 0 || v->reference != 0) {
		memory_at(v->override_address != 0 ? v->override_address
		                                   : v->reference);
	} else if (v->offset != 0) {
		vx_variable *array = v->parent;
		if (array == nullptr)
			abort(); // an element always has its array as parent
		const uint64_t at =
		    v->base + (v->offset - 1) * (vx_type_sizeof(v->type) / 8);
		if (array->composed != nullptr) {
			v->composed = array->composed;
			v->composed_at = array->composed_at + at;
		} else {
			memory_at(array->address + at);
		}
	} else if (v->parent != nullptr && v->parent->composed != nullptr) {
		// A member of a value made of pieces: its bytes are the
		// value's own, at the member's offset.
		vx_dwarf_attr_pair loc;
		uint64_t offset = 0;
		if (die_attr(v->die, 0x6b /* DW_AT_data_bit_offset */, &loc))
			return fail(v,
			    "member located by DW_AT_data_bit_offset is "
			    "unsupported");
		if (die_attr(v->die, DW_AT_data_member_location, &loc)) {
			if (!is_constant(loc))
				return fail(v,
				    "member of a composed value located by an "
				    "expression");
			offset = loc.die->value;
		}
		v->composed = v->parent->composed;
		v->composed_at =
		    v->parent->composed_at + v->inheritance_offset + offset;
		vx_dwarf_attr_pair b;
		if (die_attr(v->die, DW_AT_bit_size, &b))
			v->bit_size = static_cast<uint32_t>(b.die->value);
		if (die_attr(v->die, DW_AT_bit_offset, &b))
			v->bit_offset = static_cast<uint32_t>(b.die->value);
	} else if (v->parent != nullptr) {
		if (v->parent->address == 0)
			return fail(v, "parent lacks memory location");
		uint64_t start = v->parent->address + v->inheritance_offset;
		vx_dwarf_attr_pair loc;
		if (die_attr(v->die, 0x6b /* DW_AT_data_bit_offset */, &loc))
			return fail(v,
			    "member located by DW_AT_data_bit_offset is "
			    "unsupported");
		if (!die_attr(v->die, DW_AT_data_member_location, &loc)) {
			memory_at(start);
		} else if (is_constant(loc)) {
			memory_at(start + loc.die->value);
		} else if (is_block(loc)) {
			vx_dwarf_cursor c = block_cursor(loc);
			vx_dwarf_expr_value pre = {
			    VX_DWARF_EXPR_F_MEMORY, start};
			if (!vx_dwarf_expr_dwarf(e, v->dwarf, &c, &cursor, &pre,
			        1, nullptr, &v->error)) {
				vx_log_error(
				    "Failed to evaluate location: %s\n",
				    vx_error_message(&v->error));
				v->state |= VX_VARIABLE_STATE_FAILED;
				return false;
			}
			located = true;
		}
		vx_dwarf_attr_pair b;
		if (die_attr(v->die, DW_AT_bit_size, &b))
			v->bit_size = static_cast<uint32_t>(b.die->value);
		if (die_attr(v->die, DW_AT_bit_offset, &b))
			v->bit_offset = static_cast<uint32_t>(b.die->value);
	} else if (v->location.flags & VX_DIE_LOCATION) {
		const vx_dwarf_attr_pair &loc = v->location.value;
		keep_registers(v, &cursor);
		if (is_block(loc)) {
			vx_dwarf_cursor c = block_cursor(loc);
			uint64_t tls = 0;
			if (!vx_dwarf_expr_dwarf(e, v->dwarf, &c, &cursor,
			        nullptr, 0, &tls, &v->error)) {
				v->tls = tls & VX_DWARF_EXPR_TLS;
				v->state |= VX_VARIABLE_STATE_FAILED;
				return false;
			}
			v->tls = tls & VX_DWARF_EXPR_TLS;
			located = true;
		} else if (loc.attribute->form_class & VX_DWARF_CLASS_OFFSET) {
			const vx_dwarf_section &sec = v->dwarf->debug_loc;
			if (sec.start == nullptr ||
			    loc.die->value >= uint64_t(sec.end - sec.start))
				return fail(v,
				    sec.start == nullptr
				        ? "no .debug_loc section"
				        : "no location entry found");
			vx_dwarf_cursor list = {sec.start,
			    sec.start + loc.die->value, sec.end, sec.end};
			if (!vx_dwarf_loc(e, &list, v->dwarf, v->c_base,
			        &cursor, nullptr, 0, &v->error)) {
				v->state |= VX_VARIABLE_STATE_FAILED;
				return false;
			}
			located = true;
		} else {
			return fail(v, "variable location form unsupported",
			    loc.attribute->form);
		}
	} else if (v->location.flags & VX_DIE_CONST_VALUE) {
		const vx_dwarf_attr_pair &cv = v->location.value;
		if (is_constant(cv)) {
			vx_dwarf_expr_value x = {
			    VX_DWARF_EXPR_F_VALUE, cv.die->value};
			if (wide_constant(base, cv))
				x.flags |= VX_DWARF_EXPR_F_WIDE |
				    ((cv.die->value >> 63) != 0
				            ? VX_DWARF_EXPR_F_SIGNED
				            : 0);
			vx_dwarf_expr_set(e, &x, 1, cls, &cursor);
		} else if (cv.attribute->form_class & VX_DWARF_CLASS_BLOCK) {
			// An array's size is its elements'; an array or a
			// structure is composed of the block's bytes, so that
			// its elements and members read from them.
			const bool whole_array =
			    base->h.kind == VX_TYPE_KIND_ARRAY &&
			    base->k.arr.dim == nullptr;
			const bool parts =
			    whole_array || base->h.kind == VX_TYPE_KIND_TUPLE;
			uint64_t want = whole_array
			    ? base->k.arr.block
			    : (vx_type_sizeof(v->type) + 7) / 8;
			// An x87 extended value is given by its 10 bytes.
			const bool extended = base->h.kind ==
			        VX_TYPE_KIND_BASE &&
			    base->encoding.value == DW_ATE_float &&
			    want == 16 && cv.die->length == 10;
			if ((cv.die->length != want && !extended) ||
			    (parts && want == 0) || want > UINT32_MAX)
				return fail(
				    v, "unexpected length", cv.die->length);
			vx_dwarf_expr_value x[2] = {
			    {VX_DWARF_EXPR_F_BLOCK, cv.die->value,
			        uint32_t(cv.die->length)},
			    {VX_DWARF_EXPR_F_PIECE, want, 0}};
			vx_dwarf_expr_set(e, x, parts ? 2 : 1, cls, &cursor);
		} else {
			return fail(v, "unsupported const value form",
			    cv.attribute->form);
		}
		located = true;
	} else {
		return fail(v, "no location associated with variable");
	}
	if (located && pieces_size(e) != 0) {
		// No single place holds the value: its pieces are put
		// together, each read from its own place. A type without a
		// size (a pointer to member) takes the pieces' own.
		uint64_t size = vx_type_sizeof(v->type) / 8;
		v->composed =
		    compose(e, &cursor, size != 0 ? size : pieces_size(e));
		if (v->composed == nullptr)
			return fail(v, "value of pieces unsupported");
	} else if (located && e->head > 0 &&
	    !at_address(e->stack[e->head - 1]) &&
	    (base->h.kind == VX_TYPE_KIND_TUPLE ||
	        base->h.kind == VX_TYPE_KIND_ARRAY ||
	        read_in_place(base))) {
		// A value held whole in a register, computed by the
		// expression or given by its bytes is that value, not its
		// address: its bytes (a register's low bytes, in the target's
		// order) are composed as one piece the size of the type, and
		// members, elements and wide values read from them. Bytes the
		// place does not hold are not known.
		// An array's size is its elements'.
		const uint64_t size = base->h.kind == VX_TYPE_KIND_ARRAY &&
		        base->k.arr.dim == nullptr
		    ? base->k.arr.block
		    : vx_type_sizeof(v->type) / 8;
		if (e->full || size == 0)
			return fail(v, "value outside memory unsupported");
		e->stack[e->head++] = {VX_DWARF_EXPR_F_PIECE, size, 0};
		v->composed = compose(e, &cursor, size);
		if (v->composed == nullptr)
			return fail(v, "value of pieces unsupported");
	}

	unsigned n_bit = base->encoding.n_bit;
	vx_variable_type vt;
	switch (base->h.kind) {
	case VX_TYPE_KIND_ENUM:
		vt = VX_VARIABLE_TYPE_ENUM;
		break;
	case VX_TYPE_KIND_POINTER:
		vt = VX_VARIABLE_TYPE_REFERENCE;
		break;
	case VX_TYPE_KIND_TUPLE:
		vt = VX_VARIABLE_TYPE_TUPLE;
		break;
	case VX_TYPE_KIND_ARRAY:
		vt = VX_VARIABLE_TYPE_ARRAY;
		break;
	case VX_TYPE_KIND_BASE:
		switch (base->encoding.value) {
		case DW_ATE_boolean:
		case DW_ATE_unsigned:
		case DW_ATE_unsigned_char:
		case DW_ATE_UTF:
			vt = VX_VARIABLE_TYPE_ULL;
			break;
		case DW_ATE_signed:
		case DW_ATE_signed_char:
			vt = VX_VARIABLE_TYPE_LL;
			break;
		case DW_ATE_float:
			switch ((n_bit + 7) / 8) {
			case 2:
				// Half precision: no scalar of its kind;
				// vx_variable_small_float reads it in place.
				vt = VX_VARIABLE_TYPE_BOTTOM;
				break;
			case 4:
				vt = VX_VARIABLE_TYPE_FLT;
				break;
			case 8:
				vt = VX_VARIABLE_TYPE_DBL;
				break;
			case 16:
				vt = VX_VARIABLE_TYPE_LDBL;
				break;
			default:
				return fail(v, "unsupported float size", n_bit);
			}
			break;
		case DW_ATE_complex_float:
			switch ((n_bit + 7) / 8) {
			case 8:
				vt = VX_VARIABLE_TYPE_CFLT;
				break;
			case 16:
				vt = VX_VARIABLE_TYPE_CDBL;
				break;
			case 32:
				vt = VX_VARIABLE_TYPE_CLDBL;
				break;
			default:
				return fail(
				    v, "unsupported complex float size", n_bit);
			}
			break;
		default:
			return fail(
			    v, "unsupported encoding", base->encoding.value);
		}
		// An integer wider than the value's 64 bits (__int128): no
		// scalar value; vx_variable_wide_integer reads it in place.
		if ((vt == VX_VARIABLE_TYPE_LL || vt == VX_VARIABLE_TYPE_ULL) &&
		    n_bit > 64) {
			if (n_bit > 128)
				return fail(v, "unsupported bit count", n_bit);
			vt = VX_VARIABLE_TYPE_BOTTOM;
		}
		break;
	case VX_TYPE_KIND_BOTTOM:
		vt = VX_VARIABLE_TYPE_BOTTOM;
		break;
	default:
		return fail(v, "unsupported type");
	}
	if (v->composed != nullptr) {
		// A structure, array or member pointer reads its parts; any
		// other value (an __int128 or _Float16 too) needs all its
		// bits.
		const bool whole = (vt != VX_VARIABLE_TYPE_TUPLE &&
		                       vt != VX_VARIABLE_TYPE_ARRAY &&
		                       vt != VX_VARIABLE_TYPE_BOTTOM) ||
		    read_in_place(base);
		if (!composed_place(
		        v, e, cls, &cursor, whole ? n_bit : 0, whole))
			return false;
		located = true;
	}
	if (!located || e->head == 0)
		return fail(v, "no location associated with variable");
	const vx_dwarf_expr_value &top = e->stack[e->head - 1];
	bool in_memory = at_address(top);
	if (in_memory) {
		v->address = top.value;
		vx_log_debug("Resolved: %#llx (%d)\n",
		    (unsigned long long)v->address, static_cast<int>(vt));
	}
	v->value.type = vt;
	bool ok = true;
	switch (vt) {
	case VX_VARIABLE_TYPE_LL:
		ok = vx_dwarf_expr_value_ll(
		    e, &v->value.v.ll, n_bit, v->bit_size, v->bit_offset, &err);
		break;
	case VX_VARIABLE_TYPE_ULL:
	case VX_VARIABLE_TYPE_REFERENCE:
		ok = vx_dwarf_expr_value_ull(e, &v->value.v.ull, n_bit,
		    v->bit_size, v->bit_offset, &err);
		break;
	case VX_VARIABLE_TYPE_FLT:
		if (v->composed != nullptr && n_bit == 32)
			memcpy(&v->value.v.flt,
			    v->composed->data + v->composed_at, 4);
		else
			ok = vx_dwarf_expr_value_flt(
			    e, &v->value.v.flt, n_bit, &err);
		break;
	case VX_VARIABLE_TYPE_DBL:
		ok = vx_dwarf_expr_value_dbl(e, &v->value.v.dbl, n_bit, &err);
		break;
	case VX_VARIABLE_TYPE_LDBL:
		ok = vx_dwarf_expr_value_ldbl(e, &v->value.v.ldbl, n_bit, &err);
		break;
	case VX_VARIABLE_TYPE_CFLT:
		ok = vx_dwarf_expr_value_cflt(e, v->value.v.cflt, n_bit, &err);
		break;
	case VX_VARIABLE_TYPE_CDBL:
		ok = vx_dwarf_expr_value_cdbl(e, v->value.v.cdbl, n_bit, &err);
		break;
	case VX_VARIABLE_TYPE_CLDBL:
		ok =
		    vx_dwarf_expr_value_cldbl(e, v->value.v.cldbl, n_bit, &err);
		break;
	case VX_VARIABLE_TYPE_ENUM: {
		int64_t value = 0;
		if (vx_type_enum_signed(base)) {
			ok = vx_dwarf_expr_value_ll(
			    e, &value, n_bit, v->bit_size, v->bit_offset, &err);
		} else {
			uint64_t u = 0;
			ok = vx_dwarf_expr_value_ull(
			    e, &u, n_bit, v->bit_size, v->bit_offset, &err);
			value = static_cast<int64_t>(u);
		}
		v->value.v.enm = {nullptr, value};
		for (uint32_t i = 0; ok && i < base->k.en.length; i++)
			if (base->k.en.map[i].value == value) {
				v->value.v.enm.label = base->k.en.map[i].label;
				break;
			}
		break;
	}
	case VX_VARIABLE_TYPE_TUPLE: {
		// A structure outside memory is composed of its bytes
		// above; its place is never a register's value.
		if (!in_memory && v->composed == nullptr)
			return fail(v, "no location for this value");
		v->value.v.tpl = {};
		for (uint32_t i = 0; i < base->k.tpl.fields.length; i++)
			if (!add_member(v, base->k.tpl.fields.field[i], 0))
				return fail(v, "type extraction failure");
		uint32_t entered = 0;
		if (!add_parents(v, base, v->address, &cursor, 0, &entered))
			return fail(v, "failed to process base classes");
		break;
	}
	case VX_VARIABLE_TYPE_ARRAY:
		if (base->k.arr.dim == nullptr && signed_char(base->k.arr.type))
			v->hint |= VX_VARIABLE_HINT_STRING;
		break;
	case VX_VARIABLE_TYPE_BOTTOM:
		// A pointer to member or an integer wider than 64 bits, read in
		// place by its own reader; a pointer to a data member is one
		// word, kept here wherever it lives.
		if (member_pointer && !member_function_pointer(base))
			ok = vx_dwarf_expr_value_ll(
			    e, &v->value.v.ll, 64, 0, 0, &err);
		break;
	default:
		return fail(v, "unsupported type");
	}
	if (!ok) {
		// A failed read may succeed later (memory appears, registers recover).
		v->error = err;
		return false;
	}
	v->state |= VX_VARIABLE_STATE_READ;
	return true;
}

int64_t
vx_variable_enum(vx_variable *v, const char **label)
{
	if (label != nullptr)
		*label = v->value.v.enm.label;
	return v->value.v.enm.value;
}

uint64_t
vx_variable_sizeof(vx_variable *v)
{
	return vx_type_sizeof(v->type);
}

ssize_t
vx_variable_strncpy(char *buffer, vx_variable *v, size_t limit)
{
	uint64_t address = v->address != 0 ? v->address : v->reference;
	if (address == 0 || limit == 0) {
		vx_log_debug("Attempted to dereference variable not in memory: "
		             "%#llx / %#llx\n",
		    (unsigned long long)v->address,
		    (unsigned long long)v->reference);
		return -1;
	}
	vx_unwind_cursor *c = vx_variable_cursor(v);
	vx_error err = {};
	// Read page by page: a short string near the end of its mapping must
	// not fail because bytes past it are unreadable.
	size_t got = 0;
	while (got < limit) {
		size_t chunk = 4096 - ((address + got) % 4096);
		if (chunk > limit - got)
			chunk = limit - got;
		if (vx_process_read(c ? c->process : nullptr, address + got,
		        buffer + got, chunk,
		        &err) != static_cast<ssize_t>(chunk))
			break;
		bool nul = memchr(buffer + got, '\0', chunk) != nullptr;
		got += chunk;
		if (nul)
			break;
	}
	if (got == 0)
		return -1;
	buffer[got - 1] = '\0';
	return static_cast<ssize_t>(strlen(buffer));
}

bool
vx_variable_strnchr(vx_variable *v, size_t limit, char c, size_t *match)
{
	uint64_t address = v->address != 0 ? v->address : v->reference;
	if (address == 0) {
		vx_log_error("Attempted to dereference variable not in memory: "
		             "%#llx / %#llx\n",
		    (unsigned long long)v->address,
		    (unsigned long long)v->reference);
		return false;
	}
	vx_unwind_cursor *cur = vx_variable_cursor(v);
	char buf[4096];
	size_t seen = 0;
	vx_error err = {};
	while (seen < limit) {
		size_t chunk = 4096 - ((address + seen) % 4096);
		if (chunk > limit - seen)
			chunk = limit - seen;
		if (vx_process_read(cur ? cur->process : nullptr,
		        address + seen, buf, chunk,
		        &err) != static_cast<ssize_t>(chunk))
			return false;
		for (size_t i = 0; i < chunk; i++) {
			if (buf[i] == '\0')
				return false;
			if (buf[i] == c) {
				*match = seen + i;
				return true;
			}
		}
		seen += chunk;
	}
	return false;
}

bool
vx_variable_type_deref_at(
    vx_variable *out, vx_variable *v, vx_type *t, uint64_t address)
{
	memset(out, 0, sizeof *out);
	inherit(out, v);
	out->type = t;
	out->die = t != nullptr ? t->die : nullptr;
	out->reference = address;
	out->address = address;
	if (signed_char(t))
		out->hint |= VX_VARIABLE_HINT_STRING;
	vx_log_debug("*[%s] = %#llx\n", v->name ? v->name : "",
	    (unsigned long long)address);
	return true;
}

bool
vx_variable_deref_at(
    vx_variable *out, vx_variable *v, uint64_t address, vx_error *error)
{
	vx_type *b = vx_type_base(v->type);
	if (b == nullptr ||
	    (b->h.kind != VX_TYPE_KIND_POINTER &&
	        b->h.kind != VX_TYPE_KIND_ARRAY)) {
		vx_error_set(error, "dereferencing non-reference", 0);
		return false;
	}
	vx_type *t =
	    b->h.kind == VX_TYPE_KIND_POINTER ? b->k.target : b->k.arr.type;
	return vx_variable_type_deref_at(out, v, t, address);
}

bool
vx_variable_deref(vx_variable *out, vx_variable *v, vx_error *error)
{
	return vx_variable_deref_at(out, v, v->value.v.ull, error);
}

bool
vx_variable_xderef_mask(vx_variable *out, vx_variable *v, uint64_t n,
    uint64_t mask, vx_error *error)
{
	vx_type *b = vx_type_base(v->type);
	uint64_t start;
	if (b != nullptr && b->h.kind == VX_TYPE_KIND_POINTER)
		start = v->value.v
		            .ull; // a pointer's elements start where it points
	else
		start = v->address;
	if (start == 0) {
		vx_log_warning("Dereferencing variable with no address.\n");
		vx_error_set(error, "variable has no address", 0);
		return false;
	}
	if (b == nullptr ||
	    (b->h.kind != VX_TYPE_KIND_POINTER &&
	        b->h.kind != VX_TYPE_KIND_ARRAY)) {
		vx_error_set(error, "dereferencing non-reference", 0);
		return false;
	}
	vx_type *element =
	    b->h.kind == VX_TYPE_KIND_POINTER ? b->k.target : b->k.arr.type;
	uint64_t stride = vx_type_sizeof(element) / 8;
	return vx_variable_deref_at(out, v, (start + n * stride) & mask, error);
}

bool
vx_variable_xderef(
    vx_variable *out, vx_variable *v, uint64_t n, vx_error *error)
{
	return vx_variable_xderef_mask(out, v, n, ~uint64_t{0}, error);
}

bool
vx_variable_array_length(vx_variable *array, uint32_t *length)
{
	if (array->value.type != VX_VARIABLE_TYPE_ARRAY)
		return false;
	*length = vx_type_base(array->type)->k.arr.end;
	return true;
}

bool
vx_variable_array_iterator_init(
    vx_variable_array_iterator *it, vx_variable *array)
{
	if (array->value.type != VX_VARIABLE_TYPE_ARRAY)
		return false;
	vx_type *b = vx_type_base(array->type);
	it->array = array;
	it->arr = &b->k.arr;
	it->offset = 0;
	it->base = 0;
	it->end = b->k.arr.end;
	// The lengths a frame holds were read with the value.
	return !has_frame_bounds(b);
}

vx_variable_array_action
vx_variable_array_iterate(
    vx_variable_array_iterator *it, vx_variable *element, uint32_t *offset)
{
	if (it->offset >= it->end)
		return VX_VARIABLE_ARRAY_END;
	if (offset != nullptr)
		*offset = it->offset;
	if (it->arr->dim != nullptr) {
		it->offset++;
		return VX_VARIABLE_ARRAY_NEST;
	}
	memset(element, 0, sizeof *element);
	element->parent = it->array;
	element->type = it->arr->type;
	inherit(element, it->array);
	element->base = it->base;
	element->offset = it->offset + 1 - it->arr->start;
	if (signed_char(element->type))
		element->hint |= VX_VARIABLE_HINT_STRING;
	it->offset++;
	return VX_VARIABLE_ARRAY_VALUE;
}

bool
vx_variable_array_iterator_nest(
    vx_variable_array_iterator *n, vx_variable_array_iterator *parent)
{
	if (parent->arr->dim == nullptr || parent->offset == 0)
		return false;
	n->array = parent->array;
	n->arr = parent->arr->dim;
	n->offset = 0;
	n->end = n->arr->end;
	n->base = (parent->offset - 1) * parent->arr->block + parent->base;
	return true;
}

vx_variable *
vx_variable_member_get(vx_variable *v, const char *name)
{
	if (v->value.type != VX_VARIABLE_TYPE_TUPLE ||
	    !(v->state & VX_VARIABLE_STATE_READ))
		return nullptr;
	for (uint32_t i = 0; i < v->value.v.tpl.length; i++) {
		vx_variable *m = &v->value.v.tpl.variable[i];
		if (m->name != nullptr && strcmp(m->name, name) == 0)
			return m;
	}
	return nullptr;
}

void
vx_variable_deinit(vx_variable *v)
{
	if (v->value.type == VX_VARIABLE_TYPE_TUPLE &&
	    (v->state & VX_VARIABLE_STATE_READ)) {
		for (uint32_t i = 0; i < v->value.v.tpl.length; i++)
			vx_variable_deinit(&v->value.v.tpl.variable[i]);
		free(v->value.v.tpl.variable);
		v->value.v.tpl = {};
	}
	composed_release(v);
}

void
vx_variable_destroy(vx_variable *v)
{
	vx_variable_deinit(v);
	free(v);
}

namespace {

// The member names and texts of one kind of target list.
struct queue_kind {
	const char *first, *next;
	const char *pointer, *value_type, *entry;
};
const queue_kind kList = {"lh_first", "le_next", "lptr",
    "invalid list value type", "failed to load lentry"};
const queue_kind kTailq = {"tqh_first", "tqe_next", "tqptr",
    "invalid tailq value type", "failed to load tqentry"};

bool
queue_foreach(const queue_kind &kind, vx_variable *head, const char *link_name,
    bool (*cb)(vx_variable *, void *, vx_error *), void *arg, vx_error *error)
{
	vx_error_clear(error);
	vx_variable *pointer = vx_variable_member_get(head, kind.first);
	if (pointer == nullptr)
		return true;
	// The pointer to follow lives in the entry before: two slots, the
	// previous entry released once the next one is taken.
	vx_variable entries[2] = {};
	bool live[2] = {false, false};
	unsigned current = 0;
	bool ok = true;
	for (;;) {
		if (!vx_variable_value(pointer)) {
			vx_log_debug("Failed to load %s @ %#lx\n", kind.pointer,
			    (unsigned long)pointer->address);
			if (error != nullptr &&
			    pointer->error.message != nullptr)
				*error = pointer->error;
			else
				vx_error_set(error, "Unable to load value",
				    pointer->address);
			ok = false;
			break;
		}
		if (pointer->value.v.ull == 0)
			break;
		vx_variable *entry = &entries[current];
		if (!vx_variable_deref(entry, pointer, error)) {
			ok = false;
			break;
		}
		live[current] = true;
		if (live[current ^ 1]) {
			vx_variable_deinit(&entries[current ^ 1]);
			live[current ^ 1] = false;
		}
		if (!vx_variable_value(entry)) {
			vx_error_set(
			    error, "Unable to load value", entry->address);
			ok = false;
			break;
		}
		if (entry->value.type != VX_VARIABLE_TYPE_TUPLE) {
			vx_error_set(error, kind.value_type, entry->address);
			ok = false;
			break;
		}
		if (!cb(entry, arg, error)) {
			ok = false;
			break;
		}
		vx_variable *link = vx_variable_member_get(entry, link_name);
		if (link == nullptr || !vx_variable_value(link) ||
		    (pointer = vx_variable_member_get(link, kind.next)) ==
		        nullptr) {
			vx_error_set(error, kind.entry, entry->address);
			ok = false;
			break;
		}
		current ^= 1;
	}
	for (unsigned i = 0; i < 2; i++)
		if (live[i])
			vx_variable_deinit(&entries[i]);
	return ok;
}

} // namespace

bool
vx_list_foreach(vx_variable *lh, const char *le_name, list_foreach_cb *cb,
    void *arg, vx_error *error)
{
	return queue_foreach(kList, lh, le_name, cb, arg, error);
}

bool
vx_tailq_foreach(vx_variable *tqh, const char *tqe_name, tqh_foreach_cb *cb,
    void *arg, vx_error *error)
{
	return queue_foreach(kTailq, tqh, tqe_name, cb, arg, error);
}

bool
vx_variable_member_function(vx_variable *v, vx_process *p, std::string *out)
{
	vx_type *base = v->type != nullptr ? vx_type_base(v->type) : nullptr;
	if (base == nullptr || base->die == nullptr ||
	    base->die->tag != DW_TAG_ptr_to_member_type ||
	    !vx_variable_value(v) ||
	    (v->composed == nullptr && (v->address == 0 || p == nullptr)))
		return false;
	vx_dwarf_die *ptm = base->die;
	vx_dwarf_die_attr *value;
	const vx_dwarf_attribute *attribute;
	// Only a pointer to a member function: {function or vtable offset
	// + 1, this adjustment}.
	vx_type *target = vx_dwarf_die_type_get(ptm);
	vx_type *tb = target != nullptr ? vx_type_base(target) : nullptr;
	if (tb == nullptr || tb->h.kind != VX_TYPE_KIND_FUNCTION)
		return false;
	uint64_t words[2] = {};
	vx_error e = {};
	if (v->composed != nullptr) {
		if (!composed_whole(
		        v->composed, v->composed_at * 8, sizeof words * 8))
			return false;
		memcpy(words, v->composed->data + v->composed_at, sizeof words);
	} else if (vx_process_read(p, v->address, words, sizeof words, &e) !=
	    static_cast<ssize_t>(sizeof words)) {
		return false;
	}
	if (words[0] == 0) {
		*out = "NULL";
		return true;
	}
	if ((words[0] & 1) == 0) {
		// Not virtual: the function's address, with its symbol.
		vx_unwind_cursor *c = vx_variable_cursor(v);
		if (c == nullptr && p != nullptr)
			c = &p->cursor;
		uint64_t offset = 0;
		const char *name = c != nullptr
		    ? vx_symbol_name_offset(c, words[0], &offset)
		    : nullptr;
		char hex[32];
		snprintf(hex, sizeof hex, "0x%llx",
		    static_cast<unsigned long long>(words[0]));
		*out = hex;
		if (name != nullptr && offset == 0)
			*out += std::string(" <") + name + ">";
		return true;
	}
	// Virtual: the slot of the method in its class's table.
	const uint64_t slot = (words[0] - 1) / 8;
	if (!vx_dwarf_die_attr_get(
	        ptm, DW_AT_containing_type, &value, &attribute))
		return false;
	vx_dwarf_die *cls = vx_dwarf_die_get(ptm->dwarf, value->value);
	if (cls == nullptr)
		return false;
	for (vx_dwarf_die *m = cls->children.first; m != nullptr;
	     m = m->linkage) {
		if (m->tag != DW_TAG_subprogram ||
		    !vx_dwarf_die_attr_get(
		        m, DW_AT_vtable_elem_location, &value, &attribute) ||
		    !(attribute->form_class &
		        (VX_DWARF_CLASS_BLOCK | VX_DWARF_CLASS_EXPRLOC)) ||
		    value->length < 2)
			continue;
		const auto *op = reinterpret_cast<const uint8_t *>(
		    static_cast<uintptr_t>(value->value));
		// DW_OP_constu n, n small: one ULEB128 byte.
		if (op[0] != 0x10 || (op[1] & 0x80) || op[1] != slot)
			continue;
		const char *linkage = nullptr;
		if (vx_dwarf_die_attr_get(
		        m, DW_AT_linkage_name, &value, &attribute) ||
		    vx_dwarf_die_attr_get(
		        m, DW_AT_MIPS_linkage_name, &value, &attribute))
			linkage = reinterpret_cast<const char *>(
			    static_cast<uintptr_t>(value->value));
		int status = -1;
		char *plain = linkage != nullptr
		    ? abi::__cxa_demangle(linkage, nullptr, nullptr, &status)
		    : nullptr;
		if (plain == nullptr)
			return false;
		*out = std::string("&virtual ") + plain;
		free(plain);
		return true;
	}
	return false;
}

namespace {

// The classes a member search has entered, each with the offset it was
// entered at: a class reached again at the same offset (a crafted
// hierarchy whose bases share their bases) is not searched again, and no
// search enters more than kMaxSearched classes in all. Only the bases
// that span the offset are entered.
constexpr size_t kMaxSearched = 4096;
struct member_search {
	std::set<std::pair<vx_dwarf_die *, uint64_t>> entered;
};

// The data member of class DIE `cls` (its bases included) at byte
// `offset`, as "Class::member"; false when none starts there.
bool
member_at(vx_dwarf_die *cls, uint64_t offset, unsigned depth,
    member_search *search, std::string *out)
{
	if (cls == nullptr || depth > kMaxBaseDepth ||
	    search->entered.size() >= kMaxSearched ||
	    !search->entered.emplace(cls, offset).second)
		return false;
	const char *cname = vx_dwarf_die_name(cls);
	for (vx_dwarf_die *m = cls->children.first; m != nullptr;
	     m = m->linkage) {
		if (m->tag != DW_TAG_member)
			continue;
		vx_dwarf_attr_pair loc;
		if (die_attr(m, DW_AT_external, &loc) ||
		    die_attr(m, DW_AT_declaration, &loc))
			continue; // a static member has no offset
		uint64_t at = 0;
		if (die_attr(m, DW_AT_data_member_location, &loc)) {
			if (!is_constant(loc))
				continue;
			at = loc.die->value;
		}
		const char *name = vx_dwarf_die_name(m);
		if (at == offset && name != nullptr && cname != nullptr) {
			*out = std::string(cname) + "::" + name;
			return true;
		}
	}
	for (vx_dwarf_die *m = cls->children.first; m != nullptr;
	     m = m->linkage) {
		vx_dwarf_attr_pair loc;
		if (m->tag != DW_TAG_inheritance ||
		    !die_attr(m, DW_AT_data_member_location, &loc) ||
		    !is_constant(loc) || loc.die->value > offset)
			continue;
		vx_type *t = vx_dwarf_die_type_get(m);
		// A base that ends before the offset holds no member there.
		const uint64_t size = t != nullptr ? vx_type_sizeof(t) / 8 : 0;
		if (size != 0 && offset - loc.die->value >= size)
			continue;
		if (t != nullptr && vx_type_base(t)->die != nullptr &&
		    member_at(vx_type_base(t)->die, offset - loc.die->value,
		        depth + 1, search, out))
			return true;
	}
	return false;
}

} // namespace

bool
vx_variable_member_data(vx_variable *v, std::string *out)
{
	vx_type *base = v->type != nullptr ? vx_type_base(v->type) : nullptr;
	if (base == nullptr || base->die == nullptr ||
	    base->die->tag != DW_TAG_ptr_to_member_type ||
	    member_function_pointer(base) || !vx_variable_value(v))
		return false;
	// The member's offset in its class; a null one is all ones.
	const int64_t offset = v->value.v.ll;
	if (offset == -1) {
		*out = "NULL";
		return true;
	}
	vx_dwarf_die_attr *value;
	const vx_dwarf_attribute *attribute;
	if (offset < 0 ||
	    !vx_dwarf_die_attr_get(
	        base->die, DW_AT_containing_type, &value, &attribute))
		return false;
	vx_dwarf_die *cls = vx_dwarf_die_get(base->die->dwarf, value->value);
	std::string member;
	member_search search;
	if (!member_at(cls, static_cast<uint64_t>(offset), 0, &search,
	        &member))
		return false;
	*out = "&" + member;
	return true;
}

bool
vx_variable_bytes(vx_variable *v, vx_process *p, void *out, uint64_t n)
{
	if (!vx_variable_value(v))
		return false;
	if (v->composed != nullptr) {
		if (v->composed_at > v->composed->size ||
		    n > v->composed->size - v->composed_at ||
		    !composed_whole(v->composed, v->composed_at * 8, n * 8))
			return false;
		memcpy(out, v->composed->data + v->composed_at, n);
		return true;
	}
	vx_error e = {};
	return n == 0 ||
	    (v->address != 0 && p != nullptr &&
	        vx_process_read(p, v->address, out, n, &e) ==
	            static_cast<ssize_t>(n));
}

bool
vx_variable_wide_integer(vx_variable *v, vx_process *p, std::string *out)
{
	vx_type *base = v->type != nullptr ? vx_type_base(v->type) : nullptr;
	if (base == nullptr || base->h.kind != VX_TYPE_KIND_BASE ||
	    base->encoding.n_bit <= 64 || base->encoding.n_bit > 128 ||
	    !vx_variable_value(v))
		return false;
	const unsigned n = base->encoding.n_bit / 8;
	uint8_t bytes[16] = {};
	if (!vx_variable_bytes(v, p, bytes, n))
		return false;
	const bool is_signed = base->encoding.value == DW_ATE_signed ||
	    base->encoding.value == DW_ATE_signed_char;
	unsigned __int128 u = 0;
	memcpy(&u, bytes, n);
	if (is_signed && n < 16 && (bytes[n - 1] & 0x80))
		u |= ~static_cast<unsigned __int128>(0) << (n * 8);
	const bool negative = is_signed && (u >> 127) != 0;
	if (negative)
		u = ~u + 1;
	char digits[48];
	size_t at = sizeof digits;
	digits[--at] = '\0';
	do {
		digits[--at] = static_cast<char>('0' + static_cast<int>(u % 10));
		u /= 10;
	} while (u != 0);
	if (negative)
		digits[--at] = '-';
	*out = digits + at;
	return true;
}

bool
vx_variable_small_float(vx_variable *v, vx_process *p, std::string *out)
{
	vx_type *base = v->type != nullptr ? vx_type_base(v->type) : nullptr;
	if (base == nullptr || base->h.kind != VX_TYPE_KIND_BASE ||
	    base->encoding.value != DW_ATE_float ||
	    base->encoding.n_bit != 16 || !vx_variable_value(v))
		return false;
	uint8_t bytes[2];
	if (!vx_variable_bytes(v, p, bytes, 2))
		return false;
	const unsigned h = bytes[0] | unsigned(bytes[1]) << 8;
	const unsigned exponent = (h >> 10) & 0x1f, fraction = h & 0x3ff;
	const bool negative = h & 0x8000;
	double value;
	if (exponent == 0x1f) {
		*out = fraction != 0 ? (negative ? "-nan(0x" : "nan(0x")
		    : (negative ? "-inf" : "inf");
		if (fraction != 0) {
			char hex[16];
			snprintf(hex, sizeof hex, "%x)", fraction);
			*out += hex;
		}
		return true;
	}
	if (exponent == 0)
		value = ldexp(double(fraction), -24);
	else
		value = ldexp(double(fraction | 0x400), int(exponent) - 25);
	char text[32];
	snprintf(text, sizeof text, "%.5g", negative ? -value : value);
	*out = text;
	return true;
}
