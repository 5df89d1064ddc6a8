// Units and groups: making a unit of a thread, spawning threads and groups,
// the unit's generator, watchdog counters and the log dumps.
#include <errno.h>
#include <fcntl.h>
#include <hwloc.h>
#include <json-c/json.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "core/pu.h"
#include "core/timer.h"
#include "core/pu_internal.h"
#include "core/topology.h"
#include "base/invariant.h"
#include "base/log.h"

// Turns the calling thread into a unit with rvl_pu_put, and starts detached threads, alone or in
// groups, that do the same before they run their function. Units are appended to one list under
// pu_lock, which the iterator, the count and the dumps at the end read. The set-up function must
// come before the first unit, since it makes that list. Group members enter themselves in a shared
// table under the group's mutex and then meet the spawner at a barrier, so a successful spawn
// returns with the table full. The thread-local pointer below leads code on a unit's thread back
// to its unit.
thread_local rvl_pu_t *rvl_pu_current_unit;

namespace {

// Every unit ever created; appends write, the watchdog and console read.
pthread_rwlock_t pu_lock = PTHREAD_RWLOCK_INITIALIZER;
// Null until the set-up makes it. The iterator and the count take null as an empty list; creating
// a unit and the two dumps need the set-up to have run.
std::vector<rvl_pu_t *> *pu_array;
// The next id, from 0. It is taken and the unit appended within one hold of topology_lock, so a
// unit's id is also its index in the list.
uint32_t id_counter;

// What the spawner and the members share while a group starts. Callers get only the address of the
// embedded group, so this block must stay allocated as long as that pointer is in use.
struct group_private {
	rvl_pu_group_t group; // first member
	// Guards group.active and group.n_active while members enter themselves.
	pthread_mutex_t mutex;
	pthread_barrier_t barrier;
	rvl_pu_fn_t *fn;
	rvl_pu_prepare_fn_t *prepare;
	// Number of slots in group.active; group_entry checks it before it writes one.
	unsigned int capacity;
};

// Groups live for the process.
pthread_mutex_t groups_lock = PTHREAD_MUTEX_INITIALIZER;
// A reference to a heap vector that nothing deletes, so no destructor runs at process exit while
// units may still be running.
std::vector<group_private *> &groups = *new std::vector<group_private *>();

} // namespace

pthread_mutex_t topology_lock = PTHREAD_MUTEX_INITIALIZER;

const char *
rvl_pu_name(const rvl_pu_t *pu)
{
	return pu->name;
}

uint32_t
rvl_pu_id(const rvl_pu_t *pu)
{
	return pu->id;
}

// Calls fn with the read lock held, so fn must not create a unit: rvl_pu_put takes the same lock
// for writing and would wait for ever.
void
rvl_pu_foreach(void (*fn)(rvl_pu_t *, void *), void *ctx)
{
	pthread_rwlock_rdlock(&pu_lock);
	if (pu_array != nullptr)
		for (rvl_pu_t *pu : *pu_array)
			fn(pu, ctx);
	pthread_rwlock_unlock(&pu_lock);
}

size_t
rvl_pu_count(void)
{
	pthread_rwlock_rdlock(&pu_lock);
	size_t n = pu_array != nullptr ? pu_array->size() : 0;
	pthread_rwlock_unlock(&pu_lock);
	return n;
}

void
rvl_pu_subsystem_setup(struct json_object *json)
{
	rvl_log(RVL_LOG_NOTICE, "Initializing processor subsystem.\n");
	rvl_pu_dispatch_list_init();
	rvl_smr_domain_init();
	rvl_pu_topology_init(nullptr);
	pu_array = new (std::nothrow) std::vector<rvl_pu_t *>();
	if (pu_array == nullptr) {
		rvl_log(RVL_LOG_EMERG, "Unable to allocate PU list\n");
		rvl_exit_failure();
	}
	// Room for the first 32 units without a reallocation; push_back grows the list beyond that.
	pu_array->reserve(32);
	rvl_pu_affinity_init(json);
	rvl_log(RVL_LOG_DEBUG, "Successfully created resource map.\n");
}

// Keeps a list that exists already, so units made before a repeated call stay in it.
void
rvl_pu_runtime_init_for_tests(const char *synthetic, struct json_object *json)
{
	rvl_pu_dispatch_list_init();
	rvl_smr_domain_init();
	rvl_pu_topology_init(synthetic);
	if (pu_array == nullptr)
		pu_array = new std::vector<rvl_pu_t *>();
	rvl_pu_affinity_init(json);
}

// Fills the 48-bit generator state, three shorts, from the first 6 of the 8 bytes read. A failed
// open or a short read is logged and falls through to the thread id.
static void
seed(rvl_pu_t *pu)
{
	uint64_t v = 0;
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);

	if (fd < 0) {
		rvl_log(RVL_LOG_ERROR, "Failed to open /dev/urandom: \"%s\"\n",
		    rvl_strerror(errno));
	} else {
		ssize_t r = read(fd, &v, sizeof(v));

		close(fd);
		if (r == (ssize_t)sizeof(v)) {
			memcpy(pu->rand, &v, sizeof(pu->rand));
			return;
		}
		rvl_log(RVL_LOG_ERROR, "Failed to read /dev/urandom.\n");
	}
	rvl_log(
	    RVL_LOG_WARNING, "Using gettid() for random seed (insecure).\n");
	// Thread ids differ between live threads, so units seeded this way still start from different
	// states.
	v = (uint64_t)gettid();
	memcpy(pu->rand, &v, sizeof(pu->rand));
}

// Advances pu->rand in place and takes no lock, so calls for one unit must not overlap.
long
rvl_pu_rand(rvl_pu_t *pu)
{
	return nrand48(pu->rand);
}

// On a non-blocking eventfd a full counter gives EAGAIN, which ends the loop with false and errno
// still set.
bool
rvl_pu_counter_add(int fd)
{
	const uint64_t one = 1;

	for (;;) {
		if (write(fd, &one, sizeof(one)) == (ssize_t)sizeof(one))
			return true;
		if (errno != EINTR)
			return false;
	}
}

// A read returns the whole count and resets it: after three adds the first take reads 3 and
// returns 1, and the next finds EAGAIN and returns 0. One take therefore answers for all the
// wake-ups before it.
int
rvl_pu_counter_take(int fd)
{
	uint64_t v;

	for (;;) {
		if (read(fd, &v, sizeof(v)) == (ssize_t)sizeof(v))
			return 1;
		if (errno == EAGAIN)
			return 0;
		if (errno != EINTR)
			return -1;
	}
}

// Makes one queue and hooks its eventfd into the unit's own loop, so pu->notify must be
// initialised first. Used once for incoming tasks and once for finished ones, with different
// handlers.
static bool
ptp_queue_init(rvl_pu_t *pu, rvl_pu_ptp_t *q, rvl_io_event_handler_t *handler,
    const char *handler_name)
{
	if (pthread_mutex_init(&q->mutex, nullptr) != 0) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to initialize point-to-point mutex.\n");
		return false;
	}
	TAILQ_INIT(&q->tasks);
	// Non-blocking, so that taking an empty counter reports 0 instead of stopping the unit's loop.
	q->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (q->fd < 0) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to create point-to-point file descriptor: %s\n",
		    rvl_strerror(errno));
		return false;
	}
	// The payload has the size of a pointer, not of a unit: it holds the address of pu, from which
	// the handler can find its queue.
	q->event = _rvl_io_event_fd(
	    q->fd, handler, handler_name, nullptr, sizeof(pu), 0);
	if (q->event == nullptr) {
		rvl_log(
		    RVL_LOG_EMERG, "Failed to create point-to-point event.\n");
		return false;
	}
	*static_cast<rvl_pu_t **>(rvl_io_event_payload(q->event)) = pu;
	if (!rvl_io_event_add(&pu->notify, q->event, RVL_IO_EVENT_READ)) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to register point-to-point event.\n");
		return false;
	}
	return true;
}

namespace {

// Every unit's thread has a stack of its own for signal handlers, so that a
// handler runs after a stack overflow too. A thread that has one already
// (a sanitizer's) keeps it; the stack lives as long as the process.
void
altstack_put(void)
{
	stack_t cur = {};
	// A null first argument only queries. Without SS_DISABLE in the answer the thread has a signal
	// stack already, and it is left alone.
	if (sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE) == 0)
		return;
	const size_t page = (size_t)sysconf(_SC_PAGESIZE);
	const size_t size = 64 * 1024;
	// A guard page below it.
	void *base = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (base == MAP_FAILED) {
		rvl_log(RVL_LOG_WARNING,
		    "No signal stack for this unit's thread: %s\n",
		    rvl_strerror(errno));
		return;
	}
	(void)mprotect(base, page, PROT_NONE);
	stack_t ss = {};
	// With 4096-byte pages the mapping is 69632 bytes: the first 4096 are the guard and the stack
	// begins right after them. It grows downwards, so an overrun hits the guard.
	ss.ss_sp = static_cast<char *>(base) + page;
	ss.ss_size = size;
	if (sigaltstack(&ss, nullptr) != 0) {
		rvl_log(RVL_LOG_WARNING,
		    "No signal stack for this unit's thread: %s\n",
		    rvl_strerror(errno));
		munmap(base, size + page);
	}
}

} // namespace

// Makes the calling thread a unit and returns it, or null on failure. It must run on the thread
// that is to be the unit, because the thread name, signal stack, pid and current-unit pointer it
// sets are those of the caller.
rvl_pu_t *
rvl_pu_put(uint32_t workload, unsigned long flags, const char *name)
{
	rvl_pu_sigaction();
	altstack_put();

	hwloc_bitmap_t reservation = hwloc_bitmap_alloc();
	if (reservation == nullptr) {
		rvl_log(RVL_LOG_EMERG, "Unable to allocate cpu bitmap\n");
		return nullptr;
	}
	// Held from the CPU reservation until the unit is in the list, so units are created one at a
	// time. pu_lock is taken inside it; taking the two in the other order elsewhere could
	// deadlock.
	pthread_mutex_lock(&topology_lock);
	if (!rvl_pu_reserve(workload, name, reservation)) {
		pthread_mutex_unlock(&topology_lock);
		hwloc_bitmap_free(reservation);
		return nullptr;
	}
	auto *pu = static_cast<rvl_pu_t *>(calloc(1, sizeof(rvl_pu_t)));
	if (pu == nullptr) {
		rvl_log(RVL_LOG_EMERG, "Failed to allocate processing unit.\n");
		pthread_mutex_unlock(&topology_lock);
		hwloc_bitmap_free(reservation);
		return nullptr;
	}
	pu->name = strdup(name);
	if (pu->name == nullptr) {
		rvl_log(RVL_LOG_EMERG, "Failed to allocate name [%s]\n", name);
		pthread_mutex_unlock(&topology_lock);
		hwloc_bitmap_free(reservation);
		free(pu);
		return nullptr;
	}
	pu->flags = flags;
	pu->workload = workload;
	// Equal counters mean "waiting", so a new unit is not judged before its loop starts. The first
	// begin wraps a to 0 while b is still UINT64_MAX, and the matching end brings b to 0 too.
	pu->watchdog.a = pu->watchdog.b = UINT64_MAX;
	pu->id = __atomic_fetch_add(&id_counter, 1, __ATOMIC_RELAXED);
	rvl_assert(rvl_ring_log_init(
	    &pu->log, RVL_LOG_ENTRY_SIZE, RVL_LOG_RING_ITEMS));
	// Linux allows 15 characters and the terminator. The prefix takes 8, which leaves 7 digits for
	// the id; snprintf cuts a longer one so that the name is still accepted.
	char thread_name[16];
	snprintf(thread_name, sizeof(thread_name), "ravlend/%u", pu->id);
	pthread_setname_np(pthread_self(), thread_name);
	pthread_rwlock_wrlock(&pu_lock);
	pu_array->push_back(pu);
	pthread_rwlock_unlock(&pu_lock);
	pthread_mutex_unlock(&topology_lock);

	// The bitmap now belongs to the unit and is no longer freed here.
	pu->cpuset = reservation;
	pu->pcb = nullptr;
	pu->pid = gettid();
	if (flags & RVL_PU_F_SMR) {
		rvl_assert(rvl_smr_record_register(&pu->smr, pu));
	} else {
		pu->smr.fn_highwater = "<none>";
	}
	if ((flags & RVL_PU_F_EPOLL) && !rvl_io_init(&pu->notify, -1)) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to initialize processing unit event base.\n");
		return nullptr;
	}
	seed(pu);
	// From here rvl_pu_current works on this thread; group_entry and the watchdog calls depend on
	// it.
	rvl_pu_current_unit = pu;
	rvl_log_thread_set(pu->id, &pu->log);

	// Without an event loop nothing could run the queue handlers, so the queues and timer sets
	// stay zeroed from calloc.
	if ((flags & RVL_PU_F_EPOLL) == 0) {
		rvl_log(RVL_LOG_DEBUG,
		    "Not supporting point-to-point operations on PU %s\n",
		    pu->name);
		return pu;
	}
	if (pthread_mutex_init(&pu->ptp.reuse.mutex, nullptr) != 0) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to initialize point-to-point free list mutex.\n");
		rvl_log(RVL_LOG_EMERG,
		    "Failed to initialize processing unit point-to-point "
		    "system.\n");
		return nullptr;
	}
	if (!ptp_queue_init(
	        pu, &pu->ptp.send, rvl_pu_ptp_drain, "rvl_pu_ptp_drain") ||
	    !ptp_queue_init(
	        pu, &pu->ptp.join, rvl_pu_ptp_join, "rvl_pu_ptp_join")) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to initialize processing unit point-to-point "
		    "system.\n");
		return nullptr;
	}
	if (!rvl_io_timersets_prepare(pu))
		return nullptr;
	return pu;
}

namespace {

struct spawn_ctx {
	rvl_pu_pcb_t *pcb;
};

// First function of a spawned thread. A thread that cannot become a unit ends the process, because
// rvl_pu_spawn may have reported success already.
void *
spawn_start(void *arg)
{
	auto *pcb = static_cast<rvl_pu_pcb_t *>(arg);
	rvl_pu_t *pu = rvl_pu_put(pcb->workload, pcb->flags, pcb->name);

	if (pu == nullptr)
		rvl_exit_failure();
	pu->pcb = pcb;
	pcb->fn(pcb->closure);
	return nullptr;
}

} // namespace

// True means only that the thread was created; the unit may not be in the list yet.
bool
rvl_pu_spawn(rvl_pu_fn_t *fn, void *cl, uint32_t workload, unsigned long flags,
    const char *name)
{
	auto *pcb =
	    static_cast<rvl_pu_pcb_t *>(calloc(1, sizeof(rvl_pu_pcb_t)));

	if (pcb == nullptr) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to allocate processing unit control block.\n");
		return false;
	}
	pcb->fn = fn;
	pcb->closure = cl;
	pcb->workload = workload;
	pcb->flags = flags;
	// Only the pointer is kept, and the new thread copies the string later in rvl_pu_put, so it
	// must stay valid until then. Groups pass their own duplicate.
	pcb->name = name;
	if (pthread_create(&pcb->thread, nullptr, spawn_start, pcb) != 0) {
		rvl_log(RVL_LOG_EMERG, "Failed to spawn kernel thread.\n");
		free(pcb);
		return false;
	}
	pthread_detach(pcb->thread);
	return true;
}

// Runs on each member's thread, after rvl_pu_put has made the unit.
static void
group_entry(void *arg)
{
	auto *gp = static_cast<group_private *>(arg);
	rvl_pu_t *pu = rvl_pu_current();

	pthread_mutex_lock(&gp->mutex);
	if (gp->group.n_active >= gp->capacity) {
		pthread_mutex_unlock(&gp->mutex);
		rvl_log(RVL_LOG_ERROR, "Failed to create group PU.\n");
		rvl_exit_failure();
	}
	// The slot is chosen and counted under the mutex, so gids follow arrival, not spawn order: of
	// three members the first to get here is 0, the last 2.
	pu->gid = gp->group.n_active;
	gp->group.active[gp->group.n_active++] = pu;
	pu->group = &gp->group;
	pthread_mutex_unlock(&gp->mutex);
	// Run before the barrier, so the spawner cannot return while a member is still preparing, and
	// outside the mutex, so members can prepare side by side.
	if (gp->prepare != nullptr && !gp->prepare()) {
		rvl_log(RVL_LOG_EMERG,
		    "Unit %s could not make what it needs to serve.\n",
		    pu->name);
		rvl_exit_failure();
	}
	rvl_log(RVL_LOG_DEBUG, "[%s] Waiting for other slaves.\n", pu->name);
	pthread_barrier_wait(&gp->barrier);
	rvl_log(RVL_LOG_DEBUG, "[%s gid %u] Activated.\n", pu->name, pu->gid);
	gp->fn(gp->group.md);
}

rvl_pu_group_t *
rvl_pu_group_spawn(rvl_pu_fn_t *fn, void *cl, unsigned int n_pu,
    uint32_t workload, unsigned long flags, const char *name)
{
	return rvl_pu_group_spawn_prepared(
	    fn, cl, n_pu, workload, flags, name, nullptr);
}

rvl_pu_group_t *
rvl_pu_group_spawn_prepared(rvl_pu_fn_t *fn, void *cl, unsigned int n_pu,
    uint32_t workload, unsigned long flags, const char *name,
    rvl_pu_prepare_fn_t *prepare)
{
	auto *gp =
	    static_cast<group_private *>(calloc(1, sizeof(group_private)));

	if (gp == nullptr)
		return nullptr;
	gp->prepare = prepare;
	gp->group.name = strdup(name);
	gp->group.workload = workload;
	gp->group.features = flags;
	gp->group.md = cl;
	gp->fn = fn != nullptr ? fn : rvl_pu_default_slave;
	gp->capacity = n_pu;
	pthread_mutex_lock(&groups_lock);
	groups.push_back(gp);
	pthread_mutex_unlock(&groups_lock);
	// An empty group has no table and no barrier; loops over n_active simply do nothing.
	if (n_pu == 0)
		return &gp->group;
	gp->group.active =
	    static_cast<rvl_pu_t **>(calloc(n_pu, sizeof(rvl_pu_t *)));
	if (gp->group.name == nullptr || gp->group.active == nullptr ||
	    pthread_mutex_init(&gp->mutex, nullptr) != 0)
		return nullptr;
	// One more than the members, for the spawner itself: with 4 units the barrier opens at the
	// fifth arrival.
	if (pthread_barrier_init(&gp->barrier, nullptr, n_pu + 1) != 0) {
		pthread_mutex_destroy(&gp->mutex);
		return nullptr;
	}
	for (unsigned int i = 0; i < n_pu; i++) {
		// Threads already started wait on the barrier for ever; a failed
		// spawn is fatal to start-up anyway.
		if (!rvl_pu_spawn(
		        group_entry, gp, workload, flags, gp->group.name))
			return nullptr;
	}
	// The barrier is a plain blocking wait, so wake-ups this thread still holds must go out first;
	// a unit it waits for may depend on them.
	rvl_pu_wait_prepare();
	pthread_barrier_wait(&gp->barrier);
	return &gp->group;
}

void
rvl_pu_default_slave(void *)
{
	rvl_pu_t *pu = rvl_pu_current();

	rvl_log(RVL_LOG_DEBUG, "[%s] Slave started.\n", pu->name);
	if (!rvl_pu_enter()) {
		rvl_log(RVL_LOG_ERROR, "[%s] failed to enter.\n", pu->name);
		abort();
	}
}

// A unit without an event loop gets true at once, so under the default slave its thread then ends.
bool
rvl_pu_enter(void)
{
	rvl_pu_t *pu = rvl_pu_current();

	rvl_assert(pu != nullptr);
	if ((pu->flags & RVL_PU_F_EPOLL) == 0)
		return true;
	rvl_io_enter(&pu->notify);
}

void
rvl_pu_gc_threshold_set(rvl_pu_t *pu, uint32_t threshold)
{
	rvl_log(RVL_LOG_DEBUG, "[%s:%u] setting GC threshold to %u\n", pu->name,
	    pu->id, threshold);
	__atomic_store_n(&pu->gc_threshold, threshold, __ATOMIC_RELAXED);
}

// Reads the member table without the group's mutex, so call it only after the spawn has returned,
// when the table no longer changes.
void
rvl_pu_group_gc_threshold_set(rvl_pu_group_t *gr, uint32_t threshold)
{
	rvl_log(RVL_LOG_DEBUG, "[%s] setting GC threshold to %u\n", gr->name,
	    threshold);
	for (unsigned int i = 0; i < gr->n_active; i++)
		__atomic_store_n(
		    &gr->active[i]->gc_threshold, threshold, __ATOMIC_RELAXED);
}

// The counters are written by their unit only and read racily by the
// checker; a stale read can only delay a verdict by one check.
void
rvl_pu_watchdog_begin(void)
{
	rvl_pu_t *pu = rvl_pu_current();

	if (pu != nullptr)
		__atomic_store_n(
		    &pu->watchdog.a, pu->watchdog.a + 1, __ATOMIC_RELAXED);
}

void
rvl_pu_watchdog_end(void)
{
	rvl_pu_t *pu = rvl_pu_current();

	if (pu != nullptr)
		__atomic_store_n(
		    &pu->watchdog.b, pu->watchdog.b + 1, __ATOMIC_RELAXED);
}

// Moves both counters, so a unit inside an iteration stays inside it but looks new to the checker:
// a 8, b 7 becomes 9 and 8, and the changed a restarts the time-out. Unlike begin and end, it
// requires a current unit.
void
rvl_pu_watchdog_tick(void)
{
	rvl_pu_t *pu = rvl_pu_current();

	rvl_assert(pu != nullptr);
	__atomic_store_n(&pu->watchdog.a, pu->watchdog.a + 1, __ATOMIC_RELAXED);
	__atomic_store_n(&pu->watchdog.b, pu->watchdog.b + 1, __ATOMIC_RELAXED);
}

// The outside supervisor inspects a crashed server: tell it, then stop.
static void
gimli_fault(int, siginfo_t *, void *)
{
	kill(getppid(), SIGUSR2);
	// SIGSTOP cannot be caught, blocked or ignored; it halts the whole process with its memory in
	// place.
	raise(SIGSTOP);
}

// Signal actions are process-wide, so the call made for each new unit just installs the same
// handlers again. Without GIMLI_HB_FD the existing actions stay.
void
rvl_pu_sigaction(void)
{
	static const int signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
	struct sigaction sa = {};

	if (getenv("GIMLI_HB_FD") == nullptr)
		return;
	sa.sa_sigaction = gimli_fault;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	for (int s : signals)
		sigaction(s, &sa, nullptr);
}

// Adds one array of log strings per unit to logs. The first failure stops the walk and returns
// false; arrays added before it stay in logs.
bool
pu_dump_logs(struct json_object *logs)
{
	bool ok = true;

	pthread_rwlock_rdlock(&pu_lock);
	for (rvl_pu_t *pu : *pu_array) {
		std::vector<char> entries(
		    RVL_LOG_RING_ITEMS * RVL_LOG_ENTRY_SIZE);
		// In: the room in entries, counted in records. Out: how many were filled.
		size_t n = RVL_LOG_RING_ITEMS;
		struct json_object *a = json_object_new_array();

		if (a == nullptr) {
			ok = false;
			break;
		}
		rvl_ring_log_fill(&pu->log, entries.data(), &n);
		for (size_t i = 0; i < n; i++) {
			struct json_object *s = json_object_new_string(
			    &entries[i * RVL_LOG_ENTRY_SIZE]);

			// A successful add passes ownership of s to the array. After a failure it is still
			// ours to release, and json_object_put accepts null.
			if (s == nullptr || json_object_array_add(a, s) != 0) {
				json_object_put(s);
				ok = false;
				break;
			}
		}
		if (!ok) {
			json_object_put(a);
			break;
		}
		char key[512];
		int kl =
		    snprintf(key, sizeof(key), "%s/%d", pu->name, (int)pu->gid);
		// A key that does not fit gives way to the bare name: 509 characters plus "/0" still fit
		// in 512 with the terminator, 510 do not. Units outside a group have gid 0.
		const char *k =
		    kl > 0 && (size_t)kl < sizeof(key) ? key : pu->name;
		if (json_object_object_add(logs, k, a) != 0) {
			json_object_put(a);
			ok = false;
			break;
		}
	}
	pthread_rwlock_unlock(&pu_lock);
	return ok;
}

void
pu_log_active_sections(void)
{
	pthread_rwlock_rdlock(&pu_lock);
	for (rvl_pu_t *pu : *pu_array) {
		if ((pu->flags & RVL_PU_F_SMR) == 0 ||
		    pu->smr.active == nullptr)
			continue;
		char text[4096];
		size_t off = 0;

		text[0] = '\0';
		// Racy by design: a diagnostic of other units' sections.
		for (rvl_smr_section_entry *e = pu->smr.active; e != nullptr;
		     e = e->entry) {
			int w = snprintf(text + off, sizeof(text) - off,
			    " [%p]%s:%u", (void *)e, e->fn, e->line);

			// snprintf returns the length it wanted, so a section that does not fit is cut there
			// and ends the list. off stays below the buffer size and the text stays terminated.
			if (w < 0 || (size_t)w >= sizeof(text) - off)
				break;
			off += (size_t)w;
		}
		rvl_log(RVL_LOG_DEBUG, "[pu %p id %u] active sections:%s\n",
		    (void *)pu, pu->id, text);
	}
	pthread_rwlock_unlock(&pu_lock);
}
