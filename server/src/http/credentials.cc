#include "http/credentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <string>
#include <vector>

#include "base/addr.h"
#include "tenancy/user.h"
#include "tenancy/project.h"
#include "core/histogram.h"
#include "tenancy/session.h"
#include "http/session.h"
#include "base/log.h"

namespace {

struct {
	// Written during start-up only, then read from every unit.
	std::vector<std::string> trusted;
	bool insecure;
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

// The "token" cookie: pairs separated by ";", the name from the first
// non-blank to "=", the value after "=" and its leading blanks. Only a pair
// named exactly "token" with a 32-character value counts; others are
// skipped, so an unrelated cookie cannot hide the session's.
const char *
cookie_token(const char *header, std::string *out)
{
	const char *p = header;

	while (*p != '\0') {
		while (*p == ' ' || *p == '\t')
			p++;
		const char *end = strchr(p, ';');
		if (end == nullptr)
			end = p + strlen(p);
		const char *eq = static_cast<const char *>(
		    memchr(p, '=', (size_t)(end - p)));
		if (eq != nullptr && eq - p == 5 &&
		    memcmp(p, "token", 5) == 0) {
			const char *v = eq + 1;
			while (v < end && (*v == ' ' || *v == '\t'))
				v++;
			if (end - v == RVL_SESSION_TOKEN_LEN) {
				out->assign(v, (size_t)(end - v));
				return out->c_str();
			}
		}
		if (*end == '\0')
			break;
		p = end + 1;
	}
	return nullptr;
}

rvl_httpd_session_t *
connection_of(const rvl_httpd_request_t *r)
{
	return rvl_httpd_request_session_get(r);
}

bool
no_credential(const rvl_httpd_request_t *r, unsigned long capabilities)
{
	if ((capabilities & RVL_CRED_F_SESSION) == 0)
		return false;
	rvl_httpd_request_login_session_set(r, nullptr);
	if (!rvl_has_superuser())
		return true;
	if (capabilities & RVL_CRED_F_NO_OVERRIDE)
		return false;
	return rvl_httpd_request_override(r);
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
	std::string prefix = std::string(text) + ":";
	rvl_log(
	    RVL_LOG_INFO, "Automatically whitelisting '%s'.\n", prefix.c_str());
	cred_ctx.trusted.push_back(prefix);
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
	rvl_histogram_superuser_fn_set(superuser_session);
	rvl_project_histogram_predicate_set(project_member_session);
	if (json != nullptr &&
	    json_object_object_get_ex(json, "httpd", &httpd)) {
		if (json_object_object_get_ex(httpd, "authenticated", &v)) {
			if (!json_object_is_type(v, json_type_array)) {
				rvl_log(RVL_LOG_ERROR,
				    "httpd.authenticated must be an array\n");
				exit(1);
			}
			for (size_t i = 0; i < json_object_array_length(v);
			     i++) {
				struct json_object *e =
				    json_object_array_get_idx(v, i);
				if (!json_object_is_type(e, json_type_string)) {
					rvl_log(RVL_LOG_ERROR,
					    "httpd.authenticated must contain "
					    "strings\n");
					exit(1);
				}
				rvl_httpd_trusted_add(
				    json_object_get_string(e));
			}
		}
		if (json_object_object_get_ex(httpd, "nolocalauth", &v))
			nolocalauth = json_object_get_boolean(v);
	}
	if (!nolocalauth)
		rvl_ipaddr_foreach(local_address, nullptr);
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
	if (s != nullptr)
		s->login_session = session;
}

const char *
rvl_httpd_request_token_get(const rvl_httpd_request_t *r)
{
	const char *t = rvl_httpd_request_qs_get(r, "token");
	if (t != nullptr)
		return t;
	t = rvl_httpd_request_header_get(r, "X-Ravlen-Token");
	if (t != nullptr)
		return t;
	const char *cookie = rvl_httpd_request_header_get(r, "Cookie");
	if (cookie == nullptr || strstr(cookie, "token") == nullptr)
		return nullptr;
	// The value lives in the header text; copy it out per thread so that
	// callers get a terminated string.
	static thread_local std::string value;
	return cookie_token(cookie, &value);
}

bool
rvl_httpd_request_override(const rvl_httpd_request_t *r)
{
	const char *peer = rvl_httpd_request_peername_get(r, nullptr);
	const char *proxied = rvl_httpd_request_header_get(r, "X-Proxied-For");
	const char *address = peer;

	if (peer == nullptr)
		return false;
	if (!same_origin(r))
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
	return strncmp(address, loopback_prefix, sizeof loopback_prefix - 1) ==
	    0 ||
	    trusted(address);
}

bool
rvl_httpd_token_authenticate(rvl_cred_t *cred, const rvl_httpd_request_t *r,
    const char *token, unsigned long capabilities)
{
	if (cred != nullptr)
		*cred = {};
	if (token == nullptr)
		token = rvl_httpd_request_token_get(r);
	if (cred_ctx.insecure || token == nullptr)
		return no_credential(r, capabilities);
	if (strlen(token) == 2 * RVL_SHA256_LEN) {
		const rvl_token_t *t =
		    rvl_token_get_by_string(token, capabilities);
		if (t == nullptr)
			return no_credential(r, capabilities);
		if (cred != nullptr)
			cred->token = t;
		return true;
	}
	if ((capabilities & RVL_CRED_F_SESSION) == 0)
		return false;
	rvl_session_t *s = rvl_session_get(token);
	rvl_httpd_request_login_session_set(r, s);
	if (s == nullptr)
		return no_credential(r, capabilities);
	if (cred != nullptr)
		cred->session = s;
	return true;
}

bool
rvl_httpd_authenticate(
    rvl_cred_t *cred, const rvl_httpd_request_t *r, unsigned long capabilities)
{
	return rvl_httpd_token_authenticate(cred, r, nullptr, capabilities);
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
