// Byte-string routines that need no run-time library; the ELF section lookups
// compare names with them in place, without copying.
#ifndef DUMPKIT_COMMON_LINUX_LINUX_LIBC_SUPPORT_H_
#define DUMPKIT_COMMON_LINUX_LINUX_LIBC_SUPPORT_H_

#include <cstddef>

extern "C" {

size_t my_strlen(const char *s);
// Compare bytes as signed 8-bit values; return -1, 0 or 1.
int my_strcmp(const char *a, const char *b);
int my_strncmp(const char *a, const char *b, size_t len);
void my_memset(void *ip, char c, size_t len);

}  // extern "C"

#endif  // DUMPKIT_COMMON_LINUX_LINUX_LIBC_SUPPORT_H_
