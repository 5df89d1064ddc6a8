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

// The fixture program built here and run under gdb to its snapshot: gdb's
// backtrace there (past main) and the snapshot it wrote.
struct Snapshot {
	dumpkit::testing::TempDir dir;
	std::string program, gdb;
	std::vector<GdbFrame> want;
	// rip, rsp, load base and size, stack, maps and auxiliary vector
	// byte counts.
	uint64_t header[7] = {};
	std::string stack_bytes, maps, auxv;

	// False (with the failure reported) when it could not be made.
	bool
	Make()
	{
		program = dir.File("no_frame_pointers");
		EXPECT_TRUE(dumpkit::testing::RunCommand(
		    "g++ -O2 -g -fomit-frame-pointer "
		    "-fno-optimize-sibling-calls -Wl,--build-id '" WALK_FIXTURE
		    "' -o '" +
		    program + "'"));
		const std::string snapshot = dir.File("snapshot");
		EXPECT_TRUE(dumpkit::testing::RunCommand(
		    "gdb -q -batch -nx -ex 'set backtrace past-main on' "
		    "-ex 'break walk_fixture_snapshot_taken' -ex run -ex bt "
		    "--args '" +
		        program + "' '" + snapshot + "' 2>&1",
		    &gdb));
		want = GdbBacktrace(gdb);
		EXPECT_GE(want.size(), 5u) << gdb;
		if (want.size() < 5 ||
		    want[0].function != "walk_fixture_snapshot_taken") {
			ADD_FAILURE() << gdb;
			return false;
		}
		const std::vector<uint8_t> bytes =
		    dumpkit::testing::ReadFile(snapshot);
		if (bytes.size() < sizeof header) {
			ADD_FAILURE() << "no snapshot";
			return false;
		}
		memcpy(header, bytes.data(), sizeof header);
		if (bytes.size() !=
		    sizeof header + header[4] + header[5] + header[6]) {
			ADD_FAILURE() << "snapshot of " << bytes.size() << " bytes";
			return false;
		}
		const char *at =
		    reinterpret_cast<const char *>(bytes.data()) + sizeof header;
		stack_bytes.assign(at, header[4]);
		maps.assign(at + header[4], header[5]);
		auxv.assign(at + header[4] + header[5], header[6]);
		return true;
	}
};

// The frames of the snapshot's walk: the program and the modules the maps
// list after it (each file's mappings one module), with the program's
// symbols when given, with the auxiliary vector when asked.
std::vector<dumpkit::StackFrame *>
Walk(const Snapshot &s, const std::string &symbols, bool with_auxv,
    dumpkit::ProcessState *state, std::string *log)
{
	synth::Dump dump;
	dump.SystemInfo(9, 0x8201);
	dump.Module({.base = s.header[2],
	    .size = uint32_t(s.header[3]),
	    .name = s.program,
	    .cv = synth::ElfCV{
	        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}});
	std::istringstream lines(s.maps);
	std::string line, last;
	uint64_t base = 0, end = 0;
	uint8_t id = 17;
	auto add = [&] {
		if (!last.empty() && last != s.program && last[0] == '/')
			dump.Module({.base = base,
			    .size = uint32_t(end - base),
			    .name = last,
			    .cv = synth::ElfCV{{id++}}});
	};
	while (std::getline(lines, line)) {
		unsigned long from, to;
		char path[512] = {};
		if (sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %511s", &from,
		        &to, path) < 2)
			continue;
		if (path != last) {
			add();
			last = path;
			base = from;
		}
		end = to;
	}
	add();
	dump.LinuxMaps(s.maps);
	if (with_auxv)
		dump.Linux(dumpkit::MD_LINUX_AUXV, s.auxv);
	synth::Stack stack(synth::kLittle, s.header[1]);
	stack.Bytes(s.stack_bytes);
	synth::AMD64Ctx context;
	context.rip = s.header[0];
	context.rsp() = s.header[1];
	context.rbp() = 1; // no frame pointer
	dump.Thread(1, context, &stack);
	const std::string minidump_bytes = dump.Bytes();

	LogCapture capture;
	dumpkit::ByteStream input(minidump_bytes.data(), minidump_bytes.size());
	dumpkit::Minidump minidump(input);
	EXPECT_TRUE(minidump.Read());
	TestSupplier supplier;
	if (!symbols.empty())
		supplier.Set(s.program, symbols);
	dumpkit::BasicSourceLineResolver resolver;
	dumpkit::MinidumpProcessor processor(&supplier, &resolver);
	EXPECT_EQ(
	    processor.Process(&minidump, state, false), dumpkit::PROCESS_OK);
	*log = capture.error();
	return *state->threads()->at(0)->frames();
}

TEST(GdbWalk, WithoutFramePointersTheWalkIsGdbsBacktrace)
{
	for (const char *tool : {"g++", "gdb"})
		if (dumpkit::testing::FindTool({tool}).empty())
			RVL_MISSING_TOOL(tool);
	Snapshot s;
	ASSERT_TRUE(s.Make());
	const std::vector<GdbFrame> &want = s.want;
	const std::string &gdb = s.gdb;

	std::string symbols;
	ASSERT_EQ(dumpkit::testing::Symdump("'" + s.program + "'", &symbols), 0);
	ASSERT_NE(symbols.find("STACK CFI INIT "), std::string::npos);
	dumpkit::ProcessState state;
	std::string log;
	const auto &got = Walk(s, symbols, true, &state, &log);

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
	EXPECT_EQ(got_text, want_text) << gdb << log;
}

// The program's entry address from its auxiliary vector (AT_ENTRY, 9).
uint64_t
EntryOf(const std::string &auxv)
{
	for (size_t i = 0; i + 16 <= auxv.size(); i += 16) {
		uint64_t type, value;
		memcpy(&type, auxv.data() + i, 8);
		memcpy(&value, auxv.data() + i + 8, 8);
		if (type == 9)
			return value;
	}
	return 0;
}

// Without any symbols the walk scans, and ends where gdb's backtrace past
// main ends: at the program's entry function (_start). The word of the
// start-up data above it that holds the entry address (the auxiliary
// vector's AT_ENTRY) is no return address: nothing returns to a function's
// first instruction, and nothing called the entry function. With the
// program's symbols (none of the C library's) the walk ends there too.
TEST(GdbWalk, TheWalkEndsAtTheProgramsEntry)
{
	for (const char *tool : {"g++", "gdb"})
		if (dumpkit::testing::FindTool({tool}).empty())
			RVL_MISSING_TOOL(tool);
	Snapshot s;
	ASSERT_TRUE(s.Make());
	ASSERT_EQ(s.want.back().function, "_start") << s.gdb;
	const uint64_t entry = EntryOf(s.auxv);
	ASSERT_NE(entry, 0u);
	ASSERT_LT(entry, s.want.back().pc);
	std::string program_symbols;
	ASSERT_EQ(
	    dumpkit::testing::Symdump("'" + s.program + "'", &program_symbols),
	    0);

	for (const std::string &symbols : {std::string(), program_symbols}) {
		SCOPED_TRACE(symbols.empty() ? "no symbols" : "the program's");
		dumpkit::ProcessState state;
		std::string log;
		const auto &got = Walk(s, symbols, true, &state, &log);
		std::string walk = "entry " + std::to_string(entry) + "\n";
		for (const StackFrame *f : got)
			walk += std::to_string(f->instruction) + " " +
			    f->function_name + " " + std::to_string(f->trust) +
			    "\n";
		ASSERT_GE(got.size(), 2u) << walk;
		for (size_t i = 1; i < got.size(); i++)
			EXPECT_NE(got[i]->ReturnAddress(), entry)
			    << walk << s.gdb;
		EXPECT_EQ(got.back()->ReturnAddress(), s.want.back().pc)
		    << walk << s.gdb << log;
	}
}

} // namespace
} // namespace dumpkit_test

#endif // x86-64 Linux
