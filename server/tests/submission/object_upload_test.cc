// Uploads into a stored crash on the real ravlend: attachments named by
// "attachment_name", then listed by api/list and fetched by api/get, and
// "_kv" documents whose "_set" and "_clear" change the attributes api/query
// shows; and the refusals of uploads that name no usable object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "submission_env.h"

namespace {

using submission_test::kTokenPost;
using submission_test::kTokenSymbol;
using submission_test::kTokenSync;
using submission_test::server;

const std::string kTokenQuery(64, '9'); // error:post sync:post query:post
const char *const kPassword = "Upload-Passw0rd!";

const std::string rxid_re =
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

struct upload_server : server {
	upload_server()
	{
		rows +=
		    token(kTokenQuery, 1, "error:post sync:post query:post");
		define_attribute("note");
		password(kPassword);
	}

	struct stored {
		std::string object, rxid, fingerprint;
	};
	// A synchronous crash submission (each note its own stack): its
	// transaction number, rxid and fingerprint.
	stored
	crash(const std::string &note)
	{
		http_client c(port, "", 60000);
		http_response r = c.request("POST",
		    "/post?format=json&sync=1&note=" + note +
		        "&token=" + kTokenSync,
		    submission_test::crash_report("segv", "upload_" + note));
		std::smatch m;
		stored out;
		EXPECT_EQ(r.status, 200) << r.body;
		if (std::regex_search(r.body, m,
		        std::regex("\"_rxid\":\"(" + rxid_re +
		            ")\",\"object\":\"([0-9a-f]+)\",\"fingerprint\":\"("
		            "[0-9a-f]{64})\""))) {
			out.rxid = m[1];
			out.object = m[2];
			out.fingerprint = m[3];
		} else
			ADD_FAILURE() << r.body;
		return out;
	}

	http_response
	post(const std::string &query, const std::string &body)
	{
		http_client c(port, "", 60000);
		return c.request("POST", "/post?" + query, body);
	}

	http_response
	console(const std::string &session, const std::string &path)
	{
		http_client c(console_port, "", 60000);
		return c.request(
		    "GET", path, "", "Cookie: token=" + session + "\r\n");
	}

	// The "note" of the stored crash, as api/query selects it ("(none)"
	// for its one row without a value).
	std::string
	note_of(const stored &crash)
	{
		http_client c(console_port, "", 60000);
		http_response r = c.request("POST",
		    "/api/query?universe=acme&project=proj&token=" +
		        kTokenQuery,
		    "{\"filter\":[{\"fingerprint\":[[\"equal\",\"" +
		        crash.fingerprint + "\"]]}],\"select\":[\"note\"]}");
		EXPECT_EQ(r.status, 200) << r.body;
		std::smatch m;
		if (std::regex_search(r.body, m,
		        std::regex("\"values\":\\[\\[\"\\*\",\\[\"([^\"]*)\"")))
			return m[1];
		if (r.body.find("\"values\":[[\"*\",[null,1]]]") !=
		    std::string::npos)
			return "(none)";
		return "(unread) " + r.body;
	}

	// Waits (generously) until the object's note reads want.
	bool
	note_becomes(const stored &crash, const std::string &want)
	{
		for (int i = 0; i < 600; i++) {
			if (note_of(crash) == want)
				return true;
			usleep(100000);
		}
		ADD_FAILURE() << "note of " << crash.object << " stays "
		              << note_of(crash) << ", not " << want;
		return false;
	}
};

} // namespace

// An attachment uploaded into a stored crash, named by its transaction
// number, its rxid or "rx" and the rxid, is listed by api/list under its
// name and size and fetched back byte for byte by api/get.
TEST(ObjectUpload, AttachmentsOfAStoredCrashAreListedAndFetched)
{
	upload_server s;
	ravlend_result r = s.run([&] {
		upload_server::stored crash = s.crash("attached");
		ASSERT_FALSE(crash.object.empty());
		const struct {
			std::string object, name, bytes;
		} uploads[] = {
		    {crash.object, "log.txt", "first line\nsecond line\n"},
		    {crash.rxid, "core.bin", std::string("\0\x01\x02\xff", 4)},
		    {"rx" + crash.rxid, "name with spaces.txt", "spaced"},
		};
		for (const auto &u : uploads) {
			http_response resp = s.post("token=" + kTokenPost +
			        "&object=" + u.object + "&attachment_name=" +
			        std::regex_replace(
			            u.name, std::regex(" "), "%20"),
			    u.bytes);
			EXPECT_EQ(resp.status, 200)
			    << u.name << ": " << resp.body;
			EXPECT_TRUE(std::regex_match(resp.body,
			    std::regex("\\{\"response\":\"ok\",\"_rxid\":\"" +
			        rxid_re + "\",\"attachment_name\": \"" +
			        u.name +
			        "\",\"attachment_id\": \"[0-9a-f]+\","
			        "\"object\":\"" +
			        crash.object + "\"\\}\n")))
			    << u.name << ": " << resp.body;
		}
		// A name the object already has is refused and changes nothing.
		http_response again = s.post("token=" + kTokenPost +
		        "&object=" + crash.object + "&attachment_name=log.txt",
		    "replacement");
		EXPECT_EQ(again.status, 409) << again.body;
		EXPECT_EQ(again.body,
		    "{\"error\":{\"code\":32768, \"message\":\"attachment "
		    "name already in use by this object\"}}");

		std::string session = s.login(kPassword);
		ASSERT_FALSE(session.empty());
		const std::string where =
		    "?universe=acme&project=proj&object=" + crash.object;
		http_response list = s.console(session, "/api/list" + where);
		ASSERT_EQ(list.status, 200) << list.body;
		for (const auto &u : uploads) {
			EXPECT_TRUE(std::regex_search(list.body,
			    std::regex("\"name\": ?\"" + u.name +
			        "\", ?\"size\": ?" +
			        std::to_string(u.bytes.size()))))
			    << u.name << ": " << list.body;
			http_response got = s.console(session,
			    "/api/get" + where + "&attachment_name=" +
			        std::regex_replace(
			            u.name, std::regex(" "), "%20"));
			EXPECT_EQ(got.status, 200)
			    << u.name << ": " << got.body;
			EXPECT_EQ(got.body, u.bytes) << u.name;
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
	// Nothing was left staged by the refused upload.
	EXPECT_EQ(
	    shell_output("find '" + s.dir.path + "/disk' -name 'stage.*'"), "");
}

// Attachment names with line breaks, quotes, tabs and percent signs are
// stored under file names that hold none of them verbatim, and fetched back
// under their own names, after a restart too.
TEST(ObjectUpload, AttachmentNamesAreEncodedInFileNames)
{
	upload_server s;
	const struct {
		std::string name, query, on_disk;
	} names[] = {
	    {"two\r\nlines.txt", "two%0D%0Alines.txt", "two%0D%0Alines.txt"},
	    {"quote\"d'.txt", "quote%22d%27.txt", "quote%22d%27.txt"},
	    {"tab\there 50%", "tab%09here%2050%25", "tab%09here 50%25"},
	};
	upload_server::stored crash;
	ravlend_result r = s.run([&] {
		crash = s.crash("names");
		ASSERT_FALSE(crash.object.empty());
		for (const auto &n : names) {
			http_response resp = s.post("token=" + kTokenPost +
			        "&object=" + crash.object +
			        "&attachment_name=" + n.query,
			    "bytes of " + n.query);
			EXPECT_EQ(resp.status, 200)
			    << n.query << ": " << resp.body;
		}
	});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string files = shell_output(
	    "find '" + s.dir.path + "/disk' -name '*.blob:*' -printf '%f/'");
	for (const auto &n : names)
		EXPECT_NE(files.find(n.on_disk), std::string::npos)
		    << n.on_disk << " in " << files;
	EXPECT_EQ(files.find_first_of("\r\n\t\"'"), std::string::npos) << files;

	r = s.run([&] {
		std::string session = s.login(kPassword);
		ASSERT_FALSE(session.empty());
		for (const auto &n : names) {
			http_response got = s.console(session,
			    "/api/get?universe=acme&project=proj&object=" +
			        crash.object + "&attachment_name=" + n.query);
			EXPECT_EQ(got.status, 200)
			    << n.query << ": " << got.body;
			EXPECT_EQ(got.body, "bytes of " + n.query);
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// "_kv" documents change a stored crash's attributes: "_set" gives a new
// value, "_clear" removes it, and later documents build on earlier ones;
// a synchronous upload is answered once the change is applied.
TEST(ObjectUpload, KvDocumentsChangeTheAttributesQueriesShow)
{
	upload_server s;
	ravlend_result r = s.run([&] {
		upload_server::stored crash = s.crash("before");
		upload_server::stored other = s.crash("untouched");
		ASSERT_FALSE(crash.object.empty());
		EXPECT_EQ(s.note_of(crash), "before");

		http_response resp = s.post("token=" + kTokenPost +
		        "&object=" + crash.object + "&resource=_kv",
		    "{\"_set\":{\"note\":\"after\"}}");
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_TRUE(std::regex_match(resp.body,
		    std::regex("\\{\"response\":\"ok\",\"_rxid\":\"" + rxid_re +
		        "\",\"resource\": \"_kv\"\\}\n")))
		    << resp.body;
		EXPECT_TRUE(s.note_becomes(crash, "after"));

		// Synchronous, named by its rxid: applied when answered.
		resp = s.post("token=" + kTokenSync +
		        "&sync=1&object=" + crash.rxid + "&resource=_kv",
		    "{\"_set\":{\"note\":\"synced\"}}");
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_NE(
		    resp.body.find("\"resource\": \"_kv\""), std::string::npos)
		    << resp.body;
		EXPECT_EQ(s.note_of(crash), "synced");

		resp = s.post("token=" + kTokenSync +
		        "&sync=1&object=" + crash.object + "&resource=_kv",
		    "{\"_clear\":[\"note\"]}");
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_EQ(s.note_of(crash), "(none)");
		EXPECT_EQ(s.note_of(other), "untouched");
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Uploads into an object that are refused: the parameters that must come
// together, the one resource there is, identifiers that name nothing, and
// the capability a "_kv" upload needs. None leaves a file.
TEST(ObjectUpload, RefusedUploads)
{
	upload_server s;
	ravlend_result r = s.run([&] {
		upload_server::stored crash = s.crash("refusals");
		ASSERT_FALSE(crash.object.empty());
		const std::string t = "token=" + kTokenPost;
		const std::string o = "&object=" + crash.object;
		const struct {
			const char *what;
			std::string query;
			int status;
			std::string body;
		} cases[] = {
		    {"a resource without an object", t + "&resource=_kv", 400,
		        "{\"error\":{\"code\":32768, \"message\":\"resource "
		        "and "
		        "object must be specified together\"}}"},
		    {"a resource other than _kv", t + o + "&resource=json", 404,
		        "{\"error\":{\"code\":4, \"message\":\"unknown "
		        "resource "
		        "specified\"}}"},
		    {"a resource and an attachment",
		        t + o + "&resource=_kv&attachment_name=a.txt", 400,
		        "{\"error\":{\"code\":32768, \"message\":\"resource "
		        "and "
		        "attachment are mutually exclusive\"}}"},
		    {"an attachment without an object",
		        t + "&attachment_name=a.txt", 400,
		        "{\"error\":{\"code\":32768, \"message\":\"object and "
		        "attachment must be specified together\"}}"},
		    {"a resource's format is still checked",
		        t + o + "&resource=_kv&format=elf", 400,
		        "{\"error\":{\"code\":32771, \"message\":\"invalid "
		        "parameter 'format': the formats are vxt, json, "
		        "minidump, symbols, pdb, plcrash, proguard, "
		        "sourcemap\"}}"},
		    {"a _kv upload is a crash-class upload",
		        "token=" + kTokenSymbol + o + "&resource=_kv", 403,
		        "{\"error\":{\"code\":6, \"message\":\"invalid "
		        "token\"}}"},
		    {"an identifier that is no number",
		        t + "&object=xyz&attachment_name=a.txt", 400,
		        "{\"error\":{\"code\":32768, \"message\":\"invalid "
		        "object format\"}}"},
		    {"an identifier too long for a number",
		        t + "&object=" + std::string(24, '1') +
		            "&attachment_name=a.txt",
		        400,
		        "{\"error\":{\"code\":32768, "
		        "\"message\":\"unrecognized "
		        "object format\"}}"},
		    {"an rxid no object has",
		        t +
		            "&object=0badc0de-0000-4000-8000-000000000000"
		            "&attachment_name=a.txt",
		        404,
		        "{\"error\":{\"code\":4, \"message\":\"no such "
		        "object\"}}"},
		    {"a number no object has", t + "&object=7777&resource=_kv",
		        404,
		        "{\"error\":{\"code\":4, \"message\":\"unknown "
		        "object\"}}"},
		    {"an attachment name too long for its fork",
		        t + o + "&attachment_name=" + std::string(221, 'n'),
		        400,
		        "~\\{\"error\":\\{\"code\":32768, "
		        "\"message\":\".+\"\\}\\}"},
		    {"an attachment name that is a path",
		        t + o + "&attachment_name=..%2F..%2Fescape.txt", 400,
		        "{\"error\":{\"code\":32768, \"message\":\"invalid "
		        "attachment name\"}}"},
		    {"an attachment name that is the parent directory",
		        t + o + "&attachment_name=..", 400,
		        "{\"error\":{\"code\":32768, \"message\":\"invalid "
		        "attachment name\"}}"},
		};
		for (const auto &c : cases) {
			http_response resp = s.post(c.query, "{\"_set\":{}}");
			EXPECT_EQ(resp.status, c.status)
			    << c.what << ": " << resp.body;
			if (c.body[0] == '~') {
				EXPECT_TRUE(std::regex_match(
				    resp.body, std::regex(c.body.substr(1))))
				    << c.what << ": " << resp.body;
			} else {
				EXPECT_EQ(resp.body, c.body) << c.what;
			}
		}
		// The object is free again after every refusal: an upload
		// into it still works.
		http_response ok = s.post(
		    t + o + "&attachment_name=after.txt", "still writable");
		EXPECT_EQ(ok.status, 200) << ok.body;
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(
	    shell_output("find '" + s.dir.path + "/disk' -name 'stage.*'"), "");
}
