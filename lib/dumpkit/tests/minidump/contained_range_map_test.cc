#include "processor/minidump/contained_range_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "log_capture.h"
#include "processor/minidump/address_map.h"

namespace dumpkit {
namespace {

using Nest = ContainedRangeMap<uint64_t, int>;

std::vector<int>
Stack(const Nest &map, uint64_t address)
{
	std::vector<int> out;
	map.RetrieveRangeStack(address, &out);
	return out;
}

TEST(ContainedRangeMap, NestingRules)
{
	Nest map;
	EXPECT_TRUE(map.StoreRange(0x100, 0x10, 1)); // [0x100, 0x10f]
	EXPECT_TRUE(map.StoreRange(0x104, 0x4, 2));  // inside 1
	EXPECT_TRUE(map.StoreRange(0x200, 0x10, 3));
	EXPECT_TRUE(
	    map.StoreRange(0x0, 0x1000, 4)); // becomes the parent of 1 and 3
	EXPECT_FALSE(
	    map.StoreRange(0x100, 0x10, 5)); // equals 1: the first stays
	EXPECT_FALSE(map.StoreRange(0x108, 0x10, 6)); // partly overlaps 1
	EXPECT_FALSE(
	    map.StoreRange(0xf8, 0x10, 6)); // partly overlaps 1 from below
	EXPECT_FALSE(map.StoreRange(0x10, 0, 7));       // empty
	EXPECT_FALSE(map.StoreRange(UINT64_MAX, 2, 7)); // wraps
	EXPECT_TRUE(map.StoreRange(
	    0x100, 0x8, 8)); // inside 1, beside 2: [0x100,0x107] holds 2
	EXPECT_TRUE(map.StoreRange(
	    0x1f0, 0x20, 9)); // inside 4, covers 3 ending on the same address

	EXPECT_EQ(Stack(map, 0x105), (std::vector<int>{4, 1, 8, 2}));
	EXPECT_EQ(Stack(map, 0x10c), (std::vector<int>{4, 1}));
	EXPECT_EQ(Stack(map, 0x205), (std::vector<int>{4, 9, 3}));
	EXPECT_EQ(Stack(map, 0x1f0), (std::vector<int>{4, 9}));
	EXPECT_EQ(Stack(map, 0x1000), std::vector<int>{});
	std::vector<int> none;
	EXPECT_FALSE(map.RetrieveRangeStack(0x1000, &none));

	int entry = 0;
	EXPECT_TRUE(map.RetrieveRange(0x106, &entry));
	EXPECT_EQ(entry, 2);
	EXPECT_TRUE(map.RetrieveRange(0x50, &entry));
	EXPECT_EQ(entry, 4);
	EXPECT_FALSE(map.RetrieveRange(0x2000, &entry));
}

// Deep nesting from a hostile symbol file must neither recurse on store,
// lookup or destruction.
TEST(ContainedRangeMap, DeepNestingIsIterative)
{
	Nest map;
	const int depth = 200000;
	// Innermost first: each new range becomes the parent of the previous one,
	// until the chain is as deep as the cap allows.
	for (int i = depth - 1; i >= 0; i--) {
		ASSERT_EQ(
		    map.StoreRange(uint64_t(i), uint64_t(2 * depth - 2 * i), i),
		    depth - 1 - i < Nest::kMaxDepth)
		    << i;
	}
	int entry = -1;
	EXPECT_TRUE(map.RetrieveRange(depth, &entry));
	EXPECT_EQ(entry, depth - 1);
	std::vector<int> stack;
	EXPECT_TRUE(map.RetrieveRangeStack(depth, &stack));
	EXPECT_EQ(stack.size(), size_t(Nest::kMaxDepth));
	map.Clear();
	EXPECT_TRUE(map.empty());
	for (int i = depth - 1; i >= depth - Nest::kMaxDepth; i--) {
		ASSERT_TRUE(map.StoreRange(
		    uint64_t(i), uint64_t(2 * depth - 2 * i), i));
	}
}

// However ranges arrive, no lookup walks more than the cap: a range that
// wraps stored ranges pushes them down, and is refused when that would take
// any of them below the cap.
TEST(ContainedRangeMap, WrappingBeyondTheDepthCapIsRefused)
{
	const int cap = Nest::kMaxDepth;
	// A chain of cap - 1 levels under [1000, 1999], built innermost first.
	Nest map;
	for (int i = cap - 2; i >= 0; i--) {
		ASSERT_TRUE(map.StoreRange(
		    uint64_t(1000 + i), uint64_t(1000 - 2 * i), i));
	}
	// One more level fits; then neither a wrapper of the whole chain nor a
	// range wrapping the chain together with a sibling does.
	EXPECT_TRUE(map.StoreRange(900, 1200, cap));
	EXPECT_FALSE(map.StoreRange(800, 1400, -2));
	EXPECT_TRUE(map.StoreRange(5000, 10, -3));
	EXPECT_FALSE(map.StoreRange(0, 6000, -4));
	// A wrapper of the shallow sibling alone still fits.
	EXPECT_TRUE(map.StoreRange(4000, 2000, -5));
	std::vector<int> stack;
	EXPECT_TRUE(map.RetrieveRangeStack(1000 + cap - 2, &stack));
	EXPECT_EQ(stack.size(), size_t(cap));
	EXPECT_EQ(stack.front(), cap);
	EXPECT_EQ(stack.back(), cap - 2);
}

TEST(ContainedRangeMap, DescentBeyondTheDepthCapIsRefused)
{
	// Outermost first, as symbol files list nested records: each store walks
	// down the chain, so the cap bounds the cost of every store.
	Nest map;
	const int cap = Nest::kMaxDepth;
	for (int i = 0; i < cap; i++) {
		ASSERT_TRUE(
		    map.StoreRange(uint64_t(i), uint64_t(4 * cap - 2 * i), i))
		    << i;
	}
	EXPECT_FALSE(map.StoreRange(uint64_t(cap), uint64_t(2 * cap), cap));
	std::vector<int> stack;
	EXPECT_TRUE(map.RetrieveRangeStack(uint64_t(2 * cap), &stack));
	EXPECT_EQ(stack.size(), size_t(cap));
	// A sibling outside the deep chain still stores.
	EXPECT_TRUE(map.StoreRange(uint64_t(8 * cap), 16, -1));
}

TEST(AddressMap, StoreAndRetrieveBelow)
{
	dumpkit_test::LogCapture log;
	AddressMap<uint64_t, int> map;
	EXPECT_TRUE(map.Store(0x100, 1));
	EXPECT_TRUE(map.Store(0x200, 2));
	EXPECT_FALSE(map.Store(0x200, 3));
	EXPECT_TRUE(
	    log.InfoHas("Store failed, address 0x200 is already present"));
	int entry = 0;
	uint64_t address = 0;
	EXPECT_FALSE(map.Retrieve(0xff, &entry));
	EXPECT_TRUE(map.Retrieve(0x1ff, &entry, &address));
	EXPECT_EQ(entry, 1);
	EXPECT_EQ(address, 0x100u);
	EXPECT_TRUE(map.Retrieve(UINT64_MAX, &entry, &address));
	EXPECT_EQ(entry, 2);
	EXPECT_EQ(address, 0x200u);
}

} // namespace
} // namespace dumpkit
