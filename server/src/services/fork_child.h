/*
 * The two ends of a fork helper: the helper process that runs commands, and
 * the exchange through which a fork unit hands it one command. Both speak the
 * wire format below over a pair of pipes, in the host's byte order.
 */
#pragma once

#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "base/cbuf.h"
#include "services/fork.h"

/* Server to helper: this header, the standard input, then the arguments. */
typedef struct rvl_fork_child_message_header {
	uint64_t len;          /* argument block */
	int64_t exec_timeout;  /* seconds */
	uint32_t buffer_flags; /* bit 0: send standard output back */
	uint32_t stdin_nbytes;
} __attribute__((packed)) rvl_fork_child_message_header_t;

/* Helper to server: this header, then the output. */
typedef struct rvl_fork_child_result_header {
	int32_t exit_code;
	uint32_t stdout_nbytes;
} __attribute__((packed)) rvl_fork_child_result_header_t;

#define RVL_FORK_CHILD_F_STDOUT 0x1u

typedef struct rvl_fork_child_state {
	int ppipe[2]; /* server to helper */
	int cpipe[2]; /* helper to server */
	pid_t tid;
	struct {
		char **d;
		size_t a;
	} argv;
	struct {
		char *d;
		size_t a;
	} rbuf;
	rvl_fork_child_message_header_t header;
	sigset_t orig_set;
	sigset_t interested_set;
	rvl_cbuf_t *inbuf;
	rvl_cbuf_t *outbuf;
	int sigfd;
	bool wants_stdout;
	bool wants_exitcode;
	struct rvl_fork_child_state *linkage;
	/* Unit side: the helper's process id; a broken exchange retires it. */
	pid_t pid;
	bool retired;
} rvl_fork_child_state_t;

/* All-ones bytes, descriptors -1. */
void rvl_fork_child_state_clear(rvl_fork_child_state_t *s);
/* The two pipes, close-on-exec; false after an EMERG record. */
bool rvl_fork_child_pipes(rvl_fork_child_state_t *s);

/*
 * In the forked helper: keeps its own ends, reports ready and serves commands
 * until the server closes its pipe. Returns the helper's exit status.
 */
int rvl_fork_child_main(rvl_fork_child_state_t *s, unsigned int log_so_pct);
/* In the unit: waits for the helper's ready byte. */
bool rvl_fork_child_await(rvl_fork_child_state_t *s);
/*
 * In the unit, once every helper has been forked: closes the helper's ends.
 * Closing them earlier races with the other units' forks, whose copies of
 * the descriptor table and of memory are not taken at one instant.
 */
bool rvl_fork_child_release(rvl_fork_child_state_t *s);

/* One command through the helper; returns the result code. */
int rvl_fork_exchange(
    rvl_fork_child_state_t *s, rvl_fork_dispatch_message_t *msg, long arg_max);
