#pragma once
// Byte streams: the non-blocking transport under every server connection,
// raw (system calls on the descriptor) or TLS (OpenSSL over it). Every
// operation leaves its outcome in `err` and the readiness it waits for in
// `interest`, so the caller knows whether to retry at once, wait, or give
// up. A stream never closes its descriptor: the connection's event does.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

typedef enum {
	RVL_STREAM_E_OK = 0,
	RVL_STREAM_E_RETRY = 1,       // would block: wait for `interest`
	RVL_STREAM_E_INTERRUPTED = 2, // repeat at once
	RVL_STREAM_E_ERROR = 3,       // fatal for the connection; text kept
	RVL_STREAM_E_UNSUPPORTED = 4,
	RVL_STREAM_E_CLOSED = 5, // the peer closed in order
} rvl_stream_err_t;
typedef rvl_stream_err_t rvl_stream_err;

#define RVL_STREAM_S_NONE 0u
#define RVL_STREAM_S_CLOSED 1u
#define RVL_STREAM_S_NEEDS_ERRNO_RENDER 2u

#define RVL_STREAM_I_NEEDS_NONE 0u
#define RVL_STREAM_I_NEEDS_READABLE 1u
#define RVL_STREAM_I_NEEDS_WRITABLE 2u

// Control commands of the TLS implementation.
#define RVL_STREAM_SSL_C_SETACCEPT 0
#define RVL_STREAM_SSL_C_SETCONNECT 1

#define RVL_STREAM_ERRSTR_LEN 512

typedef struct rvl_stream rvl_stream_t;
struct rvl_io_event;

typedef struct rvl_stream_impl {
	bool (*do_init)(rvl_stream_t *, void *init_closure);
	void (*do_deinit)(rvl_stream_t *);
	bool (*do_ctl)(rvl_stream_t *, int command, void *argument);
	ssize_t (*do_read)(rvl_stream_t *, void *, size_t);
	ssize_t (*do_readv)(rvl_stream_t *, const struct iovec *, int);
	ssize_t (*do_write)(rvl_stream_t *, const void *, size_t);
	ssize_t (*do_writev)(rvl_stream_t *, const struct iovec *, int);
	bool (*do_close)(rvl_stream_t *);
} rvl_stream_impl;

struct rvl_stream {
	rvl_stream_impl impl;
	int fd;
	uint32_t flags;
	rvl_stream_err_t err;
	uint32_t interest;
	int sys_errno;
	size_t errstr_len;
	void *closure;
	char errstr[RVL_STREAM_ERRSTR_LEN];
};

extern const rvl_stream_impl stream_impl_raw;
extern const rvl_stream_impl stream_impl_ssl;

rvl_stream_t *rvl_stream_raw_create(void);
rvl_stream_t *rvl_stream_ssl_create(void);
// A stream inside its owner's record (a connection's): made in place, and
// ended by rvl_stream_teardown, which closes it as destroy does but frees
// nothing.
void rvl_stream_setup(rvl_stream_t *stream, bool ssl);
void rvl_stream_teardown(rvl_stream_t *stream);
bool rvl_stream_init(rvl_stream_t *stream, int fd, void *init_closure);
bool rvl_stream_ctl(rvl_stream_t *stream, int command, void *argument);
ssize_t rvl_stream_read(rvl_stream_t *stream, void *buffer, size_t length);
ssize_t rvl_stream_write(rvl_stream_t *stream, const void *data, size_t length);
ssize_t rvl_stream_readv(
    rvl_stream_t *stream, const struct iovec *iov, int count);
ssize_t rvl_stream_writev(
    rvl_stream_t *stream, const struct iovec *iov, int count);
bool rvl_stream_close(rvl_stream_t *stream);
void rvl_stream_destroy(rvl_stream_t *stream);
rvl_stream_err_t rvl_stream_error_get(rvl_stream_t *stream);
// Clears the readiness the stream waits for from the event's pending mask,
// so the loop calls the handler again only on new readiness of that kind.
void rvl_stream_event_mask(struct rvl_io_event *event, rvl_stream_t *stream);
const char *rvl_stream_last_errorstr_get(rvl_stream_t *stream);

// Shared by the implementations.
void stream_errno_store(rvl_stream_t *stream, uint32_t interest);
void stream_custom_error_store(rvl_stream_t *stream, const char *text);
size_t stream_iov_total(const struct iovec *iov, int count);
