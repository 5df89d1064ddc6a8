/*
 * Exercises dictionary columns, which keep distinct texts in a string table and let rows refer to
 * them by integer key. The fixture opens a database in its own directory; the tests create columns
 * in it, put texts, then check rows, keys, filters and messages. Much of the checking is repeated
 * after a sync and a second open, so that what was loaded from disk is compared with what was held
 * in memory. Column pointers are fetched again after such an open. Several tests go below the
 * interface and write the string table's bytes themselves, so they depend on its exact record
 * layout.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "../src/slab/dictionary.h"
#include "qf/regex.h"
#include "test_support.h"

namespace {

using rvldb_test::read_file;
using rvldb_test::read_text;
using rvldb_test::rows_of;
using rvldb_test::write_file;
using rvldb_test::write_text;

// Builds a 64-character text, the length of a SHA-256 digest in hex, for columns that hold
// fingerprints.
std::string
fp(char c)
{
	return std::string(64, c);
}

// Opens one database per test and wraps the calls the tests repeat. The helpers record failures in
// the shared error `e`, so they belong on the test's main thread; threaded tests pass their own
// error or null.
class DictionaryTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		rvldb_test::init();
		path = dir.sub("db");
		db = dbs.open(path, RVLDB_OPEN_RECOVER, &e);
		// The ASSERT form ends the setup here on failure, and GoogleTest then skips the test body,
		// so the tests can use `db` without checking it.
		ASSERT_NE(db, nullptr);
	}
	// Creates the column and returns its handle. It uses EXPECT because the ASSERT macros return
	// without a value and cannot be used in a function that returns one.
	rvldb_column *
	dictionary(
	    const char *name, const char *tag = nullptr, uint64_t flags = 0)
	{
		EXPECT_TRUE(
		    rvldb_column_open(db, name, tag, RVLDB_COLUMN_T_DICTIONARY,
		        RVLDB_OPEN_CREATE | flags, nullptr, &e))
		    << e.message;
		return rvldb_column_get(db, name);
	}
	// Reads one row as text. A row on an existing page that holds no value succeeds with a null
	// string, shown here as "(null)"; a row whose page is missing fails the call and so the test.
	// The string belongs to the caller, hence the copy and the free.
	std::string
	value(rvldb_column *c, uint64_t row)
	{
		char *s = nullptr;
		EXPECT_TRUE(
		    rvldb_column_string_value(&s, nullptr, c, {row}, &e))
		    << e.message;
		std::string r = s != nullptr ? s : "(null)";
		free(s);
		return r;
	}
	// Runs one filter on a fresh bitmap and returns the rows left in it. With `inclusive` false it
	// asks for rows that hold none of the texts. A null entry in `texts` stands for rows without a
	// value.
	std::vector<uint64_t>
	eq(const char *column, std::vector<const char *> texts,
	    bool inclusive = true)
	{
		auto sb = rvldb_test::make_sb();
		bool ok = inclusive ? rvldb_string_eq(sb.get(), db, column,
		                          texts.data(), texts.size(), &e)
		                    : rvldb_string_ne(sb.get(), db, column,
		                          texts.data(), texts.size(), &e);
		EXPECT_TRUE(ok) << e.message;
		return rows_of(sb.get());
	}
	// Syncs first so that the second open finds the current state on disk, then makes `db` the new
	// handle. Callers must look up their columns again, as the old pointers belong to the previous
	// handle.
	rvldb *
	reopen()
	{
		rvldb_sync(db, 0, nullptr, nullptr, &e);
		return db = dbs.open(path, RVLDB_OPEN_RECOVER, &e);
	}
	// Declared before `dbs` on purpose: members are destroyed in reverse order, so the databases
	// go before the directory they live in.
	rvldb_test::TempDir dir;
	rvldb_test::Dbs dbs;
	std::string path;
	// The most recently opened handle; `dbs` opened it, and the tests never close it themselves.
	rvldb *db = nullptr;
	rvldb_error e = {};
};

TEST_F(DictionaryTest, IdentifiersFlagsAndTheStringTable)
{
	rvldb_column *c = dictionary("os");
	// Starts at a value that neither put reports, so the checks show that the call really wrote
	// it: 1 when the text is new, 0 when it was already known.
	uint32_t flags = 7;
	ASSERT_TRUE(
	    rvldb_column_string_put_flags(c, "linux", {4}, &flags, 1234, &e));
	EXPECT_EQ(flags, 1u);
	ASSERT_TRUE(
	    rvldb_column_string_put_flags(c, "linux", {5}, &flags, 9999, &e));
	EXPECT_EQ(flags, 0u);
	uint64_t key;
	ASSERT_TRUE(rvldb_column_key_get(&key, c, "linux", &e));
	EXPECT_EQ(key, 1u);
	auto table = read_file(path + "/os/string");
	// One record: a 24-byte header, then the text and its terminator. The key 1 is at offset 0,
	// the first-seen time at offset 8 (0xd2, 0x04 is 1234, low byte first) and the length at
	// offset 16, which is 6 because it counts the terminator. The second put of "linux" added no
	// record.
	std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0, 0xd2, 0x04, 0, 0,
	    0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 'l', 'i', 'n', 'u', 'x', 0};
	EXPECT_EQ(table, want);
	EXPECT_EQ(value(c, 5), "linux");
	EXPECT_EQ(value(c, 6), "(null)"); // same page, no value
	char *s;
	// With 1008 rows to a page, row 50000 lies on page 49, which was never created. That is an
	// error, unlike the empty cell at row 6.
	EXPECT_FALSE(rvldb_column_string_value(&s, nullptr, c, {50000}, &e));
	EXPECT_STREQ(e.message, "no data for ID");
	EXPECT_FALSE(rvldb_column_key_get(&key, c, "bsd", &e));
	EXPECT_STREQ(e.message, "no such value");
	rvldb_value v = {};
	EXPECT_FALSE(rvldb_column_key_value_get(&v, c, 2, 0, &e));
	EXPECT_STREQ(e.message, "no such key");
	// RVLDB_VALUE_COPY makes the value own its string, so it has to be released afterwards.
	ASSERT_TRUE(rvldb_column_key_value_get(&v, c, 1, RVLDB_VALUE_COPY, &e));
	EXPECT_STREQ(v.value.string, "linux");
	EXPECT_TRUE(v.flags.is_owned);
	rvldb_value_release(&v);
	ASSERT_TRUE(reopen()) << e.message;
	c = rvldb_column_get(db, "os");
	EXPECT_EQ(value(c, 4), "linux");
	// Numbering continues from the loaded table: "linux" holds key 1, so the first new text after
	// the open gets 2.
	ASSERT_TRUE(
	    rvldb_column_string_put_flags(c, "bsd", {7}, &flags, 0, &e));
	ASSERT_TRUE(rvldb_column_key_get(&key, c, "bsd", &e));
	EXPECT_EQ(key, 2u);
	uint64_t first_seen;
	// First-seen belongs to the text and not to the row: row 5 was put with 9999 but reports 1234,
	// the time given when "linux" was first stored.
	ASSERT_TRUE(rvldb_u64_value(&first_seen, db, "os;first_seen", {5}, &e));
	EXPECT_EQ(first_seen, 1234u);
}

TEST_F(DictionaryTest, UniqueColumns)
{
	rvldb_column *c =
	    dictionary("fingerprint", "sha256", RVLDB_OPEN_UNIQUE);
	ASSERT_TRUE(rvldb_column_string_put(c, fp('a').c_str(), {10}, &e));
	// Putting the same text into the row that already holds it is refused too, just like putting
	// it into another row.
	EXPECT_FALSE(rvldb_column_string_put(c, fp('a').c_str(), {10}, &e));
	EXPECT_STREQ(e.message, "attempt to put non-unique string");
	EXPECT_FALSE(rvldb_column_string_put(c, fp('a').c_str(), {11}, &e));
	rvldb_id row;
	ASSERT_TRUE(rvldb_column_string_unique(c, &row, fp('a').c_str(), &e));
	EXPECT_EQ(row.value, 10u);
	EXPECT_FALSE(rvldb_column_string_unique(c, &row, fp('b').c_str(), &e));
	EXPECT_STREQ(e.message, "unknown value");
	EXPECT_EQ(
	    eq("fingerprint", {fp('a').c_str()}), (std::vector<uint64_t>{10}));
	// The lookup from text to row must also work on a column that was loaded from disk.
	ASSERT_TRUE(reopen());
	c = rvldb_column_get(db, "fingerprint");
	ASSERT_TRUE(rvldb_column_string_unique(c, &row, fp('a').c_str(), &e));
	EXPECT_EQ(row.value, 10u);
}

// Two writers racing with one new text: exactly one row gets it.
TEST_F(DictionaryTest, UniqueColumnNeverStoresADuplicateUnderRaces)
{
	rvldb_column *c = dictionary("key", nullptr, RVLDB_OPEN_UNIQUE);
	constexpr int kThreads = 8, kTexts = 200;
	std::atomic<int> wins{0}, refusals{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < kTexts; i++) {
				// Each attempt has its own error, since the threads would otherwise overwrite each
				// other's message before it is compared.
				rvldb_error err = {};
				std::string text = "k" + std::to_string(i);
				// Gives each pair of text and thread its own row: text 3 from thread 2 goes to 3 *
				// 8 + 2 = 26. The threads thus compete for the text and never for a cell.
				if (rvldb_column_string_put(c, text.c_str(),
				        {uint64_t(i * kThreads + t)}, &err))
					wins++;
				else if (strcmp(err.message,
				             "attempt to put non-unique "
				             "string") == 0)
					refusals++;
			}
		});
	for (auto &t : threads)
		t.join();
	// Each of the 200 texts is tried 8 times, so 200 puts win and 1400 are refused. A put that
	// fails with some other message raises neither counter and makes the second check fail.
	EXPECT_EQ(wins.load(), kTexts);
	EXPECT_EQ(refusals.load(), kTexts * (kThreads - 1));
	for (int i = 0; i < kTexts; i++) {
		std::string text = "k" + std::to_string(i);
		EXPECT_EQ(eq("key", {text.c_str()}).size(), 1u) << text;
	}
}

TEST_F(DictionaryTest, ManyWritersShareTexts)
{
	rvldb_column *c = dictionary("host");
	constexpr int kThreads = 8;
	constexpr uint64_t kRows = 4000;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			// Thread `t` takes the rows t, t + 8, t + 16 and so on, so no two threads write the
			// same cell, while all of them put the same 97 texts.
			for (uint64_t r = t; r < kRows; r += kThreads) {
				std::string text = "h" + std::to_string(r % 97);
				ASSERT_TRUE(rvldb_column_string_put(
				    c, text.c_str(), {r * 3}, nullptr));
			}
		});
	for (auto &t : threads)
		t.join();
	uint64_t n;
	ASSERT_TRUE(rvldb_column_key_count(&n, c, &e));
	// Threads that meet a new text at the same moment must agree on one key; a text stored twice
	// would push the count above 97.
	EXPECT_EQ(n, 97u);
	ASSERT_TRUE(reopen());
	c = rvldb_column_get(db, "host");
	for (uint64_t r = 0; r < kRows; r++)
		ASSERT_EQ(value(c, r * 3), "h" + std::to_string(r % 97));
	// 4000 rows are 41 full rounds of 97 texts plus 23 more rows. As 5 is below 23, "h5" occurs
	// once more, in 42 rows.
	EXPECT_EQ(eq("host", {"h5"}).size(), kRows / 97 + (5 < kRows % 97));
}

// The text maps of a reopened column start at the size its string table
// needs and grow with the texts put after it.
TEST_F(DictionaryTest, ReopenedSmallTableTakesManyTexts)
{
	rvldb_column *c = dictionary("d");
	ASSERT_TRUE(rvldb_column_string_put(c, "first", {0}, &e));
	// Reopening with a single text in the table makes the maps start small, so the 3000 puts that
	// follow have to grow them.
	ASSERT_TRUE(reopen());
	c = rvldb_column_get(db, "d");
	constexpr uint64_t kTexts = 3000;
	for (uint64_t r = 1; r <= kTexts; r++)
		ASSERT_TRUE(rvldb_column_string_put(
		    c, ("t" + std::to_string(r)).c_str(), {r}, &e));
	// The first pass checks the maps as the puts grew them, the second checks them as rebuilt from
	// the string table by the reopen at the end of the first.
	for (int pass = 0; pass < 2; pass++) {
		c = rvldb_column_get(db, "d");
		EXPECT_EQ(value(c, 0), "first");
		for (uint64_t r = 1; r <= kTexts; r++) {
			uint64_t key;
			ASSERT_TRUE(rvldb_column_key_get(
			    &key, c, ("t" + std::to_string(r)).c_str(), &e));
			// "first" took key 1, so "t1" has key 2 and "t3000" has key 3001.
			ASSERT_EQ(key, r + 1);
		}
		EXPECT_EQ(
		    eq("d", {"t7", "t2999"}), (std::vector<uint64_t>{7, 2999}));
		ASSERT_TRUE(reopen());
	}
}

// A put whose record cannot reach the string table fails, and no row points
// at the identifier.
TEST_F(DictionaryTest, FailedTableWriteFailsThePut)
{
	rvldb_column *c = dictionary("d");
	auto *sc = static_cast<string_column *>(c->md);
	rvldb_file *saved = sc->file.table;
	// Swaps in a handle on the same file opened read-only, so that appending a record fails. The
	// real handle is kept and put back before the column is used further.
	sc->file.table =
	    rvldb_file_new((path + "/d/string").c_str(), O_RDONLY, 0);
	EXPECT_FALSE(rvldb_column_string_put(c, "lost", {1}, &e));
	EXPECT_STREQ(e.message, "failed to persist string");
	rvldb_file_delete(sc->file.table);
	sc->file.table = saved;
	char *s = reinterpret_cast<char *>(1);
	EXPECT_FALSE(rvldb_column_string_value(
	    &s, nullptr, c, {1}, &e)); // no page was made
	uint64_t n;
	ASSERT_TRUE(rvldb_column_key_count(&n, c, &e));
	// The failed put must not leave its text counted in memory; otherwise a retry could take it as
	// already stored and write no record.
	EXPECT_EQ(n, 0u);
	// The same text is put again once the table is writable, and the reopen below shows that its
	// record reached the disk this time.
	ASSERT_TRUE(rvldb_column_string_put(c, "lost", {1}, &e));
	ASSERT_TRUE(rvldb_column_string_put(c, "kept", {2}, &e));
	ASSERT_TRUE(reopen());
	c = rvldb_column_get(db, "d");
	EXPECT_EQ(value(c, 1), "lost");
	EXPECT_EQ(value(c, 2), "kept");
}

// Appends one raw string table record with a first-seen time of zero. The length is passed apart
// from the text so that a test can write a header that disagrees with the bytes after it.
void
append(std::vector<uint8_t> &t, uint32_t id, uint64_t len_field,
    const std::string &text)
{
	uint8_t h[24] = {};
	memcpy(h, &id, 4);
	memcpy(h + 16, &len_field, 8);
	t.insert(t.end(), h, h + 24);
	t.insert(t.end(), text.begin(), text.end());
}

TEST_F(DictionaryTest, LoadStopsAtATornTail)
{
	rvldb_column *c = dictionary("d");
	ASSERT_TRUE(rvldb_column_string_put(c, "one", {1}, &e));
	ASSERT_TRUE(rvldb_column_string_put(c, "two", {2}, &e));
	rvldb_sync(db, 0, nullptr, nullptr, &e);
	// The intact table with two records; each case starts from it and adds one damaged tail.
	auto good = read_file(path + "/d/string");
	struct {
		const char *what;
		std::vector<uint8_t> tail;
	} tails[] = {
	    {"zero-filled hole", std::vector<uint8_t>(100, 0)},
	    {"length past the end", {}},
	    {"missing terminator", {}},
	    {"half a header", std::vector<uint8_t>(10, 0xff)},
	    {"identifier no file of this size could reach", {}},
	};
	// Announces 1000 bytes where 4 follow. The next one has the right length of 4 but ends in 'd'
	// instead of a zero byte, and the last is well formed except for its huge identifier.
	append(tails[1].tail, 3, 1000, std::string("abc\0", 4));
	append(tails[2].tail, 3, 4, "abcd");
	append(tails[4].tail, 0x7ffffff0u, 4, std::string("abc\0", 4));
	for (auto &t : tails) {
		auto table = good;
		table.insert(table.end(), t.tail.begin(), t.tail.end());
		write_file(path + "/d/string", table);
		// Declared inside the loop so that this handle is gone before the next case rewrites the
		// table.
		rvldb_test::Dbs local;
		rvldb *again = local.open(path, RVLDB_OPEN_RECOVER, &e);
		ASSERT_NE(again, nullptr) << t.what << ": " << e.message;
		rvldb_column *d = rvldb_column_get(again, "d");
		uint64_t n;
		ASSERT_TRUE(rvldb_column_key_count(&n, d, &e));
		// Loading keeps the two good records and ignores the tail; a damaged tail is not a reason
		// for the open to fail.
		EXPECT_EQ(n, 2u) << t.what;
		ASSERT_TRUE(rvldb_column_string_put(d, "three", {3}, &e));
		// "three" with its terminator is 6 bytes after a 24-byte header. The exact size shows that
		// the tail was cut off and not just written over: the zero-filled tail of 100 bytes is
		// longer than the new 30-byte record.
		EXPECT_EQ(
		    read_file(path + "/d/string").size(), good.size() + 24 + 6)
		    << t.what;
		// The next case restores the table without "three": no row may hold it.
		ASSERT_TRUE(rvldb_column_clear(d, {3}, &e));
		rvldb_sync(again, 0, nullptr, nullptr, &e);
	}
}

TEST_F(DictionaryTest, VersionZeroTableIsConverted)
{
	rvldb_column *c = dictionary("d", "sha256");
	ASSERT_TRUE(rvldb_column_string_put(c, "alpha", {1}, &e));
	ASSERT_TRUE(rvldb_column_string_put(c, "beta", {2}, &e));
	rvldb_sync(db, 0, nullptr, nullptr, &e);
	// The old format has no full header: a record is the 4-byte identifier, the text and a
	// terminator, so "alpha" takes 10 bytes.
	std::vector<uint8_t> v0;
	for (auto [id, text] :
	    {std::pair<uint32_t, std::string>{1, "alpha"}, {2, "beta"}}) {
		v0.insert(v0.end(), reinterpret_cast<uint8_t *>(&id),
		    reinterpret_cast<uint8_t *>(&id) + 4);
		v0.insert(v0.end(), text.begin(), text.end());
		v0.push_back(0);
	}
	// As a database written before the column list holds it.
	write_file(path + "/d/string", v0);
	write_text(
	    path + "/d/_metadata", "name=d\ntype=dictionary\ntag=sha256\n");
	unlink((path + "/_columns").c_str());
	ASSERT_TRUE(reopen()) << e.message;
	c = rvldb_column_get(db, "d");
	EXPECT_EQ(value(c, 1), "alpha");
	EXPECT_EQ(value(c, 2), "beta");
	EXPECT_NE(
	    read_text(path + "/d/_metadata").find("dictionary-version=1\n"),
	    std::string::npos);
	// Both records now have 24-byte headers, followed by "alpha" and "beta" with their
	// terminators: 48 + 6 + 5 = 59 bytes.
	EXPECT_EQ(read_file(path + "/d/string").size(), 2 * 24 + 6 + 5u);
	ASSERT_TRUE(rvldb_column_string_put(c, "gamma", {3}, &e));
	uint64_t key;
	ASSERT_TRUE(rvldb_column_key_get(&key, c, "gamma", &e));
	// The conversion keeps the identifiers, which the rows already refer to, and numbering goes on
	// after the highest of them.
	EXPECT_EQ(key, 3u);
	// An inconsistent old table fails and leaves no temporary file.
	write_file(path + "/d/string", {1, 0, 0, 0, 'x'});
	write_text(path + "/d/_metadata", "name=d\ntype=dictionary\n");
	unlink((path + "/_columns").c_str());
	rvldb_test::Dbs local;
	EXPECT_EQ(local.open(path, RVLDB_OPEN_RECOVER, &e), nullptr);
	EXPECT_STREQ(e.message, "migration failed: file inconsistent");
	EXPECT_NE(
	    access((path + "/d/string.dictv2_migration").c_str(), F_OK), 0);
}

TEST_F(DictionaryTest, TextFilters)
{
	dictionary("os");
	rvldb_column *c = rvldb_column_get(db, "os");
	const char *values[] = {"linux", "windows", "linux", "mac"};
	for (uint64_t r = 0; r < 4; r++)
		ASSERT_TRUE(rvldb_column_string_put(c, values[r], {r}, &e));
	// Row 3 loses its value, but "mac" stays in the string table. The filter for it below
	// therefore finds a known text that no row holds.
	ASSERT_TRUE(rvldb_column_clear(c, {3}, &e));
	ASSERT_TRUE(
	    rvldb_column_string_put(c, "linux", {5000}, &e)); // another page
	// With 1008 rows to a page, row 5000 is on page 4, so the filter has to pass over the missing
	// pages between it and page 0.
	EXPECT_EQ(eq("os", {"linux"}), (std::vector<uint64_t>{0, 2, 5000}));
	EXPECT_EQ(eq("os", {"mac", "windows", "nothing"}),
	    (std::vector<uint64_t>{1}));
	EXPECT_EQ(eq("os", {"nothing"}), (std::vector<uint64_t>{}));
	// Exclusive: cells holding 0 match, rows of missing pages never do.
	auto ne = eq("os", {"linux"}, false);
	// Two pages exist, which makes 2016 cells, and three of them hold "linux". The remaining 2013
	// include cells without a value, such as row 3.
	EXPECT_EQ(ne.size(), 2u * 1008u - 3u);
	EXPECT_TRUE(std::find(ne.begin(), ne.end(), 3) != ne.end());
	EXPECT_TRUE(std::find(ne.begin(), ne.end(), 1) != ne.end());
	// Rows 0, 1, 2 and 5000 hold a value, which leaves 2016 - 4 = 2012 empty cells on the two
	// pages.
	EXPECT_EQ(eq("os", {nullptr}).size(),
	    2u * 1008u - 4u); // rows without a value
	// Intersection of two filters.
	auto sb = rvldb_test::make_sb();
	const char *lw[] = {"linux", "windows"};
	const char *notw[] = {"windows"};
	// Filters narrow the bitmap they are given: the first leaves rows 0, 1, 2 and 5000, and the
	// second then removes row 1, which holds "windows".
	ASSERT_TRUE(rvldb_string_eq(sb.get(), db, "os", lw, 2, &e));
	ASSERT_TRUE(rvldb_string_ne(sb.get(), db, "os", notw, 1, &e));
	EXPECT_EQ(rows_of(sb.get()), (std::vector<uint64_t>{0, 2, 5000}));
	// No ordering on dictionaries.
	EXPECT_FALSE(rvldb_string_lt(sb.get(), db, "os", "x", &e));
	EXPECT_STREQ(e.message, "string conversion unsupported");
}

TEST_F(DictionaryTest, RegularExpressions)
{
	rvldb_column *c = dictionary("mod");
	const char *values[] = {"libc.so", "libm.so", "app", "libc.so.6"};
	for (uint64_t r = 0; r < 4; r++)
		ASSERT_TRUE(rvldb_column_string_put(c, values[r], {r}, &e));
	qf_regex *re = qf_regex_compile("^libc", 0, nullptr, 0);
	ASSERT_NE(re, nullptr);
	auto sb = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_regexec(sb.get(), db, "mod", re, true, &e));
	EXPECT_EQ(rows_of(sb.get()), (std::vector<uint64_t>{0, 3}));
	auto ex = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_regexec(ex.get(), db, "mod", re, false, &e));
	// The exclusive form covers the whole page: rows 0 and 3 match the expression, and the other
	// 1006 cells stay, including those without a value.
	EXPECT_EQ(rvldb_sb_popcount(ex.get()), 1008u - 2u);
	qf_regex_free(re);
	// No stored text matches this expression, so the exclusive filter has nothing to remove.
	re = qf_regex_compile("nomatch", 0, nullptr, 0);
	ASSERT_NE(re, nullptr);
	auto none = rvldb_test::make_sb();
	ASSERT_TRUE(
	    rvldb_string_regexec(none.get(), db, "mod", re, false, &e));
	EXPECT_EQ(
	    rvldb_sb_popcount(none.get()), 1008u); // every row that has a page
	qf_regex_free(re);
}

TEST_F(DictionaryTest, MergeAndUnmerge)
{
	rvldb_column *c = dictionary("fingerprint", "sha256");
	ASSERT_TRUE(rvldb_column_string_put(c, fp('a').c_str(), {1}, &e));
	ASSERT_TRUE(rvldb_column_string_put(c, fp('b').c_str(), {2}, &e));
	ASSERT_TRUE(rvldb_column_string_put(c, fp('c').c_str(), {3}, &e));
	// Sixty-four zeros are stored as an ordinary text here. The same text is also the group name
	// that an unmerge reports, so row 4 checks that it still matches as a plain value.
	ASSERT_TRUE(rvldb_column_string_put(c, fp('0').c_str(), {4}, &e));
	std::vector<std::string> announced;
	// Created after the puts, so the list holds just what the merge announces. The callback copies
	// the text into a string of its own instead of keeping the event's pointer.
	rvldb_listener *l = rvldb_listener_create(
	    db, "fingerprint", RVLDB_E_UNIQUE,
	    [](rvldb_column *, void *arg, rvldb_listen_event,
	        const void *payload) {
		    auto *ev = static_cast<const rvldb_listener_unique_event *>(
		        payload);
		    static_cast<std::vector<std::string> *>(arg)->push_back(
		        ev->value);
	    },
	    &announced, &e);
	ASSERT_NE(l, nullptr);

	std::string a = fp('a'), b = fp('b');
	const char *pair[] = {a.c_str(), b.c_str()};
	// The fields are the number of texts, the texts, whether to merge or unmerge, and room for the
	// resulting group name. The texts are borrowed, so `a` and `b` must outlive the call.
	rvldb_merge_request req = {2, pair, true, {}};
	ASSERT_TRUE(rvldb_column_string_merge(c, &req, &e)) << e.message;
	std::string group = std::string(63, '0') + "1";
	EXPECT_EQ(req.group_name, group);
	EXPECT_EQ(announced, std::vector<std::string>{group});
	EXPECT_EQ(value(c, 1), group);
	EXPECT_EQ(value(c, 3), fp('c'));
	// After the merge the members are found under the group text and no longer under their own.
	// Their own texts stay reachable through the "original" column.
	EXPECT_EQ(eq("fingerprint", {a.c_str()}), (std::vector<uint64_t>{}));
	EXPECT_EQ(
	    eq("fingerprint", {group.c_str()}), (std::vector<uint64_t>{1, 2}));
	EXPECT_EQ(eq("fingerprint;original", {a.c_str()}),
	    (std::vector<uint64_t>{1}));
	EXPECT_EQ(
	    eq("fingerprint", {fp('0').c_str()}), (std::vector<uint64_t>{4}));
	char *orig = nullptr;
	ASSERT_TRUE(
	    rvldb_string_value(&orig, db, "fingerprint;original", {2}, &e));
	EXPECT_EQ(std::string(orig), b);
	free(orig);

	ASSERT_TRUE(reopen()); // groups persist in the string table
	c = rvldb_column_get(db, "fingerprint");
	EXPECT_EQ(value(c, 2), group);
	const char *g[] = {group.c_str()};
	// An unmerge names the group by its text and gives rows 1 and 2 their own values back.
	rvldb_merge_request un = {1, g, false, {}};
	ASSERT_TRUE(rvldb_column_string_merge(c, &un, &e)) << e.message;
	EXPECT_EQ(un.group_name, fp('0'));
	EXPECT_EQ(value(c, 1), a);
	EXPECT_EQ(value(c, 2), b);
	EXPECT_EQ(eq("fingerprint", {a.c_str()}), (std::vector<uint64_t>{1}));

	const char *missing[] = {"nope"};
	rvldb_merge_request bad = {1, missing, true, {}};
	EXPECT_FALSE(rvldb_column_string_merge(c, &bad, &e));
	EXPECT_STREQ(e.message, "fingerprint not found");
	rvldb_column *plain = dictionary("plain");
	// Reuses the earlier request: the column has no sha256 tag, and that message must come back
	// although the texts do not exist in it either.
	EXPECT_FALSE(rvldb_column_string_merge(plain, &req, &e));
	EXPECT_STREQ(e.message, "trying merge operation on non sha256 column");
	rvldb_listener_destroy(l);
}

// Group texts are 64 characters: a decimal number padded with zeros on the left. The largest
// number is 4294967295, the limit of 32 bits; one more, or eleven digits, gives 0, which means
// that the text names no group. All zeros and non-digits give 0 as well.
TEST_F(DictionaryTest, GroupTexts)
{
	struct {
		std::string text;
		uint32_t id;
	} cases[] = {{std::string(63, '0') + "1", 1},
	    {std::string(54, '0') + "4294967295", 4294967295u},
	    {std::string(54, '0') + "4294967296", 0},
	    {std::string(53, '0') + "12345678901", 0}, {fp('0'), 0},
	    {fp('a'), 0}};
	for (auto &c : cases)
		EXPECT_EQ(dict_group_text_id(c.text.c_str()), c.id) << c.text;
}

TEST_F(DictionaryTest, FirstSeenMetaColumn)
{
	rvldb_column *c = dictionary("ver");
	uint32_t flags;
	ASSERT_TRUE(
	    rvldb_column_string_put_flags(c, "1.0", {1}, &flags, 100, &e));
	ASSERT_TRUE(
	    rvldb_column_string_put_flags(c, "2.0", {2}, &flags, 200, &e));
	ASSERT_TRUE(
	    rvldb_column_string_put_flags(c, "3.0", {3}, &flags, 300, &e));
	auto sb = rvldb_test::make_sb();
	// The comparison value is text but is compared as a number, so times 200 and 300 pass 150. The
	// next filter works on the same bitmap and leaves row 2.
	ASSERT_TRUE(rvldb_string_gt(sb.get(), db, "ver;first_seen", "150", &e));
	EXPECT_EQ(rows_of(sb.get()), (std::vector<uint64_t>{2, 3}));
	ASSERT_TRUE(
	    rvldb_string_lte(sb.get(), db, "ver;first_seen", "200", &e));
	EXPECT_EQ(rows_of(sb.get()), (std::vector<uint64_t>{2}));
	EXPECT_EQ(eq("ver;first_seen", {"300", "100"}),
	    (std::vector<uint64_t>{1, 3}));
	auto bad = rvldb_test::make_sb();
	EXPECT_FALSE(rvldb_string_gt(bad.get(), db, "ver;first_seen", "x", &e));
	EXPECT_STREQ(e.message, "invalid string conversion");
	// The 1 is the key of "1.0", not its row; here the two happen to be equal. The reopen shows
	// that the changed time is stored on disk.
	ASSERT_TRUE(rvldb_column_string_set_first_seen(c, 1, 50, &e));
	ASSERT_TRUE(reopen());
	uint64_t t;
	ASSERT_TRUE(rvldb_u64_value(&t, db, "ver;first_seen", {1}, &e));
	EXPECT_EQ(t, 50u);
	char *s;
	ASSERT_TRUE(rvldb_string_value(&s, db, "ver;first_seen", {3}, &e));
	EXPECT_STREQ(s, "300");
	free(s);
	// Untagged dictionaries keep their "original" column across a reload.
	EXPECT_NE(rvldb_column_get(db, "ver;original"), nullptr);
}

TEST_F(DictionaryTest, ChangeListener)
{
	dictionary("state");
	// Holds copies of the event's texts. A null side, such as the old value of a row that was
	// empty, is recorded as "-".
	struct seen {
		std::string old_value, new_value;
	};
	std::vector<seen> events;
	rvldb_listener *l = rvldb_listener_create(
	    db, "state", RVLDB_E_CHANGE,
	    [](rvldb_column *, void *arg, rvldb_listen_event,
	        const void *payload) {
		    auto *ev = static_cast<const rvldb_listener_change_event *>(
		        payload);
		    static_cast<std::vector<seen> *>(arg)->push_back(
		        {ev->old_value ? ev->old_value : "-",
		            ev->new_value ? ev->new_value : "-"});
	    },
	    &events, &e);
	ASSERT_NE(l, nullptr);
	ASSERT_TRUE(rvldb_string_put(db, "state", "open", {1}, &e));
	ASSERT_TRUE(rvldb_string_put(db, "state", "closed", {1}, &e));
	// One event per put: the first goes from no value to "open", the second from "open" to
	// "closed".
	ASSERT_EQ(events.size(), 2u);
	EXPECT_EQ(events[0].old_value, "-");
	EXPECT_EQ(events[1].old_value, "open");
	EXPECT_EQ(events[1].new_value, "closed");
	rvldb_listener_destroy(l);
	// Creation is refused both for an unknown column and for a derived one such as
	// "state;first_seen", so the null callback is never called.
	EXPECT_EQ(rvldb_listener_create(
	              db, "nope", RVLDB_E_CHANGE, nullptr, nullptr, &e),
	    nullptr);
	EXPECT_STREQ(e.message, "column not found");
	EXPECT_EQ(rvldb_listener_create(db, "state;first_seen", RVLDB_E_CHANGE,
	              nullptr, nullptr, &e),
	    nullptr);
	EXPECT_STREQ(e.message, "operation not supported");
}

} // namespace
