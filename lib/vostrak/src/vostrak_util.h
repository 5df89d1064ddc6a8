// A write loop and the text forms of socket addresses used in metadata.
#pragma once

#include <netinet/in.h>

#include <cstddef>

// Writes all count bytes, retrying interrupted writes.
bool vostrak_write(int fd, const void *buffer, size_t count);
// The any-address is written as "localhost". buf needs 16 bytes (IPv4) or
// 46 bytes (IPv6).
bool build_inet4_string(const struct in_addr *a, char *buf, size_t len);
bool build_inet6_string(const struct in6_addr *a, char *buf, size_t len);
