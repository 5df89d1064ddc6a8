// Self sign-up: the whitelist and pending sign-up objects with their real
// routes, and api/sign-up over real HTTP on the test template.
#include "../access/access_env.h"

#include <string.h>

#include <string>

#include "../http/http_client.h"
#include "../http/test_server.h"
#include "base/cbuf.h"
#include "console/url.h"
#include "rest_accounts/signup_config.h"
#include "rest_accounts/throttle.h"

namespace {

using access_test::Graph;

uint16_t
signup_port()
{
	static const rvl_httpd_route_t routes[] = {
	    {"api/signup", 0, rvl_url_handler_signup, nullptr, nullptr},
	};
	static uint16_t port = serve_routes("signup", routes, 1, 42);
	return port;
}

class Signup : public Graph {
protected:
	int64_t acme = 0, other = 0;

	void
	SetUp() override
	{
		Graph::SetUp();
		signup_port();
		acme = universe("acme");
		other = universe("other");
		ASSERT_EQ(user("root", acme, "rootpass1", true), "");
	}

	std::string
	whitelist(const std::string &domain, const std::string &role,
	    const std::string &method = "password", int64_t u = 0)
	{
		return create("configuration/signup_whitelist",
		    "{\"domain\":\"" + domain + "\",\"universe\":" +
		        std::to_string(u != 0 ? u : acme) + ",\"role\":\"" +
		        role + "\",\"method\":\"" + method + "\"}");
	}

	std::string
	pending(const std::string &username, int64_t u,
	    const std::string &email = "")
	{
		return create("configuration/signup_pending",
		    "{\"universe\":" + std::to_string(u) + ",\"email\":\"" +
		        (email.empty() ? username + "@example.org" : email) +
		        "\",\"username\":\"" + username +
		        "\",\"method\":\"password\",\"token\":\"given\","
		        "\"role\":\"member\"}");
	}

	// "status body" of one POST to api/signup for the universe acme.
	std::string
	post(const std::string &body, const std::string &method = "POST")
	{
		std::string answer = "no answer";
		uint16_t port = signup_port();
		with_client([&] {
			http_client c(port);
			http_response r = c.request(
			    method, "/api/signup?universe=acme", body);
			answer = std::to_string(r.status) + " " + r.body;
		});
		return answer;
	}
};

TEST_F(Signup, WhitelistEntriesAreChecked)
{
	const struct {
		const char *domain, *role, *method, *error;
	} cases[] = {
	    {"example.org", "guest", "password", ""},
	    {"corp.example.net", "member", "pam", ""},
	    {"example.com", "admin", "password",
	        "only member and guest roles permitted"},
	    {"example.com", "boss", "password", "unknown role"},
	    {"example.com", "member", "carrier-pigeon",
	        "invalid method specified"},
	    {"localhost", "member", "password", "invalid domain"},
	    {"a.b.c.d.e.f", "member", "password", "invalid domain"},
	    {"ex ample.org", "member", "password", "invalid domain"},
	    {"me@example.org", "member", "password", "invalid domain"},
	    {"gmail.com", "member", "password",
	        "free e-mail providers may not be used for self sign-up"},
	    {"GMail.COM", "member", "password",
	        "free e-mail providers may not be used for self sign-up"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(whitelist(c.domain, c.role, c.method), c.error)
		    << c.domain;
	const char *method = nullptr;
	EXPECT_EQ(rvl_signup_whitelist_role(acme, "EXAMPLE.org", &method),
	    RVL_USER_ROLE_GUEST);
	EXPECT_STREQ(method, "password");
	EXPECT_EQ(rvl_signup_whitelist_role(other, "example.org", nullptr),
	    RVL_USER_ROLE_NONE);
	EXPECT_EQ(rvl_signup_whitelist_role(acme, "corp.example.net", nullptr),
	    RVL_USER_ROLE_MEMBER);
}

TEST_F(Signup, PendingSignUpsGetTheirOwnTokenAndAreUniquePerUniverse)
{
	ASSERT_EQ(pending("dana", acme), "");
	EXPECT_EQ(pending("dana", acme, "dana2@example.org"),
	    "pending signup already exists for user");
	EXPECT_EQ(pending("dana", other), "");
	mox_configuration_signup_pending_t p;
	ASSERT_TRUE(rvl_signup_pending_from_username(&p, acme, "dana"));
	ASSERT_NE(p.token, nullptr);
	EXPECT_EQ(strlen(p.token), 64u);
	EXPECT_EQ(strspn(p.token, "0123456789abcdef"), 64u);
	mox_configuration_signup_pending_t q;
	ASSERT_TRUE(rvl_signup_pending_from_username(&q, other, "dana"));
	EXPECT_STRNE(p.token, q.token);
	ASSERT_TRUE(rvl_signup_pending_from_token(&q, acme, p.token));
	EXPECT_STREQ(q.username, "dana");
	EXPECT_FALSE(rvl_signup_pending_from_token(&q, acme, "given"));
	// A user of that name exists already.
	ASSERT_EQ(user("erin", acme, "password1", false), "");
	EXPECT_EQ(pending("erin", acme), "username exists");
}

TEST_F(Signup, RequestsAreRefusedWithNamedCodes)
{
	ASSERT_EQ(whitelist("example.org", "member"), "");
	ASSERT_EQ(user("erin", acme, "password1", false), "");
	// Every refusal of what the client sent is the client's: 400 for what
	// is malformed or missing, 403 for what is refused (a domain, a
	// token).
	auto refused = [](const char *status, const char *message,
	                   const char *code) {
		return std::string(status) + " {\"error\":{\"message\":\"" +
		    message + "\",\"code\":\"" + code + "\"}}\n";
	};
	auto create_form = [](const std::string &email) {
		return "{\"action\":\"create\",\"form\":{\"username\":\"f\","
		       "\"email\":\"" +
		    email + "\"}}";
	};
	const std::string invalid =
	    refused("400", "email is invalid", "whitelist");
	const std::string outside =
	    refused("403", "domain is not in whitelist", "whitelist");
	const struct {
		std::string body, answer;
	} cases[] = {
	    {"", refused("400", "invalid request", "invalid_request")},
	    {"{", refused("400", "invalid json", "invalid_json")},
	    {"{}", refused("400", "action is missing", "invalid_request")},
	    {"{\"action\":\"create\"}",
	        refused("400", "missing form", "invalid_request")},
	    {"{\"action\":\"resend\"}",
	        refused("400", "missing form", "invalid_request")},
	    {"{\"action\":\"verify\"}",
	        refused("400", "missing form", "invalid_request")},
	    {"{\"action\":\"create\",\"form\":{\"email\":\"f@example.org\"}}",
	        refused("400", "missing username", "invalid_request")},
	    {"{\"action\":\"create\",\"form\":{\"username\":\"f\"}}",
	        refused("400", "missing email", "invalid_request")},
	    {"{\"action\":\"resend\",\"form\":{}}",
	        refused("400", "missing username", "invalid_request")},
	    // An address outside the whitelist learns nothing, taken or not.
	    {create_form("erin@example.test"), outside},
	    {create_form("f@example.net"), outside},
	    {create_form("f@example.org "), outside},
	    {create_form("f@example.org."), outside},
	    {create_form("f@EXAMPLE.org@evil.test"), outside},
	    {create_form("f@o"), outside},
	    // Addresses sign-up does not take: each would be another key
	    // for one mailbox.
	    {create_form("f.example.org"), invalid},
	    {create_form(" f@example.org"), invalid},
	    {create_form("\\\"f\\\"@example.org"), invalid},
	    {create_form("f g@example.org"), invalid},
	    {create_form("\xd1\x96vy@example.org"), invalid},
	    {create_form("+tag@example.org"), invalid},
	    {create_form(".f@example.org"), invalid},
	    {create_form("f..g@example.org"), invalid},
	    {create_form("@example.org"), invalid},
	    {"{\"action\":\"verify\",\"form\":{\"token\":\"00\"}}",
	        refused("403", "invalid token", "invalid_token")},
	    {"{\"action\":\"verify\",\"form\":{}}",
	        refused("400", "missing token", "invalid_request")},
	    {"{\"action\":\"list\"}",
	        "200 "
	        "{\"status\":\"ok\",\"response\":{\"domain\":[\"example.org\"]}"
	        "}"},
	    {"{\"action\":\"dance\"}", "200 "},
	    // A valid request this test server cannot serve: it knows no
	    // address of its own to link to. The server's, for a while.
	    {create_form("f@Example.ORG"),
	        refused(
	            "503", "could not determine hostname", "internal_error")},
	};
	for (const auto &c : cases)
		EXPECT_EQ(post(c.body), c.answer) << c.body;
	// A whitelisted address learns nothing either: a taken name, a taken
	// address and a name with a sign-up pending are answered as a free
	// name and address are, and get no invitation.
	ASSERT_EQ(pending("gwen", acme), "");
	ASSERT_EQ(user("ivy", acme, "password1", false, "", nullptr,
	              "ivy@example.org"),
	    "");
	auto create_pair = [&](const std::string &name,
	                       const std::string &mail) {
		return post("{\"action\":\"create\",\"form\":{\"username\":\"" +
		    name + "\",\"email\":\"" + mail + "\"}}");
	};
	// (This test server has no mail link base: a free pair is answered
	// with that; the real server's answer is in DaemonAccounts.)
	const std::string free_answer = create_pair("fay", "fay@example.org");
	const struct {
		const char *what, *name, *mail;
	} taken[] = {
	    {"a taken name", "erin", "x@example.org"},
	    {"a taken address", "x", "ivy@example.org"},
	    {"a pending name", "gwen", "y@example.org"},
	    {"another free pair", "hal", "hal@example.org"},
	};
	for (const auto &t : taken)
		EXPECT_EQ(create_pair(t.name, t.mail), free_answer) << t.what;
	EXPECT_FALSE(rvl_signup_pending_exists(acme, "x"));
	EXPECT_EQ(post("", "GET"),
	    "405 {\"error\":{\"code\":32768, "
	    "\"message\":\"malformed request\"}}");
}

// Activation creates the user first: a password the rules refuse keeps
// the invitation for another try.
TEST_F(Signup, ActivationKeepsTheInvitationUntilThePasswordIsAccepted)
{
	ASSERT_EQ(pending("gail", acme), "");
	mox_configuration_signup_pending_t p;
	ASSERT_TRUE(rvl_signup_pending_from_username(&p, acme, "gail"));
	std::string token = p.token;
	auto verify = [&](const std::string &password) {
		return post("{\"action\":\"verify\",\"form\":{\"token\":\"" +
		    token + "\"" +
		    (password.empty() ? ""
		                      : ",\"password\":\"" + password + "\"") +
		    "}}");
	};
	EXPECT_EQ(verify(""),
	    "400 {\"error\":{\"message\":\"missing password\","
	    "\"code\":\"invalid_request\"}}\n");
	// Refused by the password rules: the visitor's to mend.
	EXPECT_EQ(verify("short12"),
	    "400 {\"error\":{\"message\":\"password must "
	    "be as least 8 characters\",\"code\":\"internal_error\"}}\n");
	EXPECT_TRUE(rvl_signup_pending_exists(acme, "gail"));
	EXPECT_EQ(verify("long enough"), "200 {\"status\":\"ok\"}");
	EXPECT_FALSE(rvl_signup_pending_exists(acme, "gail"));
	rvl_user_t *u = rvl_user_get("acme", "gail");
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(u->role, RVL_USER_ROLE_MEMBER);
	EXPECT_FALSE(u->superuser);
	EXPECT_EQ(verify("long enough"),
	    "403 {\"error\":{\"message\":"
	    "\"invalid token\",\"code\":\"invalid_token\"}}\n");
}

// One mailbox is one key however its address is written; what sign-up
// does not take has none.
// The mail rates are looked at before a request finds anything, taken only
// when it is about to mail, and given back when it mailed nothing after
// all: a look takes nothing, a refused take takes from no key, and what is
// given back can be taken again.
TEST(SignupRates, LookingTakesNothingAndWhatIsGivenBackCanBeTaken)
{
	rvl_rate_table *t = rvl_rate_table_new(2);
	// Two at once, then one an hour: no test runs long enough to see one
	// come back by itself.
	const rvl_rate_t rate = {2, 3600 * 1000};
	const rvl_rate_take_t a = {t, "a", rate}, b = {t, "b", rate},
	                      c = {t, "c", rate};
	const rvl_rate_take_t ab[] = {a, b};
	enum op { peek, take, give_back };
	const struct {
		op what;
		const rvl_rate_take_t *takes;
		size_t n;
		bool result;
	} steps[] = {
	    {peek, &a, 1, true},
	    {peek, &a, 1, true},
	    {take, &a, 1, true},
	    {take, &a, 1, true},
	    {peek, &a, 1, false},
	    {take, &a, 1, false},
	    // All or none: b keeps both of its own.
	    {peek, ab, 2, false},
	    {take, ab, 2, false},
	    {take, &b, 1, true},
	    {take, &b, 1, true},
	    {take, &b, 1, false},
	    // Given back, taken again, once.
	    {give_back, &a, 1, true},
	    {peek, &a, 1, true},
	    {take, &a, 1, true},
	    {take, &a, 1, false},
	    // A third key drops the one used longest ago (b), which has
	    // nothing left to give back and starts whole.
	    {take, &c, 1, true},
	    {give_back, &b, 1, true},
	    {take, &b, 1, true},
	    {take, &b, 1, true},
	    {take, &b, 1, false},
	};
	int i = 0;
	for (const auto &st : steps) {
		i++;
		bool got = true;
		if (st.what == peek)
			got = rvl_rate_peek(st.takes, st.n);
		else if (st.what == take)
			got = rvl_rate_take(st.takes, st.n);
		else
			rvl_rate_give_back(st.takes, st.n);
		EXPECT_EQ(got, st.result) << "step " << i;
	}
	rvl_rate_table_free(t);
}

TEST(SignupAddresses, OneMailboxHasOneKey)
{
	const struct {
		const char *email, *key;
	} cases[] = {
	    {"victim@example.org", "victim@example.org"},
	    {"VICTIM@Example.ORG", "victim@example.org"},
	    {"victim+x@example.org", "victim@example.org"},
	    {"Victim+x+y@example.org", "victim@example.org"},
	    {"vic.tim@example.org", "vic.tim@example.org"},
	    {"o'neil_{x}-1@example.org", "o'neil_{x}-1@example.org"},
	    {"a@b@example.org", nullptr},
	    {" victim@example.org", nullptr},
	    {"victim @example.org", nullptr},
	    {"\"victim\"@example.org", nullptr},
	    {"v\xd1\x96"
	     "ctim@example.org",
	        nullptr},
	    {"victim\t@example.org", nullptr},
	    {"+x@example.org", nullptr},
	    {"victim.@example.org", nullptr},
	    {"victim", nullptr},
	    {"", nullptr},
	};
	for (const auto &c : cases) {
		std::string key = "unset";
		EXPECT_EQ(rvl_signup_email_key(c.email, &key), c.key != nullptr)
		    << c.email;
		if (c.key != nullptr) {
			EXPECT_EQ(key, c.key) << c.email;
		}
	}
}

TEST(SignupProviders, PublicProvidersAreKnownWithoutCase)
{
	for (const char *d :
	    {"gmail.com", "YAHOO.com", "163.com", "zoho.com", "yandex.ru"})
		EXPECT_TRUE(popular_email_provider(d)) << d;
	for (const char *d : {"example.org", "gmail.co", "a", "zzz.zz"})
		EXPECT_FALSE(popular_email_provider(d)) << d;
}

} // namespace
