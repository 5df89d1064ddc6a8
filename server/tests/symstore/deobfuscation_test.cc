// The ProGuard and source-map caches of a project, and the converted
// source-map loader and lookup.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <iterator>
#include <map>
#include <random>
#include <tuple>

#include "symstore/proguard.h"
#include "symstore/sourcemap.h"
#include "symstore_env.h"

using namespace rvl_test;

namespace {

// The tests use this text both as the lookup key and as the file name before .proguard or
// .sourcemap, so it has to stay in the dashed UUID form that the caches accept.
const char kUuid[] = "123e4567-e89b-12d3-a456-426614174000";
const char kMapping[] =
    "com.example.Foo -> a.b:\n    1:5:void run(int):10:14 -> a\n";

// Looks up one frame and flattens the first element of the answer to "name:line". A null mapping
// and an empty answer get different texts, so a failed comparison shows whether the file was not
// loaded or the frame was not found.
std::string
translate(proguard_mapping *m, const char *name, int32_t line)
{
	if (m == nullptr)
		return "<no mapping>";
	proguard_callstack_element in = {const_cast<char *>(name), line, true};
	proguard_deobfuscation_result *r = proguard_deobfuscate(m, &in);
	std::string out = r != nullptr && r->num_elements > 0
	    ? std::string(r->elements[0]->name) + ":" +
	        std::to_string(r->elements[0]->line)
	    : "<none>";
	// The string already holds its own copy of the name, so the result can be released before
	// returning.
	proguard_deobfuscation_result_destroy(r);
	return out;
}

// Pads n with zeros to twelve digits, so 1 gives an identifier ending in 000000000001. The text is
// 36 characters long, which fits the buffer with its terminator.
std::string
uuid_n(int n)
{
	char buf[40];
	snprintf(buf, sizeof buf, "00000000-0000-0000-0000-%012d", n);
	return buf;
}

TEST(ProguardCache, LoadsByIdentifierOnly)
{
	rvl_project_t *p = make_project(401, "java");
	ASSERT_NE(p, nullptr);
	rvl_proguard_cache_t *cache = rvl_symbol_proguard_cache(p->symdb);
	ASSERT_NE(cache, nullptr);
	std::string root = rvl_symdb_proguard_root(p->symdb);

	// Not there yet: nothing is cached, the next lookup reads the disk.
	EXPECT_EQ(rvl_proguard_cache_get(cache, kUuid), nullptr);
	write_file(root + "/" + kUuid + ".proguard", kMapping);
	EXPECT_EQ(translate(rvl_proguard_cache_get(cache, kUuid), "a.b.a", 1),
	    "com.example.Foo.run:10");

	// Identifiers come from crash reports: only UUID text names a file,
	// even when a file of that name exists.
	write_file(root + "/notauuid.proguard", kMapping);
	// Planted for the identifier ../sourcemap/x below: with the two roots side by side, joining
	// that text to the ProGuard root would reach a real file, so a null answer shows that the
	// identifier itself was refused.
	write_file(
	    std::string(rvl_symdb_sourcemap_root(p->symdb)) + "/x.proguard",
	    kMapping);
	// Each entry breaks the form in its own way: plain words, a path upwards, nothing at all, the
	// 32 digits without dashes, a valid UUID with a path after it, and a UUID of the right length
	// whose last character is not a hex digit.
	const char *bad[] = {"notauuid", "../sourcemap/x", "",
	    "123e4567e89b12d3a456426614174000",
	    "123e4567-e89b-12d3-a456-426614174000/../notauuid",
	    "123e4567-e89b-12d3-a456-42661417400g"};
	for (const char *id : bad) {
		SCOPED_TRACE(id);
		EXPECT_EQ(rvl_proguard_cache_get(cache, id), nullptr);
	}
	EXPECT_EQ(rvl_proguard_cache_get(cache, nullptr), nullptr);

	// A malformed file gives no mapping.
	write_file(
	    root + "/" + uuid_n(1) + ".proguard", "    1:5:void run() -> a\n");
	// The file holds a method line with no class line above it. The identifier is well formed, so
	// the null comes from the content.
	EXPECT_EQ(rvl_proguard_cache_get(cache, uuid_n(1).c_str()), nullptr);

	rvl_proguard_cache_config_t config;
	rvl_proguard_cache_config_get(&config, cache);
	// The number is 32 * 1024 * 1024.
	EXPECT_EQ(config.single_entry_size_limit, 33554432u);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

// How many of n mappings left the cache: every file is changed after all
// were loaded, and a mapping read again shows the change only when it was
// loaded again.
int
evicted_of(rvl_proguard_cache_t *cache, const std::string &root, int n)
{
	// Identifiers start at 100, which keeps them apart from the small numbers used elsewhere.
	for (int i = 0; i < n; i++) {
		write_file(
		    root + "/" + uuid_n(100 + i) + ".proguard", kMapping);
		EXPECT_NE(
		    rvl_proguard_cache_get(cache, uuid_n(100 + i).c_str()),
		    nullptr);
	}
	// The files are rewritten only after the last load. Rewriting inside the first loop could let
	// a later load in that loop pick up new text and blur the count.
	for (int i = 0; i < n; i++)
		write_file(root + "/" + uuid_n(100 + i) + ".proguard",
		    "com.example.Changed -> a.b:\n    1:5:void run(int):10:14 "
		    "-> a\n");
	// This loop can evict too: loading a missing mapping again may push out one not yet looked at,
	// which is then counted as well. With a limit of 5 and six files the count is therefore only
	// known to be at least 1.
	int changed = 0;
	for (int i = 0; i < n; i++)
		changed += translate(rvl_proguard_cache_get(
		                         cache, uuid_n(100 + i).c_str()),
		               "a.b.a", 1) == "com.example.Changed.run:10";
	return changed;
}

// Applies a JSON configuration to the subsystem. The call names no cache, so a setting stays in
// force for caches created afterwards until another call changes it.
void
proguard_settings(const char *text)
{
	json_object *conf = json_tokener_parse(text);
	rvl_proguard_cache_subsystem_init(conf);
	json_object_put(conf);
}

// Six mappings are loaded under each setting. A limit of 5 has to push something out, while zero,
// a negative number and a missing key must not act as a tiny limit, so all six stay.
TEST(ProguardCache, EntryCountLimit)
{
	struct {
		const char *conf;
		bool evicted_after_six;
	} cases[] = {
	    {"{\"proguard\": {\"entry_count_limit\": 5}}", true},
	    {"{\"proguard\": {\"entry_count_limit\": 0}}", false},
	    {"{\"proguard\": {\"entry_count_limit\": -3}}", false},
	    {"{}", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.conf);
		// Every case starts from 32. Otherwise the 5 of the first case could still be in force in
		// the later ones, which expect no eviction.
		proguard_settings(
		    "{\"proguard\": {\"entry_count_limit\": 32}}");
		proguard_settings(c.conf);
		TempDir dir;
		rvl_proguard_cache_t *cache = rvl_proguard_cache_create(
		    dir.path().c_str(), nullptr, nullptr);
		ASSERT_NE(cache, nullptr);
		rvl_smr_section_t s = {};
		// The section spans all lookups because a mapping returned by the cache is read by
		// translate while other loads may be evicting entries.
		rvl_smr_begin(&s);
		int evicted = evicted_of(cache, dir.path(), 6);
		if (c.evicted_after_six)
			EXPECT_GE(evicted, 1);
		else
			EXPECT_EQ(evicted, 0);
		rvl_smr_end(&s);
		// The section is closed first, since a grace period cannot end while a read section from
		// before it is still open. The cache is destroyed only after the wait.
		ASSERT_TRUE(GracePeriod());
		rvl_proguard_cache_destroy(cache);
	}
	// Puts 32 back, so tests that run later in this process do not inherit the last case.
	proguard_settings("{\"proguard\": {\"entry_count_limit\": 32}}");

	// A limit passed at creation must come back from the cache unchanged. The directory does not
	// exist, which shows that creating a cache does not depend on it.
	rvl_proguard_cache_config_t limit = {1000};
	rvl_proguard_cache_t *cache =
	    rvl_proguard_cache_create("/nonexistent", &limit, nullptr);
	ASSERT_NE(cache, nullptr);
	rvl_proguard_cache_config_t got;
	rvl_proguard_cache_config_get(&got, cache);
	EXPECT_EQ(got.single_entry_size_limit, 1000u);
	rvl_proguard_cache_destroy(cache);
}

// A unit still using a mapping when the project goes keeps it readable
// until it leaves its read section.
TEST(DeobfuscationCaches, ReleasedOnlyAfterTheGracePeriod)
{
	rvl_project_t *p = make_project(405, "late");
	ASSERT_NE(p, nullptr);
	write_file(std::string(rvl_symdb_proguard_root(p->symdb)) + "/" +
	        kUuid + ".proguard",
	    kMapping);
	write_file(std::string(rvl_symdb_sourcemap_root(p->symdb)) + "/" +
	        kUuid + ".sourcemap",
	    "{\"files\": [\"main.js\"], \"mappings\": [[3, 10, 0, 12, 4, "
	    "\"init\"]]}");
	// The section has to be open before the two lookups, because it is what keeps both pointers
	// readable once the project is deleted.
	rvl_smr_section_t s = {};
	rvl_smr_begin(&s);
	proguard_mapping *m =
	    rvl_proguard_cache_get(rvl_symbol_proguard_cache(p->symdb), kUuid);
	rvl_sourcemap_mapping_t *sm = rvl_sourcemap_cache_get(
	    rvl_symbol_sourcemap_cache(p->symdb), kUuid);
	ASSERT_NE(m, nullptr);
	ASSERT_NE(sm, nullptr);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
	run_until([] { return false; }, 200); // let the collector try
	// Both mappings are read through pointers obtained before the delete, so memory released too
	// early would show up here as wrong text or a crash.
	EXPECT_EQ(translate(m, "a.b.a", 1), "com.example.Foo.run:10");
	rvl_sourcemap_obfuscated_location_t at = {3, 10};
	const rvl_sourcemap_original_location_t *o =
	    rvl_sourcemap_deobfuscate(sm, &at);
	ASSERT_NE(o, nullptr);
	EXPECT_STREQ(o->name, "init");
	// From here m and sm must not be used: with the section closed nothing holds back their
	// release.
	rvl_smr_end(&s);
	EXPECT_TRUE(GracePeriod());
}

// Each call overwrites the same file in dir. A mapping that is not null belongs to the caller, who
// must destroy it; null means the text was refused.
rvl_sourcemap_mapping_t *
load(const TempDir &dir, const std::string &text)
{
	write_file(dir.file("m.sourcemap"), text);
	return rvl_sourcemap_mapping_from_file(dir.file("m.sourcemap").c_str());
}

TEST(Sourcemap, LoaderEdgeCases)
{
	TempDir dir;
	rvl_sourcemap_mapping_t *m = load(dir,
	    "{\"files\": [\"main.js\", 7, \"lib.js\"], \"mappings\": ["
	    "[1, 0, 2, 1, 1, null], [3, 10, 0, 12, 4, \"init\"], [3, 12, 1, 5, "
	    "6, 9],"
	    "[4, 1, 0, 2, 2], \"skip\", [5, 0, 0, 1, 1, \"x\"], null, [6, 0, "
	    "0, 1, 1, \"y\"]]}");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->number_of_elements,
	    4u); // short and non-array entries skipped, null ends
	// The column 1ull << 32 | 10 would become 10 if cut to 32 bits and hit the "init" segment.
	// Kept whole it lies beyond 3:12, so that segment answers. The name given as the number 9
	// comes back as the text "9".
	struct {
		uint64_t line, column;
		const char *file;
		uint64_t sl, sc;
		const char *name;
	} hits[] = {
	    {1, 0, "lib.js", 1, 1, nullptr},
	    {3, 10, "main.js", 12, 4, "init"},
	    {3, 12, nullptr, 5, 6, "9"},
	    {5, 0, "main.js", 1, 1, "x"},
	    // Inside a segment: the last one that starts before it on its
	    // line, up to the line's end.
	    {3, 11, "main.js", 12, 4, "init"},
	    {3, 1ull << 32 | 10, nullptr, 5, 6, "9"},
	    {5, 400, "main.js", 1, 1, "x"},
	};
	for (const auto &h : hits) {
		SCOPED_TRACE(
		    std::to_string(h.line) + ":" + std::to_string(h.column));
		rvl_sourcemap_obfuscated_location_t at = {h.line, h.column};
		const rvl_sourcemap_original_location_t *o =
		    rvl_sourcemap_deobfuscate(m, &at);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(o->file == nullptr ? "<none>" : std::string(o->file),
		    h.file == nullptr ? "<none>" : std::string(h.file));
		EXPECT_EQ(o->line, h.sl);
		EXPECT_EQ(o->column, h.sc);
		EXPECT_EQ(o->name == nullptr ? "<none>" : std::string(o->name),
		    h.name == nullptr ? "<none>" : std::string(h.name));
	}
	// Before a line's first segment, a line without any, past the end.
	for (auto miss : {std::pair<uint64_t, uint64_t>{3, 9}, {4, 1}, {6, 0},
	         {0, 0}, {1ull << 32 | 3, 10}, {2, 5}}) {
		rvl_sourcemap_obfuscated_location_t at = {
		    miss.first, miss.second};
		EXPECT_EQ(rvl_sourcemap_deobfuscate(m, &at), nullptr)
		    << miss.first << ":" << miss.second;
	}
	rvl_sourcemap_mapping_destroy(m);

	// Unlike a short entry, which is skipped, a full entry with a bad value refuses the whole
	// file. File indexes start at 0, so with one file index 1 is already out of range. Entries
	// must also be in order of position, and both "files" and "mappings" must be present, with
	// "files" an array.
	const char *refused[] = {
	    "{\"files\": [\"main.js\"], \"mappings\": [[3, 10, 1, 12, 4, "
	    "\"x\"]]}",
	    "{\"files\": [\"main.js\"], \"mappings\": [[3, 10, -1, 12, 4, "
	    "\"x\"]]}",
	    "{\"files\": [\"main.js\"], \"mappings\": [[3, \"10\", 0, 12, 4, "
	    "\"x\"]]}",
	    "{\"files\": [\"main.js\"], \"mappings\": [[3, -10, 0, 12, 4, "
	    "\"x\"]]}",
	    "{\"files\": [\"main.js\"], \"mappings\": [[3, 1.5, 0, 12, 4, "
	    "\"x\"]]}",
	    "{\"files\": [\"main.js\"], \"mappings\": [[4, 0, 0, 1, 1, \"\"], "
	    "[3, 0, 0, 1, 1, \"\"]]}",
	    "{\"files\": [\"main.js\"]}",
	    "{\"mappings\": []}",
	    "{\"files\": {}, \"mappings\": []}",
	    "[]",
	    "not json",
	    "",
	};
	for (const char *text : refused) {
		SCOPED_TRACE(text);
		EXPECT_EQ(load(dir, text), nullptr);
	}
	EXPECT_EQ(rvl_sourcemap_mapping_from_file(dir.file("absent").c_str()),
	    nullptr);
}

// A two-value entry is generated code of no source (a bundler's glue):
// a position from it up to the next segment has no original, where the
// segment before it would otherwise be taken.
TEST(Sourcemap, UnmappedSegmentsEndTheSegmentBefore)
{
	TempDir dir;
	rvl_sourcemap_mapping_t *m = load(dir,
	    "{\"files\": [\"a.js\"], \"mappings\": [[1, 0, 0, 4, 1, \"f\"], "
	    "[1, 6], [1, 10, 0, 9, 3, \"g\"], [2, 0], [2, 5, 0, 20, 1, "
	    "null]]}");
	ASSERT_NE(m, nullptr);
	// The two-value entries are counted as well: they are stored as segments of their own, which
	// is how they can end the one before.
	EXPECT_EQ(m->number_of_elements, 5u);
	// Zero can stand for no original because the original lines in this map are 4, 9 and 20.
	// Position 1:9 falls in the segment from 1:6 and has none, while 1:10 starts the next segment
	// and gives 9.
	struct {
		uint64_t line, column, want_line; // 0: no original
	} cases[] = {
	    {1, 0, 4},
	    {1, 5, 4},
	    {1, 6, 0},
	    {1, 9, 0},
	    {1, 10, 9},
	    {1, 400, 9},
	    {2, 0, 0},
	    {2, 4, 0},
	    {2, 5, 20},
	};
	for (const auto &c : cases) {
		rvl_sourcemap_obfuscated_location_t at = {c.line, c.column};
		const rvl_sourcemap_original_location_t *o =
		    rvl_sourcemap_deobfuscate(m, &at);
		EXPECT_EQ(o == nullptr ? 0 : o->line, c.want_line)
		    << c.line << ":" << c.column;
	}
	rvl_sourcemap_mapping_destroy(m);
	// Its position must still be numbers, in order.
	for (const char *text :
	    {"{\"files\": [\"a.js\"], \"mappings\": [[1, \"6\"]]}",
	        "{\"files\": [\"a.js\"], \"mappings\": [[2, 0, 0, 1, 1, "
	        "null], [1, 6]]}"}) {
		SCOPED_TRACE(text);
		EXPECT_EQ(load(dir, text), nullptr);
	}
}

// The converter's seventh value: the function around the original
// position, none outside any, unknown when it did not read the source.
TEST(Sourcemap, EnclosingFunctions)
{
	TempDir dir;
	// The seventh value is an index into "functions". Index 1 points at the 7, which is not a
	// string, so column 9 has no name but still counts as known. Leaving the value out, as at
	// column 12, means the same as null at column 14: not known.
	rvl_sourcemap_mapping_t *m = load(dir,
	    "{\"files\": [\"a.js\"], \"functions\": [\"Circle.measure\", 7], "
	    "\"mappings\": [[1, 0, 0, 1, 1, \"f\", 0], [1, 5, 0, 9, 1, null, "
	    "-1], [1, 9, 0, 9, 1, null, 1], [1, 12, 0, 2, 1, \"g\"], "
	    "[1, 14, 0, 2, 1, \"g\", null]]}");
	ASSERT_NE(m, nullptr);
	// A null function alone is ambiguous, so the flag is checked too: null and known means outside
	// any function, null and not known means nothing can be said.
	struct {
		uint64_t column;
		const char *function;
		bool known;
	} hits[] = {{0, "Circle.measure", true}, {5, nullptr, true},
	    {9, nullptr, true}, {12, nullptr, false}, {14, nullptr, false}};
	for (const auto &h : hits) {
		rvl_sourcemap_obfuscated_location_t at = {1, h.column};
		const rvl_sourcemap_original_location_t *o =
		    rvl_sourcemap_deobfuscate(m, &at);
		ASSERT_NE(o, nullptr) << h.column;
		EXPECT_EQ(o->function == nullptr ? "<none>"
		                                 : std::string(o->function),
		    h.function == nullptr ? "<none>" : std::string(h.function))
		    << h.column;
		EXPECT_EQ(o->function_known, h.known) << h.column;
	}
	rvl_sourcemap_mapping_destroy(m);

	// With one function, index 1 is past the end, and -1 is the only negative value accepted. An
	// index without a "functions" array is refused, and so is "functions" as an object, even when
	// there are no mappings to use it.
	const char *refused[] = {
	    "{\"files\": [\"a.js\"], \"functions\": [\"f\"], "
	    "\"mappings\": [[1, 0, 0, 1, 1, null, 1]]}",
	    "{\"files\": [\"a.js\"], \"functions\": [\"f\"], "
	    "\"mappings\": [[1, 0, 0, 1, 1, null, -2]]}",
	    "{\"files\": [\"a.js\"], \"functions\": [\"f\"], "
	    "\"mappings\": [[1, 0, 0, 1, 1, null, \"0\"]]}",
	    "{\"files\": [\"a.js\"], \"mappings\": [[1, 0, 0, 1, 1, null, "
	    "0]]}",
	    "{\"files\": [\"a.js\"], \"functions\": {}, \"mappings\": []}",
	};
	for (const char *text : refused) {
		SCOPED_TRACE(text);
		EXPECT_EQ(load(dir, text), nullptr);
	}
}

// The loader's answers against the file's own entries, read back here
// with a plain JSON parser.
TEST(Sourcemap, LookupsMatchIndependentlyDecodedEntries)
{
	TempDir dir;
	// The fixed seed gives the same entries and positions on every run, so a failure can be
	// repeated.
	std::mt19937_64 rng(7);
	// Maps a generated line and column to file index, original line, original column and name. The
	// ordered key writes the entries out in the order the loader demands and rules out two entries
	// at one position.
	std::map<std::pair<uint64_t, uint64_t>,
	    std::tuple<int, uint64_t, uint64_t, std::string>>
	    want;
	// Counts distinct positions: a repeated one overwrites its entry and leaves the size as it
	// was, so the loop draws again. There are 300 * 200 possible positions, far more than the 2000
	// needed.
	while (want.size() < 2000) {
		uint64_t line = 1 + rng() % 300, col = rng() % 200;
		want[{line, col}] = {int(rng() % 3), 1 + rng() % 5000,
		    1 + rng() % 120, "n" + std::to_string(rng() % 50)};
	}
	std::string text =
	    "{\"files\": [\"a.js\", \"b.ts\", \"c.js\"], \"mappings\": [";
	bool first = true;
	for (const auto &[k, v] : want) {
		text += std::string(first ? "" : ",") + "[" +
		    std::to_string(k.first) + "," + std::to_string(k.second) +
		    "," + std::to_string(std::get<0>(v)) + "," +
		    std::to_string(std::get<1>(v)) + "," +
		    std::to_string(std::get<2>(v)) + ",\"" + std::get<3>(v) +
		    "\"]";
		first = false;
	}
	text += "]}";
	rvl_sourcemap_mapping_t *m = load(dir, text);
	ASSERT_NE(m, nullptr);

	json_object *doc = json_tokener_parse(text.c_str());
	ASSERT_NE(doc, nullptr);
	json_object *files = json_object_object_get(doc, "files");
	json_object *maps = json_object_object_get(doc, "mappings");
	size_t checked = 0;
	for (size_t i = 0; i < json_object_array_length(maps); i++) {
		json_object *e = json_object_array_get_idx(maps, i);
		rvl_sourcemap_obfuscated_location_t at = {
		    (uint64_t)json_object_get_int64(
		        json_object_array_get_idx(e, 0)),
		    (uint64_t)json_object_get_int64(
		        json_object_array_get_idx(e, 1))};
		// The lookup is at the exact start of an entry, so the answer must be that entry and not a
		// neighbour.
		const rvl_sourcemap_original_location_t *o =
		    rvl_sourcemap_deobfuscate(m, &at);
		ASSERT_NE(o, nullptr) << at.line << ":" << at.column;
		int fi = json_object_get_int(json_object_array_get_idx(e, 2));
		EXPECT_STREQ(o->file,
		    json_object_get_string(
		        json_object_array_get_idx(files, fi)));
		EXPECT_EQ(o->line,
		    (uint64_t)json_object_get_int64(
		        json_object_array_get_idx(e, 3)));
		EXPECT_EQ(o->column,
		    (uint64_t)json_object_get_int64(
		        json_object_array_get_idx(e, 4)));
		EXPECT_STREQ(o->name,
		    json_object_get_string(json_object_array_get_idx(e, 5)));
		checked++;
	}
	EXPECT_EQ(checked, want.size());
	// Only now can the document go, as the strings compared in the loop belong to it.
	json_object_put(doc);
	// Any position: the entry that starts there or last before it on its
	// line, none before the line's first.
	for (int i = 0; i < 2000; i++) {
		// Lines run to 320 and columns to 219, past the 300 and 199 used for the entries, so
		// positions after the last line and after a line's last segment are tried too.
		rvl_sourcemap_obfuscated_location_t at = {
		    1 + rng() % 320, rng() % 220};
		// upper_bound gives the first entry after the position, so the one before it is the last
		// that starts at or before it. With entries at 7:40 and 7:60, position 7:50 finds 7:60 and
		// steps back to 7:40, while 7:30 steps back to an earlier line and counts as unmapped.
		auto after = want.upper_bound({at.line, at.column});
		bool mapped = after != want.begin() &&
		    std::prev(after)->first.first == at.line;
		const rvl_sourcemap_original_location_t *o =
		    rvl_sourcemap_deobfuscate(m, &at);
		ASSERT_EQ(o != nullptr, mapped) << at.line << ":" << at.column;
		if (mapped) {
			EXPECT_EQ(
			    o->line, std::get<1>(std::prev(after)->second));
			EXPECT_EQ(
			    o->column, std::get<2>(std::prev(after)->second));
		}
	}
	rvl_sourcemap_mapping_destroy(m);
}

TEST(SourcemapCache, LoadsByIdentifierOnly)
{
	rvl_project_t *p = make_project(406, "js");
	ASSERT_NE(p, nullptr);
	rvl_sourcemap_cache_t *cache = rvl_symbol_sourcemap_cache(p->symdb);
	ASSERT_NE(cache, nullptr);
	std::string root = rvl_symdb_sourcemap_root(p->symdb);
	const char *text = "{\"files\": [\"main.js\"], \"mappings\": [[3, 10, "
	                   "0, 12, 4, \"init\"]]}";
	// The same identifier is found below once its file exists, so this miss must not be
	// remembered.
	EXPECT_EQ(rvl_sourcemap_cache_get(cache, kUuid), nullptr);
	write_file(root + "/" + kUuid + ".sourcemap", text);
	// A valid map under a name that is not a UUID, so the refusals below cannot be put down to a
	// missing or malformed file.
	write_file(root + "/plain.sourcemap", text);
	rvl_sourcemap_mapping_t *m = rvl_sourcemap_cache_get(cache, kUuid);
	ASSERT_NE(m, nullptr);
	// The same pointer shows that the second lookup was answered from the cache and did not load
	// the file again.
	EXPECT_EQ(rvl_sourcemap_cache_get(cache, kUuid), m);
	EXPECT_EQ(rvl_sourcemap_cache_get(cache, "plain"), nullptr);
	EXPECT_EQ(
	    rvl_sourcemap_cache_get(cache, "../sourcemap/plain"), nullptr);
	// The mapping belongs to the cache, so the test does not destroy it and must not use it after
	// this.
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

} // namespace
