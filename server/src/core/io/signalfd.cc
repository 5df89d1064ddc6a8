// Signal descriptors: signals received as ordinary loop work.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/io/io.h"
#include "base/log.h"

// Wraps a signalfd in a loop event, so that each pending signal reaches the creator's handler as a
// siginfo record from an event callback. The event payload holds a pointer back to the signal
// object, which is how the callback finds the handler. An object is created first and delivers
// only once it is added to a loop.
static void
signal_read(rvl_io_event_t *event, unsigned int)
{
	auto *s = *static_cast<rvl_io_signal_t **>(rvl_io_event_payload(event));
	struct signalfd_siginfo info;

	for (;;) {
		ssize_t r = read(event->fd, &info, sizeof(info));

		if (r == (ssize_t)sizeof(info)) {
			s->handler(s, &info);
			continue;
		}
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0 && errno != EAGAIN)
			rvl_log(RVL_LOG_ERROR,
			    "Failed to read signal descriptor %d: %s\n",
			    event->fd, rvl_strerror(errno));
		// Would block, a short read or an error: the next readiness
		// tells us to look again, so never spin here.
		break;
	}
	rvl_io_event_mask(event, RVL_IO_EVENT_READ);
}

// The signals in set must be blocked by the caller: signalfd does not block them, and an unblocked
// signal still takes its usual disposition.
rvl_io_signal_t *
_rvl_io_signal_create(rvl_io_signal_handler_t *handler,
    const char *handler_name, const sigset_t *set, size_t payload)
{
	int fd = signalfd(-1, set, SFD_NONBLOCK | SFD_CLOEXEC);

	if (fd < 0) {
		rvl_log_stderr(RVL_LOG_ERROR, "(%s) failed to create signal\n",
		    rvl_strerror(errno));
		return nullptr;
	}
	// The inner offset places the caller's payload behind the header, exactly where
	// rvl_io_signal_payload looks for it.
	auto *s = static_cast<rvl_io_signal_t *>(aligned_alloc(16,
	    rvl_io_payload_offset(
	        rvl_io_payload_offset(sizeof(rvl_io_signal_t)) + payload)));
	if (s == nullptr) {
		close(fd);
		return nullptr;
	}
	// Only the header is cleared; the payload starts out uninitialised.
	memset(s, 0, sizeof(*s));
	s->handler = handler;
	s->event = _rvl_io_event_fd(fd, signal_read, handler_name, nullptr,
	    sizeof(rvl_io_signal_t *), 0);
	if (s->event == nullptr) {
		close(fd);
		free(s);
		return nullptr;
	}
	*static_cast<rvl_io_signal_t **>(rvl_io_event_payload(s->event)) = s;
	rvl_log(RVL_LOG_DEBUG, "Signal create %p %d\n", (void *)s, fd);
	return s;
}

void *
rvl_io_signal_payload(rvl_io_signal_t *signal)
{
	return reinterpret_cast<char *>(signal) +
	    rvl_io_payload_offset(sizeof(*signal));
}

bool
rvl_io_signal_add(rvl_io_t *io, rvl_io_signal_t *signal)
{
	return rvl_io_event_add(io, signal->event, RVL_IO_EVENT_READ);
}
