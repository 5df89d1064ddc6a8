/*
 * The unit's side of a fork helper: one command out, one result back. Every
 * wait is bounded by twice the command's time limit. After a broken exchange
 * the helper is retired (its pipe closed, so it ends), because a late answer
 * would otherwise be read as the result of the next command.
 */
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/pu.h"
#include "services/fork_child.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"

namespace {

constexpr int64_t ms_per_s = 1000;

/* Waits until fd is ready for events; false with errno (ETIMEDOUT) if not. */
bool
wait_ready(int fd, short events, int64_t limit_ms)
{
	// Fixed once per call, so polls cut short by a signal don't stretch the wait. Each call starts
	// a fresh limit, though: a transfer that keeps making progress may take longer than limit_ms
	// in total.
	int64_t deadline = rvl_monotonic_ms() + limit_ms;

	for (;;) {
		int64_t remaining = deadline - rvl_monotonic_ms();
		if (remaining <= 0) {
			errno = ETIMEDOUT;
			return false;
		}
		struct pollfd p = {fd, events, 0};
		// poll takes an int of milliseconds, so a longer wait is cut to INT_MAX; when that runs
		// out, poll returns 0 and the loop goes on with what remains.
		int r = rvl_pu_poll(
		    &p, 1, (int)(remaining > INT_MAX ? INT_MAX : remaining));
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return false;
		// A hang-up or error on fd counts as ready too; the caller's next read or write reports
		// it.
		if (r > 0)
			return true;
	}
}

/* Writes every byte of the vector; short writes are continued. */
bool
write_vector(int fd, struct iovec *iov, int iovcnt, int64_t limit_ms)
{
	int first = 0;
	size_t skip = 0; /* bytes of iov[first] already written */

	while (first < iovcnt) {
		// Each round builds a copy, at most the IOV_MAX entries writev accepts, so the caller's
		// vector stays as it was and only first and skip record the progress.
		struct iovec window[IOV_MAX];
		int n = 0;

		for (int i = first; i < iovcnt && n < IOV_MAX; i++, n++) {
			window[n] = iov[i];
			if (i == first) {
				window[n].iov_base =
				    static_cast<char *>(iov[i].iov_base) + skip;
				window[n].iov_len -= skip;
			}
		}
		if (!wait_ready(fd, POLLOUT, limit_ms))
			return false;
		ssize_t w = writev(fd, window, n);
		if (w < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (w < 0)
			return false;

		size_t done = (size_t)w;
		// Steps over the entries now complete. With lengths 5, 3, 4 and 6 bytes written, entry 0
		// uses up 5, the remaining 1 is less than 3, so first is 1 and skip becomes 1. The >= also
		// passes empty entries, which would otherwise keep the loop going forever.
		while (first < iovcnt && done >= iov[first].iov_len - skip) {
			done -= iov[first].iov_len - skip;
			skip = 0;
			first++;
		}
		// Added, not assigned: an entry of 10 bytes may need several rounds, such as skip 4 plus 3
		// more giving 7.
		skip += done;
		if (first < iovcnt && w > 0)
			rvl_log(RVL_LOG_DEBUG,
			    "Recovering target:%ju, ac:%ju\n",
			    (uintmax_t)iov[first].iov_len, (uintmax_t)skip);
	}
	return true;
}

bool
write_all(int fd, const void *src, size_t len, int64_t limit_ms)
{
	struct iovec one = {const_cast<void *>(src), len};
	return len == 0 || write_vector(fd, &one, 1, limit_ms);
}

/* Reads exactly len bytes into dst, or into *cbuf when dst is null. */
bool
read_all(int fd, void *dst, rvl_cbuf_t **cbuf, size_t len, int64_t limit_ms)
{
	size_t got = 0;
	char discard[4096];

	while (got < len) {
		if (!wait_ready(fd, POLLIN, limit_ms))
			return false;
		size_t want = len - got;
		char *into =
		    dst != nullptr ? static_cast<char *>(dst) + got : discard;
		// Without dst the bytes pass through discard in pieces of up to 4096, then go to cbuf or,
		// if that is null too, are dropped.
		if (dst == nullptr && want > sizeof discard)
			want = sizeof discard;
		ssize_t r = read(fd, into, want);
		if (r < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (r < 0)
			return false;
		if (r == 0) {
			// read leaves errno alone at end of file, so it is set here for the caller's log
			// record.
			errno = EPIPE;
			return false;
		}
		if (cbuf != nullptr &&
		    !rvl_cbuf_append(cbuf, into, (size_t)r)) {
			errno = ENOMEM;
			return false;
		}
		got += (size_t)r;
		if (got < len)
			rvl_log(RVL_LOG_DEBUG,
			    "Recovering, target:%ju, ac:%ju\n", (uintmax_t)len,
			    (uintmax_t)got);
	}
	return true;
}

void
retire(rvl_fork_child_state_t *s)
{
	// Closing this end gives the helper end of file at its next header read, which makes it exit.
	if (s->ppipe[1] >= 0)
		close(s->ppipe[1]);
	if (s->cpipe[0] >= 0)
		close(s->cpipe[0]);
	s->ppipe[1] = s->cpipe[0] = -1;
	s->retired = true;
}

// err comes by value because the closes in retire may change errno. The format must hold exactly
// one %s.
int
exchange_failed(rvl_fork_child_state_t *s, const char *format, int err)
{
	rvl_log(RVL_LOG_ERROR, format, rvl_strerror(err));
	retire(s);
	return RVL_FORK_RC_EXCHANGE;
}

} // namespace

// Blocks the calling unit until the result is in. Results carry no identifier, so a helper can
// serve only one exchange at a time. A time limit of 0 is refused here; the default must be filled
// in beforehand.
int
rvl_fork_exchange(
    rvl_fork_child_state_t *s, rvl_fork_dispatch_message_t *msg, long arg_max)
{
	const char *path = msg->iovcnt > 0
	    ? static_cast<const char *>(msg->iovec[0].iov_base)
	    : "(none)";

	rvl_log(RVL_LOG_DEBUG,
	    "[%p] Invoking fork child %s <...> with %d arguments\n",
	    (void *)msg, path, msg->iovcnt > 0 ? msg->iovcnt - 1 : 0);
	for (int i = 1; i < msg->iovcnt; i++)
		rvl_log(RVL_LOG_DEBUG, "[%p]\t%p\n", (void *)msg,
		    msg->iovec[i].iov_base);

	size_t in_len = msg->stdin_str != nullptr ? strlen(msg->stdin_str) : 0;
	// The wire header holds the input's length in 32 bits.
	if (in_len > UINT32_MAX) {
		rvl_log(RVL_LOG_ERROR, "Failed to allocate cmsg: %s\n",
		    rvl_strerror(E2BIG));
		return RVL_FORK_RC_EXCHANGE;
	}
	size_t cmsg_len = sizeof(rvl_fork_child_message_header_t) + in_len;
	auto *cmsg = static_cast<char *>(malloc(cmsg_len));
	if (cmsg == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to allocate cmsg: %s\n",
		    rvl_strerror(errno));
		return RVL_FORK_RC_EXCHANGE;
	}
	rvl_fork_child_message_header_t header = {};
	header.exec_timeout = msg->exec_timeout;

	int rc = 0;
	/* Refused before anything is sent, so the helper stays in step. */
	if (msg->exec_timeout <= 0 || msg->iovcnt <= 0) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to message rvl_fork_child: time limit "
		    "%jd, %d arguments\n",
		    (intmax_t)msg->exec_timeout, msg->iovcnt);
		rc = RVL_FORK_RC_EXCHANGE;
	}
	if (rc == 0 && msg->iovcnt > arg_max) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to message rvl_fork_child. iovec_cnt:%d "
		    "exceeds system ARG_MAX limit:%ld\n",
		    msg->iovcnt, arg_max);
		rc = RVL_FORK_RC_EXCHANGE;
	}
	for (int i = 0; rc == 0 && i < msg->iovcnt; i++) {
		if (msg->iovec[i].iov_len > RVL_FORK_ARG_STRLEN) {
			rvl_log(RVL_LOG_ERROR,
			    "Length of iovec[%d]:%ju exceeds "
			    "ARG_STRLEN:%d. \n",
			    i, (uintmax_t)msg->iovec[i].iov_len,
			    RVL_FORK_ARG_STRLEN);
			rc = RVL_FORK_RC_EXCHANGE;
		}
		// The helper reads exactly this many bytes as its argument block, so the sum must match
		// what write_vector sends: "/bin/ls" and "-l" with their NULs give 8 + 3 = 11.
		header.len += msg->iovec[i].iov_len;
	}
	if (rc == 0 && s->retired) {
		rvl_log(RVL_LOG_ERROR, "Failed to write message to child: %s\n",
		    rvl_strerror(EPIPE));
		rc = RVL_FORK_RC_EXCHANGE;
	}
	if (rc != 0) {
		free(cmsg);
		return rc;
	}

	header.stdin_nbytes = (uint32_t)in_len;
	if (msg->stdout_cbuf != nullptr)
		header.buffer_flags |= RVL_FORK_CHILD_F_STDOUT;
	memcpy(cmsg, &header, sizeof header);
	if (in_len > 0)
		memcpy(cmsg + sizeof header, msg->stdin_str, in_len);

	// With a limit of 60 seconds each wait may last 120000 ms, which leaves the helper time to
	// kill an overdue command and still answer.
	int64_t limit_ms = 2 * (int64_t)msg->exec_timeout * ms_per_s;
	bool sent = write_all(s->ppipe[1], cmsg, cmsg_len, limit_ms);
	// Saved before free, which may change errno.
	int err = errno;
	free(cmsg);
	if (!sent)
		return exchange_failed(
		    s, "Failed to write message to child: %s\n", err);
	if (!write_vector(s->ppipe[1], msg->iovec, msg->iovcnt, limit_ms))
		return exchange_failed(
		    s, "Failed to write payload to child: %s\n", errno);

	rvl_fork_child_result_header_t result;
	// This wait spans the command's whole run, since the helper answers only once it has finished
	// with the command.
	if (!read_all(s->cpipe[0], &result, nullptr, sizeof result, limit_ms))
		return exchange_failed(
		    s, "Failed to read child header: %s\n", errno);

	if (result.stdout_nbytes != 0) {
		rvl_cbuf_t **out = msg->stdout_cbuf;

		// A buffer the caller already supplied is appended to; one is created only when there is
		// output, so *out can stay null after a silent command.
		if (out != nullptr && *out == nullptr)
			*out = rvl_cbuf_create(result.stdout_nbytes);
		if (out != nullptr && *out == nullptr)
			return exchange_failed(
			    s, "Failed to read child stdout: %s\n", ENOMEM);
		/* Output nobody asked for is still drained, to stay in step. */
		if (!read_all(s->cpipe[0], nullptr, out, result.stdout_nbytes,
		        limit_ms))
			return exchange_failed(
			    s, "Failed to read child stdout: %s\n", errno);
	}
	// A negative code from the helper doesn't retire it: message and result were both transferred
	// in full, so the next command can follow.
	return result.exit_code;
}
