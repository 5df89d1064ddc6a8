/*
 * The Concurrency Kit pieces the runtime uses: epoch records and task rings.
 * Several Concurrency Kit headers do not compile as C++, so they are only
 * included by ck_glue.c; C++ code sees the small C interface below.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "core/pu_task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mirror of ck_epoch_entry_t: a callback and a stack link (16 bytes). */
typedef struct rvl_ck_entry rvl_ck_entry_t;
typedef void rvl_ck_entry_fn_t(rvl_ck_entry_t *);
struct rvl_ck_entry {
	rvl_ck_entry_fn_t *function;
	void *next;
};

/* Mirror of ck_epoch_section_t. */
typedef struct rvl_ck_section {
	unsigned int bucket;
} rvl_ck_section_t;

/* The four pending stacks of a record (mirror of ck_stack_t[4]). */
typedef struct rvl_ck_pending {
	struct {
		void *head;
		char *generation;
	} stack[4];
} rvl_ck_pending_t;

typedef struct ck_epoch_record rvl_ck_record_t;

typedef struct rvl_ck_record_stat {
	unsigned int global_epoch;
	unsigned int active;
	unsigned int epoch;
	unsigned int bucket_count[2];
	unsigned int bucket_epoch[2];
	unsigned int n_pending;
	unsigned int n_peak;
	unsigned int n_dispatch;
} rvl_ck_record_stat_t;

void rvl_ck_epoch_init(void);
unsigned int rvl_ck_epoch_value(void);
/* A zeroed, registered record; NULL when memory is exhausted. */
rvl_ck_record_t *rvl_ck_record_create(void *ctx);
void rvl_ck_begin(rvl_ck_record_t *, rvl_ck_section_t *);
bool rvl_ck_end(rvl_ck_record_t *, rvl_ck_section_t *);
void rvl_ck_call(rvl_ck_record_t *, rvl_ck_entry_t *, rvl_ck_entry_fn_t *);
unsigned int rvl_ck_n_pending(const rvl_ck_record_t *);
/* Moves the record's pending stacks out; returns how many entries they hold. */
unsigned int rvl_ck_take_pending(rvl_ck_record_t *, rvl_ck_pending_t *);
/* Runs every entry of the stacks; returns how many ran. */
unsigned int rvl_ck_run_pending(rvl_ck_pending_t *);
void rvl_ck_account(
    rvl_ck_record_t *, unsigned int n_pending, unsigned int n_run);
void rvl_ck_record_stat(const rvl_ck_record_t *, rvl_ck_record_stat_t *);
/* Waits for a grace period; cb(ctx) runs whenever readers still block it. */
void rvl_ck_synchronize_wait(void (*cb)(void *), void *ctx);

/* Bounded task rings of a power-of-two size (one slot stays free). */
typedef struct rvl_task_ring rvl_task_ring_t;
rvl_task_ring_t *rvl_task_ring_create(unsigned int size);
void rvl_task_ring_destroy(rvl_task_ring_t *);
bool rvl_task_ring_enqueue_spmc(rvl_task_ring_t *, const rvl_pu_task_t *);
bool rvl_task_ring_dequeue_spmc(rvl_task_ring_t *, rvl_pu_task_t *);
bool rvl_task_ring_enqueue_spsc(rvl_task_ring_t *, const rvl_pu_task_t *);
bool rvl_task_ring_dequeue_spsc(rvl_task_ring_t *, rvl_pu_task_t *);
unsigned int rvl_task_ring_depth(const rvl_task_ring_t *);
unsigned int rvl_task_ring_capacity(const rvl_task_ring_t *);

#ifdef __cplusplus
}
#endif
