// The TLS implementation of byte streams, over OpenSSL 3.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/ssl.h"
#include "base/log.h"
#include "http/stream.h"

// Runs byte streams over OpenSSL, with one SSL object per stream kept in the stream's closure.
// init creates it from the shared context and binds it to the descriptor, then ctl must choose the
// accepting or connecting side before data flows; the handshake happens inside the first reads and
// writes. Transfers clear the thread's error queue, call OpenSSL and pass the result to
// ssl_error_apply, which sets err and interest. close exchanges the closing notifications as far
// as it can without waiting, and deinit frees the SSL object.
struct stream_impl_ssl_state {
	SSL *ssl;
	int ssl_err;
};

// Each mask has one bit per severity, at the position of its number; debug wanted by either output
// is enough.
static bool
debug_enabled()
{
	return ((rvl_log_options_inst.severity_mask |
	            rvl_log_options_inst.stderr_mask) >>
	           RVL_LOG_DEBUG) &
	    1u;
}

// Gives text such as "0A000126:SSL routines::unexpected eof while reading - file.c:12", with the
// error's own data in quotes at the end when there is some.
static void
ssl_error_format(char *buf, size_t len, unsigned long code, const char *file,
    int line, const char *data, int flags)
{
	// The data may be printed only when its flag marks it as a string.
	bool text = data != nullptr && (flags & ERR_TXT_STRING) != 0;
	const char *lib = ERR_lib_error_string(code);
	const char *reason = ERR_reason_error_string(code);

	snprintf(buf, len, "%08lX:%s:%s:%s - %s:%d%s%s%s", code,
	    lib != nullptr ? lib : "", "", reason != nullptr ? reason : "",
	    file != nullptr ? file : "", line, text ? " \"" : "",
	    text ? data : "", text ? "\"" : "");
}

// The error queue is read only when debug logging is on: its text serves
// the debug log alone, and formatting it costs on every failed handshake.
static void
stream_ssl_error_store(rvl_stream_t *s)
{
	// The text belongs to OpenSSL from here on, so a pending errno must not be rendered over it.
	s->flags &= ~RVL_STREAM_S_NEEDS_ERRNO_RENDER;
	if (!debug_enabled())
		return;
	const char *file, *data;
	int line, flags;
	// The newest error is peeked at first and becomes the stream's text; the loop then empties the
	// queue from the oldest on. With three queued, the first two are logged as lingering and the
	// third is the one already kept.
	unsigned long code =
	    ERR_peek_last_error_all(&file, &line, nullptr, &data, &flags);
	if (code != 0)
		ssl_error_format(
		    s->errstr, s->errstr_len, code, file, line, data, flags);
	for (;;) {
		code = ERR_get_error_all(&file, &line, nullptr, &data, &flags);
		if (code == 0)
			break;
		if (ERR_peek_error() == 0)
			break; // the last one is the text kept above
		char one[256];
		ssl_error_format(
		    one, sizeof(one), code, file, line, data, flags);
		rvl_log(RVL_LOG_DEBUG, "Lingering SSL error: %s\n", one);
	}
}

// Must directly follow the SSL call, on the same thread and with the queue cleared before it,
// because SSL_get_error looks at that queue as well as at ret.
static void
ssl_error_apply(rvl_stream_t *s, int ret)
{
	auto *st = static_cast<stream_impl_ssl_state *>(s->closure);
	// Saved first, since the calls below may change errno before the system-error case reads it.
	int saved_errno = errno;

	st->ssl_err = SSL_get_error(st->ssl, ret);
	switch (st->ssl_err) {
	case SSL_ERROR_NONE:
		s->err = RVL_STREAM_E_OK;
		break;
	case SSL_ERROR_SSL:
		s->err = RVL_STREAM_E_ERROR;
		// A fatal error leaves nothing to wait for.
		s->interest = RVL_STREAM_I_NEEDS_NONE;
		// OpenSSL 3 reports a peer that dropped the connection without
		// a close notification as a protocol error of its own.
		if (ERR_GET_REASON(ERR_peek_last_error()) ==
		    SSL_R_UNEXPECTED_EOF_WHILE_READING) {
			ERR_clear_error();
			stream_custom_error_store(
			    s, "protocol-violating EOF received");
		} else {
			stream_ssl_error_store(s);
		}
		break;
	case SSL_ERROR_WANT_READ:
		s->err = RVL_STREAM_E_RETRY;
		// The direction comes from OpenSSL, not from the operation: a write can need input first,
		// for example during a handshake.
		s->interest |= RVL_STREAM_I_NEEDS_READABLE;
		break;
	case SSL_ERROR_WANT_WRITE:
	case SSL_ERROR_WANT_CONNECT:
	case SSL_ERROR_WANT_ACCEPT:
		s->err = RVL_STREAM_E_RETRY;
		s->interest |= RVL_STREAM_I_NEEDS_WRITABLE;
		break;
	case SSL_ERROR_WANT_X509_LOOKUP:
		s->err = RVL_STREAM_E_RETRY;
		// This waits for a certificate callback and not for the socket, so no readiness is asked
		// for.
		s->interest = RVL_STREAM_I_NEEDS_NONE;
		break;
	case SSL_ERROR_SYSCALL:
		// The order of tests matters: a queued error explains the failure best, then ret 0 means
		// an end of file without notification, and only for -1 does errno carry the reason.
		if (ERR_peek_error() != 0) {
			s->err = RVL_STREAM_E_ERROR;
			s->interest = RVL_STREAM_I_NEEDS_NONE;
			stream_ssl_error_store(s);
		} else if (ret == 0) {
			s->err = RVL_STREAM_E_ERROR;
			s->interest = RVL_STREAM_I_NEEDS_NONE;
			stream_custom_error_store(
			    s, "protocol-violating EOF received");
		} else if (ret == -1) {
			errno = saved_errno;
			if (saved_errno == EINTR) {
				s->flags |= RVL_STREAM_S_NEEDS_ERRNO_RENDER;
				s->sys_errno = saved_errno;
				// An interrupted call can be repeated at once, so it is kept apart from the fatal
				// errors.
				s->err = RVL_STREAM_E_INTERRUPTED;
			} else {
				s->flags |= RVL_STREAM_S_NEEDS_ERRNO_RENDER;
				s->sys_errno = saved_errno;
				s->err = RVL_STREAM_E_ERROR;
				s->interest = RVL_STREAM_I_NEEDS_NONE;
			}
		} else {
			s->err = RVL_STREAM_E_ERROR;
			s->interest = RVL_STREAM_I_NEEDS_NONE;
			stream_custom_error_store(
			    s, "undocumented error occurred");
		}
		break;
	case SSL_ERROR_ZERO_RETURN:
		// The peer sent its closing notification: an orderly end, unlike the bare end of file
		// above.
		s->err = RVL_STREAM_E_CLOSED;
		s->interest = RVL_STREAM_I_NEEDS_NONE;
		break;
	default:
		s->err = RVL_STREAM_E_ERROR;
		s->interest = RVL_STREAM_I_NEEDS_NONE;
		stream_custom_error_store(s, "undocumented error occurred");
		break;
	}
}

static bool
ssl_init(rvl_stream_t *s, void *init_closure)
{
	auto *ctx = static_cast<rvl_ssl_t *>(init_closure);

	// A second init is refused, as it would lose the SSL object the closure already holds.
	if (s->closure != nullptr || ctx == nullptr || ctx->ctx == nullptr) {
		s->err = RVL_STREAM_E_ERROR;
		stream_custom_error_store(s, "no TLS context");
		return false;
	}
	auto *st = static_cast<stream_impl_ssl_state *>(
	    calloc(1, sizeof(stream_impl_ssl_state)));
	if (st == nullptr) {
		stream_errno_store(s, 0);
		// Set after the errno helper, so that a failed allocation is fatal whatever errno says.
		s->err = RVL_STREAM_E_ERROR;
		return false;
	}
	st->ssl = SSL_new(ctx->ctx);
	if (st->ssl == nullptr || SSL_set_fd(st->ssl, s->fd) != 1) {
		stream_ssl_error_store(s);
		// Accepts null, so both failures share this path. The descriptor stays open, since
		// SSL_set_fd does not make the SSL object its owner.
		SSL_free(st->ssl);
		free(st);
		s->err = RVL_STREAM_E_ERROR;
		return false;
	}
	// Stored last: after a failed init the closure is still null and deinit has nothing to free.
	s->closure = st;
	s->err = RVL_STREAM_E_OK;
	return true;
}

static void
ssl_deinit(rvl_stream_t *s)
{
	auto *st = static_cast<stream_impl_ssl_state *>(s->closure);

	if (st != nullptr) {
		SSL_free(st->ssl);
		free(st);
		s->closure = nullptr;
	}
	s->err = RVL_STREAM_E_OK;
}

// Needs a successful init before it, because the state is used without a check.
static bool
ssl_ctl(rvl_stream_t *s, int command, void *)
{
	auto *st = static_cast<stream_impl_ssl_state *>(s->closure);

	switch (command) {
	case RVL_STREAM_SSL_C_SETACCEPT:
		SSL_set_accept_state(st->ssl);
		break;
	case RVL_STREAM_SSL_C_SETCONNECT:
		SSL_set_connect_state(st->ssl);
		break;
	default:
		s->err = RVL_STREAM_E_UNSUPPORTED;
		return false;
	}
	s->err = RVL_STREAM_E_OK;
	return true;
}

// Callers keep single transfers below 2^31 bytes; longer ones are cut.
static int
count32(size_t length)
{
	// A request of 3 GiB becomes 2147483647 bytes; the caller sees a short count and goes on from
	// there.
	return length > INT_MAX ? INT_MAX : (int)length;
}

static ssize_t
ssl_read(rvl_stream_t *s, void *buffer, size_t length)
{
	auto *st = static_cast<stream_impl_ssl_state *>(s->closure);

	if (length == 0)
		return 0;
	s->interest = RVL_STREAM_I_NEEDS_NONE;
	// An old error left on this thread, perhaps by another connection, would make SSL_get_error
	// report this call as failed.
	ERR_clear_error();
	int r = SSL_read(st->ssl, buffer, count32(length));
	ssl_error_apply(s, r);
	// Zero is a failure for OpenSSL too, so it becomes -1 and err tells a closed peer from a
	// retry.
	return r > 0 ? r : -1;
}

// After a retry result the caller must offer the same data again, unless the context's modes relax
// that OpenSSL rule.
static ssize_t
ssl_write(rvl_stream_t *s, const void *buffer, size_t length)
{
	auto *st = static_cast<stream_impl_ssl_state *>(s->closure);

	if (length == 0)
		return 0;
	s->interest = RVL_STREAM_I_NEEDS_NONE;
	ERR_clear_error();
	int r = SSL_write(st->ssl, buffer, count32(length));
	ssl_error_apply(s, r);
	return r > 0 ? r : -1;
}

// Moves the entries one SSL call at a time, as OpenSSL has no vectored calls.
template <bool Write>
static ssize_t
ssl_vector(rvl_stream_t *s, const struct iovec *iov, int count)
{
	auto *st = static_cast<stream_impl_ssl_state *>(s->closure);
	size_t done = 0;

	if (count <= 0 || stream_iov_total(iov, count) == 0)
		return 0;
	s->interest = RVL_STREAM_I_NEEDS_NONE;
	for (int i = 0; i < count; i++) {
		size_t off = 0;

		while (off < iov[i].iov_len) {
			char *p = static_cast<char *>(iov[i].iov_base) + off;
			int n = count32(iov[i].iov_len - off);
			ERR_clear_error();
			int r = Write ? SSL_write(st->ssl, p, n)
			              : SSL_read(st->ssl, p, n);
			ssl_error_apply(s, r);
			// Bytes already moved are reported before the failure. With entries of 100 and 50
			// bytes and the second one blocked, the result is 100 while err is already RETRY and
			// interest is set.
			if (r <= 0)
				return done > 0 ? (ssize_t)done : -1;
			off += (size_t)r;
			done += (size_t)r;
		}
	}
	return (ssize_t)done;
}

static ssize_t
ssl_readv(rvl_stream_t *s, const struct iovec *iov, int count)
{
	return ssl_vector<false>(s, iov, count);
}

static ssize_t
ssl_writev(rvl_stream_t *s, const struct iovec *iov, int count)
{
	return ssl_vector<true>(s, iov, count);
}

// A close that would have to wait for the peer's answer reports ERROR, not
// RETRY: the connection is destroyed right after anyway.
static bool
ssl_close(rvl_stream_t *s)
{
	auto *st = static_cast<stream_impl_ssl_state *>(s->closure);

	if (st == nullptr) {
		s->err = RVL_STREAM_E_OK;
		return true;
	}
	// With no notification sent or received yet, the first call sends ours; 0 means sent but not
	// answered, and the code goes on to look for the answer below. If one side has already spoken,
	// that second call is enough.
	if ((SSL_get_shutdown(st->ssl) &
	        (SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN)) == 0) {
		s->interest = RVL_STREAM_I_NEEDS_NONE;
		ERR_clear_error();
		int r = SSL_shutdown(st->ssl);
		if (r == 1) {
			s->err = RVL_STREAM_E_OK;
			return true;
		}
		if (r < 0) {
			ssl_error_apply(s, r);
			// Overrides a RETRY that ssl_error_apply may have set.
			s->err = RVL_STREAM_E_ERROR;
			return false;
		}
	}
	s->interest = RVL_STREAM_I_NEEDS_NONE;
	ERR_clear_error();
	int r = SSL_shutdown(st->ssl);
	if (r == 1) {
		s->err = RVL_STREAM_E_OK;
		return true;
	}
	// Leaves no error behind for the next connection on this thread.
	ERR_clear_error();
	s->err = RVL_STREAM_E_ERROR;
	return false;
}

// Same order rule as for the raw table: the two vectored functions can be swapped without a
// compile error.
const rvl_stream_impl stream_impl_ssl = {
    ssl_init,
    ssl_deinit,
    ssl_ctl,
    ssl_read,
    ssl_readv,
    ssl_write,
    ssl_writev,
    ssl_close,
};
