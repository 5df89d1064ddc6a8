// Hostile input through the real ravlend: regular expressions from outside
// (query filters, deduplication rules, scrubbers) compile and match in
// bounded time; bytes that are not UTF-8 never reach a JSON answer raw;
// a body that does not end properly is refused and nothing of it stored.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <zlib.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "submission_env.h"

namespace {

using submission_test::kTokenPost;
using submission_test::server;

const std::string kTokenQuery(64, 'f'); // error:post sync:post query:post

using clock_type = std::chrono::steady_clock;

// Whether text is one JSON document, parsed strictly (which also refuses
// bytes that are not UTF-8).
bool
strict_json(const std::string &text)
{
	json_tokener *tok = json_tokener_new();
	json_tokener_set_flags(
	    tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
	json_object *doc =
	    json_tokener_parse_ex(tok, text.c_str(), (int)text.size());
	bool ok = doc != nullptr &&
	    json_tokener_get_error(tok) == json_tokener_success;
	json_object_put(doc);
	json_tokener_free(tok);
	return ok;
}

http_response
api_query(uint16_t port, const std::string &body)
{
	http_client c(port, "", 60000);
	return c.request("POST",
	    "/api/query?universe=acme&project=proj&token=" + kTokenQuery, body);
}

// One api/mox action on the administration listener: code and text.
std::pair<int, std::string>
mox_action(uint16_t port, const std::string &action)
{
	http_client client(port, "", 60000);
	http_response resp = client.request(
	    "POST", "/api/mox", "{\"actions\":[" + action + "]}");
	std::smatch code, text;
	if (!std::regex_search(
	        resp.body, code, std::regex("\"code\" ?: ?([0-9]+)")))
		return {-1, resp.body};
	std::regex_search(resp.body, text,
	    std::regex("\"text\" ?: ?\"((\\\\.|[^\"\\\\])*)\""));
	return {
	    std::stoi(code[1]), text.size() > 1 ? text[1].str() : resp.body};
}

// A JSON string member holding text (backslashes and quotes escaped).
std::string
json_text(const std::string &text)
{
	json_object *s =
	    json_object_new_string_len(text.data(), (int)text.size());
	std::string out = json_object_to_json_string_ext(
	    s, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	json_object_put(s);
	return out;
}

// The files of project "proj"'s objects folder that `find` tests select.
int64_t
objects_folder_count(const server &s, const std::string &tests)
{
	std::string out = shell_output("find '" + s.dir.path +
	    "/disk/acme/proj/_objects' -type f " + tests +
	    " 2>/dev/null | wc -l");
	return std::stoll(out.empty() ? "0" : out);
}

// The objects of project "proj" on the disk (attachments and staged
// files aside).
int64_t
object_count(const server &s)
{
	return objects_folder_count(s, "! -name 'stage.*' ! -name '*:*'");
}

// The attachment files of project "proj" on the disk.
int64_t
attachment_count(const server &s)
{
	return objects_folder_count(s, "-name '*_attachment-*'");
}

// Posts one row of a table: the answer has the status, is strict JSON and
// says the row's text.
http_response
post_row(const server &s, const std::string &what, const std::string &path,
    const std::string &body, const std::string &headers, int status,
    const std::string &says)
{
	http_client client(s.port, "", 60000);
	http_response resp = client.request("POST", path, body, headers);
	EXPECT_EQ(resp.status, status) << what << ": " << resp.body;
	EXPECT_TRUE(strict_json(resp.body)) << what << ": " << resp.body;
	EXPECT_NE(resp.body.find(says), std::string::npos)
	    << what << ": " << resp.body;
	return resp;
}

std::string
nested(int depth)
{
	std::string s = "a";
	for (int i = 0; i < depth; i++)
		s = "(" + s + ")+";
	return s;
}

// The pathological families: patterns that take a backtracking or copying
// compiler minutes, hours or gigabytes.
const std::vector<std::string> pathological = {
    "a*" + std::string(13, '+'), // the fuzz reproducer's shape
    "a*" + std::string(60, '+'),
    nested(40),
    "(a|a)*b",
    "(a|aa)*(a|aa)*c",
    "(.*)*(.*)*(.*)*x",
    "a{1000}{1000}",
    "(a{200}){200}{200}",
    "a{99999999999999999999}",
    std::string(3000, '(') + "a" + std::string(3000, ')'),
    "x{1000}y{1000}z{1000}[a-z]{1000}",
};

// Each pathological pattern is answered within seconds through api/query,
// deduplication rules and scrubbers; patterns the engine cannot take are
// refused with the prescribed text and the engine's reason after it; the
// server goes on answering, and starts again with the stored rules.
TEST(HostileInput, RegularExpressionsFromOutsideAreBounded)
{
	server s;
	s.conf = default_config(s.dir, ", \"data_scrub\": {\"enable\": true}");
	s.rows +=
	    server::token(kTokenQuery, 1, "error:post sync:post query:post");
	const std::string crash = submission_test::crash_report("segv");
	auto sync_post = [&] {
		http_client c(s.port, "", 60000);
		return c.request("POST",
		    "/post?format=json&sync=1&hostname=" +
		        std::string(200, 'a') + "&token=" + kTokenQuery,
		    crash);
	};
	int accepted_rules = 0;
	ravlend_result r = s.run([&] {
		ASSERT_EQ(sync_post().status, 200);
		for (size_t i = 0; i < pathological.size(); i++) {
			const std::string &p = pathological[i];
			const std::string what = p.substr(0, 40);
			auto start = clock_type::now();
			http_response q = api_query(s.console_port,
			    "{\"filter\":[{\"hostname\":[[\"regular-"
			    "expression\"," +
			        json_text(p) + "]]}]}");
			EXPECT_TRUE(strict_json(q.body))
			    << what << ": " << q.body;
			if (q.status != 200 ||
			    q.body.find("\"error\"") != std::string::npos)
				EXPECT_NE(q.body.find("regular expression "),
				    std::string::npos)
				    << what << ": " << q.body;

			std::string rules =
			    "[{\"actions\":\"i\",\"function\":" + json_text(p) +
			    "}]";
			auto [code, text] = mox_action(s.admin_port,
			    "{\"action\":\"create\",\"type\":\"configuration/"
			    "deduplication\",\"object\":{\"project\":1,"
			    "\"owner\":1,"
			    "\"name\":\"rule" +
			        std::to_string(i) +
			        "\",\"enabled\":1,\"rules\":" +
			        json_text(rules) + "}}");
			if (code == 0)
				accepted_rules++;
			else
				EXPECT_EQ(
				    text.rfind("regex compilation failed: ", 0),
				    0u)
				    << what << ": " << text;
			EXPECT_EQ(text.find("%s"), std::string::npos) << text;

			auto [scode, stext] = mox_action(s.admin_port,
			    "{\"action\":\"create\",\"type\":\"configuration/"
			    "scrubber\",\"object\":{\"id\":" +
			        std::to_string(100 + i) +
			        ",\"project\":1,\"name\":\"scrub" +
			        std::to_string(i) +
			        "\",\"format\":\"all\",\"target\":\"all\","
			        "\"enable\":1,\"regexp\":" +
			        json_text(p) + "}}");
			if (scode != 0)
				EXPECT_EQ(
				    stext.rfind(
				        "regexp compilation failure: ", 0),
				    0u)
				    << what << ": " << stext;
			EXPECT_EQ(stext.find("%s"), std::string::npos) << stext;
			EXPECT_LT(
			    clock_type::now() - start, std::chrono::seconds(10))
			    << what;
		}
		// Every accepted rule and scrubber runs over a submission.
		auto start = clock_type::now();
		EXPECT_EQ(sync_post().status, 200);
		EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_GT(accepted_rules, 0);
	// The stored rules are compiled again at start-up, at once.
	auto start = clock_type::now();
	r = s.run([&] { EXPECT_EQ(sync_post().status, 200); });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_LT(clock_type::now() - start, std::chrono::seconds(60));
}

// A multipart/form-data body.
std::string
form(const std::string &boundary, const std::string &text_field,
    bool closed = true)
{
	std::string b = "--" + boundary +
	    "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" +
	    text_field + "\r\n--" + boundary +
	    "\r\nContent-Disposition: form-data; name=\"upload_file\"; "
	    "filename=\"crash.json\"\r\nContent-Type: "
	    "application/json\r\n\r\n" +
	    submission_test::crash_report("segv") + "\r\n--" + boundary;
	return closed ? b + "--\r\n" : b + "\r\n";
}

std::string
gzip(const std::string &data)
{
	z_stream z = {};
	deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
	std::string out(deflateBound(&z, data.size()) + 32, '\0');
	z.next_in = (Bytef *)data.data();
	z.avail_in = (uInt)data.size();
	z.next_out = (Bytef *)out.data();
	z.avail_out = (uInt)out.size();
	deflate(&z, Z_FINISH);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

// Bytes that are not UTF-8 are refused at the door in query parameters and
// query bodies (400, named) and replaced by U+FFFD in texts of a body;
// every answer is valid JSON. A multipart body without its closing
// boundary and a gzip stream cut before its end are refused (400) and
// nothing of them is stored.
TEST(HostileInput, InvalidUtf8AndTruncatedBodies)
{
	server s;
	s.define_attribute("note");
	s.rows +=
	    server::token(kTokenQuery, 1, "error:post sync:post query:post");
	const std::string bad = "utf8-\xff\xfe";
	const std::string fffd = "utf8-\xef\xbf\xbd\xef\xbf\xbd";
	const std::string report_bad =
	    "{\"uuid\":\"2b8e4b0c-4bd8-4d7e-9c1a-2a7f3c4d5e6f\","
	    "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"11\","
	    "\"agent\":\"test\",\"agentVersion\":\"1\",\"mainThread\":\"1\","
	    "\"threads\":{\"1\":{\"name\":\"main\",\"stack\":[{\"funcName\":"
	    "\"f\"}]}},\"attributes\":{\"note\":\"" +
	    bad + "\"}}";
	const std::string boundary = "----hostile-boundary";
	const std::string mp =
	    "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
	const std::string gz = "Content-Encoding: gzip\r\n";
	const std::string gz_whole =
	    gzip(submission_test::crash_report("segv"));
	struct row {
		const char *what;
		std::string path, body, headers;
		int status;
		std::string says; // part of the answer
		int64_t stored;   // objects added
	};
	const std::string post =
	    "/post?format=json&sync=1&token=" + kTokenQuery;
	const std::string mpost =
	    "/post?format=json&sync=1&token=" + kTokenQuery;
	const std::vector<row> rows = {
	    {"parameter", post + "&hostname=%ff%fe",
	        submission_test::crash_report("segv"), "", 400,
	        "query parameter \\\"hostname\\\" is not valid UTF-8", 0},
	    {"parameter name", post + "&%ff=1",
	        submission_test::crash_report("segv"), "", 400,
	        "query parameter \\\"\xef\xbf\xbd\\\" is not valid UTF-8", 0},
	    {"report attribute", post, report_bad, "", 200, "", 1},
	    {"multipart text field", mpost, form(boundary, bad), mp, 200, "",
	        1},
	    {"multipart without closing boundary", mpost,
	        form(boundary, "x", false), mp, 400,
	        "ends before its closing boundary", 0},
	    {"gzip whole", post, gz_whole, gz, 200, "", 1},
	    {"gzip cut before its end", post,
	        gz_whole.substr(0, gz_whole.size() - 8), gz, 400,
	        "the compressed body ends before its stream does", 0},
	    {"gzip cut in the middle", post,
	        gz_whole.substr(0, gz_whole.size() / 2), gz, 400,
	        "the compressed body ends before its stream does", 0},
	};
	ravlend_result r = s.run([&] {
		for (const row &c : rows) {
			int64_t before = object_count(s);
			post_row(s, c.what, c.path, c.body, c.headers, c.status,
			    c.says);
			EXPECT_EQ(object_count(s) - before, c.stored) << c.what;
		}
		// The stored texts come back as UTF-8, the same for both ways.
		http_response q =
		    api_query(s.console_port, "{\"select\":[\"note\"]}");
		EXPECT_EQ(q.status, 200);
		EXPECT_TRUE(strict_json(q.body)) << q.body;
		std::string quoted = json_text(fffd);
		size_t first = q.body.find(quoted.substr(1, quoted.size() - 2));
		EXPECT_NE(first, std::string::npos) << q.body;
		// A query body that is not UTF-8 is refused at the door.
		http_response bad_query = api_query(s.console_port,
		    "{\"filter\":[{\"note\":[[\"equal\",\"" + bad + "\"]]}]}");
		EXPECT_EQ(bad_query.status, 400) << bad_query.body;
		EXPECT_TRUE(strict_json(bad_query.body)) << bad_query.body;
		EXPECT_NE(bad_query.body.find("not valid UTF-8 (byte "),
		    std::string::npos)
		    << bad_query.body;
	});
	EXPECT_EQ(r.status, 0) << r.err;
	// Nothing of the refused bodies is left on the disk: every object
	// file there belongs to a stored row.
	std::string staged = shell_output("find '" + s.dir.path +
	    "/disk' -type f -name 'stage.*' 2>/dev/null");
	EXPECT_EQ(staged, "");
}

// A multipart part: its field name, file name (none when empty) and
// content.
struct form_part {
	std::string name, filename, content;
};

std::string
form_of(const std::string &boundary, const std::vector<form_part> &parts)
{
	std::string b;
	for (const form_part &p : parts)
		b += "--" + boundary +
		    "\r\nContent-Disposition: form-data; name=\"" + p.name +
		    "\"" +
		    (p.filename.empty() ? ""
		                        : "; filename=\"" + p.filename + "\"") +
		    "\r\n\r\n" + p.content + "\r\n";
	return b + "--" + boundary + "--\r\n";
}

// Successes that are not, and refusals that say what is wrong: each
// answer is checked with what it leaves stored. A "_kv" document that is
// no JSON object is refused whether or not the client waits; replies of
// objects without a call stack carry no fingerprint; a second attachment
// under a name the object has is refused and the first stays fetchable,
// and a form that holds two attachments of one name is refused whole; a
// "_kv" to an object that is not there is a 404; a synchronous symbol
// upload whose conversion fails says so; a multipart body whose
// Content-Type names no boundary says so.
// A crash report of exactly n bytes: a member nobody reads pads it.
std::string
report_of_size(size_t n)
{
	std::string r = submission_test::crash_report("big");
	const std::string member = "\"padding\":\"\",";
	r.insert(1, member);
	r.insert(1 + member.size() - 2, std::string(n - r.size(), 'x'));
	return r;
}

// A crash report whose main thread has n frames.
std::string
report_with_frames(size_t n)
{
	std::string frames;
	for (size_t i = 0; i < n; i++)
		frames += (i > 0 ? ",{\"funcName\":\"f" : "{\"funcName\":\"f") +
		    std::to_string(i % 100) + "\"}";
	std::string r = submission_test::crash_report("deep");
	size_t begin = r.find("\"stack\":[") + 9;
	size_t end = r.find(']', begin);
	return r.replace(begin, end - begin, frames);
}

TEST(HostileInput, SuccessesThatAreNotAndRefusalsThatSayWhy)
{
	server s;
	s.password("secret-pw");
	s.rows += server::token(kTokenQuery, 1,
	    "error:post sync:post query:post object:get symbol:post");
	ravlend_result r = s.run([&] {
		http_client c0(s.port, "", 60000);
		http_response crash = c0.request("POST",
		    "/post?format=json&sync=1&token=" + kTokenQuery,
		    submission_test::crash_report("segv"));
		std::smatch m;
		ASSERT_TRUE(std::regex_search(
		    crash.body, m, std::regex("\"object\":\"([0-9a-f]+)\"")))
		    << crash.body;
		const std::string object = m[1];
		const std::string t = "/post?token=" + kTokenQuery;
		const std::string o = "&object=" + object;
		const std::string boundary = "----successes";
		const std::string mp =
		    "Content-Type: multipart/form-data; boundary=" + boundary +
		    "\r\n";
		struct row {
			const char *what;
			std::string path, body, headers;
			int status;
			std::string says; // part of the answer
			bool fingerprint; // the answer carries one
		};
		const std::vector<row> rows = {
		    {"_kv that is no JSON", t + o + "&resource=_kv",
		        "{\"_set\":", "", 400,
		        "invalid _kv document: unexpected end of data", false},
		    {"_kv that is no JSON, sync",
		        t + o + "&resource=_kv&sync=1", "not json at all", "",
		        400, "invalid _kv document: ", false},
		    {"_kv that is an array", t + o + "&resource=_kv", "[1,2]",
		        "", 400, "invalid _kv document: not a JSON object",
		        false},
		    {"_kv applied, sync", t + o + "&resource=_kv&sync=1",
		        "{\"_set\":{\"note\":\"x\"}}", "", 200,
		        "\"resource\": \"_kv\"", false},
		    {"_kv to an object that is not there",
		        t + "&object=7777&resource=_kv", "{\"_set\":{}}", "",
		        404, "unknown object", false},
		    {"an attachment", t + o + "&attachment_name=a.txt", "first",
		        "", 200, "\"attachment_name\": \"a.txt\"", false},
		    {"the same name again", t + o + "&attachment_name=a.txt",
		        "second", "", 409,
		        "attachment name already in use by this object", false},
		    {"a name that is a path", t + o + "&attachment_name=a%2Fb",
		        "x", "", 400, "invalid attachment name", false},
		    // No converter is named here, and none is at the default
		    // path: the synchronous reply waits for the conversion and
		    // says that the server could not run its converter: the
		    // server's failure, 503 as every other.
		    {"a symbol file, sync", t + "&format=symbols&sync=1",
		        "MODULE Linux x86_64 0123456789ABCDEF0123456789ABCDEF0 "
		        "libh.so\nFILE 0 a.c\nFUNC 1000 10 0 f\n1000 10 7 0\n",
		        "", 503,
		        "conversion failed: the converter cannot be run (not "
		        "found); set the configuration key",
		        false},
		    {"a crash, sync", t + "&format=json&sync=1",
		        submission_test::crash_report("segv"), "", 200,
		        "\"fingerprint\":", true},
		    {"two attachments of one name in a form",
		        t + "&format=json&sync=1",
		        form_of(boundary,
		            {{"upload_file", "c.json",
		                 submission_test::crash_report("segv")},
		                {"attachment_log.txt", "", "first"},
		                {"attachment_log.txt", "", "second"}}),
		        mp, 400,
		        "Duplicate attachment names not permitted: the form "
		        "holds the attachment \\\"log.txt\\\" twice",
		        false},
		    {"two attachments of one name, with file names",
		        t + "&format=json&sync=1",
		        form_of(boundary,
		            {{"attachment_log.txt", "a.txt", "first"},
		                {"upload_file", "c.json",
		                    submission_test::crash_report("segv")},
		                {"attachment_log.txt", "b.txt", "second"}}),
		        mp, 400,
		        "Duplicate attachment names not permitted: the form "
		        "holds the attachment \\\"log.txt\\\" twice",
		        false},
		    {"two attachments of two names in a form",
		        t + "&format=json&sync=1",
		        form_of(boundary,
		            {{"upload_file", "c.json",
		                 submission_test::crash_report("segv")},
		                {"attachment_a.txt", "", "first"},
		                {"attachment_b.txt", "", "second"}}),
		        mp, 200, "\"fingerprint\":", true},
		    // A report is one JSON value, white space aside, whether
		    // or not the client waits for its processing.
		    {"trailing bytes after the report", t + "&format=json",
		        submission_test::crash_report("segv") + " trailing", "",
		        400,
		        "malformed json object: more than one JSON value "
		        "(byte ",
		        false},
		    {"two reports in one body, sync", t + "&format=json&sync=1",
		        submission_test::crash_report("segv") +
		            submission_test::crash_report("segv"),
		        "", 400, "more than one JSON value", false},
		    {"two reports as a form's crash", t + "&format=json",
		        form_of(boundary,
		            {{"upload_file", "c.json",
		                submission_test::crash_report("segv") + "{}"}}),
		        mp, 400, "more than one JSON value", false},
		    {"white space after the report", t + "&format=json&sync=1",
		        submission_test::crash_report("segv") + " \r\n\t\n", "",
		        200, "\"fingerprint\":", true},
		    // Bounds of one report, named in the refusal.
		    {"a report over 16 MiB", t + "&format=json",
		        report_of_size((16u << 20) + 1), "", 413,
		        "report too large: a JSON report is at most 16777216 "
		        "bytes, this one has 16777217",
		        false},
		    {"a report of 16 MiB exactly, sync",
		        t + "&format=json&sync=1", report_of_size(16u << 20),
		        "", 200, "\"fingerprint\":", true},
		    {"a stack of 65537 frames", t + "&format=json",
		        report_with_frames(65537), "", 413,
		        "too many frames: a thread's stack holds at most 65536",
		        false},
		    {"a stack of 65536 frames, sync", t + "&format=json&sync=1",
		        report_with_frames(65536), "", 200,
		        "\"fingerprint\":", true},
		    {"multipart without a boundary", t + "&format=json&sync=1",
		        form_of(boundary,
		            {{"upload_file", "c.json",
		                submission_test::crash_report("segv")}}),
		        "Content-Type: multipart/form-data\r\n", 400,
		        "Content-Disposition required: the multipart/form-data "
		        "Content-Type names no boundary",
		        false},
		};
		for (const row &c : rows) {
			int64_t before = object_count(s);
			int64_t attachments_before = attachment_count(s);
			http_response resp = post_row(s, c.what, c.path, c.body,
			    c.headers, c.status, c.says);
			EXPECT_EQ(resp.body.find("\"fingerprint\":") !=
			        std::string::npos,
			    c.fingerprint)
			    << c.what << ": " << resp.body;
			EXPECT_EQ(resp.body.find(std::string(64, '0')),
			    std::string::npos)
			    << c.what << ": " << resp.body;
			if (c.status != 200) {
				EXPECT_EQ(object_count(s), before) << c.what;
				EXPECT_EQ(attachment_count(s), attachments_before)
				    << c.what;
			}
		}
		// The first attachment is the one kept, and fetched.
		std::string session = s.login("secret-pw");
		ASSERT_NE(session, "");
		http_client g(s.console_port, "", 60000);
		http_response got = g.request("GET",
		    "/api/get?universe=acme&project=proj" + o +
		        "&attachment_name=a.txt",
		    "", "Cookie: token=" + session + "\r\n");
		EXPECT_EQ(got.status, 200) << got.body;
		EXPECT_EQ(got.body, "first");

		// api/callstack echoes frame names in its log: a stack that is
		// not UTF-8 is refused at the door, one that is is answered.
		for (const std::string &name :
		    {std::string("f\xff\xfe"), std::string("caf\xc3\xa9")}) {
			http_response cs = g.request("POST",
			    "/api/callstack?universe=acme&project=proj",
			    "[{\"funcName\":\"" + name + "\"}]",
			    "X-Ravlen-Token: " + session + "\r\n");
			EXPECT_TRUE(strict_json(cs.body)) << cs.body;
			bool valid = name[1] == 'a';
			EXPECT_EQ(cs.status, valid ? 200 : 400) << cs.body;
			if (!valid)
				EXPECT_NE(
				    cs.body.find("not valid UTF-8 (byte "),
				    std::string::npos)
				    << cs.body;
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(shell_output("find '" + s.dir.path +
	              "/disk' -type f -name 'stage.*' 2>/dev/null"),
	    "");
}

} // namespace

namespace {

size_t
open_descriptors(pid_t pid)
{
	std::string out = shell_output(
	    "ls /proc/" + std::to_string(pid) + "/fd 2>/dev/null | wc -l");
	return out.empty() ? 0 : std::stoul(out);
}

// Fetching objects keeps no descriptor once the answer is sent: after
// thousands of fetches of distinct objects (raw, a rendering of the JSON
// report, the attachment list) the server holds as many as before.
TEST(HostileInput, FetchesReleaseTheirDescriptors)
{
	server s;
	s.password("secret-pw");
	s.rows += server::token(
	    kTokenQuery, 1, "error:post sync:post query:post object:get");
	const int objects = 300;
	ravlend_result r = s.run([&] {
		std::vector<std::string> ids;
		for (int i = 0; i < objects; i++) {
			http_client c(s.port, "", 60000);
			http_response resp = c.request("POST",
			    "/post?format=json&sync=1&token=" + kTokenQuery,
			    submission_test::crash_report("segv"));
			std::smatch m;
			ASSERT_TRUE(std::regex_search(resp.body, m,
			    std::regex("\"object\":\"([0-9a-f]+)\"")))
			    << resp.body;
			ids.push_back(m[1]);
		}
		std::string session = s.login("secret-pw");
		ASSERT_NE(session, "");
		const std::string cookie = "Cookie: token=" + session + "\r\n";
		const std::string q =
		    "/api/get?universe=acme&project=proj&object=";
		// The first fetch of each object opens what later ones reuse.
		size_t before = open_descriptors(s.process->pid());
		int fetches = 0;
		for (int round = 0; round < 2; round++) {
			for (const std::string &id : ids) {
				http_client c(s.console_port, "", 60000);
				EXPECT_EQ(
				    c.request("GET", q + id, "", cookie).status,
				    200);
				EXPECT_EQ(
				    c.request("GET",
				         q + id + "&resource=json.gz&token=" +
				             kTokenQuery)
				        .status,
				    200);
				EXPECT_EQ(
				    c.request("GET",
				         "/api/list?universe=acme&project=proj&"
				         "object=" +
				             id,
				         "", cookie)
				        .status,
				    200);
				fetches += 3;
			}
		}
		EXPECT_GE(fetches, 1800);
		size_t after = open_descriptors(s.process->pid());
		EXPECT_LE(after, before + 8)
		    << before << " descriptors before, " << after << " after";
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace

namespace {

// Requests to the console page without a Host header are refused with 400
// "missing Host header"; however many a client sends, the log notes them
// at most twice a second.
TEST(HostileInput, RequestsWithoutAHostDoNotFloodTheLog)
{
	server s;
	const int requests = 200;
	clock_type::duration took{};
	ravlend_result r = s.run([&] {
		auto start = clock_type::now();
		for (int i = 0; i < requests; i++) {
			http_client c(s.console_port, "", 10000);
			ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
			http_response resp;
			ASSERT_TRUE(c.read_response(&resp)) << i;
			EXPECT_EQ(resp.status, 400) << resp.body;
			EXPECT_NE(resp.body.find("missing Host header"),
			    std::string::npos)
			    << resp.body;
		}
		took = clock_type::now() - start;
	});
	EXPECT_EQ(r.status, 0) << r.err;
	size_t notes = 0;
	const std::string note = "No host for index request?";
	for (size_t at = r.err.find(note); at != std::string::npos;
	     at = r.err.find(note, at + 1))
		notes++;
	long seconds =
	    std::chrono::duration_cast<std::chrono::seconds>(took).count() + 1;
	EXPECT_GE(notes, 1u);
	EXPECT_LE(notes, (size_t)(2 * seconds))
	    << requests << " requests in " << seconds << " s";
}

} // namespace

// Whether a compressed body is accepted does not depend on how its bytes
// were segmented nor on how well they compress: JSON reports of 2 and 12
// MiB (whitespace after the report, a few KiB gzipped) are stored, one of
// 17 MiB is refused 413 with the text an uncompressed one gets, naming
// the bound, whatever the size of the pieces the body comes in (chunks of
// 512 bytes, 16 KiB, or one); nothing of the refused one stays.
TEST(HostileInput, CompressedBodiesAreBoundByWhatTheyInflateTo)
{
	server s;
	s.rows +=
	    server::token(kTokenQuery, 1, "error:post sync:post query:post");
	struct row {
		size_t inflated;
		int status;
	};
	const row rows[] = {
	    {2u << 20, 200}, {12u << 20, 200}, {17u << 20, 413}};
	ravlend_result r = s.run([&] {
		for (const row &c : rows) {
			std::string report =
			    submission_test::crash_report("gz");
			report.resize(c.inflated, ' ');
			const std::string body = gzip(report);
			for (size_t piece :
			    {(size_t)512, (size_t)16384, body.size()}) {
				std::string what = std::to_string(c.inflated) +
				    " bytes in pieces of " +
				    std::to_string(piece);
				int64_t before = object_count(s);
				http_client h(s.port, "", 60000);
				ASSERT_TRUE(h.send(
				    "POST /post?format=json&sync=1&"
				    "token=" +
				    kTokenQuery +
				    " HTTP/1.1\r\nHost: x\r\nContent-Encoding: "
				    "gzip\r\nTransfer-Encoding: "
				    "chunked\r\n\r\n"))
				    << what;
				bool sent = true;
				for (size_t at = 0; sent && at < body.size();
				     at += piece) {
					std::string part =
					    body.substr(at, piece);
					char head[32];
					snprintf(head, sizeof head, "%zx\r\n",
					    part.size());
					sent = h.send(head + part + "\r\n");
				}
				if (sent)
					(void)h.send("0\r\n\r\n");
				http_response resp;
				ASSERT_TRUE(h.read_response(&resp)) << what;
				EXPECT_EQ(resp.status, c.status)
				    << what << ": " << resp.body;
				EXPECT_EQ(object_count(s) - before,
				    c.status == 200 ? 1 : 0)
				    << what;
				if (c.status == 413)
					EXPECT_NE(
					    resp.body.find(
					        "report too large: a JSON "
					        "report is at most 16777216 "
					        "bytes"),
					    std::string::npos)
					    << what << ": " << resp.body;
			}
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}
