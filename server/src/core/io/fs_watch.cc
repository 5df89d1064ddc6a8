// File-system watches over inotify.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/alloc.h"
#include "core/io/io.h"
#include "base/log.h"

struct rvl_io_fs_listener {
	rvl_io_fs_handler_t *handler;
	char *path;
	int wd;
	rvl_io_fs_listener *linkage;
};

struct rvl_io_fs_monitor {
	rvl_io_fs_listener *listeners;
};

struct rvl_io_fs {
	rvl_io_event_t *event;
};

// One watch flag per row, with the inotify bits to ask for and the bits recognised on return. A
// file moved in matches two rows: IN_MOVED_TO comes back as RVL_IO_FS_MOVED_TO | RVL_IO_FS_MOVE, 4
// | 32 = 36.
static const struct {
	unsigned long flag;
	uint32_t watched;
	uint32_t reported;
} fs_flags[] = {
    {RVL_IO_FS_CREATE, IN_CREATE, IN_CREATE},
    {RVL_IO_FS_MODIFY, IN_MODIFY, IN_MODIFY},
    {RVL_IO_FS_MOVED_TO, IN_MOVED_TO, IN_MOVED_TO},
    {RVL_IO_FS_DELETE_SELF, IN_DELETE_SELF, IN_DELETE_SELF},
    {RVL_IO_FS_DELETE, IN_DELETE, IN_DELETE},
    {RVL_IO_FS_MOVE, IN_MOVED_FROM | IN_MOVED_TO, IN_MOVED_FROM | IN_MOVED_TO},
    {RVL_IO_FS_CLOSE_WRITE, IN_CLOSE_WRITE, IN_CLOSE_WRITE},
};

uint32_t
rvl_io_fs_mask_to_inotify(unsigned long mask)
{
	uint32_t bits = 0;

	for (const auto &f : fs_flags)
		if (mask & f.flag)
			bits |= f.watched;
	return bits;
}

// Bits absent from the table, such as IN_IGNORED, add nothing, so a handler can be called with
// flags of 0.
unsigned long
rvl_io_fs_flags_from_inotify(uint32_t bits)
{
	unsigned long flags = 0;

	for (const auto &f : fs_flags)
		if (bits & f.reported)
			flags |= f.flag;
	return flags;
}

static rvl_io_fs_monitor *
monitor_of(rvl_io_fs_t *fs)
{
	return static_cast<rvl_io_fs_monitor *>(
	    rvl_io_event_payload(fs->event));
}

// Reads until EAGAIN because the descriptor is registered edge-triggered: records left in the
// queue would raise no wakeup by themselves.
static void
fs_read(rvl_io_event_t *event, unsigned int)
{
	auto *fs = *reinterpret_cast<rvl_io_fs_t **>(
	    static_cast<char *>(rvl_io_event_payload(event)) + 16);
	rvl_io_fs_monitor *m = monitor_of(fs);
	// The records are used in place through inotify_event pointers, so the buffer needs that
	// type's alignment.
	alignas(struct inotify_event) char buf[4096];

	for (;;) {
		ssize_t r = read(event->fd, buf, sizeof(buf));

		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			if (r < 0 && errno != EAGAIN)
				rvl_log(RVL_LOG_ERROR,
				    "Failed to read watch descriptor %d: %s\n",
				    event->fd, rvl_strerror(errno));
			break;
		}
		for (ssize_t off = 0;
		     off + (ssize_t)sizeof(inotify_event) <= r;) {
			auto *ie = reinterpret_cast<inotify_event *>(buf + off);
			rvl_io_fs_listener *l = m->listeners;

			// Records vary in length, as a name of ie->len bytes follows the header. Advancing
			// before the lookup lets the continue below skip an unknown target without meeting it
			// again.
			off += (ssize_t)(sizeof(inotify_event) + ie->len);
			while (l != nullptr && l->wd != ie->wd)
				l = l->linkage;
			if (l == nullptr) {
				rvl_log(RVL_LOG_WARNING,
				    "warning: unknown monitor target: %d\n",
				    ie->wd);
				continue;
			}
			// A length of 0 means the event concerns the watched path itself, and the handler gets
			// a null name.
			l->handler(fs, l->path,
			    ie->len > 0 ? ie->name : nullptr,
			    rvl_io_fs_flags_from_inotify(ie->mask));
		}
	}
	rvl_io_event_mask(event, RVL_IO_EVENT_READ);
}

// Must run on the thread of a unit with an epoll loop, which rvl_io_event_fd asserts. The event
// starts out floated on that unit and is then pinned to io.
rvl_io_fs_t *
rvl_io_fs_create(rvl_io_t *io)
{
	int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);

	if (fd < 0)
		return nullptr;
	auto *fs = static_cast<rvl_io_fs_t *>(malloc(sizeof(rvl_io_fs_t)));
	if (fs == nullptr) {
		close(fd);
		return nullptr;
	}
	// Payload: the monitor, then a back pointer to fs at offset 16.
	fs->event = rvl_io_event_fd(fd, fs_read, nullptr, 16 + sizeof(fs), 0);
	if (fs->event == nullptr) {
		close(fd);
		free(fs);
		return nullptr;
	}
	monitor_of(fs)->listeners = nullptr;
	*reinterpret_cast<rvl_io_fs_t **>(
	    static_cast<char *>(rvl_io_event_payload(fs->event)) + 16) = fs;
	if (!rvl_io_event_add(io, fs->event, RVL_IO_EVENT_READ)) {
		// Destroying the event closes fd too, so there is no close() here as there is in the
		// branches above.
		rvl_io_event_destroy(fs->event);
		free(fs);
		return nullptr;
	}
	return fs;
}

bool
rvl_io_fs_listen(rvl_io_fs_t *fs, const char *path, unsigned long mask,
    rvl_io_fs_handler_t *handler)
{
	uint32_t bits = rvl_io_fs_mask_to_inotify(mask);
	auto *l = static_cast<rvl_io_fs_listener *>(
	    malloc(sizeof(rvl_io_fs_listener)));

	if (l == nullptr)
		return false;
	l->path = strdup(path);
	if (l->path == nullptr) {
		free(l);
		return false;
	}
	// Added once both allocations have succeeded, so no failure leaves a kernel watch without a
	// listener.
	l->wd = inotify_add_watch(fs->event->fd, path, bits);
	if (l->wd == -1) {
		free(l->path);
		free(l);
		return false;
	}
	l->handler = handler;
	l->linkage = monitor_of(fs)->listeners;
	monitor_of(fs)->listeners = l;
	rvl_log(RVL_LOG_DEBUG, "[%s] listening on mask %u (orig %lu)\n", path,
	    bits, mask);
	return true;
}
