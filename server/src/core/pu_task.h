/*
 * The unit of work handed between processing units. Plain C so that the
 * Concurrency Kit ring glue (a C translation unit) can copy tasks by value.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct rvl_pu;
struct rvl_pu_slave;
typedef struct rvl_pu_task rvl_pu_task_t;

/*
 * Result of a task: NULL (done, no join), RVL_PU_TASK_PENDING (not finished
 * by this call; it completes later) or a value handed to the join callback.
 */
typedef void *rvl_pu_task_cb_t(rvl_pu_task_t *, void *);
typedef void rvl_pu_join_cb_t(void *);

#define RVL_PU_TASK_PENDING ((void *)-1)

struct rvl_pu_task {
	void *closure;
	rvl_pu_task_cb_t *execute;
	rvl_pu_join_cb_t *join;
	union {
		struct rvl_pu_slave *slave;
		struct rvl_pu *sender;
	} context;
};

#ifdef __cplusplus
}
#endif
