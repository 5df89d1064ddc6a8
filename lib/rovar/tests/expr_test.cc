// The expression machine: a table of expressions over an in-memory target.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "fake_dies.h"
#include "fake_target.h"
#include "fixture.h"
#include "rovar/dwarf/expr.h"

namespace {

// One row of the first table: the bytes to evaluate and the outcome they must give. A row with ok
// set is checked on head, kind and value, one without it on error and code_value; the fields of
// the other outcome are filled with 0 or nullptr and not looked at.
struct ExprCase {
	// Shown by PrintTo when a row fails, so it should tell the row apart from its neighbours.
	const char *what;
	std::vector<uint8_t> code;
	bool ok;
	uint32_t head;     // entries left on success
	uint32_t kind;     // kind bits of the top on success
	uint64_t value;    // value of the top on success
	const char *error; // message on failure
	// Expected err.error on failure. Its meaning follows the message: the opcode for "unsupported
	// operation" (0x97), the register for "invalid register" (3), the size for "invalid
	// dereference size" (9), the address for "no map entry" (0x9000).
	uint64_t code_value;
};

// GoogleTest finds this overload by argument-dependent lookup and calls it to print a parameter,
// so it must stay in the namespace of ExprCase. Without it a failing row would be shown as a dump
// of the object's raw bytes.
void
PrintTo(const ExprCase &c, std::ostream *os)
{
	*os << c.what;
}

// One-letter forms of the entry flags, to keep the tables readable. The tests compare the whole
// flags word for equality, so a row must list every bit it expects: a signed constant is V | S,
// and V alone would fail.
constexpr uint32_t M = VX_DWARF_EXPR_F_MEMORY, V = VX_DWARF_EXPR_F_VALUE,
                   R = VX_DWARF_EXPR_F_REGISTER, S = VX_DWARF_EXPR_F_SIGNED,
                   T = VX_DWARF_EXPR_F_TYPED, F = VX_DWARF_EXPR_F_FLOAT;

// Builds n one-byte pushes of the number 1, to fill the stack to an exact depth. Lits(256)
// succeeds and leaves 256 entries; one more operation fails with a full stack even when it is a
// drop, so room is checked before the operation runs and not when it pushes.
std::vector<uint8_t>
Lits(int n)
{
	// The parentheses choose the constructor that takes a count and a value. In braces the two
	// would be read as a list of two elements.
	return std::vector<uint8_t>(n, 0x31); // DW_OP_lit1
}

// Holds no state of its own; each row of the table becomes one test, which builds its target and
// evaluator anew.
class Expressions : public ::testing::TestWithParam<ExprCase> {};

// Evaluates one row against a fixed target. The registers, frame addresses and memory set here are
// what the expected numbers in the table are worked out from, so a change to one of them changes
// the rows that use it.
TEST_P(Expressions, Evaluate)
{
	vxtest::InitLibrary();
	const ExprCase &c = GetParam();
	vxtest::FakeTarget t;
	// Base of the row "breg6 -8 then deref": operand 0x78 is -8 as a signed LEB128, and 0x7000 - 8
	// = 0x6ff8, the address filled below. Register 3 must stay unset, because the row "breg of a
	// missing register" expects it to fail.
	t.Register(VX_REG_RBP, 0x7000);
	t.Register(VX_REG_RAX, 0x1234);
	// Frame base, then CFA: fbreg with operand 0x10 gives 0x6000 + 0x10 = 0x6010, and
	// call_frame_cfa gives 0x6100.
	t.Frame(0x6000, 0x6100);
	t.Put<uint64_t>(0x6ff8, 0x1122334455667788ULL);
	// The bytes from 0x5000 up are 1, 2, 3 and so on, so a partial read shows its width and byte
	// order: deref_size 3 gives 0x030201 and a two-byte deref_type gives 0x0201.
	t.Put<uint64_t>(0x5000, 0x0807060504030201ULL);
	// 0x100000 is the relocation added to the operand of DW_OP_addr: the row with operand 0x10
	// expects 0x100010.
	vx_dwarf_expr_context ctx = {
	    VX_DWARF_DEBUG_CLASS_64, 0x100000, 0, nullptr};
	// Points straight into the row's bytes, with their start given twice and their end twice. For
	// the "empty" row the four pointers are equal, and evaluation must succeed with nothing on the
	// stack.
	vx_dwarf_cursor ds = {c.code.data(), c.code.data(),
	    c.code.data() + c.code.size(), c.code.data() + c.code.size()};
	// The parentheses zero the object, so it has no unit and no entry resolver; the typed rows
	// that expect "base type not known" depend on that. The struct keyword is required because
	// vx_dwarf_expr is also the name of the function called below.
	auto *e = new struct vx_dwarf_expr();
	vx_error err = {};
	bool ok =
	    vx_dwarf_expr(e, &ctx, &ds, t.cursor(), nullptr, 0, nullptr, &err);
	// EXPECT and not ASSERT: an ASSERT would return from the test at once and skip the delete at
	// the end.
	EXPECT_EQ(ok, c.ok) << vx_error_message(&err);
	// Results are compared when the outcome is the expected one. On a mismatch the check above has
	// already failed and printed the message, and the row has no meaningful values to compare
	// with.
	if (ok && c.ok) {
		EXPECT_EQ(e->head, c.head);
		// An empty stack has no top, and head - 1 would index far outside the array. The rows
		// "empty" and "drop on empty succeeds" end here, with kind and value unchecked.
		if (e->head > 0) {
			EXPECT_EQ(e->stack[e->head - 1].flags, c.kind);
			EXPECT_EQ(e->stack[e->head - 1].value, c.value);
		}
	} else if (!ok && !c.ok) {
		EXPECT_STREQ(err.message, c.error);
		// The number is checked along with the text, because many rows share one message and
		// differ in the operation, register or size it reports.
		EXPECT_EQ(err.error, c.code_value);
	}
	delete e;
}

// Joins byte strings so that rows can be written as operand + operand + operation, in the order
// the evaluator runs them. The left side is taken by value and extended, so neither argument
// changes. It is found by ordinary lookup in this namespace, not through std, and so must be
// declared before the templates and tables that use it.
std::vector<uint8_t>
operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Branch operands are signed 16-bit offsets counted from the byte after the operand: {0x2f, 1, 0,
// 0x31, 0x32} steps over 0x31 and pushes 2, while 0xfffd is -3, a jump back to the skip itself
// that runs until the limit of 100000 operations. Pieces stay on the stack as entries whose value
// is their size: reg0, piece 4, reg1, piece 4 leaves four entries with 4 on top. A single piece of
// 8 bytes over reg0 leaves just the register. Two bit pieces, of 3 and 29 bits, after one value
// leave three entries.
INSTANTIATE_TEST_SUITE_P(Table, Expressions,
    ::testing::Values(ExprCase{"empty", {}, true, 0, 0, 0, nullptr, 0},
        ExprCase{"addr relocated", {0x03, 0x10, 0, 0, 0, 0, 0, 0, 0}, true, 1,
            M, 0x100010, nullptr, 0},
        ExprCase{"breg6 -8 then deref", {0x76, 0x78, 0x06}, true, 1, M,
            0x1122334455667788ULL, nullptr, 0},
        ExprCase{"fbreg", {0x91, 0x10}, true, 1, M, 0x6010, nullptr, 0},
        ExprCase{"call_frame_cfa", {0x9c}, true, 1, M, 0x6100, nullptr, 0},
        ExprCase{"reg0 piece 8 leaves the register", {0x50, 0x93, 8}, true, 1,
            R, 0, nullptr, 0},
        ExprCase{"two pieces stay", {0x50, 0x93, 4, 0x51, 0x93, 4}, true, 4,
            VX_DWARF_EXPR_F_PIECE, 4, nullptr, 0},
        ExprCase{"stack_value ends the expression", {0x31, 0x9f, 0x32}, true, 1,
            V, 1, nullptr, 0},
        // A value of several pieces goes on past each piece's stack_value.
        ExprCase{"stack_value then piece goes on",
            {0x31, 0x9f, 0x93, 4, 0x32, 0x9f, 0x93, 4}, true, 4,
            VX_DWARF_EXPR_F_PIECE, 4, nullptr, 0},
        ExprCase{"bit_piece counts bits", {0x31, 0x9f, 0x9d, 3, 0, 0x9d, 29, 0},
            true, 3, VX_DWARF_EXPR_F_PIECE | VX_DWARF_EXPR_F_BITS, 29, nullptr,
            0},
        ExprCase{"implicit_value cut short", {0x9e, 4, 1, 2}, false, 0, 0, 0,
            "invalid DWARF expression", 0},
        ExprCase{"implicit_value of no bytes", {0x9e, 0}, false, 0, 0, 0,
            "invalid DWARF expression", 0},
        ExprCase{"kind of the second operand: memory", {0x76, 0x78, 0x34, 0x22},
            true, 1, M, 0x6ffc, nullptr, 0},
        ExprCase{"kind of the second operand: value", {0x34, 0x76, 0x78, 0x22},
            true, 1, V, 0x6ffc, nullptr, 0},
        ExprCase{"const1s sign-extends", {0x09, 0xff}, true, 1, V | S,
            ~uint64_t{0}, nullptr, 0},
        ExprCase{"const2u", {0x0a, 0x34, 0x12}, true, 1, V, 0x1234, nullptr, 0},
        ExprCase{
            "consts", {0x11, 0x7f}, true, 1, V | S, ~uint64_t{0}, nullptr, 0},
        ExprCase{
            "pick 0 duplicates", {0x35, 0x15, 0}, true, 2, V, 5, nullptr, 0},
        ExprCase{"pick at the depth fails", {0x35, 0x15, 1}, false, 0, 0, 0,
            "DW_OP_pick: invalid index", 0},
        ExprCase{"drop on empty succeeds", {0x13}, true, 0, 0, 0, nullptr, 0},
        ExprCase{"neg on empty fails", {0x1f}, false, 0, 0, 0,
            "invalid DWARF expression", 0},
        ExprCase{"dup on empty fails", {0x12}, false, 0, 0, 0,
            "DW_OP_dup: stack is empty", 0},
        ExprCase{"lt is signed", {0x09, 0xff, 0x31, 0x2d}, true, 1, V | S, 1,
            nullptr, 0},
        ExprCase{"rot", {0x31, 0x32, 0x33, 0x17}, true, 3, V, 2, nullptr, 0},
        ExprCase{"div by zero", {0x31, 0x30, 0x1b}, false, 0, 0, 0,
            "DW_OP_div by zero", 0},
        ExprCase{"mod by zero", {0x31, 0x30, 0x1d}, false, 0, 0, 0,
            "DW_OP_mod by zero", 0},
        ExprCase{"INT64_MIN / -1 does not trap",
            {0x0e, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x09, 0xff, 0x1b}, true, 1, V,
            0x8000000000000000ULL, nullptr, 0},
        ExprCase{"abs of INT64_MIN", {0x0e, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x19},
            true, 1, V, 0x8000000000000000ULL, nullptr, 0},
        ExprCase{
            "shl modulo 64", {0x31, 0x08, 65, 0x24}, true, 1, V, 2, nullptr, 0},
        ExprCase{"shra", {0x09, 0xf0, 0x32, 0x26}, true, 1, V | S, ~uint64_t{3},
            nullptr, 0},
        ExprCase{"deref_size 3", {0x0c, 0, 0x50, 0, 0, 0x94, 3}, true, 1, 0,
            0x030201, nullptr, 0},
        ExprCase{"deref_size too large", {0x0c, 0, 0x50, 0, 0, 0x94, 9}, false,
            0, 0, 0, "invalid dereference size", 9},
        ExprCase{"deref of unmapped memory keeps the process error",
            {0x0c, 0, 0x90, 0, 0, 0x06}, false, 0, 0, 0, "no map entry",
            0x9000},
        ExprCase{"skip forward", {0x2f, 1, 0, 0x31, 0x32}, true, 1, V, 2,
            nullptr, 0},
        ExprCase{"bra taken", {0x31, 0x28, 1, 0, 0x33, 0x34}, true, 1, V, 4,
            nullptr, 0},
        ExprCase{"bra not taken", {0x30, 0x28, 1, 0, 0x33, 0x34}, true, 2, V, 4,
            nullptr, 0},
        ExprCase{"skip to the end ends normally", {0x31, 0x2f, 0x10, 0}, true,
            1, V, 1, nullptr, 0},
        ExprCase{"skip before the start fails", {0x2f, 0xf0, 0xff}, false, 0, 0,
            0, "invalid DWARF expression", 0},
        ExprCase{"backward skip loop is bounded", {0x2f, 0xfd, 0xff}, false, 0,
            0, 0, "expression operation limit exceeded", 100000},
        ExprCase{"operand cut off", {0x0c, 1, 2}, false, 0, 0, 0,
            "invalid DWARF expression", 0},
        ExprCase{"breg of a missing register", {0x73, 0}, false, 0, 0, 0,
            "invalid register", 3},
        ExprCase{"unsupported operation", {0x97}, false, 0, 0, 0,
            "unsupported operation", 0x97},
        ExprCase{"opcode above the table", {0xf8}, false, 0, 0, 0,
            "unsupported operation", 0xf8},
        ExprCase{"GNU_convert", {0x31, 0xf7, 1}, false, 0, 0, 0,
            "base type not known", 1},
        // Typed stack operations push their value, typed; without the
        // unit whose base types they name, a type not known. A
        // conversion to the generic type changes nothing, one to a base
        // type not known is not made.
        ExprCase{"GNU_const_type of a double",
            {0xf4, 0x29, 8, 0, 0, 0, 0, 0, 0, 0xc0, 0x3f}, true, 1, V | T,
            0x3fc0000000000000ULL, nullptr, 0},
        ExprCase{"const_type of four bytes", {0xa4, 0x29, 4, 1, 2, 3, 4}, true,
            1, V | T, 0x04030201, nullptr, 0},
        ExprCase{"const_type cut short", {0xf4, 0x29, 8, 1, 2}, false, 0, 0, 0,
            "invalid DWARF expression", 0},
        ExprCase{"GNU_regval_type", {0xf5, 0, 0x29}, true, 1, V | T, 0x1234,
            nullptr, 0},
        ExprCase{"regval_type of a register without a slot",
            {0xa5, 17, 0x29}, false, 0, 0, 0, "invalid register", 17},
        ExprCase{"GNU_deref_type", {0x0c, 0, 0x50, 0, 0, 0xf6, 2, 0x29}, true,
            1, V | T, 0x0201, nullptr, 0},
        ExprCase{"deref_type too large", {0x0c, 0, 0x50, 0, 0, 0xa6, 9, 0x29},
            false, 0, 0, 0, "invalid dereference size", 9},
        ExprCase{"convert to the generic type", {0x31, 0xa8, 0}, true, 1, V, 1,
            nullptr, 0},
        ExprCase{
            "xderef", {0x31, 0x18}, false, 0, 0, 0, "ignoring operation", 0x18},
        ExprCase{"entry value on the outermost frame", {0xf3, 1, 0x50}, false,
            0, 0, 0, "invalid DWARF expression", 0},
        // A register location names the register, a block holds the
        // bytes, a piece ends a part: none is a number that arithmetic,
        // a branch or a dereference may take (the register's number
        // would become a value, another register or an address).
        ExprCase{"reg0 then plus reads no other register", {0x50, 0x31, 0x22},
            false, 0, 0, 0,
            "a register or implicit value must end the expression or its "
            "piece",
            0x31},
        ExprCase{"reg0 then plus_uconst", {0x50, 0x23, 8}, false, 0, 0, 0,
            "a register or implicit value must end the expression or its "
            "piece",
            0x23},
        ExprCase{"reg5 then deref reads no address 5", {0x55, 0x06}, false, 0,
            0, 0,
            "a register or implicit value must end the expression or its "
            "piece",
            0x06},
        ExprCase{"regx then stack_value", {0x90, 3, 0x9f}, false, 0, 0, 0,
            "a register or implicit value must end the expression or its "
            "piece",
            0x9f},
        ExprCase{"implicit_value then plus", {0x9e, 1, 7, 0x31, 0x22}, false,
            0, 0, 0,
            "a register or implicit value must end the expression or its "
            "piece",
            0x31},
        ExprCase{"wide const_type converted", {0xa4, 0x29, 16, 0, 0, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa8, 0}, false, 0, 0, 0,
            "a register or implicit value must end the expression or its "
            "piece",
            0xa8},
        ExprCase{"a piece's size is no operand", {0x31, 0x93, 4, 0x31, 0x22},
            false, 0, 0, 0, "invalid DWARF expression", 0},
        ExprCase{"a piece's size is no address", {0x31, 0x93, 4, 0x06}, false,
            0, 0, 0, "invalid DWARF expression", 0},
        ExprCase{"reg0 piece then reg1 piece", {0x50, 0x93, 4, 0x51, 0x93, 4},
            true, 4, VX_DWARF_EXPR_F_PIECE, 4, nullptr, 0},
        // A branch with no condition is neither taken nor passed.
        ExprCase{"bra on an empty stack", {0x28, 1, 0, 0x33, 0x34}, false, 0, 0,
            0, "invalid DWARF expression", 0},
        // An operand cut off by the end is not read as the bits there were.
        ExprCase{"constu cut off", {0x10, 0x85}, false, 0, 0, 0,
            "invalid DWARF expression", 0},
        ExprCase{"plus_uconst cut off", {0x31, 0x23, 0x80}, false, 0, 0, 0,
            "invalid DWARF expression", 0},
        ExprCase{"breg cut off", {0x76, 0xf8}, false, 0, 0, 0,
            "invalid DWARF expression", 0},
        ExprCase{"256 pushes", Lits(256), true, 256, V, 1, nullptr, 0},
        ExprCase{"a 257th operation fails even if it pops",
            Lits(256) + std::vector<uint8_t>{0x13}, false, 0, 0, 0,
            "expression stack is full", 0}),
    vxtest::ParamName<ExprCase>);

using vxtest::kDouble;
using vxtest::kFloat;
using vxtest::kHalf;
using vxtest::kInt;
using vxtest::kInt128;
using vxtest::kLong;
using vxtest::kLongDouble;
using vxtest::kStruct;
using vxtest::kUchar;
using vxtest::kUint;
using TypedUnit = vxtest::BaseTypeUnit;

// Gives the object's bytes as they lie in memory, which is little-endian order on a little-endian
// host, the order the evaluator reads operands in. LittleEndian(1.5) is six zero bytes, then 0xf8,
// 0x3f.
template <typename N>
std::vector<uint8_t>
LittleEndian(N n)
{
	// The argument's type sets the number of bytes: a double gives eight and a float four. An
	// operation that expects a fixed width, such as 0x0e with its eight bytes, needs an argument
	// of exactly that width.
	std::vector<uint8_t> b(sizeof n);
	memcpy(b.data(), &n, sizeof n);
	return b;
}

// The pattern of a number as a stack entry holds it, in the low bytes of 64 bits: Bits(2.5f) is
// 0x40200000. N may be at most eight bytes wide, or the copy would run past b. It does not
// sign-extend, so the rows with negative integers use casts instead.
template <typename N>
uint64_t
Bits(N n)
{
	// Starting from zero matters for a float: four bytes are copied and the upper four must read
	// as zero, because the tests compare all 64 bits.
	uint64_t b = 0;
	memcpy(&b, &n, sizeof n);
	return b;
}

// A typed constant: `op` DW_OP_const_type or its GNU form, the base type
// at unit offset `type`, `n`'s bytes.
template <typename N>
std::vector<uint8_t>
TypedConst(uint8_t op, uint8_t type, N n)
{
	// The third byte is the length of the constant, taken from n, so Flt(2.5f) becomes 0xa4,
	// kFloat, 4, 0, 0, 0x20, 0x40. The type offset is a ULEB128 operand written as one byte, which
	// holds for offsets below 0x80.
	return std::vector<uint8_t>{op, type, uint8_t(sizeof n)} +
	    LittleEndian(n);
}

// The base types' constants: DW_OP_const_type and its GNU form, in turn.
std::vector<uint8_t>
Flt(float f)
{
	// 0xa4 is the DWARF 5 code. The helpers for double, unsigned and half use the GNU code 0xf4,
	// so a row that mixes them checks that both codes yield the same kind of entry.
	return TypedConst(0xa4, kFloat, f);
}
// The parameter type converts first: Dbl(2) encodes the eight bytes of 2.0, not those of an int.
std::vector<uint8_t>
Dbl(double d)
{
	return TypedConst(0xf4, kDouble, d);
}
// Negative numbers go in as two's complement in four bytes: Int(-8) carries 0xf8, 0xff, 0xff,
// 0xff.
std::vector<uint8_t>
Int(int32_t i)
{
	return TypedConst(0xa4, kInt, i);
}
// Uint(0xffffffffu) carries the same four bytes as Int(-1); the base type alone makes the
// difference. Compared with 1 by "less than", the int gives 1 and the unsigned gives 0.
std::vector<uint8_t>
Uint(uint32_t u)
{
	return TypedConst(0xf4, kUint, u);
}
// Eight bytes and signed. Adding it to an Int is refused although both are signed integers, since
// the operands must have one and the same type.
std::vector<uint8_t>
Long(int64_t l)
{
	return TypedConst(0xa4, kLong, l);
}
// Takes the bit pattern, not a number: 0x3e00 is 1.5, which the row "half to float" expects after
// the conversion.
std::vector<uint8_t>
Half(uint16_t bits)
{
	return TypedConst(0xf4, kHalf, bits);
}
// Wraps raw opcodes and operands in a vector, because a bare brace list cannot be an operand of +.
std::vector<uint8_t>
Ops(std::initializer_list<uint8_t> ops)
{
	return ops;
}

// Expected messages, compared character by character, so they must match the library's text
// exactly. This one covers more than arithmetic: a reinterpretation to another size, an entry
// value passed as another type and a reader of the wrong type report it too.
constexpr const char *kDifferent = "operands of different types";
constexpr const char *kOnFloat =
    "operation not defined on a floating-point value";
// For a type that cannot be used: one the unit does not establish, such as the structure, or a
// constant or a read whose size is not its type's once an operation with one operand needs the
// type.
constexpr const char *kNotKnown = "base type not known";
// The types are known but this value has no result in the target type: out of range, not a number,
// of unknown sign, or going to a 16-byte integer.
constexpr const char *kNotConverted = "conversion not established";

// One row of the typed tables. It differs from ExprCase in that success is told by a null error
// and in that the size of the top entry is checked; the depth of the stack is not.
struct TypedCase {
	const char *what;
	std::vector<uint8_t> code;
	const char *error; // nullptr: the top of the stack is
	uint32_t kind;
	// Bytes of the entry's base type: 4 for a float, 8 for a double, 0 for the generic type, which
	// is what comparisons and conversions to type 0 leave.
	uint32_t size;
	uint64_t value;
	// Expected err.error, left out by the rows that succeed. It is the opcode that refused, or the
	// type's offset where a conversion names a type that is not known (kLongDouble, kStruct).
	uint64_t error_value = 0;
};

void
PrintTo(const TypedCase &c, std::ostream *os)
{
	*os << c.what;
}

// A fixture has one parameter type, so these rows need a second one. Both suites may use the
// prefix Table, since the fixture's name is part of the full test name.
class TypedExpressions : public ::testing::TestWithParam<TypedCase> {};

// Each typed operation keeps its value's base type; arithmetic is the
// type's own (a float addition for floats, an integer's in its width and
// by its sign), on operands of one type only; whatever the types do not
// define is not done, and the value is not established.
TEST_P(TypedExpressions, KeepTheirBaseTypes)
{
	vxtest::InitLibrary();
	const TypedCase &c = GetParam();
	TypedUnit types;
	vxtest::FakeTarget t;
	// Register 0, chosen so that its low four bytes have their top bit set: read as an int they
	// sign-extend to 0xffffffff80000001, read as an unsigned they give 0x80000001.
	t.Register(VX_REG_RAX, 0xffffffff80000001ULL);
	// Register 1 in DWARF's numbering. The row "regval_type of a float plus a float" reads it: 2.0
	// + 1.5 = 3.5.
	t.Register(VX_REG_RDX, Bits(2.0f));
	// Read by the deref_type row: 0.5 + 0.25 = 0.75.
	t.Put<float>(0x5000, 0.5f);
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
	vx_dwarf_cursor ds = {c.code.data(), c.code.data(),
	    c.code.data() + c.code.size(), c.code.data() + c.code.size()};
	auto e = std::make_unique<struct vx_dwarf_expr>();
	// Type operands are offsets into this unit, so it must be set before the evaluation; with
	// none, a conversion to a base type fails with "base type not known", as in the first table.
	// The unit must also outlive the evaluator.
	e->unit = types.unit();
	vx_error err = {};
	const bool ok = vx_dwarf_expr(
	    e.get(), &ctx, &ds, t.cursor(), nullptr, 0, nullptr, &err);
	// The checks that follow depend on the outcome, so a mismatch stops the test here. The
	// evaluator is owned by a unique_ptr, and an early return releases it.
	ASSERT_EQ(ok, c.error == nullptr) << vx_error_message(&err);
	if (!ok) {
		EXPECT_STREQ(err.message, c.error);
		EXPECT_EQ(err.error, c.error_value);
		return;
	}
	// Keeps head - 1 from wrapping round on an empty stack.
	ASSERT_GT(e->head, 0u);
	const vx_dwarf_expr_value &top = e->stack[e->head - 1];
	EXPECT_EQ(top.flags, c.kind);
	EXPECT_EQ(top.size, c.size);
	// All 64 bits count, so a row also fixes how a narrow result is extended: INT32_MAX + 1 as an
	// int must be INT32_MIN with its upper half set, while 0xffffffff + 1 as an unsigned must be 0
	// with no carry above bit 31.
	EXPECT_EQ(top.value, c.value) << std::hex << top.value;
}

// Flags of a typed float, a typed signed integer and a typed unsigned integer. A generic value
// that is known to be signed is V | S, without T.
constexpr uint32_t kF = V | T | F, kI = V | T | S, kU = V | T;

// The operand pushed first is the left one: 1 and 0.25 under minus give 0.75. Shifts work in the
// type's width: -8 is 0xfffffff8 in an int, so a logical shift by 28 leaves 0xf and an arithmetic
// shift by 1 leaves -4. Conversions may be chained: 5.75f becomes 5 as a long, then generic, and
// adding the literal 15 gives 20. The constant pushed by 0x0e with its top bit set carries no S
// flag, so it could be negative or very large, and its conversion to double is refused.
INSTANTIATE_TEST_SUITE_P(Table, TypedExpressions,
    ::testing::Values(
        // Floating-point arithmetic.
        TypedCase{"float plus float", Flt(2.5f) + Flt(1.0f) + Ops({0x22}),
            nullptr, kF, 4, Bits(3.5f)},
        TypedCase{"double times double", Dbl(0.375) + Dbl(2) + Ops({0x1e}),
            nullptr, kF, 8, Bits(0.75)},
        TypedCase{"double minus double", Dbl(1) + Dbl(0.25) + Ops({0x1c}),
            nullptr, kF, 8, Bits(0.75)},
        TypedCase{"float divided is not truncated",
            Flt(1) + Flt(4) + Ops({0x1b}), nullptr, kF, 4, Bits(0.25f)},
        TypedCase{"float comparison gives the generic type",
            Flt(1.5f) + Flt(2.5f) + Ops({0x2d}), nullptr, V, 0, 1},
        TypedCase{"doubles compare as numbers, not bits",
            Dbl(0.0) + Dbl(-0.0) + Ops({0x29}), nullptr, V, 0, 1},
        TypedCase{"neg of a float", Flt(2.5f) + Ops({0x1f}), nullptr, kF, 4,
            Bits(-2.5f)},
        TypedCase{"abs of a double", Dbl(-2.5) + Ops({0x19}), nullptr, kF, 8,
            Bits(2.5)},
        TypedCase{"dup keeps the type", Flt(1.5f) + Ops({0x12, 0x22}), nullptr,
            kF, 4, Bits(3.0f)},
        TypedCase{"over keeps the type", Dbl(1) + Dbl(2) + Ops({0x14, 0x22}),
            nullptr, kF, 8, Bits(3.0)},
        TypedCase{"regval_type of a float plus a float",
            Ops({0xf5, 1, kFloat}) + Flt(1.5f) + Ops({0x22}), nullptr, kF, 4,
            Bits(3.5f)},
        TypedCase{"deref_type of a float plus a float",
            Ops({0x0c, 0, 0x50, 0, 0, 0xa6, 4, kFloat}) + Flt(0.25f) +
                Ops({0x22}),
            nullptr, kF, 4, Bits(0.75f)},
        // Integer arithmetic in the type's width and by its sign.
        TypedCase{"int wraps at its width",
            Int(INT32_MAX) + Int(1) + Ops({0x22}), nullptr, kI, 4,
            uint64_t(int64_t(INT32_MIN))},
        TypedCase{"unsigned wraps at its width",
            Uint(0xffffffffu) + Uint(1) + Ops({0x22}), nullptr, kU, 4, 0},
        TypedCase{"signed division", Int(-8) + Int(3) + Ops({0x1b}), nullptr,
            kI, 4, uint64_t(-2)},
        TypedCase{"unsigned division",
            Uint(0x80000000u) + Uint(2) + Ops({0x1b}), nullptr, kU, 4,
            0x40000000},
        TypedCase{"signed less than", Int(-1) + Int(1) + Ops({0x2d}), nullptr,
            V, 0, 1},
        TypedCase{"unsigned less than",
            Uint(0xffffffffu) + Uint(1) + Ops({0x2d}), nullptr, V, 0, 0},
        TypedCase{"shr of an int is logical in its width",
            Int(-8) + Int(28) + Ops({0x25}), nullptr, kI, 4, 0xf},
        TypedCase{"shra of an int", Int(-8) + Int(1) + Ops({0x26}), nullptr, kI,
            4, uint64_t(-4)},
        TypedCase{"plus_uconst on an unsigned wraps",
            Uint(0xffffffffu) + Ops({0x23, 2}), nullptr, kU, 4, 1},
        TypedCase{"regval_type of an int reads its low bytes",
            Ops({0xa5, 0, kInt}), nullptr, kI, 4, 0xffffffff80000001ULL},
        TypedCase{"GNU_regval_type of an unsigned", Ops({0xf5, 0, kUint}),
            nullptr, kU, 4, 0x80000001},
        // Conversions.
        TypedCase{"int to float", Int(-3) + Ops({0xa8, kFloat}), nullptr, kF, 4,
            Bits(-3.0f)},
        TypedCase{"unsigned to double",
            Uint(0xffffffffu) + Ops({0xf7, kDouble}), nullptr, kF, 8,
            Bits(4294967295.0)},
        TypedCase{"float to int truncates", Flt(5.75f) + Ops({0xa8, kInt}),
            nullptr, kI, 4, 5},
        TypedCase{"negative float to int truncates toward zero",
            Flt(-2.5f) + Ops({0xf7, kInt}), nullptr, kI, 4, uint64_t(-2)},
        TypedCase{"float to long to generic, plus a generic value",
            Flt(5.75f) + Ops({0xf7, kLong, 0xf7, 0, 0x3f, 0x22}), nullptr,
            V | S, 0, 20},
        TypedCase{"float to the generic type", Dbl(-7.5) + Ops({0xa8, 0}),
            nullptr, V | S, 0, uint64_t(-7)},
        TypedCase{"float to double", Flt(0.1f) + Ops({0xa8, kDouble}), nullptr,
            kF, 8, Bits(double(0.1f))},
        TypedCase{"double to float rounds to nearest",
            Dbl(0.1) + Ops({0xf7, kFloat}), nullptr, kF, 4, Bits(0.1f)},
        TypedCase{"half to float", Half(0x3e00) + Ops({0xa8, kFloat}), nullptr,
            kF, 4, Bits(1.5f)},
        TypedCase{"int to unsigned char", Int(0x1ff) + Ops({0xa8, kUchar}),
            nullptr, kU, 1, 0xff},
        TypedCase{"signed generic constant to float",
            Ops({0x11, 0x7d, 0xa8, kFloat}), nullptr, kF, 4, Bits(-3.0f)},
        TypedCase{"float converted, then added to a float",
            Int(7) + Ops({0xa8, kFloat}) + Flt(0.5f) + Ops({0x22}), nullptr, kF,
            4, Bits(7.5f)},
        // Reinterpretations.
        TypedCase{"float's bits as an unsigned", Flt(1.0f) + Ops({0xa9, kUint}),
            nullptr, kU, 4, 0x3f800000},
        TypedCase{"unsigned's bits as a float",
            Uint(0x40600000) + Ops({0xf9, kFloat}), nullptr, kF, 4, Bits(3.5f)},
        TypedCase{"double's bits as the generic type",
            Dbl(2.0) + Ops({0xa9, 0}), nullptr, V, 0, Bits(2.0)},
        TypedCase{"generic bits as a double, then added",
            Ops({0x0e}) + LittleEndian(1.5) + Ops({0xa9, kDouble}) + Dbl(1.5) +
                Ops({0x22}),
            nullptr, kF, 8, Bits(3.0)},
        // What the types do not define is not done.
        TypedCase{"float plus double", Flt(1) + Dbl(1) + Ops({0x22}),
            kDifferent, 0, 0, 0, 0x22},
        TypedCase{"float plus generic", Flt(1) + Ops({0x31, 0x22}), kDifferent,
            0, 0, 0, 0x22},
        TypedCase{"generic plus double", Ops({0x31}) + Dbl(1) + Ops({0x22}),
            kDifferent, 0, 0, 0, 0x22},
        TypedCase{"int plus float", Int(1) + Flt(1) + Ops({0x22}), kDifferent,
            0, 0, 0, 0x22},
        TypedCase{"int plus unsigned", Int(1) + Uint(1) + Ops({0x1e}),
            kDifferent, 0, 0, 0, 0x1e},
        TypedCase{"int plus long", Int(1) + Long(1) + Ops({0x22}), kDifferent,
            0, 0, 0, 0x22},
        TypedCase{"and of floats", Flt(1) + Flt(2) + Ops({0x1a}), kOnFloat, 0,
            0, 0, 0x1a},
        TypedCase{"mod of doubles", Dbl(5) + Dbl(2) + Ops({0x1d}), kOnFloat, 0,
            0, 0, 0x1d},
        TypedCase{"shl of floats", Flt(1) + Flt(2) + Ops({0x24}), kOnFloat, 0,
            0, 0, 0x24},
        TypedCase{
            "not of a float", Flt(1) + Ops({0x20}), kOnFloat, 0, 0, 0, 0x20},
        TypedCase{"plus_uconst on a float", Flt(1) + Ops({0x23, 1}), kOnFloat,
            0, 0, 0, 0x23},
        TypedCase{"half precision takes no arithmetic",
            Half(0x3c00) + Half(0x3c00) + Ops({0x22}), kOnFloat, 0, 0, 0, 0x22},
        TypedCase{"a float is no address", Flt(1) + Ops({0x06}), kOnFloat, 0, 0,
            0, 0x06},
        TypedCase{"a float is no condition", Flt(1) + Ops({0x28, 0, 0}),
            kOnFloat, 0, 0, 0, 0x28},
        TypedCase{"float out of an int's range", Flt(3e9f) + Ops({0xa8, kInt}),
            kNotConverted, 0, 0, 0, 0xa8},
        TypedCase{"negative float to unsigned", Flt(-1) + Ops({0xf7, kUint}),
            kNotConverted, 0, 0, 0, 0xf7},
        TypedCase{"NaN to long", Dbl(NAN) + Ops({0xa8, kLong}), kNotConverted,
            0, 0, 0, 0xa8},
        TypedCase{"generic of unknown sign to float",
            Ops({0x0e, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xa8, kDouble}),
            kNotConverted, 0, 0, 0, 0xa8},
        TypedCase{"float to a 16-byte integer", Flt(1) + Ops({0xa8, kInt128}),
            kNotConverted, 0, 0, 0, 0xa8},
        TypedCase{"conversion to long double",
            Dbl(1) + Ops({0xa8, kLongDouble}), kNotKnown, 0, 0, 0, kLongDouble},
        TypedCase{"conversion to a structure", Int(1) + Ops({0xa8, kStruct}),
            kNotKnown, 0, 0, 0, kStruct},
        TypedCase{"reinterpreted to another size", Flt(1) + Ops({0xa9, kLong}),
            kDifferent, 0, 0, 0, 0xa9},
        TypedCase{"const_type of a structure takes no arithmetic",
            Ops({0xa4, kStruct, 4, 0, 0, 0x80, 0x3f, 0x1f}), kNotKnown, 0, 0, 0,
            0x1f},
        TypedCase{"const_type whose bytes are not its type's size",
            Ops({0xa4, kFloat, 2, 0, 0x3c}) + Flt(1) + Ops({0x22}), kDifferent,
            0, 0, 0, 0x22},
        TypedCase{"deref_type of another size than its type's",
            Ops({0x0c, 0, 0x50, 0, 0, 0xf6, 2, kFloat, 0x1f}), kNotKnown, 0, 0,
            0, 0x1f}),
    vxtest::ParamName<TypedCase>);

// An entry value of a typed register is the value the call passed, as the
// register's base type: a float for a float, the low bytes of an integer
// or of a value of no type (its bits); a value the call gave another type
// is not taken.
TEST(TypedEntryValues, AreThePassedValueAsTheRegistersType)
{
	vxtest::InitLibrary();
	TypedUnit types;
	vxtest::FakeTarget callee, caller;
	// An entry value concerns the call that made the frame, so the callee is given a caller; in
	// the first table, where none is set, an entry value fails.
	callee.cursor()->caller = caller.cursor();
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
	struct Case {
		const char *what;
		std::vector<uint8_t> code;
		// What the resolver below reports as passed by the call; the code then asks for it as a
		// register of some type.
		vx_dwarf_expr_value passed;
		const char *error;
		uint32_t kind, size;
		uint64_t value;
	};
	// Flags come first, then the value's bits, and the size in bytes comes last. The size has to
	// agree with the type, since it takes part in the match with the register's type.
	const vx_dwarf_expr_value float_2_5 = {kF, Bits(2.5f), 0, 4},
	                          double_0_375 = {kF, Bits(0.375), 0, 8};
	// 0xf3 is followed by the length of its operand: the three bytes are the register operation,
	// the register and the type offset. Registers 17 and 18 are xmm0 and xmm1 in the x86-64 DWARF
	// numbering.
	const std::vector<uint8_t> xmm1_float = {0xf3, 3, 0xf5, 18, kFloat},
	                           xmm0_double = {0xf3, 3, 0xf5, 17, kDouble};
	// Widths may shrink but not grow: -5 passed as eight bytes gives an int its low four, still
	// -5, while four passed bytes cannot fill a long and are refused. For a register of no type
	// the passed integer becomes a signed generic value, so -5 + 1 gives -4 with V | S. A float
	// for such a register is refused, as is any mix of float and integer or of two float sizes.
	const Case cases[] = {
	    {"a float at entry plus 1.0f", xmm1_float + Flt(1.0f) + Ops({0x22}),
	        float_2_5, nullptr, kF, 4, Bits(3.5f)},
	    {"a double at entry twice, added",
	        xmm0_double + xmm0_double + Ops({0x22}), double_0_375, nullptr,
	        kF, 8, Bits(0.75)},
	    {"DWARF 5 codes",
	        Ops({0xa1, 3, 0xa5, 18, kFloat}) + Flt(1.0f) + Ops({0x22}),
	        float_2_5, nullptr, kF, 4, Bits(3.5f)},
	    {"a value of no type is the register's bits",
	        xmm1_float + Flt(1.0f) + Ops({0x22}), {V, Bits(2.5f), 0, 0},
	        nullptr, kF, 4, Bits(3.5f)},
	    {"a long for an int: its low bytes", Ops({0xf3, 3, 0xf5, 5, kInt}),
	        {kI, uint64_t(-5), 0, 8}, nullptr, kI, 4, uint64_t(-5)},
	    {"a typed integer for a register of no type",
	        Ops({0xf3, 1, 0x55, 0x31, 0x22}), {kI, uint64_t(-5), 0, 4},
	        nullptr, V | S, 0, uint64_t(-4)},
	    {"a double for a float", xmm1_float + Flt(1.0f) + Ops({0x22}),
	        double_0_375, kDifferent, 0, 0, 0},
	    {"a float for a double", xmm0_double, float_2_5, kDifferent, 0, 0,
	        0},
	    {"an int for a float", xmm1_float, {kI, 1, 0, 4}, kDifferent, 0, 0,
	        0},
	    {"an int for a long", Ops({0xf3, 3, 0xf5, 5, kLong}), {kI, 1, 0, 4},
	        kDifferent, 0, 0, 0},
	    {"a float for a register of no type",
	        Ops({0xf3, 1, 0x62, 0x31, 0x22}), float_2_5, kDifferent, 0, 0,
	        0},
	    {"a value of a type not known", xmm1_float, {V | T, 1, 0, 0},
	        kNotKnown, 0, 0, 0},
	    {"a typed register of a type not known",
	        Ops({0xf3, 3, 0xf5, 18, kStruct}), float_2_5, kNotKnown, 0, 0,
	        0},
	};
	struct Passed {
		vx_dwarf_expr_value value;
	} passed;
	// Captures nothing and reaches the current case through arg, which entry_arg points at passed.
	// The register number is ignored, so this test does not check which register was asked for;
	// the tests with a recording resolver do.
	auto resolve = [](void *arg, uint64_t, vx_dwarf_expr_value *value,
	                   vx_error *) {
		*value = static_cast<Passed *>(arg)->value;
		// True means the value is established. A resolver that returns false fails the whole
		// expression with the error it set.
		return true;
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// One object serves all the cases and the resolver reads it during the evaluation, so it
		// must be filled before the call below.
		passed.value = c.passed;
		vx_dwarf_cursor ds = {c.code.data(), c.code.data(),
		    c.code.data() + c.code.size(),
		    c.code.data() + c.code.size()};
		// A new evaluator for each case, so that no entry left by the last one can count towards
		// head.
		auto e = std::make_unique<struct vx_dwarf_expr>();
		e->unit = types.unit();
		e->entry_resolve = resolve;
		e->entry_arg = &passed;
		vx_error err = {};
		const bool ok = vx_dwarf_expr(e.get(), &ctx, &ds,
		    callee.cursor(), nullptr, 0, nullptr, &err);
		// A wrong outcome ends the test, and the cases after it do not run; the trace above names
		// the case that stopped it.
		ASSERT_EQ(ok, c.error == nullptr) << vx_error_message(&err);
		if (!ok) {
			EXPECT_STREQ(err.message, c.error);
			continue;
		}
		// The value at entry, or the sum made from it, must be the single entry left: the
		// operand's own evaluation may not leave anything behind.
		ASSERT_EQ(e->head, 1u);
		EXPECT_EQ(e->stack[0].flags, c.kind);
		EXPECT_EQ(e->stack[0].size, c.size);
		EXPECT_EQ(e->stack[0].value, c.value);
	}
}

// A typed value reads only as its own type: a float's bits as a float of
// its size, never as an integer or a float of another size; a value of a
// type not known not at all.
TEST(ValueReaders, TypedValuesReadOnlyAsTheirType)
{
	vxtest::InitLibrary();
	vxtest::FakeTarget t;
	// One evaluator is shared by all the checks below; each call of top replaces its stack with a
	// single entry.
	struct vx_dwarf_expr e = {};
	// The lambda must return void for ASSERT_TRUE to compile inside it. A failure there leaves the
	// lambda but not the test, so the checks after it still run.
	auto top = [&](vx_dwarf_expr_value v) {
		ASSERT_TRUE(vx_dwarf_expr_set(
		    &e, &v, 1, VX_DWARF_DEBUG_CLASS_64, t.cursor()));
	};
	vx_error err = {};
	float f = 0;
	double d = 0;
	int64_t i = 0;
	// The same entry is read three ways: as a 32-bit float it gives 3.5, as a double it is refused
	// for its size, and as a 32-bit integer it is refused although the width fits.
	top({kF, Bits(3.5f), 0, 4});
	ASSERT_TRUE(vx_dwarf_expr_value_flt(&e, &f, 32, &err));
	EXPECT_EQ(f, 3.5f);
	EXPECT_FALSE(vx_dwarf_expr_value_dbl(&e, &d, 64, &err));
	EXPECT_STREQ(err.message, kDifferent);
	EXPECT_FALSE(vx_dwarf_expr_value_ll(&e, &i, 32, 0, 0, &err));
	EXPECT_STREQ(err.message, kDifferent);
	top({kF, Bits(0.75), 0, 8});
	ASSERT_TRUE(vx_dwarf_expr_value_dbl(&e, &d, 64, &err));
	EXPECT_EQ(d, 0.75);
	EXPECT_FALSE(vx_dwarf_expr_value_flt(&e, &f, 32, &err));
	EXPECT_STREQ(err.message, kDifferent);
	// The opposite case: an integer entry reads as an integer, and its four bytes are not taken
	// for a float of the same size.
	top({kI, uint64_t(-3), 0, 4});
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &i, 32, 0, 0, &err));
	EXPECT_EQ(i, -3);
	EXPECT_FALSE(vx_dwarf_expr_value_flt(&e, &f, 32, &err));
	EXPECT_STREQ(err.message, kDifferent);
	// T set with size 0 marks a value whose type is not known. The message must tell that apart
	// from a type that is known but different.
	top({V | T, Bits(1.0f), 0, 0});
	EXPECT_FALSE(vx_dwarf_expr_value_flt(&e, &f, 32, &err));
	EXPECT_STREQ(err.message, kNotKnown);
	EXPECT_FALSE(vx_dwarf_expr_value_ll(&e, &i, 32, 0, 0, &err));
	EXPECT_STREQ(err.message, kNotKnown);
	// A value of no type is its bits, as it always was.
	top({V, Bits(1.25f), 0, 0});
	// Without T there is no type to disagree with, so the low 32 bits are taken as the float asked
	// for.
	ASSERT_TRUE(vx_dwarf_expr_value_flt(&e, &f, 32, &err));
	EXPECT_EQ(f, 1.25f);
}

TEST(ExpressionContext, WithoutFrameOrThreadOrCaller)
{
	vxtest::InitLibrary();
	// No registers and no frame are set on this target; the first two runs fail for want of them.
	vxtest::FakeTarget t;
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
	// Evaluates a copy of the code with a fresh evaluator. The cursor points into that copy and
	// both end with the call, so results leave through the return value, flags and err alone.
	auto run = [&](std::vector<uint8_t> code, uint64_t *flags,
	               vx_error *err) {
		vx_dwarf_cursor ds = {code.data(), code.data(),
		    code.data() + code.size(), code.data() + code.size()};
		struct vx_dwarf_expr e = {};
		return vx_dwarf_expr(
		    &e, &ctx, &ds, t.cursor(), nullptr, 0, flags, err);
	};
	vx_error err = {};
	// fbreg fails before reading its operand (here: none at all).
	EXPECT_FALSE(run({0x91}, nullptr, &err));
	EXPECT_STREQ(
	    err.message, "DW_OP_fbreg unsupported without frame context");
	// 0x70 is breg0 with offset 0: the operand is complete, so the failure can come only from the
	// missing register values.
	EXPECT_FALSE(run({0x70, 0}, nullptr, &err));
	EXPECT_STREQ(err.message,
	    "operation DW_OP_breg unsupported without register values");
	uint64_t flags = 0;
	// An eight-byte address followed by 0xe0, the GNU operation that turns it into a thread-local
	// address. The push succeeds and the second operation is the one that fails.
	EXPECT_FALSE(run({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0xe0}, &flags, &err));
	EXPECT_STREQ(err.message,
	    "cannot evaluate thread-local variable without thread context");
	// The flag is set although the evaluation failed, so a caller can learn from it that the
	// expression concerns thread-local storage.
	EXPECT_EQ(flags, VX_DWARF_EXPR_TLS);
}

// A frame without an established frame base (a function without one, or
// one not computed) or CFA (the outermost frame of a walk, whose caller
// was not found) has none: nothing is read at an offset from 0.
TEST(ExpressionContext, FrameAddressesNotEstablished)
{
	vxtest::InitLibrary();
	struct Case {
		const char *what;
		// 0 means not established. Each row clears one of the two and keeps the other, so the
		// expected message must name the right one.
		uint64_t fb, cfa;
		std::vector<uint8_t> code;
		const char *error;
	} cases[] = {
	    {"fbreg without a frame base", 0, 0x6100, {0x91, 0x10},
	        "frame base not established"},
	    {"call_frame_cfa without a CFA", 0x6000, 0, {0x9c},
	        "frame address not established"},
	    {"call_frame_cfa then plus_uconst", 0x6000, 0, {0x9c, 0x23, 0x10},
	        "frame address not established"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Built anew for each row, so that no frame address carries over from the row before.
		vxtest::FakeTarget t;
		t.Register(VX_REG_RBP, 0x7000);
		t.Frame(c.fb, c.cfa);
		// Memory exists at 0x10 and at 0, the addresses that offsets from a zero base would give.
		// The failure must therefore come from the missing base and not from an unmapped address.
		t.Put<uint64_t>(0x10, 0x55);
		t.Put<uint64_t>(0x0, 0x66);
		vx_dwarf_expr_context ctx = {
		    VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
		vx_dwarf_cursor ds = {c.code.data(), c.code.data(),
		    c.code.data() + c.code.size(),
		    c.code.data() + c.code.size()};
		auto e = std::make_unique<struct vx_dwarf_expr>();
		vx_error err = {};
		EXPECT_FALSE(vx_dwarf_expr(e.get(), &ctx, &ds, t.cursor(),
		    nullptr, 0, nullptr, &err));
		EXPECT_STREQ(err.message, c.error);
	}
}

TEST(ExpressionContext, EntryValueReadsTheCallersRegisters)
{
	vxtest::InitLibrary();
	vxtest::FakeTarget callee, caller;
	// The two frames hold different contents in rdi, 1 and 42, so the result shows whose register
	// was read.
	callee.Register(VX_REG_RDI, 1);
	caller.Register(VX_REG_RDI, 42);
	callee.cursor()->caller = caller.cursor();
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
	std::vector<uint8_t> code = {
	    0xf3, 1, 0x55, 0x9f}; // entry_value(reg5) stack_value
	vx_dwarf_cursor ds = {code.data(), code.data(),
	    code.data() + code.size(), code.data() + code.size()};
	// No entry resolver is set, so the operand is evaluated in the caller's frame, against its
	// registers.
	struct vx_dwarf_expr e = {};
	vx_error err = {};
	ASSERT_TRUE(vx_dwarf_expr(
	    &e, &ctx, &ds, callee.cursor(), nullptr, 0, nullptr, &err))
	    << vx_error_message(&err);
	ASSERT_EQ(e.head, 1u);
	// The caller's register is read: its contents are the value.
	EXPECT_EQ(e.stack[0].flags,
	    VX_DWARF_EXPR_F_ENTRY | VX_DWARF_EXPR_F_VALUE);
	int64_t v = 0;
	// The entry holds the register's contents, as its value flag says. Were it taken for a
	// register number, the reader would look up a register in the frame instead.
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &v, 32, 0, 0, &err));
	EXPECT_EQ(v, 42);
	// The rest of the expression reads the frame's own registers, not
	// the caller's; a register of the caller that is not its own gives
	// no value at entry.
	callee.Register(VX_REG_RBX, 9);
	// Differs from the callee's 9 to show where the rest of the expression runs: 42 + 9 = 51 is
	// expected, and staying in the caller after the entry value would give 42 + 5 = 47.
	caller.Register(VX_REG_RBX, 5);
	caller.Register(VX_REG_RSI, 7);
	// The register has a value, 7, but this bit says it was only carried over and not saved by the
	// frame. The entry_value(reg4) row must fail with that reason and not return 7.
	caller.cursor()->registers.carried |= 1u << VX_REG_RSI;
	struct Case {
		std::vector<uint8_t> code;
		bool ok;
		int64_t value;
		const char *error;
	} cases[] = {
	    // entry_value(reg5) breg3 0 plus stack_value
	    {{0xf3, 1, 0x55, 0x73, 0, 0x22, 0x9f}, true, 42 + 9, nullptr},
	    // breg3 0 entry_value(reg5) plus stack_value
	    {{0x73, 0, 0xf3, 1, 0x55, 0x22, 0x9f}, true, 9 + 42, nullptr},
	    // entry_value(reg4): rsi of the caller is the callee's
	    {{0xf3, 1, 0x54, 0x9f}, false, 0,
	        "register not saved by the frame"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		vx_dwarf_cursor cs = {c.code.data(), c.code.data(),
		    c.code.data() + c.code.size(), c.code.data() + c.code.size()};
		struct vx_dwarf_expr x = {};
		vx_error xe = {};
		bool ok = vx_dwarf_expr(
		    &x, &ctx, &cs, callee.cursor(), nullptr, 0, nullptr, &xe);
		// EXPECT, so that the remaining rows still run after a mismatch; the branches below follow
		// the actual outcome.
		EXPECT_EQ(ok, c.ok) << vx_error_message(&xe);
		if (ok) {
			int64_t got = 0;
			ASSERT_TRUE(
			    vx_dwarf_expr_value_ll(&x, &got, 64, 0, 0, &xe));
			EXPECT_EQ(got, c.value);
		} else {
			EXPECT_STREQ(xe.message, c.error);
		}
	}
}

// With a resolver of values at entry (a frame's variable), an entry value
// anywhere in an expression pushes the value at entry and the evaluation
// goes on in the frame; a value that cannot be established fails the
// whole expression, and so does an operand that names no single register.
TEST(ExpressionContext, EntryValueInsideAnExpressionTakesTheValueAtEntry)
{
	// The three possible sources of rsi differ: 4 in the callee, 1 in the caller and 3145728 from
	// the resolver. With rbx at 9 the product shows which was used: 9 × 3145728 = 28311552,
	// against 36 or 9.
	vxtest::InitLibrary();
	vxtest::FakeTarget callee, caller;
	callee.Register(VX_REG_RBX, 9);
	callee.Register(VX_REG_RSI, 4); // rsi's own number, as a register
	caller.Register(VX_REG_RSI, 1);
	callee.cursor()->caller = caller.cursor();
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
	// State shared with the resolver: the registers it was asked for, in order, and whether it is
	// to answer or to fail.
	struct Ask {
		std::vector<uint64_t> regs;
		bool known = true;
	} ask;
	auto resolve = [](void *arg, uint64_t reg, vx_dwarf_expr_value *value,
	                   vx_error *error) {
		auto *a = static_cast<Ask *>(arg);
		// Recorded so that the test can check both the number of requests and the DWARF register
		// number passed.
		a->regs.push_back(reg);
		if (!a->known) {
			vx_error_set(error, "unable to locate call site", 0x401000);
			return false;
		}
		*value = {VX_DWARF_EXPR_F_VALUE, 3145728, 0, 0};
		return true;
	};
	struct Case {
		const char *what;
		std::vector<uint8_t> code;
		// known steers the resolver, ok is the outcome of the evaluation. They differ where the
		// expression fails for another reason: the typed register without a unit and the operand
		// with a register offset fail although the resolver would answer.
		bool known, ok;
		uint64_t value, reg;
		const char *error;
	};
	const Case cases[] = {
	    // breg3 0; entry_value(reg4); mul; stack_value: 9 × rsi at entry.
	    {"product", {0x73, 0, 0xf3, 1, 0x54, 0x1e, 0x9f}, true, true,
	        28311552, 4, nullptr},
	    {"DWARF 5 code, regx", {0xa1, 2, 0x90, 4, 0x73, 0, 0x1e, 0x9f},
	        true, true, 28311552, 4, nullptr},
	    // The base type of a typed register is not known without its
	    // unit: the value at entry is not taken as any type.
	    {"typed register", {0xf3, 3, 0xf5, 17, 0x29, 0x9f}, true, false, 0,
	        17, "base type not known"},
	    {"not established", {0x73, 0, 0xf3, 1, 0x54, 0x1e, 0x9f}, false,
	        false, 0, 4, "unable to locate call site"},
	    {"operand of another form", {0xf3, 2, 0x74, 0, 0x9f}, true, false,
	        0, 0, "entry value of this form unsupported"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Clears the registers recorded by the last case and sets known back to true, so it must
		// come before the line that sets known.
		ask = {};
		ask.known = c.known;
		vx_dwarf_cursor ds = {c.code.data(), c.code.data(),
		    c.code.data() + c.code.size(), c.code.data() + c.code.size()};
		auto e = std::make_unique<struct vx_dwarf_expr>();
		e->entry_resolve = resolve;
		e->entry_arg = &ask;
		vx_error err = {};
		const bool ok = vx_dwarf_expr(e.get(), &ctx, &ds, callee.cursor(),
		    nullptr, 0, nullptr, &err);
		ASSERT_EQ(ok, c.ok) << vx_error_message(&err);
		if (!ok) {
			EXPECT_STREQ(err.message, c.error);
			continue;
		}
		// Exactly one request, for the register named in the operand. A second one would mean the
		// entry value was evaluated twice.
		ASSERT_EQ(ask.regs, std::vector<uint64_t>{c.reg});
		ASSERT_EQ(e->head, 1u);
		EXPECT_TRUE(e->stack[0].flags & VX_DWARF_EXPR_F_VALUE);
		// A value from the resolver is an ordinary value. Without a resolver the same operation
		// leaves the entry flag set as well, as the test above expects.
		EXPECT_FALSE(e->stack[0].flags & VX_DWARF_EXPR_F_ENTRY);
		EXPECT_EQ(e->un, callee.cursor()); // still the frame's own
		int64_t v = 0;
		ASSERT_TRUE(vx_dwarf_expr_value_ll(e.get(), &v, 64, 0, 0, &err));
		EXPECT_EQ(uint64_t(v), c.value);
	}
}

// An entry value whose operand reads memory at one register (a parameter
// passed by reference) asks for the data the call passed for that
// register, and takes the bytes the operand reads; a register with an
// offset, or an operand that reads nothing, is not of that form.
TEST(ExpressionContext, EntryValueOfMemoryAtARegisterTakesTheCallsData)
{
	vxtest::InitLibrary();
	vxtest::FakeTarget callee, caller;
	callee.cursor()->caller = caller.cursor();
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
	// Registers the data resolver was asked for, shared by all cases through entry_arg.
	std::vector<uint64_t> asked;
	// Fails with a message of its own. No case expects that message, so an evaluator that asked
	// for the register's value instead of the data behind it would be noticed.
	auto no_register = [](void *, uint64_t, vx_dwarf_expr_value *,
	                       vx_error *error) {
		vx_error_set(error, "asked for a register", 0);
		return false;
	};
	// Answers with eight distinct bytes whatever the register, so that the result shows how many
	// of them the operand took.
	auto data = [](void *arg, uint64_t reg, vx_dwarf_expr_value *value,
	                vx_error *) {
		static_cast<std::vector<uint64_t> *>(arg)->push_back(reg);
		*value = {VX_DWARF_EXPR_F_VALUE, 0x1122334455667788ULL, 0, 0};
		return true;
	};
	struct Case {
		const char *what;
		std::vector<uint8_t> code;
		bool ok;
		uint64_t value, reg;
	};
	// The operand's read size selects the low bytes of 0x1122334455667788: four give 0x55667788,
	// one gives 0x88, and two give 0x7788, to which the row "plus a constant" adds 1. In {0xf3, 4,
	// 0x75, 0, 0x94, 4, 0x9f} the first 4 is the operand's length and the second the size read.
	const Case cases[] = {
	    // entry_value(breg5 0; deref_size 4); stack_value
	    {"deref_size 4", {0xf3, 4, 0x75, 0, 0x94, 4, 0x9f}, true,
	        0x55667788, 5},
	    {"DWARF 5 code, deref_size 1", {0xa1, 4, 0x73, 0, 0x94, 1, 0x9f},
	        true, 0x88, 3},
	    {"bregx, deref", {0xf3, 4, 0x92, 12, 0, 0x06, 0x9f}, true,
	        0x1122334455667788ULL, 12},
	    {"plus a constant", {0xf3, 4, 0x75, 0, 0x94, 2, 0x23, 1, 0x9f},
	        true, 0x7789, 5},
	    {"an offset", {0xf3, 4, 0x75, 8, 0x94, 4, 0x9f}, false, 0, 0},
	    {"no dereference", {0xf3, 2, 0x75, 0, 0x9f}, false, 0, 0},
	    {"deref_size 9", {0xf3, 4, 0x75, 0, 0x94, 9, 0x9f}, false, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Must be emptied for each case: the failing ones check that nothing was asked, and the
		// others expect a single register.
		asked.clear();
		vx_dwarf_cursor ds = {c.code.data(), c.code.data(),
		    c.code.data() + c.code.size(), c.code.data() + c.code.size()};
		auto e = std::make_unique<struct vx_dwarf_expr>();
		e->entry_resolve = no_register;
		e->entry_data_resolve = data;
		e->entry_arg = &asked;
		vx_error err = {};
		const bool ok = vx_dwarf_expr(e.get(), &ctx, &ds, callee.cursor(),
		    nullptr, 0, nullptr, &err);
		ASSERT_EQ(ok, c.ok) << vx_error_message(&err);
		if (!ok) {
			EXPECT_STREQ(err.message,
			    "entry value of this form unsupported");
			// An operand of the wrong form is refused before the resolver is called, so no request
			// is made on behalf of an expression that cannot use the answer.
			EXPECT_TRUE(asked.empty());
			continue;
		}
		EXPECT_EQ(asked, std::vector<uint64_t>{c.reg});
		ASSERT_EQ(e->head, 1u);
		EXPECT_TRUE(e->stack[0].flags & VX_DWARF_EXPR_F_VALUE);
		EXPECT_EQ(e->stack[0].value, c.value);
	}
}

TEST(ValueReaders, IntegersBitFieldsAndFloats)
{
	vxtest::InitLibrary();
	vxtest::FakeTarget t;
	t.Put<uint32_t>(0x1000, 0xabcdef12u);
	t.Put<double>(0x2000, 2.5);
	// The low byte is 0xf0, so an 8-bit signed read of the register gives -16.
	t.Register(VX_REG_RAX, 0xfffffffffffffff0ULL);
	vx_error err = {};
	struct vx_dwarf_expr e = {};
	// Puts a single entry with no type on the stack. The fields not named in the initialiser are
	// zero, so its size is 0.
	auto top = [&](uint32_t kind, uint64_t value) {
		vx_dwarf_expr_value v = {kind, value};
		ASSERT_TRUE(vx_dwarf_expr_set(
		    &e, &v, 1, VX_DWARF_DEBUG_CLASS_64, t.cursor()));
	};
	top(VX_DWARF_EXPR_F_MEMORY, 0x1000);
	uint64_t u = 0;
	// A 12-bit field at bit offset 4 (from the most significant end) of a
	// 32-bit unit is bits 16 to 27.
	ASSERT_TRUE(vx_dwarf_expr_value_ull(&e, &u, 32, 12, 4, &err));
	// The shift is unit - size - offset: 32 - 12 - 4 = 16, which leaves 0xbcd.
	EXPECT_EQ(u, (0xabcdef12u >> 16) & 0xfff);
	int64_t s = 0;
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &s, 32, 0, 0, &err));
	// A bit size of 0 means the whole 32-bit unit; its top bit is set, so the 64-bit result must
	// be sign-extended.
	EXPECT_EQ(s, static_cast<int32_t>(0xabcdef12u));
	// Four bits at offset 0 are the topmost ones, 0xa or binary 1010.
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &s, 32, 4, 0, &err));
	EXPECT_EQ(s, -6); // 0xa as a signed 4-bit field
	// A field outside its unit is refused rather than shifted by a negative count.
	EXPECT_FALSE(vx_dwarf_expr_value_ull(&e, &u, 32, 12, 24, &err));
	EXPECT_STREQ(err.message, "unsupported bit count");
	// 72 bits are more than the eight bytes of the result, and the error carries the width asked
	// for.
	EXPECT_FALSE(vx_dwarf_expr_value_ull(&e, &u, 72, 0, 0, &err));
	EXPECT_STREQ(err.message, "unsupported bit count");
	EXPECT_EQ(err.error, 72u);
	top(VX_DWARF_EXPR_F_REGISTER, 0);
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &s, 8, 0, 0, &err));
	EXPECT_EQ(s, -16);
	// Register 3 was not set on this target. The entry is well formed, so the failure comes when
	// the register is read, not when the entry is set.
	top(VX_DWARF_EXPR_F_REGISTER, 3);
	EXPECT_FALSE(vx_dwarf_expr_value_ll(&e, &s, 8, 0, 0, &err));
	EXPECT_STREQ(err.message, "uninitialized register");
	top(VX_DWARF_EXPR_F_MEMORY, 0x2000);
	double d = 0;
	ASSERT_TRUE(vx_dwarf_expr_value_dbl(&e, &d, 64, &err));
	EXPECT_EQ(d, 2.5);
	// A value computed by the expression or given as a constant is its
	// bits, never an address to read.
	const double minus_half = -0.5;
	uint64_t bits = 0;
	memcpy(&bits, &minus_half, sizeof bits);
	top(VX_DWARF_EXPR_F_VALUE, bits);
	ASSERT_TRUE(vx_dwarf_expr_value_dbl(&e, &d, 64, &err));
	EXPECT_EQ(d, -0.5);
	// With both flags set the value flag wins: the bits are the double itself and are not followed
	// as an address.
	top(VX_DWARF_EXPR_F_VALUE | VX_DWARF_EXPR_F_MEMORY, bits);
	ASSERT_TRUE(vx_dwarf_expr_value_dbl(&e, &d, 64, &err));
	EXPECT_EQ(d, -0.5);
	float f = 0;
	const float quarter = 0.25f;
	uint32_t fbits = 0;
	memcpy(&fbits, &quarter, sizeof fbits);
	top(VX_DWARF_EXPR_F_VALUE, fbits);
	ASSERT_TRUE(vx_dwarf_expr_value_flt(&e, &f, 32, &err));
	EXPECT_EQ(f, 0.25f);
	// The number in a piece entry is a size and not a location or a value, so no reader may return
	// the 4.
	top(VX_DWARF_EXPR_F_PIECE, 4);
	EXPECT_FALSE(vx_dwarf_expr_value_ll(&e, &s, 32, 0, 0, &err));
	EXPECT_STREQ(err.message, "unsupported representation");
	EXPECT_EQ(err.error, 0x20u);
	// Setting no entries empties the stack. The two readers below must then report it and not look
	// at a top; their messages differ, "empty DWARF stack" and "empty stack".
	vx_dwarf_expr_set(&e, nullptr, 0, VX_DWARF_DEBUG_CLASS_64, t.cursor());
	EXPECT_FALSE(vx_dwarf_expr_value_ldbl(&e, &d, 128, &err));
	EXPECT_STREQ(err.message, "empty DWARF stack");
	EXPECT_FALSE(vx_dwarf_expr_ull(&e, &u, VX_DWARF_EXPR_F_MEMORY, &err));
	EXPECT_STREQ(err.message, "empty stack");
}

// DW_OP_implicit_value: the value is the expression's own bytes, read no
// further than their length (the bytes end where the expression does).
TEST(ValueReaders, ImplicitValuesReadOnlyTheirOwnBytes)
{
	vxtest::InitLibrary();
	vxtest::FakeTarget t;
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
	// Allocated with exactly the size of the expression, so a read past the four value bytes
	// leaves the allocation, where a memory checker can see it. The bytes are the opcode, the
	// length 4 and 0x12345678 in little-endian order.
	auto *code = new uint8_t[6]{0x9e, 4, 0x78, 0x56, 0x34, 0x12};
	vx_dwarf_cursor ds = {code, code, code + 6, code + 6};
	struct vx_dwarf_expr e = {};
	vx_error err = {};
	ASSERT_TRUE(
	    vx_dwarf_expr(&e, &ctx, &ds, t.cursor(), nullptr, 0, nullptr, &err))
	    << vx_error_message(&err);
	ASSERT_EQ(e.head, 1u);
	EXPECT_EQ(e.stack[0].flags, VX_DWARF_EXPR_F_BLOCK);
	// The extent is the length operand, and it is the bound the readers below are held to.
	EXPECT_EQ(e.stack[0].extent, 4u);
	int64_t s = 0;
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &s, 32, 0, 0, &err));
	EXPECT_EQ(s, 0x12345678);
	uint64_t u = 0;
	// Reading fewer bytes than the block holds is allowed and takes the first ones: 0x78, 0x56
	// give 0x5678.
	ASSERT_TRUE(vx_dwarf_expr_value_ull(&e, &u, 16, 0, 0, &err));
	EXPECT_EQ(u, 0x5678u);
	// A 64-bit read needs eight bytes and the block has four. It is refused, not filled up with
	// zeros or with what lies behind the block.
	EXPECT_FALSE(vx_dwarf_expr_value_ll(&e, &s, 64, 0, 0, &err));
	EXPECT_STREQ(err.message, "implicit value shorter than its type");
	double d = 0;
	EXPECT_FALSE(vx_dwarf_expr_value_dbl(&e, &d, 64, &err));
	EXPECT_STREQ(err.message, "implicit value shorter than its type");
	uint8_t wide[32];
	// 256 bits are the 32 bytes of the buffer, again more than the block holds.
	EXPECT_FALSE(vx_dwarf_expr_value_cldbl(&e, wide, 256, &err));
	// Released after the last reader, because the value is made of these bytes.
	delete[] code;
}

} // namespace
