/*
 * Implements a byte buffer whose header and payload share one heap block. Producers add at the
 * write cursor, consumers take from the read cursor, and the bytes between are the unread content.
 * rvl_cbuf_reserve is where the block grows, so the functions that add data go through it when
 * they need room and must reload the owner's pointer afterwards. Freezing pins the bytes in place:
 * reserving and formatting assert that the buffer is not frozen, and draining then only advances
 * the read cursor.
 */
#include "base/cbuf.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qf/json.h"

#include "base/fd.h"
#include "base/invariant.h"
#include "base/log.h"

#define CBUF_HEADER sizeof(struct rvl_cbuf)
#define CBUF_READ_CHUNK 4096

rvl_cbuf_t *
rvl_cbuf_create(size_t bytes)
{
	if (bytes == 0)
		bytes = RVL_CBUF_DEFAULT_SIZE;
	if (bytes > SIZE_MAX - CBUF_HEADER)
		return NULL;
	// calloc leaves both cursors and the flags at zero and the error at NULL, so only the capacity
	// needs setting.
	rvl_cbuf_t *b =
	    static_cast<rvl_cbuf_t *>(calloc(1, CBUF_HEADER + bytes));
	if (b == NULL)
		return NULL;
	b->capacity = bytes;
	return b;
}

void
rvl_cbuf_destroy(rvl_cbuf_t *buffer)
{
	free(buffer);
}

rvl_cbuf_t *
rvl_cbuf_create_printf(size_t size_hint, int *lenp, const char *fmt, ...)
{
	rvl_cbuf_t *b = rvl_cbuf_create(size_hint);
	if (b == NULL)
		return NULL;
	va_list ap;
	va_start(ap, fmt);
	// Formatting may move the block, so b is passed by address and the moved pointer is the one
	// returned or freed.
	int r = rvl_cbuf_vprintf(&b, fmt, ap);
	va_end(ap);
	*lenp = r;
	if (r == -1) {
		rvl_cbuf_destroy(b);
		return NULL;
	}
	return b;
}

size_t
rvl_cbuf_length(const rvl_cbuf_t *buffer)
{
	return buffer->cursor.write - buffer->cursor.read;
}

char *
rvl_cbuf_memory(rvl_cbuf_t *buffer, size_t *size)
{
	if (size != NULL)
		*size = buffer->cursor.write - buffer->cursor.read;
	// The pointer holds until the next growth or drain, either of which can move the bytes. The
	// content need not end in a NUL.
	return buffer->payload + buffer->cursor.read;
}

bool
rvl_cbuf_frozen(const rvl_cbuf_t *buffer)
{
	return (buffer->flags & RVL_CBUF_F_FROZEN) != 0;
}

bool
rvl_cbuf_reserve(rvl_cbuf_t **b, size_t reserve)
{
	rvl_cbuf_t *buf = *b;

	rvl_assert(!rvl_cbuf_frozen(buf));
	// Room is counted after the write cursor only.
	if (buf->capacity - buf->cursor.write >= reserve)
		return true;
	// Doubles the whole block, header included. With a 40-byte header and capacity 4040, the block
	// goes from 4080 to 8160 bytes and the capacity to 8120. On failure *b still holds the old,
	// usable buffer.
	size_t block = CBUF_HEADER + buf->capacity;
	do {
		if (block > SIZE_MAX / 2)
			return false;
		block *= 2;
	} while (block - CBUF_HEADER - buf->cursor.write < reserve);
	rvl_cbuf_t *grown = static_cast<rvl_cbuf_t *>(realloc(buf, block));
	if (grown == NULL)
		return false;
	grown->capacity = block - CBUF_HEADER;
	*b = grown;
	return true;
}

bool
rvl_cbuf_append(rvl_cbuf_t **b, const void *value, size_t n_bytes)
{
	// value must not point into this buffer, since reserving can move the block and leave it
	// dangling.
	if (!rvl_cbuf_reserve(b, n_bytes))
		return false;
	rvl_cbuf_t *buf = *b;
	if (n_bytes > 0)
		memcpy(buf->payload + buf->cursor.write, value, n_bytes);
	buf->cursor.write += n_bytes;
	return true;
}

int
rvl_cbuf_vprintf(rvl_cbuf_t **b, const char *fmt, va_list ap)
{
	rvl_cbuf_t *buf = *b;
	va_list copy;

	rvl_assert(!rvl_cbuf_frozen(buf));
	size_t space = buf->capacity - buf->cursor.write;
	// Each vsnprintf call uses up its argument list, so both tries work on a copy of ap.
	va_copy(copy, ap);
	int r = vsnprintf(buf->payload + buf->cursor.write, space, fmt, copy);
	va_end(copy);
	if (r < 0)
		return r;
	// The closing NUL needs room too: ten characters do not fit in a space of 10, so 11 are
	// reserved and the text is written again. The cursor stops before the NUL, and the next append
	// overwrites it.
	if ((size_t)r < space) {
		buf->cursor.write += (size_t)r;
		return r;
	}
	if (!rvl_cbuf_reserve(b, (size_t)r + 1))
		return -1;
	buf = *b;
	va_copy(copy, ap);
	r = vsnprintf(
	    buf->payload + buf->cursor.write, (size_t)r + 1, fmt, copy);
	va_end(copy);
	if (r < 0)
		return r;
	buf->cursor.write += (size_t)r;
	return r;
}

int
rvl_cbuf_printf(rvl_cbuf_t **b, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = rvl_cbuf_vprintf(b, fmt, ap);
	va_end(ap);
	return r;
}

void
rvl_cbuf_drain(rvl_cbuf_t *buffer, size_t bytes)
{
	size_t unread = buffer->cursor.write - buffer->cursor.read;
	// Emptying the buffer rewinds both cursors, frozen or not, which makes the whole capacity
	// available again.
	if (bytes >= unread) {
		buffer->cursor.read = buffer->cursor.write = 0;
		return;
	}
	buffer->cursor.read += bytes;
	// A frozen buffer's bytes are being sent from where they are.
	if (rvl_cbuf_frozen(buffer))
		return;
	// Draining 4 of 10 bytes moves the other 6 to the front and sets write to 6. A frozen buffer
	// would instead keep them and stand at read 4, write 10.
	memmove(buffer->payload, buffer->payload + buffer->cursor.read,
	    unread - bytes);
	buffer->cursor.write = unread - bytes;
	buffer->cursor.read = 0;
}

void
rvl_cbuf_reset(rvl_cbuf_t *buffer, void *pointer)
{
	// Only a NULL pointer clears the buffer; the capacity and the frozen flag stay as they are.
	if (pointer != NULL)
		return;
	buffer->cursor.read = buffer->cursor.write = 0;
}

size_t
rvl_cbuf_fread(void *ptr, size_t size, size_t nmemb, void *buffer)
{
	rvl_cbuf_t *buf = static_cast<rvl_cbuf_t *>(buffer);
	size_t unread = rvl_cbuf_length(buf);

	if (size == 0 || nmemb == 0 || unread == 0)
		return 0;
	// A product that would overflow is capped at SIZE_MAX, and the unread length then sets the
	// limit.
	size_t want = size > SIZE_MAX / nmemb ? SIZE_MAX : size * nmemb;
	size_t n = unread < want ? unread : want;
	memcpy(ptr, rvl_cbuf_memory(buf, NULL), n);
	rvl_cbuf_drain(buf, n);
	// A last partial item counts as one: 10 bytes taken with size 4 return 3.
	return (n + size - 1) / size;
}

void
rvl_cbuf_freeze(rvl_cbuf_t *buffer)
{
	buffer->flags |= RVL_CBUF_F_FROZEN;
}

void
rvl_cbuf_unfreeze(rvl_cbuf_t *buffer)
{
	// Everything frozen must have been drained first, because later writes may move the block.
	rvl_assert(buffer->cursor.read == buffer->cursor.write);
	buffer->flags &= ~RVL_CBUF_F_FROZEN;
}

ssize_t
rvl_cbuf_read(int fd, rvl_cbuf_t **b, size_t n_bytes)
{
	size_t target = n_bytes;
	// A count of 0 means to read until a short read; any other count makes one successful read,
	// which may return fewer bytes.
	if (target == 0) {
		size_t space = (*b)->capacity - (*b)->cursor.write;
		target = space > CBUF_READ_CHUNK ? space : CBUF_READ_CHUNK;
	}
	if (!rvl_cbuf_reserve(b, target)) {
		(*b)->error = "memory allocation failure";
		return -1;
	}
	size_t total = 0;
	for (;;) {
		rvl_cbuf_t *buf = *b;
		ssize_t r = read(fd, buf->payload + buf->cursor.write, target);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			// Bytes from earlier rounds stay in the buffer although the call returns -1.
			buf->error = rvl_strerror(errno);
			return -1;
		}
		buf->cursor.write += (size_t)r;
		total += (size_t)r;
		if (n_bytes != 0 || (size_t)r < target)
			return (ssize_t)total;
		// Read-everything mode after a full read: keep going.
		target = CBUF_READ_CHUNK;
		if (!rvl_cbuf_reserve(b, target)) {
			(*b)->error = "memory allocation";
			return -1;
		}
	}
}

ssize_t
rvl_cbuf_pread(int fd, rvl_cbuf_t **b, size_t len, off_t off)
{
	if (len == 0) {
		size_t space = (*b)->capacity - (*b)->cursor.write;
		if (!rvl_cbuf_reserve(
		        b, space > CBUF_READ_CHUNK ? space : CBUF_READ_CHUNK)) {
			(*b)->error = "memory allocation failure";
			return -1;
		}
		return 0;
	}
	if (!rvl_cbuf_reserve(b, len)) {
		(*b)->error = "memory allocation failure";
		return -1;
	}
	rvl_cbuf_t *buf = *b;
	size_t done = 0;
	// Repeats until len bytes have arrived or the file ends, so a result below len means end of
	// file. pread leaves the descriptor's own offset alone.
	while (done < len) {
		ssize_t r = pread(fd, buf->payload + buf->cursor.write,
		    len - done, off + (off_t)done);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			buf->error = rvl_strerror(errno);
			return -1;
		}
		if (r == 0)
			break;
		buf->cursor.write += (size_t)r;
		done += (size_t)r;
	}
	return (ssize_t)done;
}

ssize_t
rvl_cbuf_write(int fd, rvl_cbuf_t *buffer, int bytes)
{
	size_t unread = rvl_cbuf_length(buffer);
	if (unread == 0)
		return 0;
	size_t target =
	    bytes > 0 && (size_t)bytes < unread ? (size_t)bytes : unread;
	ssize_t w = rvl_io_fd_write(fd, rvl_cbuf_memory(buffer, NULL), target);
	if (w < 0) {
		buffer->error = rvl_strerror(errno);
		return -1;
	}
	rvl_cbuf_drain(buffer, (size_t)w);
	// Returns what is left of the target, not what was written: with 100 unread, a limit of 60 and
	// 45 written, the result is 15 and 55 bytes stay buffered.
	return (ssize_t)(target - (size_t)w);
}

static bool
cbuf_json_write(struct qf_json_writer *writer, const char *data, size_t length)
{
	rvl_cbuf_t **cbufp = static_cast<rvl_cbuf_t **>(writer->userdata);
	// The precision of "%.*s" is an int, so a longer piece is refused rather than cut.
	if (length > INT32_MAX)
		return false;
	return rvl_cbuf_printf(cbufp, "%.*s", (int)length, data) > 0;
}

struct qf_json_writer *
rvl_cbuf_json_writer(
    rvl_cbuf_t **cbufp, size_t max_levels, int indent, bool assert_on)
{
	// The writer keeps the address of the owner's pointer, so growth during output reaches the
	// owner. That pointer variable must outlive the writer.
	return qf_json_create(
	    max_levels, indent, assert_on, cbuf_json_write, cbufp);
}
