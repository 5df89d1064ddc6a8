#pragma once
// Rates for the requests anyone may send without a credential that cost
// the server work or mail (api/signup), and the clock of every throttle
// of logins and such requests.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "http/httpd.h"

// A rate that recovers: up to `burst` at once, then one more every
// `every_ms` milliseconds, continuously (one taken at each moment it is
// due is never refused).
struct rvl_rate_t {
	uint32_t burst;
	int64_t every_ms;
};

// The rates of a set of keys (source addresses, mail recipients). It holds
// at most `capacity` keys: a further key drops the one used longest ago,
// which starts again with its whole burst; a full table refuses nobody.
struct rvl_rate_table;
rvl_rate_table *rvl_rate_table_new(size_t capacity);
void rvl_rate_table_free(rvl_rate_table *t);

// One of a request's takes: a key of a table and its rate.
struct rvl_rate_take_t {
	rvl_rate_table *table;
	std::string key;
	rvl_rate_t rate;
};

// Takes one from the rate of every key, or from none when any is spent
// (false).
bool rvl_rate_take(const rvl_rate_take_t *takes, size_t n);
// Whether rvl_rate_take would take them now; takes nothing.
bool rvl_rate_peek(const rvl_rate_take_t *takes, size_t n);
// Gives back one taken from the rate of every key, for work that did not
// happen after all (a key dropped meanwhile has nothing to give back).
void rvl_rate_give_back(const rvl_rate_take_t *takes, size_t n);

// The throttles' clock in milliseconds: the monotonic one, or for the
// tests the number the file named by RVL_TEST_THROTTLE_CLOCK holds, so
// that they set the time instead of waiting for it.
int64_t rvl_throttle_now(void);

// The peer's address without its port, as the throttles key it.
std::string rvl_login_throttle_peer(const rvl_httpd_request_t *q);
