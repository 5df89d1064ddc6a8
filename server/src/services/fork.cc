/*
 * The "fork" group: N units, each forking one helper at start-up and then
 * serving commands for it as an ordinary dispatcher slave.
 */
#include "services/fork.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <json-c/json.h>

#include "core/pu.h"
#include "core/signal.h"
#include "services/fork_child.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/log.h"

namespace {

/* How long start-up waits for every helper to report ready. */
constexpr int helpers_ready_timeout_ms = 30000;

// Process-wide state of the group, set up by rvl_fork_subsystem_init before the units are spawned;
// the units then fill in threads, pids and num_started.
struct rvl_fork_process {
	rvl_fork_child_state_t *threads; /* every fork unit's helper state */
	pthread_mutex_t lock;            /* guards threads */
	// Passed once all units have linked their state and opened their pipes; no fork happens before
	// that.
	pthread_barrier_t threads_barrier;
	// Passed once each unit has seen its helper report ready; no helper is released before that.
	pthread_barrier_t parents_barrier;
	bool abort_on_exit;
	long arg_max;
	rvl_pu_group_t *group;
	// Number of slots claimed in pids. It rises just before the pid is stored, so a reader may
	// still find 0 in the newest slot.
	unsigned int num_started;
	pid_t *pids; /* in order of readiness; negated once reaped */
	unsigned int log_so_pct;
	unsigned int n;
} rvl_fork;

// On a fork unit, state describes that unit's own helper. The dispatcher belongs to whichever
// thread asks for one, and initialized refers to it alone.
struct fork_tls_state {
	rvl_fork_child_state_t state;
	rvl_fork_dispatch_t dispatcher;
	bool initialized;
};
thread_local fork_tls_state fork_tls;

// Carries one command to a fork unit and its result back. Allocated by rvl_fork_dispatch and freed
// by the join, or by rvl_fork_dispatch itself when scheduling fails.
struct rvl_fork_dispatch_message_wrapper {
	rvl_fork_dispatch_message_t *msg;
	rvl_fork_cb_t cb;
	int rc;
};

bool
barrier_wait(pthread_barrier_t *b)
{
	// Pthread barriers return their error instead of setting errno, so it is copied there for the
	// callers' messages. One waiter receives PTHREAD_BARRIER_SERIAL_THREAD, which is not zero but
	// still means success.
	int r = pthread_barrier_wait(b);
	errno = r;
	return r == 0 || r == PTHREAD_BARRIER_SERIAL_THREAD;
}

void
close_state(rvl_fork_child_state_t *s)
{
	for (int fd : {s->ppipe[0], s->ppipe[1], s->cpipe[0], s->cpipe[1]})
		if (fd >= 0)
			close(fd);
}

// Start-up of one unit, in a fixed order: link the state, open pipes, wait for the other units,
// fork, await the helper, wait for the units again, release the helper, publish its pid, then
// serve. A failure at any step ends the whole process, since the other units would otherwise wait
// at a barrier for good.
void
fork_slave(void *)
{
	rvl_fork_child_state_t *s = &fork_tls.state;

	rvl_fork_child_state_clear(s);
	s->tid = gettid();
	pthread_mutex_lock(&rvl_fork.lock);
	s->linkage = rvl_fork.threads;
	rvl_fork.threads = s;
	pthread_mutex_unlock(&rvl_fork.lock);

	if (!rvl_fork_child_pipes(s))
		rvl_exit_failure();
	/* Every helper forked next sees, and closes, every unit's pipes. */
	if (!barrier_wait(&rvl_fork.threads_barrier)) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to synchronize fork slaves after pipe "
		    "creation: %s\n",
		    rvl_strerror(errno));
		rvl_exit_failure();
	}

	pid_t pid = fork();
	if (pid < 0) {
		rvl_log(RVL_LOG_EMERG, "Failed to create child process:%s\n",
		    rvl_strerror(errno));
		rvl_exit_failure();
	}
	// A pipe end of another unit left open in this helper would keep that pipe alive after its
	// real owner died, and the other side would see neither end of file nor EPIPE. The list can be
	// walked here because fork copies the memory holding the other threads' states.
	if (pid == 0) {
		/* Only this thread lives on here: no lock is taken (the
		 * store's locks are closed by their fork handler). */
		for (rvl_fork_child_state_t *o = rvl_fork.threads; o != nullptr;
		     o = o->linkage)
			if (o != s)
				close_state(o);
		// _exit skips the exit handlers and stdio buffers inherited from the server, which would
		// otherwise run or be flushed a second time.
		_exit(rvl_fork_child_main(s, rvl_fork.log_so_pct));
	}

	s->pid = pid;
	if (!rvl_fork_child_await(s))
		rvl_exit_failure();
	if (!barrier_wait(&rvl_fork.parents_barrier)) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to sync fork parent threads after "
		    "fork(): %s\n",
		    rvl_strerror(errno));
		rvl_exit_failure();
	}
	if (!rvl_fork_child_release(s))
		rvl_exit_failure();

	/* A helper that died shows as EPIPE on this unit, not as a signal. */
	sigset_t pipe_set;
	// Blocked only after the fork, because a child inherits the signal mask of the thread that
	// forks it.
	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

	// Slots go out in order of arrival, so an index says nothing about which unit owns the helper.
	unsigned int index =
	    __atomic_fetch_add(&rvl_fork.num_started, 1, __ATOMIC_ACQ_REL);
	__atomic_store_n(&rvl_fork.pids[index], pid, __ATOMIC_RELEASE);
	rvl_log(
	    RVL_LOG_DEBUG, "pid %d ready as child %d\n", (int)pid, (int)index);

	if (!rvl_pu_enter()) {
		rvl_log(RVL_LOG_ERROR, "[%s] failed to enter.\n", "fork");
		abort();
	}
}

// Runs on a fork unit, so fork_tls.state here is the helper of the unit that picked up the task,
// not of the thread that dispatched it. The returned wrapper becomes the argument of the join.
void *
rvl_fork_dispatch_task(rvl_pu_task_t *, void *closure)
{
	auto *w = static_cast<rvl_fork_dispatch_message_wrapper *>(closure);

	w->rc = rvl_fork_exchange(&fork_tls.state, w->msg, rvl_fork.arg_max);
	return w;
}

void
rvl_fork_dispatch_join(void *result)
{
	auto *w = static_cast<rvl_fork_dispatch_message_wrapper *>(result);

	// Only the wrapper is freed here; msg is left to the callback.
	w->cb(w->msg, w->rc);
	free(w);
}

bool
fork_signal_handler(const struct signalfd_siginfo *info)
{
	rvl_fork_signal(info);
	return true;
}

} // namespace

void
rvl_fork_subsystem_init(struct json_object *configuration)
{
	rvl_fork.n =
	    rvl_json_uint_or(configuration, "fork", RVL_FORK_DEFAULT_UNITS);
	rvl_fork.log_so_pct =
	    rvl_json_uint_or(configuration, "fork_log_stdout_pct", 0);
	if (!rvl_json_get_bool(&rvl_fork.abort_on_exit, configuration,
	        "abort_on_exit", nullptr))
		rvl_fork.abort_on_exit = false;
	long arg_max = sysconf(_SC_ARG_MAX);
	// sysconf returns -1 when it has no definite limit, hence the fallback.
	rvl_fork.arg_max = arg_max > 0 ? arg_max : 4096;

	rvl_assert(pthread_mutex_init(&rvl_fork.lock, NULL) == 0);
	// Registered before the units are spawned, so that the exit of an early helper is noticed too.
	rvl_signal_child_register_handler(fork_signal_handler);
	/* Without units every dispatch is refused. */
	if (rvl_fork.n == 0)
		return;

	// Zeroed, because 0 marks a slot whose pid is not stored yet and rvl_fork_signal skips it.
	rvl_fork.pids = static_cast<pid_t *>(calloc(rvl_fork.n, sizeof(pid_t)));
	rvl_assert(rvl_fork.pids != NULL);
	// Both barriers count all n units and must exist before the spawn, since the units wait on
	// them right away.
	rvl_assert(pthread_barrier_init(
	               &rvl_fork.threads_barrier, NULL, rvl_fork.n) == 0);
	rvl_assert(pthread_barrier_init(
	               &rvl_fork.parents_barrier, NULL, rvl_fork.n) == 0);

	rvl_pu_group_t *group = rvl_pu_group_spawn(fork_slave, nullptr,
	    rvl_fork.n, RVL_PU_WORKLOAD_IDLE,
	    RVL_PU_F_EPOLL | RVL_PU_F_SMR | RVL_PU_F_NO_WATCHDOG, "fork");
	// Units of other groups may already look for it.
	__atomic_store_n(&rvl_fork.group, group, __ATOMIC_RELEASE);
	if (group == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to create fork pu group\n");
		rvl_exit_failure();
	}

	/* The helpers are forked now, before start-up grows the server further. */
	for (int waited = 0; __atomic_load_n(&rvl_fork.num_started,
	                         __ATOMIC_ACQUIRE) < rvl_fork.n;
	     waited++) {
		// Each round sleeps 1000 microseconds, so 30000 rounds take at least 30 seconds.
		if (waited == helpers_ready_timeout_ms) {
			rvl_log(RVL_LOG_EMERG, "Fork helpers did not start.\n");
			rvl_exit_failure();
		}
		rvl_pu_sleep_us(1000);
	}
}

bool
rvl_fork_dispatch_init(rvl_fork_dispatch_t *dp)
{
	dp->dp = nullptr;
	rvl_pu_group_t *group =
	    __atomic_load_n(&rvl_fork.group, __ATOMIC_ACQUIRE);
	// No group still counts as success: dp->dp stays null and rvl_fork_dispatch refuses each
	// command sent through it.
	if (group == nullptr)
		return true;
	dp->dp = rvl_pu_dispatch_create(group, RVL_PU_SCHED_FIFO, nullptr);
	if (dp->dp == nullptr) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to create dispatch to fork group\n");
		return false;
	}
	return true;
}

rvl_fork_dispatch_t *
rvl_fork_tls_dispatcher(rvl_error_t *error)
{
	// Created on the thread's first call and reused afterwards. A failure leaves initialized
	// false, so the next call tries again.
	if (!fork_tls.initialized) {
		if (!rvl_fork_dispatch_init(&fork_tls.dispatcher)) {
			rvl_error_set(
			    error, "failed to initialize dispatcher", 0);
			return nullptr;
		}
		fork_tls.initialized = true;
	}
	return &fork_tls.dispatcher;
}

// True means the command was queued and cb gets the result from the join. False means cb will not
// be called and msg stays with the caller, though a zero exec_timeout has already been replaced by
// the default.
bool
rvl_fork_dispatch(
    rvl_fork_dispatch_t *dp, rvl_fork_cb_t cb, rvl_fork_dispatch_message_t *msg)
{
	if (msg->exec_timeout == 0)
		msg->exec_timeout = RVL_FORK_DEFAULT_TIMEOUT;

	auto *w = static_cast<rvl_fork_dispatch_message_wrapper *>(
	    malloc(sizeof(rvl_fork_dispatch_message_wrapper)));
	if (w == nullptr) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to allocate fork dispatch msg\n");
		return false;
	}
	*w = {msg, cb, 0};
	if (dp == nullptr || dp->dp == nullptr ||
	    !rvl_pu_sched(
	        dp->dp, rvl_fork_dispatch_task, w, rvl_fork_dispatch_join)) {
		rvl_log(RVL_LOG_ERROR, "Failed to dispatch fork task\n");
		free(w);
		return false;
	}
	return true;
}

// Asks about each known helper by pid, because several child exits can merge into one SIGCHLD, and
// waiting for any child would also reap processes that belong to other code.
void
rvl_fork_signal(const struct signalfd_siginfo *)
{
	unsigned int n =
	    __atomic_load_n(&rvl_fork.num_started, __ATOMIC_ACQUIRE);

	rvl_log(RVL_LOG_DEBUG, "Checking %u children ...\n", n);
	for (unsigned int i = 0; i < n; i++) {
		pid_t pid =
		    __atomic_load_n(&rvl_fork.pids[i], __ATOMIC_ACQUIRE);
		int status;

		// Zero is an unfilled slot and a negative value a reaped helper. Neither may reach
		// waitpid, which would take it to mean a process group.
		if (pid <= 0)
			continue;
		pid_t r =
		    waitpid(pid, &status, WNOHANG | WUNTRACED | WCONTINUED);
		if (r < 0) {
			rvl_log(RVL_LOG_ERROR, "waitpid(%d) failed: %s\n",
			    (int)pid, rvl_strerror(errno));
			continue;
		}
		if (r == 0)
			continue;

		char text[160];
		size_t len = 0;
		auto add = [&](const char *fmt, int value) {
			// snprintf returns the length it wanted, not what fitted, so len is capped at 159. The
			// next call then always has room for at least the terminator.
			int r =
			    snprintf(text + len, sizeof text - len, fmt, value);
			if (r > 0)
				len =
				    std::min(sizeof text - 1, len + (size_t)r);
		};
		add("Fork child %d exited", (int)pid);
		if (WIFEXITED(status))
			add(" (code %d)", WEXITSTATUS(status));
		if (WIFSIGNALED(status))
			add(" (signal %d)", WTERMSIG(status));
		if (WIFSTOPPED(status))
			add(" (stopped with signal %d)", WSTOPSIG(status));
		// Precision 0 with value 0 prints no digits, so the fixed text can go through the same
		// one-integer helper.
		if (WIFSIGNALED(status) && WCOREDUMP(status))
			add(" (core dumped)%.0d", 0);
		if (WIFCONTINUED(status))
			add(" (continued)%.0d", 0);
		rvl_log(RVL_LOG_WARNING, "%s\n", text);

		// Stops and continues are only logged and the helper stays watched. After an exit, pid 812
		// is stored as -812, which later passes skip.
		if (WIFEXITED(status) || WIFSIGNALED(status)) {
			/* Not restarted: its unit's commands fail with -2 from now on. */
			__atomic_store_n(
			    &rvl_fork.pids[i], -pid, __ATOMIC_RELEASE);
			if (rvl_fork.abort_on_exit)
				abort();
		}
	}
}
