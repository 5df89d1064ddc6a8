/*
 * Gives out reference-counted handles on bytes and leaves mapping, writing and releasing to a
 * backend's callback table; the one table defined here serves plain memory. A handle starts with
 * one reference, and the close that takes the count to zero runs the optional close_cb at once,
 * then queues buffer_release through rvl_smr_call. That later step releases the backend's data,
 * drops the object reference and frees the record. A write first ensures its range, which may grow
 * size, and moves the cursor only after write_cb succeeds.
 */
#include "services/buffer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/smr.h"
#include "base/log.h"

namespace {

constexpr int prot_write = 2;
constexpr int prot_exec = 4;

// Must be installed before the first buffer with an object is made: creation and release each test
// it separately, and a table set in between would cause a close without its addref.
const rvl_buffer_object_ops_t *object_ops;

bool
debug_enabled(void)
{
	uint32_t mask = rvl_log_options_inst.severity_mask |
	    rvl_log_options_inst.stderr_mask;
	return ((mask >> RVL_LOG_DEBUG) & 1u) != 0;
}

void
buffer_release(rvl_ck_entry_t *entry)
{
	/* smr is the first member: the entry is the buffer. */
	auto *buf = reinterpret_cast<rvl_buffer_t *>(entry);

	buf->ops->reclaim_cb(buf);
	// The object reference outlasts reclaim_cb, and buf is freed last because it is also the
	// context passed to close, matching the one given to addref.
	if (buf->object != nullptr && object_ops != nullptr)
		object_ops->close(__func__, __LINE__, buf->object, buf);
	free(buf);
}

void *
ephemeral_map(rvl_buffer_t *buf, int prot, rvl_error_t *error)
{
	auto *eb = reinterpret_cast<rvl_buffer_ephemeral_t *>(buf);
	int err = 0;

	// Memory buffers map read-only: prot 1 passes, while prot 3 contains bit 2 and gives EINVAL
	// even when backing is null.
	if ((prot & (prot_write | prot_exec)) != 0)
		err = EINVAL;
	else if (eb->backing == nullptr)
		err = EBADF;
	if (err != 0) {
		errno = err;
		rvl_error_set(error, rvl_strerror(err), err);
		return RVL_BUFFER_MAP_FAILED;
	}
	return static_cast<char *>(eb->backing) + eb->data_off;
}

void
ephemeral_reclaim(rvl_buffer_t *buf)
{
	auto *eb = reinterpret_cast<rvl_buffer_ephemeral_t *>(buf);

	// Frees from the start of the block, not from data_off, so with needsfree set the backing must
	// be a pointer that free() accepts.
	if (eb->needsfree) {
		free(eb->backing);
		eb->backing = nullptr;
	}
}

} // namespace

const rvl_buffer_ops_t rvl_buffer_ephemeral_ops = {
    .ensure_cb = nullptr,
    .map_cb = ephemeral_map,
    .read_cb = nullptr,
    .read_cbuf_cb = nullptr,
    .write_cb = nullptr,
    .unmap_cb = nullptr,
    .commit_cb = nullptr,
    .close_cb = nullptr,
    .reclaim_cb = ephemeral_reclaim,
};

void
rvl_buffer_object_ops_set(const rvl_buffer_object_ops_t *ops)
{
	object_ops = ops;
}

void
rvl_buffer_init(rvl_buffer_t *buf, struct rvl_object *obj,
    struct rvl_storage *storage, const rvl_buffer_ops_t *ops)
{
	memset(buf, 0, sizeof *buf);
	buf->object = obj;
	buf->storage = storage;
	buf->ops = ops;
	// The caller owns this first reference. No object reference is taken here although
	// buffer_release drops one, so a backend that passes obj must take it itself, as
	// rvl_buffer_create does.
	buf->refs = 1;
}

void
_rvl_buffer_addref(const char *fn, size_t line, rvl_buffer_t *buf, void *arg)
{
	uint32_t holds = __atomic_add_fetch(&buf->refs, 1, __ATOMIC_ACQ_REL);

	rvl_log(RVL_LOG_DEBUG, "[%p] %s:%zu holds=%u ctx=%p\n", (void *)buf, fn,
	    line, holds, arg);
}

bool
_rvl_buffer_delref(const char *fn, size_t line, rvl_buffer_t *buf, void *arg)
{
	uint32_t holds = __atomic_sub_fetch(&buf->refs, 1, __ATOMIC_ACQ_REL);

	rvl_log(RVL_LOG_DEBUG, "[%p] %s:%zu holds=%u ctx=%p\n", (void *)buf, fn,
	    line, holds, arg);
	// True goes to exactly one caller, the one that dropped the last reference; the release is
	// then its duty, as _rvl_buffer_close shows.
	return holds == 0;
}

void
_rvl_buffer_close(const char *fn, size_t line, rvl_buffer_t *buf, void *arg)
{
	if (!_rvl_buffer_delref(fn, line, buf, arg))
		return;
	// The backend's descriptor goes now rather than at reclamation, which
	// may come much later: objects indexed one after the other must not
	// each keep one open until then.
	if (buf->ops->close_cb != nullptr)
		buf->ops->close_cb(buf);
	if (debug_enabled())
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] %s:%zu: Scheduling buffer reclaim.\n", (void *)buf,
		    fn, line);
	rvl_smr_call(&buf->smr, buffer_release);
}

bool
rvl_buffer_ensure(rvl_buffer_t *buf, int64_t off, int64_t len)
{
	if (off == RVL_BUFFER_CURSOR)
		off = buf->cursor;
	if (!buf->ops->ensure_cb(buf, off, len))
		return false;
	// Size only grows: with size 120, ensuring 50 bytes at 100 makes it 150, while 10 bytes at 0
	// leave it alone.
	if (off + len > buf->size)
		buf->size = off + len;
	return true;
}

bool
rvl_buffer_write_at(rvl_buffer_t *buf, const void *src, size_t len, int64_t off,
    rvl_error_t *error)
{
	if (off == RVL_BUFFER_CURSOR)
		off = buf->cursor;
	if (!rvl_buffer_ensure(buf, off, (int64_t)len)) {
		// The room of a file on a disk is the disk's to give.
		int e = errno;
		rvl_error_set(error, rvl_strerror(e), e);
		return buf->storage != nullptr ? rvl_error_storage(error)
		                               : false;
	}
	if (!buf->ops->write_cb(buf, src, len, off, error))
		return false;
	buf->cursor += (int64_t)len;
	return true;
}

ssize_t
rvl_buffer_write(rvl_buffer_t *buf, const void *src, size_t len, int64_t off)
{
	rvl_error_t e = {};
	return rvl_buffer_write_at(buf, src, len, off, &e) ? (ssize_t)len : -1;
}

rvl_buffer_t *
rvl_buffer_create(struct rvl_object *obj, void *buf, size_t buf_len,
    int64_t data_off, bool needsfree, rvl_error_t *error)
{
	auto *eb = static_cast<rvl_buffer_ephemeral_t *>(
	    calloc(1, sizeof(rvl_buffer_ephemeral_t)));

	// On failure buf has not been taken over, even with needsfree set, and remains the caller's to
	// free.
	if (eb == nullptr) {
		rvl_error_set(error, rvl_strerror(errno), errno);
		return nullptr;
	}
	rvl_buffer_init(&eb->buf, obj, nullptr, &rvl_buffer_ephemeral_ops);
	eb->buf.size = (int64_t)buf_len;
	eb->backing = buf;
	eb->data_off = data_off;
	eb->needsfree = needsfree;
	if (obj != nullptr && object_ops != nullptr)
		object_ops->addref(__func__, __LINE__, obj, &eb->buf);
	return &eb->buf;
}
