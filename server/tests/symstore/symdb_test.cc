// Opening, layout and teardown of a project's symbol store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "../temp_dir.h"
#include "symstore/symdb_upload.h"
#include "symstore_env.h"

using namespace rvl_test;

namespace {

// SQLite keeps the text of a CREATE statement as it was written, so the comparison is sensitive to
// spacing and column order. Adjacent literals join into one string: the vector holds three
// statements, in the order in which the tables are created.
const std::vector<std::string> kSchema = {
    "CREATE TABLE symbol(__create integer NOT NULL, __modify integer NOT NULL, "
    "id integer PRIMARY KEY UNIQUE, tag text NOT NULL, debug_file text NOT "
    "NULL, "
    "debug_id text NOT NULL, symbol_file text NOT NULL, archive_id integer, "
    "file_size integer, upload_time integer, extract_time integer, "
    "convert_time integer)",
    "CREATE TABLE missing_symbol(__create integer NOT NULL, __modify integer "
    "NOT NULL, "
    "id integer PRIMARY KEY UNIQUE, timestamp integer, debug_file text NOT "
    "NULL, "
    "debug_id text NOT NULL, UNIQUE(id))",
    "CREATE TABLE archive(__create integer NOT NULL, __modify integer NOT "
    "NULL, "
    "oid integer, tag text NOT NULL, upload_time integer, file_size integer, "
    "status integer, num_new integer, num_dup integer, num_bad integer, errors "
    "blob)",
};

// Collecting into a set loses the order of the list and hides a tag listed twice, which is why
// TagsComeFromDirectoriesOnly checks tag_count as well.
std::set<std::string>
tags_of(rvl_symdb_t *db)
{
	std::set<std::string> out;
	for (rvl_symbol_tag_t *t = db->tags; t != nullptr; t = t->next)
		out.insert(t->tag);
	return out;
}

TEST(Symdb, ProjectOpensItsStoreAndDeletionSetsItAside)
{
	rvl_project_t *p = make_project(101, "store");
	ASSERT_NE(p, nullptr);
	rvl_symdb_t *db = p->symdb;
	ASSERT_NE(db, nullptr);
	// The lookup has to tell a store's own namespace from the project's: the first leads back to
	// the same store, the second gives null rather than a store.
	EXPECT_EQ(rvl_symdb_from_ns(rvl_symdb_ns_get(db)), db);
	EXPECT_EQ(rvl_symdb_from_ns(p->ns), nullptr);

	std::string dbpath = db_path_of(p);
	// rowid order is creation order, so this also pins the sequence in which the tables are made.
	// A database that cannot be opened yields no rows and fails here too.
	EXPECT_EQ(sql_rows(dbpath,
	              "SELECT sql FROM sqlite_master WHERE type = 'table' "
	              "ORDER BY rowid"),
	    kSchema);
	std::string anon = std::string(db->sym_root) + "/anon";
	// mode_of gives 0 for a path it cannot stat, so this also proves that the directory exists.
	EXPECT_EQ(mode_of(anon), 0700u);
	size_t n = 0;
	const char *const *paths = rvl_symdb_symbol_paths(db, &n);
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(paths[0], anon);
	ASSERT_NE(db->pms_jpath, nullptr);
	// Copied into a string because it is needed after the deletion, when the store can no longer
	// be reached through the project. The two roots are copied below for the same reason.
	std::string journal = db->pms_jpath;
	EXPECT_TRUE(exists(journal));
	EXPECT_NE(rvl_symbol_proguard_cache(db), nullptr);
	EXPECT_NE(rvl_symbol_sourcemap_cache(db), nullptr);
	// Everything but the journals on the disk of symbols.db.
	std::string project = dbpath.substr(0, dbpath.rfind('/'));
	EXPECT_EQ(std::string(db->sym_root), project + "/minidump");
	EXPECT_EQ(std::string(db->proguard_root), project + "/proguard");
	EXPECT_EQ(std::string(db->sourcemap_root), project + "/sourcemap");
	for (const char *dir :
	    {db->sym_root, db->proguard_root, db->sourcemap_root})
		EXPECT_EQ(mode_of(dir), 0700u) << dir;

	// One file under the symbol root and one under the proguard root make it visible later that
	// directories are set aside with their contents.
	write_file(anon + "/libfoo.so/ABC0/libfoo.so.sym",
	    "MODULE Linux x86_64 ABC0 libfoo.so\n");
	write_file(std::string(db->proguard_root) + "/x.proguard", "a -> b:\n");
	std::string proguard_root = db->proguard_root, sym_root = db->sym_root;
	// Withdrawn for its deletion, the project's store is kept whole, set
	// aside on each of its disks, while its symbol store stays as it is
	// until the deletion is stored.
	ASSERT_TRUE(rvl_project_withdraw(p));
	EXPECT_EQ(p->symdb, db);
	auto aside = [](const std::string &path) {
		return set_aside_path(path, "alpha", "store");
	};
	ASSERT_NE(aside(dbpath), "");
	EXPECT_FALSE(exists(dbpath));
	rvl_project_delete(p);
	EXPECT_EQ(p->symdb, nullptr);
	EXPECT_FALSE(exists(dbpath));
	EXPECT_TRUE(exists(aside(dbpath)));
	EXPECT_TRUE(exists(aside(journal)));
	EXPECT_EQ(entries(aside(sym_root)), std::vector<std::string>{"anon"});
	EXPECT_TRUE(exists(aside(anon + "/libfoo.so/ABC0/libfoo.so.sym")));
	EXPECT_EQ(entries(aside(proguard_root)),
	    std::vector<std::string>{"x.proguard"});
	EXPECT_TRUE(GracePeriod());

	// Created again under the same name, it starts with an empty store
	// at the same paths.
	rvl_project_t *q = make_project(101, "store");
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(db_path_of(q), dbpath);
	EXPECT_EQ(std::string(q->symdb->sym_root), sym_root);
	// The anon directory is back but empty; the libfoo.so written before the deletion must stay
	// with the store set aside.
	EXPECT_EQ(
	    entries(q->symdb->sym_root), std::vector<std::string>{"anon"});
	EXPECT_FALSE(exists(anon + "/libfoo.so"));
	EXPECT_EQ(entries(proguard_root), std::vector<std::string>{});
	// A row reading 0 needs a database that opens and has the table, since sql_rows returns no
	// rows at all when either is missing.
	EXPECT_EQ(sql_rows(dbpath, "SELECT count(*) FROM symbol"),
	    std::vector<std::string>{"0"});
	rvl_project_withdraw(q);
	rvl_project_delete(q);
}

// The store's disk is the one that already holds symbols.db, else the
// first configured one: never a random pick that would make symbols.db
// look missing at the next start.
TEST(Symdb, StoreStaysOnTheDiskThatHoldsIt)
{
	std::string chosen;
	for (uint64_t pid = 110; pid < 114; pid++) {
		std::string name = "fresh" + std::to_string(pid);
		rvl_project_t *p = make_project(pid, name.c_str());
		ASSERT_NE(p, nullptr);
		// The match must start at position 0, and the added slash keeps a directory whose name
		// merely begins with the disk's from matching. Any other path counts as the second disk.
		std::string disk =
		    db_path_of(p).find(disk_path("first") + "/") == 0
		    ? "first"
		    : "second";
		// The first project settles the expected disk, and the three after it must land on the
		// same one.
		if (chosen.empty())
			chosen = disk;
		EXPECT_EQ(disk, chosen) << name;
		// A random pick between two disks could agree once by chance; four projects reopened three
		// times each give twelve reopenings in which it would show.
		for (int i = 0; i < 3; i++) {
			LogCapture log;
			std::string before = db_path_of(p);
			ASSERT_NE(reopen_symdb(p), nullptr);
			EXPECT_EQ(db_path_of(p), before);
			EXPECT_FALSE(log.has("recreate symbol cache"));
		}
		rvl_project_withdraw(p);
		rvl_project_delete(p);
	}

	// A store left on the other disk (with a row of its own) is used as it
	// is, not recreated empty on the first disk.
	const char *other = chosen == "first" ? "second" : "first";
	// The file has to be in place before make_project opens the store, because the disk is chosen
	// at that moment.
	std::string dir = project_dir(other, "alpha", "kept");
	std::filesystem::create_directories(dir);
	{
		sqlite3 *h = nullptr;
		ASSERT_EQ(
		    sqlite3_open((dir + "/symbols.db").c_str(), &h), SQLITE_OK);
		// Values go in by column position: __create 0, __modify 0, id 1, timestamp 5, then the
		// file kept.so with identifier K1. That pair is what the lookup at the end searches for.
		ASSERT_EQ(sqlite3_exec(h,
		              "CREATE TABLE missing_symbol(__create integer "
		              "NOT NULL, "
		              "__modify integer NOT NULL, id integer PRIMARY "
		              "KEY UNIQUE, timestamp integer, "
		              "debug_file text NOT NULL, debug_id text NOT "
		              "NULL, UNIQUE(id));"
		              "INSERT INTO missing_symbol VALUES (0, 0, 1, 5, "
		              "'kept.so', 'K1');",
		              nullptr, nullptr, nullptr),
		    SQLITE_OK);
		sqlite3_close(h);
	}
	LogCapture log;
	rvl_project_t *p = make_project(115, "kept");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(db_path_of(p), dir + "/symbols.db");
	EXPECT_EQ(std::string(p->symdb->sym_root), dir + "/minidump");
	EXPECT_FALSE(log.has("recreate symbol cache"));
	rvl_error_t e;
	// The row is read from the database into the cache here, so the lookup below succeeds only if
	// the file was kept with its contents.
	ASSERT_TRUE(rvl_missing_symbol_refresh(
	    p->symdb->source, &p->symdb->ms_cache, &e));
	EXPECT_NE(
	    rvl_missing_symbol_lookup(&p->symdb->ms_cache, "kept.so", "K1"),
	    nullptr);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(Symdb, TagsComeFromDirectoriesOnly)
{
	rvl_project_t *p = make_project(103, "tags");
	ASSERT_NE(p, nullptr);
	std::string root = p->symdb->sym_root;
	std::filesystem::create_directories(root + "/.cache");
	std::filesystem::create_directories(root + "/Release");
	write_file(root + "/plainfile", "x");
	// The directories were made behind the open store's back, so it is reopened to read its tags
	// from the disk again. The hidden .cache and the plain file must not become tags.
	rvl_symdb_t *db = reopen_symdb(p);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(tags_of(db), (std::set<std::string>{"Release", "anon"}));
	EXPECT_EQ(db->tag_count, 2u);

	// A slash or two dots in a row, even inside a name such as x..y, make a tag unusable as a
	// single directory name, and so does an empty one.
	const char *bad[] = {"a/b", "..", "x..y", ""};
	for (const char *tag : bad) {
		SCOPED_TRACE(tag);
		EXPECT_EQ(rvl_symdb_sym_path(db, tag), nullptr);
	}
	EXPECT_EQ(rvl_symdb_sym_path(db, nullptr), nullptr);
	// Refused tags must leave nothing on the disk. entries sorts by byte value, hence the dot
	// first, then capitals, then lower case.
	EXPECT_EQ(entries(root),
	    (std::vector<std::string>{
	        ".cache", "Release", "anon", "plainfile"}));

	// A new tag gives a new paths array; the old one stays readable until
	// the reader leaves its section.
	rvl_smr_section_t s = {};
	// The section must be open before the old array is fetched and stay open until the last read
	// of it, in the loop below.
	rvl_smr_begin(&s);
	size_t n_old = 0;
	const char *const *old = rvl_symdb_symbol_paths(db, &n_old);
	const char *path = rvl_symdb_sym_path(db, "release");
	ASSERT_NE(path, nullptr);
	EXPECT_EQ(std::string(path), root + "/release");
	// Both sides are plain pointers, so this compares addresses: asking again for a known tag
	// returns the stored path, not a new copy.
	EXPECT_EQ(rvl_symdb_sym_path(db, "release"), path);
	// Tags differ by case, so Release keeps its own directory beside release.
	EXPECT_EQ(
	    rvl_symdb_sym_path(db, "Release"), std::string(root + "/Release"));
	size_t n_new = 0;
	const char *const *now = rvl_symdb_symbol_paths(db, &n_new);
	EXPECT_EQ(n_new, n_old + 1);
	// A new tag goes at the end and the earlier entries keep their positions, which the loop then
	// checks one by one.
	EXPECT_EQ(std::string(now[n_new - 1]), root + "/release");
	for (size_t i = 0; i < n_old; i++)
		EXPECT_EQ(std::string(old[i]), std::string(now[i]));
	rvl_smr_end(&s);
	EXPECT_EQ(mode_of(root + "/release"), 0700u);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(Symdb, InterruptedUploadsAreCleanedAtOpening)
{
	rvl_project_t *p = make_project(104, "clean");
	ASSERT_NE(p, nullptr);
	std::string anon = std::string(p->symdb->sym_root) + "/anon";
	// Only temp.4.1f and temp.0.abcdef have the full form: temp, a number, a hexadecimal part and
	// nothing more. The others have an extra part, another prefix, or a missing or empty part. The
	// inner directory means that removal has to cope with directories that are not empty.
	for (const char *d : {"temp.4.1f", "temp.0.abcdef", "temp.4.1f.old",
	         "tempx.4.1f", "temp.4", "temp..1f", "temp.4."})
		std::filesystem::create_directories(anon + "/" + d + "/inner");
	// The name fits the pattern, but a plain file must be left alone.
	write_file(anon + "/temp.6.2a", "a file, not a directory");
	LogCapture log;
	ASSERT_NE(reopen_symdb(p), nullptr);
	EXPECT_EQ(entries(anon),
	    (std::vector<std::string>{"temp..1f", "temp.4", "temp.4.",
	        "temp.4.1f.old", "temp.6.2a", "tempx.4.1f"}));
	// The newline ends the path in the record, so a message about temp.4.1f.old could not satisfy
	// this check.
	EXPECT_TRUE(
	    log.has("clean temporary archive data " + anon + "/temp.4.1f\n"));
	EXPECT_EQ(log.count("clean temporary archive data"), 2u);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(Symdb, LostDatabaseIsRecreatedFromSymbolFiles)
{
	rvl_project_t *p = make_project(105, "recreate");
	ASSERT_NE(p, nullptr);
	std::string root = p->symdb->sym_root;
	// A symbol file counts only at tag/file/identifier/name. Of the files written here,
	// shallow.sym lies too high, deep.sym one level too low, and foo.symb has the wrong suffix,
	// while foo.SYM is accepted despite its capitals.
	write_file(root + "/anon/libfoo.so/AB12/libfoo.so.sym", "MODULE one\n");
	write_file(root + "/anon/foo.pdb/CD34/foo.SYM", "MODULE two two\n");
	write_file(root + "/anon/foo.pdb/CD34/foo.symb", "SYMB");
	write_file(root + "/anon/shallow.sym", "x");
	write_file(root + "/anon/a/b/c/deep.sym", "x");
	write_file(
	    root + "/Beta/libbar.so/EF56/libbar.so.sym", "MODULE three\n");
	// The first entry is the access time and the second the modification time. A fixed value lets
	// upload_time be compared exactly after the rebuild.
	struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
	utimensat(AT_FDCWD,
	    (root + "/anon/libfoo.so/AB12/libfoo.so.sym").c_str(), times, 0);

	std::string dbpath = db_path_of(p);
	// reopen_symdb does not serve here, since the file has to be removed between closing and
	// opening. The store is closed and the grace period waited for before the unlink.
	rvl_symdb_deinit(p->symdb);
	p->symdb = nullptr;
	ASSERT_TRUE(GracePeriod());
	ASSERT_EQ(unlink(dbpath.c_str()), 0);
	LogCapture log;
	rvl_error_t e;
	p->symdb = rvl_symdb_init(p->ns, &e);
	ASSERT_NE(p->symdb, nullptr) << rvl_error_message(&e);
	EXPECT_TRUE(log.has("recreate symbol cache for " + root + "\n"));
	std::vector<std::string> rows = sql_rows(dbpath,
	    "SELECT tag, debug_file, debug_id, "
	    "symbol_file, archive_id, file_size, extract_time, convert_time "
	    "FROM symbol "
	    "ORDER BY tag, debug_file");
	// Sizes are the bytes written above: "MODULE one" and its newline make 11. The archive_id of
	// -1 marks rows that came from no archive, and Beta sorts before anon because capitals compare
	// lower.
	EXPECT_EQ(rows,
	    (std::vector<std::string>{
	        "Beta|libbar.so|EF56|libbar.so.sym|-1|13|0|0",
	        "anon|foo.pdb|CD34|foo.SYM|-1|15|0|0",
	        "anon|libfoo.so|AB12|libfoo.so.sym|-1|11|0|0"}));
	EXPECT_EQ(sql_rows(dbpath,
	              "SELECT upload_time FROM symbol WHERE debug_file = "
	              "'libfoo.so'"),
	    std::vector<std::string>{"1700000000"});
	EXPECT_EQ(sql_rows(dbpath, "SELECT count(*) FROM missing_symbol"),
	    std::vector<std::string>{"0"});
	// The index holds them too.
	EXPECT_NE(
	    rvl_symbol_lookup(&p->symdb->cache, "anon", "foo.pdb", "CD34"),
	    nullptr);

	// A database that is there is never recreated.
	LogCapture again;
	ASSERT_NE(reopen_symdb(p), nullptr);
	// All LogCapture objects share one list of records, which the second one emptied when it was
	// constructed. The message found earlier therefore cannot fail this check, and log can no
	// longer be asked about it.
	EXPECT_FALSE(again.has("recreate symbol cache"));
	EXPECT_EQ(sql_rows(dbpath, "SELECT count(*) FROM symbol"),
	    std::vector<std::string>{"3"});
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(Symdb, Helpers)
{
	// The suffix is compared, ignoring case, with what follows from the last dot of the whole
	// path. For x.tar.gz that is .gz, so .tar.gz does not match; for dir.d/file the last dot is in
	// the directory, so .d/file does.
	struct {
		const char *path, *suffix;
		bool match;
	} cases[] = {
	    {"a/b/x.sym", ".sym", true},
	    {"x.SYM", ".sym", true},
	    {"x.symb", ".sym", false},
	    {"x.tar.gz", ".gz", true},
	    {"x.tar.gz", ".tar.gz", false},
	    {"noext", ".sym", false},
	    {"dir.d/file", ".d/file", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rvl_symbol_suffix_match(c.path, c.suffix), c.match)
		    << c.path << " " << c.suffix;

	std::set<std::string> seen;
	for (int i = 0; i < 64; i++) {
		char buf[256];
		rvl_symdb_random_pathname(buf, sizeof buf, "/r/anon", 0x1f);
		unsigned n = 0;
		char tail[32];
		// Two conversions mean that both the number and the tail were found; the width of 31
		// leaves room for the terminator in tail. The given 0x1f must come back as hexadecimal
		// text without a prefix.
		ASSERT_EQ(sscanf(buf, "/r/anon/temp.%u.%31s", &n, tail), 2)
		    << buf;
		EXPECT_EQ(n % 2, 0u);
		EXPECT_LE(n, 65534u);
		EXPECT_STREQ(tail, "1f");
		seen.insert(buf);
	}
	// The directory and 0x1f are the same in each call, so names can differ only by their number.
	// Repeats among the 64 are allowed, but not one constant name.
	EXPECT_GT(seen.size(), 1u);
	EXPECT_STREQ(rvl_symdb_object_tag(nullptr), "anon");
}

} // namespace

// Whose failure it is when an uploaded file's identifier cannot be read:
// the upload's only where its content does not read; a file the server
// cannot open or map (its copy gone, a folder in its place) is the
// server's, for every kind of file (the ELF and Mach-O readers said
// neither and were taken for the upload's).
TEST(Symdb, IdentifiersThatCannotBeReadAreTheUploadsOnlyForTheirContent)
{
	rvl_test::TempDir dir;
	const std::string junk = dir.file("junk");
	{
		FILE *f = fopen(junk.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs("not a debug file of any kind\n", f);
		fclose(f);
	}
	const std::string folder = dir.file("folder");
	ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
	// This path is only named and never created, which stands for a copy that has disappeared.
	const std::string gone = dir.file("gone");
	using extract =
	    bool (*)(const char *, char *, char *, char *, rvl_error_t *);
	const struct {
		const char *kind;
		extract f;
	} kinds[] = {
	    {"text symbols", rvl_symbol_sym_id_extract},
	    {"PDB", rvl_symbol_pdb_id_extract},
	    {"PE", rvl_symbol_pe_id_extract},
	    {"ELF", rvl_symbol_elf_id_extract},
	    {"Mach-O",
	        [](const char *path, char *file, char *id, char *sym,
	            rvl_error_t *e) {
		        // The Mach-O reader takes one more argument than the others. The lambda supplies
		        // it, and having no captures it still converts to the plain function pointer of
		        // the table.
		        size_t arch = 1;
		        return rvl_symbol_dsym_id_extract(
		            path, file, id, sym, &arch, e);
	        }},
	};
	const struct {
		std::string path;
		bool client;
	} files[] = {{junk, true}, {gone, false}, {folder, false}};
	for (const auto &k : kinds) {
		for (const auto &f : files) {
			char file[RVL_SYMBOL_FILE_BUF], id[RVL_SYMBOL_ID_BUF],
			    sym[RVL_SYMBOL_FILE_BUF];
			// Cleared for each pair of reader and file, so that the verdict of one case cannot
			// carry over into the next.
			rvl_error_t e = {};
			// EXPECT rather than ASSERT lets the remaining combinations of the five readers and
			// three files run after a failure. The output buffers are not read, since each
			// extraction is expected to fail.
			EXPECT_FALSE(k.f(f.path.c_str(), file, id, sym, &e))
			    << k.kind << " " << f.path;
			EXPECT_EQ(rvl_error_is_client(&e), f.client)
			    << k.kind << " " << f.path << ": "
			    << rvl_error_message(&e);
		}
	}
}
