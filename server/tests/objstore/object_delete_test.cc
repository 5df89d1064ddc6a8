// Object deletion requests on the real deletion queues: files first, then
// rows; subsets; objects known only by their row; resources and
// attachments by exact name; failures put objects back and every request
// completes exactly once on the unit that made it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../preload_rerun.h"
#include "object_fixture.h"
#include "objstore/ns_delete.h"
#include "objstore/object_attachment.h"
#include "objstore/object_delete.h"
#include "objstore/object_fork.h"
#include "test_util.h"

namespace fs = std::filesystem;
using rvl_test::AttributeHarness;
using rvl_test::msg;
using rvl_test::Objects;
using rvl_test::Published;
using rvl_test::run_until;

namespace {

struct Outcome {
	int joined = 0;
	rvl_pu_t *joined_on = nullptr;
	std::vector<std::pair<uint64_t, std::string>> errors;
};

void
on_join(void *cl)
{
	auto *o = static_cast<Outcome *>(cl);
	o->joined++;
	o->joined_on = rvl_pu_current();
}

void
on_error(void *cl, rvl_ns_t *, uint64_t id, const rvl_error_t *e)
{
	static_cast<Outcome *>(cl)->errors.emplace_back(id, msg(e));
}

struct Tuples {
	rvl_object_tuples_t *list = nullptr;
	size_t alloclen = 0;
	~Tuples() { free(list); }
	void
	add(uint8_t type, uint64_t id, uint64_t aid = UINT64_MAX,
	    const std::string &name = "")
	{
		rvl_error_t e = {};
		rvl_object_tup_t *t = rvl_object_tuples_append_size(&list,
		    &alloclen, RVL_OBJECT_TUP_SIZE + name.size(), nullptr,
		    nullptr, &e);
		ASSERT_NE(t, nullptr);
		t->type = type;
		t->id = id;
		t->aid = aid;
		t->name_len = (uint16_t)name.size();
		memcpy(t->name, name.data(), name.size());
	}
};

class Deletion : public Objects {
protected:
	void
	SetUp() override
	{
		Objects::SetUp();
		project.columns.insert(
		    {"_delete_reason", "_delete_reason_audit"});
	}

	uint64_t
	stored()
	{
		Published p = submit(
		    RVL_OBJECT_FORMAT_JSON, std::to_string(time(nullptr) - 50));
		EXPECT_TRUE(p.ok) << p.error;
		return p.id;
	}

	std::string
	tx_file(uint64_t id)
	{
		return file_of(id, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON);
	}

	bool
	has_row(uint64_t id)
	{
		std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
		return project.rows.count(id) != 0;
	}

	rvl_object_t *
	loaded(uint64_t id)
	{
		return held(id);
	}

	// Runs one request to its completion; false when init refused it.
	bool
	run(const Tuples &t, uint32_t flags, Outcome *out,
	    std::string *init_error = nullptr)
	{
		rvl_error_t e = {};
		rvl_object_deletion_t *d =
		    rvl_object_delete_init(ns, t.list, flags, &e);
		if (d == nullptr) {
			if (init_error != nullptr)
				*init_error = msg(&e);
			return false;
		}
		rvl_object_delete_callback_set(d, out, on_join, on_error);
		rvl_object_delete_reason_set(d, "user-request", "%s", "tester");
		EXPECT_TRUE(rvl_object_delete_execute(d, &e));
		EXPECT_TRUE(run_until([&] { return out->joined > 0; }));
		// A second answer would come by now.
		EXPECT_TRUE(rvl_test::GracePeriod());
		EXPECT_EQ(out->joined, 1);
		EXPECT_EQ(out->joined_on, rvl_pu_current());
		return true;
	}

	// An attachment of parent written, committed and published (which
	// drops the reference the opener held).
	rvl_object_attachment_t *
	attach(rvl_object_t *parent, const char *name, const std::string &bytes)
	{
		rvl_error_t e = {};
		rvl_object_attachment_t *a =
		    rvl_object_attachment_open(parent, name, this,
		        O_RDWR | O_CREAT | O_EXCL, RVL_OBJECT_F_STAGE, &e);
		EXPECT_NE(a, nullptr) << msg(&e);
		if (a == nullptr)
			return nullptr;
		EXPECT_TRUE(
		    rvl_object_attachment_ctype_set(a, "text/plain", &e));
		rvl_buffer_t *b =
		    rvl_object_buffer_open(&a->fork->obj, O_RDWR | O_CREAT, &e);
		EXPECT_NE(b, nullptr) << msg(&e);
		rvl_buffer_write(
		    b, bytes.data(), bytes.size(), RVL_BUFFER_CURSOR);
		rvl_object_writer_t *w =
		    rvl_object_writer_create(&a->fork->obj, &e);
		bool finalized = false;
		EXPECT_TRUE(rvl_object_publish(
		    &b, &w, nullptr, nullptr, this, &finalized, &e))
		    << msg(&e);
		EXPECT_TRUE(finalized) << "attachments need no indexing";
		return a;
	}

	std::string
	fork_file(uint64_t id, const std::string &name)
	{
		return file_of(id, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_BLOB) +
		    ":" + name;
	}
};

} // namespace

TEST_F(Deletion, AnObjectLosesItsFileAndThenItsRow)
{
	uint64_t id = stored();
	ASSERT_TRUE(fs::exists(tx_file(id)));
	ASSERT_TRUE(has_row(id));
	Tuples t;
	t.add(RVL_OBJECT_T_OBJECT, id);
	Outcome o;
	ASSERT_TRUE(run(t, 0, &o));
	EXPECT_TRUE(o.errors.empty());
	EXPECT_FALSE(fs::exists(tx_file(id)));
	EXPECT_FALSE(has_row(id));
	EXPECT_EQ(rvl_lut_get(&ns->objects, id), nullptr)
	    << "the in-flight marker is gone";
	EXPECT_EQ(events.deleted, 1);
	EXPECT_EQ(rvl_object_index_pending(), 0u);
}

TEST_F(Deletion, SubsetsDecideBetweenFilesAndRows)
{
	struct Case {
		uint32_t flags;
		bool row_kept;
	} cases[] = {
	    {RVL_OBJDEL_F_PHYSICAL, true},
	    {RVL_OBJDEL_F_PHYSICAL | RVL_OBJDEL_F_RVLDB,
	        false}, // both: like neither
	    {0, false},
	};
	for (const Case &c : cases) {
		uint64_t id = stored();
		Tuples t;
		t.add(RVL_OBJECT_T_OBJECT, id);
		Outcome o;
		ASSERT_TRUE(run(t, c.flags, &o)) << c.flags;
		EXPECT_FALSE(fs::exists(tx_file(id))) << c.flags;
		EXPECT_EQ(has_row(id), c.row_kept) << c.flags;
		if (!c.row_kept)
			continue;
		{
			std::lock_guard<std::mutex> g(
			    AttributeHarness::get().mutex());
			auto &row = project.rows[id];
			EXPECT_EQ(std::get<bool>(row["_deleted"]), true);
			EXPECT_EQ(std::get<std::string>(row["_delete_reason"]),
			    "user-request");
			EXPECT_EQ(
			    std::get<std::string>(row["_delete_reason_audit"]),
			    "tester");
		}
		// The row alone goes with the "rvldb" subset.
		Outcome o2;
		uint64_t ids[] = {id};
		rvl_error_t e = {};
		rvl_object_deletion_t *d =
		    rvl_object_delete_ids(ns, 1, ids, RVL_OBJDEL_F_RVLDB, &e);
		ASSERT_NE(d, nullptr) << msg(&e);
		rvl_object_delete_callback_set(d, &o2, on_join, on_error);
		ASSERT_TRUE(rvl_object_delete_execute(d, &e));
		ASSERT_TRUE(run_until([&] { return o2.joined > 0; }));
		EXPECT_FALSE(has_row(id));
		EXPECT_TRUE(o2.errors.empty());
	}
}

TEST_F(Deletion, AnObjectNoLongerLoadedLosesItsRowOnly)
{
	// The periodic sync reads the counter meanwhile.
	uint64_t id = __atomic_load_n(&ns->next_txid, __ATOMIC_ACQUIRE) + 10;
	__atomic_store_n(&ns->next_txid, id + 1, __ATOMIC_RELEASE);
	{
		std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
		project.rows[id]["timestamp"] = (uint64_t)1000;
		project.rows[id]["app"] = std::string("old");
	}
	rvl_lut_del(
	    &ns->objects, id, RVL_NS_INFLIGHT, false); // as after start-up
	Tuples t;
	t.add(RVL_OBJECT_T_OBJECT, id);
	Outcome o;
	ASSERT_TRUE(run(t, 0, &o));
	EXPECT_FALSE(has_row(id));
	EXPECT_TRUE(o.errors.empty());
	EXPECT_EQ(events.deleted, 0) << "nothing was loaded";
}

TEST_F(Deletion, NothingToDeleteIsRefusedAtInit)
{
	uint64_t id = stored();
	Tuples empty;
	Outcome o;
	std::string err;
	rvl_error_t e = {};
	EXPECT_EQ(rvl_object_delete_init(ns, nullptr, 0, &e), nullptr);
	EXPECT_EQ(msg(&e), "No objects specified");

	// The object is already being deleted: a second request finds nothing.
	Tuples t;
	t.add(RVL_OBJECT_T_OBJECT, id);
	rvl_object_deletion_t *first =
	    rvl_object_delete_init(ns, t.list, 0, &e);
	ASSERT_NE(first, nullptr) << msg(&e);
	EXPECT_FALSE(run(t, 0, &o, &err));
	EXPECT_EQ(err, "No such objects");
	EXPECT_EQ(o.joined, 0) << "a refused request calls nothing back";

	// A row-only request for a non-object tuple is refused.
	Tuples r;
	r.add(RVL_OBJECT_T_RESOURCE, id, UINT64_MAX, "json");
	EXPECT_FALSE(run(r, RVL_OBJDEL_F_RVLDB, &o, &err));
	EXPECT_EQ(err, "Invalid RVLDB-only non-object tuple");

	rvl_object_delete_callback_set(first, &o, on_join, on_error);
	ASSERT_TRUE(rvl_object_delete_execute(first, &e));
	ASSERT_TRUE(run_until([&] { return o.joined > 0; }));
	EXPECT_FALSE(fs::exists(tx_file(id)));
}

// The row goes before the file: a file that cannot be removed has its row
// written again from the file. Its unlink fails through the fault shim:
// the case runs again in a child that has it preloaded.
TEST_F(Deletion, AFileThatCannotBeRemovedKeepsItsObjectAndRow)
{
#ifndef FAULT_SHIM_PATH
	GTEST_SKIP() << "built without the fault shim";
#else
	if (dlsym(RTLD_DEFAULT, "rvl_fault_shim_loaded") == nullptr) {
		rvl_test::run_case_with_preload(
		    FAULT_SHIM_PATH, "the fault shim");
		return;
	}
	uint64_t id = stored();
	uint64_t other = stored();
	std::string path = tx_file(id);
	struct armed_fault {
		std::string control;
		~armed_fault()
		{
			unsetenv("RVL_FAULT_CONTROL");
			fs::remove(control);
		}
	} fault{::testing::TempDir() + "deletion-fault-" +
	    std::to_string(getpid())};
	std::ofstream(fault.control)
	    << "unlink " << fs::path(path).filename().string() << " 5\n";
	ASSERT_EQ(setenv("RVL_FAULT_CONTROL", fault.control.c_str(), 1), 0);
	Tuples t;
	t.add(RVL_OBJECT_T_OBJECT, id);
	t.add(RVL_OBJECT_T_OBJECT, other);
	Outcome o;
	ASSERT_TRUE(run(t, 0, &o));
	ASSERT_EQ(o.errors.size(), 1u);
	EXPECT_EQ(o.errors[0].first, id);
	EXPECT_TRUE(fs::exists(path));
	EXPECT_TRUE(run_until([&] { return has_row(id); }))
	    << "the row comes back with the object put back";
	rvl_object_t *back = loaded(id);
	ASSERT_NE(back, nullptr) << "visible again";
	EXPECT_EQ(back->loc.flags & RVL_OBJECT_F_DELETED, 0u);
	EXPECT_EQ(back->context, nullptr);
	// The other object of the request went.
	EXPECT_FALSE(fs::exists(tx_file(other)));
	EXPECT_FALSE(has_row(other));
#endif
}

TEST_F(Deletion, AFailedRowClearLeavesTheRowMarkedDeleted)
{
	uint64_t id = stored();
	project.fail_clear = "fingerprint";
	Tuples t;
	t.add(RVL_OBJECT_T_OBJECT, id);
	Outcome o;
	ASSERT_TRUE(run(t, 0, &o));
	project.fail_clear.clear();
	EXPECT_FALSE(fs::exists(tx_file(id)));
	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	EXPECT_EQ(std::get<bool>(project.rows[id]["_deleted"]), true);
}

TEST_F(Deletion, AttachmentsAndResourcesMatchWholeNamesOnly)
{
	uint64_t id = stored();
	rvl_object_t *parent = loaded(id);
	ASSERT_NE(parent, nullptr);
	rvl_object_attachment_t *log = attach(parent, "log.txt", "hello");
	rvl_object_attachment_t *shot = attach(parent, "shot.png", "PNG");
	ASSERT_NE(log, nullptr);
	ASSERT_NE(shot, nullptr);
	char log_fork[256], shot_fork[256];
	ASSERT_TRUE(rvl_attachment_fork_name(
	    log_fork, sizeof log_fork, log->id, "log.txt"));
	ASSERT_TRUE(rvl_attachment_fork_name(
	    shot_fork, sizeof shot_fork, shot->id, "shot.png"));
	ASSERT_TRUE(fs::exists(fork_file(id, log_fork)));
	uint64_t shot_id = shot->id;
	// A rendering kept beside the object.
	std::ofstream(fork_file(id, "txt")) << "text";
	rvl_error_t e = {};
	rvl_object_resource_t *r =
	    rvl_object_resource_open(parent, "txt", this, RVL_OBJECT_F_TX, &e);
	ASSERT_NE(r, nullptr) << msg(&e);
	rvl_object_resource_close(r, this);

	// Prefixes of the names match nothing.
	Tuples prefixes;
	prefixes.add(RVL_OBJECT_T_ATTACHMENT, id, UINT64_MAX, "log");
	prefixes.add(RVL_OBJECT_T_RESOURCE, id, UINT64_MAX, "tx");
	Outcome o;
	std::string err;
	EXPECT_FALSE(run(prefixes, 0, &o, &err));
	EXPECT_EQ(err, "No such objects");

	Tuples t;
	t.add(RVL_OBJECT_T_ATTACHMENT, id, UINT64_MAX, "log.txt");
	t.add(RVL_OBJECT_T_ATTACHMENT, id, shot_id); // by id
	t.add(RVL_OBJECT_T_RESOURCE, id, UINT64_MAX, "txt");
	ASSERT_TRUE(run(t, 0, &o));
	EXPECT_TRUE(o.errors.empty());
	EXPECT_FALSE(fs::exists(fork_file(id, log_fork)));
	EXPECT_FALSE(fs::exists(fork_file(id, shot_fork)));
	EXPECT_FALSE(fs::exists(fork_file(id, "txt")));
	auto *trace = reinterpret_cast<rvl_trace_t *>(parent);
	EXPECT_EQ(trace->n_attachments, 0u);
	EXPECT_EQ(trace->attachments, nullptr);
	EXPECT_EQ(trace->resources, nullptr);
	EXPECT_TRUE(fs::exists(tx_file(id))) << "the object itself stays";
	EXPECT_TRUE(has_row(id));
}

TEST_F(Deletion, AnObjectTakesItsForksWithIt)
{
	uint64_t id = stored();
	rvl_object_t *parent = loaded(id);
	ASSERT_NE(parent, nullptr);
	rvl_object_attachment_t *a = attach(parent, "core.txt", "bytes");
	ASSERT_NE(a, nullptr);
	char name[256];
	ASSERT_TRUE(
	    rvl_attachment_fork_name(name, sizeof name, a->id, "core.txt"));
	std::ofstream(fork_file(id, "json")) << "{}";
	rvl_error_t e = {};
	rvl_object_resource_t *r =
	    rvl_object_resource_open(parent, "json", this, RVL_OBJECT_F_TX, &e);
	ASSERT_NE(r, nullptr) << msg(&e);
	rvl_object_resource_close(r, this);
	std::string kv =
	    file_of(id, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON) + ":_kv";
	std::ofstream(kv) << "{}";

	Tuples t;
	t.add(RVL_OBJECT_T_OBJECT, id);
	Outcome o;
	ASSERT_TRUE(run(t, 0, &o));
	EXPECT_TRUE(o.errors.empty());
	EXPECT_FALSE(fs::exists(tx_file(id)));
	EXPECT_FALSE(fs::exists(fork_file(id, name)));
	EXPECT_FALSE(fs::exists(fork_file(id, "json")));
	EXPECT_FALSE(fs::exists(kv));
}

TEST_F(Deletion, ManyRequestsCoalesceAndEachCompletesOnce)
{
	std::vector<uint64_t> ids;
	for (int i = 0; i < 12; i++)
		ids.push_back(stored());
	std::vector<Outcome> outs(ids.size());
	rvl_error_t e = {};
	for (size_t i = 0; i < ids.size(); i++) {
		rvl_object_deletion_t *d =
		    rvl_object_delete_ids(ns, 1, &ids[i], 0, &e);
		ASSERT_NE(d, nullptr) << msg(&e);
		rvl_object_delete_callback_set(d, &outs[i], on_join, on_error);
		ASSERT_TRUE(rvl_object_delete_execute(d, &e));
	}
	ASSERT_TRUE(run_until([&] {
		for (auto &o : outs)
			if (o.joined == 0)
				return false;
		return true;
	}));
	EXPECT_TRUE(rvl_test::GracePeriod());
	for (size_t i = 0; i < ids.size(); i++) {
		EXPECT_EQ(outs[i].joined, 1);
		EXPECT_FALSE(fs::exists(tx_file(ids[i])));
		EXPECT_FALSE(has_row(ids[i]));
	}
	EXPECT_EQ(events.deleted, (int)ids.size());
}

TEST(DeletionTuples, TextFormsAndGrowth)
{
	struct Case {
		uint8_t type;
		uint64_t id, aid;
		const char *name;
		const char *text;
	} cases[] = {
	    {RVL_OBJECT_T_OBJECT, 0x1f, UINT64_MAX, "", " 1f"},
	    {RVL_OBJECT_T_RESOURCE, 0x10, UINT64_MAX, "json.gz", " 10:json.gz"},
	    {RVL_OBJECT_T_ATTACHMENT, 0x10, 5, "", " 10:_attachment-5"},
	    {RVL_OBJECT_T_ATTACHMENT, 0x10, UINT64_MAX, "a.log",
	        " 10:_attachment=a.log"},
	};
	for (const Case &c : cases) {
		Tuples t;
		t.add(c.type, c.id, c.aid, c.name);
		char buf[64];
		char *p = buf;
		size_t left = sizeof buf;
		rvl_error_t e = {};
		rvl_object_tup_sprint(
		    reinterpret_cast<rvl_object_tup_t *>(t.list->tuples), &p,
		    &left, &e);
		EXPECT_EQ(std::string(buf, (size_t)(p - buf)), c.text);
	}
	// 4096-byte steps, cleared growth.
	Tuples t;
	t.add(RVL_OBJECT_T_OBJECT, 1);
	EXPECT_EQ(t.alloclen, 4096u);
	for (int i = 0; i < 300; i++)
		t.add(RVL_OBJECT_T_OBJECT, (uint64_t)i);
	EXPECT_EQ(t.list->tuple_count, 301u);
	EXPECT_EQ(t.list->valid_len, 301u * 19u);
	EXPECT_EQ(t.alloclen, 8192u);
}

// Retained objects nobody uses are one packed word each in the object
// table; lookups, deletions and new objects keep working over many of
// them, and the table's memory stays a few bytes per object.
TEST_F(Deletion, IdleObjectsArePackedAndComeBackOnLookup)
{
	constexpr int kObjects = 300;
	std::vector<uint64_t> ids;
	const int64_t before = (int64_t)time(nullptr);
	for (int i = 0; i < kObjects; i++)
		ids.push_back(stored());
	auto slot = [&](uint64_t id) { return rvl_lut_get(&ns->objects, id); };
	// Buffers let go of their objects after a grace period.
	auto settle = [] {
		EXPECT_TRUE(rvl_test::GracePeriod());
		EXPECT_TRUE(rvl_test::GracePeriod());
	};
	settle();
	const int64_t after = (int64_t)time(nullptr);
	auto per_object = [&](size_t n) {
		return (double)rvl_ns_objects_footprint(ns) / (double)n;
	};
	for (uint64_t id : ids) {
		void *v = slot(id);
		ASSERT_TRUE(rvl_ns_slot_packed(v))
		    << id << " refs "
		    << rvl_object_refs(static_cast<rvl_object_t *>(v)) << " buf "
		    << static_cast<rvl_object_t *>(v)->buf;
		struct stat st;
		ASSERT_EQ(stat(tx_file(id).c_str(), &st), 0);
		// The time taken when the file was written: within the
		// writing, and no later than the file's own (its renames
		// came after it), whatever the machine's load.
		int64_t t = rvl_ns_slot_ctime(slot(id));
		EXPECT_GE(t, before);
		EXPECT_LE(t, after);
		EXPECT_LE(t, (int64_t)st.st_ctim.tv_sec + 1);
	}
	// The slots' array only: at most twice the highest id, 8 bytes each.
	EXPECT_LE(per_object(kObjects), 2.0 * sizeof(void *) + 1);

	// The console's listing reads each object's size from its file, and
	// the objects go back to their words.
	char path[512], line[700];
	ASSERT_GT(rvl_ns_path(path, sizeof path, ns, nullptr), 0);
	std::string listing =
	    rvl_test::console(std::string("namespace ls -l ") + path);
	for (uint64_t id : {ids.front(), ids.back()}) {
		struct stat st;
		ASSERT_EQ(stat(tx_file(id).c_str(), &st), 0);
		snprintf(line, sizeof line, "o-- %10luB %s/tx.%04lX.json\n",
		    (unsigned long)st.st_size, path, (unsigned long)id);
		EXPECT_NE(listing.find(line), std::string::npos)
		    << line << listing;
	}
	settle();
	for (uint64_t id : ids)
		ASSERT_TRUE(rvl_ns_slot_packed(slot(id))) << id;

	// A lookup makes the record again; a second one finds the same record;
	// the last close packs it again.
	uint64_t id = ids[7];
	rvl_error_t e = {};
	rvl_object_t *a = rvl_object_open(
	    ns, id, RVL_OBJECT_FORMAT_ANY, 0, 0, this, &e);
	ASSERT_NE(a, nullptr) << msg(&e);
	rvl_object_t *b = rvl_object_open(
	    ns, id, RVL_OBJECT_FORMAT_ANY, 0, 0, this, &e);
	EXPECT_EQ(a, b);
	EXPECT_EQ(slot(id), (void *)a);
	EXPECT_EQ(a->loc.format, RVL_OBJECT_FORMAT_JSON);
	EXPECT_EQ(a->loc.flags & RVL_OBJECT_F_TX, RVL_OBJECT_F_TX);
	EXPECT_EQ(a->loc.name, nullptr);
	ASSERT_TRUE(rvl_object_metadata_load(a, nullptr));
	struct stat st;
	ASSERT_EQ(stat(tx_file(id).c_str(), &st), 0);
	EXPECT_EQ(a->stat.ost_size, st.st_size);
	EXPECT_EQ(rvl_object_open(ns, id, RVL_OBJECT_FORMAT_ANY,
	              O_CREAT | O_EXCL, 0, this, &e),
	    nullptr);
	EXPECT_EQ(msg(&e), "object already exists");
	rvl_object_close(b, this);
	EXPECT_EQ(slot(id), (void *)a) << "still in use";
	rvl_object_close(a, this);
	settle(); // the file read above is let go first
	EXPECT_TRUE(rvl_ns_slot_packed(slot(id)));

	// Deleting every third object, packed or in use.
	rvl_object_t *busy = rvl_object_open(
	    ns, ids[3], RVL_OBJECT_FORMAT_ANY, 0, 0, this, &e);
	ASSERT_NE(busy, nullptr);
	Tuples t;
	std::vector<uint64_t> kept;
	for (size_t i = 0; i < ids.size(); i++) {
		if (i % 3 == 0)
			t.add(RVL_OBJECT_T_OBJECT, ids[i]);
		else
			kept.push_back(ids[i]);
	}
	Outcome o;
	ASSERT_TRUE(run(t, 0, &o));
	EXPECT_TRUE(o.errors.empty());
	EXPECT_EQ(events.deleted, (kObjects + 2) / 3);
	rvl_object_close(busy, this);
	for (size_t i = 0; i < ids.size(); i += 3) {
		EXPECT_FALSE(fs::exists(tx_file(ids[i]))) << ids[i];
		EXPECT_FALSE(rvl_ns_slot_present(slot(ids[i]))) << ids[i];
		EXPECT_EQ(rvl_object_open(ns, ids[i], RVL_OBJECT_FORMAT_ANY, 0,
		              0, this, &e),
		    nullptr);
		EXPECT_EQ(msg(&e), "unknown object");
	}
	for (uint64_t k : kept) {
		rvl_object_t *obj = rvl_object_open(
		    ns, k, RVL_OBJECT_FORMAT_ANY, 0, 0, this, &e);
		ASSERT_NE(obj, nullptr) << k << ": " << msg(&e);
		EXPECT_EQ(obj->loc.id.value, k);
		rvl_object_close(obj, this);
		EXPECT_TRUE(rvl_ns_slot_packed(slot(k))) << k;
	}

	// Churn: as many new objects again, then the table still costs a few
	// bytes per object and every live object is found.
	for (int i = 0; i < kObjects; i++)
		kept.push_back(stored());
	settle();
	EXPECT_LE(per_object(kept.size()), 4.0 * sizeof(void *));
	for (uint64_t k : kept)
		EXPECT_TRUE(rvl_ns_slot_packed(slot(k))) << k;
	EXPECT_EQ(rvl_object_index_pending(), 0u);
}

// A namespace let go (its project's deletion stored) frees its object
// table after a grace period: every id it held is found by nobody, packed
// or not, whatever asks (a lookup, an opening, a deletion); the records in
// memory stay whole for whoever holds them (the sanitizer sees no use after
// free, and no record is left unreachable).
TEST_F(Deletion, ANamespaceLetGoFreesItsTableAndKeepsWhatIsHeld)
{
	constexpr int kObjects = 300;
	std::vector<uint64_t> ids;
	for (int i = 0; i < kObjects; i++)
		ids.push_back(stored());
	EXPECT_TRUE(rvl_test::GracePeriod());
	EXPECT_TRUE(rvl_test::GracePeriod());
	// One record held by the test, one only by its namespace (its
	// attachment keeps it from being packed).
	rvl_object_t *kept = held(ids.front());
	ASSERT_NE(kept, nullptr);
	rvl_object_t *loose = held(ids.back());
	ASSERT_NE(loose, nullptr);
	held_.pop_back();
	ASSERT_NE(attach(loose, "a.log", "line\n"), nullptr);
	rvl_object_close(loose, this);
	EXPECT_TRUE(rvl_test::GracePeriod());
	ASSERT_EQ(rvl_lut_get(&ns->objects, ids.back()), loose);
	ASSERT_GE(rvl_ns_objects_footprint(ns), kObjects * sizeof(void *));

	rvl_ns_let_go(nullptr, ns->loc.name);
	EXPECT_TRUE(rvl_test::GracePeriod());
	EXPECT_TRUE(rvl_test::GracePeriod());
	EXPECT_EQ(rvl_ns_objects_footprint(ns), 0u);
	EXPECT_EQ(ns->objects.items, nullptr);
	rvl_error_t e = {};
	for (uint64_t id : ids) {
		EXPECT_EQ(rvl_lut_get(&ns->objects, id), nullptr) << id;
		EXPECT_EQ(rvl_ns_object_get(ns, id, this), nullptr) << id;
		EXPECT_EQ(rvl_object_open(
		              ns, id, RVL_OBJECT_FORMAT_ANY, 0, 0, this, &e),
		    nullptr)
		    << id;
	}
	Tuples t;
	t.add(RVL_OBJECT_T_OBJECT, ids[1]);
	Outcome o;
	if (run(t, 0, &o))
		EXPECT_EQ(events.deleted, 0);
	EXPECT_TRUE(fs::exists(tx_file(ids[1])));
	// The records stay whole, with their holders' references.
	EXPECT_EQ(rvl_object_refs(kept), 2u);
	EXPECT_EQ(kept->loc.id.value, ids.front());
	EXPECT_EQ(kept->loc.ns, ns);
	EXPECT_GE(rvl_object_refs(loose), 1u);
	EXPECT_EQ(loose->loc.id.value, ids.back());
}

namespace {

// A grace period that never ends by itself: the test runs the deletion set
// when it has changed the table.
std::atomic<void (*)(void *)> deferred_cb{nullptr};
std::atomic<void *> deferred_cl{nullptr};

bool
deferring_gc(void (*cb)(void *), void *cl)
{
	deferred_cl.store(cl);
	deferred_cb.store(cb);
	return true;
}

} // namespace

// The entry of an object taken for deletion holds the in-flight marker
// until the deletion runs. Should it change meanwhile (start-up settles
// in-flight entries as empty; another object may take the id), the
// deletion still removes the object's file and row, and leaves an entry
// that names another object as it is, rather than stopping the process.
// A packed object made again by a lookup finds its file when first asked
// for its size: one whose file is gone says so (ENOENT), for its reader
// to answer it as absent rather than as a failure of the server's.
TEST_F(Deletion, APackedObjectWhoseFileIsGoneSaysSo)
{
	const uint64_t id = stored();
	EXPECT_TRUE(rvl_test::GracePeriod());
	EXPECT_TRUE(rvl_test::GracePeriod());
	ASSERT_TRUE(rvl_ns_slot_packed(rvl_lut_get(&ns->objects, id)));
	ASSERT_EQ(unlink(tx_file(id).c_str()), 0);
	rvl_error_t e = {};
	rvl_object_t *obj =
	    rvl_object_open(ns, id, RVL_OBJECT_FORMAT_ANY, 0, 0, this, &e);
	ASSERT_NE(obj, nullptr) << msg(&e);
	EXPECT_FALSE(rvl_object_metadata_load(obj, &e));
	EXPECT_EQ(rvl_error_code(&e), ENOENT) << msg(&e);
	EXPECT_FALSE(rvl_error_is_client(&e));
	rvl_object_close(obj, this);
}

TEST_F(Deletion, AnEntryChangedBeforeTheDeletionRunsStopsNothing)
{
	void *const other = reinterpret_cast<void *>(uintptr_t{0x10});
	const struct {
		const char *what;
		void *entry; // what the entry holds when the deletion runs
	} cases[] = {
	    {"settled as empty", nullptr},
	    {"taken by another object", other},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		uint64_t id = stored();
		rvl_ns_delete_gc_set(deferring_gc);
		deferred_cb.store(nullptr);
		rvl_error_t e = {};
		Outcome o;
		rvl_object_deletion_t *d =
		    rvl_object_delete_ids(ns, 1, &id, 0, &e);
		ASSERT_NE(d, nullptr) << msg(&e);
		rvl_object_delete_callback_set(d, &o, on_join, on_error);
		ASSERT_TRUE(rvl_object_delete_execute(d, &e));
		ASSERT_TRUE(
		    run_until([&] { return deferred_cb.load() != nullptr; }));
		rvl_ns_delete_gc_set(nullptr);
		ASSERT_EQ(rvl_lut_get(&ns->objects, id), RVL_NS_INFLIGHT);
		ASSERT_TRUE(
		    rvl_lut_del(&ns->objects, id, RVL_NS_INFLIGHT, false));
		if (c.entry != nullptr)
			ASSERT_TRUE(rvl_lut_claim(&ns->objects, id, c.entry));
		deferred_cb.load()(deferred_cl.load());
		EXPECT_TRUE(run_until([&] { return o.joined > 0; }));
		EXPECT_TRUE(rvl_test::GracePeriod());
		EXPECT_EQ(o.joined, 1);
		EXPECT_TRUE(o.errors.empty());
		EXPECT_FALSE(fs::exists(tx_file(id)));
		EXPECT_FALSE(has_row(id));
		EXPECT_EQ(rvl_lut_get(&ns->objects, id), c.entry);
		if (c.entry != nullptr)
			EXPECT_TRUE(
			    rvl_lut_del(&ns->objects, id, c.entry, false));
	}
}
