// Damaged state at start-up: one damaged API token row, or a damaged
// missing-symbol journal, is named in the log and set aside (kept for
// inspection), and the server starts and serves every other tenant and
// token.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "submission_env.h"

namespace fs = std::filesystem;

namespace {

using submission_test::kTokenPost;
using submission_test::server;

// The project's private missing-symbol journal directory, or "".
std::string
private_journal(const std::string &root)
{
	for (auto &f : fs::recursive_directory_iterator(root))
		if (f.is_directory() &&
		    f.path().filename() == "private_missing_symbol_journal")
			return f.path().string();
	return "";
}

size_t
set_aside_journals(const std::string &journal)
{
	size_t n = 0;
	for (auto &f : fs::directory_iterator(fs::path(journal).parent_path()))
		n += f.path().filename().string().rfind(
		         "private_missing_symbol_journal.damaged-", 0) == 0;
	return n;
}

int
post(uint16_t port, const std::string &token)
{
	http_client c(port, "", 30000);
	return c
	    .request("POST", "/post?format=json&token=" + token,
	        submission_test::crash_report("damaged-state"))
	    .status;
}

} // namespace

TEST(DamagedState, ADamagedRowOrJournalIsSetAsideAndTheServerStarts)
{
	server s;
	// One changed byte in a token's capabilities.
	const std::string damaged(64, 'f');
	s.rows += server::token(damaged, 1, "error:pnst");
	ravlend_result r = s.run([&] {
		EXPECT_EQ(post(s.port, kTokenPost), 200);
		EXPECT_EQ(post(s.port, damaged), 403);
	});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("Failed to load [api_token] ffffffff... of project "
	                     "\"proj\" (universe \"acme\"): unknown "
	                     "capability. Skipped"),
	    std::string::npos)
	    << r.err;
	// The whole token never reaches the log.
	EXPECT_EQ(r.err.find(damaged), std::string::npos);
	EXPECT_NE(s.sqlite("SELECT capabilities FROM api_token WHERE "
	                   "capabilities = 'error:pnst';"),
	    "")
	    << "the damaged row is kept";

	std::string journal = private_journal(s.dir.path + "/disk");
	ASSERT_NE(journal, "");
	struct damage {
		const char *what;
		std::string bytes;
	} damages[] = {
	    {"a truncated metastore", ""},
	    {"an overwritten metastore", std::string(64, '\xa5')},
	};
	size_t aside = 0;
	for (const auto &d : damages) {
		std::ofstream(journal + "/metastore", std::ios::trunc)
		    << d.bytes;
		r = s.run([&] { EXPECT_EQ(post(s.port, kTokenPost), 200); });
		ASSERT_EQ(r.status, 0) << d.what << ": " << r.err;
		EXPECT_NE(r.err.find("Journal " + journal + " is damaged ("),
		    std::string::npos)
		    << d.what << ": " << r.err;
		EXPECT_EQ(set_aside_journals(journal), ++aside) << d.what;
		EXPECT_TRUE(fs::exists(journal + "/metastore")) << d.what;
	}
}

namespace {

// Three reports received before a start ("ready." files, hosts host-0 to
// host-2), as a server killed before indexing them leaves them; the id of
// the second.
std::string
plant_reports(const std::string &objects)
{
	std::string second;
	for (unsigned i = 0; i < 3; i++) {
		char bucket[32], id[32];
		snprintf(id, sizeof id, "3B0000000000000%u", i);
		snprintf(bucket, sizeof bucket, "%.12s", id);
		fs::create_directories(objects + bucket);
		std::string body = submission_test::crash_report("left");
		body.replace(body.find("\"timestamp\""), 0,
		    "\"hostname\":\"host-" + std::to_string(i) + "\",");
		std::ofstream(objects + bucket + "/ready." + id + ".json")
		    << body;
		if (i == 1)
			second = id;
	}
	return second;
}

// What a started server holds: the distinct hosts of its rows and
// api/control's status.
struct indexed {
	std::string hosts, status;
};

indexed
query_until(submission_test::server &s, const std::string &query_token,
    const std::string &hosts_wanted)
{
	indexed got;
	std::string session = s.login("secret-pw");
	for (int i = 0; i < 300; i++) {
		http_client q(s.console_port, "", 60000);
		std::string body =
		    q.request("POST",
		         "/api/query?universe=acme&project=proj&token=" +
		             query_token,
		         "{\"fold\":{\"hostname\":[[\"unique\"]]}}")
		        .body;
		got.hosts = submission_test::json_member(
		    body, "response.values.0.2");
		if (got.hosts == hosts_wanted)
			break;
		usleep(100000);
	}
	http_client c(s.console_port, "", 60000);
	got.status = c.request("POST", "/api/control",
	                  "{\"token\":\"" + session +
	                      "\",\"action\":\"status\"}")
	                 .body;
	return got;
}

// The files of one state ("tx.", "ready.", ...) under objects, _orphans
// left out.
size_t
files_named(const std::string &objects, const std::string &prefix)
{
	size_t n = 0;
	for (auto &f : fs::recursive_directory_iterator(objects))
		n += f.is_regular_file() &&
		    f.path().parent_path().filename() != "_orphans" &&
		    f.path().filename().string().rfind(prefix, 0) == 0;
	return n;
}

} // namespace

// A report whose indexing crashes the server while a start indexes it
// again is set aside by the crashing server, so that the next start runs:
// it names the report at ERROR, counts it in api/control's status, and
// indexes every other report. (A test switch makes one report's indexing
// abort.)
TEST(DamagedState, AReportWhoseIndexingCrashesTheServerIsSetAside)
{
	const std::string query_token(64, '8');
	server s;
	s.password("secret-pw");
	s.rows += server::token(query_token, 1, "query:post");
	ravlend_result r = s.run([] {});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string objects = s.dir.path + "/disk/acme/proj/_objects/";
	std::string poison = plant_reports(objects);
	setenv("RVL_TEST_INDEX_ABORT", poison.c_str(), 1);
	r = run_ravlend({"-f", "-c", s.conf}, "", SIGTERM, 120000);
	unsetenv("RVL_TEST_INDEX_ABORT");
	EXPECT_EQ(r.signal, SIGABRT) << r.status << r.err;
	const std::string aside = "_orphans/reindex." + poison + ".json";
	EXPECT_TRUE(fs::exists(objects + aside)) << r.err;
	EXPECT_NE(r.err.find("it is set aside as " + aside), std::string::npos)
	    << r.err;

	for (int start = 0; start < 2; start++) {
		indexed got;
		r = s.run([&] { got = query_until(s, query_token, "2"); });
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(got.hosts, "2") << start;
		EXPECT_NE(got.status.find("\"orphans\":1"), std::string::npos)
		    << got.status;
		EXPECT_NE(r.err.find("A report is set aside, never indexed: "
		                     "_objects/" +
		              aside),
		    std::string::npos)
		    << r.err;
		EXPECT_TRUE(fs::exists(objects + aside));
	}
}

// Whatever ends the server while a start indexes one report, it cannot
// keep the server from starting. A stack overflow on a unit's thread runs
// the fatal-signal handler (on the thread's own signal stack), which sets
// the report aside at once; SIGKILL (the OOM killer, kill -9) runs nothing,
// so each start counts its attempt in the file's name ("reindex.", then
// "retry."), and the start after the second interrupted attempt sets it
// aside. Either way every other report is indexed and stored once (one
// "tx." file each, none left to index) and the report set aside is kept,
// named at ERROR and counted.
TEST(DamagedState, AReportThatEndsTheServerAtEveryStartIsSetAside)
{
	const struct {
		const char *how;
		int killed_starts; // starts that end before it is set aside
		const char *aside; // its name in _orphans
	} cases[] = {
	    {"overflow", 1, "_orphans/reindex."},
	    {"kill", 2, "_orphans/retry."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.how);
		const std::string query_token(64, '8');
		server s;
		s.password("secret-pw");
		s.rows += server::token(query_token, 1, "query:post");
		ravlend_result r = s.run([] {});
		ASSERT_EQ(r.status, 0) << r.err;
		const std::string objects =
		    s.dir.path + "/disk/acme/proj/_objects/";
		std::string poison = plant_reports(objects);
		const std::string aside = c.aside + poison + ".json";
		setenv("RVL_TEST_INDEX_ABORT", (poison + ":" + c.how).c_str(),
		    1);
		// A sanitized build gives every thread a signal stack of its
		// own: not here, so that the server's own are what runs the
		// handler, as in a release build.
		const char *asan = getenv("ASAN_OPTIONS");
		const std::string asan_before = asan != nullptr ? asan : "";
		setenv("ASAN_OPTIONS",
		    (asan_before + (asan_before.empty() ? "" : ":") +
		        "use_sigaltstack=0")
		        .c_str(),
		    1);
		for (int start = 0; start < c.killed_starts; start++) {
			r = run_ravlend(
			    {"-f", "-c", s.conf}, "", SIGTERM, 120000);
			EXPECT_TRUE(r.status != 0 || r.signal != 0)
			    << start << ": " << r.err;
			if (strcmp(c.how, "kill") == 0) {
				EXPECT_EQ(r.signal, SIGKILL) << start << r.err;
			}
			EXPECT_NE(r.err.find("test: indexing"),
			    std::string::npos)
			    << start << ": " << r.err;
		}
		// The next start sets it aside and indexes the other two, the
		// switch still on.
		indexed got;
		r = s.run([&] { got = query_until(s, query_token, "2"); });
		unsetenv("RVL_TEST_INDEX_ABORT");
		if (asan != nullptr)
			setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
		else
			unsetenv("ASAN_OPTIONS");
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(got.hosts, "2");
		EXPECT_EQ(files_named(objects, "tx."), 2u);
		EXPECT_EQ(files_named(objects, "ready."), 0u);
		EXPECT_EQ(files_named(objects, "reindex."), 0u);
		EXPECT_EQ(files_named(objects, "retry."), 0u);
		EXPECT_TRUE(fs::exists(objects + aside)) << r.err;
		EXPECT_NE(got.status.find("\"orphans\":1"), std::string::npos)
		    << got.status;
		EXPECT_NE(r.err.find("_objects/" + aside), std::string::npos)
		    << r.err;
	}
}

// A received report the server cannot read is evidence: a start sets it
// aside with the reports that crashed it, named at ERROR and counted, and
// never unlinks it, whatever is wrong with it.
TEST(DamagedState, AnUnreadableReportIsSetAsideNeverUnlinked)
{
	const std::string query_token(64, '8');
	server s;
	s.password("secret-pw");
	s.rows += server::token(query_token, 1, "query:post");
	ravlend_result r = s.run([] {});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string objects = s.dir.path + "/disk/acme/proj/_objects/";
	plant_reports(objects);
	const struct {
		const char *name;
		std::string bytes;
	} damaged[] = {
	    {"ready.3B00000000000010.json", ""},
	    {"ready.3B00000000000011.json", "{\"uuid\":"},
	    {"ready.3B00000000000012.json", std::string(300, '\xa5')},
	    {"ready.3B00000000000013.json", "[1,2,3]"},
	    {"reindex.3B00000000000014.json", "not json at all"},
	    {"ready.3B00000000000015.dmp", "MDMP\x93\xa7"},
	    {"ready.3B00000000000016.dmp", std::string(4096, '\0')},
	    {"ready.3B00000000000017.plcrash", "plcrash\x01garbage"},
	};
	for (const auto &d : damaged)
		std::ofstream(objects + "3B0000000000/" + d.name) << d.bytes;
	const size_t n = sizeof damaged / sizeof *damaged;
	for (int start = 0; start < 2; start++) {
		indexed got;
		r = s.run([&] { got = query_until(s, query_token, "3"); });
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(got.hosts, "3") << start;
		EXPECT_NE(got.status.find("\"orphans\":" + std::to_string(n)),
		    std::string::npos)
		    << got.status;
		for (const auto &d : damaged) {
			std::string leaf = d.name;
			// Marked for indexing before it was read.
			if (leaf.rfind("ready.", 0) == 0)
				leaf = "reindex." + leaf.substr(6);
			else
				leaf = "retry." + leaf.substr(8);
			std::string aside = "_orphans/" + leaf;
			EXPECT_TRUE(fs::exists(objects + aside))
			    << d.name << ": " << r.err;
			EXPECT_NE(r.err.find("A report is set aside, never "
			                     "indexed: _objects/" +
			              aside),
			    std::string::npos)
			    << d.name;
		}
	}
}

// A project's column-database folder is made and opened from the disk's
// descriptor: one replaced by a symbolic link (to a folder of someone
// else's choosing) is refused, named in the log (the configuration cannot
// be applied: the server stops with status 1), and nothing is written
// where the link leads.
TEST(DamagedState, AProjectFolderThatIsASymbolicLinkIsNotFollowed)
{
	server s;
	ravlend_result r = s.run([] {});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string rvldb = s.dir.path + "/disk/acme/proj/rvldb";
	ASSERT_TRUE(fs::is_directory(rvldb));
	scratch_dir elsewhere;
	const std::string target = elsewhere.path + "/rvldb";
	fs::rename(rvldb, target);
	fs::create_directory_symlink(target, rvldb);
	auto listing = [&] {
		std::string names;
		for (auto &f : fs::recursive_directory_iterator(target))
			names += f.path().string() + " " +
			    std::to_string(fs::is_regular_file(f)
			            ? fs::file_size(f)
			            : 0) +
			    "\n";
		return names;
	};
	const std::string before = listing();
	r = run_ravlend({"-f", "-c", s.conf}, "Loader complete.", SIGTERM,
	    120000);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("failed to make " + rvldb + ": "),
	    std::string::npos)
	    << r.err;
	EXPECT_EQ(listing(), before);
	EXPECT_TRUE(fs::is_symlink(rvldb));
}

// A failure on a unit's thread once the server serves (here: a test switch
// makes one report's indexing fail that way) stops the server in order, as
// SIGTERM does: no new connections, those in flight answered, then status
// 1, the held log written, and the pid file and console socket removed
// while the server still holds its store (none names a dead process).
TEST(DamagedState, AFailureOnAUnitStopsTheServerInOrder)
{
	server s;
	ravlend_result r = s.run([] {});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string objects = s.dir.path + "/disk/acme/proj/_objects/";
	std::string poison = plant_reports(objects);
	// The loader waits while the file exists: the failure comes once
	// the server serves.
	const std::string hold = s.dir.file("hold", "");
	setenv("RVL_TEST_LOADER_HOLD", hold.c_str(), 1);
	setenv("RVL_TEST_INDEX_ABORT", (poison + ":fail").c_str(), 1);
	ravlend_process p(s.conf);
	unsetenv("RVL_TEST_LOADER_HOLD");
	unsetenv("RVL_TEST_INDEX_ABORT");
	ASSERT_NE(p.submission_port(60000), 0) << p.err();
	ASSERT_TRUE(p.wait_for("test hold: loader held", 60000)) << p.err();
	ASSERT_TRUE(p.wait_for("Domain socket open on", 60000)) << p.err();
	const std::string pid = s.dir.path + "/run/ravlend.pid";
	const std::string sock = s.dir.path + "/run/ravlend.socket";
	EXPECT_TRUE(fs::exists(pid));
	EXPECT_TRUE(fs::exists(sock));
	unlink(hold.c_str());
	EXPECT_TRUE(p.wait_for("test: indexing fails", 60000)) << p.err();
	r = p.stop(0, 60000);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_FALSE(r.timed_out);
	size_t failed = r.err.find("Stopping the server after this failure");
	size_t drained = r.err.find("Stopping: no new connections");
	EXPECT_NE(failed, std::string::npos) << r.err;
	EXPECT_NE(drained, std::string::npos) << r.err;
	EXPECT_LT(failed, drained);
	EXPECT_FALSE(fs::exists(pid));
	EXPECT_FALSE(fs::exists(sock));
	// The report stays to be indexed again: nothing was lost.
	EXPECT_TRUE(fs::exists(
	    objects + poison.substr(0, 12) + "/reindex." + poison + ".json"));
	EXPECT_EQ(files_named(objects, "reindex.") +
	        files_named(objects, "ready.") + files_named(objects, "tx."),
	    3u);
}

// An attachment file found on disk gives the namespace's next attachment
// id: one at the end of the range (a damaged or planted name) uses the ids
// up. The upload that finds none left fails as the server's (5xx, the ids
// named at ERROR once with the project), never the server: other reports
// are still stored, and the server stops cleanly.
TEST(DamagedState, AnAttachmentIdAtTheEndOfItsRangeFailsUploadsNotTheServer)
{
	const struct {
		const char *id; // the planted attachment's id
		int uploads_ok; // uploads that still get an id
	} cases[] = {
	    {"fffffffffffffffe", 0},
	    {"fffffffffffffffd", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.id);
		server s;
		std::string object;
		auto attach = [&](const std::string &name) {
			http_client h(s.port, "", 60000);
			return h
			    .request("POST",
			        "/post?token=" + kTokenPost + "&object=" +
			            object + "&attachment_name=" + name,
			        "attached bytes")
			    .status;
		};
		ravlend_result r = s.run([&] {
			object = submission_test::submit_sync(s.port,
			    submission_test::kTokenSync, "format=json",
			    submission_test::crash_report("attached"))
			             .object;
			EXPECT_EQ(attach("first.txt"), 200);
		});
		ASSERT_EQ(r.status, 0) << r.err;
		// A copy of the stored attachment under the planted id.
		const std::string objects =
		    s.dir.path + "/disk/acme/proj/_objects/";
		std::string planted;
		for (auto &f : fs::recursive_directory_iterator(objects)) {
			std::string name = f.path().filename().string();
			size_t at = name.find("_attachment-");
			if (at == std::string::npos)
				continue;
			planted = f.path().parent_path().string() + "/" +
			    name.substr(0, at) + "_attachment-" + c.id +
			    ":planted.txt";
			fs::copy_file(f.path(), planted);
			break;
		}
		ASSERT_NE(planted, "");

		r = s.run([&] {
			for (int i = 0; i < c.uploads_ok; i++)
				EXPECT_EQ(
				    attach("ok" + std::to_string(i)), 200);
			EXPECT_GE(attach("none-left.txt"), 500);
			EXPECT_GE(attach("none-left-again.txt"), 500);
			EXPECT_EQ(post(s.port, kTokenPost), 200);
		});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err.find("Expression"), std::string::npos) << r.err;
		const std::string line =
		    "[ns /acme/proj] No attachment id is left";
		size_t at = r.err.find(line);
		EXPECT_NE(at, std::string::npos) << r.err;
		EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
		EXPECT_TRUE(fs::exists(planted));
	}
}
