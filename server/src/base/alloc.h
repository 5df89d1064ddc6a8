#pragma once
// Allocation wrappers. The x-forms abort the process when memory runs out;
// rvl_realloc and rvl_crealloc fail softly through an error record.

#include <stdarg.h>
#include <stddef.h>

#include "base/error.h"

void *_rvl_xmalloc(size_t size, const char *function, int line);
void *_rvl_xcalloc(size_t nmemb, size_t size, const char *function, int line);
char *_rvl_xstrdup(const char *str, const char *function, int line);
char *_rvl_xstrndup(const char *str, size_t n, const char *function, int line);

#define rvl_xmalloc(SIZE) _rvl_xmalloc((SIZE), __func__, __LINE__)
#define rvl_xcalloc(NMEMB, SIZE) \
	_rvl_xcalloc((NMEMB), (SIZE), __func__, __LINE__)
#define rvl_xstrdup(STR) _rvl_xstrdup((STR), __func__, __LINE__)
#define rvl_xstrndup(STR, N) _rvl_xstrndup((STR), (N), __func__, __LINE__)

void *rvl_memdup(const void *s, size_t n);
int rvl_xvasprintf(char **strp, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
int rvl_xasprintf(char **strp, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Resizes *ptr to tgt_len bytes; on failure *ptr is unchanged.
bool rvl_realloc(void **ptr, size_t tgt_len, rvl_error_t *error);
// As rvl_realloc, zeroing the bytes from prev_len to tgt_len when growing.
bool rvl_crealloc(
    void **ptr, size_t prev_len, size_t tgt_len, rvl_error_t *error);
