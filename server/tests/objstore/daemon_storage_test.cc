// The "storage" block and the object store's start-up on the real program.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "../ravlend_process.h"
#include "test_util.h"

using rvl_test::slurp;

namespace {

const char kFailed[] = "Disk subsystem initialization has failed.\n";

std::string
conf_with(const scratch_dir &dir, const std::string &storage)
{
	std::string body = "{\"configuration\": \"" + dir.path + "/db/c.db\"" +
	    ", \"varprefix\": \"" + dir.path + "/run\"" + submission_member();
	if (!storage.empty())
		body += ", \"storage\": " + storage;
	return dir.file("c.json", body + "}");
}

} // namespace

TEST(StorageStartup, EveryRefusedBlockEndsStartWithStatusOne)
{
	scratch_dir dir;
	std::string d = "\"path\": \"" + dir.path + "/d\"";
	struct {
		std::string storage;
		std::vector<std::string> messages;
	} cases[] = {
	    {"", {"Failed to find storage configuration block.\n"}},
	    {"{\"mode\": \"99\", \"disks\": []}", {"Invalid disk mode.\n"}},
	    {"{}", {"Failed to find disk configuration block.\n"}},
	    // A block where a list belongs is named by the configuration check.
	    {"{\"disks\": {}}", {"\"storage\" \"disks\" must be a list.\n"}},
	    {"{\"disks\": []}", {"Disks not defined.\n"}},
	    {"{\"period\": 0, \"disks\": []}",
	        {"Task Period (0) must be greater than 0.\n"}},
	    {"{\"disks\": [{" + d + ", \"concurrency\": 1}]}",
	        {"[0/UNKNOWN] Disk has no name.\n", kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", \"concurrency\": 1}]}",
	        {"[0/a] Disk has no path.\n", kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", " + d + "}]}",
	        {"[0/a] Disk has no concurrency.\n", kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", " + d + ", \"concurrency\": 0}]}",
	        {"[0/a] Disk has invalid concurrency.\n", kFailed}},
	    // A member of the wrong type is named with both types.
	    {"{\"disks\": [{\"name\": \"a\", " + d +
	            ", \"concurrency\": \"two\"}]}",
	        {"[0/a] Disk's \"concurrency\" must be an integer, not a "
	         "string.\n",
	            kFailed}},
	    {"{\"disks\": [{\"name\": 5, " + d + ", \"concurrency\": 1}]}",
	        {"[0/UNKNOWN] Disk's \"name\" must be a string, not an "
	         "integer.\n",
	            kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", \"path\": [], "
	     "\"concurrency\": 1}]}",
	        {"[0/a] Disk's \"path\" must be a string, not a list.\n",
	            kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", " + d +
	            ", \"concurrency\": 1.5}]}",
	        {"[0/a] Disk's \"concurrency\" must be an integer, not a "
	         "fraction.\n",
	            kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", " + d +
	            ", \"concurrency\": 1, \"reserve\": 0}]}",
	        {"[0/a] Disk has invalid reserve.\n", kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", " + d +
	            ", \"concurrency\": 1, \"reserve\": -3}]}",
	        {"[0/a] Disk has invalid reserve.\n", kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", " + d +
	            ", \"concurrency\": 1, \"mode\": \"00644\"}]}",
	        {"[0/a] invalid mode format\n", kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", " + d +
	            ", \"concurrency\": 1, \"mode\": \"64\"}]}",
	        {"[0/a] invalid mode format\n", kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", " + d +
	            ", \"concurrency\": 1, \"mode\": \"1000\"}]}",
	        {"[0/a] mode out of range\n", kFailed}},
	    {"{\"disks\": [{\"name\": \"a\", \"path\": \"relative\", "
	     "\"concurrency\": 1}]}",
	        {"[relative] Failed to ensure disk path.\n",
	            "[0/a] Failed to create disk object: Unable to ensure "
	            "requested path.\n",
	            kFailed}},
	    // The last element is read first.
	    {"{\"disks\": [{\"name\": \"good\", " + d +
	            ", \"concurrency\": 1}, {\"name\": \"bad\"}]}",
	        {"[1/bad] Disk has no path.\n", kFailed}},
	};
	for (const auto &c : cases) {
		ravlend_result r =
		    run_ravlend({"-f", "-c", conf_with(dir, c.storage)});
		EXPECT_EQ(r.status, 1) << c.storage << r.err;
		size_t at = 0;
		for (const auto &m : c.messages) {
			size_t found = r.err.find(m, at);
			EXPECT_NE(found, std::string::npos)
			    << c.storage << "\nwanted: " << m << r.err;
			if (found != std::string::npos)
				at = found;
		}
	}
}

// A refusal after processing units run (the disk block, read once the
// garbage collector and fork helper units started; the sampling block, read
// once the indexing units started) ends the process with status 1 and a log without a
// sanitizer report: the units never see memory freed under them by exit
// handlers. Repeated, as such a race shows only now and then. Detached, the
// starting process passes the message on and exits with 1 too (the
// daemon's own standard error is /dev/null there).
TEST(StorageStartup, RefusalsWhileUnitsRunEndWithStatusOneAndACleanLog)
{
	scratch_dir dir;
	std::string disk = "{\"disks\": [{\"name\": \"a\", \"path\": \"" +
	    dir.path + "/d\", \"concurrency\": 1, \"reserve\": 1048576}]}";
	struct {
		std::string storage, more;
		bool foreground;
		std::string message;
		int rounds; // each start takes seconds under the sanitizer
	} cases[] = {
	    {"{\"disks\": [{\"name\": \"a\", \"path\": \"" + dir.path +
	            "/d\", \"concurrency\": 0}]}",
	        "", true, "[0/a] Disk has invalid concurrency.\n", 6},
	    {disk, ", \"sampling\": {\"type\": \"backoff\", \"backoffs\": []}",
	        true, "Zero-length backoff array.\n", 6},
	    {"{\"disks\": [{\"name\": \"a\", \"path\": \"" + dir.path +
	            "/d\", \"concurrency\": 0}]}",
	        "", false, "[0/a] Disk has invalid concurrency.\n", 2},
	};
	for (const auto &c : cases) {
		std::string conf = dir.file("c.json",
		    "{\"configuration\": \"" + dir.path + "/db/c.db\"" +
		        ", \"varprefix\": \"" + dir.path + "/run\"" +
		        submission_member() + ", \"storage\": " + c.storage +
		        c.more + "}");
		std::vector<std::string> args = {"-c", conf};
		if (c.foreground)
			args.insert(args.begin(), "-f");
		for (int round = 0; round < c.rounds; round++) {
			ravlend_result r = run_ravlend(args);
			ASSERT_EQ(r.status, 1) << c.message << r.err;
			EXPECT_NE(r.err.find(c.message), std::string::npos)
			    << r.err;
			for (const char *report : {"Sanitizer", "runtime error",
			         "heap-use-after-free"})
				ASSERT_EQ(r.err.find(report), std::string::npos)
				    << c.message << r.err;
		}
	}
}

// Two disks: both open with their messages, the installation identity is
// created once on one disk and found again by every later start, and the
// epoch counter of identifiers grows from start to start.
TEST(StorageStartup, TwoDisksRestartWithTheSameIdentity)
{
	scratch_dir dir;
	std::string conf = conf_with(dir,
	    "{\"disks\": [{\"name\": \"first\", \"path\": \"" + dir.path +
	        "/one\", \"concurrency\": 1}, {\"name\": \"second\", \"path\": "
	        "\"" +
	        dir.path + "/two\", \"concurrency\": 2, \"reserve\": 100}]}");
	std::string uuid;
	uint64_t last_epoch = 0;
	for (int start = 0; start < 4; start++) {
		ravlend_result r = run_ravlend(
		    {"-f", "-c", conf}, "Initializing business objects");
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.err.find("Initializing disk subsystem.\n"),
		    std::string::npos);
		size_t two = r.err.find("Storage object initialized from " +
		    dir.path + "/two...\n");
		size_t one = r.err.find("Storage object initialized from " +
		    dir.path + "/one...\n");
		EXPECT_NE(two, std::string::npos) << r.err;
		EXPECT_NE(one, std::string::npos) << r.err;
		EXPECT_LT(two, one); // opened from the last configured
		EXPECT_NE(
		    r.err.find("[" + dir.path + "/two] reserve set to 100/"),
		    std::string::npos)
		    << r.err;

		bool on_one =
		    std::filesystem::exists(dir.path + "/one/_license/uuid");
		bool on_two =
		    std::filesystem::exists(dir.path + "/two/_license/uuid");
		ASSERT_NE(on_one, on_two)
		    << "one identity, on exactly one disk";
		std::string file =
		    dir.path + (on_one ? "/one" : "/two") + "/_license/uuid";
		std::string text = slurp(file);
		ASSERT_EQ(text.size(), 36u);
		struct stat st;
		ASSERT_EQ(stat(file.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0600u);
		if (start == 0) {
			EXPECT_NE(r.err.find("uuid was not found, generating a "
			                     "new one...\n"),
			    std::string::npos);
			uuid = text;
		}
		EXPECT_EQ(text, uuid);
		EXPECT_NE(
		    r.err.find("UUID = " + uuid + "\n"), std::string::npos);

		// The root's metadata, closed cleanly by the shutdown.
		std::string md = slurp(dir.path + "/two/_metadata");
		EXPECT_NE(md.find("txn_id=0001\nattach_id=0\nstate=closed\n"),
		    std::string::npos)
		    << md;
		size_t ts = md.find("timestamp=");
		ASSERT_NE(ts, std::string::npos) << md;
		uint64_t epoch = std::stoull(md.substr(ts + 10));
		EXPECT_GT(epoch, last_epoch);
		last_epoch = epoch;
	}

	// A damaged identity is replaced; 40 characters keep their first 36.
	std::string file = dir.path +
	    (std::filesystem::exists(dir.path + "/one/_license/uuid")
	            ? "/one"
	            : "/two") +
	    "/_license/uuid";
	std::ofstream(file) << uuid << "tail";
	ravlend_result r =
	    run_ravlend({"-f", "-c", conf}, "Initializing business objects");
	EXPECT_NE(r.err.find("UUID = " + uuid + "\n"), std::string::npos)
	    << r.err;
	std::ofstream(file) << std::string(36, 'z');
	r = run_ravlend({"-f", "-c", conf}, "Initializing business objects");
	EXPECT_NE(r.err.find("uuid was corrupt, generating a new one...\n"),
	    std::string::npos)
	    << r.err;
	EXPECT_NE(slurp(file), uuid);
	EXPECT_EQ(slurp(file).size(), 36u);
}

// The indexing units fill the processors ravlend may run on: a server
// started under a narrower affinity mask (taskset, a cpuset) starts as many
// units as the mask holds, and "indexing"."cores" still names the count.
TEST(StorageStartup, IndexingUnitsFollowTheAffinityMask)
{
	cpu_set_t mine;
	ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
	std::vector<int> cpus;
	for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; c++)
		if (CPU_ISSET(c, &mine))
			cpus.push_back(c);
	struct {
		size_t processors;
		std::string indexing;
		int units;
	} cases[] = {
	    {1, "", 1},
	    {2, "", 2},
	    {1, ", \"indexing\": {\"cores\": 3}", 3},
	};
	for (const auto &c : cases) {
		if (c.processors > cpus.size())
			continue; // a host with one processor
		scratch_dir dir;
		std::string conf = dir.file("c.json",
		    "{\"configuration\": \"" + dir.path + "/db/c.db\", " +
		        "\"varprefix\": \"" + dir.path + "/run\", " +
		        storage_member(dir.path) + submission_member() +
		        c.indexing + "}");
		// The child inherits the mask of the thread that starts it.
		cpu_set_t narrow;
		CPU_ZERO(&narrow);
		for (size_t i = 0; i < c.processors; i++)
			CPU_SET(cpus[i], &narrow);
		ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
		ravlend_result r =
		    run_ravlend({"-f", "-c", conf}, "indexing PUs.\n");
		ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.err.find("Started " + std::to_string(c.units) +
		              " indexing PUs.\n"),
		    std::string::npos)
		    << c.processors << c.indexing << "\n"
		    << r.err;
	}
}
