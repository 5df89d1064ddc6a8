// api/control: operator actions on the object store and the column
// databases. Every request is a JSON document carrying its own token and
// one action: "reload", "rvldbsync", "graceperiod", "status", "rpstatus"
// or "post-settle".
#include <errno.h>
#include <inttypes.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <qf/json.h>

#include <utility>
#include <vector>

#include "base/cbuf.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "console/url.h"
#include "core/smr.h"
#include "core/timer.h"
#include "http/request_json.h"
#include "mox/configuration/types.h"
#include "objstore/loader.h"
#include "objstore/ns.h"
#include "objstore/ns_reload.h"
#include "objstore/object.h"
#include "objstore/rp.h"
#include "rest/rest.h"
#include "tenancy/auth.h"
#include "tenancy/glue.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"

namespace {

// 2^40, or 1099511627776: the upper bound of a reload whose request gives no "last".
#define RELOAD_LAST_DEFAULT (1ull << 40)
// Both limits are in seconds. A request without "timeout" waits up to 60, and one asking for less
// than 1 or more than 600 is refused.
#define SETTLE_TIMEOUT_DEFAULT 60
#define SETTLE_TIMEOUT_MAX 600

// Shared by the immediate and the deferred success replies, so "post-settle" answers alike whether
// or not it had to wait.
const char ok_body[] = "{ \"result\" : \"ok\" }";

// A project is looked up only inside a universe already found, so a null universe implies a null
// project.
struct control_auth_params {
	rvl_universe_t *universe;
	rvl_project_t *project;
};

// What every action gets: the request's pieces and who asks.
struct control_request {
	const rvl_httpd_request_t *q;
	rvl_httpd_response_t *r;
	json_object *doc;
	// May be null, so code that reads its fields tests it first, as superuser() and
	// reload_mutate_ok() do.
	rvl_user_t *user;
	bool override; // a trusted caller (rvl_cred_trusted): everything
	rvl_smr_section_t smr;
	bool in_smr;
};

// Ends the section at most once. Actions that wait call it early, and the handler calls it again
// after every action, where the flag turns the second call into a no-op.
void
leave_smr(control_request *c)
{
	if (c->in_smr) {
		rvl_smr_end(&c->smr);
		c->in_smr = false;
	}
}

bool
superuser(const rvl_user_t *u)
{
	return u != nullptr && u->superuser;
}

const char *
member_string(json_object *doc, const char *name)
{
	// Missing and non-string alike: the names are found or not.
	const char *text = nullptr;
	size_t length;
	rvl_json_get_string_len(&text, &length, doc, name, nullptr);
	return text;
}

// "universe" and "project" of the request. Required: each missing or
// unknown name is an error reply and false. Not required: the names are
// taken as far as they are found. A failed mutation test (when given and
// a project was found) refuses in both modes.
bool
control_auth_params_json(control_request *c, control_auth_params *out,
    bool required, bool (*mutate_ok)(control_request *, rvl_project_t *))
{
	*out = {};
	const char *uname = member_string(c->doc, "universe");
	if (uname == nullptr) {
		if (required)
			rvl_httpd_response_error_missing_param(
			    c->r, "universe");
		return !required;
	}
	out->universe = rvl_universe_get(uname);
	// Another tenant's universe is answered as one that does not exist.
	if (out->universe != nullptr && !c->override &&
	    !rvl_user_access(c->user, out->universe))
		out->universe = nullptr;
	// Unknown and inaccessible universes meet here as null, so both get the same reply and the
	// caller cannot tell them apart.
	if (out->universe == nullptr) {
		if (required)
			rvl_httpd_response_error_invalid_param(
			    c->r, "universe");
		return !required;
	}
	const char *pname = member_string(c->doc, "project");
	if (pname == nullptr) {
		if (required)
			rvl_httpd_response_error_missing_param(c->r, "project");
		return !required;
	}
	// The search is confined to the universe that passed the access check above, so naming a
	// project cannot reach into another tenant.
	out->project = rvl_project_find(out->universe, pname);
	if (out->project == nullptr) {
		if (required)
			rvl_httpd_response_error_project(pname, c->r);
		return !required;
	}
	if (mutate_ok != nullptr && !mutate_ok(c, out->project)) {
		rvl_httpd_response_error(c->r, RVL_HTTPD_E_ACCESS_DENIED);
		return false;
	}
	// With required set, this is the only true return, so control_reload may use both pointers
	// without testing them. Without it, callers must test each one.
	return true;
}

// Serves both as the mutation test passed to control_auth_params_json and as a direct check in
// control_status, which hides the reloads instead of refusing the request.
bool
project_mutate_ok(control_request *c, rvl_project_t *p)
{
	return c->override || rvl_project_mutate_ok(p, c->user);
}

// Wider than project_mutate_ok. After universe access is established, the project's owner passes
// whatever their role. For others the project's own setting picks the role needed: member where it
// grants P_RELOAD to members, administrator where it does not.
bool
reload_mutate_ok(control_request *c, rvl_project_t *p)
{
	if (c->override)
		return true;
	if (!rvl_user_access(c->user, p->universe))
		return false;
	if (c->user != nullptr && p->owner != nullptr &&
	    p->owner->uid.id == c->user->uid.id)
		return true;
	if (rvl_auth_member_ok(p, RVL_AUTH_MEMBER_P_RELOAD))
		return rvl_user_role(c->user, RVL_USER_ROLE_MEMBER);
	return rvl_user_role(c->user, RVL_USER_ROLE_ADMIN);
}

// Reads an array element itself, not a member of it, hence the null name. The reason for a failure
// is dropped, since the caller answers with an invalid "objects" either way.
bool
object_text_id(rvl_ns_t *ns, json_object *v, uint64_t *id)
{
	rvl_error_t e = {};
	const char *text;
	size_t length;
	return rvl_json_get_string_len(&text, &length, v, nullptr, &e) &&
	    rvl_rest_object_id(ns, text, id, &e);
}

// Starts a reload and replies at once with its id, without waiting for it to finish. The objects
// come from one of three sources, tried in order: a "recovery" boolean, an "objects" list, or the
// range "first" to "last".
rvl_url_handler_status_t
control_reload(control_request *c)
{
	control_auth_params names;
	rvl_httpd_response_t *r = c->r;
	if (!rvl_loader_objects_ready()) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	if (!control_auth_params_json(c, &names, true, reload_mutate_ok))
		return RVL_URL_ERROR;
	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_project_ns_open(names.project, nullptr, 0, 0, &e);
	if (ns == nullptr) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	// These defaults stand unless the range branch below overwrites them, so a request with no
	// selection at all covers ids 1 to 2^40.
	uint64_t first = 1, last = RELOAD_LAST_DEFAULT;
	std::vector<uint64_t> ids;
	bool recovery = false;
	json_object *v = nullptr;
	if (rvl_json_get_bool(&recovery, c->doc, "recovery", nullptr)) {
		// A recovery reload of the whole namespace.
	} else if (rvl_json_get_array(&v, c->doc, "objects", nullptr)) {
		size_t n = json_object_array_length(v);
		for (size_t i = 0; i < n; i++) {
			uint64_t id;
			// One bad element refuses the whole request. Nothing has been started yet, so no part
			// of the list is reloaded.
			if (!object_text_id(
			        ns, json_object_array_get_idx(v, i), &id)) {
				rvl_httpd_response_error_invalid_param(
				    r, "objects");
				return RVL_URL_ERROR;
			}
			ids.push_back(id);
		}
		// An empty list must be refused here. Further down, a count of 0 with a null array is how
		// a range reload is expressed, so letting "objects": [] through would reload ids 1 to 2^40
		// instead of nothing.
		if (ids.empty()) {
			rvl_httpd_response_error_invalid_param(r, "objects");
			return RVL_URL_ERROR;
		}
	} else {
		// Each bound is optional on its own: an absent one leaves text null and its default
		// untouched. With only "first" given, the reload runs from that id to 2^40. The error
		// reply names the bound that failed.
		for (auto bound : {std::make_pair("first", &first),
		         std::make_pair("last", &last)}) {
			const char *text = nullptr;
			size_t length;
			rvl_error_t refusal = {};
			if (!rvl_request_json_string_len(&text, &length, c->doc,
			        bound.first, RVL_REQUEST_JSON_OPTIONAL,
			        &refusal) ||
			    (text != nullptr &&
			        !rvl_rest_object_id(
			            ns, text, bound.second, &refusal))) {
				rvl_httpd_response_error_invalid_param(
				    r, bound.first);
				return RVL_URL_ERROR;
			}
		}
	}
	// Stays null for range and recovery reloads, matching the count of 0 passed with it.
	uint64_t *objects = nullptr;
	if (!ids.empty()) {
		objects = static_cast<uint64_t *>(
		    malloc(ids.size() * sizeof(uint64_t)));
		if (objects == nullptr) {
			rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
			return RVL_URL_ERROR;
		}
		memcpy(objects, ids.data(), ids.size() * sizeof(uint64_t));
	}
	uint64_t id =
	    rvl_ns_reload(ns, first, last, ids.size(), objects, recovery, &e);
	if (id == RVL_NS_RELOAD_FAILED) {
		rvl_httpd_response_error_printf(
		    r, RVL_HTTPD_E_STATUS_UNAVAIL, rvl_error_message(&e));
		return RVL_URL_ERROR;
	}
	// The id is sent as a decimal string because JSON readers that hold numbers as doubles lose
	// exactness above 2^53.
	rvl_cbuf_printf(rvl_httpd_response_body_get(r),
	    "{\"result\": \"ok\", \"id\": \"%" PRIu64 "\"}", id);
	return RVL_URL_OK;
}

// Applies "skip_sync" before "force_sync", so one request can do both: {"skip_sync": false,
// "force_sync": true} first turns the no-op mode off and then writes out.
rvl_url_handler_status_t
control_rvldbsync(control_request *c)
{
	if (!c->override && !superuser(c->user)) {
		rvl_httpd_response_error(c->r, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_ERROR;
	}
	// Either switch of another type is ignored.
	bool on;
	if (rvl_json_get_bool(&on, c->doc, "skip_sync", nullptr))
		rvl_rvldb_set_sync_noop(on);
	// Only a true value starts a write; false has no effect. The call runs within the request, so
	// its failure can still be reported in this reply.
	if (rvl_json_get_bool(&on, c->doc, "force_sync", nullptr) && on &&
	    !rvl_universe_sync(0)) {
		// The failure is the store's, logged by the flush: the
		// server's, answered by the one mapping (503).
		rvl_error_t e = {};
		rvl_error_storage_set(&e,
		    "the column databases could not be written out (the log "
		    "names the failure)",
		    EIO);
		rvl_httpd_response_error_errno(
		    c->r, &e, RVL_HTTPD_E_INTERNAL_ERROR);
		return RVL_URL_ERROR;
	}
	rvl_cbuf_printf(
	    rvl_httpd_response_body_get(c->r), "{\"result\": \"ok\"}");
	return RVL_URL_OK;
}

// Runs when the collection requested by control_graceperiod calls back. The handler has returned
// RVL_URL_DEFERRED by contract, so this function must both write the body and complete the
// response.
void
control_graceperiod_response(void *closure)
{
	auto *r = static_cast<rvl_httpd_response_t *>(closure);
	rvl_cbuf_printf(rvl_httpd_response_body_get(r), "%s", ok_body);
	rvl_httpd_response_complete(r);
}

rvl_url_handler_status_t
control_graceperiod(control_request *c)
{
	if (!c->override && !superuser(c->user)) {
		rvl_httpd_response_error(c->r, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_ERROR;
	}
	// The permission check above reads c->user and so comes first. The section has to end before a
	// grace period is requested, because a reader still inside one would hold up the very period
	// being waited for.
	leave_smr(c);
	// The response is floated before the callback is registered, so that it can already be
	// completed later when the callback runs.
	if (!rvl_httpd_response_float(c->r)) {
		rvl_httpd_response_error(c->r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_OK;
	}
	// On failure no callback will come, so the float is undone with a pin and the error is
	// answered here. On success the response is left to the callback and not touched again.
	if (!rvl_smr_gc(control_graceperiod_response, c->r)) {
		rvl_httpd_response_pin(c->r);
		rvl_httpd_response_error(c->r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_OK;
	}
	return RVL_URL_DEFERRED;
}

rvl_url_handler_status_t
writer_finish(rvl_httpd_response_t *r, qf_json_writer *w)
{
	// The writer calls before this are not checked one by one. The result of destroying the writer
	// is the single place where a failed write turns into an error reply.
	if (qf_json_destroy(w) != QF_ERR_NONE) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	return RVL_URL_OK;
}

rvl_url_handler_status_t
control_status(control_request *c)
{
	control_auth_params names;
	// With required false and no mutation test, missing or unknown names are no error; they only
	// leave pointers null and so widen the listing to what the caller may see.
	if (!control_auth_params_json(c, &names, false, nullptr))
		return RVL_URL_ERROR;
	// Which reloads the caller may see: the named project's when they may
	// change it; without a project, those of every project they may
	// change (everything under override or for a superuser), whatever
	// universe is named.
	bool visible = true;
	rvl_ns_t *under = nullptr;
	bool (*shown)(rvl_ns_t *, void *) = nullptr;
	rvl_error_t e = {};
	if (names.project != nullptr) {
		visible = project_mutate_ok(c, names.project);
		under = visible
		    ? rvl_project_ns_open(names.project, nullptr, 0, 0, &e)
		    : nullptr;
		visible = under != nullptr;
	} else if (!c->override && !superuser(c->user)) {
		// The lambda captures nothing so that it converts to a plain function pointer; the user
		// travels through the closure argument instead. A namespace that belongs to no project is
		// hidden.
		shown = [](rvl_ns_t *ns, void *cl) {
			const rvl_project_t *p = rvl_project_from_ns(ns);
			return p != nullptr &&
			    rvl_project_mutate_ok(
			        p, static_cast<const rvl_user_t *>(cl));
		};
	}
	qf_json_writer *w = rvl_cbuf_json_writer(
	    rvl_httpd_response_body_get(c->r), 16, 0, false);
	if (w == nullptr) {
		rvl_httpd_response_error(c->r, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	qf_json_object_begin(w);
	// Asks for a superuser and does not consider override, so a trusted caller without such a user
	// gets the reloads but not the loader and configuration parts.
	if (superuser(c->user)) {
		rvl_object_loader_status_json(w);
		// Rows of the configuration database skipped at start.
		qf_json_object_field(
		    w, "configuration", QF_JSON_NUL_TERMINATED);
		qf_json_object_begin(w);
		qf_json_object_field(w, "skipped", QF_JSON_NUL_TERMINATED);
		qf_json_uint(w, mox_configuration_skipped());
		qf_json_object_end(w);
	}
	if (visible) {
		rvl_ns_reload_status_json(w, under, shown, c->user);
	} else {
		// Keeps the "reloads" member present but empty when the caller may not see the named
		// project or its namespace did not open.
		qf_json_object_field(w, "reloads", QF_JSON_NUL_TERMINATED);
		qf_json_object_begin(w);
		qf_json_object_end(w);
	}
	qf_json_object_end(w);
	return writer_finish(c->r, w);
}

// Reports on the narrowest scope the names resolve to: project, else universe, else the root. Each
// wider scope needs its own right. An unknown project in a known universe therefore falls back to
// that universe, and an unknown universe falls back to the root, which takes a superuser or
// override.
rvl_url_handler_status_t
control_rpstatus(control_request *c)
{
	control_auth_params names;
	// A named project needs the right to change it, as "status" does.
	if (!control_auth_params_json(c, &names, false, project_mutate_ok))
		return RVL_URL_ERROR;
	rvl_error_t e = {};
	rvl_ns_t *ns;
	if (names.project != nullptr) {
		ns = rvl_project_ns_open(names.project, nullptr, 0, 0, &e);
		if (ns == nullptr) {
			rvl_httpd_response_error_errno(
			    c->r, &e, RVL_HTTPD_E_INTERNAL_ERROR);
			return RVL_URL_ERROR;
		}
	} else if (names.universe != nullptr) {
		if (!c->override &&
		    !rvl_universe_mutate_ok(names.universe, c->user)) {
			rvl_httpd_response_error(
			    c->r, RVL_HTTPD_E_ACCESS_DENIED);
			return RVL_URL_ERROR;
		}
		ns = rvl_universe_ns_open(names.universe, nullptr, 0, 0, &e);
		if (ns == nullptr) {
			rvl_httpd_response_error_errno(
			    c->r, &e, RVL_HTTPD_E_INTERNAL_ERROR);
			return RVL_URL_ERROR;
		}
	} else {
		if (!c->override && !superuser(c->user)) {
			rvl_httpd_response_error(
			    c->r, RVL_HTTPD_E_ACCESS_DENIED);
			return RVL_URL_ERROR;
		}
		ns = rvl_ns_root_get();
	}
	const char *recursive = nullptr;
	rvl_error_t je = {};
	uint32_t flags = 0;
	// Only the exact text "true" sets the flag; an absent member or other text leaves the report
	// non-recursive without an error.
	if (rvl_json_get_string(&recursive, c->doc, "recursive", &je)) {
		rvl_log(RVL_LOG_DEBUG, "recursive='%s'\n", recursive);
		if (strcmp(recursive, "true") == 0)
			flags |= 1;
	}
	rvl_cbuf_t **body = rvl_httpd_response_body_get(c->r);
	qf_json_writer *w = rvl_cbuf_json_writer(body, 64, 0, true);
	if (w == nullptr) {
		rvl_httpd_response_error(c->r, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	qf_json_object_begin(w);
	// A failure can leave half an object in the body. The writer is aborted first, as it writes to
	// that buffer, and then the buffer is emptied so the error reply stands alone.
	if (!rvl_rp_json(ns, w, flags, &e)) {
		qf_json_destroy_abort(w);
		rvl_cbuf_reset(*body, nullptr);
		rvl_httpd_response_error_printf(
		    c->r, RVL_HTTPD_E_STATUS_UNAVAIL, rvl_error_message(&e));
		return RVL_URL_ERROR;
	}
	qf_json_object_end(w);
	return writer_finish(c->r, w);
}

// Lives in the timer's payload, so it ends with the timer and needs no release of its own.
struct post_settle_deferral {
	rvl_httpd_response_t *response;
	int64_t deadline; // monotonic seconds
};

void
post_settle_handler(rvl_io_timer_t *timer)
{
	auto *d =
	    static_cast<post_settle_deferral *>(rvl_io_timer_payload(timer));
	// Copied out of the payload because the branches below destroy the timer, and d with it,
	// before they use the response.
	rvl_httpd_response_t *r = d->response;
	// Tested before the deadline, so an index that drains just as time runs out still answers ok.
	if (rvl_object_index_pending() == 0) {
		rvl_io_timer_destroy(timer);
		rvl_cbuf_printf(rvl_httpd_response_body_get(r), "%s", ok_body);
		rvl_httpd_response_complete(r);
		return;
	}
	// Whole seconds, rounded down here and where the deadline was set. A wait of 60 begun at 12900
	// ms has deadline 12 + 60 = 72 and expires from 72000 ms on, which is 59.1 seconds later.
	int64_t now = rvl_monotonic_ms() / 1000;
	if (now >= d->deadline) {
		rvl_io_timer_destroy(timer);
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		rvl_httpd_response_complete(r);
		return;
	}
	rvl_assert(rvl_io_timer_reset(timer, 1) && rvl_io_timer_arm(timer));
}

rvl_url_handler_status_t
control_post_settle(control_request *c)
{
	rvl_httpd_response_t *r = c->r;
	if (!rvl_loader_objects_ready()) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	if (!c->override && !superuser(c->user)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_ERROR;
	}
	// The wait may last minutes, so the section must not stay open across it. Nothing below uses
	// c->user.
	leave_smr(c);
	int64_t timeout = SETTLE_TIMEOUT_DEFAULT;
	rvl_error_t refusal = {};
	if (!rvl_request_json_int_range(&timeout, c->doc, "timeout", 1,
	        SETTLE_TIMEOUT_MAX, RVL_REQUEST_JSON_OPTIONAL, &refusal))
		return rvl_request_json_refuse(r, &refusal);
	// Nothing is pending, so the reply goes out directly and no timer or float is needed.
	if (rvl_object_index_pending() == 0) {
		rvl_cbuf_printf(rvl_httpd_response_body_get(r), "%s", ok_body);
		return RVL_URL_OK;
	}
	int64_t now = rvl_monotonic_ms() / 1000;
	rvl_io_timer_t *timer = rvl_io_timer_delay_create(
	    1, post_settle_handler, sizeof(post_settle_deferral));
	if (timer == nullptr) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	auto *d =
	    static_cast<post_settle_deferral *>(rvl_io_timer_payload(timer));
	// The payload is filled in before the timer is armed, since the handler reads it as soon as it
	// fires.
	d->response = r;
	d->deadline = now + timeout;
	if (!rvl_httpd_response_float(r)) {
		rvl_io_timer_destroy(timer);
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	// Arming comes last. If it fails, the timer will not fire, so it is destroyed and the response
	// is pinned back to be answered by this call.
	if (!rvl_io_timer_arm(timer)) {
		rvl_io_timer_destroy(timer);
		rvl_httpd_response_pin(r);
		rvl_httpd_response_error(r, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	return RVL_URL_DEFERRED;
}

// Names are compared exactly, case included. A new action needs only a row here, but its function
// must do its own permission check, as the handler merely authenticates.
const struct {
	const char *name;
	rvl_url_handler_status_t (*run)(control_request *);
} actions[] = {
    {"reload", control_reload},
    {"rvldbsync", control_rvldbsync},
    {"graceperiod", control_graceperiod},
    {"status", control_status},
    {"rpstatus", control_rpstatus},
    {"post-settle", control_post_settle},
};

} // namespace

// Parses the body, authenticates its token, then runs the one matching action inside an SMR
// section. The control_request lives on this stack, so an action that defers may keep the response
// but no pointer to the request record or the document.
rvl_url_handler_status_t
rvl_url_handler_control(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	// A wrong method answers 400 here, not 405.
	if (!rvl_rest_json_route(q, r, RVL_HTTP_POST, true))
		return RVL_URL_ERROR;
	control_request c = {};
	c.q = q;
	c.r = r;
	c.doc = rvl_rest_request_object(q, r);
	if (c.doc == nullptr)
		return RVL_URL_ERROR;
	// Stays an error on every refusal below; only an action that ran replaces it.
	rvl_url_handler_status_t status = RVL_URL_ERROR;
	const char *text = nullptr, *name = nullptr;
	size_t text_length = 0;
	rvl_error_t refusal = {};
	rvl_cred_t cred;
	if (!rvl_request_json_string_len(
	        &text, &text_length, c.doc, "token", 0, &refusal)) {
		rvl_request_json_refuse(r, &refusal);
	} else {
		// Opened before authentication so that the user found there, and the universe and project
		// looked up by the action, are used within one section.
		rvl_smr_begin(&c.smr);
		c.in_smr = true;
		// An empty "token" presents no credential (a trusted
		// caller's); any other text is checked, and refused when it
		// fails.
		if (!rvl_httpd_token_authenticate(&cred, q,
		        *text != '\0' ? text : nullptr, RVL_CRED_F_SESSION)) {
			rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		} else if (!rvl_request_json_string(
		               &name, c.doc, "action", 0, &refusal)) {
			rvl_request_json_refuse(r, &refusal);
		} else {
			c.user = rvl_rest_cred_user(&cred);
			// The caller's own credential decides: a session
			// sent from a trusted address is its user's, no more.
			c.override = rvl_cred_trusted(&cred);
			bool known = false;
			for (const auto &a : actions) {
				if (strcmp(a.name, name) == 0) {
					known = true;
					status = a.run(&c);
					break;
				}
			}
			if (!known)
				rvl_httpd_response_error_invalid_param(
				    r, "action");
		}
		leave_smr(&c);
	}
	// Reached by all paths once the document exists, deferred actions included, so this is its
	// single release.
	json_object_put(c.doc);
	return status;
}
