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
// into the project's namespace before the start; the loader takes them
// into the project's table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"

namespace fs = std::filesystem;

namespace {

const std::string proj_token(64, 'a');  // object:get for "proj"
const std::string other_token(64, 'b'); // object:get for "other"
const std::string object_body = "{\"hello\": \"world\"}";

struct tenant_server {
	scratch_dir dir;
	std::string conf;
	std::unique_ptr<ravlend_process> server;
	uint16_t port = 0;

	explicit tenant_server(const std::string &extra = "")
	{
		conf = default_config(dir, extra);
		{
			// The first start writes the configuration schema.
			ravlend_process first(conf);
			EXPECT_TRUE(first.wait_for("Loader complete.\n"))
			    << first.err();
			first.stop();
		}
		sqlite("INSERT INTO universe VALUES (1, 2, 1, 'acme', 0);"
		    "INSERT INTO users VALUES (1, 2, 1, 'admin@x.test', 'admin', "
		    "'password', NULL, NULL, 1, 1, 1, 'admin', 0);"
		    "INSERT INTO project VALUES (1, 2, 1, 1, 'proj', 1, 0);"
		    "INSERT INTO project VALUES (1, 2, 2, 1, 'other', 1, 0);"
		    "INSERT INTO api_token VALUES (1, 2, X'" + proj_token +
		    "', 1, 'object:get', 1, NULL);"
		    "INSERT INTO api_token VALUES (1, 2, X'" + other_token +
		    "', 2, 'object:get', 1, NULL);");
		put_object("proj", 1, object_body);
		put_object("proj", 4, object_body);
		server = std::make_unique<ravlend_process>(conf);
		EXPECT_TRUE(server->wait_for("Loader complete.\n"))
		    << server->err();
		port = server->console_port();
		EXPECT_NE(port, 0) << server->err();
	}

	std::string sqlite(const std::string &command)
	{
		return shell_output("sqlite3 '" + dir.path + "/db/config.db' \"" +
		    command + "\"");
	}

	// A transacted object file of the project's namespace.
	void put_object(const std::string &project, unsigned id,
	    const std::string &content)
	{
		char bucket[16], name[32];
		snprintf(bucket, sizeof bucket, "%04X", id >> 16);
		snprintf(name, sizeof name, "tx.%04X.json", id);
		std::string d = dir.path + "/disk/acme/" + project + "/_objects/" +
		    bucket;
		fs::create_directories(d);
		std::ofstream(d + "/" + name) << content;
	}

	http_response request(const std::string &method, const std::string &path,
	    const std::string &body = "", const std::string &headers = "")
	{
		http_client c(port, "", 30000);
		EXPECT_TRUE(c.connected());
		return c.request(method, path, body, body.empty() ? headers :
		    "Content-Type: application/json\r\n" + headers);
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
		std::string what = std::string(c.method) + " " + c.path + " " +
		    c.body;
		EXPECT_EQ(r.status, c.status) << what << "\n" << r.body;
		if (c.want_prefix)
			EXPECT_EQ(r.body.substr(0, c.reply.size()), c.reply) << what;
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
	run_table(s, {
	    { "GET", q + "object=1", "", 403, error_body(5, "invalid token") },
	    { "POST", q + "object=1" + t, "", 405, error_body(32768,
	      "malformed request") },
	    { "GET", q + "object=1&token=" + other_token, "", 403,
	      error_body(5, "invalid token") },
	    { "GET", q + "object=1&token=" + proj_token, "", 400,
	      error_body(32771, "invalid parameter 'resource'") },
	    { "GET", "/api/get?project=proj" + t, "", 400, error_body(32770,
	      "missing parameter 'object'") },
	    { "GET", "/api/get?object=1" + t, "", 400, error_body(32770,
	      "missing parameter 'project'") },
	    { "GET", "/api/get?project=nope&object=1" + t, "", 404,
	      error_body(3, "no such project 'nope'") },
	    { "GET", q + "object=zz" + t, "", 400, error_body(32771,
	      "invalid parameter 'object'") },
	    { "GET", q + "object=1&attachment_id=1&attachment_name=a" + t, "",
	      400, error_body(32768,
	      "cannot specify both attachment id and name") },
	    { "GET", q + "object=1&attachment_name=a" + t, "", 400,
	      error_body(32768, "cannot specify both attachment and resource") },
	    { "GET", q + "object=2" + t, "", 404, error_body(4,
	      "No such file or directory") },
	});
	// The object is there: only its rendering is not. (Until the program
	// links the format adapters, no format can be delivered at all.)
	http_response got = s.request("GET", q + "object=1" + t);
	EXPECT_EQ(got.status, 404);
	EXPECT_TRUE(got.body == error_body(4, "resource not found") ||
	    got.body == error_body(4, "unsupported operation")) << got.body;
	EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
	run_table(s, {
	    { "GET", "/api/list?project=proj&object=1", "", 200,
	      "{\"attachments\":[]}" },
	    { "GET", "/api/list?project=proj", "", 400, error_body(32770,
	      "missing parameter 'object'") },
	    { "GET", "/api/list?project=proj&object=3", "", 404, error_body(4,
	      "no such object") },
	});

	const std::string ok = "{\"response\":\"ok\"}\n";
	run_table(s, {
	    { "GET", "/api/delete", "", 405, error_body(32768,
	      "malformed request") },
	    { "POST", "/api/delete", "", 400, error_body(32769, "empty body") },
	    { "POST", "/api/delete", "{\"project\":", 400, error_body(32768,
	      "malformed request") },
	    { "POST", "/api/delete", "{\"objects\":[\"1\"]}", 400,
	      error_body(32770, "missing parameter 'project'") },
	    { "POST", "/api/delete", "{\"project\":\"proj\",\"objects\":{}}",
	      400, error_body(32771, "invalid parameter 'objects'") },
	    { "POST", "/api/delete", "{\"project\":\"proj\"}", 400,
	      error_body(32771, "invalid parameter 'objects'") },
	    { "POST", "/api/delete", "{\"project\":\"proj\",\"objects\":"
	      "[{\"attachment_id\":\"1\"}]}", 400, error_body(32771,
	      "invalid parameter 'objects'") },
	    { "POST", "/api/delete", "{\"project\":\"proj\",\"objects\":"
	      "[{\"id\":\"1\",\"attachment_id\":\"ffffffffffffffff\"}]}", 400,
	      error_body(32771, "invalid parameter 'objects'") },
	    { "POST", "/api/delete", "{\"project\":\"proj\",\"objects\":"
	      "[{\"id\":\"1\",\"attachment_name\":\"a\"}],"
	      "\"subsets\":[\"physical\"]}", 400, error_body(32768,
	      "Subsets are incompatible with attachments or resources") },
	    { "POST", "/api/delete", "{\"project\":\"proj\",\"objects\":[\"1\"],"
	      "\"subsets\":[\"disk\"]}", 400, error_body(32771,
	      "invalid parameter 'subsets'") },
	    { "POST", "/api/delete", "{\"project\":\"proj\",\"objects\":[]}",
	      503, error_body(65537, "No objects specified") },
	    // Objects that all parse but none of which exists: nothing to do.
	    { "POST", "/api/delete", "{\"project\":\"proj\",\"objects\":"
	      "[\"ff\",\"fe\"]}", 200, ok },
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
	r = s.request("POST", "/api/delete", "{\"project\":\"proj\","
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

TEST(DataEndpoints, ControlActions)
{
	tenant_server s;
	ASSERT_NE(s.port, 0);
	const std::string ok = "{ \"result\" : \"ok\" }";
	auto req = [](const std::string &members) {
		return "{\"token\":\"x\"" + members + "}";
	};
	run_table(s, {
	    // A wrong method answers 400 here.
	    { "GET", "/api/control", "", 400, error_body(32768,
	      "malformed request") },
	    { "POST", "/api/control", "", 400, error_body(32769, "empty body") },
	    { "POST", "/api/control", "{\"action\":\"status\"}", 400,
	      error_body(32770, "missing parameter 'token'") },
	    { "POST", "/api/control", "{\"token\":null,\"action\":\"status\"}",
	      400, error_body(32771, "invalid parameter 'token'") },
	    { "POST", "/api/control", req(""), 400, error_body(32770,
	      "missing parameter 'action'") },
	    { "POST", "/api/control", req(",\"action\":\"Status\""), 400,
	      error_body(32771, "invalid parameter 'action'") },
	    { "POST", "/api/control", req(",\"action\":\"status\""), 200,
	      "{\"reloads\":{}}" },
	    { "POST", "/api/control", req(",\"action\":\"graceperiod\""), 200,
	      ok },
	    { "POST", "/api/control", req(",\"action\":\"post-settle\""), 200,
	      ok },
	    { "POST", "/api/control", req(",\"action\":\"post-settle\","
	      "\"timeout\":0"), 400, error_body(32771,
	      "invalid parameter 'timeout'") },
	    { "POST", "/api/control", req(",\"action\":\"post-settle\","
	      "\"timeout\":601"), 400, error_body(32771,
	      "invalid parameter 'timeout'") },
	    { "POST", "/api/control", req(",\"action\":\"rvldbsync\","
	      "\"force_sync\":true"), 200, "{\"result\": \"ok\"}" },
	    { "POST", "/api/control", req(",\"action\":\"reload\""), 400,
	      error_body(32770, "missing parameter 'universe'") },
	    { "POST", "/api/control", req(",\"action\":\"reload\","
	      "\"universe\":\"nope\",\"project\":\"proj\""), 400,
	      error_body(32771, "invalid parameter 'universe'") },
	    { "POST", "/api/control", req(",\"action\":\"reload\","
	      "\"universe\":\"acme\",\"project\":\"nope\""), 404,
	      error_body(3, "no such project 'nope'") },
	    { "POST", "/api/control", req(",\"action\":\"reload\","
	      "\"universe\":\"acme\",\"project\":\"proj\",\"objects\":[]"), 400,
	      error_body(32771, "invalid parameter 'objects'") },
	    { "POST", "/api/control", req(",\"action\":\"reload\","
	      "\"universe\":\"acme\",\"project\":\"proj\",\"first\":\"zz\""),
	      400, error_body(32771, "invalid parameter 'first'") },
	    // "recovery": false re-indexes the whole range, "objects" aside.
	    { "POST", "/api/control", req(",\"action\":\"reload\","
	      "\"universe\":\"acme\",\"project\":\"proj\",\"recovery\":false,"
	      "\"objects\":[]"), 200, "{\"result\": \"ok\", \"id\": \"", true },
	    { "POST", "/api/control", req(",\"action\":\"rpstatus\","
	      "\"universe\":\"acme\",\"project\":\"proj\""), 200, "{", true },
	});
}

TEST(DataEndpoints, Diagnostics)
{
	tenant_server s(", \"metrics\": {\"token\": \"s3cret\"}");
	ASSERT_NE(s.port, 0);
	// Histograms want a superuser's session: the trusted address alone
	// does not do.
	const std::string h = "/api/control/histogram";
	run_table(s, {
	    { "GET", h, "", 405, error_body(32768, "malformed request") },
	    { "POST", h, "", 400, error_body(32768, "malformed request") },
	    { "POST", h, "{\"action\":\"list\"}", 403, error_body(5,
	      "invalid token") },
	    { "POST", "/api/control/audit", "{\"action\":\"extract\"}", 200,
	      "{\"status\":\"ok\",\"response\":{\"log\":[", true },
	    { "POST", "/api/control/audit", "{\"action\":\"extract\",\"form\":"
	      "{\"universe\":\"nope\"}}", 404,
	      "{\"status\":\"error\",\"message\":\"no such universe\"}" },
	    { "POST", "/api/control/audit", "{\"action\":\"delete\"}", 400,
	      error_body(32768, "malformed request") },
	    { "GET", "/api/metrics", "", 403, error_body(5, "invalid token") },
	    { "GET", "/api/metrics?token=s3cre", "", 403, error_body(5,
	      "invalid token") },
	    { "GET", "/api/metrics?token=s3crettt", "", 403, error_body(5,
	      "invalid token") },
	    { "GET", "/api/metrics?token=s3cret", "", 200, "{", true },
	    { "GET", "/api/progress", "", 200, "{\"acme\":{\"users\":1,"
	      "\"projects\":{\"proj\":{\"attributes\":", true },
	    { "GET", "/api/progress?universe=nope", "", 404, error_body(2,
	      "no such universe 'nope'") },
	    // The units' log rings are a superuser's: the trusted address
	    // passes the route, not the handler.
	    { "GET", "/api/log", "", 403, error_body(6, "access denied") },
	});
}

TEST(DataEndpoints, SymbolFilesCallStacksAndSampling)
{
	tenant_server s;
	ASSERT_NE(s.port, 0);
	const std::string sym = "/api/symfile?project=proj";
	std::string many_tags = "{\"action\":\"tags\",\"form\":{\"tags\":[";
	for (int i = 0; i <= 131072; i++)
		many_tags += i == 0 ? "\"t\"" : ",\"t\"";
	many_tags += "]}}";
	const std::string too_big = "{\"action\":\"archives\",\"form\":"
	    "{\"archive_ids\":[\"00000000-0000-0000-0000-000000000001\"]}}";
	auto sym_error = [](const std::string &m) {
		return "{\"error\":{\"message\":\"" + m + "\"}}\n";
	};
	run_table(s, {
	    { "GET", sym, "", 405, error_body(32768, "malformed request") },
	    { "POST", "/api/symfile", "{}", 400, error_body(32770,
	      "missing parameter 'project'") },
	    // Failures before the query starts answer 200 with the text.
	    { "POST", sym, "{\"action\":\"bogus\",\"form\":{}}", 200,
	      sym_error("invalid action") },
	    { "POST", sym, "{\"action\":\"tags\"}", 200,
	      sym_error("missing form") },
	    { "POST", sym, "{\"action\":\"tags\",\"form\":{\"tags\":[]}}", 200,
	      sym_error("empty array") },
	    { "POST", sym, "{\"action\":\"tags\",\"form\":{\"tags\":[null]}}",
	      200, sym_error("invalid tag name null") },
	    { "POST", sym, many_tags, 200, sym_error("array length too long") },
	    { "POST", sym, too_big, 200, sym_error("id too big") },
	    // A query without a body gets the compatibility list, answered by
	    // the symbol store (empty here), and an unknown tag is refused.
	    { "POST", sym, "", 200, "{\"symbol files\":[],\"file count\":0,"
	      "\"last update\":", true },
	    { "POST", sym, "{\"action\":\"symbols\",\"form\":{\"tags\":[\"beta\"]}}",
	      200, "{\"error\":{\"message\":\"invalid tag name\",\"code\":22}}" },
	    // Call stacks are a user's business: no session, no answer.
	    { "GET", "/api/callstack?action=get&project=proj", "", 403,
	      error_body(5, "invalid token") },
	    { "POST", "/api/callstack?project=proj", "{}", 403,
	      error_body(5, "invalid token") },
	    { "GET", "/api/sampling", "", 400, error_body(32768,
	      "malformed request") },
	    { "POST", "/api/sampling", "{\"token\":\"x\"}", 400,
	      error_body(32770, "missing parameter 'action'") },
	    { "POST", "/api/sampling", "{\"action\":\"status\"}", 400,
	      error_body(32770, "missing parameter 'token'") },
	    { "POST", "/api/sampling", "{\"action\":\"stat\",\"token\":\"x\"}",
	      400, error_body(32771, "invalid parameter 'action'") },
	    { "POST", "/api/sampling", "{\"action\":\"status\",\"token\":\"x\","
	      "\"fingerprints\":[1]}", 400, error_body(32771,
	      "invalid parameter 'fingerprints'") },
	    { "POST", "/api/sampling", "{\"action\":\"status\",\"token\":\"x\","
	      "\"project\":\"nope\"}", 404, error_body(3,
	      "no such project 'nope'") },
	    { "POST", "/api/sampling", "{\"action\":\"status\",\"token\":\"x\"}",
	      200, "{\"type\":\"none\"}" },
	    { "POST", "/api/sampling", "{\"action\":\"reset\",\"token\":\"x\"}",
	      503, error_body(65537, "Sampling not configured") },
	});
}

} // namespace
