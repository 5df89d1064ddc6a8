// Epoch reclamation across units and reference counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "core/ck_containers.h"
#include "core/refcount.h"
#include "runtime_env.h"

using rvl_test::maintenance;
using rvl_test::run_until;

namespace {

std::atomic<int> callbacks;
rvl_pu_t *callback_unit;

void
on_grace(void *)
{
	callback_unit = rvl_pu_current();
	callbacks++;
}

TEST(Smr, EmptyRequestStillCallsBackAfterAGracePeriod)
{
	callbacks = 0;
	ASSERT_TRUE(rvl_smr_gc(on_grace, nullptr));
	ASSERT_TRUE(run_until([] { return callbacks == 1; }));
	EXPECT_EQ(callback_unit, maintenance);
}

std::atomic<int> freed;

void
count_free(void *p)
{
	EXPECT_EQ(rvl_pu_current(), maintenance)
	    << "frees run on the deferring unit";
	freed++;
	free(p);
}

struct reader {
	std::atomic<bool> inside{false};
	std::atomic<bool> leave{false};
};

void *
hold_section(rvl_pu_task_t *, void *cl)
{
	auto *r = static_cast<reader *>(cl);
	rvl_smr_section_t s;
	rvl_smr_begin(&s);
	r->inside = true;
	while (!r->leave)
		usleep(1000);
	rvl_smr_end(&s);
	return nullptr;
}

TEST(Smr, LongReaderDelaysReclamation)
{
	rvl_pu_group_t *g = rvl_pu_group_spawn(
	    nullptr, nullptr, 1, 0, RVL_PU_F_EPOLL | RVL_PU_F_SMR, "reader");
	static reader r;
	rvl_pu_send(g->active[0], hold_section, &r, nullptr);
	ASSERT_TRUE(run_until([] { return r.inside.load(); }));

	freed = 0;
	callbacks = 0;
	rvl_smr_defer(count_free, malloc(16));
	ASSERT_TRUE(rvl_smr_gc(on_grace, nullptr));
	EXPECT_FALSE(run_until([] { return callbacks == 1; }, 300));
	EXPECT_EQ(freed, 0);
	// The collector comes to wait for the reader (it may not have yet, on
	// a busy host): a reader leaving then wakes it.
	EXPECT_TRUE(run_until(
	    [] {
		    return __atomic_load_n(&rvl_smr_global.futex_word,
		               __ATOMIC_SEQ_CST) == -1;
	    },
	    30000));
	EXPECT_EQ(freed, 0);

	r.leave = true;
	ASSERT_TRUE(run_until([] { return callbacks == 1 && freed == 1; }));
	EXPECT_EQ(maintenance->n_gc_reclaims >= 1, true);
	// Once the grace period is over nobody waits, so readers leaving
	// their sections make no wake-up call.
	EXPECT_TRUE(run_until([] {
		return __atomic_load_n(&rvl_smr_global.futex_word,
		           __ATOMIC_SEQ_CST) == 0;
	}, 2000));
}

std::atomic<int> freed_elsewhere;
rvl_pu_t *deferring_unit;

void
count_free_on_deferrer(void *p)
{
	EXPECT_EQ(rvl_pu_current(), deferring_unit);
	freed_elsewhere++;
	free(p);
}

void *
defer_some(rvl_pu_task_t *, void *cl)
{
	for (intptr_t i = 0; i < (intptr_t)cl; i++)
		rvl_smr_defer(count_free_on_deferrer, malloc(8));
	return nullptr;
}

// On a unit of its own: the maintenance unit's watchdog may request
// collections of its own at any time.
TEST(Smr, ThresholdHandsOffAtTheEndOfTheIteration)
{
	rvl_pu_group_t *g = rvl_pu_group_spawn(
	    nullptr, nullptr, 1, 0, RVL_PU_F_EPOLL | RVL_PU_F_SMR, "deferrer");
	deferring_unit = g->active[0];
	rvl_pu_gc_threshold_set(deferring_unit, 3);
	freed_elsewhere = 0;
	rvl_pu_send(deferring_unit, defer_some, (void *)2, nullptr);
	EXPECT_FALSE(run_until([] { return freed_elsewhere > 0; }, 300))
	    << "below the threshold nothing is handed off";
	rvl_pu_send(deferring_unit, defer_some, (void *)1, nullptr);
	ASSERT_TRUE(run_until([] { return freed_elsewhere == 3; }));
}

// While its collection waits for a reader, the unit goes on deferring,
// round after round: those frees wait for the collection under way, then
// go together in the next, and none is lost. Nothing is freed before the
// reader leaves.
TEST(Smr, FreesDeferredWhileACollectionWaitsGoWithTheNext)
{
	rvl_pu_group_t *g = rvl_pu_group_spawn(nullptr, nullptr, 2, 0,
	    RVL_PU_F_EPOLL | RVL_PU_F_SMR, "deferrer2");
	deferring_unit = g->active[0];
	rvl_pu_gc_threshold_set(deferring_unit, 1);
	static reader r;
	rvl_pu_send(g->active[1], hold_section, &r, nullptr);
	ASSERT_TRUE(run_until([] { return r.inside.load(); }));

	freed_elsewhere = 0;
	constexpr int rounds = 50;
	for (int i = 0; i < rounds; i++)
		rvl_pu_send(deferring_unit, defer_some, (void *)2, nullptr);
	EXPECT_FALSE(run_until([] { return freed_elsewhere > 0; }, 300));
	r.leave = true;
	EXPECT_TRUE(
	    run_until([] { return freed_elsewhere == 2 * rounds; }, 30000))
	    << freed_elsewhere << " of " << 2 * rounds << " freed";
}

TEST(Smr, SectionsAreListedWhereTheyWereOpened)
{
	rvl_smr_section_t a, b;
	rvl_smr_begin(&a);
	rvl_smr_begin(&b);
	ASSERT_NE(maintenance->smr.active, nullptr);
	EXPECT_EQ(maintenance->smr.active->section, &b);
	EXPECT_STREQ(maintenance->smr.active->fn, "TestBody");
	rvl_smr_end(&a);
	rvl_smr_end(&b);
	EXPECT_EQ(maintenance->smr.active, nullptr);
	EXPECT_GE(maintenance->smr.highwater, 2u);
}

TEST(Refcount, CountsAndTrackedHolders)
{
	int ctx1, ctx2;
	rvl_refcount_t r;

	rvl_refcount_tracking_set(true);
	rvl_refcount_init(&r, "init", 1, &ctx1);
	EXPECT_EQ(rvl_refcount_add(&r, "a", 2, &ctx2), 2u);
	EXPECT_EQ(rvl_refcount_add(&r, "b", 3, &ctx2), 3u);
	// Same holder twice: removed one per release, newest first.
	EXPECT_EQ(rvl_refcount_del(&r, "x", 4, &ctx2), 2u);
	ASSERT_NE(r.list, nullptr);
	EXPECT_STREQ(r.list->fn, "a");
	EXPECT_EQ(rvl_refcount_del(&r, "x", 5, &ctx2), 1u);
	EXPECT_EQ(rvl_refcount_del(&r, "x", 6, &ctx1), 0u);
	EXPECT_EQ(r.list, nullptr);
	rvl_refcount_tracking_set(false);
}

TEST(RefcountDeathTest, MisuseAborts)
{
	int ctx;
	rvl_refcount_t r;
	rvl_refcount_init(&r, "init", 1, &ctx);
	ASSERT_EQ(rvl_refcount_del(&r, "x", 2, &ctx), 0u);
	EXPECT_DEATH(rvl_refcount_add(&r, "late", 3, &ctx), "prev != 0");
	EXPECT_DEATH(rvl_refcount_del(&r, "again", 3, &ctx), "prev != 0");
	EXPECT_DEATH(
	    rvl_refcount_init(&r, "init", 1, nullptr), "ctx != nullptr");
	rvl_refcount_tracking_set(true);
	rvl_refcount_init(&r, "init", 1, &ctx);
	int other;
	EXPECT_DEATH(
	    rvl_refcount_del(&r, "stranger", 4, &other), "found != nullptr");
	EXPECT_EQ(rvl_refcount_del(&r, "owner", 5, &ctx), 0u);
	rvl_refcount_tracking_set(false);
}

} // namespace

namespace {

unsigned long
int_hash(const void *p, unsigned long seed)
{
	return (unsigned long)(uintptr_t)p * 2654435761u ^ seed;
}

bool
int_compare(const void *a, const void *b)
{
	return a == b;
}

// Growing a set replaces its storage through reclamation on the unit.
TEST(Containers, HashSetGrowsThroughDeferredFrees)
{
	ck_hs_t hs;
	ASSERT_TRUE(rvl_ck_hs_init(&hs, CK_HS_MODE_SPMC | CK_HS_MODE_DIRECT,
	    int_hash, int_compare, 4));
	EXPECT_GE(ck_hs_count(&hs), 0u);
	for (uintptr_t i = 1; i <= 200; i++) {
		void *k = (void *)(i << 4);
		ASSERT_TRUE(ck_hs_put(&hs, CK_HS_HASH(&hs, int_hash, k), k));
	}
	EXPECT_EQ(ck_hs_count(&hs), 200u);
	void *k = (void *)(uintptr_t)(77 << 4);
	EXPECT_EQ(ck_hs_get(&hs, CK_HS_HASH(&hs, int_hash, k), k), k);
	callbacks = 0;
	ASSERT_TRUE(rvl_smr_gc(on_grace, nullptr));
	ASSERT_TRUE(run_until([] { return callbacks == 1; }));
	rvl_ck_hs_destroy(&hs);
	ASSERT_TRUE(rvl_smr_gc(on_grace, nullptr));
	ASSERT_TRUE(run_until([] { return callbacks == 2; }));
}

} // namespace
