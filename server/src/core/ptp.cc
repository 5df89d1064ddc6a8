// Point-to-point sends: a task queued for one unit, whose join runs back on
// the sender. Records are recycled through the sender's free list.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/pu.h"
#include "core/pu_internal.h"
#include "base/invariant.h"
#include "base/log.h"

static void
reuse_put(rvl_pu_t *owner, rvl_pu_task_ptp_t *t)
{
	pthread_mutex_lock(&owner->ptp.reuse.mutex);
	t->linkage.tqe_next = owner->ptp.reuse.tasks;
	owner->ptp.reuse.tasks = t;
	pthread_mutex_unlock(&owner->ptp.reuse.mutex);
}

// Takes the head of a queue.
static rvl_pu_task_ptp_t *
ptp_pop(rvl_pu_ptp_t *q)
{
	pthread_mutex_lock(&q->mutex);
	rvl_pu_task_ptp_t *t = TAILQ_FIRST(&q->tasks);
	if (t != nullptr)
		TAILQ_REMOVE(&q->tasks, t, linkage);
	pthread_mutex_unlock(&q->mutex);
	return t;
}

static void
ptp_push(rvl_pu_ptp_t *q, rvl_pu_task_ptp_t *t)
{
	pthread_mutex_lock(&q->mutex);
	TAILQ_INSERT_TAIL(&q->tasks, t, linkage);
	pthread_mutex_unlock(&q->mutex);
}

void
rvl_pu_send(rvl_pu_t *target, rvl_pu_task_cb_t *cb, void *closure,
    rvl_pu_join_cb_t *join)
{
	rvl_pu_t *self = rvl_pu_current();
	rvl_pu_task_ptp_t *t;

	rvl_assert(self != nullptr && (self->flags & RVL_PU_F_EPOLL) != 0);
	pthread_mutex_lock(&self->ptp.reuse.mutex);
	t = self->ptp.reuse.tasks;
	if (t != nullptr)
		self->ptp.reuse.tasks = t->linkage.tqe_next;
	pthread_mutex_unlock(&self->ptp.reuse.mutex);
	if (t == nullptr) {
		t = static_cast<rvl_pu_task_ptp_t *>(malloc(sizeof(*t)));
		if (t == nullptr) {
			rvl_log(RVL_LOG_EMERG,
			    "Failed to create task for point-to-point "
			    "notification\n");
			rvl_exit_failure();
		}
	}
	t->task.closure = closure;
	t->task.execute = cb;
	t->task.join = join;
	t->task.context.sender = self;
	ptp_push(&target->ptp.send, t);
	// One wake-up for the tasks queued until the target takes it.
	rvl_pu_kick(&target->ptp.send.kick, target->ptp.send.fd);
}

// No queue mutex is held while a task or a join runs, nor while another
// queue's mutex is taken: tasks and joins send freely, in both directions.
void
rvl_pu_ptp_drain(rvl_io_event_t *event, unsigned int)
{
	rvl_pu_t *pu = *static_cast<rvl_pu_t **>(rvl_io_event_payload(event));
	rvl_pu_task_ptp_t *t;

	rvl_io_event_mask(event, RVL_IO_EVENT_READ);
	if (rvl_pu_counter_take(pu->ptp.send.fd) < 0) {
		rvl_log(RVL_LOG_CRIT,
		    "Failed to read point-to-point event for PU%s: %s\n",
		    pu->name, rvl_strerror(errno));
		return;
	}
	// Taken before the queue is looked at: a task sent from here on
	// wakes the unit again.
	rvl_pu_kick_taken(&pu->ptp.send.kick);
	// A round runs the tasks queued when it starts, each once: tasks sent
	// meanwhile have notified the unit again and run in the next round,
	// after the unit's other ready events, which a steady stream of sends
	// would otherwise hold back without bound.
	pthread_mutex_lock(&pu->ptp.send.mutex);
	rvl_pu_task_ptp_t *last =
	    TAILQ_LAST(&pu->ptp.send.tasks, rvl_pu_task_ptp_queue);
	pthread_mutex_unlock(&pu->ptp.send.mutex);
	bool more = last != nullptr;
	while (more && (t = ptp_pop(&pu->ptp.send)) != nullptr) {
		more = t != last;
		rvl_pu_kicks_step();
		void *r = t->task.execute(&t->task, t->task.closure);
		rvl_pu_t *sender = t->task.context.sender;

		if (r == nullptr) {
			reuse_put(sender, t);
		} else if (r == RVL_PU_TASK_PENDING) {
			ptp_push(&pu->ptp.send, t);
		} else {
			t->task.closure = r;
			ptp_push(&sender->ptp.join, t);
			rvl_pu_kick(&sender->ptp.join.kick, sender->ptp.join.fd);
		}
	}
}

void
rvl_pu_ptp_join(rvl_io_event_t *event, unsigned int)
{
	rvl_pu_t *pu = *static_cast<rvl_pu_t **>(rvl_io_event_payload(event));
	struct rvl_pu_task_ptp_queue ready = TAILQ_HEAD_INITIALIZER(ready);

	rvl_io_event_mask(event, RVL_IO_EVENT_READ);
	if (rvl_pu_counter_take(pu->ptp.join.fd) < 0) {
		rvl_log(RVL_LOG_CRIT,
		    "Failed to read join event for PU %s: %s\n", pu->name,
		    rvl_strerror(errno));
		return;
	}
	rvl_pu_kick_taken(&pu->ptp.join.kick);
	pthread_mutex_lock(&pu->ptp.join.mutex);
	TAILQ_CONCAT(&ready, &pu->ptp.join.tasks, linkage);
	pthread_mutex_unlock(&pu->ptp.join.mutex);
	while (!TAILQ_EMPTY(&ready)) {
		rvl_pu_task_ptp_t *t = TAILQ_FIRST(&ready);
		rvl_pu_join_cb_t *join = t->task.join;
		void *closure = t->task.closure;

		TAILQ_REMOVE(&ready, t, linkage);
		// Back on the free list first, so a join that sends reuses it.
		reuse_put(pu, t);
		rvl_pu_kicks_step();
		join(closure);
	}
}
