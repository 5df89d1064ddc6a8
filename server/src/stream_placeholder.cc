// PLACEHOLDER until the HTTP server's byte streams land: no stream exists
// yet, so every operation is refused. Kept in a file of its own so that a
// test (or the real implementation) defining these symbols replaces it.
#include "stream.h"

ssize_t
rvl_stream_read(rvl_stream_t *, void *, size_t)
{
	return -1;
}

ssize_t
rvl_stream_write(rvl_stream_t *, const void *, size_t)
{
	return -1;
}

rvl_stream_err_t
rvl_stream_error_get(rvl_stream_t *)
{
	return RVL_STREAM_E_UNSUPPORTED;
}

const char *
rvl_stream_last_errorstr_get(rvl_stream_t *)
{
	return "no stream";
}
