/*
 * Tests counters whose value lives in an eight-byte file and survives close and reopen. The
 * counter code reaches its directory through a table of namespace operations, which SetUp replaces
 * with fakes before a test opens anything. The namespace pointer the tests pass is really the
 * fixture's FakeBackend, cast on the way in and cast back in the fakes. Tests then compare what
 * the counter reports with the file in the temporary directory.
 */
#include "services/pcounter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../temp_dir.h"

namespace {

// A namespace stand-in: its one backend is a directory.
struct FakeBackend {
	int dirfd = -1;
	bool fail = false;
};

struct rvl_ns_backend *
fake_backend_open(struct rvl_ns *ns, rvl_error_t *error)
{
	auto *b = reinterpret_cast<FakeBackend *>(ns);
	// Lets a test make the backend fail to open without touching the directory.
	if (b->fail) {
		rvl_error_set(error, "no backend", ENOENT);
		return nullptr;
	}
	return reinterpret_cast<struct rvl_ns_backend *>(b);
}

int
fake_backend_dirfd(struct rvl_ns_backend *nsb)
{
	// Hands out a duplicate, so a caller that closes it leaves the fixture's own descriptor open
	// for later opens.
	return dup(reinterpret_cast<FakeBackend *>(nsb)->dirfd);
}

const char *
fake_log_prefix(struct rvl_ns *)
{
	return "[test] ";
}

const rvl_pcounter_ns_ops_t fake_ops = {
    fake_backend_open, fake_backend_dirfd, fake_log_prefix};

class PcounterTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		rvl_pcounter_ns_ops_set(&fake_ops);
		backend.dirfd =
		    open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GE(backend.dirfd, 0);
	}
	void
	TearDown() override
	{
		close(backend.dirfd);
	}

	struct rvl_ns *
	ns()
	{
		return reinterpret_cast<struct rvl_ns *>(&backend);
	}

	rvl_test::TempDir dir;
	FakeBackend backend;
};

TEST_F(PcounterTest, CreatesThenReopensStoredValue)
{
	rvl_pcounter_t pc = {};
	bool created = false;

	ASSERT_TRUE(rvl_pcounter_open(&pc, ns(), "limit", 42, &created));
	EXPECT_TRUE(created);
	EXPECT_EQ(rvl_pcounter_load(&pc), 42u);

	struct stat st;
	ASSERT_EQ(stat(dir.file("limit").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(st.st_size, 8);

	// Needs more than 32 bits, so a value cut short on its way to the file would show after the
	// reopen.
	rvl_pcounter_store(&pc, 1234567890123ull);
	rvl_pcounter_close(&pc);
	EXPECT_EQ(pc.data, nullptr);
	EXPECT_EQ(pc.name, nullptr);

	// The stored value wins over the initial value of a later open.
	ASSERT_TRUE(rvl_pcounter_open(&pc, ns(), "limit", 7, &created));
	EXPECT_FALSE(created);
	EXPECT_EQ(rvl_pcounter_load(&pc), 1234567890123ull);
	rvl_pcounter_close(&pc);
}

TEST_F(PcounterTest, ShortFileIsExtendedAndRestarted)
{
	// Each length is below the eight bytes of a value, so the file counts as created although it
	// exists, and it restarts at 9. Truncating matters, because the round before left a full file
	// holding 10.
	for (size_t len : {0, 3, 7}) {
		SCOPED_TRACE(len);
		{
			std::ofstream f(dir.file("short"),
			    std::ios::binary | std::ios::trunc);
			f << std::string(len, 'x');
		}
		rvl_pcounter_t pc = {};
		bool created = false;

		ASSERT_TRUE(rvl_pcounter_open(&pc, ns(), "short", 9, &created));
		EXPECT_TRUE(created);
		EXPECT_EQ(rvl_pcounter_load(&pc), 9u);
		rvl_pcounter_store(&pc, 10);
		rvl_pcounter_close(&pc);

		struct stat st;
		ASSERT_EQ(stat(dir.file("short").c_str(), &st), 0);
		EXPECT_EQ(st.st_size, 8);
	}
}

TEST_F(PcounterTest, UnlinkRemovesFileButKeepsMapping)
{
	rvl_pcounter_t pc = {};
	bool created;

	ASSERT_TRUE(rvl_pcounter_open(&pc, ns(), "gone", 5, &created));
	ASSERT_TRUE(rvl_pcounter_unlink(&pc));
	EXPECT_NE(access(dir.file("gone").c_str(), F_OK), 0);
	rvl_pcounter_store(&pc, 6);
	EXPECT_EQ(rvl_pcounter_load(&pc), 6u);
	// The name is already gone, so a second unlink fails while the mapping stays usable until
	// close.
	EXPECT_FALSE(rvl_pcounter_unlink(&pc));
	rvl_pcounter_close(&pc);
}

TEST_F(PcounterTest, FailuresLeaveRecordUnused)
{
	rvl_pcounter_t pc = {};
	// Starts true, so the check below shows that a failed open writes false.
	bool created = true;

	EXPECT_FALSE(rvl_pcounter_open(&pc, nullptr, "x", 0, &created));
	EXPECT_FALSE(created);

	backend.fail = true;
	EXPECT_FALSE(rvl_pcounter_open(&pc, ns(), "x", 0, &created));
	backend.fail = false;

	// A directory where the file should be cannot be mapped as a counter.
	ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
	// The same record is used for each attempt, which works only because a failed open leaves it
	// unused.
	EXPECT_FALSE(rvl_pcounter_open(&pc, ns(), "dir", 0, &created));
	EXPECT_FALSE(created);
	EXPECT_EQ(pc.data, nullptr);
	EXPECT_EQ(pc.ns, nullptr);
}

TEST_F(PcounterTest, OpeningARecordInUseIsABrokenInvariant)
{
	rvl_pcounter_t pc = {};
	bool created;

	ASSERT_TRUE(rvl_pcounter_open(&pc, ns(), "twice", 0, &created));
	// The death test runs the open in a child process, so the record here stays open and is closed
	// normally.
	EXPECT_DEATH(
	    rvl_pcounter_open(&pc, ns(), "twice", 0, &created), "failed at");
	rvl_pcounter_close(&pc);
}

} // namespace
