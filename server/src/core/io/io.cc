// The loop and the life of events (create, pin, float, destroy).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "base/alloc.h"
#include "core/io/io.h"
#include "core/pu.h"
#include "core/pu_internal.h"
#include "core/timer.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/pages.h"

// Only the event listing of the "pu" console command takes it for writing.
static pthread_rwlock_t event_destroy_mutex = PTHREAD_RWLOCK_INITIALIZER;

// The epoll batch being dispatched on this thread, so that destroying an
// event that is still further down the batch cannot leave a dangling record.
static thread_local struct {
	// Null when no batch is being dispatched; rvl_io_event_destroy then skips its scan.
	rvl_io_t *io;
	// Index of the first record not yet handed to a handler.
	int next;
	int n;
} batch;

// Creating events and queueing callbacks go through here, so both need the thread of a unit with
// an epoll loop; any other thread trips the assertion.
static rvl_io_t *
current_io()
{
	rvl_pu *pu = rvl_pu_current();

	rvl_assert(pu != nullptr && (pu->flags & RVL_PU_F_EPOLL) != 0);
	return &pu->notify;
}

bool
rvl_io_init(rvl_io_t *io, int n_event)
{
	if (n_event == -1)
		n_event = RVL_IO_DEFAULT_EVENTS;
	io->n_event = n_event;
	io->fd = epoll_create1(EPOLL_CLOEXEC);
	if (io->fd < 0)
		return false;
	// epoll_wait fills the array from its start: most of it stays
	// untouched (base/pages.h).
	io->event = static_cast<epoll_event *>(
	    rvl_pages_alloc((size_t)n_event, sizeof(epoll_event)));
	if (io->event == nullptr) {
		close(io->fd);
		io->fd = -1;
		return false;
	}
	rvl_assert(pthread_mutex_init(&io->floated_events_mutex, nullptr) == 0);
	TAILQ_INIT(&io->floated_events);
	TAILQ_INIT(&io->pinned_events);
	TAILQ_INIT(&io->defer.event);
	io->defer.recur.defer = nullptr;
	io->defer.recur.freelist = nullptr;
	return true;
}

// Returns a constant for 0 and otherwise builds the text in buf. All three bits give
// "READ|WRITE|CLOSE", 16 characters, well within the caller's 32.
static const char *
mask_text(unsigned int mask, char *buf, size_t len)
{
	static const struct {
		unsigned int bit;
		const char *name;
	} names[] = {
	    {RVL_IO_EVENT_READ, "READ"},
	    {RVL_IO_EVENT_WRITE, "WRITE"},
	    {RVL_IO_EVENT_CLOSE, "CLOSE"},
	};

	if (mask == 0)
		return "<none>";
	buf[0] = '\0';
	for (const auto &n : names) {
		if ((mask & n.bit) == 0)
			continue;
		if (buf[0] != '\0')
			strncat(buf, "|", len - strlen(buf) - 1);
		strncat(buf, n.name, len - strlen(buf) - 1);
	}
	return buf;
}

void
rvl_io_event_invoke_mask(rvl_io_event_t *event, unsigned int mask)
{
	// Tested here so that the mask text is built only when debug lines go somewhere.
	if (((rvl_log_options_inst.severity_mask |
	         rvl_log_options_inst.stderr_mask) >>
	        RVL_LOG_DEBUG) &
	    1u) {
		char text[32];

		rvl_log(RVL_LOG_DEBUG, "Event (%s): %p %d mask %s\n",
		    event->handler_name, (void *)event, event->fd,
		    mask_text(event->mask, text, sizeof(text)));
	}
	event->handler(event, mask);
}

void
rvl_io_event_invoke(rvl_io_event_t *event)
{
	rvl_io_event_invoke_mask(event, event->mask);
}

static void
run_recur(rvl_io_t *io)
{
	while (io->defer.recur.defer != nullptr) {
		struct rvl_io_recur *r = io->defer.recur.defer;

		// Unlinked before the call, so the callback may queue more work, which this same loop then
		// runs. The order is newest first: with A queued before B, B runs before A. A callback
		// that queues itself again each time would keep the loop from ending.
		io->defer.recur.defer = r->linkage;
		r->cb(r->closure);
		r->linkage = io->defer.recur.freelist;
		io->defer.recur.freelist = r;
	}
}

void
rvl_io_iterate(rvl_io_t *io, int timeout_ms)
{
	int bound = rvl_io_timers_wait_ms();
	// The wait is the shorter of the caller's and the timers'. With a bound of 5, a timeout of -1
	// or 10 becomes 5 and one of 2 stays 2; a negative bound changes nothing.
	if (bound >= 0 && (timeout_ms < 0 || timeout_ms > bound))
		timeout_ms = bound;
	// A loop run inside a round of another (a handler that waits for
	// events) writes what that round deferred before it blocks.
	if (timeout_ms != 0)
		rvl_pu_wait_prepare();
	int n = epoll_wait(io->fd, io->event, io->n_event, timeout_ms);
	rvl_pu_watchdog_begin();
	rvl_pu_kicks_begin();
	// A timeout or a failed wait, such as one interrupted by a signal, skips the dispatch, but
	// timers and queued callbacks still run.
	if (n > 0) {
		batch.io = io;
		batch.n = n;
		for (int i = 0; i < n; i++) {
			auto *ev = static_cast<rvl_io_event_t *>(
			    io->event[i].data.ptr);
			uint32_t e = io->event[i].events;

			batch.next = i + 1;
			if (ev == nullptr)
				continue; // destroyed earlier in this batch
			// New bits are added to those left from earlier rounds, so the handler sees all
			// readiness not yet cleared with rvl_io_event_mask, not just what this wait reported.
			if (e & EPOLLIN)
				ev->mask |= RVL_IO_EVENT_READ;
			if (e & EPOLLOUT)
				ev->mask |= RVL_IO_EVENT_WRITE;
			if (e & EPOLLRDHUP)
				ev->mask |= RVL_IO_EVENT_CLOSE;
			rvl_pu_kicks_step();
			rvl_io_event_invoke_mask(ev, ev->mask);
		}
		batch.io = nullptr;
	}
	// Nothing in this system defers events; the list stays empty.
	rvl_io_timers_dispatch_through_now();
	// Comes after the handlers and the timers, so callbacks queued by either run in this same
	// iteration.
	run_recur(io);
	rvl_pu_kicks_end();
	rvl_pu_watchdog_end();
	rvl_smr_gc_push();
}

void
rvl_io_enter(rvl_io_t *io)
{
	for (;;)
		rvl_io_iterate(io, -1);
}

// Takes no lock because the list belongs to the calling unit's own loop. Records go back to the
// freelist after their callback has run, so the heap is used only when that list is empty.
void
rvl_io_recur(rvl_io_recur_cb_t *cb, void *closure)
{
	rvl_io_t *io = current_io();
	struct rvl_io_recur *r = io->defer.recur.freelist;

	if (r != nullptr)
		io->defer.recur.freelist = r->linkage;
	else
		r = static_cast<struct rvl_io_recur *>(rvl_xmalloc(sizeof(*r)));
	r->cb = cb;
	r->closure = closure;
	r->linkage = io->defer.recur.defer;
	io->defer.recur.defer = r;
}

void *
rvl_io_event_payload(rvl_io_event_t *event)
{
	return reinterpret_cast<char *>(event) +
	    rvl_io_payload_offset(sizeof(*event));
}

rvl_io_event_t *
_rvl_io_event_fd(int fd, rvl_io_event_handler_t *handler,
    const char *handler_name, struct rvl_listener *listener, size_t payload,
    unsigned int flags)
{
	rvl_io_t *io = current_io();
	// The total is rounded up to a multiple of the alignment: a payload of 24 bytes takes 32. Only
	// the event itself is zeroed below, so the caller must fill in its payload.
	auto *ev = static_cast<rvl_io_event_t *>(aligned_alloc(16,
	    rvl_io_payload_offset(
	        rvl_io_payload_offset(sizeof(rvl_io_event_t)) + payload)));

	if (ev == nullptr)
		return nullptr;
	memset(ev, 0, sizeof(*ev));
	ev->fd = fd;
	ev->handler = handler;
	ev->handler_name = handler_name;
	ev->listener = listener;
	if (listener != nullptr && rvl_listener_addref != nullptr)
		rvl_listener_addref(listener);
	ev->flags |= flags & (RVL_IO_EVENT_F_NOCLOSE | RVL_IO_EVENT_F_EXCLUSIVE);
	ev->holder = io;
	// A new event starts out floated on the creating unit; no epoll set knows of it until it is
	// pinned.
	ev->flags |= RVL_IO_EVENT_F_FLOATED;
	pthread_mutex_lock(&io->floated_events_mutex);
	TAILQ_INSERT_HEAD(&io->floated_events, ev, floatpin_linkage);
	pthread_mutex_unlock(&io->floated_events_mutex);
	rvl_log(RVL_LOG_DEBUG, "Create %p %d\n", (void *)ev, fd);
	return ev;
}

bool
rvl_io_event_pin(rvl_io_t *io, rvl_io_event_t *event, unsigned int mask)
{
	struct epoll_event ee = {};

	rvl_assert(event->fd >= 0);
	rvl_assert((event->flags & RVL_IO_EVENT_F_FLOATED) != 0);
	rvl_log(RVL_LOG_DEBUG, "Pin: %p %d\n", (void *)event, event->fd);
	// Edge-triggered, so a handler has to read or write until EAGAIN; data it leaves behind causes
	// no further wakeup.
	ee.events = EPOLLET;
	// Linux refuses EPOLLEXCLUSIVE together with EPOLLRDHUP, so an exclusive event cannot ask for
	// RVL_IO_EVENT_CLOSE.
	if (event->flags & RVL_IO_EVENT_F_EXCLUSIVE)
		ee.events |= EPOLLEXCLUSIVE;
	if (mask & RVL_IO_EVENT_READ)
		ee.events |= EPOLLIN;
	if (mask & RVL_IO_EVENT_WRITE)
		ee.events |= EPOLLOUT;
	if (mask & RVL_IO_EVENT_CLOSE)
		ee.events |= EPOLLRDHUP;
	ee.data.ptr = event;
	// Done before the lists change, so a failure leaves the event floated with its old holder,
	// where it can be pinned again or destroyed.
	if (epoll_ctl(io->fd, EPOLL_CTL_ADD, event->fd, &ee) != 0) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to register event %p (fd: %d, \"%s\").\n",
		    (void *)event, event->fd, rvl_strerror(errno));
		return false;
	}
	rvl_io_t *old = event->holder;
	// The old and the new loop's mutexes are taken one after the other, not nested, so units
	// pinning events onto each other's loops cannot deadlock here.
	pthread_mutex_lock(&old->floated_events_mutex);
	TAILQ_REMOVE(&old->floated_events, event, floatpin_linkage);
	pthread_mutex_unlock(&old->floated_events_mutex);
	event->holder = io;
	event->flags &= ~RVL_IO_EVENT_F_FLOATED;
	// Units that make dispatchers pin events on other units' loops: the
	// lists of a loop are changed under its mutex.
	pthread_mutex_lock(&io->floated_events_mutex);
	TAILQ_INSERT_HEAD(&io->pinned_events, event, floatpin_linkage);
	pthread_mutex_unlock(&io->floated_events_mutex);
	event->flags |= RVL_IO_EVENT_F_PINNED;
	return true;
}

bool
rvl_io_event_add(rvl_io_t *io, rvl_io_event_t *event, unsigned int mask)
{
	// Drops readiness left from an earlier registration, which rvl_io_event_pin alone would keep.
	event->mask = 0;
	return rvl_io_event_pin(io, event, mask);
}

// The io argument is both the loop the event is removed from and its new holder, so it must be the
// loop the event is registered in. If epoll_ctl fails, the event stays as it was.
bool
rvl_io_event_float(rvl_io_t *io, rvl_io_event_t *event)
{
	rvl_log(RVL_LOG_DEBUG, "Float: %p %d\n", (void *)event, event->fd);
	rvl_assert((event->flags & RVL_IO_EVENT_F_FLOATED) == 0);
	if (epoll_ctl(io->fd, EPOLL_CTL_DEL, event->fd, nullptr) != 0) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to unregister event %p (fd: %d, \"%s\").\n",
		    (void *)event, event->fd, rvl_strerror(errno));
		return false;
	}
	if (event->flags & RVL_IO_EVENT_F_PINNED) {
		rvl_io_t *h = event->holder;

		pthread_mutex_lock(&h->floated_events_mutex);
		TAILQ_REMOVE(&h->pinned_events, event, floatpin_linkage);
		pthread_mutex_unlock(&h->floated_events_mutex);
		event->flags &= ~RVL_IO_EVENT_F_PINNED;
	}
	pthread_mutex_lock(&io->floated_events_mutex);
	event->holder = io;
	event->flags |= RVL_IO_EVENT_F_FLOATED;
	TAILQ_INSERT_HEAD(&io->floated_events, event, floatpin_linkage);
	pthread_mutex_unlock(&io->floated_events_mutex);
	return true;
}

// Clears the given bits and leaves the rest. A handler calls it once it has drained the
// descriptor; a bit left set is passed again on later dispatches.
void
rvl_io_event_mask(rvl_io_event_t *event, unsigned int mask)
{
	rvl_log(
	    RVL_LOG_DEBUG, "[%p] Clearing mask bits %u\n", (void *)event, mask);
	event->mask &= ~mask;
}

void
_rvl_io_event_handler_set(rvl_io_event_t *event,
    rvl_io_event_handler_t *handler, const char *handler_name,
    const char *fname, size_t line)
{
	// Only the pointer to the name is kept, so the string must outlive the event; the macro passes
	// a literal.
	event->handler = handler;
	event->handler_name = handler_name;
	rvl_log(RVL_LOG_DEBUG, "[%p] Handler set via %s:%zu: %s\n",
	    (void *)event, fname, line, handler_name);
}

void
rvl_io_event_destroy(rvl_io_event_t *event)
{
	rvl_log(RVL_LOG_DEBUG, "Destroy: %p %d\n", (void *)event, event->fd);
	if (event->listener != nullptr && rvl_listener_disconnect != nullptr)
		rvl_listener_disconnect(event->listener);
	// The section record lives inside the event, so it has to be ended before the memory is freed.
	rvl_io_event_read_unlock(event);
	rvl_assert(
	    (event->flags & (RVL_IO_EVENT_F_FLOATED | RVL_IO_EVENT_F_PINNED)) !=
	    (RVL_IO_EVENT_F_FLOATED | RVL_IO_EVENT_F_PINNED));
	if (event->flags & RVL_IO_EVENT_F_FLOATED) {
		rvl_io_t *h = event->holder;

		pthread_mutex_lock(&h->floated_events_mutex);
		TAILQ_REMOVE(&h->floated_events, event, floatpin_linkage);
		pthread_mutex_unlock(&h->floated_events_mutex);
	} else if (event->flags & RVL_IO_EVENT_F_PINNED) {
		rvl_io_t *h = event->holder;

		pthread_mutex_lock(&h->floated_events_mutex);
		TAILQ_REMOVE(&h->pinned_events, event, floatpin_linkage);
		pthread_mutex_unlock(&h->floated_events_mutex);
	}
	if ((event->flags & RVL_IO_EVENT_F_NOCLOSE) == 0)
		rvl_io_fd_close(event->fd);
	if (batch.io != nullptr) {
		// Records before batch.next have had their turn. If record 1 of 5 is being handled, next
		// is 2 and records 2 to 4 are checked; a cleared one is skipped by rvl_io_iterate.
		for (int i = batch.next; i < batch.n; i++) {
			if (batch.io->event[i].data.ptr == event)
				batch.io->event[i].data.ptr = nullptr;
		}
	}
	// The lock is shared, so destroying threads do not hold each other up, while the write lock of
	// the event listing holds off this free as long as it is looking at events.
	pthread_rwlock_rdlock(&event_destroy_mutex);
	free(event);
	pthread_rwlock_unlock(&event_destroy_mutex);
}

void
rvl_io_event_destroy_lock(void)
{
	rvl_assert(pthread_rwlock_wrlock(&event_destroy_mutex) == 0);
}

void
rvl_io_event_destroy_unlock(void)
{
	rvl_assert(pthread_rwlock_unlock(&event_destroy_mutex) == 0);
}

void
rvl_io_event_read_lock(rvl_io_event_t *event)
{
	// The flag makes a second lock do nothing, so locks do not nest: one unlock ends the section
	// however many times it was asked for.
	if (event->flags & RVL_IO_EVENT_F_READ_LOCK)
		return;
	event->flags |= RVL_IO_EVENT_F_READ_LOCK;
	rvl_smr_begin(&event->section);
}

void
rvl_io_event_read_unlock(rvl_io_event_t *event)
{
	// Harmless when no section is open, which lets rvl_io_event_destroy call this unconditionally.
	if ((event->flags & RVL_IO_EVENT_F_READ_LOCK) == 0)
		return;
	rvl_smr_end(&event->section);
	event->flags &= ~RVL_IO_EVENT_F_READ_LOCK;
}
