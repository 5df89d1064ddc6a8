// The minidump adapter over dumps from the test-side builder, symbolicated
// from a SYMB file in the project's symbol root.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dumpkit/common/symb_writer.h"
#include "minidump_builder.h"
#include "native_fixture.h"

using namespace native_test;

namespace {

const rvl_object_adapter_t *
minidump_adapter()
{
	return adapter_of(RVL_OBJECT_FORMAT_MINIDUMP);
}

constexpr uint64_t kBase = 0x400000;
constexpr uint64_t kLib = 0x500000;
constexpr uint64_t kStack = 0x7ff000;
const char *const kAppId = "112233445566778899AABBCCDDEEFF012";

// The symbols of app.pdb, whose faulting function is named `crash_name`.
std::string
AppSymbols(const char *crash_name = "crash_here")
{
	dumpkit::SymbSource s;
	s.debug_id = kAppId;
	s.debug_file = "app.pdb";
	s.files = {{0, "app.c"}, {1, "inner.h"}};
	dumpkit::SymbSource::Function crash{
	    crash_name, 0x1000, 0x100, 0, {{0x1000, 0x100, 0, 5}}, {}};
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

synth::ModuleSpec
Module(uint64_t base, const char *name, const char *pdb, uint32_t data1)
{
	synth::PDB70CV cv;
	cv.data1 = data1;
	cv.data2 = 0x5566;
	cv.data3 = 0x7788;
	cv.data4 = {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
	cv.age = 2;
	cv.pdb_file_name = pdb;
	return {.base = base, .size = 0x10000, .name = name, .cv = cv};
}

struct DumpSpec {
	bool crashed = true;
	std::vector<synth::ModuleSpec> extra_modules;
	std::string proc_status;
};

// A Windows amd64 crash in crash_here (inside two inlined calls) called by
// main; thread 8 idles in main.
std::string
CrashDump(const DumpSpec &spec = {})
{
	synth::Stack stack(synth::kLittle, kStack);
	stack.Word(64, 0).Word(64, 0);
	stack.Word(64, kStack + 0x40);  // saved rbp
	stack.Word(64, kBase + 0x2010); // return into main
	stack.Fill(0x20);
	stack.Word(64, 0).Word(64, 0);
	synth::AMD64Ctx crashed;
	crashed.rip = kBase + 0x1024;
	crashed.rsp() = kStack;
	crashed.rbp() = kStack + 0x10;
	synth::AMD64Ctx idle;
	idle.rip = kBase + 0x2004;
	synth::Dump dump;
	dump.SystemInfo(9, 2)
	    .Module(Module(kBase, "C:\\build\\app.exe", "app.pdb", 0x11223344))
	    .Thread(7, crashed, &stack)
	    .Thread(8, idle)
	    .HeaderTimeDateStamp(1700000000);
	// One more thread in each extra module, so that its symbols are sought.
	uint32_t tid = 100;
	for (const auto &m : spec.extra_modules) {
		synth::AMD64Ctx in_module;
		in_module.rip = m.base + 0x10;
		dump.Module(m).Thread(tid++, in_module);
	}
	if (spec.crashed)
		dump.Exception(7, 0xC0000005, 0, kBase + 0x1024, {1, 0xdead});
	if (!spec.proc_status.empty())
		dump.Linux(0x47670004, spec.proc_status);
	return dump.Bytes();
}

// A project whose symbol root holds the symbols of app.pdb.
struct AppProject : Project {
	explicit AppProject(const char *crash_name = "crash_here")
	{
		write_symbols(std::string("app.pdb/") + kAppId + "/app.symb",
		    AppSymbols(crash_name));
	}
};

Indexed
index_dump(Project &p, rvl_ns_t *ns, const std::string &body,
    const std::vector<std::pair<std::string, std::string>> &queued = {},
    bool retain = true)
{
	(void)p;
	return index_object(
	    RVL_OBJECT_FORMAT_MINIDUMP, ns, body, queued, retain);
}

TEST(MinidumpAdapter, StoresFactsAndTheFaultingThreadsSymbolicatedStack)
{
	ASSERT_NE(minidump_adapter(), nullptr);
	AppProject p;
	Indexed r = index_dump(p, p.ns(), CrashDump());
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["callstack"],
	    R"({"frame":["inlined_b","inlined_a","crash_here","main"]})");
	EXPECT_NE(r.signature, std::string(64, '0'));
	EXPECT_EQ(r.timestamp, 1700000000u);
	EXPECT_EQ(r.values["application"], "app.exe");
	EXPECT_NE(r.values["error.message"].find("ACCESS_VIOLATION"),
	    std::string::npos);
	EXPECT_EQ(r.values["fault.address"], "int:" + std::to_string(0xdead));
	EXPECT_EQ(r.values["uname.machine"], "amd64");
	EXPECT_EQ(r.values["uname.sysname"], "Windows NT");
	EXPECT_EQ(r.values["process.thread.count"], "int:2");
	EXPECT_EQ(r.values["classifiers"], "invalid-write");
	EXPECT_EQ(r.values["_missing_symbol"], "bool:0");
	EXPECT_EQ(r.values.count("assertion"), 0u);
	EXPECT_TRUE(r.had_context);
	EXPECT_EQ(SymbolStore::get().deliveries, 1);
}

// The compiler's copies of a function (a split-off cold part, a
// specialised copy, a coroutine's body) enter the call stack under the
// function's name, cut as every name is.
TEST(MinidumpAdapter, CopiesOfAFunctionAreCutLikeTheFunction)
{
	const struct {
		const char *name, *want;
	} cases[] = {
	    {"pipeline::stage(pipeline::stage(int*, int)::"
	     "_ZN8pipeline5stageEPii.Frame*) [clone .actor]",
	        "pipeline::stage"},
	    {"pipeline::stage(pipeline::stage(int*, int)::"
	     "_ZN8pipeline5stageEPii.Frame*) [clone .destroy]",
	        "pipeline::stage"},
	    {"shape::Sum(shape::Square const*, int) [clone .cold]",
	        "shape::Sum"},
	    {"f(int) [clone .isra.0] [clone .cold]", "f"},
	    {"ns::S::operator()(int) const [clone .constprop.0]",
	        "ns::S::operator()"},
	    {"g [clone .part.0]", "g"},
	    // Not a clone mark: the name stays whole.
	    {"h<[clone]>", "h<[clone]>"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		AppProject p(c.name);
		Indexed r = index_dump(p, p.ns(), CrashDump());
		ASSERT_FALSE(r.aborted) << r.error;
		EXPECT_EQ(r.values["callstack"],
		    std::string(R"({"frame":["inlined_b","inlined_a",")") +
		        c.want + R"(","main"]})");
	}
}

TEST(MinidumpAdapter, NoCrashClearsTheSignature)
{
	AppProject p;
	DumpSpec spec;
	spec.crashed = false;
	Indexed r = index_dump(p, p.ns(), CrashDump(spec));
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.signature, std::string(64, '0'));
	EXPECT_EQ(r.values.count("error.message"), 0u);
	EXPECT_EQ(r.values.count("fault.address"), 0u);
	EXPECT_EQ(r.values.count("callstack"), 0u);
}

TEST(MinidumpAdapter, TheUploadNamesTheFaultingThread)
{
	AppProject p;
	struct {
		const char *tid;
		const char *callstack; // empty: no call stack stored
	} cases[] = {
	    {"8", R"({"frame":["main"]})"},
	    {"7", R"({"frame":["inlined_b","inlined_a","crash_here","main"]})"},
	    {"x8",
	        R"({"frame":["inlined_b","inlined_a","crash_here","main"]})"},
	    {"1234", ""},
	};
	for (const auto &c : cases) {
		Indexed r = index_dump(
		    p, p.ns(), CrashDump(), {{"_mod_faulting_tid", c.tid}});
		ASSERT_FALSE(r.aborted) << c.tid << ": " << r.error;
		if (*c.callstack == '\0') {
			EXPECT_EQ(r.values.count("callstack"), 0u) << c.tid;
		} else {
			EXPECT_EQ(r.values["callstack"], c.callstack) << c.tid;
		}
		EXPECT_EQ(r.values["process.thread.count"], "int:2") << c.tid;
	}
}

TEST(MinidumpAdapter, MissingSymbolsAreSortedByTheLists)
{
	AppProject p;
	DumpSpec spec;
	spec.extra_modules = {Module(kLib, "C:\\w\\white.dll", "white.pdb", 1),
	    Module(kLib + 0x10000, "C:\\w\\black.dll", "C:\\sym\\black.pdb", 2),
	    Module(kLib + 0x20000, "C:\\w\\first.dll", "first.pdb", 3),
	    Module(kLib + 0x30000, "C:\\w\\second.dll", "second.pdb", 4)};
	SymbolStore &store = SymbolStore::get();
	store.whitelist = {"white.pdb", "black.pdb"};
	store.blacklist = {"black.pdb"};
	Indexed r = index_dump(
	    p, p.ns(), CrashDump(spec), {{"_mod_faulting_tid", "7"}});
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["_missing_symbol"], "bool:1");
	ASSERT_EQ(store.missing.size(), 2u);
	EXPECT_EQ(
	    store.missing[0].first, "second.pdb"); // the later module first
	EXPECT_EQ(store.missing[1].first, "first.pdb");
	EXPECT_EQ(store.missing[1].second, "000000035566778899AABBCCDDEEFF012");
	EXPECT_EQ(store.delivered_whitelisted, 1u);
	EXPECT_EQ(r.values["process.thread.count"], "int:6");
}

TEST(MinidumpAdapter, OnlyRetainedCrashesReachTheDownloadDaemon)
{
	AppProject p;
	Indexed r = index_dump(p, p.ns(), CrashDump(), {}, false);
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_TRUE(r.had_context);
	EXPECT_EQ(SymbolStore::get().deliveries, 0);
}

// Without a delivery mode, nothing waits for the finalisation: the dump
// model and the content go when the indexing ends (an indexed dump may
// wait long for the unit that wrote it), and the dump is indexed the same.
TEST(MinidumpAdapter, WithoutADeliveryTheDumpWaitsForNothing)
{
	AppProject p;
	Indexed delivering = index_dump(p, p.ns(), CrashDump());
	ASSERT_FALSE(delivering.aborted) << delivering.error;
	EXPECT_TRUE(delivering.had_context);
	SymbolStore::get().delivering = false;
	SymbolStore::get().deliveries = 0;
	Indexed r = index_dump(p, p.ns(), CrashDump());
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_FALSE(r.had_context);
	EXPECT_EQ(SymbolStore::get().deliveries, 0);
	EXPECT_EQ(r.values, delivering.values);
	EXPECT_EQ(r.signature, delivering.signature);
	SymbolStore::get().delivering = true;
}

TEST(MinidumpAdapter, LinuxProcessStatus)
{
	AppProject p;
	DumpSpec spec;
	spec.proc_status = "FDSize:\t64\nVmRSS:\t 1234 "
	                   "kB\nvoluntary_ctxt_switches:\t5\nThreads:\t9\n";
	Indexed r = index_dump(p, p.ns(), CrashDump(spec));
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["descriptor.count"], "int:64");
	EXPECT_EQ(r.values["vm.rss.size"], "int:1234");
	EXPECT_EQ(r.values["sched.cs.voluntary"], "int:5");
	EXPECT_EQ(r.values["vm.swap.size"], "int:0");
	// The status's own count comes first; the dump's follows.
	EXPECT_EQ(r.values["process.thread.count"], "int:9");
}

TEST(MinidumpAdapter, RefusedUploads)
{
	AppProject p;
	std::string bad = CrashDump();
	bad[0] = 'X';
	struct {
		std::string body;
		const char *error;
	} cases[] = {
	    {"", "zero-length object"},
	    {bad, "minidump_load: minidump signature is invalid"},
	};
	for (const auto &c : cases) {
		Indexed r = index_dump(p, p.ns(), c.body);
		EXPECT_TRUE(r.aborted);
		EXPECT_EQ(r.error, c.error);
		EXPECT_TRUE(r.client) << c.error;
		EXPECT_FALSE(r.had_context);
	}
	// Without a symbol store nothing can be symbolicated: refused, loudly.
	rvl_dumpkit_symbol_store_set(nullptr);
	Indexed r = index_dump(p, p.ns(), CrashDump());
	EXPECT_TRUE(r.aborted);
	EXPECT_EQ(r.error, "symbol store is not available");
}

// What fails for a reason of the server's (a symbol store that cannot be
// looked into, the project's rules not to be had) is not the dump's: never
// the client's, so that a received dump is kept and indexed again, and a
// waiting client is answered as by a server that failed.
TEST(MinidumpAdapter, ServerFailuresAreNotTheClients)
{
	Project unreadable; // its folder of app.pdb's symbols loops
	std::filesystem::create_directories(unreadable.root + "/app.pdb");
	ASSERT_EQ(
	    symlink(kAppId, (unreadable.root + "/app.pdb/" + kAppId).c_str()),
	    0);
	AppProject no_rules;
	rvl_callstack_rules_t *rules = no_rules.rules.list;
	no_rules.rules.list = nullptr;
	const struct {
		const char *name;
		Project &project;
		const char *error;
	} cases[] = {
	    {"symbol store", unreadable,
	        "failed to process minidump: symbol lookup interrupted"},
	    {"rules", no_rules, "project rulesets are not available"},
	};
	for (const auto &c : cases) {
		SymbolStore::get().root = c.project.root; // one store at a time
		Indexed r = index_dump(c.project, c.project.ns(), CrashDump());
		EXPECT_TRUE(r.aborted) << c.name;
		EXPECT_EQ(r.error.rfind(c.error, 0), 0u)
		    << c.name << ": " << r.error;
		EXPECT_FALSE(r.client) << c.name;
	}
	no_rules.rules.list = rules;
}

} // namespace
