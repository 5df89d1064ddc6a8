/*
 * Turns socket addresses into numeric text, resolves TCP ports, and walks the addresses of the
 * machine's interfaces. The two descriptor-based getters ask the kernel for an address and hand
 * it, with the length the kernel filled in, to rvl_addr_to_str. A failed address lookup is logged
 * and returned as false, while too short a buffer or an unusable port gives false without a log
 * line.
 */
#include "base/addr.h"

#include <errno.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "base/misc.h"

bool
rvl_addr_to_str(char *str, size_t str_len, const struct sockaddr *addr,
    socklen_t addr_len, bool include_service)
{
	char service[NI_MAXSERV];

	if (str_len < RVL_ADDR_STR_MIN)
		return false;
	// NI_NUMERICHOST keeps getnameinfo from asking a name server, so writing an address to the log
	// does not wait on DNS.
	int r = getnameinfo(
	    addr, addr_len, str, (socklen_t)str_len, NULL, 0, NI_NUMERICHOST);
	if (r != 0) {
		// EAI_SYSTEM means the reason is in errno; the other codes have their text in
		// gai_strerror.
		rvl_log(RVL_LOG_ERROR,
		    "Failed to extract socket address. (\"%s\")\n",
		    r == EAI_SYSTEM ? rvl_strerror(errno) : gai_strerror(r));
		return false;
	}
	if (!include_service)
		return true;
	size_t used = strlen(str);
	if (str_len - used < 6) {
		rvl_log(RVL_LOG_ERROR, "Unexpectedly long address.\n");
		return false;
	}
	r = getnameinfo(
	    addr, addr_len, NULL, 0, service, sizeof service, NI_NUMERICSERV);
	if (r != 0) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to extract socket service. (\"%s\")\n",
		    r == EAI_SYSTEM ? rvl_strerror(errno) : gai_strerror(r));
		return false;
	}
	snprintf(str + used, str_len - used, ":%s", service);
	return true;
}

bool
rvl_remote_addr_get(
    char *addrstr, size_t addrstr_len, struct sockaddr_storage *sa, int fd)
{
	// len goes in as the room in sa and comes back as the size of the address. sa stays filled for
	// the caller even if the conversion to text then fails.
	socklen_t len = sizeof *sa;
	if (getpeername(fd, reinterpret_cast<struct sockaddr *>(sa), &len) ==
	    -1) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to extract remote address. (fd: %d, \"%s\")\n", fd,
		    rvl_strerror(errno));
		return false;
	}
	return rvl_addr_to_str(addrstr, addrstr_len,
	    reinterpret_cast<struct sockaddr *>(sa), len, true);
}

bool
rvl_local_addr_get(char *addrstr, size_t addrstr_len, int fd)
{
	struct sockaddr_storage sa;
	socklen_t len = sizeof sa;
	if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) ==
	    -1) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to extract local address. (fd: %d, \"%s\")\n", fd,
		    rvl_strerror(errno));
		return false;
	}
	return rvl_addr_to_str(addrstr, addrstr_len,
	    reinterpret_cast<struct sockaddr *>(&sa), len, true);
}

bool
rvl_port_from_string(const char *svc, uint16_t *port)
{
	struct servent result, *found = NULL;
	char buf[1024];

	// Names win over numbers. s_port is in network byte order, hence ntohs; a failed lookup falls
	// through to the numeric reading.
	if (getservbyname_r(svc, "tcp", &result, buf, sizeof buf, &found) ==
	        0 &&
	    found != NULL) {
		*port = ntohs((uint16_t)found->s_port);
		return true;
	}
	unsigned long v;
	// 70000 is refused because it exceeds 65535; *port is left untouched on failure.
	if (!rvl_misc_strtoul(&v, svc, 0) || v > UINT16_MAX)
		return false;
	*port = (uint16_t)v;
	return true;
}

void
rvl_ipaddr_foreach(
    bool (*cb)(const struct sockaddr *addr, socklen_t length, void *cl),
    void *cl)
{
	struct ifaddrs *list;
	if (getifaddrs(&list) == -1) {
		rvl_log(RVL_LOG_WARNING,
		    "Failed to enumerate IP addresses: %s\n",
		    rvl_strerror(errno));
		return;
	}
	for (struct ifaddrs *i = list; i != NULL; i = i->ifa_next) {
		// getifaddrs lists an interface without an address with a NULL ifa_addr.
		if (i->ifa_addr == NULL)
			continue;
		socklen_t len = i->ifa_addr->sa_family == AF_INET
		    ? sizeof(struct sockaddr_in)
		    : i->ifa_addr->sa_family == AF_INET6
		    ? sizeof(struct sockaddr_in6)
		    : 0;
		// Leaves the loop rather than the function, so the list is freed on an early stop too.
		if (cb(i->ifa_addr, len, cl))
			break;
	}
	freeifaddrs(list);
}
