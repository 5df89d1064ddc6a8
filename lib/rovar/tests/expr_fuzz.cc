// Evaluates arbitrary bytes as a DWARF expression over an in-memory target
// with registers, a frame, a caller frame, a little memory and a unit of
// base types for the typed operations, then reads the result with every
// value reader.
#include <cstdint>

#include "fuzz_support.h"
#include <vector>

#include "fake_dies.h"
#include "fake_target.h"
#include "rovar/dwarf/expr.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vxtest::QuietLibrary();
	static vxtest::FakeTarget *t = [] {
		auto *f = new vxtest::FakeTarget;
		auto *caller = new vxtest::FakeTarget;
		for (int r = 0; r < 17; r++) {
			f->Register(r, 0x1000 + 8 * r);
			caller->Register(r, 0x1000 + 16 * r);
		}
		f->Frame(0x1000, 0x1100);
		f->Map(0x1000, std::vector<uint8_t>(0x200, 0x5a));
		f->cursor()->caller = caller->cursor();
		caller->cursor()->process = f->process();
		return f;
	}();
	std::vector<uint8_t> code(data, data + size);
	vx_dwarf_cursor ds = {code.data(), code.data(),
	    code.data() + code.size(), code.data() + code.size()};
	vx_dwarf_expr_context ctx = {VX_DWARF_DEBUG_CLASS_64, 0x10, 0, nullptr};
	static vxtest::BaseTypeUnit *types = new vxtest::BaseTypeUnit;
	static struct vx_dwarf_expr e;
	e.unit = types->unit();
	vx_error err = {};
	uint64_t flags = 0;
	if (vx_dwarf_expr(
	        &e, &ctx, &ds, t->cursor(), nullptr, 0, &flags, &err)) {
		uint64_t u;
		int64_t s;
		uint8_t buf[32];
		vx_dwarf_expr_value_ull(&e, &u, 32, 5, 3, &err);
		vx_dwarf_expr_value_ll(&e, &s, 64, 0, 0, &err);
		vx_dwarf_expr_value_flt(&e, buf, 32, &err);
		vx_dwarf_expr_value_dbl(&e, buf, 64, &err);
		vx_dwarf_expr_value_cldbl(&e, buf, 256, &err);
	}
	return 0;
}

// Typed operations over the unit's base types: float and double arithmetic,
// integers of each width, conversions and reinterpretations, a value at
// entry of a typed register.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	using vxtest::kDouble;
	using vxtest::kFloat;
	using vxtest::kHalf;
	using vxtest::kInt;
	using vxtest::kLong;
	using vxtest::kUchar;
	using vxtest::kUint;
	const std::vector<uint8_t> seeds[] = {
	    // 2.5f + 1.0f, then converted to double and to int
	    {0xa4, kFloat, 4, 0, 0, 0x20, 0x40, 0xf4, kFloat, 4, 0, 0, 0x80,
	        0x3f, 0x22, 0xa8, kDouble, 0xf7, kInt, 0x9f},
	    // 0.375 * 2.0, compared, negated
	    {0xf4, kDouble, 8, 0, 0, 0, 0, 0, 0, 0xd8, 0x3f, 0xa4, kDouble, 8,
	        0, 0, 0, 0, 0, 0, 0, 0x40, 0x1e, 0x12, 0x1f, 0x2d, 0x9f},
	    // int and unsigned arithmetic, shifts and division
	    {0xa4, kInt, 4, 0xf8, 0xff, 0xff, 0xff, 0xa4, kInt, 4, 3, 0, 0, 0,
	        0x1b, 0xa4, kInt, 4, 1, 0, 0, 0, 0x26, 0xa8, kUint, 0xa4, kUint,
	        4, 28, 0, 0, 0, 0x25, 0xa8, kUchar, 0x9f},
	    // registers as typed values, reinterpreted, and a long
	    {0xa5, 0, kLong, 0xf5, 1, kLong, 0x22, 0xa9, kDouble, 0xf9, 0, 0xa5,
	        17, kFloat, 0x9f},
	    // memory read as typed values; a half converted
	    {0x0c, 0, 0x10, 0, 0, 0xa6, 4, kFloat, 0xf4, kHalf, 2, 0, 0x3e,
	        0xa8, kFloat, 0x22, 0x9f},
	    // a value at entry of a typed register, plus 1.0f
	    {0xf3, 3, 0xf5, 18, kFloat, 0xa4, kFloat, 4, 0, 0, 0x80, 0x3f, 0x22,
	        0x9f},
	};
	for (const std::vector<uint8_t> &s : seeds)
		add(s.data(), s.size(), ctx);
}
