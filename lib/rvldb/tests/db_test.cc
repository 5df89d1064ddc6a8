/*
 * Exercises the database layer of rvldb through its C API: making, finding, removing, joining,
 * clearing, syncing and closing columns, and the text files that describe them on disk. Tests
 * built on the DbTest fixture share a temporary directory, a database path inside it, one error
 * record and an owner for the handles they open. Many of them change a database, then open the
 * same path again and check that the second handle agrees with what the first one left on disk.
 * Unlinked and closed columns are released late, so draining the deferred work before a reopen or
 * a descriptor count is part of the order several tests rely on. The write-back test also swaps a
 * global function pointer and must put it back.
 */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rvldb/slab.h"
#include "test_support.h"

namespace {

using rvldb_test::descriptors_open;
using rvldb_test::read_text;
using rvldb_test::TempDir;
using rvldb_test::write_text;

class DbTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		rvldb_test::init();
		path = dir.sub("db");
	}
	void
	TearDown() override
	{
		// Runs while the fixture's members still exist, so deferred releases finish before the
		// temporary directory is taken away.
		rvldb_test::drain_deferred();
	}

	// Opens the database at the current value of path, so a test can redirect it by assigning path
	// first. Calling it again gives a second handle on the same directory; on failure the reason
	// is left in e.
	rvldb *
	open(uint64_t flags = RVLDB_OPEN_RECOVER)
	{
		return dbs.open(path, flags, &e);
	}

	// Writes one column directory with the given metadata text.
	void
	column_with(const std::string &name, const std::string &metadata)
	{
		// The results are ignored because either directory may already exist. The parent has to
		// come first, since mkdir makes one level at a time.
		mkdir(path.c_str(), 0755);
		mkdir((path + "/" + name).c_str(), 0755);
		write_text(path + "/" + name + "/_metadata", metadata);
	}

	// Members are destroyed in reverse order, so dbs goes before the directory that its databases
	// live in.
	TempDir dir;
	std::string path;
	rvldb_error e = {};
	rvldb_test::Dbs dbs;
};

// Text followed by the line that checks it.
std::string
checked(const std::string &text)
{
	char line[32];
	// The checksum starts from ~0u and covers the text up to and including its last newline, but
	// not the check line itself. The line needs 16 bytes with its terminator: "check=", eight hex
	// digits, a newline and the null.
	snprintf(line, sizeof(line), "check=%08x\n",
	    rvldb_crc32c_sw(~0u, text.data(), text.size()));
	return text + line;
}

TEST_F(DbTest, CreatesDirectoryThenLoadsColumns)
{
	rvldb *db = open();
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(rvldb_column_count(db), 0u);
	ASSERT_TRUE(rvldb_column_open(db, "fingerprint", "sha256",
	    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE | RVLDB_OPEN_UNIQUE,
	    nullptr, &e))
	    << e.message;
	// Compares the whole file, so the order of the keys matters too. The option line is there
	// because of RVLDB_OPEN_UNIQUE; the next column is made without that flag and has none, while
	// its null tag still yields an empty "tag=" line.
	EXPECT_EQ(read_text(path + "/fingerprint/_metadata"),
	    checked("name=fingerprint\ntype=dictionary\ntag=sha256\n"
	            "version=1.41.22\ndictionary-version=1\noption=unique\n"));
	ASSERT_TRUE(rvldb_column_open(db, "count", nullptr, RVLDB_COLUMN_T_U64,
	    RVLDB_OPEN_CREATE, nullptr, &e));
	EXPECT_EQ(read_text(path + "/count/_metadata"),
	    checked("name=count\ntype=uint64\ntag=\nversion=1.41.22\n"
	            "dictionary-version=1\n"));
	// The column list names both with their definitions' checksums; no
	// chunk was synced yet.
	auto crc = [&](const std::string &name) {
		// This checksum is taken over the complete metadata file, check line included, unlike the
		// one inside that file. A change to the definition therefore also changes the column's
		// entry in the list.
		std::string m = read_text(path + "/" + name + "/_metadata");
		char hex[9];
		snprintf(hex, sizeof(hex), "%08x",
		    rvldb_crc32c_sw(~0u, m.data(), m.size()));
		return std::string(hex);
	};
	// The entry for count comes first although that column was made second, so the list does not
	// follow the order of creation.
	EXPECT_EQ(read_text(path + "/_columns"),
	    checked("column=count;uint64;" + crc("count") +
	        ";\ncolumn=fingerprint;dictionary;" + crc("fingerprint") +
	        ";\n"));
	// fingerprint, fingerprint;first_seen, fingerprint;original, count
	EXPECT_EQ(rvldb_column_count(db), 4u);
	EXPECT_NE(rvldb_column_get(db, "fingerprint;first_seen"), nullptr);
	EXPECT_STREQ(
	    rvldb_column_tag(db, "fingerprint;first_seen"), "unix_timestamp");

	// The second handle learns the columns only from the directory. Getting 4 again shows that the
	// two meta columns of the dictionary come back without having metadata files checked or
	// written by the test.
	rvldb *again = open();
	ASSERT_NE(again, nullptr) << e.message;
	EXPECT_EQ(rvldb_column_count(again), 4u);
	rvldb_column *fp = rvldb_column_get(again, "fingerprint");
	ASSERT_NE(fp, nullptr);
	EXPECT_STREQ(fp->tag, "sha256");
	// Nothing passed to this open mentions uniqueness, so the pointer can only be set because the
	// option was read back from the metadata.
	EXPECT_NE(fp->interface.string.unique, nullptr);
	EXPECT_EQ(rvldb_column_type_get(rvldb_column_get(again, "count")),
	    RVLDB_COLUMN_T_U64);
}

TEST_F(DbTest, ColumnOpenRules)
{
	rvldb *db = open();
	ASSERT_TRUE(rvldb_column_open(db, "a", nullptr, RVLDB_COLUMN_T_U32,
	    RVLDB_OPEN_CREATE, nullptr, &e));
	// Opening an existing column again with the same type and flags succeeds, so callers can
	// repeat their setup.
	EXPECT_TRUE(rvldb_column_open(db, "a", nullptr, RVLDB_COLUMN_T_U32,
	    RVLDB_OPEN_CREATE, nullptr, &e));
	EXPECT_FALSE(rvldb_column_open(db, "a", nullptr, RVLDB_COLUMN_T_U64,
	    RVLDB_OPEN_CREATE, nullptr, &e));
	EXPECT_STREQ(e.message, "column exists and is of a different type");
	// The error number carries the type that was asked for, uint64, and not the uint32 the column
	// already has.
	EXPECT_EQ(e.error, uint64_t{RVLDB_COLUMN_T_U64});
	ASSERT_TRUE(rvldb_column_open(db, "d", nullptr,
	    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e));
	// Uniqueness is part of a column's identity just like its type: adding the flag to an existing
	// plain dictionary is refused.
	EXPECT_FALSE(
	    rvldb_column_open(db, "d", nullptr, RVLDB_COLUMN_T_DICTIONARY,
	        RVLDB_OPEN_CREATE | RVLDB_OPEN_UNIQUE, nullptr, &e));
	EXPECT_STREQ(
	    e.message, "column exists and has different uniqueness attributes");
	// Left unset because the call has to fail before there is a row to report: "d" was made
	// without the unique flag.
	rvldb_id row;
	EXPECT_FALSE(rvldb_column_string_unique(
	    rvldb_column_get(db, "d"), &row, "x", &e));
	EXPECT_STREQ(e.message, "\"unique\" conversion unsupported");

	// Each entry breaks one rule and must produce exactly its message. The names with dots or
	// slashes matter because a column name becomes a directory name under the database path.
	struct {
		const char *name;
		rvldb_column_type type;
		uint64_t flags;
		const char *message;
	} refused[] = {
	    {"x", RVLDB_COLUMN_T_DATE, RVLDB_OPEN_CREATE,
	        "type not implemented"},
	    {"x;y", RVLDB_COLUMN_T_U8, RVLDB_OPEN_CREATE,
	        "can't open meta columns (columns with ';' included)"},
	    {"x", RVLDB_COLUMN_T_U8, 0,
	        "rvldb_column_open only allows to create new columns"},
	    {"..", RVLDB_COLUMN_T_U8, RVLDB_OPEN_CREATE, "invalid column name"},
	    {"../escape", RVLDB_COLUMN_T_U8, RVLDB_OPEN_CREATE,
	        "invalid column name"},
	    {"a/b", RVLDB_COLUMN_T_U8, RVLDB_OPEN_CREATE,
	        "invalid column name"},
	    {"", RVLDB_COLUMN_T_U8, RVLDB_OPEN_CREATE, "invalid column name"},
	};
	for (auto &r : refused) {
		EXPECT_FALSE(rvldb_column_open(
		    db, r.name, nullptr, r.type, r.flags, nullptr, &e));
		EXPECT_STREQ(e.message, r.message) << r.name;
	}
	// The path is "db" inside the temporary directory, so "../escape" would have landed beside it.
	// The refusal must come before a directory is made there.
	EXPECT_NE(access((dir.path() + "/escape").c_str(), F_OK), 0);
	// Only the fact that the option pointer is not null counts here; the value is not set.
	int dummy;
	EXPECT_FALSE(rvldb_column_open(db, "z", nullptr, RVLDB_COLUMN_T_U8,
	    RVLDB_OPEN_CREATE, &dummy, &e));
	EXPECT_STREQ(e.message, "option param not used");
	EXPECT_EQ(e.error, 22u);
}

TEST_F(DbTest, MetadataParsing)
{
	// "version=" takes 8 characters, so 246 times 'v' makes a line of 254 characters before the
	// newline. That is the longest line accepted; the next string has one more and is refused.
	std::string line254 =
	    "name=m\ntype=uint8\nversion=" + std::string(254 - 8, 'v') + "\n";
	std::string line255 =
	    "name=m\ntype=uint8\nversion=" + std::string(255 - 8, 'v') + "\n";
	// Options o0 to o15 fill the limit of 16 exactly; one more line goes over it.
	std::string options16, options17;
	for (int i = 0; i < 16; i++)
		options16 += "option=o" + std::to_string(i) + "\n";
	options17 = options16 + "option=last\n";
	// Pairs of cases sit on both sides of a limit, and the rest each spoil one line. An unknown
	// key is skipped and an empty tag is allowed, while a last line without its newline gets the
	// same message as one that is too long.
	struct {
		const char *what;
		std::string text;
		const char *message; // null: loads
	} cases[] = {
	    {"254 characters", line254, nullptr},
	    {"255 characters", line255, "long metadata line"},
	    {"no final newline", "name=m\ntype=uint8", "long metadata line"},
	    {"empty name", "name=\ntype=uint8\n", "metadata has empty tag"},
	    {"empty tag", "name=m\ntype=uint8\ntag=\n", nullptr},
	    {"unknown key", "name=m\nfoo=bar\ntype=uint8\n", nullptr},
	    {"16 options", "name=m\ntype=uint8\n" + options16, nullptr},
	    {"17 options", "name=m\ntype=uint8\n" + options17,
	        "metadata has too many options"},
	    {"no delimiter", "name=m\ntype\n",
	        "metadata line missing delimiter"},
	    {"unknown type", "name=m\ntype=float\n",
	        "metadata has unknown column type"},
	    {"bad version", "name=m\ntype=uint8\ndictionary-version=x\n",
	        "metadata has invalid version"},
	    {"no type", "name=m\n", "type not implemented"},
	    {"no name", "type=uint8\n", "metadata has no name"},
	    {"name differs", "name=other\ntype=uint8\n",
	        "metadata name does not match its directory"},
	};
	for (auto &c : cases) {
		// Each case gets its own directory, so a column left by the previous case cannot affect
		// the load. Both column_with and open work from path, which is why it is reassigned.
		TempDir fresh;
		path = fresh.sub("db");
		column_with("m", c.text);
		rvldb *db = open();
		if (c.message == nullptr) {
			ASSERT_NE(db, nullptr) << c.what << ": " << e.message;
			EXPECT_NE(rvldb_column_get(db, "m"), nullptr) << c.what;
		} else {
			// One bad metadata file fails the open of the whole database; the column is not just
			// left out.
			EXPECT_EQ(db, nullptr) << c.what;
			EXPECT_STREQ(e.message, c.message) << c.what;
		}
	}
}

TEST_F(DbTest, DirectoryWithoutMetadataIsSkipped)
{
	// Sets up two things a load has to pass over: a subdirectory without a _metadata file, and a
	// plain file beside the column directories.
	mkdir(path.c_str(), 0755);
	mkdir((path + "/leftover").c_str(), 0755);
	write_text(path + "/stray-file", "x");
	column_with("m", "name=m\ntype=bitmap\n");
	rvldb *db = open();
	ASSERT_NE(db, nullptr) << e.message;
	// Exactly one, because a bitmap brings no meta columns with it; a dictionary would have
	// counted as three.
	EXPECT_EQ(rvldb_column_count(db), 1u);
}

TEST_F(DbTest, UnlinkRemovesMetaAndJoinedColumnsByWholeName)
{
	rvldb *db = open();
	// One name is a prefix of the other, so removing "x" by comparing only the first characters
	// would also take "xy" and its meta columns.
	for (const char *n : {"x", "xy"})
		ASSERT_TRUE(rvldb_column_open(db, n, nullptr,
		    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e));
	ASSERT_NE(rvldb_column_get(db, "x;first_seen"), nullptr);
	ASSERT_TRUE(rvldb_column_unlink(db, rvldb_column_get(db, "x"), 0, &e))
	    << e.message;
	EXPECT_EQ(rvldb_column_get(db, "x"), nullptr);
	EXPECT_EQ(rvldb_column_get(db, "x;first_seen"), nullptr);
	EXPECT_EQ(rvldb_column_get(db, "x;original"), nullptr);
	EXPECT_NE(rvldb_column_get(db, "xy;first_seen"), nullptr);
	EXPECT_NE(rvldb_column_get(db, "xy;original"), nullptr);
	// Without its metadata the leftover directory is skipped by the next load, which is what keeps
	// "x" from coming back below.
	EXPECT_EQ(access((path + "/x/_metadata").c_str(), F_OK), -1);
	EXPECT_EQ(
	    access((path + "/x").c_str(), F_OK), 0); // the directory stays
	rvldb_test::drain_deferred();
	rvldb *again = open();
	ASSERT_NE(again, nullptr) << e.message;
	EXPECT_EQ(rvldb_column_get(again, "x"), nullptr);
	EXPECT_NE(rvldb_column_get(again, "xy"), nullptr);
}

// Lookups by name follow every change of the table: columns made, removed
// with their meta columns, made again under the same name with another
// type, and a reopen.
TEST_F(DbTest, ColumnsAreFoundByNameThroughAddsRemovalsAndReopens)
{
	rvldb *db = open();
	std::vector<std::string> names;
	// Each dictionary adds two meta columns, so the 40 names put 120 entries in the table, enough
	// for removals to happen among many neighbours.
	for (int i = 0; i < 40; i++)
		names.push_back("c" + std::to_string(i));
	for (const std::string &n : names)
		ASSERT_TRUE(rvldb_column_open(db, n.c_str(), nullptr,
		    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e))
		    << e.message;
	// Every third column goes, then comes back as a number column.
	for (size_t i = 0; i < names.size(); i += 3)
		ASSERT_TRUE(rvldb_column_unlink(
		    db, rvldb_column_get(db, names[i].c_str()), 0, &e));
	// Checks the table between removal and re-creation. The removed names must be gone with their
	// meta columns, and each survivor must be found under its own name, not merely found.
	for (size_t i = 0; i < names.size(); i++) {
		rvldb_column *c = rvldb_column_get(db, names[i].c_str());
		if (i % 3 == 0) {
			EXPECT_EQ(c, nullptr) << names[i];
			EXPECT_EQ(rvldb_column_get(
			              db, (names[i] + ";first_seen").c_str()),
			    nullptr);
		} else {
			ASSERT_NE(c, nullptr) << names[i];
			EXPECT_STREQ(c->name, names[i].c_str());
		}
	}
	// The directories of the removed columns may still be there, so creation has to cope with
	// them. The new type, uint32, shows whether a lookup finds the new column or a stale entry for
	// the old dictionary.
	for (size_t i = 0; i < names.size(); i += 3)
		ASSERT_TRUE(rvldb_column_open(db, names[i].c_str(), nullptr,
		    RVLDB_COLUMN_T_U32, RVLDB_OPEN_CREATE, nullptr, &e))
		    << e.message;
	// Run on the live handle and again on a reopened one, so the table kept up to date in memory
	// and the one built by loading must agree. An ASSERT that fails in here leaves only the
	// lambda, not the test.
	auto check = [&](rvldb *d) {
		for (size_t i = 0; i < names.size(); i++) {
			rvldb_column *c = rvldb_column_get(d, names[i].c_str());
			ASSERT_NE(c, nullptr) << names[i];
			EXPECT_STREQ(c->name, names[i].c_str());
			EXPECT_EQ(rvldb_column_type_get(c),
			    i % 3 == 0 ? RVLDB_COLUMN_T_U32
			               : RVLDB_COLUMN_T_DICTIONARY)
			    << names[i];
			EXPECT_EQ(rvldb_column_get(d,
			              (names[i] + ";first_seen").c_str()) !=
			        nullptr,
			    i % 3 != 0)
			    << names[i];
		}
		// Near misses: a prefix of every name, a name with a trailing space, and the empty string.
		// Only the full name may match.
		EXPECT_EQ(rvldb_column_get(d, "c"), nullptr);
		EXPECT_EQ(rvldb_column_get(d, "c1 "), nullptr);
		EXPECT_EQ(rvldb_column_get(d, ""), nullptr);
	};
	check(db);
	rvldb_test::drain_deferred();
	rvldb *again = open();
	ASSERT_NE(again, nullptr) << e.message;
	check(again);
}

TEST_F(DbTest, ClearSkipsMetaColumnsAndNamesTheFailure)
{
	rvldb *db = open();
	ASSERT_TRUE(rvldb_column_open(db, "d", nullptr,
	    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e));
	ASSERT_TRUE(rvldb_column_open(db, "n", nullptr, RVLDB_COLUMN_T_U16,
	    RVLDB_OPEN_CREATE, nullptr, &e));
	ASSERT_TRUE(rvldb_string_put(db, "d", "v", {3}, &e));
	ASSERT_TRUE(
	    rvldb_column_u16_put(rvldb_column_get(db, "n"), 9, {3}, &e));
	// Must be a writable buffer, as rvldb_clear puts the name of a column it could not clear here.
	char failed[8] = "unset";
	ASSERT_TRUE(rvldb_clear(failed, sizeof(failed), db, {3}, &e));
	// Starts as a non-null value that is never followed, so the null seen afterwards proves that
	// the call stored it. The number below starts at 1 for the same reason.
	char *text = reinterpret_cast<char *>(1);
	ASSERT_TRUE(rvldb_string_value(&text, db, "d", {3}, &e));
	EXPECT_EQ(text, nullptr);
	uint64_t v = 1;
	ASSERT_TRUE(rvldb_u64_value(&v, db, "n", {3}, &e));
	EXPECT_EQ(v, 0u);

	// A column whose type cannot clear: its name is reported.
	rvldb_column *n = rvldb_column_get(db, "n");
	// Takes the clear function away from this one column in memory, which makes a type that cannot
	// clear without needing a real one.
	n->interface.clear = nullptr;
	// A size of 2 is just enough for "n" and its terminator.
	EXPECT_FALSE(rvldb_clear(failed, 2, db, {3}, &e));
	EXPECT_STREQ(failed, "n");
	EXPECT_STREQ(e.message, "clear conversion unsupported");
}

// A closed database: its columns leave the table at once and are released
// (descriptors closed, files kept) only once the grace period has passed, so
// that a reader still holding a column reads on; nothing is added, removed
// or written under its path any more; and the directory opens again with
// everything synced before the close, joined columns included.
TEST_F(DbTest, CloseReleasesColumnsAfterTheGracePeriodAndKeepsTheFiles)
{
	rvldb *db = open();
	// A second database next to the first, to be the other side of the join.
	rvldb *issues = dbs.open(dir.sub("issues"), RVLDB_OPEN_RECOVER, &e);
	ASSERT_TRUE(db && issues) << e.message;
	ASSERT_TRUE(rvldb_column_open(db, "fp", nullptr,
	    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e));
	ASSERT_TRUE(rvldb_column_open(db, "n", nullptr, RVLDB_COLUMN_T_U64,
	    RVLDB_OPEN_CREATE, nullptr, &e));
	ASSERT_TRUE(rvldb_column_open(db, "odd", nullptr,
	    RVLDB_COLUMN_T_BITMAP, RVLDB_OPEN_CREATE, nullptr, &e));
	ASSERT_TRUE(rvldb_column_open(issues, "fp", nullptr,
	    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE | RVLDB_OPEN_UNIQUE,
	    nullptr, &e));
	ASSERT_TRUE(rvldb_column_open(issues, "state", nullptr,
	    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e));
	// Issue k holds "fk", and its state is "open" for even k: f2 and f4 are open, while f1, f3 and
	// f5 are closed.
	for (uint64_t k = 1; k <= 5; k++) {
		std::string f = "f" + std::to_string(k);
		ASSERT_TRUE(rvldb_string_put(issues, "fp", f.c_str(), {k}, &e));
		ASSERT_TRUE(rvldb_string_put(issues, "state",
		    k % 2 == 0 ? "open" : "closed", {k}, &e));
	}
	// After this, db offers the columns of issues under names such as "fp;issues;state", looked up
	// through the value of fp in the row.
	ASSERT_TRUE(rvldb_join(db, issues, "issues", "fp", &e)) << e.message;
	const uint64_t rows = 300;
	for (uint64_t r = 1; r <= rows; r++) {
		// Spreads the rows over the five issues: row 1 has f2, row 4 has f5 and row 5 has f1.
		std::string f = "f" + std::to_string(r % 5 + 1);
		ASSERT_TRUE(rvldb_string_put(db, "fp", f.c_str(), {r}, &e));
		ASSERT_TRUE(rvldb_column_u64_put(
		    rvldb_column_get(db, "n"), r * 7, {r}, &e));
		ASSERT_TRUE(rvldb_column_bitmap_put(
		    rvldb_column_get(db, "odd"), r % 2 == 1, {r}, &e));
	}
	// Both databases are synced before the close, since the values read back after reopening are
	// the ones that had been synced.
	ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e)) << e.message;
	ASSERT_TRUE(rvldb_sync(issues, 0, nullptr, nullptr, &e));
	ASSERT_GT(descriptors_open(path), 0u);
	ASSERT_GT(descriptors_open(dir.sub("issues")), 0u);
	std::string list = read_text(path + "/_columns");

	// A reader that found a column before the close.
	rvldb_column *held = rvldb_column_get(db, "n");
	rvldb_column *held_state = rvldb_column_get(db, "fp;issues;state");
	ASSERT_TRUE(held && held_state);
	rvldb_close(db);
	rvldb_close(issues);
	rvldb_close(db); // twice is harmless
	EXPECT_EQ(rvldb_column_count(db), 0u);
	for (const char *name : {"fp", "n", "odd", "fp;first_seen",
	         "fp;issues;state"})
		EXPECT_EQ(rvldb_column_get(db, name), nullptr) << name;
	EXPECT_EQ(rvldb_column_get(issues, "state"), nullptr);
	uint64_t v = 0;
	// Reads through the held column with no database given, as the name has already left the
	// table. Row 9 was stored as 9 * 7 = 63.
	ASSERT_TRUE(rvldb_column_u64_value(&v, nullptr, held, {9}, &e));
	EXPECT_EQ(v, 63u);
	char *s = nullptr;
	ASSERT_TRUE(
	    rvldb_column_string_value(&s, nullptr, held_state, {9}, &e));
	EXPECT_STREQ(s, "closed"); // row 9 has f5
	free(s);

	// Whatever would change the directory is refused.
	struct refusal {
		const char *what;
		bool ok;
	};
	// The calls run in order while the array is being filled, and only their results are kept for
	// the loop below. They must come before the drain because one of them still passes the held
	// column.
	const refusal refused[] = {
	    {"a column made", rvldb_column_open(db, "m", nullptr,
	                          RVLDB_COLUMN_T_U64, RVLDB_OPEN_CREATE,
	                          nullptr, &e)},
	    {"a column removed with its files",
	        rvldb_column_unlink(db, held, 1, &e)},
	    {"a load", rvldb_load(db, RVLDB_OPEN_RECOVER, &e)},
	    {"a join", rvldb_join(db, issues, "issues", "fp", &e)},
	};
	for (const refusal &r : refused)
		EXPECT_FALSE(r.ok) << r.what;
	// Syncing a closed database succeeds but writes nothing: the column list is compared below
	// with the copy taken before the close.
	EXPECT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e));
	EXPECT_EQ(access((path + "/m").c_str(), F_OK), -1);
	EXPECT_EQ(access((path + "/n/_metadata").c_str(), F_OK), 0);
	EXPECT_EQ(read_text(path + "/_columns"), list);

	// The grace period ends: every descriptor of both goes.
	EXPECT_GT(descriptors_open(path), 0u);
	// From here on held and held_state must not be used, because their columns have been released.
	// The count above zero just before shows that it was this step, and not the close, that shut
	// the descriptors.
	rvldb_test::drain_deferred();
	EXPECT_EQ(descriptors_open(path), 0u);
	EXPECT_EQ(descriptors_open(dir.sub("issues")), 0u);

	rvldb *again = open();
	rvldb *issues_again =
	    dbs.open(dir.sub("issues"), RVLDB_OPEN_RECOVER, &e);
	ASSERT_TRUE(again && issues_again) << e.message;
	EXPECT_FALSE(rvldb_corrupted(again, &e)) << e.message;
	// The join is made again on the new handles before its column is read in the loop.
	ASSERT_TRUE(rvldb_join(again, issues_again, "issues", "fp", &e));
	for (uint64_t r = 1; r <= rows; r++) {
		ASSERT_TRUE(rvldb_u64_value(&v, again, "n", {r}, &e));
		EXPECT_EQ(v, r * 7) << r;
		ASSERT_TRUE(rvldb_string_value(&s, again, "fp", {r}, &e));
		EXPECT_EQ(std::string(s != nullptr ? s : ""),
		    "f" + std::to_string(r % 5 + 1));
		// Each string read is the caller's to free, so it is released before s is used for the
		// next one.
		free(s);
		EXPECT_EQ(rvldb_bitmap_test(again, "odd", {r}, &e), r % 2 == 1);
		ASSERT_TRUE(rvldb_string_value(
		    &s, again, "fp;issues;state", {r}, &e));
		// Repeats the two mappings from the setup: row 9 has f5, which is odd and so "closed", and
		// row 1 has f2, which is "open".
		EXPECT_STREQ(s, (r % 5 + 1) % 2 == 0 ? "open" : "closed") << r;
		free(s);
	}
}

TEST_F(DbTest, Sequences)
{
	rvldb *db = open();
	rvldb_row_seq_set(db, {5}, 77);
	EXPECT_EQ(
	    rvldb_row_seq_get(db, {4101}), 77u); // rows 4096 apart share a slot
	EXPECT_TRUE(rvldb_row_seq_cmpxchg(db, {5}, 77, 78));
	// The slot holds 78 by now, so an exchange that still expects 77 must fail and leave it alone,
	// as the next line confirms.
	EXPECT_FALSE(rvldb_row_seq_cmpxchg(db, {5}, 77, 79));
	EXPECT_EQ(rvldb_row_seq_get(db, {5}), 78u);
	uint64_t a = rvldb_global_seq_alloc();
	// Holds only while nothing else allocates a sequence number between the two calls.
	EXPECT_EQ(rvldb_global_seq_get(), a);
	EXPECT_NE(a, 0u);
}

// The write-back of a test: fails with `msync_fails` while it is not 0,
// and records every range it was asked to write.
int msync_fails;
std::vector<void *> msync_asked;

int
msync_injected(void *address, size_t length, int flags)
{
	// Recorded before the failure is decided, so the list also has the attempts that were refused.
	// The test needs those to check that they are repeated.
	msync_asked.push_back(address);
	if (msync_fails != 0) {
		errno = msync_fails;
		return -1;
	}
	return ::msync(address, length, flags);
}

// A write-back the system refuses fails the sync, naming the column and the
// system's error, whatever the column's type and the kind of sync; the
// pages it left dirty are written back by the next sync, which succeeds.
TEST_F(DbTest, FailedWriteBackFailsTheSyncAndIsTriedAgain)
{
	struct fault_case {
		const char *name;
		rvldb_column_type type;
		unsigned flags;
		int error;
	};
	const fault_case cases[] = {
	    {"n", RVLDB_COLUMN_T_U64, 0, EIO},
	    {"odd", RVLDB_COLUMN_T_BITMAP, 0, ENOSPC},
	    {"fp", RVLDB_COLUMN_T_DICTIONARY, 0, EIO},
	    {"whole", RVLDB_COLUMN_T_U64, RVLDB_SYNC_CHUNKS, EIO},
	};
	// A destructor does the cleanup because a failed ASSERT returns from the test early. Otherwise
	// later tests would go on using the injected call and its error.
	struct restore {
		~restore()
		{
			rvldb_slab_msync_call = ::msync;
			msync_fails = 0;
		}
	} restored;
	rvldb_slab_msync_call = msync_injected;
	for (const fault_case &c : cases) {
		SCOPED_TRACE(c.name);
		rvldb *db = dbs.open(dir.sub(c.name), RVLDB_OPEN_RECOVER, &e);
		ASSERT_NE(db, nullptr) << e.message;
		ASSERT_TRUE(rvldb_column_open(db, c.name, nullptr, c.type,
		    RVLDB_OPEN_CREATE, nullptr, &e)) << e.message;
		rvldb_column *col = rvldb_column_get(db, c.name);
		// The dictionary gets only seven different texts, t0 to t6, over its 3000 rows; the other
		// types get a value computed from the row number.
		for (uint64_t r = 1; r <= 3000; r++) {
			bool ok = c.type == RVLDB_COLUMN_T_DICTIONARY
			    ? rvldb_string_put(db, c.name,
			          ("t" + std::to_string(r % 7)).c_str(), {r}, &e)
			    : c.type == RVLDB_COLUMN_T_BITMAP
			    ? rvldb_column_bitmap_put(col, r % 2 == 1, {r}, &e)
			    : rvldb_column_u64_put(col, r * 7, {r}, &e);
			ASSERT_TRUE(ok) << e.message;
		}

		// Set only after the column is made and filled, so that the sync is the step that meets
		// the error.
		msync_fails = c.error;
		msync_asked.clear();
		// Clears anything left by earlier calls, so the error and message checked next come from
		// this sync.
		e = {};
		EXPECT_FALSE(rvldb_sync(db, c.flags, nullptr, nullptr, &e));
		EXPECT_EQ(e.error, static_cast<uint64_t>(c.error));
		ASSERT_NE(e.message, nullptr);
		EXPECT_NE(std::string(e.message).find(c.name), std::string::npos)
		    << e.message;
		// Copied because the list is emptied before the next sync, whose addresses are compared
		// with these.
		std::vector<void *> failed = msync_asked;
		ASSERT_FALSE(failed.empty());

		msync_fails = 0;
		msync_asked.clear();
		EXPECT_TRUE(rvldb_sync(db, c.flags, nullptr, nullptr, &e))
		    << e.message;
		// The match is by start address, so it counts on the column's mappings staying where they
		// are between the two syncs.
		for (void *page : failed)
			EXPECT_NE(std::find(msync_asked.begin(), msync_asked.end(),
			              page),
			    msync_asked.end())
			    << "a page whose write-back failed was not tried again";
		msync_asked.clear();
		EXPECT_TRUE(rvldb_sync(db, c.flags, nullptr, nullptr, &e));
		// With no flags, a sync that follows a successful one has nothing dirty left and must not
		// ask for a write-back. The case with RVLDB_SYNC_CHUNKS is exempt from this check.
		if (c.flags == 0) {
			EXPECT_TRUE(msync_asked.empty()) << "written back twice";
		}
	}
}

TEST(DbTypes, NamesAndValueTypes)
{
	// RVLDB_COLUMN_T_COUNT is the answer for a name that is not known. "UINT8" shows that case
	// matters and "uint" that a prefix is not enough.
	struct {
		const char *name;
		rvldb_column_type type;
	} cases[] = {{"date", RVLDB_COLUMN_T_DATE},
	    {"dictionary", RVLDB_COLUMN_T_DICTIONARY},
	    {"uint128", RVLDB_COLUMN_T_U128}, {"uint64", RVLDB_COLUMN_T_U64},
	    {"uint8", RVLDB_COLUMN_T_U8}, {"bitmap", RVLDB_COLUMN_T_BITMAP},
	    {"uuid", RVLDB_COLUMN_T_UUID}, {"UINT8", RVLDB_COLUMN_T_COUNT},
	    {"uint", RVLDB_COLUMN_T_COUNT}};
	for (auto &c : cases)
		EXPECT_EQ(rvldb_type_from_string(c.name), c.type) << c.name;
	EXPECT_STREQ(rvldb_type_from_value(RVLDB_COLUMN_T_U16), "uint16");
	// In the other direction a value that is not a type gives null, so callers have to check
	// before using the name.
	EXPECT_EQ(rvldb_type_from_value(RVLDB_COLUMN_T_COUNT), nullptr);
}

} // namespace
