// The symbol store of the real program: a stored project gets its store at
// start-up, an interrupted upload is cleaned, a lost symbols.db is rebuilt
// from the symbol files, and a malformed "kestrad" block stops the start.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../ravlend_process.h"

namespace {

// Printed once every configuration table exists; the stored objects load
// before the main loop takes the stop signal.
const char kEnsured[] = "Ensured [watcher_new]";

// Runs the real program several times over one scratch directory and looks at what each run leaves
// on disk and in its log. start() writes the configuration file anew and runs ravlend until the
// kEnsured line, then stops it with SIGTERM. The directory outlives each run, so a test can edit
// the databases and files while no server is up and see how the next start takes them. The first
// start has to come before any SQL, since it creates the configuration tables.
struct server {
	scratch_dir dir;
	std::string db = dir.path + "/db/configuration.db";
	std::string project = dir.path + "/disk/acme/proj";

	// The extra text is pasted in before the closing brace, so it must begin with a comma and hold
	// whole members. Each call replaces the file, so nothing of an earlier extra remains.
	std::string
	config(const std::string &extra = "")
	{
		return dir.file("ravlend.conf",
		    "{" + storage_member(dir.path) + submission_member() +
		        ", \"configuration\": \"" + db +
		        "\", \"varprefix\": \"" + dir.path +
		        "/run\", \"log\": {\"stderr_levels\": [\"all\"]}" +
		        extra + "}");
	}
	ravlend_result
	start(const std::string &extra = "")
	{
		return run_ravlend(
		    {"-f", "-c", config(extra)}, kEnsured, SIGTERM, 60000);
	}
	// Both arguments stand in single quotes on a shell command line, so neither may contain one.
	// That is why the SQL writes its strings in double quotes, which SQLite accepts as text where
	// no column has that name.
	std::string
	sqlite(const std::string &file, const std::string &command)
	{
		return shell_output("sqlite3 '" + file + "' '" + command + "'");
	}
};

mode_t
mode_of(const std::string &path)
{
	// A path that cannot be examined gives 0, which never equals the 0700 the tests expect. The
	// mask drops the file type bits.
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(SymbolStoreDaemon, StoredProjectOpensItsStore)
{
	server s;
	ravlend_result r = s.start();
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(
	    r.err.find("Initializing symdb subsystem.\n"), std::string::npos);
	// The rows go straight into the database, so the project is found by loading at start-up, not
	// by a request. The names "acme" and "proj" lead to the disk/acme/proj directory held in
	// s.project.
	s.sqlite(s.db,
	    "INSERT INTO universe VALUES (1, 2, 1, \"acme\", 0);"
	    "INSERT INTO users VALUES (1, 2, 1, \"a@x\", \"admin\", "
	    "\"password\", NULL, "
	    "NULL, 1, 1, 1, \"admin\", 0);"
	    "INSERT INTO project VALUES (1, 2, 1, 1, \"proj\", 1, 0);");
	r = s.start();
	ASSERT_EQ(r.status, 0) << r.err;
	std::string symbols = s.project + "/symbols.db";
	ASSERT_TRUE(std::filesystem::exists(symbols)) << r.err;
	// The whole schema text is compared, so a changed column, order or space fails here.
	EXPECT_EQ(s.sqlite(symbols, ".schema"),
	    "CREATE TABLE symbol(__create integer NOT NULL, __modify integer "
	    "NOT NULL, "
	    "id integer PRIMARY KEY UNIQUE, tag text NOT NULL, debug_file text "
	    "NOT NULL, "
	    "debug_id text NOT NULL, symbol_file text NOT NULL, archive_id "
	    "integer, "
	    "file_size integer, upload_time integer, extract_time integer, "
	    "convert_time integer);\n"
	    "CREATE TABLE missing_symbol(__create integer NOT NULL, __modify "
	    "integer NOT NULL, "
	    "id integer PRIMARY KEY UNIQUE, timestamp integer, debug_file text "
	    "NOT NULL, "
	    "debug_id text NOT NULL, UNIQUE(id));\n"
	    "CREATE TABLE archive(__create integer NOT NULL, __modify integer "
	    "NOT NULL, "
	    "oid integer, tag text NOT NULL, upload_time integer, file_size "
	    "integer, "
	    "status integer, num_new integer, num_dup integer, num_bad "
	    "integer, errors blob);\n");
	EXPECT_EQ(mode_of(s.project + "/minidump/anon"), 0700u);
	EXPECT_TRUE(std::filesystem::is_directory(
	    s.project + "/private_missing_symbol_journal"));
	EXPECT_FALSE(
	    std::filesystem::exists(s.project + "/missing_symbol_journal"));

	// An interrupted upload and a lost symbols.db, found at the next start.
	std::string anon = s.project + "/minidump/anon";
	// The nested directory makes the leftover non-empty, so the cleaning has to be recursive.
	std::filesystem::create_directories(anon + "/temp.4.1f/x");
	std::filesystem::create_directories(anon + "/libfoo.so/AB12");
	// The path follows the store's layout of debug file, then identifier, then symbol file, and
	// the MODULE line carries the same name and identifier.
	std::ofstream(anon + "/libfoo.so/AB12/libfoo.so.sym")
	    << "MODULE Linux x86_64 AB12 libfoo.so\n";
	ASSERT_EQ(unlink(symbols.c_str()), 0);
	r = s.start();
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(
	    r.err.find("clean temporary archive data " + anon + "/temp.4.1f\n"),
	    std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find(
	              "recreate symbol cache for " + s.project + "/minidump\n"),
	    std::string::npos)
	    << r.err;
	EXPECT_FALSE(std::filesystem::exists(anon + "/temp.4.1f"));
	// Exactly one row comes back, so the temporary directory added none. Its archive_id is -1, as
	// the symbol file on disk names no archive.
	EXPECT_EQ(
	    s.sqlite(symbols,
	        "SELECT tag, debug_file, debug_id, symbol_file, archive_id "
	        "FROM symbol"),
	    "anon|libfoo.so|AB12|libfoo.so.sym|-1\n");
}

TEST(SymbolStoreDaemon, KestradBlock)
{
	server s;
	// A relative path ends the start with status 1, even though the block does not set "enable".
	ravlend_result r = s.start(", \"kestrad\": {\"json\": \"queue\"}");
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("configuration error: `kestrad.json` string "
	                     "requires absolute path"),
	    std::string::npos)
	    << r.err;

	std::string queue = s.dir.path + "/queue";
	// The same server then starts with an absolute path. The test does not create the queue, so
	// its three directories are the program's work.
	r = s.start(
	    ", \"kestrad\": {\"enable\": true, \"json\": \"" + queue + "\"}");
	ASSERT_EQ(r.status, 0) << r.err;
	for (const char *d : {"cur", "new", "tmp"})
		EXPECT_EQ(mode_of(queue + "/" + d), 0700u) << d;
}

} // namespace
