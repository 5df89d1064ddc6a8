// Group commit of a disk's objects: the flusher unit and its rounds (see
// disk_flush.h).
#include "objstore/disk_flush.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/invariant.h"
#include "base/log.h"
#include "core/pu.h"

// Threads that flush files' data beside the flusher, so that the flushes
// of a round wait together rather than one after another.
#define FLUSH_HELPERS 7

struct rvl_disk_flusher {
	pthread_mutex_t mutex;
	// The data phase of the current round, shared with the helpers:
	// requests [0, n) of `work`, the next one to take and those done.
	struct {
		pthread_cond_t start, end;
		rvl_disk_flush_req_t **work;
		size_t n, next, done;
		uint64_t phase;
		pthread_t helpers[FLUSH_HELPERS];
		unsigned n_helpers;
	} data;
	pthread_cond_t wake;
	pthread_cond_t stopped_cond;
	// The second stage: rounds whose data are flushed and whose steps
	// ran, waiting (in order) for their directory flushes and replies,
	// while the flusher already takes the next round.
	struct {
		struct finishing *head, **tail;
		pthread_cond_t wake, idle;
		bool running; // its unit exists
		bool busy;    // a round is being finished
		bool stop, stopped;
		char *name;
	} dirs;
	// The third stage: detached requests whose directories no flush of
	// their round covered, flushed by a thread of their own.
	struct {
		rvl_disk_flush_req_t *head, **tail;
		pthread_cond_t wake;
		pthread_t thread;
		bool running, stop;
	} late;
	rvl_disk_flush_req_t *head, **tail; // queued for the next round
	size_t queued;
	size_t queued_waiting; // of them, those whose unit waits for them
	uint64_t rounds;
	size_t last_size;     // requests of the last round
	uint64_t last_ns;     // how long it took
	bool stop;
	bool stopped;
	char *name;
};

// A round waiting for its directory flushes and replies.
struct finishing {
	rvl_disk_flush_req_t *list;
	finishing *next;
};

namespace {

rvl_disk_flush_fn *flush_data_fn = fdatasync;
rvl_disk_flush_fn *flush_dir_fn = fsync;

// The moments of steps and directory flushes, in the order they happen
// (from 1): a reply checks that its directory's flush began after its
// rename.
std::atomic<uint64_t> moments{0};

uint64_t
next_moment(void)
{
	return moments.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::atomic<rvl_disk_flush_moment_fn *> moment_fn{next_moment};

uint64_t
moment(void)
{
	return moment_fn.load(std::memory_order_acquire)();
}

int
flush_retry(rvl_disk_flush_fn *fn, int fd)
{
	int r;
	do
		r = fn(fd);
	while (r != 0 && errno == EINTR);
	return r;
}

void
fail(rvl_disk_flush_req_t *req, const char *what, int e)
{
	req->ok = false;
	// A failure of the disk, with the system's error number (507 for no
	// space, 503 for the rest).
	rvl_error_storage_printf(
	    &req->error, e, "%s failed: %s", what, rvl_strerror(e));
}

// On a unit: the replies of its requests of one round (or of rounds
// finished together), chained in their order.
void *
deliver(rvl_pu_task_t *, void *cl)
{
	rvl_disk_flush_req_t *next;
	for (auto *r = static_cast<rvl_disk_flush_req_t *>(cl); r != nullptr;
	     r = next) {
		next = r->next;
		r->next = nullptr;
		r->done(r);
	}
	return nullptr;
}

// The directory flushes made while finishing rounds, shared by every
// request renamed into the same directory before the flush began.
struct flushed_dir {
	int dir_at;
	char dir_name[sizeof(rvl_disk_flush_req_t::dir_name)];
	bool ok;
	rvl_error_t error;
	uint64_t began;
};

// The directories one pass of the second stage remembers; beyond them a
// directory is flushed again rather than shared.
constexpr size_t kFlushedDirs = 16;

struct flushed_dirs {
	flushed_dir dirs[kFlushedDirs];
	size_t n = 0;
};

// Takes the result of the flush of req's directory made by this pass;
// false when it made none.
bool
dir_shared(const flushed_dirs *done, rvl_disk_flush_req_t *req)
{
	for (size_t i = 0; i < done->n; i++) {
		const flushed_dir &d = done->dirs[i];
		if (d.dir_at != req->dir_at ||
		    strcmp(d.dir_name, req->dir_name) != 0)
			continue;
		if (!d.ok) {
			req->ok = false;
			req->error = d.error;
		}
		req->dir_flushed = true;
		req->dir_flush_began = d.began;
		return true;
	}
	return false;
}

// Flushes the directory of req, or takes the result of a flush of the
// same directory this pass made (after every rename it covers).
void
flush_dir(flushed_dirs *done, rvl_disk_flush_req_t *req)
{
	if (dir_shared(done, req))
		return;
	req->dir_flushed = true;
	int fd = req->dir_name[0] == '\0'
	    ? req->dir_at
	    : openat(req->dir_at, req->dir_name,
	          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		fail(req, "directory open", errno);
	} else {
		req->dir_flush_began = moment();
		if (flush_retry(flush_dir_fn, fd) != 0)
			fail(req, "directory flush", errno);
		if (fd != req->dir_at)
			close(fd);
	}
	// Beyond the room, each further directory is flushed again.
	if (done->n == kFlushedDirs)
		return;
	flushed_dir &d = done->dirs[done->n++];
	d.dir_at = req->dir_at;
	memcpy(d.dir_name, req->dir_name, sizeof d.dir_name);
	d.ok = req->ok;
	d.error = req->error;
	d.began = req->dir_flush_began;
}

// Flushes the data of the round's requests until none is left; under the
// flusher's mutex, released while a flush runs.
void
data_take(rvl_disk_flusher_t *f)
{
	while (f->data.next < f->data.n) {
		rvl_disk_flush_req_t *r = f->data.work[f->data.next++];
		pthread_mutex_unlock(&f->mutex);
		if (flush_retry(flush_data_fn, r->fd) != 0)
			fail(r, "flush", errno);
		pthread_mutex_lock(&f->mutex);
		if (++f->data.done == f->data.n)
			pthread_cond_broadcast(&f->data.end);
	}
}

void *
data_helper(void *cl)
{
	auto *f = static_cast<rvl_disk_flusher_t *>(cl);
	uint64_t seen = 0;
	pthread_mutex_lock(&f->mutex);
	for (;;) {
		while (f->data.phase == seen && !f->stop)
			rvl_pu_cond_wait(&f->data.start, &f->mutex);
		if (f->data.phase == seen)
			break;
		seen = f->data.phase;
		data_take(f);
	}
	pthread_mutex_unlock(&f->mutex);
	return nullptr;
}

// The data of every file of the round, flushed by the flusher and its
// helpers at once.
void
flush_data(rvl_disk_flusher_t *f, rvl_disk_flush_req_t *list)
{
	size_t n = 0;
	for (rvl_disk_flush_req_t *r = list; r != nullptr; r = r->next)
		n += r->fd >= 0;
	if (n == 0)
		return;
	auto **work = static_cast<rvl_disk_flush_req_t **>(
	    malloc(n * sizeof(rvl_disk_flush_req_t *)));
	if (work == nullptr) {
		// One after another, then.
		for (rvl_disk_flush_req_t *r = list; r != nullptr; r = r->next)
			if (r->fd >= 0 && flush_retry(flush_data_fn, r->fd) != 0)
				fail(r, "flush", errno);
		return;
	}
	n = 0;
	for (rvl_disk_flush_req_t *r = list; r != nullptr; r = r->next)
		if (r->fd >= 0)
			work[n++] = r;
	// Every file's writeback is started before the first is waited for
	// (a lone file's by its flush itself).
	if (flush_data_fn == fdatasync && n > 1)
		for (size_t i = 0; i < n; i++)
			(void)sync_file_range(
			    work[i]->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
	pthread_mutex_lock(&f->mutex);
	f->data.work = work;
	f->data.n = n;
	f->data.next = 0;
	f->data.done = 0;
	f->data.phase++;
	pthread_mutex_unlock(&f->mutex);
	// One helper woken for each file beyond the flusher's own: a round
	// of two wakes one thread, not every helper. Woken after the mutex is
	// released, a helper takes it at once rather than wait for it again.
	for (size_t i = 1; i < n && i <= f->data.n_helpers; i++)
		pthread_cond_signal(&f->data.start);
	pthread_mutex_lock(&f->mutex);
	data_take(f);
	while (f->data.done < f->data.n)
		rvl_pu_cond_wait(&f->data.end, &f->mutex);
	f->data.work = nullptr;
	f->data.n = 0;
	pthread_mutex_unlock(&f->mutex);
	free(work);
}

// Units answered by one batch of replies at most: the requests of a unit
// beyond them are sent one by one.
#define REPLY_UNITS 16

// Sends every request of list back to its unit, those of one unit in one
// message (one wake-up of the unit for all its replies).
void
reply(rvl_disk_flush_req_t *list)
{
	struct {
		rvl_pu_t *unit;
		rvl_disk_flush_req_t *head, **tail;
	} to[REPLY_UNITS];
	unsigned n = 0;
	rvl_disk_flush_req_t *next;
	for (rvl_disk_flush_req_t *r = list; r != nullptr; r = next) {
		next = r->next;
		r->next = nullptr;
		unsigned i = 0;
		while (i < n && to[i].unit != r->unit)
			i++;
		if (i == REPLY_UNITS) {
			rvl_pu_send(r->unit, deliver, r, nullptr);
			continue;
		}
		if (i == n) {
			to[n].unit = r->unit;
			to[n].head = nullptr;
			to[n].tail = &to[n].head;
			n++;
		}
		*to[i].tail = r;
		to[i].tail = &r->next;
	}
	for (unsigned i = 0; i < n; i++)
		rvl_pu_send(to[i].unit, deliver, to[i].head, nullptr);
}

// The second half of one or more rounds (their requests in one list, in
// the order of the rounds), round by round: each directory that a waiting
// request's step changed flushed once (or shared with the flush an earlier
// round of the list made after these renames too), then that round's
// waiting requests sent back to their units, before the next round's
// directories: no reply waits for a later round. The detached requests
// (nobody waits for them) come last; those whose directory no flush here
// covered are returned in *detached_left, for the third stage
// (late_hand).
void
finish_rounds(rvl_disk_flush_req_t *list, flushed_dirs *done,
    rvl_disk_flush_req_t **detached_left)
{
	rvl_disk_flush_req_t *waiting = nullptr, **wtail = &waiting;
	rvl_disk_flush_req_t *detached = nullptr, **dtail = &detached;
	rvl_disk_flush_req_t *next;
	for (rvl_disk_flush_req_t *r = list; r != nullptr; r = next) {
		next = r->next;
		r->next = nullptr;
		r->dir_flushed = false;
		r->dir_flush_began = 0;
		if (r->detached) {
			*dtail = r;
			dtail = &r->next;
		} else {
			*wtail = r;
			wtail = &r->next;
		}
	}
	while (waiting != nullptr) {
		// This round's requests, cut from the rest.
		rvl_disk_flush_req_t *round = waiting, **end = &waiting->next;
		while (*end != nullptr && (*end)->round == round->round)
			end = &(*end)->next;
		waiting = *end;
		*end = nullptr;
		for (rvl_disk_flush_req_t *r = round; r != nullptr; r = r->next)
			if (r->stepped && r->dir_at >= 0)
				flush_dir(done, r);
		// No reply says stored unless its rename is on the disk.
		for (rvl_disk_flush_req_t *r = round; r != nullptr; r = r->next)
			if (r->ok && !rvl_disk_flush_req_durable(r)) {
				rvl_log(RVL_LOG_ERROR,
				    "A reply was due before its directory %s "
				    "was flushed after its rename; answered as "
				    "failed\n",
				    r->dir_name);
				fail(r, "directory flush", EIO);
			}
		reply(round);
	}
	// A detached request whose directory was flushed here takes that
	// flush; the others wait for finish_detached.
	rvl_disk_flush_req_t **left = detached_left;
	while (*left != nullptr)
		left = &(*left)->next;
	for (rvl_disk_flush_req_t *r = detached; r != nullptr; r = next) {
		next = r->next;
		r->next = nullptr;
		if (r->stepped && r->dir_at >= 0 && !dir_shared(done, r)) {
			*left = r;
			left = &r->next;
			continue;
		}
		r->done(r);
	}
}

// The detached requests whose directories no waiting request's flush
// covered: each directory flushed once, then their `done`.
void
finish_detached(rvl_disk_flush_req_t *detached, flushed_dirs *done)
{
	for (rvl_disk_flush_req_t *r = detached; r != nullptr; r = r->next)
		flush_dir(done, r);
	rvl_disk_flush_req_t *next;
	for (rvl_disk_flush_req_t *r = detached; r != nullptr; r = next) {
		next = r->next;
		r->next = nullptr;
		r->done(r);
	}
}

// The third stage's thread: each batch of detached requests handed to it,
// every directory flushed once (all their renames were made before), then
// their `done`.
void *
late_main(void *cl)
{
	auto *f = static_cast<rvl_disk_flusher_t *>(cl);
	pthread_mutex_lock(&f->mutex);
	for (;;) {
		while (f->late.head == nullptr && !f->late.stop)
			rvl_pu_cond_wait(&f->late.wake, &f->mutex);
		rvl_disk_flush_req_t *list = f->late.head;
		if (list == nullptr)
			break;
		f->late.head = nullptr;
		f->late.tail = &f->late.head;
		pthread_mutex_unlock(&f->mutex);
		flushed_dirs done;
		finish_detached(list, &done);
		pthread_mutex_lock(&f->mutex);
	}
	pthread_mutex_unlock(&f->mutex);
	return nullptr;
}

// Hands the detached requests whose directories no flush of their round
// covered to the third stage; without it (or while it stops), flushes
// them here.
void
late_hand(rvl_disk_flusher_t *f, rvl_disk_flush_req_t *left)
{
	if (left == nullptr)
		return;
	pthread_mutex_lock(&f->mutex);
	if (f->late.running && !f->late.stop) {
		*f->late.tail = left;
		while (*f->late.tail != nullptr)
			f->late.tail = &(*f->late.tail)->next;
		pthread_cond_signal(&f->late.wake);
		pthread_mutex_unlock(&f->mutex);
		return;
	}
	pthread_mutex_unlock(&f->mutex);
	flushed_dirs done;
	finish_detached(left, &done);
}

// A unit of its own, so that it can send each request back to its unit.
// Every round that finished its renames while the last directory flushes
// ran is finished at once: a directory renamed into by several of them is
// flushed once for all.
void
dirs_main(void *cl)
{
	auto *f = static_cast<rvl_disk_flusher_t *>(cl);
	pthread_mutex_lock(&f->mutex);
	for (;;) {
		while (f->dirs.head == nullptr && !f->dirs.stop)
			rvl_pu_cond_wait(&f->dirs.wake, &f->mutex);
		finishing *b = f->dirs.head;
		if (b == nullptr)
			break;
		f->dirs.head = nullptr;
		f->dirs.tail = &f->dirs.head;
		f->dirs.busy = true;
		pthread_mutex_unlock(&f->mutex);
		rvl_disk_flush_req_t *list = nullptr, **tail = &list;
		while (b != nullptr) {
			*tail = b->list;
			while (*tail != nullptr)
				tail = &(*tail)->next;
			finishing *next = b->next;
			free(b);
			b = next;
		}
		flushed_dirs done;
		rvl_disk_flush_req_t *left = nullptr;
		finish_rounds(list, &done, &left);
		late_hand(f, left);
		pthread_mutex_lock(&f->mutex);
		f->dirs.busy = false;
		pthread_cond_broadcast(&f->dirs.idle);
	}
	f->dirs.stopped = true;
	pthread_cond_broadcast(&f->dirs.idle);
	pthread_mutex_unlock(&f->mutex);
}

// Tests hold every round before its data while the file that
// RVL_TEST_FLUSH_HOLD names exists, so that replies are known to wait.
const char *test_hold_path;

void
test_hold(void)
{
	if (test_hold_path == nullptr || access(test_hold_path, F_OK) != 0)
		return;
	rvl_log(RVL_LOG_NOTICE, "test hold: flush round held.\n");
	while (access(test_hold_path, F_OK) == 0)
		rvl_pu_sleep_us(10000);
	rvl_log(RVL_LOG_NOTICE, "test hold: flush round released.\n");
}

// One round over the list of requests, in the order they were queued:
// the data of their files, then their steps; the directory flushes and
// the replies follow on the second stage, in the order of the rounds,
// while the next round's data are flushed (or here, without that stage).
void
run_round(rvl_disk_flusher_t *f, rvl_disk_flush_req_t *list, uint64_t round)
{
	test_hold();
	flush_data(f, list);
	for (rvl_disk_flush_req_t *r = list; r != nullptr; r = r->next) {
		r->round = round;
		if (!r->ok)
			continue;
		// A request without a step has nothing to do between its data
		// and its directory.
		r->stepped = r->step == nullptr || r->step(r, &r->error);
		if (!r->stepped)
			r->ok = false;
		else
			r->stepped_at = moment();
	}
	auto *b = f->dirs.running
	    ? static_cast<finishing *>(malloc(sizeof(finishing)))
	    : nullptr;
	if (b == nullptr) {
		// In order with the rounds before it, then.
		pthread_mutex_lock(&f->mutex);
		while (f->dirs.head != nullptr || f->dirs.busy)
			rvl_pu_cond_wait(&f->dirs.idle, &f->mutex);
		pthread_mutex_unlock(&f->mutex);
		flushed_dirs done;
		rvl_disk_flush_req_t *left = nullptr;
		finish_rounds(list, &done, &left);
		finish_detached(left, &done);
		return;
	}
	b->list = list;
	b->next = nullptr;
	pthread_mutex_lock(&f->mutex);
	*f->dirs.tail = b;
	f->dirs.tail = &b->next;
	pthread_cond_signal(&f->dirs.wake);
	pthread_mutex_unlock(&f->mutex);
}

uint64_t
now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// The requests answered by a round come back together: their writers'
// next objects follow within a moment of each other. After a round that
// covered several, the next one waits for as many, but no longer than a
// quarter of that round's time (and 2 ms): otherwise the first of them
// would start a round alone and the others wait a whole round for the
// next. A lone writer (a round of one) never waits.
void
coalesce(rvl_disk_flusher_t *f)
{
	if (f->last_size < 2 || f->queued >= f->last_size)
		return;
	uint64_t wait = f->last_ns / 4;
	if (wait > 2000000)
		wait = 2000000;
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	uint64_t ns = (uint64_t)until.tv_nsec + wait;
	until.tv_sec += (time_t)(ns / 1000000000u);
	until.tv_nsec = (long)(ns % 1000000000u);
	while (f->queued < f->last_size && !f->stop &&
	    rvl_pu_cond_timedwait(&f->wake, &f->mutex, &until) == 0)
		;
}

// Nobody waits for detached requests (the renames of files whose earlier
// name is already on the disk): queued alone, they wait up to this long
// for a request somebody waits for, and go with its round, their bucket's
// flush mostly shared with its, rather than make a round of their own.
constexpr uint64_t kDetachedWaitNs = 5000000;
std::atomic<uint64_t> detached_wait_ns{kDetachedWaitNs};

void
detached_wait(rvl_disk_flusher_t *f)
{
	if (f->queued_waiting != 0 || f->stop)
		return;
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	uint64_t ns = (uint64_t)until.tv_nsec +
	    detached_wait_ns.load(std::memory_order_relaxed);
	until.tv_sec += (time_t)(ns / 1000000000u);
	until.tv_nsec = (long)(ns % 1000000000u);
	while (f->queued_waiting == 0 && !f->stop &&
	    rvl_pu_cond_timedwait(&f->wake, &f->mutex, &until) == 0)
		;
}

void
flusher_main(void *cl)
{
	auto *f = static_cast<rvl_disk_flusher_t *>(cl);
	pthread_mutex_lock(&f->mutex);
	for (;;) {
		while (f->head == nullptr && !f->stop)
			rvl_pu_cond_wait(&f->wake, &f->mutex);
		if (f->head == nullptr)
			break;
		detached_wait(f);
		coalesce(f);
		rvl_disk_flush_req_t *list = f->head;
		f->head = nullptr;
		f->tail = &f->head;
		f->last_size = f->queued;
		f->queued = 0;
		f->queued_waiting = 0;
		uint64_t round = ++f->rounds;
		pthread_mutex_unlock(&f->mutex);
		uint64_t start = now_ns();
		run_round(f, list, round);
		pthread_mutex_lock(&f->mutex);
		f->last_ns = now_ns() - start;
	}
	// Every round handed to the second stage is finished before the
	// flusher counts as stopped.
	while (f->dirs.head != nullptr || f->dirs.busy)
		rvl_pu_cond_wait(&f->dirs.idle, &f->mutex);
	f->stopped = true;
	pthread_cond_broadcast(&f->stopped_cond);
	pthread_mutex_unlock(&f->mutex);
}

// Ends the second stage (idle by then) and frees its conditions.
void
stop_dirs(rvl_disk_flusher_t *f)
{
	if (f->dirs.running) {
		pthread_mutex_lock(&f->mutex);
		f->dirs.stop = true;
		pthread_cond_signal(&f->dirs.wake);
		while (!f->dirs.stopped)
			rvl_pu_cond_wait(&f->dirs.idle, &f->mutex);
		pthread_mutex_unlock(&f->mutex);
	}
	pthread_cond_destroy(&f->dirs.wake);
	pthread_cond_destroy(&f->dirs.idle);
	// The third stage ends once it has flushed what it was handed.
	if (f->late.running) {
		pthread_mutex_lock(&f->mutex);
		f->late.stop = true;
		pthread_cond_signal(&f->late.wake);
		pthread_mutex_unlock(&f->mutex);
		rvl_pu_join_thread(f->late.thread, nullptr);
		f->late.running = false;
	}
	pthread_cond_destroy(&f->late.wake);
	// A unit keeps its name: units are never removed.
	if (!f->dirs.running)
		free(f->dirs.name);
}

} // namespace

void
rvl_disk_flush_fns_set(rvl_disk_flush_fn *data, rvl_disk_flush_fn *dir)
{
	flush_data_fn = data != nullptr ? data : fdatasync;
	flush_dir_fn = dir != nullptr ? dir : fsync;
}

void
rvl_disk_flush_moment_fn_set(rvl_disk_flush_moment_fn *fn)
{
	moment_fn.store(
	    fn != nullptr ? fn : next_moment, std::memory_order_release);
}

void
rvl_disk_flush_detached_wait_set(uint64_t ns)
{
	detached_wait_ns.store(
	    ns != 0 ? ns : kDetachedWaitNs, std::memory_order_relaxed);
}

void
rvl_disk_flush_req_init(rvl_disk_flush_req_t *req)
{
	memset(req, 0, sizeof *req);
	req->fd = -1;
	req->dir_at = -1;
}

bool
rvl_disk_flush_req_durable(const rvl_disk_flush_req_t *req)
{
	if (!req->stepped || req->stepped_at == 0)
		return false;
	if (req->dir_at < 0)
		return true;
	return req->dir_flushed && req->dir_flush_began > req->stepped_at;
}

rvl_disk_flusher_t *
rvl_disk_flusher_create(const char *name)
{
	auto *f = static_cast<rvl_disk_flusher_t *>(
	    calloc(1, sizeof(rvl_disk_flusher_t)));
	if (f == nullptr)
		return nullptr;
	const char *hold = getenv("RVL_TEST_FLUSH_HOLD");
	if (hold != nullptr && hold[0] != '\0')
		test_hold_path = hold;
	f->name = strdup(name);
	f->tail = &f->head;
	f->dirs.tail = &f->dirs.head;
	f->late.tail = &f->late.head;
	if (f->name == nullptr ||
	    pthread_mutex_init(&f->mutex, nullptr) != 0) {
		free(f->name);
		free(f);
		return nullptr;
	}
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&f->wake, &attr);
	pthread_condattr_destroy(&attr);
	pthread_cond_init(&f->stopped_cond, nullptr);
	pthread_cond_init(&f->data.start, nullptr);
	pthread_cond_init(&f->data.end, nullptr);
	pthread_cond_init(&f->dirs.wake, nullptr);
	pthread_cond_init(&f->dirs.idle, nullptr);
	pthread_cond_init(&f->late.wake, nullptr);
	// Without the third stage, the second flushes what it would take.
	f->late.running =
	    pthread_create(&f->late.thread, nullptr, late_main, f) == 0;
	// Without the second stage, each round finishes before the next.
	size_t len = strlen(name) + sizeof "/dirs";
	f->dirs.name = static_cast<char *>(malloc(len));
	if (f->dirs.name != nullptr) {
		snprintf(f->dirs.name, len, "%s/dirs", name);
		f->dirs.running = rvl_pu_spawn(dirs_main, f,
		    RVL_PU_WORKLOAD_DISK, RVL_PU_F_EPOLL, f->dirs.name);
	}
	// A unit, so that it can send each request back to its own unit.
	if (!rvl_pu_spawn(flusher_main, f, RVL_PU_WORKLOAD_DISK, RVL_PU_F_EPOLL,
	        f->name)) {
		pthread_cond_destroy(&f->wake);
		pthread_cond_destroy(&f->stopped_cond);
		pthread_cond_destroy(&f->data.start);
		pthread_cond_destroy(&f->data.end);
		stop_dirs(f);
		pthread_mutex_destroy(&f->mutex);
		free(f->name);
		free(f);
		return nullptr;
	}
	// Fewer helpers (or none) only make rounds slower.
	while (f->data.n_helpers < FLUSH_HELPERS &&
	    pthread_create(&f->data.helpers[f->data.n_helpers], nullptr,
	        data_helper, f) == 0)
		f->data.n_helpers++;
	return f;
}

void
rvl_disk_flusher_destroy(rvl_disk_flusher_t *f)
{
	if (f == nullptr)
		return;
	pthread_mutex_lock(&f->mutex);
	f->stop = true;
	pthread_cond_signal(&f->wake);
	while (!f->stopped)
		rvl_pu_cond_wait(&f->stopped_cond, &f->mutex);
	pthread_cond_broadcast(&f->data.start);
	pthread_mutex_unlock(&f->mutex);
	for (unsigned i = 0; i < f->data.n_helpers; i++)
		rvl_pu_join_thread(f->data.helpers[i], nullptr);
	stop_dirs(f);
	pthread_cond_destroy(&f->wake);
	pthread_cond_destroy(&f->stopped_cond);
	pthread_cond_destroy(&f->data.start);
	pthread_cond_destroy(&f->data.end);
	pthread_mutex_destroy(&f->mutex);
	// The unit keeps its name: units are never removed.
	free(f);
}

bool
rvl_disk_flusher_submit(rvl_disk_flusher_t *f, rvl_disk_flush_req_t *req)
{
	rvl_pu_t *pu = rvl_pu_current();
	if (pu == nullptr || (pu->flags & RVL_PU_F_EPOLL) == 0)
		return false;
	req->unit = pu;
	req->ok = true;
	req->stepped = false;
	req->stepped_at = 0;
	req->dir_flush_began = 0;
	req->next = nullptr;
	pthread_mutex_lock(&f->mutex);
	rvl_assert(!f->stop);
	*f->tail = req;
	f->tail = &req->next;
	f->queued++;
	if (!req->detached)
		f->queued_waiting++;
	// The flusher is woken only when one of its waits can end: by the
	// first request (it may be idle), and by a request somebody waits for
	// when it is the first such (the end of the detached requests' wait)
	// or makes up the size of the last round (the end of the coalescing).
	// Woken for every request of a round it gathers, it would wake and
	// wait again once a request: two futex calls and a context switch.
	bool wake = f->queued == 1 ||
	    (!req->detached &&
	        (f->queued_waiting == 1 || f->queued >= f->last_size));
	if (wake)
		pthread_cond_signal(&f->wake);
	pthread_mutex_unlock(&f->mutex);
	return true;
}

uint64_t
rvl_disk_flusher_rounds(rvl_disk_flusher_t *f)
{
	pthread_mutex_lock(&f->mutex);
	uint64_t n = f->rounds;
	pthread_mutex_unlock(&f->mutex);
	return n;
}
