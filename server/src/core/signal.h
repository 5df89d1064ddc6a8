#pragma once
// Signals the process acts on, received through a signal descriptor in the
// maintenance unit's loop: SIGINT, SIGQUIT and SIGTERM shut down in order,
// SIGHUP runs the reload handlers, SIGCHLD goes to the fork helpers.

#include <signal.h>
#include <stdint.h>
#include <sys/signalfd.h>

typedef bool rvl_signal_handler_t(const struct signalfd_siginfo *);

// The signals start-up blocks in every thread, so that they arrive only
// through the maintenance unit's signal descriptor: SIGINT, SIGHUP, SIGQUIT,
// SIGTERM and SIGCHLD.
void rvl_signal_routed_set(sigset_t *set);

bool rvl_signal_subsystem_init(void);
// Start-up only, on the maintenance unit; handlers run newest first. A
// shutdown handler answers false when its step failed (having logged why):
// the stop still runs every step, and the process then ends with status 1.
void rvl_signal_shutdown_register_handler(rvl_signal_handler_t *cb);
void rvl_signal_reload_register_handler(rvl_signal_handler_t *cb);
// SIGCHLD and SIGPIPE go to these handlers (the fork helper pool).
void rvl_signal_child_register_handler(rvl_signal_handler_t *cb);
bool rvl_signal_shutdown_initiated(void);
// A failure while the server serves, on any thread: the maintenance unit
// stops the server as at SIGTERM (no new connections, those in flight
// answered, the shutdown handlers) and the process ends with status 1. A
// unit's thread that calls it waits for the end; on the maintenance unit
// it stops the server at once. The stop is bounded: the process ends with
// status 1 at the latest RVL_SIGNAL_FAILURE_STOP_SECONDS after the failure,
// whatever the stop's steps still wait for. Does not return.
[[noreturn]] void rvl_signal_shutdown_fail(void);
#define RVL_SIGNAL_FAILURE_STOP_SECONDS 20
// What this thread's current task does should it fail that way: fn(cl) runs
// on this thread before the stop (it hands the answer of the task's request
// to a unit that still runs). A task sets it while it runs and clears it
// (fn NULL) when it returns.
void rvl_signal_failure_hook_set(void (*fn)(void *), void *cl);

// Every end that is no stop leaves its reason in the log: a fatal signal
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) logs "Ending on signal ..."
// and then takes the action it had before (a sanitizer's report, or the
// default), an uncaught exception logs "Ending: uncaught exception: ..."
// and aborts. Start-up, before other threads exist.
void rvl_signal_fatal_log_install(void);

// Runs the dispatch of one received signal (the descriptor's handler).
void rvl_signal_dispatch(const struct signalfd_siginfo *info);
