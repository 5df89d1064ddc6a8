// One step of the unwinder over an in-memory process: which callers a step
// establishes, and which of their registers are known.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_target.h"
#include "fixture.h"
#include "rovar/unwind.h"

namespace {

constexpr uint64_t kCode = 0x400000, kData = 0x600000;
constexpr uint64_t kStack = 0x7ff000000000, kStackSize = 0x4000;
constexpr uint64_t kSp = kStack + 0x1000;
constexpr uint64_t kUnknown = ~uint64_t{0};

enum Position { INNERMOST, OUTER, INTERRUPTED };

struct StepCase {
	const char *what;
	Position from;
	uint64_t rip;
	uint64_t rbp; // kUnknown: not known
	std::vector<std::pair<uint64_t, uint64_t>> words; // stack words
	vx_unwind_result result;
	const char *error; // on failure
	uint64_t rip_out, rsp_out, rbp_out;
};

void
PrintTo(const StepCase &c, std::ostream *os)
{
	*os << c.what;
}

class UnwindStep : public ::testing::TestWithParam<StepCase> {};

// Without call-frame rules (no object backs the code here) a step is the
// frame pointer's, or the rescue of a call through a bad pointer. Each is
// taken only where its evidence holds: the frame pointer in the stack
// above the stack pointer, a return address in code, a rescue only where
// the call faulted.
TEST_P(UnwindStep, WithoutCallFrameRules)
{
	vxtest::InitLibrary();
	const StepCase &c = GetParam();
	vxtest::FakeTarget t;
	t.Mapping(kCode, 0x1000, VX_PMAP_MODE_R | VX_PMAP_MODE_X, "[code]");
	t.Mapping(kData, 0x1000, VX_PMAP_MODE_R | VX_PMAP_MODE_W, "[data]");
	t.Mapping(kStack, kStackSize,
	    VX_PMAP_MODE_R | VX_PMAP_MODE_W | VX_PMAP_MODE_STACK, "[stack]");
	std::vector<uint8_t> stack(kStackSize);
	for (auto [at, word] : c.words)
		memcpy(stack.data() + (at - kStack), &word, 8);
	t.Map(kStack, stack);
	vx_process *p = t.process();
	p->options.unwind_type = VX_UNWIND_VX;
	vx_error err = {};
	ASSERT_TRUE(vx_unwind_init_core(p, "", &err)) << vx_error_message(&err);
	t.Register(VX_REG_RIP, c.rip);
	t.Register(VX_REG_RSP, kSp);
	t.Register(VX_REG_RBX, 0x1111);
	t.Register(VX_REG_R12, 0x2222);
	t.Register(VX_REG_RAX, 0x3333);
	if (c.rbp != kUnknown)
		t.Register(VX_REG_RBP, c.rbp);
	vx_unwind_cursor *cursor = t.cursor();
	// The frames the stepped one called, if any.
	vx_unwind_cursor inner = {}, innermost = {};
	if (c.from != INNERMOST) {
		inner.callee = &innermost;
		cursor->callee = &inner;
	}
	if (c.from == INTERRUPTED)
		cursor->flags |= VX_UNWIND_SIGNAL;
	vx_unwind_result r = vx_unwind_next(cursor, &err);
	EXPECT_EQ(r, c.result) << vx_error_message(&err);
	if (r != c.result)
		return;
	if (r == VX_UNWIND_RESULT_FAILURE) {
		EXPECT_STREQ(err.message, c.error);
		return;
	}
	if (r != VX_UNWIND_RESULT_SUCCESS)
		return;
	const vx_register_set &out = cursor->registers;
	EXPECT_EQ(out.r[VX_REG_RIP], c.rip_out);
	EXPECT_EQ(out.r[VX_REG_RSP], c.rsp_out);
	uint64_t v = 0;
	// The frame pointer, stack pointer and return address are the
	// caller's; no other register is known to be.
	EXPECT_TRUE(vx_unwind_register(cursor, 7, &v));
	EXPECT_EQ(v, c.rsp_out);
	if (c.rbp_out != kUnknown) {
		EXPECT_TRUE(vx_unwind_register(cursor, 6, &v));
		EXPECT_EQ(v, c.rbp_out);
		for (uint64_t dwarf : {0u, 3u, 12u}) { // rax, rbx, r12
			EXPECT_FALSE(vx_unwind_register(cursor, dwarf, &v))
			    << "DWARF register " << dwarf << " reads " << v;
			EXPECT_TRUE(vx_unwind_register_carried(cursor, dwarf));
		}
	}
	EXPECT_TRUE(cursor->flags & VX_UNWIND_FALLBACK);
}

const uint64_t kRbp = kSp + 0x40;

INSTANTIATE_TEST_SUITE_P(Table, UnwindStep,
    ::testing::Values(
        StepCase{"frame pointer step", OUTER, kCode + 0x100, kRbp,
            {{kRbp, kSp + 0x80}, {kRbp + 8, kCode + 0x200}},
            VX_UNWIND_RESULT_SUCCESS, nullptr, kCode + 0x200, kRbp + 16,
            kSp + 0x80},
        StepCase{"return address in data", OUTER, kCode + 0x100, kRbp,
            {{kRbp, kSp + 0x80}, {kRbp + 8, kData + 8}},
            VX_UNWIND_RESULT_FAILURE, "return address is not in code", 0, 0,
            0},
        StepCase{"return address on the stack", INNERMOST, kCode + 0x100,
            kRbp, {{kRbp, kSp + 0x80}, {kRbp + 8, kSp + 0x100}},
            VX_UNWIND_RESULT_FAILURE, "return address is not in code", 0, 0,
            0},
        StepCase{"return address in no mapping", OUTER, kCode + 0x100, kRbp,
            {{kRbp, kSp + 0x80}, {kRbp + 8, 0x1234}},
            VX_UNWIND_RESULT_FAILURE, "return address is not in code", 0, 0,
            0},
        // rbp used for data, pointing below the frame at bytes that look
        // like a frame.
        StepCase{"frame pointer below the stack pointer", OUTER, kCode + 0x100,
            kSp - 0x100,
            {{kSp - 0x100, kSp + 0x80}, {kSp - 0xf8, kCode + 0x200}},
            VX_UNWIND_RESULT_FAILURE,
            "base pointer lies below the stack pointer", 0, 0, 0},
        StepCase{"saved frame pointer not above", OUTER, kCode + 0x100, kRbp,
            {{kRbp, kRbp}, {kRbp + 8, kCode + 0x200}},
            VX_UNWIND_RESULT_FAILURE,
            "base pointer must be greater than that of the callee frame", 0,
            0, 0},
        StepCase{"call through a bad pointer", INNERMOST, 0x10, kUnknown,
            {{kSp, kCode + 0x300}}, VX_UNWIND_RESULT_SUCCESS, nullptr,
            kCode + 0x300, kSp + 8, kUnknown},
        StepCase{"call into data", INNERMOST, kData + 0x20, kUnknown,
            {{kSp, kCode + 0x300}}, VX_UNWIND_RESULT_SUCCESS, nullptr,
            kCode + 0x300, kSp + 8, kUnknown},
        StepCase{"call through a bad pointer interrupted by a signal",
            INTERRUPTED, 0x10, kUnknown, {{kSp, kCode + 0x300}},
            VX_UNWIND_RESULT_SUCCESS, nullptr, kCode + 0x300, kSp + 8,
            kUnknown},
        // A caller's PC that leads nowhere came from a wrong step: the
        // word on top of its stack is no return address.
        StepCase{"no rescue in a caller", OUTER, 0x10, kUnknown,
            {{kSp, kCode + 0x300}}, VX_UNWIND_RESULT_DONE, nullptr, 0, 0, 0},
        StepCase{"rescued address in data", INNERMOST, 0x10, kUnknown,
            {{kSp, kData + 8}}, VX_UNWIND_RESULT_DONE, nullptr, 0, 0, 0}),
    vxtest::ParamName<StepCase>);

// What the per-object unwinder gives back, checked by the step.
vx_register_set g_caller;
vx_unwind_frame_type g_caller_type;

vx_unwind_result
StubUnwind(vx_unwind_cursor *cursor, vx_error *)
{
	cursor->registers = g_caller;
	cursor->frame_type = g_caller_type;
	return VX_UNWIND_RESULT_SUCCESS;
}

// A caller lies above its callee on the stack; only the frame a signal
// interrupted may lie anywhere (an alternate signal stack). A step that
// does not go up would repeat frames until the walk's limit.
TEST(UnwindStep, CallerLiesAboveItsCallee)
{
	vxtest::InitLibrary();
	struct Case {
		const char *what;
		uint64_t caller_sp;
		vx_unwind_frame_type type;
		vx_unwind_result result;
	} cases[] = {
	    {"above", kSp + 8, VX_UNWIND_FRAME_NORMAL, VX_UNWIND_RESULT_SUCCESS},
	    {"the same frame again", kSp, VX_UNWIND_FRAME_NORMAL,
	        VX_UNWIND_RESULT_FAILURE},
	    {"below", kSp - 0x100, VX_UNWIND_FRAME_NORMAL,
	        VX_UNWIND_RESULT_FAILURE},
	    {"interrupted, on another stack", kSp - 0x100,
	        VX_UNWIND_FRAME_SIGNAL, VX_UNWIND_RESULT_SUCCESS},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		vxtest::FakeTarget t;
		t.process()->unwind.adapter.unwind = StubUnwind;
		t.Register(VX_REG_RIP, kCode + 0x10);
		t.Register(VX_REG_RSP, kSp);
		g_caller = {};
		vx_register_set_value(&g_caller, VX_REG_RIP, kCode + 0x20);
		vx_register_set_value(&g_caller, VX_REG_RSP, c.caller_sp);
		g_caller_type = c.type;
		vx_error err = {};
		EXPECT_EQ(vx_unwind_next(t.cursor(), &err), c.result)
		    << vx_error_message(&err);
		if (c.result == VX_UNWIND_RESULT_FAILURE)
			EXPECT_STREQ(err.message, "stack pointer did not grow");
	}
}

} // namespace
