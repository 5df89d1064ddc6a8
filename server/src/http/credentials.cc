#include "http/credentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <json-c/json.h>

#include <string>
#include <vector>

#include "base/addr.h"
#include "tenancy/user.h"
#include "tenancy/project.h"
#include "http/listener.h"
#include "core/histogram.h"
#include "core/smr.h"
#include "tenancy/session.h"
#include "http/session.h"
#include "base/log.h"

namespace {

struct {
	// Written during start-up only, then read from every unit.
	std::vector<std::string> trusted;
	// The host's own IPv4 addresses ("a.b.c.d:"), whatever "nolocalauth"
	// says: where a proxy on this host connects from.
	std::vector<std::string> own;
	bool insecure;
	// False with "nolocalauth": no address is trusted unless listed.
	bool local_trusted = true;
} cred_ctx;

const char loopback_prefix[] = "127.0.0.1:";

bool
starts_with(const char *text, const std::string &prefix)
{
	return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

bool
trusted(const char *address)
{
	for (const std::string &p : cred_ctx.trusted) {
		if (starts_with(address, p))
			return true;
	}
	return false;
}

// The session cookie of that name: pairs separated by ";", the name from
// the first non-blank to "=", the value after "=" and its leading blanks.
// The first pair of exactly that name with a 32-character value counts, so an
// unrelated cookie cannot hide the session's; without one, a pair of that
// name of another length is still presented (and fails), never ignored.
const char *
cookie_token(const char *header, const char *name, std::string *out)
{
	size_t name_length = strlen(name);
	const char *p = header;
	bool malformed = false;

	while (*p != '\0') {
		while (*p == ' ' || *p == '\t')
			p++;
		const char *end = strchr(p, ';');
		if (end == nullptr)
			end = p + strlen(p);
		const char *eq = static_cast<const char *>(
		    memchr(p, '=', (size_t)(end - p)));
		if (eq != nullptr && (size_t)(eq - p) == name_length &&
		    memcmp(p, name, name_length) == 0) {
			const char *v = eq + 1;
			while (v < end && (*v == ' ' || *v == '\t'))
				v++;
			if (end - v == RVL_SESSION_TOKEN_LEN) {
				out->assign(v, (size_t)(end - v));
				return out->c_str();
			}
			malformed = true;
		}
		if (*end == '\0')
			break;
		p = end + 1;
	}
	if (!malformed)
		return nullptr;
	out->assign("-");
	return out->c_str();
}

rvl_httpd_session_t *
connection_of(const rvl_httpd_request_t *r)
{
	return rvl_httpd_request_session_get(r);
}

// The one decision that lets a caller in without a user, as a trusted
// one: a request without a credential, or with a session opened before
// the first superuser. Only where the mask allows a session, and from a
// trusted peer (the loopback and trusted-address rule); once a superuser
// exists, not where the mask forbids the override.
bool
trusted_caller(const rvl_httpd_request_t *r, unsigned long capabilities)
{
	if ((capabilities & RVL_CRED_F_SESSION) == 0)
		return false;
	if ((capabilities & RVL_CRED_F_NO_OVERRIDE) != 0 && rvl_has_superuser())
		return false;
	return rvl_httpd_request_override(r);
}

// The name a Host header gives, without its port: an address literal,
// "localhost", or the name the configuration gives the listener the
// request came through. A page whose name was rebound to a trusted
// address names its own host and gets nothing. No Host at all is no
// browser's request.
bool
host_is_own(const rvl_httpd_request_t *r)
{
	const char *header = rvl_httpd_request_header_get(r, "Host");
	if (header == nullptr)
		return true;
	std::string host = header;
	unsigned char address[sizeof(struct in6_addr)];
	if (!host.empty() && host[0] == '[') {
		size_t close = host.find(']');
		return close != std::string::npos &&
		    (close + 1 == host.size() || host[close + 1] == ':') &&
		    inet_pton(AF_INET6, host.substr(1, close - 1).c_str(),
		        address) == 1;
	}
	size_t colon = host.find(':');
	if (colon != std::string::npos)
		host.resize(colon);
	if (host.empty())
		return false;
	if (inet_pton(AF_INET, host.c_str(), address) == 1 ||
	    strcasecmp(host.c_str(), "localhost") == 0)
		return true;
	rvl_httpd_session_t *s = rvl_httpd_request_session_get(r);
	const char *name = s != nullptr && s->httpd_listener != nullptr &&
	        s->httpd_listener->listener != nullptr
	    ? rvl_listener_hostname(s->httpd_listener->listener)
	    : nullptr;
	return name != nullptr && strcasecmp(host.c_str(), name) == 0;
}

// The origin a browser names must be this server's own host.
bool
same_origin(const rvl_httpd_request_t *r)
{
	const char *origin = rvl_httpd_request_header_get(r, "Origin");
	if (origin == nullptr)
		return true;
	const char *host = rvl_httpd_request_header_get(r, "Host");
	const char *sep = strstr(origin, "://");
	if (host == nullptr || sep == nullptr)
		return false;
	return strcmp(sep + 3, host) == 0;
}

bool
local_address(const struct sockaddr *addr, socklen_t length, void *)
{
	char text[INET_ADDRSTRLEN];

	if (length != sizeof(struct sockaddr_in) || addr->sa_family != AF_INET)
		return false;
	auto *in = reinterpret_cast<const struct sockaddr_in *>(addr);
	if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr)
		return false;
	cred_ctx.own.push_back(std::string(text) + ":");
	return false;
}

} // namespace

void
rvl_httpd_trusted_reset(void)
{
	cred_ctx.trusted.clear();
}

bool
rvl_httpd_trusted_add(const char *prefix)
{
	std::string p = prefix;
	if (p.empty() || p.back() != ':')
		p += ":";
	cred_ctx.trusted.push_back(p);
	return true;
}

void
rvl_httpd_insecure_set(bool on)
{
	cred_ctx.insecure = on;
}

namespace {

// Latency histograms are a superuser's, through a login session.
bool
superuser_session(const rvl_cred_t *cred)
{
	const rvl_user_t *user = cred->session != nullptr
	    ? rvl_session_user_get(cred->session)
	    : nullptr;
	return user != nullptr && user->superuser;
}

// A project's histograms are its members' (and above), through a login
// session in the project's universe; API tokens never see them.
bool
project_member_session(void *closure, const struct rvl_cred *cred)
{
	auto *p = static_cast<const rvl_project_t *>(closure);
	const rvl_user_t *user = cred != nullptr && cred->session != nullptr
	    ? rvl_session_user_get(cred->session)
	    : nullptr;
	return user != nullptr && p != nullptr &&
	    rvl_user_role(user, RVL_USER_ROLE_MEMBER) &&
	    rvl_user_access(user, p->universe);
}

} // namespace

void
rvl_httpd_credentials_init(struct json_object *json)
{
	struct json_object *httpd = nullptr, *v;
	bool nolocalauth = false;

	cred_ctx.trusted.clear();
	cred_ctx.insecure = false;
	cred_ctx.local_trusted = true;
	rvl_histogram_superuser_fn_set(superuser_session);
	rvl_project_histogram_predicate_set(project_member_session);
	if (json != nullptr &&
	    json_object_object_get_ex(json, "httpd", &httpd)) {
		if (json_object_object_get_ex(httpd, "authenticated", &v)) {
			if (!json_object_is_type(v, json_type_array)) {
				rvl_log(RVL_LOG_ERROR,
				    "httpd.authenticated must be an array\n");
				rvl_exit_failure();
			}
			for (size_t i = 0; i < json_object_array_length(v);
			     i++) {
				struct json_object *e =
				    json_object_array_get_idx(v, i);
				if (!json_object_is_type(e, json_type_string)) {
					rvl_log(RVL_LOG_ERROR,
					    "httpd.authenticated must contain "
					    "strings\n");
					rvl_exit_failure();
				}
				rvl_httpd_trusted_add(
				    json_object_get_string(e));
			}
		}
		if (json_object_object_get_ex(httpd, "nolocalauth", &v))
			nolocalauth = json_object_get_boolean(v);
	}
	cred_ctx.local_trusted = !nolocalauth;
	cred_ctx.own.clear();
	rvl_ipaddr_foreach(local_address, nullptr);
	for (const std::string &prefix : cred_ctx.own) {
		if (nolocalauth)
			break;
		rvl_log(RVL_LOG_INFO, "Automatically whitelisting '%s'.\n",
		    prefix.c_str());
		cred_ctx.trusted.push_back(prefix);
	}
	if (json != nullptr &&
	    json_object_object_get_ex(json, "insecure", &v) &&
	    json_object_get_boolean(v)) {
		cred_ctx.insecure = true;
		rvl_log(RVL_LOG_WARNING,
		    "Insecure mode: disabling authentication.\n");
	}
}

struct rvl_session *
rvl_httpd_request_login_session_get(const rvl_httpd_request_t *r)
{
	rvl_httpd_session_t *s = connection_of(r);
	return s != nullptr ? s->login_session : nullptr;
}

void
rvl_httpd_request_login_session_set(
    const rvl_httpd_request_t *r, struct rvl_session *session)
{
	rvl_httpd_session_t *s = connection_of(r);
	if (s == nullptr)
		return;
	// Taken before the old one goes: the same session may be set again.
	rvl_session_ref(session);
	rvl_session_release(s->login_session);
	s->login_session = session;
}

const char *
rvl_httpd_request_cookie_name(const rvl_httpd_request_t *r)
{
	rvl_httpd_session_t *s = r != nullptr ? connection_of(r) : nullptr;
	const char *type = s != nullptr && s->httpd_listener != nullptr &&
	        s->httpd_listener->listener != nullptr
	    ? rvl_listener_type(s->httpd_listener->listener)
	    : nullptr;
	return type != nullptr && strcmp(type, "http/mox") == 0 ? "admin_token"
	                                                        : "token";
}

namespace {

// The credential text and whether a browser sent it by itself (the
// session cookie), which a page of another site can make it do.
const char *
request_token(const rvl_httpd_request_t *r, bool *from_cookie)
{
	*from_cookie = false;
	const char *t = rvl_httpd_request_qs_get(r, "token");
	if (t != nullptr)
		return t;
	t = rvl_httpd_request_header_get(r, "X-Ravlen-Token");
	if (t != nullptr)
		return t;
	const char *cookie = rvl_httpd_request_header_get(r, "Cookie");
	if (cookie == nullptr)
		return nullptr;
	// The value lives in the header text; copy it out per thread so that
	// callers get a terminated string.
	static thread_local std::string value;
	t = cookie_token(cookie, rvl_httpd_request_cookie_name(r), &value);
	*from_cookie = t != nullptr;
	return t;
}

bool
form_encodable(const char *content_type)
{
	static const char *const types[] = {"text/plain",
	    "application/x-www-form-urlencoded", "multipart/form-data"};

	if (content_type == nullptr)
		return false;
	while (*content_type == ' ')
		content_type++;
	for (const char *t : types) {
		size_t n = strlen(t);
		if (strncasecmp(content_type, t, n) == 0 &&
		    (content_type[n] == '\0' || content_type[n] == ';' ||
		        content_type[n] == ' '))
			return true;
	}
	return false;
}

// A body that is a JSON document: what a JSON route reads.
bool
json_body(const rvl_httpd_request_t *r)
{
	const char *body;
	size_t length;

	rvl_httpd_request_body_get(r, &body, &length);
	if (body == nullptr)
		return false;
	size_t i = 0;
	while (i < length && strchr(" \t\r\n", body[i]) != nullptr)
		i++;
	return i < length && (body[i] == '{' || body[i] == '[');
}

// A proxy the server believes about the scheme its client used: one on
// this host (loopback, the host's own addresses) or at an "authenticated"
// address, as X-Proxied-For is believed from a trusted address only.
bool
proxy_peer(const char *peer)
{
	if (peer == nullptr)
		return false;
	if (strncmp(peer, loopback_prefix, sizeof loopback_prefix - 1) == 0 ||
	    trusted(peer))
		return true;
	for (const std::string &p : cred_ctx.own) {
		if (starts_with(peer, p))
			return true;
	}
	return false;
}

// The console's own origin as its users reach it: the scheme they used
// and the Host the request names, port included. A proxy that passes on
// another Host (its upstream's, or the name without the port) makes every
// page the browser names another origin's, and nothing counts.
std::string
own_origin(const rvl_httpd_request_t *r)
{
	const char *host = rvl_httpd_request_header_get(r, "Host");
	if (host == nullptr || *host == '\0')
		return "";
	return std::string(
	           rvl_httpd_request_secure(r) ? "https://" : "http://") +
	    host;
}

// Where the browser says the request comes from.
enum class page {
	own,     // a page of the console's own origin, or the user's own
	outside, // the user's own doing, as the browser says for a change
	foreign, // a page of another origin
	unnamed, // no page named: a program, or a browser that did not say
};

// Fetch Metadata, which no page can set, decides when the browser sends
// it: "same-origin" is a page of the console's own origin, anything but
// "none" another page. "none" is the user's own doing (typed in, a
// bookmark, a link opened from a mail or another program), which the
// browser keeps across every redirect of that navigation, one that another
// site answers with a redirect here included: it is the user's own page
// for a read that changes nothing, and names no page of the console for a
// change. A browser sends none to a plain-http host that is not loopback;
// then Origin, else Referer, must name the console's own origin.
page
page_of(const rvl_httpd_request_t *r, bool reads)
{
	const char *site = rvl_httpd_request_header_get(r, "Sec-Fetch-Site");
	if (site != nullptr) {
		if (strcmp(site, "same-origin") == 0)
			return page::own;
		if (strcmp(site, "none") == 0)
			return reads ? page::own : page::outside;
		return page::foreign;
	}
	const char *origin = rvl_httpd_request_header_get(r, "Origin");
	const char *referer = rvl_httpd_request_header_get(r, "Referer");
	if (origin == nullptr && referer == nullptr)
		return page::unnamed;
	std::string own = own_origin(r);
	if (own.empty())
		return page::foreign;
	if (origin != nullptr)
		return own == origin ? page::own : page::foreign;
	return strncmp(referer, own.c_str(), own.size()) == 0 &&
	        (referer[own.size()] == '/' || referer[own.size()] == '\0')
	    ? page::own
	    : page::foreign;
}

// The request's Content-Type is JSON's, which a page of another origin
// cannot make a browser send without asking the server first (and the
// server grants no such request a cookie).
bool
json_typed(const rvl_httpd_request_t *r)
{
	static const char json[] = "application/json";
	const char *type = rvl_httpd_request_header_get(r, "Content-Type");
	if (type == nullptr)
		return false;
	while (*type == ' ')
		type++;
	size_t n = sizeof json - 1;
	return strncasecmp(type, json, n) == 0 &&
	    (type[n] == '\0' || type[n] == ';');
}

const char kForeignPage[] = "session cookie sent by a page of another origin";
const char kUnnamedPage[] = "session cookie on a request that names no page "
                            "and is not sent as application/json";
const char kOutsidePage[] = "session cookie on a change that no page of "
                            "the console made and that is not sent as "
                            "application/json";
const char kFormBody[] = "session cookie on a JSON body sent as a form";

// Whether the session cookie counts for this request (see credentials.h).
// A refusal is the request's credential refusal, and logged.
bool
cookie_request_allowed(const rvl_httpd_request_t *r, unsigned long capabilities)
{
	rvl_http_method_t method = rvl_httpd_request_method_get(r);
	bool reads = (method == RVL_HTTP_GET || method == RVL_HTTP_OPTIONS) &&
	    (capabilities & RVL_CRED_F_CHANGES) == 0;
	page from = page_of(r, reads);
	const char *refusal = nullptr;
	if (from == page::foreign)
		refusal = kForeignPage;
	else if (from == page::unnamed && !reads && !json_typed(r))
		refusal = kUnnamedPage;
	else if (from == page::outside && !json_typed(r))
		refusal = kOutsidePage;
	else if (form_encodable(
	             rvl_httpd_request_header_get(r, "Content-Type")) &&
	    json_body(r))
		refusal = kFormBody;
	if (refusal == nullptr)
		return true;
	rvl_httpd_session_t *s = connection_of(r);
	if (s != nullptr)
		s->credential_refusal = refusal;
	rvl_log(RVL_LOG_NOTICE, "Refusing a request's %s.\n", refusal);
	return false;
}

// Whether the request carries the session cookie of the other listener
// kind: the console's on the administration listener, and the reverse.
bool
other_listener_cookie(const rvl_httpd_request_t *r)
{
	const char *cookie = rvl_httpd_request_header_get(r, "Cookie");
	if (cookie == nullptr)
		return false;
	const char *own = rvl_httpd_request_cookie_name(r);
	std::string value;
	return cookie_token(cookie,
	           strcmp(own, "admin_token") == 0 ? "token" : "admin_token",
	           &value) != nullptr;
}

} // namespace

const char *
rvl_httpd_request_token_get(const rvl_httpd_request_t *r)
{
	bool from_cookie;
	return request_token(r, &from_cookie);
}

namespace {

// A proxy on this host makes every client's request arrive from a local
// address; the headers proxies add say so, and such a request is trusted
// by no address.
bool
forwarded(const rvl_httpd_request_t *r)
{
	for (const char *h : {"Forwarded", "X-Forwarded-For", "X-Real-IP"}) {
		if (rvl_httpd_request_header_get(r, h) != nullptr)
			return true;
	}
	return false;
}

} // namespace

bool
rvl_httpd_request_override(const rvl_httpd_request_t *r)
{
	const char *peer = rvl_httpd_request_peername_get(r, nullptr);
	const char *proxied = rvl_httpd_request_header_get(r, "X-Proxied-For");
	const char *address = peer;

	if (peer == nullptr)
		return false;
	if (!same_origin(r) || !host_is_own(r) || forwarded(r))
		return false;
	if (proxied != nullptr) {
		size_t n = strlen(proxied);
		if (n == 0 || proxied[n - 1] != ':' || !trusted(peer)) {
			rvl_log(RVL_LOG_DEBUG,
			    "Spoofed request from '%s' claiming to be proxying "
			    "for '%s'\n",
			    peer, proxied);
			return false;
		}
		address = proxied;
	}
	return (cred_ctx.local_trusted &&
	           strncmp(address, loopback_prefix,
	               sizeof loopback_prefix - 1) == 0) ||
	    trusted(address);
}

bool
rvl_httpd_request_foreign_page(const rvl_httpd_request_t *r)
{
	// Whether the request reads or not, "none" is no other page's.
	return page_of(r, true) == page::foreign;
}

bool
rvl_httpd_request_secure(const rvl_httpd_request_t *r)
{
	rvl_httpd_session_t *s = connection_of(r);
	if (s != nullptr && s->ssl != nullptr)
		return true;
	const char *proto =
	    rvl_httpd_request_header_get(r, "X-Forwarded-Proto");
	if (proto == nullptr)
		return false;
	while (*proto == ' ')
		proto++;
	return strncasecmp(proto, "https", 5) == 0 &&
	    strchr(", ", proto[5]) != nullptr &&
	    proxy_peer(rvl_httpd_request_peername_get(r, nullptr));
}

const char *
rvl_httpd_request_credential_refusal(const rvl_httpd_request_t *r)
{
	rvl_httpd_session_t *s = connection_of(r);
	return s != nullptr ? s->credential_refusal : nullptr;
}

rvl_session_t *
rvl_httpd_request_cookie_session(const rvl_httpd_request_t *r)
{
	const char *cookie = rvl_httpd_request_header_get(r, "Cookie");
	std::string value;
	const char *t = cookie != nullptr
	    ? cookie_token(cookie, rvl_httpd_request_cookie_name(r), &value)
	    : nullptr;
	return t != nullptr && strlen(t) == RVL_SESSION_TOKEN_LEN
	    ? rvl_session_get(t)
	    : nullptr;
}

bool
rvl_httpd_token_authenticate(rvl_cred_t *cred, const rvl_httpd_request_t *r,
    const char *token, unsigned long capabilities)
{
	bool from_cookie = false;

	if (cred != nullptr)
		*cred = {};
	// The refusal named in answers is this check's.
	rvl_httpd_session_t *connection = connection_of(r);
	if (connection != nullptr)
		connection->credential_refusal = nullptr;
	if (token == nullptr)
		token = request_token(r, &from_cookie);
	if (cred_ctx.insecure || token == nullptr) {
		if ((capabilities & RVL_CRED_F_SESSION) != 0)
			rvl_httpd_request_login_session_set(r, nullptr);
		if (!trusted_caller(r, capabilities)) {
			// The other listener's session cookie, which the browser
			// sends to every port, is no credential here; where a
			// rule refuses it, the refusal names that rule, as its
			// own listener's does.
			if (token == nullptr && other_listener_cookie(r))
				(void)cookie_request_allowed(r, capabilities);
			return false;
		}
		if (cred != nullptr)
			cred->trusted = true;
		return true;
	}
	if (from_cookie && !cookie_request_allowed(r, capabilities)) {
		rvl_httpd_request_login_session_set(r, nullptr);
		return false;
	}
	// A credential that fails is refused, from any address: it never
	// falls back to the rule for requests without one.
	rvl_httpd_request_login_session_set(r, nullptr);
	if (strlen(token) == 2 * RVL_SHA256_LEN) {
		rvl_smr_read_section section;
		const rvl_token_t *t =
		    rvl_token_get_by_string(token, capabilities);
		if (t == nullptr)
			return false;
		if (cred != nullptr)
			cred->token = {true, t->project, t->capabilities};
		return true;
	}
	if ((capabilities & RVL_CRED_F_SESSION) == 0)
		return false;
	// Found and taken by the request's connection in one section: the
	// request (a streamed body, a route handed to another unit) may run
	// past grace periods in which the session is ended and let go.
	rvl_smr_read_section section;
	rvl_session_t *s = rvl_session_get(token);
	if (s == nullptr)
		return false;
	// A session without a user was opened before the first superuser
	// and may do everything: only where a request without a credential
	// would be let in, by the same decision. A user's session whose user
	// is gone is nobody's.
	const bool userless = rvl_session_uid_get(s) < 0;
	if (userless ? !trusted_caller(r, capabilities)
	             : rvl_session_user_get(s) == nullptr)
		return false;
	rvl_httpd_request_login_session_set(r, s);
	if (cred != nullptr) {
		cred->session = s;
		cred->trusted = userless;
	}
	return true;
}

bool
rvl_httpd_authenticate(
    rvl_cred_t *cred, const rvl_httpd_request_t *r, unsigned long capabilities)
{
	return rvl_httpd_token_authenticate(cred, r, nullptr, capabilities);
}

bool
rvl_cred_trusted(const rvl_cred_t *cred)
{
	return cred->trusted;
}

bool
rvl_cred_role_ok(const rvl_cred_t *cred, rvl_user_role_t role)
{
	if (rvl_cred_trusted(cred))
		return true;
	// The user's record is retired after a grace period when she is
	// changed or deleted.
	rvl_smr_read_section section;
	return !cred->token.present &&
	    rvl_user_role(rvl_session_user_get(cred->session), role);
}

bool
rvl_cred_universe_visible(
    const rvl_cred_t *cred, const struct rvl_universe *universe)
{
	if (universe == nullptr)
		return false;
	if (rvl_cred_trusted(cred))
		return true;
	if (cred->token.present)
		return cred->token.project != nullptr &&
		    cred->token.project->universe == universe;
	rvl_smr_read_section section;
	const rvl_user_t *user = cred->session != nullptr
	    ? rvl_session_user_get(cred->session)
	    : nullptr;
	return user != nullptr && rvl_user_access(user, universe);
}

namespace {

// Masks the value after each "name=" of a query string, form or cookie.
void
redact_pairs(std::string *out)
{
	static const char *const keys[] = {"token=", "password="};

	for (const char *key : keys) {
		size_t klen = strlen(key);
		for (size_t at = 0;
		     (at = out->find(key, at)) != std::string::npos;) {
			size_t v = at + klen, end = v;
			while (end < out->size() &&
			    strchr("&; \"\r\n", (*out)[end]) == nullptr)
				end++;
			if (end > v)
				out->replace(v, end - v, "***");
			at = v;
		}
	}
}

size_t
skip_blanks(const std::string &s, size_t at)
{
	while (at < s.size() && strchr(" \t\r\n", s[at]) != nullptr)
		at++;
	return at;
}

// Masks the string value of each JSON member with a secret's name, however
// the writer spaced it. "id" is among them: the id of an API or submission
// token is the token itself.
void
redact_members(std::string *out)
{
	static const char *const names[] = {
	    "\"token\"", "\"password\"", "\"id\"", "\"key\"", "\"passphrase\""};

	for (const char *name : names) {
		size_t nlen = strlen(name);
		for (size_t at = 0;
		     (at = out->find(name, at)) != std::string::npos;) {
			at += nlen;
			size_t v = skip_blanks(*out, at);
			if (v >= out->size() || (*out)[v] != ':')
				continue;
			v = skip_blanks(*out, v + 1);
			if (v >= out->size() || (*out)[v] != '"')
				continue;
			size_t end = ++v;
			while (end < out->size() && (*out)[end] != '"') {
				if ((*out)[end] == '\\')
					end++;
				end++;
			}
			end = end < out->size() ? end : out->size();
			if (end > v)
				out->replace(v, end - v, "***");
			at = v;
		}
	}
}

} // namespace

std::string
rvl_httpd_log_redact(const char *text, size_t length)
{
	std::string out(
	    text != nullptr ? text : "", text != nullptr ? length : 0);

	redact_pairs(&out);
	redact_members(&out);
	return out;
}
