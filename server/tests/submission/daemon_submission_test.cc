// Crash submission on the real ravlend: the replies of the submission
// endpoint for good, refused and malformed submissions, synchronous
// processing with fingerprints, limits counted once under concurrency,
// reports flushed in shared rounds when "sync" is on, and what the
// project's column database holds afterwards.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "submission_env.h"

namespace {

using submission_test::kTokenLimited;
using submission_test::kTokenPost;
using submission_test::kTokenSymbol;
using submission_test::kTokenSync;
using submission_test::server;

const std::string crash = submission_test::crash_report("segv");

struct reply_case {
	const char *what;
	std::string method, path, body;
	int status;
	std::string expect; // the whole body, or a regular expression with '~'
	std::string headers = "";
};

bool
body_matches(const std::string &expect, const std::string &body)
{
	if (!expect.empty() && expect[0] == '~')
		return std::regex_match(body, std::regex(expect.substr(1)));
	return body == expect;
}

const std::string rxid_re =
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
const std::string fp_re = "[0-9a-f]{64}";

const std::string invalid_format =
    "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
    "'format': the formats are vxt, json, minidump, symbols, pdb, plcrash, "
    "proguard, sourcemap\"}}";
// A refused submission credential is code 6, "access denied", with the
// reason as its message: what client libraries in the field read.
const std::string invalid_token =
    "{\"error\":{\"code\":6, \"message\":\"invalid token\"}}";

std::string
wrong_format(const std::string &why)
{
	return "{\"error\":{\"code\":32771, \"message\":\"invalid file format "
	       "detected: " +
	    why + "\"}}";
}

TEST(DaemonSubmission, RepliesForGoodRefusedAndMalformedSubmissions)
{
	server s;
	const std::string post = "/post?format=json&token=";
	const reply_case cases[] = {
	    {"good, asynchronous", "POST", post + kTokenPost + "&hostname=h1",
	        crash, 200,
	        "~\\{\"response\":\"ok\",\"_rxid\":\"" + rxid_re + "\"\\}\n"},
	    {"good, through api/post and the header token", "POST",
	        "/api/post?format=json", crash, 200,
	        "~\\{\"response\":\"ok\",\"_rxid\":\"" + rxid_re + "\"\\}\n",
	        "X-Ravlen-Token: " + kTokenPost + "\r\n"},
	    {"good, synchronous: the transaction number and the signature",
	        "POST", post + kTokenSync + "&sync=1", crash, 200,
	        "~\\{\"response\":\"ok\",\"_rxid\":\"" + rxid_re +
	            "\",\"object\":\"[0-9a-f]+\",\"fingerprint\":\"" + fp_re +
	            "\",\"unique\":(true|false)\\}\n"},
	    {"the processing log needs sync and comes back as a document",
	        "POST", post + kTokenSync + "&_mod_sync=1&_mod_log=1", crash,
	        200, "~\\{.*\"unique\":(true|false),\"log\":\\[\\]\\}\n"},
	    {"the bare identifier", "POST",
	        post + kTokenPost + "&_mod_response=rxid", crash, 200,
	        "~" + rxid_re},
	    {"wrong method", "GET", "/api/post", "", 405,
	        "{\"error\":{\"code\":32768, \"message\":\"malformed "
	        "request\"}}"},
	    {"no body", "POST", post + kTokenPost, "", 400,
	        "{\"error\":{\"code\":32769, \"message\":\"empty body\"}}"},
	    {"no token", "POST", "/post?format=json", crash, 400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'token'\"}}"},
	    {"unknown format", "POST", "/post?format=elf&token=" + kTokenPost,
	        crash, 400, invalid_format},
	    {"a mistyped format", "POST", "/post?format=jsn&token=" + kTokenPost,
	        crash, 400, invalid_format},
	    {"a format name is case-sensitive", "POST",
	        "/post?format=JSON&token=" + kTokenPost, crash, 400,
	        invalid_format},
	    // A token that is none, or may not post, is code 6 (the
	    // submission route's own code, unlike the other routes' 5).
	    {"unknown token", "POST", post + std::string(64, 'b'), crash, 403,
	        invalid_token},
	    {"a large body refused on its first fragment still gets its reply "
	     "(the unread rest must not reset the connection)",
	        "POST", post + std::string(64, 'b'),
	        std::string(200 * 1024, 'x'), 403, invalid_token},
	    {"a symbol token cannot post crashes", "POST", post + kTokenSymbol,
	        crash, 403, invalid_token},
	    {"sync without the capability", "POST",
	        post + kTokenPost + "&sync=1", crash, 403,
	        "{\"error\":{\"code\":6, \"message\":\"sync requested, but not "
	        "allowed\"}}"},
	    {"sync=0 asks for no waiting: taken without the capability",
	        "POST", post + kTokenPost + "&sync=0", crash, 200,
	        "~\\{\"response\":\"ok\",\"_rxid\":\"" + rxid_re + "\"\\}\n"},
	    {"sync=false and _mod_sync=false too", "POST",
	        post + kTokenPost + "&sync=false&_mod_sync=false", crash, 200,
	        "~\\{\"response\":\"ok\",\"_rxid\":\"" + rxid_re + "\"\\}\n"},
	    {"sync=0 with the capability answers before processing", "POST",
	        post + kTokenSync + "&sync=0", crash, 200,
	        "~\\{\"response\":\"ok\",\"_rxid\":\"" + rxid_re + "\"\\}\n"},
	    {"sync=true still asks", "POST", post + kTokenPost + "&sync=true",
	        crash, 403,
	        "{\"error\":{\"code\":6, \"message\":\"sync requested, but not "
	        "allowed\"}}"},
	    {"log without sync", "POST", post + kTokenSync + "&_mod_log=1",
	        crash, 403,
	        "{\"error\":{\"code\":6, \"message\":\"log requested, but not "
	        "sync\"}}"},
	    {"a report the adapter refuses, synchronously", "POST",
	        post + kTokenSync + "&sync=1", "{}", 400,
	        "{\"error\":{\"code\":32768, \"message\":\"json object missing "
	        "uuid, timestamp, lang, langVersion, threads and mainThread "
	        "fields\"}}"},
	    {"a report whose timestamp is no number, synchronously", "POST",
	        post + kTokenSync + "&sync=1",
	        std::regex_replace(crash, std::regex("1700000000"),
	            "\"yesterday\""),
	        400,
	        "{\"error\":{\"code\":32768, \"message\":\"unexpected negative "
	        "timestamp: \\\"timestamp\\\" is a string, not a number of "
	        "seconds\"}}"},
	    {"an empty classifier is refused with a message, not indexed",
	        "POST", post + kTokenSync + "&sync=1",
	        submission_test::crash_report(""), 400,
	        "{\"error\":{\"code\":32768, \"message\":\"invalid "
	        "classifiers\"}}"},
	    // A body is checked against its format's signature before it is
	    // acknowledged, with or without sync: nothing is lost after an ok.
	    {"a body that is not JSON", "POST", post + kTokenSync + "&sync=1",
	        "\x01\x02garbage", 400,
	        wrong_format("a JSON report begins with '{'")},
	    {"a JSON report posted without format, asynchronously", "POST",
	        "/post?token=" + kTokenPost, crash, 400,
	        wrong_format("no snapshot magic: the body looks like a JSON "
	                     "report, not a vkif snapshot; post it with "
	                     "format=json")},
	    {"the same, synchronously", "POST",
	        "/post?sync=1&token=" + kTokenSync, " \n" + crash, 400,
	        wrong_format("no snapshot magic: the body looks like a JSON "
	                     "report, not a vkif snapshot; post it with "
	                     "format=json")},
	    {"a minidump posted as JSON", "POST", post + kTokenPost,
	        std::string("MDMP\x93\xa7\0\0", 8), 400,
	        wrong_format("a JSON report begins with '{': the body looks "
	                     "like a minidump, not a JSON report; post it with "
	                     "format=minidump")},
	    {"a JSON report posted as a minidump", "POST",
	        "/post?format=minidump&token=" + kTokenPost, crash, 400,
	        wrong_format("no minidump signature: the body looks like a JSON "
	                     "report, not a minidump; post it with format=json")},
	    {"a PLCrashReporter report posted as a snapshot", "POST",
	        "/post?format=vxt&token=" + kTokenPost,
	        std::string("plcrash\x01\x08\x01", 10), 400,
	        wrong_format("no snapshot magic: the body looks like a "
	                     "PLCrashReporter report, not a vkif snapshot; post "
	                     "it with format=plcrash")},
	    {"a body of nothing known", "POST",
	        "/post?format=plcrash&token=" + kTokenPost, "plcrasx", 400,
	        wrong_format("no plcrash magic")},
	    {"a form's report is checked the same way (a form's default is a "
	     "minidump)",
	        "POST", "/api/minidump/post?token=" + kTokenPost,
	        "--b\r\nContent-Disposition: form-data; name=\"upload_file\"; "
	        "filename=\"c.json\"\r\n\r\n" +
	            crash + "\r\n--b--\r\n",
	        400,
	        wrong_format("no minidump signature: the body looks like a JSON "
	                     "report, not a minidump; post it with format=json"),
	        "Content-Type: multipart/form-data; boundary=b\r\n"},
	};
	ravlend_result r = s.run([&] {
		for (const auto &c : cases) {
			http_client client(s.port);
			ASSERT_TRUE(client.connected()) << c.what;
			http_response resp =
			    client.request(c.method, c.path, c.body, c.headers);
			EXPECT_EQ(resp.status, c.status)
			    << c.what << ": " << resp.body;
			EXPECT_TRUE(body_matches(c.expect, resp.body))
			    << c.what << ": " << resp.body;
		}
		// A preflight needs no token and gets the four headers.
		http_client client(s.port);
		http_response resp = client.request("OPTIONS", "/api/post");
		EXPECT_EQ(resp.status, 200);
		EXPECT_EQ(resp.body, "");
		EXPECT_EQ(resp.header("Access-Control-Allow-Methods"),
		    "POST, OPTIONS");
		EXPECT_EQ(resp.header("Access-Control-Allow-Headers"),
		    "Content-Type");
		EXPECT_EQ(resp.header("Vary"), "Accept-Encoding, Origin");
	});
	EXPECT_EQ(r.status, 0) << r.err;
	// A refused request never leaves an object behind.
	EXPECT_EQ(r.err.find("Failed post: zero-length"), std::string::npos);
	// A synchronous report the adapter refuses is logged with the request
	// id it was received under and with its project.
	for (const char *why :
	    {"json object missing uuid, timestamp, lang, langVersion, threads "
	     "and mainThread fields",
	        "invalid classifiers"}) {
		std::regex logged("\\] \\[" + rxid_re + "\\] Failed post: " +
		    why + " \\(project acme/proj\\)\n");
		std::smatch m;
		EXPECT_TRUE(std::regex_search(r.err, m, logged)) << why << r.err;
		EXPECT_EQ(m.str().find("[00000000-0000-0000-0000-000000000000]"),
		    std::string::npos)
		    << m.str();
		EXPECT_EQ(r.err.find(std::string("] Failed post: ") + why + "\n"),
		    std::string::npos)
		    << r.err;
	}
}

// A client that holds its body back until told ("Expect: 100-continue",
// which curl sends for bodies over 1 MiB) hears "100 Continue" before
// sending it, or its refusal at once when the request is refused before
// its body. Without an answer the client's wait runs out.
TEST(DaemonSubmission, ExpectContinueIsAnsweredBeforeTheBody)
{
	server s;
	const struct {
		const char *what;
		std::string path;
		int status;
		std::string refusal;
	} cases[] = {
	    {"accepted: the body is asked for", "/post?format=json&token=" +
	        kTokenPost, 100, ""},
	    {"a token that is none", "/post?format=json&token=" +
	        std::string(64, 'b'), 403, invalid_token},
	    {"an unknown format", "/post?format=jsn&token=" + kTokenPost, 400,
	        invalid_format},
	};
	ravlend_result r = s.run([&] {
		for (const auto &c : cases) {
			http_client client(s.port, "", 10000);
			ASSERT_TRUE(client.send("POST " + c.path +
			    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
			    std::to_string(crash.size()) +
			    "\r\nExpect: 100-continue\r\n\r\n"));
			http_response first;
			ASSERT_TRUE(client.read_response(&first))
			    << c.what << ": no answer before the body";
			EXPECT_EQ(first.status, c.status) << c.what;
			if (c.status != 100) {
				EXPECT_EQ(first.body, c.refusal) << c.what;
				continue;
			}
			ASSERT_TRUE(client.send(crash));
			http_response reply;
			ASSERT_TRUE(client.read_response(&reply)) << c.what;
			EXPECT_EQ(reply.status, 200) << c.what << ": " << reply.body;
			EXPECT_NE(reply.body.find("\"_rxid\""), std::string::npos)
			    << reply.body;
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// With two universes a route that needs one and is not told which says it
// is missing, and a universe that is not there is named; api/limits,
// api/control/histogram and api/control/security answer both, as a
// universe the caller may not see, a malformed request.
TEST(DaemonSubmission, RoutesWithoutTheirUniverseSayItIsMissing)
{
	server s;
	const std::string missing = "{\"error\":{\"code\":32770, "
	                            "\"message\":\"missing parameter "
	                            "'universe'\"}}";
	const std::string malformed = "{\"error\":{\"code\":32768, "
	                              "\"message\":\"malformed request\"}}";
	const std::string form = "{\"action\":\"list\",\"form\":{}}";
	const reply_case cases[] = {
	    {"limits", "GET", "/api/limits", "", 400, malformed},
	    // The credential first: histograms take a session even from
	    // loopback.
	    {"histograms", "POST", "/api/control/histogram", form, 403,
	        "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}"},
	    {"security", "POST", "/api/control/security",
	        "{\"action\":\"reactivate\",\"form\":{}}", 400, malformed},
	    {"query", "POST", "/api/query?project=proj", "{}", 400, missing},
	    {"a universe that is not there", "GET", "/api/limits?universe=nope",
	        "", 400, malformed},
	    {"a universe that is not there, a query", "POST",
	        "/api/query?universe=nope&project=proj", "{}", 404,
	        "{\"error\":{\"code\":2, \"message\":\"no such universe "
	        "'nope'\"}}"},
	};
	ravlend_result r = s.run([&] {
		for (const auto &c : cases) {
			http_client client(s.console_port);
			http_response resp =
			    client.request(c.method, c.path, c.body);
			EXPECT_EQ(resp.status, c.status)
			    << c.what << ": " << resp.body;
			EXPECT_EQ(resp.body, c.expect) << c.what;
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Identical reports share their fingerprint, and only the first is new;
// another stack gets another fingerprint.
TEST(DaemonSubmission, SynchronousFingerprintsAndUniqueness)
{
	server s;
	std::regex fp(
	    "\"fingerprint\":\"(" + fp_re + ")\",\"unique\":(true|false)");
	auto submit = [&](const std::string &body, std::string *print,
	                  bool *unique) {
		http_client client(s.port);
		http_response resp = client.request("POST",
		    "/post?format=json&sync=1&token=" + kTokenSync, body);
		std::smatch m;
		ASSERT_EQ(resp.status, 200) << resp.body;
		ASSERT_TRUE(std::regex_search(resp.body, m, fp)) << resp.body;
		*print = m[1];
		*unique = m[2] == "true";
	};
	ravlend_result r = s.run([&] {
		std::string a1, a2, b;
		bool u1, u2, u3;
		submit(crash, &a1, &u1);
		submit(crash, &a2, &u2);
		submit(submission_test::crash_report("segv", "other_function"),
		    &b, &u3);
		EXPECT_EQ(a1, a2);
		EXPECT_TRUE(u1);
		EXPECT_FALSE(u2);
		EXPECT_NE(a1, b);
		EXPECT_TRUE(u3);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// The fingerprint of one synchronous submission of body.
std::string
fingerprint_of(uint16_t port, const std::string &body)
{
	http_client client(port);
	http_response resp = client.request(
	    "POST", "/post?format=json&sync=1&token=" + kTokenSync, body);
	std::smatch m;
	std::regex fp("\"fingerprint\":\"(" + fp_re + ")\"");
	EXPECT_EQ(resp.status, 200) << resp.body;
	EXPECT_TRUE(std::regex_search(resp.body, m, fp)) << resp.body;
	return m.size() > 1 ? m[1].str() : "";
}

// One api/mox action on the administration listener (loopback needs no
// credential): the result's code and text.
std::pair<int, std::string>
mox_action(uint16_t port, const std::string &action)
{
	http_client client(port, "", 180000);
	http_response resp = client.request(
	    "POST", "/api/mox", "{\"actions\":[" + action + "]}");
	std::smatch code, text;
	std::regex code_re("\"code\" ?: ?([0-9]+)"),
	    text_re("\"text\" ?: ?\"([^\"]*)\"");
	if (!std::regex_search(resp.body, code, code_re))
		return {-1, resp.body};
	std::regex_search(resp.body, text, text_re);
	return {
	    std::stoi(code[1]), text.size() > 1 ? text[1].str() : resp.body};
}

// A deduplication rule set of project 1 with these members.
std::string
dedup_create(const std::string &name, const std::string &rules,
    const std::string &more = ",\"enabled\":1")
{
	return "{\"action\":\"create\",\"type\":\"configuration/"
	       "deduplication\","
	       "\"object\":{\"project\":1,\"owner\":1,\"name\":\"" +
	    name + "\",\"rules\":\"" + rules + "\"" + more + "}}";
}

// Deduplication rule sets made through api/mox change the fingerprint of
// the next crash of their project; only enabled sets for the crash's
// language count; a stored set applies again after a restart; changing a
// set changes the fingerprint again, and deleting it restores the first;
// deleting the project takes its sets along.
TEST(DaemonSubmission, DeduplicationRuleSetsSteerFingerprints)
{
	server s;
	const std::string drop_top = R"([{\"actions\":\"i\",)"
	                             R"(\"function\":\"^crash_here$\"}])";
	const std::string drop_main = R"([{\"actions\":\"i\",)"
	                              R"(\"function\":\"^main$\"}])";
	std::string plain, dropped;
	ravlend_result r = s.run([&] {
		ASSERT_NE(s.admin_port, 0);
		plain = fingerprint_of(s.port, crash);
		// Sets that do not apply to this crash leave it alone.
		const struct {
			std::string action;
			int code;
			std::string text;
		} not_applying[] = {
		    {dedup_create("off", drop_main, ",\"enabled\":0"), 0,
		        "success"},
		    {dedup_create("other-language", drop_main,
		         ",\"enabled\":1,\"languages\":\"python ruby\""),
		        0, "success"},
		    {dedup_create("_mine", drop_main), 1, "reserved name"},
		    {dedup_create("big", drop_main,
		         ",\"enabled\":1,\"priority\":2147483648"),
		        1, "priority is outside of range"},
		    {dedup_create("broken", "[{", ",\"enabled\":1"), 1,
		        "rules is invalid JSON"},
		    {dedup_create("empty", "[]"), 1,
		        "one or more rules must be provided"},
		    {dedup_create("bad-regex",
		         R"([{\"actions\":\"i\",)"
		         R"(\"function\":\"(\"}])"),
		        1, "regex compilation failed: missing ( or ): ("},
		};
		for (const auto &c : not_applying) {
			auto [code, text] = mox_action(s.admin_port, c.action);
			EXPECT_EQ(code, c.code) << c.action << ": " << text;
			EXPECT_EQ(text, c.text) << c.action;
		}
		EXPECT_EQ(fingerprint_of(s.port, crash), plain);

		auto [code, text] = mox_action(s.admin_port,
		    dedup_create("drop-top", drop_top,
		        ",\"enabled\":1,\"priority\":-2147483648"));
		ASSERT_EQ(code, 0) << text;
		dropped = fingerprint_of(s.port, crash);
		EXPECT_NE(dropped, plain);
		// The same name again, in other letter case, is the same set.
		std::tie(code, text) = mox_action(
		    s.admin_port, dedup_create("DROP-TOP", drop_main));
		EXPECT_NE(code, 0) << text;
		EXPECT_EQ(fingerprint_of(s.port, crash), dropped);
	});
	ASSERT_EQ(r.status, 0) << r.err;

	r = s.run([&] {
		EXPECT_EQ(fingerprint_of(s.port, crash), dropped)
		    << "the stored set applies after a restart";
		auto [code, text] = mox_action(s.admin_port,
		    "{\"action\":\"modify\",\"type\":\"configuration/"
		    "deduplication\","
		    "\"key\":{\"project\":1,\"name\":\"drop-top\"},"
		    "\"fields\":{\"rules\":\"" +
		        drop_main + "\"}}");
		ASSERT_EQ(code, 0) << text;
		std::string changed = fingerprint_of(s.port, crash);
		EXPECT_NE(changed, dropped);
		EXPECT_NE(changed, plain);
		std::tie(code, text) = mox_action(s.admin_port,
		    "{\"action\":\"delete\",\"type\":\"configuration/"
		    "deduplication\","
		    "\"key\":{\"project\":1,\"name\":\"drop-top\"}}");
		ASSERT_EQ(code, 0) << text;
		EXPECT_EQ(fingerprint_of(s.port, crash), plain);
		// A project deleted with its rule sets goes in one action.
		std::tie(code, text) =
		    mox_action(s.admin_port, dedup_create("again", drop_main));
		ASSERT_EQ(code, 0) << text;
		std::tie(code, text) = mox_action(s.admin_port,
		    "{\"action\":\"delete\",\"type\":\"configuration/project\","
		    "\"key\":{\"universe\":1,\"name\":\"proj\"},\"cascade\":"
		    "\"true\"}");
		EXPECT_EQ(code, 0) << text;
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// N concurrent submissions against a hard limit of K: exactly K pass and
// the rest get 429; attachments and refusals are never counted.
TEST(DaemonSubmission, LimitsAreCountedExactlyOnceUnderConcurrency)
{
	server s;
	const int n = 12, k = 5;
	s.limit_universe(k);
	ravlend_result r = s.run([&] {
		std::vector<int> statuses(n);
		std::vector<std::thread> threads;
		for (int i = 0; i < n; i++)
			threads.emplace_back([&, i] {
				http_client client(s.port, "", 60000);
				statuses[i] =
				    client
				        .request("POST",
				            "/post?format=json&token=" +
				                kTokenLimited,
				            crash)
				        .status;
			});
		for (auto &t : threads)
			t.join();
		int ok = 0, limited = 0;
		for (int st : statuses) {
			ok += st == 200;
			limited += st == 429;
		}
		EXPECT_EQ(ok, k);
		EXPECT_EQ(limited, n - k);
		http_client client(s.port);
		http_response resp = client.request(
		    "POST", "/post?format=json&token=" + kTokenLimited, crash);
		EXPECT_EQ(resp.status, 429);
		EXPECT_EQ(resp.body,
		    "{\"error\":{\"code\":9, \"message\":\"Object limit "
		    "exceeded for this account\"}}");
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// What the column database holds: the request's own parameters as
// attributes, never the parameters that steer the submission (the token
// would otherwise be readable by anyone who can query the project).
TEST(DaemonSubmission, ParametersAreAttributesButTheTokenNeverIs)
{
	server s;
	s.define_attribute("token");
	s.define_attribute("format");
	ravlend_result r = s.run([&] {
		http_client client(s.port);
		http_response resp = client.request("POST",
		    "/post?format=json&sync=1&hostname=host-7&token=" +
		        kTokenSync,
		    crash);
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_NE(resp.body.find("\"object\":\"1\""), std::string::npos)
		    << resp.body;
	});
	ASSERT_EQ(r.status, 0) << r.err;
	// Every byte the store keeps for the project, the column database's
	// files and the object's own file among them.
	std::string stored = shell_output(
	    "cat $(find '" + s.dir.path + "/disk' -type f) | tr -d '\\0'");
	EXPECT_NE(stored.find("host-7"), std::string::npos);
	EXPECT_EQ(stored.find(kTokenSync), std::string::npos);
}

} // namespace

namespace {

// A multipart/form-data body: each part's name, optional file name and
// content type, and content.
struct form_part {
	std::string name, filename, type, content;
};

std::string
form_body(const std::vector<form_part> &parts, const std::string &boundary)
{
	std::string b;
	for (const auto &p : parts) {
		b += "--" + boundary +
		    "\r\nContent-Disposition: form-data; name=\"" + p.name +
		    "\"";
		if (!p.filename.empty())
			b += "; filename=\"" + p.filename + "\"";
		b += "\r\n";
		if (!p.type.empty())
			b += "Content-Type: " + p.type + "\r\n";
		b += "\r\n" + p.content + "\r\n";
	}
	return b + "--" + boundary + "--\r\n";
}

http_response
post_form(
    uint16_t port, const std::string &path, const std::vector<form_part> &parts)
{
	const std::string boundary = "----ravlen-test-boundary";
	http_client client(port);
	return client.request("POST", path, form_body(parts, boundary),
	    "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
}

// The attachment files of the disk, by their fork names.
std::vector<std::string>
attachment_files(const std::string &disk)
{
	std::string out =
	    shell_output("find '" + disk + "' -type f -name '*:*' | sort");
	std::vector<std::string> files;
	size_t at = 0;
	for (size_t nl; (nl = out.find('\n', at)) != std::string::npos;
	     at = nl + 1)
		files.push_back(out.substr(at, nl - at));
	return files;
}

} // namespace

// Attachments before and after the crash file end under the one identifier
// of the crash object; a request without a crash file stores nothing.
TEST(DaemonSubmission, MultipartAttachmentsBeforeAndAfterTheReport)
{
	server s;
	const std::string path =
	    "/api/minidump/post?format=json&token=" + kTokenSync + "&sync=1";
	std::regex object("\"object\":\"([0-9a-f]+)\"");
	ravlend_result r = s.run([&] {
		http_response resp = post_form(s.port, path,
		    {
		        {"attachment_early.txt", "early.txt", "text/x-log",
		            "before"},
		        {"hostname", "", "", "form-host"},
		        {"upload_file", "crash.json", "application/json",
		            crash},
		        {"attachment_late.txt", "late.txt", "text/x-log",
		            "after"},
		    });
		ASSERT_EQ(resp.status, 200) << resp.body;
		std::smatch m;
		ASSERT_TRUE(std::regex_search(resp.body, m, object))
		    << resp.body;
		std::vector<std::string> files =
		    attachment_files(s.dir.path + "/disk");
		ASSERT_EQ(files.size(), 2u)
		    << shell_output("find '" + s.dir.path + "/disk' -type f");
		// Both forks name the same parent file.
		std::string parent0 = files[0].substr(0, files[0].find(':'));
		std::string parent1 = files[1].substr(0, files[1].find(':'));
		EXPECT_EQ(parent0, parent1);
		EXPECT_NE(files[0].find("early.txt"), std::string::npos);
		EXPECT_NE(files[1].find("late.txt"), std::string::npos);

		const struct {
			const char *what;
			std::vector<form_part> parts;
			int status;
			std::string body;
		} refused[] = {
		    {"no crash file", {{"attachment_a", "a", "", "x"}}, 400,
		        "{\"error\":{\"code\":32768, \"message\":\"no root "
		        "object supplied\"}}"},
		    {"two crash files",
		        {{"upload_file", "a", "", crash},
		            {"upload_file_minidump", "b", "", crash}},
		        400,
		        "{\"error\":{\"code\":32768, \"message\":\"Duplicate "
		        "upload files not permitted\"}}"},
		    {"an unknown part",
		        {{"blob", "", "application/json", "{}"},
		            {"upload_file", "a", "", crash}},
		        400,
		        "{\"error\":{\"code\":32768, \"message\":\"form-data "
		        "has an unknown part\"}}"},
		    {"an empty text field",
		        {{"version", "", "", ""},
		            {"upload_file", "a", "", crash}},
		        400,
		        "{\"error\":{\"code\":32768, \"message\":\"empty form "
		        "field: \\\"version\\\" has no value\"}}"},
		    {"a text field one byte too long",
		        {{"version", "", "", std::string(65536, 'v')},
		            {"upload_file", "a", "", crash}},
		        400,
		        "{\"error\":{\"code\":32768, \"message\":\"kv too "
		        "long\"}}"},
		};
		for (const auto &c : refused) {
			resp = post_form(s.port, path, c.parts);
			EXPECT_EQ(resp.status, c.status)
			    << c.what << ": " << resp.body;
			EXPECT_EQ(resp.body, c.body) << c.what;
		}
		// Nothing of the refused requests stayed.
		EXPECT_EQ(attachment_files(s.dir.path + "/disk").size(), 2u);
		// The token may come as a form field before the file.
		resp = post_form(s.port, "/minidump/post?format=json",
		    {
		        {"token", "", "", kTokenPost},
		        {"upload_file", "c.json", "", crash},
		    });
		EXPECT_EQ(resp.status, 200) << resp.body;
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(
	    shell_output("find '" + s.dir.path + "/disk' -name 'stage.*'"), "");
}

// A token's submission bucket: synchronous replies carry the bucket's count
// of the report's values and a bucket token, the same one within its
// time-out; a later submission that names the bucket token is counted
// under the values of its own row and gets the bucket's "set" values;
// api/bucket shows the bucket.
TEST(DaemonSubmission, BucketsCountSubmissionsThatNameTheirToken)
{
	server s;
	const std::string tok(64, 'f');
	s.bucket_token(tok,
	    "{\"buckets\":{\"per-host\":{\"timeout\":600,"
	    "\"attributes\":[\"hostname\"],\"set\":{\"hostname\":\"h1\"}}}}");
	std::regex member("\"buckets\":\\{\"per-host\":\\{\"count\":([0-9]+),"
	                  "\"token\":\"([0-9a-f]{64})\"\\}\\}");
	auto submit = [&](const std::string &headers, std::string *count,
	                  std::string *bucket_token) {
		http_client client(s.port);
		http_response resp = client.request("POST",
		    "/post?format=json&sync=1&hostname=h1&token=" + tok, crash,
		    headers);
		std::smatch m;
		ASSERT_EQ(resp.status, 200) << resp.body;
		ASSERT_TRUE(std::regex_search(resp.body, m, member))
		    << resp.body;
		*count = m[1];
		*bucket_token = m[2];
	};
	ravlend_result r = s.run([&] {
		std::string c1, t1, c2, t2, c3, t3;
		submit("", &c1, &t1);
		EXPECT_EQ(c1, "0");
		submit("X-Submission-Bucket: " + t1 + "\r\n", &c2, &t2);
		EXPECT_EQ(t2, t1) << "the same token within its time-out";
		submit("", &c3, &t3);
		EXPECT_EQ(c3, "1")
		    << "the submission that named the token counted";

		http_client client(s.console_port);
		http_response resp =
		    client.request("GET", "/api/bucket?api_token=" + tok);
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_TRUE(std::regex_match(resp.body,
		    std::regex("\\{\"token\":\"" + tok +
		        "\",\"buckets\":\\[\\{\"name\":\"per-host\","
		        "\"references\":1,\"deleted\":0,\"timeout\":600,"
		        "\"attributes\":"
		        "\\[\"hostname\"\\],\"token\":\\{\"value\":\"" +
		        t1 +
		        "\",\"expiry\":[0-9]+\\},\"values\":\\[\\{\"value\":\\["
		        "\"h1\"\\],"
		        "\"count\":1\\}\\]\\}\\]\\}")))
		    << resp.body;
		resp = client.request(
		    "GET", "/api/bucket?api_token=" + std::string(64, '0'));
		EXPECT_EQ(resp.status, 403) << resp.body;
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A connection that ends in the middle of its body leaves no file and no
// row, and its universe's counter keeps the one count it took: with a hard
// limit of 2, one cut-off upload leaves room for exactly one more report.
TEST(DaemonSubmission, AnInterruptedUploadLeavesNothingAndCountsOnce)
{
	server s;
	s.limit_universe(2);
	const std::string objects = s.dir.path + "/disk/lim/lproj/_objects";
	ravlend_result r = s.run([&] {
		{
			http_client client(s.port);
			ASSERT_TRUE(client.send(
			    "POST /post?format=json&token=" + kTokenLimited +
			    " HTTP/1.1\r\nHost: x\r\n"
			    "Content-Length: 100000\r\n\r\n" +
			    std::string(5000, '{')));
			// The first fragment is written into a staged file.
			std::string staged;
			for (int i = 0; i < 100 && staged.empty(); i++) {
				usleep(100000);
				staged = shell_output("find '" + objects +
				    "' -type f -name 'stage.*' 2>/dev/null");
			}
			EXPECT_NE(staged, "");
		}
		// The server notices the close and discards the object.
		std::string left;
		for (int i = 0; i < 100; i++) {
			left = shell_output(
			    "find '" + objects + "' -type f 2>/dev/null");
			if (left.empty())
				break;
			usleep(100000);
		}
		EXPECT_EQ(left, "");
		http_client client(s.port);
		EXPECT_EQ(
		    client
		        .request("POST",
		            "/post?format=json&token=" + kTokenLimited, crash)
		        .status,
		    200);
		EXPECT_EQ(
		    client
		        .request("POST",
		            "/post?format=json&token=" + kTokenLimited, crash)
		        .status,
		    429);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// While the start-up loader runs, the handlers that read or write objects
// answer 503; the loader is held back here by a file whose removal lets it
// finish.
TEST(DaemonSubmission, ObjectHandlersAnswer503UntilTheLoaderIsDone)
{
	server s;
	s.sqlite(s.rows);
	s.rows.clear();
	std::string hold = s.dir.file("loader.hold", "");
	setenv("RVL_TEST_LOADER_HOLD", hold.c_str(), 1);
	ravlend_process p(s.conf);
	unsetenv("RVL_TEST_LOADER_HOLD");
	uint16_t submit = p.submission_port(60000),
	         console = p.console_port(60000);
	ASSERT_NE(submit, 0) << p.err();
	ASSERT_NE(console, 0) << p.err();
	ASSERT_TRUE(p.wait_for("test hold: loader held", 60000)) << p.err();

	struct request {
		const char *what;
		uint16_t port;
		std::string method, path, body;
		int ready; // the status once the loader is done
	} cases[] = {
	    {"submission", submit, "POST",
	        "/post?format=json&token=" + kTokenPost, crash, 200},
	    {"submission options", submit, "OPTIONS", "/post", "", 200},
	    {"object read", console, "GET",
	        "/api/get?universe=acme&project=proj&object=1", "", 403},
	};
	for (const request &c : cases) {
		http_client h(c.port, "", 60000);
		ASSERT_TRUE(h.connected()) << c.what;
		EXPECT_EQ(h.request(c.method, c.path, c.body).status, 503)
		    << c.what;
	}

	ASSERT_EQ(unlink(hold.c_str()), 0);
	ASSERT_TRUE(p.wait_for("Loader complete.", 60000)) << p.err();
	for (const request &c : cases) {
		http_client h(c.port, "", 60000);
		ASSERT_TRUE(h.connected()) << c.what;
		http_response r = h.request(c.method, c.path, c.body);
		EXPECT_EQ(r.status, c.ready) << c.what << ": " << r.body;
	}
	ravlend_result r = p.stop();
	EXPECT_EQ(r.status, 0) << r.err;
}

namespace {

const std::string kTokenQuery(64, 'f'); // error:post sync:post query:post

using json_doc = std::unique_ptr<json_object, decltype(&json_object_put)>;

// An api/query reply parsed strictly; null (with a failure) when it is not
// JSON or has no "response". Queries that change rows go without the
// token (which may only read), as the trusted loopback caller.
json_doc
query(uint16_t port, const std::string &body, json_object **response,
    bool writes = false)
{
	http_client c(port, "", 60000);
	http_response r = c.request("POST",
	    "/api/query?universe=acme&project=proj" +
	        (writes ? std::string() : "&token=" + kTokenQuery),
	    body);
	EXPECT_EQ(r.status, 200) << r.body;
	json_tokener *tok = json_tokener_new();
	json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
	json_doc doc(
	    json_tokener_parse_ex(tok, r.body.c_str(), (int)r.body.size()),
	    json_object_put);
	json_tokener_free(tok);
	*response = nullptr;
	if (doc == nullptr ||
	    !json_object_object_get_ex(doc.get(), "response", response))
		ADD_FAILURE() << "not a query reply: " << r.body;
	return doc;
}

std::string
text_of(json_object *o)
{
	return o != nullptr ? std::string(json_object_get_string(o),
	                          (size_t)json_object_get_string_len(o))
	                    : "(none)";
}

json_object *
at(json_object *array, size_t i)
{
	return array != nullptr && json_object_is_type(array, json_type_array)
	    ? json_object_array_get_idx(array, i)
	    : nullptr;
}

// A synchronous JSON report whose attribute "note" holds note, from host.
void
submit_note(uint16_t port, const std::string &note, const std::string &host)
{
	json_doc report(
	    json_tokener_parse(submission_test::crash_report("segv").c_str()),
	    json_object_put);
	json_object *attributes = json_object_new_object();
	json_object_object_add(attributes, "note",
	    json_object_new_string_len(note.data(), (int)note.size()));
	json_object_object_add(report.get(), "attributes", attributes);
	http_client client(port);
	http_response resp = client.request("POST",
	    "/post?format=json&sync=1&hostname=" + host +
	        "&token=" + kTokenQuery,
	    json_object_to_json_string_ext(
	        report.get(), JSON_C_TO_STRING_PLAIN));
	EXPECT_EQ(resp.status, 200) << resp.body;
}

// Gives "note" the value note on the rows from host, through a query's
// "set".
void
set_note(uint16_t port, const std::string &note, const std::string &host)
{
	json_doc set(json_object_new_object(), json_object_put);
	json_object *values = json_object_new_object();
	json_object_object_add(values, "note",
	    json_object_new_string_len(note.data(), (int)note.size()));
	json_object_object_add(set.get(), "set", values);
	json_object *cond = json_object_new_array();
	json_object_array_add(cond, json_object_new_string("equal"));
	json_object_array_add(cond, json_object_new_string(host.c_str()));
	json_object *conds = json_object_new_array();
	json_object_array_add(conds, cond);
	json_object *columns = json_object_new_object();
	json_object_object_add(columns, "hostname", conds);
	json_object *filter = json_object_new_array();
	json_object_array_add(filter, columns);
	json_object_object_add(set.get(), "filter", filter);
	json_object *response, *result = nullptr;
	json_doc updated = query(port,
	    json_object_to_json_string_ext(set.get(), JSON_C_TO_STRING_PLAIN),
	    &response, true);
	json_object_object_get_ex(response, "result", &result);
	EXPECT_EQ(text_of(result), "success") << host;
}

} // namespace

// Refusals that name what is wrong and how to put it right, where a bare
// text would mislead: submissions and queries on the real server.
TEST(DaemonSubmission, RefusalsNameWhatIsWrong)
{
	server s;
	s.rows +=
	    server::token(kTokenQuery, 1, "error:post sync:post query:post");
	const std::string query =
	    "/api/query?universe=acme&project=proj&token=" + kTokenQuery;
	auto query_error = [](const std::string &message) {
		return "{\"error\":{\"message\":\"" + message +
		    "\",\"code\":0}}";
	};
	struct {
		const char *what;
		bool console; // api/query on the console listener, else a post
		std::string path, body;
		int status;
		std::string expect;
	} cases[] = {
	    {"a format in capitals: the formats are listed", false,
	        "/post?format=JSON&token=" + kTokenPost, crash, 400,
	        invalid_format},
	    {"a text symbol file posted without format", false,
	        "/post?token=" + kTokenPost,
	        "MODULE Linux x86_64 0123456789ABCDEF0123456789ABCDEF0 prog\n"
	        "FUNC 1000 10 0 main\n",
	        400,
	        wrong_format("no snapshot magic: the body looks like a text "
	                     "symbol file, not a vkif snapshot; post it with "
	                     "format=symbols")},
	    {"a PDB posted without format", false, "/post?token=" + kTokenPost,
	        std::string("Microsoft C/C++ MSF 7.00\r\n\x1a"
	                    "DS\0\0\0",
	            32),
	        400,
	        wrong_format("no snapshot magic: the body looks like a PDB "
	                     "file, not a vkif snapshot; post it with "
	                     "format=symbols")},
	    {"an order of a column the table lacks", true, query,
	        "{\"select\":[\"hostname\"],\"order\":[{\"name\":\"colour\"}]}",
	        200,
	        query_error("invalid column name for sorting: \\\"colour\\\"")},
	    {"JSON cut short: where", true, query, "{\"select\":[\"hostname\"]",
	        200,
	        query_error("parse error: line 1, column 23: unexpected end "
	                    "of data")},
	    {"a bare word: where and why", true, query,
	        "{\n \"select\": [hostname]}", 200,
	        query_error("parse error: line 2, column 13: unexpected "
	                    "character")},
	};
	ravlend_result r = s.run([&] {
		for (const auto &c : cases) {
			http_client client(
			    c.console ? s.console_port : s.port, "", 60000);
			http_response resp =
			    client.request("POST", c.path, c.body);
			EXPECT_EQ(resp.status, c.status) << c.what;
			EXPECT_EQ(resp.body, c.expect) << c.what;
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A member the query does not know is ignored: the query answers as it
// would without it, and the reply's statistics name it (cut at a
// character's start), so that a misspelling still shows.
TEST(DaemonSubmission, QueryIgnoresUnknownMembersAndNamesThem)
{
	server s;
	s.rows +=
	    server::token(kTokenQuery, 1, "error:post sync:post query:post");
	const std::string path =
	    "/api/query?universe=acme&project=proj&token=" + kTokenQuery;
	const std::string fold = "\"fold\":{\"hostname\":[[\"unique\"]]}";
	// 63 bytes, then a character of three: a cut at 64 bytes falls in it.
	const std::string long_name = std::string(63, 'n') + "\xe6\x97\xa5";
	ravlend_result r = s.run([&] {
		submission_test::submit_sync(s.port, kTokenSync, "format=json",
		    submission_test::crash_report("ignored-members"));
		auto ask = [&](const std::string &body) {
			http_client c(s.console_port, "", 60000);
			http_response resp = c.request("POST", path, body);
			EXPECT_EQ(resp.status, 200) << body << ": " << resp.body;
			return resp.body;
		};
		std::string plain = ask("{" + fold + "}");
		std::string with = ask("{" + fold + ",\"selct\":[\"hostname\"],\"" +
		    long_name + "\":1}");
		EXPECT_NE(submission_test::json_member(plain, "response.values"), "") << plain;
		EXPECT_EQ(submission_test::json_member(with, "response"),
		    submission_test::json_member(plain, "response"));
		EXPECT_EQ(submission_test::json_member(with, "_.runtime.ignored.0"), "\"selct\"")
		    << with;
		EXPECT_EQ(submission_test::json_member(with, "_.runtime.ignored.1"),
		    "\"" + std::string(63, 'n') + "\"")
		    << with;
		EXPECT_EQ(submission_test::json_member(with, "_.runtime.n_ignored"), "2") << with;
		EXPECT_EQ(submission_test::json_member(plain, "_.runtime.n_ignored"), "") << plain;
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Texts of crash data come back from api/query as they were submitted:
// selected values, group keys and the folds that print texts (head, tail,
// histogram labels, distribution values) are escaped exactly once, whether
// the value arrived with a report or through a query's "set".
TEST(DaemonSubmission, QueryRepliesHoldTextsAsSubmitted)
{
	const std::vector<std::string> submitted = {
	    "say \"hi\"",
	    "C:\\temp\\new\\x",             // backslashes before escape letters
	    "\\u0041 and \\\" spelled out", // JSON escapes as plain text
	    "tab\tnl\ncr\r\x01\x1f\x7f",    // control bytes
	    "Gr\xc3\xbc\xc3\x9f"
	    "e, \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82", // UTF-8
	    "ends with \\",
	};
	const std::string set_text = "set: \"q\" \\n \x02 \xc3\xbc \\";
	server s;
	s.define_attribute("note");
	s.rows +=
	    server::token(kTokenQuery, 1, "error:post sync:post query:post");
	ravlend_result r = s.run([&] {
		for (const std::string &t : submitted)
			submit_note(s.port, t, "sub");
		submit_note(s.port, "to be replaced", "set");
		set_note(s.console_port, set_text, "set");
		json_object *response;

		std::multiset<std::string> want(
		    submitted.begin(), submitted.end());
		want.insert(set_text);

		// Selected values: ["*", [value, count], ...].
		json_doc selected =
		    query(s.console_port, "{\"select\":[\"note\"]}", &response);
		json_object *column = nullptr;
		json_object_object_get_ex(response, "values", &column);
		column = at(column, 0);
		std::multiset<std::string> got;
		for (size_t i = 1;
		     column != nullptr && i < json_object_array_length(column);
		     i++)
			for (int64_t n =
			         json_object_get_int64(at(at(column, i), 1));
			     n > 0; n--)
				got.insert(text_of(at(at(column, i), 0)));
		EXPECT_EQ(got, want);

		// Groups: [key, [[head], [tail], [histogram], [distribution]], count].
		json_doc grouped = query(s.console_port,
		    "{\"group\":[\"note\"],\"fold\":"
		    "{\"note\":[[\"head\"],[\"tail\"],[\"histogram\"],["
		    "\"distribution\"]]}}",
		    &response);
		json_object *groups = nullptr;
		json_object_object_get_ex(response, "values", &groups);
		got.clear();
		for (size_t i = 0;
		     groups != nullptr && i < json_object_array_length(groups);
		     i++) {
			json_object *g = at(groups, i), *folds = at(g, 1);
			std::string key = text_of(at(g, 0));
			got.insert(key);
			EXPECT_EQ(text_of(at(at(folds, 0), 0)), key) << "head";
			EXPECT_EQ(text_of(at(at(folds, 1), 0)), key) << "tail";
			EXPECT_EQ(text_of(at(at(at(folds, 2), 0), 0)), key)
			    << "histogram";
			json_object *dist = at(at(folds, 3), 0),
			            *vals = nullptr;
			if (dist != nullptr)
				json_object_object_get_ex(dist, "vals", &vals);
			EXPECT_EQ(text_of(at(at(vals, 0), 0)), key)
			    << "distribution";
		}
		EXPECT_EQ(got, want);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

namespace {

// A text as a JSON string, for messages.
std::string
shown(const std::string &text)
{
	json_doc s(json_object_new_string_len(text.data(), (int)text.size()),
	    json_object_put);
	return json_object_to_json_string(s.get());
}

// The host names of the rows a filter on "note" selects.
std::multiset<std::string>
hosts_where(uint16_t port, const std::string &op, const std::string &literal)
{
	json_doc doc(json_object_new_object(), json_object_put);
	json_object *cond = json_object_new_array();
	json_object_array_add(cond, json_object_new_string(op.c_str()));
	json_object_array_add(cond,
	    json_object_new_string_len(literal.data(), (int)literal.size()));
	json_object *conds = json_object_new_array();
	json_object_array_add(conds, cond);
	json_object *columns = json_object_new_object();
	json_object_object_add(columns, "note", conds);
	json_object *filter = json_object_new_array();
	json_object_array_add(filter, columns);
	json_object_object_add(doc.get(), "filter", filter);
	json_object_object_add(
	    doc.get(), "select", json_tokener_parse("[\"hostname\"]"));
	json_object *response, *values = nullptr;
	json_doc reply = query(port,
	    json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN),
	    &response);
	json_object_object_get_ex(response, "values", &values);
	// Selected values: ["*", [value, count], ...].
	json_object *column = at(values, 0);
	std::multiset<std::string> hosts;
	for (size_t i = 1;
	     column != nullptr && i < json_object_array_length(column); i++)
		for (int64_t n = json_object_get_int64(at(at(column, i), 1));
		     n > 0; n--)
			hosts.insert(text_of(at(at(column, i), 0)));
	return hosts;
}

} // namespace

// A filter compares its literal with the text as it was submitted, whether
// the value came with a report or through a query's "set", and for every
// operator: quotes, backslashes, control bytes and UTF-8 in the value or
// the literal match only themselves. What each operator should select is
// worked out here on the submitted texts, with the same POSIX expressions.
TEST(DaemonSubmission, FiltersCompareTextsAsSubmitted)
{
	const std::vector<std::string> notes = {
	    "say \"hi\"",
	    "C:\\dir\\new",
	    "a\\\"b",
	    "A\tB\nC\x01",
	    "Gr\xc3\xbc\xc3\x9f"
	    "e, \xe6\x97\xa5\xe6\x9c\xac",
	    "plain",
	};
	struct condition {
		std::string op, literal;
	};
	std::vector<condition> conditions;
	for (const std::string &n : notes)
		for (const char *op : {"equal", "not-equal"})
			conditions.push_back({op, n});
	// The stored forms of a text are not the text.
	for (const char *escaped :
	    {"say \\\"hi\\\"", "C:\\\\dir\\\\new", "A\\tB\\nC\\u0001"})
		conditions.push_back({"equal", escaped});
	// Pieces of the texts, and of what their escaped forms would hold.
	for (const char *piece :
	    {"\"", "\\", "\\\"", "\"hi\"", "\\n", "\n", "\x01", "n", "t",
	        "u0001", "\\\\", "\xc3\xbc", "e, \xe6\x97\xa5"})
		for (const char *op : {"contains", "not-contains"})
			conditions.push_back({op, piece});
	for (const char *re :
	    {"\"hi\"$", "^C:\\\\dir\\\\new$", "\\\\\"", "^A.B.C.$",
	        "[[:cntrl:]]", "^Gr.*\xe6\x9c\xac$", "^[^\\\\]*$", "t"})
		for (const char *op :
		    {"regular-expression", "inverse-regular-expression"})
			conditions.push_back({op, re});

	auto selects = [](const condition &c, const std::string &note) {
		bool inverse = c.op.rfind("not-", 0) == 0 ||
		    c.op.rfind("inverse-", 0) == 0;
		bool match;
		if (c.op.find("equal") != std::string::npos) {
			match = note == c.literal;
		} else if (c.op.find("contains") != std::string::npos) {
			match = note.find(c.literal) != std::string::npos;
		} else {
			regex_t re;
			EXPECT_EQ(
			    regcomp(&re, c.literal.c_str(), REG_EXTENDED), 0)
			    << c.literal;
			match = regexec(&re, note.c_str(), 0, nullptr, 0) == 0;
			regfree(&re);
		}
		return match != inverse;
	};

	server s;
	s.define_attribute("note");
	s.rows +=
	    server::token(kTokenQuery, 1, "error:post sync:post query:post");
	ravlend_result r = s.run([&] {
		for (size_t i = 0; i < notes.size(); i++) {
			submit_note(
			    s.port, notes[i], "sub" + std::to_string(i));
			submit_note(
			    s.port, "replaced", "set" + std::to_string(i));
			set_note(s.console_port, notes[i],
			    "set" + std::to_string(i));
		}
		for (const condition &c : conditions) {
			std::multiset<std::string> want;
			for (size_t i = 0; i < notes.size(); i++)
				if (selects(c, notes[i])) {
					want.insert("sub" + std::to_string(i));
					want.insert("set" + std::to_string(i));
				}
			EXPECT_EQ(
			    hosts_where(s.console_port, c.op, c.literal), want)
			    << c.op << " " << shown(c.literal);
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Whether the server took the connection whose client end is fd (port:
// the server's) and read all that was sent on it: its end of the
// connection, as the kernel lists it, belongs to a descriptor (an
// accepted socket has an inode) and has nothing left to read.
bool
server_read_all(uint16_t port, int fd)
{
	struct sockaddr_in me = {};
	socklen_t len = sizeof me;
	if (getsockname(fd, (struct sockaddr *)&me, &len) != 0)
		return false;
	std::ifstream tcp("/proc/net/tcp");
	std::string line;
	std::getline(tcp, line); // the heading
	while (std::getline(tcp, line)) {
		unsigned local_port, remote_port, rx;
		unsigned long inode;
		if (sscanf(line.c_str(),
		        " %*u: %*x:%x %*x:%x %*x %*x:%x %*x:%*x %*x %*u %*u "
		        "%lu",
		        &local_port, &remote_port, &rx, &inode) != 4)
			continue;
		if (local_port == port && remote_port == ntohs(me.sin_port))
			return inode != 0 && rx == 0;
	}
	return false;
}

// Whether a new connection to 127.0.0.1:port is refused.
bool
refused(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bool r = connect(fd, (struct sockaddr *)&a, sizeof a) != 0;
	close(fd);
	return r;
}

// Polls pred every 20 ms for up to 30 s.
bool
eventually(const std::function<bool()> &pred)
{
	for (int i = 0; i < 1500; i++) {
		if (pred())
			return true;
		usleep(20000);
	}
	return false;
}

// SIGTERM while a report is half sent: the server stops accepting at once,
// answers the request in flight once its body is complete (and closes that
// connection), then exits; the report is stored once.
TEST(DaemonSubmission, ShutdownFinishesTheRequestsInFlight)
{
	server s;
	s.rows += server::token(std::string(64, '9'), 1, "query:post");
	const std::string body = submission_test::crash_report("at-shutdown");
	const size_t half = body.size() / 2;
	ravlend_result r = s.run([&] {
		http_client c(s.port, "", 30000);
		ASSERT_TRUE(c.connected());
		ASSERT_TRUE(c.send("POST /post?format=json&sync=1&hostname=late"
		                   "&token=" +
		    kTokenSync + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
		    std::to_string(body.size()) + "\r\n\r\n" +
		    body.substr(0, half)));
		// The request is in flight once the server has read its
		// first half.
		ASSERT_TRUE(eventually(
		    [&] { return server_read_all(s.port, c.fd()); }));
		ASSERT_EQ(kill(s.process->pid(), SIGTERM), 0);
		// No new connection is taken any more ...
		EXPECT_TRUE(eventually([&] { return refused(s.port); }));
		// ... nor served.
		http_client late(s.port, "", 2000);
		EXPECT_FALSE(late.connected() &&
		    late.request("POST", "/post?format=json&token=" + kTokenPost,
		            crash)
		            .status == 200);
		ASSERT_TRUE(c.send(body.substr(half)));
		http_response resp;
		ASSERT_TRUE(c.read_response(&resp));
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_EQ(resp.header("Connection"), "close");
		EXPECT_TRUE(c.wait_closed());
	});
	EXPECT_EQ(r.status, 0) << r.err;
	std::string rows;
	r = s.run([&] {
		http_client c(s.console_port, "", 60000);
		rows = c.request("POST",
		            "/api/query?universe=acme&project=proj&token=" +
		                std::string(64, '9'),
		            "{\"fold\":{\"hostname\":[[\"unique\"]]}}")
		           .body;
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(submission_test::json_member(rows, "response.values.0.1.0.0"),
	    "1")
	    << rows;
}

// Turns the storage block's "sync" on in the server's configuration.
static void
sync_on(server &s)
{
	std::ifstream in(s.conf);
	std::stringstream text;
	text << in.rdbuf();
	std::string c = text.str();
	size_t at = c.find("\"storage\": {");
	ASSERT_NE(at, std::string::npos) << c;
	c.insert(at + strlen("\"storage\": {"), "\"sync\": true, ");
	s.dir.file("ravlend.conf", c);
}

// With the storage block's "sync" on, every report is flushed before its
// reply, in rounds shared by the reports finishing together: eight clients
// posting at once, kept alive, each get every reply (synchronous ones with
// their object), and every report they were answered for is stored and
// counted once.
TEST(DaemonSubmission, SyncOnStoresEveryReportOfConcurrentClients)
{
	server s;
	ASSERT_NO_FATAL_FAILURE(sync_on(s));
	s.rows += server::token(std::string(64, '9'), 1, "query:post");
	const int clients = 8, each = 6;
	std::string rows;
	ravlend_result r = s.run([&] {
		std::vector<std::thread> threads;
		std::vector<std::string> failures(clients);
		for (int i = 0; i < clients; i++)
			threads.emplace_back([&, i] {
				http_client c(s.port, "", 60000);
				for (int k = 0; k < each; k++) {
					// Every third report asks to wait for
					// its processing as well.
					bool sync = k % 3 == 2;
					std::string path = "/post?format=json"
					                   "&hostname=c" +
					    std::to_string(i) + "_" +
					    std::to_string(k) + "&token=" +
					    (sync ? kTokenSync + "&sync=1"
					          : kTokenPost);
					http_response resp =
					    c.request("POST", path, crash);
					if (resp.status != 200 ||
					    (sync &&
					        resp.body.find("\"object\"") ==
					            std::string::npos))
						failures[i] += path + ": " +
						    std::to_string(resp.status) +
						    " " + resp.body + "\n";
				}
			});
		for (auto &t : threads)
			t.join();
		for (auto &f : failures)
			EXPECT_EQ(f, "");
		// Every report is indexed, at the latest by the end of this
		// wait.
		http_client c(s.console_port, "", 60000);
		for (int i = 0; i < 100; i++) {
			rows = c.request("POST",
			            "/api/query?universe=acme&project=proj&"
			            "token=" +
			                std::string(64, '9'),
			            "{\"fold\":{\"hostname\":[[\"unique\"]]}}")
			           .body;
			if (submission_test::json_member(
			        rows, "response.values.0.1.0.0") ==
			    std::to_string(clients * each))
				break;
			usleep(100000);
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(submission_test::json_member(rows, "response.values.0.1.0.0"),
	    std::to_string(clients * each))
	    << rows;
	// Nothing is left staged or waiting for indexing.
	EXPECT_EQ(shell_output("find '" + s.dir.path +
	              "/disk' -type f -path '*_objects*' \\( -name 'stage.*' "
	              "-o -name 'ready.*' \\) 2>/dev/null"),
	    "");
}

// While a reply waits for its flush round, its connection stays with its
// unit: what the client sends meanwhile (its next request, or its leaving)
// is taken up once the reply is out. The rounds are held back by a file
// while the first request waits; every request is then answered in order,
// a client that left before its reply costs the others nothing, and
// pipelined requests are answered one after another.
TEST(DaemonSubmission, SyncOnRepliesTakeUpWhatArrivedWhileTheyWaited)
{
	server s;
	ASSERT_NO_FATAL_FAILURE(sync_on(s));
	std::string hold = s.dir.file("flush.hold", "");
	auto post = [](const std::string &host) {
		return "POST /post?format=json&hostname=" + host +
		    "&token=" + kTokenPost +
		    " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
		    std::to_string(crash.size()) + "\r\n\r\n" + crash;
	};
	auto one = [&](http_client &c, const std::string &host) {
		return c
		    .request("POST",
		        "/post?format=json&hostname=" + host +
		            "&token=" + kTokenPost,
		        crash)
		    .status;
	};
	setenv("RVL_TEST_FLUSH_HOLD", hold.c_str(), 1);
	ravlend_result r = s.run([&] {
		http_client eager(s.port, "", 30000);
		ASSERT_TRUE(eager.send(post("e1")));
		ASSERT_TRUE(s.process->wait_for("test hold: flush round held",
		    60000));
		// e1's reply waits: e2 arrives meanwhile, as does a request
		// whose client leaves at once, and three pipelined ones.
		ASSERT_TRUE(eager.send(post("e2")));
		{
			http_client gone(s.port, "", 30000);
			ASSERT_TRUE(gone.send(post("g1")));
			gone.close_now();
		}
		http_client piped(s.port, "", 30000);
		ASSERT_TRUE(piped.send(post("p1") + post("p2") + post("p3")));
		// The round is released only once the server has read the
		// requests that arrived while e1's reply waited (p2 and p3, and
		// e2, are read only after the replies before them): their
		// files are written, trailer and all, before they queue for
		// the next round.
		auto read = [&](const std::string &host) {
			return shell_output("find '" + s.dir.path +
			           "/disk' -path '*_objects*' -name 'stage.*' "
			           "-exec grep -l 'hostname:" +
			           host + "' {} + 2>/dev/null") != "";
		};
		bool both = false;
		for (int i = 0; i < 3000 && !(both = read("g1") && read("p1"));
		     i++)
			usleep(20000);
		ASSERT_TRUE(both);
		ASSERT_EQ(unlink(hold.c_str()), 0);
		for (http_client *c : {&eager, &eager, &piped, &piped, &piped}) {
			http_response resp;
			ASSERT_TRUE(c->read_response(&resp));
			EXPECT_EQ(resp.status, 200) << resp.body;
		}
		// Both connections are served afterwards, and so are new ones.
		EXPECT_EQ(one(eager, "e3"), 200);
		EXPECT_EQ(one(piped, "p4"), 200);
		http_client later(s.port, "", 30000);
		EXPECT_EQ(one(later, "l1"), 200);
	});
	unsetenv("RVL_TEST_FLUSH_HOLD");
	EXPECT_EQ(r.status, 0) << r.err;
}
