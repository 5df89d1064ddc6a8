// A new object's file and what its buffer reads back once committed: the
// same bytes whichever way they were written, whether the buffer kept a
// copy of its writes or reads the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/cbuf.h"
#include "objstore/disk_object.h"
#include "objstore/object.h"
#include "services/buffer.h"
#include "objstore_env.h"

namespace {

// The file of obj as it is on disk.
std::string
file_of(rvl_object_t *obj)
{
	char name[256];
	rvl_error_t e = {};
	EXPECT_TRUE(rvl_disk_object_filename(name, sizeof name, obj));
	rvl_disk_objects_dir_use dir(obj->backend, &e);
	int fd = openat(dir.fd(), name, O_RDONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0) << name;
	std::string s;
	char chunk[65536];
	for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;)
		s.append(chunk, (size_t)n);
	if (fd >= 0)
		close(fd);
	return s;
}

void
unlink_file(rvl_object_t *obj)
{
	char name[256];
	rvl_error_t e = {};
	ASSERT_TRUE(rvl_disk_object_filename(name, sizeof name, obj));
	rvl_disk_objects_dir_use dir(obj->backend, &e);
	ASSERT_EQ(unlinkat(dir.fd(), name, 0), 0);
}

struct piece {
	int64_t off; // RVL_BUFFER_CURSOR: at the cursor
	std::string bytes;
};

struct written_case {
	const char *what;
	std::vector<piece> pieces;
	bool from_memory; // read without the file once committed
	int64_t announced = 0; // the size the writer announces first, if any
};

std::string
bytes(size_t n, char seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = (char)(seed + (char)(i * 7 % 61));
	return s;
}

// A new JSON object of ns under id, its buffer opened for writing.
rvl_buffer_t *
new_object(rvl_object_t *o, rvl_ns_t *ns, uint64_t id, rvl_error_t *e)
{
	return rvl_test::open_staged_object(
	    o, ns, id, RVL_OBJECT_FORMAT_JSON, e);
}

} // namespace

TEST(DiskBuffer, CommittedContentReadsAsTheFileWhateverTheWrites)
{
	const int64_t C = RVL_BUFFER_CURSOR;
	const written_case cases[] = {
	    {"one write", {{C, "{\"uuid\":\"x\"}"}}, true},
	    {"writes in order across growths",
	        {{C, bytes(3000, 'a')}, {C, bytes(5000, 'b')},
	            {C, bytes(70000, 'c')}},
	        true},
	    {"a zero byte inside", {{C, std::string("ab\0cd", 5)}}, true},
	    {"the end written first", {{2, "CD"}, {0, "AB"}}, false},
	    {"larger than a copy holds", {{C, bytes(5 << 20, 'd')}}, false},
	    {"its size announced first", {{C, bytes(3000, 'e')}}, true, 3000},
	    {"more written than announced",
	        {{C, bytes(2000, 'f')}, {C, bytes(9000, 'g')}}, true, 2000},
	};
	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_ns_open(nullptr, rvl_disk_storage_find(0),
	    "diskbuf", 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
	uint64_t id = 0x100;
	// Records outlive the buffers' releases after the grace period.
	static rvl_object_t objects[16];
	static_assert(std::size(cases) <= std::size(objects));
	size_t k = 0;
	for (const written_case &c : cases) {
		SCOPED_TRACE(c.what);
		rvl_object_t *o = &objects[k++];
		rvl_buffer_t *b = new_object(o, ns, id++, &e);
		ASSERT_NE(b, nullptr) << rvl_error_message(&e);
		if (c.announced > 0)
			ASSERT_TRUE(rvl_buffer_ensure(b, 0, c.announced));
		for (const piece &p : c.pieces)
			ASSERT_EQ(rvl_buffer_write(
			              b, p.bytes.data(), p.bytes.size(), p.off),
			    (ssize_t)p.bytes.size());
		ASSERT_TRUE(rvl_disk_buffer_commit(b, &e)) << rvl_error_message(&e);
		b->cursor = 0;
		std::string want = file_of(o);
		ASSERT_EQ(b->size, (int64_t)want.size());
		if (c.from_memory)
			unlink_file(o); // what follows cannot read the file

		std::string got(want.size(), '\0');
		ASSERT_TRUE(rvl_disk_buffer_read(b, got.data(), got.size(), 0, &e))
		    << rvl_error_message(&e);
		EXPECT_TRUE(got == want);
		if (want.size() > 10) {
			std::string tail(7, '\0');
			ASSERT_TRUE(rvl_disk_buffer_read(b, tail.data(), 7, 3, &e));
			EXPECT_EQ(tail, want.substr(3, 7));
		}
		rvl_cbuf_t *out = rvl_cbuf_create(64);
		ASSERT_TRUE(rvl_disk_buffer_read_cbuf(&out, b, want.size(), 0, &e))
		    << rvl_error_message(&e);
		size_t cap;
		EXPECT_TRUE(std::string(rvl_cbuf_memory(out, &cap),
		                rvl_cbuf_length(out)) == want);
		rvl_cbuf_destroy(out);
		auto *m = static_cast<const char *>(rvl_disk_buffer_map(b, 0, &e));
		ASSERT_NE((const void *)m, RVL_BUFFER_MAP_FAILED)
		    << rvl_error_message(&e);
		EXPECT_TRUE(std::string(m, want.size()) == want);
		EXPECT_EQ(m[want.size()], '\0') << "the byte past the end";
		rvl_buffer_close(b, nullptr);
	}
	EXPECT_TRUE(rvl_test::GracePeriod());
}

// Bytes changed through a writable mapping of a new object, after writes
// the buffer kept a copy of: what the committed buffer reads is the file,
// the changed bytes included, not the copy of the earlier writes.
TEST(DiskBuffer, WritesThroughAMappingReadBackAsTheFile)
{
	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_ns_open(nullptr, rvl_disk_storage_find(0), "diskmap",
	    0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
	static rvl_object_t object;
	rvl_buffer_t *b = new_object(&object, ns, 0x100, &e);
	ASSERT_NE(b, nullptr) << rvl_error_message(&e);
	const std::string written = bytes(5000, 'a');
	ASSERT_EQ(rvl_buffer_write(
	              b, written.data(), written.size(), RVL_BUFFER_CURSOR),
	    (ssize_t)written.size());
	auto *m = static_cast<char *>(
	    rvl_disk_buffer_map(b, PROT_READ | PROT_WRITE, &e));
	ASSERT_NE((void *)m, RVL_BUFFER_MAP_FAILED) << rvl_error_message(&e);
	ASSERT_TRUE(std::string(m, written.size()) == written);
	memcpy(m + 100, "CHANGED", 7);
	ASSERT_TRUE(rvl_disk_buffer_commit(b, &e)) << rvl_error_message(&e);
	std::string want = written;
	want.replace(100, 7, "CHANGED");
	EXPECT_TRUE(file_of(&object) == want);
	std::string got(want.size(), '\0');
	ASSERT_TRUE(rvl_disk_buffer_read(b, got.data(), got.size(), 0, &e))
	    << rvl_error_message(&e);
	EXPECT_EQ(got.substr(100, 7), "CHANGED");
	EXPECT_TRUE(got == want);
	rvl_buffer_close(b, nullptr);
	EXPECT_TRUE(rvl_test::GracePeriod());
}

// The copies of a burst of new objects (more than 8 MiB held together) give
// the allocator's free pages back once, when the last of them goes: not
// while one is held, and not after copies that never came near the burst.
TEST(DiskBuffer, TheAllocatorIsTrimmedOnceTheCopiesOfABurstAreGone)
{
	// Trimming follows the copies of the whole process: those of earlier
	// tests go with their grace periods first.
	for (int i = 0; i < 100 && rvl_disk_buffer_copies_held() != 0; i++)
		ASSERT_TRUE(rvl_test::GracePeriod());
	ASSERT_EQ(rvl_disk_buffer_copies_held(), 0u)
	    << "copies held by earlier tests";
	static std::atomic<int> trims;
	trims = 0;
	rvl_disk_buffer_trim_t *was =
	    rvl_disk_buffer_trim_set([] { trims++; });
	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_ns_open(nullptr, rvl_disk_storage_find(0),
	    "disktrim", 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
	static rvl_object_t objects[8];
	uint64_t id = 0x100;
	auto committed = [&](rvl_object_t *o, size_t size) {
		rvl_buffer_t *b = new_object(o, ns, id++, &e);
		EXPECT_NE(b, nullptr) << rvl_error_message(&e);
		std::string content = bytes(size, 'a');
		EXPECT_EQ(rvl_buffer_write(b, content.data(), content.size(),
		              RVL_BUFFER_CURSOR),
		    (ssize_t)content.size());
		EXPECT_TRUE(rvl_disk_buffer_commit(b, &e))
		    << rvl_error_message(&e);
		return b;
	};

	// Three copies of 3 MiB, held together.
	rvl_buffer_t *burst[3];
	for (size_t i = 0; i < 3; i++)
		burst[i] = committed(&objects[i], 3 << 20);
	rvl_buffer_close(burst[0], nullptr);
	rvl_buffer_close(burst[1], nullptr);
	ASSERT_TRUE(rvl_test::GracePeriod());
	EXPECT_EQ(trims.load(), 0) << "one copy of the burst is still held";
	rvl_buffer_close(burst[2], nullptr);
	ASSERT_TRUE(rvl_test::GracePeriod());
	EXPECT_EQ(trims.load(), 1);

	// Small reports one after another, then two of 1 MiB held together:
	// below a burst, nothing to give back.
	for (size_t i = 3; i < 6; i++) {
		rvl_buffer_close(committed(&objects[i], 2048), nullptr);
		ASSERT_TRUE(rvl_test::GracePeriod());
	}
	rvl_buffer_t *pair[2] = {
	    committed(&objects[6], 1 << 20), committed(&objects[7], 1 << 20)};
	rvl_buffer_close(pair[0], nullptr);
	rvl_buffer_close(pair[1], nullptr);
	ASSERT_TRUE(rvl_test::GracePeriod());
	EXPECT_EQ(trims.load(), 1);
	rvl_disk_buffer_trim_set(was);
}

// Reports of 32 to 64 KiB one after another: each copy takes a block as
// large as a pooled one, and takes it from the pool, where the copy before
// it left its block, instead of a fresh block from the allocator (whose
// pages the system had taken back and faults in again).
TEST(DiskBuffer, CopiesOfReportsOneAfterAnotherReuseTheirBlocks)
{
	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_ns_open(nullptr, rvl_disk_storage_find(0),
	    "diskreuse", 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
	static rvl_object_t objects[20];
	std::vector<void *> blocks;
	for (size_t i = 0; i < std::size(objects); i++) {
		rvl_buffer_t *b = new_object(&objects[i], ns, 0x300 + i, &e);
		ASSERT_NE(b, nullptr) << rvl_error_message(&e);
		const std::string content = bytes(40000, (char)('a' + i));
		ASSERT_EQ(rvl_buffer_write(b, content.data(), content.size(),
		              RVL_BUFFER_CURSOR),
		    (ssize_t)content.size());
		ASSERT_TRUE(rvl_disk_buffer_commit(b, &e))
		    << rvl_error_message(&e);
		// Committed, the copy serves the reads as the buffer's content.
		const auto *db = reinterpret_cast<rvl_disk_buffer_t *>(b);
		ASSERT_TRUE(db->map_kept) << "object " << i << " kept no copy";
		void *kept = db->map;
		if (std::find(blocks.begin(), blocks.end(), kept) == blocks.end())
			blocks.push_back(kept);
		rvl_buffer_close(b, nullptr);
		ASSERT_TRUE(rvl_test::GracePeriod());
	}
	// Blocks of that size that earlier tests left in the pool may serve
	// some of them; each new copy taking a fresh block makes 20.
	EXPECT_LE(blocks.size(), 4u);
}

// Objects acknowledged faster than they are indexed wait with their
// content in memory: the copies kept from their writes and those read back
// from their files share one bound, past which a file is mapped instead;
// every object still reads as its file. The copies of objects not yet
// finalized go with their last holder, not a grace period later.
TEST(DiskBuffer, CopiesOfWaitingObjectsStayWithinTheirBound)
{
	const size_t bound = 1 << 20;
	const size_t held_before = rvl_disk_buffer_copies_held();
	const size_t was = rvl_disk_buffer_copies_bound_set(bound);
	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_ns_open(nullptr, rvl_disk_storage_find(0),
	    "diskbound", 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
	// 24 objects of 70,000 bytes: a copy of each takes a 128 KiB block,
	// so that at most 8 fit the bound.
	static rvl_object_t objects[24];
	rvl_buffer_t *bufs[std::size(objects)] = {};
	std::string contents[std::size(objects)];
	auto within = [&] {
		return rvl_disk_buffer_copies_held() - held_before <= bound;
	};
	for (size_t i = 0; i < std::size(objects); i++) {
		bufs[i] = new_object(&objects[i], ns, 0x200 + i, &e);
		ASSERT_NE(bufs[i], nullptr) << rvl_error_message(&e);
		// Not finalized yet: nobody else can reach it.
		objects[i].loc.flags |= RVL_OBJECT_F_UNPUBLISHED;
		contents[i] = bytes(70000, (char)('a' + i));
		ASSERT_EQ(rvl_buffer_write(bufs[i], contents[i].data(),
		              contents[i].size(), RVL_BUFFER_CURSOR),
		    (ssize_t)contents[i].size());
		ASSERT_TRUE(rvl_disk_buffer_commit(bufs[i], &e))
		    << rvl_error_message(&e);
		EXPECT_TRUE(within()) << "after the commit of object " << i;
	}
	// Their indexing, all of them held: from the kept copy, a copy read
	// back within the bound, or a mapping of the file past it.
	size_t mapped = 0;
	for (size_t i = 0; i < std::size(objects); i++) {
		SCOPED_TRACE(i);
		auto *m = static_cast<const char *>(
		    rvl_disk_buffer_map(bufs[i], 0, &e));
		ASSERT_NE((const void *)m, RVL_BUFFER_MAP_FAILED)
		    << rvl_error_message(&e);
		EXPECT_TRUE(std::string(m, contents[i].size()) == contents[i]);
		EXPECT_TRUE(file_of(&objects[i]) == contents[i]);
		EXPECT_EQ(m[contents[i].size()], '\0');
		EXPECT_TRUE(within());
		if (!reinterpret_cast<rvl_disk_buffer_t *>(bufs[i])->map_read)
			mapped++;
	}
	EXPECT_GE(mapped, std::size(objects) - 8) << "past the bound";
	EXPECT_GT(rvl_disk_buffer_copies_held(), held_before);
	for (rvl_buffer_t *b : bufs)
		rvl_buffer_close(b, nullptr);
	EXPECT_EQ(rvl_disk_buffer_copies_held(), held_before)
	    << "the copies go with their last holder";
	EXPECT_TRUE(rvl_test::GracePeriod());
	rvl_disk_buffer_copies_bound_set(was);
}
