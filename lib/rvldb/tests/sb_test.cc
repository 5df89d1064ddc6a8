#include "test_support.h"
#include <algorithm>

namespace {

using rvldb_test::make_sb;
using rvldb_test::rows_of;

// A filter pass over one block: `match` decides each row of the batch.
template <class Match>
void
filter_batch(rvldb_sb *sb, uint64_t row, uint32_t n, Match match)
{
	uint32_t rel;
	_rvldb_sb_block *b = rvldb_sb_bitmap_batch(sb, row, n, &rel);
	if (b == nullptr)
		return;
	for (uint32_t i = 0; i < n; i++) {
		if (sb->compose == RVLDB_SB_C_INTERSECT) {
			if (!match(row + i))
				rvldb_sb_block_clear(b, rel + i);
		} else if (match(row + i)) {
			rvldb_sb_block_set(b, rel + i);
		}
	}
}

TEST(RowSet, FirstFilterFillsLaterOnesIntersect)
{
	auto sb = make_sb();
	rvldb_sb_begin(sb.get(), RVLDB_SB_C_INTERSECT);
	EXPECT_EQ(sb->compose, RVLDB_SB_C_INITIAL);
	for (uint64_t start = 0; start < 3024; start += 1008)
		filter_batch(sb.get(), start, 1008,
		    [](uint64_t r) { return r % 2 == 0; });
	rvldb_sb_end(sb.get());
	EXPECT_EQ(sb->compose, RVLDB_SB_C_DISCARD);
	EXPECT_EQ(rvldb_sb_popcount(sb.get()), 1512u);

	rvldb_sb_begin(sb.get(), RVLDB_SB_C_INTERSECT);
	EXPECT_EQ(sb->compose, RVLDB_SB_C_INTERSECT);
	for (uint64_t start = 0; start < 3024; start += 1008)
		filter_batch(sb.get(), start, 1008,
		    [](uint64_t r) { return r % 3 == 0; });
	rvldb_sb_end(sb.get());
	EXPECT_EQ(rvldb_sb_popcount(sb.get()), 504u);
	EXPECT_TRUE(rvldb_sb_test(sb.get(), 6));
	EXPECT_FALSE(rvldb_sb_test(sb.get(), 4));
}

// Rows a filter never visits (no page there) drop out of an intersection.
TEST(RowSet, UnvisitedRangesDropAtEnd)
{
	auto sb = make_sb();
	rvldb_error e = {};
	ASSERT_TRUE(rvldb_sb_set_range(sb.get(), 0, 3024, &e));
	rvldb_sb_end(sb.get());
	rvldb_sb_begin(sb.get(), RVLDB_SB_C_INTERSECT);
	rvldb_sb_end(sb.get()); // nothing visited: created sets fill instead
	rvldb_sb_begin(sb.get(), RVLDB_SB_C_INTERSECT);
	// Visit only the first 252 rows of the middle block.
	filter_batch(sb.get(), 1008, 252, [](uint64_t) { return true; });
	rvldb_sb_end(sb.get());
	auto rows = rows_of(sb.get());
	ASSERT_EQ(rows.size(), 252u);
	EXPECT_EQ(rows.front(), 1008u);
	EXPECT_EQ(rows.back(), 1259u);
	EXPECT_EQ(sb->minimum, 1008u);
	EXPECT_EQ(sb->maximum, 1008u);
}

TEST(RowSet, RangeMarksNeedTheRangesLastRow)
{
	struct {
		uint32_t at, size;
		uint8_t marks;
	} cases[] = {{0, 100, 0x00}, {0, 126, 0x01}, {126, 252, 0x06},
	    {5, 0, 0xff}, {0, 1008, 0xff}};
	for (auto &c : cases) {
		auto sb = make_sb();
		uint32_t rel;
		_rvldb_sb_block *b =
		    rvldb_sb_bitmap_batch(sb.get(), c.at, c.size, &rel);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(rel, c.at);
		EXPECT_EQ(b->modified, c.marks) << c.at << "+" << c.size;
	}
}

TEST(RowSet, SetRangeAcrossBlocks)
{
	auto sb = make_sb();
	rvldb_error e = {};
	ASSERT_TRUE(rvldb_sb_set_range(sb.get(), 1000, 1016, &e));
	ASSERT_EQ(sb->length, 2u);
	EXPECT_EQ(sb->blocks[0]->start, 0u);
	EXPECT_EQ(sb->blocks[0]->count, 8u);
	EXPECT_EQ(sb->blocks[1]->start, 1008u);
	EXPECT_EQ(sb->blocks[1]->count, 8u);
	EXPECT_EQ(rows_of(sb.get()).front(), 1000u);
	EXPECT_FALSE(rvldb_sb_test(sb.get(), 50000));
	EXPECT_EQ(rvldb_sb_popcount(nullptr), 0u);
}

// Ranges set whole words at once: every row of the range and no other is in
// the set, and rows already there are counted once.
TEST(RowSet, SetRangeOverWordEdgesCountsEachRowOnce)
{
	struct {
		uint64_t first, end;
	} ranges[] = {{0, 0}, {0, 1}, {31, 33}, {32, 64}, {5, 10}, {3, 100},
	    {990, 1008}, {1007, 1009}, {1000, 3100}, {4031, 4033}};
	for (auto &before : {std::vector<uint64_t>{},
	         std::vector<uint64_t>{0, 31, 32, 63, 64, 1007, 1008, 2000}}) {
		for (auto &r : ranges) {
			SCOPED_TRACE(testing::Message()
			    << r.first << ".." << r.end << " over "
			    << before.size());
			auto sb = make_sb();
			rvldb_error e = {};
			std::vector<uint64_t> want = before;
			for (uint64_t row : before)
				ASSERT_TRUE(rvldb_sb_set_range(
				    sb.get(), row, row + 1, &e));
			ASSERT_TRUE(
			    rvldb_sb_set_range(sb.get(), r.first, r.end, &e));
			for (uint64_t row = r.first; row < r.end; row++)
				want.push_back(row);
			std::sort(want.begin(), want.end());
			want.erase(
			    std::unique(want.begin(), want.end()), want.end());
			rvldb_sb_sort(sb.get());
			EXPECT_EQ(rows_of(sb.get()), want);
			// The blocks' counts, kept apart from their bits.
			EXPECT_EQ(rvldb_sb_popcount(sb.get()), want.size());
		}
	}
}

// A range over a window adds the rows of the window's ranges only, however
// far apart they are.
TEST(RowSet, SetRangeKeepsToTheWindow)
{
	const uint64_t window[] = {5 * 1008, 7 * 1008, 1000 * 1008, 1001 * 1008,
	    49603 * 1008, 49604 * 1008};
	struct {
		uint64_t first, end;
		std::vector<std::pair<uint64_t, uint64_t>> want; // [first, end)
	} cases[] = {
	    {0, ~uint64_t{0},
	        {{5 * 1008, 7 * 1008}, {1000 * 1008, 1001 * 1008},
	            {49603 * 1008, 49604 * 1008}}},
	    {6 * 1008 + 3, 1000 * 1008 + 2,
	        {{6 * 1008 + 3, 7 * 1008}, {1000 * 1008, 1000 * 1008 + 2}}},
	    {7 * 1008, 1000 * 1008, {}},
	    {49604 * 1008, ~uint64_t{0}, {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.first << ".." << c.end);
		auto sb = make_sb();
		rvldb_sb_window(sb.get(), window, std::size(window) / 2);
		rvldb_error e = {};
		ASSERT_TRUE(rvldb_sb_set_range(sb.get(), c.first, c.end, &e));
		std::vector<uint64_t> want;
		for (auto [first, end] : c.want)
			for (uint64_t row = first; row < end; row++)
				want.push_back(row);
		EXPECT_EQ(rows_of(sb.get()), want);
	}
}

TEST(RowSet, EmptyAfterEndScansEverything)
{
	auto sb = make_sb();
	rvldb_error e = {};
	ASSERT_TRUE(rvldb_sb_set_range(sb.get(), 10, 20, &e));
	rvldb_sb_begin(sb.get(), RVLDB_SB_C_INTERSECT);
	rvldb_sb_end(sb.get());
	rvldb_sb_begin(sb.get(), RVLDB_SB_C_INTERSECT);
	rvldb_sb_end(sb.get());
	EXPECT_EQ(sb->length, 0u);
	EXPECT_EQ(sb->minimum, ~uint64_t{0});
	EXPECT_EQ(sb->maximum, 0u);
}

TEST(RowSet, DescendingAppendsSortOnNextBatch)
{
	auto sb = make_sb();
	rvldb_error e = {};
	ASSERT_TRUE(rvldb_sb_set_range(sb.get(), 5000, 5001, &e));
	ASSERT_TRUE(rvldb_sb_set_range(sb.get(), 10, 11, &e));
	EXPECT_FALSE(sb->sorted);
	EXPECT_EQ(rows_of(sb.get()),
	    (std::vector<uint64_t>{5000, 10})); // array order
	rvldb_sb_begin(sb.get(), RVLDB_SB_C_INTERSECT);
	EXPECT_TRUE(sb->sorted);
	rvldb_sb_end(sb.get());
	EXPECT_EQ(rows_of(sb.get()), (std::vector<uint64_t>{10, 5000}));
}

// Pages out of row order: every batch of a composition finds its block
// without sorting, and the set is sorted once when the composition ends.
TEST(RowSet, ShuffledBatchesSortOnceAtTheEnd)
{
	auto sb = make_sb();
	std::vector<uint64_t> starts;
	for (uint64_t k = 0; k < 2000; k++)
		starts.push_back((k * 7919) % 2000 * RVLDB_SB_BLOCK_ROWS);
	rvldb_sb_begin(sb.get(), RVLDB_SB_C_INTERSECT);
	for (uint64_t start : starts) {
		uint32_t rel;
		_rvldb_sb_block *b = rvldb_sb_bitmap_batch(
		    sb.get(), start + 5, RVLDB_SB_BLOCK_ROWS - 5, &rel);
		ASSERT_NE(b, nullptr);
		rvldb_sb_block_set(b, rel);
		// The same block again, as a second page of the block would.
		ASSERT_EQ(
		    rvldb_sb_bitmap_batch(sb.get(), start + 7, 1, &rel), b);
		rvldb_sb_block_set(b, rel);
	}
	EXPECT_FALSE(sb->sorted);
	EXPECT_TRUE(rvldb_sb_test(sb.get(), 1234 * RVLDB_SB_BLOCK_ROWS + 7));
	rvldb_sb_end(sb.get());
	EXPECT_TRUE(sb->sorted);
	auto rows = rows_of(sb.get());
	ASSERT_EQ(rows.size(), 4000u);
	EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
	EXPECT_EQ(rows[2], RVLDB_SB_BLOCK_ROWS + 5);
}

} // namespace

// A window must be sorted ranges of whole blocks; the check holds in every
// build and names what was broken.
TEST(RowSetDeathTest, WindowOfPartBlocksStopsWithTheReason)
{
	auto sb = make_sb();
	static const uint64_t ragged[] = {1, RVLDB_SB_BLOCK_ROWS};
	static const uint64_t backwards[] = {
	    2 * RVLDB_SB_BLOCK_ROWS, RVLDB_SB_BLOCK_ROWS};
	for (const uint64_t *ranges : {ragged, backwards})
		EXPECT_DEATH(rvldb_sb_window(sb.get(), ranges, 1),
		    "a window is sorted ranges of whole blocks");
}
