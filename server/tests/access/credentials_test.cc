// The credential check every route makes, over real HTTP: a route that
// answers which credential (if any) let a request through for a mask given
// in its query.
#include "access_env.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "../http/http_client.h"
#include "../http/test_server.h"
#include "access/security.h"
#include "base/cbuf.h"
#include "console/url.h"
#include "core/smr.h"
#include "http/credentials.h"

namespace {

using access_test::Graph;

rvl_url_handler_status_t
cred_route(const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	const char *m = rvl_httpd_request_qs_get(q, "mask");
	rvl_cred_t cred;
	bool ok = rvl_httpd_authenticate(
	    &cred, q, m != nullptr ? strtoul(m, nullptr, 10) : 0);
	const char *refusal = rvl_httpd_request_credential_refusal(q);
	std::string answer = !ok && refusal != nullptr
	    ? std::string("refused: ") + refusal
	    : !ok                     ? "fail"
	    : cred.session != nullptr ? "session"
	    : cred.token.present      ? "token"
	                              : "none";
	if (ok && cred.session != nullptr &&
	    rvl_httpd_request_login_session_get(q) != cred.session)
		answer = "session not kept";
	// With "trust", whether the caller may take every action.
	if (ok && rvl_httpd_request_qs_get(q, "trust") != nullptr &&
	    rvl_cred_trusted(&cred))
		answer += " trusted";
	rvl_cbuf_append(
	    rvl_httpd_response_body_get(r), answer.data(), answer.size());
	return RVL_URL_OK;
}

void
body_append(rvl_httpd_response_t *r, const std::string &text)
{
	rvl_cbuf_append(rvl_httpd_response_body_get(r), text.data(), text.size());
}

// A request handed off after its credential check, as api/mox is to the
// maintenance unit: "held" floats its response, outside any read section,
// and "finish" answers it later with what it reads of the session that let
// it in (its token, and its user looked up now).
struct held_request {
	const rvl_httpd_request_t *q;
	rvl_httpd_response_t *r;
	rvl_session_t *session;
};
std::atomic<held_request *> held{nullptr};

rvl_url_handler_status_t
held_route(const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;
	if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION) ||
	    cred.session == nullptr || !rvl_httpd_response_float(r)) {
		body_append(r, "fail");
		return RVL_URL_OK;
	}
	held.store(new held_request{q, r, cred.session});
	return RVL_URL_DEFERRED;
}

rvl_url_handler_status_t
finish_route(const rvl_httpd_request_t *, rvl_httpd_response_t *r, void *)
{
	held_request *h = held.exchange(nullptr);
	if (h == nullptr) {
		body_append(r, "none held");
		return RVL_URL_OK;
	}
	std::string answer(
	    rvl_session_token_get(h->session), RVL_SESSION_TOKEN_LEN);
	{
		rvl_smr_read_section section;
		const rvl_user_t *u = rvl_session_user_get(h->session);
		answer += u != nullptr ? std::string(" ") + u->username
		                       : " no user";
	}
	if (rvl_httpd_request_login_session_get(h->q) != h->session)
		answer = "session not kept";
	body_append(h->r, answer);
	rvl_httpd_response_complete(h->r);
	delete h;
	body_append(r, "finished");
	return RVL_URL_OK;
}

uint16_t
cred_port()
{
	static const rvl_httpd_route_t routes[] = {
	    {"cred", 0, cred_route, nullptr, nullptr},
	    {"api/control/security", 0, rvl_url_handler_security, nullptr,
	        nullptr},
	    {"held", 0, held_route, nullptr, nullptr},
	    {"finish", 0, finish_route, nullptr, nullptr},
	    {"api/logout", 0, rvl_url_handler_logout, nullptr, nullptr},
	};
	static uint16_t port = serve_routes(
	    "cred", routes, sizeof routes / sizeof routes[0], 40);
	return port;
}

struct request {
	std::string query;   // after "cred?"
	std::string headers; // extra header lines, each ending in \r\n
	std::string from;    // source address; "" is 127.0.0.1
	std::string method = "GET";
	std::string body = "";
	std::string host = "127.0.0.1"; // the Host header
};

// A POST to api/control/security: "status body".
std::string
reactivate(const std::string &query, const std::string &body,
    const std::string &headers, const std::string &method = "POST")
{
	std::string answer = "no answer";
	uint16_t port = cred_port();
	with_client([&] {
		http_client c(port, "", 10000, "127.0.0.2");
		http_response r = c.request(
		    method, "/api/control/security?" + query, body, headers);
		answer = std::to_string(r.status) + " " + r.body;
	});
	return answer;
}

std::string
ask(const request &q)
{
	std::string answer = "no answer";
	uint16_t port = cred_port();
	with_client([&] {
		http_client c(port, "", 10000, q.from);
		if (!c.connected()) {
			answer = "no connection";
			return;
		}
		http_response r;
		if (!c.send(q.method + " /cred?" + q.query +
		        " HTTP/1.1\r\nHost: " + q.host + "\r\n" + q.headers +
		        "Content-Length: " + std::to_string(q.body.size()) +
		        "\r\n\r\n" + q.body) ||
		    !c.read_response(&r))
			r.status = -1;
		answer = r.status == 200 ? r.body
		                         : "status " + std::to_string(r.status);
	});
	return answer;
}

class Credentials : public Graph {
protected:
	void
	SetUp() override
	{
		Graph::SetUp();
		cred_port();
		rvl_httpd_trusted_reset();
		rvl_httpd_insecure_set(false);
	}
	void
	TearDown() override
	{
		rvl_httpd_trusted_reset();
		rvl_httpd_insecure_set(false);
		Graph::TearDown();
	}
};

// Before the first superuser exists only a trusted peer configures the
// server; it needs no credential, whatever the mask.
TEST_F(Credentials, WithoutASuperuserOnlyTrustedPeersGetIn)
{
	ASSERT_FALSE(rvl_has_superuser());
	EXPECT_EQ(ask({"mask=8", "", "127.0.0.2"}), "fail");
	EXPECT_EQ(ask({"mask=24", "", "127.0.0.2"}), "fail");
	EXPECT_EQ(ask({"mask=8", "", ""}), "none");
	EXPECT_EQ(ask({"mask=24", "", ""}), "none");
	rvl_httpd_trusted_add("127.0.0.2");
	EXPECT_EQ(ask({"mask=24", "", "127.0.0.2"}), "none");
	EXPECT_EQ(ask({"mask=4", "", ""}), "fail"); // tokens only
	// A page whose name was rebound to loopback is no trusted peer.
	request rebound{"mask=8", "", ""};
	rebound.host = "evil.example";
	EXPECT_EQ(ask(rebound), "fail");
}

TEST_F(Credentials, Table)
{
	int64_t u = universe("acme");
	ASSERT_EQ(user("root", u, "rootpass1", true), "");
	rvl_session_t *s = rvl_session_create(
	    rvl_user_get(nullptr, "root"), 0, "test", nullptr);
	ASSERT_NE(s, nullptr);
	const std::string session(
	    rvl_session_token_get(s), RVL_SESSION_TOKEN_LEN);

	auto *t = static_cast<rvl_token_t *>(calloc(1, sizeof(rvl_token_t)));
	ASSERT_TRUE(rvl_sha256_gen(&t->key));
	t->capabilities = RVL_TOKEN_C_QUERY_POST | RVL_TOKEN_C_OBJECT_GET;
	ASSERT_TRUE(rvl_token_cache_insert(t));
	rvl_sha256_string_t token_text;
	rvl_sha256_to_string(token_text, &t->key);
	const std::string token = token_text;

	const std::string other_host = "Origin: http://evil.example\r\n";
	const std::string own_host = "Origin: http://127.0.0.1\r\n";
	const std::string cookie = "Cookie: token=" + session + "\r\n";
	const std::string json = "Content-Type: application/json\r\n";
	const char *const kForeignPage =
	    "refused: session cookie sent by a page of another origin";
	const char *const kUnnamed =
	    "refused: session cookie on a request that names no page and is "
	    "not sent as application/json";
	const char *const kOutside =
	    "refused: session cookie on a change that no page of the console "
	    "made and that is not sent as application/json";
	const char *const kFormBody =
	    "refused: session cookie on a JSON body sent as a form";
	struct {
		const char *name;
		request q;
		const char *answer;
		const char *trusted; // a prefix to trust, or nullptr
	} cases[] = {
	    // No credential: loopback passes a mask-8 check, not mask 24.
	    {"loopback, mask 8", {"mask=8", "", ""}, "none", nullptr},
	    {"loopback, mask 24", {"mask=24", "", ""}, "fail", nullptr},
	    {"loopback, mask 12", {"mask=12", "", ""}, "none", nullptr},
	    {"loopback, mask 4", {"mask=4", "", ""}, "fail", nullptr},
	    {"127.0.0.2, mask 8", {"mask=8", "", "127.0.0.2"}, "fail", nullptr},
	    {"127.0.0.2 trusted, mask 8", {"mask=8", "", "127.0.0.2"}, "none",
	        "127.0.0.2"},
	    {"127.0.0.2 trusted, mask 24", {"mask=24", "", "127.0.0.2"}, "fail",
	        "127.0.0.2"},
	    // X-Proxied-For: honoured only from a trusted peer, with a colon.
	    {"proxied without colon from loopback",
	        {"mask=8", "X-Proxied-For: 127.0.0.1\r\n", ""}, "fail",
	        nullptr},
	    {"proxied from untrusted peer",
	        {"mask=8", "X-Proxied-For: 127.0.0.1:\r\n", "127.0.0.2"},
	        "fail", nullptr},
	    {"proxied for untrusted address",
	        {"mask=8", "X-Proxied-For: 10.1.2.3:\r\n", "127.0.0.2"}, "fail",
	        "127.0.0.2"},
	    {"proxied for loopback by trusted peer",
	        {"mask=8", "X-Proxied-For: 127.0.0.1:\r\n", "127.0.0.2"},
	        "none", "127.0.0.2"},
	    // A browser page of another origin never borrows the trust.
	    {"loopback, foreign origin", {"mask=8", other_host, ""}, "fail",
	        nullptr},
	    {"loopback, own origin", {"mask=8", own_host, ""}, "none", nullptr},
	    // Sessions, by parameter, header and cookie.
	    {"session parameter, mask 24",
	        {"mask=24&token=" + session, "", "127.0.0.2"}, "session",
	        nullptr},
	    {"session header, mask 8",
	        {"mask=8", "X-Ravlen-Token: " + session + "\r\n", "127.0.0.2"},
	        "session", nullptr},
	    {"session cookie, mask 8",
	        {"mask=8", "Cookie: token=" + session + "\r\n", "127.0.0.2"},
	        "session", nullptr},
	    {"session cookie after other cookies",
	        {"mask=8",
	            "Cookie: t=1; to=abc; token= " + session + "; z=2\r\n",
	            "127.0.0.2"},
	        "session", nullptr},
	    {"cookie of 31 characters",
	        {"mask=8", "Cookie: token=" + session.substr(1) + "\r\n",
	            "127.0.0.2"},
	        "fail", nullptr},
	    {"cookie with another name",
	        {"mask=8", "Cookie: tokenx=" + session + "\r\n", "127.0.0.2"},
	        "fail", nullptr},
	    {"session where only tokens count",
	        {"mask=4&token=" + session, "", "127.0.0.2"}, "fail", nullptr},
	    {"unknown session, mask 8, untrusted",
	        {"mask=8&token=" + std::string(32, 'a'), "", "127.0.0.2"},
	        "fail", nullptr},
	    // API tokens: accepted only where the mask holds one of their
	    // capabilities; mask-8 routes accept none.
	    {"token, mask 12", {"mask=12&token=" + token, "", "127.0.0.2"},
	        "token", nullptr},
	    {"token, mask 4",
	        {"mask=4", "X-Ravlen-Token: " + token + "\r\n", "127.0.0.2"},
	        "token", nullptr},
	    {"token, mask 8, untrusted",
	        {"mask=8&token=" + token, "", "127.0.0.2"}, "fail", nullptr},
	    // A credential that fails is refused, from loopback too.
	    {"token, mask 8, loopback", {"mask=8&token=" + token, "", ""},
	        "fail", nullptr},
	    {"malformed token, loopback", {"mask=12&token=00" + token, "", ""},
	        "fail", nullptr},
	    {"unknown token, loopback",
	        {"mask=12&token=" + std::string(64, 'a'), "", ""}, "fail",
	        nullptr},
	    {"unknown session, loopback",
	        {"mask=8", "X-Ravlen-Token: " + std::string(32, 'a') + "\r\n",
	            ""},
	        "fail", nullptr},
	    {"cookie of 31 characters, loopback",
	        {"mask=8", "Cookie: token=" + session.substr(1) + "\r\n", ""},
	        "fail", nullptr},
	    {"garbage credential, loopback",
	        {"mask=8", "X-Ravlen-Token: x\r\n", ""}, "fail", nullptr},
	    // The trusted-address rule needs this server's own name.
	    {"loopback, Host of another name",
	        {"mask=8", "", "", "GET", "", "evil.example:80"}, "fail",
	        nullptr},
	    {"loopback, rebound Host and matching Origin",
	        {"mask=8", "Origin: http://evil.example:80\r\n", "", "GET", "",
	            "evil.example:80"},
	        "fail", nullptr},
	    {"loopback, Host localhost",
	        {"mask=8", "", "", "GET", "", "localhost:1"}, "none", nullptr},
	    {"loopback, Host an IPv6 literal",
	        {"mask=8", "", "", "GET", "", "[::1]:80"}, "none", nullptr},
	    {"loopback, Host an IPv4 literal",
	        {"mask=8", "", "", "GET", "", "127.0.0.1:8080"}, "none",
	        nullptr},
	    {"trusted peer, Host of another name",
	        {"mask=8", "", "127.0.0.2", "GET", "", "evil.example"}, "fail",
	        "127.0.0.2"},
	    // A browser's cookie changes state only from the console's own
	    // page, and never with a JSON body sent as a form; a request that
	    // names no page only when sent as JSON, which no page of another
	    // origin can make a browser send.
	    {"cookie POST, own Origin",
	        {"mask=8", cookie + own_host, "127.0.0.2", "POST"}, "session",
	        nullptr},
	    {"cookie POST, foreign Origin",
	        {"mask=8", cookie + other_host, "127.0.0.2", "POST"},
	        kForeignPage, nullptr},
	    {"cookie POST, Origin null",
	        {"mask=8", cookie + "Origin: null\r\n", "127.0.0.2", "POST"},
	        kForeignPage, nullptr},
	    {"cookie POST, own host on another port",
	        {"mask=8", cookie + "Origin: http://127.0.0.1:8\r\n",
	            "127.0.0.2", "POST"},
	        kForeignPage, nullptr},
	    {"cookie POST, own host over https",
	        {"mask=8", cookie + "Origin: https://127.0.0.1\r\n",
	            "127.0.0.2", "POST"},
	        kForeignPage, nullptr},
	    {"cookie POST, neither Origin nor Referer",
	        {"mask=8", cookie, "127.0.0.2", "POST"}, kUnnamed, nullptr},
	    {"cookie POST, no page, a form's type",
	        {"mask=8",
	            cookie +
	                "Content-Type: application/x-www-form-urlencoded\r\n",
	            "127.0.0.2", "POST", "a=1"},
	        kUnnamed, nullptr},
	    {"cookie POST, no page, JSON",
	        {"mask=8", cookie + json, "127.0.0.2", "POST", "{}"}, "session",
	        nullptr},
	    {"cookie POST, no page, JSON with a charset",
	        {"mask=8",
	            cookie +
	                "Content-Type: Application/JSON; charset=utf-8\r\n",
	            "127.0.0.2", "POST", "{}"},
	        "session", nullptr},
	    {"cookie POST, no page, a type that only starts as JSON's",
	        {"mask=8", cookie + "Content-Type: application/jsonx\r\n",
	            "127.0.0.2", "POST", "{}"},
	        kUnnamed, nullptr},
	    {"cookie POST, the browser's own page by Fetch Metadata",
	        {"mask=8", cookie + "Sec-Fetch-Site: same-origin\r\n",
	            "127.0.0.2", "POST"},
	        "session", nullptr},
	    // "none" is the user's own navigation, which the browser keeps
	    // across the redirects another site answers it with: it changes
	    // nothing unless sent as JSON, which no navigation is.
	    {"cookie POST, typed in by Fetch Metadata",
	        {"mask=8", cookie + "Sec-Fetch-Site: none\r\n", "127.0.0.2",
	            "POST"},
	        kOutside, nullptr},
	    {"cookie POST, typed in by Fetch Metadata, a form's type",
	        {"mask=8",
	            cookie + "Sec-Fetch-Site: none\r\n" +
	                "Content-Type: application/x-www-form-urlencoded\r\n",
	            "127.0.0.2", "POST", "a=1"},
	        kOutside, nullptr},
	    {"cookie POST, typed in by Fetch Metadata, JSON",
	        {"mask=8", cookie + "Sec-Fetch-Site: none\r\n" + json,
	            "127.0.0.2", "POST", "{}"},
	        "session", nullptr},
	    {"cookie GET, typed in by Fetch Metadata",
	        {"mask=8", cookie + "Sec-Fetch-Site: none\r\n", "127.0.0.2"},
	        "session", nullptr},
	    {"cookie POST, same site by Fetch Metadata",
	        {"mask=8", cookie + "Sec-Fetch-Site: same-site\r\n" + json,
	            "127.0.0.2", "POST", "{}"},
	        kForeignPage, nullptr},
	    {"cookie POST, own Referer",
	        {"mask=8", cookie + "Referer: http://127.0.0.1/console\r\n",
	            "127.0.0.2", "POST"},
	        "session", nullptr},
	    {"cookie POST, foreign Referer",
	        {"mask=8",
	            cookie + "Referer: http://127.0.0.1.evil.example/\r\n",
	            "127.0.0.2", "POST"},
	        kForeignPage, nullptr},
	    {"cookie POST, JSON as text/plain",
	        {"mask=8", cookie + own_host + "Content-Type: text/plain\r\n",
	            "127.0.0.2", "POST", "{\"actions\":[]}"},
	        kFormBody, nullptr},
	    {"cookie POST, JSON as a form",
	        {"mask=8",
	            cookie + own_host +
	                "Content-Type: application/x-www-form-urlencoded\r\n",
	            "127.0.0.2", "POST", " [1]"},
	        kFormBody, nullptr},
	    {"cookie POST, JSON as text/plain with a charset",
	        {"mask=8",
	            cookie + own_host +
	                "Content-Type: Text/Plain; charset=utf-8\r\n",
	            "127.0.0.2", "POST", "{}"},
	        kFormBody, nullptr},
	    {"cookie POST, JSON as JSON",
	        {"mask=8", cookie + own_host + json, "127.0.0.2", "POST",
	            "{\"actions\":[]}"},
	        "session", nullptr},
	    // Nor from a page of another origin with any method: a GET
	    // changes state too (api/logout). One that names no page (typed
	    // in, a program) or the console's own still reads; where the route
	    // changes state whatever the method, it counts only as a POST.
	    {"cookie GET, foreign Origin",
	        {"mask=8", cookie + other_host, "127.0.0.2"}, kForeignPage,
	        nullptr},
	    {"cookie GET, cross-site fetch",
	        {"mask=8", cookie + "Sec-Fetch-Site: cross-site\r\n",
	            "127.0.0.2"},
	        kForeignPage, nullptr},
	    {"cookie GET, own Origin",
	        {"mask=8", cookie + own_host, "127.0.0.2"}, "session", nullptr},
	    {"cookie GET, no page named", {"mask=8", cookie, "127.0.0.2"},
	        "session", nullptr},
	    {"cookie GET changing state, no page named",
	        {"mask=136", cookie, "127.0.0.2"}, kUnnamed, nullptr},
	    {"cookie GET changing state, own Referer",
	        {"mask=136", cookie + "Referer: http://127.0.0.1/\r\n",
	            "127.0.0.2"},
	        "session", nullptr},
	    {"cookie GET changing state, typed in",
	        {"mask=136", cookie + "Sec-Fetch-Site: none\r\n", "127.0.0.2"},
	        kOutside, nullptr},
	    {"cookie GET changing state, typed in, JSON",
	        {"mask=136", cookie + "Sec-Fetch-Site: none\r\n" + json,
	            "127.0.0.2"},
	        "session", nullptr},
	    {"cookie GET changing state, JSON",
	        {"mask=136", cookie + json, "127.0.0.2"}, "session", nullptr},
	    // Behind a proxy on this host the origin is the scheme the proxy
	    // says its client used, and the Host it passes on, port included.
	    {"proxied https, own Origin",
	        {"mask=8",
	            cookie + "X-Forwarded-Proto: https\r\n" +
	                "Origin: https://crash.example:7163\r\n",
	            "", "POST", "", "crash.example:7163"},
	        "session", nullptr},
	    {"proxied https, own Referer",
	        {"mask=8",
	            cookie + "X-Forwarded-Proto: https\r\n" +
	                "Referer: https://crash.example:7163/\r\n",
	            "", "GET", "", "crash.example:7163"},
	        "session", nullptr},
	    {"proxied https, the page over plain http",
	        {"mask=8",
	            cookie + "X-Forwarded-Proto: https\r\n" +
	                "Origin: http://crash.example:7163\r\n",
	            "", "POST", "", "crash.example:7163"},
	        kForeignPage, nullptr},
	    {"proxied https, Host without its port",
	        {"mask=8",
	            cookie + "X-Forwarded-Proto: https\r\n" +
	                "Origin: https://crash.example:7163\r\n",
	            "", "POST", "", "crash.example"},
	        kForeignPage, nullptr},
	    {"proxied https, a list of schemes",
	        {"mask=8",
	            cookie + "X-Forwarded-Proto: https, http\r\n" +
	                "Origin: https://crash.example\r\n",
	            "", "POST", "", "crash.example"},
	        "session", nullptr},
	    {"https claimed by a peer that is no proxy of this host",
	        {"mask=8",
	            cookie + "X-Forwarded-Proto: https\r\n" +
	                "Origin: https://crash.example:7163\r\n",
	            "127.0.0.2", "POST", "", "crash.example:7163"},
	        kForeignPage, nullptr},
	    {"https claimed by an authenticated proxy",
	        {"mask=8",
	            cookie + "X-Forwarded-Proto: https\r\n" +
	                "Origin: https://crash.example:7163\r\n",
	            "127.0.0.2", "POST", "", "crash.example:7163"},
	        "session", "127.0.0.2"},
	    {"a scheme that only starts as https",
	        {"mask=8",
	            cookie + "X-Forwarded-Proto: httpsx\r\n" +
	                "Origin: https://crash.example:7163\r\n",
	            "", "POST", "", "crash.example:7163"},
	        kForeignPage, nullptr},
	    {"header token POST, foreign Origin",
	        {"mask=8",
	            "X-Ravlen-Token: " + session + "\r\n" + other_host +
	                "Content-Type: text/plain\r\n",
	            "127.0.0.2", "POST", "{}"},
	        "session", nullptr},
	    {"token, mask 24, loopback", {"mask=24&token=" + token, "", ""},
	        "fail", nullptr},
	    {"token, mask 56", {"mask=56&token=" + token, "", "127.0.0.2"},
	        "token", nullptr},
	    {"token, mask 1", {"mask=1&token=" + token, "", "127.0.0.2"},
	        "fail", nullptr},
	};
	for (const auto &c : cases) {
		rvl_httpd_trusted_reset();
		if (c.trusted != nullptr)
			rvl_httpd_trusted_add(c.trusted);
		EXPECT_EQ(ask(c.q), c.answer) << c.name;
	}

	// Insecure: every presented credential is ignored.
	rvl_httpd_trusted_reset();
	rvl_httpd_insecure_set(true);
	EXPECT_EQ(ask({"mask=8&token=" + session, "", "127.0.0.2"}), "fail");
	EXPECT_EQ(ask({"mask=12&token=" + token, "", ""}), "none");
	EXPECT_EQ(ask({"mask=12&token=" + token, "", "127.0.0.2"}), "fail");
	rvl_httpd_insecure_set(false);

	ASSERT_TRUE(rvl_token_cache_remove(t));
	free(t);
	rvl_session_destroy(s);
	// A destroyed session is gone; destroying it again is harmless.
	rvl_session_destroy(s);
	EXPECT_EQ(ask({"mask=8&token=" + session, "", "127.0.0.2"}), "fail");
}

// Who is let in as a trusted caller, by the one rule: (a trusted address
// or not) x (the mask forbids the override or not) x (the credential
// presented), before and after the first superuser. A session opened
// before the first superuser (no user) passes exactly where no credential
// does, and only those two are trusted; a user's session or a token is
// its own, from any address.
TEST_F(Credentials, TheTrustedAddressRuleIsOneDecisionForEveryCredential)
{
	rvl_session_t *userless =
	    rvl_session_create(nullptr, 0, "test", nullptr);
	ASSERT_NE(userless, nullptr);
	std::string bare(
	    rvl_session_token_get(userless), RVL_SESSION_TOKEN_LEN);
	auto *t = static_cast<rvl_token_t *>(calloc(1, sizeof(rvl_token_t)));
	ASSERT_TRUE(rvl_sha256_gen(&t->key));
	t->capabilities = RVL_TOKEN_C_QUERY_POST;
	ASSERT_TRUE(rvl_token_cache_insert(t));
	rvl_sha256_string_t token_text;
	rvl_sha256_to_string(token_text, &t->key);
	const std::string token = token_text;
	std::string named; // the user's session, once there is a user
	// A session of a user the server no longer has (deleted while the
	// session was held): nobody's, never the trusted caller's.
	rvl_user_t ghost = {};
	ghost.uid.id = 1 << 30;
	rvl_session_t *gone = rvl_session_create(&ghost, 0, "test", nullptr);
	ASSERT_NE(gone, nullptr);
	ASSERT_EQ(rvl_session_user_get(gone), nullptr);
	const std::string ghost_session(
	    rvl_session_token_get(gone), RVL_SESSION_TOKEN_LEN);

	struct row {
		bool superuser, trusted_address, no_override;
		const char *credential; // none, userless, user, gone, token
		const char *answer;
	};
	const row rows[] = {
	    // Before the first superuser: a trusted address, flag or not.
	    {false, true, false, "none", "none trusted"},
	    {false, true, true, "none", "none trusted"},
	    {false, false, false, "none", "fail"},
	    {false, false, true, "none", "fail"},
	    {false, true, false, "userless", "session trusted"},
	    {false, true, true, "userless", "session trusted"},
	    {false, false, false, "userless", "fail"},
	    {false, false, true, "userless", "fail"},
	    {false, true, true, "token", "token"},
	    {false, false, false, "token", "token"},
	    {false, true, false, "gone", "fail"},
	    {false, false, false, "gone", "fail"},
	    // After it: a trusted address unless the mask forbids it.
	    {true, true, false, "none", "none trusted"},
	    {true, true, true, "none", "fail"},
	    {true, false, false, "none", "fail"},
	    {true, false, true, "none", "fail"},
	    {true, true, false, "userless", "session trusted"},
	    {true, true, true, "userless", "fail"},
	    {true, false, false, "userless", "fail"},
	    {true, false, true, "userless", "fail"},
	    {true, true, false, "user", "session"},
	    {true, true, true, "user", "session"},
	    {true, false, false, "user", "session"},
	    {true, false, true, "user", "session"},
	    {true, true, false, "gone", "fail"},
	    {true, true, true, "gone", "fail"},
	    {true, false, false, "gone", "fail"},
	    {true, true, false, "token", "token"},
	    {true, true, true, "token", "token"},
	    {true, false, false, "token", "token"},
	    {true, false, true, "token", "token"},
	};
	for (const row &r : rows) {
		if (r.superuser && named.empty()) {
			int64_t u = universe("acme");
			ASSERT_EQ(user("root", u, "rootpass1", true), "");
			rvl_session_t *s = rvl_session_create(
			    rvl_user_get(nullptr, "root"), 0, "test", nullptr);
			ASSERT_NE(s, nullptr);
			named.assign(
			    rvl_session_token_get(s), RVL_SESSION_TOKEN_LEN);
			// The first superuser ends every session without a
			// user; one that would still be there (opened in a
			// race with it) is judged by the same rule.
			EXPECT_EQ(
			    ask({"mask=8&token=" + bare, "", ""}), "fail");
			userless =
			    rvl_session_create(nullptr, 0, "test", nullptr);
			ASSERT_NE(userless, nullptr);
			bare.assign(rvl_session_token_get(userless),
			    RVL_SESSION_TOKEN_LEN);
		}
		ASSERT_EQ(rvl_has_superuser(), r.superuser);
		const std::string credential =
		    strcmp(r.credential, "userless") == 0 ? bare
		    : strcmp(r.credential, "user") == 0   ? named
		    : strcmp(r.credential, "gone") == 0   ? ghost_session
		    : strcmp(r.credential, "token") == 0  ? token
		                                          : "";
		const std::string query = std::string("trust=1&mask=") +
		    (r.no_override ? "28" : "12") +
		    (credential.empty() ? "" : "&token=" + credential);
		// The untrusted peer is 127.0.0.2, trusted when the row says.
		rvl_httpd_trusted_reset();
		if (r.trusted_address)
			rvl_httpd_trusted_add("127.0.0.2");
		EXPECT_EQ(ask({query, "", "127.0.0.2"}), r.answer)
		    << (r.superuser ? "superuser, " : "no superuser, ")
		    << (r.trusted_address ? "trusted address, "
		                          : "untrusted address, ")
		    << (r.no_override ? "no override, " : "override, ")
		    << r.credential;
	}
	ASSERT_TRUE(rvl_token_cache_remove(t));
	free(t);
	rvl_session_destroy(userless);
	rvl_session_destroy(gone);
	rvl_session_destroy_uid(rvl_user_get(nullptr, "root")->uid.id);
}

TEST_F(Credentials, ReactivationNeedsAnAdminOfTheUniverse)
{
	int64_t a = universe("acme"), b = universe("bolt");
	ASSERT_EQ(user("root", a, "rootpass1", true), "");
	ASSERT_EQ(user("adm", a, "admpass12", false, "admin"), "");
	ASSERT_EQ(user("mem", a, "mempass12", false), "");
	ASSERT_EQ(user("oth", b, "othpass12", false, "admin"), "");
	rvl_user_t *mem = rvl_user_get("acme", "mem");
	auto header = [](const char *name) {
		rvl_session_t *s = rvl_session_create(
		    rvl_user_get(nullptr, name), 0, nullptr, nullptr);
		return "X-Ravlen-Token: " +
		    std::string(
		        rvl_session_token_get(s), RVL_SESSION_TOKEN_LEN) +
		    "\r\n";
	};
	const std::string form =
	    "{\"action\":\"reactivate\",\"form\":{\"username\":\"mem\"}}";
	const std::string malformed =
	    "{\"error\":{\"code\":32768, \"message\":\"malformed request\"}}";
	// (A new session resets the user's count: make them first.)
	const std::string as_mem = header("mem"), as_oth = header("oth"),
	                  as_adm = header("adm");
	rvl_user_auth_failed_inc(mem);
	EXPECT_EQ(reactivate("universe=acme", form, as_mem),
	    "403 {\"error\":{\"code\":6, \"message\":\"access denied\"}}");
	// Another tenant's universe is answered to its administrator as one
	// that is not there; her own holds no such user.
	EXPECT_EQ(
	    reactivate("universe=acme", form, as_oth), "400 " + malformed);
	EXPECT_EQ(reactivate("universe=bolt", form, as_oth),
	    "403 {\"error\":{\"code\":1, \"message\":\"unknown error\"}}");
	EXPECT_EQ(reactivate("universe=acme", form, ""),
	    "403 {\"error\":{\"code\":5, \"message\":\"invalid token\"}}");
	EXPECT_EQ(
	    reactivate("universe=acme", "{\"action\":\"reactivate\"}", as_adm),
	    "400 " + malformed);
	// A universe that is not there is a malformed request, once the
	// credential is checked.
	EXPECT_EQ(
	    reactivate("universe=nowhere", form, as_adm), "400 " + malformed);
	EXPECT_EQ(reactivate("universe=nowhere", form, ""),
	    "403 {\"error\":{\"code\":5, \"message\":\"invalid token\"}}");
	EXPECT_EQ(
	    reactivate("universe=acme", "", as_adm, "GET"), "405 " + malformed);
	EXPECT_EQ(mem->auth_failed, 1u);
	EXPECT_EQ(reactivate("universe=acme", form, as_adm),
	    "200 {\"status\":\"ok\"}");
	EXPECT_EQ(mem->auth_failed, 0u);
	rvl_session_destroy_uid(rvl_user_get(nullptr, "adm")->uid.id);
	rvl_session_destroy_uid(rvl_user_get(nullptr, "mem")->uid.id);
	rvl_session_destroy_uid(rvl_user_get(nullptr, "oth")->uid.id);
}

// A request that keeps running after its credential check (handed to
// another unit, or a body still streaming in) while its session is ended
// and the grace periods pass: the request still reads the session, ended,
// and its user as she is now, and is answered; the session goes when the
// request does (the leak check at exit shows it does).
TEST_F(Credentials, ARequestOutlivesTheEndOfItsSession)
{
	int64_t u = universe("acme");
	ASSERT_EQ(user("root", u, "rootpass1", true), "");
	const struct {
		const char *name;
		const char *end; // "logout", "delete" or "password"
		bool user_stays;
	} cases[] = {
	    {"logged out", "logout", true},
	    {"user deleted", "delete", false},
	    {"password changed", "password", true},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string name = "member" + std::to_string(++n);
		mox_reference_t ref;
		ASSERT_EQ(user(name, u, "memberpass1", false, "", &ref), "");
		rvl_session_t *s = rvl_session_create(
		    rvl_user_get(nullptr, name.c_str()), 0, "test", nullptr);
		ASSERT_NE(s, nullptr);
		const std::string token(
		    rvl_session_token_get(s), RVL_SESSION_TOKEN_LEN);
		const std::string header = "X-Ravlen-Token: " + token + "\r\n";

		uint16_t port = cred_port();
		http_client held_client(port, "", 30000);
		ASSERT_TRUE(held_client.connected());
		std::string logout = "not asked";
		with_client([&] {
			if (!held_client.send("GET /held HTTP/1.1\r\nHost: "
			                      "127.0.0.1\r\n" +
			        header + "\r\n"))
				return;
			while (held.load() == nullptr)
				usleep(1000);
			if (strcmp(c.end, "logout") != 0)
				return;
			http_client other(port, "", 10000);
			http_response r = other.request(
			    "POST", "/api/logout", "", header);
			logout = std::to_string(r.status) + " " + r.body;
		});
		ASSERT_NE(held.load(), nullptr);
		if (strcmp(c.end, "logout") == 0) {
			EXPECT_EQ(logout, "200 {\"status\":\"ok\"}");
		} else if (strcmp(c.end, "delete") == 0) {
			ASSERT_EQ(remove(ref.header), "");
		} else {
			ASSERT_EQ(mutate(ref.header,
			              "{\"password\":\"" +
			                  hex("otherpass2") + "\"}"),
			    "");
		}
		EXPECT_EQ(rvl_session_get(token.c_str()), nullptr);
		ASSERT_TRUE(rvl_test::GracePeriod());
		ASSERT_TRUE(rvl_test::GracePeriod());

		std::string finished = "not asked";
		http_response answer;
		bool answered = false;
		with_client([&] {
			http_client other(port, "", 10000);
			finished = other.request("GET", "/finish", "", "").body;
			answered = held_client.read_response(&answer);
		});
		EXPECT_EQ(finished, "finished");
		ASSERT_TRUE(answered);
		EXPECT_EQ(answer.status, 200);
		EXPECT_EQ(answer.body,
		    token + (c.user_stays ? " " + name : std::string(" no user")));
	}
}

// Log lines keep the shape of what they show and lose every secret in it,
// however a JSON writer spaced its members.
TEST(LogRedaction, MasksSecretsInQueriesFormsAndJson)
{
	const struct {
		std::string in, out;
	} cases[] = {
	    {"/api/query?token=abc&project=p",
	        "/api/query?token=***&project=p"},
	    {"username=u&password=hunter2", "username=u&password=***"},
	    {"token=abc; Path=/;", "token=***; Path=/;"},
	    {"{\"token\":\"abc\"}", "{\"token\":\"***\"}"},
	    {"{\n  \"token\": \"abc\",\n", "{\n  \"token\": \"***\",\n"},
	    {"{\"password\" : \"6869\"}", "{\"password\" : \"***\"}"},
	    {"\"result\":{\"id\":\"0a1b\",\"project\":1}",
	        "\"result\":{\"id\":\"***\",\"project\":1}"},
	    {"\"key\":{\"id\":\"0a1b\"}", "\"key\":{\"id\":\"***\"}"},
	    {"{\"key\":\"2d2d\",\"passphrase\":\"x\\\"y\"}",
	        "{\"key\":\"***\",\"passphrase\":\"***\"}"},
	    // Numbers, other members and names that only end alike stay.
	    {"{\"id\":5,\"api_token\":\"x\",\"uid\":\"7\"}",
	        "{\"id\":5,\"api_token\":\"x\",\"uid\":\"7\"}"},
	    // A value cut short by the log's length bound.
	    {"{\"token\":\"abc", "{\"token\":\"***"},
	    {"{\"token\":", "{\"token\":"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rvl_httpd_log_redact(c.in.data(), c.in.size()), c.out)
		    << c.in;
}

} // namespace
