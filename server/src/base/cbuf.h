#pragma once
// The server's growable character buffer: one heap block holding a header
// and the payload, with a read cursor and a write cursor. Operations that
// may grow it take the address of the owner's pointer and replace it when
// the block moves.

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "http/stream.h"

struct qf_json_writer;

#define RVL_CBUF_DEFAULT_SIZE 4040 // with the header, about one page
#define RVL_CBUF_F_FROZEN 0x1u

struct rvl_cbuf {
	struct {
		size_t read;
		size_t write;
	} cursor;
	// Last failure of a read or write: a literal or an rvl_strerror()
	// text of this thread. Not owned.
	const char *error;
	size_t capacity;
	uint32_t flags;
	char payload[];
};
typedef struct rvl_cbuf rvl_cbuf_t;

rvl_cbuf_t *rvl_cbuf_create(size_t bytes);
void rvl_cbuf_destroy(rvl_cbuf_t *buffer);
rvl_cbuf_t *rvl_cbuf_create_printf(size_t size_hint, int *lenp, const char *fmt,
    ...) __attribute__((format(printf, 3, 4)));

size_t rvl_cbuf_length(const rvl_cbuf_t *buffer);
char *rvl_cbuf_memory(rvl_cbuf_t *buffer, size_t *size);
bool rvl_cbuf_frozen(const rvl_cbuf_t *buffer);

bool rvl_cbuf_reserve(rvl_cbuf_t **b, size_t reserve);
bool rvl_cbuf_append(rvl_cbuf_t **b, const void *value, size_t n_bytes);
int rvl_cbuf_vprintf(rvl_cbuf_t **b, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
int rvl_cbuf_printf(rvl_cbuf_t **b, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

void rvl_cbuf_drain(rvl_cbuf_t *buffer, size_t bytes);
void rvl_cbuf_reset(rvl_cbuf_t *buffer, void *pointer);
size_t rvl_cbuf_fread(void *ptr, size_t size, size_t nmemb, void *buffer);

void rvl_cbuf_freeze(rvl_cbuf_t *buffer);
void rvl_cbuf_unfreeze(rvl_cbuf_t *buffer);

ssize_t rvl_cbuf_read(int fd, rvl_cbuf_t **b, size_t n_bytes);
ssize_t rvl_cbuf_pread(int fd, rvl_cbuf_t **b, size_t len, off_t off);
ssize_t rvl_cbuf_write(int fd, rvl_cbuf_t *buffer, int bytes);

ssize_t rvl_cbuf_stream_read(
    rvl_stream_t *sw, rvl_cbuf_t *buffer, size_t n_bytes);
ssize_t rvl_cbuf_stream_write(
    rvl_stream_t *sw, rvl_cbuf_t *buffer, size_t n_bytes);

// A JSON writer whose sink appends to *cbufp; the caller keeps the buffer
// and frees the writer with qf_json_destroy.
struct qf_json_writer *rvl_cbuf_json_writer(
    rvl_cbuf_t **cbufp, size_t max_levels, int indent, bool assert_on);
