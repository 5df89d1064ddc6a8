// The stream operations and the raw implementation.
#include "http/stream.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/io/io.h"
#include "base/log.h"

// Sends each stream operation through a table of functions copied into the stream, so callers
// treat raw and TLS transport alike. A stream is set up, bound to a descriptor by init, used,
// closed and torn down; teardown closes it first if that has not succeeded yet. Outcomes are left
// in err and interest, which the caller turns into an event mask. A system error is kept as a
// number and becomes text on request. The raw implementation at the end maps plain system calls
// onto these rules.
static void
stream_setup(rvl_stream_t *s, const rvl_stream_impl *impl)
{
	// Clearing the closure matters: the TLS init refuses a stream that already has one.
	memset(s, 0, sizeof *s);
	s->impl = *impl;
	// Zero is a valid descriptor, so -1 stands for none.
	s->fd = -1;
	s->errstr_len = RVL_STREAM_ERRSTR_LEN;
}

static rvl_stream_t *
stream_create(const rvl_stream_impl *impl)
{
	auto *s = static_cast<rvl_stream_t *>(malloc(sizeof(rvl_stream_t)));

	if (s == nullptr)
		return nullptr;
	stream_setup(s, impl);
	return s;
}

void
rvl_stream_setup(rvl_stream_t *stream, bool ssl)
{
	stream_setup(stream, ssl ? &stream_impl_ssl : &stream_impl_raw);
}

rvl_stream_t *
rvl_stream_raw_create(void)
{
	return stream_create(&stream_impl_raw);
}

rvl_stream_t *
rvl_stream_ssl_create(void)
{
	return stream_create(&stream_impl_ssl);
}

bool
rvl_stream_init(rvl_stream_t *stream, int fd, void *init_closure)
{
	// Stored before do_init, because the TLS init hands s->fd to OpenSSL.
	stream->fd = fd;
	return stream->impl.do_init(stream, init_closure);
}

bool
rvl_stream_ctl(rvl_stream_t *stream, int command, void *argument)
{
	return stream->impl.do_ctl(stream, command, argument);
}

ssize_t
rvl_stream_read(rvl_stream_t *stream, void *buffer, size_t length)
{
	return stream->impl.do_read(stream, buffer, length);
}

ssize_t
rvl_stream_write(rvl_stream_t *stream, const void *data, size_t length)
{
	return stream->impl.do_write(stream, data, length);
}

ssize_t
rvl_stream_readv(rvl_stream_t *stream, const struct iovec *iov, int count)
{
	return stream->impl.do_readv(stream, iov, count);
}

ssize_t
rvl_stream_writev(rvl_stream_t *stream, const struct iovec *iov, int count)
{
	return stream->impl.do_writev(stream, iov, count);
}

bool
rvl_stream_close(rvl_stream_t *stream)
{
	if (!stream->impl.do_close(stream))
		return false;
	// Set on success only, so after a failed close teardown tries once more.
	stream->flags |= RVL_STREAM_S_CLOSED;
	return true;
}

void
rvl_stream_teardown(rvl_stream_t *stream)
{
	if ((stream->flags & RVL_STREAM_S_CLOSED) == 0 &&
	    !stream->impl.do_close(stream)) {
		rvl_log(RVL_LOG_DEBUG,
		    "stream [%p] destroyed without having been successfully "
		    "closed.\n",
		    (void *)stream);
	}
	// Runs whether or not the close worked, so the implementation's state is released either way.
	stream->impl.do_deinit(stream);
}

void
rvl_stream_destroy(rvl_stream_t *stream)
{
	if (stream == nullptr)
		return;
	rvl_stream_teardown(stream);
	free(stream);
}

rvl_stream_err_t
rvl_stream_error_get(rvl_stream_t *stream)
{
	return stream->err;
}

void
rvl_stream_event_mask(struct rvl_io_event *event, rvl_stream_t *stream)
{
	// Interest 1 gives the read bit, 2 the write bit, 3 both and 0 an empty mask.
	unsigned int m = 0;

	if (stream->interest & RVL_STREAM_I_NEEDS_READABLE)
		m |= RVL_IO_EVENT_READ;
	if (stream->interest & RVL_STREAM_I_NEEDS_WRITABLE)
		m |= RVL_IO_EVENT_WRITE;
	rvl_io_event_mask(event, m);
}

const char *
rvl_stream_last_errorstr_get(rvl_stream_t *stream)
{
	// Rendering waits until someone asks, so a would-block result costs no text. The flag is then
	// cleared and a second call returns the same string.
	if (stream->flags & RVL_STREAM_S_NEEDS_ERRNO_RENDER) {
		if (stream->errstr[0] != '\0') {
			rvl_log(RVL_LOG_DEBUG,
			    "Overwriting previous error: %s\n", stream->errstr);
		}
		// GNU strerror_r may return a static text instead of filling
		// the buffer.
		const char *t = strerror_r(
		    stream->sys_errno, stream->errstr, stream->errstr_len);
		// When t is the buffer itself the copy must be skipped: snprintf may not read from the
		// memory it writes.
		if (t != stream->errstr)
			snprintf(stream->errstr, stream->errstr_len, "%s", t);
		stream->errstr[stream->errstr_len - 1] = '\0';
		stream->flags &= ~RVL_STREAM_S_NEEDS_ERRNO_RENDER;
	}
	return stream->errstr;
}

// Call it right after the failed system call, before anything else can change errno. On EAGAIN the
// given readiness is added to interest; any other number is fatal and leaves interest alone.
void
stream_errno_store(rvl_stream_t *stream, uint32_t interest)
{
	stream->flags |= RVL_STREAM_S_NEEDS_ERRNO_RENDER;
	stream->sys_errno = errno;
	if (errno == EAGAIN) {
		stream->err = RVL_STREAM_E_RETRY;
		stream->interest |= interest;
	} else {
		stream->err = RVL_STREAM_E_ERROR;
	}
}

void
stream_custom_error_store(rvl_stream_t *stream, const char *text)
{
	// Without this, the next request for the text would overwrite it with an older errno message.
	// err is left to the caller.
	stream->flags &= ~RVL_STREAM_S_NEEDS_ERRNO_RENDER;
	snprintf(stream->errstr, stream->errstr_len, "%s", text);
}

// Raw implementation.

static bool
raw_init(rvl_stream_t *s, void *)
{
	s->err = RVL_STREAM_E_OK;
	return true;
}

static void
raw_deinit(rvl_stream_t *s)
{
	s->err = RVL_STREAM_E_OK;
}

static bool
raw_ctl(rvl_stream_t *s, int, void *)
{
	s->err = RVL_STREAM_E_UNSUPPORTED;
	return false;
}

static ssize_t
raw_read_result(rvl_stream_t *s, ssize_t r)
{
	if (r < 0) {
		stream_errno_store(s, RVL_STREAM_I_NEEDS_READABLE);
		return -1;
	}
	// For a non-empty request, 0 means that the peer has ended the stream.
	if (r == 0) {
		s->err = RVL_STREAM_E_CLOSED;
		return -1;
	}
	s->err = RVL_STREAM_E_OK;
	return r;
}

static ssize_t
raw_write_result(rvl_stream_t *s, ssize_t r)
{
	if (r < 0) {
		stream_errno_store(s, RVL_STREAM_I_NEEDS_WRITABLE);
		return -1;
	}
	s->err = RVL_STREAM_E_OK;
	return r;
}

static ssize_t
raw_read(rvl_stream_t *s, void *buffer, size_t length)
{
	// An empty request must not reach read: its result of 0 would be taken for a closed peer. err
	// keeps its earlier value.
	if (length == 0)
		return 0;
	return raw_read_result(s, read(s->fd, buffer, length));
}

static ssize_t
raw_write(rvl_stream_t *s, const void *buffer, size_t length)
{
	if (length == 0)
		return 0;
	return raw_write_result(s, write(s->fd, buffer, length));
}

size_t
stream_iov_total(const struct iovec *iov, int count)
{
	size_t total = 0;

	for (int i = 0; i < count; i++)
		total += iov[i].iov_len;
	return total;
}

static ssize_t
raw_readv(rvl_stream_t *s, const struct iovec *iov, int count)
{
	// The same guard for vectors: two entries of length 0 also make readv return 0.
	if (count <= 0 || stream_iov_total(iov, count) == 0)
		return 0;
	return raw_read_result(s, readv(s->fd, iov, count));
}

static ssize_t
raw_writev(rvl_stream_t *s, const struct iovec *iov, int count)
{
	if (count <= 0 || stream_iov_total(iov, count) == 0)
		return 0;
	return raw_write_result(s, writev(s->fd, iov, count));
}

static bool
raw_close(rvl_stream_t *s)
{
	s->err = RVL_STREAM_E_OK;
	return true;
}

// The order must follow rvl_stream_impl. do_readv and do_writev have the same type, so swapping
// them would still compile.
const rvl_stream_impl stream_impl_raw = {
    raw_init,
    raw_deinit,
    raw_ctl,
    raw_read,
    raw_readv,
    raw_write,
    raw_writev,
    raw_close,
};
