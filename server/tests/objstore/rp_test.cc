// Retention policies on the "rp" unit: the rules parser, the age
// arithmetic (an age beyond the clock selects nothing), batches of 16384,
// back-off after a failed deletion, the status JSON and removal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <qf/json.h>
#include <time.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../pu_env.h"
#include "base/cbuf.h"
#include "base/lut.h"
#include "objstore/loader.h"
#include "objstore/ns.h"
#include "object_fixture.h"
#include "objstore_env.h"
#include "objstore/rp.h"
#include "test_util.h"

using rvl_test::run_until;

namespace {

// Shared by fake_delete and the test thread, so each access holds mu. SetUp empties it before a
// test installs its first policy.
struct Deletions {
	std::mutex mu;
	std::vector<uint32_t> batches;
	std::vector<uint64_t> ids;
	// Number of coming fake_delete calls to refuse; each refusal takes one off, so 1 fails the
	// next batch and lets the one after it through.
	int fail_next = 0;
} deletions;

// Stands in for the store's deletion. A refused call returns before it records or removes
// anything, so the same ids can be handed in again and batches lists accepted calls alone.
bool
fake_delete(rvl_ns_t *ns, const uint64_t *ids, uint32_t n, bool physical,
    rvl_error_t *error)
{
	std::lock_guard<std::mutex> g(deletions.mu);
	if (deletions.fail_next > 0) {
		deletions.fail_next--;
		return rvl_error_set(error, "all reservations in use", 28);
	}
	EXPECT_TRUE(physical);
	deletions.batches.push_back(n);
	for (uint32_t i = 0; i < n; i++) {
		deletions.ids.push_back(ids[i]);
		// The object leaves the namespace's table as a real deletion would have it; if it stayed,
		// a later pass over the table could select the same id again.
		rvl_lut_del(&ns->objects, ids[i], nullptr, true);
	}
	return true;
}

size_t
deleted()
{
	std::lock_guard<std::mutex> g(deletions.mu);
	return deletions.ids.size();
}

// rvl_rp_json writes members only, and json_object_text puts the braces around them. Its error is
// dropped, so a failed call shows up as text that a caller's comparison does not find.
std::string
status(rvl_ns_t *ns)
{
	return rvl_test::json_object_text([&](qf_json_writer *w) {
		rvl_error_t e = {};
		rvl_rp_json(ns, w, 0, &e);
	});
}

// One rule with one criterion and one action. Both arguments are pasted in without escaping, so
// they must hold no quote or backslash. The time goes in as a JSON string, because the parser
// refuses a number there.
std::string
rules(const std::string &op, const std::string &time)
{
	return "[{\"criteria\": [{\"type\": \"object-age\", \"op\": \"" + op +
	    "\", \"time\": \"" + time +
	    "\"}], \"actions\": [{\"type\": \"delete-all\", \"subsets\": "
	    "[\"physical\"]}]}]";
}

// The "rp" unit, once per program; deletions go to fake_delete unless a
// test puts the store's own back. No loader runs here: the tables the tests
// fill are settled as they stand.
void
start_rp()
{
	// Two fixtures call this from their suite set-up; the flag keeps the second call from
	// initialising the subsystem again.
	static bool started;
	if (!started) {
		rvl_loader_absent();
		rvl_rp_subsystem_init(nullptr);
		rvl_rp_delete_set(fake_delete);
		started = true;
	}
}

// Every test works on a namespace of its own and removes its policy as its last step, so no rule
// stays active on objects of a finished test.
class Retention : public ::testing::Test {
protected:
	static void
	SetUpTestSuite()
	{
		start_rp();
	}
	void
	SetUp() override
	{
		// Counts on across tests, giving "retained0", "retained1" and so on, so that each test
		// starts with an empty table and no policy.
		static int n;
		rvl_error_t e = {};
		ns = rvl_ns_open(nullptr, rvl_disk_storage_find(0),
		    ("retained" + std::to_string(n++)).c_str(), 0,
		    O_RDWR | O_CREAT, &e);
		ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
		rvl_ns_flags_set(ns, RVL_NS_F_OWNED);
		std::lock_guard<std::mutex> g(deletions.mu);
		deletions.batches.clear();
		deletions.ids.clear();
		deletions.fail_next = 0;
	}
	// Objects of the table with the given creation times, from id 1.
	void
	objects(const std::vector<int64_t> &ctimes)
	{
		// Ids follow the order of the vector: for 20001 times the last object gets id 20001. Tests
		// rely on this when they check which ids were deleted.
		uint64_t id = 1;
		for (int64_t t : ctimes) {
			auto *o = static_cast<rvl_object_t *>(
			    calloc(1, sizeof(rvl_object_t)));
			o->loc.ns = ns;
			o->loc.id.value = id;
			o->loc.flags = RVL_OBJECT_F_TX;
			o->stat.ost_ctime = t;
			// A failed assertion here leaves only this helper, not the calling test, which then
			// goes on with a partly filled table.
			ASSERT_TRUE(rvl_lut_set(&ns->objects, id, o));
			id++;
		}
	}
	rvl_ns_t *ns = nullptr;
};

TEST(RetentionAge, ArithmeticNeverWrapsAndSaturates)
{
	// A fixed time rather than the real clock, so the one-second boundaries below come out the
	// same on each run.
	const int64_t now = 1700000000;
	struct {
		int64_t ctime;
		uint64_t age;
		bool reached;
	} cases[] = {
	    {now - 5, 5, true},
	    {now - 4, 5, true}, // one second early, as the rule says
	    {now - 3, 5, false},
	    {0, (uint64_t)now + 1, false}, // an age beyond now selects nothing
	    {0, RVL_RP_AGE_MAX, false},
	    {now, 0, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rvl_rp_age_reached(c.ctime, now, c.age), c.reached)
		    << c.ctime << " " << c.age;
	// The due time is creation time plus age. When the sum would pass the largest time, as with
	// RVL_RP_TIME_NONE - 1 plus 5, the result stays at RVL_RP_TIME_NONE instead of wrapping to a
	// time in the past.
	EXPECT_EQ(rvl_rp_age_due(now, 10), now + 10);
	EXPECT_EQ(rvl_rp_age_due(now, RVL_RP_AGE_MAX), RVL_RP_TIME_NONE);
	EXPECT_EQ(rvl_rp_age_due(RVL_RP_TIME_NONE - 1, 5), RVL_RP_TIME_NONE);
}

TEST_F(Retention, RulesAreParsedOrRefusedWithTheirReason)
{
	// The upper bound of the time is held from both sides: 1099511627777 is refused here, while
	// AnAgeBeyondTheClockDeletesNothing installs 1099511627776.
	struct {
		std::string text;
		const char *error; // null: accepted
	} cases[] = {
	    {rules(">=", "5"), nullptr},
	    {rules("at-least", "5"), nullptr},
	    {rules("<", "5"), "Invalid op"},
	    {rules("equal", "5"), "Invalid op"},
	    {rules("at-most", "5"), "Invalid op"},
	    {rules(">=", "5s"), "Invalid time format"},
	    {rules(">=", "-5"), "Invalid time format"},
	    {rules(">=", ""), "Invalid time format"},
	    {rules(">=", "1099511627777"), "Invalid time format"}, // 2^40 + 1
	    {rules(">=", "99999999999999999999999"), "Invalid time format"},
	    {"{", "Invalid retention policy JSON"},
	    {"{}", "Invalid JSON object type"},
	    {"[{\"actions\": []}]", "Missing criteria"},
	    {"[{\"criteria\": {}, \"actions\": []}]",
	        "Invalid criteria object type"},
	    {"[{\"criteria\": []}]", "Missing actions"},
	    {"[{\"criteria\": [], \"actions\": 1}]",
	        "Invalid actions object type"},
	    {"[{\"criteria\": [1], \"actions\": []}]",
	        "Criterion is not an object"},
	    {"[{\"criteria\": [{}], \"actions\": []}]",
	        "Criterion missing type"},
	    {"[{\"criteria\": [{\"type\": \"size\"}], \"actions\": []}]",
	        "Unrecognized criterion type"},
	    {"[{\"criteria\": [{\"type\": \"object-age\", \"time\": \"1\"}], "
	     "\"actions\": []}]",
	        "Criterion missing op"},
	    {"[{\"criteria\": [{\"type\": \"object-age\", \"op\": \">=\"}], "
	     "\"actions\": []}]",
	        "Criterion missing time"},
	    {"[{\"criteria\": [{\"type\": \"object-age\", \"op\": 1, \"time\": "
	     "\"1\"}], "
	     "\"actions\": []}]",
	        "Invalid op JSON type"},
	    {"[{\"criteria\": [{\"type\": \"object-age\", \"op\": \">=\", "
	     "\"time\": 1}], "
	     "\"actions\": []}]",
	        "Invalid time JSON type"},
	    {"[{\"criteria\": [], \"actions\": [2]}]",
	        "Action is not an object"},
	    {"[{\"criteria\": [], \"actions\": [{}]}]", "Action missing type"},
	    {"[{\"criteria\": [], \"actions\": [{\"type\": \"archive\"}]}]",
	        "Unrecognized action type"},
	    {"[{\"criteria\": [], \"actions\": [{\"type\": \"delete-all\", "
	     "\"subsets\": 1}]}]",
	        "Invalid subsets form"},
	    {"[{\"criteria\": [], \"actions\": [{\"type\": \"delete-all\", "
	     "\"subsets\": [1]}]}]",
	        "Invalid subset form"},
	    {"[{\"criteria\": [], \"actions\": [{\"type\": \"delete-all\", "
	     "\"subsets\": "
	     "[\"rvldb\"]}]}]",
	        "Unsupported subset"},
	};
	// All cases use the same namespace, and the accepted ones come first, so the refusals are met
	// with a policy already given. The error is fresh in each round, so an earlier message cannot
	// satisfy a later case.
	for (const auto &c : cases) {
		rvl_error_t e = {};
		bool ok = rvl_rp_implement(ns, c.text.c_str(), &e);
		if (c.error == nullptr) {
			EXPECT_TRUE(ok)
			    << c.text << ": " << rvl_error_message(&e);
		} else {
			EXPECT_FALSE(ok) << c.text;
			EXPECT_STREQ(rvl_error_message(&e), c.error) << c.text;
			EXPECT_EQ(rvl_error_code(&e), EINVAL);
		}
	}
	rvl_error_t e = {};
	ASSERT_TRUE(rvl_rp_implement(ns, "[]", &e));
	// A successful call does not mean that the change is visible yet, so the status is polled
	// while this thread's loop runs.
	ASSERT_TRUE(run_until([&] {
		return status(ns).find("not installed") != std::string::npos;
	}));
}

TEST_F(Retention, OldObjectsGoInBatchesAndAFailedDeletionBacksOff)
{
	int64_t now = (int64_t)time(nullptr);
	// 20000 is more than one batch of 16384 and leaves 3616 for a second, so both a full and a
	// partial batch are seen.
	std::vector<int64_t> ctimes(20000, now - 100);
	ctimes.push_back(now + 3600); // young: the next timer is for it
	objects(ctimes);
	{
		std::lock_guard<std::mutex> g(deletions.mu);
		// Set before the policy is installed; afterwards the first batch might already have gone
		// through.
		deletions.fail_next = 1;
	}
	rvl_error_t e = {};
	ASSERT_TRUE(rvl_rp_implement(ns, rules(">=", "50").c_str(), &e))
	    << rvl_error_message(&e);
	// The first flush fails; the same identifiers go again 2 s later.
	ASSERT_TRUE(run_until([] { return deleted() == 20000; }, 20000))
	    << deleted();
	{
		std::lock_guard<std::mutex> g(deletions.mu);
		// The refused call left no entry, so exactly two sizes remain. A retry that skipped or
		// repeated ids would change the sizes or the first and last id.
		EXPECT_EQ(
		    deletions.batches, (std::vector<uint32_t>{16384, 3616}));
		EXPECT_EQ(deletions.ids.front(), 1u);
		EXPECT_EQ(deletions.ids.back(), 20000u);
	}
	std::string s;
	// The young object was created at now + 3600 and the rule's age is 50, so it falls due at now
	// + 3650. Polling is needed because the deletions can finish before the status names this
	// object.
	ASSERT_TRUE(run_until([&] {
		s = status(ns);
		return s.find("\"expiry_time\":" +
		           std::to_string(now + 3650)) != std::string::npos;
	})) << s;
	char path[512];
	rvl_ns_path(path, sizeof path, ns, nullptr);
	// The status is normalised, not an echo of the rule: ">=" comes back as "at-least", the string
	// "50" as a number, and object id 20001 in hexadecimal as 4e21.
	EXPECT_EQ(s,
	    "{\"state\":\"active\",\"rules\":[{\"actions\":[{\"type\":\"delete-"
	    "all\","
	    "\"subsets\":[\"physical\"]}],\"criteria\":[{\"type\":\"object-"
	    "age\",\"op\":"
	    "\"at-least\",\"value\":50,\"next_object\":{\"namespace\":\"" +
	        std::string(path) +
	        "\",\"object_id\":\"4e21\",\"expiry_time\":" +
	        std::to_string(now + 3650) + "}}]}]}");

	ASSERT_TRUE(rvl_rp_implement(ns, "[]", &e));
	ASSERT_TRUE(run_until([&] {
		return status(ns) ==
		    "{\"state\":\"not installed\",\"rules\":[]}";
	}));
}

TEST_F(Retention, AnAgeBeyondTheClockDeletesNothing)
{
	int64_t now = (int64_t)time(nullptr);
	objects({now - 100, 1, now});
	rvl_error_t e = {};
	// About 34,800 years: larger than now, and still accepted.
	ASSERT_TRUE(
	    rvl_rp_implement(ns, rules(">=", "1099511627776").c_str(), &e))
	    << rvl_error_message(&e);
	std::string s;
	// Waits until the rule names a next object, which shows that the table has been looked at.
	// Without this, a count of zero deletions could simply mean that nothing had run yet.
	ASSERT_TRUE(run_until([&] {
		s = status(ns);
		return s.find("\"namespace\":") != std::string::npos;
	})) << s;
	EXPECT_NE(s.find("\"expiry_time\":-1"), std::string::npos) << s;
	EXPECT_EQ(deleted(), 0u);
	ASSERT_TRUE(rvl_rp_implement(ns, nullptr, &e));
}

} // namespace

namespace {

// Retention over real objects, deleted by the store's object deletion.
class RetentionOfObjects : public rvl_test::Objects {
protected:
	// Hides the base class's static function of the same name, so the base set-up has to be called
	// by hand.
	static void
	SetUpTestSuite()
	{
		Objects::SetUpTestSuite();
		start_rp();
	}
	void
	SetUp() override
	{
		Objects::SetUp();
		rvl_ns_flags_set(ns, RVL_NS_F_OWNED);
		// Null selects the store's own deletion. It must come after start_rp, which installs
		// fake_delete when it runs first.
		rvl_rp_delete_set(nullptr);
	}
	// The order matters: the policy has to be reported gone before fake_delete returns and the
	// base tears down, or a late batch of real objects could reach the fake.
	void
	TearDown() override
	{
		rvl_error_t e = {};
		EXPECT_TRUE(rvl_rp_implement(ns, "[]", &e));
		EXPECT_TRUE(run_until([&] {
			return status(ns) ==
			    "{\"state\":\"not installed\",\"rules\":[]}";
		}));
		rvl_rp_delete_set(fake_delete);
		Objects::TearDown();
	}
};

} // namespace

TEST_F(RetentionOfObjects, OldObjectsLoseTheirFilesAndKeepTheirRowsMarked)
{
	project.columns.insert({"_delete_reason", "_delete_reason_audit"});
	std::vector<uint64_t> ids;
	for (int i = 0; i < 3; i++) {
		rvl_test::Published p = submit(
		    RVL_OBJECT_FORMAT_JSON, std::to_string(time(nullptr) - 10));
		ASSERT_TRUE(p.ok) << p.error;
		ids.push_back(p.id);
	}
	rvl_error_t e = {};
	// A second old: every object matches as soon as it is looked at.
	ASSERT_TRUE(rvl_rp_implement(ns, rules("at-least", "1").c_str(), &e))
	    << rvl_error_message(&e);
	// Waits for both effects, the missing files and the three deletion events, since either may be
	// seen first.
	ASSERT_TRUE(run_until(
	    [&] {
		    for (uint64_t id : ids)
			    if (std::filesystem::exists(file_of(id,
			            RVL_OBJECT_F_TX, RVL_OBJECT_FORMAT_JSON)))
				    return false;
		    return events.deleted == 3;
	    },
	    20000));
	char path[512];
	rvl_ns_path(path, sizeof path, ns, nullptr);
	// Held to the end of the test, so the rows stay locked while they are compared.
	std::lock_guard<std::mutex> g(
	    rvl_test::AttributeHarness::get().mutex());
	for (uint64_t id : ids) {
		auto &row = project.rows[id];
		// std::get throws when the column holds another type, so a wrong type fails the test as
		// surely as a wrong value.
		EXPECT_TRUE(std::get<bool>(row["_deleted"])) << id;
		EXPECT_EQ(
		    std::get<std::string>(row["_delete_reason"]), "retention");
		EXPECT_EQ(
		    std::get<std::string>(row["_delete_reason_audit"]), path);
		EXPECT_TRUE(std::holds_alternative<uint64_t>(row["timestamp"]))
		    << "the physical subset keeps the row";
	}
	for (uint64_t id : ids)
		EXPECT_EQ(rvl_object_open(ns, id, RVL_OBJECT_FORMAT_ANY, 0,
		              RVL_OBJECT_F_CACHE_ONLY, nullptr, &e),
		    nullptr);
}
