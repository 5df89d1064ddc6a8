#pragma once
// The event loop of a processing unit: an edge-triggered epoll set, the
// events registered in it ("pinned"), the unit's events that are not
// registered ("floated"; any unit may pin them onto its own loop), and
// callbacks that run once at the end of the current loop iteration.

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "core/smr.h"
#include "base/error.h"
#include "base/fd.h"

struct epoll_event;

// Network listeners belong to the tenancy configuration; an event only holds
// a reference on the listener its descriptor was accepted on. Until that
// subsystem is linked in, events carry no listener.
struct rvl_listener;
void rvl_listener_addref(struct rvl_listener *) __attribute__((weak));
void rvl_listener_disconnect(struct rvl_listener *) __attribute__((weak));

// Readiness bits.
#define RVL_IO_EVENT_READ 1u
#define RVL_IO_EVENT_WRITE 2u
#define RVL_IO_EVENT_CLOSE 4u

// Event flags.
#define RVL_IO_EVENT_F_READ_LOCK 1u
#define RVL_IO_EVENT_F_DEFERRED 2u
#define RVL_IO_EVENT_F_FLOATED 4u
#define RVL_IO_EVENT_F_PINNED 8u
#define RVL_IO_EVENT_F_NOCLOSE 16u
// Of the loops that wait on one descriptor (a listening socket shared by
// several units), a readiness wakes one that waits, not all of them.
#define RVL_IO_EVENT_F_EXCLUSIVE 32u

#define RVL_IO_DEFAULT_EVENTS 8192

typedef struct rvl_io_event rvl_io_event_t;
typedef void rvl_io_event_handler_t(rvl_io_event_t *, unsigned int mask);

struct rvl_io_event {
	int fd;
	unsigned int mask; // readiness seen and not yet cleared by the owner
	unsigned int flags;
	struct rvl_io *holder;
	rvl_smr_section_t section;
	rvl_io_event_handler_t *handler;
	const char *handler_name;
	struct rvl_listener *listener;
	TAILQ_ENTRY(rvl_io_event) deferral_linkage;
	TAILQ_ENTRY(rvl_io_event) floatpin_linkage;
	// The caller's payload follows, 16-byte aligned.
} __attribute__((aligned(16)));

TAILQ_HEAD(rvl_io_event_list, rvl_io_event);

typedef void rvl_io_recur_cb_t(void *);
struct rvl_io_recur {
	rvl_io_recur_cb_t *cb;
	void *closure;
	struct rvl_io_recur *linkage;
};

typedef struct rvl_io {
	int n_event;
	int fd;
	struct epoll_event *event;
	pthread_mutex_t floated_events_mutex; /* guards both lists below */
	struct rvl_io_event_list floated_events;
	struct rvl_io_event_list pinned_events;
	struct {
		struct rvl_io_event_list event;
		struct {
			struct rvl_io_recur *defer; // newest first
			struct rvl_io_recur *freelist;
		} recur;
	} defer;
} rvl_io_t;

bool rvl_io_init(rvl_io_t *io, int n_event);
[[noreturn]] void rvl_io_enter(rvl_io_t *io);
// One loop iteration with a bounded wait (-1: no bound); the loop is this
// called for ever. Tests drive a unit's loop with it.
void rvl_io_iterate(rvl_io_t *io, int timeout_ms);
void rvl_io_recur(rvl_io_recur_cb_t *cb, void *closure);

rvl_io_event_t *_rvl_io_event_fd(int fd, rvl_io_event_handler_t *handler,
    const char *handler_name, struct rvl_listener *listener, size_t payload,
    unsigned int flags);
#define rvl_io_event_fd(FD, H, L, P, F) \
	_rvl_io_event_fd((FD), (H), #H, (L), (P), (F))
void *rvl_io_event_payload(rvl_io_event_t *event);

// Where a caller's payload starts after a record of `header` bytes: the
// next 16-byte boundary, for events, signals and timers alike.
constexpr size_t
rvl_io_payload_offset(size_t header)
{
	return (header + 15) & ~size_t(15);
}
bool rvl_io_event_pin(rvl_io_t *io, rvl_io_event_t *event, unsigned int mask);
bool rvl_io_event_add(rvl_io_t *io, rvl_io_event_t *event, unsigned int mask);
bool rvl_io_event_float(rvl_io_t *io, rvl_io_event_t *event);
void rvl_io_event_mask(rvl_io_event_t *event, unsigned int mask);
void rvl_io_event_invoke_mask(rvl_io_event_t *event, unsigned int mask);
void rvl_io_event_invoke(rvl_io_event_t *event);
void _rvl_io_event_handler_set(rvl_io_event_t *event,
    rvl_io_event_handler_t *handler, const char *handler_name,
    const char *fname, size_t line);
#define rvl_io_event_handler_set(E, H) \
	_rvl_io_event_handler_set((E), (H), #H, __func__, __LINE__)
void rvl_io_event_destroy(rvl_io_event_t *event);
void rvl_io_event_destroy_lock(void);
void rvl_io_event_destroy_unlock(void);
void rvl_io_event_read_lock(rvl_io_event_t *event);
void rvl_io_event_read_unlock(rvl_io_event_t *event);

// Signal descriptors.
typedef struct rvl_io_signal rvl_io_signal_t;
typedef void rvl_io_signal_handler_t(
    rvl_io_signal_t *, const struct signalfd_siginfo *);
struct rvl_io_signal {
	rvl_io_signal_handler_t *handler;
	rvl_io_event_t *event;
	// The caller's payload follows, 16-byte aligned.
} __attribute__((aligned(16)));

rvl_io_signal_t *_rvl_io_signal_create(rvl_io_signal_handler_t *handler,
    const char *handler_name, const sigset_t *set, size_t payload);
#define rvl_io_signal_create(H, S, P) _rvl_io_signal_create((H), #H, (S), (P))
void *rvl_io_signal_payload(rvl_io_signal_t *signal);
bool rvl_io_signal_add(rvl_io_t *io, rvl_io_signal_t *signal);

// File-system watches.
#define RVL_IO_FS_CREATE 1ul
#define RVL_IO_FS_MODIFY 2ul
#define RVL_IO_FS_MOVED_TO 4ul
#define RVL_IO_FS_DELETE_SELF 8ul
#define RVL_IO_FS_DELETE 16ul
#define RVL_IO_FS_MOVE 32ul
#define RVL_IO_FS_CLOSE_WRITE 64ul

typedef struct rvl_io_fs rvl_io_fs_t;
typedef void rvl_io_fs_handler_t(
    rvl_io_fs_t *, const char *path, const char *name, unsigned long flags);
rvl_io_fs_t *rvl_io_fs_create(rvl_io_t *io);
bool rvl_io_fs_listen(rvl_io_fs_t *fs, const char *path, unsigned long mask,
    rvl_io_fs_handler_t *handler);
// Translation between watch flags and inotify bits.
uint32_t rvl_io_fs_mask_to_inotify(unsigned long mask);
unsigned long rvl_io_fs_flags_from_inotify(uint32_t bits);

// Descriptors and sockets.
// (Writes and closes are in fd.h.)
bool rvl_io_fd_dup2(int src_fd, int dst_fd, rvl_error_t *error);
int rvl_io_socket(uint32_t workload, int domain, int type, int protocol);
int rvl_io_accept(int fd, uint32_t workload, int domain,
    struct sockaddr *address, socklen_t *addrlen);
