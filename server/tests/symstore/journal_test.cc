// The download daemon's document and its two deliveries: a record of the
// project's public journal, or a file in the queue's "new" directory.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <fstream>

#include "base/cbuf.h"
#include "dumpkit/dumpkit.h"
#include "objstore/journal.h"
#include "symstore_env.h"

using namespace rvl_test;

namespace {

// Hands the parsed block to the store and drops this side's reference straight after the call.
// EXPECT is used because ASSERT returns no value and cannot stand in a function that returns a
// string; a block that does not parse is therefore reported and still passed on as null, the
// argument Defaults uses.
std::string
configure(const std::string &block)
{
	json_object *conf = json_tokener_parse(block.c_str());
	EXPECT_NE(conf, nullptr) << block;
	rvl_symdb_configure(conf);
	json_object_put(conf);
	return block;
}

// Declared before configure() in each test, so the reset also runs when an ASSERT returns early.
// Where a TempDir exists it is declared first, and so the settings naming its files are dropped
// before it is destroyed.
struct Defaults {
	~Defaults() { rvl_symdb_configure(nullptr); }
};

// The time 1700000000 and object id 42 are fixed so that the text can be compared byte for byte.
// The count argument is only what the caller claims is missing; listed reports what the builder
// put in, and the two may differ (1 and 3 in the first call).
std::string
document(rvl_symdb_t *db, const rvl_symdb_ms_dump_t &dump, bool all,
    size_t *listed, uint64_t count = 1)
{
	rvl_cbuf_t *b = rvl_symdb_ms_minidump_build_json(
	    db, &dump, count, 1700000000, 42, all, listed);
	EXPECT_NE(b, nullptr);
	size_t n;
	char *text = rvl_cbuf_memory(b, &n);
	// Copied with its explicit length while the buffer still exists, because text points into b
	// and must not be used after the destroy below.
	std::string out(text, n);
	rvl_cbuf_destroy(b);
	return out;
}

// The tests use this table by position: the first entry alone, all four, or the third alone
// through kModules + 2. Append new modules at the end and leave the order as it is, or those
// slices and the expected counts change. The final flag is true for a module whose symbols are
// missing.
const rvl_symdb_ms_module_t kModules[] = {
    {"C:\\app\\foo.dll", "5F3A2B1C6000", "C:\\build\\foo.pdb",
        "0123456789ABCDEF0123456789ABCDEF1", true},
    {"C:\\app\\bar.dll", "AA", "bar.pdb", "BB1", true}, // not whitelisted
    {"C:\\app\\ok.dll", "CC", "ok.pdb", "DD1", false},  // has symbols
    {"/usr/lib/libz.so", "", "/usr/lib/libz.so", "EE0", true}, // Linux path
};

TEST(MissingSymbolDocument, ListsWhatTheDaemonShouldFetch)
{
	TempDir tmp;
	// An entry is matched without the module's extension: "foo" lets foo.pdb and foo.dll through,
	// while bar.dll has no entry and is left out.
	write_file(tmp.file("white"), "foo\nlibz.so\n");
	Defaults restore;
	configure("{\"kestrad\": {\"enable\": true, \"json_enable\": false, "
	          "\"whitelist\": \"" +
	    tmp.file("white") + "\"}}");
	rvl_project_t *p = make_project(301, "game");
	ASSERT_NE(p, nullptr);

	rvl_symdb_ms_dump_t windows = {
	    "Windows NT", "windows", "10.0.19045", true, kModules, 4};
	size_t listed = 0;
	// Paths are cut to their last component. The foo module gives three texts: its debug file with
	// the debug id, then its binary with the code id and again with the debug id. The libz module
	// has no code id and the same file on both sides, so it gives one. The missing_symbol_count of
	// 1 is the count argument, not the array's length.
	EXPECT_EQ(document(p->symdb, windows, false, &listed),
	    "{\"version\":\"0.1.0\",\"ravlend_version\":\"1.41.22\","
	    "\"universe\":\"alpha\","
	    "\"project\":\"game\",\"timestamp\":1700000000,\"object_id\":42,"
	    "\"os\":\"Windows "
	    "NT\",\"os_version\":\"10.0.19045\",\"missing_symbol_count\":1,"
	    "\"missing_symbols\":[\"foo.pdb,"
	    "0123456789ABCDEF0123456789ABCDEF1\","
	    "\"foo.dll,5F3A2B1C6000\",\"foo.dll,"
	    "0123456789ABCDEF0123456789ABCDEF1\","
	    "\"libz.so,EE0\"]}");
	// Four texts but a count of 3: the two foo.dll texts together add one, as the 32-bit run
	// below, without them, gives 2.
	EXPECT_EQ(listed, 3u);

	// 32-bit: only the debug file; every missing module when all are asked.
	rvl_symdb_ms_dump_t x86 = windows;
	x86.x86_64 = false;
	document(p->symdb, x86, false, &listed);
	EXPECT_EQ(listed, 2u);
	// Asking for all bypasses the whitelist, so bar.pdb joins foo.pdb and libz.so and the count is
	// 3. The module that has its symbols stays out even then.
	std::string all = document(p->symdb, x86, true, &listed);
	EXPECT_EQ(listed, 3u);
	EXPECT_NE(all.find("\"bar.pdb,BB1\""), std::string::npos);
	EXPECT_EQ(all.find("ok.pdb"), std::string::npos);

	// No system texts at all (a report without them): no "os" members and
	// not Windows.
	rvl_symdb_ms_dump_t bare = {
	    nullptr, nullptr, nullptr, true, kModules, 1};
	std::string doc = document(p->symdb, bare, false, &listed);
	// The search text has no closing quote, so it catches both the "os" and the "os_version"
	// member.
	EXPECT_EQ(doc.find("\"os"), std::string::npos);
	// The same foo module counted twice in the 64-bit Windows dump. With x86_64 still true but no
	// system named, only its debug file counts, so the binary's texts need both conditions.
	EXPECT_EQ(listed, 1u);
	// Parsing the result shows that leaving members out does not upset the commas around them.
	json_object *parsed = json_tokener_parse(doc.c_str());
	EXPECT_NE(parsed, nullptr) << doc;
	json_object_put(parsed);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(MissingSymbolDelivery, QueueFileAppearsWholeInNew)
{
	TempDir tmp;
	std::string queue = tmp.file("queue");
	Defaults restore;
	// Naming a "json" directory, with json_enable left out, selects the queue; the two checks
	// below show that the journal is then off.
	configure(
	    "{\"kestrad\": {\"enable\": true, \"json\": \"" + queue + "\"}}");
	ASSERT_TRUE(rvl_symbol_ms_json_enabled());
	EXPECT_FALSE(rvl_symbol_ms_jlog_enabled());
	// The test creates none of these directories itself: they must exist, open to the owner alone,
	// once configure() has returned.
	for (const char *d : {"cur", "new", "tmp"})
		EXPECT_EQ(mode_of(queue + "/" + d), 0700u) << d;

	rvl_project_t *p = make_project(302, "game");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(
	    p->symdb->ms_jpath, nullptr); // no public journal in this mode
	rvl_symdb_ms_dump_t dump = {
	    "Windows NT", "windows", "10", true, kModules, 4};
	rvl_error_t e;
	// Time and object id repeat the constants inside document(), and the count of 2 is passed
	// there too, so that the file can be compared with a document built directly.
	ASSERT_TRUE(
	    rvl_symdb_ms_deliver_queue(p->symdb, &dump, 2, 1700000000, 42, &e))
	    << rvl_error_message(&e);
	// The name is made of universe, project and object id. The digits after 0x are the decimal
	// ones: id 42 gives 0x42, and id 43 below gives 0x43.
	EXPECT_EQ(entries(queue + "/new"),
	    std::vector<std::string>{"alpha-game-0x42.json"});
	// A delivery that succeeded leaves nothing in tmp, so whatever is found there belongs to one
	// that did not finish.
	EXPECT_EQ(entries(queue + "/tmp"), std::vector<std::string>{});
	size_t listed;
	// Built with all set to true: the queue gets every missing module, and no whitelist is
	// configured here.
	std::string expected = document(p->symdb, dump, true, &listed, 2);
	std::ifstream in(queue + "/new/alpha-game-0x42.json");
	std::string got((std::istreambuf_iterator<char>(in)),
	    std::istreambuf_iterator<char>());
	EXPECT_EQ(got, expected);
	EXPECT_EQ(mode_of(queue + "/new/alpha-game-0x42.json"), 0600u);

	// A leftover of the same name in tmp is never overwritten or moved.
	write_file(queue + "/tmp/alpha-game-0x43.json", "stale");
	// Object id 43 leads to the very name the stale file holds, so the delivery has to fail and
	// "new" must still show the first file alone.
	EXPECT_FALSE(rvl_symdb_ms_deliver_queue(p->symdb, &dump, 2, 1, 43, &e));
	EXPECT_STREQ(rvl_error_message(&e),
	    "failed to write to missing symbol json journal");
	EXPECT_EQ(entries(queue + "/new"),
	    std::vector<std::string>{"alpha-game-0x42.json"});

	// Nothing missing: no file.
	rvl_symdb_ms_dump_t none = {
	    "Linux", "linux", "5", true, kModules + 2, 1};
	// Having nothing to list is a success, not an error; only the number of files tells it from a
	// real delivery.
	ASSERT_TRUE(rvl_symdb_ms_deliver_queue(p->symdb, &none, 0, 1, 44, &e));
	EXPECT_EQ(entries(queue + "/new").size(), 1u);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(MissingSymbolDelivery, JournalBacklogLimitsWrites)
{
	TempDir tmp;
	write_file(tmp.file("white"), "foo\n");
	Defaults restore;
	// The whitelist is given as an array of files here and as a single text in the document test;
	// both forms are accepted.
	configure("{\"kestrad\": {\"enable\": true, \"json_enable\": false, "
	          "\"whitelist\": [\"" +
	    tmp.file("white") + "\"], \"max_journal_entries\": 3}}");
	ASSERT_TRUE(rvl_symbol_ms_jlog_enabled());
	rvl_project_t *p = make_project(303, "game");
	ASSERT_NE(p, nullptr);
	rvl_symdb_t *db = p->symdb;
	ASSERT_NE(db->ms_jpath, nullptr);
	// Only the last path component is compared, because the directories above it depend on where
	// the test's store lies.
	EXPECT_EQ(std::string(db->ms_jpath)
	              .substr(std::string(db->ms_jpath).rfind('/')),
	    "/missing_symbol_journal");
	rvl_symdb_ms_dump_t dump = {
	    "Windows NT", "windows", "10", true, kModules, 4};
	rvl_error_t e;
	// A limit of 3 still admits a fourth record: the backlog is 0, 1, 2 and 3 before these writes,
	// and only the fifth attempt finds 4, which is more than the limit.
	for (int i = 0; i < 4; i++) {
		ASSERT_TRUE(
		    rvl_symdb_ms_deliver_jlog(db, &dump, 1, 1, 100 + i, &e))
		    << i << rvl_error_message(&e);
		// Flushed after each record so that the backlog does not depend on when the writer would
		// flush by itself.
		ASSERT_TRUE(rvl_journal_flush(db->j_write, &e));
	}
	EXPECT_FALSE(rvl_symdb_ms_deliver_jlog(db, &dump, 1, 1, 200, &e));
	EXPECT_STREQ(rvl_error_message(&e),
	    "too many entries in missing symbol journal");

	// The daemon consumes them; writing resumes.
	rvl_journal_t *daemon =
	    rvl_journal_read_open(db->ms_jpath, "winsym", &e);
	ASSERT_NE(daemon, nullptr) << rvl_error_message(&e);
	int n = rvl_journal_read_init(daemon);
	EXPECT_EQ(n, 4);
	std::string last;
	for (int i = 0; i < n; i++) {
		size_t len;
		const void *m = rvl_journal_read(daemon, &len, &e);
		ASSERT_NE(m, nullptr);
		// Each message is copied before the next read, and the string ends up holding the newest
		// record.
		last.assign(static_cast<const char *>(m), len);
	}
	// The reader's position has to be recorded before it closes; the last delivery of this test
	// relies on the four records counting as consumed.
	ASSERT_TRUE(rvl_journal_checkpoint(daemon, &e));
	rvl_journal_close(daemon);
	// Ids run from 100 to 103 in the order written, so the last one read is 103; the refused
	// delivery for id 200 left no record.
	EXPECT_NE(last.find("\"object_id\":103"), std::string::npos) << last;
	EXPECT_NE(
	    last.find("\"missing_symbols\":[\"foo.pdb,"), std::string::npos)
	    << last;
	EXPECT_TRUE(rvl_symdb_ms_deliver_jlog(db, &dump, 1, 1, 201, &e))
	    << rvl_error_message(&e);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

// A project's dumps are loaded with one symbol resolver a thread, kept
// while the project's symbols stay the same: a symbol file stored (or a
// search path added) replaces it; another project never gets it; a thread
// keeps a few projects' resolvers.
TEST(DumpkitSeam, AProjectKeepsItsResolverUntilItsSymbolsChange)
{
	Defaults restore;
	configure("{}");
	rvl_symdb_dumpkit_install();
	const rvl_dumpkit_symbol_store_ops_t *ops = rvl_dumpkit_symbol_store();
	rvl_project_t *p = make_project(305, "kept");
	rvl_project_t *q = make_project(306, "other");
	ASSERT_NE(p, nullptr);
	ASSERT_NE(q, nullptr);
	// Versions are compared only for equality: a resolver is good for as long as its project's
	// version stays the same. Two projects must not share one, or a resolver could pass for the
	// other's.
	const uint64_t version = ops->symbols_version(p);
	EXPECT_NE(version, 0u);
	EXPECT_NE(ops->symbols_version(q), version);

	// The counter runs on across tests, so the checks use differences from this starting value.
	const uint64_t made = rvl_dumpkit_resolvers_made();
	void *kept = rvl_dumpkit_resolver(p);
	ASSERT_NE(kept, nullptr);
	EXPECT_EQ(rvl_dumpkit_resolver(p), kept);
	EXPECT_NE(rvl_dumpkit_resolver(q), kept);
	// Asking for q in between must not push out p's resolver: two projects, five requests, two
	// resolvers made.
	EXPECT_EQ(rvl_dumpkit_resolver(p), kept);
	EXPECT_EQ(rvl_dumpkit_resolvers_made(), made + 2);
	EXPECT_EQ(ops->symbols_version(p), version);

	// A symbol file recorded in the store.
	mox_symbol_object_t t = {};
	t.tag = const_cast<char *>("anon");
	t.debug_file = const_cast<char *>("app.so");
	t.debug_id = const_cast<char *>("0123456789ABCDEF0123456789ABCDEF0");
	t.symbol_file = const_cast<char *>("app.so.symb");
	t.archive_id = 1;
	rvl_symbol_object_list_t list = {};
	rvl_error_t e;
	ASSERT_TRUE(rvl_symbol_object_new(&list, &t, &e))
	    << rvl_error_message(&e);
	// Storing the symbol changes only p's version. The resolver is not rebuilt here but at the
	// next request for it.
	ASSERT_TRUE(rvl_symbol_insert(
	    p->symdb->source, &p->symdb->cache, &list, &e))
	    << rvl_error_message(&e);
	EXPECT_NE(ops->symbols_version(p), version);
	rvl_dumpkit_resolver(p);
	// The count shows the replacement, not the pointer: a new resolver may be given the address of
	// one already released.
	EXPECT_EQ(rvl_dumpkit_resolvers_made(), made + 3);
	void *replaced = rvl_dumpkit_resolver(p);
	EXPECT_EQ(rvl_dumpkit_resolvers_made(), made + 3);

	// A search path added.
	const uint64_t before_tag = ops->symbols_version(p);
	// Asking for the path of a tag not used before adds a directory to search, which outdates the
	// resolver just as a stored file does.
	ASSERT_NE(rvl_symdb_sym_path(p->symdb, "release"), nullptr);
	EXPECT_NE(ops->symbols_version(p), before_tag);
	rvl_dumpkit_resolver(p);
	EXPECT_EQ(rvl_dumpkit_resolvers_made(), made + 4);
	(void)replaced;

	// Past a few projects the least recently used one's goes.
	std::vector<rvl_project_t *> more;
	// After p's last use four other projects are served, which makes p the fifth most recent. Its
	// resolver is gone when asked for again, so a thread keeps four at most.
	for (int i = 0; i < 4; i++) {
		more.push_back(make_project(307 + i, ("more" + std::to_string(i)).c_str()));
		ASSERT_NE(more.back(), nullptr);
		ASSERT_NE(rvl_dumpkit_resolver(more.back()), nullptr);
	}
	const uint64_t after_more = rvl_dumpkit_resolvers_made();
	EXPECT_EQ(after_more, made + 8);
	rvl_dumpkit_resolver(p);
	EXPECT_EQ(rvl_dumpkit_resolvers_made(), after_more + 1);

	for (rvl_project_t *m : more) {
		rvl_project_withdraw(m);
		rvl_project_delete(m);
	}
	rvl_project_withdraw(q);
	rvl_project_delete(q);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
	// Takes the table out again so that later tests do not reach the store through it.
	rvl_dumpkit_symbol_store_set(nullptr);
}

} // namespace

namespace {

// The minidump glue reaches the store through the table installed at
// start-up.
TEST(DumpkitSeam, GlueReachesTheStore)
{
	TempDir tmp;
	write_file(tmp.file("white"), "foo\n");
	write_file(tmp.file("black"), "ntdll\n");
	Defaults restore;
	configure("{\"kestrad\": {\"enable\": true, \"json\": \"" +
	    tmp.file("queue") + "\", \"whitelist\": \"" + tmp.file("white") +
	    "\", \"blacklist\": \"" + tmp.file("black") + "\"}}");
	rvl_symdb_dumpkit_install();
	const rvl_dumpkit_symbol_store_ops_t *ops = rvl_dumpkit_symbol_store();
	ASSERT_NE(ops, nullptr);
	rvl_project_t *p = make_project(304, "native");
	ASSERT_NE(p, nullptr);
	unsigned n = 0;
	const char **paths = ops->symbol_paths(p, &n);
	ASSERT_EQ(n, 1u);
	// A project without further tags has one directory to search, the one of the "anon" tag below
	// its symbol root.
	EXPECT_EQ(
	    std::string(paths[0]), std::string(p->symdb->sym_root) + "/anon");
	EXPECT_TRUE(ops->in_whitelist(p, "foo.pdb"));
	EXPECT_TRUE(ops->in_blacklist(p, "ntdll.dll"));
	// The two lists are kept apart: a blacklisted name does not count as whitelisted.
	EXPECT_FALSE(ops->in_whitelist(p, "ntdll.dll"));

	const rvl_dumpkit_missing_symbol_t missing[] = {
	    {"app.pdb", "A1"}, {"lib.so", "B2"}};
	rvl_error_t e;
	ASSERT_TRUE(ops->missing_add(p, 77, missing, 2, &e))
	    << rvl_error_message(&e);
	// Adding only puts the two records in the project's private journal. They become table rows
	// when the journal is read, so this call must come before the query.
	EXPECT_EQ(rvl_symdb_pms_read(p->symdb), 2u);
	EXPECT_EQ(sql_rows(db_path_of(p),
	              "SELECT timestamp, debug_file, debug_id FROM "
	              "missing_symbol ORDER BY debug_file"),
	    (std::vector<std::string>{"77|app.pdb|A1", "77|lib.so|B2"}));
	rvl_project_withdraw(p);
	rvl_project_delete(p);
	rvl_dumpkit_symbol_store_set(nullptr);
}

} // namespace
