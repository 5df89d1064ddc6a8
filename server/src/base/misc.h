#pragma once
// Small string, number, flag-word, clock and whole-file helpers.

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"

// Pointer past leading white space; NULL stays NULL.
char *rvl_ltrim(char *s);
// Copies min(len, strlen(src)) characters and a NUL after them, so dst needs
// len + 1 bytes. Returns strlen(src): a larger value means truncation.
size_t rvl_strncpy(char *dst, size_t len, const char *src);
// Last occurrence of substr in str; *lenp (optional) receives strlen(str).
char *rvl_strrstr(const char *str, const char *substr, size_t *lenp);
// Whether token is a whole item of the delimited list.
bool rvl_string_token_exists(const char *list, const char *token, char delim);
// Past the last '/' and then the last '\\'; a trailing separator is ignored.
const char *rvl_basename(const char *path);

// Strict conversions; the result is stored only on success. The unsigned
// forms refuse trailing characters; rvl_misc_strtol allows them but needs a
// digit.
bool rvl_misc_strtoul(unsigned long *out, const char *str, int base);
bool rvl_misc_strtoull(unsigned long long *out, const char *str, int base);
bool rvl_misc_strtol(long *out, const char *str, int base);

// Atomically sets the bits when none of them is set yet.
bool rvl_uint_flags_set(unsigned int *dst, unsigned int flags);
// Atomically clears the bits when any of them is set.
bool rvl_uint_flags_unset(unsigned int *dst, unsigned int flags);

const char *rvl_version(void);
long rvl_sysconf(int name);
// Coarse monotonic milliseconds, for ages and intervals.
uint64_t rvl_msec_since_epoch(void);
// The value of a hexadecimal digit of either case; -1 for any other byte.
int rvl_hex_value(char c);

// Precise monotonic milliseconds, for deadlines.
int64_t rvl_monotonic_ms(void);

// Writes all len bytes, continuing short and interrupted writes; false (with
// errno set, or 0 for a write of nothing) when the descriptor takes no more.
bool rvl_write_exact(int fd, const void *src, size_t len);

// Reads a whole file into a new NUL-terminated buffer of its size plus one.
bool rvl_file_as_array(char **astr, size_t *astr_len, const char *filename);
// Creates or truncates respath (mode 0600) holding data gzip-compressed.
bool rvl_write_compressed_string_to_file(
    const char *respath, const void *data, size_t size, rvl_error_t *e);
