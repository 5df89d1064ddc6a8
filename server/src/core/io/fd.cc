// Descriptor and socket helpers every network and file user calls.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include "core/io/io.h"
#include "core/pu.h"
#include "log.h"

// Carries on after short writes and EINTR until count bytes are out. A result below count means
// write() returned 0; -1 does not tell how many bytes went out before the error.
ssize_t
rvl_io_fd_write(int fd, const void *buffer, size_t count)
{
	const char *p = static_cast<const char *>(buffer);
	size_t done = 0;

	while (done < count) {
		ssize_t w = write(fd, p + done, count - done);

		if (w < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (w == 0)
			break;
		done += (size_t)w;
	}
	return (ssize_t)done;
}

void
_rvl_io_fd_close(int fd, const char *fn, size_t line)
{
	if (close(fd) != 0)
		rvl_log(RVL_LOG_ERROR, "%s:%zu: failed to close(): \"%s\" (fd: %d)\n",
		    fn, line, rvl_strerror(errno), fd);
}

// The -1 written back makes a second call on the same variable do nothing.
void
_rvl_io_fd_close2(int *fdp, const char *fn, size_t line)
{
	if (fdp == nullptr || *fdp == -1)
		return;
	_rvl_io_fd_close(*fdp, fn, line);
	*fdp = -1;
}

bool
rvl_io_fd_dup2(int src_fd, int dst_fd, rvl_error_t *error)
{
	while (dup2(src_fd, dst_fd) < 0) {
		if (errno != EINTR)
			return rvl_error_set(error, rvl_strerror(errno), errno);
	}
	return true;
}

static const char *
gz_error_text(gzFile gz, int code)
{
	// For Z_ERRNO zlib leaves the cause in errno, so this has to run before another call changes
	// it.
	if (code == Z_ERRNO)
		return rvl_strerror(errno);
	switch (code) {
	case Z_STREAM_ERROR:
		return "Z_STREAM_ERROR";
	case Z_MEM_ERROR:
		return "Z_MEM_ERROR";
	case Z_BUF_ERROR:
		return "Z_BUF_ERROR";
	case Z_DATA_ERROR:
		return "Z_DATA_ERROR";
	default:
		return gz != nullptr ? gzerror(gz, &code) : "unknown";
	}
}

ssize_t
rvl_io_fd_write_gz(int fd, const void *buffer, size_t n)
{
	// gzclose closes the descriptor its stream was given, so the stream gets a duplicate and the
	// caller's fd stays open.
	int dfd = dup(fd);

	if (dfd < 0) {
		rvl_log(RVL_LOG_ERROR, "could not duplicate file descriptor: \"%s\"\n",
		    rvl_strerror(errno));
		return -1;
	}
	gzFile gz = gzdopen(dfd, "wb");
	if (gz == nullptr) {
		close(dfd);
		rvl_log(RVL_LOG_ERROR, "could not allocate gzip context\n");
		return -1;
	}
	const char *p = static_cast<const char *>(buffer);
	size_t done = 0;
	while (done < n) {
		// gzwrite takes an unsigned length but returns an int, so a piece stops at 1 GiB, which
		// fits both: 2.5 GiB goes out as 1, 1 and 0.5.
		unsigned int chunk = n - done > (1u << 30) ? (1u << 30) :
		    (unsigned int)(n - done);
		int w = gzwrite(gz, p + done, chunk);

		if (w <= 0 || (unsigned int)w != chunk) {
			rvl_log(RVL_LOG_ERROR, "broken gzip write");
			gzclose(gz);
			return -1;
		}
		done += chunk;
	}
	int rc = gzflush(gz, Z_FINISH);
	if (rc != Z_OK) {
		rvl_log(RVL_LOG_ERROR, "error flushing gzip stream: \"%s\"\n",
		    gz_error_text(gz, rc));
		gzclose(gz);
		return -1;
	}
	// The stream is gone after this call even when it fails, hence the null passed for the error
	// text.
	rc = gzclose(gz);
	if (rc != Z_OK) {
		rvl_log(RVL_LOG_ERROR, "error closing gzip stream: \"%s\"\n",
		    gz_error_text(nullptr, rc));
		return -1;
	}
	// The count of input bytes, not of the compressed bytes written.
	return (ssize_t)n;
}

static bool
set_option(int fd, int level, int name, const char *text)
{
	int one = 1;

	if (setsockopt(fd, level, name, &one, sizeof(one)) == 0)
		return true;
	rvl_log_stderr(RVL_LOG_ERROR, "(%s) setsockopt(%s)\n", rvl_strerror(errno),
	    text);
	return false;
}

static bool
prepare(int fd, uint32_t workload, int domain)
{
	int fl = fcntl(fd, F_GETFL);

	// Accepted sockets need this as well: on Linux they do not inherit O_NONBLOCK from the
	// listening socket.
	if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
		return false;
	// Unix sockets have no TCP level, so the TCP options below would fail on them.
	if (domain == AF_UNIX)
		return true;
	if (!set_option(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR") ||
	    !set_option(fd, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY"))
		return false;
	if (workload & RVL_PU_WORKLOAD_IDLE) {
		if (!set_option(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, "TCP_DEFER_ACCEPT") ||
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

int
rvl_io_accept(int fd, uint32_t workload, int domain, struct sockaddr *address,
    socklen_t *addrlen)
{
	int c = accept4(fd, address, addrlen, SOCK_CLOEXEC);

	if (c < 0)
		return -1;
	// A descriptor that cannot be fully set up is closed, so the caller gets either a prepared one
	// or -1.
	if (!prepare(c, workload, domain)) {
		close(c);
		return -1;
	}
	return c;
}
