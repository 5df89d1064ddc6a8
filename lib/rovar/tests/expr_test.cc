// The expression machine: a table of expressions over an in-memory target.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

#include "fake_target.h"
#include "fixture.h"
#include "rovar/dwarf/expr.h"

namespace {

struct ExprCase {
	const char *what;
	std::vector<uint8_t> code;
	bool ok;
	uint32_t head;     // entries left on success
	uint32_t kind;     // kind bits of the top on success
	uint64_t value;    // value of the top on success
	const char *error; // message on failure
	uint64_t code_value;
};

void
PrintTo(const ExprCase &c, std::ostream *os)
{
	*os << c.what;
}

constexpr uint32_t M = VX_DWARF_EXPR_F_MEMORY, V = VX_DWARF_EXPR_F_VALUE,
                   R = VX_DWARF_EXPR_F_REGISTER, S = VX_DWARF_EXPR_F_SIGNED;

std::vector<uint8_t>
Lits(int n)
{
	return std::vector<uint8_t>(n, 0x31); // DW_OP_lit1
}

class Expressions : public ::testing::TestWithParam<ExprCase> {};

TEST_P(Expressions, Evaluate)
{
	vxtest::InitLibrary();
	const ExprCase &c = GetParam();
	vxtest::FakeTarget t;
	t.Register(VX_REG_RBP, 0x7000);
	t.Register(VX_REG_RAX, 0x1234);
	t.Frame(0x6000, 0x6100);
	t.Put<uint64_t>(0x6ff8, 0x1122334455667788ULL);
	t.Put<uint64_t>(0x5000, 0x0807060504030201ULL);
	vx_dwarf_expr_context ctx = {
	    VX_DWARF_DEBUG_CLASS_64, 0x100000, 0, nullptr};
	vx_dwarf_cursor ds = {c.code.data(), c.code.data(),
	    c.code.data() + c.code.size(), c.code.data() + c.code.size()};
	auto *e = new struct vx_dwarf_expr();
	vx_error err = {};
	bool ok =
	    vx_dwarf_expr(e, &ctx, &ds, t.cursor(), nullptr, 0, nullptr, &err);
	EXPECT_EQ(ok, c.ok) << vx_error_message(&err);
	if (ok && c.ok) {
		EXPECT_EQ(e->head, c.head);
		if (e->head > 0) {
			EXPECT_EQ(e->stack[e->head - 1].flags, c.kind);
			EXPECT_EQ(e->stack[e->head - 1].value, c.value);
		}
	} else if (!ok && !c.ok) {
		EXPECT_STREQ(err.message, c.error);
		EXPECT_EQ(err.error, c.code_value);
	}
	delete e;
}

std::vector<uint8_t>
operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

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
        ExprCase{"GNU_convert", {0xf7, 1}, false, 0, 0, 0,
            "unsupported operation", 0xf7},
        // Typed stack operations push their value; a conversion to the
        // generic type changes nothing, one to a base type is not made.
        ExprCase{"GNU_const_type of a double",
            {0xf4, 0x29, 8, 0, 0, 0, 0, 0, 0, 0xc0, 0x3f}, true, 1, V,
            0x3fc0000000000000ULL, nullptr, 0},
        ExprCase{"const_type of four bytes", {0xa4, 0x29, 4, 1, 2, 3, 4}, true,
            1, V, 0x04030201, nullptr, 0},
        ExprCase{"const_type cut short", {0xf4, 0x29, 8, 1, 2}, false, 0, 0, 0,
            "invalid DWARF expression", 0},
        ExprCase{"GNU_regval_type", {0xf5, 0, 0x29}, true, 1, V, 0x1234,
            nullptr, 0},
        ExprCase{"regval_type of a register without a slot",
            {0xa5, 17, 0x29}, false, 0, 0, 0, "invalid register", 17},
        ExprCase{"GNU_deref_type", {0x0c, 0, 0x50, 0, 0, 0xf6, 2, 0x29}, true,
            1, V, 0x0201, nullptr, 0},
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

TEST(ExpressionContext, WithoutFrameOrThreadOrCaller)
{
	vxtest::InitLibrary();
	vxtest::FakeTarget t;
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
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
	EXPECT_FALSE(run({0x70, 0}, nullptr, &err));
	EXPECT_STREQ(err.message,
	    "operation DW_OP_breg unsupported without register values");
	uint64_t flags = 0;
	EXPECT_FALSE(run({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0xe0}, &flags, &err));
	EXPECT_STREQ(err.message,
	    "cannot evaluate thread-local variable without thread context");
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
		vxtest::FakeTarget t;
		t.Register(VX_REG_RBP, 0x7000);
		t.Frame(c.fb, c.cfa);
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
	callee.Register(VX_REG_RDI, 1);
	caller.Register(VX_REG_RDI, 42);
	callee.cursor()->caller = caller.cursor();
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
	std::vector<uint8_t> code = {
	    0xf3, 1, 0x55, 0x9f}; // entry_value(reg5) stack_value
	vx_dwarf_cursor ds = {code.data(), code.data(),
	    code.data() + code.size(), code.data() + code.size()};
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
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &v, 32, 0, 0, &err));
	EXPECT_EQ(v, 42);
	// The rest of the expression reads the frame's own registers, not
	// the caller's; a register of the caller that is not its own gives
	// no value at entry.
	callee.Register(VX_REG_RBX, 9);
	caller.Register(VX_REG_RBX, 5);
	caller.Register(VX_REG_RSI, 7);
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
	vxtest::InitLibrary();
	vxtest::FakeTarget callee, caller;
	callee.Register(VX_REG_RBX, 9);
	callee.Register(VX_REG_RSI, 4); // rsi's own number, as a register
	caller.Register(VX_REG_RSI, 1);
	callee.cursor()->caller = caller.cursor();
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};
	struct Ask {
		std::vector<uint64_t> regs;
		bool known = true;
	} ask;
	auto resolve = [](void *arg, uint64_t reg, uint64_t *value,
	                   vx_error *error) {
		auto *a = static_cast<Ask *>(arg);
		a->regs.push_back(reg);
		if (!a->known) {
			vx_error_set(error, "unable to locate call site", 0x401000);
			return false;
		}
		*value = 3145728;
		return true;
	};
	struct Case {
		const char *what;
		std::vector<uint8_t> code;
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
	    {"typed register", {0xf3, 3, 0xf5, 17, 0x29, 0x9f}, true, true,
	        3145728, 17, nullptr},
	    {"not established", {0x73, 0, 0xf3, 1, 0x54, 0x1e, 0x9f}, false,
	        false, 0, 4, "unable to locate call site"},
	    {"operand of another form", {0xf3, 2, 0x74, 0, 0x9f}, true, false,
	        0, 0, "entry value of this form unsupported"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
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
		ASSERT_EQ(ask.regs, std::vector<uint64_t>{c.reg});
		ASSERT_EQ(e->head, 1u);
		EXPECT_TRUE(e->stack[0].flags & VX_DWARF_EXPR_F_VALUE);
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
	std::vector<uint64_t> asked;
	auto no_register = [](void *, uint64_t, uint64_t *, vx_error *error) {
		vx_error_set(error, "asked for a register", 0);
		return false;
	};
	auto data = [](void *arg, uint64_t reg, uint64_t *value, vx_error *) {
		static_cast<std::vector<uint64_t> *>(arg)->push_back(reg);
		*value = 0x1122334455667788ULL;
		return true;
	};
	struct Case {
		const char *what;
		std::vector<uint8_t> code;
		bool ok;
		uint64_t value, reg;
	};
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
	t.Register(VX_REG_RAX, 0xfffffffffffffff0ULL);
	vx_error err = {};
	struct vx_dwarf_expr e = {};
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
	EXPECT_EQ(u, (0xabcdef12u >> 16) & 0xfff);
	int64_t s = 0;
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &s, 32, 0, 0, &err));
	EXPECT_EQ(s, static_cast<int32_t>(0xabcdef12u));
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &s, 32, 4, 0, &err));
	EXPECT_EQ(s, -6); // 0xa as a signed 4-bit field
	// A field outside its unit is refused rather than shifted by a negative count.
	EXPECT_FALSE(vx_dwarf_expr_value_ull(&e, &u, 32, 12, 24, &err));
	EXPECT_STREQ(err.message, "unsupported bit count");
	EXPECT_FALSE(vx_dwarf_expr_value_ull(&e, &u, 72, 0, 0, &err));
	EXPECT_STREQ(err.message, "unsupported bit count");
	EXPECT_EQ(err.error, 72u);
	top(VX_DWARF_EXPR_F_REGISTER, 0);
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &s, 8, 0, 0, &err));
	EXPECT_EQ(s, -16);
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
	top(VX_DWARF_EXPR_F_PIECE, 4);
	EXPECT_FALSE(vx_dwarf_expr_value_ll(&e, &s, 32, 0, 0, &err));
	EXPECT_STREQ(err.message, "unsupported representation");
	EXPECT_EQ(err.error, 0x20u);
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
	auto *code = new uint8_t[6]{0x9e, 4, 0x78, 0x56, 0x34, 0x12};
	vx_dwarf_cursor ds = {code, code, code + 6, code + 6};
	struct vx_dwarf_expr e = {};
	vx_error err = {};
	ASSERT_TRUE(
	    vx_dwarf_expr(&e, &ctx, &ds, t.cursor(), nullptr, 0, nullptr, &err))
	    << vx_error_message(&err);
	ASSERT_EQ(e.head, 1u);
	EXPECT_EQ(e.stack[0].flags, VX_DWARF_EXPR_F_BLOCK);
	EXPECT_EQ(e.stack[0].extent, 4u);
	int64_t s = 0;
	ASSERT_TRUE(vx_dwarf_expr_value_ll(&e, &s, 32, 0, 0, &err));
	EXPECT_EQ(s, 0x12345678);
	uint64_t u = 0;
	ASSERT_TRUE(vx_dwarf_expr_value_ull(&e, &u, 16, 0, 0, &err));
	EXPECT_EQ(u, 0x5678u);
	EXPECT_FALSE(vx_dwarf_expr_value_ll(&e, &s, 64, 0, 0, &err));
	EXPECT_STREQ(err.message, "implicit value shorter than its type");
	double d = 0;
	EXPECT_FALSE(vx_dwarf_expr_value_dbl(&e, &d, 64, &err));
	EXPECT_STREQ(err.message, "implicit value shorter than its type");
	uint8_t wide[32];
	EXPECT_FALSE(vx_dwarf_expr_value_cldbl(&e, wide, 256, &err));
	delete[] code;
}

} // namespace
