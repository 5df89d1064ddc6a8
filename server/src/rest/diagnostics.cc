// Diagnostic endpoints: latency histograms (api/control/histogram), the
// audit log (api/control/audit), the per-unit log rings (api/log), the
// metrics registry (api/metrics) and per-universe indexing progress
// (api/progress). Every text that reaches a reply is JSON-escaped.
#include <errno.h>
#include <json-c/json.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/array.h"
#include "base/cbuf.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "integrations/watcher.h"
#include "services/audit.h"
#include "core/histogram.h"
#include "core/pu.h"
#include "core/smr.h"
#include "core/tsc.h"
#include "base/escape.h"
#include "console/url.h"
#include "base/json_access.h"
#include "base/log.h"
#include "core/metrics.h"
#include "objstore/ns.h"
#include "qf/regex.h"
#include "rest/rest.h"
#include "http/request_json.h"

namespace {

// Used when the form carries no "samples" member; a value that is given replaces it and is then
// clamped to 32 bits in histogram_action.
#define HISTOGRAM_SAMPLES_DEFAULT 4096

// False means the text did not go in. Handlers that build a reply in several appends chain the
// calls with && and, on failure, drop what earlier calls already wrote.
bool
body_append(rvl_httpd_response_t *r, const std::string &text)
{
	return rvl_cbuf_append(
	    rvl_httpd_response_body_get(r), text.data(), text.size());
}

// Called once a reply has failed part way, so that the error answer does not follow half a JSON
// document in the same body.
void
body_clear(rvl_httpd_response_t *r)
{
	rvl_cbuf_reset(*rvl_httpd_response_body_get(r), nullptr);
}

// The histograms the credential may see whose names the expression (all
// when NULL) matches, each given to fn; members are joined with ",".
template <typename F>
void
histogram_each(const rvl_cred_t *cred, const qf_regex *re, F fn)
{
	// The walk takes no lock of its own: the caller must be inside an SMR section until fn has
	// returned for the last name, because fn works on the nodes directly.
	rvl_histogram_iterator_t it;
	const char *name;
	rvl_histogram_iterator_init(&it, cred);
	while (rvl_histogram_iterator_next(&name, &it)) {
		if (re != nullptr && !qf_regex_matches(re, name))
			continue;
		fn(name, rvl_histogram_iterator_value(&it));
	}
}

// Builds one member of the "histograms" object, without a separating comma. The error is read only
// when ok is false, so a caller may pass one that was never filled in. A success gives
// "name":{"status":"ok"}; a failure adds the error's message, escaped like the name.
std::string
histogram_member(const char *name, bool ok, const rvl_error_t *e)
{
	std::string m = "\"" + rvl_rest_json_escaped(name) + "\":{\"status\":";
	if (ok)
		return m + "\"ok\"}";
	return m + "\"error\",\"message\":\"" +
	    rvl_rest_json_escaped(rvl_error_message(e)) + "\"}";
}

// Returns an empty string when no view of the node's buffer can be set up; the caller then leaves
// the histogram out of the reply instead of reporting an error.
std::string
histogram_extract(const char *name, const rvl_histogram_node_t *node)
{
	rvl_histogram_buffer_t view;
	if (!rvl_histogram_buffer_init(&view, node))
		return "";
	std::string m = "\"" + rvl_rest_json_escaped(name) +
	    "\":{\"unit\":\"microseconds\",\"values\":[";
	// Tracks whether a value was written, not whether i is 0: with the ticks 0, 0, 7 the first two
	// are skipped and the third must still come without a leading comma.
	bool first = true;
	for (uint32_t i = 0; i < view.limit; i++) {
		uint64_t v = view.values[(view.offset + i)];
		// Zero entries are left out, so the array may hold fewer than view.limit values and a
		// position in it says nothing about the slot it came from. If all are zero the array is
		// empty, but the member is still written.
		if (v == 0)
			continue;
		char n[64];
		// Ticks become microseconds with two decimals, so an interval of 1.5 us is written as
		// 1.50, a bare JSON number and not a string.
		snprintf(
		    n, sizeof n, "%.2f", rvl_tsc_interval_to_us({v}).value);
		m += (first ? "" : ",") + std::string(n);
		first = false;
	}
	return m + "]}";
}

// Runs inside the caller's SMR section and leaves doc to the caller. "list" is answered straight
// from the registry; the other three actions share one path, which reads the form, compiles the
// name pattern and gathers one member per matching histogram.
rvl_url_handler_status_t
histogram_action(
    const rvl_cred_t *cred, json_object *doc, rvl_httpd_response_t *r)
{
	// The caller checked "action"; every other member is read here.
	const char *action = nullptr;
	rvl_error_t refusal = {};
	if (!rvl_request_json_string(&action, doc, "action", 0, &refusal))
		return rvl_request_json_refuse(r, &refusal);
	if (strcmp(action, "list") == 0) {
		rvl_cbuf_t **body = rvl_httpd_response_body_get(r);
		// The three parts go directly into the body, and && stops at the first that fails. The
		// closing "}}" ends "response" and the outer object; the value of "histograms" comes whole
		// from rvl_histogram_to_json.
		if (!body_append(r,
		        "{\"status\":\"ok\",\"response\":{"
		        "\"histograms\":") ||
		    !rvl_histogram_to_json(body, cred) ||
		    !body_append(r, "}}")) {
			body_clear(r);
			return RVL_URL_ERROR;
		}
		return RVL_URL_OK;
	}
	enum {
		ACTIVATE,
		DEACTIVATE,
		EXTRACT,
		OTHER
	} kind = strcmp(action, "activate") == 0 ? ACTIVATE
	    : strcmp(action, "deactivate") == 0  ? DEACTIVATE
	    : strcmp(action, "extract") == 0     ? EXTRACT
	                                         : OTHER;
	if (kind == OTHER)
		return RVL_URL_OK; // an empty reply, as always for these
	json_object *form = nullptr;
	const char *pattern = nullptr;
	size_t pattern_length = 0;
	int64_t n = HISTOGRAM_SAMPLES_DEFAULT;
	// Without a form the reply stays empty; a missing name of an
	// activation is a malformed request; members of another type are
	// refused by name.
	if (!rvl_request_json_object(&form, doc, "form", 0, &refusal))
		return rvl_error_code(&refusal) == ENOENT
		    ? RVL_URL_ERROR
		    : rvl_request_json_refuse(r, &refusal);
	if (!rvl_request_json_string_len(&pattern, &pattern_length, form,
	        "name", RVL_REQUEST_JSON_OPTIONAL, &refusal) ||
	    !rvl_request_json_int64(
	        &n, form, "samples", RVL_REQUEST_JSON_OPTIONAL, &refusal))
		return rvl_request_json_refuse(r, &refusal);
	bool have_name = pattern != nullptr;
	if (kind == ACTIVATE && !have_name) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_ERROR;
	}
	// Stays NULL when no name was given, which histogram_each takes as a match for everything. So
	// a deactivate or extract without a name covers each histogram the credential may see, while
	// an activation has already been turned away above.
	qf_regex *re = nullptr;
	char reason[QF_REGEX_REASON_MAX];
	// The compile runs only if a name was given, so a NULL re counts as a failure only then.
	// Nothing has been allocated yet that this return would have to release.
	if (have_name &&
	    (re = qf_regex_compile(pattern, 0, reason, sizeof(reason))) ==
	        nullptr) {
		rvl_httpd_response_error_fmt(r, RVL_HTTPD_E_MALFORMED_REQ,
		    "invalid regular expression: %s", reason);
		return RVL_URL_ERROR;
	}
	// Clamped rather than refused: -5 becomes 0 and 5000000000 becomes 4294967295. A plain cast
	// would wrap the second to 705032704.
	uint32_t samples = n < 0 ? 0
	    : n > UINT32_MAX     ? UINT32_MAX
	                         : (uint32_t)n;
	// Members are gathered here and not in the body, so the reply goes out in a single append
	// after the walk is over.
	std::string members;
	histogram_each(
	    cred, re, [&](const char *name, rvl_histogram_node_t *node) {
		    // Declared inside the callback so that one histogram's failure is reported under its
		    // own name and neither stops the walk nor shows up in the next member.
		    std::string m;
		    rvl_error_t e = {};
		    if (kind == ACTIVATE) {
			    // The order in which the arguments are evaluated does not matter: e is passed by
			    // address and histogram_member reads it only once the activation has returned.
			    m = histogram_member(name,
			        rvl_histogram_activate(node, cred, samples, &e),
			        &e);
		    } else if (kind == DEACTIVATE) {
			    m = histogram_member(name,
			        rvl_histogram_deactivate(node, cred, &e), &e);
		    } else {
			    m = histogram_extract(name, node);
		    }
		    // An empty m is an extract without a buffer; adding it would leave a stray comma. The
		    // separator depends on members, so skipping the first histogram does no harm either.
		    if (!m.empty())
			    members += (members.empty() ? "" : ",") + m;
	    });
	qf_regex_free(re);
	if (!body_append(r,
	        "{\"status\":\"ok\",\"response\":{\"histograms\":{" + members +
	            "}}}")) {
		body_clear(r);
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}

} // namespace

// Checks run from cheap to costly: route, empty body, credential, universe, and only then is the
// JSON parsed. Each failure answers by itself, and no SMR section is open until the document has
// been accepted.
rvl_url_handler_status_t
rvl_url_handler_histogram(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;

	if (!rvl_rest_json_route(q, r, RVL_HTTP_POST))
		return RVL_URL_ERROR;
	if (rvl_rest_request_body_empty(q)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_ERROR;
	}
	// The credential before the universe, which must be one the caller
	// may see: nobody learns whether another tenant's exists.
	if (!rvl_httpd_authenticate(
	        &cred, q, RVL_CRED_F_SESSION | RVL_CRED_F_NO_OVERRIDE)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	if (!rvl_cred_universe_visible(&cred, rvl_httpd_request_universe(q))) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_ERROR;
	}
	bool no_memory;
	json_object *doc = rvl_rest_request_json(q, &no_memory);
	const char *action = nullptr;
	size_t action_length = 0;
	// Only tests that "action" is a usable string; histogram_action reads it again from doc. The
	// parsed document has to be released here if it exists but has the wrong shape.
	if (doc == nullptr || !json_object_is_type(doc, json_type_object) ||
	    !rvl_request_json_string_len(
	        &action, &action_length, doc, "action", 0, nullptr)) {
		if (doc != nullptr)
			json_object_put(doc);
		rvl_httpd_response_error(r,
		    no_memory ? RVL_HTTPD_E_OOM : RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_ERROR;
	}
	// The registry is walked without a lock: nodes and rings go only
	// after a grace period.
	rvl_smr_section_t smr;
	// The section spans the whole action, since the callbacks use node pointers and sample buffers
	// up to the moment their values are copied into strings.
	rvl_smr_begin(&smr);
	rvl_url_handler_status_t status = histogram_action(&cred, doc, r);
	rvl_smr_end(&smr);
	json_object_put(doc);
	return status;
}

// Answers "extract" only. The code below settles on one universe_id, from the form, the user or
// the request, and the log is rendered for that id alone. Every return after the parse must
// release doc first.
rvl_url_handler_status_t
rvl_url_handler_audit(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;

	if (!rvl_rest_json_route(q, r, RVL_HTTP_POST))
		return RVL_URL_ERROR;
	if (rvl_rest_request_body_empty(q)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_ERROR;
	}
	// May be NULL. That is not refused here, because a superuser or a form naming a universe does
	// not need the request's own; the branches that use u test it.
	rvl_universe_t *u = rvl_httpd_request_universe(q);
	if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	bool no_memory;
	json_object *doc = rvl_rest_request_json(q, &no_memory);
	const char *action = nullptr;
	size_t action_length = 0;
	if (doc == nullptr || !json_object_is_type(doc, json_type_object) ||
	    !rvl_request_json_string_len(
	        &action, &action_length, doc, "action", 0, nullptr) ||
	    strcmp(action, "extract") != 0) {
		if (doc != nullptr)
			json_object_put(doc);
		rvl_httpd_response_error(r,
		    no_memory ? RVL_HTTPD_E_OOM : RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_ERROR;
	}
	// The audit trail (who logged in from where, what changed) is an
	// administrator's to read.
	if (!rvl_cred_role_ok(&cred, RVL_USER_ROLE_ADMIN)) {
		json_object_put(doc);
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_ERROR;
	}
	rvl_user_t *user = rvl_rest_cred_user(&cred);
	int64_t universe_id;
	// A form of another type is no form; a universe named null is the
	// request's own.
	json_object *form = nullptr;
	(void)rvl_request_json_object(
	    &form, doc, "form", RVL_REQUEST_JSON_OPTIONAL, nullptr);
	const char *named = nullptr;
	size_t named_length = 0;
	// True for a string and also for an absent member, which leaves named NULL. A null or a value
	// of another type gives false and is sorted out by the second read.
	bool is_string = form != nullptr &&
	    rvl_request_json_string_len(&named, &named_length, form,
	        "universe", RVL_REQUEST_JSON_OPTIONAL, nullptr);
	bool is_null = form != nullptr && !is_string &&
	    rvl_request_json_string_len(&named, &named_length, form,
	        "universe",
	        RVL_REQUEST_JSON_OPTIONAL | RVL_REQUEST_JSON_NULL_MISSING,
	        nullptr);
	// Taken when the form has a "universe" member of whatever type. "a" looks up that name, null
	// takes u, and 5 leaves target NULL and ends in the 404. A form without the member falls
	// through to the user's default below.
	if (form != nullptr && (named != nullptr || !is_string)) {
		rvl_universe_t *target = named != nullptr
		    ? rvl_universe_get(named)
		    : is_null ? u
		              : nullptr;
		// An unknown universe and one the user may not reach get the same answer, so the reply
		// does not tell which of the two it was.
		if (target == nullptr || !rvl_user_access(user, target)) {
			json_object_put(doc);
			// A status of its own, so that this body stays the
			// reply's only one.
			rvl_httpd_response_status_code_set(r, 404);
			body_append(r,
			    "{\"status\":\"error\",\"message\":"
			    "\"no such universe\"}");
			return RVL_URL_ERROR;
		}
		universe_id = (int64_t)target->id;
	} else if (user == nullptr || user->superuser) {
		// A superuser, or a credential without a user, who named no universe passes 0 in place of
		// a universe's id.
		universe_id = 0;
	} else {
		// Without a universe of the request there is nothing this
		// user may read.
		if (u == nullptr || !rvl_user_access(user, u)) {
			json_object_put(doc);
			rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
			return RVL_URL_ERROR;
		}
		universe_id = (int64_t)u->id;
	}
	// Released only now because named was read out of this document; from here on only the numeric
	// id is needed.
	json_object_put(doc);
	rvl_smr_section_t smr;
	rvl_smr_begin(&smr);
	bool ok = body_append(r, "{\"status\":\"ok\",\"response\":{\"log\":") &&
	    rvl_audit_render(rvl_httpd_response_body_get(r), universe_id) &&
	    body_append(r, "}}");
	rvl_smr_end(&smr);
	if (!ok) {
		body_clear(r);
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}

// Needs a session whose user is a superuser; a credential that authenticates without a session is
// refused even if it has a user.
void
rvl_mox_handler_log(const rvl_httpd_request_t *q, rvl_httpd_response_t *r)
{
	rvl_cred_t cred;

	if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION) ||
	    cred.session == nullptr || rvl_rest_cred_user(&cred) == nullptr ||
	    !rvl_rest_cred_user(&cred)->superuser) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
		return;
	}
	json_object *doc = json_object_new_object();
	json_object *logs = json_object_new_object();
	// Until logs has been put into doc the two are separate, so both are released here.
	// json_object_put accepts NULL, which covers the case where only one of them was created.
	if (doc == nullptr || logs == nullptr || !pu_dump_logs(logs)) {
		json_object_put(logs);
		json_object_put(doc);
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return;
	}
	bool ok = true;
	rvl_json_put(doc, "log", logs, &ok);
	const char *text = ok
	    ? rvl_json_text(doc, JSON_C_TO_STRING_PRETTY, nullptr)
	    : nullptr;
	if (text == nullptr || !body_append(r, text))
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
	// Comes after the append because the text was rendered from doc and must stay readable until
	// it has been copied into the body.
	json_object_put(doc);
}

namespace {

// The metrics token is a secret: compared in time that does not depend
// on where the texts first differ. Without one configured, the metrics
// (universe names, user and object counts) are for trusted or
// authenticated callers only; *user is the session's user, whose view is
// limited to its own universes (NULL: everything).
bool
metrics_allowed(const rvl_httpd_request_t *q, const rvl_user_t **user)
{
	const char *want = rvl_metric_token;
	const char *given = rvl_httpd_request_qs_get(q, "token");
	*user = nullptr;
	// A session counts only while no token is configured. With one configured, the token alone
	// decides, and *user stays NULL, which gives the full view.
	if (want == nullptr) {
		rvl_cred_t cred;
		if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION))
			return false;
		*user = rvl_rest_cred_user(&cred);
		return true;
	}
	if (given == nullptr)
		return false;
	// The lengths must match before the comparison, since CRYPTO_memcmp reads n bytes from both
	// texts: a given token of 5 characters against a wanted one of 8 would be read past its end.
	size_t n = strlen(want);
	return strlen(given) == n && CRYPTO_memcmp(given, want, n) == 0;
}

struct metrics_view {
	const rvl_user_t *user;
	const rvl_metric_ns_t *universes;
};

// Under "universe", a universe's metrics (its projects' names and counts
// among them) are shown only to whoever may reach it.
bool
metrics_visible(const rvl_metric_ns_t *parent, const char *name, void *arg)
{
	auto *view = static_cast<const metrics_view *>(arg);
	// Only names directly under "universe" are universe names. Namespaces elsewhere, and those
	// nested deeper, have another parent and pass without a lookup.
	if (parent != view->universes)
		return true;
	rvl_universe_t *u = rvl_universe_get(name);
	return u != nullptr && rvl_user_access(view->user, u);
}

} // namespace

rvl_url_handler_status_t
rvl_url_handler_metrics(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	const rvl_user_t *user;
	if (!rvl_rest_json_route(q, r, RVL_HTTP_GET))
		return RVL_URL_ERROR;
	if (!metrics_allowed(q, &user)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	// A caller with the whole view is rendered with no filter at all, so metrics_visible runs only
	// for an ordinary user and view.user is not NULL there.
	bool whole = user == nullptr || user->superuser;
	// Looked up before rendering, which holds the namespaces' locks.
	metrics_view view = {user,
	    rvl_metric_root != nullptr ? rvl_metric_ns(rvl_metric_root, "universe")
	                               : nullptr};
	if (rvl_metric_root == nullptr ||
	    !rvl_metric_render_cbuf_filtered(rvl_httpd_response_body_get(r),
	        rvl_metric_root, whole ? nullptr : metrics_visible, &view)) {
		body_clear(r);
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}

// Builds the reply as one string for the request's universe: its user count, then per project the
// attribute count, the next transaction id and the watcher names.
rvl_url_handler_status_t
rvl_url_handler_progress(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;

	if (!rvl_rest_json_route(q, r, RVL_HTTP_GET))
		return RVL_URL_ERROR;
	if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	rvl_universe_t *u = rvl_httpd_request_universe(q);
	if (u == nullptr || !rvl_user_access(rvl_rest_cred_user(&cred), u)) {
		rvl_httpd_response_error_universe(q, r);
		return RVL_URL_ERROR;
	}
	rvl_smr_section_t smr;
	// Held while the projects and their namespaces are read. Everything needed is copied into
	// text, so the append can wait until the section has ended.
	rvl_smr_begin(&smr);
	std::string text = "{\"" + rvl_rest_json_escaped(u->name) +
	    "\":{\"users\":" + std::to_string(rvl_user_count(u)) +
	    ",\"projects\":{";
	bool first = true;
	if (u->projects != nullptr) {
		rvl_array_reader reader(u->projects);
		for (uint32_t i = 0; i < u->projects->length; i++) {
			auto *p =
			    static_cast<rvl_project_t *>(u->projects->value[i]);
			// The array may have empty slots. As first changes only after a project has been
			// written, an empty slot 0 does not put a comma before the first member.
			if (p == nullptr)
				continue;
			// A project without an open namespace reports 0. Otherwise the counter is loaded
			// atomically, as it may move while this runs.
			uint64_t tx = p->ns != nullptr
			    ? __atomic_load_n(
			          &p->ns->next_txid, __ATOMIC_ACQUIRE)
			    : 0;
			std::string names;
			for (const rvl_watcher_summary &w :
			    rvl_project_watchers(p)) {
				if (w.path.empty())
					continue;
				// The script's file name without its extension.
				std::string n = w.path;
				size_t slash = n.rfind('/');
				// "/opt/x/check.tar.gz" becomes "check.tar.gz" and then "check.tar", as only the
				// last dot counts. Cutting the directory first keeps a dot in a directory name
				// from being taken for the extension. A path without a slash is kept whole.
				if (slash != std::string::npos) {
					n.erase(0, slash + 1);
					size_t dot = n.rfind('.');
					if (dot != std::string::npos)
						n.erase(dot);
				}
				names += (names.empty() ? "\"" : ",\"") +
				    rvl_rest_json_escaped(n.c_str()) + "\"";
			}
			text += (first ? "" : ",") + std::string("\"") +
			    rvl_rest_json_escaped(p->name) +
			    "\":{\"attributes\":" +
			    std::to_string(rvl_project_attribute_set_count(p)) +
			    ",\"tx\":" + std::to_string(tx) +
			    ",\"watchers\":[" + names + "]}";
			first = false;
		}
	}
	rvl_smr_end(&smr);
	// Closes "projects", the universe and the outer object, in that order.
	text += "}}}";
	if (!body_append(r, text)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}
