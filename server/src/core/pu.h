#pragma once
// Processing units: every long-lived thread of the server is a unit with a
// name, a number, its own event loop and timers, its own reclamation record
// and its own ring of recent log records. Units come alone or in named
// groups; work moves between them through dispatchers (dispatch.h) and
// point-to-point sends.

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>
#include <sys/types.h>

#include "core/io/io.h"
#include "core/pu_task.h"
#include "core/smr.h"
#include "base/ring_log.h"

struct json_object;
struct hwloc_bitmap_s;
struct rvl_timerset;

// Workload bits: what a unit mostly does.
#define RVL_PU_WORKLOAD_DISK 1u
#define RVL_PU_WORKLOAD_NETWORK 2u
#define RVL_PU_WORKLOAD_CPU 4u
#define RVL_PU_WORKLOAD_RT 8u
#define RVL_PU_WORKLOAD_IDLE 16u

// Feature flags.
#define RVL_PU_F_EPOLL 1ul       // event loop, point-to-point queues
#define RVL_PU_F_SMR 2ul         // reclamation record
#define RVL_PU_F_NO_WATCHDOG 4ul // the hang watchdog skips the unit

typedef void rvl_pu_fn_t(void *);

typedef struct rvl_pu_pcb {
	pthread_t thread;
	rvl_pu_fn_t *fn;
	void *closure;
	uint32_t workload;
	unsigned long flags;
	const char *name;
} rvl_pu_pcb_t;

// Loop iterations begun (a) and ended (b); a == b while the unit waits.
typedef struct rvl_pu_watchdog {
	uint64_t a;
	uint64_t b;
} rvl_pu_watchdog_t;

typedef struct rvl_pu_task_ptp {
	rvl_pu_task_t task;
	TAILQ_ENTRY(rvl_pu_task_ptp) linkage;
} rvl_pu_task_ptp_t;

TAILQ_HEAD(rvl_pu_task_ptp_queue, rvl_pu_task_ptp);

typedef struct rvl_pu_ptp {
	pthread_mutex_t mutex;
	struct rvl_pu_task_ptp_queue tasks;
	int fd;
	uint32_t kick; // set while a wake-up through fd is due (dispatch.cc)
	rvl_io_event_t *event;
} rvl_pu_ptp_t;

typedef struct rvl_pu_group rvl_pu_group_t;

typedef struct rvl_pu {
	char *name;
	const char *wait_msg;
	unsigned long flags;
	rvl_pu_pcb_t *pcb;
	pid_t pid;
	uint32_t id;
	uint32_t gid;
	struct hwloc_bitmap_s *cpuset; // empty: not bound
	rvl_pu_group_t *group;
	uint32_t workload;
	unsigned short rand[3]; // erand48 state
	struct rvl_ring_log log;
	struct {
		uint32_t state; // 1 while chosen by a FIFO dispatcher
		int32_t load;   // dispatched tasks counted against the unit
	} write;
	const char *task;
	rvl_io_t notify;
	rvl_pu_watchdog_t watchdog;
	rvl_smr_record_t smr;
	uint32_t gc_threshold;
	// A collection this unit asked for by its threshold is under way (its
	// own thread only): the frees deferred meanwhile wait for its answer
	// and go together in the next request.
	bool gc_pushed;
	uint64_t n_gc_reclaims;
	struct {
		rvl_pu_ptp_t send; // tasks other units sent here
		rvl_pu_ptp_t join; // finished tasks this unit sent
		struct {
			pthread_mutex_t mutex;
			rvl_pu_task_ptp_t
			    *tasks; // linked through linkage.tqe_next
		} reuse;
	} ptp;
	struct rvl_timerset *reltimerset;
	struct rvl_timerset *abstimerset;
} rvl_pu_t;

struct rvl_pu_group {
	char *name;
	uint32_t workload;
	unsigned long features;
	void *md;
	rvl_pu_t **active; // members; index = gid
	unsigned int n_active;
};

// The unit running on the calling thread, NULL on other threads.
extern thread_local rvl_pu_t *rvl_pu_current_unit;
static inline rvl_pu_t *
rvl_pu_current(void)
{
	return rvl_pu_current_unit;
}
const char *rvl_pu_name(const rvl_pu_t *pu);
uint32_t rvl_pu_id(const rvl_pu_t *pu);

void rvl_pu_subsystem_init(struct json_object *json);
void rvl_pu_subsystem_setup(struct json_object *json); // the work of the above
rvl_pu_t *rvl_pu_put(uint32_t workload, unsigned long flags, const char *name);
bool rvl_pu_spawn(rvl_pu_fn_t *fn, void *cl, uint32_t workload,
    unsigned long flags, const char *name);
rvl_pu_group_t *rvl_pu_group_spawn(rvl_pu_fn_t *fn, void *cl, unsigned int n_pu,
    uint32_t workload, unsigned long flags, const char *name);
// As rvl_pu_group_spawn, each unit first running `prepare` on itself before
// the call returns: what every task of the unit needs (its dispatchers to
// other groups) is made before the server serves, never by a task that may
// find no descriptor left for it. A unit whose `prepare` fails ends the
// start.
typedef bool rvl_pu_prepare_fn_t(void);
rvl_pu_group_t *rvl_pu_group_spawn_prepared(rvl_pu_fn_t *fn, void *cl,
    unsigned int n_pu, uint32_t workload, unsigned long flags,
    const char *name, rvl_pu_prepare_fn_t *prepare);
void rvl_pu_default_slave(void *);
bool rvl_pu_enter(void);

void rvl_pu_send(rvl_pu_t *target, rvl_pu_task_cb_t *cb, void *closure,
    rvl_pu_join_cb_t *join);

// Waits. The wake-ups a unit owes other units (tasks sent, results of
// dispatched tasks) may be held back while it runs a round of its loop and
// go out together. A thread must never block while it holds one: the unit
// it woke may be the one it waits for, directly or not. Every blocking
// wait of a unit's thread therefore goes through these, which write the
// held wake-ups first; a wait made otherwise (a system call that may
// block on another unit) calls rvl_pu_wait_prepare right before it. On a
// thread that holds none they cost nothing more than the wait.
void rvl_pu_wait_prepare(void);
int rvl_pu_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);
int rvl_pu_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
    const struct timespec *until);
void rvl_pu_sleep_us(unsigned int us);
void rvl_pu_yield(void);
struct pollfd;
int rvl_pu_poll(struct pollfd *fds, unsigned long n, int timeout_ms);
int rvl_pu_join_thread(pthread_t thread, void **result);

void rvl_pu_gc_threshold_set(rvl_pu_t *pu, uint32_t threshold);
void rvl_pu_group_gc_threshold_set(rvl_pu_group_t *gr, uint32_t threshold);

// Next value of the unit's own generator, in [0, 2^31).
long rvl_pu_rand(rvl_pu_t *pu);

// Hang-watchdog bookkeeping.
void rvl_pu_watchdog_begin(void);
void rvl_pu_watchdog_end(void);
void rvl_pu_watchdog_tick(void);
typedef struct rvl_pu_watchdog_monitor rvl_pu_watchdog_monitor_t;
rvl_pu_watchdog_monitor_t *rvl_pu_watchdog_monitor_create(unsigned int timeout);
bool rvl_pu_watchdog_check(
    rvl_pu_watchdog_monitor_t *monitor, rvl_pu_t **pu, uint64_t *timestamp);
// Test seam: the clock of the checks in whole seconds (monotonic); NULL
// restores the process's.
typedef uint64_t rvl_pu_watchdog_clock_fn(void);
void rvl_pu_watchdog_clock_set(rvl_pu_watchdog_clock_fn *fn);

bool pu_dump_logs(struct json_object *logs);
void pu_log_active_sections(void);
void rvl_pu_sigaction(void);
void rvl_pu_console_init(void);
void rvl_pu_console_register(void); // the work of the above

// Every unit ever created, in creation order, under the list's read lock.
void rvl_pu_foreach(void (*fn)(rvl_pu_t *, void *), void *ctx);
size_t rvl_pu_count(void);

// Dispatchers.
typedef enum rvl_pu_sched_class {
	RVL_PU_SCHED_FIFO = 0,
	RVL_PU_SCHED_LL = 1,
} rvl_pu_sched_class_t;

typedef struct rvl_pu_sched_ll {
	int concurrency;
} rvl_pu_sched_ll_t;

typedef struct rvl_pu_dispatch rvl_pu_dispatch_t;
rvl_pu_dispatch_t *rvl_pu_dispatch_create(
    rvl_pu_group_t *gr, rvl_pu_sched_class_t sc, const void *sd);
bool rvl_pu_sched(rvl_pu_dispatch_t *dp, rvl_pu_task_cb_t *execute, void *cl,
    rvl_pu_join_cb_t *join);
