// The amd64 walker against gdb on a program built without frame pointers:
// the program (compiled here) writes a snapshot of its own stack three calls
// deep and stops where gdb takes its backtrace; the snapshot, written into a
// minidump with the program's maps and walked with the symbols symdump
// reads from the program, gives the frames gdb gives, by call-frame rules.
#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(__linux__)

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dumpkit/processor/minidump/byte_stream.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/walk/minidump_processor.h"
#include "dumpkit/processor/walk/process_state.h"
#include "log_capture.h"
#include "minidump_builder.h"
#include "missing_tool.h"
#include "objfile/test_support.h"
#include "tools/symdump_support.h"
#include "walk_test_support.h"

namespace dumpkit_test {
namespace {

using dumpkit::StackFrame;

struct GdbFrame {
	uint64_t pc = 0; // 0 for frame #0, which gdb shows without one
	std::string function;
};

// The frames of gdb's "bt", innermost first.
std::vector<GdbFrame>
GdbBacktrace(const std::string &text)
{
	std::vector<GdbFrame> frames;
	const std::regex line(
	    R"(^#([0-9]+) +(?:0x([0-9a-f]+) in )?([A-Za-z_][A-Za-z0-9_:]*) )");
	std::istringstream in(text);
	std::string l;
	while (std::getline(in, l)) {
		std::smatch m;
		if (!std::regex_search(l, m, line) ||
		    std::stoul(m[1]) != frames.size())
			continue;
		frames.push_back(
		    {m[2].matched ? std::stoull(m[2], nullptr, 16) : 0, m[3]});
	}
	return frames;
}

TEST(GdbWalk, WithoutFramePointersTheWalkIsGdbsBacktrace)
{
	for (const char *tool : {"g++", "gdb"})
		if (dumpkit::testing::FindTool({tool}).empty())
			RVL_MISSING_TOOL(tool);
	dumpkit::testing::TempDir dir;
	const std::string program = dir.File("no_frame_pointers");
	ASSERT_TRUE(dumpkit::testing::RunCommand(
	    "g++ -O2 -g -fomit-frame-pointer -fno-optimize-sibling-calls "
	    "-Wl,--build-id '" WALK_FIXTURE "' -o '" +
	    program + "'"));
	const std::string snapshot = dir.File("snapshot");
	std::string gdb;
	ASSERT_TRUE(dumpkit::testing::RunCommand(
	    "gdb -q -batch -nx -ex 'break walk_fixture_snapshot_taken' "
	    "-ex run -ex bt --args '" +
	        program + "' '" + snapshot + "' 2>&1",
	    &gdb));
	const std::vector<GdbFrame> want = GdbBacktrace(gdb);
	ASSERT_GE(want.size(), 5u) << gdb;
	ASSERT_EQ(want[0].function, "walk_fixture_snapshot_taken") << gdb;

	// rip, rsp, load base and size, stack and maps byte counts; then the
	// stack and the maps.
	const std::vector<uint8_t> bytes = dumpkit::testing::ReadFile(snapshot);
	uint64_t header[6];
	ASSERT_GE(bytes.size(), sizeof header);
	memcpy(header, bytes.data(), sizeof header);
	ASSERT_EQ(bytes.size(), sizeof header + header[4] + header[5]);
	const std::string stack_bytes(
	    reinterpret_cast<const char *>(bytes.data()) + sizeof header,
	    header[4]);
	const std::string maps(reinterpret_cast<const char *>(bytes.data()) +
	        sizeof header + header[4],
	    header[5]);

	std::string symbols;
	ASSERT_EQ(dumpkit::testing::Symdump("'" + program + "'", &symbols), 0);
	ASSERT_NE(symbols.find("STACK CFI INIT "), std::string::npos);

	synth::Dump dump;
	dump.SystemInfo(9, 0x8201);
	dump.Module({.base = header[2],
	    .size = uint32_t(header[3]),
	    .name = program,
	    .cv = synth::ElfCV{
	        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}});
	dump.LinuxMaps(maps);
	synth::Stack stack(synth::kLittle, header[1]);
	stack.Bytes(stack_bytes);
	synth::AMD64Ctx context;
	context.rip = header[0];
	context.rsp() = header[1];
	context.rbp() = 1; // no frame pointer
	dump.Thread(1, context, &stack);
	const std::string minidump_bytes = dump.Bytes();

	LogCapture log;
	dumpkit::ByteStream input(minidump_bytes.data(), minidump_bytes.size());
	dumpkit::Minidump minidump(input);
	ASSERT_TRUE(minidump.Read());
	TestSupplier supplier;
	supplier.Set(program, symbols);
	dumpkit::BasicSourceLineResolver resolver;
	dumpkit::MinidumpProcessor processor(&supplier, &resolver);
	dumpkit::ProcessState state;
	ASSERT_EQ(
	    processor.Process(&minidump, &state, false), dumpkit::PROCESS_OK);
	const auto &got = *state.threads()->at(0)->frames();

	// gdb's frames past its own #0 (where the program stopped after the
	// snapshot) down to main, and the walk's from the snapshot on.
	std::string want_text, got_text;
	for (size_t i = 1; i < want.size(); i++) {
		char line[128];
		snprintf(line, sizeof line, "%s %s\n", want[i].function.c_str(),
		    i == 1 ? "-" : std::to_string(want[i].pc).c_str());
		want_text += line;
		if (want[i].function == "main")
			break;
	}
	for (size_t i = 0; i < got.size(); i++) {
		char line[128];
		snprintf(line, sizeof line, "%s %s\n",
		    got[i]->function_name.c_str(),
		    i == 0 ? "-"
		           : std::to_string(got[i]->ReturnAddress()).c_str());
		got_text += line;
		if (i > 0) {
			EXPECT_EQ(got[i]->trust, StackFrame::FRAME_TRUST_CFI)
			    << got[i]->function_name;
		}
		if (got[i]->function_name == "main")
			break;
	}
	EXPECT_EQ(got_text, want_text) << gdb << log.error();
}

} // namespace
} // namespace dumpkit_test

#endif // x86-64 Linux
