// PLACEHOLDERS for subsystems that have not landed yet.
//
// Each function here stands in for the real initialiser of a later
// subsystem so that start-up runs its full order today. When a subsystem
// lands, its real definition replaces the placeholder: delete the function
// from this file in the same change. `grep -n PLACEHOLDER` lists what is
// left.

#include "subsystems.h"

#include <stdlib.h>

#include <json-c/json.h>

#include "core/svclayer.h"
#include "error.h"
#include "http/url.h"
#include "invariant.h"
#include "log.h"
#include "mox/mox.h"
#include "mox/registrars.h"

// PLACEHOLDER: REST handlers not built yet. Each answers 503 "not
// implemented" (never a success) until its real definition replaces the
// line here.
#define PLACEHOLDER_URL_HANDLER(NAME)                                         \
	rvl_url_handler_status_t rvl_url_handler_##NAME(                      \
	    const rvl_httpd_request_t *request,                               \
	    rvl_httpd_response_t *response, void *closure)                    \
	{                                                                     \
		return rvl_httpd_not_implemented(request, response, closure); \
	}
PLACEHOLDER_URL_HANDLER(svclayer)

// PLACEHOLDER: HTTP API server.
void
rvl_svclayer_subsystem_init(struct json_object *)
{}

// PLACEHOLDER: the service layer's side of the console listener. Its
// start-up (above) configures no proxy, so none stands in front of the
// console listeners and no binding is ever its target; the calls made only
// with a proxy fail loudly. No companion service is known either, so there
// is nobody to register this server with.
bool
rvl_svclayer_has_proxy(void)
{
	return false;
}
bool
rvl_svclayer_register_proxy_url(struct rvl_httpd_listener *)
{
	return false;
}
void
rvl_svclayer_register_proxied_url(struct rvl_httpd_listener *)
{
	rvl_log(RVL_LOG_EMERG, "No service layer: there is no proxy.\n");
	abort();
}
void
rvl_svclayer_unregister_proxy_listener(struct rvl_httpd_listener *)
{
	rvl_log(RVL_LOG_EMERG, "No service layer: there is no proxy.\n");
	abort();
}
void
rvl_service_ravlend_register(struct rvl_service *)
{
	rvl_log(RVL_LOG_DEBUG, "No companion services to register with.\n");
}
struct json_object *
rvl_svclayer_services_to_json(void)
{
	return json_object_new_array();
}
rvl_svclayer_auth_t
rvl_svclayer_authenticate(const char *, const char *, const char *, char *,
    char *, const char **reason)
{
	*reason = "unknown service";
	return RVL_SVCLAYER_AUTH_UNKNOWN;
}
// No service is known, so a request naming one never logs in.
bool
rvl_svclayer_login(const struct rvl_httpd_request *request, bool *success)
{
	*success = false;
	return rvl_httpd_request_header_get(request, "X-Service-Name") !=
	    nullptr &&
	    rvl_httpd_request_header_get(request, "X-Service-Nonce") !=
	    nullptr &&
	    rvl_httpd_request_header_get(request, "X-Service-HMAC") != nullptr;
}
