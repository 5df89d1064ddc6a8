// A real process through the dump model: a small C program, built here with
// the local gcc, records its registers, stack and main module at a known
// point inside a chain of calls; the test writes a minidump of it with the
// test-side builder, converts the program's own DWARF and call-frame
// information into a SYMB file, and expects the program's functions, files
// and lines back in order. Once with frame pointers, once with
// -O2 -fomit-frame-pointer, where only call-frame information can walk.
#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(__linux__)

#include <string>
#include <vector>

#include "libminidump/bp_minidump.h"
#include "real_process.h"
#include "temp_dir.h"

namespace {

using dumpkit_test::TempDir;
using real_process::LineOf;

struct Frame {
	std::string function, file;
	int line;
	bp_frame_trust trust;
};

void
RunCase(const char *flags)
{
	TempDir dir;
	real_process::Crash crash;
	real_process::BuildAndRun(dir.path(), flags, &crash);
	ASSERT_FALSE(::testing::Test::HasFatalFailure());
	const std::string source = crash.source, program = crash.program;
	dir.Write("symbols/" + crash.SymbolPath(), crash.symb);
	const std::string bytes = crash.Minidump();

	const std::string root = dir.File("symbols");
	const char *paths[] = {root.c_str()};
	bp_minidump_t *model = nullptr;
	bp_minidump_error_t be{};
	ASSERT_TRUE(bp_minidump_load(nullptr, bytes.data(), bytes.size(), paths,
	    1, &model, BP_LOAD_FROM_MEMORY, &be))
	    << be.message;

	bp_crashinfo ci;
	ASSERT_TRUE(bp_minidump_crashinfo_get(model, &ci));
	EXPECT_TRUE(ci.crashed);
	EXPECT_EQ(std::string(ci.crash_reason).rfind("SIGSEGV", 0), 0u)
	    << ci.crash_reason;
	EXPECT_STREQ(ci.application, "crasher");
	bp_minidump_crashinfo_deinit(&ci);

	bp_minidump_module_iterator mi;
	bp_minidump_module_iterator_init(&mi, model);
	bp_minidump_module m;
	ASSERT_EQ(
	    bp_minidump_module_iterator_next(&mi, &m), BP_MINIDUMP_ITER_OK);
	EXPECT_EQ(m.code_file, program);
	EXPECT_EQ(m.debug_identifier, crash.debug_id);
	EXPECT_FALSE(m.no_symbol);
	bp_minidump_module_deinit(&m);

	bp_minidump_thread_iterator ti;
	bp_minidump_thread_iterator_init(&ti, model);
	bp_minidump_thread_t thread{};
	ASSERT_EQ(bp_minidump_thread_iterator_next(&ti, &thread),
	    BP_MINIDUMP_ITER_OK);
	EXPECT_TRUE(thread.fault);
	std::vector<Frame> frames;
	bp_minidump_frame_iterator fi;
	bp_minidump_frame_iterator_init(&fi, thread.callstack, model);
	bp_minidump_frame fr;
	while (
	    bp_minidump_frame_iterator_next(&fi, &fr) == BP_MINIDUMP_ITER_OK) {
		frames.push_back({fr.function_name ? fr.function_name : "",
		    fr.source_file_name ? fr.source_file_name : "",
		    fr.source_line, fr.trust});
		bp_minidump_frame_deinit(&fr);
	}
	EXPECT_TRUE(bp_minidump_unload(model));

	const Frame want[] = {
	    {"crash_here", source, LineOf("/*CRASH*/"), BP_FRAME_TRUST_CONTEXT},
	    {"middle", source, LineOf("/*MIDDLE*/"), BP_FRAME_TRUST_CFI},
	    {"outer", source, LineOf("/*OUTER*/"), BP_FRAME_TRUST_CFI},
	    {"main", source, LineOf("/*MAIN*/"), BP_FRAME_TRUST_CFI}};
	ASSERT_GE(frames.size(), 4u);
	for (size_t i = 0; i < 4; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(frames[i].function, want[i].function);
		EXPECT_EQ(frames[i].file, want[i].file);
		// Call-frame information walks both builds; nothing is found by scanning.
		EXPECT_EQ(frames[i].trust, want[i].trust);
		// The innermost instruction is getcontext's return address, whose line
		// the compiler chooses (at -O2 code inlined there); callers' lines are
		// those of their calls.
		if (i == 0)
			EXPECT_GT(frames[i].line, 0);
		else
			EXPECT_EQ(frames[i].line, want[i].line);
	}
}

TEST(RealProcess, FramePointerBuild)
{
	RunCase("-O0 -fno-omit-frame-pointer");
}

TEST(RealProcess, OptimisedBuildWalksByCallFrameInformation)
{
	RunCase("-O2 -fomit-frame-pointer");
}

} // namespace

#endif // x86-64 Linux
