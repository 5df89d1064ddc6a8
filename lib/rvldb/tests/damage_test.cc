// Damaged database directories: every outcome must be either correct
// answers or damage reported (a failed open, an error, or the rows in
// rvldb_corrupted_rows), never a silently wrong answer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "rvldb/slab.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using rvldb_test::read_file;
using rvldb_test::rows_of;
using rvldb_test::write_file;

constexpr uint64_t kRows = 20001;
constexpr size_t kPage = 4096;
constexpr uint64_t kU64PageRows = 504;
constexpr uint64_t kDictPageRows = 1008;
const char *const kTexts[] = {
    "linux", "windows", "macos", "freebsd", "android", "ios", "solaris"};

uint64_t
number_of(uint64_t row)
{
	return row * 7 + 1;
}
// Rows 0-6 introduce the texts in order, so text k has identifier k + 1.
std::string
text_of(uint64_t row)
{
	return kTexts[row < 7 ? row : (row * 5 + row / 3) % 7];
}

const unsigned kModes[] = {0, RVLDB_OPEN_RECOVER, RVLDB_OPEN_IGNORE};

const char *
mode_name(unsigned mode)
{
	return mode == 0                 ? "none"
	    : mode == RVLDB_OPEN_RECOVER ? "recover"
	                                 : "ignore";
}

class DamageTest : public ::testing::Test {
public:
	static void
	SetUpTestSuite()
	{
		rvldb_test::init();
		pristine = new rvldb_test::TempDir;
		rvldb_error e = {};
		rvldb_test::Dbs dbs;
		rvldb *db = dbs.open(pristine->sub("db"), 0, &e);
		ASSERT_NE(db, nullptr);
		ASSERT_TRUE(rvldb_column_open(db, "n", nullptr,
		    RVLDB_COLUMN_T_U64, RVLDB_OPEN_CREATE, nullptr, &e));
		ASSERT_TRUE(rvldb_column_open(db, "os", nullptr,
		    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e));
		rvldb_column *n = rvldb_column_get(db, "n");
		rvldb_column *os = rvldb_column_get(db, "os");
		for (uint64_t r = 0; r < kRows; r++) {
			ASSERT_TRUE(
			    rvldb_column_u64_put(n, number_of(r), {r}, &e));
			ASSERT_TRUE(rvldb_column_string_put(
			    os, text_of(r).c_str(), {r}, &e));
		}
		ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e));
	}
	static void
	TearDownTestSuite()
	{
		delete pristine;
		pristine = nullptr;
	}
	void
	SetUp() override
	{
		fresh();
	}

	// A fresh copy of the pristine database to damage.
	void
	fresh()
	{
		fs::remove_all(path);
		fs::copy(
		    pristine->sub("db"), path, fs::copy_options::recursive);
	}
	std::string
	file(const std::string &name) const
	{
		return path + "/" + name;
	}
	void
	edit(const std::string &name,
	    const std::function<void(std::vector<uint8_t> &)> &fn)
	{
		auto bytes = read_file(file(name));
		fn(bytes);
		write_file(file(name), bytes);
	}
	// Rewrites `len` bytes at `at` through fn, in place.
	void
	patch(const std::string &name, size_t at, size_t len,
	    const std::function<void(uint8_t *)> &fn)
	{
		int fd = open(file(name).c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		std::vector<uint8_t> b(len);
		ssize_t n = pread(fd, b.data(), len, static_cast<off_t>(at));
		if (n > 0) {
			for (ssize_t i = 0; i < n; i++)
				fn(&b[static_cast<size_t>(i)]);
			ASSERT_EQ(pwrite(fd, b.data(), static_cast<size_t>(n),
			              static_cast<off_t>(at)),
			    n);
		}
		close(fd);
	}

	struct Outcome {
		bool opened = false;
		bool reported = false; // rvldb_corrupted said so
		size_t wrong = 0;      // answers that differ from the original
		size_t unreported = 0; // ... of them on rows not reported
		std::string message;
	};

	// Opens the damaged database and compares every answer with the
	// original data.
	Outcome
	check(unsigned mode)
	{
		Outcome o;
		rvldb_error e = {};
		rvldb_test::Dbs dbs;
		rvldb *db = dbs.open(path, mode, &e);
		if (db == nullptr) {
			o.message = e.message != nullptr ? e.message : "";
			return o;
		}
		o.opened = true;
		o.reported = rvldb_corrupted(db, &e);
		auto bad = rvldb_test::make_sb();
		EXPECT_TRUE(rvldb_corrupted_rows(db, bad.get(), &e));
		auto mismatch = [&](uint64_t row) {
			o.wrong++;
			if (!rvldb_sb_test(bad.get(), row))
				o.unreported++;
		};
		bool have_n = rvldb_column_get(db, "n") != nullptr;
		bool have_os = rvldb_column_get(db, "os") != nullptr;
		for (uint64_t r = 0; r < kRows; r++) {
			uint64_t v = 0;
			// A missing column answers every query with an error: reported.
			if (have_n &&
			    (!rvldb_u64_value(&v, db, "n", {r}, &e) ||
			        v != number_of(r)))
				mismatch(r);
			char *s = nullptr;
			if (have_os &&
			    (!rvldb_string_value(&s, db, "os", {r}, &e) ||
			        s == nullptr || text_of(r) != s))
				mismatch(r);
			free(s);
		}
		auto compare =
		    [&](const std::function<bool(rvldb_sb *)> &filter,
		        const std::function<bool(uint64_t)> &want) {
			    auto sb = rvldb_test::make_sb();
			    if (!filter(sb.get()))
				    return; // an error is a report
			    std::vector<bool> got(kRows, false);
			    for (uint64_t r : rows_of(sb.get()))
				    if (r < kRows)
					    got[r] = true;
			    for (uint64_t r = 0; r < kRows; r++)
				    if (got[r] != want(r))
					    mismatch(r);
		    };
		const char *linux_[] = {"linux"};
		const char *nothing[] = {"no-such-text"};
		if (have_os) {
			compare(
			    [&](rvldb_sb *sb) {
				    return rvldb_string_eq(
				        sb, db, "os", linux_, 1, &e);
			    },
			    [](uint64_t r) { return text_of(r) == "linux"; });
			compare(
			    [&](rvldb_sb *sb) {
				    return rvldb_string_ne(
				        sb, db, "os", linux_, 1, &e);
			    },
			    [](uint64_t r) { return text_of(r) != "linux"; });
			compare(
			    [&](rvldb_sb *sb) {
				    return rvldb_string_ne(
				        sb, db, "os", nothing, 1, &e);
			    },
			    [](uint64_t) { return true; });
		}
		if (have_n)
			compare(
			    [&](rvldb_sb *sb) {
				    return rvldb_u64_gt(sb, db, "n", 70001, &e);
			    },
			    [](uint64_t r) { return number_of(r) > 70001; });
		return o;
	}

	// Opening without a recovery mode fails with `message`; the database
	// then opens in recover mode and says it is damaged.
	rvldb *
	open_damaged(rvldb_test::Dbs &dbs, const char *message)
	{
		rvldb_error e = {};
		{
			rvldb_test::Dbs none;
			EXPECT_EQ(none.open(path, 0, &e), nullptr);
			EXPECT_STREQ(e.message, message);
		}
		rvldb *db = dbs.open(path, RVLDB_OPEN_RECOVER, &e);
		EXPECT_NE(db, nullptr) << e.message;
		if (db != nullptr) {
			EXPECT_TRUE(rvldb_corrupted(db, &e));
		}
		return db;
	}

	// Damage is acceptable when the load fails, or when every wrong answer
	// is on a reported row and the database says it is damaged.
	void
	expect_sound(const std::string &what)
	{
		for (unsigned mode : kModes) {
			fresh();
			damage();
			Outcome o = check(mode);
			SCOPED_TRACE(what + " in mode " + mode_name(mode));
			if (!o.opened) {
				EXPECT_FALSE(o.message.empty());
				continue;
			}
			EXPECT_EQ(o.unreported, 0u);
			if (o.wrong != 0) {
				EXPECT_TRUE(o.reported);
			}
		}
	}

	template <class Cases>
	void
	run_cases(const Cases &cases)
	{
		for (auto &c : cases) {
			damage = [&] { c.damage(this); };
			expect_sound(c.what);
		}
	}

	std::function<void()> damage;
	rvldb_test::TempDir dir;
	std::string path = dir.sub("db");
	static rvldb_test::TempDir *pristine;
};

rvldb_test::TempDir *DamageTest::pristine = nullptr;

struct StringRecord {
	size_t at, len; // offset and size of the whole record
};

std::vector<StringRecord>
records_of(const std::vector<uint8_t> &table)
{
	std::vector<StringRecord> out;
	for (size_t at = 0; at + 24 <= table.size();) {
		uint64_t len;
		memcpy(&len, &table[at + 16], 8);
		out.push_back({at, 24 + len});
		at += 24 + len;
	}
	return out;
}

// A torn string table (the power-loss case) must not hand out an identifier
// rows still hold: new texts get fresh identifiers, and the rows whose text
// was lost are reported until a repaired sync turns them into rows without
// a value.
TEST_F(DamageTest, TornStringTableKeepsIdentifiersRowsHold)
{
	auto table = read_file(file("os/string"));
	auto recs = records_of(table);
	ASSERT_EQ(recs.size(), 7u);
	for (size_t keep : {recs[6].at + 10, recs[5].at}) {
		SCOPED_TRACE(keep);
		fresh();
		table.resize(keep);
		write_file(file("os/string"), table);
		table = read_file(pristine->sub("db/os/string"));
		rvldb_error e = {};
		rvldb_test::Dbs dbs;
		rvldb *db = open_damaged(
		    dbs, "rows hold identifiers the string table lost");
		ASSERT_NE(db, nullptr);
		rvldb_column *os = rvldb_column_get(db, "os");
		ASSERT_TRUE(rvldb_column_string_put(os, "plan9", {kRows}, &e));
		uint64_t key;
		ASSERT_TRUE(rvldb_column_key_get(&key, os, "plan9", &e));
		EXPECT_EQ(key, 8u);
		auto bad = rvldb_test::make_sb();
		ASSERT_TRUE(rvldb_corrupted_rows(db, bad.get(), &e));
		size_t lost = 0;
		for (uint64_t r = 0; r < kRows; r++) {
			char *s = nullptr;
			ASSERT_TRUE(rvldb_string_value(&s, db, "os", {r}, &e));
			bool gone = text_of(r) == "solaris" ||
			    (keep == recs[5].at && text_of(r) == "ios");
			EXPECT_EQ(rvldb_sb_test(bad.get(), r), gone) << r;
			if (gone) {
				EXPECT_EQ(s, nullptr) << r;
				lost++;
			} else {
				EXPECT_STREQ(s, text_of(r).c_str());
			}
			free(s);
		}
		EXPECT_EQ(rvldb_sb_popcount(bad.get()), lost);
		ASSERT_TRUE(
		    rvldb_sync(db, RVLDB_SYNC_REPAIRED, nullptr, nullptr, &e));
		EXPECT_FALSE(rvldb_corrupted(db, &e));
		rvldb_test::Dbs again;
		rvldb *db2 = again.open(path, 0, &e);
		ASSERT_NE(db2, nullptr) << e.message;
		char *s = nullptr;
		ASSERT_TRUE(rvldb_string_value(&s, db2, "os", {kRows}, &e));
		EXPECT_STREQ(s, "plan9");
		free(s);
		ASSERT_TRUE(rvldb_string_value(&s, db2, "os", {6}, &e));
		EXPECT_EQ(s, nullptr);
	}
}

// One damaged record loses its own text only; the records after it stay.
TEST_F(DamageTest, DamagedStringRecordLosesOnlyItself)
{
	auto recs = records_of(read_file(file("os/string")));
	const size_t record2 = recs[1].at;
	const size_t offsets[] = {record2 + 0, record2 + 3, record2 + 16,
	    record2 + 17, record2 + 23, record2 + 24, record2 + 28,
	    record2 + 4};
	for (size_t off : offsets) {
		SCOPED_TRACE(off);
		fresh();
		edit("os/string",
		    [&](std::vector<uint8_t> &b) { b[off] ^= 0x10; });
		rvldb_error e = {};
		rvldb_test::Dbs dbs;
		rvldb *db = dbs.open(path, RVLDB_OPEN_RECOVER, &e);
		ASSERT_NE(db, nullptr) << e.message;
		EXPECT_TRUE(rvldb_corrupted(db, &e));
		auto bad = rvldb_test::make_sb();
		ASSERT_TRUE(rvldb_corrupted_rows(db, bad.get(), &e));
		for (uint64_t r = 0; r < kRows; r++) {
			char *s = nullptr;
			ASSERT_TRUE(rvldb_string_value(&s, db, "os", {r}, &e));
			bool gone = text_of(r) == "windows";
			EXPECT_EQ(rvldb_sb_test(bad.get(), r), gone) << r;
			if (!gone)
				EXPECT_STREQ(s, text_of(r).c_str()) << r;
			free(s);
		}
		// Nothing was cut off the table.
		EXPECT_EQ(read_file(file("os/string")).size(),
		    read_file(pristine->sub("db/os/string")).size());
	}
}

// Zeroing the first page slot of a column loses that page only, and every
// later open still reports it (the chain mark an open sets on the empty slot
// does not make it a page).
TEST_F(DamageTest, ZeroedFirstSlotLosesOnePage)
{
	edit("n/column", [](std::vector<uint8_t> &b) {
		std::fill(b.begin(), b.begin() + kPage, 0);
	});
	rvldb_error e = {};
	for (int open = 0; open < 2; open++) {
		SCOPED_TRACE(open);
		rvldb_test::Dbs dbs;
		rvldb *db = open_damaged(dbs, "page corruption detected");
		ASSERT_NE(db, nullptr);
		auto bad = rvldb_test::make_sb();
		ASSERT_TRUE(rvldb_corrupted_rows(db, bad.get(), &e));
		for (uint64_t r = 0; r < kRows; r++) {
			uint64_t v = 0;
			if (r < kU64PageRows) {
				EXPECT_TRUE(rvldb_sb_test(bad.get(), r));
				continue;
			}
			EXPECT_FALSE(rvldb_sb_test(bad.get(), r)) << r;
			ASSERT_TRUE(rvldb_u64_value(&v, db, "n", {r}, &e)) << r;
			EXPECT_EQ(v, number_of(r));
		}
	}
}

// Header damage: a cleared NEXT flag loses nothing; a first row outside the
// chunk and a duplicated chunk are reported in the recovery modes and the
// rest opens.
TEST_F(DamageTest, HeaderDamage)
{
	edit("n/column", [](std::vector<uint8_t> &b) {
		b[5 * kPage + 16] &= ~uint8_t{RVLDB_PAGE_NEXT};
	});
	for (unsigned mode : kModes) {
		Outcome o = check(mode);
		EXPECT_TRUE(o.opened) << o.message;
		EXPECT_EQ(o.wrong, 0u) << mode_name(mode);
		EXPECT_FALSE(o.reported);
	}

	// Refused without a recovery mode; opened and reported with one.
	auto reported = [&](uint64_t at_least_wrong) {
		EXPECT_FALSE(check(0).opened);
		for (unsigned mode : {RVLDB_OPEN_RECOVER, RVLDB_OPEN_IGNORE}) {
			Outcome o = check(mode);
			ASSERT_TRUE(o.opened) << o.message;
			EXPECT_TRUE(o.reported);
			EXPECT_EQ(o.unreported, 0u);
			EXPECT_GE(o.wrong, at_least_wrong);
		}
	};
	fresh();
	edit("n/column",
	    [](std::vector<uint8_t> &b) { b[7 * kPage + 8 + 5] ^= 0x20; });
	reported(kU64PageRows);

	fresh();
	edit("n/column", [](std::vector<uint8_t> &b) {
		std::vector<uint8_t> copy(b.begin(), b.end());
		b.insert(b.end(), copy.begin(), copy.end());
	});
	reported(0);
}

// Cut, flip, zero, truncate and delete, in every recovery mode: the data
// files of both columns, the string table with its check values, and the
// column definitions.
struct Case {
	std::string what;
	std::function<void(DamageTest *)> damage;
};

Case
cut(const char *name, std::function<size_t(size_t)> to)
{
	return Case{std::string("cut ") + name, [=](DamageTest *t) {
		            auto size = static_cast<size_t>(
		                fs::file_size(t->file(name)));
		            fs::resize_file(t->file(name), to(size));
	            }};
}

Case
flip(const char *name, size_t at, uint8_t bit)
{
	return Case{std::string("flip ") + name + " @" + std::to_string(at) +
	        "/" + std::to_string(bit),
	    [=](DamageTest *t) {
		    t->patch(name, at, 1,
		        [&](uint8_t *b) { *b ^= uint8_t(1u << bit); });
	    }};
}

Case
zero(const char *name, size_t at, size_t len)
{
	return Case{std::string("zero ") + name + " @" + std::to_string(at) +
	        "+" + std::to_string(len),
	    [=](DamageTest *t) {
		    t->patch(name, at, len, [](uint8_t *b) { *b = 0; });
	    }};
}

Case
remove(const char *name)
{
	return Case{std::string("delete ") + name,
	    [=](DamageTest *t) { unlink(t->file(name).c_str()); }};
}

TEST_F(DamageTest, DataFileDamageIsAnsweredCorrectlyOrReported)
{
	const size_t chunk = 4 << 20;
	std::vector<Case> cases;
	// Losing a whole data file (or all of its pages) cannot be told from a
	// column never written; cuts keep at least the first chunk.
	for (const char *slab : {"n/column", "os/column"}) {
		cases.push_back(cut(slab, [](size_t n) { return n - 1; }));
		cases.push_back(cut(slab, [=](size_t) { return chunk + 1; }));
		cases.push_back(cut(slab, [=](size_t) { return 3 * kPage; }));
		for (size_t slot : {0, 1, 9}) {
			size_t page = slot * kPage;
			for (size_t at :
			    {page + 0, page + 4, page + 8, page + 9, page + 13,
			        page + 16, page + 24, page + 64, page + 2000})
				cases.push_back(flip(
				    slab, at, static_cast<uint8_t>(at % 8)));
			cases.push_back(zero(slab, page, kPage));
			cases.push_back(zero(slab, page, 64));
			cases.push_back(zero(slab, page + 64, kPage - 64));
		}
	}
	run_cases(cases);
}

TEST_F(DamageTest, StringTableDamageIsAnsweredCorrectlyOrReported)
{
	std::vector<Case> cases;
	auto recs = records_of(read_file(pristine->sub("db/os/string")));
	for (size_t k = 0; k < recs.size(); k++) {
		auto &r = recs[k];
		bool every = k == 0 || k == 1 || k + 1 == recs.size();
		for (size_t i = 0; i < r.len; i += every ? 1 : 5)
			cases.push_back(flip("os/string", r.at + i,
			    static_cast<uint8_t>((r.at + i) % 8)));
		cases.push_back(zero("os/string", r.at, r.len));
		cases.push_back(
		    cut("os/string", [=](size_t) { return r.at + r.len / 2; }));
		cases.push_back(cut("os/string", [=](size_t) { return r.at; }));
	}
	for (size_t at : {4, 8, 13, 28})
		cases.push_back(flip("os/string.check", at, 3));
	cases.push_back(cut("os/string.check", [](size_t n) { return n - 6; }));
	cases.push_back(remove("os/string"));
	cases.push_back(remove("os/string.check"));
	run_cases(cases);
}

TEST_F(DamageTest, DefinitionDamageIsAnsweredCorrectlyOrReported)
{
	std::vector<Case> cases;
	for (const char *meta : {"n/_metadata", "os/_metadata"}) {
		cases.push_back(remove(meta));
		cases.push_back(cut(meta, [](size_t n) { return n / 2; }));
		for (size_t at : {0, 5, 7, 12, 20})
			cases.push_back(flip(meta, at, 2));
	}
	run_cases(cases);
}

// What a power loss leaves besides torn records: a data file cut inside a
// page in use, files whose blocks read back as zeros or that were cut to
// nothing before their first write reached the disk, and the half-written
// copy of a column definition being replaced.
TEST_F(DamageTest, TornAndZeroFilledFilesAreAnsweredCorrectlyOrReported)
{
	std::vector<Case> cases;
	for (const char *slab : {"n/column", "os/column"}) {
		for (size_t at : {kPage + 64, 9 * kPage + 100, 19 * kPage + 1})
			cases.push_back(cut(slab, [=](size_t) { return at; }));
		cases.push_back(zero(slab, 5 * kPage, 8 * kPage));
	}
	for (const char *name :
	    {"n/_metadata", "os/_metadata", "os/string", "os/string.check"}) {
		cases.push_back(cut(name, [](size_t) { return 0; }));
		cases.push_back(zero(name, 0, 1 << 16));
	}
	for (const char *col : {"n", "os"})
		cases.push_back(Case{
		    std::string("leftover ") + col + "/_metadata.tmp",
		    [=](DamageTest *t) {
			    auto meta = read_file(
			        t->file(std::string(col) + "/_metadata"));
			    meta.resize(meta.size() / 3);
			    write_file(
			        t->file(std::string(col) + "/_metadata.tmp"),
			        meta);
		    }});
	run_cases(cases);
}

// A not-equal filter naming only unknown texts selects every row with a
// page, whether it comes first or after another filter.
TEST_F(DamageTest, NotEqualToUnknownTextsSelectsEveryRow)
{
	rvldb_error e = {};
	rvldb_test::Dbs dbs;
	rvldb *db = dbs.open(path, 0, &e);
	ASSERT_NE(db, nullptr);
	const char *nothing[] = {"no-such-text", "nor-this"};
	auto sb = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_ne(sb.get(), db, "os", nothing, 2, &e));
	EXPECT_EQ(rvldb_sb_popcount(sb.get()),
	    kRows + (kDictPageRows - kRows % kDictPageRows));
	ASSERT_TRUE(rvldb_u64_gt(sb.get(), db, "n", 0, &e));
	EXPECT_EQ(rvldb_sb_popcount(sb.get()), kRows);
	auto after = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_u64_gt(after.get(), db, "n", 0, &e));
	ASSERT_TRUE(rvldb_string_ne(after.get(), db, "os", nothing, 2, &e));
	EXPECT_EQ(rvldb_sb_popcount(after.get()), kRows);
}

} // namespace
