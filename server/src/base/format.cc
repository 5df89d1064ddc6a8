/*
 * Appends formatted text to a buffer piece by piece, with the cursor and the remaining space
 * carried between calls in *bufp and *resid. The two variadic forms hand their arguments to
 * rvl_vsnprintf, and one of them aborts on failure.
 */
#include "base/format.h"

#include <errno.h>
#include <stdio.h>

#include "base/invariant.h"
#include "base/log.h"

bool
rvl_vsnprintf(char **bufp, uint32_t *resid, rvl_error_t *error, const char *fmt,
    va_list ap)
{
	rvl_assert(fmt != NULL && fmt[0] != '\0');
	if (*resid == 0)
		return rvl_error_set(error, rvl_strerror(EOVERFLOW), EOVERFLOW);
	int n = vsnprintf(*bufp, *resid, fmt, ap);
	if (n < 0)
		return rvl_error_set(error, "unknown printing error", EINVAL);
	// The NUL needs a byte too, so equality is a failure: with 8 bytes left, 7 characters fit and
	// leave 1, while 8 do not. A success therefore never brings *resid down to 0. The negative
	// case has to be tested earlier, as the cast would hide it.
	if ((uint32_t)n >= *resid)
		return rvl_error_set(error, rvl_strerror(EOVERFLOW), EOVERFLOW);
	*bufp += n;
	*resid -= (uint32_t)n;
	return true;
}

bool
rvl_snprintf(
    char **bufp, uint32_t *resid, rvl_error_t *error, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	bool r = rvl_vsnprintf(bufp, resid, error, fmt, ap);
	va_end(ap);
	return r;
}

bool
rvl_xsnprintf(
    char **bufp, uint32_t *resid, rvl_error_t *error, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	bool r = rvl_vsnprintf(bufp, resid, error, fmt, ap);
	va_end(ap);
	// For callers that have sized the buffer beforehand, so that running out of space is a
	// programming error.
	rvl_assert(r == true);
	return r;
}
