// The data and operator endpoints on the real ravlend, over its console
// listener: objects stored in a project are fetched, listed and deleted;
// control, diagnostics, symbol files, call stacks and sampling answer as
// operators and clients rely on.
//
// The tenants come from the configuration database, written before the
// start: universe "acme" with projects "proj" and "other" of a superuser,
// and API tokens. The tests talk from loopback, a trusted address: routes
// that accept that in place of a credential answer without one, the
// others want a token or a login session. Objects are transacted files put
// into the project's namespace before the start (the loader takes them
// into the project's table), or crashes submitted to the running server.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "../access/hex.h"
#include "../http/http_client.h"
#include "../http/json_doc.h"
#include "../ravlend_process.h"
#include "../submission/resource_env.h"
#include "tenancy/password.h"

namespace fs = std::filesystem;

namespace {

const std::string proj_token(64, 'a');   // object:get for "proj"
const std::string other_token(64, 'b');  // object:get for "other"
const std::string post_token(64, 'c');   // error:post sync:post for "proj"
const std::string symbol_token(64, 'd'); // symbol:post sync:post for "proj"
const std::string object_body = "{\"hello\": \"world\"}";
const char password[] = "Passw0rd-for-tests";

std::string
password_hash()
{
	return access_test::password_hash_hex(password);
}

// A user of universe "acme" with the test password: role "admin",
// "member" or "guest".
std::string
user_row(int uid, const std::string &name, const std::string &role)
{
	return "INSERT INTO users VALUES (1, 2, " + std::to_string(uid) +
	    ", '" + name + "@x.test', '" + name + "', 'password', X'" +
	    password_hash() + "', NULL, 1, 0, 1, '" + role + "', 0);";
}

// A crash report of the JSON format whose crashing stack is the given
// functions, innermost first.
std::string
crash_report(const std::vector<std::string> &functions)
{
	std::string frames;
	for (const std::string &f : functions)
		frames += (frames.empty() ? "" : ",") +
		    std::string("{\"funcName\":\"") + f + "\"}";
	return "{\"uuid\":\"2b8e4b0c-4bd8-4d7e-9c1a-2a7f3c4d5e6f\","
	       "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"11\","
	       "\"agent\":\"test\",\"agentVersion\":\"1\",\"mainThread\":\"1\","
	       "\"threads\":{\"1\":{\"name\":\"main\",\"stack\":[" +
	    frames + "]}},\"classifiers\":[\"segv\"]}";
}

// A regular expression matching the text as it stands.
std::string
literal(const std::string &text)
{
	return std::regex_replace(
	    text, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
}

// Percent-encoding of every byte but unreserved ones, for query values.
std::string
url_encoded(const std::string &text)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	for (unsigned char c : text) {
		if (isalnum(c) || strchr("-._~", c) != nullptr) {
			out += (char)c;
		} else {
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	return out;
}

struct tenant_server {
	scratch_dir dir;
	std::string conf;
	std::unique_ptr<ravlend_process> server;
	uint16_t port = 0;

	// extra: further top-level configuration members ("$DIR" stands for
	// the server's directory); rows: further
	// configuration rows; files: writes object files before the start.
	explicit tenant_server(const std::string &extra = "",
	    const std::string &rows = "",
	    const std::function<void(tenant_server &)> &files = nullptr)
	{
		std::string members = extra;
		for (size_t at;
		     (at = members.find("$DIR")) != std::string::npos;)
			members.replace(at, 4, dir.path);
		{
			// The first start writes the configuration schema.
			ravlend_process first(default_config(dir));
			EXPECT_TRUE(first.wait_for("Loader complete.\n"))
			    << first.err();
			first.stop();
		}
		conf = default_config(dir, members);
		sqlite("INSERT INTO universe VALUES (1, 2, 1, 'acme', 0);"
		       "INSERT INTO users VALUES (1, 2, 1, 'admin@x.test', "
		       "'admin', "
		       "'password', X'" +
		    password_hash() +
		    "', NULL, 1, 1, 1, "
		    "'admin', 0);"
		    "INSERT INTO project VALUES (1, 2, 1, 1, 'proj', 1, 0);"
		    "INSERT INTO project VALUES (1, 2, 2, 1, 'other', 1, 0);"
		    "INSERT INTO api_token VALUES (1, 2, X'" +
		    proj_token +
		    "', 1, 'object:get', 1, NULL);"
		    "INSERT INTO api_token VALUES (1, 2, X'" +
		    other_token +
		    "', 2, 'object:get', 1, NULL);"
		    "INSERT INTO api_token VALUES (1, 2, X'" +
		    post_token +
		    "', 1, 'error:post sync:post', 1, NULL);"
		    "INSERT INTO api_token VALUES (1, 2, X'" +
		    symbol_token + "', 1, 'symbol:post sync:post', 1, NULL);" +
		    rows);
		put_object("proj", 1, object_body);
		put_object("proj", 4, object_body);
		if (files)
			files(*this);
		server = std::make_unique<ravlend_process>(conf);
		EXPECT_TRUE(server->wait_for("Loader complete.\n"))
		    << server->err();
		port = server->console_port();
		EXPECT_NE(port, 0) << server->err();
	}

	std::string
	sqlite(const std::string &command)
	{
		std::string file = dir.file("rows.sql", command);
		return shell_output(
		    "sqlite3 '" + dir.path + "/db/config.db' < '" + file + "'");
	}

	std::string
	objects_dir(const std::string &project, unsigned id)
	{
		char bucket[16];
		snprintf(bucket, sizeof bucket, "%04X", id >> 16);
		std::string d =
		    dir.path + "/disk/acme/" + project + "/_objects/" + bucket;
		fs::create_directories(d);
		return d;
	}

	// A transacted object file of the project's namespace.
	void
	put_object(
	    const std::string &project, unsigned id, const std::string &content)
	{
		char name[32];
		snprintf(name, sizeof name, "/tx.%04X.json", id);
		std::ofstream(objects_dir(project, id) + name) << content;
	}

	// An attachment of a transacted JSON object, as the store writes it:
	// the data, the name and type as NUL-ended "key:value" texts, and the
	// footer with their lengths. name may hold any byte but NUL and '/';
	// a null ctype is left out.
	void
	put_attachment(const std::string &project, unsigned id,
	    unsigned attachment, const std::string &name, const char *ctype,
	    const std::string &data)
	{
		std::string kv = "name:" + name + std::string(1, '\0');
		if (ctype != nullptr)
			kv += "ctype:" + std::string(ctype) +
			    std::string(1, '\0');
		unsigned char footer[24] = {2};
		for (int i = 0; i < 8; i++)
			footer[8 + i] =
			    (unsigned char)((uint64_t)data.size() >> (8 * i));
		footer[16] = (unsigned char)kv.size();
		footer[17] = (unsigned char)(kv.size() >> 8);
		footer[18] = sizeof footer;
		memcpy(footer + 20, "HctA", 4);
		char file[64];
		snprintf(file, sizeof file, "/tx.%04X.json:_attachment-%x:", id,
		    attachment);
		std::ofstream(
		    objects_dir(project, id) + file + name, std::ios::binary)
		    << data << kv
		    << std::string((const char *)footer, sizeof footer);
	}

	http_response
	request(const std::string &method, const std::string &path,
	    const std::string &body = "", const std::string &headers = "")
	{
		http_client c(port, "", 60000);
		EXPECT_TRUE(c.connected());
		return c.request(method, path, body,
		    body.empty()
		        ? headers
		        : "Content-Type: application/json\r\n" + headers);
	}

	// A request in a login session.
	http_response
	as(const std::string &session, const std::string &method,
	    const std::string &path, const std::string &body = "")
	{
		return request(method, path, body,
		    "Cookie: token=" + session +
		        "\r\nOrigin: http://127.0.0.1\r\n");
	}

	// The session token of a password login to "acme", "" when refused.
	std::string
	login(const std::string &user)
	{
		http_client c(port, "", 180000);
		http_response r = c.request("POST", "/api/login?universe=acme",
		    "username=" + user + "&password=" + password,
		    "Content-Type: application/x-www-form-urlencoded\r\n");
		EXPECT_EQ(r.status, 200) << r.body;
		return r.status == 200 ? unquote(json_doc(r.body).at("token"))
		                       : "";
	}

	// A synchronous crash submission to "proj"; its object number and
	// fingerprint.
	std::pair<std::string, std::string>
	submit(const std::string &report)
	{
		uint16_t submission = server->submission_port();
		http_client c(submission, "", 120000);
		http_response r = c.request("POST",
		    "/post?format=json&sync=1&token=" + post_token, report);
		EXPECT_EQ(r.status, 200) << r.body;
		json_doc reply(r.body);
		return {unquote(reply.at("object")),
		    unquote(reply.at("fingerprint"))};
	}

	// Polls a request until its reply holds `want`, for at most a minute.
	http_response
	await(const std::function<http_response()> &ask,
	    const std::function<bool(const http_response &)> &want)
	{
		http_response r;
		for (int i = 0; i < 600; i++) {
			r = ask();
			if (want(r))
				break;
			usleep(100000);
		}
		return r;
	}
};

std::string
error_body(int code, const std::string &message)
{
	return "{\"error\":{\"code\":" + std::to_string(code) +
	    ", \"message\":\"" + message + "\"}}";
}

struct exchange {
	const char *method;
	std::string path, body;
	int status;
	std::string reply; // the whole body, or with want_prefix its start
	bool want_prefix = false;
};

void
run_table(tenant_server &s, const std::vector<exchange> &cases)
{
	for (const exchange &c : cases) {
		http_response r = s.request(c.method, c.path, c.body);
		std::string what =
		    std::string(c.method) + " " + c.path + " " + c.body;
		EXPECT_EQ(r.status, c.status) << what << "\n" << r.body;
		if (c.want_prefix)
			EXPECT_EQ(r.body.substr(0, c.reply.size()), c.reply)
			    << what;
		else
			EXPECT_EQ(r.body, c.reply) << what;
	}
}

TEST(DataEndpoints, ObjectsAreFetchedListedAndDeleted)
{
	tenant_server s;
	ASSERT_NE(s.port, 0);

	// Reading objects wants a session or an API token: the trusted
	// address alone does not do. A token reads its own project's json.gz
	// rendering only, which a JSON report does not have.
	const std::string q = "/api/get?project=proj&";
	const std::string t = "&resource=json.gz&token=" + proj_token;
	run_table(s,
	    {
	        {"GET", q + "object=1", "", 403,
	            error_body(5, "invalid token")},
	        {"POST", q + "object=1" + t, "", 405,
	            error_body(32768, "malformed request")},
	        {"GET", q + "object=1&token=" + other_token, "", 403,
	            error_body(5, "invalid token")},
	        {"GET", q + "object=1&token=" + proj_token, "", 400,
	            error_body(32771, "invalid parameter 'resource'")},
	        {"GET", "/api/get?project=proj" + t, "", 400,
	            error_body(32770, "missing parameter 'object'")},
	        {"GET", "/api/get?object=1" + t, "", 400,
	            error_body(32770, "missing parameter 'project'")},
	        {"GET", "/api/get?project=nope&object=1" + t, "", 404,
	            error_body(3, "no such project 'nope'")},
	        {"GET", q + "object=zz" + t, "", 400,
	            error_body(32771, "invalid parameter 'object'")},
	        {"GET", q + "object=1&attachment_id=1&attachment_name=a" + t,
	            "", 400,
	            error_body(
	                32768, "cannot specify both attachment id and name")},
	        {"GET", q + "object=1&attachment_name=a" + t, "", 400,
	            error_body(
	                32768, "cannot specify both attachment and resource")},
	        {"GET", q + "object=2" + t, "", 404,
	            error_body(4, "No such file or directory")},
	        // A name that is markup comes back escaped, in JSON.
	        {"GET",
	            "/api/get?object=1&project=" +
	                url_encoded("<script>\"x\\</script>") + t,
	            "", 404,
	            error_body(3,
	                "no such project '<script>\\\"x\\\\</script>'")},
	    });
	// Every refusal says it is JSON and is not sniffed into a page.
	for (const std::string &path :
	    {q + "object=1", "/api/get?project=" + url_encoded("<b>") +
	             "&object=1" + t,
	        q + "object=zz" + t, q + "object=2" + t}) {
		http_response refused = s.request("GET", path);
		EXPECT_GE(refused.status, 400) << path;
		EXPECT_EQ(refused.header("Content-Type"), "application/json")
		    << path;
		EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff")
		    << path;
	}
	// The object is there: a JSON report that asks for no symbolication is
	// served as it was sent.
	http_response got = s.request("GET", q + "object=1" + t);
	EXPECT_EQ(got.status, 200);
	EXPECT_EQ(got.body, "{\"hello\": \"world\"}");
	EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
	run_table(s,
	    {
	        {"GET", "/api/list?project=proj&object=1", "", 200,
	            "{\"attachments\":[]}"},
	        {"GET", "/api/list?project=proj", "", 400,
	            error_body(32770, "missing parameter 'object'")},
	        {"GET", "/api/list?project=proj&object=3", "", 404,
	            error_body(4, "no such object")},
	    });

	const std::string ok = "{\"response\":\"ok\"}\n";
	run_table(s,
	    {
	        {"GET", "/api/delete", "", 405,
	            error_body(32768, "malformed request")},
	        {"POST", "/api/delete", "", 400,
	            error_body(32769, "empty body")},
	        {"POST", "/api/delete", "{\"project\":", 400,
	            error_body(32768, "malformed request")},
	        {"POST", "/api/delete", "{\"objects\":[\"1\"]}", 400,
	            error_body(32770, "missing parameter 'project'")},
	        {"POST", "/api/delete", "{\"project\":\"proj\",\"objects\":{}}",
	            400, error_body(32771, "invalid parameter 'objects'")},
	        {"POST", "/api/delete", "{\"project\":\"proj\"}", 400,
	            error_body(32771, "invalid parameter 'objects'")},
	        {"POST", "/api/delete",
	            "{\"project\":\"proj\",\"objects\":"
	            "[{\"attachment_id\":\"1\"}]}",
	            400, error_body(32771, "invalid parameter 'objects'")},
	        {"POST", "/api/delete",
	            "{\"project\":\"proj\",\"objects\":"
	            "[{\"id\":\"1\",\"attachment_id\":\"ffffffffffffffff\"}]}",
	            400, error_body(32771, "invalid parameter 'objects'")},
	        {"POST", "/api/delete",
	            "{\"project\":\"proj\",\"objects\":"
	            "[{\"id\":\"1\",\"attachment_name\":\"a\"}],"
	            "\"subsets\":[\"physical\"]}",
	            400,
	            error_body(32768,
	                "Subsets are incompatible with attachments or "
	                "resources")},
	        {"POST", "/api/delete",
	            "{\"project\":\"proj\",\"objects\":[\"1\"],"
	            "\"subsets\":[\"disk\"]}",
	            400, error_body(32771, "invalid parameter 'subsets'")},
	        {"POST", "/api/delete",
	            "{\"project\":\"proj\",\"objects\":[\"1\"],"
	            "\"subsets\":[\"physical\",7]}",
	            400, error_body(32771, "invalid parameter 'subsets'")},
	        // Each member of an object tuple must be a string.
	        {"POST", "/api/delete",
	            "{\"project\":\"proj\",\"objects\":[{\"id\":1}]}", 400,
	            error_body(32771, "invalid parameter 'objects'")},
	        {"POST", "/api/delete",
	            "{\"project\":\"proj\",\"objects\":"
	            "[{\"id\":\"1\",\"attachment_id\":1}]}",
	            400, error_body(32771, "invalid parameter 'objects'")},
	        {"POST", "/api/delete",
	            "{\"project\":\"proj\",\"objects\":"
	            "[{\"id\":\"1\",\"attachment_name\":null}]}",
	            400, error_body(32771, "invalid parameter 'objects'")},
	        {"POST", "/api/delete",
	            "{\"project\":\"proj\",\"objects\":"
	            "[{\"id\":\"1\",\"resource\":[]}]}",
	            400, error_body(32771, "invalid parameter 'objects'")},
	        {"POST", "/api/delete", "{\"project\":\"proj\",\"objects\":[]}",
	            503, error_body(65537, "No objects specified")},
	        // Objects that all parse but none of which exists: nothing to do.
	        {"POST", "/api/delete",
	            "{\"project\":\"proj\",\"objects\":"
	            "[\"ff\",\"fe\"]}",
	            200, ok},
	    });

	// Any "sync" value, false included, waits for the deletion; the
	// object is gone afterwards. A whole deletion clears its row too, so
	// nothing tells it from an object that never was: 404.
	http_response r = s.request("POST", "/api/delete",
	    "{\"project\":\"proj\",\"objects\":[\"1\"],\"sync\":false}");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body, ok);
	r = s.request("GET", q + "object=1" + t);
	EXPECT_EQ(r.status, 404);
	EXPECT_EQ(r.body, error_body(4, "No such file or directory"));
	EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
	// Deleting the files only keeps the row, marked deleted: 410.
	r = s.request("POST", "/api/delete",
	    "{\"project\":\"proj\","
	    "\"objects\":[\"4\"],\"subsets\":[\"physical\"],\"sync\":true}");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body, ok);
	r = s.request("GET", q + "object=4" + t);
	EXPECT_EQ(r.status, 410);
	EXPECT_EQ(r.body, error_body(7, "No such file or directory"));
	EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
	r = s.request("GET", "/api/list?project=proj&object=1");
	EXPECT_EQ(r.body, error_body(4, "no such object"));
	r = s.request("POST", "/api/delete",
	    "{\"project\":\"proj\",\"objects\":[\"1\"]}");
	EXPECT_EQ(r.body, ok);
}

// Attachments carry the names and types their submitters chose. Whatever
// they hold (quotes, line breaks, bytes outside ASCII, a type a browser
// runs), the listing is valid JSON with the names as given, and a download
// is the data alone, offered as an attachment of an inert type, without a
// header of the submitter's making.
TEST(DataEndpoints, AttachmentsAreServedAsInertDownloads)
{
	struct attachment {
		unsigned id;
		std::string name;
		const char *ctype;
		std::string data;
		std::string served_type, disposition;
	};
	const std::vector<attachment> cases = {
	    {0x10, "log.txt", "text/plain; charset=utf-8", "hello\n",
	        "text/plain",
	        "attachment; filename=\"log.txt\"; "
	        "filename*=UTF-8''log.txt"},
	    {0x11, "say \"hi\";.txt", "text/html", "<script>alert(1)</script>",
	        "application/octet-stream",
	        "attachment; filename=\"say _hi__.txt\"; "
	        "filename*=UTF-8''say%20%22hi%22%3B.txt"},
	    {0x12, "x\r\nSet-Cookie: a=b", "text/plain\r\nX-Injected: 1",
	        std::string("\0\x01\xff", 3), "application/octet-stream",
	        "attachment; filename=\"x__Set-Cookie: a=b\"; "
	        "filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a%3Db"},
	    {0x13, "caf\xc3\xa9.png", "IMAGE/PNG", "\x89PNG", "image/png",
	        "attachment; filename=\"caf__.png\"; "
	        "filename*=UTF-8''caf%C3%A9.png"},
	    // Without a type of its own an attachment has the one registered
	    // for its name, and is served by it when that is inert.
	    {0x14, "drawing.svg", nullptr, "<svg onload=\"x()\"/>",
	        "application/octet-stream",
	        "attachment; "
	        "filename=\"drawing.svg\"; filename*=UTF-8''drawing.svg"},
	    {0x15, "trace.log", nullptr, "line\n", "text/plain",
	        "attachment; filename=\"trace.log\"; "
	        "filename*=UTF-8''trace.log"},
	    {0x16, "core.unknown", nullptr,
	        "\x7f"
	        "ELF",
	        "application/octet-stream",
	        "attachment; filename=\"core.unknown\"; "
	        "filename*=UTF-8''core.unknown"},
	};
	const std::map<std::string, std::string> registered = {
	    {"drawing.svg", "image/svg+xml"},
	    {"trace.log", "text/plain"},
	    {"core.unknown", "application/octet-stream"},
	};
	tenant_server s(", \"restrict_get\": true, \"httpd\": {\"mimetypes\": "
	                "\"$DIR/mime.types\"}",
	    user_row(2, "gus", "guest"), [&](tenant_server &t) {
		    t.dir.file("mime.types",
		        "image/svg+xml\tsvg svgz\n"
		        "text/plain\ttxt log\n"
		        "application/json\tjson\n");
		    for (const attachment &a : cases)
			    t.put_attachment(
			        "proj", 1, a.id, a.name, a.ctype, a.data);
	    });
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin");
	ASSERT_FALSE(root.empty());

	// The listing: every attachment under its own name, id and size.
	http_response r = s.as(root, "GET", "/api/list?project=proj&object=1");
	ASSERT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.header("Content-Type"), "application/json");
	json_object *doc = json_tokener_parse(r.body.c_str()), *list = nullptr;
	ASSERT_TRUE(doc != nullptr &&
	    json_object_object_get_ex(doc, "attachments", &list))
	    << r.body;
	std::map<std::string, std::string> listed; // name -> "id size type"
	for (size_t i = 0; i < json_object_array_length(list); i++) {
		json_object *a = json_object_array_get_idx(list, i), *v;
		std::string row;
		for (const char *m : {"id", "size", "content_type"}) {
			row += (row.empty() ? "" : " ") +
			    std::string(json_object_object_get_ex(a, m, &v)
			            ? json_object_get_string(v)
			            : "-");
		}
		EXPECT_FALSE(json_object_object_get_ex(a, "inline", &v));
		json_object_object_get_ex(a, "name", &v);
		listed[json_object_get_string(v)] = row;
	}
	json_object_put(doc);
	EXPECT_EQ(listed.size(), cases.size()) << r.body;

	const std::string get = "/api/get?project=proj&object=1&";
	for (const attachment &a : cases) {
		char id[16];
		snprintf(id, sizeof id, "%x", a.id);
		EXPECT_EQ(listed[a.name],
		    std::string(id) + " " + std::to_string(a.data.size()) +
		        " " +
		        (a.ctype != nullptr ? a.ctype : registered.at(a.name)));
		for (const std::string &which :
		    {"attachment_name=" + url_encoded(a.name),
		        "attachment_id=" + std::string(id)}) {
			r = s.as(root, "GET", get + which);
			EXPECT_EQ(r.status, 200) << which << r.body;
			EXPECT_EQ(r.body, a.data) << which;
			EXPECT_EQ(r.header("Content-Type"), a.served_type)
			    << which;
			EXPECT_EQ(
			    r.header("Content-Disposition"), a.disposition)
			    << which;
			EXPECT_EQ(
			    r.header("X-Content-Type-Options"), "nosniff");
			EXPECT_EQ(r.header("Set-Cookie"), "") << which;
			EXPECT_EQ(r.header("X-Injected"), "") << which;
		}
	}

	// The object itself, inline under its number; what is not there.
	r = s.as(root, "GET", get.substr(0, get.size() - 1));
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body, object_body);
	EXPECT_EQ(
	    r.header("Content-Disposition"), "inline; filename=\"1.json\"");
	// Typed by its suffix.
	EXPECT_EQ(r.header("Content-Type"), "application/json");
	EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
	const std::string enoent = error_body(4, "No such file or directory");
	for (const exchange &c : std::vector<exchange>{
	         {"GET", get + "attachment_name=nope", "", 404, enoent},
	         {"GET", get + "attachment_name=log.txt&attachment_inline=true",
	             "", 404, enoent},
	         {"GET", get + "attachment_id=ffffffffffffffff", "", 400,
	             error_body(32771, "invalid parameter 'attachment_id'")},
	         {"GET", get + "attachment_id=1x", "", 400,
	             error_body(32771, "invalid parameter 'attachment_id'")},
	     }) {
		r = s.as(root, c.method, c.path);
		EXPECT_EQ(r.status, c.status) << c.path << r.body;
		EXPECT_EQ(r.body, c.reply) << c.path;
	}

	// With "restrict_get" a guest fetches the JSON rendering only (for a
	// JSON report without symbolication, the report as sent), and every
	// fetch is logged.
	std::string guest = s.login("gus");
	r = s.as(guest, "GET", get + "attachment_name=log.txt");
	EXPECT_EQ(r.status, 403);
	EXPECT_EQ(r.body, error_body(6, "access denied"));
	r = s.as(guest, "GET", get + "resource=json.gz");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "{\"hello\": \"world\"}");
	for (const char *line : {"GET of 1:attachment=log.txt attempted by "
	                         "admin:1 from <no proxy> ",
	         "GET of 1:attachment_id=10 attempted by "
	         "admin:1 from <no proxy> ",
	         "GET of 1:object attempted by admin:1 ",
	         "GET of 1:json.gz attempted by gus:2 from <no proxy> "})
		EXPECT_TRUE(s.server->wait_for(line)) << line;

	// Deleting attachments, by name and by number: they are gone from the
	// listing and from downloads; the rest stay.
	r = s.as(root, "POST", "/api/delete",
	    "{\"project\":\"proj\",\"sync\":1,"
	    "\"objects\":[{\"id\":\"1\",\"attachment_name\":\"say \\\"hi\\\";"
	    ".txt\"},{\"id\":\"1\",\"attachment_id\":\"13\"}]}");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body, "{\"response\":\"ok\"}\n");
	r = s.as(root, "GET", "/api/list?project=proj&object=1");
	for (const attachment &a : cases) {
		bool kept = a.id != 0x11 && a.id != 0x13;
		char id[32];
		snprintf(id, sizeof id, "\"id\":\"%x\"", a.id);
		EXPECT_EQ(r.body.find(id) != std::string::npos, kept) << r.body;
		http_response got = s.as(root, "GET",
		    get + "attachment_name=" + url_encoded(a.name));
		EXPECT_EQ(got.status, kept ? 200 : 404) << a.name;
	}
}

// The fingerprints in the rows of "proj" that have this one, as api/query
// selects them (superuser session).
std::string
fingerprint_rows(tenant_server &s, const std::string &session,
    const std::string &fingerprint)
{
	http_response r = s.as(session, "POST", "/api/query?project=proj",
	    "{\"filter\":[{\"fingerprint\":[[\"equal\",\"" + fingerprint +
	        "\"]]}],\"select\":[\"fingerprint\"]}");
	EXPECT_EQ(r.status, 200) << r.body;
	return json_doc(r.body).at("response.values");
}

// Submitted crashes come back as stored, with the fingerprint of their
// row. A deletion is scheduled at once and done later: the object and its
// row go; deleting the files alone keeps the row, marked deleted.
TEST(DataEndpoints, SubmittedCrashesAreFetchedAndDeleted)
{
	tenant_server s;
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin");
	ASSERT_FALSE(root.empty());
	const std::string crash_a = crash_report({"crash_a", "main"});
	const std::string crash_b = crash_report({"crash_b", "main"});
	auto [a, fp_a] = s.submit(crash_a);
	auto [b, fp_b] = s.submit(crash_b);
	ASSERT_FALSE(a.empty());
	ASSERT_FALSE(b.empty());
	ASSERT_NE(fp_a, fp_b);
	const std::string get = "/api/get?project=proj&object=";
	http_response r = s.as(root, "GET", get + a);
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body, crash_a);
	EXPECT_EQ(r.header("Content-Disposition"),
	    "inline; filename=\"" + a + ".json\"");
	EXPECT_EQ(r.header("X-Object-Fingerprint"), fp_a);
	EXPECT_NE(
	    fingerprint_rows(s, root, fp_a).find(fp_a), std::string::npos);

	// Without "sync" the reply comes once the deletion is scheduled.
	r = s.as(root, "POST", "/api/delete",
	    "{\"project\":\"proj\","
	    "\"objects\":[\"" +
	        a + "\"]}");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body, "{\"response\":\"ok\"}\n");
	// The files go first, then the row with its fingerprint.
	r = s.await([&] { return s.as(root, "GET", get + a); },
	    [](const http_response &got) {
		    return got.status == 404 &&
		        got.header("X-Object-Fingerprint").empty();
	    });
	EXPECT_EQ(r.status, 404) << r.body;
	EXPECT_EQ(r.body, error_body(4, "No such file or directory"));
	EXPECT_EQ(r.header("X-Object-Fingerprint"), "");
	// Once a grace period has passed, queries do not see it either.
	r = s.request("POST", "/api/control",
	    "{\"token\":\"\",\"action\":\"graceperiod\"}");
	EXPECT_EQ(r.body, "{ \"result\" : \"ok\" }");
	EXPECT_EQ(
	    fingerprint_rows(s, root, fp_a).find(fp_a), std::string::npos);

	// The files alone: the row stays with its fingerprint, the object
	// answers "deleted" with it.
	r = s.as(root, "POST", "/api/delete",
	    "{\"project\":\"proj\",\"sync\":"
	    "true,\"subsets\":[\"physical\"],\"objects\":[\"" +
	        b + "\"]}");
	EXPECT_EQ(r.body, "{\"response\":\"ok\"}\n");
	r = s.as(root, "GET", get + b);
	EXPECT_EQ(r.status, 410) << r.body;
	EXPECT_EQ(r.body, error_body(7, "No such file or directory"));
	EXPECT_EQ(r.header("X-Object-Fingerprint"), fp_b);
	EXPECT_NE(
	    fingerprint_rows(s, root, fp_b).find(fp_b), std::string::npos);
}

// A stored report whose file was cut short on disk (its trailer, or part
// of its content, gone) is answered as damaged, not as absent: 404 "no such
// object" is for what was never stored or was deleted.
TEST(DataEndpoints, ATruncatedObjectFileIsSaidToBeDamaged)
{
	tenant_server s;
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin");
	ASSERT_FALSE(root.empty());
	const std::string get = "/api/get?project=proj&object=";
	auto file_of = [&](const std::string &object) {
		unsigned id = (unsigned)std::stoul(object, nullptr, 16);
		char name[32];
		snprintf(name, sizeof name, "/tx.%04X.json", id);
		return s.objects_dir("proj", id) + name;
	};
	// Cut to: a few bytes, half the content, just short of the whole
	// file (the trailer's last byte gone).
	for (int cut = 0; cut < 3; cut++) {
		const std::string report =
		    crash_report({"cut_" + std::to_string(cut), "main"});
		auto [object, fp] = s.submit(report);
		ASSERT_FALSE(object.empty());
		std::string path = file_of(object);
		ASSERT_TRUE(fs::exists(path)) << path;
		uintmax_t size = fs::file_size(path);
		uintmax_t keep = cut == 0 ? 4
		    : cut == 1            ? report.size() / 2
		                          : size - 1;
		fs::resize_file(path, keep);
		http_response r = s.as(root, "GET", get + object);
		EXPECT_EQ(r.status, 500) << cut << " " << r.body;
		EXPECT_EQ(r.body,
		    error_body(65536, "damaged object: unexpected end of data"))
		    << cut;
		// Its row is still there, under the report's fingerprint.
		EXPECT_EQ(r.header("X-Object-Fingerprint"), fp) << cut;
	}
	// Absent objects are still absent.
	http_response r = s.as(root, "GET", get + "7ff");
	EXPECT_EQ(r.status, 404) << r.body;
}

// A stored report that does not give the rendering its symbolication asks
// for is the server's failure for good (500, its reason kept), whatever the
// kind: never 404 "no such object" as if the request had named nothing.
TEST(DataEndpoints, AStoredReportThatCannotBeRenderedIsDamaged)
{
	const std::string threads =
	    "\"mainThread\":\"1\",\"threads\":{\"1\":{\"fault\":true,"
	    "\"stack\":[{\"funcName\":\"a.b.a\"}]}}";
	const struct {
		unsigned id;
		std::string content, reason;
	} cases[] = {
	    {0x10, "{\"symbolication\":\"proguard\",\"attributes\":{}}",
	        "threads field missing"},
	    {0x11,
	        "{\"symbolication\":\"sourcemap\",\"attributes\":{},"
	        "\"threads\":[]}",
	        "threads field missing"},
	    {0x12, "{\"symbolication\":\"proguard\"," + threads + "}",
	        "Missing json field attributes"},
	    {0x13, "{\"symbolication\":\"sourcemap\"," + threads + "}",
	        "Missing json field attributes"},
	    {0x14, "{\"symbolication\":\"minidump\",\"attributes\":{}}",
	        "no threads"},
	    {0x15,
	        "{\"symbolication\":\"minidump\",\"threads\":{\"1\":"
	        "{\"stack\":[{\"address\":7}]}}}",
	        "address not a string"},
	};
	tenant_server s("", "", [&](tenant_server &t) {
		for (const auto &c : cases)
			t.put_object("proj", c.id, c.content);
	});
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin");
	ASSERT_FALSE(root.empty());
	const std::string t = "&token=" + proj_token;
	for (const auto &c : cases) {
		char object[16];
		snprintf(object, sizeof object, "%x", c.id);
		SCOPED_TRACE(object);
		http_response r = s.request("GET",
		    std::string("/api/get?project=proj&resource=json.gz&object=") +
		        object + t);
		EXPECT_EQ(r.status, 500) << r.body;
		EXPECT_EQ(r.body, error_body(65536, c.reason));
		// The report is kept: its raw form is as it was stored.
		r = s.as(root, "GET",
		    std::string("/api/get?project=proj&resource=raw&object=") +
		        object);
		EXPECT_EQ(r.status, 200) << r.body;
		EXPECT_EQ(r.body, c.content);
	}
}

// A stored object whose whole text is JSON's null holds no document: it
// is damaged, in every rendering, its raw form included, and never taken
// for an empty report.
TEST(DataEndpoints, AStoredNullIsDamaged)
{
	const struct {
		unsigned id;
		const char *content;
	} cases[] = {{0x20, "null"}, {0x21, " null\n"}};
	tenant_server s("", "", [&](tenant_server &t) {
		for (const auto &c : cases)
			t.put_object("proj", c.id, c.content);
	});
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin");
	ASSERT_FALSE(root.empty());
	for (const auto &c : cases)
		for (const char *resource : {"json.gz", "raw"}) {
			char query[128];
			snprintf(query, sizeof query,
			    "/api/get?project=proj&resource=%s&object=%x",
			    resource, c.id);
			http_response r = s.as(root, "GET", query);
			EXPECT_EQ(r.status, 500) << query << r.body;
			EXPECT_EQ(r.body,
			    error_body(65536,
			        "damaged object: unexpected end of data"))
			    << query;
		}
}

// A received identifier (an rxid) that is well formed but names no object
// is absent, as a number that names none is: only a text that does not
// parse is the request's mistake.
TEST(DataEndpoints, AnRxidThatNamesNothingIsAbsent)
{
	tenant_server s;
	ASSERT_NE(s.port, 0);
	const std::string get = "/api/get?project=proj&resource=json.gz&token=" +
	    proj_token + "&object=";
	const std::string list = "/api/list?project=proj&object=";
	const std::string absent_get = error_body(4, "No such file or directory");
	const std::string absent_list = error_body(4, "no such object");
	const std::string invalid =
	    error_body(32771, "invalid parameter 'object'");
	std::vector<exchange> table;
	for (const std::string &id :
	    {std::string("rx00000000000000000000000000000abc"),
	        std::string("00000000-0000-0000-0000-000000000abc"),
	        std::string("00000000000000000000000000000abc"),
	        std::string("rxffffffff-ffff-ffff-ffff-ffffffffffff")}) {
		table.push_back({"GET", get + id, "", 404, absent_get});
		table.push_back({"GET", list + id, "", 404, absent_list});
	}
	for (const std::string &id :
	    {std::string("rxzz"), std::string("rx0000000000000000000000000000zzzz"),
	        std::string("0000000000000000000000000000zzzz"),
	        std::string(40, '1')}) {
		table.push_back({"GET", get + id, "", 400, invalid});
		table.push_back({"GET", list + id, "", 400, invalid});
	}
	run_table(s, table);
}

// What a superuser's session sees of the running server: latency
// histograms switched on and read, the audit trail, the units' log rings,
// the start-up progress and reloads.
TEST(DataEndpoints, OperatorsInspectTheRunningServer)
{
	tenant_server s(", \"audit\": {\"path\": \"$DIR/audit.db\"}");
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin");
	ASSERT_FALSE(root.empty());

	const std::string h = "/api/control/histogram";
	const std::string commit = "/httpd/url/api/post/std/commit";
	auto histograms = [](const std::string &members) {
		return "{\"status\":\"ok\",\"response\":{\"histograms\":{" +
		    members + "}}}";
	};
	auto action = [](const std::string &name, const std::string &form) {
		return "{\"action\":\"" + name + "\",\"form\":{" + form + "}}";
	};
	const std::string only_commit = "\"name\":\"^" + commit + "$\"";
	http_response r = s.as(root, "POST", h, "{\"action\":\"list\"}");
	EXPECT_EQ(r.status, 200);
	EXPECT_NE(r.body.find("{\"name\":\"" + commit + "\",\"active\":false}"),
	    std::string::npos)
	    << r.body;
	const struct {
		std::string body;
		int status;
		std::string reply;
	} steps[] = {
	    {action("activate", only_commit + ",\"samples\":64"), 200,
	        histograms("\"" + commit + "\":{\"status\":\"ok\"}")},
	    // Nothing recorded yet: no values.
	    {action("extract", only_commit), 200,
	        histograms("\"" + commit +
	            "\":{\"unit\":\"microseconds\",\"values\":[]}")},
	    {action("activate", ""), 400,
	        error_body(32768, "malformed request")},
	    {action("extract", "\"name\":\"(\""), 400,
	        error_body(32768,
	            "invalid regular expression: missing ( or ): (")},
	    {"{\"action\":\"reset\"}", 200, ""},
	};
	for (const auto &step : steps) {
		r = s.as(root, "POST", h, step.body);
		EXPECT_EQ(r.status, step.status) << step.body << r.body;
		EXPECT_EQ(r.body, step.reply) << step.body;
	}
	s.submit(crash_report({"crash_here", "main"}));
	r = s.as(root, "POST", h, action("extract", only_commit));
	EXPECT_TRUE(std::regex_match(r.body,
	    std::regex("\\{\"status\":\"ok\","
	               "\"response\":\\{\"histograms\":\\{\"" +
	        commit +
	        "\":\\{\"unit\":"
	        "\"microseconds\",\"values\":\\[[0-9]+\\.[0-9]{2}\\]\\}\\}\\}"
	        "\\}")))
	    << r.body;
	// Without a name every histogram goes off; none is left to extract.
	r = s.as(root, "POST", h, action("deactivate", ""));
	EXPECT_NE(r.body.find("\"" + commit + "\":{\"status\":\"ok\"}"),
	    std::string::npos)
	    << r.body;
	r = s.as(root, "POST", h, action("extract", ""));
	EXPECT_EQ(r.body, histograms(""));

	// The logins are in the audit trail, of every universe for a
	// superuser, of "acme" when named.
	for (const char *body : {"{\"action\":\"extract\"}",
	         "{\"action\":\"extract\",\"form\":{\"universe\":\"acme\"}}"}) {
		r = s.as(root, "POST", "/api/control/audit", body);
		EXPECT_EQ(r.status, 200) << r.body;
		json_doc audit(r.body);
		EXPECT_EQ(audit.at("status"), "\"ok\"") << r.body;
		EXPECT_NE(
		    audit.at("response.log").find("\"username\":\"admin\""),
		    std::string::npos)
		    << r.body;
	}

	// The log rings, pretty-printed.
	r = s.as(root, "GET", "/api/log");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body.rfind("{\n  \"log\":", 0), 0u)
	    << r.body.substr(0, 200);
	EXPECT_TRUE(json_doc(r.body).has("log"));

	// A superuser's status starts with the loader's progress.
	r = s.request("POST", "/api/control",
	    "{\"token\":\"" + root + "\",\"action\":\"status\"}");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body.rfind("{\"startup\":", 0), 0u) << r.body;
	EXPECT_NE(r.body.find(",\"reloads\":{"), std::string::npos) << r.body;

	// Reloads are numbered in order and leave the running list when done
	// (one of the same objects is refused while the other still runs).
	std::string ids[2];
	for (std::string &id : ids) {
		r = s.await(
		    [&] {
			    return s.request("POST", "/api/control",
			        "{\"token\":\"\",\"action\":"
			        "\"reload\",\"universe\":\"acme\",\"project\":"
			        "\"proj\","
			        "\"objects\":[\"1\",\"4\"]}");
		    },
		    [](const http_response &got) {
			    return got.body.find("operation in progress") ==
			        std::string::npos;
		    });
		std::smatch m;
		ASSERT_TRUE(std::regex_match(r.body, m,
		    std::regex(
		        "\\{\"result\": \"ok\", \"id\": \"([0-9]+)\"\\}")))
		    << r.body;
		id = m[1];
	}
	EXPECT_LT(std::stoull(ids[0]), std::stoull(ids[1]));
	r = s.await(
	    [&] {
		    return s.request("POST", "/api/control",
		        "{\"token\":\"\",\"action\":\"status\"}");
	    },
	    [](const http_response &got) {
		    return got.body == "{\"reloads\":{}}";
	    });
	EXPECT_EQ(r.body, "{\"reloads\":{}}");
}

// What an operator watches of one project: its counters in api/metrics
// follow every submission and query, its latency histograms are its
// members' (not a user's of another universe), and deleting the project
// takes both away.
TEST(DataEndpoints, ProjectMetricsAndHistograms)
{
	const std::string metered_token(64, 'e'); // error:post for "metered"
	tenant_server s("",
	    "INSERT INTO universe VALUES (1, 2, 2, 'zeta', 0);"
	    "INSERT INTO project VALUES (1, 2, 3, 1, 'metered', 1, 0);"
	    "INSERT INTO api_token VALUES (1, 2, X'" +
	        metered_token + "', 3, 'error:post', 1, NULL);" +
	        user_row(2, "mia", "member") +
	        // An administrator of the other universe.
	        "INSERT INTO users VALUES (1, 2, 3, 'zed@x.test', 'zed', "
	        "'password', X'" +
	        password_hash() + "', NULL, 1, 0, 2, 'admin', 0);");
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin");
	std::string member = s.login("mia");
	ASSERT_FALSE(root.empty());
	ASSERT_FALSE(member.empty());
	std::string stranger;
	{
		http_client c(s.port, "", 180000);
		http_response r = c.request("POST", "/api/login?universe=zeta",
		    std::string("username=zed&password=") + password,
		    "Content-Type: application/x-www-form-urlencoded\r\n");
		ASSERT_EQ(r.status, 200) << r.body;
		stranger = unquote(json_doc(r.body).at("token"));
	}
	const std::string ns = "universe.acme.projects.metered.";
	auto metrics = [&] {
		http_response r = s.as(root, "GET", "/api/metrics");
		EXPECT_EQ(r.status, 200) << r.body;
		return r.body;
	};
	auto value = [](const std::string &doc, const std::string &path) {
		return json_doc(doc).at(path + "._value");
	};
	// Registered at once, all zero; "project_count" counts the three.
	std::string m = metrics();
	EXPECT_EQ(value(m, "project_count"), "3") << m;
	for (const char *counter :
	    {"queries", "post", "post_fail", "post_bytes"})
		EXPECT_EQ(value(m, ns + counter), "0") << counter << m;
	EXPECT_EQ(value(m, ns + "query_latency"), "[]") << m;
	// The other projects keep their own.
	EXPECT_EQ(value(m, "universe.acme.projects.proj.post"), "0") << m;

	// N submissions of known sizes, one refused once its project is known
	// (a malformed object identifier), and M queries.
	uint16_t submission = s.server->submission_port();
	size_t bytes = 0;
	const int n = 3, q = 2;
	for (int i = 0; i < n; i++) {
		std::string report =
		    crash_report({"f" + std::string(i * 7, 'x'), "main"});
		bytes += report.size();
		http_client c(submission, "", 120000);
		http_response r = c.request(
		    "POST", "/post?format=json&token=" + metered_token, report);
		EXPECT_EQ(r.status, 200) << r.body;
	}
	{
		http_client c(submission, "", 120000);
		http_response r = c.request("POST",
		    "/post?format=json&object=not-hex&token=" + metered_token,
		    crash_report({"g"}));
		EXPECT_EQ(r.status, 400) << r.body;
	}
	// A report whose processing fails after its asynchronous reply is a
	// failed submission too, logged with the request id the reply carried.
	{
		http_client c(submission, "", 120000);
		http_response r = c.request("POST",
		    "/post?format=vxt&token=" + metered_token,
		    std::string("JOXE") + std::string(12, '\0'));
		EXPECT_EQ(r.status, 200) << r.body;
		std::string rxid = unquote(json_doc(r.body).at("_rxid"));
		EXPECT_TRUE(s.server->wait_for("[" + rxid +
		    "] Failed post: truncated snapshot header (project "
		    "acme/metered)\n"))
		    << s.server->err();
	}
	// The member switches the project's query histogram on.
	const std::string h = "/api/control/histogram?universe=acme";
	const std::string query_h = "/universe/acme/project/metered/query";
	const std::string ingest_h =
	    "/universe/acme/project/metered/ingest/processor";
	http_response r = s.as(member, "POST", h,
	    "{\"action\":\"activate\",\"form\":{\"name\":\"^" + query_h +
	        "$\",\"samples\":64}}");
	EXPECT_EQ(r.body,
	    "{\"status\":\"ok\",\"response\":{\"histograms\":{\"" + query_h +
	        "\":{\"status\":\"ok\"}}}}");
	for (int i = 0; i < q; i++) {
		r = s.as(member, "POST",
		    "/api/query?universe=acme&project=metered", "{}");
		EXPECT_EQ(r.status, 200) << r.body;
	}
	m = metrics();
	EXPECT_EQ(value(m, ns + "post"), std::to_string(n + 1)) << m;
	EXPECT_EQ(value(m, ns + "post_bytes"), std::to_string(bytes + 16))
	    << m;
	EXPECT_EQ(value(m, ns + "post_fail"), "2") << m;
	EXPECT_EQ(value(m, ns + "queries"), std::to_string(q)) << m;
	// Every query's latency is one sample of "query_latency".
	{
		json_doc d(m);
		json_object *bins = nullptr;
		ASSERT_EQ(json_pointer_get(d.j,
		              "/universe/acme/projects/metered/query_latency/"
		              "_value",
		              &bins),
		    0)
		    << m;
		long samples = 0;
		for (size_t i = 0; i < json_object_array_length(bins); i++) {
			std::string bin = json_object_get_string(
			    json_object_array_get_idx(bins, i));
			samples += atol(bin.c_str() + bin.rfind('=') + 1);
		}
		EXPECT_EQ(samples, q) << m;
	}
	EXPECT_EQ(value(m, "universe.acme.projects.proj.post"), "0") << m;
	// The project's query histogram holds the queries' samples.
	r = s.as(member, "POST", h,
	    "{\"action\":\"extract\",\"form\":{\"name\":\"^" + query_h +
	        "$\"}}");
	EXPECT_TRUE(std::regex_match(r.body,
	    std::regex(
	        ".*\"values\":\\[[0-9]+\\.[0-9]{2},[0-9]+\\.[0-9]{2}\\].*")))
	    << r.body;

	// Both histograms are listed to a member of the project's universe,
	// neither to a user of another one.
	auto listed = [&](const std::string &session, const std::string &name,
	                  const std::string &universe = "acme") {
		http_response l = s.as(session, "POST",
		    "/api/control/histogram?universe=" + universe,
		    "{\"action\":\"list\"}");
		EXPECT_EQ(l.status, 200) << l.body;
		return l.body.find("\"name\":\"" + name + "\"") !=
		    std::string::npos;
	};
	for (const std::string &name : {query_h, ingest_h}) {
		EXPECT_TRUE(listed(member, name)) << name;
		EXPECT_TRUE(listed(root, name)) << name;
		EXPECT_FALSE(listed(stranger, name, "zeta")) << name;
	}
	// The project's universe is answered to her as one that does not
	// exist.
	for (const char *universe : {"acme", "nosuch"}) {
		r = s.as(stranger, "POST",
		    std::string("/api/control/histogram?universe=") + universe,
		    "{\"action\":\"list\"}");
		EXPECT_EQ(r.status, 400) << universe;
		EXPECT_EQ(r.body,
		    "{\"error\":{\"code\":32768, \"message\":\"malformed "
		    "request\"}}")
		    << universe;
	}
	r = s.as(stranger, "POST", "/api/control/histogram?universe=zeta",
	    "{\"action\":\"deactivate\",\"form\":{\"name\":\"metered\"}}");
	EXPECT_EQ(
	    r.body, "{\"status\":\"ok\",\"response\":{\"histograms\":{}}}");

	// Deleting the project takes its metrics and histograms away.
	r = s.as(root, "POST", "/api/mox",
	    "{\"actions\":[{\"action\":\"delete\",\"type\":"
	    "\"configuration/project\",\"key\":{\"universe\":1,\"name\":"
	    "\"metered\"},\"cascade\":\"true\"}]}");
	EXPECT_EQ(r.status, 200) << r.body;
	m = metrics();
	EXPECT_EQ(json_doc(m).at("universe.acme.projects.metered"), "") << m;
	EXPECT_EQ(value(m, "project_count"), "2") << m;
	EXPECT_NE(json_doc(m).at("universe.acme.projects.proj"), "") << m;
	for (const std::string &name : {query_h, ingest_h}) {
		EXPECT_FALSE(listed(member, name)) << name;
		EXPECT_FALSE(listed(root, name)) << name;
	}
}

// api/symfile answers from the project's symbol store, filters included;
// api/callstack evaluates stacks against the project's rule sets, the
// same the crashes of the project are fingerprinted with.
TEST(DataEndpoints, SymbolFilesAndCallStacksOfAProject)
{
	// One rule set for C: leading underscores of function names do not
	// count.
	tenant_server s(
	    ", \"callstack\": {\"cpp\": {\"languages\": [\"c\"], "
	    "\"path\": \"$DIR/rules.json\"}}, \"symbol_converters\": {\"pdb\": "
	    "\"" SYMCONVERT_PATH "\"}",
	    "", [](tenant_server &t) {
		    t.dir.file("rules.json",
		        "[{\"actions\":\"r\",\"function\":\".\","
		        "\"replacement\":\"s/^_+//\"}]");
	    });
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin");
	ASSERT_FALSE(root.empty());

	const std::string id = "0123456789ABCDEF0123456789ABCDEF0";
	for (const char *tag : {"anon", "beta"}) {
		http_client c(s.server->submission_port(), "", 120000);
		http_response up = c.request("POST",
		    "/api/post?format=symbols&"
		    "sync=1&tag=" +
		        std::string(tag) + "&token=" + symbol_token,
		    "MODULE Linux x86_64 " + id + " lib" + tag +
		        ".so\nFILE 0 a.c\n"
		        "FUNC 1000 10 0 crash_here\n1000 10 7 0\n");
		EXPECT_EQ(up.status, 200) << up.body;
	}
	const std::string sym = "/api/symfile?project=proj";
	const std::string archives = "{\"action\":\"archives\",\"form\":{}}";
	http_response r =
	    s.await([&] { return s.request("POST", sym, archives); },
	        [](const http_response &got) {
		        return std::regex_search(got.body,
		            std::regex("\"succeeded\".*\"succeeded\""));
	        });
	std::smatch m;
	ASSERT_TRUE(std::regex_search(r.body, m,
	    std::regex("\"tag\":\"beta\",\"files\":\\[\\{\"archive_id\":\"([0-"
	               "9a-f-]{36})\"")))
	    << r.body;
	const std::string beta_archive = m[1];
	const struct {
		const char *what;
		std::string query, reply; // '~' begins a regular expression
	} listings[] = {
	    {"one archive by its identifier",
	        "{\"action\":\"archives\",\"form\":{\"archive_ids\":[\"" +
	            beta_archive + "\"]}}",
	        "~\\{\"status\":\"ok\",\"response\":"
	        "\\{\"archives\":\\[\\{\"tag\":\"anon\",\"files\":\\[\\]\\},"
	        "\\{\"tag\":\"beta\",\"files\":\\[\\{\"archive_id\":\"" +
	            beta_archive + "\",[^}]*\\}\\]\\}\\]\\}\\}"},
	    {"\"*\" among the tags means every tag, unknown names aside",
	        "{\"action\":\"symbols\",\"form\":{\"tags\":[\"nope\",\"*\"],"
	        "\"values\":[\"debug_file\"]}}",
	        "{\"status\":\"ok\",\"response\":{\"symbols\":[{\"tag\":"
	        "\"anon\","
	        "\"files\":[{\"debug_file\":\"libanon.so\"}]},{\"tag\":"
	        "\"beta\","
	        "\"files\":[{\"debug_file\":\"libbeta.so\"}]}]}}"},
	};
	for (const auto &l : listings) {
		r = s.as(root, "POST", sym, l.query);
		EXPECT_EQ(r.status, 200) << l.what;
		if (l.reply[0] == '~')
			EXPECT_TRUE(std::regex_match(
			    r.body, std::regex(l.reply.substr(1))))
			    << l.what << ": " << r.body;
		else
			EXPECT_EQ(r.body, l.reply) << l.what;
	}

	// A stack evaluated by its thread gets the signature a crash with
	// that stack is fingerprinted with.
	auto [object, fingerprint] =
	    s.submit(crash_report({"crash_here", "main"}));
	ASSERT_EQ(fingerprint.size(), 64u);
	auto stack = [](const std::string &inner) {
		return "[{\"funcName\":\"" + inner +
		    "\"},{\"funcName\":\"main\"}]";
	};
	auto thread = [&](const std::string &inner) {
		return "{\"mainThread\":\"1\",\"threads\":{\"1\":{\"stack\":" +
		    stack(inner) + "}}}";
	};
	auto signature = [&](const std::string &query,
	                     const std::string &body) {
		http_response got = s.as(root, "POST",
		    "/api/callstack?project=proj&"
		    "language=c" +
		        query,
		    body);
		std::smatch sm;
		EXPECT_TRUE(std::regex_match(got.body, sm,
		    std::regex("\\{\"response\":"
		               "\"ok\", \"signature\": \"([0-9a-f]{64})\", "
		               "\"action\": \"VALID\", "
		               "\"eval_latency\": \"[0-9]+ us\", "
		               "\"log\":[\\[{][\\s\\S]*[\\]}]\\}\n")))
		    << query << " " << body << ": " << got.body;
		return sm.size() > 1 ? sm[1].str() : "";
	};
	EXPECT_EQ(signature("", thread("crash_here")), fingerprint);
	EXPECT_EQ(signature("", "{\"thread\":" + stack("crash_here") + "}"),
	    fingerprint);
	EXPECT_EQ(
	    signature("&action=evaluate", stack("crash_here")), fingerprint);
	// The rule set's rule applies; the empty rule set by name has none.
	EXPECT_EQ(signature("", thread("__crash_here")), fingerprint);
	EXPECT_NE(
	    signature("&name=_none", thread("__crash_here")), fingerprint);
	EXPECT_NE(signature("", thread("crash_there")), fingerprint);

	const struct {
		std::string method, query, body;
		int status;
		std::string reply;
	} calls[] = {
	    {"GET", "?project=proj", "", 405,
	        error_body(32768, "malformed request")},
	    {"POST", "?project=proj&action=get", "{}", 405,
	        error_body(32768, "malformed request")},
	    {"GET", "?action=bogus", "", 400,
	        error_body(32771, "invalid parameter 'action'")},
	    {"POST", "", "{}", 400,
	        error_body(32770, "missing parameter 'project'")},
	    {"POST", "?project=nope", "{}", 404,
	        error_body(3, "no such project 'nope'")},
	    {"POST", "?project=proj", "", 400, error_body(32769, "empty body")},
	    {"POST", "?project=proj", "[{", 400,
	        error_body(32768, "malformed request")},
	    {"POST", "?project=proj", "{\"threads\":{}}", 400,
	        error_body(32768, "invalid object format")},
	    {"GET", "?action=get&project=proj", "", 200,
	        "{\"rulesets\":["
	        "{\"name\":\"cpp\",\"path\":\"" +
	            s.dir.path +
	            "/rules.json\","
	            "\"languages\":\"c"},
	    {"GET", "?action=get&project=proj&name=_none", "", 200,
	        "{\"rulesets\":[{\"name\":\"_none\",\"priority\":0,\"rules\":[]"
	        "}]}"},
	    {"GET", "?action=get&project=nope", "", 404,
	        error_body(3, "no such project 'nope'")},
	};
	for (const auto &c : calls) {
		r = s.as(root, c.method, "/api/callstack" + c.query, c.body);
		EXPECT_EQ(r.status, c.status) << c.method << c.query << r.body;
		EXPECT_EQ(r.body.substr(0, c.reply.size()), c.reply)
		    << c.method << c.query << " " << c.body;
	}
}

// With backoff sampling, a crash's second submission within the interval
// is sampled out. The status shows what each project's set recorded; a
// reset lets the group start over. Members read it, administrators reset.
TEST(DataEndpoints, SamplingStatusAndReset)
{
	tenant_server s(", \"sampling\": {\"type\": \"backoff\", \"backoffs\": "
	                "[{\"count\": 1}, {\"count\": 1, \"interval\": 3600}]}",
	    user_row(2, "alice", "member"));
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin"), alice = s.login("alice");
	ASSERT_FALSE(root.empty());
	ASSERT_FALSE(alice.empty());
	const std::string crash = crash_report({"crash_here", "main"});
	std::string fp = s.submit(crash).second;
	s.submit(crash);

	auto ask = [&](const std::string &session, const std::string &members) {
		return s.request("POST", "/api/sampling",
		    "{\"token\":\"" + session + "\"" + members + "}");
	};
	// One project's set: counters, then the groups.
	auto set = [](const std::string &counters, const std::string &groups) {
		return "\"backoffs\":{\"reset_interval\":86400,\"backoffs\":"
		       "[{\"count\":1,\"interval\":0},{\"count\":1,"
		       "\"interval\":3600}]," +
		    counters + ",\"groups\":[" + groups + "]}";
	};
	const std::string proj_status =
	    "\\{\"universes\":\\[\\{\"name\":\"acme\","
	    "\"projects\":\\[\\{\"name\":\"proj\",";
	http_response r = ask(alice, ",\"action\":\"status\"");
	EXPECT_EQ(r.status, 200) << r.body;
	std::string want = literal(set("\"misses\":0,\"failures\":0,"
	                               "\"accepts\":1,\"rejects\":1,"
	                               "\"missing_symbols\":0,"
	                               "\"private_missing_symbols\":0",
	    "{\"id\":\"" + fp +
	        "\",\"count\":1,"
	        "\"last_accept\":@}"));
	want.replace(want.find('@'), 1, "[0-9]+");
	EXPECT_TRUE(std::regex_match(r.body,
	    std::regex(proj_status + want +
	        "\\},\\{\"name\":\"other\",.*\\]\\}\\]\\}")))
	    << r.body;
	// Chosen groups, an unknown one with its error; one project.
	r = ask(alice,
	    ",\"action\":\"status\",\"project\":\"proj\","
	    "\"fingerprints\":[\"" +
	        fp + "\",\"nope\"]");
	EXPECT_NE(
	    r.body.find("\"groups\":[{\"id\":\"" + fp + "\",\"count\":1,"),
	    std::string::npos)
	    << r.body;
	EXPECT_NE(r.body.find(",{\"id\":\"nope\",\"error\":"
	                      "\"Unknown sampling group\"}]}}]}]}"),
	    std::string::npos)
	    << r.body;
	EXPECT_EQ(r.body.find("\"other\""), std::string::npos) << r.body;

	run_table(s,
	    {
	        {"POST", "/api/sampling",
	            "{\"token\":\"" + alice +
	                "\",\"action\":"
	                "\"reset\"}",
	            403, error_body(6, "access denied")},
	        {"POST", "/api/sampling",
	            "{\"token\":\"" + root +
	                "\",\"action\":"
	                "\"reset\",\"project\":\"proj\",\"fingerprints\":["
	                "\"nope\"]}",
	            503, error_body(65537, "Unknown sampling group")},
	        {"POST", "/api/sampling",
	            "{\"token\":\"" + root +
	                "\",\"action\":"
	                "\"reset\",\"project\":\"proj\",\"fingerprints\":[\"" +
	                fp + "\"]}",
	            200, "{\"result\": \"ok\"}\n"},
	    });
	// The group starts over: the next submission is accepted.
	s.submit(crash);
	r = ask(root, ",\"action\":\"status\",\"project\":\"proj\"");
	EXPECT_NE(r.body.find("\"accepts\":2,\"rejects\":1"), std::string::npos)
	    << r.body;
	EXPECT_NE(r.body.find("{\"id\":\"" + fp + "\",\"count\":1,"),
	    std::string::npos)
	    << r.body;
}

// A crash whose symbols are missing counts once in its project's sampling
// status, however many of its modules miss them: "missing_symbols" for
// white-listed or private ones, "private_missing_symbols" for private
// ones. Crashes with every symbol, and other projects, count nothing.
TEST(DataEndpoints, SamplingStatusCountsCrashesWithMissingSymbols)
{
	tenant_server s(", \"sampling\": {\"type\": \"backoff\"}, \"kestrad\": "
	                "{\"enable\": true, \"json_enable\": false, "
	                "\"whitelist\": \"$DIR/white.txt\"}",
	    "",
	    [](tenant_server &t) { t.dir.file("white.txt", "white.so\n"); });
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin");
	ASSERT_FALSE(root.empty());
	// A report whose modules all miss their symbols.
	auto missing = [](const std::vector<std::string> &files) {
		std::string modules, frames;
		for (size_t i = 0; i < files.size(); i++) {
			std::string at = std::to_string(4 + i);
			modules += std::string(i > 0 ? "," : "") +
			    "{\"start\":\"" + at +
			    "00000\",\"size\":4096,\"debug_file\":\"" +
			    files[i] + "\",\"debug_identifier\":\"AB1" +
			    std::to_string(i) + "\"}";
			frames += std::string(i > 0 ? "," : "") +
			    "{\"address\":\"" + at + "00104\"}";
		}
		return "{\"uuid\":\"123e4567-e89b-12d3-a456-426614174000\","
		       "\"timestamp\":1700000000,\"lang\":\"c\","
		       "\"langVersion\":\"1\",\"mainThread\":\"1\","
		       "\"symbolication\":\"minidump\",\"modules\":[" +
		    modules +
		    "],\"threads\":{\"1\":{\"fault\":true,\"stack\":[" +
		    frames + "]}}}";
	};
	auto counts = [&](const std::string &project) {
		http_response r = s.request("POST", "/api/sampling",
		    "{\"token\":\"" + root +
		        "\",\"action\":\"status\",\"project\":\"" + project +
		        "\"}");
		EXPECT_EQ(r.status, 200) << r.body;
		std::smatch m;
		std::regex_search(r.body, m,
		    std::regex("\"missing_symbols\":([0-9]+),"
		               "\"private_missing_symbols\":([0-9]+),"
		               "\"groups\""));
		return m.empty() ? r.body : m[1].str() + " " + m[2].str();
	};
	const struct {
		const char *what;
		std::string report;
		const char *after; // "missing private" of "proj" after it
	} steps[] = {
	    {"none yet", "", "0 0"},
	    {"every symbol found", crash_report({"crash_here", "main"}), "0 0"},
	    {"a white-listed module", missing({"white.so"}), "1 0"},
	    {"two private modules and a white-listed one",
	        missing({"lib0.so", "white.so", "lib1.so"}), "2 1"},
	    {"one private module", missing({"lib2.so"}), "3 2"},
	};
	for (const auto &step : steps) {
		if (!step.report.empty())
			s.submit(step.report);
		EXPECT_EQ(counts("proj"), step.after) << step.what;
	}
	EXPECT_EQ(counts("other"), "0 0");
}

// api/control's status shows a caller the running reloads of the projects
// she may change: without a project named, every such project's (its
// owner's, its universe administrators'), whatever universe is named; with
// one, that project's alone, and nothing of a project she may not change.
// The reloads are held running on the opening of their objects' files.
TEST(DataEndpoints, ReloadStatusShowsTheProjectsTheCallerMayChange)
{
	scratch_dir control;
	const std::string fault = control.path + "/fault";
	setenv("LD_PRELOAD", resource_test::fault_shim_preload().c_str(), 1);
	setenv("RVL_FAULT_CONTROL", fault.c_str(), 1);
	tenant_server s("",
	    user_row(2, "alice", "admin") + user_row(3, "bob", "member") +
	        user_row(4, "carol", "member") +
	        "INSERT INTO project VALUES (1, 2, 3, 1, 'bobs', 3, 0);",
	    [](tenant_server &t) { t.put_object("bobs", 1, object_body); });
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	ASSERT_NE(s.port, 0);
	std::map<std::string, std::string> session;
	for (const char *user : {"admin", "alice", "bob", "carol"}) {
		session[user] = s.login(user);
		ASSERT_FALSE(session[user].empty()) << user;
	}
	auto control_as = [&](const std::string &user,
	                      const std::string &members) {
		return s.request("POST", "/api/control",
		    "{\"token\":\"" + session[user] + "\"" + members + "}");
	};
	// The projects whose reloads a status shows, in order.
	auto shown = [&](const std::string &user, const std::string &members) {
		http_response r =
		    control_as(user, ",\"action\":\"status\"" + members);
		EXPECT_EQ(r.status, 200) << r.body;
		std::string reloads = r.body.substr(r.body.find("\"reloads\""));
		std::string out;
		for (const char *p : {"proj", "bobs"})
			if (reloads.find("/" + std::string(p) +
			        "\":{\"id\":") != std::string::npos)
				out += std::string(out.empty() ? "" : " ") + p;
		return out;
	};
	std::ofstream(fault) << "hold storedopen";
	for (const char *project : {"proj", "bobs"}) {
		http_response r = control_as("admin",
		    std::string(",\"action\":\"reload\",\"universe\":\"acme\","
		                "\"project\":\"") +
		        project + "\",\"objects\":[\"1\"]");
		ASSERT_EQ(r.status, 200) << project << r.body;
	}
	// The first opening held: the reloads are running.
	for (int i = 0; i < 600 && !fs::exists(fault + ".held"); i++)
		usleep(100000);
	ASSERT_TRUE(fs::exists(fault + ".held"));
	const struct {
		const char *user;
		std::string members;
		const char *sees;
	} cases[] = {
	    {"admin", "", "proj bobs"},
	    {"alice", "", "proj bobs"},
	    {"bob", "", "bobs"},
	    {"bob", ",\"universe\":\"acme\"", "bobs"},
	    {"bob", ",\"universe\":\"acme\",\"project\":\"bobs\"", "bobs"},
	    {"bob", ",\"universe\":\"acme\",\"project\":\"proj\"", ""},
	    {"carol", "", ""},
	    {"carol", ",\"universe\":\"acme\"", ""},
	    {"alice", ",\"universe\":\"acme\",\"project\":\"proj\"", "proj"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(shown(c.user, c.members), c.sees)
		    << c.user << c.members;
	std::ofstream(fault) << "";
	http_response r = s.await(
	    [&] { return control_as("admin", ",\"action\":\"status\""); },
	    [](const http_response &got) {
		    return got.body.find("\"reloads\":{}") != std::string::npos;
	    });
	EXPECT_NE(r.body.find("\"reloads\":{}"), std::string::npos) << r.body;
}

TEST(DataEndpoints, ControlActions)
{
	tenant_server s;
	ASSERT_NE(s.port, 0);
	const std::string ok = "{ \"result\" : \"ok\" }";
	auto req = [](const std::string &members) {
		return "{\"token\":\"\"" + members + "}";
	};
	run_table(s,
	    {
	        // A wrong method answers 400 here.
	        {"GET", "/api/control", "", 400,
	            error_body(32768, "malformed request")},
	        {"POST", "/api/control", "", 400,
	            error_body(32769, "empty body")},
	        {"POST", "/api/control", "{\"action\":\"status\"}", 400,
	            error_body(32770, "missing parameter 'token'")},
	        {"POST", "/api/control",
	            "{\"token\":null,\"action\":\"status\"}", 400,
	            error_body(32771, "invalid parameter 'token'")},
	        {"POST", "/api/control", req(""), 400,
	            error_body(32770, "missing parameter 'action'")},
	        {"POST", "/api/control", req(",\"action\":\"Status\""), 400,
	            error_body(32771, "invalid parameter 'action'")},
	        {"POST", "/api/control", req(",\"action\":\"status\""), 200,
	            "{\"reloads\":{}}"},
	        {"POST", "/api/control", req(",\"action\":\"graceperiod\""),
	            200, ok},
	        {"POST", "/api/control", req(",\"action\":\"post-settle\""),
	            200, ok},
	        {"POST", "/api/control",
	            req(",\"action\":\"post-settle\","
	                "\"timeout\":0"),
	            400, error_body(32771, "invalid parameter 'timeout'")},
	        {"POST", "/api/control",
	            req(",\"action\":\"post-settle\","
	                "\"timeout\":601"),
	            400, error_body(32771, "invalid parameter 'timeout'")},
	        {"POST", "/api/control",
	            req(",\"action\":\"rvldbsync\","
	                "\"force_sync\":true"),
	            200, "{\"result\": \"ok\"}"},
	        {"POST", "/api/control", req(",\"action\":\"reload\""), 400,
	            error_body(32770, "missing parameter 'universe'")},
	        {"POST", "/api/control",
	            req(",\"action\":\"reload\","
	                "\"universe\":\"nope\",\"project\":\"proj\""),
	            400, error_body(32771, "invalid parameter 'universe'")},
	        {"POST", "/api/control",
	            req(",\"action\":\"reload\","
	                "\"universe\":\"acme\",\"project\":\"nope\""),
	            404, error_body(3, "no such project 'nope'")},
	        {"POST", "/api/control",
	            req(",\"action\":\"reload\","
	                "\"universe\":\"acme\",\"project\":\"proj\","
	                "\"objects\":[]"),
	            400, error_body(32771, "invalid parameter 'objects'")},
	        {"POST", "/api/control",
	            req(",\"action\":\"reload\","
	                "\"universe\":\"acme\",\"project\":\"proj\",\"first\":"
	                "\"zz\""),
	            400, error_body(32771, "invalid parameter 'first'")},
	        // "recovery": false re-indexes the whole range, "objects" aside.
	        {"POST", "/api/control",
	            req(",\"action\":\"reload\","
	                "\"universe\":\"acme\",\"project\":\"proj\","
	                "\"recovery\":false,"
	                "\"objects\":[]"),
	            200, "{\"result\": \"ok\", \"id\": \"", true},
	        {"POST", "/api/control",
	            req(",\"action\":\"rpstatus\","
	                "\"universe\":\"acme\",\"project\":\"proj\""),
	            200, "{", true},
	    });
}

TEST(DataEndpoints, Diagnostics)
{
	tenant_server s(", \"metrics\": {\"token\": \"s3cret\"}");
	ASSERT_NE(s.port, 0);
	// Histograms want a superuser's session: the trusted address alone
	// does not do.
	const std::string h = "/api/control/histogram";
	run_table(s,
	    {
	        {"GET", h, "", 405, error_body(32768, "malformed request")},
	        {"POST", h, "", 400, error_body(32768, "malformed request")},
	        {"POST", h, "{\"action\":\"list\"}", 403,
	            error_body(5, "invalid token")},
	        {"POST", "/api/control/audit", "{\"action\":\"extract\"}", 200,
	            "{\"status\":\"ok\",\"response\":{\"log\":[", true},
	        {"POST", "/api/control/audit",
	            "{\"action\":\"extract\",\"form\":"
	            "{\"universe\":\"nope\"}}",
	            404,
	            "{\"status\":\"error\",\"message\":\"no such universe\"}"},
	        {"POST", "/api/control/audit", "{\"action\":\"delete\"}", 400,
	            error_body(32768, "malformed request")},
	        {"POST", "/api/control/audit", "{\"action\":true}", 400,
	            error_body(32768, "malformed request")},
	        // A universe named null is the request's own; one of
	        // another type names none.
	        {"POST", "/api/control/audit",
	            "{\"action\":\"extract\",\"form\":{\"universe\":null}}",
	            200, "{\"status\":\"ok\",\"response\":{\"log\":[", true},
	        {"POST", "/api/control/audit",
	            "{\"action\":\"extract\",\"form\":{\"universe\":7}}",
	            404,
	            "{\"status\":\"error\",\"message\":\"no such universe\"}"},
	        {"GET", "/api/metrics", "", 403,
	            error_body(5, "invalid token")},
	        {"GET", "/api/metrics?token=s3cre", "", 403,
	            error_body(5, "invalid token")},
	        {"GET", "/api/metrics?token=s3crettt", "", 403,
	            error_body(5, "invalid token")},
	        {"GET", "/api/metrics?token=s3cret", "", 200, "{", true},
	        {"GET", "/api/progress", "", 200,
	            "{\"acme\":{\"users\":1,"
	            "\"projects\":{\"proj\":{\"attributes\":",
	            true},
	        {"GET", "/api/progress?universe=nope", "", 404,
	            error_body(2, "no such universe 'nope'")},
	        // The units' log rings are a superuser's: the trusted address
	        // passes the route, not the handler.
	        {"GET", "/api/log", "", 403, error_body(6, "access denied")},
	    });

	// The engine's metrics carry the server and console API versions.
	http_response r = s.request("GET", "/api/metrics?token=s3cret");
	ASSERT_EQ(r.status, 200);
	json_object *doc = json_tokener_parse(r.body.c_str()), *httpd, *v;
	ASSERT_TRUE(
	    doc != nullptr && json_object_object_get_ex(doc, "httpd", &httpd))
	    << r.body;
	for (const auto &[name, value] :
	    std::vector<std::pair<const char *, const char *>>{
	        {"version", "1.41.22"}, {"api_version", "8/"}}) {
		ASSERT_TRUE(json_object_object_get_ex(httpd, name, &v)) << name;
		EXPECT_STREQ(json_object_to_json_string_ext(
		                 v, JSON_C_TO_STRING_NOSLASHESCAPE),
		    ("{\"_type\":\"s\",\"_value\":\"" + std::string(value) +
		        "\"}")
		        .c_str())
		    << name;
	}
	json_object_put(doc);
}

TEST(DataEndpoints, SymbolFilesCallStacksAndSampling)
{
	tenant_server s;
	ASSERT_NE(s.port, 0);
	std::string root = s.login("admin");
	const std::string sym = "/api/symfile?project=proj";
	std::string many_tags = "{\"action\":\"tags\",\"form\":{\"tags\":[";
	for (int i = 0; i <= 131072; i++)
		many_tags += i == 0 ? "\"t\"" : ",\"t\"";
	many_tags += "]}}";
	const std::string too_big =
	    "{\"action\":\"archives\",\"form\":"
	    "{\"archive_ids\":[\"00000000-0000-0000-0000-000000000001\"]}}";
	auto sym_error = [](const std::string &m) {
		return "{\"error\":{\"message\":\"" + m + "\"}}\n";
	};
	run_table(s,
	    {
	        {"GET", sym, "", 405, error_body(32768, "malformed request")},
	        {"POST", "/api/symfile", "{}", 400,
	            error_body(32770, "missing parameter 'project'")},
	        // Failures before the query starts answer 200 with the text.
	        {"POST", sym, "{\"action\":\"bogus\",\"form\":{}}", 200,
	            sym_error("invalid action")},
	        {"POST", sym, "{\"action\":\"tags\"}", 200,
	            sym_error("missing form")},
	        {"POST", sym, "{\"action\":\"tags\",\"form\":{\"tags\":[]}}",
	            200, sym_error("empty array")},
	        {"POST", sym,
	            "{\"action\":\"tags\",\"form\":{\"tags\":[null]}}", 200,
	            sym_error("invalid tag name null")},
	        {"POST", sym,
	            "{\"action\":\"tags\",\"form\":{\"tags\":null}}", 200,
	            sym_error("expect an array of strings")},
	        {"POST", sym,
	            "{\"action\":\"archives\",\"form\":{\"status\":\"ok\"}}",
	            200, sym_error("expect an array of strings")},
	        {"POST", sym,
	            "{\"action\":\"symbols\",\"form\":{\"values\":[7]}}",
	            200, sym_error("expect an array of strings")},
	        {"POST", sym,
	            "{\"action\":\"archives\",\"form\":{\"archive_ids\":{}}}",
	            200, sym_error("invalid archive id format")},
	        {"POST", sym, many_tags, 200,
	            sym_error("array length too long")},
	        {"POST", sym, too_big, 200, sym_error("id too big")},
	        // A query without a body gets the compatibility list, answered by
	        // the symbol store (empty here), and an unknown tag is refused.
	        {"POST", sym, "", 200,
	            "{\"symbol files\":[],\"file count\":0,"
	            "\"last update\":",
	            true},
	        {"POST", sym,
	            "{\"action\":\"symbols\",\"form\":{\"tags\":[\"beta\"]}}",
	            200,
	            "{\"error\":{\"message\":\"invalid tag "
	            "name\",\"code\":22}}"},
	        // Call stacks are a user's business: no session, no answer.
	        {"GET", "/api/callstack?action=get&project=proj", "", 403,
	            error_body(5, "invalid token")},
	        {"POST", "/api/callstack?project=proj", "{}", 403,
	            error_body(5, "invalid token")},
	        {"GET", "/api/sampling", "", 400,
	            error_body(32768, "malformed request")},
	        {"POST", "/api/sampling", "{\"token\":\"\"}", 400,
	            error_body(32770, "missing parameter 'action'")},
	        {"POST", "/api/sampling", "{\"action\":\"status\"}", 400,
	            error_body(32770, "missing parameter 'token'")},
	        {"POST", "/api/sampling",
	            "{\"action\":\"stat\",\"token\":\"\"}", 400,
	            error_body(32771, "invalid parameter 'action'")},
	        {"POST", "/api/sampling",
	            "{\"action\":\"status\",\"token\":\"\","
	            "\"fingerprints\":[1]}",
	            400, error_body(32771, "invalid parameter 'fingerprints'")},
	        {"POST", "/api/sampling",
	            "{\"action\":\"status\",\"token\":\"\","
	            "\"project\":\"nope\"}",
	            404, error_body(3, "no such project 'nope'")},
	        // The role test wants a user: the trusted address is not one.
	        {"POST", "/api/sampling",
	            "{\"action\":\"status\",\"token\":\"\"}", 403,
	            error_body(6, "access denied")},
	        {"POST", "/api/sampling",
	            "{\"action\":\"status\",\"token\":\"" + root + "\"}", 200,
	            "{\"type\":\"none\"}"},
	        {"POST", "/api/sampling",
	            "{\"action\":\"reset\",\"token\":\"" + root + "\"}", 503,
	            error_body(65537, "Sampling not configured")},
	    });
}

} // namespace

// A query that changes rows ("set" on either table, the fingerprint merge
// "actions", a saved query holding either) needs a member's role in a
// session; no API token capability grants it. Every other caller is
// refused as api/issue refuses a guest, and the rows stay as they were;
// reading stays open to all of them.
TEST(DataEndpoints, OnlyMembersChangeRowsThroughQueries)
{
	const std::string query_token(64, 'e');
	const std::string every_token(64, 'f');
	tenant_server s("",
	    user_row(2, "mia", "member") + user_row(3, "gus", "guest") +
	        "INSERT INTO api_token VALUES (1, 2, X'" + query_token +
	        "', 1, 'query:post', 1, NULL);"
	        "INSERT INTO api_token VALUES (1, 2, X'" +
	        every_token +
	        "', 1, 'error:post symbol:post query:post object:get "
	        "sync:post', 1, NULL);");
	ASSERT_NE(s.port, 0);
	const std::string root = s.login("admin"), mia = s.login("mia"),
	                  gus = s.login("gus");
	ASSERT_FALSE(root.empty() || mia.empty() || gus.empty());
	auto [object, fp] = s.submit(crash_report({"crash_w", "main"}));
	ASSERT_EQ(fp.size(), 64u);
	const std::string path = "/api/query?project=proj";
	// What the rows hold now, as the superuser reads them.
	auto values = [&](const std::string &query) {
		http_response got = s.as(root, "POST", path, query);
		EXPECT_EQ(got.status, 200) << got.body;
		return got.status == 200
		    ? json_doc(got.body).at("response.values")
		    : got.body;
	};
	const std::string issues =
	    "{\"table\":\"issues\",\"select\":[\"state\",\"tags\"]}";
	auto rows = [&] {
		return values("{\"select\":[\"hostname\",\"fingerprint\","
		              "\"callstack\"]}") +
		    values(issues);
	};
	http_response r =
	    s.await([&] { return s.as(root, "POST", path, issues); },
	        [&](const http_response &got) {
		        return got.body.find("\"open\"") != std::string::npos;
	        });
	ASSERT_NE(r.body.find("\"open\""), std::string::npos) << r.body;
	const std::string before = rows();
	ASSERT_EQ(before.find("pwned"), std::string::npos);

	const std::string merge = "{\"actions\":{\"fingerprint\":[{\"type\":"
	                          "\"merge\",\"arguments\":[\"" +
	    fp + "\"]}]}}";
	const std::string writes[] = {
	    "{\"set\":{\"hostname\":\"pwned\"}}",
	    "{\"filter\":[{\"fingerprint\":[[\"equal\",\"" + fp +
	        "\"]]}],\"set\":{\"fingerprint\":\"pwned\",\"callstack\":"
	        "\"pwned\"}}",
	    "{\"set\":{\"hostname\":null}}",
	    "{\"set\":{}}",
	    "{\"table\":\"issues\",\"set\":{\"state\":\"muted\"}}",
	    "{\"table\":\"issues\",\"set\":{\"tags\":\"pwned\"},\"seq\":1}",
	    merge,
	    "{\"table\":\"issues\"," + merge.substr(1),
	    "{\"actions\":{\"fingerprint\":[{\"type\":\"unmerge\","
	    "\"arguments\":[\"" +
	        fp + "\"]}]}}",
	    // Malformed writes are refused before their form is looked at.
	    "{\"set\":[]}",
	    "{\"actions\":7}",
	};
	// Who asks: a session (cookie) or an API token (query string).
	const struct {
		const char *who;
		std::string session, token;
	} readers[] = {
	    {"guest session", gus, ""},
	    {"query:post token", "", query_token},
	    {"token with every capability", "", every_token},
	};
	auto ask = [&](const std::string &session, const std::string &token,
	               const std::string &body) {
		return session.empty()
		    ? s.request("POST", path + "&token=" + token, body)
		    : s.as(session, "POST", path, body);
	};
	for (const auto &c : readers) {
		for (const std::string &w : writes) {
			r = ask(c.session, c.token, w);
			EXPECT_EQ(r.status, 403)
			    << c.who << " " << w << ": " << r.body;
			EXPECT_EQ(r.body, error_body(6, "access denied"))
			    << c.who << " " << w;
		}
		// Reading stays as it is.
		r = ask(c.session, c.token, "{\"select\":[\"hostname\"]}");
		EXPECT_EQ(r.status, 200) << c.who << ": " << r.body;
		r = ask(c.session, c.token,
		    "{\"table\":\"issues\",\"select\":[\"state\"]}");
		EXPECT_EQ(r.status, 200) << c.who << ": " << r.body;
	}
	EXPECT_EQ(rows(), before);

	// A saved query that writes, run by the guest, changes nothing; run
	// by a member it does.
	r = s.as(mia, "POST", "/api/queries",
	    "{\"action\":\"save\",\"form\":{\"project\":\"proj\",\"name\":"
	    "\"mute\",\"queries\":{\"m\":{\"query\":{\"table\":\"issues\","
	    "\"set\":{\"state\":\"muted\"}}}}}}");
	ASSERT_EQ(r.status, 200) << r.body;
	const std::string run = "{\"action\":\"execute\",\"form\":{"
	                        "\"project\":\"proj\",\"query\":\"mute\"}}";
	r = s.await([&] { return s.as(gus, "POST", "/api/queries", run); },
	    [](const http_response &got) { return got.status != 400; });
	EXPECT_EQ(r.status, 403) << r.body;
	EXPECT_EQ(r.body, error_body(6, "access denied"));
	EXPECT_EQ(rows(), before);
	r = s.as(mia, "POST", "/api/queries", run);
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_NE(rows().find("muted"), std::string::npos) << rows();

	// The member's own writes, and the superuser's, go through.
	for (const std::string *who : {&mia, &root}) {
		r = s.as(
		    *who, "POST", path, "{\"set\":{\"hostname\":\"pwned\"}}");
		EXPECT_EQ(r.status, 200) << r.body;
		r = s.as(*who, "POST", path, merge);
		EXPECT_NE(r.status, 403) << r.body;
	}
	EXPECT_NE(rows().find("pwned"), std::string::npos) << rows();
}
