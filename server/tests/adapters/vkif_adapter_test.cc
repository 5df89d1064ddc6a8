// The snapshot adapter, driven the way the object store drives it: a
// published object, its writer, and the adapter found in the linker set;
// then its attachments listed and read back.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../callstack/callstack_fixture.h"
#include "../objstore/attribute_harness.h"
#include "adapter_lookup.h"
#include "services/buffer.h"
#include "base/config.h"
#include "objstore/object.h"
#include "objstore/object_attachment.h"
#include "objstore/object_writer.h"
#include "vostrak/vkif.h"
#include "vkif_writer.h"

using namespace rvl_test;

namespace {

const rvl_object_adapter_t *
vkif_adapter()
{
	return adapter_of(RVL_OBJECT_FORMAT_VXT);
}

struct Indexed {
	bool aborted = false;
	std::string error;
	bool client = false; // the failure marked the snapshot's
	int errnum = 0;
	std::vector<std::pair<std::string, std::string>>
	    values; // in store order
	std::string signature;
	uint64_t timestamp = 0;

	std::string
	value(const std::string &name) const
	{
		for (const auto &v : values)
			if (v.first == name)
				return v.second;
		return "(absent)";
	}
};

struct Project {
	FakeProject fake;
	rvl_test::Rules rules;
	int ns_tag = 0;
	rvl_ns_t *
	ns()
	{
		return reinterpret_cast<rvl_ns_t *>(&ns_tag);
	}

	Project()
	{
		AttributeHarness::get().install();
		AttributeHarness::get().bind(ns(), &fake);
		// The project record is `fake`, the first member.
		rvl_callstack_project_rules_set(
		    [](void *p) -> rvl_callstack_rules_t * {
			    return reinterpret_cast<Project *>(p)->rules.list;
		    });
		rvl_error_t e = {};
		EXPECT_TRUE(vkif_adapter()->init(&e));
	}
};

// A snapshot object over an exact-size heap copy of its bytes.
struct Snapshot {
	rvl_trace_t trace = {};
	std::string bytes;
	rvl_buffer_ephemeral_t eb = {};

	Snapshot(Project &p, std::string file) : bytes(std::move(file))
	{
		pthread_mutex_init(&trace.lock, nullptr);
		rvl_object_t *obj = &trace.obj;
		obj->refs.count = 1; // the test's own
		obj->loc.ns = p.ns();
		obj->loc.format = RVL_OBJECT_FORMAT_VXT;
		obj->loc.id.value = 7;
		rvl_buffer_init(
		    &eb.buf, obj, nullptr, &rvl_buffer_ephemeral_ops);
		eb.buf.refs = 100; // never released through the runtime here
		eb.buf.size = (int64_t)bytes.size();
		eb.backing = bytes.data();
		obj->buf = &eb.buf;
	}
	~Snapshot()
	{
		auto *a =
		    static_cast<rvl_object_attachment_t *>(trace.attachments);
		while (a != nullptr) {
			rvl_object_attachment_t *next = a->next;
			free(a->name);
			free(a->ctype);
			free(a);
			a = next;
		}
		pthread_mutex_destroy(&trace.lock);
	}
	// The handler evicts the cached buffer: put it back for the next use.
	void
	restore()
	{
		trace.obj.buf = &eb.buf;
	}

	Indexed
	index()
	{
		restore();
		rvl_object_writer_t *w =
		    rvl_object_writer_create(&trace.obj, nullptr);
		rvl_error_t e = {};
		vkif_adapter()->handler(&trace.obj, w, &e);
		Indexed out;
		out.aborted =
		    rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_ABORT);
		if (out.aborted) {
			out.error = rvl_error_message(&e) != nullptr
			    ? rvl_error_message(&e)
			    : "";
			out.client = rvl_error_is_client(&e);
			out.errnum = rvl_error_code(&e);
		}
		rvl_object_writer_kv_t *kv;
		STAILQ_FOREACH(kv, &w->values, linkage)
		{
			std::string v = kv->type == RVL_OBJECT_WRITER_T_STR
			    ? std::string(kv->data.s, kv->val_len)
			    : std::to_string(kv->data.u);
			out.values.emplace_back(kv->key, v);
		}
		out.signature = w->signature;
		out.timestamp = w->timestamp;
		w->obj->loc.format =
		    RVL_OBJECT_FORMAT_BLOB; // no finalize to run
		rvl_object_writer_destroy(w);
		trace.obj.loc.format = RVL_OBJECT_FORMAT_VXT;
		return out;
	}

	// Loads the attachment list; name, size and content of each, in id order.
	bool
	attachments(
	    std::map<uint64_t, std::pair<std::string, std::string>> &out,
	    std::string &error)
	{
		restore();
		rvl_error_t e = {};
		bool ok = vkif_adapter()->load_attachments(&trace.obj, &e);
		if (!ok)
			error = rvl_error_message(&e);
		for (auto *a = static_cast<rvl_object_attachment_t *>(
		         trace.attachments);
		     a != nullptr; a = a->next) {
			restore();
			rvl_buffer_t *b = nullptr;
			rvl_error_t le = {};
			std::string content = "(unreadable)";
			if (vkif_adapter()->load_attachment(
			        &trace.obj, a, &b, &le)) {
				EXPECT_EQ((uint64_t)b->size, a->data_len);
				void *m = b->ops->map_cb(b, 0, &le);
				content.assign(static_cast<const char *>(m),
				    (size_t)b->size);
				b->ops->reclaim_cb(b);
				free(b);
			}
			out[a->id] = {a->name, content};
		}
		return ok;
	}
};

vkif_test::Writer
full_snapshot()
{
	vkif_test::Writer w;
	w.signature(
	     R"({"frame":["a","b/c"],"module":["/lib/x.so"],"source":["s.c"]})")
	    .signature("ignored second string")
	    .symbol(1, 1, "a")
	    .symbol(2, 0, "b")
	    .classifier(" crash")
	    .classifier("oom")
	    .label("label", "data")
	    .tag("t1")
	    .kv("region", "west")
	    .kv("build", "42")
	    .kv_int("ignored", 5)
	    .message(VKIF_SECTION_METADATA,
	        vkif_test::metadata_message([](Metadata *m) {
		        m->has_fault_address = true;
		        m->fault_address = 0xdead;
		        m->has_fault_set = true;
		        m->fault_set = true;
	        }),
	        VKIF_COMPRESSION_BZIP2);
	w.header.time = 1700000123;
	for (size_t i = 0; i < sizeof w.header.sig; i++)
		w.header.sig[i] = (uint8_t)(0xf0 + i);
	return w;
}

TEST(VkifAdapter, IndexesStatisticsSignatureClassifiersAndAttributes)
{
	ASSERT_NE(vkif_adapter(), nullptr);
	Project p;
	Snapshot s(p, full_snapshot().bytes());
	Indexed r = s.index();
	ASSERT_FALSE(r.aborted) << r.error;

	// The statistics in their order: the metadata writer gives field n the
	// value 1000 + n, and the statistics fields are numbered 12 to 50 in
	// this order; "vm.data.size" is not carried by the file.
	const char *ints[] = {"descriptor.count", "vm.data.size", "vm.vma.peak",
	    "vm.vma.size", "vm.locked.size", "vm.rss.peak", "vm.rss.size",
	    "vm.stack.size", "vm.shared.size", "vm.pte.size", "vm.swap.size",
	    "sched.cs.voluntary", "sched.cs.involuntary", "system.memory.total",
	    "system.memory.free", "system.memory.buffers",
	    "system.memory.cached", "system.memory.swap.cached",
	    "system.memory.active", "system.memory.inactive",
	    "system.memory.swap.total", "system.memory.swap.free",
	    "system.memory.dirty", "system.memory.writeback",
	    "system.memory.slab", "system.memory.vmalloc.total",
	    "system.memory.vmalloc.used", "system.memory.vmalloc.chunk",
	    "cpu.user", "cpu.nice", "cpu.kernel", "cpu.idle", "cpu.iowait",
	    "cpu.irq", "cpu.softirq", "cpu.context", "cpu.boottime",
	    "cpu.process.count", "cpu.process.running", "cpu.process.blocked"};
	ASSERT_GE(r.values.size(), std::size(ints) + 5);
	uint64_t expect = 1012;
	for (size_t i = 0; i < std::size(ints); i++) {
		EXPECT_EQ(r.values[i].first, ints[i]);
		EXPECT_EQ(
		    r.values[i].second, i == 1 ? "0" : std::to_string(expect++))
		    << ints[i];
	}
	std::vector<std::pair<std::string, std::string>> rest(
	    r.values.begin() + std::size(ints), r.values.end());
	std::vector<std::pair<std::string, std::string>> want = {
	    {"uname.release", "rel"},
	    {"uname.machine", "mach"},
	    {"uname.version", "ver"},
	    {"uname.sysname", "sys"},
	    {"fault.address", std::to_string(0xdead)},
	    // json-c's spaced form, which writes '/' as "\/".
	    {"callstack", R"({ "frame": [ "a", "b\/c" ] })"},
	    {"classifiers", "crash oom"},
	    {"region", "west"},
	    {"build", "42"},
	};
	EXPECT_EQ(rest, want);

	std::string sig;
	for (int i = 0; i < 32; i++) {
		char hex[8];
		snprintf(hex, sizeof hex, "%02x", (0xf0 + i) & 0xff);
		sig += hex;
	}
	EXPECT_EQ(r.signature, sig);
	EXPECT_EQ(r.timestamp, 1700000123u);
}

TEST(VkifAdapter, VerboseCallstackAndSectionsThatStoreNothing)
{
	Project p;
	bool verbose = rvl_config_callstack_verbose;
	rvl_config_callstack_verbose = true;
	Indexed r = Snapshot(p, full_snapshot().bytes()).index();
	rvl_config_callstack_verbose = verbose;
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(
	    r.value("callstack.modules"), R"({ "frame": [ "\/lib\/x.so" ] })");
	EXPECT_EQ(r.value("callstack.files"), R"({ "frame": [ "s.c" ] })");

	// Signature JSON without frames, an empty classifier section, and no
	// fault address: accepted, with none of those attributes.
	vkif_test::Writer w;
	w.signature(R"({"key":"k1"})")
	    .message(VKIF_SECTION_METADATA, vkif_test::metadata_message(),
	        VKIF_COMPRESSION_SNAPPY);
	r = Snapshot(p, w.bytes()).index();
	ASSERT_FALSE(r.aborted) << r.error;
	for (const char *absent : {"callstack", "classifiers", "fault.address"})
		EXPECT_EQ(r.value(absent), "(absent)") << absent;
	EXPECT_EQ(r.signature, std::string(64, '0'));
	// Signature JSON that is no longer JSON: no checksum covers the raw
	// text, so that is how its damage shows, and it is refused.
	vkif_test::Writer d;
	d.signature("{not json")
	    .message(VKIF_SECTION_METADATA, vkif_test::metadata_message(),
	        VKIF_COMPRESSION_SNAPPY);
	testing::internal::CaptureStderr();
	r = Snapshot(p, d.bytes()).index();
	testing::internal::GetCapturedStderr();
	EXPECT_TRUE(r.aborted);
	EXPECT_EQ(r.error,
	    "damaged snapshot: its signature_json section does not read");
}

// Hostile and broken snapshots end in a refusal, never a hang or a read
// outside the object.
TEST(VkifAdapter, RefusesBrokenSnapshots)
{
	Project p;
	const std::string good = full_snapshot().bytes();
	auto edit = [&](const std::function<void(vkif_header_t &)> &f) {
		std::string b = good;
		vkif_header_t h;
		memcpy(&h, b.data(), sizeof h);
		f(h);
		memcpy(b.data(), &h, sizeof h);
		return b;
	};
	std::string unterminated = [] {
		vkif_test::Writer w;
		w.message(VKIF_SECTION_METADATA, vkif_test::metadata_message(),
		    VKIF_COMPRESSION_NONE);
		w.section(VKIF_SECTION_CLASSIFIERS, VKIF_SECTION_CLASSIFIERS, 0,
		    0, std::string("no terminator"));
		return w.bytes();
	}();
	std::string bomb = [] {
		// 80 MiB of zeros: beyond what a metadata section may decode to.
		vkif_test::Writer w;
		w.message(VKIF_SECTION_METADATA, std::string(80u << 20, '\0'),
		    VKIF_COMPRESSION_BZIP2);
		return w.bytes();
	}();
	struct {
		const char *what;
		std::string bytes;
		std::string error;
	} cases[] = {
	    {"empty", "", "zero-length object"},
	    {"shorter than its header", good.substr(0, 329),
	        "truncated snapshot header"},
	    {"no metadata", vkif_test::Writer().bytes(),
	        "failed to deserialize metadata"},
	    {"metadata past the end", edit([](vkif_header_t &h) {
		     h.section_table[VKIF_SECTION_METADATA].start_byte =
		         UINT64_MAX - 4;
	     }),
	        "metadata section out of bounds"},
	    {"metadata longer than the object", edit([](vkif_header_t &h) {
		     h.section_table[VKIF_SECTION_METADATA].len = UINT64_MAX;
	     }),
	        "metadata section out of bounds"},
	    {"decompression bomb", bomb, "failed to deserialize metadata"},
	    {"string running into the next section", unterminated,
	        "damaged snapshot: its classifiers section does not read"},
	    {"selected section past the end", edit([](vkif_header_t &h) {
		     h.section_table[VKIF_SECTION_KV_STRINGS].len += 1000;
	     }),
	        "damaged snapshot: its kv_strings section does not read"},
	};
	testing::internal::CaptureStderr();
	for (const auto &c : cases) {
		Indexed r = Snapshot(p, c.bytes).index();
		EXPECT_TRUE(r.aborted) << c.what;
		EXPECT_EQ(r.error, c.error) << c.what;
		// Refused for their bytes: the client's.
		EXPECT_TRUE(r.client) << c.what;
	}
	testing::internal::GetCapturedStderr();

	// A fork is never a snapshot; refused with a message all the same.
	Snapshot fork(p, good);
	fork.trace.obj.loc.name = "_kv";
	Indexed f = fork.index();
	EXPECT_TRUE(f.aborted);
	EXPECT_EQ(f.error, "unexpected fork");

	// A table id of 64 or more is passed over, not handed out again.
	std::string aliased = edit([](vkif_header_t &h) {
		h.section_table[VKIF_SECTION_LABELS].id =
		    64 + VKIF_SECTION_CLASSIFIERS;
	});
	Indexed r = Snapshot(p, aliased).index();
	EXPECT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.value("classifiers"), "crash oom");
}

TEST(VkifAdapter, AttachedFilesBecomeInlineAttachments)
{
	Project p;
	const std::string big(100000, 'z');
	vkif_test::Writer w = full_snapshot();
	w.attach("/var/log/app.log", "", "log text", VKIF_COMPRESSION_NONE)
	    .logs({"tool said this"}, VKIF_COMPRESSION_NONE)
	    .attach("core.txt", "/tmp/link", big, VKIF_COMPRESSION_BZIP2)
	    .attach("cfg.ini", "", "a=1\n", VKIF_COMPRESSION_SNAPPY);
	std::string file = w.bytes();
	std::map<uint64_t, std::pair<std::string, std::string>> got;
	std::string error;
	{
		Snapshot s(p, file);
		EXPECT_TRUE(s.attachments(got, error)) << error;
	}
	// The logs are not a file: skipped, and the numbering goes on from 0
	// over the files alone; names lose their directories.
	std::map<uint64_t, std::pair<std::string, std::string>> want = {
	    {0, {"app.log", "log text"}},
	    {1, {"core.txt", big}},
	    {2, {"cfg.ini", "a=1\n"}},
	};
	EXPECT_EQ(got, want);

	// A file cut inside an attached file lists what came before it and
	// the cut one, damaged: its compressed name does not decode, so its
	// offset names it, and it has no content.
	const uint64_t third = w.chain_offset(2);
	std::string cut = file.substr(0, third + 25);
	got.clear();
	{
		Snapshot s(p, cut);
		EXPECT_TRUE(s.attachments(got, error)) << error;
		auto *damaged =
		    static_cast<rvl_object_attachment_t *>(s.trace.attachments);
		while (damaged != nullptr && damaged->id != 1)
			damaged = damaged->next;
		ASSERT_NE(damaged, nullptr);
		EXPECT_TRUE(damaged->flags & RVL_ATTACHMENT_F_DAMAGED);
	}
	std::map<uint64_t, std::pair<std::string, std::string>> want_cut = {
	    {0, {"app.log", "log text"}},
	    {1,
	        {"attached file at offset " + std::to_string(third),
	            "(unreadable)"}},
	};
	EXPECT_EQ(got, want_cut);
	// Cut inside the chained entry itself: the chain is broken.
	got.clear();
	{
		Snapshot s(p, file.substr(0, third + 10));
		EXPECT_FALSE(s.attachments(got, error));
	}
	EXPECT_EQ(error, "section header truncated");
	EXPECT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].first, "app.log");

	// A chain that links back to itself ends in an error, not a loop.
	vkif_test::Writer cyclic = full_snapshot();
	cyclic.attach("a.txt", "", "x", VKIF_COMPRESSION_NONE);
	std::string loop = cyclic.bytes();
	uint64_t at = cyclic.chain_offset(0);
	memcpy(loop.data() + at + offsetof(vkif_section_t, start_byte), &at,
	    sizeof at);
	got.clear();
	{
		Snapshot s(p, loop);
		EXPECT_FALSE(s.attachments(got, error));
	}
	EXPECT_EQ(got.size(), 1u);
}

TEST(VkifAdapter, DeliversTheSnapshotItselfAsItsRawResource)
{
	for (const char *resource : {(const char *)nullptr, "raw", "vxt"}) {
		rvl_object_t obj = {};
		rvl_marshal_object_t target = {};
		target.obj = &obj;
		rvl_error_t e = {};
		EXPECT_EQ(vkif_adapter()->marshal(
		              &target, resource, nullptr, nullptr, 0, &e),
		    &obj);
		EXPECT_STREQ(
		    target.content_type, "application/vnd.vexlund.varnel");
		EXPECT_STREQ(target.suffix, "vxt");
	}
	rvl_object_t obj = {};
	rvl_marshal_object_t target = {};
	target.obj = &obj;
	rvl_error_t e = {};
	EXPECT_EQ(
	    vkif_adapter()->marshal(&target, "html", nullptr, nullptr, 0, &e),
	    nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "resource not found");
}

// The library's allocations fail from the n-th on (the hooks answer null):
// the only memory a snapshot's reading can run short of here.
std::atomic<long> allocations_left{-1};

bool
allocation_fails()
{
	long left = allocations_left.load();
	if (left < 0)
		return false;
	return allocations_left.fetch_sub(1) <= 0;
}

struct ShortMemory {
	explicit ShortMemory(long after)
	{
		static const vkif_malloc_t failing = {
		    [](const char *s) -> char * {
			    return allocation_fails() ? nullptr : strdup(s);
		    },
		    [](size_t n) -> void * {
			    return allocation_fails() ? nullptr : malloc(n);
		    },
		    [](void *p, size_t n) -> void * {
			    return allocation_fails() ? nullptr : realloc(p, n);
		    },
		    free};
		allocations_left = after;
		EXPECT_TRUE(vkif_init(nullptr, &failing));
	}
	~ShortMemory()
	{
		allocations_left = -1;
		rvl_error_t e = {};
		EXPECT_TRUE(vkif_adapter()->init(&e));
	}
};

// A good snapshot whose reading runs short of memory at any allocation is
// not refused as the client's: the failure is the server's (ENOMEM) and
// the report is kept to be indexed again, where it indexes whole. Signed
// and unsigned, each section compressed with bzip2 and with snappy.
TEST(VkifAdapter, MemoryThatRunsShortIsNoRefusalOfTheSnapshot)
{
	Project p;
	struct {
		const char *what;
		std::string bytes;
	} cases[] = {
	    {"signed, bzip2 metadata", full_snapshot().bytes()},
	    {"signed, snappy metadata",
	        [] {
		        vkif_test::Writer w;
		        w.signature(R"({"frame":["a"]})")
		            .classifier("c")
		            .kv("k", "v")
		            .message(VKIF_SECTION_METADATA,
		                vkif_test::metadata_message(),
		                VKIF_COMPRESSION_SNAPPY);
		        w.header.sig[0] = 1;
		        return w.bytes();
	        }()},
	    {"unsigned, uncompressed metadata",
	        [] {
		        vkif_test::Writer w;
		        w.kv("k", "v").message(VKIF_SECTION_METADATA,
		            vkif_test::metadata_message(),
		            VKIF_COMPRESSION_NONE);
		        return w.bytes();
	        }()},
	};
	testing::internal::CaptureStderr();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Indexed whole = Snapshot(p, c.bytes).index();
		ASSERT_FALSE(whole.aborted) << whole.error;
		int failed = 0;
		for (long n = 0; n < 400; n++) {
			Indexed r;
			{
				ShortMemory shortage(n);
				r = Snapshot(p, c.bytes).index();
			}
			if (!r.aborted)
				break;
			failed++;
			EXPECT_FALSE(r.client) << n << ": " << r.error;
			EXPECT_EQ(r.errnum, ENOMEM) << n << ": " << r.error;
		}
		EXPECT_GT(failed, 0);
		// Once memory is there again, the same bytes index whole.
		Indexed again = Snapshot(p, c.bytes).index();
		EXPECT_FALSE(again.aborted) << again.error;
		EXPECT_EQ(again.values, whole.values);
	}
	testing::internal::GetCapturedStderr();
}

// An attached file read back from a stored snapshot: a snapshot that no
// longer holds its section whole, or whose section no longer decodes, is
// damaged (EBADMSG: the server's, 500), never the request's (it was 404
// "no such object"); memory that runs short is neither.
TEST(VkifAdapter, AStoredSnapshotsAttachmentThatNoLongerReadsIsDamage)
{
	Project p;
	vkif_test::Writer w = full_snapshot();
	w.attach("a.txt", "", "plain text", VKIF_COMPRESSION_NONE)
	    .attach(
	        "b.txt", "", std::string(5000, 'b'), VKIF_COMPRESSION_BZIP2);
	const std::string file = w.bytes();
	const uint64_t first = w.chain_offset(0), second = w.chain_offset(1);
	std::string garbled = file;
	// The bzip2 payload past its stream header, overwritten.
	for (size_t i = second + VKIF_SECTION_SIZE + 12;
	     i < second + VKIF_SECTION_SIZE + 40; i++)
		garbled[i] = (char)0x5a;
	struct {
		const char *what;
		std::string stored; // the file as it is read back
		uint64_t id;        // of the attachment
		long allocations;   // before the library's fail; -1: none
		int errnum;         // 0: read
	} cases[] = {
	    {"whole", file, 1, -1, 0},
	    {"cut inside the first's header", file.substr(0, first + 10), 0, -1,
	        EBADMSG},
	    {"cut inside the second's data", file.substr(0, second + 60), 1, -1,
	        EBADMSG},
	    {"its compressed payload overwritten", garbled, 1, -1, EBADMSG},
	    {"memory short while decoding", file, 1, 0, ENOMEM},
	};
	testing::internal::CaptureStderr();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Snapshot listed(p, file);
		std::map<uint64_t, std::pair<std::string, std::string>> got;
		std::string error;
		ASSERT_TRUE(listed.attachments(got, error)) << error;
		auto *a = static_cast<rvl_object_attachment_t *>(
		    listed.trace.attachments);
		while (a != nullptr && a->id != c.id)
			a = a->next;
		ASSERT_NE(a, nullptr);
		Snapshot stored(p, c.stored);
		rvl_buffer_t *b = nullptr;
		rvl_error_t e = {};
		bool ok;
		{
			std::unique_ptr<ShortMemory> shortage;
			if (c.allocations >= 0)
				shortage = std::make_unique<ShortMemory>(
				    c.allocations);
			ok = vkif_adapter()->load_attachment(
			    &stored.trace.obj, a, &b, &e);
		}
		if (ok) {
			EXPECT_EQ(c.errnum, 0);
			b->ops->reclaim_cb(b);
			free(b);
			continue;
		}
		EXPECT_EQ(rvl_error_code(&e), c.errnum)
		    << rvl_error_message(&e);
		EXPECT_FALSE(rvl_error_is_client(&e)) << rvl_error_message(&e);
	}

	// Listing the attachments with memory short fails the listing (to be
	// tried again), and lists no file damaged for it.
	for (long n = 0; n < 50; n++) {
		Snapshot listed(p, file);
		listed.restore();
		rvl_error_t e = {};
		bool ok;
		{
			ShortMemory shortage(n);
			ok = vkif_adapter()->load_attachments(
			    &listed.trace.obj, &e);
		}
		for (auto *a = static_cast<rvl_object_attachment_t *>(
		         listed.trace.attachments);
		     a != nullptr; a = a->next)
			EXPECT_FALSE(a->flags & RVL_ATTACHMENT_F_DAMAGED)
			    << n << ": " << a->name;
		if (ok)
			break;
		EXPECT_FALSE(rvl_error_is_client(&e)) << rvl_error_message(&e);
		EXPECT_NE(rvl_error_code(&e), EBADMSG) << rvl_error_message(&e);
	}
	testing::internal::GetCapturedStderr();
}

} // namespace
