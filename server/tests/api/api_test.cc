// The project routes over real HTTP: api/query, api/queries and api/issue on
// an in-process server whose tenants, users, tokens, projects and saved
// queries live in a real configuration graph; queries run on the "rvldb"
// units and answer back on the test thread, which serves.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <zlib.h>

#include <string>

#include "../access/access_env.h"
#include "../http/http_client.h"
#include "../http/test_server.h"
#include "base/config.h"
#include "tenancy/attribute.h"
#include "tenancy/issue.h"
#include "tenancy/project.h"
#include "tenancy/query_set.h"
#include "integrations/report.h"
#include "integrations/watcher.h"
#include "core/maintainer.h"
#include "http/credentials.h"
#include "console/url.h"
#include "tenancy/glue.h"
#include "services/template.h"

namespace {

// A global environment brings up the subsystems and configuration types once for the process, and
// the `Api` fixture then gives each test a universe with three users, their session tokens and two
// projects. `send` makes one request against a listener that `api_port` creates on first use.
// Tests commit rows straight into a project's attributes with `row`, or store data through the
// routes themselves, then compare statuses and bodies, picking values out of the JSON with the
// dotted paths of `member`. The compression setting, the query budget and the token cache outlive
// a test, so whatever changes them has to put them back.
class ApiEnv : public rvl_test::ObjstoreEnv {
public:
	// Saves go to the maintenance unit: the test thread.
	void
	before_disks() override
	{
		json_object *conf =
		    json_tokener_parse("{\"watchdog\": "
		                       "{\"interval\": 60, \"timeout\": 600}}");
		rvl_maintainer_setup(conf);
		json_object_put(conf);
	}

	void
	SetUp() override
	{
		rvl_test::ObjstoreEnv::SetUp();
		rvl_template_subsystem_init(nullptr);
		rvl_rvldb_subsystem_init(nullptr);
		mox_engine_init();
		mox_model_configuration_register();
		_mox_i_register_universe_1();
		_mox_i_register_users_1();
		_mox_i_register_token_1();
		_mox_i_register_api_token_1();
		_mox_i_register_limits_1();
		_mox_i_register_project_1();
		_mox_i_register_attribute_1();
		_mox_i_register_query_1();
		// Runs after the registrations, because the lookup's result is dereferenced for each
		// configuration type and so has to exist. Types that already have a callback keep it; the
		// others get accept_all.
		for (int i = 0; i < MOX_CONFIGURATION_TYPE_COUNT; i++) {
			std::string path = std::string("configuration/") +
			    mox_configuration_types()[i].name;
			if (mox_object_find(path.c_str(), nullptr)->cb ==
			    nullptr)
				mox_route(
				    path.c_str(), access_test::accept_all, 0);
		}
		rvl_universe_subsystem_init(nullptr);
		rvl_user_subsystem_init();
		rvl_token_subsystem_init(nullptr);
		rvl_session_subsystem_init();
		// One empty settings object serves the three calls below and is released once, after the
		// last.
		json_object *conf = json_tokener_parse("{}");
		rvl_project_subsystem_init(conf);
		rvl_watcher_subsystem_init(conf);
		rvl_report_subsystem_init(conf);
		json_object_put(conf);
	}
};

// Registering from a namespace-scope initializer puts the environment in place before the tests
// are run. gtest takes ownership of it and deletes it, so nothing here does.
const ::testing::Environment *const api_env =
    ::testing::AddGlobalTestEnvironment(new ApiEnv);

// A port of 0 means the listener has not been made yet; later calls return the stored port, so
// routes and listener are created once per process. The checks are EXPECTs because ASSERT cannot
// be used in a function that returns a value.
uint16_t
api_port()
{
	static uint16_t port;
	if (port != 0)
		return port;
	test_server_get(false);
	static const rvl_httpd_route_t routes[] = {
	    {"api/query", 9, rvl_url_handler_query, nullptr, nullptr},
	    {"api/queries", 9, rvl_url_handler_queries, nullptr, nullptr},
	    {"api/issue", 9, rvl_url_handler_issue, nullptr, nullptr},
	};
	EXPECT_NE(
	    rvl_httpd_create("api", nullptr, nullptr, routes, 3), nullptr);
	std::string service = std::to_string(free_loopback_port());
	struct rvl_listener_params p = {};
	p.id = 41;
	p.groupname = "api";
	p.protocol = RVL_LISTENER_TCP;
	p.type = "http/api";
	p.address = "127.0.0.1";
	p.service = service.c_str();
	p.backlog = 16;
	rvl_error_t e = {};
	rvl_listener_t *l = rvl_listener_add(&p, &e);
	EXPECT_NE(l, nullptr) << rvl_error_message(&e);
	port = listener_port(l);
	return port;
}

// Tests fill this by position, so the order of the fields matters. Fields left off the end are
// empty, except `from`, which keeps its default; a caller that sets `from` has to spell out the
// headers too, even when empty.
struct call {
	std::string method, path, body, headers;
	std::string from = "127.0.0.2"; // not trusted: credentials count
};

http_response
send(const call &c)
{
	http_response r;
	uint16_t port = api_port();
	// The calling thread serves while the client's request is under way, so a plain blocking
	// request here would wait for an answer that nobody produces. The callback fills r by
	// reference, and r is read once with_client has returned.
	with_client(
	    [&] {
		    http_client client(port, "", 60000, c.from);
		    r = client.request(c.method, c.path, c.body, c.headers);
	    },
	    120000);
	return r;
}

std::string
inflate_all(const std::string &in)
{
	// Zeroing the stream leaves its allocator fields null, which makes zlib use its own.
	// inflateInit expects the zlib header and trailer, so a raw deflate stream would fail here.
	z_stream z = {};
	EXPECT_EQ(inflateInit(&z), Z_OK);
	std::string out;
	char chunk[65536];
	z.next_in = (Bytef *)in.data();
	z.avail_in = (uInt)in.size();
	int r;
	// Each round yields at most one chunk, and what was produced is the chunk size less avail_out:
	// a 200000-byte text comes out as three full chunks of 65536 and a last one of 3392. Truncated
	// input ends the loop as well, since inflate then reports Z_BUF_ERROR for want of progress,
	// and the check after the loop fails.
	do {
		z.next_out = (Bytef *)chunk;
		z.avail_out = sizeof chunk;
		r = inflate(&z, Z_NO_FLUSH);
		out.append(chunk, sizeof chunk - z.avail_out);
	} while (r == Z_OK);
	EXPECT_EQ(r, Z_STREAM_END);
	inflateEnd(&z);
	return out;
}

// A member of a JSON text, as JSON text ("" when absent or not JSON).
std::string
member(const std::string &json, const std::string &path)
{
	json_object *doc = json_tokener_parse(json.c_str());
	if (doc == nullptr)
		return "";
	json_object *v = doc;
	size_t start = 0;
	// Takes one dotted segment per round. For "response.values.0.2" it looks up two keys, then
	// takes element 0 of the array and element 2 of the array inside that. A step that finds
	// nothing leaves v null and ends the walk.
	while (v != nullptr && start <= path.size()) {
		size_t dot = path.find('.', start);
		std::string key = path.substr(start,
		    dot == std::string::npos ? std::string::npos : dot - start);
		json_object *next = nullptr;
		// The value reached decides how the segment is read: in an array it is an index and has to
		// be a number, since std::stoul throws otherwise; elsewhere it is a key. An index past the
		// end gives NULL, the same as an absent key.
		if (json_object_is_type(v, json_type_array))
			next = json_object_array_get_idx(v, std::stoul(key));
		else if (!json_object_object_get_ex(v, key.c_str(), &next))
			next = nullptr;
		v = next;
		if (dot == std::string::npos)
			break;
		start = dot + 1;
	}
	// json-c holds a JSON null as a NULL pointer, so a null member gives "" just as an absent one
	// does. v belongs to doc, so the text is copied before doc is released.
	std::string out = v != nullptr
	    ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN)
	    : "";
	json_object_put(doc);
	return out;
}

class Api : public access_test::Graph {
protected:
	// "pa" and "pb", in the same universe. Most requests name the first; the second is there for
	// the token that belongs to another project.
	rvl_project_t *p = nullptr, *q = nullptr;
	// Session tokens of the users root, mel and gus, passed as token= in the URL. Without its
	// underscore, member_ would hide the function member inside the tests.
	std::string root, member_, guest;
	// Filled by token() and released in TearDown. Each token of a test needs a slot of its own, 0
	// to 2: using one twice would lose the pointer to the earlier token.
	rvl_token_t *tokens[3] = {};

	// Opens a session for a user who has to exist already. The length is given explicitly, so the
	// copy does not depend on a terminator after the token.
	std::string
	session_of(const char *name)
	{
		rvl_session_t *s = rvl_session_create(
		    rvl_user_get(nullptr, name), 0, "test", nullptr);
		EXPECT_NE(s, nullptr);
		return std::string(
		    rvl_session_token_get(s), RVL_SESSION_TOKEN_LEN);
	}

	int64_t
	uid(const char *name)
	{
		return rvl_user_get(nullptr, name)->uid.id;
	}

	// Root is the owner, so that user has to be created first. The name goes into the JSON as it
	// is and therefore must not hold quotes or backslashes. The pointer returned comes from a
	// lookup after the create, which is why SetUp checks it for null.
	rvl_project_t *
	project(int64_t u, const std::string &name)
	{
		EXPECT_EQ(create("configuration/project",
		              "{\"universe\":" + std::to_string(u) +
		                  ",\"name\":\"" + name + "\",\"owner\":" +
		                  std::to_string(uid("root")) + "}"),
		    "");
		return rvl_project_find(
		    rvl_universe_from_id((uint64_t)u), name.c_str());
	}

	// Puts a token with a random key straight into the cache, without going through the
	// configuration graph, and returns the key as text for use in a URL. calloc leaves the fields
	// not set here at zero.
	std::string
	token(rvl_project_t *pr, uint32_t capabilities, int slot)
	{
		auto *t =
		    static_cast<rvl_token_t *>(calloc(1, sizeof(rvl_token_t)));
		EXPECT_TRUE(rvl_sha256_gen(&t->key));
		t->capabilities = capabilities;
		t->project = pr;
		EXPECT_TRUE(rvl_token_cache_insert(t));
		tokens[slot] = t;
		rvl_sha256_string_t text;
		rvl_sha256_to_string(text, &t->key);
		return text;
	}

	// The order follows the dependencies: the universe before its users, the users before their
	// sessions, and root before the projects it owns.
	void
	SetUp() override
	{
		Graph::SetUp();
		api_port();
		rvl_httpd_trusted_reset();
		rvl_config_query_compress = false;
		int64_t u = universe("acme");
		ASSERT_EQ(user("root", u, "rootpass1", true), "");
		ASSERT_EQ(user("mel", u, "melpass12", false, "member"), "");
		ASSERT_EQ(user("gus", u, "guspass12", false, "guest"), "");
		root = session_of("root");
		member_ = session_of("mel");
		guest = session_of("gus");
		p = project(u, "pa");
		q = project(u, "pb");
		ASSERT_NE(p, nullptr);
		ASSERT_NE(q, nullptr);
	}

	void
	TearDown() override
	{
		for (rvl_token_t *t : tokens) {
			if (t != nullptr) {
				// Taken out of the cache before it is freed, or the cache would keep a pointer to
				// released memory. This comes before the graph's own teardown because the tokens
				// point at projects.
				EXPECT_TRUE(rvl_token_cache_remove(t));
				free(t);
			}
		}
		// The deflate test leaves this on after its last case, and a failed assertion may end that
		// test at any case, so it is reset here rather than in the test.
		rvl_config_query_compress = false;
		Graph::TearDown();
	}

	// Commits a row as the object writer would: its transaction id and
	// attributes.
	void
	row(rvl_project_t *pr, uint64_t r, const char *hostname,
	    const char *fingerprint = nullptr)
	{
		// r is both the row's id and its transaction id. A failed ASSERT leaves this helper but
		// not the test that called it, which goes on with the row incomplete.
		rvl_error_t e;
		ASSERT_TRUE(rvl_attribute_store_int(pr, "_tx", r, r, &e));
		if (hostname != nullptr) {
			ASSERT_TRUE(rvl_attribute_store_str(pr, "hostname", r,
			    hostname, (size_t)-1, nullptr, 0, &e));
		}
		if (fingerprint != nullptr) {
			ASSERT_TRUE(rvl_attribute_store_str(pr, "fingerprint",
			    r, fingerprint, (size_t)-1, nullptr, 0, &e))
			    << rvl_error_message(&e);
		}
	}
};

TEST_F(Api, QueryAnswersInItsEnvelope)
{
	row(p, 1, "alpha");
	row(p, 2, "beta");
	row(p, 3, "alpha");
	http_response r = send({"POST", "/api/query?project=pa&token=" + root,
	    "{\"fold\":{\"hostname\":[[\"unique\"]]}}"});
	ASSERT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.header("Content-Type"), "application/json");
	EXPECT_EQ(member(r.body, "_.user"), "\"root\"") << r.body;
	EXPECT_EQ(member(r.body, "_.project"), "\"pa\"");
	EXPECT_EQ(member(r.body, "_.universe"), "\"acme\"");
	EXPECT_EQ(member(r.body, "_.navigation"), "[\"pa\",\"pb\"]");
	// The run time differs from one run to the next, so the check is that it is present.
	EXPECT_NE(member(r.body, "_.runtime"), "");
	EXPECT_EQ(member(r.body, "response.version"), "\"1.0\"");
	// Two distinct hostnames over three rows.
	EXPECT_EQ(member(r.body, "response.values.0.1.0.0"), "2") << r.body;
	EXPECT_EQ(member(r.body, "response.values.0.2"), "3") << r.body;

	// A filterless query selects every committed row.
	r = send({"POST", "/api/query?project=pa&token=" + root,
	    "{\"select\":[\"hostname\"]}"});
	ASSERT_EQ(r.status, 200) << r.body;
	EXPECT_NE(r.body.find("\"alpha\""), std::string::npos) << r.body;
	EXPECT_NE(r.body.find("\"beta\""), std::string::npos) << r.body;
}

// Errors before the run use the numeric envelope and its status; errors of
// the run keep 200 and carry the run's message, escaped.
TEST_F(Api, QueryErrors)
{
	// The first two tokens each lack one thing: `other` has the query right but belongs to pb, and
	// `poster` belongs to pa but lacks the right. `mine` has both and is the one let through, so
	// each 403 has a single cause.
	std::string other = token(q, RVL_TOKEN_C_QUERY_POST, 0);
	std::string poster = token(p, RVL_TOKEN_C_ERROR_POST, 1);
	std::string mine = token(p, RVL_TOKEN_C_QUERY_POST, 2);
	const std::string fold = "{\"fold\":{\"hostname\":[[\"unique\"]]}}";
	// In the unknown project case x%22y decodes to x"y, and the quote has to come back escaped for
	// the body to stay valid JSON. An unknown table is an error of the run in a query, so 200 with
	// code 0, but a parameter error with status 400 in a describe.
	struct {
		const char *name;
		call c;
		int status;
		std::string body; // exact, or "" to check the status only
	} cases[] = {
	    {"GET", {"GET", "/api/query?project=pa&token=" + root, ""}, 405,
	        "{\"error\":{\"code\":32768, \"message\":\"malformed "
	        "request\"}}"},
	    {"no credential", {"POST", "/api/query?project=pa", fold}, 403,
	        "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}"},
	    {"token without query right",
	        {"POST", "/api/query?project=pa&token=" + poster, fold}, 403,
	        "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}"},
	    {"token of another project",
	        {"POST", "/api/query?project=pa&token=" + other, fold}, 403,
	        "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}"},
	    {"token of this project",
	        {"POST", "/api/query?project=pa&token=" + mine, fold}, 200, ""},
	    {"no project", {"POST", "/api/query?token=" + root, fold}, 400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'project'\"}}"},
	    {"unknown project, quoted",
	        {"POST", "/api/query?project=x%22y&token=" + root, fold}, 404,
	        "{\"error\":{\"code\":3, \"message\":\"no such project "
	        "'x\\\"y'\"}}"},
	    {"empty body", {"POST", "/api/query?project=pa&token=" + root, ""},
	        400,
	        "{\"error\":{\"code\":32769, \"message\":\"empty body\"}}"},
	    {"unknown table",
	        {"POST", "/api/query?project=pa&token=" + root,
	            "{\"table\":\"Issues\"}"},
	        200,
	        "{\"error\":{\"message\":\"unknown table "
	        "specified\",\"code\":0}}"},
	    {"not JSON", {"POST", "/api/query?project=pa&token=" + root, "{"},
	        200,
	        "{\"error\":{\"message\":\"parse error: line 1, column 2: "
	        "unexpected end of data\",\"code\":0}}"},
	    {"describe an unknown table",
	        {"POST",
	            "/api/query?project=pa&action=describe&table=x&token=" +
	                root,
	            ""},
	        400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'table'\"}}"},
	};
	for (const auto &c : cases) {
		http_response r = send(c.c);
		EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
		if (!c.body.empty()) {
			EXPECT_EQ(r.body, c.body) << c.name;
		}
	}
}

// A run past its time budget answers with the budget's message; a budget
// of none lets the same query through.
TEST_F(Api, QueryTimeBudget)
{
	// Enough rows that the run is still busy when the tiny budget set below is used up.
	for (uint64_t r = 1; r <= 5000; r++)
		row(p, r, ("host" + std::to_string(r)).c_str());
	const call c = {"POST", "/api/query?project=pa&token=" + root,
	    "{\"select\":[\"hostname\"]}"};
	rvl_rvldb_query_budget_set(1);
	http_response r = send(c);
	// Lifted before anything is checked, so the second request runs without a limit.
	rvl_rvldb_query_budget_set(0);
	EXPECT_EQ(r.status, 200);
	// The code is the platform's ETIMEDOUT, whose number differs between systems, so it is built
	// from the constant instead of being written out.
	EXPECT_EQ(r.body,
	    "{\"error\":{\"message\":\"query time budget exceeded\","
	    "\"code\":" +
	        std::to_string(ETIMEDOUT) + "}}");
	r = send(c);
	EXPECT_EQ(r.status, 200);
	// The last row stored, so finding it shows that the answer was not cut short.
	EXPECT_NE(r.body.find("\"host5000\""), std::string::npos);
	// The budget is shared by the whole process, so later tests need the default back. The
	// setter's unit is a million times finer than the constant's, hence the factor.
	rvl_rvldb_query_budget_set(RVL_RVLDB_QUERY_BUDGET_DEFAULT * 1000000ull);
}

TEST_F(Api, DescribeObjectsAndIssues)
{
	rvl_error_t e;
	// The quotes in this description have to appear escaped in the answer; a raw one would break
	// the JSON parsed below.
	ASSERT_TRUE(rvl_attribute_insert(
	    p, "build", nullptr, "a \"build\" id", "dictionary", &e))
	    << rvl_error_message(&e);
	http_response r = send({"POST",
	    "/api/query?project=pa&action=describe&token=" + root, ""});
	ASSERT_EQ(r.status, 200) << r.body;
	json_object *doc = json_tokener_parse(r.body.c_str()), *d;
	ASSERT_NE(doc, nullptr) << r.body;
	ASSERT_TRUE(json_object_object_get_ex(doc, "describe", &d));
	// A lower bound, so that built-in attributes can be added without touching this test. The
	// issues table further down is held to exactly 6 entries.
	EXPECT_GT(json_object_array_length(d), 70u);
	EXPECT_NE(r.body.find("a \\\"build\\\" id"), std::string::npos);
	json_object_put(doc);

	r = send({"POST",
	    "/api/query?project=pa&action=describe&table=issues&token=" + root,
	    ""});
	ASSERT_EQ(r.status, 200) << r.body;
	doc = json_tokener_parse(r.body.c_str());
	ASSERT_NE(doc, nullptr) << r.body;
	ASSERT_TRUE(json_object_object_get_ex(doc, "describe", &d));
	EXPECT_EQ(json_object_array_length(d), 6u) << r.body;
	json_object_put(doc);
}

TEST_F(Api, LargeAnswersAreDeflatedWhenAskedAndAllowed)
{
	// 2000 hostnames with 120 bytes of padding make 240000 bytes before their digits, which clears
	// the 200000 checked below. The long runs of one letter let the deflated body fall under
	// 131072.
	std::string pad(120, 'h');
	for (uint64_t r = 1; r <= 2000; r++)
		row(p, r, (pad + std::to_string(r)).c_str());
	const call c = {"POST", "/api/query?project=pa&token=" + root,
	    "{\"select\":[\"hostname\"]}",
	    "Accept-Encoding: gzip, deflate\r\n"};
	// Deflating takes both the setting and a client that accepts deflate: the first case lacks the
	// setting, and the third offers gzip alone. The headers in c are replaced by those of the
	// case.
	struct {
		bool compress;
		const char *accept;
		bool deflated;
	} cases[] = {
	    {false, "Accept-Encoding: gzip, deflate\r\n", false},
	    {true, "Accept-Encoding: gzip, deflate\r\n", true},
	    {true, "Accept-Encoding: gzip\r\n", false},
	};
	std::string plain_response;
	for (const auto &k : cases) {
		rvl_config_query_compress = k.compress;
		call x = c;
		x.headers = k.accept;
		http_response r = send(x);
		ASSERT_EQ(r.status, 200);
		std::string body = r.body;
		if (k.deflated) {
			EXPECT_EQ(r.header("Content-Encoding"), "deflate");
			EXPECT_LT(r.body.size(), 131072u);
			body = inflate_all(r.body);
		} else {
			EXPECT_EQ(r.header("Content-Encoding"), "");
		}
		EXPECT_GT(body.size(), 200000u);
		// The comparison leaves out the envelope, since its run time changes between requests. The
		// first case, sent uncompressed, supplies the response that the others must equal.
		std::string response = member(body, "response");
		ASSERT_NE(response, "") << body.substr(0, 200);
		if (plain_response.empty())
			plain_response = response;
		EXPECT_EQ(response, plain_response);
	}
}

TEST_F(Api, SavedQueriesListExecuteAndSave)
{
	row(p, 1, "alpha");
	// One template named "hosts"; the execute request further down finds its result under that
	// name.
	const std::string queries =
	    "{\"hosts\":{\"query\":{\"fold\":{\"hostname\":[[\"unique\"]]}}}}";
	// The actions in this test are written "Save", "LIST" and "execute", and the query as "daily",
	// "DAILY" and "Daily", so the letter case of both has to be ignored for the test to pass.
	auto save = [&](const std::string &session, const std::string &name) {
		return send({"POST", "/api/queries?token=" + session,
		    "{\"action\":\"Save\",\"form\":{\"project\":\"pa\","
		    "\"name\":\"" +
		        name + "\",\"queries\":" + queries + "}}"});
	};
	http_response r = save(member_, "daily");
	ASSERT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body, "{\"status\":\"ok\"}");

	// The names of 512 and 513 bytes sit on either side of the length limit. A guest is refused
	// with status 500 and code 65536, unlike the 400 that a bad parameter gets.
	struct {
		const char *name;
		std::string session, query_name;
		int status;
		std::string body;
	} saves[] = {
	    {"guest", guest, "g", 500,
	        "{\"error\":{\"code\":65536, \"message\":\"permission "
	        "denied\"}}"},
	    {"a second name", member_, "other", 200, "{\"status\":\"ok\"}"},
	    {"512-byte name", member_, std::string(512, 'n'), 200,
	        "{\"status\":\"ok\"}"},
	    {"513-byte name", member_, std::string(513, 'n'), 400,
	        "{\"error\":{\"code\":32768, \"message\":\"query name length "
	        "maximum of RVL_QUERY_NAME_MAX_LEN exceeded.\"}}"},
	    {"superuser over a member's query", root, "DAILY", 200,
	        "{\"status\":\"ok\"}"},
	};
	for (const auto &s : saves) {
		r = save(s.session, s.query_name);
		EXPECT_EQ(r.status, s.status) << s.name << ": " << r.body;
		EXPECT_EQ(r.body, s.body) << s.name;
	}
	// Saving over a query replaces its templates and keeps its owner:
	// the member may still save over it, another member may not.
	r = save(member_, "Daily");
	EXPECT_EQ(r.status, 200) << r.body;
	// A second member of the same universe, created here because the fixture has just one. Same
	// role, different user: what the refusal below depends on is ownership.
	ASSERT_EQ(user("max", rvl_universe_get("acme")->id, "maxpass12", false,
	              "member"),
	    "");
	r = save(session_of("max"), "daily");
	EXPECT_EQ(r.status, 500) << r.body;
	EXPECT_EQ(member(r.body, "error.message"), "\"permission denied\"");

	r = send({"POST", "/api/queries?token=" + member_,
	    "{\"action\":\"LIST\",\"form\":{\"project\":\"pa\",\"extended\":"
	    "true}}"});
	ASSERT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(member(r.body, "status"), "\"ok\"");
	json_object *doc = json_tokener_parse(r.body.c_str()), *list;
	ASSERT_NE(doc, nullptr) << r.body;
	ASSERT_TRUE(json_object_object_get_ex(
	    json_object_object_get(doc, "response"), "pa", &list));
	// Three names were stored: "daily", "other" and the one of 512 bytes. "DAILY" and "Daily" went
	// over the first, and the saves by the guest, by max and under 513 bytes left nothing behind.
	EXPECT_EQ(json_object_array_length(list), 3u) << r.body;
	// Each lists its owner by name: the member who saved it first, the
	// superuser's save over "daily" included.
	for (size_t i = 0; i < json_object_array_length(list); i++) {
		json_object *owner = nullptr;
		ASSERT_TRUE(json_object_object_get_ex(
		    json_object_array_get_idx(list, i), "owner", &owner))
		    << r.body;
		EXPECT_STREQ(json_object_get_string(owner), "mel") << r.body;
	}
	json_object_put(doc);

	r = send({"POST", "/api/queries?token=" + member_,
	    "{\"action\":\"execute\",\"form\":{\"project\":\"pa\",\"query\":"
	    "\"daily\"}}"});
	ASSERT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(member(r.body, "response._.user"), "\"mel\"") << r.body;
	// The third number of the fold's result is its row count, and a single row was committed at
	// the start.
	EXPECT_EQ(
	    member(r.body, "response.queries.hosts.result.values.0.2"), "1")
	    << r.body;

	struct {
		const char *name;
		std::string body;
		int status;
		std::string answer;
	} refused[] = {
	    {"unknown query",
	        "{\"action\":\"execute\",\"form\":{\"project\":\"pa\","
	        "\"query\":\"none\"}}",
	        400,
	        "{\"error\":{\"code\":32771, \"message\":\"query not "
	        "found\"}}"},
	    {"queries as a string",
	        "{\"action\":\"save\",\"form\":{\"project\":\"pa\",\"name\":"
	        "\"a\",\"queries\":\"x\"}}",
	        400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'form'\"}}"},
	    {"unknown action", "{\"action\":\"drop\",\"form\":{}}", 400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'action'\"}}"},
	    {"not an object", "[1]", 400,
	        "{\"error\":{\"code\":32768, \"message\":\"malformed "
	        "request\"}}"},
	    {"empty metadata",
	        "{\"action\":\"save\",\"form\":{\"project\":\"pa\",\"name\":"
	        "\"a\",\"metadata\":\"\",\"queries\":{}}}",
	        400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'form'\"}}"},
	    {"unknown project",
	        "{\"action\":\"list\",\"form\":{\"project\":\"zz\"}}", 404,
	        "{\"error\":{\"code\":3, \"message\":\"no such project "
	        "'zz'\"}}"},
	};
	// Sent with the member's session, which may save, list and execute in this project, so each
	// refusal comes from the request and not from a lack of rights.
	for (const auto &c : refused) {
		r = send({"POST", "/api/queries?token=" + member_, c.body});
		EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
		EXPECT_EQ(r.body, c.answer) << c.name;
	}
	// Sessions only: the loopback override does not reach saved queries.
	r = send({"POST", "/api/queries",
	    "{\"action\":\"list\",\"form\":{\"project\":\"pa\"}}", "",
	    "127.0.0.1"});
	EXPECT_EQ(r.status, 403) << r.body;
}

TEST_F(Api, IssueChangesByFingerprint)
{
	// Each fingerprint stored with a row gives the project an issue that the requests below can
	// name.
	row(p, 1, "a", "f1");
	row(p, 2, "a", "f2");
	auto post = [&](const std::string &session, const std::string &body) {
		return send({"POST", "/api/issue?token=" + session, body});
	};
	// Guests read issues but do not change them.
	http_response r = post(guest,
	    "{\"project\":\"pa\",\"fingerprint\":[\"f1\"],\"state\":"
	    "\"muted\"}");
	EXPECT_EQ(r.status, 403) << r.body;

	r = post(member_,
	    "{\"project\":\"pa\",\"fingerprint\":[\"f1\",null,\"\","
	    "\"f2\",\"nope\"],\"state\":\"in-progress\"}");
	ASSERT_EQ(r.status, 200) << r.body;
	// The null and the empty string in the list are passed over without a result of their own, so
	// f1 is result 0, f2 is result 1 and "nope" is result 2.
	EXPECT_EQ(
	    member(r.body, "results.0.error"), "\"The issue must be assigned\"")
	    << r.body;
	EXPECT_EQ(
	    member(r.body, "results.2.error"), "\"no such fingerprint found\"")
	    << r.body;
	EXPECT_EQ(member(r.body, "results.2.fingerprint"), "\"nope\"");

	// A ticket whose texts hold quotes and backslashes comes back whole.
	r = post(member_,
	    "{\"project\":\"pa\",\"fingerprint\":[\"f1\"],"
	    "\"ticket\":{\"value\":[{\"watcher\":\"jira\",\"short\":\"J-"
	    "\\\"1\","
	    "\"url\":\"http://j/a\\\\b\"}]},\"tags\":{\"action\":\"set\","
	    "\"value\":\"crash ui\"},\"publish\":false}");
	ASSERT_EQ(r.status, 200) << r.body;
	// An empty string here means that the result has no error member.
	EXPECT_EQ(member(r.body, "results.0.error"), "") << r.body;
	// The rendered "ticket" is the stored text, quotes escaped once more.
	json_object *doc =
	    json_tokener_parse(member(r.body, "results.0.ticket").c_str());
	ASSERT_NE(doc, nullptr) << r.body;
	std::string stored = json_object_get_string(doc), plain;
	json_object_put(doc);
	// Drops the one backslash directly in front of each quote and keeps the others: \" becomes ",
	// while \\" becomes \", the escape that the inner JSON needs around J-"1. The backslashes in
	// a\\b are not followed by a quote and stay as they are.
	for (size_t i = 0; i < stored.size(); i++) {
		if (!(stored[i] == '\\' && i + 1 < stored.size() &&
		        stored[i + 1] == '"'))
			plain += stored[i];
	}
	EXPECT_EQ(member(plain, "0.short"), "\"J-\\\"1\"") << plain;
	// json-c writes each slash as \/ in its plain format, so the expected text has them escaped
	// although the request did not.
	EXPECT_EQ(member(plain, "0.url"), "\"http:\\/\\/j\\/a\\\\b\"") << plain;
	// Read back with the guest's session, which was refused the change above but may read the
	// issue.
	r = send(
	    {"GET", "/api/issue?project=pa&fingerprint=f1&token=" + guest, ""});
	ASSERT_EQ(r.status, 200) << r.body;
	EXPECT_NE(r.body.find("crash"), std::string::npos) << r.body;
	EXPECT_NE(r.body.find("in-progress"), std::string::npos) << r.body;

	r = post(member_,
	    "{\"project\":\"pa\",\"fingerprint\":[\"f1\"],"
	    "\"tags\":{\"action\":\"reset\"},\"publish\":false}");
	ASSERT_EQ(r.status, 200) << r.body;
	// The answer to the reset already shows the issue without the tag, so no further GET is
	// needed.
	EXPECT_EQ(r.body.find("crash"), std::string::npos) << r.body;

	// Where a case has a fingerprint list it is empty, so the parameters are checked even with no
	// issue to change. A wrong type is not reported in one uniform way: a state that is a number
	// counts as missing, code 32770, while an empty state, or a tags value of null, is invalid,
	// code 32771.
	struct {
		const char *name;
		std::string body;
		int status;
		std::string answer;
	} refused[] = {
	    {"publish not a boolean",
	        "{\"project\":\"pa\",\"fingerprint\":[],\"publish\":\"yes\"}",
	        400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'publish'\"}}"},
	    {"no project", "{\"fingerprint\":[]}", 400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'project'\"}}"},
	    {"unknown project", "{\"project\":\"zz\",\"fingerprint\":[]}", 404,
	        "{\"error\":{\"code\":3, \"message\":\"no such project "
	        "'zz'\"}}"},
	    {"tags without action",
	        "{\"project\":\"pa\",\"fingerprint\":[],\"tags\":{}}", 400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'tags.action'\"}}"},
	    {"ticket value not an array",
	        "{\"project\":\"pa\",\"fingerprint\":[],\"ticket\":{\"value\":{"
	        "}}}",
	        400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'ticket.value'\"}}"},
	    {"state not a string",
	        "{\"project\":\"pa\",\"fingerprint\":[],\"state\":1}", 400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'state'\"}}"},
	    {"state empty",
	        "{\"project\":\"pa\",\"fingerprint\":[],\"state\":\"\"}", 400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'state'\"}}"},
	    {"tags not an object",
	        "{\"project\":\"pa\",\"fingerprint\":[],\"tags\":[]}", 400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'tags'\"}}"},
	    {"tags action not a string",
	        "{\"project\":\"pa\",\"fingerprint\":[],\"tags\":{"
	        "\"action\":null}}",
	        400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'tags.action'\"}}"},
	    {"tags without value",
	        "{\"project\":\"pa\",\"fingerprint\":[],\"tags\":{"
	        "\"action\":\"union\"}}",
	        400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'tags.value'\"}}"},
	    {"tags value not a string",
	        "{\"project\":\"pa\",\"fingerprint\":[],\"tags\":{"
	        "\"action\":\"union\",\"value\":null}}",
	        400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'tags.value'\"}}"},
	    {"ticket without value",
	        "{\"project\":\"pa\",\"fingerprint\":[],\"ticket\":{"
	        "\"action\":\"union\"}}",
	        400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'ticket.value'\"}}"},
	    {"no fingerprint", "{\"project\":\"pa\"}", 400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'fingerprint'\"}}"},
	    {"not JSON", "{", 400,
	        "{\"error\":{\"code\":32768, \"message\":\"json parse "
	        "error\"}}"},
	};
	for (const auto &c : refused) {
		r = post(member_, c.body);
		EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
		EXPECT_EQ(r.body, c.answer) << c.name;
	}
	// Guests may read issues, so this 404 comes from the project's name and not from the session.
	r = send(
	    {"GET", "/api/issue?project=zz&fingerprint=f1&token=" + guest, ""});
	EXPECT_EQ(r.status, 404) << r.body;
}

} // namespace
