// Socket preparation and descriptor duplication.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include "core/io/io.h"
#include "core/pu.h"
#include "base/log.h"

bool
rvl_io_fd_dup2(int src_fd, int dst_fd, rvl_error_t *error)
{
	while (dup2(src_fd, dst_fd) < 0) {
		if (errno != EINTR)
			return rvl_error_set(error, rvl_strerror(errno), errno);
	}
	return true;
}

// False with errno kept when the option cannot be set.
static bool
set_option(int fd, int level, int name, const char *text, int value = 1)
{
	if (setsockopt(fd, level, name, &value, sizeof(value)) == 0)
		return true;
	int e = errno;
	rvl_log_stderr(
	    RVL_LOG_ERROR, "(%s) setsockopt(%s)\n", rvl_strerror(e), text);
	errno = e;
	return false;
}

static bool
prepare(int fd, uint32_t workload, int domain)
{
	int fl = fcntl(fd, F_GETFL);

	if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
		return false;
	if (domain == AF_UNIX)
		return true;
	if (!set_option(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR") ||
	    !set_option(fd, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY"))
		return false;
	if (workload & RVL_PU_WORKLOAD_IDLE) {
		if (!set_option(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT,
		        "TCP_DEFER_ACCEPT") ||
		    !set_option(fd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE"))
			return false;
	}
	return true;
}

int
rvl_io_socket(uint32_t workload, int domain, int type, int protocol)
{
	int fd = socket(domain, type | SOCK_CLOEXEC, protocol);

	if (fd < 0)
		return -1;
	if (!prepare(fd, workload, domain)) {
		close(fd);
		return -1;
	}
	return fd;
}

// The accepted socket is non-blocking and close-on-exec from the start and
// takes the listening socket's options: Linux passes SO_REUSEADDR,
// TCP_NODELAY and SO_KEEPALIVE on (TCP_DEFER_ACCEPT acts on listening
// sockets only). A listening socket made here for the idle workload, as
// every listener's is, so leaves nothing to set for a connection of that
// workload; other workloads turn the keep-alive probes off.
int
rvl_io_accept(int fd, uint32_t workload, int domain, struct sockaddr *address,
    socklen_t *addrlen)
{
	int c = accept4(fd, address, addrlen, SOCK_NONBLOCK | SOCK_CLOEXEC);

	if (c < 0 || domain == AF_UNIX || (workload & RVL_PU_WORKLOAD_IDLE))
		return c;
	if (!set_option(c, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 0)) {
		int e = errno;
		close(c);
		errno = e;
		return -1;
	}
	return c;
}
