// The "KVLS" trailer: written from a writer into a staged file, read back
// into a writer, and left out of delivered content.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "base/cbuf.h"
#include "objstore/disk_object.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"
#include "objstore_env.h"
#include "services/buffer.h"

namespace {

std::string
footer(uint32_t flags, uint32_t data_size, uint32_t footer_size,
    const char *magic = "KVLS")
{
	std::string f;
	for (uint32_t v : {flags, data_size, footer_size})
		for (int i = 0; i < 4; i++)
			f.push_back((char)(v >> (8 * i)));
	f.append(magic, 4);
	return f;
}

std::string
str_of(rvl_object_writer_t *w, const char *name)
{
	const char *v;
	size_t n;
	return rvl_object_writer_str_get(&v, &n, w, name) ? std::string(v, n)
	                                                  : "<none>";
}

struct Read {
	size_t content;
	std::string delivered;
};

// Both readers over the same bytes.
Read
read_both(rvl_object_t *obj, rvl_object_writer_t *w, const std::string &file)
{
	std::vector<char> mem(file.begin(), file.end());
	Read r = {};
	rvl_error_t read = {};
	EXPECT_TRUE(rvl_object_set_footer_kv(
	    w, mem.data(), mem.size(), &r.content, &read))
	    << rvl_error_message(&read);
	rvl_buffer_ephemeral_t eb = {};
	rvl_buffer_init(&eb.buf, obj, nullptr, &rvl_buffer_ephemeral_ops);
	eb.buf.size = (int64_t)mem.size();
	eb.backing = mem.data();
	rvl_cbuf_t *out = rvl_cbuf_create(64);
	rvl_error_t e = {};
	EXPECT_TRUE(rvl_object_footer_read(&out, &eb.buf, &e));
	size_t n;
	char *m = rvl_cbuf_memory(out, &n);
	r.delivered.assign(m, rvl_cbuf_length(out));
	rvl_cbuf_destroy(out);
	return r;
}

// A staged object file holding content, as a submission leaves it before
// its adapter's pre-commit runs.
rvl_buffer_t *
staged(
    rvl_object_t *o, uint64_t id, rvl_object_format_t fmt, const char *content)
{
	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_ns_open(nullptr, rvl_disk_storage_find(0), "trailer",
	    0, O_RDWR | O_CREAT, &e);
	if (ns == nullptr)
		return nullptr;
	// The record lives on the test's stack (each test waits for the grace
	// period in which the buffer's release still reads it).
	rvl_buffer_t *b = rvl_test::open_staged_object(o, ns, id, fmt, &e);
	if (b != nullptr)
		EXPECT_EQ(rvl_buffer_write(
		              b, content, strlen(content), RVL_BUFFER_CURSOR),
		    (ssize_t)strlen(content));
	return b;
}

} // namespace

TEST(Trailer, WrittenAtTheCursorAndReadBack)
{
	rvl_error_t e = {};
	rvl_object_t o;
	rvl_buffer_t *b = staged(&o, 0x77, RVL_OBJECT_FORMAT_MINIDUMP, "MDMP");
	ASSERT_NE(b, nullptr);

	rvl_object_writer_t *w = rvl_object_writer_create(&o, &e);
	for (const char *k : {"universe", "project", "format", "token"})
		ASSERT_TRUE(rvl_object_writer_store_str(w, k, "r", 1, &e));
	ASSERT_TRUE(rvl_object_writer_store_str(w, "x", "a b&c", 5, &e));
	ASSERT_TRUE(rvl_object_writer_store_str(w, "version", "1:2,3", 5, &e));
	ASSERT_TRUE(rvl_object_writer_store_int(w, "count", 3, &e));
	ASSERT_TRUE(rvl_object_append_kvs(w, b, &e));
	// Routing parameters and integers stay for the column database.
	EXPECT_EQ(str_of(w, "project"), "r");
	EXPECT_EQ(str_of(w, "x"), "<none>");
	uint64_t count = 0;
	EXPECT_TRUE(rvl_object_writer_int_get(&count, w, "count"));
	rvl_object_writer_destroy(w);

	std::string text = "x:a+b%26c,version:1%3a2%2c3";
	std::string file(4 + text.size() + 16, '\0');
	ASSERT_EQ(b->size, (int64_t)file.size());
	ASSERT_TRUE(rvl_disk_buffer_read(b, file.data(), file.size(), 0, &e));
	EXPECT_EQ(file, "MDMP" + text + footer(1, (uint32_t)text.size(), 16));
	rvl_buffer_close(b, nullptr);

	rvl_object_writer_t *r = rvl_object_writer_create(&o, &e);
	Read got = read_both(&o, r, file);
	EXPECT_EQ(got.content, 4u);
	EXPECT_EQ(got.delivered, "MDMP");
	EXPECT_EQ(str_of(r, "x"), "a b&c");
	EXPECT_EQ(str_of(r, "version"), "1:2,3");
	rvl_object_writer_destroy(r);
	EXPECT_TRUE(rvl_test::GracePeriod());
}

TEST(Trailer, OnlyRoutingParametersGiveAnEmptyTrailer)
{
	rvl_error_t e = {};
	rvl_object_t o;
	rvl_buffer_t *b =
	    staged(&o, 0x78, RVL_OBJECT_FORMAT_PLCRASHREPORTER, "PLCR");
	ASSERT_NE(b, nullptr);
	rvl_object_writer_t *w = rvl_object_writer_create(&o, &e);
	ASSERT_TRUE(rvl_object_writer_store_str(w, "token", "t", 1, &e));
	ASSERT_TRUE(rvl_object_append_kvs(w, b, &e));
	EXPECT_EQ(str_of(w, "token"), "t");
	rvl_object_writer_destroy(w);
	std::string file(20, '\0');
	ASSERT_EQ(b->size, 20);
	ASSERT_TRUE(rvl_disk_buffer_read(b, file.data(), file.size(), 0, &e));
	EXPECT_EQ(file, "PLCR" + footer(1, 0, 16));
	rvl_buffer_close(b, nullptr);
	EXPECT_TRUE(rvl_test::GracePeriod());
}

TEST(Trailer, CraftedFootersLeaveTheWholeFileAsContent)
{
	rvl_object_t main_obj = {};
	main_obj.loc.format = RVL_OBJECT_FORMAT_MINIDUMP;
	rvl_object_t fork = main_obj;
	fork.loc.name = "_attachment-1:a.txt";
	struct {
		const char *what;
		std::string file;
		rvl_object_t *obj;
		size_t content;
		std::string key, value;
	} cases[] = {
	    {"trailer is the whole file", "k:v" + footer(1, 3, 16), &main_obj,
	        19, "k", "<none>"},
	    {"a 16-byte file that looks like a footer", footer(1, 0, 16),
	        &main_obj, 16, "", ""},
	    {"data size near 2^32 must not wrap",
	        "abcd" + footer(1, 0xfffffff8u, 16), &main_obj, 20, "", ""},
	    {"data size larger than the file", "abcd" + footer(1, 1000, 16),
	        &main_obj, 20, "", ""},
	    {"footer size not 16", "abcdk:v" + footer(1, 3, 17), &main_obj, 23,
	        "k", "<none>"},
	    {"wrong magic", "abcdk:v" + footer(1, 3, 16, "KVLX"), &main_obj, 23,
	        "k", "<none>"},
	    {"ill-formed and empty entries skipped",
	        "abcdkey,k:,:v,b:2" + footer(1, 13, 16), &main_obj, 4, "b",
	        "2"},
	    {"raw text when not encoded", "abcdq:a+b" + footer(0, 5, 16),
	        &main_obj, 4, "q", "a+b"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		rvl_error_t e = {};
		rvl_object_writer_t *w = rvl_object_writer_create(c.obj, &e);
		Read r = read_both(c.obj, w, c.file);
		EXPECT_EQ(r.content, c.content);
		EXPECT_EQ(r.delivered, c.file.substr(0, c.content));
		if (!c.key.empty())
			EXPECT_EQ(str_of(w, c.key.c_str()), c.value);
		rvl_object_writer_destroy(w);
	}
	// A fork is delivered whole even when it ends in a valid trailer.
	rvl_error_t e = {};
	rvl_object_writer_t *w = rvl_object_writer_create(&fork, &e);
	std::string file = "abcdk:v" + footer(1, 3, 16);
	EXPECT_EQ(read_both(&fork, w, file).delivered, file);
	rvl_object_writer_destroy(w);
}

// A writer's values live in its own space and the blocks it takes past it:
// texts of every size (empty, repaired, larger than the writer's space,
// larger than a block) and many more values than fit at once all read back
// whole once the last is stored; a writer made after one ended (the same
// memory, kept by the thread) starts empty.
TEST(ObjectWriter, ValuesOfEverySizeStayUntilTheWriterEnds)
{
	const std::string R = "\xef\xbf\xbd";
	const struct {
		const char *name;
		std::string in, stored;
	} texts[] = {
	    {"empty", "", ""},
	    {"short", "demo", "demo"},
	    {"repaired",
	        "a\xff"
	        "b\xc3",
	        "a" + R + "b" + R},
	    {"zero inside", std::string("a\0b", 3), std::string("a\0b", 3)},
	    {"past the space", std::string(3000, 'x'), std::string(3000, 'x')},
	    {"past a block", std::string(20000, 'y'), std::string(20000, 'y')},
	    {"after the large", "z", "z"},
	};
	rvl_object_t o = {};
	o.loc.format = RVL_OBJECT_FORMAT_BLOB;
	rvl_error_t e = {};
	rvl_object_writer_t *w = rvl_object_writer_create(&o, &e);
	ASSERT_NE(w, nullptr);
	char name[32];
	for (const auto &t : texts) {
		ASSERT_TRUE(rvl_object_writer_store_str(
		    w, t.name, t.in.data(), t.in.size(), &e));
		for (int i = 0; i < 100; i++) {
			snprintf(name, sizeof name, "%s.%d", t.name, i);
			ASSERT_TRUE(rvl_object_writer_store_int(
			    w, name, (uint64_t)i * 7, &e));
		}
	}
	ASSERT_TRUE(rvl_object_writer_store_bool(w, "flag", true, &e));
	for (const auto &t : texts) {
		EXPECT_EQ(str_of(w, t.name), t.stored) << t.name;
		for (int i = 0; i < 100; i++) {
			snprintf(name, sizeof name, "%s.%d", t.name, i);
			uint64_t v = 0;
			EXPECT_TRUE(rvl_object_writer_int_get(&v, w, name));
			EXPECT_EQ(v, (uint64_t)i * 7) << name;
		}
	}
	// A cleared value is no longer found; the others stay.
	ASSERT_TRUE(rvl_object_writer_clear_attr(w, "short", &e));
	EXPECT_EQ(str_of(w, "short"), "<none>");
	EXPECT_EQ(str_of(w, "after the large"), "z");
	// Stored last-first while the adapter runs, first-first otherwise.
	rvl_object_writer_order_set(w, RVL_OBJECT_WRITER_O_LIFO);
	ASSERT_TRUE(rvl_object_writer_store_str(w, "head", "h", 1, &e));
	EXPECT_STREQ(STAILQ_FIRST(&w->values)->key, "head");
	rvl_object_writer_destroy(w);

	rvl_object_writer_t *next = rvl_object_writer_create(&o, &e);
	ASSERT_NE(next, nullptr);
	EXPECT_TRUE(STAILQ_EMPTY(&next->values));
	EXPECT_TRUE(STAILQ_EMPTY(&next->cleared));
	EXPECT_EQ(str_of(next, "after the large"), "<none>");
	uint64_t v = 0;
	EXPECT_FALSE(rvl_object_writer_int_get(&v, next, "short.0"));
	EXPECT_EQ(std::string(next->signature), std::string(64, '0'));
	rvl_object_writer_destroy(next);
}
