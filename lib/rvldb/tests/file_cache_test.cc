// Column files opened on use: the bounded cache of idle descriptors, pins
// that keep a file open, reopening after eviction, and databases (more of
// them than the bound has room for) written and read from several threads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rvldb/slab.h"
#include "test_support.h"

namespace {

using rvldb_test::descriptors_open;
using rvldb_test::TempDir;

// The cache's bound for one test, restored after it.
class Bound {
public:
	explicit Bound(size_t bound) : was_(rvldb_file_cache_bound())
	{
		rvldb_file_cache_bound_set(bound);
	}
	~Bound() { rvldb_file_cache_bound_set(was_); }

private:
	size_t was_;
};

std::string
pread_text(int fd, size_t n)
{
	std::string s(n, '\0');
	return rvldb_io_pread(fd, s.data(), n, 0) == static_cast<ssize_t>(n)
	    ? s
	    : std::string("<unreadable>");
}

TEST(FileCache, IdleFilesBeyondTheBoundAreClosedAndReopenedOnUse)
{
	rvldb_test::init();
	TempDir dir;
	Bound bound(2);
	size_t before = descriptors_open(dir.path());
	std::vector<rvldb_file *> files;
	for (int i = 0; i < 5; i++) {
		files.push_back(
		    rvldb_file_new(dir.sub("f" + std::to_string(i)).c_str(),
		        O_RDWR | O_CREAT, 0644));
		ASSERT_NE(files.back(), nullptr);
	}
	// Nothing is opened before its first use.
	EXPECT_EQ(rvldb_file_cache_open(), 0u);
	for (int i = 0; i < 5; i++) {
		rvldb_file_use use(files[i]);
		ASSERT_GE(use.fd(), 0) << strerror(errno);
		std::string text = "file " + std::to_string(i);
		ASSERT_EQ(
		    rvldb_io_pwrite(use.fd(), text.data(), text.size(), 0),
		    static_cast<ssize_t>(text.size()));
	}
	EXPECT_EQ(rvldb_file_cache_open(), 2u);
	EXPECT_EQ(descriptors_open(dir.path()), before + 2);

	// A pinned file stays open whatever the bound: other files come and go
	// around it, and its descriptor keeps naming it.
	int pinned = rvldb_file_pin(files[0]);
	ASSERT_GE(pinned, 0);
	struct stat held, named;
	ASSERT_EQ(fstat(pinned, &held), 0);
	rvldb_file_cache_bound_set(0);
	for (int round = 0; round < 3; round++)
		for (int i = 1; i < 5; i++) {
			rvldb_file_use use(files[i]);
			ASSERT_GE(use.fd(), 0);
			EXPECT_EQ(pread_text(use.fd(), 6),
			    "file " + std::to_string(i));
			EXPECT_EQ(rvldb_file_cache_open(), 2u);
		}
	EXPECT_EQ(rvldb_file_cache_open(), 1u);
	ASSERT_EQ(stat(rvldb_file_path(files[0]), &named), 0);
	struct stat now;
	ASSERT_EQ(fstat(pinned, &now), 0);
	EXPECT_EQ(now.st_ino, held.st_ino);
	EXPECT_EQ(now.st_ino, named.st_ino);
	// Pinned twice, unpinned twice: open until the last unpin.
	EXPECT_EQ(rvldb_file_pin(files[0]), pinned);
	rvldb_file_unpin(files[0]);
	EXPECT_EQ(fcntl(pinned, F_GETFD), FD_CLOEXEC);
	rvldb_file_unpin(files[0]);
	EXPECT_EQ(rvldb_file_cache_open(), 0u);
	EXPECT_EQ(descriptors_open(dir.path()), before);

	// A file removed while closed is not created again empty on its next
	// use.
	ASSERT_EQ(unlink(rvldb_file_path(files[3])), 0);
	errno = 0;
	EXPECT_EQ(rvldb_file_pin(files[3]), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_NE(access(rvldb_file_path(files[3]), F_OK), 0);
	for (rvldb_file *f : files)
		rvldb_file_delete(f);
	EXPECT_EQ(descriptors_open(dir.path()), before);
}

// The highest descriptor number in use.
int
descriptor_highest()
{
	int high = -1;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			high = std::max(high, atoi(e->d_name));
	closedir(d);
	return high;
}

// Out of descriptors: the cache gives back its idle ones and the open
// succeeds; with every one pinned the caller gets EMFILE.
TEST(FileCache, OutOfDescriptorsIdleFilesAreGivenBack)
{
	rvldb_test::init();
	TempDir dir;
	Bound bound(1000);
	struct rlimit was;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
	// Room for a few more descriptors (and whatever free numbers lie below
	// the highest one taken); more files than that.
	struct rlimit low = was;
	low.rlim_cur = static_cast<rlim_t>(descriptor_highest() + 1 + 4);
	size_t room = low.rlim_cur - descriptors_open();
	std::vector<rvldb_file *> files;
	for (size_t i = 0; i < room + 4; i++)
		files.push_back(
		    rvldb_file_new(dir.sub("f" + std::to_string(i)).c_str(),
		        O_RDWR | O_CREAT, 0644));
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	std::vector<int> used;
	for (rvldb_file *f : files) {
		int fd = rvldb_file_pin(f);
		used.push_back(fd < 0 ? -errno : fd);
		if (fd >= 0)
			rvldb_file_unpin(f);
	}
	size_t pinned = 0;
	int last = 0, last_errno = 0;
	for (rvldb_file *f : files) {
		last = rvldb_file_pin(f);
		last_errno = errno;
		if (last < 0)
			break;
		pinned++;
	}
	for (size_t i = 0; i < pinned; i++)
		rvldb_file_unpin(files[i]);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
	for (size_t i = 0; i < used.size(); i++)
		EXPECT_GE(used[i], 0)
		    << "file " << i << ": " << strerror(-used[i]);
	EXPECT_EQ(pinned, room);
	EXPECT_EQ(last, -1);
	EXPECT_EQ(last_errno, EMFILE);
	for (rvldb_file *f : files)
		rvldb_file_delete(f);
}

std::string
value_of(const std::string &column, size_t db, uint64_t row)
{
	if (column == "text")
		return "db" + std::to_string(db) + "-" +
		    std::to_string(row % 37);
	if (column == "flag")
		return row % 3 == 0 ? "1" : "0";
	return std::to_string(row * 1000 + db);
}

const char *const kColumns[] = {"count", "text", "flag"};
const rvldb_column_type kTypes[] = {
    RVLDB_COLUMN_T_U64, RVLDB_COLUMN_T_DICTIONARY, RVLDB_COLUMN_T_BITMAP};

// Rows far enough apart that writing them adds chunks (a file open), and
// new texts (a string table write) as they go.
uint64_t
row_at(size_t i)
{
	return i * 100000 + (i % 5);
}

// Many databases, a bound that holds a few of their files: writers on
// several threads add chunks and texts to all of them, so files are closed
// and reopened under one another, never while a writer uses them; every
// value reads back, and again after the databases are closed and opened.
TEST(FileCache, DatabasesBeyondTheBoundKeepTheirData)
{
	rvldb_test::init();
	TempDir dir;
	constexpr size_t kDbs = 24;
	constexpr size_t kRows = 24;
	constexpr int kThreads = 4;
	Bound bound(3);
	size_t before = descriptors_open(dir.path());
	{
		rvldb_test::Dbs dbs;
		std::vector<rvldb *> all;
		rvldb_error e = {};
		for (size_t d = 0; d < kDbs; d++) {
			rvldb *db = dbs.open(dir.sub("db" + std::to_string(d)),
			    RVLDB_OPEN_RECOVER, &e);
			ASSERT_NE(db, nullptr) << e.message;
			for (size_t c = 0; c < 3; c++)
				ASSERT_TRUE(rvldb_column_open(db, kColumns[c],
				    nullptr, kTypes[c], RVLDB_OPEN_CREATE,
				    nullptr, &e))
				    << e.message;
			all.push_back(db);
		}
		// 24 databases of 5 files each, 3 open at most.
		EXPECT_LE(rvldb_file_cache_open(), 3u);
		std::atomic<int> failures{0};
		std::vector<std::thread> writers;
		for (int t = 0; t < kThreads; t++)
			writers.emplace_back([&, t] {
				rvldb_error err = {};
				for (size_t i = 0; i < kRows; i++)
					for (size_t d = t; d < kDbs;
					     d += kThreads)
						for (const char *c : kColumns)
							if (!rvldb_string_put(
							        all[d], c,
							        value_of(c, d,
							            row_at(i))
							            .c_str(),
							        {row_at(i)},
							        &err))
								failures++;
			});
		std::thread syncer([&] {
			for (int i = 0; i < 2; i++)
				for (rvldb *db : all)
					rvldb_sync(
					    db, 0, nullptr, nullptr, nullptr);
		});
		for (auto &w : writers)
			w.join();
		syncer.join();
		ASSERT_EQ(failures.load(), 0);
		EXPECT_LE(rvldb_file_cache_open(), 3u);
		EXPECT_LE(descriptors_open(dir.path()), before + 3);
		for (size_t d = 0; d < kDbs; d++) {
			ASSERT_TRUE(
			    rvldb_sync(all[d], 0, nullptr, nullptr, &e));
			for (const char *c : kColumns)
				for (size_t i = 0; i < kRows; i++) {
					char *s = nullptr;
					ASSERT_TRUE(rvldb_string_value(
					    &s, all[d], c, {row_at(i)}, &e));
					EXPECT_EQ(
					    std::string(s != nullptr ? s : ""),
					    value_of(c, d, row_at(i)))
					    << "db " << d << " " << c;
					free(s);
				}
		}
	}
	EXPECT_EQ(rvldb_file_cache_open(), 0u);
	EXPECT_EQ(descriptors_open(dir.path()), before);
	// Opened again without recovery: every page and text must verify.
	rvldb_test::Dbs dbs;
	rvldb_error e = {};
	for (size_t d = 0; d < kDbs; d++) {
		rvldb *db = dbs.open(dir.sub("db" + std::to_string(d)), 0, &e);
		ASSERT_NE(db, nullptr) << e.message;
		ASSERT_FALSE(rvldb_corrupted(db, &e));
		for (const char *c : kColumns)
			for (size_t i = 0; i < kRows; i++) {
				char *s = nullptr;
				ASSERT_TRUE(rvldb_string_value(
				    &s, db, c, {row_at(i)}, &e));
				EXPECT_EQ(std::string(s != nullptr ? s : ""),
				    value_of(c, d, row_at(i)))
				    << "db " << d << " " << c;
				free(s);
			}
	}
	EXPECT_LE(rvldb_file_cache_open(), 3u);
	EXPECT_LE(descriptors_open(dir.path()), before + 3);
}

// Files are opened outside the cache's lock, so several threads may pin a
// file that is not open at once: one opens it, the others wait for that open
// and share its descriptor; none opens it a second time (an exclusive
// creation would fail), and the bound still closes the idle ones after.
TEST(FileCache, PinsOfAFileBeingOpenedShareOneOpen)
{
	rvldb_test::init();
	TempDir dir;
	Bound bound(4);
	for (int round = 0; round < 20; round++) {
		rvldb_file *f =
		    rvldb_file_new(dir.sub("x" + std::to_string(round)).c_str(),
		        O_RDWR | O_CREAT | O_EXCL, 0644);
		ASSERT_NE(f, nullptr);
		std::atomic<int> go{0};
		std::vector<int> fds(8, -2);
		std::vector<std::thread> threads;
		for (size_t i = 0; i < fds.size(); i++)
			threads.emplace_back([&, i] {
				go.fetch_add(1);
				while (go.load() < static_cast<int>(fds.size()))
					std::this_thread::yield();
				fds[i] = rvldb_file_pin(f);
			});
		for (std::thread &t : threads)
			t.join();
		for (int fd : fds)
			EXPECT_EQ(fd, fds[0]) << "round " << round;
		EXPECT_GE(fds[0], 0);
		for (size_t i = 0; i < fds.size(); i++)
			rvldb_file_unpin(f);
		rvldb_file_delete(f);
	}
	EXPECT_LE(rvldb_file_cache_open(), 4u);
}

} // namespace
