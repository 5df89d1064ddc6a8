// Objects from open to finalize, through test adapters on the index units.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../pu_env.h"
#include "services/buffer.h"
#include "objstore/disk_object.h"
#include "objstore/object.h"
#include "object_fixture.h"
#include "objstore/object_writer.h"
#include "objstore_env.h"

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

// VXT: every object fails to index.
void
failing_handler(rvl_object_t *, rvl_object_writer_t *w, rvl_error_t *error)
{
	rvl_error_set(error, "bad report", EINVAL);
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

TEST_F(Objects, AFormatWithoutAHandlerFailsTheWrite)
{
	Published p = submit(RVL_OBJECT_FORMAT_MINIDUMP, "MDMP");
	ASSERT_TRUE(p.called);
	EXPECT_FALSE(p.ok);
	EXPECT_EQ(p.error, "no handler for object format");
	EXPECT_FALSE(fs::exists(
	    file_of(rxid, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_MINIDUMP)));
	EXPECT_EQ(events.deleted, 1);
}

TEST_F(Objects, FinalizeNeverReplacesAnotherObjectsFile)
{
	// A file already holds the next transaction id (a counter that went
	// backwards after a crash): finalize must fail, not replace it.
	uint64_t next = __atomic_load_n(&ns->next_txid, __ATOMIC_ACQUIRE);
	std::string other =
	    file_of(next, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON);
	fs::create_directories(fs::path(other).parent_path());
	std::ofstream(other) << "another object";
	Published p =
	    submit(RVL_OBJECT_FORMAT_JSON, std::to_string(time(nullptr)));
	ASSERT_TRUE(p.called);
	EXPECT_FALSE(p.ok);
	EXPECT_EQ(p.error, "transaction id collision");
	std::ifstream in(other);
	std::string kept((std::istreambuf_iterator<char>(in)), {});
	EXPECT_EQ(kept, "another object");
	EXPECT_FALSE(fs::exists(
	    file_of(rxid, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON)));
	EXPECT_EQ(events.deleted, 1);
}

TEST_F(Objects, RunningOutOfTransactionIdsDiscardsTheObject)
{
	__atomic_store_n(&ns->next_txid, RVL_NS_TXID_END, __ATOMIC_RELEASE);
	Published p =
	    submit(RVL_OBJECT_FORMAT_JSON, std::to_string(time(nullptr)));
	ASSERT_TRUE(p.called);
	EXPECT_FALSE(p.ok);
	EXPECT_EQ(p.error, "out of id space");
	EXPECT_FALSE(fs::exists(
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

TEST(ObjectIds, RxidsStartAtTwoToTheForty)
{
	EXPECT_FALSE(rvl_object_id_is_rxid((1ull << 40) - 1));
	EXPECT_TRUE(rvl_object_id_is_rxid(1ull << 40));
}
