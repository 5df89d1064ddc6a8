/*
 * Keeps header and bytes in one heap block. Appends work out the new size, go through resize and
 * reserve to obtain room and the terminator, and then fill the gap, so the growth policy sits in
 * reserve alone.
 */
#include "qf/buf.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qf_assert.h"

#define QF_BUF_MIN_GROWTH 16

qf_buf *
qf_buf_create_capacity(size_t capacity)
{
	if (capacity > SIZE_MAX - sizeof(qf_buf) - 1)
		return NULL;
	qf_buf *buf =
	    static_cast<qf_buf *>(malloc(sizeof(qf_buf) + capacity + 1));
	if (buf == NULL)
		return NULL;
	buf->size = 0;
	buf->capacity = capacity;
	buf->payload[0] = '\0';
	return buf;
}

qf_buf *
qf_buf_create(void)
{
	return qf_buf_create_capacity(16);
}

void
qf_buf_destroy(qf_buf *buf)
{
	free(buf);
}

qf_buf *
qf_buf_reserve(qf_buf *buf, size_t capacity)
{
	if (capacity <= buf->capacity)
		return buf;
	if (capacity > SIZE_MAX / 2 - sizeof(qf_buf))
		return NULL;
	// Grows by half, but by at least 16 bytes: from 16, a request for 40 goes to 32 and then 48.
	// The limit above keeps these sums from wrapping.
	size_t grown = buf->capacity;
	while (grown < capacity) {
		size_t step = grown / 2;
		grown += step < QF_BUF_MIN_GROWTH ? QF_BUF_MIN_GROWTH : step;
	}
	qf_buf *r =
	    static_cast<qf_buf *>(realloc(buf, sizeof(qf_buf) + grown + 1));
	if (r == NULL)
		return NULL;
	r->capacity = grown;
	return r;
}

qf_buf *
qf_buf_resize(qf_buf *buf, size_t new_size)
{
	qf_buf *r = qf_buf_reserve(buf, new_size);
	if (r == NULL)
		return NULL;
	r->size = new_size;
	r->payload[new_size] = '\0';
	return r;
}

// The source must not lie inside buf itself, because growing may move the block before the copy.
qf_buf *
qf_buf_append_mem(qf_buf *buf, const void *mem, size_t size)
{
	size_t old = buf->size;
	if (size > SIZE_MAX - old)
		return NULL;
	qf_buf *r = qf_buf_resize(buf, old + size);
	if (r == NULL)
		return NULL;
	if (size > 0)
		memcpy(r->payload + old, mem, size);
	return r;
}

qf_buf *
qf_buf_appendf(qf_buf *buf, const char *format, ...)
{
	va_list ap;

	QF_ASSERT(buf->capacity > 0);
	va_start(ap, format);
	// The first pass only measures. Formatting consumes the argument list, so it is started anew
	// for the second.
	int len = vsnprintf(NULL, 0, format, ap);
	va_end(ap);
	QF_ASSERT(len >= 0);

	size_t old = buf->size;
	qf_buf *r = qf_buf_resize(buf, old + (size_t)len);
	if (r == NULL)
		return NULL;
	va_start(ap, format);
	int again = vsnprintf(r->payload + old, (size_t)len + 1, format, ap);
	va_end(ap);
	QF_ASSERT(again == len);
	return r;
}
