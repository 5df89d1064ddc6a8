// Writers, a sync and a query sharing one database at once, as the server's
// units do: run under ThreadSanitizer (`make tsan-test`), where every access
// the library shares between threads must be an atomic or ordered by one.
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

} // namespace
