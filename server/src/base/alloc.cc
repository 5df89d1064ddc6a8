/*
 * Wraps the C allocation calls with two ways to fail. The x-forms log the calling function and
 * line, passed in by their macros, and abort, so their callers need no NULL check; rvl_memdup and
 * the printf forms assert instead. The realloc pair reports through an error record and leaves the
 * old block with its owner.
 */
#include "base/alloc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/invariant.h"
#include "base/log.h"

[[noreturn]] static void
out_of_memory(const char *function, int line)
{
	rvl_log_held_write();
	rvl_log(RVL_LOG_EMERG, "Ending: out of memory at %s:%d.\n", function,
	    line);
	abort();
}

void *
_rvl_xmalloc(size_t size, const char *function, int line)
{
	void *r = malloc(size);
	if (r == NULL)
		out_of_memory(function, line);
	return r;
}

void *
_rvl_xcalloc(size_t nmemb, size_t size, const char *function, int line)
{
	// calloc also returns NULL when nmemb * size overflows, so an impossible count ends the
	// process here instead of giving a short block.
	void *r = calloc(nmemb, size);
	if (r == NULL)
		out_of_memory(function, line);
	return r;
}

char *
_rvl_xstrdup(const char *str, const char *function, int line)
{
	char *r = strdup(str);
	if (r == NULL)
		out_of_memory(function, line);
	return r;
}

char *
_rvl_xstrndup(const char *str, size_t n, const char *function, int line)
{
	char *r = strndup(str, n);
	if (r == NULL)
		out_of_memory(function, line);
	return r;
}

void *
rvl_memdup(const void *s, size_t n)
{
	void *r = malloc(n);
	rvl_assert(r != ((void *)0));
	memcpy(r, s, n);
	return r;
}

int
rvl_xvasprintf(char **strp, const char *fmt, va_list ap)
{
	int r = vasprintf(strp, fmt, ap);
	rvl_assert(r != -1);
	return r;
}

int
rvl_xasprintf(char **strp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = rvl_xvasprintf(strp, fmt, ap);
	va_end(ap);
	return r;
}

bool
rvl_realloc(void **ptr, size_t tgt_len, rvl_error_t *error)
{
	void *r = realloc(*ptr, tgt_len);
	// For a target of 0 realloc may free the block and return NULL; that counts as success, and
	// *ptr becomes NULL.
	if (r == NULL && tgt_len != 0)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	*ptr = r;
	return true;
}

bool
rvl_crealloc(void **ptr, size_t prev_len, size_t tgt_len, rvl_error_t *error)
{
	if (!rvl_realloc(ptr, tgt_len, error))
		return false;
	// Growing from 16 to 24 bytes clears bytes 16 to 23. Shrinking clears nothing, so a NULL left
	// by a target of 0 is not touched.
	if (tgt_len > prev_len)
		memset(static_cast<char *>(*ptr) + prev_len, 0,
		    tgt_len - prev_len);
	return true;
}
