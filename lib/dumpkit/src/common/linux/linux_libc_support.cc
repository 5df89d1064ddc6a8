/*
 * Freestanding byte loops that keep no state and call nothing, so each one depends on its
 * arguments alone.
 */
#include "common/linux/linux_libc_support.h"

extern "C" {

size_t
my_strlen(const char *s)
{
	size_t len = 0;
	while (s[len])
		len++;
	return len;
}

int
my_strcmp(const char *a, const char *b)
{
	for (;;) {
		signed char ca = static_cast<signed char>(*a++);
		signed char cb = static_cast<signed char>(*b++);
		if (ca < cb)
			return -1;
		if (ca > cb)
			return 1;
		if (ca == 0)
			return 0;
	}
}

int
my_strncmp(const char *a, const char *b, size_t len)
{
	// A len of 0 returns 0 without touching either pointer, and a NUL in both strings ends the
	// loop before len runs out.
	while (len--) {
		signed char ca = static_cast<signed char>(*a++);
		signed char cb = static_cast<signed char>(*b++);
		if (ca < cb)
			return -1;
		if (ca > cb)
			return 1;
		if (ca == 0)
			return 0;
	}
	return 0;
}

void
my_memset(void *ip, char c, size_t len)
{
	char *p = static_cast<char *>(ip);
	while (len--)
		*p++ = c;
}

} // extern "C"
