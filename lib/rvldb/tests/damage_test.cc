// Damaged database directories: every outcome must be either correct
// answers or damage reported (a failed open, an error, or the rows in
// rvldb_corrupted_rows), never a silently wrong answer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <tuple>

#include "rvldb/slab.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using rvldb_test::read_file;
using rvldb_test::rows_of;
using rvldb_test::write_file;

constexpr uint64_t kRows = 20001;
// One more row far away, alone in a later chunk of every data file.
constexpr uint64_t kFar = 5000000;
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
uint32_t
small_of(uint64_t row)
{
	return static_cast<uint32_t>(row % 1000) + 300;
}
// Every row the database holds: 0 to kRows - 1, and kFar (built once).
const std::vector<uint64_t> &
all_rows()
{
	static const std::vector<uint64_t> rows = [] {
		std::vector<uint64_t> v;
		for (uint64_t r = 0; r < kRows; r++)
			v.push_back(r);
		v.push_back(kFar);
		return v;
	}();
	return rows;
}
// The place of a held row among all_rows(), kRows for kFar; kRows + 1 for
// a row the database does not hold.
size_t
held_index(uint64_t row)
{
	return row < kRows ? row : row == kFar ? kRows : kRows + 1;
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
		make_pristine();
		// The fresh copies are made from a sparse copy: the database's own
		// files read as data from end to end.
		copy_sparse(pristine->sub("db"), pristine->sub("sparse"));
	}
	static void
	make_pristine()
	{
		rvldb_error e = {};
		rvldb_test::Dbs dbs;
		rvldb *db = dbs.open(pristine->sub("db"), 0, &e);
		ASSERT_NE(db, nullptr);
		ASSERT_TRUE(rvldb_column_open(db, "n", nullptr,
		    RVLDB_COLUMN_T_U64, RVLDB_OPEN_CREATE, nullptr, &e));
		ASSERT_TRUE(rvldb_column_open(db, "os", nullptr,
		    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e));
		ASSERT_TRUE(rvldb_column_open(db, "m", nullptr,
		    RVLDB_COLUMN_T_U32, RVLDB_OPEN_CREATE, nullptr, &e));
		rvldb_column *n = rvldb_column_get(db, "n");
		rvldb_column *os = rvldb_column_get(db, "os");
		rvldb_column *m = rvldb_column_get(db, "m");
		for (uint64_t r : all_rows()) {
			ASSERT_TRUE(
			    rvldb_column_u64_put(n, number_of(r), {r}, &e));
			ASSERT_TRUE(rvldb_column_string_put(
			    os, text_of(r).c_str(), {r}, &e));
			ASSERT_TRUE(
			    rvldb_column_u32_put(m, small_of(r), {r}, &e));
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
		copy_sparse(pristine->sub("sparse"), path);
	}
	// Copies a directory tree keeping the holes of its files (data files
	// are mostly reserved space), so a fresh copy costs the pages in use:
	// only the file's data extents are read, a megabyte at a time into one
	// buffer kept for every copy, and only their pages that are not all
	// zeros are written.
	static void
	copy_sparse(const std::string &from, const std::string &to)
	{
		fs::create_directory(to);
		for (auto &entry : fs::directory_iterator(from)) {
			std::string dst = to + "/" + entry.path().filename().string();
			if (entry.is_directory()) {
				copy_sparse(entry.path().string(), dst);
				continue;
			}
			int in = open(entry.path().c_str(), O_RDONLY);
			int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			ASSERT_GE(in, 0);
			ASSERT_GE(out, 0);
			const off_t size = lseek(in, 0, SEEK_END);
			ASSERT_GE(size, 0);
			for (off_t at = 0; at < size;) {
				off_t data = lseek(in, at, SEEK_DATA);
				if (data < 0)
					break; // only a hole is left
				off_t hole = lseek(in, data, SEEK_HOLE);
				ASSERT_GT(hole, data);
				copy_data(in, out, data, hole);
				at = hole;
			}
			ASSERT_EQ(ftruncate(out, size), 0);
			close(in);
			close(out);
		}
	}
	// Copies the bytes from `at` to `end` of in to out, leaving out the
	// pages that are all zeros.
	static void
	copy_data(int in, int out, off_t at, off_t end)
	{
		static const std::vector<uint8_t> zeros(kPage, 0);
		static std::vector<uint8_t> buffer(1 << 20);
		while (at < end) {
			size_t len = std::min(
			    buffer.size(), static_cast<size_t>(end - at));
			ASSERT_EQ(pread(in, buffer.data(), len, at),
			    static_cast<ssize_t>(len));
			for (size_t off = 0; off < len; off += kPage) {
				size_t n = std::min(kPage, len - off);
				if (memcmp(&buffer[off], zeros.data(), n) == 0)
					continue;
				off_t to = at + static_cast<off_t>(off);
				ASSERT_EQ(pwrite(out, &buffer[off], n, to),
				    static_cast<ssize_t>(n));
			}
			at += static_cast<off_t>(len);
		}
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
	// Rewrites the bytes of the file from `at` up to `len` of them (fewer
	// at its end) through fn, which is given them all at once, in place.
	void
	patch(const std::string &name, size_t at, size_t len,
	    const std::function<void(uint8_t *, size_t)> &fn)
	{
		int fd = open(file(name).c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		std::vector<uint8_t> b(len);
		ssize_t n = pread(fd, b.data(), len, static_cast<off_t>(at));
		if (n > 0) {
			fn(b.data(), static_cast<size_t>(n));
			ASSERT_EQ(pwrite(fd, b.data(), static_cast<size_t>(n),
			              static_cast<off_t>(at)),
			    n);
		}
		close(fd);
	}

	// Rewrites the type line of a column's definition. how: 0 leaves the
	// checksum line, 1 makes it fit the new text, 2 removes it.
	void
	retype(const std::string &col, const std::string &from,
	    const std::string &to, int how)
	{
		auto bytes = read_file(file(col + "/_metadata"));
		std::string text(bytes.begin(), bytes.end());
		size_t at = text.find("type=" + from + "\n");
		ASSERT_NE(at, std::string::npos);
		text.replace(at + 5, from.size(), to);
		size_t check = text.rfind("check=");
		ASSERT_NE(check, std::string::npos);
		if (how != 0)
			text.resize(check);
		if (how == 1) {
			char line[32];
			snprintf(line, sizeof(line), "check=%08x\n",
			    rvldb_crc32c_sw(~0u, text.data(), text.size()));
			text += line;
		}
		write_file(file(col + "/_metadata"),
		    std::vector<uint8_t>(text.begin(), text.end()));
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
		// A column the open left out (null) answers no row: each is wrong
		// unless reported. Each column is looked up once here, where
		// rvldb_u64_value and rvldb_string_value would for every row.
		rvldb_column *n = rvldb_column_get(db, "n");
		rvldb_column *os = rvldb_column_get(db, "os");
		rvldb_column *m = rvldb_column_get(db, "m");
		for (uint64_t r : all_rows()) {
			uint64_t v = 0;
			if (n == nullptr ||
			    !rvldb_column_u64_value(&v, nullptr, n, {r}, &e) ||
			    v != number_of(r))
				mismatch(r);
			char *s = nullptr;
			if (os == nullptr ||
			    !rvldb_column_string_value(
			        &s, nullptr, os, {r}, &e) ||
			    s == nullptr || text_of(r) != s)
				mismatch(r);
			free(s);
			rvldb_value w = {};
			if (m == nullptr ||
			    !rvldb_column_value_get(
			        &w, nullptr, m, {r}, 0, &e) ||
			    w.type.type != RVLDB_TYPE_U32 ||
			    w.value.u32 != small_of(r))
				mismatch(r);
		}
		auto compare =
		    [&](const std::function<bool(rvldb_sb *)> &filter,
		        const std::function<bool(uint64_t)> &want) {
			    auto sb = rvldb_test::make_sb();
			    if (!filter(sb.get()))
				    return; // an error is a report
			    // One bit per held row; the others are not asked.
			    std::vector<bool> got(kRows + 2, false);
			    for (uint64_t r : rows_of(sb.get()))
				    got[held_index(r)] = true;
			    for (uint64_t r : all_rows())
				    if (got[held_index(r)] != want(r))
					    mismatch(r);
		    };
		const char *linux_[] = {"linux"};
		const char *nothing[] = {"no-such-text"};
		if (os != nullptr) {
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
		if (n != nullptr)
			compare(
			    [&](rvldb_sb *sb) {
				    return rvldb_u64_gt(sb, db, "n", 70001, &e);
			    },
			    [](uint64_t r) { return number_of(r) > 70001; });
		// The count the damage report named: rows with a value over 1000.
		if (m != nullptr && m->interface.u32.gt != nullptr)
			compare(
			    [&](rvldb_sb *sb) {
				    return m->interface.u32.gt(sb, m->md, 1000, &e);
			    },
			    [](uint64_t r) { return small_of(r) > 1000; });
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
		for (uint64_t r : all_rows()) {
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
		        [&](uint8_t *b, size_t) { *b ^= uint8_t(1u << bit); });
	    }};
}

Case
zero(const char *name, size_t at, size_t len)
{
	return Case{std::string("zero ") + name + " @" + std::to_string(at) +
	        "+" + std::to_string(len),
	    [=](DamageTest *t) {
		    t->patch(name, at, len,
		        [](uint8_t *b, size_t n) { std::fill(b, b + n, 0); });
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
	// The column list's chunk maps tell chunks and pages lost from those
	// never written: a whole chunk or file cut or zeroed, the pages at the
	// end of a chunk zeroed.
	for (const char *slab : {"n/column", "os/column", "m/column"}) {
		cases.push_back(cut(slab, [](size_t n) { return n - 1; }));
		cases.push_back(cut(slab, [=](size_t) { return chunk + 1; }));
		cases.push_back(cut(slab, [=](size_t) { return 3 * kPage; }));
		cases.push_back(cut(slab, [=](size_t) { return chunk; }));
		cases.push_back(cut(slab, [=](size_t) { return 0; }));
		cases.push_back(zero(slab, chunk, chunk));
		cases.push_back(zero(slab, 0, chunk));
		cases.push_back(zero(slab, 19 * kPage, chunk - 19 * kPage));
		cases.push_back(remove(slab));
	}
	for (const char *slab : {"n/column", "os/column"}) {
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
	for (const char *meta : {"n/_metadata", "os/_metadata", "m/_metadata"}) {
		cases.push_back(remove(meta));
		cases.push_back(cut(meta, [](size_t n) { return n / 2; }));
		for (size_t at : {0, 5, 7, 12, 20})
			cases.push_back(flip(meta, at, 2));
	}
	// Another type written in: as it is, with its checksum line made to
	// fit, and with that line removed (as files written before it read).
	for (int how = 0; how < 3; how++)
		for (auto [col, from, to] :
		    {std::tuple{"m", "uint32", "uint8"},
		        std::tuple{"n", "uint64", "uint32"},
		        std::tuple{"os", "dictionary", "uint32"}})
			cases.push_back(Case{std::string("retype ") + col + " " +
			        std::to_string(how),
			    [=](DamageTest *t) {
				    t->retype(col, from, to, how);
			    }});
	// The column list itself.
	cases.push_back(remove("_columns"));
	cases.push_back(cut("_columns", [](size_t n) { return n / 2; }));
	for (size_t at : {0, 9, 14, 30})
		cases.push_back(flip("_columns", at, 1));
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
	    kRows + (kDictPageRows - kRows % kDictPageRows) + kDictPageRows);
	ASSERT_TRUE(rvldb_u64_gt(sb.get(), db, "n", 0, &e));
	EXPECT_EQ(rvldb_sb_popcount(sb.get()), kRows + 1);
	auto after = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_u64_gt(after.get(), db, "n", 0, &e));
	ASSERT_TRUE(rvldb_string_ne(after.get(), db, "os", nothing, 2, &e));
	EXPECT_EQ(rvldb_sb_popcount(after.get()), kRows + 1);
}

// What the column list tells from "never written": a chunk cut or zeroed
// away, a definition removed or given another type, the list itself
// removed. Without a recovery mode the open fails with the loss named; with
// one the database opens, says it is damaged and reports the rows (the far
// row, alone in its chunk, among them); recover mode reports them again at
// every open until a repaired sync accepts the loss.
TEST_F(DamageTest, ListTellsLostFromNeverWritten)
{
	enum { kData, kDefinition, kList };
	struct {
		const char *what;
		std::function<void(DamageTest *)> damage;
		const char *message;
		int kind;
	} cases[] = {
	    {"cut at the chunk boundary",
	        [](DamageTest *t) {
		        fs::resize_file(t->file("n/column"), 4 << 20);
	        },
	        "column data lost", kData},
	    {"second chunk zeroed",
	        [](DamageTest *t) {
		        t->patch("m/column", 4 << 20, 4 << 20,
		            [](uint8_t *b, size_t n) { std::fill(b, b + n, 0); });
	        },
	        "column data lost", kData},
	    {"definition removed",
	        [](DamageTest *t) { unlink(t->file("m/_metadata").c_str()); },
	        "column lost", kDefinition},
	    {"retyped", [](DamageTest *t) { t->retype("m", "uint32", "uint8", 0); },
	        "column metadata damaged", kDefinition},
	    {"retyped, checksum fitted",
	        [](DamageTest *t) { t->retype("m", "uint32", "uint8", 1); },
	        "column metadata damaged", kDefinition},
	    {"retyped, checksum removed",
	        [](DamageTest *t) { t->retype("m", "uint32", "uint8", 2); },
	        "column metadata damaged", kDefinition},
	    {"list removed",
	        [](DamageTest *t) { unlink(t->file("_columns").c_str()); },
	        "column list lost", kList},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (unsigned mode : kModes) {
			SCOPED_TRACE(mode_name(mode));
			fresh();
			c.damage(this);
			rvldb_error e = {};
			if (mode == 0) {
				rvldb_test::Dbs dbs;
				EXPECT_EQ(dbs.open(path, 0, &e), nullptr);
				EXPECT_STREQ(e.message, c.message);
				continue;
			}
			Outcome o = check(mode);
			ASSERT_TRUE(o.opened) << o.message;
			EXPECT_TRUE(o.reported);
			EXPECT_EQ(o.unreported, 0u);
			rvldb_test::Dbs dbs;
			rvldb *db = dbs.open(path, mode, &e);
			ASSERT_NE(db, nullptr);
			auto bad = rvldb_test::make_sb();
			ASSERT_TRUE(rvldb_corrupted_rows(db, bad.get(), &e));
			// A lost list loses no rows; the rows of the others are known.
			EXPECT_EQ(rvldb_sb_test(bad.get(), kFar), c.kind != kList);
			if (c.kind == kDefinition) {
				// Opening the column with its type again, as its owner does
				// at start, writes its definition anew over the data.
				ASSERT_TRUE(rvldb_column_open(db, "m", nullptr,
				    RVLDB_COLUMN_T_U32, RVLDB_OPEN_CREATE, nullptr, &e))
				    << e.message;
				rvldb_value v = {};
				ASSERT_TRUE(rvldb_column_value_get(&v, nullptr,
				    rvldb_column_get(db, "m"), {kFar}, 0, &e));
				EXPECT_EQ(v.value.u32, small_of(kFar));
				// Its rows are whole again: the next open finds nothing.
				ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e));
				Outcome again = check(0);
				EXPECT_TRUE(again.opened) << again.message;
				EXPECT_EQ(again.wrong, 0u);
				continue;
			}
			if (mode != RVLDB_OPEN_RECOVER || c.kind == kList)
				continue;
			// Reported again until a repaired sync accepts the loss.
			ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e));
			{
				rvldb_test::Dbs again;
				rvldb *db2 = again.open(path, mode, &e);
				ASSERT_NE(db2, nullptr);
				EXPECT_TRUE(rvldb_corrupted(db2, &e));
			}
			ASSERT_TRUE(rvldb_sync(
			    db, RVLDB_SYNC_REPAIRED, nullptr, nullptr, &e));
			EXPECT_FALSE(rvldb_corrupted(db, &e));
			rvldb_test::Dbs after;
			EXPECT_NE(after.open(path, 0, &e), nullptr) << e.message;
		}
	}
}

// A database written before the column list and the definitions' checksum
// lines opens as it always did, in every mode, and gains the list at its
// next sync.
TEST_F(DamageTest, DatabaseWithoutListOpensAsBefore)
{
	unlink(file("_columns").c_str());
	for (const char *col : {"n", "os", "m"}) {
		auto bytes = read_file(file(std::string(col) + "/_metadata"));
		std::string text(bytes.begin(), bytes.end());
		text.resize(text.rfind("check="));
		write_file(file(std::string(col) + "/_metadata"),
		    std::vector<uint8_t>(text.begin(), text.end()));
	}
	for (unsigned mode : kModes) {
		SCOPED_TRACE(mode_name(mode));
		Outcome o = check(mode);
		ASSERT_TRUE(o.opened) << o.message;
		EXPECT_FALSE(o.reported);
		EXPECT_EQ(o.wrong, 0u);
	}
	rvldb_error e = {};
	{
		rvldb_test::Dbs dbs;
		rvldb *db = dbs.open(path, 0, &e);
		ASSERT_NE(db, nullptr);
		ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e));
	}
	EXPECT_TRUE(fs::exists(file("_columns")));
	// From now on a lost chunk is told from one never written.
	fs::resize_file(file("n/column"), 4 << 20);
	rvldb_test::Dbs dbs;
	EXPECT_EQ(dbs.open(path, 0, &e), nullptr);
	EXPECT_STREQ(e.message, "column data lost");
}

} // namespace
