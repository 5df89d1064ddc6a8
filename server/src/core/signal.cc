#include <stdio.h>

#include <exception>
#include <initializer_list>
#include <typeinfo>

#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "base/alloc.h"
#include "core/io/io.h"
#include "core/pu.h"
#include "core/pu_internal.h"
#include "core/signal.h"
#include "base/log.h"

namespace {

struct rvl_signal_handle {
	rvl_signal_handler_t *cb;
	rvl_signal_handle *linkage;
};

struct {
	struct {
		rvl_signal_handle *handlers;
		uint8_t initiated;
		uint32_t deferred;
		uint8_t failed; // ends with status 1
	} shutdown;
	// The maintenance unit's thread, which reads the signals.
	pthread_t thread;
	pid_t pid;
	struct {
		rvl_signal_handle *handlers;
	} reload;
	// SIGCHLD and SIGPIPE: the fork helper pool registers here.
	struct {
		rvl_signal_handle *handlers;
	} child;
} signal_ctx;

void
prepend(rvl_signal_handle **list, rvl_signal_handler_t *cb)
{
	auto *h = static_cast<rvl_signal_handle *>(
	    rvl_xmalloc(sizeof(rvl_signal_handle)));

	h->cb = cb;
	h->linkage = *list;
	*list = h;
}

// Runs every handler of the list; false when any of them failed.
bool
run(rvl_signal_handle *list, const struct signalfd_siginfo *info)
{
	bool all = true;
	for (rvl_signal_handle *h = list; h != nullptr; h = h->linkage)
		all = h->cb(info) && all;
	return all;
}

void
rvl_signal_handler(rvl_io_signal_t *, const struct signalfd_siginfo *info)
{
	rvl_signal_dispatch(info);
}

} // namespace

void
rvl_signal_dispatch(const struct signalfd_siginfo *info)
{
	int signo = (int)info->ssi_signo;

	rvl_log(RVL_LOG_DEBUG, "Signal %d Received\n", signo);
	switch (signo) {
	case SIGINT:
	case SIGQUIT:
	case SIGTERM:
		__atomic_store_n(
		    &signal_ctx.shutdown.initiated, 1, __ATOMIC_RELEASE);
		__atomic_store_n(
		    &signal_ctx.shutdown.deferred, 0, __ATOMIC_RELEASE);
		// A step that failed (its handler answers false, having
		// logged why) ends the process with status 1, so that a
		// supervisor sees the stop as the failure it is.
		if (!run(signal_ctx.shutdown.handlers, info))
			__atomic_store_n(
			    &signal_ctx.shutdown.failed, 1, __ATOMIC_RELEASE);
		while (__atomic_load_n(&signal_ctx.shutdown.deferred,
		           __ATOMIC_ACQUIRE) != 0) {
			rvl_pu_sleep_us(2000);
		}
		// Other units still run: leave without static destructors or
		// exit handlers pulling memory from under them. The held log
		// and the daemon's last step (pid file, console socket) go
		// with it.
		rvl_exit_now(__atomic_load_n(&signal_ctx.shutdown.failed,
		                 __ATOMIC_ACQUIRE) != 0
		        ? 1
		        : 0);
	case SIGCHLD:
	case SIGPIPE:
		run(signal_ctx.child.handlers, info);
		break;
	case SIGHUP:
		run(signal_ctx.reload.handlers, info);
		break;
	default:
		break;
	}
}

void
rvl_signal_routed_set(sigset_t *set)
{
	sigemptyset(set);
	for (int s : {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGCHLD})
		sigaddset(set, s);
}

bool
rvl_signal_subsystem_init(void)
{
	sigset_t set;

	rvl_log(RVL_LOG_DEBUG, "Initializing signal subsystem\n");
	signal_ctx.shutdown.handlers = nullptr;
	signal_ctx.reload.handlers = nullptr;
	signal_ctx.shutdown.initiated = 0;
	signal_ctx.thread = pthread_self();
	signal_ctx.pid = getpid();
	rvl_signal_routed_set(&set);
	sigaddset(&set, SIGPIPE);
	rvl_io_signal_t *sig =
	    rvl_io_signal_create(rvl_signal_handler, &set, 0);
	if (sig == nullptr ||
	    !rvl_io_signal_add(&rvl_pu_current()->notify, sig)) {
		rvl_log(RVL_LOG_ERROR, "Failed to initialize rvl_signal\n");
		return false;
	}
	return true;
}

void
rvl_signal_shutdown_register_handler(rvl_signal_handler_t *cb)
{
	prepend(&signal_ctx.shutdown.handlers, cb);
}

void
rvl_signal_reload_register_handler(rvl_signal_handler_t *cb)
{
	prepend(&signal_ctx.reload.handlers, cb);
}

void
rvl_signal_child_register_handler(rvl_signal_handler_t *cb)
{
	prepend(&signal_ctx.child.handlers, cb);
}

bool
rvl_signal_shutdown_initiated(void)
{
	return __atomic_load_n(
	           &signal_ctx.shutdown.initiated, __ATOMIC_ACQUIRE) != 0;
}

namespace {

// What the failing thread's current task does before the stop: answer its
// request (set by the task, cleared when it returns).
thread_local struct {
	void (*fn)(void *);
	void *cl;
} failure_hook;

// Ends the process at the stop's deadline, whatever the stop's steps still
// wait for (a lock the failing thread holds, a request never answered).
[[noreturn]] void
stop_deadline_wait(void)
{
	struct timespec end;
	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += RVL_SIGNAL_FAILURE_STOP_SECONDS;
	rvl_pu_wait_prepare();
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end,
	           nullptr) != 0) {
	}
	rvl_log(RVL_LOG_EMERG,
	    "The stop after a failure did not end within %d seconds: "
	    "exiting now, with status 1.\n",
	    RVL_SIGNAL_FAILURE_STOP_SECONDS);
	rvl_exit_now(1);
}

void *
stop_deadline_thread(void *)
{
	stop_deadline_wait();
}

} // namespace

void
rvl_signal_failure_hook_set(void (*fn)(void *), void *cl)
{
	failure_hook.fn = fn;
	failure_hook.cl = cl;
}

void
rvl_signal_shutdown_fail(void)
{
	__atomic_store_n(&signal_ctx.shutdown.failed, 1, __ATOMIC_RELEASE);
	// A forked helper is no server: it ends at once.
	if (getpid() != signal_ctx.pid)
		rvl_exit_now(1);
	rvl_log(RVL_LOG_EMERG,
	    "Stopping the server after this failure: no new connections, "
	    "those in flight answered, then exit status 1 (within %d "
	    "seconds).\n",
	    RVL_SIGNAL_FAILURE_STOP_SECONDS);
	// The request this thread was serving is answered by its own unit,
	// which still runs.
	void (*hook)(void *) = failure_hook.fn;
	failure_hook.fn = nullptr;
	if (hook != nullptr)
		hook(failure_hook.cl);
	// This thread's round never ends: the wake-ups it deferred (the
	// answer just queued among them) are written now.
	rvl_pu_wait_prepare();
	if (pthread_equal(pthread_self(), signal_ctx.thread)) {
		if (rvl_signal_shutdown_initiated())
			rvl_exit_now(1); // a shutdown handler failed
		// The stop runs on this thread: another one keeps its
		// deadline (none to be had: the stop runs unbounded).
		pthread_t deadline;
		if (pthread_create(&deadline, nullptr, stop_deadline_thread,
		        nullptr) == 0)
			pthread_detach(deadline);
		else
			rvl_log(RVL_LOG_ERROR,
			    "No thread for the stop's deadline: the stop runs "
			    "to its end.\n");
		struct signalfd_siginfo info = {};
		info.ssi_signo = SIGTERM;
		rvl_signal_dispatch(&info);
	} else {
		kill(getpid(), SIGTERM);
	}
	// This thread waits for the maintenance unit to end the process, at
	// most until the deadline.
	stop_deadline_wait();
}

namespace {

// The actions the fatal signals had before ours: a sanitizer's, or the
// default.
struct sigaction fatal_previous[NSIG];

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Logs why the process ends, then gives the signal to the action it had
// before: returning runs a faulting instruction again under it; a signal
// sent or raised is raised again. A log that cannot be written (a lock
// its thread held) does not hold the end: the alarm's default action ends
// the process.
void
fatal_signal(int signo, siginfo_t *info, void *)
{
	alarm(5);
	rvl_log_held_write();
	rvl_log(RVL_LOG_EMERG, "Ending on signal %d (%s) at address %p.\n",
	    signo, sigabbrev_np(signo) != nullptr ? sigabbrev_np(signo) : "?",
	    info != nullptr ? info->si_addr : nullptr);
	sigaction(signo, &fatal_previous[signo], nullptr);
	if (info == nullptr || info->si_code <= 0)
		raise(signo);
}

[[noreturn]] void
terminate_logged()
{
	const char *what = "no exception";
	char type[128] = "";
	if (std::exception_ptr e = std::current_exception()) {
		try {
			std::rethrow_exception(e);
		} catch (const std::exception &x) {
			what = x.what();
			snprintf(type, sizeof type, " (%s)", typeid(x).name());
		} catch (...) {
			what = "an exception of unknown type";
		}
	}
	rvl_log_held_write();
	rvl_log(RVL_LOG_EMERG, "Ending: uncaught exception: %s%s.\n", what,
	    type);
	abort();
}

} // namespace

void
rvl_signal_fatal_log_install(void)
{
	std::set_terminate(terminate_logged);
	struct sigaction sa = {};
	sa.sa_sigaction = fatal_signal;
	sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
	sigemptyset(&sa.sa_mask);
	for (int signo : fatal_signals)
		sigaction(signo, &sa, &fatal_previous[signo]);
}
