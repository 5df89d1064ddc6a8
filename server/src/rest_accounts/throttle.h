#pragma once
// The login throttle's table, shared with the other requests anyone may send
// without a credential that cost the server work or mail (api/signup).

#include "http/httpd.h"

// Counts one such request of the peer's address under the key
// "<what> address <peer>": the first few go on, each further one only once
// the wait set by the one before (doubling from a second up to a minute,
// as after failed logins) has run out. A source that stays quiet for a
// minute after its wait starts over. False: refused unchecked.
bool rvl_login_throttle_source_admit(
    const rvl_httpd_request_t *q, const char *what);
