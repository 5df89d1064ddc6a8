// The universe a request addresses.
#include <string.h>

#include "tenancy/universe.h"
#include "http/httpd.h"

// The first source that is present decides: an explicit name or a "universe" query parameter is
// final, and its lookup result is returned even when null, without trying the host.
struct rvl_universe *
rvl_httpd_request_universe_str(const rvl_httpd_request_t *r, const char *name)
{
	if (name != nullptr)
		return rvl_universe_get(name);
	const char *param = rvl_httpd_request_qs_get(r, "universe");
	if (param != nullptr)
		return rvl_universe_get(param);
	const char *host = rvl_httpd_request_host_get(r);
	const char *dot = host != nullptr ? strchr(host, '.') : nullptr;
	// The label and its terminator must fit in 128 bytes; "acme.example.com" gives 4 and looks up
	// "acme".
	if (dot != nullptr && dot - host <= 127) {
		char label[128];
		memcpy(label, host, (size_t)(dot - host));
		label[dot - host] = '\0';
		rvl_universe_t *u = rvl_universe_get(label);
		if (u != nullptr)
			return u;
	}
	return rvl_universe_count() == 1 ? rvl_universe_first() : nullptr;
}

struct rvl_universe *
rvl_httpd_request_universe(const rvl_httpd_request_t *r)
{
	return rvl_httpd_request_universe_str(r, nullptr);
}
