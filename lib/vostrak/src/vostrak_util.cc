/*
 * Writes whole buffers to a descriptor and turns binary IPv4 and IPv6 addresses into text, both
 * through one any-address check.
 */
#include "vostrak_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

bool
vostrak_write(int fd, const void *buffer, size_t count)
{
	const char *p = static_cast<const char *>(buffer);
	while (count > 0) {
		ssize_t n = write(fd, p, count);
		if (n < 0) {
			// Interrupted before any byte moved, so the same range is tried again.
			if (errno == EINTR)
				continue;
			return false;
		}
		// After 4 of 10 bytes, the next call starts at p + 4 with 6 left.
		p += n;
		count -= static_cast<size_t>(n);
	}
	return true;
}

static bool
localhost_for_any(const char *text, const char *any, char *buf, size_t len)
{
	// Both callers pass one buffer as text and buf, so the comparison must finish before the
	// overwrite.
	if (std::strcmp(text, any) == 0)
		std::snprintf(buf, len, "localhost");
	return true;
}

bool
build_inet4_string(const struct in_addr *a, char *buf, size_t len)
{
	if (len < INET_ADDRSTRLEN)
		return false;
	if (inet_ntop(AF_INET, a, buf, static_cast<socklen_t>(len)) == nullptr)
		return false;
	return localhost_for_any(buf, "0.0.0.0", buf, len);
}

bool
build_inet6_string(const struct in6_addr *a, char *buf, size_t len)
{
	if (len < INET6_ADDRSTRLEN)
		return false;
	if (inet_ntop(AF_INET6, a, buf, static_cast<socklen_t>(len)) == nullptr)
		return false;
	return localhost_for_any(buf, "::", buf, len);
}
