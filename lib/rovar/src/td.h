// Thread-library glue: a libthread_db agent for a process, the thread
// handles it lists and the TLS blocks it finds, over the proc-service
// callbacks (ps_*) that libthread_db calls back into. The process record is
// the proc-service handle.
#pragma once

#include <cstdint>

#include "rovar/process.h"

struct vx_td {
	void *agent; // td_thragent_t, or none
};

// A thread's libthread_db handle (td_thrhandle_t: the agent and the
// thread's unique pointer), kept by the targets.
struct vx_td_thread {
	void *agent;
	uint64_t unique;
};
struct td_thrhandle;
void vx_td_thread_copy(vx_td_thread *thread, const void *handle);

// Reads a thread's registers through libthread_db into its cursor.
bool vx_td_thread_init(
    const vx_td_thread *handle, vx_thread *thread, vx_error *error);
// The per-thread callbacks of the agent's two passes over the threads it
// lists: attaching (the threads the process's filter includes) and
// snapshot (the target stores each thread's handle). Both go on with the
// iteration unless every requested thread is known.
int vx_td_thread_stop(const td_thrhandle *handle, void *process);
int vx_td_thread_snapshot(const td_thrhandle *handle, void *process);

// Starts libthread_db for the process; flags bit 0x1 also attaches the
// threads it lists. Then every thread's handle goes to the target.
bool vx_td_init(
    vx_td *td, vx_process *process, unsigned flags, vx_error *error);
void vx_td_deinit(vx_td *td);
// The TLS block of the object whose link map is at *link_map, for a
// thread. `handle` is the thread's td_thrhandle_t, or none to find it among
// the threads the agent lists.
bool vx_td_tls_base(vx_td *td, vx_thread *thread, const void *handle,
    uint64_t *link_map, uint64_t *base, vx_error *error);
// The same for a target that starts its agent at the first TLS request and
// keeps it in *agent (a vx_td, released by the target).
bool vx_td_tls_base_lazy(void **agent, vx_thread *thread, uint64_t *link_map,
    uint64_t *base, vx_error *error);
