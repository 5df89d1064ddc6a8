// The minidump adapter, driven the way the object store drives it: a
// published minidump, its writer, the adapter found in the linker set, and
// the finalization that delivers missing symbols. The symbol store is a
// fake holding one project's symbol root and its white and black lists.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../callstack/callstack_fixture.h"
#include "../objstore/attribute_harness.h"
#include "buffer.h"
#include "common/symb_writer.h"
#include "dumpkit.h"
#include "minidump_builder.h"
#include "object.h"
#include "object_writer.h"

// Builds synthetic crash dumps in memory, passes each through the minidump adapter's handler and
// then its finalizer, and checks the values, signature and timestamp left in the object writer. A
// Project has to exist before index_dump runs: its constructor installs the attribute harness, the
// call stack rules and the symbol store, and writes the symbols of app.pdb under a temporary root.
// The symbol store is one process-wide object that each new Project clears, so a test fills its
// lists after constructing the Project and reads what was recorded after indexing.
extern const rvl_object_adapter_t *const __start_rvl_object_adapters_section[];
extern const rvl_object_adapter_t *const __stop_rvl_object_adapters_section[];

using namespace rvl_test;

namespace {

const rvl_object_adapter_t *
minidump_adapter()
{
	// The linker supplies both bounds of the section. Its elements are pointers to adapters, hence
	// the double dereference.
	for (auto *a = __start_rvl_object_adapters_section;
	     a < __stop_rvl_object_adapters_section; a++)
		if ((*a)->format == RVL_OBJECT_FORMAT_MINIDUMP)
			return *a;
	return nullptr;
}

constexpr uint64_t kBase = 0x400000;
constexpr uint64_t kLib = 0x500000;
constexpr uint64_t kStack = 0x7ff000;
// Has to spell the identifier that Module() gives app.exe: 11223344, 5566, 7788, 99AABBCCDDEEFF01,
// then the age 2. If either side changes alone, the symbols on disk no longer match the dump.
const char *const kAppId = "112233445566778899AABBCCDDEEFF012";

// The symbol store of the one test project.
struct SymbolStore {
	std::string root;
	std::set<std::string> blacklist, whitelist;
	std::vector<std::pair<std::string, std::string>> missing; // as added, in order
	int deliveries = 0;
	uint32_t delivered_whitelisted = 0;

	// The callbacks are plain functions that ignore their context pointer, so they find their
	// state through this single instance.
	static SymbolStore &get()
	{
		static SymbolStore s;
		return s;
	}
	static const char **paths(void *, unsigned *count)
	{
		// The caller gets a pointer into static storage, refilled on each call because every
		// Project sets a new root. The text belongs to root and is valid only until root changes.
		static const char *p[1];
		p[0] = get().root.c_str();
		*count = 1;
		return p;
	}
	static bool blacklisted(void *, const char *f) { return get().blacklist.count(f) != 0; }
	static bool whitelisted(void *, const char *f) { return get().whitelist.count(f) != 0; }
	static bool add(void *, uint64_t, const rvl_dumpkit_missing_symbol_t *list, size_t n,
	    rvl_error_t *)
	{
		// The names are copied into strings, so the record does not depend on the caller's list
		// after the return.
		for (size_t i = 0; i < n; i++)
			get().missing.emplace_back(list[i].debug_file, list[i].debug_id);
		return true;
	}
	static bool deliver(bp_minidump_t *, uint32_t whitelisted, uint64_t, rvl_object_t *,
	    rvl_error_t *)
	{
		get().deliveries++;
		get().delivered_whitelisted = whitelisted;
		return true;
	}
	void install()
	{
		// Filled by position, so the order has to follow the members of the ops type. Static
		// storage keeps the table alive after install() returns.
		static const rvl_dumpkit_symbol_store_ops_t ops = {paths, blacklisted, whitelisted,
			add, deliver};
		rvl_dumpkit_symbol_store_set(&ops);
		blacklist.clear();
		whitelist.clear();
		missing.clear();
		deliveries = 0;
	}
};

std::string
AppSymbols()
{
	dumpkit::SymbSource s;
	s.debug_id = kAppId;
	s.debug_file = "app.pdb";
	s.files = {{0, "app.c"}, {1, "inner.h"}};
	dumpkit::SymbSource::Function crash{"crash_here", 0x1000, 0x100, 0,
		{{0x1000, 0x100, 0, 5}}, {}};
	// The ranges nest: the crash at offset 0x1024 falls in 0x1010-0x1050 and also in
	// 0x1020-0x1030, so one machine frame expands to inlined_b, inlined_a and crash_here.
	crash.inlines = {{0x1010, 0x40, 0, 10, 0x1008, "inlined_a"},
		{0x1020, 0x10, 1, 20, 0x1018, "inlined_b"}};
	s.functions.push_back(crash);
	s.functions.push_back({"main", 0x2000, 0x100, 0, {{0x2000, 0x100, 0, 30}}, {}});
	s.sections = {{0x1000, 0x2000}};
	std::string out;
	EXPECT_TRUE(dumpkit::SymbWrite(s, 3, &out));
	return out;
}

synth::ModuleSpec
Module(uint64_t base, const char *name, const char *pdb, uint32_t data1)
{
	// Only data1 and the PDB name tell the modules' identifiers apart; the rest is shared. With
	// data1 = 3 the identifier reads 00000003, then 5566, 7788, 99AABBCCDDEEFF01 and the age 2.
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
	// Laid out as a frame-pointer chain. rbp is kStack + 0x10, where the saved rbp lies, with the
	// return address at + 0x18. The 0x20 bytes of fill then bring the next frame to kStack + 0x40,
	// as the saved rbp says, and the zeros there end the chain.
	synth::Stack stack(synth::kLittle, kStack);
	stack.Word(64, 0).Word(64, 0);
	stack.Word(64, kStack + 0x40);   // saved rbp
	stack.Word(64, kBase + 0x2010);  // return into main
	stack.Fill(0x20);
	stack.Word(64, 0).Word(64, 0);
	synth::AMD64Ctx crashed;
	crashed.rip = kBase + 0x1024;
	crashed.rsp() = kStack;
	crashed.rbp() = kStack + 0x10;
	// Has no stack memory, so only the frame at its rip can be named: offset 0x2004, inside main.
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
	// For an access violation the first parameter 1 means a write and the second is the address
	// touched, which the tests expect back as invalid-write and fault.address.
	if (spec.crashed)
		dump.Exception(7, 0xC0000005, 0, kBase + 0x1024, {1, 0xdead});
	if (!spec.proc_status.empty())
		dump.Linux(0x47670004, spec.proc_status);
	return dump.Bytes();
}

struct Indexed {
	bool aborted = false;
	std::string error;
	std::map<std::string, std::string> values; // first value of each name
	std::string signature;
	uint64_t timestamp = 0;
	bool had_context = false;
};

struct Project {
	FakeProject fake;
	Rules rules;
	int ns_tag = 0;
	std::string root;
	// The address of ns_tag serves as a namespace unique to this Project; no real namespace object
	// stands behind it.
	rvl_ns_t *ns() { return reinterpret_cast<rvl_ns_t *>(&ns_tag); }

	Project()
	{
		AttributeHarness::get().install();
		AttributeHarness::get().bind(ns(), &fake);
		// The callback casts the project pointer to Project, while the pointer bound above is
		// &fake. The two agree only because fake is the first member, so keep it there.
		rvl_callstack_project_rules_set([](void *p) -> rvl_callstack_rules_t * {
			return reinterpret_cast<Project *>(p)->rules.list;
		});
		// mkdtemp replaces the X's in place, so the template has to be a writable array.
		char tmpl[] = "/tmp/minidump-adapter-XXXXXX";
		root = mkdtemp(tmpl);
		std::filesystem::create_directories(root + "/app.pdb/" + kAppId);
		// The temporary stream closes at the end of the statement, so the symbols are fully
		// written before an adapter can look for them.
		std::ofstream(root + "/app.pdb/" + kAppId + "/app.symb", std::ios::binary)
		    << AppSymbols();
		SymbolStore::get().install();
		SymbolStore::get().root = root;
	}
	~Project() { std::filesystem::remove_all(root); }
};

// Runs the handler, then the finalization the object store would run.
Indexed
index_dump(Project &, rvl_ns_t *ns, const std::string &body,
    const std::vector<std::pair<std::string, std::string>> &queued = {}, bool retain = true)
{
	rvl_object_t obj = {};
	obj.loc.ns = ns;
	obj.loc.format = RVL_OBJECT_FORMAT_MINIDUMP;
	// A private, writable copy that backs the buffer and outlives the writer destroyed below.
	std::string bytes = body;
	rvl_buffer_ephemeral_t eb = {};
	rvl_buffer_init(&eb.buf, &obj, nullptr, &rvl_buffer_ephemeral_ops);
	eb.buf.refs = 100; // never released through the runtime here
	eb.buf.size = (int64_t)bytes.size();
	eb.backing = bytes.data();
	obj.buf = &eb.buf;

	rvl_object_writer_t *w = rvl_object_writer_create(&obj, nullptr);
	// Stored before the handler runs, as values that came with the upload, so the handler can find
	// them in the writer.
	for (const auto &q : queued)
		rvl_object_writer_store_str(w, q.first.c_str(), q.second.data(), q.second.size(),
		    nullptr);
	rvl_error_t e = {};
	minidump_adapter()->handler(&obj, w, &e);

	Indexed out;
	// Refusal is read from the writer's flag; the error text is looked at only when that flag is
	// set.
	out.aborted = rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_ABORT);
	if (out.aborted)
		out.error = rvl_error_message(&e) != nullptr ? rvl_error_message(&e) : "";
	rvl_object_writer_kv_t *kv;
	STAILQ_FOREACH(kv, &w->values, linkage) {
		// Values that are not strings get a type prefix, so the integer 64 reads "int:64" and
		// cannot pass for the string "64".
		std::string v = kv->type == RVL_OBJECT_WRITER_T_STR ?
		    std::string(kv->data.s, kv->val_len) :
		    kv->type == RVL_OBJECT_WRITER_T_BOOL ? (kv->data.b ? "bool:1" : "bool:0") :
		    "int:" + std::to_string(kv->data.u);
		// emplace leaves an existing key alone, so a value stored twice under one name shows as
		// its first.
		out.values.emplace(kv->key, v);
	}
	out.signature = w->signature;
	out.timestamp = w->timestamp;
	auto *ctx = reinterpret_cast<rvl_dumpkit_finalize_context_t *>(
	    rvl_object_writer_finalize_context(w));
	// Has to be sampled before finalize, which is expected to leave bpdump null.
	out.had_context = ctx->bpdump != nullptr;
	if (!retain)
		rvl_object_writer_clear(w, RVL_OBJECT_WRITER_F_RETAIN);
	minidump_adapter()->finalize(w);
	EXPECT_EQ(ctx->bpdump, nullptr);
	w->obj->loc.format = RVL_OBJECT_FORMAT_BLOB; // nothing more of ours to run
	rvl_object_writer_destroy(w);
	return out;
}

TEST(MinidumpAdapter, StoresFactsAndTheFaultingThreadsSymbolicatedStack)
{
	ASSERT_NE(minidump_adapter(), nullptr);
	Project p;
	Indexed r = index_dump(p, p.ns(), CrashDump());
	ASSERT_FALSE(r.aborted) << r.error;
	// Innermost first: the two inlined calls, the function that contains them, then its caller.
	EXPECT_EQ(r.values["callstack"],
	    R"({"frame":["inlined_b","inlined_a","crash_here","main"]})");
	EXPECT_NE(r.signature, std::string(64, '0'));
	EXPECT_EQ(r.timestamp, 1700000000u);
	EXPECT_EQ(r.values["application"], "app.exe");
	EXPECT_NE(r.values["error.message"].find("ACCESS_VIOLATION"), std::string::npos);
	EXPECT_EQ(r.values["fault.address"], "int:" + std::to_string(0xdead));
	EXPECT_EQ(r.values["uname.machine"], "amd64");
	EXPECT_EQ(r.values["uname.sysname"], "Windows NT");
	EXPECT_EQ(r.values["process.thread.count"], "int:2");
	EXPECT_EQ(r.values["classifiers"], "invalid-write");
	// app.exe is the only module here and its symbols are on disk, so nothing is missing.
	EXPECT_EQ(r.values["_missing_symbol"], "bool:0");
	EXPECT_EQ(r.values.count("assertion"), 0u);
	EXPECT_TRUE(r.had_context);
	EXPECT_EQ(SymbolStore::get().deliveries, 1);
}

TEST(MinidumpAdapter, NoCrashClearsTheSignature)
{
	Project p;
	DumpSpec spec;
	spec.crashed = false;
	Indexed r = index_dump(p, p.ns(), CrashDump(spec));
	ASSERT_FALSE(r.aborted) << r.error;
	// Sixty-four zeros stand for no signature.
	EXPECT_EQ(r.signature, std::string(64, '0'));
	EXPECT_EQ(r.values.count("error.message"), 0u);
	EXPECT_EQ(r.values.count("fault.address"), 0u);
	EXPECT_EQ(r.values.count("callstack"), 0u);
}

TEST(MinidumpAdapter, TheUploadNamesTheFaultingThread)
{
	Project p;
	// "8" picks the idle thread over the one in the exception record. "x8" is not a number, so the
	// dump's own thread 7 is used. "1234" is a number but matches no thread, so no call stack is
	// stored.
	struct {
		const char *tid;
		const char *callstack; // empty: no call stack stored
	} cases[] = {
		{"8", R"({"frame":["main"]})"},
		{"7", R"({"frame":["inlined_b","inlined_a","crash_here","main"]})"},
		{"x8", R"({"frame":["inlined_b","inlined_a","crash_here","main"]})"},
		{"1234", ""},
	};
	for (const auto &c : cases) {
		Indexed r = index_dump(p, p.ns(), CrashDump(), {{"_mod_faulting_tid", c.tid}});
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
	Project p;
	DumpSpec spec;
	// None of these four has symbols under the root. black.pdb carries a directory here while the
	// lists hold the bare name, so the match has to be made on the base name.
	spec.extra_modules = {Module(kLib, "C:\\w\\white.dll", "white.pdb", 1),
		Module(kLib + 0x10000, "C:\\w\\black.dll", "C:\\sym\\black.pdb", 2),
		Module(kLib + 0x20000, "C:\\w\\first.dll", "first.pdb", 3),
		Module(kLib + 0x30000, "C:\\w\\second.dll", "second.pdb", 4)};
	SymbolStore &store = SymbolStore::get();
	// black.pdb is in both lists. The expected whitelisted count of 1 shows that the blacklist
	// wins.
	store.whitelist = {"white.pdb", "black.pdb"};
	store.blacklist = {"black.pdb"};
	Indexed r = index_dump(p, p.ns(), CrashDump(spec), {{"_mod_faulting_tid", "7"}});
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["_missing_symbol"], "bool:1");
	// white.pdb is counted as whitelisted and black.pdb is dropped, which leaves two of the four
	// to be added.
	ASSERT_EQ(store.missing.size(), 2u);
	EXPECT_EQ(store.missing[0].first, "second.pdb"); // the later module first
	EXPECT_EQ(store.missing[1].first, "first.pdb");
	EXPECT_EQ(store.missing[1].second, "000000035566778899AABBCCDDEEFF012");
	EXPECT_EQ(store.delivered_whitelisted, 1u);
	// The two threads of the plain dump plus one for each of the four extra modules.
	EXPECT_EQ(r.values["process.thread.count"], "int:6");
}

TEST(MinidumpAdapter, OnlyRetainedCrashesReachTheDownloadDaemon)
{
	Project p;
	Indexed r = index_dump(p, p.ns(), CrashDump(), {}, false);
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_TRUE(r.had_context);
	// The handler did leave a dump in the context, so it is the cleared retain flag that stops the
	// delivery.
	EXPECT_EQ(SymbolStore::get().deliveries, 0);
}

TEST(MinidumpAdapter, LinuxProcessStatus)
{
	Project p;
	DumpSpec spec;
	spec.proc_status = "FDSize:\t64\nVmRSS:\t 1234 kB\nvoluntary_ctxt_switches:\t5\nThreads:\t9\n";
	Indexed r = index_dump(p, p.ns(), CrashDump(spec));
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["descriptor.count"], "int:64");
	EXPECT_EQ(r.values["vm.rss.size"], "int:1234");
	EXPECT_EQ(r.values["sched.cs.voluntary"], "int:5");
	// The status text has no swap line; the value is still stored, as zero.
	EXPECT_EQ(r.values["vm.swap.size"], "int:0");
	// The status's own count comes first; the dump's follows.
	EXPECT_EQ(r.values["process.thread.count"], "int:9");
}

TEST(MinidumpAdapter, RefusedUploads)
{
	Project p;
	std::string bad = CrashDump();
	// Spoils the first byte of the dump's signature and leaves the rest intact.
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
		EXPECT_FALSE(r.had_context);
	}
	// Without a symbol store nothing can be symbolicated: refused, loudly.
	rvl_dumpkit_symbol_store_set(nullptr);
	// The next Project installs the fake store again, so the null one does not carry over into
	// later tests.
	Indexed r = index_dump(p, p.ns(), CrashDump());
	EXPECT_TRUE(r.aborted);
	EXPECT_EQ(r.error, "symbol store is not available");
}

} // namespace
