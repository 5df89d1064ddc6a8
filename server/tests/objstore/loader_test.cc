// The start-up loader over a tree prepared on two disks: what each kind of
// file becomes, the namespace counters, readiness, the console command and
// the status member; then reloads of the loaded namespace. The loader runs
// once per process, so the suite loads once and its tests read the result.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <qf/json.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../pu_env.h"
#include "attribute_harness.h"
#include "base/cbuf.h"
#include "base/config.h"
#include "core/console.h"
#include "core/maintainer.h"
#include "objstore/loader.h"
#include "base/log.h"
#include "objstore/migration.h"
#include "objstore/ns_reload.h"
#include "objstore/object.h"
#include "objstore/object_attachment.h"
#include "objstore/object_writer.h"
#include "objstore_env.h"
#include "objstore/objstore_tenancy.h"
#include "tenancy/glue.h"
#include "test_util.h"
#include <rvldb/sb.h>

namespace fs = std::filesystem;

namespace rvl_test {
extern std::vector<rvl_ns_t *> universe_list;
extern std::vector<rvl_objstore_project_t> project_list;
} // namespace rvl_test
using rvl_test::AttributeHarness;
using rvl_test::console;
using rvl_test::FakeProject;
using rvl_test::run_until;

namespace {

// JSON objects hold a decimal time stamp.
void
json_handler(rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	// The buffer is zeroed and at most 31 of its 32 bytes are filled, so strtoull finds a
	// terminator even when the object is longer.
	char text[32] = {};
	size_t n = obj->buf->size < 31 ? (size_t)obj->buf->size : 31;
	// A failed read and a failed store both end in an abort of the writer. The number stored here
	// is the "timestamp" the tests later read from the rows, so a row's value shows which file was
	// indexed.
	if (!rvl_buffer_pread(obj->buf, text, n, 0, error) ||
	    !rvl_object_writer_store_timestamp(
	        w, strtoull(text, nullptr, 10), error))
		rvl_object_writer_abort(w);
}
const rvl_object_adapter_t json_adapter = {
    json_handler, RVL_OBJECT_FORMAT_JSON};
RVL_OBJECT_ADAPTER(json_adapter);

std::mutex log_lock;
std::string log_text;

void
capture(const char *record)
{
	// Records are appended under the same lock that logged() takes. logged() returns a copy, so a
	// test can search the text while further records arrive.
	std::lock_guard<std::mutex> g(log_lock);
	log_text += record;
}

std::string
logged()
{
	std::lock_guard<std::mutex> g(log_lock);
	return log_text;
}

// State shared by all tests of the suite, filled once in SetUpTestSuite. The tests build on each
// other's effects on it, so their order matters.
struct Tree {
	rvl_ns_t *universe = nullptr;
	rvl_ns_t *project = nullptr;
	FakeProject rows;
} tree;

// Gives the directory of a namespace on one disk. The project has a backend on disks 0 and 1, so
// the same namespace yields two different trees.
std::string
dir_of(rvl_ns_t *ns, uint32_t disk)
{
	char p[1024];
	rvl_ns_path(p, sizeof p, ns, rvl_disk_storage_find(disk));
	return p;
}

void
put(const std::string &path, const std::string &text)
{
	// Missing parent directories are made first, since opening the stream does not create them.
	// The stream is a temporary, so the file is written and closed when the statement ends.
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path) << text;
}

std::string
status_json()
{
	return rvl_test::json_object_text(rvl_object_loader_status_json);
}

// The upper half of the received ids used in the file names: kRxid | 2 is 0x10D6370000000002, the
// id in "ready.10D6370000000002.json", and its bucket directory is 10D637000000.
const uint64_t kRxid = (uint64_t)0x10d63700 << 32;

// An attachment file: its bytes, its name, the version-2 footer.
std::string
attachment_file(const std::string &data, const char *name)
{
	rvl_cbuf_t *b = rvl_cbuf_create(64);
	rvl_error_t e = {};
	EXPECT_TRUE(rvl_cbuf_append(&b, data.data(), data.size()));
	// The footer is given data.size(), the length of the data alone, and is appended behind it.
	// The whole is copied into a string before the buffer is destroyed.
	EXPECT_TRUE(
	    rvl_attachment_trailer_build(&b, name, nullptr, data.size(), &e));
	std::string s(rvl_cbuf_memory(b, nullptr), rvl_cbuf_length(b));
	rvl_cbuf_destroy(b);
	return s;
}

class Loader : public ::testing::Test {
protected:
	static void
	SetUpTestSuite()
	{
		// The guard keeps a repeated suite setup within one process from starting the loader
		// again. It is set before the work begins, so a setup that failed halfway is not retried
		// either.
		static bool loaded;
		if (loaded)
			return;
		loaded = true;
		// The sink goes in before the subsystems start, because the tests search the log for
		// messages written during loading.
		rvl_log_sinks_set(nullptr, capture);
		// The same configuration serves the object subsystem and the loader, so it is released
		// only after rvl_loader_subsystem_init. The chunk size of 2 comes back in the log as
		// "batch size 2".
		json_object *conf =
		    json_tokener_parse("{\"indexing\": {\"cores\": 2, "
		                       "\"retain_success\": [\"json\"]}, "
		                       "\"loader\": {\"chunk_size\": 2}}");
		rvl_object_subsystem_init(conf);
		AttributeHarness::get().install();

		rvl_error_t e = {};
		tree.universe = rvl_ns_open(nullptr, rvl_disk_storage_find(0),
		    "u1", 0, O_RDWR | O_CREAT, &e);
		ASSERT_NE(tree.universe, nullptr) << rvl_error_message(&e);
		tree.project = rvl_ns_open(tree.universe,
		    rvl_disk_storage_find(0), "p1", 0, O_RDWR | O_CREAT, &e);
		ASSERT_NE(tree.project, nullptr) << rvl_error_message(&e);
		// The second backend puts the project on disk 1 as well, so that the loader has to merge
		// objects of one namespace from two disks.
		ASSERT_NE(
		    rvl_ns_backend_open(tree.project, rvl_disk_storage_find(1),
		        0, O_RDWR | O_CREAT, &e),
		    nullptr);
		tree.rows.columns = {"_tx", "_rxid", "timestamp",
		    "timestamp.received", "object.size", "fingerprint",
		    "_deleted"};
		// The migrations after loading visit the project's column
		// database: an empty one has nothing to convert.
		rvl_rvldb_subsystem_init(nullptr);
		rvldb_error re = {};
		tree.rows.db = rvldb_open(
		    (rvl_test::objstore_root->path() + "/p1.rvldb").c_str(),
		    RVLDB_OPEN_RECOVER, &re);
		ASSERT_NE(tree.rows.db, nullptr) << re.message;
		AttributeHarness::get().bind(tree.project, &tree.rows);
		// The program's tenancy table walks these two lists when the loader asks for universes and
		// projects. They must be filled, and the project bound to its rows, before the loader is
		// started.
		rvl_test::universe_list = {tree.universe};
		rvl_test::project_list = {
		    {"u1", "p1", tree.project, &tree.rows}};

		// Ids in file names are hexadecimal. The transacted objects are 5 on disk 0 and 9 on disk
		// 1, so the next free transaction id is 10, written 000A.
		std::string d0 = dir_of(tree.project, 0) + "/_objects/";
		std::string d1 = dir_of(tree.project, 1) + "/_objects/";
		std::string rx = d0 + "10D637000000/";
		put(d0 + "0000/tx.0005.json", "1000");
		put(d0 + "0000/tx.0005.json:_kv", "{}");
		put(d1 + "0000/tx.0009.json", "1001");
		put(rx + "stage.10D6370000000001.json", "10");
		put(rx + "ready.10D6370000000002.json", "2000");
		// A report whose indexing crashed the server twice, set aside.
		put(d0 + "_orphans/reindex.10D6370000000003.json", "3000");
		// No object 0x77 exists on either disk, which makes this fork an orphan. The next one has
		// no parent file either, but it is named by a received id.
		put(d0 + "0000/tx.0077.blob:_attachment-1", "nobody's");
		put(rx + "tx.10D6370000000004.blob:_attachment-1",
		    "a parent being received");
		// Attachments of a transacted object, and of the ready one under
		// its received id.
		put(d0 + "0000/tx.0005.blob:_attachment-7:notes.txt",
		    attachment_file("notes", "notes.txt"));
		put(rx + "ready.10D6370000000002.blob:_attachment-2:early.log",
		    attachment_file("early", "early.log"));
		// A managed child with an object, an unmanaged one ignored.
		put(dir_of(tree.project, 0) + "/child/_metadata",
		    "txn_id=0001\nstate=closed\n");
		put(dir_of(tree.project, 0) +
		        "/child/_objects/0000/tx.0001.json",
		    "5");
		// Unlike "child", this directory has neither a _metadata file nor an _objects tree.
		put(dir_of(tree.project, 0) + "/plain/file", "x");

		ASSERT_TRUE(rvl_migration_subsystem_init(nullptr));
		// Readiness is checked before the loader starts. The console and status texts are then
		// taken before the first run_until, while the load is still under way.
		EXPECT_FALSE(rvl_loader_objects_ready());
		rvl_loader_subsystem_init(conf);
		json_object_put(conf);
		// Joins run on this unit: nothing has joined yet.
		during_console = console("loader st");
		during_json = status_json();
		ASSERT_TRUE(
		    run_until([] { return rvl_loader_complete(); }, 30000));
		// Completion of the loader does not cover the indexing of the ready object, so the index
		// queue is waited for separately; the tests expect its row and its new file name.
		ASSERT_TRUE(
		    run_until([] { return rvl_object_index_pending() == 0; }));
	}

	// Texts captured in the middle of the load. They are kept for the later test because the
	// loader cannot be brought back to that stage.
	static std::string during_console, during_json;
};

std::string Loader::during_console, Loader::during_json;

TEST_F(Loader, EveryKindOfFileEndsWhereItBelongs)
{
	std::string d0 = dir_of(tree.project, 0) + "/_objects/";
	std::string rx = d0 + "10D637000000/";
	// Transacted objects on both disks are in the table.
	for (uint64_t id : {5u, 9u}) {
		rvl_error_t e = {};
		rvl_object_t *o =
		    rvl_object_open(tree.project, id, RVL_OBJECT_FORMAT_ANY, 0,
		        RVL_OBJECT_F_CACHE_ONLY, nullptr, &e);
		ASSERT_NE(o, nullptr) << id << ": " << rvl_error_message(&e);
		EXPECT_TRUE(o->loc.flags & RVL_OBJECT_F_TX);
	}
	EXPECT_TRUE(fs::exists(d0 + "0000/tx.0005.json"));
	// The staged file is gone, the ready one indexed under the next txid,
	// the one set aside left there (and counted, below).
	EXPECT_FALSE(fs::exists(rx + "stage.10D6370000000001.json"));
	EXPECT_FALSE(fs::exists(rx + "ready.10D6370000000002.json"));
	// The highest transacted id on the two disks is 9, so the ready object becomes 10, which is A
	// in the file name. The orphan fork's 0x77 does not raise the counter.
	EXPECT_TRUE(fs::exists(d0 + "0000/tx.000A.json"));
	EXPECT_FALSE(fs::exists(rx + "reindex.10D6370000000003.json"));
	EXPECT_TRUE(fs::exists(d0 + "_orphans/reindex.10D6370000000003.json"));
	{
		// The rows are shared with the indexing side, so they are read under the harness mutex.
		// Row 10 holds 2000, the content of the ready file, and keeps its received id in "_rxid".
		std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
		EXPECT_EQ(
		    std::get<uint64_t>(tree.rows.rows[10]["timestamp"]), 2000u);
		EXPECT_EQ(
		    std::get<uint64_t>(tree.rows.rows[10]["_rxid"]), kRxid | 2);
		// This holds only before the reload test has run, as that one indexes object 5 and creates
		// its row.
		EXPECT_EQ(tree.rows.rows.count(5), 0u)
		    << "a transacted object is not indexed again";
	}
	// Loading left the counter at 10 and the ready object took that value, so the next one is 11.
	// The reload tests below depend on this number.
	EXPECT_EQ(
	    __atomic_load_n(&tree.project->next_txid, __ATOMIC_ACQUIRE), 11u);
	// Forks: one without a parent goes; one named by a received id and one
	// of a loaded parent stay.
	EXPECT_FALSE(fs::exists(d0 + "0000/tx.0077.blob:_attachment-1"));
	EXPECT_TRUE(fs::exists(rx + "tx.10D6370000000004.blob:_attachment-1"));
	EXPECT_TRUE(fs::exists(d0 + "0000/tx.0005.json:_kv"));
	// Attachments of loaded parents are listed; the one named by its
	// parent's received id now carries the parent's transaction id.
	EXPECT_FALSE(fs::exists(
	    rx + "ready.10D6370000000002.blob:_attachment-2:early.log"));
	EXPECT_TRUE(
	    fs::exists(d0 + "0000/tx.000A.blob:_attachment-2:early.log"));
	EXPECT_TRUE(
	    fs::exists(d0 + "0000/tx.0005.blob:_attachment-7:notes.txt"));
	// Each parent is looked up by transaction id, including the one whose attachment was named by
	// a received id, and must list exactly one attachment that opens by name.
	for (auto [id, name] :
	    {std::pair<uint64_t, const char *>{5, "notes.txt"},
	        {10, "early.log"}}) {
		rvl_error_t e = {};
		rvl_object_t *parent =
		    rvl_object_open(tree.project, id, RVL_OBJECT_FORMAT_ANY, 0,
		        RVL_OBJECT_F_CACHE_ONLY, nullptr, &e);
		ASSERT_NE(parent, nullptr) << id;
		EXPECT_EQ(
		    reinterpret_cast<rvl_trace_t *>(parent)->n_attachments, 1u)
		    << id;
		EXPECT_NE(rvl_object_attachment_open(parent, name, nullptr, 0,
		              RVL_OBJECT_F_CACHE_ONLY, &e),
		    nullptr)
		    << name << ": " << rvl_error_message(&e);
	}
	// The highest attachment id on disk is 7, from tx.0005, so the counter must stand at 8 or
	// more.
	EXPECT_GE(
	    __atomic_load_n(&tree.project->max_attach_id, __ATOMIC_ACQUIRE), 8u)
	    << "ids found on disk are never handed out again";
	// The managed child was scanned.
	rvl_error_t e = {};
	// The open flags hold no O_CREAT, so this finds the child that is there and does not make a
	// new one.
	rvl_ns_t *child = rvl_ns_open(tree.project, nullptr, "child", 0, 0, &e);
	ASSERT_NE(child, nullptr) << rvl_error_message(&e);
	EXPECT_NE(rvl_object_open(child, 1, RVL_OBJECT_FORMAT_ANY, 0,
	              RVL_OBJECT_F_CACHE_ONLY, nullptr, &e),
	    nullptr);

	std::string log = logged();
	// The single reclaimed object is the staged file, 10D6370000000001.
	EXPECT_NE(
	    log.find("[ns /u1/p1] Namespace had 1 partially-received objects "
	             "automatically reclaimed.\n"),
	    std::string::npos)
	    << log;
	EXPECT_NE(
	    log.find("Orphan fork: No object for ns p1 obj 77:_attachment-1\n"),
	    std::string::npos);
	// The search for the completion message starts at the indexing message, so the check fails if
	// the two were logged in the opposite order.
	size_t indexing = log.find("Namespaces loaded, indexing started.\n");
	ASSERT_NE(indexing, std::string::npos);
	EXPECT_NE(log.find("Loader complete.\n", indexing), std::string::npos);
	EXPECT_NE(log.find("Loading from disk with batch size 2...\n"),
	    std::string::npos);
	EXPECT_FALSE(cf.reprocess);
}

TEST_F(Loader, ConsoleAndStatusFollowTheStages)
{
	// rfind with position 0 tests for a prefix. The text stops just before the first count, since
	// the numbers depend on how far the scan had come when the snapshot was taken.
	std::string head = "Startup load status: \ndisk:\n  " +
	    rvl_test::disk_path("second") + ":\n    namespaces found: ";
	EXPECT_EQ(during_console.rfind(head, 0), 0u) << during_console;
	EXPECT_NE(during_console.find("    namespaces to evaluate: "),
	    std::string::npos);
	EXPECT_NE(
	    during_console.find(":: END Loader status\n"), std::string::npos);
	std::string json_head = "{\"startup\":{\"disk\":{\"" +
	    rvl_test::disk_path("second") + "\":{\"found\":";
	EXPECT_EQ(during_json.rfind(json_head, 0), 0u) << during_json;

	EXPECT_TRUE(rvl_loader_objects_ready());
	const char done[] =
	    "Startup load status: done.\nReload task status: none running.\n"
	    ":: END Loader status\n";
	EXPECT_EQ(console("loader st"), done);
	EXPECT_EQ(console("loader status"), done);
	// "st" and "status" are both accepted, but "stat" is not: it gets the same usage text as a
	// missing subcommand.
	const char usage[] = ":: Usage: loader <subcommand> [options]\n"
	                     ":: Valid subcommands: status\n";
	EXPECT_EQ(console("loader"), usage);
	EXPECT_EQ(console("loader stat"), usage);
	// The one orphan counted here is the report under _orphans. The fork of object 77 was removed
	// and is not part of this number.
	EXPECT_EQ(status_json(), "{\"startup\":{\"orphans\":1,\"kept\":0}}");
}

TEST_F(Loader, ReloadsRunOncePerNamespaceAndClampToTheNextTxid)
{
	rvl_error_t e = {};
	// next_txid is 11: 1..100 becomes 1..10.
	uint64_t id =
	    rvl_ns_reload(tree.project, 1, 100, 0, nullptr, false, &e);
	// The result has three meanings: RVL_NS_RELOAD_FAILED for a refusal, 0 when there is nothing
	// to reload, and otherwise the id of the started task.
	EXPECT_GE(id, 2u);
	EXPECT_NE(id, RVL_NS_RELOAD_FAILED) << rvl_error_message(&e);
	// The count is printed in decimal and the range in hexadecimal, hence 10 objects and "1..a".
	EXPECT_NE(logged().find("[ns /u1/p1] Reloading 10 objects 1..a\n"),
	    std::string::npos);
	// The first reload is still running, so even a valid range is refused. No run_until may be
	// placed between the two calls, or the first could finish.
	EXPECT_EQ(rvl_ns_reload(tree.project, 1, 2, 0, nullptr, false, &e),
	    RVL_NS_RELOAD_FAILED);
	EXPECT_STREQ(rvl_error_message(&e), "operation in progress");
	EXPECT_EQ(rvl_error_code(&e), 115);
	ASSERT_TRUE(run_until([] { return rvl_ns_reload_running() == 0; }));
	EXPECT_FALSE(rvl_ns_option(tree.project, RVL_NS_C_RELOAD));
	{
		std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
		// Object 5 had no row after loading, so its value of 1000 can only come from the reload.
		EXPECT_EQ(
		    std::get<uint64_t>(tree.rows.rows[5]["timestamp"]), 1000u);
		EXPECT_EQ(
		    std::get<uint64_t>(tree.rows.rows[9]["timestamp"]), 1001u);
	}

	// Three ways of having nothing to do, each answered with 0 and not with a failure: a range
	// starting at the next txid, a range whose end is before its start, and a list of no ids.
	EXPECT_EQ(
	    rvl_ns_reload(tree.project, 11, 20, 0, nullptr, false, &e), 0u);
	EXPECT_EQ(rvl_ns_reload(tree.project, 5, 4, 0, nullptr, false, &e), 0u);
	auto *none = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
	EXPECT_EQ(rvl_ns_reload(tree.project, 0, 0, 0, none, false, &e), 0u);

	// A list of 1,000 ids (most unknown) runs as two slices.
	auto *ids = static_cast<uint64_t *>(malloc(1000 * sizeof(uint64_t)));
	// The list runs downwards from 1000 to 1, so the reload is given ids that are not in ascending
	// order.
	for (uint64_t i = 0; i < 1000; i++)
		ids[i] = 1000 - i;
	uint64_t id2 = rvl_ns_reload(tree.project, 0, 0, 1000, ids, false, &e);
	EXPECT_GT(id2, id);
	std::string listing = console("loader st");
	EXPECT_NE(listing.find("Reload task status: \n  [" +
	              std::to_string(id2) + "] /u1/p1: array ("),
	    std::string::npos)
	    << listing;
	// The status shows a running reload only where the caller's test of
	// its namespace takes it.
	auto reloads = [](bool (*shown)(rvl_ns_t *, void *), void *cl) {
		return rvl_test::json_object_text([&](qf_json_writer *w) {
			rvl_ns_reload_status_json(w, nullptr, shown, cl);
		});
	};
	// The test compares the namespace with cl. With the project it matches the running reload;
	// with null it matches nothing and leaves an empty object. Without a test function the reload
	// is shown too.
	auto is = [](rvl_ns_t *ns, void *cl) { return ns == cl; };
	EXPECT_NE(reloads(nullptr, nullptr)
	              .find("\"/u1/p1\":{\"id\":" + std::to_string(id2) + ","),
	    std::string::npos)
	    << reloads(nullptr, nullptr);
	// Two snapshots are compared as whole texts, so the reload must not advance between them;
	// run_until is called only afterwards.
	EXPECT_EQ(reloads(is, tree.project), reloads(nullptr, nullptr));
	EXPECT_EQ(reloads(is, nullptr), "{\"reloads\":{}}");
	ASSERT_TRUE(run_until([] { return rvl_ns_reload_running() == 0; }));
	EXPECT_NE(logged().find("[p1] Reload completed.\n"), std::string::npos);
}

TEST_F(Loader, RecoveryReloadsTheCorruptedRowsAndClearsTheirMarks)
{
	rvl_error_t e = {};
	// With the recovery flag set, the rows to reload come from the corruption marks of the
	// project's database, so the zero range and the null list are not the reason for the 0.
	EXPECT_EQ(rvl_ns_reload(tree.project, 0, 0, 0, nullptr, true, &e), 0u)
	    << "nothing is corrupt";

	// A database whose first page of a column was lost: rows 0 to 503.
	std::string path =
	    rvl_test::objstore_root->path() + "/p1-damaged.rvldb";
	rvldb_error re = {};
	rvldb *db = rvldb_open(path.c_str(), RVLDB_OPEN_RECOVER, &re);
	ASSERT_NE(db, nullptr) << re.message;
	ASSERT_TRUE(rvldb_column_open(db, "n", nullptr, RVLDB_COLUMN_T_U64,
	    RVLDB_OPEN_CREATE, nullptr, &re))
	    << re.message;
	for (uint64_t r = 0; r < 1000; r++)
		ASSERT_TRUE(rvldb_column_u64_put(
		    rvldb_column_get(db, "n"), r + 1, {r}, &re));
	// The rows must be in the file before its first page is overwritten below, otherwise a later
	// write could replace the zeros.
	ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &re)) << re.message;
	{
		std::fstream f(path + "/n/column",
		    std::ios::in | std::ios::out | std::ios::binary);
		std::string zeros(4096, '\0');
		f.write(zeros.data(), (std::streamsize)zeros.size());
	}
	// The directory is opened a second time because the first handle was opened before the damage;
	// this one finds it on opening.
	rvldb *damaged = rvldb_open(path.c_str(), RVLDB_OPEN_RECOVER, &re);
	ASSERT_NE(damaged, nullptr) << re.message;
	// Databases stay open for the life of the process, as projects' do.
	[[maybe_unused]] static rvldb *open_dbs[2];
	open_dbs[0] = db;
	open_dbs[1] = damaged;
	ASSERT_TRUE(rvldb_corrupted(damaged, &re));
	rvldb_sb *bad = rvldb_sb_create();
	ASSERT_TRUE(rvldb_corrupted_rows(damaged, bad, &re));
	uint64_t n_bad = rvldb_sb_popcount(bad);
	// Rows 5 and 10 belong to existing objects and must come back. Row 0 has to be marked too, for
	// the count of skipped rows below.
	ASSERT_TRUE(rvldb_sb_test(bad, 5) && rvldb_sb_test(bad, 10) &&
	    rvldb_sb_test(bad, 0));
	rvldb_sb_destroy(bad);

	rvldb *healthy;
	{
		// The damaged database is swapped in under the mutex, and the healthy one is kept to be
		// put back at the end. Rows 5 and 10 are erased so that finding them again proves the
		// reload wrote them.
		std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
		healthy = tree.rows.db;
		tree.rows.db = damaged;
		tree.rows.rows.erase(5);
		tree.rows.rows.erase(10);
	}
	uint64_t id = rvl_ns_reload(tree.project, 0, 0, 0, nullptr, true, &e);
	ASSERT_NE(id, RVL_NS_RELOAD_FAILED) << rvl_error_message(&e);
	ASSERT_NE(id, 0u);
	ASSERT_TRUE(run_until([] { return rvl_ns_reload_running() == 0; }));
	std::string log = logged();
	// Every corrupted row is counted; row 0 (no transaction id) is
	// skipped and rows from the next txid (11) on end the task: 9 rows of
	// the count were reloaded, row 0 was not one of them.
	EXPECT_NE(log.find("Reloading " + std::to_string(n_bad) + " objects"),
	    std::string::npos)
	    << log;
	// With rows 0 to 503 marked, n_bad is 504 and the message must say 504 - 1 - 10 = 493, the
	// number of rows from 11 to 503.
	EXPECT_NE(log.find("Early exit in reload_next, skipping " +
	              std::to_string(n_bad - 1 - 10) + " objects.\n"),
	    std::string::npos)
	    << log;
	EXPECT_NE(
	    log.find("repairing attribute's rvldb.\n"), std::string::npos);
	EXPECT_FALSE(rvldb_corrupted(damaged, &re)) << "the marks are cleared";
	// The lock is held to the end of the test, so it covers both the reads and the return of the
	// healthy database.
	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	EXPECT_EQ(std::get<uint64_t>(tree.rows.rows[5]["timestamp"]), 1000u);
	EXPECT_EQ(std::get<uint64_t>(tree.rows.rows[10]["timestamp"]), 2000u);
	tree.rows.db = healthy;
}

} // namespace
