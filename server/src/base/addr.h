#pragma once
// Socket-address text for logs and replies, ports and local addresses.

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#define RVL_ADDR_STR_MIN 54

// Numeric host (no lookup), with ":port" when include_service (IPv6 is not
// bracketed). str_len must be at least RVL_ADDR_STR_MIN.
bool rvl_addr_to_str(char *str, size_t str_len, const struct sockaddr *addr,
    socklen_t addr_len, bool include_service);
bool rvl_remote_addr_get(
    char *addrstr, size_t addrstr_len, struct sockaddr_storage *sa, int fd);
bool rvl_local_addr_get(char *addrstr, size_t addrstr_len, int fd);
// A TCP service name from the service database, or a number in any base;
// host byte order.
bool rvl_port_from_string(const char *svc, uint16_t *port);
// Calls cb for every address of every local interface until it returns
// true; length is 16 for IPv4, 28 for IPv6, 0 for other families.
void rvl_ipaddr_foreach(
    bool (*cb)(const struct sockaddr *addr, socklen_t length, void *cl),
    void *cl);
