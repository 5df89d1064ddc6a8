// The symbol, missing-symbol and archive indexes: one load each, write
// through to symbols.db, and missing symbols carried by the private journal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/pu.h"
#include "objstore/journal.h"
#include "symstore_env.h"

using namespace rvl_test;

namespace {

// Opens a connection of its own, so the store's indexes are not told of what it changes. It
// returns void because ASSERT needs that.
void
sql_exec(const std::string &db, const std::string &sql)
{
	sqlite3 *h = nullptr;
	ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
	char *msg = nullptr;
	// The message stays null on success, and a null pointer must not be streamed, hence the choice
	// below; sqlite3_free accepts null.
	EXPECT_EQ(
	    sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
	    << (msg != nullptr ? msg : "");
	sqlite3_free(msg);
	sqlite3_close(h);
}

// Serves the three index lists alike, since their entries are all linked through next. It takes no
// lock, so call it only when nothing else is changing the list.
template <typename Entry>
size_t
length(Entry *head)
{
	size_t n = 0;
	for (; head != nullptr; head = head->next)
		n++;
	return n;
}

// Builds a one-entry list and inserts it, which updates both the index and symbols.db. The file
// size is ten times the archive id, so a row shows which upload wrote it: archive 2 leaves 20.
bool
add_symbol(rvl_symdb_t *db, const char *tag, const char *file, const char *id,
    int64_t archive_id, rvl_error_t *e)
{
	mox_symbol_object_t t = {};
	t.tag = const_cast<char *>(tag);
	t.debug_file = const_cast<char *>(file);
	t.debug_id = const_cast<char *>(id);
	t.symbol_file = const_cast<char *>("x.symb");
	t.archive_id = archive_id;
	t.file_size = 10 * archive_id;
	rvl_symbol_object_list_t list = {};
	if (!rvl_symbol_object_new(&list, &t, e))
		return false;
	return rvl_symbol_insert(db->source, &db->cache, &list, e);
}

// Reports one crash that lacked the given symbols. This reaches the index and the private journal
// only; the table changes when rvl_symdb_pms_read() applies the record.
bool
crash_misses(
    rvl_symdb_t *db, int64_t timestamp, const char *file, const char *id)
{
	rvl_error_t e;
	rvl_missing_symbol_object_list_t list = {};
	list.head = rvl_missing_symbol_object_new(timestamp, file, id, &e);
	EXPECT_NE(list.head, nullptr);
	bool ok = rvl_missing_symbol_add(db, &list, &e);
	EXPECT_TRUE(ok) << rvl_error_message(&e);
	return ok;
}

// Shared by the test and its units. The pointer and the unit count are set before any unit is sent
// work and only read afterwards; the counters are atomic because the units change them together.
struct Shared {
	rvl_symdb_t *db;
	std::atomic<int> ready{0}, done{0}, failed{0};
	int units;
};

void *
load_all(rvl_pu_task_t *, void *cl)
{
	auto *s = static_cast<Shared *>(cl);
	s->ready++;
	// Holds each unit until all have arrived, so that their first refreshes overlap. The units
	// field must equal the number of units given this task, or the loop never ends.
	while (s->ready < s->units)
		;
	rvl_error_t e;
	// Stops at the first index that fails, so a unit adds at most one to the failure count.
	if (!rvl_symbol_refresh(s->db->source, &s->db->cache, &e) ||
	    !rvl_missing_symbol_refresh(s->db->source, &s->db->ms_cache, &e) ||
	    !rvl_symbol_archive_refresh(
	        s->db->source, &s->db->archive_cache, &e))
		s->failed++;
	// Raised last, because the test waits for done and then reads failed.
	s->done++;
	return nullptr;
}

TEST(SymbolIndexes, LoadedOnceUnderConcurrentFirstUse)
{
	rvl_project_t *p = make_project(201, "indexes");
	ASSERT_NE(p, nullptr);
	std::string dbpath = db_path_of(p);
	// A null id lets SQLite assign the row's key. The rows go in before the symdb is reopened, so
	// they are there for its first load.
	sql_exec(dbpath,
	    "INSERT INTO symbol VALUES "
	    "(0,0,NULL,'anon','a.so','A1','a.so.symb',7,1,2,3,4);"
	    "INSERT INTO symbol VALUES "
	    "(0,0,NULL,'anon','b.so','B1','b.so.symb',8,1,2,3,4);"
	    "INSERT INTO missing_symbol VALUES (0,0,NULL,100,'c.so','C1');"
	    "INSERT INTO archive VALUES (0,0,7,'anon',5,6,0,1,0,0,NULL);"
	    "INSERT INTO archive VALUES "
	    "(0,0,8,'anon',5,6,1,0,0,1,X'6F6F7073006E6F00');");
	rvl_symdb_t *db = reopen_symdb(p);
	ASSERT_NE(db, nullptr);

	constexpr int kUnits = 4;
	Shared s;
	s.db = db;
	s.units = kUnits;
	rvl_pu_group_t *g = rvl_pu_group_spawn(nullptr, nullptr, kUnits, 0,
	    RVL_PU_F_EPOLL | RVL_PU_F_SMR, "object/index");
	ASSERT_NE(g, nullptr);
	for (int i = 0; i < kUnits; i++)
		rvl_pu_send(g->active[i], load_all, &s, nullptr);
	ASSERT_TRUE(RunUntil([&] { return s.done == kUnits; }, 60000));
	EXPECT_EQ(s.failed, 0);
	EXPECT_EQ(length(db->cache.list.load()), 2u);
	EXPECT_EQ(length(db->ms_cache.list.load()), 1u);
	// Archives have no duplicate check: a second load would show twice.
	EXPECT_EQ(length(db->archive_cache.list.load()), 2u);
	// The row for 8 was inserted after the one for 7 and comes first, as loading puts each entry
	// at the head of the list.
	rvl_symbol_archive_object_t *a = db->archive_cache.list.load();
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->object.oid, 8);
	// The errors field holds several texts, each ended by a zero byte, so both sides are built
	// with an explicit length; without it the literal would stop after "oops".
	EXPECT_EQ(
	    std::string((char *)a->object.errors.data, a->object.errors.length),
	    std::string("oops\0no\0", 8));

	// Later rows in SQLite are not read again while the process runs.
	sql_exec(dbpath,
	    "INSERT INTO archive VALUES (0,0,9,'anon',5,6,0,1,0,0,NULL);");
	rvl_error_t e;
	// Success here means the index is already loaded, not that the table was read again: the row
	// for 9 stays out and the length remains 2.
	EXPECT_TRUE(
	    rvl_symbol_archive_refresh(db->source, &db->archive_cache, &e));
	EXPECT_EQ(length(db->archive_cache.list.load()), 2u);
	rvl_missing_symbol_object_t *m =
	    rvl_missing_symbol_lookup(&db->ms_cache, "c.so", "C1");
	ASSERT_NE(m, nullptr);
	// An entry that came from the table is marked as stored from the start.
	EXPECT_EQ(m->flag.load(), RVL_MISSING_SYMBOL_F_STORED);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(SymbolIndexes, BadRowsStopTheLoadOnce)
{
	rvl_project_t *p = make_project(202, "badrows");
	ASSERT_NE(p, nullptr);
	std::string dbpath = db_path_of(p);
	// Another writer's table without the NOT NULL constraints.
	sql_exec(dbpath,
	    "DROP TABLE symbol; CREATE TABLE symbol(__create integer, "
	    "__modify integer, id integer PRIMARY KEY, tag text, debug_file "
	    "text, "
	    "debug_id text, symbol_file text, archive_id integer, file_size "
	    "integer, "
	    "upload_time integer, extract_time integer, convert_time integer);"
	    "INSERT INTO symbol VALUES "
	    "(0,0,NULL,'anon',NULL,'A1','a.symb',1,1,1,1,1);");
	// Reopened so that the index has not yet been loaded when the altered table is read.
	rvl_symdb_t *db = reopen_symdb(p);
	ASSERT_NE(db, nullptr);
	rvl_error_t e;
	EXPECT_FALSE(rvl_symbol_refresh(db->source, &db->cache, &e));
	EXPECT_STREQ(rvl_error_message(&e),
	    "invalid column specification for debug_file");
	// The load is attempted once and its failure reported once. A later call returns true without
	// trying again, so this result does not prove that the rows were read.
	EXPECT_TRUE(rvl_symbol_refresh(db->source, &db->cache, &e));
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(SymbolIndexes, SymbolsWriteThrough)
{
	rvl_project_t *p = make_project(203, "symbols");
	ASSERT_NE(p, nullptr);
	rvl_symdb_t *db = p->symdb;
	std::string dbpath = db_path_of(p);
	rvl_error_t e;
	ASSERT_TRUE(add_symbol(db, "anon", "libfoo.so", "X1", 1, &e))
	    << rvl_error_message(&e);
	std::vector<std::string> first =
	    sql_rows(dbpath, "SELECT id FROM symbol");
	ASSERT_EQ(first.size(), 1u);
	// The same tag, file and identifier: the row keeps its id, the upload's
	// numbers replace the old ones.
	ASSERT_TRUE(add_symbol(db, "anon", "libfoo.so", "X1", 2, &e))
	    << rvl_error_message(&e);
	// The second upload had archive id 2 and so size 20. An unchanged id shows that the row was
	// updated in place, not deleted and inserted anew.
	EXPECT_EQ(
	    sql_rows(dbpath, "SELECT id, archive_id, file_size FROM symbol"),
	    std::vector<std::string>{first[0] + "|2|20"});
	// Tags are case-sensitive.
	ASSERT_TRUE(add_symbol(db, "Release", "libfoo.so", "X1", 3, &e));
	ASSERT_TRUE(add_symbol(db, "release", "libfoo.so", "X1", 4, &e));
	EXPECT_EQ(sql_rows(dbpath, "SELECT tag FROM symbol ORDER BY id"),
	    (std::vector<std::string>{"anon", "Release", "release"}));
	EXPECT_NE(rvl_symbol_lookup(&db->cache, "release", "libfoo.so", "X1"),
	    nullptr);
	// Both "Release" and "release" are stored, but neither answers for a third spelling.
	EXPECT_EQ(rvl_symbol_lookup(&db->cache, "RELEASE", "libfoo.so", "X1"),
	    nullptr);

	// Required texts.
	EXPECT_FALSE(add_symbol(db, "anon", "", "X9", 5, &e));
	EXPECT_STREQ(
	    rvl_error_message(&e), "required field [debug_file] missing");
	EXPECT_EQ(sql_rows(dbpath, "SELECT count(*) FROM symbol"),
	    std::vector<std::string>{"3"});

	// Archives: a keyless table, each write adds a row, and all come back.
	std::string upload = std::string(db->sym_root) + "/upload.zip";
	write_file(upload, "zipzip");
	// Creating the object takes the file's size and puts it at the head of the index as queued.
	// Nothing is written to the table until the insert below.
	rvl_symbol_archive_object_t *a = rvl_symbol_archive_object_create(
	    &db->archive_cache, upload.c_str(), 0x42, "anon", &e);
	ASSERT_NE(a, nullptr) << rvl_error_message(&e);
	EXPECT_EQ(a->object.status, RVL_SYMBOL_ARCHIVE_STATUS_QUEUED);
	EXPECT_EQ(a->object.file_size, 6);
	EXPECT_EQ(db->archive_cache.list.load(), a);
	// A file that cannot be examined gives no object at all, only the error.
	EXPECT_EQ(rvl_symbol_archive_object_create(
	              &db->archive_cache, "/nonexistent/upload", 1, "anon", &e),
	    nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "failed to stat archive");
	a->object.status = RVL_SYMBOL_ARCHIVE_STATUS_SUCCEEDED;
	a->object.num_new = 1;
	ASSERT_TRUE(
	    rvl_symbol_archive_insert(db->source, &db->archive_cache, a, &e))
	    << rvl_error_message(&e);
	// The same object is written again on purpose: with no key to match, the table takes a second
	// row.
	ASSERT_TRUE(
	    rvl_symbol_archive_insert(db->source, &db->archive_cache, a, &e));
	// The oid 0x42 reads back as 66 in decimal, and the succeeded status is stored as 0.
	EXPECT_EQ(sql_rows(dbpath,
	              "SELECT oid, tag, status, num_new, errors FROM archive"),
	    (std::vector<std::string>{"66|anon|0|1|", "66|anon|0|1|"}));
	db = reopen_symdb(p);
	ASSERT_NE(db, nullptr);
	ASSERT_TRUE(
	    rvl_symbol_archive_refresh(db->source, &db->archive_cache, &e));
	// Both identical rows return as entries of their own, since loading does not look for
	// duplicates.
	EXPECT_EQ(length(db->archive_cache.list.load()), 2u);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(MissingSymbols, EarliestCrashTimeReachesTheTableThroughTheJournal)
{
	rvl_project_t *p = make_project(204, "missing");
	ASSERT_NE(p, nullptr);
	rvl_symdb_t *db = p->symdb;
	std::string dbpath = db_path_of(p);

	// Times are compared with the value in the index, which stays at 100 until the journal is
	// read. So 50 and 70 are each journalled, although 70 is later than 50, and 120 is not.
	ASSERT_TRUE(crash_misses(db, 100, "libfoo.so", "X"));
	ASSERT_TRUE(crash_misses(db, 50, "libfoo.so", "X"));
	ASSERT_TRUE(crash_misses(db, 70, "libfoo.so", "X"));
	ASSERT_TRUE(crash_misses(db, 120, "libfoo.so", "X")); // later: nothing
	rvl_missing_symbol_object_t *m =
	    rvl_missing_symbol_lookup(&db->ms_cache, "libfoo.so", "X");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->object.timestamp.load(), 100);
	// With no flag set, the entry is known in memory but neither stored in the table nor resolved.
	EXPECT_EQ(m->flag.load(), 0u);
	EXPECT_EQ(sql_rows(dbpath, "SELECT count(*) FROM missing_symbol"),
	    std::vector<std::string>{"0"});

	// Applies the records for 100, 50 and 70 and keeps the smallest time, so the row and the entry
	// both end at 50.
	EXPECT_EQ(rvl_symdb_pms_read(db), 3u);
	EXPECT_EQ(
	    sql_rows(dbpath,
	        "SELECT timestamp, debug_file, debug_id FROM missing_symbol"),
	    std::vector<std::string>{"50|libfoo.so|X"});
	EXPECT_EQ(m->object.timestamp.load(), 50);
	EXPECT_EQ(m->flag.load(), RVL_MISSING_SYMBOL_F_STORED);
	EXPECT_EQ(rvl_symdb_pms_read(db), 0u);

	// Its symbols arrive: the row goes, the entry stays resolved, and a
	// later crash journals nothing new.
	rvl_error_t e;
	// The file and identifier match the missing entry, which is what ties the stored symbol to it.
	ASSERT_TRUE(add_symbol(db, "anon", "libfoo.so", "X", 9, &e))
	    << rvl_error_message(&e);
	EXPECT_EQ(sql_rows(dbpath, "SELECT count(*) FROM missing_symbol"),
	    std::vector<std::string>{"0"});
	EXPECT_EQ(m->flag.load(),
	    RVL_MISSING_SYMBOL_F_STORED | RVL_MISSING_SYMBOL_F_RESOLVED);
	// The index now holds 50, so a crash at 60 is not earlier and writes no record.
	ASSERT_TRUE(crash_misses(db, 60, "libfoo.so", "X"));
	EXPECT_EQ(rvl_symdb_pms_read(db), 0u);
	// Time 10 is earlier than 50 and is journalled even though the entry is resolved. The reader
	// then counts the record but adds no row.
	ASSERT_TRUE(crash_misses(db, 10, "libfoo.so", "X"));
	EXPECT_EQ(rvl_symdb_pms_read(db), 1u); // applied as dropped: resolved
	EXPECT_EQ(sql_rows(dbpath, "SELECT count(*) FROM missing_symbol"),
	    std::vector<std::string>{"0"});

	// Records not applied before a stop are applied at the next opening.
	ASSERT_TRUE(crash_misses(db, 30, "libbar.so", "Y"));
	// No read was made since the last crash, so the row found below can only come from the
	// reopening.
	db = reopen_symdb(p);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(sql_rows(dbpath,
	              "SELECT timestamp, debug_file FROM missing_symbol"),
	    std::vector<std::string>{"30|libbar.so"});
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(MissingSymbols, ReaderAppliesAtMostOneBatchPerRun)
{
	rvl_project_t *p = make_project(205, "batches");
	ASSERT_NE(p, nullptr);
	rvl_symdb_t *db = p->symdb;
	rvl_error_t e;
	rvl_missing_symbol_object_list_t list = {};
	for (int i = 0; i < 3000; i++) {
		std::string id = "ID" + std::to_string(i);
		rvl_missing_symbol_object_t *m = rvl_missing_symbol_object_new(
		    1000 + i, "lib.so", id.c_str(), &e);
		ASSERT_NE(m, nullptr);
		// Entries are linked in at the head, so the list runs from the newest identifier to the
		// oldest. Each identifier is different, so each entry needs a record of its own.
		m->next = list.head;
		list.head = m;
	}
	ASSERT_TRUE(rvl_missing_symbol_add(db, &list, &e))
	    << rvl_error_message(&e);
	// The call takes over the entries and empties the caller's list, so they must not be used or
	// released here afterwards.
	EXPECT_EQ(list.head, nullptr);
	// A run applies at most 1024 records: 3000 are done as 1024, 1024 and 952, and a fourth run
	// finds none.
	EXPECT_EQ(rvl_symdb_pms_read(db), 1024u);
	EXPECT_EQ(rvl_symdb_pms_read(db), 1024u);
	EXPECT_EQ(rvl_symdb_pms_read(db), 952u);
	EXPECT_EQ(rvl_symdb_pms_read(db), 0u);
	EXPECT_EQ(
	    sql_rows(db_path_of(p), "SELECT count(*) FROM missing_symbol"),
	    std::vector<std::string>{"3000"});
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

// Withdraws p for its deletion (its store set aside, its records kept):
// where `path`, in its store, went; "" when it was not set aside.
std::string
withdrawn_to(rvl_project_t *p, const std::string &path)
{
	// The withdrawal has to come first, as it is what moves the store, and p must not be deleted
	// yet because its name is needed to find the new place.
	EXPECT_TRUE(rvl_project_withdraw(p));
	return set_aside_path(path, "alpha", p->name);
}

// This process's descriptors open on files below dir.
size_t
open_below(const std::string &dir)
{
	size_t n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return 0;
	while (struct dirent *e = readdir(d)) {
		char target[4096];
		// The entries "." and ".." are no links: readlink fails for them with -1 and the length
		// test below skips them.
		std::string link = std::string("/proc/self/fd/") + e->d_name;
		ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
		// readlink adds no terminator, so the target is built from its length. The search at
		// position 0 is a prefix test, and the added slash keeps a directory from matching another
		// whose name merely begins the same way.
		if (len > 0 &&
		    std::string(target, (size_t)len).rfind(dir + "/", 0) == 0)
			n++;
	}
	closedir(d);
	return n;
}

// Only the most recently used private journals stay open: one that was
// closed in between loses none of its records and does not apply again
// what its reader applied before.
TEST(MissingSymbols, PrivateJournalsOpenAtOnceAreBounded)
{
	rvl_symdb_pms_open_max_set(1);
	rvl_project_t *a = make_project(207, "jfirst");
	rvl_project_t *b = make_project(208, "jsecond");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// The paths are copied because the journals move away later, and the old places are still
	// needed for the checks.
	std::string ja = a->symdb->pms_jpath, jb = b->symdb->pms_jpath;
	// b opened last: a's journal is closed.
	EXPECT_EQ(open_below(ja), 0u);
	EXPECT_GT(open_below(jb), 0u);

	// Writing to a opens its journal again and, with room for only one, closes b's.
	ASSERT_TRUE(crash_misses(a->symdb, 10, "liba.so", "A1"));
	EXPECT_GT(open_below(ja), 0u);
	EXPECT_EQ(open_below(jb), 0u);
	// The writes alternate so that each journal is closed between its two records.
	ASSERT_TRUE(crash_misses(b->symdb, 20, "libb.so", "B1"));
	ASSERT_TRUE(crash_misses(a->symdb, 30, "liba.so", "A2"));
	ASSERT_TRUE(crash_misses(b->symdb, 40, "libb.so", "B2"));
	EXPECT_EQ(open_below(ja), 0u);

	// Reading both in turn makes each reopen once more. The zero results that follow show that a
	// reader's position outlasts the closing.
	EXPECT_EQ(rvl_symdb_pms_read(a->symdb), 2u);
	EXPECT_EQ(rvl_symdb_pms_read(b->symdb), 2u);
	EXPECT_EQ(rvl_symdb_pms_read(a->symdb), 0u);
	EXPECT_EQ(rvl_symdb_pms_read(b->symdb), 0u);
	EXPECT_EQ(sql_rows(db_path_of(a),
	              "SELECT timestamp, debug_file, debug_id FROM "
	              "missing_symbol ORDER BY timestamp"),
	    (std::vector<std::string>{"10|liba.so|A1", "30|liba.so|A2"}));
	EXPECT_EQ(sql_rows(db_path_of(b),
	              "SELECT timestamp, debug_file, debug_id FROM "
	              "missing_symbol ORDER BY timestamp"),
	    (std::vector<std::string>{"20|libb.so|B1", "40|libb.so|B2"}));

	// A withdrawn project's journal moves aside with its store, open or
	// not; once its deletion is stored it is closed at once, and kept.
	std::string aside_a = withdrawn_to(a, ja),
	            aside_b = withdrawn_to(b, jb);
	ASSERT_NE(aside_a, "");
	ASSERT_NE(aside_b, "");
	EXPECT_FALSE(exists(ja));
	EXPECT_FALSE(exists(jb));
	EXPECT_EQ(open_below(ja) + open_below(jb), 0u);
	// Each comparison counts as 0 or 1, so at most one of the two moved journals may still be
	// open; which one is left unsaid.
	EXPECT_LE((open_below(aside_a) > 0) + (open_below(aside_b) > 0), 1);
	rvl_project_delete(a);
	// Checked right after the delete, with no waiting: the journal's descriptors are closed by the
	// time the call returns.
	EXPECT_EQ(open_below(aside_a), 0u);
	rvl_project_delete(b);
	EXPECT_EQ(open_below(aside_b), 0u);
	EXPECT_TRUE(exists(aside_a));
	EXPECT_TRUE(exists(aside_b));
	// Ends the bound of 1 so that it does not carry over to later tests.
	rvl_symdb_pms_open_max_set(0);
}

// Only the most recently used symbol databases stay open; one closed in
// between is opened again at its next statement and keeps what it held.
TEST(SymbolIndex, DatabasesOpenAtOnceAreBounded)
{
	rvl_symdb_sql_open_max_set(1);
	rvl_project_t *a = make_project(209, "sqlfirst");
	rvl_project_t *b = make_project(210, "sqlsecond");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	std::string da = db_path_of(a), db = db_path_of(b);
	rvl_error_t e;
	// The statements alternate between the two projects, so each has to take the single open
	// connection from the other. The last one is b's journal read, which writes its missing symbol
	// to the table.
	ASSERT_TRUE(add_symbol(a->symdb, "anon", "liba.so", "A", 1, &e))
	    << rvl_error_message(&e);
	ASSERT_TRUE(add_symbol(b->symdb, "anon", "libb.so", "B", 2, &e))
	    << rvl_error_message(&e);
	ASSERT_TRUE(add_symbol(a->symdb, "anon", "liba.so", "A2", 3, &e))
	    << rvl_error_message(&e);
	ASSERT_TRUE(crash_misses(b->symdb, 5, "libc.so", "C"));
	EXPECT_EQ(rvl_symdb_pms_read(b->symdb), 1u);
	auto open_on = [](const std::string &path) {
		size_t n = 0;
		DIR *d = opendir("/proc/self/fd");
		while (
		    struct dirent *de = d != nullptr ? readdir(d) : nullptr) {
			char target[4096];
			std::string link =
			    std::string("/proc/self/fd/") + de->d_name;
			ssize_t len =
			    readlink(link.c_str(), target, sizeof target - 1);
			// Compares the whole path, so files SQLite may keep beside the database under longer
			// names are not counted.
			if (len > 0 && std::string(target, (size_t)len) == path)
				n++;
		}
		if (d != nullptr)
			closedir(d);
		return n;
	};
	EXPECT_EQ(open_on(da), 0u);
	EXPECT_EQ(open_on(db), 1u);
	EXPECT_EQ(sql_rows(da, "SELECT debug_id FROM symbol ORDER BY id"),
	    (std::vector<std::string>{"A", "A2"}));
	EXPECT_EQ(sql_rows(db, "SELECT debug_id FROM symbol"),
	    std::vector<std::string>{"B"});
	EXPECT_EQ(sql_rows(db, "SELECT debug_id FROM missing_symbol"),
	    std::vector<std::string>{"C"});
	// Started again, its connection closed for another's: what it held
	// is read back and it takes more.
	ASSERT_NE(reopen_symdb(a), nullptr);
	// Using b closes the connection a got when it was reopened, before a has loaded its index. The
	// refresh below therefore has to open the database again.
	ASSERT_TRUE(add_symbol(b->symdb, "anon", "libb.so", "B2", 4, &e));
	EXPECT_EQ(open_on(da), 0u);
	ASSERT_TRUE(rvl_symbol_refresh(a->symdb->source, &a->symdb->cache, &e))
	    << rvl_error_message(&e);
	ASSERT_TRUE(add_symbol(a->symdb, "anon", "liba.so", "A3", 5, &e))
	    << rvl_error_message(&e);
	// Two entries read back from the table and one just added; a count of 1 would mean that the
	// earlier rows had not been loaded.
	EXPECT_EQ(length(a->symdb->cache.list.load()), 3u);
	EXPECT_EQ(open_on(da), 1u);
	EXPECT_EQ(open_on(db), 0u);
	EXPECT_EQ(sql_rows(da, "SELECT debug_id FROM symbol ORDER BY id"),
	    (std::vector<std::string>{"A", "A2", "A3"}));

	// A deleted project's database stays, set aside, with what it held;
	// the connection that followed it aside is closed once the deletion
	// is stored.
	std::string aside_a = withdrawn_to(a, da),
	            aside_b = withdrawn_to(b, db);
	ASSERT_NE(aside_a, "");
	ASSERT_NE(aside_b, "");
	// The open connection survived the move, and its descriptor now shows the new path. The bound
	// still holds across both databases.
	EXPECT_EQ(open_on(aside_a) + open_on(aside_b), 1u);
	rvl_project_delete(a);
	rvl_project_delete(b);
	// Unlike the journals, these connections are not expected to be closed when the delete
	// returns; the check has to wait out a grace period first.
	EXPECT_TRUE(GracePeriod());
	EXPECT_EQ(open_on(aside_a) + open_on(aside_b), 0u);
	EXPECT_EQ(sql_rows(aside_a, "SELECT debug_id FROM symbol ORDER BY id"),
	    (std::vector<std::string>{"A", "A2", "A3"}));
	EXPECT_EQ(sql_rows(aside_b, "SELECT debug_id FROM symbol ORDER BY id"),
	    (std::vector<std::string>{"B", "B2"}));
	rvl_symdb_sql_open_max_set(0);
}

// Records come back from disk: nothing in them is trusted.
TEST(MissingSymbols, JournalRecordsAreValidated)
{
	rvl_project_t *p = make_project(206, "records");
	ASSERT_NE(p, nullptr);
	rvl_symdb_t *db = p->symdb;
	// Builds a record as the journal holds it: eight bytes of time, a 64-byte identifier field
	// padded with zeros, then the file name and its terminator.
	auto record = [](uint64_t ts, const std::string &id,
	                  const std::string &file) {
		std::string r(8 + 64, '\0');
		memcpy(&r[0], &ts, 8);
		// At most 64 bytes are copied. An identifier of exactly that length fills the field and
		// leaves no zero byte to end it.
		memcpy(&r[8], id.data(), std::min<size_t>(id.size(), 64));
		return r + file + std::string(1, '\0');
	};
	std::string good = record(5, "ABC", "libgood.so");
	std::string full_id = record(5, std::string(64, 'A'), "libx.so");
	// Drops only the final zero byte, so the record differs from the good one in nothing else.
	std::string unterminated = good.substr(0, good.size() - 1);
	struct {
		const char *name;
		std::string bytes;
		bool ok;
	} cases[] = {
	    {"good", good, true},
	    {"empty identifier", record(5, "", "liby.so"), true},
	    {"empty file", record(5, "DEF", ""), true},
	    {"identifier filling its field", full_id, false},
	    {"debug file without terminator", unterminated, false},
	    {"too short", std::string(40, 'x'), false},
	    {"empty", std::string(), false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		rvl_error_t e;
		// Accepted does not mean stored: the records with an empty identifier or an empty file
		// return true, yet the query below finds only the good one's row.
		EXPECT_EQ(
		    rvl_missing_symbol_journal_message(db->source,
		        &db->ms_cache, c.bytes.data(), c.bytes.size(), &e),
		    c.ok);
	}
	EXPECT_EQ(sql_rows(db_path_of(p),
	              "SELECT debug_file, debug_id FROM missing_symbol"),
	    std::vector<std::string>{"libgood.so|ABC"});

	// Identifiers too long for a record are never journalled.
	ASSERT_TRUE(
	    crash_misses(db, 1, "long.so", std::string(64, 'B').c_str()));
	// The 64-byte field needs room for a terminator, so 63 characters are the most that fit. The
	// longer identifier above is still reported as added, but only this one leaves a record to
	// read.
	ASSERT_TRUE(
	    crash_misses(db, 1, "fits.so", std::string(63, 'C').c_str()));
	EXPECT_EQ(rvl_symdb_pms_read(db), 1u);
	EXPECT_EQ(sql_rows(db_path_of(p),
	              "SELECT debug_file, length(debug_id) FROM "
	              "missing_symbol ORDER BY debug_file"),
	    (std::vector<std::string>{"fits.so|63", "libgood.so|3"}));
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

} // namespace
