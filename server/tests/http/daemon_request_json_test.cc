// Type confusion in request bodies on the real ravlend: for every console
// route that reads a JSON body, and for every configuration type's JSON
// columns through api/mox, each member is replaced in turn by null, a
// number, a string, an array, an object and a 1 MB string, sent from a
// peer the loopback rule does not trust. Every row is answered and the
// server stays up; a member of the wrong type is refused by name.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../access/daemon_http.h"
#include "../access/hex.h"
#include "../ravlend_process.h"
#include "json_routes.h"

namespace {

using namespace access_test;
using json_routes::caller;

const char kPassword[] = "Members-Passw0rd";

std::string
user_object(const std::string &name, const std::string &role, bool superuser)
{
	return R"({"action":"create","type":"configuration/users","object":{)"
	       R"("username":")" +
	    name + R"(","email":")" + name + R"(@alpha.test",)" +
	    R"("method":"password","password":")" + hex(kPassword) +
	    R"(","universe":1,"role":")" + role + R"(","superuser":)" +
	    (superuser ? "1" : "0") + "}}";
}

struct alpha_server {
	scratch_dir dir;
	std::string conf = default_config(dir);
	ravlend_process server{conf};
	uint16_t web = 0;
	std::map<caller, std::string> sessions;
	std::map<caller, int> uids;

	// Universe alpha (1) with a user of each role and the project web
	// (1), configured from the administration listener on loopback.
	void
	start()
	{
		web = server.console_port(120000);
		uint16_t admin = server.admin_port(120000);
		ASSERT_NE(web, 0) << server.err();
		ASSERT_NE(admin, 0) << server.err();
		ASSERT_EQ(is_configured(web), "0");
		http_response r = mox(admin,
		    "[" +
		        std::string(
		            R"({"action":"create","type":"configuration/universe","object":{"name":"alpha"}},)") +
		        user_object("root", "admin", true) + "," +
		        user_object("ada", "admin", false) + "," +
		        user_object("mia", "member", false) + "," +
		        user_object("gus", "guest", false) + "," +
		        R"({"action":"create","type":"configuration/project","object":{"name":"web","universe":1,"owner":1}}])",
		    "", "");
		auto outcomes = mox_outcomes(r);
		ASSERT_EQ(outcomes.size(), 6u) << r.body;
		for (const auto &o : outcomes)
			ASSERT_EQ(o.first, 0) << o.second;
		const struct {
			caller as;
			const char *name;
			int uid;
		} users[] = {{caller::superuser, "root", 1},
		    {caller::admin, "ada", 2}, {caller::member, "mia", 3},
		    {caller::guest, "gus", 4}};
		for (const auto &u : users) {
			sessions[u.as] = login(web, "alpha", u.name, kPassword);
			ASSERT_EQ(sessions[u.as].size(), 32u) << u.name;
			uids[u.as] = u.uid;
		}
		sessions[caller::anyone] = "";
		uids[caller::anyone] = 0;
	}

	// The route's body with the caller's values in place.
	std::string
	body_for(const json_routes::route &rt)
	{
		std::string b = rt.body;
		b = json_routes::substitute(b, "$session", sessions[rt.as]);
		b = json_routes::substitute(
		    b, "$uid", std::to_string(uids[rt.as]));
		b = json_routes::substitute(b, "$universe", "1");
		return json_routes::substitute(b, "$project", "1");
	}

	// Sent as the caller's browser would: its cookie and the page's
	// origin.
	http_response
	post(const json_routes::route &rt, const std::string &body)
	{
		std::string headers = "Content-Type: application/json\r\n";
		if (rt.as != caller::anyone)
			headers += cookie(sessions[rt.as]);
		return request(web, "POST", rt.path, body, headers);
	}
};

// A refusal in one of the routes' JSON envelopes.
bool
own_error(const std::string &body)
{
	json_object *doc = json_tokener_parse(body.c_str()), *v;
	bool ok = doc != nullptr &&
	    (json_object_object_get_ex(doc, "error", &v) ||
	        json_object_object_get_ex(doc, "results", &v));
	json_object_put(doc);
	return ok;
}

const char kBadRequest[] = "{\"error\":{\"message\":\"invalid parameter "
                           "'action'\",\"code\":\"invalid_request\"}}\n";

TEST(DaemonRequestJson, NullActionsAndRuleTypesAreRefusedByName)
{
	alpha_server s;
	ASSERT_NO_FATAL_FAILURE(s.start());
	auto route = [](const char *path, caller as) {
		return json_routes::route{path, as, ""};
	};

	// Without a credential, and from a guest's session.
	http_response r =
	    s.post(route("/api/signup?universe=alpha", caller::anyone),
	        R"({"action":null})");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, kBadRequest);
	r = s.post(route("/api/signup?universe=alpha", caller::anyone),
	    R"({"action":"verify","form":{"token":["t"]}})");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body,
	    "{\"error\":{\"message\":\"invalid parameter 'token'\","
	    "\"code\":\"invalid_request\"}}\n");
	// Missing keeps its text, and is the client's as well.
	r = s.post(route("/api/signup?universe=alpha", caller::anyone), "{}");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body,
	    "{\"error\":{\"message\":\"action is missing\","
	    "\"code\":\"invalid_request\"}}\n");
	// api/report answers in its own envelope too, as api/signup does.
	r = s.post(route("/api/report?universe=alpha", caller::guest),
	    R"({"action":null})");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, kBadRequest);
	r = s.post(route("/api/report?universe=alpha", caller::guest),
	    R"({"action":"send","form":{"rcpt":"a@alpha.test","id":"1"}})");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body,
	    "{\"error\":{\"message\":\"invalid parameter 'id'\","
	    "\"code\":\"invalid_request\"}}\n");

	// Routes in the standard envelope.
	r = s.post(route("/api/session", caller::guest),
	    R"({"action":null,"form":{}})");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body,
	    "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	    "'action'\"}}");
	r = s.post(route("/api/session", caller::guest), R"({"action":"set"})");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body,
	    "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	    "'form'\"}}");

	// A retention rule whose criterion or action type is null.
	const std::string rule_types[][2] = {
	    {R"([{"criteria":[{"type":null}],"actions":[]}])",
	        "Criterion type is not a string"},
	    {R"([{"criteria":[],"actions":[{"type":null}]}])",
	        "Action type is not a string"},
	    {R"([{"criteria":[{"op":">="}],"actions":[]}])",
	        "Criterion missing type"},
	};
	for (const auto &t : rule_types) {
		for (const char *type :
		    {"project_retention", "universe_retention"}) {
			std::string owner =
			    std::string(type) == "project_retention"
			    ? "\"project\":1"
			    : "\"universe\":1";
			r = s.post(route("/api/mox", caller::admin),
			    R"({"actions":[{"action":"create","type":"configuration/)" +
			        std::string(type) + R"(","object":{)" + owner +
			        R"(,"rules":)" + t[0] + "}}]}");
			auto outcomes = mox_outcomes(r);
			ASSERT_EQ(outcomes.size(), 1u) << r.body;
			EXPECT_EQ(outcomes[0].second, t[1]) << type;
		}
	}
	EXPECT_EQ(is_configured(s.web), "1");
}

TEST(DaemonRequestJson, EveryMemberOfEveryTypeIsAnswered)
{
	alpha_server s;
	ASSERT_NO_FATAL_FAILURE(s.start());
	size_t rows = 0;
	std::map<int, size_t> statuses;
	for (const auto &rt : json_routes::kRoutes) {
		const std::string body = s.body_for(rt);
		for (const auto &path : json_routes::member_paths(body)) {
			for (auto c : json_routes::kConfusions) {
				std::string changed =
				    json_routes::replaced(body, path,
				        json_routes::confusion_value(c));
				http_response r = s.post(rt, changed);
				rows++;
				statuses[r.status]++;
				// An answer; a 5xx only in the route's own
				// JSON error envelope (api/signup, api/report
				// and api/mox answer some refusals so).
				ASSERT_GE(r.status, 200)
				    << rt.path << " " << rt.body << " "
				    << json_routes::path_text(path) << " = "
				    << json_routes::confusion_name(c) << ": "
				    << r.reason;
				EXPECT_TRUE(r.status < 500 || own_error(r.body))
				    << rt.path << " "
				    << json_routes::path_text(path) << " = "
				    << json_routes::confusion_name(c) << ": "
				    << r.status << " " << r.body.substr(0, 300);
			}
		}
	}
	std::string summary;
	for (const auto &st : statuses)
		summary += " " + std::to_string(st.first) + "x" +
		    std::to_string(st.second);
	printf("%zu rows answered:%s\n", rows, summary.c_str());
	EXPECT_GT(rows, 1500u);
	// Every long string reached its handler.
	EXPECT_EQ(statuses.count(413), 0u);
	EXPECT_EQ(is_configured(s.web), "1");
	std::string err = s.server.err();
	EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos);
	EXPECT_EQ(err.find("runtime error"), std::string::npos);
}

} // namespace
