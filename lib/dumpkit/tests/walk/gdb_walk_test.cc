// The amd64 walker against gdb on a program built without frame pointers:
// the program (compiled here) writes a snapshot of its own stack three calls
// deep and stops where gdb takes its backtrace; the snapshot, written into a
// minidump with the program's maps and walked with the symbols symdump
// reads from the program, gives the frames gdb gives, by call-frame rules.
#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(__linux__)

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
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
	// byte counts, rbp.
	uint64_t header[8] = {};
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
		return Read(snapshot);
	}

	// The snapshot the file at `path` holds; false (with the failure
	// reported) when it holds none.
	bool
	Read(const std::string &path)
	{
		const std::vector<uint8_t> bytes =
		    dumpkit::testing::ReadFile(path);
		if (bytes.size() < sizeof header) {
			ADD_FAILURE() << "no snapshot";
			return false;
		}
		memcpy(header, bytes.data(), sizeof header);
		if (bytes.size() !=
		    sizeof header + header[4] + header[5] + header[6]) {
			ADD_FAILURE()
			    << "snapshot of " << bytes.size() << " bytes";
			return false;
		}
		const char *at = reinterpret_cast<const char *>(bytes.data()) +
		    sizeof header;
		stack_bytes.assign(at, header[4]);
		maps.assign(at + header[4], header[5]);
		auxv.assign(at + header[4] + header[5], header[6]);
		return true;
	}
};

// The frames of the snapshot's walk: the program and the modules the maps
// list after it (each file's mappings one module), with the symbols given
// by module path, with the auxiliary vector when asked.
std::vector<dumpkit::StackFrame *>
Walk(const Snapshot &s, const std::map<std::string, std::string> &symbols,
    bool with_auxv, dumpkit::ProcessState *state, std::string *log)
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
	context.rbp() = s.header[7];
	dump.Thread(1, context, &stack);
	const std::string minidump_bytes = dump.Bytes();

	LogCapture capture;
	dumpkit::ByteStream input(minidump_bytes.data(), minidump_bytes.size());
	dumpkit::Minidump minidump(input);
	EXPECT_TRUE(minidump.Read());
	TestSupplier supplier;
	for (const auto &[path, text] : symbols)
		supplier.Set(path, text);
	dumpkit::BasicSourceLineResolver resolver;
	dumpkit::MinidumpProcessor processor(&supplier, &resolver);
	EXPECT_EQ(
	    processor.Process(&minidump, state, false), dumpkit::PROCESS_OK);
	*log = capture.error();
	return *state->threads()->at(0)->frames();
}

// The same with the program's symbols only (none when empty).
std::vector<dumpkit::StackFrame *>
Walk(const Snapshot &s, const std::string &symbols, bool with_auxv,
    dumpkit::ProcessState *state, std::string *log)
{
	std::map<std::string, std::string> by_path;
	if (!symbols.empty())
		by_path[s.program] = symbols;
	return Walk(s, by_path, with_auxv, state, log);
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
	ASSERT_EQ(
	    dumpkit::testing::Symdump("'" + s.program + "'", &symbols), 0);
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

// gdb's physical frames of a thread, innermost first, as frames() prints
// them ("FRAME <type> <pc> <name>"): an inlined call's frames and the frames
// of tail calls gdb makes up from call-site information are no frames of
// the stack.
const char kGdbFrames[] = R"(import gdb
def frames():
    f = gdb.newest_frame()
    while f is not None:
        print("FRAME %d %x %s" % (f.type(), f.pc(), f.name() or "?"))
        f = f.older()
)";

// The frames of a session's output, each block after a line "bt N" it
// echoes, by N.
std::map<int, std::vector<GdbFrame>>
GdbSessionFrames(const std::string &text)
{
	std::map<int, std::vector<GdbFrame>> traces;
	const std::regex head(R"(^bt ([0-9]+)$)");
	const std::regex frame(R"(^FRAME ([0-9]+) ([0-9a-f]+) (.*)$)");
	std::istringstream in(text);
	std::string l;
	int n = -1;
	while (std::getline(in, l)) {
		std::smatch m;
		if (std::regex_search(l, m, head)) {
			n = std::stoi(m[1]);
			traces[n];
		} else if (n >= 0 && std::regex_search(l, m, frame)) {
			const int type = std::stoi(m[1]);
			if (type != 2 && type != 3) // inline, tail call
				traces[n].push_back(
				    {std::stoull(m[2], nullptr, 16), m[3]});
		}
	}
	return traces;
}

// A stack's frames as addresses, innermost first: the stopped thread's pc,
// then each caller's return address; a line each, with the frame's name
// after it in *named.
std::string
Addresses(const std::vector<uint64_t> &pcs,
    const std::vector<std::string> &names, std::string *named)
{
	std::string text;
	named->clear();
	for (size_t i = 0; i < pcs.size(); i++) {
		char line[64];
		snprintf(
		    line, sizeof line, "%#llx\n", (unsigned long long)pcs[i]);
		text += line;
		*named +=
		    std::string(line, strlen(line) - 1) + " " + names[i] + "\n";
	}
	return text;
}

// Where threads end, against gdb on the same process: the program
// thread_ends, built without frame pointers as a PIE, static and
// static-pie, stopped by gdb in a thread started by pthread_create, in one
// started by std::thread, in the main thread asleep in its wait for the
// first, and in the main thread just after the system call that made a
// thread (inside pthread_create, where clone3's call-frame information
// covers no instruction; main's frame keeps an untouched buffer, where
// return addresses of calls the start-up code and a constructor made long
// before stay above). gdb writes each thread's snapshot through the
// program. Walked with no symbols, with the program's, and with every
// module's on gdb's chain (the C library's paired with its separate debug
// file), each walk ends where gdb's does: a thread's at clone3, whose
// frame the thread's start routine returns to (the start routine's
// address lies just above, in the thread's control block), the main
// thread's at _start. With the symbols of every module on the way, the
// walk's frames are gdb's. The table of the walks is printed.
TEST(GdbWalk, AThreadsWalkEndsWhereGdbsEnds)
{
	for (const char *tool : {"g++", "gdb"})
		if (dumpkit::testing::FindTool({tool}).empty())
			RVL_MISSING_TOOL(tool);
	dumpkit::testing::TempDir dir;
	struct Kind {
		const char *name, *flags;
	};
	const Kind kinds[] = {{"PIE", "-fPIE -pie"}, {"static", "-static"},
	    {"static-pie", "-static-pie"}};
	// A gdb session: the mode it runs the program in and its commands
	// once stopped; each "bt N" block writes snapshot N of the thread it
	// traces.
	struct Thread {
		int n;
		// gdb's outermost frame (a thread's is clone's where the
		// system refuses clone3 and the C library falls back on it).
		std::string name, outermost;
	};
	struct Session {
		const char *mode, *stop;
		std::vector<Thread> threads;
	};
	const Session sessions[] = {
	    {"worker", "-ex 'break *thread_fixture_stop' -ex run",
	        {{1, "worker thread", "clone3"},
	            {0, "main thread waiting", "_start"}}},
	    {"std", "-ex 'break *thread_fixture_stop' -ex run",
	        {{2, "std::thread", "clone3"}}},
	    {"create",
	        "-ex 'catch syscall clone3' -ex run -ex continue -ex 'thread "
	        "1'",
	        {{3, "main thread in pthread_create", "_start"}}},
	};
	std::map<std::string, std::string> library_symbols; // by path
	std::string table;
	const std::string script = dir.File("frames.py");
	{
		std::ofstream out(script);
		out << kGdbFrames;
	}
	for (const Kind &kind : kinds) {
		SCOPED_TRACE(kind.name);
		const std::string program =
		    dir.File(std::string("thread_ends_") + kind.name);
		ASSERT_TRUE(dumpkit::testing::RunCommand(
		    std::string("g++ -O2 -g -fomit-frame-pointer "
		                "-fno-optimize-sibling-calls -pthread ") +
		    kind.flags + " -Wl,--build-id '" THREAD_FIXTURE "' -o '" +
		    program + "'"));
		std::string program_symbols;
		ASSERT_EQ(dumpkit::testing::Symdump(
		              "'" + program + "'", &program_symbols),
		    0);
		const std::string out = program + ".snapshot";
		for (const Session &session : sessions) {
			std::string commands = session.stop +
			    std::string(" -ex 'set scheduler-locking on'");
			for (size_t i = 0; i < session.threads.size(); i++) {
				const int n = session.threads[i].n;
				if (i > 0)
					commands += " -ex 'thread 1'";
				commands += " -ex 'echo bt " +
				    std::to_string(n) +
				    "\\n' -ex 'python frames()' -ex 'call "
				    "(int)walk_fixture_write(" +
				    std::to_string(n) + ", $pc, $sp, $rbp)'";
			}
			std::string gdb;
			dumpkit::testing::RunCommand("gdb -q -batch -nx -x '" +
			        script + "' -ex 'set backtrace past-main on' " +
			        commands + " -ex kill --args '" + program +
			        "' " + session.mode + " '" + out + "' 2>&1",
			    &gdb);
			const auto traces = GdbSessionFrames(gdb);
			for (const auto &[n, name, outermost] :
			    session.threads) {
				SCOPED_TRACE(name);
				Snapshot s;
				s.program = program;
				ASSERT_TRUE(traces.count(n)) << gdb;
				ASSERT_TRUE(
				    s.Read(out + "." + std::to_string(n)))
				    << gdb;
				std::vector<uint64_t> want_pcs;
				std::vector<std::string> want_names;
				for (const GdbFrame &f : traces.at(n)) {
					want_pcs.push_back(f.pc);
					want_names.push_back(f.function);
				}
				ASSERT_FALSE(want_pcs.empty()) << gdb;
				EXPECT_EQ(want_pcs[0], s.header[0]) << gdb;
				ASSERT_GE(want_pcs.size(), 3u) << gdb;
				EXPECT_TRUE(want_names.back() == outermost ||
				    (outermost == "clone3" &&
				        want_names.back() == "clone"))
				    << gdb;
				std::string want_named;
				const std::string want = Addresses(
				    want_pcs, want_names, &want_named);

				// The settings, and whether every module on gdb's
				// chain has its symbols in it (a static program's
				// are all the program's).
				struct Setting {
					std::string name;
					std::map<std::string, std::string>
					    symbols;
					bool complete;
				};
				const bool is_static =
				    std::string(kind.name) != "PIE";
				std::vector<Setting> settings = {
				    {"no symbols", {}, false},
				    {"the program's symbols",
				        {{program, program_symbols}},
				        is_static}};
				if (!is_static) {
					std::map<std::string, std::string> all =
					    {{program, program_symbols}};
					std::istringstream maps(s.maps);
					std::string line;
					while (std::getline(maps, line)) {
						unsigned long from, to;
						const size_t slash =
						    line.find('/');
						if (slash ==
						        std::string::npos ||
						    sscanf(line.c_str(),
						        "%lx-%lx", &from,
						        &to) != 2 ||
						    std::none_of(
						        want_pcs.begin(),
						        want_pcs.end(),
						        [&](uint64_t pc) {
							        return pc >=
							            from &&
							            pc < to;
						        }))
							continue;
						const std::string path =
						    line.substr(slash);
						if (all.count(path))
							continue;
						if (!library_symbols.count(
						        path)) {
							ASSERT_EQ(
							    dumpkit::testing::
							        Symdump(
							            "-d "
							            "/usr/lib/"
							            "debug '" +
							                path +
							                "'",
							            &library_symbols
							                [path]),
							    0)
							    << path;
						}
						all[path] =
						    library_symbols[path];
					}
					settings.push_back(
					    {"every module's symbols", all,
					        true});
				}
				for (const Setting &setting : settings) {
					SCOPED_TRACE(setting.name);
					dumpkit::ProcessState state;
					std::string log;
					const auto &got =
					    Walk(s, setting.symbols, true,
					        &state, &log);
					std::vector<uint64_t> got_pcs;
					std::vector<std::string> got_names;
					for (size_t i = 0; i < got.size();
					     i++) {
						got_pcs.push_back(i == 0
						        ? got[i]->instruction
						        : got[i]
						              ->ReturnAddress());
						got_names.push_back(
						    got[i]->function_name +
						    " " +
						    std::to_string(
						        got[i]->trust));
					}
					std::string got_named;
					const std::string walked = Addresses(
					    got_pcs, got_names, &got_named);
					size_t same = 0;
					while (same < got_pcs.size() &&
					    same < want_pcs.size() &&
					    got_pcs[same] == want_pcs[same])
						same++;
					const bool ends =
					    got_pcs.back() == want_pcs.back();
					char row[256];
					snprintf(row, sizeof row,
					    "%-10s | %-22s | %-29s | %zu of "
					    "%zu | %zu | "
					    "%s\n",
					    kind.name, setting.name.c_str(),
					    name.c_str(), same, want_pcs.size(),
					    got_pcs.size(),
					    ends ? "yes" : "no");
					table += row;
					const std::string why = "walked:\n" +
					    got_named + "gdb:\n" + want_named +
					    log;
					// Every walk ends where gdb's does; with the
					// symbols of every module on the way, its frames
					// are gdb's.
					EXPECT_TRUE(ends) << why;
					if (setting.complete)
						EXPECT_EQ(walked, want) << why;
				}
			}
		}
	}
	printf("program    | symbols                | thread                  "
	       "      | frames as gdb's | walked | ends at gdb's end\n%s",
	    table.c_str());
}

} // namespace
} // namespace dumpkit_test

#endif // x86-64 Linux
