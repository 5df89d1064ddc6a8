// Evaluates arbitrary bytes as a DWARF expression over an in-memory target
// with registers, a frame, a caller frame and a little memory, then reads
// the result with every value reader.
#include <cstdint>

#include "fuzz_support.h"
#include <vector>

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
	static struct vx_dwarf_expr e;
	vx_error err = {};
	uint64_t flags = 0;
	if (vx_dwarf_expr(
	        &e, &ctx, &ds, t->cursor(), nullptr, 0, &flags, &err)) {
		uint64_t u;
		int64_t s;
		uint8_t buf[32];
		vx_dwarf_expr_value_ull(&e, &u, 32, 5, 3, &err);
		vx_dwarf_expr_value_ll(&e, &s, 64, 0, 0, &err);
		vx_dwarf_expr_value_dbl(&e, buf, 64, &err);
		vx_dwarf_expr_value_cldbl(&e, buf, 256, &err);
	}
	return 0;
}
