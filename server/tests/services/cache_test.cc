/*
 * Exercises the cache with strdup() copies of the keys as objects and counts in a Ledger, passed
 * as context, what happens to them. A miss calls load(); a copy that loses the race for its key
 * goes to destroy(), and an entry that was cached is freed by entry_reclaim(). That last callback
 * receives no context, so it finds the ledger through the global pointer set in SetUp(). Evictions
 * are checked after a grace period, because reclaiming is deferred.
 */
#include "services/cache.h"

#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/metrics.h"
#include "services_env.h"

namespace {

// Objects are copies of their key; the context counts what happens to them.
struct Ledger {
	std::atomic<int> loads{0};
	std::atomic<int> destroys{0};
	std::atomic<int> reclaims{0};
	// Makes load() return null, which the cache must report without storing an entry.
	bool refuse = false;
	std::atomic<int> waiting{0}; // loads that wait for each other
	int context_destroys = 0;
	std::set<std::string> reclaimed;
} * current;

void *
load(void *context, const char *key)
{
	auto *l = static_cast<Ledger *>(context);
	l->loads++;
	if (l->refuse)
		return nullptr;
	// With waiting set to 2, each load takes one off and spins until the count is 0. Neither
	// thread can therefore insert its object before the other has missed too.
	if (l->waiting > 0) {
		l->waiting--;
		while (l->waiting > 0)
			std::this_thread::yield();
	}
	return strdup(key);
}

void
destroy(void *context, void *object)
{
	static_cast<Ledger *>(context)->destroys++;
	free(object);
}

void
context_destroy(void *context)
{
	static_cast<Ledger *>(context)->context_destroys++;
}

void
entry_reclaim(rvl_ck_entry_t *record)
{
	// Relies on the record lying at the start of rvl_cache_entry_t.
	auto *e = reinterpret_cast<rvl_cache_entry_t *>(record);
	current->reclaims++;
	// The set copies the key, so this has to come before the entry is freed.
	current->reclaimed.insert(e->key);
	free(e->object);
	free(e);
}

// The thresholds, in seconds, are set for the whole subsystem and not for one cache, so they last
// beyond the test that sets them.
void
SetThresholds(int access_s, int eviction_s)
{
	json_object *conf = json_tokener_parse(
	    ("{\"cache\": {\"entry_access_update_threshold\": " +
	        std::to_string(access_s) + ", \"entry_eviction_threshold\": " +
	        std::to_string(eviction_s) + "}}")
	        .c_str());
	rvl_cache_subsystem_init(conf);
	json_object_put(conf);
}

class CacheTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		current = &ledger;
	}

	rvl_cache_t *
	Create(uint64_t limit)
	{
		rvl_cache_config_t config = {destroy, load, context_destroy,
		    entry_reclaim, limit, nullptr};
		rvl_error_t e;
		rvl_cache_t *c = rvl_cache_create(&ledger, &config, &e);
		EXPECT_NE(c, nullptr);
		return c;
	}

	std::string
	Get(rvl_cache_t *c, const char *key)
	{
		auto *o = static_cast<const char *>(rvl_cache_get(c, key));
		// A std::string cannot be built from a null pointer, so a failed lookup gets a marker that
		// no test uses as a key.
		return o != nullptr ? o : "<null>";
	}

	Ledger ledger;
};

TEST_F(CacheTest, HitsLoadOnce)
{
	rvl_cache_t *c = Create(2);
	EXPECT_EQ(rvl_cache_get_context(c), &ledger);
	EXPECT_EQ(Get(c, "a"), "a");
	EXPECT_EQ(Get(c, "a"), "a");
	EXPECT_EQ(ledger.loads, 1);

	// Nothing loaded, nothing cached: the next lookup loads again.
	ledger.refuse = true;
	EXPECT_EQ(Get(c, "b"), "<null>");
	EXPECT_EQ(Get(c, "b"), "<null>");
	EXPECT_EQ(ledger.loads, 3);

	rvl_cache_destroy(c);
	// Only "a" was ever cached. No grace period precedes the check, so destroying the cache must
	// reclaim its entries before it returns.
	EXPECT_EQ(ledger.reclaims, 1);
	EXPECT_EQ(ledger.context_destroys, 1);
}

TEST_F(CacheTest, CountsRequestsHitsAndMisses)
{
	if (rvl_metric_root == nullptr)
		rvl_metric_setup(nullptr);
	rvl_cache_subsystem_init(nullptr);
	rvl_cache_config_t config = {
	    destroy, load, context_destroy, entry_reclaim, 4, "proguard"};
	rvl_error_t e;
	rvl_cache_t *c = rvl_cache_create(&ledger, &config, &e);
	ASSERT_NE(c, nullptr);
	Get(c, "a");
	Get(c, "a");
	Get(c, "b");

	rvl_metric_ns_t *ns =
	    rvl_metric_ns(rvl_metric_ns(rvl_metric_root, "cache"), "proguard");
	// The first "a" and "b" miss and the second "a" hits: three requests, one hit, two misses.
	EXPECT_EQ(
	    rvl_metric_counter_value(rvl_metric_counter(ns, "requests")), 3u);
	EXPECT_EQ(rvl_metric_counter_value(rvl_metric_counter(ns, "hits")), 1u);
	EXPECT_EQ(
	    rvl_metric_counter_value(rvl_metric_counter(ns, "misses")), 2u);
	rvl_cache_destroy(c);
}

TEST_F(CacheTest, EvictsLeastRecentlyAccessed)
{
	SetThresholds(1, 86400);
	rvl_cache_t *c = Create(2);
	Get(c, "a");
	Get(c, "b");
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	Get(c, "a"); // refreshed: older than the update threshold
	Get(c, "c");
	ASSERT_TRUE(rvl_test::GracePeriod());
	// The third key exceeds the limit of 2. The refresh made "a" newer than "b", so "b" goes
	// although it was loaded later.
	EXPECT_EQ(ledger.reclaimed, std::set<std::string>{"b"});

	EXPECT_EQ(Get(c, "a"), "a");
	EXPECT_EQ(Get(c, "c"), "c");
	EXPECT_EQ(ledger.loads, 3);
	rvl_cache_destroy(c);
}

TEST_F(CacheTest, EvictsEveryIdleEntry)
{
	// One eviction would satisfy the limit of 2, but both entries are idle for longer than one
	// second and both must go.
	SetThresholds(10, 1);
	rvl_cache_t *c = Create(2);
	Get(c, "a");
	Get(c, "b");
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	Get(c, "c");
	ASSERT_TRUE(rvl_test::GracePeriod());
	EXPECT_EQ(ledger.reclaimed, (std::set<std::string>{"a", "b"}));
	rvl_cache_destroy(c);
	EXPECT_EQ(ledger.reclaims, 3);
	// Restores a long eviction threshold, so that slow tests after this one do not lose entries.
	SetThresholds(10, 86400);
}

TEST_F(CacheTest, ZeroLimitMeansThirtyTwo)
{
	rvl_cache_t *c = Create(0);
	for (int i = 0; i < 32; i++)
		Get(c, std::to_string(i).c_str());
	ASSERT_TRUE(rvl_test::GracePeriod());
	EXPECT_EQ(ledger.reclaims, 0);
	Get(c, "32");
	ASSERT_TRUE(rvl_test::GracePeriod());
	EXPECT_EQ(ledger.reclaims, 1);
	rvl_cache_destroy(c);
	// One entry was evicted for the 33rd key, and destroying the cache reclaims the other 32.
	EXPECT_EQ(ledger.reclaims, 33);
}

TEST_F(CacheTest, ConcurrentMissesKeepOneObject)
{
	rvl_cache_t *c = Create(4);
	ledger.waiting = 2; // both loads run before either inserts
	const void *seen[2] = {};

	std::thread t1([&] { seen[0] = rvl_cache_get(c, "k"); });
	std::thread t2([&] { seen[1] = rvl_cache_get(c, "k"); });
	t1.join();
	t2.join();

	EXPECT_EQ(ledger.loads, 2);
	// The losing copy is destroyed and both callers get the winner, so neither holds a freed
	// object.
	EXPECT_EQ(ledger.destroys, 1);
	ASSERT_NE(seen[0], nullptr);
	EXPECT_EQ(seen[0], seen[1]);
	EXPECT_EQ(rvl_cache_get(c, "k"), seen[0]);
	rvl_cache_destroy(c);
}

} // namespace
