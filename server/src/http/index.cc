// The web console's HTML shell, answered for "/", "index.html" and every
// path without a route, and robots.txt. The page loads the console's script
// and stylesheet from the asset host and hands the browser a few script
// variables.
#include "http/index.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#include "base/json_access.h"

#include <openssl/evp.h>

#include "base/cbuf.h"
#include "base/digest.h"
#include "core/pu.h"
#include "tenancy/session.h"
#include "core/smr.h"
#include "base/escape.h"
#include "http/credentials.h"
#include "http/session.h"
#include "base/log.h"
#include "base/misc.h"
#include "tenancy/user.h"

namespace {

const char default_asset_base[] = "https://console.vexlund.com";
const char favicon_url[] = "https://console.vexlund.com/favicon.ico";

// Fixed at engine start-up.
struct {
	std::string asset_base;
	std::string api;
	std::string saml_provider; // empty: no single sign-on
	std::string variables;     // the injected script, or empty
	// Scheme and authority of the asset base: the one origin console
	// scripts and asset overrides may come from.
	std::string asset_origin;
} page;

// Anchored: a value is a URL and nothing else.
const char url_pattern[] =
    "^https?://(www\\.)?[-a-zA-Z0-9@:%._\\+~#=]{2,256}\\.[a-z]{2,6}\\b"
    "([-a-zA-Z0-9@:%_\\+.~#?&//=]*)$";

// "scheme://authority" of an absolute URL, lower-cased; "" when it has
// none. The authority keeps any user part, so "https://a.example@b.example"
// is never taken for a.example.
std::string
url_origin(const std::string &url)
{
	size_t scheme = url.find("://");
	if (scheme == std::string::npos || scheme == 0)
		return "";
	size_t end = url.find_first_of("/?#", scheme + 3);
	std::string origin = url.substr(0, end);
	if (origin.size() == scheme + 3)
		return "";
	for (char &c : origin)
		c = (char)tolower((unsigned char)c);
	return origin;
}

// Asset overrides lead the browser to run scripts with a user's session:
// they may only point where the operator's "frontend" already does.
bool
asset_url_check(const char *value, rvl_error_t *error)
{
	if (url_origin(value) == page.asset_origin)
		return true;
	return rvl_error_client_set(
	    error, "asset URL outside the configured frontend origin", EACCES);
}

// The policy source that lets exactly this inline script run: its SHA-256
// digest, in base64.
std::string
script_hash(const std::string &script)
{
	rvl_sha256_t digest;
	unsigned char b64[4 * ((RVL_SHA256_LEN + 2) / 3) + 1];

	if (!rvl_sha256_create(&digest, script.data(), script.size()))
		return "";
	EVP_EncodeBlock(b64, digest.value, RVL_SHA256_LEN);
	return std::string(" 'sha256-") + (const char *)b64 + "'";
}

// The text inside one "<script>...</script>" element.
std::string
script_body(const std::string &element)
{
	const size_t open = sizeof "<script>" - 1, close = sizeof "</script>" - 1;
	return element.size() < open + close
	    ? ""
	    : element.substr(open, element.size() - open - close);
}

// Text placed inside a double-quoted HTML attribute (or an element).
std::string
attribute(const std::string &text)
{
	std::string out;

	for (char c : text) {
		switch (c) {
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '"':
			out += "&quot;";
			break;
		case '\'':
			out += "&#39;";
			break;
		default:
			out += c;
		}
	}
	return out;
}

// Text placed inside a double-quoted JavaScript string in a <script>
// element: nothing in it can end the string or the element.
std::string
script_string(const std::string &text)
{
	std::string out;
	char buf[8];

	for (unsigned char c : text) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += (char)c;
		} else if (c < 0x20 || c == '<' || c == '>' || c == '&' ||
		    c == '\'' || c == 0x7f) {
			snprintf(buf, sizeof buf, "\\u%04x", c);
			out += buf;
		} else {
			out += (char)c;
		}
	}
	return out;
}

[[noreturn]] void
variables_fail(const char *format, const char *name)
{
	rvl_log(RVL_LOG_ERROR, format, name);
	rvl_exit_failure();
}

void
variables_read(struct json_object *variables)
{
	std::string script = "<script>";
	bool any = false;

	json_object_object_foreach(variables, name, value)
	{
		any = true;
		switch (json_object_get_type(value)) {
		case json_type_boolean:
		case json_type_int:
		case json_type_double: {
			const char *text =
			    rvl_json_text(value, JSON_C_TO_STRING_PLAIN, nullptr);
			if (text == nullptr)
				variables_fail("Conversion failed: %s\n", name);
			script += std::string("var ") + name + "=" + text + ";";
			break;
		}
		case json_type_string: {
			char *escaped = nullptr;
			if (!rvl_string_quote_escape(
			        &escaped, json_object_get_string(value)) ||
			    escaped == nullptr)
				variables_fail("Conversion failed: %s\n", name);
			script += std::string("var ") + name + "=\"" + escaped +
			    "\";";
			free(escaped);
			break;
		}
		default:
			variables_fail("Unsupported type: %s\n", name);
		}
	}
	if (!any) {
		rvl_log(RVL_LOG_ERROR,
		    "failed to initialize javascript injection\n");
		rvl_exit_failure();
	}
	page.variables = script + "</script>";
}

rvl_url_handler_status_t
method_not_allowed(rvl_httpd_response_t *response)
{
	rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
	rvl_httpd_response_status_code_set(
	    response, RVL_HTTPD_S_METHOD_NOT_ALLOWED);
	return RVL_URL_ERROR;
}

void
append(rvl_httpd_response_t *response, const std::string &text)
{
	rvl_cbuf_append(
	    rvl_httpd_response_body_get(response), text.data(), text.size());
}

} // namespace

void
rvl_httpd_index_init(struct json_object *json)
{
	struct json_object *v, *block;
	static bool resources_registered;

	page.asset_base = default_asset_base;
	page.asset_origin = url_origin(page.asset_base);
	page.api = RVL_HTTPD_API_VERSION;
	page.saml_provider.clear();
	page.variables.clear();
	if (json == nullptr)
		return;
	if (json_object_object_get_ex(json, "frontend", &v) &&
	    json_object_is_type(v, json_type_string))
		page.asset_base = json_object_get_string(v);
	page.asset_origin = url_origin(page.asset_base);
	if (json_object_object_get_ex(json, "api", &v) &&
	    json_object_is_type(v, json_type_string))
		page.api = json_object_get_string(v);
	if (json_object_object_get_ex(json, "saml", &block) &&
	    json_object_object_get_ex(block, "provider", &v) &&
	    json_object_is_type(v, json_type_string))
		page.saml_provider = json_object_get_string(v);
	if (json_object_object_get_ex(json, "httpd", &block) &&
	    json_object_object_get_ex(block, "variables", &v) &&
	    json_object_is_type(v, json_type_object))
		variables_read(v);

	if (resources_registered)
		return;
	resources_registered = true;
	rvl_session_resource_register_checked("frontend",
	    "Allows for an override to the static assets for console",
	    url_pattern, asset_url_check);
	rvl_session_resource_register_string("api",
	    "Allows for override of API version for frontend",
	    "^[a-zA-Z0-9_.-]*/$");
	rvl_session_resource_register_checked("assets_js",
	    "Allows for an override to the static assets for console "
	    "Javascript",
	    url_pattern, asset_url_check);
	rvl_session_resource_register_checked("assets_css",
	    "Allows for an override to the static assets for console css",
	    url_pattern, asset_url_check);
	rvl_session_resource_register_string("early_access",
	    "If this is set to true, then inject _VEXLUND_EARLY_ACCESS",
	    "^true$|^false$");
}

const char *
rvl_httpd_api_version(void)
{
	return page.api.c_str();
}

rvl_url_handler_status_t
url_handler_robots(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	if (rvl_httpd_request_method_get(request) != RVL_HTTP_GET)
		return method_not_allowed(response);
	append(response, "User-agent: *\nDisallow: /\n");
	return RVL_URL_OK;
}

rvl_url_handler_status_t
url_handler_index(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	if (rvl_httpd_request_method_get(request) != RVL_HTTP_GET)
		return method_not_allowed(response);
	const char *host = rvl_httpd_request_host_checked(request);
	if (host == nullptr) {
		// Any client can send such requests by the thousand: the
		// log says so at most twice a second.
		static httpd_rate_limit rl;
		if (httpd_rate_limit_pass(&rl))
			rvl_log(RVL_LOG_NOTICE, "No host for index request?\n");
		rvl_httpd_response_error_printf(
		    response, RVL_HTTPD_E_MALFORMED_REQ, "missing Host header");
		return RVL_URL_ERROR;
	}
	// The "frontend" query parameter is not honoured: any link could
	// otherwise make this origin load a script from anywhere.
	std::string base = page.asset_base, api = page.api, js, css;
	bool early_access = false;

	// The session and its resources stay readable until the section ends.
	rvl_pu_t *pu = rvl_pu_current();
	rvl_smr_record_t *smr = pu != nullptr && (pu->flags & RVL_PU_F_SMR) != 0
	    ? &pu->smr
	    : nullptr;
	rvl_smr_section_t section;
	if (smr != nullptr)
		rvl_smr_section_begin(smr, &section, __func__, __LINE__);
	// A page of another site that sends the browser here with a session
	// of its choosing (`/?token=...`) must not log it into that session,
	// as api/login refuses it: such a navigation opens the page without
	// one.
	// Nor does a link opened from outside the browser (a mail, another
	// program: no page sends it) replace the session the browser holds
	// for another user: the page opens in the held one, as if the link
	// named none.
	rvl_cred_t cred = {};
	rvl_session_t *session = nullptr;
	if (!rvl_httpd_request_foreign_page(request) &&
	    rvl_httpd_authenticate(
	        &cred, request, RVL_CRED_F_SESSION | RVL_CRED_F_NO_OVERRIDE))
		session = cred.session;
	rvl_session_t *held = session != nullptr
	    ? rvl_httpd_request_cookie_session(request)
	    : nullptr;
	if (held != nullptr && held != session) {
		const rvl_user_t *a = rvl_session_user_get(held);
		const rvl_user_t *b = rvl_session_user_get(session);
		if (a == nullptr || b == nullptr || a->uid.id != b->uid.id) {
			rvl_log(RVL_LOG_NOTICE,
			    "A link's session does not replace the one the "
			    "browser holds for another user.\n");
			session = held;
		}
	}
	if (session != nullptr) {
		const char *r;
		if ((r = rvl_session_resource_get_string(session, "frontend")))
			base = r;
		if ((r = rvl_session_resource_get_string(session, "api")))
			api = r;
		rvl_httpd_response_cookie_token_set(response, request, session);
		if ((r = rvl_session_resource_get_string(session, "assets_js")))
			js = r;
		if ((r = rvl_session_resource_get_string(
		         session, "assets_css")))
			css = r;
		r = rvl_session_resource_get_string(session, "early_access");
		early_access = r != nullptr && strcmp(r, "true") == 0;
	}

	std::string body = "<!DOCTYPE html><html><head>"
	                   "<link rel=\"shortcut icon\" href=\"" +
	    attribute(favicon_url) + "\" />";
	// Scripts run only from the asset origin and as the inline elements
	// written here, whatever else reaches the page.
	std::string policy = "script-src";
	auto inline_script = [&](const std::string &element) {
		body += element;
		policy += script_hash(script_body(element));
	};
	if (!page.saml_provider.empty()) {
		inline_script("<script>var _VEXLUND_RAVLEN_SAML = "
		              "{\"provider\":{\"url\":\"" +
		    script_string(page.saml_provider + "/saml/login/" + host) +
		    "\"}};</script>");
	}
	if (!page.variables.empty())
		inline_script(page.variables);
	if (early_access)
		inline_script("<script>var _VEXLUND_EARLY_ACCESS=true;</script>");
	inline_script(std::string("<script>var _VEXLUND_RAVLEN_VERSION=\"") +
	    rvl_version() + "\";</script>");
	policy += " " + (page.asset_origin.empty() ? std::string("'self'")
	                                           : page.asset_origin);
	body += "<link href=\"" +
	    attribute(
	        css.empty() ? base + "/" + api + "_assets/main.css" : css) +
	    "\" rel=\"stylesheet\" />";
	// The application replaces the content; the line stays when its host
	// cannot be reached, and says where it loads from and what sets that.
	body += "<meta charset=utf-8 /><meta http-equiv=expires content=0 />"
	        "<title>Vexlund - Console</title></head><body><div "
	        "id=content><p>The console application loads from " +
	    attribute(base) +
	    " (the \"frontend\" key of the configuration file sets it); "
	    "while this line shows, that host cannot be reached.</p></div>"
	    "<script type=\"text/javascript\" src=";
	body += "\"" +
	    attribute(js.empty() ? base + "/" + api + "_assets/main.js" : js) +
	    "\"";
	if (smr != nullptr)
		rvl_smr_section_close(smr, &section, __func__, __LINE__);
	body += " crossorigin=\"anonymous\"></script></body></html>";
	append(response, body);
	rvl_httpd_response_header_set(response, "Content-Type", "text/html");
	rvl_httpd_response_header_set(
	    response, "Content-Security-Policy", policy.c_str());
	return RVL_URL_OK;
}
