#pragma once
// A growable byte buffer, reallocated in place and always NUL-terminated.
// Operations that may grow it return its new address, or NULL when memory
// is exhausted (the old buffer is then still valid and still the caller's).

#include <stddef.h>

typedef struct qf_buf {
	size_t size;
	size_t capacity;
	char payload[]; // capacity + 1 bytes; payload[size] == 0
} qf_buf;

qf_buf *qf_buf_create_capacity(size_t capacity);
qf_buf *qf_buf_create(void);
void qf_buf_destroy(qf_buf *buf);
qf_buf *qf_buf_reserve(qf_buf *buf, size_t capacity);
qf_buf *qf_buf_resize(qf_buf *buf, size_t new_size);
qf_buf *qf_buf_append_mem(qf_buf *buf, const void *mem, size_t size);
qf_buf *qf_buf_appendf(qf_buf *buf, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
