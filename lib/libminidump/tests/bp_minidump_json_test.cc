// JSON crash reports with supplied stacks: the input shape's error table,
// the hexadecimal and size rules, module modes, faulted threads, and
// symbolication of supplied frames against symbol roots.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "bp_minidump_internal.h"
#include "dumpkit/common/symb_writer.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dumpkit/processor/walk/call_stack.h"
#include "libminidump/bp_minidump.h"
#include "temp_dir.h"

namespace {

using dumpkit_test::TempDir;

// One load of one JSON text, with its own temporary directory as the single symbol root. Use a
// fresh object for each successful load: a second one would overwrite dump, and the first would
// never be unloaded.
struct JsonLoad {
	bool
	FromText(const std::string &text)
	{
		const char *paths[] = {root.path().c_str()};
		return bp_minidump_load_json_with_resolver(nullptr, text.data(),
		    text.size(), nullptr, 1, paths, nullptr, &dump, &be);
	}
	// This also runs after a refused load, when dump is still null, so unloading null is expected
	// to report success. The body runs before the members are destroyed, so the symbol root still
	// exists while the dump is being released.
	~JsonLoad() { EXPECT_TRUE(bp_minidump_unload(dump)); }
	TempDir root;
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be{};
};

TEST(BpMinidumpJson, RefusesMalformedReportsWithTheirMessage)
{
	// Each document should fail at the check its message names. The hexadecimal rules show in the
	// "start" rows: "1000g" is refused whole for its last character, and ffffffffffffffff with
	// size 1 is refused because the end would wrap past 2^64 to 0. In the last row the first
	// module covers 0x1000 to 0x10ff, so a second one at 0x1080 collides with it. A thread with an
	// empty stack and no "fault" is refused, since nothing then says whether it faulted.
	struct Case {
		const char *json, *message;
	} cases[] = {
	    {R"({"modules": []})", "no threads"},
	    {R"({"threads": []})", "threads not an object"},
	    {R"({"threads": {}, "modules": {}})", "memory not an array"},
	    {R"({"threads": {}, "modules": [1]})", "non-object memory object"},
	    {R"({"threads": {}, "modules": [{"start": 1, "size": 1, "debug_file": "a",
           "debug_identifier": "b"}]})",
	        "start not a string"},
	    {R"({"threads": {}, "modules": [{"start": "1", "size": "1", "debug_file": "a",
           "debug_identifier": "b"}]})",
	        "size not an integer"},
	    {R"({"threads": {}, "modules": [{"start": "1", "size": 1, "debug_file": 1,
           "debug_identifier": "b"}]})",
	        "debug_file not a string"},
	    {R"({"threads": {}, "modules": [{"start": "1", "size": 1, "debug_file": "a",
           "debug_identifier": 2}]})",
	        "debug_identifier not a string"},
	    {R"({"threads": {}, "modules": [{"start": "1000g", "size": 1, "debug_file": "a",
           "debug_identifier": "b"}]})",
	        "start out of range"},
	    {R"({"threads": {}, "modules": [{"start": "ffffffffffffffff", "size": 1,
           "debug_file": "a", "debug_identifier": "b"}]})",
	        "start out of range"},
	    {R"({"threads": {"t": 1}})", "non-object thread value"},
	    {R"({"threads": {"t": {"stack": {}}}})", "non-array stack"},
	    {R"({"threads": {"t": {"stack": [{"address": 5}]}}})",
	        "address not a string"},
	    {R"({"threads": {"t": {"stack": [{"address": "5", "library": 1}]}}})",
	        "library not a string"},
	    {R"({"threads": {"t": {"stack": [{"address": "5", "debug_identifier": 1}]}}})",
	        "debug_identifier not a string"},
	    {R"({"threads": {"t": {"stack": [{"address": "5", "faulted": 1}]}}})",
	        "faulted not a boolean"},
	    {R"({"threads": {"t": {"stack": [{"address": "z5"}], "fault": true}}})",
	        "address out of range"},
	    {R"({"threads": {"t": {"stack": []}}})", "fault is not boolean"},
	    {R"({"threads": {"t": {"stack": [], "fault": "yes"}}})",
	        "fault is not boolean"},
	    {R"({"threads": {"t": {"stack": [)", "incomplete object"},
	    // Two described modules overlapping: refused, with a message.
	    {R"({"threads": {}, "modules": [
           {"start": "1000", "size": 256, "debug_file": "a", "debug_identifier": "a"},
           {"start": "1080", "size": 256, "debug_file": "b", "debug_identifier": "b"}]})",
	        "could not store module range"},
	};
	// A new JsonLoad for each case starts with a null dump and a cleared error, so no result can
	// leak in from the case before.
	for (const Case &c : cases) {
		JsonLoad l;
		EXPECT_FALSE(l.FromText(c.json)) << c.json;
		ASSERT_NE(l.be.message, nullptr) << c.json;
		EXPECT_STREQ(l.be.message, c.message) << c.json;
		// Faults in the report itself carry code 0 and are told apart by malformed and the
		// message. Wrong arguments carry a nonzero code, as ExactlyOneInput checks.
		EXPECT_EQ(l.be.error_code, 0u);
		EXPECT_TRUE(l.be.malformed) << c.json;
		// The output must stay null on refusal, because the destructor hands it to unload.
		EXPECT_EQ(l.dump, nullptr);
	}
	JsonLoad l;
	// The stray bracket is a syntax error rather than text that stops too early. It must therefore
	// not be reported as "incomplete object", the message for the truncated row in the table.
	EXPECT_FALSE(l.FromText(R"({"threads": {]})"));
	EXPECT_STRNE(l.be.message,
	    "incomplete object"); // the tokenizer's own description
	EXPECT_TRUE(l.be.malformed);
}

TEST(BpMinidumpJson, ExactlyOneInput)
{
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be{};
	// The test owns this reference throughout. It is used first in a refused call and then in a
	// successful one, and neither may take it over.
	json_object *obj = json_tokener_parse(R"({"threads": {}})");
	const char text[] = "{}";
	// Text and a parsed object are given together, which is refused before the choice between them
	// could matter.
	EXPECT_FALSE(bp_minidump_load_json_with_resolver(
	    nullptr, text, 2, obj, 0, nullptr, nullptr, &dump, &be));
	EXPECT_STREQ(
	    be.message, "exactly one of memory, jsonfile, or obj required");
	EXPECT_EQ(be.error_code, 22u);
	// The opposite mistake, with no path, no text and no object, must fail as well.
	EXPECT_FALSE(bp_minidump_load_json_with_resolver(
	    nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, &dump, &be));
	// A parsed document stays the caller's.
	ASSERT_TRUE(bp_minidump_load_json_with_resolver(
	    nullptr, nullptr, 0, obj, 0, nullptr, nullptr, &dump, &be));
	EXPECT_EQ(bp_minidump_type(dump), BP_DUMP_JSON);
	// The report names no processor, so the architecture stays at BP_CPU_COUNT.
	EXPECT_EQ(bp_minidump_cpu_arch(dump), BP_CPU_COUNT);
	EXPECT_TRUE(bp_minidump_unload(dump));
	// json_object_put returns 1 when it drops the last reference and frees the object. That shows
	// the loader, even after its dump is unloaded, neither kept a reference nor released the
	// caller's.
	EXPECT_EQ(json_object_put(obj), 1);
}

TEST(BpMinidumpJson, ReadsAReportFileInPieces)
{
	TempDir dir;
	std::string frames;
	// Each frame is 19 characters, so with 999 commas the list is 19,999 bytes. That is more than
	// 16,384, so the parser has to carry its state from one read into the next.
	for (int i = 0; i < 1000; ++i) // over one 16 KiB read
		frames += std::string(i ? "," : "") + R"({"address": "1000"})";
	dir.Write("report.json",
	    R"({"threads": {"t": {"fault": true, "stack": [)" + frames +
	        "]}}}");
	// The same kind of truncation gives "incomplete object" when it comes from memory. From a file
	// the input runs out while the parser still wants more, and the message is "short read".
	dir.Write(
	    "cut.json", R"({"threads": {"t": {"fault": true, "stack": [)");
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be{};
	const std::string path = dir.File("report.json");
	ASSERT_TRUE(bp_minidump_load_json_with_resolver(
	    path.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, &dump, &be))
	    << be.message;
	// An exact count shows that no frame is lost or doubled where one read ends and the next
	// begins.
	EXPECT_EQ(
	    dump->process_state.threads()->at(0)->frames()->size(), 1000u);
	bp_minidump_unload(dump);
	const std::string cut = dir.File("cut.json");
	EXPECT_FALSE(bp_minidump_load_json_with_resolver(
	    cut.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, &dump, &be));
	EXPECT_STREQ(be.message, "short read");
	EXPECT_TRUE(be.malformed);
	// A file that cannot be read says nothing of a report.
	const std::string missing = dir.File("missing.json");
	EXPECT_FALSE(bp_minidump_load_json_with_resolver(missing.c_str(),
	    nullptr, 0, nullptr, 0, nullptr, nullptr, &dump, &be));
	// This is the system's own text for a missing file, passed through unchanged.
	EXPECT_STREQ(be.message, "No such file or directory");
	EXPECT_FALSE(be.malformed);
}

TEST(BpMinidumpJson, ModuleValuesAndModes)
{
	// Each fragment begins with a comma because it is spliced in after the "threads" member. A
	// size of 0 means that no module "M" is expected. A size of 4294967296 is clamped to
	// 2147483647, the largest 32-bit signed value, while -1 turns into the largest unsigned 64-bit
	// value. An empty start string reads as 0, and 0 plus that size still does not wrap, so the
	// module is accepted.
	struct Case {
		const char *modules;
		bool logical;
		uint64_t base, size;
	} cases[] = {
	    {"", true, 0, 0},
	    {R"(, "modules": [])", true, 0, 0},
	    {R"(, "modules": [{"start": "0x1000", "size": 16, "debug_file": "m", "debug_identifier": "M"}])",
	        false, 0x1000, 16},
	    {R"(, "modules": [{"start": "1000", "size": 4294967296, "debug_file": "m", "debug_identifier": "M"}])",
	        false, 0x1000, 2147483647},
	    {R"(, "modules": [{"start": "", "size": -1, "debug_file": "m", "debug_identifier": "M"}])",
	        false, 0, ~0ull},
	    // Incomplete objects are skipped, and still give address-map mode.
	    {R"(, "modules": [{"start": "1000", "size": 16, "debug_file": "m"}])",
	        false, 0, 0},
	};
	for (const Case &c : cases) {
		JsonLoad l;
		ASSERT_TRUE(l.FromText(
		    std::string(R"({"threads": {})") + c.modules + "}"))
		    << c.modules;
		// The choice of map depends on whether the array has elements, not on how many of them
		// were usable. An absent or empty array gives the logical map.
		EXPECT_EQ(l.dump->modules->IsLogicalMap(), c.logical)
		    << c.modules;
		const dumpkit::CodeModule *m =
		    l.dump->modules->GetModuleForDebugId("M");
		// The lookup must fail exactly in the rows whose expected size is 0, including the one
		// whose module lacks its identifier.
		EXPECT_EQ(m != nullptr, c.size != 0) << c.modules;
		if (m) {
			EXPECT_EQ(m->base_address(), c.base);
			EXPECT_EQ(m->size(), c.size);
		}
	}
}

TEST(BpMinidumpJson, ThreadsFaultsAndSymbolication)
{
	JsonLoad l;
	// Function addresses in the symbol file are relative to the module's base. With the base at
	// 0x400000, address 0x400104 becomes 0x104, inside crash_here (0x100 to 0x11f), and 0x400208
	// becomes 0x208, inside main.
	l.root.Write("app/AB12/app.sym",
	    "MODULE Linux x86_64 AB12 app\nFILE 0 app.c\n"
	    "FUNC 100 20 0 crash_here\n100 20 7 0\n"
	    "FUNC 200 20 0 main\n200 20 12 0\n");
	// Thread "skipped" has no stack and yields no thread. In "crashed", the first stack entry has
	// no address and is dropped before its other members are checked, so their wrong types do no
	// harm. The third names no library and has to be matched to a module by address alone.
	ASSERT_TRUE(l.FromText(R"({
    "modules": [
      {"start": "400000", "size": 4096, "debug_file": "app", "debug_identifier": "AB12"},
      {"start": "400000", "size": 8192, "debug_file": "app", "debug_identifier": "AB12"}],
    "threads": {
      "skipped": {"fault": true},
      "main": {"fault": false, "stack": [
        {"address": "400204", "library": "app", "debug_identifier": "AB12"}]},
      "crashed": {"stack": [
        {"library": 7, "faulted": "not read: no address"},
        {"address": "400104", "library": "app", "debug_identifier": "AB12", "faulted": true},
        {"address": "0x400208"},
        {"address": "9000", "library": "lost", "debug_identifier": "LOST"}]}}})"))
	    << l.be.message;
	// The second description of AB12 is ignored.
	EXPECT_EQ(l.dump->modules->GetModuleForDebugId("AB12")->size(), 4096u);

	bp_minidump_thread_iterator it;
	bp_minidump_thread_iterator_init(&it, l.dump);
	bp_minidump_thread_t thread{};
	ASSERT_EQ(bp_minidump_thread_iterator_next(&it, &thread),
	    BP_MINIDUMP_ITER_OK);
	// Thread numbers count the threads that were kept, in document order. "main" therefore gets 0
	// although "skipped" comes before it.
	EXPECT_FALSE(thread.fault);
	EXPECT_EQ(thread.tid, 0u);
	ASSERT_EQ(bp_minidump_thread_iterator_next(&it, &thread),
	    BP_MINIDUMP_ITER_OK);
	// This thread has no "fault" member. Its fault comes from the one frame marked "faulted".
	EXPECT_TRUE(thread.fault);
	EXPECT_EQ(thread.tid, 1u);
	EXPECT_EQ(bp_minidump_thread_iterator_next(&it, &thread),
	    BP_MINIDUMP_ITER_DONE);
	EXPECT_EQ(bp_minidump_thread_count(l.dump), 2u);

	bp_minidump_frame_iterator fi;
	// The stack walked here is that of "crashed". This relies on the last call, which returned
	// ITER_DONE, having left thread as the call before it filled it.
	bp_minidump_frame_iterator_init(&fi, thread.callstack, l.dump);
	// Trust depends on how the frame was supplied, not on whether symbols were found. Frames that
	// name their library are MODWALKED, even the unresolved "lost" one, while the frame with a
	// bare address is PREWALKED.
	struct Want {
		const char *function;
		int line;
		bp_frame_trust trust;
	} want[] = {{"crash_here", 7, BP_FRAME_TRUST_MODWALKED},
	    {"main", 12, BP_FRAME_TRUST_PREWALKED},
	    {nullptr, 0, BP_FRAME_TRUST_MODWALKED}};
	for (const Want &w : want) {
		bp_minidump_frame fr;
		ASSERT_EQ(bp_minidump_frame_iterator_next(&fi, &fr),
		    BP_MINIDUMP_ITER_OK);
		if (w.function) {
			EXPECT_STREQ(fr.function_name, w.function);
			EXPECT_STREQ(fr.source_file_name, "app.c");
		} else {
			EXPECT_EQ(fr.function_name, nullptr);
			EXPECT_STREQ(
			    fr.module_name, "lost"); // its placeholder module
		}
		EXPECT_EQ(fr.source_line, w.line);
		EXPECT_EQ(fr.trust, w.trust);
		// The report supplies addresses but no registers, so no register may be marked as present.
		EXPECT_EQ(fr.regs.x86_64.flags, 0u);
		// The strings are compared first, because this call releases what the frame holds.
		bp_minidump_frame_deinit(&fr);
	}

	bp_crashinfo ci;
	ASSERT_TRUE(bp_minidump_crashinfo_get(l.dump, &ci));
	// A faulted thread does not make the dump a crashed one: the query succeeds but has no crash
	// or application to report.
	EXPECT_FALSE(ci.crashed);
	EXPECT_STREQ(ci.application, nullptr);
	bp_minidump_crashinfo_deinit(&ci);
	EXPECT_EQ(bp_minidump_exception_classifier(l.dump), nullptr);
	minidump_lx_status lxs;
	// The call must fail with a message, since a dump built from JSON has no minidump mapped
	// behind it.
	EXPECT_FALSE(bp_minidump_lx_status(l.dump, &lxs, &l.be));
	EXPECT_STREQ(l.be.message, "minidump is not mapped");
}

TEST(BpMinidumpJson, LogicalMapDiscoversModulesFromSymbFiles)
{
	JsonLoad l;
	// The module's one function, Update, covers offsets 0x1000 to 0x10ff inside its one section.
	dumpkit::SymbSource s;
	s.debug_id = "D1";
	s.debug_file = "Game.pdb";
	s.files = {{0, "game.cc"}};
	s.functions.push_back(
	    {"Update", 0x1000, 0x100, 0, {{0x1000, 0x100, 0, 42}}, {}});
	s.sections = {{0x1000, 0x1000}};
	std::string symb;
	ASSERT_TRUE(dumpkit::SymbWrite(s, 2, &symb));
	// The store path is debug file, identifier, then the file name with .pdb replaced by .symb.
	l.root.Write("Game.pdb/D1/Game.symb", symb);
	// With no "modules" member the addresses are offsets, and modules have to be found through the
	// libraries the frames name. D1 has a symbol file in the root and D2 has none.
	ASSERT_TRUE(l.FromText(R"({"threads": {"0": {"stack": [
      {"address": "10", "library": "Game.pdb", "debug_identifier": "D1", "faulted": true},
      {"address": "20", "library": "Other.dll", "debug_identifier": "D2"}]}}})"))
	    << l.be.message;
	EXPECT_TRUE(l.dump->modules->IsLogicalMap());
	const dumpkit::CodeModule *game =
	    l.dump->modules->GetModuleForDebugId("D1");
	// A fatal check, because the next line dereferences the pointer.
	ASSERT_NE(game, nullptr);
	EXPECT_EQ(game->base_address(), 0x1000u);
	// D2 has no symbol file to take a layout from. It still gets a module, placed at 2^64 - 2, far
	// from any real one, and its .dll name is turned into the matching .pdb name.
	EXPECT_EQ(l.dump->modules->GetModuleForDebugId("D2")->base_address(),
	    0xFFFFFFFFFFFFFFFEull);
	EXPECT_EQ(l.dump->modules->GetModuleForDebugId("D2")->debug_file(),
	    "Other.pdb");

	// Taking the module's base of 0x1000 away from the 0x2010 expected below leaves 0x1010, which
	// falls in Update's range of 0x1000 to 0x10ff.
	const dumpkit::CallStack *stack =
	    l.dump->process_state.threads()->at(0);
	ASSERT_EQ(stack->frames()->size(), 2u);
	// 0x10 + 2 * 0x1000 lies inside Update.
	EXPECT_EQ(stack->frames()->at(0)->instruction, 0x2010u);
	// The faulted frame alone makes its thread, at index 0, the requesting one.
	EXPECT_EQ(l.dump->process_state.requesting_thread(), 0);
}

} // namespace
