// Crash consistency of the object store on the real program: objects are
// written continuously (the daemon's test-only object feed), the process
// is killed with SIGKILL at a random point and started again, many times
// in a row. After every restart each object the store accepted is present
// once, byte for byte, and in its namespace's table; files of objects that
// were only partly received are reclaimed; attachments named by a parent's
// received id survive, and forks without a parent are removed.
//
// RVL_CRASH_ROUNDS and RVL_CRASH_MAX_MS lengthen the run ("make stress").

#include <gtest/gtest.h>

#include <dirent.h>
#include <inttypes.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "../ravlend_process.h"
#include "objstore/object_feed.h"
#include "test_util.h"

namespace fs = std::filesystem;
using rvl_test::slurp;

namespace {

unsigned
env_or(const char *name, unsigned fallback)
{
	const char *v = getenv(name);
	return v != nullptr && atoi(v) > 0 ? (unsigned)atoi(v) : fallback;
}

struct accepted {
	uint64_t txid;
	long pid;
	uint64_t seq;
	size_t size;
};

// Complete lines of the record: a kill can only cut the line being written.
std::vector<accepted>
read_record(const std::string &path)
{
	std::vector<accepted> out;
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line)) {
		accepted a;
		if (sscanf(line.c_str(), "%" SCNu64 " %ld %" SCNu64 " %zu",
		        &a.txid, &a.pid, &a.seq, &a.size) == 4)
			out.push_back(a);
	}
	return out;
}

std::map<uint64_t, int64_t>
read_manifest(const std::string &path)
{
	std::map<uint64_t, int64_t> out;
	std::ifstream in(path);
	uint64_t id;
	int64_t size;
	while (in >> id >> size)
		EXPECT_TRUE(out.emplace(id, size).second)
		    << "listed twice: " << id;
	return out;
}

std::string
hex_upper(uint64_t v)
{
	char b[32];
	snprintf(b, sizeof b, "%04" PRIX64, v);
	return b;
}

size_t
count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos;
	     at = text.find(what, at + 1))
		n++;
	return n;
}

class CrashConsistency : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		fs::create_directories(dir.path + "/db");
		fs::permissions(
		    dir.path, fs::perms::owner_all, fs::perm_options::replace);
		fs::permissions(dir.path + "/db", fs::perms::owner_all,
		    fs::perm_options::replace);
		conf = dir.file("c.json",
		    "{\"configuration\": \"" + dir.path +
		        "/db/c.db\", \"varprefix\": \"" + dir.path + "/run\", "
		        "\"storage\": {\"sync\": true, \"disks\": [{\"name\": "
		        "\"disk\", \"path\": \"" +
		        dir.path + "/disk\", \"concurrency\": 2, \"reserve\": 1048576}]}" +
		        submission_member() + "}",
		    0600);
		record = dir.path + "/record";
		objects = dir.path + "/disk/users/feed/_objects";
		setenv("RVL_TEST_OBJECT_FEED", record.c_str(), 1);
	}
	void
	TearDown() override
	{
		unsetenv("RVL_TEST_OBJECT_FEED");
	}

	// Runs the program until the feed writes, then kills it after delay_ms.
	ravlend_result
	round(bool reprocess, unsigned delay_ms)
	{
		std::vector<std::string> args = {"-f", "-c", conf};
		if (reprocess)
			args.push_back("-F");
		return run_ravlend(args, "test feed: writing objects.", SIGKILL,
		    120000, [&](int) { usleep(delay_ms * 1000); });
	}

	// Every file in the objects' buckets, by name.
	std::map<std::string, fs::path>
	files()
	{
		std::map<std::string, fs::path> out;
		if (!fs::exists(objects))
			return out;
		for (auto &b : fs::directory_iterator(objects)) {
			if (!b.is_directory() ||
			    b.path().filename() == "_orphans")
				continue;
			for (auto &f : fs::directory_iterator(b.path()))
				out[f.path().filename().string()] = f.path();
		}
		return out;
	}

	// What the store accepted must be there: its transacted file holds
	// exactly what was written, no other file holds the same object, and
	// the table of the last start lists it.
	void
	check_accepted(const std::map<uint64_t, int64_t> &manifest, unsigned n)
	{
		std::vector<accepted> acc = read_record(record);
		std::map<std::string, fs::path> all = files();
		std::map<std::pair<long, uint64_t>, std::string> holder;
		for (auto &[name, path] : all) {
			if (name.rfind("tx.", 0) != 0 ||
			    name.find(':') != std::string::npos)
				continue;
			long pid;
			uint64_t seq;
			std::string head = slurp(path.string()).substr(0, 63);
			ASSERT_EQ(sscanf(head.c_str(),
			              "{\"feed\":[%ld,%" SCNu64 "]",
			              &pid, &seq),
			    2)
			    << name;
			auto ins =
			    holder.emplace(std::make_pair(pid, seq), name);
			EXPECT_TRUE(ins.second)
			    << "round " << n << ": " << name << " and "
			    << ins.first->second << " hold one object";
		}
		for (const accepted &a : acc) {
			std::string name = "tx." + hex_upper(a.txid) + ".json";
			auto f = all.find(name);
			ASSERT_NE(f, all.end())
			    << "round " << n << ": accepted object " << a.txid
			    << " is missing";
			std::string want =
			    rvl_object_feed_content(a.pid, a.seq);
			EXPECT_EQ(slurp(f->second.string()), want) << name;
			EXPECT_EQ(a.size, want.size());
		}
		for (const accepted &a : acc) {
			if (a.txid >= first_unlisted)
				continue;
			auto m = manifest.find(a.txid);
			ASSERT_NE(m, manifest.end())
			    << "round " << n << ": " << a.txid
			    << " not in the table after restart";
			EXPECT_EQ((size_t)m->second, a.size);
		}
	}

	scratch_dir dir;
	std::string conf, record, objects;
	uint64_t first_unlisted = 0;
};

} // namespace

TEST_F(CrashConsistency, AcceptedObjectsSurviveEveryKill)
{
	const unsigned rounds = env_or("RVL_CRASH_ROUNDS", 20);
	const unsigned max_ms = env_or("RVL_CRASH_MAX_MS", 300);
	const unsigned reprocess_round = rounds / 2;
	std::mt19937 rng(std::random_device{}());

	// A fork named by a parent's received id (only the project's rows
	// translate it), and one whose parent never existed.
	const uint64_t rxid = (uint64_t)0x10d63700 << 32 | 7;
	const std::string rx_bucket = objects + "/" + hex_upper(rxid >> 16);
	const std::string rx_fork =
	    rx_bucket + "/tx." + hex_upper(rxid) + ".blob:_attachment-1";
	const std::string orphan =
	    objects + "/00FF/tx.FFFFFF.blob:_attachment-1";

	size_t stage_before = 0, partial_rounds = 0;
	std::set<std::string> stage_names;
	for (unsigned n = 0; n <= rounds; n++) {
		if (n == 1) {
			fs::create_directories(rx_bucket);
			std::ofstream(rx_fork)
			    << "attached while its parent was being received";
			fs::create_directories(objects + "/00FF");
			std::ofstream(orphan) << "nobody's";
		}
		unsigned delay =
		    std::uniform_int_distribution<unsigned>(0, max_ms)(rng);
		bool reprocess = n == reprocess_round;
		ravlend_result r = round(reprocess, delay);
		ASSERT_FALSE(r.timed_out) << "round " << n << "\n" << r.err;
		ASSERT_EQ(r.signal, SIGKILL)
		    << "round " << n << " exited " << r.status << "\n"
		    << r.err;

		std::map<uint64_t, int64_t> manifest =
		    read_manifest(record + ".manifest");
		if (n > 0) {
			check_accepted(manifest, n);
			if (::testing::Test::HasFatalFailure())
				return;
		}
		// Partial objects of the previous run were reclaimed at start.
		if (stage_before > 0)
			EXPECT_NE(r.err.find("Namespace had " +
			              std::to_string(stage_before) +
			              " partially-received objects "
			              "automatically reclaimed.\n"),
			    std::string::npos)
			    << "round " << n << "\n"
			    << r.err;
		std::map<std::string, fs::path> now = files();
		for (const std::string &s : stage_names)
			EXPECT_EQ(now.count(s), 0u)
			    << "round " << n << ": " << s << " left behind";
		if (reprocess)
			EXPECT_EQ(count(r.err, "Failed consuming object"),
			    manifest.size())
			    << "every transacted object is indexed again, once";
		if (n == 1) {
			EXPECT_NE(
			    r.err.find(
			        "Orphan fork: No object for ns feed obj ffffff:"
			        "_attachment-1\n"),
			    std::string::npos)
			    << r.err;
			EXPECT_FALSE(fs::exists(orphan));
		}
		if (n >= 1)
			EXPECT_EQ(slurp(rx_fork),
			    "attached while its parent was being received")
			    << "round " << n;

		// What the next start must reclaim: files still being received.
		stage_names.clear();
		for (auto &[name, path] : now)
			if (name.rfind("stage.", 0) == 0)
				stage_names.insert(name);
		stage_before = stage_names.size();
		partial_rounds += stage_before > 0;
		std::vector<accepted> acc = read_record(record);
		first_unlisted = acc.empty() ? 0 : acc.back().txid + 1;
	}
	EXPECT_GT(read_record(record).size(), (size_t)rounds)
	    << "the feed wrote too little";
	printf("%zu objects accepted; %zu of %u kills left partial files\n",
	    read_record(record).size(), partial_rounds, rounds + 1);
}
