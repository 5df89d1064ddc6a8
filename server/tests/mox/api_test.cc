// api/mox over real HTTP: the configuration routes on a server template of
// their own, with the real users, universes and tokens behind them. Each
// user kind sends its login session's token; "none" is a request from
// loopback without any credential, which the address rule lets in.
#include "../access/access_env.h"

#include <string.h>

#include <map>
#include <string>

#include "../http/http_client.h"
#include "../http/test_server.h"
#include "core/maintainer.h"
#include "http/credentials.h"
#include "console/url.h"
#include "permission_matrix.h"

namespace {

using access_test::Graph;
using mox_test::first_result;
using mox_test::outcome;

uint16_t
api_port()
{
	// The static is set by the first call, which starts the server; later calls and later tests
	// get the same port.
	static uint16_t port =
	    serve_routes("moxapi", nullptr, 0, 41, mox_httpd_register);
	return port;
}

// One POST to api/mox from `from` ("" is 127.0.0.1) with extra headers.
http_response
post(const std::string &query, const std::string &body,
    const std::string &headers, const std::string &from)
{
	// Declared outside the lambda so that the reply outlives the client. The port is fetched
	// before with_client, so a first call starts the server outside the client's code.
	http_response r;
	uint16_t port = api_port();
	with_client([&] {
		http_client c(port, "", 10000, from);
		r = c.request("POST", "/api/mox" + query, body, headers);
	});
	return r;
}

// The cast of users: a superuser, an administrator, a member and a guest
// of "acme", and an administrator of "other".
class MoxApi : public Graph {
protected:
	// Universe ids, filled by SetUp and offered to the actions as $acme and $other.
	int64_t acme = 0, other = 0;
	std::map<std::string, std::string> token; // kind -> session token
	std::map<std::string, int64_t> uid;

	void
	SetUp() override
	{
		Graph::SetUp();
		api_port();
		rvl_httpd_trusted_reset();
		// The universes come first because the users and the project below refer to them by id.
		acme = universe("acme");
		other = universe("other");
		// Root and admin share universe and role, so only the superuser flag tells them apart.
		// Stranger has the same role as admin but in another universe, which shows whether a right
		// stops at the universe's border.
		struct {
			const char *kind;
			int64_t universe;
			bool superuser;
			const char *role;
		} cast[] = {
		    {"root", acme, true, "admin"},
		    {"admin", acme, false, "admin"},
		    {"member", acme, false, "member"},
		    {"guest", acme, false, "guest"},
		    {"stranger", other, false, "admin"},
		};
		for (const auto &c : cast) {
			mox_reference_t ref;
			ASSERT_EQ(user(c.kind, c.universe, "password1",
			              c.superuser, c.role, &ref),
			    "");
			// The uid is assigned at creation, so it is read back from the record that user()
			// returned through ref.
			uid[c.kind] =
			    reinterpret_cast<mox_configuration_users_t *>(
			        ref.header)
			        ->uid;
			rvl_session_t *s = rvl_session_create(
			    rvl_user_from_uid(uid[c.kind]), 0, "test", nullptr);
			ASSERT_NE(s, nullptr);
			// Built with an explicit length, so it does not depend on a terminating zero.
			token[c.kind] = std::string(
			    rvl_session_token_get(s), RVL_SESSION_TOKEN_LEN);
		}
		// Must follow the loop, because the project's owner is the member's uid.
		ASSERT_EQ(create("configuration/project",
		              "{\"universe\":" + std::to_string(acme) +
		                  ",\"name\":\"app\",\"owner\":" +
		                  std::to_string(uid["member"]) + "}"),
		    "");
		// The password is a marker that MailPasswordNeverReadsBack searches for in the reply.
		ASSERT_EQ(
		    create("configuration/smtp",
		        "{\"id\":0,"
		        "\"mail_from\":\"ravlen@example.test\",\"server\":"
		        "\"smtp://127.0.0.1:1\",\"password\":\"mailsecret\"}"),
		    "");
	}

	// Sends one action of the matrix as `kind`; "none" sends no
	// credential from loopback.
	outcome
	act(const std::string &kind, const std::string &action)
	{
		// A copy, so that the universe names do not end up among the users in uid.
		std::map<std::string, int64_t> ids = uid;
		ids["acme"] = acme;
		ids["other"] = other;
		std::string headers = kind == "none"
		    ? ""
		    : "X-Ravlen-Token: " + token.at(kind) + "\r\n";
		return first_result(post("",
		    "{\"actions\":[" + mox_test::matrix_action(action, ids) +
		        "]}",
		    headers, kind == "none" ? "" : "127.0.0.2"));
	}
};

TEST_F(MoxApi, PermissionMatrix)
{
	// The rows run against one set of objects, so a row sees what the rows before it created or
	// deleted, and their order in the table matters.
	for (const mox_test::matrix_row &row : mox_test::kMatrix) {
		outcome o = act(row.kind, row.action);
		SCOPED_TRACE(std::string(row.kind) + " " + row.action);
		EXPECT_EQ(o.code, row.code) << o.text;
		EXPECT_EQ(o.text, row.text);
		// A negative count marks a row whose number of results is not checked.
		if (row.count >= 0)
			EXPECT_EQ(o.count, row.count) << o.result;
	}
	// The superuser still exists unchanged.
	rvl_user_t *root = rvl_user_get(nullptr, "root");
	ASSERT_NE(root, nullptr);
	EXPECT_STREQ(root->email, "root@example.test");
	EXPECT_TRUE(root->superuser);
}

TEST_F(MoxApi, MailPasswordNeverReadsBack)
{
	outcome o =
	    act("root", R"({"action":"get","type":"configuration/smtp"})");
	// One record must come back, or the search for the secret below would pass on an empty result.
	ASSERT_EQ(o.count, 1) << o.result;
	EXPECT_NE(o.result.find("\"password\":null"), std::string::npos)
	    << o.result;
	// Searches the whole result, so the password would be found under any field name.
	EXPECT_EQ(o.result.find("mailsecret"), std::string::npos);
}

TEST_F(MoxApi, TheLastSuperuserCannotBeDemoted)
{
	// Root is the only superuser in the cast, so clearing the flag would leave none.
	outcome o =
	    act("root", R"({"action":"modify","type":"configuration/users",
	    "key":{"username":"root","universe":$acme},"fields":{"superuser":0}})");
	EXPECT_EQ(o.code, 1);
	EXPECT_EQ(o.text, "Permission denied.");
}

// Failures of the request as a whole: status 500 and these exact bodies.
TEST_F(MoxApi, RequestLevelErrorsAreByteExact)
{
	// Spells out the indented layout of the error reply, including its blanks before the colons
	// and the final newline.
	auto body = [](int code, const char *text) {
		return "{\n  \"results\" : [\n    {\n      \"code\" : " +
		    std::to_string(code) + ",\n      \"string\" : \"" + text +
		    "\"\n    }\n  ]\n}\n";
	};
	// An "actions" value that is an object or null counts as an empty array, while a request
	// without that key, or one that is itself an array, counts as missing it. Text after a
	// complete JSON value makes the request invalid.
	const struct {
		std::string request;
		int code;
		const char *text;
	} cases[] = {
	    {"", 2, "empty request"},
	    {"{\"actions\":", 2, "invalid request"},
	    {"{\"actions\":[]} trailing", 2, "invalid request"},
	    {"{\"action\":[]}", 2, "missing actions array"},
	    {"{\"actions\":[]}", 2, "empty action array"},
	    {"{\"actions\":{\"a\":1}}", 2, "empty action array"},
	    {"{\"actions\":null}", 2, "empty action array"},
	    {"[1]", 2, "missing actions array"},
	};
	// A valid superuser token, so what is refused below is the body and not the credential.
	std::string auth = "X-Ravlen-Token: " + token["root"] + "\r\n";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.request);
		http_response r = post("", c.request, auth, "127.0.0.2");
		EXPECT_EQ(r.status, 500);
		EXPECT_EQ(r.body, body(c.code, c.text));
		EXPECT_EQ(r.header("Content-Type"), "application/json");
	}
	// Keep-alive is off: the server closes after the reply.
	uint16_t port = api_port();
	with_client([&] {
		// Uses its own client because post() destroys its client before returning, and the
		// server's closing could not be seen then.
		http_client c(port, "", 10000, "127.0.0.2");
		http_response r = c.request("POST", "/api/mox", "{}", auth);
		EXPECT_EQ(r.status, 500);
		EXPECT_TRUE(c.wait_closed());
	});
	// No credential from an untrusted address: refused by the route.
	http_response r = post("",
	    "{\"actions\":[{\"action\":\"schema\","
	    "\"model\":\"configuration\"}]}",
	    "", "127.0.0.2");
	// This refusal comes before the actions are read, so it has status 403 and an error object in
	// place of "results".
	EXPECT_EQ(r.status, 403);
	EXPECT_EQ(
	    r.body, "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}");
}

TEST_F(MoxApi, EveryActionGetsItsResultAndTheActionsAreEchoed)
{
	std::string actions =
	    R"([{"action":"schema","model":"configuration"},)"
	    R"({"action":"Create","type":"configuration/universe"},)"
	    R"(7,)"
	    R"({"action":"get","type":"configuration/universe"}])";
	http_response r = post("", "{\"actions\":" + actions + "}",
	    "X-Ravlen-Token: " + token["root"] + "\r\n", "127.0.0.2");
	// The status is 200 although two of the four actions fail; each failure is reported only in
	// its own result.
	ASSERT_EQ(r.status, 200) << r.body;
	json_object *j = json_tokener_parse(r.body.c_str());
	ASSERT_NE(j, nullptr);
	json_object *echoed = nullptr, *results = nullptr;
	// Both objects are borrowed from j, and the single json_object_put(j) at the end releases
	// them.
	ASSERT_TRUE(json_object_object_get_ex(j, "actions", &echoed));
	ASSERT_TRUE(json_object_object_get_ex(j, "results", &results));
	json_object *want = json_tokener_parse(actions.c_str());
	// Compares parsed values, so differences in blanks do not matter.
	EXPECT_TRUE(json_object_equal(echoed, want));
	json_object_put(want);
	// "actions" is written before "results".
	EXPECT_LT(r.body.find("\"actions\""), r.body.find("\"results\""));
	ASSERT_EQ(json_object_array_length(results), 4u);
	// The second action and the bare 7 are refused with code 2, and the get after them still runs.
	const int codes[] = {0, 2, 2, 0};
	for (size_t i = 0; i < 4; i++) {
		json_object *c;
		json_object_object_get_ex(
		    json_object_array_get_idx(results, i), "code", &c);
		EXPECT_EQ(json_object_get_int(c), codes[i]) << i;
	}
	json_object_put(j);
}

// A schema action's model: missing or null, then of another type.
TEST_F(MoxApi, SchemaModelIsReadAsAString)
{
	const struct {
		const char *action;
		const char *text;
	} cases[] = {
	    {R"({"action":"schema"})", "action requires a model"},
	    {R"({"action":"schema","model":null})", "action requires a model"},
	    {R"({"action":"schema","model":7})",
	        "action requires a model string"},
	    {R"({"action":"schema","model":["configuration"]})",
	        "action requires a model string"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.action);
		outcome o = act("root", c.action);
		EXPECT_EQ(o.code, 2);
		EXPECT_EQ(o.text, c.text);
	}
	// The same user and action with a proper string succeed, so the refusals above are due to the
	// model alone.
	outcome o = act("root", R"({"action":"schema","model":"configuration"})");
	EXPECT_EQ(o.code, 0);
}

TEST_F(MoxApi, CascadeTakesAnyNonEmptyStringAsTrue)
{
	// Project 1 is the "app" that SetUp made; the attribute gives it a dependent object.
	ASSERT_EQ(create("configuration/attribute",
	              "{\"project\":1,"
	              "\"name\":\"build\",\"type\":\"dictionary\","
	              "\"description\":\"d\"}"),
	    "");
	// Without "cascade" the dependent attribute blocks the deletion, and the project must still be
	// there for the next request.
	outcome o =
	    act("root", R"({"action":"delete","type":"configuration/project",
	    "key":{"universe":$acme,"name":"app"}})");
	EXPECT_EQ(o.code, 1);
	EXPECT_NE(o.text, "success");
	o = act("root", R"({"action":"delete","type":"configuration/project",
	    "key":{"universe":$acme,"name":"app"},"cascade":"false"})");
	EXPECT_EQ(o.code, 0) << o.text;
	o = act("root", R"({"action":"get","type":"configuration/attribute"})");
	// No attribute is left, so the cascade removed it along with its project.
	EXPECT_EQ(o.count, 0) << o.result;
}

TEST_F(MoxApi, UniverseIsDeletedByItsExactName)
{
	// Only "other" exists, so a match that ignored case would delete it here.
	outcome o =
	    act("root", R"({"action":"delete","type":"configuration/universe",
	    "key":{"name":"OTHER"}})");
	EXPECT_EQ(o.text, "object not found");
	o = act("root", R"({"action":"delete","type":"configuration/universe",
	    "key":{}})");
	EXPECT_EQ(o.text, "missing a universe name");
}

// A live password-reset token passes the route in place of a login and
// acts as its user, once.
TEST_F(MoxApi, ResetTokenActsAsItsUserOnce)
{
	const char *reset = nullptr;
	ASSERT_TRUE(
	    rvl_user_reset_token(rvl_user_get("acme", "member"), 60, &reset));
	// Copied at once, so the text stays usable for the second request whatever the first does to
	// the token.
	std::string t(reset);
	// The new password travels as hexadecimal text: "new" becomes 6e6577.
	std::string change =
	    "{\"actions\":[{\"action\":\"modify\",\"type\":"
	    "\"configuration/users\",\"key\":{\"username\":\"member\","
	    "\"universe\":" +
	    std::to_string(acme) +
	    "},\"fields\":{\"password\":"
	    "\"" +
	    hex("newpassword1") + "\"}}]}";
	outcome o = first_result(post("?token=" + t, change, "", "127.0.0.2"));
	EXPECT_EQ(o.code, 0) << o.text;
	// The identical request again: the token was used up by the first, and the route answers as it
	// does to a request without any credential.
	http_response r = post("?token=" + t, change, "", "127.0.0.2");
	EXPECT_EQ(r.status, 403);
	EXPECT_EQ(
	    r.body, "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}");
}

} // namespace
