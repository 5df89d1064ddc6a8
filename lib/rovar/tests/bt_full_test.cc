// Frames resolved through DWARF with their parameters and locals, against
// gdb's "thread apply all bt full" on the same live fixture: the functions
// of every thread (inline and tail-call frames included) and the integer
// values gdb prints. Values gdb reports as "<optimized out>" are not
// compared.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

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
	case VX_VARIABLE_TYPE_FLT:
	case VX_VARIABLE_TYPE_DBL: {
		char text[64];
		snprintf(text, sizeof text, "%g",
		    v->value.type == VX_VARIABLE_TYPE_FLT ? v->value.v.flt
		                                          : v->value.v.dbl);
		return text;
	}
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
	// "function:variable". Each must fail with an error, never read a
	// different value. (A tail-called function's values at entry are
	// recovered through the call sites of the tail calls, as gdb does.)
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

// A traced fixture compared with gdb: skipped where either is missing.
template <typename Param>
class GdbComparedTest : public ::testing::TestWithParam<Param> {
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

class BtFullTest : public GdbComparedTest<Case> {};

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
        Case{"O2_tailcall", "-O2", "tailcall", {},
            {"tail_leaf:x", "tail_mid:y", "tail_top:z", "entry_keep:a",
                "entry_keep:b", "entry_caller:t"},
            "tail_mid"}),
    [](const auto &info) { return std::string(info.param.what); });

// The parameters of the outer frames of a program whose ten threads park
// in deep callees (data/outer_fixture.c), built with each compiler at -O1
// to -O3: each value against the one the program recorded passing and
// the one gdb shows on the same process. A value shown must be the one
// passed; one the debugging information establishes (gdb shows it right)
// must not be hidden. Among them: floats and doubles computed at the call
// sites (typed values at entry, float arithmetic, conversions between
// floats and integers), derived through two and three callers.
struct OuterBuild {
	const char *what;
	const char *compiler;
	const char *opt;
	// Parameters gdb shows right that are hidden here, as
	// "function:parameter", each with the reason it is not established.
	std::set<std::string> hidden;
};

void
PrintTo(const OuterBuild &b, std::ostream *os)
{
	*os << b.what;
}

class OuterFrameTest : public GdbComparedTest<OuterBuild> {
protected:
	void
	SetUp() override
	{
		GdbComparedTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		if (!HaveTool(GetParam().compiler))
			RVL_MISSING_TOOL(GetParam().compiler);
	}
};

const std::set<std::string> kOuterFunctions = {"tri_leaf", "tri_mid", "tri_top",
    "sp_park", "sp_leaf", "sp_mid", "sp_top", "fp_leaf", "fp_mid", "fp_top",
    "mix_leaf", "mix_mid", "mix_top", "deep4", "deep3", "deep2", "deep1",
    "fl_leaf", "fl_mid", "fl_top", "fa_leaf", "fa_low", "fa_mid", "fa_top",
    "cv_leaf", "cv_mid", "cv_top"};

TEST_P(OuterFrameTest, OuterParametersAreThePassedValuesGdbShows)
{
	const OuterBuild &b = GetParam();
	const std::string program =
	    RegistersFixture(b.compiler, b.opt, "outer_fixture.c");
	TempDir dir;
	const std::string record_file = dir.File("record");
	LiveProcess fixture(program, record_file);
	ASSERT_TRUE(fixture.ready());
	// The program's own record: "thread function parameter value".
	std::map<std::string, std::string> record;
	{
		std::ifstream in(record_file);
		std::string tid, fn, param, value;
		while (in >> tid >> fn >> param >> value)
			record[tid + " " + fn + ":" + param] = value;
	}
	ASSERT_FALSE(record.empty());
	std::map<pid_t, Stack> gdb = GdbBtFull(fixture.pid());
	ASSERT_FALSE(gdb.empty()) << "gdb gave no threads";
	Attached attached(fixture.pid());
	ASSERT_TRUE(attached.ok()) << attached.error();
	vx_process *process = attached.process();
	int right = 0, hidden_gdb_right = 0, hidden_other = 0, wrong = 0;
	int gdb_right = 0, gdb_hidden = 0, gdb_wrong = 0;
	std::set<std::string> hidden;
	for (auto &[tid, g] : gdb) {
		vx_thread *t = vx_process_thread_get(process, tid);
		ASSERT_NE(t, nullptr) << tid;
		Stack ours = OurBtFull(process, t);
		// The outer frames: every frame but the innermost.
		for (size_t i = 1; i < ours.size(); i++) {
			const Frame &o = ours[i];
			if (!kOuterFunctions.count(o.function))
				continue;
			auto theirs = std::find_if(g.begin() + 1, g.end(),
			    [&](const Frame &f) { return f.function == o.function; });
			ASSERT_NE(theirs, g.end()) << o.function;
			for (size_t k = 0; k < theirs->n_parameters; k++) {
				const auto &[name, gdb_value] = theirs->variables[k];
				const std::string key = o.function + ":" + name;
				auto passed = record.find(
				    std::to_string(tid) + " " + key);
				if (passed == record.end())
					continue;
				auto mine = std::find_if(o.variables.begin(),
				    o.variables.end(),
				    [&](auto &v) { return v.first == name; });
				ASSERT_NE(mine, o.variables.end()) << key;
				const std::string &value = mine->second;
				const bool gdb_ok = gdb_value == passed->second;
				if (gdb_ok)
					gdb_right++;
				else if (gdb_value == "<optimized out>")
					gdb_hidden++;
				else
					gdb_wrong++;
				if (value == passed->second) {
					right++;
				} else if (value.rfind("error: ", 0) == 0) {
					if (gdb_ok) {
						hidden_gdb_right++;
						hidden.insert(key);
						EXPECT_TRUE(b.hidden.count(key))
						    << key << " hidden (" << value
						    << ") where gdb shows the passed "
						    << gdb_value;
					} else {
						hidden_other++;
					}
				} else {
					wrong++;
					ADD_FAILURE()
					    << key << " in thread " << tid
					    << " shown as " << value << ", passed "
					    << passed->second << ", gdb "
					    << gdb_value;
				}
			}
		}
	}
	std::cout << b.what << ": " << right << " right, " << hidden_gdb_right
	          << " hidden where gdb is right, " << hidden_other
	          << " hidden where gdb is not, " << wrong << " wrong (gdb: "
	          << gdb_right << " right, " << gdb_hidden << " hidden, "
	          << gdb_wrong << " wrong)\n";
	EXPECT_EQ(wrong, 0);
	EXPECT_GT(right, 0);
	for (const std::string &key : b.hidden)
		EXPECT_TRUE(hidden.count(key))
		    << key << " is no longer hidden where gdb shows it";
}

// g++ describes the second argument of thread_main's call of tri_top as
// its own rdi at the call plus 10, and tri_top's and tri_mid's n as values
// at entry that come down to it: the caller's rdi, which nothing restores
// and no location keeps. gdb reads the innermost frame's rdi there, right
// only because t is passed down unchanged to the frame that parks. (At
// -O1 g++ keeps t in a callee-saved register.)
const std::set<std::string> kGccNotEstablished = {"tri_top:n", "tri_mid:n"};
// clang names an argument register up to the end of the call only (and
// sp_leaf keeps its copy of n in rbx): what the register holds during the
// call is not stated. gdb reads the innermost frame's register there.
const std::set<std::string> kClangNotEstablished = {
    "sp_leaf:a", "sp_leaf:n", "tri_leaf:n", "fl_leaf:k", "fa_leaf:k"};

INSTANTIATE_TEST_SUITE_P(Builds, OuterFrameTest,
    ::testing::Values(OuterBuild{"gxx_O1", "g++", "-O1", {}},
        OuterBuild{"gxx_O2", "g++", "-O2", kGccNotEstablished},
        OuterBuild{"gxx_O3", "g++", "-O3", kGccNotEstablished},
        OuterBuild{"gcc_O2", "gcc", "-O2", kGccNotEstablished},
        OuterBuild{"gcc_O3", "gcc", "-O3", kGccNotEstablished},
        OuterBuild{"clangxx_O1", "clang++", "-O1", kClangNotEstablished},
        OuterBuild{"clangxx_O2", "clang++", "-O2", kClangNotEstablished},
        OuterBuild{"clangxx_O3", "clang++", "-O3", kClangNotEstablished},
        OuterBuild{"clang_O2", "clang", "-O2", kClangNotEstablished},
        OuterBuild{"clang_O3", "clang", "-O3", kClangNotEstablished}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
} // namespace vxtest
