// Objects from open to finalize, through test adapters on the index units.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../pu_env.h"
#include "object_fixture.h"
#include "objstore/disk.h"
#include "objstore/disk_flush.h"
#include "objstore/disk_object.h"
#include "objstore/loader.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"
#include "objstore/storage.h"
#include "objstore_env.h"
#include "services/buffer.h"

namespace fs = std::filesystem;
using rvl_test::AttributeHarness;
using rvl_test::FakeProject;
using rvl_test::msg;
using rvl_test::Objects;
using rvl_test::Published;
using rvl_test::run_until;

namespace {

// JSON: the content is a decimal time stamp; stores it and "app" = "demo".
void
json_handler(rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	rvl_buffer_t *b = obj->buf;
	char text[32] = {};
	size_t n = b->size < 31 ? (size_t)b->size : 31;
	if (!rvl_disk_buffer_read(b, text, n, 0, error) ||
	    !rvl_object_writer_store_timestamp(
	        w, strtoull(text, nullptr, 10), error) ||
	    !rvl_object_writer_store_str(w, "app", "demo", 4, error))
		rvl_object_writer_abort(w);
}

// Set: VXT objects fail for want of memory, the server's failure.
std::atomic<bool> vxt_short_of_memory{false};

// VXT: every object fails to index, proven malformed by its adapter.
void
failing_handler(rvl_object_t *, rvl_object_writer_t *w, rvl_error_t *error)
{
	if (vxt_short_of_memory.load())
		rvl_error_set(error, "out of memory", ENOMEM);
	else
		rvl_error_client_set(error, "bad report", EINVAL);
	rvl_object_writer_abort(w);
}

const rvl_object_adapter_t json_adapter = {
    json_handler, RVL_OBJECT_FORMAT_JSON};
const rvl_object_adapter_t vxt_adapter = {
    failing_handler, RVL_OBJECT_FORMAT_VXT};
RVL_OBJECT_ADAPTER(json_adapter);
RVL_OBJECT_ADAPTER(vxt_adapter);

} // namespace

TEST_F(Objects, SubmissionBecomesATransactedFileAndARow)
{
	uint64_t now = (uint64_t)time(nullptr);
	std::string content = std::to_string(now - 100);
	Published p = submit(RVL_OBJECT_FORMAT_JSON, content);
	ASSERT_TRUE(p.ok) << p.error;
	uint64_t txid = p.id;
	EXPECT_FALSE(rvl_object_id_is_rxid(txid));
	EXPECT_TRUE(
	    fs::exists(file_of(txid, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON)));
	EXPECT_FALSE(fs::exists(
	    file_of(rxid, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON)));
	EXPECT_FALSE(fs::exists(
	    file_of(rxid, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_JSON)));

	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	auto &row = project.rows[txid];
	EXPECT_EQ(std::get<uint64_t>(row["_tx"]), txid);
	EXPECT_EQ(std::get<uint64_t>(row["_rxid"]), rxid);
	EXPECT_EQ(std::get<uint64_t>(row["timestamp"]), now - 100);
	EXPECT_GE(std::get<uint64_t>(row["timestamp.received"]), now - 5);
	EXPECT_EQ(std::get<uint64_t>(row["object.size"]), content.size());
	EXPECT_EQ(
	    std::get<std::string>(row["fingerprint"]), std::string(64, '0'));
	EXPECT_EQ(std::get<bool>(row["_deleted"]), false);
	EXPECT_EQ(std::get<std::string>(row["app"]), "demo");
	EXPECT_EQ(std::get<std::string>(row["version"]), "1.0");
	EXPECT_EQ(events.created, 1);

	// Visible by its transaction id, held by the namespace's table.
	rvl_error_t e = {};
	rvl_object_t *obj = rvl_object_open(ns, txid, RVL_OBJECT_FORMAT_ANY, 0,
	    RVL_OBJECT_F_CACHE_ONLY, this, &e);
	ASSERT_NE(obj, nullptr) << rvl_error_message(&e);
	EXPECT_TRUE(obj->loc.flags & RVL_OBJECT_F_TX);
	EXPECT_EQ(rvl_object_open(ns, txid, RVL_OBJECT_FORMAT_ANY,
	              O_CREAT | O_EXCL, 0, this, &e),
	    nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "object already exists");
	EXPECT_EQ(rvl_object_open(ns, txid + 1000, RVL_OBJECT_FORMAT_ANY, 0,
	              RVL_OBJECT_F_CACHE_ONLY, this, &e),
	    nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "unknown object");
	EXPECT_EQ(rvl_object_index_pending(), 0u);
}

TEST_F(Objects, TimeStampsFarInTheFutureBecomeTheReceiveTime)
{
	uint64_t now = (uint64_t)time(nullptr);
	Published p =
	    submit(RVL_OBJECT_FORMAT_JSON, std::to_string(now + 3600));
	ASSERT_TRUE(p.ok) << p.error;
	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	auto &row = project.rows[p.id];
	EXPECT_EQ(std::get<uint64_t>(row["timestamp"]),
	    std::get<uint64_t>(row["timestamp.received"]));
}

TEST_F(Objects, FailedIndexingDeletesTheFileAndTellsListeners)
{
	Published p = submit(RVL_OBJECT_FORMAT_VXT, "junk");
	ASSERT_TRUE(p.called);
	EXPECT_FALSE(p.ok);
	EXPECT_EQ(p.error, "bad report");
	EXPECT_FALSE(fs::exists(
	    file_of(rxid, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_VXT)));
	EXPECT_EQ(events.deleted, 1);
	EXPECT_EQ(events.created, 0);
	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	EXPECT_TRUE(project.rows.empty());
}

// A failure no adapter proved the report's (here a format nobody
// indexes) is the server's: the acknowledged report stays to be indexed
// again, never deleted.
TEST_F(Objects, AFormatWithoutAHandlerFailsTheWriteAndKeepsTheReport)
{
	Published p = submit(RVL_OBJECT_FORMAT_MINIDUMP, "MDMP");
	ASSERT_TRUE(p.called);
	EXPECT_FALSE(p.ok);
	EXPECT_EQ(p.error, "no handler for object format");
	EXPECT_TRUE(fs::exists(
	    file_of(rxid, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_MINIDUMP)));
	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	EXPECT_TRUE(project.rows.empty());
}

// A report kept after a failure of the server's, then proven malformed by
// its next indexing (a retry round's): set aside as evidence, never
// unlinked, and no longer counted among the reports kept to be indexed
// again.
TEST_F(Objects, AReportProvenMalformedOnItsRetryIsSetAsideAndNoLongerKept)
{
	const size_t kept = rvl_object_loader_kept_count();
	vxt_short_of_memory = true;
	Published p = submit(RVL_OBJECT_FORMAT_VXT, "junk");
	vxt_short_of_memory = false;
	ASSERT_TRUE(p.called);
	EXPECT_FALSE(p.ok);
	const std::string ready =
	    file_of(rxid, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_VXT);
	ASSERT_TRUE(fs::exists(ready));
	EXPECT_EQ(rvl_object_loader_kept_count(), kept + 1);

	rvl_error_t e = {};
	rvl_object_t *obj = rvl_object_open(
	    ns, rxid, RVL_OBJECT_FORMAT_VXT, 0, RVL_OBJECT_F_READY, this, &e);
	ASSERT_NE(obj, nullptr) << rvl_error_message(&e);
	rvl_object_retry(obj, 0, false, this);
	EXPECT_FALSE(fs::exists(ready));
	std::vector<std::string> aside;
	for (auto &f : fs::recursive_directory_iterator(ns_dir()))
		if (f.is_regular_file() &&
		    f.path().parent_path().filename() == "_orphans")
			aside.push_back(f.path().filename().string());
	EXPECT_EQ(aside.size(), 1u);
	EXPECT_EQ(rvl_object_loader_kept_count(), kept);
	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	EXPECT_TRUE(project.rows.empty());
}

TEST_F(Objects, FinalizeNeverReplacesAnotherObjectsFile)
{
	// A file already holds the next transaction id, put there behind
	// the server's back (a start raises the counter past every file it
	// finds, so that the server never draws such an id itself): the
	// final rename never replaces it. The report is stored and indexed,
	// and so answered, under its received id; its file keeps its
	// received name, to be renamed by a later indexing, which writes its
	// one row again.
	uint64_t next = __atomic_load_n(&ns->next_txid, __ATOMIC_ACQUIRE);
	std::string other =
	    file_of(next, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON);
	fs::create_directories(fs::path(other).parent_path());
	std::ofstream(other) << "another object";
	const std::string content = std::to_string(time(nullptr));
	Published p = submit(RVL_OBJECT_FORMAT_JSON, content);
	ASSERT_TRUE(p.called);
	EXPECT_TRUE(p.ok) << p.error;
	EXPECT_EQ(p.error, "");
	EXPECT_EQ(p.id, rxid);
	std::ifstream in(other);
	std::string kept((std::istreambuf_iterator<char>(in)), {});
	EXPECT_EQ(kept, "another object");
	EXPECT_TRUE(fs::exists(
	    file_of(rxid, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON)));
	// One row, the report's own.
	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	ASSERT_EQ(project.rows.size(), 1u);
	auto &row = project.rows.begin()->second;
	EXPECT_EQ(std::get<uint64_t>(row["_rxid"]), rxid);
	EXPECT_EQ(std::get<uint64_t>(row["object.size"]), content.size());
}

// Running out of transaction ids is the server's failure, not the
// report's: the acknowledged report stays on disk, never discarded.
TEST_F(Objects, RunningOutOfTransactionIdsKeepsTheReport)
{
	__atomic_store_n(&ns->next_txid, RVL_NS_TXID_END, __ATOMIC_RELEASE);
	Published p =
	    submit(RVL_OBJECT_FORMAT_JSON, std::to_string(time(nullptr)));
	ASSERT_TRUE(p.called);
	EXPECT_FALSE(p.ok);
	EXPECT_EQ(p.error, "out of id space");
	EXPECT_TRUE(fs::exists(
	    file_of(rxid, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON)));
}

TEST_F(Objects, AMutationChangesOnlyTheObjectsOwnValues)
{
	uint64_t now = (uint64_t)time(nullptr);
	Published p = submit(RVL_OBJECT_FORMAT_JSON, std::to_string(now - 10));
	ASSERT_TRUE(p.ok) << p.error;
	rvl_error_t e = {};
	rvl_object_t *parent = rvl_object_open(
	    ns, p.id, RVL_OBJECT_FORMAT_ANY, 0, 0, this, &e);
	ASSERT_NE(parent, nullptr);
	std::map<std::string, std::variant<uint64_t, bool, std::string>> before;
	{
		std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
		before = project.rows[p.id];
	}

	rvl_object_t fork = {};
	fork.loc.ns = ns;
	fork.loc.name = "_kv";
	fork.loc.id.value = p.id;
	fork.loc.format = RVL_OBJECT_FORMAT_JSON;
	fork.loc.flags = RVL_OBJECT_F_READY;
	rvl_object_writer_t *w = rvl_object_writer_create(&fork, &e);
	json_object *doc = json_tokener_parse(
	    "{\"_set\": {\"app\": \"changed\", \"count\": 5, \"_deleted\": "
	    "true,"
	    " \"timestamp\": 1, \"fingerprint\": \"ab\", \"neg\": -1},"
	    " \"_clear\": [\"version\", \"app\", \"_rxid\", \"object.size\", "
	    "7]}");
	json_object *prev = json_tokener_parse("{}");
	rvl_object_kv_apply(w, doc, prev);
	ASSERT_TRUE(rvl_object_kv_writer_commit(w, parent, &e));
	rvl_object_writer_destroy(w);

	// The accumulated document keeps what was applied, nothing refused.
	EXPECT_STREQ(
	    json_object_to_json_string_ext(prev, JSON_C_TO_STRING_PLAIN),
	    "{\"_set\":{\"app\":\"changed\",\"count\":5},\"_clear\":{}}");
	json_object_put(doc);
	json_object_put(prev);

	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	auto row = project.rows[p.id];
	EXPECT_EQ(std::get<std::string>(row["app"]), "changed");
	EXPECT_EQ(std::get<uint64_t>(row["count"]), 5u);
	EXPECT_EQ(row.count("version"), 0u) << "cleared";
	EXPECT_EQ(row.count("neg"), 0u) << "negative integers are refused";
	for (const char *kept : {"_deleted", "timestamp", "fingerprint",
	         "_rxid", "object.size", "_tx", "timestamp.received"})
		EXPECT_TRUE(row[kept] == before[kept]) << kept;
	rvl_object_close(parent, this);
}

// A row's fingerprint is stored before the call stack it was computed
// from: a query reading the row while it is indexed again never meets a
// new call stack beside the fingerprint of the evaluation before. An
// attribute of the report named "fingerprint" or "object.size" does not
// take the place of the row's own.
TEST_F(Objects, TheFingerprintIsStoredBeforeItsCallStack)
{
	project.columns.insert("callstack");
	const std::string sig(64, 'a');
	const std::string content = std::to_string(time(nullptr));
	Published p = submit(RVL_OBJECT_FORMAT_JSON, content, nullptr,
	    [&](rvl_object_writer_t *w) {
		    rvl_error_t e = {};
		    EXPECT_TRUE(rvl_object_writer_store_str(
		        w, "callstack", "{\"frame\":[\"f\"]}", 15, &e));
		    EXPECT_TRUE(rvl_object_writer_store_str(
		        w, "fingerprint", "mine", 4, &e));
		    EXPECT_TRUE(rvl_object_writer_store_str(
		        w, "object.size", "99", 2, &e));
		    EXPECT_TRUE(
		        rvl_object_writer_store_signature(w, sig.c_str(), &e));
	    });
	ASSERT_TRUE(p.ok) << p.error;
	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	auto &row = project.rows[p.id];
	EXPECT_EQ(std::get<std::string>(row["fingerprint"]), sig);
	EXPECT_EQ(std::get<uint64_t>(row["object.size"]), content.size());
	const auto &order = project.stored;
	auto at = [&](const char *name) {
		return std::find(order.begin(), order.end(), name) -
		    order.begin();
	};
	ASSERT_LT(at("callstack"), (long)order.size());
	EXPECT_LT(at("fingerprint"), at("callstack"));
	EXPECT_EQ(std::count(order.begin(), order.end(), "fingerprint"), 1);
}

TEST(ObjectIds, RxidsStartAtTwoToTheForty)
{
	EXPECT_FALSE(rvl_object_id_is_rxid((1ull << 40) - 1));
	EXPECT_TRUE(rvl_object_id_is_rxid(1ull << 40));
}

namespace {

struct Resumed {
	bool called = false, published = false, finalized = false;
	std::string error;
};

void
on_resume(void *cl, bool published, bool finalized, rvl_error_t *error)
{
	auto *r = static_cast<Resumed *>(cl);
	r->called = true;
	r->published = published;
	r->finalized = finalized;
	r->error = msg(error);
}

int pre_commits;
bool (*real_pre_commit)(rvl_object_writer_t *, rvl_buffer_t **, rvl_error_t *);

bool
counted_pre_commit(rvl_object_writer_t *w, rvl_buffer_t **buf, rvl_error_t *e)
{
	pre_commits++;
	return real_pre_commit == nullptr || real_pre_commit(w, buf, e);
}

// A disk that says it defers, then declines when asked.
int
decline(rvl_object_t *, rvl_buffer_t *, rvl_storage_flushed_cb_t *, void *,
    rvl_error_t *)
{
	return 0;
}

bool
deferrable(rvl_object_t *)
{
	return true;
}

} // namespace

// With "sync" on, a report's publication waits for its disk's flush round:
// the caller is told it is deferred, then resumed on its own unit once the
// file is flushed and ready, and the object is indexed as any other, its
// format's pre-commit run once. A disk that declines after saying it would
// defer commits the object at once, still with one pre-commit.
TEST_F(Objects, DeferredPublicationResumesOnceFlushedAndADeclineCommitsOnce)
{
	rvl_storage_t *storage = rvl_disk_storage_find(0);
	rvl_disk_t *disk = rvl_disk_of(storage);
	const bool was_sync = rvl_disk_cf.do_sync;
	rvl_disk_cf.do_sync = true;
	if (disk->flusher == nullptr)
		disk->flusher = rvl_disk_flusher_create("flush:deferred");
	ASSERT_NE(disk->flusher, nullptr);
	auto *adapter = const_cast<rvl_object_adapter_t *>(
	    rvl_object_adapter_get(RVL_OBJECT_FORMAT_JSON));
	ASSERT_NE(adapter, nullptr);
	real_pre_commit = adapter->pre_commit;
	adapter->pre_commit = counted_pre_commit;
	const rvl_storage_backend_ops_t *disk_ops = storage->ops;
	// A buffer opened under these operations points at their buffer
	// operations until its release, which waits for a grace period after
	// this test has returned: they cannot live on its stack.
	static rvl_storage_backend_ops_t declining;
	declining = *disk_ops;
	declining.flush_deferrable = deferrable;
	declining.flush_ready_obj = decline;

	struct round {
		const char *what;
		const rvl_storage_backend_ops_t *ops;
		bool deferred;
	} rounds[] = {
	    {"deferred to the flush round", disk_ops, true},
	    {"declined by the disk", &declining, false},
	};
	for (const round &r : rounds) {
		SCOPED_TRACE(r.what);
		storage->ops = r.ops;
		pre_commits = 0;
		rvl_error_t e = {};
		rvl_object_t *obj =
		    rvl_object_open(ns, 0, RVL_OBJECT_FORMAT_JSON,
		        O_RDWR | O_CREAT | O_EXCL, 0, this, &e);
		ASSERT_NE(obj, nullptr) << rvl_error_message(&e);
		rvl_buffer_t *b =
		    rvl_object_buffer_open(obj, O_RDWR | O_CREAT, &e);
		ASSERT_NE(b, nullptr) << rvl_error_message(&e);
		const std::string content = "{\"uuid\":\"deferred\"}";
		ASSERT_EQ(rvl_buffer_write(b, content.data(), content.size(),
		              RVL_BUFFER_CURSOR),
		    (ssize_t)content.size());
		rvl_object_writer_t *w = rvl_object_writer_create(obj, &e);
		ASSERT_NE(w, nullptr);
		Published p;
		Resumed resumed;
		bool finalized = false, deferred = false;
		bool ok =
		    rvl_object_publish_deferred(&b, &w, rvl_test::published, &p,
		        this, &finalized, &deferred, on_resume, &resumed, &e);
		EXPECT_TRUE(ok) << rvl_error_message(&e);
		EXPECT_EQ(deferred, r.deferred);
		EXPECT_EQ(w, nullptr);
		if (deferred) {
			EXPECT_EQ(b, nullptr);
			ASSERT_TRUE(run_until([&] { return resumed.called; }));
			EXPECT_TRUE(resumed.published) << resumed.error;
			finalized = resumed.finalized;
		} else {
			EXPECT_FALSE(resumed.called);
			if (b != nullptr)
				rvl_buffer_close(b, obj);
		}
		if (!finalized)
			ASSERT_TRUE(run_until([&] { return p.called; }));
		EXPECT_TRUE(p.ok) << p.error;
		EXPECT_EQ(pre_commits, 1);
		EXPECT_FALSE(rvl_object_id_is_rxid(p.id));
		EXPECT_TRUE(fs::exists(
		    file_of(p.id, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON)))
		    << p.id;
	}
	storage->ops = disk_ops;
	adapter->pre_commit = real_pre_commit;
	rvl_disk_cf.do_sync = was_sync;
}
