// Namespaces on the runtime of objstore_env.h.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/cbuf.h"
#include "core/console.h"
#include "objstore_env.h"
#include "test_util.h"

namespace fs = std::filesystem;
using rvl_test::console;
using rvl_test::disk_path;
using rvl_test::slurp;

namespace {

rvl_storage_t *
disk(uint32_t id)
{
	return rvl_disk_storage_find(id);
}

} // namespace

TEST(Namespace, NamesThatCouldEscapeAreRefused)
{
	struct {
		const char *name;
		const char *error;
	} cases[] = {
	    {"", "invalid namespace name"},
	    {".", "invalid namespace name"},
	    {"..", "invalid namespace name"},
	    {"a/b", "invalid namespace name"},
	    {"/", "invalid namespace name"},
	    {"a\nb", "invalid namespace name"},
	    {"_objects", "internal sub-namespace name"},
	    {"_metadata", "internal sub-namespace name"},
	};
	for (const auto &c : cases) {
		rvl_error_t e = {};
		EXPECT_EQ(rvl_ns_open(nullptr, disk(0), c.name, 0,
		              O_RDWR | O_CREAT, &e),
		    nullptr)
		    << c.name;
		EXPECT_STREQ(rvl_error_message(&e), c.error) << c.name;
		EXPECT_EQ(rvl_error_code(&e), 22) << c.name;
	}
	EXPECT_FALSE(fs::exists(disk_path("second") + "/../_metadata"));

	rvl_error_t e = {};
	rvl_ns_t *u = rvl_ns_open(nullptr, disk(1), "plainfiles",
	    RVL_NS_F_UNMANAGED, O_RDWR | O_CREAT, &e);
	ASSERT_NE(u, nullptr) << rvl_error_message(&e);
	EXPECT_EQ(
	    rvl_ns_open(u, nullptr, "x", 0, O_RDWR | O_CREAT, &e), nullptr);
	EXPECT_STREQ(
	    rvl_error_message(&e), "can't open sub-namespace of unmanaged");
	// The console goes through the same checks and creates nothing.
	std::string out = console("namespace ls ..");
	EXPECT_EQ(out, ":: Cannot access namespace '..': No such namespace.\n");
	out = console("namespace ls /nowhere/");
	EXPECT_EQ(out,
	    ":: Cannot access namespace '/nowhere/': No such namespace.\n");
	EXPECT_FALSE(fs::exists(disk_path("first") + "/nowhere"));
	EXPECT_FALSE(fs::exists(disk_path("second") + "/nowhere"));
}

TEST(Namespace, MetadataIsReadAndMergedAcrossDisks)
{
	// The same namespace on both disks: the higher transaction id wins and
	// its disk becomes the primary, whichever opens first.
	for (const char *d : {"first", "second"})
		fs::create_directories(disk_path(d) + "/merged/_objects");
	std::ofstream(disk_path("first") + "/merged/_metadata")
	    << "txn_id=0010\nattach_id=3\nstate=closed\n";
	std::ofstream(disk_path("second") + "/merged/_metadata")
	    << "txn_id=0020\nattach_id=1\nstate=closed\nunknown=1\n";
	rvl_error_t e = {};
	rvl_ns_t *ns =
	    rvl_ns_open(nullptr, disk(1), "merged", 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
	EXPECT_EQ(ns->next_txid, 0x20u);
	EXPECT_EQ(ns->max_attach_id, 3u);
	EXPECT_EQ(ns->primary->storage, disk(0));
	EXPECT_FALSE(rvl_ns_option(ns, RVL_NS_C_DIRTY));
	EXPECT_EQ(ns->backends.length, 2u);

	const std::string long_line =
	    "txn_id=7\n" + std::string(1100, 'x') + "\n";
	struct {
		const char *text;
		uint64_t txid, attach;
		bool dirty;
	} cases[] = {
	    {"txn_id=00A0\nattach_id=3\nstate=closed\n", 0xA0, 3, false},
	    {"txn_id=00A0\nattach_id=3\n", 0xA0, 3, true},
	    {"txn_id=0\nstate=open\n", 1, 0, true},
	    {"attach_id=ffffffffffffffff\nstate=closed\n", 1, 0, false},
	    {"txn_id=5\nnot a pair\nstate=closed\n", 5, 0, true},
	    {long_line.c_str(), 7, 0, true},
	    {"state=closed\ntxn_id=9", 1, 0, false}, // no newline: not taken
	};
	std::string dir = disk_path("first") + "/mdcases";
	fs::create_directories(dir);
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
	for (const auto &c : cases) {
		std::ofstream(dir + "/_metadata") << c.text;
		rvl_ns_metadata md;
		rvl_ns_metadata_read(fd, "mdcases", false, &md);
		EXPECT_EQ(md.txid, c.txid) << c.text;
		EXPECT_EQ(md.attach_id, c.attach) << c.text;
		EXPECT_EQ(md.dirty, c.dirty) << c.text;
	}
	close(fd);
}

TEST(Namespace, IdentifiersAndTheMetadataFlush)
{
	rvl_error_t e = {};
	rvl_ns_t *u =
	    rvl_ns_open(nullptr, disk(1), "universe", 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(u, nullptr) << rvl_error_message(&e);
	rvl_ns_t *p = rvl_ns_open(
	    u, disk(1), "project", RVL_NS_F_OWNED, O_RDWR | O_CREAT, &e);
	ASSERT_NE(p, nullptr) << rvl_error_message(&e);
	EXPECT_EQ(rvl_ns_open(u, nullptr, "project", 0, 0, &e), p);
	EXPECT_TRUE(p->loc.flags & RVL_NS_F_TXID_APPLIED);

	uint64_t epoch = rvl_ns_root_timestamp_get();
	EXPECT_GT(epoch, 0u);
	uint64_t rx = rvl_ns_allocate(p);
	EXPECT_EQ(rx, epoch << 32 | 1);
	// A wrapped sequence moves every namespace to the next epoch.
	p->next_rxid = 1ull << 32;
	EXPECT_EQ(rvl_ns_allocate(p), (epoch + 1) << 32 | 1);
	EXPECT_EQ(rvl_ns_allocate(u), (epoch + 1) << 32 | 1);
	EXPECT_EQ(rvl_ns_transact(p), 1u);
	EXPECT_EQ(rvl_ns_transact(p), 2u);
	EXPECT_EQ(rvl_ns_attach(p), 0u);
	EXPECT_EQ(rvl_ns_attach(p), 1u);

	char path[4096];
	ASSERT_GT(rvl_ns_path(path, sizeof path, p, nullptr), 0);
	EXPECT_STREQ(path, "/universe/project");
	ASSERT_GT(rvl_ns_path(path, sizeof path, p, disk(1)), 0);
	EXPECT_EQ(std::string(path), disk_path("first") + "/universe/project");
	EXPECT_EQ(rvl_ns_path(path, 5, p, nullptr), -1);
	EXPECT_STREQ(path, "");

	// The periodic unit flushes the new counters (the test disks tick
	// every second), through a temporary file renamed into place.
	std::string md = disk_path("first") + "/universe/project/_metadata";
	ASSERT_TRUE(rvl_test::RunUntil(
	    [&] {
		    return slurp(md).find("txn_id=0003\n") != std::string::npos;
	    },
	    10000))
	    << slurp(md);
	EXPECT_EQ(
	    slurp(md), "txn_id=0003\nattach_id=2\nstate=open\ntxid=applied\n");
	EXPECT_FALSE(fs::exists(md + ".tmp"));

	// Listing, as the console shows it.
	std::string out = console("namespace ls -R /universe");
	EXPECT_EQ(
	    out, "nm-          3T /universe/project\n:: End of listing.\n");
	out = console("namespace ls -x");
	EXPECT_EQ(out,
	    ":: Error: Invalid argument.\n:: Usage: namespace ls [-l] [-R] "
	    "[path]\n");
	out = console("namespace ls a b");
	EXPECT_EQ(out,
	    ":: Error: Too many arguments.\n:: Usage: namespace ls [-l] [-R] "
	    "[path]\n");
	out = console("namespace rm");
	EXPECT_EQ(out,
	    ":: Usage: namespace <subcommand> [options]\n:: Valid subcommands: "
	    "ls\n");
	out = console("namespace ls");
	EXPECT_NE(out.find("nm- "), std::string::npos);
	EXPECT_NE(out.find(" /universe\n"), std::string::npos) << out;
}

TEST(Namespace, SingletonsAreFoundOnWhicheverDiskHasThem)
{
	// Made on the disk with id 1 by an earlier run: found there again,
	// never created a second time on another disk.
	fs::create_directories(disk_path("first") + "/_single");
	rvl_error_t e = {};
	for (int i = 0; i < 20; i++) {
		rvl_ns_t *ns = rvl_ns_open_singleton("_single", &e);
		ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
		EXPECT_EQ(ns->primary->storage, disk(1));
	}
	EXPECT_FALSE(fs::exists(disk_path("second") + "/_single"));
	// Absent everywhere: created on the disk with id 0.
	rvl_ns_t *ns = rvl_ns_open_singleton("_fresh", &e);
	ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
	EXPECT_EQ(ns->primary->storage, disk(0));
	EXPECT_TRUE(fs::exists(disk_path("second") + "/_fresh"));
	EXPECT_FALSE(fs::exists(disk_path("first") + "/_fresh"));
}

namespace {

// This process's descriptors open on a path ending in suffix.
unsigned
descriptors_on(const std::string &suffix)
{
	unsigned n = 0;
	for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
		std::error_code ec;
		std::string target = fs::read_symlink(e.path(), ec).string();
		if (!ec && target.size() >= suffix.size() &&
		    target.compare(target.size() - suffix.size(), suffix.size(),
		        suffix) == 0)
			n++;
	}
	return n;
}

} // namespace

// A namespace holds no descriptor of its folder: its metadata is written
// through one opened for the write. Writes that overlap (the periodic
// flush and another) each succeed, one after the other, and the file
// holds the counters of the last.
TEST(Namespace, FoldersAreOpenedWhenUsedAndMetadataWritesTakeTurns)
{
	rvl_error_t e = {};
	rvl_ns_t *u =
	    rvl_ns_open(nullptr, disk(1), "turns", 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(u, nullptr) << rvl_error_message(&e);
	rvl_ns_t *p = rvl_ns_open(
	    u, disk(1), "project", RVL_NS_F_OWNED, O_RDWR | O_CREAT, &e);
	ASSERT_NE(p, nullptr) << rvl_error_message(&e);
	EXPECT_EQ(descriptors_on("/turns/project"), 0u);
	EXPECT_EQ(descriptors_on("/turns"), 0u);
	EXPECT_STREQ(p->primary->path, "turns/project");

	std::atomic<int> failed{0};
	std::vector<std::thread> writers;
	for (int t = 0; t < 4; t++)
		writers.emplace_back([&] {
			for (int i = 0; i < 200; i++) {
				rvl_ns_transact(p);
				if (!rvl_disk_ns_sync(p, p->primary))
					failed++;
			}
		});
	for (auto &t : writers)
		t.join();
	EXPECT_EQ(failed.load(), 0);
	EXPECT_TRUE(rvl_disk_ns_sync(p, p->primary));
	std::string md = disk_path("first") + "/turns/project/_metadata";
	EXPECT_EQ(
	    slurp(md), "txn_id=0321\nattach_id=0\nstate=open\ntxid=applied\n");
	EXPECT_FALSE(fs::exists(md + ".tmp"));
	EXPECT_EQ(descriptors_on("/turns/project"), 0u);

	// A folder that is a symbolic link is not followed.
	fs::create_directories(disk_path("first") + "/elsewhere");
	fs::create_symlink(disk_path("first") + "/elsewhere",
	    disk_path("first") + "/turns/linked");
	EXPECT_EQ(rvl_ns_open(u, disk(1), "linked", 0, O_RDWR | O_CREAT, &e),
	    nullptr);
	EXPECT_FALSE(fs::exists(disk_path("first") + "/elsewhere/_objects"));
}

// The `_objects` folders of many namespaces: those in use stay open,
// idle ones are closed past their bound, and one closed is opened again
// when it is used.
TEST(Namespace, ObjectFoldersInUseStayOpenIdleOnesAreBounded)
{
	rvl_error_t e = {};
	rvl_ns_t *u =
	    rvl_ns_open(nullptr, disk(1), "folders", 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(u, nullptr) << rvl_error_message(&e);
	const unsigned n = RVL_DISK_OBJECTS_DIRS_IDLE + 40;
	std::vector<rvl_ns_t *> projects;
	for (unsigned i = 0; i < n; i++) {
		rvl_ns_t *p =
		    rvl_ns_open(u, disk(1), ("p" + std::to_string(i)).c_str(),
		        RVL_NS_F_OWNED, O_RDWR | O_CREAT, &e);
		ASSERT_NE(p, nullptr) << rvl_error_message(&e);
		projects.push_back(p);
	}
	unsigned open_before = rvl_disk_objects_dirs_open(nullptr);
	// The first stays in use while every other one is used once.
	int held = rvl_disk_objects_dir(projects[0]->primary, &e);
	ASSERT_GE(held, 0) << rvl_error_message(&e);
	struct stat want;
	ASSERT_EQ(
	    stat((disk_path("first") + "/folders/p0/_objects").c_str(), &want),
	    0);
	for (unsigned i = 1; i < n; i++) {
		rvl_disk_objects_dir_use use(projects[i]->primary, &e);
		ASSERT_GE(use.fd(), 0) << rvl_error_message(&e);
		struct stat st;
		ASSERT_EQ(fstat(use.fd(), &st), 0);
		EXPECT_TRUE(S_ISDIR(st.st_mode));
	}
	unsigned in_use = 0;
	unsigned open = rvl_disk_objects_dirs_open(&in_use);
	EXPECT_EQ(in_use, 1u);
	EXPECT_LE(open, RVL_DISK_OBJECTS_DIRS_IDLE + 1);
	EXPECT_GE(open, open_before);
	EXPECT_LE(descriptors_on("/_objects"), RVL_DISK_OBJECTS_DIRS_IDLE + 1);
	struct stat got;
	ASSERT_EQ(fstat(held, &got), 0);
	EXPECT_EQ(got.st_ino, want.st_ino);
	EXPECT_EQ(got.st_dev, want.st_dev);
	rvl_disk_objects_dir_put(projects[0]->primary);
	// Used again after it was closed: the same folder.
	rvl_disk_objects_dir_use again(projects[1]->primary, &e);
	ASSERT_GE(again.fd(), 0) << rvl_error_message(&e);
	struct stat st, path_st;
	ASSERT_EQ(fstat(again.fd(), &st), 0);
	ASSERT_EQ(stat((disk_path("first") + "/folders/p1/_objects").c_str(),
	              &path_st),
	    0);
	EXPECT_EQ(st.st_ino, path_st.st_ino);
}

// A store set aside moves on every disk or on none: when its move fails on
// one disk (here that disk's `_deleted/<group>` is a file), the moves made
// on the others are taken back, the call fails with the reason, and the
// store keeps its name on every disk. Once the disk answers, it moves on
// both.
TEST(Namespace, AStoreIsSetAsideOnEveryDiskOrOnNone)
{
	for (const char *blocked : {"first", "second"}) {
		SCOPED_TRACE(blocked);
		const std::string parent = std::string("aside-") + blocked;
		for (const char *d : {"first", "second"}) {
			fs::create_directories(
			    disk_path(d) + "/" + parent + "/p/_objects");
			std::ofstream(disk_path(d) + "/" + parent + "/p/kept")
			    << d;
			fs::create_directories(disk_path(d) + "/_deleted");
		}
		const std::string block =
		    disk_path(blocked) + "/_deleted/" + parent;
		std::ofstream(block) << "not a folder";
		rvl_error_t e = {};
		rvl_ns_t *ns = rvl_ns_open(
		    nullptr, disk(1), parent.c_str(), 0, O_RDWR | O_CREAT, &e);
		ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
		ASSERT_EQ(ns->backends.length, 2u);

		// Recorded for an owner: a move taken back leaves no record.
		EXPECT_FALSE(rvl_ns_move_aside(ns, "p", parent.c_str(), &e,
		    nullptr, nullptr, "test 1 1"));
		EXPECT_EQ(rvl_error_code(&e), ENOTDIR) << rvl_error_message(&e);
		for (const char *d : {"first", "second"}) {
			EXPECT_EQ(
			    slurp(disk_path(d) + "/" + parent + "/p/kept"), d);
			const std::string aside =
			    disk_path(d) + "/_deleted/" + parent;
			EXPECT_TRUE(
			    !fs::is_directory(aside) || fs::is_empty(aside))
			    << aside;
		}

		fs::remove(block);
		e = {};
		EXPECT_TRUE(rvl_ns_move_aside(
		    ns, "p", parent.c_str(), &e, nullptr, nullptr))
		    << rvl_error_message(&e);
		rvl_ns_let_go(ns, "p");
		for (const char *d : {"first", "second"}) {
			EXPECT_FALSE(
			    fs::exists(disk_path(d) + "/" + parent + "/p"));
			size_t n = 0;
			for (const auto &f : fs::directory_iterator(
			         disk_path(d) + "/_deleted/" + parent))
				n += slurp(f.path().string() + "/kept") == d;
			EXPECT_EQ(n, 1u) << d;
		}
	}
}

namespace {

// Where each move of a store went, by disk.
struct moves {
	std::vector<std::pair<const rvl_storage_t *, std::string>> to;
};

void
moved_to(void *closure, const rvl_storage_t *storage, const char *to)
{
	static_cast<moves *>(closure)->to.emplace_back(storage, to);
}

struct claimed {
	std::vector<std::string> seen; // "<group>/<to> <name> <fresh>"
};

void
claim_each(void *closure, const rvl_storage_t *, const char *group,
    const char *to, const char *name, bool fresh)
{
	static_cast<claimed *>(closure)->seen.push_back(
	    std::string(group != nullptr ? group : "") + "/" + to + " " + name +
	    (fresh ? " fresh" : " store"));
}

// A path under the `_deleted` folder of the disk `storage`.
std::string
aside_path(const rvl_storage_t *storage, const std::string &rest)
{
	// Configured "first" then "second": ids 1 and 0.
	return disk_path(storage == disk(1) ? "first" : "second") +
	    "/_deleted/" + rest;
}

// The records of moves aside on both disks.
size_t
records(void)
{
	size_t n = 0;
	for (const char *d : {"first", "second"})
		for (const auto &f : fs::recursive_directory_iterator(
		         disk_path(d) + "/_deleted"))
			n += f.path().extension() == ".aside";
	return n;
}

} // namespace

// Each move aside made for an owner is recorded beside where the store
// goes, before it is made, with the owner, the store's name and its kind;
// a take-back removes the record. At a start, the records of an owner
// still configured are told to it (once); those no owner claimed are
// deletions stored: each is finished (a store still under its name, its
// move lost, moves where the record says) and its record goes.
TEST(Namespace, AMoveAsideIsRecordedUntilItsOwnerSettlesIt)
{
	const std::string parent = "recorded";
	for (const char *d : {"first", "second"})
		for (const char *c : {"p", "q"}) {
			fs::create_directories(disk_path(d) + "/" + parent +
			    "/" + c + "/_objects");
			std::ofstream(
			    disk_path(d) + "/" + parent + "/" + c + "/kept")
			    << d << c;
		}
	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_ns_open(
	    nullptr, disk(1), parent.c_str(), 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
	ASSERT_EQ(ns->backends.length, 2u);

	moves p;
	ASSERT_TRUE(rvl_ns_move_aside(
	    ns, "p", parent.c_str(), &e, moved_to, &p, "project 7 1700000000"))
	    << rvl_error_message(&e);
	ASSERT_EQ(p.to.size(), 2u);
	for (const auto &[storage, to] : p.to)
		EXPECT_EQ(
		    slurp(aside_path(storage, parent + "/" + to + ".aside")),
		    "project 7 1700000000\np\nstore\n");
	for (const auto &[storage, to] : p.to)
		EXPECT_TRUE(rvl_ns_take_back(
		    ns, "p", parent.c_str(), storage, to.c_str()));
	for (const char *d : {"first", "second"}) {
		EXPECT_EQ(slurp(disk_path(d) + "/" + parent + "/p/kept"),
		    std::string(d) + "p");
	}
	EXPECT_EQ(records(), 0u);

	// A crash leaves p's moves (its owner still configured) and q's
	// (its deletion stored); q's move on the first disk is lost.
	p = {};
	moves q;
	ASSERT_TRUE(rvl_ns_move_aside(
	    ns, "p", parent.c_str(), &e, moved_to, &p, "project 7 1700000000"));
	ASSERT_TRUE(rvl_ns_move_aside(
	    ns, "q", parent.c_str(), &e, moved_to, &q, "project 8 1700000001"));
	ASSERT_EQ(q.to.size(), 2u);
	const std::string lost =
	    aside_path(q.to[0].first, parent + "/" + q.to[0].second);
	fs::rename(lost,
	    disk_path(q.to[0].first == disk(1) ? "first" : "second") + "/" +
	        parent + "/q");

	claimed c;
	EXPECT_EQ(
	    rvl_ns_aside_claim("project 7 1700000000", claim_each, &c), 2u);
	ASSERT_EQ(c.seen.size(), 2u);
	for (const auto &[storage, to] : p.to)
		EXPECT_NE(std::find(c.seen.begin(), c.seen.end(),
		              parent + "/" + to + " p store"),
		    c.seen.end());
	claimed again;
	EXPECT_EQ(
	    rvl_ns_aside_claim("project 7 1700000000", claim_each, &again), 0u);

	rvl_ns_aside_settle();
	for (const auto &[storage, to] : q.to) {
		EXPECT_FALSE(fs::exists(
		    aside_path(storage, parent + "/" + to + ".aside")));
		EXPECT_TRUE(fs::exists(
		    aside_path(storage, parent + "/" + to + "/kept")));
	}
	for (const char *d : {"first", "second"})
		EXPECT_FALSE(fs::exists(disk_path(d) + "/" + parent + "/q"));
	// p's records are its owner's to settle.
	for (const auto &[storage, to] : p.to)
		EXPECT_TRUE(fs::exists(
		    aside_path(storage, parent + "/" + to + ".aside")));
	EXPECT_EQ(
	    rvl_ns_aside_claim("project 8 1700000001", claim_each, &c), 0u);
	for (const auto &[storage, to] : p.to)
		rvl_ns_aside_forget(storage, parent.c_str(), to.c_str());
	EXPECT_EQ(records(), 0u);
}
