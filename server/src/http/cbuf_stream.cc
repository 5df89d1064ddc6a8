// Character buffers read from and written to byte streams. Built with the
// network core, which owns the streams.
#include "base/cbuf.h"

#include "base/invariant.h"
#include "http/stream.h"

// RETRY and CLOSED leave the error text alone: the caller asks the stream.
static ssize_t
stream_failed(rvl_stream_t *sw, rvl_cbuf_t *buffer)
{
	switch (rvl_stream_error_get(sw)) {
	case RVL_STREAM_E_RETRY:
	case RVL_STREAM_E_CLOSED:
		return -1;
	case RVL_STREAM_E_ERROR:
		buffer->error = rvl_stream_last_errorstr_get(sw);
		return -1;
	default:
		rvl_invariant_failed(
		    "impossible stream error code", __FILE__, __LINE__);
	}
}

ssize_t
rvl_cbuf_stream_read(rvl_stream_t *sw, rvl_cbuf_t *buffer, size_t n_bytes)
{
	rvl_assert(!rvl_cbuf_frozen(buffer));
	rvl_assert(buffer->cursor.write <= buffer->capacity);
	size_t space = buffer->capacity - buffer->cursor.write;
	size_t want = n_bytes == 0 || n_bytes > space ? space : n_bytes;
	for (;;) {
		ssize_t r = rvl_stream_read(
		    sw, buffer->payload + buffer->cursor.write, want);
		if (r >= 0) {
			buffer->cursor.write += (size_t)r;
			return r;
		}
		if (rvl_stream_error_get(sw) == RVL_STREAM_E_INTERRUPTED)
			continue;
		return stream_failed(sw, buffer);
	}
}

ssize_t
rvl_cbuf_stream_write(rvl_stream_t *sw, rvl_cbuf_t *buffer, size_t n_bytes)
{
	size_t unread = rvl_cbuf_length(buffer);
	size_t want = n_bytes == 0 || n_bytes > unread ? unread : n_bytes;
	for (;;) {
		ssize_t r =
		    rvl_stream_write(sw, rvl_cbuf_memory(buffer, NULL), want);
		if (r >= 0) {
			rvl_cbuf_drain(buffer, (size_t)r);
			return r;
		}
		if (rvl_stream_error_get(sw) == RVL_STREAM_E_INTERRUPTED)
			continue;
		return stream_failed(sw, buffer);
	}
}
