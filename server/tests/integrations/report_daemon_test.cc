// Scheduled reports on the real ravlend: the report generator (a script
// written here) is started with the project, universe, settings file and
// recipients; the mail-server settings reach it on standard input only; a
// failing generator is retried at the next tick with its failures counted;
// what it prints is mailed to the recipients through the SMTP sink.
// api/report sends a report at once, to a caller who may see it.
#include <gtest/gtest.h>

#include <string>

#include "../mail/smtp_sink.h"
#include "integrations/report.h"
#include "integrations_env.h"
#include "missing_tool.h"

namespace {

using integrations_test::eventually;
using integrations_test::member;
using integrations_test::read_file;
using integrations_test::server;

// The schedule is computed from an injected "now" in UTC.
TEST(ReportSchedule, NextDeadlineFollowsPeriodDayAndHour)
{
	// 2024-06-03 is a Monday.
	const time_t monday_0800 = 1717401600; // 2024-06-03 08:00:00 UTC
	const time_t sunday_2359 = 1717977540; // 2024-06-09 23:59:00 UTC
	struct {
		const char *what;
		time_t now;
		bool weekly;
		int day, hour;
		int64_t expect;
	} cases[] = {
	    {"daily at 9, created at 8", monday_0800, false, 0, 9,
	        monday_0800 + 25 * 3600},
	    {"daily at midnight, created a minute before", sunday_2359, false,
	        0, 0, sunday_2359 + 60},
	    {"weekly on Friday, created on Monday", monday_0800, true, 5, 8,
	        monday_0800 + 11 * 86400},
	    {"weekly on today's weekday: a week later", monday_0800, true, 1, 8,
	        monday_0800 + 7 * 86400},
	    {"weekly on Sunday, created on Sunday night", sunday_2359, true, 0,
	        10, sunday_2359 + 60 + 7 * 86400 - 86400 + 10 * 3600},
	};
	for (const auto &c : cases)
		EXPECT_EQ(
		    rvl_report_next_deadline(c.now, c.weekly, c.day, c.hour),
		    c.expect)
		    << c.what;
}

std::string
report_create(const std::string &rcpt, const std::string &metadata)
{
	return "{\"action\":\"create\",\"type\":\"configuration/report\","
	       "\"object\":{\"id\":0,\"owner\":1,\"project\":1,\"title\":"
	       "\"Weekly "
	       "\\\"crashes\\\"\",\"period\":\"week\",\"day\":1,\"hour\":9,"
	       "\"timezone\":\"Europe/Oslo\",\"widgets\":\"{\\\"top\\\":5}\","
	       "\"include_users\":0,\"rcpt\":\"" +
	    rcpt + "\",\"metadata\":\"" + metadata + "\"}}";
}

TEST(DaemonReports, GeneratorRunsRetriesAndItsReportIsMailed)
{
	smtp_sink sink;
	if (!sink.ready())
		RVL_MISSING_TOOL(sink.why());
	server s("\"debug\": true");
	const std::string d = s.dir.path;
	// Records its arguments and standard input, fails while the status
	// file says so, and prints the report.
	const std::string gen = s.script("report.sh",
	    "echo \"$0|$*\" >> '" + d +
	        "/argv'\n"
	        "cat > '" +
	        d +
	        "/stdin'\n"
	        "st=$(cat '" +
	        d +
	        "/status' 2>/dev/null || echo 0)\n"
	        "[ \"$st\" = 0 ] && echo 'Crashes this week: 3'\n"
	        "exit $st\n");
	s.conf = default_config(s.dir,
	    ", \"report\": {\"debug\": true, "
	    "\"path\": \"" +
	        gen + "\"}");
	s.dir.file("status", "2");
	s.start();

	http_response r =
	    s.mox("[{\"action\":\"create\",\"type\":"
	          "\"configuration/smtp\",\"object\":{\"id\":0,\"mail_from\":"
	          "\"ravlen@example.org\",\"server\":\"" +
	        sink.url() +
	        "\","
	        "\"username\":\"mailer\",\"password\":\"s3cret\"}}," +
	        report_create("dev@example.org", "debug") + "]");
	ASSERT_EQ(r.status, 200) << r.body;
	ASSERT_EQ(r.body.find("\"code\":1"), std::string::npos) << r.body;

	// The settings file: no mail-server settings in it.
	const std::string settings = d + "/disk/acme/proj/reports/1.json";
	ASSERT_TRUE(eventually([&] { return !read_file(settings).empty(); }));
	EXPECT_EQ(read_file(settings),
	    "{\"timezone\":\"Europe/Oslo\","
	    "\"period\":\"week\",\"title\":\"Weekly \\\"crashes\\\"\","
	    "\"use_full_days\":true,\"universe\":\"acme\","
	    "\"rcpt\":[\"dev@example.org\"],\"widgets\":{\"top\":5}}");

	// Failing runs are retried at each tick and counted.
	auto state = [&](const char *name) {
		http_response g = s.mox("[{\"action\":\"get\",\"type\":"
		                        "\"configuration/report\"}]");
		json_object *doc = json_tokener_parse(g.body.c_str());
		json_object *results = member(doc, "results");
		int64_t v = -1;
		if (results != nullptr) {
			json_object *list = member(
			    json_object_array_get_idx(results, 0), "result");
			if (list != nullptr &&
			    json_object_array_length(list) > 0)
				v = json_object_get_int64(member(
				    member(json_object_array_get_idx(list, 0),
				        "__state"),
				    name));
		}
		json_object_put(doc);
		return v;
	};
	ASSERT_TRUE(eventually([&] { return state("failures") >= 2; }))
	    << s.process->err();
	EXPECT_EQ(sink.count(), 0);
	std::string first =
	    integrations_test::lines_of(read_file(d + "/argv"))[0];
	EXPECT_EQ(first,
	    gen + "|--project=proj --universe=acme --config=" + settings +
	        " http://127.0.0.1:" + std::to_string(s.console) + "/");
	// The mail-server settings arrive on standard input at run time.
	json_object *in = json_tokener_parse(read_file(d + "/stdin").c_str());
	ASSERT_NE(in, nullptr) << read_file(d + "/stdin");
	EXPECT_EQ(json_object_get_string(member(in, "server")), sink.url());
	EXPECT_STREQ(json_object_get_string(member(in, "password")), "s3cret");
	json_object_put(in);

	// Mended: the report is mailed and the failures cleared.
	s.dir.file("status", "0");
	std::string mail = sink.message(1, 60000);
	ASSERT_FALSE(mail.empty()) << s.process->err();
	EXPECT_EQ(mail_header(mail, "To"), "dev@example.org");
	EXPECT_EQ(mail_header(mail, "Subject"), "Weekly \"crashes\"");
	EXPECT_NE(
	    mail_body(mail).find("Crashes this week: 3"), std::string::npos)
	    << mail;
	EXPECT_TRUE(eventually([&] { return state("failures") == 0; }));
	s.stop();
}

TEST(DaemonReports, SendOnRequestChecksCallerReportAndRecipients)
{
	smtp_sink sink;
	if (!sink.ready())
		RVL_MISSING_TOOL(sink.why());
	server s("\"debug\": true");
	const std::string gen = s.script("report.sh",
	    "echo \"$*\" >> '" + s.dir.path + "/argv'\necho 'On request'\n");
	s.conf =
	    default_config(s.dir, ", \"report\": {\"path\": \"" + gen + "\"}");
	s.start();
	http_response r = s.mox(
	    "[{\"action\":\"create\",\"type\":"
	    "\"configuration/smtp\",\"object\":{\"id\":0,\"mail_from\":"
	    "\"ravlen@example.org\",\"server\":\"" +
	    sink.url() + "\"}}," + report_create("dev@example.org", "") + "]");
	ASSERT_EQ(r.status, 200) << r.body;

	auto send = [&](const std::string &path, const std::string &body,
	                const std::string &from = "") {
		http_client c(s.console, "", 60000, from);
		return c.request(
		    "POST", path, body, "Content-Type: application/json\r\n");
	};
	// The route's own envelope, its code a text the console reads.
	auto err = [](const std::string &m, const std::string &c) {
		return "{\"error\":{\"message\":\"" + m + "\",\"code\":\"" + c +
		    "\"}}\n";
	};
	const std::string u = "/api/report?universe=acme";
	struct {
		const char *what;
		std::string path, body;
		int status;
		std::string reply;
		std::string from = "";
	} cases[] = {
	    {"unknown report", u,
	        R"({"action":"send","form":{"id":99,"rcpt":"a@example.org"}})",
	        404, err("report not found", "internal_error")},
	    {"unknown universe", "/api/report?universe=nope",
	        R"({"action":"send","form":{"id":1,"rcpt":"a@example.org"}})",
	        400, err("universe not found", "invalid_request")},
	    {"unknown action", u, R"({"action":"drop"})", 400,
	        err("unknown action", "invalid_request")},
	    {"no recipient", u, R"({"action":"send","form":{"id":1}})", 400,
	        err("missing rcpt", "invalid_request")},
	    {"bad recipient", u,
	        R"({"action":"send","form":{"id":1,"rcpt":"a@x.org\r\nBcc: b@y"}})",
	        400, err("invalid rcpt", "invalid_request")},
	    {"not JSON", u, "{", 400, err("invalid json", "invalid_json")},
	    {"no credential from an untrusted address", u,
	        R"({"action":"send","form":{"id":1,"rcpt":"a@example.org"}})",
	        403, "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}",
	        "127.0.0.2"},
	};
	for (const auto &c : cases) {
		r = send(c.path, c.body, c.from);
		EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
		EXPECT_EQ(r.body, c.reply) << c.what;
	}
	EXPECT_EQ(sink.count(), 0);

	r = send(
	    u, R"({"action":"send","form":{"id":1,"rcpt":"ops@example.org"}})");
	EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
	std::string mail = sink.message(1, 60000);
	ASSERT_FALSE(mail.empty()) << s.process->err();
	EXPECT_EQ(mail_header(mail, "To"), "ops@example.org");
	EXPECT_NE(
	    read_file(s.dir.path + "/argv").find("--rcpt=ops@example.org"),
	    std::string::npos);
	s.stop();
}

// Without the generator installed (README, "What it does not do"), a
// report sent on request is answered ok, as the generator runs after the
// answer, and nothing is mailed: its failure is only logged.
TEST(DaemonReports, SendWithoutTheGeneratorAnswersOkAndLogsTheFailure)
{
	server s("\"debug\": true");
	s.conf = default_config(s.dir,
	    ", \"report\": {\"path\": \"" + s.dir.path + "/no-generator\"}");
	s.start();
	http_response r =
	    s.mox("[" + report_create("dev@example.org", "") + "]");
	ASSERT_EQ(r.status, 200) << r.body;
	http_client c(s.console, "", 60000);
	r = c.request("POST", "/api/report?universe=acme",
	    R"({"action":"send","form":{"id":1,"rcpt":"ops@example.org"}})",
	    "Content-Type: application/json\r\n");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
	const std::string completion =
	    "[report] Completion: Weekly \"crashes\" (1) = ";
	ASSERT_TRUE(eventually([&] {
		return s.process->err().find(completion) != std::string::npos;
	})) << s.process->err();
	const std::string log = s.process->err();
	const size_t at = log.find(completion) + completion.size();
	EXPECT_NE(log.substr(at, 2), "0\n") << log.substr(at, 40);
	s.stop();
}

} // namespace
