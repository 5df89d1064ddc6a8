/*
 * Gathers independent helpers that keep no state between calls: string searches that return
 * pointers into the caller's text, checked number parsing, lock-free updates of flag words,
 * clocks, and reading or writing whole files. Failures come back as false, NULL or -1, and the
 * parsers and the file reader leave their outputs untouched then.
 */
#include "base/misc.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/invariant.h"
#include "base/log.h"

#define RVL_VERSION "1.41.22"

char *
rvl_ltrim(char *s)
{
	if (s == NULL)
		return NULL;
	// The cast matters: isspace is undefined for negative char values. The NUL is not white space,
	// so it ends the loop.
	while (isspace((unsigned char)*s))
		s++;
	return s;
}

size_t
rvl_strncpy(char *dst, size_t len, const char *src)
{
	size_t n = strlen(src);
	size_t copy = n < len ? n : len;
	memcpy(dst, src, copy);
	dst[copy] = '\0';
	return n;
}

char *
rvl_strrstr(const char *str, const char *substr, size_t *lenp)
{
	size_t len = strlen(str);
	size_t sublen = strlen(substr);

	if (lenp != NULL)
		*lenp = len;
	if (len == 0 || sublen == 0 || len < sublen)
		return NULL;
	// Goes from the last possible position down to 0: for "ab" in "abcab" it starts at 3 and
	// matches at once. Testing before the decrement lets the unsigned i reach 0 and still end the
	// loop.
	for (size_t i = len - sublen + 1; i-- > 0;) {
		if (memcmp(str + i, substr, sublen) == 0)
			return const_cast<char *>(str + i);
	}
	return NULL;
}

bool
rvl_string_token_exists(const char *list, const char *token, char delim)
{
	size_t tlen = strlen(token);
	const char *p = list;

	for (;;) {
		const char *end = strchr(p, delim);
		size_t ilen = end != NULL ? (size_t)(end - p) : strlen(p);
		// Comparing lengths first keeps "ab" from matching the item "abc". An empty token matches
		// an empty item, as in "a,,b".
		if (ilen == tlen && memcmp(p, token, tlen) == 0)
			return true;
		if (end == NULL)
			return false;
		p = end + 1;
	}
}

// The text after the last `sep` of the `len` bytes at `path` (all of it
// without one); a separator at the very end does not count.
static const char *
past_last(const char *path, size_t len, char sep)
{
	if (len > 0 && path[len - 1] == sep)
		len--;
	const void *at = memrchr(path, sep, len);
	return at != NULL ? static_cast<const char *>(at) + 1 : path;
}

const char *
rvl_basename(const char *path)
{
	size_t len = strlen(path);
	// The result points into path, so a trailing separator is passed over in the search but stays
	// in the text: "/a/b/" gives "b/".
	const char *r = past_last(path, len, '/');
	return past_last(r, len - (size_t)(r - path), '\\');
}

bool
rvl_misc_strtoul(unsigned long *out, const char *str, int base)
{
	char *end;
	// Cleared first because strtoul reports overflow through errno and leaves it alone on success.
	errno = 0;
	unsigned long v = strtoul(str, &end, base);
	if (errno != 0 || *end != '\0')
		return false;
	*out = v;
	return true;
}

bool
rvl_misc_strtoull(unsigned long long *out, const char *str, int base)
{
	char *end;
	errno = 0;
	unsigned long long v = strtoull(str, &end, base);
	if (errno != 0 || *end != '\0')
		return false;
	*out = v;
	return true;
}

bool
rvl_misc_strtol(long *out, const char *str, int base)
{
	char *end;
	errno = 0;
	long v = strtol(str, &end, base);
	// Trailing text is accepted, so "12ms" stores 12; no digits at all leaves end at str and
	// fails.
	if (errno != 0 || end == str)
		return false;
	*out = v;
	return true;
}

bool
rvl_uint_flags_set(unsigned int *dst, unsigned int flags)
{
	unsigned int cur = __atomic_load_n(dst, __ATOMIC_RELAXED);
	do {
		// A failed exchange reloads cur, so this test runs again on the newest value. One
		// overlapping bit refuses the whole request: 1 with flags 3 fails, while 1 with flags 2
		// becomes 3.
		if (cur & flags)
			return false;
	} while (!__atomic_compare_exchange_n(
	    dst, &cur, cur | flags, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	return true;
}

bool
rvl_uint_flags_unset(unsigned int *dst, unsigned int flags)
{
	unsigned int cur = __atomic_load_n(dst, __ATOMIC_RELAXED);
	do {
		// One matching bit is enough, and then all of flags is cleared: 5 with flags 6 becomes 1.
		if (!(cur & flags))
			return false;
	} while (!__atomic_compare_exchange_n(dst, &cur, cur & ~flags, false,
	    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	return true;
}

const char *
rvl_version(void)
{
	return RVL_VERSION;
}

long
rvl_sysconf(int name)
{
	long r = sysconf(name);
	if (r == -1 && name == _SC_PAGESIZE)
		return 4096;
	return r;
}

uint64_t
rvl_msec_since_epoch(void)
{
	struct timespec ts;
	// Counts from the monotonic clock's own start, so the result is no calendar time and compares
	// only with other values of this clock.
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

int
rvl_hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

int64_t
rvl_monotonic_ms(void)
{
	struct timespec ts;

	rvl_assert(clock_gettime(CLOCK_MONOTONIC, &ts) == 0);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool
rvl_write_exact(int fd, const void *src, size_t len)
{
	const char *p = static_cast<const char *>(src);

	while (len > 0) {
		ssize_t w = write(fd, p, len);
		if (w < 0 && errno == EINTR)
			continue;
		// A write of nothing ends the loop too, which would otherwise spin.
		if (w <= 0)
			return false;
		p += w;
		len -= (size_t)w;
	}
	return true;
}

bool
rvl_file_as_array(char **astr, size_t *astr_len, const char *filename)
{
	FILE *f = fopen(filename, "rb");
	if (f == NULL)
		return false;
	bool ok = false;
	char *buf = NULL;
	long size;
	// The size comes from seeking, so a pipe fails here. An empty file succeeds with a buffer
	// holding just the NUL, and a file that shrinks before the read fails.
	if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 &&
	    fseek(f, 0, SEEK_SET) == 0) {
		buf = static_cast<char *>(malloc((size_t)size + 1));
		if (buf != NULL &&
		    fread(buf, 1, (size_t)size, f) == (size_t)size) {
			buf[size] = '\0';
			*astr = buf;
			if (astr_len != NULL)
				*astr_len = (size_t)size;
			ok = true;
		}
	}
	if (!ok)
		free(buf);
	fclose(f);
	return ok;
}

bool
rvl_write_compressed_string_to_file(
    const char *respath, const void *data, size_t size, rvl_error_t *e)
{
	int fd = open(respath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_TRUNC | O_CLOEXEC, 0600);
	if (fd == -1)
		return rvl_error_set(e, rvl_strerror(errno), errno);
	ssize_t r = rvl_io_fd_write_gz(fd, data, size);
	rvl_io_fd_close(fd);
	// A result of 0 counts as failure too, and the partial file is removed.
	if (r <= 0) {
		unlink(respath);
		return rvl_error_set(e, "error writing gzip file", 0);
	}
	return true;
}
