#pragma once
// The login throttle, also applied to the other requests anyone may send
// without a credential that cost the server work or mail (api/signup).

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "http/httpd.h"

// One count of a request: its key and how many in a row go on freely.
struct rvl_login_throttle_key_t {
	std::string key;
	uint32_t free;
};

// Counts one request under every key, or none of them: under each key the
// first `free` go on, each further one only once the wait set by the one
// before (doubling from a second up to a minute, as after failed logins)
// has run out. A key that stays quiet for a minute after its wait starts
// over. False: refused unchecked, and nothing counted; also when the table
// has no room left to count a key (what cannot be counted is not let
// through). Apart from the failed logins' table.
bool rvl_login_throttle_admit(const rvl_login_throttle_key_t *keys, size_t n);

// The peer's address without its port, as the throttle keys it.
std::string rvl_login_throttle_peer(const rvl_httpd_request_t *q);

