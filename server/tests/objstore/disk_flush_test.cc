// Group commit: the flusher's rounds, their order and their batching, with
// the flush calls replaced by recording ones, on the runtime of
// objstore_env.h (the test thread is a unit that runs its loop to get the
// replies).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../pu_env.h"
#include "../temp_dir.h"
#include "objstore/disk_flush.h"

namespace {

// What the flusher did, in order: "data <fd>", "step <i>", "dir <fd>",
// and the replies ("done <i>") on the test's unit.
struct journal {
	std::mutex mutex;
	std::condition_variable cv;
	std::vector<std::string> events;
	// While held, the first data flush waits: the requests queued
	// meanwhile make up the next round.
	bool hold = false;
	bool holding = false;
	int fail_fd = -1;
	// The same for the first directory flush.
	bool hold_dir = false;
	bool holding_dir = false;
	// When set, only the flushes of this descriptor are held.
	int hold_dir_fd = -1;
	// The data flush of this descriptor waits until it is unset.
	int hold_data_fd = -1;
	bool holding_data_fd = false;
	bool fail_dir = false;
	// The directory flush of this descriptor waits until it is unset.
	int block_dir_fd = -1;
	bool blocking_dir = false;
	// The test's unit, and the marks the held flushes sent it: a flush
	// that begins to hold sends one, after whatever its unit sent before.
	rvl_pu_t *unit = nullptr;
	std::atomic<unsigned> marks_sent{0}, marks_seen{0};
	void
	add(const std::string &e)
	{
		std::lock_guard<std::mutex> l(mutex);
		events.push_back(e);
	}
	size_t
	index(const std::string &e)
	{
		std::lock_guard<std::mutex> l(mutex);
		for (size_t i = 0; i < events.size(); i++)
			if (events[i] == e)
				return i;
		return SIZE_MAX;
	}
	// The last event beginning with prefix.
	size_t
	last(const std::string &prefix)
	{
		std::lock_guard<std::mutex> l(mutex);
		for (size_t i = events.size(); i-- > 0;)
			if (events[i].rfind(prefix, 0) == 0)
				return i;
		return SIZE_MAX;
	}
	size_t
	count(const std::string &prefix)
	{
		std::lock_guard<std::mutex> l(mutex);
		size_t n = 0;
		for (auto &e : events)
			n += e.rfind(prefix, 0) == 0;
		return n;
	}
};
journal *j;

void *
mark_seen(rvl_pu_task_t *, void *)
{
	if (j != nullptr)
		j->marks_seen++;
	return nullptr;
}

// Sends the test's unit a mark from the unit of a flush about to hold
// (a unit's messages to another arrive in order): once it has arrived,
// every reply that unit sent before is in.
void
mark(void)
{
	rvl_pu_t *self = rvl_pu_current();
	if (j->unit == nullptr || self == nullptr ||
	    (self->flags & RVL_PU_F_EPOLL) == 0)
		return;
	j->marks_sent++;
	rvl_pu_send(j->unit, mark_seen, nullptr, nullptr);
}

int
data_flush(int fd)
{
	std::unique_lock<std::mutex> l(j->mutex);
	j->events.push_back("data " + std::to_string(fd));
	if (j->hold) {
		j->holding = true;
		mark();
		j->cv.notify_all();
		j->cv.wait(l, [] { return !j->hold; });
	}
	if (fd == j->hold_data_fd) {
		j->holding_data_fd = true;
		j->cv.notify_all();
		j->cv.wait(l, [fd] { return j->hold_data_fd != fd; });
	}
	if (fd == j->fail_fd) {
		errno = EIO;
		return -1;
	}
	return 0;
}

int
dir_flush(int fd)
{
	std::unique_lock<std::mutex> l(j->mutex);
	j->events.push_back("dir " + std::to_string(fd));
	if (j->hold_dir && (j->hold_dir_fd < 0 || j->hold_dir_fd == fd)) {
		j->holding_dir = true;
		mark();
		j->cv.notify_all();
		j->cv.wait(l, [] { return !j->hold_dir; });
	}
	if (fd == j->block_dir_fd) {
		j->blocking_dir = true;
		j->cv.notify_all();
		j->cv.wait(l, [fd] { return j->block_dir_fd != fd; });
	}
	if (j->fail_dir) {
		errno = EIO;
		return -1;
	}
	return 0;
}

struct test_req {
	rvl_disk_flush_req_t req;
	int index;
	std::atomic<bool> replied;
	std::thread::id replied_on;
};

bool
step(rvl_disk_flush_req_t *req, rvl_error_t *)
{
	auto *t = reinterpret_cast<test_req *>(req);
	j->add("step " + std::to_string(t->index));
	return true;
}

void
done(rvl_disk_flush_req_t *req)
{
	auto *t = reinterpret_cast<test_req *>(req);
	j->add("done " + std::to_string(t->index));
	t->replied_on = std::this_thread::get_id();
	t->replied = true;
}

class DiskFlush : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		j = &events;
		events.unit = rvl_pu_current();
		rvl_disk_flush_fns_set(data_flush, dir_flush);
		flusher = rvl_disk_flusher_create("flush:test");
		ASSERT_NE(flusher, nullptr);
		dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GE(dirfd, 0);
	}
	void
	TearDown() override
	{
		rvl_disk_flusher_destroy(flusher);
		rvl_disk_flush_fns_set(nullptr, nullptr);
		rvl_disk_flush_detached_wait_set(0);
		rvl_disk_flush_moment_fn_set(nullptr);
		for (int fd : files)
			close(fd);
		close(dirfd);
		j = nullptr;
	}
	// A request whose directory is dir, answered through `done`.
	void
	init(test_req *t, int index, int dir)
	{
		rvl_disk_flush_req_init(&t->req);
		t->req.done = done;
		t->req.dir_at = dir;
		t->index = index;
		t->replied = false;
	}
	// A request for a new file of the directory, to be renamed there.
	void
	make(test_req *t, int index)
	{
		init(t, index, dirfd);
		std::string path = dir.path() + "/f" + std::to_string(index);
		t->req.fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
		ASSERT_GE(t->req.fd, 0);
		files.push_back(t->req.fd);
		t->req.step = step;
	}
	// A detached request: no file, a rename into dir (nobody waits for
	// its flush).
	void
	make_detached(test_req *t, int index, int dir)
	{
		init(t, index, dir);
		t->req.detached = true;
	}
	// Submits the requests, runs this unit until each is answered, and
	// checks that each was answered as failed by its directory's flush,
	// though renamed.
	void
	submit_expecting_directory_failures(test_req *reqs, int n)
	{
		for (int i = 0; i < n; i++)
			ASSERT_TRUE(
			    rvl_disk_flusher_submit(flusher, &reqs[i].req));
		ASSERT_TRUE(rvl_test::run_until([&] {
			for (int i = 0; i < n; i++)
				if (!reqs[i].replied)
					return false;
			return true;
		}));
		for (int i = 0; i < n; i++) {
			const test_req &t = reqs[i];
			EXPECT_FALSE(t.req.ok) << t.index;
			EXPECT_TRUE(t.req.stepped) << t.index;
			EXPECT_EQ(rvl_error_code(&t.req.error), EIO) << t.index;
			EXPECT_NE(std::string(rvl_error_message(&t.req.error))
			              .find("directory flush failed"),
			    std::string::npos)
			    << rvl_error_message(&t.req.error);
		}
	}
	// Sets a flag of the journal under its lock, waking the flushes.
	void
	set(bool journal::*flag, bool value)
	{
		std::lock_guard<std::mutex> l(events.mutex);
		events.*flag = value;
		events.cv.notify_all();
	}
	bool
	wait_for(bool journal::*flag)
	{
		std::unique_lock<std::mutex> l(events.mutex);
		return events.cv.wait_for(l, std::chrono::seconds(30),
		    [&] { return events.*flag; });
	}
	journal events;
	rvl_test::TempDir dir;
	rvl_disk_flusher_t *flusher = nullptr;
	int dirfd = -1;
	std::vector<int> files;
};

} // namespace

// Eight objects finishing while a round runs: the next round covers all of
// them, their directory is flushed once for it, and each reply comes after
// its data flush, its rename and the directory flush of its round.
TEST_F(DiskFlush, ObjectsQueuedDuringARoundShareTheNextOne)
{
	constexpr int n = 9;
	test_req reqs[n];
	for (int i = 0; i < n; i++)
		make(&reqs[i], i);
	{
		std::lock_guard<std::mutex> l(events.mutex);
		events.hold = true;
	}
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &reqs[0].req));
	{
		std::unique_lock<std::mutex> l(events.mutex);
		ASSERT_TRUE(events.cv.wait_for(l, std::chrono::seconds(30),
		    [&] { return events.holding; }));
	}
	for (int i = 1; i < n; i++)
		ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &reqs[i].req));
	{
		std::lock_guard<std::mutex> l(events.mutex);
		events.hold = false;
		events.cv.notify_all();
	}
	ASSERT_TRUE(rvl_test::run_until([&] {
		for (auto &t : reqs)
			if (!t.replied)
				return false;
		return true;
	}));
	EXPECT_EQ(rvl_disk_flusher_rounds(flusher), 2u);
	EXPECT_EQ(reqs[0].req.round, 1u);
	for (int i = 1; i < n; i++)
		EXPECT_EQ(reqs[i].req.round, 2u) << i;
	// One directory flush per round at most, not per object (two rounds
	// whose renames end together share one).
	EXPECT_GE(events.count("dir "), 1u);
	EXPECT_LE(events.count("dir "), 2u);
	size_t second_dir = events.last("dir ");
	for (int i = 0; i < n; i++) {
		auto &t = reqs[i];
		EXPECT_TRUE(t.req.ok) << rvl_error_message(&t.req.error);
		size_t data = events.index("data " + std::to_string(t.req.fd));
		size_t st = events.index("step " + std::to_string(i));
		size_t reply = events.index("done " + std::to_string(i));
		ASSERT_NE(reply, SIZE_MAX) << i;
		EXPECT_LT(data, st) << i;
		EXPECT_LT(st, reply) << i;
		// The flusher's own check agrees: its directory's flush began
		// after its rename.
		EXPECT_TRUE(rvl_disk_flush_req_durable(&t.req)) << i;
		EXPECT_GT(t.req.dir_flush_began, t.req.stepped_at) << i;
		if (i > 0) {
			// Every data flush of the round before any rename,
			// the directory after every rename, replies last.
			for (int k = 1; k < n; k++)
				EXPECT_LT(events.index("data " +
				              std::to_string(reqs[k].req.fd)),
				    st);
			EXPECT_LT(st, second_dir);
			EXPECT_LT(second_dir, reply);
		}
	}
}

// A file whose data cannot be flushed fails alone: it is never renamed and
// its reply says why; the others of its round go through.
TEST_F(DiskFlush, AFailedDataFlushFailsOnlyItsObject)
{
	test_req reqs[3];
	for (int i = 0; i < 3; i++)
		make(&reqs[i], i);
	events.fail_fd = reqs[1].req.fd;
	for (auto &t : reqs)
		ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &t.req));
	ASSERT_TRUE(rvl_test::run_until([&] {
		return reqs[0].replied && reqs[1].replied && reqs[2].replied;
	}));
	EXPECT_TRUE(reqs[0].req.ok);
	EXPECT_TRUE(reqs[2].req.ok);
	EXPECT_FALSE(reqs[1].req.ok);
	EXPECT_FALSE(reqs[1].req.stepped);
	EXPECT_EQ(rvl_error_code(&reqs[1].req.error), EIO);
	EXPECT_NE(std::string(rvl_error_message(&reqs[1].req.error))
	              .find("flush failed"),
	    std::string::npos);
	EXPECT_EQ(events.index("step 1"), SIZE_MAX);
}

// Off a unit (no loop to send the reply to) nothing is queued: the caller
// flushes inline.
TEST_F(DiskFlush, OffAUnitNothingIsQueued)
{
	test_req t;
	make(&t, 0);
	bool queued = true;
	std::thread other([&] {
		queued = rvl_disk_flusher_submit(flusher, &t.req);
	});
	other.join();
	EXPECT_FALSE(queued);
	EXPECT_EQ(rvl_disk_flusher_rounds(flusher), 0u);
}


// While a round flushes its directory, the next rounds already flush the
// data of the objects queued meanwhile and rename them; each reply still
// waits for a directory flush begun after its rename, the rounds answer in
// their order, and the rounds that renamed during one directory flush share
// the next.
TEST_F(DiskFlush, RoundsBeginWhileTheLastOneFlushesItsDirectory)
{
	constexpr int n = 5;
	test_req reqs[n];
	for (int i = 0; i < n; i++)
		make(&reqs[i], i);
	set(&journal::hold_dir, true);
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &reqs[0].req));
	ASSERT_TRUE(wait_for(&journal::holding_dir));
	// Objects 1 and 2, then object 3, flush their data and are renamed
	// by the rounds after it, with the first round's directory flush held.
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &reqs[1].req));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &reqs[2].req));
	ASSERT_TRUE(rvl_test::run_until(
	    [&] { return events.index("step 2") != SIZE_MAX; }));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &reqs[3].req));
	ASSERT_TRUE(rvl_test::run_until(
	    [&] { return events.index("step 3") != SIZE_MAX; }));
	// Object 4's data flush waits: the flusher has handed object 3's
	// round to the directory flushes by then.
	set(&journal::hold, true);
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &reqs[4].req));
	ASSERT_TRUE(wait_for(&journal::holding));
	for (int i = 1; i < 4; i++)
		EXPECT_NE(events.index("data " + std::to_string(reqs[i].req.fd)),
		    SIZE_MAX);
	EXPECT_EQ(events.count("dir "), 1u);
	// Nobody is answered before a directory flush begun after its rename:
	// both units that send replies hold in a flush now, and each sent a
	// mark as it began to hold, after any reply it had sent: once the
	// marks are in, so is any reply sent before them.
	ASSERT_TRUE(rvl_test::run_until(
	    [&] { return events.marks_seen >= events.marks_sent; }));
	EXPECT_EQ(events.marks_sent, 2u);
	for (auto &t : reqs)
		EXPECT_FALSE(t.replied) << t.index;
	set(&journal::hold_dir, false);
	ASSERT_TRUE(rvl_test::run_until([&] {
		for (int i = 0; i < 4; i++)
			if (!reqs[i].replied)
				return false;
		return true;
	}));
	// The rounds of objects 1 to 3 share the second flush.
	EXPECT_EQ(events.count("dir "), 2u);
	size_t second_dir = events.last("dir ");
	EXPECT_FALSE(reqs[4].replied);
	set(&journal::hold, false);
	ASSERT_TRUE(rvl_test::run_until([&] { return reqs[4].replied.load(); }));
	EXPECT_EQ(events.count("dir "), 3u);
	EXPECT_EQ(reqs[0].req.round, 1u);
	EXPECT_GE(reqs[1].req.round, 2u);
	EXPECT_GE(reqs[2].req.round, reqs[1].req.round);
	EXPECT_GT(reqs[3].req.round, reqs[2].req.round);
	EXPECT_EQ(reqs[4].req.round, reqs[3].req.round + 1);
	EXPECT_EQ(rvl_disk_flusher_rounds(flusher), reqs[4].req.round);
	for (int i = 1; i < 4; i++) {
		EXPECT_TRUE(reqs[i].req.ok) << rvl_error_message(&reqs[i].req.error);
		EXPECT_LT(events.index("step " + std::to_string(i)), second_dir);
		EXPECT_LT(second_dir, events.index("done " + std::to_string(i)));
	}
	// The rounds answer in their order.
	for (int i = 1; i < n; i++)
		EXPECT_LT(events.index("done " + std::to_string(i - 1)),
		    events.index("done " + std::to_string(i)));
}

// Two rounds waiting together for their directory flushes (the one before
// them held its own): each is answered once its data and its own
// directory are flushed, the first not held by the second's directory.
TEST_F(DiskFlush, AReplyIsReleasedByItsOwnRoundNoLaterOne)
{
	std::string sub[2];
	int subfd[2];
	for (int i = 0; i < 2; i++) {
		sub[i] = dir.path() + "/d" + std::to_string(i);
		ASSERT_EQ(mkdir(sub[i].c_str(), 0700), 0);
		subfd[i] = open(sub[i].c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GE(subfd[i], 0);
		files.push_back(subfd[i]);
	}
	test_req reqs[3];
	for (int i = 0; i < 3; i++)
		make(&reqs[i], i);
	reqs[1].req.dir_at = subfd[0];
	reqs[2].req.dir_at = subfd[1];
	set(&journal::hold_dir, true);
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &reqs[0].req));
	ASSERT_TRUE(wait_for(&journal::holding_dir));
	// Objects 1 and 2 are renamed by two rounds of their own while the
	// first round's directory flush is held.
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &reqs[1].req));
	ASSERT_TRUE(rvl_test::run_until(
	    [&] { return events.index("step 1") != SIZE_MAX; }));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &reqs[2].req));
	ASSERT_TRUE(rvl_test::run_until(
	    [&] { return events.index("step 2") != SIZE_MAX; }));
	ASSERT_LT(reqs[1].req.round, reqs[2].req.round);
	// The second one's directory flush will not end.
	{
		std::lock_guard<std::mutex> l(events.mutex);
		events.block_dir_fd = subfd[1];
	}
	set(&journal::hold_dir, false);
	ASSERT_TRUE(wait_for(&journal::blocking_dir));
	ASSERT_TRUE(rvl_test::run_until(
	    [&] { return reqs[0].replied.load() && reqs[1].replied.load(); }));
	EXPECT_TRUE(reqs[1].req.ok) << rvl_error_message(&reqs[1].req.error);
	EXPECT_TRUE(rvl_disk_flush_req_durable(&reqs[1].req));
	for (int i = 0; i < 3; i++)
		rvl_io_iterate(&rvl_pu_current()->notify, 0);
	EXPECT_FALSE(reqs[2].replied);
	EXPECT_LT(events.index("dir " + std::to_string(subfd[0])),
	    events.index("done 1"));
	{
		std::lock_guard<std::mutex> l(events.mutex);
		events.block_dir_fd = -1;
		events.cv.notify_all();
	}
	ASSERT_TRUE(
	    rvl_test::run_until([&] { return reqs[2].replied.load(); }));
	EXPECT_TRUE(reqs[2].req.ok) << rvl_error_message(&reqs[2].req.error);
	EXPECT_LT(events.index("dir " + std::to_string(subfd[1])),
	    events.index("done 2"));
	// Each directory was flushed once.
	EXPECT_EQ(events.count("dir "), 3u);
}

// The flush of a directory only a detached rename changed runs apart from
// the rounds: while it has not ended, the next round still flushes its own
// directory and answers.
TEST_F(DiskFlush, NoRoundWaitsForADirectoryOnlyDetachedRenamesChanged)
{
	rvl_test::TempDir other;
	int otherfd = open(other.path().c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(otherfd, 0);
	files.push_back(otherfd);
	rvl_disk_flush_detached_wait_set(600ull * 1000000000u);
	test_req detached, first, second;
	make_detached(&detached, 0, otherfd);
	make(&first, 1);
	make(&second, 2);
	{
		std::lock_guard<std::mutex> l(events.mutex);
		events.block_dir_fd = otherfd;
	}
	// The detached rename waits for the first request and goes with its
	// round.
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &detached.req));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &first.req));
	ASSERT_TRUE(rvl_test::run_until([&] { return first.replied.load(); }));
	ASSERT_TRUE(wait_for(&journal::blocking_dir));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &second.req));
	ASSERT_TRUE(rvl_test::run_until([&] { return second.replied.load(); }));
	EXPECT_TRUE(second.req.ok) << rvl_error_message(&second.req.error);
	EXPECT_GT(second.req.round, first.req.round);
	EXPECT_FALSE(detached.replied);
	{
		std::lock_guard<std::mutex> l(events.mutex);
		events.block_dir_fd = -1;
		events.cv.notify_all();
	}
	ASSERT_TRUE(
	    rvl_test::run_until([&] { return detached.replied.load(); }));
	EXPECT_TRUE(detached.req.ok) << rvl_error_message(&detached.req.error);
	EXPECT_EQ(detached.req.round, first.req.round);
	EXPECT_NE(detached.replied_on, std::this_thread::get_id());
	EXPECT_EQ(events.count("dir " + std::to_string(otherfd)), 1u);
}

// A directory that cannot be flushed fails every object renamed into it by
// the round: none is answered with success, though its rename was made.
TEST_F(DiskFlush, AFailedDirectoryFlushFailsEveryObjectOfItsRound)
{
	test_req reqs[3];
	for (int i = 0; i < 3; i++)
		make(&reqs[i], i);
	set(&journal::fail_dir, true);
	submit_expecting_directory_failures(reqs, 3);
}

// A reply is checked before it goes: a request whose directory's flush
// did not begin after its rename is answered as failed, never as stored,
// though every flush succeeded. The moments come from a clock that runs
// backwards here: a directory flush seems to begin before the renames
// its round made.
uint64_t
backwards(void)
{
	static std::atomic<uint64_t> left{1u << 20};
	return left--;
}

TEST_F(DiskFlush, AReplyWhoseFlushBeganBeforeItsRenameIsAFailure)
{
	test_req reqs[3], after;
	for (int i = 0; i < 3; i++)
		make(&reqs[i], i);
	make(&after, 3);
	rvl_disk_flush_moment_fn_set(backwards);
	submit_expecting_directory_failures(reqs, 3);
	for (auto &t : reqs)
		EXPECT_TRUE(t.req.dir_flushed) << t.index;
	// With the clock in order again, the same flushes answer stored.
	rvl_disk_flush_moment_fn_set(nullptr);
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &after.req));
	ASSERT_TRUE(rvl_test::run_until([&] { return after.replied.load(); }));
	EXPECT_TRUE(after.req.ok) << rvl_error_message(&after.req.error);
}

// A detached request (a rename whose bucket nobody waits for) has no file
// and no step: its directory is flushed with a round's, shared with the
// others naming it, and its end runs on the flusher, not on the unit that
// queued it. Stopping the flusher ends every round queued.
TEST_F(DiskFlush, DetachedRequestsShareTheRoundsDirectoryFlush)
{
	constexpr int n = 3;
	test_req reqs[n];
	for (int i = 0; i < n; i++)
		make_detached(&reqs[i], i, dirfd);
	test_req attached;
	make(&attached, n);
	set(&journal::hold, true);
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &attached.req));
	ASSERT_TRUE(wait_for(&journal::holding));
	for (auto &t : reqs)
		ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &t.req));
	set(&journal::hold, false);
	ASSERT_TRUE(rvl_test::run_until([&] { return attached.replied.load(); }));
	rvl_disk_flusher_destroy(flusher);
	flusher = nullptr;
	for (auto &t : reqs) {
		EXPECT_TRUE(t.replied) << t.index;
		EXPECT_TRUE(t.req.ok) << t.index;
		EXPECT_EQ(t.req.round, 2u) << t.index;
		EXPECT_NE(t.replied_on, std::this_thread::get_id()) << t.index;
	}
	EXPECT_EQ(attached.replied_on, std::this_thread::get_id());
	// The three of the second round share one flush (the first round's
	// too, when its renames ended before that round's flush began).
	EXPECT_GE(events.count("dir "), 1u);
	EXPECT_LE(events.count("dir "), 2u);
	EXPECT_EQ(events.count("data "), 1u);
}

// A round holding a waiting submission and detached renames: the waiting
// one is answered once its own directory is flushed, while the flush of a
// directory only detached renames changed is still running; a detached
// rename into the waiting one's directory shares its flush.
TEST_F(DiskFlush, RepliesDoNotWaitForDirectoriesOnlyDetachedRenamesChanged)
{
	rvl_test::TempDir other;
	int otherfd = open(other.path().c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(otherfd, 0);
	test_req first, waiting, detached[3];
	make(&first, 0);
	make(&waiting, 1);
	// Two into a directory nobody waits for, one into the waiting
	// request's.
	for (int i = 0; i < 3; i++)
		make_detached(&detached[i], 10 + i, i < 2 ? otherfd : dirfd);
	// The first round holds its data flush while the second one's
	// requests queue; the second round holds its own until the first one
	// has flushed its directory, so that every flush of that directory
	// after the second round's step is the second round's.
	set(&journal::hold, true);
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &first.req));
	ASSERT_TRUE(wait_for(&journal::holding));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &detached[0].req));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &waiting.req));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &detached[1].req));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &detached[2].req));
	const std::string dir_flush = "dir " + std::to_string(dirfd);
	{
		std::lock_guard<std::mutex> l(events.mutex);
		events.hold_data_fd = waiting.req.fd;
		events.hold = false;
		events.cv.notify_all();
	}
	ASSERT_TRUE(wait_for(&journal::holding_data_fd));
	ASSERT_TRUE(rvl_test::run_until(
	    [&] { return first.replied && events.count(dir_flush) == 1; }));
	{
		std::lock_guard<std::mutex> l(events.mutex);
		events.hold_dir_fd = otherfd;
		events.hold_dir = true;
		events.hold_data_fd = -1;
		events.cv.notify_all();
	}
	ASSERT_TRUE(wait_for(&journal::holding_dir));
	ASSERT_TRUE(rvl_test::run_until([&] { return waiting.replied.load(); }));
	EXPECT_TRUE(waiting.req.ok) << rvl_error_message(&waiting.req.error);
	EXPECT_EQ(waiting.req.round, 2u);
	EXPECT_FALSE(detached[0].replied);
	EXPECT_FALSE(detached[1].replied);
	// The waiting request's reply followed its own directory's flush,
	// begun after its rename.
	size_t st = events.index("step 1");
	size_t reply = events.index("done 1");
	size_t own = SIZE_MAX;
	{
		std::lock_guard<std::mutex> l(events.mutex);
		for (size_t i = st; i < events.events.size(); i++)
			if (events.events[i] == dir_flush) {
				own = i;
				break;
			}
	}
	ASSERT_NE(own, SIZE_MAX);
	EXPECT_LT(own, reply);
	set(&journal::hold_dir, false);
	rvl_disk_flusher_destroy(flusher);
	flusher = nullptr;
	for (auto &t : detached) {
		EXPECT_TRUE(t.replied) << t.index;
		EXPECT_TRUE(t.req.ok) << t.index;
		EXPECT_EQ(t.req.round, 2u) << t.index;
	}
	// Per directory, one flush in the second round: the detached rename
	// into the waiting one's directory took that flush.
	EXPECT_EQ(events.count("dir " + std::to_string(otherfd)), 1u);
	size_t after_step = 0;
	{
		std::lock_guard<std::mutex> l(events.mutex);
		for (size_t i = st; i < events.events.size(); i++)
			after_step += events.events[i] == dir_flush;
	}
	EXPECT_EQ(after_step, 1u);
	EXPECT_EQ(events.count(dir_flush), 2u);
	close(otherfd);
}

// A failed flush of a directory that a waiting request and a detached one
// share fails both; the waiting one is answered with the error.
TEST_F(DiskFlush, ADetachedRenameSharingAFailedDirectoryFlushFails)
{
	test_req waiting, detached;
	make(&waiting, 0);
	make_detached(&detached, 1, dirfd);
	set(&journal::hold, true);
	set(&journal::fail_dir, true);
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &waiting.req));
	ASSERT_TRUE(wait_for(&journal::holding));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &detached.req));
	set(&journal::hold, false);
	ASSERT_TRUE(rvl_test::run_until([&] { return waiting.replied.load(); }));
	rvl_disk_flusher_destroy(flusher);
	flusher = nullptr;
	EXPECT_FALSE(waiting.req.ok);
	EXPECT_TRUE(detached.replied);
	EXPECT_FALSE(detached.req.ok);
	EXPECT_NE(std::string(rvl_error_message(&detached.req.error))
	              .find("directory flush failed"),
	    std::string::npos);
}

// A detached rename queued while the flusher is idle makes no round of its
// own: it waits for the next request somebody waits for and goes with it,
// one flush of their directory for both (the wait made long here, so that
// only the waiting request can end it).
TEST_F(DiskFlush, ADetachedRenameAloneWaitsForTheNextRound)
{
	rvl_disk_flush_detached_wait_set(600ull * 1000000000u);
	test_req detached, waiting;
	make_detached(&detached, 0, dirfd);
	make(&waiting, 1);
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &detached.req));
	ASSERT_TRUE(rvl_disk_flusher_submit(flusher, &waiting.req));
	ASSERT_TRUE(rvl_test::run_until([&] { return waiting.replied.load(); }));
	ASSERT_TRUE(rvl_test::run_until([&] { return detached.replied.load(); }));
	EXPECT_TRUE(waiting.req.ok) << rvl_error_message(&waiting.req.error);
	EXPECT_TRUE(detached.req.ok) << rvl_error_message(&detached.req.error);
	EXPECT_EQ(rvl_disk_flusher_rounds(flusher), 1u);
	EXPECT_EQ(detached.req.round, 1u);
	EXPECT_EQ(waiting.req.round, 1u);
	EXPECT_EQ(events.count("dir "), 1u);
}

// The check made before every reply: a request is answered as stored only
// when its step (the rename) ran and the directory it named was flushed by
// a flush that began after the step ended; a flush that began before it,
// or none, would leave the new name off the disk after a crash.
TEST(DiskFlushDurable, AReplyNeedsADirectoryFlushBegunAfterTheRename)
{
	struct {
		const char *what;
		bool stepped;
		uint64_t stepped_at;
		int dir_at;
		bool dir_flushed;
		uint64_t dir_flush_began;
		bool durable;
	} cases[] = {
	    {"flush began after the rename", true, 5, 3, true, 6, true},
	    {"flush began before the rename", true, 5, 3, true, 4, false},
	    {"flush and rename at one moment", true, 5, 3, true, 5, false},
	    {"directory never flushed", true, 5, 3, false, 0, false},
	    {"no directory named", true, 5, -1, false, 0, true},
	    {"step failed", false, 0, 3, true, 6, false},
	    {"step never ran", false, 0, -1, false, 0, false},
	};
	for (const auto &c : cases) {
		rvl_disk_flush_req_t req;
		rvl_disk_flush_req_init(&req);
		req.stepped = c.stepped;
		req.stepped_at = c.stepped_at;
		req.dir_at = c.dir_at;
		req.dir_flushed = c.dir_flushed;
		req.dir_flush_began = c.dir_flush_began;
		EXPECT_EQ(rvl_disk_flush_req_durable(&req), c.durable) << c.what;
	}
}
