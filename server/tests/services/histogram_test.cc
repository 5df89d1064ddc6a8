/*
 * Exercises histograms from registration through activation, recording, JSON output and iteration.
 * Registering ties a caller's slot to a named node and leaves the slot null; activation points the
 * slot at a ring, which start and stop then fill. Tests reach the node through NodeOf and read
 * state back through Json, both limited to what a credential may see. Slots are local variables
 * whose address the node holds, so they must be unregistered before a test returns; the fixture
 * then waits for a grace period.
 */
#include "core/histogram.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tsc.h"
#include "services_env.h"

namespace {

// Credentials are opaque here: a node is visible to the credential that is
// its closure, so each test sees only its own nodes.
const struct rvl_cred *
Cred(int n)
{
	// Static, so the same n gives the same address on each call. Only the addresses are used, and
	// n must stay between 0 and 7.
	static char creds[8];
	return reinterpret_cast<const struct rvl_cred *>(&creds[n]);
}

bool
owner_only(void *closure, const struct rvl_cred *cred)
{
	return closure == cred;
}

// Matches on the slot's address rather than the name, so null means that no node visible to cred
// holds this slot.
rvl_histogram_node_t *
NodeOf(rvl_histogram_t **slot, const struct rvl_cred *cred)
{
	rvl_histogram_iterator_t it;
	const char *name;
	rvl_histogram_iterator_init(&it, cred);
	while (rvl_histogram_iterator_next(&name, &it))
		if (rvl_histogram_iterator_value(&it)->hr == slot)
			return rvl_histogram_iterator_value(&it);
	return nullptr;
}

std::string
Json(const struct rvl_cred *cred)
{
	rvl_cbuf_t *b = rvl_cbuf_create(0);
	rvl_smr_section_t s;
	rvl_smr_begin(&s);
	EXPECT_TRUE(rvl_histogram_to_json(&b, cred));
	rvl_smr_end(&s);
	size_t len;
	const char *p = rvl_cbuf_memory(b, &len);
	// Copied by length before the buffer is destroyed, so the result does not depend on it.
	std::string out(p, len);
	rvl_cbuf_destroy(b);
	return out;
}

class HistogramTest : public ::testing::Test {
protected:
	void
	TearDown() override
	{
		// Drives the unit's loop until what the test deferred has run, so it cannot spill into the
		// next test.
		ASSERT_TRUE(rvl_test::GracePeriod());
	}
};

TEST_F(HistogramTest, ActivationChecksTheSampleCount)
{
	// Starts as a non-null junk value, so the check below proves that registering itself clears
	// the slot.
	rvl_histogram_t *slot = reinterpret_cast<rvl_histogram_t *>(1);
	ASSERT_TRUE(rvl_histogram_register(
	    &slot, owner_only, (void *)Cred(0), "/test/%s", "activate"));
	EXPECT_EQ(slot, nullptr);
	rvl_histogram_node_t *node = NodeOf(&slot, Cred(0));
	ASSERT_NE(node, nullptr);

	// 3 is both too small and no power of 2, and its message shows that the power of 2 is checked
	// first. 0 passes that check and fails on the range. 64 and 1048576 are the ends of the range,
	// since the next powers outward, 32 and 2097152, are refused. The error code repeats the
	// refused count.
	struct {
		uint32_t samples;
		const char *message; // null: accepted
		int code;
	} cases[] = {
	    {1000, "sample count must be a power of 2", 1000},
	    {3, "sample count must be a power of 2", 3},
	    {32, "sample count is outside of supported range", 32},
	    {0, "sample count is outside of supported range", 0},
	    {2097152, "sample count is outside of supported range", 2097152},
	    {64, nullptr, 0},
	    {1048576, nullptr, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.samples);
		rvl_error_t e;
		rvl_error_clear(&e);
		// Nothing deactivates the node between rows, so the last row activates it while it holds
		// 64 samples and the slot must then show the new capacity.
		bool ok = rvl_histogram_activate(node, Cred(0), c.samples, &e);
		EXPECT_EQ(ok, c.message == nullptr);
		if (c.message != nullptr) {
			EXPECT_STREQ(rvl_error_message(&e), c.message);
			EXPECT_EQ(rvl_error_code(&e), c.code);
		} else {
			ASSERT_NE(slot, nullptr);
			EXPECT_EQ(slot->capacity, c.samples);
		}
	}

	rvl_error_t e;
	// The ring is still active here: a credential that is not the node's closure may neither
	// resize it nor turn it off.
	EXPECT_FALSE(rvl_histogram_activate(node, Cred(1), 64, &e));
	EXPECT_STREQ(rvl_error_message(&e), "permission denied");
	EXPECT_FALSE(rvl_histogram_deactivate(node, Cred(1), &e));
	EXPECT_TRUE(rvl_histogram_deactivate(node, Cred(0), &e));
	EXPECT_EQ(slot, nullptr);
	EXPECT_TRUE(rvl_histogram_unregister(&slot));
	EXPECT_FALSE(rvl_histogram_unregister(&slot));
}

TEST_F(HistogramTest, RingKeepsTheLastSamples)
{
	// The clock is read through this pointer, so it has to be set before an active histogram is
	// started.
	if (_rvl_tsc_rdtsc_impl == nullptr)
		rvl_md_init();
	rvl_histogram_t *slot;
	// Expands to a name with quotes and a backslash, which the JSON must escape.
	ASSERT_TRUE(rvl_histogram_register(
	    &slot, owner_only, (void *)Cred(2), "/test/\"ring\"\\%d", 1));
	rvl_histogram_node_t *node = NodeOf(&slot, Cred(2));
	ASSERT_NE(node, nullptr);

	// Inactive: no clock read, nothing recorded.
	rvl_tsc_t stamp;
	rvl_histogram_start(&slot, &stamp);
	EXPECT_EQ(rvl_tsc_value(stamp), 0u);
	rvl_histogram_stop(&slot, stamp);
	EXPECT_EQ(Json(Cred(2)),
	    "[{\"name\":\"/test/\\\"ring\\\"\\\\1\",\"active\":false}]");
	rvl_histogram_buffer_t view;
	EXPECT_FALSE(rvl_histogram_buffer_init(&view, node));

	rvl_error_t e;
	ASSERT_TRUE(rvl_histogram_activate(node, Cred(2), 64, &e));
	// Ten start and stop pairs give "buffer":[10,64], the samples held and then the capacity.
	for (int i = 0; i < 10; i++) {
		rvl_histogram_start(&slot, &stamp);
		EXPECT_NE(rvl_tsc_value(stamp), 0u);
		rvl_histogram_stop(&slot, stamp);
	}
	EXPECT_EQ(Json(Cred(2)),
	    "[{\"name\":\"/test/\\\"ring\\\"\\\\1\","
	    "\"active\":true,\"buffer\":[10,64]}]");

	// Recorded directly to get known values. Ten samples exist already, so value i is also sample
	// number i and lands at position i modulo 64: 63 stays at 63, 64 wraps to 0 and 69 to 5. The
	// count stops at 64.
	for (uint64_t i = 10; i < 70; i++)
		_rvl_histogram_record(slot, rvl_tsc_interval_from(i));
	EXPECT_NE(Json(Cred(2)).find("\"buffer\":[64,64]"), std::string::npos);
	ASSERT_TRUE(rvl_histogram_buffer_init(&view, node));
	EXPECT_EQ(view.limit, 64u);
	EXPECT_EQ(view.offset, 0u);
	// Samples 64 to 69 overwrote positions 0 to 5.
	EXPECT_EQ(view.values[0], 64u);
	EXPECT_EQ(view.values[5], 69u);
	EXPECT_EQ(view.values[63], 63u);

	EXPECT_EQ(Json(Cred(3)), "[]");
	EXPECT_TRUE(rvl_histogram_unregister(&slot));
}

TEST_F(HistogramTest, RegisteringANameTwiceKeepsOneNode)
{
	rvl_histogram_t *first, *second;
	ASSERT_TRUE(rvl_histogram_register(
	    &first, owner_only, (void *)Cred(4), "/test/twice"));
	rvl_histogram_node_t *node = NodeOf(&first, Cred(4));
	rvl_error_t e;
	ASSERT_TRUE(rvl_histogram_activate(node, Cred(4), 128, &e));
	rvl_histogram_t *kept = first;

	// The same name with another slot moves the node to that slot and makes it inactive. The null
	// predicate does not replace owner_only: Cred(4) still sees the node in the JSON below, which
	// the default predicate would refuse.
	ASSERT_TRUE(rvl_histogram_register(
	    &second, nullptr, (void *)Cred(4), "/test/twice"));
	EXPECT_EQ(node->hr, &second);
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(first, kept); // the first slot keeps its ring
	EXPECT_EQ(
	    Json(Cred(4)), "[{\"name\":\"/test/twice\",\"active\":false}]");

	EXPECT_TRUE(rvl_histogram_unregister(&second));
	// The node now belongs to the second slot, so nothing is registered under the first, and the
	// ring it still points to is left for the test to free.
	EXPECT_FALSE(rvl_histogram_unregister(&first));
	free(kept);
}

TEST_F(HistogramTest, IteratorSkipsWhatTheCredentialMayNotSee)
{
	rvl_histogram_t *a, *b, *c;
	// Newest first: c, b, a. The credential sees b and c.
	ASSERT_TRUE(
	    rvl_histogram_register(&a, owner_only, (void *)Cred(6), "/it/a"));
	ASSERT_TRUE(
	    rvl_histogram_register(&b, owner_only, (void *)Cred(5), "/it/b"));
	ASSERT_TRUE(
	    rvl_histogram_register(&c, owner_only, (void *)Cred(5), "/it/c"));

	rvl_histogram_iterator_t it;
	const char *name;
	rvl_histogram_iterator_init(&it, Cred(5));
	ASSERT_TRUE(rvl_histogram_iterator_next(&name, &it));
	EXPECT_STREQ(name, "/it/c");
	ASSERT_TRUE(rvl_histogram_iterator_next(&name, &it));
	EXPECT_STREQ(name, "/it/b");
	EXPECT_EQ(rvl_histogram_iterator_value(&it)->hr, &b);
	// Only a's node remains, and it belongs to Cred(6), so the iterator passes over it and reports
	// the end.
	EXPECT_FALSE(rvl_histogram_iterator_next(&name, &it));

	// Without an installed superuser check the default predicate refuses.
	rvl_histogram_t *d;
	ASSERT_TRUE(rvl_histogram_register(&d, nullptr, nullptr, "/it/d"));
	rvl_histogram_iterator_init(&it, Cred(5));
	int seen = 0;
	while (rvl_histogram_iterator_next(&name, &it))
		seen++;
	EXPECT_EQ(seen, 2);
	// With this check in place the default predicate lets Cred(7) see d, which has no predicate of
	// its own.
	rvl_histogram_superuser_fn_set(
	    [](const struct rvl_cred *cred) { return cred == Cred(7); });
	// Newest first; other subsystems' default histograms may follow.
	EXPECT_EQ(
	    Json(Cred(7)).rfind("[{\"name\":\"/it/d\",\"active\":false}", 0),
	    0u);
	// The check is global to the process, so it is taken out again for whatever test runs next.
	rvl_histogram_superuser_fn_set(nullptr);

	for (rvl_histogram_t **slot : {&a, &b, &c, &d})
		EXPECT_TRUE(rvl_histogram_unregister(slot));
}

} // namespace
