#pragma once
// Lowercase hexadecimal text of bytes, two digits a byte (the form in which
// the configuration carries blobs).

#include <stddef.h>
#include <stdint.h>

#include <string>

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

} // namespace access_test
