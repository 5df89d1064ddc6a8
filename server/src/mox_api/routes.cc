// The configuration graph's routes (api/config, api/log, api/mox and
// api/is_configured) on every server template that offers configuration,
// and the wrapper that runs their handlers on the maintenance unit, the
// only unit that may touch the object graph.
#include <stdlib.h>

#include <new>

#include "tenancy/user.h"
#include "core/maintainer.h"
#include "core/pu.h"
#include "http/credentials.h"
#include "console/url.h"
#include "base/log.h"

namespace {

// One deferred request, from the wrapper until the join frees it. The
// connection's unit does not touch the request or the response meanwhile.
struct route_dispatch {
	const rvl_httpd_request_t *rq;
	rvl_httpd_response_t *rp;
	rvl_mox_handler_t *handler;
};

void *
route_task(rvl_pu_task_t *, void *closure)
{
	auto *d = static_cast<route_dispatch *>(closure);

	d->handler(d->rq, d->rp);
	return d;
}

void
route_join(void *closure)
{
	auto *d = static_cast<route_dispatch *>(closure);
	rvl_httpd_response_t *response = d->rp;

	delete d;
	rvl_httpd_response_complete(response);
}

// Before the first superuser exists only a trusted peer (the loopback and
// trusted-address rule) gets in. Once a superuser exists a caller needs a login session (mask 8, or the
// loopback and trusted-address rule) or a live password-reset token in
// "token"; the reset token is only looked at here, the handler uses it up.
bool
route_caller_allowed(const rvl_httpd_request_t *request)
{
	rvl_cred_t cred;

	if (!rvl_has_superuser())
		return rvl_httpd_request_override(request);
	if (rvl_httpd_authenticate(&cred, request, RVL_CRED_F_SESSION))
		return true;
	const char *token = rvl_httpd_request_qs_get(request, "token");
	return token != nullptr && rvl_user_reset_token_verify(token, nullptr);
}

rvl_url_handler_status_t
route_handler(const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, void *closure)
{
	auto *handler = reinterpret_cast<rvl_mox_handler_t *>(closure);

	if (!route_caller_allowed(request)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_ERROR;
	}
	if (rvl_maintainer()) {
		handler(request, response);
		return RVL_URL_OK;
	}
	auto *d = new (std::nothrow) route_dispatch{request, response, handler};
	if (d == nullptr) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_OOM);
		return RVL_URL_ERROR;
	}
	if (!rvl_httpd_response_float(response)) {
		delete d;
		rvl_httpd_response_error(response, RVL_HTTPD_E_STATUS_UNAVAIL);
		return RVL_URL_ERROR;
	}
	rvl_pu_send(rvl_maintainer_pu_get(), route_task, d, route_join);
	return RVL_URL_DEFERRED;
}

} // namespace

void
mox_httpd_register(rvl_httpd_t *httpd)
{
	static const struct {
		const char *url;
		rvl_mox_handler_t *handler;
	} wrapped[] = {
	    {"api/config", rvl_mox_handler_config},
	    {"api/log", rvl_mox_handler_log},
	    {"api/mox", rvl_mox_handler_mox},
	};

	for (const auto &w : wrapped) {
		if (!rvl_httpd_route(httpd, w.url, route_handler,
		        reinterpret_cast<void *>(w.handler), nullptr,
		        RVL_URL_F_ORIGIN_WILDCARD)) {
			rvl_log(RVL_LOG_ERROR, "error: failed to route [%s]\n",
			    w.url);
			abort();
		}
	}
	if (!rvl_httpd_route(httpd, "api/is_configured",
	        rvl_url_handler_is_configured, nullptr, nullptr,
	        RVL_URL_F_ORIGIN_WILDCARD)) {
		rvl_log(
		    RVL_LOG_ERROR, "error: failed to route is_configured\n");
		abort();
	}
}
