// The one least-recently-used list of open resources: only idle entries
// are closed, least recently used first, once more are open than the
// bound; an entry in use (however many uses) is never closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lru.h"

namespace {

struct resource {
	rvl_lru_entry_t entry = {};
	int opened = 0, closed = 0;
};

std::vector<resource *> closing_order;

void
close_resource(rvl_lru_entry_t *e)
{
	auto *r = reinterpret_cast<resource *>(e);
	r->closed++;
	closing_order.push_back(r);
}

// A use that opens the resource when it is closed.
void
use(rvl_lru_t *lru, resource *r)
{
	if (!rvl_lru_use(lru, &r->entry)) {
		r->opened++;
		rvl_lru_opened(lru, &r->entry);
	}
}

} // namespace

TEST(LeastRecentlyUsed, OnlyIdleEntriesCloseLeastRecentFirst)
{
	rvl_lru_t lru = RVL_LRU_INITIALIZER(2, close_resource);
	resource r[4];
	closing_order.clear();
	// a, b, c used and put in turn: a (least recent) closes.
	for (int i = 0; i < 3; i++) {
		use(&lru, &r[i]);
		rvl_lru_put(&lru, &r[i].entry);
	}
	EXPECT_EQ(closing_order, std::vector<resource *>{&r[0]});
	EXPECT_EQ(rvl_lru_open_count(&lru, nullptr), 2u);
	// b used again: c is now the least recent idle one.
	use(&lru, &r[1]);
	rvl_lru_put(&lru, &r[1].entry);
	use(&lru, &r[3]);
	rvl_lru_put(&lru, &r[3].entry);
	EXPECT_EQ(closing_order, (std::vector<resource *>{&r[0], &r[2]}));
	EXPECT_EQ(r[1].opened, 1) << "kept open between its uses";
	// a comes back: opened again.
	use(&lru, &r[0]);
	EXPECT_EQ(r[0].opened, 2);
	rvl_lru_put(&lru, &r[0].entry);
	EXPECT_EQ(rvl_lru_open_count(&lru, nullptr), 2u);
}

// Entries in use stay open past the bound, however long and however many
// uses they have; the first idle moment past the bound closes them.
TEST(LeastRecentlyUsed, EntriesInUseAreNeverClosed)
{
	rvl_lru_t lru = RVL_LRU_INITIALIZER(1, close_resource);
	resource r[3];
	closing_order.clear();
	use(&lru, &r[0]);
	use(&lru, &r[0]); // a nested use
	use(&lru, &r[1]);
	use(&lru, &r[2]);
	size_t in_use = 0;
	EXPECT_EQ(rvl_lru_open_count(&lru, &in_use), 3u);
	EXPECT_EQ(in_use, 3u);
	EXPECT_TRUE(closing_order.empty());
	rvl_lru_put(&lru, &r[0].entry); // one of its two uses ends
	EXPECT_TRUE(closing_order.empty());
	rvl_lru_put(&lru, &r[1].entry); // idle past the bound: closed
	EXPECT_EQ(closing_order, std::vector<resource *>{&r[1]});
	rvl_lru_put(&lru, &r[0].entry);
	rvl_lru_put(&lru, &r[2].entry); // the one the bound keeps open
	EXPECT_EQ(closing_order, (std::vector<resource *>{&r[1], &r[0]}));
	EXPECT_EQ(rvl_lru_open_count(&lru, &in_use), 1u);
	EXPECT_EQ(in_use, 0u);
	EXPECT_EQ(r[2].closed, 0);
}

// A bound lowered closes idle entries at once; an entry removed for good
// is never closed by the list; a failed open leaves the entry closed.
TEST(LeastRecentlyUsed, BoundRemovalAndFailedOpens)
{
	rvl_lru_t lru = RVL_LRU_INITIALIZER(3, close_resource);
	resource r[3];
	closing_order.clear();
	for (auto &x : r) {
		use(&lru, &x);
		rvl_lru_put(&lru, &x.entry);
	}
	rvl_lru_remove(&lru, &r[0].entry);
	EXPECT_EQ(rvl_lru_open_count(&lru, nullptr), 2u);
	rvl_lru_bound_set(&lru, 0);
	EXPECT_EQ(closing_order, (std::vector<resource *>{&r[1], &r[2]}));
	resource failing;
	EXPECT_FALSE(rvl_lru_use(&lru, &failing.entry));
	rvl_lru_put(&lru, &failing.entry);
	EXPECT_EQ(rvl_lru_open_count(&lru, nullptr), 0u);
	EXPECT_EQ(failing.closed, 0);
	EXPECT_EQ(r[0].closed, 0);
}

// An entry let go at once (its resource is done with) closes when open and
// idle only: one in use stays open until put, one never opened or already
// closed is left as it is, and a later use opens it again.
TEST(LeastRecentlyUsed, ClosingAnIdleEntryAtOnce)
{
	struct step {
		const char *what;
		bool open, in_use;
		int closed; // closes counted by the let-go
	};
	const step steps[] = {
	    {"open and idle", true, false, 1},
	    {"in use", true, true, 0},
	    {"never opened", false, false, 0},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.what);
		rvl_lru_t lru = RVL_LRU_INITIALIZER(8, close_resource);
		resource r;
		closing_order.clear();
		if (s.open) {
			use(&lru, &r);
			if (!s.in_use)
				rvl_lru_put(&lru, &r.entry);
		}
		rvl_lru_close_idle(&lru, &r.entry);
		EXPECT_EQ(r.closed, s.closed);
		size_t in_use = 0;
		EXPECT_EQ(rvl_lru_open_count(&lru, &in_use),
		    s.open && s.in_use ? 1u : 0u);
		EXPECT_EQ(in_use, s.in_use ? 1u : 0u);
		rvl_lru_close_idle(&lru, &r.entry); // twice changes nothing
		EXPECT_EQ(r.closed, s.closed);
		if (s.in_use)
			rvl_lru_put(&lru, &r.entry);
		// Used again: open, once.
		int opened = r.opened;
		use(&lru, &r);
		EXPECT_EQ(r.opened, opened + (s.open && s.in_use ? 0 : 1));
		rvl_lru_put(&lru, &r.entry);
		EXPECT_EQ(rvl_lru_open_count(&lru, nullptr), 1u);
	}
}
