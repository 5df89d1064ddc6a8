#pragma once
// Lowercase hexadecimal text of bytes, two digits a byte (the form in which
// the configuration carries blobs).

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tenancy/password.h"

namespace access_test {

inline std::string
hex(const void *bytes, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	auto *p = static_cast<const uint8_t *>(bytes);
	std::string out;
	for (size_t i = 0; i < n; i++) {
		out += digits[p[i] >> 4];
		out += digits[p[i] & 15];
	}
	return out;
}

inline std::string
hex(const std::string &s)
{
	return hex(s.data(), s.size());
}

// The stored hash of a password, as the users table holds it; empty when
// hashing failed.
inline std::string
password_hash_hex(const char *password)
{
	rvl_auth_hash_t h;
	if (!rvl_auth_hash_set(&h, password))
		return "";
	size_t n;
	const uint8_t *bytes = rvl_auth_hash_bytes(&h, &n);
	return hex(bytes, n);
}

} // namespace access_test
