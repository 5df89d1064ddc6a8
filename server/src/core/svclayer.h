#pragma once
// What the console listener asks of the service layer: whether a proxy
// stands in front of the console listeners, which binding it forwards to,
// and the registration of this server with its companion services.

struct rvl_httpd_listener;
struct rvl_service;

// Whether a proxy is configured (not "svclayer"."proxy"."disabled").
bool rvl_svclayer_has_proxy(void);
// True when the binding is the proxy's listener and was taken as it.
bool rvl_svclayer_register_proxy_url(struct rvl_httpd_listener *binding);
// A console binding behind the proxy: the one the proxy forwards to.
void rvl_svclayer_register_proxied_url(struct rvl_httpd_listener *binding);
void rvl_svclayer_unregister_proxy_listener(struct rvl_httpd_listener *binding);
// Queues the registration of this server with one companion service, or
// with every one (service NULL); nothing happens without a REST URL.
void rvl_service_ravlend_register(struct rvl_service *service);
