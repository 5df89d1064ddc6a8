// Frames resolved through DWARF with their parameters and locals, against
// gdb's "thread apply all bt full" on the same live fixture: the functions
// of every thread (inline and tail-call frames included) and the integer
// values gdb prints. Values gdb reports as "<optimized out>" are not
// compared.
#include <regex>
#include <set>

#include "fixture.h"
#include "live_process.h"
#include "missing_tool.h"
#include "rovar/dwarf/frame.h"
#include "rovar/process.h"
#include "rovar/target/target.h"
#include "rovar/walk.h"

namespace vxtest {
namespace {

const std::set<std::string> kFixtureFunctions = {"block_forever",
    "worker_inner", "worker", "main_inner", "main_outer", "main",
    "handler_wait", "handler", "raise_here", "inline_host", "inline_outer",
    "inline_inner", "block_until_stopped", "tail_leaf", "tail_mid", "tail_top",
    "entry_keep", "entry_caller", "entry_worker"};

using Frame = GdbFrame;
using Stack = std::vector<Frame>;

std::string
Join(const Stack &s)
{
	std::string out;
	for (const Frame &f : s)
		out += f.function + " ";
	return out;
}

// A variable's value as gdb prints an integer, or the library's error.
std::string
ValueText(vx_variable *v)
{
	if (!vx_variable_value(v))
		return std::string("error: ") + vx_error_message(&v->error);
	switch (v->value.type) {
	case VX_VARIABLE_TYPE_LL:
	case VX_VARIABLE_TYPE_ENUM:
		return std::to_string(v->value.v.ll);
	case VX_VARIABLE_TYPE_ULL:
		return std::to_string(v->value.v.ull);
	default:
		return "?";
	}
}

Frame
OurFrame(vx_frame *f)
{
	Frame out{f->name ? f->name : "??", {}, f->flags};
	for (vx_variable *v = f->variables; v != nullptr; v = v->next)
		out.variables.emplace_back(
		    v->name ? v->name : "", ValueText(v));
	return out;
}

// The frames of a thread as the library resolves them, innermost first:
// each real frame after the inline and tail-call frames hung on it.
Stack
OurBtFull(vx_process *p, vx_thread *t)
{
	Stack out;
	vx stack = {};
	EXPECT_TRUE(vx_thread_walk(&stack, t, 0));
	for (size_t i = 0; i < stack.n_frame; i++) {
		vx_frame *f = &stack.frame[i];
		vx_bf *bf = vx_process_backing_file(
		    p, vx_unwind_effective_pc(&f->cursor));
		vx_dwarf *dwarf = bf != nullptr ? vx_bf_dwarf(bf) : nullptr;
		if (dwarf == nullptr ||
		    !vx_dwarf_resolve_frame(
		        f, dwarf, VX_DWARF_RESOLVE_INLINE)) {
			out.push_back({"??", {}, 0});
			continue;
		}
		for (vx_frame *s = f->inlined; s != nullptr; s = s->inlined)
			out.push_back(OurFrame(s));
		out.push_back(OurFrame(f));
	}
	vx_deinit(&stack);
	return out;
}

Stack
FixtureOnly(const Stack &s)
{
	Stack out;
	for (const Frame &f : s)
		if (kFixtureFunctions.count(f.function))
			out.push_back(f);
	return out;
}

bool
IsInteger(const std::string &s)
{
	return std::regex_match(s, std::regex(R"(-?\d+)"));
}

struct Case {
	const char *what;
	const char *opt;
	const char *mode;
	// Values gdb shows that the library does not recover, as
	// "function:variable": gdb composes them through the call sites of tail
	// calls, which the library does not do. Each must fail with an error,
	// never read a different value: the caller's call site of a
	// tail-called function passed its values to another function.
	std::set<std::string> unrecovered;
	// Values that must be compared, as "function:variable".
	std::set<std::string> required;
	// The function shown by a tail-call frame, if any.
	const char *tail_frame = nullptr;
};

void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.what;
}

class BtFullTest : public ::testing::TestWithParam<Case> {
protected:
	void
	SetUp() override
	{
		if (std::string why = TracedSetUp(); !why.empty())
			GTEST_SKIP() << why;
		if (!HaveTool("gdb"))
			RVL_MISSING_TOOL("gdb");
	}
};

TEST_P(BtFullTest, FramesAndVariablesMatchGdb)
{
	const Case &c = GetParam();
	LiveProcess fixture(LiveFixture(c.opt), c.mode);
	ASSERT_TRUE(fixture.ready());
	std::map<pid_t, Stack> gdb = GdbBtFull(fixture.pid());
	ASSERT_FALSE(gdb.empty()) << "gdb gave no threads";
	// Detached on every way out of the test, failed assertions included.
	Attached attached(fixture.pid());
	ASSERT_TRUE(attached.ok()) << attached.error();
	vx_process *process = attached.process();
	std::set<std::string> compared, missing;
	int tail_frames = 0;
	for (auto &[tid, g] : gdb) {
		vx_thread *t = vx_process_thread_get(process, tid);
		ASSERT_NE(t, nullptr) << tid;
		Stack theirs = FixtureOnly(g);
		Stack ours = FixtureOnly(OurBtFull(process, t));
		ASSERT_EQ(Join(ours), Join(theirs)) << "thread " << tid;
		for (size_t i = 0; i < ours.size(); i++) {
			const Frame &o = ours[i];
			bool tail = c.tail_frame != nullptr &&
			    o.function == c.tail_frame;
			EXPECT_EQ(bool(o.flags & VX_FRAME_TAILCALL), tail)
			    << o.function;
			if (tail)
				tail_frames++;
			for (auto &[name, value] : theirs[i].variables) {
				if (!IsInteger(value))
					continue; // "<optimized out>", pointers, records
				std::string key = o.function + ":" + name;
				auto it = std::find_if(o.variables.begin(),
				    o.variables.end(),
				    [&](auto &v) { return v.first == name; });
				ASSERT_NE(it, o.variables.end()) << key;
				if (c.unrecovered.count(key)) {
					EXPECT_EQ(
					    it->second.rfind("error: ", 0), 0u)
					    << key << " = " << it->second
					    << ", gdb: " << value;
					missing.insert(key);
					continue;
				}
				EXPECT_EQ(it->second, value) << key;
				compared.insert(key);
			}
		}
	}
	EXPECT_EQ(tail_frames, c.tail_frame != nullptr ? 1 : 0);
	for (const std::string &key : c.required)
		EXPECT_TRUE(compared.count(key)) << key << " was not compared";
	for (const std::string &key : c.unrecovered)
		EXPECT_TRUE(missing.count(key))
		    << key << " is no longer shown by gdb";
}

INSTANTIATE_TEST_SUITE_P(Fixture, BtFullTest,
    ::testing::Values(Case{"O0_threads", "-O0", "threads", {},
                          {"worker_inner:n", "main_inner:n", "main_outer:n"}},
        Case{"O0_signal", "-O0", "signal", {}, {"handler_wait:sig"}},
        Case{"O0_inline", "-O0", "inline", {},
            {"inline_host:n", "inline_host:local"}},
        Case{"O0_tailcall", "-O0", "tailcall", {},
            {"tail_leaf:x", "tail_mid:y", "tail_top:z", "entry_keep:a",
                "entry_keep:b", "entry_caller:q", "entry_caller:t"}},
        Case{"O2_threads", "-O2", "threads", {}, {"main_inner:n"}},
        Case{"O2_inline", "-O2", "inline", {},
            {"inline_host:n", "inline_host:local"}},
        Case{"O2_signal", "-O2", "signal", {}, {}},
        Case{"O2_tailcall", "-O2", "tailcall", {"tail_leaf:x"},
            {"tail_mid:y", "tail_top:z", "entry_keep:a", "entry_keep:b",
                "entry_caller:t"},
            "tail_mid"}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
} // namespace vxtest
