// Epoch reclamation: read sections, deferrals, the collector group and the
// allocator for Concurrency Kit containers.
#include <ck_malloc.h>
#include <errno.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/alloc.h"
#include "base/cbuf.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/spare.h"
#include "core/histogram.h"
#include "core/pu.h"
#include "core/smr.h"

rvl_smr_t rvl_smr_global;

namespace {

struct smr_deferral {
	rvl_smr_cb_t *cb;
	void *argument;
	void *callee;
	rvl_ck_entry_t smr_entry;
};

// One reclamation request handed to the collector.
struct gc_dp {
	rvl_ck_pending_t pending;
	uint64_t start;
	rvl_pu *owner;
	unsigned int n_pending;
	rvl_smr_gc_cb_t *cb;
	void *cl;
	bool pushed; // asked for by the owner's threshold
	gc_dp *linkage;
};

rvl_pu_group *gc_group;
std::atomic<gc_dp *> gc_dp_stack{nullptr};

// The request a unit's threshold asked for, kept by its unit once answered
// for the next one: one is under way at a time, and both its making and its
// answer run on the unit's own thread.
thread_local rvl_spare<gc_dp> pushed_spare;

struct {
	struct {
		unsigned int thread_count;
		std::atomic<unsigned int> task_active;
	} cf;
	// Latency of grace periods and of read sections, sampled only while
	// an administrator has activated them.
	struct {
		rvl_histogram_t *synchronize;
		rvl_histogram_t *read;
	} latency;
} smr_gc_ctx;

// Units reach the collector by a point-to-point send to its unit: through
// the collector's own queue, so that no unit needs a descriptor of its own
// for it (one made at first use could fail at the descriptor limit).

rvl_smr_record_t *
current_record()
{
	rvl_pu *pu = rvl_pu_current();

	rvl_assert(pu != nullptr && (pu->flags & RVL_PU_F_SMR) != 0);
	return &pu->smr;
}

} // namespace

void
rvl_smr_domain_init(void)
{
	rvl_ck_epoch_init();
	__atomic_store_n(&rvl_smr_global.futex_word, 0, __ATOMIC_RELAXED);
}

bool
rvl_smr_record_register(rvl_smr_record_t *csr, rvl_pu *pu)
{
	memset(csr, 0, sizeof(*csr));
	csr->fn_highwater = "<none>";
	csr->record = rvl_ck_record_create(pu);
	return csr->record != nullptr;
}

rvl_smr_record_t *
rvl_smr_current(void)
{
	return current_record();
}

void
rvl_smr_section_begin(
    rvl_smr_record_t *csr, rvl_smr_section_t *s, const char *fn, size_t line)
{
	rvl_smr_section_entry *e;

	rvl_log(RVL_LOG_DEBUG, "[%s:%zu] [%p => %p] SMR begin.\n", fn, line,
	    (void *)s, (void *)csr);
	if (csr->free != nullptr) {
		e = csr->free;
		csr->free = e->entry;
	} else {
		// The entry is needed for the section's bookkeeping; a unit that
		// cannot allocate 40 bytes cannot go on.
		e = static_cast<rvl_smr_section_entry *>(
		    rvl_xcalloc(1, sizeof(*e)));
		csr->highwater++;
		csr->fn_highwater = fn;
		csr->line_highwater = (uint32_t)line;
	}
	e->fn = fn;
	e->line = (uint32_t)line;
	e->section = s;
	rvl_tsc_t start;
	rvl_histogram_start(&smr_gc_ctx.latency.read, &start);
	e->tsc = rvl_tsc_value(start);
	e->entry = csr->active;
	csr->active = e;
	s->entry = e;
	rvl_ck_begin(csr->record, &s->section);
}

bool
rvl_smr_section_end(
    rvl_smr_record_t *csr, rvl_smr_section_t *s, const char *fn, size_t line)
{
	rvl_smr_section_entry *e = s->entry;

	rvl_assert(e != nullptr);
	if (e->tsc != 0) {
		rvl_tsc_t start;

		rvl_tsc_value_set(&start, e->tsc);
		rvl_histogram_stop(&smr_gc_ctx.latency.read, start);
	}
	rvl_log(RVL_LOG_DEBUG, "[%s:%zu] [%p <= %p] SMR end.\n", fn, line,
	    (void *)s, (void *)csr);
	for (rvl_smr_section_entry **p = &csr->active; *p != nullptr;
	     p = &(*p)->entry) {
		if (*p == e) {
			*p = e->entry;
			break;
		}
	}
	s->entry = nullptr;
	e->section = nullptr;
	e->entry = csr->free;
	csr->free = e;
	return rvl_ck_end(csr->record, &s->section);
}

void
rvl_smr_futex_wake_one(int *futex_word)
{
	if (syscall(SYS_futex, futex_word, FUTEX_WAKE_PRIVATE, 1, nullptr,
	        nullptr, 0) < 0)
		rvl_invariant_failed("futex wake", __FILE__, __LINE__);
}

void
rvl_smr_section_close(
    rvl_smr_record_t *csr, rvl_smr_section_t *s, const char *fn, size_t line)
{
	if (rvl_smr_section_end(csr, s, fn, line)) {
		int expected = -1;

		if (__atomic_compare_exchange_n(&rvl_smr_global.futex_word,
		        &expected, 0, false, __ATOMIC_SEQ_CST,
		        __ATOMIC_SEQ_CST))
			rvl_smr_futex_wake_one(&rvl_smr_global.futex_word);
	}
}

bool
rvl_smr_section_entry_print(rvl_cbuf **cbuf, const rvl_smr_section_entry *entry)
{
	return rvl_cbuf_printf(cbuf, " %s:%u", entry->fn, entry->line) >= 0;
}

static void
smr_reclaim(rvl_ck_entry_t *entry)
{
	smr_deferral *d =
	    reinterpret_cast<smr_deferral *>(reinterpret_cast<char *>(entry) -
	        offsetof(smr_deferral, smr_entry));

	d->cb(d->argument);
	free(d);
}

void
rvl_smr_call(rvl_ck_entry_t *entry, rvl_ck_entry_fn_t *fn)
{
	rvl_ck_call(current_record()->record, entry, fn);
}

void
rvl_smr_defer(rvl_smr_cb_t *cb, void *argument)
{
	rvl_smr_record_t *csr = current_record();
	auto *d = static_cast<smr_deferral *>(malloc(sizeof(smr_deferral)));

	if (d == nullptr) {
		rvl_log(RVL_LOG_WARNING, "Deferral allocation has failed\n");
		return;
	}
	d->cb = cb;
	d->argument = argument;
	d->callee = __builtin_return_address(0);
	rvl_ck_call(csr->record, &d->smr_entry, smr_reclaim);
}

void *
rvl_smr_realloc(void *m, size_t old_size, size_t new_size)
{
	void *n = malloc(new_size);

	if (n == nullptr)
		return nullptr;
	if (m != nullptr) {
		memcpy(n, m, old_size < new_size ? old_size : new_size);
		rvl_smr_defer(free, m);
	}
	return n;
}

// Sleeps while readers hold the old epoch; readers leaving a section wake it.
// The wait is bounded so that a wake-up lost between the check and the sleep
// costs 10 ms, never a hang.
static void
rvl_smr_block_cb(void *)
{
	if (__atomic_load_n(&rvl_smr_global.futex_word, __ATOMIC_SEQ_CST) ==
	    -1) {
		struct timespec ts = {0, 10 * 1000 * 1000};

		// A reader may wait for a result this unit sent before.
		rvl_pu_wait_prepare();

		if (syscall(SYS_futex, &rvl_smr_global.futex_word,
		        FUTEX_WAIT_PRIVATE, -1, &ts, nullptr, 0) < 0 &&
		    errno != EINTR && errno != EAGAIN && errno != ETIMEDOUT)
			rvl_invariant_failed("futex wait", __FILE__, __LINE__);
	}
	__atomic_store_n(&rvl_smr_global.futex_word, -1, __ATOMIC_SEQ_CST);
}

static void *
gc_join(rvl_pu_task_t *, void *closure)
{
	auto *dp = static_cast<gc_dp *>(closure);
	rvl_pu *pu = rvl_pu_current();

	if (dp->pushed)
		pu->gc_pushed = false;
	if (dp->cb != nullptr)
		dp->cb(dp->cl);
	unsigned int n = rvl_ck_run_pending(&dp->pending);
	if ((pu->flags & RVL_PU_F_SMR) != 0)
		rvl_ck_account(pu->smr.record, dp->n_pending, n);
	pu->n_gc_reclaims += dp->n_pending;
	if (dp->start != 0) {
		rvl_tsc_t start;

		rvl_tsc_value_set(&start, dp->start);
		rvl_histogram_stop(&smr_gc_ctx.latency.synchronize, start);
	}
	rvl_log(RVL_LOG_DEBUG, "Completed: %p\n", (void *)dp);
	if (dp->pushed)
		pushed_spare.give_back(dp);
	else
		free(dp);
	return nullptr;
}

static void *
gc_sync(rvl_pu_task_t *, void *)
{
	size_t total_requests = 0, total_objects = 0;

	for (;;) {
		gc_dp *head = gc_dp_stack.exchange(nullptr);

		if (head == nullptr) {
			smr_gc_ctx.cf.task_active.fetch_sub(1);
			// A request pushed after the exchange above but before the
			// count went down saw a task still active: take it now.
			if (gc_dp_stack.load() == nullptr)
				break;
			smr_gc_ctx.cf.task_active.fetch_add(1);
			continue;
		}
		rvl_log(RVL_LOG_DEBUG, "Synchronize start.\n");
		if (((rvl_log_options_inst.severity_mask |
		         rvl_log_options_inst.stderr_mask) >>
		        RVL_LOG_DEBUG) &
		    1u)
			pu_log_active_sections();
		__atomic_store_n(
		    &rvl_smr_global.futex_word, -1, __ATOMIC_SEQ_CST);
		// The results of the last grace period go out before the wait
		// for the next one.
		rvl_pu_wait_prepare();
		rvl_ck_synchronize_wait(rvl_smr_block_cb, nullptr);
		// No collector waits any more: readers leaving a section until
		// the next grace period have nobody to wake.
		__atomic_store_n(
		    &rvl_smr_global.futex_word, 0, __ATOMIC_SEQ_CST);
		rvl_log(RVL_LOG_DEBUG, "Synchronize end.\n");

		size_t n_requests = 0;
		unsigned int n_objects = 0;
		for (gc_dp *next; head != nullptr; head = next) {
			next = head->linkage;
			n_requests++;
			n_objects += head->n_pending;
			rvl_log(RVL_LOG_DEBUG,
			    "Returning %p to %u for reclaim\n", (void *)head,
			    rvl_pu_id(head->owner));
			rvl_pu_send(head->owner, gc_join, head, nullptr);
		}
		rvl_log(RVL_LOG_DEBUG,
		    "Processed %zu GC requests with %u objects.\n", n_requests,
		    n_objects);
		total_requests += n_requests;
		total_objects += n_objects;
	}
	rvl_log(RVL_LOG_DEBUG,
	    "GC task completed %zu requests (%zu objects).\n", total_requests,
	    total_objects);
	return nullptr;
}

void
rvl_smr_collector_start(void)
{
	rvl_histogram_register(&smr_gc_ctx.latency.synchronize, nullptr,
	    nullptr, "/system/smr/synchronize");
	rvl_histogram_register(
	    &smr_gc_ctx.latency.read, nullptr, nullptr, "/system/smr/read");
	smr_gc_ctx.cf.thread_count = 1;
	smr_gc_ctx.cf.task_active = 0;
	gc_group = rvl_pu_group_spawn(nullptr, nullptr, 1, 0,
	    RVL_PU_F_EPOLL | RVL_PU_F_SMR | RVL_PU_F_NO_WATCHDOG, "smr/gc");
	if (gc_group == nullptr) {
		rvl_log(RVL_LOG_EMERG, "Failed to create GC.\n");
		rvl_exit_failure();
	}
}

static bool
smr_gc(const char *fn, size_t line, rvl_smr_gc_cb_t *cb, void *cl, bool pushed)
{
	rvl_pu *pu = rvl_pu_current();
	rvl_smr_record_t *csr = current_record();

	if (gc_group == nullptr || gc_group->n_active == 0 || pu == nullptr ||
	    (pu->flags & RVL_PU_F_EPOLL) == 0)
		return false;
	gc_dp *dp = pushed ? pushed_spare.take() : nullptr;
	if (dp != nullptr)
		*dp = {};
	else
		dp = static_cast<gc_dp *>(calloc(1, sizeof(gc_dp)));
	if (dp == nullptr)
		return false;
	dp->n_pending = rvl_ck_take_pending(csr->record, &dp->pending);
	dp->owner = pu;
	dp->cb = cb;
	dp->cl = cl;
	dp->pushed = pushed;
	rvl_tsc_t start;
	rvl_histogram_start(&smr_gc_ctx.latency.synchronize, &start);
	dp->start = rvl_tsc_value(start);
	gc_dp *head = gc_dp_stack.load();
	do {
		dp->linkage = head;
	} while (!gc_dp_stack.compare_exchange_weak(head, dp));
	rvl_log(RVL_LOG_DEBUG, "[%s:%zu] Enqueued: %p with %u objects\n", fn,
	    line, (void *)dp, dp->n_pending);

	unsigned int seen = smr_gc_ctx.cf.task_active.load();
	if (seen < smr_gc_ctx.cf.thread_count) {
		smr_gc_ctx.cf.task_active.fetch_add(1);
		rvl_pu_send(gc_group->active[0], gc_sync, nullptr, nullptr);
		rvl_log(RVL_LOG_DEBUG, "[%s:%zu] Seen %u; GC task sent.\n", fn,
		    line, seen);
	} else {
		rvl_log(RVL_LOG_DEBUG,
		    "%s:%zu: Not spawning GC task, %u seen.\n", fn, line, seen);
	}
	return true;
}

bool
_rvl_smr_gc(const char *fn, size_t line, rvl_smr_gc_cb_t *cb, void *cl)
{
	return smr_gc(fn, line, cb, cl, false);
}

// At the end of each round of a unit's loop. One request at a time: under
// a steady stream of work the collector is woken once a grace period for
// all that the unit deferred meanwhile, rather than once a round.
void
_rvl_smr_gc_push(const char *fn, size_t line)
{
	rvl_pu *pu = rvl_pu_current();

	// The threshold may be set from another thread after the unit started.
	uint32_t threshold = pu != nullptr
	    ? __atomic_load_n(&pu->gc_threshold, __ATOMIC_RELAXED)
	    : 0;
	if (pu == nullptr || (pu->flags & RVL_PU_F_SMR) == 0 ||
	    threshold == 0 || pu->gc_pushed)
		return;
	unsigned int n = rvl_ck_n_pending(pu->smr.record);
	if (n < threshold)
		return;
	rvl_log(RVL_LOG_DEBUG, "[%s:%zu] n_pending=%u gc_threshold=%u\n", fn,
	    line, n, threshold);
	if (smr_gc(fn, line, nullptr, nullptr, true))
		pu->gc_pushed = true;
	else
		rvl_log(RVL_LOG_DEBUG, "unable to push %u pending\n", n);
}

// Container blocks carry an epoch entry in a 16-byte header so that they can
// be deferred without another allocation.
static_assert(sizeof(rvl_ck_entry_t) == 16);

static void
ck_block_free(rvl_ck_entry_t *entry)
{
	free(entry);
}

static void *
ck_malloc_impl(size_t size)
{
	char *b = static_cast<char *>(malloc(size + sizeof(rvl_ck_entry_t)));

	return b == nullptr ? nullptr : b + sizeof(rvl_ck_entry_t);
}

static void
ck_free_impl(void *p, size_t, bool defer)
{
	if (p == nullptr)
		return;
	auto *h = reinterpret_cast<rvl_ck_entry_t *>(
	    static_cast<char *>(p) - sizeof(rvl_ck_entry_t));
	if (defer)
		rvl_smr_call(h, ck_block_free);
	else
		free(h);
}

static void *
ck_realloc_impl(void *p, size_t old_size, size_t new_size, bool defer)
{
	if (defer) {
		void *n = ck_malloc_impl(new_size);

		if (n == nullptr)
			return nullptr;
		if (p != nullptr) {
			memcpy(n, p, old_size < new_size ? old_size : new_size);
			ck_free_impl(p, old_size, true);
		}
		return n;
	}
	char *h = p == nullptr
	    ? nullptr
	    : static_cast<char *>(p) - sizeof(rvl_ck_entry_t);
	char *n =
	    static_cast<char *>(realloc(h, new_size + sizeof(rvl_ck_entry_t)));
	return n == nullptr ? nullptr : n + sizeof(rvl_ck_entry_t);
}

static struct ck_malloc ck_allocator = {
    ck_malloc_impl,
    ck_realloc_impl,
    ck_free_impl,
};

struct ck_malloc *
rvl_ck_malloc_get(void)
{
	return &ck_allocator;
}
