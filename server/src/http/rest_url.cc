// The REST endpoint: which console listener's URL the server hands out as
// its own (links in mails, companion-service registration), and base URLs
// for links built for one request; console listener objects and the
// password-reset settings of the console listener block.
#include "http/rest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "http/listener_object.h"
#include "core/maintainer.h"
#include "core/pu.h"
#include "http/credentials.h"
#include "base/log.h"
#include "http/svclayer.h"

namespace {

// Set on the maintenance unit (and once by the first console binding);
// read on any thread, which takes a copy under the lock: a reader may be a
// thread without a reclamation record or keep the text past any grace
// period (a transfer, a helper program's arguments).
std::mutex httpd_rest_mutex;
std::string httpd_rest_url;
rvl_httpd_listener_t *httpd_rest_hl; // maintenance unit only

bool
is_console_binding(rvl_httpd_listener_t *b)
{
	rvl_httpd_t *h = rvl_httpd_listener_httpd(b);

	return strcmp(rvl_httpd_type(h), "console") == 0 &&
	    rvl_httpd_url(h) != nullptr;
}

void
become_endpoint(rvl_httpd_listener_t *b)
{
	char *url = rvl_httpd_listener_url(b);

	if (url == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "[%p] Failed to register HTTP listener as REST\n",
		    (void *)b);
		return;
	}
	try {
		std::lock_guard<std::mutex> g(httpd_rest_mutex);
		httpd_rest_url = url;
	} catch (const std::bad_alloc &) {
		rvl_log(RVL_LOG_ERROR,
		    "[%p] Failed to register HTTP listener as REST\n",
		    (void *)b);
		free(url);
		return;
	}
	httpd_rest_hl = b;
	rvl_log(
	    RVL_LOG_DEBUG, "[%p] Registered HTTP %s as REST\n", (void *)b, url);
	free(url);
}

void
register_binding(rvl_httpd_listener_t *b)
{
	bool target = rvl_svclayer_register_proxy_url(b);

	if (rvl_svclayer_has_proxy()) {
		if (target)
			become_endpoint(b);
		else
			rvl_svclayer_register_proxied_url(b);
	} else if (target || httpd_rest_hl == nullptr) {
		become_endpoint(b);
	} else {
		return;
	}
	rvl_service_ravlend_register(nullptr);
}

void
unregister_binding(rvl_httpd_listener_t *b)
{
	if (httpd_rest_hl == b)
		httpd_rest_hl = nullptr;
	if (rvl_svclayer_has_proxy())
		rvl_svclayer_unregister_proxy_listener(b);
}

// Runs fn for the binding on the maintenance unit, holding a reference on
// it until then.
void
on_maintenance(rvl_httpd_listener_t *b, void (*fn)(rvl_httpd_listener_t *))
{
	rvl_pu_t *maintenance = rvl_maintainer_pu_get();

	if (maintenance == nullptr || rvl_pu_current() == maintenance) {
		fn(b);
		return;
	}
	struct call {
		rvl_httpd_listener_t *b;
		void (*fn)(rvl_httpd_listener_t *);
	};
	auto *c = static_cast<call *>(malloc(sizeof(call)));
	if (c == nullptr) {
		rvl_log(RVL_LOG_CRIT,
		    "[%p] Failed to update the REST endpoint\n", (void *)b);
		return;
	}
	*c = {b, fn};
	rvl_httpd_listener_addref(b);
	rvl_pu_send(
	    maintenance,
	    [](rvl_pu_task_t *, void *closure) -> void * {
		    auto *c = static_cast<call *>(closure);
		    c->fn(c->b);
		    rvl_httpd_listener_delref(c->b);
		    free(c);
		    return nullptr;
	    },
	    c, nullptr);
}

} // namespace

// Called on the unit that starts accepting on the binding, before that
// unit serves a request on it. The endpoint itself is chosen on the
// maintenance unit, later; until it is, the first console binding's URL
// stands in, so that a request served at once (a sign-up, a password
// reset) finds a base for its links. Behind a proxy only the proxy's
// target may be the endpoint: nothing stands in for it.
void
rvl_url_handler_listener_register(rvl_httpd_listener_t *b)
{
	if (!is_console_binding(b))
		return;
	if (!rvl_svclayer_has_proxy()) {
		char *url = rvl_httpd_listener_url(b);
		if (url != nullptr) {
			try {
				std::lock_guard<std::mutex> g(httpd_rest_mutex);
				if (httpd_rest_url.empty())
					httpd_rest_url = url;
			} catch (const std::bad_alloc &) {
				// No stand-in: links wait for the endpoint.
			}
			free(url);
		}
	}
	on_maintenance(b, register_binding);
}

void
rvl_url_handler_listener_unregister(rvl_httpd_listener_t *b)
{
	if (is_console_binding(b))
		on_maintenance(b, unregister_binding);
}

std::string
rvl_rest_url(void)
{
	std::lock_guard<std::mutex> g(httpd_rest_mutex);
	return httpd_rest_url;
}

void
rvl_rest_url_reset(void)
{
	std::lock_guard<std::mutex> g(httpd_rest_mutex);
	httpd_rest_url.clear();
	httpd_rest_url.shrink_to_fit();
	httpd_rest_hl = nullptr;
}

// Links built here end up in mails sent to someone else than the client
// (a password reset for a victim's account): the client's Host header
// names the host only when the client is a trusted front end. Others get
// the server's REST URL.
bool
rvl_url_handler_get_base(const rvl_httpd_request_t *request,
    rvl_httpd_session_t *session, char *buffer, size_t size)
{
	const char *url = rvl_httpd_url(rvl_httpd_session_service(session));
	const char *colon = url != nullptr ? strchr(url, ':') : nullptr;

	if (colon == nullptr || size == 0)
		return false;
	const char *host = rvl_httpd_request_host_checked(request);
	if (host != nullptr && !rvl_httpd_request_override(request))
		host = nullptr;
	std::string rest;
	if (host == nullptr) {
		rest = rvl_rest_url();
		if (!rest.empty())
			url = rest.c_str();
	}
	if (host != nullptr) {
		int n = snprintf(
		    buffer, size, "%.*s://%s/", (int)(colon - url), url, host);
		return n >= 0 && (size_t)n < size;
	}
	snprintf(buffer, size, "%s", url);
	return true;
}

bool
rvl_httpd_listener_create(const char *group_name, const char *host_name,
    const char *service, bool ssl, int concurrency)
{
	struct rvl_listener_params p = {};
	mox_error_t error = {};

	p.groupname = group_name;
	p.protocol = RVL_LISTENER_TCP;
	p.type = "http/console";
	p.address = host_name;
	p.service = service;
	p.backlog = 128;
	p.ssl = ssl ? 1 : 0;
	p.concurrency = concurrency;
	if (rvl_listener_object_create(&p, &error))
		return true;
	rvl_log(RVL_LOG_ERROR, "[%s] %s:%s: %s\n", group_name, host_name,
	    service,
	    error.message != nullptr ? error.message : "unknown error");
	return false;
}

namespace {

// Set by the console listener's start-up; read by the reset handler.
struct {
	const char *path;
	unsigned int timeout;
} reset_cfg;

} // namespace

void
rvl_url_reset_set(const char *path, unsigned int timeout)
{
	reset_cfg = {path, timeout};
}

const char *
rvl_url_reset_path(void)
{
	return reset_cfg.path;
}

unsigned int
rvl_url_reset_timeout(void)
{
	return reset_cfg.timeout;
}
