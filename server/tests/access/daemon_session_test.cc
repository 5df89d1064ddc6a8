// The session endpoint and resource overrides on the real ravlend: what a
// login session shows of itself and of others, changes to its resources,
// and the configured overrides every new session of a user or a universe
// starts with (after a restart too).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "../ravlend_process.h"
#include "daemon_http.h"
#include "hex.h"

namespace {

using namespace access_test;

const char kPassword[] = "Session-Passw0rd";
const char kDenied[] =
    "{\"error\":{\"code\":6, \"message\":\"access denied\"}}";

// Name and role are spliced into the JSON unescaped, so neither may hold a quote or a backslash.
// Every user gets the same password, which is what lets session() log in any of them by name
// alone.
std::string
user_object(const std::string &name, int universe, const std::string &role,
    bool superuser = false)
{
	return R"({"action":"create","type":"configuration/users","object":{)"
	       R"("username":")" +
	    name + R"(","email":")" + name +
	    R"(@x.test",)"
	    R"("method":"password","password":")" +
	    hex(kPassword) +
	    R"(",)"
	    R"("universe":)" +
	    std::to_string(universe) + R"(,"role":")" + role +
	    R"(","superuser":)" + (superuser ? "1" : "0") + "}}";
}

// The value goes in as raw JSON, so the caller brings its own quotes: "\"v2/\"" becomes
// "value":"v2/". A uid of 0 makes the override apply to the whole universe; any other uid must
// name a user that already exists.
std::string
override_object(int uid, const std::string &name, const std::string &value)
{
	return R"({"action":"create","type":"configuration/resource_override",)"
	       R"("object":{"uid":)" +
	    std::to_string(uid) +
	    R"(,"universe":1,)"
	    R"("name":")" +
	    name + R"(","value":)" + value + R"(,"owner":1}})";
}

// The uid, universe and name together form the key that finds the stored override, and only its
// value changes. As in override_object, the value must already be valid JSON text.
std::string
override_change(int uid, const std::string &name, const std::string &value)
{
	return R"({"action":"modify","type":"configuration/resource_override",)"
	       R"("key":{"uid":)" +
	    std::to_string(uid) + R"(,"universe":1,"name":")" + name +
	    R"("},"fields":{"value":)" + value + "}}";
}

// A whole body: prefix, then mia's session (uid 3, from the outside peer)
// with this token and these resources, then the closing brace.
std::regex
rendering(const std::string &prefix, const std::string &token,
    const std::string &resources)
{
	// Puts a backslash before braces, brackets and dots only. Other regex characters, such as + or
	// *, would keep their special meaning, so the prefix, token and resources passed in must not
	// contain them.
	auto literal = [](const std::string &text) {
		return std::regex_replace(
		    text, std::regex("[{}.\\[\\]]"), "\\$&");
	};
	// Only the timestamp, the action count and the peer's port may vary, each as a run of digits.
	// The two closing braces end the session object and the envelope around it, so the pattern is
	// meant for regex_match over the whole body.
	return std::regex(literal(prefix) +
	    literal("{\"token\":\"" + token +
	        "\",\"uid\":3,\"creation_timestamp\":") +
	    "[0-9]+" + literal(",\"actions\":") + "[0-9]+" +
	    literal(",\"metadata\":\"127.0.0.2:") + "[0-9]+" +
	    literal("\",\"resources\" :" + resources + "}}"));
}

// The directory must be declared before conf, because members are initialised in order and conf is
// built from it. Both ports start at 0, and web has to be filled in from a running server before
// session(), get() or post() is called.
struct session_server {
	scratch_dir dir;
	std::string conf = default_config(dir);
	uint16_t web = 0, admin = 0;

	std::string
	session(const std::string &user)
	{
		// otto is the one user created in the second universe; everyone else logs in to acme.
		std::string universe = user == "otto" ? "other" : "acme";
		std::string t = login(web, universe, user, kPassword);
		// EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
		// returns a value. A failed login is therefore reported here, but the test goes on with
		// the bad token.
		EXPECT_EQ(t.size(), 32u) << user;
		return t;
	}
	http_response
	get(const std::string &session, const std::string &query = "")
	{
		return request(
		    web, "GET", "/api/session" + query, "", cookie(session));
	}
	http_response
	post(const std::string &session, const std::string &body,
	    const std::string &method = "POST")
	{
		return request(web, method, "/api/session", body,
		    cookie(session) + "Content-Type: application/json\r\n");
	}
	// The caller's session's resources, as rendered.
	std::string
	resources(const std::string &session)
	{
		std::string body = get(session).body;
		size_t at = body.find("\"resources\" :");
		// The marker is 13 characters long, and the 15 also drops the final two braces. For
		// {"api":"v3/"} the body has 28 characters from the marker on, and 28 - 15 leaves the 13
		// of the object. Without the marker the whole body is returned, so a failed comparison
		// shows what the server answered.
		return at == std::string::npos
		    ? body
		    : body.substr(at + 13, body.size() - at - 15);
	}
};

TEST(DaemonSession, EndpointAndResourceOverrides)
{
	// Declared ahead of both server processes, so it is destroyed after them and the directory
	// with the configuration outlives each one.
	session_server s;
	ravlend_process server(s.conf);
	s.web = server.console_port(120000);
	s.admin = server.admin_port(120000);
	ASSERT_NE(s.web, 0) << server.err();
	ASSERT_NE(s.admin, 0) << server.err();
	ASSERT_EQ(is_configured(s.web), "0");

	// Configured from loopback on the administration listener.
	http_response r = mox(s.admin,
	    "[" +
	        std::string(
	            R"({"action":"create","type":"configuration/universe","object":{"name":"acme"}},)"
	            R"({"action":"create","type":"configuration/universe","object":{"name":"other"}},)") +
	        user_object("root", 1, "admin", true) + "," +
	        user_object("ada", 1, "admin") + "," +
	        user_object("mia", 1, "member") + "," +
	        user_object("otto", 2, "member") + "," +
	        R"({"action":"create","type":"configuration/project","object":{"name":"proj","universe":1,"owner":1}},)" +
	        override_object(0, "api", "\"v2/\"") + "," +
	        override_object(3, "api", "\"\\\"v3/\\\"\"") + "," +
	        override_object(3, "nosuch", "\"x\"") + "," +
	        override_object(2, "early_access", "\"true\"") + "," +
	        override_object(12, "api", "\"v9/\"") + "]",
	    "", "");
	// Two universes, four users, one project and five overrides make twelve outcomes, in request
	// order. The rest of the test relies on the ids this order gives: acme is universe 1 and other
	// is 2; root, ada, mia and otto are users 1 to 4.
	auto outcomes = mox_outcomes(r);
	ASSERT_EQ(outcomes.size(), 12u) << r.body;
	for (size_t i = 0; i < 11; i++)
		EXPECT_EQ(outcomes[i].first, 0)
		    << i << ": " << outcomes[i].second;
	// No user 12.
	EXPECT_EQ(outcomes[11].second, "user not found");
	// Stored without effect: an unknown resource, and a bare word that
	// reads as a JSON boolean where a string is wanted.
	EXPECT_TRUE(
	    server.wait_for("Ignoring resource nosuch: resource not found"));
	// The ignored override still exists as a row, which is why the later modify of user 2's
	// early_access can find it.
	EXPECT_TRUE(server.wait_for(
	    "Ignoring resource early_access: resource must be a string"));

	// A user's own override wins over the universe's; other tenants get
	// none.
	const std::string mia1 = s.session("mia"), ada1 = s.session("ada"),
	                  root = s.session("root"), otto = s.session("otto");
	// mia's value was stored with quotes inside the string and is read as a JSON string, giving
	// v3/ without them. The universe's plain v2/ is no JSON and is taken as it stands.
	EXPECT_EQ(s.resources(mia1), "{\"api\":\"v3/\"}");
	// ada's own override was ignored, so just the universe-wide one reaches her session.
	EXPECT_EQ(s.resources(ada1), "{\"api\":\"v2/\"}");
	EXPECT_EQ(s.resources(otto), "{}");

	// Refused at a change; a change counts for new sessions only.
	r = mox(s.admin,
	    "[" + override_change(3, "nosuch", "\"y\"") + "," +
	        override_change(3, "api", "\"v4/\"") + "," +
	        override_change(2, "early_access", "\"\\\"true\\\"\"") + "]",
	    "", "");
	outcomes = mox_outcomes(r);
	ASSERT_EQ(outcomes.size(), 3u) << r.body;
	// The same unknown name was accepted at creation. Its refusal here doesn't stop the two
	// changes after it in the request.
	EXPECT_EQ(outcomes[0].second, "resource not found");
	EXPECT_EQ(outcomes[1].first, 0) << outcomes[1].second;
	// The inner quotes now make the value the JSON string "true" instead of a boolean, so ada's
	// next session shows early_access.
	EXPECT_EQ(outcomes[2].first, 0) << outcomes[2].second;
	const std::string mia2 = s.session("mia");
	EXPECT_EQ(s.resources(mia1), "{\"api\":\"v3/\"}");
	EXPECT_EQ(s.resources(mia2), "{\"api\":\"v4/\"}");
	EXPECT_EQ(s.resources(s.session("ada")),
	    "{\"early_access\":\"true\",\"api\":\"v2/\"}");

	// The caller's own session, in full.
	r = s.get(mia2);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.header("Content-Type"), "application/json");
	EXPECT_TRUE(std::regex_match(
	    r.body, rendering("{\"session\":", mia2, "{\"api\":\"v4/\"}")))
	    << r.body;
	r = s.get(mia2, "?scope=session");
	EXPECT_TRUE(std::regex_match(
	    r.body, rendering("{\"session\":", mia2, "{\"api\":\"v4/\"}")))
	    << r.body;

	// The user's sessions, newest first; only the caller's own token is
	// shown whole.
	r = s.get(mia2, "?scope=user");
	// Matching from the opening of the active list proves that the caller's session is its first
	// entry.
	size_t own = r.body.find(",\"active\":[{\"token\":\"" + mia2 + "\"");
	// The closing quote right after eight characters shows that the older token is cut there, not
	// merely that it begins this way.
	size_t older = r.body.find("{\"token\":\"" + mia1.substr(0, 8) + "\"");
	EXPECT_NE(own, std::string::npos) << r.body;
	EXPECT_NE(older, std::string::npos) << r.body;
	EXPECT_LT(own, older);
	EXPECT_EQ(r.body.find(mia1), std::string::npos);
	EXPECT_EQ(r.body.find("\"uid\":2"), std::string::npos);

	// The tenant's sessions: for administrators only, and never a
	// superuser's or another tenant's to a universe administrator.
	EXPECT_EQ(s.get(mia2, "?scope=global").body, kDenied);
	r = s.get(ada1, "?scope=global");
	EXPECT_NE(r.body.find("\"uid\":3"), std::string::npos) << r.body;
	// The comma after the 1 keeps ids such as 10 from matching.
	EXPECT_EQ(r.body.find("\"uid\":1,"), std::string::npos) << r.body;
	EXPECT_EQ(r.body.find("\"uid\":4"), std::string::npos) << r.body;
	// mia's sessions are listed for ada, yet their full tokens must not appear, any more than
	// those of the sessions hidden from her.
	for (const std::string &other : {mia1, mia2, root, otto})
		EXPECT_EQ(r.body.find(other), std::string::npos);
	r = s.get(root, "?scope=global");
	EXPECT_NE(r.body.find("\"uid\":4"), std::string::npos) << r.body;
	EXPECT_EQ(r.body.find(otto), std::string::npos);
	r = s.get(mia2, "?scope=everyone");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body,
	    "{\"error\":{\"code\":32768, \"message\":\"the scope "
	    "parameter must be global, user session\"}}");

	// Only a login session is a credential here.
	r = mox(s.admin,
	    R"([{"action":"create","type":"configuration/api_token",)"
	    R"("object":{"id":"00","project":1,"owner":1,)"
	    R"("capabilities":"query:post object:get"}}])",
	    "", "");
	// The id sent was 00; the server answers with a 64-character one, twice the length of a
	// session token. It is tried below in the X-Ravlen-Token header.
	std::string api_token = mox_result(r, 0, "id");
	ASSERT_EQ(api_token.size(), 64u) << r.body;
	const struct {
		std::string headers, from;
	} strangers[] = {
	    {"", kOutside},
	    {"", ""}, // loopback is no credential here
	    {"X-Ravlen-Token: " + api_token + "\r\n", kOutside},
	    {cookie(std::string(32, 'a')), kOutside},
	};
	for (const auto &c : strangers) {
		r = request(
		    s.web, "GET", "/api/session", "", c.headers, c.from);
		EXPECT_EQ(r.status, 403) << c.headers;
		EXPECT_EQ(r.body, kDenied) << c.headers;
	}

	// Changes, one member after another.
	const std::string malformed =
	    "{\"error\":{\"code\":32768, \"message\":\"malformed request\"}}";
	// The rows all act on mia2 and build on each other, so their order matters to the resources
	// checked after the loop.
	const struct {
		std::string body, answer;
	} changes[] = {
	    {R"({"action":"set","form":{"resources":{"early_access":"true"}}})",
	        "{\"status\":\"ok\",\"form\":"},
	    {R"({"action":"set","form":{"resources":{"early_access":"maybe"}}})",
	        "{\"error\":{\"code\":32768, \"message\":\"regular expression "
	        "validation failed\"}}"},
	    {R"({"action":"set","form":{"resources":{"api":"v5/","nosuch":"x"}}})",
	        "{\"error\":{\"code\":32768, \"message\":\"resource not "
	        "found\"}}"},
	    {R"({"action":"unset","form":{"resources":["early_access",5]}})",
	        malformed},
	    {"", "{\"error\":{\"code\":32769, \"message\":\"empty body\"}}"},
	    {"nonsense",
	        "{\"error\":{\"code\":32768, \"message\":\"invalid json\"}}"},
	    {"{}",
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'form'\"}}"},
	    {R"({"form":{}})",
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'action'\"}}"},
	    {R"({"action":"zap","form":{"resources":{}}})",
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'action'\"}}"},
	    {R"({"action":"set","form":{}})",
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'resources'\"}}"},
	    {R"({"action":"set","form":{"resources":[]}})",
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'resources'\"}}"},
	    {R"({"action":"unset","form":{"resources":{}}})",
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'resources'\"}}"},
	};
	for (const auto &c : changes) {
		r = s.post(mia2, c.body);
		// A success echoes the session with its varying numbers, so only the start of the body is
		// compared for every row.
		EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer)
		    << c.body;
		// Index 2 is the first letter of the first key: e for error, s for status. Errors have no
		// varying part and must match to the last character.
		if (c.answer[2] == 'e')
			EXPECT_EQ(r.body, c.answer) << c.body;
	}
	// What went before a refusal stays.
	EXPECT_EQ(s.resources(mia2), "{\"api\":\"v5/\"}");
	r = s.post(mia2,
	    R"({"action":"set","form":{"resources":{"early_access":"false"}}})");
	// early_access is rendered ahead of api although it was set later, so the output doesn't
	// follow the order of the changes.
	EXPECT_TRUE(std::regex_match(r.body,
	    rendering("{\"status\":\"ok\",\"form\":", mia2,
	        "{\"early_access\":\"false\",\"api\":\"v5/\"}")))
	    << r.body;
	r = s.post(mia2, "", "PUT");
	// The method is refused before the body is looked at: the same empty body sent by POST was
	// answered with "empty body".
	EXPECT_EQ(r.status, 405);
	EXPECT_EQ(r.body, malformed);

	// Logged out, the session is gone.
	r = request(s.web, "POST", "/api/logout", "", cookie(mia2));
	EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
	EXPECT_EQ(s.get(mia2).body, kDenied);

	// The overrides load with the configuration at the next start.
	ravlend_result done = server.stop();
	EXPECT_EQ(done.status, 0) << done.err;
	ravlend_process again(s.conf);
	// The helpers send to s.web, so it must be read again from the new process before they are
	// used. s.admin still holds the first server's port.
	s.web = again.console_port(120000);
	ASSERT_NE(s.web, 0) << again.err();
	ASSERT_EQ(is_configured(s.web), "1");
	// The modified override survives the restart, while the v5/ that mia set on her own session
	// never reached the configuration.
	EXPECT_EQ(s.resources(s.session("mia")), "{\"api\":\"v4/\"}");
	EXPECT_EQ(s.resources(s.session("ada")),
	    "{\"early_access\":\"true\",\"api\":\"v2/\"}");
	EXPECT_EQ(again.stop().status, 0);
}

} // namespace
