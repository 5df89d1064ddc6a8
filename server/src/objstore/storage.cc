// The generic storage layer: instances, lookup and random choice, the two
// unit groups of a disk, its periodic tasks and the per-unit dispatchers.
#include "objstore/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "objstore/disk.h"
#include "services/fork.h"
#include "base/invariant.h"
#include "base/log.h"
#include "objstore/ns.h"

namespace {

// Task ids are unique across all disks.
uint32_t pd_task_ids;

// Null until the thread's first rvl_storage_dispatcher_one. Being per thread, it is filled and
// read without a lock.
thread_local rvl_storage_dispatcher_set_t *oneshot_set;

// RVL_STORAGE_T_ANY resolves to the disk backend as well; RVL_STORAGE_T_MEMORY, like any other
// value, aborts the process.
const rvl_storage_backend_ops_t *
backend_of(rvl_storage_type_t type)
{
	if (type != RVL_STORAGE_T_DISK && type != RVL_STORAGE_T_ANY)
		rvl_storage_unsupported();
	return &rvl_disk_backend;
}

// Runs on the disk's single periodic unit, which is why the tasks' interval counts are plain, not
// atomic, increments.
void
storage_pd_timer_handler(rvl_io_timer_t *timer)
{
	auto *storage =
	    *static_cast<rvl_storage_t **>(rvl_io_timer_payload(timer));
	struct rvl_array *tasks = storage->pd.tasks;

	// Held for reading across the callbacks, so a callback must not take this lock for writing: it
	// would wait for itself.
	pthread_rwlock_rdlock(&tasks->mutex);
	// Appends publish the length after the value.
	uint32_t n = __atomic_load_n(&tasks->length, __ATOMIC_ACQUIRE);
	for (uint32_t i = 0; i < n; i++) {
		auto *t = static_cast<rvl_storage_pd_task_t *>(tasks->value[i]);
		// A max of 0 runs the task on every tick and leaves count alone. With max 3, count goes 1,
		// 2 (skipped), then 3: the task runs and count returns to 0.
		if (t->interval.max != 0 &&
		    ++t->interval.count < t->interval.max)
			continue;
		t->cb(storage, t->cl);
		t->interval.count = 0;
	}
	pthread_rwlock_unlock(&tasks->mutex);
	// The disk's tasks stop until a restart, the process goes on.
	if (!rvl_io_timer_rearm(timer, storage->pd.period_sec, storage->url))
		rvl_log(RVL_LOG_CRIT, "[%s] Unable to re-arm periodic timer.\n",
		    storage->url);
}

// The periodic unit: its timer runs the disk's tasks every period.
void
storage_pd_slave(void *cl)
{
	auto *storage = static_cast<rvl_storage_t *>(cl);
	// The payload is just a pointer to the storage, not a copy of it, and has to be filled in
	// before the timer is armed.
	rvl_io_timer_t *timer = rvl_io_timer_delay_create(
	    storage->pd.period_sec, storage_pd_timer_handler, sizeof storage);

	rvl_assert(timer != nullptr);
	*static_cast<rvl_storage_t **>(rvl_io_timer_payload(timer)) = storage;
	auto *fork_dp = static_cast<rvl_fork_dispatch_t *>(
	    calloc(1, sizeof(rvl_fork_dispatch_t)));
	rvl_assert(fork_dp != nullptr);
	// Without fork helpers (tests of the disk alone) there is no group
	// to dispatch into; tasks that need one find fork_dp empty.
	if (!rvl_fork_dispatch_init(fork_dp))
		rvl_log(RVL_LOG_DEBUG,
		    "[%s] periodic unit without fork helpers\n", storage->url);
	// Stored before the timer is armed, so that the first tick's tasks already find it.
	storage->pd.fork_dp = fork_dp;
	rvl_assert(rvl_io_timer_arm(timer));
	rvl_pu_default_slave(nullptr);
}

} // namespace

// Does not return: callers go on after the call as if the type had been checked.
void
rvl_storage_unsupported(void)
{
	rvl_log(RVL_LOG_CRIT, "Unsupported storage backend\n");
	fprintf(stderr, "Unsupported storage backend\n");
	abort();
}

rvl_storage_t *
rvl_storage_malloc(
    size_t private_len, const rvl_storage_backend_ops_t *ops, mode_t mode)
{
	// Rounds the header up to a multiple of 16, so the backend's private area starts 16-byte
	// aligned in the same allocation. A header of 200 bytes would give 215 & ~15 = 208.
	size_t off = (sizeof(rvl_storage_t) + 15) & ~(size_t)15;
	auto *s = static_cast<rvl_storage_t *>(calloc(1, off + private_len));

	if (s == nullptr)
		return nullptr;
	// Until the backend assigns a real id, this value fails the id < n_dp assertions of the
	// dispatcher lookups.
	s->id = RVL_STORAGE_ID_UNSET;
	s->type = RVL_STORAGE_T_UNSET;
	s->ops = ops;
	s->mode = mode;
	// Zero, as calloc leaves it, is a valid descriptor, so "not open" needs a value of its own.
	s->fd = -1;
	s->private_off = off;
	return s;
}

void *
rvl_storage_private(rvl_storage_t *storage)
{
	return reinterpret_cast<char *>(storage) + storage->private_off;
}

// Opening a type and url that are already registered returns the existing instance with its first
// settings; the concurrency, period, flags and mode passed this time are ignored.
rvl_storage_t *
rvl_storage_open(const char *url, rvl_storage_type_t type, int32_t concurrency,
    uint32_t period, int flags, mode_t mode, rvl_error_t *error)
{
	if (type != RVL_STORAGE_T_DISK)
		rvl_storage_unsupported();
	rvl_storage_t *found = rvl_storage_find(type, url);
	if (found != nullptr)
		return found;
	rvl_storage_t *s =
	    rvl_disk_backend.open_storage(url, flags, mode, error);
	if (s == nullptr)
		return nullptr;
	s->concurrency = concurrency;
	s->pd.period_sec = period;
	// Set before registration, since rvl_storage_find compares the type of every storage it meets
	// in the root's backend list.
	s->type = type;
	rvl_log(RVL_LOG_DEBUG, "Storage %d (%s -> %d) open.\n", (int)s->id, url,
	    s->fd);
	s->pd.tasks = rvl_array_create(1);
	if (s->pd.tasks == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "[%s] Unable to initialize periodic task set for storage "
		    "instance.\n",
		    url);
		rvl_storage_close(s);
		return nullptr;
	}
	// Last step of the opening: rvl_storage_foreach walks the root namespace's backends, so
	// registration is what lets rvl_storage_find see the storage, by then with its task list in
	// place.
	if (!rvl_ns_backend_register(s, O_RDWR | O_CREAT, error)) {
		rvl_log(
		    RVL_LOG_ERROR, "[%s] Unable to register storage.\n", url);
		rvl_storage_close(s);
		return nullptr;
	}
	return s;
}

void
rvl_storage_close(rvl_storage_t *storage)
{
	// Null when rvl_storage_open gives up because the task array could not be created.
	if (storage->pd.tasks != nullptr)
		rvl_array_destroy(storage->pd.tasks);
	// The backend closes first, while url and the private area, which lies inside the storage's
	// own allocation, still exist.
	storage->ops->close_storage(storage);
	free(storage->url);
	free(storage);
}

namespace {

// Carries the search key in and the match out through the single void pointer of
// rvl_storage_foreach.
struct find_ctx {
	rvl_storage_type_t type;
	const char *url;
	rvl_storage_t *found;
};

} // namespace

rvl_storage_t *
rvl_storage_find(rvl_storage_type_t type, const char *url)
{
	find_ctx c = {type, url, nullptr};
	rvl_storage_foreach(
	    [](rvl_storage_t *s, void *cl) {
		    auto *c = static_cast<find_ctx *>(cl);
		    // The url has to match byte for byte: "/data" and "/data/" are two different storages.
		    if (s->type == (int32_t)c->type &&
		        strcmp(s->url, c->url) == 0) {
			    c->found = s;
			    // False ends the walk at the first match.
			    return false;
		    }
		    return true;
	    },
	    &c);
	return c.found;
}

// Returns false only if cb stopped the walk; an empty list gives true. The length is read again on
// each pass, so a backend appended meanwhile is visited too.
bool
rvl_storage_foreach(bool (*cb)(rvl_storage_t *, void *), void *cl)
{
	rvl_ns_t *root = rvl_ns_root_get();
	struct rvl_array *b = &root->backends;

	for (uint32_t i = 0; i < __atomic_load_n(&b->length, __ATOMIC_ACQUIRE);
	     i++) {
		auto *nsb = static_cast<rvl_ns_backend_t *>(b->value[i]);
		if (!cb(nsb->storage, cl))
			return false;
	}
	return true;
}

rvl_storage_t *
rvl_storage_balance(rvl_storage_type_t type)
{
	return backend_of(type)->balance();
}

bool
rvl_storage_startup(rvl_storage_t *storage, uint32_t gc_threshold)
{
	char name[256];

	rvl_log(RVL_LOG_NOTICE, "Storage object initialized from %s...\n",
	    storage->url);
	// A long url is cut to fit, which shortens only the group's name.
	snprintf(name, 255, "dispatch:%s", storage->url);
	storage->dp.slave =
	    rvl_pu_group_spawn(nullptr, storage, (unsigned)storage->concurrency,
	        RVL_PU_WORKLOAD_DISK, RVL_PU_F_EPOLL | RVL_PU_F_SMR, name);
	if (storage->dp.slave == nullptr) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to create oneshot group %s\n", name);
		return false;
	}
	rvl_pu_group_gc_threshold_set(storage->dp.slave, gc_threshold);
	snprintf(name, 255, "periodic:%s", storage->url);
	storage->pd.slave = rvl_pu_group_spawn(storage_pd_slave, storage, 1,
	    RVL_PU_WORKLOAD_DISK, RVL_PU_F_EPOLL | RVL_PU_F_SMR, name);
	if (storage->pd.slave == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to create periodic group %s\n",
		    name);
		return false;
	}
	rvl_pu_group_gc_threshold_set(storage->pd.slave, gc_threshold);
	// Deletions unlink files and clear rows for as long as the disk takes
	// (behind a flush of its journal, for instance): on a unit of their
	// own, never on the units that answer submissions.
	snprintf(name, 255, "delete:%s", storage->url);
	storage->del.slave = rvl_pu_group_spawn(nullptr, storage, 1,
	    RVL_PU_WORKLOAD_DISK, RVL_PU_F_EPOLL | RVL_PU_F_SMR, name);
	if (storage->del.slave == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to create deletion group %s\n",
		    name);
		return false;
	}
	rvl_pu_group_gc_threshold_set(storage->del.slave, gc_threshold);
	return true;
}

// Fills a set supplied by the caller with one dispatcher per disk, all of the same kind. Unlike
// rvl_storage_dispatcher_one it makes them all at once, so the disks' groups must have been
// started before.
bool
rvl_storage_dispatch_init(
    rvl_storage_dispatcher_set_t *set, rvl_storage_dispatch_type_t type)
{
	rvl_storage_dispatcher_t *d = &set->dp[RVL_STORAGE_T_DISK];

	if (!rvl_disk_backend.init_storage_dispatcher(d))
		return false;
	// Having no disks is a success; the table is then not allocated.
	if (d->n_dp == 0)
		return true;
	d->dp =
	    static_cast<rvl_pu_dispatch_t **>(calloc(d->n_dp, sizeof *d->dp));
	if (d->dp == nullptr)
		return false;
	for (uint32_t i = 0; i < d->n_dp; i++) {
		// Ids are taken as dense: with n_dp of 3, disks 0, 1 and 2 must all exist, or the whole
		// call fails.
		rvl_storage_t *s = rvl_disk_backend.find_storage(i);
		if (s == nullptr)
			return false;
		rvl_pu_group_t *g;
		switch (type) {
		case RVL_STORAGE_DISPATCH_T_ONESHOT:
			g = s->dp.slave;
			break;
		case RVL_STORAGE_DISPATCH_T_PERIODIC:
			g = s->pd.slave;
			break;
		default:
			fprintf(stderr, "Unknown storage dispatch type\n");
			abort();
		}
		rvl_pu_sched_ll_t ll = {s->concurrency};
		d->dp[i] = rvl_pu_dispatch_create(g, RVL_PU_SCHED_LL, &ll);
		if (d->dp[i] == nullptr)
			return false;
	}
	return true;
}

rvl_pu_dispatch_t *
rvl_storage_dispatcher(
    rvl_storage_dispatcher_set_t *set, rvl_storage_t *storage)
{
	if (storage->type != RVL_STORAGE_T_DISK)
		rvl_storage_unsupported();
	rvl_storage_dispatcher_t *d = &set->dp[RVL_STORAGE_T_DISK];
	rvl_assert(storage->id < d->n_dp);
	return d->dp[storage->id];
}

// This unit's one-shot dispatcher to a disk's units, made on first use and
// kept. One that cannot be made (no descriptor left for its event
// descriptors) fails the one task that asked, logged; the next use tries
// again, and what was made so far is kept rather than made twice. A unit
// whose every request needs them makes them at its start
// (rvl_storage_dispatchers_prepare).
rvl_pu_dispatch_t *
rvl_storage_dispatcher_one(rvl_storage_t *storage)
{
	if (storage->type != RVL_STORAGE_T_DISK)
		rvl_storage_unsupported();
	if (oneshot_set == nullptr) {
		auto *set = static_cast<rvl_storage_dispatcher_set_t *>(
		    calloc(1, sizeof(rvl_storage_dispatcher_set_t)));
		if (set == nullptr) {
			rvl_log(RVL_LOG_ERROR,
			    "Unable to create storage dispatchers: %s\n",
			    rvl_strerror(ENOMEM));
			return nullptr;
		}
		oneshot_set = set;
	}
	rvl_storage_dispatcher_t *d = &oneshot_set->dp[RVL_STORAGE_T_DISK];
	if (d->dp == nullptr) {
		// Built aside and copied into the set only once complete, so after a failure d->dp is
		// still null and the next call starts over.
		rvl_storage_dispatcher_t made = {};
		if (!rvl_disk_backend.init_storage_dispatcher(&made))
			return nullptr;
		if (made.n_dp == 0)
			return nullptr;
		made.dp = static_cast<rvl_pu_dispatch_t **>(
		    calloc(made.n_dp, sizeof *made.dp));
		if (made.dp == nullptr) {
			rvl_log(RVL_LOG_ERROR,
			    "Unable to create storage dispatchers: %s\n",
			    rvl_strerror(ENOMEM));
			return nullptr;
		}
		*d = made;
	}
	rvl_assert(storage->id < d->n_dp);
	if (d->dp[storage->id] == nullptr) {
		rvl_pu_group_t *g = storage->dp.slave;
		rvl_pu_sched_ll_t ll = {storage->concurrency};
		// The group is null as long as rvl_storage_startup has not spawned it.
		d->dp[storage->id] = g != nullptr
		    ? rvl_pu_dispatch_create(g, RVL_PU_SCHED_LL, &ll)
		    : nullptr;
		if (d->dp[storage->id] == nullptr) {
			// Saved across the logging, which may change errno, because the caller reads it after
			// a null result.
			int err = errno;
			rvl_log(RVL_LOG_ERROR,
			    "[%s] Unable to create a storage dispatcher: %s "
			    "(the task that needed it fails; the next one "
			    "tries again)\n",
			    storage->url, rvl_strerror(err));
			errno = err;
			return nullptr;
		}
	}
	return d->dp[storage->id];
}

namespace {

// Returns true even after a failure, so the remaining disks still get their dispatchers; the
// failure is passed on through ok.
bool
prepare_one(rvl_storage_t *storage, void *ok)
{
	if (storage->type == RVL_STORAGE_T_DISK &&
	    rvl_storage_dispatcher_one(storage) == nullptr)
		*static_cast<bool *>(ok) = false;
	return true;
}

} // namespace

bool
rvl_storage_dispatchers_prepare(void)
{
	bool ok = true;
	(void)rvl_storage_foreach(prepare_one, &ok);
	return ok;
}

uint32_t
rvl_storage_disk_count(void)
{
	// A scratch dispatcher: only its count is used, and no table is allocated for it.
	rvl_storage_dispatcher_t d = {};
	if (!rvl_disk_backend.init_storage_dispatcher(&d))
		return 0;
	return d.n_dp;
}

// Returns the new task's id, or -1 on failure. Ids start at 0, so 0 is a valid one; the 64-bit
// result holds every 32-bit id beside -1.
int64_t
rvl_storage_pd_add_task(rvl_storage_t *storage, rvl_storage_pd_cb_t *cb,
    void *cl, uint32_t interval)
{
	auto *t = static_cast<rvl_storage_pd_task_t *>(
	    calloc(1, sizeof(rvl_storage_pd_task_t)));

	if (t == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Unable to add periodic task for %s\n",
		    storage->url);
		return -1;
	}
	t->cb = cb;
	t->cl = cl;
	t->id = __atomic_fetch_add(&pd_task_ids, 1, __ATOMIC_RELAXED);
	// This first reference belongs to the task list; rvl_storage_pd_remove_task gives it up.
	t->ref = 1;
	// Converts the interval to timer ticks, rounding down. With a period of 5, an interval of 60
	// gives 12 ticks, 14 gives 2, and 3 gives 0, which means every tick.
	t->interval.max =
	    storage->pd.period_sec == 0 ? 0 : interval / storage->pd.period_sec;
	// The task is complete before this point because the periodic unit may run it as soon as it is
	// in the list.
	if (!rvl_array_append(storage->pd.tasks, t)) {
		free(t);
		rvl_log(RVL_LOG_ERROR, "Unable to add periodic task for %s\n",
		    storage->url);
		return -1;
	}
	return t->id;
}

// With add_ref the caller owns a reference and must pass the task to rvl_storage_pd_task_release.
// Without it, the pointer is good only while someone else's reference keeps the task alive. Null
// when the id is not in the list.
rvl_storage_pd_task_t *
rvl_storage_pd_task_get(rvl_storage_t *storage, int64_t id, bool add_ref)
{
	struct rvl_array *tasks = storage->pd.tasks;
	rvl_storage_pd_task_t *found = nullptr;

	pthread_rwlock_rdlock(&tasks->mutex);
	// Appends publish the length after the value.
	uint32_t n = __atomic_load_n(&tasks->length, __ATOMIC_ACQUIRE);
	for (uint32_t i = 0; i < n; i++) {
		auto *t = static_cast<rvl_storage_pd_task_t *>(tasks->value[i]);
		if ((int64_t)t->id != id)
			continue;
		// Taken under the list lock. The fetch returns the previous count, so the assertion
		// catches a task whose last reference was already gone.
		if (add_ref)
			rvl_assert(__atomic_fetch_add(
			               &t->ref, 1, __ATOMIC_ACQ_REL) > 0);
		found = t;
		break;
	}
	pthread_rwlock_unlock(&tasks->mutex);
	return found;
}

// Whoever drops the last reference frees the task, but not what its cl points to, which remains
// the business of whoever added it.
void
rvl_storage_pd_task_release(rvl_storage_pd_task_t *task)
{
	int32_t left = __atomic_sub_fetch(&task->ref, 1, __ATOMIC_ACQ_REL);

	rvl_assert(left >= 0);
	if (left == 0)
		free(task);
}

bool
rvl_storage_pd_remove_task(rvl_storage_t *storage, int64_t id)
{
	rvl_storage_pd_task_t *t = rvl_storage_pd_task_get(storage, id, false);

	// Out of the list first, then the list's reference is dropped, so a holder from
	// rvl_storage_pd_task_get with add_ref can go on using the task until its own release.
	if (t == nullptr || !rvl_array_remove(storage->pd.tasks, t))
		return false;
	rvl_storage_pd_task_release(t);
	return true;
}
