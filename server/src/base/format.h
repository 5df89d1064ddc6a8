#pragma once
// Bounded formatting into a caller's buffer with a moving cursor.

#include <stdarg.h>
#include <stdint.h>

#include "base/error.h"

// Formats at *bufp within *resid bytes. On success the cursor moves past the
// text and *resid shrinks by its length (the NUL stays in the buffer). When
// the text does not fit, the truncated text is left, cursor and space are
// unchanged, and the error is EOVERFLOW.
bool rvl_vsnprintf(char **bufp, uint32_t *resid, rvl_error_t *error,
    const char *fmt, va_list ap) __attribute__((format(printf, 4, 0)));
bool rvl_snprintf(char **bufp, uint32_t *resid, rvl_error_t *error,
    const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// As rvl_snprintf; failure aborts.
bool rvl_xsnprintf(char **bufp, uint32_t *resid, rvl_error_t *error,
    const char *fmt, ...) __attribute__((format(printf, 4, 5)));
