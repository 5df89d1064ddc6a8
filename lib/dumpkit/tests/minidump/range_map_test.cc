/*
 * Exercises a map from address ranges to entries: what is stored when ranges overlap, and what
 * exact and nearest lookups return. The merge strategy is set on an empty map before the ranges go
 * in, because it decides at each StoreRange call whether a range is cut, stored whole or refused.
 * Contents() then reads the map back by index in address order, so a test can compare the complete
 * result and not just the return value.
 */
#include "dumpkit/processor/minidump/range_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "log_capture.h"

namespace dumpkit {
namespace {

using Map = RangeMap<uint64_t, uint32_t>;

// high is the last address in the range, not one past it. delta is how far the start was moved up
// by truncation: 0x1800 stored from 0x2000 has delta 0x800.
struct Stored {
	uint64_t base, high, delta;
	uint32_t entry;
	bool
	operator==(const Stored &o) const
	{
		return base == o.base && high == o.high && delta == o.delta &&
		    entry == o.entry;
	}
};

std::vector<Stored>
Contents(const Map &map)
{
	std::vector<Stored> out;
	for (int i = 0; i < map.GetCount(); i++) {
		uint32_t entry;
		uint64_t base, delta, size;
		EXPECT_TRUE(
		    map.RetrieveRangeAtIndex(i, &entry, &base, &delta, &size));
		// An inclusive end also represents a range that reaches the top of the address space,
		// where base + size would wrap to 0.
		out.push_back({base, base + size - 1, delta, entry});
	}
	return out;
}

struct OverlapCase {
	const char *name;
	MergeRangeStrategy strategy;
	uint64_t base, size; // stored after [0x1000, 0x1fff] as entry 1
	bool stored;
	std::vector<Stored> after;
};

TEST(RangeMap, OverlapWithEachStrategy)
{
	// kTruncateLower cuts the end of the range that starts lower, and delta stays 0. What lies
	// beyond the cut is lost: after "lower/inside" nothing holds 0x1500 to 0x1fff. kTruncateUpper
	// moves up the start of the range that starts higher, which may be the one already stored, as
	// in "upper/below". A range with nothing left after the cut is refused.
	const OverlapCase cases[] = {
	    {"lower/above", kTruncateLower, 0x1800, 0x1000, true,
	        {{0x1000, 0x17ff, 0, 1}, {0x1800, 0x27ff, 0, 2}}},
	    {"lower/below", kTruncateLower, 0x0800, 0x1000, true,
	        {{0x0800, 0x0fff, 0, 2}, {0x1000, 0x1fff, 0, 1}}},
	    {"lower/same base", kTruncateLower, 0x1000, 0x800, false,
	        {{0x1000, 0x1fff, 0, 1}}},
	    {"lower/inside", kTruncateLower, 0x1400, 0x100, true,
	        {{0x1000, 0x13ff, 0, 1}, {0x1400, 0x14ff, 0, 2}}},
	    {"lower/covers", kTruncateLower, 0x0800, 0x2000, true,
	        {{0x0800, 0x0fff, 0, 2}, {0x1000, 0x1fff, 0, 1}}},
	    {"upper/above", kTruncateUpper, 0x1800, 0x1000, true,
	        {{0x1000, 0x1fff, 0, 1}, {0x2000, 0x27ff, 0x800, 2}}},
	    {"upper/below", kTruncateUpper, 0x0800, 0x1000, true,
	        {{0x0800, 0x17ff, 0, 2}, {0x1800, 0x1fff, 0x800, 1}}},
	    {"upper/same end", kTruncateUpper, 0x1800, 0x800, false,
	        {{0x1000, 0x1fff, 0, 1}}},
	    {"exclusive/above", kExclusiveRanges, 0x1800, 0x1000, false,
	        {{0x1000, 0x1fff, 0, 1}}},
	    {"exclusive/below", kExclusiveRanges, 0x0800, 0x1000, false,
	        {{0x1000, 0x1fff, 0, 1}}},
	    {"exclusive/adjacent", kExclusiveRanges, 0x2000, 0x1000, true,
	        {{0x1000, 0x1fff, 0, 1}, {0x2000, 0x2fff, 0, 2}}},
	};
	for (const OverlapCase &c : cases) {
		SCOPED_TRACE(c.name);
		Map map;
		map.SetMergeStrategy(c.strategy);
		ASSERT_TRUE(map.StoreRange(0x1000, 0x1000, 1));
		EXPECT_EQ(map.StoreRange(c.base, c.size, 2), c.stored);
		// Compared after a refusal too, since a failed store must leave the first range as it was.
		EXPECT_EQ(Contents(map), c.after);
	}
}

TEST(RangeMap, LookupsAtTheEdges)
{
	Map map;
	ASSERT_TRUE(map.StoreRange(0x1000, 0x1000, 1));
	ASSERT_TRUE(map.StoreRange(0x2000, 0x1000, 2));
	ASSERT_TRUE(map.StoreRange(0x8000, 0x10, 3));
	uint32_t entry = 0;
	uint64_t base = 0, size = 0;
	EXPECT_TRUE(map.RetrieveRange(0x2000, &entry, &base, nullptr, &size));
	EXPECT_EQ(entry, 2u);
	EXPECT_EQ(base, 0x2000u);
	EXPECT_EQ(size, 0x1000u);
	EXPECT_TRUE(map.RetrieveRange(0x1fff, &entry));
	EXPECT_EQ(entry, 1u);
	EXPECT_FALSE(map.RetrieveRange(0xfff, &entry));
	EXPECT_FALSE(map.RetrieveRange(0x3000, &entry));

	// Nearest: the holder, else the closest range below, else none.
	EXPECT_TRUE(map.RetrieveNearestRange(0x2800, &entry));
	EXPECT_EQ(entry, 2u);
	// 0x7fff is in the gap just before 0x8000. The answer is the range below, however far away,
	// and not the closer one above.
	EXPECT_TRUE(map.RetrieveNearestRange(0x7fff, &entry, &base));
	EXPECT_EQ(entry, 2u);
	EXPECT_EQ(base, 0x2000u);
	EXPECT_TRUE(map.RetrieveNearestRange(UINT64_MAX, &entry));
	EXPECT_EQ(entry, 3u);
	EXPECT_FALSE(map.RetrieveNearestRange(0x10, &entry));
}

TEST(RangeMap, RefusesEmptyAndWrappingRanges)
{
	dumpkit_test::LogCapture log;
	Map map;
	EXPECT_FALSE(map.StoreRange(0x1000, 0, 1));
	EXPECT_EQ(log.info(), "");
	// The last address is exactly UINT64_MAX, so the range is allowed. One byte more makes the
	// last address wrap to 0, the 0x0 in the message below.
	EXPECT_TRUE(map.StoreRange(0xfffffffffffff000ull, 0x1000, 1));
	EXPECT_FALSE(map.StoreRange(0xfffffffffffff000ull, 0x1001, 2));
	EXPECT_TRUE(log.InfoHas("StoreRangeInternal failed, "
	                        "0xfffffffffffff000+0x1001, 0x0, delta: 0x0"));
	uint32_t entry;
	EXPECT_TRUE(map.RetrieveRange(UINT64_MAX, &entry));
	EXPECT_EQ(entry, 1u);
}

TEST(RangeMap, IndexOutOfRangeAndClear)
{
	dumpkit_test::LogCapture log;
	Map map;
	map.SetMergeStrategy(kTruncateLower);
	ASSERT_TRUE(map.StoreRange(0x10, 0x10, 7));
	uint32_t entry;
	EXPECT_FALSE(map.RetrieveRangeAtIndex(1, &entry));
	EXPECT_TRUE(log.ErrorHas("Index out of range: 1/1"));
	map.Clear();
	EXPECT_EQ(map.GetCount(), 0);
	// Clear() drops the ranges but keeps the strategy.
	EXPECT_EQ(map.GetMergeStrategy(), kTruncateLower);
	EXPECT_FALSE(map.RetrieveRange(0x10, &entry));
}

// Truncation may have to cut through several stored ranges in turn.
TEST(RangeMap, TruncateUpperAcrossManyRanges)
{
	Map map;
	map.SetMergeStrategy(kTruncateUpper);
	for (uint32_t i = 0; i < 4; i++)
		ASSERT_TRUE(map.StoreRange(0x1000 + i * 0x100, 0x80, i));
	// The start moves past each stored range it meets: 0x1080, 0x1180, 0x1280, then 0x1380, hence
	// delta 0x380. The gaps passed on the way, such as 0x1080 to 0x10ff, are not given to entry 9.
	ASSERT_TRUE(map.StoreRange(0x1000, 0x1000, 9));
	std::vector<Stored> want = {{0x1000, 0x107f, 0, 0},
	    {0x1100, 0x117f, 0, 1}, {0x1200, 0x127f, 0, 2},
	    {0x1300, 0x137f, 0, 3}, {0x1380, 0x1fff, 0x380, 9}};
	EXPECT_EQ(Contents(map), want);
}

} // namespace
} // namespace dumpkit
