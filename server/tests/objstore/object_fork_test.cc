// Forks beside objects: resources, "_kv" mutations consumed on the index
// units, attachments (written, listed, loaded asynchronously, named by a
// parent's rxid), start-up processing of files found on disk, the
// sampling decision at commit and the retention commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/cbuf.h"
#include "core/console.h"
#include "services/fork.h"
#include "base/log.h"
#include "objstore/object_attachment.h"
#include "object_fixture.h"
#include "objstore/object_fork.h"
#include "objstore/sampling.h"

namespace fs = std::filesystem;
using rvl_test::AttributeHarness;
using rvl_test::msg;
using rvl_test::Objects;
using rvl_test::Published;
using rvl_test::run_until;

namespace {

// A path that cannot be opened reads as an empty string, so a missing file shows up in the callers
// as a failed comparison or a failed parse, not as an exception.
std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Filled in by loaded_cb. The calls are counted, not flagged, so that a callback run twice for one
// load would fail the tests that expect exactly 1.
struct LoadResult {
	int calls = 0;
	bool success = false;
	bool async = false;
	std::string error;
};

// The tests hand a load the address and size of a LoadResult pointer as its closure. cl therefore
// points at a pointer, and one dereference gives the result to fill; the LoadResult itself must
// outlive the load.
void
loaded_cb(bool success, bool async, void *cl, const rvl_error_t *e)
{
	auto *r = *static_cast<LoadResult **>(cl);
	r->calls++;
	r->success = success;
	r->async = async;
	r->error = msg(e);
}

// PROGUARD objects render through a fork-helper script that upper-cases
// the content into the resource file; ".gz" renderings fail.
const char render_script[] =
    "case \"$2\" in *.gz) exit 1;; esac; tr a-z A-Z < \"$1\" > \"$2\"";

// Indexes the object with the current time as its timestamp, whatever its content. A failed store
// aborts the writer, so the submission fails with the error the store left.
void
text_handler(rvl_object_t *, rvl_object_writer_t *w, rvl_error_t *error)
{
	if (!rvl_object_writer_store_timestamp(
	        w, (uint64_t)time(nullptr), error))
		rvl_object_writer_abort(w);
}

// Has four outcomes: the object itself when no resource is named, the object of a cached resource,
// RVL_OBJECT_MARSHAL_ASYNC once a helper has been given the job, or null with the failure in
// error.
rvl_object_t *
render(rvl_marshal_object_t *target, const char *resource,
    rvl_object_marshal_cb_t *cb, void *closure, size_t closure_len,
    rvl_error_t *error)
{
	rvl_object_t *obj = target->obj;
	if (resource == nullptr)
		return obj;
	// The cache is tried before the state is taken, so a rendering that is already published is
	// answered even while another one of the same object runs.
	rvl_object_resource_t *r = rvl_object_resource_open(
	    obj, resource, nullptr, RVL_OBJECT_F_CACHE_ONLY, error);
	if (r != nullptr)
		return &r->fork->obj;
	// The state bit admits one rendering of an object at a time. From here on, an exit that
	// dispatches nothing must clear it again, or later renderings would be refused as "action in
	// progress". After a successful dispatch it stays set while the helper works.
	if (!rvl_object_state_set(obj, RVL_OBJECT_S_MUTATING)) {
		rvl_error_set(error, "action in progress", EINPROGRESS);
		return nullptr;
	}
	// The 6 is the number of arguments filled in below, argv[0] to argv[5].
	rvl_object_marshal_task_t *t = rvl_object_marshal_task_create(
	    target, resource, cb, closure, closure_len, 6, error);
	if (t == nullptr) {
		rvl_object_state_unset(obj, RVL_OBJECT_S_MUTATING);
		return nullptr;
	}
	// These arrays are static because the arguments are pointers that may be read after this
	// function has returned. Sizes include the final zero byte, which is why the two paths below
	// use strlen plus 1.
	static char sh[] = "/bin/sh", dash_c[] = "-c", name[] = "render";
	t->argv[0] = {sh, sizeof sh};
	t->argv[1] = {dash_c, sizeof dash_c};
	t->argv[2] = {const_cast<char *>(render_script), sizeof render_script};
	// With "sh -c script", the first word after the script becomes $0, so "render" fills that
	// place. The object's path is then $1 and the resource's path $2, as the script reads them.
	t->argv[3] = {name, sizeof name};
	t->argv[4] = {t->path, strlen(t->path) + 1};
	t->argv[5] = {t->resource_path, strlen(t->resource_path) + 1};
	rvl_fork_dispatch_t *dp = rvl_fork_tls_dispatcher(error);
	// When there is no dispatcher or it refuses the job, no completion will run, so what was
	// prepared is undone here. The message is part of the task and has to be released before the
	// task is freed.
	if (dp == nullptr ||
	    !rvl_fork_dispatch(dp, rvl_object_marshal_join, &t->task)) {
		rvl_object_state_unset(obj, RVL_OBJECT_S_MUTATING);
		rvl_fork_dispatch_message_deinit(&t->task);
		free(t->closure);
		free(t->resource);
		free(t);
		return nullptr;
	}
	return RVL_OBJECT_MARSHAL_ASYNC;
}

// Ties both functions to the PROGUARD format. Objects of the JSON format do not get this renderer,
// which the end of the rendering test relies on.
const rvl_object_adapter_t text_adapter = {
    text_handler, RVL_OBJECT_FORMAT_PROGUARD, render};
RVL_OBJECT_ADAPTER(text_adapter);

struct Rendered {
	int calls = 0;
	bool async = false;
	std::string content, type, suffix, encoding, error;
};

// Takes the same kind of closure as loaded_cb, a pointer to a Rendered pointer. A null target
// carries just the error, so the other fields keep their empty defaults.
void
rendered(void *cl, rvl_marshal_object_t *t, bool async, rvl_error_t *e)
{
	auto *r = *static_cast<Rendered **>(cl);
	r->calls++;
	r->async = async;
	r->error = msg(e);
	if (t == nullptr)
		return;
	r->type = t->content_type != nullptr ? t->content_type : "";
	r->suffix = t->suffix != nullptr ? t->suffix : "";
	r->encoding = t->content_encoding != nullptr ? t->content_encoding : "";
	if (t->buf != nullptr) {
		// The whole buffer is copied before it is closed below. A failed read leaves content
		// empty, which the comparison in the test then reports.
		std::string c((size_t)t->buf->size, '\0');
		rvl_error_t re = {};
		if (rvl_buffer_pread(t->buf, c.data(), c.size(), 0, &re))
			r->content = c;
		rvl_buffer_close(t->buf, t);
	}
}

class Forks : public Objects {
protected:
	// Submits a JSON object whose whole body is a number, the time fifty seconds ago, and returns
	// its record held until TearDown. The result is null when the namespace has no such record, so
	// callers assert on it before use.
	rvl_object_t *
	stored(uint64_t *id_out = nullptr)
	{
		Published p = submit(
		    RVL_OBJECT_FORMAT_JSON, std::to_string(time(nullptr) - 50));
		EXPECT_TRUE(p.ok) << p.error;
		if (id_out != nullptr)
			*id_out = p.id;
		return held(p.id);
	}

	// A fork's file lies beside its parent's: the path built from the parent's identifier, then a
	// colon and the fork's name. The state and format passed in are the fork's own and may differ
	// from the parent's; a "txt" resource of a JSON object is a BLOB.
	std::string
	fork_file(const rvl_object_t *parent, uint32_t state,
	    rvl_object_format_t fmt, const std::string &name)
	{
		return file_of(parent->loc.id.value, state, fmt) + ":" + name;
	}

	// Writes bytes into a fork opened for creation and publishes it; false
	// when the publication failed. Waits for indexing when there is some.
	bool
	write_fork(rvl_object_fork_t *fork, const std::string &bytes,
	    std::string *error)
	{
		rvl_error_t e = {};
		rvl_buffer_t *b =
		    rvl_object_buffer_open(&fork->obj, O_RDWR | O_CREAT, &e);
		EXPECT_NE(b, nullptr) << msg(&e);
		if (b == nullptr)
			return false;
		rvl_buffer_write(
		    b, bytes.data(), bytes.size(), RVL_BUFFER_CURSOR);
		rvl_object_writer_t *w =
		    rvl_object_writer_create(&fork->obj, &e);
		Published p;
		bool finalized = false;
		// A true result just means the publication was accepted. Unless it was finalized at once,
		// success is known when the callback has run, so ok is replaced by the callback's verdict
		// and the error comes from there. If it was finalized or refused, the callback is not
		// waited for and the error is the one in e.
		bool ok = rvl_object_publish(
		    &b, &w, rvl_test::published, &p, this, &finalized, &e);
		if (ok && !finalized) {
			EXPECT_TRUE(run_until([&] { return p.called; }));
			ok = p.ok;
			*error = p.error;
		} else {
			*error = msg(&e);
		}
		return ok;
	}

	// Opens a staged attachment, writes it and waits for its publication. Being opened with
	// O_EXCL, a second one of the same name fails. The fork stays open under the fixture's
	// closure.
	rvl_object_attachment_t *
	attach(rvl_object_t *parent, const char *name, const std::string &bytes,
	    const char *ctype = nullptr)
	{
		rvl_error_t e = {};
		rvl_object_attachment_t *a =
		    rvl_object_attachment_open(parent, name, this,
		        O_RDWR | O_CREAT | O_EXCL, RVL_OBJECT_F_STAGE, &e);
		EXPECT_NE(a, nullptr) << msg(&e);
		if (a == nullptr)
			return nullptr;
		// The content type has to be set before write_fork, because publishing writes the metadata
		// behind the data.
		if (ctype != nullptr)
			EXPECT_TRUE(
			    rvl_object_attachment_ctype_set(a, ctype, &e));
		std::string err;
		EXPECT_TRUE(write_fork(a->fork, bytes, &err)) << err;
		return a;
	}

	// Gives an empty string both for a column that is missing and for one that holds no string, so
	// a cleared column compares equal to "". Looking up an unknown id adds an empty row. The
	// harness's mutex is taken here, so a caller must not hold it already.
	std::string
	row_str(uint64_t id, const char *col)
	{
		std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
		auto &row = project.rows[id];
		auto it = row.find(col);
		return it != row.end() &&
		        std::holds_alternative<std::string>(it->second)
		    ? std::get<std::string>(it->second)
		    : "";
	}
};

} // namespace

// A fork's name becomes the tail of a file name, so a separator in it would lead to another
// directory. O_CREAT is passed so that the refusal is due to the name and not to a missing file.
TEST_F(Forks, ForkNamesStayInsideTheirBucket)
{
	rvl_object_t *parent = stored();
	ASSERT_NE(parent, nullptr);
	for (const char *bad : {".", "..", "a/b", "a\\b", ""}) {
		rvl_error_t e = {};
		EXPECT_EQ(rvl_object_fork_open(parent, bad,
		              RVL_OBJECT_FORMAT_BLOB, O_CREAT, 0, this, &e),
		    nullptr)
		    << bad;
		EXPECT_EQ(msg(&e), "Unsupported resource name") << bad;
	}
}

TEST_F(Forks, ResourcesArePublishedOnceAndDeletedByExactName)
{
	rvl_object_t *parent = stored();
	ASSERT_NE(parent, nullptr);
	for (const char *name : {"json", "json.gz", "txt", "txt.gz"})
		EXPECT_TRUE(rvl_object_valid_resource(parent, name)) << name;
	// "jso" and "json.g" are beginnings of valid names; they are refused because names must match
	// in full.
	for (const char *name : {"jso", "json.g", "bin", ""})
		EXPECT_FALSE(rvl_object_valid_resource(parent, name)) << name;
	EXPECT_FALSE(rvl_object_valid_resource(parent, nullptr));

	rvl_error_t e = {};
	EXPECT_EQ(
	    rvl_object_resource_open(parent, "txt", this, RVL_OBJECT_F_TX, &e),
	    nullptr)
	    << "no rendering yet";
	// Deleting a resource that has no file is an error and not a silent success.
	EXPECT_FALSE(rvl_object_delete_resource(parent, "txt", &e));
	EXPECT_EQ(msg(&e), rvl_strerror(ENOENT));

	char path[4096];
	ASSERT_TRUE(rvl_object_resource_path(path, sizeof path, parent, "txt"));
	EXPECT_EQ(std::string(path),
	    fork_file(parent, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_BLOB, "txt"));
	// The temporary stream is destroyed at the end of this statement, which closes the file, so
	// its content is complete before the resource is opened.
	std::ofstream(path) << "rendered";
	rvl_object_resource_t *r =
	    rvl_object_resource_open(parent, "txt", this, RVL_OBJECT_F_TX, &e);
	ASSERT_NE(r, nullptr) << msg(&e);
	// Cached: found again without opening the file.
	rvl_object_resource_t *again = rvl_object_resource_open(
	    parent, "txt", nullptr, RVL_OBJECT_F_CACHE_ONLY, &e);
	EXPECT_EQ(again, r);
	rvl_object_resource_close(r, this);
	// "tx" is the start of "txt". A match on the length of the given name alone would delete the
	// wrong file here.
	EXPECT_FALSE(rvl_object_delete_resource(parent, "tx", &e))
	    << "a prefix is no name";
	EXPECT_TRUE(fs::exists(path));
	EXPECT_TRUE(rvl_object_delete_resource(parent, "txt", &e));
	EXPECT_FALSE(fs::exists(path));
	// An empty list shows that deletion also dropped the cached record, so a later lookup cannot
	// return a resource whose file is gone.
	EXPECT_EQ(reinterpret_cast<rvl_trace_t *>(parent)->resources, nullptr);
}

TEST_F(Forks, ARenderingOfADeletedParentIsRemoved)
{
	rvl_object_t *parent = stored();
	ASSERT_NE(parent, nullptr);
	std::string path =
	    fork_file(parent, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_BLOB, "json");
	std::ofstream(path) << "{}";
	// Marking the flag by hand makes the parent look deleted while its record and file stay in
	// place. The test clears it again at the end, so TearDown closes the object in the state it
	// was stored in.
	__atomic_or_fetch(
	    &parent->loc.flags, RVL_OBJECT_F_DELETED, __ATOMIC_ACQ_REL);
	rvl_error_t e = {};
	EXPECT_EQ(
	    rvl_object_resource_open(parent, "json", this, RVL_OBJECT_F_TX, &e),
	    nullptr);
	EXPECT_EQ(msg(&e), "Parent no longer available");
	EXPECT_FALSE(fs::exists(path));
	__atomic_and_fetch(
	    &parent->loc.flags, ~RVL_OBJECT_F_DELETED, __ATOMIC_ACQ_REL);
}

TEST_F(Forks, MutationsAccumulateInTheKvForkAndComeBackOnReindex)
{
	uint64_t id;
	rvl_object_t *parent = stored(&id);
	ASSERT_NE(parent, nullptr);
	// The expected values are those after the request on the same line. The second request does
	// not mention app, which must stay "one", and it clears version, which submit had stored as
	// "1.0".
	struct Step {
		const char *request;
		const char *app;
		const char *version;
	} steps[] = {
	    {"{\"_set\": {\"app\": \"one\"}}", "one", "1.0"},
	    {"{\"_set\": {\"count\": 3}, \"_clear\": [\"version\"]}", "one",
	        ""},
	};
	for (const Step &s : steps) {
		rvl_error_t e = {};
		rvl_object_fork_t *req = rvl_object_kv_fork_open(parent,
		    O_CREAT | O_EXCL | O_RDWR, RVL_OBJECT_F_STAGE, this, &e);
		ASSERT_NE(req, nullptr) << msg(&e);
		std::string err;
		// write_fork returns after the request has been indexed, so the row can be compared right
		// away without another wait.
		ASSERT_TRUE(write_fork(req, s.request, &err)) << err;
		EXPECT_EQ(row_str(id, "app"), s.app);
		EXPECT_EQ(row_str(id, "version"), s.version);
	}
	{
		// The lock has its own block so that it is released before the rest of the test. std::get
		// throws if the column holds another type, so this also checks that count was stored as an
		// unsigned integer.
		std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
		EXPECT_EQ(std::get<uint64_t>(project.rows[id]["count"]), 3u);
	}
	// The transacted "_kv" fork holds the merged document.
	std::string acc = slurp(
	    fork_file(parent, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON, "_kv"));
	json_object *doc = json_tokener_parse(acc.c_str());
	ASSERT_NE(doc, nullptr) << acc;
	json_object *set;
	ASSERT_TRUE(json_object_object_get_ex(doc, "_set", &set));
	// Two members: app from the first request and count from the second. A fork that was
	// overwritten instead of merged would hold 1.
	EXPECT_EQ(json_object_object_length(set), 2);
	json_object_put(doc);
	EXPECT_FALSE(fs::exists(fork_file(
	    parent, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON, "_kv")));

	// Indexing the object again applies them.
	rvl_error_t e = {};
	// This writer is created to receive the stored mutations and is destroyed without being
	// published, so the row and the files stay as they are.
	rvl_object_writer_t *w = rvl_object_writer_create(parent, &e);
	rvl_object_kv_fork_parent_load(w);
	const char *v;
	size_t len;
	ASSERT_TRUE(rvl_object_writer_str_get(&v, &len, w, "app"));
	EXPECT_EQ(std::string(v, len), "one");
	uint64_t count = 0;
	EXPECT_TRUE(rvl_object_writer_int_get(&count, w, "count"));
	EXPECT_EQ(count, 3u);
	rvl_object_writer_destroy(w);
}

TEST_F(Forks, AttachmentsAreWrittenWithTheirMetadataAndListed)
{
	rvl_object_t *parent = stored();
	ASSERT_NE(parent, nullptr);
	rvl_error_t e = {};
	std::string n220(220, 'n'), n221(221, 'n');
	EXPECT_EQ(rvl_object_attachment_open(parent, n221.c_str(), this,
	              O_RDWR | O_CREAT | O_EXCL, RVL_OBJECT_F_STAGE, &e),
	    nullptr);
	EXPECT_EQ(msg(&e), rvl_strerror(ENAMETOOLONG));
	// A name is refused at once when its file name, in the longest state
	// under this parent's identifier, would pass the disk's 254 characters;
	// the longest name accepted is written, and its file is where it should
	// be. (220 characters never fit beside the bucket, state, id, format
	// and attachment prefix.)
	EXPECT_EQ(rvl_object_attachment_open(parent, n220.c_str(), this,
	              O_RDWR | O_CREAT | O_EXCL, RVL_OBJECT_F_STAGE, &e),
	    nullptr);
	EXPECT_EQ(msg(&e), rvl_strerror(ENAMETOOLONG));
	rvl_object_attachment_t *longest = nullptr;
	std::string fitting;
	// Counting down from 220 makes the first accepted name the longest one. The lower bound ends
	// the loop if no name is accepted, and the assertion after it then fails with the last error.
	for (size_t n = 220; n > 150 && longest == nullptr; n--) {
		fitting.assign(n, 'n');
		longest = rvl_object_attachment_open(parent, fitting.c_str(),
		    this, O_RDWR | O_CREAT | O_EXCL, RVL_OBJECT_F_STAGE, &e);
	}
	ASSERT_NE(longest, nullptr) << msg(&e);
	std::string err;
	ASSERT_TRUE(write_fork(longest->fork, "long", &err)) << err;
	char longest_name[256];
	ASSERT_TRUE(rvl_attachment_fork_name(
	    longest_name, sizeof longest_name, longest->id, fitting.c_str()));
	std::string file = fork_file(
	    parent, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_BLOB, longest_name);
	// Just the first four bytes are compared because the attachment's metadata follows the data in
	// the same file.
	EXPECT_EQ(slurp(file).substr(0, 4), "long");
	// No file is expected in this state; the path is built for its length. Taking off the
	// namespace directory and the ten characters of "/_objects/" leaves the file name, which must
	// use the 254 characters in full.
	std::string reindexed = fork_file(
	    parent, RVL_OBJECT_F_REINDEX, RVL_OBJECT_FORMAT_BLOB, longest_name);
	EXPECT_EQ(
	    reindexed.size() - ns_dir().size() - strlen("/_objects/"), 254u)
	    << "one character more would not fit";

	// The switch is on for this one attachment and turned off straight after it, so that the other
	// tests still meet attachments whose metadata has to be loaded first.
	rvl_object_attachments_loader_done(true);
	rvl_object_attachment_t *a =
	    attach(parent, "log.txt", "hello", "text/plain");
	rvl_object_attachments_loader_done(false);
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(a->flags & RVL_ATTACHMENT_F_LOADED)
	    << "known at once after start-up";
	// The length counts the five bytes of "hello" and leaves out the metadata written behind them.
	EXPECT_EQ(a->data_len, 5u);
	EXPECT_EQ(rvl_object_attachment_open(parent, "log.txt", this,
	              O_RDWR | O_CREAT | O_EXCL, RVL_OBJECT_F_STAGE, &e),
	    nullptr);
	EXPECT_EQ(msg(&e), "attachment name already in use by this object");
	EXPECT_EQ(rvl_object_attachment_open_byid(
	              parent, a->id, nullptr, RVL_OBJECT_F_CACHE_ONLY, &e),
	    a);
	EXPECT_EQ(rvl_object_attachment_open(
	              parent, "log", nullptr, 0, RVL_OBJECT_F_CACHE_ONLY, &e),
	    nullptr);
	EXPECT_EQ(msg(&e), rvl_strerror(ENOENT));
	// The names refused above, as too long or already in use, must not have left a record behind.
	EXPECT_EQ(reinterpret_cast<rvl_trace_t *>(parent)->n_attachments, 2u)
	    << "the longest and log.txt";

	char name[256];
	ASSERT_TRUE(
	    rvl_attachment_fork_name(name, sizeof name, a->id, "log.txt"));
	std::string bytes = slurp(
	    fork_file(parent, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_BLOB, name));
	// The length is given because the text contains zero bytes, which would otherwise end it
	// early: 13 bytes for the name entry and 17 for the content type, 30 in all.
	std::string kv("name:log.txt\0ctype:text/plain\0", 30);
	// The file is data, then metadata, then a 24-byte footer: 5 + 30 + 24 = 59 bytes. The footer's
	// last four bytes are the marker compared below.
	ASSERT_EQ(bytes.size(), 5 + kv.size() + 24);
	EXPECT_EQ(bytes.substr(0, 5), "hello");
	EXPECT_EQ(bytes.substr(5, kv.size()), kv);
	EXPECT_EQ(bytes.substr(bytes.size() - 4), "HctA");

	// Delivery reads the data without its metadata.
	rvl_cbuf_t *out = rvl_cbuf_create(64);
	ASSERT_TRUE(a->fork->ops->read(
	    &out, rvl_object_find_buffer(&a->fork->obj, &e), &e))
	    << msg(&e);
	size_t n;
	EXPECT_EQ(std::string(rvl_cbuf_memory(out, &n), rvl_cbuf_length(out)),
	    "hello");
	rvl_cbuf_destroy(out);
}

TEST_F(Forks, AttachmentsFoundOnDiskLoadTheirMetadataOnTheDiskUnits)
{
	rvl_object_t *parent = stored();
	ASSERT_NE(parent, nullptr);
	// Files as an earlier run left them: one with a version-1 footer, one
	// with a footer whose lengths do not add up.
	auto v1 = [](const std::string &data, const std::string &kv) {
		// Lays out data, metadata and a 16-byte footer. The footer holds the data length at byte
		// 4, the metadata length at 8, the footer's own length at 10 and the marker at 12. For
		// "abc" with 23 bytes of metadata that is 3, 23 and 16, in a file of 42 bytes.
		std::string f = data + kv;
		unsigned char footer[16] = {};
		uint32_t dl = (uint32_t)data.size();
		uint16_t kl = (uint16_t)kv.size(), fl = 16;
		memcpy(footer + 4, &dl, 4);
		memcpy(footer + 8, &kl, 2);
		memcpy(footer + 10, &fl, 2);
		memcpy(footer + 12, "AtcH", 4);
		return f + std::string(reinterpret_cast<char *>(footer), 16);
	};
	char good[256], bad[256];
	ASSERT_TRUE(
	    rvl_attachment_fork_name(good, sizeof good, 0x70, "old.log"));
	ASSERT_TRUE(rvl_attachment_fork_name(bad, sizeof bad, 0x71, "bad.log"));
	std::ofstream(
	    fork_file(parent, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_BLOB, good))
	    << v1("abc", std::string("name:old.log\0ctype:x/y\0", 23));
	std::string broken = v1("abc", std::string("name:bad.log\0", 13));
	// Twelve bytes from the end is byte 4 of the footer, the low byte of the data length on a
	// little-endian machine. It now claims 9 + 13 + 16 = 38 bytes in a file of 32.
	broken[broken.size() - 12] = 9; // data length 9
	// This copy lies beside the first object but is not identified there, so that object's load
	// covers just the good file.
	std::ofstream(
	    fork_file(parent, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_BLOB, bad))
	    << broken;

	rvl_error_t e = {};
	rvl_object_fork_t *f = rvl_object_fork_open(
	    parent, good, RVL_OBJECT_FORMAT_BLOB, 0, 0, this, &e);
	ASSERT_NE(f, nullptr) << msg(&e);
	// Starts as true so that the check below proves the call changed it: an attachment found on
	// disk needs no further processing.
	bool do_process = true;
	ASSERT_TRUE(rvl_object_attachment_fork_identify(f, &do_process));
	EXPECT_FALSE(do_process);
	rvl_object_fork_close(f, this);
	// At this point just the file with id 0x70 has been identified, so the counter must already be
	// at least one past it.
	EXPECT_GE(__atomic_load_n(&ns->max_attach_id, __ATOMIC_ACQUIRE), 0x71u)
	    << "ids found on disk are never handed out";

	// While another load of the object runs, a load is refused at once.
	bool loaded = true;
	LoadResult busy;
	LoadResult *bp = &busy;
	// Taking the state by hand imitates a load in progress. It has to be given back before the
	// real load below, which would be refused otherwise.
	ASSERT_TRUE(
	    rvl_object_state_set(parent, RVL_OBJECT_S_MUTATING_ATTACHMENTS));
	EXPECT_FALSE(rvl_object_attachments_load(
	    parent, &loaded, loaded_cb, &bp, sizeof bp));
	ASSERT_TRUE(
	    rvl_object_state_unset(parent, RVL_OBJECT_S_MUTATING_ATTACHMENTS));
	// A refused load still answers its caller, once and before the call returns, so the result can
	// be checked without waiting.
	EXPECT_EQ(busy.calls, 1);
	EXPECT_FALSE(busy.success);
	EXPECT_FALSE(busy.async);
	EXPECT_EQ(busy.error, "action in progress");

	LoadResult r;
	LoadResult *rp = &r;
	// A true result means the load was accepted. loaded turns false because the metadata must
	// first be read from disk, and the outcome comes through the callback.
	ASSERT_TRUE(rvl_object_attachments_load(
	    parent, &loaded, loaded_cb, &rp, sizeof rp));
	EXPECT_FALSE(loaded);
	ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
	EXPECT_EQ(r.calls, 1);
	EXPECT_TRUE(r.success) << r.error;
	EXPECT_TRUE(r.async);
	rvl_object_attachment_t *a = rvl_object_attachment_open(
	    parent, "old.log", nullptr, 0, RVL_OBJECT_F_CACHE_ONLY, &e);
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(a->flags & RVL_ATTACHMENT_F_LOADED);
	EXPECT_EQ(a->data_len, 3u);
	EXPECT_STREQ(a->ctype, "x/y");
	// Loaded now: answered at once.
	LoadResult now;
	LoadResult *np = &now;
	ASSERT_TRUE(rvl_object_attachments_load(
	    parent, &loaded, loaded_cb, &np, sizeof np));
	EXPECT_TRUE(loaded);
	EXPECT_EQ(now.calls, 1);
	EXPECT_FALSE(now.async);

	// The damaged one fails the whole load of another object.
	uint64_t other_id;
	// A second object is needed because the first one's attachments are loaded by now and would be
	// answered without reading the damaged file.
	rvl_object_t *other = stored(&other_id);
	ASSERT_NE(other, nullptr);
	std::ofstream(
	    fork_file(other, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_BLOB, bad))
	    << broken;
	f = rvl_object_fork_open(
	    other, bad, RVL_OBJECT_FORMAT_BLOB, 0, 0, this, &e);
	ASSERT_NE(f, nullptr);
	ASSERT_TRUE(rvl_object_attachment_fork_identify(f, &do_process));
	rvl_object_fork_close(f, this);
	LoadResult failed;
	LoadResult *fp = &failed;
	ASSERT_TRUE(rvl_object_attachments_load(
	    other, &loaded, loaded_cb, &fp, sizeof fp));
	ASSERT_TRUE(run_until([&] { return failed.calls > 0; }));
	EXPECT_FALSE(failed.success);
	EXPECT_EQ(failed.error, "attachment length mismatch");
	// A failed load must give the state back too, or later loads of this object would be refused
	// as in progress.
	EXPECT_EQ(other->state & RVL_OBJECT_S_MUTATING_ATTACHMENTS, 0u);
}

TEST_F(Forks, AnAttachmentNamedByItsParentsRxidFindsItsParentAfterwards)
{
	rvl_error_t e = {};
	rvl_object_t *obj = rvl_object_open(ns, 0, RVL_OBJECT_FORMAT_JSON,
	    O_RDWR | O_CREAT | O_EXCL, 0, this, &e);
	ASSERT_NE(obj, nullptr);
	// The receipt id is saved now because publication gives the object a new identifier, as the
	// comparison of p.id with rxid confirms.
	uint64_t rxid = obj->loc.id.value;
	rvl_buffer_t *b = rvl_object_buffer_open(obj, O_RDWR | O_CREAT, &e);
	ASSERT_NE(b, nullptr);
	std::string content = std::to_string(time(nullptr));
	rvl_buffer_write(b, content.data(), content.size(), RVL_BUFFER_CURSOR);
	// The attachment arrives before its parent is transacted.
	rvl_object_attachment_t *a = attach(obj, "early.txt", "early");
	ASSERT_NE(a, nullptr);
	char name[256];
	ASSERT_TRUE(
	    rvl_attachment_fork_name(name, sizeof name, a->id, "early.txt"));
	// While the parent has no transaction id, the attachment's file is in the READY state under
	// the receipt id, unlike the TX files of the other tests.
	std::string ready =
	    fork_file(obj, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_BLOB, name);
	EXPECT_TRUE(fs::exists(ready)) << "kept under the parent's rxid";

	rvl_object_writer_t *w = rvl_object_writer_create(obj, &e);
	Published p;
	bool finalized = false;
	ASSERT_TRUE(rvl_object_publish(
	    &b, &w, rvl_test::published, &p, this, &finalized, &e));
	ASSERT_TRUE(run_until([&] { return p.called; }));
	ASSERT_TRUE(p.ok) << p.error;
	EXPECT_NE(p.id, rxid);
	// What a restart does with that file's parent identifier.
	uint64_t id = rxid;
	// The identifier is rewritten in place, from the receipt id to the transaction id. Applying it
	// to a transaction id changes nothing, so a caller need not know which kind it has.
	rvl_object_id_from_oidish(&project, &id);
	EXPECT_EQ(id, p.id);
	uint64_t txid = p.id;
	rvl_object_id_from_oidish(&project, &txid);
	EXPECT_EQ(txid, p.id) << "transaction ids are left alone";
}

TEST_F(Forks, StartUpProcessingDropsStagedFilesAndIndexesReadyOnes)
{
	uint64_t rxid = rvl_ns_allocate(ns);
	std::string staged =
	    file_of(rxid, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_JSON);
	// The file is written without the object code, so its directory may not exist yet; without it
	// the stream would fail silently.
	fs::create_directories(fs::path(staged).parent_path());
	std::ofstream(staged) << "1";
	rvl_error_t e = {};
	rvl_object_t *obj = rvl_object_open(
	    ns, rxid, RVL_OBJECT_FORMAT_JSON, 0, RVL_OBJECT_F_STAGE, this, &e);
	ASSERT_NE(obj, nullptr) << msg(&e);
	rvl_object_load(obj, this);
	EXPECT_FALSE(fs::exists(staged));

	uint64_t rxid2 = rvl_ns_allocate(ns);
	std::string ready =
	    file_of(rxid2, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON);
	fs::create_directories(fs::path(ready).parent_path());
	std::ofstream(ready) << std::to_string(time(nullptr) - 5);
	obj = rvl_object_open(
	    ns, rxid2, RVL_OBJECT_FORMAT_JSON, 0, RVL_OBJECT_F_READY, this, &e);
	ASSERT_NE(obj, nullptr) << msg(&e);
	rvl_object_load(obj, this);
	// Checked without waiting: the load has to finish its work before it returns.
	EXPECT_FALSE(fs::exists(ready));
	EXPECT_FALSE(fs::exists(
	    file_of(rxid2, RVL_OBJECT_F_REINDEX, RVL_OBJECT_FORMAT_JSON)));
	// One creation for two loaded files: the staged one is dropped without being announced as a
	// stored object.
	EXPECT_EQ(events.created, 1);
	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	bool found = false;
	// The row is keyed by a transaction id the test does not know, so it is found through its
	// "_rxid" column, and its key then gives the name of the final file.
	for (auto &[row, cols] : project.rows)
		if (cols.count("_rxid") &&
		    std::get<uint64_t>(cols["_rxid"]) == rxid2) {
			found = true;
			EXPECT_TRUE(fs::exists(file_of(
			    row, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON)));
		}
	EXPECT_TRUE(found);
}

TEST_F(Forks, SampledOutSubmissionsAreDiscardedWithTheirReason)
{
	json_object *conf =
	    json_tokener_parse("{\"sampling\": {\"type\": \"backoff\", "
	                       "\"object_attributes\": [\"app\"]}}");
	rvl_sampling_subsystem_init(conf);
	rvl_object_sampling_attributes_init(conf);
	json_object_put(conf);
	// The fixture's columns do not include this one, and the row's reason is checked at the end of
	// the test.
	project.columns.insert("_delete_reason");
	rvl_error_t e = {};
	project.dict["app"]["demo"] = 0;
	project.set = rvl_object_sampling_set_create(&project, &e);
	ASSERT_NE(project.set, nullptr) << msg(&e);
	// The default backoff takes three events of a group at once.
	std::vector<Published> runs;
	// None of the four sets app, so they fall into the same sampling group. Each submit overwrites
	// the fixture's rxid, which therefore holds the fourth one's after the loop.
	for (int i = 0; i < 4; i++)
		runs.push_back(submit(
		    RVL_OBJECT_FORMAT_JSON, std::to_string(time(nullptr))));
	rvl_object_sampling_attributes_init(nullptr);
	rvl_sampling_set_t *set = project.set;
	{
		// The project lets go of the set under the harness's mutex before the set is destroyed, so
		// that code reading the project under that mutex cannot pick up a freed set.
		std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
		project.set = nullptr;
	}
	rvl_sampling_set_destroy(set);
	for (int i = 0; i < 3; i++) {
		EXPECT_TRUE(runs[i].ok) << i;
		EXPECT_TRUE(fs::exists(file_of(
		    runs[i].id, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON)));
	}
	// The fourth keeps its rxid and loses its file; its row says why.
	EXPECT_TRUE(runs[3].called);
	// The three accepted objects have their files under transaction ids; this one was not given a
	// new identifier.
	EXPECT_EQ(runs[3].id, rxid);
	EXPECT_FALSE(fs::exists(
	    file_of(rxid, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON)));
	std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
	int marked = 0;
	for (auto &[row, cols] : project.rows) {
		if (!cols.count("_rxid") ||
		    std::get<uint64_t>(cols["_rxid"]) != rxid)
			continue;
		EXPECT_EQ(std::get<bool>(cols["_deleted"]), true);
		EXPECT_EQ(
		    std::get<std::string>(cols["_delete_reason"]), "sampling");
		marked++;
	}
	// Exactly one row: the discarded submission is still recorded, and recorded once.
	EXPECT_EQ(marked, 1);
}

TEST_F(Forks, RetainCommandsApplyWordsInOrderUntilOneFails)
{
	uint32_t saved = rvl_object_retain_success();
	rvl_console_session_t *s = rvl_console_session_create();
	// The mask carries over from line to line. "-all vxt json" gives 3. The next line removes
	// json, leaving 1, and stops at "bogus" before it reaches minidump. The last line adds 4 and
	// gives 5; had the failed line been rolled back, it would give 7.
	struct Case {
		const char *line;
		const char *out;
	} cases[] = {
	    {"retain_success",
	        "Usage: retain_success <[-]type> ... <[-]type>\n"},
	    {"retain_failed", "Usage: retain_failed <[-]type> ... <[-]type>\n"},
	    {"retain_success -all vxt json", ":: New retain flags: 3\n"},
	    {"retain_success -json bogus minidump",
	        ":: ERROR: invalid retain_failed flag\n"},
	    {"retain_success minidump", ":: New retain flags: 5\n"},
	};
	for (const Case &c : cases) {
		rvl_cbuf_t **buf = rvl_console_buffer(s);
		// The session's buffer keeps the output of earlier commands, so just what was added after
		// this length is compared. The memory is fetched again after the command, since appending
		// may move it.
		size_t before = rvl_cbuf_length(*buf);
		rvl_console_execute(s, c.line);
		size_t n;
		const char *m = rvl_cbuf_memory(*buf, &n);
		EXPECT_EQ(
		    std::string(m + before, rvl_cbuf_length(*buf) - before),
		    c.out)
		    << c.line;
	}
	// Put the mask back for the other tests.
	rvl_console_execute(s, "retain_success -all");
	rvl_console_session_destroy(s);
	// The line above clears the mask, which restores it just if it was 0 at the start; the
	// assertion checks that.
	ASSERT_EQ(saved, 0u);
	EXPECT_EQ(rvl_object_retain_success(), 0u);
}

TEST_F(Forks, RenderingsRunThroughAForkHelperAndAreKept)
{
	// The fork helpers are started once per program, so a repeated run of this test must not start
	// them again.
	static bool helpers;
	if (!helpers) {
		json_object *conf = json_tokener_parse("{\"fork\": 1}");
		rvl_fork_subsystem_init(conf);
		json_object_put(conf);
		helpers = true;
	}
	Published p = submit(RVL_OBJECT_FORMAT_PROGUARD, "hello world");
	ASSERT_TRUE(p.ok) << p.error;
	rvl_object_t *obj = held(p.id);
	ASSERT_NE(obj, nullptr);

	Rendered first, busy, cached, failed, plain;
	// The callback receives the address of a copy or of the pointer itself, so the results are
	// reached through these pointers and must stay in scope until the callbacks have run.
	Rendered *fp = &first, *bp = &busy, *cp = &cached, *xp = &failed,
	         *pp = &plain;
	EXPECT_EQ(rvl_object_marshal(obj, "txt", rendered, &fp, sizeof fp),
	    RVL_OBJECT_MARSHAL_ASYNC);
	// A second request while the rendering runs.
	EXPECT_EQ(
	    rvl_object_marshal(obj, "txt", rendered, &bp, sizeof bp), nullptr);
	EXPECT_EQ(busy.calls, 1);
	EXPECT_EQ(busy.error, "action in progress");
	// The limit is raised because a helper has to start a shell before the rendering can finish.
	ASSERT_TRUE(run_until([&] { return first.calls > 0; }, 30000));
	EXPECT_TRUE(first.async);
	EXPECT_EQ(first.content, "HELLO WORLD") << first.error;
	EXPECT_EQ(first.type, "text/plain");
	EXPECT_EQ(first.suffix, "txt");
	EXPECT_EQ(first.encoding, "");

	// Kept: answered at once from the published resource.
	EXPECT_NE(
	    rvl_object_marshal(obj, "txt", rendered, &cp, sizeof cp), nullptr);
	EXPECT_EQ(cached.calls, 1);
	EXPECT_FALSE(cached.async);
	EXPECT_EQ(cached.content, "HELLO WORLD");

	// The script exits with 1 for names ending in ".gz", so this rendering starts normally and
	// fails in the helper. The callback still gets the type, suffix and encoding derived from the
	// name, with no content.
	EXPECT_EQ(rvl_object_marshal(obj, "json.gz", rendered, &xp, sizeof xp),
	    RVL_OBJECT_MARSHAL_ASYNC);
	ASSERT_TRUE(run_until([&] { return failed.calls > 0; }, 30000));
	EXPECT_EQ(failed.error, "serialization has failed");
	EXPECT_EQ(failed.content, "");
	EXPECT_EQ(failed.type, "application/json");
	EXPECT_EQ(failed.suffix, "json");
	EXPECT_EQ(failed.encoding, "gzip");
	// The state must be free after a failed rendering as well, or the object could not be rendered
	// again.
	EXPECT_EQ(obj->state & RVL_OBJECT_S_MUTATING, 0u);

	// No resource: the object itself.
	EXPECT_EQ(
	    rvl_object_marshal(obj, nullptr, rendered, &pp, sizeof pp), obj);
	EXPECT_EQ(plain.suffix, "bin");
	EXPECT_EQ(plain.content, "hello world");

	// JSON objects have no renderer.
	Published j =
	    submit(RVL_OBJECT_FORMAT_JSON, std::to_string(time(nullptr)));
	rvl_object_t *jo = held(j.id);
	ASSERT_NE(jo, nullptr);
	Rendered none;
	Rendered *np = &none;
	EXPECT_EQ(
	    rvl_object_marshal(jo, "txt", rendered, &np, sizeof np), nullptr);
	EXPECT_EQ(none.error, "unsupported operation");
}

namespace {

struct Delivered {
	int calls = 0;
	bool async = false;
	std::string content, type, filename, error;
};

// Unlike rendered, this reads the target on failures too, where its buffer is null; the error is
// recorded before that check so the test can see it.
void
delivered(void *cl, rvl_marshal_object_t *t, bool async, rvl_error_t *e)
{
	auto *d = *static_cast<Delivered **>(cl);
	d->calls++;
	d->async = async;
	d->error = msg(e);
	if (t->buf == nullptr)
		return;
	d->type = t->content_type != nullptr ? t->content_type : "";
	d->filename = t->filename != nullptr ? t->filename : "";
	rvl_cbuf_t *out = rvl_cbuf_create(64);
	rvl_error_t re = {};
	if (rvl_buffer_read_cbuf(&out, t->buf, &re)) {
		size_t n;
		d->content.assign(
		    rvl_cbuf_memory(out, &n), rvl_cbuf_length(out));
	}
	rvl_cbuf_destroy(out);
	rvl_buffer_close(t->buf, t);
}

} // namespace

TEST_F(Forks, AttachmentsAreDeliveredWithoutTheirMetadata)
{
	rvl_object_t *parent = stored();
	ASSERT_NE(parent, nullptr);
	// Written by an earlier run: not loaded yet.
	char name[256];
	ASSERT_TRUE(
	    rvl_attachment_fork_name(name, sizeof name, 0x90, "dump.txt"));
	// Builds the file the way a finished attachment looks: seven bytes of data, then the trailer,
	// which is told that length so that a reader can tell the two apart.
	rvl_cbuf_t *file = rvl_cbuf_create(64);
	rvl_cbuf_append(&file, "payload", 7);
	rvl_error_t e = {};
	ASSERT_TRUE(rvl_attachment_trailer_build(
	    &file, "dump.txt", "text/x-log", 7, &e));
	size_t n;
	std::ofstream(
	    fork_file(parent, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_BLOB, name))
	    << std::string(rvl_cbuf_memory(file, &n), rvl_cbuf_length(file));
	rvl_cbuf_destroy(file);
	rvl_object_fork_t *f = rvl_object_fork_open(
	    parent, name, RVL_OBJECT_FORMAT_BLOB, 0, 0, this, &e);
	ASSERT_NE(f, nullptr) << msg(&e);
	bool do_process;
	ASSERT_TRUE(rvl_object_attachment_fork_identify(f, &do_process));
	rvl_object_fork_close(f, this);

	Delivered first, again, missing;
	Delivered *fp = &first, *ap = &again, *mp = &missing;
	// Asked by id, with no name. The metadata has not been read yet, so the delivery must load it
	// first and answers through the callback later.
	EXPECT_EQ(rvl_object_attachment_marshal(
	              parent, 0x90, nullptr, 0, delivered, &fp, sizeof fp),
	    RVL_OBJECT_MARSHAL_ASYNC);
	ASSERT_TRUE(run_until([&] { return first.calls > 0; }));
	EXPECT_TRUE(first.async);
	EXPECT_EQ(first.content, "payload") << first.error;
	EXPECT_EQ(first.type, "text/x-log");
	EXPECT_EQ(first.filename, "dump.txt");
	EXPECT_EQ(parent->state & RVL_OBJECT_S_MUTATING_ATTACHMENTS, 0u);

	// Asked by name, with 0 as the id. The first delivery loaded the metadata, so this one is
	// answered before the call returns.
	EXPECT_NE(rvl_object_attachment_marshal(
	              parent, 0, "dump.txt", 0, delivered, &ap, sizeof ap),
	    nullptr);
	EXPECT_EQ(again.calls, 1);
	EXPECT_FALSE(again.async);
	EXPECT_EQ(again.content, "payload");

	// "dump" is the beginning of "dump.txt" and must not match it. The callback still runs once,
	// with the error.
	EXPECT_EQ(rvl_object_attachment_marshal(
	              parent, 0, "dump", 0, delivered, &mp, sizeof mp),
	    nullptr);
	EXPECT_EQ(missing.calls, 1);
	EXPECT_EQ(missing.error, rvl_strerror(ENOENT));
}
