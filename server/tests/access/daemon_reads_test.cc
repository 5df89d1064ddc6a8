// Every console route that reads, tried on the real ravlend by every kind
// of caller: nobody, a project's own API token, another tenant's, a guest, a
// member, a member of another tenant, an administrator and the superuser.
// A caller reads only where a check grants it, and no answer carries
// anything of a tenant the caller is not in.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../ravlend_process.h"
#include "daemon_http.h"
#include "hex.h"

namespace reads_test {

using namespace access_test;

const char kPassword[] = "Reads-Passw0rd";
const char kJson[] = "Content-Type: application/json\r\n";
// A report whose uuid ends in $n.
const char kCrash[] =
    "{\"uuid\":\"7c1e0d2a-5f3b-4a6c-8d9e-$n\","
    "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"11\","
    "\"agent\":\"test\",\"agentVersion\":\"1\",\"mainThread\":\"1\","
    "\"threads\":{\"1\":{\"name\":\"main\",\"stack\":[{\"funcName\":\"f\"}]}}}";
const char kAlphaUuid[] = "a1a1a1a1a1a1", kBetaUuid[] = "b2b2b2b2b2b2";

// Roles in the order that grants more.
enum level { NOBODY, GUEST, MEMBER, ADMIN, SUPERUSER };

struct requester {
	std::string kind;
	level role;
	bool in_alpha, in_beta; // a user, or the token, of that tenant
	bool token;             // an API token of its project
	std::string headers;    // the credential as sent
	std::string credential; // its text, "" for none
	std::string from = kOutside; // the peer's address
};

// A read of something of alpha's. "$credential" in the body is the
// requester's credential text, "$obj" alpha's report, "$bobj" beta's.
struct read_route {
	const char *name, *method, *path, *body, *content_type;
	// Who is answered 200: nullptr when the route answers everyone
	// something (then only what the body holds is checked).
	std::function<bool(const requester &)> granted;
	// Text only a granted answer holds ("" for none).
	const char *shows;
};

std::string
user(const std::string &name, int universe, const char *role,
    bool superuser = false)
{
	return user_action(name, universe, role, kPassword, superuser);
}

// The body without blanks, so that a marker matches however the JSON is
// laid out.
std::string
compact(const std::string &body)
{
	std::string out;
	for (char c : body)
		if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
			out += c;
	return out;
}

// What of a tenant a reply could carry that the request did not name: its
// universe as a bootstrap document or a listing names it, a project no
// request names, its report's uuid.
std::vector<std::string>
markers(const std::string &universe, const std::string &hidden_project,
    const std::string &uuid_end)
{
	return {"\"name\":\"" + universe + "\"", "\"" + universe + "\":{",
	    hidden_project, uuid_end};
}

// A cast made from loopback: n actions, every one done.
::testing::AssertionResult
all_made(const http_response &r, size_t n)
{
	auto outcomes = mox_outcomes(r);
	if (outcomes.size() != n)
		return ::testing::AssertionFailure() << r.body;
	for (const auto &[code, text] : outcomes)
		if (code != 0)
			return ::testing::AssertionFailure()
			    << text << " " << r.body;
	return ::testing::AssertionSuccess();
}

TEST(DaemonReads, EveryReadingRouteEveryRequester)
{
	scratch_dir dir;
	ravlend_process server(default_config(dir, ", \"restrict_get\": true"));
	const uint16_t web = server.console_port(120000);
	const uint16_t admin = server.admin_port(120000);
	const uint16_t post = server.submission_port(120000);
	ASSERT_NE(web, 0) << server.err();
	ASSERT_NE(admin, 0) << server.err();
	ASSERT_NE(post, 0) << server.err();
	ASSERT_EQ(is_configured(web), "0");

	// alpha: root (superuser), ada (administrator), mia (member), gus
	// (guest), projects palpha (read by every route) and pahidden;
	// beta: bo (member), projects pbeta and pbhidden. An API token of
	// palpha and of pbeta with every capability; a report in each.
	http_response r = mox(admin,
	    std::string("[") +
	        R"({"action":"create","type":"configuration/universe","object":{"name":"alpha"}},)"
	        R"({"action":"create","type":"configuration/universe","object":{"name":"beta"}},)" +
	        user("root", 1, "admin", true) + "," +
	        user("ada", 1, "admin") + "," + user("mia", 1, "member") +
	        "," + user("gus", 1, "guest") + "," +
	        user("bo", 2, "member") + "," +
	        R"({"action":"create","type":"configuration/project","object":{"name":"palpha","universe":1,"owner":1}},)"
	        R"({"action":"create","type":"configuration/project","object":{"name":"pbeta","universe":2,"owner":5}},)"
	        R"({"action":"create","type":"configuration/project","object":{"name":"pahidden","universe":1,"owner":1}},)"
	        R"({"action":"create","type":"configuration/project","object":{"name":"pbhidden","universe":2,"owner":5}},)"
	        R"({"action":"create","type":"configuration/api_token","object":{"id":"00","project":1,"owner":1,)"
	        R"("capabilities":"error:post symbol:post query:post object:get sync:post"}},)"
	        R"({"action":"create","type":"configuration/api_token","object":{"id":"00","project":2,"owner":5,)"
	        R"("capabilities":"error:post symbol:post query:post object:get sync:post"}}])",
	    "", "");
	ASSERT_TRUE(all_made(r, 13));
	const std::string alpha_token = mox_result(r, 11, "id"),
	                  beta_token = mox_result(r, 12, "id");
	ASSERT_EQ(alpha_token.size(), 64u) << r.body;
	ASSERT_EQ(beta_token.size(), 64u) << r.body;

	auto submit = [&](const std::string &token, const char *uuid_end) {
		http_response made = request(post, "POST",
		    "/post?format=json&sync=1&token=" + token,
		    replace_all(kCrash, "$n", uuid_end), kJson, "");
		EXPECT_EQ(made.status, 200) << made.body;
		return made.status == 200
		    ? unquote(json_doc(made.body).at("object"))
		    : std::string();
	};
	const std::string object = submit(alpha_token, kAlphaUuid);
	const std::string beta_object = submit(beta_token, kBetaUuid);
	ASSERT_FALSE(object.empty());
	ASSERT_FALSE(beta_object.empty());

	auto header = [](const std::string &credential) {
		return "X-Ravlen-Token: " + credential + "\r\n";
	};
	std::vector<requester> who;
	who.push_back({"nobody", NOBODY, false, false, false, "", ""});
	who.push_back({"the project's API token", NOBODY, true, false, true,
	    header(alpha_token), alpha_token});
	who.push_back({"another tenant's API token", NOBODY, false, true,
	    true, header(beta_token), beta_token});
	struct {
		const char *kind, *universe, *name;
		level role;
		bool in_alpha;
	} const users[] = {
	    {"a guest", "alpha", "gus", GUEST, true},
	    {"a member", "alpha", "mia", MEMBER, true},
	    {"a member of another tenant", "beta", "bo", MEMBER, false},
	    {"an administrator", "alpha", "ada", ADMIN, true},
	    {"the superuser", "alpha", "root", SUPERUSER, true},
	};
	for (const auto &u : users) {
		std::string s = login(web, u.universe, u.name, kPassword);
		ASSERT_EQ(s.size(), 32u) << u.name;
		who.push_back({u.kind, u.role, u.in_alpha,
		    !u.in_alpha || u.role == SUPERUSER, false, header(s), s});
	}
	// A session is its user's wherever it is sent from: a trusted
	// address adds nothing to it.
	{
		std::string s = login(web, "alpha", "gus", kPassword);
		ASSERT_EQ(s.size(), 32u);
		who.push_back({"a guest on a trusted address", GUEST, true,
		    false, false, header(s), s, ""});
	}

	// A user of alpha at the role or above; a token of alpha's project
	// too where the route takes one.
	auto alpha_user = [](level role) {
		return [role](const requester &q) {
			return q.in_alpha && !q.token && q.role >= role;
		};
	};
	auto alpha_any = [](level role) {
		return [role](const requester &q) {
			return q.in_alpha && (q.token || q.role >= role);
		};
	};
	auto nobody = [](const requester &) { return false; };

	const read_route routes[] = {
	    // Downloads are restricted: a guest reads the rendering only.
	    {"download an object", "GET",
	        "/api/get?universe=alpha&project=palpha&object=$obj", "",
	        nullptr, alpha_user(MEMBER), kAlphaUuid},
	    {"download an object's rendering", "GET",
	        "/api/get?universe=alpha&project=palpha&object=$obj"
	        "&resource=json.gz",
	        "", nullptr, alpha_any(GUEST), ""},
	    {"download another project's object through this one", "GET",
	        "/api/get?universe=alpha&project=palpha&object=$bobj", "",
	        nullptr, nullptr, ""},
	    {"download an object of beta's naming alpha's universe", "GET",
	        "/api/get?universe=alpha&project=pbeta&object=$bobj", "",
	        nullptr, nobody, ""},
	    {"list an object's attachments", "GET",
	        "/api/list?universe=alpha&project=palpha&object=$obj", "",
	        nullptr, alpha_user(GUEST), "\"attachments\""},
	    {"list another project's object's attachments", "GET",
	        "/api/list?universe=alpha&project=pbeta&object=$bobj", "",
	        nullptr, nobody, ""},
	    {"query a project", "POST",
	        "/api/query?universe=alpha&project=palpha", "{}", kJson,
	        alpha_any(GUEST), ""},
	    {"query another project of the universe", "POST",
	        "/api/query?universe=alpha&project=pahidden", "{}", kJson,
	        alpha_user(GUEST), ""},
	    {"download an object naming another project of the universe",
	        "GET",
	        "/api/get?universe=alpha&project=pahidden&object=$obj"
	        "&resource=json.gz",
	        "", nullptr, nobody, ""},
	    {"query another universe's project", "POST",
	        "/api/query?universe=alpha&project=pbeta", "{}", kJson,
	        nobody, ""},
	    {"list saved queries", "POST", "/api/queries?universe=alpha",
	        R"({"action":"list","form":{"project":"palpha"}})", kJson,
	        alpha_user(GUEST), ""},
	    {"read indexing progress", "GET", "/api/progress?universe=alpha",
	        "", nullptr, alpha_user(GUEST), "pahidden"},
	    {"list symbol archives", "POST",
	        "/api/symfile?universe=alpha&project=palpha", "", kJson,
	        alpha_user(GUEST), ""},
	    {"read grouping rules", "GET",
	        "/api/callstack?action=get&universe=alpha&project=palpha", "",
	        nullptr, alpha_user(GUEST), "rulesets"},
	    {"read submission limits", "GET", "/api/limits?universe=alpha",
	        "", nullptr, nullptr, ""},
	    {"read metrics", "GET", "/api/metrics", "", nullptr, nullptr, ""},
	    // Who logged in from where, and what changed: an
	    // administrator's.
	    {"read the audit log", "POST", "/api/control/audit?universe=alpha",
	        R"({"action":"extract","form":{"universe":"alpha"}})", kJson,
	        alpha_user(ADMIN), "\"log\""},
	    {"read the audit log of the request's universe", "POST",
	        "/api/control/audit?universe=alpha", R"({"action":"extract"})",
	        kJson, alpha_user(ADMIN), "\"log\""},
	    {"list histograms", "POST",
	        "/api/control/histogram?universe=alpha",
	        R"({"action":"list"})", kJson, nullptr, ""},
	    {"read the session", "GET", "/api/session?universe=alpha", "",
	        nullptr, nullptr, ""},
	    {"list the sessions of every user", "GET",
	        "/api/session?scope=global", "", nullptr, alpha_user(ADMIN),
	        "\"active\""},
	    {"read a token's buckets", "GET",
	        "/api/bucket?universe=alpha&api_token=$atoken", "", nullptr,
	        alpha_user(GUEST), "\"buckets\""},
	    {"read another tenant's token's buckets", "GET",
	        "/api/bucket?universe=alpha&api_token=$btoken", "", nullptr,
	        [](const requester &q) {
		        return q.in_beta && !q.token && q.role >= GUEST;
	        },
	        "\"buckets\""},
	    // Answered to everyone: the reloads the caller may see.
	    {"read the reload status of a project", "POST", "/api/control",
	        R"({"token":"$credential","action":"status",)"
	        R"("universe":"alpha","project":"palpha"})",
	        kJson, nullptr, ""},
	    {"read the indexing status of a universe", "POST", "/api/control",
	        R"({"token":"$credential","action":"rpstatus",)"
	        R"("universe":"alpha"})",
	        kJson, alpha_user(ADMIN), ""},
	    {"read the indexing status of every universe", "POST",
	        "/api/control", R"({"token":"$credential","action":"rpstatus"})",
	        kJson, alpha_user(SUPERUSER), ""},
	    {"read a project's sampling", "POST", "/api/sampling",
	        R"({"token":"$credential","action":"status",)"
	        R"("fingerprints":["ab"],"universe":"alpha","project":"palpha"})",
	        kJson, alpha_user(MEMBER), ""},
	    {"describe workflows", "GET", "/api/workflow/describe", "",
	        nullptr, nullptr, ""},
	    {"read the bootstrap document", "GET", "/api/config?universe=alpha",
	        "", nullptr, nullptr, ""},
	    {"log in again to alpha with the session", "POST",
	        "/api/login?universe=alpha", "token=$credential", kForm,
	        nullptr, ""},
	    {"log in again to beta with the session", "POST",
	        "/api/login?universe=beta", "token=$credential", kForm,
	        nullptr, ""},
	    {"read the console page", "GET", "/?universe=alpha", "", nullptr,
	        nullptr, ""},
	};

	const auto alpha = markers("alpha", "pahidden", kAlphaUuid),
	           beta = markers("beta", "pbhidden", kBetaUuid);
	for (const read_route &rt : routes) {
		for (const requester &q : who) {
			std::string body =
			    replace_all(rt.body, "$credential", q.credential);
			std::string path = replace_all(rt.path, "$obj", object);
			path = replace_all(path, "$bobj", beta_object);
			path = replace_all(path, "$atoken", alpha_token);
			path = replace_all(path, "$btoken", beta_token);
			std::string headers = q.headers;
			if (rt.content_type != nullptr)
				headers += rt.content_type;
			http_response got =
			    request(web, rt.method, path, body, headers, q.from);
			std::string seen = compact(got.body);
			std::string what = std::string(rt.name) + " by " +
			    q.kind + ": " + std::to_string(got.status) + " " +
			    got.body.substr(0, 600);
			if (rt.granted != nullptr) {
				bool granted = rt.granted(q);
				EXPECT_EQ(got.status == 200, granted) << what;
				if (granted && *rt.shows != '\0') {
					EXPECT_NE(seen.find(rt.shows),
					    std::string::npos)
					    << what;
				}
			}
			// What the request names itself is no leak.
			auto named = [&](const std::string &m) {
				return path.find(m) != std::string::npos ||
				    body.find(m) != std::string::npos;
			};
			for (const std::string &m : alpha) {
				if (!q.in_alpha && !named(m)) {
					EXPECT_EQ(seen.find(m),
					    std::string::npos)
					    << m << " in " << what;
				}
			}
			// A token reads its own project only.
			if (q.token && !named("pahidden")) {
				EXPECT_EQ(seen.find(q.in_alpha ? "pahidden"
				                               : "pbhidden"),
				    std::string::npos)
				    << what;
			}
			for (const std::string &m : beta) {
				if (!q.in_beta && !named(m)) {
					EXPECT_EQ(seen.find(m),
					    std::string::npos)
					    << m << " in " << what;
				}
			}
		}
	}

	// Another tenant's token learns nothing of alpha's projects: one
	// that exists is answered as one that does not.
	for (const char *route : {"GET /api/get?universe=alpha&object=1&"
	                          "resource=json.gz&project=",
	         "POST /api/query?universe=alpha&project="}) {
		std::string line = route;
		std::string method = line.substr(0, line.find(' '));
		std::string path = line.substr(line.find(' ') + 1);
		std::string body = method == "POST" ? "{}" : "";
		http_response there = request(web, method, path + "pahidden",
		    body, header(beta_token) + kJson);
		http_response not_there = request(web, method, path + "nosuch",
		    body, header(beta_token) + kJson);
		EXPECT_NE(there.status, 200) << there.body;
		EXPECT_EQ(there.status, not_there.status) << route;
		EXPECT_EQ(replace_all(there.body, "pahidden", "nosuch"),
		    not_there.body)
		    << route;
	}
	EXPECT_EQ(server.stop().status, 0);
}

} // namespace reads_test

namespace reads_test {

// Nobody learns from an answer whether a universe they are not in exists,
// nor what it holds: every route that takes a universe or project name
// answers another tenant's universe, with a project it holds or not, as
// a universe that does not exist (status, code and text), to every
// requester that is not in it: nobody, another tenant's API token, guest,
// member and administrator.
TEST(DaemonReads, AnotherTenantsUniverseIsAnsweredAsNone)
{
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	const uint16_t web = server.console_port(120000);
	const uint16_t admin = server.admin_port(120000);
	const uint16_t post = server.submission_port(120000);
	ASSERT_NE(web, 0) << server.err();
	ASSERT_NE(admin, 0) << server.err();
	ASSERT_NE(post, 0) << server.err();
	// Before the loader is done every store route answers 503 alike.
	ASSERT_TRUE(server.wait_for("Loader complete.\n", 120000));

	http_response r = mox(admin,
	    std::string("[") +
	        R"({"action":"create","type":"configuration/universe","object":{"name":"alpha"}},)"
	        R"({"action":"create","type":"configuration/universe","object":{"name":"beta"}},)" +
	        user("root", 1, "admin", true) + "," + user("bo", 2, "member") +
	        "," + user("gia", 2, "guest") + "," + user("bea", 2, "admin") +
	        "," +
	        R"({"action":"create","type":"configuration/project","object":{"name":"palpha","universe":1,"owner":1}},)"
	        R"({"action":"create","type":"configuration/project","object":{"name":"pbeta","universe":2,"owner":2}},)"
	        R"({"action":"create","type":"configuration/api_token","object":{"id":"00","project":2,"owner":2,)"
	        R"("capabilities":"error:post symbol:post query:post object:get sync:post"}}])",
	    "", "");
	ASSERT_TRUE(all_made(r, 9));
	const std::string beta_token = mox_result(r, 8, "id");
	ASSERT_EQ(beta_token.size(), 64u) << r.body;

	auto header = [](const std::string &credential) {
		return credential.empty()
		    ? std::string()
		    : "X-Ravlen-Token: " + credential + "\r\n";
	};
	std::vector<std::pair<std::string, std::string>> who = {
	    {"nobody", ""}, {"another tenant's API token", beta_token}};
	for (const char *name : {"gia", "bo", "bea"}) {
		std::string s = login(web, "beta", name, kPassword);
		ASSERT_EQ(s.size(), 32u) << name;
		who.push_back({std::string("another tenant's ") +
		        (name[1] == 'i'          ? "guest"
		                : name[1] == 'o' ? "member"
		                                 : "administrator"),
		    s});
	}

	// "$u" stands for the universe, "$p" for the project, "$t" for the
	// requester's credential.
	enum listener { WEB, ADMIN, POST };
	struct route {
		listener on;
		const char *method, *path, *body, *content_type;
	} const routes[] = {
	    {WEB, "GET", "/api/get?universe=$u&project=$p&object=1", "", kJson},
	    {WEB, "GET",
	        "/api/get?universe=$u&project=$p&object=1&resource=json.gz", "",
	        kJson},
	    {WEB, "GET", "/api/list?universe=$u&project=$p&object=1", "",
	        kJson},
	    {WEB, "POST", "/api/query?universe=$u&project=$p", "{}", kJson},
	    {WEB, "POST", "/api/queries?universe=$u",
	        R"({"action":"list","form":{"project":"$p"}})", kJson},
	    {WEB, "POST", "/api/symfile?universe=$u&project=$p", "", kJson},
	    {WEB, "GET", "/api/callstack?action=get&universe=$u&project=$p", "",
	        kJson},
	    {WEB, "POST",
	        "/api/callstack?action=evaluate&universe=$u&project=$p", "{}",
	        kJson},
	    {WEB, "POST", "/api/delete?universe=$u",
	        R"({"project":"$p","objects":["1"],"sync":true})", kJson},
	    {WEB, "POST", "/api/issue?universe=$u",
	        R"({"project":"$p","fingerprint":["ab"],)"
	        R"("tags":{"action":"set","value":"t"}})",
	        kJson},
	    {WEB, "POST", "/api/workflow?universe=$u&project=$p&watcher=w",
	        R"({"type":"create"})", kJson},
	    {WEB, "POST", "/api/sampling",
	        R"({"token":"$t","action":"status","fingerprints":["ab"],)"
	        R"("universe":"$u","project":"$p"})",
	        kJson},
	    {WEB, "POST", "/api/sampling",
	        R"({"token":"$t","action":"status","universe":"$u"})", kJson},
	    {WEB, "POST", "/api/sampling",
	        R"({"token":"$t","action":"reset","universe":"$u",)"
	        R"("project":"$p"})",
	        kJson},
	    {WEB, "POST", "/api/control",
	        R"({"token":"$t","action":"status","universe":"$u",)"
	        R"("project":"$p"})",
	        kJson},
	    {WEB, "POST", "/api/control",
	        R"({"token":"$t","action":"status","universe":"$u"})", kJson},
	    {WEB, "POST", "/api/control",
	        R"({"token":"$t","action":"rpstatus","universe":"$u"})", kJson},
	    {WEB, "POST", "/api/control",
	        R"({"token":"$t","action":"rpstatus","universe":"$u",)"
	        R"("project":"$p"})",
	        kJson},
	    {WEB, "POST", "/api/control",
	        R"({"token":"$t","action":"reload","universe":"$u",)"
	        R"("project":"$p","first":"1","last":"1"})",
	        kJson},
	    {WEB, "GET", "/api/limits?universe=$u", "", kJson},
	    {WEB, "POST", "/api/control/histogram?universe=$u",
	        R"({"action":"list"})", kJson},
	    {WEB, "POST", "/api/control/histogram?universe=$u",
	        R"({"action":"extract","form":{}})", kJson},
	    {WEB, "POST", "/api/control/audit?universe=$u",
	        R"({"action":"extract"})", kJson},
	    {WEB, "POST", "/api/control/audit?universe=$u",
	        R"({"action":"extract","form":{"universe":"$u"}})", kJson},
	    {WEB, "POST", "/api/control/security?universe=$u",
	        R"({"action":"reactivate","form":{"username":"bo"}})", kJson},
	    {WEB, "GET", "/api/progress?universe=$u", "", kJson},
	    {WEB, "POST", "/api/report?universe=$u",
	        R"({"action":"send","form":{"rcpt":"a@x.test","id":1}})",
	        kJson},
	    {WEB, "POST", "/api/reset?universe=$u&username=bo", "", kJson},
	    {WEB, "POST", "/api/login?universe=$u",
	        "username=bo&password=Reads-Passw0rd", kForm},
	    {WEB, "POST", "/api/login?universe=$u", "token=$t", kForm},
	    {WEB, "GET", "/api/config?universe=$u", "", kJson},
	    {WEB, "POST", "/api/saml?universe=$u",
	        R"({"action":"login","form":{"email":"bo@x.test"}})", kJson},
	    {WEB, "GET", "/api/bucket?universe=$u&api_token=$t", "", kJson},
	    {WEB, "GET", "/?universe=$u", "", kJson},
	    {ADMIN, "GET", "/api/config?universe=$u", "", kJson},
	    {ADMIN, "POST", "/login?universe=$u",
	        "username=bo&password=Reads-Passw0rd", kForm},
	    {POST, "POST", "/api/post?universe=$u&project=$p&token=$t",
	        R"({"uuid":"7c1e0d2a-5f3b-4a6c-8d9e-c3c3c3c3c3c3"})", kJson},
	};
	const uint16_t ports[] = {web, admin, post};
	const char *const listeners[] = {
	    "console", "administration", "submission"};
	// The universe and project asked for, and what stands for them in
	// the answers compared.
	const std::pair<const char *, const char *> asked[] = {
	    {"alpha", "palpha"}, {"alpha", "nosuchp"}, {"zeta", "palpha"}};
	for (const route &rt : routes) {
		for (const auto &[kind, credential] : who) {
			std::string first;
			for (const auto &[u, p] : asked) {
				auto fill = [&](std::string s) {
					s = replace_all(s, "$u", u);
					s = replace_all(s, "$p", p);
					return replace_all(s, "$t", credential);
				};
				std::string path = fill(rt.path);
				http_response got = request(ports[rt.on],
				    rt.method, path, fill(rt.body),
				    header(credential) + rt.content_type);
				std::string seen = replace_all(
				    replace_all(got.body, p, "PROJECT"), u,
				    "UNIVERSE");
				seen = std::to_string(got.status) + " " + seen;
				if (first.empty())
					first = seen;
				else
					EXPECT_EQ(seen, first)
					    << rt.method << " " << rt.path
					    << " " << rt.body << " on the "
					    << listeners[rt.on]
					    << " listener by " << kind;
			}
		}
	}
	EXPECT_EQ(server.stop().status, 0);
}

} // namespace reads_test
