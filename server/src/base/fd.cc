/*
 * Writes whole buffers to descriptors, plain or gzip-compressed, closes descriptors with a logged
 * failure, and counts those in use. The close functions receive the calling function and line from
 * the macros, so the log names the caller. The compressed writer works on a duplicate, which
 * leaves the caller's descriptor open and the caller's to close. The open count falls back on the
 * descriptor limit when the list in /proc cannot be read.
 */
#include "base/fd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include "base/log.h"

ssize_t
rvl_io_fd_write(int fd, const void *buffer, size_t count)
{
	const char *p = static_cast<const char *>(buffer);
	size_t done = 0;

	// An error after some bytes went out still returns -1, so the caller cannot tell how much was
	// written. A write that returns 0 ends the loop, and the count is then short.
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

static const char *
gz_error_text(gzFile gz, int code)
{
	// errno must still be the one the failed zlib call left, so nothing that may change it should
	// come between that call and this one.
	if (code == Z_ERRNO)
		return rvl_strerror(errno);
	switch (code) {
	case Z_STREAM_ERROR:
		return "Z_STREAM_ERROR";
	case Z_DATA_ERROR:
		return "Z_DATA_ERROR";
	case Z_MEM_ERROR:
		return "Z_MEM_ERROR";
	case Z_BUF_ERROR:
		return "Z_BUF_ERROR";
	default:
		break;
	}
	int ignored;
	return gz != NULL ? gzerror(gz, &ignored) : "unknown";
}

ssize_t
rvl_io_fd_write_gz(int fd, const void *buffer, size_t n)
{
	int dup_fd = dup(fd);
	if (dup_fd == -1) {
		rvl_log(RVL_LOG_ERROR,
		    "could not duplicate file descriptor: \"%s\"\n",
		    rvl_strerror(errno));
		return -1;
	}
	// From here gzclose also closes dup_fd, which is why only the failed gzdopen branch closes it
	// by hand.
	gzFile gz = gzdopen(dup_fd, "wb");
	if (gz == NULL) {
		close(dup_fd);
		rvl_log(RVL_LOG_ERROR, "could not allocate gzip context\n");
		return -1;
	}
	const char *p = static_cast<const char *>(buffer);
	size_t left = n;
	while (left > 0) {
		// gzwrite takes an unsigned length but returns an int, so a chunk is kept to 2^30 bytes,
		// which fits both. A buffer of 2^30 + 5 bytes goes out as two writes, of 2^30 and 5.
		unsigned int chunk =
		    left > (1u << 30) ? (1u << 30) : (unsigned int)left;
		int w = gzwrite(gz, p, chunk);
		if (w <= 0 || (unsigned int)w != chunk) {
			rvl_log(RVL_LOG_ERROR, "broken gzip write");
			gzclose(gz);
			return -1;
		}
		p += chunk;
		left -= chunk;
	}
	int r = gzflush(gz, Z_FINISH);
	if (r != Z_OK) {
		rvl_log(RVL_LOG_ERROR, "error flushing gzip stream: \"%s\"\n",
		    gz_error_text(gz, r));
		gzclose(gz);
		return -1;
	}
	r = gzclose(gz);
	if (r != Z_OK) {
		// gzclose has released the stream, so gz must not be passed on to gzerror; NULL selects
		// the fixed text instead.
		rvl_log(RVL_LOG_ERROR, "error closing gzip stream: \"%s\"\n",
		    gz_error_text(NULL, r));
		return -1;
	}
	return (ssize_t)n;
}

void
_rvl_io_fd_close(int fd, const char *fn, size_t line)
{
	if (close(fd) == -1) {
		rvl_log(RVL_LOG_ERROR,
		    "%s:%zu: failed to close(): \"%s\" (fd: %d)\n", fn, line,
		    rvl_strerror(errno), fd);
	}
}

void
_rvl_io_fd_close2(int *fdp, const char *fn, size_t line)
{
	// The -1 stored after the close makes a second call on the same variable do nothing, so a
	// number that has since been reused is not closed by mistake.
	if (fdp == NULL || *fdp == -1)
		return;
	_rvl_io_fd_close(*fdp, fn, line);
	*fdp = -1;
}

unsigned long
rvl_fd_limit(void)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
		return 0;
	return (unsigned long)rl.rlim_cur;
}

unsigned long
rvl_fd_open_count(void)
{
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr) {
		// No descriptor left to read the list with (or no /proc):
		// every number below the limit is asked instead, which takes
		// none.
		unsigned long limit = rvl_fd_limit(), n = 0;
		// Bounds the probing to 2^20 calls when the limit is unknown, unlimited or very large.
		if (limit == 0 || limit > (1ul << 20))
			limit = 1ul << 20;
		for (unsigned long fd = 0; fd < limit; fd++)
			if (fcntl((int)fd, F_GETFD) != -1)
				n++;
		return n;
	}
	unsigned long n = 0;
	// Skips "." and "..". With three descriptors open before the call, the list holds four
	// numbers, one of them for d, and the result is 3.
	for (struct dirent *e; (e = readdir(d)) != nullptr;)
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	// The directory's own descriptor.
	return n > 0 ? n - 1 : 0;
}
