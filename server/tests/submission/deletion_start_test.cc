// Deletions at start-up: a retention rule deleting a project's reports
// while the start-up loader loads, synchronises and indexes the store, a
// deletion interrupted by a stop or by a kill between a report's file and
// its row, and a deletion that crashes the server.
// Every case ends with a server that serves, the other project's reports
// all there, and the retention project's all gone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "resource_env.h"
#include "submission_env.h"

namespace fs = std::filesystem;

namespace {

using submission_test::server;

const std::string kQueryProj(64, '1');  // query:post, project "proj"
const std::string kQueryOther(64, '2'); // query:post, project "lproj"
const std::string kSyncOther(64, '3');  // error:post sync:post, "lproj"

// Every report older than a second is deleted, files and rows.
const char *const kRules =
    R"([{"criteria":[{"type":"object-age","op":"at-least","time":"1"}],)"
    R"("actions":[{"type":"delete-all"}]}])";

std::string
report(const std::string &host)
{
	std::string body = submission_test::crash_report("deletion-at-start");
	body.replace(
	    body.find("\"timestamp\""), 0, "\"hostname\":\"" + host + "\",");
	return body;
}

// The regular files under a project's _objects, _orphans left out.
size_t
files(const std::string &objects)
{
	size_t n = 0;
	std::error_code ec;
	for (auto it = fs::recursive_directory_iterator(objects, ec);
	     !ec && it != fs::recursive_directory_iterator();
	     it.increment(ec)) {
		if (it->is_directory() && it->path().filename() == "_orphans") {
			it.disable_recursion_pending();
			continue;
		}
		n += it->is_regular_file();
	}
	return n;
}

std::vector<std::string>
orphans(const std::string &objects)
{
	std::vector<std::string> names;
	std::error_code ec;
	for (auto it = fs::directory_iterator(objects + "_orphans", ec);
	     !ec && it != fs::directory_iterator(); it.increment(ec))
		names.push_back(it->path().filename().string());
	return names;
}

// The number of distinct hosts of a project's rows (-1: no answer).
long
hosts(uint16_t console, const std::string &where, const std::string &token)
{
	http_client c(console, "", 60000);
	http_response r =
	    c.request("POST", "/api/query?" + where + "&token=" + token,
	        "{\"fold\":{\"hostname\":[[\"unique\"]]}}");
	if (r.status != 200)
		return -1;
	std::string n =
	    submission_test::json_member(r.body, "response.values.0.2");
	return n.empty() ? 0 : atol(n.c_str());
}

long
proj_hosts(uint16_t console)
{
	return hosts(console, "universe=acme&project=proj", kQueryProj);
}

long
other_hosts(uint16_t console)
{
	return hosts(console, "universe=lim&project=lproj", kQueryOther);
}

// Polls until the state holds (a minute at most).
bool
eventually(const std::function<bool()> &state)
{
	for (int i = 0; i < 600; i++) {
		if (state())
			return true;
		usleep(100000);
	}
	return false;
}

// A store with two projects: "proj", whose six reports a retention rule
// added after they were stored deletes at the next start, and "lproj"
// (another universe), whose three reports no rule touches.
struct store {
	server s;
	const std::string proj = s.dir.path + "/disk/acme/proj/_objects/";
	const std::string other = s.dir.path + "/disk/lim/lproj/_objects/";
	std::vector<std::string> proj_ids;
	size_t other_files = 0;
	long other_reports = 3;

	store()
	{
		s.password("secret-pw");
		s.rows += server::token(kQueryProj, 1, "query:post") +
		    server::token(kQueryOther, 2, "query:post") +
		    server::token(kSyncOther, 2, "error:post sync:post");
		ravlend_result r = s.run([&] {
			for (int i = 0; i < 6; i++)
				proj_ids.push_back(submission_test::submit_sync(
				    s.port, submission_test::kTokenSync,
				    "format=json",
				    report("old-" + std::to_string(i)))
				                       .object);
			for (int i = 0; i < 3; i++)
				submission_test::submit_sync(s.port, kSyncOther,
				    "format=json",
				    report("kept-" + std::to_string(i)));
			EXPECT_EQ(proj_hosts(s.console_port), 6);
			EXPECT_EQ(other_hosts(s.console_port), 3);
		});
		EXPECT_EQ(r.status, 0) << r.err;
		other_files = files(other);
		EXPECT_GE(files(proj), 6u);
		EXPECT_GE(other_files, 3u);
		s.sqlite(
		    std::string("INSERT INTO project_retention VALUES (1, 2, "
		                "1, '") +
		    kRules + "');");
	}

	// On a running server: the retention project's reports are gone,
	// files and rows (but for the rows of proj_left reports set aside),
	// the other project's all there, and a new report of the other
	// project is stored.
	void
	check_serving(uint16_t submit, uint16_t console, long proj_left = 0)
	{
		EXPECT_TRUE(eventually([&] { return files(proj) == 0; }))
		    << files(proj) << " files left";
		EXPECT_TRUE(eventually(
		    [&] { return proj_hosts(console) == proj_left; }));
		EXPECT_EQ(other_hosts(console), other_reports);
		EXPECT_EQ(files(other), other_files);
		http_client c(submit, "", 60000);
		EXPECT_EQ(
		    c.request("POST",
		         "/api/post?format=json&sync=1&token=" + kSyncOther,
		         report("new"))
		        .status,
		    200);
		EXPECT_EQ(other_hosts(console), ++other_reports);
		other_files = files(other);
	}
};

// Waits until standard error holds one of the lines.
bool
wait_any(ravlend_process &p, const std::vector<std::string> &lines)
{
	return eventually([&] {
		std::string err = p.err();
		for (const std::string &l : lines)
			if (err.find(l) != std::string::npos)
				return true;
		return false;
	});
}

void
expect_clean(const ravlend_result &r)
{
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("Expression"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
}

} // namespace

// The store's retention rule finds the project's reports past their age at
// the start. While the loader still settles the object tables (it empties
// every entry no object claimed) no deletion may take an entry, or the
// deletion finds its entry emptied under it; a deletion that runs while the
// loader indexes meets the reports being indexed. Test switches hold the
// loader (before its synchronisation, or in its indexing state) and the
// deletions, so that each meeting is certain.
TEST(DeletionAtStart, RetentionAtStartMeetsTheLoaderAndTheServerServes)
{
	const struct {
		const char *what;
		const char *hold; // the loader's hold
		bool deletions_held;
	} cases[] = {
	    {"deletions held across the loader's synchronisation",
	        "RVL_TEST_LOADER_HOLD", true},
	    {"deletions while the loader indexes",
	        "RVL_TEST_LOADER_HOLD_INDEXING", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		store st;
		std::string hold = st.s.dir.file("loader.hold", "");
		std::string held = st.s.dir.file("deletion.hold", "");
		setenv(c.hold, hold.c_str(), 1);
		if (c.deletions_held)
			setenv("RVL_TEST_DELETE_HOLD", held.c_str(), 1);
		ravlend_process p(st.s.conf);
		unsetenv(c.hold);
		unsetenv("RVL_TEST_DELETE_HOLD");
		uint16_t submit = p.submission_port(60000),
		         console = p.console_port(60000);
		ASSERT_NE(submit, 0) << p.err();
		ASSERT_NE(console, 0) << p.err();
		if (c.deletions_held) {
			ASSERT_TRUE(
			    p.wait_for("test hold: loader held while", 60000))
			    << p.err();
			// Retention waits for the loader, or (as it once did)
			// takes the reports' entries and its deletions wait.
			ASSERT_TRUE(wait_any(p,
			    {"Retention waits for the objects to be loaded.",
			        "test hold: deletions held"}))
			    << p.err();
			ASSERT_EQ(unlink(hold.c_str()), 0);
			ASSERT_TRUE(p.wait_for("Loader complete.", 60000))
			    << p.err();
			ASSERT_EQ(unlink(held.c_str()), 0);
		} else {
			ASSERT_TRUE(p.wait_for(
			    "test hold: loader held in its indexing state",
			    60000))
			    << p.err();
			// Every report of the project is deleted while the
			// loader is still in its indexing state.
			EXPECT_TRUE(eventually([&] {
				return files(st.proj) == 0;
			})) << p.err();
			EXPECT_EQ(p.err().find("Loader complete."),
			    std::string::npos);
			ASSERT_EQ(unlink(hold.c_str()), 0);
			ASSERT_TRUE(p.wait_for("Loader complete.", 60000))
			    << p.err();
		}
		st.check_serving(submit, console);
		expect_clean(p.stop());
		// And the next start finds the store as it was left.
		ravlend_result r = st.s.run(
		    [&] { st.check_serving(st.s.port, st.s.console_port); });
		expect_clean(r);
	}
}

// A stop while the retention project's reports are being deleted (the
// first deleted, the others held back by a test switch): SIGTERM lets the
// deletion finish as the server stops, SIGKILL ends it half done. Either
// way the next start finishes it, deletes nothing of the other project and
// nothing twice (no failed deletion is logged), and serves.
TEST(DeletionAtStart, ADeletionInterruptedByAStopIsFinishedByTheNextStart)
{
	const struct {
		int signal;
		int status; // the stopped server's exit status
	} cases[] = {
	    {SIGTERM, 0},
	    {SIGKILL, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(strsignal(c.signal));
		store st;
		std::string held = st.s.dir.file("deletion.hold", "");
		setenv("RVL_TEST_DELETE_HOLD", (held + ":1").c_str(), 1);
		ravlend_process p(st.s.conf);
		unsetenv("RVL_TEST_DELETE_HOLD");
		ASSERT_TRUE(p.wait_for("test hold: deletions held", 60000))
		    << p.err();
		size_t before = files(st.proj);
		ravlend_result r = p.stop(c.signal);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_EQ(r.err.find("Expression"), std::string::npos) << r.err;
		if (c.signal == SIGKILL) {
			// Half done: the first report went, the others stay.
			EXPECT_GT(files(st.proj), 0u);
			EXPECT_EQ(files(st.proj), before);
		}
		EXPECT_EQ(files(st.other), st.other_files);
		r = st.s.run(
		    [&] { st.check_serving(st.s.port, st.s.console_port); });
		expect_clean(r);
	}
}

// A report whose deletion crashes the server (a test switch aborts the
// server as it deletes one report) is set aside by the crashing server, so
// that the next start does not delete it again and die the same way: that
// start serves, names the report at ERROR with its project, and deletes
// every other report of the project. The switch stays on.
TEST(DeletionAtStart, AReportWhoseDeletionCrashesTheServerIsSetAside)
{
	store st;
	ASSERT_EQ(st.proj_ids.size(), 6u);
	const std::string poison = st.proj_ids[2];
	setenv("RVL_TEST_DELETE_ABORT", poison.c_str(), 1);
	ravlend_result r =
	    run_ravlend({"-f", "-c", st.s.conf}, "", SIGTERM, 120000);
	EXPECT_EQ(r.signal, SIGABRT) << r.status << r.err;
	EXPECT_NE(r.err.find("test: deleting object " + poison + " aborts"),
	    std::string::npos)
	    << r.err;
	std::vector<std::string> aside = orphans(st.proj);
	ASSERT_EQ(aside.size(), 1u) << r.err;
	EXPECT_EQ(aside[0].rfind("deletion.", 0), 0u) << aside[0];
	EXPECT_NE(r.err.find("deleting this report crashed the server; it is "
	                     "set aside as _orphans/" +
	              aside[0]),
	    std::string::npos)
	    << r.err;

	// The report set aside keeps its row: it is not deleted.
	r = st.s.run(
	    [&] { st.check_serving(st.s.port, st.s.console_port, 1); });
	unsetenv("RVL_TEST_DELETE_ABORT");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("[/acme/proj] A report is set aside, its deletion "
	                     "crashed the server: _objects/_orphans/" +
	              aside[0]),
	    std::string::npos)
	    << r.err;
	EXPECT_EQ(orphans(st.proj), aside);
}

// A kill while a report is deleted, between its file and its row: the
// storage fault shim holds the start's first unlink of a report's file,
// before it or once the file is gone, and the server is killed there. Two
// rounds, each killing the start that finishes the last one's deletions;
// then a start without the hold deletes what is left. No row stays that no
// file stands for (every report's row is gone with its file), and the other
// project keeps everything.
TEST(DeletionAtStart, AKillBetweenAReportsFileAndItsRowLeavesNoRowWithoutAFile)
{
	const std::string preload = resource_test::fault_shim_preload();
	for (const char *hold : {"hold unlink", "hold unlinked"}) {
		SCOPED_TRACE(hold);
		store st;
		const std::string control = st.s.dir.file("fault", "");
		for (int round = 0; round < 2; round++) {
			SCOPED_TRACE(round);
			unlink((control + ".held").c_str());
			std::ofstream(control) << hold;
			setenv("LD_PRELOAD", preload.c_str(), 1);
			setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
			ravlend_process p(st.s.conf);
			unsetenv("LD_PRELOAD");
			unsetenv("RVL_FAULT_CONTROL");
			ASSERT_TRUE(eventually([&] {
				return access((control + ".held").c_str(),
				           F_OK) == 0;
			})) << p.err();
			ravlend_result r = p.stop(SIGKILL);
			EXPECT_EQ(r.status, -1) << r.err;
			EXPECT_EQ(files(st.other), st.other_files);
		}
		ravlend_result r = st.s.run(
		    [&] { st.check_serving(st.s.port, st.s.console_port); });
		expect_clean(r);
	}
}
