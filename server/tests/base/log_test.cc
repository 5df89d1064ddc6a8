#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <regex>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>

#include "base/daemon.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ring_log.h"

namespace {

std::vector<std::pair<int, std::string>> syslogged;
std::vector<std::string> stderred;

void
capture_syslog(int priority, const char *text)
{
	syslogged.emplace_back(priority, text);
}

void
capture_stderr(const char *record)
{
	stderred.emplace_back(record);
}

// Captures both outputs and restores the options afterwards.
class Logging : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		saved = rvl_log_options_inst;
		syslogged.clear();
		stderred.clear();
		rvl_log_sinks_set(capture_syslog, capture_stderr);
	}
	void
	TearDown() override
	{
		rvl_log_sinks_set(nullptr, nullptr);
		rvl_log_options_inst = saved;
		rvl_error_log_set_enable(false);
	}
	struct rvl_log_options saved;
};

json_object *
parse(const char *text)
{
	return json_tokener_parse(text);
}

} // namespace

TEST_F(Logging, DefaultMasksSkipDebug)
{
	rvl_log(RVL_LOG_DEBUG, "hidden %d\n", 1);
	EXPECT_TRUE(syslogged.empty());
	EXPECT_TRUE(stderred.empty());

	rvl_log(RVL_LOG_ERROR, "shown %s\n", "here");
	ASSERT_EQ(syslogged.size(), 1u);
	ASSERT_EQ(stderred.size(), 1u);
	EXPECT_EQ(syslogged[0].first, RVL_LOG_ERROR);
	// syslog gets the record without the time stamp.
	std::regex origin("\\[\\d+/T0\\] \\[TestBody:\\d+\\] shown here\n");
	EXPECT_TRUE(std::regex_match(syslogged[0].second, origin))
	    << syslogged[0].second;
	std::regex record("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\dZ "
	                  "\\[\\d+/T0\\] \\[TestBody:\\d+\\] shown here\n");
	EXPECT_TRUE(std::regex_match(stderred[0], record)) << stderred[0];
}

TEST_F(Logging, LongMessagesAreCut)
{
	std::string big(2000, 'x');
	rvl_log(RVL_LOG_ERROR, "%s", big.c_str());
	ASSERT_EQ(stderred.size(), 1u);
	EXPECT_EQ(stderred[0].size(), 1023u);
}

TEST_F(Logging, ErrnoIsPreserved)
{
	errno = EPIPE;
	rvl_log(RVL_LOG_ERROR, "x\n");
	EXPECT_EQ(errno, EPIPE);
	errno = EACCES;
	EXPECT_STREQ(rvl_strerror(ENOENT), "No such file or directory");
	EXPECT_EQ(errno, EACCES);
}

TEST_F(Logging, LevelLists)
{
	struct {
		const char *list;
		bool ok;
		uint32_t start, mask;
	} cases[] = {
	    {"[\"error\"]", true, 0, 0x08},
	    {"[\"Warning\", \"ERROR\"]", true, 0, 0x18},
	    {"[\"all\", \"none\", \"error\"]", true, 0xff, 0x08},
	    {"[\"debug\"]", true, 0x7f, 0xff},
	    {"[]", true, 0x7f, 0x7f},
	    {"[\"all\"]", true, 0, 0xffffffff},
	    {"[\"verbose\"]", false, 0, 0},
	    {"[1]", false, 0, 0},
	    {"\"error\"", false, 0, 0},
	};
	for (const auto &c : cases) {
		json_object *j = parse(c.list);
		uint32_t mask = c.start;
		EXPECT_EQ(rvl_log_read_levels(j, &mask), c.ok) << c.list;
		if (c.ok) {
			EXPECT_EQ(mask, c.mask) << c.list;
		}
		json_object_put(j);
	}
	// Failures are standard-error records whatever the masks say.
	EXPECT_NE(stderred.back().find("logging level settings must be arrays "
	                               "of strings\n"),
	    std::string::npos);
	EXPECT_TRUE(syslogged.empty());
}

TEST_F(Logging, LogBlockSetsMasksAndOptions)
{
	json_object *j =
	    parse("{\"log\": {\"levels\": [\"error\"],"
	          " \"include_pid\": 1, \"console_direct\": true}}");
	rvl_log_subsystem_init(j);
	EXPECT_EQ(rvl_log_options_inst.severity_mask, 0x08u);
	EXPECT_EQ(rvl_log_options_inst.stderr_mask, 0x08u); // a copy
	EXPECT_EQ(rvl_log_options_inst.syslog_options, 1 | 2);
	json_object_put(j);

	rvl_log_options_inst = saved;
	j = parse("{\"log\": {\"stderr_levels\": [\"debug\"]}}");
	rvl_log_subsystem_init(j);
	EXPECT_EQ(rvl_log_options_inst.severity_mask, ~0x80u);
	EXPECT_EQ(rvl_log_options_inst.stderr_mask, 0xffffffffu);
	json_object_put(j);

	rvl_log_options_inst = saved;
	j = parse("{\"log\": {\"levels\": []}}");
	rvl_log_subsystem_init(j);
	rvl_log(RVL_LOG_EMERG, "silent\n");
	EXPECT_TRUE(stderred.empty());
	EXPECT_TRUE(syslogged.empty());
	json_object_put(j);

	rvl_log_options_inst = saved;
	j = parse("{\"log\": {\"levels\": [\"verbose\"]}}");
	EXPECT_EXIT(
	    rvl_log_subsystem_init(j), ::testing::ExitedWithCode(1), "");
	json_object_put(j);
}

// Start-up logs a few records (clock calibration) before the "log" block is
// read; they wait for it and then follow its masks, while start-up failures
// reach standard error at once.
TEST_F(Logging, RecordsBeforeTheLogBlockFollowItsMasks)
{
	rvl_log_hold();
	rvl_log(RVL_LOG_INFO, "early info\n");
	rvl_log(RVL_LOG_DEBUG, "early debug\n");
	rvl_log(RVL_LOG_ERROR, "early error\n");
	rvl_log_stderr(RVL_LOG_ERROR, "direct\n");
	ASSERT_EQ(stderred.size(), 1u);
	EXPECT_NE(stderred[0].find("direct"), std::string::npos);
	EXPECT_TRUE(syslogged.empty());

	json_object *j =
	    parse("{\"log\": {\"levels\": [\"error\", \"debug\"]}}");
	rvl_log_subsystem_init(j);
	json_object_put(j);
	ASSERT_EQ(syslogged.size(), 2u);
	EXPECT_EQ(syslogged[0].first, RVL_LOG_DEBUG);
	EXPECT_NE(syslogged[0].second.find("early debug"), std::string::npos);
	EXPECT_NE(syslogged[1].second.find("early error"), std::string::npos);
	ASSERT_EQ(stderred.size(), 3u);
	EXPECT_NE(stderred[1].find("early debug"), std::string::npos);
	EXPECT_NE(stderred[2].find("early error"), std::string::npos);

	// Released once: later records are written as they come.
	rvl_log(RVL_LOG_ERROR, "later\n");
	EXPECT_EQ(stderred.size(), 4u);
}

// A start-up that fails before the "log" block was read still writes the
// records held for it, under the default masks, and ends with status 1
// without running exit handlers (units may still read what those free): a
// handler that would end with 2 never runs.
TEST_F(Logging, AFailedStartWritesHeldRecordsAndSkipsExitHandlers)
{
	rvl_log_hold();
	rvl_log(RVL_LOG_ERROR, "held error\n");
	EXPECT_TRUE(stderred.empty());
	EXPECT_EXIT(
	    {
		    // The real standard error, which the death test reads.
		    rvl_log_sinks_set(nullptr, nullptr);
		    atexit([] { _exit(2); });
		    rvl_exit_failure();
	    },
	    ::testing::ExitedWithCode(1), "held error");
	rvl_log_subsystem_init(nullptr);
}

TEST_F(Logging, ErrorRecordsAndTheirLogging)
{
	rvl_error_t e = {};
	EXPECT_FALSE(rvl_error_printf(&e, 22, "bad %s", "value"));
	EXPECT_STREQ(rvl_error_message(&e), "bad value");
	EXPECT_STREQ(e.static_msg, "bad %s");
	EXPECT_FALSE(rvl_error_set(&e, "plain", 2));
	EXPECT_STREQ(rvl_error_message(&e), "plain");
	EXPECT_EQ(rvl_error_code(&e), 2);
	EXPECT_STREQ(e.fn, "TestBody");
	EXPECT_FALSE(_rvl_error_set(nullptr, "x", 1, "f", 1));
	EXPECT_FALSE(_rvl_error_printf(nullptr, 1, "f", 1, "%s", "x"));
	std::string big(1500, 'y');
	rvl_error_printf(&e, 1, "%s", big.c_str());
	EXPECT_EQ(strlen(rvl_error_message(&e)), 1023u);
	// A cleared record has the empty message, never a null one.
	rvl_error_clear(&e);
	EXPECT_STREQ(rvl_error_message(&e), "");
	EXPECT_EQ(rvl_error_code(&e), 0);

	EXPECT_TRUE(stderred.empty());
	rvl_error_log_set_enable(true);
	rvl_log_options_inst.stderr_mask = 0xff;
	rvl_error_set(&e, "noted", 5);
	ASSERT_EQ(stderred.size(), 1u);
	std::regex rec(
	    ".*\\[_rvl_error_set:\\d+\\] TestBody:\\d+: error 5: noted\n");
	EXPECT_TRUE(std::regex_match(stderred[0], rec)) << stderred[0];
}

TEST_F(Logging, ThreadOriginAndRing)
{
	struct rvl_ring_log ring;
	ASSERT_TRUE(rvl_ring_log_init(&ring, RVL_LOG_ENTRY_SIZE, 4));
	rvl_log_thread_set(7, &ring);
	rvl_log(RVL_LOG_ERROR, "in unit\n");
	rvl_log(RVL_LOG_DEBUG, "never formatted\n");
	char out[4][RVL_LOG_ENTRY_SIZE];
	size_t n = 4;
	rvl_ring_log_fill(&ring, out, &n);
	ASSERT_EQ(n, 1u);
	EXPECT_NE(strstr(out[0], "/T7] ["), nullptr);
	EXPECT_NE(strstr(out[0], "in unit\n"), nullptr);
	EXPECT_EQ(rvl_log_thread_unit(), 7u);
	rvl_log_thread_set(0, rvl_log_process_ring());
	rvl_ring_log_deinit(&ring);
}

int64_t recurring_now = 0;

int64_t
recurring_clock(void)
{
	return recurring_now;
}

// A failure that recurs is logged once per step and error and then at
// most once per interval, that line counting the failures in between; a
// step or error of its own is logged at once; past the table's bound every
// failure of a new kind is logged.
TEST(RecurringFailures, OneLinePerStepAndErrorWithACount)
{
	rvl_log_recurring_clock_set(recurring_clock);
	recurring_now = 1000;
	uint64_t since = 99;
	struct {
		int64_t at;
		const char *step, *why;
		bool logged;
		uint64_t since;
	} rows[] = {
	    {1000, "post", "EIO", true, 0},
	    {1001, "post", "EIO", false, 0},
	    {5000, "post", "EIO", false, 0},
	    {5000, "post", "ENOSPC", true, 0},
	    {5001, "bucket creation", "EIO", true, 0},
	    {10999, "post", "EIO", false, 0},
	    {11000, "post", "EIO", true, 3},
	    {11001, "post", "EIO", false, 0},
	    {21000, "post", "EIO", true, 1},
	    {21001, "post", "ENOSPC", true, 0},
	    {50000, "post", "EIO", true, 0},
	};
	for (const auto &r : rows) {
		recurring_now = r.at;
		EXPECT_EQ(rvl_log_recurring(r.step, r.why, &since), r.logged)
		    << r.at << " " << r.step << " " << r.why;
		EXPECT_EQ(since, r.since)
		    << r.at << " " << r.step << " " << r.why;
	}
	char note[RVL_LOG_RECURRING_NOTE_SIZE];
	EXPECT_STREQ(rvl_log_recurring_note(note, 0), "");
	EXPECT_STREQ(rvl_log_recurring_note(note, 3),
	    " (3 more failed so since the last line)");
	rvl_log_recurring_clock_set(nullptr);
}

// The lines written by the table itself (the counts it held back).
std::vector<std::string>
held_lines()
{
	std::vector<std::string> lines;
	for (const auto &[priority, text] : syslogged)
		if (text.find("more failed so since the last line, none "
		              "since") != std::string::npos)
			lines.push_back(text);
	return lines;
}

// A full table makes room by letting the kind whose last line is the
// oldest go (its held count written first) rather than by giving up:
// every kind, new or old, is still throttled past the bound.
TEST(RecurringFailures, AFullTableLetsTheOldestGoAndKeepsThrottling)
{
	rvl_log_recurring_clock_set(recurring_clock);
	syslogged.clear();
	rvl_log_sinks_set(capture_syslog, capture_stderr);
	uint64_t since = 0;
	recurring_now = 100000;
	EXPECT_TRUE(rvl_log_recurring("post", "EIO", &since));
	EXPECT_FALSE(rvl_log_recurring("post", "EIO", &since));
	for (int i = 1; i < RVL_LOG_RECURRING_KEYS; i++) {
		recurring_now = 100000 + i;
		EXPECT_TRUE(rvl_log_recurring(
		    "step", std::to_string(i).c_str(), &since));
	}
	// Full, every window open: a new kind is logged once, then held.
	recurring_now = 101500;
	EXPECT_TRUE(held_lines().empty());
	EXPECT_TRUE(rvl_log_recurring("step", "new", &since));
	EXPECT_FALSE(rvl_log_recurring("step", "new", &since));
	EXPECT_FALSE(rvl_log_recurring("step", "new", &since));
	// The oldest made room, its count written.
	std::vector<std::string> lines = held_lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(
	    lines[0].find("post failed: EIO: 1 more failed"), std::string::npos)
	    << lines[0];
	// The others stay held; the next new kind lets the next oldest go.
	EXPECT_FALSE(rvl_log_recurring("step", "7", &since));
	EXPECT_TRUE(rvl_log_recurring("step", "newer", &since));
	EXPECT_FALSE(rvl_log_recurring("step", "newer", &since));
	EXPECT_FALSE(rvl_log_recurring("step", "7", &since));
	// The kind let go counts anew: its next failure is a first line.
	EXPECT_TRUE(rvl_log_recurring("post", "EIO", &since));
	EXPECT_EQ(since, 0u);
	rvl_log_sinks_set(nullptr, nullptr);
	rvl_log_recurring_clock_set(nullptr);
}

// Once the failures of a kind stop, the count held back since its last
// line is written when its interval ends (by the periodic flush), once;
// the kind then starts anew.
TEST(RecurringFailures, TheCountHeldBackIsWrittenWhenTheFailuresStop)
{
	rvl_log_recurring_clock_set(recurring_clock);
	syslogged.clear();
	rvl_log_sinks_set(capture_syslog, capture_stderr);
	uint64_t since = 0;
	struct {
		int64_t at;
		const char *step, *why; // null: a flush
		bool logged;
		size_t lines; // held-count lines written so far
	} rows[] = {
	    {200000, "post", "EIO", true, 0},
	    {200001, "post", "EIO", false, 0},
	    {200002, "post", "EIO", false, 0},
	    {200003, "bucket flush", "EROFS", true, 0},
	    // Within the interval nothing is written.
	    {205000, nullptr, nullptr, false, 0},
	    // The interval ends: the two held back are written; the kind
	    // with none held back goes silently.
	    {210000, nullptr, nullptr, false, 1},
	    {210001, nullptr, nullptr, false, 1},
	    {230000, nullptr, nullptr, false, 1},
	    // A new failure of it is a first line again.
	    {230001, "post", "EIO", true, 1},
	    {230002, "post", "EIO", false, 1},
	    {240001, nullptr, nullptr, false, 2},
	};
	for (const auto &r : rows) {
		recurring_now = r.at;
		if (r.step == nullptr)
			rvl_log_recurring_flush();
		else
			EXPECT_EQ(
			    rvl_log_recurring(r.step, r.why, &since), r.logged)
			    << r.at;
		EXPECT_EQ(held_lines().size(), r.lines) << r.at;
	}
	std::vector<std::string> lines = held_lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_NE(lines[0].find("post failed: EIO: 2 more failed so since "
	                        "the last line, none since"),
	    std::string::npos)
	    << lines[0];
	EXPECT_NE(
	    lines[1].find("post failed: EIO: 1 more failed"), std::string::npos)
	    << lines[1];
	rvl_log_sinks_set(nullptr, nullptr);
	rvl_log_recurring_clock_set(nullptr);
}

TEST(RingLog, KeepsTheNewestOldestFirst)
{
	struct rvl_ring_log ring;
	ASSERT_TRUE(rvl_ring_log_init(&ring, 8, 64));
	for (int i = 1; i <= 70; i++) {
		char rec[8] = {};
		snprintf(rec, sizeof rec, "%d", i);
		rvl_ring_log_add(&ring, rec, strlen(rec) + 1);
	}
	std::vector<char> out(64 * 8);
	size_t n = 64;
	rvl_ring_log_fill(&ring, out.data(), &n);
	ASSERT_EQ(n, 64u);
	EXPECT_STREQ(&out[0], "7");
	EXPECT_STREQ(&out[63 * 8], "70");
	rvl_ring_log_deinit(&ring);

	ASSERT_TRUE(rvl_ring_log_init(&ring, 8, 64));
	for (const char *r : {"a", "b", "c"})
		rvl_ring_log_add(&ring, r, 2);
	n = 10;
	std::vector<char> ten(10 * 8);
	rvl_ring_log_fill(&ring, ten.data(), &n);
	EXPECT_EQ(n, 3u);
	EXPECT_STREQ(&ten[16], "c");
	EXPECT_DEATH(rvl_ring_log_add(&ring, "123456789", 9), "valid_len");
	EXPECT_DEATH(rvl_ring_log_init(&ring, 0, 1), "entry_len");
	rvl_ring_log_deinit(&ring);
	rvl_ring_log_deinit(nullptr);

	// A size past what a block can hold is refused, not wrapped around.
	struct rvl_ring_log huge;
	EXPECT_FALSE(rvl_ring_log_init(&huge, 1024, SIZE_MAX / 1024 + 2));
}

// The real syslog path: this machine has no syslog daemon, so the test
// stands in for one on /dev/log when it may.
TEST(Syslog, ReceivesTheRecordWithoutTimeStamp)
{
	struct stat st;
	if (geteuid() != 0 || lstat("/dev/log", &st) == 0)
		GTEST_SKIP() << "needs root and no syslog daemon";
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(s, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, "/dev/log");
	if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) !=
	    0) {
		close(s);
		GTEST_SKIP() << "cannot bind /dev/log";
	}
	struct timeval tv = {2, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

	// Reconnect to the new socket, with the facility this test expects:
	// earlier tests in this program may have opened the log as the daemon.
	closelog();
	openlog(nullptr, 0, LOG_USER);
	rvl_log(RVL_LOG_WARNING, "to syslog %d\n", 42);
	std::string got;
	char buf[2048];
	// Other processes on the machine may log meanwhile: skip theirs.
	for (int i = 0; i < 1000; i++) {
		ssize_t n = recv(s, buf, sizeof buf, 0);
		if (n <= 0)
			break;
		got.assign(buf, (size_t)n);
		if (got.find("to syslog 42") != std::string::npos)
			break;
	}
	unlink("/dev/log");
	close(s);
	closelog();
	ASSERT_NE(got.find("to syslog 42"), std::string::npos) << got;
	EXPECT_EQ(got.rfind("<12>", 0), 0u) << got; // LOG_USER | LOG_WARNING
	std::regex origin(
	    ".*: \\[\\d+/T0\\] \\[TestBody:\\d+\\] to syslog 42\n?");
	EXPECT_TRUE(std::regex_match(got, origin)) << got;
	EXPECT_EQ(got.find("Z ["), std::string::npos); // no time stamp of ours
}

// Whether a syslog daemon would take records: a socket of either kind
// bound at the path answers; a missing path, a plain file or a socket that
// nobody listens on do not, with their reason.
TEST(Syslog, ReachabilityOfTheSocket)
{
	char dir[] = "/tmp/rvl-syslog-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	auto bound = [&](const char *name, int type, bool listening) {
		std::string path = std::string(dir) + "/" + name;
		int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, path.c_str());
		EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&addr),
		              sizeof addr),
		    0);
		if (listening) {
			EXPECT_EQ(listen(s, 1), 0);
		}
		return std::make_pair(s, path);
	};
	auto dgram = bound("dgram", SOCK_DGRAM, false);
	auto stream = bound("stream", SOCK_STREAM, true);
	auto deaf = bound("deaf", SOCK_STREAM, false);
	std::string plain = std::string(dir) + "/plain";
	close(open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
	const struct {
		std::string path;
		bool reachable;
		int why;
	} cases[] = {
	    {dgram.second, true, 0},
	    {stream.second, true, 0},
	    {std::string(dir) + "/missing", false, ENOENT},
	    {plain, false, ECONNREFUSED},
	    {deaf.second, false, ECONNREFUSED},
	    {std::string(200, 'x'), false, ENAMETOOLONG},
	};
	for (const auto &c : cases) {
		int why = -1;
		EXPECT_EQ(rvl_daemon_syslog_reachable(c.path.c_str(), &why),
		    c.reachable)
		    << c.path;
		EXPECT_EQ(why, c.why) << c.path << ": " << strerror(why);
	}
	for (const auto &b : {dgram, stream, deaf}) {
		close(b.first);
		unlink(b.second.c_str());
	}
	unlink(plain.c_str());
	rmdir(dir);
}

// Bytes that are not UTF-8 in a message (a client's text quoted in it)
// reach the log as \xNN; valid UTF-8 and the line end stay as they are.
TEST_F(Logging, InvalidUtf8IsEscaped)
{
	rvl_log(RVL_LOG_ERROR, "name %s and %s\n", "utf8-\xff\xfe",
	    "caf\xc3\xa9 \xe2\x82");
	ASSERT_EQ(stderred.size(), 1u);
	const std::string &line = stderred[0];
	EXPECT_NE(line.find("name utf8-\\xff\\xfe and caf\xc3\xa9 "
	                    "\\xe2\\x82\n"),
	    std::string::npos)
	    << line;
	ASSERT_EQ(syslogged.size(), 1u);
	EXPECT_EQ(syslogged[0].second.find('\xff'), std::string::npos);

	// A long record of such bytes is cut, and still escaped.
	stderred.clear();
	rvl_log(RVL_LOG_ERROR, "%s\n", std::string(2000, '\xff').c_str());
	ASSERT_EQ(stderred.size(), 1u);
	EXPECT_EQ(stderred[0].find('\xff'), std::string::npos);
	EXPECT_LT(stderred[0].size(), (size_t)RVL_LOG_ENTRY_SIZE);
}
