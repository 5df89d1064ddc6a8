// The account flows of the real program end to end through a real SMTP
// server: sign up, read the activation mail and follow its link, set a
// password, log in, ask for a reset mail and use its token on the
// configuration routes, log in with the new password and log out. Mailed
// links come from the console listener's own address, even when the
// request names another host, and from the first moment it serves.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../http/http_client.h"
#include "../mail/smtp_sink.h"
#include "../ravlend_process.h"
#include "missing_tool.h"

namespace {

// The value of a query parameter in a link.
std::string
link_param(const std::string &link, const std::string &name)
{
	size_t at = link.find("?" + name + "=");
	if (at == std::string::npos)
		at = link.find("&" + name + "=");
	if (at == std::string::npos)
		return "";
	at += name.size() + 2;
	return link.substr(at, link.find_first_of("&\r\n", at) - at);
}

// The line of the body that holds a link to base.
std::string
link_line(const std::string &message, const std::string &base)
{
	std::string body = mail_body(message);
	size_t at = body.find(base);
	if (at == std::string::npos)
		return "";
	return body.substr(at, body.find("\r\n", at) - at);
}

std::string
hex(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned char c : s) {
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

http_response
mox(uint16_t port, const std::string &actions, const std::string &query = "",
    const std::string &from = "")
{
	http_client c(port, "", 180000, from);
	return c.request(
	    "POST", "/api/mox" + query, "{\"actions\":" + actions + "}");
}

// The sign-up tests' set-up, from loopback on the administration
// listener: the universe acme (1), then `more` (actions, each followed by
// a comma), the mail server and the whitelisted domain example.org.
http_response
signup_setup(
    uint16_t admin, const smtp_sink &sink, const std::string &more = "")
{
	return mox(admin,
	    R"([{"action":"create","type":"configuration/universe",
	     "object":{"name":"acme"}},)" +
	        more +
	        R"({"action":"create","type":"configuration/smtp","object":{"id":0,
	     "mail_from":"ravlen@example.org","server":")" +
	        sink.url() + R"("}},
	    {"action":"create","type":"configuration/signup_whitelist",
	     "object":{"domain":"example.org","universe":1,"role":"member",
	     "method":"password"}}])");
}

TEST(DaemonAccounts, SignUpActivateAndResetThroughMail)
{
	smtp_sink sink;
	if (!sink.ready())
		RVL_MISSING_TOOL(sink.why());
	scratch_dir dir;
	// PAM users exist only where the operator names a PAM service.
	const std::string conf =
	    default_config(dir, ", \"auth\": {\"pam_service\": \"ravlend\"}");
	auto server = std::make_unique<ravlend_process>(conf);
	uint16_t admin = server->admin_port(120000);
	ASSERT_NE(admin, 0) << server->err();

	// The set-up, from loopback on the administration listener.
	http_response r = signup_setup(admin, sink,
	    R"({"action":"create","type":"configuration/users","object":{
	     "username":"root","email":"root@example.org","method":"password",
	     "password":")" +
	        hex("rootpassword1") + R"(","universe":1,
	     "superuser":1}},)");
	ASSERT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body.find("\"code\":1"), std::string::npos) << r.body;
	EXPECT_EQ(r.body.find("\"code\":2"), std::string::npos) << r.body;

	// Started again with all of that stored, the server takes a sign-up
	// as soon as its console listener serves; the request names another
	// host, and the link still points here.
	ravlend_result setup = server->stop();
	EXPECT_EQ(setup.status, 0) << setup.err;
	server = std::make_unique<ravlend_process>(conf);
	uint16_t console = server->console_port(120000);
	ASSERT_NE(console, 0) << server->err();
	const std::string base =
	    "http://127.0.0.1:" + std::to_string(console) + "/";
	admin = server->admin_port(120000);
	ASSERT_NE(admin, 0) << server->err();
	http_client sc(console, "", 120000);
	r = sc.request("POST", "/api/signup?universe=acme",
	    R"({"action":"create","form":{"username":"dana",)"
	    R"("email":"dana@example.org"}})",
	    "Host: evil.example\r\n");
	ASSERT_EQ(r.body, "{\"status\":\"ok\"}") << r.status;
	std::string mail = sink.message(1);
	ASSERT_FALSE(mail.empty());
	EXPECT_EQ(mail_header(mail, "To"), "dana@example.org");
	EXPECT_EQ(
	    mail_header(mail, "Subject"), "Your Vexlund account is ready");
	EXPECT_EQ(mail.find("evil.example"), std::string::npos);
	std::string link = link_line(mail, base + "activate?");
	ASSERT_FALSE(link.empty()) << mail;
	EXPECT_EQ(link_param(link, "username"), "dana");
	EXPECT_EQ(link_param(link, "set"), "true");
	std::string token = link_param(link, "token");
	ASSERT_EQ(token.size(), 64u) << link;

	// Follow it: a refused password keeps the invitation.
	auto verify = [&](const std::string &password) {
		http_client v(console, "", 120000);
		return v
		    .request("POST", "/api/signup?universe=acme",
		        "{\"action\":\"verify\",\"form\":{\"token\":\"" +
		            token + "\",\"password\":\"" + password + "\"}}")
		    .body;
	};
	EXPECT_EQ(verify("short12"),
	    "{\"error\":{\"message\":\"password must be "
	    "as least 8 characters\",\"code\":\"internal_error\"}}\n");
	EXPECT_EQ(verify("dana-first-password"), "{\"status\":\"ok\"}");

	// The new account logs in with its password; a session's token is
	// a 32-character text.
	auto login = [&](const std::string &password) {
		http_client l(console, "", 120000);
		return l.request("POST", "/api/login?universe=acme",
		    "username=dana&password=" + password,
		    "Content-Type: application/x-www-form-urlencoded\r\n");
	};
	auto token_of = [](const http_response &got) {
		const std::string key = "\"token\": \"";
		size_t at = got.body.find(key);
		return at == std::string::npos
		    ? std::string()
		    : got.body.substr(at + key.size(), 32);
	};
	r = login("dana-first-password");
	ASSERT_EQ(r.status, 200) << r.body;
	EXPECT_NE(r.body.find("\"username\": \"dana\""), std::string::npos)
	    << r.body;
	EXPECT_FALSE(token_of(r).empty()) << r.body;

	// Forgotten: the reset mail, asked for by e-mail address.
	http_client rc(console, "", 120000);
	r = rc.request("GET",
	    "/api/reset?universe=acme&username=dana@example.org", "",
	    "Host: evil.example\r\n");
	ASSERT_EQ(r.body, "{\"response\":\"ok\"}\n") << r.status;
	mail = sink.message(2);
	ASSERT_FALSE(mail.empty());
	EXPECT_EQ(mail_header(mail, "Subject"),
	    "Your Vexlund password reset request");
	link = link_line(mail, base + "reset?");
	ASSERT_FALSE(link.empty()) << mail;
	EXPECT_EQ(link_param(link, "username"), "dana");
	EXPECT_EQ(link_param(link, "universe_id"), "1");
	std::string reset = link_param(link, "token");
	ASSERT_EQ(reset.size(), 64u);

	// The token changes the password once, from anywhere.
	std::string change =
	    R"([{"action":"modify","type":"configuration/users",)"
	    R"("key":{"username":"dana","universe":1},"fields":{"password":")" +
	    hex("dana-second-password") + "\"}}]";
	r = mox(admin, change, "?token=" + reset, "127.0.0.2");
	EXPECT_EQ(r.status, 200);
	EXPECT_NE(r.body.find("\"text\":\"success\""), std::string::npos)
	    << r.body;
	r = mox(admin, change, "?token=" + reset, "127.0.0.2");
	EXPECT_EQ(r.status, 403) << r.body;

	// Only the new password opens a session now; logging out ends it.
	EXPECT_EQ(login("dana-first-password").status, 403);
	r = login("dana-second-password");
	ASSERT_EQ(r.status, 200) << r.body;
	const std::string session = token_of(r);
	ASSERT_EQ(session.size(), 32u) << r.body;
	http_client lo(console, "", 120000);
	r = lo.request(
	    "POST", "/api/logout", "", "X-Ravlen-Token: " + session + "\r\n");
	EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
	http_client again(console, "", 120000);
	r = again.request("POST", "/api/login", "token=" + session,
	    "Content-Type: application/x-www-form-urlencoded\r\n");
	EXPECT_EQ(r.status, 403) << r.body;

	// A PAM user gets no reset mail, and the same answer as everyone.
	r = mox(admin, R"([{"action":"create","type":"configuration/users",
	    "object":{"username":"pam1","email":"pam1@example.org","method":"pam",
	    "universe":1,"superuser":0,"role":"member"}}])");
	EXPECT_NE(r.body.find("\"text\":\"success\""), std::string::npos)
	    << r.body;
	http_client pc(console, "", 120000);
	r = pc.request("GET", "/api/reset?universe=acme&username=pam1");
	EXPECT_EQ(r.body, "{\"response\":\"ok\"}\n");
	EXPECT_EQ(sink.count(), 2);

	// Removed: a reset link mailed before her account was deleted, and
	// the session she held, open nothing afterwards.
	r = login("dana-second-password");
	ASSERT_EQ(r.status, 200) << r.body;
	const std::string held = token_of(r);
	http_client again_reset(console, "", 120000);
	r = again_reset.request(
	    "GET", "/api/reset?universe=acme&username=dana");
	ASSERT_EQ(r.body, "{\"response\":\"ok\"}\n");
	mail = sink.message(3);
	ASSERT_FALSE(mail.empty());
	const std::string late =
	    link_param(link_line(mail, base + "reset?"), "token");
	ASSERT_EQ(late.size(), 64u) << mail;
	// Her account goes, then the newest one (so that the next account
	// made takes her number), and an administrator makes a new one.
	auto uid_of = [&](const std::string &name) {
		return shell_output("sqlite3 '" + dir.path +
		    "/db/config.db' \"SELECT uid FROM users WHERE username = "
		    "'" +
		    name + "'\"");
	};
	const std::string dana_uid = uid_of("dana");
	ASSERT_FALSE(dana_uid.empty());
	r = mox(admin,
	    R"([{"action":"delete","type":"configuration/users",)"
	    R"("key":{"username":"pam1","universe":1}},)"
	    R"({"action":"delete","type":"configuration/users",)"
	    R"("key":{"username":"dana","universe":1}}])");
	EXPECT_EQ(r.body.find("\"code\":1"), std::string::npos) << r.body;
	EXPECT_NE(r.body.find("\"text\":\"success\""), std::string::npos)
	    << r.body;
	r = mox(admin,
	    R"([{"action":"create","type":"configuration/users",
	    "object":{"username":"erin","email":"erin@example.org",
	    "method":"password","password":")" +
	        hex("erin-first-password") +
	        R"(","universe":1,"superuser":0,"role":"admin"}}])");
	EXPECT_NE(r.body.find("\"text\":\"success\""), std::string::npos)
	    << r.body;
	EXPECT_EQ(uid_of("erin"), dana_uid);
	// Whoever holds dana's link tries it from afar: on the new account
	// (a link is used up by its first try), then on hers.
	for (const char *name : {"erin", "dana"}) {
		r = mox(admin,
		    std::string(
		        R"([{"action":"modify","type":"configuration/users",)"
		        R"("key":{"username":")") +
		        name + R"(","universe":1},"fields":{"password":")" +
		        hex("taken-over-password") + "\"}}]",
		    "?token=" + late, "127.0.0.2");
		EXPECT_EQ(r.status, 403) << name << ": " << r.body;
	}
	http_client gone(console, "", 120000);
	r = gone.request("POST", "/api/login", "token=" + held,
	    "Content-Type: application/x-www-form-urlencoded\r\n");
	EXPECT_EQ(r.status, 403) << r.body;
	EXPECT_EQ(login("dana-second-password").status, 403);

	// Sign-up as an attacker would use it, from a whitelisted domain: a
	// taken name, a taken address and a name with a sign-up pending get
	// the answer a free name gets, and no mail; an address with a sign-up
	// pending gets that sign-up's mail again (only its owner reads it);
	// the free one, asked last, gets its own. Each comes from an address
	// of its own: sign-ups are throttled per source (below).
	int source = 20;
	auto sign_up = [&](const std::string &name, const std::string &email,
	                   const std::string &from = "") {
		http_client su(console, "", 120000,
		    from.empty() ? "127.0.0." + std::to_string(source++)
		                 : from);
		http_response got =
		    su.request("POST", "/api/signup?universe=acme",
		        "{\"action\":\"create\",\"form\":{\"username\":\"" +
		            name + "\",\"email\":\"" + email + "\"}}");
		return std::to_string(got.status) + " " + got.body;
	};
	const std::string ok = "200 {\"status\":\"ok\"}";
	int mailed = sink.count();
	ASSERT_EQ(sign_up("gil", "gil@example.org"), ok);
	ASSERT_FALSE(sink.message(mailed + 1).empty());
	const struct {
		const char *what, *name, *email;
	} probes[] = {
	    {"a taken name", "erin", "someone@example.org"},
	    {"a taken address", "someone", "erin@example.org"},
	    {"a name with a sign-up pending", "gil", "other@example.org"},
	    {"an address with a sign-up pending", "other", "gil@example.org"},
	    {"a free name and address", "hana", "hana@example.org"},
	};
	for (const auto &p : probes)
		EXPECT_EQ(sign_up(p.name, p.email), ok) << p.what;
	const std::string gil_token = link_param(
	    link_line(sink.message(mailed + 1), base + "activate"), "token");
	ASSERT_EQ(gil_token.size(), 64u);
	std::multiset<std::string> to,
	    expected = {"gil@example.org gil", "hana@example.org hana"};
	for (int n : {mailed + 2, mailed + 3}) {
		mail = sink.message(n);
		std::string link = link_line(mail, base + "activate");
		to.insert(mail_header(mail, "To") + " " +
		    link_param(link, "username"));
		if (mail_header(mail, "To") == "gil@example.org") {
			EXPECT_EQ(link_param(link, "token"), gil_token);
		}
	}
	EXPECT_EQ(to, expected);

	// The two-request oracle: a name, with a fresh address, then a fresh
	// name with that address. Whether the name was free or taken, both
	// answers are the same; only a pair that was free is mailed.
	mailed = sink.count();
	for (const char *name : {"ivan", "erin"}) {
		const std::string address =
		    std::string("x-") + name + "@example.org";
		EXPECT_EQ(sign_up(name, address), ok) << name;
		EXPECT_EQ(sign_up(std::string("y-") + name, address), ok)
		    << name;
	}
	EXPECT_EQ(
	    mail_header(sink.message(mailed + 1), "To"), "x-ivan@example.org");

	// Both are answered before anything is looked up or made: with the
	// configuration database held by another program, so that no
	// sign-up can be stored, a free name is still answered as a taken
	// one is.
	{
		const std::string db = dir.path + "/db/config.db";
		const std::string held = dir.path + "/held";
		FILE *lock =
		    popen(("sqlite3 '" + db + "' > /dev/null").c_str(), "w");
		ASSERT_NE(lock, nullptr);
		fputs((".timeout 60000\nBEGIN EXCLUSIVE;\n.shell touch '" +
		          held + "'\n")
		          .c_str(),
		    lock);
		fflush(lock);
		for (int i = 0; i < 600 && access(held.c_str(), F_OK) != 0; i++)
			usleep(100000);
		ASSERT_EQ(access(held.c_str(), F_OK), 0);
		EXPECT_EQ(sign_up("lena", "lena@example.org"), ok);
		EXPECT_EQ(sign_up("erin", "lena2@example.org"), ok);
		fputs("ROLLBACK;\n", lock);
		EXPECT_EQ(pclose(lock), 0);
	}

	// Throttled per source as failed logins are: three from one address
	// go on, the next waits; another address is not held up.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(
		    sign_up("t" + std::to_string(i),
		        "t" + std::to_string(i) + "@example.org", "127.0.0.9"),
		    ok)
		    << i;
	EXPECT_EQ(sign_up("t3", "t3@example.org", "127.0.0.9"),
	    "429 {\"error\":{\"message\":\"too many sign-up requests from "
	    "this address; try again later\",\"code\":\"throttled\"}}\n");
	EXPECT_EQ(sign_up("t4", "t4@example.org"), ok);
	EXPECT_EQ(server->err().find("duplicate object creation attempt"),
	    std::string::npos);

	ravlend_result done = server->stop();
	EXPECT_EQ(done.status, 0) << done.err;
	// No secret reached the log.
	for (const std::string &secret : {token, reset, late, session,
	         hex("dana-first-password"), std::string("dana-first-password"),
	         std::string("dana-second-password")})
		EXPECT_EQ(done.err.find(secret), std::string::npos) << secret;
}

// A server for the sign-up throttle's tests: acme with its superuser,
// example.org whitelisted and the sink as its mail server, started with the test's
// throttle clock (a file holding milliseconds), so that the tests move the
// time instead of waiting for it. Requests come from a source address of
// their own unless one is named.
class signup_server {
public:
	explicit signup_server(const smtp_sink &sink)
	{
		const std::string conf = default_config(dir);
		auto setup = std::make_unique<ravlend_process>(conf);
		uint16_t admin = setup->admin_port(120000);
		EXPECT_NE(admin, 0) << setup->err();
		http_response r = signup_setup(admin, sink,
		    R"({"action":"create","type":"configuration/users","object":{
		     "username":"root","email":"root@example.net",
		     "method":"password","password":")" +
		        hex("rootpassword1") + R"(","universe":1,
		     "superuser":1}},)");
		EXPECT_EQ(r.status, 200) << r.body;
		EXPECT_EQ(r.body.find("\"code\":1"), std::string::npos)
		    << r.body;
		ravlend_result stopped = setup->stop();
		EXPECT_EQ(stopped.status, 0) << stopped.err;
		clock = dir.file("clock", std::to_string(now));
		setenv("RVL_TEST_THROTTLE_CLOCK", clock.c_str(), 1);
		server = std::make_unique<ravlend_process>(conf);
		unsetenv("RVL_TEST_THROTTLE_CLOCK");
		console = server->console_port(120000);
		EXPECT_NE(console, 0) << server->err();
		base = "http://127.0.0.1:" + std::to_string(console) + "/";
	}

	void
	advance(int64_t ms)
	{
		now += ms;
		dir.file("clock", std::to_string(now));
	}

	// A source address never used before.
	std::string
	fresh_source()
	{
		source++;
		return "127." + std::to_string(1 + source / 60000) + "." +
		    std::to_string(1 + source / 240 % 250) + "." +
		    std::to_string(1 + source % 240);
	}

	// "status body" of one request.
	std::string
	post(const std::string &action, const std::string &form,
	    const std::string &from = "")
	{
		http_client c(
		    console, "", 120000, from.empty() ? fresh_source() : from);
		http_response got = c.request("POST",
		    "/api/signup?universe=acme",
		    "{\"action\":\"" + action + "\",\"form\":{" + form + "}}");
		return std::to_string(got.status) + " " + got.body;
	}
	std::string
	create(const std::string &name, const std::string &email,
	    const std::string &from = "")
	{
		return post("create",
		    "\"username\":\"" + name + "\",\"email\":\"" + email + "\"",
		    from);
	}
	std::string
	resend(const std::string &name, const std::string &from = "")
	{
		return post("resend", "\"username\":\"" + name + "\"", from);
	}

	scratch_dir dir;
	std::unique_ptr<ravlend_process> server;
	uint16_t console = 0;
	std::string base, clock;
	int64_t now = 1000000;
	int source = 0;
};

const std::string kOk = "200 {\"status\":\"ok\"}";
const std::string kSourceThrottled =
    "429 {\"error\":{\"message\":\"too many sign-up requests from this "
    "address; try again later\",\"code\":\"throttled\"}}\n";
const std::string kMailThrottled =
    "429 {\"error\":{\"message\":\"too many sign-up requests; try again "
    "later\",\"code\":\"throttled\"}}\n";
// Long enough for every rate to be whole again.
constexpr int64_t kHour = 3600 * 1000;

// Sign-up mail is bounded whatever addresses the requests come from, and
// only mail counts: three at once for the key a request names (the
// mailbox of the address a create names, however it is written; the
// username a resend names), then one every five minutes; thirty at once in
// all, then one every 20 s. While a bound a request would take from is
// spent, it is refused 429 whatever it would find, and makes and mails
// nothing.
TEST(DaemonAccounts, SignUpMailIsBoundedPerMailboxAndInAll)
{
	smtp_sink sink;
	if (!sink.ready())
		RVL_MISSING_TOOL(sink.why());
	signup_server s(sink);
	ASSERT_NE(s.console, 0);
	std::multiset<std::string> mailed;
	const std::string rita = "rita@example.org";

	// One mailbox: its sign-up, then resends of its username (bounded
	// by the name) and creates naming the address again in other
	// spellings (each mails the one sign-up's activation again, bounded
	// by the mailbox).
	EXPECT_EQ(s.create("rita", rita), kOk);
	// The sign-up is stored by then: a resend finds it.
	ASSERT_FALSE(sink.message(1).empty());
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(s.resend("rita"), kOk) << i;
	EXPECT_EQ(s.resend("rita"), kMailThrottled);
	for (const char *other : {"RITA@example.org", "rita+x@example.org"})
		EXPECT_EQ(s.create("someone", other), kOk) << other;
	for (int i = 0; i < 1 + 3 + 2; i++)
		mailed.insert(rita);
	// Her mailbox spent: a create naming it is refused alike, whether
	// it would mail (a new name: her sign-up again) or not (a name with
	// an account), in any spelling.
	for (const char *name : {"someone", "root"})
		for (const char *other :
		    {"Rita+y@EXAMPLE.ORG", "rita@example.org"})
			EXPECT_EQ(s.create(name, other), kMailThrottled)
			    << name << " " << other;

	// A burst to as many addresses from as many sources: what is left
	// of the thirty goes, the rest is refused and nothing is made for
	// it.
	const int left = 30 - 6;
	for (int i = 0; i < 40; i++) {
		std::string address = "b" + std::to_string(i) + "@example.org";
		EXPECT_EQ(s.create("b" + std::to_string(i), address),
		    i < left ? kOk : kMailThrottled)
		    << i;
		if (i < left)
			mailed.insert(address);
	}
	ASSERT_FALSE(sink.message((int)mailed.size()).empty())
	    << sink.count() << " " << s.server->err();

	// All of it spent: every request that passed the checks of its form
	// gets the same refusal, whether it would have mailed or found
	// something that mails nothing. What its form is refused for comes
	// first, as always.
	const struct {
		const char *what;
		std::string got, want;
	} spent[] = {
	    {"a free name and address (would mail)",
	        s.create("fresh", "fresh@example.org"), kMailThrottled},
	    {"a name with an account (would not mail)",
	        s.create("root", "fresh2@example.org"), kMailThrottled},
	    {"a name with a sign-up pending (would not mail)",
	        s.create("b0", "fresh3@example.org"), kMailThrottled},
	    {"a resend of a pending sign-up (would mail)", s.resend("b1"),
	        kMailThrottled},
	    {"a resend naming nobody (would not mail)", s.resend("nobody"),
	        kMailThrottled},
	    {"an address sign-up does not take",
	        s.create("x", " x@example.org"),
	        "400 {\"error\":{\"message\":\"email is invalid\","
	        "\"code\":\"whitelist\"}}\n"},
	    {"a domain not whitelisted", s.create("x", "x@example.net"),
	        "403 {\"error\":{\"message\":\"domain is not in "
	        "whitelist\",\"code\":\"whitelist\"}}\n"},
	};
	for (const auto &c : spent)
		EXPECT_EQ(c.got, c.want) << c.what;

	// 20 s on, one more goes, and the next is refused. The name refused
	// above was not kept: a create with it and another address is a
	// sign-up of its own. Her name gets one more resend five minutes
	// after its third.
	s.advance(20000);
	EXPECT_EQ(s.create("b39", "b39-again@example.org"), kOk);
	mailed.insert("b39-again@example.org");
	EXPECT_EQ(s.create("late", "late@example.org"), kMailThrottled);
	EXPECT_EQ(s.resend("nobody"), kMailThrottled);
	s.advance(300000);
	EXPECT_EQ(s.resend("rita"), kOk);
	mailed.insert(rita);
	EXPECT_EQ(s.resend("rita"), kMailThrottled);

	ASSERT_FALSE(sink.message((int)mailed.size()).empty())
	    << sink.count() << " " << s.server->err();
	ravlend_result done = s.server->stop();
	EXPECT_EQ(done.status, 0) << done.err;
	std::multiset<std::string> got;
	for (int n = 1; n <= sink.count(); n++)
		got.insert(mail_header(sink.message(n), "To"));
	EXPECT_EQ(got, mailed);
}

// Sign-up as an attacker would keep it shut for others, as a table: each
// row an attack from unauthenticated sources, then the legitimate first
// sign-up of a new user from a source of her own, which must get its
// activation mail at once, or be refused 429 and get it once the bound's
// own window has passed (the test's clock moved by it). Between rows the
// clock moves on an hour.
TEST(DaemonAccounts, NoAttackerKeepsSignUpShut)
{
	smtp_sink sink;
	if (!sink.ready())
		RVL_MISSING_TOOL(sink.why());
	signup_server s(sink);
	ASSERT_NE(s.console, 0);
	int mails = 0;
	// The next mail: to that address, with its activation token.
	auto next_mail = [&](const std::string &to) {
		std::string m = sink.message(++mails);
		EXPECT_EQ(mail_header(m, "To"), to) << m;
		return link_param(link_line(m, s.base + "activate"), "token");
	};
	const struct {
		const char *attack;
		std::function<void(int row)> run;
		// The clock moved before the legitimate sign-up is mailed.
		int64_t window;
	} rows[] = {
	    {"40 resends naming a user who does not exist, from 40 sources",
	        [&](int) {
		        for (int i = 0; i < 40; i++)
			        EXPECT_EQ(
			            s.resend("nobody" + std::to_string(i)),
			            kOk);
	        },
	        0},
	    {"one source polling resends for 150 s",
	        [&](int) {
		        const std::string from = s.fresh_source();
		        int refused = 0;
		        for (int i = 0; i < 150; i++) {
			        std::string got = s.resend("nobody", from);
			        refused += got == kSourceThrottled;
			        EXPECT_TRUE(
			            got == kOk || got == kSourceThrottled)
			            << got;
			        s.advance(1000);
		        }
		        // Three at once, then one every 20 s.
		        EXPECT_EQ(refused, 150 - 3 - 7);
	        },
	        0},
	    {"4,200 sources, each one resend: more than the table holds",
	        [&](int) {
		        // A source that spent its burst first is dropped
		        // as the oldest, and starts again.
		        const std::string first = s.fresh_source();
		        for (int i = 0; i < 3; i++)
			        EXPECT_EQ(s.resend("nobody", first), kOk);
		        EXPECT_EQ(s.resend("nobody", first), kSourceThrottled);
		        for (int i = 0; i < 4200; i++)
			        ASSERT_EQ(s.resend("nobody"), kOk) << i;
		        EXPECT_EQ(s.resend("nobody", first), kOk);
	        },
	        0},
	    {"40 creates with a name that has an account, each naming a "
	     "fresh address",
	        [&](int row) {
		        for (int i = 0; i < 40; i++)
			        EXPECT_EQ(
			            s.create("root",
			                "r" + std::to_string(row) + "taken" +
			                    std::to_string(i) + "@example.org"),
			            kOk);
	        },
	        0},
	    {"40 creates for made-up addresses at once, more than the whole "
	     "mail bound",
	        [&](int row) {
		        std::vector<std::string> from, got(40);
		        for (int i = 0; i < 40; i++)
			        from.push_back(s.fresh_source());
		        auto address = [&](int i) {
			        return "r" + std::to_string(row) + "made" +
			            std::to_string(i) + "@example.org";
		        };
		        std::vector<std::thread> threads;
		        for (int i = 0; i < 40; i++)
			        threads.emplace_back([&, i] {
				        got[i] =
				            s.create("r" + std::to_string(row) +
				                    "made" + std::to_string(i),
				                address(i), from[i]);
			        });
		        for (auto &t : threads)
			        t.join();
		        // Whatever the order they came in: the thirty
		        // answered "ok" are the thirty mailed, and the others
		        // are refused.
		        std::multiset<std::string> answered, mailed;
		        for (int i = 0; i < 40; i++) {
			        if (got[i] == kOk)
				        answered.insert(address(i));
			        else
				        EXPECT_EQ(got[i], kMailThrottled) << i;
		        }
		        EXPECT_EQ(answered.size(), 30u);
		        for (size_t i = 0; i < answered.size(); i++)
			        mailed.insert(
			            mail_header(sink.message(++mails), "To"));
		        EXPECT_EQ(mailed, answered);
	        },
	        20000},
	};
	int row = 0;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.attack);
		row++;
		s.advance(kHour);
		r.run(row);
		const std::string name = "legit" + std::to_string(row);
		const std::string address = name + "@example.org";
		if (r.window != 0) {
			// Refused, and nothing made: once the window has
			// passed, the same sign-up is mailed.
			EXPECT_EQ(s.create(name, address), kMailThrottled);
			s.advance(r.window);
		}
		EXPECT_EQ(s.create(name, address), kOk);
		EXPECT_EQ(next_mail(address).size(), 64u);
	}

	// The victim's address named by strangers first, in other spellings,
	// and then polled: every mail it gets holds the one activation of
	// the first sign-up naming it, and no stranger's request ends that
	// token. Spellings that would be other keys are refused.
	s.advance(kHour);
	const std::string victim = "victim@example.org";
	int stranger = 0;
	for (const char *other : {"victim@example.org", "VICTIM@Example.org",
	         "victim+x@example.org"})
		EXPECT_EQ(
		    s.create("x" + std::to_string(stranger++), other), kOk)
		    << other;
	const std::string token = next_mail(victim);
	ASSERT_EQ(token.size(), 64u);
	EXPECT_EQ(next_mail(victim), token);
	EXPECT_EQ(next_mail(victim), token);
	const std::string invalid =
	    "400 {\"error\":{\"message\":\"email is invalid\","
	    "\"code\":\"whitelist\"}}\n";
	// Refused before anything counts, even for their source.
	const std::string spelled = s.fresh_source();
	for (const char *other :
	    {" victim@example.org", "\\\"victim\\\"@example.org",
	        "v\xd1\x96"
	        "ctim@example.org",
	        "+x@example.org"})
		EXPECT_EQ(s.create("y", other, spelled), invalid) << other;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(s.resend("nobody", spelled), kOk);
	for (int i = 0; i < 20; i++) {
		EXPECT_EQ(s.create("z" + std::to_string(i),
		              "victim+" + std::to_string(i) + "@example.org"),
		    kMailThrottled);
		s.advance(1000);
	}
	// Her own request, while her mailbox's bound is spent (refused, as
	// is one with a name that has an account, which would mail
	// nothing), and once its window has passed: the same activation
	// again.
	EXPECT_EQ(s.create("vic", victim), kMailThrottled);
	EXPECT_EQ(s.create("root", victim), kMailThrottled);
	s.advance(300000);
	EXPECT_EQ(s.create("vic", victim), kOk);
	EXPECT_EQ(next_mail(victim), token);
	http_client c(s.console, "", 120000, s.fresh_source());
	http_response r = c.request("POST", "/api/signup?universe=acme",
	    R"({"action":"verify","form":{"token":")" + token +
	        R"(","password":"victim-password-1"}})");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body, "{\"status\":\"ok\"}");

	ravlend_result done = s.server->stop();
	EXPECT_EQ(done.status, 0) << done.err;
	EXPECT_EQ(sink.count(), mails);
}

} // namespace
