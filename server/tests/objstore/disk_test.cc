// Disks and object files on the runtime of objstore_env.h.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/cbuf.h"
#include "core/console.h"
#include "objstore/disk.h"
#include "objstore/disk_object.h"
#include "objstore_env.h"

namespace fs = std::filesystem;
using rvl_test::disk_path;

namespace {

// Runs one console line in a session of its own and returns what it printed. The text is cut by
// the buffer's write cursor, not by a terminating zero, and it is copied into a string before the
// session it was reached through is destroyed.
std::string
console(const char *line)
{
	rvl_console_session_t *s = rvl_console_session_create();
	rvl_console_execute(s, line);
	rvl_cbuf_t **b = rvl_console_buffer(s);
	std::string out((*b)->payload, (*b)->cursor.write);
	rvl_console_session_destroy(s);
	return out;
}

// Builds only a descriptor in memory; no file is touched. The namespace must have at least one
// backend, since the first is taken. The fork name is stored as a pointer, so the caller's string
// has to outlive the object, and a null fork means the object's main file.
rvl_object_t
object(rvl_ns_t *ns, uint64_t id, uint32_t flags, rvl_object_format_t fmt,
    const char *fork = nullptr)
{
	rvl_object_t o = {};
	o.loc.ns = ns;
	o.loc.id.value = id;
	o.loc.flags = flags;
	o.loc.format = fmt;
	o.loc.name = fork;
	o.backend = static_cast<rvl_ns_backend_t *>(ns->backends.value[0]);
	return o;
}

std::string
name_of(const rvl_object_t &o)
{
	// 255 bytes hold a name of 254 characters and its terminating zero, which is the limit that
	// the last two rows of the name table probe.
	char b[255];
	return rvl_disk_object_filename(b, sizeof b, &o)
	    ? std::string(b)
	    : std::string("<none>");
}

// Opens a namespace, creating it if needed, on storage index 0, which is the disk named "second";
// the paths checked below therefore start at disk_path("second"). EXPECT is used because gtest's
// ASSERT macros need a function that returns void.
rvl_ns_t *
managed_ns(const char *name)
{
	rvl_error_t e = {};
	rvl_storage_t *second = rvl_disk_storage_find(0);
	rvl_ns_t *ns =
	    rvl_ns_open(nullptr, second, name, 0, O_RDWR | O_CREAT, &e);
	EXPECT_NE(ns, nullptr) << rvl_error_message(&e);
	return ns;
}

} // namespace

TEST(Disk, ListingIsInIdOrderLastConfiguredFirst)
{
	std::string out = console("disk list");
	// Index, name and the first field are matched as one string, so each name is tied to its own
	// index and block.
	size_t second = out.find("00. second\n     Block size: ");
	size_t first = out.find("01. first\n     Block size: ");
	// These checks must accompany the comparison below: npos is the largest size_t, so a missing
	// "first" alone would still satisfy second < first.
	EXPECT_NE(second, std::string::npos) << out;
	EXPECT_NE(first, std::string::npos) << out;
	EXPECT_LT(second, first);
	for (const char *field : {"  Fragment size: ", "         Blocks: ",
	         "    Free blocks: ", "          Files: ", "      Available: ",
	         "             ID: 0x", "          Flags: "})
		EXPECT_NE(out.find(field), std::string::npos) << field;
	EXPECT_EQ(console("disk foo"), ":: Usage: disk <list>\n");
	EXPECT_EQ(console("disk"), ":: Usage: disk <list>\n");
}

TEST(Disk, ModesAndWriteSizeAndReserve)
{
	// Three or four octal digits are accepted, so "64" and "00644" fail on length and "64x" on its
	// last character. "1000" is well formed, but octal 1000 is 512, above 0777 (511), and gets the
	// range error instead. On Linux 22 is EINVAL and 34 is ERANGE.
	struct {
		const char *text;
		bool ok;
		const char *error;
		int code;
	} modes[] = {
	    {"644", true, "", 0},
	    {"0644", true, "", 0},
	    {"00644", false, "invalid mode format", 22},
	    {"64", false, "invalid mode format", 22},
	    {"1000", false, "mode out of range", 34},
	    {"64x", false, "invalid mode format", 22},
	    {"777", true, "", 0},
	};
	for (const auto &m : modes) {
		rvl_error_t e = {};
		mode_t mode = 0;
		EXPECT_EQ(disk_mode_parse(m.text, &mode, &e), m.ok) << m.text;
		if (!m.ok) {
			EXPECT_STREQ(rvl_error_message(&e), m.error) << m.text;
			EXPECT_EQ(rvl_error_code(&e), m.code) << m.text;
		}
	}

	rvl_storage_t *s = rvl_disk_storage_find(0);
	rvl_error_t e = {};
	// A request that is too large is shortened, not refused: 1000000 comes back as 500000, while
	// 10 is returned unchanged. A refusal is -1, as checked further down.
	EXPECT_EQ(rvl_disk_write_size(s, 1000000, &e), 500000);
	EXPECT_EQ(rvl_disk_write_size(s, 10, &e), 10);
	EXPECT_EQ(rvl_disk_of(s)->reserve, 100u);

	// Free space is what an unprivileged writer may use: blocks kept for
	// root do not count.
	rvl_disk_statvfs_source_set([](int, struct statvfs *st) {
		*st = {};
		// 1000 blocks of 4096 bytes make a disk of 4096000 bytes, the total from which the
		// percentage reserve is worked out below.
		st->f_bsize = st->f_frsize = 4096;
		st->f_blocks = 1000;
		st->f_bfree = 500; // would pass a 100-byte reserve ...
		st->f_bavail = 0;  // ... but nothing is available
		return 0;
	});
	ASSERT_TRUE(rvl_disk_statvfs_update(s));
	// Available space is 0 * 4096 = 0 bytes, below the reserve of 100. Counting f_bfree instead
	// would give 2048000 bytes and wrongly pass.
	EXPECT_FALSE(rvl_disk_select_ok(s));
	EXPECT_EQ(rvl_disk_write_size(s, 10, &e), -1);
	EXPECT_STREQ(rvl_error_message(&e), "Quota exceeded");
	// 122 is EDQUOT on Linux.
	EXPECT_EQ(rvl_error_code(&e), 122);
	rvl_disk_reserve_set(s, 99);
	// 99 is taken as a percentage of the disk, 4096000 / 100 * 99 = 4055040 bytes, whereas 100
	// stands for a plain number of bytes.
	EXPECT_EQ(rvl_disk_of(s)->reserve, 4096000u / 100 * 99);
	// The disk is shared with the other tests in this process, so the fake figures and the reserve
	// must both be put back. The update is needed to replace the figures already taken; with zero
	// available, later writes would still be refused.
	rvl_disk_statvfs_source_set(nullptr);
	ASSERT_TRUE(rvl_disk_statvfs_update(s));
	rvl_disk_reserve_set(s, 100);
	EXPECT_TRUE(rvl_disk_select_ok(s));
	// With one storage type, balance only ever returns configured disks.
	std::set<rvl_storage_t *> seen;
	// Repeated draws give both disks a chance to turn up. A set of one would mean that a disk is
	// not being picked, a set of three that something else was returned.
	for (int i = 0; i < 200; i++)
		seen.insert(rvl_storage_balance(RVL_STORAGE_T_DISK));
	EXPECT_EQ(seen.size(), 2u);
}

TEST(DiskObject, FileNamesFollowTheGrammar)
{
	rvl_ns_t *ns = managed_ns("names");
	// These strings are named variables because the table keeps only their c_str() pointers.
	// "0000/ready.0001.blob:" is 21 characters, so a fork of 233 gives 254 and still fits, while
	// 234 or 240 does not.
	const std::string long_fork(240, 'f');
	const std::string fork_233(233, 'g'), fork_234(234, 'g');
	const std::string name_254 = "0000/ready.0001.blob:" + fork_233;
	// The bucket is the id shifted right by 16 bits and the file carries the whole id, both in
	// uppercase hex padded to at least four digits: 0x12345 gives 0001 and 12345, and (5 << 32) |
	// 1 gives 50000 and 500000001. Flags without a state yield no name, nor does a fork with a
	// path in it, which could lead out of the bucket; a colon inside a fork name is allowed.
	struct {
		uint64_t id;
		uint32_t flags;
		rvl_object_format_t fmt;
		const char *fork;
		const char *want;
	} cases[] = {
	    {0x12345, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON, nullptr,
	        "0001/ready.12345.json"},
	    {0x12345, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_BLOB,
	        "_attachment-1f:a.txt",
	        "0001/ready.12345.blob:_attachment-1f:a.txt"},
	    {7, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON, nullptr,
	        "0000/tx.0007.json"},
	    {(5ull << 32) | 1, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON,
	        nullptr, "50000/ready.500000001.json"},
	    {1, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_MINIDUMP, nullptr,
	        "0000/stage.0001.dmp"},
	    {1, RVL_OBJECT_F_REINDEX, RVL_OBJECT_FORMAT_PLCRASHREPORTER,
	        nullptr, "0000/reindex.0001.plcrash"},
	    {1, 0, RVL_OBJECT_FORMAT_JSON, nullptr, "<none>"},
	    {1, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON, "../../x",
	        "<none>"},
	    {1, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_BLOB, long_fork.c_str(),
	        "<none>"},
	    {0xFEDCBA9876543210ull, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_JSON,
	        nullptr, "FEDCBA987654/stage.FEDCBA9876543210.json"},
	    {0xabc0ull << 16, RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON, nullptr,
	        "ABC0/tx.ABC00000.json"},
	    // The longest name there is room for (254 characters), one more.
	    {1, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_BLOB, fork_233.c_str(),
	        name_254.c_str()},
	    {1, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_BLOB, fork_234.c_str(),
	        "<none>"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(
		    name_of(object(ns, c.id, c.flags, c.fmt, c.fork)), c.want)
		    << c.want;
}

// An object file from "stage." to "ready." to "tx.", its fork, a mapping of
// a page-sized file, then orphaning; the walk finds what it should.
TEST(DiskObject, FilesMoveThroughTheirStates)
{
	rvl_ns_t *ns = managed_ns("states");
	std::string objects = disk_path("second") + "/states/_objects";
	rvl_object_t o =
	    object(ns, 0x12345, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_JSON);
	rvl_error_t e = {};
	rvl_buffer_t *b = rvl_disk_buffer_open(&o, O_RDWR | O_CREAT, &e);
	ASSERT_NE(b, nullptr) << rvl_error_message(&e);
	// Exactly one page is the awkward size: a plain file mapping has no zero-filled tail after it,
	// and touching the next byte would raise SIGBUS.
	std::string page(4096, 'p');
	ASSERT_TRUE(b->ops->write_cb(b, page.data(), page.size(), 0, &e));
	// write_cb takes an explicit offset, so the test moves the cursor to the end of the content
	// itself before committing.
	b->cursor = (int64_t)page.size();
	ASSERT_TRUE(b->ops->commit_cb(b, &e)) << rvl_error_message(&e);
	EXPECT_FALSE(
	    b->ops->write_cb(b, "x", 1, 0, &e)); // read-only after commit
	EXPECT_TRUE(fs::exists(objects + "/0001/stage.12345.json"));

	ASSERT_TRUE(rvl_disk_object_ready(&o, &e)) << rvl_error_message(&e);
	// The rename is done on disk; the flags are set here so that later calls working from this
	// object look for the "ready." name.
	o.loc.flags = RVL_OBJECT_F_READY;
	EXPECT_TRUE(fs::exists(objects + "/0001/ready.12345.json"));
	EXPECT_FALSE(fs::exists(objects + "/0001/stage.12345.json"));

	// A page-sized file maps with a zero byte after its end (no SIGBUS).
	void *m = b->ops->map_cb(b, 0, &e);
	ASSERT_NE(m, RVL_BUFFER_MAP_FAILED) << rvl_error_message(&e);
	EXPECT_EQ(static_cast<const char *>(m)[4095], 'p');
	EXPECT_EQ(static_cast<const char *>(m)[4096], '\0');
	char got[10];
	// Only 4 bytes remain at offset 4092 of a 4096-byte file, so asking for 10 fails as a whole
	// instead of returning a partial count. Asking for exactly 4 succeeds.
	EXPECT_FALSE(b->ops->read_cb(b, got, 10, 4092, &e));
	EXPECT_STREQ(rvl_error_message(&e), "short read");
	EXPECT_TRUE(b->ops->read_cb(b, got, 4, 4092, &e));
	rvl_buffer_close(b, nullptr);

	// An empty file maps too.
	rvl_object_t empty =
	    object(ns, 0x20, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_BLOB);
	rvl_buffer_t *eb = rvl_disk_buffer_open(&empty, O_RDWR | O_CREAT, &e);
	ASSERT_NE(eb, nullptr);
	// mmap itself rejects a length of zero, so an empty file needs handling of its own to give a
	// readable zero byte.
	void *em = eb->ops->map_cb(eb, 0, &e);
	ASSERT_NE(em, RVL_BUFFER_MAP_FAILED);
	EXPECT_EQ(static_cast<const char *>(em)[0], '\0');
	rvl_buffer_close(eb, nullptr);
	ASSERT_TRUE(rvl_disk_object_unlink(&empty, &e));
	// Removing a file that is already gone is reported as a failure.
	EXPECT_FALSE(rvl_disk_object_unlink(&empty, &e));

	// The fork shares id 0x12345 with the object but is a file of its own. Finalizing the object
	// does not move it, so the walk still finds it under the old id.
	rvl_object_t fork = object(ns, 0x12345, RVL_OBJECT_F_READY,
	    RVL_OBJECT_FORMAT_BLOB, "_attachment-1f:a.txt");
	rvl_buffer_t *fb = rvl_disk_buffer_open(&fork, O_RDWR | O_CREAT, &e);
	ASSERT_NE(fb, nullptr);
	rvl_buffer_close(fb, nullptr);

	// Finalizing gives the object its new id 7, which changes the bucket as well as the prefix:
	// 0001/ready.12345.json becomes 0000/tx.0007.json. It also fills in the size and marks the
	// object as located.
	ASSERT_TRUE(rvl_disk_object_finalize(&o, 7, &e))
	    << rvl_error_message(&e);
	EXPECT_TRUE(fs::exists(objects + "/0000/tx.0007.json"));
	EXPECT_EQ(o.stat.ost_size, 4096);
	EXPECT_TRUE(o.loc.flags & RVL_OBJECT_F_LOCATED);
	// Finalizing again (after a crash between rename and bookkeeping) is
	// accepted because the destination is there.
	EXPECT_TRUE(rvl_disk_object_finalize(&o, 7, &e));

	// Files the walk must skip, and an empty bucket it reclaims.
	fs::create_directories(objects + "/0002");
	fs::create_directories(objects + "/00AB");
	// Each file is skipped for a different reason: id 0x12345 belongs in bucket 0001, not 0002;
	// the extension is not an object format; "zz" is not hex; "junk" is not a state. The last one,
	// 000a, is valid and must be reported as id 10.
	std::ofstream(objects + "/0002/ready.12345.json");
	std::ofstream(objects + "/0000/tx.0008.sourcemap");
	std::ofstream(objects + "/0000/tx.zz.json");
	std::ofstream(objects + "/0000/junk.0009.json");
	std::ofstream(objects + "/0000/tx.000a.dmp"); // lowercase is read
	// "child" has _objects and _metadata and counts as managed, "plain" has neither and is
	// reported as unmanaged, and _migrations must not be reported as a namespace at all.
	fs::create_directories(disk_path("second") + "/states/child/_objects");
	std::ofstream(disk_path("second") + "/states/child/_metadata");
	fs::create_directories(disk_path("second") + "/states/plain");
	fs::create_directories(disk_path("second") + "/states/_migrations");

	rvl_ns_iterator_t it;
	ASSERT_TRUE(
	    rvl_ns_iterator_init(&it, ns, o.backend, RVL_BACKING_T_ANY));
	// Directory order is not fixed, so the results are gathered in a set. The type decides which
	// part of info is read: ns for namespaces, obj for objects and forks.
	std::set<std::string> found;
	rvl_backing_info_t info;
	while (rvl_ns_iterator_next(&it, &info)) {
		if (info.type == RVL_BACKING_T_NS)
			found.insert(std::string("ns ") + info.name +
			    ((info.ns.flags & RVL_NS_F_UNMANAGED)
			            ? " unmanaged"
			            : " managed"));
		else
			found.insert(std::string(info.type == RVL_BACKING_T_FORK
			                     ? "fork "
			                     : "obj ") +
			    std::to_string(info.obj.id.value) + " " +
			    std::to_string(info.obj.format) + " " +
			    std::to_string(info.obj.flags) +
			    (info.obj.name != nullptr
			            ? std::string(" ") + info.obj.name
			            : ""));
	}
	rvl_ns_iterator_destroy(&it);
	// Ids are printed in decimal: 7 is the finalized object, 10 is tx.000a.dmp and 74565 is
	// 0x12345, the fork. The numbers after them are the format and the state flags, 512 for "tx."
	// and 4 for "ready.".
	EXPECT_EQ(found,
	    (std::set<std::string>{"ns child managed", "ns plain unmanaged",
	        "obj 7 1 512", "obj 10 2 512",
	        "fork 74565 8 4 _attachment-1f:a.txt"}));
	EXPECT_FALSE(fs::exists(objects + "/00AB"));
	// This bucket stays although the walk reported nothing from it: the skipped file is still
	// inside, so it is not empty.
	EXPECT_TRUE(fs::exists(objects + "/0002"));

	rvl_object_t orphan = object(ns, 0x12345, RVL_OBJECT_F_READY,
	    RVL_OBJECT_FORMAT_BLOB, "_attachment-1f:a.txt");
	// Orphaning moves the file to _orphans under the same file name, without its bucket.
	ASSERT_TRUE(rvl_disk_object_orphan(&orphan, &e))
	    << rvl_error_message(&e);
	EXPECT_TRUE(fs::exists(
	    objects + "/_orphans/ready.12345.blob:_attachment-1f:a.txt"));
}

TEST(DiskObject, FallocatedSpaceIsTrimmedAtCommit)
{
	rvl_ns_t *ns = managed_ns("trim");
	rvl_disk_cf.do_fallocate = true;
	rvl_object_t o =
	    object(ns, 3, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_MINIDUMP);
	rvl_error_t e = {};
	rvl_buffer_t *b = rvl_disk_buffer_open(&o, O_RDWR | O_CREAT, &e);
	ASSERT_NE(b, nullptr);
	// Asks for 1 MiB up front although only 1000 bytes follow. The commit has to cut the file back
	// to the cursor, or the unused space would remain in the file size.
	ASSERT_TRUE(b->ops->ensure_cb(b, 0, 1 << 20));
	std::string data(1000, 'd');
	ASSERT_TRUE(b->ops->write_cb(b, data.data(), data.size(), 0, &e));
	b->cursor = 1000;
	ASSERT_TRUE(b->ops->commit_cb(b, &e));
	// The setting is global, so it is switched off again for the tests that follow.
	rvl_disk_cf.do_fallocate = false;
	rvl_buffer_close(b, nullptr);
	EXPECT_EQ(fs::file_size(disk_path("second") +
	              "/trim/_objects/0000/stage.0003.dmp"),
	    1000u);
}

// Bucket directories are made when a file first goes into one, also after a
// namespace walk removed the bucket as empty; a rename whose source is gone
// still fails.
TEST(DiskObject, BucketsAreMadeWhenAFileGoesIn)
{
	rvl_ns_t *ns = managed_ns("buckets");
	std::string objects = disk_path("second") + "/buckets/_objects";
	rvl_error_t e = {};

	// 0x50001 and 0x50002 share bucket 0005, so opening and unlinking the first leaves that bucket
	// behind, empty.
	rvl_object_t first =
	    object(ns, 0x50001, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_JSON);
	rvl_buffer_t *b = rvl_disk_buffer_open(&first, O_RDWR | O_CREAT, &e);
	ASSERT_NE(b, nullptr) << rvl_error_message(&e);
	rvl_buffer_close(b, nullptr);
	ASSERT_TRUE(rvl_disk_object_unlink(&first, &e));
	// As the walk does with an empty bucket.
	ASSERT_TRUE(fs::remove(objects + "/0005"));

	rvl_object_t o =
	    object(ns, 0x50002, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_JSON);
	// The bucket existed a moment ago and is gone now, so the open must not rely on having made it
	// earlier.
	b = rvl_disk_buffer_open(&o, O_RDWR | O_CREAT, &e);
	ASSERT_NE(b, nullptr) << rvl_error_message(&e);
	ASSERT_TRUE(b->ops->write_cb(b, "{}", 2, 0, &e));
	b->cursor = 2;
	ASSERT_TRUE(b->ops->commit_cb(b, &e)) << rvl_error_message(&e);
	rvl_buffer_close(b, nullptr);
	ASSERT_TRUE(rvl_disk_object_ready(&o, &e)) << rvl_error_message(&e);
	o.loc.flags = RVL_OBJECT_F_READY;
	EXPECT_TRUE(fs::exists(objects + "/0005/ready.50002.json"));

	// Checked beforehand so that the file found below proves that finalizing made bucket 0006
	// (0x60000 >> 16).
	ASSERT_FALSE(fs::exists(objects + "/0006"));
	ASSERT_TRUE(rvl_disk_object_finalize(&o, 0x60000, &e))
	    << rvl_error_message(&e);
	EXPECT_TRUE(fs::exists(objects + "/0006/tx.60000.json"));

	// No file was ever made for this id. rename reports ENOENT both for a missing source and for a
	// missing target directory, so making the bucket must not hide that the source is absent.
	rvl_object_t gone =
	    object(ns, 0x50003, RVL_OBJECT_F_READY, RVL_OBJECT_FORMAT_JSON);
	e = {};
	EXPECT_FALSE(rvl_disk_object_finalize(&gone, 0x70000, &e));
	EXPECT_EQ(rvl_error_code(&e), ENOENT);
	EXPECT_FALSE(fs::exists(objects + "/0007/tx.70000.json"));
	// Cleared so that the code checked next can come only from this call.
	e = {};
	EXPECT_FALSE(rvl_disk_object_ready(&gone, &e));
	EXPECT_EQ(rvl_error_code(&e), ENOENT);
}

// A buffer is read-only after its commit: reading or mapping it again opens
// the file it has, and never creates an empty one when the file went away.
// A committed (read-only) file is read into memory up to 4 MiB and mapped
// beyond; either way the content reads back whole with a zero byte after
// it, also when its memory held a longer file before. A writable buffer
// stays a shared mapping: the minidump scrubber writes through it.
TEST(DiskObject, MappedContentEndsInAZeroByteWhateverItsSize)
{
	rvl_ns_t *ns = managed_ns("mapped");
	// The first two sizes sit on either side of the 4 MiB limit: 4194305 bytes are mapped, 4194304
	// are read into memory. The order matters too: 7 comes after 300 KiB, so bytes left from a
	// longer file would show up where the zero is expected.
	const size_t sizes[] = {(4u << 20) + 1, 4u << 20, 200 * 1024, 65536,
	    65535, 4096, 1, 0, 300 * 1024, 7};
	uint64_t id = 0x40;
	for (size_t size : sizes) {
		SCOPED_TRACE(size);
		rvl_object_t o = object(
		    ns, id++, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_MINIDUMP);
		rvl_error_t e = {};
		rvl_buffer_t *b =
		    rvl_disk_buffer_open(&o, O_RDWR | O_CREAT, &e);
		ASSERT_NE(b, nullptr) << rvl_error_message(&e);
		std::string content(size, '\0');
		// Stepping by 7 through 26 letters makes neighbouring bytes differ, and adding the size
		// shifts the pattern between files, which helps to expose misplaced or stale content. No
		// byte is zero, so the terminator cannot be mistaken for content.
		for (size_t i = 0; i < size; i++)
			content[i] = (char)('a' + (i * 7 + size) % 26);
		ASSERT_TRUE(b->ops->write_cb(b, content.data(), size, 0, &e));
		b->cursor = (int64_t)size;
		if (size == 7) {
			// Writable: writes through the map reach the file.
			char *w = static_cast<char *>(b->ops->map_cb(b, 2, &e));
			ASSERT_NE((void *)w, RVL_BUFFER_MAP_FAILED);
			// Both sides change the same byte, so the 2 passed to map_cb does not shift the
			// returned pointer. The comparison after the commit then shows whether the write
			// reached the file.
			w[3] = content[3] = '#';
			b->ops->unmap_cb(b);
		}
		ASSERT_TRUE(b->ops->commit_cb(b, &e)) << rvl_error_message(&e);
		const char *m =
		    static_cast<const char *>(b->ops->map_cb(b, 0, &e));
		ASSERT_NE((const void *)m, RVL_BUFFER_MAP_FAILED)
		    << rvl_error_message(&e);
		// Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch,
		// and they can exceed 4 MiB.
		EXPECT_TRUE(std::string(m, size) == content);
		EXPECT_EQ(m[size], '\0');
		EXPECT_EQ(b->ops->map_cb(b, 0, &e), m); // taken once, shared
		rvl_buffer_close(b, nullptr);
	}
}

TEST(DiskObject, ACommittedBufferNeverRecreatesItsFile)
{
	rvl_ns_t *ns = managed_ns("committed");
	std::string file =
	    disk_path("second") + "/committed/_objects/0000/stage.0009.json";
	rvl_object_t o =
	    object(ns, 9, RVL_OBJECT_F_STAGE, RVL_OBJECT_FORMAT_JSON);
	rvl_error_t e = {};
	rvl_buffer_t *b = rvl_disk_buffer_open(&o, O_RDWR | O_CREAT, &e);
	ASSERT_NE(b, nullptr) << rvl_error_message(&e);
	ASSERT_TRUE(b->ops->write_cb(b, "report", 6, 0, &e));
	b->cursor = 6;
	ASSERT_TRUE(b->ops->commit_cb(b, &e)) << rvl_error_message(&e);

	char got[6];
	ASSERT_TRUE(b->ops->read_cb(b, got, 6, 0, &e)) << rvl_error_message(&e);
	EXPECT_EQ(std::string(got, 6), "report");
	EXPECT_EQ(o.stat.ost_size, 6);
	// Closes the file while keeping the buffer, so the next read has to open it again by name.
	b->ops->close_cb(b);

	// Must succeed, which also confirms that this path is the buffer's file and that the later
	// checks look in the right place.
	ASSERT_TRUE(fs::remove(file));
	EXPECT_FALSE(b->ops->read_cb(b, got, 6, 0, &e));
	EXPECT_EQ(b->ops->map_cb(b, 0, &e), RVL_BUFFER_MAP_FAILED);
	EXPECT_EQ(rvl_error_code(&e), ENOENT);
	// The buffer was first opened with O_CREAT. Reopening with that flag would leave an empty file
	// here and make a lost report look like an empty one.
	EXPECT_FALSE(fs::exists(file));
	rvl_buffer_close(b, nullptr);
}
