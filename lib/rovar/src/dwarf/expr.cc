#include "rovar/dwarf/expr.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "dwarf/reader.h"
#include "rovar/bf.h"
#include "rovar/process.h"

namespace {

// Evaluations are bounded: backward branches cannot loop for ever.
constexpr unsigned kMaxOperations = 100000;

// A caller-saved register of an outer frame that no unwind rule restored:
// what it holds is not the frame's, and the value is not known.
constexpr const char *kNotSaved = "register not saved by the frame";
// Typed values (DW_OP_const_type, DW_OP_regval_type, DW_OP_deref_type,
// DW_OP_convert, DW_OP_reinterpret, values at entry of typed registers)
// keep their base type through every operation. An operation their types
// do not define is not done, and the value is not established: integer
// arithmetic is never done on a float's bits.
constexpr const char *kDifferentTypes = "operands of different types";
constexpr const char *kFloatOperation =
    "operation not defined on a floating-point value";
constexpr const char *kTypeNotKnown = "base type not known";
constexpr const char *kConversion = "conversion not established";
// Entries that locate a value rather than being one.
constexpr uint32_t kNotNumber =
    VX_DWARF_EXPR_F_REGISTER | VX_DWARF_EXPR_F_PIECE | VX_DWARF_EXPR_F_BLOCK;

struct machine {
	struct vx_dwarf_expr *e;
	const vx_dwarf_expr_context *ctx;
	uint64_t *flags;
	vx_error *error;
	vx_reader r;

	bool
	fail(const char *message, uint64_t code = 0)
	{
		vx_error_set(error, message, code);
		return false;
	}
	bool
	push(uint32_t kind, uint64_t value, uint32_t size = 0)
	{
		e->stack[e->head].flags = kind;
		e->stack[e->head].value = value;
		e->stack[e->head].extent = 0;
		e->stack[e->head].size = size;
		e->head++;
		if (e->head == VX_DWARF_EXPR_STACK)
			e->full = true;
		return true;
	}
	vx_dwarf_expr_value &
	top()
	{
		return e->stack[e->head - 1];
	}
	vx_dwarf_expr_value &
	second()
	{
		return e->stack[e->head - 2];
	}
	bool
	needs(unsigned n)
	{
		return e->head >= n ? true : fail("invalid DWARF expression");
	}
	// Fixed-size operands must lie inside the expression.
	bool
	operand(unsigned size, uint64_t *v)
	{
		if (r.left() < size)
			return fail("invalid DWARF expression");
		*v = r.sized(size);
		return true;
	}
	// The top `n` entries as numbers: a register location (the register
	// itself, not its contents), a piece or a block of bytes is not one,
	// and reading it as one would make up a value or an address.
	bool
	numbers(unsigned n)
	{
		if (!needs(n))
			return false;
		for (unsigned i = 1; i <= n; i++)
			if (e->stack[e->head - i].flags & kNotNumber)
				return fail("invalid DWARF expression");
		return true;
	}
	// The top entry as a number an operation works on by its type: one
	// of 8 bytes at the most (a 16-byte integer, of which an entry holds
	// the low half, is not) whose type is known.
	bool
	sized_number(uint8_t op)
	{
		if (!numbers(1))
			return false;
		const vx_dwarf_expr_value &t = top();
		if (t.flags & VX_DWARF_EXPR_F_WIDE)
			return fail("unsupported operation", op);
		if ((t.flags & VX_DWARF_EXPR_F_TYPED) && t.size == 0)
			return fail(kTypeNotKnown, op);
		return true;
	}
	// The top entry as an address or a condition: an integer, never a
	// float's bits nor a value of a type not known.
	bool
	integral(uint8_t op)
	{
		const vx_dwarf_expr_value &t = top();
		if (t.flags & VX_DWARF_EXPR_F_FLOAT)
			return fail(kFloatOperation, op);
		if ((t.flags & VX_DWARF_EXPR_F_TYPED) && t.size == 0)
			return fail(kTypeNotKnown, op);
		return true;
	}
	bool
	record_register(uint64_t n)
	{
		if (n <= 23)
			e->reg_mask |= uint64_t{1} << n;
		return true;
	}
};

bool
read_memory(vx_unwind_cursor *un, uint64_t address, void *out, size_t size,
    vx_error *error)
{
	ssize_t n = vx_process_read(un->process, address, out, size, error);
	if (n != static_cast<ssize_t>(size)) {
		if (n >= 0)
			vx_error_set(error, "short read", address);
		return false;
	}
	return true;
}

// The bits of IEEE half precision nearest to `d` (ties to even).
uint16_t
half_bits(double d)
{
	const uint16_t sign = std::signbit(d) ? 0x8000 : 0;
	d = std::fabs(d);
	if (std::isnan(d))
		return sign | 0x7e00;
	if (d >= 65520.0)
		return sign | 0x7c00;
	int e = 0;
	const double m = std::frexp(d, &e); // d = m * 2^e, m in [0.5, 1)
	const int exponent = e + 14;
	if (d == 0 || exponent < 1)
		return sign | uint16_t(std::nearbyint(d * 16777216.0));
	long fraction = std::lrint((m * 2 - 1) * 1024);
	int biased = exponent;
	if (fraction == 1024) {
		fraction = 0;
		biased++;
	}
	if (biased >= 31)
		return sign | 0x7c00;
	return sign | uint16_t(biased << 10) | uint16_t(fraction);
}

// The base type at unit offset `offset` of `unit`, when it is an integer
// of at most 8 bytes or of 16: its size and signedness; or a float of 2,
// 4 or 8 bytes: its size, *is_float set.
bool
base_type(vx_dwarf_cu *unit, uint64_t offset, unsigned *size, bool *is_signed,
    bool *is_float)
{
	*is_float = false;
	if (unit == nullptr || unit->dwarf == nullptr)
		return false;
	vx_dwarf_die *die = vx_dwarf_die_get(unit->dwarf, unit->start + offset);
	if (die == nullptr || die->tag != DW_TAG_base_type)
		return false;
	vx_dwarf_die_attr *value;
	const vx_dwarf_attribute *attribute;
	if (!vx_dwarf_die_attr_get(die, DW_AT_encoding, &value, &attribute))
		return false;
	const uint64_t encoding = value->value;
	if (!vx_dwarf_die_attr_get(die, DW_AT_byte_size, &value, &attribute) ||
	    value->value == 0 || (value->value > 8 && value->value != 16))
		return false;
	*size = unsigned(value->value);
	if (*size == 16 && encoding == DW_ATE_float)
		return false;
	switch (encoding) {
	case DW_ATE_float:
		*is_float = true;
		*is_signed = false;
		return *size == 2 || *size == 4 || *size == 8;
	case DW_ATE_signed:
	case DW_ATE_signed_char:
		*is_signed = true;
		return true;
	case DW_ATE_boolean:
	case DW_ATE_unsigned:
	case DW_ATE_unsigned_char:
	case DW_ATE_UTF:
		*is_signed = false;
		return true;
	}
	return false;
}

// A base type as the machine works with it: a float of 2, 4 or 8 bytes or
// an integer of 1 to 8 bytes and its signedness; `known` false for any
// other type, or one not found.
struct base_kind {
	bool known;
	unsigned size;
	bool is_signed, is_float;
};

base_kind
kind_of(const machine &m, uint64_t offset)
{
	base_kind k = {};
	k.known =
	    base_type(m.e->unit, offset, &k.size, &k.is_signed, &k.is_float) &&
	    k.size <= 8;
	return k;
}

// `value` as an integer of `size` bytes: truncated, then extended to 64
// bits by its sign or with zeros.
uint64_t
extend(uint64_t value, unsigned size, bool is_signed)
{
	if (size >= 8)
		return value;
	const unsigned bits = size * 8;
	value &= (uint64_t{1} << bits) - 1;
	if (is_signed && ((value >> (bits - 1)) & 1))
		value |= ~uint64_t{0} << bits;
	return value;
}

// The entry of a value of base type `k` whose bits are `value`'s low
// bytes; of a type not known, the bits as they are.
vx_dwarf_expr_value
typed_value(uint64_t value, const base_kind &k)
{
	if (!k.known)
		return {
		    VX_DWARF_EXPR_F_VALUE | VX_DWARF_EXPR_F_TYPED, value, 0, 0};
	if (k.is_float)
		return {VX_DWARF_EXPR_F_VALUE | VX_DWARF_EXPR_F_TYPED |
		        VX_DWARF_EXPR_F_FLOAT,
		    extend(value, k.size, false), 0, k.size};
	return {VX_DWARF_EXPR_F_VALUE | VX_DWARF_EXPR_F_TYPED |
	        (k.is_signed ? uint32_t{VX_DWARF_EXPR_F_SIGNED} : 0u),
	    extend(value, k.size, k.is_signed), 0, k.size};
}

bool
push_typed(machine &m, uint64_t value, const base_kind &k)
{
	const vx_dwarf_expr_value v = typed_value(value, k);
	return m.push(v.flags, v.value, v.size);
}

// The number a half-precision float's bits stand for.
double
half_value(uint16_t h)
{
	const int exponent = (h >> 10) & 0x1f;
	const int fraction = h & 0x3ff;
	double d;
	if (exponent == 0)
		d = std::ldexp(fraction, -24);
	else if (exponent == 31)
		d = fraction != 0 ? NAN : INFINITY;
	else
		d = std::ldexp(fraction + 1024, exponent - 25);
	return (h & 0x8000) ? -d : d;
}

// The number a float entry's bits (2, 4 or 8 bytes) stand for, exactly.
double
float_number(uint64_t bits, unsigned size)
{
	if (size == 2)
		return half_value(uint16_t(bits));
	if (size == 4) {
		float f;
		uint32_t b = uint32_t(bits);
		memcpy(&f, &b, 4);
		return f;
	}
	double d;
	memcpy(&d, &bits, 8);
	return d;
}

// The bits of the float of `size` bytes nearest to `d`.
uint64_t
float_bits(double d, unsigned size)
{
	if (size == 2)
		return half_bits(d);
	if (size == 4) {
		const float f = float(d);
		uint32_t b;
		memcpy(&b, &f, 4);
		return b;
	}
	uint64_t b;
	memcpy(&b, &d, 8);
	return b;
}

// A float's number as an integer of `k`'s type, truncated toward zero as
// C converts it; false when the integer type cannot hold it (NaN, an
// infinity, out of range), where what the program holds is not known.
bool
float_to_integer(double d, const base_kind &k, uint64_t *out)
{
	if (std::isnan(d))
		return false;
	d = std::trunc(d);
	const int bits = int(k.size * 8);
	if (k.is_signed) {
		const double limit = std::ldexp(1.0, bits - 1);
		if (d < -limit || d >= limit)
			return false;
		*out = extend(uint64_t(int64_t(d)), k.size, true);
		return true;
	}
	if (d < 0 || d >= std::ldexp(1.0, bits))
		return false;
	*out = uint64_t(d);
	return true;
}

// An integer (its 64 bits read by its sign or not) as the float of
// `size` bytes nearest to it.
uint64_t
integer_to_float(uint64_t value, bool is_signed, unsigned size)
{
	if (size == 4) {
		const float f =
		    is_signed ? float(int64_t(value)) : float(value);
		return float_bits(f, 4);
	}
	return float_bits(
	    is_signed ? double(int64_t(value)) : double(value), size);
}

// A value at entry pushed as the type the entry-value operation's
// operand names: a typed register's base type (`typed`, `type`), else
// the generic type. The value the call passed must be of that type: an
// integer or one of no type for an integer (its low bytes), the same
// float for a float.
bool
push_at_entry(
    machine &m, const vx_dwarf_expr_value &got, bool typed, uint64_t type)
{
	if (got.flags & VX_DWARF_EXPR_F_WIDE)
		return m.fail(kDifferentTypes);
	const bool got_typed = got.flags & VX_DWARF_EXPR_F_TYPED;
	if (got_typed && got.size == 0)
		return m.fail(kTypeNotKnown);
	if (!typed) {
		if (got.flags & VX_DWARF_EXPR_F_FLOAT)
			return m.fail(kDifferentTypes);
		return m.push(VX_DWARF_EXPR_F_VALUE |
		        (got.flags & VX_DWARF_EXPR_F_SIGNED),
		    got.value);
	}
	const base_kind k = kind_of(m, type);
	if (!k.known)
		return m.fail(kTypeNotKnown, type);
	if (got_typed &&
	    (bool(got.flags & VX_DWARF_EXPR_F_FLOAT) != k.is_float ||
	        (k.is_float ? got.size != k.size : got.size < k.size)))
		return m.fail(kDifferentTypes);
	return push_typed(m, got.value, k);
}

void
finish(struct vx_dwarf_expr *e)
{
	if (e->head == 2 && e->stack[1].flags == VX_DWARF_EXPR_F_PIECE &&
	    e->stack[1].value == 8)
		e->head = 1;
}

bool
breg(machine &m, uint64_t reg, const char *unsupported)
{
	vx_unwind_cursor *un = m.e->un;
	if (!(un->flags & VX_UNWIND_REGISTERS))
		return m.fail(unsupported);
	int64_t offset = m.r.sleb();
	uint64_t value = 0;
	if (!vx_unwind_register(un, reg, &value))
		return m.fail(vx_unwind_register_carried(un, reg)
		        ? kNotSaved
		        : "invalid register",
		    reg);
	m.record_register(reg);
	return m.push(
	    VX_DWARF_EXPR_F_MEMORY, value + static_cast<uint64_t>(offset));
}

bool
tls(machine &m)
{
	struct vx_dwarf_expr *e = m.e;
	if (m.flags != nullptr)
		*m.flags |= VX_DWARF_EXPR_TLS;
	if (!(e->un->flags & VX_UNWIND_THREAD))
		return m.fail("cannot evaluate thread-local variable without "
		              "thread context");
	if (e->head < 1 ||
	    !(m.top().flags &
	        (VX_DWARF_EXPR_F_MEMORY | VX_DWARF_EXPR_F_VALUE)) ||
	    (m.top().flags & (VX_DWARF_EXPR_F_TYPED | VX_DWARF_EXPR_F_WIDE)))
		return m.fail("invalid DWARF expression");
	if (m.top().flags & VX_DWARF_EXPR_F_MEMORY)
		m.top().value -= m.ctx->relocate;
	uint64_t base = 0;
	if (!vx_thread_tls_base(e->un->thread, m.ctx->link_map, &base, m.error))
		return m.fail("failed to extract TLS base");
	m.top().value += base;
	if (!vx_os_tls_adjust(m.ctx->tls_base, &m.top().value))
		return m.fail("failed to adjust TLS address");
	m.top().flags = VX_DWARF_EXPR_F_MEMORY;
	return true;
}

// The register an entry value's operand names: DW_OP_regN, DW_OP_regx or
// a typed register (DW_OP_regval_type, DW_OP_GNU_regval_type: *typed, and
// its base type), alone.
bool
entry_register(
    const uint8_t *p, uint64_t n, uint64_t *reg, bool *typed, uint64_t *type)
{
	vx_reader r(p, p + n);
	uint8_t op = r.u8();
	if (!r.ok)
		return false;
	*typed = false;
	if (op >= 0x50 && op <= 0x6f)
		*reg = op - 0x50u;
	else if (op == 0x90) // DW_OP_regx
		*reg = r.uleb();
	else if (op == 0xa5 || op == 0xf5) { // the typed register
		*reg = r.uleb();
		*type = r.uleb();
		*typed = true;
	} else
		return false;
	return r.ok && r.left() == 0;
}

// The memory an entry value's operand reads at one register:
// DW_OP_bregN 0 (or DW_OP_bregx N 0), then DW_OP_deref_size S or
// DW_OP_deref (8 bytes).
bool
entry_memory(const uint8_t *p, uint64_t n, uint64_t *reg, unsigned *size)
{
	vx_reader r(p, p + n);
	uint8_t op = r.u8();
	if (!r.ok)
		return false;
	if (op >= 0x70 && op <= 0x8f)
		*reg = op - 0x70u;
	else if (op == 0x92)
		*reg = r.uleb();
	else
		return false;
	if (r.sleb() != 0 || !r.ok)
		return false;
	op = r.u8();
	if (op == 0x06)
		*size = 8;
	else if (op == 0x94)
		*size = r.u8();
	else
		return false;
	return r.ok && r.left() == 0 && *size >= 1 && *size <= 8;
}

bool
entry_value(machine &m)
{
	struct vx_dwarf_expr *e = m.e;
	vx_log_debug("DW_OP_GNU_entry_value\n");
	if (e->entry_resolve != nullptr) {
		// The value at entry, anywhere in the expression: the
		// evaluation goes on in this frame with it.
		uint64_t n = m.r.uleb();
		if (n > m.r.left())
			return m.fail("invalid DWARF expression");
		const uint8_t *sub = m.r.p;
		m.r.p += n;
		uint64_t reg = 0, type = 0;
		unsigned size = 0;
		bool typed = false;
		vx_dwarf_expr_value got = {};
		if (entry_register(sub, n, &reg, &typed, &type)) {
			if (!e->entry_resolve(e->entry_arg, reg, &got, m.error))
				return false;
			e->entry.count++;
			return push_at_entry(m, got, typed, type);
		}
		if (e->entry_data_resolve != nullptr &&
		    entry_memory(sub, n, &reg, &size)) {
			if (!e->entry_data_resolve(
			        e->entry_arg, reg, &got, m.error))
				return false;
			// The bytes the operand reads, of no type: an
			// integer's, never a float's.
			if (got.flags & VX_DWARF_EXPR_F_FLOAT)
				return m.fail(kDifferentTypes);
			if ((got.flags & VX_DWARF_EXPR_F_TYPED) &&
			    got.size == 0)
				return m.fail(kTypeNotKnown);
			uint64_t value = got.value;
			if (size < 8)
				value &= (uint64_t{1} << (size * 8)) - 1;
			e->entry.count++;
			return m.push(VX_DWARF_EXPR_F_VALUE, value);
		}
		return m.fail(
		    "entry value of this form unsupported", n != 0 ? *sub : 0);
	}
	if (e->un->caller == nullptr)
		return m.fail("invalid DWARF expression");
	uint64_t n = m.r.uleb();
	if (n > m.r.left())
		return m.fail("invalid DWARF expression");
	vx_dwarf_cursor sub = {
	    e->cursor.start, m.r.p, e->cursor.end, m.r.p + n};
	m.r.p += n;
	// The sub-machine is large; it lives on the heap rather than doubling
	// the evaluating thread's stack use at each nesting level.
	auto *inner = new (std::nothrow) struct vx_dwarf_expr();
	if (inner == nullptr)
		return m.fail("invalid DWARF expression");
	inner->unit = e->unit;
	bool ok = vx_dwarf_expr(
	    inner, m.ctx, &sub, e->un->caller, nullptr, 0, m.flags, m.error);
	if (ok && inner->head == 0)
		ok = m.fail("invalid DWARF expression");
	if (ok) {
		e->entry.count++;
		e->entry.single_register =
		    n == 1 && *sub.cursor >= 0x50 && *sub.cursor <= 0x6f;
		if (e->entry.single_register) {
			e->entry.reg = *sub.cursor - 0x50u;
			e->entry.rest = {
			    e->cursor.start, m.r.p, e->cursor.end, m.r.end};
		}
		// The value at entry is read in the caller (a register named
		// alone gives its contents there); the evaluation goes on in
		// this frame, whose registers the rest of it reads.
		e->reg_mask |= inner->reg_mask;
		vx_dwarf_expr_value v = inner->stack[inner->head - 1];
		if (v.flags & (VX_DWARF_EXPR_F_PIECE | VX_DWARF_EXPR_F_BLOCK)) {
			ok = m.fail("invalid DWARF expression");
		} else if (v.flags & VX_DWARF_EXPR_F_REGISTER) {
			vx_unwind_cursor *caller = e->un->caller;
			uint64_t value = 0;
			if (!(caller->flags & VX_UNWIND_REGISTERS) ||
			    !vx_unwind_register(caller, v.value, &value))
				ok = m.fail(
				    vx_unwind_register_carried(caller, v.value)
				        ? kNotSaved
				        : "invalid register",
				    v.value);
			v = {VX_DWARF_EXPR_F_VALUE, value, 0, 0};
		}
		if (ok)
			m.push(
			    v.flags | VX_DWARF_EXPR_F_ENTRY, v.value, v.size);
	}
	delete inner;
	return ok;
}

// DW_OP_abs, DW_OP_neg, DW_OP_not and DW_OP_plus_uconst on the top entry:
// an integer's in its type's width (the generic type's in unsigned
// arithmetic, so that INT64_MIN stays itself); a float's sign for the
// first two, nothing else on a float.
bool
unary(machine &m, uint8_t op)
{
	const uint64_t constant = op == 0x23 ? m.r.uleb() : 0;
	if (!m.sized_number(op))
		return false;
	vx_dwarf_expr_value &t = m.top();
	const bool typed = t.flags & VX_DWARF_EXPR_F_TYPED;
	if (t.flags & VX_DWARF_EXPR_F_FLOAT) {
		const uint64_t sign = uint64_t{1} << (t.size * 8 - 1);
		if (op == 0x1f)
			t.value ^= sign;
		else if (op == 0x19)
			t.value &= ~sign;
		else
			return m.fail(kFloatOperation, op);
		return true;
	}
	const bool is_signed = typed && (t.flags & VX_DWARF_EXPR_F_SIGNED);
	uint64_t v = t.value;
	switch (op) {
	case 0x19:
		if ((typed ? is_signed : true) && static_cast<int64_t>(v) < 0)
			v = 0 - v;
		break;
	case 0x1f:
		v = 0 - v;
		break;
	case 0x20:
		v = ~v;
		break;
	default:
		v += constant;
		break;
	}
	t.value = typed ? extend(v, t.size, is_signed) : v;
	return true;
}

// A float binary operation on the bits of two floats of type F; false
// for an operation a float does not define.
template <typename F>
bool
float_binary(uint8_t op, uint64_t a, uint64_t b, uint64_t *out, bool *compare)
{
	F x, y, z;
	memcpy(&x, &a, sizeof x);
	memcpy(&y, &b, sizeof y);
	*compare = true;
	switch (op) {
	case 0x29:
		*out = x == y;
		return true;
	case 0x2a:
		*out = x >= y;
		return true;
	case 0x2b:
		*out = x > y;
		return true;
	case 0x2c:
		*out = x <= y;
		return true;
	case 0x2d:
		*out = x < y;
		return true;
	case 0x2e:
		*out = x != y;
		return true;
	}
	*compare = false;
	switch (op) {
	case 0x1b:
		z = x / y;
		break;
	case 0x1c:
		z = x - y;
		break;
	case 0x1e:
		z = x * y;
		break;
	case 0x22:
		z = x + y;
		break;
	default:
		return false;
	}
	*out = 0;
	memcpy(out, &z, sizeof z);
	return true;
}

// A binary operation of which an operand is typed: both must be of one
// type, and the operation is that type's (float arithmetic on floats; an
// integer's in its width and by its sign). A comparison gives the
// generic type.
bool
typed_binary(machine &m, uint8_t op)
{
	const vx_dwarf_expr_value a = m.second(), b = m.top();
	constexpr uint32_t kType = VX_DWARF_EXPR_F_TYPED |
	    VX_DWARF_EXPR_F_FLOAT | VX_DWARF_EXPR_F_SIGNED;
	if (!(a.flags & b.flags & VX_DWARF_EXPR_F_TYPED) ||
	    ((a.flags ^ b.flags) & kType) || a.size != b.size)
		return m.fail(kDifferentTypes, op);
	if (a.size == 0)
		return m.fail(kTypeNotKnown, op);
	uint64_t out = 0;
	bool compare = false;
	if (a.flags & VX_DWARF_EXPR_F_FLOAT) {
		// Half precision takes no arithmetic here.
		const bool ok = a.size == 4
		    ? float_binary<float>(op, a.value, b.value, &out, &compare)
		    : a.size == 8 &&
		        float_binary<double>(
		            op, a.value, b.value, &out, &compare);
		if (!ok)
			return m.fail(kFloatOperation, op);
	} else {
		const bool is_signed = a.flags & VX_DWARF_EXPR_F_SIGNED;
		const unsigned bits = a.size * 8;
		const uint64_t x = a.value, y = b.value;
		const int64_t sx = static_cast<int64_t>(x),
		              sy = static_cast<int64_t>(y);
		compare = op >= 0x29 && op <= 0x2e;
		switch (op) {
		case 0x1a:
			out = x & y;
			break;
		case 0x1b:
			if (y == 0)
				return m.fail("DW_OP_div by zero");
			out = !is_signed ? x / y
			    : sy == -1   ? 0 - x
			                 : static_cast<uint64_t>(sx / sy);
			break;
		case 0x1c:
			out = x - y;
			break;
		case 0x1d:
			if (y == 0)
				return m.fail("DW_OP_mod by zero");
			out = !is_signed ? x % y
			    : sy == -1   ? 0
			                 : static_cast<uint64_t>(sx % sy);
			break;
		case 0x1e:
			out = x * y;
			break;
		case 0x21:
			out = x | y;
			break;
		case 0x22:
			out = x + y;
			break;
		case 0x24:
			out = y >= bits ? 0 : x << y;
			break;
		case 0x25:
			out = y >= bits ? 0 : extend(x, a.size, false) >> y;
			break;
		case 0x26: {
			const int64_t w =
			    static_cast<int64_t>(extend(x, a.size, true));
			out = static_cast<uint64_t>(
			    y >= bits ? (w < 0 ? -1 : 0) : w >> y);
			break;
		}
		case 0x27:
			out = x ^ y;
			break;
		case 0x29:
			out = x == y;
			break;
		case 0x2a:
			out = is_signed ? sx >= sy : x >= y;
			break;
		case 0x2b:
			out = is_signed ? sx > sy : x > y;
			break;
		case 0x2c:
			out = is_signed ? sx <= sy : x <= y;
			break;
		case 0x2d:
			out = is_signed ? sx < sy : x < y;
			break;
		case 0x2e:
			out = x != y;
			break;
		}
		if (!compare)
			out = extend(out, a.size, is_signed);
	}
	m.e->head--;
	if (compare)
		m.top() = {VX_DWARF_EXPR_F_VALUE, out, 0, 0};
	else
		m.top().value = out;
	return true;
}

// DW_OP_convert: the top entry's number as the base type at unit offset
// `type` (0: the generic type). An integer is truncated and extended by
// its new type's sign; a float becomes the integer C's conversion gives
// where the integer type holds it, an integer the float nearest to it, a
// float the float of the other size nearest to it. A value whose number
// is not known (a type not known, a value of the generic type whose sign
// decides it and is not known) is not converted.
bool
convert(machine &m, uint8_t op, uint64_t type)
{
	if (!m.sized_number(op))
		return false;
	vx_dwarf_expr_value &t = m.top();
	const bool typed = t.flags & VX_DWARF_EXPR_F_TYPED;
	const bool from_float = t.flags & VX_DWARF_EXPR_F_FLOAT;
	if (type == 0) {
		// To the generic type: an integer keeps its 64 bits (and
		// the sign it was read by); a float becomes a signed
		// integer of 64 bits.
		if (from_float) {
			uint64_t value = 0;
			if (!float_to_integer(float_number(t.value, t.size),
			        {true, 8, true, false}, &value))
				return m.fail(kConversion, op);
			t = {VX_DWARF_EXPR_F_VALUE | VX_DWARF_EXPR_F_SIGNED,
			    value, 0, 0};
			return true;
		}
		t.flags &= ~VX_DWARF_EXPR_F_TYPED;
		t.size = 0;
		return true;
	}
	unsigned size = 0;
	bool is_signed = false, is_float = false;
	if (!base_type(m.e->unit, type, &size, &is_signed, &is_float))
		return m.fail(kTypeNotKnown, type);
	// An integer's sign: its type's, a signed constant's; a value of
	// the generic type with its top bit clear reads the same by either.
	const bool from_signed = (t.flags & VX_DWARF_EXPR_F_SIGNED) != 0;
	const bool sign_known = typed || from_signed || (t.value >> 63) == 0;
	if (size == 16) {
		// To a 16-byte integer: the 64 bits extended as the type
		// they had says (by their sign, or with zeros); a value of
		// the generic type, whose signedness is not known, or a
		// float, is not converted.
		if (!typed || from_float)
			return m.fail(kConversion, op);
		t.flags = VX_DWARF_EXPR_F_VALUE | VX_DWARF_EXPR_F_WIDE |
		    (t.flags & VX_DWARF_EXPR_F_SIGNED);
		t.size = 0;
		return true;
	}
	const base_kind k = {true, size, is_signed, is_float};
	uint64_t value = t.value;
	if (from_float && is_float) {
		value = float_bits(float_number(t.value, t.size), size);
	} else if (from_float) {
		if (!float_to_integer(float_number(t.value, t.size), k, &value))
			return m.fail(kConversion, op);
	} else if (is_float) {
		if (!sign_known)
			return m.fail(kConversion, op);
		value = integer_to_float(t.value, from_signed, size);
	}
	t = typed_value(value, k);
	return true;
}

// DW_OP_reinterpret: the top entry's bits as the base type at unit offset
// `type` (0: the generic type), of the same size.
bool
reinterpret(machine &m, uint8_t op, uint64_t type)
{
	if (!m.sized_number(op))
		return false;
	vx_dwarf_expr_value &t = m.top();
	const bool typed = t.flags & VX_DWARF_EXPR_F_TYPED;
	const unsigned address_size =
	    m.e->class_ == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4;
	const unsigned from = typed ? t.size : address_size;
	if (type == 0) {
		if (from != address_size)
			return m.fail(kDifferentTypes, op);
		t = {VX_DWARF_EXPR_F_VALUE, extend(t.value, from, false), 0, 0};
		return true;
	}
	const base_kind k = kind_of(m, type);
	if (!k.known)
		return m.fail(kTypeNotKnown, type);
	if (k.size != from)
		return m.fail(kDifferentTypes, op);
	t = typed_value(t.value, k);
	return true;
}

// Runs one operation; *done ends the evaluation successfully.
bool
step(machine &m, uint8_t op, bool *done)
{
	struct vx_dwarf_expr *e = m.e;
	vx_reader &r = m.r;
	uint64_t v = 0;
	switch (op) {
	case 0x03: // DW_OP_addr
		if (!m.operand(
		        e->class_ == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4, &v))
			return false;
		v += m.ctx->relocate;
		if (e->class_ != VX_DWARF_DEBUG_CLASS_64)
			v &= 0xffffffffu;
		return m.push(VX_DWARF_EXPR_F_MEMORY, v);
	case 0x06: { // DW_OP_deref
		if (!m.numbers(1) || !m.integral(op))
			return false;
		uint64_t addr = m.top().value;
		e->head--;
		unsigned size = e->class_ == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4;
		if (size == 4)
			addr &= 0xffffffffu;
		uint64_t value = 0;
		if (!read_memory(e->un, addr, &value, size, m.error))
			return false;
		return m.push(VX_DWARF_EXPR_F_MEMORY, value);
	}
	case 0x08:
	case 0x0a:
	case 0x0c:
	case 0x0e: {
		unsigned size = op == 0x08 ? 1
		    : op == 0x0a           ? 2
		    : op == 0x0c           ? 4
		                           : 8;
		return m.operand(size, &v) && m.push(VX_DWARF_EXPR_F_VALUE, v);
	}
	case 0x09:
	case 0x0b:
	case 0x0d:
	case 0x0f: {
		unsigned size = op == 0x09 ? 1
		    : op == 0x0b           ? 2
		    : op == 0x0d           ? 4
		                           : 8;
		if (!m.operand(size, &v))
			return false;
		if (size < 8 && (v >> (8 * size - 1)) & 1)
			v |= ~uint64_t{0} << (8 * size);
		return m.push(
		    VX_DWARF_EXPR_F_VALUE | VX_DWARF_EXPR_F_SIGNED, v);
	}
	case 0x10:
		return m.push(VX_DWARF_EXPR_F_VALUE, r.uleb());
	case 0x11:
		return m.push(VX_DWARF_EXPR_F_VALUE | VX_DWARF_EXPR_F_SIGNED,
		    static_cast<uint64_t>(r.sleb()));
	case 0x12: // DW_OP_dup
		if (e->head == 0)
			return m.fail("DW_OP_dup: stack is empty");
		return m.push(m.top().flags, m.top().value, m.top().size);
	case 0x13: // DW_OP_drop
		if (e->head > 0)
			e->head--;
		return true;
	case 0x14:
		return m.needs(2) &&
		    m.push(m.second().flags, m.second().value, m.second().size);
	case 0x15: { // DW_OP_pick
		if (!m.operand(1, &v))
			return false;
		if (v >= e->head)
			return m.fail("DW_OP_pick: invalid index");
		vx_dwarf_expr_value p = e->stack[e->head - 1 - v];
		return m.push(p.flags, p.value, p.size);
	}
	case 0x16:
		if (!m.needs(2))
			return false;
		std::swap(m.top(), m.second());
		return true;
	case 0x17: { // DW_OP_rot
		if (!m.needs(3))
			return false;
		vx_dwarf_expr_value t = m.top(), s = m.second(),
		                    th = e->stack[e->head - 3];
		e->stack[e->head - 3] = t;
		m.top() = s;
		m.second() = th;
		return true;
	}
	case 0x18:
	case 0x95:
		return m.fail("ignoring operation", op);
	case 0x19: // DW_OP_abs
	case 0x1f: // DW_OP_neg
	case 0x20: // DW_OP_not
	case 0x23: // DW_OP_plus_uconst
		return unary(m, op);
	case 0x1a:
	case 0x1b:
	case 0x1c:
	case 0x1d:
	case 0x1e:
	case 0x21:
	case 0x22:
	case 0x24:
	case 0x25:
	case 0x26:
	case 0x27:
	case 0x29:
	case 0x2a:
	case 0x2b:
	case 0x2c:
	case 0x2d:
	case 0x2e: {
		if (!m.numbers(2))
			return false;
		// A 16-byte integer's low half takes no 64-bit arithmetic.
		if ((m.top().flags | m.second().flags) & VX_DWARF_EXPR_F_WIDE)
			return m.fail("unsupported operation", op);
		if ((m.top().flags | m.second().flags) & VX_DWARF_EXPR_F_TYPED)
			return typed_binary(m, op);
		uint64_t a = m.second().value, b = m.top().value;
		int64_t sa = static_cast<int64_t>(a),
		        sb = static_cast<int64_t>(b);
		uint64_t out = 0;
		switch (op) {
		case 0x1a:
			out = a & b;
			break;
		case 0x1b:
			if (b == 0)
				return m.fail("DW_OP_div by zero");
			// INT64_MIN / -1 would trap; its two's-complement answer is itself.
			out = sb == -1 ? 0 - a : static_cast<uint64_t>(sa / sb);
			break;
		case 0x1c:
			out = a - b;
			break;
		case 0x1d:
			if (b == 0)
				return m.fail("DW_OP_mod by zero");
			out = a % b;
			break;
		case 0x1e:
			out = a * b;
			break;
		case 0x21:
			out = a | b;
			break;
		case 0x22:
			out = a + b;
			break;
		case 0x24:
			out = a << (b % 64);
			break;
		case 0x25:
			out = a >> (b % 64);
			break;
		case 0x26:
			out = static_cast<uint64_t>(sa >> (b % 64));
			break;
		case 0x27:
			out = a ^ b;
			break;
		case 0x29:
			out = sa == sb;
			break;
		case 0x2a:
			out = sa >= sb;
			break;
		case 0x2b:
			out = sa > sb;
			break;
		case 0x2c:
			out = sa <= sb;
			break;
		case 0x2d:
			out = sa < sb;
			break;
		case 0x2e:
			out = sa != sb;
			break;
		}
		m.second().value = out;
		e->head--;
		return true;
	}
	case 0x28:
	case 0x2f: { // DW_OP_bra, DW_OP_skip
		if (!m.operand(2, &v))
			return false;
		int16_t offset = static_cast<int16_t>(v);
		bool jump = true;
		if (op == 0x28) {
			// A branch on no condition, or on a location, is neither
			// taken nor passed by default.
			if (!m.numbers(1) || !m.integral(op))
				return false;
			jump = e->stack[e->head - 1].value != 0;
			e->head--;
		}
		if (!jump)
			return true;
		const uint8_t *target = r.p + offset;
		if (offset < 0 &&
		    static_cast<size_t>(-offset) >
		        static_cast<size_t>(r.p - e->cursor.start))
			return m.fail("invalid DWARF expression");
		if (target >= r.end) {
			*done = true;
			return true;
		}
		r.p = target;
		return true;
	}
	case 0x90:
		v = r.uleb();
		m.record_register(v);
		return m.push(VX_DWARF_EXPR_F_REGISTER, v);
	case 0x91: {
		vx_unwind_cursor *un = e->un;
		if (!(un->flags & VX_UNWIND_FRAME))
			return m.fail(
			    "DW_OP_fbreg unsupported without frame context");
		// A function without a frame base of its own, or one not
		// computed, has none: no stack address is 0.
		if (un->fb == 0)
			return m.fail("frame base not established");
		return m.push(VX_DWARF_EXPR_F_MEMORY,
		    un->fb + static_cast<uint64_t>(r.sleb()));
	}
	case 0x92: {
		if (!(e->un->flags & VX_UNWIND_REGISTERS))
			return m.fail("operation DW_OP_bregx unsupported "
			              "without register values");
		uint64_t reg = r.uleb();
		return breg(m, reg,
		    "operation DW_OP_bregx unsupported without register "
		    "values");
	}
	case 0x93:
		return m.push(VX_DWARF_EXPR_F_PIECE, r.uleb());
	case 0x9d: { // DW_OP_bit_piece: size, then offset, in bits
		uint64_t size = r.uleb();
		uint64_t offset = r.uleb();
		m.push(VX_DWARF_EXPR_F_PIECE | VX_DWARF_EXPR_F_BITS, size);
		// An offset past 2^32 bits locates no bit of any value, as
		// the largest offset kept does not.
		m.top().extent =
		    uint32_t(std::min<uint64_t>(offset, UINT32_MAX));
		return true;
	}
	case 0x9e: { // DW_OP_implicit_value: the bytes are the value
		// Of no bytes, it is no value (and a block of no length
		// would be read as the bytes at its address).
		uint64_t n = r.uleb();
		if (n == 0 || n > r.left() || n > UINT32_MAX)
			return m.fail("invalid DWARF expression");
		m.push(VX_DWARF_EXPR_F_BLOCK,
		    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r.p)));
		m.top().extent = uint32_t(n);
		r.p += n;
		return true;
	}
	case 0x94: { // DW_OP_deref_size
		if (!m.operand(1, &v))
			return false;
		if (!m.numbers(1) || !m.integral(op))
			return false;
		unsigned max = e->class_ == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4;
		if (v > max)
			return m.fail("invalid dereference size", v);
		uint64_t addr = m.top().value;
		e->head--;
		if (v == 0)
			return true;
		uint64_t value = 0;
		if (!read_memory(e->un, addr, &value, v, m.error))
			return false;
		return m.push(0, value);
	}
	case 0x96:
		return true;
	case 0x9b:
	case 0xe0:
		if (!tls(m))
			return false;
		*done = true;
		return true;
	case 0x9c:
		if (!(e->un->flags & VX_UNWIND_FRAME))
			return m.fail("DW_OP_call_frame_cfa unsupported "
			              "without frame context");
		// The outermost frame of a walk, whose caller was not
		// found, has no established CFA.
		if (e->un->cfa == 0)
			return m.fail("frame address not established");
		return m.push(VX_DWARF_EXPR_F_MEMORY, e->un->cfa);
	case 0x9f:
		if (!m.needs(1))
			return false;
		if (m.top().flags & VX_DWARF_EXPR_F_PIECE)
			return m.fail("invalid DWARF expression");
		m.top().flags |= VX_DWARF_EXPR_F_VALUE;
		// A value that is one piece of several: the pieces go on.
		*done = r.left() == 0 || (*r.p != 0x93 && *r.p != 0x9d);
		return true;
	case 0xa1:
	case 0xf3:
		return entry_value(m);
	case 0xa4:
	case 0xf4: { // DW_OP_const_type: a base type, then its bytes
		const uint64_t type = r.uleb();
		if (!m.operand(1, &v))
			return false;
		if (v > r.left())
			return m.fail("invalid DWARF expression");
		if (v <= 8) {
			uint64_t bytes = 0;
			memcpy(&bytes, r.p, v);
			r.p += v;
			base_kind k = kind_of(m, type);
			// Bytes of another length than the type's are not a
			// value of it.
			if (k.known && k.size != v)
				k = {};
			return push_typed(m, bytes, k);
		}
		// Wider than an entry: its bytes, as an implicit value's.
		m.push(VX_DWARF_EXPR_F_BLOCK,
		    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r.p)));
		m.top().extent = uint32_t(v);
		r.p += v;
		return true;
	}
	case 0xa5:
	case 0xf5: { // DW_OP_regval_type: a register's contents, typed
		uint64_t reg = r.uleb();
		const uint64_t type = r.uleb();
		if (!(e->un->flags & VX_UNWIND_REGISTERS))
			return m.fail("operation DW_OP_regval_type unsupported "
			              "without register values");
		uint64_t value = 0;
		uint8_t vector[16];
		if (reg >= 17 && reg <= 32 && e->un->registers.fpregs_set) {
			// A vector register: its low bytes, where the frame
			// holds it.
			if (!vx_unwind_vector(e->un, reg, vector))
				return m.fail(kNotSaved, reg);
			memcpy(&value, vector, 8);
		} else if (!vx_unwind_register(e->un, reg, &value)) {
			return m.fail(vx_unwind_register_carried(e->un, reg)
			        ? kNotSaved
			        : "invalid register",
			    reg);
		}
		m.record_register(reg);
		return push_typed(m, value, kind_of(m, type));
	}
	case 0xa6:
	case 0xf6: { // DW_OP_deref_type: size, then a base type
		if (!m.operand(1, &v))
			return false;
		const uint64_t type = r.uleb();
		if (!m.numbers(1) || !m.integral(op))
			return false;
		if (v == 0 || v > 8)
			return m.fail("invalid dereference size", v);
		uint64_t addr = m.top().value;
		e->head--;
		uint64_t value = 0;
		if (!read_memory(e->un, addr, &value, v, m.error))
			return false;
		base_kind k = kind_of(m, type);
		if (k.known && k.size != v)
			k = {};
		return push_typed(m, value, k);
	}
	case 0xa8:
	case 0xf7: // DW_OP_convert
		return convert(m, op, r.uleb());
	case 0xa9:
	case 0xf9: // DW_OP_reinterpret
		return reinterpret(m, op, r.uleb());
	}
	if (op >= 0x30 && op <= 0x4f)
		return m.push(VX_DWARF_EXPR_F_VALUE, op - 0x30u);
	if (op >= 0x50 && op <= 0x6f) {
		m.record_register(op - 0x50u);
		return m.push(VX_DWARF_EXPR_F_REGISTER, op - 0x50u);
	}
	if (op >= 0x70 && op <= 0x8f)
		return breg(m, op - 0x70u,
		    "operation DW_OP_breg unsupported without register values");
	return m.fail("unsupported operation", op);
}

} // namespace

bool
vx_dwarf_expr_set(struct vx_dwarf_expr *e, const vx_dwarf_expr_value *v,
    unsigned n_v, vx_dwarf_debug_class class_, vx_unwind_cursor *un)
{
	if (n_v > VX_DWARF_EXPR_STACK)
		return false;
	e->class_ = class_;
	e->un = un;
	if (n_v != 0)
		memcpy(e->stack, v, n_v * sizeof *v);
	e->head = n_v;
	e->full = n_v == VX_DWARF_EXPR_STACK;
	return true;
}

bool
vx_dwarf_expr(struct vx_dwarf_expr *er, const vx_dwarf_expr_context *context,
    const vx_dwarf_cursor *ds, vx_unwind_cursor *un,
    const vx_dwarf_expr_value *prefill, unsigned n_prefill, uint64_t *flags,
    vx_error *error)
{
	if (flags != nullptr)
		*flags = 0;
	if (un->flags & VX_UNWIND_FRAME)
		vx_log_debug("Enter: %p %p (fb=%#llx) (cfa=%#llx)\n",
		    (const void *)ds->cursor, (const void *)ds->u_end,
		    (unsigned long long)un->fb, (unsigned long long)un->cfa);
	else
		vx_log_debug("Enter: %p %p (No frame context)\n",
		    (const void *)ds->cursor, (const void *)ds->u_end);
	er->cursor = *ds;
	if (prefill != nullptr) {
		if (!vx_dwarf_expr_set(
		        er, prefill, n_prefill, context->class_, un)) {
			vx_error_set(error, "failed to prefill", 0);
			return false;
		}
	} else {
		er->head = 0;
		er->full = false;
		er->class_ = context->class_;
		er->un = un;
	}
	er->reg_mask = 0;
	er->entry = {};
	machine m = {
	    er, context, flags, error, vx_reader(ds->cursor, ds->u_end)};
	if (m.r.end < m.r.p)
		m.r.end = m.r.p;
	for (unsigned count = 0; m.r.left() > 0; count++) {
		if (count == kMaxOperations) {
			vx_error_set(error,
			    "expression operation limit exceeded",
			    kMaxOperations);
			return false;
		}
		uint8_t op = m.r.u8();
		vx_log_debug("OP: %#x\n", op);
		if (op > 0xf9 || op == 0xf8) {
			vx_error_set(error, "unsupported operation", op);
			return false;
		}
		// A full stack refuses the next operation, whatever it would do.
		if (er->full) {
			vx_error_set(error, "expression stack is full", 0);
			return false;
		}
		// A register or a block of bytes says where the value is: only
		// a piece may follow it (a block may also be marked a value),
		// nothing that would take its number for a value or an
		// address.
		if (er->head > 0 && op != 0x93 && op != 0x9d && op != 0x96) {
			const uint32_t top = er->stack[er->head - 1].flags;
			if (((top & VX_DWARF_EXPR_F_REGISTER) &&
			        !(top & VX_DWARF_EXPR_F_ENTRY)) ||
			    ((top & VX_DWARF_EXPR_F_BLOCK) && op != 0x9f)) {
				vx_error_set(error,
				    "a register or implicit value must end "
				    "the expression or its piece",
				    op);
				return false;
			}
		}
		bool done = false;
		if (!step(m, op, &done))
			return false;
		// An operand cut off by the end is not read as what was there.
		if (!m.r.ok) {
			vx_error_set(error, "invalid DWARF expression", 0);
			return false;
		}
		if (done)
			break;
	}
	finish(er);
	return true;
}

bool
vx_dwarf_expr_dwarf(struct vx_dwarf_expr *er, vx_dwarf *dwarf,
    const vx_dwarf_cursor *ds, vx_unwind_cursor *un,
    const vx_dwarf_expr_value *prefill, unsigned n_prefill, uint64_t *flags,
    vx_error *error)
{
	vx_dwarf_expr_context ctx = {
	    dwarf->class_, dwarf->relocate, dwarf->tls_base, &dwarf->link_map};
	return vx_dwarf_expr(
	    er, &ctx, ds, un, prefill, n_prefill, flags, error);
}

bool
vx_dwarf_expr_ull(
    struct vx_dwarf_expr *er, uint64_t *v, uint32_t flags, vx_error *error)
{
	if (er->head == 0) {
		vx_error_set(error, "empty stack", 0);
		return false;
	}
	const vx_dwarf_expr_value &t = er->stack[er->head - 1];
	if (!(t.flags & flags)) {
		vx_error_set(error, "type mismatch", 0);
		return false;
	}
	*v = t.value;
	return true;
}

bool
vx_dwarf_expr_ull_type(struct vx_dwarf_expr *er, uint64_t *v, uint32_t *flags)
{
	if (er->head == 0)
		return false;
	*v = er->stack[er->head - 1].value;
	*flags = er->stack[er->head - 1].flags;
	return true;
}

namespace {

// The bytes of a block entry: `n` bytes at its address, of which an
// implicit value (a block with its length) holds `extent`, the rest zero;
// a value shorter than the `need` bytes its type reads does not read.
bool
block_bytes(const vx_dwarf_expr_value &t, void *out, unsigned n, unsigned need,
    vx_error *error)
{
	const auto *p =
	    reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(t.value));
	if (t.extent == 0) {
		memcpy(out, p, n);
		return true;
	}
	if (t.extent < need) {
		vx_error_set(
		    error, "implicit value shorter than its type", t.extent);
		return false;
	}
	memset(out, 0, n);
	memcpy(out, p, t.extent < n ? t.extent : n);
	return true;
}

// The integer readers: the raw storage, then the bit field.
bool
integer_raw(
    struct vx_dwarf_expr *e, uint64_t *raw, unsigned n_bit, vx_error *error)
{
	vx_log_debug("%u / %u / %u\n", n_bit, 0u, 0u);
	if (e->head == 0) {
		vx_error_set(error, "empty stack", 0);
		return false;
	}
	unsigned bytes = (n_bit + 7) / 8;
	const vx_dwarf_expr_value &t = e->stack[e->head - 1];
	uint64_t value = 0;
	if (t.flags & VX_DWARF_EXPR_F_REGISTER) {
		if (!vx_unwind_register(e->un, t.value, &value)) {
			vx_error_set(error,
			    vx_unwind_register_carried(e->un, t.value)
			        ? kNotSaved
			        : "uninitialized register",
			    t.value);
			return false;
		}
	} else if (t.flags & VX_DWARF_EXPR_F_VALUE) {
		// A float's bits are no integer; a value of a type not
		// known is not read as one.
		if (t.flags & VX_DWARF_EXPR_F_FLOAT) {
			vx_error_set(error, kDifferentTypes, t.size);
			return false;
		}
		if ((t.flags & VX_DWARF_EXPR_F_TYPED) && t.size == 0) {
			vx_error_set(error, kTypeNotKnown, 0);
			return false;
		}
		value = t.value;
	} else if (t.flags & VX_DWARF_EXPR_F_MEMORY) {
		if (bytes != 0 &&
		    !read_memory(e->un, t.value, &value, bytes, error))
			return false;
	} else if (t.flags & VX_DWARF_EXPR_F_BLOCK) {
		if (!block_bytes(t, &value, 8, bytes, error))
			return false;
	} else {
		vx_error_set(error, "unsupported representation", t.flags);
		return false;
	}
	if (n_bit < 64)
		value &= (uint64_t{1} << n_bit) - 1;
	*raw = value;
	return true;
}

bool
bit_field(uint64_t *value, unsigned n_bit, unsigned bit_size,
    unsigned bit_offset, vx_error *error)
{
	if (bit_size == 0)
		return true;
	// A field outside its storage unit would need a negative shift.
	if (bit_size > 64 || uint64_t{bit_offset} + bit_size > n_bit) {
		vx_error_set(error, "unsupported bit count", n_bit);
		return false;
	}
	*value >>= n_bit - bit_offset - bit_size;
	if (bit_size < 64)
		*value &= (uint64_t{1} << bit_size) - 1;
	return true;
}

} // namespace

bool
vx_dwarf_expr_value_ull(struct vx_dwarf_expr *e, uint64_t *v, unsigned n_bit,
    unsigned bit_size, unsigned bit_offset, vx_error *error)
{
	if ((n_bit + 7) / 8 > 8) {
		vx_error_set(error, "unsupported bit count", n_bit);
		return false;
	}
	uint64_t raw;
	if (!integer_raw(e, &raw, n_bit, error) ||
	    !bit_field(&raw, n_bit, bit_size, bit_offset, error))
		return false;
	*v = raw;
	return true;
}

bool
vx_dwarf_expr_value_ll(struct vx_dwarf_expr *e, int64_t *v, unsigned n_bit,
    unsigned bit_size, unsigned bit_offset, vx_error *error)
{
	if ((n_bit + 7) / 8 > 8) {
		vx_error_set(error, "unsupported bit count", (n_bit + 7) / 8);
		return false;
	}
	uint64_t raw;
	if (!integer_raw(e, &raw, n_bit, error) ||
	    !bit_field(&raw, n_bit, bit_size, bit_offset, error))
		return false;
	unsigned width = bit_size != 0 ? bit_size : n_bit;
	if (width > 0 && width < 64 && ((raw >> (width - 1)) & 1))
		raw |= ~uint64_t{0} << width;
	*v = static_cast<int64_t>(raw);
	return true;
}

namespace {

enum float_kind { FLT, DBL, LDBL, CFLT, CDBL, CLDBL };

bool
float_value(struct vx_dwarf_expr *e, void *out, unsigned n_bit, float_kind kind,
    vx_error *error)
{
	static const unsigned max_bytes[] = {4, 8, 16, 8, 16, 32};
	unsigned bytes = n_bit / 8;
	if (bytes > max_bytes[kind]) {
		vx_error_set(error, "unsupported bit count", n_bit);
		return false;
	}
	bool simple = kind == FLT || kind == DBL;
	if (e->head == 0) {
		vx_error_set(
		    error, simple ? "empty stack" : "empty DWARF stack", 0);
		return false;
	}
	const vx_dwarf_expr_value &t = e->stack[e->head - 1];
	uint8_t buf[32] = {};
	if (t.flags & VX_DWARF_EXPR_F_REGISTER) {
		if (!simple) {
			vx_error_set(error, "unsupported storage", 0);
			return false;
		}
		uint64_t r = 0;
		uint8_t vector[16];
		if (vx_unwind_vector(e->un, t.value, vector)) {
			// A float or a double is the low bytes.
			memcpy(out, vector, kind == FLT ? 4 : 8);
			return true;
		}
		if (!vx_unwind_register(e->un, t.value, &r)) {
			const bool vector_carried =
			    e->un->registers.fpregs_set && t.value >= 17 &&
			    t.value <= 32;
			vx_error_set(error,
			    vx_unwind_register_carried(e->un, t.value) ||
			            vector_carried
			        ? kNotSaved
			        : kind == FLT ? "uninitialized register"
			                      : "failed to recover register",
			    t.value);
			return false;
		}
		memcpy(out, &r, kind == FLT ? 4 : 8);
		return true;
	}
	if (simple && (t.flags & VX_DWARF_EXPR_F_VALUE)) {
		// The value itself (a constant, a typed value, a value
		// computed by the expression): its bits. A typed value must
		// be a float of the variable's size: an integer's bits, or
		// another float's, are not its value.
		const unsigned size = kind == FLT ? 4 : 8;
		if ((t.flags & VX_DWARF_EXPR_F_TYPED) &&
		    (!(t.flags & VX_DWARF_EXPR_F_FLOAT) || t.size != size)) {
			vx_error_set(error,
			    t.size == 0 ? kTypeNotKnown : kDifferentTypes,
			    t.size);
			return false;
		}
		memcpy(out, &t.value, size);
		return true;
	}
	if (t.flags & VX_DWARF_EXPR_F_MEMORY) {
		unsigned n = max_bytes[kind];
		if (!read_memory(e->un, t.value, buf, n, error))
			return false;
		memcpy(out, buf, n);
		return true;
	}
	if (t.flags & VX_DWARF_EXPR_F_BLOCK) {
		// An x87 extended value needs only its 10 bytes.
		const unsigned need = kind == LDBL && bytes == 16 ? 10 : bytes;
		if (!block_bytes(t, buf, max_bytes[kind], need, error))
			return false;
		memcpy(out, buf, max_bytes[kind]);
		return true;
	}
	vx_error_set(error,
	    simple ? "unsupported DWARF state" : "unsupported representation",
	    0);
	return false;
}

} // namespace

bool
vx_dwarf_expr_value_flt(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error)
{
	return float_value(e, v, n_bit, FLT, error);
}
bool
vx_dwarf_expr_value_dbl(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error)
{
	return float_value(e, v, n_bit, DBL, error);
}
bool
vx_dwarf_expr_value_ldbl(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error)
{
	return float_value(e, v, n_bit, LDBL, error);
}
bool
vx_dwarf_expr_value_cflt(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error)
{
	return float_value(e, v, n_bit, CFLT, error);
}
bool
vx_dwarf_expr_value_cdbl(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error)
{
	return float_value(e, v, n_bit, CDBL, error);
}
bool
vx_dwarf_expr_value_cldbl(
    struct vx_dwarf_expr *e, void *v, unsigned n_bit, vx_error *error)
{
	return float_value(e, v, n_bit, CLDBL, error);
}

bool
vx_dwarf_loc_find(vx_dwarf_cursor list, vx_dwarf *dwarf, uint64_t base,
    uint64_t pc, vx_dwarf_cursor *expr)
{
	if (dwarf->debug_loc.start == nullptr)
		return false;
	unsigned width = dwarf->class_ == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4;
	uint64_t all_ones = width == 8 ? ~uint64_t{0} : 0xffffffffu;
	vx_reader r(list.cursor, list.u_end);
	while (r.left() >= 2u * width) {
		uint64_t begin = r.sized(width), end = r.sized(width);
		if (begin == all_ones) {
			// A base-address entry holds a link-time address.
			base = end + dwarf->relocate;
			continue;
		}
		if (begin == 0 && end == 0)
			break;
		uint64_t length = r.u16();
		if (!r.ok || length > r.left())
			break;
		const uint8_t *at = r.p;
		r.p += length;
		if (base + begin <= pc && pc < base + end) {
			*expr = {list.start, at, list.end, at + length};
			return true;
		}
	}
	return false;
}

bool
vx_dwarf_loc(struct vx_dwarf_expr *er, vx_dwarf_cursor *list, vx_dwarf *dwarf,
    uint64_t base, vx_unwind_cursor *un, const vx_dwarf_expr_value *prefill,
    unsigned n_prefill, vx_error *error)
{
	if (dwarf->debug_loc.start == nullptr) {
		vx_error_set(error, "no .debug_loc section", 0);
		return false;
	}
	vx_dwarf_cursor c;
	if (!vx_dwarf_loc_find(
	        *list, dwarf, base, vx_unwind_effective_pc(un), &c)) {
		vx_error_set(error, "no location entry found", 0);
		return false;
	}
	vx_log_debug("Found match: %u bytes\n",
	    static_cast<unsigned>(c.u_end - c.cursor));
	list->cursor = c.u_end;
	return vx_dwarf_expr_dwarf(
	    er, dwarf, &c, un, prefill, n_prefill, nullptr, error);
}
