// Backoff sampling decisions against a clock the test moves.
#include <gtest/gtest.h>

#include <string.h>

#include <json-c/json.h>
#include <qf/buf.h>
#include <qf/json.h>

#include "objstore/sampling.h"
#include "base/string_array.h"

namespace {

// The sampler's time in seconds. Tests move it by hand, so hours of backoff pass without waiting.
time_t now_sec = 1000000;

int
fake_clock(struct timespec *ts)
{
	ts->tv_sec = now_sec;
	ts->tv_nsec = 0;
	return 0;
}

// Multiplies by 131 and adds each byte, so "g" (103) with seed 0 gives 103. Unsigned arithmetic
// wraps without harm, and ids that compare equal hash alike under one seed.
unsigned long
hash(const rvl_sampling_group_t *g, unsigned long seed)
{
	unsigned long h = seed;
	for (uint32_t i = 0; i < g->id_len; i++)
		h = h * 131 + g->id[i];
	return h;
}

// Lengths are compared first, so memcmp runs only when both ids have that many bytes.
bool
compare(const rvl_sampling_group_t *a, const rvl_sampling_group_t *b)
{
	return a->id_len == b->id_len && memcmp(a->id, b->id, a->id_len) == 0;
}

// Joins the words without a separator. The result must match the bytes given to
// rvl_sampling_set_event, or a reset would not find the group: the word "g" finds the group of
// event("g").
bool
str_to_id(unsigned char *id, size_t *len, rvl_sampling_set_t *, char **words,
    size_t n, rvl_error_t *)
{
	size_t at = 0;
	for (size_t i = 0; i < n; i++) {
		size_t l = strlen(words[i]);
		memcpy(id + at, words[i], l);
		at += l;
	}
	*len = at;
	return true;
}

const rvl_sampling_ops_t ops = {hash, compare, nullptr, nullptr, str_to_id};

class Sampling : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		// The clock is a global that the previous test may have moved, so it is set back before
		// the set is created.
		now_sec = 1000000;
		rvl_sampling_clock_set(fake_clock);
		// Only the type is named, so the tests see the default steps and reset interval.
		json_object *j = json_tokener_parse(
		    "{\"sampling\": {\"type\": \"backoff\"}}");
		rvl_sampling_subsystem_init(j);
		json_object_put(j);
		set = rvl_sampling_set_create(nullptr, &ops, this, nullptr);
		ASSERT_NE(set, nullptr);
	}
	void
	TearDown() override
	{
		rvl_sampling_set_destroy(set);
	}
	// Returns the decision. A refusal must carry the backoff error, so an event that fails for
	// another reason is not mistaken for one sampled out.
	bool
	event(const char *group)
	{
		rvl_error_t e = {};
		bool ok = rvl_sampling_set_event(set, group, strlen(group), &e);
		if (!ok) {
			EXPECT_STREQ(rvl_error_message(&e),
			    "Backoff triggered for event");
			EXPECT_EQ(rvl_error_code(&e), 11);
			EXPECT_TRUE(rvl_sampling_sampled_out(&e));
		}
		return ok;
	}
	rvl_sampling_set_t *set = nullptr;
};

} // namespace

TEST_F(Sampling, DefaultStepsAcceptAtGrowingIntervals)
{
	// Time offset of each event from the previous one, and the decision.
	struct {
		// A refused event does not restart the wait: after 14 s refused, 1 s more makes 15 since
		// the last accepted event, and that one passes.
		int dt;
		bool accepted;
	} steps[] = {
	    {0, true}, {0, true}, {0, true}, {0, false},    // 3 free events
	    {15, true}, {14, false}, {1, true}, {15, true}, // 4-6 need 15 s
	    {59, false}, {1, true}, {60, true}, {60, true}, {60, true},
	    {60, true}, {3599, false}, {1, true}, {3600, true}, {3600, true},
	    {3600, true}, {3600, true}, // the 16th accepted event
	    {86399, false}, // nothing more until a quiet day has passed
	};
	int n = 0;
	for (const auto &s : steps) {
		now_sec += s.dt;
		EXPECT_EQ(event("crash"), s.accepted) << "step " << n;
		n++;
	}
	now_sec += 2; // a day and a second after the last accepted event
	EXPECT_TRUE(event("crash"));
	// The steps accept 3 + 3 + 5 + 5 = 16 events, and the one after the quiet day is the 17th.
	EXPECT_EQ(set->accepts, 17u);
	EXPECT_TRUE(event("crash")); // the group started over
	EXPECT_TRUE(event("other")); // groups are independent
	EXPECT_EQ(set->failures, 0u);
}

TEST_F(Sampling, ResetStatusAndConfigurationErrors)
{
	// Three events pass and the fourth is refused; with the refusal below that makes the 2 rejects
	// in the status. The event after the reset is the fourth accept.
	for (int i = 0; i < 4; i++)
		event("g");
	EXPECT_FALSE(event("g"));
	rvl_string_array keys = {};
	char key[] = "g";
	char *words[] = {key};
	keys.n_strings = 1;
	keys.strings = words;
	rvl_error_t e = {};
	ASSERT_TRUE(rvl_sampling_set_reset(set, &keys, &e));
	EXPECT_TRUE(event("g")); // counted as its first again

	qf_json_buf_writer *w = qf_json_buf_create(16, 0, true);
	ASSERT_TRUE(rvl_sampling_set_status_json(set, &w->writer, nullptr, &e));
	qf_buf *out = qf_json_buf_destroy(w);
	std::string doc(out->payload, out->size);
	qf_buf_destroy(out);
	// rfind from position 0 tests for a prefix, so the last accept time and what follows are left
	// unchecked.
	EXPECT_EQ(
	    doc.rfind(
	        "{\"reset_interval\":86400,\"backoffs\":[{\"count\":3,"
	        "\"interval\":0},"
	        "{\"count\":3,\"interval\":15},{\"count\":5,\"interval\":60},"
	        "{\"count\":5,\"interval\":3600}],\"misses\":0,\"failures\":0,"
	        "\"accepts\":4,"
	        "\"rejects\":2,\"groups\":[{\"count\":1,\"last_accept\":",
	        0),
	    0u)
	    << doc;

	char unknown[] = "nothing";
	words[0] = unknown;
	EXPECT_FALSE(rvl_sampling_set_reset(set, &keys, &e));
	EXPECT_STREQ(rvl_error_message(&e), "Unknown sampling group");
	EXPECT_FALSE(rvl_sampling_sampled_out(&e)); // only backoff samples out

	rvl_sampling_config_t c;
	ASSERT_TRUE(rvl_sampling_config_init(&c, 10, 16, 2, &e));
	// The arguments are step, count and interval. The first step is refused with interval 5 and
	// accepted with 0, and the second may not repeat that 0.
	EXPECT_FALSE(rvl_sampling_config_backoff_set(&c, 0, 2, 5, &e));
	EXPECT_STREQ(rvl_error_message(&e), "Invalid interval for backoff");
	EXPECT_FALSE(rvl_sampling_config_backoff_set(&c, 0, 0, 0, &e));
	EXPECT_STREQ(rvl_error_message(&e), "Backoff count must be non-zero");
	ASSERT_TRUE(rvl_sampling_config_backoff_set(&c, 0, 2, 0, &e));
	EXPECT_FALSE(rvl_sampling_config_backoff_set(&c, 1, 2, 0, &e));
	EXPECT_TRUE(
	    rvl_sampling_set_event(nullptr, "x", 1, &e)); // no set accepts
	// The configuration lives on the stack, but its array of steps is on the heap and is released
	// here.
	free(c.backoffs);
}
