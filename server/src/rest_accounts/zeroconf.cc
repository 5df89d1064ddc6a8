// The client bootstrap document: everything a console needs right after
// logging in (its token, the server's version and endpoints, the companion
// services, the user, the universes and projects it may see), sent by
// api/login and api/config.
#include "rest_accounts/zeroconf.h"

#include <errno.h>
#include <string.h>

#include <json-c/json.h>

#include "base/array.h"
#include "base/cbuf.h"
#include "base/config.h"
#include "access/limits.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "integrations/watcher.h"
#include "tenancy/session.h"
#include "http/credentials.h"
#include "http/service.h"
#include "console/url.h"
#include "base/json_access.h"
#include "base/log.h"
#include "http/svclayer.h"

namespace {

// Adds value under name; a missing value or a failed addition fails the
// build with message.
bool
add(struct json_object *o, const char *name, struct json_object *value,
    const char *message, rvl_error_t *error)
{
	// Takes over value in either case: the object owns it after a successful addition, otherwise
	// it is released here, which json_object_put allows for null. Callers can pass a freshly built
	// object and must not release it.
	if (value != nullptr && json_object_object_add(o, name, value) == 0)
		return true;
	json_object_put(value);
	rvl_log(RVL_LOG_ERROR, "Unable to serialize response: %s\n", message);
	return rvl_error_set(error, message, ENOMEM);
}

// The object fill(o, &ok) builds, or none (memory ran out).
template <class Fill>
struct json_object *
built(struct json_object *o, Fill &&fill)
{
	// An object that could not be filled completely is dropped whole, so callers get a complete
	// one or null. A null counts as a missing value in add, and so a failure deep inside ends the
	// build.
	bool ok = o != nullptr;
	if (ok)
		fill(o, &ok);
	if (ok)
		return o;
	json_object_put(o);
	return nullptr;
}

struct json_object *
user_object(const rvl_user_t *u)
{
	return built(json_object_new_object(), [u](json_object *o, bool *ok) {
		rvl_json_put_text(o, "role", rvl_user_role_string(u), ok);
		rvl_json_put_text(o, "username", u->username, ok);
		rvl_json_put_text(o, "email", u->email, ok);
		rvl_json_put(o, "uid", json_object_new_int64(u->uid.id), ok);
		rvl_json_put(
		    o, "superuser", json_object_new_int(u->superuser), ok);
		rvl_json_put(o, "active", json_object_new_int(1), ok);
		rvl_json_put_text(o, "method", rvl_user_method_get(u), ok);
		rvl_json_put(
		    o, "universe", json_object_new_int64(u->universe_id), ok);
		rvl_json_put(o, "deleted", json_object_new_int(0), ok);
	});
}

struct json_object *
watcher_object(const rvl_watcher_summary &w)
{
	return built(json_object_new_object(), [&w](json_object *o, bool *ok) {
		rvl_json_put_text(o, "name", w.name.c_str(), ok);
		rvl_json_put_text(
		    o, "integration_type", w.integration_type.c_str(), ok);
	});
}

struct json_object *
project_object(rvl_project_t *p, const rvl_universe_t *u)
{
	return built(json_object_new_object(), [p, u](json_object *o,
	                                           bool *ok) {
		rvl_json_put_text(o, "name", p->name, ok);
		rvl_json_put(
		    o, "pid", json_object_new_int64((int64_t)p->id), ok);
		rvl_json_put(
		    o, "universe", json_object_new_int64((int64_t)u->id), ok);
		// Left out for a project without an owner, just as corrupted appears only when it is true.
		if (p->owner != nullptr)
			rvl_json_put(o, "owner",
			    json_object_new_int64(p->owner->uid.id), ok);
		rvl_json_put(o, "deleted", json_object_new_int(0), ok);
		if (rvl_project_rvldb_corrupted(p))
			rvl_json_put(
			    o, "corrupted", json_object_new_boolean(1), ok);
		// Present even without watchers, then as an empty array.
		rvl_json_put(o, "watchers",
		    built(json_object_new_array(),
		        [p](json_object *watchers, bool *in) {
			        for (const rvl_watcher_summary &w :
			            rvl_project_watchers(p))
				        rvl_json_push(
				            watchers, watcher_object(w), in);
		        }),
		    ok);
	});
}

struct json_object *
limits_object(const rvl_universe_t *u)
{
	const rvl_limit_t &l = u->limits.submissions;
	return built(json_object_new_object(), [&](json_object *limits,
	                                           bool *ok) {
		rvl_json_put(limits, "submissions",
		    built(json_object_new_object(),
		        [&l](json_object *subs, bool *in) {
			        // The counters may change while this runs. Each is read atomically, but the
			        // two need not belong to the same moment.
			        rvl_json_put(subs, "counter",
			            json_object_new_int64(__atomic_load_n(
			                &l.counter, __ATOMIC_RELAXED)),
			            in);
			        rvl_json_put(subs, "rejected",
			            json_object_new_int64(__atomic_load_n(
			                &l.rejected, __ATOMIC_RELAXED)),
			            in);
			        rvl_json_put(subs, "limit",
			            json_object_new_int64(l.hard), in);
		        }),
		    ok);
		// Stays null when the universe has no metadata, and is then sent as a JSON null.
		// json_object_deep_copy also requires its target to be null beforehand.
		struct json_object *metadata = nullptr;
		struct json_object *m = rvl_limits_metadata_get(u);
		// Copied because the original stays with the universe: adding it directly would hand the
		// document a reference it does not own, and releasing the document would then release the
		// universe's object.
		if (m != nullptr &&
		    json_object_deep_copy(m, &metadata, nullptr) != 0)
			*ok = false;
		// Added directly, not through add, since null is a valid value here. If the addition
		// fails, the copy still belongs to this function and is released.
		if (*ok &&
		    json_object_object_add(limits, "metadata", metadata) != 0) {
			json_object_put(metadata);
			*ok = false;
		}
	});
}

struct json_object *
universe_object(const rvl_universe_t *u)
{
	return built(json_object_new_object(), [u](json_object *o, bool *ok) {
		// A hard limit of 0 leaves out the whole limits member, metadata included.
		if (u->limits.submissions.hard != 0)
			rvl_json_put(o, "limits", limits_object(u), ok);
		// The two arrays run parallel: the name at an index belongs to the object at the same
		// index of projects_ext. The loop below stops at the first failed push.
		struct json_object *names = json_object_new_array();
		struct json_object *ext = json_object_new_array();
		{
			rvl_array_reader r(u->projects);
			for (uint32_t i = 0; *ok && i < u->projects->length;
			     i++) {
				auto *p = static_cast<rvl_project_t *>(
				    u->projects->value[i]);
				rvl_json_push(
				    names, json_object_new_string(p->name), ok);
				rvl_json_push(ext, project_object(p, u), ok);
			}
		}
		rvl_json_put(o, "projects", names, ok);
		rvl_json_put(o, "projects_ext", ext, ok);
	});
}

} // namespace

// Adds the members in order and stops at the first failure, so on false doc may be partly filled;
// the caller still owns it and has to release it. A negative uid stands for a caller without a
// user.
bool
rvl_zeroconf_build(struct json_object *doc, const rvl_universe_t *universe,
    int64_t uid, const char *token, rvl_error_t *error)
{
	// Bounded by strnlen because the token need not end in a NUL within RVL_SESSION_TOKEN_LEN
	// bytes; longer text is cut there. Without a token the member is left out.
	if (token != nullptr &&
	    !add(doc, "token",
	        json_object_new_string_len(
	            token, (int)strnlen(token, RVL_SESSION_TOKEN_LEN)),
	        "unable to add zeroconf token", error))
		return false;
	if (!add(doc, "config", rvl_service_config_to_json(),
	        "unable to add zeroconf config", error) ||
	    !add(doc, "endpoints", rvl_service_endpoints_to_json(),
	        "unable to add zeroconf endpoints", error) ||
	    !add(doc, "services", rvl_svclayer_services_to_json(),
	        "unable to add zeroconf services", error))
		return false;

	// Null both for a negative uid and for a user that no longer exists; named below tells the two
	// apart by uid.
	const rvl_user_t *user = uid >= 0 ? rvl_user_from_uid(uid) : nullptr;
	if (user != nullptr) {
		// These four values are repeated in the user object. Their failures are gathered in ok and
		// reported by the add below, which then gets null and so fails.
		bool ok = true;
		rvl_json_put_text(doc, "role", rvl_user_role_string(user), &ok);
		rvl_json_put_text(doc, "username", user->username, &ok);
		rvl_json_put_text(doc, "email", user->email, &ok);
		rvl_json_put(
		    doc, "uid", json_object_new_int64(user->uid.id), &ok);
		if (!add(doc, "user", ok ? user_object(user) : nullptr,
		        "unable to add zeroconf user", error))
			return false;
		// 0 means that there is no last project; ephemeral is then left out.
		uint32_t last = rvl_user_project_get(user);
		if (last != 0 &&
		    !add(doc, "ephemeral",
		        built(json_object_new_object(),
		            [last](json_object *e, bool *in) {
			            rvl_json_put(e, "last_project_pid",
			                json_object_new_int64(last), in);
		            }),
		        "unable to add zeroconf ephemeral", error))
			return false;
	}
	// The universes the document may name: every one for a caller
	// without a user (a trusted one), else those its user is in; a user
	// that is gone is in none. Another is named nowhere, as one that does
	// not exist.
	auto named = [uid, user](const rvl_universe_t *u) {
		// With uid -1 every universe passes; with uid 7 and its user gone none does; otherwise
		// rvl_user_access decides.
		return uid < 0 || (user != nullptr && rvl_user_access(user, u));
	};
	if (!named(universe))
		universe = nullptr;
	if (universe != nullptr) {
		struct json_object *u = built(json_object_new_object(),
		    [universe](json_object *o, bool *ok) {
			    rvl_json_put_text(o, "name", universe->name, ok);
			    rvl_json_put(o, "id",
			        json_object_new_int64((int64_t)universe->id),
			        ok);
			    rvl_json_put(
			        o, "deleted", json_object_new_int(0), ok);
		    });
		if (!add(doc, "universe", u, "unable to add zeroconf universe",
		        error))
			return false;
	}

	struct json_object *universes = json_object_new_object();
	if (universes == nullptr)
		return add(doc, "universes", nullptr,
		    "unable to add zeroconf universes", error);
	// The last universe listed, in array order; it supplies company_id further down.
	const rvl_universe_t *last = nullptr;
	{
		struct rvl_array *a = rvl_universe_array();
		rvl_array_reader r(a);
		for (uint32_t i = 0; i < a->length; i++) {
			auto *u =
			    static_cast<const rvl_universe_t *>(a->value[i]);
			// The first null slot ends the list, even if length goes on.
			if (u == nullptr)
				break;
			if (!named(u))
				continue;
			bool ok = true;
			rvl_json_put(
			    universes, u->name, universe_object(u), &ok);
			if (!ok) {
				// Not part of doc yet, so it has to be released here. The add with null only logs
				// and sets the error.
				json_object_put(universes);
				return add(doc, "universes", nullptr,
				    "unable to add zeroconf universes", error);
			}
			last = u;
		}
	}
	// Added even when no universe was named, then as an empty object.
	if (!add(doc, "universes", universes,
	        "unable to add zeroconf universes", error))
		return false;

	// Needs both an existing user and a configured secret. A user with no named universe gets no
	// company_id.
	if (user != nullptr && rvl_config_intercom_secret != nullptr) {
		struct json_object *ic = built(json_object_new_object(),
		    [user, last](json_object *o, bool *ok) {
			    rvl_json_put_text(o, "user_hash",
			        rvl_user_intercom_hmac_get(user), ok);
			    rvl_json_put_text(
			        o, "user_id", rvl_user_guid_get(user), ok);
			    if (last != nullptr)
				    rvl_json_put_text(o, "company_id",
				        rvl_universe_intercom_company_id_get(
				            last),
				        ok);
		    });
		if (!add(doc, "intercom", ic, "unable to add zeroconf intercom",
		        error))
			return false;
	}
	return true;
}

// Returns false only after it has put an error into the response, so a caller need not report it
// again; rvl_mox_handler_config ignores the result.
bool
rvl_zeroconf_write(rvl_httpd_response_t *response,
    const rvl_universe_t *universe, int64_t uid, const char *token)
{
	struct json_object *doc = json_object_new_object();
	rvl_error_t error = {};

	if (doc == nullptr) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
		return false;
	}
	if (!rvl_zeroconf_build(doc, universe, uid, token, &error)) {
		json_object_put(doc);
		// Out of memory: the server's, by the one mapping.
		rvl_httpd_response_error_errno(
		    response, &error, RVL_HTTPD_E_OOM);
		return false;
	}
	const char *text = rvl_json_text(
	    doc, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED, nullptr);
	bool ok = text != nullptr &&
	    rvl_cbuf_append(
	        rvl_httpd_response_body_get(response), text, strlen(text));
	// Comes after the append, because json-c keeps the text inside the object and frees both
	// together.
	json_object_put(doc);
	if (!ok)
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
	return ok;
}

void
rvl_mox_handler_config(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response)
{
	rvl_cred_t cred;

	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	if (rvl_httpd_request_method_get(request) != RVL_HTTP_GET) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(
		    response, RVL_HTTPD_S_METHOD_NOT_ALLOWED);
		return;
	}
	const char *hmac =
	    rvl_httpd_request_header_get(request, "X-Service-HMAC");
	const char *name =
	    rvl_httpd_request_header_get(request, "X-Service-Name");
	// Both headers or neither. The error names X-Service-Name whichever of them is missing.
	if ((hmac == nullptr) != (name == nullptr)) {
		rvl_httpd_response_error_invalid_param(
		    response, "X-Service-Name");
		return;
	}
	if (!rvl_httpd_authenticate(&cred, request, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_INVALID_TOKEN);
		return;
	}
	// A credential may come without a session; it then has no user and goes on with uid -1, for
	// which rvl_zeroconf_build names every universe.
	const rvl_user_t *user = cred.session != nullptr
	    ? rvl_session_user_get(cred.session)
	    : nullptr;
	if (name != nullptr) {
		// The session's token serves as the nonce, so a service cannot be authenticated without a
		// session.
		if (cred.session == nullptr) {
			rvl_httpd_response_error_printf(response,
			    RVL_HTTPD_E_INVALID_TOKEN, "session unavailable");
			return;
		}
		char nonce[RVL_SESSION_TOKEN_LEN + 1];
		// The token is copied by its fixed length and terminated here, since
		// rvl_svclayer_authenticate gets no length with it.
		memcpy(nonce, rvl_session_token_get(cred.session),
		    RVL_SESSION_TOKEN_LEN);
		nonce[RVL_SESSION_TOKEN_LEN] = '\0';
		char server_hmac[65], server_nonce[65];
		const char *reason = nullptr;
		switch (rvl_svclayer_authenticate(
		    name, hmac, nonce, server_hmac, server_nonce, &reason)) {
		// An unknown service is no error: the document follows as for a plain request, without the
		// X-Service headers.
		case RVL_SVCLAYER_AUTH_UNKNOWN:
			break;
		case RVL_SVCLAYER_AUTH_FAILED:
			rvl_httpd_response_error_fmt(response,
			    RVL_HTTPD_E_ACCESS_DENIED,
			    "service authentication failed: %s",
			    reason != nullptr ? reason : "unknown");
			return;
		case RVL_SVCLAYER_AUTH_OK:
			rvl_httpd_response_header_set(
			    response, "X-Service-HMAC", server_hmac);
			rvl_httpd_response_header_set(
			    response, "X-Service-Nonce", server_nonce);
			break;
		}
	}
	// Another tenant's universe is answered as one that does not exist:
	// the document names no universe of the request.
	const rvl_universe_t *universe = rvl_httpd_request_universe(request);
	if (!rvl_cred_universe_visible(&cred, universe))
		universe = nullptr;
	// No token is passed, so the document has no token member here.
	rvl_zeroconf_write(
	    response, universe, user != nullptr ? user->uid.id : -1, nullptr);
}
