// The dump model over minidumps written by the test-side builder: loading
// from memory and from a file, the load flags, search roots, and every
// reader (crash and system information, modules, threads, frames with inline
// records and registers, the classifier, the Windows environment, the Linux
// status).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bp_minidump_internal.h"
#include "dumpkit/common/symb_writer.h"
#include "dumpkit/log.h"
#include "dumpkit/processor/minidump/logging.h"
#include "libminidump/bp_minidump.h"
#include "log_capture.h"
#include "minidump_builder.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

using dumpkit_test::TempDir;

// Writes small Windows and Linux dumps with the synthetic builder, loads them through
// bp_minidump_load and compares what the readers return with the values written. AppSymbols and
// CrashDump describe the same program from two sides, symbol ranges and a crashed stack, so their
// addresses and the expected frames must change together. Loaded puts the symbol file into a
// temporary root, loads one dump and unloads it at the end of its scope. Frames turns a call stack
// into records that own their text, so they can be compared after the iterator has moved on.
constexpr uint64_t kBase = 0x400000;
constexpr uint64_t kStack = 0x7ff000;
constexpr uint32_t kCrashTid = 7;
// The debug identifier of the builder's CodeView record below.
const char *const kDebugId = "112233445566778899AABBCCDDEEFF012";

// Two functions of "app": crash_here (with two inlined calls) and main.
std::string
AppSymbols()
{
	dumpkit::SymbSource s;
	s.os = "windows";
	s.arch = "x86_64";
	s.debug_id = kDebugId;
	s.debug_file = "app.pdb";
	s.files = {{0, "app.c"}, {1, "inner.h"}};
	// The crash offset 0x1024 used by CrashDump must stay inside this function and both inline
	// ranges below: 0x1010 to 0x1050 for inlined_a and 0x1020 to 0x1030 for inlined_b. Outside the
	// narrower range the stack would lose its innermost inline record.
	dumpkit::SymbSource::Function crash{
	    "crash_here", 0x1000, 0x100, 0, {{0x1000, 0x100, 0, 5}}, {}};
	crash.inlines = {{0x1010, 0x40, 0, 10, 0x1008, "inlined_a"},
	    {0x1020, 0x10, 1, 20, 0x1018, "inlined_b"}};
	s.functions.push_back(crash);
	s.functions.push_back(
	    {"main", 0x2000, 0x100, 0, {{0x2000, 0x100, 0, 30}}, {}});
	s.sections = {{0x1000, 0x2000}};
	std::string out;
	EXPECT_TRUE(dumpkit::SymbWrite(s, 3, &out));
	return out;
}

// The four GUID fields and the age together spell the debug identifier: the bytes give
// 112233445566778899AABBCCDDEEFF01 and age 2 adds the last digit, which makes kDebugId. Another
// age names a symbol folder that Loaded does not write.
synth::ModuleSpec
App(uint32_t age = 2)
{
	synth::PDB70CV cv;
	cv.data1 = 0x11223344;
	cv.data2 = 0x5566;
	cv.data3 = 0x7788;
	cv.data4 = {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
	cv.age = age;
	cv.pdb_file_name = "app.pdb";
	return {.base = kBase,
	    .size = 0x10000,
	    .name = "C:\\build\\app.exe",
	    .cv = cv};
}

// A Windows amd64 crash in crash_here (inside both inlined calls), called by
// main through a frame-pointer frame; a second thread idles in main.
std::string
CrashDump(uint32_t age = 2)
{
	// Words lie upward from kStack: locals at +0, the saved rbp at +0x10 and the return address at
	// +0x18. The fill covers +0x20 to +0x40, so the two zero words land exactly where the saved
	// rbp points; moving one item means recomputing the others.
	synth::Stack stack(synth::kLittle, kStack);
	stack.Word(64, 0).Word(64, 0);  // locals
	stack.Word(64, kStack + 0x40);  // saved rbp
	stack.Word(64, kBase + 0x2010); // return into main
	stack.Fill(0x20);
	stack.Word(64, 0).Word(64, 0); // main's frame ends the chain
	synth::AMD64Ctx crashed;
	crashed.rip = kBase + 0x1024;
	crashed.rsp() = kStack;
	// rbp must address the saved rbp slot, after the two local words. The walker then reads the
	// caller's rbp there and the return address eight bytes above it.
	crashed.rbp() = kStack + 0x10;
	synth::AMD64Ctx idle;
	idle.rip = kBase + 0x2004;
	synth::Dump dump;
	dump.SystemInfo(9, 2)
	    .Module(App(age))
	    .Thread(kCrashTid, crashed, &stack)
	    .Thread(8, idle)
	    .Exception(kCrashTid, 0xC0000005, 0, kBase + 0x1024, {1, 0xdead});
	return dump.Bytes();
}

// Fixture for one load. The constructor lays the symbols out as debug file, debug identifier, then
// app.symb, which is the path the lookup expects under a search root.
struct Loaded {
	Loaded()
	{
		root.Write(std::string("app.pdb/") + kDebugId + "/app.symb",
		    AppSymbols());
	}
	bool
	Load(const std::string &bytes, unsigned flag = BP_LOAD_FROM_MEMORY,
	    const char *file = nullptr)
	{
		// The bytes are copied into a member so the buffer passed to the loader lives as long as
		// the dump does, even when the caller hands in a temporary.
		data = bytes;
		const char *paths[] = {root.path().c_str()};
		return bp_minidump_load(
		    file, data.data(), data.size(), paths, 1, &dump, flag, &be);
	}
	// The body runs before the members are destroyed, so the dump is released while its bytes and
	// the symbol root still exist. After a failed load the pointer is null, and unloading null
	// must also report success.
	~Loaded() { EXPECT_TRUE(bp_minidump_unload(dump)); }

	TempDir root;
	std::string data;
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be{};
};

// One reported frame with its text copied out. frame_index counts all records, stack_index numbers
// the physical frames, and inline_index is 0 for a physical frame and counts from 1, innermost
// first, for the inlined calls within it.
struct FrameRecord {
	int frame_index, inline_index, stack_index;
	bp_frame_trust trust;
	std::string function, file, module, debug_id;
	int line;
	uint64_t address;
	registers regs;
};

std::vector<FrameRecord>
Frames(bp_minidump_t *dump, bp_minidump_callstack_t *stack)
{
	std::vector<FrameRecord> out;
	bp_minidump_frame_iterator it;
	bp_minidump_frame_iterator_init(&it, stack, dump);
	bp_minidump_frame fr;
	while (
	    bp_minidump_frame_iterator_next(&it, &fr) == BP_MINIDUMP_ITER_OK) {
		// Frames without symbols may carry null names; building a std::string from null is
		// undefined, so null becomes an empty string.
		auto text = [](const char *s) {
			return std::string(s ? s : "");
		};
		out.push_back({fr.frame_index, fr.inline_index, fr.stack_index,
		    fr.trust, text(fr.function_name), text(fr.source_file_name),
		    text(fr.module_name), text(fr.debug_id), fr.source_line,
		    fr.instruction_address, fr.regs});
		// The frame's strings were copied into the record above, so the frame can be released
		// before the next step of the iterator reuses fr.
		bp_minidump_frame_deinit(&fr);
	}
	// The loop has already consumed the status that ended the walk. One more call on the spent
	// iterator must give an error, so a second pass needs a fresh init.
	EXPECT_EQ(
	    bp_minidump_frame_iterator_next(&it, &fr), BP_MINIDUMP_ITER_ERROR);
	return out;
}

TEST(BpMinidump, SymbolicatesTheCrashingThreadWithInlineRecordsFirst)
{
	Loaded l;
	ASSERT_TRUE(l.Load(CrashDump())) << l.be.message;
	EXPECT_EQ(bp_minidump_type(l.dump), BP_DUMP_MINIDUMP);
	EXPECT_EQ(bp_minidump_cpu_arch(l.dump), BP_CPU_X86_64);
	EXPECT_EQ(bp_minidump_thread_count(l.dump), 2u);

	bp_minidump_thread_iterator it;
	bp_minidump_thread_iterator_init(&it, l.dump);
	bp_minidump_thread_t thread{};
	ASSERT_EQ(bp_minidump_thread_iterator_next(&it, &thread),
	    BP_MINIDUMP_ITER_OK);
	EXPECT_TRUE(thread.fault);
	EXPECT_EQ(thread.tid, kCrashTid);
	EXPECT_EQ(thread.context64.Rip, kBase + 0x1024);
	EXPECT_EQ(thread.context64.Rbp, kStack + 0x10);

	std::vector<FrameRecord> frames = Frames(l.dump, thread.callstack);
	// The loop below indexes the first four records, so a shorter walk has to stop the test here.
	ASSERT_GE(frames.size(), 4u);
	// Offset 0x1024 lies in both inline ranges, so physical frame 0 yields three records:
	// inlined_b, inlined_a, then crash_here itself. main follows as physical frame 1, found
	// through the frame pointer.
	struct Want {
		int inline_index, stack_index;
		bp_frame_trust trust;
		const char *function, *file;
		int line;
	} want[] = {{1, 0, BP_FRAME_INLINE, "inlined_b", "inner.h", 20},
	    {2, 0, BP_FRAME_INLINE, "inlined_a", "app.c", 10},
	    {0, 0, BP_FRAME_TRUST_CONTEXT, "crash_here", "app.c", 5},
	    {0, 1, BP_FRAME_TRUST_FP, "main", "app.c", 30}};
	for (int i = 0; i < 4; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(frames[i].frame_index, i);
		EXPECT_EQ(frames[i].inline_index, want[i].inline_index);
		EXPECT_EQ(frames[i].stack_index, want[i].stack_index);
		EXPECT_EQ(frames[i].trust, want[i].trust);
		EXPECT_EQ(frames[i].function, want[i].function);
		EXPECT_EQ(frames[i].file, want[i].file);
		EXPECT_EQ(frames[i].line, want[i].line);
		EXPECT_EQ(frames[i].module, "C:\\build\\app.exe");
		EXPECT_EQ(frames[i].debug_id, kDebugId);
	}
	// Inlined calls have no program counter of their own; both records repeat the address of the
	// physical frame that holds them.
	EXPECT_EQ(frames[0].address, kBase + 0x1024);
	EXPECT_EQ(frames[1].address, kBase + 0x1024);
	// The mask has one bit per register, and 0x1FFFF sets the low 17: sixteen general registers
	// and the instruction pointer.
	EXPECT_EQ(frames[2].regs.x86_64.flags,
	    0x1FFFFu); // the context frame knows every register
	EXPECT_EQ(frames[2].regs.x86_64.ip, kBase + 0x1024);
	EXPECT_EQ(
	    frames[3].regs.x86_64.flags, 65536u + 128 + 64); // rip, rsp, rbp
	// This is the word saved at kStack + 0x10, which shows that the walker recovered the caller's
	// rbp from the stack and did not carry over the old one.
	EXPECT_EQ(frames[3].regs.x86_64.bp, kStack + 0x40);
	// A caller frame reports the return address as it stands on the stack, without stepping back
	// into the call instruction.
	EXPECT_EQ(frames[3].address, kBase + 0x2010);

	ASSERT_EQ(bp_minidump_thread_iterator_next(&it, &thread),
	    BP_MINIDUMP_ITER_OK);
	EXPECT_FALSE(thread.fault);
	EXPECT_EQ(thread.tid, 8u);
	// The end is reported once as DONE; a further call on the same iterator is an ERROR.
	EXPECT_EQ(bp_minidump_thread_iterator_next(&it, &thread),
	    BP_MINIDUMP_ITER_DONE);
	EXPECT_EQ(bp_minidump_thread_iterator_next(&it, &thread),
	    BP_MINIDUMP_ITER_ERROR);
}

TEST(BpMinidump, CrashSystemAndModuleInformation)
{
	Loaded l;
	ASSERT_TRUE(l.Load(CrashDump())) << l.be.message;
	bp_crashinfo ci;
	ASSERT_TRUE(bp_minidump_crashinfo_get(l.dump, &ci));
	EXPECT_TRUE(ci.crashed);
	// For an access violation the crash address is the data address from the second exception
	// parameter, 0xdead, and not the faulting instruction at kBase + 0x1024.
	EXPECT_EQ(ci.crash_address, 0xdeadu);
	ASSERT_NE(ci.crash_reason, nullptr);
	EXPECT_NE(std::string(ci.crash_reason).find("ACCESS_VIOLATION"),
	    std::string::npos)
	    << ci.crash_reason;
	EXPECT_EQ(ci.assertion, nullptr);
	// The application is the file name of the module alone, while the module reader below keeps
	// the full path.
	EXPECT_STREQ(ci.application, "app.exe");
	bp_minidump_crashinfo_deinit(&ci);
	// The first exception parameter is 1, which marks a write; 0 would mark a read.
	EXPECT_STREQ(bp_minidump_exception_classifier(l.dump), "invalid-write");

	bp_systeminfo si;
	ASSERT_TRUE(bp_minidump_systeminfo_get(l.dump, &si));
	EXPECT_STREQ(si.cpu, "amd64");
	EXPECT_STREQ(si.os_short, "windows");

	bp_minidump_module_iterator it;
	bp_minidump_module_iterator_init(&it, l.dump);
	bp_minidump_module m;
	ASSERT_EQ(
	    bp_minidump_module_iterator_next(&it, &m), BP_MINIDUMP_ITER_OK);
	EXPECT_EQ(m.base_address, kBase);
	EXPECT_EQ(m.size, 0x10000u);
	EXPECT_STREQ(m.code_file, "C:\\build\\app.exe");
	EXPECT_STREQ(m.debug_file, "app.pdb");
	EXPECT_STREQ(m.debug_identifier, kDebugId);
	EXPECT_FALSE(m.no_symbol);
	bp_minidump_module_deinit(&m);
	EXPECT_EQ(
	    bp_minidump_module_iterator_next(&it, &m), BP_MINIDUMP_ITER_DONE);
	EXPECT_EQ(
	    bp_minidump_module_iterator_next(&it, &m), BP_MINIDUMP_ITER_ERROR);
}

TEST(BpMinidump, ModulesWithoutSymbolsAreMarked)
{
	Loaded l;
	// Age 3 gives an identifier no root holds (mapped SYMB files stay cached
	// by identifier, so the file of other tests must not be named).
	ASSERT_TRUE(l.Load(CrashDump(3))) << l.be.message;
	bp_minidump_module_iterator it;
	bp_minidump_module_iterator_init(&it, l.dump);
	bp_minidump_module m;
	ASSERT_EQ(
	    bp_minidump_module_iterator_next(&it, &m), BP_MINIDUMP_ITER_OK);
	EXPECT_TRUE(m.no_symbol);
	bp_minidump_module_deinit(&m);
}

TEST(BpMinidump, LoadFlags)
{
	const std::string bytes = CrashDump();
	{
		Loaded l; // 5: memory, crashed thread only
		ASSERT_TRUE(l.Load(
		    bytes, BP_LOAD_FROM_MEMORY | BP_LOAD_CRASHED_THREAD_ONLY));
		// The flag limits which threads are walked, not what the dump is said to contain:
		// process_state holds one thread while the count still reports both.
		EXPECT_EQ(l.dump->process_state.threads()->size(), 1u);
		EXPECT_EQ(bp_minidump_thread_count(l.dump), 2u);
		bp_minidump_thread_iterator it;
		bp_minidump_thread_iterator_init(&it, l.dump);
		bp_minidump_thread_t thread{};
		ASSERT_EQ(bp_minidump_thread_iterator_next(&it, &thread),
		    BP_MINIDUMP_ITER_OK);
		EXPECT_TRUE(thread.fault);
		EXPECT_EQ(thread.context64.Rip, kBase + 0x1024);
		EXPECT_EQ(bp_minidump_thread_iterator_next(&it, &thread),
		    BP_MINIDUMP_ITER_DONE);
	}
	{
		Loaded l; // 3: the file wins over the (garbage) memory
		l.root.Write("dump.dmp", bytes);
		// Flag 3 sets both source bits. The buffer holds no valid dump, so success proves that the
		// file was read.
		ASSERT_TRUE(
		    l.Load("garbage", 3, l.root.File("dump.dmp").c_str()))
		    << l.be.message;
		EXPECT_EQ(bp_minidump_thread_count(l.dump), 2u);
		// Only memory loads give a usable raw view for the Linux status.
		minidump_lx_status lxs;
		EXPECT_FALSE(bp_minidump_lx_status(l.dump, &lxs, &l.be));
		EXPECT_STREQ(l.be.message, "minidump is not mapped");
	}
	// Neither value has a source bit: 0 is empty and 4 only asks for the crashed thread. Both are
	// refused and leave the dump pointer null.
	for (unsigned flag : {0u, 4u}) {
		Loaded l;
		EXPECT_FALSE(l.Load(bytes, flag));
		EXPECT_STREQ(l.be.message, "invalid flag");
		EXPECT_EQ(l.be.error_code, 0u);
		EXPECT_EQ(l.dump, nullptr);
	}
	{
		Loaded l;
		std::string bad = bytes;
		bad[0] = 'X';
		EXPECT_FALSE(l.Load(bad));
		EXPECT_STREQ(l.be.message,
		    "minidump_load: minidump signature is invalid");
	}
	EXPECT_TRUE(bp_minidump_unload(nullptr));
}

// A dump the processor cannot walk is refused with the prescribed text
// followed by what was missing.
TEST(BpMinidump, RefusalsNameWhatIsMissing)
{
	synth::Dump no_threads;
	no_threads.SystemInfo(9, 2).Module(App());
	Loaded l;
	EXPECT_FALSE(l.Load(no_threads.Bytes()));
	EXPECT_EQ(l.dump, nullptr);
	ASSERT_NE(l.be.message, nullptr);
	// rfind with position 0 can match only at the start, so comparing its result with 0 tests for
	// a prefix and leaves the rest of the message free.
	EXPECT_EQ(std::string(l.be.message).rfind(
	              "failed to process minidump: no thread list stream", 0),
	    0u)
	    << l.be.message;
}

// The error says the dump is malformed only where its bytes are refused;
// a failure of the machine, the caller or the symbol store leaves the flag
// down, for the same bytes may load on a later try.
TEST(BpMinidump, OnlyRefusedBytesAreMalformed)
{
	const std::string bytes = CrashDump();
	std::string bad_signature = bytes;
	bad_signature[0] = 'X';
	synth::Dump no_threads;
	no_threads.SystemInfo(9, 2).Module(App());
	// Each row pairs an input with the start of its message and the expected malformed flag. The
	// first three fail because of their bytes, the last three for reasons outside them.
	const struct {
		const char *name;
		std::string bytes;
		unsigned flag;
		const char *file;
		const char *message; // its start
		bool malformed;
	} cases[] = {
	    {"signature", bad_signature, BP_LOAD_FROM_MEMORY, nullptr,
	        "minidump_load: minidump signature is invalid", true},
	    {"truncated", bytes.substr(0, 16), BP_LOAD_FROM_MEMORY, nullptr,
	        "minidump_load: file may be truncated", true},
	    {"no thread list", no_threads.Bytes(), BP_LOAD_FROM_MEMORY, nullptr,
	        "failed to process minidump: no thread list stream", true},
	    {"flag", bytes, 0, nullptr, "invalid flag", false},
	    {"no file", bytes, BP_LOAD_FROM_FILE, "/nonexistent/dump.dmp",
	        "minidump_load: failed to mmap file", false},
	    // Its symbol folder cannot be looked into (a name that loops).
	    {"symbol store", CrashDump(4), BP_LOAD_FROM_MEMORY, nullptr,
	        "failed to process minidump: symbol lookup interrupted", false},
	};
	for (const auto &c : cases) {
		Loaded l;
		// The link's target is its own name, so resolving it fails with a loop error instead of a
		// plain "not found". Its last digit is 4, which only the dump built with age 4 looks up;
		// the folder app.pdb already exists because Loaded wrote into it.
		ASSERT_EQ(
		    symlink("112233445566778899AABBCCDDEEFF014",
		        l.root.File("app.pdb/112233445566778899AABBCCDDEEFF014")
		            .c_str()),
		    0);
		// Starting from the opposite of the expected value exposes a failure path that leaves the
		// flag untouched: the "flag" row starts at true and must come back false.
		l.be.malformed = !c.malformed; // set by every failure
		EXPECT_FALSE(l.Load(c.bytes, c.flag, c.file)) << c.name;
		EXPECT_EQ(l.dump, nullptr) << c.name;
		ASSERT_NE(l.be.message, nullptr) << c.name;
		EXPECT_EQ(std::string(l.be.message).rfind(c.message, 0), 0u)
		    << c.name << ": " << l.be.message;
		EXPECT_EQ(l.be.malformed, c.malformed) << c.name;
	}
}

TEST(BpMinidump, SearchRootsAndTheDownloadDirectory)
{
	std::unique_ptr<bp_minidump> dump;
	const char *paths[] = {"/first", nullptr, "/third"};
	bp_symbol_download_path_set("/downloads");
	bp_minidump_initialize(dump, 3, paths, BP_DUMP_JSON);
	// The null entry ends the list even though the count says 3, so "/third" is dropped. The
	// download directory is then added after the given roots.
	EXPECT_EQ(dump->symbol_paths,
	    (std::vector<std::string>{"/first", "/downloads"}));
	// The download directory is process-wide state, not part of a dump. It must be set again here,
	// or the load below and later tests would search "/downloads".
	bp_symbol_download_path_set("/var/kestrad/symbols");

	// A 64-bit process searches the Windows x86_64 system symbols last.
	Loaded l;
	ASSERT_TRUE(l.Load(CrashDump()));
	// The order is the caller's root, the download directory, then the system symbols.
	ASSERT_EQ(l.dump->symbol_paths.size(), 3u);
	EXPECT_EQ(l.dump->symbol_paths[1], "/var/kestrad/symbols");
	EXPECT_EQ(l.dump->symbol_paths[2], kBpWindowsSymbolsX86_64);
}

TEST(BpMinidump, WindowsEnvironmentBlock)
{
	// teb -> peb (at teb+96) -> parameters (at peb+32) -> environment (at parameters+128)
	auto region = [](uint64_t at, size_t pointer_offset, uint64_t pointer) {
		synth::Stack s(synth::kLittle, at);
		s.Fill(pointer_offset);
		s.Word(64, pointer);
		s.Fill(0x100 - pointer_offset - 8);
		return s;
	};
	struct Case {
		const char *name;
		// The length is passed explicitly because the text contains zero units, at which a plain
		// literal would be cut. Entries end at a zero unit and the block at an empty entry, so
		// "tail" is ignored; an entry that runs into the end of the region without a zero is not
		// reported.
		std::u16string block;
		std::vector<std::string> want;
	} cases[] = {
	    {"two entries", std::u16string(u"A=1\0B=22\0\0tail", 15),
	        {"A=1", "B=22"}},
	    {"first unit zero", std::u16string(u"\0A=1\0\0", 6), {}},
	    {"ends with the region", std::u16string(u"K=v", 3), {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		synth::Stack env(synth::kLittle, 0xA000);
		env.UTF16(c.block);
		synth::AMD64Ctx ctx;
		synth::Dump dump;
		dump.SystemInfo(9, 2)
		    .Thread(1, ctx, nullptr, 0x7000)
		    .Memory(region(0x7000, 96, 0x8000))
		    .Memory(region(0x8000, 32, 0x9000))
		    .Memory(region(0x9000, 128, 0xA000))
		    .Memory(env);
		Loaded l;
		ASSERT_TRUE(l.Load(dump.Bytes())) << l.be.message;
		bp_peb_info peb;
		ASSERT_TRUE(bp_minidump_peb_info_get(l.dump, &peb));
		// Copies the entries first, since the deinit below releases them and resets the count.
		std::vector<std::string> got(
		    peb.env_var, peb.env_var + peb.env_var_count);
		EXPECT_EQ(got, c.want);
		bp_minidump_peb_info_deinit(&peb);
		EXPECT_EQ(peb.env_var_count, 0u);
	}
}

TEST(BpMinidump, WindowsEnvironmentNeedsTheWholeChain)
{
	synth::AMD64Ctx ctx;
	synth::Dump dump;
	dump.SystemInfo(9, 2).Thread(
	    1, ctx, nullptr, 0x7000); // no memory at the thread block
	Loaded l;
	ASSERT_TRUE(l.Load(dump.Bytes()));
	bp_peb_info peb;
	EXPECT_FALSE(bp_minidump_peb_info_get(l.dump, &peb));
	// The count is written on failure too, so a caller may look at the structure it passed in
	// uninitialised.
	EXPECT_EQ(peb.env_var_count, 0u);
}

TEST(BpMinidump, LinuxStatusOfAMemoryLoad)
{
	synth::AMD64Ctx ctx;
	synth::Dump dump;
	dump.SystemInfo(9, 0x8201).Thread(1, ctx).Linux(
	    0x47670004, "VmRSS:\t  1234 kB\nThreads:\t3\n");
	Loaded l;
	ASSERT_TRUE(l.Load(dump.Bytes())) << l.be.message;
	minidump_lx_status lxs;
	ASSERT_TRUE(bp_minidump_lx_status(l.dump, &lxs, &l.be)) << l.be.message;
	// The number is taken without the tab and spaces before it or the kB unit after it.
	EXPECT_EQ(lxs.VmRSS, 1234u);
	EXPECT_EQ(lxs.Threads, 3u);
}

TEST(BpMinidump, QuietRoutingKeepsDiagnosticsOffStandardError)
{
	for (bool verbose : {false, true}) {
		// Both captures start before bp_minidump_init, so output from the setup as well as from
		// the load would be noticed.
		dumpkit_test::StderrCapture err;
		dumpkit_test::LogCapture log;
		bp_minidump_init(verbose);
		Loaded l;
		std::remove(
		    l.root
		        .File(std::string("app.pdb/") + kDebugId + "/app.symb")
		        .c_str());
		ASSERT_TRUE(l.Load(CrashDump()));
		// Removes the process-wide sink before the checks, so that it does not stay installed
		// after this round.
		dumpkit::SetLogSink(nullptr, nullptr);
		EXPECT_EQ(log.error(), "") << verbose;
		EXPECT_EQ(log.info(), "") << verbose;
		EXPECT_EQ(err.Stop(), "") << verbose;
	}
}

// Quiet, an INFO line is never built (the walkers log one per scanned stack
// word and the server keeps none); an ERROR line still is: a refusal names
// the last one.
TEST(BpMinidump, QuietBuildsNoInfoLine)
{
	for (bool verbose : {false, true}) {
		bp_minidump_init(verbose);
		int built = 0;
		// Counts how often the streamed operand is evaluated. Quiet, INFO leaves 0 and ERROR makes
		// it 1; verbose, the two lines give 1 and then 2.
		auto part = [&built] {
			built++;
			return "part";
		};
		BPLOG(INFO) << part();
		EXPECT_EQ(built, verbose ? 1 : 0) << verbose;
		BPLOG(ERROR) << part();
		EXPECT_EQ(built, verbose ? 2 : 1) << verbose;
	}
	// bp_minidump_init changes global logging, so the sink is cleared and INFO switched on again
	// for the tests that follow.
	dumpkit::SetLogSink(nullptr, nullptr);
	dumpkit::SetLogSeverityEnabled(dumpkit::LogStream::SEVERITY_INFO, true);
}

} // namespace
