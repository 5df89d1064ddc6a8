#include "journal/jlog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

class JournalDir {
public:
	JournalDir()
	{
		char tmpl[] = "/tmp/rvl-journal-XXXXXX";
		root_ = mkdtemp(tmpl);
		path_ = root_ + "/j";
	}
	~JournalDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(root_, ec);
	}
	const std::string &
	path() const
	{
		return path_;
	}

private:
	std::string root_, path_;
};

void
create(const std::string &path)
{
	jlog_ctx *ctx = jlog_new(path.c_str());
	ASSERT_EQ(jlog_ctx_init(ctx), 0) << jlog_ctx_err_string(ctx);
	jlog_ctx_close(ctx);
}

jlog_ctx *
writer(const std::string &path, size_t pre_commit = 8392704, size_t segment = 0)
{
	jlog_ctx *ctx = jlog_new(path.c_str());
	jlog_ctx_set_pre_commit_buffer_size(ctx, pre_commit);
	if (segment != 0)
		jlog_ctx_set_segment_size(ctx, segment);
	EXPECT_EQ(jlog_ctx_open_writer(ctx), 0) << jlog_ctx_err_string(ctx);
	return ctx;
}

jlog_ctx *
reader(const std::string &path, const char *sub)
{
	jlog_ctx *ctx = jlog_new(path.c_str());
	if (jlog_ctx_open_reader(ctx, sub) != 0) {
		EXPECT_EQ(jlog_ctx_err(ctx), JLOG_ERR_INVALID_SUBSCRIBER);
		jlog_ctx_close(ctx);
		ctx = jlog_new(path.c_str());
		jlog_ctx_open_writer(ctx);
		EXPECT_EQ(jlog_ctx_add_subscriber(ctx, sub, JLOG_BEGIN), 0);
		jlog_ctx_close(ctx);
		ctx = jlog_new(path.c_str());
		EXPECT_EQ(jlog_ctx_open_reader(ctx, sub), 0);
	}
	return ctx;
}

// Reads every message readable now, interval after interval, checkpointing
// after each interval as the server's readers do.
std::vector<std::string>
drain(jlog_ctx *r)
{
	std::vector<std::string> out;
	for (;;) {
		jlog_id start, end;
		int n = jlog_ctx_read_interval(r, &start, &end);
		EXPECT_GE(n, 0) << jlog_ctx_err_string(r);
		if (n <= 0)
			return out;
		jlog_id at = start;
		for (int i = 0; i < n; i++, at.marker++) {
			jlog_message m;
			EXPECT_EQ(jlog_ctx_read_message(r, &at, &m), 0)
			    << jlog_ctx_err_string(r);
			out.emplace_back(
			    static_cast<const char *>(m.mess), m.mess_len);
		}
		EXPECT_EQ(jlog_ctx_read_checkpoint(r, &end), 0);
	}
}

std::string
segment(const std::string &path, uint32_t log)
{
	char b[16];
	snprintf(b, sizeof b, "/%08x", log);
	return path + b;
}

void
append_bytes(const std::string &file, const std::string &bytes)
{
	int fd = open(file.c_str(), O_WRONLY | O_APPEND);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
	close(fd);
}

} // namespace

TEST(Journal, NewSubscriberReadsFromTheFirstMessageAndCheckpointsHold)
{
	JournalDir d;
	create(d.path());
	jlog_ctx *w = writer(d.path());
	ASSERT_EQ(jlog_ctx_write(w, "one", 3), 0);
	ASSERT_EQ(jlog_ctx_write(w, "two", 3), 0);

	jlog_ctx *r = reader(d.path(), "sub");
	// Buffered messages are not visible before the flush.
	EXPECT_TRUE(drain(r).empty());
	ASSERT_EQ(jlog_ctx_flush_pre_commit_buffer(w), 0);
	EXPECT_EQ(drain(r), (std::vector<std::string>{"one", "two"}));
	EXPECT_TRUE(drain(r).empty());

	// A subscriber added later still starts at the beginning; one added
	// at the end sees only what follows.
	jlog_ctx *late = reader(d.path(), "late");
	jlog_ctx *adder = writer(d.path());
	ASSERT_EQ(jlog_ctx_add_subscriber(adder, "tail", JLOG_END), 0);
	EXPECT_EQ(jlog_ctx_add_subscriber(adder, "tail", JLOG_END), -1);
	EXPECT_EQ(jlog_ctx_err(adder), JLOG_ERR_SUBSCRIBER_EXISTS);
	jlog_ctx_close(adder);
	jlog_ctx *tail = reader(d.path(), "tail");
	ASSERT_EQ(jlog_ctx_write(w, "three", 5), 0);
	jlog_ctx_close(w); // closing flushes
	EXPECT_EQ(
	    drain(late), (std::vector<std::string>{"one", "two", "three"}));
	EXPECT_EQ(drain(tail), (std::vector<std::string>{"three"}));

	// The checkpoint survives the reader.
	jlog_ctx_close(r);
	r = reader(d.path(), "sub");
	EXPECT_EQ(drain(r), (std::vector<std::string>{"three"}));
	jlog_ctx_close(r);
	jlog_ctx_close(late);
	jlog_ctx_close(tail);
}

TEST(Journal, OpeningChecks)
{
	JournalDir d;
	jlog_ctx *ctx = jlog_new(d.path().c_str());
	EXPECT_EQ(jlog_ctx_open_writer(ctx), -1);
	EXPECT_EQ(jlog_ctx_err(ctx), JLOG_ERR_OPEN);
	jlog_ctx_close(ctx);

	create(d.path());
	ctx = jlog_new(d.path().c_str());
	EXPECT_EQ(jlog_ctx_init(ctx), -1);
	EXPECT_EQ(jlog_ctx_err(ctx), JLOG_ERR_CREATE_EXISTS);
	jlog_ctx_close(ctx);

	ctx = jlog_new(d.path().c_str());
	EXPECT_EQ(jlog_ctx_open_reader(ctx, "nobody"), -1);
	EXPECT_EQ(jlog_ctx_err(ctx), JLOG_ERR_INVALID_SUBSCRIBER);
	EXPECT_EQ((int)JLOG_ERR_INVALID_SUBSCRIBER, 25);
	jlog_ctx_close(ctx);

	for (const char *bad : {"", "x"}) {
		std::string name = *bad ? std::string(121, 'x') : std::string();
		ctx = jlog_new(d.path().c_str());
		EXPECT_EQ(jlog_ctx_open_reader(ctx, name.c_str()), -1);
		EXPECT_EQ(jlog_ctx_err(ctx), JLOG_ERR_ILLEGAL_SUBSCRIBER);
		jlog_ctx_close(ctx);
	}
}

TEST(Journal, MessageSizeLimit)
{
	JournalDir d;
	create(d.path());
	jlog_ctx *w = writer(d.path());
	std::string big(JLOG_MAX_MESSAGE, 'b');
	EXPECT_EQ(jlog_ctx_write(w, "small", 5), 0);
	EXPECT_EQ(jlog_ctx_write(w, big.data(), big.size()), 0);
	EXPECT_EQ(jlog_ctx_write(w, big.data(), big.size() + 1), -1);
	EXPECT_EQ(jlog_ctx_err(w), JLOG_ERR_MESSAGE_TOO_LARGE);
	EXPECT_EQ(jlog_ctx_write(w, "", 0), 0);
	ASSERT_EQ(jlog_ctx_flush_pre_commit_buffer(w), 0);
	jlog_ctx *r = reader(d.path(), "s");
	auto got = drain(r);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0], "small");
	EXPECT_EQ(got[1], big);
	EXPECT_EQ(got[2], "");
	jlog_ctx_close(r);
	jlog_ctx_close(w);
}

TEST(Journal, SegmentsRollOverAndReadSegmentsAreRemoved)
{
	JournalDir d;
	create(d.path());
	jlog_ctx *w = writer(d.path(), 0, 64);
	jlog_ctx *r = reader(d.path(), "s");
	std::vector<std::string> want;
	for (int i = 0; i < 10; i++) {
		want.push_back(
		    "message " + std::to_string(i) + std::string(40, '.'));
		ASSERT_EQ(
		    jlog_ctx_write(w, want.back().data(), want.back().size()),
		    0);
	}
	EXPECT_TRUE(std::filesystem::exists(segment(d.path(), 9)));

	// One interval covers one segment; its end is where a read stops.
	jlog_id start, end;
	ASSERT_EQ(jlog_ctx_read_interval(r, &start, &end), 1);
	EXPECT_EQ(start.log, 0u);
	EXPECT_EQ(start.marker, 1u);
	jlog_id past = {end.log, end.marker + 1};
	jlog_message m;
	EXPECT_EQ(jlog_ctx_read_message(r, &past, &m), -1);
	EXPECT_EQ(jlog_ctx_err(r), JLOG_ERR_CLOSE_LOGID);
	EXPECT_EQ((int)JLOG_ERR_CLOSE_LOGID, 30);
	// A checkpoint past the readable data is refused.
	EXPECT_EQ(jlog_ctx_read_checkpoint(r, &past), -1);

	EXPECT_EQ(drain(r), want);
	// Every subscriber is past the first segments: they are gone.
	EXPECT_FALSE(std::filesystem::exists(segment(d.path(), 0)));
	EXPECT_TRUE(std::filesystem::exists(segment(d.path(), 9)));
	jlog_ctx_close(r);
	jlog_ctx_close(w);
}

// Segments go only once every subscriber has read past them: a slower
// subscriber, or one whose checkpoint is damaged (it reads from the oldest
// segment kept), holds them.
TEST(Journal, SlowerOrDamagedSubscriberKeepsSegments)
{
	JournalDir d;
	create(d.path());
	jlog_ctx *w = writer(d.path(), 0, 16);
	jlog_ctx *a = reader(d.path(), "a");
	jlog_ctx *b = reader(d.path(), "b");
	std::vector<std::string> want;
	for (int i = 0; i < 4; i++) {
		want.push_back("message " + std::to_string(i));
		ASSERT_EQ(
		    jlog_ctx_write(w, want.back().data(), want.back().size()),
		    0);
	}
	ASSERT_TRUE(std::filesystem::exists(segment(d.path(), 3)));

	EXPECT_EQ(drain(a), want);
	EXPECT_TRUE(std::filesystem::exists(segment(d.path(), 0)));
	// b reads one segment: the first goes, the rest wait for b.
	jlog_id start, end;
	ASSERT_EQ(jlog_ctx_read_interval(b, &start, &end), 1);
	ASSERT_EQ(jlog_ctx_read_checkpoint(b, &end), 0);
	ASSERT_EQ(jlog_ctx_read_interval(b, &start, &end), 1);
	EXPECT_EQ(start.log, 1u);
	ASSERT_EQ(jlog_ctx_read_checkpoint(b, &start), 0);
	EXPECT_FALSE(std::filesystem::exists(segment(d.path(), 0)));
	EXPECT_TRUE(std::filesystem::exists(segment(d.path(), 1)));

	// b's checkpoint damaged: a's next checkpoint removes nothing, and b
	// replays from the oldest segment kept.
	truncate((d.path() + "/cp.62").c_str(), 5);
	ASSERT_EQ(jlog_ctx_write(w, "last", 4), 0);
	want.push_back("last");
	EXPECT_EQ(drain(a), std::vector<std::string>{"last"});
	EXPECT_TRUE(std::filesystem::exists(segment(d.path(), 1)));
	EXPECT_EQ(
	    drain(b), std::vector<std::string>(want.begin() + 1, want.end()));
	EXPECT_FALSE(std::filesystem::exists(segment(d.path(), 3)));
	EXPECT_TRUE(std::filesystem::exists(segment(d.path(), 4)));
	jlog_ctx_close(a);
	jlog_ctx_close(b);
	jlog_ctx_close(w);
}

TEST(Journal, TornTailIsIgnoredAndRepairedByTheNextWriter)
{
	JournalDir d;
	create(d.path());
	jlog_ctx *w = writer(d.path(), 0);
	ASSERT_EQ(jlog_ctx_write(w, "intact", 6), 0);
	jlog_ctx_close(w);
	jlog_ctx *r = reader(d.path(), "s");

	// The damage a dying writer can leave: a header without its payload,
	// then garbage after it.
	std::string torn("JREC\xff\x00\x00\x00", 8);
	append_bytes(segment(d.path(), 0), torn + std::string(100, 'z'));
	EXPECT_EQ(drain(r), (std::vector<std::string>{"intact"}));

	w = writer(d.path(), 0);
	ASSERT_EQ(jlog_ctx_write(w, "after", 5), 0);
	EXPECT_EQ(drain(r), (std::vector<std::string>{"after"}));
	// A damaged checkpoint replays what is kept rather than losing it.
	std::string cp = d.path() + "/cp.73";
	append_bytes(cp, "x");
	truncate(cp.c_str(), 4);
	EXPECT_EQ(drain(r), (std::vector<std::string>{"after"}));
	jlog_ctx_close(r);
	jlog_ctx_close(w);
}

TEST(Journal, WritersOnSeveralThreadsInterleaveWholeMessages)
{
	JournalDir d;
	create(d.path());
	constexpr int kWriters = 4, kEach = 200;
	std::vector<std::thread> threads;
	for (int t = 0; t < kWriters; t++) {
		threads.emplace_back([&, t] {
			jlog_ctx *w = writer(d.path(), 256, 4096);
			for (int i = 0; i < kEach; i++) {
				std::string m =
				    std::to_string(t) + ":" + std::to_string(i);
				ASSERT_EQ(
				    jlog_ctx_write(w, m.data(), m.size()), 0);
			}
			jlog_ctx_close(w);
		});
	}
	for (auto &t : threads)
		t.join();
	jlog_ctx *r = reader(d.path(), "s");
	auto got = drain(r);
	ASSERT_EQ(got.size(), (size_t)(kWriters * kEach));
	std::vector<int> next(kWriters, 0);
	for (const auto &m : got) {
		int t = std::stoi(m.substr(0, m.find(':')));
		int i = std::stoi(m.substr(m.find(':') + 1));
		EXPECT_EQ(i, next[t]++) << m; // each writer's order is kept
	}
	jlog_ctx_close(r);
}

// A writer in another process, killed with SIGKILL while it writes large
// messages; the subscriber here reads during and after, and finds whole
// messages in order and nothing else, and a new writer carries on.
TEST(Journal, WriterKilledMidRecordInAnotherProcess)
{
	JournalDir d;
	create(d.path());
	jlog_ctx *r = reader(d.path(), "remote");
	constexpr size_t kSize = 3 << 20;
	constexpr uint32_t kMost = 24; // bounds the disk the test uses
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		jlog_ctx *w = jlog_new(d.path().c_str());
		jlog_ctx_set_pre_commit_buffer_size(w, 0);
		jlog_ctx_set_segment_size(w, 16u << 20);
		if (jlog_ctx_open_writer(w) != 0)
			_exit(2);
		std::string m(kSize, ' ');
		for (uint32_t i = 0; i < kMost; i++) {
			memcpy(m.data(), &i, sizeof i);
			m.back() = (char)('a' + i % 26);
			if (jlog_ctx_write(w, m.data(), m.size()) != 0)
				_exit(3);
		}
		pause();
		_exit(0);
	}
	uint32_t seen = 0;
	auto check = [&](const std::vector<std::string> &got) {
		for (const auto &m : got) {
			uint32_t n;
			ASSERT_EQ(m.size(), kSize);
			memcpy(&n, m.data(), sizeof n);
			EXPECT_EQ(n, seen);
			EXPECT_EQ(m.back(), (char)('a' + seen % 26));
			seen++;
		}
	};
	auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (seen < 4 && std::chrono::steady_clock::now() < deadline)
		check(drain(r));
	// Kill it while it is most likely inside a write.
	kill(pid, SIGKILL);
	int status;
	waitpid(pid, &status, 0);
	ASSERT_TRUE(WIFSIGNALED(status));
	check(drain(r));
	EXPECT_GE(seen, 4u);
	EXPECT_LE(seen, kMost);
	jlog_ctx *w = writer(d.path(), 0, 16u << 20);
	ASSERT_EQ(jlog_ctx_write(w, "next", 4), 0);
	EXPECT_EQ(drain(r), (std::vector<std::string>{"next"}));
	jlog_ctx_close(w);
	jlog_ctx_close(r);
}
