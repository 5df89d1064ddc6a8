// Monthly submission limits: definitions, exact counting under
// concurrency, the counters file across restarts and months.
#include "access_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/cbuf.h"
#include "access/limits.h"
#include "http/credentials.h"
#include "objstore/ns.h"

namespace {

using access_test::Graph;

// The time the limits code reads through fake_clock(). A test assigns it to move into another
// month without waiting.
time_t fake_now;
time_t
fake_clock()
{
	return fake_now;
}

// 2026-03-15 and 2026-04-02, UTC.
const time_t march = 1773532800;
const time_t april = 1775088000;

// Gives each test a universe "acme" and a clock that stands in March until the test moves it. The
// helpers store a definition, read the counters file and replay stored objects.
class Limits : public Graph {
protected:
	int64_t u = 0;

	void
	SetUp() override
	{
		Graph::SetUp();
		fake_now = march;
		// The clock is replaced before the subsystem starts and the universe is made, so neither
		// step depends on the real date.
		rvl_limits_clock = fake_clock;
		rvl_limits_subsystem_init(nullptr);
		u = universe("acme");
	}

	rvl_universe_t *
	uni()
	{
		return rvl_universe_from_id((uint64_t)u);
	}

	std::string
	define(const std::string &definition, mox_reference_t *out = nullptr)
	{
		// The definition is JSON carried as a string inside the outer JSON, so {"debug":true} is
		// sent as {\"debug\":true}. Only quotes are escaped, so a definition must contain no
		// backslash or line break.
		std::string escaped;
		for (char c : definition) {
			if (c == '"')
				escaped += '\\';
			escaped += c;
		}
		return create("configuration/limits",
		    "{\"universe\":" + std::to_string(u) +
		        ",\"definition\":\"" + escaped + "\"}",
		    out);
	}

	// The counters file, found on whichever disk holds it.
	std::string
	file_path()
	{
		char name[32];
		// The file is named after the universe id in hexadecimal: id 10 gives "a.json".
		snprintf(name, sizeof name, "%lx.json", (unsigned long)u);
		for (const char *d : {"first", "second"}) {
			std::string p =
			    rvl_test::disk_path(d) + "/acme/_limits/" + name;
			if (access(p.c_str(), F_OK) == 0)
				return p;
		}
		return "";
	}

	std::string
	file_text()
	{
		// A missing file also reads as "", so a test that expects an empty file must first check
		// that file_path() finds one.
		std::ifstream f(file_path());
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}

	// Forgets the live records and loads the stored objects again, as a
	// restart does.
	void
	restart()
	{
		// Only the create events are replayed. The counters in the universe are not cleared here,
		// so a test that wants to see them loaded must change them first.
		mox_object_iterator_t it;
		mox_reference_t ref;
		mox_object_iterator_init(&it, "configuration/limits");
		// The headers are gathered first, so the event handler never runs in the middle of the
		// iteration.
		std::vector<mox_object_header_t *> objects;
		while (mox_object_iterate(&it, &ref))
			objects.push_back(ref.header);
		for (mox_object_header_t *h : objects) {
			mox_error_t e = {};
			ASSERT_TRUE(rvl_limits_event(
			    nullptr, MOX_OP_CREATE, h, nullptr, &e))
			    << e.message;
		}
	}
};

TEST_F(Limits, Definitions)
{
	struct {
		const char *definition, *message;
	} cases[] = {
	    {"{\"submissions\":{\"period\":\"month\",\"limit\":[0,10]}}",
	        "limits must be greater than 0"},
	    {"{\"submissions\":{\"period\":\"month\",\"limit\":[10]}}",
	        "limit must be an array of form [soft,hard]"},
	    {"{\"submissions\":{\"period\":\"month\",\"day\":32,"
	     "\"limit\":[1,2]}}",
	        "day must be valid calendar day"},
	    {"{\"submissions\":{\"period\":\"week\",\"limit\":[1,2]}}",
	        "must specify a month period"},
	    {"{\"submissions\":{\"period\":\"month\"}}", "no limits specified"},
	    {"not json", "definition is not valid json"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(define(c.definition), c.message) << c.definition;
	// A refused definition leaves no limit behind: hard stays 0, as it does for a definition
	// without submissions.
	EXPECT_EQ(uni()->limits.submissions.hard, 0u);
	EXPECT_EQ(define("{\"debug\":true}"), "");
	EXPECT_EQ(uni()->limits.submissions.hard, 0u);
}

TEST_F(Limits, HardLimitAdmitsExactlyItsCountUnderConcurrency)
{
	ASSERT_EQ(define("{\"submissions\":{\"period\":\"month\","
	                 "\"limit\":[900,1000]}}"),
	    "");
	rvl_universe_t *v = uni();
	ASSERT_EQ(v->limits.submissions.hard, 1000u);
	std::atomic<unsigned> admitted{0}, refused{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&] {
			// Eight threads make 400 attempts each, 3200 in all. With a hard limit of 1000, 2200
			// must be refused, whatever the interleaving.
			for (int i = 0; i < 400; i++) {
				if (rvl_limits_submission_admit(v))
					admitted++;
				else
					refused++;
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(admitted.load(), 1000u);
	EXPECT_EQ(refused.load(), 2200u);
	EXPECT_EQ(v->limits.submissions.counter, 1000u);
	EXPECT_EQ(v->limits.submissions.rejected, 2200u);
	// Once the hard limit is used up, attachments are turned down too.
	EXPECT_FALSE(rvl_limits_attachment_ok(v));

	// The body of api/limits.
	rvl_cbuf_t *b = rvl_cbuf_create(256);
	rvl_cred_t cred = {};
	ASSERT_TRUE(rvl_limits_render_json(&b, &cred));
	// In the text, "limit" is the hard limit alone, while "limits" is the pair [soft,hard].
	EXPECT_EQ(std::string(rvl_cbuf_memory(b, nullptr), rvl_cbuf_length(b)),
	    "{\"acme\":{\"id\":" + std::to_string(u) +
	        ",\"submissions\":"
	        "{\"limit\":1000,\"counter\":1000,\"rejected\":2200,"
	        "\"limits\":[900,1000]},\"metadata\":null}}");
	rvl_cbuf_destroy(b);
}

TEST_F(Limits, DebugNeverRefuses)
{
	ASSERT_EQ(
	    define("{\"debug\":true,\"submissions\":{\"period\":\"month\","
	           "\"limit\":[1,2]}}"),
	    "");
	// Five submissions pass a hard limit of 2, because with debug set the limits are not put in
	// force and hard stays 0.
	for (int i = 0; i < 5; i++)
		EXPECT_TRUE(rvl_limits_submission_admit(uni()));
	EXPECT_EQ(uni()->limits.submissions.hard, 0u);
}

TEST_F(Limits, CountsSurviveARestartInTheSameMonthOnly)
{
	ASSERT_EQ(define("{\"submissions\":{\"period\":\"month\","
	                 "\"limit\":[2,3]}}"),
	    "");
	// A new universe's file stays empty until the first flush.
	ASSERT_NE(file_path(), "");
	EXPECT_EQ(file_text(), "");
	// Of four attempts against a hard limit of 3, three are counted and one is rejected. Months
	// are numbered from 0 in the file, so March is 2.
	for (int i = 0; i < 4; i++)
		rvl_limits_submission_admit(uni());
	rvl_limits_periodic();
	EXPECT_EQ(file_text(),
	    "{\"submissions\":{\"counter\":3,\"rejected\":1,\"month\":2}}");
	struct stat st;
	ASSERT_EQ(stat(file_path().c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	// Same month: the counts come back and the limit holds.
	__atomic_store_n(
	    &uni()->limits.submissions.counter, 0, __ATOMIC_RELAXED);
	// The live counter was just set to 0, so the 3 seen next can only come from the file.
	restart();
	EXPECT_EQ(uni()->limits.submissions.counter, 3u);
	EXPECT_FALSE(rvl_limits_submission_admit(uni()));

	// A later month: the old counts limit nothing, and zeros are written.
	rvl_limits_periodic();
	// The file now says month 2 and the clock says 3, so loading starts from 0. The single
	// admission below then gives counter 1 and rejected 0.
	fake_now = april;
	restart();
	EXPECT_EQ(uni()->limits.submissions.counter, 0u);
	EXPECT_TRUE(rvl_limits_submission_admit(uni()));
	rvl_limits_periodic();
	EXPECT_EQ(file_text(),
	    "{\"submissions\":{\"counter\":1,\"rejected\":0,\"month\":3}}");
}

TEST_F(Limits, MonthChangeWhileRunningStartsAfresh)
{
	ASSERT_EQ(define("{\"submissions\":{\"period\":\"month\","
	                 "\"limit\":[5,5]}}"),
	    "");
	// Five are admitted and two rejected, so both counts are nonzero before the month changes.
	for (int i = 0; i < 7; i++)
		rvl_limits_submission_admit(uni());
	rvl_limits_periodic();
	fake_now = april;
	// No restart here: one periodic call in the new month both clears the live counts and writes
	// the zeros.
	rvl_limits_periodic();
	EXPECT_EQ(uni()->limits.submissions.counter, 0u);
	EXPECT_EQ(uni()->limits.submissions.rejected, 0u);
	EXPECT_EQ(file_text(),
	    "{\"submissions\":{\"counter\":0,\"rejected\":0,\"month\":3}}");
}

TEST_F(Limits, CorruptFileIsRewrittenAndDeleteRemovesIt)
{
	mox_reference_t ref;
	ASSERT_EQ(define("{\"submissions\":{\"period\":\"month\","
	                 "\"limit\":[2,3]}}",
	              &ref),
	    "");
	// Kept for the end of the test, where file_path() would return "" once the file is gone.
	std::string path = file_path();
	ASSERT_NE(path, "");
	{
		// The inner block closes the stream, so the text has reached the file before restart()
		// reads it.
		std::ofstream f(path, std::ios::trunc);
		f << "this is not json";
	}
	// The file cannot be parsed, so the 2 expected in the rewritten file comes from this live
	// counter.
	uni()->limits.submissions.counter = 2;
	restart();
	EXPECT_EQ(file_text(),
	    "{\"submissions\":{\"counter\":2,\"rejected\":0,\"month\":2}}");
	// Leftover bytes after the document are ignored.
	{
		std::ofstream f(path, std::ios::app);
		f << "}}garbage";
	}
	restart();
	EXPECT_EQ(uni()->limits.submissions.counter, 2u);

	// Deleting the object removes the file and also clears the limit and the count held in the
	// universe.
	EXPECT_EQ(remove(ref.header), "");
	EXPECT_EQ(access(path.c_str(), F_OK), -1);
	EXPECT_EQ(uni()->limits.submissions.hard, 0u);
	EXPECT_EQ(uni()->limits.submissions.counter, 0u);
}

} // namespace
