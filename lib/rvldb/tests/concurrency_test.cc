// Writers, a sync and a query sharing one database at once, as the server's
// units do: run under ThreadSanitizer (`make tsan-test`), where every access
// the library shares between threads must be an atomic or ordered by one.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

// The dirty-page ring is a Concurrency Kit ring, whose slots are ordered by
// fences ThreadSanitizer cannot see (as server/tests/core/tsan.supp says of
// the server's rings).
extern "C" const char *
__tsan_default_suppressions()
{
	return "race:_ck_ring_\n";
}

namespace {

constexpr uint64_t kRowsPerWriter = 4000;
constexpr int kWriters = 2;
constexpr int kTexts = 256;

std::string
text_of(uint64_t i)
{
	return "text-" + std::to_string(i % kTexts);
}

// Writers store rows of a dictionary column and a bounded u64 column (the
// writers put the same texts in the same order, so that one finds through
// the lock-free lookup what the other has just added); a sync checksums the
// pages they write and a query scans the u64 column meanwhile. Every row
// then reads back as written.
TEST(RvldbConcurrency, WritersSyncAndQueryShareTheColumns)
{
	rvldb_test::init();
	rvldb_test::TempDir dir;
	rvldb_test::Dbs dbs;
	rvldb_error e = {};
	rvldb *db = dbs.open(dir.sub("db"), RVLDB_OPEN_RECOVER, &e);
	ASSERT_NE(db, nullptr) << e.message;
	ASSERT_TRUE(rvldb_column_open(db, "d", nullptr,
	    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e))
	    << e.message;
	ASSERT_TRUE(rvldb_column_open(db, "n", nullptr, RVLDB_COLUMN_T_U64,
	    RVLDB_OPEN_CREATE, nullptr, &e))
	    << e.message;
	rvldb_column *d = rvldb_column_get(db, "d");
	rvldb_column *n = rvldb_column_get(db, "n");

	std::atomic<int> writing{kWriters};
	std::atomic<bool> failed{false};
	std::vector<std::thread> threads;
	for (int w = 0; w < kWriters; w++) {
		threads.emplace_back([&, w] {
			rvldb_error we = {};
			for (uint64_t i = 0; i < kRowsPerWriter; i++) {
				rvldb_id row = {1 + i * kWriters + w};
				if (!rvldb_column_string_put_flags(d,
				        text_of(i).c_str(), row, nullptr, 0, &we) ||
				    !rvldb_column_u64_put(n, i + 1, row, &we))
					failed = true;
			}
			writing.fetch_sub(1);
		});
	}
	// Each runs once at least, and until the writers are done.
	threads.emplace_back([&] {
		rvldb_error se = {};
		do {
			if (!rvldb_sync(db, 0, nullptr, nullptr, &se))
				failed = true;
		} while (writing.load() > 0);
	});
	threads.emplace_back([&] {
		rvldb_error qe = {};
		do {
			rvldb_test::Sb sb(rvldb_sb_create());
			if (sb == nullptr ||
			    !rvldb_u64_gt(sb.get(), db, "n", kRowsPerWriter / 2, &qe))
				failed = true;
		} while (writing.load() > 0);
	});
	for (auto &t : threads)
		t.join();
	ASSERT_FALSE(failed.load());

	ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e)) << e.message;
	for (uint64_t i = 0; i < kRowsPerWriter; i++) {
		for (int w = 0; w < kWriters; w++) {
			rvldb_id row = {1 + i * kWriters + w};
			uint64_t v = 0;
			ASSERT_TRUE(rvldb_u64_value(&v, db, "n", row, &e));
			EXPECT_EQ(v, i + 1) << row.value;
			char *text = nullptr;
			ASSERT_TRUE(rvldb_string_value(&text, db, "d", row, &e));
			ASSERT_NE(text, nullptr);
			EXPECT_EQ(std::string(text), text_of(i)) << row.value;
			free(text);
		}
	}
	rvldb_test::Sb sb(rvldb_sb_create());
	ASSERT_TRUE(rvldb_u64_gt(sb.get(), db, "n", kRowsPerWriter / 2, &e));
	EXPECT_EQ(rvldb_test::rows_of(sb.get()).size(),
	    kWriters * (kRowsPerWriter - kRowsPerWriter / 2));
}

// A 16-byte value whose halves are the same number: one read half before
// and half after a store shows two.
rvldb_u128_t
doubled(uint64_t half)
{
	return (rvldb_u128_t{half} << 64) | half;
}

// Writers store over the same rows of a u128 and a uuid column again and
// again, while a reader reads them through every path (the value, its
// text, a scan): every value read is one a writer stored (zero or two
// equal halves), never half of one and half of another.
TEST(RvldbConcurrency, SixteenByteCellsAreNeverReadHalfWritten)
{
	constexpr uint64_t kRows = 64, kRounds = 1500;
	rvldb_test::init();
	rvldb_test::TempDir dir;
	rvldb_test::Dbs dbs;
	rvldb_error e = {};
	rvldb *db = dbs.open(dir.sub("db"), RVLDB_OPEN_RECOVER, &e);
	ASSERT_NE(db, nullptr) << e.message;
	const char *const names[] = {"x", "u"};
	const rvldb_column_type types[] = {
	    RVLDB_COLUMN_T_U128, RVLDB_COLUMN_T_UUID};
	rvldb_column *cols[2];
	for (int c = 0; c < 2; c++) {
		ASSERT_TRUE(rvldb_column_open(db, names[c], nullptr, types[c],
		    RVLDB_OPEN_CREATE, nullptr, &e))
		    << e.message;
		cols[c] = rvldb_column_get(db, names[c]);
	}

	std::atomic<int> writing{kWriters};
	std::atomic<bool> failed{false};
	std::atomic<uint64_t> torn{0}, reads{0};
	std::vector<std::thread> threads;
	for (int w = 0; w < kWriters; w++) {
		threads.emplace_back([&, w] {
			rvldb_error we = {};
			for (uint64_t r = 1; r <= kRounds; r++)
				for (uint64_t i = 1; i <= kRows; i++)
					for (rvldb_column *c : cols)
						if (!rvldb_column_u128_put(c,
						        doubled(r << 32 |
						            i << 8 |
						            uint64_t(w)),
						        {i}, &we))
							failed = true;
			writing.fetch_sub(1);
		});
	}
	auto whole = [](rvldb_u128_t v) {
		return uint64_t(v >> 64) == uint64_t(v);
	};
	// Each runs once at least, and until the writers are done.
	threads.emplace_back([&] {
		rvldb_error re = {};
		do {
			for (uint64_t i = 1; i <= kRows; i++)
				for (rvldb_column *c : cols) {
					rvldb_value v = {};
					if (!rvldb_column_value_get(
					        &v, nullptr, c, {i}, 0, &re)) {
						failed = true;
						continue;
					}
					if (v.type.type != RVLDB_TYPE_NULL) {
						torn += !whole(*v.value.u128);
						reads++;
					}
					rvldb_value_release(&v);
					char *text = nullptr;
					if (!rvldb_column_string_value(
					        &text, nullptr, c, {i}, &re))
						continue; // not written yet
					std::string t = text;
					free(text);
					t.erase(std::remove(
					            t.begin(), t.end(), '-'),
					    t.end());
					// Each half is written as 16 digits
					// (u128) or 8 bytes in memory order
					// (uuid): the same either way.
					torn += t.size() != 32 ||
					    t.substr(0, 16) != t.substr(16);
					reads++;
				}
		} while (writing.load() > 0);
	});
	threads.emplace_back([&] {
		rvldb_error qe = {};
		const rvldb_u128_t none = doubled(0) + 1;
		do {
			rvldb_test::Sb sb(rvldb_sb_create());
			if (sb == nullptr ||
			    !rvldb_u128_eq(sb.get(), db, "x", &none, 1, &qe))
				failed = true;
			else if (!rvldb_test::rows_of(sb.get()).empty())
				torn++;
		} while (writing.load() > 0);
	});
	for (auto &t : threads)
		t.join();
	ASSERT_FALSE(failed.load());
	EXPECT_EQ(torn.load(), 0u) << "of " << reads.load() << " reads";
	EXPECT_GT(reads.load(), 0u);
	for (uint64_t i = 1; i <= kRows; i++)
		for (rvldb_column *c : cols) {
			rvldb_value v = {};
			ASSERT_TRUE(
			    rvldb_column_value_get(&v, nullptr, c, {i}, 0, &e));
			ASSERT_NE(v.type.type, RVLDB_TYPE_NULL);
			uint64_t half = uint64_t(*v.value.u128);
			EXPECT_TRUE(whole(*v.value.u128));
			EXPECT_EQ(half >> 8, kRounds << 24 | i) << i;
			rvldb_value_release(&v);
		}
}

} // namespace
