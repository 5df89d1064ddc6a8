// The console page's session resources and what a login session changes
// on the page, served in process by the engine's test server.
#include <gtest/gtest.h>

#include <string>

#include <json-c/json.h>

#include "base/cbuf.h"
#include "http/listener.h"
#include "tenancy/session.h"
#include "http/rest.h"
#include "http_client.h"
#include "test_server.h"
#include "tls_fixture.h"

namespace {

// Owns one reference to the parsed tree and drops it at the end of the scope. It must not be
// copied, or the same tree would be released twice.
struct json_value {
	struct json_object *j;
	explicit json_value(const char *text) : j(json_tokener_parse(text)) {}
	~json_value() { json_object_put(j); }
};

// Takes the value as JSON text and folds the outcome into one string, so that a table can hold
// "ok" or the exact error. A string value needs its own quotes: "\"true\"" is a JSON string, while
// "true" is a boolean and is refused. The tree is released on return, so a value the session has
// accepted must not depend on it.
std::string
set(rvl_session_t *s, const char *name, const char *json)
{
	json_value v(json);
	rvl_error_t e = {};
	if (rvl_session_resource_set(s, name, v.j, &e))
		return "ok";
	return rvl_error_message(&e);
}

// An absent resource becomes "(none)", because a std::string cannot be built from a null pointer.
std::string
get(rvl_session_t *s, const char *name)
{
	const char *v = rvl_session_resource_get_string(s, name);
	return v != nullptr ? v : "(none)";
}

// Fetches "/" with the session's token in the cookie header. An empty ca means plain TCP,
// otherwise TLS that trusts that authority. The other=1 pair comes first, so the server has to
// find the token among several cookies.
http_response
page(uint16_t port, const std::string &ca, const std::string &token)
{
	http_response r;
	// The client blocks until the answer is there, so it runs under with_client while the test
	// thread serves the events. The response is filled through a reference and returned once that
	// is over.
	with_client([&] {
		http_client c(port, ca);
		r = c.request(
		    "GET", "/", "", "Cookie: other=1; token=" + token + "\r\n");
	});
	return r;
}

} // namespace

TEST(SessionResources, ValuesAreValidatedReplacedAndRemoved)
{
	test_server_get(false); // registers the console's resources
	rvl_session_t *s = rvl_session_create(nullptr, 0, "test", nullptr);
	ASSERT_NE(s, nullptr);

	struct {
		const char *name, *json, *result;
	} cases[] = {
	    {"early_access", "\"true\"", "ok"},
	    {"early_access", "\"maybe\"",
	        "regular expression validation failed"},
	    {"early_access", "true", "resource must be a string"},
	    {"no_such", "\"x\"", "resource not found"},
	    {"api", "\"9.1-beta/\"", "ok"},
	    {"api", "\"9/../x\"", "regular expression validation failed"},
	    {"frontend", "\"https://cdn.example.com/base\"", "ok"},
	    // Anchored: the whole value is one URL.
	    {"frontend", "\"https://cdn.example.com/x\\\"><script>\"",
	        "regular expression validation failed"},
	    {"frontend", "\"javascript:alert(1)//https://cdn.example.com\"",
	        "regular expression validation failed"},
	    {"assets_js", "\"https://cdn.example.com/main.js?v=2\"", "ok"},
	    {"assets_css", "\"ftp://cdn.example.com/main.css\"",
	        "regular expression validation failed"},
	    // Asset URLs only from the configured asset host's origin.
	    {"assets_js", "\"https://js.example.com/app.js\"",
	        "asset URL outside the configured frontend origin"},
	    {"assets_js", "\"http://cdn.example.com/main.js\"",
	        "asset URL outside the configured frontend origin"},
	    {"assets_css", "\"https://cdn.example.com:8443/main.css\"",
	        "asset URL outside the configured frontend origin"},
	    {"frontend", "\"https://cdn.example.com@evil.example.com/\"",
	        "asset URL outside the configured frontend origin"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(set(s, c.name, c.json), c.result)
		    << c.name << " " << c.json;
	// Refusals kept the earlier values.
	EXPECT_EQ(get(s, "early_access"), "true");
	EXPECT_EQ(get(s, "frontend"), "https://cdn.example.com/base");
	// The values tried for assets_css were both refused, so nothing was stored under that name.
	EXPECT_EQ(get(s, "assets_css"), "(none)");

	// Replacing a value also moves its name to the front. early_access was the first name set, yet
	// the listing below starts with it, ahead of assets_js and frontend, which were set later. api
	// is missing there because it is removed here.
	EXPECT_EQ(set(s, "early_access", "\"false\""), "ok");
	rvl_session_resource_unset(s, "api");
	rvl_session_resource_unset(s, "api"); // absent: no error
	std::string listed;
	rvl_session_resource_iterator_t it;
	rvl_session_resource_iterator_init(&it, s);
	const char *name, *value;
	while (rvl_session_resource_iterator_next(&it, &name, &value))
		listed += std::string(name) + "=" + value + ";";
	// Newest first, one node per name.
	EXPECT_EQ(listed,
	    "early_access=false;assets_js=https://cdn.example.com/"
	    "main.js?v=2;frontend=https://cdn.example.com/base;");

	// Validation on its own takes a name and a value but no session, and applies the same pattern
	// as setting does: "yes" is refused with the same message.
	rvl_error_t e = {};
	json_value ok("\"true\""), bad("\"yes\"");
	EXPECT_TRUE(rvl_session_resource_validate("early_access", ok.j, &e));
	EXPECT_FALSE(rvl_session_resource_validate("early_access", bad.j, &e));
	EXPECT_STREQ(
	    rvl_error_message(&e), "regular expression validation failed");
	rvl_session_destroy(s);
}

// A login session's resources steer the page, and the page sends the
// session cookie again: host-only, Secure over TLS.
TEST(SessionResources, SessionChangesThePage)
{
	const test_server &srv = test_server_get();
	rvl_session_t *s = rvl_session_create(nullptr, 0, "test", nullptr);
	ASSERT_NE(s, nullptr);
	// The length is passed explicitly, so the token needs no terminating NUL. The copy also stays
	// usable after the session is destroyed, which the last request relies on.
	const std::string token(
	    rvl_session_token_get(s), RVL_SESSION_TOKEN_LEN);

	// The state before any resource is set. The cookie is compared as a whole, so an added,
	// missing or reordered attribute fails the test. Max-Age is 30 days: 30 * 86400 = 2592000.
	http_response r = page(srv.plain_port, "", token);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.header("Set-Cookie"),
	    "token=" + token + "; Max-Age=2592000; HttpOnly; SameSite=Strict; Path=/;");
	EXPECT_EQ(r.body.find("_VEXLUND_EARLY_ACCESS"), std::string::npos);

	ASSERT_EQ(set(s, "frontend", "\"https://cdn.example.com/base\""), "ok");
	ASSERT_EQ(set(s, "api", "\"7/\""), "ok");
	ASSERT_EQ(set(s, "early_access", "\"true\""), "ok");
	// The token is the same as before and only the resources have changed, so the page must follow
	// the session's present state on each request.
	r = page(srv.plain_port, "", token);
	EXPECT_NE(
	    r.body.find("<script>var _VEXLUND_EARLY_ACCESS=true;</script>"),
	    std::string::npos)
	    << r.body;
	EXPECT_NE(
	    r.body.find("<link href=\"https://cdn.example.com/base/7/_assets/"
	                "main.css\" rel=\"stylesheet\" />"),
	    std::string::npos)
	    << r.body;
	EXPECT_NE(r.body.find(
	              "src=\"https://cdn.example.com/base/7/_assets/main.js\""),
	    std::string::npos)
	    << r.body;
	// A browser that cannot reach the asset host still shows where the
	// application loads from and what sets that.
	EXPECT_NE(r.body.find("<div id=content><p>The console application "
	                      "loads from https://cdn.example.com/base (the "
	                      "\"frontend\" key of the configuration file sets "
	                      "it); while this line shows, that host cannot be "
	                      "reached.</p></div>"),
	    std::string::npos)
	    << r.body;

	// Explicit asset URLs take the place of the joined ones. frontend and api are still set, but
	// no base/7/ appears in the expected addresses. The & of the query is written as &amp; because
	// the URL lands in an HTML attribute.
	ASSERT_EQ(
	    set(s, "assets_js", "\"https://cdn.example.com/app.js?a=1&b=2\""),
	    "ok");
	ASSERT_EQ(
	    set(s, "assets_css", "\"https://cdn.example.com/app.css\""), "ok");
	// The resource stays present with the value "false", so the page has to look at the value and
	// not just at whether the name is set.
	ASSERT_EQ(set(s, "early_access", "\"false\""), "ok");
	r = page(srv.plain_port, "", token);
	EXPECT_NE(
	    r.body.find("src=\"https://cdn.example.com/app.js?a=1&amp;b=2\""),
	    std::string::npos)
	    << r.body;
	EXPECT_NE(r.body.find("<link href=\"https://cdn.example.com/app.css\""),
	    std::string::npos)
	    << r.body;
	EXPECT_EQ(r.body.find("_VEXLUND_EARLY_ACCESS"), std::string::npos);

	// Without a ready TLS port this part is skipped and the test can still pass. Over TLS the
	// expected cookie differs only by the added Secure attribute.
	if (srv.tls_ready) {
		r = page(srv.tls_port, tls_fixture_get()->ca_cert_file, token);
		EXPECT_EQ(r.header("Set-Cookie"),
		    "token=" + token +
		        "; Max-Age=2592000; HttpOnly; SameSite=Strict; Path=/; Secure;");
	}
	rvl_session_destroy(s);
	// A destroyed session is no session: no cookie.
	r = page(srv.plain_port, "", token);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.header("Set-Cookie"), "");
}

namespace {

// Answers with the link base worked out for the request, so that the test can read it as the
// response body.
rvl_url_handler_status_t
base_route(const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	char buf[256];
	// buf is read only when the call succeeds, since it holds nothing defined before that.
	std::string answer =
	    rvl_url_handler_get_base(
	        q, rvl_httpd_request_session_get(q), buf, sizeof buf)
	    ? buf
	    : "(none)";
	rvl_cbuf_append(
	    rvl_httpd_response_body_get(r), answer.data(), answer.size());
	return RVL_URL_OK;
}

// The routes are served once, on the first call, and later calls get the same port. The table is
// static so that it outlives this function. The caller treats port 0 as a failure.
uint16_t
base_port()
{
	static const rvl_httpd_route_t routes[] = {
	    {"base", 0, base_route, nullptr, nullptr},
	};
	static uint16_t port = serve_routes("base", routes, 1, 41);
	return port;
}

} // namespace

// Links for mails: the client's host only from a trusted front end, and
// only when it is a host; otherwise the server's own URL.
TEST(LinkBase, HostOnlyFromTrustedPeers)
{
	uint16_t port = base_port();
	ASSERT_NE(port, 0);
	const std::string own =
	    "http://127.0.0.1:" + std::to_string(port) + "/";
	struct {
		const char *from, *host;
		std::string base;
	} cases[] = {
	    {"", "console.example.com:8443",
	        "http://console.example.com:8443/"},
	    {"127.0.0.2", "evil.example", own},
	    {"", "evil.example/x?", own},
	    {"", "a\"b", own},
	};
	for (const auto &c : cases) {
		std::string body;
		with_client([&] {
			http_client client(port, "", 10000, c.from);
			body = client
			           .request("GET", "/base", "",
			               std::string("X-Forwarded-Host: ") +
			                   c.host + "\r\n")
			           .body;
		});
		EXPECT_EQ(body, c.base) << c.from << " " << c.host;
	}
}

// The first console listener becomes the REST endpoint; a second one does
// not replace it, and its URL outlives its listener.
TEST(RestEndpoint, FirstConsoleListenerStays)
{
	test_server_get(false);
	ASSERT_NE(
	    rvl_httpd_create("console", nullptr, nullptr, nullptr, 0), nullptr);
	rvl_listener_t *first = test_listener_add(51, "http/console", 0);
	ASSERT_NE(first, nullptr);
	with_client([] {}); // the test thread serves the listener events
	const std::string url =
	    "http://127.0.0.1:" + std::to_string(listener_port(first)) + "/";
	EXPECT_EQ(rvl_rest_url(), url);

	// This listener has a port of its own, so if it took over as the endpoint the URL would change
	// and the comparison below would fail.
	rvl_listener_t *second = test_listener_add(52, "http/console", 0);
	ASSERT_NE(second, nullptr);
	// Serves the pending listener events before the check, so that a replacement made by one of
	// them would be noticed.
	with_client([] {});
	EXPECT_EQ(rvl_rest_url(), url);

	// Removing the first listener neither clears the URL nor promotes the second one, although
	// that is still listening.
	rvl_error_t e = {};
	ASSERT_TRUE(rvl_listener_remove(51, &e)) << rvl_error_message(&e);
	with_client([] {});
	EXPECT_EQ(rvl_rest_url(), url);
	ASSERT_TRUE(rvl_listener_remove(52, &e));
	with_client([] {});
}
