// Crash consistency through HTTP: reports are submitted continuously, the
// server is killed with SIGKILL at a random point and started again, many
// times in a row. Every submission that got a success reply is stored once
// at the end, whatever the reply mode (after publication, or after
// processing), and nothing half-received is left behind. The start after
// the kills repairs the column databases the kills left marked: a further
// start finds them whole, and every stored report indexed once.
//
// Every start after a kill runs with few descriptors (RVL_CRASH_NOFILE more
// than an idle server holds, as soft and hard limit), so that re-indexing,
// submissions and connections compete for them: running out loses no
// acknowledged report.
//
// RVL_CRASH_ROUNDS lengthens the run ("make stress").

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "submission_env.h"

namespace fs = std::filesystem;

namespace {

using submission_test::kTokenSync;
using submission_test::server;

const std::string kTokenQuery(64, '9'); // query:post

unsigned
env_or(const char *name, unsigned fallback)
{
	const char *v = getenv(name);
	return v != nullptr && atoi(v) > 0 ? (unsigned)atoi(v) : fallback;
}

std::string
marker(uint64_t n)
{
	char id[40];
	snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx",
	    (unsigned)(n >> 48), (unsigned long long)(n & 0xffffffffffffull));
	return id;
}

// A report whose identifier is its marker.
std::string
report(uint64_t n, std::string *uuid)
{
	std::string id = marker(n);
	*uuid = id;
	std::string r = submission_test::crash_report("segv");
	r.replace(r.find("2b8e4b0c-4bd8-4d7e-9c1a-2a7f3c4d5e6f"), 36, id);
	return r;
}

// Submits until the server goes away; the markers of success replies.
void
submit_until_gone(
    uint16_t port, uint64_t *next, std::vector<std::string> *acked)
{
	int failures = 0;
	while (failures < 3) {
		http_client c(port, "", 5000);
		if (!c.connected()) {
			failures++;
			continue;
		}
		// Alternate the modes: a reply after publication, and one
		// after processing.
		for (;;) {
			std::string uuid;
			uint64_t n = (*next)++;
			// The marker is the host name too, for the query.
			std::string path =
			    "/post?format=json&token=" + kTokenSync +
			    (n % 2 ? "&sync=1" : "") + "&hostname=" + marker(n);
			http_response r =
			    c.request("POST", path, report(n, &uuid));
			if (r.status == 200) {
				acked->push_back(uuid);
				continue;
			}
			failures++;
			break;
		}
	}
}

// The marker (the report's uuid) a stored report file holds; "" when none.
std::string
report_marker(const fs::path &file)
{
	std::ifstream in(file);
	std::stringstream ss;
	ss << in.rdbuf();
	std::string text = ss.str();
	size_t at = text.find("\"uuid\":\"");
	return at == std::string::npos ? "" : text.substr(at + 8, 36);
}

// Every stored report file of the project, by the markers it holds.
std::map<std::string, int>
stored_markers(const std::string &objects, std::vector<std::string> *unfinished)
{
	std::map<std::string, int> out;
	if (!fs::exists(objects))
		return out;
	for (auto &f : fs::recursive_directory_iterator(objects)) {
		if (!f.is_regular_file())
			continue;
		std::string name = f.path().filename().string();
		if (name.rfind("tx.", 0) != 0) {
			if (f.path().parent_path().filename() != "_orphans")
				unfinished->push_back(name);
			continue;
		}
		std::string marker = report_marker(f.path());
		if (!marker.empty())
			out[marker]++;
	}
	return out;
}

} // namespace

TEST(SubmissionCrashConsistency, EverySuccessReplyIsStoredOnce)
{
	const unsigned rounds = env_or("RVL_CRASH_ROUNDS", 20);
	std::mt19937 rng(std::random_device{}());
	server s;
	s.rows += server::token(kTokenQuery, 1, "query:post");
	s.descriptor_limit =
	    s.descriptors_beyond_idle(env_or("RVL_CRASH_NOFILE", 64));
	std::vector<std::string> acked;
	uint64_t next = 1;
	for (unsigned n = 0; n < rounds; n++) {
		std::thread submitter;
		unsigned delay =
		    std::uniform_int_distribution<unsigned>(50, 700)(rng);
		ravlend_result r = s.run(
		    [&] {
			    submitter = std::thread(
			        submit_until_gone, s.port, &next, &acked);
			    usleep(delay * 1000);
		    },
		    SIGKILL);
		if (submitter.joinable())
			submitter.join();
		ASSERT_EQ(r.signal, SIGKILL)
		    << "round " << n << " (exit status " << r.status
		    << "): " << r.err;
	}
	// A last start, with descriptors to spare, processes what the kills
	// left ready and what a lack of descriptors left for a later start;
	// then a clean stop.
	s.descriptor_limit = 0;
	ravlend_result r = s.run([&] {
		std::vector<std::string> unfinished;
		for (int i = 0; i < 600; i++) {
			unfinished.clear();
			stored_markers(s.dir.path + "/disk/acme/proj/_objects",
			    &unfinished);
			if (unfinished.empty())
				break;
			usleep(100000);
		}
		// The repair of what the kills left marked ends before the stop.
		if (s.process->err().find("rvldb is corrupted") !=
		    std::string::npos)
			EXPECT_TRUE(s.process->wait_for(
			    "repairing attribute's rvldb.", 120000));
	});
	ASSERT_EQ(r.status, 0) << r.err;

	std::vector<std::string> unfinished;
	std::map<std::string, int> stored = stored_markers(
	    s.dir.path + "/disk/acme/proj/_objects", &unfinished);
	EXPECT_TRUE(unfinished.empty())
	    << unfinished.size() << " files left, first "
	    << (unfinished.empty() ? "" : unfinished[0]);
	EXPECT_GT(acked.size(), (size_t)rounds)
	    << "too few submissions to mean anything";
	size_t missing = 0, doubled = 0;
	for (const auto &m : acked) {
		auto it = stored.find(m);
		missing += it == stored.end();
		doubled += it != stored.end() && it->second > 1;
	}
	EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged";
	EXPECT_EQ(doubled, 0u);

	// Started again after a clean stop, the server finds its databases
	// whole, and holds one row per stored report.
	std::string rows, rxids;
	auto unique_of = [&](const std::string &column) {
		http_client c(s.console_port, "", 60000);
		return c
		    .request("POST",
		        "/api/query?universe=acme&project=proj&token=" +
		            kTokenQuery,
		        "{\"fold\":{\"" + column + "\":[[\"unique\"]]}}")
		    .body;
	};
	r = s.run([&] {
		rows = unique_of("hostname");
		rxids = unique_of("_rxid");
	});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("rvldb is corrupted"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("rvldb corrupted"), std::string::npos) << r.err;
	EXPECT_EQ(submission_test::json_member(rows, "response.values.0.2"),
	    std::to_string(stored.size()))
	    << rows;
	EXPECT_EQ(submission_test::json_member(rows, "response.values.0.1.0.0"),
	    std::to_string(stored.size()))
	    << rows;
	// A report indexed twice (two rows, one request id) after a kill
	// while its first indexing was on its way to the disk.
	long row_count = atol(
	    submission_test::json_member(rows, "response.values.0.1.0.0")
	        .c_str());
	long unique_rxids = atol(
	    submission_test::json_member(rxids, "response.values.0.2").c_str());
	EXPECT_EQ(row_count - unique_rxids, 0) << rows << rxids;
	printf("%zu submissions acknowledged over %u kills (storage sync "
	       "off), %zu stored, %zu lost, %zu stored twice, %ld rows "
	       "duplicated by request id\n",
	    acked.size(), rounds, stored.size(), missing, doubled,
	    row_count - unique_rxids);
}

// Kills while the start re-indexes what earlier runs received: reports
// left "ready." (acknowledged, never indexed), some of them caught by a
// kill in the middle of their indexing, again and again. A single kill
// sets no report aside: only one whose indexing two kills in a row
// interrupted ("retry." in `_orphans`) is, kept there. The last start
// indexes every other one, once, and none is lost. RVL_CRASH_ROUNDS and
// RVL_REINDEX_REPORTS lengthen the run ("make stress").
TEST(SubmissionCrashConsistency, KillsDuringReindexingLoseNoReport)
{
	const unsigned rounds = env_or("RVL_CRASH_ROUNDS", 4);
	const unsigned reports = env_or("RVL_REINDEX_REPORTS", 1500);
	std::mt19937 rng(std::random_device{}());
	server s;
	s.rows += server::token(kTokenQuery, 1, "query:post");
	// The project's tables, made by a first start.
	ravlend_result r = s.run([] {});
	ASSERT_EQ(r.status, 0) << r.err;
	// Received reports as a killed server leaves them: "ready." files
	// named by their received ids, in the buckets of those ids.
	const std::string objects = s.dir.path + "/disk/acme/proj/_objects/";
	std::vector<std::string> acked;
	for (unsigned i = 0; i < reports; i++) {
		uint64_t rxid = 0x3a00000000000000ull + i;
		char bucket[32], name[64];
		snprintf(bucket, sizeof bucket, "%04llX",
		    (unsigned long long)(rxid >> 16));
		snprintf(name, sizeof name, "/ready.%04llX.json",
		    (unsigned long long)rxid);
		fs::create_directories(objects + bucket);
		std::string uuid;
		std::string body = report(i + 1, &uuid);
		body.replace(body.find("\"timestamp\""), 0,
		    "\"hostname\":\"" + uuid + "\",");
		std::ofstream(objects + bucket + name) << body;
		acked.push_back(uuid);
	}
	unsigned interrupted = 0;
	for (unsigned n = 0; n < rounds; n++) {
		ravlend_process p(s.conf);
		ASSERT_TRUE(
		    p.wait_for("Namespaces loaded, indexing started.", 120000))
		    << p.err();
		usleep(
		    std::uniform_int_distribution<unsigned>(0, 40)(rng) * 1000);
		ravlend_result k = p.stop(SIGKILL);
		interrupted +=
		    k.err.find("Loader complete.") == std::string::npos;
	}
	// The last start indexes what is left; then a clean stop.
	std::vector<std::string> unfinished;
	long rows = -1;
	r = s.run([&] {
		for (int i = 0; i < 1200; i++) {
			unfinished.clear();
			stored_markers(objects, &unfinished);
			if (unfinished.empty())
				break;
			usleep(100000);
		}
		// Reports set aside are no rows.
		auto expected = [&] {
			long n = (long)reports;
			if (fs::exists(objects + "_orphans"))
				for (auto &f : fs::directory_iterator(
				         objects + "_orphans"))
					n -= f.is_regular_file();
			return n;
		};
		for (int i = 0; i < 600 && rows != expected(); i++) {
			http_client c(s.console_port, "", 60000);
			rows = atol(submission_test::json_member(
			    c.request("POST",
			         "/api/query?universe=acme&project=proj&"
			         "token=" +
			             kTokenQuery,
			         "{\"fold\":{\"hostname\":[[\"unique\"]]}}")
			        .body,
			    "response.values.0.2")
			                .c_str());
			if (rows != expected())
				usleep(100000);
		}
	});
	ASSERT_EQ(r.status, 0) << r.err;
	std::map<std::string, int> stored =
	    stored_markers(objects, &unfinished);
	// Set aside: the markers of the files in `_orphans`, each of which
	// two kills interrupted.
	std::map<std::string, int> aside;
	size_t aside_once = 0;
	if (fs::exists(objects + "_orphans"))
		for (auto &f : fs::directory_iterator(objects + "_orphans")) {
			std::string name = f.path().filename().string();
			aside_once += name.rfind("retry.", 0) != 0;
			std::string marker = report_marker(f.path());
			if (!marker.empty())
				aside[marker]++;
		}
	size_t missing = 0, doubled = 0;
	for (const auto &m : acked) {
		auto it = stored.find(m);
		missing += it == stored.end() && aside.count(m) == 0;
		doubled += (it != stored.end() ? it->second : 0) +
		        (aside.count(m) != 0 ? aside[m] : 0) >
		    1;
	}
	EXPECT_TRUE(unfinished.empty())
	    << unfinished.size() << " files left, first "
	    << (unfinished.empty() ? "" : unfinished[0]);
	EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged";
	EXPECT_EQ(doubled, 0u);
	EXPECT_EQ(aside_once, 0u) << "set aside after a single kill";
	EXPECT_EQ(rows, (long)(reports - aside.size()));
	printf("%zu reports acknowledged, %u kills (%u during re-indexing), "
	       "%zu stored, %zu lost, %zu stored twice, %zu set aside, %ld "
	       "queryable\n",
	    acked.size(), rounds, interrupted, stored.size(), missing, doubled,
	    aside.size(), rows);
}
