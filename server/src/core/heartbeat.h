#pragma once
// The heartbeat of an outside supervisor. GIMLI_HB_FD names an open
// descriptor of at least 8 bytes (a memfd or a file) shared with the
// supervisor: the server maps it and writes its state (a 32-bit word, 2 =
// running) followed by a 32-bit count of beats.

#include <signal.h>
#include <stdint.h>

#define RVL_HEARTBEAT_RUNNING 2u

struct rvl_heartbeat {
	volatile uint32_t *word; // state, then beats
};

typedef void rvl_heartbeat_shutdown_fn(int signo, siginfo_t *info);

// NULL when the variable is unset or names no usable descriptor.
struct rvl_heartbeat *rvl_heartbeat_attach(void);
void rvl_heartbeat_set_state(struct rvl_heartbeat *hb, uint32_t state);
// The function the supervisor's handling calls when it stops the server.
void rvl_heartbeat_shutdown_register(rvl_heartbeat_shutdown_fn *fn);
rvl_heartbeat_shutdown_fn *rvl_heartbeat_shutdown_get(void);
