// Watchers on the real ravlend: integration scripts written here record the
// argument vector they were started with. New objects start the script with
// the pending transaction range; a failing script keeps its range, shows in
// the watcher's failure log and is run again by the periodic check; the
// position survives a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrations_env.h"

namespace {

using integrations_test::eventually;
using integrations_test::lines_of;
using integrations_test::member;
using integrations_test::read_file;
using integrations_test::server;
using integrations_test::watcher_create;

// The value of "--transaction=" in one recorded run ("S,E").
std::string
range_of(const std::string &run)
{
	size_t at = run.find("|--transaction=");
	if (at == std::string::npos)
		return "";
	at += sizeof "|--transaction=" - 1;
	return run.substr(at, run.find('|', at) - at);
}

uint64_t
range_end(const std::string &range)
{
	return strtoull(range.c_str() + range.find(',') + 1, nullptr, 10);
}

uint64_t
range_start(const std::string &range)
{
	return strtoull(range.c_str(), nullptr, 10);
}

TEST(DaemonWatchers, ScriptsRunWithExactArgumentsRetryFailuresAndResume)
{
	server s("\"debug\": true, \"href\": \"https://tickets.test/\"");
	const std::string runs = s.dir.path + "/runs.log";
	const std::string fail = s.dir.path + "/fail";
	// One line per run: the program path and every argument, joined by
	// "|". With the fail file present it prints a reason and fails.
	const std::string tracker = s.script("tracker.sh",
	    "(IFS='|'; echo \"$0|$*\") >> '" + runs +
	        "'\n"
	        "if [ -e '" +
	        fail +
	        "' ]; then echo \"tracker down: $2\"; "
	        "exit 3; fi\nexit 0\n");
	const std::string settings = "{\"project_key\":\"RVL\"}";
	s.start();

	http_response r = s.mox("[" +
	    watcher_create("tickets", tracker, "trace", 1, 3600,
	        "\"{\\\"project_key\\\":\\\"RVL\\\"}\"") +
	    "]");
	ASSERT_EQ(r.status, 200) << r.body;

	// The settings file holds the object's settings exactly, mode 0600.
	const std::string settings_file =
	    s.dir.path + "/disk/acme/proj/watchers/tickets.json";
	EXPECT_EQ(read_file(settings_file), settings);
	struct stat st;
	ASSERT_EQ(stat(settings_file.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	// The client bootstrap document lists the project's watchers, each
	// with the integration its script names.
	r = s.request("GET", "/api/config");
	ASSERT_EQ(r.status, 200) << r.body;
	json_object *boot = json_tokener_parse(r.body.c_str());
	json_object *ext =
	    member(member(member(boot, "universes"), "acme"), "projects_ext");
	ASSERT_NE(ext, nullptr) << r.body;
	ASSERT_EQ(json_object_array_length(ext), 1u) << r.body;
	EXPECT_STREQ(json_object_to_json_string_ext(
	                 member(json_object_array_get_idx(ext, 0), "watchers"),
	                 JSON_C_TO_STRING_PLAIN),
	    "[{\"name\":\"tickets\",\"integration_type\":\"tracker\"}]")
	    << r.body;
	json_object_put(boot);

	// The runs that succeeded, as the watcher's state counts them.
	auto successes = [&] {
		json_object *st = s.watcher_state("tickets");
		int64_t n = st != nullptr
		    ? json_object_get_int64(member(st, "successes"))
		    : -1;
		json_object_put(st);
		return n;
	};

	// One new object: the script runs with the pending range. The line
	// is written as the script starts; the run is over (and must have
	// succeeded) before the script is made to fail.
	ASSERT_EQ(s.submit("first").status, 200);
	ASSERT_TRUE(eventually([&] {
		return lines_of(read_file(runs)).size() >= 1;
	})) << s.process->err();
	ASSERT_TRUE(eventually([&] { return successes() == 1; }))
	    << s.process->err();
	std::vector<std::string> got = lines_of(read_file(runs));
	const std::string first = range_of(got[0]);
	ASSERT_FALSE(first.empty()) << got[0];
	EXPECT_LT(range_start(first), range_end(first));
	const std::string rest =
	    "http://127.0.0.1:" + std::to_string(s.console) + "/";
	EXPECT_EQ(got[0],
	    tracker + "|--transaction=" + first +
	        "|--project=proj|--universe=acme|--event=trace|--config=" +
	        settings_file + "|--href=https://tickets.test/|" + rest);

	// The script now fails: the same range is offered at every periodic
	// check (every second in debug mode) and the failures are recorded.
	s.dir.file("fail", "");
	ASSERT_EQ(s.submit("second").status, 200);
	ASSERT_TRUE(eventually([&] {
		return lines_of(read_file(runs)).size() >= 3;
	})) << s.process->err();
	got = lines_of(read_file(runs));
	const std::string second = range_of(got[1]);
	EXPECT_EQ(range_start(second), range_end(first));
	EXPECT_EQ(range_of(got[2]), second)
	    << "a failed range is retried as it was";

	// The state shows the failing flag (set by each failure, cleared by
	// the check that runs the range again) and the failure entries with
	// their range, oldest first.
	EXPECT_TRUE(eventually([&] {
		json_object *st = s.watcher_state("tickets");
		bool failing = json_object_get_boolean(member(st, "failing"));
		json_object_put(st);
		return failing;
	}));
	json_object *state = s.watcher_state("tickets");
	ASSERT_NE(state, nullptr);
	EXPECT_EQ(json_object_get_int64(member(state, "successes")), 1);
	json_object *log = member(state, "failure_log");
	ASSERT_GE(json_object_array_length(log), 1u);
	json_object *entry = json_object_array_get_idx(log, 0);
	EXPECT_EQ(json_object_get_int(member(entry, "rc")), 3);
	EXPECT_STREQ(json_object_get_string(member(entry, "message")),
	    "tracker down: --project=proj\n");
	EXPECT_EQ((uint64_t)json_object_get_int64(member(entry, "tx_s")),
	    range_start(second));
	EXPECT_EQ((uint64_t)json_object_get_int64(member(entry, "tx_e")),
	    range_end(second));
	EXPECT_EQ(member(entry, "manual"), nullptr);
	json_object_put(state);

	// Mended: the next check runs the same range and moves on.
	unlink(fail.c_str());
	ASSERT_TRUE(eventually([&] { return successes() == 2; }))
	    << s.process->err();
	got = lines_of(read_file(runs));
	EXPECT_EQ(range_of(got.back()), second);
	const size_t before_restart = got.size();
	s.stop();

	// After a restart the position is where the last success left it.
	s.start();
	ASSERT_EQ(s.submit("third").status, 200);
	ASSERT_TRUE(eventually([&] {
		return lines_of(read_file(runs)).size() > before_restart;
	})) << s.process->err();
	got = lines_of(read_file(runs));
	EXPECT_EQ(range_start(range_of(got[before_restart])), range_end(second))
	    << got[before_restart];
	s.stop();
}

// Creation rules: the configuration action carries the refusal.
TEST(DaemonWatchers, CreationRefusesUntrustedOrMalformedWatchers)
{
	server s("\"href\": \"https://tickets.test/\"");
	const std::string tracker = s.script("tracker.sh", "exit 0\n");
	s.start();
	struct refusal {
		std::string action, expect;
	} table[] = {
	    {watcher_create("untrusted", tracker, "trace", 1, 1, "\"{}\""),
	        "script must be in /opt/vexlund"},
	    {watcher_create(
	         "not-script", tracker, "trace", 1, 1, "\"{}\"", "url"),
	        "a script action type is required"},
	    {watcher_create("missing", s.dir.path + "/missing.sh", "trace", 1,
	         1, "\"{}\""),
	        "action resolution failed"},
	};
	for (const refusal &t : table) {
		http_response r = s.mox("[" + t.action + "]");
		json_object *doc = json_tokener_parse(r.body.c_str());
		json_object *results = member(doc, "results");
		ASSERT_NE(results, nullptr) << r.body;
		EXPECT_STREQ(
		    json_object_get_string(
		        member(json_object_array_get_idx(results, 0), "text")),
		    t.expect.c_str())
		    << t.action;
		json_object_put(doc);
	}
	http_response r = s.mox(
	    "[{\"action\":\"get\",\"type\":\"configuration/watcher_new\"}]");
	EXPECT_EQ(r.body.find("\"name\""), std::string::npos) << r.body;
	s.stop();
}

} // namespace
