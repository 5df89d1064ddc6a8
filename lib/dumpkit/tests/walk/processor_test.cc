// Whole dumps processed into process state, and crash reason texts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "dumpkit/processor/minidump/byte_stream.h"
#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/code_modules.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/walk/minidump_processor.h"
#include "dumpkit/processor/walk/process_state.h"
#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "log_capture.h"
#include "minidump_builder.h"
#include "processor/minidump/minidump_module_list.h"
#include "processor/walk/stackwalker.h"
#include "processor/walk/symbolic_constants_win.h"
#include "symbols/alloc_counter.h"
#include "walk_test_support.h"

namespace dumpkit_test {
namespace {

using dumpkit::MinidumpProcessor;
using dumpkit::ProcessState;
using dumpkit::StackFrame;

struct Processed {
	explicit Processed(std::string bytes_in, bool crashed_only = false,
	    TestSupplier *supplier = nullptr)
	    : bytes(std::move(bytes_in)), stream(bytes.data(), bytes.size()),
	      dump(stream)
	{
		if (!dump.Read())
			return;
		MinidumpProcessor processor(
		    supplier ? supplier : &own_supplier, &resolver);
		result = processor.Process(&dump, &state, crashed_only);
	}
	std::string bytes;
	dumpkit::ByteStream stream;
	dumpkit::Minidump dump;
	TestSupplier own_supplier;
	dumpkit::BasicSourceLineResolver resolver;
	ProcessState state;
	dumpkit::ProcessResult result =
	    dumpkit::PROCESS_ERROR_MINIDUMP_NOT_FOUND;
};

constexpr uint64_t kBase = 0x7f0000000000;

synth::AMD64Ctx
Amd64(uint64_t rip, uint64_t rsp, uint64_t rbp)
{
	synth::AMD64Ctx c;
	c.rip = rip;
	c.rsp() = rsp;
	c.rbp() = rbp;
	return c;
}

// A Linux amd64 dump of three threads: 1 crashed, 2 idle, 3 wrote the dump.
synth::Dump
LinuxDump()
{
	synth::Dump dump;
	synth::SysInfoOpts opts;
	opts.major = 5;
	opts.minor = 10;
	opts.build = 7;
	opts.level = 6;
	opts.revision = 0x9e0a;
	opts.processors = 8;
	dump.SystemInfo(9, 0x8201, opts);
	dump.Module({.base = kBase,
	    .size = 0x10000,
	    .name = "/usr/bin/app",
	    .cv = synth::ElfCV{
	        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}});
	synth::Stack stack1(synth::kLittle, 0x10000);
	stack1.Word(64, 0x10020)
	    .Word(64, kBase + 0x1110); // leaf -> middle by rbp
	stack1.Fill(0x10);
	stack1.Word(64, 0).Word(64, 0);
	synth::Stack stack2(synth::kLittle, 0x20000);
	stack2.Fill(0x20);
	dump.Thread(1, Amd64(kBase + 0x1300, 0x10000, 0x10000), &stack1);
	dump.Thread(2, Amd64(kBase + 0x1210, 0x20000, 0), &stack2);
	dump.Thread(3, Amd64(kBase + 0x1220, 0x20000, 0), &stack2);
	// The exception context is the one to walk for the crashed thread.
	dump.Exception(1, 11, 1, 0xdead, {},
	    synth::Context(Amd64(kBase + 0x1010, 0x10000, 0x10000)));
	dump.MiscInfo({.flags1 = 2, .process_create_time = 1234});
	dump.Dumpkit(3, 3, 1);
	dump.HeaderTimeDateStamp(99);
	return dump;
}

const char kAppSymbols[] =
    "MODULE Linux x86_64 0 app\n"
    "FUNC 1000 100 0 leaf\nFUNC 1100 100 0 middle\nFUNC 1200 100 0 idle\n";

TEST(MinidumpProcessor, LinuxDumpEndToEnd)
{
	LogCapture log;
	TestSupplier supplier;
	synth::Dump builder = LinuxDump();
	std::string bytes = builder.Bytes();
	// The supplier keys by debug file: for ELF modules that is the module path.
	supplier.Set("/usr/bin/app", kAppSymbols);
	Processed p(bytes, false, &supplier);
	ASSERT_EQ(p.result, dumpkit::PROCESS_OK) << log.error();
	const ProcessState &s = p.state;
	EXPECT_EQ(s.time_date_stamp(), 99u);
	EXPECT_EQ(s.process_create_time(), 1234u);
	EXPECT_TRUE(s.crashed());
	EXPECT_EQ(s.crash_reason(), "SIGSEGV /SEGV_MAPERR");
	EXPECT_EQ(s.crash_address(), 0xdeadu);
	EXPECT_EQ(s.system_info()->os, "Linux");
	EXPECT_EQ(s.system_info()->os_short, "linux");
	EXPECT_EQ(s.system_info()->os_version, "5.10.7");
	EXPECT_EQ(s.system_info()->cpu, "amd64");
	EXPECT_EQ(s.system_info()->cpu_info, "family 6 model 158 stepping 10");
	EXPECT_EQ(s.system_info()->cpu_count, 8);
	EXPECT_EQ(s.exploitability(), dumpkit::EXPLOITABILITY_NOT_ANALYZED);
	ASSERT_TRUE(s.modules());
	EXPECT_EQ(s.modules()->module_count(), 1u);

	// The dump thread (3) is skipped.
	ASSERT_EQ(s.threads()->size(), 2u);
	EXPECT_EQ(s.thread_memory_regions()->size(), 2u);
	EXPECT_EQ(s.requesting_thread(), 0);
	const dumpkit::CallStack &crashed = *s.threads()->at(0);
	EXPECT_EQ(crashed.tid(), 1u);
	ASSERT_GE(crashed.frames()->size(), 2u);
	EXPECT_EQ(crashed.frames()->at(0)->function_name, "leaf");
	EXPECT_EQ(
	    crashed.frames()->at(0)->trust, StackFrame::FRAME_TRUST_CONTEXT);
	EXPECT_EQ(crashed.frames()->at(1)->function_name, "middle");
	EXPECT_EQ(crashed.frames()->at(1)->trust, StackFrame::FRAME_TRUST_FP);
	EXPECT_EQ(crashed.frames()->at(1)->module->code_file(), "/usr/bin/app");
	EXPECT_EQ(s.threads()->at(1)->tid(), 2u);
	EXPECT_EQ(s.threads()->at(1)->frames()->at(0)->function_name, "idle");
	EXPECT_EQ(supplier.requests(), 1);
	EXPECT_TRUE(
	    log.InfoHas("has CPU info, OS info, Dumpkit info, exception, "
	                "module list, thread list, dump thread, requesting "
	                "thread, and process create time"));

	// Processing again replaces the first run's results.
	MinidumpProcessor processor(&supplier, &p.resolver);
	EXPECT_EQ(
	    processor.Process(&p.dump, &p.state, false), dumpkit::PROCESS_OK);
	EXPECT_EQ(p.state.threads()->size(), 2u);
}

// A dump's module list is read into memory the dump owns and copied into
// memory the process state's list owns, each given back at once: loading
// and walking a dump of many modules allocates about as much as one of a
// few (a module took about twenty blocks: its record, name, debug record
// and identifiers, read and then copied), and the copies say what the
// dump's own modules say. Quiet, as the server runs it: no INFO line is
// built.
TEST(MinidumpProcessor, AModuleListCostsAFewBlocksNotAFewAModule)
{
	LogCapture log;
	const bool info =
	    dumpkit::LogSeverityEnabled(dumpkit::LogStream::SEVERITY_INFO);
	dumpkit::SetLogSeverityEnabled(
	    dumpkit::LogStream::SEVERITY_INFO, false);
	auto load_and_walk = [&](int extra_modules) {
		synth::Dump builder = LinuxDump();
		for (int i = 0; i < extra_modules; i++) {
			const uint64_t base =
			    kBase + 0x100000 * uint64_t(i + 1);
			const std::string name =
			    "/usr/lib/x86_64-linux-gnu/libextra" +
			    std::to_string(i) + ".so.1";
			synth::ModuleSpec module{.base = base,
			    .size = 0x10000,
			    .name = name,
			    .file_version =
			        std::make_pair(0x00010002u, 0x00030000u + i)};
			if (i % 2 == 0)
				module.cv = synth::ElfCV{
				    {uint8_t(i), 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
				        0xff, 0x11, 0x22, 0x33, 0x44, 0x55,
				        0x66, 0x77, 0x88, 0x99, 0x10, 0x20}};
			else
				module.cv = synth::PDB70CV{.data1 = 0x1234u + i,
				    .data2 = 0x56,
				    .data3 = 0x78,
				    .data4 = {1, 2, 3, 4, 5, 6, 7, 8},
				    .age = 3,
				    .pdb_file_name = "c:\\symbols\\extra" +
				        std::to_string(i) + ".pdb"};
			builder.Module(module);
		}
		std::string bytes = builder.Bytes();
		size_t allocations;
		{
			dumpkit::AllocCounter counter;
			Processed p(std::move(bytes));
			EXPECT_EQ(p.result, dumpkit::PROCESS_OK) << log.error();
			allocations = counter.count();
			const dumpkit::CodeModules *copied = p.state.modules();
			const dumpkit::CodeModules *read =
			    p.dump.GetModuleList();
			EXPECT_TRUE(copied && read);
			if (!copied || !read)
				return allocations;
			EXPECT_EQ(copied->module_count(),
			    unsigned(extra_modules + 1));
			for (unsigned i = 0; i < read->module_count(); i++) {
				const dumpkit::CodeModule *r =
				    read->GetModuleAtIndex(i);
				const dumpkit::CodeModule *c =
				    copied->GetModuleForAddress(
				        r->base_address());
				EXPECT_TRUE(c) << i;
				if (!c)
					continue;
				EXPECT_EQ(c->code_file(), r->code_file());
				EXPECT_EQ(
				    c->code_identifier(), r->code_identifier());
				EXPECT_EQ(c->debug_file(), r->debug_file());
				EXPECT_EQ(c->debug_identifier(),
				    r->debug_identifier());
				EXPECT_EQ(c->version(), r->version());
				EXPECT_FALSE(c->debug_identifier().empty())
				    << i;
			}
		}
		return allocations;
	};
	const size_t few = load_and_walk(2);
	const size_t many = load_and_walk(42);
	std::printf(
	    "allocations: %zu with 3 modules, %zu with 43\n", few, many);
	dumpkit::SetLogSeverityEnabled(dumpkit::LogStream::SEVERITY_INFO, info);
	// Forty modules more: a few arena blocks more, not forty times a few.
	EXPECT_LE(many, few + 20) << few << " " << many;
}

TEST(MinidumpProcessor, RequestingThreadRules)
{
	LogCapture log;
	{
		// Only the crashed thread, named third in the list.
		synth::Dump dump;
		dump.SystemInfo(9, 0x8201);
		for (uint32_t tid : {10, 11, 12})
			dump.Thread(tid, Amd64(0x1000, 0, 0));
		dump.Exception(12, 6, 0, 0);
		Processed p(dump.Bytes(), true);
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK);
		ASSERT_EQ(p.state.threads()->size(), 1u);
		EXPECT_EQ(p.state.requesting_thread(), 0);
		EXPECT_EQ(p.state.threads()->at(0)->tid(), 12u);
		EXPECT_EQ(p.state.crash_reason(), "SIGABRT");
	}
	{
		// An exception naming no listed thread: everything walked, then reported.
		synth::Dump dump;
		dump.SystemInfo(9, 0x8201);
		for (uint32_t tid : {10, 11})
			dump.Thread(tid, Amd64(0x1000, 0, 0));
		dump.Exception(99, 6, 0, 0);
		Processed p(dump.Bytes());
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK);
		EXPECT_EQ(p.state.threads()->size(), 2u);
		EXPECT_EQ(p.state.requesting_thread(), -1);
		EXPECT_TRUE(log.ErrorHas(
		    "Minidump indicated requesting thread 0x63, not found in"));
	}
	{
		// Dump thread and requesting thread the same, no exception.
		synth::Dump dump;
		dump.SystemInfo(9, 0x8201);
		for (uint32_t tid : {10, 11})
			dump.Thread(tid, Amd64(0x1000, 0, 0));
		dump.Dumpkit(3, 11, 11);
		Processed p(dump.Bytes());
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK);
		EXPECT_FALSE(p.state.crashed());
		EXPECT_EQ(p.state.crash_reason(), "");
		EXPECT_EQ(p.state.threads()->size(), 1u);
		EXPECT_EQ(p.state.requesting_thread(), -1);
	}
	{
		synth::Dump dump;
		dump.SystemInfo(9, 0x8201);
		Processed p(dump.Bytes());
		EXPECT_EQ(p.result, dumpkit::PROCESS_ERROR_NO_THREAD_LIST);
		EXPECT_TRUE(log.ErrorHas("has no thread list"));
	}
}

// A stack pointer outside the thread's own stack memory is looked up in the
// memory list: the region holding it is the stack the thread ran on. When
// none holds it (a stack overflow leaves it just below the lowest mapped
// stack byte, where no dump holds memory) the thread's own stack stays.
TEST(MinidumpProcessor, X86StackPointerOutsideItsStackLooksInMemoryList)
{
	LogCapture log;
	for (const uint32_t esp : {0x10000u, 0x50010u, 0x1fff0u}) {
		SCOPED_TRACE(esp);
		synth::Dump dump;
		dump.SystemInfo(0, 2);
		synth::Stack own(synth::kLittle, 0x20000);
		own.Fill(0x100);
		synth::Stack elsewhere(synth::kLittle, 0x50000);
		elsewhere.Fill(0x100);
		synth::X86Ctx context;
		context.eip = 0x1000;
		context.esp = esp;
		dump.Thread(1, context, &own);
		dump.Memory(elsewhere);
		Processed p(dump.Bytes());
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK);
		ASSERT_EQ(p.state.thread_memory_regions()->size(), 1u);
		const dumpkit::MemoryRegion *chosen =
		    p.state.thread_memory_regions()->at(0);
		ASSERT_NE(chosen, nullptr);
		EXPECT_EQ(chosen->GetBase(), esp >= 0x50000 ? 0x50000u : 0x20000u);
		EXPECT_FALSE(log.ErrorHas("No memory region for "));
		EXPECT_TRUE(log.InfoHas("Found 1 memory regions."));
	}
}

// A scan takes a word in a module without symbols for a return address
// only where the dump lists that word's mapping as executable: in its Linux
// maps or, without them, in its memory information. The module's range
// alone holds its data too: a dump that lists no mappings, or lists the
// word's as not executable, gives no scanned frame.
TEST(MinidumpProcessor, ScanInAModuleWithoutSymbolsNeedsAnExecutableMapping)
{
	constexpr uint64_t kLib = 0x7f1000000000, kStack = 0x7ffd00000000;
	const char kCode[] = "7f1000000000-7f1000010000 r-xp 00000000 08:01 5 "
	                     "/lib/libnone.so\n";
	const char kData[] = "7f1000000000-7f1000010000 r--p 00000000 08:01 5 "
	                     "/lib/libnone.so\n";
	constexpr uint32_t kCommit = 0x1000, kExecuteRead = 0x20,
	                   kReadWrite = 0x04;
	const struct {
		const char *what;
		uint32_t platform;                  // 0x8201 Linux, 2 Windows
		const char *maps;                   // null: none
		std::optional<uint32_t> protection; // of a memory info entry
		size_t frames;
	} cases[] = {
	    {"Linux, no mappings listed", 0x8201, nullptr, {}, 1},
	    {"Linux, maps list it executable", 0x8201, kCode, {}, 2},
	    {"Linux, maps list it not executable", 0x8201, kData, {}, 1},
	    {"Linux, maps not executable, memory info executable", 0x8201,
	        kData, kExecuteRead, 1},
	    {"Windows, no memory information", 2, nullptr, {}, 1},
	    {"Windows, memory information: execute-read", 2, nullptr,
	        kExecuteRead, 2},
	    {"Windows, memory information: read-write", 2, nullptr, kReadWrite,
	        1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		synth::Dump dump;
		dump.SystemInfo(9, c.platform);
		dump.Module({.base = kLib,
		    .size = 0x10000,
		    .name = "/lib/libnone.so",
		    .cv = synth::ElfCV{
		        {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}}});
		if (c.maps)
			dump.LinuxMaps(c.maps);
		if (c.protection)
			dump.MemoryInfo({{.base = kLib,
			    .allocation_base = kLib,
			    .allocation_protection = *c.protection,
			    .region_size = 0x10000,
			    .state = kCommit,
			    .protection = *c.protection,
			    .type = 0x1000000}});
		synth::Stack stack(synth::kLittle, kStack);
		stack.Word(64, 0).Word(64, kLib + 0x2010);
		stack.Fill(0x20);
		// rbp misaligned: no frame-pointer step, only a scan.
		dump.Thread(1, Amd64(kLib + 0x1000, kStack, 1), &stack);
		Processed p(dump.Bytes());
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK) << log.error();
		const dumpkit::CallStack &walked = *p.state.threads()->at(0);
		ASSERT_EQ(walked.frames()->size(), c.frames);
		if (c.frames == 2) {
			EXPECT_EQ(walked.frames()->at(1)->trust,
			    StackFrame::FRAME_TRUST_SCAN);
			EXPECT_EQ(
			    walked.frames()->at(1)->instruction, kLib + 0x200f);
		}
	}
}

TEST(MinidumpProcessor, SystemDescriptionAndAssertion)
{
	LogCapture log;
	{
		synth::Dump dump;
		dump.SystemInfo(0x1234, 0x9999);
		dump.Assertion(u"x", u"f", u"a.c", 10, 2);
		Processed p(dump.Bytes());
		EXPECT_EQ(p.state.system_info()->cpu, "0x1234");
		EXPECT_EQ(p.state.system_info()->cpu_info, "");
		EXPECT_EQ(p.state.system_info()->os, "0x00009999");
		EXPECT_EQ(p.state.assertion(),
		    "Pure virtual function called x in function f, in file a.c "
		    "at line 10");
	}
	struct Case {
		uint16_t level;
		uint32_t cpuid, hwcaps;
		const char *text;
	} arm[] = {
	    {7, 0x410fc090, 0x1007,
	        "ARMv7 ARM Cortex-A9 features: swp,half,thumb,neon"},
	    {7, 0, 0, "ARMv7"},
	    {8, 0x12345670, 0, "ARMv8 vendor(0x12) part(0x12005670)"},
	};
	for (const Case &c : arm) {
		synth::Dump dump;
		synth::SysInfoOpts opts;
		opts.level = c.level;
		opts.cpu32 =
		    std::array<uint32_t, 6>{c.cpuid, c.hwcaps, 0, 0, 0, 0};
		dump.SystemInfo(5, 0x8201, opts);
		dump.Assertion(u"", u"", u"", 0, 7);
		Processed p(dump.Bytes());
		EXPECT_EQ(p.state.system_info()->cpu, "arm");
		EXPECT_EQ(p.state.system_info()->cpu_info, c.text);
		EXPECT_EQ(
		    p.state.assertion(), "Unknown assertion type 0x00000007");
	}
}

// Restores the per-dump walk budget when a test has changed it.
struct DumpBudget {
	DumpBudget(uint64_t frames, uint64_t bytes)
	{
		dumpkit::Stackwalker::set_max_dump_frames(frames);
		dumpkit::Stackwalker::set_max_dump_frame_bytes(bytes);
	}
	~DumpBudget()
	{
		dumpkit::Stackwalker::set_max_dump_frames(
		    dumpkit::Stackwalker::kDefaultMaxDumpFrames);
		dumpkit::Stackwalker::set_max_dump_frame_bytes(
		    dumpkit::Stackwalker::kDefaultMaxDumpFrameBytes);
	}
};

struct FrameCount {
	size_t total = 0, context_only = 0, full = 0;
};

FrameCount
CountFrames(const ProcessState &state)
{
	FrameCount count;
	for (const dumpkit::CallStack *stack : *state.threads()) {
		size_t n = stack->frames()->size();
		count.total += n;
		count.context_only += n == 1;
		count.full += n == 1025;
	}
	return count;
}

// Many threads each walking 1025 frames deep: the walks of one dump stop at
// the dump's budget, leaving every later thread its context frame, and the
// dump still processes.
TEST(MinidumpProcessor, DumpWideFrameBudgetTruncatesTheWalks)
{
	const uint32_t threads = 256; // 262,400 frames unbounded
	std::string bytes = ReturnAddressFloodDump(threads);
	{
		LogCapture log;
		DumpBudget budget(3000, UINT64_MAX);
		Processed p(bytes);
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK);
		ASSERT_EQ(p.state.threads()->size(), threads);
		FrameCount count = CountFrames(p.state);
		// Two full walks, a third cut short, then context frames only; every
		// context frame counts against the budget too.
		EXPECT_EQ(count.full, 2u);
		EXPECT_EQ(count.context_only, threads - 3);
		EXPECT_EQ(count.total, 3000u + threads - 3);
		EXPECT_TRUE(log.ErrorHas("frame budget is spent"));
	}
	{
		// The bytes of frame data bound the walks as well.
		const uint64_t frame = sizeof(dumpkit::StackFrameAMD64);
		DumpBudget budget(UINT64_MAX, 1500 * frame);
		Processed p(bytes);
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK);
		FrameCount count = CountFrames(p.state);
		EXPECT_EQ(count.full, 1u);
		EXPECT_EQ(count.total, 1500u + threads - 2);
	}
	{
		// The crashed thread's walk is never cut, wherever the thread stands.
		LogCapture log;
		DumpBudget budget(3000, UINT64_MAX);
		Processed p(ReturnAddressFloodDump(threads, threads));
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK);
		ASSERT_EQ(p.state.requesting_thread(), int(threads - 1));
		EXPECT_EQ(p.state.threads()->back()->frames()->size(), 1025u);
		FrameCount count = CountFrames(p.state);
		EXPECT_EQ(count.full, 3u);
		EXPECT_EQ(count.total, 3000u + threads - 3 + 1024);
	}
	{
		// The defaults: a fraction of the unbounded walk.
		Processed p(bytes);
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK);
		FrameCount count = CountFrames(p.state);
		EXPECT_LE(count.total,
		    dumpkit::Stackwalker::kDefaultMaxDumpFrames + threads);
		EXPECT_LE(count.total * sizeof(dumpkit::StackFrameAMD64),
		    dumpkit::Stackwalker::kDefaultMaxDumpFrameBytes +
		        threads * 2048);
		EXPECT_GE(count.full, 1u);
	}
}

TEST(CrashReason, TextsPerSystem)
{
	struct Case {
		uint16_t architecture;
		uint32_t platform;
		uint32_t code, flags;
		uint64_t address;
		std::vector<uint64_t> parameters;
		const char *reason;
		uint64_t crash_address;
		const char *logged; // "Unknown exception reason ..." or null
	} cases[] = {
	    {9, 0x8201, 11, 1, 0x10, {}, "SIGSEGV /SEGV_MAPERR", 0x10, nullptr},
	    {9, 0x8201, 11, 7, 0x10, {}, "SIGSEGV /0x00000007", 0x10,
	        "SIGSEGV /0x00000007"},
	    {9, 0x8203, 7, 2, 0, {}, "SIGBUS / BUS_ADRERR", 0, nullptr},
	    {9, 0x8201, 0xFFFFFFFF, 0, 0, {}, "DUMP_REQUESTED", 0, nullptr},
	    {9, 0x8201, 64, 0, 0, {}, "0x00000040 / 0x00000000", 0,
	        "0x00000040 / 0x00000000"},
	    {0, 2, 0xC0000005, 0, 0x5, {1, 0x1234},
	        "EXCEPTION_ACCESS_VIOLATION_WRITE", 0x1234, nullptr},
	    {0, 2, 0xC0000005, 0, 0x5, {}, "EXCEPTION_ACCESS_VIOLATION", 0x5,
	        nullptr},
	    {9, 2, 0xC0000006, 0, 0, {0, 0x10, 0xC000009A},
	        "EXCEPTION_IN_PAGE_ERROR_READ / STATUS_INSUFFICIENT_RESOURCES",
	        0x10, nullptr},
	    {9, 2, 0xC0000006, 0, 0, {8, 0x10, 0x12345678},
	        "EXCEPTION_IN_PAGE_ERROR_EXEC / 0x12345678", 0x10, nullptr},
	    {9, 2, 0x12345678, 0, 0, {}, "0x12345678 / 0x00000000", 0,
	        "0x12345678 / 0x00000000"},
	    {9, 2, 0xE06D7363, 0, 0, {}, "Unhandled C++ Exception", 0, nullptr},
	    {9, 0x8101, 1, 13, 0, {}, "EXC_BAD_ACCESS / EXC_I386_GPFLT", 0,
	        nullptr},
	    {12, 0x8101, 1, 13, 0, {}, "EXC_BAD_ACCESS / 0x0000000d", 0,
	        "EXC_BAD_ACCESS / 0x0000000d"},
	    {0x8003, 0x8102, 6, 1, 0, {}, "EXC_BREAKPOINT / EXC_ARM_BREAKPOINT",
	        0, nullptr},
	    {9, 0x8101, 7, 3, 0, {}, "EXC_SYSCALL / 0x00000003", 0, nullptr},
	    {9, 0x8101, 0x20, 0, 0, {}, "0x00000020 / 0x00000000", 0, nullptr},
	    {9, 0x8202, 6, 0, 0, {}, "SIGIOT | SIGABRT", 0, nullptr},
	    {9, 0x8204, 22, 0, 0, {}, "GRAPHIC", 0, nullptr},
	    {9, 0x8206, 0x108, 4, 0, {}, "FATAL_PAGE_FAULT / 0x00000004", 0,
	        nullptr},
	    {0, 0x8201, 11, 1, 0xFFFFFFFF00001000ull, {},
	        "SIGSEGV /SEGV_MAPERR", 0x1000, nullptr},
	    {9, 0x8201, 11, 1, 0xFFFFFFFF00001000ull, {},
	        "SIGSEGV /SEGV_MAPERR", 0xFFFFFFFF00001000ull, nullptr},
	    {9, 0x8000, 1, 0, 0, {}, "0x00000001 / 0x00000000", 0,
	        "0x00000001 / 0x00000000"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.reason);
		LogCapture log;
		synth::Dump dump;
		dump.SystemInfo(c.architecture, c.platform);
		dump.Exception(1, c.code, c.flags, c.address, c.parameters);
		std::string bytes = dump.Bytes();
		dumpkit::ByteStream stream(bytes.data(), bytes.size());
		dumpkit::Minidump minidump(stream);
		ASSERT_TRUE(minidump.Read());
		uint64_t address = 0;
		EXPECT_EQ(
		    MinidumpProcessor::GetCrashReason(&minidump, &address),
		    c.reason);
		EXPECT_EQ(address, c.crash_address);
		if (c.logged) {
			EXPECT_TRUE(log.InfoHas(
			    std::string("Unknown exception reason ") +
			    c.logged));
		} else {
			EXPECT_FALSE(log.InfoHas("Unknown exception reason"));
		}
	}

	// Without system information: the default text and the whole address.
	synth::Dump dump;
	dump.Exception(1, 0xC0000005, 0, 0xFFFFFFFF00001000ull);
	std::string bytes = dump.Bytes();
	dumpkit::ByteStream stream(bytes.data(), bytes.size());
	dumpkit::Minidump minidump(stream);
	ASSERT_TRUE(minidump.Read());
	LogCapture log;
	uint64_t address = 0;
	EXPECT_EQ(MinidumpProcessor::GetCrashReason(&minidump, &address),
	    "0xc0000005 / 0x00000000");
	EXPECT_EQ(address, 0xFFFFFFFF00001000ull);
}

TEST(CrashReason, StatusNames)
{
	EXPECT_EQ(dumpkit::NTStatusToString(0), "0x00000000");
	EXPECT_EQ(
	    dumpkit::NTStatusToString(0xC0000005), "STATUS_ACCESS_VIOLATION");
	EXPECT_EQ(dumpkit::NTStatusToString(0xC0000001), "STATUS_UNSUCCESSFUL");
	EXPECT_EQ(dumpkit::NTStatusToString(0xC0000036), "0xc0000036");
	EXPECT_EQ(dumpkit::NTStatusToString(0xC0010001), "DBG_NO_STATE_CHANGE");
	EXPECT_EQ(dumpkit::NTStatusToString(0xC0E7000B),
	    "STATUS_SPACES_NOT_ENOUGH_DRIVES");
	EXPECT_EQ(dumpkit::NTStatusToString(0x40000000), "0x40000000");
	// Names only some of the packaged definitions carry.
	EXPECT_EQ(dumpkit::NTStatusToString(0xC0000479),
	    "STATUS_NOT_REDUNDANT_STORAGE");
	EXPECT_EQ(
	    dumpkit::NTStatusToString(0xC0020065), "RPC_NT_COOKIE_AUTH_FAILED");
	EXPECT_EQ(dumpkit::NTStatusToString(0xC000A2A1),
	    "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED");
	// Names of the Windows SDK's definitions alone (the winapi crate).
	EXPECT_EQ(dumpkit::NTStatusToString(0xC000A003),
	    "STATUS_INVALID_STATE_TRANSITION");
	EXPECT_EQ(dumpkit::NTStatusToString(0xC000CF00),
	    "STATUS_CLOUD_FILE_PROVIDER_UNKNOWN");
	EXPECT_EQ(dumpkit::NTStatusToString(0xC05CFF0A), "STATUS_VHD_SHARED");
	// One code per name: the code most definitions give it.
	EXPECT_EQ(dumpkit::NTStatusToString(0xC000042F),
	    "STATUS_PKU2U_CERT_FAILURE");
	EXPECT_EQ(dumpkit::NTStatusToString(0xC000042E), "0xc000042e");
}

} // namespace
} // namespace dumpkit_test

namespace dumpkit_test {
namespace {

// A module whose code holds the return addresses below, listed executable.
void
CodeAt(synth::Dump *dump)
{
	dump->Module({.base = 0x10000000,
	    .size = 0x10000,
	    .name = "/usr/bin/app",
	    .cv = synth::ElfCV{
	        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}});
	dump->LinuxMaps(
	    "10000000-10010000 r-xp 00000000 08:01 7 /usr/bin/app\n");
}

TEST(MinidumpProcessor, BigEndianBackChainsEndToEnd)
{
	// PowerPC and SPARC dumps in big-endian order: the walkers read the
	// stack through the dump's own memory regions.
	LogCapture log;
	{
		synth::Dump dump(synth::kBig);
		dump.SystemInfo(3, 0x8101);
		CodeAt(&dump);
		synth::Stack stack(synth::kBig, 0x7fff1000);
		stack.Word(32, 0x7fff1040);
		stack.Fill(0x3c);
		stack.Word(32, 0x7fff1040)
		    .Word(32, 0)
		    .Word(32, 0x10002340)
		    .Word(32, 0);
		synth::PPCCtx context;
		context.srr0 = 0x10001000;
		context.gpr[1] = 0x7fff1000;
		dump.Thread(1, context, &stack);
		Processed p(dump.Bytes());
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK);
		EXPECT_EQ(p.state.system_info()->cpu, "ppc");
		const auto &frames = *p.state.threads()->at(0)->frames();
		ASSERT_EQ(frames.size(), 2u);
		EXPECT_EQ(frames[1]->instruction, 0x1000233cu);
	}
	{
		synth::Dump dump(synth::kBig);
		dump.SystemInfo(0x8001, 0x8202);
		CodeAt(&dump);
		synth::Stack stack(synth::kBig, 0x7fff1000);
		stack.Fill(0x40 + 56);
		stack.Word(32, 0x7fff1080)
		    .Word(32, 0x10002000); // fp + 56, fp + 60
		stack.Fill(0x40);
		synth::SPARCCtx context;
		context.pc = 0x10001000;
		context.g_r[14] = 0x7fff1000;
		context.g_r[30] = 0x7fff1040;
		dump.Thread(1, context, &stack);
		Processed p(dump.Bytes());
		ASSERT_EQ(p.result, dumpkit::PROCESS_OK);
		const auto &frames = *p.state.threads()->at(0)->frames();
		ASSERT_GE(frames.size(), 2u);
		EXPECT_EQ(frames[1]->instruction, 0x10002000u);
		EXPECT_EQ(
		    static_cast<const dumpkit::StackFrameSPARC *>(frames[1])
		        ->context.pc,
		    0x10002008u);
	}
}

} // namespace
} // namespace dumpkit_test
