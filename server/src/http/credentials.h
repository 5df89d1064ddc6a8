#pragma once
// Request credentials: every handler decides whether a request may go on by
// asking for its credential with a capability mask.
//
// The credential is a login session or an API token. The text is taken from
// the query parameter "token", else the header "X-Ravlen-Token", else the
// cookie "token". A request without a valid credential passes only where
// the mask has RVL_CRED_F_SESSION, and then only while no superuser exists,
// or (unless RVL_CRED_F_NO_OVERRIDE) from loopback or a trusted address.
//
//   rvl_cred_t cred;
//   if (!rvl_httpd_authenticate(&cred, request, RVL_CRED_F_SESSION |
//       RVL_TOKEN_C_QUERY_POST))
//           return error 5 ("invalid token") or 6 ("access denied");
//
// Mask bits: the token capabilities of configuration/token.h (a token is
// accepted when it holds one of them), RVL_CRED_F_SESSION,
// RVL_CRED_F_NO_OVERRIDE and RVL_CRED_F_CHANGES. A mask without capability
// bits accepts no token.
//
// A session cookie, which a browser sends by itself, counts only for a
// request of the console's own origin as its users reach it (the scheme,
// and the Host with its port): the browser's Sec-Fetch-Site says
// "same-origin", or without it its Origin, else its Referer, names that
// origin. A request that names no page at all may be a program's or a
// browser's that did not say: it keeps its cookie for a read (GET, HEAD,
// OPTIONS on a route without RVL_CRED_F_CHANGES), and for anything else
// only with "Content-Type: application/json", which no page of another
// origin makes a browser send without asking first. Sec-Fetch-Site "none"
// (the user's own navigation, which the browser keeps across the
// redirects another site answers it with) counts as the console's page
// for a read, and as naming no page for anything else. A JSON body
// sent with a form's type counts for nothing. A refused cookie's rule is
// the request's credential refusal, which error answers carry as their
// message. The other listener's cookie (see rvl_httpd_request_cookie_name)
// is no credential, but where a rule refuses it, a request refused for
// want of a credential names that rule too, as the other listener would.

#include <stdbool.h>

#include "tenancy/token.h"
#include "tenancy/user.h"
#include "http/httpd.h"

struct json_object;
struct rvl_session;

#define RVL_CRED_F_SESSION 8ul
#define RVL_CRED_F_NO_OVERRIDE 16ul
// The route changes state whatever the request's method (api/logout): a
// session cookie counts only as for a POST.
#define RVL_CRED_F_CHANGES 128ul

// The API token that let a request in, as the check read it in its own
// read section. No pointer to the token's record is kept: a token deleted
// or changed meanwhile has its record reclaimed once a grace period
// passes, which may be before the request ends (a request that needs the
// record itself takes a reference, rvl_token_hold). Its project's record
// outlives the project's deletion.
typedef struct rvl_cred_token {
	bool present; // an API token let the request in
	struct rvl_project *project;
	uint32_t capabilities;
} rvl_cred_token_t;

typedef struct rvl_cred {
	// The login session, or NULL: borrowed from the request's
	// connection, which holds a reference until the request ends, so it
	// stays readable (ended or not) for the whole request. Its user
	// (rvl_session_user_get) is read inside a read section.
	struct rvl_session *session;
	rvl_cred_token_t token;      // present or not
	// Let in as a trusted caller by the check that filled it (the one
	// place that decides it), never set otherwise.
	bool trusted;
} rvl_cred_t;

// What a request that passed the check may do. Each is a grant: what it does
// not name is refused.
//
// Trusted: the request presented no credential and the no-credential rule
// let it in (no superuser yet, or a trusted address), or it presented a
// session opened before the first superuser, which passes only where that
// rule does. Such a caller may take every action the route offers.
bool rvl_cred_trusted(const rvl_cred_t *cred);
// An action that takes `role` or a higher one: a trusted caller, or a login
// session whose user holds the role (a superuser holds every role). An API
// token holds no role.
bool rvl_cred_role_ok(const rvl_cred_t *cred, rvl_user_role_t role);
// Whether the caller may learn that the universe exists: a trusted caller
// any, an API token its project's, a login session's user those she is in
// (a superuser every one). A route answers a universe the caller may not
// see exactly as one that does not exist. False for NULL.
bool rvl_cred_universe_visible(
    const rvl_cred_t *cred, const struct rvl_universe *universe);

// Checks the given text, or the request's own credential when token is
// NULL; fills cred when it is not NULL. Sets (or, when the no-credential
// rule decides, clears) the request's login session.
bool rvl_httpd_token_authenticate(rvl_cred_t *cred,
    const rvl_httpd_request_t *request, const char *token,
    unsigned long capabilities);
bool rvl_httpd_authenticate(rvl_cred_t *cred,
    const rvl_httpd_request_t *request, unsigned long capabilities);
// The loopback and trusted-address rule alone. A request that a browser
// sent from another origin (an "Origin" header naming another host) never
// passes it: pages on a trusted host must not borrow its trust. Nor does a
// request a proxy passed on ("Forwarded", "X-Forwarded-For", "X-Real-IP"),
// and with "nolocalauth" only the listed prefixes are trusted, loopback
// included.
bool rvl_httpd_request_override(const rvl_httpd_request_t *request);
// True when a browser sent the request from a page of another origin: its
// "Sec-Fetch-Site" is neither "same-origin" nor "none" (the user's own
// navigation, no other page's), or without it its "Origin", or without one
// its "Referer", names another origin than the console's own. A request
// naming none of them names no page.
bool rvl_httpd_request_foreign_page(const rvl_httpd_request_t *request);
// Whether the request reached the server over https: through the
// connection's own TLS, or through a proxy on this host or at an
// "authenticated" address whose "X-Forwarded-Proto" says "https".
bool rvl_httpd_request_secure(const rvl_httpd_request_t *request);
// The rule by which the request's session cookie was refused, a text for
// the answer and the log, or NULL when none was.
const char *rvl_httpd_request_credential_refusal(
    const rvl_httpd_request_t *request);
// The credential text a request presents, or NULL.
const char *rvl_httpd_request_token_get(const rvl_httpd_request_t *request);
// The live session the request's session cookie names, whatever other
// credential the request presents (a "token" parameter goes first when
// authenticating), or NULL. Called and used inside a read section.
struct rvl_session *rvl_httpd_request_cookie_session(
    const rvl_httpd_request_t *request);
// The session cookie's name on the request's listener: "admin_token" on
// the administration listener, "token" elsewhere, so that a console
// session's cookie is no credential there (browsers send a host's cookies
// to all its ports).
const char *rvl_httpd_request_cookie_name(const rvl_httpd_request_t *request);

// The login session of the request's connection, or NULL. The connection
// holds a reference on it until the request ends or another is set; set
// takes its own, on a session the caller reads in a read section or
// holds.
struct rvl_session *rvl_httpd_request_login_session_get(
    const rvl_httpd_request_t *request);
void rvl_httpd_request_login_session_set(
    const rvl_httpd_request_t *request, struct rvl_session *session);

// Start-up (from the engine's initialiser): the trusted-address list from
// "httpd" -> "authenticated" and, unless "nolocalauth", the host's IPv4
// addresses (which are, whatever the switch, where a proxy on this host
// connects from); the top-level "insecure" switch. Exits with status 1 on a
// malformed list.
void rvl_httpd_credentials_init(struct json_object *json);
// Tests: replace the trusted list and the switch.
void rvl_httpd_trusted_reset(void);
bool rvl_httpd_trusted_add(const char *prefix);
void rvl_httpd_insecure_set(bool on);

// A copy of text fit for a log line: the values that follow "token=" and
// "password=", and the string values of the JSON members "token",
// "password", "id", "key" and "passphrase", are masked, so that no session,
// API token, password or private key reaches the log.
#include <string>
std::string rvl_httpd_log_redact(const char *text, size_t length);
