/*
 * Fork helpers: external programs run through long-lived helper processes,
 * forked once per "fork" unit at start-up while the server is still small.
 *
 * A caller on any unit fills a message (argument vector, standard input,
 * output buffer, time limit) and dispatches it through its own per-thread
 * dispatcher; cb(msg, rc) later runs back on the caller's unit. The message
 * must stay alive until then.
 *
 * Result codes: 0 to 255 the command's exit status (1 when it could not be
 * executed); -1 ended by a signal (also when killed for its time limit);
 * -2 the exchange with the helper failed; -3 the helper could not grow its
 * argument vector; -4 malformed arguments or a pipe or fork that could not be
 * set up; -6 the helper's wait for the command failed.
 */
#pragma once

#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/signalfd.h>
#include <sys/uio.h>
#include <time.h>

#include "base/cbuf.h"
#include "base/error.h"

struct json_object;
struct rvl_pu_dispatch;

#define RVL_FORK_DEFAULT_UNITS 16
#define RVL_FORK_DEFAULT_TIMEOUT 60
/* Longest single argument the kernel passes to a program, with its NUL. */
#define RVL_FORK_ARG_STRLEN 131072

/* Bit of rvl_fork_dispatch_message::flags: the output buffer is the message's. */
#define RVL_FORK_F_STDOUT_OWNED 0x1u

enum {
	RVL_FORK_RC_SIGNAL = -1,
	RVL_FORK_RC_EXCHANGE = -2,
	RVL_FORK_RC_ARGV = -3,
	RVL_FORK_RC_SETUP = -4,
	RVL_FORK_RC_WAIT = -6,
};

typedef struct rvl_fork_dispatch_message {
	/* One argument per pair, its NUL included; the first is the program's path. */
	struct iovec *iovec;
	int iovcnt;
	void *cl;
	time_t start_time;
	time_t exec_timeout; /* seconds; 0 means 60 */
	uint32_t flags;
	const char *stdin_str;    /* not owned; null for no standard input */
	rvl_cbuf_t **stdout_cbuf; /* null: output not wanted */
	rvl_cbuf_t *stdout_cbuf_owner;
} rvl_fork_dispatch_message_t;

typedef void (*rvl_fork_cb_t)(rvl_fork_dispatch_message_t *msg, int rc);

typedef struct rvl_fork_dispatch {
	struct rvl_pu_dispatch *dp;
} rvl_fork_dispatch_t;

/* Reads "fork", "abort_on_exit" and "fork_log_stdout_pct"; spawns the units. */
void rvl_fork_subsystem_init(struct json_object *configuration);

void rvl_fork_dispatch_message_init(rvl_fork_dispatch_message_t *msg);
void rvl_fork_set_dispatch_stdin(
    rvl_fork_dispatch_message_t *msg, const char *str);
/* With owned, the message takes over *cbufp and destroys it at deinit. */
void rvl_fork_set_dispatch_stdout(
    rvl_fork_dispatch_message_t *msg, rvl_cbuf_t **cbufp, bool owned);
/* The output, when it was wanted and holds at least one byte; else null. */
rvl_cbuf_t *rvl_fork_dispatch_message_stdout(rvl_fork_dispatch_message_t *msg);
void rvl_fork_dispatch_message_deinit(rvl_fork_dispatch_message_t *msg);

/* The calling thread's dispatcher to the "fork" group, made on first use. */
rvl_fork_dispatch_t *rvl_fork_tls_dispatcher(rvl_error_t *error);
bool rvl_fork_dispatch_init(rvl_fork_dispatch_t *dp);
bool rvl_fork_dispatch(rvl_fork_dispatch_t *dp, rvl_fork_cb_t cb,
    rvl_fork_dispatch_message_t *msg);

/* SIGCHLD and SIGPIPE from the maintenance unit: reaps helpers that ended. */
void rvl_fork_signal(const struct signalfd_siginfo *siginfo);
