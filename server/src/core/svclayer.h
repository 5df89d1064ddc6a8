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

// The companion services, as the client bootstrap document lists them:
// a new array of {"name"[, "endpoint"]} in the layer's order.
struct json_object;
struct json_object *rvl_svclayer_services_to_json(void);

typedef enum rvl_svclayer_auth {
	RVL_SVCLAYER_AUTH_UNKNOWN = 0, // no companion service of that name
	RVL_SVCLAYER_AUTH_OK = 1,
	RVL_SVCLAYER_AUTH_FAILED = 2,
} rvl_svclayer_auth_t;
// Checks that the named service signed nonce (hmac: 64 hexadecimal
// characters) with its shared secret; on success fills the server's own
// answer (64 hexadecimal HMAC over a fresh nonce, and that nonce).
rvl_svclayer_auth_t rvl_svclayer_authenticate(const char *name,
    const char *hmac, const char *nonce, char server_hmac[65],
    char server_nonce[65], const char **reason);

// Companion-service login from the X-Service-Name, X-Service-Nonce and
// X-Service-HMAC headers: false when they are not all present; otherwise
// true with *success telling whether the service proved itself. A nonce
// must not be accepted twice: a login seen once on the wire cannot be
// replayed.
struct rvl_httpd_request;
bool rvl_svclayer_login(const struct rvl_httpd_request *request, bool *success);
