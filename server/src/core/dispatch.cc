// Dispatchers: a master unit hands tasks to the members of a group, either
// through one shared first-in-first-out ring (any idle member takes any
// task) or through a ring per member, choosing the least loaded one
// ("ll", low latency). Results come back through a join ring per member and
// their joins run on the master.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/cbuf.h"
#include "core/pu.h"
#include "core/pu_internal.h"
#include "base/invariant.h"
#include "base/log.h"

#define FIFO_SLOTS 4096u
#define JOIN_SLOTS 65536u

struct rvl_pu_slave {
	rvl_pu_dispatch_t *dp;
	rvl_pu_t *pu;
	struct {
		rvl_io_event_t *master;
		rvl_io_event_t *slave;
	} notify;
	rvl_task_ring_t *join;
	unsigned int wakeup;
	// Set from the moment a wake-up of the member (task) or of the master
	// (join) is due until the woken side starts its round: tasks and
	// results queued meanwhile are taken by that round and need no
	// wake-up of their own.
	uint32_t task_kick;
	uint32_t join_kick;
	struct {
		uint64_t n_task;
	} slave;
	rvl_task_ring_t *pd; // LL: the member's own task ring
};

struct rvl_pu_sched {
	const char *name;
	bool (*task_put)(rvl_pu_dispatch_t *, const rvl_pu_task_t *);
	bool (*task_get)(rvl_pu_dispatch_t *, rvl_pu_slave *, rvl_pu_task_t *);
	bool (*task_stat)(
	    rvl_cbuf **, const char *, rvl_pu_dispatch_t *, rvl_pu_slave *);
	bool (*init)(rvl_pu_dispatch_t *, const void *);
};

struct rvl_pu_dispatch {
	rvl_pu_dispatch_t *linkage;
	union {
		struct {
			rvl_task_ring_t *fifo;
		} fifo;
		struct {
			unsigned int cursor;
			rvl_pu_sched_ll_t cf;
		} ll;
	} sd;
	rvl_pu_t *master;
	rvl_pu_slave *slave;
	unsigned int n_slave;
	rvl_pu_group_t *group;
	struct rvl_pu_sched sched;
	struct {
		unsigned int clear;
		uint64_t load; // high 32 bits: sum of depths seen; low: puts
	} st;
};

static pthread_mutex_t dispatch_lock = PTHREAD_MUTEX_INITIALIZER;
static rvl_pu_dispatch_t *dispatch_list; // newest first

void
rvl_pu_dispatch_list_init(void)
{
	pthread_mutex_lock(&dispatch_lock);
	dispatch_list = nullptr;
	pthread_mutex_unlock(&dispatch_lock);
}

// Wake-ups asked for while a unit runs one round of its loop are written
// later, each event descriptor once: a burst of tasks that one event, task
// or join sends wakes a member once rather than once per task, and the
// member does not take the processor from its master in the middle of the
// burst. Outside a round they are written at once.
//
// A wake-up's flag is 0 while none is due, 1 once one is written and not
// yet taken, 2 while senders inside their rounds hold one back. Each of
// them writes it (when still held) by its own flush at the latest, and a
// sender outside a round writes it at once: a wake-up one unit holds back
// never delays what another unit sends to the same queue.
//
// The rule that keeps this from holding a wake-up while somebody waits for
// it: a wake-up deferred here is written
// - when the round ends (rvl_pu_kicks_end; rounds nest, and a nested loop's
//   round writes what the outer one deferred too),
// - before the thread blocks in any wait the runtime provides
//   (rvl_pu_wait_prepare and the waits built on it in pu.h, the loop's own
//   wait for events, the collector's wait for readers): a handler that
//   queues work to another unit and then waits for its answer never holds
//   the wake-up that unit needs,
// - when the deferred set is full, and before the round runs its next
//   event, task or join (rvl_pu_kicks_step): how long that one runs is not
//   known (a batch of deletions, a flush, a long walk), so a wake-up is
//   never held behind it; what one event, task or join sends is written
//   together at its end.
// A wait outside the runtime (a libc sleep, condition, poll) inside a round
// must call rvl_pu_wait_prepare first; the server's waits go through pu.h.
namespace {

constexpr unsigned kDeferredKicks = 64;

constexpr uint32_t kKickDue = 1;  // written, not yet taken
constexpr uint32_t kKickHeld = 2; // held back by senders in their rounds

struct deferred_kicks {
	unsigned depth; // rounds open on this thread
	unsigned n;
	struct {
		uint32_t *flag;
		int fd;
	} held[kDeferredKicks];
};

thread_local deferred_kicks kicks;

void
kick_write(int fd)
{
	if (!rvl_pu_counter_add(fd))
		rvl_log(RVL_LOG_DEBUG, "%s\n", rvl_strerror(errno));
}

// Writes each wake-up this thread held back unless another sender has
// written it meanwhile or the woken side has taken it (and with it the
// tasks queued before).
void
kicks_write_deferred()
{
	for (unsigned i = 0; i < kicks.n; i++) {
		uint32_t held = kKickHeld;
		if (__atomic_compare_exchange_n(kicks.held[i].flag, &held,
		        kKickDue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			kick_write(kicks.held[i].fd);
	}
	kicks.n = 0;
}

} // namespace

// Writes the wake-up on fd unless one is due already.
void
rvl_pu_kick(uint32_t *flag, int fd)
{
	if (kicks.depth == 0) {
		// Held back by a sender in its round: written here instead.
		if (__atomic_exchange_n(flag, kKickDue, __ATOMIC_SEQ_CST) !=
		    kKickDue)
			kick_write(fd);
		return;
	}
	uint32_t seen = 0;
	if (!__atomic_compare_exchange_n(flag, &seen, kKickHeld, false,
	        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
		if (seen == kKickDue)
			return;
		// Held back already, by this thread or another one: this
		// thread answers for its own.
		for (unsigned i = 0; i < kicks.n; i++)
			if (kicks.held[i].flag == flag)
				return;
	}
	if (kicks.n == kDeferredKicks)
		kicks_write_deferred();
	kicks.held[kicks.n].flag = flag;
	kicks.held[kicks.n].fd = fd;
	kicks.n++;
}

// The woken side clears its flag before it looks at its queue: what is
// queued after this has woken it again.
void
rvl_pu_kick_taken(uint32_t *flag)
{
	__atomic_exchange_n(flag, 0u, __ATOMIC_SEQ_CST);
}

void
rvl_pu_kicks_begin(void)
{
	kicks.depth++;
}

void
rvl_pu_kicks_end(void)
{
	kicks_write_deferred();
	if (kicks.depth > 0)
		kicks.depth--;
}

void
rvl_pu_kicks_step(void)
{
	if (kicks.n != 0)
		kicks_write_deferred();
}

void
rvl_pu_wait_prepare(void)
{
	if (kicks.n != 0)
		kicks_write_deferred();
}

int
rvl_pu_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
	rvl_pu_wait_prepare();
	return pthread_cond_wait(cond, mutex);
}

int
rvl_pu_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
    const struct timespec *until)
{
	rvl_pu_wait_prepare();
	return pthread_cond_timedwait(cond, mutex, until);
}

void
rvl_pu_sleep_us(unsigned int us)
{
	rvl_pu_wait_prepare();
	usleep(us);
}

void
rvl_pu_yield(void)
{
	rvl_pu_wait_prepare();
	sched_yield();
}

int
rvl_pu_poll(struct pollfd *fds, unsigned long n, int timeout_ms)
{
	if (timeout_ms != 0)
		rvl_pu_wait_prepare();
	return poll(fds, (nfds_t)n, timeout_ms);
}

int
rvl_pu_join_thread(pthread_t thread, void **result)
{
	rvl_pu_wait_prepare();
	return pthread_join(thread, result);
}

static void
notify_slave(rvl_pu_slave *s)
{
	s->wakeup++;
	if (s->notify.slave == nullptr)
		return;
	rvl_pu_kick(&s->task_kick, s->notify.slave->fd);
}

static bool
fifo_put(rvl_pu_dispatch_t *dp, const rvl_pu_task_t *task)
{
	if (dp->n_slave == 0)
		return false;
	unsigned int depth = rvl_task_ring_depth(dp->sd.fifo.fifo);
	if (!rvl_task_ring_enqueue_spmc(dp->sd.fifo.fifo, task))
		return false;
	if (dp->st.clear) {
		dp->st.clear = 0;
		dp->st.load = 1;
	} else {
		dp->st.load += ((uint64_t)depth << 32) + 1;
	}

	// The task is in the ring before any member's state is read: pairs
	// with the fence of a member going idle (rvl_pu_slave_base), so that
	// either that member sees the task or this put sees it idle.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	rvl_pu_slave *chosen = nullptr;
	for (unsigned int i = 0; i < dp->n_slave; i++) {
		if (__atomic_exchange_n(&dp->slave[i].pu->write.state, 1u,
		        __ATOMIC_SEQ_CST) == 0) {
			chosen = &dp->slave[i];
			break;
		}
	}
	if (chosen == nullptr) {
		chosen = &dp->slave[(unsigned long)rvl_pu_rand(dp->master) %
		    dp->n_slave];
		__atomic_store_n(
		    &chosen->pu->write.state, 1u, __ATOMIC_RELEASE);
	}
	notify_slave(chosen);
	return true;
}

static bool
fifo_get(rvl_pu_dispatch_t *dp, rvl_pu_slave *, rvl_pu_task_t *task)
{
	return rvl_task_ring_dequeue_spmc(dp->sd.fifo.fifo, task);
}

static bool fifo_stat(
    rvl_cbuf **out, const char *prefix, rvl_pu_dispatch_t *dp, rvl_pu_slave *s);

static bool
fifo_init(rvl_pu_dispatch_t *dp, const void *)
{
	dp->sd.fifo.fifo = rvl_task_ring_create(FIFO_SLOTS);
	if (dp->sd.fifo.fifo == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to allocate task buffer.\n");
		return false;
	}
	return true;
}

static bool
ll_put(rvl_pu_dispatch_t *dp, const rvl_pu_task_t *task)
{
	rvl_log(RVL_LOG_DEBUG, "Enter.\n");
	if (dp->n_slave == 0)
		return false;
	unsigned int start = dp->sd.ll.cursor % dp->n_slave;
	rvl_pu_slave *best = nullptr;
	int32_t best_load = 0;
	for (unsigned int k = 0; k < dp->n_slave; k++) {
		rvl_pu_slave *s = &dp->slave[(start + k) % dp->n_slave];
		int32_t load =
		    __atomic_load_n(&s->pu->write.load, __ATOMIC_RELAXED);

		if (best == nullptr || load < best_load) {
			best = s;
			best_load = load;
		}
		if (load == 0)
			break;
	}
	if (best_load >= dp->sd.ll.cf.concurrency)
		return false;
	rvl_log(RVL_LOG_DEBUG, "Selected: %u\n", best->pu->id);
	if (!rvl_task_ring_enqueue_spsc(best->pd, task)) {
		rvl_log(RVL_LOG_DEBUG, "Enqueue has failed.\n");
		return false;
	}
	dp->sd.ll.cursor++;
	notify_slave(best);
	return true;
}

static bool
ll_get(rvl_pu_dispatch_t *, rvl_pu_slave *s, rvl_pu_task_t *task)
{
	return rvl_task_ring_dequeue_spsc(s->pd, task);
}

static bool ll_stat(
    rvl_cbuf **out, const char *prefix, rvl_pu_dispatch_t *dp, rvl_pu_slave *s);

// Each member ring holds "concurrency" tasks: the smallest power of two
// above it, since a ring keeps one slot free and its mask needs a power of
// two.
static unsigned int
ll_ring_size(int concurrency)
{
	unsigned int size = 2;

	while (size <= (unsigned int)concurrency && size < (1u << 30))
		size <<= 1;
	return size;
}

static bool
ll_init(rvl_pu_dispatch_t *dp, const void *sd)
{
	const auto *cf = static_cast<const rvl_pu_sched_ll_t *>(sd);

	if (cf == nullptr || cf->concurrency < 1)
		return false;
	dp->sd.ll.cf = *cf;
	dp->sd.ll.cursor = 0;
	for (unsigned int i = 0; i < dp->n_slave; i++) {
		dp->slave[i].pd =
		    rvl_task_ring_create(ll_ring_size(cf->concurrency));
		if (dp->slave[i].pd == nullptr)
			return false;
	}
	return true;
}

static const struct rvl_pu_sched sched_template[] = {
    {"fifo", fifo_put, fifo_get, fifo_stat, fifo_init},
    {"ll", ll_put, ll_get, ll_stat, ll_init},
};

static bool
dispatch_task_join(rvl_pu_slave *s, const rvl_pu_task_t *task)
{
	rvl_log(RVL_LOG_DEBUG, "[%p] Enter.\n", (void *)s);
	if (!rvl_task_ring_enqueue_spsc(s->join, task)) {
		rvl_log(RVL_LOG_DEBUG, "[%p] Failed to join.\n", (void *)s);
		return false;
	}
	if (s->notify.master == nullptr)
		return true;
	rvl_log(RVL_LOG_DEBUG, "slave(%p) -> master(%p)\n", (void *)s,
	    (void *)s->dp->master);
	rvl_pu_kick(&s->join_kick, s->notify.master->fd);
	return true;
}

// Takes at most `budget` tasks.
static void
slave_task_drain(rvl_pu_slave *s, unsigned int budget)
{
	rvl_pu_dispatch_t *dp = s->dp;
	rvl_pu_t *pu = s->pu;
	rvl_pu_task_t task;
	unsigned int n = 0;

	while (n < budget && dp->sched.task_get(dp, s, &task)) {
		rvl_pu_kicks_step();
		if (++n % 8 == 0) {
			rvl_log(RVL_LOG_DEBUG, "[%s/%u] drain watchdog bump\n",
			    pu->name, pu->id);
			rvl_pu_watchdog_tick();
		}
		rvl_log(RVL_LOG_DEBUG, "Task: %p / %p / %p\n",
		    (void *)task.execute, (void *)task.join, task.closure);
		task.context.slave = s;
		__atomic_add_fetch(&pu->write.load, 1, __ATOMIC_RELAXED);
		s->slave.n_task++;
		void *r = task.execute(&task, task.closure);
		if (r == RVL_PU_TASK_PENDING)
			continue; // completes later; the load stays counted
		__atomic_sub_fetch(&pu->write.load, 1, __ATOMIC_RELAXED);
		if (r == nullptr)
			continue;
		task.closure = r;
		// A result is never lost: wait for the master to make room.
		while (!dispatch_task_join(s, &task)) {
			rvl_log(RVL_LOG_DEBUG, "Blocked on join.\n");
			// The master drains the ring once woken: the wait
			// writes its wake-up first.
			rvl_pu_yield();
		}
	}
}

// The tasks waiting for a member: the group's ring or its own.
static unsigned int
slave_pending(const rvl_pu_slave *s)
{
	const rvl_pu_dispatch_t *dp = s->dp;

	return rvl_task_ring_depth(
	    dp->sched.init == fifo_init ? dp->sd.fifo.fifo : s->pd);
}

// One round runs the tasks queued when it starts, then the unit goes back
// to its loop: tasks queued meanwhile wait for the next round, which the
// unit wakes itself for when they are still queued. A member fed without
// pause (a connection per request is a task per request) would otherwise
// never wait for events again, and its connections whose requests had not
// fully arrived when their task ran, or the tasks sent to it point to
// point, would wait until the stream of tasks stopped.
static void
rvl_pu_slave_base(rvl_io_event_t *event, unsigned int)
{
	auto *s = *static_cast<rvl_pu_slave **>(rvl_io_event_payload(event));

	rvl_io_event_mask(event, RVL_IO_EVENT_READ);
	rvl_pu_counter_take(event->fd);
	rvl_pu_kick_taken(&s->task_kick);
	slave_task_drain(s, slave_pending(s));
	// The member goes idle only once the ring is empty. Tasks queued
	// during the round (a put that found every member busy woke one at
	// random, maybe one deep in a long task) keep it chosen: it comes back
	// for them after its other events instead of idling while they wait.
	if (slave_pending(s) != 0) {
		rvl_pu_kick(&s->task_kick, s->notify.slave->fd);
		return;
	}
	// The idle state and the look at the ring that follows must not be
	// reordered (a store then a load): with a mere release store, the
	// member could read the ring empty while a put that queued a task
	// still reads the member busy, and the task would wait behind another
	// member's long task. A sequentially consistent exchange and fence
	// pair with the fence of fifo_put between its enqueue and its look at
	// the members.
	__atomic_exchange_n(&s->pu->write.state, 0u, __ATOMIC_SEQ_CST);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// A last look after going idle: a task queued between the drain and
	// the store was handed to another member, which may be busy. Taking
	// the member back (unless a put has just chosen it, and so woken it)
	// brings it here once more.
	if (slave_pending(s) != 0 &&
	    __atomic_exchange_n(&s->pu->write.state, 1u, __ATOMIC_SEQ_CST) == 0)
		rvl_pu_kick(&s->task_kick, s->notify.slave->fd);
}

static void
master_run_joins(rvl_pu_slave *s)
{
	rvl_pu_task_t task;

	while (rvl_task_ring_dequeue_spsc(s->join, &task)) {
		rvl_pu_kicks_step();
		task.join(task.closure);
	}
}

static void
rvl_pu_master_base(rvl_io_event_t *event, unsigned int)
{
	auto *s = *static_cast<rvl_pu_slave **>(rvl_io_event_payload(event));

	rvl_log(RVL_LOG_DEBUG, "[%p] Enter.\n", (void *)s);
	rvl_io_event_mask(event, RVL_IO_EVENT_READ);
	master_run_joins(s);
	rvl_pu_counter_take(event->fd);
	rvl_pu_kick_taken(&s->join_kick);
	master_run_joins(s);
}

static void
dispatch_free(rvl_pu_dispatch_t *dp)
{
	for (unsigned int i = 0; i < dp->n_slave; i++) {
		rvl_pu_slave *s = &dp->slave[i];

		if (s->notify.master != nullptr) {
			if (s->notify.master->flags & RVL_IO_EVENT_F_PINNED)
				rvl_io_event_float(
				    &dp->master->notify, s->notify.master);
			rvl_io_event_destroy(s->notify.master);
		}
		if (s->notify.slave != nullptr) {
			if (s->notify.slave->flags & RVL_IO_EVENT_F_PINNED)
				rvl_io_event_float(
				    &s->pu->notify, s->notify.slave);
			rvl_io_event_destroy(s->notify.slave);
		}
		rvl_task_ring_destroy(s->join);
		rvl_task_ring_destroy(s->pd);
	}
	if (dp->sched.init == fifo_init)
		rvl_task_ring_destroy(dp->sd.fifo.fifo);
	free(dp->slave);
	free(dp);
}

static rvl_io_event_t *
notifier(rvl_pu_slave *s, rvl_io_event_handler_t *handler, const char *name)
{
	int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

	if (fd < 0)
		return nullptr;
	rvl_io_event_t *ev =
	    _rvl_io_event_fd(fd, handler, name, nullptr, sizeof(s), 0);
	if (ev == nullptr) {
		close(fd);
		return nullptr;
	}
	*static_cast<rvl_pu_slave **>(rvl_io_event_payload(ev)) = s;
	return ev;
}

rvl_pu_dispatch_t *
rvl_pu_dispatch_create(
    rvl_pu_group_t *gr, rvl_pu_sched_class_t sc, const void *sd)
{
	rvl_pu_t *master = rvl_pu_current();

	rvl_assert(master != nullptr);
	rvl_assert(sc == RVL_PU_SCHED_FIFO || sc == RVL_PU_SCHED_LL);
	auto *dp = static_cast<rvl_pu_dispatch_t *>(
	    calloc(1, sizeof(rvl_pu_dispatch_t)));
	if (dp == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to allocate dispatch object.\n");
		return nullptr;
	}
	dp->master = master;
	dp->group = gr;
	dp->n_slave = gr->n_active;
	dp->sched = sched_template[sc];
	dp->slave = static_cast<rvl_pu_slave *>(
	    calloc(dp->n_slave + 1, sizeof(rvl_pu_slave)));
	if (dp->slave == nullptr) {
		free(dp);
		return nullptr;
	}
	for (unsigned int i = 0; i < dp->n_slave; i++) {
		dp->slave[i].dp = dp;
		dp->slave[i].pu = gr->active[i];
		dp->slave[i].join = rvl_task_ring_create(JOIN_SLOTS);
		if (dp->slave[i].join == nullptr) {
			dispatch_free(dp);
			return nullptr;
		}
	}
	if (!dp->sched.init(dp, sd)) {
		dispatch_free(dp);
		return nullptr;
	}
	if (gr->features & RVL_PU_F_EPOLL) {
		rvl_log(
		    RVL_LOG_DEBUG, "Initializing notification mechanism.\n");
		for (unsigned int i = 0; i < dp->n_slave; i++) {
			rvl_pu_slave *s = &dp->slave[i];
			bool ok = false;

			s->notify.master = notifier(
			    s, rvl_pu_master_base, "rvl_pu_master_base");
			// What failed is left in errno for the caller.
			int err = 0;
			if (s->notify.master == nullptr) {
				err = errno;
				rvl_log(RVL_LOG_ERROR,
				    "Failed to create event descriptor: %s\n",
				    rvl_strerror(err));
			} else if (!rvl_io_event_add(&master->notify,
			               s->notify.master, RVL_IO_EVENT_READ)) {
				err = errno;
				rvl_log(RVL_LOG_EMERG,
				    "Failed to create notifier: \"%s\"\n",
				    rvl_strerror(err));
			} else if ((s->notify.slave = notifier(s,
			                rvl_pu_slave_base,
			                "rvl_pu_slave_base")) == nullptr) {
				err = errno;
				rvl_log(RVL_LOG_EMERG,
				    "Failed to create event descriptor: "
				    "\"%s\".\n",
				    rvl_strerror(err));
			} else if (!rvl_io_event_add(&s->pu->notify,
			               s->notify.slave, RVL_IO_EVENT_READ)) {
				err = errno;
				rvl_log(RVL_LOG_EMERG,
				    "Failed creating slave notifier: \"%s\"\n",
				    rvl_strerror(err));
			} else {
				ok = true;
			}
			if (!ok) {
				rvl_log(RVL_LOG_ERROR,
				    "Failed to register notification "
				    "mechanism of %s's dispatcher to %s\n",
				    master->name, gr->name);
				dispatch_free(dp);
				errno = err;
				return nullptr;
			}
			rvl_log(RVL_LOG_DEBUG, "Created notifier: %d / %d\n",
			    s->notify.master->fd, s->notify.slave->fd);
		}
	}
	rvl_log(RVL_LOG_DEBUG, "Initialized dispatch object for %s [%s]\n",
	    gr->name, master->name);
	pthread_mutex_lock(&dispatch_lock);
	dp->linkage = dispatch_list;
	dispatch_list = dp;
	pthread_mutex_unlock(&dispatch_lock);
	return dp;
}

bool
rvl_pu_sched(rvl_pu_dispatch_t *dp, rvl_pu_task_cb_t *execute, void *cl,
    rvl_pu_join_cb_t *join)
{
	rvl_pu_task_t task = {};

	rvl_assert(rvl_pu_current() == dp->master);
	task.closure = cl;
	task.execute = execute;
	task.join = join;
	return dp->sched.task_put(dp, &task);
}

static bool
fifo_stat(
    rvl_cbuf **out, const char *prefix, rvl_pu_dispatch_t *dp, rvl_pu_slave *s)
{
	if (s != nullptr)
		return true;
	return rvl_cbuf_printf(out, "%s[pending %u]\n", prefix,
	           rvl_task_ring_depth(dp->sd.fifo.fifo)) >= 0;
}

static bool
ll_stat(
    rvl_cbuf **out, const char *prefix, rvl_pu_dispatch_t *, rvl_pu_slave *s)
{
	if (s == nullptr)
		return true;
	return rvl_cbuf_printf(out, "%s[pending %u]\n", prefix,
	           rvl_task_ring_depth(s->pd)) >= 0;
}

void
rvl_pu_dispatch_list_print(
    rvl_console_session_t *session, rvl_console_session_state_t *state)
{
	static const char prefix[] = "        ";
	unsigned int position = 0;

	// Dispatchers are never freed, so the list is walked without the lock.
	pthread_mutex_lock(&dispatch_lock);
	rvl_pu_dispatch_t *head = dispatch_list;
	pthread_mutex_unlock(&dispatch_lock);
	for (rvl_pu_dispatch_t *dp = head; dp != nullptr; dp = dp->linkage) {
		if (!rvl_console_printf(session, state,
		        "%2u. [master %u %s] [group %s] [policy %s]\n",
		        ++position, dp->master->id, dp->master->name,
		        dp->group->name, dp->sched.name))
			return;
		uint64_t load = dp->st.load;
		uint32_t puts = (uint32_t)load;
		if (puts != 0 &&
		    !rvl_console_printf(session, state, "    Load: %.2f\n",
		        (double)(load >> 32) / puts))
			return;
		if (!rvl_console_printf(session, state, "    Scheduler:\n"))
			return;
		if (!dp->sched.task_stat(
		        rvl_console_buffer(session), prefix, dp, nullptr)) {
			*state = RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE;
			return;
		}
		if (!rvl_console_printf(session, state,
		        "    Slaves: %u\n    Slave:\n", dp->n_slave))
			return;
		for (unsigned int i = 0; i < dp->n_slave; i++) {
			rvl_pu_slave *s = &dp->slave[i];

			if (!rvl_console_printf(session, state,
			        "        [%2u] [PU %2u] [%c] [tasks %lu] "
			        "[wakeup %u] [load %u] [join %u]\n",
			        i, s->pu->id,
			        __atomic_load_n(
			            &s->pu->write.state, __ATOMIC_RELAXED)
			            ? 'A'
			            : 'I',
			        (unsigned long)s->slave.n_task, s->wakeup,
			        (unsigned int)__atomic_load_n(
			            &s->pu->write.load, __ATOMIC_RELAXED),
			        rvl_task_ring_depth(s->join)))
				return;
			if (!dp->sched.task_stat(
			        rvl_console_buffer(session), prefix, dp, s)) {
				*state = RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE;
				return;
			}
		}
	}
}
