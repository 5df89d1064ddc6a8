#pragma once
// The service layer: the companion services described by descriptor files,
// the registration of this server with each of them, the combined
// descriptor file for an outside reverse proxy, and the proxy's place in
// front of the console listeners.

#include <stdint.h>

struct json_object;
struct rvl_httpd_listener;
struct rvl_httpd_request;
struct rvl_listener;
struct rvl_service;

// Start-up: reads the "svclayer" block, creates its directories, writes
// the combined descriptor file and starts the "svclayer" unit.
void rvl_svclayer_subsystem_init(struct json_object *json);

#ifdef __cplusplus
#include <string>
#include <vector>
// The folders the layer reads descriptor files from ("descriptorpaths" or
// their defaults) and the ones it writes in ("varpath" and the folder of
// "alldescriptorfile"), as the configuration spells them: start-up makes
// and checks them before the server drops its privileges.
void rvl_svclayer_folders(struct json_object *json,
    std::vector<std::string> *descriptors, std::vector<std::string> *written);
#endif

uint32_t rvl_svclayer_generation(void);
void rvl_svclayer_generation_bump(void);
// Forces the next combined-descriptor write, and queues one.
void rvl_svclayer_alldescriptors_reset(void);
void rvl_svclayer_alldescriptors_write(void);

// Whether a proxy is configured (not "svclayer"."proxy"."disabled").
bool rvl_svclayer_has_proxy(void);
// Whether the listener is the proxy's port, which this server never opens.
bool rvl_svclayer_listener_is_proxy(const struct rvl_listener *listener);
// True when the binding belongs to the proxy's listener and was taken as
// it. Every console unit has its own binding of that listener: the first
// one is kept, the others are answered true without a second reference.
bool rvl_svclayer_register_proxy_url(struct rvl_httpd_listener *binding);
// A console binding behind the proxy: the one the proxy forwards to.
void rvl_svclayer_register_proxied_url(struct rvl_httpd_listener *binding);
void rvl_svclayer_unregister_proxy_listener(struct rvl_httpd_listener *binding);
// Listener bootstrap: chooses the proxy and proxied ports and creates the
// listeners missing ("Forwarder" on 5080, "Proxy").
void rvl_httpd_proxy_bootstrap(void);

// Queues the registration of this server with one companion service, or
// with every one (service NULL); nothing happens without a REST URL.
void rvl_service_ravlend_register(struct rvl_service *service);

// The companion services, as the client bootstrap document lists them:
// a new array of {"name"[, "endpoint"]} in the layer's order.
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
// true with *success telling whether the service proved itself. The nonce
// is "<Unix seconds>-<random text>", signed whole: it is accepted within
// RVL_SVCLAYER_LOGIN_WINDOW seconds of its time and only once, so a login
// seen on the wire cannot be replayed.
#define RVL_SVCLAYER_LOGIN_WINDOW 300
bool rvl_svclayer_login(const struct rvl_httpd_request *request, bool *success);
