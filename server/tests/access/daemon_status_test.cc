// Whose failure it is decides the status, on every route, by the one
// mapping of a failed operation to its reply: the request's 4xx only where
// the refusing code proves it (a credential refused, a stack of the wrong
// shape, a fingerprint or report that names nothing, nothing to describe),
// the server's 503, or 507 when its disk or quota is full (the
// configuration database's flush, a new project's column files), with the
// failure's own text. The faults come from the preloaded shim the storage
// tests use.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>

#include "../ravlend_process.h"
#include "../submission/resource_env.h"
#include "daemon_http.h"

namespace status_test {
namespace {

using namespace access_test;

const char kPassword[] = "Status-Passw0rd";

const std::string kCrash =
    "{\"uuid\":\"123e4567-e89b-12d3-a456-426614174009\","
    "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"1\","
    "\"mainThread\":\"1\",\"threads\":{\"1\":{\"fault\":true,\"stack\":["
    "{\"funcName\":\"crash_here\"}]}}}";

// The message of a reply in either envelope ("message" of "error").
std::string
message_of(const http_response &r)
{
	json_doc d(r.body);
	return d.has("error.message") ? unquote(d.at("error.message")) : "";
}

TEST(DaemonStatuses, EachFailureIsAnsweredByWhoseItIs)
{
	const std::string preload = resource_test::fault_shim_preload();
	scratch_dir control;
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", (control.path + "/fault").c_str(), 1);
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	const uint16_t web = server.console_port(120000),
	               admin = server.admin_port(120000),
	               submit = server.submission_port(120000);
	ASSERT_TRUE(web != 0 && admin != 0 && submit != 0) << server.err();
	ASSERT_EQ(is_configured(web), "0");
	http_response r = mox(admin,
	    std::string("[") +
	        R"({"action":"create","type":"configuration/universe","object":{"name":"acme"}},)" +
	        user_action("root", "1", "admin", kPassword, true) + "]",
	    "", "");
	for (const auto &[code, text] : mox_outcomes(r))
		ASSERT_EQ(code, 0) << text << " " << r.body;
	const std::string uid = mox_result(r, 1, "uid");
	ASSERT_FALSE(uid.empty()) << r.body;
	const std::string session = login(web, "acme", "root", kPassword);
	ASSERT_FALSE(session.empty());
	const std::string root = "X-Ravlen-Token: " + session + "\r\n";
	r = mox(web,
	    R"([{"action":"create","type":"configuration/project","object":{"name":"proj","universe":1,"owner":)" +
	        uid + "}}]",
	    root);
	const std::string pid = mox_result(r, 0, "pid");
	ASSERT_FALSE(pid.empty()) << r.body;
	r = mox(web,
	    R"([{"action":"create","type":"configuration/api_token","object":{"id":"00","project":)" +
	        pid + R"(,"owner":)" + uid +
	        R"(,"capabilities":"error:post sync:post"}}])",
	    root);
	const std::string token = mox_result(r, 0, "id");
	ASSERT_EQ(token.size(), 64u) << r.body;
	r = request(submit, "POST", "/post?format=json&sync=1&token=" + token,
	    kCrash, "", "");
	ASSERT_EQ(r.status, 200) << r.body;
	const std::string fingerprint =
	    unquote(json_doc(r.body).at("fingerprint"));

	auto project = [&](const std::string &name) {
		return mox(web,
		    R"([{"action":"create","type":"configuration/project","object":{"name":")" +
		        name + R"(","universe":1,"owner":)" + uid + "}}]",
		    root);
	};
	const std::string report = "/api/report?universe=acme";
	const struct {
		const char *route, *cause, *fault;
		std::function<http_response()> call;
		int status;
		const char *text; // part of the reply's message
	} rows[] = {
	    // Submission: a credential refused is the client's.
	    {"post", "unknown token", "none",
	        [&] {
		        return request(submit, "POST",
		            "/post?format=json&token=" + std::string(64, 'e'),
		            kCrash, "", "");
	        },
	        403, "invalid token"},
	    {"post", "log without sync", "none",
	        [&] {
		        return request(submit, "POST",
		            "/post?format=json&_mod_log=1&token=" + token,
		            kCrash, "", "");
	        },
	        403, "log requested, but not sync"},
	    // Stack evaluation: a stack of the wrong shape.
	    {"api/callstack", "no stack", "none",
	        [&] {
		        return request(web, "POST",
		            "/api/callstack?universe=acme&project=proj",
		            "{\"threads\":{}}", root);
	        },
	        400, "invalid object format"},
	    {"api/callstack", "a stack that is no array", "none",
	        [&] {
		        return request(web, "POST",
		            "/api/callstack?universe=acme&project=proj",
		            "{\"thread\":5}", root);
	        },
	        400, "invalid stack format"},
	    // Issues: a fingerprint no issue holds, and one that is there.
	    {"api/issue", "unknown fingerprint", "none",
	        [&] {
		        return request(web, "GET",
		            "/api/issue?universe=acme&project=proj&"
		            "fingerprint=" +
		                std::string(64, 'f'),
		            "", root);
	        },
	        404, "no such fingerprint found"},
	    {"api/issue", "known fingerprint", "none",
	        [&] {
		        return request(web, "GET",
		            "/api/issue?universe=acme&project=proj&"
		            "fingerprint=" +
		                fingerprint,
		            "", root);
	        },
	        200, ""},
	    // The configuration database cannot flush a change.
	    {"api/mox", "configuration flush, disk full", "configsync 28",
	        [&] { return project("full"); }, 507, ""},
	    {"api/mox", "configuration flush, quota", "configsync 122",
	        [&] { return project("quota"); }, 507, ""},
	    {"api/mox", "configuration flush, I/O error", "configsync 5",
	        [&] { return project("eio"); }, 503, ""},
	    // A new project whose column files cannot grow or be written.
	    {"api/mox", "project columns, disk full", "dbwrite 28",
	        [&] { return project("full2"); }, 507,
	        "failed to write column list"},
	    {"api/mox", "project columns, I/O error", "dbwrite 5",
	        [&] { return project("eio2"); }, 503,
	        "failed to write column list"},
	    // An operator's forced flush of the column databases while
	    // every write-back of their pages fails: the host's failure.
	    {"api/control", "forced flush, write-back I/O error", "msync 5",
	        [&] {
		        // Rows written since the last flush: pages to write.
		        request(submit, "POST",
		            "/post?format=json&sync=1&token=" + token, kCrash,
		            "", "");
		        return request(web, "POST", "/api/control",
		            "{\"token\":\"" + session +
		                "\",\"action\":\"rvldbsync\","
		                "\"force_sync\":true}",
		            "");
	        },
	        503, "column databases could not be written out"},
	    // Nothing to describe: no integration directory was read.
	    {"api/workflow/describe", "no integrations", "none",
	        [&] {
		        return request(
		            web, "GET", "/api/workflow/describe", "", root);
	        },
	        404, "unable to render watcher"},
	    // A report id that names no report, and forms that lack a member.
	    {"api/report", "unknown report", "none",
	        [&] {
		        return request(web, "POST", report,
		            R"({"action":"send","form":{"id":99,"rcpt":"a@example.org"}})",
		            root + "Content-Type: application/json\r\n");
	        },
	        404, "report not found"},
	    {"api/report", "no recipient", "none",
	        [&] {
		        return request(web, "POST", report,
		            R"({"action":"send","form":{"id":1}})",
		            root + "Content-Type: application/json\r\n");
	        },
	        400, "missing rcpt"},
	    {"api/report", "unknown universe", "none",
	        [&] {
		        return request(web, "POST", "/api/report?universe=nope",
		            R"({"action":"send","form":{"id":1,"rcpt":"a@example.org"}})",
		            root + "Content-Type: application/json\r\n");
	        },
	        400, "universe not found"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(std::string(row.route) + ", " + row.cause);
		control.file("fault", row.fault);
		r = row.call();
		control.file("fault", "none");
		EXPECT_EQ(r.status, row.status) << r.body;
		const std::string text = message_of(r);
		// The failure's own text, never a format left unfilled.
		EXPECT_EQ(text.find('%'), std::string::npos) << r.body;
		EXPECT_EQ(r.body.find("%s"), std::string::npos) << r.body;
		if (*row.text != '\0')
			EXPECT_NE(r.body.find(row.text), std::string::npos)
			    << r.body;
	}
	ravlend_result end = server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

} // namespace
} // namespace status_test
