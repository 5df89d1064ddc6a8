// Start-up of the object store on the real program: the migrations stamp
// once and are skipped afterwards, the loader reads its block and reaches
// its last state.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <set>

#include "../ravlend_process.h"

namespace fs = std::filesystem;

namespace {

// Starts the real program in a scratch directory, waits for a chosen line of its output, and then
// checks the captured log and the stamp files on disk. config() writes the configuration,
// start_until_loaded() runs the program on it until loading ends, and stamps() lists the
// migrations marked as applied. Order is checked by comparing the positions at which lines appear
// in the log.
const char *const kMigrations[] = {"00001_rvldb_tx_retropopulate",
    "00002_rvldb_deleted_retropopulate", "00003_txid_is_oid",
    "00004_populate_first_seen", "00005_drop_resource_override",
    "00006_mkdir_orphaned", "00007_move_pre_txid"};

// extra is pasted just before the closing brace, so it has to be empty or begin with a comma, as
// in ", \"loader\": {}".
std::string
config(const scratch_dir &dir, const std::string &extra)
{
	fs::create_directories(dir.path + "/db");
	fs::permissions(
	    dir.path + "/db", fs::perms::owner_all, fs::perm_options::replace);
	return dir.file("c.json",
	    "{\"configuration\": \"" + dir.path + "/db/c.db\", " +
	        "\"varprefix\": \"" + dir.path + "/run\", " +
	        storage_member(dir.path) + submission_member() + extra + "}",
	    0600);
}

ravlend_result
start_until_loaded(const std::string &conf)
{
	return run_ravlend({"-f", "-c", conf}, "Loader complete.\n");
}

std::set<std::string>
stamps(const scratch_dir &dir)
{
	std::set<std::string> out;
	// A missing directory gives an empty set. The stem drops the extension:
	// 00003_txid_is_oid.applied becomes 00003_txid_is_oid.
	std::string d = dir.path + "/disk/_migrations";
	if (fs::exists(d))
		for (auto &e : fs::directory_iterator(d))
			if (e.path().extension() == ".applied")
				out.insert(e.path().stem().string());
	return out;
}

TEST(Migrations, EachRunsOnceThenIsSkipped)
{
	scratch_dir dir;
	std::string conf = config(dir, "");
	ravlend_result first = start_until_loaded(conf);
	ASSERT_EQ(first.status, 0) << first.err;
	std::set<std::string> want(
	    std::begin(kMigrations), std::end(kMigrations));
	// Compares whole sets, so a stamp for a migration that is not in the list fails as well as a
	// missing one.
	EXPECT_EQ(stamps(dir), want);
	for (const char *m : kMigrations)
		EXPECT_NE(first.err.find(std::string("Migration ") + m +
		              " ran successfully.\n"),
		    std::string::npos)
		    << m;
	// The configuration database never had the table.
	EXPECT_NE(
	    first.err.find("Resource override was not cleared: no such table: "
	                   "resource_override\n"),
	    std::string::npos)
	    << first.err;
	// Post-loader migrations run between the scan and indexing.
	size_t post =
	    first.err.find("Migration 00001_rvldb_tx_retropopulate ran");
	// 00007 has to run before the loader starts, while 00001 has to run before indexing. If a
	// migration's line is absent, find gives npos, the largest position, and the comparison fails.
	EXPECT_LT(first.err.find("Migration 00007_move_pre_txid ran"),
	    first.err.find("Initializing loader subsystem.\n"));
	EXPECT_LT(
	    post, first.err.find("Namespaces loaded, indexing started.\n"));

	// Uses the same directory and configuration, so the stamps of the first run are still there.
	ravlend_result second = start_until_loaded(conf);
	ASSERT_EQ(second.status, 0) << second.err;
	for (const char *m : kMigrations)
		EXPECT_NE(second.err.find(
		              std::string("Migration ") + m + " skipped.\n"),
		    std::string::npos)
		    << m;
	EXPECT_EQ(second.err.find("ran successfully"), std::string::npos);
}

TEST(Migrations, SkipAllRunsNoneAndStampsNothing)
{
	scratch_dir dir;
	ravlend_result r = start_until_loaded(
	    config(dir, ", \"migrations\": {\"skip_all\": true}"));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("Skipping all migrations.\n"), std::string::npos);
	// The search is case-sensitive: "Skipping all migrations." does not contain "Migration ", but
	// a line about a single migration would.
	EXPECT_EQ(r.err.find("Migration "), std::string::npos);
	EXPECT_TRUE(stamps(dir).empty());
}

TEST(LoaderStartup, ChunkSizeAndRetryIntervalAreReadOrRefused)
{
	// Each block is followed by the batch size and retry interval that should take effect, and by
	// whether each setting draws a complaint. A refused value falls back to the default, 512 or
	// 10. An empty loader block is refused for its chunk size, yet one that holds only
	// retry_interval is not: {"retry_interval": 3} gives 512 and 3 without complaint.
	struct {
		std::string block;
		unsigned batch;
		bool refused;
		unsigned retry;
		bool retry_refused;
	} cases[] = {
	    {"", 512, false, 10, false},
	    {", \"loader\": {\"chunk_size\": 64}", 64, false, 10, false},
	    {", \"loader\": {}", 512, true, 10, false},
	    {", \"loader\": {\"chunk_size\": 0}", 512, true, 10, false},
	    {", \"loader\": {\"chunk_size\": -4}", 512, true, 10, false},
	    {", \"loader\": {\"chunk_size\": \"8\"}", 512, true, 10, false},
	    {", \"loader\": {\"retry_interval\": 3}", 512, false, 3, false},
	    {", \"loader\": {\"retry_interval\": 2, \"chunk_size\": 8}", 8,
	        false, 2, false},
	    {", \"loader\": {\"retry_interval\": 0}", 512, false, 10, true},
	    {", \"loader\": {\"retry_interval\": 86401}", 512, false, 10, true},
	    {", \"loader\": {\"retry_interval\": \"5\"}", 512, false, 10, true},
	};
	// Each case starts in its own scratch directory, so no objects or stamps carry over from the
	// one before.
	for (const auto &c : cases) {
		scratch_dir dir;
		ravlend_result r = start_until_loaded(config(dir, c.block));
		ASSERT_EQ(r.status, 0) << c.block << r.err;
		EXPECT_NE(r.err.find("Loading from disk with batch size " +
		              std::to_string(c.batch) + "...\n"),
		    std::string::npos)
		    << c.block;
		// Compares presence with the expected flag, so a complaint about a valid value fails just
		// as a missing one does.
		EXPECT_EQ(
		    r.err.find("Configuration error: Loader chunk size must be "
		               "positive "
		               "integer, ignoring.\n") != std::string::npos,
		    c.refused)
		    << c.block;
		EXPECT_NE(r.err.find("indexed again every " +
		              std::to_string(c.retry) + " seconds"),
		    std::string::npos)
		    << c.block;
		// The accepted range is 1 to 86400, so 0 and 86401 test the values just outside both ends.
		EXPECT_EQ(
		    r.err.find("Configuration error: Loader retry interval "
		               "must be a number of seconds from 1 to "
		               "86400, ignoring.\n") != std::string::npos,
		    c.retry_refused)
		    << c.block;
		size_t indexing =
		    r.err.find("Namespaces loaded, indexing started.\n");
		EXPECT_NE(indexing, std::string::npos);
		EXPECT_GT(r.err.find("Loader complete.\n"), indexing);
	}
}

// The memory the loading freed goes back to the system once, after the
// loader is complete and after every unit with a reclamation record has
// passed the two grace periods that run its deferred frees: a unit that
// never answered would leave the line out. Both a plain start and one that
// reprocesses every object (-F, through the indexing units) are watched.
TEST(LoaderStartup, LoadingMemoryReturnedOnceAfterEveryUnitAnswered)
{
	// Stops at the opening bracket, so the unit count can be parsed from the text right after it.
	const char *const kReturned =
	    "Memory freed by the loading returned to the system (";
	for (const std::vector<std::string> &more :
	    {std::vector<std::string>{}, std::vector<std::string>{"-F"}}) {
		scratch_dir dir;
		std::vector<std::string> args = {"-f", "-c", config(dir, "")};
		args.insert(args.end(), more.begin(), more.end());
		// Waits for this line rather than for "Loader complete.", since the memory is returned
		// only afterwards.
		ravlend_result r = run_ravlend(args, kReturned);
		ASSERT_EQ(r.status, 0) << r.err;
		size_t complete = r.err.find("Loader complete.\n");
		size_t returned = r.err.find(kReturned);
		ASSERT_NE(complete, std::string::npos) << r.err;
		ASSERT_NE(returned, std::string::npos) << r.err;
		EXPECT_GT(returned, complete);
		// Searching from one character past the first match finds only a second occurrence, which
		// must not exist.
		EXPECT_EQ(
		    r.err.find(kReturned, returned + 1), std::string::npos);
		unsigned units = 0;
		EXPECT_EQ(sscanf(r.err.c_str() + returned + strlen(kReturned),
		              "%u units past two grace periods).\n", &units),
		    1);
		// More than one unit has to be counted; a single one would not show that the others had
		// answered.
		EXPECT_GT(units, 1u) << r.err.substr(returned, 120);
	}
}

} // namespace
