// A database with a column of every type, written from several threads,
// synced, reopened and read back, then filtered.
#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "rvldb/slab.h"
#include "test_support.h"

namespace {

// Checks stored values against text computed from the row number alone. The kColumns table drives
// creating, writing and reading, and expected supplies both the string that is put and the string
// wanted back, so no copy of the data is kept. The first database handle lives in an inner scope,
// and the second open uses no recovery flag. Two filters then share one row set, and their result
// is compared with the row numbers' own arithmetic.
struct ColumnDef {
	const char *name;
	rvldb_column_type type;
};

const ColumnDef kColumns[] = {
    {"u8", RVLDB_COLUMN_T_U8},
    {"u16", RVLDB_COLUMN_T_U16},
    {"u32", RVLDB_COLUMN_T_U32},
    {"u64", RVLDB_COLUMN_T_U64},
    {"u128", RVLDB_COLUMN_T_U128},
    {"uuid", RVLDB_COLUMN_T_UUID},
    {"flag", RVLDB_COLUMN_T_BITMAP},
    {"text", RVLDB_COLUMN_T_DICTIONARY},
};

// The value a row holds in every column, as text (what string_value gives).
std::string
expected(const char *column, uint64_t row)
{
	// The narrower integer columns keep the low bits of v: row 7 gives 18581050328, so u16 holds
	// 21464 and u8 holds 216.
	uint64_t v = row * 2654435761u + 1;
	char buf[64];
	if (!strcmp(column, "u8"))
		return std::to_string(static_cast<uint8_t>(v));
	if (!strcmp(column, "u16"))
		return std::to_string(static_cast<uint16_t>(v));
	if (!strcmp(column, "u32"))
		return std::to_string(static_cast<uint32_t>(v));
	if (!strcmp(column, "u64"))
		return std::to_string(v);
	if (!strcmp(column, "u128")) {
		// The row fills the high 64 bits and v the low; zero padding keeps the leading zeros of
		// the low half.
		snprintf(buf, sizeof(buf), "%016lx%016lx",
		    static_cast<unsigned long>(row),
		    static_cast<unsigned long>(v));
		return buf;
	}
	if (!strcmp(column, "uuid")) {
		// The mask keeps the last group at 12 digits, since v outgrows 48 bits for the larger
		// rows.
		snprintf(buf, sizeof(buf), "%08lx-0000-4000-8000-%012lx",
		    static_cast<unsigned long>(row & 0xffffffff),
		    static_cast<unsigned long>(v & 0xffffffffffff));
		return buf;
	}
	if (!strcmp(column, "flag"))
		return row % 3 == 0 ? "1" : "0";
	return "t" + std::to_string(row % 50);
}

TEST(RoundTrip, EveryTypeFromManyThreads)
{
	rvldb_test::init();
	rvldb_test::TempDir dir;
	std::string path = dir.sub("db");
	rvldb_error e = {};
	constexpr int kThreads = 6;
	constexpr uint64_t kRows = 3000;
	std::vector<uint64_t> rows;
	std::mt19937_64 rng(11);
	for (uint64_t i = 0; i < kRows; i++)
		rows.push_back(i * 7 +
		    rng() % 5 * 100000); // several pages and chunks per type
	// Ascending order carries over to want, which is compared element by element with the filtered
	// set.
	std::sort(rows.begin(), rows.end());
	rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
	{
		rvldb_test::Dbs dbs;
		rvldb *db = dbs.open(path, RVLDB_OPEN_RECOVER, &e);
		ASSERT_NE(db, nullptr);
		for (auto &c : kColumns)
			ASSERT_TRUE(rvldb_column_open(db, c.name, nullptr,
			    c.type, RVLDB_OPEN_CREATE, nullptr, &e))
			    << c.name << ": " << e.message;
		std::vector<std::thread> writers;
		std::atomic<int> failures{0};
		// Thread t takes indexes t, t + 6, t + 12 and so on, so each row has one writer while
		// neighbouring rows have different ones.
		for (int t = 0; t < kThreads; t++)
			writers.emplace_back([&, t] {
				rvldb_error err = {};
				for (size_t i = t; i < rows.size();
				     i += kThreads)
					for (auto &c : kColumns)
						if (!rvldb_string_put(db,
						        c.name,
						        expected(
						            c.name, rows[i])
						            .c_str(),
						        {rows[i]}, &err))
							failures++;
			});
		std::thread syncer([&] {
			for (int i = 0; i < 20; i++)
				rvldb_sync(db, 0, nullptr, nullptr, nullptr);
		});
		// Both joins come before the assertion, which returns on failure and would otherwise
		// destroy running threads.
		for (auto &w : writers)
			w.join();
		syncer.join();
		ASSERT_EQ(failures.load(), 0);
		// With the writers joined, this sync covers all their puts.
		ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e));
	}
	rvldb_test::Dbs dbs;
	rvldb *db =
	    dbs.open(path, 0, &e); // no recovery: every page must verify
	ASSERT_NE(db, nullptr) << e.message;
	for (auto &c : kColumns) {
		rvldb_column *col = rvldb_column_get(db, c.name);
		ASSERT_NE(col, nullptr);
		rvldb_slab_cache cache = {};
		for (uint64_t r : rows) {
			char *s = nullptr;
			ASSERT_TRUE(
			    rvldb_column_string_value(&s, &cache, col, {r}, &e))
			    << c.name << " " << r;
			ASSERT_NE(s, nullptr);
			EXPECT_EQ(std::string(s), expected(c.name, r))
			    << c.name << " " << r;
			free(s);
		}
	}
	// Filters: the rows whose text is t7 and whose flag is set.
	auto sb = rvldb_test::make_sb();
	const char *t7[] = {"t7"}, *one[] = {"1"};
	ASSERT_TRUE(rvldb_string_eq(sb.get(), db, "text", t7, 1, &e));
	// The second filter narrows the first one's rows: 7 is t7 but 7 % 3 is 1, while 357 would pass
	// both.
	ASSERT_TRUE(rvldb_string_eq(sb.get(), db, "flag", one, 1, &e));
	std::vector<uint64_t> want;
	for (uint64_t r : rows)
		if (r % 50 == 7 && r % 3 == 0)
			want.push_back(r);
	EXPECT_EQ(rvldb_test::rows_of(sb.get()), want);
}

} // namespace
