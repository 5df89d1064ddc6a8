#pragma once
// Byte streams over plain or TLS sockets, as the HTTP server provides them.
// Character buffers read and write through these four operations.

#include <stddef.h>
#include <sys/types.h>

typedef enum {
	RVL_STREAM_E_OK = 0,
	RVL_STREAM_E_RETRY = 1,       // would block; retry when ready
	RVL_STREAM_E_INTERRUPTED = 2, // repeat at once
	RVL_STREAM_E_ERROR = 3,       // a system error; its text is kept
	RVL_STREAM_E_UNSUPPORTED = 4,
	RVL_STREAM_E_CLOSED = 5,      // the peer closed the connection
} rvl_stream_err_t;

typedef struct rvl_stream rvl_stream_t;

ssize_t rvl_stream_read(rvl_stream_t *stream, void *buffer, size_t length);
ssize_t rvl_stream_write(rvl_stream_t *stream, const void *data,
    size_t length);
rvl_stream_err_t rvl_stream_error_get(rvl_stream_t *stream);
const char *rvl_stream_last_errorstr_get(rvl_stream_t *stream);
