// Byte-string routines that need no run-time library; the ELF section lookups
// compare names with them in place, without copying.
#pragma once

#include <cstddef>

extern "C" {

size_t my_strlen(const char *s);
// Compare bytes as signed 8-bit values; return -1, 0 or 1.
int my_strcmp(const char *a, const char *b);
int my_strncmp(const char *a, const char *b, size_t len);
void my_memset(void *ip, char c, size_t len);

} // extern "C"
